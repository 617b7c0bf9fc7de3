// SPDX-License-Identifier: MPL-2.0
// Events of TVaroUAClient whose handlers call back into the client: SetActive from OnConnect,
// OnDisconnect and OnTrustCertificate, on the caller's thread and on the worker thread, and
// the destruction of a client inside one of its own events. None of them may deadlock.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client_test_helpers.h"
#include "support/demo_server.h"
#include "support/test_certs.h"
#include "ua/client/ua_client.h"

namespace varo::ua {
namespace {

using test::DemoServer;
using test::ReadServerState;
using test::WaitUntil;
using namespace std::chrono_literals;

// Runs aStep on another thread. A step that does not end within the (generous) limit is a
// deadlock: the test binary cannot go on with a client stuck in a lock, so it stops here.
void FinishesOrAbort(const char* aWhat, const std::function<void()>& aStep,
                     std::chrono::seconds aLimit = 60s) {
  auto f = std::async(std::launch::async, aStep);
  if (f.wait_for(aLimit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not return: deadlock\n", aWhat);
    std::abort();
  }
  f.get();
}

// Closes the session behind the client's back; the next request is refused by the server,
// which makes the client tear the connection down on its worker thread.
void LoseTheSession(TVaroUAClient& aClient) {
  {
    uaCloseSession close(&aClient);
    close.Run();
  }
  uaRead r(&aClient);
  r.Request->NodesToRead_Setlength(1);
  r.Request->NodesToRead[0]->NodeId = std::make_unique<uaNodeId>(2259u, 0);
  r.Request->NodesToRead[0]->AttributeId = 13;
  EXPECT_THROW(r.Run(), uaConnectionException);
}

class ClientEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
    fClient = std::make_unique<TVaroUAClient>();
    fClient->SetUrl(DemoServer::Shared().Url());
    fClient->OnConnect = [this](TVaroUAClient&) { ++fConnects; };
  }
  std::unique_ptr<TVaroUAClient> fClient;
  std::atomic<int> fConnects{0};
  std::atomic<int> fDisconnects{0};
};

TEST_F(ClientEvents, ReconnectFromOnDisconnect) {
  fClient->OnDisconnect = [this](TVaroUAClient& c) {
    if (++fDisconnects == 1) c.SetActive(true);
  };
  fClient->SetActive(true);
  FinishesOrAbort("SetActive(false) with a reconnect in OnDisconnect", [&] { fClient->SetActive(false); });
  EXPECT_TRUE(fClient->Active());
  EXPECT_EQ(fConnects.load(), 2);
  EXPECT_EQ(fDisconnects.load(), 1);
  ReadServerState(*fClient);
}

TEST_F(ClientEvents, DisconnectFromOnConnect) {
  fClient->OnConnect = [this](TVaroUAClient& c) {
    ++fConnects;
    c.SetActive(false);
  };
  fClient->OnDisconnect = [this](TVaroUAClient&) { ++fDisconnects; };
  FinishesOrAbort("SetActive(true) with a disconnect in OnConnect", [&] { fClient->SetActive(true); });
  EXPECT_FALSE(fClient->Active());
  EXPECT_FALSE(fClient->Disconnecting());
  EXPECT_EQ(fConnects.load(), 1);
  EXPECT_EQ(fDisconnects.load(), 1);
  // The client connects again afterwards.
  fClient->OnConnect = nullptr;
  fClient->SetActive(true);
  EXPECT_TRUE(fClient->Active());
}

TEST_F(ClientEvents, OnConnectRunsWithNoLockOfTheClientHeld) {
  // Another thread disconnects while OnConnect waits for it.
  fClient->OnConnect = [this](TVaroUAClient& c) {
    ++fConnects;
    std::thread other([&c] { c.SetActive(false); });
    other.join();
  };
  FinishesOrAbort("a disconnect on another thread during OnConnect", [&] { fClient->SetActive(true); });
  EXPECT_FALSE(fClient->Active());
  EXPECT_EQ(fConnects.load(), 1);
}

TEST_F(ClientEvents, ReconnectFromOnDisconnectOnTheWorkerThread) {
  std::atomic<bool> onCaller{true};
  const std::thread::id caller = std::this_thread::get_id();
  fClient->OnDisconnect = [&](TVaroUAClient& c) {
    onCaller = std::this_thread::get_id() == caller;
    if (++fDisconnects == 1) c.SetActive(true);
  };
  std::atomic<int> shutdowns{0};
  fClient->OnServerShutdown = [&](TVaroUAClient&, const std::string&) { ++shutdowns; };
  fClient->SetActive(true);
  LoseTheSession(*fClient);
  ASSERT_TRUE(WaitUntil([&] { return shutdowns.load() == 1; }));
  EXPECT_FALSE(onCaller.load());
  EXPECT_EQ(fDisconnects.load(), 1);
  EXPECT_EQ(fConnects.load(), 2);
  EXPECT_TRUE(fClient->Active());
  EXPECT_FALSE(fClient->ServerShutdown());
  ReadServerState(*fClient);
}

TEST_F(ClientEvents, StopFromOnTrustCertificate) {
  const test::TestIdentity& id = test::ClientIdentity(2048);
  fClient->SetSecurityMode(uaSSignAndEncrypt);
  fClient->SetSecurityPolicy(uaSPBasic256Sha256);
  fClient->SetPrivateKey(id.keyPem);
  fClient->SetPublicKey(id.certDer);
  std::atomic<int> asked{0};
  fClient->OnTrustCertificate = [&](TVaroUAClient& c, const ByteArray& aCert) {
    ++asked;
    EXPECT_FALSE(aCert.empty());
    c.SetActive(false);
    return true;
  };
  FinishesOrAbort("SetActive(false) in OnTrustCertificate", [&] { fClient->SetActive(true); });
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(fClient->Active());
  EXPECT_FALSE(fClient->Disconnecting());
  EXPECT_EQ(fConnects.load(), 0);
  // Trusted without a change of mind, the same client connects.
  fClient->OnTrustCertificate = [&](TVaroUAClient&, const ByteArray&) { return true; };
  fClient->SetActive(true);
  EXPECT_TRUE(fClient->Active());
  EXPECT_EQ(fConnects.load(), 1);
}

TEST(ClientEventsDeathTest, DestroyingTheClientInsideItsOwnEventIsRefused) {
  VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
  // Forked without exec: the child uses the server this process runs.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        std::unique_ptr<TVaroUAClient> c = std::make_unique<TVaroUAClient>();
        c->SetUrl(DemoServer::Shared().Url());
        std::promise<void> never;
        // OnServerShutdown runs on the client's worker thread.
        c->OnServerShutdown = [&](TVaroUAClient&, const std::string&) { c.reset(); };
        c->SetActive(true);
        LoseTheSession(*c);
        never.get_future().wait_for(60s);
      },
      "destroyed on one of its own threads");
}

}  // namespace
}  // namespace varo::ua
