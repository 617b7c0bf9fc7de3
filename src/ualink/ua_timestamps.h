// SPDX-License-Identifier: MPL-2.0
// The exact ticks of the time stamps the UA link read lately. Items, screens and the toolkit
// hold a time stamp as a float date-time, which cannot hold every tick; when one of those
// date-times comes back in a write, the link sends the ticks it was read with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/datetime.h"
#include "ua/encoding/builtin_types.h"

namespace varo::ualink {

class TuaTimeStampMemory {
 public:
  // Time stamps kept at most; the oldest is forgotten first.
  static constexpr size_t kCapacity = 4096;

  // The date-time of a time stamp read from the server (the null date-time when absent),
  // remembering its ticks when the date-time alone would not give them back.
  TDateTime Remember(const std::optional<ua::uaDateTime>& aTimeStamp);
  // The time stamp to send for a date-time: the remembered ticks when it came from a read,
  // else the date-time converted (the null date-time gives none).
  std::optional<ua::uaDateTime> TimeStampFor(TDateTime aValue) const;
  size_t Size() const;

 private:
  mutable std::mutex fLock;
  struct Entry {
    int64_t Ticks;
    uint64_t Seq;  // the number of the listing in fOrder that made it
  };
  std::unordered_map<uint64_t, Entry> fTicks;        // bits of the date-time -> ticks
  std::deque<std::pair<uint64_t, uint64_t>> fOrder;  // (key, number), oldest first
  uint64_t fSeq = 0;
};

}  // namespace varo::ualink
