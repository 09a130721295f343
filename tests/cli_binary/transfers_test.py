"""Media uploads and downloads of the built command line against a loopback service and object store.

Usage: transfers_test.py ZELNOR_TESTING_BINARY FAKE_MEDIA_SERVICE_BINARY

Each case starts fake_media_service with its own script, runs the binary in direct mode (--url and
a private token file) and then reads what the fake saw. The object store has a certificate for the
made-up public name objects.zelnor-test.example; ZELNOR_TEST_RESOLVE maps that name to 127.0.0.1
and ZELNOR_TEST_CA_FILE trusts the certificate. The fakes echo the bearer token in X-Log-ID and in
tool error fields; no output may ever contain it.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

BINARY = sys.argv[1]
FAKE = sys.argv[2]
TOKEN = "zk_transfer_SECRET_4242"
SIGNATURE = "SIG_SECRET_7777"
STORE_HOST = "objects.zelnor-test.example"
MAX_UPLOAD = 33554432
FILE_MESSAGE = ("Cannot read upload file, or file is not regular, changed, empty or larger than "
                "32 MiB.")

failures = []


def expect(name, got, want):
    if got != want:
        failures.append(f"{name}: got {got!r}, want {want!r}")


def check(name, condition, detail=""):
    if not condition:
        failures.append(f"{name}{': ' + detail if detail else ''}")


def sparse_file(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def zeros_sha256(size):
    h = hashlib.sha256()
    block = bytes(1 << 20)
    while size > 0:
        n = min(size, len(block))
        h.update(block[:n])
        size -= n
    return h.hexdigest()


class Fake:
    """One fake_media_service process with a script; close() returns what it saw."""

    def __init__(self, workdir, script):
        script = dict(script)
        script.setdefault("token", TOKEN)
        self.dir = tempfile.mkdtemp(dir=workdir)
        path = os.path.join(self.dir, "script.json")
        with open(path, "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen([FAKE, "--dir", self.dir, "--script", path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=30)
            raise RuntimeError(f"fake_media_service did not start (exit {self.proc.returncode})")
        ready = json.loads(line)
        self.url = ready["mcp_url"]
        self.ca_file = ready["ca_file"]
        self.store_port = ready["store_port"]

    def close(self):
        self.proc.stdin.close()
        report = json.loads(self.proc.stdout.readline())
        self.proc.wait(timeout=30)
        return report


def run_cli(workdir, fake, args, resolve=True):
    token_file = os.path.join(workdir, "token")
    if not os.path.exists(token_file):
        fd = os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (TOKEN + "\n").encode())
        os.close(fd)
    env = {"PATH": os.environ.get("PATH", ""), "HOME": workdir,
           "ZELNOR_TEST_CA_FILE": fake.ca_file}
    if resolve:
        env["ZELNOR_TEST_RESOLVE"] = f"{STORE_HOST}=127.0.0.1"
    p = subprocess.run([BINARY, "--url", fake.url, "--token-file", token_file, *args], env=env,
                       capture_output=True, timeout=300)
    out, err = p.stdout.decode(), p.stderr.decode()
    for secret in (TOKEN, SIGNATURE):
        check(f"{args[:2]}: {secret} kept out of the output", secret not in out + err, err)
    return p.returncode, out, err


def error_of(name, err):
    """The error object of a one-line error envelope on standard error."""
    check(f"{name}: one line on stderr", err.count("\n") == 1 and err.endswith("\n"), err)
    try:
        return json.loads(err)["error"]
    except (ValueError, KeyError, TypeError):
        failures.append(f"{name}: stderr is not an error envelope: {err!r}")
        return {}


def tool_names(report):
    return [c["name"] for c in report["tool_calls"]]


def begin_answer(url, upload_id="upl_1"):
    return {"result": {"upload_id": upload_id, "upload_url": url, "upload_method": "PUT",
                       "upload_headers": {"content-type": "application/octet-stream"},
                       "expires_at": "2100-01-01T00:00:00Z"}}


RESOURCE = {"project_id": "p1", "workspace_id": "w1", "resource_id": "res_1",
            "version_id": "ver_1", "name": "clip.bin", "media_type": "file", "status": "ready"}

UPLOAD_SCRIPT = {"tools": {
    "zelnor_resource_upload_begin": begin_answer(f"@STORE@/objects/up?sig={SIGNATURE}"),
    "zelnor_resource_upload_complete": {"result": RESOURCE}}}


def upload_args(path):
    return ["resource", "upload", "--project-id", "p1", "--file", path, "--request-id", "req-1"]


def file_stage_cases(workdir):
    """Files refused before the service is asked anything."""
    regular = os.path.join(workdir, "regular.bin")
    with open(regular, "wb") as f:
        f.write(b"regular bytes")
    over = os.path.join(workdir, "over.bin")
    sparse_file(over, MAX_UPLOAD + 1)
    link = os.path.join(workdir, "link.bin")
    os.symlink(regular, link)
    empty = os.path.join(workdir, "empty.bin")
    open(empty, "wb").close()
    directory = os.path.join(workdir, "dir.bin")
    os.mkdir(directory)
    missing = os.path.join(workdir, "missing.bin")

    for name, path in [("32 MiB + 1", over), ("symbolic link to a regular file", link),
                       ("empty file", empty), ("directory", directory), ("missing file", missing)]:
        fake = Fake(workdir, UPLOAD_SCRIPT)
        code, out, err = run_cli(workdir, fake, upload_args(path))
        report = fake.close()
        expect(f"{name}: exit", code, 5)
        expect(f"{name}: stdout", out, "")
        e = error_of(name, err)
        expect(f"{name}: code", e.get("code"), "UPLOAD_FILE_FAILED")
        expect(f"{name}: stage", e.get("stage"), "file")
        expect(f"{name}: message", e.get("message"), FILE_MESSAGE)
        check(f"{name}: no size fields", "size_bytes" not in e and "max_size_bytes" not in e, err)
        check(f"{name}: no upload id", "upload_id" not in e, err)
        expect(f"{name}: tool calls", tool_names(report), [])
        expect(f"{name}: store requests", report["store_requests"], [])


def exact_limit_upload(workdir):
    """A file of exactly 32 MiB goes through begin, one PUT of every byte, and complete."""
    path = os.path.join(workdir, "exact.bin")
    sparse_file(path, MAX_UPLOAD)
    digest = zeros_sha256(MAX_UPLOAD)
    fake = Fake(workdir, UPLOAD_SCRIPT)
    code, out, err = run_cli(workdir, fake, upload_args(path))
    report = fake.close()
    expect("32 MiB: exit", code, 0)
    expect("32 MiB: stderr", err, "")
    try:
        expect("32 MiB: result", json.loads(out), RESOURCE)
    except ValueError:
        failures.append(f"32 MiB: stdout is not JSON: {out!r}")
    expect("32 MiB: tool calls", tool_names(report),
           ["zelnor_resource_upload_begin", "zelnor_resource_upload_complete"])
    if report["tool_calls"]:
        begin = report["tool_calls"][0]["arguments"]
        expect("32 MiB: begin size", begin.get("size_bytes"), MAX_UPLOAD)
        expect("32 MiB: begin digest", begin.get("sha256"), digest)
        expect("32 MiB: begin file name", begin.get("filename"), "exact.bin")
    puts = report["store_requests"]
    expect("32 MiB: one request to the store", len(puts), 1)
    if puts:
        expect("32 MiB: method", puts[0]["method"], "PUT")
        expect("32 MiB: bytes stored", puts[0]["size"], MAX_UPLOAD)
        expect("32 MiB: digest stored", puts[0]["sha256"], digest)


def successful_upload_through_resolver(workdir):
    """The upload name reaches the loopback store only through the test resolver; the store gets
    the file's bytes, the issued content type and nothing of the bearer token."""
    path = os.path.join(workdir, "clip.bin")
    content = b"\x00\x01media bytes\xff" * 100
    with open(path, "wb") as f:
        f.write(content)
    script = {"tools": {
        "zelnor_resource_upload_begin": {"result": {
            "upload_id": "upl_ok", "upload_url": f"@STORE@/objects/ok?sig={SIGNATURE}",
            "upload_method": "PUT", "upload_headers": {"content-type": "video/mp4"},
            "expires_at": "2100-01-01T00:00:00Z"}},
        "zelnor_resource_upload_complete": {"result": RESOURCE}}}
    fake = Fake(workdir, script)
    code, out, err = run_cli(workdir, fake, upload_args(path) + ["--content-type", "video/mp4"])
    report = fake.close()
    expect("resolver upload: exit", code, 0)
    expect("resolver upload: stderr", err, "")
    try:
        expect("resolver upload: result", json.loads(out), RESOURCE)
    except ValueError:
        failures.append(f"resolver upload: stdout is not JSON: {out!r}")
    expect("resolver upload: tool calls", tool_names(report),
           ["zelnor_resource_upload_begin", "zelnor_resource_upload_complete"])
    if len(report["tool_calls"]) == 2:
        expect("resolver upload: completed id", report["tool_calls"][1]["arguments"],
               {"project_id": "p1", "upload_id": "upl_ok"})
    puts = report["store_requests"]
    expect("resolver upload: one request to the store", len(puts), 1)
    if puts:
        put = puts[0]
        expect("resolver upload: path", put["path"], "/objects/ok")
        expect("resolver upload: query", put["query"], f"sig={SIGNATURE}")
        expect("resolver upload: digest", put["sha256"], hashlib.sha256(content).hexdigest())
        headers = {name.lower(): value for name, value in put["headers"]}
        expect("resolver upload: content type", headers.get("content-type"), "video/mp4")
        expect("resolver upload: host", headers.get("host"), f"{STORE_HOST}:{fake.store_port}")
        check("resolver upload: no credentials sent to the store",
              "authorization" not in headers and all(TOKEN not in v for v in headers.values()),
              repr(put["headers"]))


