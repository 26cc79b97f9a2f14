"""The fleet companion's view of its vehicles as Prometheus and the page read it:
the names and labels other tools rely on, states kept by the page's rules (a
stale state or a replay changes nothing), and a message that is not well formed
changing no metric but the count of invalid ones."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "emulator"))
from prometheus_client import generate_latest  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402

import fleet_metrics  # noqa: E402

ID = "SM010100000001"
OTHER = "SM020200000002"

# name (as exposed, with _total for counters) -> its labels
NAMES = {
    "car_vehicle_online": {"id", "model"},
    "car_vehicle_state": {"id", "state"},
    "car_vehicle_battery_volts": {"id"},
    "car_vehicle_current_amps": {"id"},
    "car_vehicle_temperature_celsius": {"id"},
    "car_vehicle_heartbeat_age_seconds": {"id"},
    "car_vehicle_last_seen_timestamp_seconds": {"id"},
    "car_vehicle_warn_volts": {"id"},
    "car_vehicle_info": {"id", "model", "version", "ip"},
    "car_vehicle_update_state": {"id", "state"},
    "car_fleet_vehicles": {"state"},
    "car_fleet_messages_total": {"topic_kind"},
    "car_fleet_invalid_messages_total": set(),
}


def state(st, since=100, **kw):
    return json.dumps(dict({"state": st, "id": ID, "model": "0101", "version": "1.2.0\n", "since": since}, **kw))


def beat(**body):
    b = {"ip": "192.0.2.7", "ID": "app2dev/" + ID, "V": "11.52", "I": "0.40", "Tem": "47.25°C", "version": "1.2.0"}
    b.update(body)
    return json.dumps({"body": {k: v for k, v in b.items() if v is not None}, "head": {"message_type": 1}})


class Clock:
    def __init__(self):
        self.t = 1000.0

    def __call__(self):
        return self.t


def samples(view):
    """{(name, frozenset(labels)): value} of one scrape."""
    out = {}
    for fam in text_string_to_metric_families(generate_latest(fleet_metrics.registry_of(view)).decode()):
        for s in fam.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def value(view, name, **labels):
    return samples(view).get((name, frozenset(labels.items())))


class Metrics(unittest.TestCase):
    def setUp(self):
        self.clock = Clock()
        self.view = fleet_metrics.FleetView(3.0, clock=self.clock)

    def feed(self, topic, payload):
        return self.view.take(topic, payload.encode() if isinstance(payload, str) else payload)

    def test_names_labels_and_values_of_a_vehicle_heard(self):
        with tempfile.TemporaryDirectory() as d:
            settings = os.path.join(d, "settings.json")
            with open(settings, "w") as f:
                json.dump({"errCode": 0, "data": {"warn_voltage": 11.6}}, f)
            self.view.know(ID, "0101", fleet_metrics.SettingsWarnVolts(settings))
            self.view.know(OTHER, "0202")
            self.assertTrue(self.feed("dev_state/" + ID, state("online")))
            self.clock.t = 1003.0
            self.assertTrue(self.feed("dev2app/" + ID, beat()))
            self.assertTrue(self.feed("dev_ota/" + ID, json.dumps(
                {"state": "rolled_back", "rollout": "r1", "from": "1.2.0", "to": "1.3.0", "reason": "no beat",
                 "since": 990})))
            self.clock.t = 1010.0
            got = samples(self.view)
        names = {}
        for name, labels in got:
            names.setdefault(name, set()).update(k for k, _ in labels)
        self.assertEqual(names, NAMES)
        expect = {
            ("car_vehicle_online", ("id", ID), ("model", "0101")): 1,
            ("car_vehicle_online", ("id", OTHER), ("model", "0202")): 0,
            ("car_vehicle_state", ("id", ID), ("state", "online")): 1,
            ("car_vehicle_state", ("id", ID), ("state", "lost")): 0,
            ("car_vehicle_state", ("id", OTHER), ("state", "never_heard")): 1,
            ("car_vehicle_battery_volts", ("id", ID)): 11.52,
            ("car_vehicle_current_amps", ("id", ID)): 0.40,
            ("car_vehicle_temperature_celsius", ("id", ID)): 47.25,
            ("car_vehicle_heartbeat_age_seconds", ("id", ID)): 7.0,
            ("car_vehicle_last_seen_timestamp_seconds", ("id", ID)): 1003.0,
            ("car_vehicle_warn_volts", ("id", ID)): 11.6,      # from its settings file
            ("car_vehicle_warn_volts", ("id", OTHER)): 10.7,   # the controller's default
            ("car_vehicle_info", ("id", ID), ("ip", "192.0.2.7"), ("model", "0101"), ("version", "1.2.0")): 1,
            ("car_vehicle_update_state", ("id", ID), ("state", "rolled_back")): 1,
            ("car_fleet_vehicles", ("state", "online")): 1,
            ("car_fleet_vehicles", ("state", "never_heard")): 1,
            ("car_fleet_vehicles", ("state", "lost")): 0,
            ("car_fleet_messages_total", ("topic_kind", "dev_state")): 1,
            ("car_fleet_messages_total", ("topic_kind", "dev2app")): 1,
            ("car_fleet_messages_total", ("topic_kind", "dev_ota")): 1,
            ("car_fleet_invalid_messages_total",): 0,
        }
        for key, v in expect.items():
            with self.subTest(key=key):
                self.assertAlmostEqual(got.get((key[0], frozenset(key[1:]))), v)
        # a vehicle never heard has no readings, only its state, info and threshold
        self.assertIsNone(got.get(("car_vehicle_battery_volts", frozenset({("id", OTHER)}))))
        self.assertIsNone(got.get(("car_vehicle_last_seen_timestamp_seconds", frozenset({("id", OTHER)}))))

    def test_a_malformed_message_changes_no_metric_and_counts_as_invalid(self):
        self.feed("dev_state/" + ID, state("online"))
        self.feed("dev2app/" + ID, beat())
        self.feed("dev_ota/" + ID, json.dumps({"state": "done", "rollout": "r1", "since": 990}))
        cases = [
            ("dev_state/" + ID, "not json"),
            ("dev_state/" + ID, b"\xff\xfe"),
            ("dev_state/" + ID, "[1, 2]"),
            ("dev_state/" + ID, state("sleeping", since=200)),
            ("dev_state/" + ID, state("lost", since="200")),
            ("dev_state/" + ID, state("lost", since=True)),
            ("dev_state/" + ID, state("lost", since=200, id=OTHER)),      # another's state on this topic
            ("dev_state/" + ID, state("lost", since=200, model="01a1")),
            ("dev_state/" + ID, state("lost", since=200, version=7)),
            ("dev_state/bad id", state("lost", since=200)),
            ("dev_state/" + ID, state("lost", since=200, pad="x" * 5000)),
            ("dev2app/" + ID, json.dumps({"body": {}, "head": {}})),
            ("dev2app/" + ID, json.dumps({"body": {}, "head": {"message_type": "1"}})),
            ("dev2app/" + ID, beat(V="twelve")),
            ("dev2app/" + ID, beat(V=None)),
            ("dev2app/" + ID, beat(I="nan")),
            ("dev2app/" + ID, beat(V=12.0)),
            ("dev2app/" + ID, beat(ip=["192.0.2.9"])),
            ("dev2app/" + ID, json.dumps({"body": "x", "head": {"message_type": 1}})),
            ("dev_ota/" + ID, json.dumps({"state": "exploded"})),
            ("dev_ota/" + ID, json.dumps({"state": "failed", "since": "yesterday"})),
            ("dev_ota/" + ID, json.dumps({"state": "failed", "reason": {"why": 1}})),
            ("dev_other/" + ID, state("lost", since=200)),
        ]
        before = samples(self.view)
        for n, (topic, payload) in enumerate(cases, 1):
            with self.subTest(topic=topic, payload=payload):
                self.assertFalse(self.feed(topic, payload))
                after = samples(self.view)
                invalid = ("car_fleet_invalid_messages_total", frozenset())
                self.assertEqual(after.pop(invalid), n)
                self.assertEqual(after, {k: v for k, v in before.items() if k != invalid})
        self.assertEqual(self.view.snapshot()["history"][-1]["to"], "online")

    def test_states_follow_the_pages_rules_and_make_the_history(self):
        self.view.know(ID, "0101")
        steps = [  # (payload, state after)
            (state("online", since=100), "online"),
            (state("lost", since=100), "lost"),
            (state("online", since=100), "lost"),      # the replay of that connection after its end
            (state("online", since=200), "online"),    # a new connection
            (state("lost", since=100), "online"),      # the old connection's late will
            (state("offline", since=200), "offline"),
            ("", "offline"),                           # a retained state cleared
        ]
        for n, (payload, after) in enumerate(steps):
            self.clock.t = 1000.0 + n
            self.assertTrue(self.feed("dev_state/" + ID, payload), payload)
            self.assertEqual(value(self.view, "car_vehicle_state", id=ID, state=after), 1, payload)
        self.assertEqual(value(self.view, "car_fleet_vehicles", state="offline"), 1)
        snap = self.view.snapshot()
        self.assertEqual([(h["from"], h["to"], h["t"]) for h in snap["history"]],
                         [("never_heard", "online", 1000.0), ("online", "lost", 1001.0),
                          ("lost", "online", 1003.0), ("online", "offline", 1005.0)])
        v = snap["vehicles"][ID]
        self.assertEqual((v["state"], v["since"], v["last_seen"], v["version"]), ("offline", 200, 1003.0, "1.2.0"))
        # the history keeps the last 200 changes
        for n in range(300):
            self.feed("dev_state/" + ID, state(("online", "lost")[n % 2], since=300 + n // 2))
        self.assertEqual(len(self.view.snapshot()["history"]), fleet_metrics.HISTORY)

    def test_the_wifi_network_comes_from_the_vehicles_own_wifi_answers_alone(self):
        def pure(message_type, **body):
            return json.dumps({"body": body, "head": {"message_type": message_type}})
        steps = [  # (payload, taken, network after)
            (pure(3004, wifi_status=0, wifi_ssid="lurno"), True, "lurno"),
            (pure(3003, current_connected="Orchard-5G", available_wifi=[]), True, "Orchard-5G"),
            (pure(3006, data="a-token-never-kept"), True, "Orchard-5G"),
            (pure(3004, wifi_status=1, wifi_ssid=["not", "text"]), False, "Orchard-5G"),
            ("not json", False, "Orchard-5G"),
            (pure(3004, wifi_status=1, wifi_ssid="Cafe\nGuest"), True, "Cafe Guest"),
        ]
        for payload, taken, after in steps:
            with self.subTest(payload=payload):
                self.assertEqual(self.feed(ID, payload), taken)
                self.assertEqual(self.view.snapshot()["vehicles"][ID]["wifi"], after)
        self.assertNotIn("a-token-never-kept", json.dumps(self.view.snapshot()))
        self.assertEqual(value(self.view, "car_fleet_messages_total", topic_kind="pure"), 4)

    def test_an_answer_on_dev2app_is_counted_and_changes_no_reading(self):
        self.feed("dev2app/" + ID, beat())
        self.assertTrue(self.feed("dev2app/" + ID, json.dumps({"body": {"status": 1}, "head": {"message_type": 2003}})))
        self.assertEqual(value(self.view, "car_fleet_messages_total", topic_kind="dev2app"), 2)
        self.assertEqual(value(self.view, "car_vehicle_battery_volts", id=ID), 11.52)
        # an unreadable temperature text keeps the last one, as the vehicle itself does
        self.assertTrue(self.feed("dev2app/" + ID, beat(Tem="", V="11.00")))
        self.assertEqual(value(self.view, "car_vehicle_temperature_celsius", id=ID), 47.25)
        self.assertEqual(value(self.view, "car_vehicle_battery_volts", id=ID), 11.0)


if __name__ == "__main__":
    unittest.main()
