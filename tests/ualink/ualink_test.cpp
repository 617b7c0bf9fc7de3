// SPDX-License-Identifier: MPL-2.0
// The UA link through the protocol-neutral TVaroDAClient against the node-opcua demo server:
// connect and server state, subscriptions with the publishing loop, reads and writes,
// browsing and item properties; the option handling and tables without a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/link_registry.h"
#include "core/main_thread.h"
#include "core/varo_browser.h"
#include "core/varo_da.h"
#include "platform/datetime.h"
#include "platform/strings.h"
#include "support/demo_server.h"
#include "ua/client/rewriting_proxy.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/status_codes.h"
#include "ualink/ua_browser.h"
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

// The main thread of the tests and the link registration, once per binary.
class LinkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    loop = std::make_shared<core::TVaroEventLoop>();
    core::SetMainThread(loop);
    RegisterUALink();
  }
  void TearDown() override {
    UnregisterUALink();
    core::SetMainThread(nullptr);
    loop.reset();
  }
  static std::shared_ptr<core::TVaroEventLoop> loop;
};
std::shared_ptr<core::TVaroEventLoop> LinkEnvironment::loop;
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LinkEnvironment);

bool RunUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout = kWait) {
  return LinkEnvironment::loop->RunUntil(aDone, aTimeout);
}

// A client that counts the messages it handles and keeps the PublishTime of every data change
// that came with one.
class CountingClient : public TVaroDAClient {
 public:
  void HandleMsg(core::TVaroMsg& Msg) override {
    if (Msg.MsgId == core::msgServerShutdown) ++shutdowns;
    if (const auto* u = dynamic_cast<const TuaItemUpdates*>(Msg.OParam.get());
        u && Msg.MsgId == core::msgDataChange)
      publishTimes.push_back(u->PublishTime);
    TVaroDAClient::HandleMsg(Msg);
  }
  int shutdowns = 0;
  std::vector<TDateTime> publishTimes;
};

class UALink : public ::testing::Test {
 protected:
  void SetUp() override { VARO_REQUIRE_DEMO_SERVER(Server()); }
  void TearDown() override {
    if (client) client->SetActive(false);
    client.reset();
  }
  // One server for the suite with few load variables, so that it starts fast; the start may
  // still take long on a busy machine.
  virtual DemoServer& Server() {
    static DemoServer shared([] {
      test::DemoServerOptions o;
      o.loadCount = 10;
      o.startTimeout = std::chrono::milliseconds(120000);
      return o;
    }());
    return shared;
  }

  TVaroDAClient& Connect() {
    client = std::make_unique<CountingClient>();
    client->SetServerName(Server().Url());
    client->SetActive(true);
    return *client;
  }
  TVaroUADAConnection& Link() {
    return *dynamic_cast<TVaroUADAConnection*>(client->Connection()->GetObject());
  }
  TVaroGroup& AddGroup(const std::string& aName, int32_t aRate, bool aOnDataChange = true) {
    client->OPCGroupDefault().UpdateRate = aRate;
    return client->OPCGroups().Add(aName, true, aOnDataChange);
  }

  std::unique_ptr<CountingClient> client;
};

// ---------------------------------------------------------------------------------------
// Without a server

TEST(UALinkOptions, SetOptionNamesAndEmptyValues) {
  TVaroUADAConnection c(nullptr);
  EXPECT_TRUE(c.SetOption("TimeOut", "2500"));
  EXPECT_EQ(c.uaClient().Timeout(), 2500);
  EXPECT_TRUE(c.SetOption("TimeOut", ""));
  EXPECT_EQ(c.uaClient().Timeout(), 10000);
  EXPECT_TRUE(c.SetOption("browseroot", " i=84"));
  EXPECT_EQ(c.BrowseRoot(), " i=84");
  EXPECT_TRUE(c.SetOption("browseroot", ""));
  EXPECT_EQ(c.BrowseRoot(), "i=85");
  EXPECT_TRUE(c.SetOption("TIMESTAMP", "0"));
  EXPECT_FALSE(c.ServerTimeStamp());
  EXPECT_TRUE(c.SetOption("USESYNC", "0"));
  EXPECT_FALSE(c.UseSync());
  EXPECT_TRUE(c.SetOption("LOGLEVEL", "2"));
  EXPECT_EQ(c.LogLevel(), 2);
  EXPECT_FALSE(c.SetOption("no-such-option", "1"));
  EXPECT_THROW(c.SetOption("timeout", "ten"), EVaroError);
  EXPECT_TRUE(c.SetOption("deadband", "1"));
  EXPECT_EQ(DeadbandType(), 1);
  EXPECT_TRUE(c.SetOption("deadband", ""));
  EXPECT_EQ(DeadbandType(), 2);
}

TEST(UALinkOptions, EmptyEndpointRaisesTheEndpointMessage) {
  TVaroUADAConnection c(nullptr);
  try {
    c.Connect("me", "   ", "", {}, 0);
    FAIL() << "no exception";
  } catch (const EVaroError& e) {
    EXPECT_TRUE(StartsWith(e.what(), "first define endpoint URL\r\nopc.tcp://")) << e.what();
  }
}

TEST(UALinkOptions, UserModesReachTheUserLogin) {
  TVaroUADAConnection c(nullptr);
  // Port 1 refuses: the options are applied before the connect fails.
  const core::TVaroStrings params = {"ua-usermode=2", "ua-user= a.der ", "ua-data=a.key", "ua-pass=p",
                                     "ua-timeoutconnect=500"};
  EXPECT_ANY_THROW(c.Connect("me", " opc.tcp://127.0.0.1:1 ", "", params, 0));
  EXPECT_EQ(c.uaClient().Url(), "opc.tcp://127.0.0.1:1");
  EXPECT_EQ(c.uaClient().UserLogin().LoginMode, ua::TuaUserLogin::Certificate);
  EXPECT_EQ(c.uaClient().UserLogin().Username, "a.der");
  EXPECT_EQ(c.uaClient().UserLogin().Datafile, "a.key");
  EXPECT_EQ(c.uaClient().UserLogin().Password, "p");
  EXPECT_EQ(c.uaClient().TimeoutConnect(), 500);
  EXPECT_ANY_THROW(c.Connect("me", "opc.tcp://127.0.0.1:1", "", {"ua-securitymode=x"}, 0));
}

TEST(UALinkOptions, KeepAliveTimeoutIsTwiceTheLastReadAndAtLeastOneSecond) {
  struct Case {
    int64_t elapsed;
    int32_t next;
  };
  for (const Case& c : {Case{0, 1000}, Case{120, 1000}, Case{500, 1000}, Case{800, 1600}, Case{4000, 8000}})
    EXPECT_EQ(TVaroUADAConnection::NextKeepAliveTimeout(c.elapsed), c.next) << c.elapsed;
}

TEST(UALinkOptions, KeepAliveTimeoutWithoutAResponseIsHalfTheClientTimeoutWithinOneToFiveSeconds) {
  struct Case {
    int32_t clientTimeout;
    int32_t first;
  };
  for (const Case& c : {Case{0, 1000}, Case{1000, 1000}, Case{2000, 1000}, Case{3000, 1500},
                        Case{10000, 5000}, Case{60000, 5000}})
    EXPECT_EQ(TVaroUADAConnection::FirstKeepAliveTimeout(c.clientTimeout), c.first) << c.clientTimeout;
}

TEST(UALinkTables, WriteTypeOfVariantTypes) {
  struct Case {
    uint16_t vt;
    int32_t ua;
  };
  const Case cases[] = {
      {VT_EMPTY, 0}, {VT_NULL, 0}, {VT_UNKNOWN, 0},  {VT_I2, 4},           {VT_I4, 6},     {VT_R4, 10},
      {VT_R8, 11},   {VT_CY, 11},  {VT_DATE, 13},    {VT_BSTR, 12},        {VT_ERROR, 12}, {256, 12},
      {258, 12},     {VT_BOOL, 1}, {VT_I1, 2},       {VT_UI1, 3},          {VT_UI2, 5},    {VT_UI4, 7},
      {VT_I8, 8},    {VT_UI8, 8},  {VT_VARIANT, 24}, {VT_ARRAY | VT_I4, 6}};
  for (const Case& c : cases) EXPECT_EQ(VariantTypeToUAType(c.vt), c.ua) << c.vt;
}

TEST(UALinkTables, BrowseKindAndMasks) {
  EXPECT_EQ(BrowseKind(1, 61, 35), 0);
  EXPECT_EQ(BrowseKind(1, 58, 35), 1);
  EXPECT_EQ(BrowseKind(2, 68, 46), 5);
  EXPECT_EQ(BrowseKind(2, 63, 47), 3);
  EXPECT_EQ(BrowseKind(2, 63, 46), 2);
  EXPECT_EQ(BrowseKind(4, -1, 47), 4);
  EXPECT_EQ(BrowseKind(64, -1, 45), 6);
  EXPECT_EQ(BrowseKind(128, -1, 35), 10);
  EXPECT_TRUE(IsFolderReference(35));
  EXPECT_TRUE(IsFolderReference(57));
  EXPECT_FALSE(IsFolderReference(46));
  EXPECT_FALSE(IsFolderReference(-1));
  EXPECT_TRUE(MatchesMask("Item0042", "item*"));
  EXPECT_TRUE(MatchesMask("Item0042", "*00?2"));
  EXPECT_FALSE(MatchesMask("Item0042", "*00?3"));
  EXPECT_TRUE(MatchesMask("", "*"));
  EXPECT_FALSE(MatchesMask("abc", ""));
}

// ---------------------------------------------------------------------------------------
// Connection

