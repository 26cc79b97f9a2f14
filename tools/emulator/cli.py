"""Small questions scripts/run asks before it starts anything:
   cli.py models             the model codes with what each model is
   cli.py check MODEL ID     exit 2 with a message when MODEL or ID will not do
   cli.py sensors MODEL      the sensor file a fresh run folder starts with
   cli.py folder RUN MODEL ID VERSION
                             lays out the run folder RUN for vehicle ID
   cli.py env RUN PORT SETTINGS_PORT
                             the controller's settings in RUN, one NAME=VALUE a line
   cli.py models-check LIST NAME
                             exit 2 with a message (from NAME) when a model of the
                             comma-separated LIST is unknown"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import board  # noqa: E402
import runfolder  # noqa: E402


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
        print(json.dumps(runfolder.sensors(board.has_fire(argv[1]))))
        return 0
    if argv[:1] == ["folder"] and len(argv) == 5:
        run, code, device_id, version = argv[1:]
        source = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
        runfolder.prepare(run, device_id, board.has_fire(code), source, version, extra_dirs=("broker", "emulator"))
        return 0
    if argv[:1] == ["env"] and len(argv) == 4:
        for name, value in runfolder.environment(argv[1], int(argv[2]), int(argv[3])).items():
            print("%s=%s" % (name, value))
        return 0
    if argv[:1] == ["models-check"] and len(argv) == 3:
        known = [m["code"] for m in board.MODELS]
        for code in argv[1].split(","):
            if code not in known:
                print("%s: unknown model %r in --models; the models are %s"
                      % (argv[2], code, ", ".join(known)), file=sys.stderr)
                return 2
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
