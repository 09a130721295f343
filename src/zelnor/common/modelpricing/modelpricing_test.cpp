/*
 * Tests the strict JSON decoder of rules, campaigns and audiences, the writing of these and the
 * routing records, and the two number patterns. Most decoding cases hand a text to strictDecode
 * and compare either the decoded fields or the exact error text, so a reworded message fails here.
 * Other cases put the same types inside a lenient container, where strictness has to come from the
 * types themselves. Limits are tested on both sides, with the largest accepted input next to one
 * just over it. Round trips check that numbers, null and empty lists come back out as they went
 * in.
 */
#include "zelnor/common/modelpricing/modelpricing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/common/modelpricing/modelpricing_internal.h"

namespace zelnor::common::modelpricing {
namespace {

// A complete valid rule, shared by several tests as the text they decode, extend or embed. Its
// numbers are chosen to show any conversion: 1.50 would lose its last zero as a double, and
// 12345678901234567890 exceeds int64 and has no exact double. The selector keys are deliberately
// out of byte order, which makes the sorting on output visible.
const char kRule[] =
    R"({"id":"r1","ability_key":"image.generate","operation":"create",)"
    R"("selector":{"model":"m1","n":1.50,"big":12345678901234567890},"priority":10,)"
    R"("usage_policy":{"strategy":"per_unit","quantity_rounding":{"mode":"ceil","step":"1"}},)"
    R"("components":[{"id":"c1","unit_size":"1","unit_price_credit_cent":"12.5"},)"
    R"({"id":"c2","unit_size":"1","unit_price_credit_cent":"3","multiply_by_output_count":true}]})";

// Wraps inner in the given number of arrays: Nested(2, "1") gives [[1]]. With the outermost array
// at level 0, the innermost lies at level levels - 1 and inner itself at level levels, which is
// the arithmetic behind the depth cases.
std::string Nested(int levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Decodes the shared rule, then writes it again and compares the whole text. Declared members come
// out in record order, while the selector's keys come out sorted (big, model, n). The absent
// amount rounding is left out, not written as null.
TEST(StrictDecode, Rule) {
  Rule rule;
  ZELNOR_ASSERT_OK(strictDecode(kRule, &rule));
  EXPECT_EQ(rule.ID, "r1");
  EXPECT_EQ(rule.Priority, 10);
  ASSERT_EQ(rule.Components->size(), 2u);
  EXPECT_TRUE((*rule.Components)[1].MultiplyByOutputCount);
  ASSERT_TRUE(rule.UsagePolicy.QuantityRounding.has_value());
  EXPECT_FALSE(rule.UsagePolicy.AmountRounding.has_value());
  // Numbers are kept as written.
  EXPECT_EQ(rule.Selector->at("n").bytes, "1.50");
  // Checked through the raw bytes because no 64-bit signed integer could hold this value.
  EXPECT_EQ(rule.Selector->at("big").bytes, "12345678901234567890");
  auto text = json::Marshal(rule);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"id":"r1","ability_key":"image.generate","operation":"create",)"
      R"("selector":{"big":12345678901234567890,"model":"m1","n":1.50},"priority":10,)"
      R"("usage_policy":{"strategy":"per_unit","quantity_rounding":{"mode":"ceil","step":"1"}},)"
      R"("components":[{"id":"c1","unit_size":"1","unit_price_credit_cent":"12.5"},)"
      R"({"id":"c2","unit_size":"1","unit_price_credit_cent":"3","multiply_by_output_count":true}]})");
}

// Pairs each refused input with its exact message, so the cases also fix which error is reported
// for a given defect. A repeated key is refused at the top level and inside usage_policy alike,
// and so is an undeclared key.
TEST(StrictDecode, Refusals) {
  const std::string rule = kRule;
  // The rule without its outer braces, so that a case can append one more member and close the
  // object again. Adding ,"priority":11 this way yields a rule that is well formed but has the key
  // twice.
  const std::string body = rule.substr(1, rule.size() - 2);
  struct Case {
    std::string input;
    std::string error;
  };
  // 1.0 is refused for an int64 although its value is whole: the written form decides, not the
  // value. Text after the rule is trailing JSON whether it could be parsed ({}) or not (x).
  const std::vector<Case> cases = {
      {"{" + body + R"(,"priority":11})", "duplicate or invalid JSON key"},
      {R"({"usage_policy":{"strategy":"a","strategy":"b"}})", "duplicate or invalid JSON key"},
      {"{" + body + R"(,"extra":true})", R"(json: unknown field "extra")"},
      {R"({"usage_policy":{"strategy":"a","surprise":1}})", R"(json: unknown field "surprise")"},
      {rule + " {}", "trailing JSON"},
      {rule + " x", "trailing JSON"},
      {R"({"priority":1.0})",
       "json: cannot unmarshal number 1.0 into Go struct field Rule.priority of type int64"},
      {R"({"priority":"1"})",
       "json: cannot unmarshal string into Go struct field Rule.priority of type int64"},
      {"[]", "json: cannot unmarshal array into Go value of type Rule"},
  };
  for (const Case& c : cases) {
    Rule r;
    Status st = strictDecode(c.input, &r);
    ASSERT_FALSE(st.ok()) << c.input;
    EXPECT_EQ(st.error().Text(), c.error) << c.input;
  }
  // Malformed JSON fails with the reader's own message.
  Rule r;
  // The value of id is absent, so the reader meets the closing brace where a value has to begin.
  Status st = strictDecode(R"({"id":})", &r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "invalid character '}' looking for beginning of value");
}

TEST(StrictDecode, UniquenessIsPerObject) {
  // The same key in two components, or in nested objects, is fine.
  Rule rule;
  // The key id occurs five times here, but never twice in one object: in the rule, in the
  // selector, in the selector's nested object and in each component. A check that kept one set of
  // keys for the whole document would refuse this.
  Status st = strictDecode(
      R"({"id":"x","selector":{"id":{"id":1}},"components":[{"id":"a"},{"id":"b"}]})", &rule);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ((*rule.Components)[1].ID, "b");
}

// Fixes the limit at 32 levels below the top and shows that scalars count as well. The inputs are
// arrays, which an audience cannot be decoded from, so every case fails and the message tells
// which check stopped it. The nesting error must win over the type error for the inputs that are
// too deep.
TEST(StrictDecode, Depth) {
  struct Case {
    std::string input;
    bool nesting_error;
  };
  const std::vector<Case> cases = {
      {Nested(33), false},      // the innermost array lies 32 levels below the top
      {Nested(34), true},       // 33 levels below
      {Nested(33, "1"), true},  // a number inside the thirty-third array
      {Nested(32, "1"), false}, {Nested(32, "{}"), false}, {Nested(32, R"({"a":1})"), true},
  };
  for (const Case& c : cases) {
    Audience a;
    Status st = strictDecode(c.input, &a);
    ASSERT_FALSE(st.ok());  // an array is no audience either way
    if (c.nesting_error) {
      EXPECT_EQ(st.error().Text(), "JSON nesting exceeds limit") << c.input;
    } else {
      EXPECT_EQ(st.error().Text(), "json: cannot unmarshal array into Go value of type Audience")
          << c.input;
    }
  }

  // Inside a real audience: its value member is one level below the audience.
  Audience a;
  // The value member is level 1, so the innermost of 32 arrays is level 32 and still allowed. One
  // more array reaches level 33 and is refused below.
  ZELNOR_ASSERT_OK(strictDecode(R"({"field":"f","value":)" + Nested(32) + "}", &a));
  EXPECT_EQ(a.Value.bytes, Nested(32));
  Status deep = strictDecode(R"({"field":"f","value":)" + Nested(33) + "}", &a);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "JSON nesting exceeds limit");
}

