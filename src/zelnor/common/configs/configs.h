// The service configuration: one flat record of environment keys with their defaults, filled once
// at start-up from the process environment, or from the KEY=VALUE file named by RUNTIME_CONFIG_FILE
// laid over it. A malformed integer, flag or floating-point value (an empty one included) or an
// unreadable or malformed file ends the process with "panic: ..." and exit status 2 before any
// command runs.
#pragma once

#include <cstdint>
#include <string>

#include "zelnor/base/error.h"
#include "zelnor/base/regex.h"
#include "zelnor/common/env/env.h"

namespace zelnor::common::configs {

struct Configs {
  // Product web, advertising and repair.
  std::string ZelnorXMatchingTokenSHA256;
  std::string ZelnorXPixelToken;
  std::string ZelnorWebBaseURL;
  std::string AdsConnectionsConfigJSON;
  std::string TobConnectorsOAuthReturnURL;
  std::string FreeGenerationRepairToken;
  std::string HomepageURL;
  std::string DefaultAvatarURL;

  // Main and auxiliary PostgreSQL databases.
  std::string RDSDB;
  std::string RDSActivityDB;
  std::string NewDevRDSHost;
  std::string NewDevRDSPort;
  std::string NewDevRDSUser;
  std::string NewDevRDSPassword;
  std::string NewVideoGatewayRDSDB;
  std::string NewVideoGatewayRDSHost;
  std::string NewVideoGatewayRDSPort;
  std::string NewVideoGatewayRDSUser;
  std::string NewVideoGatewayRDSPassword;
  std::string NewTemporalRDSDB;
  std::string NewTemporalVisibilityRDSDB;
  std::string NewAgentRuntimeRDSDB;
  std::string NewAgentRuntimeRDSHost;
  std::string NewAgentRuntimeRDSPort;
  std::string NewAgentRuntimeRDSUser;
  std::string NewAgentRuntimeRDSPassword;
  std::string NewActivityRDSDB;
  std::string NewActivityRDSHost;
  std::string NewActivityRDSPort;
  std::string NewActivityRDSUser;
  std::string NewActivityRDSPassword;
  std::string OperationsDB;
  std::string NewZelnorOperationsRDSDB;
  std::string NewZelnorOperationsRDSHost;
  std::string NewZelnorOperationsRDSPort;
  std::string NewZelnorOperationsRDSUser;
  std::string NewZelnorOperationsRDSPassword;

  // Analytic database.
  std::string ADBPGDB;
  std::string ADBPGHost;
  std::string ADBPGPort;
  std::string ADBPGUser;
  std::string ADBPGPassword;

  // Cache.
  std::string RedisAddress;
  std::string RedisUser;
  std::string RedisPassword;

  // Object storage.
  std::string OssEndpoint;
  std::string OssExternalEndpoint;
  std::string OssBucket;
  std::string OssRegion;
  std::string OssPrefix;
  std::string OssAccessKeyID;
  std::string OssAccessKeySecret;
  std::string OssCDNBaseURL;

  // Agent runtime and workflow engine.
  std::string AgentRuntimeHost;
  bool AgentPlatformStartupRecoveryEnabled = false;
  bool AgentGenerationWaitWorkerEnabled = false;
  std::string TemporalAddress;
  std::string TemporalNamespace;
  std::string WorkflowTaskQueue;
  std::string WorkflowRuntimeVersion;
  bool WorkflowWorkerEnabled = false;
  bool WorkflowDurableMediaGenerationEnabled = false;

  // Sandboxes.
  std::string NASAddress;
  std::string SandboxType;
  int64_t SandboxCPU = 0;
  int64_t SandboxMemory = 0;
  std::string AliyunSandboxProvider;
  std::string AliyunSandboxEndpoint;
  std::string AliyunSandboxToken;
  std::string WorkingDirRoot;

  // Sign-in provider (Auth0), for the product's tenant and for the workspace platform's tenant.
  std::string Auth0Domain;
  std::string Auth0ManagementDomain;
  std::string Auth0Audience;
  std::string Auth0ClientID;
  std::string Auth0ClientSecret;
  std::string Auth0M2MClientID;
  std::string Auth0M2MClientSecret;
  std::string OstrandeAuth0Domain;
  std::string OstrandeAuth0ManagementDomain;
  std::string OstrandeAuth0Audience;
  std::string OstrandeAuth0ClientID;
  std::string OstrandeAuth0ClientSecret;
  std::string OstrandeAuth0M2MClientID;
  std::string OstrandeAuth0M2MClientSecret;

  // Risk control and user risk.
  std::string AuthRiskAppID;
  std::string RiskControlPublicURL;
  std::string RiskControlPublicToken;
  std::string RiskControlInternalURL;
  std::string RiskControlBlockURL;
  std::string RiskControlAdminToken;
  int64_t RiskControlHTTPTimeoutMS = 0;
  bool UserRiskMVPEnabled = false;
  bool UserRiskDailyScanEnabled = false;
  bool UserRiskScanWorkerEnabled = false;
  int64_t UserRiskProjectMinuteLimit = 0;
  int64_t UserRiskProjectDailyLimit = 0;

