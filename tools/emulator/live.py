"""What the live page of one emulated vehicle sees and changes, for the
companion of scripts/run and for scripts/fleet's drive pages alike:

- `Sensors`: the simulated board's sensor file and the thermal zone, changed by
  the page's sliders within checked ranges;
- `BoardFeed`: the board's outputs followed from the trace and published as the
  page's indicators (boardmod.views) at most 20 times a second.
"""

import json
import os
import threading
import time

import board as boardmod
from follow import follow

BOARD_PUBLISH_S = 0.05      # at most 20 board updates a second


def write_atomic(path, text):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


class Sensors:
    def __init__(self, sensors_path, thermal_path):
        self.path = sensors_path
        self.thermal = thermal_path
        self.lock = threading.Lock()

    def read(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                values = json.load(f)
            return values if isinstance(values, dict) else {}
        except (OSError, ValueError):
            return {}

    def change(self, changes):
        """Applies checked slider values to the sensor file (and the thermal zone); returns an error text or None."""
        with self.lock:
            values = self.read()
            for key, value in changes.items():
                if not isinstance(value, (int, float)) or isinstance(value, bool):
                    return "%s must be a number" % key
                if key == "bus_voltage" and 0 <= value <= 36:
                    values["bus_voltage"] = float(value)
                elif key == "current" and -20 <= value <= 20:
                    values["current"] = float(value)
                elif key == "turret_angle" and 0 <= value <= 360:
                    # the turret sensor gives 0..5 V on ADC input 2 for 0..360 degrees
                    adc = list(values.get("adc", [0.0, 0.0, 0.0, 0.0]))[:4]
                    adc += [0.0] * (4 - len(adc))
                    adc[2] = round(value * 5.0 / 360.0, 6)
                    values["adc"] = adc
                elif key == "cpu_temp" and -40 <= value <= 125:
                    write_atomic(self.thermal, "%d\n" % round(value * 1000))
                else:
                    return "%s is unknown or out of range" % key
            write_atomic(self.path, json.dumps(values) + "\n")
        return None


class BoardFeed:
    """Follows the trace at `trace_path` into a Board and hands its views for
    model `model()` to `publish(views)` whenever an output changed (the idle
    stop rewrites every output ten times a second: those rewrites are not
    changes). Runs two daemon threads until `stopping()` is true."""

    def __init__(self, trace_path, model, publish, stopping):
        self.trace_path = trace_path
        self.model = model
        self.publish = publish
        self.stopping = stopping
        self.board = boardmod.Board()
        self.dirty = threading.Event()
        self.fire_on_at = 0.0

    def start(self):
        for w in (self.watch_trace, self.publish_board):
            threading.Thread(target=w, daemon=True).start()
        return self

    def changed(self):
        """Publish the views again (a new session of the publisher, say)."""
        self.dirty.set()

    def watch_trace(self):
        for line in follow(self.trace_path, self.stopping):
            r = self.board.apply(line)
            if r is None:
                continue
            t, call, args, changed = r
            if not changed:
                continue
            if call == "softPwmWrite" and len(args) == 2 and args[0] == boardmod.FIRE_PIN and args[1] > 0:
                self.fire_on_at = t
            self.dirty.set()

    def publish_board(self):
        while not self.stopping():
            if not self.dirty.wait(0.2):
                continue
            self.dirty.clear()
            v = boardmod.views(self.model(), self.board)
            v["recoil"] = (time.time() - self.fire_on_at) < 0.25
            v["pins"] = {str(k): p for k, p in self.board.pins.items()}
            v["t"] = time.time()
            self.publish(v)
            time.sleep(BOARD_PUBLISH_S)
            if v["recoil"]:
                self.dirty.set()   # once more when the recoil is over
