// SPDX-License-Identifier: MPL-2.0
// The background threads of TVaroUAClient: keep-alive status reads, token renewal, a server
// that dies or never answers, and the teardown after a lost connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_test_helpers.h"
#include "support/demo_server.h"
#include "support/test_certs.h"
#include "ua/client/ua_client.h"
#include "ua/encoding/status_codes.h"
#include "ua/security/native_provider.h"

namespace varo::ua {
namespace {

using test::DemoServer;
using test::DemoServerOptions;
using test::ReadServerState;
using test::WaitUntil;
using namespace std::chrono_literals;

// Records OnServerShutdown calls.
struct ShutdownLog {
  std::mutex lock;
  std::condition_variable cond;
  std::vector<std::string> reasons;
  void Attach(TVaroUAClient& c) {
    c.OnServerShutdown = [this](TVaroUAClient&, const std::string& r) {
      std::lock_guard l(lock);
      reasons.push_back(r);
      cond.notify_all();
    };
  }
  bool Wait(std::chrono::milliseconds t = 15s) {
    std::unique_lock l(lock);
    return cond.wait_for(l, t, [&] { return !reasons.empty(); });
  }
  size_t Count() {
    std::lock_guard l(lock);
    return reasons.size();
  }
};

TEST(ClientThreads, KeepAliveReadsTheServerStatus) {
  VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
  TVaroUAClient c;
  c.SetUrl(DemoServer::Shared().Url());
  std::mutex m;
  std::vector<std::pair<uaStatusCode, int32_t>> reads;
  c.OnServerStatusRead = [&](TVaroUAClient&, uaStatusCode code, const uaServerStatusDataType* s, bool&) {
    std::lock_guard l(m);
    reads.emplace_back(code, s && s->State ? s->State->Value : -1);
  };
  c.SetKeepAlive(200);
  c.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard l(m);
    return reads.size() >= 3;
  }));
  {
    std::lock_guard l(m);
    for (auto [code, state] : reads) {
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(state, 0);  // Running
    }
  }
  // KeepAlive 0 stops the status thread.
  c.SetKeepAlive(0);
  size_t n;
  {
    std::lock_guard l(m);
    n = reads.size();
  }
  std::this_thread::sleep_for(600ms);
  {
    std::lock_guard l(m);
    EXPECT_EQ(reads.size(), n);
  }
  uaServerStatusDataType status;
  EXPECT_EQ(c.ReadServerStatus(status, 0), 0u);
  ASSERT_TRUE(status.BuildInfo);
  EXPECT_FALSE(status.BuildInfo->ProductUri.empty());
}

TEST(ClientThreads, IdleSessionIsKeptAliveWithinItsTimeout) {
  VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
  TVaroUAClient c;
  c.SetUrl(DemoServer::Shared().Url());
  c.SetSessionTimeout(3000);  // the demo server grants down to 100 ms
  ShutdownLog log;
  log.Attach(c);
  c.SetActive(true);
  auto session = c.SessionData();
  ASSERT_TRUE(session);
  EXPECT_LE(session->RevisedSessionTimeout, 3000.0);
  // No request of ours (and no status thread) for more than twice the session timeout: the
  // server would close the session unless the client keeps it alive.
  std::this_thread::sleep_for(7500ms);
  ReadServerState(c);
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_TRUE(c.Active());
  c.SetActive(false);
}

TEST(ClientThreads, StatusHandlerThatWantsAShutdownGetsAskedAgainAndTheClientGoes) {
  VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
  TVaroUAClient c;
  c.SetUrl(DemoServer::Shared().Url());
  ShutdownLog shut;
  shut.Attach(c);
  std::mutex m;
  std::vector<std::pair<uaStatusCode, bool>> calls;  // (code, had status)
  c.OnServerStatusRead = [&](TVaroUAClient&, uaStatusCode code, const uaServerStatusDataType* s, bool& sd) {
    std::lock_guard l(m);
    calls.emplace_back(code, s != nullptr);
    sd = true;
  };
  c.SetKeepAlive(200);
  c.SetActive(true);
  ASSERT_TRUE(shut.Wait());
  EXPECT_TRUE(WaitUntil([&] { return !c.Active(); }));
  EXPECT_EQ(shut.reasons[0], Statuscodes::ToString(uaBadShutdown));
  std::lock_guard l(m);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(0u, true));
  EXPECT_EQ(calls[1], std::make_pair(uaBadServerHalted, false));
  EXPECT_EQ(shut.Count(), 1u);
}

