"""Small questions scripts/run asks before it starts anything:
   cli.py models             the model codes with what each model is
   cli.py check MODEL ID     exit 2 with a message when MODEL or ID will not do
   cli.py sensors MODEL      the sensor file a fresh run folder starts with"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board  # noqa: E402


def main(argv):
    if argv[:1] == ["models"]:
        for m in board.MODELS:
            print("  %s  %s" % (m["code"], m["text"]))
        return 0
    if argv[:1] == ["check"] and len(argv) == 3:
        code, device_id = argv[1], argv[2]
        if board.model(code) is None:
            print("scripts/run: unknown model %r; the models are %s (see --help)"
                  % (code, ", ".join(m["code"] for m in board.MODELS)), file=sys.stderr)
            return 2
        problem = board.id_problem(device_id, code)
        if problem:
            print("scripts/run: --id %r: %s (e.g. SM%s00000002)" % (device_id, problem, code), file=sys.stderr)
            return 2
        return 0
    if argv[:1] == ["sensors"] and len(argv) == 2:
        # a tank's turret sensor stands at 180 degrees (2.5 V on input 2)
        turret = 2.5 if board.has_fire(argv[1]) else 0.0
        print(json.dumps({"bus_voltage": 12.0, "current": 0.5, "adc": [0.0, 0.0, turret, 0.0],
                          "ina226_present": True, "ads1115_present": True}))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
