"""Every example of docs/protocol.md for one model, sent to an emulated vehicle
of that model in document order, with the effect the text promises.

An example is a ```json block with a comment line right above it:
  <!-- send MODEL TOPIC | expect trace CALL ARGS -->      the board gets that output call
  <!-- send MODEL TOPIC | expect no-trace CALL ARGS -->   ... and not within NOTHING_S
  <!-- send MODEL TOPIC | expect reply TYPE -->           the vehicle answers TYPE on its pure topic
  <!-- send MODEL TOPIC | expect log TEXT -->             the vehicle logs TEXT
  <!-- receive MODEL TOPIC -->   the vehicle sends a message of this shape (same type, same members)
  <!-- send MODEL TOPIC retained | expect ... -->      published with the retain flag
  <!-- send MODEL TOPIC malformed | expect ... -->     breaks docs/asyncapi.yaml on purpose
TOPIC is one of app2dev, ser2dev, pure, dev2app, rtinfo. A line without a JSON
block after it,
  <!-- after-restart MODEL | expect no-trace CALL ARGS -->
waits until the vehicle, restarted by the example before, subscribes again,
and then expects that output call not to come (the broker replays retained
messages on that subscription).

The member tables of the document are checked too. A table follows a line
  <!-- members TYPE TOPIC[,TOPIC] [MODEL...] -->
(TYPE a message_type, or the `type` of a bare object such as tank_angle) and has
the columns member, JSON type, values, unit, example. Every message of that type
seen on those topics, but for the ones this test sent, must have each member the
table lists with its JSON type ("string", "number", "object", "array",
"true/false", "any"; ", optional" when it may be missing), and a message from
the vehicle no member the table leaves out; on each MODEL listed at least one
such message must be seen. The examples that work (trace, reply) must follow
their type's table, and so must the table's own example column. The table after
  <!-- periods -->
gives the heartbeat and turret-angle periods per model; the test measures them.

Every message seen on the broker, the vehicle's and the test's, must follow
docs/asyncapi.yaml (tests/emulator/wire.py), but for the examples marked
malformed, which must not.

   protocol_test.py MODEL PROTOCOL.md"""

import json
import os
import re
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulated import Emulator, wait_for  # noqa: E402
from wire import Contract  # noqa: E402

EFFECT_S = 60        # a Wi-Fi change that works answers after its 15 s wait, the reboot and the start-up pauses
NOTHING_S = 1.5      # long enough for a refused command to have shown
RECEIVE_S = 15
PACE_S = 0.3         # an answer to the last example reaches the vehicle first

MEMBERS = re.compile(r"^<!-- members (\S+) (\S+)((?: \d{4})*) -->\n((?:\|.*\n)+)", re.M)
PERIODS = re.compile(r"^<!-- periods -->\n((?:\|.*\n)+)", re.M)
JSON_TYPES = {
    "string": lambda v: isinstance(v, str),
    "number": lambda v: isinstance(v, (int, float)) and not isinstance(v, bool),
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "true/false": lambda v: isinstance(v, bool),
    "any": lambda v: True,
}
# What the text says of the form of some values, checked on what the vehicle sends.
FORMATS = {
    ("1", "body.V"): r"-?\d+\.\d\d",              # two decimals, as a string
    ("1", "body.I"): r"-?\d+\.\d\d",
    ("1", "body.Tem"): r"(-?\d+\.\d\d°C)?",       # the unit inside the text
    ("1", "body.version"): r"[^\n]*\n",            # the line end kept
    ("1", "body.ip"): r"(\d{1,3}\.){3}\d{1,3}|",
    ("3006", "body.only_id"): r"[a-zA-Z0-9]{10}",
    ("2006", "body.only_id"): r"[a-zA-Z0-9]{10}",
}
# the angle as printed: at most two decimals, none when it is whole
ANGLE_TEXT = re.compile(r'"angle":(-?\d+)(\.\d{1,2})?[,}]')
PERIOD_LOW, PERIOD_HIGH = 0.85, 1.25   # of the documented period, for the median interval
PERIOD_INTERVALS = 4                   # heartbeat intervals measured at least
PERIOD_WAIT_S = 60

