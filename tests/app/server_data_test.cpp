// SPDX-License-Identifier: MPL-2.0
// The explorer's data file: its exact text, reading it back, and what a save and a load may
// never do (expose passwords, lose the old file, connect).
#include "app/server_data.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/component_text.h"
#include "core/link_registry.h"
#include "core/main_thread.h"
#include "fake_link.h"
#include "support/test_files.h"
#include "ualink/ua_connection.h"
#include "xmlda/xmlda_connection.h"

namespace varo::app {
namespace {

using core::coCOM;
using core::coUA;
using core::coXML;

std::string Crlf(std::string_view aText) {
  std::string out;
  for (char c : aText) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void WriteFile(const std::filesystem::path& aFile, std::string_view aText) {
  std::ofstream out(aFile, std::ios::binary | std::ios::trunc);
  out << aText;
  ASSERT_TRUE(out.good());
}

// Takes from this thread, while it lives, the rights that let root read and write any file:
// the tests of files the user cannot read run as root too.
class WithoutFileRights {
 public:
  // Reads the thread's capability sets, clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the
  // effective bits of the first data word, where both low-numbered capabilities live, and applies
  // that. If capget fails, nothing changes and fDropped stays false. Only effective bits are
  // cleared and the permitted set is kept, so the destructor is still allowed to raise them again.
  WithoutFileRights() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, fSaved) != 0) return;
    __user_cap_data_struct reduced[2] = {fSaved[0], fSaved[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    fDropped = ::syscall(SYS_capset, &header, reduced) == 0;
  }
  // Puts back exactly the sets read in the constructor, and only when the drop succeeded, so a
  // failed capset never leads to a second call.
  ~WithoutFileRights() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (fDropped) ::syscall(SYS_capset, &header, fSaved);
  }
  // Copies are forbidden because each copy would restore the saved sets again in its own
  // destructor.
  WithoutFileRights(const WithoutFileRights&) = delete;
  WithoutFileRights& operator=(const WithoutFileRights&) = delete;

