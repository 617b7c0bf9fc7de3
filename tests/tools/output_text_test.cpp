// SPDX-License-Identifier: MPL-2.0
// The texts varo-ua prints for values and names, without a server: a text of a server never
// breaks the tool's one line per node or adds a field to it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output_text.h"
#include "platform/variant.h"

namespace {

using varo::Variant;
using varo::tool::EscapedText;
using varo::tool::ValueText;
using namespace varo::ua;

TEST(VaroUaOutputText, EscapedText) {
  const struct {
    const char* name;
    std::string text;
    std::string out;
  } cases[] = {
      {"plain", "Valve 7", "Valve 7"},
      {"empty", "", ""},
      {"tab", "a\tb", R"(a\tb)"},
      {"line breaks", "a\r\nb\n", R"(a\r\nb\n)"},
      {"backslash", R"(C:\temp\n)", R"(C:\\temp\\n)"},
      {"NUL", std::string("a\0b", 3), R"(a\0b)"},
      {"quotes and UTF-8 stay", "\"x\" \xC3\xBC \xC2\xA0 \xE2\x82\xAC",
       "\"x\" \xC3\xBC \xC2\xA0 \xE2\x82\xAC"},
      {"ESC sequences", "\x1B[31mred\x1B[0m \x1B]0;title\x07", R"(\x1B[31mred\x1B[0m \x1B]0;title\x07)"},
      {"other C0 controls and DEL", "\x01\x08\x0B\x0C\x1F\x7F", R"(\x01\x08\x0B\x0C\x1F\x7F)"},
      {"C1 controls",
       "a\xC2\x80-\xC2\x9B"
       "2J-\xC2\x9F",
       R"(a\u0080-\u009B2J-\u009F)"},
      {"invalid UTF-8",
       "a\x9B"
       "2J\xFF-\xC2",
       "a\xEF\xBF\xBD"
       "2J\xEF\xBF\xBD-\xEF\xBF\xBD"},
      {"a made-up line", "7\tGood\t\nns=2;s=Valve = 0", R"(7\tGood\t\nns=2;s=Valve = 0)"},
  };
  // SCOPED_TRACE adds the row's name to any failure, so a failing row is identified without
  // stopping the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapedText(c.text), c.out);
  }
}

// ValueText must escape string content wherever it sits inside a value: plain, in an array, as an
// XML element, localized text, a string node id, a nested variant, a data value or the type id and
// body of a structure.
TEST(VaroUaOutputText, ValueTextsStayOnTheirLine) {
  // The structure is built inside a factory, so each run gets a fresh variant holding its own
  // unique_ptr members.
  auto xmlObject = [] {
    return uaVariant(std::make_unique<uaExtensionObject>(
        std::make_unique<uaExpandedNodeId>(uaNodeId(std::string("T\t1"), 2)),
        uaXmlElement("<a>\n\t<b/>\n</a>")));
  };
  const struct {
    const char* name;
    // A factory rather than a value, so each row's variant is built only when the row is checked.
    std::function<uaVariant()> value;
    std::string out;
  } cases[] = {
      {"string", [] { return uaVariant("7\tGood\t\nns=2;s=Valve = 0"); }, R"(7\tGood\t\nns=2;s=Valve = 0)"},
      {"string with CR, backslash and NUL", [] { return uaVariant(std::string("a\r\\\0b", 5)); },
       R"(a\r\\\0b)"},
      {"plain string unchanged", [] { return uaVariant("Hello \"Varo\""); }, "Hello \"Varo\""},
      {"string array",
       [] {
         // Array elements are joined with " | ", so the empty middle element leaves two blanks
         // between the separators: "[a\tb |  | c\nd]".
         return uaVariant(std::vector<std::string>{"a\tb", "", "c\nd"});
       },
       R"([a\tb |  | c\nd])"},
      {"XML element", [] { return uaVariant::FromXmlElement("<a>\n</a>"); }, R"(<a>\n</a>)"},
      {"localized text", [] { return uaVariant(uaLocalizedText("x\ty", "")); }, R"(x\ty)"},
      {"string node id", [] { return uaVariant(uaNodeId(std::string("a\nb"), 2)); }, R"(ns=2;s=a\nb)"},
      {"string in a variant", [] { return uaVariant::CreateWrapper(std::make_unique<uaVariant>("a\tb")); },
       R"(a\tb)"},
      {"string in a data value",
       [] { return uaVariant(std::make_unique<uaDataValue>(std::make_unique<uaVariant>("a\nb"))); },
       R"(a\nb)"},
      {"XML body and type id of a structure", xmlObject, R"(ExtensionObject(ns=2;s=T\t1) <a>\n\t<b/>\n</a>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c.value() builds the row's variant at this point, and ValueText formats it.
    EXPECT_EQ(ValueText(c.value()), c.out);
  }
}

}  // namespace
