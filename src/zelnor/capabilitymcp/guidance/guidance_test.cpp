/*
 * Tests the guide tool at two levels. The pure functions handleGuide and assembleGuide are called
 * directly with a hand-built configuration, and GuideServer runs the registered tool behind a
 * client session, so that schema refusals, the error envelope and the listed definition are seen
 * as a host sees them. Expected bodies are built from the compiled-in texts through Builtin,
 * Replaced and fixedGuidanceTexts, so an ordinary edit to a guide's prose does not break the
 * assembly tests. The last test pins the parts of those texts that the assembly depends on.
 */
#include "zelnor/capabilitymcp/guidance/guidance.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/capability/capabilityimage/failure.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/guidance/guidance_internal.h"
#include "zelnor/mcp/client.h"
#include "zelnor/mcp/transport.h"

namespace zelnor::capabilitymcp {
namespace {

// The input schema the public catalogue registers the guide with.
constexpr std::string_view kPublicGuideSchema =
    R"({"type":"object","properties":{"topic":{"type":"string","enum":["projects","resources",)"
    R"("tasks","generation","canvas"]}},"required":["topic"],"additionalProperties":false})";
// A looser schema, under which the handler's own check decides.
constexpr std::string_view kLooseGuideSchema = R"({"type":"object"})";

json::Value J(std::string_view text) { return *json::Parse(text); }

// The topic goes in without JSON escaping, so it must hold no quotes, backslashes or control
// characters. Args("canvas") gives {"topic":"canvas"}, which is 18 bytes.
std::string Args(std::string_view topic) { return R"({"topic":")" + std::string(topic) + "\"}"; }

// One server with the guide tool and one in-memory client session on it.
class GuideServer {
 public:
  // Registration comes before the thread starts, so the tool is in place when the session opens.
  // The server must then be started before Connect, because the client's opening handshake is
  // answered on that thread.
  GuideServer(guidanceConfig config, std::string_view schema, std::optional<bool> taskCard)
      : server_({.name = "zelnor-mcp", .version = "test"}) {
    EXPECT_TRUE(RegisterGuidance(server_, std::move(config), std::string(schema), taskCard));
    auto [client_end, server_end] = mcp::NewInMemoryTransports();
    server_end_ = std::move(server_end);
    // The thread works on server_ and *server_end_ through this, so both must outlive it; the
    // destructor joins before any member is destroyed.
    thread_ = std::thread([this] { (void)server_.Run(Context::Background(), *server_end_); });
    auto client = mcp::Client::Connect(Context::Background(),
                                       mcp::NewStreamConnection(std::move(client_end)));
    ZELNOR_EXPECT_OK(client);
    if (client) client_ = std::move(*client);
  }
  // Closing the client and then the server's end of the transport lets Run return, which join
  // waits for. The join cannot be left out, as destroying a std::thread that is still joinable
  // ends the program.
  ~GuideServer() {
    if (client_) (void)client_->Close(Context::Background());
    server_end_->Close();
    thread_.join();
  }
  mcp::Client& client() { return *client_; }
  // Takes the arguments as JSON text rather than as a parsed value, so a test can send what a
  // value would lose, such as a repeated key or padding.
  Result<mcp::CallToolResult> Call(std::string arguments) {
    return client_->CallTool(Context::Background(),
                             {.name = std::string(toolnames::kGuide), .arguments = arguments});
  }

