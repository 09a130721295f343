/*
 * Checks the generation tools over an in-memory MCP client: what the server lists, and what
 * happens to a call between the client and a scripted gateway double. GenerationTools builds
 * gateway, server and session for one principal and one setting of the card flag, and the fixture
 * supplies authenticated principals. Tests script the gateway's replies, call tools by name, then
 * compare the results with what the double recorded. The poll tracker is shared by the whole
 * process, so the tests that depend on pacing take their IDs from genFreshID.
 */
#include "zelnor/capabilitymcp/tools/generation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/auth/auth_doubles.h"
#include "tests/support/gateways/gateway_doubles.h"
#include "tests/support/status_matchers.h"
#include "tests/support/toolhost/tool_host.h"
#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/capability/capabilitygeneration/records.h"
#include "zelnor/capability/toolnames/toolnames.h"
#include "zelnor/capabilitymcp/inputschemas/generation.h"
#include "zelnor/capabilitymcp/tools/envelope_testing.h"
#include "zelnor/capabilitymcp/tools/registration.h"
#include "zelnor/mcp/jsonrpc.h"
#include "zelnor/mcp/protocol.h"

namespace zelnor::capabilitymcp {
namespace {

namespace generation = capabilitygeneration;
namespace tn = toolnames;
using testsupport::InMemorySession;
using testsupport::ScriptedGenerationGateway;

// Written out again instead of being shared with the code under test, so that a change of wording
// there has to be confirmed here. The start descriptions must end with it when the card is off.
constexpr std::string_view kLastStartSentence =
    "Outputs are exact Resource pairs; download only with zelnor_resource_download and its "
    "existing resource:download authorization.";
constexpr std::string_view kCardEnd =
    "Without a rendered card, provide the generation_id and do not promise automatic "
    "notification after this turn ends.";
// The five sentences as one literal. It is compared for equality, so it covers the joining blanks
// as well as the words.
constexpr std::string_view kGetText =
    "Read the same generation_id without resubmitting, regenerating or fetching files. "
    "execution_status, delivery_status and canvas_status are independent; respect "
    "poll_after_seconds (which backs off progressively on repeated unchanged polls, while "
    "omitting redundant unchanged resolved metadata). Present returned approval and ask the user "
    "before responding. Outputs contain exact Resource versions, no inline download URL. Give "
    "canvas_url for editing; do not promise automatic host wakeups or background notifications.";
constexpr std::string_view kGetCard =
    " When the host renders the Zelnor generation card, the card calls this tool automatically in "
    "the background; do not call it from the model unless the user explicitly asks to re-check.";
// Runs on past the word file, unlike the constant of the same name in the code under test. The
// audio variant opens with the same words but continues with "except when", so this longer text is
// not found in it and the counts can tell the two apart.
constexpr std::string_view kOneFile = "and delivers exactly one file; it may consume credits.";
constexpr std::string_view kAudioFiles =
    "and delivers exactly one file except when video-dubbing returns multiple audio files";

// Counts overlapping occurrences too, because the search resumes one character after the start of
// a match: "aa" is found twice in "aaa". A plain find would not notice that a clause appears a
// second time.
size_t genCount(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

bool genEndsWith(std::string_view text, std::string_view end) { return text.ends_with(end); }

// The poll tracker is one per process: every test reads generations of its own, also when the
// tests are repeated.
std::string genFreshID(std::string_view prefix) {
  // A function-local static lives as long as the process, so the number keeps rising across tests
  // and repeats. The prefixes share it: if "gen-paced-reads" gets "gen-paced-reads-0", a following
  // "gen-only-reads" gets "gen-only-reads-1".
  static std::atomic<int> next{0};
  return std::string(prefix) + "-" + std::to_string(next++);
}

// The generation tools alone on a server built for one principal, over a scripted gateway, with a
// client connected in memory.
struct GenerationTools {
  // The server's handlers share this same double, so a test can script replies after registration
  // and read the recorded requests later.
  std::shared_ptr<ScriptedGenerationGateway> gateway =
      std::make_shared<ScriptedGenerationGateway>();
  std::unique_ptr<mcp::Server> server;
  // Declared after the server it is connected to: members are destroyed in reverse order, so the
  // session goes first and does not outlive the server.
  std::unique_ptr<InMemorySession> session;

  // The tools are registered before the client connects, so the session starts with a complete
  // server. Failures are recorded with the EXPECT form because gtest's fatal assertions return
  // from the function and cannot be used in a constructor.
  GenerationTools(const capabilityauth::Principal& principal, bool ui) {
    auto schemas = GenerationInputSchemas();
    ZELNOR_EXPECT_OK(schemas);
    auto view = InlineObjectSchema<generation::View>();
    ZELNOR_EXPECT_OK(view);
    server = std::make_unique<mcp::Server>(mcp::Implementation{"zelnor-mcp", "1", ""});
    RegisterGeneration(*server, gateway, principal, *schemas, *view, ui);
    auto s = InMemorySession::Open(*server);
    ZELNOR_EXPECT_OK(s);
    if (s) session = std::move(*s);
  }

  std::vector<mcp::Tool> Listed() {
    auto listed = session->client().ListAllTools(Context::Background());
    ZELNOR_EXPECT_OK(listed);
    return listed.value_or(std::vector<mcp::Tool>{});
  }
  // The key is taken from t.name before the assignment moves the tool away. Tests look entries up
  // with operator[], which yields a blank Tool for an unlisted name, so an absent tool shows up as
  // failed comparisons.
  std::map<std::string, mcp::Tool> Tools() {
    std::map<std::string, mcp::Tool> out;
    for (mcp::Tool& t : Listed()) out[t.name] = std::move(t);
    return out;
  }
  // Keeps two kinds of failure apart: refused arguments and gateway errors come back as a result
  // with is_error set, while an answer that breaks the output schema makes the Result itself an
  // error. The arguments are raw text, which lets a test send a repeated member.
  Result<mcp::CallToolResult> Call(std::string_view tool, std::string arguments) {
    return session->client().CallTool(
        Context::Background(), {.name = std::string(tool), .arguments = std::move(arguments)});
  }
  int Calls() const {
    const ScriptedGenerationGateway& g = *gateway;
    return g.cancel.Calls() + g.get.Calls() + g.list_models.Calls() + g.quote.Calls() +
           g.respond.Calls() + g.start_audio.Calls() + g.start_image.Calls() +
           g.start_video.Calls();
  }
};

class GenerationToolsTest : public ::testing::Test {
 protected:
  // Authenticates the token as a bearer header with the workspace chosen in the context, so the
  // principal carries the identity of its credential. A refusal is recorded and gives the empty
  // principal.
  capabilityauth::Principal PrincipalFor(const std::string& token) {
    Context ctx = capabilityauth::WithWorkspaceSelection(Context::Background(), world_.workspace);
    auto p = service_->Authenticate(ctx, {"Bearer " + token});
    ZELNOR_EXPECT_OK(p);
    return p.value_or(capabilityauth::Principal());
  }
  testsupport::AuthWorld world_;
  // Built from world_, which must stay declared above it, since members are initialized in
  // declaration order.
  std::shared_ptr<const capabilityauth::Service> service_ = world_.Build();
};

// A running generation as a gateway reports it.
generation::View genRunning(std::string id) {
  // Apart from the ID the contents are fixed, so two reads with one ID count as unchanged for the
  // tracker. The prompt, output name and resolved parameters are filled in because the pacing
  // tests look for their absence from later reads.
  generation::View v;
  v.GenerationID = std::move(id);
  v.ProjectID = "p1";
  v.NodeID = "n1";
  v.MediaType = "image";
  v.Prompt = "a cat on a sofa";
  v.OutputName = "cat";
  v.Status = "running";
  v.ExecutionStatus = "running";
  v.DeliveryStatus = "pending";
  v.CanvasStatus = "written";
  v.CanvasURL = "https://zelnor.example/canvas/p1";
  v.Resolved = json::RawJSON{R"({"model":"m1","aspect_ratio":"1:1"})"};
  v.Outputs = {};
  v.PollAfterSeconds = 1;
  return v;
}

// Gives a default value when the call failed or carried no structured content. The is_error check
// comes after that guard because it reads the result.
json::Value genStructured(const Result<mcp::CallToolResult>& r) {
  ZELNOR_EXPECT_OK(r);
  if (!r || !r->structured_content) return json::Value();
  EXPECT_FALSE(r->is_error);
  return *r->structured_content;
}

// An empty principal is enough here, as no tool is called. Two tool sets are built: one with the
// card for the names, and one without it for the metadata.
TEST_F(GenerationToolsTest, RegistersTheEightToolsInOrderWithTheirHintsAndMetadata) {
  GenerationTools t(capabilityauth::Principal(), true);
  std::vector<std::string> names;
  for (const mcp::Tool& tool : t.Listed()) names.push_back(tool.name);
  // The server lists in name order; registration order shows in the table below.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "zelnor_generation_audio_start", "zelnor_generation_cancel",
                       "zelnor_generation_get", "zelnor_generation_image_start",
                       "zelnor_generation_models_list", "zelnor_generation_quote",
                       "zelnor_generation_respond", "zelnor_generation_video_start"}));
  // This string and the next lack the closing brace of the outer object, so that a row can splice
  // in artifact, which starts with a comma, and then close it. For the read tool, read + artifact
  // + "}" gives one object with two members.
  const std::string read = R"({"securitySchemes":[{"type":"oauth2","scopes":["generation:read"]}])";
  const std::string execute =
      R"({"securitySchemes":[{"type":"oauth2","scopes":["generation:execute","generation:read"]}])";
  const std::string artifact = R"(,"ai.ostrande/extensions":["ai.ostrande/artifact"])";
  struct Row {
    std::string_view tool;
    std::string annotations;
    std::string meta;
  };
  // The annotations show how the registration flags come out: a tool carries either readOnlyHint
  // or idempotentHint, not both. The artifact member belongs to the three starts and the read, and
  // is there with the card off too.
  const std::vector<Row> rows = {
      {tn::kGenerationQuote, R"({"readOnlyHint":true})", read + "}"},
      {tn::kGenerationModelsList, R"({"readOnlyHint":true})", read + "}"},
      {tn::kGenerationImageStart, R"({"idempotentHint":true})", execute + artifact + "}"},
      {tn::kGenerationVideoStart, R"({"idempotentHint":true})", execute + artifact + "}"},
      {tn::kGenerationAudioStart, R"({"idempotentHint":true})", execute + artifact + "}"},
      {tn::kGenerationGet, R"({"readOnlyHint":true})", read + artifact + "}"},
      {tn::kGenerationRespond, R"({"idempotentHint":true})", execute + "}"},
      {tn::kGenerationCancel, R"({"idempotentHint":true})", execute + "}"},
  };
  // With the card off, so that _meta is the security metadata alone.
  GenerationTools plain(capabilityauth::Principal(), false);
  auto tools = plain.Tools();
  for (const Row& row : rows) {
    const mcp::Tool& tool = tools[std::string(row.tool)];
    EXPECT_EQ(tool.annotations, row.annotations) << row.tool;
    EXPECT_TRUE(tool.title.empty()) << row.tool;
    EXPECT_EQ(tool.meta, row.meta) << row.tool;
    // Every published input schema is the wire form: no top-level composition keyword.
    auto input = json::Parse(tool.input_schema);
    ZELNOR_ASSERT_OK(input) << row.tool;
    // The published form drops these keywords, so rules that depend on several members, such as
    // dubbing without a prompt, are not visible to the client and have to be caught when the tool
    // is called.
    for (std::string_view k : {"allOf", "anyOf", "oneOf", "not", "if", "then", "else"}) {
      EXPECT_EQ(input->Find(k), nullptr) << row.tool << " " << k;
    }
    EXPECT_FALSE(tool.output_schema.empty()) << row.tool;
  }
}