// A server that grants tokens of 4 s, and a client of it whose shutdowns are counted.
class ShortTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::DemoServerDisabled()) GTEST_SKIP();
    ASSERT_TRUE(test::EnsureDemoServer(server));
    c.SetUrl(server.Url());
    shut.Attach(c);
  }
  // Reads the server state every 250 ms for aFor; each read must succeed.
  void ReadFor(std::chrono::milliseconds aFor, const std::function<void()>& aAfterEach = {}) {
    const auto end = std::chrono::steady_clock::now() + aFor;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(250ms);
      ASSERT_NO_FATAL_FAILURE(ReadServerState(c));
      if (aAfterEach) aAfterEach();
    }
  }

  DemoServer server{DemoServerOptions{.maxChannelLifetimeMs = 4000}};
  TVaroUAClient c;
  ShutdownLog shut;
};

TEST_F(ShortTokens, TokenIsRenewedPastTwiceTheServersLifetime) {
  // The token ids the requests went out with: the first, then one per renewal.
  c.SetActive(true);
  std::vector<uint32_t> tokens{c.SecureChannelTokenId()};
  ASSERT_NO_FATAL_FAILURE(ReadFor(9500ms, [&] {
    if (c.SecureChannelTokenId() != tokens.back()) tokens.push_back(c.SecureChannelTokenId());
  }));
  EXPECT_GE(tokens.size(), 3u);  // two renewals at least
  EXPECT_TRUE(c.Active());
  EXPECT_EQ(shut.Count(), 0u);
}

// Without security, the connect may wait for the user after the channel's token was issued
// (a certificate to trust before a password is encrypted with it): the token's renewal is
// planned from its issue, not from the end of the connect.
TEST_F(ShortTokens, ATokenIssuedBeforeASlowTrustQuestionIsRenewedInTime) {
  RegisterNativeSecurityLib();
  c.SetSecurityLib(uaSNative);
  c.UserLogin().SetUser("demo", "demo-password");
  bool asked = false;
  c.OnTrustCertificate = [&](TVaroUAClient& aClient, const ByteArray&) {
    if (aClient.TrustingKeyForSecret()) {
      asked = true;
      std::this_thread::sleep_for(2500ms);
    }
    return true;
  };
  c.SetActive(true);
  ASSERT_TRUE(asked);
  ASSERT_NO_FATAL_FAILURE(ReadFor(5000ms));
  EXPECT_TRUE(c.Active());
  EXPECT_EQ(shut.Count(), 0u);
}

// A secured connect leaves the unsecured channel it found the endpoint on before it asks the
// user to trust the server: no renewal of that channel's token runs while the user thinks,
// or while the secured channel is being opened.
TEST_F(ShortTokens, ASecuredConnectWaitingForTheUserRenewsNoUnsecuredToken) {
  RegisterNativeSecurityLib();
  c.SetSecurityMode(uaSSign);
  c.SetSecurityPolicy(uaSPBasic256Sha256);
  c.SetSecurityLib(uaSNative);
  const test::TestIdentity& id = test::ClientIdentity(2048);
  c.SetPrivateKey(id.keyPem);
  c.SetPublicKey(id.certDer);
  std::mutex m;
  std::vector<std::string> renewals;
  c.OnLog = [&](TVaroUAClient&, int, uint32_t, const std::string& aText, const TuaObj*) {
    std::lock_guard l(m);
    if (aText.find("Renew") != std::string::npos) renewals.push_back(aText);
  };
  c.OnTrustCertificate = [](TVaroUAClient&, const ByteArray&) {
    std::this_thread::sleep_for(3500ms);
    return true;
  };
  c.SetActive(true);
  ASSERT_NO_FATAL_FAILURE(ReadFor(2000ms));
  EXPECT_TRUE(c.Active());
  EXPECT_EQ(shut.Count(), 0u);
  std::lock_guard l(m);
  EXPECT_TRUE(renewals.empty()) << renewals.front();
}

