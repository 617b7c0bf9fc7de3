// SPDX-License-Identifier: MPL-2.0
// The XML-DA connection and browser against the demo server.
#include "xmlda/xmlda_connection.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/opc_errors.h"
#include "platform/strings.h"
#include "support/xmlda_demo_server.h"

namespace varo::xmlda {
namespace {

using namespace varo::core;
using varo::test::XmlDaDemoServer;
using varo::test::XmlDaDemoServerOptions;

// An owner whose message port the test reads.
class PortOwner : public TVaroComponent {
 public:
  std::shared_ptr<TVaroMsgPort> MsgPort() const override { return fPort; }
  std::shared_ptr<TVaroMsgPort> fPort = std::make_shared<TVaroMsgPort>();
};

#define REQUIRE_SERVER(server)                                                          \
  if (::varo::test::DemoServerDisabled()) GTEST_SKIP() << "VARO_NO_DEMO_SERVER is set"; \
  ASSERT_TRUE(::varo::test::EnsureDemoServer(server))

std::shared_ptr<TVaroXMLDAConnection> Connected(PortOwner& owner, const std::string& url,
                                                const TVaroStrings& params = {}) {
  auto c = std::make_shared<TVaroXMLDAConnection>(&owner);
  c->Connect("TestClient", url, "", params, 0);
  return c;
}

// A browser of a connection of its own to the server, filling aList.
std::shared_ptr<IVaroBrowser> BrowserOn(PortOwner& aOwner, XmlDaDemoServer& aServer, TVaroBrowseItems& aList) {
  std::shared_ptr<IVaroBrowser> browser = Connected(aOwner, aServer.Url())->CreateBrowser();
  browser->SetBrowseList(&aList);
  return browser;
}

// A folder of the root, as a browse lists it.
TVaroBrowseItem Folder(const std::string& aName) {
  TVaroBrowseItem folder;
  folder.Name = aName;
  folder.SetItemName(aName);
  return folder;
}

std::string ConnectError(PortOwner& owner, const std::string& url, const TVaroStrings& params = {}) {
  try {
    Connected(owner, url, params);
  } catch (const EOPCException& e) {
    return e.what();
  }
  return {};
}

TEST(XmlDaConnection, ConnectFailures) {
  PortOwner owner;
  EXPECT_TRUE(StartsWith(ConnectError(owner, " "), "first define target URL\r\n"))
      << ConnectError(owner, " ");

  XmlDaDemoServer server;
  REQUIRE_SERVER(server);
  const std::string url = server.Url();
  server.Stop();
  const std::string error = ConnectError(owner, url);
  EXPECT_TRUE(StartsWith(error, "Unable to connect to OPC server " + url + "\r\n")) << error;
  EXPECT_EQ(owner.fPort->Pending(), 0u);  // the probe posts no shutdown
}

TEST(XmlDaConnection, StatusServerTimeAndKeepAlive) {
  XmlDaDemoServer server;
  REQUIRE_SERVER(server);
  PortOwner owner;
  auto c = Connected(owner, server.Url());
  EXPECT_EQ(c->Connectiontype(), coXML);
  EXPECT_EQ(c->ServerType(), 4);
  TServerStateRecord state;
  c->GetServerInfo(state, 0);
  EXPECT_EQ(state.ServerState, 1);  // running
  EXPECT_EQ(state.VendorInfo, "Varo XML-DA demo server");
  EXPECT_EQ(state.Version, "1.0.0");
  EXPECT_EQ(state.BuildNumber, "0");
  EXPECT_GT(state.Starttime, 0);
  EXPECT_LE(state.Starttime, state.Currenttime);
  // Same machine: the estimated server time is the local clock, give or take a minute.
  EXPECT_NEAR(c->Servertime(), UtcToLocal(NowUtc()), 60.0 / 86400);

  EXPECT_TRUE(c->DoTimer());
  EXPECT_EQ(owner.fPort->Pending(), 0u);
  server.Stop();
  EXPECT_FALSE(c->DoTimer());
  EXPECT_EQ(owner.fPort->Pending(), 1u);  // msgServerShutdown
}

TEST(XmlDaConnection, OptionsForCredentialsAndCertificates) {
  {
    XmlDaDemoServer server(XmlDaDemoServerOptions{.user = "op", .password = "pw"});
    REQUIRE_SERVER(server);
    PortOwner owner;
    EXPECT_FALSE(ConnectError(owner, server.Url()).empty());
    EXPECT_EQ(ConnectError(owner, server.Url(), {"xml-user= op ", "xml-pass=pw", "xml-postby=NET"}), "");
  }
  {
    XmlDaDemoServer server(XmlDaDemoServerOptions{.https = true});
    REQUIRE_SERVER(server);
    PortOwner owner;
    EXPECT_EQ(ConnectError(owner, server.Url()), "");  // accepted by default
    EXPECT_FALSE(ConnectError(owner, server.Url(), {"xml-selfsigned=0"}).empty());
    // An assigned dialog decides.
    auto c = std::make_shared<TVaroXMLDAConnection>(&owner);
    int asked = 0;
    c->SetOnAcceptDlg([&](const std::string&) {
      ++asked;
      return true;
    });
    c->Connect("TestClient", server.Url(), "", {"xml-selfsigned=0"}, 0);
    EXPECT_EQ(asked, 1);
  }
}

TEST(XmlDaConnection, QueryAvailableProperties) {
  auto& server = XmlDaDemoServer::Shared();
  REQUIRE_SERVER(server);
  PortOwner owner;
  auto c = Connected(owner, server.Url());
  TVaroPropertyList dbl, uncertain, missing;
  std::vector<TVaroPropertyQuery> query = {
      {"Static.Double", &dbl}, {"Static.Uncertain", &uncertain}, {"Nope", &missing}};
  ASSERT_TRUE(c->QueryAvailableProperties(query, {}, true, false));
  ASSERT_NE(dbl.ById(1), nullptr);
  EXPECT_EQ(dbl.ById(1)->Value, Variant(int16_t{VT_R8}));
  EXPECT_EQ(dbl.ById(1)->Datatype, VT_I2);
  EXPECT_EQ(dbl.ById(3)->Value, Variant(int16_t{192}));
  EXPECT_EQ(dbl.ById(5)->Value, Variant(int32_t{3}));
  EXPECT_EQ(dbl.ById(7)->Value, Variant(int32_t{1}));
  EXPECT_EQ(dbl.ById(102)->Value, Variant(100.0));
  EXPECT_EQ(uncertain.ById(3)->Value, Variant(int16_t{68}));
  EXPECT_EQ(uncertain.ById(7)->Value, Variant(int32_t{2}));
  ASSERT_EQ(missing.Count(), 1u);
  EXPECT_EQ(missing.Items(0).Id, 0);
  EXPECT_EQ(missing.Items(0).StatusCode, XmlDaResultCode("E_UNKNOWNITEMNAME"));
  EXPECT_LT(missing.Items(0).StatusCode, 0);  // sign-extended
  EXPECT_FALSE(missing.Items(0).Description.empty());

  TVaroPropertyList some;
  std::vector<TVaroPropertyQuery> one = {{"Static.Double", &some}};
  ASSERT_TRUE(c->QueryAvailableProperties(one, {"7", "103", "102"}, true, false));
  ASSERT_EQ(some.Count(), 3u);
  EXPECT_EQ(some.Items(1).Value, Variant(0.0));
  std::vector<TVaroPropertyQuery> none;
  EXPECT_FALSE(c->QueryAvailableProperties(none, {}, true, false));
}

// A server that leaves out the list of an unknown item: every list goes to the item it
// names, never to the neighbour that took its place.
TEST(XmlDaConnection, PropertyListsGoToTheItemsTheyName) {
  XmlDaDemoServer server(XmlDaDemoServerOptions{.omitFailedPropertyLists = true});
  REQUIRE_SERVER(server);
  PortOwner owner;
  auto c = Connected(owner, server.Url());
  TVaroPropertyList dbl, missing, uncertain;
  std::vector<TVaroPropertyQuery> query = {
      {"Static.Double", &dbl}, {"Nope", &missing}, {"Static.Uncertain", &uncertain}};
  ASSERT_TRUE(c->QueryAvailableProperties(query, {}, true, false));
  ASSERT_NE(dbl.ById(1), nullptr);
  EXPECT_EQ(dbl.ById(3)->Value, Variant(int16_t{192}));
  EXPECT_EQ(missing.Count(), 0u);
  ASSERT_NE(uncertain.ById(3), nullptr);
  EXPECT_EQ(uncertain.ById(3)->Value, Variant(int16_t{68}));
}

class XmlDaBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER(XmlDaDemoServer::Shared());
    fConnection = Connected(fOwner, XmlDaDemoServer::Shared().Url());
    fBrowser = fConnection->CreateBrowser();
    fBrowser->SetBrowseList(&fList);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fList) names.push_back(e->Name);
    return names;
  }
  const TVaroBrowseItem* Find(const std::string& name) const {
    for (const auto& e : fList) {
      if (e->Name == name) return e.get();
    }
    return nullptr;
  }

  PortOwner fOwner;
  std::shared_ptr<TVaroXMLDAConnection> fConnection;
  std::shared_ptr<IVaroBrowser> fBrowser;
  TVaroBrowseItems fList;
};