TEST_F(UALink, ConnectsThroughTheRegistryAndReadsTheServerState) {
  TVaroDAClient& c = Connect();
  ASSERT_TRUE(c.Active());
  EXPECT_EQ(c.Protocol(), core::coUA);
  core::TServerStateRecord s;
  c.GetServerInfo(s);
  EXPECT_EQ(s.ProductName, "Varo Demo Server");
  EXPECT_EQ(s.VendorInfo, "Varo");
  EXPECT_EQ(s.StatusInfo, "Running");
  EXPECT_EQ(s.ServerState, 0);
  EXPECT_GT(s.Currenttime, s.Starttime);
  EXPECT_TRUE(Link().DoTimer());
  EXPECT_GE(Link().LastTimeout(), 1000);
}

TEST_F(UALink, ItemPropertiesOwnListAndQualityTimeStamp) {
  Connect();
  core::TVaroPropertyList own, asked;
  std::vector<core::TVaroPropertyQuery> q = {{Demo("ReadOnly.Int32"), &own}};
  Link().QueryAvailableProperties(q, {}, true, false);
  // A variable has attributes 1-5, 13-20 (no 8-12); missing ones are left out.
  ASSERT_NE(own.ById(13), nullptr);
  EXPECT_EQ(own.ById(13)->Value.toInt64(), 42);
  EXPECT_EQ(own.ById(1)->Value.toString(), Demo("ReadOnly.Int32"));
  EXPECT_EQ(own.ById(13)->Description, "Value");
  EXPECT_EQ(own.ById(8), nullptr);
  EXPECT_EQ(own.ById(12), nullptr);

  std::vector<core::TVaroPropertyQuery> q2 = {{Demo("ReadOnly.Int32"), &asked}};
  const core::TVaroStrings ids = {"-303", "-304", "13", "9"};
  Link().QueryAvailableProperties(q2, ids, true, false);
  ASSERT_EQ(asked.Count(), 4u);
  EXPECT_EQ(asked.Items(0).Description, "Quality");
  EXPECT_EQ(asked.Items(0).Datatype, 3);
  EXPECT_EQ(asked.Items(1).Description, "TimeStamp");
  EXPECT_EQ(asked.Items(1).Datatype, 7);
  EXPECT_EQ(asked.Items(3).StatusCode, uaBadAttributeIdInvalid);
  EXPECT_EQ(ids.size(), 4u);

  core::TVaroPropertyList none;
  std::vector<core::TVaroPropertyQuery> q3 = {{Demo("NoSuchNode"), &none}};
  Link().QueryAvailableProperties(q3, {"13", "4"}, true, false);
  ASSERT_EQ(none.Count(), 1u);
  EXPECT_EQ(none.Items(0).Id, 0);
  EXPECT_EQ(none.Items(0).StatusCode, ua::uaBadNodeIdUnknown);
}

// ---------------------------------------------------------------------------------------
// Subscriptions

TEST_F(UALink, OneGroupDeliversEveryChangeInOrder) {
  TVaroDAClient& c = Connect();
  TVaroGroup& g = AddGroup("fast", 100);
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  ASSERT_EQ(counter.LastError, 0);
  std::vector<int64_t> seen;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    for (TVaroItem* item : list)
      if (item == &counter) seen.push_back(item->Value.toInt64());
  };
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= 10; }));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
  EXPECT_EQ(counter.Quality, 0u);
  EXPECT_GE(counter.ChangeCount, 10);
  int32_t rate = 0;
  core::TVaroGroupStateRec st;
  g.GetState(st);
  rate = st.UpdateRate;
  EXPECT_EQ(rate, 100);
  const TuaPublisher::Stats stats = Link().Publisher().GetStats();
  EXPECT_GE(stats.Target, kMinPublishRequests);
  EXPECT_EQ(stats.SkippedNotifications, 0u);
  (void)c;
}

TEST_F(UALink, DataChangesCarryThePublishTimeOfTheirMessage) {
  const TDateTime before = NowUtc();
  Connect();
  TVaroGroup& g = AddGroup("timed", 100);
  g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  ASSERT_TRUE(RunUntil([&] { return client->publishTimes.size() >= 3; }));
  // Server and client share the clock; the margin only allows for a loaded machine.
  const TDateTime margin = 60.0 / 86400.0;
  const TDateTime after = NowUtc();
  for (size_t i = 0; i < client->publishTimes.size(); ++i) {
    const TDateTime t = client->publishTimes[i];
    EXPECT_GT(t, before - margin) << i;
    EXPECT_LT(t, after + margin) << i;
    if (i > 0) {
      EXPECT_GE(t, client->publishTimes[i - 1]) << i;
    }
  }
}

TEST_F(UALink, TwoGroupsAtDifferentRates) {
  Connect();
  TVaroGroup& fast = AddGroup("fast", 100);
  TVaroGroup& slow = AddGroup("slow", 1000);
  fast.OPCItems().AddItem(Demo("Dynamic.Counter"));
  slow.OPCItems().AddItem(Demo("Dynamic.Counter"));
  int fastCount = 0, slowCount = 0;
  fast.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { fastCount += static_cast<int>(l.Count()); };
  slow.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { slowCount += static_cast<int>(l.Count()); };
  ASSERT_TRUE(RunUntil([&] { return slowCount >= 3; }));
  // The slow group's changes each cover about ten of the fast group's.
  EXPECT_GT(fastCount, slowCount * 3);
  EXPECT_EQ(Link().Publisher().GetStats().Target, 2);
}

// A faster update rate makes the group's items sampled faster too, not only published more
// often: their sampling follows the group's rate.
TEST_F(UALink, AFasterUpdateRateSamplesTheItemsFaster) {
  Connect();
  TVaroGroup& g = AddGroup("rate", 5000);
  g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  int changes = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
  ASSERT_TRUE(RunUntil([&] { return changes >= 1; }));
  g.SetUpdateRate(200);
  ASSERT_EQ(g.UpdateRate(), 200);
  changes = 0;
  // Sampled every 5 s, 15 s would bring three changes.
  EXPECT_TRUE(RunUntil([&] { return changes >= 8; }, 15s)) << changes;
}

TEST_F(UALink, DeadbandFilterOnlyForNumericItems) {
  Connect();
  SetDeadbandType(1);  // absolute: the counter has no EU range for a percent deadband
  TVaroGroup& g = AddGroup("deadband", 100);
  g.SetDeadBand(5);
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  // A String item in the same group: a deadband filter would be refused by the server.
  TVaroItem& text = g.OPCItems().AddItem(Demo("Static.String"));
  SetDeadbandType(2);
  EXPECT_EQ(counter.LastError, 0);
  EXPECT_EQ(text.LastError, 0) << text.GetLastErrorStr();
  EXPECT_NE(text.ServerHandle, -1);
  std::vector<int64_t> seen;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    for (TVaroItem* item : list)
      if (item == &counter) seen.push_back(item->Value.toInt64());
  };
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= 4; }));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i] - seen[i - 1], 5) << i;
}

TEST_F(UALink, ActivateAndDeactivateItemsAndGroups) {
  Connect();
  TVaroGroup& g = AddGroup("act", 100);
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  int changes = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
  ASSERT_TRUE(RunUntil([&] { return changes >= 2; }));

  // Items: SetMonitoringMode.
  TVaroItemList one(&counter);
  ASSERT_TRUE(g.OPCItems().OPCActiveItems(one, false));
  EXPECT_FALSE(counter.IsActive);
  ASSERT_TRUE(g.OPCItems().OPCActiveItems(one, true));
  EXPECT_TRUE(counter.IsActive);
  changes = 0;
  ASSERT_TRUE(RunUntil([&] { return changes >= 2; }));

  // Group: SetPublishingMode, then ModifySubscription with a revised rate.
  g.SetIsActive(false);
  EXPECT_FALSE(g.IsActive());
  g.SetIsActive(true);
  g.SetUpdateRate(250);
  EXPECT_EQ(g.UpdateRate(), 250);
  auto* link = dynamic_cast<TVaroUADAGroup*>(g.IGroup()->GetObject());
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->UpdateRate(), 250);
  EXPECT_TRUE(link->Active());
  changes = 0;
  ASSERT_TRUE(RunUntil([&] { return changes >= 2; }));

  // Removing the group deletes its subscription; the loop keeps running for no one.
  const uint32_t subId = link->SubscriptionId();
  g.OPCItems().RemoveAll();
  client->OPCGroups().Delete(&g);
  EXPECT_FALSE(Link().Publisher().HasSubscription(subId));
}

TEST_F(UALink, GroupWithoutDataChangesReadsAndWrites) {
  Connect();
  TVaroGroup& g = AddGroup("plain", 1000, false);
  TVaroItem& item = g.OPCItems().AddItem(Demo("Static.Int32"));
  EXPECT_EQ(item.ServerHandle, static_cast<int32_t>(item.ClientHandle));
  EXPECT_EQ(item.BaseDatatype, 6);
  item.WriteSync(Variant(int32_t{77}));
  EXPECT_EQ(item.LastError, 0);
  TVaroItemList list(&item);
  ASSERT_TRUE(g.SyncRead(&list, false));
  EXPECT_EQ(item.Value.toInt64(), 77);
  TVaroItemList removeList(&item);
  EXPECT_FALSE(g.IGroup()->RemoveItems(false, removeList));
}

// With the server time stamps off, an item shows the source time stamp: the add, a
// synchronous read and an asynchronous one each bring it.
TEST_F(UALink, WithServerTimeStampsOffReadsBringTheSourceTimeStamp) {
  Connect();
  ASSERT_TRUE(Link().SetOption("timestamp", "0"));
  TVaroGroup& g = AddGroup("source", 1000, false);
  TVaroItem& item = g.OPCItems().AddItem(Demo("Static.Int32"));
  EXPECT_GT(item.TimeStamp, 0.0);
  item.TimeStamp = kNullDateTime;
  TVaroItemList list(&item);
  ASSERT_TRUE(g.SyncRead(&list, false));
  EXPECT_GT(item.TimeStamp, 0.0);
  item.TimeStamp = kNullDateTime;
  int reads = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { reads += static_cast<int>(l.Count()); };
  ASSERT_TRUE(g.IGroup()->AsyncRead(list));
  ASSERT_TRUE(RunUntil([&] { return reads == 1; }));
  EXPECT_GT(item.TimeStamp, 0.0);
}

