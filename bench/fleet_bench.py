#!/usr/bin/python3
"""The fleet's figures: scripts/fleet N on this machine, measured from outside.
    fleet_bench.py BENCH_BUILD_DIR N [--brokers 1|2] [--parts LIST] [--idle-s S] [--outage-s S]
                   [--metrics-s S] [--out FILE]
Parts (all by default; with --brokers 2: startup, rest, latency and metrics):
  startup  from the start of scripts/fleet until every vehicle is subscribed
           (its fleet.json), has connected (the `since` of its retained online
           state) and has sent a heartbeat
  rest     over --idle-s at rest: per vehicle its own memory (Private_Dirty),
           CPU share and threads, per model; on the broker, per vehicle and model,
           messages and bytes a second in and out (a subscriber as the fleet
           account counting per topic, and the bytes of every broker connection
           from the kernel's socket counters); the broker's and the companion's
           CPU and memory
  storm    the broker stopped for --outage-s, then started again on its port and
           configuration: connections per second after its return (its log), and
           per vehicle the time until a drive command reaches its board's trace
  storm30  the same on a fleet started with CAR_MQTT_RECONNECT_MAX_S=30
  latency  drive command -> board output of a 0101, 20 Hz: through the broker the
           vehicles use, and with --brokers 2 also from the cloud broker through
           the bridge
  metrics  the companion's CPU and memory over --metrics-s without a scrape, then
           over --metrics-s with /metrics scraped every 15 s (as Prometheus
           would), and each scrape's size, series and time
Prints a report and writes it as JSON (default BENCH_BUILD_DIR/fleet-N.json).
A benchmark: it measures and reports against the goals, it asserts nothing.
Only loopback; every wait is bounded."""
import argparse
import gzip
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools", "emulator"))
import board as boardmod  # noqa: E402
import process_bench as pb  # noqa: E402

ROOT = pb.ROOT
PARTS = ("startup", "rest", "storm", "storm30", "latency", "metrics")
BRIDGED_PARTS = ("startup", "rest", "latency", "metrics")
SCRAPE_EVERY_S = 15.0         # Prometheus's interval in deploy/prometheus/prometheus.yml
MIB = 2.0 ** 20

# What this work set out to reach.
GOAL_VEHICLES = 500
GOAL_OWN_MIB = 3.0            # own memory of each vehicle
GOAL_IDLE_CPU = 0.3           # % of a core, a 0101 at rest
GOAL_OBEY_S = 15.0            # all obey again within this after the broker's return (default pauses)
GOAL_BUSIEST_SHARE = 15.0     # % of the reconnections in one second, CAR_MQTT_RECONNECT_MAX_S=30

log = pb.log


def machine():
    info = {"cpu": "?", "cores": os.cpu_count(), "kernel": os.uname().release}
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                info["cpu"] = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(("MemTotal:", "MemAvailable:")):
                info[line.split(":")[0]] = int(line.split()[1]) * 1024
    return info


