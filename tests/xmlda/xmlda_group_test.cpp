// SPDX-License-Identifier: MPL-2.0
// The XML-DA group: reads, writes and EU data on the link's group directly, and subscriptions
// end to end through the protocol-neutral client, all against the demo server.
#include "xmlda/xmlda_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <tuple>
#include <utility>

#include "core/link_registry.h"
#include "core/main_thread.h"
#include "core/varo_da.h"
#include "platform/strings.h"
#include "support/xmlda_demo_server.h"

namespace varo::xmlda {
namespace {

using namespace varo::core;
using varo::test::XmlDaDemoServer;
using varo::test::XmlDaDemoServerOptions;
using Clock = std::chrono::steady_clock;

constexpr auto kNoHang = std::chrono::seconds(30);

#define REQUIRE_SERVER(server)                                                          \
  if (::varo::test::DemoServerDisabled()) GTEST_SKIP() << "VARO_NO_DEMO_SERVER is set"; \
  ASSERT_TRUE(::varo::test::EnsureDemoServer(server))

TEST(XmlDaPolling, TimeOutAndPingRateArithmetic) {
  EXPECT_EQ(PollTimeout(0, 0), -1);
  EXPECT_EQ(PollTimeout(5000, 2000), 14000);
  EXPECT_EQ(PollTimeout(2000, 1000), 10000);
  EXPECT_EQ(SubscriptionPingRate(1000, 0, 0), 11000);
  EXPECT_EQ(SubscriptionPingRate(1000, 5000, 2000), 17000);
}

// A component with a message port: what the link posts waits there.
class PortOwner : public TVaroComponent {
 public:
  std::shared_ptr<TVaroMsgPort> MsgPort() const override { return port; }
  std::shared_ptr<TVaroMsgPort> port = std::make_shared<TVaroMsgPort>();
};

// An active link group on the connection that subscribes the one item of the test.
std::shared_ptr<TVaroXMLGroup> SubscribedGroup(const std::shared_ptr<TVaroXMLDAConnection>& aConnection,
                                               TVaroItem& aItem, int32_t& aHandle, int32_t aRate) {
  auto group = std::make_shared<TVaroXMLGroup>(aConnection);
  group->AddGroup(aHandle, "G", 5, true, 0, 0, 0, aRate, true, 0, 0);
  TVaroItemList list(&aItem);
  if (!group->AddItems(list, true)) return nullptr;
  return group;
}

// Waits until the group's polling thread has polled aCount times (or for kNoHang).
bool WaitForPolls(const TVaroXMLGroup& aGroup, uint64_t aCount) {
  const auto deadline = Clock::now() + kNoHang;
  while (aGroup.PollThread() && aGroup.PollThread()->Polls() < aCount && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return aGroup.PollThread() && aGroup.PollThread()->Polls() >= aCount;
}

// The link's group on a connection of its own, with item records that the test owns.
class XmlDaGroupDirect : public ::testing::Test {
 protected:

  void SetUp() override {
    REQUIRE_SERVER(XmlDaDemoServer::Shared());
    fConnection = std::make_shared<TVaroXMLDAConnection>(&fOwner);
    fConnection->Connect("GroupTest", XmlDaDemoServer::Shared().Url(), "", {}, 0);
    fGroup = std::make_shared<TVaroXMLGroup>(fConnection);
    int32_t handle = 0, rate = 1000;
    fGroup->AddGroup(handle, "G", 5, false, 0, 0, 0, rate, true, 0, 0);
  }

  TVaroItem& Item(const std::string& id) {
    auto& item = fItems.emplace_back(std::make_unique<TVaroItem>(nullptr));
    item->ItemID = id;
    item->ClientHandle = static_cast<uint32_t>(1000 + fItems.size());
    return *item;
  }
  TVaroItemList List() const {
    TVaroItemList list;
    for (const auto& i : fItems) list.Add(i.get());
    return list;
  }

  PortOwner fOwner;
  std::shared_ptr<TVaroXMLDAConnection> fConnection;
  std::shared_ptr<TVaroXMLGroup> fGroup;
  std::vector<std::unique_ptr<TVaroItem>> fItems;
};

TEST_F(XmlDaGroupDirect, SyncReadWithErrors) {
  TVaroItem& b = Item("Static.Boolean");
  TVaroItem& missing = Item("Nope");
  TVaroItem& dbl = Item("Static.Int");
  TVaroItem& pathed = Item("Plant//Static.Int");  // the server knows no item paths
  dbl.RequestType = VT_R8;
  TVaroItemList list = List();
  EXPECT_FALSE(fGroup->SyncRead(list, false));
  EXPECT_EQ(pathed.LastError, static_cast<int32_t>(0xC004000A));
  EXPECT_TRUE(VaroFailed(pathed.LastError));
  EXPECT_EQ(b.Value, Variant(true));
  EXPECT_EQ(b.Quality, 192u);
  EXPECT_EQ(b.CanonicalDatatype, VT_BOOL);
  EXPECT_GT(b.TimeStamp, 0);
  EXPECT_EQ(missing.Quality, 0u);
  EXPECT_EQ(missing.LastError, XmlDaResultCode("E_UNKNOWNITEMNAME"));
  EXPECT_EQ(dbl.Value.type(), VT_R8);
  EXPECT_EQ(dbl.CanonicalDatatype, 0);  // a requested type leaves it alone
  EXPECT_EQ(b.ChangeCount, 0);          // reads do not count as changes
}

TEST_F(XmlDaGroupDirect, SyncWriteResults) {
  TVaroItem& s = Item("Static.String");
  s.WantValue = Variant("from the group");
  TVaroItem& ro = Item("Static.ReadOnly");
  ro.WantValue = Variant(int32_t{1});
  TVaroItem& wo = Item("Static.WriteOnly");
  wo.WantValue = Variant(int32_t{9});
  TVaroItem& typed = Item("Static.Double");
  typed.RequestType = VT_R8;
  typed.WantValue = Variant("12.5");  // converted to the requested type before sending
  TVaroItem& error = Item("Static.Int");
  error.WantValue = Variant::FromError(5);  // no XML Schema type: refused before sending
  TVaroItemList list = List();
  EXPECT_FALSE(fGroup->SyncWrite(list));
  EXPECT_EQ(s.Value, Variant("from the group"));
  EXPECT_EQ(s.LastError, 0);
  EXPECT_EQ(s.ChangeCount, 1);
  EXPECT_EQ(ro.LastError, XmlDaResultCode("E_READONLY"));
  // E_WRITEONLY counts as success and keeps the written value.
  EXPECT_EQ(wo.Value, Variant(int32_t{9}));
  EXPECT_EQ(wo.LastError, 0);
  EXPECT_EQ(typed.Value, Variant(12.5));
  EXPECT_EQ(error.LastError, XmlDaResultCode("E_BADTYPE"));
  EXPECT_TRUE(error.Value.isEmpty());

  TVaroItem& back = Item("Static.Double");
  TVaroItemList one(&back);
  EXPECT_TRUE(fGroup->SyncRead(one, false));
  EXPECT_EQ(back.Value, Variant(12.5));
}

TEST_F(XmlDaGroupDirect, GetEUInfos) {
  TVaroItem& analog = Item("Static.Double");
  TVaroItem& enumerated = Item("Static.Uncertain");
  TVaroItem& none = Item("Static.Int");
  TVaroItem& missing = Item("Nope");
  TVaroItemList list = List();
  ASSERT_TRUE(fGroup->GetEUInfos(list));
  EXPECT_EQ(analog.EUType, 1);
  EXPECT_EQ(analog.EUInfo, Variant::Array(VT_R8, {Variant(0.0), Variant(100.0)}));
  EXPECT_EQ(enumerated.EUType, 2);
  EXPECT_EQ(enumerated.EUInfo, Variant::Array(VT_BSTR, {Variant("off"), Variant("on")}));
  EXPECT_EQ(none.EUType, 0);
  EXPECT_EQ(missing.EUType, 0);  // one property only
  TVaroItemList empty;
  EXPECT_FALSE(fGroup->GetEUInfos(empty));
}

TEST_F(XmlDaGroupDirect, AddAndActivateItemsChecks) {
  TVaroItem& a = Item("Static.Int");
  TVaroItemList list(&a);
  EXPECT_TRUE(fGroup->AddItems(list, true));  // inactive group: nothing is sent
  EXPECT_TRUE(fGroup->ServerSubHandle().empty());
  EXPECT_THROW(fGroup->AddItems(list, true), EOPCItemException);
  TVaroItem other(nullptr);
  TVaroItemList foreign(&other);
  EXPECT_THROW(fGroup->ActivateItems(foreign, true), EOPCItemException);
}

TEST_F(XmlDaGroupDirect, HeldPollEndsPromptlyOnRemove) {
  TVaroItem& b = Item("Static.Boolean");  // never changes: the server holds every poll
  TVaroItemList list(&b);
  ASSERT_TRUE(fGroup->AddItems(list, true));
  int32_t rate = 100;
  fGroup->SetState(rate, true, 0, 0, 0, 0, 0, 60000);
  ASSERT_FALSE(fGroup->ServerSubHandle().empty());
  ASSERT_NE(fGroup->PollThread(), nullptr);
  EXPECT_EQ(fOwner.port->Pending(), 1u);  // the initial values
  const auto start = Clock::now();
  int32_t handle = 1;
  fGroup->RemoveGroup(false, handle);  // stops the thread and cancels the subscription
  // Far below the 60 s the server would hold the poll.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(fGroup->PollThread(), nullptr);
  EXPECT_EQ(handle, -1);
  EXPECT_EQ(b.ServerHandle, -1);
}

// A server whose Read, Write and Subscribe replies lack the item list and whose GetProperties
// replies lack the property lists.
TEST(XmlDaGroupFaultyServer, RepliesWithoutItemLists) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.omitItemLists = true});
  REQUIRE_SERVER(server);
  TVaroComponent owner;
  auto connection = std::make_shared<TVaroXMLDAConnection>(&owner);
  connection->Connect("GroupTest", server.Url(), "", {}, 0);
  auto group = std::make_shared<TVaroXMLGroup>(connection);
  int32_t handle = 0, rate = 100;
  group->AddGroup(handle, "G", 5, false, 0, 0, 0, rate, true, 0, 0);
  TVaroItem item(nullptr);
  item.ItemID = "Static.Int";
  item.ClientHandle = 9;
  item.WantValue = Variant(int32_t{43});
  TVaroItemList list(&item);
  ASSERT_TRUE(group->AddItems(list, true));  // inactive: nothing sent yet

