"""The update unit for real: the packaged car-master-update, Debian's apt and
dpkg, on a throwaway vehicle (tests/package/sandbox: this machine's system
under a copy-on-write layer, with an empty dpkg database), installing from
repositories made by scripts/repo and served on loopback.

The packages are those of scripts/package with the controller replaced by a
stand-in: the controller does not write its health file yet, so the stand-in
writes it as docs/updates.md describes (healthy, or never reaching its broker),
or exits at start. systemd is a stand-in too (tests/package/fake_systemctl.py):
Restart=always with its restart count, the runtime folder made per process."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("CAR_BUILD_DIR", os.path.join(SOURCE, "build"))
REPO = os.path.join(SOURCE, "scripts", "repo")
TOOL_S = 120
SCENARIO_S = 240  # a scenario waits through health gates of 5 to 10 s; minutes only on a loaded machine
HEALTH_S, STABLE_S = 10, 5

STAND_IN = """#!/bin/sh
# A stand-in controller of version %(version)s for the update tests: %(mode)s.
mode=%(mode)s
if [ "$mode" = exits ]; then
    echo "stand-in controller %(version)s: exits at start" >&2
    exit 1
fi
session=true
[ "$mode" = no-broker ] && session=false
printf '{"pid": %%d, "version": "%(version)s", "started": %%d, "broker_session": %%s, "first_heartbeat": %%s, "outputs_neutral": true, "updated": %%d}\\n' \\
    $$ "$(date +%%s)" "$session" "$session" "$(date +%%s)" >/run/car-master/health.json.new