 private:
  // Capability version 3 uses two 32-bit data words, hence two entries. They are read only when
  // capget succeeded.
  __user_cap_data_struct fSaved[2]{};
  // Set only after a successful capset. It alone decides whether the destructor restores anything.
  bool fDropped = false;
};

// Tries a real open rather than reading mode bits, so the answer reflects the current rights,
// including root with or without the dropped capabilities. The descriptor is closed at once.
bool CanOpenForReading(const std::filesystem::path& aFile) {
  const int fd = ::open(aFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Keeps the permission bits plus setuid, setgid and sticky (mask 07777), so a stat mode of 0100600
// gives 0600. A failed stat is recorded as a non-fatal failure, and the zeroed struct then gives
// 0.
unsigned ModeOf(const std::filesystem::path& aFile) {
  struct stat st {};
  EXPECT_EQ(::stat(aFile.c_str(), &st), 0) << aFile;
  return st.st_mode & 07777u;
}

// Bare file names, sorted so the comparison with an expected vector does not depend on directory
// order. Used to prove that no temporary or backup file was left beside the data file.
std::vector<std::filesystem::path> FolderEntries(const std::filesystem::path& aFolder) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(aFolder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh event loop installed as the main thread, a fresh fake server, a new data
// object and its own temporary folder.
class ServerDataTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so each connection type is registered a single time before any
  // test creates a server.
  static void SetUpTestSuite() {
    // As the program does (XML-DA, then UA); the fake link stands in for COM.
    xmlda::RegisterXmlDaLink();
    ualink::RegisterUALink();
    // The fake link is registered under coCOM, so a server set to that protocol talks to the
    // FakeServer installed in SetUp.
    core::RegisterConnectionType(core::fake::FakeLinkEntry(coCOM));
  }

  // Installed in this order: loop as main thread, then the fake server, and only then the data
  // object, which therefore always finds both in place.
  void SetUp() override {
    loop = std::make_shared<core::TVaroEventLoop>();
    core::SetMainThread(loop);
    fake = std::make_shared<core::fake::FakeServer>();
    core::fake::SetFakeServer(fake);
    data = std::make_unique<TOPCExplorerData>();
  }

  // The data goes first, then queued loop work runs while the fake server and main thread are
  // still installed. Only after that are both cleared, so nothing runs against a missing loop or
  // fake.
  void TearDown() override {
    data.reset();
    loop->ProcessPending();
    core::fake::SetFakeServer(nullptr);
    core::SetMainThread(nullptr);
  }

  // A server with a group of two items, one empty group and its own settings.
  TOPCDAServer& AddSampleServer() {
    // Add() creates the list entry and Server() gives the server inside it, configured here in
    // place.
    TOPCDAServer& s = data->ServerList().Add().Server();
    s.SetServerName("opc.tcp://h:4840");
    s.Caption = "Plant";
    s.Password = "pw";
    // The short key "pass" shows up in the text as the 'ua-pass=secret' option line of this
    // opc.tcp server.
    s.SetParam("pass", "secret");
    core::TVaroGroup& g1 = s.OPCGroups().Add("G1");
    // Written with 18 decimals as 2.500000000000000000. A zero dead band is not written at all, as
    // ZeroDeadBandNotWritten checks.
    g1.SetDeadBand(2.5f);
    // This item keeps its defaults: empty access path, active, vtEMPTY.
    g1.OPCItems().AddItem("ns=1;s=Demo.Static.Int32");
    core::TVaroItem& b = g1.OPCItems().AddItem("Tank");
    b.SetAccessPath("Area 1");
    b.SetIsActive(false);
    b.SetRequestDatatype(core::vtR8);
    // G2 has no items and a zero dead band, giving the "OPCItems = <>" form and no DeadBand line.
    s.OPCGroups().Add("G2");
    return s;
  }

  // The data file inside this test's own folder. Its backup is the same name with ".bak" appended.
  std::filesystem::path File() const { return dir.Path(kDataFileName); }

  // A member, so every test gets a new folder and no file carries over between tests.
  test::TempDir dir{"server-data"};
  std::shared_ptr<core::TVaroEventLoop> loop;
  std::shared_ptr<core::fake::FakeServer> fake;
  std::unique_ptr<TOPCExplorerData> data;
};

// ---------------------------------------------------------------------------------------
// The text

TEST_F(ServerDataTest, NewDataIsWrittenWithItsInitialValues) {
  // A new object writes left and top as kNoPosition (-99999), a zero size, AutoConnect False and
  // the empty list as "<>". There is no StyleFile line because an empty string is not written.
  EXPECT_EQ(core::WriteComponentText(*data), Crlf("object TOPCExplorerData\n"
                                                  "  left = -99999\n"
                                                  "  top = -99999\n"
                                                  "  width = 0\n"
                                                  "  height = 0\n"
                                                  "  AutoConnect = False\n"
                                                  "  ServerList = <>\n"
                                                  "end\n"));
  // Both coordinates at -99999 mean no stored window position.
  EXPECT_FALSE(data->HasWindowPosition());
}

// Fixes the complete text: property order, two spaces of indentation per level, "end>" after the
// last item of a collection, and the twelve option lines a new UA server carries.
TEST_F(ServerDataTest, AServerListIsWrittenExactly) {
  data->left = 10;
  data->top = 20;
  data->width = 800;
  data->height = 600;
  data->StyleFile = "dark.style";
  AddSampleServer();
  // Proxy and User are empty and so have no lines. StyleFile comes after the server list and
  // Caption and Password after the group defaults.
  const std::string expected =
      "object TOPCExplorerData\n"
      "  left = 10\n"
      "  top = 20\n"
      "  width = 800\n"
      "  height = 600\n"
      "  AutoConnect = False\n"
      "  ServerList = <\n"
      "    item\n"
      "      Server.ServerName = 'opc.tcp://h:4840'\n"
      "      Server.Active = False\n"
      "      Server.ClientName = 'Varo DA Client'\n"
      "      Server.KeepAlive = 0\n"
      "      Server.Version = '5.27'\n"
      "      Server.LogLevel = 0\n"
      "      Server.Protocol = coUA\n"
      "      Server.Params.Strings = (\n"
      "        'xml-user='\n"
      "        'xml-pass='\n"
      "        'xml-proxy='\n"
      "        'ua-usermode='\n"
      "        'ua-user='\n"
      "        'ua-pass=secret'\n"
      "        'ua-data='\n"
      "        'ua-proxy='\n"
      "        'ua-cert-file='\n"
      "        'ua-pkey-file='\n"
      "        'ua-securitymode='\n"
      "        'ua-securitypolicy=')\n"
      "      Server.OPCGroups = <\n"
      "        item\n"
      "          Name = 'G1'\n"
      "          IsActive = False\n"
      "          UpdateRate = 1000\n"
      "          DeadBand = 2.500000000000000000\n"
      "          LocaleId = 0\n"
      "          TimeBias = 0\n"
      "          DefaultItem.RequestDataType = vtEMPTY\n"
      "          OPCItems = <\n"
      "            item\n"
      "              ItemID = 'ns=1;s=Demo.Static.Int32'\n"
      "              AccessPath = ''\n"
      "              IsActive = True\n"
      "              RequestDatatype = vtEMPTY\n"
      "            end\n"
      "            item\n"
      "              ItemID = 'Tank'\n"
      "              AccessPath = 'Area 1'\n"
      "              IsActive = False\n"
      "              RequestDatatype = vtR8\n"
      "            end>\n"
      "          XMLHoldtime = 0\n"
      "          XMLWaittime = 0\n"
      "          Tag = 0\n"
      "        end\n"
      "        item\n"
      "          Name = 'G2'\n"
      "          IsActive = False\n"
      "          UpdateRate = 1000\n"
      "          LocaleId = 0\n"
      "          TimeBias = 0\n"
      "          DefaultItem.RequestDataType = vtEMPTY\n"
      "          OPCItems = <>\n"
      "          XMLHoldtime = 0\n"
      "          XMLWaittime = 0\n"
      "          Tag = 0\n"
      "        end>\n"
      "      Server.OPCGroupDefault.IsActive = False\n"
      "      Server.OPCGroupDefault.UpdateRate = 1000\n"
      "      Server.OPCGroupDefault.LocaleId = 0\n"
      "      Server.OPCGroupDefault.TimeBias = 0\n"
      "      Server.ConnectDelay = 0\n"
      "      Server.Caption = 'Plant'\n"
      "      Server.Password = 'pw'\n"
      "    end>\n"
      "  StyleFile = 'dark.style'\n"
      "end\n";
  // The in-memory text and the saved file must match byte for byte, so the save adds no header,
  // byte order mark or other line ends.
  EXPECT_EQ(core::WriteComponentText(*data), Crlf(expected));
  data->SaveToFile(File());
  EXPECT_EQ(dir.Text(kDataFileName), Crlf(expected));
}

// One line of a server's text for one setting.
struct LineCase {
  const char* name;
  // Applied to the data and to the sample server just added, before the text is written.
  void (*change)(TOPCExplorerData&, TOPCDAServer&);
  const char* present;  // a line (with its indentation) the text holds, or null
  const char* absent;   // a text it does not hold, or null
  // When false, the loaded text is allowed to differ, and the test checks instead that the
  // server's options equal DefaultClientParams.
  bool readsBackSame = true;
};

// gtest calls this to print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

// Each present text includes its indentation and CR LF, so it also fixes how deep in the nesting
// the line sits.
const LineCase kLineCases[] = {
    {"QuoteInAString", [](TOPCExplorerData&, TOPCDAServer& s) { s.SetServerName("abc'def"); },
     "      Server.ServerName = 'abc'#39'def'\r\n", nullptr},
    {"NonAsciiAsCodes",
     [](TOPCExplorerData&, TOPCDAServer& s) {
       // Split into two literals so the last hex escape does not swallow the following letter. The
       // expected line shows one #code per character rather than per byte: the final three-byte
       // sequence becomes the single #8364, outside the quotes.
       s.Caption =
           "Gr\xc3\xb6\xc3\x9f"
           "e \xe2\x82\xac";
     },
     "      Server.Caption = 'Gr'#246#223'e '#8364\r\n", nullptr},
    {"ServerWithoutGroups", [](TOPCExplorerData&, TOPCDAServer& s) { s.OPCGroups().RemoveAll(); },
     "      Server.OPCGroups = <>\r\n", nullptr},
    {"GroupWithoutItems",
     [](TOPCExplorerData&, TOPCDAServer& s) { s.OPCGroups().Items(0).OPCItems().RemoveAll(); },
     "          OPCItems = <>\r\n          XMLHoldtime = 0\r\n", nullptr},
    {"EmptyAccessPath", [](TOPCExplorerData&, TOPCDAServer&) {},
     "              ItemID = 'ns=1;s=Demo.Static.Int32'\r\n              AccessPath = ''\r\n", nullptr},
    {"ZeroDeadBandNotWritten",
     [](TOPCExplorerData&, TOPCDAServer& s) { s.OPCGroups().Items(0).SetDeadBand(0); }, nullptr, "DeadBand"},
    {"DefaultGroupDeadBand", [](TOPCExplorerData&, TOPCDAServer& s) { s.OPCGroupDefault().DeadBand = 0.5f; },
     "      Server.OPCGroupDefault.DeadBand = 0.500000000000000000\r\n", nullptr},
    {"EmptyStringsNotWritten",
     [](TOPCExplorerData&, TOPCDAServer& s) {
       // With both cleared neither line is written. The case checks that the Caption line is
       // absent.
       s.Caption.clear();
       s.Password.clear();
     },
     nullptr, "Server.Caption"},
    // Not stored, so a new server's default option lines come back.
    {"EmptyParamsNotWritten", [](TOPCExplorerData&, TOPCDAServer& s) { s.SetParams({}); }, nullptr, "Params",
     false},
    {"NoWindowPosition", [](TOPCExplorerData& d, TOPCDAServer&) { d.top = TOPCExplorerData::kNoPosition; },
     "  top = -99999\r\n", nullptr},
    {"NegativeNumbers", [](TOPCExplorerData& d, TOPCDAServer&) { d.left = -1280; }, "  left = -1280\r\n",
     nullptr},
    {"ProxyAndUser",
     [](TOPCExplorerData&, TOPCDAServer& s) {
       // The present text fixes Proxy and User between Caption and Password.
       s.Proxy = "http://proxy:8080";
       s.User = "op";
     },
     "      Server.Caption = 'Plant'\r\n      Server.Proxy = 'http://proxy:8080'\r\n      Server.User = "
     "'op'\r\n"
     "      Server.Password = 'pw'\r\n",
     nullptr},
    {"LongStringOverLines",
     [](TOPCExplorerData&, TOPCDAServer& s) { s.Caption = std::string(64, 'a') + "b'c"; },
     "      Server.Caption = \r\n"
     "        'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa' +\r\n"
     "        'b'#39'c'\r\n",
     nullptr},
    {"StringOf64OnItsLine", [](TOPCExplorerData&, TOPCDAServer& s) { s.Caption = std::string(64, 'x'); },
     "      Server.Caption = 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx'\r\n",
     nullptr},
    {"ProtocolIdentifier", [](TOPCExplorerData&, TOPCDAServer& s) { s.SetProtocol(coXML); },
     "      Server.Protocol = coXML\r\n", nullptr},
};

// Combines the fixture with a LineCase, so each case starts with fresh data and its own folder.
class LineCaseTest : public ServerDataTest, public ::testing::WithParamInterface<LineCase> {};

// For each case: apply the change, look for the present and absent texts, check the encoding
// rules, then save, load into a new object and compare.
TEST_P(LineCaseTest, WritesTheLineAndReadsItBack) {
  const LineCase& c = GetParam();
  c.change(*data, AddSampleServer());
  const std::string text = core::WriteComponentText(*data);
  if (c.present) {
    EXPECT_NE(text.find(c.present), std::string::npos) << text;
  }
  if (c.absent) {
    EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
  }
  // Every byte is 7-bit ASCII and every line ends with CR LF.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Compared as unsigned, so a UTF-8 byte, negative as a signed char, fails here instead of
    // slipping under 128.
    ASSERT_LT(static_cast<unsigned char>(text[i]), 128u) << i;
    if (text[i] == '\n') {
      // Catches a bare LF, including one at position 0, and stops at the first bad index.
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << i;
    }
  }
  data->SaveToFile(File());
  TOPCExplorerData back;
  // A separate object, so the only thing shared with data is the file.
  back.LoadFromFile(File());
  if (c.readsBackSame) {
    // Comparing the whole text checks that every property reads back, not just the one the case
    // changed.
    EXPECT_EQ(core::WriteComponentText(back), text);
  } else {
    // Here the loaded server is compared with a new server's defaults instead of with the written
    // text.
    EXPECT_EQ(back.ServerList().GetItem(0).Server().Params(), core::DefaultClientParams());
  }
}

// Each case's name becomes its test name, e.g. .../QuoteInAString. The names hold only letters, as
// gtest requires.
INSTANTIATE_TEST_SUITE_P(Lines, LineCaseTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Reading

TEST_F(ServerDataTest, RoundTripKeepsEverySetting) {
  // Every value differs from its default, so a setting dropped on load would show in the
  // comparison.
  data->left = 5;
  data->top = 7;
  data->width = 1024;
  data->height = 768;
  data->AutoConnect = true;
  // Backslashes and a non-ASCII character must both survive the quoting and #code escaping.
  data->StyleFile = "C:\\Styles\\t\xc3\xa9st.style";
  TOPCDAServer& ua = AddSampleServer();
  ua.SetKeepAlive(2000);
  ua.SetLogLevel(3);
  ua.SetConnectDelay(250);
  ua.SetParam("user", "o'neil \xe2\x80\x94 \xf0\x9f\x98\x80");  // a dash and an emoji (surrogates)
  ua.Proxy = "socks://p:1080";
  ua.User = "user\twith\ttabs";
  // 150 characters plus a quote, hash and double quote. That is longer than the 64 characters
  // after which LongStringOverLines shows a string split into '+'-joined pieces, with the quote
  // written as #39.
  ua.Password = std::string(150, 'p') + "'#\"";
  core::TVaroGroup& g = ua.OPCGroups().Items(0);
  g.SetUpdateRate(250);
  g.SetTimeBias(-60);
  g.SetLocaleId(1031);
  g.SetXMLHoldtime(100);
  g.SetXMLWaittime(500);
  g.Tag = 42;
  g.DefaultItem().IsActive = false;
  g.DefaultItem().AccessPath = "path";
  g.DefaultItem().RequestDataType = core::vtI4;
  TOPCDAServer& xml = data->ServerList().Add().Server();
  xml.SetServerName("http://127.0.0.1:8085/xmlda");
  // The http address makes the server report coXML, as checked at the end.
  xml.DetectProtocol();
  xml.Caption = "XML";
  xml.OPCGroupDefault().IsActive = true;
  xml.OPCGroupDefault().UpdateRate = 333;

  data->SaveToFile(File());
  TOPCExplorerData back;
  back.LoadFromFile(File());
  // Whole texts are compared first, then typed values are spot-checked so a mismatch is reported
  // by field.
  EXPECT_EQ(core::WriteComponentText(back), core::WriteComponentText(*data));

  ASSERT_EQ(back.ServerList().Count(), 2u);
  const TOPCDAServer& b = back.ServerList().GetItem(0).Server();
  EXPECT_EQ(back.StyleFile, data->StyleFile);
  EXPECT_TRUE(back.AutoConnect);
  // The short key "user" was stored under the UA option, so it reads back as "ua-user".
  EXPECT_EQ(b.GetParam("ua-user"), "o'neil \xe2\x80\x94 \xf0\x9f\x98\x80");
  EXPECT_EQ(b.Password, ua.Password);
  EXPECT_EQ(b.User, ua.User);
  EXPECT_EQ(b.Proxy, "socks://p:1080");
  EXPECT_EQ(b.KeepAlive(), 2000);
  EXPECT_EQ(b.ConnectDelay(), 250);
  EXPECT_EQ(b.Protocol(), coUA);
  ASSERT_EQ(b.OPCGroups().Count(), 2u);
  const core::TVaroGroup& bg = b.OPCGroups().Items(0);
  EXPECT_EQ(bg.Name(), "G1");
  // A float check, since the value passes through its 18-decimal text form.
  EXPECT_FLOAT_EQ(bg.DeadBand(), 2.5f);
  EXPECT_EQ(bg.TimeBias(), -60);
  EXPECT_EQ(bg.Tag, 42);
  EXPECT_EQ(bg.DefaultItem().AccessPath, "path");
  EXPECT_FALSE(bg.DefaultItem().IsActive);
  ASSERT_EQ(bg.OPCItems().Count(), 2u);
  EXPECT_EQ(bg.OPCItems().Items(1).AccessPath, "Area 1");
  EXPECT_EQ(bg.OPCItems().Items(1).RequestDatatype, core::vtR8);
  EXPECT_FALSE(bg.OPCItems().Items(1).IsActive);
  const TOPCDAServer& bx = back.ServerList().GetItem(1).Server();
  EXPECT_EQ(bx.Protocol(), coXML);
  EXPECT_TRUE(bx.OPCGroupDefault().IsActive);
  EXPECT_EQ(bx.OPCGroupDefault().UpdateRate, 333);
}

// Loading replaces rather than merges: both earlier servers, StyleFile and top are gone, and
// properties missing from the file take their defaults.
TEST_F(ServerDataTest, LoadingReplacesTheServersAndResetsTheRest) {
  AddSampleServer();
  data->ServerList().Add();
  data->StyleFile = "x";
  data->top = 3;
  WriteFile(File(), Crlf("object TOPCExplorerData\n"
                         "  ServerList = <\n"
                         "    item\n"
                         "      Server.ServerName = 'opc.tcp://only:4840'\n"
                         "    end>\n"
                         "end\n"));
  data->LoadFromFile(File());
  ASSERT_EQ(data->ServerList().Count(), 1u);
  const TOPCDAServer& s = data->ServerList().GetItem(0).Server();
  EXPECT_EQ(s.ServerName(), "opc.tcp://only:4840");
  // No Protocol line in the file, yet the server reads back as coUA, a new server's default.
  EXPECT_EQ(s.Protocol(), coUA);
  EXPECT_EQ(s.ClientName(), "Varo DA Client");
  EXPECT_FALSE(s.OPCGroupDefault().IsActive);
  EXPECT_EQ(data->StyleFile, "");
  // top returns to kNoPosition rather than keeping 3.
  EXPECT_EQ(data->top, TOPCExplorerData::kNoPosition);
}

// A refused file: the reader names the problem, and what was read before stays.
struct BadFileCase {
  const char* name;
  const char* serverLine;  // a line in the second server entry
  // A piece of text that must occur in the exception's what().
  const char* problem;
};

void PrintTo(const BadFileCase& c, std::ostream* os) {
  *os << c.name;
}

// Each serverLine becomes the body of the second item, after a complete first server.
// UnknownTopProperty closes the list itself so Theme lands at top level. ReadOnlyItemValue opens
// nested collections and fails before their ends.
const BadFileCase kBadFiles[] = {
    {"UnknownProperty", "      Server.Colour = 1", "unknown property Server.Colour"},
    {"UnknownTopProperty", "      Server.ServerName = 'b'\n    end>\n  Theme = 1", "unknown property Theme"},
    {"WrongKind", "      Server.KeepAlive = 'x'", "integer expected for Server.KeepAlive"},
    {"UnknownIdentifier", "      Server.Protocol = coHTTP", "unknown identifier 'coHTTP'"},
    {"ReadOnlyItemValue",
     "      Server.OPCGroups = <\n        item\n          OPCItems = <\n            item\n"
     "              Value = 1",
     "property Value is read only"},
    {"UnterminatedString", "      Server.Caption = 'abc", "unterminated string"},
};

class BadFileTest : public ServerDataTest, public ::testing::WithParamInterface<BadFileCase> {};

TEST_P(BadFileTest, IsRefusedNamingTheProblemAndKeepsWhatWasRead) {
  const BadFileCase& c = GetParam();
  WriteFile(File(), Crlf(std::string("object TOPCExplorerData\n"
                                     "  left = 1\n"
                                     "  ServerList = <\n"
                                     "    item\n"
                                     "      Server.ServerName = 'opc.tcp://first:4840'\n"
                                     "      Server.Caption = 'First'\n"
                                     "    end\n"
                                     "    item\n") +
                         c.serverLine +
                         "\n"
                         "    end>\n"
                         "end\n"));
  // FAIL() runs only if no exception came. An exception of another type escapes and fails the test
  // as an error.
  try {
    data->LoadFromFile(File());
    FAIL() << "accepted";
  } catch (const core::EComponentTextError& e) {
    EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
    EXPECT_GE(e.Line(), 9);
  }
  // What was read before the error stays applied: left is 1 and the first server keeps its
  // caption, since the load does not undo it.
  EXPECT_EQ(data->left, 1);
  ASSERT_GE(data->ServerList().Count(), 1u);
  EXPECT_EQ(data->ServerList().GetItem(0).Server().Caption, "First");
  // A refused load marks this path, so the next save to it first keeps a backup.
  EXPECT_TRUE(data->KeepsBackupBeforeSaving(File()));
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerDataTest, OtherDataFilesAreRefused) {
  // A different root object is refused as a text error. A missing file raises EVaroError instead.
  WriteFile(File(), Crlf("object TVaroDAClient\n  ServerName = 'x'\nend\n"));
  EXPECT_THROW(data->LoadFromFile(File()), core::EComponentTextError);
  EXPECT_THROW(data->LoadFromFile(dir.Path("missing.dat")), EVaroError);
}

// ---------------------------------------------------------------------------------------
// Loading never connects

TEST_F(ServerDataTest, ActiveTrueInTheFileLoadsInactive) {
  // One server on the fake COM link and one UA server at port 1, both marked Active = True in the
  // file.
  WriteFile(File(), Crlf("object TOPCExplorerData\n"
                         "  ServerList = <\n"
                         "    item\n"
                         "      Server.ServerName = 'fake-server'\n"
                         "      Server.Active = True\n"
                         "      Server.Protocol = coCOM\n"
                         "    end\n"
                         "    item\n"
                         "      Server.ServerName = 'opc.tcp://127.0.0.1:1'\n"
                         "      Server.Active = True\n"
                         "    end>\n"
                         "end\n"));
  data->LoadFromFile(File());
  // Runs any queued loop work, so a connection posted by the load would have happened before the
  // checks.
  loop->ProcessPending();
  ASSERT_EQ(data->ServerList().Count(), 2u);
  EXPECT_FALSE(data->IsOneServerConnected());
  // The fake records "Connect <name>" when asked to connect, so the call's absence shows that no
  // attempt was made.
  EXPECT_FALSE(fake->Called("Connect fake-server")) << "the load connected";
  EXPECT_EQ(data->ServerList().GetItem(0).Server().Protocol(), coCOM);

  // The server connects when asked to, and a save writes what it is.
  TOPCDAServer& s = data->ServerList().GetItem(0).Server();
  // Activating by hand does connect, so the earlier absence comes from loading and not from a
  // silent fake.
  s.SetActive(true);
  EXPECT_TRUE(fake->Called("Connect fake-server"));
  EXPECT_TRUE(data->IsOneServerConnected());
  data->CloseAll();
  EXPECT_FALSE(data->IsOneServerConnected());
}

// ---------------------------------------------------------------------------------------
// Saving: atomic, 0600, the old file kept

TEST_F(ServerDataTest, TheFileIsReadableByItsOwnerOnly) {
  AddSampleServer();
  // The old mask is put back right after the save, so only this save sees the zero mask.
  const mode_t old = ::umask(0);  // a naive create would make the file world-readable now
  data->SaveToFile(File());
  ::umask(old);
  // 0600 is read and write for the owner only.
  EXPECT_EQ(ModeOf(File()), 0600u);

  // A file made readable by others gets its rights back on the next save.
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  // The save sets 0600 whatever mode the existing file had.
  data->SaveToFile(File());
  EXPECT_EQ(ModeOf(File()), 0600u);
  // Only the data file remains: no temporary file, and no backup since no load failed.
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::filesystem::path>{kDataFileName}));
}

TEST_F(ServerDataTest, AFailedWriteKeepsTheOldFile) {
  AddSampleServer();
  data->SaveToFile(File());
  const std::string before = dir.Text(kDataFileName);
  // 4000 characters make the new text pass the 1000-byte size limit set below.
  data->ServerList().GetItem(0).Server().Caption = std::string(4000, 'n');

  // The disk fills up in the middle of the file: the write fails with EFBIG.
  struct sigaction ignore {
  }, previous{};
  // Going past RLIMIT_FSIZE sends SIGXFSZ, whose default action ends the process. Ignoring it
  // makes the write fail with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, so raising it back afterwards is allowed.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool failed = false;
  try {
    data->SaveToFile(File());
  } catch (const EVaroError& e) {
    failed = true;
    // The error message names the target file.
    EXPECT_NE(std::string(e.what()).find(File().string()), std::string::npos) << e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_TRUE(failed);
  // The old text is untouched, its mode still 0600, and the partly written temporary file is gone.
  EXPECT_EQ(dir.Text(kDataFileName), before);
  EXPECT_EQ(ModeOf(File()), 0600u);
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::filesystem::path>{kDataFileName}))
      << "the temporary file stayed";
}

