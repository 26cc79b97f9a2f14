"""The fleet's brokers and accounts: the service accounts' names, the ACL lines
scripts/fleet adds to the shipped one, password files, a broker started by
scripts/broker, and the companion's own MQTT sessions."""

import os
import secrets
import signal
import subprocess
import threading
import time

import paho.mqtt.client as mqtt

from follow import follow

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))

FLEET_USER = "fleet"          # the fleet's app account: drives and watches every vehicle
VERIFIER_USER = "verifier"    # the token server (deploy/broker/acl)
EMULATOR_USER = "emulator"    # the companion's own topics for the drive pages
BRIDGE_USER = "bridge"        # the venue broker's bridge, on the cloud broker
RELAY_USER = "relay"          # --watch: feeds the loopback broker
METRICS_USER = "fleet-metrics"  # the companion's own reader for /metrics and /fleet-state.json
# The brokers tie every client id to its account (use_username_as_clientid, as
# deploy/broker/ does), so each account has one session at a time. The pages
# (the fleet's page in any number of tabs, the drive pages) and the local tools
# beside them (tests, say) take accounts of this pool, one each, handed out by
# the page server's configuration routes.
PAGE_USERS = ["page-%02d" % i for i in range(1, 17)]
PAGE_LEASE_S = 30.0           # an account handed out, or left, stays its page's this long
UPDATER_USER = "updater"      # scripts/rollout: sets the desired versions (deploy/broker/acl)
STOP_S = 5.0

# What the fleet's app account may do: drive and watch every vehicle (and read
# the commands and verdicts, which its drive pages list).
FLEET_GRANTS = """topic write app2dev/+
topic read app2dev/+
topic read ser2dev/+
topic read +
topic read dev2app/+
topic read dev_rtinfo/+
topic read dev_state/+
topic read dev_ota/+
topic read emulator/#
"""


def user_blocks(users, grants):
    return "".join("\nuser %s\n%s" % (u, grants) for u in users)


FLEET_ACL = (
    "\n# scripts/fleet's own accounts. The fleet's app account, and each page's (the\n"
    "# same rights, an account a page).\n"
    + user_blocks([FLEET_USER] + PAGE_USERS, FLEET_GRANTS)
    + "\n# The companion's reader of the fleet's state.\n"
    + user_blocks([METRICS_USER], "topic read dev_state/+\ntopic read dev2app/+\ntopic read dev_ota/+\n"
                                  "topic read +\n")
    + "\n# The emulator's companion: the drive pages' board and state of each vehicle.\n"
    + user_blocks([EMULATOR_USER], "topic write emulator/#\n"))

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
    """A new file that is this account's alone from its creation on (an old one,
    which might be readable by others, is removed first, never written into)."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)


def make_password_file(path, accounts):
    """A mosquitto password file for {user: password}: written in the clear
    (0600) and hashed in place by one run of mosquitto_passwd -U."""
    write_private(path, "".join("%s:%s\n" % (u, p) for u, p in accounts.items()))
    passwd_bin = "/usr/bin/mosquitto_passwd" if os.path.exists("/usr/bin/mosquitto_passwd") else "mosquitto_passwd"
    subprocess.run([passwd_bin, "-U", path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Broker:
    """One broker started by scripts/broker, with WebSockets, ending with this
    process; a client id is its account's name there."""

    def __init__(self, folder, password_file, acl_file, conf=None):
        os.makedirs(folder, exist_ok=True)
        args = [os.path.join(SOURCE, "scripts/broker"), folder, "--password-file", password_file,
                "--acl-file", acl_file, "--clientid-is-username"]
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


class PageAccounts:
    """The pool of page accounts (PAGE_USERS) and who has one. An account is
    free when no session of it is on the broker and none has been, nor has it
    been handed out, for PAGE_LEASE_S: a page that lost its connection for a
    while (a broker restart) gets it back, not a new tab."""

    def __init__(self):
        self.passwords = {u: new_password() for u in PAGE_USERS}
        self.lock = threading.Lock()
        self.connected = set()
        self.last_used = {}           # account -> monotonic time it was handed out, connected or left

    def lease(self):
        """(user, password) of a free account, or None when every one is in use."""
        now = time.monotonic()
        with self.lock:
            free = [u for u in PAGE_USERS
                    if u not in self.connected and now - self.last_used.get(u, -PAGE_LEASE_S) >= PAGE_LEASE_S]
            if not free:
                return None
            user = free[0]
            self.last_used[user] = now
            return user, self.passwords[user]

    def follow(self, log_path, stopping):
        """Who is connected, from the broker's log ("... as <id> (" and "Client <id> ...")."""
        for line in follow(log_path, stopping):
            parts = line.split()
            if "New client connected from" in line and len(parts) >= 8 and parts[7] in self.passwords:
                with self.lock:
                    self.connected.add(parts[7])
                    self.last_used[parts[7]] = time.monotonic()
            elif len(parts) >= 3 and parts[1] in ("Client", "Socket") and (
                    "disconnect" in line or "closed its connection" in line or "timeout" in line):
                user = parts[2] if parts[1] == "Client" else (parts[5].rstrip(",") if len(parts) > 5 else "")
                if user in self.passwords:
                    with self.lock:
                        self.connected.discard(user)
                        self.last_used[user] = time.monotonic()
