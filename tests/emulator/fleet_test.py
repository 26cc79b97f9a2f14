"""scripts/fleet as its users meet it: its arguments, a fleet of three on one
broker (fleet.json, the fleet account's password file, a drive of each
vehicle, the vehicles' own accounts kept apart, the page server, /metrics), a
stop by SIGTERM or SIGINT that leaves nothing behind, two brokers bridged (a
drive from either side, the cloud broker stopped, the bridge's state), and
--watch against a TLS broker that it reads and never writes."""

import gzip
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import paho.mqtt.client as mqtt
from prometheus_client.parser import text_string_to_metric_families

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulated import SOURCE, STOP_S, processes_using, wait_for  # noqa: E402

FLEET = os.path.join(SOURCE, "scripts", "fleet")
READY_S = 75
ENV = {"CAR_MQTT_KEEPALIVE_S": "5"}


def drive(mode=1, val=100, token="fleet-test"):
    return json.dumps({"head": {"message_type": 3},
                       "body": {"token": token, "token_time": "4102444800",
                                "pwm_ctrl": {"type": 1, "mode": mode, "val": val}, "pin_setctrl": {}}})


class Listener:
    """An MQTT session that keeps what it receives, with the retain flag."""

    def __init__(self, port, user, password, topics, client_id=None, tls_ca=None):
        self.messages = []
        self.drops = 0              # sessions lost (another client taking this one's id, say)
        self.lock = threading.Lock()
        self.c = mqtt.Client(client_id=client_id or "fleet-test-%d-%d" % (os.getpid(), id(self)))
        self.c.username_pw_set(user, password)
        if tls_ca:
            self.c.tls_set(ca_certs=tls_ca)
        ready = threading.Event()
        self.c.on_connect = lambda c, u, f, rc: rc == 0 and ([c.subscribe(t, 1) for t in topics], ready.set())
        self.c.on_message = self.on_message
        self.c.on_disconnect = lambda c, u, rc: self.dropped()
        self.c.connect("127.0.0.1", port, 30)
        self.c.loop_start()
        assert ready.wait(10), "no session on port %d as %s" % (port, user)
        time.sleep(0.3)

    def dropped(self):
        with self.lock:
            self.drops += 1

    def on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((msg.topic, msg.payload.decode("utf-8", "replace"), msg.retain))

    def got(self, topic, retained=None):
        with self.lock:
            return [p for t, p, r in self.messages if t == topic and (retained is None or r == retained)]

    def publish(self, topic, payload, retain=False):
        self.c.publish(topic, payload, qos=1, retain=retain).wait_for_publish()

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


