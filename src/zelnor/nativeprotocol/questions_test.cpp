/*
 * Tests the metadata rules in both forms and the derivation of question calls, without a store.
 * Small builders produce metadata of a chosen question count, byte size or nesting depth, and
 * tables run it through ReadQuestionMetadataWithPolicy and newQuestionCall. Refusals must also
 * match ErrInvalid, so a failure of another kind does not pass as a refusal.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"
#include "zelnor/nativeprotocol/store_internal.h"

namespace zelnor::nativeprotocol {
namespace {

// The texts q0, q1 and so on differ, so the rule on repeated questions stays out of the way. The
// default options are plain strings, which the restricted form refuses; tests of that form pass
// ObjectOptions instead.
std::string Questions(int n, const std::string& options = R"(["yes","no"])") {
  std::string out = R"({"type":"question","questions":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += R"({"question":"q)" + std::to_string(i) + R"(","options":)" + options + "}";
  }
  return out + "]}";
}

// Labels are pasted in without escaping, so they must not hold quotes or backslashes that need it.
std::string ObjectOptions(std::initializer_list<const char*> labels) {
  std::string out = "[";
  for (const char* l : labels) {
    // A length above 1 means that something already follows the opening bracket.
    if (out.size() > 1) out += ",";
    out += std::string(R"({"label":")") + l + R"("})";
  }
  return out + "]";
}

// Metadata of exactly n bytes: one question padded with a description.
std::string OfSize(size_t n) {
  // The second option keeps the restricted form from refusing the text for a single option, so
  // size alone decides.
  const std::string head =
      R"({"type":"question","questions":[{"question":"q","options":[{"label":"a","description":")";
  const std::string tail = R"("},{"label":"b"}]}]})";
  // Head and tail take 87 + 20 = 107 bytes, so n = 65536 gives 65429 padding letters. A smaller n
  // than 107 would wrap the unsigned subtraction.
  return head + std::string(n - head.size() - tail.size(), 'd') + tail;
}

// Metadata nested n levels deep (the top object counts as one).
std::string OfDepth(int n) {
  // For n = 64, 63 arrays sit inside the top object. The questions themselves reach level 5, so n
  // must be at least 5 for the result to have exactly that depth.
  std::string extra;
  for (int i = 0; i < n - 1; ++i) extra += "[";
  for (int i = 0; i < n - 1; ++i) extra += "]";
  // The arrays hang on a key that the records do not declare, which lenient decoding lets through.
  return R"({"type":"question","x":)" + extra +
         R"(,"questions":[{"question":"q","options":[{"label":"a"},{"label":"b"}]}]})";
}

// Runs each text through both forms. Some rules bind one form only: five questions fail just when
// restricted, while depth 65 fails just when unrestricted, since the restricted form limits bytes
// and not nesting.
TEST(QuestionMetadataTest, RestrictedAndUnrestrictedRules) {
  const std::string same = R"({"type":"question","questions":[{"question":"a"},{"question":"a"}]})";
  const std::string sameLabel = Questions(1, ObjectOptions({"x", "x"}));
  const std::string sameLabelAcross =
      R"({"type":"question","questions":[{"question":"a","options":[{"label":"x"},{"label":"y"}]},{"question":"b","options":[{"label":"x"},{"label":"y"}]}]})";
  struct Case {
    const char* name;
    std::string metadata;
    bool restricted;
    bool unrestricted;
  };
  // Limits come in pairs, the last accepted value and the first refused one: 4 and 5 questions,
  // 65536 and 65537 bytes, depth 64 and 65. A changed comparison then breaks one of the two.
  const Case cases[] = {
      {"four questions", Questions(4, ObjectOptions({"a", "b"})), true, true},
      {"five questions", Questions(5, ObjectOptions({"a", "b"})), false, true},
      {"no options", Questions(1, "[]"), true, true},
      {"one option", Questions(1, ObjectOptions({"a"})), false, true},
      {"same question twice", same, false, true},
      {"same label in one question", sameLabel, false, true},
      {"same labels across questions", sameLabelAcross, true, true},
      {"plain-string options", Questions(1), false, true},
      {"blank question", R"({"type":"question","questions":[{"question":" \u3000"}]})", false,
       false},
      {"blank label", Questions(1, R"([{"label":"a"},{"label":"\t"}])"), false, false},
      {"no questions", R"({"type":"question","questions":[]})", false, false},
      {"type letter case", R"({"type":"Question","questions":[{"question":"a"}]})", false, false},
      {"not an object", R"(["question"])", false, false},
      {"empty", "", false, false},
      {"65536 bytes", OfSize(65536), true, true},
      {"65537 bytes", OfSize(65537), false, true},
      {"depth 64", OfDepth(64), true, true},
      {"depth 65", OfDepth(65), true, false},
      {"32 MiB", OfSize(kMaxUnrestrictedMetadataBytes), false, true},
      {"32 MiB and one byte", OfSize(kMaxUnrestrictedMetadataBytes + 1), false, false},
  };
  for (const Case& c : cases) {
    // The same text goes through both forms, so a rule that moves from one to the other shows up.
    for (bool unrestricted : {false, true}) {
      const bool want = unrestricted ? c.unrestricted : c.restricted;
      QuestionMetadata m;
      Status st = ReadQuestionMetadataWithPolicy(c.metadata, unrestricted, &m);
      EXPECT_EQ(st.ok(), want) << c.name << (unrestricted ? " (unrestricted)" : " (restricted)")
                               << (st.ok() ? "" : ": " + st.error().Text());
      if (!st.ok()) {
        EXPECT_TRUE(st.error().Is(ErrInvalid)) << c.name;
      }
    }
  }
}

// Mixes a string and an object in one list: the string turns into a label, and the object keeps
// its description.
TEST(QuestionMetadataTest, UnrestrictedStringOptionsBecomeLabels) {
  QuestionMetadata m;
  ZELNOR_ASSERT_OK(ReadQuestionMetadataWithPolicy(
      Questions(1, R"(["yes",{"label":"no","description":"d"}])"), true, &m));
  // The sizes are asserted, not just expected, because the lines below index into the vectors.
  ASSERT_EQ(m.Questions.size(), 1u);
  ASSERT_EQ(m.Questions[0].Options.size(), 2u);
  EXPECT_EQ(m.Questions[0].Options[0].Label, "yes");
  EXPECT_EQ(m.Questions[0].Options[1].Description, "d");
}

TEST(QuestionMetadataTest, UPlus0000IsRefusedAnywhere) {
  // jsonb cannot hold U+0000, and the pause activity shows the questions as jsonb.
  const std::string question = R"({"question":"q","options":[{"label":"a"},{"label":"b"}]})";
  // extra lands between "type" and "questions", so a non-empty one must bring its own trailing
  // comma.
  auto with = [](const std::string& item, const std::string& extra = "") {
    return R"({"type":"question",)" + extra + R"("questions":[)" + item + "]}";
  };
  struct Case {
    const char* name;
    std::string metadata;
    bool refused;
  };
  // The strings are raw, so the backslashes are those of the JSON text. An even run before u0000
  // is made of escaped backslashes and leaves plain letters; an odd run ends in a real escape. Two
  // and four are thus accepted, one and three refused.
  const Case cases[] = {
      {"question text", with(R"({"question":"Which\u0000style?"})"), true},
      {"option label", with(R"({"question":"q","options":[{"label":"a\u0000"},{"label":"b"}]})"),
       true},
      {"option description",
       with(R"({"question":"q","options":[{"label":"a","description":"\u0000"},{"label":"b"}]})"),
       true},
      {"another key's value", with(question, R"("note":"x\u0000",)"), true},
      {"another key's name", with(question, R"("n\u0000te":"x",)"), true},
      {"a nested string", with(question, R"("extra":{"list":["\u0000"]},)"), true},
      {"an unknown key of a question",
       with(R"({"question":"q","hint\u0000":1,"options":[{"label":"a"},{"label":"b"}]})"), true},
      {"an escaped backslash before u0000", with(R"({"question":"C:\\u0000"})"), false},
      {"two escaped backslashes", with(R"({"question":"\\\\u0000"})"), false},
      {"an escaped backslash, then the escape", with(R"({"question":"\\\u0000"})"), true},
      {"another control character", with(R"({"question":"a\u0001b"})"), false},
  };
  for (const Case& c : cases) {
    for (bool unrestricted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (unrestricted ? " (unrestricted)" : " (restricted)"));
      QuestionMetadata m;
      Status st = ReadQuestionMetadataWithPolicy(c.metadata, unrestricted, &m);
      EXPECT_EQ(!st.ok(), c.refused) << (st.ok() ? "" : st.error().Text());
      if (!st.ok()) EXPECT_TRUE(st.error().Is(ErrInvalid)) << st.error().Text();
      // A question call refuses the same metadata.
      Result<QuestionCall> call =
          newQuestionCall({"conv", "sess"}, {"ask-1", "approval"}, c.metadata, unrestricted);
      // newQuestionCall checks the canonical text and the reader the received one, so this also
      // shows that an escape is still found after canonicalisation.
      EXPECT_EQ(!call.has_value(), c.refused);
      if (!call) EXPECT_TRUE(call.error().Is(ErrInvalid)) << call.error().Text();
    }
  }
  // Plain-string options of the unrestricted form are checked as received.
  QuestionMetadata m;
  Status st = ReadQuestionMetadataWithPolicy(with(R"({"question":"q","options":["a\u0000","b"]})"),
                                             true, &m);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrInvalid));
}

// Changing the questions keeps the id, while changing the session gives another one.
TEST(QuestionCallTest, IdDependsOnSessionAndCallOnly) {
  const Session s1{"conv", "sess-1"}, s2{"conv", "sess-2"};
  const PendingCall call{"ask-1", "approval"};
  const std::string metadata = Questions(1, ObjectOptions({"a", "b"}));
  Result<QuestionCall> a = newQuestionCall(s1, call, metadata);
  ZELNOR_ASSERT_OK(a);
  EXPECT_EQ(a->ID, questionID(s1, "ask-1"));
  EXPECT_TRUE(a->ID.starts_with("question_"));
  // 9 characters for "question_" and 64 for the digest.
  EXPECT_EQ(a->ID.size(), 9u + 64u);
  EXPECT_EQ(newQuestionCall(s1, call, Questions(2, ObjectOptions({"c", "d"})))->ID, a->ID);
  EXPECT_NE(newQuestionCall(s2, call, metadata)->ID, a->ID);
  // The calls above leave out the last argument, which selects the restricted form.
  EXPECT_FALSE(a->Unrestricted);

  // The metadata is kept canonical, as received (not the rewriting of string options).
  Result<QuestionCall> loose = newQuestionCall(s1, call, " " + Questions(5) + " ", true);
  ZELNOR_ASSERT_OK(loose);
  // The outer spaces are gone, but the options are still plain strings. Five questions with such
  // options pass because the call is unrestricted.
  EXPECT_EQ(loose->Metadata.bytes, *CanonicalJSON(Questions(5)));
  EXPECT_TRUE(loose->Unrestricted);
}

TEST(QuestionCallTest, RefusesWrongShapes) {
  const Session s{"conv", "sess"};
  const std::string metadata = Questions(1, ObjectOptions({"a", "b"}));
  struct Case {
    const char* name;
    Session session;
    PendingCall call;
    std::string metadata;
    bool unrestricted;
  };
  // The first four cases use metadata that is valid, so only the session or the call can cause the
  // refusal. The last one is 200000 bytes, well under the size cap, so its depth is what gets it
  // refused, before a parser has to descend into it.
  const Case cases[] = {
      {"kind call", s, {"ask-1", "call"}, metadata, false},
      {"kind letter case", s, {"ask-1", "Approval"}, metadata, false},
      {"padded call id", s, {" ask-1", "approval"}, metadata, false},
      {"blank session", {"conv", " "}, {"ask-1", "approval"}, metadata, false},
      {"trailing data", s, {"ask-1", "approval"}, metadata + "{}", false},
      {"duplicate key", s, {"ask-1", "approval"}, R"({"type":"question","type":"question"})", true},
      {"over 64 KiB restricted", s, {"ask-1", "approval"}, OfSize(65537), false},
      {"over 32 MiB unrestricted",
       s,
       {"ask-1", "approval"},
       OfSize(kMaxUnrestrictedMetadataBytes + 1),
       true},
      {"deep unrestricted",
       s,
       {"ask-1", "approval"},
       std::string(100000, '[') + std::string(100000, ']'),
       true},
  };
  for (const Case& c : cases) {
    Result<QuestionCall> got = newQuestionCall(c.session, c.call, c.metadata, c.unrestricted);
    // Stops the test here when a result holds a value, because the next line reads its error.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().Is(ErrInvalid)) << c.name << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace zelnor::nativeprotocol