// Runs the same checks with the card off and on. The end of a start description differs, but its
// opening, the joins between texts and the dubbing clause must hold either way.
TEST_F(GenerationToolsTest, TheUIFlagAddsTheCardAndItsSentences) {
  struct Case {
    bool ui;
    std::string_view start_end;  // how every start description ends
    std::string get;
  };
  const std::vector<Case> cases = {
      {false, kLastStartSentence, std::string(kGetText)},
      {true, kCardEnd, std::string(kGetText) + std::string(kGetCard)},
  };
  for (const Case& c : cases) {
    GenerationTools t(capabilityauth::Principal(), c.ui);
    auto tools = t.Tools();
    const std::string& image = tools[std::string(tn::kGenerationImageStart)].description;
    const std::string& video = tools[std::string(tn::kGenerationVideoStart)].description;
    const std::string& audio = tools[std::string(tn::kGenerationAudioStart)].description;
    for (std::string_view tool :
         {tn::kGenerationImageStart, tn::kGenerationVideoStart, tn::kGenerationAudioStart}) {
      const mcp::Tool& start = tools[std::string(tool)];
      EXPECT_TRUE(genEndsWith(start.description, c.start_end)) << tool << " ui=" << c.ui;
      // Comparing the search result with the flag makes one check do both jobs: the card metadata
      // must be there when ui is on and absent when it is off.
      EXPECT_EQ(start.meta.find(R"("ui":{"resourceUri":"ui://zelnor/task.html",)"
                                R"("visibility":["model","app"]})") != std::string::npos,
                c.ui)
          << tool;
      // Whole sentences joined by single blanks.
      EXPECT_EQ(start.description.find("  "), std::string::npos) << tool;
    }
    // Holds for the read tool as well, although its description speaks of the card when ui is on.
    for (std::string_view tool :
         {tn::kGenerationQuote, tn::kGenerationModelsList, tn::kGenerationGet,
          tn::kGenerationRespond, tn::kGenerationCancel}) {
      EXPECT_EQ(tools[std::string(tool)].meta.find("\"ui\""), std::string::npos) << tool;
    }
    // The audio start's copy of the start text names the dubbing exception once, at the first
    // mention; image and video keep the plain sentence.
    EXPECT_EQ(genCount(audio, kAudioFiles), 1u) << c.ui;
    EXPECT_EQ(genCount(audio, kOneFile), 0u) << c.ui;
    EXPECT_EQ(genCount(image, kOneFile), 1u) << c.ui;
    EXPECT_EQ(genCount(video, kOneFile), 1u) << c.ui;
    EXPECT_EQ(genCount(image, kAudioFiles) + genCount(video, kAudioFiles), 0u) << c.ui;
    // The audio text's own sentence about one file is not the start text's, and stays.
    EXPECT_EQ(genCount(audio,
                       "Music still delivers one file even when a music provider produces "
                       "several takes."),
              1u);
    EXPECT_TRUE(
        image.starts_with("Generate images from the user's prompt and optional "
                          "reference_images. Use count (1 to 4, default 1)"));
    // The three escaped bytes are the UTF-8 form of the dash in the image sentence, so this checks
    // that the character arrives intact. The blank after them ends the last escape, which would
    // otherwise take in any hexadecimal digits that follow.
    EXPECT_NE(image.find(") \xE2\x80\x94 NEVER call zelnor_generation_image_start"),
              std::string::npos);
    // Reaches past the end of the video text into the start text, to pin the single blank where
    // the two meet.
    EXPECT_TRUE(
        video.starts_with("Generate one video. mode is required and must match the "
                          "model's supported modes and typed references; never split this "
                          "call into internal workflow operations. A start durably "
                          "accepts one asynchronous operation"));
    EXPECT_TRUE(
        audio.starts_with("Generate audio using a discovered model. For Seed Audio 1.5 "
                          "video-dubbing"));
    // Covers two seams at once: the last audio sentence against the start text, and the replaced
    // clause against the rest of its sentence, where the semicolon must have survived.
    EXPECT_NE(audio.find("must not exceed 1000 characters. A start durably accepts one "
                         "asynchronous operation, not a Task or Agent prompt wrapper, " +
                         std::string(kAudioFiles) + "; it may consume credits."),
              std::string::npos);
    EXPECT_EQ(tools[std::string(tn::kGenerationGet)].description, c.get);
  }
}

