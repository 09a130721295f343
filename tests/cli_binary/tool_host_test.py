"""The built command line in direct mode against the stand-in tool host.

Usage: tool_host_test.py ZELNOR_TESTING_BINARY ZELNOR_TOOL_HOST_BINARY

The host serves the project, resource and task tools over its gateway doubles and authenticates
every request with the capability-auth service; the binary runs with --url and a private token
file. A gateway failure carries a marker text that must never reach the output.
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


def host_starts(host):
    """The task start requests the host's gateway received so far."""
    host.stdin.write("starts\n")
    host.stdin.flush()
    return json.loads(host.stdout.readline())["starts"]


def error_of(err):
    try:
        return json.loads(err)["error"]
    except (ValueError, KeyError, TypeError):
        return {}


def check_tasks(workdir, url, token, secrets, host):
    """task start, progress, respond and result against the task tools."""
    code, out, err = run(workdir, url, token,
                         ["task", "start", "--request-id", "cli-r1", "--query", "make a film"],
                         secrets)
    check("task start exits 0", code == 0, err)
    task = json.loads(out) if code == 0 else {}
    check("task start prints the task", task.get("task_id") == "task-1" and
          task.get("status") == "queued", out)
    code, out, err = run(workdir, url, token,
                         ["task", "start", "--request-id", "cli-r2", "--query", "a second film",
                          "--require-approval", "--project-id", "p1", "--conversation-mode",
                          "new", "--thinking-level", "high"], secrets)
    check("task start with Ask exits 0", code == 0, err)
    starts = host_starts(host)
    check("both starts reached the gateway", len(starts) == 2, json.dumps(starts))
    if len(starts) == 2:
        # The approval preference always reaches the gateway explicitly.
        check("the default start asks for Auto",
              starts[0] == {"request_id": "cli-r1", "query": "make a film",
                            "conversation_mode": "main", "require_approval": False},
              json.dumps(starts[0]))
        check("the Ask start keeps its arguments",
              starts[1] == {"request_id": "cli-r2", "project_id": "p1",
                            "query": "a second film", "conversation_mode": "new",
                            "require_approval": True, "thinking_level": "high"},
              json.dumps(starts[1]))

    code, out, err = run(workdir, url, token,
                         ["task", "start", "--request-id", "cli-r3", "--query", "busy"], secrets)
    check("a busy start: exit 5", code == 5, f"{code} {err}")
    check("a busy start: nothing on stdout", out == "", out)
    busy = error_of(err)
    check("a busy start names the active task",
          busy.get("code") == "TARGET_BUSY" and busy.get("active_task_id") == "task-active-1", err)

    # Repeated unchanged progress reads are paced: the delay grows from the gateway's 2 seconds.
    delays = []
    for _ in range(3):
        code, out, err = run(workdir, url, token, ["task", "progress", "--task-id", "task-cli-7"],
                             secrets)
        check("task progress exits 0", code == 0, err)
        delays.append(json.loads(out).get("poll_after_seconds") if code == 0 else None)
    check("task progress is paced", delays == [2, 4, 8], str(delays))

    answer = os.path.join(workdir, "respond.json")
    with open(answer, "w") as f:
        json.dump({"action_id": "act-1",
                   "decisions": [{"member_id": "m1", "approved": True},
                                 {"member_id": "m2", "approved": False}]}, f)
    code, out, err = run(workdir, url, token,
                         ["task", "respond", "--task-id", "task-1", "--input-file", answer],
                         secrets)
    check("task respond exits 0", code == 0, err)
    receipt = json.loads(out) if code == 0 else {}
    check("task respond prints the receipt",
          receipt.get("action_id") == "act-1" and receipt.get("decisions_saved") == 2 and
          receipt.get("resume_queued") is True, out)

    code, out, err = run(workdir, url, token, ["task", "result", "--task-id", "task-1"], secrets)
    check("task result exits 0", code == 0, err)
    result = json.loads(out) if code == 0 else {}
    nodes = result.get("receipt", {}).get("nodes") or []
    check("task result prints the receipt",
          result.get("status") == "completed" and
          result.get("receipt", {}).get("delivery_status") == "ready" and len(nodes) == 1 and
          result.get("download_status") == "ready", out[:400])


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

            check_tasks(workdir, url, general, secrets, host)
    finally:
        host.stdin.close()
        host.wait(timeout=30)

    for f in failures:
        print("FAIL", f)
    print("tool host: %s" % ("all passed" if not failures else f"{len(failures)} failures"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
