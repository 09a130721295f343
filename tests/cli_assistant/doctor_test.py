#!/usr/bin/env python3
"""`doctor` of the built executable against a loopback HTTPS origin.

usage: doctor_test.py ZELNOR_TESTING [unittest arguments]

A test certificate authority is made with the openssl command; the origin (Python's HTTPS server)
serves the protected-resource metadata document and the release pointer, scripted per test, and
records what it was asked. A public client configuration selects a `dev` environment on that
origin. Profiles are written by the test; none of their tokens may appear in any output.
"""
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ZELNOR = ""
PROCESS_LIMIT = 120
CLIENT_ID = "zelnor-cli-test"
PLUGIN_CLIENT_ID = "zelnor-plugin-test"
LANE = "lane-a"
TOKEN = "zat_doctor_SECRET_1234"
PLUGIN_TOKEN = "zat_plugin_SECRET_5678"
REFRESH = "zrt_doctor_SECRET_9999"
METADATA_PATH = "/.well-known/oauth-protected-resource/multimodal/mcp"


class Origin:
    """The HTTPS origin in a thread of this process."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "tls")
        os.mkdir(self.dir)
        with open(os.path.join(self.dir, "ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
        cmd = ("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
               "-subj /CN=doctor-test-ca -addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign && "
               "openssl req -newkey rsa:2048 -nodes -keyout key.pem -out cert.csr -subj /CN=127.0.0.1 && "
               "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
               "-out cert.pem -days 2 -extfile ext")
        subprocess.run(cmd, shell=True, cwd=self.dir, check=True, capture_output=True)
        self.ca_file = os.path.join(self.dir, "ca.pem")
        self.answers = {}
        self.seen = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                origin.seen.append({"path": self.path, "headers": dict(self.headers)})
                status, body, headers = origin.answers.get(self.path, (404, b"", {}))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(self.dir, "cert.pem"), os.path.join(self.dir, "key.pem"))
        self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.base = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, path, status, body, headers=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        self.answers[path] = (status, body.encode() if isinstance(body, str) else body,
                              headers or {})

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def private_write(path, data):
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, data.encode())
    os.close(fd)


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


class DoctorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="zelnor-doctor-")
        cls.origin = Origin(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.origin.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.root)
        os.chmod(self.dir, 0o700)
        o = self.origin
        o.seen.clear()
        o.answers.clear()
        o.answer(METADATA_PATH, 200, {"resource": o.base + "/multimodal/mcp",
                                      "scopes_supported": ["projects:read", "generation:write"]})
        o.answer("/downloads/stable.json", 200, {"schema_version": 1, "version": "0.1.0"})
        self.client_config = os.path.join(self.dir, "client-config.json")
        self.tuple = {"issuer": o.base + "/", "mcp_url": o.base + "/multimodal/mcp",
                      "cli_client_id": CLIENT_ID, "plugin_client_id": PLUGIN_CLIENT_ID,
                      "backend_id": LANE, "plugin_callback_uri": "http://127.0.0.1:8766/callback"}
        self.write_config(self.tuple)
        self.config_home = os.path.join(self.dir, "config")
        self.profile_dir = os.path.join(self.config_home, "zelnor", "dev")
        self.profile = os.path.join(self.profile_dir, "credential.json")
        self.plugin_profile = os.path.join(self.profile_dir, "plugin-credential.json")
        self.codex_home = os.path.join(self.dir, "codex")
        self.outputs = []

    def write_config(self, entry):
        with open(self.client_config, "w") as f:
            json.dump({"dev": entry}, f)

    def write_profile(self, path, token, expires_in, issuer=None):
        o = self.origin
        private_write(path, json.dumps({
            "workspace_id": "ws-1", "issuer": issuer or o.base + "/",
            "resource": o.base + "/multimodal/mcp",
            "client_id": PLUGIN_CLIENT_ID if "plugin" in path else CLIENT_ID,
            "subject": "user-1",
            "token": {"access_token": token, "token_type": "Bearer", "refresh_token": REFRESH,
                      "expiry": rfc3339(time.time() + expires_in)},
            "grant_id": "grant-1", "scope": "projects:read offline_access"}))

    def run_doctor(self, *args, env=None, config=True):
        e = {"HOME": self.dir, "XDG_CONFIG_HOME": self.config_home, "PATH": "/usr/bin:/bin",
             "CODEX_HOME": self.codex_home, "ZELNOR_TEST_CA_FILE": self.origin.ca_file,
             "ZELNOR_UPDATE_MANIFEST_URL": self.origin.base + "/downloads/stable.json"}
        e.update(env or {})
        extra = ["--environment", "dev", "--client-config", self.client_config] if config else []
        r = subprocess.run([ZELNOR, "doctor", *extra, *args], env=e, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=PROCESS_LIMIT)
        for secret in (TOKEN, PLUGIN_TOKEN, REFRESH, "zk_host_SECRET"):
            self.assertNotIn(secret, r.stdout + r.stderr)
        return r

    def report(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        got = json.loads(r.stdout)
        self.assertEqual(list(got), sorted(got))
        return got

    def checks(self, report):
        return [(c["name"], c["status"], c["summary"]) for c in report["checks"]]

    # ---- cases ---------------------------------------------------------------------------------

    def test_managed_six_checks_and_probe(self):
        self.write_profile(self.profile, TOKEN, 3600)
        got = self.report(self.run_doctor())
        self.assertEqual(got["auth_mode"], "managed_profile")
        self.assertEqual(self.checks(got), [
            ("environment_tuple", "pass", "Compiled/selected environment tuple is valid"),
            ("cli_profile", "pass", "Authenticated and valid"),
            ("plugin_profile", "warn", "No local credential saved"),
            ("codex_plugin_legacy", "pass", "No legacy Codex plugin conflicts detected"),
            ("plugin_update", "pass", "Zelnor CLI/Plugin is up to date"),
            ("upstream_metadata", "pass", "Upstream OAuth metadata endpoint is reachable")])
        self.assertTrue(got["healthy"])
        cli = got["cli_profile"]
        self.assertEqual(list(cli), sorted(cli))
        self.assertEqual({k: v for k, v in cli.items() if k != "expires_at"}, {
            "authenticated": True, "environment": "dev", "expired": False,
            "issuer": self.origin.base + "/", "mcp_url": self.origin.base + "/multimodal/mcp",
            "profile": self.profile, "profile_locked": False, "refresh_journal_present": False,
            "renewal_due": False, "stale_legacy_lock": False, "status": "ok",
            "workspace_id": "ws-1"})
        self.assertEqual(got["plugin_profile"]["profile"], self.plugin_profile)
        self.assertEqual(got["upstream"], {
            "diagnostics": {"http_status": 200}, "generation_canvas_scopes_advertised": True,
            "http_status": 200, "metadata_url": self.origin.base + METADATA_PATH,
            "reachable": True, "resource": self.origin.base + "/multimodal/mcp",
            "scopes_supported": ["projects:read", "generation:write"]})
        self.assertEqual(got["codex_plugin"], {
            "codex_cli": "unavailable", "codex_home": self.codex_home, "installs": [],
            "legacy_found": False, "native_bridge_min_version": "1.0.6",
            "zelnor_server": {"status": "unknown"}})
        self.assertEqual(got["plugin_update"]["status"], "UP_TO_DATE")
        self.assertEqual(got["version"]["environment"], "dev")
        [probe] = [s for s in self.origin.seen if s["path"] == METADATA_PATH]
        self.assertEqual(probe["headers"].get("X-Backend-Id"), LANE)
        self.assertNotIn("Authorization", probe["headers"])
        # The update check was recorded beside the profile.
        self.assertTrue(os.path.exists(os.path.join(self.profile_dir, "update-state.json")))

    def test_host_managed_five_checks(self):
        got = self.report(self.run_doctor("--offline", "--workspace-id", "ws-9",
                                          env={"ZELNOR_API_KEY": "zk_host_SECRET"},
                                          config=False))
        self.assertEqual(got["auth_mode"], "host_managed")
        self.assertEqual([c[0] for c in self.checks(got)], [
            "environment_tuple", "cli_profile", "codex_plugin_legacy", "plugin_update",
            "upstream_metadata"])
        self.assertEqual(self.checks(got)[1], ("cli_profile", "pass",
                                               "Host-managed API key is configured"))
        self.assertEqual(got["plugin_profile"], {"reason": "host_managed_auth",
                                                 "status": "not_applicable"})
        cli = got["cli_profile"]
        self.assertEqual(cli["auth_mode"], "host_managed")
        self.assertEqual(cli["credential_source"], "ZELNOR_API_KEY")
        self.assertEqual(cli["workspace_id"], "ws-9")
        self.assertEqual((cli["authenticated"], cli["server_grant_checked"],
                          cli["refresh_supported"]), (True, False, False))

    def test_offline_skips_only_the_probe(self):
        # A stale stored upgrade is reported from the cache, without a fetch.
        private_write(os.path.join(self.profile_dir, "update-state.json"), json.dumps({
            "checked_at": "2020-01-01T00:00:00Z", "status": "UPGRADE_AVAILABLE",
            "current_version": "0.1.0", "latest_version": "0.2.0",
            "last_seen_version": "0.1.0"}))
        got = self.report(self.run_doctor("--offline"))
        self.assertEqual(got["upstream"], {"skipped": True})
        self.assertEqual(self.checks(got)[-1], ("upstream_metadata", "pass", "Skipped (--offline)"))
        self.assertEqual(self.checks(got)[-2][1], "warn")
        self.assertTrue(self.checks(got)[-2][2].startswith(
            "Newer Zelnor Plugin/CLI release available: 0.1.0 -> 0.2.0 (https://"))
        self.assertEqual(self.origin.seen, [])
        self.assertEqual(len(self.checks(got)), 6)

    def test_update_item_before_any_check_completed(self):
        """No stored answer: the update item says that no check has completed, offline (no fetch)
        and online when the pointer cannot be read (the failed check is recorded). A failed check
        after one that announced a release keeps reading as up to date."""
        unanswered = ("plugin_update", "warn", "no update check has completed yet")
        state_path = os.path.join(self.profile_dir, "update-state.json")
        got = self.report(self.run_doctor("--offline"))
        self.assertEqual(self.checks(got)[-2], unanswered)
        self.assertNotIn("latest_version", got["plugin_update"])
        self.assertTrue(got["healthy"])
        self.assertEqual(self.origin.seen, [])

        self.origin.answer("/downloads/stable.json", 503, "")
        got = self.report(self.run_doctor())
        self.assertEqual(self.checks(got)[-2], unanswered)
        self.assertEqual(got["plugin_update"]["status"], "CHECK_FAILED")
        with open(state_path) as f:
            self.assertEqual(json.load(f)["status"], "CHECK_FAILED")
        got = self.report(self.run_doctor("--offline"))
        self.assertEqual(self.checks(got)[-2], unanswered)

        private_write(state_path, json.dumps({
            "checked_at": rfc3339(time.time() - 60), "status": "CHECK_FAILED",
            "current_version": "0.1.0", "latest_version": "0.1.0",
            "last_seen_version": "0.1.0"}))
        got = self.report(self.run_doctor("--offline"))
        self.assertEqual(self.checks(got)[-2],
                         ("plugin_update", "pass", "Zelnor CLI/Plugin is up to date"))

    def test_profile_states(self):
        other = self.origin.base.replace("127.0.0.1", "localhost") + "/"
        cases = [
            ("absent", lambda: None, "warn", "unauthenticated", "No local credential saved"),
            ("journal present", lambda: private_write(self.profile + ".refresh-state.json", "{}"),
             "warn", "refresh_recovery_pending",
             "Profile is absent but refresh recovery journal exists"),
            ("other environment", lambda: self.write_profile(self.profile, TOKEN, 3600, other),
             "warn", "invalid_profile",
             "Saved credential does not match current environment or cannot be read"),
            ("expired", lambda: self.write_profile(self.profile, TOKEN, -60), "pass", "expired",
             "Access token is expired and will auto-renew on next call"),
            ("renewal due", lambda: self.write_profile(self.profile, TOKEN, 120), "pass", "ok",
             "Authenticated and valid"),
            ("journal beside a profile",
             lambda: (self.write_profile(self.profile, TOKEN, 3600),
                      private_write(self.profile + ".refresh-state.json", "{}")),
             "warn", "refresh_recovery_pending",
             "Refresh recovery journal is present; next call will probe recovery or prompt login "
             "if rejected"),
        ]
        for name, prepare, check, status, summary in cases:
            with self.subTest(name):
                shutil.rmtree(self.config_home, ignore_errors=True)
                prepare()
                got = self.report(self.run_doctor("--offline"))
                self.assertEqual(self.checks(got)[1], ("cli_profile", check, summary))
                cli = got["cli_profile"]
                self.assertEqual(cli["status"], status)
                self.assertTrue(got["healthy"])
                if name == "expired":
                    self.assertEqual((cli["expired"], cli["renewal_due"]), (True, True))
                if name == "renewal due":
                    self.assertEqual((cli["expired"], cli["renewal_due"]), (False, True))
                if name == "other environment":
                    self.assertFalse(cli["authenticated"])
                    self.assertNotIn("expires_at", cli)

    def test_lock_held_by_another_process(self):
        self.write_profile(self.profile, TOKEN, 3600)
        lock = self.profile + ".login.flock"
        private_write(lock, "")
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, sys\nf = open(sys.argv[1], 'r+')\nfcntl.lockf(f, fcntl.LOCK_EX)\n"
             "print('locked', flush=True)\nsys.stdin.read()\n", lock],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "locked")
            got = self.report(self.run_doctor("--offline"))
            self.assertEqual(self.checks(got)[1], (
                "cli_profile", "warn",
                "Profile lock is currently held by an active login or refresh operation"))
            self.assertEqual((got["cli_profile"]["status"], got["cli_profile"]["profile_locked"]),
                             ("locked", True))
            os.remove(self.profile)
            got = self.report(self.run_doctor("--offline"))
            self.assertEqual(self.checks(got)[1], (
                "cli_profile", "warn", "Profile lock is currently held by another active operation"))
        finally:
            holder.stdin.close()
            holder.wait(timeout=PROCESS_LIMIT)
            holder.stdout.close()

    def test_symlinked_profile_directory_fails_yet_exits_0(self):
        real = os.path.join(self.dir, "real")
        os.makedirs(real, mode=0o700)
        os.makedirs(os.path.join(self.config_home, "zelnor"), mode=0o700)
        os.symlink(real, self.profile_dir)
        got = self.report(self.run_doctor("--offline"))
        self.assertEqual(self.checks(got)[1], ("cli_profile", "fail",
                                               "Profile directory is unsafe or a symlink"))
        self.assertEqual(got["cli_profile"], {
            "authenticated": False, "environment": "dev", "profile": self.profile,
            "refresh_journal_present": False, "status": "unsafe_directory"})
        self.assertFalse(got["healthy"])

    def test_probe_outcomes(self):
        o = self.origin
        cases = [
            ("200 not JSON", (200, "<html>", {}), "pass",
             "Upstream OAuth metadata endpoint is reachable",
             {"diagnostics": {"http_status": 200}, "http_status": 200, "reachable": True}),
            ("200 without scopes", (200, {"resource": "r"}, {}), "pass",
             "Upstream OAuth metadata endpoint is reachable",
             {"diagnostics": {"http_status": 200}, "http_status": 200, "reachable": True,
              "resource": "r", "scopes_supported": None,
              "generation_canvas_scopes_advertised": False}),
            ("302 not followed", (302, "", {"Location": o.base + "/elsewhere"}), "warn",
             "Upstream OAuth metadata endpoint returned non-200 status",
             {"diagnostics": {"http_status": 302, "network_stage": "http"}, "http_status": 302,
              "reachable": False}),
        ]
        for name, answer, check, summary, upstream in cases:
            with self.subTest(name):
                o.seen.clear()
                o.answer(METADATA_PATH, *answer)
                got = self.report(self.run_doctor())
                self.assertEqual(self.checks(got)[-1], ("upstream_metadata", check, summary))
                upstream["metadata_url"] = o.base + METADATA_PATH
                self.assertEqual(got["upstream"], upstream)
                self.assertEqual([s["path"] for s in o.seen if "elsewhere" in s["path"]], [])

        # Nothing listens on the origin of the selected MCP URL.
        s = __import__("socket").socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        closed = f"https://127.0.0.1:{port}"
        self.write_config(dict(self.tuple, issuer=closed + "/", mcp_url=closed + "/multimodal/mcp"))
        got = self.report(self.run_doctor())
        self.assertEqual(self.checks(got)[-1], ("upstream_metadata", "warn",
                                                "Upstream OAuth metadata endpoint unreachable"))
        self.assertEqual(got["upstream"]["reachable"], False)
        self.assertEqual(got["upstream"]["metadata_url"], closed + METADATA_PATH)
        self.assertEqual(got["upstream"]["diagnostics"]["network_stage"], "connect")
        self.assertNotIn("http_status", got["upstream"])

    def test_timeout_flag(self):
        for value, ok in (("0s", False), ("1s", True), ("300s", True), ("301s", False)):
            with self.subTest(value):
                r = self.run_doctor("--offline", "--timeout", value)
                if ok:
                    self.report(r)
                    continue
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertEqual(json.loads(r.stderr)["error"], {
                    "code": "INVALID_ARGUMENT",
                    "message": "Usage: zelnor doctor [--offline] [--codex-home DIR] "
                               "[--codex-bin PATH]"})
        r = self.run_doctor("--offline", "extra")
        self.assertEqual(r.returncode, 2)
        r = self.run_doctor("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("\nUsage: zelnor ", r.stdout)
        self.assertIn("doctor [--offline] [--codex-home DIR] [--codex-bin PATH]", r.stdout)


if __name__ == "__main__":
    ZELNOR = sys.argv.pop(1)
    unittest.main()
