"""The protocol's AsyncAPI document, docs/asyncapi.yaml, as the judge of what
goes over the wire: every message on a vehicle's topics must match a channel of
the document and validate against the payload schema of its type there; a type
the channel has no schema for is a fault, and so is a retained message on a
channel the vehicle never retains. The document itself is checked against the
AsyncAPI 3.0 schema (the npm package @asyncapi/specs, fetched by
scripts/install-deps at the version of tools/asyncapi/package-lock.json), each
payload schema against JSON Schema draft 7, and each example against its
payload."""

import json
import os
import re

import jsonschema
import yaml

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOCUMENT = os.path.join(SOURCE, "docs", "asyncapi.yaml")
ASYNCAPI_SCHEMA = os.path.join(SOURCE, "tools", "asyncapi", "node_modules", "@asyncapi", "specs", "schemas",
                               "3.0.0-without-$id.json")
# The emulator's own topics (its page's board view), none of the vehicle's.
NOT_THE_VEHICLES = ("emulator/",)
ID = "[A-Za-z0-9_-]{1,14}"


def resolver_for(schema):
    r = jsonschema.RefResolver.from_schema(schema)
    # Older jsonschema walks every subschema for an "$id" member and trips over
    # schemas that describe a property named "$id"; every reference here is a
    # plain JSON pointer, so that search is never needed.
    r._find_in_subschemas = lambda url: None
    return r


class Contract:
    def __init__(self, path=DOCUMENT):
        with open(path, encoding="utf-8") as f:
            self.doc = yaml.safe_load(f)
        self.resolver = resolver_for(self.doc)
        self.channels = []
        retain = {}
        for op in self.doc.get("operations", {}).values():
            channel = self.resolve(op["channel"])
            mqtt = op.get("bindings", {}).get("mqtt", {})
            retain[id(channel)] = (op["action"], bool(mqtt.get("retain")))
        for name, channel in self.doc.get("channels", {}).items():
            pattern = re.escape(channel["address"]).replace(re.escape("{id}"), ID)
            messages = [self.resolve(m) for m in channel.get("messages", {}).values()]
            self.channels.append((name, re.compile(pattern), messages, retain.get(id(channel), ("receive", False))))

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = self.resolver.resolve(node["$ref"])[1]
        return node

    def channel_of(self, topic):
        for name, pattern, messages, retain in self.channels:
            if pattern.fullmatch(topic):
                return name, messages, retain
        return None

    def message_for(self, messages, value):
        """The message of `messages` whose payload says it is the kind of `value`."""
        for m in messages:
            props = self.resolve(m["payload"]).get("properties", {})
            head = self.resolve(props.get("head", {})).get("properties", {}).get("message_type", {})
            if "const" in head:
                if isinstance(value, dict) and isinstance(value.get("head"), dict) \
                        and value["head"].get("message_type") == head["const"]:
                    return m
            elif "const" in props.get("type", {}):
                if isinstance(value, dict) and value.get("type") == props["type"]["const"]:
                    return m
            elif len(messages) == 1:
                return m
        return None

    def problems(self, topic, payload, retained=False):
        """What is wrong with one message seen on the wire: a list of texts, empty when
        it follows the document. `payload` is bytes or text."""
        if topic.startswith(NOT_THE_VEHICLES):
            return []
        found = self.channel_of(topic)
        if found is None:
            return ["%s: no channel of the document has this topic" % topic]
        name, messages, (action, kept) = found
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        if retained and not payload:
            return []       # an empty retained payload clears the topic
        if retained and action == "send" and not kept:
            return ["%s: retained, but the vehicle never retains on %s" % (topic, name)]
        try:
            value = json.loads(payload.decode("utf-8"))
        except UnicodeDecodeError:
            return ["%s: not UTF-8: %r" % (topic, payload[:80])]
        except ValueError:
            return ["%s: not JSON: %r" % (topic, payload[:80])]
        message = self.message_for(messages, value)
        if message is None:
            kind = value.get("head", {}).get("message_type") if isinstance(value, dict) and \
                isinstance(value.get("head"), dict) else (value.get("type") if isinstance(value, dict) else None)
            return ["%s: the channel %s has no schema for a message of type %r: %s" % (topic, name, kind, payload[:200])]
        return ["%s: %s: %s at %s" % (topic, message["name"], e.message, "/".join(map(str, e.path)) or "the top")
                for e in self.validator(message).iter_errors(value)]

    def validator(self, message):
        return jsonschema.Draft7Validator(self.resolve(message["payload"]), resolver=self.resolver)

    def check_document(self):
        """What is wrong with the document itself: a list of texts."""
        wrong = []
        if not os.path.exists(ASYNCAPI_SCHEMA):
            return ["%s is missing: run scripts/install-deps" % ASYNCAPI_SCHEMA]
        with open(ASYNCAPI_SCHEMA, encoding="utf-8") as f:
            meta = json.load(f)
        for e in jsonschema.Draft7Validator(meta, resolver=resolver_for(meta)).iter_errors(self.doc):
            wrong.append("AsyncAPI 3.0: %s at %s" % (e.message[:300], "/".join(map(str, e.path))))
        # what the AsyncAPI schema cannot see: references, and where they point
        for path, ref in references(self.doc):
            try:
                self.resolver.resolve(ref)
            except jsonschema.RefResolutionError:
                wrong.append("%s: the reference %s leads nowhere" % (path, ref))
        for name, op in self.doc.get("operations", {}).items():
            channel_ref = op["channel"]["$ref"]
            for m in op.get("messages", []):
                if not m["$ref"].startswith(channel_ref + "/messages/"):
                    wrong.append("operation %s: %s is not a message of its channel" % (name, m["$ref"]))
        for name, channel in self.doc.get("channels", {}).items():
            for param in re.findall(r"\{(\w+)\}", channel["address"]):
                if param not in channel.get("parameters", {}):
                    wrong.append("channel %s: the address parameter %s is not declared" % (name, param))
        for name, message in self.doc.get("components", {}).get("messages", {}).items():
            try:
                jsonschema.Draft7Validator.check_schema(self.resolve(message["payload"]))
            except jsonschema.SchemaError as e:
                wrong.append("message %s: its payload is no JSON schema: %s" % (name, e.message))
                continue
            if not message.get("examples"):
                wrong.append("message %s has no example" % name)
            for example in message.get("examples", []):
                for e in self.validator(message).iter_errors(example["payload"]):
                    wrong.append("message %s, example %s: %s" % (name, example.get("name"), e.message))
        return wrong


def references(node, path="#"):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == "$ref" and isinstance(v, str):
                yield path, v
            else:
                yield from references(v, path + "/" + k)
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from references(v, "%s/%d" % (path, i))
