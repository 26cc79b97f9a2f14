#!/usr/bin/python3
"""The fleet's page with N vehicles (default 500) in headless Chromium.
    fleet_page_bench.py [--vehicles N] [--rest-s S] [--sort-s S] [--screenshot PNG] [--out FILE]

scripts/fleet --watch on a loopback broker of its own that this benchmark feeds
as a fleet of N would: retained states (a few lost and offline), update reports
(one rolled back), then a heartbeat from every vehicle every 3 s (N / 3 a
second, and after every 50th a malformed one) with three versions among them, one a long
package version. Read with the Performance API (long tasks over 50 ms, the
interval of animation frames) and DevTools' metrics (layouts, style
recalculations, script and layout time):
  load     opening the page until every tile shows (the companion's state route
           included)
  rest     --rest-s (default 20) of heartbeats, sorted by id
  sorts    --sort-s (default 10) each sorted by battery, temperature and
           heartbeat age (a measured value: reordered at most once a second)
  search   an id typed key by key into the search box, then cleared
Prints a report and writes it as JSON (--out). With --screenshot, the page at
1280 x 1000 after the rest window. A benchmark: it asserts nothing."""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "emulator"))
from fleet_browser_test import MODEL_CODES, Feed, Page  # noqa: E402
from browser_test import browser  # noqa: E402
from emulated import wait_for  # noqa: E402
from fleet_test import Fleet  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

VERSIONS = ("1.1.0+git20270104.d662093\n", "1.0.9\n", "1.1.0\n")
PERIOD_S = 3.0

WATCH_JS = """
window.__bench = {long: [], frames: []};
new PerformanceObserver((l) => { for (const e of l.getEntries()) __bench.long.push(Math.round(e.duration)); })
  .observe({type: 'longtask', buffered: true});
let last = 0;
const tick = (t) => { if (last) __bench.frames.push(t - last); last = t; if (!__bench.stop) requestAnimationFrame(tick); };
requestAnimationFrame(tick);"""


def ids_of(n):
    return ["SM%s%08d" % (MODEL_CODES[i % len(MODEL_CODES)], i + 1) for i in range(n)]


class Beats(threading.Thread):
    """A heartbeat of every vehicle every PERIOD_S, spread evenly; a malformed one after every 50th."""

    def __init__(self, feed, ids):
        super().__init__(daemon=True)
        self.feed, self.ids, self.stop, self.sent = feed, ids, threading.Event(), 0
        self.ended = set()      # lost or offline: no more heartbeats

    def run(self):
        step = PERIOD_S / len(self.ids)
        start = time.monotonic()
        i = 0
        while not self.stop.is_set():
            vid = self.ids[i % len(self.ids)]
            if vid in self.ended:
                pass
            elif i % 50 == 49:
                self.feed.publish("dev2app/" + vid, '{"head":{"message_type":1},"body":["x"]}')
                self.sent += 1
            if vid not in self.ended:
                k = int(vid[6:])
                self.feed.beat(vid, "%.2f" % (10.5 + (k * 7 % 25) / 10), VERSIONS[k % 3],
                               "%.2f\u00b0C" % (38 + (k * 13 % 300) / 10))
                self.sent += 1
            i += 1
            delay = start + i * step - time.monotonic()
            if delay > 0:
                time.sleep(delay)


def metrics(driver):
    return {m["name"]: m["value"] for m in driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}


def window(driver, seconds, during=None):
    """What the page cost over `seconds` (while `during()` runs, if given)."""
    driver.execute_script("__bench.long = []; __bench.frames = [];")
    before, t0 = metrics(driver), time.monotonic()
    if during:
        during()
    rest = seconds - (time.monotonic() - t0)
    if rest > 0:
        time.sleep(rest)
    after, span = metrics(driver), time.monotonic() - t0
    got = driver.execute_script("return {long: __bench.long, frames: __bench.frames};")
    frames = sorted(got["frames"]) or [0]
    d = {k: after.get(k, 0) - before.get(k, 0) for k in ("LayoutCount", "RecalcStyleCount", "LayoutDuration",
                                                           "RecalcStyleDuration", "ScriptDuration", "TaskDuration")}
    return {"seconds": round(span, 1), "long_tasks_ms": got["long"], "frames": len(got["frames"]),
            "frame_ms": {"median": round(statistics.median(frames), 1),
                         "p99": round(frames[min(len(frames) - 1, int(len(frames) * 0.99))], 1),
                         "max": round(frames[-1], 1)},
            "layouts": int(d["LayoutCount"]), "style_recalcs": int(d["RecalcStyleCount"]),
            "script_pct": round(100 * d["ScriptDuration"] / span, 1),
            "layout_pct": round(100 * (d["LayoutDuration"] + d["RecalcStyleDuration"]) / span, 1),
            "busy_pct": round(100 * d["TaskDuration"] / span, 1)}


