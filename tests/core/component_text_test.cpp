// SPDX-License-Identifier: MPL-2.0
#include "core/component_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "core/component_sample.h"
#include "platform/strings.h"
#include "support/test_files.h"

namespace varo::core {
namespace {

using namespace sample;

// Lines joined with CR LF, each ended by it.
std::string Crlf(std::string_view aLfText) {
  // The writer ends every line with CR LF, while the expected texts here are written with LF, so
  // they are converted before comparing.
  return ReplaceAll(aLfText, "\n", "\r\n");
}

// The data file of one UA server with two groups and one XML-DA server without groups.
void FillSample(TSampleData& aData) {
  aData.left = 10;
  aData.top = 20;
  aData.width = 300;
  aData.height = 400;
  // The quote in this name exercises the '#39 escape, and the Caption below is long enough to be
  // folded.
  TSampleServer& ua = aData.ServerList.Add().Server();
  ua.SetServerName("opc.tcp://abc'def:4840");
  ua.ClientName = "Varo DA Client";
  ua.Params = {"ua-user=", "ua-pass="};
  ua.Caption = "A caption that is longer than sixty-four characters, so that it is folded";
  TSampleGroup& g1 = ua.OPCGroups.Add();
  g1.Name = "Group 1";
  g1.UpdateRate = 500;
  g1.DeadBand = 2.5f;
  TSampleItem& item = g1.OPCItems.Add();
  item.ItemID = "ns=2;s=Demo.Dynamic.Scalar.Double";
  item.RequestDatatype = TSampleType::vtR8;
  TSampleGroup& g2 = ua.OPCGroups.Add();
  // The second group changes only fields with no default or off their default, so its text shows
  // which lines stay and which drop out.
  g2.IsActive = false;
  g2.DefaultItem.IsActive = false;
  g2.DefaultItem.AccessPath = "path";
  g2.DefaultItem.RequestDataType = TSampleType::vtI4;
  g2.XMLHoldtime = 100;
  g2.XMLWaittime = 200;
  g2.Tag = 7;
  TSampleServer& xml = aData.ServerList.Add().Server();
  xml.SetServerName("http://localhost/xmlda");
  xml.Protocol = TSampleProtocol::coXML;
  xml.Caption = "Public OPC XML DA Server";
  // A non-ASCII character, which must come out as a decimal code outside the quoted runs.
  xml.Password = "p\xC3\xA9s";  // U+00E9
}

// Expected byte for byte once converted to CR LF. Note the blank after 'Server.Caption =' ahead of
// its folded string, and the ClientName line missing from the second server, whose ClientName is
// empty.
const char* const kSampleText = R"(object TSampleData
  left = 10
  top = 20
  width = 300
  height = 400
  AutoConnect = False
  ServerList = <
    item
      Server.ServerName = 'opc.tcp://abc'#39'def:4840'
      Server.Active = False
      Server.ClientName = 'Varo DA Client'
      Server.KeepAlive = 0
      Server.Version = '5.27'
      Server.LogLevel = 0
      Server.Protocol = coUA
      Server.Params.Strings = (
        'ua-user='
        'ua-pass=')
      Server.OPCGroups = <
        item
          Name = 'Group 1'
          IsActive = True
          UpdateRate = 500
          DeadBand = 2.500000000000000000
          LocaleId = 0
          TimeBias = 0
          DefaultItem.RequestDataType = vtEMPTY
          OPCItems = <
            item
              ItemID = 'ns=2;s=Demo.Dynamic.Scalar.Double'
              AccessPath = ''
              IsActive = True
              RequestDatatype = vtR8
            end>
          XMLHoldtime = 0
          XMLWaittime = 0
          Tag = 0
        end
        item
          IsActive = False
          UpdateRate = 1000
          LocaleId = 0
          TimeBias = 0
          DefaultItem.IsActive = False
          DefaultItem.AccessPath = 'path'
          DefaultItem.RequestDataType = vtI4
          OPCItems = <>
          XMLHoldtime = 100
          XMLWaittime = 200
          Tag = 7
        end>
      Server.OPCGroupDefault.IsActive = False
      Server.OPCGroupDefault.UpdateRate = 1000
      Server.OPCGroupDefault.LocaleId = 0
      Server.OPCGroupDefault.TimeBias = 0
      Server.ConnectDelay = 0
      Server.Caption = 
        'A caption that is longer than sixty-four characters, so that it ' +
        'is folded'
    end
    item
      Server.ServerName = 'http://localhost/xmlda'
      Server.Active = False
      Server.KeepAlive = 0
      Server.Version = '5.27'
      Server.LogLevel = 0
      Server.Protocol = coXML
      Server.OPCGroups = <>
      Server.OPCGroupDefault.IsActive = False
      Server.OPCGroupDefault.UpdateRate = 1000
      Server.OPCGroupDefault.LocaleId = 0
      Server.OPCGroupDefault.TimeBias = 0
      Server.ConnectDelay = 0
      Server.Caption = 'Public OPC XML DA Server'
      Server.Password = 'p'#233's'
    end>
end
)";

TEST(ComponentText, WritesTheDataFileByteExactly) {
  TSampleData data;
  FillSample(data);
  // The writer must reproduce the sample exactly: field order, which defaulted fields are left
  // out, escapes, folding and line ends.
  EXPECT_EQ(WriteComponentText(data), Crlf(kSampleText));
}

TEST(ComponentText, ReadsTheDataFileBackToTheSameObjects) {
  TSampleData data;
  // The read starts from fresh objects, so each value checked below came from the text and not
  // from a start value.
  ReadComponentText(Crlf(kSampleText), data);
  ASSERT_EQ(data.ServerList.Count(), 2u);
  const TSampleServer& ua = data.ServerList[0].Server();
  EXPECT_EQ(ua.ServerName(), "opc.tcp://abc'def:4840");
  EXPECT_EQ(ua.Caption, "A caption that is longer than sixty-four characters, so that it is folded");
  EXPECT_EQ(ua.Params, (std::vector<std::string>{"ua-user=", "ua-pass="}));
  ASSERT_EQ(ua.OPCGroups.Count(), 2u);
  EXPECT_EQ(ua.OPCGroups[0].DeadBand, 2.5f);
  ASSERT_EQ(ua.OPCGroups[0].OPCItems.Count(), 1u);
  EXPECT_EQ(ua.OPCGroups[0].OPCItems[0].RequestDatatype, TSampleType::vtR8);
  EXPECT_EQ(ua.OPCGroups[1].DefaultItem.AccessPath, "path");
  EXPECT_FALSE(ua.OPCGroups[1].DefaultItem.IsActive);
  EXPECT_EQ(ua.OPCGroups[1].Tag, 7);
  const TSampleServer& xml = data.ServerList[1].Server();
  EXPECT_EQ(xml.Protocol, TSampleProtocol::coXML);
  EXPECT_EQ(xml.Password, "p\xC3\xA9s");
  EXPECT_TRUE(xml.OPCGroups.Count() == 0);
  // Writing what was read gives the same text again, so nothing in the sample is lost by reading.
  EXPECT_EQ(WriteComponentText(data), Crlf(kSampleText));
}

// One property of every value kind; each is written only when it differs from its start.
enum class TMode { Off, On, Auto };
// Found for TValues::E by its argument type; 'Auto' in the enumeration case is the third name.
const TEnumType& PublishedEnumType(TMode) {
  static const TEnumType t{"TMode", {"Off", "On", "Auto"}};
  return t;
}

class TValues : public TPublished {
 public:
  VARO_PUBLISHED();
  int64_t I = 0;
  bool B = false;
  double D = 0;
  float F = 0;
  std::string S;
  TMode E = TMode::Off;
  std::vector<std::string> L;
  // AlwaysL and AlwaysS have no Default but a StoredIf rule. They are written, even when empty,
  // exactly when B is true, as the boolean case shows with AlwaysL.Strings = () and AlwaysS = ''.
  std::vector<std::string> AlwaysL;
  std::string AlwaysS;
  // A uint8_t written as a number, as 255 in the byte case shows, not as a character.
  uint8_t Byte = 0;
};

const TPublishedClass& TValues::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TValues>("TValues", [](auto& d) {
    d.Field("I", &TValues::I).Default(0);
    d.Field("B", &TValues::B).Default(false);
    d.Field("D", &TValues::D).Default(0.0);
    d.Field("F", &TValues::F).Default(0.0f);
    d.Field("S", &TValues::S).Default("");
    d.Field("E", &TValues::E).Default(TMode::Off);
    d.Field("L", &TValues::L).Default({});
    d.Field("AlwaysL", &TValues::AlwaysL).StoredIf([](const TValues& v) { return v.B; });
    d.Field("AlwaysS", &TValues::AlwaysS).StoredIf([](const TValues& v) { return v.B; });
    d.Field("Byte", &TValues::Byte).Default(0);
  });
  return cls;
}

