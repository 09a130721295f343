#!/usr/bin/env python3
"""Refresh of a stored credential through the built executable, one real process per run.

usage: refresh_process_test.py ZELNOR_TESTING FAKE_OAUTH_SERVER [unittest arguments]

A refresh token rotates on every refresh, so a token the server may have seen must never be sent
again. Each case kills `zelnor auth refresh --refresh-from P --out Q` with SIGKILL at one step of
its refresh (ZELNOR_TEST_KILL_AT of the test executable), or while the fake server holds the answer
to its request, and then runs the refresh again: the next run must follow the refresh journal left
beside P, and the fake server's record of refresh tokens must never show one token twice. Other
cases start several processes on one profile at once: one refresh reaches the server, the others
wait on the profile's login lock and reuse the journaled response; a process that finds the
refresh lock taken fails at once as busy.
"""

import fcntl
import hashlib
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

ZELNOR = ""
SERVER = ""

CLIENT_ID = "zelnor-cli-test"
SCOPE = "project:read resource:download resource:read offline_access"
TOKEN_PATH = "/video/api/v2/capability-consent/oauth/token"
# The MCP resource below the issuer (the managed environments require this path).
RESOURCE_PATH = "multimodal/mcp"
SECRETS = ("at-old-", "rt-old-", "at-new-", "rt-new-")

JOURNAL = ".refresh-state.json"
COMPANION = ".refresh-state.json.new"

MSG_UNCERTAIN = "refresh outcome unknown; do not replay old refresh token"
MSG_REJECTED = "refresh credential rejected; new login required"
MSG_BUSY = "refresh busy; wait for active refresh to complete"
MSG_NOT_AVAILABLE = "Managed sign-in is not available in this build of zelnor"
SIGNIN_ERROR = "zelnor-testing: sign-in error: "
EXIT_CREDENTIAL = 3

# The steps of a refresh that exchanges the token and keeps the response.
FRESH_STEPS = ["locked", "discovered", "prepared", "exchanged", "companion-written", "quarantined"]

# Generous bound for one process; only reached when something hangs.
PROCESS_LIMIT = 120


def token_body(suffix):
    issuer = "@ISSUER@"
    return json.dumps({
        "access_token": "at-new-" + suffix,
        "refresh_token": "rt-new-" + suffix,
        "token_type": "Bearer",
        "expires_in": 3600,
        "scope": SCOPE,
        "issuer": issuer,
        "resource": issuer + RESOURCE_PATH,
        "client_id": CLIENT_ID,
        "subject": "user-1",
        "workspace_id": "ws-1",
        "grant_id": "grant-1",
    })


INVALID_GRANT = json.dumps({"error": "invalid_grant"})


