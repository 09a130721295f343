/*
 * Ties the operations records to their stored and exchanged forms: the schemas map C++ fields to
 * columns, sizes and indexes, the JSON records map table fields to keys, and the check functions
 * refuse texts that must not reach the database. Each schema and JSON record is built by the first
 * call that needs it and then shared by later callers. The row of the unmatched-failure query has
 * a schema but no table, and Sample() turns it into the plain struct handed on. The checks only
 * read their input and report through a Status, so a writer has to call them before it sends the
 * statement that carries the values.
 */
#include "zelnor/database/operations/gatewayops/records.h"

#include <string>

#include "zelnor/base/strconv.h"
#include "zelnor/database/operations/gatewayops/records_internal.h"

namespace zelnor::database {

// Every index but the organiser's scan covers one column and takes the default name
// idx_<table>_<column> (orm::Index() without a name).
const orm::Schema& GatewayRequestRecordPO::OrmSchema() {
  using R = GatewayRequestRecordPO;
  // Five fields below name this one index, and together they make a single composite index instead
  // of five. The number beside the name is the position in the key, not the order of declaration:
  // ErrorFingerprint is declared before MatchedRuleID but takes position 5 against its 3. The key
  // is therefore surface, status, matched_rule_id, created_at, error_fingerprint. A query gains
  // most when it fixes the leading columns, so renumbering changes which searches the index can
  // serve.
  const std::string scan(kGatewayRuleOrganizerScanIndex);
  // The first caller builds the schema, and C++ makes concurrent first callers wait for it. The
  // object is allocated with new and not deleted, so the reference stays valid even while other
  // static objects are being destroyed at exit.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("RequestID", &R::RequestID, orm::Size(255), orm::UniqueIndex())
          .Field("ProjectID", &R::ProjectID, orm::Size(128), orm::Index())
          .Field("ThreadID", &R::ThreadID, orm::Size(128), orm::Index())
          .Field("UserID", &R::UserID, orm::Size(80), orm::Index())
          .Field("Environment", &R::Environment, orm::Size(24), orm::Index())
          .Field("Surface", &R::Surface, orm::Size(40), orm::Index(), orm::Index(scan, 1))
          .Field("Mode", &R::Mode, orm::Size(24), orm::Index())
          .Field("Phase", &R::Phase, orm::Size(40), orm::Index())
          .Field("Capability", &R::Capability, orm::Size(100), orm::Index())
          .Field("Model", &R::Model, orm::Size(120), orm::Index())
          .Field("AbilityKey", &R::AbilityKey, orm::Size(160), orm::Index())
          .Field("Provider", &R::Provider, orm::Size(80), orm::Index())
          .Field("Status", &R::Status, orm::Size(32), orm::Index(), orm::Index(scan, 2))
          .Field("ProviderTaskID", &R::ProviderTaskID, orm::Size(255), orm::Index())
          .Field("ErrorCode", &R::ErrorCode, orm::Index())
          .Field("ErrorClass", &R::ErrorClass, orm::Size(80), orm::Index())
          .Field("ErrorMessage", &R::ErrorMessage)
          .Field("ErrorFingerprint", &R::ErrorFingerprint, orm::Size(40), orm::Index(),
                 orm::Index(scan, 5))
          .Field("OptionsJSON", &R::OptionsJSON, orm::ColumnName("options_json"))
          .Field("RetryCount", &R::RetryCount)
          .Field("PollCount", &R::PollCount)
          .Field("MatchedRuleID", &R::MatchedRuleID, orm::Size(80), orm::Index(scan, 3))
          .Field("MatchedRuleRevision", &R::MatchedRuleRevision)
          .Field("MessageSource", &R::MessageSource, orm::Size(32), orm::Index())
          .Field("MessageRuleID", &R::MessageRuleID, orm::Size(80), orm::Index())
          .Field("MessageRuleRevision", &R::MessageRuleRevision)
          .Field("SubmitDurationMS", &R::SubmitDurationMS, orm::ColumnName("submit_duration_ms"))
          .Field("TotalDurationMS", &R::TotalDurationMS, orm::ColumnName("total_duration_ms"))
          .Field("CreatedAt", &R::CreatedAt, orm::Index(), orm::Index(scan, 4))
          .Field("CompletedAt", &R::CompletedAt, orm::Index())
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The keys are declared apart from the columns in OrmSchema(), so a new or renamed field has to be
// entered in both. An empty record still yields id, request_id, status, the two counts, the two
// durations, created_at and updated_at; the remaining fields appear only once they hold something.
const json::Record<GatewayRequestRecordPO>& GatewayRequestRecordPO::JsonRecord() {
  using R = GatewayRequestRecordPO;
  // Leaves a field out when it is an empty text, a zero number or an unset optional. A reader of
  // the JSON therefore cannot tell an error_code of 0 from one that was not recorded.
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r =
      *new auto(json::Record<R>("GatewayRequestRecordPO")
                    .Field("id", &R::ID)
                    .Field("request_id", &R::RequestID)
                    .Field("project_id", &R::ProjectID, omit)
                    .Field("thread_id", &R::ThreadID, omit)
                    .Field("user_id", &R::UserID, omit)
                    .Field("environment", &R::Environment, omit)
                    .Field("surface", &R::Surface, omit)
                    .Field("mode", &R::Mode, omit)
                    .Field("phase", &R::Phase, omit)
                    .Field("capability", &R::Capability, omit)
                    .Field("model", &R::Model, omit)
                    .Field("ability_key", &R::AbilityKey, omit)
                    .Field("provider", &R::Provider, omit)
                    .Field("status", &R::Status)
                    .Field("provider_task_id", &R::ProviderTaskID, omit)
                    .Field("error_code", &R::ErrorCode, omit)
                    .Field("error_class", &R::ErrorClass, omit)
                    .Field("error_message", &R::ErrorMessage, omit)
                    .Field("error_fingerprint", &R::ErrorFingerprint, omit)
                    .Field("options_json", &R::OptionsJSON, omit)
                    .Field("retry_count", &R::RetryCount)
                    .Field("poll_count", &R::PollCount)
                    .Field("matched_rule_id", &R::MatchedRuleID, omit)
                    .Field("matched_rule_revision", &R::MatchedRuleRevision, omit)
                    .Field("message_source", &R::MessageSource, omit)
                    .Field("message_rule_id", &R::MessageRuleID, omit)
                    .Field("message_rule_revision", &R::MessageRuleRevision, omit)
                    .Field("submit_duration_ms", &R::SubmitDurationMS)
                    .Field("total_duration_ms", &R::TotalDurationMS)
                    .Field("created_at", &R::CreatedAt)
                    .Field("completed_at", &R::CompletedAt, omit)
                    .Field("updated_at", &R::UpdatedAt));
  return r;
}

// The unique index on the fingerprint holds the table to one candidate per fingerprint, which
// gives an upsert its conflict target. Columns are normally named from the field, as AbilityKey
// becomes ability_key; the fields with JSON or LLM in their names spell the column out, and the
// SQL written elsewhere depends on those spellings. Phase has no index here, although the request
// table has one.
const orm::Schema& GatewayRuleCandidatePO::OrmSchema() {
  using R = GatewayRuleCandidatePO;
  // Confidence is a double in C++ but is declared as a decimal column, so its SQL type comes from
  // the explicit orm::SqlType and not from the member's type.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("Fingerprint", &R::Fingerprint, orm::Size(40), orm::UniqueIndex())
          .Field("AbilityKey", &R::AbilityKey, orm::Size(160), orm::Index())
          .Field("Model", &R::Model, orm::Size(120), orm::Index())
          .Field("Provider", &R::Provider, orm::Size(80), orm::Index())
          .Field("Phase", &R::Phase, orm::Size(40))
          .Field("ErrorCode", &R::ErrorCode, orm::Index())
          .Field("ErrorClass", &R::ErrorClass, orm::Size(80), orm::Index())
          .Field("SampleMessage", &R::SampleMessage)
          .Field("OptionsJSON", &R::OptionsJSON, orm::ColumnName("options_json"))
          .Field("OccurrenceCount", &R::OccurrenceCount)
          .Field("Status", &R::Status, orm::Size(24), orm::Index())
          .Field("DecisionReason", &R::DecisionReason, orm::Size(120))
          .Field("ProposedRuleJSON", &R::ProposedRuleJSON, orm::ColumnName("proposed_rule_json"))
          .Field("Confidence", &R::Confidence, orm::SqlType("decimal"))
          .Field("Rationale", &R::Rationale)
          .Field("LLMModel", &R::LLMModel, orm::ColumnName("llm_model"), orm::Size(120))
          .Field("AnalysisError", &R::AnalysisError)
          .Field("AnalysisStartedAt", &R::AnalysisStartedAt)
          .Field("AnalyzedAt", &R::AnalyzedAt)
          .Field("ReviewedBy", &R::ReviewedBy)
          .Field("ReviewerName", &R::ReviewerName, orm::Size(100))
          .Field("ReviewedAt", &R::ReviewedAt)
          .Field("PublishedRevision", &R::PublishedRevision)
          .Field("FirstSeenAt", &R::FirstSeenAt, orm::Index())
          .Field("LastSeenAt", &R::LastSeenAt, orm::Index())
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

// The omission rules differ from those of the request record: ability_key and error_code are
// written here even when empty or 0. Confidence and published_revision are dropped at 0, so their
// absence can mean either zero or not yet set. The times of analysis and review are optional and
// vanish while unset, whereas first_seen_at and the other plain times are always present.
const json::Record<GatewayRuleCandidatePO>& GatewayRuleCandidatePO::JsonRecord() {
  using R = GatewayRuleCandidatePO;
  constexpr auto omit = json::kOmitEmpty;
  static const auto& r = *new auto(json::Record<R>("GatewayRuleCandidatePO")
                                       .Field("id", &R::ID)
                                       .Field("fingerprint", &R::Fingerprint)
                                       .Field("ability_key", &R::AbilityKey)
                                       .Field("model", &R::Model, omit)
                                       .Field("provider", &R::Provider, omit)
                                       .Field("phase", &R::Phase, omit)
                                       .Field("error_code", &R::ErrorCode)
                                       .Field("error_class", &R::ErrorClass, omit)
                                       .Field("sample_message", &R::SampleMessage)
                                       .Field("options_json", &R::OptionsJSON, omit)
                                       .Field("occurrence_count", &R::OccurrenceCount)
                                       .Field("status", &R::Status)
                                       .Field("decision_reason", &R::DecisionReason, omit)
                                       .Field("proposed_rule_json", &R::ProposedRuleJSON, omit)
                                       .Field("confidence", &R::Confidence, omit)
                                       .Field("rationale", &R::Rationale, omit)
                                       .Field("llm_model", &R::LLMModel, omit)
                                       .Field("analysis_error", &R::AnalysisError, omit)
                                       .Field("analysis_started_at", &R::AnalysisStartedAt, omit)
                                       .Field("analyzed_at", &R::AnalyzedAt, omit)
                                       .Field("reviewed_by", &R::ReviewedBy, omit)
                                       .Field("reviewer_name", &R::ReviewerName, omit)
                                       .Field("reviewed_at", &R::ReviewedAt, omit)
                                       .Field("published_revision", &R::PublishedRevision, omit)
                                       .Field("first_seen_at", &R::FirstSeenAt)
                                       .Field("last_seen_at", &R::LastSeenAt)
                                       .Field("created_at", &R::CreatedAt)
                                       .Field("updated_at", &R::UpdatedAt));
  return r;
}

// The unique index on the revision makes a second insert of the same number fail, even if two
// publications worked out the same next revision. The index on status is not unique, so the table
// itself would accept two active sets; keeping at most one is left to the publication, which
// archives the old set before it inserts.
const orm::Schema& GatewayRuleSetPO::OrmSchema() {
  using R = GatewayRuleSetPO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
                           .Field("Revision", &R::Revision, orm::UniqueIndex())
                           .Field("Status", &R::Status, orm::Size(20), orm::Index())
                           .Field("RulesJSON", &R::RulesJSON, orm::ColumnName("rules_json"))
                           .Field("Checksum", &R::Checksum, orm::Size(64))
                           .Field("OperatorID", &R::OperatorID)
                           .Field("OperatorName", &R::OperatorName, orm::Size(100))
                           .Field("CreatedAt", &R::CreatedAt, orm::Index())
                           .Build());
  return schema;
}

// No field is omitted, so a set without an operator still shows operator_id 0 and an empty
// operator_name. RulesJSON is a string member and is written as a JSON string with its quotes
// escaped, not as a nested document: a reader has to parse rules_json a second time.
const json::Record<GatewayRuleSetPO>& GatewayRuleSetPO::JsonRecord() {
  using R = GatewayRuleSetPO;
  static const auto& r = *new auto(json::Record<R>("GatewayRuleSetPO")
                                       .Field("id", &R::ID)
                                       .Field("revision", &R::Revision)
                                       .Field("status", &R::Status)
                                       .Field("rules_json", &R::RulesJSON)
                                       .Field("checksum", &R::Checksum)
                                       .Field("operator_id", &R::OperatorID)
                                       .Field("operator_name", &R::OperatorName)
                                       .Field("created_at", &R::CreatedAt));
  return r;
}

// The job key is itself the primary key and there is no generated id. A second insert for the same
// key conflicts with the first, and that conflict is what lets a claim by insert have a single
// winner.
const orm::Schema& GatewayBackfillRunPO::OrmSchema() {
  using R = GatewayBackfillRunPO;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("JobKey", &R::JobKey, orm::PrimaryKey, orm::Size(120))
                           .Field("Status", &R::Status, orm::Size(20), orm::Index())
                           .Field("Cutoff", &R::Cutoff)
                           .Field("Scanned", &R::Scanned)
                           .Field("Inserted", &R::Inserted)
                           .Field("Existing", &R::Existing)
                           .Field("ErrorMessage", &R::ErrorMessage)
                           .Field("StartedAt", &R::StartedAt)
                           .Field("CompletedAt", &R::CompletedAt)
                           .Build());
  return schema;
}

// Only the error message and the completion time can be missing. Counts of 0 are written, so a run
// that scanned nothing still reports scanned, inserted and existing.
const json::Record<GatewayBackfillRunPO>& GatewayBackfillRunPO::JsonRecord() {
  using R = GatewayBackfillRunPO;
  static const auto& r = *new auto(json::Record<R>("GatewayBackfillRunPO")
                                       .Field("job_key", &R::JobKey)
                                       .Field("status", &R::Status)
                                       .Field("cutoff", &R::Cutoff)
                                       .Field("scanned", &R::Scanned)
                                       .Field("inserted", &R::Inserted)
                                       .Field("existing", &R::Existing)
                                       .Field("error_message", &R::ErrorMessage, json::kOmitEmpty)
                                       .Field("started_at", &R::StartedAt)
                                       .Field("completed_at", &R::CompletedAt, json::kOmitEmpty));
  return r;
}

// Declared without a table name, keys or indexes, because it serves only to read a query's result.
// Its column names must agree with the aliases in that query, such as options_json for
// OptionsJSON. The two time fields have the aggregate type of their own, since MIN and MAX may
// come back as a time or as text.
const orm::Schema& unmatchedGatewayErrorSampleRow::OrmSchema() {
  using R = unmatchedGatewayErrorSampleRow;
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>()
                           .Field("Fingerprint", &R::Fingerprint)
                           .Field("AbilityKey", &R::AbilityKey)
                           .Field("Model", &R::Model)
                           .Field("Provider", &R::Provider)
                           .Field("Phase", &R::Phase)
                           .Field("ErrorCode", &R::ErrorCode)
                           .Field("ErrorClass", &R::ErrorClass)
                           .Field("SampleMessage", &R::SampleMessage)
                           .Field("OptionsJSON", &R::OptionsJSON, orm::ColumnName("options_json"))
                           .Field("OccurrenceCount", &R::OccurrenceCount)
                           .Field("FirstSeenAt", &R::FirstSeenAt)
                           .Field("LastSeenAt", &R::LastSeenAt)
                           .Build());
  return schema;
}