TEST(ClientThreads, KilledServerEndsAWaitingCallAndReportsOneShutdown) {
  if (test::DemoServerDisabled()) GTEST_SKIP();
  DemoServer server;
  ASSERT_TRUE(test::EnsureDemoServer(server));
  auto c = std::make_unique<TVaroUAClient>();
  c->SetUrl(server.Url());
  c->SetKeepAlive(500);
  ShutdownLog shut;
  shut.Attach(*c);
  c->SetActive(true);
  {
    uaCreateSubscription sub(c.get());
    sub.Request->RequestedPublishingInterval = 10000;
    sub.Request->RequestedLifetimeCount = 300;
    sub.Request->RequestedMaxKeepAliveCount = 10;
    sub.Run();
  }
  std::thread killer([&] {
    // Killed while the Publish waits in the slot.
    WaitUntil([&] { return c->SingleSlotBusy(); });
    server.Kill();
  });
  std::string failure;
  uaPublish p(c.get());
  try {
    p.Run(60000);
    failure = "no exception";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  killer.join();
  EXPECT_EQ(failure.find("Timeout"), std::string::npos) << failure;
  EXPECT_NE(failure.find("Publish"), std::string::npos) << failure;
  ASSERT_TRUE(shut.Wait());
  EXPECT_TRUE(WaitUntil([&] { return !c->Active() && !c->Disconnecting(); }));
  EXPECT_TRUE(c->ServerShutdown());
  // Calls after the loss fail at once.
  uaRead r(c.get());
  EXPECT_THROW(r.Run(), std::exception);
  c.reset();  // joins every thread: no late report can follow
  EXPECT_EQ(shut.Count(), 1u);
}

// A request that goes out in parts, with the server gone between two parts: the parts that
// could not be sent count as lost, so the handler still gets its one call.
TEST(ClientThreads, ASplitRequestCutShortByALostServerCallsItsHandlerOnce) {
  if (test::DemoServerDisabled()) GTEST_SKIP();
  DemoServer server;
  ASSERT_TRUE(test::EnsureDemoServer(server));
  auto c = std::make_unique<TVaroUAClient>();
  c->SetUrl(server.Url());
  ShutdownLog shut;
  shut.Attach(*c);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> armed{false};
  std::atomic<int> sends{0};
  c->OnLog = [&](TVaroUAClient& aClient, int, uint32_t type, const std::string&, const TuaObj* data) {
    // The second part is about to go out: the server goes first.
    if (armed.load() && type == 7 && dynamic_cast<const uaReadRequest*>(data) &&
        std::this_thread::get_id() == caller && ++sends == 2) {
      server.Kill();
      WaitUntil([&] { return aClient.ServerShutdown(); });
    }
  };
  c->SetActive(true);
  TuaOperationLimits limits;
  limits.MaxNodesPerRead = 4;
  c->SetOperationLimits(limits);

  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  bool hadResponse = false;
  std::vector<uaStatusCode> results;
  uaRead r(c.get());
  r.Request->NodesToRead_Setlength(12);
  for (auto& n : r.Request->NodesToRead) {
    n->NodeId = std::make_unique<uaNodeId>(2259u, 0);
    n->AttributeId = 13;
  }
  armed = true;
  r.RunAsync([&](uint32_t, std::unique_ptr<TuaObj> aResponse, std::shared_ptr<void>) {
    std::lock_guard l(m);
    ++calls;
    hadResponse = aResponse != nullptr;
    if (auto* r = dynamic_cast<uaReadResponse*>(aResponse.get()))
      for (const auto& v : r->Results) results.push_back(v ? v->StatusCode : uaBadUnknownResponse);
    cv.notify_all();
  });
  EXPECT_EQ(sends.load(), 2);  // the third part was not even begun
  {
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 15s, [&] { return calls > 0; }));
  }
  c.reset();  // joins every thread: no late call can follow
  EXPECT_EQ(calls, 1);
  // Only the first part went out; when its answer came before the server went, the handler
  // has it, with the operations of the other parts failed.
  if (hadResponse) {
    ASSERT_EQ(results.size(), 12u);
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ((results[i] & 0x80000000u) == 0, i < 4) << i;
  }
}

