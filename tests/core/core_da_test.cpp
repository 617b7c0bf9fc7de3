// SPDX-License-Identifier: MPL-2.0
// The DA client with groups and items, through the fake link.
#include <functional>
#include <sstream>

#include "core_fixture.h"
#include "platform/strings.h"

namespace varo::core::test {
namespace {

using DAClientTest = CoreTest;

// Counts the server's recorded calls that start with prefix: rfind with position 0 can only match
// at the start, so it works as a starts-with test. For example, "AddGroup G1" matches "AddGroup G1
// active=1".
size_t CountCalls(const fake::FakeServer& s, const std::string& prefix) {
  size_t n = 0;
  for (const auto& c : s.Calls())
    if (c.rfind(prefix, 0) == 0) ++n;
  return n;
}

// "Group" and "group" both count as distinct names. A repeated name, even a blank one, fails with
// the name placed between "Group " and " already exists". The two-space name therefore gives four
// spaces in the message.
TEST_F(DAClientTest, GroupNamesAreUniqueAndCaseSensitive) {
  client = NewClient();
  client->OPCGroups().Add("Group");
  client->OPCGroups().Add("group");
  EXPECT_EQ(client->GroupCount(), 2u);
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {{"Group", "Group Group already exists"},
               {"  ", "Group    already exists"},
               {"", "Group  already exists"}};
  // Each case must throw. FAIL() after Add only runs when no exception came, and the group count
  // afterwards shows the failed adds stored nothing.
  for (const auto& c : cases) {
    try {
      client->OPCGroups().Add(c.name);
      FAIL() << c.name;
    } catch (const EOPCGroupException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(client->GroupCount(), 2u);
  // A rename to a name another group holds is refused like an add, and removing an unknown name
  // throws rather than being ignored.
  EXPECT_THROW(client->OPCGroups().GetOPCGroup("group")->SetName("Group"), EOPCGroupException);
  EXPECT_THROW(client->OPCGroups().Remove("nope"), EOPCGroupException);
  client->OPCGroups().Remove("group");
  EXPECT_EQ(client->OPCGroups().GetOPCGroup("group"), nullptr);
}

// A new item copies its request type and active flag from the group's DefaultItem when AddItem
// runs, so the defaults must be set before the item is added.
TEST_F(DAClientTest, NewItemDefaults) {
  client = NewClient();
  TVaroGroup& g = client->OPCGroups().Add("G1");
  g.DefaultItem().RequestDataType = vtR8;
  g.DefaultItem().IsActive = false;
  TVaroItem& item = g.OPCItems().AddItem("Plant.Name");
  EXPECT_EQ(item.ServerHandle, -1);
  EXPECT_EQ(item.Quality, 0x808A0000u);
  EXPECT_EQ(item.QualityAsString(), "bad");
  EXPECT_EQ(item.RequestType, vtR8);
  EXPECT_FALSE(item.IsActive);
  EXPECT_EQ(item.EUType, -1);
  EXPECT_TRUE(item.EUInfo.isNull());
  EXPECT_EQ(item.WantQuality, -1);
  EXPECT_EQ(item.WantTimeStamp, -1.0);
  EXPECT_EQ(item.GetItemName(), "Plant.Name");
  // The client hands out a nonzero handle per item and keeps a handle-to-item lookup, which the
  // update tests further down depend on.
  EXPECT_NE(item.ClientHandle, 0u);
  EXPECT_EQ(client->FindItemByHandle(item.ClientHandle), &item);
  EXPECT_EQ(g.UpdateRate(), 1000);
  EXPECT_TRUE(g.IsActive());
}

TEST_F(DAClientTest, ConnectCreatesGroupsAndItemsAndDisconnectRemovesThem) {
  client = NewClient();
  TVaroGroup& g = client->OPCGroups().Add("G1");
  g.SetUpdateRate(50);
  TVaroItem& a = g.OPCItems().AddItem("Plant.Tank1.Level");
  TVaroItem& b = g.OPCItems().AddItem("Plant.Pump.Speed");
  // The connect creates the group and both items on the server, which fills in the server handles
  // and access rights.
  client->SetActive(true);
  ASSERT_NE(g.IGroup(), nullptr);
  EXPECT_EQ(g.UpdateRate(), 100);  // revised by the server
  EXPECT_NE(a.ServerHandle, -1);
  EXPECT_NE(b.ServerHandle, -1);
  // The fixture registers Plant.Pump.Speed with an extra argument, and here the item reports read
  // but not write access.
  EXPECT_TRUE(b.IsReadAble());
  EXPECT_FALSE(b.IsWriteAble());
  EXPECT_EQ(server->LiveCount(), 2u);
  // While an item exists on the server, its ID and access path are fixed. Changing them throws
  // instead of touching the record.
  EXPECT_THROW(a.SetItemID("x"), EOPCItemException);
  EXPECT_THROW(a.SetAccessPath("x"), EOPCItemException);

  // Disconnecting removes the group on the server and resets the item handles to -1, while the
  // client keeps the groups and items. Connecting again recreates them, so AddGroup G1 is logged
  // twice.
  client->SetActive(false);
  EXPECT_EQ(g.IGroup(), nullptr);
  EXPECT_EQ(a.ServerHandle, -1);
  EXPECT_EQ(server->LiveCount(), 0u);
  EXPECT_TRUE(server->Called("RemoveGroup G1"));
  client->SetActive(true);
  EXPECT_NE(a.ServerHandle, -1);
  EXPECT_EQ(CountCalls(*server, "AddGroup G1"), 2u);
}

// The client is already connected here, so Add goes straight to the server. A refusal throws and
// the group is not kept in the client's list.
TEST_F(DAClientTest, FailedGroupCreationLeavesNoHalfMadeGroup) {
  client = NewClient();
  client->SetActive(true);
  server->FailAddGroup = "no more groups";
  EXPECT_THROW(client->OPCGroups().Add("G1"), EOPCGroupException);
  EXPECT_EQ(client->GroupCount(), 0u);
}

TEST_F(DAClientTest, FailedGroupsAreRetriedOnTheNextConnect) {
  client = NewClient();
  client->OPCGroups().Add("G1");
  client->OPCGroups().Add("G2");
  server->FailAddGroup = "busy";
  // The connect reports the failed groups in one exception prefixed "Error creating OPC groups: ",
  // yet the client still ends up connected.
  try {
    client->SetActive(true);
    FAIL();
  } catch (const EOPCGroupException& e) {
    EXPECT_STREQ(e.what(), "Error creating OPC groups: busy");
  }
  EXPECT_EQ(client->OPCGroups().GetOPCGroup("G1")->IGroup(), nullptr);
  server->FailAddGroup.clear();
  client->SetActive(false);
  // Only a new connect retries the groups that failed. Clearing the failure alone does not create
  // them.
  client->SetActive(true);
  EXPECT_NE(client->OPCGroups().GetOPCGroup("G2")->IGroup(), nullptr);
}

// A group the server refused at connect (the connect completes and reports it) cannot take
// items or be activated: those calls fail and say so instead of only changing the records.
// Offline the same calls only configure the group for the next connect, and a group on the
// server works as before.
TEST_F(DAClientTest, GroupNotOnTheServerRefusesAddsAndActivation) {
  // Refused means the connect ran but the server rejected the group. Offline means the connect
  // never ran. OnServer means the group was created.
  enum class State { Refused, Offline, OnServer };
  struct Protocol {
    const char* url;
    int64_t error;
    uint32_t quality;
  };
  // Each link protocol has its own codes for items of a refused group: the error stored in
  // LastError and the quality they get.
  const Protocol protocols[] = {
      {"opc.tcp://fake:4840", 0x800D0000, 0x800D0000u},                  // BadServerNotConnected
      {"http://fake/xmlda", static_cast<int32_t>(0x80004005u), 0x08u}};  // E_FAIL, badNotConnected
  // Each action is checked against every protocol and every state. The flags give the outcome
  // expected when the group was refused compared with the other states.
  struct Action {
    const char* name;
    std::function<void(TVaroGroup&)> run;
    bool adds;               // the group's items are what was added
    bool raisesWhenRefused;  // a call that checks for errors
    bool startActive;        // the group's flag before the call
    bool activeAfter;        // its flag after the call unless refused
  };
  const Action actions[] = {
      {"AddItem", [](TVaroGroup& g) { g.OPCItems().AddItem("Plant.Tank1.Level"); }, true, true, true, true},
      {"OPCAddAllItems(true)",
       [](TVaroGroup& g) {
         // The second argument true defers the item's creation until OPCAddAllItems, as the
         // batch-mode test further down shows.
         g.OPCItems().AddItem("Plant.Tank1.Level", true);
         g.OPCItems().AddItem("Plant.Name", true);
         g.OPCItems().OPCAddAllItems(true);
       },
       true, true, true, true},
      {"OPCAddAllItems(false)",
       [](TVaroGroup& g) {
         g.OPCItems().AddItem("Plant.Tank1.Level", true);
         g.OPCItems().AddItem("Plant.Name", true);
         // With false, the add-all does not raise for a refused group, but it still makes no
         // server call and marks the items with the protocol's error.
         g.OPCItems().OPCAddAllItems(false);
       },
       true, false, true, true},
      {"activate", [](TVaroGroup& g) { g.SetIsActive(true); }, false, true, false, true},
      {"deactivate", [](TVaroGroup& g) { g.SetIsActive(false); }, false, false, true, false},
  };
  for (const Protocol& p : protocols) {
    for (const Action& a : actions) {
      for (State state : {State::Refused, State::Offline, State::OnServer}) {
        const bool refused = state == State::Refused;
        // The state prints as its enumerator index: Refused 0, Offline 1, OnServer 2.
        SCOPED_TRACE(std::string(p.url) + " " + a.name + " state " + std::to_string(static_cast<int>(state)));
        client = NewClient(p.url);
        // The client's group default decides the flag the group starts with, so it is set before
        // Add.
        client->OPCGroupDefault().IsActive = a.startActive;
        TVaroGroup& g = client->OPCGroups().Add("G1");
        // In the Offline state no connect happens, so the action runs against a client that was
        // never connected.
        if (state != State::Offline) {
          if (refused) server->FailAddGroup = "BadTooManySubscriptions";
          try {
            client->SetActive(true);
            EXPECT_FALSE(refused);
          } catch (const EOPCGroupException& e) {
            EXPECT_TRUE(refused);
            EXPECT_STREQ(e.what(), "Error creating OPC groups: BadTooManySubscriptions");
          }
          // Cleared right after the connect, so a failure during the action can only come from the
          // group's refused state.
          server->FailAddGroup.clear();
          ASSERT_TRUE(client->Active());
          ASSERT_EQ(g.IGroup() == nullptr, refused);
          EXPECT_EQ(g.MissingOnServer(), refused);
        }
        // The counts are taken before the action so that, for a refused group, the test can prove
        // the action sent no AddItems or SetState at all.
        const size_t addCalls = CountCalls(*server, "AddItems");
        const size_t stateCalls = CountCalls(*server, "SetState");
        std::string error = "none";
        try {
          a.run(g);
        } catch (const EOPCGroupException& e) {
          error = e.what();
        }
        EXPECT_EQ(error, refused && a.raisesWhenRefused ? "Group G1 is not on the server" : "none");
        // When refused, an action that would leave the group active keeps the starting flag. For
        // example, "activate" starts false and stays false. Deactivation is taken locally in every
        // state.
        EXPECT_EQ(g.IsActive(), refused && a.activeAfter ? a.startActive : a.activeAfter);
        if (refused) {
          EXPECT_EQ(CountCalls(*server, "AddItems"), addCalls);
          EXPECT_EQ(CountCalls(*server, "SetState"), stateCalls);
        }
        // Activate and deactivate add no items, so they stop here.
        if (!a.adds) continue;
        ASSERT_GT(g.OPCItems().Count(), 0u);
        for (const auto& item : g.OPCItems()) {
          SCOPED_TRACE(item->ItemID);
          // Items get a server handle only when their group exists on the server. Offline and
          // refused items keep -1.
          EXPECT_EQ(item->ServerHandle != -1, state == State::OnServer);
          // Items of a refused group carry the protocol's error and bad quality, and
          // GetLastErrorStr gives a non-empty text for that error.
          EXPECT_EQ(item->LastError, refused ? p.error : 0);
          if (refused) {
            EXPECT_EQ(item->Quality, p.quality);
            EXPECT_FALSE(item->IsGoodQuality());
            EXPECT_NE(item->GetLastErrorStr(), "");
          }
        }
      }
    }
  }
}

// A group stored active whose creation the server refused keeps its flag: it is saved
// active, and the connect of the saved client creates it active with its items.
TEST_F(DAClientTest, RefusedActiveGroupStaysStoredActive) {
  // The group is active by default, so the refused connect leaves a group that is stored active
  // but missing on the server.
  client = NewClient();
  TVaroGroup& g = client->OPCGroups().Add("G1");
  ASSERT_TRUE(g.IsActive());
  g.OPCItems().AddItem("Plant.Name");
  server->FailAddGroup = "BadTooManySubscriptions";
  EXPECT_THROW(client->SetActive(true), EOPCGroupException);
  server->FailAddGroup.clear();
  ASSERT_TRUE(g.MissingOnServer());
  // The add throws because the group is missing, yet the item is still recorded. The loaded client
  // therefore has two items.
  EXPECT_THROW(g.OPCItems().AddItem("Plant.Tank1.Level"), EOPCGroupException);
  EXPECT_TRUE(g.IsActive());

  std::stringstream saved;
  client->SaveToStream(saved);
  // Disconnecting clears the missing-on-server mark. The saved stream was written before this and
  // still holds the connected state.
  client->SetActive(false);
  EXPECT_FALSE(g.MissingOnServer());
  // Loading the stream connects the new client, as Active() shows, and creates the group active
  // with both items.
  auto loaded = NewClient();
  loaded->LoadFromStream(saved);
  ASSERT_TRUE(loaded->Active());
  TVaroGroup& back = *loaded->OPCGroups().GetOPCGroup("G1");
  ASSERT_NE(back.IGroup(), nullptr);
  EXPECT_TRUE(back.IsActive());
  // The server's log is shared by both clients: one AddGroup call comes from the refused connect
  // and one from the loaded client.
  EXPECT_EQ(CountCalls(*server, "AddGroup G1 active=1"), 2u);
  ASSERT_EQ(back.OPCItems().Count(), 2u);
  for (const auto& item : back.OPCItems()) {
    EXPECT_NE(item->ServerHandle, -1) << item->ItemID;
    EXPECT_EQ(item->LastError, 0) << item->ItemID;
  }
  loaded.reset();
}

// An empty item list gives a connected group G1 with no items, so only group-level calls reach the
// server.
TEST_F(DAClientTest, GroupParametersGoToTheServerWhileConnected) {
  ConnectWithGroup({});
  TVaroGroup& g = *client->OPCGroups().GetOPCGroup("G1");
  // While connected, a rename is first sent to the server as SetName and then stored.
  g.SetName("Renamed");
  EXPECT_TRUE(server->Called("SetName Renamed"));
  EXPECT_EQ(g.Name(), "Renamed");

  // Dead band is clamped to the range 0 to 100: 150 becomes 100, -5 becomes 0, and 42.5 is kept.
  struct Case {
    float in;
    float stored;
  } cases[] = {{150.f, 100.f}, {-5.f, 0.f}, {42.5f, 42.5f}};
  for (const auto& c : cases) {
    g.SetDeadBand(c.in);
    EXPECT_EQ(g.DeadBand(), c.stored) << c.in;
  }
  // First sets 100 so the repeat below is a no-change call, which must not send SetState.
  g.SetDeadBand(100.f);
  const size_t calls = CountCalls(*server, "SetState");
  g.SetDeadBand(100.f);  // no change, no call
  EXPECT_EQ(CountCalls(*server, "SetState"), calls);
  g.SetUpdateRate(10);
  EXPECT_EQ(g.UpdateRate(), 100);
  // The state record uses the group's ID as its client handle and the server-assigned handle as
  // its server handle.
  TVaroGroupStateRec st;
  g.GetState(st);
  EXPECT_EQ(st.ClientHandle, g.ID());
  EXPECT_EQ(st.ServerHandle, g.ServerHandle());
  EXPECT_EQ(st.Name, "Renamed");
}

// The group starts inactive through the client default, so activation is an actual change the
// server can refuse.
TEST_F(DAClientTest, FailedActivationRollsBack) {
  client = NewClient();
  client->OPCGroupDefault().IsActive = false;
  client->OPCGroups().Add("G1");
  client->SetActive(true);
  TVaroGroup& g = *client->OPCGroups().GetOPCGroup("G1");
  ASSERT_FALSE(g.IsActive());
  server->FailActivate = "cannot activate";
  try {
    g.SetIsActive(true);
    FAIL();
  } catch (const EOPCException& e) {
    EXPECT_STREQ(e.what(), "cannot activate");
  }
  EXPECT_FALSE(g.IsActive());
  // After the refused activation, the client sends a second SetState to restore inactivity. The
  // last two logged calls are therefore active=1 and then active=0.
  const auto calls = server->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[calls.size() - 2].find("active=1"), std::string::npos);
  EXPECT_NE(calls.back().find("active=0"), std::string::npos);
}

// Thirty unknown items and one valid one: the connect fails with an item message while the valid
// item is still added.
TEST_F(DAClientTest, CheckOPCErrorsListsTheFirst26FailedItems) {
  client = NewClient();
  TVaroGroup& g = client->OPCGroups().Add("G1");
  // "Missing." names are not in the fixture's address space, so the fake server rejects each of
  // them.
  for (int i = 0; i < 30; ++i) g.OPCItems().AddItem("Missing." + std::to_string(i));
  g.OPCItems().AddItem("Plant.Name");
  try {
    client->SetActive(true);
    FAIL();
  } catch (const EOPCGroupException& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot add Items:"), std::string::npos);
  }
  TVaroItemList list(g.OPCItems());
  try {
    // The list lists at most 26 failed items, Missing.0 to Missing.25, each as "<id>- <text>"
    // followed by CRLF under the caption line. The 27th and later failures are left out.
    list.CheckOPCErrors("Cannot add Items:");
    FAIL();
  } catch (const EOPCItemException& e) {
    const std::string msg = e.what();
    EXPECT_EQ(msg.rfind("Cannot add Items:\r\n", 0), 0u);
    EXPECT_EQ(Split(msg, '\n').size(), 1u + 26u + 1u);  // caption, 26 items, the empty rest
    EXPECT_NE(msg.find("Missing.0- fake error 0xC0040007\r\n"), std::string::npos);
    EXPECT_NE(msg.find("Missing.25-"), std::string::npos);
    EXPECT_EQ(msg.find("Missing.26-"), std::string::npos);
  }
}

// Codes without the failure bit set, such as the two success codes here, are kept in LastError but
// raise nothing. Only 0xC0040008 makes a write fail.
TEST_F(DAClientTest, SuccessCodesAreNotFailures) {
  server->AddErrors["Plant.Tank1.Level"] = 0x0004000E;    // S_CLAMP
  server->WriteErrors["Plant.Tank1.Level"] = 0x0004000D;  // S_UNSUPPORTEDRATE
  server->WriteErrors["Plant.Tank1.Temp"] = 0xC0040008;   // a failure
  ConnectWithGroup({"Plant.Tank1.Level", "Plant.Tank1.Temp"});
  TVaroGroup& g = *client->OPCGroups().GetOPCGroup("G1");
  TVaroItem& level = *g.OPCItems().FindOPCItem("Plant.Tank1.Level");
  // The success code on add still gives the item a server handle.
  EXPECT_NE(level.ServerHandle, -1);
  EXPECT_NO_THROW(level.WriteSync(Variant(7.0)));
  EXPECT_EQ(level.LastError, 0x0004000D);
  EXPECT_EQ(level.WantQuality, -1);
  TVaroItem& temp = *g.OPCItems().FindOPCItem("Plant.Tank1.Temp");
  try {
    // A failing write throws with the caption "Cannot write Items:" and one line per failed item.
    // The quality and timestamp passed in are reset to -1 afterwards, while WantValue keeps the
    // value.
    temp.WriteSync(Variant(1.0), 192, 46000.0);
    FAIL();
  } catch (const EOPCItemException& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot write Items:\r\nPlant.Tank1.Temp- fake error 0xC0040008\r\n");
  }
  EXPECT_EQ(temp.WantQuality, -1);
  EXPECT_EQ(temp.WantTimeStamp, -1.0);
  EXPECT_EQ(temp.WantValue, Variant(1.0));
}

// An unknown code falls back to "Unknown error : " plus the code in unsigned decimal: 0xE0000001
// gives 3758096385. This happens both with no connection and when the link gives blank text.
TEST_F(DAClientTest, ErrorTextFallsBackForBlankTexts) {
  client = NewClient();
  TVaroItem& item = client->OPCGroups().Add("G1").OPCItems().AddItem("Plant.Name");
  item.LastError = 0xE0000001;
  EXPECT_EQ(item.GetLastErrorStr(), "Unknown error : 3758096385");  // no connection
  client->SetActive(true);
  item.LastError = 0xE0000001;
  EXPECT_EQ(item.GetLastErrorStr(), "Unknown error : 3758096385");  // blank link text
  item.LastError = 0;
  EXPECT_EQ(item.GetLastErrorStr(), "");
}

TEST_F(DAClientTest, BatchModeAndLaterItemsWaitForAddAll) {
  ConnectWithGroup({});
  TVaroGroup& g = *client->OPCGroups().GetOPCGroup("G1");
  // An item added with true stays off the server even though the group is connected.
  TVaroItem& later = g.OPCItems().AddItem("Plant.Name", true);
  EXPECT_EQ(later.ServerHandle, -1);
  // With Batchmode set, a plain AddItem also waits, and no AddItems call is made until the add-all
  // below.
  client->Batchmode = true;
  TVaroItem& batched = g.OPCItems().AddItem("Plant.Tank1.Level");
  EXPECT_EQ(batched.ServerHandle, -1);
  EXPECT_EQ(CountCalls(*server, "AddItems"), 0u);
  client->Batchmode = false;
  // The add-all creates every waiting item in a single server call.
  g.OPCItems().OPCAddAllItems(true);
  EXPECT_NE(later.ServerHandle, -1);
  EXPECT_NE(batched.ServerHandle, -1);
  EXPECT_TRUE(server->Called("AddItems 2 1"));
}

// GetItemStr never returns null. An unknown ID yields the one shared NotFoundItem, whose ID and
// value are fixed placeholder texts.
TEST_F(DAClientTest, NotFoundItemAndLookups) {
  ConnectWithGroup({"Plant.Name"});
  TVaroItems& items = client->OPCGroups().GetOPCGroup("G1")->OPCItems();
  TVaroItem& nf = items.GetItemStr("nope");
  EXPECT_EQ(&nf, &NotFoundItem());
  EXPECT_EQ(nf.ItemID, "unknown");
  EXPECT_EQ(nf.Value, Variant("unknown value"));
  EXPECT_EQ(TVaroItemList(items).GetItemStr("nope").ItemID, "unknown");
  TVaroItem& name = items.GetItemStr("Plant.Name");
  EXPECT_EQ(items.GetOPCItem(name.ServerHandle), &name);
  // FindOPCItem compares IDs case-sensitively and returns null on a miss.
  EXPECT_EQ(items.FindOPCItem("plant.name"), nullptr);
}

TEST_F(DAClientTest, ReadWriteFamily) {
  ConnectWithGroup({"Plant.Tank1.Level", "Plant.Name"});
  TVaroGroup& g = *client->OPCGroups().GetOPCGroup("G1");
  TVaroItemList empty;
  // An empty list returns false without calling the server. A null list stands for all of the
  // group's items.
  EXPECT_FALSE(g.SyncWrite(&empty));
  EXPECT_EQ(CountCalls(*server, "SyncWrite"), 0u);
  for (const auto& item : g.OPCItems()) item->WantValue = Variant("w");
  // Both items get "w", and the synchronous read that follows returns the written value.
  EXPECT_TRUE(g.SyncWrite(nullptr));
  EXPECT_TRUE(server->Called("SyncWrite 2"));
  EXPECT_TRUE(g.SyncRead(nullptr, true));
  EXPECT_EQ(g.OPCItems().FindOPCItem("Plant.Name")->Value, Variant("w"));
  EXPECT_EQ(g.OPCItems().FindOPCItem("Plant.Name")->ValueStr(), "w");
  // EU infos are read on first access.
  TVaroItem& level = *g.OPCItems().FindOPCItem("Plant.Tank1.Level");
  // The EU type and EU info are fetched from the server on first access. The info displays as
  // "0;100;".
  EXPECT_EQ(level.GetEUType(), 1);
  EXPECT_EQ(VariantToDisplayStr(level.GetEUInfo()), "0;100;");
  // An item not added refuses reads and writes of its list.
  TVaroItem& missing = g.OPCItems().Add();
  TVaroItemList one(&missing);
  missing.ItemID = "X";
  EXPECT_THROW(g.SyncRead(&one, false), EOPCServerException);
  // The fake logs Refresh's argument: Refresh(true) passes 2147483647 and Refresh(false) passes 0.
  g.Refresh(true);
  EXPECT_TRUE(server->Called("Refresh 2147483647"));
  g.Refresh(false);
  EXPECT_TRUE(server->Called("Refresh 0"));
}

TEST_F(DAClientTest, DataChangesAreAppliedOnTheMainThreadBeforeTheEvents) {
  ConnectWithGroup({"Plant.Tank1.Level", "Plant.Name"});
  TVaroGroup& g = *client->OPCGroups().GetOPCGroup("G1");
  std::vector<std::string> order;
  TVaroDAClient* groupSender = nullptr;
  // Both handlers run on the main thread through Pump. The group's handler runs first, and the
  // client passes itself as sender.
  g.OnDatachange = [&](TVaroDAClient* sender, TVaroItemList& list) {
    groupSender = sender;
    order.push_back("group " + std::to_string(list.Count()));
    EXPECT_EQ(list.Items(0).Value, Variant(12.5));  // already applied
  };
  client->OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    order.push_back("client " + std::to_string(list.Count()));
  };
  ASSERT_TRUE(g.AsyncRead(nullptr));
  // Pump runs the fixture's event loop. The async read completes only once the main thread takes
  // the queued message.
  ASSERT_TRUE(Pump([&] { return order.size() == 2; }));
  EXPECT_EQ(order[0], "group 2");
  EXPECT_EQ(order[1], "client 2");
  EXPECT_EQ(groupSender, client.get());
  // After the data change, the group's signal event is set, and each item's change count, quality
  // and timestamp come from the update.
  EXPECT_TRUE(g.SignalEvent()->IsSet());
  TVaroItem& level = *g.OPCItems().FindOPCItem("Plant.Tank1.Level");
  EXPECT_EQ(level.ChangeCount, 1);
  EXPECT_EQ(level.Quality, 0xC0u);
  EXPECT_EQ(level.TimeStamp, 46000.25);
}

// Updates that arrive after their item or group is gone are dropped quietly instead of failing.
TEST_F(DAClientTest, UpdatesForRemovedItemsAndGroupsAreDropped) {
  ConnectWithGroup({"Plant.Tank1.Level", "Plant.Name"});
  TVaroGroup& g = *client->OPCGroups().GetOPCGroup("G1");
  const int32_t groupHandle = g.ID();
  TVaroItem* level = g.OPCItems().FindOPCItem("Plant.Tank1.Level");
  const uint32_t goneHandle = level->ClientHandle;
  const uint32_t nameHandle = g.OPCItems().FindOPCItem("Plant.Name")->ClientHandle;
  // Deleting the item also removes its handle from the client's lookup, so a later update for that
  // handle finds nothing.
  g.OPCItems().Delete(level);
  EXPECT_EQ(client->FindItemByHandle(goneHandle), nullptr);
  std::vector<size_t> counts;
  client->OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) { counts.push_back(list.Count()); };
  std::vector<TVaroItemUpdate> ups(2);
  ups[0].ItemHandle = goneHandle;
  ups[0].Value = Variant(1.0);
  ups[1].ItemHandle = nameHandle;
  ups[1].Value = Variant("new");
  server->PostDataChange(groupHandle, ups);
  // Waits until the fake link has queued the message. The main-thread pump then delivers it.
  server->WaitLinkIdle();
  ASSERT_TRUE(Pump([&] { return counts.size() == 1; }));
  EXPECT_EQ(counts[0], 1u);
  EXPECT_EQ(g.OPCItems().FindOPCItem("Plant.Name")->Value, Variant("new"));

