"""Follows the simulated board's trace of a run folder and prints each output
call that changes a value, with what it means on the vehicle's model. The idle
stop rewrites every output ten times a second; those repeats are left out."""

import argparse
import json
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board as boardmod  # noqa: E402
from follow import follow  # noqa: E402


def model_of(root):
    try:
        with open(os.path.join(root, "emulator.json"), encoding="utf-8") as f:
            return json.load(f)["vehicle"]["model"]
    except (OSError, ValueError, KeyError, TypeError):
        pass
    try:
        with open(os.path.join(root, "home/orangepi/car/master/Deviceld.txt"), encoding="utf-8") as f:
            return f.readline().strip()[2:6]
    except OSError:
        return ""


def changes(lines, code):
    """Yields the printed form of every line that changes a value."""
    b = boardmod.Board()
    last = {}
    for line in lines:
        r = b.apply(line)
        if r is None:
            continue
        t, call, args, changed = r
        # calls that set no pin value (wiringPiSetup) are printed whenever they come
        key = (call, args[0]) if args else (call, t)
        if not changed or last.get(key) == tuple(args[1:]):
            continue
        last[key] = tuple(args[1:])
        stamp = time.strftime("%H:%M:%S", time.localtime(t)) + ".%03d" % int((t % 1) * 1000)
        text = " ".join([call] + [str(a) for a in args])
        meaning = boardmod.describe(code, call, args, b)
        yield "%s %s%s" % (stamp, text, "  # " + meaning if meaning else "")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(prog="scripts/trace", description=__doc__)
    p.add_argument("--root", default=os.path.join(here, "..", "..", "run"),
                   help="the run folder of scripts/run (default run/ in the source tree)")
    p.add_argument("--once", action="store_true", help="print what the trace holds now and stop")
    a = p.parse_args()
    root = os.path.abspath(a.root)
    path = os.path.join(root, "sim/trace.log")
    if a.once and not os.path.exists(path):
        print("scripts/trace: no trace in %s" % root, file=sys.stderr)
        return 1
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    code = model_of(root)
    if a.once:
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    else:
        lines = follow(path, lambda: False)
    try:
        for out in changes(lines, code):
            print(out, flush=True)
    except BrokenPipeError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