TEST_F(UALink, ValidatingItemsReadsTheirAttributesWithoutMonitoring) {
  Connect();
  TVaroGroup& g = AddGroup("validate", 1000);
  TVaroItem& item = g.OPCItems().Add();
  item.SetItemID(Demo("ReadOnly.Int32"));
  TVaroItemList one(&item);
  ASSERT_TRUE(g.IGroup()->AddItems(one, false));
  EXPECT_EQ(item.ServerHandle, -1);
  EXPECT_EQ(item.ItemName, "Int32");
  EXPECT_EQ(item.BaseDatatype, 6);
  EXPECT_EQ(item.CanonicalDatatype, 6);
  EXPECT_EQ(item.AccessRights, 1);
  EXPECT_EQ(item.Value.toInt64(), 42);
  TVaroItem& missing = g.OPCItems().Add();
  missing.SetItemID(Demo("NoSuchNode"));
  TVaroItemList other(&missing);
  g.IGroup()->AddItems(other, false);
  EXPECT_EQ(missing.LastError, ua::uaBadNodeIdUnknown);
}

TEST_F(UALink, RefreshRedeliversCurrentValues) {
  Connect();
  TVaroGroup& g = AddGroup("refresh", 1000);
  TVaroItem& a = g.OPCItems().AddItem(Demo("Static.Double"));
  TVaroItem& b = g.OPCItems().AddItem(Demo("ReadOnly.Int32"));
  std::map<TVaroItem*, int> seen;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) {
    for (TVaroItem* item : l) ++seen[item];
  };
  // The initial values come with the first publish.
  ASSERT_TRUE(RunUntil([&] { return seen[&a] >= 1 && seen[&b] >= 1; }));
  g.RefreshMaxAge(0);
  ASSERT_TRUE(RunUntil([&] { return seen[&a] >= 2 && seen[&b] >= 2; }));
  EXPECT_EQ(b.Value.toInt64(), 42);
}

// ---------------------------------------------------------------------------------------
// Reads and writes

TEST_F(UALink, WritesChooseTheTypeAndReportPerItemResults) {
  Connect();
  TVaroGroup& g = AddGroup("rw", 1000);
  TVaroItem& d = g.OPCItems().AddItem(Demo("Static.Double"));
  TVaroItem& ro = g.OPCItems().AddItem(Demo("ReadOnly.Int32"));
  ASSERT_EQ(d.BaseDatatype, 11);
  d.WantValue = Variant(int32_t{5});  // an integer to a Double item goes out as Double 5.0
  ro.WantValue = Variant(int32_t{1});
  TVaroItemList both;
  both.Add(&d);
  both.Add(&ro);
  EXPECT_FALSE(g.IGroup()->SyncWrite(both));
  EXPECT_EQ(d.LastError, 0);
  EXPECT_EQ(ro.LastError, 0x803B0000);  // BadNotWritable
  EXPECT_EQ(ro.Quality, 0x803B0000u);
  TVaroItemList one(&d);
  ASSERT_TRUE(g.IGroup()->SyncRead(one, false));
  EXPECT_EQ(d.Value.type(), VT_R8);
  EXPECT_DOUBLE_EQ(d.Value.toDouble(), 5.0);
}

TEST_F(UALink, AsynchronousReadAndWrite) {
  TVaroDAClient& c = Connect();
  TVaroGroup& g = AddGroup("async", 1000, false);
  TVaroItem& i32 = g.OPCItems().AddItem(Demo("Static.Int32"));
  TVaroItem& ro = g.OPCItems().AddItem(Demo("ReadOnly.Int32"));
  int writes = 0;
  int64_t failedWrites = -1;
  c.OnWriteComplete = [&](TVaroDAClient*, TVaroItemList& l) {
    ++writes;
    failedWrites = l.Tag;
  };
  i32.WantValue = Variant(int32_t{1234});
  ro.WantValue = Variant(int32_t{1});
  TVaroItemList both;
  both.Add(&i32);
  both.Add(&ro);
  ASSERT_TRUE(g.IGroup()->AsyncWrite(both));
  ASSERT_TRUE(RunUntil([&] { return writes == 1; }));
  EXPECT_EQ(failedWrites, 1);
  EXPECT_EQ(i32.LastError, 0);
  EXPECT_EQ(ro.LastError, 0x803B0000);

  int reads = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { reads += static_cast<int>(l.Count()); };
  i32.Value = Variant();
  ASSERT_TRUE(g.IGroup()->AsyncRead(both));
  ASSERT_TRUE(RunUntil([&] { return reads == 2; }));
  EXPECT_EQ(i32.Value.toInt64(), 1234);
  EXPECT_EQ(ro.Value.toInt64(), 42);
}

// ---------------------------------------------------------------------------------------
// Browsing

TEST_F(UALink, BrowsesTheBigFolderPastTheReferenceCap) {
  TVaroDAClient& c = Connect();
  core::TVaroBrowser& b = c.Browser();
  ASSERT_TRUE(b.Moveto(Demo("Big")));
  b.Browse(false);
  ASSERT_EQ(b.Count(), 1200u);
  EXPECT_EQ(b.Items().Incomplete, "");  // listed in full, over several pages
  EXPECT_EQ(b.Items().Items(0).ItemName(), "Item0000");
  EXPECT_TRUE(b.Items().Items(0).IsItem);
  EXPECT_EQ(b.Items().Items(0).NodeId, Demo("Big.0"));
  EXPECT_EQ(b.Items().Items(0).Kind, 3);  // a variable organized by a folder

  ASSERT_TRUE(b.MovetoRoot());
  b.Browse(false);
  bool demo = false;
  for (const auto& e : b.Items())
    if (e->NodeId == "ns=1;s=Demo") {
      demo = true;
      EXPECT_EQ(e->Kind, 0);
      EXPECT_TRUE(e->IsFolder);
    }
  EXPECT_TRUE(demo);
}

// A folder the server does not let the browser enter leaves it where it was: the next
// Browse lists the current folder again, and the way up is unchanged.
TEST_F(UALink, AFolderThatCannotBeEnteredLeavesTheBrowserWhereItWas) {
  TVaroDAClient& c = Connect();
  core::TVaroBrowser& b = c.Browser();
  ASSERT_TRUE(b.Moveto(Demo("Static")));
  b.Browse(false);
  const std::string path = b.GetCurrentPath("/");
  std::vector<std::string> listed;
  const core::TVaroBrowseItem* array = nullptr;
  for (const auto& e : b.Items()) {
    listed.push_back(e->NodeId);
    if (e->NodeId == Demo("Static.Array")) array = e.get();
  }
  ASSERT_NE(array, nullptr);
  const core::TVaroBrowseItem arrayFolder = *array;
  core::TVaroBrowseItem missing = arrayFolder;
  missing.NodeId = Demo("NoSuchFolder");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(round == 0 ? b.MoveDown(&missing) : b.Moveto(&missing));
    EXPECT_EQ(b.GetCurrentPath("/"), path);
    b.Browse(false);
    std::vector<std::string> again;
    for (const auto& e : b.Items()) again.push_back(e->NodeId);
    EXPECT_EQ(again, listed);
    EXPECT_EQ(b.Items().Incomplete, "");
  }
  ASSERT_TRUE(b.MoveDown(&arrayFolder));
  ASSERT_TRUE(b.Moveup());
  EXPECT_EQ(b.GetCurrentPath("/"), path);
}

TEST_F(UALink, FlatBrowseListsEveryVariableBelowAFolderOnce) {
  TVaroDAClient& c = Connect();
  core::TVaroBrowser& b = c.Browser();
  ASSERT_TRUE(b.Moveto(Demo("Static")));
  b.Browse(true);
  std::map<std::string, int> ids;
  for (const auto& e : b.Items()) ++ids[e->ItemId()];
  EXPECT_EQ(ids.count(Demo("Static.Int32")), 1u);
  EXPECT_EQ(ids.count(Demo("Static.Array.Int32")), 1u);
  for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id;
}

TEST_F(UALink, FlatBrowseEndsInAFolderCycle) {
  TVaroDAClient& c = Connect();
  core::TVaroBrowser& b = c.Browser();
  ASSERT_TRUE(b.Moveto(Demo("Cycle")));
  b.Browse(true);
  ASSERT_EQ(b.Count(), 1u);
  EXPECT_EQ(b.Items().Items(0).NodeId, Demo("Cycle.A.Value"));
}

TEST_F(UALink, ServerBrowserReportsTheDiscoveredServer) {
  tVaroUAServerBrowser browser;
  std::vector<std::string> names, urls, captions;
  browser.Execute(0, Server().Url(), "", 0,
                  [&](const std::string& Caption, const std::string& Name, const std::string& ClsId,
                      core::tVaroServerSet Kind) {
                    captions.push_back(Caption);
                    names.push_back(Name);
                    urls.push_back(ClsId);
                    EXPECT_EQ(Kind, core::ServerKind(core::svr_UA));
                  });
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "urn:varo:demo-server");
  EXPECT_EQ(captions[0], "Varo Demo Server");
  EXPECT_TRUE(StartsWith(ToLowerAscii(urls[0]), "opc.tcp://")) << urls[0];
}

TEST_F(UALink, PropertiesAreListedAsKindFive) {
  TVaroDAClient& c = Connect();
  core::TVaroBrowser& b = c.Browser();
  // The Add method has its InputArguments and OutputArguments as properties.
  ASSERT_TRUE(b.Moveto(Demo("Methods.Add")));
  b.Browse(false);
  int props = 0;
  for (const auto& e : b.Items())
    if (e->Kind == 5) {
      ++props;
      EXPECT_TRUE(e->IsItem);
      EXPECT_FALSE(e->IsFolder);
    }
  EXPECT_EQ(props, 2);
}

