"""The built-in version (cmake/version.cmake) of builds along a branch, compared
as apt and dpkg compare them: a later commit always above an earlier one (the
same day, with a lower hash; the next day), a modified tree's build below the
clean build of its commit; and scripts/package --version refusing what dpkg
would refuse."""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QUICK_S = 60
BUILD = os.environ.get("CAR_BUILD_DIR", os.path.join(SOURCE, "build"))


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=QUICK_S, stdin=subprocess.DEVNULL, **kw)


def dpkg_less(a, b):
    return run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0


class BuiltInVersion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="car-version-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.tree = os.path.join(self.dir, "tree")
        os.mkdir(self.tree)
        self.git("init", "-q")
        self.git("config", "user.email", "test@example.com")
        self.git("config", "user.name", "test")
        with open(os.path.join(self.tree, ".gitignore"), "w") as f:
            f.write("build/\n")

    def git(self, *args, date=None):
        env = dict(os.environ)
        if date:
            env.update(GIT_AUTHOR_DATE=date, GIT_COMMITTER_DATE=date)
        r = run(["git", "-C", self.tree] + list(args), env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def commit(self, text, date):
        with open(os.path.join(self.tree, "file"), "w") as f:
            f.write(text + "\n")
        self.git("add", "-A")
        self.git("commit", "-q", "-m", text, date=date)
        return self.git("log", "-1", "--format=%h")

    def version(self, **env):
        out = os.path.join(self.dir, "version.txt")
        r = run(["cmake", "-DSOURCE_DIR=" + self.tree, "-DBASE_VERSION=1.1.0",
                 "-DOUTPUT=" + os.path.join(self.dir, "car_version.cpp"), "-DVERSION_FILE=" + out,
                 "-P", os.path.join(SOURCE, "cmake", "version.cmake")], env=dict(os.environ, **env))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            version = f.read().strip()
        with open(os.path.join(self.dir, "car_version.cpp")) as f:
            self.assertIn('return "%s";' % version, f.read())
        return version

    def test_builds_along_a_branch_order_as_debian_versions(self):
        first_hash = self.commit("first", "2027-01-04T09:00:00Z")
        first = self.version()
        # a second commit the same day whose hash sorts below the first's: a
        # version ordered by date and hash would count it as a downgrade
        for attempt in range(64):
            second_hash = self.commit("second %d" % attempt, "2027-01-04T10:00:00Z")
            if second_hash < first_hash:
                break
            self.git("reset", "-q", "--hard", "HEAD~1")
        self.assertLess(second_hash, first_hash)
        second = self.version()
        with open(os.path.join(self.tree, "file"), "a") as f:
            f.write("an edit not committed\n")
        second_edited = self.version()
        self.git("checkout", "-q", "--", "file")
        with open(os.path.join(self.tree, "new-source.cpp"), "w") as f:
            f.write("// not yet added\n")
        second_untracked = self.version()
        os.remove(os.path.join(self.tree, "new-source.cpp"))
        os.makedirs(os.path.join(self.tree, "build"))
        with open(os.path.join(self.tree, "build", "ignored.o"), "w"):
            pass
        self.assertEqual(self.version(), second, "an ignored build file marked the tree modified")
        self.commit("next day", "2027-01-05T08:00:00Z")
        next_day = self.version()

        self.assertRegex(second, r"^1\.1\.0\+git2\.[0-9a-f]{7,}$")
        self.assertEqual(second_edited, second + "~dirty")
        # (earlier, later) as apt must order them
        for lower, higher, case in (
                (first, second, "same day, a later commit with a lower hash"),
                (second_edited, second, "a modified tree below its clean commit"),
                (second_untracked, second, "a tree with a new file below its clean commit"),
                (first, second_edited, "a modified tree above the commit before"),
                (second, next_day, "the next day"),
                (second_edited, next_day, "a modified tree below the next commit"),
                (first, next_day, "two commits on")):
            with self.subTest(case=case, lower=lower, higher=higher):
                self.assertTrue(dpkg_less(lower, higher))
                self.assertFalse(dpkg_less(higher, lower))
        for version in (first, second, second_edited, next_day):
            self.assertEqual(run(["dpkg", "--validate-version", version]).returncode, 0, version)
            # what the heartbeat reads of version.conf
            self.assertLessEqual(len(version), 29, version)

    def test_a_version_given_replaces_the_commits(self):
        self.commit("first", "2027-01-04T09:00:00Z")
        self.assertEqual(self.version(CAR_BUILD_VERSION="1.4.0~rc1"), "1.4.0~rc1")
        r = run(["cmake", "-DSOURCE_DIR=" + self.tree, "-DBASE_VERSION=1.1.0",
                 "-DOUTPUT=" + os.path.join(self.dir, "x.cpp"), "-P", os.path.join(SOURCE, "cmake", "version.cmake")],
                env=dict(os.environ, CAR_BUILD_VERSION='1.0";evil'))
        self.assertNotEqual(r.returncode, 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "x.cpp")))

    def test_outside_a_checkout_the_project_version(self):
        shutil.rmtree(os.path.join(self.tree, ".git"))
        self.assertEqual(self.version(), "1.1.0")


class PackageVersion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="car-package-version-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, CAR_DIST_DIR=os.path.join(self.dir, "dist"))

    def package(self, *args):
        return run([os.path.join(SOURCE, "scripts", "package")] + list(args), env=self.env)

    def test_a_version_dpkg_refuses_is_refused_before_anything(self):
        for version in ("1.0 beta", "", "-1", "1_0", "a1.0", "1.0-", "1.0+git" + "9" * 30):
            with self.subTest(version=version):
                r = self.package("--version", version, "--no-build", BUILD)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn("--version", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "dist")))

    @unittest.skipUnless(os.path.exists(os.path.join(BUILD, "version.txt")), "no build folder")
    def test_a_folder_built_as_another_version_is_not_packaged_as_this_one(self):
        r = self.package("--version", "1:9.9-1", "--no-build", BUILD)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("not 1:9.9-1", r.stderr)
        self.assertEqual(os.listdir(os.path.join(self.dir, "dist")), [])


if __name__ == "__main__":
    unittest.main()