// Builds an audience of exactly 8388608 bytes by padding its field value, then adds one space. The
// space would be harmless after the object, so the second failure can come only from the size,
// which counts the whole input.
TEST(StrictDecode, SizeLimit) {
  const std::string head = R"({"field":")";
  const std::string tail = R"(","op":"eq"})";
  const std::string exact =
      head + std::string(kMaxDocumentBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 8u * 1024 * 1024);
  Audience a;
  Status st = strictDecode(exact, &a);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(a.Op, "eq");

  st = strictDecode(exact + " ", &a);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "JSON exceeds 8 MiB");
}

TEST(StrictDecode, Campaign) {
  // Left without its closing brace so that each case below can append a member or just close the
  // object.
  const std::string base =
      R"({"id":"c1","target_rules":["r1"],"start_at":"2026-01-01T00:00:00Z",)"
      R"("end_at":"2026-02-01T00:00:00Z","audience":{"any":[{"field":"plan","op":"eq","value":"pro"},)"
      R"({"not":{"field":"country","op":"in","value":["XX"]}}]},"effect":{"type":"percent_off","bps":1500},)"
      R"("stacking":{"with_membership_discount":true},"priority":3)";

  Campaign c;
  Status st = strictDecode(base + "}", &c);
  ZELNOR_ASSERT_OK(st);
  // A name that is absent decodes to the empty string; only an explicit null is refused further
  // down.
  EXPECT_EQ(c.Name, "");
  ASSERT_EQ(c.Audience.Any.size(), 2u);
  ASSERT_TRUE(c.Audience.Any[1].Not.has_value());
  EXPECT_EQ(c.Audience.Any[1].Not->Value.bytes, R"(["XX"])");
  EXPECT_EQ(c.Effect.Bps, 1500);
  EXPECT_FALSE(c.RoutingGate.has_value());

  auto text = json::Marshal(c);
  ASSERT_TRUE(text);
  // Writes the campaign and decodes it strictly again. This also proves that the writer emits no
  // key the strict decoder would refuse.
  Campaign back;
  ZELNOR_ASSERT_OK(strictDecode(*text, &back)) << *text;
  EXPECT_EQ(back, c);

  // A null name is refused, and the target is left as it was.
  Campaign untouched;
  // A marker value: if decoding wrote into the target before it failed, the id would read c1 or c
  // instead of keep.
  untouched.ID = "keep";
  st = strictDecode(base + R"(,"name": null })", &untouched);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "campaign name must be a string, not null");
  EXPECT_EQ(untouched.ID, "keep");

  // A nested audience decodes on its own, strictly.
  st = strictDecode(R"({"id":"c","audience":{"not":{"field":"f","extra":1}}})", &untouched);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), R"(json: unknown field "extra")");
  EXPECT_EQ(untouched.ID, "keep");
}

