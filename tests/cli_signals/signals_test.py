#!/usr/bin/env python3
"""An interrupt, terminate or hang-up signal cancels a waiting command of the built executable.

usage: signals_test.py ZELNOR_TESTING FAKE_MEDIA_SERVICE [unittest arguments]

Each case starts one command, waits until it is provably blocked at a known point, sends one of
SIGINT, SIGTERM and SIGHUP and expects a clean end: the process is not ended by the signal, it
exits with the code of the step that was interrupted, standard output is empty, standard error
holds exactly one JSON error object on one line, no credential is printed and nothing is left
behind in the command's home. The points where the commands wait:

  - the login lock of a profile held by this test (`auth status --profile P`): the lock is tried
    again every 25 ms for up to 30 s; the test sees each try as an open of the lock file;
  - a tool call that a loopback MCP endpoint in this test receives and never answers
    (`project list` in direct mode);
  - the body of a download (`resource download --out F`) that the HTTPS object store of
    fake_media_service declares at 1 MiB and stops sending after 64 KiB; the test waits until
    those bytes are in the download's temporary file next to F (F itself never exists before
    the download is whole).

A download killed with SIGKILL at the same point cannot clean up: it leaves nothing at F either,
and the next download to F removes its temporary file and succeeds.
"""

import ctypes
import fcntl
import json
import os
import queue
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ZELNOR = ""
FAKE_MEDIA = ""

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
TOKEN = "zk_signals_SECRET_5151"
SIGNATURE = "SIG_SIGNALS_SECRET_6262"
STORE_HOST = "objects.zelnor-test.example"

EXIT_CREDENTIAL = 3
EXIT_TOOL = 5

# How long a command may take to end once signalled. Ending takes milliseconds; the bound only
# tells a cancelled command from one that keeps waiting (the login lock gives up by itself after
# 30 s, the other commands run with a deadline of five minutes).
END_LIMIT = 15
# How long the test waits for a command to reach the point where it blocks.
REACH_LIMIT = 60

BUSY_MESSAGE = "Profile busy or cancelled; wait for active login/refresh/logout to finish"


def tree(root):
    """Every path under root, relative to it."""
    out = set()
    for parent, dirs, files in os.walk(root):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(parent, name), root))
    return out


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, text.encode())
    os.close(fd)


def download_args(service, token_file, out_path):
    return ["--url", service.url, "--token-file", token_file, "resource", "download",
            "--project-id", "p1", "--resource-id", "res_1", "--version-id", "ver_1",
            "--out", out_path, "--timeout", "5m"]


def download_script(store):
    return {"token": TOKEN,
            "tools": {"zelnor_resource_download": {"result": {
                "project_id": "p1", "workspace_id": "w1", "resource_id": "res_1",
                "version_id": "ver_1", "name": "clip.bin", "media_type": "file",
                "status": "ready", "url": f"@STORE@/files/slow?sig={SIGNATURE}",
                "mime_type": "application/octet-stream",
                "expires_at": "2100-01-01T00:00:00Z"}}},
            "store": store}


def wait_for_partial(proc, folder, before, size, out_path):
    """Waits until a new file in folder holds size bytes while nothing is at out_path. Returns
    an empty text, or what went wrong."""
    deadline = time.monotonic() + REACH_LIMIT
    while True:
        if os.path.lexists(out_path):
            return "a partial download is visible at the output path"
        for name in set(os.listdir(folder)) - before:
            try:
                if os.stat(os.path.join(folder, name)).st_size == size:
                    return ""
            except FileNotFoundError:
                pass
        if proc.poll() is not None or time.monotonic() > deadline:
            return "the first part of the body never reached a file"
        time.sleep(0.005)


class OpenWatch:
    """Counts the opens of one file (inotify IN_OPEN)."""

    IN_OPEN = 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_OPEN) < 0:
            err = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(err, "inotify_add_watch", path)
        self.opens = 0

    def wait_for(self, opens, limit, proc):
        """True once the file was opened at least `opens` times since the watch began; false
        when the limit passed or proc ended first."""
        deadline = time.monotonic() + limit
        while self.opens < opens:
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                return False
            if not select.select([self.fd], [], [], min(left, 0.1))[0]:
                continue
            data = os.read(self.fd, 4096)
            at = 0
            while at + 16 <= len(data):
                _, mask, _, name_len = struct.unpack_from("iIII", data, at)
                if mask & self.IN_OPEN:
                    self.opens += 1
                at += 16 + name_len
        return True

    def close(self):
        os.close(self.fd)


def hold_login_lock(profile):
    """Takes the login lock of the profile as another process would: an exclusive
    open-file-description lock on the first byte of P + ".login.flock". Returns the descriptor;
    closing it releases the lock."""
    fd = os.open(profile + ".login.flock", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
    lock = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 1, 0)
    fcntl.fcntl(fd, fcntl.F_OFD_SETLK, lock)
    return fd


