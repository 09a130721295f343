// Wire records of the task tools: the start arguments, the task view, pending actions and answers,
// the result with its receipt and downloads, and the canvas view of a task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/capability/capabilityresources/records.h"

namespace zelnor::capabilitytasks {

// Schema descriptions carried by the start request's field declarations.
inline constexpr std::string_view kRequireApprovalDescription =
    "Initial Ask preference (default true). Existing conversation mode and pending approvals "
    "remain "
    "authoritative.";
// The text is compared word for word in the tests, so a change of wording has to be made there
// too.
inline constexpr std::string_view kThinkingLevelDescription =
    "low, medium, high or xhigh; omitted inherits Gateway defaults";

// The arguments of a task start.
struct StartRequest {
  json::RawJSON HostContext;  // attached by the host in process; never encoded
  std::string RequestID;      // the caller's idempotency key
  std::string ProjectID;
  std::string Query;
  std::string ConversationMode;  // "new", "main" or "existing"; empty means "main"
  std::string ConversationID;    // only with "existing"
  // Unset and false are different: unset leaves the key out and reads as true through
  // RequiresApproval, while false is written and turns approval off.
  std::optional<bool> RequireApproval;
  std::string ThinkingLevel;

  // The value of RequireApproval; an absent one asks for approval.
  bool RequiresApproval() const { return RequireApproval.value_or(true); }

  static const json::Record<StartRequest>& JsonRecord();
  // The comparison covers HostContext as well. A request that had it set will not equal its copy
  // after encoding and decoding, because the encoded form does not carry it.
  friend bool operator==(const StartRequest&, const StartRequest&) = default;
};

// One choice of a QuestionItem. OptionID is the value that comes back in
// QuestionAnswerEntry::SelectedOptionIDs.
struct QuestionOption {
  std::string OptionID;
  std::string Label;
  std::string Description;

  static const json::Record<QuestionOption>& JsonRecord();
  friend bool operator==(const QuestionOption&, const QuestionOption&) = default;
};

// One question within a Question. Its QuestionItemID links it to the QuestionAnswerEntry that
// answers it.
struct QuestionItem {
  std::string InputType;
  std::string QuestionItemID;
  std::string Question;
  std::optional<std::vector<QuestionOption>> Options;  // null when absent
  bool MultiSelect = false;
  bool AllowOther = false;

  static const json::Record<QuestionItem>& JsonRecord();
  friend bool operator==(const QuestionItem&, const QuestionItem&) = default;
};

// A group of question items asked together; AllowSkip applies to the group, not to single items.
struct Question {
  bool Unrestricted = false;
  std::optional<std::vector<QuestionItem>> Questions;  // null when absent
  bool AllowSkip = false;

  static const json::Record<Question>& JsonRecord();
  friend bool operator==(const Question&, const Question&) = default;
};

// One node waiting for approval. MemberID is the key that a MemberDecision refers to, while NodeID
// names the node itself.
struct ApprovalMember {
  std::string MemberID;
  std::string NodeID;
  std::string NodeLabel;
  // Kept as raw JSON, so its structure is not checked here. Encoding removes the spaces between
  // tokens.
  json::RawJSON Spec;
  std::optional<double> EstimatedCredits;

  static const json::Record<ApprovalMember>& JsonRecord();
  friend bool operator==(const ApprovalMember&, const ApprovalMember&) = default;
};

// Something the task waits for. ActionID is what a RespondRequest sends back to say which action
// it settles.
struct PendingAction {
  std::string Kind;
  std::string ActionID;
  // The type needs its namespace because the member has the same name and would otherwise hide it
  // inside the struct.
  std::optional<capabilitytasks::Question> Question;
  std::vector<ApprovalMember> Members;

  static const json::Record<PendingAction>& JsonRecord();
  friend bool operator==(const PendingAction&, const PendingAction&) = default;
};

// The state of a task as a start or a progress call returns it, and also the leading part of
// Result.
struct Task {
  std::string TaskID;
  std::string ProjectID;
  std::string ConversationID;
  std::string Status;
  std::string CanvasURL;
  std::string ActionURL;
  // In seconds; 0 means no value and is left out of the JSON.
  int64_t PollAfterSeconds = 0;
  bool RetryStart = false;
  std::vector<PendingAction> PendingActions;
  std::string Reason;

  static const json::Record<Task>& JsonRecord();
  friend bool operator==(const Task&, const Task&) = default;
};

struct GetRequest {
  std::string TaskID;

  static const json::Record<GetRequest>& JsonRecord();
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

// The answer to one item. The vector allows several option ids, and OtherText can stand beside
// them or alone.
struct QuestionAnswerEntry {
  std::string QuestionItemID;
  std::vector<std::string> SelectedOptionIDs;
  std::string OtherText;

  static const json::Record<QuestionAnswerEntry>& JsonRecord();
  friend bool operator==(const QuestionAnswerEntry&, const QuestionAnswerEntry&) = default;
};

// The reply to a whole question: plain text, entries per item, or a skip. The type itself allows
// any mix of these.
struct QuestionAnswer {
  std::string Text;
  std::vector<QuestionAnswerEntry> Answers;
  bool Skipped = false;

  static const json::Record<QuestionAnswer>& JsonRecord();
  friend bool operator==(const QuestionAnswer&, const QuestionAnswer&) = default;
};

struct MemberDecision {
  std::string MemberID;
  std::optional<bool> Approved;  // always written; null when no decision

  static const json::Record<MemberDecision>& JsonRecord();
  friend bool operator==(const MemberDecision&, const MemberDecision&) = default;
};

// TaskID and ActionID together name the pending action. Answer carries the reply to a question and
// Decisions the verdicts on approval members.
struct RespondRequest {
  std::string TaskID;
  std::string ActionID;
  std::optional<QuestionAnswer> Answer;
  std::vector<MemberDecision> Decisions;