TEST_F(ServerDataTest, ASaveIntoAReadOnlyFolderKeepsTheOldFile) {
  AddSampleServer();
  data->SaveToFile(File());
  const std::string before = dir.Text(kDataFileName);
  // Without write permission on the folder, no file can be created in it or renamed into it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  // Held for the rest of the test, so root is also bound by the folder's mode.
  const WithoutFileRights asTheUser;
  // AT_EACCESS checks with the effective IDs and rights. If writing is still allowed the failure
  // cannot be produced, so the folder is restored and the test skips.
  if (::faccessat(AT_FDCWD, dir.path().c_str(), W_OK, AT_EACCESS) == 0) {
    ::chmod(dir.path().c_str(), 0700);
    GTEST_SKIP() << "running with rights that ignore a read-only folder";
  }
  data->ServerList().GetItem(0).Server().Caption = "changed";
  EXPECT_THROW(data->SaveToFile(File()), EVaroError);
  ::chmod(dir.path().c_str(), 0700);
  // Write permission came back first, so the folder can be listed and removed afterwards.
  EXPECT_EQ(dir.Text(kDataFileName), before);
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::filesystem::path>{kDataFileName}));
}

TEST_F(ServerDataTest, AFailedReplaceKeepsWhatIsThere) {
  // The target is a folder (with a file in it): the rename fails, nothing is left behind.
  std::filesystem::create_directory(File());
  // A file inside keeps the folder from being empty.
  WriteFile(File() / "inside", "x");
  EXPECT_THROW(data->SaveToFile(File()), EVaroError);
  // The folder survives and nothing new sits beside it, so the temporary file was removed after
  // the rename failed.
  EXPECT_TRUE(std::filesystem::is_directory(File()));
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::filesystem::path>{kDataFileName}));
  // A parent folder that does not exist fails too.
  EXPECT_THROW(data->SaveToFile(dir.Path("no/such/folder/Varo_UA.dat")), EVaroError);
}