// ---------------------------------------------------------------------------------------
// Load and failure, on servers of their own

class UALinkOwnServer : public UALink {
 protected:
  DemoServer& Server() override {
    if (!server) {
      test::DemoServerOptions options;
      options.loadCount = LoadCount();
      options.maxNodesPerCall = MaxNodesPerCall();
      options.startTimeout = std::chrono::milliseconds(120000);
      server = std::make_unique<DemoServer>(options);
    }
    return *server;
  }
  virtual int32_t LoadCount() const { return 10; }
  virtual uint32_t MaxNodesPerCall() const { return 0; }
  std::unique_ptr<DemoServer> server;
};

class UALinkLoadServer : public UALinkOwnServer {
 protected:
  int32_t LoadCount() const override { return 10000; }
};

// Folders that break a walk through the tree: one whose browse the server refuses, one
// without a name.
class UALinkBrowseFaults : public UALink {
 protected:
  DemoServer& Server() override {
    static DemoServer shared([] {
      test::DemoServerOptions o;
      o.loadCount = 10;
      o.browseFaults = true;
      o.startTimeout = std::chrono::milliseconds(120000);
      return o;
    }());
    return shared;
  }
  // Lists the current folder and enters its entry aNodeId.
  static bool Enter(core::TVaroBrowser& aBrowser, const std::string& aNodeId) {
    aBrowser.Browse(false);
    for (const auto& e : aBrowser.Items())
      if (e->NodeId == aNodeId) return aBrowser.MoveDown(e.get());
    ADD_FAILURE() << aNodeId << " is not listed";
    return false;
  }
  static std::vector<std::string> Listed(core::TVaroBrowser& aBrowser) {
    aBrowser.Browse(false);
    std::vector<std::string> ids;
    for (const auto& e : aBrowser.Items()) ids.push_back(e->NodeId);
    return ids;
  }
};

// A flat browse ends in the folder it began in, whether a folder below fails it part-way (the
// server answers its browse with a ServiceFault) or it went through a folder without a name:
// the path, the next plain browse and the way up are those from before.
TEST_F(UALinkBrowseFaults, AFlatBrowseEndsWhereItBegan) {
  struct Case {
    const char* name;
    const char* folder;
    bool fails;
    std::vector<std::string> flat;  // what the flat browse lists, when it does not fail
  };
  const Case cases[] = {
      {"a folder below refuses its browse", "Failing", true, {}},
      {"through a folder without a name",
       "Unnamed",
       false,
       {Demo("Unnamed.Nameless.Value"), Demo("Unnamed.Nameless.Below.Value"), Demo("Unnamed.After.Value")}},
  };
  TVaroDAClient& c = Connect();
  core::TVaroBrowser& b = c.Browser();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(b.MovetoRoot());
    ASSERT_TRUE(Enter(b, "ns=1;s=Demo"));
    const std::string up = b.GetCurrentPath("/");
    ASSERT_TRUE(Enter(b, Demo(k.folder)));
    const std::string path = b.GetCurrentPath("/");
    const std::vector<std::string> listed = Listed(b);
    ASSERT_FALSE(listed.empty());

    if (k.fails) {
      EXPECT_ANY_THROW(b.Browse(true));
    } else {
      b.Browse(true);
      std::vector<std::string> flat;
      for (const auto& e : b.Items()) flat.push_back(e->NodeId);
      std::sort(flat.begin(), flat.end());
      std::vector<std::string> want = k.flat;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(flat, want);
    }
    EXPECT_EQ(b.GetCurrentPath("/"), path);
    std::vector<std::string> again;
    EXPECT_NO_THROW(again = Listed(b));
    EXPECT_EQ(again, listed);
    EXPECT_TRUE(b.Moveup());
    EXPECT_EQ(b.GetCurrentPath("/"), up);
  }
}

// The way up leads out of a folder without a name and out of the folders below it, one level
// at a time, back to where the browser came from.
TEST_F(UALinkBrowseFaults, TheWayUpLeadsOutOfAFolderWithoutAName) {
  TVaroDAClient& c = Connect();
  core::TVaroBrowser& b = c.Browser();
  ASSERT_TRUE(b.MovetoRoot());
  ASSERT_TRUE(Enter(b, "ns=1;s=Demo"));
  ASSERT_TRUE(Enter(b, Demo("Unnamed")));
  std::vector<std::string> paths = {b.GetCurrentPath("/")};
  std::vector<std::vector<std::string>> lists = {Listed(b)};
  // The server names the folder neither by BrowseName nor by DisplayName.
  const auto nameless = std::find_if(b.Items().begin(), b.Items().end(),
                                     [](const auto& e) { return e->NodeId == Demo("Unnamed.Nameless"); });
  ASSERT_NE(nameless, b.Items().end());
  EXPECT_EQ((*nameless)->Name, "");
  EXPECT_EQ((*nameless)->ItemName(), "");
  for (const char* folder : {"Unnamed.Nameless", "Unnamed.Nameless.Below"}) {
    ASSERT_TRUE(Enter(b, Demo(folder))) << folder;
    paths.push_back(b.GetCurrentPath("/"));
    lists.push_back(Listed(b));
  }
  for (size_t level = paths.size() - 1; level > 0; --level) {
    SCOPED_TRACE(level);
    ASSERT_TRUE(b.Moveup());
    EXPECT_EQ(b.GetCurrentPath("/"), paths[level - 1]);
    EXPECT_EQ(Listed(b), lists[level - 1]);
  }
}

// A server that grants one subscription per session.
class UALinkOneSubscription : public UALink {
 protected:
  DemoServer& Server() override {
    static DemoServer shared([] {
      test::DemoServerOptions o;
      o.loadCount = 10;
      o.maxSubscriptionsPerSession = 1;
      o.startTimeout = std::chrono::milliseconds(120000);
      return o;
    }());
    return shared;
  }
};

// The server refuses the second group's subscription: the connect completes and reports it.
// That group then takes no items and cannot be activated, and says so instead of showing
// items that never update; the group the server has works as before.
TEST_F(UALinkOneSubscription, AGroupTheServerRefusedTakesNoItemsAndIsNotActivated) {
  client = std::make_unique<CountingClient>();
  client->SetServerName(Server().Url());
  TVaroGroup& granted = client->OPCGroups().Add("granted", true, true);
  TVaroGroup& refused = client->OPCGroups().Add("refused", false, true);
  try {
    client->SetActive(true);
    FAIL() << "the second subscription was granted";
  } catch (const core::EOPCGroupException& e) {
    EXPECT_NE(std::string(e.what()).find("Error creating OPC groups: "), std::string::npos) << e.what();
  }
  ASSERT_TRUE(client->Active());
  ASSERT_NE(granted.IGroup(), nullptr);
  ASSERT_EQ(refused.IGroup(), nullptr);

  try {
    refused.OPCItems().AddItem(Demo("Dynamic.Counter"));
    FAIL() << "the item was added to a group without subscription";
  } catch (const core::EOPCGroupException& e) {
    EXPECT_STREQ(e.what(), "Group refused is not on the server");
  }
  TVaroItem& lost = *refused.OPCItems().FindOPCItem(Demo("Dynamic.Counter"));
  EXPECT_EQ(lost.ServerHandle, -1);
  EXPECT_EQ(lost.LastError, ua::uaBadServerNotConnected);
  EXPECT_FALSE(lost.IsGoodQuality());
  EXPECT_FALSE(lost.GetLastErrorStr().empty());

  try {
    refused.SetIsActive(true);
    FAIL() << "a group without subscription was activated";
  } catch (const core::EOPCGroupException& e) {
    EXPECT_STREQ(e.what(), "Group refused is not on the server");
  }
  EXPECT_FALSE(refused.IsActive());

  TVaroItem& counter = granted.OPCItems().AddItem(Demo("Dynamic.Counter"));
  EXPECT_NE(counter.ServerHandle, -1);
  EXPECT_EQ(counter.LastError, 0);
  int changes = 0;
  granted.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
  EXPECT_TRUE(RunUntil([&] { return changes >= 2; }));
}

TEST_F(UALinkOwnServer, ServerKilledWhilePublishingGivesOneShutdown) {
  TVaroDAClient& c = Connect();
  TVaroGroup& fast = AddGroup("a", 100);
  TVaroGroup& slow = AddGroup("b", 200);
  fast.OPCItems().AddItem(Demo("Dynamic.Counter"));
  slow.OPCItems().AddItem(Demo("Dynamic.Double"));
  int changes = 0;
  c.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
  int shutdowns = 0;
  c.OnServerShutdown = [&](core::TVaroClient*, const std::string&) { ++shutdowns; };
  ASSERT_TRUE(RunUntil([&] { return changes >= 5; }));
  server->Kill();
  ASSERT_TRUE(RunUntil([&] { return !c.Active(); }));
  // Whatever was posted before the connection went has been handled now.
  ASSERT_TRUE(
      RunUntil([&] { return c.MsgPort()->Pending() == 0 && LinkEnvironment::loop->ProcessPending() == 0; }));
  EXPECT_EQ(client->shutdowns, 1);
  EXPECT_EQ(shutdowns, 1);
}

