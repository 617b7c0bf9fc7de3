// SPDX-License-Identifier: MPL-2.0
// The UA link's publishing loop where a plain run does not take it: a main thread that runs
// no event loop for several subscription lifetimes, notifications of a deleted group that
// arrive after it is gone, a lost notification message that the server can no longer
// republish or that only keep-alives follow. Against the node-opcua demo server, through a
// relay that watches or rewrites its answers. The binary's environment (ualink_test.cpp)
// installs the main thread's event loop and registers the link.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/main_thread.h"
#include "core/varo_da.h"
#include "platform/strings.h"
#include "support/demo_server.h"
#include "ua/client/rewriting_proxy.h"
#include "ua/encoding/binary_codec.h"
#include "ualink/ua_connection.h"
#include "ualink/ua_group.h"
#include "ualink/ua_publisher.h"

namespace varo::ualink {
namespace {

using core::TVaroDAClient;
using core::TVaroGroup;
using core::TVaroItem;
using core::TVaroItemList;
using test::DemoServer;
using namespace std::chrono_literals;

// Generous: the limits only say "no hang" on a loaded machine.
constexpr auto kWait = 60s;

std::string Demo(const std::string& aId) {
  return "ns=1;s=Demo." + aId;
}

const ua::uaPublishResponse* AsPublish(const ua::TuaObj& aObj) {
  return dynamic_cast<const ua::uaPublishResponse*>(&aObj);
}

bool HasData(const ua::uaPublishResponse* aResp) {
  return aResp && aResp->NotificationMessage && !aResp->NotificationMessage->NotificationData.empty();
}

// The values of the data changes of a Publish response, in order.
std::vector<int64_t> ValuesOf(const ua::uaPublishResponse& aResp) {
  std::vector<int64_t> out;
  if (!aResp.NotificationMessage) return out;
  for (const auto& ext : aResp.NotificationMessage->NotificationData) {
    if (!ext || ext->ObjNo() != kDataChangeNotificationId) continue;
    ua::uaDataChangeNotification dcn;
    ua::TExtensionObjReader::ReadObject(*ext, dcn);
    for (const auto& mi : dcn.MonitoredItems)
      if (mi && mi->Value) out.push_back(mi->Value->ValueToVariant().toInt64());
  }
  return out;
}

// A client that counts server shutdowns and keeps the link's log entries.
class WatchedClient : public TVaroDAClient {
 public:
  WatchedClient() {
    OnLog = [this](core::TVaroClient*, core::TVaroLogMsg& m) { logs.push_back(m); };
  }
  void HandleMsg(core::TVaroMsg& Msg) override {
    if (Msg.MsgId == core::msgServerShutdown) ++shutdowns;
    TVaroDAClient::HandleMsg(Msg);
  }
  // The entries with a bad status as their type.
  std::vector<std::string> BadLogs() const {
    std::vector<std::string> out;
    for (const core::TVaroLogMsg& m : logs)
      if ((m.LogType & 0x80000000u) != 0) out.push_back(m.Msg);
    return out;
  }
  std::string LogText() const {
    std::string all;
    for (const core::TVaroLogMsg& m : logs) all += m.Msg + "\n";
    return all;
  }
  // An entry of the type whose text starts with aStart.
  bool Logged(uint32_t aType, const std::string& aStart) const {
    return std::any_of(logs.begin(), logs.end(), [&](const core::TVaroLogMsg& m) {
      return m.LogType == aType && StartsWith(m.Msg, aStart);
    });
  }
  int shutdowns = 0;
  std::vector<core::TVaroLogMsg> logs;
};

// A client of the demo server through a relay; one server per fixture class.
class UALinkPublishing : public ::testing::Test {
 protected:
  void SetUp() override {
    VARO_REQUIRE_DEMO_SERVER(Server());
    loop = std::dynamic_pointer_cast<core::TVaroEventLoop>(core::MainThread());
    ASSERT_NE(loop, nullptr) << "the binary's environment installs the event loop";
    proxy = std::make_unique<ua::test::RewritingProxy>(Server().Port());
  }
  void TearDown() override {
    if (client) client->SetActive(false);
    client.reset();
    proxy.reset();
  }
  virtual DemoServer& Server() {
    static DemoServer shared([] {
      test::DemoServerOptions o;
      o.loadCount = 10;
      o.startTimeout = std::chrono::milliseconds(120000);
      return o;
    }());
    return shared;
  }

