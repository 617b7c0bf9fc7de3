// SPDX-License-Identifier: MPL-2.0
// Browser and property browser over the fake link.
#include "core/varo_browser.h"
#include "core_fixture.h"

namespace varo::core::test {
namespace {

using BrowserTest = CoreTest;

// Names copies each item's Name in listing order, so a whole listing can be checked with one
// vector comparison.
std::vector<std::string> Names(const TVaroBrowseItems& items) {
  std::vector<std::string> names;
  for (const auto& e : items) names.push_back(e->Name);
  return names;
}

// Browse throws with different messages depending on the browser's state: one message when no
// client is set, another when a client exists but was never activated. In both cases
// SupportsBrowsing reports false.
TEST_F(BrowserTest, UnboundAndInactiveBrowsers) {
  TVaroBrowser unbound;
  try {
    unbound.Browse(false);
    FAIL();
  } catch (const EOPCBrowserException& e) {
    EXPECT_STREQ(e.what(), "first define server object");
  }
  EXPECT_FALSE(unbound.SupportsBrowsing());
  client = NewClient();
  try {
    client->Browser().Browse(false);
    FAIL();
  } catch (const EOPCBrowserException& e) {
    EXPECT_STREQ(e.what(), "OPC server not active");
  }
  EXPECT_FALSE(client->Browser().SupportsBrowsing());
}

TEST_F(BrowserTest, WalksTheAddressSpace) {
  client = NewClient();
  client->SetActive(true);
  TVaroBrowser& b = client->Browser();
  // MoveDown(nullptr) fails early, before the client asks the link for a browser object.
  EXPECT_FALSE(b.MoveDown(nullptr));
  EXPECT_FALSE(server->Called("CreateBrowser"));  // no link browser for that
  EXPECT_TRUE(b.SupportsBrowsing());
  EXPECT_EQ(b.Organization(), 1);
  b.Browse(false);
  EXPECT_EQ(Names(b.Items()), std::vector<std::string>{"Plant"});
  // Plant is the only root entry, and moving into it makes it the position for the listings that
  // follow.
  ASSERT_TRUE(b.MoveDown(&b.Items().Items(0)));
  b.ShowBranches();
  EXPECT_EQ(Names(b.Items()), (std::vector<std::string>{"Pump", "Tank1", "Tank2"}));
  b.ShowLeafs(false);
  EXPECT_EQ(Names(b.Items()), std::vector<std::string>{"Name"});
  // Browse(true) yields five entries here, and later calls to Browse(true) count the effect of
  // access rights and the name filter against this five.
  b.Browse(true);
  EXPECT_EQ(b.Count(), 5u);
  b.SetAccessRights(opcWritable);
  b.Browse(true);
  EXPECT_EQ(b.Count(), 4u);  // Pump.Speed is read only
  // Access rights are reset to 0 before the filter case, so the count of 2 comes from the "Level"
  // filter applied to the same listing.
  b.SetAccessRights(0);
  b.SetFilter("Level");
  b.Browse(true);
  EXPECT_EQ(b.Count(), 2u);
  // The filter is cleared so that it cannot affect the moves below.
  b.SetFilter("");
  EXPECT_TRUE(b.Moveto("Plant.Tank1"));
  EXPECT_EQ(b.GetCurrentPath("/"), "Plant/Tank1");
  EXPECT_EQ(b.CurrentPosition()->ItemId(), "Plant.Tank1");
  EXPECT_TRUE(b.Moveup());
  EXPECT_EQ(b.GetCurrentPath("/"), "Plant");
  // A path of only blanks and tabs still succeeds and goes back to the root. At the root the path
  // is empty and Moveup has nowhere to go.
  EXPECT_TRUE(b.Moveto(" \t "));
  EXPECT_EQ(b.GetCurrentPath("/"), "");
  EXPECT_FALSE(b.Moveup());
  // An id that does not exist makes Moveto return false.
  EXPECT_FALSE(b.Moveto("No.Such"));
}

// Deactivating the client unbinds its browser, so Count drops to 0 and Browse throws. After
// reactivating, the position starts again at the root with a new link browser.
TEST_F(BrowserTest, ReconnectStartsAgainAtTheRoot) {
  client = NewClient();
  client->SetActive(true);
  TVaroBrowser& b = client->Browser();
  ASSERT_TRUE(b.Moveto("Plant.Tank2"));
  b.Browse(false);
  EXPECT_EQ(b.Count(), 1u);
  client->SetActive(false);
  EXPECT_EQ(b.Count(), 0u);  // unbound before the disconnect
  EXPECT_THROW(b.Browse(false), EOPCBrowserException);
  client->SetActive(true);
  EXPECT_EQ(b.GetCurrentPath("."), "");
  b.Browse(false);
  EXPECT_EQ(Names(b.Items()), std::vector<std::string>{"Plant"});
  size_t created = 0;
  // Each activation creates one link browser, so two activations leave two CreateBrowser entries
  // in the fake server's call log.
  for (const auto& c : server->Calls()) created += c == "CreateBrowser";
  EXPECT_EQ(created, 2u);
}

// The browser outlives the client made in the inner scope. When that client is destroyed, the
// browser is detached and its items are emptied rather than left pointing at the freed client.
TEST_F(BrowserTest, OtherBrowsersLetGoOfADestroyedClient) {
  TVaroBrowser b;
  {
    auto c = NewClient();
    c->SetActive(true);
    b.SetOPCClient(c.get());
    b.Browse(false);
    EXPECT_EQ(b.Count(), 1u);
  }
  EXPECT_EQ(b.OPCClient(), nullptr);
  EXPECT_EQ(b.Count(), 0u);
}

// Item ids are kept as a duplicate-free list, and Execute needs a connection. With one unknown
// item in the list, Execute returns false, while the known item still receives its four
// properties.
TEST_F(BrowserTest, PropertyBrowser) {
  client = NewClient();
  TVaroPropertyBrowser pb(client.get());
  pb.AddItem("Plant.Name");
  EXPECT_THROW(pb.AddItem("Plant.Name"), EStringListDuplicate);
  try {
    pb.Execute(false);
    FAIL();
  } catch (const EOPCException& e) {
    EXPECT_STREQ(e.what(), "Not connected to server");
  }
  client->SetActive(true);
  pb.AddItem("No.Such");
  EXPECT_FALSE(pb.Execute(false));
  EXPECT_TRUE(server->Called("QueryAvailableProperties 2 0 1"));  // no ids: all properties
  EXPECT_EQ(pb.GetProps(0).Count(), 4u);
  EXPECT_EQ(pb.ItemErrorID("Plant.Name"), 0);  // several properties
  // An item whose query failed keeps its own error code. A name that was never added reports 0,
  // the same as an item that succeeded.
  EXPECT_EQ(pb.ItemErrorID("No.Such"), 0xC0040007);
  EXPECT_EQ(pb.ItemErrorID("not in the list"), 0);
  ASSERT_NE(pb.GetProperty("Plant.Name", 2), nullptr);
  EXPECT_EQ(pb.GetProperty("Plant.Name", 2)->Value, Variant("north"));
  // ByName does not match the lower-case spelling of the stored id.
  EXPECT_EQ(pb.ByName("plant.name"), nullptr);

  // Requesting only property 5 with Execute(true) returns exactly that property for the single
  // item. Index 1 is past the one item, so GetProps throws.
  TVaroPropertyBrowser one(client.get());
  one.AddItem("Plant.Tank1.Level");
  one.AddProperty(5);
  EXPECT_THROW(one.AddProperty(5), EStringListDuplicate);
  EXPECT_TRUE(one.Execute(true));
  ASSERT_EQ(one.GetProps(0).Count(), 1u);
  EXPECT_EQ(one.GetProps(0).Items(0).Id, 5);
  EXPECT_THROW(one.GetProps(1), EArgumentOutOfRange);
}

// The properties are loaded in the constructor and reloaded by SetItemId. After the failed reload
// for "No.Such", the enumerator yields nothing, so the earlier list is not kept.
TEST_F(BrowserTest, ItemPropertiesAndClientShortcuts) {
  client = NewClient();
  client->SetActive(true);
  TVaroItemProperties props(client.get(), "Plant.Tank1.Level");
  ASSERT_EQ(props.Count(), 4u);
  EXPECT_EQ(props.ById(2)->Value, Variant(12.5));
  props.SetItemId("Plant.Name");
  EXPECT_EQ(props.Count(), 4u);  // reloaded, the earlier ones freed
  EXPECT_EQ(props.ById(2)->Value, Variant("north"));
  EXPECT_THROW(props.SetItemId("No.Such"), EOPCItemException);
  TVaroItemPropertyEnumerator en(props);
  int n = 0;
  while (en.MoveNext()) ++n;
  EXPECT_EQ(n, 0);

  TVaroStrings lines;
  EXPECT_TRUE(client->QueryAvailableProperties("Plant.Name", lines));
  ASSERT_EQ(lines.size(), 4u);
  // Each line holds the property id, its quoted description and a third number, separated by
  // commas.
  EXPECT_EQ(lines[0], "1,\"Item Canonical DataType\",2");
  EXPECT_EQ(lines[3], "101,\"Item Description\",8");
  EXPECT_FALSE(client->QueryAvailableProperties("No.Such", lines));
  Variant v;
  EXPECT_TRUE(client->GetItemProperty("Plant.Tank2.Level", 2, v));
  EXPECT_EQ(v, Variant(3.25));
  EXPECT_FALSE(client->GetItemProperty("No.Such", 2, v));
  // The failed lookup leaves v null, replacing the 3.25 read just before.
  EXPECT_TRUE(v.isNull());
}

// The server browser reports each server it finds through the callback. Here the UA entry arrives
// before the DA 2.0 one. The XML browser refuses to execute at all.
TEST_F(BrowserTest, ServerBrowsers) {
  std::vector<std::string> names;
  auto sb = CreateOPCServerBrowser(coUA);
  sb->Execute(ServerKind(svr_UA) | ServerKind(svr_DA20), "host", "", 0,
              [&](const std::string&, const std::string& name, const std::string&, tVaroServerSet) {
                names.push_back(name);
              });
  EXPECT_EQ(names, (std::vector<std::string>{"opc.tcp://host:4840", "Fake.DA.1"}));
  try {
    CreateOPCServerBrowser(coXML)->Execute(ServerKind(svr_DA20), "", "", 0, nullptr);
    FAIL();
  } catch (const EOPCException& e) {
    EXPECT_STREQ(e.what(), "Not implemented yet");
  }
}

}  // namespace
}  // namespace varo::core::test
