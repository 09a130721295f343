#include "zelnor/common/configs/configs.h"

#include <optional>

namespace zelnor::common::configs {

namespace {
Configs g_config;
}  // namespace

Configs* const Config = &g_config;

const env::EnvRecord<Configs>& Configs::EnvFields() {
  // Deployment endpoints carry this deployment's addresses; credentials have no built-in value.
  static const auto record =
      env::EnvRecord<Configs>()
          .Field("ZelnorXMatchingTokenSHA256", &Configs::ZelnorXMatchingTokenSHA256,
                 "ZELNOR_X_MATCHING_TOKEN_SHA256")
          .Field("ZelnorXPixelToken", &Configs::ZelnorXPixelToken, "ZELNOR_X_PIXEL_TOKEN")
          .Field("ZelnorWebBaseURL", &Configs::ZelnorWebBaseURL, "ZELNOR_WEB_BASE_URL")
          .Field("AdsConnectionsConfigJSON", &Configs::AdsConnectionsConfigJSON,
                 "ZELNOR_ADS_CONNECTIONS_CONFIG")
          .Field("TobConnectorsOAuthReturnURL", &Configs::TobConnectorsOAuthReturnURL,
                 "ZELNOR_TOB_CONNECTORS_OAUTH_RETURN_URL")
          .Field("FreeGenerationRepairToken", &Configs::FreeGenerationRepairToken,
                 "ZELNOR_FREE_GENERATION_REPAIR_TOKEN")
          .Field("HomepageURL", &Configs::HomepageURL, "HOMEPAGE_URL,default=http://localhost:3000")
          .Field("DefaultAvatarURL", &Configs::DefaultAvatarURL,
                 "DEFAULT_AVATAR_URL,default=https://assets.zelnor.app/home/avatar-default.png")
          .Field("RDSDB", &Configs::RDSDB, "RDS_DB,default=video_gateway")
          .Field("RDSActivityDB", &Configs::RDSActivityDB, "RDS_ACTIVITY_DB")
          .Field("NewDevRDSHost", &Configs::NewDevRDSHost, "NEW_DEV_RDS_HOST")
          .Field("NewDevRDSPort", &Configs::NewDevRDSPort, "NEW_DEV_RDS_PORT")
          .Field("NewDevRDSUser", &Configs::NewDevRDSUser, "NEW_DEV_RDS_USER")
          .Field("NewDevRDSPassword", &Configs::NewDevRDSPassword, "NEW_DEV_RDS_PASSWORD")
          .Field("NewVideoGatewayRDSDB", &Configs::NewVideoGatewayRDSDB, "NEW_VIDEO_GATEWAY_RDS_DB")
          .Field("NewVideoGatewayRDSHost", &Configs::NewVideoGatewayRDSHost,
                 "NEW_VIDEO_GATEWAY_RDS_HOST")
          .Field("NewVideoGatewayRDSPort", &Configs::NewVideoGatewayRDSPort,
                 "NEW_VIDEO_GATEWAY_RDS_PORT")
          .Field("NewVideoGatewayRDSUser", &Configs::NewVideoGatewayRDSUser,
                 "NEW_VIDEO_GATEWAY_RDS_USER")
          .Field("NewVideoGatewayRDSPassword", &Configs::NewVideoGatewayRDSPassword,
                 "NEW_VIDEO_GATEWAY_RDS_PASSWORD")
          .Field("NewTemporalRDSDB", &Configs::NewTemporalRDSDB,
                 "NEW_TEMPORAL_RDS_DB,default=temporal")
          .Field("NewTemporalVisibilityRDSDB", &Configs::NewTemporalVisibilityRDSDB,
                 "NEW_TEMPORAL_VISIBILITY_RDS_DB,default=temporal_visibility")
          .Field("NewAgentRuntimeRDSDB", &Configs::NewAgentRuntimeRDSDB,
                 "NEW_AGENT_RUNTIME_RDS_DB,default=agent_runtime")
          .Field("NewAgentRuntimeRDSHost", &Configs::NewAgentRuntimeRDSHost,
                 "NEW_AGENT_RUNTIME_RDS_HOST")
          .Field("NewAgentRuntimeRDSPort", &Configs::NewAgentRuntimeRDSPort,
                 "NEW_AGENT_RUNTIME_RDS_PORT")
          .Field("NewAgentRuntimeRDSUser", &Configs::NewAgentRuntimeRDSUser,
                 "NEW_AGENT_RUNTIME_RDS_USER")
          .Field("NewAgentRuntimeRDSPassword", &Configs::NewAgentRuntimeRDSPassword,
                 "NEW_AGENT_RUNTIME_RDS_PASSWORD")
          .Field("NewActivityRDSDB", &Configs::NewActivityRDSDB, "NEW_ACTIVITY_RDS_DB")
          .Field("NewActivityRDSHost", &Configs::NewActivityRDSHost, "NEW_ACTIVITY_RDS_HOST")
          .Field("NewActivityRDSPort", &Configs::NewActivityRDSPort, "NEW_ACTIVITY_RDS_PORT")
          .Field("NewActivityRDSUser", &Configs::NewActivityRDSUser, "NEW_ACTIVITY_RDS_USER")
          .Field("NewActivityRDSPassword", &Configs::NewActivityRDSPassword,
                 "NEW_ACTIVITY_RDS_PASSWORD")
          .Field("OperationsDB", &Configs::OperationsDB, "OPERATIONS_DB,default=zelnor_operations")
          .Field("NewZelnorOperationsRDSDB", &Configs::NewZelnorOperationsRDSDB,
                 "NEW_ZELNOR_OPERATIONS_RDS_DB")
          .Field("NewZelnorOperationsRDSHost", &Configs::NewZelnorOperationsRDSHost,
                 "NEW_ZELNOR_OPERATIONS_RDS_HOST")
          .Field("NewZelnorOperationsRDSPort", &Configs::NewZelnorOperationsRDSPort,
                 "NEW_ZELNOR_OPERATIONS_RDS_PORT")
          .Field("NewZelnorOperationsRDSUser", &Configs::NewZelnorOperationsRDSUser,
                 "NEW_ZELNOR_OPERATIONS_RDS_USER")
          .Field("NewZelnorOperationsRDSPassword", &Configs::NewZelnorOperationsRDSPassword,
                 "NEW_ZELNOR_OPERATIONS_RDS_PASSWORD")
          .Field("ADBPGDB", &Configs::ADBPGDB, "ADBPG_DB,default=prod")
          .Field("ADBPGHost", &Configs::ADBPGHost,
                 "ADBPG_HOST,default=zelnor-analytics.adbpg.ap-southeast-1.zelnor.internal")
          .Field("ADBPGPort", &Configs::ADBPGPort, "ADBPG_PORT,default=5432")
          .Field("ADBPGUser", &Configs::ADBPGUser, "ADBPG_USER")
          .Field("ADBPGPassword", &Configs::ADBPGPassword, "ADBPG_PASSWORD")
          .Field("RedisAddress", &Configs::RedisAddress, "REDIS_ADDR")
          .Field("RedisUser", &Configs::RedisUser, "REDIS_USER")
          .Field("RedisPassword", &Configs::RedisPassword, "REDIS_PASSWORD")
          .Field("OssEndpoint", &Configs::OssEndpoint,
                 "OSS_ENDPOINT,default=oss-ap-southeast-1-internal.objects.zelnor.cloud")
          .Field("OssExternalEndpoint", &Configs::OssExternalEndpoint,
                 "OSS_EXTERNAL_ENDPOINT,default=oss-ap-southeast-1.objects.zelnor.cloud")
          .Field("OssBucket", &Configs::OssBucket, "OSS_BUCKET,default=zelnor-dev-ap-southeast-1")
          .Field("OssRegion", &Configs::OssRegion, "OSS_REGION,default=ap-southeast-1")
          .Field("OssPrefix", &Configs::OssPrefix, "OSS_PREFIX,default=zelnor")
          .Field("OssAccessKeyID", &Configs::OssAccessKeyID, "OSS_ACCESS_KEY_ID")
          .Field("OssAccessKeySecret", &Configs::OssAccessKeySecret, "OSS_ACCESS_KEY_SECRET")
          .Field("OssCDNBaseURL", &Configs::OssCDNBaseURL, "OSS_CDN_BASE_URL")
          .Field("AgentRuntimeHost", &Configs::AgentRuntimeHost,
                 "AGENT_RUNTIME_HOST,default=127.0.0.1:8888")
          .Field("AgentPlatformStartupRecoveryEnabled",
                 &Configs::AgentPlatformStartupRecoveryEnabled,
                 "AGENT_PLATFORM_STARTUP_RECOVERY_ENABLED,default=true")
          .Field("AgentGenerationWaitWorkerEnabled", &Configs::AgentGenerationWaitWorkerEnabled,
                 "AGENT_GENERATION_WAIT_WORKER_ENABLED,default=false")
          .Field("TemporalAddress", &Configs::TemporalAddress,
                 "TEMPORAL_ADDRESS,default=temporal-frontend.zelnor.internal:7233")
          .Field("TemporalNamespace", &Configs::TemporalNamespace,
                 "TEMPORAL_NAMESPACE,default=zelnor")
          .Field("WorkflowTaskQueue", &Configs::WorkflowTaskQueue,
                 "WORKFLOW_TASK_QUEUE,default=zelnor-workflow")
          .Field("WorkflowRuntimeVersion", &Configs::WorkflowRuntimeVersion,
                 "WORKFLOW_RUNTIME_VERSION")
          .Field("WorkflowWorkerEnabled", &Configs::WorkflowWorkerEnabled,
                 "WORKFLOW_WORKER_ENABLED,default=true")
          .Field("WorkflowDurableMediaGenerationEnabled",
                 &Configs::WorkflowDurableMediaGenerationEnabled,
                 "WORKFLOW_DURABLE_MEDIA_GENERATION_ENABLED,default=true")
          .Field("NASAddress", &Configs::NASAddress, "NAS_ADDRESS")
          .Field("SandboxType", &Configs::SandboxType, "SANDBOX_TYPE,default=docker")
          .Field("SandboxCPU", &Configs::SandboxCPU, "SANDBOX_CPU,default=2")
          .Field("SandboxMemory", &Configs::SandboxMemory, "SANDBOX_MEMORY,default=4096")
          .Field("AliyunSandboxProvider", &Configs::AliyunSandboxProvider,
                 "ALIYUN_SANDBOX_PROVIDER,default=alicloud_fc_test")
          .Field("AliyunSandboxEndpoint", &Configs::AliyunSandboxEndpoint,
                 "ALIYUN_SANDBOX_ENDPOINT")
          .Field("AliyunSandboxToken", &Configs::AliyunSandboxToken, "ALIYUN_SANDBOX_TOKEN")
          .Field("WorkingDirRoot", &Configs::WorkingDirRoot,
                 "WORKING_DIR_ROOT,default=/zelnor/agent_runtime")
          .Field("Auth0Domain", &Configs::Auth0Domain, "AUTH0_DOMAIN")
          .Field("Auth0ManagementDomain", &Configs::Auth0ManagementDomain,
                 "AUTH0_MANAGEMENT_DOMAIN")
          .Field("Auth0Audience", &Configs::Auth0Audience, "AUTH0_AUDIENCE")
          .Field("Auth0ClientID", &Configs::Auth0ClientID, "AUTH0_CLIENT_ID")
          .Field("Auth0ClientSecret", &Configs::Auth0ClientSecret, "AUTH0_CLIENT_SECRET")
          .Field("Auth0M2MClientID", &Configs::Auth0M2MClientID, "AUTH0_M2M_CLIENT_ID")
          .Field("Auth0M2MClientSecret", &Configs::Auth0M2MClientSecret, "AUTH0_M2M_CLIENT_SECRET")
          .Field("OstrandeAuth0Domain", &Configs::OstrandeAuth0Domain, "OSTRANDE_AUTH0_DOMAIN")
          .Field("OstrandeAuth0ManagementDomain", &Configs::OstrandeAuth0ManagementDomain,
                 "OSTRANDE_AUTH0_MANAGEMENT_DOMAIN")
          .Field("OstrandeAuth0Audience", &Configs::OstrandeAuth0Audience,
                 "OSTRANDE_AUTH0_AUDIENCE")
          .Field("OstrandeAuth0ClientID", &Configs::OstrandeAuth0ClientID,
                 "OSTRANDE_AUTH0_CLIENT_ID")
          .Field("OstrandeAuth0ClientSecret", &Configs::OstrandeAuth0ClientSecret,
                 "OSTRANDE_AUTH0_CLIENT_SECRET")
          .Field("OstrandeAuth0M2MClientID", &Configs::OstrandeAuth0M2MClientID,
                 "OSTRANDE_AUTH0_M2M_CLIENT_ID")
          .Field("OstrandeAuth0M2MClientSecret", &Configs::OstrandeAuth0M2MClientSecret,
                 "OSTRANDE_AUTH0_M2M_CLIENT_SECRET")
          .Field("AuthRiskAppID", &Configs::AuthRiskAppID, "AUTH_RISK_APP_ID,default=zelnor")
          .Field("RiskControlPublicURL", &Configs::RiskControlPublicURL, "RISK_CONTROL_PUBLIC_URL")
          .Field("RiskControlPublicToken", &Configs::RiskControlPublicToken,
                 "RISK_CONTROL_PUBLIC_TOKEN")
          .Field("RiskControlInternalURL", &Configs::RiskControlInternalURL,
                 "RISK_CONTROL_INTERNAL_URL")
          .Field("RiskControlBlockURL", &Configs::RiskControlBlockURL, "RISK_CONTROL_BLOCK_URL")
          .Field("RiskControlAdminToken", &Configs::RiskControlAdminToken,
                 "RISK_CONTROL_ADMIN_TOKEN")
          .Field("RiskControlHTTPTimeoutMS", &Configs::RiskControlHTTPTimeoutMS,
                 "RISK_CONTROL_TIMEOUT_MS,default=500")
          .Field("UserRiskMVPEnabled", &Configs::UserRiskMVPEnabled,
                 "USER_RISK_MVP_ENABLED,default=true")
          .Field("UserRiskDailyScanEnabled", &Configs::UserRiskDailyScanEnabled,
                 "USER_RISK_DAILY_SCAN_ENABLED,default=true")
          .Field("UserRiskScanWorkerEnabled", &Configs::UserRiskScanWorkerEnabled,
                 "USER_RISK_SCAN_WORKER_ENABLED,default=true")
          .Field("UserRiskProjectMinuteLimit", &Configs::UserRiskProjectMinuteLimit,
                 "USER_RISK_PROJECT_MINUTE_LIMIT,default=10")
          .Field("UserRiskProjectDailyLimit", &Configs::UserRiskProjectDailyLimit,
                 "USER_RISK_PROJECT_DAILY_LIMIT,default=100")
          .Field("CreditsServiceURL", &Configs::CreditsServiceURL, "CREDITS_SERVICE_URL")
          .Field("ResearchAuthToken", &Configs::ResearchAuthToken, "RESEARCH_AUTH_TOKEN")
          .Field("ApifyAPIToken", &Configs::ApifyAPIToken, "APIFY_API_TOKEN")
          .Field("YoutubeDataAPIKey", &Configs::YoutubeDataAPIKey, "YOUTUBE_DATA_API_KEY")
          .Field("BizToken", &Configs::BizToken, "BIZ_TOKEN")
          .Field("VarnelAPIToken", &Configs::VarnelAPIToken, "INTERNAL_GATEWAY_BIZ_TOKEN")
          .Field("FaaSServiceURL", &Configs::FaaSServiceURL,
                 "FAAS_SERVICE_URL,default=https://trends.fn.zelnor.app/invoke")
          .Field("PlomInternalSecret", &Configs::PlomInternalSecret, "PLOM_INTERNAL_SECRET")
          .Field("InternalMaintenanceToken", &Configs::InternalMaintenanceToken,
                 "INTERNAL_MAINTENANCE_TOKEN")
          .Field("VideoEditorRuntimeToken", &Configs::VideoEditorRuntimeToken,
                 "VIDEO_EDITOR_RUNTIME_TOKEN")
          .Field("VideoEditorSourceResourceAuthToken", &Configs::VideoEditorSourceResourceAuthToken,
                 "VIDEO_EDITOR_SOURCE_RESOURCE_AUTH_TOKEN")
          .Field("VideoEditorSourceTargetAuthToken", &Configs::VideoEditorSourceTargetAuthToken,
                 "VIDEO_EDITOR_SOURCE_TARGET_AUTH_TOKEN")
          .Field("VideoEditorSourceAuthorityURL", &Configs::VideoEditorSourceAuthorityURL,
                 "VIDEO_EDITOR_SOURCE_AUTHORITY_URL")
          .Field("VideoEditorSourceAuthorityToken", &Configs::VideoEditorSourceAuthorityToken,
                 "VIDEO_EDITOR_SOURCE_AUTHORITY_TOKEN")
          .Field("VideoEditorSourceProducerAuthToken", &Configs::VideoEditorSourceProducerAuthToken,
                 "VIDEO_EDITOR_SOURCE_PRODUCER_AUTH_TOKEN")
          .Field("VideoEditorSourceProducerProjectAllowlist",
                 &Configs::VideoEditorSourceProducerProjectAllowlist,
                 "VIDEO_EDITOR_SOURCE_PRODUCER_PROJECT_ALLOWLIST")
          .Field("GatewayOpsGrafanaURL", &Configs::GatewayOpsGrafanaURL,
                 "GATEWAY_OPS_GRAFANA_URL,default=http://grafana.ops.zelnor.internal:3000")
          .Field("GatewayOpsGrafanaToken", &Configs::GatewayOpsGrafanaToken,
                 "GATEWAY_OPS_GRAFANA_TOKEN")
          .Field("GatewayOpsGrafanaDatasourceUID", &Configs::GatewayOpsGrafanaDatasourceUID,
                 "GATEWAY_OPS_GRAFANA_DATASOURCE_UID,default=p4k9x2m7q1w8zt")
          .Field("GatewayRuleOrganizerEnabled", &Configs::GatewayRuleOrganizerEnabled,
                 "GATEWAY_RULE_ORGANIZER_ENABLED,default=true")
          .Field("GatewayRuleOrganizerIntervalSeconds",
                 &Configs::GatewayRuleOrganizerIntervalSeconds,
                 "GATEWAY_RULE_ORGANIZER_INTERVAL_SECONDS,default=900")
          .Field("GatewayRuleOrganizerLookbackHours", &Configs::GatewayRuleOrganizerLookbackHours,
                 "GATEWAY_RULE_ORGANIZER_LOOKBACK_HOURS,default=168")
          .Field("GatewayRuleOrganizerBatchSize", &Configs::GatewayRuleOrganizerBatchSize,
                 "GATEWAY_RULE_ORGANIZER_BATCH_SIZE,default=20")
          .Field("GatewayRuleOrganizerTimeoutSeconds", &Configs::GatewayRuleOrganizerTimeoutSeconds,
                 "GATEWAY_RULE_ORGANIZER_TIMEOUT_SECONDS,default=45")
          .Field("GatewayRuleOrganizerLeaseMinutes", &Configs::GatewayRuleOrganizerLeaseMinutes,
                 "GATEWAY_RULE_ORGANIZER_LEASE_MINUTES,default=10")
          .Field("GatewayRuleOrganizerModel", &Configs::GatewayRuleOrganizerModel,
                 "GATEWAY_RULE_ORGANIZER_MODEL,default=gateway@openai-responses:gpt-5.6-luna")
          .Field("GatewayRuleOrganizerMinConfidence", &Configs::GatewayRuleOrganizerMinConfidence,
                 "GATEWAY_RULE_ORGANIZER_MIN_CONFIDENCE,default=0.80")
          .Field("GatewayMaterialRecoveryEnabled", &Configs::GatewayMaterialRecoveryEnabled,
                 "GATEWAY_MATERIAL_RECOVERY_ENABLED,default=true")
          .Field("AccountCenterBaseURL", &Configs::AccountCenterBaseURL, "ACCOUNT_CENTER_BASE_URL")
          .Field("AccountCenterBizToken", &Configs::AccountCenterBizToken,
                 "ACCOUNT_CENTER_BIZ_TOKEN")
          .Field("AccountCenterProductCode", &Configs::AccountCenterProductCode,
                 "ACCOUNT_CENTER_PRODUCT_CODE,default=zelnor")
          .Field("AccountCenterEmailVerificationScene",
                 &Configs::AccountCenterEmailVerificationScene,
                 "ACCOUNT_CENTER_EMAIL_VERIFICATION_SCENE,default=signup")
          .Field("WorkspaceCenterBaseURL", &Configs::WorkspaceCenterBaseURL,
                 "WORKSPACE_CENTER_BASE_URL")
          .Field("WorkspaceCenterNativeBaseURL", &Configs::WorkspaceCenterNativeBaseURL,
                 "WORKSPACE_CENTER_BASE_URL_NEW")
          .Field("WorkspaceCenterAvatarAPIBaseURL", &Configs::WorkspaceCenterAvatarAPIBaseURL,
                 "WORKSPACE_CENTER_AVATAR_API_BASE_URL")
          .Field("WorkspaceCenterBizToken", &Configs::WorkspaceCenterBizToken,
                 "WORKSPACE_CENTER_BIZ_TOKEN")
          .Field("WorkspaceCenterProductCode", &Configs::WorkspaceCenterProductCode,
                 "WORKSPACE_CENTER_PRODUCT_CODE,default=zelnor")
          .Field("WorkspaceCenterMaintenanceBaseURL", &Configs::WorkspaceCenterMaintenanceBaseURL,
                 "WORKSPACE_CENTER_MAINTENANCE_BASE_URL")
          .Field("WorkspaceCenterMaintenanceBizToken", &Configs::WorkspaceCenterMaintenanceBizToken,
                 "WORKSPACE_CENTER_MAINTENANCE_BIZ_TOKEN")
          .Field("WorkspaceInternalJWTSecret", &Configs::WorkspaceInternalJWTSecret,
                 "WORKSPACE_INTERNAL_JWT_SECRET")
          .Field("WorkspaceInternalJWTIssuer", &Configs::WorkspaceInternalJWTIssuer,
                 "WORKSPACE_INTERNAL_JWT_ISSUER,default=workspace-center")
          .Field("WorkspaceInternalJWTIssuers", &Configs::WorkspaceInternalJWTIssuers,
                 "WORKSPACE_INTERNAL_JWT_ISSUERS")
          .Field("WorkspaceInternalJWTAudience", &Configs::WorkspaceInternalJWTAudience,
                 "WORKSPACE_INTERNAL_JWT_AUDIENCE,default=zelnor-videoapi")
          .Field("WorkspaceInternalJWTAllowedServices",
                 &Configs::WorkspaceInternalJWTAllowedServices,
                 "WORKSPACE_INTERNAL_JWT_ALLOWED_SERVICES,default=workspace-center,skelt")
          .Field("AssetHubProjectBackfillEnabled", &Configs::AssetHubProjectBackfillEnabled,
                 "ASSET_HUB_PROJECT_BACKFILL_ENABLED,default=false")
          .Field("AssetHubProjectBackfillIntervalMS", &Configs::AssetHubProjectBackfillIntervalMS,
                 "ASSET_HUB_PROJECT_BACKFILL_INTERVAL_MS,default=200")
          .Field("SkeltInternalBaseURL", &Configs::SkeltInternalBaseURL, "SKELT_INTERNAL_BASE_URL")
          .Field("AssetBundleTaggingEnabled", &Configs::AssetBundleTaggingEnabled,
                 "ASSET_BUNDLE_TAGGING_ENABLED,default=true")
          .Field("AssetBundleTaggingTextModel", &Configs::AssetBundleTaggingTextModel,
                 "ASSET_BUNDLE_TAGGING_TEXT_MODEL,default=gateway@openai-responses:gpt-5.6-luna")
          .Field("AssetBundleTaggingVisionModel", &Configs::AssetBundleTaggingVisionModel,
                 "ASSET_BUNDLE_TAGGING_VISION_MODEL,default=gemini-3.5-flash")
          .Field("ZernioAPIKey", &Configs::ZernioAPIKey, "ZERNIO_API_KEY")
          .Field("ZernioAPIKeys", &Configs::ZernioAPIKeys, "ZERNIO_API_KEYS")
          .Field("ZernioBaseURL", &Configs::ZernioBaseURL,
                 "ZERNIO_BASE_URL,default=https://api.zernio.example/api/v1")
          .Field("ZernioWebhookSecret", &Configs::ZernioWebhookSecret, "ZERNIO_WEBHOOK_SECRET")
          .Field("SocialPublisherConnectRedirectURL", &Configs::SocialPublisherConnectRedirectURL,
                 "SOCIAL_PUBLISHER_CONNECT_REDIRECT_URL,default=https://app.zelnor.app/")
          .Field("SocialPublisherAccountPollEnabled", &Configs::SocialPublisherAccountPollEnabled,
                 "SOCIAL_PUBLISHER_ACCOUNT_POLL_ENABLED,default=true")
          .Field("SocialPublisherAccountPollIntervalSec",
                 &Configs::SocialPublisherAccountPollIntervalSec,
                 "SOCIAL_PUBLISHER_ACCOUNT_POLL_INTERVAL_SEC,default=10")
          .Field("SocialPublisherAccountPollBatchSize",
                 &Configs::SocialPublisherAccountPollBatchSize,
                 "SOCIAL_PUBLISHER_ACCOUNT_POLL_BATCH_SIZE,default=100")
          .Field("SocialPublisherPublishStatusPollEnabled",
                 &Configs::SocialPublisherPublishStatusPollEnabled,
                 "SOCIAL_PUBLISHER_PUBLISH_STATUS_POLL_ENABLED,default=true")
          .Field("SocialPublisherPublishStatusPollIntervalSec",
                 &Configs::SocialPublisherPublishStatusPollIntervalSec,
                 "SOCIAL_PUBLISHER_PUBLISH_STATUS_POLL_INTERVAL_SEC,default=60")
          .Field("SocialPublisherPublishStatusPollBatchSize",
                 &Configs::SocialPublisherPublishStatusPollBatchSize,
                 "SOCIAL_PUBLISHER_PUBLISH_STATUS_POLL_BATCH_SIZE,default=100")
          .Field("SocialPublisherQueryRPM", &Configs::SocialPublisherQueryRPM,
                 "SOCIAL_PUBLISHER_QUERY_RPM,default=50")
          .Field("SocialPublisherZernioTargetRPM", &Configs::SocialPublisherZernioTargetRPM,
                 "SOCIAL_PUBLISHER_ZERNIO_TARGET_RPM,default=20000")
          .Field("SocialPublisherZernioQuotaRefreshMin",
                 &Configs::SocialPublisherZernioQuotaRefreshMin,
                 "SOCIAL_PUBLISHER_ZERNIO_QUOTA_REFRESH_INTERVAL_MIN,default=10")
          .Field("SMTPHost", &Configs::SMTPHost, "SMTP_HOST,default=smtp.mail.zelnor.app")
          .Field("SMTPPort", &Configs::SMTPPort, "SMTP_PORT,default=465")
          .Field("SMTPSender", &Configs::SMTPSender, "SMTP_SENDER,default=no-reply@mail.zelnor.app")
          .Field("SMTPPassword", &Configs::SMTPPassword, "SMTP_PASSWORD")
          .Field("LogFile", &Configs::LogFile, "LOG_FILE")
          .Field("LogLevel", &Configs::LogLevel, "LOG_LEVEL,default=info")
          .Field("VideoRendererURL", &Configs::VideoRendererURL,
                 "VIDEO_RENDERER_URL,default=https://renderer.zelnor.app")
          .Field("VideoRendererToken", &Configs::VideoRendererToken, "VIDEO_RENDERER_TOKEN")
          .Field("VideoRendererHTTPTimeoutSec", &Configs::VideoRendererHTTPTimeoutSec,
                 "VIDEO_RENDERER_HTTP_TIMEOUT_SEC,default=10")
          .Field("VideoRendererDownloadTimeoutSec", &Configs::VideoRendererDownloadTimeoutSec,
                 "VIDEO_RENDERER_DOWNLOAD_TIMEOUT_SEC,default=3600")
          .Field("VideoRendererPollIntervalSec", &Configs::VideoRendererPollIntervalSec,
                 "VIDEO_RENDERER_POLL_INTERVAL_SEC,default=5")
          .Field("VideoRendererExportTimeoutSec", &Configs::VideoRendererExportTimeoutSec,
                 "VIDEO_RENDERER_EXPORT_TIMEOUT_SEC,default=57600");
  return record;
}

Status LoadConfig(Configs* config, const env::Environment& environment) {
  std::optional<std::string> file = environment.lookup("RUNTIME_CONFIG_FILE");
  if (file && !file->empty()) {
    if (Status s = env::LoadConfigFromEnvFile(*file, config, environment); !s.ok()) {
      return Errorf("failed to load config from environment file: %v", s.error());
    }
  } else if (Status s = env::LoadConfigFromEnv(config, environment); !s.ok()) {
    return Errorf("failed to load config from environment: %v", s.error());
  }
  // Development processes without an explicit renderer talk to the development renderer; a variable
  // that is present, even empty, is kept.
  if (!environment.lookup("VIDEO_RENDERER_URL").has_value() && environment.lookup("ENV") == "dev") {
    config->VideoRendererURL = kDevelopmentVideoRendererURL;
  }
  return Ok();
}

void loadConfig(Configs* config) {
  if (Status s = LoadConfig(config); !s.ok()) env::Panic(s.error().Text());
}

const Regex& gallerySAEPod() {
  static const Regex pattern =
      Regex::MustCompile(R"(^(.+)-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9-]+-[a-z0-9]{5}$)");
  return pattern;
}

void Init() {
  gallerySAEPod();
  loadConfig(Config);
}

}  // namespace zelnor::common::configs
