#include "zelnor/database/state.h"

#include <optional>

namespace zelnor::database {

SlotTable::SlotTable(size_t size) : size_(size), slots_(std::make_unique<Slot[]>(size)) {}

Status SlotTable::Take(const Context& ctx, size_t index) {
  if (index >= size_) return Errorf("slot %d out of range (table of %d)", index, size_);
  Slot& slot = slots_[index];
  // Registered before the slot's lock is taken: the callback runs at once when the context is
  // already done, and it takes that lock itself. Destroyed after the lock is released.
  Context::Registration wake = ctx.OnDone([&slot] {
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.cv.notify_all();
  });
  const std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  std::unique_lock<std::mutex> lock(slot.mu);
  while (slot.held) {
    if (Error err = ctx.Err(); !err.IsNil()) return err;
    if (deadline) {
      slot.cv.wait_until(lock, *deadline);
    } else {
      slot.cv.wait(lock);
    }
  }
  slot.held = true;
  return Ok();
}

void SlotTable::Give(size_t index) {
  if (index >= size_) return;
  Slot& slot = slots_[index];
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.held = false;
  }
  // Every waiter wakes: one whose context has just ended leaves without taking the slot.
  slot.cv.notify_all();
}

SlotTable& adAgentScheduleCreateLocks() {
  static SlotTable* table = new SlotTable(64);
  return *table;
}

SlotTable& localUploadLocks() {
  static SlotTable* table = new SlotTable(256);
  return *table;
}

std::string LikeEscaper::Replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

const std::map<std::string, std::vector<std::string>>& tvSearchAliases() {
  static const auto* aliases = new std::map<std::string, std::vector<std::string>>();
  return *aliases;
}

const std::map<std::string, std::array<std::string, 2>>& galleryPublicLabels() {
  static const auto* labels = new std::map<std::string, std::array<std::string, 2>>{
      {"marketing_ads", {"Marketing Ads", "营销广告"}},
      {"cinematic_story", {"Cinematic Story", "横屏剧情"}},
      {"drama_story", {"Micro Drama", "微短剧"}},
      {"ugc_shorts", {"UGC Shorts", "电商社媒"}},
      {"explainer_avatar", {"Explainer Avatar", "解说与数字人"}},
      {"website", {"Design Website Elements", "网页设计素材"}},
      {"video", {"Video", "视频"}},
      {"image", {"Image", "图片"}},
  };
  return *labels;
}

}  // namespace zelnor::database
