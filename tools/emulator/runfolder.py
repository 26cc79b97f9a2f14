"""The run folder of one emulated vehicle, as scripts/run and scripts/fleet lay
it out: the controller's home below a root of its own (CAR_ROOT), the simulated
board's trace and sensor file, the settings the settings service answers, the
recording stand-ins in front of PATH, and the environment the controller runs
with. Files that are there already (a kept folder) are left as they are, but for
the id, which is always the one asked for."""

import json
import os

# What the settings service answers, read again at every request: edit it and
# restart the vehicle (or let it reboot) to try other thresholds.
SETTINGS = {
    "errCode": 0,
    "errMsg": "success",
    "data": {
        "enable_buzzer": True,
        "force_version": "",
        "warn_voltage": 10.7,
        "err_voltage": 9.7,
        "shot_speed": 0.5,
    },
}

# The Wi-Fi tools answer from a scenario (scripts/fakes/wifi-scenario): a few
# networks in range, each accepting any password except "Office-Secure", which
# wants its own and so shows status 6; every network reaches the internet.
# (ssid, signal, password, reaches the internet)
NETWORKS = [
    ("Orchard-5G", 78, "", "yes"),
    ("Orchard-5G", 61, "", "yes"),
    (None, 70, None, "yes"),        # the default network, from the settings
    ("Cafe Guest", 64, "", "yes"),
    ("Office-Secure", 55, "correct-horse", "yes"),
    ("Far Away", 32, "", "yes"),
    ("", 58, "", "yes"),
]
ACTIVE_NETWORK = ("[connection]\nid=Orchard-5G\ntype=wifi\n\n[wifi]\nssid=Orchard-5G\n\n"
                  "[wifi-security]\nkey-mgmt=wpa-psk\npsk=orchard-2024\n")


def home(run):
    return os.path.join(run, "home/orangepi/car/master")


def paths(run):
    """The files of a run folder that tools and tests read."""
    h = home(run)
    return {
        "id": os.path.join(h, "Deviceld.txt"),
        "log": os.path.join(h, "log/log.log"),
        "trace": os.path.join(run, "sim/trace.log"),
        "sensors": os.path.join(run, "sim/sensors.json"),
        "settings": os.path.join(run, "settings.json"),
        "thermal": os.path.join(run, "sys/class/thermal/thermal_zone0/temp"),
        "fakes": os.path.join(run, "fakes"),
        "fakebin": os.path.join(run, "fakebin"),
        "reboots": os.path.join(run, "fakes/sudo.log"),
        "output": os.path.join(run, "controller.out"),
    }


def sensors(model_has_turret):
    # a tank's turret sensor stands at 180 degrees (2.5 V on input 2)
    turret = 2.5 if model_has_turret else 0.0
    return {"bus_voltage": 12.0, "current": 0.5, "adc": [0.0, 0.0, turret, 0.0],
            "ina226_present": True, "ads1115_present": True}


def _write_new(path, text, mode=None):
    """Writes `path` unless it exists (a kept folder keeps its own)."""
    if os.path.exists(path):
        return False
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)
    return True


def _link(target, name):
    try:
        os.unlink(name)
    except FileNotFoundError:
        pass
    os.symlink(target, name)


def prepare(run, device_id, has_turret, source, version, extra_dirs=()):
    """Lays out the run folder `run` for a vehicle `device_id`; `source` is the
    source tree (its scripts/fakes are the stand-ins), `version` the text of a
    fresh version.conf."""
    p = paths(run)
    for d in [home(run), os.path.join(run, "sim"), p["fakes"], p["fakebin"],
              os.path.dirname(p["thermal"]), os.path.join(run, "etc/NetworkManager/system-connections")] + \
            [os.path.join(run, d) for d in extra_dirs]:
        os.makedirs(d, exist_ok=True)
    with open(p["id"], "w", encoding="utf-8") as f:
        f.write(device_id)
    _write_new(os.path.join(home(run), "version.conf"), version.rstrip("\n") + "\n")
    _write_new(p["thermal"], "45000\n")
    _write_new(p["sensors"], json.dumps(sensors(has_turret)) + "\n")
    _write_new(p["settings"], json.dumps(SETTINGS, indent=2) + "\n")
    fakes = os.path.join(source, "scripts/fakes")
    for tool in ("ffplay", "pactl", "chromium-browser"):
        _link(os.path.join(fakes, "fake-tool"), os.path.join(p["fakebin"], tool))
    # The media stand-ins: sudo's player "plays" a clip for a second (exit 1 for a
    # link naming a missing file, e.g. /no/such.mp3), su hands the browser command
    # to a shell that can only reach the stand-ins, xdotool lists one window.
    _link(os.path.join(fakes, "fake-sudo"), os.path.join(p["fakebin"], "sudo"))
    _link(os.path.join(fakes, "fake-su"), os.path.join(p["fakebin"], "su"))
    _link(os.path.join(fakes, "fake-xdotool"), os.path.join(p["fakebin"], "xdotool"))
    _write_new(os.path.join(p["fakes"], "xdotool.windows"), "4194311\n")
    for tool in ("nmcli", "ping", "iwgetid"):
        _link(os.path.join(fakes, "wifi-scenario"), os.path.join(p["fakebin"], tool))
    default_ssid = os.environ.get("CAR_DEFAULT_WIFI_SSID") or "lurno"
    default_password = os.environ.get("CAR_DEFAULT_WIFI_PASSWORD") or "90817263"
    lines = ["%s\t%d\t%s\t%s\n" % (default_ssid if ssid is None else ssid, signal,
                                   default_password if password is None else password, internet)
             for ssid, signal, password, internet in NETWORKS]
    if _write_new(os.path.join(p["fakes"], "wifi.networks"), "".join(lines)):
        with open(os.path.join(p["fakes"], "wifi.active"), "w", encoding="utf-8") as f:
            f.write("Orchard-5G")
        _write_new(os.path.join(run, "etc/NetworkManager/system-connections/Orchard-5G.nmconnection"),
                   ACTIVE_NETWORK, 0o600)
    # A camera page "browser" that stays open instead of returning at once.
    with open(os.path.join(p["fakes"], "chromium-browser.sleep"), "w", encoding="utf-8") as f:
        f.write("3600\n")


def environment(run, port, settings_port, host="127.0.0.1"):
    """The settings (but for the broker account) a controller runs with in `run`."""
    p = paths(run)
    return {
        "CAR_ROOT": run,
        "CAR_MQTT_HOST": host,
        "CAR_MQTT_PORT": str(port),
        "CAR_SETTINGS_SERVER": "127.0.0.1:%d" % settings_port,
        "CAR_SIM_TRACE": p["trace"],
        "CAR_SIM_SENSORS": p["sensors"],
        "CAR_FAKE_LOG": p["fakes"],
        "CAR_FAKE_ROOT": run,  # the stand-ins' root: no child sees CAR_ROOT
        "CAR_INTERNET_CHECK_HOST": "127.0.0.1",
        "PATH": p["fakebin"] + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
    }


def reboots(run):
    """How many times the controller of `run` has asked for a reboot (its `sudo reboot`)."""
    try:
        with open(paths(run)["reboots"], encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if line.rstrip("\n") == "reboot")
    except OSError:
        return 0
