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
"""

import argparse
import json
import os
import secrets
import shlex
import signal
import subprocess
import sys
import threading
import time
from http.server import ThreadingHTTPServer

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import board as boardmod  # noqa: E402
import runfolder  # noqa: E402
from companion import drive_example  # noqa: E402
from follow import follow  # noqa: E402
from live import BoardFeed, Sensors, write_atomic  # noqa: E402
from services import WEB, PageHandler, SettingsHandler, vehicle_topics  # noqa: E402

FLEET_USER = "fleet"          # the fleet's app account: drives and watches every vehicle
VERIFIER_USER = "verifier"    # the token server (deploy/broker/acl)
EMULATOR_USER = "emulator"    # the companion's own topics for the drive pages
BRIDGE_USER = "bridge"        # the venue broker's bridge, on the cloud broker
RELAY_USER = "relay"          # --watch: feeds the loopback broker
FLEET_SUBSCRIBE = ["dev_state/+", "dev2app/+"]
HEARTBEAT_PERIOD_S = 3.0
WARN_VOLTAGE = runfolder.SETTINGS["data"]["warn_voltage"]
START_BATCH = 50              # vehicles started at once, then a short pause
START_PAUSE_S = 0.2
POLL_S = 0.5
STOP_S = 5.0
# A controller at rest rewrites its outputs ten times a second (about 3.7 kB of
# trace a second): a trace past this size is started anew (followers read a
# shorter file again from its start), so a long run of a large fleet does not
# fill the disk.
TRACE_MAX_BYTES = int(os.environ.get("CAR_FLEET_TRACE_MAX_MB") or 16) * 1024 * 1024  # checked by scripts/fleet
TRACE_CHECK_S = 30.0
MODEL_CODES = [m["code"] for m in boardmod.MODELS]

FLEET_ACL = """
# scripts/fleet's own accounts. The fleet's app account drives and watches every
# vehicle (and reads the commands and verdicts, which its drive pages list).
user %(fleet)s
topic write app2dev/+
topic read app2dev/+
topic read ser2dev/+
topic read +
topic read dev2app/+
topic read dev_rtinfo/+
topic read dev_state/+
topic read emulator/#

# The emulator's companion: the drive pages' board and state of each vehicle.
user %(emulator)s
topic write emulator/#
""" % {"fleet": FLEET_USER, "emulator": EMULATOR_USER}

# Everything the venue broker's bridge carries, both ways.
BRIDGED = [("app2dev/#", 0), ("ser2dev/#", 0), ("dev2app/#", 0), ("dev_rtinfo/#", 0), ("dev_state/#", 1),
           ("+", 0), ("emulator/#", 0)]
BRIDGE_ACL = "\n# The venue broker's bridge.\nuser %s\n" % BRIDGE_USER + "".join(
    "topic readwrite %s\n" % t for t, _ in BRIDGED)

WATCH_ACL = """# The loopback broker of scripts/fleet --watch: the page reads, the relay writes.
user %(fleet)s
topic read dev_state/+
topic read dev2app/+

