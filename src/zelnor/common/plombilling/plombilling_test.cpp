/*
 * Exercises billing snapshots from construction to storage and reporting: validation, strict JSON
 * encoding and decoding, the contract read from a context, the owner check, and the reading,
 * writing, stripping and preserving of a snapshot inside execution-context JSON. The last tests
 * cover labels, log fields, log lines and collector registration. Two valid snapshots serve as
 * starting points, and most cases change a copy of one. Counters, the global logger and the ENV
 * variable are shared by the whole process, so tests compare a counter before and after a call
 * instead of expecting an absolute value, and captured logging is confined to one object's
 * lifetime.
 */
#include "zelnor/common/plombilling/plombilling.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/common/logging/logging.h"
#include "zelnor/common/plombilling/plombilling_internal.h"

namespace zelnor::common::plombilling {
namespace {

// A valid version 1 snapshot. Origin and OstrandeWorkspaceID stay empty because validation refuses
// a version 1 snapshot that sets either. Many expected strings below spell out these values, so a
// change here must be carried over to them.
Snapshot Plom() {
  Snapshot s;
  s.Version = 1;
  s.KeyID = "key-1";
  s.UserID = 42;
  s.GlobalUID = "g-42";
  s.ProjectID = "proj-1";
  s.WorkspaceID = "ws-1";
  s.OwnerID = "owner-1";
  s.ProductScope = "PLOM";
  s.UsageScope = "GENERAL";
  return s;
}

// A valid version 2 snapshot derived from Plom(). OwnerID has to equal OstrandeWorkspaceID, which
// is why both hold "ost-ws"; changing one alone makes the snapshot invalid.
Snapshot Skelt() {
  Snapshot s = Plom();
  s.Version = 2;
  s.Origin = "skelt_service";
  s.OstrandeWorkspaceID = "ost-ws";
  s.OwnerID = "ost-ws";
  s.ProductScope = "SKELT";
  return s;
}

// Dereferences the result unchecked, which holds only while Plom() passes validation, since Encode
// returns an error for an invalid snapshot.
std::string PlomJSON() { return *Encode(Plom()); }

// Reads one contract counter. The environment label is taken at the time of the call, so two
// readings are comparable only if ENV is unchanged between them. A missing counter gives -1, a
// value no counter reaches by counting.
double ContractCount(const std::string& operation, const std::string& stage,
                     const std::string& result, const std::string& reason) {
  auto c =
      ContractTotal()->WithLabelValues(operation, stage, result, reason, observationEnvironment());
  return c ? c->Value() : -1;
}

// Captures what the process-wide logger writes while alive.
class CaptureLog {
 public:
  // The callback keeps a pointer to this object, so the logger must not stay installed after the
  // object is gone; the destructor replaces it for that reason. Create the object before the call
  // whose output is wanted.
  CaptureLog() {
    obs::SetGlobalLogger(obs::NewJSONLogger([this](std::string_view line) {
      // Copies the text, because the view need not stay valid after the callback returns.
      lines_.emplace_back(line);
      return Ok();
    }));
  }
  ~CaptureLog() { obs::SetGlobalLogger(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The two versions differ in strictness: version 1 accepts an empty project and an inner space in
// the owner, while version 2 refuses an empty project and inner white space in it, the no-break
// space included. Owners starting with "user_v1:" are refused in both.
TEST(Snapshot, Validate) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;
    // Chooses the starting snapshot: Skelt() when true, Plom() when false.
    bool skelt;
    bool valid;
  };
  // "skelt user owner" assigns both the owner and the ostrande workspace, so the two still agree
  // and the refusal can come only from the value itself. The keys of 128 and 129 bytes mark the
  // two sides of the length limit.
  const std::vector<Case> cases = {
      {"plom", [](Snapshot&) {}, false, true},
      {"plom without project", [](Snapshot& s) { s.ProjectID = ""; }, false, true},
      {"plom project with leading space", [](Snapshot& s) { s.ProjectID = " p"; }, false, false},
      {"plom key with trailing tab", [](Snapshot& s) { s.KeyID = "k\t"; }, false, false},
      {"plom owner with inner space", [](Snapshot& s) { s.OwnerID = "a b"; }, false, true},
      {"plom user owner", [](Snapshot& s) { s.OwnerID = "user_v1:42"; }, false, false},
      {"plom empty global uid", [](Snapshot& s) { s.GlobalUID = ""; }, false, false},
      {"plom empty workspace", [](Snapshot& s) { s.WorkspaceID = ""; }, false, false},
      {"plom zero user", [](Snapshot& s) { s.UserID = 0; }, false, false},
      {"plom with origin", [](Snapshot& s) { s.Origin = "skelt_service"; }, false, false},
      {"plom with ostrande workspace", [](Snapshot& s) { s.OstrandeWorkspaceID = "o"; }, false,
       false},
      {"plom wrong product", [](Snapshot& s) { s.ProductScope = "plom"; }, false, false},
      {"plom wrong usage", [](Snapshot& s) { s.UsageScope = "SPECIAL"; }, false, false},
      {"version 3", [](Snapshot& s) { s.Version = 3; }, false, false},
      {"version 0", [](Snapshot& s) { s.Version = 0; }, false, false},
      {"skelt", [](Snapshot&) {}, true, true},
      {"skelt owner differs from ostrande workspace", [](Snapshot& s) { s.OwnerID = "other"; },
       true, false},
      {"skelt project with inner space", [](Snapshot& s) { s.ProjectID = "a b"; }, true, false},
      {"skelt project with no-break space", [](Snapshot& s) { s.ProjectID = "a\u00a0b"; }, true,
       false},
      {"skelt empty project", [](Snapshot& s) { s.ProjectID = ""; }, true, false},
      {"skelt key of 128 bytes", [](Snapshot& s) { s.KeyID = std::string(128, 'k'); }, true, true},
      {"skelt key of 129 bytes", [](Snapshot& s) { s.KeyID = std::string(129, 'k'); }, true, false},
      {"skelt user owner", [](Snapshot& s) { s.OwnerID = s.OstrandeWorkspaceID = "user_v1:1"; },
       true, false},
      {"skelt wrong origin", [](Snapshot& s) { s.Origin = "skelt"; }, true, false},
      {"skelt wrong product", [](Snapshot& s) { s.ProductScope = "PLOM"; }, true, false},
  };
  for (const Case& c : cases) {
    // A fresh snapshot for each case, so that one change cannot leak into the next.
    Snapshot s = c.skelt ? Skelt() : Plom();
    c.change(s);
    Status st = s.Validate();
    EXPECT_EQ(st.ok(), c.valid) << c.name;
    if (!st.ok()) {
      // Is() matches the wrapped cause, so the check holds whether or not the error carries extra
      // detail.
      EXPECT_TRUE(st.error().Is(ErrInvalidSnapshot)) << c.name;
    }
  }
}

// Two snapshots are the same contract when they are valid and agree on the payer; the key may
// differ, which lets one payer use several keys.
TEST(Snapshot, SameContract) {
  Snapshot a = Plom();
  Snapshot b = Plom();
  b.KeyID = "key-2";
  EXPECT_TRUE(a.SameContract(b));
  // b still has "key-2" here. That difference was accepted just above, so the project alone turns
  // the answer to false.
  b.ProjectID = "proj-2";
  EXPECT_FALSE(a.SameContract(b));
  EXPECT_FALSE(Plom().SameContract(Skelt()));
  // Compared with itself, no field can differ, so the false result shows that validity is required
  // as well as equality.
  Snapshot invalid = Plom();
  invalid.UserID = 0;
  EXPECT_FALSE(invalid.SameContract(invalid));
}

// Pins the exact bytes, key order included, because stored snapshots are later compared and
// returned as text. The version 1 form leaves out the empty "origin" and "ostrande_workspace_id",
// which version 2 writes directly after the version.
TEST(Snapshot, Encode) {
  EXPECT_EQ(
      *Encode(Plom()),
      R"({"version":1,"key_id":"key-1","user_id":42,"global_uid":"g-42","project_id":"proj-1",)"
      R"("workspace_id":"ws-1","owner_id":"owner-1","product_scope":"PLOM","usage_scope":"GENERAL"})");
  EXPECT_EQ(
      *Encode(Skelt()),
      R"({"version":2,"origin":"skelt_service","ostrande_workspace_id":"ost-ws","key_id":"key-1",)"
      R"("user_id":42,"global_uid":"g-42","project_id":"proj-1","workspace_id":"ws-1",)"
      R"("owner_id":"ost-ws","product_scope":"SKELT","usage_scope":"GENERAL"})");
  Snapshot html = Plom();
  html.OwnerID = "a<b>&c";
  EXPECT_NE(Encode(html)->find(R"("owner_id":"a\u003cb\u003e\u0026c")"), std::string::npos);
  Snapshot invalid = Plom();
  invalid.UsageScope = "";
  auto r = Encode(invalid);
  ASSERT_FALSE(r);
  // Compares with the bare error instead of using Is(), so an invalid snapshot must come back from
  // Encode without added detail.
  EXPECT_EQ(r.error(), ErrInvalidSnapshot);
}

TEST(Snapshot, DecodeRoundTrip) {
  for (const Snapshot& s : {Plom(), Skelt()}) {
    auto decoded = Decode(*Encode(s));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, s);
  }
  // White space around the object is accepted; a second value or a stray letter after it is
  // refused in the next test.
  auto spaced = Decode(" \n" + PlomJSON() + " \t\n");
  EXPECT_TRUE(spaced) << spaced.error().Text();
}

TEST(Snapshot, DecodeRefusals) {
  const std::string base = PlomJSON();
  // Drops the first and last byte. With {"a":1}, 7 bytes long, substr(1, 5) leaves "a":1, to which
  // a case can add a member before closing the object again.
  const std::string body = base.substr(1, base.size() - 2);  // the members without braces
  struct Case {
    std::string input;
    std::string error;  // the whole text
  };
  // Malformed members, wrong types and repeated keys add their detail to the message. Trailing
  // data, null and an object without the required members give the bare text.
  const std::vector<Case> cases = {
      {"{" + body + R"(,"extra":1})",
       R"(invalid plom billing snapshot: json: unknown field "extra")"},
      {base + " {}", "invalid plom billing snapshot"},
      {base + "x", "invalid plom billing snapshot"},
      // A repeated key would read as its first value to one reader and its last to another.
      {"{" + body + R"(,"owner_id":"owner-2"})",
       R"(invalid plom billing snapshot: duplicate key "owner_id")"},
      // A key in another letter case would be the owner for a case-insensitive reader only.
      {"{" + body + R"(,"OWNER_ID":"owner-2"})",
       R"(invalid plom billing snapshot: json: unknown field "OWNER_ID")"},
      {R"({"Version":1,"key_id":"key-1","user_id":42,"global_uid":"g-42","workspace_id":"ws-1",)"
       R"("owner_id":"owner-1","product_scope":"PLOM","usage_scope":"GENERAL"})",
       R"(invalid plom billing snapshot: json: unknown field "Version")"},
      {"[]",
       "invalid plom billing snapshot: json: cannot unmarshal array into Go value of type "
       "Snapshot"},
      {R"({"version":"1"})",
       "invalid plom billing snapshot: json: cannot unmarshal string into Go struct field "
       "Snapshot.version of type int64"},
      {"null", "invalid plom billing snapshot"},
      {"{}", "invalid plom billing snapshot"},
  };
  for (const Case& c : cases) {
    auto r = Decode(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().Text(), c.error) << c.input;
    EXPECT_TRUE(r.error().Is(ErrInvalidSnapshot)) << c.input;
  }
}

TEST(Contract, Kinds) {
  // Taken alone, the principals with "" and "ostrande" in fourth place both count as kPlom, and
  // the one with "skelt" as kSkelt.
  Principal plom{"k", 42, "g-42", "", ""};
  Principal ostrande{"k", 42, "g-42", "ostrande", ""};
  Principal skelt{"k", 42, "g-42", "skelt", "ost-ws"};
  Snapshot v3 = Plom();
  v3.Version = 3;
  // Keeps version 2 and changes the origin, to show that the version alone does not make a
  // snapshot kSkelt.
  Snapshot v2_other_origin = Skelt();
  v2_other_origin.Origin = "elsewhere";
  struct Case {
    const char* name;
    // Null means that the context gets no principal, and likewise no snapshot for the next field.
    // The pointers refer to locals of this test, which outlive the table.
    const Principal* principal;
    const Snapshot* snapshot;
    Kind want;
  };
  const Snapshot plom_s = Plom();
  const Snapshot skelt_s = Skelt();
  // With both a principal and a snapshot present, their kinds must agree; a mismatch in either
  // direction gives kConflict, not the kind of one of them.
  const std::vector<Case> cases = {
      {"empty", nullptr, nullptr, Kind::kNone},
      {"plom principal only", &plom, nullptr, Kind::kPlom},
      {"ostrande principal only", &ostrande, nullptr, Kind::kPlom},
      {"skelt principal only", &skelt, nullptr, Kind::kSkelt},
      {"plom snapshot only", nullptr, &plom_s, Kind::kPlom},
      {"skelt snapshot only", nullptr, &skelt_s, Kind::kSkelt},
      {"version 3 snapshot", nullptr, &v3, Kind::kConflict},
      {"version 2 from another origin", nullptr, &v2_other_origin, Kind::kConflict},
      {"plom and plom", &plom, &plom_s, Kind::kPlom},
      {"skelt principal and version 1", &skelt, &plom_s, Kind::kConflict},
      {"plom principal and skelt snapshot", &plom, &skelt_s, Kind::kConflict},
      {"skelt and skelt", &skelt, &skelt_s, Kind::kSkelt},
  };
  for (const Case& c : cases) {
    Context ctx;
    // The context is passed in and a new one returned, so the result has to be assigned back or
    // the principal would be lost.
    if (c.principal) ctx = WithPrincipal(ctx, *c.principal);
    if (c.snapshot) ctx = WithSnapshot(ctx, *c.snapshot);
    Contract contract = Current(ctx);
    EXPECT_EQ(contract.kind(), c.want) << c.name;
    // Presence is reported separately from the kind: a conflicting contract still says that it has
    // a principal or a snapshot.
    EXPECT_EQ(contract.HasPrincipal(), c.principal != nullptr) << c.name;
    EXPECT_EQ(contract.HasSnapshot(), c.snapshot != nullptr) << c.name;
  }
}

TEST(CheckOwner, Outcomes) {
  // The key differs from the snapshot's "key-1" while the user and global uid match. The last case
  // passes with it, so the actor check does not compare keys.
  Principal plom{"other-key", 42, "g-42", "", ""};
  // User 7 against the snapshot's 42, with the same global uid, so the user number alone is enough
  // for an actor mismatch.
  Principal wrong_user{"k", 7, "g-42", "", ""};
  Snapshot invalid = Plom();
  invalid.UsageScope = "X";
  struct Case {
    const char* name;
    // Builds the context when the case runs. The lambdas capture the principals and the invalid
    // snapshot by reference, so they must not be called after this test returns.
    std::function<Context()> ctx;
    std::string owner;
    std::string stage;  // empty: no error
    std::string reason;
    std::string text;
  };
  // Each failing case is meant to trip one check and expects its own stage and reason. Without a
  // principal or a snapshot there is no contract to enforce, so an arbitrary owner passes.
  const std::vector<Case> cases = {
      {"no contract", [] { return Context(); }, "anyone", "", "", ""},
      {"principal without snapshot", [&] { return WithPrincipal(Context(), plom); }, "owner-1",
       "snapshot", "snapshot_missing", "invalid plom billing snapshot: unresolved owner"},
      {"invalid snapshot", [&] { return WithSnapshot(WithPrincipal(Context(), plom), invalid); },
       "owner-1", "snapshot", "invalid_snapshot", "invalid plom billing snapshot"},
      {"actor mismatch", [&] { return WithSnapshot(WithPrincipal(Context(), wrong_user), Plom()); },
       "owner-1", "actor", "actor_mismatch", "invalid plom billing snapshot: actor mismatch"},
      {"workspace mismatch",
       [&] { return WithWorkspace(WithSnapshot(WithPrincipal(Context(), plom), Plom()), "ws-9"); },
       "owner-1", "workspace", "workspace_mismatch",
       "invalid plom billing snapshot: workspace mismatch"},
      {"owner mismatch", [&] { return WithSnapshot(Context(), Plom()); }, "owner-2", "owner",
       "owner_mismatch", "invalid plom billing snapshot: owner mismatch"},
      {"owner matches, another key of the same payer",
       [&] { return WithWorkspace(WithSnapshot(WithPrincipal(Context(), plom), Plom()), "ws-1"); },
       "owner-1", "", "", ""},
  };
  for (const Case& c : cases) {
    // Must be read before the call under test. The 0 for a case without an error is never
    // compared, because such a case leaves the loop early.
    const double before =
        c.stage.empty() ? 0 : ContractCount("check_owner", c.stage, "error", c.reason);
    Status st = CheckOwner(c.ctx(), c.owner);
    if (c.stage.empty()) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
    EXPECT_TRUE(st.error().Is(ErrInvalidSnapshot)) << c.name;
    // An increase of exactly one shows that the failure was counted once, under the expected stage
    // and reason.
    EXPECT_EQ(ContractCount("check_owner", c.stage, "error", c.reason), before + 1) << c.name;
  }
}

TEST(CheckOwner, SkeltOutcomesAreNotRecorded) {
  Principal skelt{"k", 42, "g-42", "skelt", "ost-ws"};
  // The same labels that a version 1 owner mismatch raises in the test above. Here the call must
  // still fail, yet leave this counter as it was.
  const double before = ContractCount("check_owner", "owner", "error", "owner_mismatch");
  Status st = CheckOwner(WithSnapshot(WithPrincipal(Context(), skelt), Skelt()), "elsewhere");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ContractCount("check_owner", "owner", "error", "owner_mismatch"), before);
}

// An empty context, null and an object without the snapshot key all read as an empty string, not
// as an error. Anything else that is not an object is refused.
TEST(ExecutionContext, ReadJSON) {
  EXPECT_EQ(*ReadJSON(""), "");
  EXPECT_EQ(*ReadJSON(" null "), "");
  EXPECT_EQ(*ReadJSON(R"({"a":1})"), "");
  const std::string ctx = R"({"a":1,"plom_billing_snapshot":)" + PlomJSON() + "}";
  EXPECT_EQ(*ReadJSON(ctx), PlomJSON());
  // A repeated context key keeps its last value.
  EXPECT_EQ(
      *ReadJSON(R"({"plom_billing_snapshot":{"x":1},"plom_billing_snapshot":)" + PlomJSON() + "}"),
      PlomJSON());

  auto bad = ReadJSON("[1]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid plom billing snapshot: execution context must be an object");

  const double before = ContractCount("read_snapshot", "decode", "error", "invalid_snapshot");
  // Well-formed JSON with a known key, but the members that validation needs are absent. The
  // failure is still counted under the "decode" stage.
  auto invalid = ReadJSON(R"({"plom_billing_snapshot":{"version":1}})");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().Is(ErrInvalidSnapshot));
  EXPECT_EQ(ContractCount("read_snapshot", "decode", "error", "invalid_snapshot"), before + 1);
}

