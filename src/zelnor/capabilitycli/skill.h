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

}  // namespace cliskills

// ---- the commands
// ----------------------------------------------------------------------------------

}  // namespace zelnor::capabilitycli
