// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// doctor.h.
#pragma once

#include "zelnor/capabilitycli/doctor.h"

namespace zelnor::capabilitycli {

MetadataProbe probeProtectedResourceMetadata(const Context& ctx, std::string_view mcp_url,
                                             std::string_view backend_id);

// `doctor [connection flags] [--offline] [--codex-home DIR] [--codex-bin PATH]`.
int doctorCommand(const Context& ctx, std::span<const std::string> args, const Writer& out,
                  const Writer& errOut, connection conn, const Getenv& getenv,
                  const BuildSettings& settings = CompiledBuildSettings());

}  // namespace zelnor::capabilitycli
