// The helpers that the files of videomodels and its tests share, kept out of its public header
// videomodels.h.
#pragma once

#include "zelnor/capability/videomodels/videomodels.h"

namespace zelnor::videomodels {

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

// The aliases of a video display name (exact match), or none.
std::vector<std::string> legacyAliasesForDisplayName(std::string_view display_name);

// One video display record as a catalogue entry.
ModelCatalogEntry videoCatalogEntryFromVideoMeta(const VideoModelMeta& meta);

CatalogIndexes buildCatalogIndexes(const std::vector<ModelCatalogEntry>& entries);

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

// The last good snapshot and its sections (nullptr before Init and any publication).
std::shared_ptr<const ResolvedSnapshot> lastGood();

std::shared_ptr<const lastGoodSections> lastGoodSectionState();

}  // namespace zelnor::videomodels