TEST_F(XmlDaBrowser, NavigationAndPath) {
  std::string path = "x";
  fBrowser->GetCurrentPath("/", path);
  EXPECT_EQ(path, "");
  EXPECT_FALSE(fBrowser->Moveup());
  ASSERT_TRUE(fBrowser->Browse(false));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Static", "Dynamic", "Load"}));
  EXPECT_FALSE(fBrowser->Browse(false));  // nothing changed: no request, list kept
  EXPECT_EQ(fList.Count(), 3u);

  const TVaroBrowseItem dynamic = *Find("Dynamic");
  EXPECT_TRUE(dynamic.IsFolder);
  EXPECT_EQ(dynamic.Kind, 0);
  ASSERT_TRUE(fBrowser->MoveDown(dynamic));
  fBrowser->GetCurrentPath("/", path);
  EXPECT_EQ(path, "/Dynamic");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Counter", "Sine"}));
  EXPECT_EQ(Find("Counter")->Kind, 2);
  EXPECT_EQ(Find("Counter")->ItemId(), "Dynamic.Counter");

  EXPECT_FALSE(fBrowser->MoveDown(TVaroBrowseItem{}));  // neither name nor path
  ASSERT_TRUE(fBrowser->Moveup());
  ASSERT_TRUE(fBrowser->Browse(false));
  EXPECT_EQ(fList.Count(), 3u);
  ASSERT_TRUE(fBrowser->MovetoRoot());
  fBrowser->GetCurrentPath("/", path);
  EXPECT_EQ(path, "");
}

