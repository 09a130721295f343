/*
 * Maps the marketing and pricing structs to table columns and, for three of the pricing types, to
 * JSON objects. Each function builds its description once, on the first call, and hands out the
 * same object from then on. The set-ups in schema.cpp pass these types to AutoMigrate, so a change
 * to a size, type or index here changes the tables they ask for. The two mappings of a type are
 * separate lists: a struct member missing from one is neither stored nor written there, and the
 * compiler does not notice.
 */
#include "zelnor/database/operations/marketing/records.h"

#include <string>

namespace zelnor::database {

// Indexes without a name cover one column and take the default name idx_<table>_<column>.

const orm::Schema& MarketingTopicPO::OrmSchema() {
  using R = MarketingTopicPO;
  // The schema is allocated once and never deleted, so no destructor runs at exit and code still
  // running during shutdown can use the reference; the language makes the first call thread-safe.
  // The other functions here follow the same pattern. Uniqueness of topics is not declared in this
  // list, because those rules are partial: kMarketingTopicUniqueIndexes adds them after the
  // migration. The default of RequestReceipts is SQL text, so it carries its own quotes: "'{}'"
  // becomes DEFAULT '{}', and an insert that leaves the column out stores an empty object.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("TopicID", &R::TopicID, orm::PrimaryKey, orm::Size(64))
          .Field("Kind", &R::Kind, orm::Size(16), orm::Index())
          .Field("Title", &R::Title, orm::SqlType("text"))
          .Field("SourceJobID", &R::SourceJobID, orm::Size(64), orm::Index())
          .Field("SourceSection", &R::SourceSection)
          .Field("SourceTitle", &R::SourceTitle, orm::SqlType("text"))
          .Field("SourceBody", &R::SourceBody, orm::SqlType("text"))
          .Field("SourceCandidatesSnapshot", &R::SourceCandidatesSnapshot, orm::SqlType("jsonb"))
          .Field("ViewsTotal", &R::ViewsTotal)
          .Field("LikesTotal", &R::LikesTotal)
          .Field("SharesTotal", &R::SharesTotal)
          .Field("RemixPromptSnapshot", &R::RemixPromptSnapshot, orm::SqlType("text"))
          .Field("Version", &R::Version)
          .Field("PublishedAt", &R::PublishedAt, orm::Index())
          .Field("OperatorID", &R::OperatorID)
          .Field("OperatorName", &R::OperatorName, orm::Size(100))
          .Field("ClientRequestID", &R::ClientRequestID, orm::Size(128))
          .Field("RequestFingerprint", &R::RequestFingerprint, orm::Size(64))
          .Field("CreateClientRequestID", &R::CreateClientRequestID, orm::Size(128))
          .Field("CreateRequestFingerprint", &R::CreateRequestFingerprint, orm::Size(64))
          .Field("RequestReceipts", &R::RequestReceipts, orm::SqlType("jsonb"), orm::NotNull,
                 orm::Default("'{}'"))
          .Field("DeletedAt", &R::DeletedAt, orm::Index())
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

const orm::Schema& MarketingTopicVideoPO::OrmSchema() {
  using R = MarketingTopicVideoPO;
  // TopicID has the width of the topic's own key, 64, and the two must change together. It is a
  // plain indexed column with no foreign key declared, so this schema does not make the database
  // reject a video whose topic is missing. RemotionSource must keep the column name and jsonb type
  // used by EnsureMarketingTopicRemotionSourceColumn: new tables get the column from here, older
  // ones from that ALTER.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("TopicVideoID", &R::TopicVideoID, orm::PrimaryKey, orm::Size(80))
          .Field("TopicID", &R::TopicID, orm::Size(64), orm::Index())
          .Field("Position", &R::Position)
          .Field("SourceVideoID", &R::SourceVideoID, orm::Size(128))
          .Field("SourceMetricsSnapshot", &R::SourceMetricsSnapshot, orm::SqlType("jsonb"))
          .Field("ResourceID", &R::ResourceID, orm::Size(255))
          .Field("VersionID", &R::VersionID, orm::Size(255))
          .Field("RemotionSource", &R::RemotionSource, orm::SqlType("jsonb"))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

const orm::Schema& MarketingTopicAssetPO::OrmSchema() {
  using R = MarketingTopicAssetPO;
  // TopicVideoID is as wide as the video's key, 80, and links the asset to it without a declared
  // foreign key. The index here is not unique; the pairs that must not repeat, such as video and
  // asset type, span several columns and are left to kMarketingTopicUniqueIndexes.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("TopicAssetID", &R::TopicAssetID, orm::PrimaryKey, orm::Size(80))
                           .Field("TopicVideoID", &R::TopicVideoID, orm::Size(80), orm::Index())
                           .Field("AssetType", &R::AssetType, orm::Size(16))
                           .Field("ResourceID", &R::ResourceID, orm::Size(255))
                           .Field("VersionID", &R::VersionID, orm::Size(255))
                           .Field("CreatedAt", &R::CreatedAt)
                           .Field("UpdatedAt", &R::UpdatedAt)
                           .Build());
  return schema;
}

const orm::Schema& ModelPricingVersionPO::OrmSchema() {
  using R = ModelPricingVersionPO;
  // VersionNo is unique by an index declared right here, as it covers one whole column without a
  // predicate: of two writers that pick the same number, the second insert fails. RoutingBundle,
  // Rules, Campaigns and the release members have no entry, so a row read through this schema
  // cannot fill them; they must be set separately before the version is written as JSON.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("VersionNo", &R::VersionNo, orm::NotNull, orm::UniqueIndex())
          .Field("Revision", &R::Revision, orm::NotNull)
          .Field("State", &R::State, orm::Size(16), orm::NotNull)
          .Field("Name", &R::Name, orm::Size(200))
          .Field("SchemaVersion", &R::SchemaVersion, orm::NotNull)
          .Field("EngineMinVersion", &R::EngineMinVersion, orm::NotNull)
          .Field("Checksum", &R::Checksum, orm::Size(64), orm::NotNull)
          .Field("SnapshotJSON", &R::SnapshotJSON, orm::ColumnName("snapshot_json"),
                 orm::SqlType("jsonb"), orm::NotNull)
          .Field("CreatedBy", &R::CreatedBy, orm::Size(64))
          .Field("CreatedAt", &R::CreatedAt)
          .Field("UpdatedAt", &R::UpdatedAt)
          .Build());
  return schema;
}

const json::Record<ModelPricingVersionPO>& ModelPricingVersionPO::JsonRecord() {
  using R = ModelPricingVersionPO;
  // Keys come out in the order of these calls, and the test compares the exact text, so moving a
  // line changes the result. RoutingBundle alone is left out when unset; unset Rules, Campaigns
  // and CampaignReleaseStages are written as null. SnapshotJSON has no entry, which keeps the full
  // snapshot out of the JSON form.
  static const auto& r =
      *new auto(json::Record<R>("ModelPricingVersionPO")
                    .Field("id", &R::ID)
                    .Field("version_no", &R::VersionNo)
                    .Field("revision", &R::Revision)
                    .Field("state", &R::State)
                    .Field("name", &R::Name)
                    .Field("schema_version", &R::SchemaVersion)
                    .Field("engine_min_version", &R::EngineMinVersion)
                    .Field("checksum", &R::Checksum)
                    .Field("created_by", &R::CreatedBy)
                    .Field("created_at", &R::CreatedAt)
                    .Field("updated_at", &R::UpdatedAt)
                    .Field("routing_bundle", &R::RoutingBundle, json::kOmitEmpty)
                    .Field("rules", &R::Rules)
                    .Field("campaigns", &R::Campaigns)
                    .Field("release_stage", &R::ReleaseStage)
                    .Field("campaign_release_stages", &R::CampaignReleaseStages)
                    .Field("requires_campaign_pre_release", &R::RequiresCampaignPreRelease));
  return r;
}

const orm::Schema& ModelPriceRulePO::OrmSchema() {
  using R = ModelPriceRulePO;
  // Giving three columns this one name joins them into a single index, with the numbers 1 to 3 as
  // the key order. A B-tree in that order serves a search by version, by version and ability, or
  // by all three, but is of little help for an operation alone.
  const std::string ability(kModelPriceAbilityIndex);
  // The two PrimaryKey columns form one key, so rule ids need to be unique only within a version:
  // "r1" may exist under versions A and B, but not twice under A. ValidFrom and ValidTo are
  // optional in the struct and nullable here, so an open end of the window can be stored as null.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("VersionID", &R::VersionID, orm::PrimaryKey, orm::Size(36), orm::Index(ability, 1))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(128))
          .Field("Position", &R::Position, orm::NotNull)
          .Field("AbilityKey", &R::AbilityKey, orm::Size(200), orm::NotNull, orm::Index(ability, 2))
          .Field("Operation", &R::Operation, orm::Size(64), orm::NotNull, orm::Index(ability, 3))
          .Field("ValidFrom", &R::ValidFrom)
          .Field("ValidTo", &R::ValidTo)
          .Field("Priority", &R::Priority)
          .Field("ContentJSON", &R::ContentJSON, orm::ColumnName("content_json"),
                 orm::SqlType("jsonb"), orm::NotNull)
          .Build());
  return schema;
}

