"""scripts/repo as the fleet's operator uses it: a repository made with a key of
its own, packages added and refused, served over loopback, and Debian's apt
(with a configuration of its own in a scratch folder, trusting the fleet key
alone) downloading from it and verifying, or refusing a repository that another
key signed."""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
REPO = os.path.join(SOURCE, "scripts", "repo")
TOOL_S = 60  # one reprepro, gpg or apt run; a second on an idle machine


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=TOOL_S, stdin=subprocess.DEVNULL, **kw)


def make_deb(folder, version, arch="amd64", payload="1"):
    stage = os.path.join(folder, "stage-%s-%s-%s" % (version, arch, payload))
    os.makedirs(os.path.join(stage, "DEBIAN"))
    os.makedirs(os.path.join(stage, "usr", "share", "car-master-test"))
    with open(os.path.join(stage, "usr", "share", "car-master-test", "payload"), "w") as f:
        f.write(payload + "\n")
    with open(os.path.join(stage, "DEBIAN", "control"), "w") as f:
        f.write("Package: car-master\nVersion: %s\nArchitecture: %s\nMaintainer: test <test@example.com>\n"
                "Section: misc\nPriority: optional\nDescription: test package\n" % (version, arch))
    deb = os.path.join(folder, "car-master_%s_%s_%s.deb" % (version, arch, payload))
    r = run(["dpkg-deb", "--root-owner-group", "--build", stage, deb])
    assert r.returncode == 0, r.stderr
    return deb


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Repository(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="car-repo-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.repo = os.path.join(self.dir, "repo")

    def repo_tool(self, *args):
        return run([REPO] + list(args))

    def init(self):
        r = self.repo_tool("init", self.repo)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def packages(self, arch="amd64"):
        with open(os.path.join(self.repo, "public", "dists", "fleet", "main", "binary-%s" % arch, "Packages")) as f:
            return f.read()

    def verify_inrelease(self):
        """gpgv with the exported public key alone: the index is signed by the repository's key."""
        return run(["gpgv", "--keyring", os.path.join(self.repo, "fleet-archive-keyring.gpg"),
                    os.path.join(self.repo, "public", "dists", "fleet", "InRelease")])

    def test_init_makes_a_key_of_its_own_kept_private(self):
        self.init()
        private = os.path.join(self.repo, "private")
        self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o700)
        keyring = os.path.join(self.repo, "fleet-archive-keyring.gpg")
        shown = run(["gpg", "--batch", "--show-keys", "--with-colons", keyring], env=dict(os.environ, GNUPGHOME=private))
        kinds = [l.split(":")[0] for l in shown.stdout.splitlines()]
        self.assertIn("pub", kinds)
        self.assertNotIn("sec", kinds, "the exported key ring holds a secret key")
        with open(os.path.join(self.repo, "conf", "distributions")) as f:
            self.assertIn("Architectures: amd64 arm64", f.read())
        r = self.verify_inrelease()
        self.assertEqual(r.returncode, 0, r.stderr)
        # nothing secret below what is served
        for top, _, files in os.walk(os.path.join(self.repo, "public")):
            self.assertNotIn("private", top)
        r = self.repo_tool("init", self.repo)
        self.assertEqual(r.returncode, 1, "a second init over a repository")

    def test_add_signs_again_and_refuses_a_version_it_holds(self):
        self.init()
        v1 = make_deb(self.dir, "1.0")
        v1_again = make_deb(self.dir, "1.0", payload="rebuilt")
        v2 = make_deb(self.dir, "1.1")
        arm = make_deb(self.dir, "1.0", arch="arm64")
        with open(os.path.join(self.repo, "public", "dists", "fleet", "InRelease")) as f:
            empty_index = f.read()
        r = self.repo_tool("add", self.repo, v1, arm)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("SHA256: " + sha256(v1), self.packages())
        self.assertIn("Version: 1.0", self.packages("arm64"))
        with open(os.path.join(self.repo, "public", "dists", "fleet", "InRelease")) as f:
            self.assertNotEqual(f.read(), empty_index)
        self.assertEqual(self.verify_inrelease().returncode, 0)

        # the same version again, or an older one: refused, nothing changed
        for deb, case in ((v1_again, "the same version"), (v1, "the same file")):
            with self.subTest(case=case):
                before = self.packages()
                r = self.repo_tool("add", self.repo, v2, deb)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("car-master 1.0 amd64", r.stderr)
                self.assertEqual(self.packages(), before, "a refused add changed the index")
        r = self.repo_tool("add", self.repo, v2)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Version: 1.1", self.packages())
        r = self.repo_tool("add", self.repo, v1)
        self.assertEqual(r.returncode, 1, "an older version than the one held: %s" % r.stderr)
        self.assertIn("it holds 1.1", r.stderr)

        # --replace puts the new file in place, signed again
        r = self.repo_tool("add", self.repo, v1_again, "--replace")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("SHA256: " + sha256(v1_again), self.packages())
        self.assertNotIn("Version: 1.1", self.packages())
        self.assertEqual(self.verify_inrelease().returncode, 0)

    def test_refusals_of_the_command_line(self):
        self.init()
        deb = make_deb(self.dir, "1.0")
        for args in (["publish", self.repo], ["init", self.repo, "extra"], ["init", self.repo, "--replace"],
                     ["serve", self.repo, "--port", "70000"], ["serve", self.repo, "--port", "x"],
                     ["add", self.repo], ["add", self.repo, deb, "--port", "1"], []):
            with self.subTest(args=args):
                r = self.repo_tool(*args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("usage: scripts/repo", r.stderr)
        self.assertNotIn("car-master", self.packages())


class Apt(unittest.TestCase):
    """apt downloading from `scripts/repo serve`, as a vehicle's update unit does."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="car-repo-apt-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.repo = os.path.join(self.dir, "repo")
        r = run([REPO, "init", self.repo])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.deb = make_deb(self.dir, "1.0")
        r = run([REPO, "add", self.repo, self.deb])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.server = subprocess.Popen([REPO, "serve", self.repo, "--port", "0"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True)
        self.addCleanup(self.stop_server)
        self.url = self.server.stdout.readline().strip()
        self.assertRegex(self.url, r"^http://127\.0\.0\.1:\d+/$")
        self.apt_config = self.private_apt()

    def stop_server(self):
        self.server.kill()
        self.server.wait()
        self.server.stdout.close()

    def private_apt(self):
        """An apt of its own: the fleet source alone, Signed-By the fleet key, nothing of this machine's."""
        apt = os.path.join(self.dir, "apt")
        for sub in ("etc/sources.list.d", "etc/trusted.gpg.d", "etc/preferences.d", "etc/apt.conf.d",
                    "state/lists/partial", "cache/archives/partial", "download"):
            os.makedirs(os.path.join(apt, sub))
        with open(os.path.join(apt, "status"), "w"):
            pass
        with open(os.path.join(apt, "fleet.sources"), "w") as f:
            f.write("Types: deb\nURIs: %s\nSuites: fleet\nComponents: main\nArchitectures: amd64\nSigned-By: %s\n"
                    % (self.url, os.path.join(self.repo, "fleet-archive-keyring.gpg")))
        config = os.path.join(apt, "apt.conf")
        with open(config, "w") as f:
            for key, value in (("Dir::Etc", "etc"), ("Dir::Etc::SourceList", "fleet.sources"),
                               ("Dir::Etc::SourceParts", "etc/sources.list.d"), ("Dir::Etc::Parts", "etc/apt.conf.d"),
                               ("Dir::Etc::Trusted", "etc/trusted.gpg"), ("Dir::Etc::TrustedParts", "etc/trusted.gpg.d"),
                               ("Dir::Etc::Preferences", "etc/preferences"),
                               ("Dir::Etc::PreferencesParts", "etc/preferences.d"),
                               ("Dir::State", "state"), ("Dir::State::status", "status"), ("Dir::Cache", "cache")):
                f.write('%s "%s";\n' % (key, os.path.join(apt, value)))
            f.write('APT::Architecture "amd64";\nAPT::Architectures { "amd64"; };\n')
            f.write('APT::Sandbox::User "root";\nDebug::NoLocking "true";\n')
        return config

    def apt_get(self, *args, cwd=None):
        return run(["apt-get"] + list(args), env=dict(os.environ, APT_CONFIG=self.apt_config), cwd=cwd)

    def test_apt_downloads_and_verifies_what_was_added(self):
        r = self.apt_get("update", "--error-on=any")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        download = os.path.join(self.dir, "apt", "download")
        r = self.apt_get("download", "car-master=1.0", cwd=download)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(sha256(os.path.join(download, "car-master_1.0_amd64.deb")), sha256(self.deb))
        r = self.apt_get("install", "--download-only", "-y", "car-master=1.0")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cached = os.path.join(self.dir, "apt", "cache", "archives", "car-master_1.0_amd64.deb")
        self.assertEqual(sha256(cached), sha256(self.deb))

    def test_a_repository_signed_again_by_another_key_is_refused(self):
        r = self.apt_get("update", "--error-on=any")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # a newer package, its index signed by a key the vehicles do not trust
        r = run([REPO, "add", self.repo, make_deb(self.dir, "2.0")])
        self.assertEqual(r.returncode, 0, r.stderr)
        other = os.path.join(self.dir, "other-key")
        os.mkdir(other, 0o700)
        env = dict(os.environ, GNUPGHOME=other)
        try:
            r = run(["gpg", "--batch", "--passphrase", "", "--quick-generate-key", "someone else", "ed25519",
                     "sign", "never"], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            dists = os.path.join(self.repo, "public", "dists", "fleet")
            r = run(["gpg", "--batch", "--yes", "--clearsign", "-o", os.path.join(dists, "InRelease"),
                     os.path.join(dists, "Release")], env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
            os.remove(os.path.join(dists, "Release.gpg"))
            # a file served as changed even within the second of the first update
            later = os.stat(os.path.join(dists, "Release")).st_mtime + 10
            os.utime(os.path.join(dists, "InRelease"), (later, later))
        finally:
            run(["gpgconf", "--kill", "gpg-agent"], env=env)

        # apt's trap: a plain update only warns, exits 0 and keeps the old index
        plain = self.apt_get("update")
        self.assertEqual(plain.returncode, 0, plain.stdout + plain.stderr)
        self.assertIn("NO_PUBKEY", plain.stdout + plain.stderr)
        r = run(["apt-cache", "policy", "car-master"], env=dict(os.environ, APT_CONFIG=self.apt_config))
        self.assertIn("Candidate: 1.0", r.stdout, "the previous index was not kept")
        # what the update unit runs: the warning is a failure
        strict = self.apt_get("update", "--error-on=any")
        self.assertNotEqual(strict.returncode, 0, strict.stdout + strict.stderr)
        self.assertIn("NO_PUBKEY", strict.stdout + strict.stderr)
        r = self.apt_get("download", "car-master=2.0", cwd=os.path.join(self.dir, "apt", "download"))
        self.assertNotEqual(r.returncode, 0, "a version only the foreign index names was downloaded")


if __name__ == "__main__":
    unittest.main()