  const auto failure = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const EOPCServerException& e) {
      return e.what();
    }
    return "no EOPCServerException";
  };
  EXPECT_EQ(failure([&] { group->SyncRead(list, false); }), "wrong result from OPC Server (Read)");
  EXPECT_EQ(failure([&] { group->SyncWrite(list); }), "wrong result from OPC Server (Write)");
  EXPECT_TRUE(item.Value.isEmpty());
  EXPECT_EQ(item.ChangeCount, 0);
  EXPECT_EQ(failure([&] { group->SetState(rate, true, 0, 0, 0, 0, 0, 0); }),
            "wrong result from OPC Server (Subscribe)");
  EXPECT_EQ(group->PollThread(), nullptr);
  // No property lists: no EU information, the item keeps "not yet read".
  EXPECT_FALSE(group->GetEUInfos(list));
  EXPECT_EQ(item.EUType, -1);
  TVaroPropertyList props;
  std::vector<TVaroPropertyQuery> query = {{"Static.Double", &props}};
  EXPECT_FALSE(connection->QueryAvailableProperties(query, {}, true, false));
  EXPECT_EQ(props.Count(), 0u);
}

// A link group on a connection of its own to the server.
std::shared_ptr<TVaroXMLGroup> GroupOn(TVaroComponent& aOwner, XmlDaDemoServer& aServer) {
  auto connection = std::make_shared<TVaroXMLDAConnection>(&aOwner);
  connection->Connect("GroupTest", aServer.Url(), "", {}, 0);
  auto group = std::make_shared<TVaroXMLGroup>(connection);
  int32_t handle = 0, rate = 100;
  group->AddGroup(handle, "G", 5, false, 0, 0, 0, rate, true, 0, 0);
  return group;
}

