/*
 * Builds the tables that tie the members of the task records to their JSON keys, for encoding and
 * decoding alike. Keys are written in the order of the Field and Embed calls, so reordering calls
 * changes the encoded text. A field with kOmitEmpty disappears when its string, list, number or
 * flag is empty or zero, or when its optional is unset; a field without it is written even then,
 * with null for an unset optional. Each table is built on the first call and never freed, so the
 * returned reference stays valid until the process ends.
 */
#include "zelnor/capability/taskrecords/records.h"

namespace zelnor::capabilitytasks {

using json::kOmitEmpty;

// HostContext has no entry here, which is what keeps it out of the encoded request even when the
// host has set it. Adding a Field for it would put host data on the wire.
const json::Record<StartRequest>& StartRequest::JsonRecord() {
  // The two description constants are copied into the table as strings. They are read back through
  // the description of each field, not written into encoded requests.
  static const auto& r =
      *new auto(json::Record<StartRequest>("StartRequest")
                    .Field("request_id", &StartRequest::RequestID)
                    .Field("project_id", &StartRequest::ProjectID, kOmitEmpty)
                    .Field("query", &StartRequest::Query)
                    .Field("conversation_mode", &StartRequest::ConversationMode, kOmitEmpty)
                    .Field("conversation_id", &StartRequest::ConversationID, kOmitEmpty)
                    .Field("require_approval", &StartRequest::RequireApproval, kOmitEmpty,
                           std::string(kRequireApprovalDescription))
                    .Field("thinking_level", &StartRequest::ThinkingLevel, kOmitEmpty,
                           std::string(kThinkingLevelDescription)));
  return r;
}

// Only the description may drop out: an option with id "o1", label "One" and no description
// encodes as {"option_id":"o1","label":"One"}.
const json::Record<QuestionOption>& QuestionOption::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<QuestionOption>("QuestionOption")
                    .Field("option_id", &QuestionOption::OptionID)
                    .Field("label", &QuestionOption::Label)
                    .Field("description", &QuestionOption::Description, kOmitEmpty));
  return r;
}

// The two flags are written even when false, and unset Options become null, so a reader finds
// those keys in each item. An empty InputType leaves no key at all.
const json::Record<QuestionItem>& QuestionItem::JsonRecord() {
  static const auto& r = *new auto(json::Record<QuestionItem>("QuestionItem")
                                       .Field("input_type", &QuestionItem::InputType, kOmitEmpty)
                                       .Field("question_item_id", &QuestionItem::QuestionItemID)
                                       .Field("question", &QuestionItem::Question)
                                       .Field("options", &QuestionItem::Options)
                                       .Field("multi_select", &QuestionItem::MultiSelect)
                                       .Field("allow_other", &QuestionItem::AllowOther));
  return r;
}

// The two flags differ on purpose of the table: a false Unrestricted vanishes from the output,
// while a false AllowSkip is written as false.
const json::Record<Question>& Question::JsonRecord() {
  static const auto& r = *new auto(json::Record<Question>("Question")
                                       .Field("unrestricted", &Question::Unrestricted, kOmitEmpty)
                                       .Field("questions", &Question::Questions)
                                       .Field("allow_skip", &Question::AllowSkip));
  return r;
}

// A member without a spec or an estimate encodes as just its id, node id and label.
// EstimatedCredits is dropped when it is unset, not when it holds a value.
const json::Record<ApprovalMember>& ApprovalMember::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<ApprovalMember>("ApprovalMember")
                    .Field("member_id", &ApprovalMember::MemberID)
                    .Field("node_id", &ApprovalMember::NodeID)
                    .Field("node_label", &ApprovalMember::NodeLabel)
                    .Field("spec", &ApprovalMember::Spec, kOmitEmpty)
                    .Field("estimated_credits", &ApprovalMember::EstimatedCredits, kOmitEmpty));
  return r;
}

