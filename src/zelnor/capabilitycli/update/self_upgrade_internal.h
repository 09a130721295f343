// The helpers that the files of update and its tests share, kept out of its public header
// self_upgrade.h.
#pragma once

#include "zelnor/capabilitycli/update/self_upgrade.h"

namespace zelnor::capabilitycli {

// Both trimmed and parsed; false when either does not parse or base has no scheme or host;
// otherwise schemes and hosts (with any port) equal without regard to case. Default ports are not
// filled in.
bool sameOriginURL(std::string_view base, std::string_view candidate);

// Nil when url may be fetched: https, or http to a loopback host when the context allows it.
Status checkReleaseTransport(const Context& ctx, std::string_view url);

// The files of a plugin archive read from memory (libzip, loaded on first use). Directories are
// skipped; links, entries outside "zelnor/", unsafe paths and oversized archives are refused.
Result<PluginBundleFiles> extractVerifiedPluginArchive(std::string_view archive);

// Replaces dest by content with the given mode through a flushed temporary file in its directory
// (created with 0755 when missing). A destination that is a symbolic link is refused.
Status atomicReplaceFile(const std::string& dest, std::string_view content, mode_t mode);

// Writes every file into the bundle directory ("bin/zelnor" 0755 and last, the rest 0644); all or
// nothing. Files of the directory that the archive lacks stay. A symbolic link anywhere below the
// bundle directory on the way to a file is refused.
Status applyPluginBundleFiles(const std::string& dir, const PluginBundleFiles& files);

// Sets `version` in the bundle's .codex-plugin/plugin.json and .claude-plugin/plugin.json; missing,
// unreadable or undecodable manifests and failed writes are skipped.
void updatePluginManifestVersions(const std::string& dir, std::string_view version);

// The bundle beside the running executable, Codex local-bridge installs and Claude Code bundles,
// each once; and the executable unless it lies inside one of them.
UpgradeTargets discoverLocalUpgradeTargets(const Getenv& getenv);

// Zelnor bundles below the Claude Code plugins folder (at most five levels, no links followed)
// whose bin/zelnor is a regular file.
std::vector<std::string> discoverClaudeLocalBridgeDirs(const Getenv& getenv);

}  // namespace zelnor::capabilitycli