  // A group that no longer exists: no event at all.
  client->OPCGroups().Remove("G1");
  // The group handle is now unknown, so no event may follow. Drain proves the message was handled
  // rather than still pending.
  server->PostDataChange(groupHandle, ups);
  server->WaitLinkIdle();
  Drain(*client);
  EXPECT_EQ(counts.size(), 1u);
}

// One item's write fails on the server, and the completion still reports both items, each with its
// own LastError.
TEST_F(DAClientTest, WriteCompletionCarriesTheFailedCount) {
  server->WriteErrors["Plant.Tank1.Temp"] = 0xC0040008;
  ConnectWithGroup({"Plant.Tank1.Level", "Plant.Tank1.Temp"});
  TVaroGroup& g = *client->OPCGroups().GetOPCGroup("G1");
  int32_t tag = -1;
  size_t count = 0;
  client->OnWriteComplete = [&](TVaroDAClient*, TVaroItemList& list) {
    // The completion list's Tag is 1 for this first async write.
    tag = list.Tag;
    count = list.Count();
  };
  for (const auto& item : g.OPCItems()) item->WantValue = Variant(5.0);
  ASSERT_TRUE(g.AsyncWrite(nullptr));
  ASSERT_TRUE(Pump([&] { return count == 2; }));
  EXPECT_EQ(tag, 1);
  EXPECT_EQ(g.OPCItems().FindOPCItem("Plant.Tank1.Temp")->LastError, 0xC0040008);
  EXPECT_EQ(g.OPCItems().FindOPCItem("Plant.Tank1.Level")->LastError, 0);
}

// Item setters send their change to the server while the item is added, and a setter that changes
// nothing sends no call.
TEST_F(DAClientTest, ItemCommands) {
  ConnectWithGroup({"Plant.Name"});
  TVaroItem& item = *client->OPCGroups().GetOPCGroup("G1")->OPCItems().FindOPCItem("Plant.Name");
  item.SetIsActive(false);
  EXPECT_TRUE(server->Called("ActivateItems 1 0"));
  item.SetRequestDatatype(vtBSTR);
  EXPECT_TRUE(server->Called("SetDatatypes 1"));
  EXPECT_EQ(item.RequestType, 8);
  const size_t calls = server->Calls().size();
  // The request type is already vtBSTR, so the repeat leaves the call log size unchanged.
  item.SetRequestDatatype(vtBSTR);
  EXPECT_EQ(server->Calls().size(), calls);
  EXPECT_FALSE(item.IsGoodQuality());
  item.Quality = 0x00000000;
  EXPECT_TRUE(item.IsGoodQuality());  // UA: a Good status code
  EXPECT_EQ(item.GetBaseVarType(), 1);
  client->OPCGroups().GetOPCGroup("G1")->OPCItems().Delete(&item);
  EXPECT_TRUE(server->Called("RemoveItems 1"));
  EXPECT_EQ(server->LiveCount(), 0u);
  // An item with no group cannot answer quality or EU queries and throws instead.
  TVaroItem orphan(nullptr);
  EXPECT_THROW(orphan.IsGoodQuality(), EVaroError);
  EXPECT_THROW(orphan.GetEUType(), EOPCItemException);
}

// The values checked here are the fake server's fixed replies, passed through the client.
TEST_F(DAClientTest, ServerInfoAndLookups) {
  client = NewClient();
  client->SetActive(true);
  EXPECT_EQ(client->BandWidth(), 42u);
  EXPECT_EQ(client->LookupItemId("a", 5), "a#5");
  EXPECT_EQ(client->GetErrorString(3), "server error 3");
  TServerStateRecord rec;
  client->GetState(rec);
  EXPECT_EQ(client->ServerStateStr(rec.ServerState), "failed");  // coUA: state 1
}

}  // namespace
}  // namespace varo::core::test

