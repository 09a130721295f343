/*
 * Pins down the rules for starting a task and the errors they produce. A minimal valid request is
 * altered by one small change per case and passed to ValidateStartRequest, whose typed error must
 * carry the expected rule number. A second test turns each rule number into its field and reason
 * through ValidationDetails. The rest covers the approval default, the fixed error texts and
 * finding typed errors through wrapping.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/status_matchers.h"
#include "zelnor/capability/capabilitytasks/tasks.h"
#include "zelnor/capability/scopes/errors.h"

namespace zelnor::capabilitytasks {
namespace {

// The smallest request that passes: no project, mode or thinking level. Cases start from it so
// that a failure comes from their own change; if this stopped being valid, most cases would report
// the wrong rule.
StartRequest Valid() {
  StartRequest r;
  r.RequestID = "req-1";
  r.Query = "make a trailer";
  return r;
}

struct RuleCase {
  std::string name;
  StartRequest request;
  int rule;  // 0: valid
};

// Each call alters a fresh copy of Valid(), so no case can affect another. The change is any
// callable that takes a StartRequest by reference.
template <class F>
StartRequest With(F change) {
  StartRequest r = Valid();
  change(r);
  return r;
}

TEST(ValidateStartRequestTest, RulesInOrder) {
  // Encoded in UTF-8 these are two and three bytes long, and neither is ASCII white space. The
  // cases using them pass only if trimming and the blank check understand Unicode.
  const std::string nbsp = "\u00a0";
  const std::string ideographic_space = "\u3000";
  // Limits are tested on both sides, as with 128 and 129 bytes for identifiers or 32,000 and
  // 32,001 for the query. Cases with two faults fix the order in which the rules are applied, so
  // moving a check in normalize can break them even if each rule still works alone.
  const std::vector<RuleCase> cases = {
      {"minimal start: no project, no mode", Valid(), 0},
      {"every thinking level", With([](StartRequest& r) { r.ThinkingLevel = "xhigh"; }), 0},
      {"thinking level in capitals", With([](StartRequest& r) { r.ThinkingLevel = "HIGH"; }), 1},
      {"thinking level before an empty request id", With([](StartRequest& r) {
         // Two faults at once: the empty request ID alone would give 2, but the thinking level is
         // checked first and gives 1.
         r.ThinkingLevel = "High";
         r.RequestID.clear();
       }),
       1},
      {"require approval true", With([](StartRequest& r) { r.RequireApproval = true; }), 0},
      {"require approval false", With([](StartRequest& r) { r.RequireApproval = false; }), 0},
      {"empty request id", With([](StartRequest& r) { r.RequestID.clear(); }), 2},
      {"request id of 128 bytes",
       With([](StartRequest& r) { r.RequestID = std::string(128, 'a'); }), 0},
      {"request id of 129 bytes",
       With([](StartRequest& r) { r.RequestID = std::string(129, 'a'); }), 3},
      {"request id with a leading blank", With([](StartRequest& r) { r.RequestID = " a"; }), 4},
      {"request id with a trailing no-break space",
       With([&](StartRequest& r) { r.RequestID = "a" + nbsp; }), 4},
      {"request id with a line feed inside", With([](StartRequest& r) { r.RequestID = "a\nb"; }),
       4},
      {"request id with a carriage return", With([](StartRequest& r) { r.RequestID = "a\rb"; }), 4},
      {"request id with NUL", With([](StartRequest& r) { r.RequestID = std::string("a\0b", 3); }),
       4},
      {"request id with an inner blank", With([](StartRequest& r) { r.RequestID = "a b"; }), 0},
      {"empty query", With([](StartRequest& r) { r.Query.clear(); }), 5},
      {"query of blanks and tabs", With([](StartRequest& r) { r.Query = "  \t \t"; }), 5},
      {"query of ideographic spaces", With([&](StartRequest& r) { r.Query = ideographic_space; }),
       5},
      {"query of 32,000 bytes", With([](StartRequest& r) { r.Query = std::string(32000, 'q'); }),
       0},
      {"query of 32,001 bytes", With([](StartRequest& r) { r.Query = std::string(32001, 'q'); }),
       6},
      {"query with NUL", With([](StartRequest& r) { r.Query = std::string("a\0b", 3); }), 7},
      {"project id of 128 bytes",
       With([](StartRequest& r) { r.ProjectID = std::string(128, 'p'); }), 0},
      {"project id of 129 bytes",
       With([](StartRequest& r) { r.ProjectID = std::string(129, 'p'); }), 8},
      {"project id with a trailing tab", With([](StartRequest& r) { r.ProjectID = "p\t"; }), 9},
      {"conversation id with mode main", With([](StartRequest& r) { r.ConversationID = "c"; }), 10},
      {"conversation id with mode new", With([](StartRequest& r) {
         r.ConversationMode = "new";
         // With the project present, the conversation ID is the only fault left.
         r.ProjectID = "p";
         r.ConversationID = "c";
       }),
       10},
      {"existing without project, nor conversation",
       With([](StartRequest& r) { r.ConversationMode = "existing"; }), 11},
      {"existing without conversation", With([](StartRequest& r) {
         r.ConversationMode = "existing";
         // The project gets the request past rule 11, so the missing conversation is what is
         // reported.
         r.ProjectID = "p";
       }),
       12},
      {"existing with a conversation of 129 bytes", With([](StartRequest& r) {
         r.ConversationMode = "existing";
         r.ProjectID = "p";
         r.ConversationID = std::string(129, 'c');
       }),
       13},
      {"existing with a conversation of 128 bytes", With([](StartRequest& r) {
         r.ConversationMode = "existing";
         r.ProjectID = "p";
         r.ConversationID = std::string(128, 'c');
       }),
       0},
      {"existing with a conversation with a line feed", With([](StartRequest& r) {
         r.ConversationMode = "existing";
         r.ProjectID = "p";
         r.ConversationID = "c\n";
       }),
       14},
      {"mode Main", With([](StartRequest& r) { r.ConversationMode = "Main"; }), 15},
      {"unknown mode decided before the conversation id", With([](StartRequest& r) {
         // The default mode would refuse this conversation ID with 10; the unknown mode has to be
         // reported before that.
         r.ConversationMode = "fork";
         r.ConversationID = "c";
       }),
       15},
      {"new without project", With([](StartRequest& r) { r.ConversationMode = "new"; }), 16},
      {"new with project", With([](StartRequest& r) {
         r.ConversationMode = "new";
         r.ProjectID = "p";
       }),
       0},
  };
  const Context ctx = Context::Background();
  for (const RuleCase& c : cases) {
    Status st = ValidateStartRequest(ctx, c.request);
    if (c.rule == 0) {
      ZELNOR_EXPECT_OK(st) << c.name << ": " << st.error().Text();
      // A valid case has no error to inspect, so the checks below are skipped.
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.name;
    const ValidationError* v = st.error().As<ValidationError>();
    // Stops before the null pointer is used. ASSERT leaves the whole test, so the remaining cases
    // do not run after such a failure.
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->Rule, c.rule) << c.name;
    // The text is the same for every rule; only the typed error tells them apart.
    EXPECT_EQ(st.error().Text(), "INVALID_ARGUMENT") << c.name;
    EXPECT_TRUE(st.error().Is(capabilityauth::ErrInvalidArgument)) << c.name;
  }
}

// A separate copy of the rule table in rule order. A new or renumbered rule has to be entered both
// here and in the table behind ValidationDetails.
TEST(ValidateStartRequestTest, DetailsOfEveryRule) {
  const std::vector<ValidationField> want = {
      {"thinking_level", "invalid_enum"},
      {"request_id", "required"},
      {"request_id", "too_long"},
      {"request_id", "invalid_format"},
      {"query", "required"},
      {"query", "too_long"},
      {"query", "contains_nul"},
      {"project_id", "too_long"},
      {"project_id", "invalid_format"},
      {"conversation_id", "not_allowed_for_mode"},
      {"project_id", "required_for_existing"},
      {"conversation_id", "required"},
      {"conversation_id", "too_long"},
      {"conversation_id", "invalid_format"},
      {"conversation_mode", "invalid_enum"},
      {"conversation_mode", "requires_project_id"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    // The index starts at 0 and the rules at 1, so want[0] belongs to rule 1. The extra wrapping
    // shows that the details are found below an outer message.
    const Error wrapped = Errorf("start task: %w", ValidationError{uint8_t(i + 1)}.AsError());
    EXPECT_EQ(ValidationDetails(wrapped), want[i]) << i + 1;
  }
  // The general error matches the same kind but carries no rule number, so there are no details to
  // give; the same holds for no error at all.
  EXPECT_EQ(ValidationDetails(capabilityauth::ErrInvalidArgument), ValidationField{});
  EXPECT_EQ(ValidationDetails(Error()), ValidationField{});
}

// Approval is required by default, and only an explicit false turns it off: unset and true behave
// alike.
TEST(StartRequestTest, RequiresApproval) {
  StartRequest r;
  EXPECT_TRUE(r.RequiresApproval());
  r.RequireApproval = true;
  EXPECT_TRUE(r.RequiresApproval());
  r.RequireApproval = false;
  EXPECT_FALSE(r.RequiresApproval());
}

// The wrapped error must still match ErrProjectBusy and give back the task ID and scope flag it
// was made with.
TEST(TaskErrorsTest, TextsAndWrapping) {
  const ProjectBusyError busy{"task-9", true};
  const Error err = Errorf("admit: %w", busy.AsError());
  EXPECT_EQ(busy.AsError().Text(), "PROJECT_TASK_BUSY");
  EXPECT_TRUE(err.Is(ErrProjectBusy));
  ASSERT_NE(err.As<ProjectBusyError>(), nullptr);
  // Compared by value, since the error holds its own copy of busy.
  EXPECT_EQ(*err.As<ProjectBusyError>(), busy);
  // Literal texts, so a reworded error fails here even though matching with Is would still
  // succeed.
  EXPECT_EQ(ErrConflict.Text(), "TASK_REQUEST_CONFLICT");
  EXPECT_EQ(ErrActionStale.Text(), "TARGET_STALE");
  EXPECT_EQ(errResultPending.Text(), "task producer result still settling");
}

}  // namespace
}  // namespace zelnor::capabilitytasks
