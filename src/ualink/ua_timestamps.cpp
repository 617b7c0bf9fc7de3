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
  auto [it, added] = fTicks.insert_or_assign(key, aTimeStamp->Ticks);
  if (added) {
    fOrder.push_back(key);
    if (fOrder.size() > kCapacity) {
      fTicks.erase(fOrder.front());
      fOrder.pop_front();
    }
  }
  return d;
}

std::optional<ua::uaDateTime> TuaTimeStampMemory::TimeStampFor(TDateTime aValue) const {
  {
    std::lock_guard<std::mutex> lock(fLock);
    auto it = fTicks.find(Key(aValue));
    if (it != fTicks.end()) return ua::uaDateTime{it->second};
  }
  return ua::TimeStampOf(aValue);
}

size_t TuaTimeStampMemory::Size() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fTicks.size();
}

}  // namespace varo::ualink