  bool RunUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout = kWait) {
    return loop->RunUntil(aDone, aTimeout);
  }
  WatchedClient& ConnectThroughRelay() {
    client = std::make_unique<WatchedClient>();
    client->SetServerName(proxy->Url());
    client->SetLogLevel(1);
    client->SetActive(true);
    return *client;
  }
  TVaroUADAConnection& Link() {
    return *dynamic_cast<TVaroUADAConnection*>(client->Connection()->GetObject());
  }
  TVaroGroup& AddGroup(const std::string& aName, int32_t aRate) {
    client->OPCGroupDefault().UpdateRate = aRate;
    return client->OPCGroups().Add(aName, true, true);
  }
  static TVaroUADAGroup& LinkGroup(TVaroGroup& aGroup) {
    return *dynamic_cast<TVaroUADAGroup*>(aGroup.IGroup()->GetObject());
  }

  std::shared_ptr<core::TVaroEventLoop> loop;
  std::unique_ptr<ua::test::RewritingProxy> proxy;
  std::unique_ptr<WatchedClient> client;
};

// ---------------------------------------------------------------------------------------
// A busy main thread

// A server that ends a subscription three seconds after its last Publish request: a loop
// that waited for the main thread would lose its subscription while the main thread is busy.
class UALinkShortLifetime : public UALinkPublishing {
 protected:
  static constexpr uint32_t kLifetimeMs = 3000;
  DemoServer& Server() override {
    static DemoServer shared([] {
      test::DemoServerOptions o;
      o.loadCount = 10;
      o.maxSubscriptionLifetimeMs = kLifetimeMs;
      o.startTimeout = std::chrono::milliseconds(120000);
      return o;
    }());
    return shared;
  }
};

// The main thread sleeps (a modal dialog, a slow synchronous call) for three lifetimes of the
// subscription. Publish requests go on from the client's threads; the data changes wait in
// the message queue and then arrive, each one the server sent and in its order.
// The Publish time-out follows the rate and keep-alive count the server revised, up to the
// cap, however large the server's numbers are.
TEST(UAPublisher, ThePublishTimeOutStaysWithinItsCapForAnyRevisedNumbers) {
  ua::TVaroUAClient client;
  struct Case {
    int32_t rate;
    uint32_t keepAlive;
    int expected;  // with two requests in flight: rate x count x (3 + 2)
  };
  const Case cases[] = {
      {1000, 10, 50000},
      {500, 0, kDefaultPublishTimeout},
      {INT32_MAX, 1, kDefaultPublishTimeout},
      {INT32_MAX, 900000000u, kDefaultPublishTimeout},
      {INT32_MAX, UINT32_MAX, kDefaultPublishTimeout},
  };
  for (const Case& c : cases) {
    TuaPublisher publisher(client, nullptr);
    publisher.AddSubscription(1, 1, true, true, c.rate, c.keepAlive);
    EXPECT_EQ(publisher.PublishTimeout(), c.expected) << c.rate << " x " << c.keepAlive;
  }
}

TEST_F(UALinkShortLifetime, ABlockedMainThreadDelaysDataChangesButNeverStopsPublishing) {
  // What the server sends, as the relay passes it on. (The hook may run until the relay is
  // gone, after the test body: it holds what it fills.)
  struct Tap {
    std::mutex m;
    std::vector<int64_t> sent;
    double revisedInterval = 0;
    uint32_t revisedLifetime = 0;
    std::vector<uint32_t> faults;
    int statusChanges = 0;
  };
  auto tap = std::make_shared<Tap>();
  proxy->SetHook([tap](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    std::lock_guard l(tap->m);
    if (const auto* c = dynamic_cast<const ua::uaCreateSubscriptionResponse*>(r.get())) {
      tap->revisedInterval = c->RevisedPublishingInterval;
      tap->revisedLifetime = c->RevisedLifetimeCount;
    }
    if (dynamic_cast<const ua::uaServiceFault*>(r.get())) tap->faults.push_back(ServiceResultOf(r.get()));
    if (const ua::uaPublishResponse* p = AsPublish(*r)) {
      if (ServiceResultOf(p) != 0) tap->faults.push_back(ServiceResultOf(p));
      if (HasData(p)) {
        for (const auto& ext : p->NotificationMessage->NotificationData)
          if (ext && ext->ObjNo() == kStatusChangeNotificationId) ++tap->statusChanges;
        const std::vector<int64_t> values = ValuesOf(*p);
        tap->sent.insert(tap->sent.end(), values.begin(), values.end());
      }
    }
    return r;
  });
  auto sentCount = [&] {
    std::lock_guard l(tap->m);
    return tap->sent.size();
  };

  ConnectThroughRelay();
  TVaroGroup& g = AddGroup("busy", 100);
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  ASSERT_EQ(counter.LastError, 0);
  const uint32_t subId = LinkGroup(g).SubscriptionId();
  std::vector<int64_t> seen;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    for (TVaroItem* item : list)
      if (item == &counter) seen.push_back(item->Value.toInt64());
  };
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= 3; }));
  std::chrono::milliseconds lifetime;
  {
    std::lock_guard l(tap->m);
    lifetime = std::chrono::milliseconds(static_cast<int64_t>(tap->revisedInterval * tap->revisedLifetime));
  }
  ASSERT_GT(lifetime.count(), 0);
  ASSERT_LE(lifetime.count(), kLifetimeMs);

  // Blocked: no event loop for three lifetimes, and at least until more notification messages
  // came than the link keeps requests in flight (a loop that needed the main thread for its
  // next request would get no more than that).
  const TuaPublisher::Stats before = Link().Publisher().GetStats();
  const size_t seenBefore = seen.size();
  const auto start = std::chrono::steady_clock::now();
  uint64_t during = 0;
  for (;;) {
    during = Link().Publisher().GetStats().NotificationMessages - before.NotificationMessages;
    const auto blocked = std::chrono::steady_clock::now() - start;
    if ((blocked >= 3 * lifetime && during > static_cast<uint64_t>(kMaxPublishRequests)) || blocked >= kWait)
      break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(seen.size(), seenBefore) << "data changes reach the items on the main thread only";
  EXPECT_GT(during, static_cast<uint64_t>(kMaxPublishRequests)) << "publishing stopped with the main thread";

  // Everything the server sent so far arrives once the loop runs, in order.
  const size_t sentByNow = sentCount();
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= sentByNow; })) << seen.size() << " of " << sentByNow;
  {
    std::lock_guard l(tap->m);
    ASSERT_GE(tap->sent.size(), seen.size());
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), tap->sent.begin()));
    EXPECT_EQ(tap->faults, std::vector<uint32_t>{});
    EXPECT_EQ(tap->statusChanges, 0) << "the subscription ended";
  }
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_GT(seen[i], seen[i - 1]) << i;

  // The same subscription goes on: no lost messages, no new subscription, no shutdown.
  const TuaPublisher::Stats after = Link().Publisher().GetStats();
  EXPECT_EQ(after.Republished, 0u);
  EXPECT_EQ(after.RepublishMissing, 0u);
  EXPECT_EQ(after.LostPublishRequests, 0u);
  EXPECT_GE(after.Target, kMinPublishRequests);
  EXPECT_EQ(LinkGroup(g).SubscriptionId(), subId);
  EXPECT_TRUE(Link().Publisher().HasSubscription(subId));
  const size_t now = seen.size();
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= now + 3; }));
  EXPECT_EQ(client->shutdowns, 0);
  EXPECT_TRUE(client->Active());
  EXPECT_EQ(client->BadLogs(), std::vector<std::string>{});
}