const orm::Schema& ModelPriceCampaignPO::OrmSchema() {
  using R = ModelPriceCampaignPO;
  // The key pairs version and campaign id, as for the rules, so a new version can repeat the
  // campaign ids of an earlier one. StartAt and EndAt are plain Time members: unlike the window of
  // a rule, they have no separate state for a bound that was not set.
  static const orm::Schema& schema =
      *new orm::Schema(orm::Declare<R>(std::string(TableName()))
                           .Field("VersionID", &R::VersionID, orm::PrimaryKey, orm::Size(36))
                           .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(128))
                           .Field("Position", &R::Position, orm::NotNull)
                           .Field("StartAt", &R::StartAt)
                           .Field("EndAt", &R::EndAt)
                           .Field("Priority", &R::Priority)
                           .Field("ContentJSON", &R::ContentJSON, orm::ColumnName("content_json"),
                                  orm::SqlType("jsonb"), orm::NotNull)
                           .Build());
  return schema;
}

const orm::Schema& ModelPricingPublicationPO::OrmSchema() {
  using R = ModelPricingPublicationPO;
  // Generation is the whole key, so a generation number can be used once. The VersionID index is
  // not unique, which lets a version be published again: generations 1 and 3 may both name version
  // A, with B between them. A Create with an empty ReleaseStage takes the default, and the struct
  // then holds "published".
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("Generation", &R::Generation, orm::PrimaryKey)
          .Field("VersionID", &R::VersionID, orm::Size(36), orm::NotNull, orm::Index())
          .Field("PreviousVersionID", &R::PreviousVersionID, orm::Size(36))
          .Field("ReleaseStage", &R::ReleaseStage, orm::Size(16), orm::NotNull,
                 orm::Default("'published'"))
          .Field("EffectiveAt", &R::EffectiveAt)
          .Field("PublishedAt", &R::PublishedAt)
          .Field("PublishedBy", &R::PublishedBy, orm::Size(64))
          .Field("Reason", &R::Reason, orm::SqlType("text"))
          .Build());
  return schema;
}

