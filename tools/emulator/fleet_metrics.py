"""What the fleet's companion knows of every vehicle, from what it hears on the
page's broker (the retained dev_state/<id>, the dev2app/<id> heartbeats, the
retained dev_ota/<id> update reports, and from the vehicle's own answers on
its pure topic <id> only the Wi-Fi network it is on), kept by the same rules as
the page:
a message that is not well formed changes nothing and is only counted, a state
of an earlier connection does not override the one in force.

Read by Prometheus as /metrics (families built with prometheus_client at each
scrape, so ages are of that moment) and by the page as /fleet-state.json (the
last time each vehicle was heard, the bridge, the last state changes)."""

import collections
import json
import math
import os
import re
import threading
import time

from prometheus_client import CollectorRegistry
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily

from fleet_brokers import METRICS_USER, client, say
from follow import follow

# "+" is every vehicle's pure topic: its Wi-Fi answers (3003, 3004) name the
# network it is on; the token checks that share the topic are passed over.
OBSERVED = ["dev_state/+", "dev2app/+", "dev_ota/+", "+"]
TOPIC_KINDS = ("dev_state", "dev2app", "dev_ota", "pure")
STATES = ("online", "offline", "lost")
ALL_STATES = STATES + ("never_heard",)
UPDATE_STATES = ("idle", "pending", "downloading", "installing", "verifying", "done", "rolled_back", "failed")
ID_RE = re.compile(r"^[A-Za-z0-9_-]{1,64}$")
MODEL_RE = re.compile(r"^\d{4}$")
TEMPERATURE_RE = re.compile(r"^\s*(-?\d+(?:\.\d+)?)\s*°C\s*$")
MAX_PAYLOAD = 4096            # a heartbeat is ~200 bytes; anything far larger is not one
MAX_TEXT = 64
MAX_VEHICLES = 10000          # ids beyond this many are not kept (a flood of made-up ids)
HISTORY = 200
DEFAULT_WARN_VOLTS = 10.7     # the controller's own when its settings give none


def _number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool) and math.isfinite(x)


def _text(x):
    return isinstance(x, str)


def _clean(x):
    """A text as shown and labelled: control characters (a version file's
    newline) made spaces, trimmed, at most MAX_TEXT characters."""
    return re.sub(r"[\x00-\x1f\x7f]", " ", x).strip()[:MAX_TEXT]


def _decimal(x):
    """A heartbeat's "%.2f" text as a number, else None."""
    if not isinstance(x, str) or not re.match(r"^\s*-?\d+(\.\d+)?\s*$", x):
        return None
    return float(x)


class SettingsWarnVolts:
    """A vehicle's warn_voltage from the settings file the fleet serves it,
    read again when the file changes; the controller's default otherwise."""

    def __init__(self, path):
        self.path = path
        self.mtime = None
        self.value = DEFAULT_WARN_VOLTS

    def __call__(self):
        try:
            mtime = os.stat(self.path).st_mtime_ns
        except OSError:
            return self.value
        if mtime != self.mtime:
            self.mtime = mtime
            value = DEFAULT_WARN_VOLTS
            try:
                with open(self.path, encoding="utf-8") as f:
                    data = json.load(f).get("data")
                if isinstance(data, dict) and _number(data.get("warn_voltage")):
                    value = float(data["warn_voltage"])
            except (OSError, ValueError, AttributeError):
                pass
            self.value = value
        return self.value


class Record:
    __slots__ = ("id", "model", "state", "since", "version", "last_seen", "last_heartbeat", "ip", "volts",
                 "amps", "temperature", "update", "warn_volts", "wifi")

    def __init__(self, device_id, model=None, warn_volts=None):
        self.id = device_id
        self.model = model or (device_id[2:6] if MODEL_RE.match(device_id[2:6]) else "")
        self.state = "never_heard"
        self.since = None
        self.version = ""
        self.last_seen = None
        self.last_heartbeat = None
        self.ip = ""
        self.wifi = ""
        self.volts = self.amps = self.temperature = None
        self.update = None
        self.warn_volts = warn_volts or (lambda: DEFAULT_WARN_VOLTS)


