#!/usr/bin/env python3
"""The built executable in managed-profile mode, one real process per command.

usage: managed_profile_test.py ZELNOR_TESTING FAKE_MANAGED_SERVICE [unittest arguments]

A public client configuration selects a `dev` environment on a loopback fake of the service (the
authorisation server and the MCP endpoint share one HTTPS origin). `auth login` opens the
authorisation page with `xdg-open`; a stand-in on PATH plays the browser and the user who approves
at once: it fetches the page, which redirects to the sign-in's loopback callback, and follows the
redirect. Then service commands run with the saved profile: a token close to its expiry is
renewed before the command, a 401 from the MCP endpoint leads to one forced refresh and one
reconnection, a second 401 ends the command. No token, code or verifier may ever reach the output
of a command.
"""

import json
import os
import queue
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

ZELNOR = ""
SERVER = ""

CLIENT_ID = "zelnor-cli-test"
PLUGIN_CLIENT_ID = "zelnor-plugin-test"
LANE = "lane-a"
WORKSPACE = "ws-1"
EXIT_CONNECTION = 4

# Generous bound for one process; only reached when something hangs.
PROCESS_LIMIT = 120

# The stand-in for `xdg-open`: the browser shows the consent page, the user approves, the page
# redirects to the loopback callback of the sign-in. Nothing of the URLs is written anywhere.
BROWSER = r'''#!%(python)s
import http.client, os, ssl, sys, urllib.parse

def log(text):
    with open(os.environ["FAKE_BROWSER_LOG"], "a") as f:
        f.write(text + "\n")

page = urllib.parse.urlsplit(sys.argv[1])
tls = ssl.create_default_context(cafile=os.environ["ZELNOR_TEST_CA_FILE"])
conn = http.client.HTTPSConnection(page.hostname, page.port, context=tls, timeout=10)
conn.request("GET", page.path + "?" + page.query)
answer = conn.getresponse()
answer.read()
location = answer.getheader("Location") or ""
callback = urllib.parse.urlsplit(location)
if answer.status != 302 or callback.scheme != "http" or callback.hostname != "127.0.0.1":
    log("consent page answered %%d" %% answer.status)
    sys.exit(1)
conn = http.client.HTTPConnection(callback.hostname, callback.port, timeout=10)
conn.request("GET", callback.path + "?" + callback.query)
answer = conn.getresponse()
answer.read()
log("callback %%s answered %%d" %% (callback.path, answer.status))
sys.exit(0 if 200 <= answer.status < 300 else 1)
'''