// A server that crashed and came back at the same address: the user's next connect brings
// back every group and item as it was, with their states, and the values flow again.
TEST_F(UALinkOwnServer, AReconnectAfterTheServerCameBackRestoresGroupsAndItems) {
  TVaroDAClient& c = Connect();
  TVaroGroup& watched = AddGroup("watched", 100);
  TVaroGroup& plain = AddGroup("plain", 100, false);
  TVaroItem& counter = watched.OPCItems().AddItem(Demo("Dynamic.Counter"));
  TVaroItem& resting = watched.OPCItems().AddItem(Demo("Dynamic.Double"));
  TVaroItem& value = plain.OPCItems().AddItem(Demo("Static.Int32"));
  TVaroItemList restingList(&resting);
  ASSERT_TRUE(watched.OPCItems().OPCActiveItems(restingList, false));
  std::map<const TVaroItem*, int> changes;
  watched.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) {
    for (TVaroItem* i : l) ++changes[i];
  };
  ASSERT_TRUE(RunUntil([&] { return changes[&counter] >= 2; }));

  const std::string url = server->Url();
  const uint16_t port = server->Port();
  server->Kill();
  ASSERT_TRUE(RunUntil([&] { return !c.Active(); }));
  server->StartAt(port);
  ASSERT_EQ(server->Url(), url);
  c.SetActive(true);
  ASSERT_TRUE(c.Active());
  EXPECT_NE(counter.ServerHandle, -1);
  EXPECT_NE(value.ServerHandle, -1);
  EXPECT_TRUE(counter.IsActive);
  EXPECT_FALSE(resting.IsActive);
  changes.clear();
  ASSERT_TRUE(RunUntil([&] { return changes[&counter] >= 3; }));
  EXPECT_EQ(changes[&resting], 0);
  value.WriteSync(Variant(int32_t{41}));
  EXPECT_EQ(value.LastError, 0);
  TVaroItemList valueList(&value);
  ASSERT_TRUE(plain.SyncRead(&valueList, false));
  EXPECT_EQ(value.Value.toInt64(), 41);
}

// The client knows the server is gone before the link has heard of it: a write or read in
// that moment sends nothing, and says so, rather than passing for done.
// Each call that gets no answer from a server that went reports it: reads, writes, the
// activation of items, the items of a group without subscription, item properties.
TEST_F(UALinkOwnServer, AWriteAfterTheServerWentIsNoSuccess) {
  Connect();
  TVaroGroup& g = AddGroup("gone", 100);
  TVaroGroup& plain = AddGroup("plain", 100, false);
  TVaroItem& item = g.OPCItems().AddItem(Demo("Static.Int32"));
  ASSERT_NE(item.ServerHandle, -1);
  server->Kill();
  // The event loop does not run: the link's own news of the loss waits in the queue.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Link().uaClient().ServerShutdown() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Link().uaClient().ServerShutdown());
  for (const bool async : {false, true}) {
    SCOPED_TRACE(async);
    item.LastError = 0;
    EXPECT_THROW(async ? item.WriteAsync(Variant(int32_t{5})) : item.WriteSync(Variant(int32_t{5})),
                 EVaroError);
    if (!async) {
      EXPECT_EQ(item.LastError, ua::uaBadServerNotConnected);  // an asynchronous one may fail sooner
    }
  }
  TVaroItemList list(&item);
  item.LastError = 0;
  EXPECT_FALSE(g.SyncRead(&list, false));
  EXPECT_EQ(item.LastError, ua::uaBadServerNotConnected);

  item.LastError = 0;
  EXPECT_FALSE(g.IGroup()->ActivateItems(list, false));
  EXPECT_EQ(item.LastError, ua::uaBadServerNotConnected);

  TVaroItem& late = plain.OPCItems().AddItem(Demo("Static.Double"), true);
  TVaroItemList lateList(&late);
  EXPECT_FALSE(plain.IGroup()->AddItems(lateList, true));
  EXPECT_EQ(late.LastError, ua::uaBadServerNotConnected);

  // A group made now gets no subscription, and its items are not added.
  TVaroGroup& after = AddGroup("after", 100);
  TVaroItem& orphan = after.OPCItems().AddItem(Demo("Static.Double"), true);
  TVaroItemList orphanList(&orphan);
  EXPECT_FALSE(after.IGroup()->AddItems(orphanList, true));
  EXPECT_EQ(orphan.LastError, ua::uaBadServerNotConnected);

  core::TVaroPropertyList props;
  std::vector<core::TVaroPropertyQuery> q = {{Demo("Static.Int32"), &props}};
  EXPECT_FALSE(Link().QueryAvailableProperties(q, {}, true, false));
  ASSERT_EQ(props.Count(), 1u);
  EXPECT_EQ(props.Items(0).StatusCode, ua::uaBadServerNotConnected);
}

TEST_F(UALinkLoadServer, TenThousandItemsUnderTheNotificationCap) {
  Connect();
  TVaroGroup& g = AddGroup("load", 1000);
  constexpr int kItems = 10000;
  // Added a thousand at a time: the add reads five attributes per item, and the server
  // takes at most 10,000 nodes per Read.
  for (int batch = 0; batch < kItems; batch += 1000) {
    for (int i = batch; i < batch + 1000; ++i) g.OPCItems().AddItem(Demo("Load." + IntToStr(i)), true);
    g.OPCItems().OPCAddAllItems(true);
  }
  std::map<TVaroItem*, std::vector<int64_t>> values;
  size_t total = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) {
    for (TVaroItem* item : l) values[item].push_back(item->Value.toInt64());
    total += l.Count();
  };
  // Three rounds of changes of every item: each round needs ten Publish responses.
  ASSERT_TRUE(RunUntil(
      [&] {
        if (values.size() < static_cast<size_t>(kItems)) return false;
        for (const auto& [item, v] : values)
          if (v.size() < 3) return false;
        return true;
      },
      180s))
      << "items seen " << values.size() << ", changes " << total;
  for (const auto& [item, v] : values)
    for (size_t i = 1; i < v.size(); ++i) ASSERT_GT(v[i], v[i - 1]) << item->ItemID;
  const TuaPublisher::Stats stats = Link().Publisher().GetStats();
  EXPECT_EQ(stats.SkippedNotifications, 0u);
  EXPECT_EQ(stats.RepublishMissing, 0u);
  // 1,000 notifications per message at most: every round took ten messages or more.
  EXPECT_GE(stats.NotificationMessages, 30u);
}

// ---------------------------------------------------------------------------------------
// Faults a real server does not produce, through a relay that rewrites Publish responses

class UALinkRelay : public UALink {
 protected:
  void SetUp() override {
    UALink::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    proxy = std::make_unique<ua::test::RewritingProxy>(Server().Port());
  }
  void TearDown() override {
    UALink::TearDown();
    proxy.reset();
  }
  TVaroDAClient& ConnectThroughRelay() {
    client = std::make_unique<CountingClient>();
    client->SetServerName(proxy->Url());
    client->SetActive(true);
    return *client;
  }
  // The counter values of a Publish response.
  static std::vector<int64_t> CounterValues(const ua::uaPublishResponse& aResp) {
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
  static bool HasData(const ua::TuaObj* aObj) {
    const auto* p = dynamic_cast<const ua::uaPublishResponse*>(aObj);
    return p && p->NotificationMessage && !p->NotificationMessage->NotificationData.empty();
  }

  std::unique_ptr<ua::test::RewritingProxy> proxy;
};

// A server status the server does not give shows no running server.
TEST_F(UALinkRelay, AServerStatusThatCannotBeReadIsNotRunning) {
  TVaroDAClient& c = ConnectThroughRelay();
  ASSERT_TRUE(c.Active());
  proxy->SetHook([](std::unique_ptr<ua::TuaObj> aObj) {
    if (auto* r = dynamic_cast<ua::uaReadResponse*>(aObj.get());
        r && r->Results.size() == 1 && r->Results[0]) {
      r->Results[0]->StatusCode = 0x801F0000u;  // BadUserAccessDenied
      r->Results[0]->Value.reset();
    }
    return aObj;
  });
  core::TServerStateRecord s;
  c.GetServerInfo(s);
  proxy->ClearHook();
  EXPECT_EQ(core::OPCServerStateToStr(s.ServerState, core::coUA), "unknown");
  EXPECT_EQ(s.StatusInfo, ua::Statuscodes::ToString(0x801F0000u));
}

TEST_F(UALinkRelay, ADroppedPublishResponseIsRepublished) {
  ConnectThroughRelay();
  TVaroGroup& g = AddGroup("gap", 100);
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  std::vector<int64_t> seen;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    for (TVaroItem* item : list)
      if (item == &counter) seen.push_back(item->Value.toInt64());
  };
  ASSERT_TRUE(RunUntil([&] { return seen.size() >= 3; }));
  std::mutex m;
  std::vector<int64_t> dropped;
  std::atomic<int> drops{0};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (HasData(r.get()) && drops.fetch_add(1) == 0) {
      std::lock_guard l(m);
      dropped = CounterValues(*dynamic_cast<ua::uaPublishResponse*>(r.get()));
      return nullptr;
    }
    return r;
  });
  ASSERT_TRUE(RunUntil([&] { return Link().Publisher().GetStats().Republished >= 1; }));
  ASSERT_TRUE(RunUntil([&] {
    std::lock_guard l(m);
    for (int64_t v : dropped)
      if (std::find(seen.begin(), seen.end(), v) == seen.end()) return false;
    return !dropped.empty();
  }));
  // In order: the messages after the gap were held back until the missing one came, so the
  // counter never went back to an older value (a value that stays would have stayed wrong).
  const int64_t last = seen.back();
  ASSERT_TRUE(RunUntil([&] { return seen.back() > last + 2; }));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  EXPECT_EQ(counter.Value.toInt64(), seen.back());
  EXPECT_EQ(client->shutdowns, 0);
  EXPECT_TRUE(client->Active());
}

