/*
 * Pins two things about a normalised quote: which error its validation gives, and its exact JSON
 * text. The JSON tests marshal a value, compare the text and read it back, so a key that is
 * omitted when writing must also return as the member's default.
 */
#include "zelnor/common/mediabilling/mediabilling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::common::mediabilling {
namespace {

TEST(Normalized, Validate) {
  Normalized n;
  n.Executable = true;
  // A violation is present on purpose, to show that the executable flag outranks it.
  n.InputViolations = std::vector<Violation>{{"X", "f", 0, 0, "ignored"}};
  ZELNOR_EXPECT_OK(n.Validate());

  n.Executable = false;
  n.InputViolations.reset();
  EXPECT_EQ(n.Validate().error().Text(), "reference input is incomplete");
  // This makes the list present but empty, a different state from the reset above that must give
  // the same text.
  n.InputViolations.emplace();
  EXPECT_EQ(n.Validate().error().Text(), "reference input is incomplete");

  n.InputViolations = std::vector<Violation>{
      {"VIDEO_TOO_LONG", "input_video_seconds", 31, 30, "video exceeds 30 s"},
      {"TOO_MANY_IMAGES", "reference_image_count", 5, 4, "at most 4 images"}};
  EXPECT_EQ(n.Validate().error().Text(), "VIDEO_TOO_LONG: video exceeds 30 s");
}

TEST(Normalized, JSONForm) {
  Normalized n;
  n.NormalizerVersion = "v1";
  n.Limits.Model = "m";
  // The values fill State, Maximum, Minimum and Tolerance in that order, so the 0 is the minimum
  // and must be missing from the expected text.
  n.Limits.Bounds.emplace()["input_video_seconds"] = {"enforced", 30, 0, 0.5};
  n.RawUsage.ReferenceImageCount = 2;
  n.RawUsage.InputVideoSeconds = 12.5;
  n.RawUsage.Media = {{"", "", "", "video", 12.5}};
  n.CapsApplied = std::vector<Cap>{{"input_video_seconds", 40, 30, 30}};
  // The 0 is the actual value, so the expected violation shows "limit":2 and no "actual".
  n.InputViolations = std::vector<Violation>{{"C", "f", 0, 2, "m"}};
  n.QuoteStatus = "ready";
  auto text = json::Marshal(n);
  ASSERT_TRUE(text);
  // BillableUsage is never filled in, so it shows the form of a default Usage: six zeros and
  // neither "prepared_references" nor "media".
  const std::string usage_empty =
      R"({"reference_image_count":0,"reference_video_count":0,"reference_audio_count":0,)"
      R"("input_video_seconds":0,"reference_audio_seconds":0,"edit_source_seconds":0})";
  // Comparing the whole string fixes the order of the keys and the number format as well, such as
  // 30 without a decimal point.
  EXPECT_EQ(*text,
            R"({"normalizer_version":"v1","capability_hash":"","resource_fingerprint":"",)"
            R"("limits":{"model":"m","bounds":{"input_video_seconds":{"state":"enforced",)"
            R"("maximum":30,"tolerance":0.5}},"video_file":{"state":""},"audio_file":{"state":""},)"
            R"("mixed":{"state":""}},"raw_usage":{"reference_image_count":2,)"
            R"("reference_video_count":0,"reference_audio_count":0,"input_video_seconds":12.5,)"
            R"("reference_audio_seconds":0,"edit_source_seconds":0,"media":[{"kind":"video",)"
            R"("duration":12.5}]},"billable_usage":)" +
                usage_empty +
                R"(,"caps_applied":[{"field":"input_video_seconds","raw":40,"billable":30,)"
                R"("limit":30}],"input_violations":[{"code":"C","field":"f","limit":2,)"
                R"("message":"m"}],"quote_status":"ready","executable":false})");
  Normalized back;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back));
  EXPECT_EQ(back, n);
}

TEST(Normalized, AbsentListsAreNull) {
  // A quote without bounds, caps or violations writes them as null and reads them back absent; an
  // empty list that was present stays [].
  Normalized n;
  auto text = json::Marshal(n);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("bounds":null)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("caps_applied":null,"input_violations":null)"), std::string::npos)
      << *text;
  Normalized back;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back));
  EXPECT_EQ(back, n);

  // The list is now present with no elements, so the text changes from null to [] while the
  // violations stay null.
  n.CapsApplied.emplace();
  text = json::Marshal(n);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("caps_applied":[],"input_violations":null)"), std::string::npos) << *text;
  // The target still holds an absent list from the previous read, and this read must make it
  // present, since comparing optionals tells absent from empty.
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back));
  EXPECT_EQ(back, n);
}

}  // namespace
}  // namespace zelnor::common::mediabilling