mv /run/car-master/health.json.new /run/car-master/health.json
exec sleep 3600
"""

LIB = r"""
set -u
out=/mnt/host/out
mkdir -p "$out"
install -m 0755 %(source)s/tests/package/fake_systemctl.py /usr/local/sbin/systemctl
agent() {  # the unit's run, in a process group of its own as under systemd; its status
    local status=0
    setsid -w /usr/lib/car-master/car-master-update run >>"$out/agent.log" 2>&1 || status=$?
    echo "$status"
}
request() {
    /usr/lib/car-master/car-master-update request "$@" --health-s %(health)d --stable-s %(stable)d --no-start
}
running() {  # waits until the stand-in controller of version $1 has written its health file
    for _ in $(seq 1 100); do
        grep -q "\"version\": \"$1\"" /run/car-master/health.json 2>/dev/null && return 0
        sleep 0.1
    done
    echo "controller $1 did not start" >&2
    return 1
}
source_at() {  # fills in the packaged source file: the repository's URL, the fleet key
    sed -i -e "s|^URIs: .*|URIs: $1|" -e '/^Enabled: no$/d' /etc/car-master/car-master-update.sources
}
vehicle() {  # version 1.0.0 installed, its package kept as deploy/install keeps it
    dpkg -i /mnt/host/debs/deps.deb /mnt/host/debs/car-master_1.0.0_amd64.deb >>"$out/dpkg.log" 2>&1
    mkdir -p /var/lib/car-master/releases
    cp /mnt/host/debs/car-master_1.0.0_amd64.deb /var/lib/car-master/releases/
    cp /mnt/host/fleet-archive-keyring.gpg /etc/car-master/
    running 1.0.0
}
snapshot() {  # what the test reads afterwards, as $out/NAME.*
    cp /var/lib/car-master/update.json "$out/$1.json" 2>/dev/null || echo '{}' >"$out/$1.json"
    dpkg-query -W -f='${Version} ${db:Status-Abbrev}' car-master >"$out/$1.dpkg" 2>&1 || true
    ls /var/lib/car-master/releases >"$out/$1.releases" 2>&1 || true
    ls /var/lib/car-master/apt/cache/archives 2>/dev/null | grep '\.deb$' >"$out/$1.archives" || true
    cat /run/car-master/health.json >"$out/$1.health" 2>/dev/null || true
}
"""


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=TOOL_S, stdin=subprocess.DEVNULL, **kw)


def check(r):
    assert r.returncode == 0, "%s: %s%s" % (r.args, r.stdout, r.stderr)
    return r


def sandbox_usable():
    if os.geteuid() != 0:
        return "needs root"
    if not shutil.which("unshare") or not shutil.which("reprepro"):
        return "needs unshare and reprepro"
    if not os.path.exists(os.path.join(BUILD, "car-master")):
        return "no build in %s" % BUILD
    r = subprocess.run(["unshare", "--mount", "sh", "-c",
                        "mount -t tmpfs t /mnt && mkdir /mnt/u /mnt/w /mnt/m && "
                        "mount -t overlay o -o lowerdir=/,upperdir=/mnt/u,workdir=/mnt/w /mnt/m"],
                       capture_output=True, timeout=30)
    return None if r.returncode == 0 else "no overlayfs in a mount namespace here"


def repack(deb, folder, version, mode):
    """The package again as version, its controller the stand-in."""
    stage = os.path.join(folder, "stage-" + version)
    check(run(["dpkg-deb", "-R", deb, stage]))
    old = check(run(["dpkg-deb", "-f", deb, "Version"])).stdout.strip()
    for name in ("control", "postinst"):
        p = os.path.join(stage, "DEBIAN", name)
        with open(p) as f:
            text = f.read()
        with open(p, "w") as f:
            f.write(text.replace(old, version))
    exe = os.path.join(stage, "usr", "bin", "car-master")
    with open(exe, "w") as f:
        f.write(STAND_IN % {"version": version, "mode": mode})
    sums = check(run(["sh", "-c", "find . -path ./DEBIAN -prune -o -type f -printf '%P\\0' | sort -z | xargs -0r md5sum"],
                     cwd=stage)).stdout
    with open(os.path.join(stage, "DEBIAN", "md5sums"), "w") as f:
        f.write(sums)
    out = os.path.join(folder, "car-master_%s_amd64.deb" % version)
    check(run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", stage, out]))
    shutil.rmtree(stage)
    return out


def deps_package(deb, folder):
    """One package that provides every dependency of the controller's, so dpkg and apt see them met."""
    depends = check(run(["dpkg-deb", "-f", deb, "Depends"])).stdout
    names = sorted({d.split("(")[0].split(":")[0].strip() for part in depends.split(",") for d in part.split("|")} - {""})
    stage = os.path.join(folder, "deps-stage")
    os.makedirs(os.path.join(stage, "DEBIAN"))
    with open(os.path.join(stage, "DEBIAN", "control"), "w") as f:
        f.write("Package: car-master-test-deps\nVersion: 1.0\nArchitecture: amd64\nMaintainer: test <test@example.com>\n"
                "Provides: %s\nDescription: stand-in dependencies\n" % ", ".join(n + " (= 999)" for n in names))
    out = os.path.join(folder, "deps.deb")
    check(run(["dpkg-deb", "--root-owner-group", "--build", stage, out]))
    return out