// Copies the row into the plain struct and unwraps the two aggregate times through At, so callers
// don't deal with the driver's form.
UnmatchedGatewayErrorSample unmatchedGatewayErrorSampleRow::Sample() const {
  // The values are matched by position, so this list must follow the member order of
  // UnmatchedGatewayErrorSample. Swapping two neighbours of the same type, such as Model and
  // Provider, would still compile and silently exchange their contents.
  return UnmatchedGatewayErrorSample{Fingerprint, AbilityKey,      Model,          Provider,
                                     Phase,       ErrorCode,       ErrorClass,     SampleMessage,
                                     OptionsJSON, OccurrenceCount, FirstSeenAt.At, LastSeenAt.At};
}

// Hands out one shared error object by reference, built on first use and kept until exit. The
// message is fixed and does not say which text was refused.
const Error& ErrGatewayOpsInvalidText() {
  static const Error& err =
      *new Error(Error::New("gateway operations text must be valid UTF-8 without NUL bytes"));
  return err;
}

// Stops at the first text that StorableText refuses; an empty list succeeds. The views point into
// the caller's strings without copying them, so those strings must stay alive and unchanged during
// the call. PostgreSQL rejects a NUL byte or broken UTF-8 in a text column, while SQLite is more
// lenient; checking here gives the same answer on both.
Status checkGatewayOpsTexts(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!StorableText(text)) return ErrGatewayOpsInvalidText();
  }
  return Ok();
}

