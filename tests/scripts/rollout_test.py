"""scripts/rollout against a real mosquitto with the shipped ACL and stand-in
vehicles: paho clients, each logged in under its own id, that answer a desired
version on ota2dev/<id> with a scripted sequence of dev_ota reports. Waves,
the stop on failures, --resume, off-line vehicles, the wave timeout, status,
abort, and the refused arguments."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import paho.mqtt.client as mqtt

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "emulator"))
from fleet_brokers import Broker, make_password_file, new_password  # noqa: E402

ROLLOUT = os.path.join(SOURCE, "scripts", "rollout")
RUN_S = 60          # a bound for a loaded machine; a run takes a few seconds
STEP_S = 0.05       # between two reports of a stand-in

DONE = ["pending", "downloading", "installing", "verifying", "done"]
ROLLED_BACK = ["pending", "downloading", "installing", "verifying",
               ("rolled_back", "no broker session in 120 s")]
REFUSED = [("failed", "downgrade not allowed")]
PENDING = ["pending"]                 # driven all the while
STUCK = ["pending", "downloading"]    # the install never ends
SILENT = []


def wait_for(check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()


class StandIn:
    """A vehicle as the broker sees it: dev_state online on connection (lost as
    its will, offline at an orderly end), the desired versions it receives, and
    its scripted answer to each new rollout."""

    def __init__(self, port, device, password, script, step_s=STEP_S):
        self.port, self.id, self.password, self.script, self.step_s = port, device, password, script, step_s
        self.desired = []          # (monotonic time, payload) received
        self.reported = {}         # state -> monotonic time of its report
        self.answered = set()
        self.lock = threading.Lock()
        self.c = None

    def state(self, state):
        return json.dumps({"state": state, "id": self.id, "model": "0202", "version": "1.3.0", "since": 1})

    def start(self):
        c = mqtt.Client(client_id=self.id, clean_session=True)
        c.username_pw_set(self.id, self.password)
        c.will_set("dev_state/" + self.id, self.state("lost"), qos=1, retain=True)
        ready = threading.Event()

        def on_connect(cl, userdata, flags, rc):
            if rc == 0:
                cl.publish("dev_state/" + self.id, self.state("online"), qos=1, retain=True)
                cl.subscribe("ota2dev/" + self.id, 1)
                ready.set()

        c.on_connect = on_connect
        c.on_message = self.on_message
        c.connect("127.0.0.1", self.port, 30)
        c.loop_start()
        assert ready.wait(10), "%s has no session" % self.id
        self.c = c
        return self

    def stop(self):
        if self.c is not None:
            self.c.publish("dev_state/" + self.id, self.state("offline"), qos=1, retain=True).wait_for_publish(5)
            self.c.disconnect()
            self.c.loop_stop()
            self.c = None

    def on_message(self, client, userdata, msg):
        with self.lock:
            self.desired.append((time.monotonic(), msg.payload))
        if not msg.payload:
            return
        wanted = json.loads(msg.payload)
        if wanted["rollout"] in self.answered:
            return
        self.answered.add(wanted["rollout"])
        threading.Thread(target=self.answer, args=(client, wanted), daemon=True).start()

    def answer(self, client, wanted):
        for step in self.script:
            state, reason = step if isinstance(step, tuple) else (step, "")
            time.sleep(self.step_s)
            report = {"state": state, "rollout": wanted["rollout"], "from": "1.3.0", "to": wanted["version"],
                      "reason": reason, "since": int(time.time())}
            client.publish("dev_ota/" + self.id, json.dumps(report), qos=1, retain=True)
            with self.lock:
                self.reported[state] = time.monotonic()

    def asked(self):
        with self.lock:
            return [json.loads(p) if p else None for _, p in self.desired]

    def first_asked(self):
        with self.lock:
            return self.desired[0][0] if self.desired else None


class Rollouts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="car-rollout-")
        cls.vehicle_passwords = {}
        cls.ids = {}
        accounts = {"updater": new_password(), "probe": new_password()}
        for test in range(1, 6):
            for n in range(1, 11):
                device = "SM0202%02d%06d" % (test, n)
                accounts[device] = cls.vehicle_passwords[device] = new_password()
        cls.updater_password = accounts["updater"]
        cls.probe_password = accounts["probe"]
        password_file = os.path.join(cls.dir, "accounts")
        make_password_file(password_file, accounts)
        cls.updater_file = os.path.join(cls.dir, "updater-password")
        with open(cls.updater_file, "w") as f:
            f.write(cls.updater_password + "\n")
        acl = os.path.join(cls.dir, "acl")
        with open(os.path.join(SOURCE, "deploy/broker/acl")) as f:
            shipped = f.read()
        with open(acl, "w") as f:
            f.write(shipped + "\n# the test's own reader of the desired versions\nuser probe\ntopic read #\n")
        # a TLS listener too, with a CA made now, for the form a real fleet uses
        cls.pki = os.path.join(cls.dir, "pki")
        subprocess.run([os.path.join(SOURCE, "tests/support/make-test-pki"), cls.pki], check=True, timeout=60)
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            cls.tls_port = sock.getsockname()[1]
        conf = os.path.join(cls.dir, "tls.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\ncertfile %s/broker.pem\nkeyfile %s/broker.key\n"
                    % (cls.tls_port, cls.pki, cls.pki))
        cls.broker = Broker(os.path.join(cls.dir, "broker"), password_file, acl, conf)

    @classmethod
    def tearDownClass(cls):
        cls.broker.stop()
        shutil.rmtree(cls.dir, True)

    def setUp(self):
        self.standins = []
        self.addCleanup(lambda: [s.stop() for s in self.standins])

    def vehicles(self, test, scripts, start=True, step_s=STEP_S):
        ids = ["SM0202%02d%06d" % (test, n) for n in range(1, len(scripts) + 1)]
        out = []
        for device, script in zip(ids, scripts):
            s = StandIn(self.broker.port, device, self.vehicle_passwords[device], script, step_s)
            if start:
                s.start()
            self.standins.append(s)
            out.append(s)
        return out

    def fleet_json(self, vehicles):
        path = os.path.join(self.dir, "fleet-%s.json" % self.id().rsplit(".", 1)[1])
        with open(path, "w") as f:
            json.dump({"broker": {"host": "127.0.0.1", "port": self.broker.port, "username": "fleet"},
                       "updater": {"username": "updater", "password_file": self.updater_file},
                       "vehicles": [{"id": v.id, "model": "0202"} for v in vehicles]}, f)
        return ["--fleet", path]

    def rollout(self, *args):
        r = subprocess.run([ROLLOUT] + list(args), capture_output=True, text=True, timeout=RUN_S,
                           stdin=subprocess.DEVNULL)
        self.assertNotIn(self.updater_password, r.stdout + r.stderr)
        return r

    def retained_desired(self, vehicles):
        """What the broker keeps on ota2dev/<id>, read by an account of the test's."""
        got, lock = {}, threading.Lock()
        c = mqtt.Client(client_id="rollout-probe-%d" % os.getpid())
        c.username_pw_set("probe", self.probe_password)

        def on_message(cl, userdata, msg):
            with lock:
                got[msg.topic.split("/")[1]] = json.loads(msg.payload)

        c.on_message = on_message
        c.connect("127.0.0.1", self.broker.port, 30)
        c.subscribe("ota2dev/+", 1)
        c.loop_start()
        time.sleep(1.0)
        c.disconnect()
        c.loop_stop()
        with lock:
            return {v.id: got.get(v.id) for v in vehicles}

    def progress(self, out, device):
        return re.findall(r"^\d\d:\d\d:\d\d %s (\S+)" % device, out, re.M)

    def test_waves_in_order_all_done(self):
        # the reports back to back: each still has its line
        vs = self.vehicles(1, [DONE] * 10, step_s=0)
        r = self.rollout("1.4.0", *self.fleet_json(vs), "--rollout", "r-waves")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # ten vehicles in waves of 1, 10 % (still 1: left out), 50 % and 100 %
        self.assertIn("rollout r-waves of 1.4.0: 10 vehicles in waves of 1, 5, 10", r.stdout)
        for v in vs:
            self.assertEqual(v.asked(), [{"version": "1.4.0", "rollout": "r-waves", "downgrade": False}], v.id)
            self.assertEqual(self.progress(r.stdout, v.id), DONE, v.id)
        self.assertIn("%s pending (1.3.0 -> 1.4.0)\n" % vs[0].id, r.stdout)
        self.assertIn("%s done (1.3.0 -> 1.4.0)\n" % vs[0].id, r.stdout)
        # a wave starts only once the one before has finished
        self.assertLess(vs[0].reported["done"], min(v.first_asked() for v in vs[1:]))
        self.assertLess(max(v.reported["done"] for v in vs[1:5]), min(v.first_asked() for v in vs[5:]))
        self.assertTrue(r.stdout.rstrip().endswith("rollout r-waves of 1.4.0: every wave ran\n  done 10"),
                        r.stdout)

        # status from the retained reports, through the broker's own form, all vehicles
        r = self.rollout("status", "--broker", "127.0.0.1:%d" % self.broker.port, "--user", "updater",
                         "--password-file", self.updater_file, "--all", "--rollout", "r-waves")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("rollout r-waves of 1.4.0", r.stdout)
        self.assertRegex(r.stdout, r"\n  done 10(, no report \d+)?\n")

        # a wrong password: refused by the broker, said at once, and never printed
        wrong = os.path.join(self.dir, "wrong-password")
        with open(wrong, "w") as f:
            f.write("not-" + self.updater_password)
        r = self.rollout("status", "--broker", "127.0.0.1:%d" % self.broker.port,
                         "--user", "updater", "--password-file", wrong, "--all")
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertIn("cannot log in to the broker 127.0.0.1:%d as updater: " % self.broker.port, r.stderr)

    def test_failures_stop_before_the_next_wave_and_resume_carries_on(self):
        vs = self.vehicles(2, [ROLLED_BACK, DONE, DONE, REFUSED] + [DONE] * 6)
        fleet = self.fleet_json(vs)
        r = self.rollout("1.4.0", *fleet, "--rollout", "r-bad")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("stopped by failures (1, the limit 1)", r.stdout)
        self.assertIn("  rolled_back 1, not asked 9\n  failed vehicles:\n    %s rolled_back: no broker session "
                      "in 120 s" % vs[0].id, r.stdout)
        # the others keep their version: never asked, nothing retained for them
        self.assertEqual([v.asked() for v in vs[1:]], [[]] * 9)
        desired = self.retained_desired(vs)
        self.assertEqual(desired[vs[0].id]["rollout"], "r-bad")
        self.assertEqual([desired[v.id] for v in vs[1:]], [None] * 9)

        # the same name again is a new rollout only with --resume
        r = self.rollout("1.4.0", *fleet, "--rollout", "r-bad")
        self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
        self.assertIn("--resume", r.stderr)

        # resumed with a limit of 2: the 50 % wave runs, its refusal is the second failure
        r = self.rollout("1.4.0", *fleet, "--resume", "--max-failed", "2")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("rollout r-bad of 1.4.0: 10 vehicles", r.stdout)
        self.assertEqual([len(v.asked()) for v in vs], [1] * 5 + [0] * 5)
        self.assertIn("  done 3, rolled_back 1, failed 1, not asked 5\n", r.stdout)
        self.assertIn("    %s failed: downgrade not allowed" % vs[3].id, r.stdout)

        # a share: 30 % of 10 allows 2 failures, so the last wave runs
        r = self.rollout("1.4.0", *fleet, "--resume", "--max-failed", "30%")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([len(v.asked()) for v in vs], [1] * 10)
        self.assertIn("  done 8, rolled_back 1, failed 1\n", r.stdout)
        for v in vs[5:]:
            self.assertEqual(self.progress(r.stdout, v.id), DONE, v.id)

    def test_off_line_vehicles_are_not_reached_and_install_when_back(self):
        # B never came on line; C did, and went off before the rollout
        a, b, c, d = self.vehicles(3, [DONE, DONE, DONE, DONE], start=False)
        for v in (a, c, d):
            v.start()
        c.stop()
        ids = os.path.join(self.dir, "ids-3")
        with open(ids, "w") as f:
            f.write("# the test's vehicles\n%s\n%s\n\n%s  # off line\n%s\n" % (a.id, b.id, c.id, d.id))
        remote = ["--broker", "127.0.0.1:%d" % self.tls_port, "--user", "updater",
                  "--password-file", self.updater_file, "--ids", ids, "--tls-ca", os.path.join(self.pki, "ca.pem")]
        r = self.rollout("1.4.0", *remote, "--waves", "100%", "--rollout", "r-off")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("  done 2, not reached 2\n", r.stdout)
        for v in (b, c):
            self.assertIn("%s off line: not reached, 1.4.0 is waiting for it\n" % v.id, r.stdout)
        desired = self.retained_desired([b, c])
        self.assertEqual([desired[b.id]["version"], desired[c.id]["version"]], ["1.4.0", "1.4.0"])

        # C comes back: the desired version waits for it
        c.start()
        self.assertTrue(wait_for(lambda: "done" in c.reported, 10))
        self.assertEqual(c.asked(), [{"version": "1.4.0", "rollout": "r-off", "downgrade": False}])
        r = self.rollout("status", *remote)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "rollout r-off of 1.4.0, 4 vehicles:\n  done 3, no report 1\n")
        # a broker whose certificate the CA given did not sign is not spoken to
        r = self.rollout("status", *remote[:-1], os.path.join(self.pki, "other-ca.pem"))
        self.assertEqual((r.returncode, r.stdout), (1, ""), r.stderr)
        self.assertIn("cannot reach the broker 127.0.0.1:%d: " % self.tls_port, r.stderr)
        self.assertIn("CERTIFICATE_VERIFY_FAILED", r.stderr)

    def test_a_wave_out_of_time_stops_and_abort_clears_what_has_not_started(self):
        # a wave of four: one done, one driven (pending), one stuck in its download,
        # one never on line; the fifth vehicle is the next wave's
        vs = self.vehicles(4, [DONE, PENDING, STUCK, SILENT, DONE], start=False)
        for v in (vs[0], vs[1], vs[2], vs[4]):
            v.start()
        fleet = self.fleet_json(vs)
        started = time.monotonic()
        r = self.rollout("1.4.0", *fleet, "--waves", "4,100%", "--wave-timeout", "2", "--rollout", "r-slow")
        self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
        self.assertGreater(time.monotonic() - started, 2)
        self.assertIn("wave 1 timed out after 2 s, waiting for %s, %s" % (vs[1].id, vs[2].id), r.stdout)
        self.assertIn("  done 1, downloading 1, pending 1, not reached 1, not asked 1\n", r.stdout)
        self.assertEqual(vs[4].asked(), [])

        r = self.rollout("abort", *fleet)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("rollout r-slow: desired version cleared on 3 vehicles, 2 left as they are", r.stdout)
        desired = self.retained_desired(vs)
        self.assertEqual([bool(desired[v.id]) for v in vs], [True, False, True, False, False])
        self.assertTrue(wait_for(lambda: vs[1].asked()[-1:] == [None], 5))   # the driven one is told
        self.assertEqual(len(vs[0].asked()), 1)

    def test_a_stop_by_signal_gives_the_counts_so_far(self):
        vs = self.vehicles(5, [PENDING, DONE])
        p = subprocess.Popen([ROLLOUT, "1.4.0", *self.fleet_json(vs), "--rollout", "r-int"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            self.assertTrue(wait_for(lambda: vs[0].reported.get("pending"), 20))
            time.sleep(0.3)
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=RUN_S)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 130, out + err)
        self.assertIn("rollout r-int of 1.4.0: interrupted", out)
        self.assertIn("  pending 1, not asked 1\n", out)
        self.assertEqual(vs[1].asked(), [])