TEST_F(XmlDaBrowser, Filters) {
  TVaroBrowseItem statics;
  statics.Name = "Static";
  statics.SetItemName("Static");
  ASSERT_TRUE(fBrowser->MoveDown(statics));
  struct Case {
    int32_t folderType, rights, dataType;
    const char* filter;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {3, 0, 0, "*Only", {"ReadOnly", "WriteOnly"}},
      {2, 0, VT_I4, "", {"Int", "ReadOnly", "WriteOnly"}},
      {2, 2, VT_I4, "", {"Int", "WriteOnly"}},  // writable
      {2, 1, VT_I4, "", {"Int", "ReadOnly"}},   // readable
      {1, 0, 0, "", {}},                        // no branches below Static
      {2, 0, VT_ARRAY | VT_I4, "", {"IntArray"}},
  };
  for (const Case& c : cases) {
    fBrowser->SetFilter(c.folderType, c.rights, c.dataType, c.filter);
    ASSERT_TRUE(fBrowser->Browse(false)) << c.filter;
    EXPECT_EQ(Names(), c.names) << c.folderType << " " << c.rights << " " << c.dataType << " " << c.filter;
  }
}

TEST_F(XmlDaBrowser, FlatBrowseCollectsItemsBelowTheFolder) {
  fBrowser->SetFilter(3, 0, 0, "Load.1?");
  ASSERT_TRUE(fBrowser->Browse(true));
  ASSERT_EQ(fList.Count(), 10u);
  EXPECT_EQ(fList.Items(0).ItemId(), "Load.10");
  EXPECT_EQ(fList.Items(9).ItemId(), "Load.19");
  // Back where it started.
  std::string path = "x";
  fBrowser->GetCurrentPath("/", path);
  EXPECT_EQ(path, "");
}

