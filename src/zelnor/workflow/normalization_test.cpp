// Resource collections and rich-text inputs reduced to their plain forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/json/reader.h"
#include "zelnor/base/json/writer.h"
#include "zelnor/workflow/resources.h"
#include "zelnor/workflow/resources_internal.h"
#include "zelnor/workflow/text_input.h"
#include "zelnor/workflow/text_input_internal.h"

namespace zelnor::workflow {
namespace {

using Entries = std::vector<ResourceEntry>;

// A text that does not parse is reported and gives a default value, so the caller carries on.
// ASSERT_TRUE is no choice here, as it cannot be used in a function that returns a value.
json::Value normalizationParse(const std::string& text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Keys are written unsorted, which makes the order of members part of each expected text: "kind",
// "text", then "node_id" for a reduced text node.
std::string normalizationWrite(const json::Value& v) {
  json::WriteOptions o;
  o.sort_keys = false;
  o.escape_html = false;
  return json::Write(v, o);
}

// Two outcomes must stay apart: nullopt for a value that is neither a collection nor a resource
// with a usable id, and an empty list for a collection in which nothing is usable.
TEST(NormalizeResourceCollectionTest, Cases) {
  struct Case {
    std::string name, input;
    std::optional<Entries> want;
  };
  // In the first case " r1 " is trimmed and takes the collection's "image"; the second entry's
  // "any" also becomes "image" and is dropped as a repeat; "video" makes a different pair and
  // stays. Without a usable collection type, "any" and a missing type both become empty. A single
  // resource has its id trimmed but its media type kept as written, spaces included.
  const Case cases[] = {
      {"collection deduplicated",
       R"({"kind":"resource_collection","media_type":"image","resources":[{"resource_id":" r1 "},)"
       R"({"resource_id":"r1","media_type":"any"},{"resource_id":"r1","media_type":"video"},"bare",)"
       R"({"resource_id":""}]})",
       Entries{{"r1", "image"}, {"r1", "video"}}},
      {"collection without resources", R"({"kind":"resource_collection"})", Entries{}},
      {"collection whose resources are not a list",
       R"({"kind":"resource_collection","resources":{}})", Entries{}},
      {"collection with nothing usable",
       R"({"kind":"resource_collection","resources":[null,1,{"resource_id":7},{"resource_id":"  "}]})",
       Entries{}},
      {"collection without a media type keeps any",
       R"({"kind":"resource_collection","media_type":5,"resources":[{"resource_id":"a","media_type":"any"},)"
       R"({"resource_id":"b"},{"resource_id":"a","media_type":""}]})",
       Entries{{"a", ""}, {"b", ""}}},
      {"collection keeps input order",
       R"({"kind":"resource_collection","media_type":"audio","resources":[{"resource_id":"z"},)"
       R"({"resource_id":"a","media_type":"image"},{"resource_id":"z","media_type":"audio"}]})",
       Entries{{"z", "audio"}, {"a", "image"}}},
      {"resource", R"({"kind":"resource","resource_id":" r2 ","media_type":" image "})",
       Entries{{"r2", " image "}}},
      {"resource without media type", R"({"kind":"resource","resource_id":"r2","media_type":3})",
       Entries{{"r2", ""}}},
      {"resource with a blank id", R"({"kind":"resource","resource_id":"  "})", std::nullopt},
      {"resource with a numeric id", R"({"kind":"resource","resource_id":12})", std::nullopt},
      {"another kind", R"({"kind":"text","resources":[{"resource_id":"r"}]})", std::nullopt},
      {"no kind", R"({"resources":[{"resource_id":"r"}]})", std::nullopt},
      {"kind in capitals", R"({"kind":"Resource","resource_id":"r"})", std::nullopt},
      {"not an object", R"([{"kind":"resource","resource_id":"r"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeResourceCollection(normalizationParse(c.input)), c.want) << c.name;
  }
}

// Entries are the same when both id and resolved media type agree. With the fallback "video", the
// first two entries both become a/video and leave one, while a/image and b/image keep their own
// type and their place in the order.
TEST(NormalizeResourceCollectionTest, DeduplicateWithFallback) {
  const json::Value raw = normalizationParse(
      R"([{"resource_id":"a"},{"resource_id":"a","media_type":"any"},{"resource_id":"a","media_type":"image"},)"
      R"({"resource_id":"b","media_type":"image"}])");
  EXPECT_EQ(deduplicateResourceEntries(raw.Items(), "any"),
            (Entries{{"a", "any"}, {"a", "image"}, {"b", "image"}}));
  EXPECT_EQ(deduplicateResourceEntries(raw.Items(), "video"),
            (Entries{{"a", "video"}, {"a", "image"}, {"b", "image"}}));
  EXPECT_EQ(deduplicateResourceEntries({}, "video"), Entries{});
}

// A node whose kind is "text" in any case, and whose data object holds textContent, content or
// text, shrinks to kind, text and node_id, if present. Other values are walked through and
// otherwise kept.
TEST(NormalizeWorkflowTextInputsTest, Cases) {
  struct Case {
    std::string name, input, want;
  };
  // textContent wins by being present, even as null, whereas an empty content gives way to text.
  // Paragraphs are joined by a line break and the children inside one by nothing: "ab" and "cd"
  // make "abcd", then "ef" gives "abcd\nef". An item without text still takes a line, so three
  // such items before "x" give three breaks.
  const Case cases[] = {
      {"editor object with paragraphs",
       R"({"kind":"Text","node_id":7,"extra":true,"data":{"textContent":[{"children":[{"text":"ab"},)"
       R"({"text":"cd"}]},{"text":"ef"}]}})",
       R"({"kind":"text","text":"abcd\nef","node_id":7})"},
      {"empty content falls back to text", R"({"kind":"text","data":{"content":"","text":"x"}})",
       R"({"kind":"text","text":"x"})"},
      {"content wins over text", R"({"kind":"TEXT","data":{"content":"c","text":"t"}})",
       R"({"kind":"text","text":"c"})"},
      {"text content that is not a list gives empty text",
       R"({"kind":"text","data":{"textContent":"plain","content":"c"}})",
       R"({"kind":"text","text":""})"},
      {"null text content counts as present",
       R"({"kind":"text","data":{"textContent":null,"text":"t"}})", R"({"kind":"text","text":""})"},
      {"non-text content and text", R"({"kind":"text","data":{"content":1,"text":2}})",
       R"({"kind":"text","text":""})"},
      {"node id of any type", R"({"kind":"text","node_id":{"a":1},"data":{"text":"t"}})",
       R"({"kind":"text","text":"t","node_id":{"a":1}})"},
      {"empty lines kept",
       R"({"kind":"text","data":{"textContent":[{"text":""},{"children":[]},5,{"text":"x"}]}})",
       R"({"kind":"text","text":"\n\n\nx"})"},
      {"leaf prefers text over children",
       R"({"kind":"text","data":{"textContent":[{"text":"t","children":[{"text":"c"}]},)"
       R"({"text":1,"children":[{"children":[{"text":"d"}]},"s",{"text":"e"}]}]}})",
       R"({"kind":"text","text":"t\nde"})"},
      {"data without text keys is normalised key by key",
       R"({"kind":"text","data":{"other":{"kind":"text","data":{"content":"in"}}},"z":1})",
       R"({"kind":"text","data":{"other":{"kind":"text","text":"in"}},"z":1})"},
      {"another kind", R"({"kind":"texts","data":{"text":"t"}})",
       R"({"kind":"texts","data":{"text":"t"}})"},
      {"kind not text", R"({"kind":1,"data":{"text":"t"}})", R"({"kind":1,"data":{"text":"t"}})"},
      {"data not an object", R"({"kind":"text","data":["t"],"text":"x"})",
       R"({"kind":"text","data":["t"],"text":"x"})"},
      {"nested in lists and objects",
       R"({"a":[{"kind":"text","data":{"content":"hi"}},1,"s",null,true]})",
       R"({"a":[{"kind":"text","text":"hi"},1,"s",null,true]})"},
      {"string", R"("s")", R"("s")"},
      {"number", "1.50", "1.50"},
      {"boolean", "false", "false"},
      {"null", "null", "null"},
  };
  for (const Case& c : cases) {
    const json::Value input = normalizationParse(c.input);
    const json::Value before = input;
    EXPECT_EQ(normalizationWrite(NormalizeWorkflowTextInputs(input)), c.want) << c.name;
    // Compares the argument with a copy made before the call: the result has to be a new value,
    // not an edit of the input.
    EXPECT_EQ(input, before) << c.name;
  }
}

// The body takes the list of paragraphs and gives empty text for anything else, here an object.
// The leaf takes one paragraph and descends through nested children without adding breaks; a bare
// string or children that are not a list give empty text.
TEST(NormalizeWorkflowTextInputsTest, RichTextHelpers) {
  EXPECT_EQ(workflowRichTextBody(normalizationParse(R"({"text":"x"})")), "");
  EXPECT_EQ(workflowRichTextBody(normalizationParse("[]")), "");
  EXPECT_EQ(workflowRichTextBody(normalizationParse(R"([{"text":"a"},{"text":"b"}])")), "a\nb");
  EXPECT_EQ(workflowRichTextLeaf(
                normalizationParse(R"({"children":[{"text":"a"},{"children":[{"text":"b"}]}]})")),
            "ab");
  EXPECT_EQ(workflowRichTextLeaf(normalizationParse(R"("text")")), "");
  EXPECT_EQ(workflowRichTextLeaf(normalizationParse(R"({"children":"a"})")), "");
}

}  // namespace
}  // namespace zelnor::workflow
