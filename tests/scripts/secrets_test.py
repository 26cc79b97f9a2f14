"""Files that hold a secret are private from their creation on: another local
account (a uid that is neither root nor the files' owner) tries to read them
over and over while scripts/provision, scripts/broker and scripts/fleet write
them, and once more after, and gets nothing. A file the other account may read (beside them)
shows that it would see one that was readable, if only for a moment."""

import grp
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONTROLLER = os.environ.get("CAR_MASTER_BIN", os.path.join(SOURCE, "build", "car-master"))
OTHER_UID = 65534          # nobody: neither root nor the owner of anything here
RUN_S = 60                 # bounds of a script run on a loaded machine
PRY_ATTEMPTS = 10000000     # bounds of the other account's reading
PRY_S = 120


class Prying:
    """A child process under another account that reads the given files as
    fast as it can until stopped; what it could read, per file."""

    def __init__(self, paths):
        self.paths = list(paths)
        self.read, write = os.pipe()
        self.stop_r, self.stop_w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # the child: drop to the other account, then read
            try:
                os.close(self.read)
                os.close(self.stop_w)
                os.setgroups([])
                os.setresgid(OTHER_UID, OTHER_UID, OTHER_UID)
                os.setresuid(OTHER_UID, OTHER_UID, OTHER_UID)
                os.set_blocking(self.stop_r, False)
                seen = set()

                def attempt():
                    for i, path in enumerate(self.paths):
                        try:
                            with open(path, "rb") as f:
                                if f.read():
                                    seen.add(i)
                        except OSError:
                            pass
                end = time.monotonic() + PRY_S
                for _ in range(PRY_ATTEMPTS):
                    attempt()
                    if time.monotonic() > end:
                        break
                    try:
                        os.read(self.stop_r, 1)
                        break          # the writers are done
                    except BlockingIOError:
                        pass
                os.set_blocking(self.stop_r, True)
                os.read(self.stop_r, 1)
                attempt()              # and once they are done
                os.write(write, (",".join(str(i) for i in sorted(seen)) + "\n").encode())
                os._exit(0)
            except BaseException:
                os._exit(1)
        os.close(write)
        os.close(self.stop_r)

    def finish(self):
        """Stops the reading (after one more round) and returns the paths it could read."""
        os.write(self.stop_w, b"x")
        os.close(self.stop_w)
        with os.fdopen(self.read) as f:
            line = f.read()
        _, status = os.waitpid(self.pid, 0)
        if status != 0:
            raise AssertionError("the other account's reader failed")
        return {self.paths[int(i)] for i in line.strip().split(",") if i}