TEST(ExecutionContext, WriteJSON) {
  const std::string snap = PlomJSON();
  // null and the empty string are both treated as an empty object, so the result holds the
  // snapshot alone.
  EXPECT_EQ(*WriteJSON("null", snap), R"({"plom_billing_snapshot":)" + snap + "}");
  EXPECT_EQ(*WriteJSON("", snap), R"({"plom_billing_snapshot":)" + snap + "}");
  // Keys in byte order, values compacted with their own key order, HTML characters escaped.
  EXPECT_EQ(*WriteJSON(R"({"z": {"b": 1, "a": [1, 2.50]}, "A": "<x>", "m": 1e2})", snap),
            R"({"A":"\u003cx\u003e","m":1e2,"plom_billing_snapshot":)" + snap +
                R"(,"z":{"b":1,"a":[1,2.50]}})");

  auto array = WriteJSON("[]", snap);
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().Text(),
            "invalid plom billing snapshot: execution context must be an object");
  EXPECT_TRUE(array.error().Is(ErrInvalidSnapshot));

  // Another key of the same contract over a stored snapshot: the stored one stays.
  Snapshot other_key = Plom();
  // Only the key changes, so the two snapshots are the same contract and the write succeeds
  // without replacing what is stored.
  other_key.KeyID = "key-2";
  const std::string stored = R"({"plom_billing_snapshot":)" + snap + "}";
  EXPECT_EQ(*WriteJSON(stored, *Encode(other_key)), stored);

  Snapshot other_project = Plom();
  // The project is part of the contract, so writing this over the stored snapshot is a conflict,
  // not an update.
  other_project.ProjectID = "proj-2";
  const double before = ContractCount("write_snapshot", "snapshot", "error", "snapshot_conflict");
  auto conflict = WriteJSON(stored, *Encode(other_project));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Text(),
            "invalid plom billing snapshot: conflicting persisted context");
  EXPECT_EQ(ContractCount("write_snapshot", "snapshot", "error", "snapshot_conflict"), before + 1);

  // The context is a valid empty object, so the refusal comes from the snapshot, where "Owner_ID"
  // is an unknown key because of its letter case.
  auto bad_snapshot = WriteJSON("{}", R"({"version":1,"Owner_ID":"x"})");
  ASSERT_FALSE(bad_snapshot);
  EXPECT_TRUE(bad_snapshot.error().Is(ErrInvalidSnapshot));
}

