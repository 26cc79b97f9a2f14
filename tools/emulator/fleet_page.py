"""The fleet's page server on loopback: the fleet's page and its configuration,
each emulated vehicle's drive page under /vehicle/<id>/ (with its restart), and
the settings service every emulated vehicle asks at start, /metrics for
Prometheus and /fleet-state.json (what the companion heard) for the page. `fleet` is the
companion (scripts/fleet's or --watch's) whose broker, vehicles and settings
they show."""

import gzip
import json
import os
import threading
from http.server import ThreadingHTTPServer

from prometheus_client import CONTENT_TYPE_LATEST, generate_latest

import board as boardmod
import runfolder
from fleet_brokers import PAGE_LEASE_S, PAGE_USERS
from live import write_atomic
from services import WEB, PageHandler, SettingsHandler

FLEET_SUBSCRIBE = ["dev_state/+", "dev2app/+", "dev_ota/+"]
HEARTBEAT_PERIOD_S = 3.0
WARN_VOLTAGE = runfolder.SETTINGS["data"]["warn_voltage"]


class FleetPage(PageHandler):
    """The fleet's page, and each vehicle's drive page below /vehicle/<id>/."""
    fleet = None
    NO_ACCOUNT = ("every page account of this fleet is in use (%d pages open): close one, and open this page "
                  "again %d s later" % (len(PAGE_USERS), PAGE_LEASE_S))

    def page_account(self):
        """Each page its own account: the broker ties a client id to its account,
        so two pages under one would end each other's session."""
        return self.fleet.page_accounts.lease()
    FLEET_FILES = {"/": ("fleet.html", "text/html; charset=utf-8"),
                   "/fleet.html": ("fleet.html", "text/html; charset=utf-8"),
                   "/fleet.js": ("fleet.js", "text/javascript; charset=utf-8"),
                   "/fleet.css": ("fleet.css", "text/css; charset=utf-8")}

    def vehicle_route(self):
        """(vehicle, rest of the path) for /vehicle/<id>/..., else None; replies itself to a bad one."""
        parts = self.path.split("?", 1)[0].split("/", 3)   # "", "vehicle", id, rest
        v = self.fleet.vehicles_by_id.get(parts[2]) if len(parts) >= 3 else None
        if v is None:
            self.reply(404, "no emulated vehicle %s here\n" % (parts[2] if len(parts) >= 3 else ""), "text/plain")
            return None
        if len(parts) == 3:
            # the drive page's files are named relative to its folder
            self.send_response(301)
            self.send_header("Location", "/vehicle/%s/" % parts[2])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        return v, "/" + parts[3]

    def do_GET(self):
        if not self.from_this_host():
            return
        path = self.path.split("?", 1)[0]
        if path.startswith("/vehicle/"):
            route = self.vehicle_route()
            if route is None:
                return
            self.owner, self.path = route
            if self.path == "/config":
                self.owner.opened()
            PageHandler.do_GET(self)
            return
        if path == "/config":
            cfg = page_config(self.fleet)
            if cfg is None:
                self.reply(503, json.dumps({"error": self.NO_ACCOUNT}))
            else:
                self.reply(200, json.dumps(cfg))
            return
        if path == "/lib/mqtt.min.js":
            PageHandler.do_GET(self)
            return
        if path == "/metrics":
            self.reply_metrics()
            return
        if path == "/fleet-state.json":
            self.reply(200, json.dumps(self.fleet.view.snapshot()))
            return
        if path not in self.FLEET_FILES:
            self.reply(404, "not found\n", "text/plain")
            return
        name, ctype = self.FLEET_FILES[path]
        try:
            with open(os.path.join(WEB, name), "rb") as f:
                self.reply(200, f.read(), ctype)
        except OSError:
            self.reply(404, "the fleet page's %s is not in tools/emulator/web/ yet\n" % name, "text/plain")

    def reply_metrics(self):
        """Compressed when asked, as Prometheus does: a fleet's text shrinks about tenfold."""
        body = generate_latest(self.fleet.registry)
        packed = "gzip" in self.headers.get("Accept-Encoding", "")
        if packed:
            body = gzip.compress(body, compresslevel=1)
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPE_LATEST)
        if packed:
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        if not self.from_this_host():
            return
        if not self.path.startswith("/vehicle/"):
            self.reply(404, '{"error":"not found"}')
            return
        route = self.vehicle_route()
        if route is None:
            return
        self.owner, self.path = route
        if self.path == "/restart":
            if self.read_json() is None:
                self.reply(400, '{"error":"a JSON object is expected"}')
            elif self.owner.restart():
                self.reply(200, '{"restart":true}')
            else:
                self.reply(409, '{"error":"its controller runs"}')
            return
        PageHandler.do_POST(self)


class FleetSettings(SettingsHandler):
    """The settings service of every vehicle: the one named by the request's device_id."""
    fleet = None

    def settings_owner(self, request):
        try:
            device_id = json.loads(request.decode("utf-8")).get("device_id")
        except (ValueError, UnicodeDecodeError, AttributeError):
            device_id = None
        return self.fleet.vehicle_named(device_id) if isinstance(device_id, str) else None


def page_config(fleet):
    """The fleet page's configuration, with an account of its own; None when none is free."""
    account = fleet.page_accounts.lease()
    if account is None:
        return None
    return {"broker": {"host": "127.0.0.1", "ws_port": fleet.broker.ws_port, "username": account[0],
                       "password": account[1]},
            "subscribe": FLEET_SUBSCRIBE, "heartbeat_period_s": HEARTBEAT_PERIOD_S,
            "warn_voltage": WARN_VOLTAGE, "models": {m["code"]: m for m in boardmod.MODELS},
            "drive": not fleet.a.watch,
            "vehicles": [{"id": v.id, "model": v.model} for v in fleet.vehicles]}


def serve(fleet):
    """Starts the page server (and, for emulated vehicles, the settings service);
    sets fleet.page_url, fleet.settings_port and fleet.servers, and leaves the
    page's address for Prometheus in <root>/prometheus-targets.json. The
    metrics and the fleet's state come from fleet.registry and fleet.view."""
    class Page(FleetPage):
        pass
    Page.fleet = fleet
    servers = [ThreadingHTTPServer(("127.0.0.1", 0), Page)]
    servers[0].daemon_threads = True
    fleet.page_url = "http://127.0.0.1:%d/" % servers[0].server_address[1]
    if not fleet.a.watch:
        class Settings(FleetSettings):
            pass
        Settings.fleet = fleet
        servers.append(ThreadingHTTPServer(("127.0.0.1", 0), Settings))
        servers[1].daemon_threads = True
        fleet.settings_port = servers[1].server_address[1]
    fleet.servers = servers
    for srv in servers:
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    # where Prometheus finds /metrics (file discovery: deploy/prometheus/prometheus.yml)
    write_atomic(os.path.join(fleet.root, "prometheus-targets.json"),
                 json.dumps([{"targets": ["127.0.0.1:%d" % servers[0].server_address[1]]}]) + "\n")
