"""scripts/fleet's one process beside the vehicles: the supervisor and the
companion of every emulated vehicle of the fleet.

- the brokers: the fleet's (scripts/broker, with the shipped ACL, one account
  per vehicle and the fleet's own accounts) and, with --brokers 2, the venue's
  that the vehicles use, bridged to it;
- the vehicles: each the controller in a run folder of its own
  (<root>/vehicles/<id>/, laid out by runfolder.py), started in its own process
  group that ends with this process, restarted on its `sudo reboot`;
- the token verification responder (account verifier) and the settings
  service for every vehicle;
- the page server: the fleet's page, its configuration, and each vehicle's
  drive page under /vehicle/<id>/ (whose board is followed from the trace only
  once that page has been opened);
- <root>/fleet.json and the ready block, once every vehicle is subscribed;
- with --watch, none of the above but a read-only relay from a real fleet's
  broker to a loopback broker for the page.
Started by scripts/fleet, which checks the arguments and builds the controller.
This module is the supervisor and main(); the vehicles, the brokers, the
verifier, the page server and the watch relay have modules of their own (fleet_*.py).
"""

import argparse
import json
import os
import shlex
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import board as boardmod  # noqa: E402
from companion import drive_example  # noqa: E402
from fleet_brokers import (BRIDGE_ACL, BRIDGE_USER, BRIDGED, EMULATOR_USER, FLEET_ACL, FLEET_USER,  # noqa: E402
                           METRICS_USER, SOURCE, STOP_S, UPDATER_USER, VERIFIER_USER, Broker, PageAccounts,
                           client, make_password_file, new_password, say, write_private)
from fleet_metrics import FleetView, SettingsWarnVolts, follow_bridge, observe, registry_of  # noqa: E402
from fleet_page import HEARTBEAT_PERIOD_S, serve  # noqa: E402
from fleet_vehicles import TRACE_CHECK_S, Vehicle  # noqa: E402
from fleet_verifier import Verifier  # noqa: E402
from fleet_watch import Watch  # noqa: E402
from follow import follow  # noqa: E402
from live import write_atomic  # noqa: E402
from services import vehicle_topics  # noqa: E402

START_BATCH = 50              # vehicles started at once, then a short pause
START_PAUSE_S = 0.2
POLL_S = 0.5
MODEL_CODES = [m["code"] for m in boardmod.MODELS]