// A server whose folder lists itself as its own child: the flat browse reads it once and ends.
TEST(XmlDaFlatBrowse, AFolderThatListsItselfIsReadOnce) {
  XmlDaDemoServer server({.folderLoop = true});
  REQUIRE_SERVER(server);
  PortOwner owner;
  TVaroBrowseItems list;
  std::shared_ptr<IVaroBrowser> browser = BrowserOn(owner, server, list);
  browser->SetFilter(3, 0, 0, "Loop.*");
  ASSERT_TRUE(browser->Browse(true));
  ASSERT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.Items(0).ItemId(), "Loop.Item");
  EXPECT_TRUE(list.Incomplete.empty()) << list.Incomplete;
  std::string path = "x";
  browser->GetCurrentPath("/", path);
  EXPECT_EQ(path, "");
}

// A tree of more items than one browse keeps (five folders of 45,000; a reply for 50,000 would
// pass the reader's markup budget): the flat browse keeps the first kMaxBrowseEntries in browse
// order, says it is incomplete and ends where it started.
TEST(XmlDaFlatBrowse, StopsAtTheBrowseBound) {
  XmlDaDemoServer server({.loadCount = 45000, .loadFolders = 5});
  REQUIRE_SERVER(server);
  PortOwner owner;
  TVaroBrowseItems list;
  std::shared_ptr<IVaroBrowser> browser = BrowserOn(owner, server, list);
  EXPECT_FALSE(browser->Browse(true));
  ASSERT_EQ(list.Count(), core::kMaxBrowseEntries);
  // Static's 9 items, Dynamic's 2, Load to Load3 whole (180,011 so far), and Load4 up to the
  // bound.
  EXPECT_EQ(list.Items(0).ItemId(), "Static.Int");
  EXPECT_EQ(list.Items(11).ItemId(), "Load.0");
  EXPECT_EQ(list.Items(180011).ItemId(), "Load4.0");
  EXPECT_EQ(list.Items(list.Count() - 1).ItemId(), "Load4.19988");
  EXPECT_EQ(list.Incomplete, Format("Only the first %zu entries are listed.", core::kMaxBrowseEntries));
  std::string path = "x";
  browser->GetCurrentPath("/", path);
  EXPECT_EQ(path, "");
}

