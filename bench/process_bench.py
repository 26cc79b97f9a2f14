#!/usr/bin/python3
"""Whole-process measurements of the controller, side by side in one run with a
bare libmosquitto subscriber (the limit) and a Python peer of the drive path,
against one local broker started by scripts/broker. Prints one table.
    process_bench.py BENCH_BUILD_DIR [--quick]
Latency is publish -> first output write: the trace line of the simulated board
for the controller, the time-stamped line of the other two. Every process runs
below a scratch folder with the recording stand-ins first on PATH, as in
scripts/run, so nothing on this machine is reconfigured."""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USER, PASSWORD = "admin", "qorvu"
DRIVE_VALUES = {"70", "69", "68"}  # forward duties of the drive values 60..99


# Every process the benchmark starts is stopped however it ends: the subjects
# still running when main() leaves (an error, Ctrl-C, SIGTERM, SIGHUP) are
# stopped there; killed outright, they get SIGTERM as it dies (setpriv --pdeathsig)
# and the broker stops within a second (CAR_BROKER_WATCH_PID).
LIVE = set()
DIE_WITH_US = ["setpriv", "--pdeathsig", "TERM"]


def log(text):
    print(text, file=sys.stderr, flush=True)


class Broker:
    def __init__(self, scratch, nagle=False):
        self.dir = os.path.join(scratch, "broker")
        out = subprocess.run([os.path.join(ROOT, "scripts", "broker"), self.dir, USER, PASSWORD],
                             check=True, capture_output=True, text=True,
                             env=dict(os.environ, CAR_BROKER_WATCH_PID=str(os.getpid())))
        self.port = int(out.stdout.strip())
        with open(os.path.join(self.dir, "mosquitto.pid")) as f:
            self.pid = int(f.read())
        self.proc = None
        if nagle:
            # the same broker as a default mosquitto sends: small packets held back
            # by Nagle's algorithm until the last one is acknowledged
            conf = os.path.join(self.dir, "mosquitto.conf")
            with open(conf) as f:
                lines = [l for l in f if not l.startswith("set_tcp_nodelay")]
            with open(conf, "w") as f:
                f.writelines(lines)
            self.restart()

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        if self.proc is not None:
            self.proc.wait()
        else:
            end = time.time() + 10
            while time.time() < end and os.path.exists("/proc/%d" % self.pid):
                time.sleep(0.05)

    def restart(self, away_s=0.0):
        """Ends the broker and starts it again with its configuration, on the same
        port, after away_s seconds."""
        self.stop()
        time.sleep(away_s)
        conf = os.path.join(self.dir, "mosquitto.conf")
        self.proc = subprocess.Popen(DIE_WITH_US + [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid
        end = time.time() + 10
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("the broker did not come back on port %d" % self.port)


def output_lines(path, only_drive):
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        parts = line.split(" ")
        if only_drive:
            if len(parts) == 4 and parts[1] == "pwmWrite" and parts[2] == "21" and parts[3] in DRIVE_VALUES:
                out.append(float(parts[0]))
        elif len(parts) >= 2:
            try:
                out.append(float(parts[0]))
            except ValueError:
                pass
    return out


def cpu_seconds(pid):
    """User + system time of the process and all its threads."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_memory(pid):
    """(own, private, rss) in bytes. Own is Private_Dirty: the pages the process
    wrote (heap, stacks, the libraries' data), what no other process shares or
    the kernel can drop. Private adds Private_Clean, library pages that only
    this process maps at the moment: it moves with what else runs."""
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                values[parts[0][:-1]] = int(parts[1]) * 1024
    dirty = values.get("Private_Dirty", 0)
    return dirty, dirty + values.get("Private_Clean", 0), values.get("Rss", 0)


class Subject:
    """One receiving process: "bare", "peer" or "car" (the controller)."""

    def __init__(self, kind, build, broker, scratch, model="0101", logging=True, sensors=None, name=None,
                 serial=1, trace=True):
        self.kind, self.broker, self.model = kind, broker, model
        self.dir = tempfile.mkdtemp(prefix=(name or kind) + "-", dir=scratch)
        self.device_id = "SM%s%08d" % (model, serial)
        self.topic = "app2dev/" + self.device_id
        env = dict(os.environ)
        stdout = open(os.path.join(self.dir, "stdout.txt"), "w")
        if kind == "car":
            self.out = os.path.join(self.dir, "sim", "trace.log")
            self.prepare_root(logging, sensors)
            env.update(CAR_ROOT=self.dir, CAR_MQTT_HOST="127.0.0.1", CAR_MQTT_PORT=str(broker.port),
                       CAR_SIM_TRACE=self.out, CAR_SIM_SENSORS=os.path.join(self.dir, "sim", "sensors.json"),
                       CAR_FAKE_LOG=os.path.join(self.dir, "fakes"), CAR_INTERNET_CHECK_HOST="127.0.0.1",
                       CAR_SETTINGS_SERVER="127.0.0.1:9",
                       PATH=os.path.join(self.dir, "fakebin") + ":" + env["PATH"],
                       # the simulated board, in place of the board's WiringPi
                       LD_LIBRARY_PATH=":".join(p for p in (os.path.join(build, "sim-board"),
                                                            env.get("LD_LIBRARY_PATH")) if p))
            if not trace:
                del env["CAR_SIM_TRACE"]  # no trace line per output call, as on a vehicle
            cmd = [os.path.join(build, "car-master")]
        else:
            self.out = os.path.join(self.dir, "out.txt")
            args = ["127.0.0.1", str(broker.port), USER, PASSWORD, self.topic, self.out]
            if kind == "bare":
                cmd = [os.path.join(build, "bench", "bare_subscriber")] + args
            else:
                cmd = ["/usr/bin/python3", os.path.join(ROOT, "bench", "drive_peer.py")] + args
        self.proc = subprocess.Popen(DIE_WITH_US + cmd, env=env, stdout=stdout, stderr=subprocess.STDOUT,
                                     cwd=self.dir, start_new_session=True)
        self.pid = self.proc.pid
        LIVE.add(self)

    def prepare_root(self, logging, sensors):
        home = os.path.join(self.dir, "home/orangepi/car/master")
        for d in (home, "sim", "fakes", "fakebin", "sys/class/thermal/thermal_zone0",
                  "etc/NetworkManager/system-connections"):
            os.makedirs(os.path.join(self.dir, d), exist_ok=True)
        with open(os.path.join(home, "Deviceld.txt"), "w") as f:
            f.write(self.device_id)
        with open(os.path.join(home, "version.conf"), "w") as f:
            f.write("bench\n")
        with open(os.path.join(self.dir, "sys/class/thermal/thermal_zone0/temp"), "w") as f:
            f.write("45000\n")
        with open(os.path.join(self.dir, "sim", "sensors.json"), "w") as f:
            f.write(sensors or '{"bus_voltage": 12.0, "current": 0.5, "adc": [0.0, 0.0, 0.0, 0.0]}')
        if not logging:
            # the designed configuration with warnings and above only
            with open(os.path.join(home, "zlog.conf"), "w") as f:
                f.write('[global]\nstrict init = true\nfile perms = 600\n[formats]\n'
                        'millisecond = "%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n"\n[rules]\n'
                        'my_log.WARN    "/home/orangepi/car/master/log/log.log", 30D; millisecond\n')
        fakes = os.path.join(ROOT, "scripts", "fakes")
        links = {t: "fake-tool" for t in ("ffplay", "pactl", "chromium-browser")}
        links.update(sudo="fake-sudo", su="fake-su", xdotool="fake-xdotool",
                     nmcli="wifi-scenario", ping="wifi-scenario", iwgetid="wifi-scenario")
        for tool, target in links.items():
            os.symlink(os.path.join(fakes, target), os.path.join(self.dir, "fakebin", tool))
        with open(os.path.join(self.dir, "fakes", "xdotool.windows"), "w") as f:
            f.write("4194311\n")
        with open(os.path.join(self.dir, "fakes", "chromium-browser.sleep"), "w") as f:
            f.write("3600\n")
        with open(os.path.join(self.dir, "fakes", "wifi.networks"), "w") as f:
            f.write("lurno\t70\t90817263\tyes\n")
        with open(os.path.join(self.dir, "fakes", "wifi.active"), "w") as f:
            f.write("lurno")

    def lines(self):
        return output_lines(self.out, self.kind == "car")

    def wait_log(self, text, timeout=60.0):
        end = time.time() + timeout
        while time.time() < end:
            if self.log_count(text):
                return
            time.sleep(0.2)
        raise RuntimeError("no %r in the log of %s" % (text, self.dir))

    def log_count(self, text):
        try:
            with open(os.path.join(self.dir, "home/orangepi/car/master/log/log.log"), errors="replace") as f:
                return f.read().count(text)
        except FileNotFoundError:
            return 0

    def wait_ready(self, timeout=60.0):
        """Until a drive command shows on the output."""
        end = time.time() + timeout
        while time.time() < end:
            before = len(self.lines())
            publish(self.broker, self.topic, 1, 0)
            time.sleep(0.2)
            if len(self.lines()) > before:
                time.sleep(0.6)  # past the idle stop of the probe
                return
        raise RuntimeError("%s did not answer a drive command" % self.kind)

    def cpu_seconds(self):
        return cpu_seconds(self.pid)

    def memory(self):
        return process_memory(self.pid)

    def stop(self):
        LIVE.discard(self)
        try:
            os.killpg(self.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(self.pid, signal.SIGKILL)
            self.proc.wait()


BUILD = None


def account(broker):
    """(user, password) for a broker: its own account when it carries one (a
    fleet's), else the benchmark's."""
    return getattr(broker, "user", USER), getattr(broker, "password", PASSWORD)


def publish(broker, topic, rate, count):
    """Runs the C publisher; returns the publish times."""
    times = tempfile.mktemp(prefix="times-")
    user, password = account(broker)
    cmd = [os.path.join(BUILD, "bench", "drive_publisher"), "127.0.0.1", str(broker.port), user, "-",
           topic, str(rate), str(max(count, 1)), times]
    subprocess.run(cmd, check=True, env=dict(os.environ, BENCH_MQTT_PASSWORD=password))
    with open(times) as f:
        result = [float(x) for x in f.read().split()]
    os.unlink(times)
    return result


def settle(subject, expected, quiet=1.0, limit=60.0):
    """Waits until the output has `expected` lines or stops growing; returns the lines."""
    end = time.time() + limit
    last, since = -1, time.time()
    while time.time() < end:
        lines = subject.lines()
        if len(lines) >= expected:
            return lines
        if len(lines) != last:
            last, since = len(lines), time.time()
        elif time.time() - since > quiet:
            return lines
        time.sleep(0.1)
    return subject.lines()


def percentile(values, p):
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


def latency(subject, rate, count):
    before = len(subject.lines())
    sent = publish(subject.broker, subject.topic, rate, count)
    lines = settle(subject, before + count)[before:]
    if len(lines) != count:
        return None
    return [o - p for p, o in zip(sent, lines)]


def summary(got):
    if not got:
        return None
    return {"p50": percentile(got, 50) * 1e3, "p99": percentile(got, 99) * 1e3, "max": max(got) * 1e3}


def throughput(subject, count):
    before = len(subject.lines())
    sent = publish(subject.broker, subject.topic, 0, count)
    lines = settle(subject, before + count, quiet=2.0)[before:]
    if not lines:
        return {"rate": 0.0, "lost": count}
    return {"rate": len(lines) / max(lines[-1] - sent[0], 1e-6), "lost": count - len(lines)}


def in_process(build, repetitions):
    """The whole message callback of a drive command in one thread, with file
    logging and without: median, min and max of the repetitions in k/s."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run([os.path.join(build, "bench", "mqtt_dispatch_bench"),
                        "--benchmark_filter=BM_DriveCommandFromPayload",
                        "--benchmark_repetitions=%d" % repetitions, "--benchmark_out=" + out.name,
                        "--benchmark_out_format=json"], check=True, capture_output=True)
        result = json.load(out)
    runs = {}
    for b in result["benchmarks"]:
        if b.get("run_type") == "iteration":
            runs.setdefault(b["run_name"].split("/")[0], []).append(b["items_per_second"] / 1e3)
    return {name: (percentile(v, 50), min(v), max(v)) for name, v in runs.items()}


class TopicCounter:
    """Counts the messages of some topics on the broker (paho, as the peer)."""

    def __init__(self, broker, topics):
        import paho.mqtt.client as mqtt
        self.counts = {t: 0 for t in topics}
        self.lock = threading.Lock()
        self.client = mqtt.Client()
        self.client.username_pw_set(USER, PASSWORD)
        self.client.on_message = self._message
        self.client.on_connect = lambda c, u, f, rc: [c.subscribe(t) for t in topics]
        self.client.connect("127.0.0.1", broker.port)
        self.client.loop_start()

    def _message(self, client, userdata, msg):
        with self.lock:
            if msg.topic in self.counts:
                self.counts[msg.topic] += 1

    def snapshot(self):
        with self.lock:
            return dict(self.counts)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


# The sensor bus waits of one reading, as designed: 5 us each, spun.
BUS_WAIT_S = 5e-6
ANGLE_READING_WAITS = 242     # converter configuration write + conversion read
HEARTBEAT_READING_WAITS = 256  # power monitor: bus voltage and current registers


def idle_cpu(build, broker, scratch, seconds):
    """The controller's CPU share over `seconds` per model, all models at once."""
    cases = [("0101", "0101", None, True), ("0202 streaming", "0202", None, True),
             ("0202 after a shot", "0202", "shot", True), ("0401", "0401", None, True),
             ("0202 streaming, trace off", "0202", None, False)]
    sensors = '{"bus_voltage": 12.0, "current": 0.5, "adc": [0.0, 0.0, 2.5, 0.0]}'
    subjects = []
    for name, model, action, trace in cases:
        subjects.append((name, action, Subject("car", build, broker, scratch, model=model, sensors=sensors,
                                               name="idle" + model, serial=20 + len(subjects), trace=trace)))
    for _, _, s in subjects:
        s.wait_log("thread_mqtt_beat start")
    time.sleep(7.0)  # the heartbeat thread's start-up wait and the Wi-Fi check are over
    for name, action, s in subjects:
        if action == "shot":
            shot(broker, s.topic)
    time.sleep(1.0)
    topics = {}
    for name, _, s in subjects:
        topics[name] = ("dev_rtinfo/" + s.device_id, s.device_id)  # angle stream, heartbeat
    counter = TopicCounter(broker, [t for pair in topics.values() for t in pair])
    time.sleep(1.0)
    start = [(s.cpu_seconds(), time.monotonic()) for _, _, s in subjects]
    counts0 = counter.snapshot()
    time.sleep(seconds)
    counts1 = counter.snapshot()
    result = {}
    for (name, _, s), (cpu0, t0) in zip(subjects, start):
        span = time.monotonic() - t0
        angles = counts1[topics[name][0]] - counts0[topics[name][0]]
        beats = counts1[topics[name][1]] - counts0[topics[name][1]]
        waits = (angles * ANGLE_READING_WAITS + beats * HEARTBEAT_READING_WAITS) * BUS_WAIT_S
        result[name] = {"cpu": 100.0 * (s.cpu_seconds() - cpu0) / span, "bus": 100.0 * waits / span,
                        "angles": angles / span}
        s.stop()
    counter.stop()
    return result


def shot(broker, topic):
    expiry = int(time.time()) + 86400
    for val in (1, 0):
        payload = ('{"head":{"message_type":4},"body":{"token":"bench-token","token_time":"%d",'
                   '"pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":%d}}}' % (expiry, val))
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-u", USER,
                        "-P", PASSWORD, "-t", topic, "-m", payload], check=True)
        time.sleep(0.3)


