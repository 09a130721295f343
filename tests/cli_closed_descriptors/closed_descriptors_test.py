#!/usr/bin/env python3
"""The built executable started with standard input, output or error closed.

usage: closed_descriptors_test.py ZELNOR_TESTING FAKE_MEDIA_SERVICE FAKE_MANAGED_SERVICE
       [unittest arguments]

A descriptor that a command finds closed must not be taken by the first file or socket the
command opens (libcurl's socket pair, the loopback callback listener, an output file): the result
or a message meant for that stream would then land in the socket or the file. The executable puts
a stand-in on each closed standard descriptor that fails like the closed one, so:

  - standard output closed: the result cannot be written; exit 6 with OUTPUT_FAILED "Cannot write
    command result" on standard error (the proof that nothing reached descriptor 1);
  - standard error closed: the outcome is the same exit code as with it open (an error object that
    cannot be written is lost);
  - standard input closed: nothing changes.

Each family of commands runs with each stream closed: a networked command (`project list`, also
failing), a download with `--out`, and the explicit-file sign-in forms that write a credential file
(`auth login-diagnostic --out`, `auth refresh --refresh-from --out`). After each run no credential,
result or downloaded byte may be found in any file other than the one the command was asked to
write (the command's home, the fakes' folders), and that file holds exactly what belongs there.
"""

import hashlib
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

ZELNOR = ""
FAKE_MEDIA = ""
FAKE_MANAGED = ""

TOKEN = "zk_closed_fds_SECRET_8181"
RESULT_MARKER = "closed-descriptor-project-7373"
CONTENT = "closed-descriptor-bytes-9292 " * 40
SIGNATURE = "SIG_CLOSED_FDS_SECRET_5353"
STORE_HOST = "objects.zelnor-test.example"
CLIENT_ID = "zelnor-cli-test"

OUTPUT_FAILED = '{"error":{"code":"OUTPUT_FAILED","message":"Cannot write command result"}}\n'
PROCESS_LIMIT = 120

# How each stream is closed before the executable starts.
CLOSE = {"stdin": "<&-", "stdout": ">&-", "stderr": "2>&-"}

# The stand-in for `xdg-open`: the browser shows the consent page, the user approves at once and
# the page redirects to the loopback callback of the sign-in.
BROWSER = r'''#!%(python)s
import http.client, os, ssl, sys, urllib.parse
page = urllib.parse.urlsplit(sys.argv[1])
tls = ssl.create_default_context(cafile=os.environ["ZELNOR_TEST_CA_FILE"])
conn = http.client.HTTPSConnection(page.hostname, page.port, context=tls, timeout=10)
conn.request("GET", page.path + "?" + page.query)
answer = conn.getresponse()
answer.read()
callback = urllib.parse.urlsplit(answer.getheader("Location") or "")
if answer.status != 302 or callback.hostname != "127.0.0.1":
    sys.exit(1)
conn = http.client.HTTPConnection(callback.hostname, callback.port, timeout=10)
conn.request("GET", callback.path + "?" + callback.query)
answer = conn.getresponse()
answer.read()
sys.exit(0 if 200 <= answer.status < 300 else 1)
'''


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, text.encode())
    os.close(fd)


def files_under(root):
    out = []
    for parent, _, files in os.walk(root):
        out.extend(os.path.join(parent, name) for name in files)
    return out


