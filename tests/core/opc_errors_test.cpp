// SPDX-License-Identifier: MPL-2.0
#include "core/opc_errors.h"

#include <gtest/gtest.h>

namespace varo::core {
namespace {

// Every code of the table.
constexpr uint32_t kCodes[] = {
    0x0004000D, 0x0004000E, 0x0004000F, 0x00040200, 0x00040201, 0x00040202, 0x00040203, 0x00040303,
    0x00040404, 0x40041002, 0x40041003, 0x40041005, 0x40041006, 0x4004100E, 0x4004100F, 0x80020005,
    0x8002000A, 0x80041007, 0xC0040001, 0xC0040004, 0xC0040005, 0xC0040006, 0xC0040007, 0xC0040008,
    0xC0040009, 0xC004000A, 0xC004000B, 0xC004000C, 0xC0040010, 0xC0040011, 0xC0040203, 0xC0040204,
    0xC0040205, 0xC0040206, 0xC0040301, 0xC0040302, 0xC0040400, 0xC0040401, 0xC0040402, 0xC0040403,
    0xC0040405, 0xC0040406, 0xC0040407, 0xC0040408, 0xC0040409, 0xC0041001, 0xC0041004, 0xC0041008,
    0xC0041009, 0xC004100A, 0xC004100B, 0xC004100C, 0xC004100D,
};

// For each code in kCodes, the test checks three things. The name must be known. Looking the name
// up again must give back the code. The text must be non-empty and use CR LF line breaks. An
// ASSERT failure returns from the whole test, so the codes after it go unchecked.
TEST(OPCErrors, EveryCodeHasANameThatLeadsBackToIt) {
  for (uint32_t code : kCodes) {
    // Every failure in this pass of the loop is tagged with the code in hex, so the failing entry
    // can be picked out of the 53 codes.
    SCOPED_TRACE(testing::Message() << std::hex << code);
    const std::string name = OPCErrorName(code);
    ASSERT_NE(name, "E_UNKNOWN");
    // These two codes share the name "E_RANGE" with 0xC004000B, as kTexts shows. Looking up that
    // name gives 0xC004000B, so for them the round trip ends there and not at the code itself.
    const bool variantCode = code == 0x80020005 || code == 0x8002000A;
    EXPECT_EQ(OPCErrorFromName(name), variantCode ? 0xC004000Bu : code);
    // The text is empty for exactly the two shared-name codes. Every other code in the table must
    // have text.
    EXPECT_EQ(OPCErrorText(code).empty(), variantCode);
    // Line breaks are CR LF only.
    const std::string text = OPCErrorText(code);
    // Each '\r' must be followed by '\n' and each '\n' preceded by '\r'. For example, "a\r\nb"
    // passes, while "a\nb" fails at index 1 and "a\rb" fails at index 1.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        EXPECT_EQ(text.substr(i, 2), "\r\n");
      }
      if (text[i] == '\n') {
        EXPECT_TRUE(i > 0 && text[i - 1] == '\r');
      }
    }
  }
}

// One expected row of the table: the code, the exact name and the exact text.
struct TTextCase {
  uint32_t code;
  const char* name;
  const char* text;
};

// The texts are compared byte for byte, including their spelling and any missing final period. Any
// change to a table text has to be copied here word for word.
constexpr TTextCase kTexts[] = {
    {0x0004000D, "S_UNSUPPORTEDRATE",
     "The server does not support the requested data rate\r\nbut will use the closest available rate."},
    {0x0004000E, "S_CLAMP", "A value passed to WRITE was accepted but the output was clamped."},
    {0x0004000F, "S_INUSE",
     "The operation cannot be completed because the\r\nobject still has references that exist."},
    {0x00040200, "S_ALREADYACKED", "The condition has already been acknowleged."},
    {0x00040404, "S_DATAQUEUEOVERFLOW",
     "Not every detected change has been returned since the server's buffer reached its limit and had to "
     "purge "
     "out the oldest data."},
    {0x4004100E, "S_INSERTED", "The requested insert occured."},
    {0x80020005, "E_RANGE", ""},
    {0x8002000A, "E_RANGE", ""},
    {0x80041007, "W_NOFILTER", "The server does not support this filter."},
    {0xC0040004, "E_BADTYPE",
     "The server cannot convert the data between the\r\nrequested data type and the canonical data"},
    {0xC0040008, "E_INVALIDITEMNAME", "The item definition doesn't conform to the server's syntax."},
    {0xC0040009, "E_INVALIDFILTER", "The filter string was not valid"},
    {0xC004000B, "E_RANGE", "The value was out of range."},
    {0xC0040203, "E_INVALIDPID", "The server does not recognise the passed property ID."},
    {0xC0040204, "E_INVALIDTIME", "invalid time format."},
    {0xC0040302, "E_LOW_IMPERS_LEVEL",
     "OPC Security: Server requires higher impersonation level to access secured data."},
    {0xC0040408, "E_WRITEONLY", "The item is write only and cannot be read or returned in a Write response"},
    {0xC004100D, "E_NODATAEXISTS", "The server has no value for the specified time and item ID."},
};

TEST(OPCErrors, NamesAndTextsAreThoseOfTheTable) {
  for (const TTextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OPCErrorName(c.code), c.name);
    EXPECT_EQ(OPCErrorText(c.code), c.text);
  }
}

// Codes outside the table get "E_UNKNOWN" and an empty string, including 0 and all bits set.
// 0xC0040002 lies between the table entries 0xC0040001 and 0xC0040004, so a nearest-match or range
// lookup would fail here.
TEST(OPCErrors, UnknownCodesHaveTheUnknownNameAndNoText) {
  for (uint32_t code : {0u, 1u, 0x12345678u, 0xC0040002u, 0x80004005u, 0xFFFFFFFFu}) {
    EXPECT_EQ(OPCErrorName(code), "E_UNKNOWN");
    EXPECT_EQ(OPCErrorText(code), "");
  }
}

// The lookup is case-sensitive and does not trim spaces. An empty name gives 0, and any other
// unmatched name gives 1, including "E_UNKNOWN" itself. Several names can lead to one code, for
// example both item-name spellings map to 0xC0040007.
TEST(OPCErrors, FromNameComparesExactly) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"", 0},
      {"E_RANGE", 0xC004000B},
      {"e_range", 1},
      {"E_UNKNOWN", 1},
      {" S_CLAMP", 1},
      {"S_CLAMP ", 1},
      {"S_CLAMP", 0x0004000E},
      {"E_UNKNOWNITEMID", 0xC0040007},
      {"E_UNKNOWN_ITEM_NAME", 0xC0040007},
      {"E_INVALIDITEMID", 0xC0040008},
      {"E_UNKNOWNPATH", 0xC004000A},
      {"E_INVALIDBRANCHNAME", 0xC0040203},
      {"W_NOFILTER", 0x80041007},
      {"E_NOINFO", 0xC0040206},
  };
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(OPCErrorFromName(name), code);
  }
}

}  // namespace
}  // namespace varo::core
