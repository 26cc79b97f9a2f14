"""The fleet's page in headless Chromium, checked as an operator would see it.

   fleet_browser_test.py fleet [--vehicles N] [--artifacts DIR]
   fleet_browser_test.py watch [--vehicles N] [--artifacts DIR]

fleet: against scripts/fleet N (default 20): every tile online; a vehicle
killed outright turns lost once the broker gives its link up, one stopped in
order turns offline at once, a low battery shows after the vehicle's next
heartbeat, a restarted vehicle is online again; the filters and the sort pick
the tiles they name; a tile opens that vehicle's drive page.

watch: against scripts/fleet --watch on a broker that this test feeds itself
(N ids, default 300): what the page makes of the messages a real fleet may
send, stale and malformed ones included, and of heartbeats that stop coming.

A failure saves a screenshot of the page to DIR."""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import browser  # noqa: E402
from emulated import SOURCE, wait_for  # noqa: E402
from fleet_test import Fleet, Listener  # noqa: E402

SEE_S = 5           # a state the page has shows within this
# the broker gives a dead link up after 1.5 keepalives and sends its will 10 s later
LOST_S = 20
OFFLINE_S = 2       # an orderly end says offline before the controller exits
HEARTBEAT_S = 15    # the next heartbeat (about every 3 s) on a loaded machine
RESTART_S = 45      # a controller's start-up pauses (13 s), on a loaded machine


def controller(vehicle):
    """The pid of the controller running in `vehicle`'s root, or None."""
    mark = ("CAR_ROOT=" + vehicle["root"]).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.path.basename(os.readlink("/proc/%s/exe" % pid)) != "car-master":
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark in f.read().split(b"\0"):
                    return int(pid)
        except OSError:
            pass
    return None

