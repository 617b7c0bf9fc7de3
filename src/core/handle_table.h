// SPDX-License-Identifier: MPL-2.0
// A table of 32-bit handles for objects that other threads name but never touch. Owned and
// used on one thread (the main thread for items); other threads only carry the numbers.
//
// A handle is a slot index (low 20 bits) and the slot's generation (high 12 bits, never 0, so
// no handle is 0). Freed slots are reused oldest first, and each reuse takes the next
// generation, so a handle that outlived its object finds nothing instead of a newcomer.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/varo_intf.h"

namespace varo::core {

template <class T>
class TVaroHandleTable {
 public:
  static constexpr uint32_t kIndexBits = 20;
  static constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
  static constexpr uint32_t kMaxLive = 1u << kIndexBits;
  static constexpr uint32_t kGenerationMask = (1u << (32 - kIndexBits)) - 1;

  // Raises EOPCException when more than kMaxLive objects hold handles.
  uint32_t Add(T* object) {
    uint32_t index;
    // A freed slot is reused once enough others are free, so reuse of one slot is rare.
    if (!free_.empty() && (free_.size() > kReuseAfter || slots_.size() >= kMaxLive)) {
      index = free_.front();
      free_.pop_front();
    } else {
      if (slots_.size() >= kMaxLive) throw EOPCException("Too many handles");
      index = static_cast<uint32_t>(slots_.size());
      slots_.push_back(Slot{});
    }
    Slot& s = slots_[index];
    s.generation = (s.generation + 1) & kGenerationMask;
    if (s.generation == 0) s.generation = 1;
    s.object = object;
    ++count_;
    return (s.generation << kIndexBits) | index;
  }

  // The object of a live handle, else null.
  T* Find(uint32_t handle) const {
    const uint32_t index = handle & kIndexMask;
    if (index >= slots_.size()) return nullptr;
    const Slot& s = slots_[index];
    return s.generation == (handle >> kIndexBits) ? s.object : nullptr;
  }

  // Frees the handle; unknown or stale handles are ignored.
  void Remove(uint32_t handle) {
    const uint32_t index = handle & kIndexMask;
    if (index >= slots_.size()) return;
    Slot& s = slots_[index];
    if (s.generation != (handle >> kIndexBits) || !s.object) return;
    s.object = nullptr;
    free_.push_back(index);
    --count_;
  }

  size_t Count() const { return count_; }

 private:
  static constexpr size_t kReuseAfter = 1024;
  struct Slot {
    T* object = nullptr;
    uint32_t generation = 0;
  };
  std::vector<Slot> slots_;
  std::deque<uint32_t> free_;
  size_t count_ = 0;
};

}  // namespace varo::core
