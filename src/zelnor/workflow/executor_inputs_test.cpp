// Typed outputs converted into the shapes executors take under their input keys.
#include "zelnor/workflow/executor_inputs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "zelnor/base/json/reader.h"
#include "zelnor/workflow/executor_inputs_internal.h"
#include "zelnor/workflow/generic_json.h"
#include "zelnor/workflow/input_selector.h"

namespace zelnor::workflow {
namespace {

// Bad JSON records a failure and yields null instead of dereferencing an empty result, so the test
// goes on and the message shows the offending text.
json::Value executorTestParse(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Each row runs one value under one key. Rows with an encoded result must succeed and match it
// exactly; the others must fail with the typed error, carrying the given selector and reason.
TEST(WorkflowStateValueForExecutorTest, Cases) {
  struct Case {
    std::string name, key, value;
    std::optional<std::string> want;  // encoded; else a failure with this selector and reason
    // Both default to empty so that rows expecting success can leave them out.
    std::string selector = {}, reason = {};
  };
  const std::string kTextOut = R"({"kind":"text","text":"a cat"})";
  // One element is typed as an image and the other has no type, so both pass under image keys. The
  // same value then shows the split by family: a failure for "image", a list for "images", and the
  // object itself for "params".
  const std::string kTwo =
      R"({"kind":"resource_collection","resources":[{"resource_id":"r1","media_type":"image"},{"resource_id":"r2"}]})";
  // The largest row, the collection under resources, goes from five elements to two: "a" stays
  // once as an image and once as a video, while its "any" repeat, the element without an id and
  // the blank id drop out. So under "resources" the same id may appear once for each media type,
  // whereas the id lists keep an id once whatever its type.
  const Case cases[] = {
      {"text under prompt", "prompt", kTextOut, R"("a cat")"},
      {"text under voiceover_text", "voiceover_text", kTextOut, R"("a cat")"},
      {"text under image", "image", kTextOut, std::nullopt, "image",
       "expected resource input, got text output"},
      {"text without text", "image", R"({"kind":"text"})", R"({"kind":"text"})"},
      {"json under any key", "params", R"({"kind":"json","value":[1,2]})", "[1,2]"},
      {"json without value", "params", R"({"kind":"json"})", R"({"kind":"json"})"},
      {"any under agent_content", "agent_content", R"({"kind":"any","value":{"a":1}})",
       R"({"a":1})"},
      {"any under another key", "prompt", R"({"kind":"any","value":"x"})",
       R"({"kind":"any","value":"x"})"},
      {"any_map with an empty value", "params", R"({"kind":"any_map","value":{}})",
       R"({"kind":"any_map","value":{}})"},
      {"any_map with a null value", "params", R"({"kind":"any_map","value":null})",
       R"({"kind":"any_map","value":null})"},
      {"any_map without value", "params", R"({"kind":"any_map"})", std::nullopt, "params",
       "any_map output requires object value"},
      {"two ids under image", "image", kTwo, std::nullopt, "image",
       "image expects a single resource, got 2 resources"},
      {"two ids under images", "images", kTwo, R"(["r1","r2"])"},
      {"same id twice under image", "image",
       R"({"kind":"resource_collection","resources":[{"resource_id":" r1 "},{"resource_id":"r1","media_type":"any"}]})",
       R"("r1")"},
      {"empty collection under image", "image", R"({"kind":"resource_collection","resources":[]})",
       R"("")"},
      {"empty collection under images", "images", R"({"kind":"resource_collection"})", "[]"},
      {"video element under images", "images",
       R"({"kind":"resource_collection","resources":[{"resource_id":"v","media_type":"video"}]})",
       std::nullopt, "images", "expected image resource, got video resource"},
      {"collection media type is not checked", "images",
       R"({"kind":"resource_collection","media_type":"video","resources":[{"resource_id":"a"}]})",
       R"(["a"])"},
      {"collection under resource_id", "resource_id",
       R"({"kind":"resource_collection","resources":[{"resource_id":"a","media_type":"video"}]})",
       R"("a")"},
      {"collection under another key", "params", kTwo,
       R"({"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"r1"},{"resource_id":"r2"}]})"},
      {"collection under resources", "resources",
       R"({"kind":"resource_collection","media_type":"image","resources":[{"resource_id":"a"},{"resource_id":"a","media_type":"any"},{"resource_id":"a","media_type":"video"},{"media_type":"image"},{"resource_id":" "}]})",
       R"({"kind":"resource_collection","resources":[{"media_type":"image","resource_id":"a"},{"media_type":"video","resource_id":"a"}]})"},
      {"empty collection under resources", "resources", R"({"kind":"resource_collection"})",
       R"({"kind":"resource_collection","resources":[]})"},
      {"resource under tail_image", "tail_image", R"({"kind":"resource","resource_id":" r "})",
       R"("r")"},
      {"resource under reference_videos", "reference_videos",
       R"({"kind":"resource","resource_id":" r ","media_type":"video"})", R"(["r"])"},
      {"resource with an empty id under images", "images",
       R"({"kind":"resource","resource_id":""})", "[]"},
      {"resource with an empty id under resources", "resources",
       R"({"kind":"resource","resource_id":""})", std::nullopt, "resources",
       "expected resource output"},
      {"resource under resources", "resources",
       R"({"kind":"resource","resource_id":"r","media_type":"audio"})",
       R"({"kind":"resource_collection","resources":[{"media_type":"audio","resource_id":"r"}]})"},
      {"resource of the wrong media type", "audio",
       R"({"kind":"resource","resource_id":"r","media_type":"image"})", std::nullopt, "audio",
       "expected audio resource, got image resource"},
      {"resource id that is no text", "video", R"({"kind":"resource","resource_id":5})", R"("")"},
      {"resource under another key", "prompt", R"({"kind":"resource","resource_id":"r"})",
       R"({"kind":"resource","resource_id":"r"})"},
      {"another kind", "prompt", R"({"kind":"text_resource","resource_id":"t"})",
       R"({"kind":"text_resource","resource_id":"t"})"},
      {"kind that is no text", "image", R"({"kind":1})", R"({"kind":1})"},
      {"a list", "images", R"([{"kind":"resource","resource_id":"r"}])",
       R"([{"kind":"resource","resource_id":"r"}])"},
      {"a text", "image", R"("r")", R"("r")"},
  };
  for (const Case& c : cases) {
    // The value is handed over as owned, so these rows exercise the paths that move members out;
    // borrowing is covered by the next test.
    auto got = workflowStateValueForExecutor(c.key, SelectedValue::Own(executorTestParse(c.value)));
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      // The comparison is on encoded text, so member order counts. The expected texts have
      // media_type before resource_id even where the input has them the other way round.
      EXPECT_EQ(EncodeGenericJSON(got->get()).value(), *c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    const auto* e = got.error().As<ErrInputSelectorNotFound>();
    // Stops the test here when the error is of another type, since the next lines dereference the
    // pointer.
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Selector, c.selector) << c.name;
    EXPECT_EQ(e->Reason, c.reason) << c.name;
  }
}