// Nothing here ties Kind to the other members. Question is written when set and Members when not
// empty, so whoever fills the record has to keep them in line with the kind.
const json::Record<PendingAction>& PendingAction::JsonRecord() {
  static const auto& r = *new auto(json::Record<PendingAction>("PendingAction")
                                       .Field("kind", &PendingAction::Kind)
                                       .Field("action_id", &PendingAction::ActionID)
                                       .Field("question", &PendingAction::Question, kOmitEmpty)
                                       .Field("members", &PendingAction::Members, kOmitEmpty));
  return r;
}

// The first five keys are present in any encoded task, and the rest appear only when set. A
// PollAfterSeconds of 0 therefore looks the same to a reader as no value. Result embeds this
// table, so a key added here also shows up at the top level of a result and must not clash with
// receipt, downloads or download_status.
const json::Record<Task>& Task::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<Task>("Task")
                    .Field("task_id", &Task::TaskID)
                    .Field("project_id", &Task::ProjectID)
                    .Field("conversation_id", &Task::ConversationID)
                    .Field("status", &Task::Status)
                    .Field("canvas_url", &Task::CanvasURL)
                    .Field("action_url", &Task::ActionURL, kOmitEmpty)
                    .Field("poll_after_seconds", &Task::PollAfterSeconds, kOmitEmpty)
                    .Field("retry_start", &Task::RetryStart, kOmitEmpty)
                    .Field("pending_actions", &Task::PendingActions, kOmitEmpty)
                    .Field("reason", &Task::Reason, kOmitEmpty));
  return r;
}

// One record serves the canvas view, progress and result calls of Gateway, so a key added here
// widens the arguments of all three.
const json::Record<GetRequest>& GetRequest::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<GetRequest>("GetRequest").Field("task_id", &GetRequest::TaskID));
  return r;
}

// Choices and free text are independent: an entry for "q2" with no selected options and the text
// "other" encodes as {"question_item_id":"q2","other_text":"other"}.
const json::Record<QuestionAnswerEntry>& QuestionAnswerEntry::JsonRecord() {
  static const auto& r = *new auto(
      json::Record<QuestionAnswerEntry>("QuestionAnswerEntry")
          .Field("question_item_id", &QuestionAnswerEntry::QuestionItemID)
          .Field("selected_option_ids", &QuestionAnswerEntry::SelectedOptionIDs, kOmitEmpty)
          .Field("other_text", &QuestionAnswerEntry::OtherText, kOmitEmpty));
  return r;
}

// All three keys may drop out, so the encoded object shows only what was filled in. A skipped
// answer with nothing else is {"skipped":true}.
const json::Record<QuestionAnswer>& QuestionAnswer::JsonRecord() {
  static const auto& r = *new auto(json::Record<QuestionAnswer>("QuestionAnswer")
                                       .Field("text", &QuestionAnswer::Text, kOmitEmpty)
                                       .Field("answers", &QuestionAnswer::Answers, kOmitEmpty)
                                       .Field("skipped", &QuestionAnswer::Skipped, kOmitEmpty));
  return r;
}

// Approved has no kOmitEmpty, so an undecided member is sent as "approved":null and stays apart
// from a refusal, which is false.
const json::Record<MemberDecision>& MemberDecision::JsonRecord() {
  static const auto& r = *new auto(json::Record<MemberDecision>("MemberDecision")
                                       .Field("member_id", &MemberDecision::MemberID)
                                       .Field("approved", &MemberDecision::Approved));
  return r;
}

// Answer is kept whenever the optional is set, even if its content is empty, while an empty
// Decisions list is dropped. The table accepts both, one or neither; it does not check which of
// them fits the action.
const json::Record<RespondRequest>& RespondRequest::JsonRecord() {
  static const auto& r = *new auto(json::Record<RespondRequest>("RespondRequest")
                                       .Field("task_id", &RespondRequest::TaskID)
                                       .Field("action_id", &RespondRequest::ActionID)
                                       .Field("answer", &RespondRequest::Answer, kOmitEmpty)
                                       .Field("decisions", &RespondRequest::Decisions, kOmitEmpty));
  return r;
}