def asset_upload_through_resolver(workdir):
    """asset upload uses the same transfer client as resource upload."""
    path = os.path.join(workdir, "poster.png")
    content = b"\x89PNG\r\n\x1a\n" + b"\x00" * 64
    with open(path, "wb") as f:
        f.write(content)
    asset = {"resource_id": "res_a", "version_id": "ver_a", "workspace_id": "w1",
             "asset_id": "ast_1", "name": "poster.png", "state": "ready"}
    fake = Fake(workdir, {"tools": {
        "zelnor_asset_upload_begin": {"result": {
            "upload_id": "upl_asset", "upload_url": f"@STORE@/objects/asset?sig={SIGNATURE}",
            "upload_method": "PUT", "upload_headers": {"Content-Type": "image/png"},
            "expires_at": "2100-01-01T00:00:00Z"}},
        "zelnor_asset_upload_complete": {"result": asset}}})
    code, out, err = run_cli(workdir, fake,
                             ["asset", "upload", "--file", path, "--request-id", "req-a"])
    report = fake.close()
    expect("asset upload: exit", code, 0)
    expect("asset upload: stderr", err, "")
    try:
        expect("asset upload: result", json.loads(out), asset)
    except ValueError:
        failures.append(f"asset upload: stdout is not JSON: {out!r}")
    expect("asset upload: tool calls", tool_names(report),
           ["zelnor_asset_upload_begin", "zelnor_asset_upload_complete"])
    puts = report["store_requests"]
    expect("asset upload: one request to the store", len(puts), 1)
    if puts:
        expect("asset upload: digest", puts[0]["sha256"], hashlib.sha256(content).hexdigest())