def restart(fleet, vehicle):
    """Asks the fleet to start the ended controller of `vehicle` again."""
    req = urllib.request.Request(fleet.facts["page"] + "vehicle/%s/restart" % vehicle["id"], data=b"{}",
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        assert r.status == 200, r.status



class Page:
    def __init__(self, driver):
        self.d = driver

    def tile(self, vid):
        return self.d.find_element(By.CSS_SELECTOR, '[data-test="vehicle-%s"]' % vid)

    def field(self, vid, name):
        return self.tile(vid).find_element(By.CSS_SELECTOR, '[data-test="%s"]' % name).text

    def states(self):
        """id -> the state its tile shows, of every tile (shown or not)."""
        return self.d.execute_script(
            "const out = {}; for (const t of document.querySelectorAll('[data-test^=\"vehicle-\"]'))"
            " out[t.dataset.test.slice(8)] = t.querySelector('[data-test=\"state\"]').textContent; return out;")

    def shown(self):
        """The ids of the tiles on view, in their order."""
        return self.d.execute_script(
            "return [...document.querySelectorAll('[data-test^=\"vehicle-\"]')].filter((t) => !t.hidden)"
            ".map((t) => t.dataset.test.slice(8));")

    def count(self, state):
        return int(self.d.find_element(By.CSS_SELECTOR, '[data-test="count-%s"]' % state).text)

    def choose(self, name, value):
        self.d.execute_script(
            "const e = arguments[0]; e.value = arguments[1]; e.dispatchEvent(new Event('change'));",
            self.d.find_element(By.CSS_SELECTOR, '[data-test="%s"]' % name), value)

    def see_state(self, vid, state, timeout_s):
        start = time.monotonic()
        got = wait_for(lambda: self.states().get(vid) == state, timeout_s, 0.2)
        assert got, "%s shows %r, not %r, after %s s" % (vid, self.states().get(vid), state, timeout_s)
        return time.monotonic() - start


def write_sensors(vehicle, **values):
    path = vehicle["sensors"]
    try:
        with open(path) as f:
            now = json.load(f)
    except (OSError, ValueError):
        now = {}
    now.update(values)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(now, f)
    os.replace(tmp, path)


def check(fleet, page):
    vehicles = fleet.facts["vehicles"]
    ids = sorted(v["id"] for v in vehicles)
    got = wait_for(lambda: page.states() == {i: "online" for i in ids}, SEE_S * 2, 0.2)
    assert got, "not every tile online: %s" % page.states()
    assert page.count("online") == len(ids) and page.count("offline") == 0 and page.count("lost") == 0

    killed, stopped, low = vehicles[1], vehicles[2], vehicles[3]

    # a low battery shows after the vehicle's next heartbeat, and sorts first
    write_sensors(low, bus_voltage=9.0)
    assert wait_for(lambda: page.tile(low["id"]).get_attribute("data-low") == "true", HEARTBEAT_S, 0.2), \
        "%s does not show its low battery (%s)" % (low["id"], page.field(low["id"], "battery"))
    assert "9.00" in page.field(low["id"], "battery")
    assert page.tile(vehicles[0]["id"]).get_attribute("data-low") == "false"
    page.choose("sort", "battery")
    assert wait_for(lambda: page.shown()[:1] == [low["id"]], SEE_S), "battery sort: %s" % page.shown()[:3]
    page.choose("sort", "id")
    assert wait_for(lambda: page.shown() == ids, SEE_S), "id sort: %s" % page.shown()

    # one killed outright turns lost (the broker's will), one stopped in order offline
    pid = controller(killed)
    assert pid, "no controller process for %s" % killed["id"]
    os.kill(pid, signal.SIGKILL)
    pid = controller(stopped)
    assert pid, "no controller process for %s" % stopped["id"]
    os.kill(pid, signal.SIGTERM)
    page.see_state(stopped["id"], "offline", OFFLINE_S)
    took = page.see_state(killed["id"], "lost", LOST_S)
    print("lost shown %.1f s after the kill" % took)
    assert page.tile(killed["id"]).get_attribute("data-age") == "red"
    page.choose("filter-state", "lost")
    assert wait_for(lambda: page.shown() == [killed["id"]], SEE_S), "filter lost shows %s" % page.shown()
    assert page.count("lost") == 1 and page.count("offline") == 1 and page.count("online") == len(ids) - 2

    # started again, the killed one is online again, the stopped one stays offline
    restart(fleet, killed)
    took = page.see_state(killed["id"], "online", RESTART_S)
    print("online again %.1f s after the restart" % took)
    assert page.states()[stopped["id"]] == "offline"

    # the filters: by state, then by model
    for state, want in (("lost", []), ("offline", [stopped["id"]]),
                        ("online", [i for i in ids if i != stopped["id"]])):
        page.choose("filter-state", state)
        assert wait_for(lambda: page.shown() == want, SEE_S), "filter %s shows %s" % (state, page.shown())
    page.choose("filter-state", "")
    model = vehicles[0]["model"]
    page.choose("filter-model", model)
    want = sorted(v["id"] for v in vehicles if v["model"] == model)
    assert wait_for(lambda: page.shown() == want, SEE_S), "filter %s shows %s" % (model, page.shown())
    page.choose("filter-model", "")

    # a tile opens that vehicle's drive page
    vid = vehicles[0]["id"]
    page.tile(vid).click()
    assert wait_for(lambda: page.d.current_url.endswith("/vehicle/%s/" % vid), SEE_S), page.d.current_url
    assert wait_for(lambda: page.d.find_element(By.CSS_SELECTOR, '[data-test="vehicle-id"]').text == vid, SEE_S * 2), \
        "the drive page shows %r" % page.d.find_element(By.CSS_SELECTOR, '[data-test="vehicle-id"]').text
    page.d.back()


# ---- watch: the page against messages this test sends -----------------------
MODEL_CODES = ("0101", "0102", "0103", "0104", "0202", "0203", "0401")
PERIOD_S = 3.0      # the heartbeat period the page is told


class Feed:
    """A broker of this test's own (scripts/broker) and a session on it that plays the fleet."""

    def __init__(self, folder):
        self.folder = folder
        out = subprocess.run([os.path.join(SOURCE, "scripts", "broker"), folder, "watcher", "watch-pw"],
                             env=dict(os.environ, CAR_BROKER_WATCH_PID=str(os.getpid())),
                             stdout=subprocess.PIPE, check=True, text=True)
        self.port = int(out.stdout.strip())
        self.password_file = os.path.join(folder, "watcher-password")
        with open(self.password_file, "w") as f:
            f.write("watch-pw\n")
        os.chmod(self.password_file, 0o600)
        self.session = Listener(self.port, "watcher", "watch-pw", [])

    def publish(self, topic, payload, retain=False):
        self.session.publish(topic, json.dumps(payload) if isinstance(payload, dict) else payload, retain)

    def state(self, vid, state, since):
        self.publish("dev_state/" + vid, {"state": state, "id": vid, "model": vid[2:6], "version": "v1\n",
                                          "since": since}, retain=True)

    def beat(self, vid, volts="12.00"):
        self.publish("dev2app/" + vid, {"body": {"ip": "192.0.2.2", "ID": "app2dev/" + vid, "V": volts, "I": "0.50",
                                                 "Tem": "45.00\u00b0C", "version": "v1\n"},
                                        "head": {"message_type": 1}})

    def stop(self):
        self.session.close()
        try:
            with open(os.path.join(self.folder, "mosquitto.pid")) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass


def check_watch(feed, page, n):
    ids = ["SM%s%08d" % (MODEL_CODES[i % len(MODEL_CODES)], i + 1) for i in range(n)]
    since = int(time.time()) - 100
    for vid in ids:
        feed.state(vid, "online", since)
    got = wait_for(lambda: page.states() == {i: "online" for i in ids}, SEE_S * 2, 0.2)
    assert got, "not every one of %d tiles online: %s" % (n, page.states())
    # The heartbeats are not retained: they go out once the page shows the
    # retained states, so it is subscribed on both sides of the relay.
    for vid in ids:
        feed.beat(vid, "10.00" if vid == ids[1] else "12.00")
    assert wait_for(lambda: page.count("low") == 1, SEE_S), "low batteries: %d" % page.count("low")
    assert page.tile(ids[1]).get_attribute("data-low") == "true"
    # read-only: a tile is no link to a drive page
    assert page.tile(ids[0]).tag_name == "div" and page.tile(ids[0]).get_attribute("href") is None

    # Each message in turn, then a heartbeat of another vehicle that shows it was
    # taken; what the first vehicle's tile says after it.
    a, sentinel = ids[0], ids[2]
    cases = [
        ("the end of an earlier connection", {"state": "lost", "id": a, "since": since - 50}, "online"),
        ("its connection's will", {"state": "lost", "id": a, "since": since}, "lost"),
        ("a replay of that connection's online", {"state": "online", "id": a, "since": since}, "lost"),
        ("a new connection", {"state": "online", "id": a, "since": since + 10}, "online"),
        ("not JSON", "{\"state\":", "online"),
        ("not text", b"\xff\xfe\x00", "online"),
        ("not an object", "[\"lost\"]", "online"),
        ("null", "null", "online"),
        ("since not a number", {"state": "lost", "id": a, "since": "%d" % (since + 20)}, "online"),
        ("an unknown state", {"state": "gone", "id": a, "since": since + 20}, "online"),
        ("another vehicle's id", {"state": "lost", "id": ids[5], "since": since + 20}, "online"),
        ("an orderly end", {"state": "offline", "id": a, "since": since + 10}, "offline"),
    ]
    for step, (what, payload, want) in enumerate(cases):
        feed.publish("dev_state/" + a, payload)
        volts = "%.2f" % (11 + step / 100)
        feed.beat(sentinel, volts)
        assert wait_for(lambda: volts in page.field(sentinel, "battery"), SEE_S), \
            "after %s the page stopped following heartbeats (%s)" % (what, page.field(sentinel, "battery"))
        got = page.states().get(a)
        assert got == want, "after %s the tile says %r, not %r" % (what, got, want)
    assert page.count("offline") == 1 and page.count("online") == n - 1, page.count("online")
    assert int(page.d.find_element(By.CSS_SELECTOR, '[data-test="ignored"]').text) >= 7

    # heartbeats: members of the wrong type leave the tile as it was; an id
    # heard of only by its heartbeats gets a tile of its own
    b = ids[3]
    for payload in ({"head": {"message_type": 1}, "body": {"V": 9.5, "I": "0.50"}},
                    {"head": {"message_type": 1}, "body": {"V": "low", "I": "0.50"}},
                    {"head": {"message_type": 1}, "body": ["9.50"]},
                    {"head": "1", "body": {"V": "9.50", "I": "0.50"}}):
        feed.publish("dev2app/" + b, payload)
    stranger = "SM020300999999"
    feed.beat(stranger, "9.50")
    assert wait_for(lambda: stranger in page.states(), SEE_S), "no tile for %s" % stranger
    assert "9.50" in page.field(stranger, "battery") and page.tile(stranger).get_attribute("data-low") == "true"
    assert page.states()[stranger] == "offline" and page.tile(stranger).get_attribute("data-heard") == "no"
    assert "12.00" in page.field(b, "battery"), "a malformed heartbeat changed %s" % page.field(b, "battery")

    # the age of the last heartbeat: amber after two heartbeat periods, red after three
    feed.beat(b)
    start = time.monotonic()
    ages = []
    while time.monotonic() - start < 3.5 * PERIOD_S + SEE_S:
        ages.append((time.monotonic() - start, page.tile(b).get_attribute("data-age")))
        if ages[-1][1] == "red":
            break
        time.sleep(0.2)
    first = {}
    for t, age in ages:
        first.setdefault(age, t)
    assert ages[0][1] == "ok", ages[:3]
    assert "red" in first and "amber" in first, "ages seen: %s" % sorted(first.items())
    assert first["amber"] >= 2 * PERIOD_S - 0.5 and first["red"] >= 3 * PERIOD_S - 0.5, sorted(first.items())
    assert first["red"] > first["amber"], sorted(first.items())


def run_watch(a):
    folder = tempfile.mkdtemp(prefix="car-fleet-feed-")
    feed = Feed(folder)
    fleet = Fleet("--watch", "--broker", "127.0.0.1:%d" % feed.port, "--user", "watcher",
                  "--password-file", feed.password_file)
    return fleet, lambda page: check_watch(feed, page, a.vehicles or 300), feed.stop, folder


def run_fleet(a):
    fleet = Fleet(str(a.vehicles or 20))
    return fleet, lambda page: check(fleet, page), lambda: None, None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=("fleet", "watch"))
    p.add_argument("--vehicles", type=int)
    p.add_argument("--artifacts", default=tempfile.gettempdir())
    a = p.parse_args()
    fleet, check_page, end, scratch = (run_fleet if a.case == "fleet" else run_watch)(a)
    driver = None
    ok = False
    try:
        facts = fleet.wait_ready()
        driver = browser()
        driver.get(facts["page"])
        check_page(Page(driver))
        ok = True
    except Exception:
        traceback.print_exc()
        if driver is not None:
            os.makedirs(a.artifacts, exist_ok=True)
            shot = os.path.join(a.artifacts, "fleet-browser-%s-failure.png" % a.case)
            driver.save_screenshot(shot)
            print("screenshot of the page: %s" % shot)
        print("--- scripts/fleet said:\n" + fleet.output())
    finally:
        if driver is not None:
            driver.quit()
        try:
            fleet.stop()
        except Exception as e:
            print(e)
            ok = False
        end()
        if ok:
            fleet.remove()
            if scratch:
                shutil.rmtree(scratch, ignore_errors=True)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
