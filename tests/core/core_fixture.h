// SPDX-License-Identifier: MPL-2.0
// The fixture of the toolkit-core tests: a plain event loop as the main thread, the fake
// link registered under every protocol, and a fake server with a small address space.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/main_thread.h"
#include "core/varo_da.h"
#include "fake_link.h"

namespace varo::core::test {

// Generous: the point of these limits is "no hang", not speed.
inline constexpr std::chrono::milliseconds kNoHang{20000};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::RegisterFakeLinks();
    loop = std::make_shared<TVaroEventLoop>();
    SetMainThread(loop);
    server = std::make_shared<fake::FakeServer>();
    fake::SetFakeServer(server);
    server->AddVariable("Plant.Tank1.Level", Variant(12.5));
    server->AddVariable("Plant.Tank1.Temp", Variant(21.0));
    server->AddVariable("Plant.Tank2.Level", Variant(3.25));
    server->AddVariable("Plant.Pump.Speed", Variant(int32_t{1500}), 1);
    server->AddVariable("Plant.Name", Variant("north"));
  }

  void TearDown() override {
    client.reset();
    loop->ProcessPending();
    fake::SetFakeServer(nullptr);
    SetMainThread(nullptr);
  }

  // Runs the main loop until cond holds; false after the no-hang limit.
  bool Pump(const std::function<bool()>& cond) { return loop->RunUntil(cond, kNoHang); }

  // Runs the main loop until the client handled everything queued so far. Messages stay in
  // the port until the main thread takes them (UseSynchronize true), so an empty port seen
  // from the main thread means they were handled.
  void Drain(TVaroClient& c) {
    auto port = c.MsgPort();
    EXPECT_TRUE(Pump([&] { return port->Pending() == 0; }));
  }

  std::unique_ptr<TVaroDAClient> NewClient(const std::string& serverName = "opc.tcp://fake:4840") {
    auto c = std::make_unique<TVaroDAClient>();
    c->SetServerName(serverName);
    return c;
  }

  // A connected client with group "G1" holding the given items.
  void ConnectWithGroup(const std::vector<std::string>& items) {
    client = NewClient();
    TVaroGroup& g = client->OPCGroups().Add("G1");
    for (const auto& id : items) g.OPCItems().AddItem(id);
    client->SetActive(true);
  }

  std::shared_ptr<TVaroEventLoop> loop;
  std::shared_ptr<fake::FakeServer> server;
  std::unique_ptr<TVaroDAClient> client;
};

// Waits (yielding) until cond holds; false after the no-hang limit.
inline bool WaitFor(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kNoHang;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace varo::core::test
