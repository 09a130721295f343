/*
 * Both hash tables here search by linear probing: a lookup starts at the slot given by the low
 * bits of the hash and walks on, wrapping at the end, until it meets its key or an empty slot.
 * Nothing is ever removed, so an empty slot proves absence, and tables at most half full guarantee
 * that one is met. Inserting checks the room first, since growing moves the slots.
 */
#include "zelnor/workflow/plan_index.h"

#include <cstring>

namespace zelnor::workflow {
namespace {

// A power of two at least twice `n` (and at least 16): the tables stay at most half full.
size_t planIndexSlots(size_t n) {
  // Eight entries fit 16 slots; nine need 18 and so get 32. A power of two lets a mask replace the
  // remainder.
  size_t slots = 16;
  while (slots < 2 * n) slots <<= 1;
  return slots;
}

// Multiplication carries bits upwards only; the shifts bring them back down to where the slot mask
// reads.
uint64_t planIndexMix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

}  // namespace

PlanNodeIndex::PlanNodeIndex(size_t capacity) : slots_(planIndexSlots(capacity)) {
  ids_.reserve(capacity);
}

uint64_t PlanNodeIndex::hashOf(std::string_view id) {
  // Eight bytes at a time, the length folded in.
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ id.size();
  size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, id.data() + i, 8);
    h = planIndexMix(h ^ word);
  }
  if (i < id.size()) {
    // The last one to seven bytes are padded with zeros to a full word.
    uint64_t word = 0;
    std::memcpy(&word, id.data() + i, id.size() - i);
    h = planIndexMix(h ^ word ^ 0xff);
  }
  return planIndexMix(h);
}

uint32_t PlanNodeIndex::tagOf(uint64_t h, std::string_view id) {
  // Five low bits suffice for the length mark, whose values run from 0 to 17; the other 27 come
  // from the hash.
  const uint32_t length = id.size() <= kInlineID ? static_cast<uint32_t>(id.size()) : kLongID;
  return (static_cast<uint32_t>(h >> 32) & ~uint32_t{31}) | length;
}

void PlanNodeIndex::inlineOf(std::string_view id, uint64_t (&out)[2]) {
  out[0] = out[1] = 0;
  if (id.size() <= kInlineID) std::memcpy(out, id.data(), id.size());
}

bool PlanNodeIndex::matches(const slot& s, uint32_t tag, const uint64_t (&key)[2],
                            std::string_view id) const {
  if (s.tag != tag) return false;
  // Equal tags already mean equal lengths, so zero padding cannot confuse two short ids.
  if ((tag & 31) != kLongID) return s.inline_[0] == key[0] && s.inline_[1] == key[1];
  return ids_[s.position - 1] == id;
}

bool PlanNodeIndex::Insert(std::string_view id, uint32_t position) {
  // Also gives a default-built index, which has no slots, its first 16.
  if (2 * (size_ + 1) > slots_.size()) {
    // More ids than announced: grow, placing every id again.
    std::vector<slot> old = std::move(slots_);
    slots_.assign(planIndexSlots(size_ + 1), slot());
    const size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
      if (s.position == 0) continue;
      size_t k = hashOf(ids_[s.position - 1]) & mask;
      while (slots_[k].position != 0) k = (k + 1) & mask;
      slots_[k] = s;
    }
  }
  const uint64_t h = hashOf(id);
  const uint32_t tag = tagOf(h, id);
  uint64_t key[2];
  inlineOf(id, key);
  const size_t mask = slots_.size() - 1;
  size_t k = h & mask;
  while (slots_[k].position != 0) {
    if (matches(slots_[k], tag, key, id)) return false;
    k = (k + 1) & mask;
  }
  // Positions may arrive in any order, leaving empty views in the gaps.
  if (ids_.size() <= position) ids_.resize(position + 1);
  ids_[position] = id;
  slots_[k] = slot{tag, position + 1, {key[0], key[1]}};
  ++size_;
  return true;
}

void PlanNodeIndex::Prefetch(std::string_view id) const {
  if (slots_.empty()) return;
  __builtin_prefetch(&slots_[hashOf(id) & (slots_.size() - 1)]);
}

int64_t PlanNodeIndex::Find(std::string_view id) const {
  // Without this, an index with no slots would yield a mask of all ones and a read outside the
  // table.
  if (size_ == 0) return -1;
  const uint64_t h = hashOf(id);
  const uint32_t tag = tagOf(h, id);
  uint64_t key[2];
  inlineOf(id, key);
  const size_t mask = slots_.size() - 1;
  for (size_t k = h & mask; slots_[k].position != 0; k = (k + 1) & mask) {
    if (matches(slots_[k], tag, key, id)) return static_cast<int64_t>(slots_[k].position) - 1;
  }
  return -1;
}

PlanPairMap::PlanPairMap(size_t capacity)
    : keys_(planIndexSlots(capacity), 0), values_(keys_.size(), 0) {}

size_t PlanPairMap::slotOf(uint64_t key) const {
  const size_t mask = keys_.size() - 1;
  size_t k = planIndexMix(key) & mask;
  while (keys_[k] != 0 && keys_[k] != key + 1) k = (k + 1) & mask;
  return k;
}

void PlanPairMap::reserveOne() {
  if (2 * (size_ + 1) <= keys_.size()) return;
  std::vector<uint64_t> oldKeys = std::move(keys_);
  std::vector<uint32_t> oldValues = std::move(values_);
  keys_.assign(planIndexSlots(size_ + 1), 0);
  values_.assign(keys_.size(), 0);
  for (size_t i = 0; i < oldKeys.size(); ++i) {
    if (oldKeys[i] == 0) continue;
    const size_t k = slotOf(oldKeys[i] - 1);
    keys_[k] = oldKeys[i];
    values_[k] = oldValues[i];
  }
}

bool PlanPairMap::Insert(uint32_t from, uint32_t to, uint32_t value) {
  reserveOne();
  const uint64_t key = keyOf(from, to);
  const size_t k = slotOf(key);
  if (keys_[k] != 0) return false;
  keys_[k] = key + 1;
  values_[k] = value;
  ++size_;
  return true;
}

void PlanPairMap::Assign(uint32_t from, uint32_t to, uint32_t value) {
  // The slot is looked up afresh because Insert may have grown the table.
  if (!Insert(from, to, value)) values_[slotOf(keyOf(from, to))] = value;
}

int64_t PlanPairMap::Find(uint32_t from, uint32_t to) const {
  const size_t k = slotOf(keyOf(from, to));
  return keys_[k] == 0 ? -1 : static_cast<int64_t>(values_[k]);
}

}  // namespace zelnor::workflow
