// SPDX-License-Identifier: MPL-2.0
#include "ua/security/der_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "ua/security/der.h"
#include "ua/security/security_error.h"

namespace varo::ua {
namespace {

using test::Hex;

// Each case builds one encoding with a writer function and compares its hex form from DerHex with
// a fixed string, so a wrong tag, length or content byte shows up under the case's name.
TEST(DerWriter, KnownEncodings) {
  // 300 bytes of content need a two-byte long-form length: 300 is 0x012C, so the header is 04 82
  // 01 2C.
  const ByteArray twoByteContent(300, 0xAB);
  struct Case {
    const char* name;
    ByteArray der;
    const char* hex;  // whole encoding, or its first bytes for the long ones
  } cases[] = {
      {"integer 0", DerInteger(0), "020100"},
      {"integer 127", DerInteger(127), "02017F"},
      {"integer 128", DerInteger(128), "02020080"},
      {"integer 256", DerInteger(256), "02020100"},
      {"integer -1", DerInteger(-1), "0201FF"},
      {"integer -128", DerInteger(-128), "020180"},
      {"integer -129", DerInteger(-129), "0202FF7F"},
      {"integer max", DerInteger(INT64_MAX), "02087FFFFFFFFFFFFFFF"},
      {"integer min", DerInteger(INT64_MIN), "02088000000000000000"},
      {"unsigned empty", DerUnsignedInteger({}), "020100"},
      {"unsigned leading zeros", DerUnsignedInteger(Hex("00000102")), "02020102"},
      {"unsigned top bit", DerUnsignedInteger(Hex("80FF")), "02030080FF"},
      {"oid sha256WithRSAEncryption", DerOid("1.2.840.113549.1.1.11"), "06092A864886F70D01010B"},
      {"oid domainComponent", DerOid("0.9.2342.19200300.100.1.25"), "060A0992268993F22C640119"},
      {"oid joint-iso arc above 39", DerOid("2.999.3"), "0603883703"},
      {"boolean", DerBoolean(true), "0101FF"},
      {"null", DerNull(), "0500"},
      {"utf8", DerString(0x0C, "Ä"), "0C02C384"},
      {"bit string", DerBitString(Hex("0102")), "0303000102"},
      {"bit string unused bits cleared", DerBitString(Hex("FF"), 3), "030203F8"},
      {"key usage bits 0..3", DerNamedBits({0, 1, 2, 3}), "030204F0"},
      {"named bit 0", DerNamedBits({0}), "03020780"},
      {"named bit 8", DerNamedBits({8}), "0303070080"},
      {"no named bits", DerNamedBits({}), "030100"},
      {"octet string", DerOctetString(Hex("DEAD")), "0402DEAD"},
      {"explicit [0]", DerExplicit(0, DerInteger(2)), "A003020102"},
      {"explicit [3]", DerExplicit(3, DerSequence({})), "A3023000"},
      {"implicit primitive [6]", DerImplicit(6, DerString(0x16, "x")), "860178"},
      {"implicit constructed [1]", DerImplicit(1, DerSequence({DerNull()})), "A1020500"},
      {"sequence", DerSequence({DerInteger(1), DerNull()}), "30050201010500"},
      {"set of sorted", DerSet({DerInteger(2), DerInteger(1), DerOctetString({})}),
       "3108020101020102"
       "0400"},
      {"length 127", DerOctetString(ByteArray(127, 0)), "047F00"},
      {"length 128", DerOctetString(ByteArray(128, 0)), "04818000"},
      {"length 300", DerOctetString(twoByteContent), "0482012CAB"},
      {"utc time", DerTime(EncodeDateTime({2031, 12, 13, 7, 5, 9, 600})), "170D3331313231333037303530395A"},
      {"utc time 1950", DerTime(EncodeDateTime({1950, 1, 1, 0, 0, 0, 0})), "170D3530303130313030303030305A"},
      {"generalized 2050", DerTime(EncodeDateTime({2050, 1, 1, 0, 0, 0, 0})),
       "180F32303530303130313030303030305A"},
      {"generalized 1949", DerTime(EncodeDateTime({1949, 12, 31, 23, 59, 59, 0})),
       "180F31393439313233313233353935395A"},
  };
  // Every case is checked over the length of its expected hex first; only cases whose name does
  // not start with "length" must then match in full.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hex = DerHex(c.der);
    // For short cases this prefix is the whole string, so this line and the one below agree; for
    // "length 300" only the tag, the 82 01 2C length and the first content byte AB are compared.
    EXPECT_EQ(hex.substr(0, std::string(c.hex).size()), c.hex);
    // rfind with position 0 looks only at the start of the name, so it is a starts-with test.
    if (std::string(c.name).rfind("length", 0) != 0) {
      EXPECT_EQ(hex, c.hex);
    }
  }
}

// The OIDs cover no arcs, one arc, a first arc above 2, a second arc of 40 or more under a first
// arc of 0 or 1, empty arcs, non-digits, a sign and an arc beyond 64 bits; each one must throw.
TEST(DerWriter, RejectsMalformedInput) {
  for (const char* oid : {"", "1", "3.1", "1.40", "0.40.1", "1..2", "1.2.", ".1.2", "a.b", "1.2.-3",
                          "1.2.99999999999999999999999"}) {
    SCOPED_TRACE(oid);
    EXPECT_THROW(DerOid(oid), EuaSecurityError);
  }
  // Eight unused bits would leave the last byte with no bits, and an empty bit string can have no
  // unused bits.
  EXPECT_THROW(DerBitString(Hex("01"), 8), EuaSecurityError);
  EXPECT_THROW(DerBitString({}, 1), EuaSecurityError);
  // The known encodings show DerTime switching to GeneralizedTime at 2050, so a UTCTime of 2050
  // has to be refused.
  EXPECT_THROW(DerUtcTime(EncodeDateTime({2050, 1, 1, 0, 0, 0, 0})), EuaSecurityError);
  // An empty encoding has no tag byte for the implicit tag to replace.
  EXPECT_THROW(DerImplicit(0, {}), EuaSecurityError);
}

// What the writer makes, the reader takes back: nested structures, long lengths, OIDs with
// large arcs and both time forms.
TEST(DerWriter, ReaderReadsItBack) {
  // t1 falls in the UTCTime years and t2 past 2049, so both time forms are read back; 2060-02-29
  // is also a leap day.
  const TDateTime t1 = EncodeDateTime({2026, 12, 13, 6, 55, 8, 0});
  const TDateTime t2 = EncodeDateTime({2060, 2, 29, 23, 59, 59, 0});
  const ByteArray big(1000, 0x5A);
  const ByteArray der =
      DerSequence({DerInteger(-5), DerUnsignedInteger(Hex("FF01")),
                   DerOid("1.3.6.1.4.1.99999.18446744073709551615"), DerExplicit(2, DerOctetString(big)),
                   DerTime(t1), DerTime(t2), DerString(0x16, "urn:host:Varo:UAExplorer")});
  // ReadHeader returns a reader over the sequence's content only, and ExpectEnd on the outer
  // reader checks that nothing follows the sequence.
  DERReader outer(der);
  DERReader r = outer.ReadHeader(kDerSequence);
  outer.ExpectEnd();
  ASN1Integer i;
  r.ReadInteger(i);
  EXPECT_EQ(i.ToInt(), -5);
  // DerUnsignedInteger writes FF01 with a leading zero byte, so it reads back as the positive
  // 0xFF01, not as a negative number.
  r.ReadInteger(i);
  EXPECT_EQ(i.ToInt(), 0xFF01);
  ASN1ObjectIdentifier oid;
  r.ReadOID(oid);
  // The last arc is UINT64_MAX, the largest arc a uint64_t holds, so it takes the longest base-128
  // run.
  EXPECT_EQ(DERReader::decodeOID(oid.getValue()),
            (std::vector<uint64_t>{1, 3, 6, 1, 4, 1, 99999, 18446744073709551615ull}));
  // DerExplicit wraps its content in a constructed context tag, hence true here to read tag [2]
  // back.
  DERReader tagged = r.ReadHeader(DerContextTag(2, true));
  ASN1OctetString octets;
  tagged.ReadOctetString(octets);
  EXPECT_EQ(octets.getValue(), big);
  ASN1Time time;
  r.ReadTime(time);
  EXPECT_EQ(time.Time(), t1);
  r.ReadTime(time);
  EXPECT_EQ(time.Time(), t2);
  ASN1StringType text;
  r.ReadString(text);
  EXPECT_EQ(text.ToString(), "urn:host:Varo:UAExplorer");
  // The sequence must be used up after the seven elements.
  r.ExpectEnd();
}

}  // namespace
}  // namespace varo::ua
