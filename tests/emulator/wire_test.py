"""docs/asyncapi.yaml as a document: it is an AsyncAPI 3.0 document whose
payloads are JSON schemas and whose examples validate; the examples of
docs/protocol.md follow it (those marked malformed must not); a document with a
fault of each kind is caught, so the checks can fail."""

import copy
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire  # noqa: E402

PROTOCOL = os.path.join(wire.SOURCE, "docs", "protocol.md")
TOPICS = {"app2dev": "app2dev/{id}", "ser2dev": "ser2dev/{id}", "pure": "{id}", "dev2app": "dev2app/{id}",
          "rtinfo": "dev_rtinfo/{id}", "state": "dev_state/{id}"}
MARKED = re.compile(r"^<!-- (?:send|receive) (\d{4}) (\w+)( retained)?( malformed)?[^\n]*-->\n```json\n(.*?)\n```",
                    re.M | re.S)
ANY_BLOCK = re.compile(r"^```json\n(.*?)\n```", re.M | re.S)


def protocol_text():
    with open(PROTOCOL, encoding="utf-8") as f:
        return f.read()


class Document(unittest.TestCase):
    def setUp(self):
        self.contract = wire.Contract()

    def test_the_document_is_sound(self):
        self.assertEqual(self.contract.check_document(), [])

    def test_a_fault_of_each_kind_is_caught(self):
        def broken(change):
            c = wire.Contract()
            change(c.doc)
            c.resolver = wire.resolver_for(c.doc)
            return c.check_document()
        faults = {
            "no version": lambda d: d["info"].pop("version"),
            "an unknown action": lambda d: d["operations"]["sendHeartbeat"].update(action="publish"),
            "a message of another channel": lambda d: d["operations"]["sendHeartbeat"]["messages"].append(
                {"$ref": "#/channels/pure/messages/tokenCheck"}),
            "a reference to nothing": lambda d: d["channels"]["pure"]["messages"].update(
                gone={"$ref": "#/components/messages/gone"}),
            "an undeclared parameter": lambda d: d["channels"]["pure"].update(address="{vehicle}"),
            "no JSON schema": lambda d: d["components"]["messages"]["heartbeat"]["payload"].update(type="strng"),
            "an example against its schema": lambda d: d["components"]["messages"]["tankAngle"]["examples"][0][
                "payload"].update(angle="180"),
        }
        for name, change in faults.items():
            with self.subTest(name):
                self.assertNotEqual(broken(change), [])

    def test_the_messages_of_protocol_md_follow_it(self):
        """Each example of docs/protocol.md on the topic its comment names, the ones
        marked malformed breaking it; every other JSON block on some channel."""
        text = protocol_text()
        marked = 0
        for code, topic, retained, malformed, body in MARKED.findall(text):
            address = TOPICS[topic].replace("{id}", "SM%s00000001" % code)
            problems = self.contract.problems(address, body, False)
            with self.subTest(body):
                if malformed:
                    self.assertNotEqual(problems, [], "meant to break the document")
                else:
                    self.assertEqual(problems, [])
            marked += 1
        self.assertGreater(marked, 20)
        marked_bodies = {m[4] for m in MARKED.findall(text)}
        for body in ANY_BLOCK.findall(text):
            if body in marked_bodies:
                continue
            try:
                value = json.loads(body)
            except ValueError:
                continue        # a template with "…" in it
            if not isinstance(value, dict) or not ("head" in value or "type" in value or "state" in value):
                continue        # the settings service's, not MQTT
            with self.subTest(body):
                fits = [name for name, topic in TOPICS.items()
                        if not self.contract.problems(topic.replace("{id}", "SM020200000001"), body)]
                self.assertNotEqual(fits, [], "no channel takes it")

    def test_every_type_of_the_index_has_a_schema(self):
        text = protocol_text()
        index = text[text.index("## Index"):text.index("## Connecting")]
        kinds = set()
        for m in self.contract.doc["components"]["messages"].values():
            props = m["payload"].get("properties", {})
            kinds.add(str(props.get("head", {}).get("properties", {}).get("message_type", {}).get("const")))
            kinds.add(str(props.get("type", {}).get("const")))
        rows = re.findall(r"^\| `?(\d+|tank_angle)`? \|", index, re.M)
        self.assertGreater(len(rows), 15)
        for kind in rows:
            with self.subTest(kind):
                self.assertIn(kind, kinds)

    def test_the_vehicles_messages_name_their_type(self):
        """A type the document does not know is a fault on every channel of the vehicle."""
        for topic in ("SM020200000001", "dev2app/SM020200000001", "app2dev/SM020200000001"):
            with self.subTest(topic):
                self.assertNotEqual(self.contract.problems(topic, '{"head":{"message_type":3999},"body":{}}'), [])
        self.assertNotEqual(self.contract.problems("elsewhere/SM020200000001", "{}"), [])


if __name__ == "__main__":
    unittest.main()
