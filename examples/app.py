#!/usr/bin/python3
"""A small app for one vehicle, written from docs/protocol.md alone: it reads the
online state and a heartbeat, drives forward for a second and stops, asks for a
Wi-Fi scan, plays a sound and, on a tank, fires and reads the turret angle.

  examples/app.py --emulator run               # the vehicle of scripts/run (run/ folder)
  examples/app.py --host H --port P --user U --id ID [--tls --ca FILE]

The password comes from --password-file or the environment variable
CAR_APP_PASSWORD (with --emulator: the emulator's default, qorvu), never from the
command line. Exit status: 0 when the vehicle did all of it, 1 when something
did not come, 2 for bad arguments. Runs on Debian's python3 with its
python3-paho-mqtt (1.6 or 2)."""

import argparse
import json
import os
import queue
import sys
import threading
import time

import paho.mqtt.client as mqtt

TANKS = ("0202", "0203")
REPEAT_S = 0.1          # a held control is resent every 100 ms
ANSWER_S = 30           # a scan holds the vehicle for as long as nmcli takes


class Vehicle:
    """One vehicle's topics on one broker connection."""

    def __init__(self, args, device_id, password):
        self.id = device_id
        self.topics = {"commands": "app2dev/" + device_id, "pure": device_id, "beat": "dev2app/" + device_id,
                       "angle": "dev_rtinfo/" + device_id, "state": "dev_state/" + device_id,
                       "verdict": "ser2dev/" + device_id}
        protocol = mqtt.MQTTv5 if args.mqtt == "5" else mqtt.MQTTv311
        client_id = "app-example-%d" % os.getpid()
        if hasattr(mqtt, "CallbackAPIVersion"):      # paho-mqtt 2
            self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id=client_id, protocol=protocol)
        else:
            self.client = mqtt.Client(client_id=client_id, protocol=protocol)
        self.client.username_pw_set(args.user, password)
        if args.tls:
            self.client.tls_set(ca_certs=args.ca)
        self.inbox = queue.Queue()
        self.ready = threading.Event()
        self.client.on_connect = self._connected
        self.client.on_message = lambda c, u, msg: self.inbox.put((msg.topic, msg.payload))
        self.client.connect(args.host, args.port, 30)
        self.client.loop_start()
        if not self.ready.wait(10):
            raise SystemExit("app: no connection to %s:%d" % (args.host, args.port))

    def _connected(self, client, userdata, flags, rc, properties=None):
        for name in ("pure", "beat", "angle", "state", "verdict"):
            client.subscribe(self.topics[name], 0)
        self.ready.set()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()

    def send(self, message_type, body):
        text = json.dumps({"head": {"message_type": message_type}, "body": body})
        self.client.publish(self.topics["commands"], text, qos=0).wait_for_publish()

    def wait(self, topic, accept, timeout_s):
        """The first message on `topic` (parsed UTF-8 JSON) that `accept` takes, or None."""
        end = time.monotonic() + timeout_s
        while time.monotonic() < end:
            try:
                got, payload = self.inbox.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if got != self.topics[topic]:
                continue
            try:
                message = json.loads(payload.decode("utf-8"))
            except ValueError:
                continue
            if accept(message):
                return message
        return None


def typed(message_type):
    return lambda m: isinstance(m.get("head"), dict) and m["head"].get("message_type") == message_type


def token_members():
    # The emulator's token server accepts any token; a real app gets its token and
    # expiry from the fleet's token server. The expiry is in the vehicle's clock.
    return {"token": "example-app-token", "token_time": str(int(time.time()) + 3600)}


def drive(v, mode, val):
    v.send(3, dict(token_members(), pwm_ctrl={"type": 1, "mode": mode, "val": val}, pin_setctrl={}))


def pin(v, number, on):
    v.send(4, dict(token_members(), pwm_ctrl={}, pin_setctrl={"pin": number, "val": 1 if on else 0}))


