// SPDX-License-Identifier: MPL-2.0
// The request path of TVaroUAClient: the three waiting schemes, service faults, time-outs,
// cancellation and the service table, against the node-opcua demo server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_test_helpers.h"
#include "platform/datetime.h"
#include "support/demo_server.h"
#include "support/test_support.h"
#include "ua/client/ua_client.h"
#include "ua/encoding/status_codes.h"

namespace varo::ua {
namespace {

using test::DemoServer;
using test::WaitUntil;
using namespace std::chrono_literals;

// Counts handler calls and what they received, for asynchronous requests.
struct HandlerLog {
  std::mutex lock;
  std::condition_variable cond;
  std::vector<std::pair<bool, std::shared_ptr<void>>> calls;  // (had a response, data)
  std::vector<int32_t> objNos;

  uaServiceCallEvent Handler() {
    return [this](uint32_t, std::unique_ptr<TuaObj> r, std::shared_ptr<void> data) {
      std::lock_guard l(lock);
      calls.emplace_back(r != nullptr, std::move(data));
      objNos.push_back(r ? r->ObjNo : 0);
      cond.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::milliseconds t = 10s) {
    std::unique_lock l(lock);
    return cond.wait_for(l, t, [&] { return calls.size() >= n; });
  }
  size_t Count() {
    std::lock_guard l(lock);
    return calls.size();
  }
};

void ReadOne(uaRead& aCall, const uaNodeId& aNode) {
  aCall.Request->NodesToRead_Setlength(1);
  aCall.Request->NodesToRead[0]->NodeId = std::make_unique<uaNodeId>(aNode);
  aCall.Request->NodesToRead[0]->AttributeId = 13;
}

// A subscription whose Publish requests wait long on the server: 10 s interval, keep-alive
// after 10 intervals.
uint32_t CreateSlowSubscription(TVaroUAClient& aClient) {
  uaCreateSubscription sub(&aClient);
  sub.Request->RequestedPublishingInterval = 10000;
  sub.Request->RequestedLifetimeCount = 300;
  sub.Request->RequestedMaxKeepAliveCount = 10;
  sub.Request->PublishingEnabled = true;
  sub.Run();
  return sub.Response->SubscriptionId;
}

class ClientRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
    fClient = std::make_unique<TVaroUAClient>();
    fClient->SetUrl(DemoServer::Shared().Url());
    fClient->SetActive(true);
    ASSERT_TRUE(fClient->Active());
  }
  std::unique_ptr<TVaroUAClient> fClient;
};

TEST_F(ClientRequests, RunAndRunSyncReadAValue) {
  const uaNodeId node("Demo.ReadOnly.Int32", 1);
  for (int i = 0; i < 2; ++i) {
    uaRead a(fClient.get());
    ReadOne(a, node);
    if (i == 0)
      a.Run();
    else
      a.RunSync();
    ASSERT_TRUE(a.Response);
    ASSERT_EQ(a.Response->Results.size(), 1u);
    EXPECT_EQ(a.Response->Results[0]->Value->Get<int32_t>(), 42);
    EXPECT_EQ(a.Error, 0u);
  }
  // A call object may run again; every run takes a new request id.
  uaRead c(fClient.get());
  ReadOne(c, node);
  c.Run();
  const uint32_t first = c.RequestId;
  c.Run();
  EXPECT_NE(c.RequestId, first);
  ASSERT_TRUE(c.Response);
}

// The request a log event shows is the one that goes out: the session's token, a time stamp of
// now and the call's handle, whichever way the call runs.
TEST_F(ClientRequests, LoggedRequestsCarryTheHeaderTheyAreSentWith) {
  struct Seen {
    uint32_t type;
    uint32_t handle;
    bool token;
    int64_t ticks;
  };
  std::mutex lock;
  std::vector<Seen> seen;
  const uaNodeId token =
      fClient->SessionData()->AuthenticationToken ? *fClient->SessionData()->AuthenticationToken : uaNodeId();
  fClient->OnLog = [&](TVaroUAClient&, int, uint32_t aType, const std::string&, const TuaObj* aData) {
    const auto* r = dynamic_cast<const uaReadRequest*>(aData);
    if (!r || (aType != 6 && aType != 7)) return;
    const uaRequestHeader* h = r->GetRequestHeader();
    std::lock_guard l(lock);
    seen.push_back({aType, h->RequestHandle, h->AuthenticationToken && *h->AuthenticationToken == token,
                    h->Timestamp.Ticks});
  };
  const uaNodeId node("Demo.ReadOnly.Int32", 1);
  uaRead a(fClient.get());
  ReadOne(a, node);
  a.Run();
  uaRead b(fClient.get());
  ReadOne(b, node);
  b.RunSync();
  uaRead c(fClient.get());
  ReadOne(c, node);
  std::promise<void> answered;
  c.RunAsync([&](uint32_t, std::unique_ptr<TuaObj>, std::shared_ptr<void>) { answered.set_value(); });
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  fClient->OnLog = nullptr;

  const int64_t now = uaDateTime::FromDateTime(NowUtc()).Ticks;
  std::lock_guard l(lock);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].type, 6u);
  EXPECT_EQ(seen[1].type, 6u);
  EXPECT_EQ(seen[2].type, 7u);
  for (const Seen& s : seen) {
    EXPECT_NE(s.handle, 0u);
    EXPECT_TRUE(s.token) << "request " << s.handle << " went out without the session's token";
    EXPECT_LT(std::llabs(now - s.ticks), int64_t{600} * 10000000) << "request " << s.handle;
  }
}