// ---------------------------------------------------------------------------------------
// The old file of a failed load

const char kBrokenFile[] =
    "object TOPCExplorerData\r\n"
    "  ServerList = <\r\n"
    "    item\r\n"
    "      Server.ServerName = 'opc.tcp://kept:4840'\r\n"
    "      Server.Future = 1\r\n"
    "    end>\r\n"
    "end\r\n";

TEST_F(ServerDataTest, TheFirstSaveAfterAFailedLoadKeepsTheOldFileOnce) {
  WriteFile(File(), kBrokenFile);
  // Made 0644 so the checks below show the backup gets 0600 rather than the old file's mode.
  ASSERT_EQ(::chmod(File().c_str(), 0644), 0);
  EXPECT_THROW(data->LoadFromFile(File()), core::EComponentTextError);
  // The first server was read before Server.Future stopped the load.
  ASSERT_EQ(data->ServerList().Count(), 1u);  // read before the error
  EXPECT_TRUE(data->KeepsBackupBeforeSaving(File()));
  // The mark belongs to the path that failed to load; any other path has none.
  EXPECT_FALSE(data->KeepsBackupBeforeSaving(dir.Path("other.dat")));

  const std::filesystem::path backup = dir.Path("Varo_UA.dat.bak");
  // SaveToFile returns the backup path when it made one and nullopt otherwise.
  EXPECT_EQ(data->SaveToFile(File()), std::optional<std::filesystem::path>(backup));
  // The backup holds the broken text byte for byte.
  EXPECT_EQ(dir.Text("Varo_UA.dat.bak"), kBrokenFile);
  EXPECT_EQ(ModeOf(backup), 0600u);  // it holds passwords too
  EXPECT_EQ(ModeOf(File()), 0600u);
  TOPCExplorerData back;
  back.LoadFromFile(File());
  EXPECT_EQ(back.ServerList().GetItem(0).Server().ServerName(), "opc.tcp://kept:4840");

  // Once: the next save replaces the file only.
  EXPECT_FALSE(data->KeepsBackupBeforeSaving(File()));
  data->ServerList().Add();
  EXPECT_EQ(data->SaveToFile(File()), std::nullopt);
  // The second save leaves the existing backup as it was.
  EXPECT_EQ(dir.Text("Varo_UA.dat.bak"), kBrokenFile);
}

