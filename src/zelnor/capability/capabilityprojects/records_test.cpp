/*
 * Checks the JSON form of the project records in both directions. A table of encoding cases pins
 * the exact text json::Marshal returns for each record, so a changed key, key order or omission
 * rule shows up as a string mismatch. The decoding tests feed text through json::Unmarshal in
 * lenient and strict mode and look at the resulting members or at the failure. The tests share no
 * state, as each builds its own records.
 */
#include "zelnor/capability/capabilityprojects/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"

namespace zelnor::capabilityprojects {
namespace {

// Holding the call in a std::function lets one table cover records of different types, since each
// lambda returns the same Result<std::string>.
struct EncodeCase {
  std::string name;
  std::function<Result<std::string>()> encode;
  std::string want;
};

TEST(ProjectRecordsTest, Encoding) {
  const std::vector<EncodeCase> cases = {
      {"project",
       [] {
         return json::Marshal(Project{"p1", "w1", "Trip <1> & more", "workflow_canvas"});
       },
       R"({"project_id":"p1","workspace_id":"w1","title":"Trip \u003c1\u003e \u0026 more",)"
       R"("type":"workflow_canvas"})"},
      {"empty page writes every key", [] { return json::Marshal(Page{}); },
       R"({"items":null,"page":0,"page_size":0,"total":0,"total_pages":0})"},
      {"page",
       [] {
         // The outer extra brace builds the optional and the inner one the vector. The numbers
         // describe page 2 of 5 projects at 2 a page, which makes 3 pages.
         return json::Marshal(
             Page{{{Project{"p1", "w1", "A", "t"}, Project{"p2", "w1", "B", "t"}}}, 2, 2, 5, 3});
       },
       R"({"items":[{"project_id":"p1","workspace_id":"w1","title":"A","type":"t"},)"
       R"({"project_id":"p2","workspace_id":"w1","title":"B","type":"t"}],)"
       R"("page":2,"page_size":2,"total":5,"total_pages":3})"},
      {"get request", [] { return json::Marshal(GetRequest{""}); }, R"({"project_id":""})"},
      {"empty list request", [] { return json::Marshal(ListRequest{}); }, "{}"},
      {"full list request",
       [] {
         return json::Marshal(ListRequest{1, 20, "video", "cat"});
       },
       R"({"page":1,"page_size":20,"category":"video","keyword":"cat"})"},
      {"create request",
       [] {
         return json::Marshal(CreateRequest{"T", ""});
       },
       R"({"title":"T","type":""})"},
      {"update without title",
       [] {
         return json::Marshal(UpdateRequest{"p1", std::nullopt});
       },
       R"({"project_id":"p1"})"},
      {"update with empty title",
       [] {
         return json::Marshal(UpdateRequest{"p1", ""});
       },
       R"({"project_id":"p1","title":""})"},
      {"delete request",
       [] {
         return json::Marshal(DeleteRequest{"p1", false});
       },
       R"({"project_id":"p1","confirm":false})"},
      {"delete result",
       [] {
         return json::Marshal(DeleteResult{"p1", true});
       },
       R"({"project_id":"p1","soft_deleted":true})"},
  };
  for (const EncodeCase& c : cases) {
    Result<std::string> got = c.encode();
    ZELNOR_ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ProjectRecordsTest, LenientDecodingIgnoresUnknownKeys) {
  Page page;
  ZELNOR_ASSERT_OK(json::Unmarshal(R"({"items":[{"project_id":"p1","title":"A","owner":{"id":1}}],)"
                                   R"("page":1,"total":1,"next":"x"})",
                                   &page, json::kLenient));
  // Keys missing from the text leave their members at the defaults: the workspace and type stay
  // empty, and PageSize and TotalPages stay 0.
  EXPECT_EQ(page, (Page{{{Project{"p1", "", "A", ""}}}, 1, 0, 1, 0}));

  Page strict;
  EXPECT_FALSE(json::Unmarshal(R"({"items":[],"next":"x"})", &strict, json::kStrict).ok());
}

TEST(ProjectRecordsTest, UpdateTitlePresenceSurvivesARoundTrip) {
  UpdateRequest absent;
  ZELNOR_ASSERT_OK(json::Unmarshal(R"({"project_id":"p1"})", &absent, json::kStrict));
  EXPECT_FALSE(absent.Title.has_value());
  UpdateRequest empty;
  ASSERT_TRUE(json::Unmarshal(R"({"project_id":"p1","title":""})", &empty, json::kStrict).ok());
  ASSERT_TRUE(empty.Title.has_value());
  EXPECT_EQ(*empty.Title, "");
  // Starts with a title so that the test can tell a null that clears the member from a null that
  // is skipped.
  UpdateRequest null_title{"p1", "old"};
  ZELNOR_ASSERT_OK(json::Unmarshal(R"({"title":null})", &null_title, json::kStrict));
  EXPECT_FALSE(null_title.Title.has_value());
}

TEST(ProjectRecordsTest, PageItemsAreWrittenAsRead) {
  // A page decoded from the service and printed again keeps null and [] apart.
  for (const std::string text :
       {R"({"items":null,"page":1,"page_size":20,"total":0,"total_pages":0})",
        R"({"items":[],"page":1,"page_size":20,"total":0,"total_pages":0})"}) {
    Page page;
    ZELNOR_ASSERT_OK(json::Unmarshal(text, &page)) << text;
    // Comparing whole strings also checks that the keys are written in the order in which they
    // were read.
    EXPECT_EQ(json::Marshal(page).value(), text);
  }
}

TEST(ProjectRecordsTest, WrongTypesFail) {
  Page page;
  // Lenient mode forgives unknown keys but not wrong types: a quoted number is not converted, and
  // 1.5 is refused rather than cut to 1.
  EXPECT_FALSE(json::Unmarshal(R"({"page":"1"})", &page, json::kLenient).ok());
  EXPECT_FALSE(json::Unmarshal(R"({"page":1.5})", &page, json::kLenient).ok());
  DeleteRequest del;
  EXPECT_FALSE(json::Unmarshal(R"({"confirm":"true"})", &del, json::kLenient).ok());
}

}  // namespace
}  // namespace zelnor::capabilityprojects
