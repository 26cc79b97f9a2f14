"""Test support: one emulated vehicle started through scripts/run in a scratch
run folder, its facts from emulator.json, an MQTT client on its broker, and
the check that stopping it leaves no process behind."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = os.path.join(SOURCE, "scripts", "run")
READY_S = 60        # designed start-up waits are 13 s; a loaded machine takes longer
STOP_S = 10


def wait_for(what, timeout_s, poll_s=0.05):
    """Polls `what()` until it returns something true; returns it, or None after timeout_s."""
    end = time.monotonic() + timeout_s
    while True:
        value = what()
        if value:
            return value
        if time.monotonic() > end:
            return None
        time.sleep(poll_s)


def processes_using(path):
    """Pids of live processes whose command line or environment names `path`."""
    found = []
    needle = path.encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                with open("/proc/%s/%s" % (pid, part), "rb") as f:
                    if needle in f.read():
                        found.append(int(pid))
                        break
            except OSError:
                pass
    return found


class Emulator:
    def __init__(self, model, extra=(), root=None, env=None):
        self.root = root or tempfile.mkdtemp(prefix="car-emu-%s-" % model)
        e = dict(os.environ)
        e.update(env or {})
        e.setdefault("CAR_MASTER_BIN", os.path.join(SOURCE, "build", "car-master"))
        self.password = e.get("CAR_MQTT_PASSWORD") or "qorvu"
        self.out_path = os.path.join(self.root + ".out")
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([RUN, model, "--root", self.root] + list(extra), env=e,
                                     stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)
        self.facts = None
        self.client = None
        self.messages = []
        self.wire = []          # (topic, payload bytes, retain flag) of every message seen
        self.lock = threading.Lock()

    def wait_ready(self):
        path = os.path.join(self.root, "emulator.json")

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError("scripts/run ended early:\n" + self.output())
            try:
                with open(path) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        self.facts = wait_for(ready, READY_S, 0.2)
        if not self.facts:
            raise AssertionError("no emulator.json within %d s:\n%s" % (READY_S, self.output()))
        return self.facts

    def output(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.out_path) as f:
            return f.read()

    def topic(self, name):
        return self.facts["vehicle"]["topics"][name]

    # ---- MQTT ------------------------------------------------------------
    def connect(self, subscribe=("#",)):
        c = mqtt.Client(client_id="car-emulator-test-%d-%s" % (os.getpid(), id(self)))
        c.username_pw_set(self.facts["broker"]["username"], self.password)
        connected = threading.Event()
        c.on_connect = lambda *a: [c.subscribe(t, 0) for t in subscribe] and connected.set()
        c.on_message = self._on_message
        c.connect("127.0.0.1", self.facts["broker"]["port"], 30)
        c.loop_start()
        assert connected.wait(10), "no MQTT session with the emulator's broker"
        time.sleep(0.3)   # let the subscriptions settle
        self.client = c
        return c

    def _on_message(self, client, userdata, msg):
        with self.lock:
            self.messages.append((time.monotonic(), msg.topic, msg.payload.decode("utf-8", "replace")))
            self.wire.append((msg.topic, bytes(msg.payload), bool(msg.retain)))

    def wire_problems(self, contract, against_it=()):
        """What breaks the protocol's document (wire.Contract) among the messages seen:
        a list of texts. The payloads in `against_it` are meant to break it, and must."""
        with self.lock:
            seen = list(self.wire)
        wrong = []
        for topic, payload, retain in seen:
            problems = contract.problems(topic, payload, retain)
            if payload.decode("utf-8", "replace") in against_it:
                if not problems:
                    wrong.append("%s: %s follows the document, but is meant not to" % (topic, payload.decode()))
            else:
                wrong.extend(problems)
        return wrong

    def publish(self, topic, payload):
        self.client.publish(topic, payload if isinstance(payload, str) else json.dumps(payload), qos=0).wait_for_publish()

    def received(self, topic, since=0.0, message_type=None):
        """Parsed messages on `topic` since the monotonic time `since`."""
        out = []
        with self.lock:
            items = list(self.messages)
        for t, top, payload in items:
            if top != topic or t < since:
                continue
            try:
                m = json.loads(payload)
            except ValueError:
                continue
            if message_type is None or (isinstance(m, dict) and m.get("head", {}).get("message_type") == message_type):
                out.append(m)
        return out

    # ---- the board -------------------------------------------------------
    def trace_lines(self):
        try:
            with open(self.facts["trace"]) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def trace_has(self, suffix, after_line=0):
        return any(l.split(" ", 1)[1] == suffix for l in self.trace_lines()[after_line:] if " " in l)

    # ---- stopping --------------------------------------------------------
    def stop(self, sig=signal.SIGTERM, group=False):
        """Stops scripts/run as a terminal would; returns the seconds until no
        process of the run is left (fails after STOP_S)."""
        if self.client is not None:
            self.client.loop_stop()
            self.client.disconnect()
            self.client = None
        start = time.monotonic()
        if self.proc.poll() is None:
            if group:
                os.killpg(self.proc.pid, sig)
            else:
                self.proc.send_signal(sig)
        try:
            self.proc.wait(STOP_S)
        except subprocess.TimeoutExpired:
            pass
        left = wait_for(lambda: not processes_using(self.root), max(0.0, STOP_S - (time.monotonic() - start)), 0.1)
        took = time.monotonic() - start
        leftovers = processes_using(self.root)
        for pid in leftovers:       # do not leave them to the next test
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.out.close()
        assert left and not leftovers, "processes left %.1f s after the stop: %s" % (took, leftovers)
        return took

    def stop_into(self, failures):
        """stop(), with what it finds wrong added to failures."""
        try:
            self.stop()
        except AssertionError as e:
            failures.append(str(e))

    def conclude(self, failures, passed):
        """Prints the failures, with what scripts/run said, or the PASS line;
        returns the exit status. The run folder stays when something failed."""
        for f in failures:
            print("FAIL: " + f)
        if failures:
            print("--- scripts/run said:\n" + self.output())
            return 1
        self.remove()
        print("PASS: " + passed)
        return 0

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
        try:
            os.remove(self.out_path)
        except OSError:
            pass