 private:
  mcp::Server server_;
  std::unique_ptr<mcp::Transport> server_end_;
  std::unique_ptr<mcp::Client> client_;
  std::thread thread_;
};

std::string Builtin(std::string_view topic) { return std::string(*builtinGuide(topic)); }

TEST(GuidanceTest, PublicConfigurationServesEachBuiltinGuideWithTheSafetyText) {
  GuideServer s(guidanceConfig{}, kPublicGuideSchema, true);
  for (std::string_view topic : kGuideTopics) {
    SCOPED_TRACE(topic);
    auto r = s.Call(Args(topic));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_FALSE(r->is_error);
    ASSERT_TRUE(r->structured_content.has_value());
    const json::Value& out = *r->structured_content;
    EXPECT_EQ(out.Find("topic")->AsString(), topic);
    EXPECT_EQ(out.Find("source")->AsString(), "builtin");
    EXPECT_EQ(out.Find("body")->AsString(), Builtin(topic));
    EXPECT_EQ(out.Find("safety")->AsString(), fixedGuidanceTexts().safety);
    // The same JSON as the one text item, members in declared order.
    ASSERT_EQ(r->content.size(), 1u);
    EXPECT_EQ(*mcp::ContentText(r->content[0]),
              *json::Marshal(guideResult{.topic = std::string(topic),
                                         .source = "builtin",
                                         .body = Builtin(topic),
                                         .safety = fixedGuidanceTexts().safety}));
  }
}

TEST(GuidanceTest, ListedDefinition) {
  GuideServer s(guidanceConfig{}, kPublicGuideSchema, true);
  auto listed = s.client().ListTools(Context::Background());
  ZELNOR_ASSERT_OK(listed);
  ASSERT_EQ(listed->tools.size(), 1u);
  const mcp::Tool& tool = listed->tools[0];
  EXPECT_EQ(tool.name, "zelnor_guide");
  EXPECT_EQ(tool.title, "");
  EXPECT_EQ(tool.description, kGuideDescription);
  EXPECT_EQ(J(tool.input_schema), J(kPublicGuideSchema));
  EXPECT_EQ(J(tool.annotations), J(R"({"readOnlyHint":true,"idempotentHint":true})"));
  EXPECT_EQ(J(tool.meta), J(R"({"securitySchemes":[{"type":"oauth2","scopes":[]}]})"));
  EXPECT_EQ(J(tool.output_schema).Find("required")->size(), 4u);
}

// What a refused call returns: the tool error envelope, never the refusal's own text.
constexpr std::string_view kContractEnvelope =
    R"({"code":"INVALID_ARGUMENT","message":"The arguments do not satisfy this tool's product )"
    R"(capability contract.","retry_action":"none","invocation_id":null,"retry_after_ms":null})";

// The two kinds of refusal reach the client differently. A schema failure makes the call itself
// fail with the RPC code kInvalidParams, while a refusal by the handler is a completed call whose
// result has is_error set and carries the fixed envelope.
TEST(GuidanceTest, RefusalsOverTheWire) {
  struct Case {
    std::string name;
    std::string arguments;
    bool protocol_error;  // refused by the schema before the handler; else INVALID_ARGUMENT
  };
  // White space inside the object, where the request carries it through.
  auto padded = [](size_t size) {
    std::string open = R"({"topic":"tasks")";
    // open is 16 bytes and the closing brace one, so padded(32768) holds 32,751 spaces and
    // padded(32769) one more.
    return open + std::string(size - open.size() - 1, ' ') + "}";
  };
  std::string at_limit = padded(32768);
  // The first four break the public schema: an extra member, two values outside the enum, and a
  // missing required topic. The last two satisfy it once decoded, since repetition and length show
  // only in the raw text, so it is left to the handler to refuse them.
  const std::vector<Case> cases = {
      {"second member", R"({"topic":"tasks","extra":"x"})", true},
      {"empty topic", R"({"topic":""})", true},
      {"other letter case", R"({"topic":"Tasks"})", true},
      {"no arguments", "", true},
      {"repeated topic", R"({"topic":"tasks","topic":"tasks"})", false},
      {"padded past 32768 bytes", padded(32769), false},
  };
  GuideServer s(guidanceConfig{}, kPublicGuideSchema, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Call(c.arguments);
    if (c.protocol_error) {
      ASSERT_FALSE(r.has_value());
      ASSERT_NE(mcp::AsRpcError(r.error()), nullptr);
      EXPECT_EQ(mcp::AsRpcError(r.error())->code, mcp::kInvalidParams);
    } else {
      ZELNOR_ASSERT_OK(r);
      EXPECT_TRUE(r->is_error);
      ASSERT_EQ(r->content.size(), 1u);
      EXPECT_EQ(*mcp::ContentText(r->content[0]), kContractEnvelope);
      EXPECT_FALSE(r->structured_content.has_value());
    }
  }
  // The limit is inclusive: the same object, one byte shorter than the refused one, is served.
  auto limit = s.Call(at_limit);
  ZELNOR_ASSERT_OK(limit);
  EXPECT_FALSE(limit->is_error);
}