TEST_F(ServerDataTest, AnOldFileThatCannotBeReadIsMovedAsideOnce) {
  WriteFile(File(), kBrokenFile);
  // 0200 is write-only for the owner, so reading fails once the file rights are dropped.
  ASSERT_EQ(::chmod(File().c_str(), 0200), 0);  // the load and a copy cannot read it
  const WithoutFileRights asTheUser;
  // If the open still works the unreadable case cannot be shown, so the test skips.
  if (CanOpenForReading(File())) GTEST_SKIP() << "running with rights that read any file";
  // Any exception is accepted, since a failed open need not be a text error.
  EXPECT_ANY_THROW(data->LoadFromFile(File()));
  AddSampleServer();

  // Without the backup every save of the session would fail.
  const std::filesystem::path backup = dir.Path("Varo_UA.dat.bak");
  // The file could not be read, yet the backup holds its exact text, so it was moved aside rather
  // than copied. At 0600 it is readable again for the checks.
  EXPECT_EQ(data->SaveToFile(File()), std::optional<std::filesystem::path>(backup));
  EXPECT_EQ(ModeOf(backup), 0600u);
  EXPECT_EQ(dir.Text("Varo_UA.dat.bak"), kBrokenFile);
  EXPECT_EQ(ModeOf(File()), 0600u);
  TOPCExplorerData back;
  back.LoadFromFile(File());
  // The new file holds only the sample server.
  EXPECT_EQ(back.ServerList().Count(), 1u);

  data->ServerList().Add();
  EXPECT_EQ(data->SaveToFile(File()), std::nullopt);
  EXPECT_EQ(dir.Text("Varo_UA.dat.bak"), kBrokenFile);
}