// The lines between "object" and "end".
std::string Body(const TPublished& aObject) {
  const std::string text = WriteComponentText(aObject);
  // Skips the 'object TValues' line and its CR LF and drops the final 'end' CR LF, which is 5
  // bytes. For example, 'object TValues\r\n  I = -5\r\nend\r\n' leaves '  I = -5\r\n', which is 16
  // bytes in.
  const std::size_t first = text.find("\r\n") + 2;
  return text.substr(first, text.size() - first - 5);
}

struct TValueCase {
  const char* name;
  std::function<void(TValues&)> set;
  std::string lines;  // LF line ends
  // False only where the written value cannot be restored from its text, so the read-back
  // comparison would differ.
  bool exact = true;  // reads back to the same value
};

// 64 is the longest quoted run kept on one line; one more character forces a fold.
std::string A64(char c) {
  return std::string(64, c);
}

// The float cases show the rule: at most 16 significant digits, padded to exactly 18 decimals.
// 0.1f is 0.10000000149011611938… as a double, cut to 0.1000000014901161 and padded to
// 0.100000001490116100. 123456789012345678 keeps 1234567890123457 and ends in 00. 1e-20 has no
// digit within 18 decimals and prints as zero.
const TValueCase kValueCases[] = {
    {"integer", [](TValues& v) { v.I = -5; }, "  I = -5\n"},
    {"int64", [](TValues& v) { v.I = INT64_MIN; }, "  I = -9223372036854775808\n"},
    {"boolean", [](TValues& v) { v.B = true; }, "  B = True\n  AlwaysL.Strings = ()\n  AlwaysS = ''\n"},
    {"enumeration", [](TValues& v) { v.E = TMode::Auto; }, "  E = Auto\n"},
    {"half", [](TValues& v) { v.D = 0.5; }, "  D = 0.500000000000000000\n"},
    {"two and a half", [](TValues& v) { v.D = 2.5; }, "  D = 2.500000000000000000\n"},
    {"negative", [](TValues& v) { v.D = -1.25; }, "  D = -1.250000000000000000\n"},
    {"single keeps 16 digits", [](TValues& v) { v.F = 0.1f; }, "  F = 0.100000001490116100\n"},
    {"single 0.7", [](TValues& v) { v.F = 0.7f; }, "  F = 0.699999988079071000\n"},
    {"double 0.1", [](TValues& v) { v.D = 0.1; }, "  D = 0.100000000000000000\n"},
    {"two thirds", [](TValues& v) { v.D = 2.0 / 3.0; }, "  D = 0.666666666666666600\n"},
    {"rounded at 18 decimals", [](TValues& v) { v.D = 1.234567890123456789e-5; },
     "  D = 0.000012345678901235\n"},
    {"below the last decimal", [](TValues& v) { v.D = 1e-20; }, "  D = 0.000000000000000000\n", false},
    {"negative below the last decimal", [](TValues& v) { v.D = -1e-20; }, "  D = 0.000000000000000000\n",
     false},
    {"carry into the integer part", [](TValues& v) { v.D = 0.9999999999999999999; },
     "  D = 1.000000000000000000\n"},
    {"large", [](TValues& v) { v.D = 1e17; }, "  D = 100000000000000000.000000000000000000\n"},
    {"large, 16 digits", [](TValues& v) { v.D = 123456789012345678.0; },
     "  D = 123456789012345700.000000000000000000\n"},
    {"quote", [](TValues& v) { v.S = "abc'def"; }, "  S = 'abc'#39'def'\n"},
    {"only a quote", [](TValues& v) { v.S = "'"; }, "  S = #39\n"},
    {"control characters", [](TValues& v) { v.S = "a\r\nb"; }, "  S = 'a'#13#10'b'\n"},
    {"code 127 is printable", [](TValues& v) { v.S = "\x7f"; }, "  S = '\x7f'\n"},
    {"latin", [](TValues& v) { v.S = "\xC3\xA9t\xC3\xA9"; }, "  S = #233't'#233\n"},
    {"euro", [](TValues& v) { v.S = "\xE2\x82\xAC"; }, "  S = #8364\n"},
    {"outside the BMP", [](TValues& v) { v.S = "\xF0\x9F\x98\x80"; }, "  S = #55357#56832\n"},
    {"invalid UTF-8", [](TValues& v) { v.S = "a\xFF"; }, "  S = 'a'#65533\n"},
    {"64 characters on the line", [](TValues& v) { v.S = A64('x'); }, "  S = '" + A64('x') + "'\n"},
    {"65 characters folded", [](TValues& v) { v.S = A64('x') + "y"; },
     "  S = \n    '" + A64('x') + "' +\n    'y'\n"},
    {"folding counts characters, not codes", [](TValues& v) { v.S = std::string(63, 'x') + "''"; },
     "  S = \n    '" + std::string(63, 'x') + "'#39 +\n    #39\n"},
    {"string list",
     [](TValues& v) {
       // An empty entry is written as '' on its own line, and a quote inside a run as 'b'#39'c'.
       v.L = {"a", "", "b'c"};
     },
     "  L.Strings = (\n    'a'\n    ''\n    'b'#39'c')\n"},
    {"long string in a list",
     [](TValues& v) {
       // A list entry longer than 64 characters is folded like a property string, its continuation
       // at the entry's own indentation.
       v.L = {A64('x') + "y", "z"};
     },
     "  L.Strings = (\n    '" + A64('x') + "' +\n    'y'\n    'z')\n"},
    {"byte", [](TValues& v) { v.Byte = 255; }, "  Byte = 255\n"},
};