class FleetView:
    def __init__(self, heartbeat_period_s, clock=time.time):
        self.lock = threading.Lock()
        self.clock = clock
        self.heartbeat_period_s = heartbeat_period_s
        self.vehicles = {}
        self.history = collections.deque(maxlen=HISTORY)
        self.messages = dict.fromkeys(TOPIC_KINDS, 0)
        self.invalid = 0
        self.bridge = None          # two brokers: {"state", "since"}

    def know(self, device_id, model, warn_volts=None):
        """A vehicle expected before it is heard (an emulated one)."""
        with self.lock:
            self.vehicles[device_id] = Record(device_id, model, warn_volts)

    # ---- what is heard ----------------------------------------------------
    def take(self, topic, payload):
        """One message as it arrived; False (and counted invalid) when it is not well formed."""
        kind, _, device_id = topic.partition("/")
        if not device_id:
            kind, device_id = "pure", topic
        ok = False
        if kind in TOPIC_KINDS and ID_RE.match(device_id) and len(payload) <= MAX_PAYLOAD:
            with self.lock:
                ok = getattr(self, "_" + kind)(device_id, payload, self.clock())
                if ok:
                    self.messages[kind] += 1
        if not ok:
            with self.lock:
                self.invalid += 1
        return ok

    @staticmethod
    def _json(payload):
        try:
            msg = json.loads(payload.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return None
        return msg if isinstance(msg, dict) else None

    def _record(self, device_id, model=None):
        r = self.vehicles.get(device_id)
        if r is None and len(self.vehicles) < MAX_VEHICLES:
            r = self.vehicles[device_id] = Record(device_id, model)
        return r

    def _set_state(self, r, state, now):
        if state != r.state:
            self.history.append({"t": now, "id": r.id, "from": r.state, "to": state})
            r.state = state

    def _dev_state(self, device_id, payload, now):
        if not payload:
            return True     # a retained state cleared: nothing to say
        m = self._json(payload)
        if (m is None or m.get("state") not in STATES or not _number(m.get("since"))
                or m.get("id", device_id) != device_id
                or ("model" in m and not (isinstance(m["model"], str) and MODEL_RE.match(m["model"])))
                or ("version" in m and not _text(m["version"]))):
            return False
        r = self._record(device_id, m.get("model"))
        if r is None:
            return True
        if r.since is not None and m["since"] < r.since:
            return True     # an earlier connection's news
        if m["since"] == r.since and m["state"] == "online" and r.state != "online":
            return True     # its replay after the end
        r.since = m["since"]
        if m.get("model"):
            r.model = m["model"]
        if _clean(m.get("version", "")):
            r.version = _clean(m["version"])
        if m["state"] == "online":
            r.last_seen = now
        self._set_state(r, m["state"], now)
        return True

    def _dev2app(self, device_id, payload, now):
        m = self._json(payload)
        head = m.get("head") if m else None
        if not isinstance(head, dict) or not _number(head.get("message_type")) or head["message_type"] != int(head["message_type"]):
            return False
        if head["message_type"] != 1:
            return True     # an answer, not about the vehicle's health
        b = m.get("body")
        if not isinstance(b, dict):
            return False
        volts, amps = _decimal(b.get("V")), _decimal(b.get("I"))
        if (volts is None or amps is None or any(k in b and not _text(b[k]) for k in ("ip", "Tem", "version"))):
            return False
        r = self._record(device_id)
        if r is None:
            return True
        r.volts, r.amps = volts, amps
        t = TEMPERATURE_RE.match(b.get("Tem", ""))
        if t:
            r.temperature = float(t.group(1))
        if _clean(b.get("ip", "")):
            r.ip = _clean(b["ip"])
        if _clean(b.get("version", "")):
            r.version = _clean(b["version"])
        r.last_heartbeat = r.last_seen = now
        return True

    def _pure(self, device_id, payload, now):
        m = self._json(payload)
        head = m.get("head") if m else None
        if not isinstance(head, dict) or not _number(head.get("message_type")):
            return False
        member = {3003: "current_connected", 3004: "wifi_ssid"}.get(head["message_type"])
        if member is None:
            return True     # a token check or another app's business: nothing of it is kept
        b = m.get("body")
        if not isinstance(b, dict) or not _text(b.get(member)):
            return False
        r = self._record(device_id)
        if r is not None and _clean(b[member]):
            r.wifi = _clean(b[member])
        return True

    def _dev_ota(self, device_id, payload, now):
        if not payload:
            r = self.vehicles.get(device_id)
            if r is not None:
                r.update = None
            return True
        m = self._json(payload)
        if (m is None or m.get("state") not in UPDATE_STATES
                or any(k in m and m[k] is not None and not _text(m[k]) for k in ("rollout", "from", "to", "reason"))
                or ("since" in m and not _number(m["since"]))):
            return False
        r = self._record(device_id)
        if r is not None:
            r.update = {k: _clean(m[k]) if isinstance(m.get(k), str) else m.get(k)
                        for k in ("state", "rollout", "from", "to", "reason", "since")}
        return True

    def bridge_changed(self, state, when):
        with self.lock:
            self.bridge = {"state": state, "since": when}

    # ---- what is read -----------------------------------------------------
    def snapshot(self):
        """The page's view: /fleet-state.json."""
        with self.lock:
            return {
                "now": self.clock(),
                "heartbeat_period_s": self.heartbeat_period_s,
                "bridge": dict(self.bridge) if self.bridge else None,
                "vehicles": {r.id: {"model": r.model, "state": r.state, "since": r.since, "version": r.version,
                                    "last_seen": r.last_seen, "last_heartbeat": r.last_heartbeat, "ip": r.ip,
                                    "wifi": r.wifi,
                                    "volts": r.volts, "amps": r.amps, "temperature_celsius": r.temperature,
                                    "update": dict(r.update) if r.update else None}
                             for r in self.vehicles.values()},
                "history": list(self.history),
            }

    def collect(self):
        """Prometheus's view, built at each scrape."""
        g = GaugeMetricFamily
        online = g("car_vehicle_online", "1 while the vehicle's retained state is online", labels=["id", "model"])
        state = g("car_vehicle_state", "1 for the vehicle's current state", labels=["id", "state"])
        volts = g("car_vehicle_battery_volts", "battery voltage of the last heartbeat", labels=["id"])
        amps = g("car_vehicle_current_amps", "battery current of the last heartbeat", labels=["id"])
        temp = g("car_vehicle_temperature_celsius", "CPU temperature of the last heartbeat", labels=["id"])
        age = g("car_vehicle_heartbeat_age_seconds", "seconds since the last heartbeat", labels=["id"])
        seen = g("car_vehicle_last_seen_timestamp_seconds",
                 "when the vehicle was last heard (online state or heartbeat), Unix seconds", labels=["id"])
        warn = g("car_vehicle_warn_volts", "the warning voltage of the vehicle's settings", labels=["id"])
        info = g("car_vehicle_info", "the vehicle's model, version and IP address", labels=["id", "model", "version", "ip"])
        update = g("car_vehicle_update_state", "1 for the vehicle's current update state", labels=["id", "state"])
        fleet = g("car_fleet_vehicles", "vehicles in each state", labels=["state"])
        messages = CounterMetricFamily("car_fleet_messages", "well-formed messages heard, by topic",
                                       labels=["topic_kind"])
        invalid = CounterMetricFamily("car_fleet_invalid_messages", "messages heard that were not well formed")
        with self.lock:
            now = self.clock()
            rows = [(r.id, r.model, r.state, r.volts, r.amps, r.temperature, r.last_heartbeat, r.last_seen,
                     r.version, r.ip, r.update["state"] if r.update else None, r.warn_volts)
                    for r in self.vehicles.values()]
            counts = dict(self.messages)
            n_invalid = self.invalid
        per_state = dict.fromkeys(ALL_STATES, 0)
        for (i, model, st, v, a, t, beat, last, version, ip, up, warn_of) in rows:
            per_state[st] += 1
            online.add_metric([i, model], 1 if st == "online" else 0)
            for s in ALL_STATES:
                state.add_metric([i, s], 1 if s == st else 0)
            if v is not None:
                volts.add_metric([i], v)
                amps.add_metric([i], a)
            if t is not None:
                temp.add_metric([i], t)
            if beat is not None:
                age.add_metric([i], max(0.0, now - beat))
            if last is not None:
                seen.add_metric([i], last)
            warn.add_metric([i], warn_of())
            info.add_metric([i, model, version, ip], 1)
            if up is not None:
                update.add_metric([i, up], 1)
        for s in ALL_STATES:
            fleet.add_metric([s], per_state[s])
        for k in TOPIC_KINDS:
            messages.add_metric([k], counts[k])
        invalid.add_metric([], n_invalid)
        return [online, state, volts, amps, temp, age, seen, warn, info, update, fleet, messages, invalid]


def registry_of(view):
    """A registry with the fleet's families only (not the process's own)."""
    r = CollectorRegistry()
    r.register(view)
    return r


def observe(view, port, password):
    """Feeds `view` from the page's broker on loopback, under an account of its own."""
    c = client(METRICS_USER, password, "metrics")

    def on_connect(cl, userdata, flags, rc):
        if rc == 0:
            cl.subscribe([(t, 1) for t in OBSERVED])

    c.on_connect = on_connect
    c.on_message = lambda cl, userdata, msg: view.take(msg.topic, msg.payload)
    c.connect_async("127.0.0.1", port, keepalive=30)
    c.loop_start()
    return c


def follow_bridge(view, log_path, bridge_client_id, stopping):
    """The venue broker's bridge, as the cloud broker's log tells its session
    (whose client id there is the bridge's account)."""
    view.bridge_changed("unknown", None)
    for line in follow(log_path, stopping):
        if bridge_client_id not in line:
            continue
        stamp = line.split(":", 1)[0]
        when = float(stamp) if stamp.isdigit() else time.time()
        if "connected from" in line and (" as %s " % bridge_client_id) in line:
            view.bridge_changed("connected", when)
        elif ("Client %s " % bridge_client_id) in line and (
                "disconnected" in line or "closed its connection" in line or "timeout" in line):
            view.bridge_changed("disconnected", when)
            say("the venue broker's bridge to the fleet's broker is down")