// A server whose Read and Write replies leave one of the asked items out: that item fails and
// so does the call, while the other item is read and written as usual.
TEST(XmlDaGroupFaultyServer, AnItemLeftOutOfTheReplyFails) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.omitReplyItem = "Static.String"});
  REQUIRE_SERVER(server);
  TVaroComponent owner;
  std::shared_ptr<TVaroXMLGroup> group = GroupOn(owner, server);
  TVaroItem answered(nullptr), left(nullptr);
  answered.ItemID = "Static.Int";
  answered.ClientHandle = 1;
  left.ItemID = "Static.String";
  left.ClientHandle = 2;
  // What an earlier read left: a good value without error.
  left.Value = Variant("earlier");
  left.Quality = 192;
  left.TimeStamp = 1;
  TVaroItemList list;
  list.Add(&answered);
  list.Add(&left);

  EXPECT_FALSE(group->SyncRead(list, false));
  EXPECT_EQ(answered.Value, Variant(int32_t{42}));
  EXPECT_EQ(answered.Quality, 192u);
  EXPECT_EQ(answered.LastError, 0);
  EXPECT_EQ(left.Quality, 0u);
  EXPECT_EQ(left.LastError, XmlDaResultCode("E_FAIL"));
  EXPECT_TRUE(VaroFailed(left.LastError));

  answered.WantValue = Variant(int32_t{43});
  left.WantValue = Variant("written");
  left.LastError = 0;
  EXPECT_FALSE(group->SyncWrite(list));
  EXPECT_EQ(answered.Value, Variant(int32_t{43}));
  EXPECT_EQ(answered.LastError, 0);
  EXPECT_EQ(answered.ChangeCount, 1);
  EXPECT_EQ(left.LastError, XmlDaResultCode("E_FAIL"));
  EXPECT_EQ(left.Value, Variant("earlier"));
  EXPECT_EQ(left.ChangeCount, 0);
}