// The counts and the flag are written even at zero or false, so a client reads
// "pending_decisions":0 as a plain statement that nothing is left, without having to interpret a
// missing key.
const json::Record<RespondReceipt>& RespondReceipt::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<RespondReceipt>("RespondReceipt")
                    .Field("task_id", &RespondReceipt::TaskID)
                    .Field("action_id", &RespondReceipt::ActionID)
                    .Field("decisions_saved", &RespondReceipt::DecisionsSaved)
                    .Field("pending_decisions", &RespondReceipt::PendingDecisions)
                    .Field("resume_queued", &RespondReceipt::ResumeQueued));
  return r;
}

// The output key, resource id and version id are written even when empty. The other four are extra
// detail and leave no key when blank.
const json::Record<OutputRef>& OutputRef::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<OutputRef>("OutputRef")
                    .Field("output_key", &OutputRef::OutputKey)
                    .Field("resource_id", &OutputRef::ResourceID)
                    .Field("version_id", &OutputRef::VersionID)
                    .Field("object_hash", &OutputRef::ObjectHash, kOmitEmpty)
                    .Field("storage_binding", &OutputRef::StorageBinding, kOmitEmpty)
                    .Field("media_type", &OutputRef::MediaType, kOmitEmpty)
                    .Field("item_id", &OutputRef::ItemID, kOmitEmpty));
  return r;
}

// Text is an optional string, so a set but empty text is still written as "text":"", while an
// unset one leaves no key. Value is raw JSON and is dropped when it holds no bytes.
const json::Record<StructuredOutput>& StructuredOutput::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<StructuredOutput>("StructuredOutput")
                    .Field("output_key", &StructuredOutput::OutputKey)
                    .Field("kind", &StructuredOutput::Kind)
                    .Field("wrapper_kinds", &StructuredOutput::WrapperKinds, kOmitEmpty)
                    .Field("text", &StructuredOutput::Text, kOmitEmpty)
                    .Field("value", &StructuredOutput::Value, kOmitEmpty)
                    .Field("resources", &StructuredOutput::Resources, kOmitEmpty)
                    .Field("status", &StructuredOutput::Status)
                    .Field("reason", &StructuredOutput::Reason, kOmitEmpty));
  return r;
}

// The two lists behave differently when there is nothing to report: unset Outputs are written as
// null, but empty StructuredOutputs leave no key.
const json::Record<TerminalOutput>& TerminalOutput::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<TerminalOutput>("TerminalOutput")
                    .Field("node_id", &TerminalOutput::NodeID)
                    .Field("status", &TerminalOutput::Status)
                    .Field("outputs", &TerminalOutput::Outputs)
                    .Field("structured_outputs", &TerminalOutput::StructuredOutputs, kOmitEmpty));
  return r;
}

// Only the node interface may be missing; node id, status and code are written for each issue,
// even as empty strings.
const json::Record<ExecutionIssue>& ExecutionIssue::JsonRecord() {
  static const auto& r =
      *new auto(json::Record<ExecutionIssue>("ExecutionIssue")
                    .Field("node_id", &ExecutionIssue::NodeID)
                    .Field("node_interface", &ExecutionIssue::NodeInterface, kOmitEmpty)
                    .Field("status", &ExecutionIssue::Status)
                    .Field("code", &ExecutionIssue::Code));
  return r;
}

// ResultReceipt embeds this table, so these keys land beside the receipt's own and need names that
// differ from them. Unset Nodes give null, while an empty Issues list is left out.
const json::Record<TerminalResults>& TerminalResults::JsonRecord() {
  static const auto& r = *new auto(json::Record<TerminalResults>("TerminalResults")
                                       .Field("graph_revision", &TerminalResults::GraphRevision)
                                       .Field("delivery_status", &TerminalResults::DeliveryStatus)
                                       .Field("nodes", &TerminalResults::Nodes)
                                       .Field("issues", &TerminalResults::Issues, kOmitEmpty));
  return r;
}