class Fleet:
    def __init__(self, a):
        self.a = a
        self.root = os.path.abspath(a.root)
        self.stop = threading.Event()
        self.quit = False              # set by a signal; the main thread then sets `stop`
        self.fleet_password = new_password()
        self.vehicles = []
        self.vehicles_by_id = {}
        self.brokers = []
        self.verifier = None
        self.emulator = []
        self.emulator_client = None
        self.page_url = None
        self.announced = False
        self.view = FleetView(HEARTBEAT_PERIOD_S)
        self.registry = registry_of(self.view)
        self.observer = None
        self.page_accounts = PageAccounts()

    # ---- shared ---------------------------------------------------------
    def vehicle_named(self, device_id):
        v = self.vehicles_by_id.get(device_id)
        if v is not None:
            return v
        for v in self.vehicles:   # an id changed (2002) since
            if v.id == device_id:
                return v
        for v in self.vehicles:
            if v.read_id() == device_id:
                with v.lock:
                    v.id = device_id
                return v
        return None

    def emulator_publish(self, topic, payload):
        if self.emulator_client is not None:
            self.emulator_client.publish(topic, payload, qos=0, retain=True)

    def serve(self):
        serve(self)

    # ---- the brokers ----------------------------------------------------
    def start_brokers(self, accounts):
        password_file = os.path.join(self.root, "broker-accounts")
        make_password_file(password_file, accounts)
        acl = os.path.join(self.root, "broker-acl")
        with open(os.path.join(SOURCE, "deploy/broker/acl"), encoding="utf-8") as f:
            shipped = f.read()
        with open(acl, "w", encoding="utf-8") as f:
            f.write(shipped + FLEET_ACL + (BRIDGE_ACL if self.a.brokers == 2 else ""))
        self.broker = Broker(os.path.join(self.root, "broker"), password_file, acl)
        self.brokers.append(self.broker)
        self.venue = self.broker
        if self.a.brokers == 2:
            self.bridge_client_id = "car-fleet-venue-bridge-%d" % os.getpid()
            conf = os.path.join(self.root, "venue-bridge.conf")
            lines = ["connection fleet-cloud",
                     "address 127.0.0.1:%d" % self.broker.port,
                     "bridge_protocol_version mqttv50",
                     "remote_clientid " + self.bridge_client_id,
                     "remote_username %s" % BRIDGE_USER,
                     "remote_password %s" % accounts[BRIDGE_USER],
                     "cleansession true",
                     "keepalive_interval 5",
                     "restart_timeout 1 3",
                     "start_type automatic",
                     "try_private true",
                     "notifications false"]
            lines += ["topic %s both %d" % (t, q) for t, q in BRIDGED]
            write_private(conf, "\n".join(lines) + "\n")
            self.venue = Broker(os.path.join(self.root, "venue-broker"), password_file, acl, conf)
            self.brokers.append(self.venue)

    def start_emulator_client(self, password):
        c = client(EMULATOR_USER, password, "emulator")

        def on_connect(cl, userdata, flags, rc):
            if rc != 0:
                return
            for v in self.vehicles:
                if v.feed is not None:
                    v.publish_state()
                    v.feed.changed()

        c.on_connect = on_connect
        c.connect_async("127.0.0.1", self.broker.port, keepalive=30)
        c.loop_start()
        self.emulator_client = c

    # ---- which vehicles listen ------------------------------------------
    def watch_broker_log(self):
        """A vehicle listens once its client has subscribed to ser2dev/<id>; it is
        gone when that client disconnects. Its client id is its account, the id
        it first ran under (also after an id change)."""
        for line in follow(self.venue.log, self.stop.is_set):
            parts = line.split()
            if len(parts) == 4 and parts[2] == "0" and parts[3].startswith("ser2dev/"):
                v = self.vehicles_by_id.get(parts[1])
                if v is None or self.vehicle_named(parts[3][len("ser2dev/"):]) is not v:
                    continue
                if v is not None:
                    with v.lock:
                        v.subscribed = v.connected = True
                    v.publish_state()
            elif len(parts) >= 3 and parts[1] == "Client" and (
                    "disconnected" in line or "closed its connection" in line or "timeout" in line):
                v = self.vehicles_by_id.get(parts[2]) or next((x for x in self.vehicles if x.id == parts[2]), None)
                if v is not None:
                    with v.lock:
                        v.connected = False
                    v.publish_state()

    # ---- the facts ------------------------------------------------------
    def facts(self):
        f = {"broker": self.broker.facts(), "page": self.page_url, "metrics": self.page_url + "metrics",
             "root": self.root, "vehicles": []}
        if self.venue is not self.broker:
            f["venue_broker"] = self.venue.facts()
        f["updater"] = {"username": UPDATER_USER, "password_file": os.path.join(self.root, "updater-password")}
        for v in self.vehicles:
            f["vehicles"].append({"id": v.id, "model": v.model, "root": v.root, "trace": v.paths["trace"],
                                  "sensors": v.paths["sensors"], "log": v.paths["log"]})
        return f

    def ready_block(self):
        b = self.broker
        counts = {}
        for v in self.vehicles:
            counts[v.model] = counts.get(v.model, 0) + 1
        first = self.vehicles[0]
        pub = "mosquitto_pub -h 127.0.0.1 -p %d -u %s -P \"$(cat %s)\" -t %s -m %s" % (
            b.port, FLEET_USER, shlex.quote(os.path.join(self.root, "fleet-password")),
            vehicle_topics(first.id)["app2dev"], shlex.quote(drive_example(first.id)))
        venue = ""
        if self.venue is not self.broker:
            venue = ("venue     127.0.0.1:%d (MQTT), WebSocket port %d: the vehicles' broker, bridged both ways to "
                     "the one above\n") % (self.venue.port, self.venue.ws_port)
        return (
            "\n=== fleet ready: %d emulated vehicles ===\n"
            "broker    127.0.0.1:%d (MQTT), WebSocket port %d, user %s, password %s\n"
            "          (the password is also in %s)\n%s"
            "page      %s (a vehicle's own drive page: %svehicle/<id>/)\n"
            "vehicles  %s\n"
            "files     %s (facts as JSON), one run folder a vehicle in %s\n"
            "drive %s (forward at speed 100):\n%s\n"
            "Ctrl-C stops everything.\n"
        ) % (len(self.vehicles), b.port, b.ws_port, FLEET_USER, self.fleet_password,
             os.path.join(self.root, "fleet-password"), venue, self.page_url, self.page_url,
             ", ".join("%s: %d" % (m, counts[m]) for m in MODEL_CODES if m in counts),
             os.path.join(self.root, "fleet.json"), os.path.join(self.root, "vehicles"), first.id, pub)

    # ---- running --------------------------------------------------------
    def run(self):
        a = self.a
        self.controller = a.controller
        self.board_dir = os.path.join(os.path.dirname(a.controller), "sim-board")
        self.emulator = shlex.split(a.emulator) if a.emulator else []
        models = a.models.split(",")
        self.vehicles = [Vehicle(self, i, models[i % len(models)]) for i in range(a.count)]
        self.vehicles_by_id = {v.id: v for v in self.vehicles}
        for v in self.vehicles:
            self.view.know(v.id, v.model, SettingsWarnVolts(v.paths["settings"]))
        accounts = {v.id: v.account_password for v in self.vehicles}
        service = {VERIFIER_USER: new_password(), EMULATOR_USER: new_password(), BRIDGE_USER: new_password(),
                   METRICS_USER: new_password()}
        accounts.update(service)
        accounts.update(self.page_accounts.passwords)
        accounts[FLEET_USER] = self.fleet_password
        accounts[UPDATER_USER] = new_password()
        write_private(os.path.join(self.root, "fleet-password"), self.fleet_password)
        write_private(os.path.join(self.root, "updater-password"), accounts[UPDATER_USER])
        self.start_brokers(accounts)
        threading.Thread(target=self.page_accounts.follow, args=(self.broker.log, self.stop.is_set),
                         daemon=True).start()
        self.serve()
        self.observer = observe(self.view, self.broker.port, service[METRICS_USER])
        if self.venue is not self.broker:
            threading.Thread(target=follow_bridge, args=(self.view, self.broker.log, BRIDGE_USER,
                                                          self.stop.is_set), daemon=True).start()
        self.verifier = Verifier(self, service[VERIFIER_USER])
        self.start_emulator_client(service[EMULATOR_USER])
        threading.Thread(target=self.watch_broker_log, daemon=True).start()
        version = a.version
        for v in self.vehicles:
            v.prepare(version)
        say("%d vehicles (%s), root %s; the vehicles listen after their start-up pauses (about 13 s) ..."
            % (len(self.vehicles), ", ".join(sorted(set(v.model for v in self.vehicles), key=MODEL_CODES.index)),
               self.root))
        pending = list(self.vehicles)
        trace_checked = time.monotonic()
        last_count = -1
        last_said = 0.0
        while not self.quit:
            # start the rest in batches, so that a large fleet does not fork all at once
            for v in pending[:START_BATCH]:
                v.start()
            del pending[:START_BATCH]
            self.supervise()
            if time.monotonic() - trace_checked > TRACE_CHECK_S:
                trace_checked = time.monotonic()
                for v in self.vehicles:
                    v.cap_trace()
            count = sum(1 for v in self.vehicles if v.subscribed)
            now = time.monotonic()
            if not self.announced:
                if count == len(self.vehicles):
                    self.announced = True
                    write_atomic(os.path.join(self.root, "fleet.json"), json.dumps(self.facts(), indent=2) + "\n")
                    say(self.ready_block())
                elif count != last_count and now - last_said >= 1.0:
                    say("waiting for vehicles: %d/%d subscribed" % (count, len(self.vehicles)))
                    last_count, last_said = count, now
            time.sleep(START_PAUSE_S if pending else POLL_S)
        self.stop.set()
        self.shutdown()

    def supervise(self):
        """Simulated reboots and controllers that ended; from the main thread,
        whose end is what each controller's pdeathsig watches."""
        now = time.monotonic()
        for v in self.vehicles:
            if v.proc is None or v.ended:
                continue
            if v.stopping_since is not None:
                if v.group_alive() and now - v.stopping_since < STOP_S:
                    continue
                v.signal_group(signal.SIGKILL)
                v.proc.wait()
                v.stopping_since = None
                v.restart_at = now + 1.0
                continue
            if v.restart_at is not None:
                if now >= v.restart_at:
                    v.restart_at = None
                    v.start()
                continue
            status = v.proc.poll()
            if status is not None:
                v.ended = True
                with v.lock:
                    v.subscribed = v.connected = False
                say("the controller of %s ended with status %d; its output is in %s" % (v.id, status, v.paths["output"]))
                continue
            if v.asked_reboot():
                say("simulated reboot of %s: restarting its controller" % v.id)
                with v.lock:
                    v.subscribed = False
                v.signal_group(signal.SIGTERM)
                v.stopping_since = now

    def shutdown(self):
        for v in self.vehicles:
            v.signal_group(signal.SIGTERM)
        end = time.monotonic() + STOP_S
        while time.monotonic() < end and any(v.group_alive() for v in self.vehicles):
            time.sleep(0.05)
        for v in self.vehicles:
            v.signal_group(signal.SIGKILL)
            if v.proc is not None:
                try:
                    v.proc.wait(1)
                except subprocess.TimeoutExpired:
                    pass
        if self.verifier is not None:
            self.verifier.stop()
        for c in (self.emulator_client, self.observer):
            if c is not None:
                c.loop_stop()
                c.disconnect()
        for b in reversed(self.brokers):
            b.stop()


