// The helpers that the files of capabilitycli and its tests share, kept out of its public header
// skill.h.
#pragma once

#include "zelnor/capabilitycli/skill.h"

namespace zelnor::capabilitycli::cliskills {

// A content path: at most 128 bytes, a clean relative slash-separated path without "\" or ":",
// and either "SKILL.md" or "references/<...>.md".
bool validContentPath(std::string_view path);

// Schema version 1, name "zelnor-cli", version and revision of 1 to 256 bytes, a known variant, 1
// to 32 files with "SKILL.md" among them, every key a content path and every value a digest.
bool validReceipt(const receipt& r);

// The file form: two-space indentation and one final line break.
Result<std::string> encodeReceipt(const receipt& r);

// Strict decoding: one JSON object, no key beyond the six, nothing after it. Validity is not
// checked here.
Result<receipt> decodeReceipt(std::string_view bytes);

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string digest(std::string_view bytes);

// Installs the bundle at dir: lock, inspect, stage, inspect again, swap (with a rollback when the
// swap fails). Every error is one of the install sentinels, unwrapped. `rename` makes every move;
// `afterStaging` (when set) runs once the staging directory is complete, before the second
// inspection.
Result<InstallResult> install(const Context& ctx, std::string_view dir, const Bundle& bundle,
                              std::string_view version, std::string_view revision,
                              const RenameFunc& rename,
                              const std::function<void()>& afterStaging = {});

// Makes sure every folder of the absolute path `parent` below its root exists (creating missing
// ones with mode 0755) and is a real directory, not a link: ErrInstallPath or ErrInstallIO
// otherwise.
zelnor::Status ensureParents(const Context& ctx, std::string_view parent);

// The state of the destination: absent, an empty directory, or a managed skill whose files match
// its receipt. ErrInstallConflict for anything else; ErrInstallIO when it cannot be examined.
Result<installedState> inspect(const Context& ctx, std::string_view dir);

// Both absent, or the same directory (identity, not path) with the same receipt bytes.
bool sameState(const installedState& a, const installedState& b);

// The content of a regular file (not a link) of at most 131,072 bytes; ErrInstallConflict for
// anything else, the system's error when it cannot be opened.
Result<std::string> readRegular(const Context& ctx, std::string_view path);

// Writes a new file (mode 0644) at the content path inside the staging directory, creating its
// folders (mode 0755), and flushes it to disk.
zelnor::Status writeStaged(const Context& ctx, std::string_view stage,
                           std::string_view content_path, std::string_view bytes);

}  // namespace zelnor::capabilitycli::cliskills

namespace zelnor::capabilitycli {

// The help text of `zelnor skill`.
std::string_view skillHelpText();

// `zelnor skill ...` with the words after "skill"; returns the exit code. version is the build
// version (BuildVersion, else Version) and revision the build revision.
// `tree` is the embedded tree unless a test gives another.
int skillCommand(std::span<const std::string> args, const Writer& out, const Writer& errOut,
                 const Getenv& getenv, std::string_view version, std::string_view revision,
                 std::span<const cliskills::TreeEntry> tree = cliskills::EmbeddedTree());

// Serves `[connection flags] skill ...` (handled set, with its exit code); any other command line
// is left alone (handled unset) and nothing is touched.
SkillOutcome offlineSkillCommand(std::span<const std::string> args, const Writer& out,
                                 const Writer& errOut, const Getenv& getenv,
                                 std::string_view version, std::string_view revision);

}  // namespace zelnor::capabilitycli