// The lines of the string cases are built at run time; keep them alive.
TEST(ComponentText, WritesEveryValueSyntax) {
  for (const TValueCase& c : kValueCases) {
    SCOPED_TRACE(c.name);
    TValues v;
    c.set(v);
    // The string cases show the escaping. A quote leaves the run as #39. Controls and non-ASCII
    // characters become decimal UTF-16 codes, with a character outside the BMP as two surrogate
    // codes. Invalid UTF-8 becomes #65533. Folding counts written characters, so the 63 x's plus
    // one #39 fill the first line.
    EXPECT_EQ(Body(v), Crlf(c.lines));
    // And reads it back to the same text (a value below the last decimal reads as 0).
    TValues back;
    // Reading the written text and writing again must give the same text. The two
    // below-the-last-decimal cases are skipped: their D reads back as 0, is then left out as
    // default, and the texts differ.
    ReadComponentText(WriteComponentText(v), back);
    if (c.exact) {
      EXPECT_EQ(WriteComponentText(back), WriteComponentText(v));
    }
  }
}

TEST(ComponentText, ReadsValuesBackExactly) {
  TValues v;
  v.I = INT64_MAX;
  v.B = true;
  v.D = -123.25;
  v.F = 0.1f;
  // Mixes quotes written as codes, a surrogate pair, a long plain run and trailing controls, so
  // folding must split between runs and codes without losing any of them.
  v.S = std::string(200, '\'') + "\xF0\x9F\x98\x80" + std::string(130, 'q') + "\r\n\t";
  v.E = TMode::On;
  // The 129 '#' characters sit inside a quoted run, so they are plain text rather than character
  // codes, and the entry is folded.
  v.L = {"", std::string(129, '#'), "x"};
  // B is true, so AlwaysS is written as '' even though it is empty.
  v.AlwaysS = "";
  v.Byte = 7;
  TValues back;
  ReadComponentText(WriteComponentText(v), back);
  EXPECT_EQ(back.I, v.I);
  EXPECT_EQ(back.B, v.B);
  // Exact equality: 16 significant digits must be enough to restore the same double, and the same
  // float for 0.1f.
  EXPECT_EQ(back.D, v.D);
  EXPECT_EQ(back.F, v.F);
  EXPECT_EQ(back.S, v.S);
  EXPECT_EQ(back.E, v.E);
  EXPECT_EQ(back.L, v.L);
  EXPECT_EQ(back.Byte, v.Byte);
}