// Compares the descriptions built for four credentials with those for an empty principal. The flag
// is on for these five, so a difference between them could come from the caller alone.
TEST_F(GenerationToolsTest, DescriptionsDependOnlyOnTheUIFlag) {
  std::vector<std::map<std::string, std::string>> seen;
  for (const std::string& token :
       {world_.plom_key, world_.oauth_token, world_.credential_token, world_.skelt_key}) {
    GenerationTools t(PrincipalFor(token), true);
    std::map<std::string, std::string> descriptions;
    for (const auto& [name, tool] : t.Tools()) descriptions[name] = tool.description;
    seen.push_back(std::move(descriptions));
  }
  GenerationTools empty(capabilityauth::Principal(), true);
  std::map<std::string, std::string> general;
  for (const auto& [name, tool] : empty.Tools()) general[name] = tool.description;
  for (const auto& d : seen) {
    EXPECT_EQ(d, general);
  }
  // The fixed texts are the same with the flag off.
  GenerationTools off(capabilityauth::Principal(), false);
  auto tools = off.Tools();
  // The starts and the read are left out of this list because their descriptions change with the
  // flag.
  for (std::string_view tool : {tn::kGenerationQuote, tn::kGenerationModelsList,
                                tn::kGenerationRespond, tn::kGenerationCancel}) {
    EXPECT_EQ(tools[std::string(tool)].description, general[std::string(tool)]) << tool;
  }
  EXPECT_TRUE(general[std::string(tn::kGenerationQuote)].starts_with(
      "Estimate the credits for ONE image, video or audio generation before starting it. "
      "Read-only: requires generation:read,"));
  EXPECT_TRUE(general[std::string(tn::kGenerationQuote)].ends_with(
      "Do not call start just to learn a price, and do not make quote a mandatory step before "
      "every generation."));
  EXPECT_TRUE(general[std::string(tn::kGenerationModelsList)].ends_with(
      "it is not a routine step before every start, and never a way to make the user pick a "
      "model in chat."));
  EXPECT_TRUE(general[std::string(tn::kGenerationRespond)].starts_with(
      "Save the user's explicit approve or reject decision"));
  EXPECT_TRUE(general[std::string(tn::kGenerationCancel)].ends_with(
      "and preserve already delivered Resources."));
}

