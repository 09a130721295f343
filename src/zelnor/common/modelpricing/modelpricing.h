// The JSON records of versioned pricing documents: rules that price an ability and operation by
// components, promotional campaigns with audiences and effects, and the routing bundle of policies
// and connections that can gate a campaign on an outside check. Amounts and quantities are decimal
// strings.
//
// Rules, campaigns and audiences decode themselves strictly wherever they occur (strictDecode): at
// most 8 MiB, nesting at most 32 levels below the value, each key once per object, nothing after
// the value, numbers exact, undeclared keys refused. The other records decode in the ordinary way
// of their container. Inside a larger document decoded from text (json::Unmarshal) each rule,
// campaign and audience is read again from its own bytes by the same strict reader, whatever
// policy read the container. Decoded from an already parsed json::Value (json::FromValue) the bytes
// are gone: then the nesting, the undeclared keys and a campaign's null name are still checked, but
// repeated keys only as far as the container's reader refused them.
//
// Lists and maps that are always written are nullable (absent is null, as Go writes a nil slice).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"
#include "zelnor/base/regex.h"
#include "zelnor/base/time.h"

namespace zelnor::common::modelpricing {

// An optional value of a record's own type (a recursive member): empty or one value, copied deeply.
template <class T>
class Recursive {
 public:
  Recursive() = default;
  explicit Recursive(T value) : p_(std::make_shared<T>(std::move(value))) {}
  Recursive(const Recursive& o) : p_(o.p_ ? std::make_shared<T>(*o.p_) : nullptr) {}
  Recursive& operator=(const Recursive& o) {
    if (this != &o) p_ = o.p_ ? std::make_shared<T>(*o.p_) : nullptr;
    return *this;
  }
  Recursive(Recursive&&) noexcept = default;
  Recursive& operator=(Recursive&&) noexcept = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  T& emplace() {
    p_ = std::make_shared<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  friend bool operator==(const Recursive& a, const Recursive& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::shared_ptr<T> p_;
};

// A selector: selector keys to raw JSON values.
using Selector = std::map<std::string, json::RawJSON>;

// ---- rules
// ---------------------------------------------------------------------------------------------

struct Rounding {
  std::string Mode;
  std::string Step;
  std::string Stage;
  friend bool operator==(const Rounding&, const Rounding&) = default;
  static const json::Record<Rounding>& JsonRecord();
};

struct UsagePolicy {
  std::string Strategy;
  std::string QuantityBasis;
  std::string QuantityUnit;
  std::optional<Rounding> QuantityRounding;
  std::optional<Rounding> AmountRounding;
  friend bool operator==(const UsagePolicy&, const UsagePolicy&) = default;
  static const json::Record<UsagePolicy>& JsonRecord();
};

struct Component {
  std::string ID;
  std::string QuantityBasis;
  std::string UnitSize;
  std::string UnitPriceCreditCent;
  std::optional<Rounding> QuantityRounding;
  std::optional<Rounding> AmountRounding;
  std::string IncludedUnits;
  std::string MinimumUnits;
  std::string MaximumUnits;
  std::string MinimumCreditCent;
  std::string CapCreditCent;
  bool MultiplyByOutputCount = false;
  friend bool operator==(const Component&, const Component&) = default;
  static const json::Record<Component>& JsonRecord();
};

struct Rule {
  std::string ID;
  std::string RuleGroupID;
  std::string AbilityKey;
  std::string Operation;
  std::optional<Time> ValidFrom;
  std::optional<Time> ValidTo;
  std::optional<modelpricing::Selector> Selector;
  int64_t Priority = 0;
  modelpricing::UsagePolicy UsagePolicy;
  std::optional<std::vector<Component>> Components;
  friend bool operator==(const Rule&, const Rule&) = default;
  static const json::Record<Rule>& JsonRecord();
};

// ---- routing
// ---------------------------------------------------------------------------------------------

struct RoutingRef {
  std::string ID;
  int64_t Revision = 0;
  // ID, "@" and the revision in decimal.
  std::string Key() const;
  friend bool operator==(const RoutingRef&, const RoutingRef&) = default;
  static const json::Record<RoutingRef>& JsonRecord();
};

struct PolicyCheck {
  std::string ID;
  RoutingRef PolicyRef;
  friend bool operator==(const PolicyCheck&, const PolicyCheck&) = default;
  static const json::Record<PolicyCheck>& JsonRecord();
};

struct GateNode {
  std::vector<GateNode> All;
  std::vector<GateNode> Any;
  std::optional<PolicyCheck> Check;
  friend bool operator==(const GateNode&, const GateNode&) = default;
  static const json::Record<GateNode>& JsonRecord();
};

struct RoutingGate {
  int64_t SchemaVersion = 0;
  std::string OnError;
  GateNode Expression;
  friend bool operator==(const RoutingGate&, const RoutingGate&) = default;
  static const json::Record<RoutingGate>& JsonRecord();
};

// A recursive value template.
struct ValueSpec {
  json::RawJSON Literal;
  std::string From;
  std::map<std::string, ValueSpec> Object;
  std::vector<ValueSpec> Array;
  std::string Missing;
  friend bool operator==(const ValueSpec&, const ValueSpec&) = default;
  static const json::Record<ValueSpec>& JsonRecord();
};

struct RoutingMapping {
  std::map<std::string, ValueSpec> Query;
  std::map<std::string, ValueSpec> Headers;
  std::optional<ValueSpec> Body;
  friend bool operator==(const RoutingMapping&, const RoutingMapping&) = default;
  static const json::Record<RoutingMapping>& JsonRecord();
};

struct RoutingPredicate {
  std::vector<RoutingPredicate> All;
  std::vector<RoutingPredicate> Any;
  std::string Path;
  std::string Type;
  std::string Op;
  json::RawJSON Value;
  friend bool operator==(const RoutingPredicate&, const RoutingPredicate&) = default;
  static const json::Record<RoutingPredicate>& JsonRecord();
};

struct RoutingResponse {
  RoutingPredicate Assert;
  std::map<std::string, std::string> Evidence;
  friend bool operator==(const RoutingResponse&, const RoutingResponse&) = default;
  static const json::Record<RoutingResponse>& JsonRecord();
};

struct RoutingPolicy {
  std::string ID;
  int64_t Revision = 0;
  int64_t SchemaVersion = 0;
  std::string Name;
  bool Disabled = false;
  RoutingRef ConnectionRef;
  RoutingMapping Request;
  RoutingResponse Response;
  friend bool operator==(const RoutingPolicy&, const RoutingPolicy&) = default;
  static const json::Record<RoutingPolicy>& JsonRecord();
};

struct RoutingTransport {
  std::string Origin;
  std::string Path;
  std::string Method;
  std::optional<std::vector<int64_t>> SuccessStatuses;
  int64_t TimeoutMS = 0;
  int64_t MaxResponseBytes = 0;
  std::string Redirects;
  friend bool operator==(const RoutingTransport&, const RoutingTransport&) = default;
  static const json::Record<RoutingTransport>& JsonRecord();
};

struct RoutingAuth {
  std::string Type;
  std::string Header;
  std::string SecretRef;  // a reference to a secret held elsewhere, never the secret
  friend bool operator==(const RoutingAuth&, const RoutingAuth&) = default;
  static const json::Record<RoutingAuth>& JsonRecord();
};

struct RoutingRetry {
  int64_t MaxAttempts = 0;
  friend bool operator==(const RoutingRetry&, const RoutingRetry&) = default;
  static const json::Record<RoutingRetry>& JsonRecord();
};

struct RoutingConnection {
  std::string ID;
  int64_t Revision = 0;
  int64_t SchemaVersion = 0;
  std::string Name;
  std::string Provider;
  RoutingTransport Transport;
  RoutingAuth Auth;
  std::optional<std::vector<std::string>> AllowedRequestHeaders;
  std::optional<std::vector<std::string>> AllowedContextFields;
  RoutingRetry Retry;
  bool Disabled = false;
  friend bool operator==(const RoutingConnection&, const RoutingConnection&) = default;
  static const json::Record<RoutingConnection>& JsonRecord();
};

struct RoutingBundle {
  std::string PricingVersionID;
  int64_t PricingVersionNo = 0;
  std::optional<std::vector<RoutingPolicy>> Policies;
  std::optional<std::vector<RoutingConnection>> Connections;
  std::string Checksum;
  friend bool operator==(const RoutingBundle&, const RoutingBundle&) = default;
  static const json::Record<RoutingBundle>& JsonRecord();
};

using RoutingState = std::string;

// The record of one routing check.
struct RoutingFact {
  std::vector<std::string> MissingFields;
  std::string PolicyChecksum;
  std::string ConnectionChecksum;
  RoutingState State;
  RoutingRef PolicyRef;
  RoutingRef ConnectionRef;
  std::string Source;
  std::string SafeReason;
  int64_t HTTPStatus = 0;
  int64_t DurationMS = 0;
  Time ObservedAt;
  std::map<std::string, std::string> Evidence;
  friend bool operator==(const RoutingFact&, const RoutingFact&) = default;
  static const json::Record<RoutingFact>& JsonRecord();
};

using RoutingFacts = std::map<std::string, RoutingFact>;

// ---- campaigns
// ---------------------------------------------------------------------------------------

// A recursive audience condition.
struct Audience {
  std::vector<Audience> All;
  std::vector<Audience> Any;
  Recursive<Audience> Not;
  std::string Field;
  std::string Op;
  json::RawJSON Value;
  friend bool operator==(const Audience&, const Audience&) = default;
  static const json::Record<Audience>& JsonRecord();
};

struct Effect {
  std::string Type;
  std::string ComponentID;
  std::string ValueCreditCent;
  std::optional<int64_t> Bps;  // basis points
  friend bool operator==(const Effect&, const Effect&) = default;
  static const json::Record<Effect>& JsonRecord();
};

struct Stacking {
  std::string Campaigns;
  bool WithMembershipDiscount = false;
  friend bool operator==(const Stacking&, const Stacking&) = default;
  static const json::Record<Stacking>& JsonRecord();
};

struct Campaign {
  std::optional<modelpricing::RoutingGate> RoutingGate;
  std::string ID;
  std::string Name;
  std::optional<std::vector<std::string>> TargetRules;
  modelpricing::Selector Selector;
  Time StartAt;
  Time EndAt;
  modelpricing::Audience Audience;
  modelpricing::Effect Effect;
  std::string SelectionMode;
  modelpricing::Stacking Stacking;
  int64_t Priority = 0;
  friend bool operator==(const Campaign&, const Campaign&) = default;
  static const json::Record<Campaign>& JsonRecord();
};

// ---- strict decoding
// -----------------------------------------------------------------------------------

inline constexpr size_t kMaxDocumentBytes = 8 * 1024 * 1024;
inline constexpr int kMaxDepth = 32;

// Checks of strictDecode that a parsed value can still show: its nesting and, for a campaign, the
// name. (Repeated keys and trailing data are the reader's to refuse.)
Status CheckNesting(const json::Value& value);

// The package's start-up step: compiles the two patterns.
void Init();

}  // namespace zelnor::common::modelpricing

// Rules, campaigns and audiences decode strictly from whatever container holds them; recursive
// members encode as null or their value.
namespace zelnor::json {

template <class T>
struct Codec<common::modelpricing::Recursive<T>> {
  using R = common::modelpricing::Recursive<T>;
  static Status Encode(std::string& out, const R& v, const WriteOptions& o) {
    if (!v) {
      out.append("null");
      return Ok();
    }
    return Codec<T>::Encode(out, *v, o);
  }
  static Status Decode(const Value& v, R& out, DecodeState& st) {
    R inner;
    inner.emplace();
    if (Status s = Codec<T>::Decode(v, *inner, st); !s) return Fail(s.error());
    out = std::move(inner);
    return Ok();
  }
  static bool IsEmpty(const R& v) { return !v; }
  static std::string GoType() { return "*" + Codec<T>::GoType(); }
};

template <>
struct Codec<common::modelpricing::Rule> {
  static Status Encode(std::string& out, const common::modelpricing::Rule& v,
                       const WriteOptions& o);
  static Status Decode(const Value& v, common::modelpricing::Rule& out, DecodeState& st);
  static bool IsEmpty(const common::modelpricing::Rule&) { return false; }
  static std::string GoType() { return "modelpricing.Rule"; }
};

template <>
struct Codec<common::modelpricing::Campaign> {
  static Status Encode(std::string& out, const common::modelpricing::Campaign& v,
                       const WriteOptions& o);
  static Status Decode(const Value& v, common::modelpricing::Campaign& out, DecodeState& st);
  static bool IsEmpty(const common::modelpricing::Campaign&) { return false; }
  static std::string GoType() { return "modelpricing.Campaign"; }
};

template <>
struct Codec<common::modelpricing::Audience> {
  static Status Encode(std::string& out, const common::modelpricing::Audience& v,
                       const WriteOptions& o);
  static Status Decode(const Value& v, common::modelpricing::Audience& out, DecodeState& st);
  static bool IsEmpty(const common::modelpricing::Audience&) { return false; }
  static std::string GoType() { return "modelpricing.Audience"; }
};

}  // namespace zelnor::json
