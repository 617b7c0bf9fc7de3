// SPDX-License-Identifier: MPL-2.0
#include "ualink/ua_timestamps.h"

#include <cstring>

namespace varo::ualink {

namespace {
uint64_t Key(TDateTime d) {
  uint64_t k = 0;
  std::memcpy(&k, &d, sizeof k);
  return k;
}
}  // namespace

TDateTime TuaTimeStampMemory::Remember(const std::optional<ua::uaDateTime>& aTimeStamp) {
  if (!aTimeStamp) return kNullDateTime;
  const TDateTime d = aTimeStamp->ToDateTime();
  const uint64_t key = Key(d);
  std::lock_guard<std::mutex> lock(fLock);
  if (ua::uaDateTime::FromDateTime(d) == *aTimeStamp) {
    fTicks.erase(key);  // the date-time gives these ticks back; forget older ones
    return d;
  }
  if (auto it = fTicks.find(key); it != fTicks.end()) {
    it->second.Ticks = aTimeStamp->Ticks;  // keeps its place in the order
    return d;
  }
  fTicks.emplace(key, Entry{aTimeStamp->Ticks, ++fSeq});
  fOrder.emplace_back(key, fSeq);
  // The order may still list keys forgotten above, or forgotten and remembered again since
  // (under a newer number): only the entry a listing made is forgotten by it.
  while (!fOrder.empty() && (fTicks.size() > kCapacity || fOrder.size() > 2 * kCapacity)) {
    const auto [oldKey, seq] = fOrder.front();
    fOrder.pop_front();
    if (auto e = fTicks.find(oldKey); e != fTicks.end() && e->second.Seq == seq) fTicks.erase(e);
  }
  return d;
}

std::optional<ua::uaDateTime> TuaTimeStampMemory::TimeStampFor(TDateTime aValue) const {
  {
    std::lock_guard<std::mutex> lock(fLock);
    auto it = fTicks.find(Key(aValue));
    if (it != fTicks.end()) return ua::uaDateTime{it->second.Ticks};
  }
  return ua::TimeStampOf(aValue);
}

size_t TuaTimeStampMemory::Size() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fTicks.size();
}

}  // namespace varo::ualink