TEST_F(GenerationToolsTest, QuoteAndModelsOutputSchemas) {
  GenerationTools t(capabilityauth::Principal(), false);
  auto tools = t.Tools();
  // The text is compared character by character, so the order of members, enum values and required
  // names is fixed too. Reordering the Append calls in the code under test breaks this, even
  // though the schema would mean the same.
  EXPECT_EQ(
      tools[std::string(tn::kGenerationQuote)].output_schema,
      R"({"type":"object","properties":{"workspace_id":{"type":"string"},)"
      R"("project_id":{"type":"string"},"media_type":{"type":"string","enum":["image","video",)"
      R"("audio"]},"status":{"type":"string","enum":["estimated","unavailable"]},)"
      R"("unit":{"type":"string","enum":["credits"]},"is_estimate":{"type":"boolean",)"
      R"("enum":[true]},"quoted_at":{"type":"string"},"resolved":{"type":"object"},)"
      R"("estimated_credits":{"type":"number"},"reason":{"type":"string"},)"
      R"("pricing_basis":{"type":"string","enum":["parameters","maximum_duration"]},)"
      R"("billing_duration_seconds":{"type":"number"}},"required":["workspace_id","media_type",)"
      R"("status","unit","is_estimate","quoted_at","resolved"]})");
  EXPECT_EQ(tools[std::string(tn::kGenerationModelsList)].output_schema,
            R"({"type":"object","properties":{"workspace_id":{"type":"string"},)"
            R"("query":{"type":"object"},"available_node_types":{"type":"array",)"
            R"("items":{"type":"string"}},"available_keys":{"type":"object"},)"
            R"("options":{"type":"object"},"default_skill_ids":{"type":"array",)"
            R"("items":{"type":"string"}},"model_profile":{"type":"object"},)"
            R"("profile_error":{"type":"object"},"warnings":{"type":"array",)"
            R"("items":{"type":"string"}},"hint":{"type":"string"},)"
            R"("catalogs":{"type":"object","properties":{"image":{"type":"object"},)"
            R"("video":{"type":"object"},"audio":{"type":"object"}}}},)"
            R"("required":["workspace_id","catalogs"]})");
  // The start, get, respond and cancel tools publish the View schema they were given.
  auto view = InlineObjectSchema<generation::View>();
  ZELNOR_ASSERT_OK(view);
  for (std::string_view tool :
       {tn::kGenerationImageStart, tn::kGenerationVideoStart, tn::kGenerationAudioStart,
        tn::kGenerationGet, tn::kGenerationRespond, tn::kGenerationCancel}) {
    EXPECT_EQ(tools[std::string(tool)].output_schema, SchemaText(view->document())) << tool;
  }
}

