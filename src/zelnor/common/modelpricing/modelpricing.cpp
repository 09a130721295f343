/*
 * Maps pricing, routing and campaign records to JSON, and decodes rules, campaigns and audiences
 * under stricter rules than the rest. Each record type declares its keys once, and that one table
 * serves both writing and reading. A strict decode from text enters through a codec at the end,
 * parses the value's own bytes, then comes back through the same codec with a fresh state to fill
 * the struct from the parsed value. A value with no source text skips the parsing and takes that
 * last step directly. The tables and the two patterns are shared, built on first use and never
 * destroyed.
 */
#include "zelnor/common/modelpricing/modelpricing.h"

#include "zelnor/base/json/reader.h"
#include "zelnor/base/strings.h"
#include "zelnor/common/modelpricing/modelpricing_internal.h"

namespace zelnor::common::modelpricing {

using json::kOmitEmpty;

// ---- declarations
// -------------------------------------------------------------------------------------

const json::Record<Rounding>& Rounding::JsonRecord() {
  // The static reference is initialised once, on the first call, and the language makes that safe
  // when several threads arrive together. The object is deliberately never deleted, so a caller
  // running during program exit can't meet a destroyed table. The other JsonRecord methods follow
  // the same scheme.
  static const auto& r = *new auto(json::Record<Rounding>("Rounding")
                                       .Field("mode", &Rounding::Mode)
                                       .Field("step", &Rounding::Step, kOmitEmpty)
                                       .Field("stage", &Rounding::Stage, kOmitEmpty));
  return r;
}

// Both roundings are optional, so a policy without one differs from a policy holding a Rounding
// whose strings are empty. Component has the same two keys, so a rounding can be given at either
// level; this table doesn't decide which one wins.
const json::Record<UsagePolicy>& UsagePolicy::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<UsagePolicy>("UsagePolicy")
                    .Field("strategy", &UsagePolicy::Strategy)
                    .Field("quantity_basis", &UsagePolicy::QuantityBasis, kOmitEmpty)
                    .Field("quantity_unit", &UsagePolicy::QuantityUnit, kOmitEmpty)
                    .Field("quantity_rounding", &UsagePolicy::QuantityRounding, kOmitEmpty)
                    .Field("amount_rounding", &UsagePolicy::AmountRounding, kOmitEmpty));
  return r;
}

// Limits and prices are strings, which keeps the decimal digits as written instead of passing them
// through floating point. It also separates unset from zero: an empty minimum_units is left out,
// while "0" is written. A false multiply_by_output_count is left out as well, so an explicit false
// and a missing key become the same after a round trip.
const json::Record<Component>& Component::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<Component>("Component")
          .Field("id", &Component::ID)
          .Field("quantity_basis", &Component::QuantityBasis, kOmitEmpty)
          .Field("unit_size", &Component::UnitSize)
          .Field("unit_price_credit_cent", &Component::UnitPriceCreditCent)
          .Field("quantity_rounding", &Component::QuantityRounding, kOmitEmpty)
          .Field("amount_rounding", &Component::AmountRounding, kOmitEmpty)
          .Field("included_units", &Component::IncludedUnits, kOmitEmpty)
          .Field("minimum_units", &Component::MinimumUnits, kOmitEmpty)
          .Field("maximum_units", &Component::MaximumUnits, kOmitEmpty)
          .Field("minimum_credit_cent", &Component::MinimumCreditCent, kOmitEmpty)
          .Field("cap_credit_cent", &Component::CapCreditCent, kOmitEmpty)
          .Field("multiply_by_output_count", &Component::MultiplyByOutputCount, kOmitEmpty));
  return r;
}

// A strict decode refuses keys that are not declared here, so a new key has to be added to this
// table before any document may carry it. Selector is optional and always written, so an absent
// one appears as null, unlike the selector of a Campaign, which is dropped when empty.
const json::Record<Rule>& Rule::JsonRecord() {
  static const auto& r = *new auto(json::Record<Rule>("Rule")
                                       .Field("id", &Rule::ID)
                                       .Field("rule_group_id", &Rule::RuleGroupID, kOmitEmpty)
                                       .Field("ability_key", &Rule::AbilityKey)
                                       .Field("operation", &Rule::Operation)
                                       .Field("valid_from", &Rule::ValidFrom, kOmitEmpty)
                                       .Field("valid_to", &Rule::ValidTo, kOmitEmpty)
                                       .Field("selector", &Rule::Selector)
                                       .Field("priority", &Rule::Priority)
                                       .Field("usage_policy", &Rule::UsagePolicy)
                                       .Field("components", &Rule::Components));
  return r;
}

