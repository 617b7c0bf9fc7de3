// SPDX-License-Identifier: MPL-2.0
// Requests larger than the server's operation limits: the client learns the limits at the
// connect, sends Read, Write, Browse and Call in parts and merges the results in order, and
// halves a part the server still refuses as too large. Against a demo server that takes four
// operations per call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rewriting_proxy.h"
#include "support/demo_server.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client.h"
#include "ua/client/ua_client_services.h"
#include "ua/security/native_provider.h"

namespace varo::ua {
namespace {

using ::varo::test::DemoServer;

constexpr uint32_t kServerLimit = 4;
constexpr uaStatusCode uaBadNotWritable = 0x803B0000u;

class OperationLimits : public ::testing::Test {
 protected:
  static DemoServer& Server() {
    static DemoServer server([] {
      ::varo::test::DemoServerOptions o;
      o.loadCount = 12;
      o.maxNodesPerCall = kServerLimit;
      o.startTimeout = std::chrono::milliseconds(120000);
      return o;
    }());
    return server;
  }
  static void SetUpTestSuite() {
    if (::varo::test::DemoServerDisabled()) return;
    if (!::varo::test::EnsureDemoServer(Server())) return;
    RegisterNativeSecurityLib();
    sClient = std::make_unique<TVaroUAClient>();
    sClient->SetUrl(Server().Url());
    try {
      sClient->SetActive(true);
    } catch (const std::exception& e) {
      sConnectError = e.what();
      sClient.reset();
    }
  }
  static void TearDownTestSuite() { sClient.reset(); }

  void SetUp() override {
    VARO_REQUIRE_DEMO_SERVER(Server());
    ASSERT_TRUE(sClient && sClient->Active()) << "connect failed: " << sConnectError;
    sClient->SetOperationLimits(Learnt());
  }

  static TuaOperationLimits Learnt() {
    return {kServerLimit, kServerLimit, kServerLimit, kServerLimit, kServerLimit};
  }
  // Limits above the server's, as a client whose knowledge is out of date has them.
  static TuaOperationLimits TooLarge() { return {64, 64, 64, 64, 64}; }

  TVaroUAClient& Client() { return *sClient; }