const json::Record<ModelPricingPublicationPO>& ModelPricingPublicationPO::JsonRecord() {
  using R = ModelPricingPublicationPO;
  // An empty PreviousVersionID drops its key altogether, so a reader must treat a missing key as
  // no previous version. The other members are written even when they are empty or zero.
  static const auto& r =
      *new auto(json::Record<R>("ModelPricingPublicationPO")
                    .Field("generation", &R::Generation)
                    .Field("version_id", &R::VersionID)
                    .Field("previous_version_id", &R::PreviousVersionID, json::kOmitEmpty)
                    .Field("release_stage", &R::ReleaseStage)
                    .Field("effective_at", &R::EffectiveAt)
                    .Field("published_at", &R::PublishedAt)
                    .Field("published_by", &R::PublishedBy)
                    .Field("reason", &R::Reason));
  return r;
}

const orm::Schema& ModelPricingAuditLogPO::OrmSchema() {
  using R = ModelPricingAuditLogPO;
  // The checksum columns are 64 wide like Checksum of the version, so its values fit unchanged.
  // VersionID is indexed but may be null, and nothing declared here requires the version it names
  // to exist.
  static const orm::Schema& schema = *new orm::Schema(
      orm::Declare<R>(std::string(TableName()))
          .Field("ID", &R::ID, orm::PrimaryKey, orm::Size(36))
          .Field("Actor", &R::Actor, orm::Size(64))
          .Field("Action", &R::Action, orm::Size(32))
          .Field("VersionID", &R::VersionID, orm::Size(36), orm::Index())
          .Field("BeforeChecksum", &R::BeforeChecksum, orm::Size(64))
          .Field("AfterChecksum", &R::AfterChecksum, orm::Size(64))
          .Field("DiffJSON", &R::DiffJSON, orm::ColumnName("diff_json"), orm::SqlType("jsonb"))
          .Field("Reason", &R::Reason, orm::SqlType("text"))
          .Field("CreatedAt", &R::CreatedAt)
          .Build());
  return schema;
}

const json::Record<ModelPricingAuditLogPO>& ModelPricingAuditLogPO::JsonRecord() {
  using R = ModelPricingAuditLogPO;
  // DiffJSON is a column without a JSON key: a reader of this form can tell from the two checksums
  // that the content changed, but not what changed.
  static const auto& r = *new auto(json::Record<R>("ModelPricingAuditLogPO")
                                       .Field("id", &R::ID)
                                       .Field("actor", &R::Actor)
                                       .Field("action", &R::Action)
                                       .Field("version_id", &R::VersionID)
                                       .Field("before_checksum", &R::BeforeChecksum)
                                       .Field("after_checksum", &R::AfterChecksum)
                                       .Field("reason", &R::Reason)
                                       .Field("created_at", &R::CreatedAt));
  return r;
}

}  // namespace zelnor::database
