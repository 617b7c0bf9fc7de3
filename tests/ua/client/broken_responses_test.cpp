// SPDX-License-Identifier: MPL-2.0
// The node helpers against responses a well-behaved server does not send: result arrays
// shorter than the request, no result at all, a missing response, method results whose
// status is bad without any argument to blame, and endless continuation points. Each is a
// failure with a message, never a read past the end. The demo server answers; a relay in
// between changes its answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/strings.h"
#include "rewriting_proxy.h"
#include "support/demo_server.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client.h"
#include "ua/client/ua_client_services.h"

namespace varo::ua {
namespace {

using ::varo::test::DemoServer;
using ::varo::ua::test::RewritingProxy;

// The response as type T, or null.
template <class T>
T* As(std::unique_ptr<TuaObj>& aObj) {
  return dynamic_cast<T*>(aObj.get());
}

class BrokenResponses : public ::testing::Test {
 protected:
  void SetUp() override {
    VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
    fProxy = std::make_unique<RewritingProxy>(DemoServer::Shared().Port());
    fClient = std::make_unique<TVaroUAClient>();
    fClient->SetUrl(fProxy->Url());
    fClient->SetTimeout(5000);
    ASSERT_NO_THROW(fClient->SetActive(true));
    ASSERT_TRUE(fClient->Active());
  }
  void TearDown() override {
    fClient.reset();
    fProxy.reset();
  }

  // Every response of type T goes through aChange first.
  template <class T>
  void Change(std::function<void(T&)> aChange) {
    fProxy->SetHook([aChange](std::unique_ptr<TuaObj> aObj) {
      if (T* r = As<T>(aObj)) aChange(*r);
      return aObj;
    });
  }

  template <class F>
  void ExpectFailure(const char* aWhat, F&& aCall, const std::string& aStart) {
    try {
      aCall();
      ADD_FAILURE() << aWhat << ": no exception";
    } catch (const EVaroError& e) {
      EXPECT_TRUE(StartsWith(e.what(), aStart)) << aWhat << ": " << e.what();
    }
  }