// A server that answers one EU property of an item with an error: that item gets no EU data
// (no range with a made-up limit of 0); the items whose properties all came keep theirs.
// A Subscribe reply that leaves one of the asked items out: subscribing fails, that item is
// marked bad with an error instead of keeping its old good value, the other item is
// subscribed as usual.
TEST(XmlDaGroupFaultyServer, AnItemLeftOutOfTheSubscribeReplyFails) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.omitReplyItem = "Static.String"});
  REQUIRE_SERVER(server);
  PortOwner owner;
  auto connection = std::make_shared<TVaroXMLDAConnection>(&owner);
  connection->Connect("GroupTest", server.Url(), "", {}, 0);
  TVaroItem answered(nullptr), left(nullptr);
  answered.ItemID = "Static.Int";
  answered.ClientHandle = 1;
  left.ItemID = "Static.String";
  left.ClientHandle = 2;
  const auto earlierGood = [&] {
    left.Value = Variant("earlier");
    left.Quality = 192;
    left.LastError = 0;
    left.TimeStamp = 1;
  };
  earlierGood();
  TVaroItemList list;
  list.Add(&answered);
  list.Add(&left);

  // Items added to an active group are subscribed at once.
  auto group = std::make_shared<TVaroXMLGroup>(connection);
  int32_t handle = 0, rate = 100;
  group->AddGroup(handle, "G", 5, true, 0, 0, 0, rate, true, 0, 0);
  EXPECT_FALSE(group->AddItems(list, true));
  EXPECT_EQ(left.Quality, 0u);
  EXPECT_EQ(left.LastError, XmlDaResultCode("E_FAIL"));
  EXPECT_EQ(answered.LastError, 0);
  EXPECT_EQ(owner.port->Pending(), 1u);  // the value of the answered item
  EXPECT_NE(group->PollThread(), nullptr);

  // Activating a group subscribes its items as well.
  group->SetState(rate, false, 0, 0, 0, 0, 0, 0);
  earlierGood();
  group->SetState(rate, true, 0, 0, 0, 0, 0, 0);
  EXPECT_EQ(left.Quality, 0u);
  EXPECT_EQ(left.LastError, XmlDaResultCode("E_FAIL"));
  EXPECT_EQ(answered.LastError, 0);
  EXPECT_GE(owner.port->Pending(), 2u);  // and the answered value again
  group->RemoveGroup(false, handle);
}