class HoldingService:
    """An MCP endpoint on 127.0.0.1 that answers initialize, notifications and session ends, and
    holds every tools/call without an answer until it is closed. The name of each held tool is
    put on `calls` when its request has arrived. Every answer carries the bearer token in
    X-Log-ID, as the fakes of the other binary tests do."""

    def __init__(self):
        self.calls = queue.Queue()
        self.released = threading.Event()
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self, status, body=b"", headers=()):
                self.send_response(status)
                self.send_header("X-Log-ID", TOKEN)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_DELETE(self):
                self.answer(200)

            def do_GET(self):
                self.answer(405)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                try:
                    message = json.loads(body)
                except ValueError:
                    self.answer(400)
                    return
                method = message.get("method")
                if "id" not in message:
                    self.answer(202)
                    return
                if method == "tools/call":
                    service.calls.put(message.get("params", {}).get("name"))
                    service.released.wait(REACH_LIMIT + END_LIMIT)
                    self.close_connection = True
                    return
                if method == "initialize":
                    version = message.get("params", {}).get("protocolVersion")
                    result = {"protocolVersion": version, "capabilities": {"tools": {}},
                              "serverInfo": {"name": "holding-service", "version": "1.0.0"}}
                    headers = [("Mcp-Session-Id", "held-session")]
                else:
                    result, headers = {}, []
                reply = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result})
                self.answer(200, reply.encode(), [("Content-Type", "application/json"), *headers])

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/mcp"

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


