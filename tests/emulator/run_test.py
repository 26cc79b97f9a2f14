"""scripts/run as a user meets it: its arguments, its ready block and
emulator.json, two vehicles side by side, the settings service, the verifier,
an id change, and a stop that leaves no process behind."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulated import RUN, STOP_S, Emulator, processes_using, wait_for  # noqa: E402

MODELS = ["0101", "0102", "0103", "0104", "0202", "0203", "0401"]


def run_quick(*args):
    env = dict(os.environ)
    return subprocess.run([RUN] + list(args), env=env, capture_output=True, text=True, timeout=60)


class Arguments(unittest.TestCase):
    def test_help_lists_every_model(self):
        r = run_quick("--help")
        self.assertEqual(r.returncode, 0)
        for code in MODELS:
            self.assertRegex(r.stdout, r"\n  %s  \S" % code)

    def test_bad_arguments_exit_2_with_a_message(self):
        cases = [
            (["0201"], "unknown model"),
            (["0101", "--id", "SM020200000001"], "characters 3 to 6"),
            (["0101", "--id", "SM01010000001"], "14 letters and digits"),
            (["0101", "--id", "SM0101_0000001"], "14 letters and digits"),
            (["0101", "--verifier", "maybe"], "accept, refuse or silent"),
            (["0101", "--speed"], "unknown option"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = run_quick(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(text, r.stderr)

    def test_a_folder_of_someone_else_is_not_emptied(self):
        with tempfile.TemporaryDirectory() as d:
            keep = os.path.join(d, "thesis.txt")
            with open(keep, "w") as f:
                f.write("precious")
            r = run_quick("0101", "--root", d)
            self.assertEqual(r.returncode, 2)
            self.assertIn("not emptying it", r.stderr)
            self.assertTrue(os.path.exists(keep))


class Vehicles(unittest.TestCase):
    def test_two_vehicles_side_by_side(self):
        a = Emulator("0101")
        b = Emulator("0203", ["--id", "XY020300000042", "--verifier", "silent"],
                     env={"CAR_MQTT_PASSWORD": "b's secret"})
        try:
            fa, fb = a.wait_ready(), b.wait_ready()
            # the facts file: numbers for ports, absolute paths, no password
            for f, e in ((fa, a), (fb, b)):
                self.assertIsInstance(f["broker"]["port"], int)
                self.assertIsInstance(f["broker"]["ws_port"], int)
                for key in ("root", "settings_file", "trace", "sensors", "log"):
                    self.assertTrue(os.path.isabs(f[key]), key)
                self.assertEqual(f["root"], os.path.realpath(e.root))
                with open(os.path.join(e.root, "emulator.json")) as fh:
                    self.assertNotIn("qorvu", fh.read())
            self.assertEqual(fb["vehicle"], {"id": "XY020300000042", "model": "0203", "topics": {
                "app2dev": "app2dev/XY020300000042", "dev2app": "dev2app/XY020300000042",
                "ser2dev": "ser2dev/XY020300000042", "pure": "XY020300000042"}})
            self.assertEqual(fb["verifier"], "silent")
            self.assertEqual(len({fa["broker"]["port"], fa["broker"]["ws_port"], fb["broker"]["port"],
                                  fb["broker"]["ws_port"], fa["page"], fb["page"]}), 6)

            # the ready block's mosquitto_pub line, pasted as it stands, drives vehicle a only
            line = next(l for l in a.output().splitlines() if l.startswith("mosquitto_pub "))
            self.assertIn("-P qorvu", line)
            lines_b = len(b.trace_lines())
            subprocess.run(["bash", "-c", line], check=True, timeout=10)
            self.assertTrue(wait_for(lambda: a.trace_has("pwmWrite 21 68"), 5), "the pasted line did not drive")
            self.assertFalse(any("pwmWrite 21 68" in l for l in b.trace_lines()[lines_b:]))
            # a password from the environment is not printed, the line takes it from there
            line_b = next(l for l in b.output().splitlines() if l.startswith("mosquitto_pub "))
            self.assertIn('-P "$CAR_MQTT_PASSWORD"', line_b)
            self.assertNotIn("secret", b.output())
            lines_b = len(b.trace_lines())
            subprocess.run(["bash", "-c", line_b], check=True, timeout=10,
                           env=dict(os.environ, CAR_MQTT_PASSWORD="b's secret"))
            self.assertTrue(wait_for(lambda: b.trace_has("pwmWrite 2 84", lines_b), 5), "b's line did not drive")

            # the settings service answered the start-up request with the file, read at every request
            with open(os.path.join(a.root, "emulator", "settings-requests.log")) as f:
                self.assertEqual(json.loads(f.readline()), {"device_id": "SM010100000001"})
            with open(os.path.join(a.root, "emulator", "ports.json")) as f:
                settings_port = json.load(f)["settings"]
            with open(fa["settings_file"], "w") as f:
                f.write('{"errCode":0,"errMsg":"ok","data":{"warn_voltage":11.5}}')
            req = urllib.request.Request("http://127.0.0.1:%d/api/v1/device/config" % settings_port,
                                         data=b'{"device_id":"x"}', headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=5) as r:
                self.assertEqual(json.loads(r.read())["data"], {"warn_voltage": 11.5})

            # the page's server: only to the page itself, checked values only
            page = fa["page"].rstrip("/")
            cases = [  # path, body, content type, Host, expected status
                ("/config", None, None, None, 200),
                ("/config", None, None, "attacker.example:80", 403),
                ("/verifier", b'{"mode":"refuse"}', "text/plain", None, 415),
                ("/verifier", b'{"mode":"sometimes"}', "application/json", None, 400),
                ("/sensors", b'{"bus_voltage":"low"}', "application/json", None, 400),
                ("/sensors", b'{"turret_angle":400}', "application/json", None, 400),
                ("/sensors", b'{"bus_voltage":10.2,"turret_angle":90}', "application/json", None, 200),
            ]
            for path, data, ctype, host, status in cases:
                with self.subTest(path=path, data=data, host=host):
                    req = urllib.request.Request(page + path, data=data)
                    if ctype:
                        req.add_header("Content-Type", ctype)
                    if host:
                        req.add_header("Host", host)
                    try:
                        with urllib.request.urlopen(req, timeout=5) as r:
                            got = r.status
                    except urllib.error.HTTPError as err:
                        got = err.code
                    self.assertEqual(got, status)
            with open(fa["sensors"]) as f:
                sensors = json.load(f)
            self.assertEqual((sensors["bus_voltage"], sensors["adc"][2]), (10.2, 1.25))
            self.assertEqual(json.load(open(os.path.join(a.root, "emulator.json")))["verifier"], "accept")

            # a silent verifier leaves the 3006 requests of vehicle b unanswered
            b.connect([b.topic("ser2dev"), b.topic("pure")])
            since = time.monotonic()
            b.publish(b.topic("app2dev"), {"head": {"message_type": 3}, "body": {
                "token": "fresh", "token_time": str(int(time.time()) + 600),
                "pwm_ctrl": {"type": 1, "mode": 1, "val": 100}, "pin_setctrl": {}}})
            self.assertTrue(wait_for(lambda: b.received(b.topic("pure"), since, 3006), 5), "no 3006 request")
            time.sleep(1)
            self.assertEqual(b.received(b.topic("ser2dev"), since, 2006), [])
        finally:
            took_a = a.stop(signal.SIGTERM)
            took_b = b.stop(signal.SIGINT, group=True)   # Ctrl-C in a terminal
        self.assertLess(max(took_a, took_b), 10)
        a.remove()
        b.remove()

    def test_a_refusing_verifier_lets_the_first_command_pass_until_its_answer(self):
        # as a real token server: it speaks only when asked, and the vehicle
        # decides the command that asks by the verdict in force (trusted)
        e = Emulator("0104", ["--verifier", "refuse"])
        try:
            e.wait_ready()
            e.connect([e.topic("pure"), e.topic("ser2dev")])
            time.sleep(1)
            self.assertEqual(e.received(e.topic("ser2dev"), 0, 2006), [], "a verdict before any request")
            drive = {"head": {"message_type": 3}, "body": {
                "token": "first", "token_time": str(int(time.time()) + 600),
                "pwm_ctrl": {"type": 1, "mode": 1, "val": 200}, "pin_setctrl": {}}}
            lines = len(e.trace_lines())
            e.publish(e.topic("app2dev"), drive)
            self.assertTrue(wait_for(lambda: e.trace_has("pwmWrite 21 56", lines), 5),
                            "the first command with a fresh token did not move the vehicle")
            answers = wait_for(lambda: e.received(e.topic("ser2dev"), 0, 2006), 5)
            self.assertTrue(answers, "the request was not answered")
            requests = e.received(e.topic("pure"), 0, 3006)
            self.assertEqual([(a["body"]["status"], a["body"]["only_id"]) for a in answers],
                             [("0", r["body"]["only_id"]) for r in requests])
            time.sleep(0.3)   # the answer is handled before the next command
            lines = len(e.trace_lines())
            for _ in range(10):
                e.publish(e.topic("app2dev"), drive)
                time.sleep(0.1)
            time.sleep(1)
            self.assertFalse(e.trace_has("pwmWrite 21 56", lines), "a command passed after the refusal")
        finally:
            e.stop()
        e.remove()

    def test_a_stop_while_starting_leaves_nothing(self):
        e = Emulator("0401")
        wait_for(lambda: os.path.exists(os.path.join(e.root, "sim", "trace.log")), 30)
        self.assertLess(e.stop(signal.SIGTERM), 10)
        self.assertFalse(os.path.exists(os.path.join(e.root, "emulator.json")))
        e.remove()

    def test_an_id_change_is_followed(self):
        e = Emulator("0101")
        try:
            e.wait_ready()
            e.connect(["ser2dev/SM010400000009", "SM010400000009"])
            e.publish(e.topic("app2dev"), {"head": {"message_type": 2002},
                                           "body": {"id": "SM010400000009", "date": "202612211530"}})

            def new_facts():
                with open(os.path.join(e.root, "emulator.json")) as f:
                    facts = json.load(f)
                return facts if facts["vehicle"]["id"] == "SM010400000009" else None
            facts = wait_for(lambda: _quiet(new_facts), 60, 0.2)
            self.assertIsNotNone(facts, "emulator.json not rewritten for the new id:\n" + e.output())
            self.assertEqual(facts["vehicle"]["model"], "0104")
            self.assertIn("ready: SM010400000009", e.output())
            # the verifier answers on the new id's topic
            since = time.monotonic()
            e.publish("app2dev/SM010400000009", {"head": {"message_type": 3}, "body": {
                "token": "after-change", "token_time": str(int(time.time()) + 600),
                "pwm_ctrl": {"type": 1, "mode": 1, "val": 200}, "pin_setctrl": {}}})
            answers = wait_for(lambda: e.received("ser2dev/SM010400000009", since, 2006), 5)
            self.assertTrue(answers, "no 2006 on the new id")
            self.assertEqual(answers[0]["body"]["status"], "1")
            self.assertTrue(wait_for(lambda: e.trace_has("pwmWrite 21 56"), 5), "the new model did not drive")
        finally:
            e.stop()
        e.remove()


class Endings(unittest.TestCase):
    """However scripts/run ends, nothing of its run is left: found by the run
    folder, which every process of the run has in its command line or
    environment."""

    def assert_nothing_left(self, root, since):
        left = wait_for(lambda: not processes_using(root), max(0.0, STOP_S - (time.monotonic() - since)), 0.1)
        leftovers = processes_using(root)
        for pid in leftovers:   # not left to the next test
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.assertTrue(left and not leftovers, "processes of the run left: %s" % leftovers)

    def test_a_reader_that_goes_away_and_a_timeout(self):
        # the first two lines, then the pipe is closed; timeout ends the rest
        root = tempfile.mkdtemp(prefix="car-emu-pipe-")
        # (timeout 20 rather than 5: on a loaded machine the first two lines may
        # take longer than 5 s, and the case is the same)
        shell = subprocess.run(["bash", "-c", 'timeout 20 "$0" 0202 --root "$1" 2>&1 | head -2', RUN, root],
                               capture_output=True, text=True, timeout=60, start_new_session=True)
        since = time.monotonic()
        self.assertEqual(len(shell.stdout.splitlines()), 2, shell.stdout + shell.stderr)
        self.assertTrue(os.path.exists(os.path.join(root, "controller.out")), "the controller was not started")
        self.assert_nothing_left(root, since)
        shutil.rmtree(root, ignore_errors=True)

    def test_a_signal_to_the_script_alone(self):
        # as a closed terminal, kill, Ctrl-C sent to the script's pid only: the
        # broker, the companion and the controller are left to its clean-up;
        # killed outright, they end as their parent or watched process dies
        for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                e = Emulator("0202")
                self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(e.root, "controller.out")), 30),
                                "the controller was not started:\n" + e.output())
                time.sleep(1)
                e.stop(sig)     # fails when anything of the run is left
                e.remove()

    def test_its_own_error(self):
        # the companion ends: scripts/run says so, fails and stops the rest
        e = Emulator("0202")
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(e.root, "controller.out")), 30),
                            "the controller was not started:\n" + e.output())
            companion = [pid for pid in processes_using(e.root) if b"companion.py" in _cmdline(pid)]
            self.assertEqual(len(companion), 1, companion)
            os.kill(companion[0], signal.SIGKILL)
            self.assertEqual(e.proc.wait(STOP_S), 1)
            self.assertIn("the companion ended", e.output())
        finally:
            e.stop()
        e.remove()


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def _quiet(f):
    try:
        return f()
    except (OSError, ValueError, KeyError):
        return None


if __name__ == "__main__":
    unittest.main()