EXAMPLE = re.compile(r"^<!-- (send|receive) (\d{4}) (\w+)( retained)?( malformed)?(?: \| expect ([\w-]+) (.*?))? -->\n"
                     r"```json\n(.*?)\n```", re.M | re.S)
AFTER_RESTART = re.compile(r"^<!-- (after-restart) (\d{4}) \| expect (no-trace) (.*?) -->$", re.M)
RESTART_S = 60        # the simulated reboot and the start-up pauses


def examples(text, model):
    """(kind, topic, retained, malformed, expect, arg, body) in document order."""
    found = [(m.start(), m.groups()) for m in EXAMPLE.finditer(text)]
    found += [(m.start(), (m.group(1), m.group(2), None, None, None, m.group(3), m.group(4), None))
              for m in AFTER_RESTART.finditer(text)]
    return [(kind, topic, bool(retained), bool(malformed), expect, arg, json.loads(body) if body else None)
            for _, (kind, code, topic, retained, malformed, expect, arg, body) in sorted(found) if code == model]


def subscriptions(emu):
    """How often the vehicle has subscribed to its ser2dev topic, by the broker's log."""
    try:
        with open(os.path.join(emu.root, "broker", "mosquitto.log"), encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if line.rstrip().endswith(" 0 " + topic_of(emu, "ser2dev")))
    except OSError:
        return 0


def check_after_restart(emu, arg, subscribed_before):
    lines = len(emu.trace_lines())
    if not wait_for(lambda: subscriptions(emu) > subscribed_before, RESTART_S, 0.2):
        raise AssertionError("the vehicle did not subscribe again within %d s" % RESTART_S)
    time.sleep(NOTHING_S)
    return not emu.trace_has(arg, lines)


