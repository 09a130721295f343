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

// The scopes the tool needs; the empty set for a name the table does not list (exact match).
capabilityauth::ScopeSet productScopes(std::string_view name);

// A fresh _meta record: {"securitySchemes":[{"type":"oauth2","scopes":[...]}]} and, for the
// artefact tools, "ai.ostrande/extensions":["ai.ostrande/artifact"]. The caller may add members.
json::Value productSecurityMeta(std::string_view name);

}  // namespace zelnor::capabilitymcp
