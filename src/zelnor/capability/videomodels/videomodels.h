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

// The plan-off video model weights of the built-in snapshot (one: "wan2.7", 100).
std::vector<PlanOffVideoModelWeight> defaultPlanOffVideoModelWeights();

// The voice lists of the three speech profiles, one entry per voice in document order; empty when
// the embedded list cannot be loaded.
std::vector<TTSVoiceCatalogEntry> defaultElevenLabsVoiceCatalog();
std::vector<TTSVoiceCatalogEntry> defaultMiniMaxVoiceCatalog();
std::vector<TTSVoiceCatalogEntry> defaultSeedAudioVoiceCatalog();

// The conversions behind them, from one loader's result (an error gives an empty list).
std::vector<TTSVoiceCatalogEntry> elevenLabsVoiceEntries(
    const Result<std::vector<eleven_labs::VoiceObject>>& voices);
std::vector<TTSVoiceCatalogEntry> miniMaxVoiceEntries(
    const Result<std::vector<minimax::SystemVoiceData>>& voices);
std::vector<TTSVoiceCatalogEntry> seedAudioVoiceEntries(
    const Result<std::vector<seed_audio::Voice>>& voices);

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

// The aliases of a video display name (exact match), or none.
std::vector<std::string> legacyAliasesForDisplayName(std::string_view display_name);
// One video display record as a catalogue entry.
ModelCatalogEntry videoCatalogEntryFromVideoMeta(const VideoModelMeta& meta);

// ---- indexes and the snapshot -------------------------------------------------------------------

struct CatalogIndexes {
  std::vector<ModelCatalogEntry> Catalog;
  std::map<ModelGenType, std::vector<ModelCatalogEntry>> CatalogByGenType;
  std::map<std::string, ModelCatalogEntry> CatalogByDisplay;
};
CatalogIndexes buildCatalogIndexes(const std::vector<ModelCatalogEntry>& entries);

struct ExecutionIndexes {
  std::vector<ExecutionProfile> ExecutionProfiles;
  std::map<std::string, ExecutionProfile> ExecutionByDisplay;
};
ExecutionIndexes buildExecutionIndexes(const std::vector<ExecutionProfile>& profiles);

// The keys of the keyed tables.
std::string catalogKey(std::string_view gen_type, std::string_view canonical_key);
std::string executionKey(std::string_view gen_type, std::string_view canonical_key);

// A new snapshot of the built-in tables (source "static").
ResolvedSnapshot buildStaticSnapshot();
// A copy of every list and table of the snapshot; nullptr for nullptr.
std::shared_ptr<const lastGoodSections> snapshotSections(
    const std::shared_ptr<const ResolvedSnapshot>& snapshot);

// Publishes a snapshot: sets the last good snapshot and its sections, then replaces the published
// one atomically.
void publishSnapshot(std::shared_ptr<const ResolvedSnapshot> snapshot);

// The published snapshot (nullptr before Init and any publication).
std::shared_ptr<const ResolvedSnapshot> Snapshot();
// The last good snapshot and its sections (nullptr before Init and any publication).
std::shared_ptr<const ResolvedSnapshot> lastGood();
std::shared_ptr<const lastGoodSections> lastGoodSectionState();

// The package initialiser: arms the built-in snapshot, built and published at the first read.
void Init();

}  // namespace zelnor::videomodels
