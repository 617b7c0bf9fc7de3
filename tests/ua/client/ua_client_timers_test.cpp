// SPDX-License-Identifier: MPL-2.0
#include <gtest/gtest.h>

#include "ua/client/timers.h"

namespace varo::ua {
namespace {

TEST(RenewTimer, WaitBeforeTheNextRenewal) {
  struct Case {
    uint32_t interval, granted;
    bool retry;
    int64_t wait;
  };
  const Case cases[] = {
      {3600000, 0, false, 2700000},        // 0.75 of the lifetime
      {3600000, 3600000, false, 2700000},  // same lifetime on renewal
      {3600000, 7200000, false, 2700000},  // a longer grant does not stretch the interval
      {3600000, 600000, false, 450000},    // a shorter one is followed
      {0, 0, false, 75},                   // a lifetime of 0 does not spin
      {1, 0, false, 75},
      {3000, 0, false, 2250},  // a short token is renewed before it lapses
      {3000, 1000, false, 750},
      {4002, 0, false, 3002},      // 3001.5: ties to even
      {4006, 0, false, 3004},      // 3004.5: ties to even
      {4001, 0, false, 3001},      // 3000.75
      {3600000, 0, true, 180000},  // retry after a lost renewal, well before expiry
      {0, 0, true, 500},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TuaRenewTimer::NextWait(c.interval, c.granted, c.retry), c.wait)
        << c.interval << " " << c.granted << " " << c.retry;
}

// The renewal's answer comes after the send planned the next renewal: a shorter lifetime it
// grants, or the end of a retry, plans it again from the new token.
TEST(RenewTimer, TheAnswerPlansTheNextRenewalFromTheNewToken) {
  struct Case {
    const char* name;
    bool failedBefore;
    uint32_t granted;
    int64_t due;
  };
  const Case cases[] = {
      {"same lifetime", false, 3600000, 1000 + 2700000},
      {"shorter lifetime", false, 600000, 1000 + 450000},
      {"success after a lost renewal", true, 3600000, 1000 + 2700000},
  };
  for (const Case& c : cases) {
    TuaRenewTimer t(false, 3600000, 0);
    if (c.failedBefore) t.RenewalDone(false, 0, 0);
    t.Sending();
    t.Renewing(900, false);
    t.RenewalDone(true, c.granted, 1000);
    EXPECT_EQ(t.DueMs(), c.due) << c.name;
  }
}

// One renewal at a time: a second one would replace the nonce the first answer's keys are
// derived from. Nothing is due while one is out; its answer, its time-out or a failed send
// plans the next, whichever order the sender and the answer take.
TEST(RenewTimer, NoRenewalIsDueWhileOneIsOut) {
  TuaRenewTimer t(false, 3600000, 0);
  t.Sending();
  EXPECT_EQ(t.DueMs(), INT64_MAX);
  t.Renewing(900, false);
  EXPECT_EQ(t.DueMs(), INT64_MAX);  // sent, not answered: still nothing due
  t.RenewalDone(false, 0, 11000);   // timed out: a retry
  EXPECT_EQ(t.DueMs(), 11000 + 180000);

  t.Sending();
  t.RenewalDone(true, 3600000, 12000);  // answered before the sender went on
  t.Renewing(12001, false);
  EXPECT_EQ(t.DueMs(), 12000 + 2700000);

  t.Sending();
  t.Renewing(13000, true);  // could not be sent
  EXPECT_EQ(t.DueMs(), 13000 + 180000);
}

}  // namespace
}  // namespace varo::ua