const json::Record<RoutingRef>& RoutingRef::JsonRecord() {
  static const auto& r = *new auto(json::Record<RoutingRef>("RoutingRef")
                                       .Field("id", &RoutingRef::ID)
                                       .Field("revision", &RoutingRef::Revision));
  return r;
}

// For ID "basic" and revision 3 the key is "basic@3". Two different refs can't share a key, even
// if an ID contains "@": the revision never does, so it is always the part after the last "@".
std::string RoutingRef::Key() const { return ID + "@" + std::to_string(Revision); }

const json::Record<PolicyCheck>& PolicyCheck::JsonRecord() {
  static const auto& r = *new auto(json::Record<PolicyCheck>("PolicyCheck")
                                       .Field("id", &PolicyCheck::ID)
                                       .Field("policy_ref", &PolicyCheck::PolicyRef));
  return r;
}

// The type nests through its own two lists, so a gate expression is a tree whose checks sit in the
// nodes. Building this table doesn't recurse, because it stores member pointers and not nested
// tables.
const json::Record<GateNode>& GateNode::JsonRecord() {
  static const auto& r = *new auto(json::Record<GateNode>("GateNode")
                                       .Field("all", &GateNode::All, kOmitEmpty)
                                       .Field("any", &GateNode::Any, kOmitEmpty)
                                       .Field("check", &GateNode::Check, kOmitEmpty));
  return r;
}

// The expression is always written, even when it is an empty node, while an empty on_error is left
// out and so reads back as an empty string.
const json::Record<RoutingGate>& RoutingGate::JsonRecord() {
  static const auto& r = *new auto(json::Record<RoutingGate>("RoutingGate")
                                       .Field("schema_version", &RoutingGate::SchemaVersion)
                                       .Field("on_error", &RoutingGate::OnError, kOmitEmpty)
                                       .Field("expression", &RoutingGate::Expression));
  return r;
}

// Object and Array hold further specs, so a template can nest freely. Both are plain containers,
// so in memory an empty list can't be told from a missing one. Literal keeps raw JSON, so it can
// hold a value of any JSON type.
const json::Record<ValueSpec>& ValueSpec::JsonRecord() {
  static const auto& r = *new auto(json::Record<ValueSpec>("ValueSpec")
                                       .Field("literal", &ValueSpec::Literal, kOmitEmpty)
                                       .Field("from", &ValueSpec::From, kOmitEmpty)
                                       .Field("object", &ValueSpec::Object, kOmitEmpty)
                                       .Field("array", &ValueSpec::Array, kOmitEmpty)
                                       .Field("missing", &ValueSpec::Missing, kOmitEmpty));
  return r;
}

// Body is optional where the two maps are not, so having no body stays distinct from having a body
// whose spec is empty.
const json::Record<RoutingMapping>& RoutingMapping::JsonRecord() {
  static const auto& r = *new auto(json::Record<RoutingMapping>("RoutingMapping")
                                       .Field("query", &RoutingMapping::Query, kOmitEmpty)
                                       .Field("headers", &RoutingMapping::Headers, kOmitEmpty)
                                       .Field("body", &RoutingMapping::Body, kOmitEmpty));
  return r;
}

// One type serves for both the inner nodes, which group predicates in All and Any, and the leaves,
// which use path, type, op and value. Unused members are left out, so a leaf is written without
// empty lists.
const json::Record<RoutingPredicate>& RoutingPredicate::JsonRecord() {
  static const auto& r = *new auto(json::Record<RoutingPredicate>("RoutingPredicate")
                                       .Field("all", &RoutingPredicate::All, kOmitEmpty)
                                       .Field("any", &RoutingPredicate::Any, kOmitEmpty)
                                       .Field("path", &RoutingPredicate::Path, kOmitEmpty)
                                       .Field("type", &RoutingPredicate::Type, kOmitEmpty)
                                       .Field("op", &RoutingPredicate::Op, kOmitEmpty)
                                       .Field("value", &RoutingPredicate::Value, kOmitEmpty));
  return r;
}

