"""Every example of docs/protocol.md for one model, sent to an emulated vehicle
of that model in document order, with the effect the text promises.

An example is a ```json block with a comment line right above it:
  <!-- send MODEL TOPIC | expect trace CALL ARGS -->      the board gets that output call
  <!-- send MODEL TOPIC | expect no-trace CALL ARGS -->   ... and not within NOTHING_S
  <!-- send MODEL TOPIC | expect reply TYPE -->           the vehicle answers TYPE on its pure topic
  <!-- send MODEL TOPIC | expect log TEXT -->             the vehicle logs TEXT
  <!-- receive MODEL TOPIC -->   the vehicle sends a message of this shape (same type, same members)
TOPIC is one of app2dev, ser2dev, pure, dev2app, rtinfo.

   protocol_test.py MODEL PROTOCOL.md"""

import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulated import Emulator, wait_for  # noqa: E402

EFFECT_S = 30        # a Wi-Fi change answers after its own waits
NOTHING_S = 1.5      # long enough for a refused command to have shown
RECEIVE_S = 15
PACE_S = 0.3         # an answer to the last example reaches the vehicle first

EXAMPLE = re.compile(r"^<!-- (send|receive) (\d{4}) (\w+)(?: \| expect ([\w-]+) (.*?))? -->\n```json\n(.*?)\n```",
                     re.M | re.S)


def examples(text, model):
    out = [m.groups() for m in EXAMPLE.finditer(text)]
    return [(kind, topic, expect, arg, json.loads(body))
            for kind, code, topic, expect, arg, body in out if code == model]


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


def check_send(emu, topic, expect, arg, body):
    lines = len(emu.trace_lines())
    log_at = log_size(emu)
    since = time.monotonic()
    emu.publish(topic_of(emu, topic), body)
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
        cases = examples(f.read(), model)
    if not cases:
        print("no examples for model %s in %s" % (model, doc))
        return 1
    emu = Emulator(model)
    failures = []
    try:
        emu.wait_ready()
        emu.connect()
        for kind, topic, expect, arg, body in cases:
            if kind == "send":
                if not check_send(emu, topic, expect, arg, body):
                    failures.append("sent %s to %s, expected %s %s" % (json.dumps(body), topic, expect, arg))
        # what the vehicle sends may come before or after the example that causes it
        for kind, topic, expect, arg, body in cases:
            if kind == "receive":
                want = shape(body)
                got = wait_for(lambda: [m for m in emu.received(topic_of(emu, topic)) if shape(m) == want],
                               RECEIVE_S)
                if not got:
                    seen = [shape(m) for m in emu.received(topic_of(emu, topic))][-3:]
                    failures.append("no message like %s on %s (last seen: %s)" % (json.dumps(body), topic, seen))
    except AssertionError as e:
        failures.append(str(e))
    finally:
        try:
            emu.stop()
        except AssertionError as e:
            failures.append(str(e))
    for f in failures:
        print("FAIL: " + f)
    if failures:
        print("--- scripts/run said:\n" + emu.output())
        return 1
    emu.remove()
    print("PASS: %d examples for model %s" % (len(cases), model))
    return 0


if __name__ == "__main__":
    sys.exit(main())