class FakeService:
    """The fake service process and the events it reports."""

    def __init__(self):
        self.events = queue.Queue()
        self.seen = []
        self.proc = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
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

    def command(self, line):
        """Sends a command and waits for its acknowledgement: every event of a request answered
        before has then been read."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            e = self._next("ack")
            if e["command"] == line:
                return

    def take(self):
        """The events since the last call (after a sync)."""
        self.command("sync")
        out = [e for e in self.seen if e["event"] not in ("ack", "ready")]
        self.all_events = getattr(self, "all_events", []) + out
        self.seen = []
        return out

    def secrets(self):
        """Every code, verifier and token the service issued or received."""
        out = set()
        for e in getattr(self, "all_events", []) + self.seen:
            for key in ("code", "code_verifier", "refresh_token", "issued_access_token",
                        "issued_refresh_token"):
                if e.get(key):
                    out.add(e[key])
            if e["event"] == "mcp" and e["authorization"].startswith("Bearer "):
                out.add(e["authorization"][len("Bearer "):])
        return out

    def close(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=PROCESS_LIMIT)
        self._reader.join(timeout=PROCESS_LIMIT)
        self.proc.stdout.close()


def of(events, kind):
    return [e for e in events if e["event"] == kind]


def rpc_methods(events):
    out = []
    for e in of(events, "mcp"):
        if e["body"]:
            out.append(json.loads(e["body"]).get("method"))
    return out


class ManagedProfileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelnor-cli-managed-")
        os.chmod(self.dir, 0o700)
        self.service = FakeService()
        self.outputs = []

        self.client_config = os.path.join(self.dir, "client-config.json")
        with open(self.client_config, "w") as f:
            json.dump({"dev": {
                "issuer": self.service.issuer,
                "mcp_url": self.service.mcp_url,
                "cli_client_id": CLIENT_ID,
                "plugin_client_id": PLUGIN_CLIENT_ID,
                "backend_id": LANE,
                "plugin_callback_uri": "http://127.0.0.1:8766/callback",
            }}, f)

        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(BROWSER % {"python": sys.executable})
        os.chmod(opener, 0o755)
        self.browser_log = os.path.join(self.dir, "browser.log")

        self.config_home = os.path.join(self.dir, "config")
        self.profile = os.path.join(self.config_home, "zelnor", "dev", "credential.json")
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("ZELNOR_") and k.lower() not in (
                   "http_proxy", "https_proxy", "all_proxy", "no_proxy")}
        env.update({
            "HOME": self.dir,
            "XDG_CONFIG_HOME": self.config_home,
            "PATH": bin_dir + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "ZELNOR_TEST_CA_FILE": self.service.ca_file,
            "FAKE_BROWSER_LOG": self.browser_log,
        })
        self.env = env

    def tearDown(self):
        self.service.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_zelnor(self, *args):
        r = subprocess.run([ZELNOR, *args, "--environment", "dev",
                            "--client-config", self.client_config],
                           env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=PROCESS_LIMIT)
        self.outputs.append((" ".join(args), r.stdout, r.stderr))
        return r

    def result(self, r):
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def error(self, r):
        return json.loads(r.stderr.strip().splitlines()[-1])["error"]

    def saved_token(self):
        with open(self.profile) as f:
            return json.load(f)["token"]["access_token"]

    def assert_served_with(self, events, token):
        """Every MCP request carried token and the routing headers, and was served."""
        mcp = of(events, "mcp")
        self.assertTrue(mcp)
        for e in mcp:
            self.assertEqual(e["authorization"], "Bearer " + token)
            self.assertEqual(e["workspace"], WORKSPACE)
            self.assertEqual(e["backend"], LANE)
            self.assertLess(e["status"], 300)

    def assert_no_secret_printed(self):
        secrets = self.service.secrets()
        self.assertTrue(secrets)
        for command, out, err in self.outputs:
            for s in secrets:
                self.assertNotIn(s, out, "a secret on the standard output of " + command)
                self.assertNotIn(s, err, "a secret on the standard error of " + command)

    def test_sign_in_then_commands_refresh_and_logout(self):
        # ---- sign-in in the browser, then one verification connection ----
        r = self.run_zelnor("auth", "login")
        login = self.result(r)
        self.assertIs(login["authenticated"], True)
        self.assertIs(login["authorized"], True)
        self.assertEqual(login["workspace_id"], WORKSPACE)
        self.assertEqual(login["profile"], self.profile)
        with open(self.browser_log) as f:
            self.assertEqual(f.read().splitlines(), ["callback /callback answered 200"])
        mode = os.stat(self.profile).st_mode
        self.assertTrue(stat.S_ISREG(mode))
        self.assertEqual(stat.S_IMODE(mode) & 0o077, 0, oct(mode))
        events = self.service.take()
        [authorize] = of(events, "authorize")
        self.assertEqual(authorize["status"], 302)
        self.assertEqual(authorize["client_id"], CLIENT_ID)
        [token] = of(events, "token")
        self.assertEqual((token["grant_type"], token["status"]), ("authorization_code", 200))
        self.assertEqual(token["code"], authorize["code"])
        first = token["issued_access_token"]
        self.assertEqual(self.saved_token(), first)
        self.assert_served_with(events, first)
        self.assertEqual(rpc_methods(events).count("initialize"), 1)

        # ---- a service command with the saved profile ----
        r = self.run_zelnor("project", "list")
        page = self.result(r)
        self.assertEqual([p["project_id"] for p in page["items"]], ["p1"], r.stdout)
        events = self.service.take()
        self.assertEqual(of(events, "token"), [])
        self.assert_served_with(events, first)
        self.assertIn("tools/call", rpc_methods(events))

        # ---- one 401: one forced refresh, one reconnection with the new token ----
        # The refreshed token lives 60 s, within the renewal margin of the next command.
        self.service.command("expires 60")
        self.service.command("reject 1")
        r = self.run_zelnor("project", "list")
        self.assertEqual(self.result(r)["items"][0]["project_id"], "p1")
        events = self.service.take()
        [token] = of(events, "token")
        self.assertEqual((token["grant_type"], token["status"]), ("refresh_token", 200))
        self.assertEqual(token["expires_in"], 60)
        second = token["issued_access_token"]
        mcp = of(events, "mcp")
        self.assertEqual((mcp[0]["authorization"], mcp[0]["status"]), ("Bearer " + first, 401))
        self.assert_served_with(mcp[1:], second)
        self.assertEqual(rpc_methods(mcp[1:]).count("initialize"), 1)
        self.assertEqual(self.saved_token(), second)

        # ---- a token close to its expiry: renewed before the command ----
        self.service.command("expires 3600")
        r = self.run_zelnor("project", "list")
        self.assertEqual(self.result(r)["items"][0]["project_id"], "p1")
        events = self.service.take()
        [token] = of(events, "token")
        self.assertEqual((token["grant_type"], token["status"]), ("refresh_token", 200))
        third = token["issued_access_token"]
        self.assertEqual(events.index(token), 0, "the refresh came after a connection")
        self.assert_served_with(events, third)
        self.assertEqual(self.saved_token(), third)

        # The renewed token is good for an hour: nothing is renewed now.
        r = self.run_zelnor("project", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        events = self.service.take()
        self.assertEqual(of(events, "token"), [])
        self.assert_served_with(events, third)

        # ---- 401 again after the forced refresh: the connection error ----
        self.service.command("reject 2")
        r = self.run_zelnor("project", "list")
        self.assertEqual(r.returncode, EXIT_CONNECTION, r.stderr)
        self.assertEqual(self.error(r)["code"], "MCP_CONNECT_FAILED")
        events = self.service.take()
        [token] = of(events, "token")
        self.assertEqual((token["grant_type"], token["status"]), ("refresh_token", 200))
        fourth = token["issued_access_token"]
        self.assertEqual([(e["authorization"], e["status"]) for e in of(events, "mcp")],
                         [("Bearer " + third, 401), ("Bearer " + fourth, 401)])
        self.assertEqual(self.saved_token(), fourth)

        # ---- status and local logout ----
        r = self.run_zelnor("auth", "status")
        status = self.result(r)
        self.assertIs(status["authenticated"], True)
        self.assertIs(status["renewal_due"], False)
        self.assertEqual(status["workspace_id"], WORKSPACE)
        self.assertEqual(status["profile"], self.profile)

        r = self.run_zelnor("auth", "logout", "--local-only")
        logout = self.result(r)
        self.assertIs(logout["logged_out"], True)
        self.assertIs(logout["local_only"], True)
        self.assertIs(logout["server_revoked"], False)
        self.assertIs(logout["profile_present"], True)
        self.assertFalse(os.path.lexists(self.profile))
        events = self.service.take()
        self.assertEqual(events, [], "a local logout or a status reached the service")

        r = self.run_zelnor("auth", "status")
        self.assertIs(self.result(r)["authenticated"], False)
        r = self.run_zelnor("project", "list")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertEqual(self.error(r)["code"], "AUTH_REQUIRED")

        self.assert_no_secret_printed()


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ZELNOR, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