// A group switched off for several lifetimes of its subscription keeps it: the loop goes on
// sending Publish requests for the server's keep-alives (a server ends a subscription that
// finds none queued), and the group's values flow again once it is switched back on.
TEST_F(UALinkShortLifetime, AnInactiveGroupKeepsItsSubscription) {
  ConnectThroughRelay();
  TVaroGroup& g = AddGroup("resting", 100);
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  ASSERT_EQ(counter.LastError, 0);
  const uint32_t subId = LinkGroup(g).SubscriptionId();
  int changes = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    for (TVaroItem* item : list)
      if (item == &counter) ++changes;
  };
  ASSERT_TRUE(RunUntil([&] { return changes >= 2; }));

  // Resting: once the requests in flight are used up by keep-alives, two lifetimes more.
  g.SetIsActive(false);
  const TuaPublisher::Stats off = Link().Publisher().GetStats();
  ASSERT_TRUE(RunUntil([&] {
    const TuaPublisher::Stats now = Link().Publisher().GetStats();
    return now.InFlight == 0 ||
           now.PublishAnswered > off.PublishAnswered + static_cast<uint64_t>(off.InFlight);
  }));
  loop->RunUntil([] { return false; }, std::chrono::milliseconds(2 * kLifetimeMs));
  g.SetIsActive(true);
  EXPECT_TRUE(g.IsActive());
  const int before = changes;
  EXPECT_TRUE(RunUntil([&] { return changes >= before + 3; }, 20s)) << client->LogText();
  EXPECT_EQ(LinkGroup(g).SubscriptionId(), subId);
  EXPECT_TRUE(Link().Publisher().HasSubscription(subId));
  EXPECT_EQ(client->BadLogs(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------
// Late and lost notification messages, through a relay that holds or rewrites Publish and
// Republish responses

// A group is deleted while a Publish response with its notifications is held back in the
// relay; the response then arrives for a subscription the link no longer has. Nothing reaches
// an item, nothing is republished, and the other group goes on.
TEST_F(UALinkPublishing, NotificationsOfADeletedGroupThatArriveLateAreDropped) {
  TVaroDAClient& c = ConnectThroughRelay();
  TVaroGroup& kept = AddGroup("kept", 100);
  TVaroGroup& doomed = AddGroup("doomed", 500);
  TVaroItem& keptCounter = kept.OPCItems().AddItem(Demo("Dynamic.Counter"));
  doomed.OPCItems().AddItem(Demo("Dynamic.Counter"));
  doomed.OPCItems().AddItem(Demo("Dynamic.Double"));
  int keptChanges = 0, doomedChanges = 0, strays = 0;
  bool doomedGone = false;
  c.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    for (TVaroItem* item : list) {
      if (item->Parent() == &kept) {
        ++keptChanges;
      } else if (doomedGone) {
        ++strays;
      } else {
        ++doomedChanges;
      }
    }
  };
  ASSERT_TRUE(RunUntil([&] { return keptChanges >= 2 && doomedChanges >= 2; }));

  const uint32_t doomedSub = LinkGroup(doomed).SubscriptionId();
  const uint32_t keptSub = LinkGroup(kept).SubscriptionId();
  // The last counter value of the kept group that the relay passed on.
  auto keptSent = std::make_shared<std::atomic<int64_t>>(-1);
  proxy->SetHook([keptSent, keptSub](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (const ua::uaPublishResponse* p = AsPublish(*r); HasData(p) && p->SubscriptionId == keptSub)
      if (const std::vector<int64_t> values = ValuesOf(*p); !values.empty()) keptSent->store(values.back());
    return r;
  });
  // Every later data response of the doomed group waits in the relay.
  proxy->SetHoldIf([doomedSub](const ua::TuaObj& r) {
    const ua::uaPublishResponse* p = AsPublish(r);
    return HasData(p) && p->SubscriptionId == doomedSub;
  });
  ASSERT_TRUE(RunUntil([&] { return proxy->Held() >= 1; }));
  doomed.OPCItems().RemoveAll();
  c.OPCGroups().Delete(&doomed);
  doomedGone = true;
  EXPECT_FALSE(Link().Publisher().HasSubscription(doomedSub));
  ASSERT_TRUE(Link().Publisher().HasSubscription(keptSub));

  const TuaPublisher::Stats before = Link().Publisher().GetStats();
  const int held = proxy->Held();
  proxy->ReleaseHeld();
  ASSERT_TRUE(RunUntil([&] { return proxy->Released() >= held; }));
  // A change of the kept group that the relay passes on from now comes behind the released
  // responses: once it is here, they have been handled.
  const int64_t passed = keptSent->load();
  ASSERT_TRUE(RunUntil([&] { return keptCounter.Value.toInt64() > passed; }));
  const TuaPublisher::Stats after = Link().Publisher().GetStats();
  EXPECT_GE(after.PublishAnswered, before.PublishAnswered + static_cast<uint64_t>(held));
  EXPECT_EQ(after.Republished, before.Republished);
  EXPECT_EQ(after.RepublishMissing, before.RepublishMissing);
  EXPECT_EQ(strays, 0);
  EXPECT_EQ(client->shutdowns, 0);
  EXPECT_TRUE(c.Active());
  EXPECT_EQ(client->BadLogs(), std::vector<std::string>{});
}

// One Publish response is lost and the server answers the Republish for it with
// BadMessageNotAvailable: the link logs it, passes over the lost values, and goes on.
TEST_F(UALinkPublishing, ARepublishTheServerCannotAnswerIsLoggedAndPassedOver) {
  TVaroDAClient& c = ConnectThroughRelay();
  TVaroGroup& g = AddGroup("gap", 100);
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  std::vector<int64_t> seen;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    for (TVaroItem* item : list)
      if (item == &counter) seen.push_back(item->Value.toInt64());
  };
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= 3; }));

  struct Gap {
    std::mutex m;
    std::vector<int64_t> lost;
    uint32_t lostSeq = 0;
    int publishes = 0, refused = 0;
  };
  auto gap = std::make_shared<Gap>();
  proxy->SetHook([gap](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    std::lock_guard l(gap->m);
    if (const ua::uaPublishResponse* p = AsPublish(*r); HasData(p) && gap->publishes++ == 0) {
      gap->lost = ValuesOf(*p);
      gap->lostSeq = p->NotificationMessage->SequenceNumber;
      return nullptr;
    }
    if (const auto* rp = dynamic_cast<const ua::uaRepublishResponse*>(r.get())) {
      ++gap->refused;
      auto f = std::make_unique<ua::uaServiceFault>();
      f->ResponseHeader->RequestHandle = rp->ResponseHeader->RequestHandle;
      f->ResponseHeader->ServiceResult = uaBadMessageNotAvailable;
      return f;
    }
    return r;
  });
  ASSERT_TRUE(RunUntil([&] { return Link().Publisher().GetStats().RepublishMissing >= 1; }));
  const size_t at = seen.size();
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= at + 5; }));

  const TuaPublisher::Stats stats = Link().Publisher().GetStats();
  std::lock_guard l(gap->m);
  EXPECT_EQ(gap->refused, 1);
  EXPECT_EQ(stats.RepublishMissing, 1u);
  EXPECT_EQ(stats.Republished, 0u);
  ASSERT_FALSE(gap->lost.empty());
  for (int64_t v : gap->lost) EXPECT_EQ(std::count(seen.begin(), seen.end(), v), 0) << v;
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << i;
  EXPECT_GT(seen.back(), gap->lost.back());
  EXPECT_TRUE(client->Logged(uaBadMessageNotAvailable, Format("Republish %u: ", gap->lostSeq)))
      << client->LogText();
  EXPECT_EQ(client->shutdowns, 0);
  EXPECT_TRUE(c.Active());
}