// The handler's own check, as under a schema that lets everything through. `topic` is what the
// server library decoded from the arguments.
TEST(GuidanceTest, HandlerCheckOfRawArguments) {
  struct Case {
    std::string name;
    std::string arguments;
    bool ok;
    // Where a refused case keeps this default, the decoded topic is valid, so the refusal can only
    // come from the check of the raw text and not from assembleGuide.
    std::string topic = "canvas";
  };
  std::string exact = Args("canvas");
  // 18 bytes of JSON and 32,750 line feeds make 32,768: white space after the object counts
  // towards the limit.
  exact += std::string(32768 - exact.size(), '\n');
  const std::vector<Case> cases = {
      {"one topic", Args("canvas"), true},
      {"white space around", " \t" + Args("canvas") + "\r\n", true},
      {"32768 bytes", exact, true},
      {"32769 bytes", exact + " ", false},
      {"empty text", "", false, ""},
      {"empty object", "{}", false, ""},
      {"second member", R"({"topic":"canvas","x":"y"})", false},
      {"repeated topic", R"({"topic":"canvas","topic":"canvas"})", false},
      {"escaped repeat", R"({"topic":"canvas","\u0074opic":"canvas"})", false},
      {"empty topic", R"({"topic":""})", false, ""},
      {"null topic", R"({"topic":null})", false, ""},
      {"number topic", R"({"topic":5})", false, ""},
      {"other letter case", Args("Canvas"), false, "Canvas"},
      {"unknown topic", Args("assets"), false, "assets"},
      {"trailing value", Args("canvas") + "{}", false},
      {"top-level array", R"(["canvas"])", false},
      {"top-level string", R"("canvas")", false},
      {"top-level null", "null", false, ""},
      {"invalid UTF-8", "{\"topic\":\"canvas\xff\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = handleGuide(guidanceConfig{}, true, c.arguments, {.topic = c.topic});
    if (c.ok) {
      ZELNOR_ASSERT_OK(r);
      EXPECT_EQ(r->body, Builtin("canvas"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(capabilityimage::ErrInvalidArgument)) << r.error().Text();
    }
  }
  // Under the loose schema the wire answers the same way.
  GuideServer s(guidanceConfig{}, kLooseGuideSchema, std::nullopt);
  for (std::string arguments : {std::string(R"({"topic":"Tasks"})"), std::string(R"({"topic":""})"),
                                std::string(R"({"topic":"tasks","extra":"x"})")}) {
    auto r = s.Call(arguments);
    ZELNOR_ASSERT_OK(r) << arguments;
    EXPECT_TRUE(r->is_error) << arguments;
    EXPECT_EQ(*mcp::ContentText(r->content[0]), kContractEnvelope);
  }
}

// An addendum is added only when three things hold: the topic has an override, the host renders
// cards, and the override lacks that topic's own marker. The built-in guides for tasks and
// generation already hold their markers, as CompiledInTextsKeepTheirFixedParts checks.
TEST(GuidanceTest, OverridesAndCardAddenda) {
  const guidanceTexts& t = fixedGuidanceTexts();
  const std::string plain = "Operator guide.";
  const std::string with_task_marker = "Cards answer questions, approvals and more.";
  const std::string with_generation_marker = "The generation card shows progress.";
  struct Case {
    std::string topic;
    std::string override_text;
    bool task_card;
    std::string want;
  };
  // Each marker counts for its own topic alone: a tasks override holding "generation card" still
  // gets the task addendum, and the reverse. The last row shows that an empty override is still an
  // override, giving the source "remote" and an empty body rather than falling back to the
  // built-in guide.
  const std::vector<Case> cases = {
      {"tasks", plain, true, plain + t.taskCardAddendum},
      {"tasks", plain, false, plain},
      {"tasks", with_task_marker, true, with_task_marker},
      {"tasks", with_generation_marker, true, with_generation_marker + t.taskCardAddendum},
      {"generation", plain, true, plain + t.generationCardAddendum},
      {"generation", plain, false, plain},
      {"generation", with_generation_marker, true, with_generation_marker},
      {"generation", with_task_marker, true, with_task_marker + t.generationCardAddendum},
      {"projects", plain, true, plain},
      {"resources", plain, true, plain},
      {"canvas", plain, true, plain},
      {"canvas", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic + " / " + c.override_text + (c.task_card ? " / card" : ""));
    guidanceConfig config;
    config.topics[c.topic] = c.override_text;
    auto r = assembleGuide(config, c.task_card, c.topic);
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->source, "remote");
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(r->safety, t.safety);
    // Topics without an override still get the built-in guide, never a card addendum.
    for (std::string_view other : kGuideTopics) {
      if (other == c.topic) continue;
      auto o = assembleGuide(config, c.task_card, other);
      ZELNOR_ASSERT_OK(o);
      EXPECT_EQ(o->source, "builtin");
      EXPECT_EQ(o->body, Builtin(other));
    }
  }
}

// Registered without the task-card flag, the host is taken not to render cards.
TEST(GuidanceTest, AbsentTaskCardFlagMeansNoCards) {
  guidanceConfig config;
  // Neither text holds a card marker, so if the flag defaulted to true an addendum would appear
  // and the comparison below would fail.
  config.topics["tasks"] = "Operator tasks.";
  config.topics["generation"] = "Operator generation.";
  GuideServer s(config, kPublicGuideSchema, std::nullopt);
  for (std::string_view topic : {"tasks", "generation"}) {
    auto r = s.Call(Args(topic));
    ASSERT_TRUE(r.has_value() && r->structured_content.has_value()) << topic;
    EXPECT_EQ(r->structured_content->Find("source")->AsString(), "remote");
    EXPECT_EQ(r->structured_content->Find("body")->AsString(), config.topics[std::string(topic)]);
  }
}

// Builds an expected text by replacing the first occurrence only, as the assembly does. A sentence
// that is not found fails the test, since the expected text would otherwise quietly equal the
// unreplaced guide.
std::string Replaced(std::string body, std::string_view from, std::string_view to) {
  size_t at = body.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) body.replace(at, from.size(), to);
  return body;
}

