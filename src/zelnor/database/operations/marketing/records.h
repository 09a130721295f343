// The marketing-topic and model-pricing tables of the main database. Only their schema set-up is
// ours (schema.h); the host reads and writes them.
//
// Marketing topics are curated topics made from a section of a source job, each with an ordered
// list of topic videos and typed assets per video. Model pricing is a versioned price list:
// numbered versions with a full snapshot, their rules and campaigns, the publications that made a
// version effective, and an audit log of changes. Unless a column is NOT NULL or has a default it
// is nullable; JSON documents are held as text fields in jsonb columns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/json/record.h"
#include "zelnor/base/time.h"
#include "zelnor/common/modelpricing/modelpricing.h"
#include "zelnor/orm/schema.h"

namespace zelnor::database {

// A topic of kind "special" (at most one live) or "normal" (one live per source section).
struct MarketingTopicPO {
  std::string TopicID;
  std::string Kind;
  std::string Title;
  std::string SourceJobID;
  std::optional<int64_t> SourceSection;
  std::string SourceTitle;
  std::string SourceBody;
  std::string SourceCandidatesSnapshot;  // JSON
  int64_t ViewsTotal = 0;
  int64_t LikesTotal = 0;
  int64_t SharesTotal = 0;
  std::string RemixPromptSnapshot;
  int64_t Version = 0;
  Time PublishedAt;
  int64_t OperatorID = 0;
  std::string OperatorName;
  std::string ClientRequestID;  // unique when not empty
  std::string RequestFingerprint;
  std::string CreateClientRequestID;  // unique when not empty
  std::string CreateRequestFingerprint;
  std::string RequestReceipts;    // JSON object, NOT NULL DEFAULT '{}'
  std::optional<Time> DeletedAt;  // null while the topic lives
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "marketing_topics"; }
  static const orm::Schema& OrmSchema();
};

// One video of a topic, at a position unique in the topic.
struct MarketingTopicVideoPO {
  std::string TopicVideoID;
  std::string TopicID;
  int64_t Position = 0;
  std::string SourceVideoID;
  std::string SourceMetricsSnapshot;  // JSON
  std::string ResourceID;
  std::string VersionID;
  std::optional<std::string> RemotionSource;  // JSON; null when absent
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "marketing_topic_videos"; }
  static const orm::Schema& OrmSchema();
};

// One asset of a topic video, one per type.
struct MarketingTopicAssetPO {
  std::string TopicAssetID;
  std::string TopicVideoID;
  std::string AssetType;
  std::string ResourceID;
  std::string VersionID;
  Time CreatedAt;
  Time UpdatedAt;

  static constexpr std::string_view TableName() { return "marketing_topic_assets"; }
  static const orm::Schema& OrmSchema();
};

// The unique indexes of the marketing tables, created by statement after the tables, in this
// order.
struct MarketingTopicUniqueIndex {
  std::string_view name;
  std::string_view table;
  std::string_view columns;
  std::string_view where;  // empty: not partial
};
inline constexpr MarketingTopicUniqueIndex kMarketingTopicUniqueIndexes[] = {
    {"uq_marketing_topics_special_active", "marketing_topics", "kind",
     "kind = 'special' AND deleted_at IS NULL"},
    {"uq_marketing_topics_normal_source_active", "marketing_topics",
     "source_job_id, source_section", "kind = 'normal' AND deleted_at IS NULL"},
    {"uq_marketing_topics_client_request_id", "marketing_topics", "client_request_id",
     "client_request_id <> ''"},
    {"uq_marketing_topics_create_client_request_id", "marketing_topics", "create_client_request_id",
     "create_client_request_id <> ''"},
    {"uq_marketing_topic_videos_topic_position", "marketing_topic_videos", "topic_id, position",
     ""},
    {"uq_marketing_topic_videos_topic_source", "marketing_topic_videos",
     "topic_id, source_video_id", ""},
    {"uq_marketing_topic_assets_video_type", "marketing_topic_assets", "topic_video_id, asset_type",
     ""},
    {"uq_marketing_topic_assets_video_resource", "marketing_topic_assets",
     "topic_video_id, resource_id, version_id", ""},
};

// One numbered pricing version. Its JSON form also carries the routing bundle, rules, campaigns
// and release fields, which are not columns.
struct ModelPricingVersionPO {
  std::string ID;
  int64_t VersionNo = 0;
  int64_t Revision = 0;
  std::string State;
  std::string Name;
  int64_t SchemaVersion = 0;
  int64_t EngineMinVersion = 0;  // the lowest pricing engine version that can read it
  std::string Checksum;
  std::string SnapshotJSON;  // the full version; not in the JSON form
  std::string CreatedBy;
  Time CreatedAt;
  Time UpdatedAt;
  // JSON only.
  std::optional<common::modelpricing::RoutingBundle> RoutingBundle;
  std::optional<std::vector<common::modelpricing::Rule>> Rules;
  std::optional<std::vector<common::modelpricing::Campaign>> Campaigns;
  std::string ReleaseStage;
  std::optional<std::map<std::string, std::string>> CampaignReleaseStages;
  bool RequiresCampaignPreRelease = false;

  static constexpr std::string_view TableName() { return "model_pricing_versions"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<ModelPricingVersionPO>& JsonRecord();
};

// The (version_id, ability_key, operation) index of the price rules.
inline constexpr std::string_view kModelPriceAbilityIndex = "idx_model_price_ability";

// One price rule of a version.
struct ModelPriceRulePO {
  std::string VersionID;
  std::string ID;
  int64_t Position = 0;
  std::string AbilityKey;
  std::string Operation;
  std::optional<Time> ValidFrom;
  std::optional<Time> ValidTo;
  int64_t Priority = 0;
  std::string ContentJSON;  // the whole rule

  static constexpr std::string_view TableName() { return "model_price_rules"; }
  static const orm::Schema& OrmSchema();
};

// One campaign of a version.
struct ModelPriceCampaignPO {
  std::string VersionID;
  std::string ID;
  int64_t Position = 0;
  Time StartAt;
  Time EndAt;
  int64_t Priority = 0;
  std::string ContentJSON;  // the whole campaign

  static constexpr std::string_view TableName() { return "model_price_campaigns"; }
  static const orm::Schema& OrmSchema();
};

// One publication that made a version effective; the writer chooses the generation.
struct ModelPricingPublicationPO {
  int64_t Generation = 0;
  std::string VersionID;
  std::string PreviousVersionID;
  std::string ReleaseStage;  // NOT NULL DEFAULT 'published'
  Time EffectiveAt;
  Time PublishedAt;
  std::string PublishedBy;
  std::string Reason;

  static constexpr std::string_view TableName() { return "model_pricing_publications"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<ModelPricingPublicationPO>& JsonRecord();
};

// One change of the price list.
struct ModelPricingAuditLogPO {
  std::string ID;
  std::string Actor;
  std::string Action;
  std::string VersionID;
  std::string BeforeChecksum;
  std::string AfterChecksum;
  std::string DiffJSON;  // not in the JSON form
  std::string Reason;
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "model_pricing_audit_logs"; }
  static const orm::Schema& OrmSchema();
  static const json::Record<ModelPricingAuditLogPO>& JsonRecord();
};

}  // namespace zelnor::database
