/*
 * Pins the exact JSON text that the generation records marshal to, an image request's trip to text
 * and back, and how the generation errors behave once wrapped. The encoding test is a table: each
 * row builds a record inside a function, and one loop compares the whole string, so key order and
 * omitted keys count as much as values. The error test wraps an invalid input with Errorf and
 * finds it again through the added layer, then checks that the other sentinels are not
 * invalid-argument errors.
 */
#include "zelnor/capability/capabilitygeneration/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilitygeneration {
namespace {

// Holds a function instead of a record because the rows use different record types; every row
// yields a Result<std::string>, so one loop serves them all.
struct EncodeCase {
  std::string name;
  std::function<Result<std::string>()> encode;
  std::string want;
};

TEST(GenerationRecordsTest, KeyOrderAndPresence) {
  const std::vector<EncodeCase> cases = {
      {"empty image request: count and prompts left out, common keys kept",
       [] { return json::Marshal(ImageRequest{}); }, R"({"client_request_id":"","prompt":""})"},
      {"image request: count and prompts ahead of the common keys",
       [] {
         ImageRequest r;
         // Count is optional, so a present 0 is written as "count":0, while the empty request in
         // the first row has no count key.
         r.Count = 0;
         r.Prompts = {"a", ""};
         // Positional values follow the declaration order of CommonRequest. All seven members are
         // strings, so reordering them there would still compile and put values under the wrong
         // keys.
         r.Common = {"c1", "p1", "auto", "seedream-5", "v3", "cat", "out"};
         r.ReferenceImages = {{"r1", "v1"}};
         r.AspectRatio = "16:9";
         r.Resolution = "2k";
         return json::Marshal(r);
       },
       R"({"count":0,"prompts":["a",""],"client_request_id":"c1","project_id":"p1",)"
       R"("approval_mode":"auto","model":"seedream-5","catalog_version":"v3","prompt":"cat",)"
       R"("output_name":"out","reference_images":[{"resource_id":"r1","version_id":"v1"}],)"
       R"("aspect_ratio":"16:9","resolution":"2k"})"},
      {"video request: common keys first, optional frame and flag",
       [] {
         VideoRequest r;
         r.Common.ClientRequestID = "c";
         r.Mode = "text";
         r.DurationSeconds = 5.5;
         r.FirstFrame = ResourceRef{"r", "v"};
         // A present false in an optional is written; a plain bool such as Instrumental in the
         // audio request loses its key when false.
         r.GenerateAudio = false;
         return json::Marshal(r);
       },
       R"({"client_request_id":"c","prompt":"","mode":"text","duration_seconds":5.5,)"
       R"("first_frame":{"resource_id":"r","version_id":"v"},"generate_audio":false})"},
      {"audio request: zero rates present, false instrumental absent",
       [] {
         AudioRequest r;
         r.Mode = "tts";
         r.SpeechRate = 0;
         r.SampleRate = 24000;
         r.DurationSeconds = 30;
         return json::Marshal(r);
       },
       R"({"client_request_id":"","prompt":"","mode":"tts","sample_rate":24000,)"
       R"("speech_rate":0,"duration_seconds":30})"},
      {"quote request",
       [] { return json::Marshal(QuoteRequest{.Count = 2, .MediaType = "image"}); },
       R"({"count":2,"media_type":"image"})"},
      {"quote writes resolved as null when empty",
       [] { return json::Marshal(Quote{.WorkspaceID = "w", .MediaType = "image"}); },
       R"({"workspace_id":"w","media_type":"image","status":"","unit":"","is_estimate":false,)"
       R"("quoted_at":"","resolved":null})"},
      {"models request omits everything empty", [] { return json::Marshal(ModelsRequest{}); },
       "{}"},
      {"view",
       [] {
         View v;
         v.GenerationID = "g";
         // Ref is embedded, so resource_id and version_id sit directly in the output object. The
         // unset media_type and status still appear as empty strings.
         v.Outputs = {Output{.Ref = {"r", "v"}, .Name = "n", .CanDownload = true}};
         // Spec holds raw JSON, so {"k":1} comes out as a nested object and not as a quoted
         // string.
         v.Approval = Approval{.ApprovalRequestID = "a", .Spec = {R"({"k":1})"}};
         return json::Marshal(v);
       },
       R"({"generation_id":"g","project_id":"","node_id":"","media_type":"","status":"",)"
       R"("execution_status":"","delivery_status":"","canvas_status":"","canvas_url":"",)"
       R"("approval":{"approval_request_id":"a","node_id":"","node_label":"","spec":{"k":1}},)"
       R"("outputs":[{"resource_id":"r","version_id":"v","name":"n","media_type":"",)"
       R"("status":"","can_download":true}]})"},
  };
  for (const EncodeCase& c : cases) {
    Result<std::string> got = c.encode();
    ZELNOR_ASSERT_OK(got) << c.name;
    // A mismatch does not end the loop, so later rows are still checked and each failure carries
    // its row name.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(GenerationRecordsTest, ImageRequestRoundTrip) {
  ImageRequest in;
  in.Count = 3;
  in.Prompts = {"x"};
  in.Common.ClientRequestID = "c";
  in.Common.Prompt = "p";
  Result<std::string> text = json::Marshal(in);
  ZELNOR_ASSERT_OK(text);
  ImageRequest out;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &out, json::kStrictExact));
  // The defaulted equality compares every member, so fields left unset in the input must also come
  // back unset.
  EXPECT_EQ(out, in);
}

TEST(GenerationErrorsTest, InvalidInputIsAnInvalidArgument) {
  const InvalidInputError invalid{"count", "out_of_range", "use 1 to 4 images"};
  // The extra layer means the Is and As checks below have to search the chain, not just the
  // outermost error.
  const Error err = Errorf("start image: %w", invalid.AsError());
  EXPECT_EQ(invalid.AsError().Text(), "GENERATION_INVALID_INPUT");
  EXPECT_TRUE(err.Is(capabilityauth::ErrInvalidArgument));
  ASSERT_NE(err.As<InvalidInputError>(), nullptr);
  EXPECT_EQ(*err.As<InvalidInputError>(), invalid);
  const std::vector<std::pair<Error, std::string>> sentinels = {
      {ErrConflict, "GENERATION_REQUEST_CONFLICT"},
      {ErrActionStale, "GENERATION_APPROVAL_STALE"},
      {ErrCanceled, "GENERATION_CANCELED"},
      {ErrTargetSuperseded, "GENERATION_TARGET_SUPERSEDED"},
  };
  for (const auto& [sentinel, text] : sentinels) {
    EXPECT_EQ(sentinel.Text(), text);
    EXPECT_FALSE(sentinel.Is(capabilityauth::ErrInvalidArgument));
  }
}

}  // namespace
}  // namespace zelnor::capabilitygeneration