// A container with lists of rules and campaigns, declared here so that the records can be decoded
// through json::Unmarshal instead of strictDecode. It has no strict handling of its own, so any
// refusal inside a list element comes from the element's type.
struct PricingVersion {
  std::vector<Rule> Rules;
  std::vector<Campaign> Campaigns;
  static const json::Record<PricingVersion>& JsonRecord() {
    static const auto r = json::Record<PricingVersion>("PricingVersion")
                              .Field("rules", &PricingVersion::Rules)
                              .Field("campaigns", &PricingVersion::Campaigns);
    return r;
  }
};

// Checks that strictness travels with the types. The container may hold an undeclared key or
// repeat one, yet the same defects inside a rule, campaign or nested audience fail the whole
// decoding with the message strictDecode gives.
TEST(StrictDecode, InsideALargerDocument) {
  // The container decodes leniently (repeated keys: the last wins); each rule, campaign and
  // audience still reads its own bytes strictly.
  PricingVersion v;
  Status st = json::Unmarshal(R"({"rules":[)" + std::string(kRule) + R"(],"other":1})", &v);
  ZELNOR_ASSERT_OK(st);
  ASSERT_EQ(v.Rules.size(), 1u);
  EXPECT_EQ(v.Rules[0].Selector->at("n").bytes, "1.50");

  // A key repeated at the container's own level is the container's business.
  st = json::Unmarshal(R"({"rules":[],"rules":[{"id":"a"}]})", &v);
  ZELNOR_ASSERT_OK(st);
  // The second list replaces the first, and also the rule left in v by the decoding above.
  EXPECT_EQ(v.Rules.at(0).ID, "a");

  struct Case {
    std::string document;
    std::string error;
  };
  // The field value alone fills the 8 MiB, so the quotes, key and braces around it push the rule
  // over the cap.
  const std::string big_field(kMaxDocumentBytes, 'a');
  // In the selector case the depth is counted from the rule: selector is level 1, the value of k
  // level 2, and the innermost of the 32 arrays level 33, one beyond the limit.
  const std::vector<Case> cases = {
      {R"({"rules":[{"id":"a","bogus":1}]})", R"(json: unknown field "bogus")"},
      {R"({"campaigns":[{"id":"a","name":null}]})", "campaign name must be a string, not null"},
      {R"({"rules":[{"id":"a","id":"b"}]})", "duplicate or invalid JSON key"},
      {R"({"rules":[{"id":"a","usage_policy":{"strategy":"x","strategy":"y"}}]})",
       "duplicate or invalid JSON key"},
      {R"({"campaigns":[{"id":"c","audience":{"any":[{"op":"a","op":"b"}]}}]})",
       "duplicate or invalid JSON key"},
      {R"({"rules":[{"id":"a","selector":{"k":)" + Nested(32) + "}}]}",
       "JSON nesting exceeds limit"},
      // The cap counts the rule's bytes as written, white space included.
      {R"({"rules":[{"rule_group_id":")" + big_field + R"("}]})", "JSON exceeds 8 MiB"},
  };
  for (const Case& c : cases) {
    PricingVersion target;
    st = json::Unmarshal(c.document, &target);
    // Prints just the start of the document, since one case is larger than 8 MiB.
    ASSERT_FALSE(st.ok()) << c.document.substr(0, 200);
    EXPECT_EQ(st.error().Text(), c.error) << c.document.substr(0, 200);
  }

  // Exactly 8 MiB of rule, spaces included, is accepted.
  const std::string head = R"({ "rule_group_id":")";
  const std::string tail = R"(" })";
  const std::string rule =
      head + std::string(kMaxDocumentBytes - head.size() - tail.size(), 'g') + tail;
  // The document around the rule is longer than 8 MiB here and still accepted, so the cap applies
  // to the rule's own bytes and not to the container's.
  st = json::Unmarshal(R"({"rules":[)" + rule + "]}", &v);
  ZELNOR_ASSERT_OK(st);
  EXPECT_EQ(v.Rules.at(0).RuleGroupID.size(), kMaxDocumentBytes - head.size() - tail.size());

  // Decoded from a parsed value the bytes are gone: undeclared keys are still refused.
  auto parsed = json::Parse(R"({"rules":[{"id":"a","bogus":1}]})");
  ASSERT_TRUE(parsed);
  // The rule is built from an already parsed tree instead of text, so this check cannot depend on
  // the source bytes.
  st = json::FromValue(*parsed, &v);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), R"(json: unknown field "bogus")");
}

