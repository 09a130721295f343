// The offline guidance skill: Markdown texts that teach an AI coding assistant how to drive zelnor
// safely, compiled into the executable, printed by `zelnor skill show` and written to a directory
// of the user's choice by `zelnor skill install --dir PATH`. Neither command reads the environment
// selection, a profile or the network.
//
// The skill comes in two variants, "standard" and "plom-sandbox" (for the sandbox of Plom); they
// differ only in the main text, SKILL.md. The three references are shared.
//
//   Result<cliskills::Bundle> b = cliskills::Load("standard");
//   Result<std::string> text = b->Read("references/tasks.md");
//   Result<cliskills::InstallResult> r = cliskills::Install(ctx, ".agents/skills/zelnor-cli", *b,
//                                                           version, revision);
//
// An installed skill directory holds the four texts (directories 0755, files 0644) and the receipt
// ".zelnor-skill.json" that names the build, the variant and the SHA-256 of every text. A later
// install recognises its own directory by that receipt: the same receipt leaves it alone
// ("unchanged"), another one replaces it ("updated"), and anything else (an edited or extra file, a
// symbolic link, a receipt that does not match) is refused and never touched. The lock, staging and
// backup directories live beside the destination under names that begin with a dot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelnor/base/context.h"
#include "zelnor/base/crypto.h"
#include "zelnor/base/error.h"
#include "zelnor/base/json/record.h"

namespace zelnor::capabilitycli {

// What the offline skill did with a command line: handled, with its exit code, or left alone.
struct SkillOutcome {
  int code = 0;
  bool handled = false;
};
using Writer = std::function<Status(std::string_view bytes)>;
using Getenv = std::function<std::string(std::string_view name)>;

namespace cliskills {

// ---- the embedded tree
// ---------------------------------------------------------------------------

// One entry of the read-only tree compiled into the executable: a folder ("content",
// "content/zelnor-cli", ...) or a file ("content/zelnor-cli/SKILL.md", ...) with its bytes.
struct TreeEntry {
  std::string_view path;  // slash-separated, no leading or trailing slash
  bool dir = false;
  std::string_view data;  // file bytes; empty for a folder
};

// The embedded tree (generated from skill/content at build time).
std::span<const TreeEntry> EmbeddedTree();

inline constexpr std::string_view kSkillName = "zelnor-cli";
inline constexpr std::string_view kVariantStandard = "standard";
inline constexpr std::string_view kVariantPlomSandbox = "plom-sandbox";
// The environment variable whose exact value "plom-sandbox" makes the sandbox variant the default.
inline constexpr std::string_view kRunningEnvironmentVariable = "X_OSTRANDE_RUNNING_ENVIRONMENT";
// The receipt of an installed skill, at the top of the directory.
inline constexpr std::string_view kReceiptName = ".zelnor-skill.json";
// The largest installed file (text or receipt) that an inspection reads.
inline constexpr int64_t kMaxInstalledFileBytes = 131072;

// ---- errors
// --------------------------------------------------------------------------------------

extern const Error ErrVariant;      // "unknown skill variant"
extern const Error ErrPath;         // "unknown skill content path"
extern const Error ErrInstallPath;  // destination hierarchy holds a non-directory or a link
extern const Error ErrInstallBusy;  // the destination's lock file exists
extern const Error
    ErrInstallConflict;           // unmanaged, modified or unsafe files, or a change meanwhile
extern const Error ErrInstallIO;  // any other failure to install
extern const Error ErrInstallRecovery;  // the swap and its rollback failed; the backup is kept

// ---- the bundle
// ----------------------------------------------------------------------------------

// One loaded variant: "SKILL.md" (the variant's main text) and the shared "references/...md".
struct Bundle {
  std::string variant;
  std::map<std::string, std::string> files;  // content path -> bytes

  // A copy of the text at a content path; ErrPath when the path is not a valid content path or not
  // in the bundle.
  Result<std::string> Read(std::string_view path) const;
};

// A content path: at most 128 bytes, a clean relative slash-separated path without "\" or ":",
// and either "SKILL.md" or "references/<...>.md".
bool validContentPath(std::string_view path);

// The variant from the embedded tree; ErrVariant for anything but "standard" and "plom-sandbox".
Result<Bundle> Load(std::string_view variant);
// The same from another tree (a tree that lacks a text fails with an error that is not ErrVariant).
Result<Bundle> LoadFrom(std::span<const TreeEntry> tree, std::string_view variant);

// ---- the receipt
// ---------------------------------------------------------------------------------

struct receipt {
  int64_t SchemaVersion = 0;
  std::string Name;
  std::string Version;
  std::string Revision;
  std::string Variant;
  std::map<std::string, std::string> Files;  // content path -> digest

  static const json::Record<receipt>& JsonRecord();
};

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

// ---- installing
// ----------------------------------------------------------------------------------

// The identity of a file on its volume (not its path).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What an inspection of a destination found.
struct installedState {
  std::optional<FileIdentity> info;  // absent when nothing exists at the destination
  std::optional<receipt> manifest;   // the valid receipt of a managed directory
  Sha256Digest fingerprint{};        // SHA-256 of the receipt's raw bytes; zero without one
};

struct InstallResult {
  std::string Directory;  // the absolute destination
  std::string Status;     // "installed", "updated" or "unchanged"
};

// Moves a file or directory to a path where nothing exists.
using RenameFunc = std::function<zelnor::Status(const std::string& from, const std::string& to)>;

// The system's rename, refusing a destination that exists, and flushing the destination's folder.
zelnor::Status OsRename(const std::string& from, const std::string& to);

// install with the system's rename.
Result<InstallResult> Install(const Context& ctx, std::string_view dir, const Bundle& bundle,
                              std::string_view version, std::string_view revision);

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

}  // namespace cliskills

// ---- the commands
// ----------------------------------------------------------------------------------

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
