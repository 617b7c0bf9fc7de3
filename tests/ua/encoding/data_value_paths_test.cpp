// SPDX-License-Identifier: MPL-2.0
// Data values of the common forms (no value, or a scalar of a fixed-size numeric type, with
// status and time stamps) take short paths through the decoder and the encoder; they must
// give exactly what the general paths give. The objects a decoder makes for a message live in
// its decode arena and stay valid, one by one, for as long as their owners keep them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/service_types.h"

namespace varo::ua {
namespace {

using test::Hex;
using test::ToHex;

using DataValuePtr = std::unique_ptr<uaDataValue>;

struct FormCase {
  FormCase(const char* aName, const char* aHex, bool aCanonical, uaVariant aValue, uaStatusCode aStatus = 0,
           std::optional<int64_t> aSource = {}, uint16_t aSourcePico = 0, std::optional<int64_t> aServer = {},
           uint16_t aServerPico = 0)
      : name(aName),
        hex(aHex),
        canonical(aCanonical),
        value(std::move(aValue)),
        status(aStatus),
        source(aSource),
        sourcePico(aSourcePico),
        server(aServer),
        serverPico(aServerPico) {}
  const char* name;
  const char* hex;
  bool canonical;
  uaVariant value;  // when the mask announces one
  uaStatusCode status;
  std::optional<int64_t> source;
  uint16_t sourcePico;
  std::optional<int64_t> server;
  uint16_t serverPico;
};

uaDataValue Expected(const FormCase& c) {
  uaDataValue d;
  if ((Hex(c.hex)[0] & 0x01) != 0) d.Value = std::make_unique<uaVariant>(c.value);
  d.StatusCode = c.status;
  if (c.source) d.SourceTimestamp = uaDateTime{*c.source};
  d.SourcePicoSeconds = c.sourcePico;
  if (c.server) d.ServerTimestamp = uaDateTime{*c.server};
  d.ServerPicoSeconds = c.serverPico;
  return d;
}

std::vector<FormCase> FormCases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"double", "01 0B 00 00 00 00 00 00 D0 3F", true, uaVariant(0.25)},
      {"double, status, both time stamps",
       "0F 0B 00 00 00 00 00 00 F0 BF 01 00 00 40 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00", true,
       uaVariant(-1.0), 0x40000001u, 2, 0, 3},
      {"all fields", "3F 06 2A 00 00 00 05 00 00 00 07 00 00 00 00 00 00 00 09 00 08 00 00 00 00 00 00 00 0A 00",
       true, uaVariant(int32_t{42}), 5, 7, 9, 8, 10},
      {"no value, status only", "02 11 00 00 00", true, uaVariant(), 17},
      {"no value, server time stamp", "08 FF FF FF FF FF FF FF FF", true, uaVariant(), 0, {}, 0, -1},
      {"Boolean true", "01 01 01", true, uaVariant(true)},
      {"Boolean 2", "01 01 02", false, uaVariant(true)},
      {"SByte", "01 02 FE", true, uaVariant(int8_t{-2})},
      {"Byte", "01 03 FE", true, uaVariant(uint8_t{254})},
      {"Int16", "01 04 FE FF", true, uaVariant(int16_t{-2})},
      {"UInt16", "01 05 FE FF", true, uaVariant(uint16_t{65534})},
      {"UInt32", "01 07 01 02 03 04", true, uaVariant(uint32_t{0x04030201})},
      {"Int64", "01 08 FF FF FF FF FF FF FF 7F", true, uaVariant(std::numeric_limits<int64_t>::max())},
      {"UInt64", "01 09 01 00 00 00 00 00 00 80", true, uaVariant(uint64_t{0x8000000000000001ull})},
      {"Float", "01 0A 00 00 80 3F", true, uaVariant(1.0f)},
      {"StatusCode", "01 13 00 00 35 80", true, uaVariant::FromStatusCode(0x80350000u)},
      {"our NaN", "01 0B 00 00 00 00 00 00 F8 FF", true, uaVariant(nan)},
      {"another NaN", "01 0B 01 00 00 00 00 00 F8 7F", false, uaVariant(nan)},
      {"another float NaN", "01 0A 01 00 C0 7F", false, uaVariant(std::numeric_limits<float>::quiet_NaN())},
      {"status bit with status 0", "02 00 00 00 00", false, uaVariant()},
      {"source picoseconds 0", "14 00 00 00 00 00 00 00 00 00 00", false, uaVariant(), 0, 0},
      {"server picoseconds 0", "28 00 00 00 00 00 00 00 00 00 00", false, uaVariant(), 0, {}, 0, 0},
      {"reserved mask bit", "41 0B 00 00 00 00 00 00 D0 3F", false, uaVariant(0.25)},
      // Forms the general path takes, next to the short ones.
      {"DateTime", "01 0D 00 00 00 00 00 00 00 00", true, uaVariant::FromDateTime(UaTicksToDateTime(0))},
      {"String", "01 0C 02 00 00 00 61 62", true, uaVariant("ab")},
      {"Double array", "01 8B 01 00 00 00 00 00 00 00 00 00 D0 3F", true, uaVariant(std::vector<double>{0.25})},
      {"empty variant", "01 00", true, uaVariant()},
  };
}