// A server that pages its Browse replies: the browser follows the continuation points within
// its bounds, keeps what came, and says why a folder is incomplete.
TEST(XmlDaPagedBrowse, FollowsContinuationPointsWithinBounds) {
  const std::string pagesBound =
      Format("The server kept sending pages: only the first %d pages are listed.", kMaxBrowsePages);
  const std::string entriesBound = Format("Only the first %zu entries are listed.", core::kMaxBrowseEntries);
  struct Case {
    const char* what;
    XmlDaDemoServerOptions options;
    const char* folder;
    size_t count;  // entries listed: folder.0 .. folder.<count - 1>, in this order
    std::string incomplete;
  };
  const Case cases[] = {
      {"one reply", {.loadCount = 25}, "Load", 25, ""},
      {"pages of 4", {.loadCount = 25, .browsePage = 4}, "Load", 25, ""},
      {"pages that divide the folder", {.loadCount = 24, .browsePage = 4}, "Load", 24, ""},
      {"more elements without a point",
       {.loadCount = 25, .browsePage = 4, .moreWithoutPoint = true},
       "Load",
       4,
       "The server holds more elements than it sent."},
      {"point refused",
       {.loadCount = 25, .browsePage = 4, .loseContinuationPoints = "error"},
       "Load",
       4,
       "The continuation point is not valid."},
      {"points forever",
       {.browsePage = 1, .endlessBrowse = true},
       "Endless",
       size_t{kMaxBrowsePages},
       pagesBound},
      {"empty pages forever",
       {.endlessBrowse = true},
       "EndlessEmpty",
       0,
       "The server kept sending pages without elements: the rest of the folder is not listed."},
      {"more entries than a browse keeps",
       {.browsePage = 10000, .endlessBrowse = true},
       "Endless",
       core::kMaxBrowseEntries,
       entriesBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDaDemoServer server(c.options);
    REQUIRE_SERVER(server);
    PortOwner owner;
    TVaroBrowseItems list;
    std::shared_ptr<IVaroBrowser> browser = BrowserOn(owner, server, list);
    ASSERT_TRUE(browser->MoveDown(Folder(c.folder)));
    ASSERT_EQ(list.Count(), c.count);
    for (size_t i = 0; i < list.Count(); ++i) {
      ASSERT_EQ(list.Items(i).ItemId(), std::string(c.folder) + "." + std::to_string(i));
    }
    EXPECT_EQ(list.Incomplete, c.incomplete);
    // Nothing changed: no request, the list and its reason stay.
    EXPECT_FALSE(browser->Browse(false));
    EXPECT_EQ(list.Count(), c.count);
    EXPECT_EQ(list.Incomplete, c.incomplete);
    // A folder listed in full says so again.
    ASSERT_TRUE(browser->MovetoRoot());
    ASSERT_TRUE(browser->Browse(false));
    EXPECT_TRUE(list.Incomplete.empty()) << list.Incomplete;
  }
}

// A continued request the server answers with a fault (HTTP 500): the entries that came stay
// listed and the failed request's error says why the folder is incomplete.
TEST(XmlDaPagedBrowse, AFailedContinuationKeepsTheFirstPage) {
  XmlDaDemoServer server({.loadCount = 25, .browsePage = 4, .loseContinuationPoints = "fault"});
  REQUIRE_SERVER(server);
  PortOwner owner;
  TVaroBrowseItems list;
  std::shared_ptr<IVaroBrowser> browser = BrowserOn(owner, server, list);
  ASSERT_TRUE(browser->MoveDown(Folder("Load")));
  ASSERT_EQ(list.Count(), 4u);
  EXPECT_EQ(list.Items(3).ItemId(), "Load.3");
  EXPECT_TRUE(StartsWith(list.Incomplete, "500: Internal Server Error")) << list.Incomplete;
}

// The flat browse pages every folder it reads. What it could not list, the first folder listed
// incompletely says, or the folders deeper than it goes, or (by name) a folder the server refuses;
// what it could read is listed.
TEST(XmlDaPagedBrowse, FlatBrowse) {
  struct Case {
    const char* what;
    XmlDaDemoServerOptions options;
    const char* filter;
    size_t count;
    std::string incomplete;
  };
  const Case cases[] = {
      {"pages of 4", {.loadCount = 25, .browsePage = 4}, "Load.*", 25, ""},
      // Static's second page is refused; Load's too, after its first.
      {"points refused",
       {.loadCount = 25, .browsePage = 4, .loseContinuationPoints = "error"},
       "Load.*",
       4,
       "The continuation point is not valid."},
      {"as deep as a flat browse goes", {.deepFolders = core::kMaxFlatBrowseDepth}, "Deep*", 1, ""},
      {"deeper",
       {.deepFolders = core::kMaxFlatBrowseDepth + 1},
       "Deep*",
       0,
       Format("Folders more than %d levels down are not listed.", core::kMaxFlatBrowseDepth)},
      {"a branch the server refuses",
       {.faultBranch = true},
       "Static.*",
       9,
       "Faulty: the server does not let it be browsed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    XmlDaDemoServer server(c.options);
    REQUIRE_SERVER(server);
    PortOwner owner;
    TVaroBrowseItems list;
    std::shared_ptr<IVaroBrowser> browser = BrowserOn(owner, server, list);
    browser->SetFilter(3, 0, 0, c.filter);
    EXPECT_TRUE(browser->Browse(true));
    ASSERT_EQ(list.Count(), c.count);
    if (std::string(c.filter) == "Load.*") {
      for (size_t i = 0; i < list.Count(); ++i)
        ASSERT_EQ(list.Items(i).ItemId(), "Load." + std::to_string(i));
    }
    EXPECT_EQ(list.Incomplete, c.incomplete);
  }
}

// A folder the server answers with an error shows empty, and says why.
TEST(XmlDaPagedBrowse, AFolderTheServerFailsSaysWhy) {
  XmlDaDemoServer server;
  REQUIRE_SERVER(server);
  PortOwner owner;
  TVaroBrowseItems list;
  std::shared_ptr<IVaroBrowser> browser = BrowserOn(owner, server, list);
  ASSERT_TRUE(browser->MoveDown(Folder("NoSuchBranch")));
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Incomplete, OPCErrorText(0xC0040007));  // E_UNKNOWNITEMNAME
}

// A folder the server answers with a fault cannot be opened, whether asked for directly or met
// by a flat browse: the browser stays where it was. The next browse lists that folder, the
// path and position are unchanged, and the next folder opened has it as its parent.
TEST(XmlDaPagedBrowse, AFolderThatCannotBeOpenedLeavesTheBrowserWhereItWas) {
  struct Case {
    const char* what;
    const char* start;  // a folder of the root, or "" for the root
    std::function<bool(IVaroBrowser&)> open;
    bool result;
    std::vector<std::string> names;  // what the start folder lists
  };
  const std::vector<std::string> root = {"Static", "Dynamic", "Load", "Faulty"};
  const std::vector<std::string> dynamic = {"Counter", "Sine"};
  const auto moveDown = [](IVaroBrowser& b) { return b.MoveDown(Folder("Faulty")); };
  const auto moveto = [](IVaroBrowser& b) { return b.Moveto(Folder("Faulty")); };
  const auto flat = [](IVaroBrowser& b) { return b.Browse(true); };
  const Case cases[] = {
      {"move down from the root", "", moveDown, false, root},
      {"move down from a folder", "Dynamic", moveDown, false, dynamic},
      {"move to from the root", "", moveto, false, root},
      {"move to from a folder", "Dynamic", moveto, false, dynamic},
      {"flat browse from the root", "", flat, true, root},
  };
  XmlDaDemoServer server({.loadCount = 3, .faultBranch = true});
  REQUIRE_SERVER(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortOwner owner;
    TVaroBrowseItems list;
    std::shared_ptr<IVaroBrowser> browser = BrowserOn(owner, server, list);
    if (*c.start != '\0') {
      ASSERT_TRUE(browser->MoveDown(Folder(c.start)));
    } else {
      ASSERT_TRUE(browser->Browse(false));
    }
    const auto names = [&list] {
      std::vector<std::string> out;
      for (const auto& e : list) out.push_back(e->Name);
      return out;
    };
    ASSERT_EQ(names(), c.names);
    std::string before, path;
    browser->GetCurrentPath("/", before);
    const TVaroBrowseItem position = *browser->GetCurrentPosition();

    EXPECT_EQ(c.open(*browser), c.result);
    browser->GetCurrentPath("/", path);
    EXPECT_EQ(path, before);
    EXPECT_EQ(browser->GetCurrentPosition()->Name, position.Name);
    EXPECT_EQ(browser->GetCurrentPosition()->ItemId(), position.ItemId());
    EXPECT_NO_THROW(browser->Browse(false));
    EXPECT_EQ(names(), c.names);

    ASSERT_TRUE(browser->MoveDown(Folder("Static")));
    browser->GetCurrentPath("/", path);
    EXPECT_EQ(path, before + "/Static");
    ASSERT_TRUE(browser->Moveup());
    browser->GetCurrentPath("/", path);
    EXPECT_EQ(path, before);
    EXPECT_NO_THROW(browser->Browse(false));
    EXPECT_EQ(names(), c.names);
  }
}

// A branch the server lists by its ItemPath alone, with no ItemName, is opened and left like
// any other folder: a flat browse through it ends at the folder it began in (path, position
// and the next browse), and the way down and up by hand leads back as well.
TEST(XmlDaFlatBrowse, ABranchKnownByItsPathAloneIsLeftAgain) {
  XmlDaDemoServer server({.loadCount = 2, .pathBranch = true});
  REQUIRE_SERVER(server);
  PortOwner owner;
  TVaroBrowseItems list;
  std::shared_ptr<IVaroBrowser> browser = BrowserOn(owner, server, list);
  const auto names = [&list] {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e->Name);
    return out;
  };
  const auto ids = [&list] {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e->ItemId());
    return out;
  };
  const auto path = [&browser] {
    std::string p = "x";
    browser->GetCurrentPath("/", p);
    return p;
  };
  const std::vector<std::string> root = {"Static", "Dynamic", "Load", "Area1"};
  ASSERT_TRUE(browser->Browse(false));
  ASSERT_EQ(names(), root);
  const TVaroBrowseItem area = list.Items(3);
  EXPECT_EQ(area.ItemPath, "Area1");
  EXPECT_EQ(area.ItemName(), "");
  EXPECT_TRUE(area.IsFolder);

  // From the root, through Area1 as the last folder.
  ASSERT_TRUE(browser->Browse(true));
  EXPECT_TRUE(list.Incomplete.empty()) << list.Incomplete;
  ASSERT_EQ(list.Count(), 14u);  // Static's 9, Dynamic's 2, Load's 2, Area1's 1
  EXPECT_EQ(list.Items(11).ItemId(), "Load.0");
  EXPECT_EQ(list.Items(13).ItemId(), "Area1.Level");
  EXPECT_EQ(path(), "");
  EXPECT_EQ(browser->GetCurrentPosition()->ItemPath, "");
  EXPECT_EQ(browser->GetCurrentPosition()->ItemName(), "");
  EXPECT_FALSE(browser->Moveup());  // still at the root
  EXPECT_TRUE(browser->Browse(false));
  EXPECT_EQ(names(), root);

  // Down into Area1 by hand, a flat browse there, and up again.
  ASSERT_TRUE(browser->MoveDown(area));
  EXPECT_EQ(path(), "/Area1");
  EXPECT_EQ(names(), std::vector<std::string>{"Level"});
  ASSERT_TRUE(browser->Browse(true));
  EXPECT_EQ(ids(), std::vector<std::string>{"Area1.Level"});
  EXPECT_EQ(path(), "/Area1");
  EXPECT_EQ(browser->GetCurrentPosition()->ItemPath, "Area1");
  ASSERT_TRUE(browser->Moveup());
  EXPECT_EQ(path(), "");
  EXPECT_TRUE(browser->Browse(false));
  EXPECT_EQ(names(), root);
  EXPECT_FALSE(browser->Moveup());
}