TEST(XmlDaGroupFaultyServer, AFailedEUPropertyGivesNoEUInfo) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.failingEUProperties = true});
  REQUIRE_SERVER(server);
  TVaroComponent owner;
  std::shared_ptr<TVaroXMLGroup> group = GroupOn(owner, server);
  struct Case {
    const char* item;
    int32_t euType;
    Variant euInfo;
  };
  const Case cases[] = {
      {"Static.Double", 1, Variant::Array(VT_R8, {Variant(0.0), Variant(100.0)})},
      {"Static.Uncertain", 2, Variant::Array(VT_BSTR, {Variant("off"), Variant("on")})},
      {"FailingEU.LowEU", 0, Variant::Null()},
      {"FailingEU.HighEU", 0, Variant::Null()},
      {"FailingEU.EUType", 0, Variant::Null()},
      {"FailingEU.EUInfo", 0, Variant::Null()},
  };
  std::vector<std::unique_ptr<TVaroItem>> items;
  TVaroItemList list;
  for (const Case& c : cases) {
    auto& item = items.emplace_back(std::make_unique<TVaroItem>(nullptr));
    item->ItemID = c.item;
    item->ClientHandle = static_cast<uint32_t>(items.size());
    list.Add(item.get());
  }
  ASSERT_TRUE(group->GetEUInfos(list));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].item);
    EXPECT_EQ(items[i]->EUType, cases[i].euType);
    EXPECT_EQ(items[i]->EUInfo, cases[i].euInfo);
  }
}