@unittest.skipIf(sandbox_usable(), sandbox_usable())
class UpdateUnit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="car-update-")
        cls.servers = []
        try:
            cls.prepare()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        d = cls.dir
        dist = os.path.join(d, "dist")
        check(run([os.path.join(SOURCE, "scripts", "package"), "--no-build", BUILD],
                  env=dict(os.environ, CAR_DIST_DIR=dist)))
        built = [os.path.join(dist, f) for f in os.listdir(dist) if f.startswith("car-master_")][0]
        debs = os.path.join(d, "debs")
        os.mkdir(debs)
        cls.debs = {v: repack(built, debs, v, mode) for v, mode in
                    (("1.0.0", "healthy"), ("2.0.0", "healthy"), ("3.0.0", "exits"), ("4.0.0", "no-broker"))}
        deps_package(built, debs)

        fleet = os.path.join(d, "fleet")
        check(run([REPO, "init", fleet]))
        check(run([REPO, "add", fleet, cls.debs["2.0.0"]]))
        shutil.copy(os.path.join(fleet, "fleet-archive-keyring.gpg"), d)
        # the same repository for the scenarios that need it as it is now
        for name in ("fleet-kill", "tampered", "resigned"):
            shutil.copytree(fleet, os.path.join(d, name), symlinks=True)
        # a package that does not match the signed index: another build in its place
        pool = os.path.join(d, "tampered", "public", "pool", "main", "c", "car-master")
        other_build = repack(built, dist, "2.0.0", "no-broker")
        shutil.copy(other_build, os.path.join(pool, "car-master_2.0.0_amd64.deb"))
        shutil.rmtree(dist)
        # the repository of someone without the fleet's key
        check(run([REPO, "init", os.path.join(d, "other")]))
        check(run([REPO, "add", os.path.join(d, "other"), cls.debs["2.0.0"]]))
        cls.urls = {name: cls.serve(os.path.join(d, name))
                    for name in ("fleet", "fleet-kill", "tampered", "resigned", "other")}

    @classmethod
    def serve(cls, repo):
        server = subprocess.Popen([REPO, "serve", repo, "--port", "0"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        cls.servers.append(server)
        return server.stdout.readline().strip()

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers:
            server.kill()
            server.wait()
            server.stdout.close()
        shutil.rmtree(cls.dir, True)

    def setUp(self):
        self.out = os.path.join(self.dir, "out")
        shutil.rmtree(self.out, True)

    def scenario(self, script):
        """Runs the script on a fresh vehicle; its output, with what the unit logged."""
        path = os.path.join(self.dir, "scenario.sh")
        with open(path, "w") as f:
            f.write(LIB % {"source": SOURCE, "health": HEALTH_S, "stable": STABLE_S})
            f.write("set -e\n" + textwrap.dedent(script))
        r = subprocess.run([os.path.join(SOURCE, "tests", "package", "sandbox"), self.dir, "bash", "/mnt/host/scenario.sh"],
                           capture_output=True, text=True, timeout=SCENARIO_S, stdin=subprocess.DEVNULL)
        agent = self.read("agent.log")
        self.assertEqual(r.returncode, 0, "the scenario failed:\n%s%s\nthe unit said:\n%s" % (r.stdout, r.stderr, agent))
        return r.stdout

    def read(self, name):
        try:
            with open(os.path.join(self.out, name)) as f:
                return f.read()
        except OSError:
            return ""

    def state(self, name):
        return json.loads(self.read(name + ".json"))

    def assert_state(self, name, state, installed, reason=""):
        record = self.state(name)
        said = "%s\nthe unit said:\n%s" % (record, self.read("agent.log"))
        self.assertEqual(record.get("state"), state, said)
        self.assertIn(reason, record.get("reason", ""), said)
        self.assertEqual(list(record)[:6], ["state", "rollout", "from", "to", "reason", "since"])
        self.assertEqual(self.read(name + ".dpkg"), installed + " ii ", "dpkg's view after " + name)
        return record

    def test_update_then_bad_releases_rolled_back(self):
        out = self.scenario("""
            vehicle
            source_at %(fleet)s
            request 2.0.0 --rollout r1
            # another program holds dpkg (apt's daily run): the install waits for it
            python3 -c 'import fcntl, os, time
            fd = os.open("/var/lib/dpkg/lock-frontend", os.O_RDWR | os.O_CREAT, 0o640)
            fcntl.lockf(fd, fcntl.LOCK_EX)
            open("/tmp/held", "w").close()
            for _ in iter(lambda: os.path.exists("/tmp/release"), True): time.sleep(0.1)' &
            holder=$!
            for _ in $(seq 1 100); do [ -e /tmp/held ] && break; sleep 0.1; done
            setsid -w /usr/lib/car-master/car-master-update run >>"$out/agent.log" 2>&1 &
            agent_pid=$!
            for _ in $(seq 1 600); do
                grep -q '"state": "downloading"' /var/lib/car-master/update.json 2>/dev/null && break
                sleep 0.1
            done
            sleep 3
            snapshot waiting
            touch /tmp/release
            wait $holder
            status=0
            wait $agent_pid || status=$?
            echo "two: $status"
            snapshot two
            %(repo)s add /mnt/host/fleet /mnt/host/debs/car-master_3.0.0_amd64.deb >/dev/null
            request 3.0.0 --rollout r2
            echo "bad: $(agent)"
            running 2.0.0
            snapshot bad
            echo "again: $(agent)"
            snapshot again
            request 3.0.0 --rollout r3
            echo "new rollout: $(agent)"
            running 2.0.0
            snapshot retried
            %(repo)s add /mnt/host/fleet /mnt/host/debs/car-master_4.0.0_amd64.deb >/dev/null
            request 4.0.0 --rollout r4
            echo "no broker: $(agent)"
            running 2.0.0
            snapshot silent
            request 1.0.0 --rollout r5
            echo "downgrade: $(agent)"
            snapshot downgrade
            echo '{"version": "2.0.0 beta", "rollout": "r6"}' >/var/lib/car-master/update-request.json
            echo "malformed: $(agent)"
            snapshot malformed
            cp /run/fake-systemd/calls "$out/systemctl.calls"
            """ % {"fleet": self.urls["fleet"], "repo": REPO})
        self.assert_state("waiting", "downloading", "1.0.0")
        self.assertIn("two: 0", out)
        two = self.assert_state("two", "done", "2.0.0")
        self.assertEqual((two["from"], two["to"], two["rollout"]), ("1.0.0", "2.0.0", "r1"))
        self.assertEqual(self.read("two.releases").split(), ["car-master_2.0.0_amd64.deb"])
        self.assertEqual(json.loads(self.read("two.health"))["version"], "2.0.0")

        # a release whose controller exits at start: back on 2.0.0 by itself
        self.assertIn("bad: 0", out)
        bad = self.assert_state("bad", "rolled_back", "2.0.0", "restarted 3 times")
        self.assertEqual((bad["from"], bad["to"]), ("2.0.0", "3.0.0"))
        self.assertEqual(self.read("bad.releases").split(), ["car-master_2.0.0_amd64.deb"])
        self.assertEqual(json.loads(self.read("bad.health"))["version"], "2.0.0")
        # not tried again in the same rollout; a new rollout tries it again
        self.assertIn("again: 0", out)
        self.assertEqual(self.state("again"), bad)
        self.assertIn("new rollout: 0", out)
        retried = self.assert_state("retried", "rolled_back", "2.0.0", "restarted 3 times")
        self.assertEqual(retried["rollout"], "r3")
        # a controller that runs but never reaches its broker
        self.assertIn("no broker: 0", out)
        self.assert_state("silent", "rolled_back", "2.0.0", "no broker session in %d s" % HEALTH_S)
        # a lower version without "downgrade": refused before anything
        self.assertIn("downgrade: 1", out)
        self.assert_state("downgrade", "failed", "2.0.0", "downgrade not allowed")
        self.assertIn("malformed: 1", out)
        self.assert_state("malformed", "failed", "2.0.0", "malformed request: version")
        # the unit restarts the controller through its service, and never itself
        calls = self.read("systemctl.calls")
        self.assertIn("restart --no-block car-master.service", calls)
        self.assertNotIn("car-master-update.service", calls.replace("enable car-master.service car-master-update.service", ""))

    def test_a_repository_not_signed_by_the_fleet_key_or_not_matching_it_installs_nothing(self):
        for repo, reason in (("other", "NO_PUBKEY"), ("tampered", "unexpected size")):
            with self.subTest(repo=repo):
                out = self.scenario("""
                    vehicle
                    source_at %(url)s
                    request 2.0.0 --rollout r1
                    echo "refused: $(agent)"
                    running 1.0.0
                    snapshot refused
                    """ % {"url": self.urls[repo]})
                self.assertIn("refused: 1", out)
                self.assert_state("refused", "failed", "1.0.0", reason)
                self.assertEqual(self.read("refused.archives"), "", "a package was kept from that repository")
                self.assertEqual(self.read("refused.releases").split(), ["car-master_1.0.0_amd64.deb"])

    def test_a_newer_index_signed_by_another_key_is_not_taken_for_the_old_one(self):
        # apt's trap: an index it cannot verify only warns and leaves the last one it could
        out = self.scenario("""
            vehicle
            source_at %(url)s
            request 2.0.0 --rollout r1
            echo "two: $(agent)"
            %(repo)s add /mnt/host/resigned /mnt/host/debs/car-master_3.0.0_amd64.deb >/dev/null
            dists=/mnt/host/resigned/public/dists/fleet
            GNUPGHOME=/mnt/host/other/private gpg --batch --yes --clearsign -o $dists/InRelease $dists/Release
            rm -f $dists/Release.gpg
            touch -d @$(( $(date +%%s) + 10 )) $dists/InRelease
            request 3.0.0 --rollout r2
            echo "resigned: $(agent)"
            snapshot resigned
            """ % {"url": self.urls["resigned"], "repo": REPO})
        self.assertIn("two: 0", out)
        self.assertIn("resigned: 1", out)
        self.assert_state("resigned", "failed", "2.0.0", "NO_PUBKEY")
        self.assertEqual(self.read("resigned.archives"), "")

    def test_no_update_without_a_source_or_without_a_way_back(self):
        out = self.scenario("""
            vehicle
            request 2.0.0 --rollout r1
            echo "no source: $(agent)"
            snapshot unconfigured
            source_at %(url)s
            rm /var/lib/car-master/releases/*
            request 2.0.0 --rollout r2
            echo "no way back: $(agent)"
            snapshot no-way-back
            """ % {"url": self.urls["fleet"]})
        self.assertIn("no source: 1", out)
        self.assert_state("unconfigured", "failed", "1.0.0", "no update source")
        self.assertIn("no way back: 1", out)
        self.assert_state("no-way-back", "failed", "1.0.0", "no package of the running car-master 1.0.0 to return to")
        self.assertEqual(self.read("no-way-back.archives"), "")

    def test_a_unit_killed_during_the_health_gate_judges_again_when_started_again(self):
        out = self.scenario("""
            vehicle
            source_at %(url)s
            request 2.0.0 --rollout r1
            setsid /usr/lib/car-master/car-master-update run >>"$out/agent.log" 2>&1 &
            agent_pid=$!
            for _ in $(seq 1 300); do
                grep -q '"step": "verify"' /var/lib/car-master/update.json 2>/dev/null && break
                sleep 0.1
            done
            kill -KILL -- -$agent_pid
            wait $agent_pid || true
            snapshot killed
            echo "again: $(agent)"
            snapshot finished
            """ % {"url": self.urls["fleet-kill"]})
        killed = self.state("killed")
        self.assertEqual((killed["state"], killed["step"]), ("verifying", "verify"))
        self.assertEqual(self.read("killed.dpkg"), "2.0.0 ii ")
        self.assertEqual(self.read("killed.releases").split(), ["car-master_1.0.0_amd64.deb"], "the way back went early")
        self.assertIn("again: 0", out)
        self.assert_state("finished", "done", "2.0.0")
        self.assertEqual(self.read("finished.releases").split(), ["car-master_2.0.0_amd64.deb"])

    def test_a_unit_killed_during_the_install_finishes_when_started_again(self):
        out = self.scenario("""
            vehicle
            source_at %(url)s
            request 2.0.0 --rollout r1
            # the maintainer script that restarts the controller is where it dies
            touch /run/fake-systemd/kill-on-restart
            echo "killed: $(agent)"
            snapshot killed
            echo "again: $(agent)"
            running 2.0.0
            snapshot finished
            """ % {"url": self.urls["fleet-kill"]})
        self.assertIn("killed: 137", out)
        killed = self.state("killed")
        self.assertEqual((killed["state"], killed["step"]), ("installing", "install"))
        self.assertNotEqual(self.read("killed.dpkg").split()[1], "ii", "dpkg finished before the kill")
        self.assertIn("again: 0", out)
        self.assert_state("finished", "done", "2.0.0")
        self.assertEqual(self.read("finished.releases").split(), ["car-master_2.0.0_amd64.deb"])


if __name__ == "__main__":
    unittest.main()