class MediaService:
    """One fake_media_service process with a script; close() returns what it saw."""

    def __init__(self, workdir, script):
        self.dir = tempfile.mkdtemp(dir=workdir)
        path = os.path.join(self.dir, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen([FAKE_MEDIA, "--dir", self.dir, "--script", path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=REACH_LIMIT)
            raise RuntimeError(f"fake_media_service did not start (exit {self.proc.returncode})")
        ready = json.loads(line)
        self.url = ready["mcp_url"]
        self.ca_file = ready["ca_file"]

    def close(self):
        self.proc.stdin.close()
        report = json.loads(self.proc.stdout.readline())
        self.proc.wait(timeout=REACH_LIMIT)
        self.proc.stdout.close()
        return report


class SignalTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelnor-cli-signals-")
        os.chmod(self.dir, 0o700)
        # The command's own home; everything the command may touch lives here.
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home, 0o700)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "XDG_CONFIG_HOME": os.path.join(self.home, "config")}

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, args, env=None):
        return subprocess.Popen([ZELNOR, *args], env=env or self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def signal_and_collect(self, proc, sig):
        """Sends sig and returns (exit status, stdout, stderr); a process that has not ended
        within END_LIMIT is killed and fails the case."""
        proc.send_signal(sig)
        try:
            out, err = proc.communicate(timeout=END_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            self.fail(f"still running {END_LIMIT} s after {sig.name}; stderr: {err!r}")
        return proc.returncode, out.decode(), err.decode()

    def abandon(self, proc, why):
        proc.kill()
        _, err = proc.communicate()
        self.fail(f"{why}; exit {proc.returncode}, stderr: {err.decode()!r}")

    def assert_cancelled(self, sig, status, out, err, exit_code, code):
        """A clean end: an exit code (not the signal's default action), nothing on stdout, one
        JSON error object on one line on stderr with the given code, no credential. Returns the
        error object."""
        self.assertGreaterEqual(status, 0, f"ended by signal {-status} after {sig.name}: {err!r}")
        self.assertEqual(status, exit_code, err)
        self.assertEqual(out, "")
        self.assertTrue(err.endswith("\n") and err.count("\n") == 1, f"not one line: {err!r}")
        envelope = json.loads(err)
        self.assertEqual(list(envelope), ["error"], err)
        error = envelope["error"]
        self.assertIsInstance(error, dict, err)
        self.assertEqual(error.get("code"), code, err)
        self.assertIsInstance(error.get("message"), str, err)
        for secret in (TOKEN, SIGNATURE):
            self.assertNotIn(secret, err)
        return error

    def test_signal_during_profile_lock_wait(self):
        """auth status waits for the login lock another process holds; the signal ends the wait
        with the busy error at once instead of after 30 s."""
        profiles = os.path.join(self.home, "profiles")
        os.mkdir(profiles, 0o700)
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                profile = os.path.join(profiles, f"credential-{sig.name}.json")
                lock = hold_login_lock(profile)
                watch = OpenWatch(profile + ".login.flock")
                try:
                    before = tree(self.home)
                    proc = self.start(["auth", "status", "--profile", profile])
                    # Two tries of the lock file: the first was refused and the wait is on.
                    if not watch.wait_for(2, REACH_LIMIT, proc):
                        self.abandon(proc, "the command never tried the lock file twice")
                    status, out, err = self.signal_and_collect(proc, sig)
                finally:
                    watch.close()
                    os.close(lock)
                error = self.assert_cancelled(sig, status, out, err, EXIT_CREDENTIAL, "AUTH_BUSY")
                self.assertEqual(error.get("message"), BUSY_MESSAGE)
                self.assertEqual(tree(self.home), before, "the command left files behind")

    def test_signal_during_tool_call(self):
        """project list in direct mode, while the service holds the answer to its tool call."""
        token_file = os.path.join(self.home, "token")
        write_private(token_file, TOKEN + "\n")
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                service = HoldingService()
                try:
                    before = tree(self.home)
                    proc = self.start(["--url", service.url, "--token-file", token_file,
                                       "project", "list", "--timeout", "5m"])
                    try:
                        tool = service.calls.get(timeout=REACH_LIMIT)
                    except queue.Empty:
                        self.abandon(proc, "the tool call never reached the service")
                    self.assertEqual(tool, "zelnor_projects_list")
                    status, out, err = self.signal_and_collect(proc, sig)
                finally:
                    service.close()
                error = self.assert_cancelled(sig, status, out, err, EXIT_TOOL, "MCP_TOOL_FAILED")
                self.assertEqual((error.get("diagnostics") or {}).get("network_stage"),
                                 "canceled", err)
                self.assertEqual(tree(self.home), before, "the command left files behind")

    def test_signal_during_download_body(self):
        """resource download --out F while the object store holds back the rest of the body: the
        error, and no F and no temporary file."""
        token_file = os.path.join(self.dir, "token")
        write_private(token_file, TOKEN + "\n")
        size, sent = 1 << 20, 64 << 10
        script = download_script({"stalled": {"/files/slow": {"size": size, "sent": sent}}})
        for sig in SIGNALS:
            with self.subTest(signal=sig.name):
                out_path = os.path.join(self.home, f"saved-{sig.name}.bin")
                service = MediaService(self.dir, script)
                env = dict(self.env, ZELNOR_TEST_CA_FILE=service.ca_file,
                           ZELNOR_TEST_RESOLVE=f"{STORE_HOST}=127.0.0.1")
                try:
                    before = tree(self.home)
                    proc = self.start(download_args(service, token_file, out_path), env)
                    # Every byte sent is on disk: the command waits for the rest of the body.
                    problem = wait_for_partial(proc, self.home, set(os.listdir(self.home)), sent,
                                               out_path)
                    if problem:
                        self.abandon(proc, problem)
                    status, out, err = self.signal_and_collect(proc, sig)
                finally:
                    report = service.close()
                error = self.assert_cancelled(sig, status, out, err, EXIT_TOOL, "MCP_TOOL_FAILED")
                self.assertNotIn("/files/slow", err)
                diagnostics = error.get("diagnostics") or {}
                self.assertEqual(diagnostics.get("transfer_stage"), "response", err)
                self.assertEqual(diagnostics.get("network_stage"), "canceled", err)
                self.assertFalse(os.path.lexists(out_path), "the partial download was left")
                self.assertEqual(tree(self.home), before, "the command left files behind")
                self.assertEqual([(r["method"], r["path"]) for r in report["store_requests"]],
                                 [("GET", "/files/slow")])

    def test_kill_during_download_body_leaves_nothing_at_the_output_path(self):
        """A download killed with SIGKILL in the middle of the body leaves nothing at F; the same
        command again downloads the whole file and removes what the killed one left."""
        token_file = os.path.join(self.dir, "token")
        write_private(token_file, TOKEN + "\n")
        folder = os.path.join(self.home, "downloads")
        os.mkdir(folder, 0o700)
        out_path = os.path.join(folder, "clip.bin")
        size, sent = 1 << 20, 64 << 10
        service = MediaService(self.dir, download_script(
            {"stalled": {"/files/slow": {"size": size, "sent": sent}}}))
        env = dict(self.env, ZELNOR_TEST_CA_FILE=service.ca_file,
                   ZELNOR_TEST_RESOLVE=f"{STORE_HOST}=127.0.0.1")
        try:
            proc = self.start(download_args(service, token_file, out_path), env)
            problem = wait_for_partial(proc, folder, set(), sent, out_path)
            if problem:
                self.abandon(proc, problem)
            proc.kill()
            proc.communicate(timeout=END_LIMIT)
        finally:
            service.close()
        self.assertEqual(proc.returncode, -signal.SIGKILL)
        self.assertFalse(os.path.lexists(out_path), "the killed download left a file at --out")

        content = "whole media " * 4096
        service = MediaService(self.dir, download_script({"files": {"/files/slow": content}}))
        env = dict(self.env, ZELNOR_TEST_CA_FILE=service.ca_file,
                   ZELNOR_TEST_RESOLVE=f"{STORE_HOST}=127.0.0.1")
        try:
            proc = self.start(download_args(service, token_file, out_path), env)
            out, err = proc.communicate(timeout=REACH_LIMIT)
        finally:
            service.close()
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(err, b"")
        with open(out_path, "rb") as f:
            self.assertEqual(f.read(), content.encode())
        self.assertEqual(os.stat(out_path).st_mode & 0o777, 0o600)
        self.assertEqual(json.loads(out)["size_bytes"], len(content))
        self.assertEqual(os.listdir(folder), ["clip.bin"], "the killed download's file stayed")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ZELNOR, FAKE_MEDIA = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
