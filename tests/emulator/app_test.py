"""examples/app.py against an emulated vehicle of one model: it must finish with
status 0, the board must have driven and then stopped (and fired, on a tank),
and every message on the broker, the app's commands included, must follow
docs/asyncapi.yaml.

   app_test.py MODEL MQTT_VERSION"""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulated import SOURCE, Emulator  # noqa: E402
from wire import Contract  # noqa: E402

APP = os.path.join(SOURCE, "examples", "app.py")
APP_S = 120
# what the board must show, in this order: moving, then the stop (and a shot)
MOVING = r"(?!75$)\d+"
EXPECTED = {
    "0101": ["pwmWrite 21 68", "pwmWrite 21 75"],
    "0103": ["pwmWrite 2 " + MOVING, "pwmWrite 2 75"],
    "0104": ["pwmWrite 21 " + MOVING, "pwmWrite 21 75"],
    "0202": ["pwmWrite 2 84", "pwmWrite 2 75", "softPwmWrite 27 50", "softPwmWrite 27 0"],
}
CAR = ["online", "heartbeat", "drive", "scan", "sound"]
LINES = {"0101": CAR, "0103": CAR, "0104": CAR, "0202": CAR + ["fire", "turret"]}


def in_order(trace, wanted):
    calls = [l.split(" ", 1)[1] for l in trace if " " in l]
    at = 0
    for w in wanted:
        found = [i for i in range(at, len(calls)) if re.fullmatch(w, calls[i])]
        if not found:
            return "%s does not follow the calls before it" % w
        at = found[0] + 1
    return None


def main():
    model, version = sys.argv[1], sys.argv[2]
    emu = Emulator(model)
    failures = []
    try:
        emu.wait_ready()
        emu.connect()
        start = len(emu.trace_lines())
        out = subprocess.run([sys.executable, APP, "--emulator", emu.root, "--mqtt", version],
                             capture_output=True, text=True, timeout=APP_S)
        print(out.stdout + out.stderr)
        if out.returncode != 0:
            failures.append("examples/app.py ended with status %d" % out.returncode)
        said = [l.split()[0] for l in out.stdout.splitlines() if l.strip()]
        if said != LINES[model]:
            failures.append("the app's steps were %s, not %s" % (said, LINES[model]))
        wrong = in_order(emu.trace_lines()[start:], EXPECTED[model])
        if wrong:
            failures.append("the board: " + wrong)
        failures.extend(emu.wire_problems(Contract()))
    except (AssertionError, subprocess.TimeoutExpired) as e:
        failures.append(str(e))
    finally:
        emu.stop_into(failures)
    return emu.conclude(failures, "examples/app.py drove %s over MQTT %s" % (model, version))


if __name__ == "__main__":
    sys.exit(main())