// Selector and components tell absent from empty, and both states must survive a round trip. They
// are written even when absent, as null, whereas other optional members simply disappear from the
// text.
TEST(Records, AlwaysWrittenListsAreNullWhenAbsent) {
  Rule rule;
  rule.ID = "r";
  auto text = json::Marshal(rule);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"id":"r","ability_key":"","operation":"","selector":null,"priority":0,)"
                   R"("usage_policy":{"strategy":""},"components":null})");

  // null reads back as absent, [] and {} as present and empty: each is written as it was read.
  for (const std::string doc : {R"({"id":"r","selector":null,"components":null})",
                                R"({"id":"r","selector":{},"components":[]})"}) {
    Rule back;
    ZELNOR_ASSERT_OK(strictDecode(doc, &back)) << doc;
    // Derives the expectation from the input: the document without null is the one with {} and [],
    // where both members must be present though empty.
    const bool empty = doc.find("null") == std::string::npos;
    EXPECT_EQ(back.Selector.has_value(), empty) << doc;
    EXPECT_EQ(back.Components.has_value(), empty) << doc;
    auto again = json::Marshal(back);
    ASSERT_TRUE(again);
    EXPECT_NE(again->find(empty ? R"("selector":{})" : R"("selector":null)"), std::string::npos)
        << *again;
    EXPECT_NE(again->find(empty ? R"("components":[]})" : R"("components":null})"),
              std::string::npos)
        << *again;
  }

  RoutingBundle bundle;
  EXPECT_EQ(*json::Marshal(bundle),
            R"({"pricing_version_id":"","pricing_version_no":0,"policies":null,"connections":null,)"
            R"("checksum":""})");
}

