/*
 * Declares the tables behind the management records and checks that text can be stored before it
 * is sent. Each OrmSchema builds its schema on the first call and returns that same object from
 * then on; the field list there decides columns, sizes and indexes. The checkManagementRecordTexts
 * overloads gather the text fields of a record for checkManagementTexts, while
 * checkManagementColumnTexts does the like for the values of a column map, and both refuse with
 * ErrManagementInvalidText. The field lists of schema and check are kept by hand: a text field
 * added to a schema is not checked until it also joins the record's list.
 */
#include "zelnor/database/operations/management/records.h"

#include <string>

#include "zelnor/base/strconv.h"
#include "zelnor/database/operations/management/records_internal.h"

namespace zelnor::database {

// Returns the same error object on every call. It is allocated once and never destroyed, so the
// reference stays valid even while other static objects are being torn down at exit.
const Error& ErrManagementInvalidText() {
  static const Error& err =
      *new Error(Error::New("management text must be valid UTF-8 without NUL bytes"));
  return err;
}

// Stops at the first text that cannot be stored, and the error does not say which one it was. An
// empty list passes. The views are only read during the call, so a caller may pass views of a
// record's own strings without copying them.
Status checkManagementTexts(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    if (!StorableText(text)) return ErrManagementInvalidText();
  }
  return Ok();
}

// Checks the values of a map of updates, where no record exists to list the text fields. Column
// names are not looked at here, so passing this check says nothing about whether a column exists
// or may be updated.
Status checkManagementColumnTexts(const orm::ColumnMap& columns) {
  for (const auto& [column, arg] : columns.items()) {
    // Arguments of another kind are passed over before value() is called, so the lines below deal
    // with plain values only.
    if (arg.kind() != orm::Arg::Kind::kValue) continue;
    const orm::Value& v = arg.value();
    // JSON values carry text as well and go through the same test. Values of any other kind, such
    // as numbers, pass without a check.
    const bool text = v.kind() == orm::Value::Kind::kText || v.kind() == orm::Value::Kind::kJson;
    if (text && !StorableText(v.text())) return ErrManagementInvalidText();
  }
  return Ok();
}

// Indexes without a name cover one column and take the default name idx_<table>_<column>.

const orm::Schema& ManagementAuditLogPO::OrmSchema() {
  using R = ManagementAuditLogPO;
  // The static reference makes the build run once, even when several threads make the first call
  // together, and the object is deliberately never deleted. ArtifactURLs names its column
  // artifact_urls outright, so that name does not depend on how the other fields derive theirs.
  // Batch, project, operator and creation time each get an index of their own, not one shared
  // index.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
                           .Field("BatchID", &R::BatchID, orm::SqlType("text"), orm::Index())
                           .Field("Input", &R::Input, orm::SqlType("text"))
                           .Field("InputType", &R::InputType, orm::Size(20))
                           .Field("Action", &R::Action, orm::Size(50))
                           .Field("ExtractedPrompt", &R::ExtractedPrompt, orm::SqlType("text"))
                           .Field("Reprompt", &R::Reprompt, orm::SqlType("text"))
                           .Field("Status", &R::Status, orm::Size(20))
                           .Field("ErrorMessage", &R::ErrorMessage, orm::SqlType("text"))
                           .Field("ProjectID", &R::ProjectID, orm::SqlType("text"), orm::Index())
                           .Field("ThreadID", &R::ThreadID, orm::SqlType("text"))
                           .Field("OperatorID", &R::OperatorID, orm::Index())
                           .Field("OperatorName", &R::OperatorName, orm::Size(100))
                           .Field("CreatedAt", &R::CreatedAt, orm::Index())
                           .Field("ArtifactURLs", &R::ArtifactURLs,
                                  orm::ColumnName("artifact_urls"), orm::SqlType("text"))
                           .Field("ArtifactUpdatedAt", &R::ArtifactUpdatedAt)
                           .Build());
  return schema;
}

const orm::Schema& ManagementParseBatchPO::OrmSchema() {
  using R = ManagementParseBatchPO;
  // The key is a text id that the creator supplies, with no auto-increment, so storing the same id
  // twice is a unique violation. Its size of 64 matches batch_id of the parse items; changing one
  // without the other would let an id fit one table and not the other. Status and CreatedAt are
  // indexed, and the search for stale batches selects by them.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("BatchID", &R::BatchID, orm::PrimaryKey, orm::Size(64))
                           .Field("OperatorID", &R::OperatorID, orm::Index())
                           .Field("OperatorName", &R::OperatorName, orm::Size(100))
                           .Field("Status", &R::Status, orm::Size(32), orm::Index())
                           .Field("TotalItems", &R::TotalItems)
                           .Field("CompletedItems", &R::CompletedItems)
                           .Field("SuccessItems", &R::SuccessItems)
                           .Field("FailedItems", &R::FailedItems)
                           .Field("TimeoutItems", &R::TimeoutItems)
                           .Field("CreatedAt", &R::CreatedAt, orm::Index())
                           .Field("StartedAt", &R::StartedAt)
                           .Field("FinishedAt", &R::FinishedAt)
                           .Build());
  return schema;
}