def line(name, w):
    return ("%-12s %5.1f s  long tasks %-14s frames %4d (median %.1f, p99 %.1f, max %.1f ms)  layouts %4d"
            "  script %4.1f %%  layout+style %4.1f %%  busy %4.1f %%" % (
                name, w["seconds"], w["long_tasks_ms"] or "none", w["frames"], w["frame_ms"]["median"],
                w["frame_ms"]["p99"], w["frame_ms"]["max"], w["layouts"], w["script_pct"], w["layout_pct"],
                w["busy_pct"]))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--vehicles", type=int, default=500)
    p.add_argument("--rest-s", type=float, default=20.0)
    p.add_argument("--sort-s", type=float, default=10.0)
    p.add_argument("--screenshot")
    p.add_argument("--out")
    a = p.parse_args()
    if a.vehicles < 1 or a.rest_s <= 0 or a.sort_s <= 0:
        p.error("--vehicles, --rest-s and --sort-s must be positive")
    folder = tempfile.mkdtemp(prefix="car-page-bench-")
    feed = Feed(folder)
    fleet = Fleet("--watch", "--broker", "127.0.0.1:%d" % feed.port, "--user", "watcher",
                  "--password-file", feed.password_file)
    driver, beats, report = None, None, {"vehicles": a.vehicles}
    try:
        facts = fleet.wait_ready()
        ids = ids_of(a.vehicles)
        since = int(time.time()) - 600
        ended = {i: "lost" if i % 97 == 14 else "offline" for i in range(len(ids)) if i % 97 == 14 or i % 131 == 35}
        for vid in ids:
            feed.publish("dev_state/" + vid, {"state": "online", "id": vid, "model": vid[2:6],
                                              "version": VERSIONS[int(vid[6:]) % 3], "since": since}, retain=True)
        now = int(time.time())
        for i, vid in enumerate(ids[:40]):
            st = "rolled_back" if i == 3 else "downloading" if i % 4 == 0 else "done"
            feed.publish("dev_ota/" + vid, {"state": st, "rollout": "r12", "from": "1.0.9", "to": "1.1.0",
                                            "reason": "no heartbeat" if st == "rolled_back" else "",
                                            "since": now - 60}, retain=True)
        beats = Beats(feed, ids)
        beats.start()
        time.sleep(PERIOD_S + 1)    # every vehicle has beaten once: the companion knows them all
        for i, state in ended.items():
            beats.ended.add(ids[i])
            feed.publish("dev_state/" + ids[i], {"state": state, "id": ids[i], "since": since}, retain=True)

        driver = browser()
        driver.execute_cdp_cmd("Performance.enable", {})
        page = Page(driver)
        t0 = time.monotonic()
        driver.get(facts["page"])
        wait_for(lambda: len(page.states()) == a.vehicles, 60, 0.1)
        shown_s = time.monotonic() - t0
        driver.execute_script(WATCH_JS)
        time.sleep(1)
        load = driver.execute_script("return __bench.long;")
        report["load"] = {"tiles_shown_s": round(shown_s, 2), "long_tasks_ms": load}
        print("load         every tile in %.2f s, long tasks %s" % (shown_s, load or "none"))

        report["rest"] = window(driver, a.rest_s)
        print(line("rest", report["rest"]))
        if a.screenshot:
            driver.save_screenshot(a.screenshot)
        for key in ("battery", "temperature", "age"):
            page.choose("sort", key)
            report["sort_" + key] = window(driver, a.sort_s)
            print(line("sort " + key, report["sort_" + key]))
        page.choose("sort", "id")

        box = driver.find_element(By.CSS_SELECTOR, '[data-test="search"]')

        def typing():
            for ch in ids[len(ids) // 2]:
                box.send_keys(ch)
                time.sleep(0.15)
            box.send_keys(Keys.CONTROL, "a", Keys.NULL, Keys.BACKSPACE)
        report["search"] = window(driver, 5, typing)
        print(line("search", report["search"]))
        report["heartbeats_sent"] = beats.sent
        report["ignored_on_page"] = int(driver.find_element(By.CSS_SELECTOR, '[data-test="ignored"]').text)
        print("heartbeats   %d sent (%.0f a second), %d ignored as malformed on the page" % (
            beats.sent, a.vehicles / PERIOD_S, report["ignored_on_page"]))
    finally:
        if beats:
            beats.stop.set()
            beats.join(5)
        if driver:
            driver.quit()
        fleet.stop()
        feed.stop()
        fleet.remove()
        shutil.rmtree(folder, ignore_errors=True)
    if a.out:
        with open(a.out, "w") as f:
            json.dump(report, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
