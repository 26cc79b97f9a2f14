#!/usr/bin/python3
"""A stand-in for systemctl inside tests/package/sandbox: the controller's
service as systemd would run it (Restart=always after a pause, its runtime
folder /run/car-master made afresh for every process and removed after it,
MainPID and NRestarts for `systemctl show`), every other call recorded and
answered as a running systemd would. Its state is in /run/fake-systemd/.

If /run/fake-systemd/kill-on-restart exists when car-master.service is
(re)started, the caller's whole process group is killed first (the file is
removed): a power cut in the middle of the maintainer script that restarts the
controller, i.e. of dpkg and of whatever ran it."""

import os
import shutil
import signal
import subprocess
import sys
import time

STATE = "/run/fake-systemd"
UNIT = "car-master.service"
RESTART_PAUSE_S = 0.3  # RestartSec=, shortened for the test


def path(name):
    return os.path.join(STATE, name)


def read(name, default="0"):
    try:
        with open(path(name)) as f:
            return f.read().strip() or default
    except OSError:
        return default


def write(name, value):
    with open(path(name) + ".new", "w") as f:
        f.write(str(value))
    os.rename(path(name) + ".new", path(name))


def supervise():
    """The service's main loop: run the controller, count and pause after each end, for ever."""
    def stop(signum, frame):
        child = int(read("main.pid"))
        if child:
            try:
                os.kill(child, signal.SIGTERM)
            except ProcessLookupError:
                pass
        write("main.pid", 0)
        shutil.rmtree("/run/car-master", ignore_errors=True)
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    while True:
        shutil.rmtree("/run/car-master", ignore_errors=True)
        os.mkdir("/run/car-master", 0o700)
        with open(path("car-master.log"), "a") as log:
            child = subprocess.Popen(["/usr/bin/car-master"], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        write("main.pid", child.pid)
        child.wait()
        write("main.pid", 0)
        shutil.rmtree("/run/car-master", ignore_errors=True)
        time.sleep(RESTART_PAUSE_S)
        write("nrestarts", int(read("nrestarts")) + 1)


def stop_service():
    supervisor = int(read("supervisor.pid"))
    if supervisor:
        try:
            os.kill(supervisor, signal.SIGTERM)
            for _ in range(100):
                os.kill(supervisor, 0)
                time.sleep(0.05)
        except ProcessLookupError:
            pass
    write("supervisor.pid", 0)
    write("main.pid", 0)


def start_service():
    if os.path.exists(path("kill-on-restart")):
        os.remove(path("kill-on-restart"))
        os.killpg(os.getpgid(0), signal.SIGKILL)
    stop_service()
    write("nrestarts", 0)
    with open(path("car-master.log"), "a") as log:
        supervisor = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--supervise"],
                                      stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    write("supervisor.pid", supervisor.pid)


def main(argv):
    os.makedirs(STATE, exist_ok=True)
    if argv == ["--supervise"]:
        supervise()
    with open(path("calls"), "a") as f:
        f.write(" ".join(argv) + "\n")
    words = [a for a in argv if not a.startswith("-")]
    properties = [a.split("=", 1)[1] for a in argv if a.startswith("--property=")]
    if not words:
        return 0
    verb, units = words[0], words[1:]
    if verb in ("start", "restart") and UNIT in units:
        start_service()
    elif verb == "stop" and UNIT in units:
        stop_service()
    elif verb == "show" and UNIT in units:
        values = {"MainPID": read("main.pid"), "NRestarts": read("nrestarts")}
        for name in properties or values:
            print("%s=%s" % (name, values.get(name, "")))
    elif verb == "is-enabled":
        print("enabled")
    elif verb == "is-active" and UNIT in units:
        running = int(read("main.pid")) != 0
        print("active" if running else "inactive")
        return 0 if running else 3
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
