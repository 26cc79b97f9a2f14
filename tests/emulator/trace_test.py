"""The emulator's reading of the board trace: only changed values are printed,
each with its meaning on the model, and the page's indicators follow the pins."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "emulator"))
import board  # noqa: E402
import trace_view as trace  # noqa: E402


def lines(*calls):
    return ["1766304000.%06d %s" % (i, c) for i, c in enumerate(calls)]


def state_after(code, *calls):
    b = board.Board()
    for line in lines(*calls):
        b.apply(line)
    return board.views(code, b)


class TraceChanges(unittest.TestCase):
    def test_idle_stop_repeats_are_left_out_and_changes_are_explained(self):
        idle = ["pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 6 0", "softPwmWrite 27 0"]
        out = list(trace.changes(lines(*(idle + idle + ["pwmWrite 2 84"] + idle + idle)), "0202"))
        printed = [o.split(" ", 1)[1] for o in out]
        self.assertEqual(printed, [
            "pwmWrite 21 75  # motor-left neutral  (75 = neutral)",
            "pwmWrite 2 75  # motor-right neutral  (75 = neutral)",
            "digitalWrite 6 0",
            "softPwmWrite 27 0  # firing off",
            "pwmWrite 2 84  # motor-right forward  (75 = neutral)",
            "pwmWrite 2 75  # motor-right neutral  (75 = neutral)",
        ])

    def test_meanings_per_model(self):
        cases = [  # model, calls, the meaning of the last call
            ("0101", ["pwmWrite 21 68"], "throttle forward  (75 = neutral)"),
            ("0101", ["pwmWrite 2 86"], "steering left  (75 = neutral)"),
            ("0102", ["digitalWrite 26 1"], "drive direction forward"),
            ("0104", ["pwmWrite 21 56"], "motor-left forward  (75 = neutral)"),
            ("0103", ["pwmWrite 2 55"], "motor-right forward  (75 = neutral)"),
            ("0401", ["pwmWrite 2 60"], "pan right  (59 = neutral)"),
            ("0401", ["pwmWrite 21 58"], "tilt down  (59 = neutral)"),
            ("0202", ["digitalWrite 20 1"], "battery-change light on"),
            ("0202", ["softPwmWrite 27 50"], "firing on"),
            ("0101", ["softPwmWrite 27 50"], None),     # no firing output on a car
        ]
        for code, calls, meaning in cases:
            with self.subTest(code=code, calls=calls):
                last = list(trace.changes(lines(*calls), code))[-1]
                if meaning is None:
                    self.assertNotIn("#", last)
                else:
                    self.assertTrue(last.endswith("# " + meaning), last)

    def test_lines_that_are_not_calls_are_skipped(self):
        out = list(trace.changes(["", "garbage", "1766304000.1 pwmWrite x 3", "1766304000.2 pwmWrite 2 80"], "0202"))
        self.assertEqual(len(out), 1)


class Indicators(unittest.TestCase):
    def channel(self, code, name, *calls):
        return next(c for c in state_after(code, *calls)["channels"] if c["name"] == name)

    def test_channel_states(self):
        cases = [
            ("0101", "throttle", ["pwmWrite 21 75"], "neutral"),
            ("0101", "throttle", ["pwmWrite 21 55"], "forward"),
            ("0101", "throttle", ["pwmWrite 21 89"], "back"),
            ("0101", "steering", ["pwmWrite 2 25"], "right"),
            # the 0102 driver: a high direction line inverts the duty
            ("0102", "throttle", ["digitalWrite 26 1", "pwmWrite 21 1000"], "neutral"),
            ("0102", "throttle", ["digitalWrite 26 1", "pwmWrite 21 300"], "forward"),
            ("0102", "throttle", ["digitalWrite 26 0", "pwmWrite 21 0"], "neutral"),
            ("0102", "throttle", ["digitalWrite 26 0", "pwmWrite 21 600"], "back"),
            ("0202", "motor-right", ["pwmWrite 2 60"], "back"),
            ("0401", "pan", ["pwmWrite 2 59"], "neutral"),
            ("0401", "tilt", ["pwmWrite 21 67"], "up"),
            ("0203", "motor-left", [], "off"),
        ]
        for code, name, calls, state in cases:
            with self.subTest(code=code, calls=calls):
                self.assertEqual(self.channel(code, name, *calls)["state"], state)

    def test_alarm_lights_and_fire(self):
        self.assertEqual(state_after("0202", "digitalWrite 16 1")["alarm"], "warning")
        s = state_after("0202", "digitalWrite 16 1", "digitalWrite 20 1", "digitalWrite 22 1", "softPwmWrite 27 50")
        self.assertEqual((s["alarm"], s["buzzer"], s["fire"]), ("critical", "on", "on"))
        self.assertNotIn("fire", state_after("0101", "softPwmWrite 27 50"))


class Ids(unittest.TestCase):
    def test_id_rules(self):
        cases = [("SM010100000001", "0101", True), ("AB040112345678", "0401", True),
                 ("SM010100000001", "0202", False), ("SM01010000001", "0101", False),
                 ("SM0101000000012", "0101", False), ("SM0101-0000001", "0101", False),
                 ("SM0101 0000001", "0101", False)]
        for device_id, code, ok in cases:
            with self.subTest(device_id=device_id):
                self.assertEqual(board.id_problem(device_id, code) is None, ok)


if __name__ == "__main__":
    unittest.main()