// A data message whose Publish answer never comes, or comes only after its request timed out,
// with nothing but keep-alives behind it (a value written once): the server goes on listing
// the message as held, and the link asks for it again. The item ends with the written value,
// given to it once.
TEST_F(UALinkPublishing, ALostDataMessageFollowedOnlyByKeepAlivesIsRepublished) {
  struct Case {
    const char* name;
    bool heldPastTimeOut;  // else dropped
  };
  const Case cases[] = {{"dropped", false}, {"answered after its time-out", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectThroughRelay();
    TVaroGroup& g = AddGroup("quiet", 100);
    TVaroItem& item = g.OPCItems().AddItem(Demo("Static.Int32"));
    ASSERT_EQ(item.LastError, 0);
    std::vector<int64_t> seen;
    g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
      for (TVaroItem* i : list)
        if (i == &item) seen.push_back(i->Value.toInt64());
    };
    ASSERT_TRUE(RunUntil([&] { return !seen.empty(); }));
    const int32_t written = static_cast<int32_t>(seen.back() + 1);

    struct Tap {
      std::mutex m;
      uint32_t subId = 0;
      uint32_t lostSeq = 0;
      int keepAlivesAfter = 0, listedAfter = 0, republished = 0;
    };
    auto tap = std::make_shared<Tap>();
    tap->subId = LinkGroup(g).SubscriptionId();
    const bool drop = !k.heldPastTimeOut;
    proxy->SetHook([tap, drop](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
      std::lock_guard l(tap->m);
      if (dynamic_cast<const ua::uaRepublishResponse*>(r.get())) ++tap->republished;
      const ua::uaPublishResponse* p = AsPublish(*r);
      if (p == nullptr || p->SubscriptionId != tap->subId) return r;
      if (HasData(p)) {
        if (tap->lostSeq == 0) {
          tap->lostSeq = p->NotificationMessage->SequenceNumber;
          if (drop) return nullptr;
        }
      } else if (tap->lostSeq != 0) {
        ++tap->keepAlivesAfter;
        const auto& held = p->AvailableSequenceNumbers;
        if (std::find(held.begin(), held.end(), tap->lostSeq) != held.end()) ++tap->listedAfter;
      }
      return r;
    });
    if (k.heldPastTimeOut) {
      proxy->SetHoldIf([tap](const ua::TuaObj& r) {
        const ua::uaPublishResponse* p = AsPublish(r);
        std::lock_guard l(tap->m);
        return HasData(p) && p->SubscriptionId == tap->subId &&
               p->NotificationMessage->SequenceNumber == tap->lostSeq;
      });
    }
    const TuaPublisher::Stats before = Link().Publisher().GetStats();
    item.WriteSync(Variant(written));
    ASSERT_EQ(item.LastError, 0);

    if (k.heldPastTimeOut) {
      // The answer goes on once its request has timed out and was replaced.
      ASSERT_TRUE(RunUntil([&] { return proxy->Held() == 1; }));
      ASSERT_TRUE(RunUntil(
          [&] { return Link().Publisher().GetStats().LostPublishRequests > before.LostPublishRequests; }));
      proxy->ReleaseHeld();
      ASSERT_TRUE(RunUntil([&] { return proxy->Released() >= 1; }));
    }
    // Keep-alives follow every second. Once a few passed with no Republish, none will come.
    ASSERT_TRUE(RunUntil([&] {
      std::lock_guard l(tap->m);
      return (!seen.empty() && seen.back() == written) ||
             (tap->keepAlivesAfter >= 5 && tap->republished == 0);
    }));
    EXPECT_EQ(item.Value.toInt64(), written);
    const TuaPublisher::Stats after = Link().Publisher().GetStats();
    EXPECT_EQ(after.Republished, before.Republished + 1);
    EXPECT_EQ(after.RepublishMissing, before.RepublishMissing);
    {
      std::lock_guard l(tap->m);
      ASSERT_NE(tap->lostSeq, 0u);
      EXPECT_GT(tap->listedAfter, 0) << "the server lists the message as held";
      EXPECT_EQ(tap->republished, 1);
    }

    // The next value comes behind a late answer: the written one was given once, and the
    // subscription goes on without asking again.
    item.WriteSync(Variant(written + 1));
    ASSERT_TRUE(RunUntil([&] { return !seen.empty() && seen.back() == written + 1; }));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), int64_t{written}), 1);
    EXPECT_EQ(Link().Publisher().GetStats().Republished, after.Republished);
    EXPECT_EQ(client->shutdowns, 0);
    EXPECT_TRUE(client->Active());

    proxy->ClearHook();
    client->SetActive(false);
    client.reset();
  }
}