TEST(ExecutionContext, StripJSON) {
  const std::string snap = PlomJSON();
  // When the snapshot was the only member, the result is an empty string and not "{}".
  EXPECT_EQ(*StripJSON(R"({"plom_billing_snapshot":)" + snap + "}"), "");
  const std::string without = R"({ "b" : 1,  "a":2 })";
  // With no snapshot to remove, the input comes back byte for byte, spaces and key order included.
  // Once something is removed, the object is rebuilt with sorted keys, as the next case shows.
  EXPECT_EQ(*StripJSON(without), without);
  EXPECT_EQ(*StripJSON(R"({"b":1,"plom_billing_snapshot":)" + snap + R"(,"a":2})"),
            R"({"a":2,"b":1})");
  EXPECT_FALSE(StripJSON("1"));
}

// The snapshot JSON with a repeated key inside: the first owner valid, the last another one.
std::string RepeatedOwnerJSON() {
  const std::string snap = PlomJSON();
  // Cuts off the closing brace, which the appended text supplies again after the second owner.
  return snap.substr(0, snap.size() - 1) + R"(,"owner_id":"owner-2"})";
}

TEST(ExecutionContext, StoredBytesAreKept) {
  // ReadJSON returns the snapshot's bytes as stored, spaces and escapes included.
  const std::string snap = PlomJSON();
  // The same members with a space inside each brace. Compacted, this is equal to snap again, so
  // one value can show both whether bytes are kept and whether they are compacted.
  const std::string spaced = "{ " + snap.substr(1, snap.size() - 2) + " }";
  EXPECT_EQ(*ReadJSON(R"({"plom_billing_snapshot" : )" + spaced + " }"), spaced);

  // Members that WriteJSON and StripJSON do not touch keep their stored bytes (compacted): escapes,
  // number literals, their own key order and even a repeated key inside them.
  const std::string other =
      R"({"s": "\u00e9\/<", "n": [1.50, 1e2], "o": {"d": 1, "d": 2, "c": 3}})";
  // The expected output is split around the snapshot key, since keys are written in byte order:
  // "n" and "o" come before "plom_billing_snapshot" and "s" after it.
  const std::string kept = R"("n":[1.50,1e2],"o":{"d":1,"d":2,"c":3},)";
  const std::string kept_s = R"("s":"\u00e9\/\u003c")";
  EXPECT_EQ(*WriteJSON(other, snap),
            "{" + kept + R"("plom_billing_snapshot":)" + snap + "," + kept_s + "}");
  const std::string with = R"({"s": "\u00e9\/<", "plom_billing_snapshot": )" + spaced +
                           R"(, "n": [1.50, 1e2], "o": {"d": 1, "d": 2, "c": 3}})";
  EXPECT_EQ(*StripJSON(with), "{" + kept + kept_s + "}");
  EXPECT_EQ(*WriteJSON(with, snap),
            "{" + kept + R"("plom_billing_snapshot":)" + snap + "," + kept_s + "}");
}