TEST(XmlDaGroupRestart, UnknownSubscriptionMarksItemsAndDeactivates) {
  XmlDaDemoServer server;
  REQUIRE_SERVER(server);
  PortOwner owner;
  auto connection = std::make_shared<TVaroXMLDAConnection>(&owner);
  connection->Connect("GroupTest", server.Url(), "", {}, 0);
  TVaroItem item(nullptr);
  item.ItemID = "Static.Int";
  item.ClientHandle = 77;
  int32_t handle = 0, rate = 50;
  auto group = SubscribedGroup(connection, item, handle, rate);
  ASSERT_TRUE(group);
  ASSERT_NE(group->PollThread(), nullptr);
  // A few polls, then a server that no longer knows the subscription.
  WaitForPolls(*group, 2);
  const auto deadline = Clock::now() + kNoHang;
  server.RestartOnSamePort();
  while (!group->PollThread()->Failed() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(group->PollThread()->Failed());
  EXPECT_FALSE(group->IsActive());
  EXPECT_EQ(group->PollThread(), nullptr);  // joined
  // Posted: the initial value, the marking of every item and, when the restart refused a
  // poll's connection, the server-shutdown notice of that call.
  EXPECT_GE(owner.port->Pending(), 2u);
  EXPECT_LE(owner.port->Pending(), 3u);
  // Activating again subscribes anew on the restarted server.
  group->SetState(rate, true, 0, 0, 0, 0, 0, 0);
  EXPECT_TRUE(group->IsActive());
  EXPECT_NE(group->PollThread(), nullptr);
  group->RemoveGroup(true, handle);  // shut-down: no SubscriptionCancel
}

// The polling thread of an https server never waits for a user's answer about the server
// certificate (asked on the main thread, which joins the thread when the group or an item
// goes): it takes the answer the connection's own poster was given.
TEST(XmlDaGroupHttps, ThePollingThreadTakesTheConnectionsCertificateAnswer) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.https = true});
  REQUIRE_SERVER(server);
  PortOwner owner;
  auto connection = std::make_shared<TVaroXMLDAConnection>(&owner);
  const auto mainThread = std::this_thread::get_id();
  int askedHere = 0;
  std::atomic<int> askedElsewhere{0};
  connection->SetOnAcceptDlg([&](const std::string&) {
    if (std::this_thread::get_id() == mainThread) {
      ++askedHere;
      return true;
    }
    ++askedElsewhere;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // nobody to answer it
    return true;
  });
  connection->Connect("GroupTest", server.Url(), "", {"xml-selfsigned=0"}, 0);
  TVaroItem item(nullptr);
  item.ItemID = "Dynamic.Counter";
  item.ClientHandle = 5;
  int32_t handle = 0;
  auto group = SubscribedGroup(connection, item, handle, 100);
  ASSERT_TRUE(group);
  EXPECT_TRUE(WaitForPolls(*group, 2));
  const auto start = Clock::now();
  group->RemoveGroup(false, handle);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(askedHere, 1);
  EXPECT_EQ(askedElsewhere.load(), 0);
}

// End to end: the protocol-neutral client with the XML-DA link.
class XmlDaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(XmlDaDemoServer::Shared());
    RegisterXmlDaLink();
    fLoop = std::make_shared<TVaroEventLoop>();
    SetMainThread(fLoop);
  }
  void TearDown() override {
    fClient.reset();
    if (fLoop) fLoop->ProcessPending();
    SetMainThread(nullptr);
  }
  bool Pump(const std::function<bool()>& cond) {
    return fLoop->RunUntil(cond, std::chrono::duration_cast<std::chrono::milliseconds>(kNoHang));
  }

  std::shared_ptr<TVaroEventLoop> fLoop;
  std::unique_ptr<TVaroDAClient> fClient;
};

TEST_F(XmlDaClient, SubscriptionDeliversChangesWithAndWithoutHeldPolls) {
  struct Case {
    int32_t hold, wait;
  };
  for (const Case c : {Case{0, 0}, Case{200, 2000}}) {
    fClient = std::make_unique<TVaroDAClient>();
    fClient->SetServerName(XmlDaDemoServer::Shared().Url());
    TVaroGroup& g = fClient->OPCGroups().Add("G");
    g.SetUpdateRate(100);
    g.SetXMLHoldtime(c.hold);
    g.SetXMLWaittime(c.wait);
    TVaroItem& counter = g.OPCItems().AddItem("Dynamic.Counter");
    TVaroItem& flag = g.OPCItems().AddItem("Static.Boolean");
    int events = 0;
    g.OnDatachange = [&](TVaroDAClient*, TVaroItemList&) { ++events; };
    fClient->SetActive(true);
    ASSERT_TRUE(Pump([&] { return counter.ChangeCount >= 4; })) << c.hold << "/" << c.wait;
    EXPECT_EQ(flag.Value, Variant(true));
    EXPECT_EQ(flag.ChangeCount, 1);  // the initial value only: it never changes
    EXPECT_EQ(counter.Quality, 192u);
    EXPECT_GE(events, 4);
    // Disconnecting while a poll is held returns promptly.
    const auto start = Clock::now();
    fClient->SetActive(false);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    fClient.reset();
  }
}