// Covers the routing records: the id@revision form of a reference key, a bundle that survives
// writing and reading, and the exact text of a facts map. Revision 0 stays in the key as P@0.
TEST(Routing, RefKeyAndRecords) {
  EXPECT_EQ((RoutingRef{"P", 12}).Key(), "P@12");
  EXPECT_EQ((RoutingRef{"P", 0}).Key(), "P@0");

  RoutingBundle bundle;
  bundle.PricingVersionID = "pv1";
  bundle.PricingVersionNo = 3;
  RoutingPolicy policy;
  policy.ID = "pol";
  policy.Revision = 2;
  policy.ConnectionRef = {"conn", 1};
  ValueSpec body;
  // Positional initialisation: the first value is the literal, the second is written as from, the
  // last as missing. An empty literal is left out of the text, as the expected body shows, so a
  // reordering of the members would break this.
  body.Object["user"] = ValueSpec{json::RawJSON{}, "ctx.user_id", {}, {}, "skip"};
  // The literal is raw JSON and must come out as 1.0, not 1.
  body.Array.push_back(ValueSpec{json::RawJSON{"1.0"}, "", {}, {}, ""});
  policy.Request.Body = body;
  policy.Response.Assert.All.push_back(
      RoutingPredicate{{}, {}, "$.ok", "bool", "eq", json::RawJSON{"true"}});
  bundle.Policies = std::vector<RoutingPolicy>{policy};
  RoutingConnection conn;
  conn.ID = "conn";
  conn.Transport.SuccessStatuses = std::vector<int64_t>{200, 204};
  conn.Auth = {"bearer", "Authorization", "secret://routing/conn"};
  bundle.Connections = std::vector<RoutingConnection>{conn};
  auto text = json::Marshal(bundle);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("body":{"object":{"user":{"from":"ctx.user_id","missing":"skip"}},)"
                       R"("array":[{"literal":1.0}]})"),
            std::string::npos)
      << *text;
  RoutingBundle back;
  ZELNOR_ASSERT_OK(json::Unmarshal(*text, &back));
  EXPECT_EQ(back, bundle);

  RoutingFacts facts;
  RoutingFact fact;
  fact.State = "passed";
  fact.PolicyRef = {"pol", 2};
  // 1767225600 seconds after the Unix epoch is 2026-01-01T00:00:00Z, the form expected below.
  fact.ObservedAt = Time::FromUnix(1767225600, 0);
  // The map key has the same form as RoutingRef::Key() for the policy reference set above. The
  // connection reference is left at its defaults and is still written, with an empty id and
  // revision 0.
  facts["pol@2"] = fact;
  EXPECT_EQ(*json::Marshal(facts),
            R"({"pol@2":{"state":"passed","policy_ref":{"id":"pol","revision":2},)"
            R"("connection_ref":{"id":"","revision":0},"source":"",)"
            R"("observed_at":"2026-01-01T00:00:00Z"}})");
}

TEST(Patterns, Numbers) {
  Init();
  for (const char* ok : {"0", "12", "12.50", "0.1"}) EXPECT_TRUE(decimalPattern().FullMatch(ok));
  // Each text breaks a different part of the pattern: a leading zero, a sign, an exponent, a point
  // without digits after it, a point without digits before it, and no digits at all.
  for (const char* bad : {"01", "-1", "1e3", "1.", ".5", ""}) {
    EXPECT_FALSE(decimalPattern().FullMatch(bad)) << bad;
  }
  EXPECT_TRUE(routingNumericPattern().FullMatch("-1.25"));
  EXPECT_FALSE(routingNumericPattern().FullMatch("--1"));
}

}  // namespace
}  // namespace zelnor::common::modelpricing
