"""A vehicle's journal reaches the log server by systemd's own forwarding, as
deploy/journal/ sets it up: the controller's records (its warnings and errors on
standard error, as journald keeps them for car-master.service) in a vehicle's
journal directory, systemd-journal-upload sending them over TLS on loopback to
systemd-journal-remote, and journalctl --directory finding them in the server's.
An upload that cannot verify the server's certificate sends nothing."""

import configparser
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tools", "emulator"))
import runfolder  # noqa: E402

SYSTEMD = "/lib/systemd"
JOURNAL = os.path.join(SOURCE, "deploy", "journal")
DEVICE_ID = "SM010100000001"
RECORDS_S = 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shipped(name, section):
    c = configparser.ConfigParser(interpolation=None)
    c.optionxform = str
    with open(os.path.join(JOURNAL, name)) as f:
        c.read_file(f)
    return dict(c[section])


def controller_records(folder):
    """What a controller writes to the journal: its standard error under systemd
    (JOURNAL_STREAM set), "<priority>text" lines. A run folder whose id file and
    backups are missing gives an error and a warning at once."""
    binary = os.environ.get("CAR_MASTER_BIN") or os.path.join(SOURCE, "build", "car-master")
    root = os.path.join(folder, "vehicle")
    runfolder.prepare(root, DEVICE_ID, False, SOURCE, "1.0")
    os.remove(os.path.join(runfolder.home(root), "Deviceld.txt"))
    env = dict(os.environ, **runfolder.environment(root, free_port(), free_port()))
    env["JOURNAL_STREAM"] = "8:12345"
    env["LD_LIBRARY_PATH"] = os.path.join(os.path.dirname(binary), "sim-board")
    err_path = os.path.join(folder, "controller.err")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
    end = time.monotonic() + RECORDS_S
    lines = []
    while time.monotonic() < end and proc.poll() is None:
        with open(err_path, "rb") as f:
            lines = [l for l in f.read().decode("utf-8").splitlines() if l.startswith("<")]
        if len(lines) >= 2:
            break
        time.sleep(0.1)
    if proc.poll() is None:
        proc.terminate()
        proc.wait(10)
    with open(err_path, "rb") as f:
        lines = [l for l in f.read().decode("utf-8").splitlines() if l.startswith("<")]
    return [(int(l[1]), l[3:]) for l in lines]


def journal_export(records):
    """The records as journald's stream transport keeps them, in the journal's
    export format, for systemd-journal-remote to write a vehicle's journal from."""
    boot = uuid.uuid4().hex
    now = int(time.time() * 1e6)
    out = []
    for n, (priority, message) in enumerate(records):
        out.append("__REALTIME_TIMESTAMP=%d\n__MONOTONIC_TIMESTAMP=%d\n_BOOT_ID=%s\n_HOSTNAME=%s\n"
                   "_TRANSPORT=stdout\n_SYSTEMD_UNIT=car-master.service\nSYSLOG_IDENTIFIER=car-master\n"
                   "PRIORITY=%d\nMESSAGE=%s\n\n" % (now + n, 1000 + n, boot, DEVICE_ID, priority, message))
    return "".join(out).encode("utf-8")


def entries(directory, *args):
    r = subprocess.run(["journalctl", "--directory=" + directory, "-o", "json", "--no-pager"] + list(args),
                       capture_output=True, text=True, timeout=30)
    return [json.loads(l) for l in r.stdout.splitlines() if l.startswith("{")]


class Forwarding(unittest.TestCase):
    def test_the_controllers_records_reach_the_server(self):
        d = tempfile.mkdtemp(prefix="car-journal-")
        server = None
        try:
            pki = os.path.join(d, "pki")
            subprocess.run([os.path.join(SOURCE, "tests/support/make-test-pki"), pki], check=True, timeout=60)
            for name in os.listdir(pki):
                if name.endswith(".key"):
                    os.chmod(os.path.join(pki, name), 0o600)

            # the vehicle's journal
            records = controller_records(d)
            self.assertGreaterEqual(len(records), 2, records)
            self.assertIn(3, [p for p, _ in records])       # an error: "<3>[ERROR] ..."
            vehicle = os.path.join(d, "vehicle-journal")
            os.makedirs(vehicle)
            subprocess.run([SYSTEMD + "/systemd-journal-remote", "--output=" + os.path.join(vehicle, "system.journal"),
                            "-"], input=journal_export(records), check=True, capture_output=True, timeout=30)
            self.assertEqual(len(entries(vehicle, "-u", "car-master")), len(records))

            # the shipped configuration: TLS both ways, its files given as credentials
            upload = shipped("journal-upload.conf", "Upload")
            remote = shipped("journal-remote.conf", "Remote")
            self.assertTrue(upload["URL"].startswith("https://"), upload)
            self.assertEqual(set(upload), {"URL", "ServerKeyFile", "ServerCertificateFile", "TrustedCertificateFile"})
            self.assertTrue({"ServerKeyFile", "ServerCertificateFile", "SplitMode"} <= set(remote), remote)
            options = {"ServerKeyFile": "--key", "ServerCertificateFile": "--cert", "TrustedCertificateFile": "--trust"}
            # the same roles, with this test's certificates
            mine = {"vehicle.key": "client.key", "vehicle.pem": "client.pem", "fleet-ca.pem": "ca.pem",
                    "server.key": "broker.key", "server.pem": "broker.pem"}

            def args(conf, **override):
                return ["%s=%s" % (options[k], os.path.join(pki, override.get(k, mine[os.path.basename(v)])))
                        for k, v in conf.items() if k in options]

            # the server on loopback
            incoming = os.path.join(d, "server-journal")
            os.makedirs(incoming)
            port = free_port()
            with open(os.path.join(d, "remote.log"), "w") as log:
                server = subprocess.Popen(
                    [SYSTEMD + "/systemd-journal-remote", "--listen-https=127.0.0.1:%d" % port,
                     "--output=" + incoming + "/", "--split-mode=" + remote["SplitMode"]] + args(remote),
                    stdout=subprocess.DEVNULL, stderr=log)
            end = time.monotonic() + 10
            while time.monotonic() < end:
                try:
                    socket.create_connection(("127.0.0.1", port), 0.5).close()
                    break
                except OSError:
                    time.sleep(0.05)

            def send(**override):
                return subprocess.run(
                    [SYSTEMD + "/systemd-journal-upload", "--url=https://127.0.0.1:%d" % port,
                     "--directory=" + vehicle, "--follow=no", "--save-state=" + os.path.join(d, "upload-state")]
                    + args(upload, **override), capture_output=True, text=True, timeout=60)

            # a server whose certificate the vehicle cannot verify gets nothing
            r = send(TrustedCertificateFile="other-ca.pem")
            self.assertNotEqual(r.returncode, 0, r.stderr)
            self.assertEqual(entries(incoming), [])

            r = send()
            self.assertEqual(r.returncode, 0, r.stderr)
            got = entries(incoming, "-u", "car-master", "-p", "warning")
            self.assertEqual([(int(e["PRIORITY"]), e["MESSAGE"]) for e in got], records)
            for e in got:
                self.assertEqual((e["_HOSTNAME"], e["SYSLOG_IDENTIFIER"]), (DEVICE_ID, "car-master"))
        finally:
            if server:
                server.terminate()
                server.wait(10)
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