class Arguments(unittest.TestCase):
    def test_bad_arguments_are_refused_before_any_connection(self):
        d = tempfile.mkdtemp(prefix="car-rollout-args-")
        self.addCleanup(shutil.rmtree, d, True)
        fleet = os.path.join(d, "fleet.json")
        with open(fleet, "w") as f:
            json.dump({"broker": {"host": "127.0.0.1", "port": 1}, "vehicles": []}, f)
        bad_ids = os.path.join(d, "ids")
        with open(bad_ids, "w") as f:
            f.write("SM020200000001\nnot-an-id\n")
        remote = ["--broker", "127.0.0.1", "--user", "updater", "--password-file", os.path.join(d, "pw")]
        cases = [
            ([], "no VERSION given"),
            (["--fleet", fleet], "no VERSION given"),
            (["1.4.0 beta", "--fleet", fleet], "not a Debian version"),
            (["1.4.0", "2.0", "--fleet", fleet], "surplus argument 2.0"),
            (["deploy", "--fleet", fleet], "unknown subcommand deploy"),
            (["1.4.0", "--fleet", fleet, "--fast"], "unknown option --fast"),
            (["1.4.0", "--fleet", fleet, "--waves", "10%,5%"], "not increasing"),
            (["1.4.0", "--fleet", fleet, "--waves", "5,2"], "not increasing"),
            (["1.4.0", "--fleet", fleet, "--waves", "50%,3"], "not increasing"),
            (["1.4.0", "--fleet", fleet, "--waves", "0%,100%"], "share of 1..100"),
            (["1.4.0", "--fleet", fleet, "--waves", "1,101%"], "share of 1..100"),
            (["1.4.0", "--fleet", fleet, "--waves", "1,,100%"], "share of 1..100"),
            (["1.4.0", "--fleet", fleet, "--waves", "0"], "share of 1..100"),
            (["1.4.0", "--fleet", fleet, "--max-failed", "some"], "--max-failed"),
            (["1.4.0", "--fleet", fleet, "--max-failed", "0"], "--max-failed"),
            (["1.4.0", "--fleet", fleet, "--max-failed", "120%"], "--max-failed"),
            (["1.4.0", "--fleet", fleet, "--wave-timeout", "0"], "--wave-timeout"),
            (["1.4.0", "--fleet", fleet, "--wave-timeout"], "--wave-timeout needs a value"),
            (["1.4.0", "--fleet", fleet, "--rollout", "a b"], "--rollout"),
            (["status", "--fleet", fleet, "--waves", "100%"], "not an option of status"),
            (["abort", "1.4.0", "--fleet", fleet], "surplus argument 1.4.0"),
            (["1.4.0"], "--fleet FLEET_JSON or --broker"),
            (["1.4.0", "--fleet", fleet, "--all"], "no --all"),
            (["1.4.0", "--broker", "127.0.0.1", "--all"], "--broker needs --user"),
            (["1.4.0"] + remote, "either --all or --ids"),
            (["1.4.0"] + remote + ["--all", "--ids", bad_ids], "either --all or --ids"),
            (["1.4.0"] + remote + ["--ids", bad_ids], "not a device id in %s: not-an-id" % bad_ids),
            (["1.4.0"] + remote + ["--all"], "cannot read the password file"),
            (["1.4.0", "--broker", "127.0.0.1:99999", "--user", "u", "--password-file", fleet, "--all"],
             "not a port"),
            (["1.4.0", "--fleet", fleet], "names no updater account"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = subprocess.run([ROLLOUT] + args, capture_output=True, text=True, timeout=RUN_S)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertIn("scripts/rollout: ", r.stderr)
                self.assertIn(text, r.stderr)
                self.assertIn("usage: scripts/rollout", r.stderr)
        r = subprocess.run([ROLLOUT, "--help"], capture_output=True, text=True, timeout=RUN_S)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        for word in ("--waves", "--max-failed", "--wave-timeout", "--resume", "status", "abort", "--ids"):
            self.assertIn(word, r.stdout)


if __name__ == "__main__":
    unittest.main()