def transfer_failures(workdir):
    """Failures after the service issued an upload address: stage "transfer" (or the stage
    reached), the upload id, nothing of the address or the token in the output."""
    path = os.path.join(workdir, "small.bin")
    with open(path, "wb") as f:
        f.write(b"small upload")

    # The address is on 127.0.0.1 itself: refused before anything is sent, though the test resolver
    # is active for the store's name.
    fake = Fake(workdir, {"tools": {
        "zelnor_resource_upload_begin": begin_answer(f"@STORE_IP@/objects/loop?sig={SIGNATURE}",
                                                     "upl_loop"),
        "zelnor_resource_upload_complete": {"result": RESOURCE}}})
    code, out, err = run_cli(workdir, fake, upload_args(path))
    report = fake.close()
    expect("loopback address: exit", code, 5)
    expect("loopback address: stdout", out, "")
    e = error_of("loopback address", err)
    expect("loopback address: code", e.get("code"), "UPLOAD_TRANSFER_FAILED")
    expect("loopback address: stage", e.get("stage"), "transfer")
    expect("loopback address: message", e.get("message"),
           "Upload failed at transfer; preserve the same request ID and file.")
    expect("loopback address: upload id", e.get("upload_id"), "upl_loop")
    check("loopback address: no HTTP status", "http_status" not in e, err)
    expect("loopback address: transfer stage", (e.get("diagnostics") or {}).get("transfer_stage"),
           "transfer")
    check("loopback address: address kept out", str(fake.store_port) not in err, err)
    expect("loopback address: tool calls", tool_names(report), ["zelnor_resource_upload_begin"])
    expect("loopback address: store requests", report["store_requests"], [])

    # Without the test resolver the store's made-up name does not resolve: it is the resolver, not
    # a loosened address check, that lets the other cases reach the store.
    fake = Fake(workdir, UPLOAD_SCRIPT)
    code, out, err = run_cli(workdir, fake, upload_args(path), resolve=False)
    report = fake.close()
    expect("no resolver: exit", code, 5)
    e = error_of("no resolver", err)
    expect("no resolver: code", e.get("code"), "UPLOAD_TRANSFER_FAILED")
    expect("no resolver: stage", e.get("stage"), "transfer")
    expect("no resolver: store requests", report["store_requests"], [])

    # The store refuses the PUT; its answer carries the token in X-Log-ID.
    fake = Fake(workdir, {"tools": {
        "zelnor_resource_upload_begin": begin_answer(f"@STORE@/objects/denied?sig={SIGNATURE}",
                                                     "upl_403"),
        "zelnor_resource_upload_complete": {"result": RESOURCE}},
        "store": {"status": {"/objects/denied": 403}}})
    code, out, err = run_cli(workdir, fake, upload_args(path))
    report = fake.close()
    expect("store 403: exit", code, 5)
    e = error_of("store 403", err)
    expect("store 403: code", e.get("code"), "UPLOAD_TRANSFER_FAILED")
    expect("store 403: stage", e.get("stage"), "transfer")
    expect("store 403: http status", e.get("http_status"), 403)
    expect("store 403: upload id", e.get("upload_id"), "upl_403")
    check("store 403: diagnostics", isinstance(e.get("diagnostics"), dict), err)
    expect("store 403: tool calls", tool_names(report), ["zelnor_resource_upload_begin"])
    expect("store 403: one request to the store", len(report["store_requests"]), 1)

    # An upload id that holds the token is left out of the envelope.
    fake = Fake(workdir, {"tools": {
        "zelnor_resource_upload_begin": begin_answer(f"@STORE@/objects/denied?sig={SIGNATURE}",
                                                     TOKEN),
        "zelnor_resource_upload_complete": {"result": RESOURCE}},
        "store": {"status": {"/objects/denied": 403}}})
    code, out, err = run_cli(workdir, fake, upload_args(path))
    fake.close()
    expect("token upload id: exit", code, 5)
    e = error_of("token upload id", err)
    expect("token upload id: code", e.get("code"), "UPLOAD_TRANSFER_FAILED")
    check("token upload id: no upload id", "upload_id" not in e, err)

    # Tool failures whose fields carry the token.
    for name, tool, failure, want_code, want_stage, want_puts in [
        ("begin denied", "zelnor_resource_upload_begin",
         {"code": "PERMISSION_DENIED", "message": f"denied for {TOKEN}",
          "retry_action": "none", "invocation_id": TOKEN}, "PERMISSION_DENIED", "begin", 0),
        ("complete fails", "zelnor_resource_upload_complete",
         {"code": "INTERNAL", "message": f"bearer {TOKEN} rejected",
          "retry_action": TOKEN}, "UPLOAD_COMPLETE_FAILED", "complete", 1),
    ]:
        tools = dict(UPLOAD_SCRIPT["tools"])
        tools[tool] = {"failure": failure}
        fake = Fake(workdir, {"tools": tools})
        code, out, err = run_cli(workdir, fake, upload_args(path))
        report = fake.close()
        expect(f"{name}: exit", code, 5)
        e = error_of(name, err)
        expect(f"{name}: code", e.get("code"), want_code)
        expect(f"{name}: stage", e.get("stage"), want_stage)
        expect(f"{name}: store requests", len(report["store_requests"]), want_puts)