// Random trees: whatever is written reads back to objects that write the same text.
class TRandomTree {
 public:
  // Each seed rebuilds the same tree, and SCOPED_TRACE in the test reports the seed of a failure.
  explicit TRandomTree(uint32_t aSeed) : fRandom(aSeed) {}

  // Only some fields get random values. The others stay at their start values, so both written and
  // omitted defaults occur in each tree.
  void Fill(TSampleData& aData) {
    aData.left = Int();
    aData.top = Int();
    aData.AutoConnect = Pick(2) == 1;
    aData.StyleFile = Text();
    // Pick(4) gives 0 to 3 servers, and an empty ServerList when it gives 0.
    for (int s = Pick(4); s > 0; --s) {
      TSampleServer& server = aData.ServerList.Add().Server();
      server.SetServerName(Text());
      server.ClientName = Text();
      server.KeepAlive = Int();
      server.Protocol = static_cast<TSampleProtocol>(Pick(3));
      for (int i = Pick(4); i > 0; --i) server.Params.push_back(Text());
      // Changes the server's group default DeadBand, which has a Default, so it is written only
      // when the draw is non-zero.
      server.OPCGroupDefault.DeadBand = Single();
      server.Password = Text();
      for (int g = Pick(3); g > 0; --g) {
        TSampleGroup& group = server.OPCGroups.Add();
        group.Name = Text();
        group.IsActive = Pick(2) == 1;
        group.DeadBand = Single();
        group.DefaultItem.IsActive = Pick(2) == 1;
        group.DefaultItem.AccessPath = Text();
        // Two 32-bit draws make the 64-bit Tag, so it reaches values that an int32 could not hold.
        group.Tag = static_cast<int64_t>(fRandom()) << 32 | fRandom();
        for (int i = Pick(3); i > 0; --i) {
          TSampleItem& item = group.OPCItems.Add();
          item.ItemID = Text();
          item.AccessPath = Text();
          // Pick(9) covers every TSampleType enumerator.
          item.RequestDatatype = static_cast<TSampleType>(Pick(9));
        }
      }
    }
  }

 private:
  // Returns 0 to aCount - 1. aCount must be positive, and every caller passes a constant of at
  // least 2.
  int Pick(int aCount) { return static_cast<int>(fRandom() % static_cast<uint32_t>(aCount)); }
  // Reinterprets the full 32-bit draw, so negative values and both extremes can occur.
  int32_t Int() { return static_cast<int32_t>(fRandom()); }
  float Single() {
    // Any finite float from 1e-8 up, or 0: with 18 decimals, smaller magnitudes keep fewer
    // digits than a float needs.
    for (;;) {
      // A random bit pattern covers every sign and exponent. Non-finite patterns are drawn again
      // because the writer throws on them.
      const uint32_t bits = fRandom();
      float f;
      std::memcpy(&f, &bits, sizeof f);
      // At 1e-8 the 18 decimals still hold 10 significant digits, enough for the 9 a float needs
      // to read back to the same value.
      if (std::isfinite(f) && (f == 0 || std::fabs(f) >= 1e-8f)) return f;
    }
  }
  // Text of every kind of character: printable, quotes, controls, Latin-1, the BMP and beyond.
  std::string Text() {
    // The NUL entry is built with an explicit length, since a plain literal would end before it.
    static const std::string_view kOthers[] = {"'",
                                               "\x01",
                                               "\r",
                                               "\n",
                                               std::string_view("\0", 1),
                                               "\x1f",
                                               "\x7f",
                                               "\xC3\xA9",
                                               "\xC2\x80",
                                               "\xE2\x82\xAC",
                                               "\xEF\xBF\xBF",
                                               "\xF0\x9F\x98\x80",
                                               "\xF4\x8F\xBF\xBF"};
    std::string s;
    // One text in five is up to 299 characters, long enough to fold over several lines; the rest
    // stay under 20.
    const int n = Pick(5) == 0 ? Pick(300) : Pick(20);
    for (int i = 0; i < n; ++i) {
      if (Pick(2) == 0) {
        // 32 + Pick(96) gives codes 32 to 127, so the printable range and code 127 both occur.
        s += static_cast<char>(32 + Pick(96));
      } else {
        const int k = Pick(static_cast<int>(std::size(kOthers)));
        s += kOthers[k];
      }
    }
    return s;
  }

  // A fixed algorithm with a fixed seed, so a tree is the same on every run and platform.
  std::mt19937 fRandom;
};

TEST(ComponentText, RandomTreesRoundTrip) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    TSampleData data;
    TRandomTree(seed).Fill(data);
    const std::string text = WriteComponentText(data);
    TSampleData back;
    ReadComponentText(text, back);
    // Text identity is checked first. ASSERT stops the test at the first seed that breaks it.
    ASSERT_EQ(WriteComponentText(back), text);
    // Strings and floats come back exactly, not only their text.
    ASSERT_EQ(back.ServerList.Count(), data.ServerList.Count());
    for (std::size_t i = 0; i < data.ServerList.Count(); ++i) {
      const TSampleServer& a = data.ServerList[i].Server();
      const TSampleServer& b = back.ServerList[i].Server();
      EXPECT_EQ(a.ServerName(), b.ServerName());
      EXPECT_EQ(a.Params, b.Params);
      EXPECT_EQ(a.OPCGroupDefault.DeadBand, b.OPCGroupDefault.DeadBand);
      ASSERT_EQ(a.OPCGroups.Count(), b.OPCGroups.Count());
      for (std::size_t g = 0; g < a.OPCGroups.Count(); ++g) {
        EXPECT_EQ(a.OPCGroups[g].DeadBand, b.OPCGroups[g].DeadBand);
        EXPECT_EQ(a.OPCGroups[g].Tag, b.OPCGroups[g].Tag);
      }
    }
  }
}