// Equal values (NaN equal to NaN) and fields.
void ExpectSame(const uaDataValue& a, const uaDataValue& b) {
  ASSERT_EQ(a.Value == nullptr, b.Value == nullptr);
  if (a.Value) {
    EXPECT_EQ(a.Value->TypeInfo(), b.Value->TypeInfo());
    EXPECT_EQ(a.Value->ToString(), b.Value->ToString());
  }
  EXPECT_EQ(a.StatusCode, b.StatusCode);
  EXPECT_EQ(a.SourceTimestamp, b.SourceTimestamp);
  EXPECT_EQ(a.SourcePicoSeconds, b.SourcePicoSeconds);
  EXPECT_EQ(a.ServerTimestamp, b.ServerTimestamp);
  EXPECT_EQ(a.ServerPicoSeconds, b.ServerPicoSeconds);
}

// Each form read alone, as the elements of an array (held by pointer and by value) and inside
// a variant: the same value, the same report of a non-canonical form, and (when canonical)
// the same bytes back.
TEST(DataValueForms, EveryReadGivesTheSameValue) {
  for (const FormCase& c : FormCases()) {
    SCOPED_TRACE(c.name);
    const ByteArray one = Hex(c.hex);
    const uaDataValue want = Expected(c);
    {
      TuaBinaryDecoder d{ByteSpan(one)};
      DataValuePtr v;
      d.Read(v, "v");
      ASSERT_NE(v, nullptr);
      EXPECT_TRUE(d.AtEnd());
      EXPECT_EQ(d.NonCanonical(), !c.canonical);
      ExpectSame(*v, want);
      TuaBinaryEncoder e;
      e.Write(v, "v");
      if (c.canonical) {
        EXPECT_EQ(ToHex(e.View()), ToHex(one));
      }
    }
    ByteArray three = Hex("03 00 00 00");
    for (int i = 0; i < 3; ++i) three.insert(three.end(), one.begin(), one.end());
    {
      TuaBinaryDecoder d{ByteSpan(three)};
      std::vector<DataValuePtr> v;
      d.Read(v, "v");
      ASSERT_EQ(v.size(), 3u);
      EXPECT_TRUE(d.AtEnd());
      EXPECT_EQ(d.NonCanonical(), !c.canonical);
      for (const auto& x : v) ExpectSame(*x, want);
      TuaBinaryEncoder e;
      e.Write(v, "v");
      if (c.canonical) {
        EXPECT_EQ(ToHex(e.View()), ToHex(three));
      }
    }
    {
      TuaBinaryDecoder d{ByteSpan(three)};
      std::vector<uaDataValue> v;
      d.Read(v, "v");
      ASSERT_EQ(v.size(), 3u);
      EXPECT_EQ(d.NonCanonical(), !c.canonical);
      for (const auto& x : v) ExpectSame(x, want);
      TuaBinaryEncoder e;
      e.Write(v, "v");
      if (c.canonical) {
        EXPECT_EQ(ToHex(e.View()), ToHex(three));
      }
    }
    {
      ByteArray inVariant = Hex("17");
      inVariant.insert(inVariant.end(), one.begin(), one.end());
      TuaBinaryDecoder d{ByteSpan(inVariant)};
      std::unique_ptr<uaVariant> v;
      d.Read(v, "v");
      ASSERT_NE(v, nullptr);
      const auto* dv = v->GetIf<DataValuePtr>();
      ASSERT_TRUE(dv != nullptr && *dv != nullptr);
      EXPECT_EQ(d.NonCanonical(), !c.canonical);
      ExpectSame(**dv, want);
    }
  }
}

