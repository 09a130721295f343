// The built-in model catalogue: catalogue entries, execution profiles, access rules and plan-off
// weights, indexed into one immutable snapshot that is published through an atomically replaced
// shared pointer.
//
// Readers call Snapshot() (a copy of the shared pointer) and read the snapshot without locks:
// nothing ever writes into a published snapshot, and a newer one is a new object.
//
// The package initialiser only arms the built-in snapshot: the first read after it builds and
// publishes the snapshot, once (concurrent first readers wait for that one build), unless a
// snapshot was published before. Building it parses some 160 KB of voice lists, which would double
// the start-up cost of every command, and nothing in the command line reads it. The last good
// snapshot and a copy of its sections are set before a snapshot is published, so a reader that sees
// it sees them too.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelnor/base/error.h"
#include "zelnor/capability/eleven_labs/eleven_labs.h"
#include "zelnor/capability/minimax/minimax.h"
#include "zelnor/capability/seed_audio/seed_audio.h"
#include "zelnor/capability/videomodels/records.h"

namespace zelnor::videomodels {

// ---- execution profiles, voice lists, access rules ----------------------------------------------

// A new list of the 38 built-in execution profiles; each call loads the three voice lists again.
std::vector<ExecutionProfile> DefaultExecutionProfiles();

// The 64 built-in access rules, in order (more specific patterns ahead of the shorter ones they
// begin with), built at the first call. Readers copy it.
const std::vector<ModelAccessRule>& BuiltinAccessRules();

// ---- catalogue entries --------------------------------------------------------------------------

// The catalogue key of a model name: trimmed, lower-cased, every space replaced by "-".
std::string NormalizeModelName(std::string_view name);

// Each returns a new list (callers may change what they get).
std::vector<VideoModelMeta> DefaultVideoCatalog();                  // 15, sorted by display name
std::vector<ModelCatalogEntry> DefaultHiddenVideoCatalogEntries();  // 1
std::vector<ModelCatalogEntry> DefaultHiddenImageCatalogEntries();  // 2
std::vector<ModelCatalogEntry> DefaultImageCatalogEntries();        // 16
std::vector<ModelCatalogEntry> DefaultMusicCatalogEntries();        // 1
std::vector<ModelCatalogEntry> DefaultTextCatalogEntries();         // 2
std::vector<ModelCatalogEntry> DefaultTTSCatalogEntries();          // 4

// ---- indexes and the snapshot -------------------------------------------------------------------

struct CatalogIndexes {
  std::vector<ModelCatalogEntry> Catalog;
  std::map<ModelGenType, std::vector<ModelCatalogEntry>> CatalogByGenType;
  std::map<std::string, ModelCatalogEntry> CatalogByDisplay;
};

struct ExecutionIndexes {
  std::vector<ExecutionProfile> ExecutionProfiles;
  std::map<std::string, ExecutionProfile> ExecutionByDisplay;
};

// The published snapshot (nullptr before Init and any publication).
std::shared_ptr<const ResolvedSnapshot> Snapshot();

// The package initialiser: arms the built-in snapshot, built and published at the first read.
void Init();

}  // namespace zelnor::videomodels