  // Outside services and the internal gateway.
  std::string CreditsServiceURL;
  std::string ResearchAuthToken;
  std::string ApifyAPIToken;
  std::string YoutubeDataAPIKey;
  std::string BizToken;
  std::string VarnelAPIToken;
  std::string FaaSServiceURL;
  std::string PlomInternalSecret;
  std::string InternalMaintenanceToken;

  // Video editor sources.
  std::string VideoEditorRuntimeToken;
  std::string VideoEditorSourceResourceAuthToken;
  std::string VideoEditorSourceTargetAuthToken;
  std::string VideoEditorSourceAuthorityURL;
  std::string VideoEditorSourceAuthorityToken;
  std::string VideoEditorSourceProducerAuthToken;
  std::string VideoEditorSourceProducerProjectAllowlist;

  // Model-gateway operations.
  std::string GatewayOpsGrafanaURL;
  std::string GatewayOpsGrafanaToken;
  std::string GatewayOpsGrafanaDatasourceUID;
  bool GatewayRuleOrganizerEnabled = false;
  int64_t GatewayRuleOrganizerIntervalSeconds = 0;
  int64_t GatewayRuleOrganizerLookbackHours = 0;
  int64_t GatewayRuleOrganizerBatchSize = 0;
  int64_t GatewayRuleOrganizerTimeoutSeconds = 0;
  int64_t GatewayRuleOrganizerLeaseMinutes = 0;
  std::string GatewayRuleOrganizerModel;
  double GatewayRuleOrganizerMinConfidence = 0;
  bool GatewayMaterialRecoveryEnabled = false;

  // Account centre, workspace centre and internal workspace tokens.
  std::string AccountCenterBaseURL;
  std::string AccountCenterBizToken;
  std::string AccountCenterProductCode;
  std::string AccountCenterEmailVerificationScene;
  std::string WorkspaceCenterBaseURL;
  std::string WorkspaceCenterNativeBaseURL;
  std::string WorkspaceCenterAvatarAPIBaseURL;
  std::string WorkspaceCenterBizToken;
  std::string WorkspaceCenterProductCode;
  std::string WorkspaceCenterMaintenanceBaseURL;
  std::string WorkspaceCenterMaintenanceBizToken;
  std::string WorkspaceInternalJWTSecret;
  std::string WorkspaceInternalJWTIssuer;
  std::string WorkspaceInternalJWTIssuers;
  std::string WorkspaceInternalJWTAudience;
  std::string WorkspaceInternalJWTAllowedServices;

  // Asset hub and asset tagging.
  bool AssetHubProjectBackfillEnabled = false;
  int64_t AssetHubProjectBackfillIntervalMS = 0;
  std::string SkeltInternalBaseURL;
  bool AssetBundleTaggingEnabled = false;
  std::string AssetBundleTaggingTextModel;
  std::string AssetBundleTaggingVisionModel;

  // Social publishing through the Zernio posting service.
  std::string ZernioAPIKey;
  std::string ZernioAPIKeys;
  std::string ZernioBaseURL;
  std::string ZernioWebhookSecret;
  std::string SocialPublisherConnectRedirectURL;
  bool SocialPublisherAccountPollEnabled = false;
  int64_t SocialPublisherAccountPollIntervalSec = 0;
  int64_t SocialPublisherAccountPollBatchSize = 0;
  bool SocialPublisherPublishStatusPollEnabled = false;
  int64_t SocialPublisherPublishStatusPollIntervalSec = 0;
  int64_t SocialPublisherPublishStatusPollBatchSize = 0;
  int64_t SocialPublisherQueryRPM = 0;
  int64_t SocialPublisherZernioTargetRPM = 0;
  int64_t SocialPublisherZernioQuotaRefreshMin = 0;

  // Mail relay.
  std::string SMTPHost;
  std::string SMTPPort;
  std::string SMTPSender;
  std::string SMTPPassword;

  // Logging.
  std::string LogFile;
  std::string LogLevel;

  // Video renderer.
  std::string VideoRendererURL;
  std::string VideoRendererToken;
  int64_t VideoRendererHTTPTimeoutSec = 0;
  int64_t VideoRendererDownloadTimeoutSec = 0;
  int64_t VideoRendererPollIntervalSec = 0;
  int64_t VideoRendererExportTimeoutSec = 0;

  static const env::EnvRecord<Configs>& EnvFields();
};

// The process's configuration: every field empty, zero or false until Init() fills it. Read-only
// after start-up.
extern Configs* const Config;

// The address of the development video renderer, used when ENV is "dev" and VIDEO_RENDERER_URL is
// not set at all.
inline constexpr const char kDevelopmentVideoRendererURL[] = "https://renderer-dev.zelnor.app";

// The start-up load, without ending the process: the file named by RUNTIME_CONFIG_FILE (when set
// and not empty) laid over the environment, or the environment alone, then the development renderer
// address. The error text is the one the process would end with, without "panic: ".
Status LoadConfig(Configs* config, const env::Environment& environment = env::ProcessEnvironment());

// The start-up load of Config. Ends the process on failure (see env::Panic). Runs once,
// single-threaded, before any command.
void loadConfig(Configs* config);

// The name of a gallery pod: the service name, then the generated suffixes of its deployment.
//   "^(.+)-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9-]+-[a-z0-9]{5}$"
const Regex& gallerySAEPod();

// The package's start-up step: compiles its pattern, then loadConfig(Config).
void Init();

}  // namespace zelnor::common::configs