TEST_F(XmlDaBrowser, WithoutAListItRaises) {
  fBrowser->SetBrowseList(nullptr);
  EXPECT_THROW(fBrowser->Browse(false), EOPCBrowserException);
}

TEST(XmlDaTexts, Conversions) {
  EXPECT_EQ(XMLQualityTextToDA("uncertainEUExceeded"), 84);
  EXPECT_EQ(XMLQualityTextToDA("good"), 192);
  EXPECT_EQ(XMLQualityTextToDA("17"), 17);
  EXPECT_EQ(XMLQualityTextToDA("GOOD"), 4);
  EXPECT_EQ(XMLAccessTextToRights("readWritable"), 3);
  EXPECT_EQ(XMLAccessTextToRights("2"), 2);
  EXPECT_EQ(XMLAccessTextToRights("none"), 0);
  EXPECT_EQ(XMLQualityToDA(qualityBits::badOutOfService), 28u);
  EXPECT_EQ(XMLQualityToDA(qualityBits::goodLocalOverride), 216u);
  std::string path, name;
  SplitItemId("Plant//Tank1.Level", path, name);
  EXPECT_EQ(path, "Plant");
  EXPECT_EQ(name, "Tank1.Level");
  SplitItemId("Tank1.Level", path, name);
  EXPECT_EQ(path, "");
  EXPECT_EQ(name, "Tank1.Level");
}