// A time-out hint the caller sets is what the server gets. A Publish that the server may hold
// past the client's time-out says so (the UA link's publish loop does); with the client's
// time-out as its hint instead, the server ends it with BadTimeout and the link takes that for
// a lost server: every subscription without changes for 10 s ended its connection.
TEST_F(ClientRequests, TheTimeoutHintSetByTheCallerIsSent) {
  fClient->SetTimeout(1000);
  uaCreateSubscription sub(fClient.get());
  sub.Request->RequestedPublishingInterval = 500;
  sub.Request->RequestedLifetimeCount = 30;
  sub.Request->RequestedMaxKeepAliveCount = 5;  // a keep-alive after about 2.5 s
  sub.Request->PublishingEnabled = true;
  sub.Run();
  ASSERT_GT(sub.Response->RevisedPublishingInterval * sub.Response->RevisedMaxKeepAliveCount, 1500.0);
  for (const bool async : {false, true}) {
    uaPublish p(fClient.get());
    p.Request->RequestHeader->TimeoutHint = 30000;
    std::unique_ptr<TuaObj> answer;
    if (async) {
      std::promise<std::unique_ptr<TuaObj>> got;
      p.RunAsync(
          [&](uint32_t, std::unique_ptr<TuaObj> r, std::shared_ptr<void>) { got.set_value(std::move(r)); },
          nullptr, 30000);
      auto f = got.get_future();
      ASSERT_EQ(f.wait_for(40s), std::future_status::ready);
      answer = f.get();
    } else {
      p.Run(30000);
      answer = std::move(p.Response);
    }
    const auto* r = dynamic_cast<const uaPublishResponse*>(answer.get());
    ASSERT_NE(r, nullptr) << (async ? "asynchronous" : "synchronous");
    EXPECT_EQ(r->ResponseHeader->ServiceResult, 0u)
        << Statuscodes::ToString(r->ResponseHeader->ServiceResult);
  }
}

TEST_F(ClientRequests, ServiceFaultRaisesItsServiceResultFromEveryScheme) {
  // A Read without nodes is answered with a ServiceFault (BadNothingToDo).
  uaRead single(fClient.get());
  try {
    single.Run();
    FAIL();
  } catch (const uaConnectionException& e) {
    EXPECT_EQ(e.what(), "UA Error ($800f0000) " + Statuscodes::ToString(0x800F0000u));
  }
  EXPECT_EQ(single.Error, 0x800F0000u);
  uaRead listed(fClient.get());
  EXPECT_THROW(listed.RunSync(), uaConnectionException);
  EXPECT_EQ(listed.Error, 0x800F0000u);

  HandlerLog h;
  uaRead async(fClient.get());
  async.RunAsync(h.Handler());
  ASSERT_TRUE(h.WaitFor(1));
  EXPECT_EQ(h.objNos[0], uaServiceFault::kObjNo);
  // The client still works after the faults.
  uaRead ok(fClient.get());
  ReadOne(ok, uaNodeId(2259u, 0));
  ok.Run();
  EXPECT_TRUE(ok.Response);
}

