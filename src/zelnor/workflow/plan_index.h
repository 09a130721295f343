// Positions shared by the stages of one compilation: node ids to their position in the node list,
// held in one flat table built once, and the (from, to) positions of every plan edge, found once
// when the edge is accepted. The stages look nodes up by position instead of building their own
// maps by id. Both hold no ids of their own: the index views the id texts it was given, which must
// outlive it and stay where they are.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zelnor::workflow {

// Node ids to positions, in an open-addressed table sized once for the number of nodes.
class PlanNodeIndex {
 public:
  PlanNodeIndex() = default;
  // An index with room for `capacity` ids.
  explicit PlanNodeIndex(size_t capacity);

  // Adds `id` at `position` and answers true, or answers false (and changes nothing) when the id
  // is present. At most `capacity` ids are added.
  bool Insert(std::string_view id, uint32_t position);
  // The position of `id`, or -1.
  int64_t Find(std::string_view id) const;
  // Starts loading the slot where `id` is looked up, for a Find or Insert a few ids later: a
  // large table's lookups wait on memory, and loops over many ids overlap those waits this way.
  void Prefetch(std::string_view id) const;
  size_t size() const { return size_; }

 private:
  // A slot holds an id of up to kInlineID bytes itself (zero-padded), so that most lookups read
  // one slot and no id text elsewhere; the low bits of the tag hold the id's length (kLongID for a
  // longer id, compared through ids_).
  static constexpr size_t kInlineID = 16;
  static constexpr uint32_t kLongID = kInlineID + 1;
  struct slot {
    uint32_t tag = 0;
    uint32_t position = 0;  // position + 1; 0 marks an empty slot
    uint64_t inline_[2] = {0, 0};
  };
  static uint64_t hashOf(std::string_view id);
  // The tag of an id of hash `h`, and its inline form (zeros for a long id).
  static uint32_t tagOf(uint64_t h, std::string_view id);
  static void inlineOf(std::string_view id, uint64_t (&out)[2]);
  bool matches(const slot& s, uint32_t tag, const uint64_t (&key)[2], std::string_view id) const;

  std::vector<slot> slots_;
  std::vector<std::string_view> ids_;  // by position
  size_t size_ = 0;
};

// How many ids ahead a loop over ids prefetches their slots (PlanNodeIndex::Prefetch).
inline constexpr size_t kPlanPrefetchAhead = 8;

// The position of an id that is no node, where a list of ends allows one.
inline constexpr uint32_t kNoPlanPosition = UINT32_MAX;

// The (from, to) node positions of plan edges, in edge order.
using PlanEdgeEnds = std::vector<std::pair<uint32_t, uint32_t>>;

// (from, to) position pairs, each with a value, in one open-addressed table sized once.
class PlanPairMap {
 public:
  explicit PlanPairMap(size_t capacity);
  // Adds the pair with `value`; false (the value kept) when it was present.
  bool Insert(uint32_t from, uint32_t to, uint32_t value = 0);
  // Adds the pair or replaces its value.
  void Assign(uint32_t from, uint32_t to, uint32_t value);
  // The pair's value, or -1.
  int64_t Find(uint32_t from, uint32_t to) const;
  bool Contains(uint32_t from, uint32_t to) const { return Find(from, to) >= 0; }

 private:
  static uint64_t keyOf(uint32_t from, uint32_t to) { return uint64_t{from} << 32 | to; }
  // The slot holding `key`, or the empty slot where it goes.
  size_t slotOf(uint64_t key) const;
  // Room for one more pair.
  void reserveOne();

  std::vector<uint64_t> keys_;  // key + 1; 0 marks an empty slot (positions stay below 2^32 - 1)
  std::vector<uint32_t> values_;
  size_t size_ = 0;
};

// A set of texts (`Text`: std::string, or std::string_view of texts that stay put), searched in a
// list while it holds few and through a hash set once it holds many: most such sets hold one or
// two ids of one node, and a large one still answers in constant time.
template <class Text>
class PlanTextSet {
 public:
  bool contains(std::string_view text) const {
    if (!many_.empty()) return many_.find(text) != many_.end();
    return std::find(few_.begin(), few_.end(), text) != few_.end();
  }
  // Adds a text that is not present.
  void insert(Text text) {
    if (!many_.empty()) {
      many_.insert(std::move(text));
      return;
    }
    few_.push_back(std::move(text));
    if (few_.size() <= kFew) return;
    many_.reserve(2 * few_.size());
    for (Text& t : few_) many_.insert(std::move(t));
    std::vector<Text>().swap(few_);
  }
  // Empties the set; a list keeps its room, for a set used again and again.
  void clear() {
    few_.clear();
    many_.clear();
  }

 private:
  static constexpr size_t kFew = 16;
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::vector<Text> few_;
  std::unordered_set<Text, hash, std::equal_to<>> many_;
};

}  // namespace zelnor::workflow