// A result that is a success code (S_UNSUPPORTEDRATE: the server samples at its own rate)
// comes with the item's value: the value is taken and the subscription goes on. A static
// item sends no later change, so its first value is the only one it gets.
TEST_F(XmlDaClient, ASuccessCodeWithTheValueIsNoFailure) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.rateResults = true});
  REQUIRE_SERVER(server);
  fClient = std::make_unique<TVaroDAClient>();
  fClient->SetServerName(server.Url());
  TVaroGroup& g = fClient->OPCGroups().Add("G");
  g.SetUpdateRate(20);  // below the server's tick of 100 ms
  TVaroItem& flag = g.OPCItems().AddItem("Static.Boolean");
  TVaroItem& counter = g.OPCItems().AddItem("Dynamic.Counter");
  fClient->SetActive(true);
  ASSERT_TRUE(Pump([&] { return flag.ChangeCount >= 1 && counter.ChangeCount >= 3; }));
  EXPECT_EQ(flag.Value, Variant(true));
  EXPECT_EQ(flag.Quality, 192u);
  EXPECT_FALSE(VaroFailed(flag.LastError));
  EXPECT_TRUE(g.IsActive());
}

// Deactivated items and groups get no updates while an active group keeps getting them, and
// resume when activated again.
TEST_F(XmlDaClient, DeactivatedItemsAndGroupsGetNoUpdates) {
  fClient = std::make_unique<TVaroDAClient>();
  fClient->SetServerName(XmlDaDemoServer::Shared().Url());
  TVaroGroup& g = fClient->OPCGroups().Add("G");
  g.SetUpdateRate(100);
  TVaroItem& counter = g.OPCItems().AddItem("Dynamic.Counter");
  TVaroItem& sine = g.OPCItems().AddItem("Dynamic.Sine");
  // Always active: its item's updates show that time passes.
  TVaroGroup& clockGroup = fClient->OPCGroups().Add("Clock");
  clockGroup.SetUpdateRate(100);
  TVaroItem& clock = clockGroup.OPCItems().AddItem("Dynamic.Counter");
  fClient->SetActive(true);
  ASSERT_TRUE(
      Pump([&] { return counter.ChangeCount >= 2 && sine.ChangeCount >= 2 && clock.ChangeCount >= 2; }));
  auto* link = dynamic_cast<TVaroXMLGroup*>(g.IGroup()->GetObject());
  ASSERT_NE(link, nullptr);

  // The changes of counter and sine while the clock item changes four times. Updates posted
  // before the last change of state are delivered first.
  const auto changes = [&] {
    fLoop->ProcessPending();
    const int counterFrom = counter.ChangeCount, sineFrom = sine.ChangeCount;
    const int until = clock.ChangeCount + 4;
    EXPECT_TRUE(Pump([&] { return clock.ChangeCount >= until; }));
    return std::pair{counter.ChangeCount - counterFrom, sine.ChangeCount - sineFrom};
  };

  sine.SetIsActive(false);
  EXPECT_FALSE(sine.IsActive);
  auto [counterChanges, sineChanges] = changes();
  EXPECT_GE(counterChanges, 2);
  EXPECT_EQ(sineChanges, 0);

  sine.SetIsActive(true);
  ASSERT_TRUE(Pump([&, from = sine.ChangeCount] { return sine.ChangeCount >= from + 3; }));

  // No active item: no subscription.
  TVaroItemList both;
  both.Add(&counter);
  both.Add(&sine);
  ASSERT_TRUE(g.OPCItems().OPCActiveItems(both, false));
  EXPECT_TRUE(link->ServerSubHandle().empty());
  EXPECT_EQ(link->PollThread(), nullptr);
  std::tie(counterChanges, sineChanges) = changes();
  EXPECT_EQ(counterChanges, 0);
  EXPECT_EQ(sineChanges, 0);
  ASSERT_TRUE(g.OPCItems().OPCActiveItems(both, true));
  ASSERT_TRUE(Pump([&, from = counter.ChangeCount] { return counter.ChangeCount >= from + 3; }));

  // The group: its subscription is cancelled, and made anew.
  g.SetIsActive(false);
  EXPECT_FALSE(link->IsActive());
  EXPECT_TRUE(link->ServerSubHandle().empty());
  EXPECT_EQ(link->PollThread(), nullptr);
  std::tie(counterChanges, sineChanges) = changes();
  EXPECT_EQ(counterChanges, 0);
  EXPECT_EQ(sineChanges, 0);
  g.SetIsActive(true);
  EXPECT_FALSE(link->ServerSubHandle().empty());
  ASSERT_TRUE(Pump([&, c = counter.ChangeCount, s = sine.ChangeCount] {
    return counter.ChangeCount >= c + 3 && sine.ChangeCount >= s + 3;
  }));
}

