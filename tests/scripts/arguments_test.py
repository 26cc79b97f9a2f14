"""Every script of the repository answers --help (its usage on standard
output, exit 0) and refuses an unknown option, a surplus argument or a
CAR_JOBS that is not a number (its usage or the variable on standard error,
exit 2), all before it builds, installs or starts anything: cmake, ctest,
apt-get, sudo, npm, mosquitto and the compilers are stand-ins here that record
being called. CAR_JOBS sets the jobs of the builds and test runs."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QUICK_S = 30      # a bound for a loaded machine: nothing is built, so it takes a second
NPROC = len(os.sched_getaffinity(0))  # what nproc counts: the processors this process may use

# script, an unknown option, a surplus argument (after what the script takes)
SCRIPTS = [
    ("scripts/bench", ["--fast"], ["--process", "--quick", "extra"]),
    ("scripts/bench", ["--fleet", "10", "--storm"], ["--fleet", "10", "--brokers", "2", "extra"]),
    ("scripts/broker", ["--port"], ["folder", "user", "password", "extra"]),
    ("scripts/build", ["--release"], ["--sanitize", "address", "extra"]),
    ("scripts/check-board-link", ["--loose"], ["exe", "lib", "--exact", "extra"]),
    ("scripts/fuzz", ["--seconds"], ["dispatch", "10", "extra"]),
    ("scripts/provision", ["--stdout"], ["SM020200000001", "--out", "env", "extra"]),
    ("scripts/install-deps", ["--all"], ["extra"]),
    ("scripts/package", ["--arm64"], ["--arch", "amd64", "build"]),
    ("scripts/repo", ["init", "--sign"], ["init", "folder", "extra"]),
    ("scripts/rollout", ["--fast"], ["1.4.0", "2.0", "--fleet", "fleet.json"]),
    ("scripts/rollout", ["status", "--quick"], ["status", "extra", "--fleet", "fleet.json"]),
    ("scripts/run", ["--speed"], ["0202", "0101"]),
    ("scripts/test", ["--sanitise"], ["--target", "aarch64", "-R", "Startup", "extra"]),
    ("scripts/trace", ["--follow"], ["extra"]),
    ("deploy/install", ["--force"], ["a.deb", "b.deb"]),
    (".ci/run", ["--quick"], ["extra"]),
    ("tests/package/check", ["--quick"], ["dist", "amd64", "i386"]),
    ("deploy/car-master-sim", ["--model"], ["0101", "0202"]),
    ("deploy/car-master-update", ["--now"], ["run", "extra"]),
]
# the name a script gives itself where that is not its path in the repository
INSTALLED_AS = {"deploy/car-master-sim": "car-master-sim", "deploy/car-master-update": "car-master-update"}

# Scripts that build or run tests, and the jobs they use when CAR_JOBS is unset.
JOBS = [
    ("scripts/build", [], {"cmake --build": NPROC}),
    ("scripts/test", ["-R", "Startup"], {"cmake --build": NPROC, "ctest --test-dir": 6 if NPROC < 3 else 2 * NPROC}),
]

STAND_IN = """#!/bin/sh
echo "$(basename "$0") $*" >>"$CAR_STAND_IN_LOG"
# ctest's own help is what scripts/test checks ctest's options against
[ "$(basename "$0") $*" = "ctest --help" ] && exec "$CAR_REAL_CTEST" --help
[ "$(basename "$0") $1" = "cmake -S" ] && echo "-- car-master: board sim, logger bundled"
exit "${CAR_STAND_IN_STATUS:-1}"
"""


class Scripts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="car-scripts-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        for tool in ("cmake", "ctest", "make", "apt-get", "sudo", "npm", "mosquitto", "mosquitto_passwd",
                     "dpkg-deb", "cc", "c++", "gcc", "g++", "clang-14", "clang++-14", "qemu-aarch64-static",
                     "lintian", "setpriv"):
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as f:
                f.write(STAND_IN)
            os.chmod(path, 0o755)
        self.log = os.path.join(self.dir, "called.log")
        self.env = {k: v for k, v in os.environ.items() if k not in ("CAR_JOBS", "CAR_MASTER_BIN")}
        self.env.update(PATH=bin_dir + ":" + os.environ["PATH"], CAR_STAND_IN_LOG=self.log,
                        CAR_REAL_CTEST=shutil.which("ctest") or "ctest",
                        CAR_DIST_DIR=os.path.join(self.dir, "dist"), CAR_RUN_ROOT=os.path.join(self.dir, "run"))

    def run_script(self, script, args, **env):
        e = dict(self.env, **env)
        return subprocess.run([os.path.join(SOURCE, script)] + args, env=e, capture_output=True, text=True,
                              timeout=QUICK_S, stdin=subprocess.DEVNULL)

    def called(self):
        try:
            with open(self.log) as f:
                return [l for l in f.read().splitlines() if l != "ctest --help"]
        except FileNotFoundError:
            return []

    def test_help_and_refusals(self):
        for script, unknown, surplus in SCRIPTS:
            with self.subTest(script=script, case="--help"):
                r = self.run_script(script, ["--help"])
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                name = INSTALLED_AS.get(script, script)
                self.assertRegex(r.stdout, r"^usage: (sudo )?%s" % name)
            for case, args in (("unknown option", unknown), ("surplus argument", surplus)):
                with self.subTest(script=script, case=case, args=args):
                    r = self.run_script(script, args)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertEqual(r.stdout, "")
                    self.assertIn("usage: ", r.stderr)
                    self.assertIn(name + ": ", r.stderr)
            self.assertEqual(self.called(), [], "%s built, installed or started something" % script)

    def test_a_refusal_names_what_is_wrong(self):
        for script, args, named in (("scripts/bench", ["--fleet", "0"], "from 1 on, not '0'"),
                                    ("scripts/bench", ["--fleet", "5000"], "N from 1 to 2000"),
                                    ("scripts/bench", ["--fleet", "10", "--colour"], "--colour"),
                                    ("scripts/bench", ["--process", "--fast"], "--fast"),
                                    ("scripts/provision", ["SM020200000001", "--force"], "--force goes with --out")):
            with self.subTest(script=script, args=args):
                r = self.run_script(script, args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                first = r.stderr.splitlines()[0]
                self.assertIn(named, first)
        self.assertEqual(self.called(), [])

    def test_a_car_jobs_that_is_not_a_number_is_refused(self):
        for script, args in (("scripts/build", []), ("scripts/test", []), ("scripts/run", ["0202"]),
                             ("scripts/fuzz", []), ("scripts/bench", []), ("scripts/package", [])):
            for value in ("many", "0", "-3"):
                with self.subTest(script=script, CAR_JOBS=value):
                    r = self.run_script(script, args, CAR_JOBS=value)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn("CAR_JOBS", r.stderr)
        self.assertEqual(self.called(), [])

    def test_car_jobs_caps_builds_and_test_runs(self):
        for script, args, defaults in JOBS:
            for car_jobs in (None, "3"):
                with self.subTest(script=script, CAR_JOBS=car_jobs):
                    if os.path.exists(self.log):
                        os.remove(self.log)
                    env = {"CAR_STAND_IN_STATUS": "0"}
                    if car_jobs:
                        env["CAR_JOBS"] = car_jobs
                    r = subprocess.run([os.path.join(SOURCE, script)] + args, env=dict(self.env, **env),
                                       capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    for command, default in defaults.items():
                        lines = [l for l in self.called() if l.startswith(command + " ")]
                        self.assertEqual(len(lines), 1, self.called())
                        jobs = lines[0].split(" -j ")[1].split()[0]
                        self.assertEqual(int(jobs), int(car_jobs or default), lines[0])


if __name__ == "__main__":
    unittest.main()