// The first notification message of a subscription, which holds every item's first sample,
// is lost: it is republished like any other, or a value that never changes never arrives.
TEST_F(UALinkRelay, ALostFirstNotificationMessageIsRepublished) {
  ConnectThroughRelay();
  std::atomic<int> drops{0};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    const auto* p = dynamic_cast<ua::uaPublishResponse*>(r.get());
    if (p && HasData(p) && p->NotificationMessage->SequenceNumber == 1 && drops.fetch_add(1) == 0)
      return nullptr;
    return r;
  });
  TVaroGroup& g = AddGroup("first", 100);
  TVaroItem& still = g.OPCItems().AddItem(Demo("Static.Int32"));
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  int stillChanges = 0, counterChanges = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    for (TVaroItem* item : list) {
      if (item == &still) ++stillChanges;
      if (item == &counter) ++counterChanges;
    }
  };
  ASSERT_TRUE(RunUntil([&] { return drops.load() >= 1 && counterChanges >= 3; }));
  EXPECT_TRUE(RunUntil([&] { return stillChanges >= 1; }));
  EXPECT_GE(Link().Publisher().GetStats().Republished, 1u);
  EXPECT_EQ(client->shutdowns, 0);
}

TEST_F(UALinkRelay, TooManyPublishRequestsLowersTheCountAndGoesOn) {
  ConnectThroughRelay();
  TVaroGroup& g = AddGroup("many", 100);
  g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  std::atomic<int> refused{0};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (dynamic_cast<ua::uaPublishResponse*>(r.get()) && refused.fetch_add(1) < 2) {
      auto fault = std::make_unique<ua::uaPublishResponse>();
      fault->ResponseHeader->RequestHandle =
          dynamic_cast<ua::uaPublishResponse*>(r.get())->ResponseHeader->RequestHandle;
      fault->ResponseHeader->ServiceResult = uaBadTooManyPublishRequests;
      return fault;
    }
    return r;
  });
  int changes = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
  ASSERT_TRUE(RunUntil([&] { return refused.load() >= 2 && changes >= 5; }));
  const TuaPublisher::Stats stats = Link().Publisher().GetStats();
  EXPECT_EQ(stats.TooManyPublishRequests, 2u);
  EXPECT_GE(stats.Target, 1);
  EXPECT_EQ(client->shutdowns, 0);
}

TEST_F(UALinkRelay, UnknownNotificationTypesAreSkipped) {
  ConnectThroughRelay();
  client->SetLogLevel(1);
  std::vector<std::string> logs;
  client->OnLog = [&](core::TVaroClient*, core::TVaroLogMsg& m) { logs.push_back(m.Msg); };
  TVaroGroup& g = AddGroup("events", 100);
  g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  std::atomic<int> added{0};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (HasData(r.get()) && added.fetch_add(1) == 0) {
      // An EventNotificationList (916) in front of the data changes.
      auto& data = dynamic_cast<ua::uaPublishResponse*>(r.get())->NotificationMessage->NotificationData;
      data.insert(data.begin(),
                  std::make_unique<ua::uaExtensionObject>(
                      std::make_unique<ua::uaExpandedNodeId>(ua::uaNodeId(916u, 0)), ByteArray{0, 0, 0, 0}));
    }
    return r;
  });
  int changes = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
  ASSERT_TRUE(RunUntil([&] { return added.load() >= 3 && changes >= 3; }));
  EXPECT_EQ(Link().Publisher().GetStats().SkippedNotifications, 1u);
  ASSERT_TRUE(RunUntil(
      [&] { return std::find(logs.begin(), logs.end(), "unknown group notification: 916") != logs.end(); }));
  EXPECT_EQ(client->shutdowns, 0);
}

// Damaged DataChangeNotification bodies in front of a good one: a count far beyond the body
// (nothing may be reserved for it) and a body that ends inside an item. Each is logged as a
// decoding error and skipped; the good data changes of the same message still arrive.
TEST_F(UALinkRelay, DamagedDataChangesAreLoggedAndSkipped) {
  ConnectThroughRelay();
  client->SetLogLevel(1);
  std::vector<std::string> logs;
  client->OnLog = [&](core::TVaroClient*, core::TVaroLogMsg& m) { logs.push_back(m.Msg); };
  TVaroGroup& g = AddGroup("damaged", 100);
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  std::atomic<int> damaged{0};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (HasData(r.get()) && damaged.load() == 0) {
      auto& data = dynamic_cast<ua::uaPublishResponse*>(r.get())->NotificationMessage->NotificationData;
      const ByteArray bodies[] = {{0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0},  // 2^31-1 items in 9 bytes
                                  {0x01, 0, 0, 0, 0x05, 0, 0, 0}};          // one item, no data value
      for (const ByteArray& body : bodies)
        data.insert(data.begin(), std::make_unique<ua::uaExtensionObject>(
                                      std::make_unique<ua::uaExpandedNodeId>(ua::uaNodeId(811u, 0)), body));
      damaged.store(1);
    }
    return r;
  });
  int changes = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
  ASSERT_TRUE(RunUntil([&] { return damaged.load() == 1 && changes >= 3; }));
  const auto decodingErrors = std::count_if(
      logs.begin(), logs.end(), [](const std::string& m) { return m.rfind("Error Message: ", 0) == 0; });
  EXPECT_EQ(decodingErrors, 2);
  EXPECT_EQ(counter.LastError, 0);
  EXPECT_FALSE(counter.Value.isNull());
  EXPECT_EQ(client->shutdowns, 0);
}

// The asynchronous handlers without usable answer: no answer within the time-out, a
// ServiceFault, a result array of the wrong length. Each item's LastError tells why.
TEST_F(UALinkRelay, AsynchronousCallsWithoutUsableAnswerPostTheFailure) {
  TVaroDAClient& c = ConnectThroughRelay();
  TVaroGroup& g = AddGroup("async", 1000, false);
  TVaroItem& a = g.OPCItems().AddItem(Demo("Static.Int32"));
  TVaroItem& b = g.OPCItems().AddItem(Demo("Static.Double"));
  TVaroItemList both;
  both.Add(&a);
  both.Add(&b);
  enum class Fault { Drop, ServiceFault, ShortResults };
  struct Case {
    Fault fault;
    bool write;
    int64_t expected;
  };
  const Case cases[] = {{Fault::Drop, false, uaBadTimeout},
                        {Fault::ServiceFault, false, 0x80100000},  // BadTooManyOperations
                        {Fault::ShortResults, false, uaBadUnexpectedError},
                        {Fault::Drop, true, uaBadTimeout},
                        {Fault::ServiceFault, true, 0x80100000},
                        {Fault::ShortResults, true, uaBadUnexpectedError}};
  int reads = 0, writes = 0;
  int64_t failedWrites = -1;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList&) { ++reads; };
  c.OnWriteComplete = [&](TVaroDAClient*, TVaroItemList& l) {
    ++writes;
    failedWrites = l.Tag;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.fault) * 10 + k.write);
    proxy->SetHook([k](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
      const bool read = dynamic_cast<ua::uaReadResponse*>(r.get()) != nullptr;
      const bool write = dynamic_cast<ua::uaWriteResponse*>(r.get()) != nullptr;
      if (!(k.write ? write : read)) return r;
      switch (k.fault) {
        case Fault::Drop:
          return nullptr;
        case Fault::ServiceFault: {
          auto f = std::make_unique<ua::uaServiceFault>();
          f->ResponseHeader->RequestHandle =
              dynamic_cast<ua::TuaResponseObj*>(r.get())->GetResponseHeader()->RequestHandle;
          f->ResponseHeader->ServiceResult = 0x80100000;
          return f;
        }
        case Fault::ShortResults:
          if (read)
            dynamic_cast<ua::uaReadResponse*>(r.get())->Results.resize(1);
          else
            dynamic_cast<ua::uaWriteResponse*>(r.get())->Results.resize(1);
          return r;
      }
      return r;
    });
    // A BadTooManyOperations fault makes the client halve the request down to single
    // operations (each then failing with it) and keep the lower limit; each case starts
    // from a client without limits, so that every case sends both items in one request.
    Link().uaClient().SetOperationLimits({});
    a.LastError = b.LastError = 0;
    a.WantValue = Variant(int32_t{3});
    b.WantValue = Variant(2.5);
    Link().uaClient().SetTimeout(5000);  // only the dropped answers wait for it
    const int readsBefore = reads, writesBefore = writes;
    const bool sent = k.write ? g.IGroup()->AsyncWrite(both) : g.IGroup()->AsyncRead(both);
    ASSERT_TRUE(sent);
    Link().uaClient().SetTimeout(10000);
    ASSERT_TRUE(RunUntil([&] { return k.write ? writes > writesBefore : reads > readsBefore; }));
    EXPECT_EQ(a.LastError, k.expected);
    EXPECT_EQ(b.LastError, k.expected);
    if (k.write) {
      EXPECT_EQ(failedWrites, 2);
    }
    proxy->ClearHook();
  }
  EXPECT_EQ(client->shutdowns, 0);
  EXPECT_TRUE(c.Active());
}

// Items added in parts, with the answer to the second part lost: the items of the first part
// were created on the server, so the client keeps them (they deliver values); the others
// report the time-out and go out again with the next add.
TEST_F(UALinkRelay, ItemsAddedInPartsKeepWhatTheServerCreated) {
  ConnectThroughRelay();
  TVaroGroup& g = AddGroup("parts", 100);
  Link().uaClient().SetOperationLimits({0, 0, 0, 0, 2});
  std::vector<TVaroItem*> items;
  for (const char* name : {"Dynamic.Counter", "Static.Int32", "Dynamic.Double", "Static.Double"})
    items.push_back(&g.OPCItems().AddItem(Demo(name), true));
  std::set<TVaroItem*> changed;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    for (TVaroItem* item : list) changed.insert(item);
  };
  std::atomic<int> answers{0};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (dynamic_cast<ua::uaCreateMonitoredItemsResponse*>(r.get()) && ++answers == 2) return nullptr;
    return r;
  });
  Link().uaClient().SetTimeout(1500);  // only the dropped answer waits for it
  ASSERT_NO_THROW(g.OPCItems().OPCAddAllItems(false));
  Link().uaClient().SetTimeout(10000);
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i]->ItemID);
    EXPECT_EQ(items[i]->ServerHandle != -1, i < 2);
    EXPECT_EQ(items[i]->LastError, i < 2 ? 0u : ua::uaBadRequestTimeout);
  }
  ASSERT_TRUE(RunUntil([&] { return changed.count(items[0]) && changed.count(items[1]); }));

  proxy->ClearHook();
  g.OPCItems().OPCAddAllItems(true);
  for (TVaroItem* item : items) EXPECT_NE(item->ServerHandle, -1) << item->ItemID;
  EXPECT_TRUE(RunUntil([&] { return changed.size() == items.size(); }));
}

