// SPDX-License-Identifier: MPL-2.0
// Byte-exact round trips: what the decoder reads it writes back unchanged, and what it
// cannot write back it reports (NonCanonical). Exact date-time ticks and their conversion to
// and from the float date-time.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/datetime.h"
#include "support/test_support.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/service_types.h"

namespace varo::ua {
namespace {

using test::Hex;
using test::ToHex;

// Decodes aHex as one T, returns whether the decoder reported a non-canonical form, and the
// re-encoding in aAgain.
template <class T>
bool DecodeAndEncode(const std::string& aHex, ByteArray& aAgain, size_t& aLeft) {
  const ByteArray wire = Hex(aHex);
  TuaBinaryDecoder d{ByteSpan(wire)};
  T v{};
  d.Read(v, "v");
  aLeft = d.Remaining();
  TuaBinaryEncoder e;
  e.Write(v, "v");
  aAgain = e.TakeBytes();
  return d.NonCanonical();
}

struct Exact {
  const char* name;
  std::function<bool(const std::string&, ByteArray&, size_t&)> run;
  const char* hex;
};

template <class T>
Exact Of(const char* aName, const char* aHex) {
  return {aName, &DecodeAndEncode<T>, aHex};
}

using VariantPtr = std::unique_ptr<uaVariant>;
using DataValuePtr = std::unique_ptr<uaDataValue>;
using DiagPtr = std::unique_ptr<uaDiagnosticInfo>;

// Forms that used to change on the way through: each decodes, reports nothing, and encodes
// to the same bytes.
TEST(RoundTrip, FormsThatComeBackUnchanged) {
  const Exact cases[] = {
      // A null name in namespace 2 (was read as no name, written as namespace 0).
      Of<std::unique_ptr<uaQualifiedName>>("null name in ns 2", "02 00 FF FF FF FF"),
      Of<std::unique_ptr<uaQualifiedName>>("empty name in ns 0", "00 00 00 00 00 00"),
      // Variants holding an object in its null form (the variant used to vanish).
      Of<VariantPtr>("variant of an empty localized text", "15 00"),
      Of<VariantPtr>("variant of a null qualified name", "14 00 00 FF FF FF FF"),
      Of<VariantPtr>("variant of an empty data value", "17 00"),
      Of<VariantPtr>("variant of an empty diagnostic info", "19 00"),
      Of<VariantPtr>("variant of an empty variant", "18 00"),
      // Data value time stamps at tick 0, at negative ticks and at odd ticks (tick 0 and
      // below used to be dropped; odd ticks lost up to 11 ticks).
      Of<DataValuePtr>("source time stamp tick 0", "04 00 00 00 00 00 00 00 00"),
      Of<DataValuePtr>("server time stamp -1", "08 FF FF FF FF FF FF FF FF"),
      Of<DataValuePtr>("both at odd ticks", "0C 07 3C 85 EE 72 A9 DC 01 0D 3C 85 EE 72 A9 DC 01"),
      Of<DataValuePtr>("value present but empty", "01 00"),
      // Negative string-table indexes other than -1 (used to be dropped).
      Of<DiagPtr>("symbolic id -5", "01 FB FF FF FF"),
      Of<DiagPtr>("all indexes negative", "0F FE FF FF FF FD FF FF FF FC FF FF FF 00 00 00 80"),
      Of<DiagPtr>("empty additional info", "10 00 00 00 00"),
      // Numeric node ids in a longer form than needed.
      Of<std::unique_ptr<uaNodeId>>("four-byte form of i=5", "01 00 05 00"),
      Of<std::unique_ptr<uaNodeId>>("full form of i=5", "02 00 00 05 00 00 00"),
      Of<std::unique_ptr<uaExpandedNodeId>>("expanded, empty namespace uri", "82 00 00 05 00 00 00 00 00 00 00"),
      // Null and empty strings, byte strings and arrays.
      Of<uaString>("empty string", "00 00 00 00"),
      Of<uaString>("null string", "FF FF FF FF"),
      Of<uaByteString>("empty byte string", "00 00 00 00"),
      Of<uaArray<int32_t>>("empty array", "00 00 00 00"),
      Of<uaArray<int32_t>>("null array", "FF FF FF FF"),
      Of<VariantPtr>("variant of an empty string", "0C 00 00 00 00"),
      Of<VariantPtr>("variant of an empty byte array", "83 00 00 00 00"),
      Of<VariantPtr>("variant of an empty string array", "8C 00 00 00 00"),
      Of<VariantPtr>("empty and null string elements", "8C 03 00 00 00 00 00 00 00 FF FF FF FF 00 00 00 00"),
      Of<VariantPtr>("empty byte string element", "8F 02 00 00 00 FF FF FF FF 00 00 00 00"),
      Of<std::unique_ptr<uaLocalizedText>>("empty text, null locale", "02 00 00 00 00"),
      Of<std::unique_ptr<uaLocalizedText>>("empty locale and text", "03 00 00 00 00 00 00 00 00"),
      Of<std::unique_ptr<uaExtensionObject>>("empty binary body", "00 01 01 00 00 00 00"),
      Of<VariantPtr>("variant of a DateTime at a whole millisecond", "0D 00 C0 83 ED 8A 49 DA 01"),
  };
  for (const Exact& c : cases) {
    SCOPED_TRACE(c.name);
    ByteArray again;
    size_t left = 0;
    EXPECT_FALSE(c.run(c.hex, again, left)) << "reported non-canonical";
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(ToHex(again), ToHex(Hex(c.hex)));
  }
}

// Forms the decoder accepts but does not write back the same way: it says so, and what it
// writes is a fixed point.
TEST(RoundTrip, FormsThatAreReportedAsNonCanonical) {
  const Exact cases[] = {
      Of<bool>("Boolean 2", "02"),
      Of<VariantPtr>("variant Boolean 0xFF", "01 FF"),
      Of<uaString>("string length -2", "FE FF FF FF"),
      Of<std::string>("empty into a plain string", "00 00 00 00"),
      Of<uaArray<int32_t>>("array length -7", "F9 FF FF FF"),
      Of<std::unique_ptr<uaLocalizedText>>("text bit with a null text", "02 FF FF FF FF"),
      Of<std::unique_ptr<uaLocalizedText>>("unknown mask bit", "04"),
      Of<DiagPtr>("explicit -1 index", "01 FF FF FF FF"),
      Of<DiagPtr>("inner announced but empty", "40 00"),
      Of<DiagPtr>("only an unknown mask bit", "80"),
      Of<DiagPtr>("inner with only an unknown mask bit", "41 05 00 00 00 80"),
      Of<DiagPtr>("inner chain without fields", "41 05 00 00 00 C0 80"),
      Of<DataValuePtr>("status bit with Good", "02 00 00 00 00"),
      Of<DataValuePtr>("picoseconds bit with 0", "10 00 00"),
      Of<std::unique_ptr<uaExpandedNodeId>>("server index bit with 0", "40 05 00 00 00 00"),
      Of<VariantPtr>("dimensions on a scalar", "46 07 00 00 00 01 00 00 00 02 00 00 00"),
      Of<VariantPtr>("DateTime between floats", "0D 07 3C 85 EE 72 A9 DC 01"),
      Of<double>("NaN with a payload", "01 00 00 00 00 00 F8 7F"),
  };
  for (const Exact& c : cases) {
    SCOPED_TRACE(c.name);
    ByteArray again;
    size_t left = 0;
    EXPECT_TRUE(c.run(c.hex, again, left));
    EXPECT_EQ(left, 0u);
    EXPECT_NE(ToHex(again), ToHex(Hex(c.hex)));
    ByteArray third;
    EXPECT_FALSE(c.run(ToHex(again), third, left)) << "our own form is canonical";
    EXPECT_EQ(ToHex(third), ToHex(again));
  }
}

TEST(RoundTrip, PlainNodeIdWithExpandedFlagsIsRefused) {
  for (const char* hex : {"80 05", "40 05 00 00 00 00", "C1 02 05 00"}) {
    SCOPED_TRACE(hex);
    const ByteArray wire = Hex(hex);
    TuaBinaryDecoder d{ByteSpan(wire)};
    std::unique_ptr<uaNodeId> n;
    EXPECT_THROW(d.Read(n, "n"), EuaDecodeError);
  }
}

TEST(RoundTrip, NewObjectsWriteTheNullForms) {
  TuaBinaryEncoder e;
  uaReadRequest r;
  e.WriteObjArray(r.NodesToRead, "a");
  e.Write(uaString(), "s");
  uaVariant v{std::vector<int32_t>{}};
  e.Write(v, "v");
  uaDataValue dv;
  e.Write(dv, "dv");
  EXPECT_EQ(ToHex(e.View()), ToHex(Hex("FF FF FF FF  FF FF FF FF  86 FF FF FF FF  00")));
  // Content set on a decoded empty form is written as content.
  const ByteArray wire = Hex("00 00 00 00");
  TuaBinaryDecoder d{ByteSpan(wire)};
  uaString s;
  d.Read(s, "s");
  EXPECT_FALSE(s.IsNull());
  s = "ab";
  TuaBinaryEncoder e2;
  e2.Write(s, "s");
  EXPECT_EQ(ToHex(e2.View()), ToHex(Hex("02 00 00 00 61 62")));
}

// A service message read from its bytes and written again, with fields of every nullable
// kind in both forms.
TEST(RoundTrip, ServiceMessageKeepsNullAndEmptyFields) {
  // GetEndpointsResponse: header (time stamp with odd ticks, empty string table, null
  // additional header), then an empty endpoint array.
  const ByteArray wire = Hex(
      "01 00 AF 01  07 3C 85 EE 72 A9 DC 01  05 00 00 00  00 00 00 00  00  00 00 00 00  00 00 00"
      "00 00 00 00");
  std::unique_ptr<TuaObj> m = DecodeServiceMessage(wire);
  EXPECT_EQ(ToHex(EncodeServiceMessage(*m)), ToHex(wire));
  auto* r = dynamic_cast<uaGetEndpointsResponse*>(m.get());
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->Endpoints.empty());
  EXPECT_FALSE(r->Endpoints.IsNull());
  EXPECT_EQ(r->ResponseHeader->Timestamp.Ticks % 10, 7);
}

// ---------------------------------------------------------------------------------------
// Date-time ticks

TEST(DateTimeTicks, MillisecondDatesComeBackExactly) {
  // Every millisecond of a few seconds near 2026, and whole seconds over centuries: the float
  // of the ticks converts back to the same ticks.
  const int64_t base = uaDateTime::FromDateTime(EncodeDateTime({2026, 12, 13, 14, 0, 0, 0})).Ticks;
  for (int64_t ms = 0; ms < 5000; ++ms) {
    const uaDateTime t{base + ms * 10000};
    ASSERT_EQ(uaDateTime::FromDateTime(t.ToDateTime()), t) << ms;
  }
  for (int year = 1601; year <= 9999; year += 37) {
    const TDateTime d = EncodeDateTime({year, 7, 1, 13, 14, 15, 16});
    const uaDateTime t = uaDateTime::FromDateTime(d);
    EXPECT_EQ(t.Ticks % 10000, 0) << year;
    EXPECT_EQ(t.ToDateTime(), d) << year;
  }
}

TEST(DateTimeTicks, FloatToTicksRoundsToTheNearestTick) {
  // Odd ticks: the float is the nearest one, and converts back to a tick within half its
  // step of the float's exact value (near 2026 a step is several ticks).
  const int64_t base = uaDateTime::FromDateTime(EncodeDateTime({2026, 3, 1, 12, 0, 0, 123})).Ticks;
  for (int64_t k = 1; k < 10; ++k) {
    const uaDateTime t{base + k};
    const TDateTime d = t.ToDateTime();
    const long double step = (std::nextafter(d, 1e300) - d) * 8.64e11L;
    const long double exact = d * 8.64e11L + 94353120000000000LL;
    EXPECT_LE(std::fabs(exact - t.Ticks), step / 2) << "the float of the ticks is not the nearest";
    EXPECT_LE(std::fabs(exact - uaDateTime::FromDateTime(d).Ticks), step / 2);
  }
  // Truncation lost up to 11 ticks on a round trip; at 1899-12-30 (day 0) every tick is exact.
  const int64_t epoch = uaDateTime::FromDateTime(0.0).Ticks;
  EXPECT_EQ(epoch, 94353120000000000LL);
  for (int64_t k : {1, 7, 9999, 123456789}) {
    EXPECT_EQ(uaDateTime::FromDateTime(uaDateTime{epoch + k}.ToDateTime()).Ticks, epoch + k) << k;
  }
}

TEST(DateTimeTicks, BoundaryValues) {
  EXPECT_EQ(uaDateTime::FromDateTime(kNullDateTime).Ticks, 0);
  EXPECT_EQ(uaDateTime::FromDateTime(NAN).Ticks, 0);
  EXPECT_EQ(uaDateTime::FromDateTime(kMaxDateTime).Ticks, 0x7FFFFFFFFFFFFFFFLL);
  EXPECT_EQ(uaDateTime{0}.ToDateTime(), kNullDateTime);
  EXPECT_EQ(uaDateTime{-5}.ToDateTime(), kNullDateTime);
  EXPECT_EQ(uaDateTime{0x7FFFFFFFFFFFFFFFLL}.ToDateTime(), kMaxDateTime);
  EXPECT_FALSE(TimeStampOf(kNullDateTime).has_value());
  EXPECT_FALSE(ToDateTime(std::nullopt) != kNullDateTime);
  // Negative date-times count the time of day forwards from their day.
  const TDateTime d = EncodeDateTime({1850, 6, 1, 18, 0, 0, 0});
  EXPECT_EQ(uaDateTime::FromDateTime(d).ToDateTime(), d);
}

}  // namespace
}  // namespace varo::ua
