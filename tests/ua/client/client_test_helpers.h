// SPDX-License-Identifier: MPL-2.0
// Helpers the UA client tests share: waiting for a condition another thread brings about, and
// a Read of the server state that must succeed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ua/client/ua_client.h"

namespace varo::test {

// Polls the condition until it holds or the limit passes; false on the limit. The limit is
// generous: the point is "no hang", not speed.
template <class Pred>
bool WaitUntil(Pred aPred, std::chrono::milliseconds aLimit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + aLimit;
  while (!aPred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Reads Server_ServerStatus_State (i=2259) and expects a Good answer.
inline void ReadServerState(ua::TVaroUAClient& aClient) {
  ua::uaRead r(&aClient);
  r.Request->NodesToRead_Setlength(1);
  r.Request->NodesToRead[0]->NodeId = std::make_unique<ua::uaNodeId>(2259u, 0);
  r.Request->NodesToRead[0]->AttributeId = 13;
  r.Run();
  ASSERT_TRUE(r.Response);
  ASSERT_EQ(r.Response->Results.size(), 1u);
  EXPECT_EQ(r.Response->Results[0]->StatusCode, 0u);
}

}  // namespace varo::test