// A data value cut anywhere is a decode error, alone or as an array's last element, and
// nothing past the end is read.
TEST(DataValueForms, EveryCutIsAnError) {
  for (const FormCase& c : FormCases()) {
    SCOPED_TRACE(c.name);
    const ByteArray one = Hex(c.hex);
    for (size_t n = 1; n < one.size(); ++n) {
      SCOPED_TRACE(n);
      const ByteArray cut(one.begin(), one.begin() + static_cast<ptrdiff_t>(n));
      TuaBinaryDecoder d1{ByteSpan(cut)};
      DataValuePtr v;
      EXPECT_THROW(d1.Read(v, "v"), EuaDecodeError);
      ByteArray arr = Hex("02 00 00 00");
      arr.insert(arr.end(), one.begin(), one.end());
      arr.insert(arr.end(), cut.begin(), cut.end());
      TuaBinaryDecoder d2{ByteSpan(arr)};
      std::vector<DataValuePtr> a;
      EXPECT_THROW(d2.Read(a, "a"), EuaDecodeError);
    }
  }
}

// An array of data values is written as each of them alone would be, whichever path each
// takes, also across the encoder's staging of many values.
TEST(DataValueForms, ArrayIsWrittenAsItsElements) {
  std::vector<DataValuePtr> values;
  for (int i = 0; i < 700; ++i) {
    auto d = std::make_unique<uaDataValue>();
    switch (i % 9) {
      case 0:
        d->Value = std::make_unique<uaVariant>(i * 0.5);
        d->SourceTimestamp = uaDateTime{int64_t{i} * 1000};
        d->ServerTimestamp = uaDateTime{int64_t{i} * 1000 + 1};
        d->SourcePicoSeconds = static_cast<uint16_t>(i);
        d->ServerPicoSeconds = 9;
        d->StatusCode = static_cast<uint32_t>(i);
        break;
      case 1:
        d = nullptr;
        break;
      case 2:
        d->Value = std::make_unique<uaVariant>("text " + std::to_string(i));
        break;
      case 3:
        d->Value = std::make_unique<uaVariant>(i % 2 == 0);
        break;
      case 4:  // a Double variant that holds no value
        d->Value = std::make_unique<uaVariant>(uaVariant::Make(bit_Double, -1, {}));
        break;
      case 5:
        d->Value = std::make_unique<uaVariant>(uaVariant::FromDateTime(45000.5));
        break;
      case 6:
        d->Value = std::make_unique<uaVariant>(std::vector<int32_t>{i, -i});
        break;
      case 7:
        d->Value = std::make_unique<uaVariant>(static_cast<uint64_t>(i) << 40);
        d->StatusCode = 0x80000000u;
        break;
      default:
        d->Value = std::make_unique<uaVariant>();
        break;
    }
    values.push_back(std::move(d));
  }
  TuaBinaryEncoder each;
  each.Write(static_cast<int32_t>(values.size()), "n");
  for (const auto& d : values) each.Write(d, "v");
  TuaBinaryEncoder all;
  all.Write(values, "v");
  EXPECT_EQ(ToHex(all.View()), ToHex(each.View()));

  std::vector<uaDataValue> byValue;
  for (const auto& d : values) byValue.push_back(d ? uaDataValue(*d) : uaDataValue());
  TuaBinaryEncoder allByValue;
  allByValue.Write(byValue, "v");
  TuaBinaryEncoder eachByValue;
  eachByValue.Write(static_cast<int32_t>(byValue.size()), "n");
  for (const auto& d : byValue) eachByValue.Write(d, "v");
  EXPECT_EQ(ToHex(allByValue.View()), ToHex(eachByValue.View()));
}

// ---------------------------------------------------------------------------------------
// Decode arena

ByteArray ReadResponseWire(int aCount) {
  uaReadResponse r;
  for (int i = 0; i < aCount; ++i) {
    auto d = std::make_unique<uaDataValue>();
    if (i % 5 == 4) {
      d->Value = std::make_unique<uaVariant>("value " + std::to_string(i));
    } else {
      d->Value = std::make_unique<uaVariant>(i * 1.5);
    }
    d->SourceTimestamp = uaDateTime{int64_t{i}};
    r.Results.push_back(std::move(d));
  }
  return EncodeServiceMessage(r);
}

void ExpectValue(const uaDataValue& d, int i) {
  ASSERT_NE(d.Value, nullptr);
  if (i % 5 == 4) {
    EXPECT_EQ(d.Value->Get<std::string>(), "value " + std::to_string(i));
  } else {
    EXPECT_EQ(d.Value->Get<double>(), i * 1.5);
  }
  EXPECT_EQ(d.SourceTimestamp, uaDateTime{int64_t{i}});
}

