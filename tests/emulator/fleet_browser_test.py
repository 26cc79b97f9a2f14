"""The fleet's page in headless Chromium, checked as an operator would see it.

   fleet_browser_test.py fleet [--vehicles N] [--artifacts DIR]
   fleet_browser_test.py watch [--vehicles N] [--artifacts DIR]

fleet: against scripts/fleet N --brokers 2 (default 20): the bridge between
the venue's broker and the page's shown up, every tile online with its IP
address; a vehicle killed outright turns lost once the broker gives its link
up, one stopped in order turns offline at once, a low battery shows after the
vehicle's next heartbeat; a page opened after the loss says when the vehicle
was last seen, and its restart button brings it back online; the filters and
the sort pick the tiles they name; a tile opens that vehicle's drive page,
whose link leads back to the fleet.

watch: against scripts/fleet --watch on a broker that this test feeds itself
(N ids, default 300): what the page makes of the messages a real fleet may
send, stale and malformed ones included, and of heartbeats that stop coming;
the search, the summaries of versions and update states with their filters,
the sorts by temperature and heartbeat age, the history of state changes, a
long package version beside the heartbeat's age, a grid that fills the width,
readable colours in every state, and the last seen of a lost vehicle on a page
opened after the loss.

A failure saves a screenshot of the page to DIR."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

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

    def open(self, url):
        """Loads the page anew, as an operator who opens it later."""
        self.d.get(url)
        assert wait_for(lambda: self.d.execute_script(
            "return document.querySelectorAll('[data-test^=\"vehicle-\"]').length") > 0, SEE_S), "no tiles"

    def text(self, vid, name):
        """The text of a tile's field as the page wrote it (also where it is shortened on screen)."""
        return self.tile(vid).find_element(By.CSS_SELECTOR, '[data-test="%s"]' % name).get_attribute("textContent")

    def last_seen(self, vid):
        """The time (Unix seconds, today) that the tile's "last seen" names, or None."""
        m = re.match(r"last seen (\d\d):(\d\d):(\d\d), ", self.text(vid, "last-seen"))
        if not m:
            return None
        now = time.localtime()
        return time.mktime(now[:3] + tuple(int(x) for x in m.groups()) + (0, 0, -1))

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
    # the vehicles' broker is the venue's, bridged to the one the page reads
    bridge = page.d.find_element(By.CSS_SELECTOR, '[data-test="bridge"]')
    assert wait_for(lambda: bridge.text.startswith("bridge up since "), SEE_S * 2, 0.2), "bridge: %r" % bridge.text

    killed, stopped, low = vehicles[1], vehicles[2], vehicles[3]
    # the heartbeat's address; the restart button only where a controller has ended
    assert wait_for(lambda: re.fullmatch(r"\d+\.\d+\.\d+\.\d+", page.text(killed["id"], "ip")), HEARTBEAT_S, 0.2), \
        "no IP address on %s: %r" % (killed["id"], page.text(killed["id"], "ip"))
    assert not page.tile(killed["id"]).find_element(By.CSS_SELECTOR, '[data-test="restart"]').is_displayed()
    # the Wi-Fi network: from the vehicle's own answer to a scan, through the companion
    app = fleet.listen([])
    try:
        app.publish("app2dev/" + killed["id"], json.dumps({"head": {"message_type": 2003}, "body": {}}))
    finally:
        app.close()
    assert wait_for(lambda: "Orchard-5G" in page.text(killed["id"], "wifi"), HEARTBEAT_S, 0.2), \
        "no Wi-Fi network on %s: %r" % (killed["id"], page.text(killed["id"], "wifi"))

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
    killed_at = time.time()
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

    # A page opened after the loss says when the vehicle was last seen: its last
    # heartbeat (one every 3 s), not the start of its connection.
    page.open(fleet.facts["page"])
    page.see_state(killed["id"], "lost", SEE_S)
    assert wait_for(lambda: page.last_seen(killed["id"]), SEE_S * 2, 0.2), \
        "no last seen on %s: %r" % (killed["id"], page.text(killed["id"], "last-seen"))
    seen = page.last_seen(killed["id"])
    assert killed_at - HEARTBEAT_S <= seen <= killed_at + 1, \
        "%s last seen %.1f s before the kill" % (killed["id"], killed_at - seen)
    assert page.last_seen(stopped["id"]), page.text(stopped["id"], "last-seen")
    assert page.text(vehicles[0]["id"], "last-seen") == ""

    # its restart button starts it again: online again, the stopped one stays offline
    button = page.tile(killed["id"]).find_element(By.CSS_SELECTOR, '[data-test="restart"]')
    assert button.is_displayed()
    button.click()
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
    page.d.find_element(By.CSS_SELECTOR, '[data-test="fleet-link"]').click()
    assert wait_for(lambda: page.d.current_url == fleet.facts["page"], SEE_S), page.d.current_url
    assert wait_for(lambda: page.states().get(vid) == "online", SEE_S * 2, 0.2), "back on the fleet: %s" % page.states()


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

    def beat(self, vid, volts="12.00", version="v1\n", tem="45.00\u00b0C"):
        self.publish("dev2app/" + vid, {"body": {"ip": "192.0.2.2", "ID": "app2dev/" + vid, "V": volts, "I": "0.50",
                                                 "Tem": tem, "version": version},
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
    # read-only: no restart button on an ended vehicle's tile, and no link on its id
    assert not page.tile(a).find_element(By.CSS_SELECTOR, '[data-test="restart"]').is_displayed()
    assert not page.tile(a).find_elements(By.CSS_SELECTOR, "a")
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

    check_controls(feed, page, ids, since, page.d.current_url)


# Each text of a tile, the header and the summaries against the colour behind
# it: the contrast ratio of WCAG 2, at least 4.5 for text of this size.
CONTRAST_JS = """
const lum = (c) => { const m = c.match(/[\\d.]+/g).map(Number);
  const [r, g, b] = m.slice(0, 3).map((x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
  return [0.2126 * r + 0.7152 * g + 0.0722 * b, m.length > 3 ? m[3] : 1]; };
const behind = (el) => { for (; el; el = el.parentElement) { const c = getComputedStyle(el).backgroundColor;
  if (lum(c)[1] > 0) return c; } return 'rgb(255, 255, 255)'; };
const out = [];
for (const el of document.querySelectorAll(arguments[0])) {
  const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  if (!own || !el.getClientRects().length) continue;
  const [a] = lum(getComputedStyle(el).color), [b] = lum(behind(el));
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  if (ratio < 4.5) out.push([(el.closest('[data-test^="vehicle-"]') || el).dataset.test, el.dataset.test || el.tagName,
                             el.textContent.trim().slice(0, 30), Math.round(ratio * 100) / 100]);
}
return out;"""

# Every field of every tile inside its tile (none pushed onto a line the tile
# cuts off), and the fields on the right of a line shown whole.
FITS_JS = """
const out = [];
for (const t of document.querySelectorAll('[data-test^="vehicle-"]')) {
  if (t.hidden) continue;
  const box = t.getBoundingClientRect();
  for (const f of t.querySelectorAll('[data-test]')) {
    if (!f.textContent.trim() || !f.getClientRects().length) continue;
    const r = f.getBoundingClientRect();
    if (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5 || r.left < box.left - 0.5 || r.right > box.right + 0.5)
      out.push([t.dataset.test, f.dataset.test, 'outside the tile']);
    else if (['state', 'age', 'temperature'].includes(f.dataset.test) && f.scrollWidth > f.clientWidth + 0.5)
      out.push([t.dataset.test, f.dataset.test, 'shortened']);
  }
}
return out;"""


def chips(page, box):
    """key -> count of the summary's buttons in `box` ("versions" or "updates")."""
    return page.d.execute_script(
        "const out = {}; for (const b of document.querySelectorAll('[data-test=\"' + arguments[0] + '\"] .chip'))"
        " out[b.dataset.key] = Number(b.lastChild.textContent); return out;", box)


def chip(page, box, key):
    for b in page.d.find_elements(By.CSS_SELECTOR, '[data-test="%s"] .chip' % box):
        if b.get_attribute("data-key") == key:
            return b
    raise AssertionError("no %r in the summary of %s: %s" % (key, box, chips(page, box)))


def history(page):
    """The panel's state changes, newest first: (clock text, id, change)."""
    return [tuple(li.split("  ", 2)) for li in page.d.execute_script(
        "return [...document.querySelectorAll('[data-test=\"history\"] li')].map((li) => li.textContent);")]


def check_controls(feed, page, ids, since, url):
    """The tools for a fleet of hundreds, on the fleet check_watch has left."""
    n = len(ids)
    a, b, long_one, hot, rolled, pending, lost = ids[0], ids[3], ids[6], ids[9], ids[7], ids[8], ids[12]

    # A real package's version is shortened on the tile, and the age stays in view.
    long_version = "1.1.0+git20270104.d662093"
    feed.beat(long_one, version=long_version + "\n")
    assert wait_for(lambda: page.text(long_one, "version") == long_version, SEE_S), page.text(long_one, "version")
    assert re.fullmatch(r"\d+ s", page.text(long_one, "age")), page.text(long_one, "age")
    bad = page.d.execute_script(FITS_JS)
    assert not bad, "fields that do not fit: %s" % bad[:10]

    # the summary of versions, and a filter by one of them
    assert wait_for(lambda: chips(page, "versions") == {"v1": n, long_version: 1}, SEE_S), chips(page, "versions")
    chip(page, "versions", long_version).click()
    assert wait_for(lambda: page.shown() == [long_one], SEE_S), "version filter shows %s" % page.shown()[:5]
    chip(page, "versions", long_version).click()
    assert wait_for(lambda: len(page.shown()) == n + 1, SEE_S), "no version filter: %d shown" % len(page.shown())

    # the search by id (any case, any part of it)
    box = page.d.find_element(By.CSS_SELECTOR, '[data-test="search"]')
    every = sorted(ids + ["SM020300999999"])
    for query in ("0000012", "sm0202", ids[42]):
        box.send_keys(Keys.CONTROL, "a", Keys.NULL, Keys.BACKSPACE, query)
        want = [i for i in every if query.lower() in i.lower()]
        assert wait_for(lambda: page.shown() == want, SEE_S), "search %r shows %s" % (query, page.shown()[:5])
    box.send_keys(Keys.CONTROL, "a", Keys.NULL, Keys.BACKSPACE)
    assert wait_for(lambda: len(page.shown()) == n + 1, SEE_S), "after the search: %d shown" % len(page.shown())

    # update reports (retained), their summary and filter; a rolled back one marked, an empty report none
    now = int(time.time())
    feed.publish("dev_ota/" + rolled, {"state": "rolled_back", "rollout": "r7", "from": "v1", "to": long_version,
                                       "reason": "no heartbeat", "since": now}, retain=True)
    feed.publish("dev_ota/" + pending, {"state": "pending", "rollout": "r7", "from": "v1", "to": long_version,
                                        "reason": "", "since": now}, retain=True)
    feed.publish("dev_ota/" + a, {"state": "weird", "since": now})
    assert wait_for(lambda: page.text(rolled, "update") == "rolled back", SEE_S), page.text(rolled, "update")
    assert page.tile(rolled).get_attribute("data-update-bad") == "true"
    assert page.tile(pending).get_attribute("data-update-bad") == "false"
    assert wait_for(lambda: chips(page, "updates") == {"": n - 1, "pending": 1, "rolled_back": 1}, SEE_S), \
        chips(page, "updates")
    assert chip(page, "updates", "rolled_back").get_attribute("data-bad") == "true"
    chip(page, "updates", "rolled_back").click()
    assert wait_for(lambda: page.shown() == [rolled], SEE_S), "update filter shows %s" % page.shown()[:5]
    chip(page, "updates", "rolled_back").click()
    feed.publish("dev_ota/" + pending, b"", retain=True)
    assert wait_for(lambda: page.text(pending, "update") == "", SEE_S), page.text(pending, "update")
    assert wait_for(lambda: chips(page, "updates") == {"": n, "rolled_back": 1}, SEE_S), chips(page, "updates")

    # sorts: the hottest first; the oldest heartbeat first
    feed.beat(hot, tem="71.50\u00b0C")
    page.choose("sort", "temperature")
    assert wait_for(lambda: page.shown()[:1] == [hot], SEE_S), "temperature sort: %s" % page.shown()[:3]
    page.choose("sort", "age")
    assert wait_for(lambda: page.shown()[-1:] == [hot], SEE_S), "age sort: %s" % page.shown()[-3:]
    def ages():
        return [int(x.split()[0]) for x in page.d.execute_script(
            "return [...document.querySelectorAll('[data-test^=\"vehicle-\"]')].filter((t) => !t.hidden)"
            ".map((t) => t.querySelector('[data-test=\"age\"]').textContent);") if x.endswith(" s")]
    assert wait_for(lambda: ages() == sorted(ages(), reverse=True), SEE_S, 0.2), "age sort, ages: %s" % ages()
    page.choose("sort", "id")

    # a vehicle lost after its last heartbeat; readable colours in every state a tile can be in
    beat_at = time.time()
    feed.beat(lost)
    feed.publish("dev_state/" + lost, {"state": "lost", "id": lost, "since": since}, retain=True)
    page.see_state(lost, "lost", SEE_S)
    kinds = page.d.execute_script(
        "return [...document.querySelectorAll('[data-test^=\"vehicle-\"]')].map((t) =>"
        " [t.dataset.state, t.dataset.heard, t.dataset.low, t.dataset.age, t.dataset.updateBad]);")
    for what, has in (("online", lambda k: k[0] == "online"), ("offline", lambda k: k[0] == "offline" and k[1] == "yes"),
                      ("lost", lambda k: k[0] == "lost"), ("never heard", lambda k: k[1] == "no"),
                      ("low battery", lambda k: k[2] == "true"), ("a recent heartbeat", lambda k: k[3] == "ok"),
                      ("an old heartbeat", lambda k: k[3] == "red"), ("an update rolled back", lambda k: k[4] == "true")):
        assert any(has(k) for k in kinds), "no tile with %s" % what
    bad = page.d.execute_script(CONTRAST_JS, "[data-test^='vehicle-'] *, header *, footer *")
    assert not bad, "texts hard to read: %s" % bad[:10]

    # the grid fills the window's width
    gap = page.d.execute_script(
        "const m = document.querySelector('main').getBoundingClientRect();"
        " return m.right - Math.max(...[...document.querySelectorAll('[data-test^=\"vehicle-\"]')]"
        ".map((t) => t.getBoundingClientRect().right));")
    assert gap < 2, "%.0f px left empty at the right" % gap

    # the history panel: what this page saw of the first vehicle, newest first, with its times
    seen = [change for clock, vid, change in history(page) if vid == a]
    assert seen == ["online → offline", "lost → online", "online → lost"], "history of %s: %s" % (a, seen)
    assert all(re.fullmatch(r"\d\d:\d\d:\d\d", c) for c, _, _ in history(page)), history(page)[:3]

    # A page opened after the loss: the lost vehicle's last heartbeat (the
    # companion's, long after its connection began), its age, the history the
    # companion kept, and the update reports from the broker.
    page.open(url)
    page.see_state(lost, "lost", SEE_S)
    assert wait_for(lambda: page.last_seen(lost), SEE_S * 2, 0.2), "no last seen: %r" % page.text(lost, "last-seen")
    got = page.last_seen(lost)
    assert beat_at - 2 <= got <= beat_at + 2, "last seen %.1f s after the last heartbeat" % (got - beat_at)
    assert re.fullmatch(r"\d+ s", page.text(lost, "age")), page.text(lost, "age")
    assert wait_for(lambda: any(vid == lost and change.endswith("→ lost") for _, vid, change in history(page)),
                    SEE_S * 2, 0.2), "history after a reload: %s" % history(page)[:5]
    assert wait_for(lambda: page.text(rolled, "update") == "rolled back", SEE_S), page.text(rolled, "update")


def run_watch(a):
    folder = tempfile.mkdtemp(prefix="car-fleet-feed-")
    feed = Feed(folder)
    fleet = Fleet("--watch", "--broker", "127.0.0.1:%d" % feed.port, "--user", "watcher",
                  "--password-file", feed.password_file)
    return fleet, lambda page: check_watch(feed, page, a.vehicles or 300), feed.stop, folder


def run_fleet(a):
    fleet = Fleet(str(a.vehicles or 20), "--brokers", "2")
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