TEST_F(ServerDataTest, NoBackupWithoutAFailedLoadOfThatFile) {
  // A later load of the same file that works clears the failure.
  WriteFile(File(), kBrokenFile);
  // This failed load marks the data file.
  EXPECT_THROW(data->LoadFromFile(File()), EVaroError);
  AddSampleServer();
  // A save to another path neither backs that path up nor clears the mark on the data file.
  data->SaveToFile(dir.Path("good.dat"));  // another file: no backup, the failure stays
  EXPECT_FALSE(std::filesystem::exists(dir.Path("good.dat.bak")));
  EXPECT_TRUE(data->KeepsBackupBeforeSaving(File()));
  // Loading the good text from the data file succeeds and clears the mark, so the next save
  // returns nullopt and no .bak appears.
  std::filesystem::copy_file(dir.Path("good.dat"), File(), std::filesystem::copy_options::overwrite_existing);
  data->LoadFromFile(File());
  EXPECT_EQ(data->SaveToFile(File()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("Varo_UA.dat.bak")));

  // The user had the unreadable file deleted: nothing to keep.
  WriteFile(File(), kBrokenFile);
  EXPECT_THROW(data->LoadFromFile(File()), EVaroError);
  // The marked file is gone before the save, so there is nothing to keep and the save returns
  // nullopt.
  std::filesystem::remove(File());
  // The save then writes an empty ServerList.
  data->ServerList().Clear();
  EXPECT_EQ(data->SaveToFile(File()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("Varo_UA.dat.bak")));
}