// The output is checked after the gateway has answered: a fitting document goes to the client as
// it is, and an unfitting one turns the call into an error.
TEST_F(GenerationToolsTest, ResultsPassThroughOrFailTheOutputSchema) {
  GenerationTools t(capabilityauth::Principal(), false);
  const std::string models_args = R"({"media_type":"image","mode":"text-to-image"})";
  struct Case {
    std::string name;
    std::string document;  // what ListModels answers
    bool valid;
  };
  // The first document has an undeclared member and is accepted, the schema being open; its 2.50
  // is there to catch a document that was parsed and written afresh. The others each break one
  // thing: a missing required name, or an array where a catalog object is declared.
  const std::vector<Case> cases = {
      {"extra members reach the caller",
       R"({"workspace_id":"ws","catalogs":{"image":{},"video":{},"audio":{}},"x_extra":[1,2.50]})",
       true},
      {"no workspace_id", R"({"catalogs":{}})", false},
      {"no catalogs", R"({"workspace_id":"ws"})", false},
      {"a catalogue that is not an object", R"({"workspace_id":"ws","catalogs":{"image":[]}})",
       false},
  };
  // Queues the replies first; they are used up in order, so the call for a case gets that case's
  // document.
  for (const Case& c : cases) t.gateway->list_models.Then(json::RawJSON{c.document});
  for (const Case& c : cases) {
    auto r = t.Call(tn::kGenerationModelsList, models_args);
    if (!c.valid) {
      // No value at all, as opposed to a result with is_error set: the arguments were accepted and
      // it is the answer that does not fit.
      EXPECT_FALSE(r.has_value()) << c.name;
      continue;
    }
    ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    EXPECT_FALSE(r->is_error);
    EXPECT_EQ(*mcp::ContentText(r->content.at(0)), c.document) << c.name;
  }
  // Includes the refused cases, since their arguments passed and the gateway was asked.
  ASSERT_EQ(t.gateway->list_models.Requests().size(), cases.size());
  EXPECT_EQ(t.gateway->list_models.Requests()[0].Mode, "text-to-image");

  generation::Quote quote;
  quote.WorkspaceID = "ws";
  quote.MediaType = "image";
  quote.Status = "estimated";
  quote.Unit = "credits";
  quote.IsEstimate = true;
  quote.QuotedAt = "2026-12-16T15:00:00Z";
  quote.Resolved = json::RawJSON{R"({"model":"m1"})"};
  quote.EstimatedCredits = 12.5;
  // Differs from the good quote in is_estimate alone, so the refusal of the second call is down to
  // the schema's enum [true].
  generation::Quote not_estimate = quote;
  not_estimate.IsEstimate = false;
  t.gateway->quote.Then(quote).Then(not_estimate);
  const std::string quote_args = R"({"media_type":"image","prompt":"a cat"})";
  auto good = t.Call(tn::kGenerationQuote, quote_args);
  // Keys are left unsorted so that the record's own order is compared. Members that were not set,
  // such as project_id and reason, are left out instead of appearing as empty strings.
  EXPECT_EQ(json::Write(genStructured(good), {.sort_keys = false}),
            R"({"workspace_id":"ws","media_type":"image","status":"estimated","unit":"credits",)"
            R"("is_estimate":true,"quoted_at":"2026-12-16T15:00:00Z","resolved":{"model":"m1"},)"
            R"("estimated_credits":12.5})");
  EXPECT_FALSE(t.Call(tn::kGenerationQuote, quote_args).has_value());
  ASSERT_EQ(t.gateway->quote.Requests().size(), 2u);
  EXPECT_EQ(t.gateway->quote.Requests()[0].MediaType, "image");
  EXPECT_EQ(t.gateway->quote.Requests()[0].Prompt, "a cat");
}