TEST(ExecutionContext, RepeatedKeysInsideTheSnapshotAreRefused) {
  // Read from the stored bytes, a snapshot with a repeated key is refused on every path, although
  // the execution context itself keeps the last of repeated keys.
  const std::string ctx = R"({"a":1,"plom_billing_snapshot":)" + RepeatedOwnerJSON() + "}";
  auto read = ReadJSON(ctx);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrInvalidSnapshot));

  // Has the owner that a last-value reader would find in the stored snapshot. Such a reader would
  // see the same contract and accept the write, so the conflict below proves that the repeated key
  // was noticed.
  Snapshot same = Plom();
  same.OwnerID = "owner-2";
  auto written = WriteJSON(ctx, *Encode(same));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "invalid plom billing snapshot: conflicting persisted context");

  // Here the repeated key is in the incoming snapshot and the context is empty, so the refusal
  // does not depend on stored data.
  auto fresh = WriteJSON("{}", RepeatedOwnerJSON());
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(fresh.error().Is(ErrInvalidSnapshot));

  auto preserved = PreserveJSON(ctx, "{}");
  ASSERT_FALSE(preserved);
  EXPECT_TRUE(preserved.error().Is(ErrInvalidSnapshot));
}

TEST(ExecutionContext, PreserveJSON) {
  const std::string snap = PlomJSON();
  const std::string previous = R"({"step":1,"plom_billing_snapshot":)" + snap + "}";

  // The next context carries the previous payer.
  EXPECT_EQ(*PreserveJSON(previous, R"({"step":2})"),
            R"({"plom_billing_snapshot":)" + snap + R"(,"step":2})");
  // An empty next context still receives the previous snapshot, so the payer is not lost when a
  // step brings no context of its own.
  EXPECT_EQ(*PreserveJSON(previous, ""), R"({"plom_billing_snapshot":)" + snap + "}");

  // Another key of the same contract in the next context: the previous snapshot wins.
  Snapshot other_key = Plom();
  other_key.KeyID = "key-2";
  // The result has "key-1" from the previous context, not the "key-2" that the next one brought.
  EXPECT_EQ(*PreserveJSON(previous, R"({"plom_billing_snapshot":)" + *Encode(other_key) + "}"),
            R"({"plom_billing_snapshot":)" + snap + "}");

  Snapshot other_owner = Plom();
  other_owner.OwnerID = "owner-2";
  auto conflict =
      PreserveJSON(previous, R"({"plom_billing_snapshot":)" + *Encode(other_owner) + "}");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().Text(),
            "invalid plom billing snapshot: conflicting persisted context");

  // Without a previous snapshot the next context passes unchanged, unless it brings one.
  const std::string plain = R"({"z":1, "a":2})";
  // The odd spacing and unsorted keys make any rebuilding visible: the next context must come back
  // as the same bytes.
  EXPECT_EQ(*PreserveJSON(R"({"step":1})", plain), plain);
  // An empty previous context counts as having no snapshot, so a later step cannot introduce a
  // payer, even a valid one.
  auto adopt = PreserveJSON("", R"({"plom_billing_snapshot":)" + snap + "}");
  ASSERT_FALSE(adopt);
  EXPECT_EQ(adopt.error().Text(),
            "invalid plom billing snapshot: ordinary run cannot adopt Plom billing");
  EXPECT_TRUE(adopt.error().Is(ErrInvalidSnapshot));
}

