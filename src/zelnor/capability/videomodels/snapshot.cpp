// The catalogue snapshot: indexes, the built-in snapshot, its last-good sections and publication.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zelnor/capability/videomodels/videomodels.h"
#include "zelnor/capability/videomodels/videomodels_internal.h"

namespace zelnor::videomodels {

namespace {

bool snapshotEntryLess(const ModelCatalogEntry& a, const ModelCatalogEntry& b) {
  if (a.Order != b.Order) return a.Order < b.Order;
  return a.DisplayName < b.DisplayName;
}

// A shared pointer replaced atomically: a load copies it, a store replaces it, each under a short
// lock of its own, so a reader holds a whole object or none and keeps it alive while reading.
// (std::atomic<std::shared_ptr> of libstdc++ 12 guards the pointer with a lock bit that
// ThreadSanitizer cannot see.)
template <class T>
class SnapshotCell {
 public:
  std::shared_ptr<const T> Load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  void Store(std::shared_ptr<const T> value) {
    std::lock_guard<std::mutex> lock(mu_);
    value_.swap(value);
    // The old value, if this was its last reference, is destroyed after the lock is released.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

// The published snapshot and its fall-backs. Publishers are serialised by publishMutex so that the
// three stores of one publication are not interleaved with another's.
struct SnapshotState {
  SnapshotCell<ResolvedSnapshot> current;
  SnapshotCell<ResolvedSnapshot> lastGood;
  SnapshotCell<lastGoodSections> sections;
  std::mutex publishMutex;
};

// Made at the first use, so that start-up does not register its destructor.
SnapshotState& snapshotState() {
  static SnapshotState& state = *new SnapshotState();
  return state;
}

// Set by Init: from then on the first reader builds and publishes the built-in snapshot, once.
std::atomic<bool> snapshotArmed{false};
std::once_flag snapshotOnce;

// The three stores of one publication, fall-backs first; publishMutex is held.
void snapshotStoreLocked(std::shared_ptr<const ResolvedSnapshot> snapshot,
                         std::shared_ptr<const lastGoodSections> sections) {
  snapshotState().lastGood.Store(snapshot);
  snapshotState().sections.Store(std::move(sections));
  snapshotState().current.Store(std::move(snapshot));
}

// Builds and publishes the built-in snapshot at the first read after Init, unless a snapshot was
// published before. Concurrent first readers wait for the one build.
void ensureStaticSnapshot() {
  if (!snapshotArmed.load(std::memory_order_acquire)) return;
  std::call_once(snapshotOnce, [] {
    if (snapshotState().current.Load() != nullptr) return;
    auto snapshot = std::make_shared<const ResolvedSnapshot>(buildStaticSnapshot());
    auto sections = snapshotSections(snapshot);
    std::lock_guard<std::mutex> lock(snapshotState().publishMutex);
    if (snapshotState().current.Load() != nullptr) return;
    snapshotStoreLocked(std::move(snapshot), std::move(sections));
  });
}

}  // namespace

std::string catalogKey(std::string_view gen_type, std::string_view canonical_key) {
  std::string key;
  key.reserve(gen_type.size() + 1 + canonical_key.size());
  key.append(gen_type).push_back('\0');
  key.append(canonical_key);
  return key;
}

std::string executionKey(std::string_view gen_type, std::string_view canonical_key) {
  std::string key = "exec";
  key.push_back('\0');
  key.append(catalogKey(gen_type, canonical_key));
  return key;
}

CatalogIndexes buildCatalogIndexes(const std::vector<ModelCatalogEntry>& entries) {
  CatalogIndexes out;
  for (const ModelCatalogEntry& e : entries) {
    out.CatalogByDisplay.insert_or_assign(catalogKey(e.GenType, e.CanonicalKey), e);
    out.CatalogByGenType[e.GenType].push_back(e);
  }
  for (auto& [gen_type, list] : out.CatalogByGenType) {
    std::stable_sort(list.begin(), list.end(), snapshotEntryLess);
  }
  out.Catalog = entries;
  std::stable_sort(out.Catalog.begin(), out.Catalog.end(),
                   [](const ModelCatalogEntry& a, const ModelCatalogEntry& b) {
                     if (a.GenType != b.GenType) return a.GenType < b.GenType;
                     return snapshotEntryLess(a, b);
                   });
  return out;
}

ExecutionIndexes buildExecutionIndexes(const std::vector<ExecutionProfile>& profiles) {
  ExecutionIndexes out;
  for (const ExecutionProfile& p : profiles) {
    out.ExecutionByDisplay.insert_or_assign(executionKey(p.GenType, p.CanonicalKey), p);
  }
  out.ExecutionProfiles = profiles;
  std::stable_sort(out.ExecutionProfiles.begin(), out.ExecutionProfiles.end(),
                   [](const ExecutionProfile& a, const ExecutionProfile& b) {
                     if (a.GenType != b.GenType) return a.GenType < b.GenType;
                     return a.CanonicalKey < b.CanonicalKey;
                   });
  return out;
}

ResolvedSnapshot buildStaticSnapshot() {
  ResolvedSnapshot s;
  s.VideoCatalog = DefaultVideoCatalog();
  for (const VideoModelMeta& meta : s.VideoCatalog)
    s.VideoCatalogByDisplay[meta.DisplayName] = meta;

  std::vector<ModelCatalogEntry> entries;
  entries.reserve(s.VideoCatalog.size() + 16);
  for (const VideoModelMeta& meta : s.VideoCatalog) {
    entries.push_back(videoCatalogEntryFromVideoMeta(meta));
  }
  for (auto* list : {&DefaultHiddenVideoCatalogEntries, &DefaultHiddenImageCatalogEntries,
                     &DefaultImageCatalogEntries, &DefaultMusicCatalogEntries,
                     &DefaultTextCatalogEntries, &DefaultTTSCatalogEntries}) {
    for (ModelCatalogEntry& e : (*list)()) entries.push_back(std::move(e));
  }
  CatalogIndexes catalog = buildCatalogIndexes(entries);
  s.Catalog = std::move(catalog.Catalog);
  s.CatalogByGenType = std::move(catalog.CatalogByGenType);
  s.CatalogByDisplay = std::move(catalog.CatalogByDisplay);

  ExecutionIndexes execution = buildExecutionIndexes(DefaultExecutionProfiles());
  s.ExecutionProfiles = std::move(execution.ExecutionProfiles);
  s.ExecutionByDisplay = std::move(execution.ExecutionByDisplay);

  s.AccessRules = BuiltinAccessRules();
  s.PlanOffVideoModelWeights = defaultPlanOffVideoModelWeights();
  s.Source = std::string(kSnapshotSourceStatic);
  return s;
}

std::shared_ptr<const lastGoodSections> snapshotSections(
    const std::shared_ptr<const ResolvedSnapshot>& snapshot) {
  if (snapshot == nullptr) return nullptr;
  const ResolvedSnapshot& s = *snapshot;
  return std::make_shared<const lastGoodSections>(lastGoodSections{
      .Source = s.Source,
      .Catalog = s.Catalog,
      .CatalogByGenType = s.CatalogByGenType,
      .CatalogByDisplay = s.CatalogByDisplay,
      .ExplicitCatalog = s.ExplicitCatalog,
      .ExplicitCatalogByGenType = s.ExplicitCatalogByGenType,
      .ExecutionProfiles = s.ExecutionProfiles,
      .ExecutionByDisplay = s.ExecutionByDisplay,
      .VideoCatalog = s.VideoCatalog,
      .VideoCatalogByDisplay = s.VideoCatalogByDisplay,
      .AccessRules = s.AccessRules,
      .PlanOffVideoModelWeights = s.PlanOffVideoModelWeights,
      .PaidPlanOffVideoModelWeights = s.PaidPlanOffVideoModelWeights,
  });
}

void publishSnapshot(std::shared_ptr<const ResolvedSnapshot> snapshot) {
  std::shared_ptr<const lastGoodSections> sections = snapshotSections(snapshot);
  std::lock_guard<std::mutex> lock(snapshotState().publishMutex);
  snapshotStoreLocked(std::move(snapshot), std::move(sections));
}

std::shared_ptr<const ResolvedSnapshot> Snapshot() {
  ensureStaticSnapshot();
  return snapshotState().current.Load();
}

std::shared_ptr<const ResolvedSnapshot> lastGood() {
  ensureStaticSnapshot();
  return snapshotState().lastGood.Load();
}

std::shared_ptr<const lastGoodSections> lastGoodSectionState() {
  ensureStaticSnapshot();
  return snapshotState().sections.Load();
}

void Init() { snapshotArmed.store(true, std::memory_order_release); }

}  // namespace zelnor::videomodels
