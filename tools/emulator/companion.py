"""The emulator's companion: everything around the controller that a real
vehicle gets from the outside world.

- the token verification responder: answers every 3006 request on
  ser2dev/<id> with a 2006 (accept, refuse or stay silent), and only those;
- the settings service: answers the start-up POST with the settings file of the
  run folder, read afresh at every request;
- the live view: serves the page and its MQTT library on loopback, tells the
  page the broker's credentials, and publishes the board's state, followed from
  the simulated board's trace, on the emulator's own topics;
- the ready block and <run folder>/emulator.json, once the vehicle listens.

Started by scripts/run before the controller; it leaves its two ports in
<run folder>/emulator/ports.json for the controller's settings.
"""

import argparse
import json
import os
import shlex
import signal
import sys
import threading
import time
from http.server import ThreadingHTTPServer

import paho.mqtt.client as mqtt

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board as boardmod  # noqa: E402
from follow import follow  # noqa: E402
from live import BoardFeed, Sensors, write_atomic  # noqa: E402
from services import (BOARD_TOPIC, STATE_TOPIC, TOKEN_LIFETIME_S, VERIFIER_MODES,  # noqa: E402
                      PageHandler, SettingsHandler, vehicle_topics)

ID_POLL_S = 0.5


def drive_example(device_id):
    """A drive command the vehicle takes: forward at speed 100, with a token valid for a day."""
    return json.dumps({"head": {"message_type": 3},
                       "body": {"token": "emulator-token", "token_time": str(int(time.time()) + TOKEN_LIFETIME_S),
                                "pwm_ctrl": {"type": 1, "mode": 1, "val": 100}, "pin_setctrl": {}}},
                      separators=(",", ":"))