// Holds the client's worker in the time-out handler of a Publish request (a subscription's
// Publish requests wait on the server) until Release.
class BusyWorker {
 public:
  explicit BusyWorker(TVaroUAClient& aClient) : fPublish(&aClient) {
    {
      uaCreateSubscription sub(&aClient);
      sub.Request->RequestedPublishingInterval = 10000;
      sub.Request->RequestedLifetimeCount = 300;
      sub.Request->RequestedMaxKeepAliveCount = 10;
      sub.Run();
    }
    fPublish.RunAsync(
        [this](uint32_t, std::unique_ptr<TuaObj>, std::shared_ptr<void>) {
          std::unique_lock l(fLock);
          fBusy = true;
          fCond.notify_all();
          fCond.wait(l, [&] { return fRelease; });
          fDone = true;
          fCond.notify_all();
        },
        nullptr, 100);
  }
  ~BusyWorker() {
    Release();
    std::unique_lock l(fLock);
    fCond.wait_for(l, 10s, [&] { return fDone; });  // the handler uses this object
  }
  BusyWorker(const BusyWorker&) = delete;
  BusyWorker& operator=(const BusyWorker&) = delete;

  bool WaitBusy() {
    std::unique_lock l(fLock);
    return fCond.wait_for(l, 10s, [&] { return fBusy; });
  }
  void Release() {
    {
      std::lock_guard l(fLock);
      fRelease = true;
    }
    fCond.notify_all();
  }

 private:
  std::mutex fLock;
  std::condition_variable fCond;
  bool fBusy = false, fRelease = false, fDone = false;
  uaPublish fPublish;
};

// The teardown of a lost connection waits in the worker's queue while the worker is busy (here
// in the time-out handler of a request); meanwhile the application disconnects and connects
// again. The late teardown must leave the new connection alone.
TEST(ClientThreads, ATeardownLeftFromALostConnectionSparesTheNextOne) {
  if (test::DemoServerDisabled()) GTEST_SKIP();
  DemoServer server;
  ASSERT_TRUE(test::EnsureDemoServer(server));
  TVaroUAClient c;
  c.SetUrl(server.Url());
  c.SetActive(true);
  BusyWorker worker(c);
  ASSERT_TRUE(worker.WaitBusy());
  server.Kill();
  ASSERT_TRUE(WaitUntil([&] { return c.ServerShutdown(); }));
  c.SetActive(false);
  server.Start();
  c.SetUrl(server.Url());
  c.SetActive(true);
  ASSERT_TRUE(c.Active());
  worker.Release();
  std::this_thread::sleep_for(500ms);  // the worker has gone through its queue
  EXPECT_TRUE(c.Active());
  EXPECT_FALSE(c.ServerShutdown());
  ReadServerState(c);
}

// A handler asks for a disconnect while the worker is busy; before the worker gets to it,
// the application disconnects and connects again itself. The late disconnect was meant for
// the old connection and leaves the new one alone.
TEST(ClientThreads, ADisconnectAskedByAnOldConnectionsHandlerSparesTheNextOne) {
  VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
  TVaroUAClient c;
  c.SetUrl(DemoServer::Shared().Url());
  c.SetActive(true);
  BusyWorker worker(c);
  ASSERT_TRUE(worker.WaitBusy());
  std::mutex m;
  std::condition_variable cv;
  bool asked = false;
  uaRead r(&c);
  r.Request->NodesToRead_Setlength(1);
  r.Request->NodesToRead[0]->NodeId = std::make_unique<uaNodeId>(2259u, 0);
  r.Request->NodesToRead[0]->AttributeId = 13;
  r.RunAsync([&](uint32_t, std::unique_ptr<TuaObj>, std::shared_ptr<void>) {
    c.SetActive(false);  // on the receive thread: goes to the worker's queue
    std::lock_guard l(m);
    asked = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return asked; }));
  }
  c.SetActive(false);
  c.SetActive(true);
  ASSERT_TRUE(c.Active());
  worker.Release();
  std::this_thread::sleep_for(500ms);  // the worker has gone through its queue
  EXPECT_TRUE(c.Active());
  ReadServerState(c);
}

