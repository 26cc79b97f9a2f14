"""The simulated board as the emulator sees it: the models, the trace of output
calls, and what each output means on each model.

The trace is one line per output call ("<epoch seconds> <call> <int args...>").
`Board` keeps the last value of every pin from it; `describe` turns one call
into the words a person reads ("throttle: forward"), and `views` turns the
whole state into the indicators the live page draws.
"""

# What each key of the page drives, by kind of model. A tank's command moves one
# track: modes 1 and 2 the right one (pin 2), modes 3 and 4 the left one
# (pin 21), in the direction opposite to (3) or the same as (4) the right
# track's last mode 1 or 2, which the vehicle remembers. The page names the
# direction that follows from the last mode 1 or 2 it saw ("{same}" and
# "{other}"), and its W/A/S/D keys send the pairs an app combines.
CAR_CONTROLS = {"ArrowUp": "forward", "ArrowDown": "back", "ArrowLeft": "steer left", "ArrowRight": "steer right"}
TANK_CONTROLS = {
    "ArrowUp": "right track forward", "ArrowDown": "right track back",
    "ArrowLeft": "left track {other}", "ArrowRight": "left track {same}",
    "w": "both tracks forward", "s": "both tracks back",
    "a": "spin left: right forward, left back", "d": "spin right: right back, left forward",
}
# The pairs of drive modes the W/A/S/D keys send on a tank, in this order, every 100 ms.
TANK_PAIRS = {"w": [1, 4], "s": [2, 4], "a": [1, 3], "d": [2, 3]}

# Model code, what the vehicle is, and its moving outputs. Every channel is a
# hardware PWM pin with a kind that says how its value moves the hardware:
#   esc    speed controller, 75 (1.5 ms) = stop; `below`/`above` name the two ways
#   servo  steering servo on range 1000, 75 = 90 degrees (straight ahead)
#   dutydir motor driver: duty 0..1000 on the pin, direction on `dir_pin`
#   ptz    hobby servo on range 1024, 0..270 degrees; 59 = the 90 degree centre
MODELS = [
    {"code": "0101", "kind": "steered car",
     "text": "steered car: servo-style speed controller (pin 21) and steering servo (pin 2)",
     "channels": [{"name": "throttle", "pin": 21, "kind": "esc", "below": "forward", "above": "back"},
                  {"name": "steering", "pin": 2, "kind": "servo"}],
     "controls": CAR_CONTROLS},
    {"code": "0102", "kind": "steered car",
     "text": "steered car: duty-and-direction motor driver (pin 21, direction pin 26) and steering servo (pin 2)",
     "channels": [{"name": "throttle", "pin": 21, "kind": "dutydir", "dir_pin": 26},
                  {"name": "steering", "pin": 2, "kind": "servo"}],
     "controls": CAR_CONTROLS},
    {"code": "0103", "kind": "two-channel car",
     "text": "two-channel car: speed controllers on pins 21 and 2, turns remember the last direction",
     "channels": [{"name": "motor-left", "pin": 21, "kind": "esc", "below": "left", "above": "right"},
                  {"name": "motor-right", "pin": 2, "kind": "esc", "below": "forward", "above": "back"}],
     "controls": {"ArrowUp": "forward (pin 2)", "ArrowDown": "back (pin 2)",
                  "ArrowLeft": "turn: pin 21, left after forward", "ArrowRight": "turn: pin 21, right after forward"}},
    {"code": "0104", "kind": "two-channel car",
     "text": "two-channel car: drive on pin 21, turn on pin 2, no direction memory",
     "channels": [{"name": "motor-left", "pin": 21, "kind": "esc", "below": "forward", "above": "back"},
                  {"name": "motor-right", "pin": 2, "kind": "esc", "below": "left", "above": "right"}],
     "controls": {"ArrowUp": "forward (pin 21)", "ArrowDown": "back (pin 21)",
                  "ArrowLeft": "turn left (pin 2)", "ArrowRight": "turn right (pin 2)"}},
    {"code": "0202", "kind": "tank",
     "text": "tracked tank: two track channels (21, 2), firing output with recoil (pin 27), turret-angle sensor, fast telemetry",
     "channels": [{"name": "motor-left", "label": "left track", "pin": 21, "kind": "esc", "below": "back", "above": "forward"},
                  {"name": "motor-right", "label": "right track", "pin": 2, "kind": "esc", "below": "back", "above": "forward"}],
     "controls": TANK_CONTROLS, "pairs": TANK_PAIRS, "left_offset": 20},
    {"code": "0203", "kind": "tank",
     "text": "tracked tank: two track channels (21, 2), firing output with recoil (pin 27), turret-angle sensor",
     "channels": [{"name": "motor-left", "label": "left track", "pin": 21, "kind": "esc", "below": "back", "above": "forward"},
                  {"name": "motor-right", "label": "right track", "pin": 2, "kind": "esc", "below": "back", "above": "forward"}],
     "controls": TANK_CONTROLS, "pairs": TANK_PAIRS, "left_offset": 15},
    {"code": "0401", "kind": "pan-tilt head",
     "text": "camera pan-tilt head: pan servo (pin 2) and tilt servo (pin 21)",
     "channels": [{"name": "pan", "pin": 2, "kind": "ptz", "below": "left", "above": "right"},
                  {"name": "tilt", "pin": 21, "kind": "ptz", "below": "down", "above": "up"}],
     "controls": {"ArrowUp": "tilt up a step", "ArrowDown": "tilt down a step",
                  "ArrowLeft": "pan left a step", "ArrowRight": "pan right a step"}},
]