const json::Record<RoutingResponse>& RoutingResponse::JsonRecord() {
  static const auto& r = *new auto(json::Record<RoutingResponse>("RoutingResponse")
                                       .Field("assert", &RoutingResponse::Assert)
                                       .Field("evidence", &RoutingResponse::Evidence, kOmitEmpty));
  return r;
}

// A policy names its connection by ID and revision and doesn't contain it, so several policies can
// share one connection. Disabled is written only when true, which makes a missing key mean
// enabled.
const json::Record<RoutingPolicy>& RoutingPolicy::JsonRecord() {
  static const auto& r = *new auto(json::Record<RoutingPolicy>("RoutingPolicy")
                                       .Field("id", &RoutingPolicy::ID)
                                       .Field("revision", &RoutingPolicy::Revision)
                                       .Field("schema_version", &RoutingPolicy::SchemaVersion)
                                       .Field("name", &RoutingPolicy::Name)
                                       .Field("disabled", &RoutingPolicy::Disabled, kOmitEmpty)
                                       .Field("connection_ref", &RoutingPolicy::ConnectionRef)
                                       .Field("request", &RoutingPolicy::Request)
                                       .Field("response", &RoutingPolicy::Response));
  return r;
}

// None of these keys is left out when empty, so a zero timeout or byte limit appears in the
// document as 0 and an absent status list as null.
const json::Record<RoutingTransport>& RoutingTransport::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<RoutingTransport>("RoutingTransport")
                    .Field("origin", &RoutingTransport::Origin)
                    .Field("path", &RoutingTransport::Path)
                    .Field("method", &RoutingTransport::Method)
                    .Field("success_statuses", &RoutingTransport::SuccessStatuses)
                    .Field("timeout_ms", &RoutingTransport::TimeoutMS)
                    .Field("max_response_bytes", &RoutingTransport::MaxResponseBytes)
                    .Field("redirects", &RoutingTransport::Redirects));
  return r;
}

const json::Record<RoutingAuth>& RoutingAuth::JsonRecord() {
  static const auto& r = *new auto(json::Record<RoutingAuth>("RoutingAuth")
                                       .Field("type", &RoutingAuth::Type)
                                       .Field("header", &RoutingAuth::Header, kOmitEmpty)
                                       .Field("secret_ref", &RoutingAuth::SecretRef, kOmitEmpty));
  return r;
}

const json::Record<RoutingRetry>& RoutingRetry::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<RoutingRetry>("RoutingRetry").Field("max_attempts", &RoutingRetry::MaxAttempts));
  return r;
}

// The two allow lists are optional and always written, so a null list and an empty one remain
// different values. As with policies, a missing disabled key means enabled.
const json::Record<RoutingConnection>& RoutingConnection::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<RoutingConnection>("RoutingConnection")
                    .Field("id", &RoutingConnection::ID)
                    .Field("revision", &RoutingConnection::Revision)
                    .Field("schema_version", &RoutingConnection::SchemaVersion)
                    .Field("name", &RoutingConnection::Name)
                    .Field("provider", &RoutingConnection::Provider)
                    .Field("transport", &RoutingConnection::Transport)
                    .Field("auth", &RoutingConnection::Auth)
                    .Field("allowed_request_headers", &RoutingConnection::AllowedRequestHeaders)
                    .Field("allowed_context_fields", &RoutingConnection::AllowedContextFields)
                    .Field("retry", &RoutingConnection::Retry)
                    .Field("disabled", &RoutingConnection::Disabled, kOmitEmpty));
  return r;
}

// Policies and connections lie side by side and are joined only through each policy's
// connection_ref. The checksum is plain data at this level: it is neither computed nor compared
// here.
const json::Record<RoutingBundle>& RoutingBundle::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<RoutingBundle>("RoutingBundle")
                    .Field("pricing_version_id", &RoutingBundle::PricingVersionID)
                    .Field("pricing_version_no", &RoutingBundle::PricingVersionNo)
                    .Field("policies", &RoutingBundle::Policies)
                    .Field("connections", &RoutingBundle::Connections)
                    .Field("checksum", &RoutingBundle::Checksum));
  return r;
}

