/*
 * Checks the exact bytes of the upload error envelope and the JSON form of a saved download.
 * Upload errors are built by hand, with no upload taking place, and are written through a
 * capturing writer by both envelope functions, whose output must agree. The download tests cover a
 * record refused for its expiry, which must leave no file, and the key order of the result.
 */
#include "zelnor/capabilitycli/transfer_services.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/status_matchers.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitycli/transfer_services_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {
namespace {

// A writer that keeps what it was given.
struct Captured {
  // Collects successive writes in order. The writer holds a pointer to this object, so the
  // Captured must stay in place while its writer is in use.
  std::string text;
  Writer writer() {
    return [this](std::string_view bytes) -> Status {
      text.append(bytes);
      return Ok();
    };
  }
};

// The message is a marker: it appears in none of the expected envelopes, which shows that the
// service's own words are not printed.
Error ToolFailure(const std::string& code) {
  capabilityimage::Failure f;
  f.Code = code;
  f.Message = "whatever the service said";
  f.RetryAction = "none";
  return f.AsError();
}

TEST(WriteUploadError, Envelopes) {
  capabilitymcp::client::Diagnostics diag;
  diag.HTTPStatus = 403;
  diag.TransferStage = "transfer";
  diag.DurationMS = 12;
  // Carries the status twice, in the uploadHTTPError and in the diagnostics around it. The
  // expected line therefore has http_status both at the top level and inside "diagnostics".
  const Error http_failure = capabilitymcp::client::WithDiagnostics(NewUploadHTTPError(403), diag);

  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // The expected strings omit the final newline, which the loop adds. 41943040 is 40 MiB, well
  // over the first limit; 52428801 is one byte over the second. The last two cases check that an
  // id of the wrong shape or of 129 characters drops the key and leaves the rest intact.
  const Case cases[] = {
      {"file stage", NewResourceUploadError("file", "", errUploadFileLimit),
       R"({"error":{"code":"UPLOAD_FILE_FAILED","message":"Cannot read upload file, or file is not regular, changed, empty or larger than 32 MiB.","stage":"file"}})"},
      {"too large for the 32 MiB limit",
       NewResourceUploadError("file", "", NewResourceUploadSizeError(41943040, kMaxUploadBytes)),
       R"({"error":{"code":"UPLOAD_FILE_TOO_LARGE","max_size_bytes":33554432,"message":"The selected file exceeds Zelnor's 32 MiB (33554432 byte) upload limit; no upload was started. The host's chat attachment limit is separate. Choose a supported original file or explicitly request an alternative; do not silently compress or transcode.","size_bytes":41943040,"stage":"file"}})"},
      {"too large for the 50 MiB limit",
       NewResourceUploadError("file", "",
                              NewResourceUploadSizeError(52428801, kMaxInjectedUploadBytes)),
       R"({"error":{"code":"UPLOAD_FILE_TOO_LARGE","max_size_bytes":52428800,"message":"The selected original exceeds Plom's 50 MiB (52428800 byte) upload limit; no upload was started. Choose a supported original file or explicitly request an alternative; do not silently compress or transcode.","size_bytes":52428801,"stage":"file"}})"},
      {"begin with a passed-through code",
       NewResourceUploadError("begin", "", ToolFailure("PERMISSION_DENIED")),
       R"({"error":{"code":"PERMISSION_DENIED","message":"Upload failed at begin; preserve the same request ID and file.","stage":"begin"}})"},
      {"begin with another code", NewResourceUploadError("begin", "", ToolFailure("RATE_LIMITED")),
       R"({"error":{"code":"UPLOAD_BEGIN_FAILED","message":"Upload failed at begin; preserve the same request ID and file.","stage":"begin"}})"},
      {"transfer refused by the store",
       NewResourceUploadError("transfer", "upl_1:a-b.c", http_failure),
       R"({"error":{"code":"UPLOAD_TRANSFER_FAILED","diagnostics":{"http_status":403,"duration_ms":12,"transfer_stage":"transfer"},"http_status":403,"message":"Upload failed at transfer; preserve the same request ID and file.","stage":"transfer","upload_id":"upl_1:a-b.c"}})"},
      {"upload id of the wrong shape",
       NewResourceUploadError("complete", "upl 1\"<x>", ToolFailure("NOT_FOUND")),
       R"({"error":{"code":"NOT_FOUND","message":"Upload failed at complete; preserve the same request ID and file.","stage":"complete"}})"},
      {"upload id too long",
       NewResourceUploadError("complete", std::string(129, 'u'), Error::New("x")),
       R"({"error":{"code":"UPLOAD_COMPLETE_FAILED","message":"Upload failed at complete; preserve the same request ID and file.","stage":"complete"}})"},
  };
  for (const Case& c : cases) {
    Captured out;
    std::optional<int> code = writeUploadError(out.writer(), c.err);
    // Must stop the test on failure: an exit code of 5 rather than nullopt also proves that the
    // dereferenced lookup below finds an upload error.
    ASSERT_EQ(code, std::optional<int>(5)) << c.name;
    EXPECT_EQ(out.text, std::string(c.want) + "\n") << c.name;

    Captured direct;
    EXPECT_EQ(writeResourceUploadError(direct.writer(), *c.err.As<resourceUploadError>()), 5);
    // In these cases the upload error is the outermost one, so searching the whole chain and
    // searching just its cause give the same text.
    EXPECT_EQ(direct.text, out.text) << c.name;
  }

  Captured none;
  // errUploadChanged without an upload error around it is not this writer's business, so nothing
  // may be written.
  EXPECT_EQ(writeUploadError(none.writer(), errUploadChanged), std::nullopt);
  EXPECT_EQ(none.text, "");
}

TEST(SaveDownloadJSON, ExpiredRecordWritesNothing) {
  // mkdtemp replaces the X characters in place, which is why this is a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/zelnor-transfer-json-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  capabilitycatalog::Download download;
  download.URL = "https://objects.zelnor-test.example/files/a";
  download.ExpiresAt = Time::FromUnixMilli(1000);  // long past
  download.Asset.ResourceID = "res_1";
  auto saved = saveDownloadJSON(Context::Background(), download, dir + "/out");
  ASSERT_FALSE(saved.has_value());
  // The expiry error has to come through the JSON step unchanged for the caller to recognise it.
  EXPECT_TRUE(saved.error().Is(errDownloadExpired));
  EXPECT_FALSE(std::filesystem::exists(dir + "/out"));
  std::filesystem::remove_all(dir);
}

TEST(SaveDownloadJSON, ResultKeysInByteOrder) {
  // The fields are given as path, size, hash, resource and version, while the expected text has
  // resource_id second: the order comes from sort_keys, not from the struct. The options repeat
  // those of SavedJSON and need to be kept in step with them.
  DownloadResult r{"/tmp/x", 3, "abc", "res_1", "ver_1"};
  auto text = json::Marshal(r, json::WriteOptions{.escape_html = true, .sort_keys = true});
  ZELNOR_ASSERT_OK(text);
  EXPECT_EQ(
      *text,
      R"({"path":"/tmp/x","resource_id":"res_1","sha256":"abc","size_bytes":3,"version_id":"ver_1"})");
}

}  // namespace
}  // namespace zelnor::capabilitycli