// The teardown of a lost connection has begun (it found the connection it was meant for) and
// is held before it claims the sequence, in its log line, while the application disconnects
// and connects again. Once it gets the sequence it must leave the new connection alone.
TEST(ClientThreads, ATeardownThatWaitedForTheSequenceSparesTheNextConnection) {
  if (test::DemoServerDisabled()) GTEST_SKIP();
  DemoServer server;
  ASSERT_TRUE(test::EnsureDemoServer(server));
  // Declared before the client: the worker may still be in the log handler when a failed
  // check ends the test.
  std::mutex m;
  std::condition_variable cv;
  bool inTeardown = false, goOn = false;
  struct GoOnAtExit {
    std::mutex& m;
    std::condition_variable& cv;
    bool& goOn;
    ~GoOnAtExit() {
      {
        std::lock_guard l(m);
        goOn = true;
      }
      cv.notify_all();
    }
  };
  std::atomic<int> disconnects{0};
  ShutdownLog shut;
  TVaroUAClient c;
  const GoOnAtExit goOnAtExit{m, cv, goOn};
  c.SetUrl(server.Url());
  shut.Attach(c);
  c.OnDisconnect = [&](TVaroUAClient&) { ++disconnects; };
  c.OnLog = [&](TVaroUAClient&, int, uint32_t, const std::string& aText, const TuaObj*) {
    if (aText.rfind("Connection lost", 0) != 0) return;
    std::unique_lock l(m);
    inTeardown = true;
    cv.notify_all();
    cv.wait(l, [&] { return goOn; });
  };
  c.SetActive(true);
  server.Kill();
  {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, 15s, [&] { return inTeardown; }));
  }
  c.SetActive(false);
  server.Start();
  c.SetUrl(server.Url());
  c.SetActive(true);
  ASSERT_TRUE(c.Active());
  // A request that times out on the worker: its handler runs after the teardown is over, or
  // inside it (cancelled) when the teardown takes the new connection down.
  BusyWorker worker(c);
  {
    std::lock_guard l(m);
    goOn = true;
  }
  cv.notify_all();
  ASSERT_TRUE(worker.WaitBusy());
  EXPECT_TRUE(c.Active());
  worker.Release();
  EXPECT_FALSE(c.ServerShutdown());
  ReadServerState(c);
  EXPECT_EQ(disconnects.load(), 1);  // the application's own disconnect
  EXPECT_EQ(shut.Count(), 0u);
}

TEST(ClientThreads, ReconnectAfterTheServerCameBack) {
  if (test::DemoServerDisabled()) GTEST_SKIP();
  DemoServer server;
  ASSERT_TRUE(test::EnsureDemoServer(server));
  TVaroUAClient c;
  c.SetUrl(server.Url());
  ShutdownLog shut;
  shut.Attach(c);
  c.SetActive(true);
  server.Kill();
  ASSERT_TRUE(shut.Wait());
  ASSERT_TRUE(WaitUntil([&] { return !c.Active() && !c.Disconnecting(); }));
  server.Start();
  c.SetUrl(server.Url());
  c.SetActive(true);
  EXPECT_TRUE(c.Active());
  EXPECT_FALSE(c.ServerShutdown());
  ReadServerState(c);
}

TEST(ClientThreads, SessionTheServerNoLongerKnowsBecomesAShutdown) {
  VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
  TVaroUAClient c;
  c.SetUrl(DemoServer::Shared().Url());
  ShutdownLog shut;
  shut.Attach(c);
  c.SetActive(true);
  {
    // Closed behind the client's back: the next request is refused by the server.
    uaCloseSession close(&c);
    close.Run();
  }
  uaRead r(&c);
  r.Request->NodesToRead_Setlength(1);
  r.Request->NodesToRead[0]->NodeId = std::make_unique<uaNodeId>(2259u, 0);
  r.Request->NodesToRead[0]->AttributeId = 13;
  try {
    r.Run();
    FAIL();
  } catch (const uaConnectionException& e) {
    EXPECT_TRUE(r.Error == uaBadSessionIdInvalid || r.Error == uaBadSessionClosed) << e.what();
  }
  ASSERT_TRUE(shut.Wait());
  // The text of the status, perhaps followed by the request that was waiting.
  EXPECT_TRUE(shut.reasons[0].rfind(Statuscodes::ToString(uaBadSessionIdInvalid), 0) == 0 ||
              shut.reasons[0].rfind(Statuscodes::ToString(uaBadSessionClosed), 0) == 0)
      << shut.reasons[0];
  EXPECT_TRUE(WaitUntil([&] { return !c.Active() && !c.Disconnecting(); }));
  EXPECT_EQ(shut.Count(), 1u);
}