// A monitored item created with an Uncertain result exists on the server: the item keeps
// its id and delivers values, reads and writes reach it, and the add reports no failure.
TEST_F(UALinkRelay, AnItemCreatedWithAnUncertainResultIsOnTheServer) {
  ConnectThroughRelay();
  TVaroGroup& g = AddGroup("uncertain", 100);
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"), true);
  TVaroItem& value = g.OPCItems().AddItem(Demo("Static.Int32"), true);
  constexpr uint32_t kUncertain = 0x40000000u;
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (auto* created = dynamic_cast<ua::uaCreateMonitoredItemsResponse*>(r.get())) {
      for (auto& result : created->Results)
        if (result) result->StatusCode = kUncertain;
    }
    return r;
  });
  int changes = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) {
    for (TVaroItem* i : l) changes += i == &counter;
  };
  ASSERT_NO_THROW(g.OPCItems().OPCAddAllItems(true));
  proxy->ClearHook();
  for (TVaroItem* item : {&counter, &value}) {
    SCOPED_TRACE(item->ItemID);
    EXPECT_NE(item->ServerHandle, -1);
    EXPECT_EQ(item->LastError, kUncertain);
  }
  ASSERT_TRUE(RunUntil([&] { return changes >= 2; }));
  ASSERT_NO_THROW(value.WriteSync(Variant(int32_t{12})));
  TVaroItemList valueList(&value);
  ASSERT_TRUE(g.SyncRead(&valueList, false));
  EXPECT_EQ(value.Value.toInt64(), 12);
}

// A publishing interval the server revises to no number, or to one beyond any rate, gives
// the group a rate in range, and the subscription still delivers.
TEST_F(UALinkRelay, ARevisedIntervalOutOfRangeGivesARateInRange) {
  ConnectThroughRelay();
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  const struct {
    double revised;
    int32_t rate;
  } cases[] = {{std::nan(""), 0}, {1e12, INT32_MAX}, {-5.0, 0}, {250.4, 250}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revised);
    proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
      if (auto* s = dynamic_cast<ua::uaCreateSubscriptionResponse*>(r.get()))
        s->RevisedPublishingInterval = c.revised;
      return r;
    });
    TVaroGroup& g = AddGroup("revised" + IntToStr(n++), 100);
    EXPECT_EQ(g.UpdateRate(), c.rate);
    int changes = 0;
    g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
    g.OPCItems().AddItem(Demo("Static.Int32"));
    EXPECT_TRUE(RunUntil([&] { return changes > 0; }));
    proxy->ClearHook();
  }
}

// A Boolean array of 900,000 elements: 0.9 MB on the wire, 65 MB as variants. The
// item it is sent for gets no value and BadEncodingLimitsExceeded; the other items of the
// same answer keep theirs. Through a data change and through a read.
TEST_F(UALinkRelay, AValueTooLargeToConvertSparesTheOthers) {
  ConnectThroughRelay();
  TVaroGroup& g = AddGroup("large", 100);
  TVaroItem& big = g.OPCItems().AddItem(Demo("Static.Int32"));
  TVaroItem& counter = g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  const uint32_t bigHandle = big.ClientHandle;
  auto huge = [] {
    return std::make_unique<ua::uaDataValue>(
        std::make_unique<ua::uaVariant>(std::vector<bool>(900'000, true)));
  };
  std::atomic<int> replaced{0};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (auto* p = dynamic_cast<ua::uaPublishResponse*>(r.get()); p && HasData(p)) {
      for (auto& ext : p->NotificationMessage->NotificationData) {
        if (!ext || ext->ObjNo() != kDataChangeNotificationId) continue;
        ua::uaDataChangeNotification dcn;
        ua::TExtensionObjReader::ReadObject(*ext, dcn);
        bool hit = false;
        for (auto& mi : dcn.MonitoredItems) {
          if (mi && mi->ClientHandle == bigHandle) {
            mi->Value = huge();
            hit = true;
          }
        }
        if (!hit) continue;
        ua::TuaBinaryEncoder enc;
        dcn.Encode(enc);
        ext = std::make_unique<ua::uaExtensionObject>(
            std::make_unique<ua::uaExpandedNodeId>(ua::uaNodeId(811u, 0)),
            ByteArray(enc.View().begin(), enc.View().end()));
        replaced.fetch_add(1);
      }
    } else if (auto* rr = dynamic_cast<ua::uaReadResponse*>(r.get()); rr && rr->Results.size() == 2) {
      rr->Results[0] = huge();
      replaced.fetch_add(1);
    }
    return r;
  });
  int changes = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
  ASSERT_TRUE(RunUntil([&] { return replaced.load() >= 1 && counter.Value.toInt64() > 0 && changes >= 3; }));
  EXPECT_EQ(big.Quality, TuaValueBudget::kValueTooLarge);
  EXPECT_TRUE(big.Value.isNull());

  big.Quality = 0;
  counter.Value = Variant::Null();
  TVaroItemList both(&big);
  both.Add(&counter);
  EXPECT_FALSE(g.SyncRead(&both, false));
  EXPECT_EQ(big.Quality, TuaValueBudget::kValueTooLarge);
  EXPECT_EQ(big.LastError, TuaValueBudget::kValueTooLarge);
  EXPECT_TRUE(big.Value.isNull());
  EXPECT_EQ(counter.Quality, 0);
  EXPECT_GT(counter.Value.toInt64(), 0);
  EXPECT_EQ(client->shutdowns, 0);
}

TEST_F(UALinkRelay, PublishFaultsEndOrSpareTheConnection) {
  TVaroDAClient& c = ConnectThroughRelay();
  std::string reason;
  c.OnServerShutdown = [&](core::TVaroClient*, const std::string& r) { reason = r; };
  TVaroGroup& g = AddGroup("faults", 100);
  g.OPCItems().AddItem(Demo("Dynamic.Counter"));
  int changes = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { changes += static_cast<int>(l.Count()); };
  ASSERT_TRUE(RunUntil([&] { return changes >= 2; }));

  // BadNoSubscription for one request: the loop goes on without a shutdown.
  std::atomic<int> faults{0};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    auto* p = dynamic_cast<ua::uaPublishResponse*>(r.get());
    if (p && faults.fetch_add(1) == 0) {
      auto f = std::make_unique<ua::uaServiceFault>();
      f->ResponseHeader->RequestHandle = p->ResponseHeader->RequestHandle;
      f->ResponseHeader->ServiceResult = uaBadNoSubscription;
      return f;
    }
    return r;
  });
  changes = 0;
  ASSERT_TRUE(RunUntil([&] { return faults.load() >= 1 && changes >= 3; }));
  EXPECT_EQ(client->shutdowns, 0);

  // No Publish answered any more: after the time-out the server counts as gone, once.
  proxy->SetHook([](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    return dynamic_cast<ua::uaPublishResponse*>(r.get()) ? nullptr : std::move(r);
  });
  ASSERT_TRUE(RunUntil([&] { return !c.Active(); }));
  ASSERT_TRUE(
      RunUntil([&] { return c.MsgPort()->Pending() == 0 && LinkEnvironment::loop->ProcessPending() == 0; }));
  EXPECT_EQ(client->shutdowns, 1);
  EXPECT_EQ(reason, "$80850000");  // BadRequestTimeout
}

// The keep-alive read waits on the main thread: against a server that no longer answers it
// gives up after its own bound, not after the client's time-out, both on the first read of a
// connection and on the read after a failed one.
TEST_F(UALinkRelay, KeepAliveAgainstASilentServerEndsWithinItsBound) {
  TVaroDAClient& c = ConnectThroughRelay();
  ASSERT_TRUE(c.Active());
  constexpr int32_t kClientTimeout = 60000;
  Link().uaClient().SetTimeout(kClientTimeout);
  // Far below the client's time-out even on a loaded machine, yet wide enough for one.
  constexpr int64_t kLate = 15000;
  std::atomic<int> dropped{0};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (!dynamic_cast<ua::uaReadResponse*>(r.get())) return r;
    ++dropped;
    return nullptr;
  });
  struct Round {
    const char* name;
    int32_t bound;
  };
  // The first bound comes from the connect's server status read; a failed read leaves no
  // measurement, and the next one waits half the client's time-out, at most 5 s.
  const Round rounds[] = {{"first read of the connection", Link().KeepAliveTimeout()},
                          {"read after a failed one", 5000}};
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    EXPECT_GE(r.bound, 1000);
    ASSERT_LT(r.bound, kClientTimeout / 4);
    EXPECT_EQ(Link().KeepAliveTimeout(), r.bound);
    const int droppedBefore = dropped.load();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(Link().DoTimer());
    const int64_t took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(dropped.load(), droppedBefore) << "the read was not sent";
    EXPECT_GE(took, r.bound - 5);  // it did wait for the answer
    EXPECT_LT(took, r.bound + kLate) << "waited for the client's time-out of " << kClientTimeout << " ms";
    EXPECT_EQ(Link().LastTimeout(), 0);
  }
  // Answered again: the bound follows the measured response.
  proxy->ClearHook();
  EXPECT_TRUE(Link().DoTimer());
  EXPECT_GE(Link().LastTimeout(), 1000);
  EXPECT_EQ(Link().KeepAliveTimeout(), Link().LastTimeout());
}