const orm::Schema& ManagementParseItemPO::OrmSchema() {
  using R = ManagementParseItemPO;
  // The name is what joins the two Index(batch, n) entries below into one index, so both must use
  // this same string.
  const std::string batch(kManagementParseItemBatchIndex);
  // The shared index covers batch_id first and item_index second, which suits listing one batch in
  // item order and finding an item by batch and index. It is not unique: two items of a batch may
  // both have index 1, and an update addressed to that index then reaches both. The separate id is
  // therefore the only key of a row.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::AutoIncrement)
          .Field("BatchID", &R::BatchID, orm::Size(64), orm::Index(), orm::Index(batch, 1))
          .Field("ItemIndex", &R::ItemIndex, orm::Index(batch, 2))
          .Field("Input", &R::Input, orm::SqlType("text"))
          .Field("InputType", &R::InputType, orm::Size(20))
          .Field("Status", &R::Status, orm::Size(32), orm::Index())
          .Field("Prompt", &R::Prompt, orm::SqlType("text"))
          .Field("Reprompt", &R::Reprompt, orm::SqlType("text"))
          .Field("MediaType", &R::MediaType, orm::Size(32))
          .Field("ErrorMessage", &R::ErrorMessage, orm::SqlType("text"))
          .Field("VideoAnalysisUsed", &R::VideoAnalysisUsed)
          .Field("VideoAnalysisFallback", &R::VideoAnalysisFallback)
          .Field("ExtractPresetID", &R::ExtractPresetID, orm::Size(64))
          .Field("ExtractConfigOverride", &R::ExtractConfigOverride, orm::SqlType("text"))
          .Field("RepromptPresetID", &R::RepromptPresetID, orm::Size(64))
          .Field("RepromptConfigOverride", &R::RepromptConfigOverride, orm::SqlType("text"))
          .Field("LastPhase", &R::LastPhase, orm::Size(32))
          .Field("RequestID", &R::RequestID, orm::Size(128))
          .Field("ConversationID", &R::ConversationID, orm::Size(128))
          .Field("SessionID", &R::SessionID, orm::Size(128))
          .Field("ExtractRequestID", &R::ExtractRequestID, orm::Size(128))
          .Field("ExtractConversationID", &R::ExtractConversationID, orm::Size(128))
          .Field("ExtractSessionID", &R::ExtractSessionID, orm::Size(128))
          .Field("RepromptRequestID", &R::RepromptRequestID, orm::Size(128))
          .Field("RepromptConversationID", &R::RepromptConversationID, orm::Size(128))
          .Field("RepromptSessionID", &R::RepromptSessionID, orm::Size(128))
          .Field("CreatedAt", &R::CreatedAt, orm::Index())
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("FinishedAt", &R::FinishedAt)
          .Build());
  return schema;
}