// Embed writes the keys of Results straight after captured_at, at the same level. Using Field
// instead would nest them under a key of their own and change the wire format.
const json::Record<ResultReceipt>& ResultReceipt::JsonRecord() {
  static const auto& r = *new auto(json::Record<ResultReceipt>("ResultReceipt")
                                       .Field("task_id", &ResultReceipt::TaskID)
                                       .Field("root_run_id", &ResultReceipt::RootRunID)
                                       .Field("project_id", &ResultReceipt::ProjectID)
                                       .Field("captured_at", &ResultReceipt::CapturedAt)
                                       .Embed(&ResultReceipt::Results));
  return r;
}

// The node id and output key lead, so a download can be matched to the output it came from. The
// download's own keys follow in the same object, not in a nested one.
const json::Record<ResultDownload>& ResultDownload::JsonRecord() {
  static const auto& r = *new auto(json::Record<ResultDownload>("ResultDownload")
                                       .Field("node_id", &ResultDownload::NodeID)
                                       .Field("output_key", &ResultDownload::OutputKey)
                                       .Embed(&ResultDownload::Download));
  return r;
}

// Embedding Task first puts task_id at the start of the object and lets a client read a result's
// status where it reads a task's. Receipt disappears when unset, but Downloads without a value is
// still written as null.
const json::Record<Result>& Result::JsonRecord() {
  static const auto& r = *new auto(json::Record<Result>("Result")
                                       .Embed(&Result::Task)
                                       .Field("receipt", &Result::Receipt, kOmitEmpty)
                                       .Field("downloads", &Result::Downloads)
                                       .Field("download_status", &Result::DownloadStatus));
  return r;
}

// OutputCount is written at 0 too, so a queued node shows "output_count":0. Only an empty
// Interface is left out.
const json::Record<CanvasViewNode>& CanvasViewNode::JsonRecord() {
  static const auto& r = *new auto(json::Record<CanvasViewNode>("CanvasViewNode")
                                       .Field("id", &CanvasViewNode::ID)
                                       .Field("interface", &CanvasViewNode::Interface, kOmitEmpty)
                                       .Field("status", &CanvasViewNode::Status)
                                       .Field("output_count", &CanvasViewNode::OutputCount));
  return r;
}

// Both ends hold the id of a CanvasViewNode, as in {"source":"n1","target":"n2"}; the table does
// not check that such nodes exist.
const json::Record<CanvasViewEdge>& CanvasViewEdge::JsonRecord() {
  static const auto& r = *new auto(json::Record<CanvasViewEdge>("CanvasViewEdge")
                                       .Field("source", &CanvasViewEdge::Source)
                                       .Field("target", &CanvasViewEdge::Target));
  return r;
}

// Revision is the one key that may be missing. TotalNodes and Truncated are encoded as given and
// are not worked out from Nodes, so the code that fills the view must keep them consistent with
// the list.
const json::Record<CanvasView>& CanvasView::JsonRecord() {
  static const auto& r = *new auto(json::Record<CanvasView>("CanvasView")
                                       .Field("task_id", &CanvasView::TaskID)
                                       .Field("project_id", &CanvasView::ProjectID)
                                       .Field("canvas_url", &CanvasView::CanvasURL)
                                       .Field("status", &CanvasView::Status)
                                       .Field("graph_status", &CanvasView::GraphStatus)
                                       .Field("revision", &CanvasView::Revision, kOmitEmpty)
                                       .Field("total_nodes", &CanvasView::TotalNodes)
                                       .Field("truncated", &CanvasView::Truncated)
                                       .Field("nodes", &CanvasView::Nodes)
                                       .Field("edges", &CanvasView::Edges));
  return r;
}

}  // namespace zelnor::capabilitytasks
