"""Checks a production release build of zelnor: `version` shows the compiled tuple, and every
selection that contradicts it (another environment, a lane, an issuer override, a client
configuration naming another origin) ends with exit 2 ENVIRONMENT_MISMATCH before any connection.

    python3 check.py BINARY ORIGIN VERSION REVISION
"""
import json
import os
import subprocess
import sys
import tempfile

BINARY, ORIGIN, VERSION, REVISION = sys.argv[1:5]
KEY = "zk_release_SECRET_4242"
failures = []
home = tempfile.mkdtemp(prefix="zelnor-release-")


def run(args, env=None):
    base = {"PATH": os.environ.get("PATH", ""), "HOME": home}
    base.update(env or {})
    p = subprocess.run([BINARY, *args], env=base, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def expect(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def error_code(err):
    try:
        return json.loads(err)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        return err


def config_file(name, prod_origin):
    entry = {
        "issuer": prod_origin + "/",
        "mcp_url": prod_origin + "/multimodal/mcp",
        "cli_client_id": "prodC7kM2qW9eR4tY6uI1oP3aS5dF8gH0",
        "plugin_client_id": "prodP2lK9jH4gF6dS1aZ7xC3vB8nM5qW0",
        "backend_id": "",
        "plugin_callback_uri": "http://127.0.0.1:8766/callback",
    }
    path = os.path.join(home, name)
    with open(path, "w") as f:
        json.dump({"prod": entry}, f)
    return path


# version prints the compiled tuple.
code, out, err = run(["version"])
expect("version exit", code, 0)
expect("version stderr", err, "")
try:
    info = json.loads(out)
except ValueError:
    info = {}
expect("version record", info, {
    "environment": "prod",
    "issuer": ORIGIN + "/",
    "name": "zelnor",
    "resource": ORIGIN + "/multimodal/mcp",
    "revision": REVISION,
    "transport": "mcp",
    "version": VERSION,
})
code, out, err = run(["version"], {"ZELNOR_ENVIRONMENT": "dev"})
expect("dev version exit", code, 0)
expect("dev version environment", json.loads(out or "{}").get("environment"), "dev")
expect("dev version issuer differs", json.loads(out or "{}").get("issuer") != ORIGIN + "/", True)

# Selections that contradict the compiled tuple.
mismatches = [
    ("ZELNOR_ENVIRONMENT=pre", ["project", "list"], {"ZELNOR_ENVIRONMENT": "pre"}),
    ("--environment pre", ["--environment", "pre", "project", "list"], {}),
    ("--environment pre after the command", ["project", "list", "--environment", "pre"], {}),
    ("--backend-id before the command", ["--backend-id", "x", "project", "list"], {}),
    ("--backend-id after the command", ["project", "list", "--backend-id", "x"], {}),
    ("another issuer", ["project", "list"], {"ZELNOR_OAUTH_ISSUER": "https://evil.example/"}),
    ("version in pre", ["version"], {"ZELNOR_ENVIRONMENT": "pre"}),
    ("host-managed with the host's configuration naming another origin", ["project", "list"],
     {"ZELNOR_API_KEY": KEY,
      "ZELNOR_CLIENT_CONFIG": config_file("host-other.json", "https://other.example.com")}),
]
for name, args, env in mismatches:
    code, out, err = run(args, env)
    expect(name + ": exit", code, 2)
    expect(name + ": code", error_code(err), "ENVIRONMENT_MISMATCH")
    expect(name + ": stdout", out, "")
    expect(name + ": no key", KEY in err, False)

# A host-injected key never follows a client configuration chosen on the command line.
other = config_file("flag-other.json", "https://other.example.com")
code, out, err = run(["--client-config", other, "project", "list"], {"ZELNOR_API_KEY": KEY})
expect("host-managed --client-config: exit", code, 2)
expect("host-managed --client-config: code", error_code(err), "ENVIRONMENT_CONFIG_INVALID")
expect("host-managed --client-config: no key", KEY in err, False)

# In managed-profile mode a --client-config whose prod entry names another origin is a mismatch.
code, out, err = run(["--client-config", other, "project", "list"])
expect("--client-config naming another origin: exit", code, 2)
expect("--client-config naming another origin: code", error_code(err), "ENVIRONMENT_MISMATCH")

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print("release build checks passed", file=sys.stderr)