@unittest.skipUnless(os.geteuid() == 0, "another account needs root to be taken")
class Secrets(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="car-secrets-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)   # the other account may look in: only the files' modes keep it out
        self.public = os.path.join(self.dir, "public")
        with open(self.public, "w") as f:
            f.write("anyone may read this\n")
        os.chmod(self.public, 0o644)

    def provision(self, *args):
        return subprocess.run([os.path.join(SOURCE, "scripts/provision"), "SM020200000001"] + list(args),
                              capture_output=True, text=True, timeout=RUN_S, stdin=subprocess.DEVNULL)

    def assert_private(self, path, mode=0o600, group=None):
        info = os.stat(path)
        self.assertEqual(oct(info.st_mode & 0o777), oct(mode), path)
        self.assertEqual(info.st_uid, os.geteuid(), path)
        if group is not None:
            self.assertEqual(grp.getgrgid(info.st_gid).gr_name, group, path)

    def test_provision_writes_the_settings_and_the_password_file_private(self):
        out = os.path.join(self.dir, "car-master.env")
        passwd = os.path.join(self.dir, "passwd")
        pry = Prying([out, passwd, self.public])
        first = self.provision("--out", out, "--password-file", passwd, "--broker", "fleet.example.com")
        runs = [first] + [self.provision("--out", out, "--force", "--password-file", passwd) for _ in range(5)]
        seen = pry.finish()
        for r in runs:
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "")
        self.assertEqual(seen, {self.public}, "the other account read a secret")
        self.assert_private(out)
        with open(out) as f:
            settings = f.read()
        self.assertRegex(settings, r"\nCAR_MQTT_PASSWORD=[0-9a-f]{40}\n")
        # where the broker's group exists, the password file is the broker's to read
        try:
            grp.getgrnam("mosquitto")
            self.assert_private(passwd, 0o640, "mosquitto")
        except KeyError:
            self.assert_private(passwd, 0o600)
            self.assertIn("0600", first.stderr)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".")], [], "a staged file was left")

        # an existing file is kept unless --force, and nothing is changed
        with open(passwd, "rb") as f:
            accounts = f.read()
        r = self.provision("--out", out, "--password-file", passwd)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--force", r.stderr)
        with open(out) as f:
            self.assertEqual(f.read(), settings)
        with open(passwd, "rb") as f:
            self.assertEqual(f.read(), accounts)

    def test_provision_refuses_bad_use(self):
        for args in (["--out"], ["--force"], ["--out", self.dir], ["--out", os.path.join(self.dir, "no", "env")],
                     ["--out", os.path.join(self.dir, "env"), "--force", "extra"]):
            with self.subTest(args=args):
                r = self.provision(*args, "--password-file", os.path.join(self.dir, "passwd"))
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("usage: scripts/provision", r.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["public"], "bad use changed something")

    def test_the_brokers_configuration_and_accounts_are_private(self):
        # a bridge's password, as scripts/fleet --brokers 2 hands its venue broker
        bridge = os.path.join(self.dir, "bridge.conf")
        fd = os.open(bridge, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("connection venue\naddress 127.0.0.1:1\nremote_username bridge\n"
                    "remote_password bridge-secret\ntopic # both 0\n")
        folder = os.path.join(self.dir, "broker")
        os.mkdir(folder)
        os.chmod(folder, 0o755)
        conf, passwd = os.path.join(folder, "mosquitto.conf"), os.path.join(folder, "passwd")
        pry = Prying([conf, passwd, self.public])
        for _ in range(3):
            r = subprocess.run([os.path.join(SOURCE, "scripts/broker"), folder, "admin", "broker-secret",
                                "--conf", bridge], capture_output=True, text=True, timeout=RUN_S,
                               stdin=subprocess.DEVNULL)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(folder, "mosquitto.pid")) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        seen = pry.finish()
        self.assertEqual(seen, {self.public}, "the other account read a secret")
        self.assert_private(conf)
        self.assert_private(passwd)
        with open(conf) as f:
            self.assertIn("remote_password bridge-secret", f.read())

    def test_the_fleets_files_are_private(self):
        """scripts/fleet --brokers 2: the accounts (written in the clear, then
        hashed), the bridge's password in the venue broker's configuration, the
        fleet account's password."""
        root = os.path.join(self.dir, "fleet")
        secret = ["fleet-password", "broker-accounts", "venue-bridge.conf", "broker/passwd",
                  "broker/mosquitto.conf", "venue-broker/mosquitto.conf"]
        pry = Prying([os.path.join(root, name) for name in secret] + [self.public])
        env = dict(os.environ, CAR_MASTER_BIN=CONTROLLER)
        fleet = subprocess.Popen([os.path.join(SOURCE, "scripts/fleet"), "1", "--brokers", "2", "--root", root],
                                 env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            started = os.path.join(root, "venue-broker", "mosquitto.pid")   # the last of them written
            end = time.monotonic() + RUN_S
            while time.monotonic() < end and not os.path.exists(started) and fleet.poll() is None:
                time.sleep(0.1)
            self.assertTrue(os.path.exists(started), "the fleet's venue broker did not start")
        finally:
            os.killpg(fleet.pid, signal.SIGTERM)
            fleet.wait(RUN_S)
        seen = pry.finish()
        self.assertEqual(seen, {self.public}, "the other account read a secret")
        for name in ("fleet-password", "broker-accounts", "venue-bridge.conf", "venue-broker/mosquitto.conf"):
            self.assert_private(os.path.join(root, name))
        with open(os.path.join(root, "venue-broker", "mosquitto.conf")) as f:
            self.assertIn("remote_password ", f.read())


if __name__ == "__main__":
    unittest.main()
