"""The fleet's brokers and accounts: the service accounts' names, the ACL lines
scripts/fleet adds to the shipped one, password files, a broker started by
scripts/broker, and the companion's own MQTT sessions."""

import os
import secrets
import signal
import subprocess
import time

import paho.mqtt.client as mqtt

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))

FLEET_USER = "fleet"          # the fleet's app account: drives and watches every vehicle
VERIFIER_USER = "verifier"    # the token server (deploy/broker/acl)
EMULATOR_USER = "emulator"    # the companion's own topics for the drive pages
BRIDGE_USER = "bridge"        # the venue broker's bridge, on the cloud broker
RELAY_USER = "relay"          # --watch: feeds the loopback broker
UPDATER_USER = "updater"      # scripts/rollout: sets the desired versions (deploy/broker/acl)
STOP_S = 5.0

FLEET_ACL = """
# scripts/fleet's own accounts. The fleet's app account drives and watches every
# vehicle (and reads the commands and verdicts, which its drive pages list).
user %(fleet)s
topic write app2dev/+
topic read app2dev/+
topic read ser2dev/+
topic read +
topic read dev2app/+
topic read dev_rtinfo/+
topic read dev_state/+
topic read dev_ota/+
topic read emulator/#

# The emulator's companion: the drive pages' board and state of each vehicle.
user %(emulator)s
topic write emulator/#
""" % {"fleet": FLEET_USER, "emulator": EMULATOR_USER}

# Everything the venue broker's bridge carries, both ways.
BRIDGED = [("app2dev/#", 0), ("ser2dev/#", 0), ("dev2app/#", 0), ("dev_rtinfo/#", 0), ("dev_state/#", 1),
           ("dev_ota/#", 1), ("ota2dev/#", 1), ("+", 0), ("emulator/#", 0)]
BRIDGE_ACL = "\n# The venue broker's bridge.\nuser %s\n" % BRIDGE_USER + "".join(
    "topic readwrite %s\n" % t for t, _ in BRIDGED)


def say(text):
    try:
        print(text, flush=True)
    except (BrokenPipeError, OSError):
        pass   # the reader went away; the stop follows from SIGPIPE's handler


def new_password():
    return secrets.token_hex(16)


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, 0o600)


def make_password_file(path, accounts):
    """A mosquitto password file for {user: password}: written in the clear
    (0600) and hashed in place by one run of mosquitto_passwd -U."""
    write_private(path, "".join("%s:%s\n" % (u, p) for u, p in accounts.items()))
    passwd_bin = "/usr/bin/mosquitto_passwd" if os.path.exists("/usr/bin/mosquitto_passwd") else "mosquitto_passwd"
    subprocess.run([passwd_bin, "-U", path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Broker:
    """One broker started by scripts/broker, with WebSockets, ending with this process."""

    def __init__(self, folder, password_file, acl_file, conf=None):
        os.makedirs(folder, exist_ok=True)
        args = [os.path.join(SOURCE, "scripts/broker"), folder, "--password-file", password_file,
                "--acl-file", acl_file]
        if conf:
            args += ["--conf", conf]
        env = dict(os.environ, CAR_BROKER_WS="1", CAR_BROKER_WATCH_PID=str(os.getpid()))
        r = subprocess.run(args, env=env, stdout=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise SystemExit("scripts/fleet: the broker in %s did not start" % folder)
        self.folder = folder
        self.port = int(r.stdout.strip())
        with open(os.path.join(folder, "ws_port")) as f:
            self.ws_port = int(f.read())
        with open(os.path.join(folder, "mosquitto.pid")) as f:
            self.pid = int(f.read())
        self.log = os.path.join(folder, "mosquitto.log")

    def facts(self):
        return {"host": "127.0.0.1", "port": self.port, "ws_port": self.ws_port, "username": FLEET_USER}

    def stop(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except OSError:
            return
        end = time.monotonic() + STOP_S
        while time.monotonic() < end:
            try:
                os.kill(self.pid, 0)
            except OSError:
                return
            time.sleep(0.05)
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass


def client(user, password, name):
    c = mqtt.Client(client_id="car-fleet-%s-%d" % (name, os.getpid()), clean_session=True)
    c.username_pw_set(user, password)
    c.reconnect_delay_set(0.2, 2)
    c.suppress_exceptions = True   # a callback's fault does not end the client's thread
    return c
