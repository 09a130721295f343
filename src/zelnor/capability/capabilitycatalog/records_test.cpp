/*
 * Checks the catalog records in both directions. A table of closures marshals one record per case
 * and compares the exact text, with one shared asset reused wherever an asset is nested. A second
 * test decodes one page leniently and strictly to show what happens to keys the records do not
 * know.
 */
#include "zelnor/capability/capabilitycatalog/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::capabilitycatalog {
namespace {

struct EncodeCase {
  std::string name;
  std::function<Result<std::string>()> encode;
  std::string want;
};

TEST(CatalogRecordsTest, Encoding) {
  // Closures capture this asset by reference, which is sound because they run before the test
  // returns. Its text is spliced into the page and download cases, so an encoding change shows up
  // in all of them.
  const Asset asset{"r1", "v1", "logo.png", "image/png", "ready"};
  const std::string asset_json =
      R"({"resource_id":"r1","version_id":"v1","name":"logo.png","media_type":"image/png",)"
      R"("status":"ready"})";
  const std::vector<EncodeCase> cases = {
      {"asset", [&] { return json::Marshal(asset); }, asset_json},
      {"page without cursor",
       [&] {
         return json::Marshal(AssetPage{{{asset}}, ""});
       },
       R"({"items":[)" + asset_json + "]}"},
      {"empty page (absent items are null)", [] { return json::Marshal(AssetPage{}); },
       R"({"items":null})"},
      {"page with present empty items",
       [] {
         // A set but empty vector gives [], in contrast to the null of the unset items above.
         return json::Marshal(AssetPage{std::vector<Asset>{}, ""});
       },
       R"({"items":[]})"},
      {"page with cursor",
       [] {
         return json::Marshal(AssetPage{{}, "n"});
       },
       R"({"items":null,"next_cursor":"n"})"},
      {"asset request",
       [] {
         return json::Marshal(AssetRequest{"r1", ""});
       },
       R"({"resource_id":"r1","version_id":""})"},
      {"empty list request", [] { return json::Marshal(ListRequest{}); }, "{}"},
      {"full list request",
       [] {
         return json::Marshal(ListRequest{true, "p1", "c", 50});
       },
       R"({"library_only":true,"project_id":"p1","cursor":"c","limit":50})"},
      {"download nests the asset",
       [&] {
         return json::Marshal(
             Download{asset, "https://dl?a&b", Time::Date(2025, 1, 1, 0, 0, 0, 0, -18000)});
       },
       R"({"asset":)" + asset_json +
           R"(,"url":"https://dl?a\u0026b","expires_at":"2025-01-01T00:00:00-05:00"})"},
      {"project",
       [] {
         return json::Marshal(Project{"p1", "Trip", "workflow_canvas"});
       },
       R"({"project_id":"p1","name":"Trip","type":"workflow_canvas"})"},
  };
  for (const EncodeCase& c : cases) {
    Result<std::string> got = c.encode();
    ZELNOR_ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CatalogRecordsTest, LenientAndStrictDecoding) {
  const std::string text =
      R"({"items":[{"resource_id":"r1","name":"a","thumbnail":"t"}],"next_cursor":"n","total":9})";
  AssetPage page;
  ZELNOR_ASSERT_OK(json::Unmarshal(text, &page, json::kLenient));
  // Lenient decoding drops "thumbnail" and "total", and the keys absent from the text leave empty
  // strings.
  EXPECT_EQ(page, (AssetPage{{{Asset{"r1", "", "a", "", ""}}}, "n"}));
  AssetPage strict;
  Status s = json::Unmarshal(text, &strict, json::kStrict);
  ASSERT_FALSE(s.ok());
  // The text has two unknown keys, and the error names the one that comes first, inside the nested
  // asset.
  EXPECT_EQ(s.error().Text(), R"(json: unknown field "thumbnail")");
}

}  // namespace
}  // namespace zelnor::capabilitycatalog