// Addresses are compared, not contents, because an equal copy would satisfy a comparison of
// contents. Both source values are locals that outlive the results pointing into them.
TEST(WorkflowStateValueForExecutorTest, BorrowedValuesStayBorrowed) {
  const json::Value output = executorTestParse(R"({"kind":"json","value":{"big":[1,2,3]}})");
  auto unwrapped = workflowStateValueForExecutor("params", SelectedValue::Borrow(output));
  ASSERT_TRUE(unwrapped);
  EXPECT_TRUE(unwrapped->IsBorrowed());
  // Unwrapping "json" must give the very member inside output, not a duplicate of it.
  EXPECT_EQ(&unwrapped->get(), output.Find("value"));
  const json::Value anyMap = executorTestParse(R"({"kind":"any_map","value":{"a":1}})");
  auto passed = workflowStateValueForExecutor("params", SelectedValue::Borrow(anyMap));
  ASSERT_TRUE(passed);
  // An any_map keeps its wrapper, so the result is the whole source object at its own address.
  EXPECT_EQ(&passed->get(), &anyMap);
}

TEST(ResourceIDsFromStateOutputTest, OrderOfFirstAppearance) {
  // Traced through the loop: "x" is no object and 7 is no text, so both are skipped; "b" is kept,
  // " a " is kept as "a", and the second "b" is a repeat that its "any" type doesn't save. That
  // leaves b, a.
  const json::Value output = executorTestParse(
      R"({"kind":"resource_collection","resources":["x",{"resource_id":7},{"resource_id":"b"},{"resource_id":" a "},{"resource_id":"b","media_type":"any"}]})");
  EXPECT_EQ(resourceIDsFromStateOutput("images", output).value(),
            (std::vector<std::string>{"b", "a"}));
  // A "resources" member that is not a list counts as no resources and is no error. The missing
  // "kind" doesn't matter, as this function reads only the list.
  EXPECT_EQ(resourceIDsFromStateOutput("images", executorTestParse(R"({"resources":{}})")).value(),
            std::vector<std::string>{});
}

// A large collection with every id repeated, some with blanks around them: each id once, in the
// order of its first appearance, and a media type check still made on every element.
TEST(ResourceIDsFromStateOutputTest, LargeCollectionKeepsFirstAppearances) {
  std::string text = R"({"kind":"resource_collection","resources":[)";
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    // 7919 shares no factor with 10000, so the first 10000 steps give each id once in a scattered
    // order, and step i + 10000 repeats the id of step i. For example, steps 1 and 10001 both give
    // r7919, and step 2 gives r5838. The scattered order would expose a result that had been
    // sorted.
    const std::string id = "r" + std::to_string((i * 7919) % 10000);
    if (i < 10000) want.push_back(id);
    if (i > 0) text += ",";
    // Every third element has a leading blank. Since 10000 leaves 1 when divided by 3, a padded id
    // at step i has its repeat at step i + 10000 unpadded, so the two match only if ids are
    // trimmed before they are compared.
    text += R"({"resource_id":")" + std::string(i % 3 == 0 ? " " : "") + id +
            R"(","media_type":"image"})";
  }
  const json::Value output = executorTestParse(text + "]}");
  EXPECT_EQ(resourceIDsFromStateOutput("images", output).value(), want);
  // The same data under a video key fails as a whole on an image element; no partial list comes
  // back.
  auto refused = resourceIDsFromStateOutput("videos", output);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("expected video resource, got image resource"),
            std::string::npos);
}

// "Prompt" and "Images" differ from real keys by case alone and must not match, which pins the
// comparisons as exact.
TEST(ResourceInputKeyTest, Families) {
  EXPECT_TRUE(isWorkflowTextInputKey("brief"));
  EXPECT_FALSE(isWorkflowTextInputKey("Prompt"));
  EXPECT_EQ(resourceInputKey("tail_image").kind, ResourceInputKind::kSingular);
  EXPECT_EQ(resourceInputKey("tail_image").mediaType, "image");
  EXPECT_EQ(resourceInputKey("reference_audios").mediaType, "audio");
  EXPECT_EQ(resourceInputKey("resources").kind, ResourceInputKind::kCollection);
  EXPECT_EQ(resourceInputKey("Images").kind, ResourceInputKind::kNone);
}

}  // namespace
}  // namespace zelnor::workflow