// Three accepted calls, one per start, show that the path to the gateway works; the four refused
// ones must stop before it.
TEST_F(GenerationToolsTest, StartsAreValidatedAgainstTheFullSchemaBeforeTheGateway) {
  GenerationTools t(PrincipalFor(world_.credential_token), true);
  // A standing reply that would also answer a call that wrongly got through; the call counts at
  // the end would then show it.
  t.gateway->start_image.Otherwise(
      [](const Context&, const capabilityauth::Principal&, const generation::ImageRequest& in) {
        return genRunning("gen-start-" + in.Common.ClientRequestID);
      });
  t.gateway->start_video.Otherwise(
      [](const Context&, const capabilityauth::Principal&, const generation::VideoRequest& in) {
        return genRunning("gen-start-" + in.Common.ClientRequestID);
      });
  t.gateway->start_audio.Otherwise(
      [](const Context&, const capabilityauth::Principal&, const generation::AudioRequest& in) {
        return genRunning("gen-start-" + in.Common.ClientRequestID);
      });
  struct Case {
    std::string name;
    std::string_view tool;
    std::string arguments;
    bool accepted;
  };
  const std::string ref = R"({"resource_id":"r1","version_id":"v1"})";
  // The refused cases turn on rules across members: a first frame conflicts with text-to-video, a
  // prompt with dubbing, lyrics with automatic composition. The last one repeats resource_id with
  // the same value inside a reference, which a lenient parser would merge without notice.
  const std::vector<Case> cases = {
      {"image", tn::kGenerationImageStart, R"({"client_request_id":"i1","prompt":"a cat"})", true},
      {"video", tn::kGenerationVideoStart,
       R"({"client_request_id":"v1","prompt":"a cat","mode":"text-to-video"})", true},
      {"audio music", tn::kGenerationAudioStart,
       R"({"client_request_id":"a1","mode":"music","prompt":"pop","composition_mode":"auto"})",
       true},
      // Each breaks only a rule that the published wire form leaves out.
      {"text-to-video with a first frame", tn::kGenerationVideoStart,
       R"({"client_request_id":"v2","prompt":"a cat","mode":"text-to-video","first_frame":)" + ref +
           "}",
       false},
      {"dubbing with a prompt", tn::kGenerationAudioStart,
       R"({"client_request_id":"a2","mode":"video-dubbing","model":"seed-audio",)"
       R"("reference_videos":[)" +
           ref + R"(],"target_language":"en","prompt":"hi"})",
       false},
      {"auto music with lyrics", tn::kGenerationAudioStart,
       R"({"client_request_id":"a3","mode":"music","prompt":"pop","composition_mode":"auto",)"
       R"("lyrics":"la"})",
       false},
      {"a repeated member deep inside", tn::kGenerationImageStart,
       R"({"client_request_id":"i2","prompt":"a cat","reference_images":[{"resource_id":"r",)"
       R"("resource_id":"r","version_id":"v"}]})",
       false},
  };
  for (const Case& c : cases) {
    auto r = t.Call(c.tool, c.arguments);
    ZELNOR_ASSERT_OK(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->is_error, !c.accepted) << c.name;
    if (!c.accepted) {
      // The four refusals share one fixed text, which does not say which rule was broken.
      EXPECT_EQ(*mcp::ContentText(r->content.at(0)), std::string(testsupport::kContract) + "}")
          << c.name;
    }
  }
  // Two image, two video and three audio calls were made, and one of each got through.
  EXPECT_EQ(t.gateway->start_image.Calls(), 1);
  EXPECT_EQ(t.gateway->start_video.Calls(), 1);
  EXPECT_EQ(t.gateway->start_audio.Calls(), 1);
  EXPECT_EQ(t.gateway->start_audio.Requests()[0].CompositionMode, "auto");
  EXPECT_EQ(t.gateway->start_image.Callers()[0].CredentialID, world_.credential_id);
}