  static const json::Record<RespondRequest>& JsonRecord();
  friend bool operator==(const RespondRequest&, const RespondRequest&) = default;
};

// What RespondTask returns: how many decisions were stored, how many are still open and whether a
// resume was queued.
struct RespondReceipt {
  std::string TaskID;
  std::string ActionID;
  int64_t DecisionsSaved = 0;
  int64_t PendingDecisions = 0;
  bool ResumeQueued = false;

  static const json::Record<RespondReceipt>& JsonRecord();
  friend bool operator==(const RespondReceipt&, const RespondReceipt&) = default;
};

// Seven strings in a row, which the tests fill by position. Swapping two members still compiles
// but silently moves values to the wrong keys.
struct OutputRef {
  std::string OutputKey;
  std::string ResourceID;
  std::string VersionID;
  std::string ObjectHash;
  std::string StorageBinding;
  std::string MediaType;
  std::string ItemID;

  static const json::Record<OutputRef>& JsonRecord();
  friend bool operator==(const OutputRef&, const OutputRef&) = default;
};

// One output in richer form than OutputRef: it can hold text, a raw JSON value, references to
// resources, or a mix.
struct StructuredOutput {
  std::string OutputKey;
  std::string Kind;
  std::vector<std::string> WrapperKinds;
  // Optional so that an output whose text is empty can be told from one that has no text.
  std::optional<std::string> Text;
  json::RawJSON Value;
  std::vector<OutputRef> Resources;
  std::string Status;
  std::string Reason;

  static const json::Record<StructuredOutput>& JsonRecord();
  friend bool operator==(const StructuredOutput&, const StructuredOutput&) = default;
};

// The outputs of one node, as plain references and, where present, in structured form.
struct TerminalOutput {
  std::string NodeID;
  std::string Status;
  std::optional<std::vector<OutputRef>> Outputs;  // null when absent
  std::vector<StructuredOutput> StructuredOutputs;

  static const json::Record<TerminalOutput>& JsonRecord();
  friend bool operator==(const TerminalOutput&, const TerminalOutput&) = default;
};

// A problem tied to a node, listed apart from the node outputs so that it can name a node that has
// no entry there.
struct ExecutionIssue {
  std::string NodeID;
  std::string NodeInterface;
  std::string Status;
  std::string Code;

  static const json::Record<ExecutionIssue>& JsonRecord();
  friend bool operator==(const ExecutionIssue&, const ExecutionIssue&) = default;
};

// The outcome of one graph revision. It is a separate type so that ResultReceipt can embed it
// behind its own ids.
struct TerminalResults {
  std::string GraphRevision;
  std::string DeliveryStatus;
  std::optional<std::vector<TerminalOutput>> Nodes;  // null when absent
  std::vector<ExecutionIssue> Issues;

  static const json::Record<TerminalResults>& JsonRecord();
  friend bool operator==(const TerminalResults&, const TerminalResults&) = default;
};

// task_id, root_run_id, project_id, captured_at, then the TerminalResults keys in place.
struct ResultReceipt {
  std::string TaskID;
  std::string RootRunID;
  std::string ProjectID;
  // Encoded as a timestamp that keeps the zone offset: an offset of 3600 seconds gives "+01:00"
  // and zero gives "Z".
  Time CapturedAt;
  TerminalResults Results;  // embedded

  static const json::Record<ResultReceipt>& JsonRecord();
  friend bool operator==(const ResultReceipt&, const ResultReceipt&) = default;
};

// node_id and output_key, then the keys of a resources Download in place.
struct ResultDownload {
  std::string NodeID;
  std::string OutputKey;
  capabilityresources::Download Download;  // embedded

  static const json::Record<ResultDownload>& JsonRecord();
  friend bool operator==(const ResultDownload&, const ResultDownload&) = default;
};

// The Task keys in place, then receipt (when present), downloads and download_status.
struct Result {
  capabilitytasks::Task Task;  // embedded
  // Unset when there is no receipt; the key is then missing, unlike downloads, which turns into
  // null.
  std::optional<ResultReceipt> Receipt;
  std::optional<std::vector<ResultDownload>> Downloads;  // null when absent
  std::string DownloadStatus;

  static const json::Record<Result>& JsonRecord();
  friend bool operator==(const Result&, const Result&) = default;
};

struct CanvasViewNode {
  std::string ID;
  std::string Interface;
  std::string Status;
  int64_t OutputCount = 0;

  static const json::Record<CanvasViewNode>& JsonRecord();
  friend bool operator==(const CanvasViewNode&, const CanvasViewNode&) = default;
};

struct CanvasViewEdge {
  std::string Source;
  std::string Target;

  static const json::Record<CanvasViewEdge>& JsonRecord();
  friend bool operator==(const CanvasViewEdge&, const CanvasViewEdge&) = default;
};

// A picture of the task's graph as nodes and the edges between them, with two separate states:
// Status and GraphStatus.
struct CanvasView {
  std::string TaskID;
  std::string ProjectID;
  std::string CanvasURL;
  std::string Status;
  std::string GraphStatus;
  std::string Revision;
  // Stored separately from Nodes, since a truncated view may list fewer nodes than the total.
  int64_t TotalNodes = 0;
  bool Truncated = false;
  std::optional<std::vector<CanvasViewNode>> Nodes;  // null when absent
  std::optional<std::vector<CanvasViewEdge>> Edges;  // null when absent

  static const json::Record<CanvasView>& JsonRecord();
  friend bool operator==(const CanvasView&, const CanvasView&) = default;
};

}  // namespace zelnor::capabilitytasks
