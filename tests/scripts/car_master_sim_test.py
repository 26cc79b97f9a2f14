"""car-master-sim as installed (the controller beside it, the board library and
the stand-in in ../lib/car-master-sim): stopped by a signal, it leaves none of
what the controller started behind, the browser's stand-in (a `sleep 3600`
under `su`) included, and its status is the controller's."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONTROLLER = os.environ.get("CAR_MASTER_BIN", os.path.join(SOURCE, "build", "car-master"))
BROWSER_S = 60     # the camera page opens 5 s after the start; generous for a loaded machine
STOP_S = 20


def processes_naming(needle, prefix=False):
    """The pids of the processes whose environment holds `needle` (or a
    variable that starts with it)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                names = f.read().split(b"\0")
                if any(n.startswith(needle.encode()) if prefix else n == needle.encode() for n in names):
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Stop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="car-sim-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        bin_dir = os.path.join(self.dir, "usr", "bin")
        lib = os.path.join(self.dir, "usr", "lib", "car-master-sim")
        os.makedirs(bin_dir)
        os.makedirs(lib)
        shutil.copy(os.path.join(SOURCE, "deploy", "car-master-sim"), bin_dir)
        os.symlink(CONTROLLER, os.path.join(bin_dir, "car-master"))
        os.symlink(os.path.join(os.path.dirname(CONTROLLER), "sim-board", "libwiringPi.so"),
                   os.path.join(lib, "libwiringPi.so"))
        shutil.copy(os.path.join(SOURCE, "deploy", "car-master-sim-stand-in"), os.path.join(lib, "stand-in"))
        self.sim = os.path.join(bin_dir, "car-master-sim")
        self.addCleanup(self.kill_leftovers)

    def kill_leftovers(self):
        for pid in processes_naming("CAR_FAKE_ROOT=" + self.dir, prefix=True):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def test_a_stop_ends_the_browsers_stand_in(self):
        sims = {}
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):   # side by side, each below a root of its own
            root = os.path.join(self.dir, sig.name)
            env = {"PATH": "/usr/bin:/bin", "HOME": self.dir, "CAR_ROOT": root,
                   "CAR_MQTT_HOST": "127.0.0.1", "CAR_MQTT_PORT": "9", "CAR_SETTINGS_SERVER": "127.0.0.1:9",
                   "CAR_INTERNET_CHECK_HOST": "127.0.0.1"}
            sims[sig] = (root, subprocess.Popen([self.sim, "0101"], env=env, stdin=subprocess.DEVNULL,
                                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for sig, (root, sim) in sims.items():
            with self.subTest(signal=sig.name):
                mine = "CAR_FAKE_ROOT=" + root
                su_log = os.path.join(root, "fakes", "su.log")
                end = time.monotonic() + BROWSER_S
                while time.monotonic() < end and not (os.path.exists(su_log) and os.path.getsize(su_log) > 0):
                    time.sleep(0.2)
                self.assertTrue(os.path.exists(su_log), "the browser never started")
                self.assertNotEqual([p for p in processes_naming(mine) if p != sim.pid], [],
                                    "the browser's stand-in does not run")
                os.kill(sim.pid, sig)
                self.assertEqual(sim.wait(STOP_S), 0, "the controller's orderly end is the status")
                self.assertEqual(processes_naming(mine), [], "left behind")


if __name__ == "__main__":
    unittest.main()
