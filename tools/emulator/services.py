"""The companion's two HTTP services on loopback: the page's own server (the
page, its MQTT library, the broker credentials, the verifier switch and the
sensor sliders) and the cloud settings service the vehicle asks at start.
`owner` is the companion whose state they show and change (scripts/run's, or
one vehicle of scripts/fleet's): its lock, facts(), password, state_topic and
board_topic, read_sensors(), change_sensors(), set_verifier() and, for the
settings, paths["own"] and paths["settings"]."""

import json
import os
from http.server import BaseHTTPRequestHandler

import board as boardmod

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.join(HERE, "web")
MQTT_LIB = os.path.join(WEB, "node_modules", "mqtt", "dist", "mqtt.min.js")
STATE_TOPIC = "emulator/state"      # the emulator's own topics, none of the vehicle's
BOARD_TOPIC = "emulator/board"
VERIFIER_MODES = ("accept", "refuse", "silent")
TOKEN_LIFETIME_S = 86400


def vehicle_topics(device_id):
    return {"app2dev": "app2dev/" + device_id, "dev2app": "dev2app/" + device_id,
            "ser2dev": "ser2dev/" + device_id, "pure": device_id,
            "rtinfo": "dev_rtinfo/" + device_id}


class QuietHandler(BaseHTTPRequestHandler):
    owner = None

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        try:
            n = int(self.headers.get("Content-Length", "0"))
            if n > 65536:
                return None
            value = json.loads(self.rfile.read(n).decode("utf-8"))
            return value if isinstance(value, dict) else None
        except (ValueError, UnicodeDecodeError):
            return None


class SettingsHandler(QuietHandler):
    """The cloud settings service: POST /api/v1/device/config gets the settings
    file as it is on disk, so an edited (or deliberately broken) answer shows at
    the vehicle's next start."""

    def settings_owner(self, request):
        """Whose settings file answers `request` (the POST's body)."""
        return self.owner

    def do_POST(self):
        if self.path != "/api/v1/device/config":
            self.reply(404, '{"errCode":404,"errMsg":"not found"}')
            return
        n = min(int(self.headers.get("Content-Length", "0") or 0), 65536)
        request = self.rfile.read(n)
        owner = self.settings_owner(request)
        if owner is None:
            self.reply(404, '{"errCode":404,"errMsg":"unknown device"}')
            return
        with open(os.path.join(owner.paths["own"], "settings-requests.log"), "ab") as f:
            f.write(request + b"\n")
        try:
            with open(owner.paths["settings"], "rb") as f:
                body = f.read()
        except OSError:
            self.reply(500, '{"errCode":500,"errMsg":"settings file missing"}')
            return
        self.reply(200, body)


class PageHandler(QuietHandler):
    FILES = {"/": ("index.html", "text/html; charset=utf-8"),
             "/index.html": ("index.html", "text/html; charset=utf-8"),
             "/app.js": ("app.js", "text/javascript; charset=utf-8"),
             "/style.css": ("style.css", "text/css; charset=utf-8")}

    def end_headers(self):
        # the page loads nothing from another host
        self.send_header("Content-Security-Policy",
                         "default-src 'self'; connect-src 'self' ws://127.0.0.1:*; img-src 'self' data:")
        super().end_headers()

    def from_this_host(self):
        """Only the page itself may talk to its server: a Host other than the
        loopback address (a rebound DNS name) and a cross-site form post (not
        JSON, so no CORS preflight) are turned away."""
        port = self.server.server_address[1]
        if self.headers.get("Host") not in ("127.0.0.1:%d" % port, "localhost:%d" % port):
            self.reply(403, "forbidden\n", "text/plain")
            return False
        if self.command == "POST" and not self.headers.get("Content-Type", "").startswith("application/json"):
            self.reply(415, '{"error":"application/json expected"}')
            return False
        return True

    NO_ACCOUNT = "no broker account free for this page"

    def page_account(self):
        """(user name, password) the page logs in with; None: none is free."""
        return self.owner.facts()["broker"]["username"], self.owner.password

    def do_GET(self):
        o = self.owner
        if not self.from_this_host():
            return
        if self.path == "/config":
            account = self.page_account()
            if account is None:
                self.reply(503, json.dumps({"error": self.NO_ACCOUNT}))
                return
            with o.lock:
                facts = o.facts()
            facts["broker"]["username"], facts["broker"]["password"] = account
            facts["topics"] = vehicle_topics(facts["vehicle"]["id"])
            facts["state_topic"] = o.state_topic
            facts["board_topic"] = o.board_topic
            facts["models"] = boardmod.MODELS
            facts["token_lifetime_s"] = TOKEN_LIFETIME_S
            facts["sensors_now"] = o.read_sensors()
            self.reply(200, json.dumps(facts))
            return
        if self.path == "/lib/mqtt.min.js":
            name, ctype = MQTT_LIB, "text/javascript; charset=utf-8"
        elif self.path in self.FILES:
            name, ctype = self.FILES[self.path]
            name = os.path.join(WEB, name)
        else:
            self.reply(404, "not found\n", "text/plain")
            return
        try:
            with open(name, "rb") as f:
                self.reply(200, f.read(), ctype)
        except OSError:
            self.reply(500, "missing %s: run scripts/install-deps\n" % os.path.basename(name), "text/plain")

    def do_POST(self):
        o = self.owner
        if not self.from_this_host():
            return
        body = self.read_json()
        if body is None:
            self.reply(400, '{"error":"a JSON object is expected"}')
            return
        if self.path == "/verifier":
            mode = body.get("mode")
            if mode not in VERIFIER_MODES:
                self.reply(400, '{"error":"mode is accept, refuse or silent"}')
                return
            o.set_verifier(mode)
            self.reply(200, json.dumps({"verifier": mode}))
        elif self.path == "/sensors":
            error = o.change_sensors(body)
            if error:
                self.reply(400, json.dumps({"error": error}))
            else:
                self.reply(200, json.dumps(o.read_sensors()))
        else:
            self.reply(404, '{"error":"not found"}')