// A zero http_status or duration_ms is left out, so a check that took 0 ms is written just like
// one with no duration recorded. State, source and both refs are always present, even when they
// hold defaults.
const json::Record<RoutingFact>& RoutingFact::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<RoutingFact>("RoutingFact")
                    .Field("missing_fields", &RoutingFact::MissingFields, kOmitEmpty)
                    .Field("policy_checksum", &RoutingFact::PolicyChecksum, kOmitEmpty)
                    .Field("connection_checksum", &RoutingFact::ConnectionChecksum, kOmitEmpty)
                    .Field("state", &RoutingFact::State)
                    .Field("policy_ref", &RoutingFact::PolicyRef)
                    .Field("connection_ref", &RoutingFact::ConnectionRef)
                    .Field("source", &RoutingFact::Source)
                    .Field("safe_reason", &RoutingFact::SafeReason, kOmitEmpty)
                    .Field("http_status", &RoutingFact::HTTPStatus, kOmitEmpty)
                    .Field("duration_ms", &RoutingFact::DurationMS, kOmitEmpty)
                    .Field("observed_at", &RoutingFact::ObservedAt)
                    .Field("evidence", &RoutingFact::Evidence, kOmitEmpty));
  return r;
}

// Not needs the Recursive wrapper because a struct can't contain itself by value, while the
// vectors may hold the incomplete type. An empty wrapper counts as empty for its codec, so the key
// disappears instead of being written as null.
const json::Record<Audience>& Audience::JsonRecord() {
  static const auto& r = *new auto(json::Record<Audience>("Audience")
                                       .Field("all", &Audience::All, kOmitEmpty)
                                       .Field("any", &Audience::Any, kOmitEmpty)
                                       .Field("not", &Audience::Not, kOmitEmpty)
                                       .Field("field", &Audience::Field, kOmitEmpty)
                                       .Field("op", &Audience::Op, kOmitEmpty)
                                       .Field("value", &Audience::Value, kOmitEmpty));
  return r;
}

const json::Record<Effect>& Effect::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Effect>("Effect")
                    .Field("type", &Effect::Type)
                    .Field("component_id", &Effect::ComponentID, kOmitEmpty)
                    .Field("value_credit_cent", &Effect::ValueCreditCent, kOmitEmpty)
                    .Field("bps", &Effect::Bps, kOmitEmpty));
  return r;
}

const json::Record<Stacking>& Stacking::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Stacking>("Stacking")
                    .Field("campaigns", &Stacking::Campaigns, kOmitEmpty)
                    .Field("with_membership_discount", &Stacking::WithMembershipDiscount));
  return r;
}

// The start and end times are plain members and always written, unlike the optional validity times
// of a Rule. A campaign without a routing gate omits that key altogether.
const json::Record<Campaign>& Campaign::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Campaign>("Campaign")
                    .Field("routing_gate", &Campaign::RoutingGate, kOmitEmpty)
                    .Field("id", &Campaign::ID)
                    .Field("name", &Campaign::Name, kOmitEmpty)
                    .Field("target_rules", &Campaign::TargetRules)
                    .Field("selector", &Campaign::Selector, kOmitEmpty)
                    .Field("start_at", &Campaign::StartAt)
                    .Field("end_at", &Campaign::EndAt)
                    .Field("audience", &Campaign::Audience)
                    .Field("effect", &Campaign::Effect)
                    .Field("selection_mode", &Campaign::SelectionMode, kOmitEmpty)
                    .Field("stacking", &Campaign::Stacking)
                    .Field("priority", &Campaign::Priority));
  return r;
}

// ---- strict decoding
// -----------------------------------------------------------------------------------

