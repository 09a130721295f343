/*
 * Drives the uploads end to end against two fakes: a scripted session that answers tool calls with
 * JSON, and an object store that receives the PUT. A fixture creates both the store and a fixed
 * clock for every test and passes them in through the upload settings. The tests then compare the
 * tool calls made, the bytes stored and the errors returned, including the printed envelope.
 * Because an unscripted tool returns an error, leaving out an answer also shows that a step was
 * not reached.
 */
#include "zelnor/capabilitycli/transfer_upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capabilitycli/fake_object_store_testing.h"
#include "zelnor/capabilitycli/transfer_services.h"
#include "zelnor/capabilitycli/transfer_services_internal.h"
#include "zelnor/capabilitycli/transfer_upload_internal.h"
#include "zelnor/capabilitymcp/client/diagnostics.h"

namespace zelnor::capabilitycli {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// A session whose tools answer from a script.
class FakeSession : public Session {
 public:
  // One tool call as the session received it, with its arguments parsed so that tests can look up
  // single keys.
  struct CallRecord {
    std::string tool;
    json::Value arguments;
  };
  using Answer = std::function<Result<std::string>(const json::Value& arguments)>;

  Status Call(const Context&, std::string_view tool, std::string arguments,
              const capabilitymcp::client::DecodeStructured& decode) override {
    auto args = json::Parse(arguments);
    // Recorded before the answer is looked up, so refused and unscripted calls count too.
    // Arguments that do not parse are stored as a default JSON value.
    calls.push_back({std::string(tool), args ? *args : json::Value()});
    auto it = answers.find(std::string(tool));
    if (it == answers.end()) return Error::New("unexpected tool");
    // The answer gets the recorded arguments by reference, so it must not cause another call on
    // this session, which could move the vector's storage.
    Result<std::string> answer = it->second(calls.back().arguments);
    if (!answer) return Fail(answer.error());
    Result<json::Value> structured = json::Parse(*answer);
    if (!structured) return Fail(structured.error());
    // The decoder supplied by the caller turns the scripted JSON into the typed record, so the
    // real decoding runs in these tests.
    return decode(*structured);
  }
  Result<json::Value> ListTools(const Context&) override {
    // Listings are counted here and do not appear in calls, which lets a test require one listing
    // and no begin call at once.
    ++list_calls;
    return json::Parse(tools);
  }
  std::string ProtocolVersion() const override { return "2025-06-18"; }
  Status Close() override { return Ok(); }

  std::vector<std::string> ToolNames() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.tool);
    return out;
  }

  std::map<std::string, Answer> answers;
  std::vector<CallRecord> calls;
  // By default no tool is declared, so an injected upload above 32 MiB is refused unless a test
  // replaces this text.
  std::string tools = R"({"tools":[]})";
  int list_calls = 0;
};

// Strings come back without quotes and other values as their JSON text, so a number can be
// compared as "12". A missing key gives a marker, which keeps it distinct from an empty string.
std::string Arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.Find(key);
  if (v == nullptr) return "<absent>";
  return v->IsString() ? v->AsString() : json::Write(*v);
}

FakeSession::Answer Fixed(std::string answer) {
  // The text is captured by value because the answer outlives the call that built it.
  return [answer](const json::Value&) -> Result<std::string> { return answer; };
}

// Answers with a service failure of the given code, used to see which codes reach the printed
// envelope unchanged.
FakeSession::Answer ToolFails(const std::string& code) {
  return [code](const json::Value&) -> Result<std::string> {
    capabilityimage::Failure f;
    f.Code = code;
    f.RetryAction = "none";
    return Fail(f.AsError());
  };
}

class UploadFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/zelnor-upload-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = std::make_unique<FakeObjectStore>(dir_);
    settings_.newClient = [this] {
      // A new client for each request, set up from the store's options. The store is looked up
      // when the client is made, so it must still exist then.
      return std::make_unique<transferClient>(StoreClientOptions(*store_));
    };
    // Fixed at a moment in November 2023, between the expiries 2020 and 2100 used below, so
    // neither outcome depends on the real date.
    settings_.now = [] { return Time::FromUnixMilli(1700000000000); };
  }
  void TearDown() override {
    // The store goes first because it was created on this directory, which is removed next.
    store_.reset();
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Begin instructions for an upload to path on the store.
  std::string Instructions(const std::string& path, const std::string& method = "PUT",
                           const std::string& expires = "2100-01-01T00:00:00Z",
                           const std::string& upload_id = "upl_1") const {
    // The content type in these headers differs from what the upload detects, so a test can tell
    // which of the two reached the store. Values are inserted without JSON escaping and must not
    // contain quotes.
    return R"({"upload_id":")" + upload_id + R"(","upload_url":")" + store_->Url(path) +
           R"(","upload_method":")" + method +
           R"(","upload_headers":{"content-type":"text/plain"},"expires_at":")" + expires + R"("})";
  }

  // The upload error envelope the command line would print for err.
  static std::string Envelope(const Error& err) {
    std::string text;
    auto code = writeUploadError(
        [&](std::string_view b) -> Status {
          text.append(b);
          return Ok();
        },
        err);
    // The marker makes a failed search show plainly that the error was not one the writer handles.
    return code ? text : "<not an upload error>";
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  std::unique_ptr<FakeObjectStore> store_;
  UploadSettings settings_;
};