class Companion:
    def __init__(self, a):
        self.a = a
        self.root = os.path.abspath(a.root)
        self.home = os.path.join(self.root, "home/orangepi/car/master")
        self.paths = {
            "id": os.path.join(self.home, "Deviceld.txt"),
            "log": os.path.join(self.home, "log/log.log"),
            "trace": os.path.join(self.root, "sim/trace.log"),
            "sensors": os.path.join(self.root, "sim/sensors.json"),
            "settings": os.path.join(self.root, "settings.json"),
            "thermal": os.path.join(self.root, "sys/class/thermal/thermal_zone0/temp"),
            "broker_log": os.path.join(self.root, "broker/mosquitto.log"),
            "own": os.path.join(self.root, "emulator"),
        }
        self.password = os.environ.get("CAR_EMU_PASSWORD", "qorvu")
        self.lock = threading.RLock()
        self.stop = threading.Event()
        self.verifier = a.verifier
        self.device_id = self.read_id() or a.id
        self.model = self.device_id[2:6]
        self.subscribed = False        # the controller listens on its topics
        self.connected = False         # its session with the broker is up
        self.controller_client = None
        self.announced = None          # the id the ready block was printed for
        self.last_only_id = None
        self.requests = 0
        self.state_topic = STATE_TOPIC
        self.board_topic = BOARD_TOPIC
        self.sensors = Sensors(self.paths["sensors"], self.paths["thermal"])
        self.board = BoardFeed(self.paths["trace"], lambda: self.model, self.publish_board, self.stop.is_set)
        self.client = None

    # ---- files -----------------------------------------------------------
    def read_id(self):
        try:
            with open(self.paths["id"], encoding="utf-8", errors="replace") as f:
                text = f.readline().strip()
        except OSError:
            return None
        return text if len(text) == 14 else None

    def facts(self):
        with self.lock:
            t = vehicle_topics(self.device_id)
            return {
                "broker": {"host": "127.0.0.1", "port": self.a.broker_port, "ws_port": self.a.ws_port,
                           "username": self.a.username},
                "vehicle": {"id": self.device_id, "model": self.model,
                            "topics": {k: t[k] for k in ("app2dev", "dev2app", "ser2dev", "pure")}},
                "page": "http://127.0.0.1:%d/" % self.page_port,
                "verifier": self.verifier,
                "root": self.root,
                "settings_file": self.paths["settings"],
                "trace": self.paths["trace"],
                "sensors": self.paths["sensors"],
                "log": self.paths["log"],
            }

    def write_facts(self):
        write_atomic(os.path.join(self.root, "emulator.json"), json.dumps(self.facts(), indent=2) + "\n")

    def read_sensors(self):
        return self.sensors.read()

    def change_sensors(self, changes):
        error = self.sensors.change(changes)
        if error is None:
            self.publish_state()
        return error

    # ---- MQTT ------------------------------------------------------------
    def start_mqtt(self):
        c = mqtt.Client(client_id="car-emulator-companion-%d" % os.getpid(), clean_session=True)
        c.username_pw_set(self.a.username, self.password)
        c.on_connect = self.on_connect
        c.on_message = self.on_message
        c.reconnect_delay_set(0.2, 2)
        c.connect_async("127.0.0.1", self.a.broker_port, keepalive=30)
        c.loop_start()
        self.client = c

    def on_connect(self, client, userdata, flags, rc):
        if rc != 0:
            return
        with self.lock:
            client.subscribe(vehicle_topics(self.device_id)["pure"], 0)
        self.publish_state()
        self.board.changed()

    def on_message(self, client, userdata, msg):
        try:
            root = json.loads(msg.payload.decode("utf-8"))
            mtype = root["head"]["message_type"]
            body = root["body"]
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            return
        if mtype == 3006 and isinstance(body, dict) and isinstance(body.get("only_id"), str):
            with self.lock:
                self.last_only_id = body["only_id"]
                self.requests += 1
                mode = self.verifier
            if mode != "silent":
                self.answer(body["only_id"], "1" if mode == "accept" else "0")
            self.publish_state()

    def answer(self, only_id, status):
        """Publishes the verification answer 2006 for request `only_id`."""
        with self.lock:
            topic = vehicle_topics(self.device_id)["ser2dev"]
        payload = json.dumps({"body": {"status": status, "only_id": only_id},
                              "head": {"message_type": 2006}}, separators=(",", ":"))
        self.client.publish(topic, payload, qos=0)

    def set_verifier(self, mode):
        with self.lock:
            self.verifier = mode
            only_id = self.last_only_id
            ready = self.announced is not None
        # The server changes its mind about the token in use: it answers the
        # vehicle's latest request again at once, so a refusal stops the app's
        # commands from the next one on and an acceptance lets them through
        # again. Before the vehicle has asked there is nothing to answer.
        # Silent leaves the verdict.
        if only_id and mode in ("refuse", "accept"):
            self.answer(only_id, "1" if mode == "accept" else "0")
        if ready:
            self.write_facts()
        self.publish_state()

    def state(self):
        with self.lock:
            s = self.facts()
            s.update({"subscribed": self.subscribed, "connected": self.connected,
                      "requests": self.requests, "has_fire": boardmod.has_fire(self.model),
                      "sensors": self.read_sensors(),
                      "topics": vehicle_topics(self.device_id)})
            return s

    def publish_state(self):
        if self.client is not None:
            self.client.publish(STATE_TOPIC, json.dumps(self.state()), qos=0, retain=True)

    def publish_board(self, views):
        if self.client is not None:
            self.client.publish(BOARD_TOPIC, json.dumps(views), qos=0, retain=True)

    # ---- watchers --------------------------------------------------------
    def watch_broker_log(self):
        """The controller listens once its client (whose client id is the device
        id) has subscribed to ser2dev/<id> (its second subscription); it is gone
        when that client disconnects."""
        for line in follow(self.paths["broker_log"], self.stop.is_set):
            parts = line.split()
            if len(parts) == 4 and parts[2] == "0":
                with self.lock:
                    device_id = self.device_id
                    wanted = vehicle_topics(device_id)["ser2dev"]
                if parts[1] == device_id and parts[3] == wanted:
                    with self.lock:
                        self.controller_client = parts[1]
                        self.subscribed = self.connected = True
                    self.on_ready()
            elif len(parts) >= 3 and parts[1] == "Client":
                with self.lock:
                    gone = parts[2] == self.controller_client and (
                        "disconnected" in line or "closed its connection" in line or "timeout" in line)
                    if gone:
                        self.connected = False
                if gone:
                    self.publish_state()

    def watch_id(self):
        while not self.stop.wait(ID_POLL_S):
            new = self.read_id()
            with self.lock:
                changed = new is not None and new != self.device_id
                if changed:
                    old = self.device_id
                    self.device_id = new
                    self.model = new[2:6]
                    self.subscribed = self.connected = False
                    self.last_only_id = None
            if changed:
                print("vehicle id changed from %s to %s: waiting for it to subscribe again" % (old, new),
                      flush=True)
                if self.client is not None:
                    self.client.unsubscribe(old)
                    self.client.subscribe(new, 0)
                self.publish_state()

    def on_ready(self):
        with self.lock:
            first = self.announced != self.device_id
            self.announced = self.device_id
        # Like a real token server, this one speaks only when asked: a vehicle
        # trusts until its first request is answered, so under a refusing
        # server the first command with a fresh token passes and the refusal
        # stops the ones after the answer.
        self.write_facts()
        self.publish_state()
        if first:
            print(self.ready_block(), flush=True)

    def ready_block(self):
        f = self.facts()
        t = f["vehicle"]["topics"]
        b = f["broker"]
        if os.environ.get("CAR_MQTT_PASSWORD"):
            password = '"$CAR_MQTT_PASSWORD"'
            hint = "password  the value of CAR_MQTT_PASSWORD in this shell\n"
        else:
            password = shlex.quote(self.password)
            hint = ""
        pub = "mosquitto_pub -h 127.0.0.1 -p %d -u %s -P %s -t %s -m %s" % (
            b["port"], shlex.quote(b["username"]), password, t["app2dev"], shlex.quote(drive_example(f["vehicle"]["id"])))
        sub = "mosquitto_sub -h 127.0.0.1 -p %d -u %s -P %s -t '#' -v" % (b["port"], shlex.quote(b["username"]), password)
        return (
            "\n=== emulated vehicle ready: %s (model %s, %s) ===\n"
            "broker    127.0.0.1:%d (MQTT), WebSocket port %d, user %s, password %s\n%s"
            "topics    commands to %s and %s, replies on %s, heartbeat on %s%s\n"
            "page      %s\n"
            "verifier  %s (switch it on the page)\n"
            "files     %s (facts as JSON), settings %s, sensors %s\n"
            "          trace %s (scripts/trace --root %s), log %s,\n"
            "          the controller's own output %s\n"
            "drive it  (forward at speed 100; the vehicle stops half a second after the last command)\n"
            "%s\n"
            "watch     %s\n"
            "Ctrl-C stops everything.\n"
        ) % (f["vehicle"]["id"], self.model, boardmod.model(self.model)["kind"] if boardmod.model(self.model) else "unknown model",
             b["port"], b["ws_port"], b["username"], password if hint else self.password, hint,
             t["app2dev"], t["ser2dev"], t["pure"], t["dev2app"],
             ", turret angle on dev_rtinfo/" + f["vehicle"]["id"] if boardmod.has_fire(self.model) else "",
             f["page"], f["verifier"], os.path.join(self.root, "emulator.json"), f["settings_file"], f["sensors"],
             f["trace"], shlex.quote(self.root), f["log"], os.path.join(self.root, "controller.out"), pub, sub)

    # ---- HTTP ------------------------------------------------------------
    def serve(self):
        companion = self

        class Page(PageHandler):
            owner = companion

        class Settings(SettingsHandler):
            owner = companion

        self.page_server = ThreadingHTTPServer(("127.0.0.1", 0), Page)
        self.settings_server = ThreadingHTTPServer(("127.0.0.1", 0), Settings)
        self.page_port = self.page_server.server_address[1]
        self.settings_port = self.settings_server.server_address[1]
        for srv in (self.page_server, self.settings_server):
            threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        os.makedirs(self.paths["own"], exist_ok=True)
        write_atomic(os.path.join(self.paths["own"], "ports.json"),
                     json.dumps({"page": self.page_port, "settings": self.settings_port}) + "\n")

    def run(self):
        self.serve()
        self.start_mqtt()
        self.board.start()
        for w in (self.watch_broker_log, self.watch_id):
            threading.Thread(target=w, daemon=True).start()
        self.stop.wait()
        for srv in (self.page_server, self.settings_server):
            srv.shutdown()
        if self.client is not None:
            self.client.loop_stop()
            self.client.disconnect()


def main():
    p = argparse.ArgumentParser(description="companion of the emulated vehicle (started by scripts/run)")
    p.add_argument("--root", required=True)
    p.add_argument("--id", required=True)
    p.add_argument("--broker-port", type=int, required=True)
    p.add_argument("--ws-port", type=int, required=True)
    p.add_argument("--username", default="admin")
    p.add_argument("--verifier", choices=VERIFIER_MODES, default="accept")
    c = Companion(p.parse_args())
    signal.signal(signal.SIGTERM, lambda *_: c.stop.set())
    signal.signal(signal.SIGINT, lambda *_: c.stop.set())
    c.run()


if __name__ == "__main__":
    main()