TEST(ComponentText, FloatTextRefusesNonFiniteValues) {
  // ComponentFloatText formats a number as the property lines do. NaN and infinity have no text,
  // so it throws.
  EXPECT_THROW(ComponentFloatText(std::numeric_limits<double>::quiet_NaN()), EVaroError);
  EXPECT_THROW(ComponentFloatText(-std::numeric_limits<double>::infinity()), EVaroError);
  TValues v;
  v.D = std::numeric_limits<double>::infinity();
  // WriteComponentText passes that error on rather than writing the property.
  EXPECT_THROW(WriteComponentText(v), EVaroError);
  // The largest double and float still have a text the reader takes back.
  v.D = -std::numeric_limits<double>::max();
  v.F = std::numeric_limits<float>::max();
  TValues back;
  ReadComponentText(WriteComponentText(v), back);
  EXPECT_EQ(WriteComponentText(back), WriteComponentText(v));
  EXPECT_EQ(back.F, std::numeric_limits<float>::max());
  // -DBL_MAX has 309 integer digits, 16 significant ones then 293 zeros. FLT_MAX has 39. Each is
  // followed by the fixed 18 decimals.
  EXPECT_EQ(Body(back),
            Crlf("  D = -1797693134862315" + std::string(293, '0') +
                 ".000000000000000000\n  F = 340282346638528900000000000000000000000.000000000000000000\n"));
}

TEST(ComponentText, ReaderToleratesLayoutAndCaseButNotSyntax) {
  // LF line ends, other indentation, blank lines, blanks around "=", any case of names and
  // identifiers, '' inside a quoted run, a string continued from the property line.
  const std::string text =
      "OBJECT tsampledata\n"
      "LEFT=7\n"
      "\n"
      "        autoconnect   =   true   \n"
      "stylefile = 'it''s' + \n"
      "  #33\n"
      "serverlist = <\n"
      "ITEM\n"
      "server.protocol = COXML\n"
      "server.params.strings = ()\n"
      "END>\n"
      "END\n";
  TSampleData data;
  // The text mixes the layouts listed above; all of it must be accepted.
  ReadComponentText(text, data);
  EXPECT_EQ(data.left, 7);
  EXPECT_TRUE(data.AutoConnect);
  // 'it''s' gives it's through a doubled quote inside the run, and the #33 continued from the
  // property line adds the last character.
  EXPECT_EQ(data.StyleFile, "it's!");
  ASSERT_EQ(data.ServerList.Count(), 1u);
  // COXML matches coXML because identifiers are compared without case.
  EXPECT_EQ(data.ServerList[0].Server().Protocol, TSampleProtocol::coXML);
}

TEST(ComponentText, ReadsTheTextOfABaseClass) {
  TSampleServer server;
  server.SetServerName("opc.tcp://x");
  TSampleDAClient client;
  // Only the class name in the header is renamed. Every TSampleServer-only field is at its empty
  // default and so absent, leaving lines the base class knows.
  ReadComponentText(ReplaceAll(WriteComponentText(server), "TSampleServer", "TSampleDAClient"), client);
  EXPECT_EQ(client.ServerName(), "opc.tcp://x");
  // A derived class's text is not read into its base.
  EXPECT_THROW(ReadComponentText(WriteComponentText(server), client), EComponentTextError);
}

TEST(ComponentText, ReplacesCollectionsAndKeepsWhatWasReadBeforeAnError) {
  TSampleData data;
  // This existing item must be replaced, not kept: reading a collection clears it before the first
  // item.
  data.ServerList.Add().Server().Caption = "old";
  const std::string text =
      "object TSampleData\n"
      "  ServerList = <\n"
      "    item\n"
      "      Server.Caption = 'one'\n"
      "    end\n"
      "    item\n"
      "      Server.Caption = 'two'\n"
      "    end\n"
      "    item\n"
      "      Server.Caption = 3\n"
      "    end>\n"
      "end\n";
  try {
    ReadComponentText(text, data);
    FAIL() << "accepted";
  } catch (const EComponentTextError& e) {
    EXPECT_EQ(e.Line(), 10);
  }
  // The third item was already added when its bad line came, so it stays; the first two read items
  // have taken the old item's place.
  ASSERT_EQ(data.ServerList.Count(), 3u);
  EXPECT_EQ(data.ServerList[0].Server().Caption, "one");
  EXPECT_EQ(data.ServerList[1].Server().Caption, "two");
}

struct TBadCase {
  const char* name;
  std::string text;
  // The line the error must name, counted from 1.
  int line;
  const char* problem;  // a part of the message
};

const std::string kHead = "object TSampleData\n";
const std::string kServer = kHead + "  ServerList = <\n    item\n";                 // the next line is 4
const std::string kGroup = kServer + "      Server.OPCGroups = <\n        item\n";  // the next is 6
const std::string kItem = kGroup + "          OPCItems = <\n            item\n";    // the next is 8