namespace {

// The value passed in first counts as depth 0, and scalars count like containers. With the limit
// at 32, 33 nested arrays pass if the innermost is empty, but a number inside it sits at depth 33
// and fails. The test comes before the descent, so the recursion stops after at most 34 calls,
// however deep the value is.
Status CheckDepth(const json::Value& v, int depth) {
  if (depth > kMaxDepth) return Error::New("JSON nesting exceeds limit");
  if (v.IsArray()) {
    for (const json::Value& item : v.Items()) {
      if (Status s = CheckDepth(item, depth + 1); !s) return Fail(s.error());
    }
  } else if (v.IsObject()) {
    for (const json::Member& m : v.Members()) {
      if (Status s = CheckDepth(m.value, depth + 1); !s) return Fail(s.error());
    }
  }
  return Ok();
}

// A name member that is JSON null.
Status CheckCampaignName(const json::Value& v) {
  // Other kinds of value pass here, since this check is only about the name; their shape is left
  // to the decoding that follows.
  if (!v.IsObject()) return Ok();
  for (const json::Member& m : v.Members()) {
    // Only a direct member of the campaign is looked at. A missing name and an empty string both
    // pass.
    if (m.key == "name" && m.value.IsNull()) {
      return Error::New("campaign name must be a string, not null");
    }
  }
  return Ok();
}

// The structural checks of one value: size, nesting, unique keys per object, nothing after it. The
// parsed value comes back for the final decoding.
Result<json::Value> StrictParse(std::string_view data) {
  // The limit is 8,388,608 bytes, and a text of exactly that size still passes. Testing it before
  // parsing bounds the work spent on oversized input.
  if (data.size() > kMaxDocumentBytes) return Fail(Error::New("JSON exceeds 8 MiB"));
  json::ReadOptions options;
  options.duplicates = json::Duplicates::kRefuseAll;
  // Containers down to depth 32 (33 levels); a container deeper than that fails while reading, and
  // a member of a container at depth 32 fails in CheckDepth below.
  options.max_depth = kMaxDepth + 1;
  // Trailing data is tolerated in this first pass so that faults inside the value are reported
  // first. For {"a":1,"a":2} x the error is the duplicate key, not the trailing text.
  options.allow_trailing = true;
  Result<json::Value> v = json::Parse(data, options);
  if (!v) {
    // The cast gives null when the error is not a ReadError, hence the null tests. Kinds without a
    // message of their own are passed on unchanged.
    const json::ReadError* re = v.error().As<json::ReadError>();
    if (re != nullptr && re->kind == json::ReadError::Kind::kDuplicate) {
      return Fail(Error::New("duplicate or invalid JSON key"));
    }
    if (re != nullptr && re->kind == json::ReadError::Kind::kDepth) {
      return Fail(Error::New("JSON nesting exceeds limit"));
    }
    return Fail(v.error());
  }
  if (Status s = CheckDepth(*v, 0); !s) return Fail(s.error());
  // The second parse differs only in refusing trailing data. {"a":1} x passes the first and fails
  // here. Its value is dropped, and the one from the first pass is returned.
  options.allow_trailing = false;
  if (Result<json::Value> whole = json::Parse(data, options); !whole) {
    const json::ReadError* re = whole.error().As<json::ReadError>();
    if (re != nullptr && re->kind == json::ReadError::Kind::kTrailing) {
      return Fail(Error::New("trailing JSON"));
    }
    return Fail(whole.error());
  }
  return v;
}

// The final decoding of a parsed value: numbers exact (kept as written until converted), undeclared
// keys refused.
template <class T>
Status DecodeStrict(const json::Value& v, T& out) {
  std::string go_type = json::Codec<T>::GoType();
  json::DecodeState st{json::kStrict, go_type, {}};
  // A null leaves out as it was and counts as success.
  if (v.IsNull()) return Ok();
  // This goes to the record table and not to Codec<T>::Decode, which itself ends up in this
  // function and would recurse without end.
  return T::JsonRecord().Decode(v, &out, st);
}

template <class T>
Status StrictDecodeText(std::string_view data, T* target) {
  Result<json::Value> v = StrictParse(data);
  if (!v) return Fail(v.error());
  std::string go_type = json::Codec<T>::GoType();
  // The state carries no source text, and the recursion depends on that: if SourceOf found bytes
  // in it, the codec would call strictDecode again, and so on forever. Without them the codec
  // takes its other branch, into the detail functions, which is also how the null name check
  // reaches campaigns read from text.
  json::DecodeState st{json::kStrict, go_type, {}};
  return json::Codec<T>::Decode(*v, *target, st);
}

}  // namespace

// Depth is counted from the value given, not from the document around it, so a nested value gets
// the full 32 levels for itself.
Status CheckNesting(const json::Value& value) { return CheckDepth(value, 0); }

Status strictDecode(std::string_view data, Rule* target) { return StrictDecodeText(data, target); }
Status strictDecode(std::string_view data, Campaign* target) {
  return StrictDecodeText(data, target);
}
Status strictDecode(std::string_view data, Audience* target) {
  return StrictDecodeText(data, target);
}

