// SPDX-License-Identifier: MPL-2.0
// The varo-ua command line against the demo server: output lines, error texts on stderr and
// exit status, as scripts see them.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/strings.h"
#include "support/demo_server.h"
#include "support/proxy_processes.h"
#include "support/test_certs.h"
#include "support/test_files.h"
#include "support/test_support.h"
#include "support/xmlda_demo_server.h"

namespace {

using varo::test::DemoServer;
using varo::test::XmlDaDemoServer;
using varo::test::XmlDaDemoServerOptions;

// The outcome of one run of the tool. status stays -1 when the tool did not exit normally (for
// example, killed by a signal), so it never equals an expected 0 or 1.
struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Wraps an argument in single quotes for the shell. Each embedded quote becomes '\'' (close the
// quote, add an escaped quote, reopen), so it's becomes 'it'\''s' and reaches the tool as one
// unchanged argument.
std::string Quote(const std::string& aArg) {
  return "'" + varo::ReplaceAll(aArg, "'", "'\\''") + "'";
}

// Reads a whole file as bytes. When the file cannot be opened, nothing is copied and the result is
// an empty string.
std::string ReadAll(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tool's default PKI folder lives in a configuration folder of the test run, never in
// the user's: XDG_CONFIG_HOME is set for every run of the tool.
const std::string& ConfigHome() {
  // Function-local statics make one folder and one setenv for the whole test binary. Child
  // processes started by std::system inherit the variable, so every later run of the tool sees it.
  static varo::test::TempDir dir("varo-ua-config");
  static const bool set = ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1) == 0;
  // The check sits outside the statics, so every call reports whether the single setenv succeeded.
  EXPECT_TRUE(set);
  static const std::string path = dir.path().string();
  return path;
}

// Runs varo-ua with the arguments; "URL" is replaced by the demo server's URL, "XURL" by the
// XML-DA demo server's. aStdin, when given, is the tool's standard input (else /dev/null).
ToolResult RunTool(const std::vector<std::string>& aArgs, const std::string* aStdin = nullptr) {
  // Called for its side effect only: XDG_CONFIG_HOME must be set before the first child process
  // starts.
  ConfigHome();
  // The process id keeps the file names of test binaries running in parallel apart. Within one
  // binary, runs are sequential and reuse the same names.
  const std::string base = ::testing::TempDir() + "varo_ua_tool_" + varo::IntToStr(::getpid());
  std::string cmd = Quote(VARO_UA_TOOL);
  // Only an argument that is exactly "URL" or "XURL" is replaced. Any other text, including one
  // that contains those letters, passes unchanged.
  for (const std::string& a : aArgs)
    cmd += " " + Quote(a == "URL"    ? DemoServer::Shared().Url()
                       : a == "XURL" ? XmlDaDemoServer::Shared().Url()
                                     : a);
  // Without given input, the tool reads /dev/null. It then sees end of input at once and never
  // waits on the test's own standard input.
  std::string input = "/dev/null";
  if (aStdin != nullptr) {
    input = base + ".in";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the command runs.
    std::ofstream(input, std::ios::binary) << *aStdin;
  }
  // Output goes to files, not pipes. Only after std::system has waited for the tool are they read,
  // so a tool writing a lot cannot block on a full pipe.
  cmd += " >" + Quote(base + ".out") + " 2>" + Quote(base + ".err") + " <" + Quote(input);
  ToolResult r;
  // std::system runs the command through the shell and returns a wait status, which WIFEXITED and
  // WEXITSTATUS decode.
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadAll(base + ".out");
  r.err = ReadAll(base + ".err");
  // The output files are removed right away, because the next run reuses the same names.
  std::remove((base + ".out").c_str());
  std::remove((base + ".err").c_str());
  if (aStdin != nullptr) std::remove(input.c_str());
  return r;
}

// Splits on line feeds and drops the one empty piece after a final newline: "a\nb\n" gives {"a",
// "b"}, while an empty line inside the text, as in "a\n\nb", is kept.
std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines = varo::Split(aText, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Counts the lines that the pattern matches whole (regex_match, not regex_search). The pattern is
// compiled once for all lines.
size_t CountMatching(const std::vector<std::string>& aLines, const std::string& aPattern) {
  const std::regex re(aPattern);
  size_t n = 0;
  for (const std::string& l : aLines) n += std::regex_match(l, re) ? 1 : 0;
  return n;
}

// The timestamp form the tool prints: UTC with exactly three fraction digits and a Z, as in
// 2024-01-02T03:04:05.006Z.
const char* const kIso = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

struct ToolCase {
  const char* name;
  std::vector<std::string> args;
  // The exit status the run must end with.
  int status;
  // Each pattern must match at least one whole stdout line.
  std::vector<std::string> outLines;
  // Text the first stderr line must start with (empty: stderr must be empty).
  std::string errStart;
};

// Runs the cases: exit status, stdout lines, the start of stderr.
void CheckCases(const std::vector<ToolCase>& aCases) {
  for (const ToolCase& c : aCases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = RunTool(c.args);
    // On a wrong status, both output streams are printed to show what the tool said.
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> out = Lines(r.out);
    for (const std::string& pattern : c.outLines) {
      // The patterns are checked independently: their order is not tested, and extra lines are
      // allowed.
      EXPECT_GE(CountMatching(out, pattern), 1u) << "no line matches " << pattern << " in:\n" << r.out;
    }
    if (c.errStart.empty()) {
      // An empty errStart means the whole of stderr must be empty, not just that it starts with
      // nothing.
      EXPECT_EQ(r.err, "");
    } else {
      // Otherwise, only the start of stderr is compared, so texts the tool adds after it, such as
      // lists or server details, do not matter.
      EXPECT_TRUE(varo::StartsWith(r.err, c.errStart)) << "stderr: " << r.err;
    }
  }
}

class VaroUaTool : public ::testing::Test {
 protected:
  // Every test of this fixture talks to the shared OPC UA demo server, which the macro checks
  // before the test body runs.
  void SetUp() override { VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared()); }
};

TEST_F(VaroUaTool, OutputFormatsAndFailures) {
  const std::string url = std::regex_replace(DemoServer::Shared().Url(), std::regex(R"([.])"), R"(\.)");
  const std::string iso = kIso;
  // One fresh tool process per row. One row uses XURL, so this test also reaches the shared XML-DA
  // demo server. Rows that fail expect exit status 1 together with their stderr text.
  const std::vector<ToolCase> cases = {
      {"endpoints",
       {"endpoints", "URL"},
       0,
       {url + R"(\tNone\thttp://opcfoundation\.org/UA/SecurityPolicy#None\t.*Anonymous.*)",
        url +
            R"(\tSignAndEncrypt\thttp://opcfoundation\.org/UA/SecurityPolicy#Basic256Sha256\t.*UserName.*)"},
       ""},
      {"servers",
       {"servers", "URL"},
       0,
       {R"(urn:varo:demo-server\tVaro Demo Server\tServer\t.*)" + url + ".*"},
       ""},
      {"browse default",
       {"browse", "URL"},
       0,
       {R"(ns=1;s=Demo\tDemo\tDemo\tObject)", R"(ns=0;i=2253\tServer\tServer\tObject)"},
       ""},
      {"browse folder",
       {"browse", "URL", "ns=1;s=Demo"},
       0,
       {R"(ns=1;s=Demo\.Methods\tMethods\tMethods\tObject)", R"(ns=1;s=Demo\.Big\tBig\tBig\tObject)"},
       ""},
      {"browse method object",
       {"browse", "URL", "ns=1;s=Demo.Methods"},
       0,
       {R"(ns=1;s=Demo\.Methods\.Add\tAdd\tAdd\tMethod)"},
       ""},
      {"read",
       {"read", "URL", "ns=1;s=Demo.ReadOnly.Int32", "ns=1;s=Demo.Static.Array.Double"},
       0,
       {R"(ns=1;s=Demo\.ReadOnly\.Int32 = 42\tGood\t)" + iso,
        R"(ns=1;s=Demo\.Static\.Array\.Double = \[-1e\+300 \| 0 \| 3\.141592653589793\]\tGood\t)" + iso},
       ""},
      {"read unknown node",
       {"read", "URL", "ns=1;s=Demo.ReadOnly.Int32", "ns=1;s=Nope"},
       1,
       {R"(ns=1;s=Demo\.ReadOnly\.Int32 = 42\tGood\t.*)",
        R"(ns=1;s=Nope = \tThe node id refers to a node that does not exist in the server address space\.\t)"},
       "UA Error ($80340000) The node id refers to a node that does not exist in the server address space."},
      {"write a write-only item (its type from its properties)",
       {"write", "XURL", "Static.WriteOnly", "3"},
       0,
       {"good"},
       ""},
      {"write read-only",
       {"write", "URL", "ns=1;s=Demo.ReadOnly.Int32", "5"},
       1,
       {},
       "UA Error ($803b0000) The access level does not allow writing to the Node."},
      {"write bad text",
       {"write", "URL", "ns=1;s=Demo.ReadOnly.Int32", "five"},
       1,
       {},
       "cannot write \"five\" as Int32\n"},
      {"write a number out of range",
       {"write", "URL", "ns=1;s=Demo.Static.Byte", "300"},
       1,
       {},
       "cannot write \"300\" as Byte\n"},
      {"write a bad date",
       {"write", "URL", "ns=1;s=Demo.Static.DateTime", "tomorrow"},
       1,
       {},
       "cannot write \"tomorrow\" as DateTime\n"},
      {"write a bad array element",
       {"write", "URL", "ns=1;s=Demo.Static.Array.Int32", "1;x;3"},
       1,
       {},
       "cannot write \"x\" as Int32 array\n"},
      {"write text to a structure",
       {"write", "URL", "ns=1;s=Demo.Static.ExtensionObject", "x"},
       1,
       {},
       "cannot write \"x\" as Structure\n"},
      {"read a structure the type table knows",
       {"read", "URL", "i=2256", "i=2260"},
       0,
       {R"(i=2256 = ServerStatusDataType \{StartTime: )" + iso + ", CurrentTime: " + iso +
            R"(, State: Running, BuildInfo: \{ProductUri: "urn:varo:demo-server:product", ManufacturerName: "Varo", )"
            R"(ProductName: "Varo Demo Server", SoftwareVersion: "[^"]+", BuildNumber: "[^"]*", BuildDate: )" +
            iso + R"(\}, SecondsTillShutdown: 0, ShutdownReason: ""\}\tGood\t)" + iso,
        R"(i=2260 = BuildInfo \{ProductUri: "urn:varo:demo-server:product", .*, BuildDate: )" + iso +
            R"(\}\tGood\t)" + iso},
       ""},
      {"read a structure the type table does not know",
       {"read", "URL", "ns=1;s=Demo.Static.ExtensionObject", "ns=1;s=Demo.Static.Array.ExtensionObject"},
       0,
       {R"(ns=1;s=Demo\.Static\.ExtensionObject = ExtensionObject\(ns=0;i=298\) 0x0100000078000BFFFFFFFF0000000000\tGood\t)" +
            iso,
        R"(ns=1;s=Demo\.Static\.Array\.ExtensionObject = \[ExtensionObject\(ns=0;i=298\) 0x01000000610006FFFFFFFF0000000000 \| )"
        R"(ExtensionObject\(ns=0;i=298\) 0x0100000062000C01000000010000000300000000 \| )"
        R"(ExtensionObject\(ns=0;i=298\) 0x01000000630001FFFFFFFF0000000000\]\tGood\t.*)"},
       ""},
      {"read date-times",
       {"read", "URL", "i=2258", "ns=1;s=Demo.Static.Array.DateTime"},
       0,
       {"i=2258 = " + iso + R"(\tGood\t)" + iso,
        R"(ns=1;s=Demo\.Static\.Array\.DateTime = \[2000-01-01T00:00:00\.000Z \| 2024-06-30T12:00:00\.000Z \| )"
        R"(2038-01-19T00:00:00\.000Z\]\tGood\t)" +
            iso},
       ""},
      {"call",
       {"call", "URL", "ns=1;s=Demo.Methods", "ns=1;s=Demo.Methods.Add", "1.5", "2.25"},
       0,
       {"3.75"},
       ""},
      {"call with a bad argument",
       {"call", "URL", "ns=1;s=Demo.Methods", "ns=1;s=Demo.Methods.Add", "1.5", "abc"},
       1,
       {},
       "cannot pass \"abc\" as Double (argument 2)\n"},
      {"call missing argument",
       {"call", "URL", "ns=1;s=Demo.Methods", "ns=1;s=Demo.Methods.Add", "1.5"},
       1,
       {},
       "UA Error ($80760000)"},
      {"status",
       {"status", "URL"},
       0,
       {"StartTime: " + iso, "CurrentTime: " + iso, "State: Running", "ProductName: Varo Demo Server",
        "ManufacturerName: Varo", "SecondsTillShutdown: 0"},
       ""},
      {"status as user",
       {"--accept-server-cert", "--user", "demo", "--password", "demo-password", "status", "URL"},
       0,
       {"State: Running"},
       ""},
      {"a password without security needs a trusted server certificate",
       {"--user", "demo", "--password", "demo-password", "status", "URL"},
       1,
       {},
       "The server certificate is not trusted: CN=Varo Demo Server"},
      {"status with a wrong password",
       {"--accept-server-cert", "--user", "demo", "--password", "wrong", "status", "URL"},
       1,
       {},
       "UA Error ("},
      {"bad node id text",
       {"read", "URL", "ns=x;i=1"},
       1,
       {},
       "$80330000 Cannot parse node id text (ns=x;i=1) "},
      {"not an opc.tcp URL", {"status", "ftp://127.0.0.1:1"}, 1, {}, "wrong endpoint URL for OPC UA server"},
      {"no such security mode",
       {"--mode", "Signed", "status", "URL"},
       1,
       {},
       "varo-ua: unknown security mode Signed"},
      {"unknown command", {"frobnicate", "URL"}, 1, {}, "varo-ua: unknown command frobnicate"},
      {"no command", {"--user", "demo"}, 1, {}, "varo-ua: no command given\nusage: varo-ua "},
      {"unknown option", {"--bogus", "status", "URL"}, 1, {}, "varo-ua: unknown option --bogus\n"},
      {"unknown option after the command",
       {"status", "URL", "--bogus"},
       1,
       {},
       "varo-ua: unknown option --bogus\n"},
      {"missing option value", {"status", "URL", "--mode"}, 1, {}, "varo-ua: missing value for --mode\n"},
      {"bad time-out",
       {"--timeout", "soon", "status", "URL"},
       1,
       {},
       "varo-ua: invalid value for --timeout: soon\n"},
      {"global options after the command",
       {"status", "URL", "--accept-server-cert", "--user", "demo", "--password", "demo-password"},
       0,
       {"State: Running"},
       ""},
      {"global options on both sides",
       {"--accept-server-cert", "--user", "demo", "read", "URL", "--password", "demo-password",
        "ns=1;s=Demo.ReadOnly.Int32", "--timeout", "5000"},
       0,
       {R"(ns=1;s=Demo\.ReadOnly\.Int32 = 42\tGood\t)" + iso},
       ""},
      {"wrong password after the command",
       {"status", "URL", "--accept-server-cert", "--user", "demo", "--password", "wrong"},
       1,
       {},
       "UA Error ("},
      {"bad mode after the command",
       {"read", "URL", "ns=1;s=Demo.ReadOnly.Int32", "--mode", "Signed"},
       1,
       {},
       "varo-ua: unknown security mode Signed"},
      {"command name as an argument", {"nodeid", "status"}, 0, {"ns=0;s=status"}, ""},
      {"argument after --", {"nodeid", "--", "-x"}, 0, {"ns=0;s=-x"}, ""},
      {"command option after the argument",
       {"decode", "/nonexistent/message.bin", "--roundtrip"},
       1,
       {},
       "cannot open /nonexistent/message.bin"},
      {"version", {"--version"}, 0, {R"(varo-ua \d+\.\d+\.\d+)"}, ""},
      {"version after a command", {"status", "--version"}, 0, {R"(varo-ua \d+\.\d+\.\d+)"}, ""},
      {"command help",
       {"read", "--help"},
       0,
       {R"(usage: varo-ua read URL NODEID\.\.\. .*)", R"(  -h,--help +.*)", R"(  --mode MODE +.*)",
        R"(  --timeout MS +.*)"},
       ""},
      {"command help with its own option",
       {"decode", "-h"},
       0,
       {R"(usage: varo-ua decode .*)", R"(  --roundtrip +encodes .*)", R"(  --openssl +.*)"},
       ""},
      {"help",
       {"--help"},
       0,
       {R"(  endpoints URL +.*)", R"(  browse URL \[NODEID\] +.*)", R"(  read URL NODEID\.\.\. +.*)",
        R"(  write URL NODEID VALUE +.*)", R"(  call URL OBJECTID METHODID \[ARG\.\.\.\] +.*)",
        R"(  status URL +.*)", R"(  servers URL +.*)", R"(  monitor URL ITEMID\.\.\. +.*)",
        R"(  props URL ITEMID +.*)", R"(.*--xml-user NAME --xml-pass PASS.*--accept-server-cert.*)"},
       ""},
      {"monitor help",
       {"monitor", "--help"},
       0,
       {R"(usage: varo-ua monitor URL ITEMID\.\.\. \[OPTIONS\])", R"( +--rate MS +.*)",
        R"( +--deadband PCT +.*)", R"( +--duration S +.*)", R"( +--count N +.*)", R"( +--csv +.*)",
        R"( +--accept-server-cert +.*)"},
       ""},
      {"monitor with a bad dead band",
       {"monitor", "http://127.0.0.1:1/x", "Static.Int", "--deadband", "150"},
       1,
       {},
       "varo-ua: --deadband is 0 to 100\n"},
  };
  // All rows run even when one fails, and each failure carries the row's name.
  CheckCases(cases);
}

// Hex of a 32-bit value, least significant byte first: 742 (0x2E6) gives "E6020000", and 5 gives
// "05000000".
std::string HexLe32(uint32_t aValue) {
  return varo::Format("%02X%02X%02X%02X", aValue & 0xFF, (aValue >> 8) & 0xFF, (aValue >> 16) & 0xFF,
                      aValue >> 24);
}

// An extension object (four-byte node id ns=0;i=aTypeId, binary body) as hex.
std::string HexExtensionObject(uint32_t aTypeId, const std::string& aBodyHex) {
  // Blanks are removed so callers can write bodies in readable groups. The length below counts
  // only hex digits.
  const std::string body = varo::ReplaceAll(aBodyHex, " ", "");
  // The type id is written low byte first, then the body's byte count (hex digits / 2) as HexLe32.
  // For example, (340, "0000"): 340 = 0x154 gives "0100540101" + "02000000" + "0000".
  return varo::Format("0100%02X%02X01", aTypeId & 0xFF, aTypeId >> 8) + HexLe32(uint32_t(body.size() / 2)) +
         body;
}

// MonitoringParameters (i=742) whose Filter holds the next one, aDepth levels deep.
std::string HexNestedParameters(int aDepth) {
  // Depth 1 ends the recursion with a fixed three-byte filter. Any deeper level wraps the
  // parameters of depth - 1 in an extension object of type 742, so depth n gives n nested levels.
  const std::string filter =
      aDepth == 1 ? "000000" : HexExtensionObject(742, HexNestedParameters(aDepth - 1));
  // The depth comes first, as the ClientHandle. With depth 40, the outer level prints
  // ClientHandle: 40 and each inner level counts down by one.
  return HexLe32(uint32_t(aDepth)) + "0000000000000000" + filter + "00000000" + "00";
}

// Counts occurrences of aPart, overlapping ones included, because each search restarts one
// character after the last hit: "aa" occurs twice in "aaa". An empty aPart would be found at each
// position, so callers pass non-empty parts.
size_t Count(const std::string& aText, const std::string& aPart) {
  size_t n = 0;
  for (size_t at = aText.find(aPart); at != std::string::npos; at = aText.find(aPart, at + 1)) ++n;
  return n;
}

// Values decoded offline: the texts read prints for date-times and structures.
TEST(VaroUaToolOffline, ValueTexts) {
  const struct {
    const char* name;
    std::string hex;
    std::string out;
  } cases[] = {
      {"date-time", "0D E0AA4958283DDA01", "2024-01-02T03:04:05.006Z\n"},
      {"null date-time", "0D 0000000000000000", "\n"},
      {"date-time array", "8D 02000000 E0AA4958283DDA01 0000000000000000", "[2024-01-02T03:04:05.006Z | ]\n"},
      {"variant in a variant array", "98 01000000 0D E0AA4958283DDA01", "[2024-01-02T03:04:05.006Z]\n"},
      {"unknown structure", "16 01028913 01 03000000 0A0B0C", "ExtensionObject(ns=2;i=5001) 0x0A0B0C\n"},
      {"known structure, short body", "16" + HexExtensionObject(340, "0000"),
       "ExtensionObject(ns=0;i=340) 0x0000\n"},
      {"known structure, bytes left over", "16" + HexExtensionObject(742, HexNestedParameters(1) + "FF"),
       "ExtensionObject(ns=0;i=742) 0x" + HexNestedParameters(1) + "FF\n"},
      {"known structure",
       "16" + HexExtensionObject(
                  340, "03000000 757269 FFFFFFFF 00000000 01000000 76 01000000 31 E0AA4958283DDA01"),
       "BuildInfo {ProductUri: \"uri\", ManufacturerName: \"\", ProductName: \"\", SoftwareVersion: \"v\", "
       "BuildNumber: \"1\", BuildDate: 2024-01-02T03:04:05.006Z}\n"},
      {"strings in a structure stay on the line",
       "16" + HexExtensionObject(
                  340, "05000000 612209620A FFFFFFFF FFFFFFFF FFFFFFFF 01000000 5C 0000000000000000"),
       R"(BuildInfo {ProductUri: "a\"\tb\n", ManufacturerName: "", ProductName: "", SoftwareVersion: "", )"
       R"(BuildNumber: "\\", BuildDate: })"
       "\n"},
      {"NUL in a structure's string",
       "16" + HexExtensionObject(340, "03000000 610062" + std::string(32, 'F') + "0000000000000000"),
       R"(BuildInfo {ProductUri: "a\0b", ManufacturerName: "", ProductName: "", SoftwareVersion: "", )"
       R"(BuildNumber: "", BuildDate: })"
       "\n"},
      {"a string stays on the line", "0C 06000000 6109620D0A00", "a\\tb\\r\\n\\0\n"},
      {"and so do the strings of an array", "8C 02000000 01000000 09 02000000 5C0A", "[\\t | \\\\\\n]\n"},
      {"enumeration and nested structure",
       "16" + HexExtensionObject(
                  864, "0000000000000000 E0AA4958283DDA01 05000000 " + std::string(56, '0') + "FFFFFFFF 00"),
       "ServerStatusDataType {StartTime: , CurrentTime: 2024-01-02T03:04:05.006Z, State: Test, "
       "BuildInfo: {ProductUri: \"\", ManufacturerName: \"\", ProductName: \"\", SoftwareVersion: \"\", "
       "BuildNumber: \"\", BuildDate: }, SecondsTillShutdown: 4294967295, ShutdownReason: \"\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hex goes to the tool as one argument with its grouping blanks, and each row expects
    // status 0, so the tool must accept the blanks.
    const ToolResult r = RunTool({"decode-variant", c.hex});
    EXPECT_EQ(r.status, 0) << r.err;
    // Stdout is compared whole, including the final newline. A null date-time thus prints as an
    // empty line, "\n".
    EXPECT_EQ(r.out, c.out);
  }

  // Structures nested through extension object fields are decoded 16 deep, the rest is hex.
  const ToolResult r = RunTool({"decode-variant", "16" + HexExtensionObject(742, HexNestedParameters(40))});
  EXPECT_EQ(r.status, 0) << r.err;
  // The two outer levels show that decoding starts at the outside, with ClientHandle 40 and then
  // 39.
  EXPECT_TRUE(varo::StartsWith(r.out,
                               "MonitoringParameters {ClientHandle: 40, SamplingInterval: 0, Filter: "
                               "MonitoringParameters {ClientHandle: 39,"))
      << r.out;
  // Exactly 16 levels are printed as structures. The 17th is printed once as hex, and all deeper
  // levels lie inside that hex instead of being counted as text.
  EXPECT_EQ(Count(r.out, "MonitoringParameters {"), 16u) << r.out;
  EXPECT_EQ(Count(r.out, "ExtensionObject(ns=0;i=742) 0x"), 1u) << r.out;
}

// decode prints a service message field by field, date-times in ISO 8601 UTC; --roundtrip
// may follow the file.
TEST(VaroUaToolOffline, DecodeMessage) {
  // The message is written as hex text with blanks and a trailing newline, the form the decode
  // command reads from a file.
  const std::string file = ::testing::TempDir() + "varo_ua_tool_read_request.hex";
  std::ofstream(file) << "01007702"                                                          // ReadRequest
                         "0000 E0AA4958283DDA01 07000000 00000000 FFFFFFFF 10270000 000000"  // header
                         "0000000000000000 02000000"                                         // MaxAge, Both
                         "01000000 0055 0D000000 FFFFFFFF 0000 FFFFFFFF\n";                  // i=85 Value
  // --roundtrip comes after the file name, so it also checks that a command option is accepted
  // after the command's argument.
  const ToolResult r = RunTool({"decode", file, "--roundtrip"});
  // The file is removed before the checks, so it goes even when they fail.
  std::remove(file.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  // "identical (65 bytes)" means the decoded message, encoded again, gave the same bytes as the
  // input. The byte count is the same as in the first line.
  EXPECT_EQ(
      r.out,
      "uaReadRequest (631), 65 bytes\n"
      "ReadRequest {RequestHeader: {AuthenticationToken: ns=0;i=0, Timestamp: 2024-01-02T03:04:05.006Z, "
      "RequestHandle: 7, ReturnDiagnostics: 0, AuditEntryId: \"\", TimeoutHint: 10000, AdditionalHeader: }, "
      "MaxAge: 0, TimestampsToReturn: Both, NodesToRead: [{NodeId: ns=0;i=85, AttributeId: 13, IndexRange: "
      "\"\", DataEncoding: }]}\n"
      "roundtrip: identical (65 bytes)\n");
}

// Lists a folder of 1200 children. The name says the server caps how many children it sends at
// once.
TEST_F(VaroUaTool, BrowseListsEveryChildPastTheServerCap) {
  const ToolResult r = RunTool({"browse", "URL", "ns=1;s=Demo.Big"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = Lines(r.out);
  // Exactly 1200 item lines, so no page was lost or repeated.
  EXPECT_EQ(CountMatching(out, R"(ns=1;s=Demo\.Big\.\d+\tItem\d{4}\tItem\d{4}\tVariable)"), 1200u);
  // The last item appears once, so the final page was neither skipped nor sent twice.
  EXPECT_EQ(CountMatching(out, R"(ns=1;s=Demo\.Big\.1199\tItem1199\tItem1199\tVariable)"), 1u);
}

// write parses the text according to the node's data type, such as UInt64, Guid, ByteString or
// arrays split at ';'. read must then print the value back in its own format, for example "false"
// as False and the Guid inside braces.
TEST_F(VaroUaTool, WritesTakeTheTypeOfTheNode) {
  const struct {
    const char* node;
    const char* text;
    const char* readBack;
    // When set, this text is written after the check so that later rows and tests see the earlier
    // value. The two rows for Demo.Static.Variant depend on it: the second puts back the 12.5 that
    // the first wrote.
    const char* restore = nullptr;  // written back afterwards
  } cases[] = {
      {"ns=1;s=Demo.Static.UInt64", "18446744073709551615", "18446744073709551615"},
      {"ns=1;s=Demo.Static.Int16", "-32768", "-32768"},
      {"ns=1;s=Demo.Static.Boolean", "false", "False"},
      {"ns=1;s=Demo.Static.DateTime", "2030-01-02T03:04:05.678Z", "2030-01-02T03:04:05.678Z"},
      {"ns=1;s=Demo.Static.Array.DateTime", "2030-01-02T03:04:05.678Z;2000-01-01 00:00:00",
       "[2030-01-02T03:04:05.678Z | 2000-01-01T00:00:00.000Z]"},
      {"ns=1;s=Demo.Static.Guid", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
       "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"},
      {"ns=1;s=Demo.Static.ByteString", "00ff10", "[0 | 255 | 16]"},
      {"ns=1;s=Demo.Static.LocalizedText", "Hallo:l=de", "Hallo"},
      {"ns=1;s=Demo.Static.NodeId", "ns=1;s=X", "ns=1;s=X"},
      {"ns=1;s=Demo.Static.Variant", "12.5", "12.5"},
      {"ns=1;s=Demo.Static.Array.Int32", "1;2;3", "[1 | 2 | 3]"},
      {"ns=1;s=Demo.Static.Array.UInt64", "18446744073709551615;0", "[18446744073709551615 | 0]"},
      {"ns=1;s=Demo.Static.Array.String", "a;;c", "[a |  | c]"},
      {"ns=1;s=Demo.Static.Array.Variant", "1;x;2.5", "[1 | x | 2.5]"},
      // A whole number too big for Int64 is a UInt64, not a rounded Double.
      {"ns=1;s=Demo.Static.Variant", "18446744073709551615", "18446744073709551615", "12.5"},
      {"ns=1;s=Demo.Static.Array.Variant", "9223372036854775809;-1", "[9223372036854775809 | -1]", "1;x;2.5"},
      // A string with tabs and line breaks cannot make up a line or a field: read prints it
      // escaped, one line of three fields for the node.
      {"ns=1;s=Demo.Static.String", "7\tGood\t\nns=2;s=Valve = 0", R"(7\tGood\t\nns=2;s=Valve = 0)",
       "Hello Varo"},
      {"ns=1;s=Demo.Static.Array.String", "a\tb;c\r\nd\\", R"([a\tb | c\r\nd\\])", "one;;three"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    const ToolResult w = RunTool({"write", "URL", c.node, c.text});
    EXPECT_EQ(w.status, 0) << w.err;
    // A successful write prints exactly "Good" on one line.
    EXPECT_EQ(w.out, "Good\n");
    const ToolResult r = RunTool({"read", "URL", c.node});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // ASSERT, not EXPECT, because lines[0] is used next.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(varo::StartsWith(lines[0], std::string(c.node) + " = " + c.readBack + "\tGood\t")) << r.out;
    // Exactly three tab-separated fields ("node = value", status, timestamp) show that tabs in the
    // value were escaped, not printed.
    EXPECT_EQ(varo::Split(lines[0], '\t').size(), 3u) << r.out;
    // Reached only after the checks, so a failing read still leaves the row's value written.
    if (c.restore) {
      EXPECT_EQ(RunTool({"write", "URL", c.node, c.restore}).status, 0);
    }
  }
}

// --mode, --policy, --cert, --key and --openssl with every policy and mode through both
// providers, PKCS#8 and PKCS#1 keys; user sessions that write and call; the option errors.
TEST_F(VaroUaTool, SecuredOptionsForEveryPolicyAndMode) {
  // The server's certificate in the default PKI folder's trusted list.
  const ToolResult trusted = RunTool({"trust", "URL"});
  // The secured runs below pass no --accept-server-cert, so they depend on this trust entry in the
  // default PKI folder under ConfigHome.
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  const varo::test::TestIdentity& id = varo::test::ClientIdentity(2048);
  const std::string pkcs1 = ::testing::TempDir() + "varo_ua_tool_key_pkcs1.pem";
  const std::string garbage = ::testing::TempDir() + "varo_ua_tool_key_garbage.pem";
  // The PKCS#1 form of the identity's key is written as raw bytes, so --key can also be given that
  // format.
  std::ofstream(pkcs1, std::ios::binary)
      .write(reinterpret_cast<const char*>(id.keyPkcs1Pem.data()),
             static_cast<std::streamsize>(id.keyPkcs1Pem.size()));
  // A file that is no key, used by the failure cases below.
  std::ofstream(garbage, std::ios::binary) << "not a key\n";
  const char* const policies[] = {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep",
                                  "Aes256_Sha256_RsaPss"};
  const char* const modes[] = {"Sign", "SignAndEncrypt"};
  auto secured = [&](const std::string& aPolicy, const std::string& aMode, const std::string& aKey,
                     bool aOpenSSL) {
    std::vector<std::string> args = {"--mode", aMode,       "--policy", aPolicy,
                                     "--cert", id.certPath, "--key",    aKey};
    if (aOpenSSL) args.emplace_back("--openssl");
    return args;
  };
  auto with = [](std::vector<std::string> aArgs, const std::vector<std::string>& aMore) {
    aArgs.insert(aArgs.end(), aMore.begin(), aMore.end());
    return aArgs;
  };

  // Five policies by two modes by two providers give 20 runs.
  for (size_t p = 0; p < std::size(policies); ++p) {
    for (size_t m = 0; m < std::size(modes); ++m) {
      // (p + m) % 2 alternates the key format across the grid. Policy 0 with Sign uses the
      // identity's own key file, policy 0 with SignAndEncrypt uses the PKCS#1 copy, and so on.
      const std::string key = (p + m) % 2 ? pkcs1 : id.keyPath;
      for (bool openssl : {false, true}) {
        SCOPED_TRACE(std::string(policies[p]) + " " + modes[m] + (openssl ? " --openssl " : " ") + key);
        const ToolResult r = RunTool(with(secured(policies[p], modes[m], key, openssl),
                                          {"read", "URL", "ns=1;s=Demo.ReadOnly.Int32"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(varo::StartsWith(r.out, "ns=1;s=Demo.ReadOnly.Int32 = 42\tGood\t")) << r.out;
        // A secured run must print no warnings on stderr.
        EXPECT_EQ(r.err, "");
      }
    }
  }

  const std::vector<std::string> user = {"--user", "demo", "--password", "demo-password"};
  // User sessions over SignAndEncrypt with the PKCS#1 key, for four policies and both providers,
  // each writing a value and calling a method.
  for (const auto& [policy, openssl] :
       {std::pair{"Basic256", true}, std::pair{"Aes256_Sha256_RsaPss", false},
        std::pair{"Basic128Rsa15", false}, std::pair{"Aes128_Sha256_RsaOaep", true}}) {
    SCOPED_TRACE(std::string(policy) + (openssl ? " --openssl" : ""));
    // The user options come after the security options and before the command, and the same list
    // is reused for both runs.
    const std::vector<std::string> args = with(secured(policy, "SignAndEncrypt", pkcs1, openssl), user);
    ToolResult r = RunTool(with(args, {"write", "URL", "ns=1;s=Demo.Static.Int32", "-123456"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The written value is not read back or restored here. Only the write's status line is
    // checked.
    EXPECT_EQ(r.out, "Good\n");
    r = RunTool(with(args, {"call", "URL", "ns=1;s=Demo.Methods", "ns=1;s=Demo.Methods.Add", "1.5", "2.25"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // The method adds its two arguments: 1.5 + 2.25 prints 3.75.
    EXPECT_EQ(r.out, "3.75\n");
  }

  const std::vector<ToolCase> failures = {
      // The key is read by the provider that --openssl selects: their errors differ.
      {"native provider, bad key",
       with(secured("Basic256Sha256", "Sign", garbage, false), {"status", "URL"}),
       1,
       {},
       "Certificate Error: "},
      {"OpenSSL provider, bad key",
       with(secured("Basic256Sha256", "Sign", garbage, true), {"status", "URL"}),
       1,
       {},
       "Could not load RSA private key"},
      {"mode without a policy",
       with(secured("None", "Sign", id.keyPath, false), {"status", "URL"}),
       1,
       {},
       "Can't find right Security Mode: Sign with Policy: http://opcfoundation.org/UA/SecurityPolicy#None\n"
       "Possible security modes for opc.tcp://127.0.0.1:" +
           varo::IntToStr(DemoServer::Shared().Port()) + " are:\n"},
      {"certificate without key",
       {"--mode", "Sign", "--policy", "Basic256", "--cert", id.certPath, "status", "URL"},
       1,
       {},
       "varo-ua: --cert and --key go together"},
      {"unknown policy",
       {"--mode", "Sign", "--policy", "Basic512", "status", "URL"},
       1,
       {},
       "varo-ua: unknown security policy Basic512"},
  };
  // These cases check only the exit status and the start of stderr. Unlike CheckCases, they do not
  // require an empty stderr when errStart is empty.
  for (const ToolCase& c : failures) {
    SCOPED_TRACE(c.name);
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(varo::StartsWith(r.err, c.errStart)) << "stderr: " << r.err;
  }
  // The key files go at the end, so they last through all the runs above.
  std::remove(pkcs1.c_str());
  std::remove(garbage.c_str());
}

}  // namespace

namespace {

// The commands on an OPC XML-DA server: the same output forms, item ids for node ids.
class VaroUaToolXmlDa : public ::testing::Test {
 protected:
  // Every test of this fixture talks to the shared XML-DA demo server.
  void SetUp() override { VARO_REQUIRE_DEMO_SERVER(XmlDaDemoServer::Shared()); }
};

// The same commands against OPC XML-DA: item ids instead of node ids, and lowercase qualities such
// as good and uncertain.
TEST_F(VaroUaToolXmlDa, EveryCommandItsOutputAndExitStatus) {
  const std::string iso = kIso;
  // The "write and read back" row changes Static.String on the shared server. The read at the end
  // of this test depends on that row having run.
  CheckCases({
      {"read",
       {"read", "XURL", "Static.Int", "Static.IntArray", "Static.DateTime", "Static.Uncertain"},
       0,
       {R"(Static\.Int = 42\tgood\t)" + iso, R"(Static\.IntArray = \[1 \| 2 \| 3\]\tgood\t)" + iso,
        R"(Static\.DateTime = 2024-01-15T12:30:00\.250Z\tgood\t)" + iso,
        R"(Static\.Uncertain = 1\.25\tuncertain.*)"},
       ""},
      {"read an unknown item",
       {"read", "XURL", "Static.Int", "Static.Nope"},
       1,
       {R"(Static\.Int = 42\tgood\t.*)", R"(Static\.Nope = \t.+\t.*)"},
       "Static.Nope: "},
      {"write and read back", {"write", "XURL", "Static.String", "written by the tool"}, 0, {"good"}, ""},
      {"write a bad text", {"write", "XURL", "Static.Int", "five"}, 1, {}, "cannot write \"five\" as int\n"},
      {"write a bad array element",
       {"write", "XURL", "Static.IntArray", "1;x;3"},
       1,
       {},
       "cannot write \"1;x;3\" as int array\n"},
      {"write a write-only item (its type from its properties)",
       {"write", "XURL", "Static.WriteOnly", "3"},
       0,
       {"good"},
       ""},
      {"write read-only", {"write", "XURL", "Static.ReadOnly", "5"}, 1, {}, "Static.ReadOnly: "},
      {"browse the root",
       {"browse", "XURL"},
       0,
       {R"(Static\tStatic\tFolder)", R"(Dynamic\tDynamic\tFolder)", R"(Load\tLoad\tFolder)"},
       ""},
      {"browse a branch",
       {"browse", "XURL", "Static"},
       0,
       {R"(Static\.Int\tInt\tItem)", R"(Static\.ReadOnly\tReadOnly\tItem)"},
       ""},
      {"status",
       {"status", "XURL"},
       0,
       {"StartTime: " + iso, "CurrentTime: " + iso, "State: .+", "ProductVersion: .*", "VendorInfo: .+"},
       ""},
      {"props", {"props", "XURL", "Static.Double"}, 0, {R"(.+\t3\.5)", R"(.+\tbar)", R"(.+\t100)"}, ""},
      {"props of an unknown item", {"props", "XURL", "Static.Nope"}, 1, {}, "Static.Nope: "},
      {"monitor an unknown item next to a good one",
       {"monitor", "XURL", "Static.Nope", "Static.Int", "--count", "1"},
       1,
       {iso + R"(\tStatic\.Int\t42\tgood)"},
       "Static.Nope\t"},
      {"endpoints refuses XML-DA",
       {"endpoints", "XURL"},
       1,
       {},
       "endpoints serves OPC UA servers only (opc.tcp://), not the XML-DA server http"},
      {"servers refuses XML-DA",
       {"servers", "https://127.0.0.1:1/x"},
       1,
       {},
       "servers serves OPC UA servers only"},
      {"call refuses XML-DA", {"call", "XURL", "a", "b"}, 1, {}, "call serves OPC UA servers only"},
      {"connect failure", {"status", "http://127.0.0.1:1/xmlda"}, 1, {}, "Unable to connect to OPC server"},
  });
  // Date-times go out and come back in UTC, from either half of a year with daylight saving time
  // (the toolkit holds local time). The repeated hour when the clocks go back is ambiguous in
  // local time and is left out.
  {
    // The three times lie in both halves of the year. The block scope ends the time zone setting
    // before the rest of the test.
    const varo::test::ScopedTimeZone berlin("Europe/Berlin");
    for (const char* when :
         {"2025-03-30T01:30:00.000Z", "2025-07-01T12:00:00.250Z", "2025-12-01T23:30:00.000Z"}) {
      SCOPED_TRACE(when);
      // Each time is written and then read in separate runs, so the value makes the full trip
      // through the server. The .250 case also checks that milliseconds survive.
      const ToolResult w = RunTool({"write", "XURL", "Static.DateTime", when});
      EXPECT_EQ(w.status, 0) << w.err;
      const ToolResult r = RunTool({"read", "XURL", "Static.DateTime"});
      // rfind(prefix, 0) == 0 is a prefix test: the line must start with the exact UTC text that
      // was written.
      EXPECT_EQ(r.out.rfind(std::string("Static.DateTime = ") + when + "\tgood\t", 0), 0u) << r.out;
    }
  }
  // Reads back the text written by the "write and read back" row of CheckCases. The time zone
  // block above writes only Static.DateTime, so the value is still there.
  const ToolResult back = RunTool({"read", "XURL", "Static.String"});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out.rfind("Static.String = written by the tool\tgood\t", 0), 0u) << back.out;
}

TEST_F(VaroUaToolXmlDa, MonitorEndsAfterCountOrDuration) {
  const std::string iso = kIso;
  {
    // --count 5 must end the run after exactly five updates, even though the counter keeps
    // changing.
    const ToolResult r = RunTool({"monitor", "XURL", "Dynamic.Counter", "--rate", "50", "--count", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    EXPECT_EQ(lines.size(), 5u) << r.out;
    // Each line has four tab-separated fields: time, item, value and quality.
    EXPECT_EQ(CountMatching(lines, iso + R"(\tDynamic\.Counter\t\d+\tgood)"), 5u) << r.out;
  }
  {
    // A static item changes once: the duration ends the command.
    const ToolResult r = RunTool({"monitor", "XURL", "Static.Boolean", "--duration", "1", "--csv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(CountMatching(Lines(r.out), iso + ",Static\\.Boolean,True,good"), 1u) << r.out;
  }
}

// A duration the clock cannot count to (huge, infinite, not a number) is a usage error like a
// negative one, instead of ending the run at once or never; the longest one allowed still
// waits (--count ends these runs).
TEST_F(VaroUaToolXmlDa, MonitorRefusesADurationOutOfRange) {
  // The line that successful runs must print: the first update of Static.Int, after which --count
  // 1 ends the run.
  const std::string line = std::string(kIso) + R"(\tStatic\.Int\t42\tgood)";
  const std::string outOfRange = "varo-ua: --duration is 0 to 1000000000 seconds\n";
  // 1e10, inf and nan get the range message, -1 gets its own message, and 1e9, the upper bound, is
  // accepted. Each accepted run still ends after one update because of --count 1.
  CheckCases({
      {"far too long",
       {"monitor", "XURL", "Static.Int", "--count", "1", "--duration", "1e10"},
       1,
       {},
       outOfRange},
      {"infinite", {"monitor", "XURL", "Static.Int", "--count", "1", "--duration", "inf"}, 1, {}, outOfRange},
      {"not a number",
       {"monitor", "XURL", "Static.Int", "--count", "1", "--duration", "nan"},
       1,
       {},
       outOfRange},
      {"negative",
       {"monitor", "XURL", "Static.Int", "--count", "1", "--duration", "-1"},
       1,
       {},
       "varo-ua: --duration must not be negative\n"},
      {"the longest", {"monitor", "XURL", "Static.Int", "--count", "1", "--duration", "1e9"}, 0, {line}, ""},
      {"a usual one", {"monitor", "XURL", "Static.Int", "--count", "1", "--duration", "30"}, 0, {line}, ""},
  });
}

// A string with a tab and a line break: read and monitor print it escaped on the item's line,
// monitor --csv as it is in a quoted field.
TEST_F(VaroUaToolXmlDa, ReadAndMonitorPrintTabsAndLineBreaksEscaped) {
  const std::string iso = kIso;
  // ASSERT, because every row below expects this value.
  const ToolResult w = RunTool({"write", "XURL", "Static.String", "7\tgood\t\nValve"});
  ASSERT_EQ(w.status, 0) << w.err;
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"read",
       {"read", "XURL", "Static.String"},
       R"(Static\.String = 7\\tgood\\t\\nValve\tgood\t)" + iso + "\n"},
      {"monitor",
       {"monitor", "XURL", "Static.String", "--count", "1"},
       iso + R"(\tStatic\.String\t7\\tgood\\t\\nValve\tgood)" + "\n"},
      {"monitor --csv",
       {"monitor", "XURL", "Static.String", "--count", "1", "--csv"},
       iso + ",Static\\.String,\"7\tgood\t\nValve\",good\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // regex_match covers the whole stdout, so nothing else may be printed, not even an extra line.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
  }
  // Writes back the text the other XML-DA test writes, so the shared server's item holds the same
  // text whichever test runs last.
  EXPECT_EQ(RunTool({"write", "XURL", "Static.String", "written by the tool"}).status, 0);
}

// Reads a child's output into aText until the child closes it (aFirstLine: until aText holds
// a whole line); false when the deadline or, for aFirstLine, the end comes first.
bool ReadOutput(int aFd, std::chrono::steady_clock::time_point aDeadline, std::string& aText,
                bool aFirstLine = false) {
  char buf[4096];
  while (!aFirstLine || aText.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(aDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{aFd, POLLIN, 0};
    // poll waits at most the remaining milliseconds for data or the end of the pipe.
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout (0) or a poll error other than EINTR ends the read with false.
    if (ready <= 0) return false;
    // One byte at a time for the first line, so that nothing after it is taken early.
    const ssize_t n = ::read(aFd, buf, aFirstLine ? 1 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the child closed its end. That is success for a full read but failure when
    // no line feed has arrived yet. A read error ends the same way.
    if (n <= 0) return !aFirstLine;
    aText.append(buf, static_cast<size_t>(n));
  }
  // Reached only in first-line mode, once a line feed is in aText.
  return true;
}

// monitor ends on SIGTERM through either link: exit status 0, the lines printed so far,
// nothing on stderr, and the group removed from the server (the request for it in the
// server's log) before the tool goes.
TEST(VaroUaToolMonitor, StopsCleanlyOnSigterm) {
  struct Case {
    const char* name;
    // Each case starts its own server with request logging, so the log checked at the end holds
    // only this run's requests.
    std::function<std::unique_ptr<DemoServer>()> server;
    std::string item;
    // The request in the server's log that removes the group, and one that must come after it.
    std::string removal;
    std::string after;
  };
  const Case cases[] = {
      {"OPC XML-DA",
       [] {
         XmlDaDemoServerOptions options;
         options.logRequests = true;
         return std::make_unique<XmlDaDemoServer>(options);
       },
       "Dynamic.Counter", "SubscriptionCancel", ""},
      {"OPC UA",
       [] {
         varo::test::DemoServerOptions options;
         options.logRequests = true;
         options.loadCount = 10;
         // A generous start timeout for a server that is started fresh in this test.
         options.startTimeout = std::chrono::milliseconds(120000);
         return std::make_unique<DemoServer>(options);
       },
       "ns=1;s=Demo.Dynamic.Counter", "REQUEST DeleteSubscriptionsRequest", "REQUEST CloseSessionRequest"},
  };
  // Generous: the bound only says "no hang" on a loaded machine.
  constexpr auto kWait = std::chrono::seconds(60);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The server lives until the end of this iteration, after the tool has been reaped and the log
    // read.
    const std::unique_ptr<DemoServer> server = k.server();
    VARO_REQUIRE_DEMO_SERVER(*server);
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, the pipes' write ends become stdout and stderr, and all four original
    // descriptors are closed. The parent then sees the end of each pipe exactly when the tool's
    // ends close. Without --count or --duration, monitor runs until it is signalled. _exit(127)
    // after a failed exec leaves without running the test binary's exit handlers in the copy.
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
      ::execl(VARO_UA_TOOL, VARO_UA_TOOL, "monitor", server->Url().c_str(), k.item.c_str(), "--rate", "100",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The first line means the group is subscribed.
    std::string text, errText;
    // Reads one byte at a time until the first line, so the rest of stdout stays in the pipe for
    // the read after the signal.
    const bool subscribed = ReadOutput(out[0], std::chrono::steady_clock::now() + kWait, text, true);
    ::kill(pid, subscribed ? SIGTERM : SIGKILL);
    // A new 60-second bound for the shutdown, counted from the signal.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // stdout is read to its end first, then stderr. The && skips stderr when stdout did not end in
    // time.
    const bool ended = ReadOutput(out[0], deadline, text) && ReadOutput(err[0], deadline, errText);
    // A tool that hangs is killed, so the waitpid below cannot block.
    if (!ended) ::kill(pid, SIGKILL);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // The child is reaped before any ASSERT can leave the test, so a failure never leaves a
    // process running.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Checked first: without the first line, SIGKILL was sent, and the later checks would say
    // nothing about SIGTERM.
    ASSERT_TRUE(subscribed) << text << errText;
    ASSERT_NE(text.find(k.item), std::string::npos) << text;
    ASSERT_TRUE(ended) << "no exit after SIGTERM";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(errText, "");
    // Whole lines only, and the counter counting up in them.
    ASSERT_EQ(text.back(), '\n') << text;
    const std::vector<std::string> lines = Lines(text);
    const std::string item = std::regex_replace(k.item, std::regex(R"([.])"), R"(\.)");
    // Every line, not just some, must be a well-formed update of the item.
    EXPECT_EQ(CountMatching(lines, kIso + (R"(\t)" + item + R"(\t\d+\t.+)")), lines.size()) << text;
    for (size_t i = 1; i < lines.size(); ++i) {
      // The third field is the counter's value. Each line must be strictly greater than the one
      // before, so no update is repeated or out of order.
      const int64_t value = std::stoll(varo::Split(lines[i], '\t').at(2));
      EXPECT_GT(value, std::stoll(varo::Split(lines[i - 1], '\t').at(2))) << text;
    }
    const std::string log = server->LogTail();
    // The first request that removes the group must be in the log.
    const size_t removed = log.find(k.removal);
    ASSERT_NE(removed, std::string::npos) << log;
    if (!k.after.empty()) {
      // rfind takes the last such request, which must come after the removal. For OPC UA, the
      // session is closed only after the subscription is deleted.
      const size_t last = log.rfind(k.after);
      EXPECT_TRUE(last != std::string::npos && last > removed) << log;
    }
  }
}

// A success code the server answers an item with (S_UNSUPPORTEDRATE: it samples at its own
// rate) is no failure: the values are printed with their quality and the command succeeds.
TEST(VaroUaToolXmlDaServer, ASuccessCodeIsNoFailure) {
  // The server answers the item with the success code from the comment above, and the run must
  // still look like a normal one.
  XmlDaDemoServer server(XmlDaDemoServerOptions{.rateResults = true});
  VARO_REQUIRE_DEMO_SERVER(server);
  const ToolResult r = RunTool({"monitor", server.Url(), "Dynamic.Counter", "--rate", "20", "--count", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Exactly three good updates, as --count 3 asks, with an empty stderr and status 0.
  EXPECT_EQ(CountMatching(Lines(r.out), std::string(kIso) + R"(\tDynamic\.Counter\t\d+\tgood)"), 3u) << r.out;
}

// Items that fail during the run (the server forgets the subscription and its poll answers
// InvalidServerSubHandles) are named on stderr once each, like an item refused when added,
// and the exit status is 1 at the end of the run.
TEST(VaroUaToolXmlDaServer, MonitorNamesItemsThatFailDuringTheRun) {
  // In the second case, one item is refused when added and the other is lost later. Both must be
  // named, in that order, one line each.
  const struct {
    const char* name;
    std::vector<std::string> items;
    // The stderr lines: item id TAB error text, in this order.
    std::vector<std::string> errLines;
  } cases[] = {
      {"one item", {"Dynamic.Counter"}, {R"(Dynamic\.Counter\t.+)"}},
      {"an item refused when added beside one lost later",
       {"Static.Nope", "Dynamic.Counter"},
       {R"(Static\.Nope\t.+)", R"(Dynamic\.Counter\t.+)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDaDemoServer server(XmlDaDemoServerOptions{.forgetSubscriptions = 2});
    VARO_REQUIRE_DEMO_SERVER(server);
    std::vector<std::string> args{"monitor", server.Url()};
    args.insert(args.end(), c.items.begin(), c.items.end());
    // The five-second duration ends the run, because items lost during the run produce no further
    // updates.
    args.insert(args.end(), {"--rate", "100", "--duration", "5"});
    const ToolResult r = RunTool(args);
    // The failure is reported only through the exit status at the end. The values printed before
    // the loss are still expected on stdout.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // The values of the polls before.
    EXPECT_GE(CountMatching(Lines(r.out), std::string(kIso) + R"(\tDynamic\.Counter\t\d+\tgood)"), 1u)
        << r.out;
    const std::vector<std::string> errLines = Lines(r.err);
    EXPECT_EQ(errLines.size(), c.errLines.size()) << r.err;
    // Compares only as many lines as both lists have, so a count mismatch, already reported above,
    // cannot index past either one.
    for (size_t i = 0; i < std::min(errLines.size(), c.errLines.size()); ++i) {
      EXPECT_TRUE(std::regex_match(errLines[i], std::regex(c.errLines[i]))) << r.err;
    }
  }
}

// A folder the server lists only in part: browse prints the entries that came, then fails
// with the reason on stderr. A folder listed in full over several pages succeeds.
TEST(VaroUaToolXmlDaServer, BrowseListedInPartFailsWithTheReason) {
  // Each case sets the server's options, the browse arguments, the expected status, the number of
  // entries printed and a pattern for the whole of stderr.
  const struct {
    const char* name;
    XmlDaDemoServerOptions options;
    std::vector<std::string> args;
    int status;
    size_t lines;     // entries printed
    std::string err;  // pattern of the whole stderr
  } cases[] = {
      {"a folder the server refuses", {}, {"Static.Nope"}, 1, 0, R"(cannot list all of Static\.Nope: .+\n)"},
      {"a folder whose browse is answered with a fault",
       {.faultBranch = true},
       {"Faulty"},
       1,
       0,
       R"(cannot browse Faulty\n)"},
      {"a continuation page answered with an error",
       {.browsePage = 2, .loseContinuationPoints = "error"},
       {"Static"},
       1,
       2,
       R"(cannot list all of Static: .+\n)"},
      {"a continuation page answered with a fault",
       {.browsePage = 2, .loseContinuationPoints = "fault"},
       {"Static"},
       1,
       2,
       R"(cannot list all of Static: .+\n)"},
      {"the root cut short without a continuation point",
       {.browsePage = 2, .moreWithoutPoint = true},
       {},
       1,
       2,
       R"(cannot list all of the root: The server holds more elements than it sent\.\n)"},
      {"a folder in full over pages", {.browsePage = 2}, {"Static"}, 0, 9, ""},
  };
  // With browsePage = 2, the server sends two entries per page. So two entries are printed before
  // a failing page, and a full listing of Static takes several pages to reach its nine entries.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDaDemoServer server(c.options);
    VARO_REQUIRE_DEMO_SERVER(server);
    std::vector<std::string> args{"browse", server.Url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolResult r = RunTool(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    EXPECT_EQ(lines.size(), c.lines) << r.out;
    // Every printed line has the form id TAB name TAB kind, the kind being Folder, Item or Item
    // Folder.
    EXPECT_EQ(CountMatching(lines, R"([^\t]+\t[^\t]+\t(Folder|Item|Item Folder))"), lines.size()) << r.out;
    // regex_match over the whole of stderr. The empty pattern of the last case matches only an
    // empty stderr.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
  }
}

// A GetProperties reply without the item's property list fails props, naming the item; the
// same server answers the lists of known items as usual.
TEST(VaroUaToolXmlDaServer, PropsWithoutThePropertyListFails) {
  // One option removes every property list, the other only the list of an item the server does not
  // know. Each case states which one the server is started with.
  const struct {
    const char* name;
    XmlDaDemoServerOptions options;
    std::string item;
    int status;
    std::string err;
  } cases[] = {
      {"no property lists at all",
       {.omitItemLists = true},
       "Static.Double",
       1,
       "Static.Double: the server sent no properties\n"},
      {"no list for an unknown item",
       {.omitFailedPropertyLists = true},
       "Static.Nope",
       1,
       "Static.Nope: the server sent no properties\n"},
      {"the list of a known item", {.omitFailedPropertyLists = true}, "Static.Double", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XmlDaDemoServer server(c.options);
    VARO_REQUIRE_DEMO_SERVER(server);
    const ToolResult r = RunTool({"props", server.Url(), c.item});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    // A success must list the item's value 3.5. A failure must leave stdout empty, with the reason
    // only on stderr.
    if (c.status == 0) {
      EXPECT_GE(CountMatching(Lines(r.out), R"(.+\t3\.5)"), 1u) << r.out;
    } else {
      EXPECT_EQ(r.out, "");
    }
  }
}

// An HTTPS XML-DA server with credentials. Without --accept-server-cert, the connection fails even
// with the right credentials. With it, the credentials are accepted even after the command.
TEST(VaroUaToolXmlDaServer, HttpsNeedsTheAcceptOption) {
  XmlDaDemoServerOptions options;
  options.https = true;
  options.user = "xml";
  options.password = "xml-secret";
  XmlDaDemoServer server(options);
  VARO_REQUIRE_DEMO_SERVER(server);
  const std::string url = server.Url();
  // ASSERT, because the test is only meaningful if the server really uses HTTPS.
  ASSERT_EQ(url.rfind("https://", 0), 0u);
  const ToolResult refused =
      RunTool({"--xml-user", "xml", "--xml-pass", "xml-secret", "read", url, "Static.Int"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("Unable to connect"), std::string::npos) << refused.err;
  const ToolResult accepted = RunTool(
      {"--accept-server-cert", "read", url, "Static.Int", "--xml-user", "xml", "--xml-pass", "xml-secret"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(accepted.out.rfind("Static.Int = 42\tgood\t", 0), 0u) << accepted.out;
  const ToolResult wrongPassword =
      RunTool({"--accept-server-cert", "--xml-user", "xml", "--xml-pass", "nope", "status", url});
  EXPECT_EQ(wrongPassword.status, 1);
  // The wrong password must fail with some text on stderr. The exact text is not checked.
  EXPECT_NE(wrongPassword.err, "");
}

// --proxy reaches the XML-DA link: the request goes through tinyproxy, which wants credentials.
TEST_F(VaroUaToolXmlDa, ProxyWithCredentials) {
  // The test needs the tinyproxy program, and the macro provides its path as bin.
  REQUIRE_BINARY(bin, "tinyproxy");
  // The proxy requires basic authentication with the user and password given here.
  varo::test::TinyProxy proxy(*bin, "BasicAuth proxyuser pr0xy\n");
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  // The credentials go in the user-info part of the proxy URL.
  const ToolResult through =
      RunTool({"--proxy", proxy.Url("proxyuser:pr0xy@"), "read", "XURL", "Static.Int"});
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(through.out.rfind("Static.Int = 42\tgood\t", 0), 0u) << through.out;
  // The proxy's log names the XML-DA server's URL, which shows the request went through the proxy.
  EXPECT_NE(proxy.Log().find(XmlDaDemoServer::Shared().Url()), std::string::npos) << proxy.Log();
  // Wrong proxy credentials make the tool fail with its connection error.
  const ToolResult refused = RunTool({"--proxy", proxy.Url("proxyuser:wrong@"), "status", "XURL"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_TRUE(varo::StartsWith(refused.err, "Unable to connect to OPC server")) << refused.err;
}

}  // namespace

namespace {

// monitor and props go through the protocol-neutral client and the UA link for opc.tcp URLs.
TEST_F(VaroUaTool, MonitorAndPropsThroughTheUaLink) {
  const std::string iso = kIso;
  {
    // Monitoring through the UA link prints the same four-field lines as XML-DA, and --count 3
    // ends the run.
    const ToolResult r =
        RunTool({"monitor", "URL", "ns=1;s=Demo.Dynamic.Counter", "--rate", "100", "--count", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    EXPECT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(CountMatching(lines, iso + R"(\tns=1;s=Demo\.Dynamic\.Counter\t\d+\t.+)"), 3u) << r.out;
  }
  {
    // An unknown node next to a good one: the good one is monitored, the bad one named on stderr.
    // It ends with the good one's first line (the duration only bounds a run that gets none, as
    // one second did on a loaded machine).
    const ToolResult r = RunTool({"monitor", "URL", "ns=1;s=Demo.Nope", "ns=1;s=Demo.Static.Int32", "--count",
                                  "1", "--duration", "60", "--csv"});
    // The unknown node makes the status 1, even though the good node's update was printed.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ns=1;s=Demo.Nope"), std::string::npos) << r.err;
    EXPECT_EQ(CountMatching(Lines(r.out), iso + R"(,ns=1;s=Demo\.Static\.Int32,-?\d+,.+)"), 1u) << r.out;
  }
  {
    const ToolResult r = RunTool({"props", "URL", "ns=1;s=Demo.Static.Double"});
    EXPECT_EQ(r.status, 0) << r.err;
    // At least three property lines for the node.
    EXPECT_GE(Lines(r.out).size(), 3u) << r.out;
  }
  {
    // The UA link holds UTC: away from UTC, the time stamp and a DateTime value (the server's
    // CurrentTime) are printed as they are, within moments of the clock.
    const varo::test::ScopedTimeZone berlin("Europe/Berlin");
    const ToolResult r = RunTool({"monitor", "URL", "ns=0;i=2258", "--count", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Trim drops the final line feed, so the split gives exactly time, item, value and quality.
    const std::vector<std::string> fields = varo::Split(varo::Trim(r.out), '\t');
    ASSERT_EQ(fields.size(), 4u) << r.out;
    // The first field is the update's time stamp, and the third is the value, the server's
    // CurrentTime.
    for (const std::string& when : {fields[0], fields[2]}) {
      std::tm tm{};
      std::istringstream in(when);
      in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
      ASSERT_FALSE(in.fail()) << when;
      // timegm reads the fields as UTC. A time printed in Berlin local time would be off by at
      // least 3600 seconds, far beyond the 120 allowed.
      EXPECT_LT(std::abs(static_cast<long long>(::timegm(&tm) - std::time(nullptr))), 120) << when;
    }
  }
  {
    // A wrong password through the UA link fails as well, with stderr not empty.
    const ToolResult r = RunTool({"props", "URL", "ns=1;s=Demo.Static.Double", "--accept-server-cert",
                                  "--user", "demo", "--password", "wrong"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err, "");
  }
}

}  // namespace

namespace {

// The PKI folder of --pki: the own certificate made on the first secured connect, a server
// certificate that is not trusted refused with its thumbprint and a hint, --accept-server-cert
// for one run, "trust" for good.
TEST_F(VaroUaTool, PkiFolderAndServerTrust) {
  // A private PKI folder for this test, so the default folder under ConfigHome is not touched.
  varo::test::TempDir dir("varo-ua-pki");
  const std::string pki = dir.Path("pki").string();
  const std::string url = DemoServer::Shared().Url();
  // The folder sits at index 1, right after --pki. The second part of the test replaces exactly
  // that element.
  const std::vector<std::string> read = {"--pki",          pki,        "--mode",
                                         "SignAndEncrypt", "--policy", "Basic256Sha256",
                                         "read",           "URL",      "ns=1;s=Demo.ReadOnly.Int32"};
  auto with = [](std::vector<std::string> aArgs, const std::vector<std::string>& aMore) {
    aArgs.insert(aArgs.end(), aMore.begin(), aMore.end());
    return aArgs;
  };

  // No certificate in this folder is trusted yet, so the secured read is refused.
  const ToolResult refused = RunTool(read);
  EXPECT_EQ(refused.status, 1) << refused.out;
  // The capture group takes the 40-digit SHA-1 thumbprint, which trust must print later.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(refused.err, m,
                        std::regex(R"(^The server certificate is not trusted: CN=Varo Demo Server, O=Varo )"
                                   R"(\(SHA-1 ([0-9A-F]{40})\)\n)")))
      << refused.err;
  const std::string sha1 = m[1];
  EXPECT_NE(refused.err.find("Run \"varo-ua trust " + url +
                             "\" to trust it always, or add --accept-server-cert to trust it for this run."),
            std::string::npos)
      << refused.err;
  // The own certificate was made for the connect, its key kept private.
  const std::string certPath = pki + "/own/certs/varo_ua_explorer.der";
  const std::string keyPath = pki + "/own/private/varo_ua_explorer.pem";
  ASSERT_TRUE(std::filesystem::exists(certPath));
  struct stat st {};
  ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
  // Only the owner may read or write the private key file (mode 0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The certificate is saved here to check later that it is not made again.
  const varo::ByteArray own = varo::test::ReadFileBytes(certPath);

  const ToolResult once = RunTool(with(read, {"--accept-server-cert"}));
  EXPECT_EQ(once.status, 0) << once.err;
  EXPECT_TRUE(varo::StartsWith(once.out, "ns=1;s=Demo.ReadOnly.Int32 = 42\tGood\t")) << once.out;
  // --accept-server-cert must not store the certificate: the trusted certs folder is absent or
  // empty.
  EXPECT_FALSE(std::filesystem::exists(pki + "/trusted/certs") &&
               !std::filesystem::is_empty(pki + "/trusted/certs"));
  // So the next run without the option is refused again.
  EXPECT_EQ(RunTool(read).status, 1);

  const ToolResult trust = RunTool({"--pki", pki, "trust", "URL"});
  EXPECT_EQ(trust.status, 0) << trust.err;
  // trust prints thumbprint, subject, application URI and the state before the call, here Unknown.
  // Calling it again prints Trusted.
  EXPECT_EQ(trust.out, sha1 + "\tCN=Varo Demo Server, O=Varo\turn:varo:demo-server\tUnknown\n");
  EXPECT_EQ(trust.err, "");
  const ToolResult secured = RunTool(read);
  EXPECT_EQ(secured.status, 0) << secured.err;
  EXPECT_TRUE(varo::StartsWith(secured.out, "ns=1;s=Demo.ReadOnly.Int32 = 42\tGood\t")) << secured.out;
  // The monitor goes through the UA link, which uses the same folder.
  const ToolResult monitor = RunTool({"--pki", pki, "--mode", "Sign", "--policy", "Aes128_Sha256_RsaOaep",
                                      "monitor", "URL", "ns=1;s=Demo.Dynamic.Counter", "--count", "1"});
  EXPECT_EQ(monitor.status, 0) << monitor.err;
  EXPECT_EQ(Lines(monitor.out).size(), 1u) << monitor.out;
  const ToolResult again = RunTool({"--pki", pki, "trust", "URL"});
  EXPECT_EQ(again.out, sha1 + "\tCN=Varo Demo Server, O=Varo\turn:varo:demo-server\tTrusted\n");
  // Made once, used since.
  EXPECT_EQ(varo::test::ReadFileBytes(certPath), own);

  // A server whose certificate is not the one trusted for its URL before: refused, and taken
  // for one run only with a warning.
  const std::string pki2 = dir.Path("pki2").string();
  // Another identity's certificate stands as the certificate trusted before for the same URL.
  // endpoints.txt ties the URL to its thumbprint.
  const varo::test::TestIdentity& other = varo::test::ClientIdentity(2048);
  std::filesystem::create_directories(pki2 + "/trusted/certs");
  std::filesystem::copy_file(other.certPath, pki2 + "/trusted/certs/old server.der");
  std::string otherSha1 = varo::test::RunShell("openssl x509 -inform DER -noout -fingerprint -sha1 -in " +
                                               varo::test::ShellQuote(other.certPath));
  // openssl prints the fingerprint after an '=' as 20 hex byte pairs with 19 colons, 59 characters
  // in all. Removing the colons leaves the 40 hex digits.
  otherSha1 = varo::ReplaceAll(otherSha1.substr(otherSha1.find('=') + 1, 59), ":", "");
  std::ofstream(pki2 + "/trusted/endpoints.txt") << url << "\t" << otherSha1 << "\n";
  std::vector<std::string> read2 = read;
  // The same read, but with the second folder.
  read2[1] = pki2;
  const ToolResult changed = RunTool(read2);
  EXPECT_EQ(changed.status, 1);
  EXPECT_TRUE(varo::StartsWith(changed.err,
                               "The server certificate changed since it was trusted: CN=Varo Demo "
                               "Server, O=Varo (SHA-1 " +
                                   sha1 + ", trusted before: " + otherSha1 + ")\n"))
      << changed.err;
  // With the option, the run succeeds, but stderr warns about the change.
  const ToolResult taken = RunTool(with(read2, {"--accept-server-cert"}));
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_TRUE(
      varo::StartsWith(taken.err, "varo-ua: warning: The server certificate changed since it was trusted"))
      << taken.err;
  // The changed certificate is accepted only for that run.
  EXPECT_EQ(RunTool(read2).status, 1);

  // Without --pki the tool takes the folder of the user's configuration.
  const ToolResult fresh =
      RunTool({"--mode", "Sign", "--policy", "Basic256", "--accept-server-cert", "status", "URL"});
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  // Without --pki, the own certificate is made in the folder under XDG_CONFIG_HOME, which
  // ConfigHome set to a folder of the test run.
  EXPECT_TRUE(std::filesystem::exists(ConfigHome() + "/varo-ua-explorer/pki/own/certs/varo_ua_explorer.der"));
  // trust works only with OPC UA URLs. An http URL fails.
  const ToolResult notUa = RunTool({"trust", "http://127.0.0.1:1/x"});
  EXPECT_EQ(notUa.status, 1);
}

// --password - reads the password from standard input when that is not a terminal.
TEST_F(VaroUaTool, PasswordFromStandardInput) {
  // Each password ends with a line feed, as a line read from standard input would.
  const std::string good = "demo-password\n";
  const std::string bad = "wrong\n";
  const ToolResult ok =
      RunTool({"--accept-server-cert", "--user", "demo", "--password", "-", "status", "URL"}, &good);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("State: Running"), std::string::npos) << ok.out;
  // With standard input redirected from a file, the tool shows no prompt, so stderr stays empty.
  EXPECT_EQ(ok.err, "");  // no prompt without a terminal
  const ToolResult refused =
      RunTool({"--accept-server-cert", "--user", "demo", "--password", "-", "status", "URL"}, &bad);
  // A wrong password read from standard input is refused like one given on the command line.
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(varo::StartsWith(refused.err, "UA Error (")) << refused.err;
  // Through the UA link too, and a literal "-" is never sent as the password.
  const ToolResult props = RunTool({"props", "URL", "ns=1;s=Demo.Static.Double", "--accept-server-cert",
                                    "--user", "demo", "--password", "-"},
                                   &good);
  EXPECT_EQ(props.status, 0) << props.err;
}

// X509 user identities at a server that accepts only the certificates in its trusted lists.
TEST(VaroUaToolTrustedOnly, UserCertificateIdentity) {
  // static, so this server lives for the rest of the process. It accepts only certificates in its
  // trusted lists.
  static DemoServer server(varo::test::DemoServerOptions{.loadCount = 10, .trustedOnly = true});
  VARO_REQUIRE_DEMO_SERVER(server);
  varo::test::TempDir dir("varo-ua-user");
  const std::string pki = dir.Path("pki").string();
  const std::string url = server.Url();
  // openssl makes a self-signed user certificate with client authentication in its extended key
  // usage, with the key left unencrypted (-nodes).
  varo::test::RunShell("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -keyout " + dir.Quoted("user.pem") +
                       " -outform DER -out " + dir.Quoted("user.der") +
                       " -days 30 -subj '/CN=Demo Operator' -addext 'keyUsage=critical,digitalSignature,"
                       "nonRepudiation' -addext 'extendedKeyUsage=clientAuth'");
  const std::string userCert = dir.Path("user.der").string();
  const std::string userKey = dir.Path("user.pem").string();
  // The client trusts the server first, so any refusal below comes from the server's side.
  ASSERT_EQ(RunTool({"--pki", pki, "trust", url}).status, 0);
  const std::vector<std::string> read = {"--pki",
                                         pki,
                                         "--mode",
                                         "SignAndEncrypt",
                                         "--policy",
                                         "Basic256Sha256",
                                         "--user-cert",
                                         userCert,
                                         "--user-key",
                                         userKey,
                                         "read",
                                         url,
                                         "ns=1;s=Demo.ReadOnly.Int32"};

  // The application certificate first: refused until the server trusts it.
  ToolResult r = RunTool(read);
  // The server does not trust the client's application certificate yet. This run makes that
  // certificate in the folder, which is read next.
  EXPECT_EQ(r.status, 1) << r.out;
  const varo::ByteArray own = varo::test::ReadFileBytes(pki + "/own/certs/varo_ua_explorer.der");
  // Then the user certificate the server does not trust: the session is refused.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The server may take a moment to accept a newly trusted certificate. The loop retries every 250
  // ms while the answer still carries 80130000, until 60 seconds are up.
  for (;;) {
    server.TrustClientCertificate(own);
    r = RunTool(read);
    if (r.err.find("80130000") == std::string::npos || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(r.status, 1) << r.out;
  // With the application trusted, the session is refused for the user certificate instead.
  EXPECT_TRUE(varo::StartsWith(r.err, "UA Error ($80210000)")) << r.err;  // BadIdentityTokenRejected

  const varo::ByteArray user = varo::test::ReadFileBytes(userCert);
  // The same 60-second deadline as the first loop bounds this one too. The loop ends on the first
  // successful read.
  for (;;) {
    server.TrustClientCertificate(user, true);
    r = RunTool(read);
    if (r.status == 0 || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(varo::StartsWith(r.out, "ns=1;s=Demo.ReadOnly.Int32 = 42\tGood\t")) << r.out;
  // Over an unsecured channel the token is still signed with the user's key.
  r = RunTool({"--pki", pki, "--user-cert", userCert, "--user-key", userKey, "read", url,
               "ns=1;s=Demo.ReadOnly.Int32"});
  EXPECT_EQ(r.status, 0) << r.err;

  // --user-cert needs --user-key, and a user name and a certificate cannot be used together.
  const std::vector<ToolCase> usage = {
      {"certificate without key",
       {"--user-cert", userCert, "status", url},
       1,
       {},
       "varo-ua: --user-cert and --user-key go together"},
      {"user name and certificate",
       {"--user", "demo", "--user-cert", userCert, "--user-key", userKey, "status", url},
       1,
       {},
       "varo-ua: --user and --user-cert exclude each other"},
  };
  CheckCases(usage);
}

// Bytes a terminal acts on: C0 controls other than the line feed that ends each line and the
// tab between fields, DEL, C1 controls (U+0080 .. U+009F) and anything that is not UTF-8 (a
// lone 0x9B is CSI to an 8-bit terminal).
bool HasRawControls(const std::string& aText) {
  if (!varo::IsValidUtf8(aText)) return true;
  for (size_t i = 0; i < aText.size(); ++i) {
    const auto c = static_cast<unsigned char>(aText[i]);
    // Line feed and tab are the only C0 bytes allowed. DEL (0x7F) is not.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
    // C1 controls are encoded as C2 80 to C2 9F. A valid sequence guarantees the second byte is at
    // least 0x80, so "< 0xA0" catches just that range: \xC2\x9B counts, and the no-break space
    // \xC2\xA0 does not.
    if (c == 0xC2 && i + 1 < aText.size() && static_cast<unsigned char>(aText[i + 1]) < 0xA0) return true;
  }
  return false;
}

// What servers say about themselves (names, URIs, build info, certificate subjects, status and
// error texts) reaches the terminal escaped: a server cannot colour it, retitle it or clear it.
TEST(VaroUaToolHostileServer, ServerTextsPrintEscaped) {
  // ESC sequences (colour, window title), BEL, SOH, DEL, the C1 CSI and a tab.
  const std::string hostile =
      "Evil\x1B[31mRed\x1B]0;title\x07\x01\x7F\xC2\x9B"
      "2J\tEnd";
  const std::string escaped = R"(Evil\x1B[31mRed\x1B]0;title\x07\x01\x7F\u009B2J\tEnd)";
  // Up to the tab, which XML turns into a blank in an attribute.
  const std::string escapedHead = R"(Evil\x1B[31mRed\x1B]0;title\x07\x01\x7F\u009B2J)";
  // The certificate holds the C1 control as the single byte 0x9B, printed as U+FFFD; HTTP
  // leaves out all controls but the tab and sends the C1 control as that byte too.
  const std::string escapedCertificate = R"(Evil\x1B[31mRed\x1B]0;title\x07\x01\x7F)"
                                         "\xEF\xBF\xBD"
                                         R"(2J\tEnd)";
  const std::string reason =
      "Evil[31mRed]0;title\xEF\xBF\xBD"
      R"(2J\tEnd)";

  // The hostile text is the server name, which appears in the build info, application URI and
  // certificate subject.
  DemoServer ua(varo::test::DemoServerOptions{.loadCount = 10, .serverName = hostile});
  VARO_REQUIRE_DEMO_SERVER(ua);
  // Our client opens no session at an endpoint URL with control characters: a server of its own.
  DemoServer path(
      varo::test::DemoServerOptions{.loadCount = 10, .serverName = hostile, .endpointPath = hostile});
  VARO_REQUIRE_DEMO_SERVER(path);
  // The XML-DA server puts the hostile text into its status texts and the properties of its items.
  XmlDaDemoServer da(XmlDaDemoServerOptions{.user = "xml", .password = "xml-secret", .serverText = hostile});
  VARO_REQUIRE_DEMO_SERVER(da);
  varo::test::TempDir dir("varo-ua-hostile");
  const std::string pki = dir.Path("pki").string();
  const std::vector<std::string> login = {"--xml-user", "xml", "--xml-pass", "xml-secret"};
  auto with = [](std::vector<std::string> aArgs, const std::vector<std::string>& aMore) {
    aArgs.insert(aArgs.end(), aMore.begin(), aMore.end());
    return aArgs;
  };

  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out;  // each must be part of stdout
    std::vector<std::string> err;  // each must be part of stderr
  } cases[] = {
      {"status",
       {"status", ua.Url()},
       0,
       {"ProductUri: urn:varo:demo-server:" + escaped + "\n", "ManufacturerName: " + escaped + "\n",
        "ProductName: " + escaped + "\n", "SoftwareVersion: " + escaped + "\n",
        "BuildNumber: " + escaped + "\n"},
       {}},
      {"endpoints", {"endpoints", path.Url()}, 0, {path.Url() + "/" + escaped + "\tNone\t"}, {}},
      {"servers",
       {"servers", path.Url()},
       0,
       {"urn:varo:demo-server:" + escaped + "\t" + escaped + "\tServer\t" + path.Url() + "/" + escaped},
       {}},
      {"trust",
       {"--pki", pki, "trust", ua.Url()},
       0,
       {"\tCN=" + escapedCertificate + ", O=Varo\turn:varo:demo-server:" + escapedCertificate +
        "\tUnknown\n"},
       {}},
      {"XML-DA status",
       with(login, {"status", da.Url()}),
       0,
       {"VendorInfo: " + escaped + "\n", "StatusInfo: " + escaped + "\n", "ProductVersion: " + escapedHead},
       {}},
      {"XML-DA props", with(login, {"props", da.Url(), "Static.Int"}), 0, {escapedHead}, {}},
      {"XML-DA error",
       {"--xml-user", "xml", "--xml-pass", "nope", "status", da.Url()},
       1,
       {},
       {"401: " + reason}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Both streams are checked for raw controls in every case, including the error case and text
    // the rows do not name.
    EXPECT_FALSE(HasRawControls(r.out)) << r.out;
    EXPECT_FALSE(HasRawControls(r.err)) << r.err;
    // Each expected part only has to occur somewhere in stdout.
    for (const std::string& part : c.out)
      EXPECT_NE(r.out.find(part), std::string::npos) << part << " in:\n" << r.out;
    for (const std::string& part : c.err)
      EXPECT_NE(r.err.find(part), std::string::npos) << part << " in:\n" << r.err;
  }
}

}  // namespace