const TBadCase kBadCases[] = {
    {"empty text", "", 1, "unexpected end of text, 'object' and the class name expected"},
    {"only blanks", "  \n\n  ", 3, "unexpected end of text"},
    {"no object", "objekt TSampleData\nend\n", 1,
     "'object' and the class name expected, found 'objekt TSampleData'"},
    {"no class", "object\nend\n", 1, "'object' and the class name expected"},
    {"bad class name", "object T-1\nend\n", 1, "class name expected, found 'T-1'"},
    {"other class", "object TValues\nend\n", 1, "class TSampleData expected, found 'TValues'"},
    {"no end", kHead + "  left = 1\n", 2, "unexpected end of text, 'end' expected"},
    {"text after end", kHead + "end\nend\n", 3, "text after the final 'end': 'end'"},
    {"end> at the root", kHead + "end>\n", 2, "'end>' outside a collection"},
    {"no equals sign", kHead + "  left 5\nend\n", 2, "property line or 'end' expected, found 'left 5'"},
    {"bad name", kHead + "  1eft = 1\nend\n", 2, "invalid property name '1eft'"},
    {"empty name part", kHead + "  Server..x = 1\nend\n", 2, "invalid property name 'Server..x'"},
    {"unknown property", kHead + "  lefty = 1\nend\n", 2, "unknown property lefty (class TSampleData)"},
    {"given twice", kHead + "  left = 1\n  LEFT = 2\nend\n", 3, "property LEFT given twice"},
    {"word for integer", kHead + "  left = abc\nend\n", 2, "integer expected for left, found 'abc'"},
    {"string for integer", kHead + "  left = '5'\nend\n", 2, "integer expected for left"},
    {"float for integer", kHead + "  left = 1.5\nend\n", 2, "integer expected for left, found '1.5'"},
    {"nothing for integer", kHead + "  left = \nend\n", 2, "integer expected for left, found ''"},
    {"plus sign", kHead + "  left = +5\nend\n", 2, "integer expected"},
    {"int32 overflow", kHead + "  left = 2147483648\nend\n", 2, "value '2147483648' out of range for left"},
    {"int64 overflow", kHead + "  left = -99999999999999999999\nend\n", 2, "out of range for left"},
    {"not a Boolean", kHead + "  AutoConnect = yes\nend\n", 2, "True or False expected for AutoConnect"},
    {"number for string", kHead + "  StyleFile = 5\nend\n", 2, "string expected for StyleFile, found '5'"},
    {"unterminated string", kHead + "  StyleFile = 'abc\nend\n", 2, "unterminated string"},
    {"lone #", kHead + "  StyleFile = #\nend\n", 2, "character code expected after '#'"},
    {"hex code", kHead + "  StyleFile = #$41\nend\n", 2, "character code expected after '#'"},
    {"code beyond 16 bits", kHead + "  StyleFile = #65536\nend\n", 2, "character code out of range"},
    {"code with many digits", kHead + "  StyleFile = #0000000065\nend\n", 2, "character code out of range"},
    {"unpaired surrogate", kHead + "  StyleFile = #55357'x'\nend\n", 2, "unpaired surrogate #55357"},
    {"text after a string", kHead + "  StyleFile = 'a' b\nend\n", 2, "unexpected 'b' after a string"},
    {"blank between runs", kHead + "  StyleFile = 'a' #39\nend\n", 2, "unexpected '#39' after a string"},
    {"')' after a string", kHead + "  StyleFile = 'a')\nend\n", 2, "unexpected ')' after a string"},
    {"'+' then end", kHead + "  StyleFile = 'a' +\nend\n", 3, "string expected, found 'end'"},
    {"'+' at the end of text", kHead + "  StyleFile = 'a' +\n", 2,
     "unexpected end of text, string after '+' expected"},
    {"long string missing", kHead + "  StyleFile = \n  left = 1\nend\n", 3,
     "string expected, found 'left = 1'"},
    {"tab", kHead + "\tleft = 1\nend\n", 2, "control character (code 9)"},
    {"lone CR", kHead + "  left = 1\r  top = 2\nend\n", 2, "control character (code 13)"},
    {"NUL", kHead + std::string("  left = 1\0\n", 12) + "end\n", 2, "control character (code 0)"},
    {"non-ASCII", kHead + "  StyleFile = '\xC3\xA9'\nend\n", 2, "character code 195 is not 7-bit ASCII"},
    {"line too long", kHead + "  StyleFile = '" + std::string(5000, 'x') + "'\nend\n", 2,
     "line longer than 4096 characters"},
    {"'<' missing", kHead + "  ServerList = 5\nend\n", 2, "'<' expected for ServerList, found '5'"},
    {"'<<'", kHead + "  ServerList = <<\nend\n", 2, "'<' expected for ServerList"},
    {"'item' missing", kHead + "  ServerList = <\n  end>\nend\n", 3,
     "'item' expected in ServerList, found 'end>'"},
    {"'>' missing", kServer + "    end\nend\n", 5, "'item' expected in ServerList, found 'end'"},
    {"collection not closed", kServer + "    end\n", 4, "unexpected end of text, 'item' expected"},
    {"item not closed", kServer, 3, "unexpected end of text, 'end' expected"},
    {"'>' on its own line", kServer + "    end\n  >\nend\n", 5, "'item' expected in ServerList, found '>'"},
    {"sub-object given a value", kServer + "      Server = 5\n", 4, "property Server is an object"},
    {"unknown sub-property", kServer + "      Server.Nope = 1\n", 4,
     "unknown property Server.Nope (class TSampleServer)"},
    {"dotted scalar", kHead + "  left.x = 1\nend\n", 2, "property left has no sub-properties"},
    {"string list without Strings", kServer + "      Server.Params = (\n", 4,
     "string list Server.Params must be given as Server.Params.Strings"},
    {"string list, other suffix", kServer + "      Server.Params.Lines = (\n", 4,
     "must be given as Server.Params.Strings"},
    {"string list without '('", kServer + "      Server.Params.Strings = 'a'\n", 4,
     "'(' expected for Server.Params, found ''a''"},
    {"')' on its own line", kServer + "      Server.Params.Strings = (\n        'a'\n      )\n", 6,
     "string expected in Server.Params, found ')'"},
    {"string list not closed", kServer + "      Server.Params.Strings = (\n        'a'\n", 5,
     "unexpected end of text, string or ')' expected"},
    {"unknown identifier", kServer + "      Server.Protocol = coFOO\n", 4,
     "unknown identifier 'coFOO' of TSampleProtocol for Server.Protocol"},
    {"ordinal for enumeration", kServer + "      Server.Protocol = 2\n", 4,
     "identifier of TSampleProtocol expected"},
    {"event", kServer + "      Server.OnConnect = DoConnect\n", 4, "property Server.OnConnect is an event"},
    {"read-only property", kItem + "              Value = 'x'\n", 8, "property Value is read only"},
    {"float syntax: exponent", kGroup + "          DeadBand = 1e5\n", 6,
     "number expected for DeadBand, found '1e5'"},
    {"float syntax: no decimals", kGroup + "          DeadBand = 1.\n", 6, "number expected for DeadBand"},
    {"float syntax: comma", kGroup + "          DeadBand = 1,5\n", 6, "number expected for DeadBand"},
    {"float beyond single range", kGroup + "          DeadBand = 1" + std::string(40, '0') + ".0\n", 6,
     "out of range for DeadBand"},
    {"float beyond double range", kGroup + "          DeadBand = 1" + std::string(400, '0') + ".0\n", 6,
     "out of range for DeadBand"},
    {"enumeration in an item", kItem + "              RequestDatatype = vtFOO\n", 8,
     "unknown identifier 'vtFOO' of TSampleType for RequestDatatype"},
    {"nested object keyword", kHead + "  object TSampleItem\nend\n", 2, "property line or 'end' expected"},
};