def downloads(workdir):
    """resource download --out goes through the same transfer client: the store's name through the
    test resolver, an address on 127.0.0.1 refused with no output file."""
    content = b"downloaded media \x00\x01\x02" * 50

    def script(url):
        return {"tools": {"zelnor_resource_download": {"result": {
            "project_id": "p1", "workspace_id": "w1", "resource_id": "res_1",
            "version_id": "ver_1", "name": "clip.bin", "media_type": "file", "status": "ready",
            "url": url, "mime_type": "application/octet-stream",
            "expires_at": "2100-01-01T00:00:00Z"}}},
            "store": {"files": {"/files/clip": content.decode("latin-1")}}}

    args = ["resource", "download", "--project-id", "p1", "--resource-id", "res_1",
            "--version-id", "ver_1", "--out"]

    out_path = os.path.join(workdir, "saved.bin")
    fake = Fake(workdir, script(f"@STORE@/files/clip?sig={SIGNATURE}"))
    code, out, err = run_cli(workdir, fake, args + [out_path])
    report = fake.close()
    expect("download: exit", code, 0)
    expect("download: stderr", err, "")
    want_bytes = content.decode("latin-1").encode("utf-8")  # the script carries text
    if os.path.exists(out_path):
        with open(out_path, "rb") as f:
            expect("download: bytes", f.read(), want_bytes)
        expect("download: private file", os.stat(out_path).st_mode & 0o077, 0)
    else:
        failures.append("download: no output file")
    try:
        saved = json.loads(out)
        expect("download: result", saved, {
            "path": out_path, "resource_id": "res_1", "version_id": "ver_1",
            "size_bytes": len(want_bytes), "sha256": hashlib.sha256(want_bytes).hexdigest()})
    except ValueError:
        failures.append(f"download: stdout is not JSON: {out!r}")
    expect("download: one request to the store", len(report["store_requests"]), 1)

    out_path = os.path.join(workdir, "refused.bin")
    fake = Fake(workdir, script(f"@STORE_IP@/files/clip?sig={SIGNATURE}"))
    code, out, err = run_cli(workdir, fake, args + [out_path])
    report = fake.close()
    check("loopback download: fails", code != 0, f"exit {code}")
    expect("loopback download: stdout", out, "")
    error_of("loopback download", err)
    check("loopback download: no output file", not os.path.exists(out_path))
    expect("loopback download: store requests", report["store_requests"], [])


def main():
    with tempfile.TemporaryDirectory(prefix="zelnor-transfers-") as workdir:
        for case in (file_stage_cases, exact_limit_upload, successful_upload_through_resolver,
                     asset_upload_through_resolver, transfer_failures, downloads):
            case_dir = os.path.join(workdir, case.__name__)
            os.mkdir(case_dir, 0o700)
            try:
                case(case_dir)
            except Exception as exc:  # a broken fake or binary: report it and go on
                failures.append(f"{case.__name__}: {type(exc).__name__}: {exc}")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


main()