// Covers updates given as a column map, where no record exists to list the texts. An empty map
// succeeds.
Status checkGatewayOpsColumnTexts(const orm::ColumnMap& columns) {
  for (const auto& [column, arg] : columns.items()) {
    // Arguments of another kind carry no plain value to read, so they are passed over without
    // being checked; value() is called only after this test.
    if (arg.kind() != orm::Arg::Kind::kValue) continue;
    const orm::Value& v = arg.value();
    // JSON values count as text because they are sent as text too. Numbers, times and other kinds
    // are skipped, and the && below keeps text() from being called on them.
    const bool text = v.kind() == orm::Value::Kind::kText || v.kind() == orm::Value::Kind::kJson;
    if (text && !StorableText(v.text())) return ErrGatewayOpsInvalidText();
  }
  return Ok();
}

// Lists the 21 string members of the record by hand. A string member added to the struct has to be
// added here as well, or it would reach the statement unchecked. Lengths are not looked at: a
// ProjectID longer than its declared 128 passes this check.
Status checkGatewayOpsRecordTexts(const GatewayRequestRecordPO& r) {
  return checkGatewayOpsTexts(
      {r.RequestID,        r.ProjectID,      r.ThreadID,      r.UserID,
       r.Environment,      r.Surface,        r.Mode,          r.Phase,
       r.Capability,       r.Model,          r.AbilityKey,    r.Provider,
       r.Status,           r.ProviderTaskID, r.ErrorClass,    r.ErrorMessage,
       r.ErrorFingerprint, r.OptionsJSON,    r.MatchedRuleID, r.MessageSource,
       r.MessageRuleID});
}

// Takes the 15 string members of a candidate, those written by analysis and review included.
// OptionsJSON and ProposedRuleJSON are tested only as text, so malformed JSON in valid UTF-8
// passes.
Status checkGatewayOpsRecordTexts(const GatewayRuleCandidatePO& r) {
  return checkGatewayOpsTexts({r.Fingerprint, r.AbilityKey, r.Model, r.Provider, r.Phase,
                               r.ErrorClass, r.SampleMessage, r.OptionsJSON, r.Status,
                               r.DecisionReason, r.ProposedRuleJSON, r.Rationale, r.LLMModel,
                               r.AnalysisError, r.ReviewerName});
}

// The checksum is tested as a text like the others and is not compared with the rules.
Status checkGatewayOpsRecordTexts(const GatewayRuleSetPO& r) {
  return checkGatewayOpsTexts({r.Status, r.RulesJSON, r.Checksum, r.OperatorName});
}

}  // namespace zelnor::database
