/*
 * Checks the built catalogue against a golden file, a fixed list of names and the thread count of
 * the process, and checks the update-preference arguments against their schema and their record.
 * Tests that must reach inside a build call detail::defaultPublicTools with a connect function of
 * their own, which can wrap the connection, refuse it, or call tools before it hands the client
 * back. The tests share no state beyond the golden file on disk.
 */
#include "zelnor/capabilitymcp/catalog/catalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capabilitymcp/catalog/catalog_internal.h"

namespace zelnor::capabilitymcp {
namespace {

// The reviewed catalogue, beside the other golden files of the tree.
std::filesystem::path catalogGoldenPath() {
  // The first step drops the file name and the other four climb out of catalog, capabilitymcp,
  // zelnor and src, which leaves the root that holds tests. Moving this file to another depth
  // means changing the number of steps.
  return std::filesystem::path(__FILE__)
             .parent_path()
             .parent_path()
             .parent_path()
             .parent_path()
             .parent_path() /
         "tests" / "golden" / "public_catalog.json";
}

// The catalogue as the golden file holds it: one array of the definitions as listed, indented.
std::string catalogSerialise(const std::vector<mcp::Tool>& tools) {
  json::Value all = json::Value::Array();
  for (const mcp::Tool& t : tools) {
    // A definition that does not parse fails the test under its tool name and is left out, so the
    // remaining ones can still be compared.
    auto v = json::Parse(t.raw);
    ZELNOR_EXPECT_OK(v) << t.name;
    if (v) all.Push(std::move(*v));
  }
  // The golden comparison is textual, so these options and the final newline are part of the
  // expected content: changing one of them changes the file even when no tool has changed.
  return json::Write(all, {.escape_html = false, .sort_keys = false, .indent = 2}) + "\n";
}

// Asks the Linux proc file system how many threads this process has. The result is -1 when the
// file or its line is missing, which the caller turns into a failure by requiring a count above 0.
int catalogThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 8 characters long and atoi skips the white space after it, so "Threads:"
    // followed by a tab and 12 gives 12.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

TEST(DefaultPublicTools, MatchesTheReviewedGoldenCatalogue) {
  auto tools = DefaultPublicTools();
  ZELNOR_ASSERT_OK(tools);
  std::string got = catalogSerialise(*tools);
  // Any value of the variable, even an empty one, triggers the rewrite. The file is then read back
  // and compared with the text just written, so a run in this mode says nothing about whether the
  // catalogue changed; the diff does.
  if (std::getenv("ZELNOR_UPDATE_GOLDEN") != nullptr) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened for reading below.
    std::ofstream(catalogGoldenPath()) << got;
  }
  std::ifstream file(catalogGoldenPath());
  ASSERT_TRUE(file.good()) << catalogGoldenPath();
  std::stringstream want;
  want << file.rdbuf();
  EXPECT_EQ(got, want.str()) << "set ZELNOR_UPDATE_GOLDEN=1 to rewrite, then review the diff";
}

TEST(DefaultPublicTools, ListsOnePageInNameOrderWithWireSchemas) {
  // The wrapping connection keeps a plain pointer to this counter, so the counter has to outlive
  // the client. It does, because the build tears its client down before it returns.
  std::atomic<int> listings{0};
  // Counts the listing requests the catalogue's client sends.
  class countingConnection : public mcp::ClientConnection {
   public:
    countingConnection(std::unique_ptr<mcp::ClientConnection> inner, std::atomic<int>* listings)
        : inner_(std::move(inner)), listings_(listings) {}
    Result<mcp::Message> Call(const Context& ctx, const mcp::RequestId& id,
                              std::string request) override {
      // This is a plain text search, so it depends on the request being written without a space
      // after the colon. It has to come before the request is moved into the inner call.
      if (request.find(R"("method":"tools/list")") != std::string::npos) ++*listings_;
      return inner_->Call(ctx, id, std::move(request));
    }
    Status Notify(const Context& ctx, std::string n) override { return inner_->Notify(ctx, n); }
    Status Close(const Context& ctx) override { return inner_->Close(ctx); }
    void SetNotificationHandler(std::function<void(const mcp::Message&)> h) override {
      inner_->SetNotificationHandler(std::move(h));
    }
    void SetProtocolVersion(std::string v) override { inner_->SetProtocolVersion(std::move(v)); }

   private:
    std::unique_ptr<mcp::ClientConnection> inner_;
    std::atomic<int>* listings_;
  };
  auto tools = detail::defaultPublicTools([&](const Context& ctx,
                                              std::unique_ptr<mcp::ClientConnection> connection,
                                              mcp::ClientOptions options) {
    EXPECT_EQ(options.info.name, "zelnor-catalog-builder");
    EXPECT_EQ(options.info.version, "1");
    return mcp::Client::Connect(
        ctx, std::make_unique<countingConnection>(std::move(connection), &listings),
        std::move(options));
  });
  ZELNOR_ASSERT_OK(tools);
  // A single request shows that the whole catalogue fits on one page; a second page would have
  // needed another listing call.
  EXPECT_EQ(listings, 1);

  std::vector<std::string> names;
  for (const mcp::Tool& t : *tools) {
    names.push_back(t.name);
    auto schema = json::Parse(t.input_schema);
    ZELNOR_ASSERT_OK(schema) << t.name;
    // The keywords are looked up on the schema object itself, so one used inside a property's own
    // schema would not fail here.
    for (const char* k : {"allOf", "anyOf", "oneOf", "not", "if", "then", "else"}) {
      EXPECT_EQ(schema->Find(k), nullptr) << t.name << " " << k;
    }
  }
  const std::vector<std::string> want = {"zelnor_canvas_commit",
                                         "zelnor_canvas_read",
                                         "zelnor_canvas_run",
                                         "zelnor_canvas_run_cancel",
                                         "zelnor_canvas_timeline_commit",
                                         "zelnor_canvas_timeline_read",
                                         "zelnor_generation_audio_start",
                                         "zelnor_generation_cancel",
                                         "zelnor_generation_get",
                                         "zelnor_generation_image_start",
                                         "zelnor_generation_models_list",
                                         "zelnor_generation_quote",
                                         "zelnor_generation_respond",
                                         "zelnor_generation_video_start",
                                         "zelnor_guide",
                                         "zelnor_plugin_update_preference",
                                         "zelnor_project_create",
                                         "zelnor_project_delete",
                                         "zelnor_project_get",
                                         "zelnor_project_update",
                                         "zelnor_projects_list",
                                         "zelnor_resource_download",
                                         "zelnor_resource_get",
                                         "zelnor_resource_upload_begin",
                                         "zelnor_resource_upload_complete",
                                         "zelnor_resources_list",
                                         "zelnor_task_progress",
                                         "zelnor_task_respond",
                                         "zelnor_task_result",
                                         "zelnor_task_start",
                                         "zelnor_task_view"};
  // The 31 names in ascending byte order; the embed-session tool is never listed.
  EXPECT_EQ(names, want);

  // If the tool were missing this loop would check nothing, but the name comparison above would
  // already have failed.
  for (const mcp::Tool& t : *tools) {
    if (t.name != "zelnor_plugin_update_preference") continue;
    EXPECT_EQ(t.description,
              "Check or update Zelnor Plugin/CLI upgrade reminder preferences (status, snooze, "
              "never, enable, auto_upgrade, or upgrade).");
    EXPECT_EQ(t.output_schema, "");
    EXPECT_EQ(t.annotations, "");
    EXPECT_EQ(t.meta, "");
  }
}

TEST(DefaultPublicTools, TwoCallsReturnEqualLists) {
  auto a = DefaultPublicTools();
  auto b = DefaultPublicTools();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(catalogSerialise(*a), catalogSerialise(*b));
}

TEST(DefaultPublicTools, AFailedConnectionLeavesNoThreadBehind) {
  // The baseline is taken before the build starts its serving thread, so the count has to come
  // back to exactly this number.
  int before = catalogThreadCount();
  ASSERT_GT(before, 0);
  // The failing connect keeps the client's end of the connection open, so the server would serve
  // on unless the catalogue closes its own end and joins its thread.
  std::unique_ptr<mcp::ClientConnection> held;
  auto tools = detail::defaultPublicTools(
      [&](const Context&, std::unique_ptr<mcp::ClientConnection> connection,
          mcp::ClientOptions) -> Result<std::unique_ptr<mcp::Client>> {
        held = std::move(connection);
        return Fail(Error::New("connect refused"));
      });
  ASSERT_FALSE(tools.has_value());
  EXPECT_EQ(tools.error().Text(), "connect refused");
  // The client's end is let go only after the build has returned, so its closing cannot be what
  // made the server stop.
  held.reset();
  // A joined thread can still be counted for a moment: the kernel wakes the joiner before it has
  // finished taking the thread out of the process. Wait for that, never for a thread left running.
  int after = catalogThreadCount();
  // Polls for about one second at most, 500 rounds of 2 ms, and stops as soon as the counts agree.
  // A thread that is really left over outlasts the wait and fails the comparison below.
  for (int i = 0; i < 500 && after != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    after = catalogThreadCount();
  }
  EXPECT_EQ(after, before);
}

TEST(DefaultPublicTools, TheStubAnswersEveryCallUnavailable) {
  std::vector<std::string> texts;
  auto tools = detail::defaultPublicTools(
      [&](const Context& ctx, std::unique_ptr<mcp::ClientConnection> connection,
          mcp::ClientOptions options) -> Result<std::unique_ptr<mcp::Client>> {
        auto client = mcp::Client::Connect(ctx, std::move(connection), std::move(options));
        if (!client) return Fail(client.error());
        // The calls run inside the connect function because the client exists only during the
        // build; once it is returned, the catalogue goes on to list the tools with it.
        for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
                 {"zelnor_plugin_update_preference", R"({"action":"status"})"},
                 {"zelnor_project_get", R"({"project_id":"p1"})"}}) {
          auto r = (*client)->CallTool(ctx, {.name = name, .arguments = args});
          ZELNOR_EXPECT_OK(r) << name;
          if (!r) continue;
          // The stub's failure arrives as a successful protocol call whose result is marked as an
          // error, hence the check for an OK call first and the flag second.
          EXPECT_TRUE(r->is_error) << name;
          texts.push_back(*mcp::ContentText(r->content.at(0)));
        }
        return client;
      });
  ZELNOR_ASSERT_OK(tools);
  // A call that failed above added no text, so this check must stop the test before the list is
  // indexed.
  ASSERT_EQ(texts.size(), 2u);
  // The texts are in call order and differ in form: the preference tool answers with the bare
  // code, the project tool with a JSON object that carries it under "code".
  EXPECT_EQ(texts[0], "DEPENDENCY_UNAVAILABLE");
  auto envelope = json::Parse(texts[1]);
  ZELNOR_ASSERT_OK(envelope) << texts[1];
  EXPECT_EQ(envelope->Find("code")->AsString(), "DEPENDENCY_UNAVAILABLE");
}

