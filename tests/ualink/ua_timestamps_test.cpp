// SPDX-License-Identifier: MPL-2.0
// The UA link's memory of time stamp ticks: a date-time read from the server goes back in a
// write with the ticks it came with.
#include "ualink/ua_timestamps.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/datetime.h"

namespace varo::ualink {
namespace {

using ua::uaDateTime;

// The k-th of the ticks near 2026 that the float date-time does not give back.
int64_t OddTicks(int64_t k) {
  static std::vector<int64_t> found;
  int64_t t = found.empty() ? uaDateTime::FromDateTime(EncodeDateTime({2026, 12, 13, 14, 0, 0, 123})).Ticks
                            : found.back() + 1000;
  while (static_cast<int64_t>(found.size()) <= k) {
    const uaDateTime u{++t};
    if (uaDateTime::FromDateTime(u.ToDateTime()) != u) {
      found.push_back(t);
      t += 1000;
    }
  }
  return found[static_cast<size_t>(k)];
}

TEST(UaTimeStamps, ReadTicksGoBackUnchanged) {
  TuaTimeStampMemory m;
  const uaDateTime read{OddTicks(0)};
  ASSERT_NE(uaDateTime::FromDateTime(read.ToDateTime()), read) << "the example must need the memory";
  const TDateTime shown = m.Remember(read);
  EXPECT_EQ(shown, read.ToDateTime());
  EXPECT_EQ(m.TimeStampFor(shown), read);
  // A date-time that holds its ticks is not stored, and converts as usual.
  const TDateTime whole = EncodeDateTime({2026, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(m.Remember(uaDateTime::FromDateTime(whole)), whole);
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_EQ(m.TimeStampFor(whole), uaDateTime::FromDateTime(whole));
  // Absent time stamps and the null date-time.
  EXPECT_EQ(m.Remember(std::nullopt), kNullDateTime);
  EXPECT_FALSE(m.TimeStampFor(kNullDateTime).has_value());
}

TEST(UaTimeStamps, TheMemoryIsBoundedAndForgetsTheOldestFirst) {
  TuaTimeStampMemory m;
  const size_t n = TuaTimeStampMemory::kCapacity + 100;
  std::vector<TDateTime> shown;
  for (size_t i = 0; i < n; ++i) shown.push_back(m.Remember(uaDateTime{OddTicks(static_cast<int64_t>(i))}));
  EXPECT_EQ(m.Size(), TuaTimeStampMemory::kCapacity);
  EXPECT_EQ(m.TimeStampFor(shown.back())->Ticks, OddTicks(static_cast<int64_t>(n - 1)));
  EXPECT_NE(m.TimeStampFor(shown.front())->Ticks, OddTicks(0));
}

// A date-time whose ticks were forgotten (a later read of the same date-time gave back its
// ticks exactly) and then remembered again keeps its new place in the order: the old place
// does not forget it early.
TEST(UaTimeStamps, ATimeStampRememberedAgainKeepsItsNewPlace) {
  TuaTimeStampMemory m;
  const uaDateTime odd{OddTicks(0)};
  const uaDateTime exact = uaDateTime::FromDateTime(odd.ToDateTime());
  ASSERT_EQ(exact.ToDateTime(), odd.ToDateTime()) << "the example needs two ticks of one date-time";
  const TDateTime shown = m.Remember(odd);
  m.Remember(exact);  // forgets the odd ticks
  EXPECT_EQ(m.TimeStampFor(shown), exact);
  m.Remember(odd);
  // One short of the capacity after it: it is still known.
  for (size_t i = 1; i < TuaTimeStampMemory::kCapacity; ++i)
    m.Remember(uaDateTime{OddTicks(static_cast<int64_t>(i))});
  EXPECT_EQ(m.Size(), TuaTimeStampMemory::kCapacity);
  EXPECT_EQ(m.TimeStampFor(shown), odd);
}

}  // namespace
}  // namespace varo::ualink