// Values taken out of a decoded message stay valid after the message and every other value
// are gone, and after the next message decoded on the same thread is gone too (under
// AddressSanitizer a block given back too early is a use after free).
TEST(DecodeArena, ValuesOutliveTheirMessage) {
  const ByteArray wire = ReadResponseWire(3000);
  std::vector<std::pair<int, DataValuePtr>> kept;
  {
    std::unique_ptr<TuaObj> m = DecodeServiceMessage(wire);
    auto& results = dynamic_cast<uaReadResponse&>(*m).Results;
    ASSERT_EQ(results.size(), 3000u);
    for (int i = 0; i < 3000; i += 97) kept.emplace_back(i, std::move(results[static_cast<size_t>(i)]));
  }
  DecodeServiceMessage(wire).reset();
  for (const auto& [i, d] : kept) {
    SCOPED_TRACE(i);
    ExpectValue(*d, i);
  }
  // Released in another order than made.
  while (!kept.empty()) {
    kept.erase(kept.begin() + static_cast<ptrdiff_t>(kept.size() / 2));
    for (const auto& [i, d] : kept) ExpectValue(*d, i);
  }
}

// Messages decoded on one thread are released on another while the first decodes the next
// (ThreadSanitizer checks the blocks' counts).
TEST(DecodeArena, ValuesReleasedOnAnotherThread) {
  const ByteArray wire = ReadResponseWire(500);
  std::vector<std::unique_ptr<TuaObj>> decoded;
  for (int i = 0; i < 20; ++i) decoded.push_back(DecodeServiceMessage(wire));
  std::thread releaser([&decoded] {
    for (auto& m : decoded) {
      auto& results = dynamic_cast<uaReadResponse&>(*m).Results;
      for (size_t i = 0; i < results.size(); ++i) ExpectValue(*results[i], static_cast<int>(i));
      m.reset();
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::unique_ptr<TuaObj> m = DecodeServiceMessage(wire);
    EXPECT_EQ(dynamic_cast<uaReadResponse&>(*m).Results.size(), 500u);
  }
  releaser.join();
}

// A thread gives its objects back to their blocks in runs; the run it is in when it ends is
// given back then, and objects its own thread_local objects release after that go back one
// by one (the sanitizer builds report a block never given back as a leak, one given back
// twice as a bad free).
TEST(DecodeArena, ReleasesAtAThreadsEndAreGivenBack) {
  const ByteArray wire = ReadResponseWire(500);
  std::thread worker([&wire] {
    // Made before the thread's first release, so released after the thread's runs ended.
    thread_local std::unique_ptr<TuaObj> keptToTheEnd;
    keptToTheEnd = DecodeServiceMessage(wire);
    std::unique_ptr<TuaObj> m = DecodeServiceMessage(wire);
    auto& results = dynamic_cast<uaReadResponse&>(*m).Results;
    for (size_t i = 0; i < results.size(); i += 2) results[i].reset();  // a run left open
    ExpectValue(*dynamic_cast<uaReadResponse&>(*keptToTheEnd).Results[7], 7);
    DataValuePtr kept = std::move(results[9]);
    m.reset();
    ExpectValue(*kept, 9);
  });
  worker.join();
}

// Objects made with and without an open arena, nested arenas, copies of decoded objects and
// a decode that fails half way: all of them are released as they should be (the sanitizer
// builds report a leak or a bad free).
TEST(DecodeArena, MixedOwnershipIsReleased) {
  auto outside = std::make_unique<uaVariant>(1.0);
  std::unique_ptr<uaVariant> inner, nested;
  {
    const TuaDecodeArena arena;
    inner = std::make_unique<uaVariant>(2.0);
    {
      const TuaDecodeArena again;
      nested = std::make_unique<uaVariant>(3.0);
    }
  }
  EXPECT_EQ(outside->Get<double>() + inner->Get<double>() + nested->Get<double>(), 6.0);
  inner.reset();
  const ByteArray wire = ReadResponseWire(50);
  std::unique_ptr<TuaObj> m = DecodeServiceMessage(wire);
  const uaDataValue copy(*dynamic_cast<uaReadResponse&>(*m).Results[3]);
  m.reset();
  ExpectValue(copy, 3);
  ByteArray cut(wire.begin(), wire.end() - 20);
  EXPECT_THROW(DecodeServiceMessage(cut), EuaDecodeError);
}

}  // namespace
}  // namespace varo::ua
