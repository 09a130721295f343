/*
 * Tests the two raw readers of the start field and the function that builds a contract from two
 * contexts. Each has a table of inputs with an expected Outcome, and the reader tables also
 * compare the returned text byte for byte. Many inputs appear in both reader tables, and the rows
 * whose outcomes differ mark the difference between the strict and the merely decoding reader. A
 * last test shows that empty contract values are accepted at this stage.
 */
#include "zelnor/nativeprotocol/start_contract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/nativeprotocol/errors.h"

namespace zelnor::nativeprotocol {
namespace {

// All six keys in the order the record writes them. The accepted-contract table compares against a
// struct with the same values, so the two must be changed together.
constexpr std::string_view kContract =
    R"({"protocol":"native-members-v1","backend_lane":"environment=prod;runtime_queue=tob-native",)"
    R"("ap_base_url":"https://ap.example.test","ap_tenant_id":"tenant-1","ap_preset_id":"p-1",)"
    R"("allowed_tools":{"ask_user_question":"approval"}})";

// Inserts the field text unquoted, so the caller passes finished JSON: "null" gives a null member,
// not a string. The other member makes sure the readers pick out one key among several.
std::string ContextWith(std::string_view field) {
  return R"({"plom_billing_snapshot":{"v":1},"native_protocol_start":)" + std::string(field) + "}";
}

// kAbsent is a success holding nullopt, not an error. kConflict is used only for the accepted
// contract, since reading a single context has nothing to conflict with.
enum class Outcome { kAbsent, kPresent, kInvalid, kConflict };

TEST(NativeProtocolStartFieldTest, Table) {
  struct Case {
    std::string name;
    std::string context;
    Outcome outcome;
    std::string raw;  // kPresent: the value as written
  };
  // Note the two nulls: a null document has no field and is absent, while a null member is present
  // and returned as the text null. The array row shows that the key is looked up only at the top
  // level.
  const std::vector<Case> cases = {
      {"empty context", "", Outcome::kAbsent, ""},
      {"null", "null", Outcome::kAbsent, ""},
      {"object without the key", R"({"a":1})", Outcome::kAbsent, ""},
      {"empty object", "{}", Outcome::kAbsent, ""},
      {"value kept as written", R"({"native_protocol_start": {"b": 1e2, "a":[ ]}})",
       Outcome::kPresent, R"({"b": 1e2, "a":[ ]})"},
      {"null value", R"({"native_protocol_start":null})", Outcome::kPresent, "null"},
      {"string value", R"({"native_protocol_start":"x"})", Outcome::kPresent, R"("x")"},
      // Without the key the context only has to be an object: repeats elsewhere pass.
      {"repeated key without the field", R"({"a":1,"a":2})", Outcome::kAbsent, ""},
      {"repeated nested key without the field", R"({"a":{"b":1,"b":2}})", Outcome::kAbsent, ""},
      // With the key the whole context must be canonical JSON.
      {"repeated key with the field", R"({"a":1,"a":2,"native_protocol_start":{}})",
       Outcome::kInvalid, ""},
      {"repeated nested key with the field", R"({"a":{"b":1,"b":2},"native_protocol_start":{}})",
       Outcome::kInvalid, ""},
      {"repeated field", R"({"native_protocol_start":{},"native_protocol_start":{}})",
       Outcome::kInvalid, ""},
      {"not JSON", "{", Outcome::kInvalid, ""},
      {"trailing data", R"({"a":1} {})", Outcome::kInvalid, ""},
      {"array", R"([{"native_protocol_start":{}}])", Outcome::kInvalid, ""},
      {"string", R"("native_protocol_start")", Outcome::kInvalid, ""},
      {"number", "1", Outcome::kInvalid, ""},
      {"blank", "  ", Outcome::kInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::string>> field = NativeProtocolStartField(c.context);
    switch (c.outcome) {
      case Outcome::kAbsent:
        ZELNOR_ASSERT_OK(field);
        EXPECT_FALSE(field->has_value());
        break;
      case Outcome::kPresent:
        ZELNOR_ASSERT_OK(field);
        ASSERT_TRUE(field->has_value());
        EXPECT_EQ(**field, c.raw);
        break;
      // Stands for kInvalid, the only other outcome in this table.
      default:
        ASSERT_FALSE(field.has_value());
        EXPECT_TRUE(field.error().Is(ErrInvalid)) << field.error().Text();
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the message begins with this prefix.
        EXPECT_EQ(field.error().Text().rfind("invalid native protocol fact", 0), 0u);
    }
  }
}

TEST(NativeProtocolStartEnvelopeTest, Table) {
  struct Case {
    std::string name;
    std::string context;
    Outcome outcome;
    std::string raw;  // kPresent: the value as written
  };
  // Three rows turn out differently from NativeProtocolStartField: empty bytes are invalid instead
  // of absent, and a repeated key, whether elsewhere or the field itself, is accepted instead of
  // refused. With the field given as 1 and then 2, the text returned is 2.
  const std::vector<Case> cases = {
      {"empty object", "{}", Outcome::kAbsent, ""},
      {"null document", "null", Outcome::kAbsent, ""},
      {"object without the key", R"({"a":1})", Outcome::kAbsent, ""},
      {"null value", R"({"native_protocol_start":null})", Outcome::kPresent, "null"},
      {"value kept as written", R"({"native_protocol_start" : {"b": 1e2,  "a":[ ]} })",
       Outcome::kPresent, R"({"b": 1e2,  "a":[ ]})"},
      {"escapes kept", R"({"native_protocol_start":"\u003c\u00e9"})", Outcome::kPresent,
       R"("\u003c\u00e9")"},
      // Decoding only: repeats are allowed and the last one counts.
      {"repeated key elsewhere", R"({"a":1,"a":2,"native_protocol_start":{}})", Outcome::kPresent,
       "{}"},
      {"repeated field", R"({"native_protocol_start":1,"native_protocol_start":2})",
       Outcome::kPresent, "2"},
      {"array", "[]", Outcome::kInvalid, ""},
      {"empty bytes", "", Outcome::kInvalid, ""},
      {"not JSON", "{", Outcome::kInvalid, ""},
      {"trailing data", R"({"a":1} {})", Outcome::kInvalid, ""},
      {"string", R"("native_protocol_start")", Outcome::kInvalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::string>> field = NativeProtocolStartEnvelope(c.context);
    switch (c.outcome) {
      case Outcome::kAbsent:
        ZELNOR_ASSERT_OK(field);
        EXPECT_FALSE(field->has_value());
        break;
      case Outcome::kPresent:
        ZELNOR_ASSERT_OK(field);
        ASSERT_TRUE(field->has_value());
        EXPECT_EQ(**field, c.raw);
        break;
      default:
        ASSERT_FALSE(field.has_value());
        EXPECT_TRUE(field.error().Is(ErrInvalid)) << field.error().Text();
    }
  }
}

// Covers the order of the checks: reading each context, presence in both, equality, and last the
// decoding of the frozen value.
TEST(NativeProtocolAcceptedStartContractTest, Table) {
  const std::string with = ContextWith(kContract);
  // The same six members as kContract in another order and with added spaces. It must count as
  // equal, which a plain comparison of bytes would not allow.
  const std::string reordered =
      ContextWith(R"({"allowed_tools": {"ask_user_question": "approval"}, "ap_preset_id": "p-1",)"
                  R"( "ap_tenant_id": "tenant-1", "ap_base_url": "https://ap.example.test",)"
                  R"( "backend_lane": "environment=prod;runtime_queue=tob-native",)"
                  R"( "protocol": "native-members-v1"})");
  struct Case {
    std::string name;
    std::string frozen;
    std::string accepted;
    Outcome outcome;
  };
  // Rows about a bad contract pass the same context twice, so that presence and equality hold and
  // only the decoding can refuse it. The row with a repeated key has equal contracts but an
  // accepted context that is not canonical, so it ends as invalid before the comparison. The row
  // with another preset differs from kContract only in p-2.
  const std::vector<Case> cases = {
      {"neither context", "", R"({"x":1})", Outcome::kAbsent},
      {"both without the field", R"({"a":1})", R"({"b":2})", Outcome::kAbsent},
      {"same context twice", with, with, Outcome::kPresent},
      {"same field, other spacing and order", with, reordered, Outcome::kPresent},
      {"same field, other members around it", with,
       R"({"native_protocol_start":)" + std::string(kContract) + R"(,"observations":[1]})",
       Outcome::kPresent},
      {"only in the accepted context", R"({"a":1})", with, Outcome::kConflict},
      {"only in the frozen context", with, "", Outcome::kConflict},
      {"different preset", with,
       ContextWith(R"({"protocol":"native-members-v1","backend_lane":"environment=prod;)"
                   R"(runtime_queue=tob-native","ap_base_url":"https://ap.example.test",)"
                   R"("ap_tenant_id":"tenant-1","ap_preset_id":"p-2",)"
                   R"("allowed_tools":{"ask_user_question":"approval"}})"),
       Outcome::kConflict},
      {"frozen context not an object", "[]", with, Outcome::kInvalid},
      {"accepted context with a repeated key", with,
       R"({"a":1,"a":1,"native_protocol_start":)" + std::string(kContract) + "}",
       Outcome::kInvalid},
      {"extra key", ContextWith(R"({"protocol":"native-members-v1","extra":1})"),
       ContextWith(R"({"protocol":"native-members-v1","extra":1})"), Outcome::kInvalid},
      {"key in capitals", ContextWith(R"({"Protocol":"native-members-v1"})"),
       ContextWith(R"({"Protocol":"native-members-v1"})"), Outcome::kInvalid},
      {"null contract", ContextWith("null"), ContextWith("null"), Outcome::kInvalid},
      {"contract of another type", ContextWith("[1]"), ContextWith("[1]"), Outcome::kInvalid},
      {"field of another type", ContextWith(R"({"allowed_tools":["a"]})"),
       ContextWith(R"({"allowed_tools":["a"]})"), Outcome::kInvalid},
      {"tool kind of another type", ContextWith(R"({"allowed_tools":{"a":1}})"),
       ContextWith(R"({"allowed_tools":{"a":1}})"), Outcome::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<NativeProtocolStartContract>> contract =
        NativeProtocolAcceptedStartContract(c.frozen, c.accepted);
    switch (c.outcome) {
      case Outcome::kAbsent:
        ZELNOR_ASSERT_OK(contract);
        EXPECT_FALSE(contract->has_value());
        break;
      case Outcome::kPresent:
        ZELNOR_ASSERT_OK(contract);
        ASSERT_TRUE(contract->has_value());
        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments. Each present row must give this same contract, whatever the layout of
        // its accepted context.
        EXPECT_EQ(**contract,
                  (NativeProtocolStartContract{"native-members-v1",
                                               "environment=prod;runtime_queue=tob-native",
                                               "https://ap.example.test",
                                               "tenant-1",
                                               "p-1",
                                               {{"ask_user_question", "approval"}}}));
        break;
      case Outcome::kInvalid:
        ASSERT_FALSE(contract.has_value());
        EXPECT_TRUE(contract.error().Is(ErrInvalid)) << contract.error().Text();
        break;
      case Outcome::kConflict:
        ASSERT_FALSE(contract.has_value());
        EXPECT_TRUE(contract.error().Is(ErrConflict)) << contract.error().Text();
        // The two kinds must stay distinct, so that a caller testing for ErrInvalid does not also
        // catch a conflict.
        EXPECT_FALSE(contract.error().Is(ErrInvalid));
        break;
    }
  }
}

TEST(NativeProtocolAcceptedStartContractTest, ContractValuesAreNotCheckedHere) {
  // The binding built from the contract checks its values; the contract only has to decode.
  const std::string context = ContextWith(R"({"protocol":"","allowed_tools":{}})");
  // Passing one context as both frozen and accepted is how a run's own contract is read, since the
  // comparison then holds trivially.
  Result<std::optional<NativeProtocolStartContract>> contract =
      NativeProtocolAcceptedStartContract(context, context);
  ZELNOR_ASSERT_OK(contract);
  ASSERT_TRUE(contract->has_value());
  // The four keys missing from the context leave their members empty, so the result equals a
  // default contract.
  EXPECT_EQ(**contract, NativeProtocolStartContract{});
  Result<std::string> text = json::Marshal(**contract);
  ZELNOR_ASSERT_OK(text);
  // Writing fills in all six keys, with the empty tool map as {} and not null, so the text is
  // longer than the one that was read.
  EXPECT_EQ(*text, R"({"protocol":"","backend_lane":"","ap_base_url":"","ap_tenant_id":"",)"
                   R"("ap_preset_id":"","allowed_tools":{}})");
}

}  // namespace
}  // namespace zelnor::nativeprotocol
