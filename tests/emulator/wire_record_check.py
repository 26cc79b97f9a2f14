"""What the vehicles sent in the whole-process tests, against docs/asyncapi.yaml.

The tests' clients append every message they receive to one file
(CAR_WIRE_RECORD, tests/support/broker.cpp). Each message on a channel the
vehicle publishes (its pure topic, dev2app, dev_rtinfo, dev_state) must follow
the document; a type it has no schema for fails. The commands on app2dev and
ser2dev are the tests' own, garbage on purpose among them, and topics of no
channel are the tests' own probes: both are left out here (the emulator's
tests check the commands of the page, the example app and docs/protocol.md).

   wire_record_check.py RECORD_FILE"""

import collections
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire import Contract  # noqa: E402

SHOWN = 30


def main():
    path = sys.argv[1]
    if not os.path.exists(path):
        print("nothing recorded in %s (no whole-process test ran)" % path)
        return 0
    contract = Contract()
    kinds = collections.Counter()
    wrong = collections.Counter()
    with open(path, encoding="ascii") as f:
        for line in f:
            try:
                m = json.loads(line)
                topic = bytes.fromhex(m["topic"]).decode("utf-8")
                payload = bytes.fromhex(m["payload"])
            except (ValueError, KeyError):
                wrong["a broken record line: %r" % line[:80]] += 1
                continue
            found = contract.channel_of(topic)
            if found is None or found[2][0] != "send":
                continue
            name, messages, _ = found
            try:
                value = json.loads(payload.decode("utf-8"))
                kind = (value.get("head") or {}).get("message_type") if isinstance(value.get("head"), dict) \
                    else value.get("type", value.get("state"))
            except (ValueError, AttributeError):
                kind = "?"
            kinds["%s %s" % (name, kind)] += 1
            for problem in contract.problems(topic, payload, m["retain"]):
                wrong[problem] += 1
    print("checked: " + ", ".join("%s × %d" % kv for kv in sorted(kinds.items())))
    for problem, count in wrong.most_common(SHOWN):
        print("FAIL (%d×): %s" % (count, problem))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