TEST(ComponentText, RefusesMalformedTextNamingLineAndProblem) {
  for (const TBadCase& c : kBadCases) {
    SCOPED_TRACE(c.name);
    TSampleData data;
    try {
      ReadComponentText(c.text, data);
      ADD_FAILURE() << "accepted";
    } catch (const EComponentTextError& e) {
      // The line is checked exactly, while the problem only has to contain the given part.
      EXPECT_EQ(e.Line(), c.line) << e.what();
      EXPECT_NE(e.Problem().find(c.problem), std::string::npos) << e.what();
      // what() is built as 'Line N: ' followed by Problem(), so either part can be shown on its
      // own.
      EXPECT_EQ(std::string(e.what()), "Line " + IntToStr(e.Line()) + ": " + e.Problem());
    }
  }
}

// A collection that takes two items and a setter that refuses some values, as a client's
// own rules would.
class TRefusing : public TPublished {
 public:
  VARO_PUBLISHED();
  // A hand-written collection. The reader adds entries through AddPublishedItem, and a refusal of
  // the third entry becomes the error of that 'item' line.
  class TTwoLeaves : public TPublishedCollection {
   public:
    std::size_t PublishedCount() const override { return fItems.size(); }
    const TPublished& PublishedItem(std::size_t aIndex) const override { return *fItems.at(aIndex); }
    TPublished& AddPublishedItem() override {
      if (fItems.size() == 2) throw EVaroError("no room for a third item");
      return *fItems.emplace_back(std::make_unique<TRefusing>());
    }
    void ClearPublishedItems() override { fItems.clear(); }
    std::vector<std::unique_ptr<TRefusing>> fItems;
  };
  const std::string& Name() const { return fName; }
  // Refuses an empty name, so a Name = '' line fails with this text, prefixed by line and
  // property.
  void SetName(const std::string& aName) {
    if (aName.empty()) throw EVaroError("Not possible if connected to OPC server");
    fName = aName;
  }
  std::unique_ptr<TTwoLeaves> fLeaves = std::make_unique<TTwoLeaves>();

 private:
  std::string fName = "x";
};

const TPublishedClass& TRefusing::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TRefusing>("TRefusing", [](auto& d) {
    d.Property("Name", &TRefusing::Name, &TRefusing::SetName);
    // The collection is reached through an accessor rather than as a field.
    d.Collection(
        "Leaves", [](auto& c) -> auto& { return *c.fLeaves; });
  });
  return cls;
}

