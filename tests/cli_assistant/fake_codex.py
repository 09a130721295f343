#!/usr/bin/env python3
"""A stand-in for the Codex command-line tool, driven by the JSON file named by FAKE_CODEX_SCRIPT.

Every run appends one JSON line {"args": [...], "codex_home": ...} to FAKE_CODEX_LOG, then answers
by the script entry of its command: "mcp_get" for `mcp get zelnor --json`, "logout" for
`mcp logout zelnor`, "remove:<plugin id>" for `plugin remove <plugin id> --json`. An entry may
hold "stdout", "stderr" (texts), "stdout_bytes"/"stderr_bytes" (that many "x" without a line feed),
"sleep" (seconds), "delete" (a folder removed on success, as an uninstall does) and "exit". A
command without an entry exits 0 silently.
"""
import json
import os
import shutil
import sys
import time

args = sys.argv[1:]
with open(os.environ["FAKE_CODEX_LOG"], "a") as log:
    log.write(json.dumps({"args": args, "codex_home": os.environ.get("CODEX_HOME")}) + "\n")
with open(os.environ["FAKE_CODEX_SCRIPT"]) as f:
    script = json.load(f)

if args == ["mcp", "get", "zelnor", "--json"]:
    entry = script.get("mcp_get", {})
elif args == ["mcp", "logout", "zelnor"]:
    entry = script.get("logout", {})
elif len(args) == 4 and args[:2] == ["plugin", "remove"] and args[3] == "--json":
    entry = script.get("remove:" + args[2], {})
else:
    entry = {"stderr": "unexpected command", "exit": 64}

out = entry.get("stdout", "") + "x" * entry.get("stdout_bytes", 0)
err = entry.get("stderr", "") + "x" * entry.get("stderr_bytes", 0)
sys.stdout.write(out)
sys.stdout.flush()
sys.stderr.write(err)
sys.stderr.flush()
if entry.get("sleep"):
    time.sleep(entry["sleep"])
code = entry.get("exit", 0)
if code == 0 and entry.get("delete"):
    shutil.rmtree(entry["delete"])
sys.exit(code)