class MediaService:
    """One fake_media_service process (MCP endpoint and object store) with a script."""

    def __init__(self, workdir, script):
        self.dir = tempfile.mkdtemp(dir=workdir)
        self.script = os.path.join(self.dir, "script.json")
        with open(self.script, "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen([FAKE_MEDIA, "--dir", self.dir, "--script", self.script],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=PROCESS_LIMIT)
            raise RuntimeError(f"fake_media_service did not start (exit {self.proc.returncode})")
        ready = json.loads(line)
        self.url = ready["mcp_url"]
        self.ca_file = ready["ca_file"]

    def close(self):
        self.proc.stdin.close()
        report = json.loads(self.proc.stdout.readline())
        self.proc.wait(timeout=PROCESS_LIMIT)
        self.proc.stdout.close()
        return report


class ManagedService:
    """One fake_managed_service process (authorisation server and MCP endpoint); it prints every
    code, verifier and token it issues or receives."""

    def __init__(self):
        self.events = queue.Queue()
        self.seen = []
        self.proc = subprocess.Popen([FAKE_MANAGED], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        ready = self._next("ready")
        self.issuer = ready["issuer"]
        self.mcp_url = ready["mcp_url"]
        self.ca_file = ready["ca_file"]

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def _next(self, kind):
        while True:
            e = self.events.get(timeout=PROCESS_LIMIT)
            if e is None:
                raise AssertionError("the fake service ended while waiting for " + kind)
            self.seen.append(e)
            if e["event"] == kind:
                return e

    def secrets(self):
        """Every code, verifier and token seen so far (after a sync)."""
        self.proc.stdin.write("sync\n")
        self.proc.stdin.flush()
        while self._next("ack")["command"] != "sync":
            pass
        out = set()
        for e in self.seen:
            for key in ("code", "code_verifier", "refresh_token", "issued_access_token",
                        "issued_refresh_token"):
                if e.get(key):
                    out.add(e[key])
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=PROCESS_LIMIT)
        self._reader.join(timeout=PROCESS_LIMIT)
        self.proc.stdout.close()


class ClosedDescriptorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelnor-closed-fds-")
        os.chmod(self.dir, 0o700)
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)
        self.token_file = os.path.join(self.dir, "token")
        write_private(self.token_file, TOKEN + "\n")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "XDG_CONFIG_HOME": os.path.join(self.home, "config")}

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_closed(self, stream, args, env):
        """Runs the executable with one standard stream closed; returns (exit, stdout, stderr),
        the closed stream's text as None."""
        p = subprocess.run(["sh", "-c", 'exec "$0" "$@" ' + CLOSE[stream], ZELNOR, *args],
                           env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=PROCESS_LIMIT)
        out = None if stream == "stdout" else p.stdout.decode()
        err = None if stream == "stderr" else p.stderr.decode()
        return p.returncode, out, err

    def assert_only_in(self, secrets, allowed):
        """No file under the test folder other than `allowed` holds any of `secrets`."""
        allowed = {os.path.realpath(p) for p in allowed}
        for path in files_under(self.dir):
            if os.path.realpath(path) in allowed:
                continue
            with open(path, "rb") as f:
                data = f.read()
            for secret in secrets:
                self.assertNotIn(secret.encode(), data, f"{secret!r} landed in {path}")

    def assert_outcome(self, stream, code, out, err, want_code, want_out):
        """The documented outcome for the closed stream; want_out checks a successful result."""
        if stream == "stdout":
            self.assertEqual(code, 6, err)
            self.assertTrue(err.endswith(OUTPUT_FAILED), err)
            return
        self.assertEqual(code, want_code, err)
        if want_code == 0:
            want_out(out)
        else:
            self.assertEqual(out, "")

    # ---- networked commands --------------------------------------------------------------------

    def test_project_list(self):
        page = {"items": [{"project_id": "p1", "workspace_id": "w1", "title": RESULT_MARKER,
                           "type": "workflow_canvas"}],
                "page": 1, "page_size": 20, "total": 1, "total_pages": 1}
        service = MediaService(self.dir, {"token": TOKEN, "tools": {
            "zelnor_projects_list": {"result": page},
            "zelnor_project_get": {"failure": {"code": "NOT_FOUND", "message": RESULT_MARKER,
                                               "retry_action": "none"}}}})
        try:
            for stream in CLOSE:
                with self.subTest(stream=stream, command="project list"):
                    code, out, err = self.run_closed(
                        stream, ["--url", service.url, "--token-file", self.token_file,
                                 "project", "list"], self.env)

                    def page_printed(out):
                        self.assertEqual(json.loads(out)["items"][0]["title"], RESULT_MARKER)
                    self.assert_outcome(stream, code, out, err, 0, page_printed)
                with self.subTest(stream=stream, command="project get (failing)"):
                    code, out, err = self.run_closed(
                        stream, ["--url", service.url, "--token-file", self.token_file,
                                 "project", "get", "--project-id", "p1"], self.env)
                    self.assertEqual(code, 5, err)
                    if out is not None:
                        self.assertEqual(out, "")
                    if err is not None:
                        self.assertEqual(json.loads(err)["error"]["code"], "NOT_FOUND")
            self.assertEqual(os.listdir(self.home), [])
        finally:
            report = service.close()
        self.assertEqual([c["name"] for c in report["tool_calls"]],
                         ["zelnor_projects_list", "zelnor_project_get"] * len(CLOSE))
        self.assert_only_in([TOKEN, RESULT_MARKER], [self.token_file, service.script])

    def test_download_with_out(self):
        resource = {"project_id": "p1", "workspace_id": "w1", "resource_id": "res_1",
                    "version_id": "ver_1", "name": "clip.bin", "media_type": "file",
                    "status": "ready", "url": f"@STORE@/files/clip?sig={SIGNATURE}",
                    "mime_type": "application/octet-stream", "expires_at": "2100-01-01T00:00:00Z"}
        service = MediaService(self.dir, {"token": TOKEN,
                                          "tools": {"zelnor_resource_download": {"result": resource}},
                                          "store": {"files": {"/files/clip": CONTENT}}})
        env = dict(self.env, ZELNOR_TEST_CA_FILE=service.ca_file,
                   ZELNOR_TEST_RESOLVE=f"{STORE_HOST}=127.0.0.1")
        saved = []
        try:
            for stream in CLOSE:
                with self.subTest(stream=stream):
                    path = os.path.join(self.home, f"saved-{stream}.bin")
                    code, out, err = self.run_closed(
                        stream, ["--url", service.url, "--token-file", self.token_file,
                                 "resource", "download", "--project-id", "p1", "--resource-id",
                                 "res_1", "--version-id", "ver_1", "--out", path], env)

                    def record_printed(out):
                        self.assertEqual(json.loads(out)["sha256"],
                                         hashlib.sha256(CONTENT.encode()).hexdigest())
                    self.assert_outcome(stream, code, out, err, 0, record_printed)
                    # The download itself completed; its file holds the bytes and nothing else.
                    with open(path) as f:
                        self.assertEqual(f.read(), CONTENT)
                    self.assertEqual(os.stat(path).st_mode & 0o077, 0)
                    saved.append(path)
            self.assertEqual(sorted(os.listdir(self.home)),
                             sorted(os.path.basename(p) for p in saved))
        finally:
            service.close()
        self.assert_only_in([TOKEN, SIGNATURE, CONTENT[:40]],
                            [self.token_file, service.script] + saved)

    # ---- explicit-file sign-in -----------------------------------------------------------------

    def sign_in_env(self, service):
        bin_dir = os.path.join(self.dir, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(BROWSER % {"python": sys.executable})
        os.chmod(opener, 0o755)
        return dict(self.env, PATH=bin_dir + os.pathsep + self.env["PATH"],
                    ZELNOR_TEST_CA_FILE=service.ca_file)

    def assert_credential(self, path, service):
        self.assertEqual(os.stat(path).st_mode & 0o077, 0)
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.endswith("}\n") and text.count("\n") == 1, text)
        credential = json.loads(text)
        self.assertEqual(credential["issuer"], service.issuer)
        self.assertEqual(credential["resource"], service.mcp_url)

    def test_sign_in_forms_with_out(self):
        service = ManagedService()
        env = self.sign_in_env(service)
        login = ["auth", "login-diagnostic", "--issuer", service.issuer, "--resource",
                 service.mcp_url, "--client-id", CLIENT_ID, "--out"]
        refresh = ["auth", "refresh", "--issuer", service.issuer, "--resource", service.mcp_url,
                   "--client-id", CLIENT_ID]
        credentials = []
        kept = []  # files the commands were asked to write, with the journals beside them

        def saved_printed(out):
            self.assertEqual(json.loads(out), {"credential_saved": True})
        try:
            for stream in CLOSE:
                with self.subTest(stream=stream, command="auth login-diagnostic"):
                    path = os.path.join(self.home, f"login-{stream}.json")
                    code, out, err = self.run_closed(stream, login + [path], env)
                    self.assert_outcome(stream, code, out, err, 0, saved_printed)
                    self.assert_credential(path, service)
                    credentials.append(path)
                with self.subTest(stream=stream, command="auth refresh"):
                    # A profile signed in with every stream open, refreshed with one closed.
                    source = os.path.join(self.home, f"source-{stream}.json")
                    p = subprocess.run([ZELNOR, *login, source], env=env,
                                       stdin=subprocess.DEVNULL, capture_output=True,
                                       timeout=PROCESS_LIMIT)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    target = os.path.join(self.home, f"refreshed-{stream}.json")
                    code, out, err = self.run_closed(
                        stream, refresh + ["--refresh-from", source, "--out", target], env)
                    self.assert_outcome(stream, code, out, err, 0, saved_printed)
                    self.assert_credential(target, service)
                    credentials.append(target)
                    kept += [source, target]
                    kept += [os.path.join(self.home, n) for n in os.listdir(self.home)
                             if n.startswith(os.path.basename(source) + ".")]
            secrets = service.secrets()
        finally:
            service.close()
        self.assertTrue(secrets)
        self.assert_only_in(secrets, credentials + kept)
        # Each credential file holds its own tokens only: nothing of another run landed in it.
        for path in credentials:
            with open(path) as f:
                credential = json.load(f)
            others = secrets - {credential["token"]["access_token"],
                                credential["token"]["refresh_token"]}
            with open(path) as f:
                text = f.read()
            for secret in others:
                self.assertNotIn(secret, text, path)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    ZELNOR, FAKE_MEDIA, FAKE_MANAGED = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