// An item deleted while single-item commands are held back (batch mode, update mode) is
// still taken out of the link's group: the group would otherwise use the freed record at its
// next subscribe, activation or disconnect.
TEST_F(XmlDaClient, AnItemDeletedWhileCommandsAreHeldLeavesTheLinkGroup) {
  for (const bool batch : {true, false}) {
    fClient = std::make_unique<TVaroDAClient>();
    fClient->SetServerName(XmlDaDemoServer::Shared().Url());
    TVaroGroup& g = fClient->OPCGroups().Add("G");
    g.SetUpdateRate(100);
    TVaroItem& counter = g.OPCItems().AddItem("Dynamic.Counter");
    TVaroItem* doomed = &g.OPCItems().AddItem("Dynamic.Sine");
    fClient->SetActive(true);
    ASSERT_TRUE(Pump([&] { return counter.ChangeCount >= 2 && doomed->ChangeCount >= 2; })) << batch;

    if (batch) {
      fClient->Batchmode = true;
      g.OPCItems().Delete(doomed);
      fClient->Batchmode = false;
    } else {
      g.OPCItems().BeginUpdate();
      g.OPCItems().Delete(doomed);
      g.OPCItems().EndUpdate();
    }
    ASSERT_EQ(g.OPCItems().Count(), 1u) << batch;
    // A new rate subscribes anew, an activation walks the group's items: both only with the
    // item that is left, which keeps getting its changes.
    g.SetUpdateRate(150);
    counter.SetIsActive(false);
    counter.SetIsActive(true);
    ASSERT_TRUE(Pump([&, from = counter.ChangeCount] { return counter.ChangeCount >= from + 2; })) << batch;
    fClient->SetActive(false);
    EXPECT_EQ(counter.ServerHandle, -1);
    fClient.reset();
  }
}

TEST_F(XmlDaClient, ServerRestartMarksTheItemsBad) {
  XmlDaDemoServer server;
  REQUIRE_SERVER(server);
  fClient = std::make_unique<TVaroDAClient>();
  fClient->SetServerName(server.Url());
  TVaroGroup& g = fClient->OPCGroups().Add("G");
  g.SetUpdateRate(50);
  TVaroItem& counter = g.OPCItems().AddItem("Dynamic.Counter");
  // The marking arrives as a data change before any server-shutdown notice (whose disconnect
  // clears the items' errors again).
  const int64_t invalidHandle = XmlDaResultCode("E_INVALIDHANDLE");
  bool marked = false;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList&) {
    marked = marked || (counter.Quality == 28 && counter.LastError == invalidHandle);
  };
  fClient->SetActive(true);
  ASSERT_TRUE(Pump([&] { return counter.ChangeCount >= 2; }));
  server.RestartOnSamePort();
  EXPECT_TRUE(Pump([&] { return marked; }));
}

}  // namespace
}  // namespace varo::xmlda