def load():
    return list(os.getloadavg())


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def alive(pid):
    """The process runs (a zombie, ended but not yet reaped by its parent, does not)."""
    if pid is None:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def processes():
    """{pid: (ppid, comm)} of every process now."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
        except OSError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        out[int(name)] = (int(text.rsplit(")", 1)[1].split()[1]), comm)
    return out


def descendants(pid):
    table = processes()
    children = {}
    for p, (pp, _) in table.items():
        children.setdefault(pp, []).append(p)
    found, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            found.append(c)
            todo.append(c)
    return {p: table[p][1] for p in found}


def socket_bytes(port):
    """The established TCP connections to a loopback port, from the kernel's
    counters: {pid of the client end: [bytes it sent, bytes it received]}
    (a process's connections summed)."""
    out = subprocess.run(["ss", "-tinpH", "state", "established", "(", "dport", "=", ":%d" % port, ")"],
                         capture_output=True, text=True, timeout=60).stdout
    result, pid = {}, None
    for line in out.splitlines():
        if not line[:1].isspace():
            m = re.search(r'pid=(\d+)', line)
            pid = int(m.group(1)) if m else 0
            continue
        sent = re.search(r'\bbytes_sent:(\d+)', line)
        got = re.search(r'\bbytes_received:(\d+)', line)
        entry = result.setdefault(pid, [0, 0, 0])
        entry[0] += int(sent.group(1)) if sent else 0
        entry[1] += int(got.group(1)) if got else 0
        entry[2] += 1
    return result


def publish_frame(topic, payload, qos=0):
    """Bytes of an MQTT 5 PUBLISH on the wire with no properties, as a vehicle sends it."""
    remaining = 2 + len(topic.encode()) + (2 if qos else 0) + 1 + len(payload)
    length = 1
    while remaining >= 128 ** length:
        length += 1
    return 1 + length + remaining


class BrokerHandle:
    """A broker of the fleet as process_bench's helpers take one: port, the fleet
    account, the folder of its configuration and log, its process."""

    def __init__(self, members, password, root):
        self.host, self.port = members["host"], members["port"]
        self.user, self.password = members["username"], password
        self.pid, conf = self.find(root)
        self.dir = os.path.dirname(conf) if conf else None
        self.restarted = False

    def find(self, root):
        """The mosquitto whose configuration lies below the fleet's root and listens on the port."""
        for pid, (_, comm) in processes().items():
            if comm != "mosquitto":
                continue
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    args = f.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if "-c" not in args:
                continue
            conf = args[args.index("-c") + 1]
            if not conf.startswith(root + os.sep):
                continue
            try:
                with open(conf) as f:
                    listens = re.findall(r'^\s*listener\s+(\d+)', f.read(), re.M)
            except OSError:
                continue
            if str(self.port) in listens:
                return pid, conf
        return None, None

    def stop(self, timeout=15.0):
        if not alive(self.pid):
            return
        os.kill(self.pid, signal.SIGTERM)
        end = time.time() + timeout
        while time.time() < end and alive(self.pid):
            time.sleep(0.05)
        if alive(self.pid):
            os.kill(self.pid, signal.SIGKILL)
        if self.restarted:
            try:
                os.waitpid(self.pid, 0)
            except ChildProcessError:
                pass


class Vehicle:
    """One vehicle of fleet.json; `lines()` are the times at which its board's
    PWM outputs changed, read on from where the last call left off (for
    process_bench.obey_all). At rest the controller writes neutral again on every
    tick, which changes nothing; a drive command changes a channel on every model."""

    def __init__(self, entry):
        self.id, self.model, self.trace, self.root = entry["id"], entry["model"], entry["trace"], entry["root"]
        self.topic = "app2dev/" + self.id
        self.pid = None
        self._pos, self._writes, self._board = 0, [], boardmod.Board()

    def find_pid(self):
        """The controller's pid from its board lock, which it holds for its life."""
        try:
            with open(os.path.join(self.root, "run/car-master/lock")) as f:
                pid = int(f.read().split()[0])
            with open("/proc/%d/environ" % pid, "rb") as f:
                if ("CAR_ROOT=" + self.root).encode() + b"\0" in f.read() + b"\0":
                    self.pid = pid
        except (OSError, ValueError, IndexError):
            self.pid = None
        return self.pid

    def lines(self):
        try:
            with open(self.trace, "rb") as f:
                if os.fstat(f.fileno()).st_size < self._pos:
                    self._pos = 0   # the fleet started the trace anew (its size cap)
                f.seek(self._pos)
                data = f.read()
        except FileNotFoundError:
            return self._writes
        cut = data.rfind(b"\n") + 1
        self._pos += cut
        for line in data[:cut].decode(errors="replace").splitlines():
            applied = self._board.apply(line)
            if applied is not None and applied[1] == "pwmWrite" and applied[3]:
                self._writes.append(applied[0])
        return self._writes


class DriveLines:
    """A 0101 of the fleet as process_bench.latency takes a subject: its forward
    writes, commands published on `broker`."""

    def __init__(self, vehicle, broker):
        self.vehicle, self.broker, self.topic = vehicle, broker, vehicle.topic

    def lines(self):
        return pb.output_lines(self.vehicle.trace, True)


class Counter:
    """A subscriber as the fleet account counting what the vehicles publish, per
    topic: messages, payload bytes and the bytes of the vehicle's PUBLISH."""

    TOPICS = ("+", "dev2app/+", "dev_rtinfo/+", "dev_state/+")

    def __init__(self, broker):
        import paho.mqtt.client as mqtt
        self.lock = threading.Lock()
        self.counts = {}
        self.states = {}
        self.client = mqtt.Client(client_id="fleet-bench-%d" % os.getpid())
        self.client.username_pw_set(broker.user, broker.password)
        self.client.on_message = self._message
        self.client.on_connect = lambda c, u, f, rc: [c.subscribe(t) for t in self.TOPICS]
        self.client.connect(broker.host, broker.port)
        self.client.loop_start()

    def _message(self, client, userdata, msg):
        with self.lock:
            c = self.counts.setdefault(msg.topic, [0, 0, 0])
            c[0] += 1
            c[1] += len(msg.payload)
            c[2] += publish_frame(msg.topic, msg.payload, 1 if msg.topic.startswith("dev_state/") else 0)
            if msg.topic.startswith("dev_state/"):
                try:
                    self.states[msg.topic[10:]] = json.loads(msg.payload)
                except ValueError:
                    pass

    def snapshot(self):
        with self.lock:
            return {t: list(c) for t, c in self.counts.items()}

    def heard(self, topic):
        with self.lock:
            return topic in self.counts

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


class Fleet:
    """scripts/fleet N under the benchmark: started, watched until fleet.json,
    stopped with SIGTERM."""

    def __init__(self, build, n, root, brokers, env_extra):
        self.n, self.root = n, root
        env = dict(os.environ, CAR_MASTER_BIN=os.path.join(build, "car-master"), **env_extra)
        cmd = [os.path.join(ROOT, "scripts", "fleet"), str(n), "--root", root]
        if brokers == 2:
            cmd += ["--brokers", "2"]
        self.errors = open(root.rstrip("/") + "-stderr.log", "w")
        self.started = time.time()
        # its standard output holds the fleet account's password: read here, never kept
        self.proc = subprocess.Popen(pb.DIE_WITH_US + cmd, env=env, stdout=subprocess.PIPE, stderr=self.errors,
                                     text=True, start_new_session=True)
        self.waiting = []         # (seconds since the start, vehicles subscribed)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.info, self.vehicles, self.brokers = None, [], {}

    def _read(self):
        for line in self.proc.stdout:
            m = re.search(r'waiting for vehicles: (\d+)/(\d+)', line)
            if m:
                self.waiting.append((time.time() - self.started, int(m.group(1))))
        self.proc.stdout.close()

    def wait_ready(self, timeout):
        path = os.path.join(self.root, "fleet.json")
        end = self.started + timeout
        last_note = 0
        while time.time() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("scripts/fleet ended with status %d (its errors: %s)"
                                   % (self.proc.returncode, self.errors.name))
            if os.path.exists(path) and os.path.getmtime(path) >= self.started - 1:
                break
            if time.time() - last_note > 15:
                last_note = time.time()
                log("  %.0f s: %s of %d subscribed" % (time.time() - self.started,
                                                        self.waiting[-1][1] if self.waiting else "none", self.n))
            time.sleep(0.2)
        else:
            raise RuntimeError("the fleet of %d was not ready within %.0f s" % (self.n, timeout))
        ready = time.time() - self.started
        with open(path) as f:
            self.info = json.load(f)
        with open(os.path.join(self.root, "fleet-password")) as f:
            password = f.read().strip()
        self.brokers["vehicles"] = BrokerHandle(self.info.get("venue_broker", self.info["broker"]), password,
                                                self.root)
        if "venue_broker" in self.info:
            self.brokers["cloud"] = BrokerHandle(self.info["broker"], password, self.root)
        self.vehicles = [Vehicle(v) for v in self.info["vehicles"]]
        end = time.time() + 30
        while time.time() < end and any(v.find_pid() is None for v in self.vehicles if v.pid is None):
            time.sleep(0.5)
        return ready

    def companion_pids(self):
        """The fleet's own processes besides the broker and the controllers:
        {pid: name}; the controllers' children (stand-ins) apart."""
        tree = descendants(self.proc.pid)
        tree[self.proc.pid] = processes().get(self.proc.pid, (0, "?"))[1]
        controllers = {v.pid for v in self.vehicles}
        below = set()
        for c in controllers:
            if c in tree:
                below.update(descendants(c))
        own = {p: n for p, n in tree.items() if p not in controllers and p not in below}
        return own, {p: tree.get(p, "?") for p in below}

    def stop(self, timeout=90.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                log("scripts/fleet did not end within %.0f s of SIGTERM: killed" % timeout)
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        for b in self.brokers.values():
            if b.restarted:  # ours, started again by the storm
                b.stop()
        self.reader.join(5)
        self.errors.close()
        left = [v.id for v in self.vehicles if alive(v.pid)]
        return left


def percentiles(values):
    if not values:
        return None
    return {"p50": pb.percentile(values, 50), "p90": pb.percentile(values, 90), "max": max(values),
            "min": min(values), "mean": sum(values) / len(values)}


def startup(fleet, ready_s, timeout=90.0):
    """When each vehicle connected (the `since` of its retained online state) and
    sent its first heartbeat, counted from scripts/fleet's start."""
    broker = fleet.brokers["vehicles"]
    counter = Counter(broker)
    end = time.time() + timeout
    while time.time() < end and not all(counter.heard("dev2app/" + v.id) for v in fleet.vehicles):
        time.sleep(0.2)
    beats_s = time.time() - fleet.started
    silent = [v.id for v in fleet.vehicles if not counter.heard("dev2app/" + v.id)]
    states = dict(counter.states)
    counter.stop()
    since = [s.get("since", 0) - int(fleet.started) for s in states.values() if s.get("state") == "online"]
    return {"subscribed_s": ready_s, "online": len(since), "online_last_s": max(since) if since else None,
            "online_first_s": min(since) if since else None, "heartbeat_all_s": None if silent else beats_s,
            "no_heartbeat": silent, "waiting": fleet.waiting}


def kind(topic):
    """(vehicle id, what) of a vehicle's topic."""
    if "/" not in topic:
        return topic, "heartbeat and replies, pure topic"
    prefix, vid = topic.split("/", 1)
    return vid, {"dev2app": "heartbeat, dev2app", "dev_rtinfo": "turret angle, dev_rtinfo",
                 "dev_state": "online state"}.get(prefix, prefix)


def rest(fleet, idle_s):
    """The fleet at rest over idle_s."""
    broker = fleet.brokers["vehicles"]
    counter = Counter(broker)
    time.sleep(3.0)  # the retained states are in; only the ongoing traffic is counted
    own, helpers = fleet.companion_pids()
    watched = {v.pid for v in fleet.vehicles} | set(own) | {broker.pid}

    def cpu_all():
        out = {}
        for p in watched:
            try:
                out[p] = pb.cpu_seconds(p)
            except OSError:
                pass
        return out

    t0, cpu0, wire0, count0 = time.monotonic(), cpu_all(), socket_bytes(broker.port), counter.snapshot()
    load0 = load()
    bridge0 = socket_bytes(fleet.brokers["cloud"].port) if "cloud" in fleet.brokers else None
    time.sleep(idle_s)
    t1, cpu1, wire1, count1 = time.monotonic(), cpu_all(), socket_bytes(broker.port), counter.snapshot()
    bridge1 = socket_bytes(fleet.brokers["cloud"].port) if "cloud" in fleet.brokers else None
    counter.stop()
    span = t1 - t0
    share = {p: 100.0 * (cpu1[p] - cpu0[p]) / span for p in cpu1 if p in cpu0}

    per_vehicle = {}
    for v in fleet.vehicles:
        row = {"model": v.model}
        try:
            row["own"], row["private"], row["rss"] = pb.process_memory(v.pid)
            row["threads"] = threads(v.pid)
        except (OSError, TypeError):
            row["gone"] = True
        row["cpu"] = share.get(v.pid)
        w0, w1 = wire0.get(v.pid, [0, 0, 0]), wire1.get(v.pid, [0, 0, 0])
        row["wire_in_Bps"] = (w1[0] - w0[0]) / span      # vehicle -> broker
        row["wire_out_Bps"] = (w1[1] - w0[1]) / span     # broker -> vehicle
        row["connections"] = w1[2]
        row["topics"] = {}
        per_vehicle[v.id] = row
    for topic, c1 in count1.items():
        vid, what = kind(topic)
        if vid in per_vehicle:
            c0 = count0.get(topic, [0, 0, 0])
            per_vehicle[vid]["topics"][what] = [(c1[i] - c0[i]) / span for i in range(3)]

    models = {}
    for vid, row in per_vehicle.items():
        models.setdefault(row["model"], []).append(row)
    per_model = {}
    for model, rows in sorted(models.items()):
        ok = [r for r in rows if not r.get("gone")]
        topics = {}
        for r in rows:
            for what, (msgs, payload, frame) in r["topics"].items():
                t = topics.setdefault(what, [0.0, 0.0, 0.0])
                t[0] += msgs / len(rows)
                t[1] += payload / len(rows)
                t[2] += frame / len(rows)
        per_model[model] = {
            "vehicles": len(rows), "gone": len(rows) - len(ok),
            "own_mib": percentiles([r["own"] / MIB for r in ok]),
            "rss_mib": percentiles([r["rss"] / MIB for r in ok]),
            "cpu": percentiles([r["cpu"] for r in ok if r["cpu"] is not None]),
            "threads": percentiles([r["threads"] for r in ok]),
            "msgs_in": sum(t[0] for t in topics.values()), "frame_Bps_in": sum(t[2] for t in topics.values()),
            "topics": topics,
            "wire_in_Bps": sum(r["wire_in_Bps"] for r in rows) / len(rows),
            "wire_out_Bps": sum(r["wire_out_Bps"] for r in rows) / len(rows),
        }

    vehicle_pids = {v.pid for v in fleet.vehicles}
    others = {p: w for p, w in wire1.items() if p not in vehicle_pids}
    names = dict(own)
    names[os.getpid()] = "this benchmark's counter"
    names[broker.pid] = "mosquitto (bridge)"
    clients = []
    for p, w in others.items():
        w0 = wire0.get(p, [0, 0, 0])
        clients.append({"pid": p, "name": names.get(p, "other"), "connections": w[2],
                        "to_broker_Bps": (w[0] - w0[0]) / span, "from_broker_Bps": (w[1] - w0[1]) / span})
    b_own, b_priv, b_rss = pb.process_memory(broker.pid)
    total_in = sum(w[0] - wire0.get(p, [0, 0, 0])[0] for p, w in wire1.items()) / span
    total_out = sum(w[1] - wire0.get(p, [0, 0, 0])[1] for p, w in wire1.items()) / span
    helper_own = 0
    for p in helpers:
        try:
            helper_own += pb.process_memory(p)[0]
        except OSError:
            pass
    companion = []
    for p, name in own.items():
        try:
            m = pb.process_memory(p)
        except OSError:
            continue
        companion.append({"pid": p, "name": name, "cpu": share.get(p), "own_mib": m[0] / MIB, "rss_mib": m[2] / MIB})
    msgs_in = sum(r["msgs_in"] * r["vehicles"] for r in per_model.values())
    result = {
        "seconds": span, "load_before": load0, "load_after": load(),
        "per_model": per_model,
        "all": {"own_mib": percentiles([r["own"] / MIB for r in per_vehicle.values() if not r.get("gone")]),
                "cpu": percentiles([r["cpu"] for r in per_vehicle.values() if r.get("cpu") is not None])},
        "broker": {"cpu": share.get(broker.pid), "own_mib": b_own / MIB, "rss_mib": b_rss / MIB,
                   "connections": sum(w[2] for w in wire1.values()),
                   "msgs_in_from_vehicles": msgs_in, "bytes_in_Bps": total_in, "bytes_out_Bps": total_out,
                   "clients": clients},
        "companion": companion,
        "stand_ins": {"processes": len(helpers), "own_mib": helper_own / MIB},
        "vehicles": per_vehicle,
    }
    if bridge0 is not None:
        bp = broker.pid
        b0, b1 = bridge0.get(bp, [0, 0, 0]), bridge1.get(bp, [0, 0, 0])
        result["bridge"] = {"to_cloud_Bps": (b1[0] - b0[0]) / span, "from_cloud_Bps": (b1[1] - b0[1]) / span,
                            "connections": b1[2]}
    return result


def storm(fleet, outage_s, within=120.0):
    """The vehicles' broker stopped for outage_s and started again: connections
    per second after its return, and per vehicle the seconds until a drive
    command reached its board."""
    broker = fleet.brokers["vehicles"]
    if broker.dir is None or broker.pid is None:
        raise RuntimeError("the fleet's broker was not found below %s" % fleet.root)
    log("  every vehicle obeys first")
    first = pb.obey_all(broker, fleet.vehicles, within)
    broker.stop()
    log("  broker stopped for %.0f s" % outage_s)
    time.sleep(outage_s)
    restart_s = int(time.time())
    pb.restart_broker(broker)
    broker.restarted = True
    cpu0, t0 = pb.cpu_seconds(broker.pid), time.monotonic()
    took = pb.obey_all(broker, fleet.vehicles, within)
    cpu = 100.0 * (pb.cpu_seconds(broker.pid) - cpu0) / (time.monotonic() - t0)
    seconds = pb.connections_per_second(broker, restart_s, "SM")
    total = sum(seconds.values())
    busiest = max(seconds.values()) if seconds else 0
    ok = [t for t in took if t is not None]
    return {"outage_s": outage_s, "before_obeyed": len([t for t in first if t is not None]),
            "seconds": {str(k): c for k, c in sorted(seconds.items())}, "took": took,
            "reconnections": total, "busiest": busiest, "busiest_share": 100.0 * busiest / max(total, 1),
            "obeyed": len(ok), "obey": percentiles(ok), "broker_cpu_while": cpu,
            "broker_own_mib_after": pb.process_memory(broker.pid)[0] / MIB}


def latency(fleet, rounds=3, rate=20, count=200):
    """Drive command -> forward output of one 0101: through the vehicles' broker,
    and with a cloud broker through the bridge, taking turns."""
    cars = [v for v in fleet.vehicles if v.model == "0101"]
    if not cars:
        return {"error": "no 0101 in the fleet"}
    paths = [("direct", fleet.brokers["vehicles"])]
    if "cloud" in fleet.brokers:
        paths.append(("bridge", fleet.brokers["cloud"]))
    subjects = {name: DriveLines(cars[0], b) for name, b in paths}
    for s in subjects.values():
        before = len(s.lines())
        end = time.time() + 30
        while time.time() < end and len(s.lines()) <= before:
            pb.publish(s.broker, s.topic, 1, 1)
            time.sleep(0.5)
        time.sleep(0.6)  # past the idle stop of the probe
    samples = {name: [] for name in subjects}
    for _ in range(rounds):
        for name, s in subjects.items():
            got = pb.latency(s, rate, count)
            samples[name] = None if got is None or samples[name] is None else samples[name] + got
    return {"vehicle": cars[0].id, "rate": rate, "count": count * rounds,
            "paths": {name: pb.summary(v) for name, v in samples.items()}}


def scrape(url):
    """(bytes on the wire, bytes of text, series, seconds) of one GET of
    /metrics, compressed as Prometheus asks for it."""
    t0 = time.perf_counter()
    with urllib.request.urlopen(urllib.request.Request(url, headers={"Accept-Encoding": "gzip"}), timeout=30) as r:
        wire = r.read()
        packed = r.headers.get("Content-Encoding") == "gzip"
    took = time.perf_counter() - t0
    text = gzip.decompress(wire) if packed else wire
    return len(wire), len(text), sum(1 for l in text.splitlines() if l and not l.startswith(b"#")), took


def metrics(fleet, window_s):
    """The companion (the process scripts/fleet became) over window_s at rest,
    then over window_s with /metrics scraped every SCRAPE_EVERY_S."""
    pid, url = fleet.proc.pid, fleet.info["metrics"]
    scrape(url)   # the first one, off the books

    def window(scraping):
        cpu0, t0, load0 = pb.cpu_seconds(pid), time.monotonic(), load()
        scrapes = []
        end, next_at = t0 + window_s, t0
        while time.monotonic() < end:
            if scraping and time.monotonic() >= next_at:
                scrapes.append(scrape(url))
                next_at += SCRAPE_EVERY_S
            time.sleep(max(0.0, min(end, next_at if scraping else end) - time.monotonic()))
        span = time.monotonic() - t0
        own, _, rss = pb.process_memory(pid)
        return {"seconds": span, "cpu": 100.0 * (pb.cpu_seconds(pid) - cpu0) / span, "own_mib": own / MIB,
                "rss_mib": rss / MIB, "load_before": load0, "load_after": load(),
                "scrapes": [{"wire_bytes": w, "bytes": b, "series": n, "seconds": t} for w, b, n, t in scrapes]}
    return {"every_s": SCRAPE_EVERY_S, "quiet": window(False), "scraped": window(True)}


# ---------------------------------------------------------------- the report

def mib(p):
    return "%.2f / %.2f MiB" % (p["mean"], p["max"]) if p else "—"


def met(ok):
    return "met" if ok else "**not met**"


def report(r):
    lines = []
    m = r["machine"]
    lines.append("fleet of %d (%s broker%s), %s, %d cores, %.1f GiB, kernel %s; load at start %.1f"
                 % (r["n"], r["brokers"], "s" if r["brokers"] > 1 else "", m["cpu"], m["cores"],
                    m.get("MemTotal", 0) / 2**30, m["kernel"], r["load_start"][0]))
    for name, s in r.get("startup", {}).items():
        lines.append("start-up (%s): all subscribed after %.1f s; online (their connection's second) from +%s to +%s s "
                     "(%d of %d); a heartbeat from every one after %s" % (
                         name, s["subscribed_s"], s["online_first_s"], s["online_last_s"], s["online"], r["n"],
                         "%.1f s" % s["heartbeat_all_s"] if s["heartbeat_all_s"] else
                         "— (%d silent)" % len(s["no_heartbeat"])))
    if "rest" in r:
        s = r["rest"]
        lines.append("")
        lines.append("at rest, %.0f s (load %.1f → %.1f): per vehicle, mean / max" % (
            s["seconds"], s["load_before"][0], s["load_after"][0]))
        lines.append("| model | vehicles | own memory | RSS | CPU % of a core | threads | messages/s in | "
                     "PUBLISH bytes/s in | wire bytes/s in / out |")
        lines.append("|---|---|---|---|---|---|---|---|---|")
        for model, p in s["per_model"].items():
            lines.append("| %s | %d | %s | %s | %s | %s | %.2f | %.0f | %.0f / %.1f |" % (
                model, p["vehicles"], mib(p["own_mib"]), mib(p["rss_mib"]),
                "%.3f / %.3f" % (p["cpu"]["mean"], p["cpu"]["max"]) if p["cpu"] else "—",
                "%d–%d" % (p["threads"]["min"], p["threads"]["max"]) if p["threads"] else "—",
                p["msgs_in"], p["frame_Bps_in"], p["wire_in_Bps"], p["wire_out_Bps"]))
        lines.append("messages a second per vehicle by topic: " + "; ".join(
            "%s %s" % (model, ", ".join("%s %.2f" % (w, t[0]) for w, t in sorted(p["topics"].items())))
            for model, p in s["per_model"].items()))
        b = s["broker"]
        lines.append("broker: CPU %.1f %% of a core, own %.1f MiB, RSS %.1f MiB, %d connections; "
                     "%.0f messages/s in from the vehicles; %.1f kB/s in, %.1f kB/s out (every connection)" % (
                         b["cpu"] or 0, b["own_mib"], b["rss_mib"], b["connections"], b["msgs_in_from_vehicles"],
                         b["bytes_in_Bps"] / 1e3, b["bytes_out_Bps"] / 1e3))
        lines.append("other clients: " + "; ".join("%s (%d conn.) %.1f kB/s out to it, %.1f in" % (
            c["name"], c["connections"], c["from_broker_Bps"] / 1e3, c["to_broker_Bps"] / 1e3)
            for c in b["clients"]))
        lines.append("companion: " + "; ".join("%s pid %d: CPU %.1f %%, own %.1f MiB" % (
            c["name"], c["pid"], c["cpu"] or 0, c["own_mib"]) for c in s["companion"]) +
            "; the controllers' stand-in processes: %d, own %.1f MiB in all" % (
                s["stand_ins"]["processes"], s["stand_ins"]["own_mib"]))
        if "bridge" in s:
            lines.append("bridge venue → cloud: %.1f kB/s up, %.1f kB/s down" % (
                s["bridge"]["to_cloud_Bps"] / 1e3, s["bridge"]["from_cloud_Bps"] / 1e3))
        own_max = s["all"]["own_mib"]["max"] if s["all"]["own_mib"] else None
        cpu0101 = s["per_model"].get("0101", {}).get("cpu")
        lines.append("goal own memory ≤ %.0f MiB each: max %s — %s; goal 0101 idle ≤ %.1f %%: max %s — %s" % (
            GOAL_OWN_MIB, "%.2f MiB" % own_max if own_max else "—", met(own_max is not None and own_max <= GOAL_OWN_MIB),
            GOAL_IDLE_CPU, "%.3f %%" % cpu0101["max"] if cpu0101 else "—",
            met(cpu0101 is not None and cpu0101["max"] <= GOAL_IDLE_CPU)))
    for name in ("storm", "storm30"):
        if name not in r:
            continue
        s = r[name]
        lines.append("")
        lines.append("reconnect storm%s, broker down %.0f s: %d reconnections, busiest second %d (%.1f %%); "
                     "obeyed again %d of %d, p50 %s, p90 %s, slowest %s; broker CPU %.0f %% meanwhile" % (
                         " (CAR_MQTT_RECONNECT_MAX_S=30)" if name == "storm30" else " (default pauses)",
                         s["outage_s"], s["reconnections"], s["busiest"], s["busiest_share"], s["obeyed"], r["n"],
                         *(("%.1f s" % s["obey"][k]) if s["obey"] else "—" for k in ("p50", "p90", "max")),
                         s["broker_cpu_while"]))
        lines.append("  per second after the return: " + " ".join("+%ss:%d" % kv for kv in s["seconds"].items()))
        if name == "storm":
            slow = s["obey"]["max"] if s["obey"] else None
            lines.append("  goal all obey within %.0f s: %s" % (
                GOAL_OBEY_S, met(s["obeyed"] == r["n"] and slow is not None and slow <= GOAL_OBEY_S)))
        else:
            lines.append("  goal no second over %.0f %%: %s" % (GOAL_BUSIEST_SHARE,
                                                                met(s["busiest_share"] <= GOAL_BUSIEST_SHARE)))
    if "latency" in r:
        s = r["latency"]
        lines.append("")
        if "error" in s:
            lines.append("latency: " + s["error"])
        else:
            base = s["paths"].get("direct")
            for name, p in s["paths"].items():
                lines.append("latency %s (%s, %d Hz, %d commands), p50 / p99 / max: %s" % (
                    "through the bridge, app on the cloud broker" if name == "bridge" else
                    "through the vehicles' broker", s["vehicle"], s["rate"], s["count"],
                    pb.fmt_latency(p, None if name == "direct" else base)))
    if "metrics" in r:
        s = r["metrics"]
        q, w = s["quiet"], s["scraped"]
        sc = w["scrapes"]
        lines.append("")
        lines.append("companion, %d vehicles: at rest CPU %.2f %% of a core, own %.1f MiB, RSS %.1f MiB (%.0f s, load "
                     "%.1f); /metrics every %.0f s: CPU %.2f %%, own %.1f MiB, RSS %.1f MiB (%.0f s, load %.1f)" % (
                         r["n"], q["cpu"], q["own_mib"], q["rss_mib"], q["seconds"], q["load_before"][0],
                         s["every_s"], w["cpu"], w["own_mib"], w["rss_mib"], w["seconds"], w["load_before"][0]))
        if sc:
            lines.append("  a scrape: %d bytes of text, %d gzipped, %d series, %.1f ms mean, %.1f ms max (%d scrapes)" % (
                max(x["bytes"] for x in sc), max(x["wire_bytes"] for x in sc), max(x["series"] for x in sc),
                1e3 * sum(x["seconds"] for x in sc) / len(sc), 1e3 * max(x["seconds"] for x in sc), len(sc)))
    if r.get("left_behind"):
        lines.append("left running after the fleet's stop: %s" % ", ".join(r["left_behind"]))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(prog="scripts/bench --fleet")
    parser.add_argument("build")
    parser.add_argument("n", type=int)
    parser.add_argument("--brokers", type=int, choices=(1, 2), default=1)
    parser.add_argument("--parts", help="comma-separated subset of " + ",".join(PARTS))
    parser.add_argument("--idle-s", type=float, default=30.0)
    parser.add_argument("--outage-s", type=float, default=30.0)
    parser.add_argument("--metrics-s", type=float, default=60.0)
    parser.add_argument("--out")
    parser.add_argument("--arguments-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    parts = (args.parts or ",".join(PARTS if args.brokers == 1 else BRIDGED_PARTS)).split(",")
    unknown = set(parts) - set(PARTS)
    if unknown:
        parser.error("--parts: no part %s" % ", ".join(sorted(unknown)))
    if args.brokers == 2 and {"storm", "storm30"} & set(parts):
        parser.error("the storm parts run with one broker")
    if not 1 <= args.n <= 2000:
        parser.error("N from 1 to 2000")
    if not (1 <= args.idle_s <= 600 and 1 <= args.outage_s <= 600 and 1 <= args.metrics_s <= 600):
        parser.error("--idle-s, --outage-s and --metrics-s from 1 to 600")
    if args.arguments_only:
        return
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda signum, frame: sys.exit(128 + signum))
    build = os.path.abspath(args.build)
    pb.BUILD = build
    suffix = "-bridged" if args.brokers == 2 else ""
    out = args.out or os.path.join(build, "fleet-%d%s.json" % (args.n, suffix))
    root = os.path.join(build, "fleet-%d%s" % (args.n, suffix))
    ready_timeout = 120.0 + 0.6 * args.n
    result = {"n": args.n, "brokers": args.brokers, "machine": machine(), "load_start": load(),
              "started": time.strftime("%Y-%m-%d %H:%M:%S"), "parts": parts, "startup": {}}
    left = []
    fleet = None
    try:
        if {"startup", "rest", "storm", "latency", "metrics"} & set(parts):
            log("scripts/fleet %d%s" % (args.n, " --brokers 2" if args.brokers == 2 else ""))
            fleet = Fleet(build, args.n, root, args.brokers, {})
            ready = fleet.wait_ready(ready_timeout)
            log("  ready after %.1f s" % ready)
            if "startup" in parts:
                result["startup"]["default pauses"] = startup(fleet, ready)
            if "rest" in parts:
                log("at rest for %.0f s" % args.idle_s)
                result["rest"] = rest(fleet, args.idle_s)
            if "latency" in parts:
                log("latency of a drive command")
                result["latency"] = latency(fleet)
            if "metrics" in parts:
                log("the companion with and without /metrics scraped, %.0f s each" % args.metrics_s)
                result["metrics"] = metrics(fleet, args.metrics_s)
            if "storm" in parts:
                log("reconnect storm, default pauses")
                result["storm"] = storm(fleet, args.outage_s)
            left += fleet.stop()
            fleet = None
        if "storm30" in parts:
            log("scripts/fleet %d with CAR_MQTT_RECONNECT_MAX_S=30" % args.n)
            fleet = Fleet(build, args.n, root, 1, {"CAR_MQTT_RECONNECT_MAX_S": "30"})
            ready = fleet.wait_ready(ready_timeout)
            if "startup" in parts:
                result["startup"]["CAR_MQTT_RECONNECT_MAX_S=30"] = startup(fleet, ready)
            log("reconnect storm, CAR_MQTT_RECONNECT_MAX_S=30")
            result["storm30"] = storm(fleet, args.outage_s)
            left += fleet.stop()
            fleet = None
    finally:
        if fleet is not None:
            left += fleet.stop()
    result["left_behind"] = left
    text = report(result)
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        json.dump(result, f, indent=1)
    os.replace(tmp, out)
    print(text)
    print("(written to %s)" % out)


if __name__ == "__main__":
    main()
