"""The fleet's token verification service (account verifier): it reads every
vehicle's requests (3006) on its pure topic and answers each (2006) on
ser2dev/<id> as that vehicle's drive page has set it: accept, refuse or stay
silent."""

import json

from fleet_brokers import VERIFIER_USER, client


class Verifier:
    def __init__(self, fleet, password):
        """`fleet` names the vehicles (vehicle_named) and holds the broker."""
        self.fleet = fleet
        c = client(VERIFIER_USER, password, "verifier")

        def on_connect(cl, userdata, flags, rc):
            if rc == 0:
                cl.subscribe("+", 0)

        c.on_connect = on_connect
        c.on_message = self.on_request
        c.connect_async("127.0.0.1", fleet.broker.port, keepalive=30)
        c.loop_start()
        self.client = c

    def on_request(self, cl, userdata, msg):
        try:
            root = json.loads(msg.payload.decode("utf-8"))
            mtype = root["head"]["message_type"]
            body = root["body"]
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            return
        if mtype != 3006 or not isinstance(body, dict) or not isinstance(body.get("only_id"), str):
            return
        v = self.fleet.vehicle_named(msg.topic)
        mode = "accept"
        if v is not None:
            with v.lock:
                v.last_only_id = body["only_id"]
                v.requests += 1
                mode = v.verifier
        if mode != "silent":
            self.answer(msg.topic, body["only_id"], mode)
        if v is not None:
            v.publish_state()

    def answer(self, device_id, only_id, mode):
        payload = json.dumps({"body": {"status": "1" if mode == "accept" else "0", "only_id": only_id},
                              "head": {"message_type": 2006}}, separators=(",", ":"))
        self.client.publish("ser2dev/" + device_id, payload, qos=0)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()