TEST_F(ClientRequests, ListedCallsFromSeveralThreadsAtOnce) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        uaRead r(fClient.get());
        ReadOne(r, uaNodeId("Demo.ReadOnly.Int32", 1));
        r.RunSync();
        if (r.Response && r.Response->Results.size() == 1 &&
            r.Response->Results[0]->Value->Get<int32_t>() == 42)
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_EQ(fClient->OpenRequestCount(), 0u);
}

TEST_F(ClientRequests, SecondSingleSlotCallWhileOneWaitsIsRefused) {
  const uint32_t sub = CreateSlowSubscription(*fClient);
  (void)sub;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    uaPublish p(fClient.get());
    try {
      p.Run(60000);
    } catch (const std::exception&) {
    }
    done = true;
  });
  // The Publish holds the slot until the disconnect below.
  ASSERT_TRUE(WaitUntil([&] { return fClient->SingleSlotBusy(); }));
  uaRead r(fClient.get());
  ReadOne(r, uaNodeId(2259u, 0));
  try {
    r.Run();
    ADD_FAILURE() << "a second single-slot call ran";
  } catch (const uaConnectionException& e) {
    EXPECT_STREQ(e.what(), "one sync call is already in process");
  }
  EXPECT_FALSE(done);
  fClient->SetActive(false);
  waiter.join();
  EXPECT_TRUE(done);
}

TEST_F(ClientRequests, SynchronousTimeOutClearsTheIdAndTheLateResponseReachesNobody) {
  CreateSlowSubscription(*fClient);
  uaPublish p(fClient.get());
  try {
    p.Run(300);
    FAIL();
  } catch (const uaConnectionException& e) {
    EXPECT_STREQ(e.what(), "UA Error: Timeout calling request: (1) Publish");
  }
  EXPECT_EQ(p.Response, nullptr);
  // The slot is free again.
  uaRead r(fClient.get());
  ReadOne(r, uaNodeId(2259u, 0));
  r.Run();
  EXPECT_TRUE(r.Response);
}

TEST_F(ClientRequests, AsynchronousTimeOutHandsTheCallersDataToTheHandlerOnce) {
  CreateSlowSubscription(*fClient);
  HandlerLog h;
  auto data = std::make_shared<int>(7);
  {
    uaPublish p(fClient.get());
    p.RunAsync(h.Handler(), data, 300);
  }  // the call object may go right away
  ASSERT_TRUE(h.WaitFor(1));
  EXPECT_EQ(fClient->LastError().fError, uaBadRequestTimeout);
  EXPECT_EQ(fClient->OpenRequestCount(), 0u);
  // Destroying the client joins every thread that could still call the handler.
  fClient.reset();
  ASSERT_EQ(h.Count(), 1u);
  EXPECT_FALSE(h.calls[0].first);
  EXPECT_EQ(h.calls[0].second, data);
}

TEST_F(ClientRequests, AsynchronousResponseGoesToItsHandler) {
  HandlerLog h;
  for (int i = 0; i < 5; ++i) {
    uaRead r(fClient.get());
    ReadOne(r, uaNodeId("Demo.ReadOnly.Int32", 1));
    r.RunAsync(h.Handler(), std::make_shared<int>(i));
  }
  ASSERT_TRUE(h.WaitFor(5));
  for (auto& [had, data] : h.calls) EXPECT_TRUE(had);
  for (int32_t no : h.objNos) EXPECT_EQ(no, uaReadResponse::kObjNo);
}