  static std::unique_ptr<TVaroUAClient> sClient;
  static std::string sConnectError;
};
std::unique_ptr<TVaroUAClient> OperationLimits::sClient;
std::string OperationLimits::sConnectError;

// Load.0 .. Load.10 with an unknown node in the middle: 12 operations.
std::vector<std::string> ReadNodes() {
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    if (i == 6) ids.push_back("ns=1;s=Demo.NoSuchNode");
    ids.push_back("ns=1;s=Demo.Load." + std::to_string(i));
  }
  return ids;
}

void AddReads(uaRead& aCall, const std::vector<std::string>& aIds) {
  for (const std::string& id : aIds) {
    auto r = std::make_unique<uaReadValueId>();
    r->NodeId = std::make_unique<uaNodeId>(uaParseNodeId(id));
    r->AttributeId = 1;  // NodeId: each result names the node it belongs to
    aCall.Request->NodesToRead.push_back(std::move(r));
  }
}

// The result of reading the NodeId attribute of aId.
void ExpectReadResult(const uaDataValue* aValue, const std::string& aId, size_t aIndex) {
  ASSERT_NE(aValue, nullptr) << aIndex;
  if (aId.find("NoSuchNode") != std::string::npos) {
    EXPECT_EQ(aValue->StatusCode, uaBadNodeIdUnknown) << aIndex;
    return;
  }
  EXPECT_EQ(aValue->StatusCode, 0u) << aIndex;
  ASSERT_TRUE(aValue->Value) << aIndex;
  const auto* id = aValue->Value->GetIf<std::unique_ptr<uaNodeId>>();
  ASSERT_TRUE(id && *id) << aIndex;
  EXPECT_EQ((*id)->ToString(), aId) << aIndex;
}

// Each result in the place of its operation.
void ExpectReadResults(const uaReadResponse* aResponse, const std::vector<std::string>& aIds) {
  ASSERT_NE(aResponse, nullptr);
  ASSERT_EQ(aResponse->Results.size(), aIds.size());
  for (size_t i = 0; i < aIds.size(); ++i) ExpectReadResult(aResponse->Results[i].get(), aIds[i], i);
}

// The asynchronous form, waited for.
std::unique_ptr<uaReadResponse> ReadAsync(TVaroUAClient& aClient, const std::vector<std::string>& aIds,
                                          int& aHandlerCalls) {
  std::mutex lock;
  std::condition_variable cond;
  std::unique_ptr<TuaObj> answer;
  bool done = false;
  {
    uaRead call(&aClient);
    AddReads(call, aIds);
    call.RunAsync([&](uint32_t, std::unique_ptr<TuaObj> aResponse, std::shared_ptr<void>) {
      std::lock_guard l(lock);
      answer = std::move(aResponse);
      ++aHandlerCalls;
      done = true;
      cond.notify_all();
    });
  }
  std::unique_lock l(lock);
  EXPECT_TRUE(cond.wait_for(l, std::chrono::seconds(60), [&] { return done; }));
  auto* r = dynamic_cast<uaReadResponse*>(answer.get());
  if (r) answer.release();
  return std::unique_ptr<uaReadResponse>(r);
}

TEST(OperationLimitRanges, PartsCoverTheOperationsInOrder) {
  using R = std::vector<std::pair<size_t, size_t>>;
  const struct {
    size_t count;
    uint32_t limit;
    R ranges;
  } cases[] = {
      {0, 4, {{0, 0}}},  // an empty request still goes out, the server answers it
      {3, 0, {{0, 3}}},  // no limit: one request
      {4, 4, {{0, 4}}}, {9, 4, {{0, 4}, {4, 8}, {8, 9}}}, {3, 1, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uaSplitRanges(c.count, c.limit), c.ranges) << c.count << "/" << c.limit;
}

TEST_F(OperationLimits, LimitsAreReadAtTheConnect) {
  TVaroUAClient fresh;
  fresh.SetUrl(Server().Url());
  fresh.SetActive(true);
  EXPECT_EQ(fresh.OperationLimits(), Learnt());
  fresh.SetActive(false);
}

TEST_F(OperationLimits, ReadsInPartsKeepTheOrderInEverySchemeAndSplitLimits) {
  const std::vector<std::string> ids = ReadNodes();
  const TuaOperationLimits cases[] = {Learnt(), TooLarge()};
  for (const TuaOperationLimits& limits : cases) {
    SCOPED_TRACE(limits.MaxNodesPerRead);
    Client().SetOperationLimits(limits);
    for (bool listed : {false, true}) {
      uaRead call(&Client());
      AddReads(call, ids);
      if (listed)
        call.RunSync();
      else
        call.Run();
      ExpectReadResults(call.Response.get(), ids);
      // The request is whole again, as the caller built it.
      ASSERT_EQ(call.Request->NodesToRead.size(), ids.size());
      for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(call.Request->NodesToRead[i]->NodeId->ToString(), ids[i]);
    }
    // Refused parts were halved, and the client now keeps to the server's limit.
    EXPECT_LE(Client().OperationLimit(okRead), kServerLimit);
    EXPECT_GE(Client().OperationLimit(okRead), 1u);

    Client().SetOperationLimits(limits);
    int calls = 0;
    std::unique_ptr<uaReadResponse> r = ReadAsync(Client(), ids, calls);
    ExpectReadResults(r.get(), ids);
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(OperationLimits, WithoutSplittingTheServerRefusesTheRead) {
  // What the parts protect from: the whole request at once.
  Client().SetOperationLimits({});
  const std::vector<std::string> ids = ReadNodes();
  uaRead call(&Client());
  AddReads(call, {ids.begin(), ids.begin() + kServerLimit});
  call.RunSync();
  ExpectReadResults(call.Response.get(), {ids.begin(), ids.begin() + kServerLimit});
  // Five operations: refused once, then sent in halves.
  uaRead more(&Client());
  AddReads(more, {ids.begin(), ids.begin() + kServerLimit + 1});
  more.RunSync();
  ExpectReadResults(more.Response.get(), {ids.begin(), ids.begin() + kServerLimit + 1});
  EXPECT_EQ(Client().OperationLimit(okRead), 2u);
}

TEST_F(OperationLimits, WritesInPartsReportEachResultInItsPlace) {
  // Ten writes, a read-only variable among them; then the values read back.
  const std::vector<std::pair<std::string, uaVariant>> writes = [] {
    std::vector<std::pair<std::string, uaVariant>> w;
    w.emplace_back("ns=1;s=Demo.Static.Int16", uaVariant(int16_t{-16}));
    w.emplace_back("ns=1;s=Demo.Static.UInt16", uaVariant(uint16_t{16}));
    w.emplace_back("ns=1;s=Demo.Static.Int32", uaVariant(int32_t{-32}));
    w.emplace_back("ns=1;s=Demo.Static.UInt32", uaVariant(uint32_t{32}));
    w.emplace_back("ns=1;s=Demo.ReadOnly.Int32", uaVariant(int32_t{1}));
    w.emplace_back("ns=1;s=Demo.Static.Int64", uaVariant(int64_t{-64}));
    w.emplace_back("ns=1;s=Demo.Static.UInt64", uaVariant(uint64_t{64}));
    w.emplace_back("ns=1;s=Demo.Static.Double", uaVariant(6.5));
    w.emplace_back("ns=1;s=Demo.Static.Byte", uaVariant(uint8_t{8}));
    w.emplace_back("ns=1;s=Demo.Static.SByte", uaVariant(int8_t{-8}));
    return w;
  }();
  for (const TuaOperationLimits& limits : {Learnt(), TooLarge()}) {
    SCOPED_TRACE(limits.MaxNodesPerWrite);
    Client().SetOperationLimits(limits);
    uaWrite call(&Client());
    for (const auto& [id, value] : writes) {
      auto w = std::make_unique<uaWriteValue>();
      w->NodeId = std::make_unique<uaNodeId>(uaParseNodeId(id));
      w->AttributeId = 13;
      w->Value = std::make_unique<uaDataValue>(std::make_unique<uaVariant>(value));
      call.Request->NodesToWrite.push_back(std::move(w));
    }
    call.RunSync();
    ASSERT_TRUE(call.Response);
    ASSERT_EQ(call.Response->Results.size(), writes.size());
    for (size_t i = 0; i < writes.size(); ++i)
      EXPECT_EQ(call.Response->Results[i], i == 4 ? uaBadNotWritable : 0u) << writes[i].first;

    uaRead back(&Client());
    for (const auto& [id, value] : writes) {
      auto r = std::make_unique<uaReadValueId>();
      r->NodeId = std::make_unique<uaNodeId>(uaParseNodeId(id));
      r->AttributeId = 13;
      back.Request->NodesToRead.push_back(std::move(r));
    }
    back.RunSync();
    ASSERT_TRUE(back.Response);
    ASSERT_EQ(back.Response->Results.size(), writes.size());
    for (size_t i = 0; i < writes.size(); ++i) {
      if (i == 4) continue;
      ASSERT_TRUE(back.Response->Results[i]->Value) << writes[i].first;
      EXPECT_EQ(back.Response->Results[i]->Value->ToString(), writes[i].second.ToString()) << writes[i].first;
    }
  }
}

TEST_F(OperationLimits, BrowseInPartsGivesEachNodeItsOwnReferences) {
  const std::vector<std::string> nodes = {"i=84",
                                          "i=85",
                                          "i=86",
                                          "ns=1;s=Demo",
                                          "ns=1;s=Demo.Static",
                                          "ns=1;s=Demo.Load",
                                          "ns=1;s=Demo.Methods",
                                          "i=2253",
                                          "ns=1;s=Demo.Static.Array"};
  auto browse = [&](const std::vector<std::string>& aNodes) {
    uaBrowse call(&Client());
    for (const std::string& n : aNodes) {
      auto d = std::make_unique<uaBrowseDescription>();
      d->NodeId = std::make_unique<uaNodeId>(uaParseNodeId(n));
      d->BrowseDirection = std::make_unique<uaBrowseDirection>(0);
      d->ReferenceTypeId = std::make_unique<uaNodeId>(uaHierarchicalReferences, 0);
      d->IncludeSubtypes = true;
      d->ResultMask = uaBrowseResultAll;
      call.Request->NodesToBrowse.push_back(std::move(d));
    }
    call.RunSync();
    EXPECT_TRUE(call.Response);
    std::vector<std::vector<std::string>> targets;
    if (!call.Response) return targets;
    EXPECT_EQ(call.Response->Results.size(), aNodes.size());
    for (const auto& r : call.Response->Results) {
      EXPECT_EQ(r->StatusCode, 0u);
      targets.emplace_back();
      for (const auto& ref : r->References) targets.back().push_back(ref->NodeId->NodeId.ToString());
    }
    return targets;
  };
  for (const TuaOperationLimits& limits : {Learnt(), TooLarge()}) {
    SCOPED_TRACE(limits.MaxNodesPerBrowse);
    Client().SetOperationLimits(limits);
    const auto together = browse(nodes);
    ASSERT_EQ(together.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(together[i], browse({nodes[i]})[0]) << nodes[i];
      EXPECT_FALSE(together[i].empty()) << nodes[i];
    }
  }
}

TEST_F(OperationLimits, MethodCallsInPartsReturnTheirOwnOutputs) {
  for (const TuaOperationLimits& limits : {Learnt(), TooLarge()}) {
    SCOPED_TRACE(limits.MaxNodesPerMethodCall);
    Client().SetOperationLimits(limits);
    uaCall call(&Client());
    constexpr int kCalls = 9;
    for (int i = 0; i < kCalls; ++i) {
      auto m = std::make_unique<uaCallMethodRequest>();
      m->ObjectId = std::make_unique<uaNodeId>(uaParseNodeId("ns=1;s=Demo.Methods"));
      m->MethodId = std::make_unique<uaNodeId>(uaParseNodeId("ns=1;s=Demo.Methods.Add"));
      m->InputArguments.push_back(std::make_unique<uaVariant>(double(i)));
      m->InputArguments.push_back(std::make_unique<uaVariant>(0.5));
      call.Request->MethodsToCall.push_back(std::move(m));
    }
    call.RunSync();
    ASSERT_TRUE(call.Response);
    ASSERT_EQ(call.Response->Results.size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
      const auto& r = call.Response->Results[i];
      EXPECT_EQ(r->StatusCode, 0u) << i;
      ASSERT_EQ(r->OutputArguments.size(), 1u) << i;
      ASSERT_NE(r->OutputArguments[0]->GetIf<double>(), nullptr) << i;
      EXPECT_EQ(*r->OutputArguments[0]->GetIf<double>(), i + 0.5) << i;
    }
  }
}

// A part that fails after others were done: the done parts keep their results (on a real
// server, monitored items created and values written), and the operations the failed part
// left undone report why, each in its place. A synchronous call stops at the failed part; the
// parts of an asynchronous one are all out already. The relay in front of the server spoils
// the second Read answer it sees.
TEST_F(OperationLimits, APartThatFailsLeavesTheOtherPartsTheirResults) {
  ::varo::ua::test::RewritingProxy proxy(Server().Port());
  TVaroUAClient client;
  client.SetUrl(proxy.Url());
  client.SetTimeout(1500);
  ASSERT_NO_THROW(client.SetActive(true));
  client.SetOperationLimits(Learnt());
  const std::vector<std::string> ids = ReadNodes();

  constexpr uaStatusCode uaBadOutOfMemory = 0x80030000u;
  enum class Scheme { Run, RunSync, RunAsync };
  const struct {
    const char* name;
    bool drop;  // no answer at all, or a ServiceFault
    uaStatusCode expected;
  } faults[] = {{"ServiceFault", false, uaBadOutOfMemory}, {"no answer", true, uaBadRequestTimeout}};
  for (const auto& fault : faults) {
    for (Scheme scheme : {Scheme::Run, Scheme::RunSync, Scheme::RunAsync}) {
      SCOPED_TRACE(std::string(fault.name) + " " + std::to_string(static_cast<int>(scheme)));
      std::atomic<int> answers{0};
      proxy.SetHook([&](std::unique_ptr<TuaObj> aObj) -> std::unique_ptr<TuaObj> {
        auto* r = dynamic_cast<uaReadResponse*>(aObj.get());
        if (!r || ++answers != 2) return aObj;
        if (fault.drop) return nullptr;
        auto f = std::make_unique<uaServiceFault>();
        f->ResponseHeader->RequestHandle = r->ResponseHeader->RequestHandle;
        f->ResponseHeader->ServiceResult = uaBadOutOfMemory;
        return f;
      });
      std::unique_ptr<uaReadResponse> response;
      if (scheme == Scheme::RunAsync) {
        int calls = 0;
        response = ReadAsync(client, ids, calls);
        EXPECT_EQ(calls, 1);
      } else {
        uaRead call(&client);
        AddReads(call, ids);
        if (scheme == Scheme::Run) {
          ASSERT_NO_THROW(call.Run());
        } else {
          ASSERT_NO_THROW(call.RunSync());
        }
        response = std::move(call.Response);
      }
      proxy.ClearHook();
      ASSERT_TRUE(response);
      ASSERT_EQ(response->Results.size(), ids.size());
      EXPECT_EQ(response->ResponseHeader->ServiceResult, 0u);
      // Which part failed: the second for a synchronous call, which then sends no more.
      size_t failed = 0;
      for (size_t i = 0; i < ids.size(); ++i) {
        const uaDataValue* v = response->Results[i].get();
        ASSERT_NE(v, nullptr) << i;
        if (v->StatusCode == fault.expected) {
          ++failed;
          if (scheme != Scheme::RunAsync) {
            EXPECT_GE(i, kServerLimit);
          }
          continue;
        }
        ExpectReadResult(v, ids[i], i);
      }
      EXPECT_EQ(failed, scheme == Scheme::RunAsync ? kServerLimit : ids.size() - kServerLimit);
    }
  }
  // The channel went on through it all.
  EXPECT_TRUE(client.Active());
  EXPECT_EQ(client.ReadNodeAttributeAsVariant("ns=1;s=Demo.ReadOnly.Int32", attrValue).toInt64(), 42);
}

// The answers a split request keeps are bounded: kSplitHeldMessages messages at the channel's
// receive limit. With that limit lowered to 8 KiB (128 KiB for the parts), a Read of 32 values
// of 6,000 bytes in parts of one: each part fits, their sum does not. The parts answered first
// keep their values and the rest report BadResponseTooLarge; a synchronous call then sends no
// more parts (the relay counts the server's Read answers). At the session's limit the same
// Read is answered whole, part by part.
TEST_F(OperationLimits, SplitRequestsHoldNoMoreAnswersThanTheirBudget) {
  const std::string node = "ns=1;s=Demo.Static.ByteString";
  constexpr size_t kValueSize = 6000;
  constexpr size_t kReads = 32;
  constexpr uint32_t kLowLimit = 8192;
  const ByteArray big(kValueSize, 0x5A);

  auto write = [&](std::unique_ptr<uaVariant> aValue) {
    uaWrite w(&Client());
    auto v = std::make_unique<uaWriteValue>();
    v->NodeId = std::make_unique<uaNodeId>(uaParseNodeId(node));
    v->AttributeId = 13;
    v->Value = std::make_unique<uaDataValue>(std::move(aValue));
    w.Request->NodesToWrite.push_back(std::move(v));
    w.RunSync();
    ASSERT_TRUE(w.Response);
    ASSERT_EQ(w.Response->Results.size(), 1u);
    EXPECT_EQ(w.Response->Results[0], 0u);
  };
  uaRead before(&Client());
  AddReads(before, {node});
  before.Request->NodesToRead[0]->AttributeId = 13;
  before.RunSync();
  ASSERT_TRUE(before.Response && before.Response->Results.size() == 1 && before.Response->Results[0]->Value);
  std::unique_ptr<uaVariant> original = std::move(before.Response->Results[0]->Value);
  write(std::make_unique<uaVariant>(big));
  struct TRestore {
    std::function<void()> Run;
    ~TRestore() { Run(); }
  } restore{[&] { write(std::move(original)); }};

  ::varo::ua::test::RewritingProxy proxy(Server().Port());
  std::atomic<int> answers{0};
  proxy.SetHook([&](std::unique_ptr<TuaObj> aObj) {
    if (dynamic_cast<uaReadResponse*>(aObj.get())) ++answers;
    return aObj;
  });
  ::varo::ua::test::HooksClearedAtExit unhook(proxy);

  enum class Scheme { Run, RunSync, RunAsync };
  const struct {
    const char* name;
    uint32_t receiveLimit;  // 0: the session's
  } cases[] = {{"session limit", 0}, {"8 KiB limit", kLowLimit}};
  for (const auto& c : cases) {
    TVaroUAClient client;
    client.SetUrl(proxy.Url());
    ASSERT_NO_THROW(client.SetActive(true));
    client.SetOperationLimits({1, 1, 1, 1, 1});
    if (c.receiveLimit != 0) client.Stack().TcpChannel().LimitReceiveMessageSize(c.receiveLimit);
    const size_t budget = kSplitHeldMessages * client.Stack().TcpChannel().ReceiveMaxMessageSize();

    for (Scheme scheme : {Scheme::Run, Scheme::RunSync, Scheme::RunAsync}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(scheme)));
      answers = 0;
      std::unique_ptr<uaReadResponse> response;
      uaRead call(&client);
      for (size_t i = 0; i < kReads; ++i) AddReads(call, {node});
      for (auto& r : call.Request->NodesToRead) r->AttributeId = 13;
      if (scheme == Scheme::RunAsync) {
        std::mutex lock;
        std::condition_variable cond;
        std::unique_ptr<TuaObj> answer;
        bool done = false;
        call.RunAsync([&](uint32_t, std::unique_ptr<TuaObj> aResponse, std::shared_ptr<void>) {
          std::lock_guard l(lock);
          answer = std::move(aResponse);
          done = true;
          cond.notify_all();
        });
        std::unique_lock l(lock);
        ASSERT_TRUE(cond.wait_for(l, std::chrono::seconds(60), [&] { return done; }));
        if (auto* r = dynamic_cast<uaReadResponse*>(answer.get())) {
          answer.release();
          response.reset(r);
        }
      } else if (scheme == Scheme::Run) {
        ASSERT_NO_THROW(call.Run());
        response = std::move(call.Response);
      } else {
        ASSERT_NO_THROW(call.RunSync());
        response = std::move(call.Response);
      }
      ASSERT_TRUE(response);
      ASSERT_EQ(response->Results.size(), kReads);
      EXPECT_EQ(response->ResponseHeader->ServiceResult, 0u);

      size_t kept = 0;
      size_t firstRefused = kReads;
      for (size_t i = 0; i < kReads; ++i) {
        const uaDataValue* v = response->Results[i].get();
        ASSERT_NE(v, nullptr) << i;
        if (v->StatusCode == uaBadResponseTooLarge) {
          firstRefused = std::min(firstRefused, i);
          EXPECT_FALSE(v->Value) << i;
          continue;
        }
        ASSERT_EQ(v->StatusCode, 0u) << i;
        ASSERT_TRUE(v->Value) << i;
        const auto* bytes = v->Value->GetIf<ByteArray>();
        ASSERT_NE(bytes, nullptr) << i;
        EXPECT_EQ(*bytes, big) << i;
        ++kept;
      }
      if (c.receiveLimit == 0) {
        EXPECT_EQ(kept, kReads);  // 32 parts of 6 KB: far below 16 MiB
      } else {
        // Parts were kept while below the budget: at least budget / limit of them, and no
        // more than one past what the budget holds of 6,000-byte values.
        EXPECT_GE(kept * kLowLimit, budget);
        EXPECT_LT((kept - 1) * kValueSize, budget);
        EXPECT_LT(kept, kReads);
      }
      if (scheme != Scheme::RunAsync) {
        // In order, and the parts past the budget never went to the server.
        EXPECT_EQ(firstRefused, kept);
        EXPECT_EQ(answers.load(), static_cast<int>(kept));
      }
    }
    // The channel went on.
    EXPECT_TRUE(client.Active());
    EXPECT_EQ(client.ReadNodeAttributeAsVariant("ns=1;s=Demo.ReadOnly.Int32", attrValue).toInt64(), 42);
  }
}

}  // namespace
}  // namespace varo::ua
