#!/usr/bin/python3
"""What a user would write instead of the controller: a paho subscriber that
parses each drive command, works out the output as the 0101 forward table does
and prints one time-stamped line per output write.
    drive_peer.py HOST PORT USER PASSWORD TOPIC OUTPUT
Prints "ready" on standard output once the subscription is acknowledged."""
import json
import sys
import time

import paho.mqtt.client as mqtt

BAND_TOPS = [49, 55, 60, 65, 70, 75, 90, 100, 110, 120, 130, 140, 150, 160, 170, 180, 190, 200]
FORWARD = [75, 71, 70, 70, 70, 69, 68, 68, 66, 65, 64, 62, 60, 59, 58, 57, 56, 55]


def forward_duty(val):
    for top, duty in zip(BAND_TOPS, FORWARD):
        if val <= top:
            return duty
    return None


def main():
    host, port, user, password, topic, output = sys.argv[1:7]
    out = open(output, "a", buffering=1)

    def on_connect(client, userdata, flags, rc):
        client.subscribe(topic, 0)

    def on_subscribe(client, userdata, mid, granted):
        print("ready", flush=True)

    def on_message(client, userdata, msg):
        try:
            body = json.loads(msg.payload)["body"]
            val = int(body["pwm_ctrl"]["val"])
        except (ValueError, KeyError, TypeError):
            return
        duty = forward_duty(val)
        if duty is not None:
            print("%.6f pwmWrite 21 %d" % (time.time(), duty), file=out)

    client = mqtt.Client()
    client.username_pw_set(user, password)
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect(host, int(port), 60)
    client.loop_forever()


if __name__ == "__main__":
    main()
