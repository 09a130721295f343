#!/usr/bin/env python3
"""Start-up of the zelnor executable with good and malformed service configuration.

Usage: config_panic_test.py PATH_TO_ZELNOR

A malformed configuration value must end the process before any command runs: exit status 2 and
standard error beginning "panic: " with the nested message, no stack trace, nothing on standard output.
"""
import os
import subprocess
import sys
import tempfile

BINARY = sys.argv[1]
failures = []


def run(env, args=("version",)):
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    base.update(env)
    p = subprocess.run([BINARY, *args], env=base, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def expect_panic(name, env, message):
    code, out, err = run(env)
    want = "panic: " + message + "\n"
    if code != 2 or err != want or out != "":
        failures.append(f"{name}: got exit {code}, stdout {out!r}, stderr {err!r}; want exit 2, {want!r}")


with tempfile.TemporaryDirectory() as tmp:
    bad_file = os.path.join(tmp, "bad.env")
    with open(bad_file, "w") as f:
        f.write("SANDBOX_CPU=2\n# comment\nthis line has no equals sign\n")
    bad_value_file = os.path.join(tmp, "bad-value.env")
    with open(bad_value_file, "w") as f:
        f.write("SANDBOX_MEMORY=\"4 GiB\"\n")
    good_file = os.path.join(tmp, "good.env")
    with open(good_file, "w") as f:
        f.write("SANDBOX_CPU=4\n")

    expect_panic("malformed integer", {"SANDBOX_CPU": "abc"},
                 "failed to load config from environment: failed to set field SandboxCPU: "
                 "invalid integer value for field SandboxCPU: abc")
    expect_panic("empty flag", {"WORKFLOW_WORKER_ENABLED": ""},
                 "failed to load config from environment: failed to set field WorkflowWorkerEnabled: "
                 "invalid boolean value for field WorkflowWorkerEnabled: ")
    expect_panic("malformed float", {"GATEWAY_RULE_ORGANIZER_MIN_CONFIDENCE": "x"},
                 "failed to load config from environment: failed to set field "
                 "GatewayRuleOrganizerMinConfidence: invalid float value for field "
                 "GatewayRuleOrganizerMinConfidence: x")
    expect_panic("malformed runtime file", {"RUNTIME_CONFIG_FILE": bad_file},
                 "failed to load config from environment file: failed to load environment file "
                 f"{bad_file}: invalid format at line 3: this line has no equals sign")
    expect_panic("missing runtime file", {"RUNTIME_CONFIG_FILE": os.path.join(tmp, "missing.env")},
                 "failed to load config from environment file: failed to load environment file "
                 f"{tmp}/missing.env: open {tmp}/missing.env: no such file or directory")
    expect_panic("malformed value in runtime file", {"RUNTIME_CONFIG_FILE": bad_value_file},
                 "failed to load config from environment file: failed to set field SandboxMemory: "
                 "invalid integer value for field SandboxMemory: 4 GiB")

    # A good configuration gets past start-up: no panic text.
    for name, env in (("empty environment", {}), ("good runtime file", {"RUNTIME_CONFIG_FILE": good_file}),
                      ("good values", {"SANDBOX_CPU": "8", "WORKFLOW_WORKER_ENABLED": "false"})):
        code, out, err = run(env)
        if err.startswith("panic: "):
            failures.append(f"{name}: unexpected start-up failure {err!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