TEST(GuidanceTest, PlomSwitches) {
  const guidanceTexts& t = fixedGuidanceTexts();
  struct Case {
    std::string name;
    bool attachments, delivery, task_card;
    std::string topic;
    std::optional<std::string> override_text;
    std::string want;
  };
  const std::string resources_50 = Replaced(Builtin("resources"), kResourceUploadLimitSentence,
                                            kPlomResourceUploadLimitSentence);
  const std::string generation_text_only =
      Replaced(Builtin("generation"), kGenerationProjectSentence, kPlomGenerationProjectSentence);
  // On resources the attachment section goes in front and one limit sentence is replaced; an
  // override without the sentence keeps its text, and one with it twice keeps the second. On
  // generation the project sentence is replaced in place, and the card addendum comes before the
  // Plom paragraph. The delivery paragraph goes to tasks alone, after the card addendum.
  const std::vector<Case> cases = {
      {"resources", true, false, true, "resources", {}, t.plomAttachmentSection + resources_50},
      {"resources override without the 32 MiB sentence", true, false, true, "resources",
       "Upload small files.", t.plomAttachmentSection + "Upload small files."},
      {"resources override with the sentence twice", true, false, true, "resources",
       std::string(kResourceUploadLimitSentence) + " " + std::string(kResourceUploadLimitSentence),
       t.plomAttachmentSection + std::string(kPlomResourceUploadLimitSentence) + " " +
           std::string(kResourceUploadLimitSentence)},
      {"generation",
       true,
       false,
       true,
       "generation",
       {},
       generation_text_only + t.plomGenerationParagraph},
      {"projects",
       true,
       false,
       true,
       "projects",
       {},
       Builtin("projects") + t.plomProjectsParagraph},
      {"tasks untouched by attachments", true, false, true, "tasks", {}, Builtin("tasks")},
      {"canvas untouched by attachments", true, false, true, "canvas", {}, Builtin("canvas")},
      {"delivery on tasks",
       false,
       true,
       false,
       "tasks",
       {},
       Builtin("tasks") + "\n\n" + t.plomDeliveryEvidence},
      {"delivery leaves resources", false, true, false, "resources", {}, Builtin("resources")},
      {"delivery leaves generation", false, true, false, "generation", {}, Builtin("generation")},
      {"card, then attachments, then delivery", true, true, true, "tasks", "Operator tasks.",
       "Operator tasks." + t.taskCardAddendum + "\n\n" + t.plomDeliveryEvidence},
      {"card, then attachments on generation", true, true, true, "generation",
       std::string(kGenerationProjectSentence),
       std::string(kPlomGenerationProjectSentence) + t.generationCardAddendum +
           t.plomGenerationParagraph},
      {"switches off", false, false, true, "resources", {}, Builtin("resources")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guidanceConfig config;
    config.plomAttachments = c.attachments;
    config.plomTaskDelivery = c.delivery;
    if (c.override_text) config.topics[c.topic] = *c.override_text;
    auto r = assembleGuide(config, c.task_card, c.topic);
    ZELNOR_ASSERT_OK(r);
    EXPECT_EQ(r->body, c.want);
    EXPECT_EQ(r->source, c.override_text ? "remote" : "builtin");
    EXPECT_EQ(r->safety, t.safety);
  }
}

TEST(GuidanceTest, UnknownTopicIsAnInvalidArgument) {
  // Topics are matched exactly, with no trimming or change of letter case, so "tasks " and "Tasks"
  // are as unknown as "assets".
  for (std::string_view topic : {"", "Tasks", "assets", "tasks "}) {
    auto r = assembleGuide(guidanceConfig{}, true, topic);
    ASSERT_FALSE(r.has_value()) << topic;
    EXPECT_TRUE(r.error().Is(capabilityimage::ErrInvalidArgument));
  }
  EXPECT_FALSE(builtinGuide("assets").has_value());
}

// The compiled-in texts hold what the assembly relies on: the sentences it replaces, the markers,
// the headings, and the line feeds it joins with.
TEST(GuidanceTest, CompiledInTextsKeepTheirFixedParts) {
  const guidanceTexts& t = fixedGuidanceTexts();
  EXPECT_TRUE(
      t.safety.starts_with("Mandatory safety rules (take precedence over advisory guidance):\n"));
  EXPECT_EQ(std::count(t.safety.begin(), t.safety.end(), '\n'), 5) << "six lines";
  EXPECT_FALSE(t.safety.ends_with('\n'));
  for (const std::string* text : {&t.taskCardAddendum, &t.generationCardAddendum,
                                  &t.plomGenerationParagraph, &t.plomProjectsParagraph}) {
    // These are appended to a guide as they stand, so each must bring its own separating line
    // feeds, exactly two, and leave none at the end.
    EXPECT_TRUE(text->starts_with("\n\n")) << *text;
    EXPECT_FALSE(text->starts_with("\n\n\n") || text->ends_with('\n')) << *text;
  }
  EXPECT_TRUE(t.taskCardAddendum.starts_with("\n\n- "));
  EXPECT_TRUE(t.generationCardAddendum.starts_with("\n\n- "));
  // Each addendum holds the marker that stops it being added, so an override that already includes
  // the addendum does not get it again.
  EXPECT_TRUE(t.taskCardAddendum.contains(kTaskCardMarker));
  EXPECT_TRUE(t.generationCardAddendum.contains(kGenerationCardMarker));
  EXPECT_TRUE(t.plomAttachmentSection.starts_with("## Plom/Quilb selected chat attachments\n"));
  // The resources guide is joined directly behind this section, so the blank line between them
  // must come from here.
  EXPECT_TRUE(t.plomAttachmentSection.ends_with(".\n\n"));
  EXPECT_TRUE(t.plomDeliveryEvidence.starts_with("Plom/Quilb delivery evidence:"));
  EXPECT_FALSE(t.plomDeliveryEvidence.ends_with('\n'));

  struct Guide {
    std::string topic;
    std::vector<std::string> must_hold;
  };
  // The headings include their line feed, so a heading with words added at its end no longer
  // matches. The two sentences are listed because the assembly finds them by exact text: a guide
  // that worded them differently would keep its own sentence when the Plom switch is on.
  const std::vector<Guide> guides = {
      {"projects", {"`zelnor_project_create`"}},
      {"resources",
       {"## Read and download\n", "## Upload\n", std::string(kResourceUploadLimitSentence)}},
      {"tasks",
       {"## Start\n", "## Invalid start arguments\n",
        "## Conversation already has an active task\n", "## Follow progress\n", "## Results\n",
        std::string(kTaskCardMarker)}},
      {"generation",
       {"## Quote before spending\n", "## Start, and discover only when needed\n",
        "## Follow the same operation\n", "## Retry after a failure\n", "## Batched images\n",
        std::string(kGenerationProjectSentence), std::string(kGenerationCardMarker)}},
      {"canvas",
       {"## Read and commit one authored delta\n", "## Run, read execution and cancel\n",
        "## VideoEditor document\n"}},
  };
  for (const Guide& g : guides) {
    SCOPED_TRACE(g.topic);
    std::string body = Builtin(g.topic);
    EXPECT_TRUE(body.ends_with(".\n"));
    for (const std::string& part : g.must_hold) EXPECT_TRUE(body.contains(part)) << part;
  }
}

}  // namespace
}  // namespace zelnor::capabilitymcp