// ---------------------------------------------------------------------------------------
// The proxy option

struct ProxyCase {
  const char* name;
  const char* serverName;
  const char* setKey;    // the line a proxy makes
  const char* otherKey;  // the other protocol's line
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
  *os << c.name;
}

// One case per protocol, which each server reports from its name's scheme.
const ProxyCase kProxyCases[] = {
    {"UA", "opc.tcp://h:4840", "ua-proxy", "xml-proxy"},
    {"XmlDa", "http://h:8085/xmlda", "xml-proxy", "ua-proxy"},
};

class ProxyTest : public ServerDataTest, public ::testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyTest, ClearingTheProxyRemovesTheOption) {
  const ProxyCase& c = GetParam();
  TOPCDAServer& s = data->ServerList().Add().Server();
  s.SetServerName(c.serverName);
  s.Proxy = "http://proxy:8080";
  // Puts Proxy into the option of the server's current protocol and leaves the other protocol's
  // option empty.
  ApplyProxyOption(s);
  EXPECT_EQ(s.GetParam(c.setKey), "http://proxy:8080");
  EXPECT_EQ(s.GetParam(c.otherKey), "");

  s.Proxy.clear();
  ApplyProxyOption(s);
  EXPECT_EQ(s.GetParam(c.setKey), "");
  EXPECT_EQ(s.GetParam(c.otherKey), "");
  // After clearing, the options equal a new server's defaults exactly, so no trace of the proxy is
  // left.
  EXPECT_EQ(s.Params(), core::DefaultClientParams());
  data->SaveToFile(File());
  // The saved file never contains the proxy address.
  EXPECT_EQ(dir.Text(kDataFileName).find("proxy:8080"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProxyTest, ::testing::ValuesIn(kProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerDataTest, AProxyFollowsTheProtocol) {
  TOPCDAServer& s = data->ServerList().Add().Server();
  s.SetServerName("opc.tcp://h:4840");
  s.Proxy = "http://proxy:8080";
  ApplyProxyOption(s);
  // After the name changes to an http address the server reports coXML, and applying again moves
  // the proxy to xml-proxy and empties ua-proxy.
  s.SetServerName("http://h:8085/xmlda");
  ApplyProxyOption(s);
  EXPECT_EQ(s.Protocol(), coXML);
  EXPECT_EQ(s.GetParam("xml-proxy"), "http://proxy:8080");
  EXPECT_EQ(s.GetParam("ua-proxy"), "") << "a stale proxy of the old protocol";

  // A COM server takes the bare option; clearing removes that line.
  s.SetServerName("Vendor.OPC.1");
  // For COM the protocol is set by hand, and the option key is the bare "proxy".
  s.SetProtocol(coCOM);
  ApplyProxyOption(s);
  EXPECT_EQ(s.GetParam("proxy"), "http://proxy:8080");
  s.Proxy.clear();
  ApplyProxyOption(s);
  // Clearing removes the "proxy" line, so the options again equal the defaults.
  EXPECT_EQ(s.Params(), core::DefaultClientParams());
}

// ---------------------------------------------------------------------------------------
// Closing, the list, the defaults

TEST_F(ServerDataTest, CloseAllNeverFails) {
  // Every Disconnect on the fake fails with this message, yet CloseAll must not throw.
  fake->FailDisconnect = "line broken";
  for (const char* name : {"fake-a", "fake-b"}) {
    TOPCDAServer& s = data->ServerList().Add().Server();
    s.SetServerName(name);
    s.SetProtocol(coCOM);
    s.OPCGroups().Add("G", true, true);
    s.SetActive(true);
  }
  // This entry never connects, so Disconnect is counted twice, not three times.
  data->ServerList().Add();  // never connected
  ASSERT_TRUE(data->IsOneServerConnected());
  data->CloseAll();
  EXPECT_FALSE(data->IsOneServerConnected());
  for (const auto& entry : data->ServerList()) {
    // CloseAll also leaves every group inactive.
    for (const auto& g : entry->Server().OPCGroups()) EXPECT_FALSE(g->IsActive());
  }
  const auto calls = fake->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Disconnect"), 2);
}

TEST_F(ServerDataTest, TheListAddsFindsAndDeletesEntries) {
  TServerItem& a = data->ServerList().Add();
  TServerItem& b = data->ServerList().Add();
  EXPECT_EQ(&data->ServerList().GetItem(1), &b);
  // Index 2 is past the end of a two-entry list and throws rather than returning.
  EXPECT_THROW(data->ServerList().GetItem(2), core::EArgumentOutOfRange);
  EXPECT_EQ(data->ServerList().IndexOf(b.Server()), 1);
  TServerItem elsewhere;
  // An entry outside the list: DeleteServer returns false and IndexOf gives -1.
  EXPECT_FALSE(data->ServerList().DeleteServer(elsewhere));
  EXPECT_EQ(data->ServerList().IndexOf(elsewhere.Server()), -1);
  EXPECT_TRUE(data->ServerList().DeleteServer(a));
  ASSERT_EQ(data->ServerList().Count(), 1u);
  // The remaining entry moves to index 0 as the same object, not a copy.
  EXPECT_EQ(&data->ServerList().GetItem(0), &b);

  // A new server's defaults: UA, the standard client name, version 5.27, an inactive group default
  // and empty strings.
  const TOPCDAServer& s = b.Server();
  EXPECT_EQ(s.Protocol(), coUA);
  EXPECT_EQ(s.ClientName(), "Varo DA Client");
  EXPECT_EQ(s.Version(), "5.27");
  EXPECT_FALSE(s.OPCGroupDefault().IsActive);
  EXPECT_TRUE(s.Caption.empty() && s.Proxy.empty() && s.User.empty() && s.Password.empty());
}

TEST_F(ServerDataTest, AFirstStartHasThreeServersTheDemoFirst) {
  // The argument is the local demo server's address, which becomes the first entry.
  AddDefaultServers(*data, "opc.tcp://127.0.0.1:48400");
  ASSERT_EQ(data->ServerList().Count(), 3u);
  const auto server = [&](std::size_t i) -> const TOPCDAServer& {
    return data->ServerList().GetItem(i).Server();
  };
  EXPECT_EQ(server(0).Caption, "Varo demo server (local)");
  EXPECT_EQ(server(0).ServerName(), "opc.tcp://127.0.0.1:48400");
  EXPECT_EQ(server(0).Protocol(), coUA);
  // The other two entries use the constants for the public UA server and the XML-DA server.
  EXPECT_EQ(server(1).ServerName(), kPublicServerUrl);
  EXPECT_EQ(server(1).Protocol(), coUA);
  EXPECT_EQ(server(2).ServerName(), kDefaultXmlDaServerUrl);
  EXPECT_EQ(server(2).Protocol(), coXML);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(server(i).Caption.empty());

  data->SaveToFile(File());
  TOPCExplorerData back;
  back.LoadFromFile(File());
  // The three defaults survive a save and load unchanged.
  EXPECT_EQ(core::WriteComponentText(back), core::WriteComponentText(*data));
}

}  // namespace
}  // namespace varo::app