TEST(Observation, Labels) {
  ::setenv("ENV", "beta", 1);
  Labels l = observationLabels("check_owner", "owner", "owner_mismatch", ErrInvalidSnapshot);
  EXPECT_EQ(l.operation, "check_owner");
  EXPECT_EQ(l.stage, "owner");
  EXPECT_EQ(l.result, "error");
  EXPECT_EQ(l.reason, "owner_mismatch");
  EXPECT_EQ(l.env, "beta");
  // Values outside the known sets collapse to "unknown", which keeps the number of label
  // combinations bounded whatever the callers pass.
  l = observationLabels("other", "elsewhere", "made_up", ErrInvalidSnapshot);
  EXPECT_EQ(l.operation, "unknown");
  EXPECT_EQ(l.stage, "unknown");
  EXPECT_EQ(l.reason, "unknown");
  // An empty error means success, and the reason is then forced to "none" although
  // "owner_mismatch" was passed.
  l = observationLabels("consume", "complete", "owner_mismatch", Error());
  EXPECT_EQ(l.result, "success");
  EXPECT_EQ(l.reason, "none");

  // The match is exact in letter case: "prod" is kept and "Prod" becomes "unknown".
  const std::vector<std::pair<const char*, const char*>> envs = {
      {"", "dev"}, {"dev", "dev"}, {"prod", "prod"}, {"Prod", "unknown"}, {"staging", "unknown"}};
  for (const auto& [value, want] : envs) {
    ::setenv("ENV", value, 1);
    EXPECT_EQ(observationEnvironment(), want) << value;
  }
  ::unsetenv("ENV");
  // An unset variable reads the same as an empty one.
  EXPECT_EQ(observationEnvironment(), "dev");
}