// The worker sleeps until its next deadline: a request, a token renewal or the session's
// keep-alive (here, with the default session time-out, long after the test). A request or
// timer due after the worker's next look needs no wake of it (a subscription sends one
// request per publish, a connect starts the renewal and the keep-alive); one due before must
// still end on time.
TEST_F(ClientRequests, TheWorkerWakesOnlyForADeadlineItWouldMiss) {
  fClient->SetActive(false);
  std::this_thread::sleep_for(200ms);  // whatever the disconnect woke has settled
  const std::optional<long> connectFrom = test::ThreadSleeps("ua-worker");
  if (!connectFrom) GTEST_SKIP() << "no per-thread switch counts here";
  fClient->SetActive(true);
  ASSERT_TRUE(fClient->Active());
  EXPECT_EQ(*test::ThreadSleeps("ua-worker") - *connectFrom, 0) << "a connect woke the worker";

  CreateSlowSubscription(*fClient);
  HandlerLog reads;
  const std::optional<long> idleFrom = test::ThreadSleeps("ua-worker");
  std::this_thread::sleep_for(2500ms);
  EXPECT_LE(*test::ThreadSleeps("ua-worker") - *idleFrom, 1) << "the worker woke up with nothing due";

  const std::optional<long> before = test::ThreadSleeps("ua-worker");
  constexpr int kReads = 20;
  for (int i = 0; i < kReads; ++i) {
    uaRead r(fClient.get());
    ReadOne(r, uaNodeId("Demo.ReadOnly.Int32", 1));
    r.RunAsync(reads.Handler(), nullptr, 60000);
    ASSERT_TRUE(reads.WaitFor(i + 1));
  }
  EXPECT_LT(*test::ThreadSleeps("ua-worker") - *before, kReads / 2) << "woken for requests due much later";

  HandlerLog slow;
  uaPublish longer(fClient.get());
  longer.RunAsync(slow.Handler(), nullptr, 60000);
  const auto t0 = std::chrono::steady_clock::now();
  uaPublish shorter(fClient.get());
  shorter.RunAsync(slow.Handler(), nullptr, 50);
  ASSERT_TRUE(slow.WaitFor(1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(fClient->LastError().fError, uaBadRequestTimeout);
  EXPECT_EQ(slow.Count(), 1u);
  // The longer one ends with the client, while its handler's log still lives.
  fClient.reset();
  EXPECT_EQ(slow.Count(), 2u);
}

TEST_F(ClientRequests, DisconnectCallsEveryPendingHandlerExactlyOnce) {
  CreateSlowSubscription(*fClient);
  HandlerLog h;
  for (int i = 0; i < 4; ++i) {
    uaPublish p(fClient.get());
    p.RunAsync(h.Handler(), nullptr, 60000);
  }
  EXPECT_EQ(fClient->OpenRequestCount(), 4u);
  fClient->SetActive(false);
  EXPECT_EQ(h.Count(), 4u);
  fClient.reset();  // joins every thread: no late call can follow
  EXPECT_EQ(h.Count(), 4u);
  for (auto& [had, data] : h.calls) EXPECT_FALSE(had);
}

TEST_F(ClientRequests, DestroyingTheClientWithRequestsPending) {
  CreateSlowSubscription(*fClient);
  HandlerLog h;
  for (int i = 0; i < 3; ++i) {
    uaPublish p(fClient.get());
    p.RunAsync(h.Handler(), std::make_shared<std::string>("data"), 60000);
  }
  fClient.reset();
  EXPECT_EQ(h.Count(), 3u);
}

TEST_F(ClientRequests, DisconnectFromAnotherThreadWakesAListedWaiter) {
  CreateSlowSubscription(*fClient);
  std::string failure;
  std::thread waiter([&] {
    uaPublish p(fClient.get());
    try {
      p.RunSync(60000);
      failure = "no exception";
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // Disconnect once the Publish is listed, not before it is sent.
  ASSERT_TRUE(WaitUntil([&] { return fClient->OpenRequestCount() == 1; }));
  fClient->SetActive(false);
  waiter.join();
  EXPECT_EQ(failure, "UA Error: Publish: $80AE0000 the request was cancelled");
}

TEST_F(ClientRequests, DisconnectWakesASingleSlotWaiterAndStillClosesTheSession) {
  CreateSlowSubscription(*fClient);
  std::mutex logLock;
  std::vector<std::string> log;
  fClient->OnLog = [&](TVaroUAClient&, int sev, uint32_t type, const std::string& text, const TuaObj*) {
    std::lock_guard l(logLock);
    log.push_back(std::to_string(sev) + "/" + std::to_string(type) + " " + text);
  };
  std::string failure;
  std::thread waiter([&] {
    uaPublish p(fClient.get());
    try {
      p.Run(60000);
      failure = "no exception";
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return fClient->SingleSlotBusy(); }));
  fClient->SetActive(false);
  waiter.join();
  EXPECT_EQ(failure, "UA Error: Publish: $80AE0000 the request was cancelled");
  EXPECT_FALSE(fClient->Active());
  EXPECT_FALSE(fClient->SingleSlotBusy());
  // The session was closed on the server: the CloseSession answer came back.
  std::lock_guard l(logLock);
  EXPECT_NE(std::find(log.begin(), log.end(), "1/9 CloseSession"), log.end());
  for (const std::string& line : log) EXPECT_EQ(line.find("already in process"), std::string::npos) << line;
}

TEST_F(ClientRequests, LateResponsesAfterTimeOutsReachNoCallerAndAreRecorded) {
  // Publish answers with a keep-alive after about a second.
  uaCreateSubscription sub(fClient.get());
  sub.Request->RequestedPublishingInterval = 500;
  sub.Request->RequestedLifetimeCount = 30;
  sub.Request->RequestedMaxKeepAliveCount = 2;
  sub.Request->PublishingEnabled = true;
  sub.Run();
  uaPublish p(fClient.get());
  EXPECT_THROW(p.Run(100), uaConnectionException);
  HandlerLog h;
  uaPublish a(fClient.get());
  a.RunAsync(h.Handler(), nullptr, 100);
  ASSERT_TRUE(h.WaitFor(1));
  // Both answers come later and find nobody waiting.
  EXPECT_TRUE([&] {
    for (int i = 0; i < 100; ++i) {
      if (fClient->LastError().fError == uaErrNoHandler) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }());
  EXPECT_EQ(fClient->LastError().fReason,
            "no handler for object: " + std::to_string(uaPublishResponse::kObjNo));
  // The client goes on working.
  uaRead r(fClient.get());
  ReadOne(r, uaNodeId(2259u, 0));
  r.Run();
  EXPECT_TRUE(r.Response);
  // Once every thread of the client is joined, the handler has still run only once.
  fClient.reset();
  EXPECT_EQ(h.Count(), 1u);
}

TEST(ClientRequestsOffline, CallsWithoutConnectionFailWithTheirTexts) {
  TVaroUAClient c;
  uaRead r(&c);
  try {
    r.Run();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "UA Error Read: no response or not connected");
  }
  EXPECT_EQ(r.Error, uaBadServerNotConnected);
  try {
    r.RunSync();
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "UA Error RunSync Read: not connected");
  }
  try {
    r.RunAsync(nullptr);
    FAIL();
  } catch (const uaConnectionException& e) {
    EXPECT_STREQ(e.what(), "first connect to server");
  }
  try {
    uaRead nil(nullptr);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Client object is nil (not allowed)");
  }
}

TEST(ClientRequestsOffline, ServiceTableAndHandlers) {
  TVaroUAClient c;
  EXPECT_EQ(c.ServiceTableSize(), 79u);
  EXPECT_NO_THROW(c.RegisterHandler(uaReadResponse::kObjNo, nullptr));
  try {
    c.RegisterHandler(12345, nullptr);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Method RegisterHandler: UA Server number not found:12345");
  }
}

TEST(ClientRequestsOffline, RequestIdsAndStatusTexts) {
  TVaroUAClient c;
  // The first id of a new client is 2; ids never repeat in a row and stay positive.
  EXPECT_EQ(c.NextRequestId(), 2u);
  EXPECT_EQ(c.NextRequestId(), 3u);
  EXPECT_EQ(c.NextSessionNumber(), 1u);
  EXPECT_STREQ(
      TVaroUAClient::CreateException(0x80340000u).what(),
      "UA Error ($80340000) The node id refers to a node that does not exist in the server address space.");
  EXPECT_NO_THROW(c.CheckStatusCode(0));
  EXPECT_THROW(c.CheckStatusCode(0x40000000u), uaConnectionException);
  uaRead r(&c);
  EXPECT_NO_THROW(r.CheckStatusCode(0x00A00000u));                      // Good with info bits
  EXPECT_THROW(r.CheckStatusCode(0x40000000u), uaConnectionException);  // Uncertain
  EXPECT_EQ(c.HandleServiceFault(nullptr), uaBadRequestTimeout);
  uaServiceFault fault;
  fault.ResponseHeader->ServiceResult = 0x80010000u;
  EXPECT_EQ(c.HandleServiceFault(&fault), 0x80010000u);
  uaReadRequest notAResponse;
  EXPECT_EQ(c.HandleServiceFault(&notAResponse), uaBadRequestTimeout);
}

TEST(ClientRequestsOffline, ShortNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"uaReadRequest", "Read"},
      {"uaReadResponse", "Read"},
      {"uaCreateSessionRequest", "CreateSession"},
      {"uaServiceFault", "ServiceFault"},
      {"uaRequestResponse", "Response"},
      {"Plain", "Plain"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(uaShortName(in), out) << in;
  uaBrowseNextRequest b;
  EXPECT_EQ(uaShortName(b), "BrowseNext");
  EXPECT_EQ(uaClassName(b), "uaBrowseNextRequest");
}

}  // namespace
}  // namespace varo::ua
