"""A real Prometheus on loopback scraping scripts/fleet 3 with the shipped scrape
configuration and alert rules (their intervals and VehicleLost's `for:` made
short for the test): a vehicle whose controller is killed shows VehicleLost
pending, then firing, and only for that vehicle."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulated import SOURCE, processes_using, wait_for  # noqa: E402
from fleet_test import Fleet  # noqa: E402

SHIPPED = os.path.join(SOURCE, "deploy", "prometheus")
LOST_FOR_S = 4
# the will's delay (10 s) and the rule's `for:`, on a loaded machine
FIRING_S = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scratch_config(folder, targets_file):
    """The shipped prometheus.yml and alerts.yml, with the test's intervals,
    targets file and a VehicleLost that fires after LOST_FOR_S."""
    with open(os.path.join(SHIPPED, "prometheus.yml")) as f:
        conf = yaml.safe_load(f)
    with open(os.path.join(SHIPPED, "alerts.yml")) as f:
        rules = yaml.safe_load(f)
    conf["global"] = {"scrape_interval": "1s", "evaluation_interval": "1s"}
    (job,) = conf["scrape_configs"]
    job["file_sd_configs"] = [{"files": [targets_file], "refresh_interval": "1s"}]
    lost = [r for g in rules["groups"] for r in g["rules"] if r.get("alert") == "VehicleLost"]
    assert len(lost) == 1 and lost[0]["for"] == "5m", lost
    lost[0]["for"] = "%ds" % LOST_FOR_S
    with open(os.path.join(folder, "alerts.yml"), "w") as f:
        yaml.safe_dump(rules, f)
    with open(os.path.join(folder, "prometheus.yml"), "w") as f:
        yaml.safe_dump(conf, f)
    return os.path.join(folder, "prometheus.yml")


class Prometheus:
    def __init__(self, folder, config):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.log = open(os.path.join(folder, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(folder, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)

    def api(self, path, **query):
        url = self.url + "/api/v1/" + path + ("?" + urllib.parse.urlencode(query) if query else "")
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return json.load(r)["data"]
        except OSError:
            return None

    def query(self, expr):
        data = self.api("query", query=expr)
        return {json.dumps(s["metric"], sort_keys=True): float(s["value"][1]) for s in data["result"]} if data else {}

    def alerts(self, name):
        data = self.api("alerts")
        return [a for a in (data or {}).get("alerts", []) if a["labels"].get("alertname") == name]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def controller_pid(vehicle_root):
    for pid in processes_using(vehicle_root):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if f.read().split(b"\0")[0].endswith(b"car-master"):
                    return pid
        except OSError:
            pass
    return None


class VehicleLost(unittest.TestCase):
    def test_a_killed_vehicle_is_lost_pending_then_firing(self):
        d = tempfile.mkdtemp(prefix="car-fleet-prometheus-")
        fl = Fleet("3", "--models", "0101")
        prom = None
        try:
            facts = fl.wait_ready()
            config = scratch_config(d, os.path.join(facts["root"], "prometheus-targets.json"))
            prom = Prometheus(d, config)
            self.assertTrue(wait_for(lambda: prom.query('sum(car_vehicle_online{job="car-fleet"})') and
                                     list(prom.query('sum(car_vehicle_online{job="car-fleet"})').values()) == [3],
                                     30, 0.25), "Prometheus never saw the three vehicles online")
            self.assertEqual(prom.alerts("VehicleLost"), [])

            victim = facts["vehicles"][1]
            pid = controller_pid(victim["root"])
            self.assertIsNotNone(pid)
            os.kill(pid, signal.SIGKILL)
            seen = []

            def firing():
                states = [(a["labels"]["id"], a["state"]) for a in prom.alerts("VehicleLost")]
                if states and states not in seen:
                    seen.append(states)
                return states == [(victim["id"], "firing")]
            self.assertTrue(wait_for(firing, FIRING_S, 0.2), seen)
            self.assertEqual(seen[0], [(victim["id"], "pending")], seen)
            self.assertEqual(list(prom.query('car_fleet_vehicles{state="lost"}').values()), [1])
        finally:
            if prom:
                prom.stop()
            fl.stop(signal.SIGTERM)
            fl.remove()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