def memory_growth(subject, marks):
    result = [("start",) + subject.memory()]
    done = 0
    for mark in marks:
        while done < mark:
            chunk = min(50000, mark - done)
            before = len(subject.lines())
            # paced a little below what the controller takes, so that none is dropped
            publish(subject.broker, subject.topic, 40000, chunk)
            settle(subject, before + chunk, quiet=1.0)
            done += chunk
        time.sleep(1.0)
        result.append((mark,) + subject.memory())
    return result


# The caps of the session (src/mqtt/mqtt_limits.h).
MAX_PACKET = 256 * 1024
MAX_PAYLOAD = 64 * 1024
MIB = 2.0 ** 20


def padded_envelope(size):
    """A well-formed envelope of an unknown type, size bytes with one long string:
    parsed and routed, then refused by the dispatcher."""
    head, tail = '{"head":{"message_type":95},"body":{"pad":"', '"}}'
    return (head + "x" * (size - len(head) - len(tail)) + tail).encode()


def array_envelope(size):
    """The same with an array of zeros: one parsed node for every two bytes, the
    most a payload of that size can make the parser allocate."""
    head, tail = '{"head":{"message_type":95},"body":{"a":[0', ']}}'
    n = (size - len(head) - len(tail)) // 2
    text = head + ",0" * n + tail
    return (text[:-1] + " " * (size - len(text)) + "}").encode()