TEST(ComponentText, RefusalsOfTheObjectsNameTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"object TRefusing\nName = ''\nend\n", "Line 2: Name: Not possible if connected to OPC server"},
      {"object TRefusing\nLeaves = <\nitem\nend\nitem\nend\nitem\nend>\nend\n",
       "Line 7: Leaves: no room for a third item"},
      {"object TRefusing\nLeaves = <\nitem\nName = ''\nend>\nend\n",
       "Line 4: Name: Not possible if connected to OPC server"},
  };
  for (const auto& [text, message] : cases) {
    TRefusing r;
    try {
      ReadComponentText(text, r);
      ADD_FAILURE() << "accepted " << text;
    } catch (const EComponentTextError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// A tree of any depth.
class TNode : public TPublished {
 public:
  VARO_PUBLISHED();
  int32_t Level = 0;
  TOwnedCollection<TNode> Children;
};

const TPublishedClass& TNode::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TNode>("TNode", [](auto& d) {
    d.Field("Level", &TNode::Level);
    d.Field("Children", &TNode::Children);
  });
  return cls;
}

std::string NestedText(int aLevels) {
  std::string text = "object TNode\n";
  for (int i = 0; i < aLevels; ++i) text += "Children = <\nitem\n";
  for (int i = 0; i < aLevels; ++i) text += "end>\n";
  return text + "end\n";
}

TEST(ComponentText, NestingIsCapped) {
  TNode ok;
  // kMaxDepth - 1 nested levels still read, and the walk below counts them.
  ReadComponentText(NestedText(kMaxDepth - 1), ok);
  TNode* deepest = &ok;
  int levels = 0;
  while (deepest->Children.Count() == 1) {
    deepest = &deepest->Children[0];
    ++levels;
  }
  EXPECT_EQ(levels, kMaxDepth - 1);
  // A tree the reader accepted can be written.
  EXPECT_NO_THROW(WriteComponentText(ok));

  TNode deep;
  try {
    ReadComponentText(NestedText(kMaxDepth), deep);
    FAIL() << "accepted";
  } catch (const EComponentTextError& e) {
    EXPECT_EQ(e.Line(), 2 * kMaxDepth) << e.what();
    EXPECT_NE(e.Problem().find("nested deeper than 32"), std::string::npos);
  }
  // The writer does not produce what the reader refuses.
  deepest->Children.Add().Children.Add();
  EXPECT_THROW(WriteComponentText(ok), EVaroError);

  // A key of too many parts.
  std::string key = "Level";
  // kMaxDepth prefixes give a key of kMaxDepth + 1 parts.
  for (int i = 0; i < kMaxDepth; ++i) key = "X." + key;
  TNode n;
  EXPECT_THROW(ReadComponentText("object TNode\n" + key + " = 1\nend\n", n), EComponentTextError);
}

// Records the loading calls.
class TLoadLog : public TPublished {
 public:
  VARO_PUBLISHED();
  TLoadLog() = default;
  explicit TLoadLog(std::string aName, std::vector<std::string>* aLog)
      : fName(std::move(aName)), fLog(aLog) {}
  void BeginLoad() override { fLog->push_back("begin " + fName); }
  // Logs 'end' or 'abort' according to aComplete, so the log shows whether each load finished.
  void EndLoad(bool aComplete) override { fLog->push_back((aComplete ? "end " : "abort ") + fName); }
  int32_t Value = 0;
  // Must be set before reading any text that names Sub, since its accessor dereferences it.
  std::unique_ptr<TLoadLog> fSub;
  std::string fName;
  std::vector<std::string>* fLog = nullptr;
};

const TPublishedClass& TLoadLog::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TLoadLog>("TLoadLog", [](auto& d) {
    d.Field("Value", &TLoadLog::Value);
    d.Object(
        "Sub", [](auto& c) -> auto& { return *c.fSub; });
  });
  return cls;
}

TEST(ComponentText, SubObjectsFinishLoadingBeforeTheirParent) {
  std::vector<std::string> log;
  TLoadLog root("root", &log);
  root.fSub = std::make_unique<TLoadLog>("sub", &log);
  root.fSub->fSub = std::make_unique<TLoadLog>("subsub", &log);
  // Sub.Sub.Value comes first, yet each object ends only after the whole text. Loads begin from
  // the outside in and end from the inside out.
  ReadComponentText("object TLoadLog\nSub.Sub.Value = 1\nSub.Value = 2\nValue = 3\nend\n", root);
  EXPECT_EQ(log, (std::vector<std::string>{"begin root", "begin sub", "begin subsub", "end subsub", "end sub",
                                           "end root"}));
  EXPECT_EQ(root.fSub->fSub->Value, 1);

  log.clear();
  EXPECT_THROW(ReadComponentText("object TLoadLog\nSub.Value = 2\nValue = x\nend\n", root),
               EComponentTextError);
  EXPECT_EQ(log, (std::vector<std::string>{"begin root", "begin sub", "abort sub", "abort root"}));
}

TEST(ComponentText, FilesAreReplacedWholeAndSizeIsCapped) {
  test::TempDir dir("component-text");
  const auto file = dir.Path("Varo_UA.dat");
  TSampleData data;
  FillSample(data);
  // Saving writes the same bytes as WriteComponentText.
  SaveComponentFile(file, data);
  EXPECT_EQ(dir.Text("Varo_UA.dat"), Crlf(kSampleText));
  data.ServerList.Clear();
  SaveComponentFile(file, data);
  // The second save replaces the file through a temporary file beside it, which must be gone
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("Varo_UA.dat.tmp")));
  TSampleData back;
  back.ServerList.Add();
  LoadComponentFile(file, back);
  // Loading replaces the one item that back had with the saved empty list.
  EXPECT_EQ(back.ServerList.Count(), 0u);

  EXPECT_THROW(LoadComponentFile(dir.Path("missing.dat"), back), EVaroError);
  EXPECT_THROW(SaveComponentFile(dir.Path("no/such/folder/x.dat"), data), EVaroError);
  // One byte over the limit; the size check must refuse the file before any of it is parsed.
  std::filesystem::resize_file(file, kMaxComponentFileSize + 1);
  try {
    LoadComponentFile(file, back);
    FAIL() << "accepted";
  } catch (const EComponentTextError&) {
    FAIL() << "read the text of an oversized file";
  } catch (const EVaroError& e) {
    EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace varo::core