TEST(UpdatePreferenceRequest, SchemaAndRecordAgree) {
  auto schema = updatePreferenceSchema();
  ZELNOR_ASSERT_OK(schema);
  struct Case {
    const char* args;
    bool valid;
  };
  // The rejected cases each break one rule: an action outside the allowed set, no action at all, a
  // version that is a number, and a member the schema does not know.
  const Case cases[] = {
      {R"({"action":"status"})", true},
      {R"({"action":"snooze","version":"1.4.0"})", true},
      {R"({"action":"enable","enabled":true})", true},
      {R"({"action":"update"})", false},
      {R"({"version":"1.4.0"})", false},
      {R"({"action":"snooze","version":7})", false},
      {R"({"action":"status","other":1})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema->IsValid(*json::Parse(c.args)), c.valid) << c.args;
  }
  // One character over the limit of 80, so the length is the only reason for the schema to refuse
  // it.
  std::string long_version(81, '1');
  EXPECT_FALSE(
      schema->IsValid(*json::Parse(R"({"action":"snooze","version":")" + long_version + R"("})")));
  UpdatePreferenceRequest in;
  ZELNOR_ASSERT_OK(
      json::Unmarshal(R"({"action":"snooze","version":"1.4.0","enabled":false})", &in));
  // The explicit false must arrive as a set value, which is different from an enabled flag that
  // was not sent.
  EXPECT_EQ(in, (UpdatePreferenceRequest{"snooze", "1.4.0", false}));
  // Unset optionals are left out of the JSON instead of being written as null.
  EXPECT_EQ(*json::Marshal(UpdatePreferenceRequest{"status", std::nullopt, std::nullopt}),
            R"({"action":"status"})");
}

}  // namespace
}  // namespace zelnor::capabilitymcp
