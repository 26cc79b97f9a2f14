"""scripts/fleet --watch: the fleet's page for a real fleet. A relay subscribes
on the real broker (read-only: it never publishes there) and republishes what it
reads on a loopback broker, whose only other account, the page's, may only read."""

import json
import os
import threading
import time

import paho.mqtt.client as mqtt

from fleet_brokers import (FLEET_USER, METRICS_USER, PAGE_USERS, RELAY_USER, Broker, PageAccounts, client,
                           make_password_file, new_password, say, user_blocks, write_private)
from fleet_metrics import OBSERVED, FleetView, observe, registry_of
from fleet_page import HEARTBEAT_PERIOD_S, serve
from live import write_atomic

POLL_S = 0.5

# The loopback broker of scripts/fleet --watch: the pages (an account each) and
# the companion's reader read, the relay writes.
WATCH_READS = "topic read dev_state/+\ntopic read dev2app/+\ntopic read dev_ota/+\n"
WATCH_ACL = ("# The loopback broker of scripts/fleet --watch: the pages and the companion read, the relay writes.\n"
             + user_blocks([FLEET_USER, METRICS_USER] + PAGE_USERS, WATCH_READS)
             + user_blocks([RELAY_USER], WATCH_READS.replace("topic read", "topic write")))


class Watch:
    """scripts/fleet --watch: the page for a real fleet, fed by a relay that only subscribes."""

    def __init__(self, a):
        self.a = a
        self.root = os.path.abspath(a.root)
        self.stop = threading.Event()
        self.quit = False
        self.fleet_password = new_password()
        self.page_accounts = PageAccounts()
        self.vehicles = []
        self.vehicles_by_id = {}
        self.view = FleetView(HEARTBEAT_PERIOD_S)
        self.registry = registry_of(self.view)
        host, _, port = a.broker.rpartition(":") if ":" in a.broker else (a.broker, "", "")
        self.remote_host = host
        self.remote_port = int(port) if port else (8883 if a.tls_ca else 1883)
        with open(a.password_file, encoding="utf-8") as f:
            self.remote_password = f.read().strip()   # in memory only

    def vehicle_named(self, device_id):
        return None

    def run(self):
        password_file = os.path.join(self.root, "broker-accounts")
        relay_password, metrics_password = new_password(), new_password()
        accounts = {FLEET_USER: self.fleet_password, RELAY_USER: relay_password, METRICS_USER: metrics_password}
        accounts.update(self.page_accounts.passwords)
        make_password_file(password_file, accounts)
        acl = os.path.join(self.root, "broker-acl")
        with open(acl, "w", encoding="utf-8") as f:
            f.write(WATCH_ACL)
        self.broker = Broker(os.path.join(self.root, "broker"), password_file, acl)
        threading.Thread(target=self.page_accounts.follow, args=(self.broker.log, self.stop.is_set),
                         daemon=True).start()
        serve(self)
        observer = observe(self.view, self.broker.port, metrics_password)
        # the loopback side first, so that nothing relayed is lost before it is up
        local = client(RELAY_USER, relay_password, "relay")
        local_up = threading.Event()
        local.on_connect = lambda cl, userdata, flags, rc: rc == 0 and local_up.set()
        local.connect_async("127.0.0.1", self.broker.port, keepalive=30)
        local.loop_start()
        if not local_up.wait(10):
            raise SystemExit("scripts/fleet: no session with the loopback broker")

        # MQTT 5, so that a retained state arrives as retained also while the
        # relay is subscribed, and is kept retained on the loopback broker
        from paho.mqtt.subscribeoptions import SubscribeOptions
        remote = mqtt.Client(client_id="car-fleet-watch-%d" % os.getpid(), protocol=mqtt.MQTTv5)
        remote.username_pw_set(self.a.user, self.remote_password)
        if self.a.tls_ca:
            remote.tls_set(ca_certs=self.a.tls_ca)
        remote.reconnect_delay_set(1, 30)
        status = {"connected": False}

        def on_connect(cl, userdata, flags, rc, properties=None):
            if rc != 0:
                say("the real broker refused the session: %s" % rc)
                return
            status["connected"] = True
            cl.subscribe([(t, SubscribeOptions(qos=1, retainAsPublished=True)) for t in OBSERVED])
            say("watching %s:%d as %s" % (self.remote_host, self.remote_port, self.a.user))

        def on_message(cl, userdata, msg):
            local.publish(msg.topic, msg.payload, qos=msg.qos, retain=msg.retain)

        remote.on_connect = on_connect
        remote.on_message = on_message
        remote.connect_async(self.remote_host, self.remote_port, keepalive=30)
        remote.loop_start()
        facts = {"broker": self.broker.facts(), "page": self.page_url, "metrics": self.page_url + "metrics",
                 "root": self.root, "vehicles": [],
                 "watch": {"broker": "%s:%d" % (self.remote_host, self.remote_port), "username": self.a.user}}
        write_atomic(os.path.join(self.root, "fleet.json"), json.dumps(facts, indent=2) + "\n")
        write_private(os.path.join(self.root, "fleet-password"), self.fleet_password)
        say("\n=== watching a fleet, read-only ===\n"
            "real broker %s:%d%s, user %s\n"
            "page      %s\n"
            "loopback  127.0.0.1:%d (MQTT), WebSocket port %d, user %s, password in %s (read-only)\n"
            "Ctrl-C stops it.\n" % (self.remote_host, self.remote_port, " (TLS)" if self.a.tls_ca else "",
                                    self.a.user, self.page_url, self.broker.port, self.broker.ws_port, FLEET_USER,
                                    os.path.join(self.root, "fleet-password")))
        while not self.quit:
            time.sleep(POLL_S)
        self.stop.set()
        remote.loop_stop()
        remote.disconnect()
        observer.loop_stop()
        observer.disconnect()
        local.loop_stop()
        local.disconnect()
        self.broker.stop()