TEST_F(UALinkRelay, EndlessContinuationPointsEndTheBrowse) {
  TVaroDAClient& c = ConnectThroughRelay();
  std::atomic<int> pages{0};
  // Every BrowseNext answer claims there is more, without references.
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (auto* p = dynamic_cast<ua::uaBrowseNextResponse*>(r.get())) {
      ++pages;
      for (auto& res : p->Results) {
        if (!res) continue;
        res->StatusCode = 0;
        res->References.clear();
        res->ContinuationPoint = ByteArray{1, 2, 3, 4};
      }
    }
    return r;
  });
  std::shared_ptr<core::IVaroBrowser> browser = c.OPCConnection()->CreateBrowser();
  core::TVaroBrowseItems list;
  browser->SetBrowseList(&list);
  core::TVaroBrowseItem big;
  big.Name = "Big";
  big.NodeId = Demo("Big");
  ASSERT_TRUE(browser->MoveDown(big));
  EXPECT_FALSE(browser->Browse(false));
  // The first page only (its HasTypeDefinition reference is not listed).
  EXPECT_GT(list.Count(), 900u);
  EXPECT_LT(list.Count(), 1200u);
  EXPECT_LE(pages.load(), kMaxEmptyBrowsePages + 1);
  EXPECT_EQ(list.Incomplete, "The server kept sending empty pages: the list stops after 4 of them.");
}

// A browse the server fails lists the references that came and says why the list is not
// complete: a bad browse result; in a flat browse, with the folder it came from; a folder a flat
// browse could not enter, by name. A list the server then gives in full is no longer marked.
TEST_F(UALinkRelay, ABrowseTheServerFailsIsMarkedIncomplete) {
  TVaroDAClient& c = ConnectThroughRelay();
  enum Failing { kNone, kBrowse, kRead };
  std::atomic<Failing> failing{kNone};
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (auto* b = dynamic_cast<ua::uaBrowseResponse*>(r.get()); b && failing == kBrowse) {
      for (auto& res : b->Results)
        if (res) res->StatusCode = 0x80100000u;  // BadTooManyOperations
    } else if (auto* read = dynamic_cast<ua::uaReadResponse*>(r.get()); read && failing == kRead) {
      for (auto& v : read->Results)
        if (v) v->StatusCode = 0x801F0000u;  // BadUserAccessDenied
    }
    return r;
  });
  const std::string kWhy =
      "The server did not list everything: The request could not be processed because it specified too many "
      "operations.";
  struct Case {
    const char* name;
    bool flat;
    Failing failing;
    std::string incomplete;  // a text that ends with ": ..." is checked as the end only
  };
  const Case cases[] = {
      {"folder", false, kBrowse, kWhy},
      {"flat", true, kBrowse, std::string("Static: ") + kWhy},
      {"flat, a folder it cannot enter", true, kRead, ": the server does not let it be browsed."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::shared_ptr<core::IVaroBrowser> browser = c.OPCConnection()->CreateBrowser();
    core::TVaroBrowseItems list;
    browser->SetBrowseList(&list);
    core::TVaroBrowseItem folder;
    folder.Name = "Static";
    folder.NodeId = Demo("Static");
    ASSERT_TRUE(browser->MoveDown(folder));
    failing = k.failing;
    browser->Browse(k.flat);
    EXPECT_GT(list.Count(), 0u);
    if (StartsWith(k.incomplete, ": ")) {
      EXPECT_TRUE(list.Incomplete.size() > k.incomplete.size() &&
                  list.Incomplete.compare(list.Incomplete.size() - k.incomplete.size(), std::string::npos,
                                          k.incomplete) == 0)
          << list.Incomplete;
    } else {
      EXPECT_EQ(list.Incomplete, k.incomplete);
    }
    failing = kNone;
    browser->Browse(k.flat);
    EXPECT_EQ(list.Incomplete, "");
  }
}

// A server that keeps sending new references: several results with a continuation point
// each, and pages of new references behind every point. The browse keeps at most
// kMaxBrowseEntries and reports that it is not complete.
TEST_F(UALinkRelay, ABrowseKeepsAtMostItsEntries) {
  TVaroDAClient& c = ConnectThroughRelay();
  std::atomic<uint32_t> next{0};
  std::atomic<int> pages{0};
  auto fill = [&](ua::uaBrowseResult& aResult) {
    aResult.StatusCode = 0;
    aResult.References.clear();
    for (int i = 0; i < 5000; ++i) {
      auto ref = std::make_unique<ua::uaReferenceDescription>();
      ref->ReferenceTypeId = std::make_unique<ua::uaNodeId>(35u, 0);  // Organizes
      ref->IsForward = true;
      ref->NodeId = std::make_unique<ua::uaExpandedNodeId>(ua::uaNodeId(next.fetch_add(1) + 100000u, 1));
      ref->BrowseName = std::make_unique<ua::uaQualifiedName>();
      ref->DisplayName = std::make_unique<ua::uaLocalizedText>();
      ref->NodeClass = std::make_unique<ua::uaNodeClass>(2);  // Variable
      aResult.References.push_back(std::move(ref));
    }
    aResult.ContinuationPoint = ByteArray{1, 2, 3, 4};
  };
  const ua::test::HooksClearedAtExit clearHooks(*proxy);
  proxy->SetHook([&](std::unique_ptr<ua::TuaObj> r) -> std::unique_ptr<ua::TuaObj> {
    if (auto* b = dynamic_cast<ua::uaBrowseResponse*>(r.get()); b && !b->Results.empty()) {
      for (int k = 0; k < 2; ++k) b->Results.push_back(std::make_unique<ua::uaBrowseResult>());
      for (auto& res : b->Results) fill(*res);
    } else if (auto* p = dynamic_cast<ua::uaBrowseNextResponse*>(r.get())) {
      ++pages;
      for (auto& res : p->Results)
        if (res) fill(*res);
    }
    return r;
  });
  std::shared_ptr<core::IVaroBrowser> browser = c.OPCConnection()->CreateBrowser();
  core::TVaroBrowseItems list;
  browser->SetBrowseList(&list);
  EXPECT_FALSE(browser->Browse(false));
  EXPECT_EQ(list.Count(), kMaxBrowseEntries);
  EXPECT_EQ(list.Incomplete, "Only the first 200000 entries are listed.");
  EXPECT_LE(pages.load(), static_cast<int>(kMaxBrowseEntries / 5000) + 1);
}

}  // namespace
}  // namespace varo::ualink

namespace varo::ualink {
namespace {

// A server that takes four operations per call: every call of the link for a group of ten
// items goes out in parts.
class UALinkSmallLimits : public UALinkOwnServer {
 protected:
  uint32_t MaxNodesPerCall() const override { return 4; }
};

TEST_F(UALinkSmallLimits, GroupLargerThanTheLimitsIsMonitoredReadAndRemoved) {
  TVaroDAClient& c = Connect();
  EXPECT_EQ(Link().uaClient().OperationLimit(ua::okMonitoredItems), 4u);
  TVaroGroup& g = AddGroup("many", 100);
  constexpr int kItems = 10;
  std::vector<TVaroItem*> items;
  for (int i = 0; i < kItems; ++i)
    items.push_back(&g.OPCItems().AddItem(Demo("Load." + std::to_string(i)), true));
  items.push_back(&g.OPCItems().AddItem(Demo("NoSuchNode"), true));  // its error stays its own
  std::map<TVaroItem*, int> changes;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) {
    for (TVaroItem* item : l) ++changes[item];
  };
  g.OPCItems().OPCAddAllItems(false);
  std::set<int32_t> handles;
  for (int i = 0; i < kItems; ++i) {
    EXPECT_EQ(items[i]->LastError, 0) << i;
    EXPECT_NE(items[i]->ServerHandle, -1) << i;
    handles.insert(items[i]->ServerHandle);
  }
  EXPECT_EQ(handles.size(), static_cast<size_t>(kItems));
  EXPECT_EQ(items[kItems]->LastError, ua::uaBadNodeIdUnknown);
  // Every monitored item reports, whichever part created it.
  ASSERT_TRUE(RunUntil([&] {
    for (int i = 0; i < kItems; ++i)
      if (changes[items[i]] < 2) return false;
    return true;
  }));

  // Reads in parts, each value to its own item: Load.<i> is tick + i.
  TVaroItemList all;
  for (int i = 0; i < kItems; ++i) all.Add(items[i]);
  ASSERT_TRUE(g.IGroup()->SyncRead(all, false));
  for (int i = 1; i < kItems; ++i) {
    EXPECT_EQ(items[i]->LastError, 0);
    // The same tick, or the next one between two parts.
    const int64_t d = items[i]->Value.toInt64() - items[0]->Value.toInt64();
    EXPECT_TRUE(d == i || d == i + 1) << i << ": " << d;
  }
  int reads = 0;
  g.OnDatachange = [&](TVaroDAClient*, TVaroItemList& l) { reads += static_cast<int>(l.Count()); };
  for (TVaroItem* item : all) item->Value = Variant();
  ASSERT_TRUE(g.IGroup()->AsyncRead(all));
  ASSERT_TRUE(RunUntil([&] { return reads >= kItems; }));
  for (int i = 0; i < kItems; ++i) EXPECT_FALSE(items[i]->Value.isEmpty()) << i;

  // SetMonitoringMode and DeleteMonitoredItems in parts.
  ASSERT_TRUE(g.OPCItems().OPCActiveItems(all, false));
  for (int i = 0; i < kItems; ++i) {
    EXPECT_FALSE(items[i]->IsActive) << i;
    EXPECT_EQ(items[i]->LastError, 0) << i;
  }
  ASSERT_TRUE(g.OPCItems().OPCRemoveItems(all));
  for (int i = 0; i < kItems; ++i) EXPECT_EQ(items[i]->LastError, 0) << i;
  (void)c;
}

}  // namespace
}  // namespace varo::ualink
