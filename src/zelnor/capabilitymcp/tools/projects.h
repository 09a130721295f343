// The project and resource tools: five project tools, three resource reads and the two upload
// tools, each bound one to one to a gateway operation and called with the principal the tool
// server is built for. The tool layer adds nothing to a request but the fixed project type on
// create; every business rule is the gateway's.
//
// A Plom caller (credential kind "personal_key", application "zelnor-plom") sees texts written for
// attaching a user-selected file (create, upload begin and complete) and an explicit upload input
// schema with the Plom size bounds; everybody else, the empty principal included, the general
// texts and derived schemas.
#pragma once

#include <memory>
#include <string>

#include "zelnor/base/json/record.h"
#include "zelnor/base/json/schema.h"
#include "zelnor/capability/capabilityauth/service.h"
#include "zelnor/capability/capabilityprojects/gateway.h"
#include "zelnor/capability/capabilityresources/gateway.h"
#include "zelnor/mcp/server.h"

namespace zelnor::capabilitymcp {

// The arguments of zelnor_project_create: a title only.
struct ProjectCreateInput {
  std::string Title;
  static const json::Record<ProjectCreateInput>& JsonRecord();
  friend bool operator==(const ProjectCreateInput&, const ProjectCreateInput&) = default;
};

// zelnor_project_get, zelnor_projects_list, zelnor_project_create, zelnor_project_update and
// zelnor_project_delete, in this order.
void RegisterProjects(mcp::Server& server, std::shared_ptr<capabilityprojects::Gateway> gateway,
                      const capabilityauth::Principal& principal);
// zelnor_resource_get, zelnor_resources_list and zelnor_resource_download.
void RegisterResources(mcp::Server& server, std::shared_ptr<capabilityresources::Gateway> gateway,
                       const capabilityauth::Principal& principal);
// zelnor_resource_upload_begin and zelnor_resource_upload_complete.
void RegisterResourceUploads(mcp::Server& server,
                             std::shared_ptr<capabilityresources::UploadGateway> gateway,
                             const capabilityauth::Principal& principal);

}  // namespace zelnor::capabilitymcp