// Result ids and error texts come from the OPC error table.
TEST(XmlDaTexts, ResultIdsAndErrorTexts) {
  struct Case {
    const char* resultId;
    int64_t code;
  };
  const Case cases[] = {
      {"E_UNKNOWNITEMNAME", static_cast<int32_t>(0xC0040007)},
      {"s0:E_UNKNOWNITEMNAME", static_cast<int32_t>(0xC0040007)},  // qualified name
      {"E_READONLY", static_cast<int32_t>(0xC0040409)},
      {"E_WRITEONLY", static_cast<int32_t>(0xC0040408)},
      {"E_RANGE", static_cast<int32_t>(0xC004000B)},
      // XML-DA's own result ids, and error ids no table knows: failures all the same.
      {"E_UNKNOWNITEMPATH", static_cast<int32_t>(0xC004000A)},
      {"E_ACCESS_DENIED", static_cast<int32_t>(0x80070005)},
      {"s0:E_NOSUCHRESULT", static_cast<int32_t>(0x80004005)},
      {"S_NOSUCHRESULT", 1},  // not an error
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlDaResultCode(c.resultId), c.code) << c.resultId;

  TVaroComponent owner;
  TVaroXMLDAConnection connection(&owner);
  EXPECT_EQ(connection.GetErrorString(0xC0040007), OPCErrorText(0xC0040007));
  EXPECT_FALSE(connection.GetErrorString(0xC0040007).empty());
  EXPECT_EQ(connection.ErrorIDToString(0xC0040409), OPCErrorText(0xC0040409));
  EXPECT_EQ(connection.GetErrorString(12345), "unknown errorcode: 12345");
}

}  // namespace
}  // namespace varo::xmlda
