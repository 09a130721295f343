/*
 * Checks the JSON form of the resource and upload records, and the upload limit. The encoding
 * table compares the exact output of json::Marshal, including omitted keys, escaping, time format
 * and members that must stay in process. One decoding test reads a Download with its embedded
 * Resource keys and tries the strict and malformed cases. The last test runs MaxSizeBytes around
 * its two limits and shows that decoding does not supply a capacity. A constant resource and its
 * matching key text are shared by the cases that nest a resource.
 */
#include "zelnor/capability/capabilityresources/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::capabilityresources {
namespace {

const Resource kResource{"p1", "w1", "r1", "v1", "cat.png", "image/png", "ready"};
// Has no surrounding braces, so the same text can stand alone as a Resource, open a Download
// object or fill the "completed" object. It must be kept in step with kResource.
constexpr char kResourceKeys[] =
    R"("project_id":"p1","workspace_id":"w1","resource_id":"r1","version_id":"v1",)"
    R"("name":"cat.png","media_type":"image/png","status":"ready")";

// A fixed UTC instant, 2025-03-04T05:06:07, plus the given nanoseconds, so the expected texts do
// not depend on the clock.
Time At(int64_t nsec) { return Time::Date(2025, 3, 4, 5, 6, 7, nsec, 0); }

struct EncodeCase {
  std::string name;
  std::function<Result<std::string>()> encode;
  std::string want;
};

TEST(ResourceRecordsTest, Encoding) {
  // A std::string is needed because two string literals cannot be joined with +.
  const std::string keys = kResourceKeys;
  const std::vector<EncodeCase> cases = {
      {"resource", [] { return json::Marshal(kResource); }, "{" + keys + "}"},
      {"empty resource writes every key", [] { return json::Marshal(Resource{}); },
       R"({"project_id":"","workspace_id":"","resource_id":"","version_id":"","name":"",)"
       R"("media_type":"","status":""})"},
      {"page without cursor",
       [] {
         // The empty braces leave the optional without a vector, which is why the result has null
         // and not [].
         return json::Marshal(Page{{}, "", 0});
       },
       R"({"items":null,"total":0})"},
      {"page with cursor",
       [] {
         return json::Marshal(Page{{{kResource}}, "c2", 7});
       },
       R"({"items":[{)" + keys + R"(}],"next_cursor":"c2","total":7})"},
      {"get request keeps an empty version",
       [] {
         return json::Marshal(GetRequest{"p1", "r1", ""});
       },
       R"({"project_id":"p1","resource_id":"r1","version_id":""})"},
      {"list request",
       [] {
         return json::Marshal(ListRequest{"p1", "", 0, ""});
       },
       R"({"project_id":"p1"})"},
      {"full list request",
       [] {
         return json::Marshal(ListRequest{"p1", "c", 50, "image"});
       },
       R"({"project_id":"p1","cursor":"c","limit":50,"type":"image"})"},
      {"download embeds the resource and hides in-process fields",
       [] {
         Download d;
         d.Base = kResource;
         // The two in-process members get values here so that the test would fail if either
         // reached the output.
         d.ObjectHash = "sha256:abc";
         d.StorageBinding = "bucket-a";
         d.URL = "https://cdn.example/x?a=1&b=2";
         d.MimeType = "image/png";
         d.ExpiresAt = At(0);
         return json::Marshal(d);
       },
       "{" + keys +
           R"(,"url":"https://cdn.example/x?a=1\u0026b=2","mime_type":"image/png",)"
           R"("expires_at":"2025-03-04T05:06:07Z"})"},
      {"download with can_download and a fraction",
       [] {
         Download d;
         d.Base = kResource;
         d.URL = "u";
         // 120000000 ns is 0.12 s, written as .12 without trailing zeros; a zero fraction, as in
         // the case above, is left out altogether.
         d.ExpiresAt = At(120000000);
         // An optional holding false is not empty, so the key is expected in the output.
         d.CanDownload = false;
         return json::Marshal(d);
       },
       "{" + keys +
           R"(,"url":"u","mime_type":"","expires_at":"2025-03-04T05:06:07.12Z",)"
           R"("can_download":false})"},
      {"upload request leaves out the capacity",
       [] {
         UploadRequest u;
         u.ProjectID = "p1";
         u.ClientRequestID = "c1";
         u.Filename = "a.png";
         u.ContentType = "image/png";
         u.SizeBytes = 3;
         u.SHA256 = "ab";
         // Sets a capacity first, since a request with the default zero would not show whether the
         // member is kept out of the JSON.
         return json::Marshal(u.WithCapacity(kHostManagedUploadBytes));
       },
       R"({"project_id":"p1","client_request_id":"c1","filename":"a.png",)"
       R"("content_type":"image/png","size_bytes":3,"sha256":"ab"})"},
      {"upload omits empty address, method and headers",
       [] {
         Upload u;
         u.UploadID = "u1";
         u.ExpiresAt = At(0);
         return json::Marshal(u);
       },
       R"({"upload_id":"u1","expires_at":"2025-03-04T05:06:07Z"})"},
      {"upload with headers in key order and a completed resource",
       [] {
         Upload u;
         u.UploadID = "u1";
         u.UploadURL = "https://up/x";
         u.UploadMethod = "PUT";
         // Listed out of order on purpose. std::map sorts by byte value, so the capital C of
         // "Content-Type" comes before "x-a" and "x-b".
         u.UploadHeaders = {{"x-b", "2"}, {"Content-Type", "image/png"}, {"x-a", "1"}};
         u.ExpiresAt = At(0);
         u.Completed = kResource;
         return json::Marshal(u);
       },
       R"({"upload_id":"u1","upload_url":"https://up/x","upload_method":"PUT",)"
       R"("upload_headers":{"Content-Type":"image/png","x-a":"1","x-b":"2"},)"
       R"("expires_at":"2025-03-04T05:06:07Z","completed":{)" +
           keys + "}}"},
      {"upload complete",
       [] {
         return json::Marshal(UploadComplete{"p1", "u1"});
       },
       R"({"project_id":"p1","upload_id":"u1"})"},
  };
  for (const EncodeCase& c : cases) {
    Result<std::string> got = c.encode();
    ZELNOR_ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ResourceRecordsTest, DownloadDecodesEmbeddedKeysLeniently) {
  Download d;
  // 07:06:07 at +02:00 is the same instant as 05:06:07Z. The text also holds object_hash and
  // extra, neither of which is a known key.
  const std::string text =
      R"({"project_id":"p1","workspace_id":"w1","resource_id":"r1","version_id":"v1",)"
      R"("name":"cat.png","media_type":"image/png","status":"ready","url":"u","mime_type":"m",)"
      R"("expires_at":"2025-03-04T07:06:07+02:00","can_download":true,"object_hash":"h",)"
      R"("extra":[1]})";
  ZELNOR_ASSERT_OK(json::Unmarshal(text, &d, json::kLenient));
  EXPECT_EQ(d.Base, kResource);
  EXPECT_EQ(d.URL, "u");
  EXPECT_EQ(d.MimeType, "m");
  // Compares instants, as the text was written with another offset than At(0).
  EXPECT_TRUE(d.ExpiresAt.Equal(At(0)));
  EXPECT_EQ(d.CanDownload, std::optional<bool>(true));
  EXPECT_EQ(d.ObjectHash, "");  // never read from JSON

  Download strict;
  // Strict mode treats object_hash like any other unknown key, although Download has a member for
  // it.
  EXPECT_FALSE(json::Unmarshal(R"({"object_hash":"h"})", &strict, json::kStrict).ok());
  // Lenient mode still refuses a value that is not a valid time.
  EXPECT_FALSE(json::Unmarshal(R"({"expires_at":"tomorrow"})", &strict, json::kLenient).ok());
}

TEST(ResourceRecordsTest, MaxSizeBytes) {
  struct Case {
    int64_t capacity;
    int64_t want;
  };
  // Covers zero, both limits, one byte either side of 50 MiB, a very large capacity and a negative
  // one. Only the exact 52428800 lifts the limit.
  const std::vector<Case> cases = {
      {0, 33554432},         {52428800, 52428800}, {52428799, 33554432},
      {52428801, 33554432},  {33554432, 33554432}, {int64_t{1} << 40, 33554432},
      {-52428800, 33554432},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UploadRequest{}.WithCapacity(c.capacity).MaxSizeBytes(), c.want) << c.capacity;
  }
  // A request decoded from tool arguments never carries a capacity.
  UploadRequest decoded = UploadRequest{}.WithCapacity(kHostManagedUploadBytes);
  UploadRequest fresh;
  // The declared size_bytes equals the larger limit, yet it has no effect on the limit itself.
  ZELNOR_ASSERT_OK(json::Unmarshal(R"({"project_id":"p","size_bytes":52428800})", &fresh));
  EXPECT_EQ(fresh.MaxSizeBytes(), kDefaultUploadBytes);
  EXPECT_EQ(decoded.MaxSizeBytes(), kHostManagedUploadBytes);
}

}  // namespace
}  // namespace zelnor::capabilityresources
