#!/usr/bin/env python3
"""`plugin retire-legacy` of the built executable over temporary Codex homes.

usage: retire_legacy_test.py ZELNOR_TESTING [unittest arguments]

Each test builds a plugin cache under a temporary CODEX_HOME and puts a fake `codex` (fake_codex.py,
scripted per test) on PATH; the fake logs every command it is given. Reports are compared member by
member.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ZELNOR = ""
HERE = os.path.dirname(os.path.abspath(__file__))
PROCESS_LIMIT = 120
LEGACY_URL = "https://legacy.example/mcp"
GET = ["mcp", "get", "zelnor", "--json"]
LOGOUT = ["mcp", "logout", "zelnor"]

RETIRE = "pre-1.0.6 remote MCP install; host-stored OAuth must be signed out"
KEEP = "1.0.6+ local bridge; its plugin profile is updated by auth plugin-login"
UNRECOGNIZED = "unrecognized version or transport; left unchanged"
NOT_PRODUCT = "not a recognizable Zelnor plugin manifest; left unchanged"
INACTIVE = "inactive cached copy; Codex does not load it"


def write_json(path, value, pad=0):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = json.dumps(value)
    with open(path, "w") as f:
        f.write(text + " " * pad)


def plugin(folder, version, url=None, command=None, name="zelnor", manifest="main",
           config="main"):
    """One cached version folder: the manifest and the MCP configuration, each under its first
    candidate name ("main") or its second ("alt")."""
    mf = os.path.join(folder, ".codex-plugin", "plugin.json") if manifest == "main" else \
        os.path.join(folder, "plugin.json")
    write_json(mf, {"name": name, "version": version, "description": "x"})
    server = {}
    if url:
        server["url"] = url
    if command:
        server["command"] = command
    if url or command:
        cf = os.path.join(folder, ".mcp.json" if config == "main" else "mcp.json")
        write_json(cf, {"mcpServers": {"zelnor": server, "other": {"url": "https://o.example"}}})
    os.makedirs(folder, exist_ok=True)


class RetireLegacyTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zelnor-retire-")
        self.home = os.path.join(self.dir, "codex-home")
        self.cache = os.path.join(self.home, "plugins", "cache")
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        self.codex = os.path.join(self.bin, "codex")
        with open(os.path.join(HERE, "fake_codex.py")) as f:
            body = f.read().split("\n", 1)[1]
        with open(self.codex, "w") as f:
            f.write("#!" + sys.executable + "\n" + body)
        os.chmod(self.codex, 0o755)
        self.log = os.path.join(self.dir, "codex.log")
        self.script = os.path.join(self.dir, "codex-script.json")
        self.set_codex({})

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def set_codex(self, script):
        write_json(self.script, script)

    def codex_calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            calls = [json.loads(line) for line in f]
        for c in calls:
            self.assertEqual(c["codex_home"], self.home)
        return [c["args"] for c in calls]

    def run_zelnor(self, *args, codex_on_path=True, env=None):
        e = {"HOME": self.dir, "CODEX_HOME": self.home, "FAKE_CODEX_LOG": self.log,
             "FAKE_CODEX_SCRIPT": self.script,
             "PATH": (self.bin + os.pathsep if codex_on_path else "") + "/usr/bin:/bin"}
        e.update(env or {})
        return subprocess.run([ZELNOR, "plugin", "retire-legacy", *args], env=e,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=PROCESS_LIMIT)

    def error(self, r):
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        return json.loads(lines[0])["error"]

    def install(self, marketplace, version, transport, action, reason, url=None):
        i = {"marketplace": marketplace, "plugin_id": "zelnor@" + marketplace, "version": version,
             "transport": transport}
        if url:
            i["url"] = url
        i.update({"path": os.path.join(self.cache, marketplace, "zelnor", self.folder_of[
            (marketplace, version)]), "action": action, "reason": reason})
        return i

    def build_tree(self):
        """Two legacy installs (alpha remote, delta pre-1.0.6 local) among kept, skipped and ignored
        ones."""
        c = self.cache
        self.folder_of = {}

        def add(m, folder, version, **kw):
            plugin(os.path.join(c, m, "zelnor", folder), version, **kw)
            self.folder_of[(m, version)] = folder

        add("alpha", "1.0.5", "1.0.5", url=LEGACY_URL)
        add("beta", "1.0.5", "1.0.5", url=LEGACY_URL)
        add("beta", "1.0.10", "1.0.10", command="zelnor")
        add("gamma", "1.0.10", "1.0.10", command="zelnor")
        add("gamma", "local", "1.0.7", command="zelnor")
        # delta: the first manifest candidate is a link, the second is read.
        add("delta", "2.0.0", "1.0.4", command="zelnor", manifest="alt", config="alt")
        os.makedirs(os.path.join(c, "delta", "zelnor", "2.0.0", ".codex-plugin"))
        write_json(os.path.join(self.dir, "elsewhere.json"), {"name": "zelnor", "version": "9.9.9"})
        os.symlink(os.path.join(self.dir, "elsewhere.json"),
                   os.path.join(c, "delta", "zelnor", "2.0.0", ".codex-plugin", "plugin.json"))
        # eps: a manifest of 65,537 bytes is not read, nor is anything after it.
        eps = os.path.join(c, "eps", "zelnor", "1.0.0")
        mf = os.path.join(eps, ".codex-plugin", "plugin.json")
        text = json.dumps({"name": "zelnor", "version": "1.0.0"})
        write_json(mf, {"name": "zelnor", "version": "1.0.0"}, pad=65537 - len(text))
        self.assertEqual(os.path.getsize(mf), 65537)
        self.folder_of[("eps", "")] = "1.0.0"
        add("eta", "v1.0.5", "v1.0.5", command="zelnor")
        add("theta", "1.0.8", "1.0.8", url=LEGACY_URL, command="zelnor")
        # Ignored: a marketplace name starting with a dot, one of 129 characters, a product folder
        # that is a link, a marketplace that is a file.
        plugin(os.path.join(c, ".hidden", "zelnor", "1.0.0"), "1.0.0", url=LEGACY_URL)
        plugin(os.path.join(c, "m" * 129, "zelnor", "1.0.0"), "1.0.0", url=LEGACY_URL)
        plugin(os.path.join(self.dir, "real", "zelnor", "1.0.0"), "1.0.0", url=LEGACY_URL)
        os.makedirs(os.path.join(c, "zeta"))
        os.symlink(os.path.join(self.dir, "real", "zelnor"), os.path.join(c, "zeta", "zelnor"))
        with open(os.path.join(c, "file"), "w") as f:
            f.write("x")

        self.expected = [
            self.install("alpha", "1.0.5", "remote_mcp", "retire", RETIRE, LEGACY_URL),
            self.install("beta", "1.0.10", "local_bridge", "keep", KEEP),
            self.install("beta", "1.0.5", "remote_mcp", "skip", INACTIVE, LEGACY_URL),
            self.install("delta", "1.0.4", "local_bridge", "retire", RETIRE),
            self.install("eps", "", "unknown", "skip", NOT_PRODUCT),
            self.install("eta", "v1.0.5", "local_bridge", "skip", UNRECOGNIZED),
            self.install("gamma", "1.0.10", "local_bridge", "skip", INACTIVE),
            self.install("gamma", "1.0.7", "local_bridge", "keep", KEEP),
            self.install("theta", "1.0.8", "unknown", "skip", UNRECOGNIZED),
        ]

    def base_report(self, **kw):
        r = {"codex_home": self.home, "installs": self.expected, "legacy_found": True,
             "dry_run": False, "native_bridge_min_version": "1.0.6", "codex_cli": self.codex,
             "changed": False, "restart_required": False,
             "zelnor_server": {"source": "legacy_plugin", "status": "configured",
                               "transport": "streamable_http", "url": LEGACY_URL}}
        r.update(kw)
        return r

    def assert_report(self, stdout, want):
        got = json.loads(stdout)
        self.assertEqual(list(got), sorted(got), "members in byte order")
        self.assertEqual(sorted(got), sorted(want))
        for key in want:
            self.assertEqual(got[key], want[key], key)
        for i in got.get("installs", []):
            self.assertEqual(list(i), [k for k in ["marketplace", "plugin_id", "version",
                                                   "transport", "url", "path", "action", "reason"]
                                       if k in i])

    def remote_get(self, url=LEGACY_URL):
        return {"stdout": json.dumps({"name": "zelnor", "enabled": True,
                                      "transport": {"type": "streamable_http", "url": url}})}

    def removals(self, alpha=None, delta=None):
        c = self.cache
        return {"remove:zelnor@alpha": alpha or {"delete": os.path.join(c, "alpha", "zelnor",
                                                                         "1.0.5")},
                "remove:zelnor@delta": delta or {"delete": os.path.join(c, "delta", "zelnor",
                                                                         "2.0.0")}}

    # ---- cases ---------------------------------------------------------------------------------

    def test_no_plugin_cache(self):
        self.set_codex({"mcp_get": {"stderr": "Error: No MCP server named 'zelnor' found.\n",
                                    "exit": 1}})
        for args in ([], ["--dry-run"]):
            r = self.run_zelnor(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stderr, "")
            self.assertTrue(r.stdout.startswith("{\n  \"changed\": false,\n"), r.stdout)
            self.assert_report(r.stdout, {
                "codex_home": self.home, "installs": [], "legacy_found": False,
                "dry_run": args == ["--dry-run"], "native_bridge_min_version": "1.0.6",
                "codex_cli": self.codex, "changed": False, "restart_required": False,
                "zelnor_server": {"status": "absent"}})
        self.assertEqual(self.codex_calls(), [GET, GET])

    def test_usage_errors(self):
        for args in (["extra"], ["--bogus"], ["--help"], ["--codex-home"]):
            r = self.run_zelnor(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, "")
            self.assertEqual(self.error(r), {
                "code": "INVALID_ARGUMENT",
                "message": "Usage: zelnor plugin retire-legacy [--dry-run] [--codex-home DIR] "
                           "[--codex-bin PATH]"})
        r = self.run_zelnor(env={"CODEX_HOME": "", "HOME": ""})
        self.assertEqual(r.returncode, 2)
        self.assertEqual(self.error(r)["message"],
                         "Cannot locate the Codex home directory; pass --codex-home")
        self.assertEqual(self.codex_calls(), [])

    def test_dry_run_plans_and_changes_nothing(self):
        self.build_tree()
        self.set_codex({"mcp_get": self.remote_get()})
        r = self.run_zelnor("--dry-run", "--codex-home", os.path.relpath(self.home))
        # (A relative --codex-home is made absolute.)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_report(r.stdout, self.base_report(dry_run=True, planned_signout={
            "step": "codex_mcp_logout", "target": "zelnor", "outcome": "planned"}))
        self.assertEqual(self.codex_calls(), [GET])

    def test_no_codex_stops_before_any_child(self):
        self.build_tree()
        r = self.run_zelnor(codex_on_path=False)
        self.assertEqual(r.returncode, 3)
        self.assertEqual(r.stdout, "")
        self.assertEqual(self.error(r), {
            "code": "CODEX_CLI_UNAVAILABLE",
            "message": "Codex CLI not found; nothing was changed. Pass --codex-bin, or sign out of "
                       "the Zelnor MCP server and uninstall the old Zelnor plugin in Codex "
                       "settings"})
        self.assertEqual(self.codex_calls(), [])
        # The same with --codex-bin naming nothing; a dry run reports it as unavailable.
        r = self.run_zelnor("--codex-bin", os.path.join(self.dir, "nothing"))
        self.assertEqual(r.returncode, 3)
        r = self.run_zelnor("--dry-run", codex_on_path=False)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_report(r.stdout, self.base_report(
            dry_run=True, codex_cli="unavailable", zelnor_server={"status": "unknown"},
            planned_signout={"step": "codex_mcp_logout", "target": "zelnor",
                             "outcome": "not_applicable",
                             "detail": "no Zelnor MCP server is configured; any leftover legacy "
                                       "token is no longer used"}))
        self.assertEqual(self.codex_calls(), [])

    def test_unreadable_server_stops_before_any_change(self):
        self.build_tree()
        cases = [
            ("failure", {"stderr": "boom\n", "exit": 1}, {}),
            ("not JSON, over 256 KiB", {"stdout_bytes": 300000}, {}),
            # Long enough for the fake (a Python program) to start and log its call on a loaded
            # machine, far shorter than its sleep.
            ("time-out", {"stdout": "{}", "sleep": 60}, {"ZELNOR_TEST_CODEX_TIMEOUT": "10s"}),
        ]
        for name, get, env in cases:
            with self.subTest(name):
                os.path.exists(self.log) and os.remove(self.log)
                self.set_codex({"mcp_get": get})
                r = self.run_zelnor(env=env)
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(self.error(r), {
                    "code": "CODEX_CLI_FAILED",
                    "message": "Cannot read the configured Zelnor MCP server from Codex; nothing "
                               "was changed"})
                self.assertEqual(self.codex_calls(), [GET])
                # A dry run goes on with the server unknown.
                r = self.run_zelnor("--dry-run", env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(json.loads(r.stdout)["zelnor_server"], {"status": "unknown"})

    def test_sign_out_failure_prints_the_report_first(self):
        self.build_tree()
        for name, logout, detail in [
                ("two lines", {"stderr": "  logout failed  \nsecond line\n", "exit": 1},
                 "logout failed"),
                ("over 256 KiB without a line feed", {"stderr_bytes": 400000, "exit": 2},
                 "x" * 300)]:
            with self.subTest(name):
                os.path.exists(self.log) and os.remove(self.log)
                self.set_codex({"mcp_get": self.remote_get(), "logout": logout})
                r = self.run_zelnor()
                self.assertEqual(r.returncode, 3)
                self.assert_report(r.stdout, self.base_report(steps=[
                    {"step": "codex_mcp_logout", "target": "zelnor", "outcome": "failed",
                     "detail": detail}]))
                self.assertEqual(self.error(r), {
                    "code": "LEGACY_SIGNOUT_FAILED",
                    "message": "Codex could not remove the legacy Zelnor OAuth credential; no "
                               "plugin was removed. Retry, or sign out in Codex settings first"})
                self.assertEqual(self.codex_calls(), [GET, LOGOUT])

    def test_one_of_two_removals_failing(self):
        self.build_tree()
        self.set_codex({"mcp_get": self.remote_get(), "logout": {},
                        **self.removals(alpha={"stderr": "cannot remove\n", "exit": 1})})
        r = self.run_zelnor()
        self.assertEqual(r.returncode, 6)
        remaining = [i for i in self.expected if i["plugin_id"] != "zelnor@delta"]
        self.assert_report(r.stdout, self.base_report(
            changed=True, restart_required=True, remaining_installs=remaining, steps=[
                {"step": "codex_mcp_logout", "target": "zelnor", "outcome": "done"},
                {"step": "codex_plugin_remove", "target": "zelnor@alpha", "outcome": "failed",
                 "detail": "cannot remove"},
                {"step": "codex_plugin_remove", "target": "zelnor@delta", "outcome": "done"}]))
        self.assertEqual(self.error(r), {
            "code": "LEGACY_RETIRE_INCOMPLETE",
            "message": "Some legacy Zelnor installs remain; rerun this command, or uninstall them "
                       "in Codex settings"})
        self.assertEqual(self.codex_calls(), [
            GET, LOGOUT, ["plugin", "remove", "zelnor@alpha", "--json"],
            ["plugin", "remove", "zelnor@delta", "--json"]])

    def test_a_removal_that_leaves_the_copy_is_incomplete(self):
        self.build_tree()
        self.set_codex({"mcp_get": self.remote_get(), "logout": {},
                        **self.removals(alpha={"exit": 0})})
        r = self.run_zelnor()
        self.assertEqual(r.returncode, 6)
        self.assertEqual(self.error(r)["code"], "LEGACY_RETIRE_INCOMPLETE")
        self.assertEqual([s["outcome"] for s in json.loads(r.stdout)["steps"]],
                         ["done", "done", "done"])

    def test_success(self):
        self.build_tree()
        self.set_codex({"mcp_get": self.remote_get(), "logout": {}, **self.removals()})
        r = self.run_zelnor()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        remaining = [i for i in self.expected if i["action"] != "retire"]
        self.assert_report(r.stdout, self.base_report(
            changed=True, restart_required=True, remaining_installs=remaining, steps=[
                {"step": "codex_mcp_logout", "target": "zelnor", "outcome": "done"},
                {"step": "codex_plugin_remove", "target": "zelnor@alpha", "outcome": "done"},
                {"step": "codex_plugin_remove", "target": "zelnor@delta", "outcome": "done"}]))

    def test_sign_out_not_applicable_or_skipped_still_removes(self):
        no_server = {"stderr": "Error: No MCP server named 'zelnor' found.\n", "exit": 1}
        stdio = {"stdout": json.dumps({"transport": {"type": "stdio", "command": "zelnor"}})}
        cases = [
            ("no server", no_server, {"status": "absent"},
             {"outcome": "not_applicable",
              "detail": "no Zelnor MCP server is configured; any leftover legacy token is no "
                        "longer used"}),
            ("other remote server", self.remote_get("https://mine.example/mcp"),
             {"shadows_local_bridge": True, "source": "user_config_or_other",
              "status": "configured", "transport": "streamable_http",
              "url": "https://mine.example/mcp"},
             {"outcome": "skipped",
              "detail": "configured remote Zelnor server is not provided by a legacy plugin "
                        "install; left unchanged"}),
            ("local server", stdio, {"status": "configured", "transport": "stdio"},
             {"outcome": "not_applicable",
              "detail": "configured Zelnor server is not a remote MCP server"}),
        ]
        for name, get, server, signout in cases:
            with self.subTest(name):
                shutil.rmtree(self.cache, ignore_errors=True)
                os.path.exists(self.log) and os.remove(self.log)
                self.build_tree()
                self.set_codex({"mcp_get": get, **self.removals()})
                r = self.run_zelnor()
                self.assertEqual(r.returncode, 0, r.stderr)
                remaining = [i for i in self.expected if i["action"] != "retire"]
                self.assert_report(r.stdout, self.base_report(
                    zelnor_server=server, changed=True, restart_required=True,
                    remaining_installs=remaining, steps=[
                        {"step": "codex_mcp_logout", "target": "zelnor", **signout},
                        {"step": "codex_plugin_remove", "target": "zelnor@alpha",
                         "outcome": "done"},
                        {"step": "codex_plugin_remove", "target": "zelnor@delta",
                         "outcome": "done"}]))
                self.assertNotIn(LOGOUT, self.codex_calls())


if __name__ == "__main__":
    ZELNOR = sys.argv.pop(1)
    unittest.main()
