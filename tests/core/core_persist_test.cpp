// SPDX-License-Identifier: MPL-2.0
// The DA client's published properties in the component text format.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/component_text.h"
#include "core_fixture.h"
#include "platform/strings.h"
#include "support/test_files.h"

namespace varo::core::test {
namespace {

using PersistTest = CoreTest;

// G1 gets a dead band, a rate, a tag and a default access path, which the item added after it
// (Plant.Name) is later written with. G2 is added after the group default rate was set to 500, so
// it starts at rate 500. The param user is expected back as ua-user on this UA client.
std::unique_ptr<TVaroDAClient> SampleClient() {
  auto c = std::make_unique<TVaroDAClient>();
  c->SetServerName("opc.tcp://h:4840");
  c->SetProtocol(coUA);
  c->SetKeepAlive(1000);
  c->SetParam("user", "o'neil");
  TVaroGroup& g1 = c->OPCGroups().Add("G1");
  g1.SetDeadBand(2.5f);
  g1.SetUpdateRate(250);
  g1.Tag = 7;
  g1.DefaultItem().AccessPath = "path";
  g1.OPCItems().AddItem("Plant.Tank1.Level");
  TVaroItem& b = g1.OPCItems().AddItem("Plant.Name");
  b.SetRequestDatatype(vtBSTR);
  b.SetIsActive(false);
  g1.DefaultItem().IsActive = false;
  c->OPCGroupDefault().UpdateRate = 500;
  c->OPCGroups().Add("G2");
  c->SetConnectDelay(3);
  return c;
}

// The text is kept as a string so tests can compare it exactly, CRLF line ends included.
std::string Save(const TVaroClient& c) {
  std::ostringstream out;
  c.SaveToStream(out);
  return out.str();
}

TEST_F(PersistTest, WritesThePropertiesInOrderWithTheirRules) {
  client = SampleClient();
  const std::string text = Save(*client);
  const auto lines = Split(text, '\n');
  std::vector<std::string> keys;
  // A line with no " = ", such as the object header, item or end, counts as a key on its own.
  // String-list lines are skipped because they begin with a quote.
  for (const auto& l : lines) {
    const std::string t(Trim(l));
    if (t.empty() || t[0] == '\'') continue;  // the lines of a string list
    const size_t eq = t.find(" = ");
    keys.push_back(eq == std::string::npos ? t : t.substr(0, eq));
  }
  const std::vector<std::string> serverOrder = {"object TVaroDAClient",
                                                "ServerName",
                                                "Active",
                                                "ClientName",
                                                "KeepAlive",
                                                "Version",
                                                "LogLevel",
                                                "Protocol",
                                                "Params.Strings",
                                                "OPCGroups"};
  // The client's own properties must come first and in this order, before any group text.
  for (size_t i = 0; i < serverOrder.size(); ++i) EXPECT_EQ(keys[i], serverOrder[i]) << text;
  // Lines end in CRLF, so splitting on LF leaves a CR at the end of each line.
  EXPECT_EQ(lines[0], "object TVaroDAClient\r");
  EXPECT_NE(text.find("  ServerName = 'opc.tcp://h:4840'\r\n"), std::string::npos);
  EXPECT_NE(text.find("  Active = False\r\n"), std::string::npos);
  EXPECT_NE(text.find("  Version = '5.27'\r\n"), std::string::npos);
  EXPECT_NE(text.find("  Protocol = coUA\r\n"), std::string::npos);
  // The apostrophe in o'neil is written as #39 between a closed and a reopened quote. The key has
  // gained the ua- prefix.
  EXPECT_NE(text.find("    'ua-user=o'#39'neil'\r\n"), std::string::npos);
  // Empty string properties are left out entirely.
  EXPECT_EQ(text.find("ComputerName"), std::string::npos);  // empty
  // Group: Name, IsActive, UpdateRate, DeadBand, LocaleId, TimeBias, DefaultItem.*, OPCItems,
  // XMLHoldtime, XMLWaittime, Tag.
  EXPECT_NE(text.find("      Name = 'G1'\r\n"
                      "      IsActive = True\r\n"
                      "      UpdateRate = 250\r\n"
                      "      DeadBand = 2.500000000000000000\r\n"
                      "      LocaleId = 0\r\n"
                      "      TimeBias = 0\r\n"
                      "      DefaultItem.IsActive = False\r\n"
                      "      DefaultItem.AccessPath = 'path'\r\n"
                      "      DefaultItem.RequestDataType = vtEMPTY\r\n"
                      "      OPCItems = <\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("          ItemID = 'Plant.Name'\r\n"
                      "          AccessPath = 'path'\r\n"
                      "          IsActive = False\r\n"
                      "          RequestDatatype = vtBSTR\r\n"
                      "        end>\r\n"
                      "      XMLHoldtime = 0\r\n"
                      "      XMLWaittime = 0\r\n"
                      "      Tag = 7\r\n"),
            std::string::npos)
      << text;
  // G2: no DeadBand line, the default item's rules, an empty item collection.
  EXPECT_NE(text.find("      Name = 'G2'\r\n"
                      "      IsActive = True\r\n"
                      "      UpdateRate = 500\r\n"
                      "      LocaleId = 0\r\n"
                      "      TimeBias = 0\r\n"
                      "      DefaultItem.RequestDataType = vtEMPTY\r\n"
                      "      OPCItems = <>\r\n"),
            std::string::npos)
      << text;
  // The group defaults and ConnectDelay close the object, after all groups.
  EXPECT_NE(text.find("  OPCGroupDefault.IsActive = True\r\n"
                      "  OPCGroupDefault.UpdateRate = 500\r\n"
                      "  OPCGroupDefault.LocaleId = 0\r\n"
                      "  OPCGroupDefault.TimeBias = 0\r\n"
                      "  ConnectDelay = 3\r\n"
                      "end\r\n"),
            std::string::npos)
      << text;
  // Read-only and event properties are never written.
  for (const char* never : {"Value", "Quality", "ItemName", "OnDatachange", "EUType"})
    EXPECT_EQ(text.find(std::string(never) + " ="), std::string::npos) << never;
}

// Loading and then saving must reproduce the text byte for byte. Loaded items receive nonzero
// client handles, and the client stays inactive as stored.
TEST_F(PersistTest, RoundTripThroughAStream) {
  client = SampleClient();
  const std::string text = Save(*client);
  auto copy = std::make_unique<TVaroDAClient>();
  std::istringstream in(text);
  copy->LoadFromStream(in);
  EXPECT_EQ(Save(*copy), text);
  ASSERT_EQ(copy->GroupCount(), 2u);
  TVaroGroup& g1 = *copy->OPCGroups().GetOPCGroup("G1");
  EXPECT_EQ(g1.DeadBand(), 2.5f);
  ASSERT_EQ(g1.OPCItems().Count(), 2u);
  EXPECT_EQ(g1.OPCItems().Items(1).RequestType, vtBSTR);
  EXPECT_NE(g1.OPCItems().Items(1).ClientHandle, 0u);
  EXPECT_EQ(copy->Protocol(), coUA);
  EXPECT_EQ(copy->GetParam("ua-user"), "o'neil");
  EXPECT_FALSE(copy->Active());
}

// Loading first drops the groups the client already had, here Old. Afterwards two items are live
// on the fake server: both belong to G1, since G2 has none.
TEST_F(PersistTest, LoadingReplacesGroupsAndConnectsWhenActiveWasStored) {
  client = SampleClient();
  std::string text = Save(*client);
  text = ReplaceAll(text, "Active = False", "Active = True");
  auto other = NewClient();
  other->OPCGroups().Add("Old");
  std::istringstream in(text);
  other->LoadFromStream(in);
  EXPECT_TRUE(other->Active());  // connected after the whole text was read
  EXPECT_EQ(other->OPCGroups().GetOPCGroup("Old"), nullptr);
  ASSERT_NE(other->OPCGroups().GetOPCGroup("G1"), nullptr);
  EXPECT_NE(other->OPCGroups().GetOPCGroup("G1")->IGroup(), nullptr);
  EXPECT_TRUE(server->Called("Connect opc.tcp://h:4840"));
  EXPECT_EQ(server->LiveCount(), 2u);
  other.reset();
}

// A file whose object is of another class is refused before any group is touched.
TEST_F(PersistTest, FilesAreCheckedForTheClassName) {
  varo::test::TempDir dir("core_persist");
  client = SampleClient();
  const std::string file = dir.Path("client.txt").string();
  client->SaveToFile(file);
  auto copy = std::make_unique<TVaroDAClient>();
  copy->LoadFromFile(file);
  EXPECT_EQ(copy->GroupCount(), 2u);

  const std::string other = dir.Path("other.txt").string();
  std::ofstream(other, std::ios::binary) << "object TSomethingElse\r\nend\r\n";
  try {
    copy->LoadFromFile(other);
    FAIL();
  } catch (const EVaroError& e) {
    EXPECT_STREQ(e.what(), "Wrong file format");
  }
  EXPECT_EQ(copy->GroupCount(), 2u);  // nothing was read

  // The stream ends inside an item that has an unknown property. The load throws, and Loading() is
  // false again afterwards.
  std::istringstream bad("object TVaroDAClient\r\n  OPCGroups = <\r\n    item\r\n      Nonsense = 1\r\n");
  EXPECT_THROW(copy->LoadFromStream(bad), EComponentTextError);
  EXPECT_FALSE(copy->Loading());
}

TEST_F(PersistTest, SavedFilesAreTheOwnersOnly) {
  // The servers' options may hold a password: neither a new file nor one replaced from an
  // older, readable copy may be open to others.
  varo::test::TempDir dir("core_persist");
  client = SampleClient();
  const std::filesystem::path file = dir.Path("client.txt");
  std::ofstream(file, std::ios::binary) << "old";
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  // Round 0 saves over the existing 0644 file; round 1 creates a new file after the removal. Both
  // must leave mode 0600.
  for (int round = 0; round < 2; ++round) {
    client->SaveToFile(file.string());
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600)) << round;
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace varo::core::test