const orm::Schema& ManagementTrendSearchJobPO::OrmSchema() {
  using R = ManagementTrendSearchJobPO;
  // SubmissionFingerprint is NOT NULL with an empty string as default, so a row inserted without
  // one holds '' and comparisons need no NULL case. The columns for lease expiry, next attempt,
  // stage and worker scope are indexed one by one. ResultJSON and FetchParamsJSON are plain text
  // columns with their names given outright, so the column type does not check that they hold
  // valid JSON. The index added at the end differs from the others in that it sorts both its
  // columns in descending order: newest job first, with job_id settling the order of jobs created
  // at the same time.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("JobID", &R::JobID, orm::PrimaryKey, orm::Size(64))
          .Field("OperatorID", &R::OperatorID, orm::Index())
          .Field("OperatorName", &R::OperatorName, orm::Size(100))
          .Field("Topic", &R::Topic, orm::SqlType("text"))
          .Field("PresetID", &R::PresetID, orm::Size(64))
          .Field("Geo", &R::Geo, orm::Size(64))
          .Field("Language", &R::Language, orm::Size(32))
          .Field("Status", &R::Status, orm::Size(32), orm::Index())
          .Field("ResultJSON", &R::ResultJSON, orm::ColumnName("result_json"), orm::SqlType("text"))
          .Field("SubmissionFingerprint", &R::SubmissionFingerprint, orm::Size(64), orm::NotNull,
                 orm::Default("''"))
          .Field("ErrorMessage", &R::ErrorMessage, orm::SqlType("text"))
          .Field("JobType", &R::JobType, orm::Size(32), orm::Index())
          .Field("SchemaVersion", &R::SchemaVersion)
          .Field("Stage", &R::Stage, orm::Size(64), orm::Index())
          .Field("FetchParamsJSON", &R::FetchParamsJSON, orm::ColumnName("fetch_params_json"),
                 orm::SqlType("text"))
          .Field("ProviderRunID", &R::ProviderRunID, orm::Size(128), orm::Index())
          .Field("ProviderDatasetID", &R::ProviderDatasetID, orm::Size(128))
          .Field("DetailProviderRunID", &R::DetailProviderRunID, orm::Size(128), orm::Index())
          .Field("DetailDatasetID", &R::DetailDatasetID, orm::Size(128))
          .Field("ProviderPollAttempts", &R::ProviderPollAttempts)
          .Field("DetailAttempts", &R::DetailAttempts)
          .Field("CandidateCount", &R::CandidateCount)
          .Field("DetailsSuccessCount", &R::DetailsSuccessCount)
          .Field("DetailsFailedCount", &R::DetailsFailedCount)
          .Field("WorkerScope", &R::WorkerScope, orm::Size(255), orm::Index())
          .Field("LeaseOwner", &R::LeaseOwner, orm::Size(255))
          .Field("LeaseExpiresAt", &R::LeaseExpiresAt, orm::Index())
          .Field("NextAttemptAt", &R::NextAttemptAt, orm::Index())
          .Field("Attempts", &R::Attempts)
          .Field("RequestID", &R::RequestID, orm::Size(128))
          .Field("ConversationID", &R::ConversationID, orm::Size(128))
          .Field("SessionID", &R::SessionID, orm::Size(128))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("StartedAt", &R::StartedAt)
          .Field("FinishedAt", &R::FinishedAt)
          .AddIndex(orm::IndexDef{std::string(kManagementTrendSearchCreatedJobIndex),
                                  {"created_at DESC", "job_id DESC"}})
          .Build());
  return schema;
}

const orm::Schema& ManagementTrendSearchArtifactPO::OrmSchema() {
  using R = ManagementTrendSearchArtifactPO;
  // Besides the primary key, upload_id and oss_key are unique, each by itself. A second artifact
  // that repeats either value is refused even with a new artifact id and a different job. JobID
  // and SourceContentID have ordinary indexes, so one job can own several artifacts and the same
  // content can appear more than once.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ArtifactID", &R::ArtifactID, orm::PrimaryKey, orm::Size(64))
          .Field("UploadID", &R::UploadID, orm::Size(64), orm::UniqueIndex())
          .Field("JobID", &R::JobID, orm::Size(64), orm::Index())
          .Field("Platform", &R::Platform, orm::Size(32))
          .Field("SourceURL", &R::SourceURL, orm::ColumnName("source_url"), orm::SqlType("text"))
          .Field("SourceContentID", &R::SourceContentID, orm::Size(128), orm::Index())
          .Field("OSSKey", &R::OSSKey, orm::ColumnName("oss_key"), orm::SqlType("text"),
                 orm::UniqueIndex())
          .Field("Name", &R::Name, orm::Size(255))
          .Field("MIMEType", &R::MIMEType, orm::ColumnName("mime_type"), orm::Size(128))
          .Field("SizeBytes", &R::SizeBytes)
          .Field("SHA256", &R::SHA256, orm::ColumnName("sha256"), orm::Size(128))
          .Field("ETag", &R::ETag, orm::ColumnName("etag"), orm::Size(255))
          .Field("Status", &R::Status, orm::Size(32), orm::Index())
          .Field("CreatedAt", &R::CreatedAt, orm::Index())
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("ConfirmedAt", &R::ConfirmedAt)
          .Build());
  return schema;
}