  std::unique_ptr<RewritingProxy> fProxy;
  std::unique_ptr<TVaroUAClient> fClient;
};

TEST_F(BrokenResponses, ShortReadResultsFail) {
  Change<uaReadResponse>([](uaReadResponse& r) {
    if (!r.Results.empty()) r.Results.resize(r.Results.size() - 1);
  });
  ExpectFailure(
      "ReadNode", [&] { fClient->ReadNode("ns=1;s=Demo.Static.Int32"); },
      "ERROR: can not read attributes: 26 results for 27 values");
  ExpectFailure(
      "ReadNodeAttributes",
      [&] {
        fClient->ReadNodeAttributes({"ns=1;s=Demo.Static.Int32", "i=85"}, {attrValue, attrBrowseName});
      },
      "ERROR: can not read attributes: 3 results for 4 values");
  ExpectFailure(
      "ReadNodeAttribute", [&] { fClient->ReadNodeAttribute("ns=1;s=Demo.Static.Int32", attrValue); },
      "ERROR: can not read attributes: 0 results for 1 values");
  ExpectFailure(
      "ReadNodeAttributeAsVariant",
      [&] { fClient->ReadNodeAttributeAsVariant("ns=1;s=Demo.Static.Int32", attrValue); },
      "ERROR: can not read attributes");
  ExpectFailure(
      "GetNamespaceIndex", [&] { fClient->GetNamespaceIndex("urn:x"); }, "ERROR: can not read attributes");

  // With the answers whole again, the same client goes on.
  fProxy->ClearHook();
  EXPECT_EQ(fClient->ReadNodeAttributeAsVariant("ns=1;s=Demo.ReadOnly.Int32", attrValue).toInt64(), 42);
}

TEST_F(BrokenResponses, ShortWriteResultsFail) {
  Change<uaWriteResponse>([](uaWriteResponse& r) { r.Results.clear(); });
  ExpectFailure(
      "WriteNodeAttribute",
      [&] {
        fClient->WriteNodeAttribute("ns=1;s=Demo.Static.Int32", attrValue, uaVariant(int32_t{-123456}));
      },
      "ERROR: can not write attributes: 0 results for 1 values");
  // The writes do reach the server: they write the values the nodes start with, so the other
  // cases of this binary still find them.
  const uaDataValue v(std::make_unique<uaVariant>(int32_t{-123456}));
  ExpectFailure(
      "WriteNodeAttributes",
      [&] {
        fClient->WriteNodeAttributes({"ns=1;s=Demo.Static.Int32", "ns=1;s=Demo.ReadOnly.Int32"}, {attrValue},
                                     {&v, &v});
      },
      "ERROR: can not write attributes: 0 results for 2 values");
  // Fewer values than attributes is the caller's mistake, refused before anything is sent.
  ExpectFailure(
      "WriteNodeAttributes with too few values",
      [&] {
        fClient->WriteNodeAttributes({"ns=1;s=Demo.Static.Int32", "ns=1;s=Demo.Static.Int16"}, {attrValue},
                                     {&v});
      },
      "ERROR: can not write attributes: 1 values for 2 attributes");
}

TEST_F(BrokenResponses, MethodResultsFail) {
  const uaVariant a(1.0), b(2.0);
  auto call = [&] { return fClient->MethodCall("ns=1;s=Demo.Methods", "ns=1;s=Demo.Methods.Add", {&a, &b}); };
  const struct {
    const char* name;
    std::function<void(uaCallResponse&)> change;
    std::string start;
  } cases[] = {
      {"no result", [](uaCallResponse& r) { r.Results.clear(); }, "ERROR: can not call method"},
      {"BadInvalidArgument without argument results",
       [](uaCallResponse& r) {
         r.Results[0]->StatusCode = uaBadInvalidArgument;
         r.Results[0]->InputArgumentResults.clear();
       },
       "UA Error ($80ab0000)"},
      {"BadInvalidArgument with only good argument results",
       [](uaCallResponse& r) {
         r.Results[0]->StatusCode = uaBadInvalidArgument;
         r.Results[0]->InputArgumentResults = {0, 0};
       },
       "UA Error ($80ab0000)"},
      {"BadInvalidArgument blaming the second argument",
       [](uaCallResponse& r) {
         r.Results[0]->StatusCode = uaBadInvalidArgument;
         r.Results[0]->InputArgumentResults = {0, 0x80740000u};
       },
       "UA Error ($80740000)"},
      {"other bad status", [](uaCallResponse& r) { r.Results[0]->StatusCode = 0x80750000u; },
       "UA Error ($80750000)"},
      {"uncertain status", [](uaCallResponse& r) { r.Results[0]->StatusCode = 0x40000000u; },
       "UA Error ($40000000)"},
  };
  for (const auto& c : cases) {
    Change<uaCallResponse>([&c](uaCallResponse& r) {
      if (!r.Results.empty() && r.Results[0]) c.change(r);
    });
    ExpectFailure(c.name, call, c.start);
  }
  fProxy->ClearHook();
  const auto out = call();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->ToString(), "3");
}

TEST_F(BrokenResponses, BrowseWithoutResultFails) {
  Change<uaBrowseResponse>([](uaBrowseResponse& r) { r.Results.clear(); });
  ExpectFailure(
      "BrowseAll", [&] { BrowseAll(*fClient, uaNodeId("Demo", 1)); },
      "ERROR: can not browse ns=1;s=Demo: no result");
  ExpectFailure(
      "MethodsGet", [&] { fClient->MethodsGet("ns=1;s=Demo.Methods"); }, "ERROR: can not browse");
  ExpectFailure(
      "MethodGetParent", [&] { fClient->MethodGetParent("ns=1;s=Demo.Methods.Add"); },
      "ERROR: can not browse");
}

// A server that keeps handing out a continuation point, with no reference, one reference or
// many on every page: the browse gives up and releases the point (the last call).
TEST_F(BrokenResponses, EndlessContinuationPointsAreGivenUpAndReleased) {
  struct Case {
    size_t perPage;  // references in each BrowseNext answer
    int nextCalls;
    const char* message;
  };
  // The first page holds the 1000 references the server gives per node; then 5000 a page.
  const size_t pagesToTheCap = (kMaxBrowseReferences - 1000) / 5000 + 1;
  for (const Case& c :
       {Case{0, 3 + 1, "the server sends continuation points without references"},
        Case{1, 1000 + 1, "the server sends continuation points without end"},
        Case{5000, static_cast<int>(pagesToTheCap) + 1, "the server sends more than 200000 references"}}) {
    SCOPED_TRACE(c.message);
    std::atomic<int> nextCalls{0};
    const test::HooksClearedAtExit clearHooks(*fProxy);
    fProxy->SetHook([&](std::unique_ptr<TuaObj> aObj) {
      if (auto* r = As<uaBrowseNextResponse>(aObj)) {
        ++nextCalls;
        for (auto& res : r->Results) {
          if (!res) continue;
          res->StatusCode = 0;
          res->References.clear();
          for (size_t i = 0; i < c.perPage; ++i)
            res->References.push_back(std::make_unique<uaReferenceDescription>());
          res->ContinuationPoint = {1, 2, 3};
        }
      }
      return aObj;
    });
    ExpectFailure(
        "BrowseAll", [&] { BrowseAll(*fClient, uaNodeId("Demo.Big", 1)); },
        std::string("ERROR: can not browse ns=1;s=Demo.Big: ") + c.message);
    EXPECT_EQ(nextCalls.load(), c.nextCalls);
  }
}

// A session time-out that is no usable number of milliseconds does not turn the session's
// keep-alive into a stream of reads: the session is kept as if the time asked for was granted.
TEST_F(BrokenResponses, ASessionTimeoutOutOfRangeIsNoReadStorm) {
  fClient->SetActive(false);
  fClient->SetKeepAlive(0);  // no status reads of its own
  std::atomic<int> reads{0};
  for (const double timeout : {std::nan(""), HUGE_VAL, 1e300}) {
    SCOPED_TRACE(timeout);
    fProxy->SetHook([&](std::unique_ptr<TuaObj> aObj) -> std::unique_ptr<TuaObj> {
      if (auto* r = As<uaCreateSessionResponse>(aObj)) r->RevisedSessionTimeout = timeout;
      if (As<uaReadResponse>(aObj)) ++reads;
      return aObj;
    });
    ASSERT_NO_THROW(fClient->SetActive(true));
    const int before = reads.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LE(reads.load() - before, 1);
    EXPECT_EQ(fClient->ReadNodeAttributeAsVariant("ns=1;s=Demo.ReadOnly.Int32", attrValue).toInt64(), 42);
    fClient->SetActive(false);
  }
}

TEST_F(BrokenResponses, MissingResponseFailsWhenTheClientDisconnects) {
  // A time-out far beyond the waits below: only the disconnect can end the read in time.
  fClient->SetTimeout(120000);
  fProxy->SetHook([](std::unique_ptr<TuaObj> aObj) -> std::unique_ptr<TuaObj> {
    if (As<uaReadResponse>(aObj)) return nullptr;
    return aObj;
  });
  auto read = std::async(std::launch::async, [&] {
    try {
      fClient->ReadNodeAttributes({"ns=1;s=Demo.Static.Int32"}, {attrValue});
      return std::string("no exception");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  // Wait until the request is out and its answer was swallowed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fProxy->Dropped() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(fProxy->Dropped(), 1);
  fClient->SetActive(false);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the read still waits";
  const std::string text = read.get();
  EXPECT_NE(text, "no exception");
  EXPECT_EQ(text.find("Timeout"), std::string::npos) << text;
  EXPECT_NE(text.find("$80AE0000"), std::string::npos) << text;
}

// The connection is lost while the session is being closed: the disconnect ends at once, with
// the loss as the reason, not when the CloseSession times out.
TEST_F(BrokenResponses, ConnectionLostWhileClosingTheSessionEndsTheWaitAtOnce) {
  std::mutex logLock;
  std::vector<std::string> log;
  fClient->OnLog = [&](TVaroUAClient&, int aSeverity, uint32_t aType, const std::string& aText,
                       const TuaObj*) {
    std::lock_guard l(logLock);
    log.push_back(IntToStr(aSeverity) + "/" + UIntToStr(aType) + " " + aText);
  };
  fProxy->SetCloseIf(
      [](const TuaObj& aResponse) { return aResponse.ObjNo == uaCloseSessionResponse::kObjNo; });
  fClient->SetActive(false);
  EXPECT_FALSE(fClient->Active());
  {
    std::lock_guard l(logLock);
    const auto failure = std::find_if(log.begin(), log.end(), [](const std::string& aLine) {
      return StartsWith(aLine, "4/5 ") && aLine.find("CloseSession") != std::string::npos;
    });
    ASSERT_NE(failure, log.end()) << "the CloseSession failure was not logged";
    EXPECT_EQ(failure->find("Timeout"), std::string::npos) << *failure;
    EXPECT_NE(failure->find("closed"), std::string::npos) << *failure;
  }
  // A new connect works as before.
  fProxy->SetCloseIf(nullptr);
  ASSERT_NO_THROW(fClient->SetActive(true));
  EXPECT_TRUE(fClient->Active());
}

// Without security a password is encrypted with the key of the endpoint's certificate. When
// the endpoint has none, or one that does not load, the key of the server met before is
// still in the client: the connect fails before the password goes out with it.
TEST_F(BrokenResponses, APasswordIsEncryptedOnlyWithTheEndpointsOwnKey) {
  fClient->SetActive(false);
  fClient->UserLogin().SetUser("demo", "demo-password");
  ASSERT_NO_THROW(fClient->SetActive(true));  // this endpoint's key now in the client
  fClient->SetActive(false);
  const std::pair<const char*, ByteArray> cases[] = {
      {"no certificate", {}},
      {"not a certificate", ByteArray{0x30, 0x03, 0x02, 0x01, 0x01}},
  };
  for (const auto& c : cases) {
    const char* what = c.first;
    Change<uaGetEndpointsResponse>([certificate = c.second](uaGetEndpointsResponse& r) {
      for (auto& e : r.Endpoints)
        if (e) e->ServerCertificate = certificate;
    });
    ExpectFailure(
        what, [&] { fClient->SetActive(true); }, "The server ");
    EXPECT_FALSE(fClient->Active()) << what;
  }
}
}  // namespace
}  // namespace varo::ua