def cells(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def member_tables(text):
    """{type: {"topics": [...], "models": [...], "members": [(path, type, optional, example)]}}"""
    out = {}
    for mtype, topics, models, rows in MEMBERS.findall(text):
        members = []
        for row in rows.splitlines()[2:]:
            c = cells(row)
            declared = c[1].split(",")
            members.append((c[0].strip("`"), declared[0].strip(), "optional" in c[1], c[-1].strip("`")))
        out[mtype] = {"topics": topics.split(","), "models": models.split(), "members": members}
    return out


def periods(text, model):
    """(heartbeat seconds, angle seconds or None) documented for model."""
    m = PERIODS.search(text)
    for row in m.group(1).splitlines()[2:]:
        c = cells(row)
        if model in [x.strip() for x in c[0].split(",")]:
            return seconds(c[2]), seconds(c[3])
    raise AssertionError("no period for model %s in the document" % model)


def seconds(text):
    m = re.match(r"([\d.]+) (ms|s)$", text)
    if not m:
        return None
    return float(m.group(1)) / (1000.0 if m.group(2) == "ms" else 1.0)


def values_at(message, path):
    """The values at a dotted path ("body.a[].b"): a list, empty when the member is missing."""
    values = [message]
    for part in path.split("."):
        each = part.endswith("[]")
        name = part[:-2] if each else part
        found = []
        for v in values:
            if isinstance(v, dict) and name in v:
                found.extend(v[name] if each and isinstance(v[name], list) else [v[name]])
        values = found
    return values


def missing_parents(message, path):
    """True when a member above path is missing (then path itself is not asked for)."""
    parts = path.split(".")
    return len(parts) > 1 and not values_at(message, ".".join(parts[:-1]))


def message_key(m):
    if isinstance(m, dict) and isinstance(m.get("head"), dict):
        return str(m["head"].get("message_type"))
    return str(m.get("type")) if isinstance(m, dict) else None


def conformity(table, mtype, m, outgoing):
    """What is wrong with message m against its table: a list of texts."""
    wrong = []
    for path, jtype, optional, _ in table["members"]:
        found = values_at(m, path)
        if not found:
            if not optional and not missing_parents(m, path) and "[]" not in path:
                wrong.append("%s missing" % path)
            continue
        for v in found:
            if not JSON_TYPES[jtype](v):
                wrong.append("%s is %r, not a %s" % (path, v, jtype))
            pattern = FORMATS.get((mtype, path))
            if pattern and isinstance(v, str) and not re.fullmatch(pattern, v):
                wrong.append("%s is %r, not of the form %s" % (path, v, pattern))
    if outgoing:
        listed = {p for p, _, _, _ in table["members"]}
        for top in (m.get("body", {}) if "head" in m else m):
            path = ("body." + top) if "head" in m else top
            if path not in listed:
                wrong.append("%s is not in the table" % path)
    return wrong


def check_tables(emu, tables, model, sent, failures):
    for mtype, table in sorted(tables.items()):
        for path, jtype, _, example in table["members"]:
            if jtype not in JSON_TYPES:
                failures.append("table %s: %s has the unknown type %r" % (mtype, path, jtype))
            elif not JSON_TYPES[jtype](json.loads(example)):
                failures.append("table %s: the example of %s is no %s" % (mtype, path, jtype))

        def seen():
            out = []
            for name in table["topics"]:
                wanted = topics_of(emu, name)
                with emu.lock:
                    items = [(top, p) for _, top, p in emu.messages if top in wanted]
                for top, payload in items:
                    if payload in sent:
                        continue
                    try:
                        m = json.loads(payload)
                    except ValueError:
                        continue
                    if message_key(m) == mtype:
                        out.append((name, m))
            return out
        got = wait_for(seen, RECEIVE_S) if model in table["models"] else seen()
        if model in table["models"] and not got:
            with emu.lock:
                heard = sorted({top for _, top, _ in emu.messages})
            failures.append("no message %s seen on %s (heard on: %s)" % (mtype, ",".join(table["topics"]), heard))
        for name, m in got or []:
            wrong = conformity(table, mtype, m, name in ("pure", "dev2app", "rtinfo"))
            if wrong:
                failures.append("%s on %s: %s (%s)" % (mtype, name, "; ".join(wrong), json.dumps(m)))


def check_angle_text(emu, failures):
    with emu.lock:
        texts = [p for _, top, p in emu.messages if top == topic_of(emu, "rtinfo")]
    for text in texts[:50]:
        if not ANGLE_TEXT.search(text):
            failures.append("angle not printed as documented: %s" % text)
            break


def check_heartbeat_on_both_topics(emu, failures):
    with emu.lock:
        dev = [p for _, top, p in emu.messages if top == topic_of(emu, "dev2app")]
        pure = {p for _, top, p in emu.messages if top == topic_of(emu, "pure")}
    if dev and dev[0] not in pure:
        failures.append("the heartbeat on dev2app did not come on the pure topic too: %s" % dev[0])


def intervals(times):
    return [b - a for a, b in zip(times, times[1:])]


def check_periods(emu, doc, model, failures, since):
    """Measured on what comes after `since`: a heartbeat published while the vehicle
    handles a long command (a Wi-Fi change holds it 15 s) goes out with the ones
    queued behind it when the command is done."""
    beat_s, angle_s = periods(doc, model)

    def beats():
        with emu.lock:
            t = [t for t, top, _ in emu.messages if top.startswith("dev2app/") and t >= since]
        return t if len(t) > PERIOD_INTERVALS else None
    times = wait_for(beats, PERIOD_WAIT_S, 0.2)
    if not times:
        failures.append("fewer than %d heartbeat intervals within %d s" % (PERIOD_INTERVALS, PERIOD_WAIT_S))
        return
    measured = [("heartbeat", beat_s, statistics.median(intervals(times)))]
    if angle_s is not None:
        with emu.lock:
            t = [t for t, top, _ in emu.messages if top == topic_of(emu, "rtinfo") and t >= since]
        measured.append(("turret angle", angle_s, statistics.median(intervals(t)) if len(t) > 10 else None))
    for what, documented, got in measured:
        print("%s every %s s measured (median), %.3f s documented" % (what, "%.3f" % got if got else "?", documented))
        if got is None or not PERIOD_LOW * documented <= got <= PERIOD_HIGH * documented:
            failures.append("%s every %s s, documented %.3f s" % (what, got, documented))


def topics_of(emu, name):
    """The topic `name` under the vehicle's first id and under the id it has now
    (an example may give it a new one)."""
    out = {topic_of(emu, name)}
    try:
        with open(os.path.join(emu.root, "emulator.json")) as f:
            now = json.load(f)["vehicle"]["id"]
        out.add(topic_of(emu, name).replace(emu.facts["vehicle"]["id"], now))
    except (OSError, ValueError, KeyError):
        pass
    return out


def topic_of(emu, name):
    device_id = emu.facts["vehicle"]["id"]
    return {"app2dev": "app2dev/", "ser2dev": "ser2dev/", "dev2app": "dev2app/", "rtinfo": "dev_rtinfo/",
            "pure": ""}[name] + device_id


def log_size(emu):
    try:
        return os.path.getsize(emu.facts["log"])
    except OSError:
        return 0


def log_since(emu, offset):
    with open(emu.facts["log"], "rb") as f:
        f.seek(offset)
        return f.read().decode("utf-8", "replace")


def shape(m):
    if "head" in m:
        return (m["head"].get("message_type"), sorted(m.get("body", {})))
    return (m.get("type"), sorted(m))


def check_send(emu, topic, retained, expect, arg, body, sent):
    lines = len(emu.trace_lines())
    log_at = log_size(emu)
    since = time.monotonic()
    text = json.dumps(body)
    sent.add(text)
    if retained:
        emu.client.publish(topic_of(emu, topic), text, qos=0, retain=True).wait_for_publish()
    else:
        emu.publish(topic_of(emu, topic), text)
    if expect == "trace":
        ok = wait_for(lambda: emu.trace_has(arg, lines), EFFECT_S)
    elif expect == "no-trace":
        time.sleep(NOTHING_S)
        ok = not emu.trace_has(arg, lines)
    elif expect == "reply":
        ok = wait_for(lambda: emu.received(topic_of(emu, "pure"), since, int(arg)), EFFECT_S)
    elif expect == "log":
        ok = wait_for(lambda: arg in log_since(emu, log_at), EFFECT_S)
    else:
        raise AssertionError("unknown expectation %r" % expect)
    time.sleep(PACE_S)
    return ok


def main():
    model, doc = sys.argv[1], sys.argv[2]
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    cases = examples(text, model)
    tables = member_tables(text)
    sent = set()
    against_it = set()
    if not cases:
        print("no examples for model %s in %s" % (model, doc))
        return 1
    emu = Emulator(model)
    failures = []
    try:
        emu.wait_ready()
        emu.connect()
        subscribed = subscriptions(emu)
        for kind, topic, retained, malformed, expect, arg, body in cases:
            if kind == "after-restart":
                if not check_after_restart(emu, arg, subscribed):
                    failures.append("after the restart the vehicle made %s" % arg)
            if kind == "send":
                subscribed = subscriptions(emu)
                if malformed:
                    against_it.add(json.dumps(body))
                if not check_send(emu, topic, retained, expect, arg, body, sent):
                    failures.append("sent %s to %s, expected %s %s" % (json.dumps(body), topic, expect, arg))
                table = tables.get(message_key(body))
                if table and expect in ("trace", "reply"):
                    wrong = conformity(table, message_key(body), body, False)
                    if wrong:
                        failures.append("the example %s works but breaks its table: %s" % (json.dumps(body), "; ".join(wrong)))
        sent_all = time.monotonic()
        # what the vehicle sends may come before or after the example that causes it
        for kind, topic, retained, malformed, expect, arg, body in cases:
            if kind == "receive":
                want = shape(body)
                got = wait_for(lambda: [m for m in emu.received(topic_of(emu, topic)) if shape(m) == want],
                               RECEIVE_S)
                if not got:
                    seen = [shape(m) for m in emu.received(topic_of(emu, topic))][-3:]
                    failures.append("no message like %s on %s (last seen: %s)" % (json.dumps(body), topic, seen))
        # the periods first: the heartbeats begin some seconds after the vehicle listens
        check_periods(emu, text, model, failures, sent_all)
        check_tables(emu, tables, model, sent, failures)
        check_angle_text(emu, failures)
        check_heartbeat_on_both_topics(emu, failures)
        failures.extend(emu.wire_problems(Contract(), against_it))
    except AssertionError as e:
        failures.append(str(e))
    finally:
        emu.stop_into(failures)
    return emu.conclude(failures, "%d examples for model %s" % (len(cases), model))


if __name__ == "__main__":
    sys.exit(main())