TEST(Observation, Identifiers) {
  // "a.b.c" has only allowed characters but is refused for its shape, three non-empty runs.
  // "a.b.c.d" has four runs and "a..c" an empty one, so both pass. "key-zpk_abc" shows that the
  // key prefix is looked for inside the value, not just at its start.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ws-1", true},
      {"a.b_c:d-e", true},
      {std::string(160, 'a'), true},
      {std::string(161, 'a'), false},
      {"", false},
      {"has space", false},
      {"slash/no", false},
      {"eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl", false},
      {"a.b.c", false},
      {"a.b.c.d", true},
      {"a..c", true},
      {"ZPK_abc", false},
      {"key-zpk_abc", false},
  };
  for (const auto& [value, safe] : cases) EXPECT_EQ(safeIdentifier(value), safe) << value;
}

TEST(Observation, Fields) {
  Context ctx = WithSnapshot(Context(), Plom());
  ctx = logging::InjectLoggerFields(ctx, {{"log_id", "log-7"}});
  Evidence evidence;
  evidence.SourceID = "src-1";
  // Not a safe identifier because of the space, so the expected keys below have "source_id" but no
  // entry for the reservation.
  evidence.ReservationID = "has space";
  evidence.RequestedCent = 120;
  // Set to zero on purpose: the amount still appears in the fields, so zero is not treated as
  // absent.
  evidence.VisibleCompensatedCent = 0;
  Labels labels{"consume", "complete", "success", "none", "dev"};
  obs::Fields fields = observationFields(ctx, "plom_credit_operation", labels, 1.5, &evidence);
  std::vector<std::string> keys;
  // Comparing the whole list of keys checks their order and also that nothing unexpected, such as
  // the refused reservation, is written.
  for (const auto& f : fields) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "event", "operation", "stage", "result", "reason", "env", "product_scope",
                      "usage_scope", "key_id", "global_uid", "workspace_id", "project_id",
                      "billing_owner_id", "user_id", "source_id", "requested_credit_cent",
                      "visible_compensated_cent", "duration_seconds", "log_id"}));

  // With only a principal, its identifiers; another event name reads "unknown" and has no duration.
  Context pctx = WithPrincipal(Context(), Principal{"k1", 0, "g1", "", ""});
  // The principal's user number is 0 and no "user_id" key is expected, unlike in the snapshot case
  // above. The context has no log_id either, so that key is missing too.
  fields = observationFields(pctx, "other", labels, 2, nullptr);
  keys.clear();
  for (const auto& f : fields) keys.push_back(f.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"event", "operation", "stage", "result", "reason", "env",
                                      "product_scope", "usage_scope", "key_id", "global_uid"}));
  EXPECT_EQ(fields[0].value, obs::FieldValue("unknown"));
}