// The gateway gives the same answer with an interval of 1 to the first five reads, so the changes
// the client sees come from the tracker.
TEST_F(GenerationToolsTest, RepeatedGetsArePacedAndDropWhatTheCallerHas) {
  GenerationTools t(PrincipalFor(world_.credential_token), true);
  const std::string id = genFreshID("gen-paced-reads");
  t.gateway->get.Otherwise([id](const Context&, const capabilityauth::Principal&,
                                const generation::GetRequest&) { return genRunning(id); });
  const std::string args = R"({"generation_id":")" + id + R"("})";
  struct Read {
    int64_t poll_after;
    bool full;  // prompt, output name and resolved still present
  };
  // The interval doubles from 1 to 2 to 4 and then stops at 6, where doubling would give 8; the
  // fifth read shows that it stays there. From the second read on, the caller already holds the
  // three longer members, so they are left out.
  const std::vector<Read> reads = {{1, true}, {2, false}, {4, false}, {6, false}, {6, false}};
  for (size_t i = 0; i < reads.size(); ++i) {
    json::Value v = genStructured(t.Call(tn::kGenerationGet, args));
    ASSERT_NE(v.Find("poll_after_seconds"), nullptr) << i;
    EXPECT_EQ(json::Write(*v.Find("poll_after_seconds"), {}), std::to_string(reads[i].poll_after))
        << i;
    for (std::string_view member : {"prompt", "output_name", "resolved"}) {
      EXPECT_EQ(v.Find(member) != nullptr, reads[i].full) << i << " " << member;
    }
    EXPECT_NE(v.Find("canvas_url"), nullptr);
  }
  // A changed state starts again in full.
  generation::View done = genRunning(id);
  done.Status = "succeeded";
  done.ExecutionStatus = "succeeded";
  // A queued reply goes ahead of the standing one, so the next read sees the changed state.
  t.gateway->get.Then(done);
  json::Value v = genStructured(t.Call(tn::kGenerationGet, args));
  // The run of unchanged reads has ended, so the interval drops from 6 back to the gateway's 1 and
  // the omitted members return.
  EXPECT_EQ(json::Write(*v.Find("poll_after_seconds"), {}), "1");
  EXPECT_NE(v.Find("prompt"), nullptr);
}