def hold(seconds, *commands):
    """Resends the commands every 100 ms for `seconds`: the idle stop ends whatever
    is not resent."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for command in commands:
            command()
        time.sleep(REPEAT_S)


def run(v, model):
    ok = True

    def step(what, result):
        nonlocal ok
        print(("%-10s %s" % (what, json.dumps(result, ensure_ascii=False))) if result else
              "%-10s nothing came" % what, flush=True)
        ok = ok and result is not None

    step("online", v.wait("state", lambda m: m.get("state") == "online", ANSWER_S))
    beat = v.wait("beat", typed(1), ANSWER_S)
    step("heartbeat", beat and {k: beat["body"].get(k) for k in ("V", "I", "Tem")})

    tank = model in TANKS
    # a tank's straight ahead is two commands: right track (mode 1) first, then the left (mode 4)
    forward = [lambda: drive(v, 1, 100)] + ([lambda: drive(v, 4, 80)] if tank else [])
    hold(1.0, *forward)
    # the stop: val 0 on the drive and on the other output
    drive(v, 1, 0)
    drive(v, 4 if tank else 3, 0)
    print("drive      forward 1 s, then stopped", flush=True)
    verdict = v.wait("verdict", typed(2006), 2)
    if verdict is not None and verdict["body"].get("status") != "1":
        print("verdict    the token server refused the token", flush=True)
        ok = False

    v.send(2003, {})
    scan = v.wait("pure", typed(3003), ANSWER_S)
    step("scan", scan and [w["ssid"] for w in scan["body"]["available_wifi"]])

    v.send(2001, {"audioLink": "https://sounds.example.com/horn.mp3", "key": "horn", "status": 0, "volume": 0.5})
    played = v.wait("pure", typed(3001), ANSWER_S)
    step("sound", played and {"key": played["body"]["key"], "status": played["body"]["status"]})

    if tank:
        hold(0.3, lambda: pin(v, 27, True))
        pin(v, 27, False)
        print("fire       one shot", flush=True)
        angle = v.wait("angle", lambda m: m.get("type") == "tank_angle", ANSWER_S)
        step("turret", angle and angle["angle"])
    return ok


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--emulator", metavar="RUN_FOLDER", help="the run folder of scripts/run: broker and id from its emulator.json")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int)
    p.add_argument("--user", default="admin")
    p.add_argument("--password-file", help="a file whose first line is the password")
    p.add_argument("--id", help="the vehicle's device id")
    p.add_argument("--tls", action="store_true", help="TLS to the broker (port 8883 unless --port)")
    p.add_argument("--ca", help="the CA file that signs the broker's certificate (default: the system's)")
    p.add_argument("--mqtt", choices=("3.1.1", "5"), default="3.1.1", help="the MQTT version (default 3.1.1)")
    args = p.parse_args()
    password = os.environ.get("CAR_APP_PASSWORD")
    if args.emulator:
        try:
            with open(os.path.join(args.emulator, "emulator.json"), encoding="utf-8") as f:
                facts = json.load(f)
        except (OSError, ValueError) as e:
            p.error("no emulator.json in %s (is scripts/run running?): %s" % (args.emulator, e))
        args.host, args.port = facts["broker"]["host"], facts["broker"]["port"]
        args.user, args.id = facts["broker"]["username"], facts["vehicle"]["id"]
        password = password or "qorvu"
    if args.password_file:
        with open(args.password_file, encoding="utf-8") as f:
            password = f.readline().rstrip("\n")
    if not args.id or len(args.id) != 14:
        p.error("--id needs the vehicle's 14-character id (or --emulator)")
    if args.port is None:
        args.port = 8883 if args.tls else 1883
    v = Vehicle(args, args.id, password)
    try:
        return 0 if run(v, args.id[2:6]) else 1
    finally:
        v.close()


if __name__ == "__main__":
    sys.exit(main())
