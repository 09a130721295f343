// The scopes each product tool needs and the security metadata ("_meta") a tool advertises.
//
// The scopes of every tool but the task tools are read from capabilityauth::CapabilityDefinitions,
// the table that authorisation reads, so advertised and enforced scopes come from one place. The
// metadata only advertises; nothing at call time reads it.
#pragma once

#include <string_view>

#include "zelnor/base/json/value.h"
#include "zelnor/capability/scopes/scopes.h"

namespace zelnor::capabilitymcp {

// A fresh _meta record: {"securitySchemes":[{"type":"oauth2","scopes":[...]}]} and, for the
// artefact tools, "ai.ostrande/extensions":["ai.ostrande/artifact"]. The caller may add members.
json::Value ProductSecurityMeta(std::string_view name);

}  // namespace zelnor::capabilitymcp