const orm::Schema& ManagementTrendSearchMediaHandlePO::OrmSchema() {
  using R = ManagementTrendSearchMediaHandlePO;
  // Shared by the two UniqueIndex entries below. With a name and a position they form one
  // constraint over the pair; without them, each column would have to be unique on its own.
  const std::string content(kManagementMediaJobContentIndex);
  // A job can hold one handle per piece of source content. With job "j1" and content "c1" stored,
  // a second "j1" and "c1" is refused, while "j1" with "c2" and "j2" with "c1" are both accepted.
  // Since job_id comes first and also has its own index, the handles of one job can be found
  // without knowing the content. ArtifactID has an ordinary index, so the table lets several
  // handles name the same artifact.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("HandleID", &R::HandleID, orm::PrimaryKey, orm::Size(64))
          .Field("JobID", &R::JobID, orm::Size(64), orm::Index(), orm::UniqueIndex(content, 1))
          .Field("Platform", &R::Platform, orm::Size(32))
          .Field("SourceURL", &R::SourceURL, orm::ColumnName("source_url"), orm::SqlType("text"))
          .Field("SourceContentID", &R::SourceContentID, orm::Size(128),
                 orm::UniqueIndex(content, 2))
          .Field("ProviderMediaURL", &R::ProviderMediaURL, orm::ColumnName("provider_media_url"),
                 orm::SqlType("text"))
          .Field("Status", &R::Status, orm::Size(32), orm::Index())
          .Field("ArtifactID", &R::ArtifactID, orm::Size(64), orm::Index())
          .Field("Attempts", &R::Attempts)
          .Field("LastError", &R::LastError, orm::SqlType("text"))
          .Field("ExpiresAt", &R::ExpiresAt, orm::Index())
          .Field("CreatedAt", &R::CreatedAt, orm::Index())
          .Field("UpdatedAt", &R::UpdatedAt)
          .Field("MaterializedAt", &R::MaterializedAt)
          .Build());
  return schema;
}

// Lists just the text fields; the operator id, the counters and the times cannot hold malformed
// text. This looks at the encoding alone, so an empty or padded batch id passes here and has to be
// refused elsewhere.
Status checkManagementRecordTexts(const ManagementParseBatchPO& r) {
  return checkManagementTexts({r.BatchID, r.OperatorName, r.Status});
}

// ArtifactURLs is checked as one string, whatever it holds, and the individual addresses are not
// examined. The optional-looking fields need no special case, since an empty string has no invalid
// bytes.
Status checkManagementRecordTexts(const ManagementAuditLogPO& r) {
  return checkManagementTexts({r.BatchID, r.Input, r.InputType, r.Action, r.ExtractedPrompt,
                               r.Reprompt, r.Status, r.ErrorMessage, r.ProjectID, r.ThreadID,
                               r.OperatorName, r.ArtifactURLs});
}

// The two JSON fields are tested like any other text: bytes that do not form valid JSON still pass
// if they are valid UTF-8 without NUL. Lengths are not compared with the sizes in the schema
// either, so a passed check does not mean that a value fits its column.
Status checkManagementRecordTexts(const ManagementTrendSearchJobPO& r) {
  return checkManagementTexts({r.JobID,
                               r.OperatorName,
                               r.Topic,
                               r.PresetID,
                               r.Geo,
                               r.Language,
                               r.Status,
                               r.ResultJSON,
                               r.SubmissionFingerprint,
                               r.ErrorMessage,
                               r.JobType,
                               r.Stage,
                               r.FetchParamsJSON,
                               r.ProviderRunID,
                               r.ProviderDatasetID,
                               r.DetailProviderRunID,
                               r.DetailDatasetID,
                               r.WorkerScope,
                               r.LeaseOwner,
                               r.RequestID,
                               r.ConversationID,
                               r.SessionID});
}

// The size and the times are left out because they are not text. The hash and the ETag are
// included although they are usually plain ASCII, as they are stored in text columns like the
// rest.
Status checkManagementRecordTexts(const ManagementTrendSearchArtifactPO& r) {
  return checkManagementTexts({r.ArtifactID, r.UploadID, r.JobID, r.Platform, r.SourceURL,
                               r.SourceContentID, r.OSSKey, r.Name, r.MIMEType, r.SHA256, r.ETag,
                               r.Status});
}

// Covers one item, so a call that stores many has to run it for each of them before sending
// anything if one bad item is to stop the whole insert. The request, conversation and session ids
// appear three times, plain and for the extract and reprompt steps, and each is a separate column
// that needs its own entry. The order of the list does not affect the result, because any failing
// field gives the same error.
Status checkManagementRecordTexts(const ManagementParseItemPO& r) {
  return checkManagementTexts({r.BatchID,
                               r.Input,
                               r.InputType,
                               r.Status,
                               r.Prompt,
                               r.Reprompt,
                               r.MediaType,
                               r.ErrorMessage,
                               r.ExtractPresetID,
                               r.ExtractConfigOverride,
                               r.RepromptPresetID,
                               r.RepromptConfigOverride,
                               r.LastPhase,
                               r.RequestID,
                               r.ConversationID,
                               r.SessionID,
                               r.ExtractRequestID,
                               r.ExtractConversationID,
                               r.ExtractSessionID,
                               r.RepromptRequestID,
                               r.RepromptConversationID,
                               r.RepromptSessionID});
}

}  // namespace zelnor::database
