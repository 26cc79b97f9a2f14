"""The README's five-minute tour, run as written: its first command block,
with the run folder of the test in place of run/. `scripts/run MODEL` is
started as a user would, in the background; every other line must end with
status 0, and the trace must show the tank driven, stopped and fired."""

import os
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulated import SOURCE, Emulator  # noqa: E402

README = os.path.join(SOURCE, "README.md")
STEP_S = 120


def tour():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("## A five-minute tour"):]
    block = section[section.index("```sh\n") + 6:]
    block = block[:block.index("```")]
    return [shlex.split(line, comments=True) for line in block.splitlines() if line.split("#")[0].strip()]


def main():
    steps = tour()
    first = steps[0]
    if first[:1] != ["scripts/run"]:
        print("FAIL: the tour does not begin with scripts/run: %s" % first)
        return 1
    emu = Emulator(first[1], extra=first[2:])
    failures = []
    outputs = []
    try:
        emu.wait_ready()
        for argv in steps[1:]:
            argv = [emu.root if a == "run" else a for a in argv]
            if argv[0] == "scripts/trace":
                argv += ["--root", emu.root]
            out = subprocess.run(argv, cwd=SOURCE, capture_output=True, text=True, timeout=STEP_S)
            print("$ %s\n%s%s" % (" ".join(argv), out.stdout, out.stderr))
            outputs.append(out.stdout)
            if out.returncode != 0:
                failures.append("%s ended with status %d" % (" ".join(argv), out.returncode))
        trace = outputs[-1] if outputs else ""
        for wanted in ("pwmWrite 2 84", "softPwmWrite 27 50"):
            if wanted not in trace:
                failures.append("the tour's trace does not show %s" % wanted)
    except (AssertionError, subprocess.TimeoutExpired) as e:
        failures.append(str(e))
    finally:
        emu.stop_into(failures)
    return emu.conclude(failures, "the README's tour, %d commands" % len(steps))


if __name__ == "__main__":
    sys.exit(main())