class Fleet:
    def __init__(self, *args):
        self.root = tempfile.mkdtemp(prefix="car-fleet-")
        env = dict(os.environ, **ENV)
        env.setdefault("CAR_MASTER_BIN", os.path.join(SOURCE, "build", "car-master"))
        self.out_path = self.root + ".out"
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([FLEET] + list(args) + ["--root", self.root], env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        self.facts = None

    def output(self):
        self.out.flush()
        with open(self.out_path) as f:
            return f.read()

    def wait_ready(self):
        path = os.path.join(self.root, "fleet.json")

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("scripts/fleet ended early:\n" + self.output())
            try:
                with open(path) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        self.facts = wait_for(ready, READY_S, 0.2)
        assert self.facts, "no fleet.json within %d s:\n%s" % (READY_S, self.output())
        with open(os.path.join(self.root, "fleet-password")) as f:
            self.password = f.read().strip()
        return self.facts

    def page_config(self, path="config"):
        with urllib.request.urlopen(self.facts["page"] + path, timeout=5) as r:
            return json.load(r)

    def listen(self, topics, broker="broker", **kw):
        """A session of the test's own: each client of the broker needs an account of
        its own (a client id is its account's name there), taken as a page takes one."""
        b = self.page_config()["broker"]
        return Listener(self.facts[broker]["port"], b["username"], b["password"], topics, **kw)

    def broker_pids(self):
        pids = []
        for name in ("broker", "venue-broker"):
            try:
                with open(os.path.join(self.root, name, "mosquitto.pid")) as f:
                    pids.append(int(f.read()))
            except OSError:
                pass
        return pids

    def stop(self, sig=signal.SIGTERM, group=False):
        """Stops scripts/fleet as a terminal (group) or a supervisor would; fails
        when a process of the fleet or one of its brokers is left after STOP_S."""
        brokers = self.broker_pids()
        if self.proc.poll() is None:
            if group:
                os.killpg(self.proc.pid, sig)
            else:
                self.proc.send_signal(sig)
        try:
            self.proc.wait(STOP_S + 5)
        except subprocess.TimeoutExpired:
            pass

        def gone():
            return not processes_using(self.root) and not [p for p in brokers if os.path.exists("/proc/%d" % p)]
        clean = wait_for(gone, STOP_S, 0.1)
        left = processes_using(self.root) + [p for p in brokers if os.path.exists("/proc/%d" % p)]
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.out.close()
        assert clean, "left after the stop: %s\n%s" % (left, self.output())

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
        try:
            os.remove(self.out_path)
        except OSError:
            pass


def scrape(url, host=None, packed=False):
    """{(name, frozenset(labels)): value} of one /metrics scrape (gzipped, as
    Prometheus asks for it, with `packed`)."""
    headers = {"Host": host} if host else {}
    if packed:
        headers["Accept-Encoding"] = "gzip"
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers), timeout=5) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4"), r.headers["Content-Type"]
        assert (r.headers.get("Content-Encoding") == "gzip") == packed, r.headers
        body = r.read()
        text = (gzip.decompress(body) if packed else body).decode()
    return {(s.name, frozenset(s.labels.items())): s.value
            for fam in text_string_to_metric_families(text) for s in fam.samples}


def metric(url, name, **labels):
    return scrape(url).get((name, frozenset(labels.items())))


def fleet_state(page):
    with urllib.request.urlopen(page + "fleet-state.json", timeout=5) as r:
        return json.load(r)


def trace_len(vehicle):
    try:
        with open(vehicle["trace"]) as f:
            return len(f.read().splitlines())
    except OSError:
        return 0


def trace_has(vehicle, suffix, after):
    with open(vehicle["trace"]) as f:
        return any(l.split(" ", 1)[-1] == suffix for l in f.read().splitlines()[after:])


def obeys(publish, vehicle, expected, timeout_s=5.0, mode=1):
    """Publishes a drive command (again every half second) until `vehicle`'s trace shows `expected`."""
    start = trace_len(vehicle)
    end = time.monotonic() + timeout_s
    while time.monotonic() < end:
        publish("app2dev/" + vehicle["id"], drive(mode))
        if wait_for(lambda: trace_has(vehicle, expected, start), 0.5):
            return True
    return False