FIRE_PIN = 27          # soft PWM on the tanks: duty 50 while firing
ALARM_PINS = {16: "warning light", 20: "battery-change light", 22: "buzzer"}
ESC_NEUTRAL = 75       # 1.5 ms of a 20 ms frame in 1000 steps
ESC_SPAN = 20          # the drive tables reach 75 +/- 20 at full speed
PTZ_NEUTRAL = 59       # 90 degrees as the head's duty formula truncates it


def model(code):
    for m in MODELS:
        if m["code"] == code:
            return m
    return None


def has_fire(code):
    m = model(code)
    return m is not None and m["kind"] == "tank"


def id_problem(device_id, code):
    """None when `device_id` is a usable id for model `code`, else the reason."""
    if len(device_id) != 14 or not device_id.isascii() or not device_id.isalnum():
        return "a device id is 14 letters and digits"
    if device_id[2:6] != code:
        return "characters 3 to 6 of the device id must be the model code %s" % code
    return None


class Board:
    """Pin state followed from trace lines."""

    def __init__(self):
        self.pins = {}   # pin -> {"mode":, "level":, "soft":, "soft_range":, "pwm":, "range":, "clock":}

    def pin(self, n):
        return self.pins.setdefault(n, {})

    def apply(self, line):
        """Applies one trace line; returns (time, call, args, changed) or None for a line
        that is not one. `changed` is false for a call that rewrites a value it already had."""
        parts = line.split()
        if len(parts) < 2:
            return None
        try:
            t = float(parts[0])
            args = [int(a) for a in parts[2:]]
        except ValueError:
            return None
        call = parts[1]
        fields = {"pinMode": ["mode"], "digitalWrite": ["level"], "pwmSetClock": ["clock"],
                  "pwmSetRange": ["range"], "pwmWrite": ["pwm"], "softPwmCreate": ["soft", "soft_range"],
                  "softPwmWrite": ["soft"]}.get(call)
        changed = True
        if fields is not None and len(args) == len(fields) + 1:
            p = self.pin(args[0])
            changed = any(p.get(name) != value for name, value in zip(fields, args[1:]))
            for name, value in zip(fields, args[1:]):
                p[name] = value
        return t, call, args, changed