TEST(ClientThreads, DisconnectFromInsideTheClientsOwnThreads) {
  VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
  // From the status thread (changing KeepAlive there too), then from the receive thread.
  for (int where = 0; where < 2; ++where) {
    TVaroUAClient c;
    c.SetUrl(DemoServer::Shared().Url());
    std::atomic<int> calls{0};
    if (where == 0) {
      c.OnServerStatusRead = [&](TVaroUAClient& s, uaStatusCode, const uaServerStatusDataType*, bool&) {
        if (calls++ == 0) {
          s.SetKeepAlive(300);
          s.SetActive(false);
        }
      };
      c.SetKeepAlive(200);
    }
    c.SetActive(true);
    if (where == 1) {
      uaRead r(&c);
      r.Request->NodesToRead_Setlength(1);
      r.Request->NodesToRead[0]->NodeId = std::make_unique<uaNodeId>(2259u, 0);
      r.Request->NodesToRead[0]->AttributeId = 13;
      r.RunAsync([&](uint32_t, std::unique_ptr<TuaObj>, std::shared_ptr<void>) {
        ++calls;
        EXPECT_THROW(c.SetActive(true), uaConnectionException);
        c.SetActive(false);
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return calls.load() > 0 && !c.Active() && !c.Disconnecting(); })) << where;
  }
}

// A TCP listener on the loopback interface that accepts one connection and then either
// closes it at once or keeps it open without a word.
class SilentPeer {
 public:
  explicit SilentPeer(bool aCloseAtOnce) : fClose(aCloseAtOnce) {
    fFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fFd, 1);
    socklen_t len = sizeof a;
    getsockname(fFd, reinterpret_cast<sockaddr*>(&a), &len);
    fPort = ntohs(a.sin_port);
    fThread = std::thread([this] {
      const int c = accept(fFd, nullptr, nullptr);
      if (c < 0) return;
      if (fClose) {
        close(c);
        return;
      }
      std::unique_lock l(fLock);
      fCond.wait(l, [&] { return fStop; });
      close(c);
    });
  }
  ~SilentPeer() {
    {
      std::lock_guard l(fLock);
      fStop = true;
    }
    fCond.notify_all();
    shutdown(fFd, SHUT_RDWR);
    close(fFd);
    fThread.join();
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(fPort); }

 private:
  bool fClose;
  int fFd = -1;
  uint16_t fPort = 0;
  std::mutex fLock;
  std::condition_variable fCond;
  bool fStop = false;
  std::thread fThread;
};

TEST(ClientThreads, PeerThatNeverAcknowledges) {
  SilentPeer peer(false);
  TVaroUAClient c;
  c.SetUrl(peer.Url());
  c.SetTimeoutConnect(300);
  try {
    c.SetActive(true);
    FAIL();
  } catch (const uaConnectionException& e) {
    EXPECT_EQ(std::string(e.what()), "UA Error: Timeout no acknowledge from server: " + peer.Url());
  }
  EXPECT_FALSE(c.Active());
}

TEST(ClientThreads, ConnectionLostDuringConnectRaisesTheReason) {
  SilentPeer peer(true);
  auto c = std::make_unique<TVaroUAClient>();
  c->SetUrl(peer.Url());
  ShutdownLog shut;
  shut.Attach(*c);
  try {
    c->SetActive(true);
    FAIL();
  } catch (const uaConnectionException& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
    EXPECT_EQ(std::string(e.what()).find("Timeout"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(c->Active());
  EXPECT_EQ(c->SessionData(), nullptr);
  c.reset();  // joins every thread: a teardown would have reported by now
  EXPECT_EQ(shut.Count(), 0u);
}

}  // namespace
}  // namespace varo::ua
