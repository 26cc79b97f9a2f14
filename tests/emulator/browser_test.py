"""The live page in headless Chromium against a running emulated vehicle,
checked as a person would see it: a held drive key turns the motor and its
release stops it, a low battery lights the alarm once the vehicle is idle, a
refusing token server makes a drive command do nothing; every message on the
broker, the page's commands included, follows docs/asyncapi.yaml.

   browser_test.py MODEL [--artifacts DIR] [--screenshot FILE]

A failure saves a screenshot of the page to DIR."""

import argparse
import os
import shutil
import sys
import tempfile
import time
import traceback

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from emulated import Emulator, wait_for  # noqa: E402
from wire import Contract  # noqa: E402

SEE_S = 5          # what a person waits, at most, to see a change on the page
HOLD_S = 2.5       # a key held this long shows the motor turning even on a loaded machine
# the idle stop comes 400-500 ms after the last command; the page shows it on
# the next board update
STOP_SEEN_S = 5
HEARTBEAT_S = 30   # a heartbeat every 30 telemetry ticks evaluates the alarm while idle;
                   # the ticks include the sensor reads, slow on a loaded machine

# Per kind of model: the key that drives, the indicator that shows it, and the
# state it shows while the key is held.
DRIVES = {
    "0101": (Keys.ARROW_UP, "throttle", "forward"),
    "0102": (Keys.ARROW_DOWN, "throttle", "back"),
    "0103": (Keys.ARROW_UP, "motor-right", "forward"),
    "0104": (Keys.ARROW_UP, "motor-left", "forward"),
    "0202": (Keys.ARROW_UP, "motor-right", "forward"),
    "0203": (Keys.ARROW_DOWN, "motor-right", "back"),
    "0401": (Keys.ARROW_RIGHT, "pan", "right"),
}


# What the page says each control drives, per kind of model (the tank's left
# track as at start, after no mode 1 or 2: the right track counts as forward).
LABELS = {
    "0101": {"drive-up": "forward", "drive-down": "back", "drive-left": "steer left", "drive-right": "steer right"},
    "0103": {"drive-up": "forward (pin 2)", "drive-down": "back (pin 2)",
             "drive-left": "turn: pin 21, left after forward", "drive-right": "turn: pin 21, right after forward"},
    "0202": {"drive-up": "right track forward", "drive-down": "right track back",
             "drive-left": "left track back", "drive-right": "left track forward",
             "drive-both-forward": "both tracks forward", "drive-both-back": "both tracks back",
             "drive-spin-left": "spin left: right forward, left back",
             "drive-spin-right": "spin right: right back, left forward"},
    "0401": {"drive-up": "tilt up a step", "drive-down": "tilt down a step",
             "drive-left": "pan left a step", "drive-right": "pan right a step"},
}
LABELS["0102"] = LABELS["0101"]
LABELS["0203"] = LABELS["0202"]
CHANNEL_TITLES = {"0202": {"motor-left": "left track (pin 21)", "motor-right": "right track (pin 2)"}}
CHANNEL_TITLES["0203"] = CHANNEL_TITLES["0202"]


def browser():
    o = Options()
    o.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1280,1000",
                "--disable-dev-shm-usage"):   # a small /dev/shm in containers
        o.add_argument(arg)
    o.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="car-emu-chromium-"))
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")   # Chromium's sandbox refuses to run as root
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver_path), options=o)


class Page:
    def __init__(self, driver):
        self.d = driver

    def el(self, name):
        return self.d.find_element(By.CSS_SELECTOR, '[data-test="%s"]' % name)

    def state(self, name):
        return self.el(name).get_attribute("data-state")

    def see(self, name, state, timeout_s=SEE_S):
        got = wait_for(lambda: self.state(name) == state, timeout_s)
        assert got, "%s shows %r, not %r, after %s s" % (name, self.state(name), state, timeout_s)

    def slide(self, name, value):
        # as a person dragging the slider: its value moves, then it is let go
        self.d.execute_script(
            "const e = arguments[0]; e.value = arguments[1];"
            "e.dispatchEvent(new Event('input')); e.dispatchEvent(new Event('change'));",
            self.el(name), str(value))

    def choose(self, name, value):
        self.d.execute_script(
            "const e = arguments[0]; e.value = arguments[1]; e.dispatchEvent(new Event('change'));",
            self.el(name), value)

    def hold(self, key, seconds, watch):
        """Holds `key` for `seconds`; returns the states `watch` showed meanwhile, in order."""
        return [states[0] for states in self.hold_watching(key, seconds, [watch])]

    def hold_watching(self, key, seconds, watched):
        """Holds `key` for `seconds`; returns the states of each of `watched`, sampled together."""
        seen = []
        ActionChains(self.d).key_down(key).perform()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            seen.append(tuple(self.state(w) for w in watched))
            time.sleep(0.05)
        ActionChains(self.d).key_up(key).perform()
        return seen

    def label(self, control):
        el = self.el("label-" + control)
        return el.text if el.is_displayed() else None