namespace varo::core::test {
namespace {

// Records every value handed to ShowValue, so the test can see what a bound control received.
class ShownValues : public IVaroGUIItem {
 public:
  void ShowValue(const Variant& Value) override { shown.push_back(Value); }
  std::vector<Variant> shown;
};

// Bound controls only receive values while the client's OPCGUICount is nonzero. The first read
// shows nothing and the second shows "north".
TEST_F(CoreTest, BoundDisplayControlsReceiveValuesWhileCounted) {
  ConnectWithGroup({"Plant.Name", "Plant.Tank2.Level"});
  TVaroGroup& g = *client->OPCGroups().GetOPCGroup("G1");
  ShownValues control;
  g.OPCItems().FindOPCItem("Plant.Name")->GUIItems.push_back(&control);
  int events = 0;
  client->OnDatachange = [&](TVaroDAClient*, TVaroItemList&) { ++events; };
  ASSERT_TRUE(g.AsyncRead(nullptr));
  ASSERT_TRUE(Pump([&] { return events == 1; }));
  EXPECT_TRUE(control.shown.empty());  // OPCGUICount is 0
  client->OPCGUICount = 1;
  ASSERT_TRUE(g.AsyncRead(nullptr));
  ASSERT_TRUE(Pump([&] { return events == 2; }));
  ASSERT_EQ(control.shown.size(), 1u);
  EXPECT_EQ(control.shown[0], Variant("north"));
  // The item holds a raw pointer to the local control, so the pointer is removed while the control
  // still exists.
  g.OPCItems().FindOPCItem("Plant.Name")->GUIItems.clear();

  // The enumerators of the application's loops.
  TVaroGroupEnumerator groups(client->OPCGroups());
  // The enumerators walk each group and its items, counting the two items of G1.
  int n = 0;
  while (groups.MoveNext()) {
    TVaroItemCollEnumerator items(groups.Current().OPCItems());
    while (items.MoveNext()) ++n;
  }
  EXPECT_EQ(n, 2);
}

TEST(CoreNoMainThread, ClientsNeedAMainThread) {
  // With the links registered but no main thread set, creating a client throws EOPCException.
  SetMainThread(nullptr);
  fake::RegisterFakeLinks();
  EXPECT_THROW(TVaroDAClient c, EOPCException);
}

}  // namespace
}  // namespace varo::core::test