namespace detail {
// The record decodes straight into out, and nothing here restores the old contents if it fails
// midway. DecodeAudience behaves the same way; DecodeCampaign doesn't.
Status DecodeRule(const json::Value& v, Rule& out) {
  if (Status s = CheckDepth(v, 0); !s) return Fail(s.error());
  return DecodeStrict(v, out);
}
Status DecodeAudience(const json::Value& v, Audience& out) {
  if (Status s = CheckDepth(v, 0); !s) return Fail(s.error());
  return DecodeStrict(v, out);
}
Status DecodeCampaign(const json::Value& v, Campaign& out) {
  if (Status s = CheckDepth(v, 0); !s) return Fail(s.error());
  if (Status s = CheckCampaignName(v); !s) return Fail(s.error());
  // Decoding into a fresh campaign leaves out untouched on failure, and on success no member of an
  // earlier value survives. A null therefore resets out to a default campaign, whereas a rule or
  // an audience would keep its contents.
  Campaign decoded;
  if (Status s = DecodeStrict(v, decoded); !s) return Fail(s.error());
  out = std::move(decoded);
  return Ok();
}
}  // namespace detail

// ---- patterns
// ------------------------------------------------------------------------------------------

const Regex& decimalPattern() {
  // Accepts "0", "0.5" and "12.50". Refuses the empty string, signs, exponents, leading zeros as
  // in "01", and a point without digits on both sides, such as ".5" or "5.".
  static const Regex& pattern = *new Regex(Regex::MustCompile(R"(^(0|[1-9][0-9]*)(\.[0-9]+)?$)"));
  return pattern;
}

const Regex& routingNumericPattern() {
  // The same form with an optional minus, so "-0.5" and also "-0" match, while "+1" and "-01"
  // don't.
  static const Regex& pattern = *new Regex(Regex::MustCompile(R"(^-?(0|[1-9][0-9]*)(\.[0-9]+)?$)"));
  return pattern;
}

// Calling the getters is enough to compile the patterns, so that cost falls at start-up and not on
// the first match. Without this call they would still be compiled on first use.
void Init() {
  decimalPattern();
  routingNumericPattern();
}

}  // namespace zelnor::common::modelpricing

namespace zelnor::json {

using common::modelpricing::Audience;
using common::modelpricing::Campaign;
using common::modelpricing::Rule;

// Writing applies none of the strict checks, so a rule nested too deeply is only refused when it
// is read back.
Status Codec<Rule>::Encode(std::string& out, const Rule& v, const WriteOptions& o) {
  return Rule::JsonRecord().Encode(&v, out, o);
}
// Decoded from text, a rule (campaign, audience) reads its own bytes with the strict reader.
Status Codec<Rule>::Decode(const Value& v, Rule& out, DecodeState& st) {
  // Reading the bytes again is what catches repeated keys, which a parsed value may no longer
  // show. The call returns to this method with a state that has no source and then takes the
  // second branch.
  if (auto bytes = st.SourceOf(v)) return common::modelpricing::strictDecode(*bytes, &out);
  return common::modelpricing::detail::DecodeRule(v, out);
}

Status Codec<Campaign>::Encode(std::string& out, const Campaign& v, const WriteOptions& o) {
  return Campaign::JsonRecord().Encode(&v, out, o);
}
Status Codec<Campaign>::Decode(const Value& v, Campaign& out, DecodeState& st) {
  if (auto bytes = st.SourceOf(v)) return common::modelpricing::strictDecode(*bytes, &out);
  return common::modelpricing::detail::DecodeCampaign(v, out);
}

Status Codec<Audience>::Encode(std::string& out, const Audience& v, const WriteOptions& o) {
  return Audience::JsonRecord().Encode(&v, out, o);
}
Status Codec<Audience>::Decode(const Value& v, Audience& out, DecodeState& st) {
  // Audiences nest, so this also runs for the members of All, Any and Not. Each one counts its
  // depth from itself.
  if (auto bytes = st.SourceOf(v)) return common::modelpricing::strictDecode(*bytes, &out);
  return common::modelpricing::detail::DecodeAudience(v, out);
}

}  // namespace zelnor::json