def check_labels(model, page):
    """Every control names what it drives on this model; the tank explains how they combine."""
    want = LABELS[model]
    got = wait_for(lambda: {c: page.label(c) for c in want} == want and want, SEE_S)
    assert got, "the controls read %s, not %s" % ({c: page.label(c) for c in want}, want)
    for control in ("drive-both-forward", "drive-both-back", "drive-spin-left", "drive-spin-right"):
        if control not in want:
            assert not page.el(control).is_displayed(), "%s shown on model %s" % (control, model)
    help_shown = page.el("drive-help").is_displayed()
    assert help_shown == (model in ("0202", "0203")), "the tank's drive help shown: %s" % help_shown
    for channel, title in CHANNEL_TITLES.get(model, {}).items():
        text = page.el(channel).find_element(By.TAG_NAME, "b").text
        assert text == title, "channel %s is titled %r, not %r" % (channel, text, title)


def check_tank_pairs(page):
    """W drives both tracks forward; after the right track went back the left
    track's controls name the other directions."""
    seen = page.hold_watching("w", HOLD_S, ["motor-left", "motor-right"])
    assert ("forward", "forward") in seen and seen[-1] == ("forward", "forward"), \
        "both tracks did not drive forward while W was held (saw %s)" % sorted(set(seen))
    page.see("motor-left", "neutral", STOP_SEEN_S)
    page.see("motor-right", "neutral", STOP_SEEN_S)
    seen = page.hold_watching("s", HOLD_S, ["motor-left", "motor-right"])
    assert ("back", "back") in seen, "both tracks did not drive back while S was held (saw %s)" % sorted(set(seen))
    got = wait_for(lambda: (page.label("drive-left"), page.label("drive-right")) ==
                   ("left track forward", "left track back"), SEE_S)
    assert got, "after the right track went back the left controls read %s, %s" % (
        page.label("drive-left"), page.label("drive-right"))
    page.see("motor-left", "neutral", STOP_SEEN_S)


def check(model, emu, page, shot):
    key, channel, moving = DRIVES[model]
    page.see("connected", "yes", 30)
    check_labels(model, page)

    # a held key turns the motor; after the release the idle stop returns it to neutral
    page.el("speed")  # the page is built
    # (the page resends while the key is held, so the idle stop does not come meanwhile)
    seen = page.hold(key, HOLD_S, channel)
    assert moving in seen and seen[-1] == moving, \
        "%s did not keep showing %r while the key was held (saw %s)" % (channel, moving, seen)
    page.see(channel, "neutral", STOP_SEEN_S)

    if model in ("0202", "0203"):
        ActionChains(page.d).key_down(Keys.SPACE).perform()
        page.see("fire", "on")
        ActionChains(page.d).key_up(Keys.SPACE).perform()
        page.see("fire", "off")
        check_tank_pairs(page)
        page.slide("turret-angle", 90)
        assert wait_for(lambda: page.el("turret-reading").text.startswith("90."), SEE_S), \
            "turret reading %r does not follow the slider to 90" % page.el("turret-reading").text

    # below the critical threshold of the settings (9.7 V): both lights and the buzzer
    page.slide("battery", 9.0)
    page.see("alarm", "critical", HEARTBEAT_S)
    page.see("buzzer", "on", 1)
    if shot:
        page.d.save_screenshot(shot)
    page.slide("battery", 12.0)
    page.see("alarm", "off", HEARTBEAT_S)

    # a refusing token server: the held key does nothing at all
    page.choose("verifier", "refuse")
    assert wait_for(lambda: emu_verifier(emu) == "refuse", SEE_S), "the switch did not reach the verifier"
    time.sleep(0.3)
    seen = page.hold(key, HOLD_S, channel)
    assert set(seen) == {"neutral"}, "%s moved while the token server refused (saw %s)" % (channel, set(seen))

    # and once it accepts again, the vehicle drives again
    page.choose("verifier", "accept")
    assert wait_for(lambda: emu_verifier(emu) == "accept", SEE_S)
    time.sleep(0.3)
    seen = page.hold(key, HOLD_S, channel)
    assert moving in seen, "no drive after the verifier accepted again (saw %s)" % seen


def emu_verifier(emu):
    import json
    try:
        with open(os.path.join(emu.root, "emulator.json")) as f:
            return json.load(f)["verifier"]
    except (OSError, ValueError, KeyError):
        return None


def main():
    p = argparse.ArgumentParser()
    p.add_argument("model", choices=sorted(DRIVES))
    p.add_argument("--artifacts", default=tempfile.gettempdir())
    p.add_argument("--screenshot", help="save the page with the alarm lit to this file")
    a = p.parse_args()
    emu = Emulator(a.model)
    driver = None
    ok = False
    try:
        facts = emu.wait_ready()
        emu.connect()       # records the page's commands and the vehicle's answers
        driver = browser()
        driver.get(facts["page"])
        check(a.model, emu, Page(driver), a.screenshot)
        wrong = emu.wire_problems(Contract())
        assert not wrong, "the wire breaks docs/asyncapi.yaml:\n" + "\n".join(wrong[:20])
        ok = True
    except Exception:
        traceback.print_exc()
        if driver is not None:
            os.makedirs(a.artifacts, exist_ok=True)
            shot = os.path.join(a.artifacts, "emulator-browser-%s-failure.png" % a.model)
            driver.save_screenshot(shot)
            print("screenshot of the page: %s" % shot)
        print("--- scripts/run said:\n" + emu.output())
    finally:
        if driver is not None:
            driver.quit()
        try:
            emu.stop()
        except AssertionError as e:
            print(e)
            ok = False
        if ok:
            emu.remove()
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
