"""The built command line in direct mode against the stand-in tool host.

Usage: tool_host_test.py ZELNOR_TESTING_BINARY ZELNOR_TOOL_HOST_BINARY

The host serves the project and resource tools over its gateway doubles and authenticates every
request with the capability-auth service; the binary runs with --url and a private token file.
A gateway failure carries a marker text that must never reach the output.
"""
import json
import os
import subprocess
import sys
import tempfile

BINARY = sys.argv[1]
HOST = sys.argv[2]
MARKER = "host-marker-7f3a9c"
PLOM_SENTENCE = "Remote MCP cannot read a local path."

failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}{': ' + detail if detail else ''}")


def token_file(workdir, name, secret):
    path = os.path.join(workdir, name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, (secret + "\n").encode())
    os.close(fd)
    return path


def run(workdir, url, token, args, secrets):
    env = {"PATH": os.environ.get("PATH", ""), "HOME": workdir}
    p = subprocess.run([BINARY, "--url", url, "--token-file", token, *args], env=env,
                       capture_output=True, timeout=120)
    out, err = p.stdout.decode(), p.stderr.decode()
    for secret in (*secrets, MARKER):
        check(f"{args}: {secret[:8]}... kept out of the output", secret not in out + err, err)
    return p.returncode, out, err


def main():
    host = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready = json.loads(host.stdout.readline())
        url = ready["url"]
        secrets = (ready["token"], ready["plom_key"])
        with tempfile.TemporaryDirectory() as workdir:
            general = token_file(workdir, "token", ready["token"])
            plom = token_file(workdir, "plom", ready["plom_key"])

            code, out, err = run(workdir, url, general, ["project", "list"], secrets)
            check("project list exits 0", code == 0, err)
            page = json.loads(out) if code == 0 else {}
            check("project list prints the page",
                  [p["project_id"] for p in page.get("items", [])] == ["p1", "p2"], out)

            code, out, err = run(workdir, url, general, ["project", "get", "--project-id", "p1"],
                                 secrets)
            check("project get exits 0", code == 0, err)
            check("project get prints the project",
                  code == 0 and json.loads(out).get("title") == "Launch film", out)

            for project, want in (("missing", "NOT_FOUND"), ("broken", "DEPENDENCY_UNAVAILABLE")):
                code, out, err = run(workdir, url, general,
                                     ["project", "get", "--project-id", project], secrets)
                check(f"{project}: exit 5", code == 5, f"{code} {err}")
                check(f"{project}: nothing on stdout", out == "", out)
                try:
                    got = json.loads(err)["error"]["code"]
                except (ValueError, KeyError, TypeError):
                    got = None
                check(f"{project}: the envelope's code", got == want, err)

            code, out, err = run(workdir, url, plom, ["mcp", "tools"], secrets)
            check("mcp tools (Plom) exits 0", code == 0, err)
            check("a Plom key sees the Plom texts", PLOM_SENTENCE in out, out[:400])
            check("a Plom key sees the Plom size bound", "52428800" in out, out[:400])
            code, out, err = run(workdir, url, general, ["mcp", "tools"], secrets)
            check("mcp tools exits 0", code == 0, err)
            check("other callers see the general texts",
                  PLOM_SENTENCE not in out and "Maximum 32 MiB" in out, out[:400])
    finally:
        host.stdin.close()
        host.wait(timeout=30)

    for f in failures:
        print("FAIL", f)
    print("tool host: %s" % ("all passed" if not failures else f"{len(failures)} failures"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
