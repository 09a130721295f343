/*
 * Pins the rules by which social publishing records are normalised, read from a database value and
 * written as JSON. Payload tests fill the fields, run Normalize or Encode, and compare the exact
 * result. Scan tests feed one value to several column types and check both the error and what the
 * destination holds afterwards. The last test marshals whole records and looks for keys that must
 * be present or left out. Expected JSON is compared as text, so key order counts too.
 */
#include "zelnor/database/publishing/socialpublisher/json_columns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/database/publishing/socialpublisher/json_map.h"
#include "zelnor/database/publishing/socialpublisher/records.h"
#include "zelnor/database/records_testing.h"

namespace zelnor::database {
namespace {

// The text is repeated as whole strings, so a count of 120 on a two-byte character gives 240 bytes
// but 120 code points. A count of zero or less gives an empty string.
std::string repeatText(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Takes the tags by value, so the move empties a local copy and the case table stays as it was.
std::vector<std::string> hashtagsAfterNormalize(std::vector<std::string> in) {
  SocialPostPayload p;
  p.Hashtags = std::move(in);
  p.Normalize();
  return p.Hashtags;
}

// The seven records are those with a table schema in records.cpp. The list is kept by hand, so a
// record with a new table has to be added here.
TEST(SocialPublisherRecordsTest, Declared) {
  testsupport::ExpectRecordsDeclared<SocialPublisherZernioProfilePO, SocialPublisherSocialAccountPO,
                                     SocialPublisherPublishBatchPO, SocialPublisherPublishTargetPO,
                                     SocialPublisherPublishJobPO, SocialPublisherPublishAttemptPO,
                                     SocialPublisherConnectorStepPO>();
}

TEST(SocialPostPayloadTest, HashtagNormalisation) {
  std::vector<std::string> forty;
  // The tags must differ from one another, tag0 to tag39. Equal ones would be merged as duplicates
  // and the limit of 30 would not be reached.
  for (int i = 0; i < 40; ++i) forty.push_back("tag" + std::to_string(i));
  std::vector<std::string> firstThirty(forty.begin(), forty.begin() + 30);
  // "é" as e + U+0301 (a combining mark, not a letter): the mark goes.
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Duplicates are found after cleaning: "#Summer Sale" becomes SummerSale, and the two later
  // spellings match it without regard to case. The length limit counts code points, so 120
  // two-byte letters shrink to 100 letters, which is 200 bytes. The literal with the invalid byte
  // is split in two because a hex escape would otherwise take the following c as another digit.
  const std::vector<Case> cases = {
      {"case folds, first form wins",
       {"#Summer Sale", "summersale", "SUMMERSALE!"},
       {"SummerSale"}},
      {"150 letters cut to 100", {repeatText("a", 150)}, {repeatText("a", 100)}},
      {"punctuation only dropped", {"#!?-", "", "   "}, {}},
      {"40 tags keep 30", forty, firstThirty},
      {"emoji and hyphens go", {"🚀launch-day🎉"}, {"launchday"}},
      {"combining marks go", {"cafe\xcc\x81"}, {"cafe"}},
      {"non-Latin letters stay",
       {"#東京", "Москва", "ΑΘΗΝΑ", "αθηνα"},
       {"東京", "Москва", "ΑΘΗΝΑ"}},
      {"numbers of any category and underscore", {"x_²٣Ⅻ"}, {"x_²٣Ⅻ"}},
      {"multi-byte cut at 100 code points", {repeatText("é", 120)}, {repeatText("é", 100)}},
      {"invalid bytes dropped",
       {"ab\xff"
        "c"},
       {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hashtagsAfterNormalize(c.in), c.want);
  }
}

TEST(SocialPostPayloadTest, MediaAndTextNormalisation) {
  SocialPostPayload p;
  p.Title = "  title \n";
  p.Content = "\u3000content ";
  // The input order is deliberately not the sort order. The item at index 1 with order -1 comes
  // out with order 1, between 0 and 2.
  p.Media.items = {
      {" r2 ", " v2 ", " IMAGE ", 2},
      {"r-1", "", "Video", -1},
      {"r0", "", "image", 0},
  };
  p.Normalize();
  EXPECT_EQ(p.Title, "title");
  EXPECT_EQ(p.Content, "content");
  const std::vector<SocialPostMedia> want = {
      {"r0", "", "image", 0},
      {"r-1", "", "video", 1},
      {"r2", "v2", "image", 2},
  };
  // Comparing the whole list covers order, trimming and the lower-cased media type at once.
  EXPECT_EQ(p.Media.items, want);
  EXPECT_EQ(
      p.Encode(),
      R"({"title":"title","content":"content","hashtags":[],"media":[)"
      R"({"resource_id":"r0","media_type":"image","sort_order":0},)"
      R"({"resource_id":"r-1","media_type":"video","sort_order":1},)"
      R"({"resource_id":"r2","resource_version_id":"v2","media_type":"image","sort_order":2}]})");
}

TEST(SocialPostPayloadTest, WriteNormalisesACopy) {
  SocialPostPayload p;
  p.Title = " t ";
  p.Hashtags = {"#a", "A"};
  EXPECT_EQ(p.Encode(), R"({"title":"t","content":"","hashtags":["a"],"media":[]})");
  // Encode trimmed the title in its output, yet the member still has its spaces.
  EXPECT_EQ(p.Title, " t ");
  EXPECT_EQ(JSONStringList().Encode(), "[]");
  EXPECT_EQ(SocialPostMediaList().Encode(), "[]");
  EXPECT_EQ(SocialPublisherJSONMap().Encode(), "{}");
}

// Every JSON column type reads NULL and blank text as empty, refuses other kinds with the Go type
// name of the kind, and keeps the destination on failure.
TEST(SocialPublisherJSONColumnsTest, ReadRules) {
  struct Case {
    const char* name;
    orm::Value value;
    std::string error;  // empty: reads as the empty value
  };
  const std::vector<Case> cases = {
      {"null", orm::Value::Null(), ""},
      {"blank text", orm::Value::Text(" \n\t"), ""},
      {"empty bytes", orm::Value::Bytes(""), ""},
      {"integer", orm::Value::Int(7), "unsupported JSON scan type int64"},
      {"float", orm::Value::Float(1.5), "unsupported JSON scan type float64"},
      {"bool", orm::Value::Bool(true), "unsupported JSON scan type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The destinations start out filled, so that clearing them and leaving them alone give
    // different results.
    JSONStringList list({"keep"});
    SocialPostMediaList media({{"keep", "", "image", 0}});
    SocialPostPayload payload;
    payload.Title = "keep";
    SocialPublisherJSONMap map({{"keep", json::Value::Bool(true)}});
    Status a = list.Scan(c.value);
    Status b = media.Scan(c.value);
    Status d = payload.Scan(c.value);
    Status e = map.Scan(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok() && b.ok() && d.ok() && e.ok());
      EXPECT_TRUE(list.empty());
      EXPECT_TRUE(media.empty());
      EXPECT_EQ(payload, SocialPostPayload());
      EXPECT_TRUE(map.empty());
      EXPECT_EQ(payload.Encode(), R"({"title":"","content":"","hashtags":[],"media":[]})");
    } else {
      // ASSERT stops the test before error() is called on a status that holds none.
      for (const Status* st : {&a, &b, &d, &e}) {
        ASSERT_FALSE(st->ok());
        EXPECT_EQ(st->error().Text(), c.error);
      }
      EXPECT_EQ(list.items, std::vector<std::string>{"keep"});
      EXPECT_EQ(media.items.size(), 1u);
      EXPECT_EQ(payload.Title, "keep");
      EXPECT_FALSE(map.empty());
    }
  }
}

TEST(SocialPublisherJSONColumnsTest, ReadDecodesAndNormalises) {
  SocialPostPayload payload;
  ZELNOR_ASSERT_OK(payload.Scan(orm::Value::Json(
      R"({"title":" x ","hashtags":["#A","a"],"media":[{"resource_id":" r ","media_type":"GIF","sort_order":-4}]})")));
  EXPECT_EQ(payload.Title, "x");
  EXPECT_EQ(payload.Hashtags, std::vector<std::string>{"A"});
  ASSERT_EQ(payload.Media.items.size(), 1u);
  // Scan normalises as well as decodes: the order -4 at index 0 becomes 0, and GIF becomes gif.
  EXPECT_EQ(payload.Media.items[0], (SocialPostMedia{"r", "", "gif", 0}));

  JSONStringList list;
  ZELNOR_ASSERT_OK(list.Scan(orm::Value::Text(R"(["a","b"])")));
  EXPECT_EQ(list.items, (std::vector<std::string>{"a", "b"}));
  // A document of the wrong shape fails with the decoder's error and keeps the destination.
  EXPECT_FALSE(list.Scan(orm::Value::Text(R"({"a":1})")).ok());
  EXPECT_FALSE(payload.Scan(orm::Value::Text("[1]")).ok());
  EXPECT_FALSE(payload.Scan(orm::Value::Text("{not json")).ok());
  EXPECT_EQ(list.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(payload.Title, "x");
}

TEST(SocialPublisherRecordsTest, JsonFormsLeaveOutTheRightFields) {
  SocialPublisherPublishTargetPO t;
  t.ConnectorID = "c";
  t.TargetRef = "ref";
  t.TargetID = "t1";
  Result<std::string> target = json::Marshal(t);
  ZELNOR_ASSERT_OK(target);
  // The bare word covers both connector_id and connector_version.
  EXPECT_EQ(target->find("connector"), std::string::npos);
  EXPECT_EQ(target->find("target_ref"), std::string::npos);
  EXPECT_EQ(target->find("deleted_at"), std::string::npos);
  EXPECT_NE(target->find(R"("publish_enabled":null)"), std::string::npos);

  SocialPublisherPublishBatchPO b;
  Result<std::string> batch = json::Marshal(b);
  ZELNOR_ASSERT_OK(batch);
  for (const char* gone : {"notification_sent_at", "completion_notification_id", "deleted_at"}) {
    EXPECT_EQ(batch->find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(batch->find(R"("submitted_at":null)"), std::string::npos);
  b.CompletionNotificationID = 9;
  // A default Time still counts as set, so deleted_at must now appear.
  b.DeletedAt = Time();
  batch = json::Marshal(b);
  ZELNOR_ASSERT_OK(batch);
  EXPECT_NE(batch->find(R"("completion_notification_id":9)"), std::string::npos);
  EXPECT_NE(batch->find(R"("deleted_at")"), std::string::npos);

  SocialPublisherBatchWithTargets with;
  Result<std::string> both = json::Marshal(with);
  ZELNOR_ASSERT_OK(both);
  // Searching backwards from position 0 can match there alone, which makes this a test for the
  // prefix.
  EXPECT_EQ(both->rfind(R"({"batch":{"batch_id":"")", 0), 0u);
  EXPECT_NE(both->find(R"("targets":[])"), std::string::npos);
}

}  // namespace
}  // namespace zelnor::database