def main():
    p = argparse.ArgumentParser(description="the fleet's supervisor and companion (started by scripts/fleet)")
    p.add_argument("--root", required=True)
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--models", default=",".join(MODEL_CODES))
    p.add_argument("--brokers", type=int, choices=(1, 2), default=1)
    p.add_argument("--controller")
    p.add_argument("--emulator", default="")
    p.add_argument("--version", default="sim-dev")
    p.add_argument("--watch", action="store_true")
    p.add_argument("--broker")
    p.add_argument("--user")
    p.add_argument("--password-file")
    p.add_argument("--tls-ca")
    a = p.parse_args()
    f = Watch(a) if a.watch else Fleet(a)
    # A handler takes no lock: it runs in the main thread, which may hold the
    # very lock it would wait for.
    def stop(*_):
        f.quit = True
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE):
        signal.signal(sig, stop)
    try:
        f.run()
    finally:
        if not a.watch:
            # stand-ins that left their vehicle's process group belong to the fleet too
            leftovers(os.path.join(f.root, "vehicles") + "/")


def leftovers(needle):
    """Stops what still names the vehicles' folders (a stand-in's sleep, say)."""
    mine = os.getpid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == mine:
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle.encode() not in f.read():
                    continue
            os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


if __name__ == "__main__":
    main()
