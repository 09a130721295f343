// The helpers that the files of core and its tests share, kept out of its public header
// environments.h.
#pragma once

#include "zelnor/capabilitycli/core/environments.h"

namespace zelnor::capabilitycli {

// The embedded catalogue: "dev", "pre" and "prod", two-space indented JSON.
std::string_view embeddedEnvironments();

// The official development tuple, from the embedded catalogue's dev entry (never a replacement).
const releaseEnvironment& devEnvironment();

// The compiled tuple, decoded and validated; the official development tuple when none is compiled
// in. Errors: "invalid release manifest" (base64, size, strict JSON) or the validation error.
Result<releaseEnvironment> compiledEnvironment(
    const BuildSettings& settings = CompiledBuildSettings());

// The strict catalogue decoder: at most 64 KiB; an object of one or more dev/pre/prod entries,
// each an object of exactly the six string keys; no duplicate or unknown keys; nothing after it.
Result<environmentCatalog> decodeEnvironments(std::string_view text);

// The catalogue as two-space indented JSON (keys in byte order, tuple keys in field order).
std::string encodeEnvironments(const environmentCatalog& catalog);

// Whether host (a host name without port or brackets) may serve a public environment: any DNS
// name; an IP literal only when IsPublicServiceAddress accepts it.
bool publicAddress(std::string_view host);

// The checks of one tuple for the environment `name`: canonical URLs and clients, one origin for
// issuer and MCP endpoint, and for pre and prod no lane, no internal or private endpoint and no
// reuse of development settings (of the embedded catalogue and of `catalog`, which may be null).
// `oauth` is false only for a host-injected key, which needs no OAuth client.
Status validateConnectionEnvironment(std::string_view name, const environmentConfig& env,
                                     const environmentCatalog* catalog, bool oauth);

}  // namespace zelnor::capabilitycli
