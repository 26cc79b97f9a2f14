"""The fleet's emulated vehicles: each one's run folder, its controller (in a
process group of its own), the simulated reboots it asks for, and what its drive
page shows and changes."""

import json
import os
import subprocess
import threading
import time

import board as boardmod
import runfolder
from fleet_brokers import SOURCE, new_password
from live import BoardFeed, Sensors
from services import vehicle_topics

# A controller at rest rewrites its outputs ten times a second (about 3.7 kB of
# trace a second): a trace past this size is started anew (followers read a
# shorter file again from its start), so a long run of a large fleet does not
# fill the disk.
TRACE_MAX_BYTES = int(os.environ.get("CAR_FLEET_TRACE_MAX_MB") or 16) * 1024 * 1024  # checked by scripts/fleet
TRACE_CHECK_S = 30.0


class Vehicle:
    """One emulated vehicle: its run folder, its controller and what its drive page shows."""

    def __init__(self, fleet, index, model):
        self.fleet = fleet
        self.index = index
        self.model = model
        self.id = "SM%s%08d" % (model, index + 1)
        self.first_id = self.id
        self.root = os.path.join(fleet.root, "vehicles", self.id)
        self.paths = runfolder.paths(self.root)
        self.paths["own"] = os.path.join(self.root, "emulator")
        self.account_password = new_password()
        self.lock = threading.RLock()
        self.proc = None
        self.stopping_since = None     # a simulated reboot under way
        self.restart_at = None
        self.reboots_seen = 0
        self.reboots_size = 0
        self.ended = False
        self.subscribed = False
        self.connected = False
        self.verifier = "accept"
        self.last_only_id = None
        self.requests = 0
        self.sensors = Sensors(self.paths["sensors"], self.paths["thermal"])
        self.feed = None               # followed once its drive page opened
        # what the page handler asks of its owner
        self.password = fleet.fleet_password

    @property
    def state_topic(self):
        return "emulator/%s/state" % self.first_id

    @property
    def board_topic(self):
        return "emulator/%s/board" % self.first_id

    # ---- the run folder and the controller ------------------------------
    def prepare(self, version):
        runfolder.prepare(self.root, self.id, boardmod.has_fire(self.model), SOURCE, version, extra_dirs=("emulator",))

    def start(self):
        f = self.fleet
        env = dict(os.environ)
        env.pop("CAR_FLEET_PASSWORD", None)
        env.update(runfolder.environment(self.root, f.venue.port, f.settings_port))
        # its account, also under an id it was given since (2002)
        env["CAR_MQTT_USERNAME"] = self.first_id
        env["CAR_MQTT_PASSWORD"] = self.account_password
        env["LD_LIBRARY_PATH"] = f.board_dir + (":" + os.environ["LD_LIBRARY_PATH"]
                                                if os.environ.get("LD_LIBRARY_PATH") else "")
        with open(self.paths["output"], "ab") as out:
            # its own process group, so the stand-ins it started go with it; it
            # gets SIGTERM should this process end without stopping it
            self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "TERM"] + f.emulator + [f.controller],
                                         env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def signal_group(self, sig):
        if self.proc is None:
            return False
        try:
            os.killpg(self.proc.pid, sig)
            return True
        except OSError:
            return False

    def group_alive(self):
        return self.proc is not None and self.signal_group(0)

    def asked_reboot(self):
        try:
            size = os.stat(self.paths["reboots"]).st_size
        except OSError:
            return False
        if size == self.reboots_size:
            return False
        self.reboots_size = size
        n = runfolder.reboots(self.root)
        asked = n != self.reboots_seen
        self.reboots_seen = n
        return asked

    def cap_trace(self):
        try:
            if os.stat(self.paths["trace"]).st_size > TRACE_MAX_BYTES:
                os.truncate(self.paths["trace"], 0)   # the controller appends (O_APPEND) from 0 on
        except OSError:
            pass

    def read_id(self):
        return runfolder.read_id(self.paths["id"])

    # ---- the drive page's owner -----------------------------------------
    def facts(self):
        f = self.fleet
        with self.lock:
            t = vehicle_topics(self.id)
            return {
                "broker": f.broker.facts(),
                "vehicle": {"id": self.id, "model": self.id[2:6],
                            "topics": {k: t[k] for k in ("app2dev", "dev2app", "ser2dev", "pure")}},
                "page": "%svehicle/%s/" % (f.page_url, self.first_id),
                "verifier": self.verifier,
                "root": self.root,
                "settings_file": self.paths["settings"],
                "trace": self.paths["trace"],
                "sensors": self.paths["sensors"],
                "log": self.paths["log"],
            }

    def read_sensors(self):
        return self.sensors.read()

    def change_sensors(self, changes):
        error = self.sensors.change(changes)
        if error is None:
            self.publish_state()
        return error

    def set_verifier(self, mode):
        with self.lock:
            self.verifier = mode
            only_id = self.last_only_id
            device_id = self.id
        if only_id and mode in ("refuse", "accept"):
            self.fleet.verifier.answer(device_id, only_id, mode)
        self.publish_state()

    def restart(self):
        """Starts again a controller that ended (killed, or stopped by a signal);
        False while it runs (its `sudo reboot` restarts a running one)."""
        with self.lock:
            if not self.ended:
                return False
            self.restart_at = time.monotonic()   # the supervisor starts it on its next round
            self.ended = False
            return True

    def opened(self):
        """The drive page asked for its configuration: from now on the board is followed."""
        with self.lock:
            if self.feed is None:
                self.feed = BoardFeed(self.paths["trace"], lambda: self.id[2:6], self.publish_board,
                                      self.fleet.stop.is_set).start()
        self.publish_state()

    def state(self):
        with self.lock:
            s = self.facts()
            s.update({"subscribed": self.subscribed, "connected": self.connected, "requests": self.requests,
                      "has_fire": boardmod.has_fire(self.id[2:6]), "sensors": self.read_sensors(),
                      "topics": vehicle_topics(self.id)})
            return s

    def publish_state(self):
        if self.feed is not None:
            self.fleet.emulator_publish(self.state_topic, json.dumps(self.state()))

    def publish_board(self, views):
        self.fleet.emulator_publish(self.board_topic, json.dumps(views))