// The numbers a Publish response lists as held at the server that the client has not seen:
// those after the last one it has, across the wrap from the largest UInt32 to 1, up to the
// number a keep-alive gives as the next one, each once and nearest first, at most
// kMaxRepublishPerGap of them however many and whatever numbers the server lists.
TEST(UAPublisher, UnseenAvailableSequenceNumbersAreBoundedAndFollowTheWrap) {
  constexpr uint32_t kTop = UINT32_MAX;
  auto range = [](uint32_t aFirst, uint32_t aCount, bool aReversed) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < aCount; ++i) out.push_back(aFirst + i);
    if (aReversed) std::reverse(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* name;
    uint32_t last, next;
    std::vector<uint32_t> available, expected;
  };
  const Case cases[] = {
      {"none listed", 5, 8, {}, {}},
      {"all seen", 7, 8, {5, 6, 7}, {}},
      {"after the last one", 5, 8, {4, 5, 6, 7}, {6, 7}},
      {"out of order and twice", 5, 0, {7, 6, 7, 6}, {6, 7}},
      {"none seen yet", 0, 3, {1, 2}, {1, 2}},
      {"zero is no number", 0, 0, {0, 1}, {1}},
      {"not past the next one", 5, 8, {6, 8, 9, 1000}, {6, 8}},
      {"no next number given", 5, 0, {6, 1000}, {6, 1000}},
      {"across the wrap", kTop - 1, 2, {1, kTop, kTop - 1, kTop - 2}, {kTop, 1}},
      {"up to the next one after the wrap", kTop - 1, 1, {kTop, 2, 1}, {kTop, 1}},
      {"half the range away is behind", 5, 0, {5 + 0x80000000u, 4}, {}},
      {"many listed", 0, 0, range(1, 1000, false), range(1, kMaxRepublishPerGap, false)},
      {"many listed, farthest first", 0, 0, range(1, 1000, true), range(1, kMaxRepublishPerGap, false)},
      {"many listed across the wrap", kTop - 10, 0, range(1, 200, true),
       range(1, kMaxRepublishPerGap, false)},
  };
  for (const Case& c : cases) EXPECT_EQ(UnseenAvailable(c.last, c.next, c.available), c.expected) << c.name;
}

}  // namespace
}  // namespace varo::ualink