class MemorySampler:
    """Own memory of a subject every 50 ms on a thread of its own; the peak."""

    def __init__(self, subject):
        self.subject, self.peak, self.running = subject, 0, True
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                self.peak = max(self.peak, self.subject.memory()[0])
            except OSError:
                return
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak


def hostile_memory(build, broker, scratch, quick):
    """Own memory of a fresh 0101 through a hostile mix on its command topic:
    payloads just over and under both caps, garbage, then a drive flood; then
    sampled for 10 s of quiet."""
    import paho.mqtt.client as mqtt
    scale = 4 if quick else 1
    mix = ([array_envelope(1 << 20)] * (50 // scale) +                  # 1 MiB: over the packet cap
           [b"x" * (MAX_PACKET + 1024)] * (200 // scale) +              # just over the packet cap
           [array_envelope(MAX_PACKET - 1024)] * (400 // scale) +       # read, then over the payload cap
           [array_envelope(MAX_PAYLOAD + 1)] * (1000 // scale) +        # just over the payload cap
           [array_envelope(MAX_PAYLOAD)] * (1000 // scale) +            # at the payload cap: parsed
           [padded_envelope(MAX_PAYLOAD)] * (500 // scale) +            # the same, one long string
           [bytes(random.getrandbits(8) for _ in range(random.randint(200, 2000)))
            for _ in range(2000 // scale)] * 5)                         # garbage, not JSON
    random.shuffle(mix)
    car = Subject("car", build, broker, scratch, name="hostile", serial=6)
    car.wait_ready()
    start = car.memory()[0]
    sampler = MemorySampler(car)
    client = mqtt.Client()
    client.username_pw_set(USER, PASSWORD)
    client.connect("127.0.0.1", broker.port)
    client.loop_start()
    sent_bytes = 0
    for i, payload in enumerate(mix):
        info = client.publish(car.topic, payload, qos=0)
        sent_bytes += len(payload)
        if i % 50 == 49:
            info.wait_for_publish()
            time.sleep(0.01)
    time.sleep(1.0)
    client.loop_stop()
    client.disconnect()
    flood = 100000 // scale
    publish(broker, car.topic, 40000, flood)
    settle(car, len(car.lines()) + flood, quiet=1.0)
    end = time.time()
    peak = sampler.stop()
    after = []
    for at in (1, 2, 5, 10):
        time.sleep(max(0.0, end + at - time.time()))
        after.append((at, car.memory()[0]))
    drive_ok = len(car.lines())
    car.wait_ready(20.0)
    obeys = len(car.lines()) > drive_ok
    car.stop()
    return {"start": start, "peak": peak, "after": after, "messages": len(mix), "mib": sent_bytes / MIB,
            "flood": flood, "obeys": obeys}


def oversized_packet(build, scratch, quick):
    """A fake broker on loopback takes the controller's session, then sends a
    PUBLISH declaring 268,435,455 bytes and streams bytes as fast as they are
    taken (at most 256 MiB or 20 s): what the controller took, how long it took
    to end the session, and its own memory meanwhile and 10 s later."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)

    class Fake:
        port = listener.getsockname()[1]

    car = Subject("car", build, Fake, scratch, name="oversize", serial=7)
    listener.settimeout(60)
    conn, _ = listener.accept()
    conn.settimeout(10)
    conn.recv(4096)  # the CONNECT
    conn.sendall(b"\x20\x03\x00\x00\x00")
    car.wait_log("Connected to broker", 10)
    time.sleep(0.5)
    start = car.memory()[0]
    conn.sendall(b"\x30\xff\xff\xff\x7f\x00\x09app2dev/x\x00")
    conn.settimeout(1.0)
    chunk = b"x" * 65536
    sent, peak, sampled = 0, start, 0
    t0 = time.monotonic()
    limit = (64 if quick else 256) * (1 << 20)
    try:
        while sent < limit and time.monotonic() - t0 < 20:
            sent += conn.send(chunk)
            if sent - sampled >= (1 << 18):
                sampled = sent
                peak = max(peak, car.memory()[0])
    except OSError:
        pass
    took = time.monotonic() - t0
    peak = max(peak, car.memory()[0])
    conn.close()
    listener.close()
    time.sleep(10)
    later = car.memory()[0]
    car.stop()
    return {"start": start, "peak": peak, "sent": sent, "took": took, "later": later}


def restart_latency(build, broker, scratch, rounds, n20, n200):
    """Latency of the bare subscriber and the controller before and after each of
    two broker restarts (once the controller obeys again): one at once, taken up
    by the library's own reconnection, and one after 25 s away, long enough for
    the controller to give up its client and build a new one."""
    subjects = {"bare": Subject("bare", BUILD, broker, scratch, serial=8, name="rbare"),
                "car": Subject("car", BUILD, broker, scratch, serial=9, name="rcar")}
    result = []
    try:
        for phase, away_s in (("before a restart", None), ("after a broker restart", 0.0),
                              ("after a restart 25 s away", 25.0)):
            rebuilt = subjects["car"].log_count("清理成功")
            if away_s is not None:
                broker.restart(away_s)
            for s in subjects.values():
                s.wait_ready()
            if subjects["car"].log_count("清理成功") > rebuilt:
                phase += " (client rebuilt)"
            lat = {}
            for rate, n in ((20, n20), (200, n200)):
                samples = {k: [] for k in subjects}
                for _ in range(rounds):
                    for k, s in subjects.items():
                        got = latency(s, rate, n)
                        samples[k] = None if got is None or samples[k] is None else samples[k] + got
                lat[rate] = {k: summary(v) for k, v in samples.items()}
            result.append((phase, lat))
    finally:
        for s in subjects.values():
            s.stop()
    return result


class Flood:
    """Drive commands at `rate` a second to one topic on a thread of its own, in
    runs of the C publisher of `chunk_s` seconds each, until stop() or until
    `limit_s` have passed."""

    def __init__(self, broker, topic, rate, limit_s, chunk_s=120):
        self.broker, self.topic, self.rate, self.limit_s, self.chunk_s = broker, topic, rate, limit_s, chunk_s
        self.sent = 0
        self.busy_s = 0.0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()

    def _run(self):
        end = time.time() + self.limit_s
        while not self.stopping.is_set() and time.time() < end:
            count = int(self.rate * self.chunk_s)
            times = tempfile.mktemp(prefix="flood-")
            began = time.time()
            proc = subprocess.Popen(DIE_WITH_US + [os.path.join(BUILD, "bench", "drive_publisher"), "127.0.0.1",
                                     str(self.broker.port), USER, PASSWORD, self.topic, str(self.rate),
                                     str(count), times])
            while proc.poll() is None and not self.stopping.is_set() and time.time() < end:
                time.sleep(0.1)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
                # a run cut short: what the pacing had sent by then
                self.sent += int(min(count, (time.time() - began) * self.rate))
            elif proc.returncode == 0:
                with open(times) as f:
                    stamps = f.read().split()
                self.sent += len(stamps)
            self.busy_s += time.time() - began
            if os.path.exists(times):
                os.unlink(times)

    def stop(self):
        """Ends the flood; the rate it reached, messages a second."""
        self.stopping.set()
        self.thread.join()
        return self.sent / self.busy_s if self.busy_s > 0 else 0.0


def idle_stop_trials(build, broker, scratch, trials, vehicles=8, flood_rate=10000, flood_limit_s=900):
    """Last drive write -> neutral write, with a busy loop on every core and a
    flood of drive commands at flood_rate a second to one more vehicle on the
    same broker (bounded by flood_limit_s)."""
    burners = [subprocess.Popen(DIE_WITH_US + ["/bin/sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count())]
    cars = [Subject("car", build, broker, scratch, name="idlestop%d" % i, serial=10 + i) for i in range(vehicles)]
    flooded = Subject("car", build, broker, scratch, name="flooded", serial=40) if flood_rate else None
    flood = None
    results = []
    lock = threading.Lock()

    def run(car, n):
        car.wait_ready(60.0)
        mine = []
        for _ in range(n):
            before = len(car.lines())
            pos = trace_size(car)
            publish(broker, car.topic, 1, 1)
            if len(settle(car, before + 1, quiet=3.0)) <= before:
                continue
            stop_at = None
            end = time.time() + 3.0
            while stop_at is None and time.time() < end:
                time.sleep(0.05)
                stop_at = first_stop_after(car, pos)
            if stop_at is not None:
                mine.append(stop_at[1] - stop_at[0])
            time.sleep(random.uniform(0.05, 0.15))
        with lock:
            results.extend(mine)

    flood_achieved = 0.0
    try:
        if flooded is not None:
            flooded.wait_ready(60.0)
            flood = Flood(broker, flooded.topic, flood_rate, flood_limit_s)
        per = [trials // vehicles + (1 if i < trials % vehicles else 0) for i in range(vehicles)]
        threads = [threading.Thread(target=run, args=(c, n)) for c, n in zip(cars, per)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        if flood is not None:
            flood_achieved = flood.stop()
        for c in cars + ([flooded] if flooded is not None else []):
            c.stop()
        for b in burners:
            b.kill()
            b.wait()
    ms = [r * 1e3 for r in results]
    return {"n": len(ms), "min": min(ms), "max": max(ms), "outside": sum(1 for x in ms if x < 400 or x > 500),
            "flood": flood_achieved}


def trace_size(car):
    try:
        return os.path.getsize(car.out)
    except FileNotFoundError:
        return 0


def first_stop_after(car, pos):
    """(time of the drive write, time of the first neutral write after it) past byte pos."""
    with open(car.out, errors="replace") as f:
        f.seek(pos)
        text = f.read()
    drive = None
    for line in text.splitlines():
        parts = line.split(" ")
        if len(parts) != 4 or parts[1] != "pwmWrite" or parts[2] != "21":
            continue
        if drive is None and parts[3] in DRIVE_VALUES:
            drive = float(parts[0])
        elif drive is not None and parts[3] == "75":
            return drive, float(parts[0])
    return None


def fmt_latency(r, bare):
    if r is None:
        return "lost messages"
    if bare is None:
        return "%.3f / %.3f / %.3f ms" % (r["p50"], r["p99"], r["max"])
    return "%.3f / %.3f / %.3f ms (%.2f / %.2f ×)" % (r["p50"], r["p99"], r["max"], r["p50"] / bare["p50"],
                                                     r["p99"] / bare["p99"])


def restart_broker(broker):
    """The same broker again on its port and configuration, its log appended to."""
    conf = os.path.join(broker.dir, "mosquitto.conf")
    with open(os.path.join(broker.dir, "mosquitto.log"), "a") as out:
        broker.pid = subprocess.Popen(DIE_WITH_US + [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf], stdout=out,
                                      stderr=subprocess.STDOUT).pid
    end = time.time() + 10
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", broker.port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the broker did not come back")


def obey_all(broker, cars, within):
    """Drive commands to every car every 300 ms until each board shows a new
    forward output: per car the seconds it took, None past the deadline."""
    import paho.mqtt.client as mqtt
    app = mqtt.Client()
    app.username_pw_set(*account(broker))
    app.connect("127.0.0.1", broker.port)
    app.loop_start()
    start = time.time()
    before = [len(c.lines()) for c in cars]
    took = [None] * len(cars)
    try:
        while time.time() - start < within and None in took:
            command = json.dumps({"head": {"message_type": 3},
                                  "body": {"token": "app-token", "token_time": str(int(time.time()) + 3600),
                                           "pwm_ctrl": {"type": 1, "mode": 1, "val": 100}, "pin_setctrl": {}}})
            for i, c in enumerate(cars):
                if took[i] is None:
                    app.publish(c.topic, command)
            time.sleep(0.3)
            for i, c in enumerate(cars):
                if took[i] is None and len(c.lines()) > before[i]:
                    took[i] = time.time() - start
    finally:
        app.loop_stop()
        app.disconnect()
    return took


def reconnect_storm(build, scratch, vehicles, outage_s=10.0):
    """vehicles controllers on their own broker, which is stopped for outage_s
    and started again: the broker's accepted connections of the controllers per
    second after the restart, and how long each took to obey again."""
    broker = Broker(os.path.join(scratch, "storm"))
    cars = [Subject("car", build, broker, scratch, name="storm%d" % i, serial=300 + i, trace=True)
            for i in range(vehicles)]
    try:
        first = obey_all(broker, cars, 90.0)
        if None in first:
            raise RuntimeError("%d of %d controllers never obeyed" % (first.count(None), vehicles))
        broker.stop()
        time.sleep(outage_s)
        restart_s = int(time.time())
        restart_broker(broker)
        took = obey_all(broker, cars, 30.0)
    finally:
        for c in cars:
            c.stop()
        broker.stop()
    return {"seconds": connections_per_second(broker, restart_s, "SM0101"), "took": took}


def connections_per_second(broker, since_s, prefix):
    """The broker's accepted connections of clients whose id starts with prefix
    from its log, per whole second from since_s on: {seconds after: count}."""
    seconds = {}
    with open(os.path.join(broker.dir, "mosquitto.log"), errors="replace") as f:
        for line in f:
            at, _, rest = line.partition(": ")
            if (rest.startswith("New client connected") and " as " + prefix in rest and at.isdigit()
                    and int(at) >= since_s):
                seconds[int(at) - since_s] = seconds.get(int(at) - since_s, 0) + 1
    return seconds


def fmt_storm(r, vehicles):
    total = sum(r["seconds"].values())
    busiest = max(r["seconds"].values()) if total else 0
    ok = [t for t in r["took"] if t is not None]
    histogram = " ".join("+%ds:%d" % (s, n) for s, n in sorted(r["seconds"].items()))
    return ("%d reconnections, busiest second %d (%.0f %%); obeyed again: %d of %d, slowest %.1f s; per second: %s"
            % (total, busiest, 100.0 * busiest / max(total, 1), len(ok), vehicles, max(ok) if ok else -1, histogram))


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores, %s, load %.1f" % (model, os.cpu_count(), os.uname().release, os.getloadavg()[0])


PARTS = ("latency", "throughput", "inprocess", "memory", "hostile", "oversize", "restart", "cpu", "idlestop", "storm")


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true", help="fewer messages, shorter waits (about 4 min)")
    parser.add_argument("--broker-nagle", action="store_true", help="a broker without set_tcp_nodelay")
    parser.add_argument("--parts", default=",".join(PARTS), help="comma-separated subset of " + ",".join(PARTS))
    parser.add_argument("--arguments-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    unknown = set(args.parts.split(",")) - set(PARTS)
    if unknown:
        parser.error("--parts: no part %s" % ", ".join(sorted(unknown)))
    if args.arguments_only:
        return
    # SIGTERM and SIGHUP end it as Ctrl-C does, through the clean-up below
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, frame: sys.exit(128 + signum))
    BUILD = os.path.abspath(args.build)
    parts = set(args.parts.split(","))
    q = args.quick
    rounds = 1 if q else 3  # the subjects take turns, so a change of load hits all three
    n20, n200 = (200, 1000) if q else (200, 1500)
    n_flood = 20000 if q else 100000
    marks = [10000, 50000, 100000] if q else [100000, 500000, 1000000]
    idle_s = 10 if q else 30
    trials = 100 if q else 1000
    reps = 3 if q else 5

    scratch = tempfile.mkdtemp(prefix="car-bench-")
    broker = Broker(scratch, args.broker_nagle)
    rows = []
    # the controller with the designed logging, and the same with warnings and
    # above only: what of its cost is the records, and what the rest of its work
    kinds = ("bare", "peer", "car", "quiet")
    try:
        if parts & {"latency", "throughput"}:
            log("latency and throughput: bare subscriber, Python peer, controller, controller WARN-only")
            subjects = {k: Subject("car" if k == "quiet" else k, BUILD, broker, scratch, serial=i + 1,
                                   logging=k != "quiet", name=k)
                        for i, k in enumerate(kinds)}
            for s in subjects.values():
                s.wait_ready()
            if "latency" in parts:
                lat = {}
                for rate, n in ((20, n20), (200, n200)):
                    samples = {k: [] for k in kinds}
                    for _ in range(rounds):
                        for k in kinds:
                            got = latency(subjects[k], rate, n)
                            samples[k] = None if got is None or samples[k] is None else samples[k] + got
                    lat[rate] = {k: summary(v) for k, v in samples.items()}
                for rate in (20, 200):
                    b = lat[rate]["bare"]
                    rows.append(("latency %d Hz, p50 / p99 / max" % rate, fmt_latency(b, None))
                                + tuple(fmt_latency(lat[rate][k], b) for k in kinds[1:]))
            if "throughput" in parts:
                flood = {k: throughput(s, n_flood) for k, s in subjects.items()}
                ref = (flood["bare"], flood["peer"])
                rows.append(("end to end, %dk QoS-0 drive commands as fast as published" % (n_flood // 1000),
                             fmt_flood(flood["bare"]), fmt_flood(flood["peer"]), fmt_flood(flood["car"], ref),
                             fmt_flood(flood["quiet"], ref)))
            for s in subjects.values():
                s.stop()
        if "inprocess" in parts:
            log("in-process message callback, %d repetitions" % reps)
            ip = in_process(BUILD, reps)
            logged = ip["BM_DriveCommandFromPayloadLogged"]
            bare_cb = ip["BM_DriveCommandFromPayload"]
            rows.append(("in process: whole message callback, median [min–max] of %d" % reps, "", "",
                         "%.0fk/s [%.0f–%.0f], file logging" % logged,
                         "%.0fk/s [%.0f–%.0f], no logger" % bare_cb))
        if "memory" in parts:
            log("memory over %s commands" % marks[-1])
            car = Subject("car", BUILD, broker, scratch, name="memory", serial=5)
            car.wait_ready()
            mem = memory_growth(car, marks)
            car.stop()
            rows.append(("memory 0101 (own / private / RSS)", "", "",
                         "; ".join("%s: %.2f / %.2f / %.2f MiB" % (m if isinstance(m, str) else "%dk" % (m // 1000),
                                                                   o / 2**20, p / 2**20, r / 2**20)
                                   for m, o, p, r in mem), ""))
        if "hostile" in parts:
            log("memory through a hostile mix")
            h = hostile_memory(BUILD, broker, scratch, q)
            rows.append(("memory 0101 through a hostile mix: %d messages (%.0f MiB) over and under the caps and "
                         "garbage, then %dk drive commands (own)" % (h["messages"], h["mib"], h["flood"] // 1000),
                         "", "", "start %.2f, peak %.2f MiB; after %s; %s" % (
                             h["start"] / MIB, h["peak"] / MIB,
                             ", ".join("%d s %.2f MiB" % (at, m / MIB) for at, m in h["after"]),
                             "obeys after it" if h["obeys"] else "**does not obey after it**"), ""))
        if "oversize" in parts:
            log("a PUBLISH declaring 268 MB from a fake broker")
            o = oversized_packet(BUILD, scratch, q)
            rows.append(("PUBLISH declaring 268,435,455 bytes, streamed (own memory)", "", "",
                         "start %.2f MiB, peak %.2f MiB; session ended after %.1f MiB in %.2f s; 10 s later "
                         "%.2f MiB" % (o["start"] / MIB, o["peak"] / MIB, o["sent"] / MIB, o["took"],
                                       o["later"] / MIB), ""))
        if "restart" in parts:
            log("latency before and after broker restarts")
            for phase, lat in restart_latency(BUILD, broker, scratch, rounds, n20, n200):
                for rate in (20, 200):
                    b = lat[rate]["bare"]
                    rows.append(("latency %d Hz %s, p50 / p99 / max" % (rate, phase), fmt_latency(b, None), "",
                                 fmt_latency(lat[rate]["car"], b), ""))
        if "cpu" in parts:
            log("idle CPU for %d s" % idle_s)
            cpu = idle_cpu(BUILD, broker, scratch, idle_s)
            rows.append(("idle CPU, %d s" % idle_s, "", "",
                         "; ".join(fmt_cpu(name, c) for name, c in cpu.items()), ""))
        if "idlestop" in parts:
            log("idle stop, %d trials, every core busy, 10k/s flood to another vehicle" % trials)
            stop = idle_stop_trials(BUILD, broker, scratch, trials)
            rows.append(("idle stop, %d trials, %d busy loops, flood of %.1fk/s to another vehicle"
                         % (stop["n"], os.cpu_count(), stop["flood"] / 1e3), "", "",
                         "min %.1f ms, max %.1f ms, %d of %d outside 400-500 ms" % (stop["min"], stop["max"],
                                                                                     stop["outside"], stop["n"]),
                         ""))
        if "storm" in parts:
            n = 30 if q else 100
            log("reconnect storm: %d controllers, the broker stopped for 10 s" % n)
            storm = reconnect_storm(BUILD, scratch, n)
            print("storm, per second after the restart: " + " ".join(
                "+%ds:%d" % (s_, c) for s_, c in sorted(storm["seconds"].items())), file=sys.stderr)
            rows.append(("reconnect storm, %d controllers, broker restarted after 10 s" % n, "", "",
                         fmt_storm(storm, n), ""))
    finally:
        for subject in list(LIVE):
            subject.stop()
        broker.stop()
    shutil.rmtree(scratch, ignore_errors=True)

    print("machine: " + machine())
    print("| | bare subscriber | Python peer | controller | controller, WARN-only log |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


def fmt_cpu(name, c):
    if c["angles"] < 1:
        return "%s: %.2f %%" % (name, c["cpu"])
    return "%s: %.2f %% (designed bus waits %.2f %%, %.1f readings/s)" % (name, c["cpu"], c["bus"], c["angles"])


def fmt_flood(r, ref=None):
    text = "%.0fk/s" % (r["rate"] / 1e3)
    if ref:
        text += " (%.2f × bare, %.1f × peer)" % (r["rate"] / ref[0]["rate"], r["rate"] / ref[1]["rate"])
    return text + (", none lost" if r["lost"] == 0 else ", %d lost" % r["lost"])


if __name__ == "__main__":
    main()