TEST_F(UploadFlowTest, ResourceUploadBeginsSendsAndCompletes) {
  WriteFile(Path("notes.txt"), "hello upload");
  FakeSession session;
  // The store files the object under its path without the query, so it is looked up later as
  // /objects/r1.
  session.answers["zelnor_resource_upload_begin"] = Fixed(Instructions("/objects/r1?sig=x"));
  session.answers["zelnor_resource_upload_complete"] =
      Fixed(R"({"project_id":"p1","resource_id":"res_9","version_id":"v1","name":"notes.txt"})");
  auto resource = uploadResource(ctx_, session, "p1", Path("notes.txt"), "req-1", "", settings_);
  ZELNOR_ASSERT_OK(resource);
  EXPECT_EQ(resource->ResourceID, "res_9");

  ASSERT_EQ(session.ToolNames(), (std::vector<std::string>{"zelnor_resource_upload_begin",
                                                           "zelnor_resource_upload_complete"}));
  const json::Value& begin = session.calls[0].arguments;
  EXPECT_EQ(Arg(begin, "project_id"), "p1");
  EXPECT_EQ(Arg(begin, "client_request_id"), "req-1");
  EXPECT_EQ(Arg(begin, "filename"), "notes.txt");
  // The caller gave an empty content type, so this value was worked out from the file.
  EXPECT_EQ(Arg(begin, "content_type"), "text/plain; charset=utf-8");
  // "hello upload" is 5 + 1 + 6 = 12 bytes.
  EXPECT_EQ(Arg(begin, "size_bytes"), "12");
  EXPECT_EQ(Arg(begin, "sha256"), Sha256Hex("hello upload"));
  EXPECT_EQ(Arg(session.calls[1].arguments, "project_id"), "p1");
  EXPECT_EQ(Arg(session.calls[1].arguments, "upload_id"), "upl_1");

  auto stored = store_->Object("/objects/r1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->body, "hello upload");
  // The PUT carries the header from the instructions, not the type with charset sent in the begin
  // call.
  EXPECT_EQ(stored->content_type, "text/plain");
}

TEST_F(UploadFlowTest, CompletedUploadSendsNothing) {
  WriteFile(Path("f"), "x");
  FakeSession session;
  // Has no method, address or expiry, so the test also requires the completed check to come before
  // the instruction check. No complete answer is scripted either.
  session.answers["zelnor_resource_upload_begin"] =
      Fixed(R"({"upload_id":"upl_1","completed":{"resource_id":"res_done"}})");
  auto resource = uploadResource(ctx_, session, "p1", Path("f"), "req-1", "", settings_);
  ZELNOR_ASSERT_OK(resource);
  EXPECT_EQ(resource->ResourceID, "res_done");
  EXPECT_EQ(session.ToolNames(), std::vector<std::string>{"zelnor_resource_upload_begin"});
  EXPECT_EQ(store_->requests(), 0);
}

TEST_F(UploadFlowTest, ResourceUploadFailuresNameTheirStage) {
  WriteFile(Path("f"), "data");
  // One byte over the limit, 33554433 in all, and sparse so that it takes up little disk space.
  WriteSparseFile(Path("big"), kMaxUploadBytes + 1);
  // A null answer means the tool is not scripted. If the upload called it anyway, the error would
  // carry a different stage than the one expected.
  struct Case {
    const char* name;
    std::string file;
    FakeSession::Answer begin;
    FakeSession::Answer complete;
    std::string stage;
    std::string upload_id;
    std::string code;  // of the printed envelope
  };
  // The rows follow the order of the stages. PERMISSION_DENIED and NOT_FOUND appear in the
  // envelope as they are, while RATE_LIMITED is replaced by the general code of its stage.
  // Rejected instructions report the stage "begin" with the id they carried, and the row without
  // an id expects an empty one.
  const Case cases[] = {
      {"file too large", "big", nullptr, nullptr, "file", "", "UPLOAD_FILE_FAILED"},
      {"begin refused", "f", ToolFails("PERMISSION_DENIED"), nullptr, "begin", "",
       "PERMISSION_DENIED"},
      {"begin fails otherwise", "f", ToolFails("RATE_LIMITED"), nullptr, "begin", "",
       "UPLOAD_BEGIN_FAILED"},
      {"lower-case method", "f", Fixed(Instructions("/objects/x", "put")), nullptr, "begin",
       "upl_1", "UPLOAD_BEGIN_FAILED"},
      {"expired instructions", "f",
       Fixed(Instructions("/objects/x", "PUT", "2020-01-01T00:00:00Z")), nullptr, "begin", "upl_1",
       "UPLOAD_BEGIN_FAILED"},
      {"no upload id", "f", Fixed(Instructions("/objects/x", "PUT", "2100-01-01T00:00:00Z", "")),
       nullptr, "begin", "", "UPLOAD_BEGIN_FAILED"},
      {"store refuses", "f", Fixed(Instructions("/forbidden")), nullptr, "transfer", "upl_1",
       "UPLOAD_TRANSFER_FAILED"},
      {"complete fails", "f", Fixed(Instructions("/objects/y")), ToolFails("NOT_FOUND"), "complete",
       "upl_1", "NOT_FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSession session;
    if (c.begin) session.answers["zelnor_resource_upload_begin"] = c.begin;
    if (c.complete) session.answers["zelnor_resource_upload_complete"] = c.complete;
    auto resource = uploadResource(ctx_, session, "p1", Path(c.file), "req-1", "", settings_);
    ASSERT_FALSE(resource.has_value());
    // Points into the error held by resource, so it is valid only while resource lives.
    const resourceUploadError* ue = resource.error().As<resourceUploadError>();
    ASSERT_NE(ue, nullptr) << resource.error().Text();
    EXPECT_EQ(ue->stage, c.stage);
    EXPECT_EQ(ue->uploadID, c.upload_id);
    EXPECT_TRUE(capabilitymcp::client::ErrorDiagnostics(resource.error())
                    .diagnostics.DurationMS.has_value());
    EXPECT_NE(Envelope(resource.error()).find(R"("code":")" + c.code + R"(")"), std::string::npos)
        << Envelope(resource.error());
  }
  // The refused PUT shows its status.
  FakeSession session;
  // No complete answer is needed, since the refused PUT ends the upload first.
  session.answers["zelnor_resource_upload_begin"] = Fixed(Instructions("/forbidden"));
  auto refused = uploadResource(ctx_, session, "p1", Path("f"), "req-1", "", settings_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(Envelope(refused.error()).find(R"("http_status":403)"), std::string::npos);
}

TEST_F(UploadFlowTest, InjectedUploadAboveThirtyTwoMiBNeedsTheDeclaredSchema) {
  // 40 << 20 is 41943040 bytes, above the 33554432 limit and below 52428800, so only the schema
  // decides the outcome.
  WriteSparseFile(Path("forty"), 40 << 20);
  // 52428801 bytes, one more than even a declared schema permits.
  WriteSparseFile(Path("huge"), kMaxInjectedUploadBytes + 1);
  const std::string declared =
      R"({"tools":[{"name":"zelnor_resource_upload_begin","inputSchema":{"type":"object",)"
      R"("properties":{"project_id":{"type":"string"},)"
      R"("size_bytes":{"type":"integer","minimum":1,"maximum":52428800}}}}]})";
  // Correct in form but with the maximum at 32 MiB, so the tool is found and its bound is what
  // fails.
  const std::string narrow =
      R"({"tools":[{"name":"zelnor_resource_upload_begin","inputSchema":{"type":"object",)"
      R"("properties":{"size_bytes":{"type":"integer","minimum":1,"maximum":33554432}}}}]})";

  // Not declared: a size error after the listing, nothing begun.
  for (const std::string& tools : {narrow, std::string(R"({"tools":[]})")}) {
    FakeSession session;
    session.tools = tools;
    auto r = uploadInjectedResource(ctx_, session, "p1", Path("forty"), "req-1", "", settings_);
    ASSERT_FALSE(r.has_value());
    // The listing is asked for once, and the empty calls check below shows that begin was never
    // sent.
    EXPECT_EQ(session.list_calls, 1);
    EXPECT_TRUE(session.calls.empty());
    EXPECT_NE(Envelope(r.error()).find(R"("max_size_bytes":33554432)"), std::string::npos)
        << Envelope(r.error());
    EXPECT_NE(Envelope(r.error()).find(R"("code":"UPLOAD_FILE_TOO_LARGE")"), std::string::npos);
  }

  // Declared: the 40 MiB file goes up.
  FakeSession session;
  session.tools = declared;
  session.answers["zelnor_resource_upload_begin"] = Fixed(Instructions("/objects/forty"));
  session.answers["zelnor_resource_upload_complete"] = Fixed(R"({"resource_id":"res_40"})");
  auto r = uploadInjectedResource(ctx_, session, "p1", Path("forty"), "req-1", "", settings_);
  ZELNOR_ASSERT_OK(r);
  EXPECT_EQ(r->ResourceID, "res_40");
  // Comparing the whole length shows that the large body arrived complete.
  EXPECT_EQ(store_->Object("/objects/forty")->body.size(), static_cast<size_t>(40 << 20));

  // Above 50 MiB: refused before any request.
  FakeSession none;
  none.tools = declared;
  auto huge = uploadInjectedResource(ctx_, none, "p1", Path("huge"), "req-1", "", settings_);
  ASSERT_FALSE(huge.has_value());
  // The schema would allow large files here, so a count of 0 shows that the file check alone
  // refused it.
  EXPECT_EQ(none.list_calls, 0);
  EXPECT_NE(Envelope(huge.error()).find(R"("max_size_bytes":52428800)"), std::string::npos);
}

TEST(AllowsInjectedUploadSize, Schemas) {
  struct Case {
    const char* schema;
    bool allowed;
  };
  // Each refused row departs from the accepted one in a single respect where possible: minimum 0,
  // type number, no maximum, outer type array, a list in place of the type name, no size_bytes,
  // and finally a document that is not an object.
  const Case cases[] = {
      {R"({"type":"object","properties":{"size_bytes":{"type":"integer","minimum":1,"maximum":52428800}}})",
       true},
      {R"({"type":"object","properties":{"size_bytes":{"type":"integer","minimum":0,"maximum":52428800}}})",
       false},
      {R"({"type":"object","properties":{"size_bytes":{"type":"number","minimum":1,"maximum":52428800}}})",
       false},
      {R"({"type":"object","properties":{"size_bytes":{"type":"integer","minimum":1}}})", false},
      {R"({"type":"array","properties":{"size_bytes":{"type":"integer","minimum":1,"maximum":52428800}}})",
       false},
      {R"({"type":"object","properties":{"size_bytes":{"type":["integer"],"minimum":1,"maximum":52428800}}})",
       false},
      {R"({"type":"object","properties":{}})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AllowsInjectedUploadSize(c.schema), c.allowed) << c.schema;
}

TEST_F(UploadFlowTest, AssetUpload) {
  WriteFile(Path("logo.gif"), "GIF89a....");
  FakeSession session;
  // The same instruction text serves assets, since their begin answer uses the same keys.
  session.answers["zelnor_asset_upload_begin"] = Fixed(Instructions("/objects/asset"));
  session.answers["zelnor_asset_upload_complete"] = Fixed(R"({"resource_id":"res_a"})");
  auto asset = uploadAsset(ctx_, session, Path("logo.gif"), "req-2", "", settings_);
  ZELNOR_ASSERT_OK(asset);
  EXPECT_EQ(asset->ResourceID, "res_a");
  EXPECT_EQ(Arg(session.calls[0].arguments, "content_type"), "image/gif");
  // Assets do not belong to a project, so the request must not contain the key at all; an empty
  // value would fail this check.
  EXPECT_EQ(Arg(session.calls[0].arguments, "project_id"), "<absent>");
  EXPECT_EQ(Arg(session.calls[1].arguments, "upload_id"), "upl_1");
  EXPECT_EQ(store_->Object("/objects/asset")->body, "GIF89a....");

  // A begin failure without diagnostics of its own is reported at transfer stage "file".
  FakeSession failing;
  failing.answers["zelnor_asset_upload_begin"] = ToolFails("RATE_LIMITED");
  auto failed = uploadAsset(ctx_, failing, Path("logo.gif"), "req-2", "", settings_);
  ASSERT_FALSE(failed.has_value());
  // Asset errors stay unwrapped, so looking for the resource error type finds nothing.
  EXPECT_EQ(failed.error().As<resourceUploadError>(), nullptr);
  auto diag = capabilitymcp::client::ErrorDiagnostics(failed.error()).diagnostics;
  EXPECT_EQ(diag.TransferStage, "file");
  EXPECT_TRUE(diag.DurationMS.has_value());
  // A refused PUT keeps the exchange's diagnostics.
  FakeSession refused;
  refused.answers["zelnor_asset_upload_begin"] = Fixed(Instructions("/forbidden"));
  auto put = uploadAsset(ctx_, refused, Path("logo.gif"), "req-2", "", settings_);
  ASSERT_FALSE(put.has_value());
  auto put_diag = capabilitymcp::client::ErrorDiagnostics(put.error()).diagnostics;
  // The PUT failure brings its own diagnostics, which take precedence over the initial "file"
  // stage.
  EXPECT_EQ(put_diag.TransferStage, "transfer");
  EXPECT_EQ(put_diag.HTTPStatus, 403);
}

}  // namespace
}  // namespace zelnor::capabilitycli