user %(relay)s
topic write dev_state/+
topic write dev2app/+
""" % {"fleet": FLEET_USER, "relay": RELAY_USER}


def say(text):
    try:
        print(text, flush=True)
    except (BrokenPipeError, OSError):
        pass   # the reader went away; the stop follows from SIGPIPE's handler


def new_password():
    return secrets.token_hex(16)


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o600)


def make_password_file(path, accounts):
    """A mosquitto password file for {user: password}: written in the clear
    (0600) and hashed in place by one run of mosquitto_passwd -U."""
    write_private(path, "".join("%s:%s\n" % (u, p) for u, p in accounts.items()))
    passwd_bin = "/usr/bin/mosquitto_passwd" if os.path.exists("/usr/bin/mosquitto_passwd") else "mosquitto_passwd"
    subprocess.run([passwd_bin, "-U", path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Broker:
    """One broker started by scripts/broker, with WebSockets, ending with this process."""

    def __init__(self, folder, password_file, acl_file, conf=None):
        os.makedirs(folder, exist_ok=True)
        args = [os.path.join(SOURCE, "scripts/broker"), folder, "--password-file", password_file,
                "--acl-file", acl_file]
        if conf:
            args += ["--conf", conf]
        env = dict(os.environ, CAR_BROKER_WS="1", CAR_BROKER_WATCH_PID=str(os.getpid()))
        r = subprocess.run(args, env=env, stdout=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise SystemExit("scripts/fleet: the broker in %s did not start" % folder)
        self.folder = folder
        self.port = int(r.stdout.strip())
        with open(os.path.join(folder, "ws_port")) as f:
            self.ws_port = int(f.read())
        with open(os.path.join(folder, "mosquitto.pid")) as f:
            self.pid = int(f.read())
        self.log = os.path.join(folder, "mosquitto.log")

    def facts(self):
        return {"host": "127.0.0.1", "port": self.port, "ws_port": self.ws_port, "username": FLEET_USER}

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except OSError:
            return
        end = time.monotonic() + STOP_S
        while time.monotonic() < end:
            try:
                os.kill(self.pid, 0)
            except OSError:
                return
            time.sleep(0.05)
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass


def client(user, password, name):
    c = mqtt.Client(client_id="car-fleet-%s-%d" % (name, os.getpid()), clean_session=True)
    c.username_pw_set(user, password)
    c.reconnect_delay_set(0.2, 2)
    c.suppress_exceptions = True   # a callback's fault does not end the client's thread
    return c


class Vehicle:
    """One emulated vehicle: its run folder, its controller and what its drive page shows."""

    def __init__(self, fleet, index, model):
        self.fleet = fleet
        self.index = index
        self.model = model
        self.id = "SM%s%08d" % (model, index + 1)
        self.first_id = self.id
        self.root = os.path.join(fleet.root, "vehicles", self.id)
        self.paths = runfolder.paths(self.root)
        self.paths["own"] = os.path.join(self.root, "emulator")
        self.account_password = new_password()
        self.lock = threading.RLock()
        self.proc = None
        self.stopping_since = None     # a simulated reboot under way
        self.restart_at = None
        self.reboots_seen = 0
        self.reboots_size = 0
        self.ended = False
        self.subscribed = False
        self.connected = False
        self.verifier = "accept"
        self.last_only_id = None
        self.requests = 0
        self.sensors = Sensors(self.paths["sensors"], self.paths["thermal"])
        self.feed = None               # followed once its drive page opened
        # what the page handler asks of its owner
        self.password = fleet.fleet_password

    @property
    def state_topic(self):
        return "emulator/%s/state" % self.first_id

    @property
    def board_topic(self):
        return "emulator/%s/board" % self.first_id

    # ---- the run folder and the controller ------------------------------
    def prepare(self, version):
        runfolder.prepare(self.root, self.id, boardmod.has_fire(self.model), SOURCE, version, extra_dirs=("emulator",))

    def start(self):
        f = self.fleet
        env = dict(os.environ)
        env.pop("CAR_FLEET_PASSWORD", None)
        env.update(runfolder.environment(self.root, f.venue.port, f.settings_port))
        # its account, also under an id it was given since (2002)
        env["CAR_MQTT_USERNAME"] = self.first_id
        env["CAR_MQTT_PASSWORD"] = self.account_password
        env["LD_LIBRARY_PATH"] = f.board_dir + (":" + os.environ["LD_LIBRARY_PATH"]
                                                if os.environ.get("LD_LIBRARY_PATH") else "")
        with open(self.paths["output"], "ab") as out:
            # its own process group, so the stand-ins it started go with it; it
            # gets SIGTERM should this process end without stopping it
            self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "TERM"] + f.emulator + [f.controller],
                                         env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def signal_group(self, sig):
        if self.proc is None:
            return False
        try:
            os.killpg(self.proc.pid, sig)
            return True
        except OSError:
            return False

    def group_alive(self):
        return self.proc is not None and self.signal_group(0)

    def asked_reboot(self):
        try:
            size = os.stat(self.paths["reboots"]).st_size
        except OSError:
            return False
        if size == self.reboots_size:
            return False
        self.reboots_size = size
        n = runfolder.reboots(self.root)
        asked = n != self.reboots_seen
        self.reboots_seen = n
        return asked

    def cap_trace(self):
        try:
            if os.stat(self.paths["trace"]).st_size > TRACE_MAX_BYTES:
                os.truncate(self.paths["trace"], 0)   # the controller appends (O_APPEND) from 0 on
        except OSError:
            pass

    def read_id(self):
        return runfolder.read_id(self.paths["id"])

    # ---- the drive page's owner -----------------------------------------
    def facts(self):
        f = self.fleet
        with self.lock:
            t = vehicle_topics(self.id)
            return {
                "broker": f.broker.facts(),
                "vehicle": {"id": self.id, "model": self.id[2:6],
                            "topics": {k: t[k] for k in ("app2dev", "dev2app", "ser2dev", "pure")}},
                "page": "%svehicle/%s/" % (f.page_url, self.first_id),
                "verifier": self.verifier,
                "root": self.root,
                "settings_file": self.paths["settings"],
                "trace": self.paths["trace"],
                "sensors": self.paths["sensors"],
                "log": self.paths["log"],
            }

    def read_sensors(self):
        return self.sensors.read()

    def change_sensors(self, changes):
        error = self.sensors.change(changes)
        if error is None:
            self.publish_state()
        return error

    def set_verifier(self, mode):
        with self.lock:
            self.verifier = mode
            only_id = self.last_only_id
            device_id = self.id
        if only_id and mode in ("refuse", "accept"):
            self.fleet.answer(device_id, only_id, mode)
        self.publish_state()

    def restart(self):
        """Starts again a controller that ended (killed, or stopped by a signal);
        False while it runs (its `sudo reboot` restarts a running one)."""
        with self.lock:
            if not self.ended:
                return False
            self.restart_at = time.monotonic()   # the supervisor starts it on its next round
            self.ended = False
            return True

    def opened(self):
        """The drive page asked for its configuration: from now on the board is followed."""
        with self.lock:
            if self.feed is None:
                self.feed = BoardFeed(self.paths["trace"], lambda: self.id[2:6], self.publish_board,
                                      self.fleet.stop.is_set).start()
        self.publish_state()

    def state(self):
        with self.lock:
            s = self.facts()
            s.update({"subscribed": self.subscribed, "connected": self.connected, "requests": self.requests,
                      "has_fire": boardmod.has_fire(self.id[2:6]), "sensors": self.read_sensors(),
                      "topics": vehicle_topics(self.id)})
            return s

    def publish_state(self):
        if self.feed is not None:
            self.fleet.emulator_publish(self.state_topic, json.dumps(self.state()))

    def publish_board(self, views):
        self.fleet.emulator_publish(self.board_topic, json.dumps(views))


class FleetPage(PageHandler):
    """The fleet's page, and each vehicle's drive page below /vehicle/<id>/."""
    fleet = None
    FLEET_FILES = {"/": ("fleet.html", "text/html; charset=utf-8"),
                   "/fleet.html": ("fleet.html", "text/html; charset=utf-8"),
                   "/fleet.js": ("fleet.js", "text/javascript; charset=utf-8"),
                   "/fleet.css": ("fleet.css", "text/css; charset=utf-8")}

    def vehicle_route(self):
        """(vehicle, rest of the path) for /vehicle/<id>/..., else None; replies itself to a bad one."""
        parts = self.path.split("?", 1)[0].split("/", 3)   # "", "vehicle", id, rest
        v = self.fleet.vehicles_by_id.get(parts[2]) if len(parts) >= 3 else None
        if v is None:
            self.reply(404, "no emulated vehicle %s here\n" % (parts[2] if len(parts) >= 3 else ""), "text/plain")
            return None
        if len(parts) == 3:
            # the drive page's files are named relative to its folder
            self.send_response(301)
            self.send_header("Location", "/vehicle/%s/" % parts[2])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        return v, "/" + parts[3]

    def do_GET(self):
        if not self.from_this_host():
            return
        path = self.path.split("?", 1)[0]
        if path.startswith("/vehicle/"):
            route = self.vehicle_route()
            if route is None:
                return
            self.owner, self.path = route
            if self.path == "/config":
                self.owner.opened()
            PageHandler.do_GET(self)
            return
        if path == "/config":
            self.reply(200, json.dumps(self.fleet.page_config()))
            return
        if path == "/lib/mqtt.min.js":
            PageHandler.do_GET(self)
            return
        if path not in self.FLEET_FILES:
            self.reply(404, "not found\n", "text/plain")
            return
        name, ctype = self.FLEET_FILES[path]
        try:
            with open(os.path.join(WEB, name), "rb") as f:
                self.reply(200, f.read(), ctype)
        except OSError:
            self.reply(404, "the fleet page's %s is not in tools/emulator/web/ yet\n" % name, "text/plain")

    def do_POST(self):
        if not self.from_this_host():
            return
        if not self.path.startswith("/vehicle/"):
            self.reply(404, '{"error":"not found"}')
            return
        route = self.vehicle_route()
        if route is None:
            return
        self.owner, self.path = route
        if self.path == "/restart":
            if self.read_json() is None:
                self.reply(400, '{"error":"a JSON object is expected"}')
            elif self.owner.restart():
                self.reply(200, '{"restart":true}')
            else:
                self.reply(409, '{"error":"its controller runs"}')
            return
        PageHandler.do_POST(self)


class FleetSettings(SettingsHandler):
    """The settings service of every vehicle: the one named by the request's device_id."""
    fleet = None

    def settings_owner(self, request):
        try:
            device_id = json.loads(request.decode("utf-8")).get("device_id")
        except (ValueError, UnicodeDecodeError, AttributeError):
            device_id = None
        return self.fleet.vehicle_named(device_id) if isinstance(device_id, str) else None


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

    def page_config(self):
        cfg = {"broker": {"host": "127.0.0.1", "ws_port": self.broker.ws_port, "username": FLEET_USER,
                          "password": self.fleet_password},
               "subscribe": FLEET_SUBSCRIBE, "heartbeat_period_s": HEARTBEAT_PERIOD_S,
               "warn_voltage": WARN_VOLTAGE, "models": {m["code"]: m for m in boardmod.MODELS},
               "drive": not self.a.watch,
               "vehicles": [{"id": v.id, "model": v.model} for v in self.vehicles]}
        return cfg

    def serve(self):
        fleet = self

        class Page(FleetPage):
            pass
        Page.fleet = fleet
        servers = [ThreadingHTTPServer(("127.0.0.1", 0), Page)]
        servers[0].daemon_threads = True
        self.page_url = "http://127.0.0.1:%d/" % servers[0].server_address[1]
        if not self.a.watch:
            class Settings(FleetSettings):
                pass
            Settings.fleet = fleet
            servers.append(ThreadingHTTPServer(("127.0.0.1", 0), Settings))
            servers[1].daemon_threads = True
            self.settings_port = servers[1].server_address[1]
        self.servers = servers
        for srv in servers:
            threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()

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
            conf = os.path.join(self.root, "venue-bridge.conf")
            lines = ["connection fleet-cloud",
                     "address 127.0.0.1:%d" % self.broker.port,
                     "bridge_protocol_version mqttv50",
                     "remote_clientid car-fleet-venue-bridge-%d" % os.getpid(),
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

    # ---- the token server -----------------------------------------------
    def start_verifier(self, password):
        c = client(VERIFIER_USER, password, "verifier")

        def on_connect(cl, userdata, flags, rc):
            if rc == 0:
                cl.subscribe("+", 0)

        c.on_connect = on_connect
        c.on_message = self.on_request
        c.connect_async("127.0.0.1", self.broker.port, keepalive=30)
        c.loop_start()
        self.verifier = c

    def on_request(self, cl, userdata, msg):
        try:
            root = json.loads(msg.payload.decode("utf-8"))
            mtype = root["head"]["message_type"]
            body = root["body"]
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            return
        if mtype != 3006 or not isinstance(body, dict) or not isinstance(body.get("only_id"), str):
            return
        v = self.vehicle_named(msg.topic)
        mode = "accept"
        if v is not None:
            with v.lock:
                v.last_only_id = body["only_id"]
                v.requests += 1
                mode = v.verifier
        if mode != "silent":
            self.answer(msg.topic, body["only_id"], mode)
        if v is not None:
            v.publish_state()

    def answer(self, device_id, only_id, mode):
        payload = json.dumps({"body": {"status": "1" if mode == "accept" else "0", "only_id": only_id},
                              "head": {"message_type": 2006}}, separators=(",", ":"))
        self.verifier.publish("ser2dev/" + device_id, payload, qos=0)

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
        """A vehicle listens once its client (whose client id is the device id)
        has subscribed to ser2dev/<id>; it is gone when that client disconnects."""
        for line in follow(self.venue.log, self.stop.is_set):
            parts = line.split()
            if len(parts) == 4 and parts[2] == "0" and parts[3] == "ser2dev/" + parts[1]:
                v = self.vehicle_named(parts[1])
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
        f = {"broker": self.broker.facts(), "page": self.page_url, "root": self.root, "vehicles": []}
        if self.venue is not self.broker:
            f["venue_broker"] = self.venue.facts()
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
        accounts = {v.id: v.account_password for v in self.vehicles}
        service = {VERIFIER_USER: new_password(), EMULATOR_USER: new_password(), BRIDGE_USER: new_password()}
        accounts.update(service)
        accounts[FLEET_USER] = self.fleet_password
        write_private(os.path.join(self.root, "fleet-password"), self.fleet_password)
        self.start_brokers(accounts)
        self.serve()
        self.start_verifier(service[VERIFIER_USER])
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
        for c in (self.verifier, self.emulator_client):
            if c is not None:
                c.loop_stop()
                c.disconnect()
        for b in reversed(self.brokers):
            b.stop()


class Watch:
    """scripts/fleet --watch: the page for a real fleet, fed by a relay that only subscribes."""

    def __init__(self, a):
        self.a = a
        self.root = os.path.abspath(a.root)
        self.stop = threading.Event()
        self.quit = False
        self.fleet_password = new_password()
        self.vehicles = []
        self.vehicles_by_id = {}
        host, _, port = a.broker.rpartition(":") if ":" in a.broker else (a.broker, "", "")
        self.remote_host = host
        self.remote_port = int(port) if port else (8883 if a.tls_ca else 1883)
        with open(a.password_file, encoding="utf-8") as f:
            self.remote_password = f.read().strip()   # in memory only

    def vehicle_named(self, device_id):
        return None

    page_config = Fleet.page_config

    def run(self):
        password_file = os.path.join(self.root, "broker-accounts")
        relay_password = new_password()
        make_password_file(password_file, {FLEET_USER: self.fleet_password, RELAY_USER: relay_password})
        acl = os.path.join(self.root, "broker-acl")
        with open(acl, "w", encoding="utf-8") as f:
            f.write(WATCH_ACL)
        self.broker = Broker(os.path.join(self.root, "broker"), password_file, acl)
        Fleet.serve(self)
        # the loopback side first, so that nothing relayed is lost before it is up
        local = client(RELAY_USER, relay_password, "relay")
        local_up = threading.Event()
        local.on_connect = lambda cl, userdata, flags, rc: rc == 0 and local_up.set()
        local.connect_async("127.0.0.1", self.broker.port, keepalive=30)
        local.loop_start()
        if not local_up.wait(10):
            raise SystemExit("scripts/fleet: no session with the loopback broker")

        # MQTT 5, so that a retained state arrives as retained also while the
        # relay is subscribed, and is kept retained on the loopback broker
        from paho.mqtt.subscribeoptions import SubscribeOptions
        remote = mqtt.Client(client_id="car-fleet-watch-%d" % os.getpid(), protocol=mqtt.MQTTv5)
        remote.username_pw_set(self.a.user, self.remote_password)
        if self.a.tls_ca:
            remote.tls_set(ca_certs=self.a.tls_ca)
        remote.reconnect_delay_set(1, 30)
        status = {"connected": False}

        def on_connect(cl, userdata, flags, rc, properties=None):
            if rc != 0:
                say("the real broker refused the session: %s" % rc)
                return
            status["connected"] = True
            cl.subscribe([(t, SubscribeOptions(qos=1, retainAsPublished=True)) for t in FLEET_SUBSCRIBE])
            say("watching %s:%d as %s" % (self.remote_host, self.remote_port, self.a.user))

        def on_message(cl, userdata, msg):
            local.publish(msg.topic, msg.payload, qos=msg.qos, retain=msg.retain)

        remote.on_connect = on_connect
        remote.on_message = on_message
        remote.connect_async(self.remote_host, self.remote_port, keepalive=30)
        remote.loop_start()
        facts = {"broker": self.broker.facts(), "page": self.page_url, "root": self.root, "vehicles": [],
                 "watch": {"broker": "%s:%d" % (self.remote_host, self.remote_port), "username": self.a.user}}
        write_atomic(os.path.join(self.root, "fleet.json"), json.dumps(facts, indent=2) + "\n")
        write_private(os.path.join(self.root, "fleet-password"), self.fleet_password)
        say("\n=== watching a fleet, read-only ===\n"
            "real broker %s:%d%s, user %s\n"
            "page      %s\n"
            "loopback  127.0.0.1:%d (MQTT), WebSocket port %d, user %s, password in %s (read-only)\n"
            "Ctrl-C stops it.\n" % (self.remote_host, self.remote_port, " (TLS)" if self.a.tls_ca else "",
                                    self.a.user, self.page_url, self.broker.port, self.broker.ws_port, FLEET_USER,
                                    os.path.join(self.root, "fleet-password")))
        while not self.quit:
            time.sleep(POLL_S)
        self.stop.set()
        remote.loop_stop()
        remote.disconnect()
        local.loop_stop()
        local.disconnect()
        self.broker.stop()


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