def controller_env(vehicle_root):
    for pid in processes_using(vehicle_root):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if not f.read().split(b"\0")[0].endswith(b"car-master"):
                    continue
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = dict(e.decode().split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
            env["pid"] = str(pid)    # not a variable: the controller's process id
            return env
        except OSError:
            pass
    return None


# forward at speed 100 (docs/protocol.md): the throttle of 0101, the direction line of 0102, a tank's right track
FORWARD = {"0101": "pwmWrite 21 68", "0102": "digitalWrite 26 1", "0202": "pwmWrite 2 84"}


class Arguments(unittest.TestCase):
    def test_help_and_bad_arguments(self):
        r = subprocess.run([FLEET, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertIn("--brokers", r.stdout)
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "thesis.txt"), "w") as f:
                f.write("precious")
            cases = [
                ([], "how many vehicles"),
                (["0"], "whole number from 1 on"),
                (["three"], "whole number from 1 on"),
                (["3", "--models", "0101,0999"], "unknown model '0999'"),
                (["3", "--brokers", "3"], "--brokers takes 1 or 2"),
                (["--watch"], "--watch needs --broker"),
                (["--watch", "--broker", "127.0.0.1:1", "--user", "u"], "--watch needs --password-file"),
                (["3", "4"], "surplus argument 4"),
                (["3", "--speed"], "unknown option --speed"),
                (["3", "--root", d], "not emptying it"),
                (["3"], "CAR_FLEET_TRACE_MAX_MB must be", {"CAR_FLEET_TRACE_MAX_MB": "0.5"}),
            ]
            for args, text, *extra in cases:
                with self.subTest(args=args, env=extra):
                    env = dict(os.environ, CAR_MASTER_BIN=os.path.join(SOURCE, "build/car-master"), **dict(*extra))
                    r = subprocess.run([FLEET] + args, capture_output=True, text=True, timeout=30, env=env)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(text, r.stderr)
            self.assertTrue(os.path.exists(os.path.join(d, "thesis.txt")))


class OneBroker(unittest.TestCase):
    def test_a_fleet_of_three(self):
        fl = Fleet("3", "--models", "0101,0102,0202")
        listener = None
        try:
            facts = fl.wait_ready()
            # the facts: numbers, absolute paths, every vehicle, no password
            self.assertEqual(set(facts), {"broker", "page", "metrics", "root", "vehicles", "updater"})
            self.assertEqual(facts["metrics"], facts["page"] + "metrics")
            self.assertEqual(facts["root"], os.path.realpath(fl.root))
            b = facts["broker"]
            self.assertEqual((b["host"], b["username"]), ("127.0.0.1", "fleet"))
            self.assertIsInstance(b["port"], int)
            self.assertIsInstance(b["ws_port"], int)
            self.assertEqual([(v["id"], v["model"]) for v in facts["vehicles"]],
                             [("SM010100000001", "0101"), ("SM010200000002", "0102"), ("SM020200000003", "0202")])
            for v in facts["vehicles"]:
                self.assertEqual(v["root"], os.path.join(facts["root"], "vehicles", v["id"]))
                self.assertEqual(v["trace"], os.path.join(v["root"], "sim/trace.log"))
                self.assertEqual(v["sensors"], os.path.join(v["root"], "sim/sensors.json"))
                self.assertEqual(v["log"], os.path.join(v["root"], "home/orangepi/car/master/log/log.log"))
                self.assertTrue(os.path.isfile(v["sensors"]))
            self.assertEqual(os.stat(os.path.join(fl.root, "fleet-password")).st_mode & 0o777, 0o600)
            with open(os.path.join(fl.root, "fleet.json")) as f:
                self.assertNotIn(fl.password, f.read())
            # the rollouts' account: its password in a file of its own, and it logs in
            self.assertEqual(facts["updater"], {"username": "updater",
                                                "password_file": os.path.join(facts["root"], "updater-password")})
            self.assertEqual(os.stat(facts["updater"]["password_file"]).st_mode & 0o777, 0o600)
            r = subprocess.run([os.path.join(SOURCE, "scripts/rollout"), "status", "--fleet",
                                os.path.join(fl.root, "fleet.json")], capture_output=True, text=True, timeout=60)
            self.assertEqual((r.returncode, r.stdout), (1, "no vehicle reports a rollout\n"), r.stderr)
            self.assertIn(fl.password, fl.output())     # the ready block gives it
            self.assertRegex(fl.output(), r"waiting for vehicles: \d/3 subscribed")

            # each vehicle obeys the fleet account (this test's only session under it)
            listener = Listener(b["port"], "fleet", fl.password, ["dev2app/+", "dev_state/+"])
            for v in facts["vehicles"]:
                self.assertTrue(obeys(listener.publish, v, FORWARD[v["model"]]), v["id"])
                self.assertTrue(listener.got("dev_state/" + v["id"], retained=True), v["id"])

            # the settings service answered each vehicle with its own file
            for v in facts["vehicles"]:
                with open(os.path.join(v["root"], "emulator/settings-requests.log")) as f:
                    self.assertEqual(json.loads(f.readline()), {"device_id": v["id"]})

            a, other = facts["vehicles"][0], facts["vehicles"][1]
            # the page server: the fleet's configuration and a vehicle's drive page
            # the page opened twice (two tabs): an account each, both sessions live side by side
            tabs = [fl.page_config() for _ in range(2)]
            cfg = tabs[0]
            for tab in tabs:
                self.assertEqual({k: tab["broker"][k] for k in ("host", "ws_port")},
                                 {"host": "127.0.0.1", "ws_port": b["ws_port"]})
                self.assertRegex(tab["broker"]["username"], r"^page-\d\d$")
                self.assertNotEqual(tab["broker"]["password"], fl.password)
            self.assertNotEqual(tabs[0]["broker"]["username"], tabs[1]["broker"]["username"])
            sessions = [Listener(b["port"], t["broker"]["username"], t["broker"]["password"], ["dev2app/+"])
                        for t in tabs]
            try:
                for session in sessions:
                    session.messages.clear()
                beat = "dev2app/" + facts["vehicles"][0]["id"]
                self.assertTrue(wait_for(lambda: all(len(x.got(beat)) >= 2 for x in sessions), 15))
                self.assertEqual([x.drops for x in sessions], [0, 0], "a tab's session was ended")
            finally:
                for session in sessions:
                    session.close()
            self.assertEqual(cfg["subscribe"], ["dev_state/+", "dev2app/+", "dev_ota/+"])
            self.assertIs(cfg["drive"], True)
            self.assertEqual(cfg["vehicles"], [{"id": v["id"], "model": v["model"]} for v in facts["vehicles"]])
            self.assertEqual(sorted(cfg["models"]), ["0101", "0102", "0103", "0104", "0202", "0203", "0401"])
            page = facts["page"] + "vehicle/%s/" % a["id"]
            with urllib.request.urlopen(page, timeout=5) as r:
                self.assertIn(b'src="app.js"', r.read())
            board = fl.listen(["emulator/%s/board" % a["id"]])
            try:
                with urllib.request.urlopen(page + "config", timeout=5) as r:
                    vcfg = json.load(r)
                self.assertEqual(vcfg["vehicle"]["id"], a["id"])
                self.assertRegex(vcfg["broker"]["username"], r"^page-\d\d$")   # a drive page is a page too
                self.assertEqual(vcfg["board_topic"], "emulator/%s/board" % a["id"])
                self.assertEqual(vcfg["topics"]["app2dev"], "app2dev/" + a["id"])
                # once the page is open, the board is followed: a drive shows on its topic
                self.assertTrue(obeys(listener.publish, a, FORWARD[a["model"]]))
                self.assertTrue(wait_for(lambda: any('"state": "forward"' in p for p in
                                                     board.got("emulator/%s/board" % a["id"])), 5))
            finally:
                board.close()
            # /metrics: every vehicle online with its heartbeat's readings, as the
            # companion heard them; another Host is turned away, as on every route
            for v in facts["vehicles"]:
                self.assertTrue(wait_for(lambda: metric(facts["metrics"], "car_vehicle_battery_volts", id=v["id"])
                                         == 12.0, 15), v["id"])
                got = scrape(facts["metrics"])
                self.assertEqual(got[("car_vehicle_online", frozenset({("id", v["id"]), ("model", v["model"])}))], 1)
                self.assertEqual(got[("car_vehicle_warn_volts", frozenset({("id", v["id"])}))], 10.7)
            self.assertEqual(got[("car_fleet_vehicles", frozenset({("state", "online")}))], 3)
            self.assertEqual(set(scrape(facts["metrics"], packed=True)), set(got))
            state = fleet_state(facts["page"])
            self.assertEqual({i: v["state"] for i, v in state["vehicles"].items()},
                             {v["id"]: "online" for v in facts["vehicles"]})
            self.assertIsNone(state["bridge"])
            for url, status in ((facts["page"] + "vehicle/SM999900000009/", 404),
                                (facts["page"] + "vehicle/%s" % a["id"], 200)):   # redirected to its folder
                try:
                    with urllib.request.urlopen(url, timeout=5) as r:
                        self.assertEqual(r.status, status, url)
                except urllib.error.HTTPError as e:
                    self.assertEqual(e.code, status, url)
            port = facts["page"].rsplit(":", 1)[1].strip("/")
            for path in ("metrics", "fleet-state.json"):
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    scrape(facts["page"] + path, host="rebound.example:" + port)
                self.assertEqual(refused.exception.code, 403)
            # a vehicle's own account: its own topics only. Its session takes the vehicle's
            # (a client id is its account's name), so the vehicle is held stopped meanwhile
            # and this comes last.
            env = controller_env(a["root"])
            self.assertEqual(env["CAR_MQTT_USERNAME"], a["id"])
            self.assertNotEqual(env["CAR_MQTT_PASSWORD"], controller_env(other["root"])["CAR_MQTT_PASSWORD"])
            os.killpg(int(env["pid"]), signal.SIGSTOP)
            intruder = Listener(b["port"], a["id"], env["CAR_MQTT_PASSWORD"], [], client_id=a["id"] + "-intruder")
            try:
                before = trace_len(other)
                for _ in range(3):
                    intruder.publish("app2dev/" + other["id"], drive(token="intruder"))
                    intruder.publish("dev2app/" + other["id"], '{"forged":true}')
                intruder.publish("dev2app/" + a["id"], '{"own":true}')
                self.assertTrue(wait_for(lambda: listener.got("dev2app/" + a["id"]) and
                                         '{"own":true}' in listener.got("dev2app/" + a["id"]), 5))
                time.sleep(1.0)
                self.assertNotIn('{"forged":true}', listener.got("dev2app/" + other["id"]))
                self.assertFalse(trace_has(other, FORWARD[other["model"]], before))
            finally:
                intruder.close()
                os.killpg(int(env["pid"]), signal.SIGCONT)
            self.assertEqual(listener.drops, 0, "the fleet account's session was ended")
            # the intruder's {"own":true} on dev2app is no message of a vehicle
            self.assertTrue(wait_for(lambda: metric(facts["metrics"], "car_fleet_invalid_messages_total") == 1, 5))
            # the page accounts run out: the page is told why, nothing else is handed out
            refusal = None
            for _ in range(16):
                try:
                    fl.page_config()
                except urllib.error.HTTPError as e:
                    refusal = (e.code, json.load(e)["error"])
                    break
            self.assertIsNotNone(refusal, "more pages than page accounts")
            self.assertEqual(refusal[0], 503)
            self.assertIn("in use", refusal[1])

        finally:
            if listener:
                listener.close()
            fl.stop(signal.SIGTERM)
            fl.remove()

    def test_ctrl_c_stops_everything(self):
        fl = Fleet("2")
        try:
            fl.wait_ready()
        finally:
            fl.stop(signal.SIGINT, group=True)
            fl.remove()


class TwoBrokers(unittest.TestCase):
    def test_venue_and_cloud(self):
        fl = Fleet("2", "--brokers", "2", "--models", "0101")
        cloud = venue = None
        try:
            facts = fl.wait_ready()
            self.assertEqual(set(facts["venue_broker"]), {"host", "port", "ws_port", "username"})
            self.assertNotEqual(facts["venue_broker"]["port"], facts["broker"]["port"])
            v = facts["vehicles"][1]
            cloud = fl.listen(["dev_state/+"])
            venue = fl.listen(["dev_state/+"], broker="venue_broker")
            # a drive from the cloud side moves a vehicle of the venue's broker
            self.assertTrue(obeys(cloud.publish, v, FORWARD["0101"]))
            # its online state is retained on both brokers
            for side in (cloud, venue):
                self.assertTrue(wait_for(lambda: side.got("dev_state/" + v["id"], retained=True), 5))
            # a desired version set on the cloud side reaches the vehicle's topic on the venue's broker
            with open(facts["updater"]["password_file"]) as f:
                updater = Listener(facts["broker"]["port"], "updater", f.read(), [])
            own = Listener(facts["venue_broker"]["port"], v["id"], controller_env(v["root"])["CAR_MQTT_PASSWORD"],
                           ["ota2dev/" + v["id"]], client_id=v["id"] + "-ota")
            try:
                desired = json.dumps({"version": "9.9", "rollout": "r-bridge", "downgrade": False})
                updater.publish("ota2dev/" + v["id"], desired, retain=True)
                self.assertTrue(wait_for(lambda: desired in own.got("ota2dev/" + v["id"]), 5))
                updater.publish("ota2dev/" + v["id"], "", retain=True)
            finally:
                updater.close()
                own.close()
            bridge = fleet_state(facts["page"])["bridge"]
            self.assertEqual(bridge["state"], "connected")
            # the cloud broker stopped: an app on the venue's broker still drives it
            cloud_pid = fl.broker_pids()[0]
            os.kill(cloud_pid, signal.SIGSTOP)
            try:
                self.assertTrue(obeys(venue.publish, v, "pwmWrite 21 80", mode=2))
                time.sleep(6)   # long enough for the bridge's keepalive to give up
            finally:
                os.kill(cloud_pid, signal.SIGCONT)
            # back: the bridge reconnects, and the cloud side drives it again
            self.assertTrue(obeys(cloud.publish, v, FORWARD["0101"], timeout_s=20))
            # the venue broker stopped: the cloud broker ends the bridge's session
            # (its keepalive, 5 s, and half of it), and the page is told; back, it is connected again
            venue_pid = fl.broker_pids()[1]
            os.kill(venue_pid, signal.SIGSTOP)
            try:
                down = wait_for(lambda: fleet_state(facts["page"])["bridge"]["state"] == "disconnected", 20, 0.5)
            finally:
                os.kill(venue_pid, signal.SIGCONT)
            self.assertTrue(down, fleet_state(facts["page"])["bridge"])
            self.assertTrue(wait_for(lambda: fleet_state(facts["page"])["bridge"]["state"] == "connected", 20, 0.5),
                            fleet_state(facts["page"])["bridge"])
        finally:
            for c in (cloud, venue):
                if c:
                    c.close()
            fl.stop(signal.SIGTERM)
            fl.remove()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Watch(unittest.TestCase):
    def test_watch_relays_a_tls_broker_read_only(self):
        d = tempfile.mkdtemp(prefix="car-fleet-watch-")
        broker = fl = sender = local = None
        try:
            pki = os.path.join(d, "pki")
            subprocess.run([os.path.join(SOURCE, "tests/support/make-test-pki"), pki], check=True, timeout=60)
            secret = "watch-secret-%d" % os.getpid()
            passwd = os.path.join(d, "passwd")
            with open(passwd, "w") as f:
                f.write("watcher:%s\nsender:sender-pw\n" % secret)
            subprocess.run(["mosquitto_passwd", "-U", passwd], check=True)
            with open(os.path.join(d, "acl"), "w") as f:
                f.write("user watcher\ntopic read dev_state/+\ntopic read dev2app/+\ntopic read dev_ota/+\n\n"
                        "user sender\ntopic readwrite #\n")
            port = free_port()
            with open(os.path.join(d, "mosquitto.conf"), "w") as f:
                # as this account: the broker reads the test's private folder
                f.write("user %s\n" % pwd.getpwuid(os.getuid()).pw_name)
                f.write("per_listener_settings false\nallow_anonymous false\npersistence false\n"
                        "password_file %s/passwd\nacl_file %s/acl\nlog_type all\n"
                        "listener %d 127.0.0.1\ncertfile %s/broker.pem\nkeyfile %s/broker.key\n"
                        % (d, d, port, pki, pki))
            with open(os.path.join(d, "mosquitto.log"), "w") as log:
                broker = subprocess.Popen(["mosquitto", "-c", os.path.join(d, "mosquitto.conf")], stdout=log,
                                          stderr=subprocess.STDOUT)
            ca = os.path.join(pki, "ca.pem")
            sender = wait_for(lambda: _try(lambda: Listener(port, "sender", "sender-pw", [], tls_ca=ca)), 10, 0.2)
            self.assertTrue(sender, "the TLS broker did not start")
            state = '{"state":"online","id":"SM020200000001","model":"0202","version":"","since":1}'
            sender.publish("dev_state/SM020200000001", state, retain=True)
            report = '{"state":"failed","rollout":"r7","from":"1.0","to":"1.1","reason":"no beat","since":2}'
            sender.publish("dev_ota/SM020200000001", report, retain=True)
            secret_file = os.path.join(d, "watch-password")
            with open(secret_file, "w") as f:
                f.write(secret + "\n")

            fl = Fleet("--watch", "--broker", "127.0.0.1:%d" % port, "--user", "watcher",
                       "--password-file", secret_file, "--tls-ca", ca)
            facts = fl.wait_ready()
            self.assertEqual(facts["vehicles"], [])
            with urllib.request.urlopen(facts["page"] + "config", timeout=5) as r:
                cfg = json.load(r)
            self.assertIs(cfg["drive"], False)
            self.assertEqual(cfg["vehicles"], [])
            local = fl.listen(["dev_state/+", "dev2app/+"])
            # (retained or not, as the relay's session may come after this one's)
            self.assertTrue(wait_for(lambda: local.got("dev_state/SM020200000001") == [state], 10), fl.output())
            beat = '{"body":{"V":"12.00","I":"0.50"},"head":{"message_type":1}}'
            sender.publish("dev2app/SM020200000001", beat)
            self.assertTrue(wait_for(lambda: local.got("dev2app/SM020200000001") == [beat], 5))
            # the metrics of the real fleet: its update report too; a malformed
            # message is counted and changes nothing
            self.assertEqual(facts["metrics"], facts["page"] + "metrics")
            url = facts["metrics"]
            self.assertTrue(wait_for(lambda: metric(url, "car_vehicle_battery_volts", id="SM020200000001") == 12.0, 5))
            self.assertTrue(wait_for(lambda: metric(url, "car_vehicle_update_state", id="SM020200000001",
                                                    state="failed") == 1, 5))
            sender.publish("dev2app/SM020200000001", '{"body":{"V":"nine"},"head":{"message_type":1}}')
            self.assertTrue(wait_for(lambda: metric(url, "car_fleet_invalid_messages_total") == 1, 5))
            self.assertEqual(metric(url, "car_vehicle_battery_volts", id="SM020200000001"), 12.0)
            # a later state, published retained, stays retained on the page's broker
            gone = state.replace("online", "offline")
            sender.publish("dev_state/SM020200000001", gone, retain=True)
            self.assertTrue(wait_for(lambda: gone in local.got("dev_state/SM020200000001"), 5))
            late = fl.listen(["dev_state/+"])
            try:
                self.assertTrue(wait_for(lambda: late.got("dev_state/SM020200000001", retained=True) == [gone], 5))
            finally:
                late.close()
            # the page's account cannot write on its own broker
            local.publish("dev_state/SM020200000001", "forged")
            time.sleep(0.5)
            self.assertNotIn("forged", local.got("dev_state/SM020200000001"))
            # the watch's session on the real broker never published anything, and its
            # password is in no file of the fleet's folder nor on a command line
            with open(os.path.join(d, "mosquitto.log")) as f:
                text = f.read()
            self.assertIn("u'watcher'", text)
            self.assertIn("Received PUBLISH from ", text)   # the sender's: the log would show one
            watch_ids = {l.split(" as ")[1].split(" ")[0] for l in text.splitlines()
                         if "u'watcher'" in l and " as " in l}
            self.assertTrue(watch_ids)
            for line in text.splitlines():
                if "PUBLISH" in line and "from" in line:
                    self.assertFalse(any(" from %s " % w in line + " " for w in watch_ids), line)
            for dirpath, _, files in os.walk(fl.root):
                for name in files:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        self.assertNotIn(secret.encode(), f.read(), name)
            with open("/proc/%d/cmdline" % fl.proc.pid, "rb") as f:
                self.assertNotIn(secret.encode(), f.read())
        finally:
            for c in (local, sender):
                if c:
                    c.close()
            if fl:
                fl.stop(signal.SIGTERM)
                fl.remove()
            if broker:
                broker.terminate()
                broker.wait(10)
            shutil.rmtree(d, ignore_errors=True)


def _try(make):
    try:
        return make()
    except (OSError, AssertionError):
        return None


if __name__ == "__main__":
    unittest.main()