def _channel_view(ch, board):
    p = board.pins.get(ch["pin"], {})
    value = p.get("pwm")
    view = {"name": ch["name"], "pin": ch["pin"], "value": value, "state": "neutral", "level": 0.0}
    if value is None:
        view["state"] = "off"
        view["text"] = "not set up"
        return view
    kind = ch["kind"]
    if kind == "esc":
        view["neutral"] = ESC_NEUTRAL
        level = max(-1.0, min(1.0, (value - ESC_NEUTRAL) / ESC_SPAN))
        if value != ESC_NEUTRAL:
            view["state"] = ch["above"] if value > ESC_NEUTRAL else ch["below"]
        view["text"] = "%d (%s%s)" % (value, view["state"],
                                      "" if value == ESC_NEUTRAL else " %d%%" % round(abs(level) * 100))
    elif kind == "servo":
        # pulse = angle / 90 + 0.5 ms in a 20 ms frame of 1000 steps
        angle = (value * 20.0 / 1000 - 0.5) * 90
        level = max(-1.0, min(1.0, (90 - angle) / 90))
        view["neutral"] = ESC_NEUTRAL
        view["angle"] = round(angle, 1)
        if value != ESC_NEUTRAL:
            view["state"] = "left" if angle > 90 else "right"
        view["text"] = "%d (%.0f deg, %s)" % (value, angle, view["state"])
    elif kind == "dutydir":
        forward = board.pins.get(ch["dir_pin"], {}).get("level") == 1
        # the driver reads the duty inverted while the direction line is high
        speed = (1000 - value) / 1000 if forward else value / 1000
        level = speed if forward else -speed
        view["neutral"] = 0
        if speed > 0:
            view["state"] = "forward" if forward else "back"
        view["text"] = "%d, pin %d %s (%s %d%%)" % (value, ch["dir_pin"], "high" if forward else "low",
                                                   view["state"], round(speed * 100))
    else:  # ptz: pulse = angle * 2 / 270 + 0.5 ms in a 20 ms frame of 1024 counts
        angle = (value * 20.0 / 1024 - 0.5) * 135
        level = max(-1.0, min(1.0, (angle - 90) / 60))
        view["neutral"] = PTZ_NEUTRAL
        view["angle"] = round(angle, 1)
        if value != PTZ_NEUTRAL:
            view["state"] = ch["above"] if value > PTZ_NEUTRAL else ch["below"]
        view["text"] = "%d (%.0f deg%s)" % (value, angle, ", centre" if value == PTZ_NEUTRAL else "")
    view["level"] = round(level, 3)
    return view


def views(code, board):
    """The indicators of the live page, from the pin state of model `code`."""
    m = model(code)
    out = {"channels": [_channel_view(ch, board) for ch in m["channels"]] if m else []}
    level = {n: board.pins.get(n, {}).get("level", 0) for n in ALARM_PINS}
    out["alarm"] = "critical" if level[20] else ("warning" if level[16] else "off")
    out["buzzer"] = "on" if level[22] else "off"
    if has_fire(code):
        out["fire"] = "on" if board.pins.get(FIRE_PIN, {}).get("soft", 0) > 0 else "off"
    return out


def describe(code, call, args, board):
    """The meaning of one output call on model `code`, for a reader of the trace."""
    m = model(code)
    if not args:
        return ""
    pin = args[0]
    if call == "pwmWrite" and m:
        for ch in m["channels"]:
            if ch["pin"] == pin:
                v = _channel_view(ch, board)
                neutral = v.get("neutral")
                return "%s %s  (%s = neutral)" % (ch["name"], v["state"], neutral)
        return ""
    if call == "digitalWrite":
        if pin in ALARM_PINS:
            return "%s %s" % (ALARM_PINS[pin], "on" if args[1] else "off")
        if m and any(ch.get("dir_pin") == pin for ch in m["channels"]):
            return "drive direction %s" % ("forward" if args[1] else "back")
        return ""
    if call == "softPwmWrite" and pin == FIRE_PIN and has_fire(code):
        return "firing %s" % ("on" if args[1] > 0 else "off")
    if call == "pinMode":
        return {0: "input", 1: "output", 2: "hardware PWM"}.get(args[1], "") if len(args) > 1 else ""
    return ""
