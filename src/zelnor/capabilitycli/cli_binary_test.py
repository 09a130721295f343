"""Runs the built zelnor executable: usage, argument errors, a closed standard output (exit 6) and
a direct-mode credential that never shows up in the output."""
import os
import shutil
import subprocess
import sys
import tempfile

BINARY = sys.argv[1]
TOKEN = "zk_binary_SECRET_9999"
failures = []
HOME = tempfile.mkdtemp(prefix="zelnor-binary-home-")


def run(args, env=None, close_stdout=False):
    # A private, empty home: a command that falls back to the managed profile finds none there.
    base = {"PATH": os.environ.get("PATH", ""), "HOME": HOME}
    base.update(env or {})
    if close_stdout:
        p = subprocess.run(["sh", "-c", 'exec "$0" "$@" >&-', BINARY, *args], env=base,
                           capture_output=False, stderr=subprocess.PIPE, timeout=60)
        return p.returncode, "", p.stderr.decode()
    p = subprocess.run([BINARY, *args], env=base, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def expect(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


code, out, err = run(["--help"])
expect("help exit", code, 0)
expect("help ends with newline", out.endswith("\n") and out.startswith("zelnor"), True)
expect("help stderr", err, "")

code, out, err = run(["project"])
expect("incomplete exit", code, 2)
expect("incomplete error", err, '{"error":{"code":"INVALID_ARGUMENT","message":"Invalid or missing '
       'arguments; use zelnor --help"}}\n')

code, out, err = run(["version"], close_stdout=True)
expect("closed stdout exit", code, 6)
expect("closed stdout error", err,
       '{"error":{"code":"OUTPUT_FAILED","message":"Cannot write command result"}}\n')

code, out, err = run(["--help"], close_stdout=True)
expect("closed stdout usage exit", code, 6)
expect("closed stdout usage stderr", err, "")

# `mcp serve` refuses direct-mode settings and stray words before any network use; standard
# output is the MCP stream and stays empty.
BRIDGE_REFUSED = ('{"error":{"code":"INVALID_ARGUMENT","message":"Plugin bridge requires a managed '
                  'plugin profile or host-injected ZELNOR_API_KEY; direct token and workspace '
                  'overrides are not accepted"}}\n')
for name, args, env in [
        ("bridge workspace variable", ["mcp", "serve"], {"ZELNOR_WORKSPACE_ID": "ws-1"}),
        ("bridge url variable", ["mcp", "serve"],
         {"ZELNOR_MCP_URL": "https://mcp.example.invalid/multimodal/mcp"}),
        ("bridge extra word", ["mcp", "serve", "now"], {}),
        ("bridge help", ["mcp", "serve", "--help"], {})]:
    code, out, err = run(args, env=env)
    expect(name + " exit", code, 2)
    expect(name + " stdout", out, "")
    expect(name + " stderr", err, BRIDGE_REFUSED)

with tempfile.TemporaryDirectory() as tmp:
    token_file = os.path.join(tmp, "token")
    fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, (TOKEN + "\n").encode())
    os.close(fd)
    code, out, err = run(["--url", "https://mcp.example.invalid/multimodal/mcp", "--token-file",
                          token_file, "project", "list", "--page-size", "100"])
    expect("direct mode produces one error line", err.count("\n"), 1)
    expect("direct mode stdout", out, "")
    if TOKEN in out or TOKEN in err:
        failures.append("token printed")

shutil.rmtree(HOME, ignore_errors=True)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
