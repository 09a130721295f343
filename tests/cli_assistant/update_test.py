#!/usr/bin/env python3
"""`update`, `update-check` and their preference flags of the built test executable.

usage: update_test.py ZELNOR_TESTING [unittest arguments]

A loopback HTTPS release site (a test authority made with the openssl command, trusted through
ZELNOR_TEST_CA_FILE) serves a pointer, a manifest and plugin archives that the test builds with
zipfile. The installation is a temporary tree: a Codex local-bridge install, a Claude Code bundle
and a stand-alone executable named by ZELNOR_UPDATE_EXECUTABLE_PATH.
"""
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from doctor_test import Origin  # noqa: E402

ZELNOR = ""
PROCESS_LIMIT = 120
OLD_EXE = "#!/bin/sh\necho old zelnor\n"
NEW_EXE = "#!/bin/sh\necho zelnor 2.0.0\n"
CODEX_MANIFEST = json.dumps({"name": "zelnor", "version": "2.0.0"})


def build_zip(entries):
    """entries: (name, bytes, unix mode); a zip in memory, deflated."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buf.getvalue()


def bundle_entries(exe=NEW_EXE):
    return [("zelnor/.codex-plugin/plugin.json", CODEX_MANIFEST, 0o100644),
            ("zelnor/.claude-plugin/plugin.json", json.dumps({"name": "zelnor"}), 0o100644),
            ("zelnor/skills/guide.md", "new guide", 0o100644),
            ("zelnor/bin/zelnor", exe, 0o100755)]


def with_method(data, method):
    """Every compression method field of the archive set to method."""
    data = bytearray(data)
    for sig, off in ((b"PK\x03\x04", 8), (b"PK\x01\x02", 10)):
        p = data.find(sig)
        while p >= 0:
            data[p + off:p + off + 2] = method.to_bytes(2, "little")
            p = data.find(sig, p + 4)
    return bytes(data)


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)
    os.chmod(path, mode)


def tree(root):
    """Every file below root with its content; links as their target."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
            p = os.path.join(d, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            else:
                with open(p, "rb") as f:
                    out[rel] = f.read()
    return out


class UpdateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelnor-update-")
        cls.origin = Origin(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.root)
        self.install = os.path.join(self.dir, "install")
        self.state_dir = os.path.join(self.dir, "state")
        self.codex_bundle = os.path.join(self.install, "codex", "plugins", "cache", "market",
                                         "zelnor", "1.0.10")
        self.claude_bundle = os.path.join(self.install, "claude", "plugins", "repo", "zelnor")
        self.exe = os.path.join(self.install, "opt", "zelnor")
        write(os.path.join(self.codex_bundle, ".codex-plugin", "plugin.json"),
              json.dumps({"name": "zelnor", "version": "1.0.10"}))
        write(os.path.join(self.codex_bundle, ".mcp.json"),
              json.dumps({"mcpServers": {"zelnor": {"command": "zelnor"}}}))
        write(os.path.join(self.codex_bundle, "bin", "zelnor"), OLD_EXE, 0o755)
        write(os.path.join(self.codex_bundle, "skills", "guide.md"), "old guide")
        write(os.path.join(self.claude_bundle, ".claude-plugin", "plugin.json"),
              json.dumps({"name": "zelnor"}))
        write(os.path.join(self.claude_bundle, "bin", "zelnor"), OLD_EXE, 0o755)
        write(os.path.join(self.claude_bundle, "local-notes.txt"), "mine")
        write(self.exe, OLD_EXE, 0o755)
        self.origin.answers.clear()
        self.publish("2.0.0", build_zip(bundle_entries()))

    def publish(self, version, archive, pointer_extra=None, manifest_url=None):
        o = self.origin
        o.answer("/r/plugin.zip", 200, archive)
        manifest = json.dumps({"schema_version": 1, "product": "zelnor", "version": version,
                               "artifacts": [{"kind": "plugin", "target": "codex-linux-amd64",
                                              "url": o.base + "/r/plugin.zip",
                                              "sha256": hashlib.sha256(archive).hexdigest(),
                                              "size": len(archive)}]})
        o.answer("/r/manifest.json", 200, manifest)
        pointer = {"schema_version": 1, "version": version,
                   "manifest_url": manifest_url or o.base + "/r/manifest.json",
                   "manifest_sha256": hashlib.sha256(manifest.encode()).hexdigest()}
        pointer.update(pointer_extra or {})
        o.answer("/downloads/stable.json", 200, pointer)

    def env(self, **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir,
               "ZELNOR_TEST_CA_FILE": self.origin.ca_file,
               "ZELNOR_UPDATE_MANIFEST_URL": self.origin.base + "/downloads/stable.json",
               "ZELNOR_UPDATE_STATE_DIR": self.state_dir,
               "ZELNOR_UPDATE_CURRENT_VERSION": "1.0.0",
               "ZELNOR_UPDATE_TARGET_ARCH": "amd64",
               "ZELNOR_UPDATE_EXECUTABLE_PATH": self.exe,
               "CODEX_HOME": os.path.join(self.install, "codex"),
               "CLAUDE_CONFIG_DIR": os.path.join(self.install, "claude")}
        env.update(extra)
        return env

    def run_zelnor(self, *args, **extra):
        return subprocess.run([ZELNOR, "--environment", "prod", *args], env=self.env(**extra),
                              capture_output=True, text=True, timeout=PROCESS_LIMIT)

    def state(self):
        p = os.path.join(self.state_dir, "update-state.json")
        if not os.path.exists(p):
            return None
        with open(p) as f:
            return json.load(f)

    def targets(self):
        return [os.path.join(self.codex_bundle, "bin", "zelnor"),
                os.path.join(self.claude_bundle, "bin", "zelnor"), self.exe]

    def test_update_replaces_every_target(self):
        r = self.run_zelnor("update")
        self.assertEqual(r.returncode, 0, r.stderr)
        notice = json.loads(r.stdout)
        self.assertEqual(notice["status"], "JUST_UPGRADED")
        self.assertEqual(notice["previous_version"], "1.0.0")
        self.assertEqual(notice["current_version"], "2.0.0")
        for t in self.targets():
            self.assertEqual(subprocess.run([t], capture_output=True, text=True).stdout,
                             "zelnor 2.0.0\n", t)
            self.assertEqual(os.stat(t).st_mode & 0o777, 0o755)
        with open(os.path.join(self.codex_bundle, "skills", "guide.md")) as f:
            self.assertEqual(f.read(), "new guide")
        with open(os.path.join(self.claude_bundle, "local-notes.txt")) as f:
            self.assertEqual(f.read(), "mine")
        self.assertEqual(sorted(n for n in os.listdir(os.path.join(self.claude_bundle, "bin"))),
                         ["zelnor"])
        state = self.state()
        self.assertEqual(state["status"], "UP_TO_DATE")
        self.assertEqual(state["latest_version"], "2.0.0")
        self.assertNotIn("snooze", state)
        self.assertNotIn("just_upgraded_from", state)

        # The running version published again: reinstalled, reported as up to date.
        r = self.run_zelnor("plugin", "update", ZELNOR_UPDATE_CURRENT_VERSION="2.0.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        notice = json.loads(r.stdout)
        self.assertEqual(notice["status"], "UP_TO_DATE")
        self.assertNotIn("previous_version", notice)

    def test_hostile_releases_change_nothing(self):
        o = self.origin
        good = build_zip(bundle_entries())
        zeros = b"\0" * (100 << 20)
        cases = [
            ("symlink", lambda: self.publish("2.0.0", build_zip(
                bundle_entries() + [("zelnor/bin/link", "/etc/passwd", 0o120777)])),
             "symbolic links are not permitted in plugin archive"),
            ("dot dot", lambda: self.publish("2.0.0", build_zip(
                bundle_entries() + [("zelnor/../x", "x", 0o100644)])),
             "unsafe archive entry path"),
            ("empty executable", lambda: self.publish("2.0.0", build_zip(bundle_entries(exe=""))),
             "plugin archive is missing required bundle files"),
            ("unsupported method", lambda: self.publish("2.0.0", with_method(good, 19)),
             "Compression method not supported"),
            ("compression bomb", lambda: self.publish("2.0.0", build_zip(
                bundle_entries() + [("zelnor/z%d" % i, zeros, 0o100644) for i in range(3)])),
             "plugin archive expands beyond the size limit"),
            ("manifest elsewhere", lambda: self.publish(
                "2.0.0", good, manifest_url="https://localhost:%d/r/manifest.json" % o.port),
             "release pointer is missing verifiable manifest metadata"),
            ("manifest tampered", lambda: o.answer(
                "/r/manifest.json", 200, o.answers["/r/manifest.json"][1] + b" "),
             "release manifest SHA-256 mismatch"),
            ("pointer over http", None, "release downloads require an HTTPS URL"),
        ]
        before = tree(self.install)
        for name, arrange, message in cases:
            with self.subTest(name):
                self.publish("2.0.0", good)
                extra = {}
                if arrange:
                    arrange()
                else:
                    extra["ZELNOR_UPDATE_MANIFEST_URL"] = "http://127.0.0.1:%d/downloads/stable.json" % o.port
                r = self.run_zelnor("update", **extra)
                self.assertEqual(r.returncode, 6, r.stderr)
                self.assertEqual(json.loads(r.stderr),
                                 {"error": {"code": "UPGRADE_FAILED", "message": message}})
                self.assertEqual(tree(self.install), before)
                self.assertIsNone(self.state())

    def test_kill_at_every_write_leaves_old_or_new(self):
        pristine = os.path.join(self.dir, "pristine")
        shutil.copytree(self.install, pristine, symlinks=True)
        log = os.path.join(self.dir, "writes.log")
        r = self.run_zelnor("update", ZELNOR_TEST_UPGRADE_WRITES=log)
        self.assertEqual(r.returncode, 0, r.stderr)
        upgraded = tree(self.install)
        with open(log) as f:
            points = len(f.read().splitlines())
        self.assertGreater(points, 0)
        old = tree(pristine)
        for n in range(1, points + 1):
            with self.subTest(kill_at=n):
                shutil.rmtree(self.install)
                shutil.rmtree(self.state_dir, ignore_errors=True)
                shutil.copytree(pristine, self.install, symlinks=True)
                r = self.run_zelnor("update", ZELNOR_TEST_UPGRADE_KILL_AT=str(n))
                self.assertEqual(r.returncode, -9, r.stderr)
                now = tree(self.install)
                for rel in set(old) | set(upgraded):
                    if rel in now:
                        self.assertIn(now[rel], (old.get(rel), upgraded.get(rel)), rel)
                self.assertIsNone(self.state())
                r = self.run_zelnor("update")
                self.assertEqual(r.returncode, 0, r.stderr)
                now = tree(self.install)
                for rel, content in upgraded.items():
                    self.assertEqual(now.get(rel), content, rel)


class UpdateCheckCommandTest(unittest.TestCase):
    """Flags, exit codes and preferences; the release site is not reachable unless a test says so."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelnor-update-check-")
        self.state_dir = os.path.join(self.dir, "state")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_zelnor(self, *args, now="2024-05-01T12:00:00Z", **extra):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir,
               "ZELNOR_UPDATE_MANIFEST_URL": "https://127.0.0.1:9/downloads/stable.json",
               "ZELNOR_UPDATE_STATE_DIR": self.state_dir,
               "ZELNOR_UPDATE_CURRENT_VERSION": "1.0.0",
               "ZELNOR_TEST_UPDATE_NOW": now}
        env.update(extra)
        return subprocess.run([ZELNOR, *args], env=env, capture_output=True, text=True,
                              timeout=PROCESS_LIMIT)

    def test_refusals(self):
        usage = ("Usage: zelnor plugin update-check [--force] [--upgrade] [--snooze [--target-version "
                 "VER]] [--never|--disable] [--enable] [--auto-upgrade=true|false]")
        one = ("Specify at most one action flag (--force, --upgrade, --snooze, --never, --enable, "
               "or --auto-upgrade)")
        cases = [
            (["plugin", "update-check", "--bogus"], "INVALID_ARGUMENT", usage),
            (["plugin", "update-check", "extra"], "INVALID_ARGUMENT", usage),
            (["plugin", "update-check", "--force", "--upgrade"], "INVALID_ARGUMENT", one),
            (["update", "--snooze"], "INVALID_ARGUMENT", one),
            (["plugin", "update-check", "--auto-upgrade=yes"], "INVALID_ARGUMENT",
             "--auto-upgrade must be true or false"),
            (["update-check", "--target-version", "1.2.3"], "INVALID_ARGUMENT",
             "--target-version is only valid with --snooze"),
            (["update-check", "--snooze", "--target-version", "1.2"], "INVALID_ARGUMENT",
             "--target-version must be a valid semantic version"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                r = self.run_zelnor("--environment", "prod", *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(json.loads(r.stderr), {"error": {"code": code, "message": message}})
                self.assertFalse(os.path.exists(self.state_dir))
        r = self.run_zelnor("--environment", "staging", "update-check")
        self.assertEqual(r.returncode, 2)
        r = self.run_zelnor("update-check", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("plugin update-check [--force]", r.stdout)

    def test_preferences_and_snooze_ladder(self):
        def notice(*args, now="2024-05-01T12:00:00Z"):
            r = self.run_zelnor("--environment", "prod", "plugin", "update-check", *args, now=now)
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)

        # An unreachable pointer is not an error of the command.
        self.assertEqual(notice()["status"], "CHECK_FAILED")
        ladder = [("2024-05-01T12:00:00Z", 1, "24h", "2024-05-02T12:00:00Z"),
                  ("2024-05-01T13:00:00Z", 2, "48h", "2024-05-03T13:00:00Z"),
                  ("2024-05-01T14:00:00Z", 3, "7d", "2024-05-08T14:00:00Z"),
                  ("2024-05-01T15:00:00Z", 3, "7d", "2024-05-08T15:00:00Z")]
        for now, level, duration, until in ladder:
            n = notice("--snooze", "--target-version", "v1.2.0", now=now)
            self.assertEqual((n["status"], n["snooze_level"], n["snooze_duration"],
                              n["snoozed_until"]), ("SNOOZED", level, duration, until))
        n = notice("--never", "--disable")
        self.assertEqual((n["status"], n["disabled"]), ("DISABLED", True))
        self.assertEqual(notice()["status"], "DISABLED")
        # A forced check still fetches and records, and the reminders stay off.
        n = notice("--force", now="2024-05-02T12:00:00Z")
        self.assertEqual(n["status"], "DISABLED")
        with open(os.path.join(self.state_dir, "update-state.json")) as f:
            self.assertEqual(json.load(f)["checked_at"], "2024-05-02T12:00:00Z")
        # Enabling brings back the stored answer: the failed forced check.
        n = notice("--enable")
        self.assertEqual((n["status"], n["disabled"]), ("CHECK_FAILED", False))
        self.assertNotIn("snooze_level", n)
        n = notice("--auto-upgrade=false")
        self.assertFalse(n["auto_upgrade"])
        n = notice("--auto-upgrade", "true")
        self.assertTrue(n["auto_upgrade"])
        with open(os.path.join(self.state_dir, "update-state.json")) as f:
            self.assertTrue(json.load(f)["auto_upgrade"])

    def test_snooze_without_a_known_release(self):
        """--snooze with no target while no check has ever announced a release: the command says
        so instead of snoozing the installed version, and stores no snooze."""
        r = self.run_zelnor("--environment", "prod", "plugin", "update-check", "--snooze")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertEqual(json.loads(r.stderr), {"error": {
            "code": "INVALID_ARGUMENT",
            "message": "No release is known to snooze: no update check has completed yet. Run "
                       "zelnor plugin update-check, or give --target-version"}})
        path = os.path.join(self.state_dir, "update-state.json")
        state = {}
        if os.path.exists(path):
            with open(path) as f:
                state = json.load(f)
        self.assertNotIn("snooze", state)
        self.assertNotIn("latest_version", state)
        # Once a release is known, the same command snoozes it.
        r = self.run_zelnor("--environment", "prod", "plugin", "update-check", "--snooze",
                            "--target-version", "1.2.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_zelnor("--environment", "prod", "plugin", "update-check", "--snooze",
                            now="2024-05-01T13:00:00Z")
        self.assertEqual(r.returncode, 0, r.stderr)
        n = json.loads(r.stdout)
        self.assertEqual((n["status"], n["latest_version"], n["snooze_level"]),
                         ("SNOOZED", "1.2.0", 2))

    def test_state_beside_a_named_profile(self):
        profile = os.path.join(self.dir, "profiles", "credential.json")
        r = self.run_zelnor("--environment", "dev", "update-check", "--profile", profile, "--never",
                            ZELNOR_UPDATE_STATE_DIR="")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.dir, "profiles", "update-state.json")))

    def test_unwritable_state_is_output_failed(self):
        os.makedirs(self.dir, exist_ok=True)
        write(self.state_dir, "a file where the directory should be")
        for args, message in ((["--snooze", "--target-version", "1.2.0"],
                               "Cannot save update snooze state"),
                              (["--never"], "Cannot save update preference"),
                              (["--enable"], "Cannot save update preference"),
                              (["--auto-upgrade=true"], "Cannot save auto-upgrade preference")):
            with self.subTest(args=args):
                r = self.run_zelnor("--environment", "prod", "plugin", "update-check", *args)
                self.assertEqual(r.returncode, 6, r.stderr)
                self.assertEqual(json.loads(r.stderr),
                                 {"error": {"code": "OUTPUT_FAILED", "message": message}})


if __name__ == "__main__":
    ZELNOR = sys.argv.pop(1)
    unittest.main()
