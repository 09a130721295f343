/*
 * Pins the exact JSON text of the asset records and the decoding of an upload. The encoding table
 * compares whole strings, so key order, omitted keys and escaping are all covered. The decoding
 * test goes the other way, with unknown keys and with missing ones.
 */
#include "zelnor/capability/capabilityassets/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::capabilityassets {
namespace {

// The rows marshal different types, so each holds a callable with a common result type in place of
// a value.
struct EncodeCase {
  std::string name;
  std::function<Result<std::string>()> encode;
  std::string want;
};

TEST(AssetRecordsTest, Encoding) {
  // The 250000000 nanoseconds appear as ".25" in the expected text, without trailing zeros. Rows
  // that use this value capture it by reference, which works because they run inside this test.
  const Time expires = Time::Date(2025, 6, 1, 0, 0, 0, 250000000, 0);
  const std::vector<EncodeCase> cases = {
      {"asset without asset id",
       [] {
         return json::Marshal(Asset{"r1", "v1", "w1", "", "a", "active"});
       },
       R"({"resource_id":"r1","version_id":"v1","workspace_id":"w1","name":"a","state":"active"})"},
      {"asset with asset id",
       [] {
         return json::Marshal(Asset{"r1", "v1", "w1", "as1", "a", "active"});
       },
       R"({"resource_id":"r1","version_id":"v1","workspace_id":"w1","asset_id":"as1","name":"a",)"
       R"("state":"active"})"},
      {"mutation without name",
       [] {
         return json::Marshal(Mutation{"r1", "v1", ""});
       },
       R"({"resource_id":"r1","version_id":"v1"})"},
      {"mutation with name",
       [] {
         return json::Marshal(Mutation{"r1", "v1", "Logo & <mark>"});
       },
       R"({"resource_id":"r1","version_id":"v1","name":"Logo \u0026 \u003cmark\u003e"})"},
      {"upload request",
       [] {
         return json::Marshal(UploadRequest{"c1", "a.png", "image/png", 0, ""});
       },
       R"({"client_request_id":"c1","filename":"a.png","content_type":"image/png",)"
       R"("size_bytes":0,"sha256":""})"},
      {"upload always writes address, method and headers (absent headers as null)",
       [&] {
         Upload u;
         u.UploadID = "u1";
         u.ExpiresAt = expires;
         return json::Marshal(u);
       },
       R"({"upload_id":"u1","upload_url":"","upload_method":"","upload_headers":null,)"
       R"("expires_at":"2025-06-01T00:00:00.25Z"})"},
      {"completed comes first",
       [&] {
         // The headers are listed with "b" first, but std::map sorts its keys, so "a" comes first
         // in the output.
         Upload u{Asset{"r1", "v1", "w1", "", "a", "active"},
                  "u1",
                  "https://up",
                  "PUT",
                  std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}},
                  expires};
         return json::Marshal(u);
       },
       R"({"completed":{"resource_id":"r1","version_id":"v1","workspace_id":"w1","name":"a",)"
       R"("state":"active"},"upload_id":"u1","upload_url":"https://up","upload_method":"PUT",)"
       R"("upload_headers":{"a":"1","b":"2"},"expires_at":"2025-06-01T00:00:00.25Z"})"},
      {"upload complete", [] { return json::Marshal(UploadComplete{"u1"}); },
       R"({"upload_id":"u1"})"},
  };
  for (const EncodeCase& c : cases) {
    Result<std::string> got = c.encode();
    // This comes before *got is read, as a failed result has no text to compare.
    ZELNOR_ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(AssetRecordsTest, UploadDecodesLeniently) {
  // The input has two keys that no record names, "extra" inside the nested asset and "more" at the
  // top, and is decoded with kLenient. The asset's other fields are missing, which is accepted
  // too.
  Upload u;
  ZELNOR_ASSERT_OK(json::Unmarshal(
      R"({"completed":{"resource_id":"r1","extra":1},"upload_id":"u1",)"
      R"("upload_headers":{"x":"1"},"expires_at":"2025-06-01T00:00:00Z","more":[]})",
      &u, json::kLenient));
  ASSERT_TRUE(u.Completed.has_value());
  EXPECT_EQ(u.Completed->ResourceID, "r1");
  EXPECT_EQ(u.UploadHeaders, (std::map<std::string, std::string>{{"x", "1"}}));
  // A fresh Upload keeps values from the first decode out of the check that a missing "completed"
  // leaves the optional empty.
  Upload plain;
  ZELNOR_ASSERT_OK(
      json::Unmarshal(R"({"upload_id":"u1","expires_at":"2025-06-01T00:00:00Z"})", &plain));
  EXPECT_FALSE(plain.Completed.has_value());
}

}  // namespace
}  // namespace zelnor::capabilityassets