// Mixes the other tools and a failed read into a run of reads of one generation, which must still
// go 1, 2, 4.
TEST_F(GenerationToolsTest, OnlyGetReadsPassTheTracker) {
  GenerationTools t(PrincipalFor(world_.credential_token), false);
  const std::string id = genFreshID("gen-only-reads");
  const std::string args = R"({"generation_id":")" + id + R"("})";
  t.gateway->get.Otherwise([id](const Context&, const capabilityauth::Principal&,
                                const generation::GetRequest&) { return genRunning(id); });
  t.gateway->cancel.Otherwise([id](const Context&, const capabilityauth::Principal&,
                                   const generation::GetRequest&) { return genRunning(id); });
  t.gateway->respond.Otherwise([id](const Context&, const capabilityauth::Principal&,
                                    const generation::RespondRequest&) { return genRunning(id); });
  auto poll_after = [](const json::Value& v) {
    return json::Write(*v.Find("poll_after_seconds"), {});
  };

  EXPECT_EQ(poll_after(genStructured(t.Call(tn::kGenerationGet, args))), "1");
  EXPECT_EQ(poll_after(genStructured(t.Call(tn::kGenerationGet, args))), "2");
  // A cancel, a respond and a failed read are neither paced nor counted: the next read continues
  // the run where it stood.
  for (int i = 0; i < 2; ++i) {
    // This is the View the read would get, for an ID already read twice, so an interval of 1 with
    // the prompt present shows that the tracker was not involved.
    json::Value cancelled = genStructured(t.Call(tn::kGenerationCancel, args));
    EXPECT_EQ(poll_after(cancelled), "1");
    EXPECT_NE(cancelled.Find("prompt"), nullptr);
    json::Value responded = genStructured(t.Call(
        tn::kGenerationRespond,
        R"({"generation_id":")" + id + R"(","approval_request_id":"ar1","decision":"approve"})"));
    EXPECT_EQ(poll_after(responded), "1");
  }
  t.gateway->get.Then(testsupport::MarkerError("store down"));
  auto failed = t.Call(tn::kGenerationGet, args);
  ZELNOR_ASSERT_OK(failed);
  EXPECT_TRUE(failed->is_error);
  // The gateway's error reaches the client as the fixed text kDefault in a delivered result, not
  // as a failed call.
  EXPECT_EQ(*mcp::ContentText(failed->content.at(0)), testsupport::kDefault);
  // The third successful read, hence 4 after 1 and 2. Had the failure, a cancel or a respond been
  // counted, the value would be 6.
  EXPECT_EQ(poll_after(genStructured(t.Call(tn::kGenerationGet, args))), "4");
  EXPECT_EQ(t.gateway->cancel.Calls(), 2);
  EXPECT_EQ(t.gateway->get.Requests().back().GenerationID, id);

  // Another application of the same user reading the same generation is counted apart.
  GenerationTools other(PrincipalFor(world_.plom_key), false);
  // A second double answers with the same ID and contents, so the caller is what differs, while
  // the tracker is still the shared one.
  other.gateway->get.Otherwise([id](const Context&, const capabilityauth::Principal&,
                                    const generation::GetRequest&) { return genRunning(id); });
  // This caller's first read, so 1; a count by generation alone would have given 6.
  EXPECT_EQ(poll_after(genStructured(other.Call(tn::kGenerationGet, args))), "1");
}

TEST_F(GenerationToolsTest, AMissingSchemaRefusesEveryCall) {
  auto schemas = GenerationInputSchemas();
  ZELNOR_ASSERT_OK(schemas);
  // Removes one entry from an otherwise complete map. Registration still goes through, and the gap
  // takes effect when the tool is called.
  schemas->erase(std::string(tn::kGenerationCancel));
  auto view = InlineObjectSchema<generation::View>();
  ZELNOR_ASSERT_OK(view);
  auto gateway = std::make_shared<ScriptedGenerationGateway>();
  // Set up by hand because GenerationTools passes the complete schema map. The server is declared
  // before the session opened on it, so it is destroyed after it.
  mcp::Server server(mcp::Implementation{"zelnor-mcp", "1", ""});
  RegisterGeneration(server, gateway, capabilityauth::Principal(), *schemas, *view, false);
  auto session = InMemorySession::Open(server);
  ZELNOR_ASSERT_OK(session);
  auto r = (*session)->client().CallTool(
      Context::Background(),
      {.name = std::string(tn::kGenerationCancel), .arguments = R"({"generation_id":"g"})"});
  ZELNOR_ASSERT_OK(r);
  EXPECT_TRUE(r->is_error);
  // The request must stop before the gateway: without a schema nothing has checked the arguments.
  EXPECT_EQ(gateway->cancel.Calls(), 0);
}

}  // namespace
}  // namespace zelnor::capabilitymcp