class FakeServer:
    """The fake authorisation server process and what it reports."""

    def __init__(self, workdir, answers, hold=0):
        """answers: (status, JSON body) of the token endpoint, in order; "@ISSUER@" in a body
        stands for the server's issuer."""
        self.events = queue.Queue()
        self.seen = []
        args = [SERVER]
        for i, (status, body) in enumerate(answers):
            path = os.path.join(workdir, "answer-%d.json" % i)
            with open(path, "w") as f:
                f.write(body)
            args += ["--token", "%d:%s" % (status, path)]
        if hold:
            args += ["--hold", str(hold)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        ready = self.next_event("ready")
        self.issuer = ready["issuer"]
        self.ca_file = ready["ca_file"]

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def next_event(self, kind, timeout=PROCESS_LIMIT):
        deadline = time.monotonic() + timeout
        while True:
            e = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            if e is None:
                raise AssertionError("fake server ended while waiting for " + kind)
            if e["event"] == "request":
                self.seen.append(e)
            if e["event"] == kind:
                return e

    def drain(self):
        while True:
            try:
                e = self.events.get_nowait()
            except queue.Empty:
                return
            if e is not None and e["event"] == "request":
                self.seen.append(e)

    def refresh_tokens(self):
        """Refresh tokens the token endpoint received, in order."""
        self.drain()
        out = []
        for e in self.seen:
            if e["path"] != TOKEN_PATH:
                continue
            form = urllib.parse.parse_qs(e["body"])
            out.append(form.get("refresh_token", [""])[0])
        return out

    def release(self):
        self.proc.stdin.write("release\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=PROCESS_LIMIT)
        self._reader.join(timeout=PROCESS_LIMIT)
        self.proc.stdout.close()


class Result:
    def __init__(self, pid, returncode, stdout, stderr):
        self.pid = pid
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def signin_error(self):
        for line in self.stderr.splitlines():
            if line.startswith(SIGNIN_ERROR):
                return line[len(SIGNIN_ERROR):]
        return None


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelnor-cli-refresh-")
        os.chmod(self.dir, 0o700)
        self.profile = os.path.join(self.dir, "profile.json")
        self.steps = os.path.join(self.dir, "steps.log")
        self.servers = []
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.kill(p.pid, signal.SIGCONT)
                    p.kill()
                except ProcessLookupError:
                    pass
                p.wait()
        for s in self.servers:
            s.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # ---- helpers -------------------------------------------------------------------------------

    def start_server(self, answers, hold=0):
        s = FakeServer(self.dir, answers, hold)
        self.servers.append(s)
        return s

    def write_profile(self, server, path=None):
        path = path or self.profile
        profile = {
            "workspace_id": "ws-1",
            "issuer": server.issuer,
            "resource": server.issuer + RESOURCE_PATH,
            "client_id": CLIENT_ID,
            "subject": "user-1",
            "token": {
                "access_token": "at-old-0",
                "token_type": "Bearer",
                "refresh_token": "rt-old-0",
                "expiry": "2026-01-01T00:00:00Z",
            },
            "grant_id": "grant-1",
            "scope": SCOPE,
        }
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(json.dumps(profile, separators=(",", ":")) + "\n")

    def env(self, server, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and not k.startswith("ZELNOR_")}
        env["HOME"] = self.dir
        env["ZELNOR_TEST_CA_FILE"] = server.ca_file
        env["ZELNOR_TEST_SIGNIN_ERRORS"] = "1"
        env["ZELNOR_TEST_REFRESH_STEPS"] = self.steps
        env.update(extra)
        return env

    def command(self, server, source, out):
        return [ZELNOR, "auth", "refresh", "--refresh-from", source, "--out", out,
                "--issuer", server.issuer, "--resource", server.issuer + RESOURCE_PATH,
                "--client-id", CLIENT_ID]

    def start(self, server, out, source=None, **extra):
        p = subprocess.Popen(self.command(server, source or self.profile, out),
                             env=self.env(server, **extra), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def finish(self, p):
        stdout, stderr = p.communicate(timeout=PROCESS_LIMIT)
        for text in (stdout, stderr):
            for marker in SECRETS:
                self.assertNotIn(marker, text, "a token reached the output")
        return Result(p.pid, p.returncode, stdout, stderr)

    def run_refresh(self, server, out, source=None, **extra):
        return self.finish(self.start(server, out, source, **extra))

    def out_path(self, name):
        return os.path.join(self.dir, name)

    def journal(self, profile=None):
        path = (profile or self.profile) + JOURNAL
        if not os.path.lexists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def journal_state(self, profile=None):
        j = self.journal(profile)
        if j is None:
            return "none"
        with open(profile or self.profile, "rb") as f:
            source = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(j["version"], 2)
        if j["source_hash"] != source and j.get("applied_hash") == source:
            return "saved"  # the managed caller saved the applied credential over the profile
        self.assertEqual(j["source_hash"], source)
        if "failure" in j:
            return "failed:" + j["failure"]["kind"]
        if "quarantined_response" in j:
            return "applied" if "applied_hash" in j else "quarantined"
        self.assertEqual(set(j), {"version", "source_hash"})
        return "prepared"

    def saved_refresh_token(self, path):
        with open(path) as f:
            return json.load(f)["token"]["refresh_token"]

    def step_lines(self):
        if not os.path.exists(self.steps):
            return []
        with open(self.steps) as f:
            return [line.split() for line in f if line.strip()]

    def steps_of(self, pid):
        return [step for p, step in self.step_lines() if int(p) == pid]

    def assert_no_token_twice(self, server):
        tokens = server.refresh_tokens()
        self.assertEqual(len(tokens), len(set(tokens)), "a refresh token was sent twice: %s" % tokens)

    def assert_succeeded(self, r, out, refresh_token):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"credential_saved": True})
        self.assertEqual(self.saved_refresh_token(out), refresh_token)

    def assert_failed(self, r, out, message):
        self.assertEqual(r.returncode, EXIT_CREDENTIAL, r.stderr)
        self.assertEqual(r.signin_error(), message, r.stderr)
        self.assertFalse(os.path.lexists(out), "a failed refresh left its output file")

    # ---- managed profile -----------------------------------------------------------------------

    def write_client_config(self, server):
        """The client configuration whose dev environment is the fake server."""
        path = os.path.join(self.dir, "client-config.json")
        if not os.path.exists(path):
            with open(path, "w") as f:
                json.dump({"dev": {"issuer": server.issuer,
                                   "mcp_url": server.issuer + RESOURCE_PATH,
                                   "cli_client_id": CLIENT_ID, "plugin_client_id": "",
                                   "backend_id": "", "plugin_callback_uri": ""}}, f)
        return path

    def start_managed(self, server, **extra):
        cmd = [ZELNOR, "auth", "refresh", "--environment", "dev",
               "--client-config", self.write_client_config(server), "--profile", self.profile]
        p = subprocess.Popen(cmd, env=self.env(server, **extra), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def run_managed(self, server, **extra):
        return self.finish(self.start_managed(server, **extra))

    def assert_managed_saved(self, r, refresh_token):
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["credential_saved"], True)
        self.assertEqual(self.saved_refresh_token(self.profile), refresh_token)

    def assert_managed_failed(self, r, message):
        self.assertEqual(r.returncode, EXIT_CREDENTIAL, r.stderr)
        err = json.loads(r.stderr.splitlines()[-1])["error"]
        self.assertEqual(err["code"], "AUTH_REFRESH_FAILED")
        self.assertEqual(err["message"], message)
        # The profile keeps the old credential.
        self.assertEqual(self.saved_refresh_token(self.profile), "rt-old-0")


class FileRefreshTest(ProcessTest):
    """`auth refresh --refresh-from P --out Q`: the source file is never changed."""

    # ---- kill -9 at each step, then the next run ----------------------------------------------

    def test_killed_refresh_then_next_run_follows_the_journal(self):
        good = (200, token_body("1"))
        good2 = (200, token_body("2"))
        rejected = (400, INVALID_GRANT)
        # name, token answers, how the first run is stopped (step, or "hold" for a request
        # the server received but does not answer), tokens the server saw by then, the journal
        # left behind, and the next run: ("fresh"|"same"|error message).
        cases = [
            ("at the refresh lock", [good, good2], "locked", [], "none", "fresh"),
            ("after discovery", [good, good2], "discovered", [], "none", "fresh"),
            ("with the prepared journal", [good], "prepared", [], "prepared", MSG_UNCERTAIN),
            ("while the server holds the answer", [good], "hold", ["rt-old-0"], "prepared",
             MSG_UNCERTAIN),
            ("after the answer, before journaling it", [good], "exchanged", ["rt-old-0"],
             "prepared", MSG_UNCERTAIN),
            ("with the response in the companion", [good], "companion-written", ["rt-old-0"],
             "prepared", MSG_UNCERTAIN),
            ("with the quarantined response", [good, good2], "quarantined", ["rt-old-0"],
             "quarantined", "same"),
            ("after a rejection, before journaling it", [rejected], "exchanged", ["rt-old-0"],
             "prepared", MSG_UNCERTAIN),
            ("with the rejection in the companion", [rejected], "companion-written",
             ["rt-old-0"], "prepared", MSG_UNCERTAIN),
            ("with the journaled rejection", [rejected], "failed", ["rt-old-0"],
             "failed:rejected", MSG_REJECTED),
        ]
        for name, answers, stop, first_tokens, state, then in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                server = self.start_server(answers, hold=1 if stop == "hold" else 0)
                self.write_profile(server)
                first_out = self.out_path("first.json")
                if stop == "hold":
                    p = self.start(server, first_out)
                    server.next_event("holding")
                    p.kill()
                else:
                    p = self.start(server, first_out, ZELNOR_TEST_KILL_AT=stop)
                self.finish(p)
                self.assertEqual(p.returncode, -signal.SIGKILL)
                if stop != "hold":
                    self.assertEqual(self.steps_of(p.pid)[-1], stop)
                self.assertEqual(server.refresh_tokens(), first_tokens)
                self.assertEqual(self.journal_state(), state)
                if stop == "companion-written":
                    self.assertTrue(os.path.lexists(self.profile + COMPANION))
                if stop == "hold":
                    server.release()

                second_out = self.out_path("second.json")
                second = self.run_refresh(server, second_out)
                if then == "fresh":
                    self.assert_succeeded(second, second_out, "rt-new-1")
                    self.assertEqual(server.refresh_tokens(), ["rt-old-0"])
                    self.assertEqual(self.steps_of(second.pid), FRESH_STEPS)
                    self.assertEqual(self.journal_state(), "quarantined")
                elif then == "same":
                    # The kept response is verified again; the server is not contacted.
                    self.assert_succeeded(second, second_out, "rt-new-1")
                    self.assertEqual(server.refresh_tokens(), first_tokens)
                    self.assertEqual(self.steps_of(second.pid), ["locked"])
                else:
                    self.assert_failed(second, second_out, then)
                    self.assertEqual(server.refresh_tokens(), first_tokens)
                    self.assertEqual(self.journal_state(), state)
                    # A third run says the same and still sends nothing.
                    third = self.run_refresh(server, self.out_path("third.json"))
                    self.assert_failed(third, self.out_path("third.json"), then)
                    self.assertEqual(server.refresh_tokens(), first_tokens)

                if then in ("fresh", "same"):
                    # The rotated credential refreshes with its own, new refresh token.
                    third_out = self.out_path("third.json")
                    third = self.run_refresh(server, third_out, source=second_out)
                    self.assert_succeeded(third, third_out, "rt-new-2")
                    self.assertEqual(server.refresh_tokens(), ["rt-old-0", "rt-new-1"])
                self.assert_no_token_twice(server)

    # ---- processes racing one profile -------------------------------------------------------

    def test_racing_processes_wait_on_the_login_lock_and_reuse_the_one_refresh(self):
        server = self.start_server([(200, token_body("1"))])
        self.write_profile(server)
        # The first process stops itself with the prepared journal on disk, holding both locks.
        first = self.start(server, self.out_path("out-0.json"), ZELNOR_TEST_STOP_AT="prepared")
        _, status = os.waitpid(first.pid, os.WUNTRACED)
        self.assertTrue(os.WIFSTOPPED(status))
        others = [self.start(server, self.out_path("out-%d.json" % i)) for i in range(1, 5)]
        # While the first is stopped the others can only wait: none of them takes the refresh
        # lock, none fails, and the server has seen nothing.
        time.sleep(1.0)
        for p in others:
            self.assertIsNone(p.poll(), "a racing process ended while the profile was locked")
            self.assertEqual(self.steps_of(p.pid), [])
        self.assertEqual(server.refresh_tokens(), [])
        os.kill(first.pid, signal.SIGCONT)

        for i, p in enumerate([first] + others):
            r = self.finish(p)
            self.assert_succeeded(r, self.out_path("out-%d.json" % i), "rt-new-1")
        self.assertEqual(server.refresh_tokens(), ["rt-old-0"])
        self.assertEqual(self.steps_of(first.pid), FRESH_STEPS)
        for p in others:
            # Each took its turn after the first and verified the journaled response.
            self.assertEqual(self.steps_of(p.pid), ["locked"])
        self.assertEqual(self.journal_state(), "quarantined")

    def test_free_race_sends_the_refresh_token_once(self):
        server = self.start_server([(200, token_body("1")),
                                    (200, token_body("2"))])
        self.write_profile(server)
        procs = [self.start(server, self.out_path("out-%d.json" % i)) for i in range(6)]
        for i, p in enumerate(procs):
            self.assert_succeeded(self.finish(p), self.out_path("out-%d.json" % i), "rt-new-1")
        self.assertEqual(server.refresh_tokens(), ["rt-old-0"])
        exchanged = [p.pid for p in procs if "exchanged" in self.steps_of(p.pid)]
        self.assertEqual(len(exchanged), 1)

    def test_taken_refresh_lock_fails_at_once_as_busy(self):
        # Another refresh of the profile holds its refresh lock (a lock file held by another
        # process, or a fresh lock directory of an older release).
        def hold_lock_file():
            fd = os.open(self.profile + ".refresh.flock", os.O_RDWR | os.O_CREAT, 0o600)
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return lambda: os.close(fd)

        def legacy_directory():
            os.mkdir(self.profile + ".refresh-lock", 0o700)
            return lambda: os.rmdir(self.profile + ".refresh-lock")

        for name, take in [("lock file", hold_lock_file), ("legacy directory", legacy_directory)]:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                server = self.start_server([(200, token_body("1"))])
                self.write_profile(server)
                release = take()
                out = self.out_path("busy.json")
                r = self.run_refresh(server, out)
                self.assert_failed(r, out, MSG_BUSY)
                self.assertEqual(server.refresh_tokens(), [])
                self.assertEqual(self.journal_state(), "none")
                release()
                # Once the other refresh is gone the profile refreshes normally.
                out = self.out_path("after.json")
                self.assert_succeeded(self.run_refresh(server, out), out, "rt-new-1")
                self.assertEqual(server.refresh_tokens(), ["rt-old-0"])

    def test_held_login_lock_is_awaited(self):
        server = self.start_server([(200, token_body("1"))])
        self.write_profile(server)
        fd = os.open(self.profile + ".login.flock", os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        out = self.out_path("waited.json")
        p = self.start(server, out)
        time.sleep(1.0)
        self.assertIsNone(p.poll(), "the refresh did not wait for the login lock")
        self.assertEqual(server.refresh_tokens(), [])
        os.close(fd)
        self.assert_succeeded(self.finish(p), out, "rt-new-1")
        self.assertEqual(server.refresh_tokens(), ["rt-old-0"])


class ManagedRefreshTest(ProcessTest):
    """`auth refresh` of the managed profile: the refreshed credential is saved over the profile."""

    @classmethod
    def setUpClass(cls):
        home = tempfile.mkdtemp(prefix="zelnor-cli-refresh-")
        try:
            env = {k: v for k, v in os.environ.items() if not k.startswith("ZELNOR_")}
            env["HOME"] = home
            r = subprocess.run([ZELNOR, "auth", "refresh"], env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=PROCESS_LIMIT)
        finally:
            shutil.rmtree(home, ignore_errors=True)
        if MSG_NOT_AVAILABLE in r.stderr:
            raise unittest.SkipTest("the managed auth refresh is not wired in this build")

    def test_killed_refresh_then_next_run_follows_the_journal(self):
        good = (200, token_body("1"))
        good2 = (200, token_body("2"))
        rejected = (400, INVALID_GRANT)
        server_error = (500, json.dumps({"error": "server_error"}))
        # name, token answers, where the first run is killed ("hold": while the server holds
        # the answer to its first request), refresh tokens the server saw by then, the journal
        # left behind, and the next run: "fresh", "same" (the kept response, no request),
        # "same-or-uncertain", or the error message it must fail with (no request).
        cases = [
            ("at the refresh lock", [good, good2], "locked", [], "none", "fresh"),
            ("after discovery", [good, good2], "discovered", [], "none", "fresh"),
            ("with the prepared journal", [good], "prepared", [], "prepared", MSG_UNCERTAIN),
            ("while the server holds the answer", [good], "hold", ["rt-old-0"], "prepared",
             MSG_UNCERTAIN),
            ("after the answer, before journaling it", [good], "exchanged", ["rt-old-0"],
             "prepared", MSG_UNCERTAIN),
            ("after a server error, before the replay", [server_error, good], "exchanged",
             ["rt-old-0"], "prepared", MSG_UNCERTAIN),
            ("with the response in the companion", [good], "companion-written", ["rt-old-0"],
             "prepared", MSG_UNCERTAIN),
            ("with the quarantined response", [good, good2], "quarantined", ["rt-old-0"],
             "quarantined", "same"),
            # The journal still says quarantined; whether the next run may replace it past the
            # leftover companion or must report the write as uncertain, it never asks the server.
            ("with the applied state in the companion", [good, good2], "companion-written@2",
             ["rt-old-0"], "quarantined", "same-or-uncertain"),
            ("with the applied state, before the profile was saved", [good, good2], "applied",
             ["rt-old-0"], "applied", "same"),
            ("after a rejection, before journaling it", [rejected], "exchanged", ["rt-old-0"],
             "prepared", MSG_UNCERTAIN),
            ("with the journaled rejection", [rejected], "failed", ["rt-old-0"],
             "failed:rejected", MSG_REJECTED),
        ]
        for name, answers, stop, first_tokens, state, then in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                server = self.start_server(answers, hold=1 if stop == "hold" else 0)
                self.write_profile(server)
                if stop == "hold":
                    p = self.start_managed(server)
                    server.next_event("holding")
                    p.kill()
                else:
                    p = self.start_managed(server, ZELNOR_TEST_KILL_AT=stop)
                first = self.finish(p)
                self.assertEqual(p.returncode, -signal.SIGKILL, first.stderr)
                if stop != "hold":
                    self.assertEqual(self.steps_of(p.pid)[-1], stop.split("@")[0])
                self.assertEqual(server.refresh_tokens(), first_tokens)
                self.assertEqual(self.saved_refresh_token(self.profile), "rt-old-0")
                self.assertEqual(self.journal_state(), state)
                if stop == "hold":
                    server.release()

                second = self.run_managed(server)
                if then == "fresh":
                    self.assert_managed_saved(second, "rt-new-1")
                    self.assertEqual(server.refresh_tokens(), ["rt-old-0"])
                elif then == "same" or (then == "same-or-uncertain" and second.returncode == 0):
                    self.assert_managed_saved(second, "rt-new-1")
                    self.assertEqual(server.refresh_tokens(), first_tokens)
                    self.assertNotIn("prepared", self.steps_of(second.pid))
                elif then == "same-or-uncertain":
                    err = json.loads(second.stderr.splitlines()[-1])["error"]
                    self.assertTrue(err["message"].startswith("refresh outcome unknown"), err)
                    self.assertEqual(server.refresh_tokens(), first_tokens)
                else:
                    self.assert_managed_failed(second, then)
                    self.assertEqual(server.refresh_tokens(), first_tokens)
                    self.assertEqual(self.journal_state(), state)
                    third = self.run_managed(server)
                    self.assert_managed_failed(third, then)
                    self.assertEqual(server.refresh_tokens(), first_tokens)

                if second.returncode == 0:
                    self.assertEqual(self.journal_state(), "saved")
                    # The saved profile is refreshed with its own, new refresh token; the applied
                    # journal is retired first.
                    third = self.run_managed(server)
                    self.assert_managed_saved(third, "rt-new-2")
                    self.assertEqual(server.refresh_tokens(), ["rt-old-0", "rt-new-1"])
                    self.assertEqual(self.steps_of(third.pid)[:2], ["locked", "retired"])

    def test_recovery_probe_is_marked_before_it_is_sent(self):
        server_error = (500, json.dumps({"error": "server_error"}))
        for name, stop in [("killed once marked", "probe-marked"),
                           ("killed while the server holds the probe", "hold")]:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                # The exchange and its one replay are answered 500: the outcome is recorded as
                # uncertain, and the old token may be presented once more, as a probe.
                server = self.start_server([server_error, server_error, (200, token_body("1"))],
                                           hold=3 if stop == "hold" else 0)
                self.write_profile(server)
                first = self.run_managed(server)
                self.assert_managed_failed(first, MSG_UNCERTAIN)
                self.assertEqual(server.refresh_tokens(), ["rt-old-0", "rt-old-0"])
                self.assertEqual(self.journal_state(), "failed:uncertain")

                if stop == "hold":
                    p = self.start_managed(server)
                    server.next_event("holding")
                    p.kill()
                    probe_tokens = ["rt-old-0"] * 3
                else:
                    p = self.start_managed(server, ZELNOR_TEST_KILL_AT=stop)
                    probe_tokens = ["rt-old-0"] * 2
                self.finish(p)
                self.assertEqual(p.returncode, -signal.SIGKILL)
                self.assertEqual(server.refresh_tokens(), probe_tokens)
                self.assertEqual(self.journal_state(), "failed:uncertain")
                self.assertTrue(self.journal()["failure"]["recovery_probed"])
                if stop == "hold":
                    server.release()

                # The probe was marked before it went out: it is never made again.
                third = self.run_managed(server)
                self.assert_managed_failed(third, MSG_UNCERTAIN)
                self.assertEqual(server.refresh_tokens(), probe_tokens)

    def test_racing_refreshes_each_present_the_token_the_previous_one_saved(self):
        count = 4
        server = self.start_server([(200, token_body(str(i))) for i in range(1, count + 1)])
        self.write_profile(server)
        first = self.start_managed(server, ZELNOR_TEST_STOP_AT="prepared")
        _, status = os.waitpid(first.pid, os.WUNTRACED)
        self.assertTrue(os.WIFSTOPPED(status), "the first refresh did not stop")
        others = [self.start_managed(server) for _ in range(count - 1)]
        time.sleep(1.0)
        for p in others:
            self.assertIsNone(p.poll(), "a racing refresh ended while the profile was locked")
            self.assertEqual(self.steps_of(p.pid), [])
        self.assertEqual(server.refresh_tokens(), [])
        os.kill(first.pid, signal.SIGCONT)

        for p in [first] + others:
            r = self.finish(p)
            self.assertEqual(r.returncode, 0, r.stderr)
        # One at a time, each refresh retired the journal of the one before and presented the
        # refresh token that one saved.
        self.assertEqual(server.refresh_tokens(),
                         ["rt-old-0"] + ["rt-new-%d" % i for i in range(1, count)])
        self.assertEqual(self.saved_refresh_token(self.profile), "rt-new-%d" % count)
        self.assertEqual(self.journal_state(), "saved")

    def test_taken_refresh_lock_fails_at_once_as_busy(self):
        server = self.start_server([(200, token_body("1"))])
        self.write_profile(server)
        fd = os.open(self.profile + ".refresh.flock", os.O_RDWR | os.O_CREAT, 0o600)
        fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        try:
            r = self.run_managed(server)
        finally:
            os.close(fd)
        self.assert_managed_failed(r, MSG_BUSY)
        self.assertEqual(server.refresh_tokens(), [])
        self.assertEqual(self.journal_state(), "none")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ZELNOR, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