TEST(Observation, ContractOutcomeWritesOneLine) {
  CaptureLog capture;
  // Wraps the sentinel error with detail; the outcome call must return this same error, so callers
  // can report and return in one statement.
  Error err = Errorf("%w: owner mismatch", ErrInvalidSnapshot);
  Evidence evidence;
  evidence.SourceID = "s-1";
  Error returned = ContractOutcome(WithSnapshot(Context(), Plom()), "check_owner", "owner",
                                   "owner_mismatch", err, std::span<const Evidence>(&evidence, 1));
  EXPECT_EQ(returned, err);
  // Stops the test here if no line was captured, because the next statement indexes the list.
  ASSERT_EQ(capture.lines().size(), 1u);
  // Refers into the captured list. Appending another line may move its elements, so this must not
  // be used after the second outcome below.
  const std::string& line = capture.lines()[0];
  EXPECT_NE(line.find(R"("level":"warning")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("message":"[PlomBilling] plom_billing_contract")"), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("billing_owner_id":"owner-1")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("source_id":"s-1")"), std::string::npos) << line;
  EXPECT_EQ(line.find("duration_seconds"), std::string::npos) << line;

  // An empty error reports success, which lowers the level to info.
  ContractOutcome(Context(), "resolve", "complete", "", Error());
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_NE(capture.lines()[1].find(R"("level":"info")"), std::string::npos);
}

TEST(Collectors, RegisterOnce) {
  Init();
  auto families = obs::DefaultRegistry().Gather();
  int found = 0;
  for (const auto& f : families) {
    if (f.name == "zelnor_plom_billing_contract_total" ||
        f.name == "zelnor_plom_credit_operations_total" ||
        f.name == "zelnor_plom_credit_operation_duration_seconds") {
      ++found;
    }
  }
  // Counts the matching families, so a collector missing from the registry or listed twice would
  // both change the number.
  EXPECT_EQ(found, 3);
  Init();  // a second registration fails and is ignored
  EXPECT_EQ(CreditOperationDuration()->Buckets(), obs::DefaultBuckets());
}

}  // namespace
}  // namespace zelnor::common::plombilling
