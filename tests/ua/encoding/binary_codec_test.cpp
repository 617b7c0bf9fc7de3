// SPDX-License-Identifier: MPL-2.0
// Wire forms of the built-in types in both directions, hostile input and round trips.
#include "ua/encoding/binary_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "platform/datetime.h"
#include "support/test_support.h"

// Records the largest single allocation and the sum of all allocations, so the hostile-input
// cases can show that a huge announced length never turns into an allocation of that size,
// and that what a message costs in all stays within its budget.
namespace {
// Counters are atomics because the replaced operator new below may be called from any thread.
// Relaxed order is enough, since the tests read only the final values after decoding has returned.
std::atomic<size_t> gLargestAllocation{0};
// Sum of every allocation since the last reset. A test sets it to 0 just before decoding, so only
// the allocations made in that window count.
std::atomic<size_t> gTotalAllocation{0};
// Every global new goes through here. It adds the request to the total, raises the recorded
// maximum if needed, and then takes the memory from malloc, so the matching deletes must use free.
void* CountedAlloc(size_t n) {
  gTotalAllocation.fetch_add(n, std::memory_order_relaxed);
  size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
  // compare_exchange_weak reloads seen when it fails, so the loop ends once the stored maximum is
  // at least n. For example, with seen 100 and n 300 it installs 300. If another thread installs
  // 500 first, seen becomes 500 and the loop stops.
  while (n > seen && !gLargestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null even when memory is available, and operator new must return a
  // distinct non-null pointer for a zero-size request. Asking for 1 byte means a null result
  // always means out of memory.
  void* p = std::malloc(n ? n : 1);
  // operator new reports failure by throwing, never by returning null.
  if (!p) throw std::bad_alloc();
  return p;
}
}  // namespace
// Replacing the global operator new counts every allocation of the test program. That includes the
// library under test and gtest's own allocations made while a measurement window is open.
void* operator new(size_t n) {
  // Array allocations are counted exactly like single objects.
  return CountedAlloc(n);
}
void* operator new[](size_t n) {
  return CountedAlloc(n);
}
// Pairs with the malloc in CountedAlloc. Memory from this operator new must never reach the
// standard delete.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// Sized deletes ignore the size, because free needs only the pointer.
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace varo::ua {
namespace {

using test::Hex;
using test::ToHex;

// A small structure: an Int32 and a String.
class TTestObj : public TuaObj {
 public:
  // 1234 is the type number the base class receives. The extension-object test below expects it as
  // the encoding id, written in four-byte NodeId form as D2 04.
  TTestObj() : TuaObj(1234) {}
  // Builds an empty instance of the same type.
  std::unique_ptr<TuaObj> Create() const override { return std::make_unique<TTestObj>(); }
  // The binary form carries no field names; the encoder test below writes "x" and gets only the
  // value bytes. Encode and Decode must therefore visit the fields in the same order, and the
  // strings only label them.
  void Encode(IuaEncoder& e) const override {
    e.Write(Number, "Number");
    e.Write(Text, "Text");
  }
  void Decode(IuaDecoder& d) override {
    d.Read(Number, "Number");
    d.Read(Text, "Text");
  }
  // With the defaults, Number writes as four zero bytes and the empty Text as FF FF FF FF, the
  // null string. The message test below expects exactly that pattern after Number.
  int32_t Number = 0;
  std::string Text;
};

// A structure that holds one more of itself (or not), for nesting depth.
class TNestObj : public TuaObj {
 public:
  TNestObj() : TuaObj(77) {}
  std::unique_ptr<TuaObj> Create() const override { return std::make_unique<TNestObj>(); }
  void Encode(IuaEncoder& e) const override {
    // A Boolean in front of the optional child tells the reader whether another level follows.
    // Each level costs one byte 01 on the wire, and a final 00 ends the chain.
    e.Write(static_cast<bool>(Inner), "HasInner");
    if (Inner) e.Write(Inner.get(), "Inner");
  }
  void Decode(IuaDecoder& d) override {
    bool has = false;
    d.Read(has, "HasInner");
    if (has) {
      // The child is created only when the flag says so. The wire alone therefore decides how deep
      // Decode recurses, which is what the nesting limit has to stop.
      Inner = std::make_unique<TNestObj>();
      d.Read(*Inner, "Inner");
    }
  }
  std::unique_ptr<TNestObj> Inner;
};

// Builds a TDateTime from calendar fields; hour through millisecond default to zero.
TDateTime Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return EncodeDateTime({y, mo, d, h, mi, s, ms});
}

// Moves a value onto the heap, for constructors that take ownership through a unique_ptr.
template <class T>
std::unique_ptr<T> Box(T v) {
  return std::make_unique<T>(std::move(v));
}

// The constructor with "" gives a null name, which is written FF FF FF FF, as the null-name wire
// case shows. SetNull(false) turns it into an empty name, which is written as length 0.
uaQualifiedName EmptyName(uint16_t aNs) {
  uaQualifiedName q("", aNs);
  q.Name.SetNull(false);
  return q;
}

// Heap copy of a variant, for DataValue values and Variant wrappers.
std::unique_ptr<uaVariant> VBox(uaVariant v) {
  return std::make_unique<uaVariant>(std::move(v));
}

// One wire example: how to write the value, the bytes, and how to read them back and check
// the result.
struct WireCase {
  // Used as the gtest parameter name once it is reduced to letters, digits and underscores.
  std::string name;
  // Writes the value under test into the encoder.
  std::function<void(TuaBinaryEncoder&)> write;
  // Expected bytes as spaced hex pairs. They are also the input of the decode half, so decoding is
  // tested from the expected bytes and not from the encoder's output.
  std::string hex;
  std::function<void(TuaBinaryDecoder&)> readAndCheck;  // null: encode-only case
};

// A value type: Write(v) then Read(T&) == decoded.
template <class T>
WireCase Val(std::string name, T v, std::string hex, std::optional<T> decoded = std::nullopt) {
  // The expected decoded value defaults to the value written. Passing decoded covers wire forms
  // that cannot carry the value back unchanged.
  T expect = decoded ? *decoded : v;
  // The lambdas capture by value. The case outlives WireCases, which returns it to the test
  // instantiation.
  return {name, [v](TuaBinaryEncoder& e) { e.Write(v, "f"); }, hex,
          [expect](TuaBinaryDecoder& d) {
            // Value-initialised, so a type whose Read leaves it untouched compares as zero or
            // empty instead of as garbage.
            T got{};
            d.Read(got, "f");
            EXPECT_EQ(got, expect);
          }};
}

// An object type: Write(&v) then Read(unique_ptr<T>&) equal to the value (null = no object).
template <class T>
WireCase Obj(std::string name, std::shared_ptr<const T> v, std::string hex,
             std::shared_ptr<const T> decoded = nullptr, bool decodedIsNull = false) {
  // With a null v and no decoded value, expect stays null and the check demands a null result.
  // This is the DiagnosticInfo null pointer case, written as the single byte 00.
  std::shared_ptr<const T> expect = decoded ? decoded : v;
  return {name, [v](TuaBinaryEncoder& e) { e.Write(v.get(), "f"); }, hex,
          [expect, decodedIsNull](TuaBinaryDecoder& d) {
            std::unique_ptr<T> got;
            d.Read(got, "f");
            // decodedIsNull covers an object that is written but comes back as no object. The
            // empty LocalizedText is one: its zero mask decodes to null.
            if (decodedIsNull || !expect) {
              EXPECT_EQ(got, nullptr);
            } else {
              ASSERT_NE(got, nullptr);
              // Compares with T's own operator==, so the message can only say that the values
              // differ, not how.
              EXPECT_TRUE(*got == *expect) << "decoded value differs";
            }
          }};
}

// Shared and const, so the copies of a case and its lambdas all refer to the same value without
// copying it again.
template <class T>
std::shared_ptr<const T> S(T v) {
  return std::make_shared<const T>(std::move(v));
}

// The tolerance allows for the round trip through ticks, which need not give back the identical
// floating day value.
WireCase Date(std::string name, TDateTime v, std::string hex, TDateTime decoded) {
  return {name, [v](TuaBinaryEncoder& e) { e.WriteDateTime(v, "f"); }, hex,
          [decoded](TuaBinaryDecoder& d) {
            TDateTime got = 0;
            d.ReadDateTime(got, "f");
            // Compared with a tolerance of 1e-9 days, well under a millisecond.
            EXPECT_NEAR(got, decoded, 1e-9);
          }};
}

// Sets the array dimensions and returns the changed copy, so it can be used inline in a case list.
uaVariant Dims(uaVariant v, std::vector<int32_t> dims) {
  v.SetDimensions(std::move(dims));
  return v;
}

// Fills all six DataValue fields. Each timestamp goes through TimeStampOf, and kNullDateTime is
// used where a field should be absent.
uaDataValue Dv(std::unique_ptr<uaVariant> v, uaStatusCode st, TDateTime src, uint16_t srcPs, TDateTime srv,
               uint16_t srvPs) {
  uaDataValue d(std::move(v));
  d.StatusCode = st;
  d.SourceTimestamp = TimeStampOf(src);
  d.SourcePicoSeconds = srcPs;
  d.ServerTimestamp = TimeStampOf(srv);
  d.ServerPicoSeconds = srvPs;
  return d;
}

// A two-level chain: the outer level has a symbolic id, a locale and additional info, and the
// inner level has only an inner status code. It is reused as a wire case, inside a Variant and in
// the round trips.
uaDiagnosticInfo Diag() {
  uaDiagnosticInfo d;
  d.SymbolicId = 1;
  d.Locale = 2;
  d.AdditionalInfo = "x";
  d.InnerDiagnosticInfo = std::make_unique<uaDiagnosticInfo>();
  d.InnerDiagnosticInfo->InnerStatusCode = 0x80010000;
  return d;
}

// Spliced into longer expected hex strings for DateTime, Variant and DataValue cases.
const char* const kTs2024 = "00 C0 89 76 45 3C DA 01";    // 2024-01-01 00:00
const char* const kDouble15 = "00 00 00 00 00 00 F8 3F";  // 1.5

// Called once, when the suite is instantiated. Each case owns its values through its lambdas.
std::vector<WireCase> WireCases() {
  const TDateTime ts = Date(2024, 1, 1);
  // These are std::string so that "0B " + d15 concatenates. Two const char* operands cannot be
  // added.
  std::string t = kTs2024, d15 = kDouble15;
  uaVariant dbl(1.5);
  return {
      Val<bool>("Boolean true", true, "01"),
      Val<int16_t>("Int16", -2, "FE FF"),
      Val<uint32_t>("UInt32", 0x01020304, "04 03 02 01"),
      Val<int64_t>("Int64", -1, "FF FF FF FF FF FF FF FF"),
      Val<double>("Double", 1.5, d15),
      Val<std::string>("String", "Abc", "03 00 00 00 41 62 63"),
      Val<std::string>("empty String", "", "FF FF FF FF"),
      Val<ByteArray>("ByteString", ByteArray{1, 2}, "02 00 00 00 01 02"),
      Val<ByteArray>("empty ByteString", ByteArray{}, "FF FF FF FF"),
      Val<TGUID>("Guid", StringToGUID("{01020304-0506-0708-090A-0B0C0D0E0F10}"),
                 "04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10"),
      Val<std::vector<int32_t>>("empty Int32 array", {}, "FF FF FF FF"),
      Date("DateTime 2024-01-01", ts, t, ts),
      Date("DateTime 1601-01-01", Date(1601, 1, 1), "00 00 00 00 00 00 00 00", kNullDateTime),
      Date("DateTime before 1601", Date(1500, 6, 1), "00 00 00 00 00 00 00 00", kNullDateTime),
      Date("DateTime null", kNullDateTime, "00 00 00 00 00 00 00 00", kNullDateTime),
      Date("DateTime largest", kMaxDateTime, "FF FF FF FF FF FF FF 7F", kMaxDateTime),
      Date("DateTime after largest", kMaxDateTime + 1, "FF FF FF FF FF FF FF 7F", kMaxDateTime),
      Date("DateTime 1899-12-29 06:00", -1.25, "00 70 3D C9 12 35 4F 01", -1.25),
      Obj<uaNodeId>("NodeId two-byte", S(uaNodeId(85, 0)), "00 55"),
      Obj<uaNodeId>("NodeId four-byte", S(uaNodeId(85, 2)), "01 02 55 00"),
      Obj<uaNodeId>("NodeId numeric", S(uaNodeId(70000, 0)), "02 00 00 70 11 01 00"),
      Obj<uaNodeId>("NodeId numeric ns 256", S(uaNodeId(1, 256)), "02 00 01 01 00 00 00"),
      Obj<uaNodeId>("NodeId null pointer", nullptr, "00 00", S(uaNodeId())),
      Obj<uaNodeId>("NodeId string", S(uaNodeId("Abc", 1)), "03 01 00 03 00 00 00 41 62 63"),
      Obj<uaNodeId>("NodeId guid", S(uaNodeId(StringToGUID("{01020304-0506-0708-090A-0B0C0D0E0F10}"), 3)),
                    "04 03 00 04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10"),
      Obj<uaNodeId>("NodeId opaque", S(uaNodeId(ByteArray{0x0A, 0xFF}, 4)), "05 04 00 02 00 00 00 0A FF"),
      Obj<uaExpandedNodeId>("ExpandedNodeId server index", S(uaExpandedNodeId(uaNodeId(85, 0), "", 1)),
                            "40 55 01 00 00 00"),
      Obj<uaExpandedNodeId>("ExpandedNodeId uri", S(uaExpandedNodeId(uaNodeId(5, 0), "urn:a", 2)),
                            "C0 05 05 00 00 00 75 72 6E 3A 61 02 00 00 00"),
      Obj<uaExpandedNodeId>("ExpandedNodeId null pointer", nullptr, "00 00", S(uaExpandedNodeId())),
      Obj<uaQualifiedName>("QualifiedName", S(uaQualifiedName("Ab", 2)), "02 00 02 00 00 00 41 62"),
      Obj<uaQualifiedName>("QualifiedName null pointer", nullptr, "00 00 FF FF FF FF"),
      // A null name in a namespace other than 0 is still a name of that namespace.
      Obj<uaQualifiedName>("QualifiedName null name", S(uaQualifiedName("", 3)), "03 00 FF FF FF FF"),
      Obj<uaQualifiedName>("QualifiedName empty name", S(EmptyName(0)), "00 00 00 00 00 00"),
      Obj<uaLocalizedText>("LocalizedText text and locale", S(uaLocalizedText("Hallo", "de")),
                           "03 02 00 00 00 64 65 05 00 00 00 48 61 6C 6C 6F"),
      Obj<uaLocalizedText>("LocalizedText text only", S(uaLocalizedText("A", "")), "02 01 00 00 00 41"),
      Obj<uaLocalizedText>("LocalizedText empty", S(uaLocalizedText()), "00", nullptr, true),
      Obj<uaDiagnosticInfo>("DiagnosticInfo chain", S(Diag()),
                            "59 01 00 00 00 02 00 00 00 01 00 00 00 78 20 00 00 01 80"),
      Obj<uaDiagnosticInfo>("DiagnosticInfo null pointer", nullptr, "00"),
      Obj<uaExtensionObject>("ExtensionObject null pointer", nullptr, "00 00 00",
                             S(uaExtensionObject(Box(uaExpandedNodeId())))),
      Obj<uaExtensionObject>("ExtensionObject binary",
                             S(uaExtensionObject(Box(uaExpandedNodeId(uaNodeId(300, 0))), ByteArray{9, 8})),
                             "01 00 2C 01 01 02 00 00 00 09 08"),
      Obj<uaExtensionObject>(
          "ExtensionObject xml",
          S(uaExtensionObject(Box(uaExpandedNodeId(uaNodeId(7, 0))), uaXmlElement("<a/>"))),
          "00 07 02 04 00 00 00 3C 61 2F 3E"),
      Obj<uaVariant>("Variant null pointer", nullptr, "00"),
      Obj<uaVariant>("Variant Boolean", S(uaVariant(true)), "01 01"),
      Obj<uaVariant>("Variant Double", S(uaVariant(1.5)), "0B " + d15),
      Obj<uaVariant>("Variant StatusCode", S(uaVariant::FromStatusCode(0x80340000)), "13 00 00 34 80"),
      Obj<uaVariant>("Variant DateTime", S(uaVariant::FromDateTime(ts)), "0D " + t),
      Obj<uaVariant>("Variant Int32 array", S(uaVariant(std::vector<int32_t>{1, 2})),
                     "86 02 00 00 00 01 00 00 00 02 00 00 00"),
      Obj<uaVariant>("Variant Int32 array with dimensions",
                     S(Dims(uaVariant(std::vector<int32_t>{1, 2}), {2})),
                     "C6 02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00"),
      Obj<uaVariant>("Variant Byte array", S(uaVariant::FromByteValues({1, 2})), "83 02 00 00 00 01 02"),
      Obj<uaVariant>("Variant empty NodeId array keeps its type",
                     S(uaVariant(std::vector<std::unique_ptr<uaNodeId>>{})), "91 FF FF FF FF"),
      Obj<uaVariant>("Variant in Variant", S(uaVariant::CreateWrapper(VBox(uaVariant(int8_t{-1})))),
                     "18 02 FF"),
      Obj<uaVariant>("Variant DiagnosticInfo", S(uaVariant(Box(uaDiagnosticInfo(Diag())))),
                     "19 59 01 00 00 00 02 00 00 00 01 00 00 00 78 20 00 00 01 80"),
      Obj<uaDataValue>("DataValue null pointer", nullptr, "00"),
      Obj<uaDataValue>("DataValue value and source timestamp",
                       S(uaDataValue(VBox(uaVariant(1.5)), ts, 0, kNullDateTime)), "05 0B " + d15 + " " + t),
      Obj<uaDataValue>("DataValue everything", S(Dv(VBox(uaVariant(1.5)), 0x80000000, ts, 10, ts, 20)),
                       "3F 0B " + d15 + " 00 00 00 80 " + t + " 0A 00 " + t + " 14 00"),
      Obj<uaDataValue>("DataValue both stamps and picoseconds", S(Dv(VBox(uaVariant(1.5)), 0, ts, 1, ts, 2)),
                       "3D 0B " + d15 + " " + t + " 01 00 " + t + " 02 00"),
      Obj<uaDataValue>("DataValue status only",
                       S(Dv(nullptr, 0x80000000, kNullDateTime, 0, kNullDateTime, 0)), "02 00 00 00 80"),
  };
}

// Parameterised fixture: one test instance per WireCase.
class WireForms : public ::testing::TestWithParam<WireCase> {};

// Comparing hex strings instead of raw bytes makes a mismatch print readable bytes in the failure
// message.
TEST_P(WireForms, EncodesAndDecodes) {
  const WireCase& c = GetParam();
  TuaBinaryEncoder enc;
  c.write(enc);
  EXPECT_EQ(ToHex(enc.View()), ToHex(Hex(c.hex)));
  // Decoding starts from the expected bytes, so a wrong encoder cannot hide a wrong decoder.
  ByteArray wire = Hex(c.hex);
  TuaBinaryDecoder dec{ByteSpan(wire)};
  c.readAndCheck(dec);
  // The decoder must use up exactly the bytes of the value. A reader that stops short or reads too
  // far would leave the stream out of step for whatever follows.
  EXPECT_TRUE(dec.AtEnd()) << dec.Remaining() << " bytes left";
}

// gtest parameter names may hold only letters, digits and underscores, and gtest rejects duplicate
// names. Every other character therefore becomes '_', so "DateTime 2024-01-01" becomes
// DateTime_2024_01_01.
INSTANTIATE_TEST_SUITE_P(Examples, WireForms, ::testing::ValuesIn(WireCases()),
                         [](const ::testing::TestParamInfo<WireCase>& i) {
                           std::string n;
                           // The cast keeps isalnum away from negative char values, which are
                           // undefined for it.
                           for (char ch : i.param.name)
                             n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// A prefix byte comes first, so the length field that is filled in afterwards does not start at
// offset 0.
TEST(BinaryCodec, EncodeableExtensionObjectHasBackPatchedLength) {
  auto obj = std::make_shared<TTestObj>();
  obj->Number = 5;
  obj->Text = "ab";
  // Namespace 0 with type number 1234, which is too large for one byte, selects the four-byte
  // NodeId form.
  obj->NamespaceIndex = 0;
  uaExtensionObject eo{std::shared_ptr<TuaObj>(obj)};
  TuaBinaryEncoder enc;
  // The 0xAA prefix must stay in front of the extension object in the expected bytes.
  enc.Write(uint8_t{0xAA}, "prefix");
  enc.Write(eo, "eo");
  // 1234 = 0x04D2: four-byte form; body: Int32 5, String "ab" = 10 bytes.
  EXPECT_EQ(ToHex(enc.View()), ToHex(Hex("AA 01 00 D2 04 01 0A 00 00 00 05 00 00 00 02 00 00 00 61 62")));

  // The decoder gives a binary body that the reader turns back into the structure.
  TuaBinaryDecoder dec(enc.Buffer());
  // The prefix must be read first, so the extension object is read from its own start.
  uint8_t prefix = 0;
  dec.Read(prefix, "prefix");
  std::unique_ptr<uaExtensionObject> got;
  // A structure arrives as an ExtensionObject that holds only its type id and binary body. No
  // TTestObj is built at this point.
  dec.Read(got, "eo");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Encoding, uaExtensionObject::eo_BinaryBody);
  EXPECT_EQ(got->ObjNo(), 1234);
  TTestObj back;
  // ReadObject decodes the body into a caller-supplied object. It checks that the object's type
  // matches the encoding id.
  TExtensionObjReader::ReadObject(*got, back);
  EXPECT_EQ(back.Number, 5);
  EXPECT_EQ(back.Text, "ab");
}

// ReadObject refuses an XML body and refuses a binary body whose type id differs from the
// target's.
TEST(BinaryCodec, ExtensionObjectReaderErrors) {
  TTestObj target;
  uaExtensionObject xml(std::make_unique<uaExpandedNodeId>(uaNodeId(1234, 0)), uaXmlElement("<a/>"));
  // The try and rethrow inside EXPECT_THROW check the exact message and still let gtest see the
  // exception type.
  EXPECT_THROW(
      {
        try {
          TExtensionObjReader::ReadObject(xml, target);
        } catch (const EuaDecodeError& e) {
          EXPECT_STREQ(e.what(), "Error Message: can only handle binary data");
          throw;
        }
      },
      EuaDecodeError);
  // Type id 99 against the target's 1234 gives the mismatch error, with both numbers in the text.
  uaExtensionObject other(std::make_unique<uaExpandedNodeId>(uaNodeId(99, 0)), ByteArray{1});
  try {
    TExtensionObjReader::ReadObject(other, target);
    FAIL() << "no error";
  } catch (const EuaDecodeError& e) {
    EXPECT_STREQ(e.what(), "Error Message: wrong extension object types (99 <> 1234)");
  }
}

// A null structure pointer raises an encode error. By contrast, a null NodeId pointer encodes as a
// default id, as in the wire cases.
TEST(BinaryCodec, NullStructureRaisesNil) {
  TuaBinaryEncoder enc;
  try {
    enc.Write(static_cast<const TuaObj*>(nullptr), "x");
    FAIL() << "no error";
  } catch (const EuaEncodeError& e) {
    EXPECT_STREQ(e.what(), "Error Message: nil");
  }
}

// WriteMessage puts the type's encoding id in front of the body. ReadMessageId reads that id as a
// plain number, and the body is then read as a separate step.
TEST(BinaryCodec, MessageIdAndBody) {
  TTestObj obj;
  obj.Number = 1;
  TuaBinaryEncoder enc;
  enc.WriteMessage(obj, "msg");
  EXPECT_EQ(ToHex(enc.View()), ToHex(Hex("01 00 D2 04 01 00 00 00 FF FF FF FF")));
  TuaBinaryDecoder dec(enc.Buffer());
  uint32_t id = 0;
  dec.ReadMessageId(id, "id");
  EXPECT_EQ(id, 1234u);
  TTestObj back;
  dec.Read(back, "body");
  EXPECT_EQ(back.Number, 1);
  EXPECT_TRUE(dec.AtEnd());
}

// The flags of an expanded node id in a message's encoding id: the namespace URI (0x80) and
// the server index (0x40) are read, so the body starts right after them; an id of another
// namespace or server names no known type (0).
TEST(BinaryCodec, MessageIdWithExpandedNodeIdFlags) {
  // Builds a String: a four-byte little-endian length with only the low byte set, so texts must
  // stay under 256 bytes, followed by the text.
  auto str = [](std::string_view text) {
    ByteArray b = Hex("00 00 00 00");
    b[0] = static_cast<uint8_t>(text.size());
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  // Joins byte arrays in order.
  auto cat = [](std::initializer_list<ByteArray> parts) {
    ByteArray out;
    for (const ByteArray& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The same body follows every id, so a wrong position after the id shows up as a wrong Number.
  const ByteArray body = Hex("01 00 00 00 FF FF FF FF");  // TTestObj: Number 1, no text
  struct Case {
    const char* name;
    ByteArray id;
    uint32_t expected;
  };
  // The expected value 210 is 0xD2, the one-byte id of the two-byte form, read past its empty URI
  // and its server index 0.
  const Case cases[] = {
      {"server index 0", Hex("41 00 D2 04 00 00 00 00"), 1234},
      {"server index 2", Hex("41 00 D2 04 02 00 00 00"), 0},
      {"standard namespace URI", cat({Hex("81 00 D2 04"), str("http://opcfoundation.org/UA/")}), 1234},
      {"other namespace URI", cat({Hex("80 D2"), str("urn:other")}), 0},
      {"empty URI and server index 0", Hex("C0 D2 FF FF FF FF 00 00 00 00"), 210},
      {"URI and server index", cat({Hex("C2 00 00 D2 04 00 00"), str("urn:x"), Hex("07 00 00 00")}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteArray wire = cat({c.id, body});
    TuaBinaryDecoder dec{ByteSpan(wire)};
    // Starts at 99, so the cases that expect 0 show that ReadMessageId really wrote 0.
    uint32_t id = 99;
    dec.ReadMessageId(id, "id");
    EXPECT_EQ(id, c.expected);
    // The position must equal the length of the id, URI and server index included, so the body
    // read starts at the first body byte.
    EXPECT_EQ(dec.Position(), c.id.size());
    TTestObj back;
    dec.Read(back, "body");
    EXPECT_EQ(back.Number, 1);
    EXPECT_TRUE(dec.AtEnd());
  }
  // A URI longer than the message is a decoding error, not a body read from inside it.
  const ByteArray broken = Hex("81 00 D2 04 FF FF FF 7F");
  TuaBinaryDecoder dec{ByteSpan(broken)};
  uint32_t id = 0;
  EXPECT_THROW(dec.ReadMessageId(id, "id"), EuaDecodeError);
}

// Each NaN read is replaced with a single bit pattern: the quiet NaN with the sign bit set.
TEST(BinaryCodec, NaNBecomesCanonical) {
  ByteArray wire = Hex("01 00 80 7F  0B 01 00 00 00 00 F0 7F");  // float and double signalling NaN
  TuaBinaryDecoder dec{ByteSpan(wire)};
  float f = 0;
  // The float is read from the first four bytes and the double from the eight that follow.
  dec.Read(f, "f");
  uint32_t fb;
  // memcpy reads the bit pattern without breaking the aliasing rules.
  std::memcpy(&fb, &f, 4);
  EXPECT_EQ(fb, 0xFFC00000u);
  double d = 0;
  dec.Read(d, "d");
  uint64_t db;
  std::memcpy(&db, &d, 8);
  EXPECT_EQ(db, 0xFFF8000000000000ull);
}

// Each "no object" read must consume exactly its own bytes: one each for the Variant, DataValue
// and LocalizedText, and six for the QualifiedName. Only then does the marker after them read back
// as 0x2A.
TEST(BinaryCodec, SoftNoObjectCasesKeepTheStreamInStep) {
  // Variant of type 0, DataValue mask 0, LocalizedText mask 0, null QualifiedName, then a marker.
  ByteArray wire = Hex("00 00 00 00 00 FF FF FF FF 2A");
  TuaBinaryDecoder dec{ByteSpan(wire)};
  std::unique_ptr<uaVariant> v;
  std::unique_ptr<uaDataValue> dv;
  std::unique_ptr<uaLocalizedText> lt;
  std::unique_ptr<uaQualifiedName> qn;
  dec.Read(v, "v");
  dec.Read(dv, "dv");
  dec.Read(lt, "lt");
  dec.Read(qn, "qn");
  // Every one of the four soft cases yields a null pointer, not an empty object.
  EXPECT_FALSE(v || dv || lt || qn);
  uint8_t marker = 0;
  dec.Read(marker, "m");
  EXPECT_EQ(marker, 0x2A);
}

// 0x52 is the scalar type with only the dimensions bit added. The dimensions field is read after
// the scalar.
TEST(BinaryCodec, DimensionsFlagOnAScalarIsReadAndDropped) {
  // ExpandedNodeId scalar (0x12) with the dimensions bit but no array bit: the dimensions are
  // consumed, the value stays a scalar, and our re-encoding decodes again.
  ByteArray wire = Hex("52 01 00 00 00 F7 FF FF FF 2A");
  TuaBinaryDecoder dec{ByteSpan(wire)};
  std::unique_ptr<uaVariant> v;
  dec.Read(v, "v");
  ASSERT_TRUE(v);
  // The dimensions are consumed but not kept, so the value stays a scalar.
  EXPECT_FALSE(v->IsArray());
  uint8_t marker = 0;
  dec.Read(marker, "m");
  EXPECT_EQ(marker, 0x2A);
  // A scalar is written without dimensions, so the re-encoding must decode again as a plain
  // scalar.
  TuaBinaryEncoder enc;
  enc.Write(v.get(), "v");
  TuaBinaryDecoder again{enc.Buffer().view()};
  std::unique_ptr<uaVariant> back;
  again.Read(back, "v");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->IsArray());
}

// A buffer handed to the encoder is appended to, not cleared. The AB written before stays in
// front.
TEST(BinaryCodec, EncoderAppendsToAGivenBuffer) {
  ByteBuffer buf;
  buf.write(Hex("AB"));
  TuaBinaryEncoder enc(buf);
  enc.Write(uint16_t{1}, "x");
  EXPECT_EQ(ToHex(buf.view()), "AB 01 00");
}

// A reader handed to the decoder is advanced in place. Its position after the decoder has gone
// shows the one byte consumed.
TEST(BinaryCodec, DecoderAdvancesAGivenReader) {
  ByteArray wire = Hex("01 02");
  ByteReader r{ByteSpan(wire)};
  {
    TuaBinaryDecoder dec(r);
    uint8_t b = 0;
    dec.Read(b, "b");
  }
  EXPECT_EQ(r.position(), 1u);
}

// A default DataValue, with no fields set, must round-trip as an element of a by-value array.
TEST(BinaryCodec, DataValuesByValue) {
  std::vector<uaDataValue> values;
  values.emplace_back(VBox(uaVariant(2.5)), Date(2024, 1, 1), 0, kNullDateTime);
  values.emplace_back();
  TuaBinaryEncoder enc;
  enc.Write(values, "values");
  TuaBinaryDecoder dec(enc.Buffer());
  std::vector<uaDataValue> back;
  dec.Read(back, "values");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0] == values[0]);
  EXPECT_TRUE(back[1] == values[1]);
}

// ---------------------------------------------------------------------------------------
// Hostile input

struct HostileCase {
  // Used as the gtest name after the same character filtering as the wire cases.
  const char* name;
  // Spaced hex input. It is ignored when make is set.
  const char* hex;
  // The read that is expected to throw.
  std::function<void(TuaBinaryDecoder&)> read;
  const char* message;  // part of the error text
  // Builds the input instead of hex (for inputs of a megabyte or more).
  std::function<ByteArray()> make = nullptr;
};

// Reads one T and discards it. Only the exception and the allocations matter.
template <class T>
std::function<void(TuaBinaryDecoder&)> ReadAs() {
  return [](TuaBinaryDecoder& d) {
    T v{};
    d.Read(v, "f");
  };
}

// Each 18 opens a Variant that holds a Variant. The innermost value is an Int32 scalar 1, so depth
// wrappers give depth plus one variant levels.
std::string NestedVariants(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "18 ";
  return s + "06 01 00 00 00";
}

// Each 40 is a mask that announces an inner DiagnosticInfo. The last level carries only a symbolic
// id of 1.
std::string NestedDiagnosticInfos(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "40 ";
  return s + "01 01 00 00 00";
}

// Each pair is a DataValue with a value whose Variant holds a DataValue, so a depth of 120 gives
// 240 alternating levels. A final empty DataValue ends the chain.
std::string NestedDataValues(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "01 17 ";
  return s + "00";
}

// An array of aCount elements, each aElement (hex), behind aPrefix (hex): the count is the
// Int32 right after the prefix.
std::function<ByteArray()> Repeated(const char* aPrefix, size_t aCount, const char* aElement) {
  return [=] {
    ByteArray out = Hex(aPrefix);
    const ByteArray one = Hex(aElement);
    const auto n = static_cast<uint32_t>(aCount);
    // The count is written as a little-endian Int32 straight after the prefix.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    // The input is built before the test resets the counters, so this reservation is not charged
    // to the decoder.
    out.reserve(out.size() + aCount * one.size());
    for (size_t i = 0; i < aCount; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
  };
}

// Amplification: each element takes a few wire bytes but many times that in memory, so an
// array the size of a large message would take far more than its budget. All are sized to
// need more than the budget had they decoded.
constexpr const char* kBudget = "takes more than";

// The byte form of TNestObj: depth times HasInner true, then a final false.
std::string NestedStructures(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "01 ";
  return s + "00";
}

// The deep strings are function statics declared before cases, so the c_str pointers stored in
// cases stay valid as long as cases does.
const std::vector<HostileCase>& HostileCases() {
  static const std::string deepVariant = NestedVariants(150);
  static const std::string deepDiag = NestedDiagnosticInfos(150);
  static const std::string deepDv = NestedDataValues(120);
  static const std::string deepObj = NestedStructures(150);
  static const std::vector<HostileCase> cases = {
      {"string length beyond data", "FF FF FF 7F 41 42", ReadAs<std::string>(), "exceeds"},
      {"byte string length beyond data", "00 00 00 40 01", ReadAs<ByteArray>(), "exceeds"},
      {"Int32 array count beyond data", "FF FF FF 7F 01 00 00 00", ReadAs<std::vector<int32_t>>(), "exceeds"},
      {"string array count beyond data", "00 00 00 10", ReadAs<std::vector<std::string>>(), "exceeds"},
      {"variant array count beyond data", "00 00 00 10 00", ReadAs<std::vector<std::unique_ptr<uaVariant>>>(),
       "exceeds"},
      {"variant Double array count beyond data", "8B FF FF FF 7F 00", ReadAs<std::unique_ptr<uaVariant>>(),
       "exceeds"},
      {"variant String array count beyond data", "8C 00 00 01 00", ReadAs<std::unique_ptr<uaVariant>>(),
       "exceeds"},
      {"variant dimensions count beyond data", "C6 01 00 00 00 01 00 00 00 FF FF FF 7F",
       ReadAs<std::unique_ptr<uaVariant>>(), "exceeds"},
      {"truncated Int32", "01 02 03", ReadAs<int32_t>(), "Stream read error"},
      {"truncated Double", "01 02 03 04", ReadAs<double>(), "Stream read error"},
      {"truncated Guid", "01 02 03 04 05", ReadAs<TGUID>(), "Stream read error"},
      {"truncated NodeId", "01 02", ReadAs<std::unique_ptr<uaNodeId>>(), "Stream read error"},
      {"truncated DataValue", "05 0B 00 00", ReadAs<std::unique_ptr<uaDataValue>>(), "Stream read error"},
      {"empty input for a variant", "", ReadAs<std::unique_ptr<uaVariant>>(), "Stream read error"},
      {"unknown NodeId form", "06 00 00", ReadAs<std::unique_ptr<uaNodeId>>(),
       "Invalid NodeId encoding form (0x06)"},
      {"unknown ExpandedNodeId form", "47 00", ReadAs<std::unique_ptr<uaExpandedNodeId>>(), "encoding form"},
      {"variant type 26", "1A 00 00 00 00", ReadAs<std::unique_ptr<uaVariant>>(),
       "Invalid variant type (26)"},
      {"variant type 63 array", "BF 00 00 00 00", ReadAs<std::unique_ptr<uaVariant>>(),
       "Invalid variant type"},
      {"variant type 0 with array bit", "80 01 00 00 00", ReadAs<std::unique_ptr<uaVariant>>(),
       "mask (0x80)"},
      {"extension object encoding byte 3", "00 00 03", ReadAs<std::unique_ptr<uaExtensionObject>>(),
       "Invalid encoding byte (0x03) for uaExtensionObject."},
      {"variant nested 150 deep", deepVariant.c_str(), ReadAs<std::unique_ptr<uaVariant>>(), "nesting"},
      {"diagnostic info chain 150 deep", deepDiag.c_str(), ReadAs<std::unique_ptr<uaDiagnosticInfo>>(),
       "nesting"},
      {"data value in variant 120 deep", deepDv.c_str(), ReadAs<std::unique_ptr<uaDataValue>>(), "nesting"},
      {"structure nested 150 deep", deepObj.c_str(),
       [](TuaBinaryDecoder& d) {
         // Each 01 leads one level deeper into TNestObj::Decode. Only the depth limit ends the
         // recursion early.
         TNestObj o;
         d.Read(o, "o");
       },
       "nesting"},
      {"structure array count beyond data", "00 00 00 01 00",
       [](TuaBinaryDecoder& d) {
         // A structure array read with a TTestObj as the element type. Its count is far beyond the
         // single byte that follows.
         std::vector<std::unique_ptr<TuaObj>> v;
         d.Read(v, TTestObj(), "a");
       },
       "exceeds"},
      {"variant array of 400k empty extension objects", "", ReadAs<std::unique_ptr<uaVariant>>(), kBudget,
       Repeated("96", 400000, "00 00 00")},
      {"variant array of 600k Boolean variants", "", ReadAs<std::unique_ptr<uaVariant>>(), kBudget,
       Repeated("98", 600000, "01 01")},
      {"variant array of 500k empty String variants", "", ReadAs<std::unique_ptr<uaVariant>>(), kBudget,
       Repeated("98", 500000, "0C 00 00 00 00")},
      {"variant arrays nested in a variant array", "", ReadAs<std::unique_ptr<uaVariant>>(), kBudget,
       Repeated("98", 300000, "98 01 00 00 00 01 01")},
      {"600k data values without timestamps", "", ReadAs<std::vector<std::unique_ptr<uaDataValue>>>(),
       kBudget, Repeated("", 600000, "01 01 01")},
      {"1.2M empty data values by value", "", ReadAs<std::vector<uaDataValue>>(), kBudget,
       Repeated("", 1200000, "00")},
      {"diagnostic infos chained 9 deep", "", ReadAs<std::vector<std::unique_ptr<uaDiagnosticInfo>>>(),
       kBudget, Repeated("", 120000, "40 40 40 40 40 40 40 40 40 00")},
      {"600k two-byte node ids", "", ReadAs<std::vector<std::unique_ptr<uaNodeId>>>(), kBudget,
       Repeated("", 600000, "00 55")},
      {"1M localized texts with an empty locale", "", ReadAs<std::vector<std::unique_ptr<uaLocalizedText>>>(),
       kBudget, Repeated("", 1000000, "01 00 00 00 00")},
  };
  // Built on the first call and shared by every later one.
  return cases;
}

// Parameterised fixture: one test instance per HostileCase.
class HostileInput : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInput, RaisesDecodeErrorWithoutBigAllocation) {
  const HostileCase& c = GetParam();
  // The input is built before the counters are reset, so its own allocation does not count.
  const ByteArray wire = c.make ? c.make() : Hex(c.hex);
  // A small input stays small in every allocation and in all; a large one takes in all no
  // more than its budget (and the text of the error).
  const bool small = wire.size() < 64 * 1024;
  // Below 64 KiB every allocation must stay under 64 KiB. Above that, a single allocation may take
  // up to the budget for the input's size.
  const size_t largestBound = small ? 64 * 1024 : DecodeMemoryBudget(wire.size());
  const size_t totalBound = small ? 64 * 1024 : DecodeMemoryBudget(wire.size()) + 4096;
  // Reset immediately before decoding. Anything gtest itself allocates inside the window still
  // counts against the bounds.
  gLargestAllocation = 0;
  gTotalAllocation = 0;
  try {
    TuaBinaryDecoder dec{ByteSpan(wire)};
    c.read(dec);
    // Reaching this line means the read returned normally.
    FAIL() << "no error raised";
  } catch (const EuaDecodeError& e) {
    // rfind with a start position of 0 can match only at the very beginning, so this checks that
    // the text starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Error Message: ", 0), 0u) << e.what();
    // Only a fragment of the message is required, so the cases can name the cause without the full
    // text.
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
  }
  // Checked after the catch, so a case that failed with the right error but a huge allocation
  // still fails.
  EXPECT_LE(gLargestAllocation.load(), largestBound) << "allocation sized by an untrusted length";
  EXPECT_LE(gTotalAllocation.load(), totalBound) << "decoding took more memory than the input allows";
}

// Same name filtering as for the wire cases, walked over a C string.
INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& i) {
                           std::string n;
                           for (const char* p = i.param.name; *p; ++p) {
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return n;
                         });

// An array reserves up front no more than the bytes left, whatever its count: here each count
// is as large as the input allows, the budget would pay for the array, and the first element
// is broken, so all a reservation by the count would have bought is waste.
TEST(BinaryCodec, ReservationsAreSizedByTheBytesLeft) {
  // Each case names the smallest wire size of one element, which gives the largest count the input
  // could honestly hold.
  struct Case {
    const char* name;
    size_t minSize;  // smallest wire size of one element
    std::function<void(TuaBinaryDecoder&)> read;
  };
  const Case cases[] = {
      {"strings", 4, ReadAs<std::vector<std::string>>()},
      {"byte strings", 4, ReadAs<std::vector<ByteArray>>()},
      {"data values by value", 1, ReadAs<std::vector<uaDataValue>>()},
      {"variants", 1, ReadAs<std::vector<std::unique_ptr<uaVariant>>>()},
      {"structures", 1,
       [](TuaBinaryDecoder& d) {
         std::vector<std::unique_ptr<TuaObj>> v;
         d.Read(v, TTestObj(), "a");
       }},
  };
  // 256 KiB: big enough that a reservation sized by element objects instead of bytes would clearly
  // exceed the bound.
  constexpr size_t kWire = 256 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteArray wire(kWire, 0xFF);  // every element starts with an invalid byte or length
    // For strings, (262144 - 4) / 4 = 65535 elements. For one-byte elements the count is 262140.
    const auto n = static_cast<uint32_t>((kWire - 4) / c.minSize);
    // The count is written little-endian over the first four bytes.
    for (int i = 0; i < 4; ++i) wire[i] = static_cast<uint8_t>(n >> (8 * i));
    wire[4] = 0x3F;  // a variant type, a data value mask, ... none of them valid
    std::memset(wire.data() + 5, 0x7F, 4);
    gLargestAllocation = 0;
    TuaBinaryDecoder dec{ByteSpan(wire)};
    EXPECT_THROW(c.read(dec), EuaDecodeError);
    // The bound is in bytes, not elements. Reserving 65535 std::string objects would take many
    // times kWire, so the reservation must be capped by the bytes left.
    EXPECT_LE(gLargestAllocation.load(), kWire + 64);
  }
}

// Elements that take many times their wire size decode while the message stays within its
// budget: the floor covers messages of a few hundred kilobytes whatever they hold.
TEST(BinaryCodec, AmplifiedMessageWithinTheBudgetDecodes) {
  // 0x98 marks a Variant array of Variants, and each element is a Boolean variant of two bytes.
  // That makes 400005 bytes of input.
  const ByteArray wire = Repeated("98", 200000, "01 01")();  // 400 kB, ~18 MB of variants
  TuaBinaryDecoder dec{ByteSpan(wire)};
  std::unique_ptr<uaVariant> v;
  dec.Read(v, "v");
  ASSERT_NE(v, nullptr);
  const auto* items = v->GetIf<std::vector<std::unique_ptr<uaVariant>>>();
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->size(), 200000u);
  EXPECT_TRUE(dec.AtEnd());
  // The charge is above the factor times the input size. It fits only because the budget's floor
  // is larger than that product for a message of this size.
  EXPECT_GT(dec.MemoryCharged(), kDecodeMemoryFactor * wire.size());
  EXPECT_LE(dec.MemoryCharged(), DecodeMemoryBudget(wire.size()));
}

// A decoder that reads one message after the other through a ByteReader gets a fresh budget
// for each.
TEST(BinaryCodec, MemoryBudgetResetsForEachMessage) {
  // 1 MiB whose first four bytes give a String length that fills the rest, so each read is one
  // string of n bytes.
  ByteArray wire(1 << 20, 0x41);
  const auto n = static_cast<uint32_t>(wire.size() - 4);
  for (int i = 0; i < 4; ++i) wire[i] = static_cast<uint8_t>(n >> (8 * i));
  // The decoder keeps the reader it was given. Assigning a new ByteReader to it swaps the input
  // under the same decoder.
  ByteReader reader;
  TuaBinaryDecoder dec(reader);
  for (int i = 0; i < 40; ++i) {  // 40 MiB in all, more than one budget
    reader = ByteReader(ByteSpan(wire));
    // Each message starts from a fresh budget. Forty full strings succeed only because of this
    // call.
    dec.ResetMemoryBudget();
    std::string s;
    dec.Read(s, "s");
    ASSERT_EQ(s.size(), n);
  }
  // Without the reset the same decoder runs out.
  reader = ByteReader(ByteSpan(wire));
  // Reset once here, but not inside the loop below.
  dec.ResetMemoryBudget();
  // Without a reset between them, the strings add up to more than one budget, so one of the reads
  // must throw.
  EXPECT_THROW(
      {
        for (int i = 0; i < 40; ++i) {
          reader = ByteReader(ByteSpan(wire));
          std::string s;
          dec.Read(s, "s");
        }
      },
      EuaDecodeError);
}

// kMaxDecodeDepth - 1 wrappers around the Int32 must still decode, and the innermost value prints
// as 1.
TEST(BinaryCodec, NestingUpToTheLimitIsAccepted) {
  ByteArray wire = Hex(NestedVariants(kMaxDecodeDepth - 1));
  TuaBinaryDecoder dec{ByteSpan(wire)};
  std::unique_ptr<uaVariant> v;
  dec.Read(v, "v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->ToString(), "1");
}

// The table pairs a member pointer with the limit it sets, so one loop can test each limit on its
// own.
TEST(BinaryCodec, ContextLimitsAreEnforced) {
  struct Limit {
    const char* name;
    uint32_t TuaEncoderContext::*field;
    const char* hex;
    std::function<void(TuaBinaryDecoder&)> read;
  };
  const Limit limits[] = {
      {"string", &TuaEncoderContext::maxStringLength, "03 00 00 00 41 42 43", ReadAs<std::string>()},
      {"byte string", &TuaEncoderContext::maxByteStringLength, "03 00 00 00 01 02 03", ReadAs<ByteArray>()},
      {"array", &TuaEncoderContext::maxArrayLength, "03 00 00 00 01 02 03", ReadAs<std::vector<int8_t>>()},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.name);
    ByteArray wire = Hex(l.hex);
    {
      TuaBinaryDecoder dec{ByteSpan(wire)};
      // A limit of 2 against a length or count of 3 must throw.
      dec.Context().*l.field = 2;
      EXPECT_THROW(l.read(dec), EuaDecodeError);
    }
    {
      TuaBinaryDecoder dec{ByteSpan(wire)};
      // The limit is inclusive: a length equal to it still decodes.
      dec.Context().*l.field = 3;  // exactly at the limit
      EXPECT_NO_THROW(l.read(dec));
    }
  }
  // The encoder applies the same limits as the decoder. A three-character string over a limit of 2
  // and a two-element array over a limit of 1 both throw.
  TuaBinaryEncoder enc;
  enc.Context().maxStringLength = 2;
  EXPECT_THROW(enc.Write("abc", "s"), EuaEncodeError);
  enc.Context().maxArrayLength = 1;
  EXPECT_THROW(enc.Write(std::vector<int32_t>{1, 2}, "a"), EuaEncodeError);
}

// The raw bytes are kept as they arrived. Only the text for display replaces the invalid byte.
TEST(BinaryCodec, InvalidUtf8IsKeptAndShownAsReplacement) {
  // A LocalizedText "A\xFF" must not abort decoding.
  ByteArray wire = Hex("02 02 00 00 00 41 FF");
  TuaBinaryDecoder dec{ByteSpan(wire)};
  std::unique_ptr<uaLocalizedText> t;
  dec.Read(t, "t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Text, std::string("A\xFF"));
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character.
  EXPECT_EQ(t->ToString(), "A\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------------------
// Round trips

uaVariant RoundTrip(const uaVariant& v) {
  // Encodes and then decodes. A null result becomes an empty uaVariant, so callers can compare in
  // every case.
  TuaBinaryEncoder enc;
  enc.Write(v, "v");
  TuaBinaryDecoder dec(enc.Buffer());
  std::unique_ptr<uaVariant> back;
  dec.Read(back, "v");
  // The decoder must end exactly at the end of what the encoder wrote.
  EXPECT_TRUE(dec.AtEnd());
  return back ? *back : uaVariant();
}

// Moves each value into its own unique_ptr. withNull appends one null element to test null entries
// in object arrays.
template <class T>
std::vector<std::unique_ptr<T>> Objs(std::vector<T> values, bool withNull = false) {
  std::vector<std::unique_ptr<T>> r;
  for (auto& v : values) r.push_back(std::make_unique<T>(std::move(v)));
  if (withNull) r.push_back(nullptr);
  return r;
}

std::vector<std::pair<std::string, uaVariant>> RoundTripVariants() {
  const TGUID g = StringToGUID("{01020304-0506-0708-090A-0B0C0D0E0F10}");
  // A leap day with 16 milliseconds, to check that the date and the millisecond part both survive.
  const TDateTime ts = Date(2020, 2, 29, 13, 14, 15, 16);
  std::vector<std::pair<std::string, uaVariant>> v;
  v.emplace_back("Boolean", uaVariant(false));
  v.emplace_back("SByte", uaVariant(int8_t{-128}));
  v.emplace_back("Byte", uaVariant(uint8_t{255}));
  v.emplace_back("Int16", uaVariant(int16_t{-32768}));
  v.emplace_back("UInt16", uaVariant(uint16_t{65535}));
  // Written as -2147483647 - 1 because 2147483648 does not fit in an int, so -2147483648 would not
  // be an int literal.
  v.emplace_back("Int32", uaVariant(int32_t{-2147483647 - 1}));
  v.emplace_back("UInt32", uaVariant(uint32_t{4294967295u}));
  v.emplace_back("Int64", uaVariant(int64_t{INT64_MIN}));
  v.emplace_back("UInt64", uaVariant(uint64_t{UINT64_MAX}));
  v.emplace_back("Float", uaVariant(-1.25f));
  v.emplace_back("Double", uaVariant(3.141592653589793));
  // Non-ASCII UTF-8 text, so the String round trip covers multi-byte characters.
  v.emplace_back("String", uaVariant("Grüße"));
  v.emplace_back("DateTime", uaVariant::FromDateTime(ts));
  v.emplace_back("Guid", uaVariant(g));
  v.emplace_back("ByteString", uaVariant(ByteArray{0, 1, 255}));
  v.emplace_back("XmlElement", uaVariant::FromXmlElement("<x>1</x>"));
  v.emplace_back("NodeId", uaVariant(uaNodeId("Demo.Static", 2)));
  v.emplace_back("ExpandedNodeId", uaVariant(uaExpandedNodeId(uaNodeId(g, 1), "urn:x", 3)));
  v.emplace_back("StatusCode", uaVariant::FromStatusCode(0x80AB0000));
  v.emplace_back("QualifiedName", uaVariant(uaQualifiedName("Name", 4)));
  v.emplace_back("LocalizedText", uaVariant(uaLocalizedText("Text", "en")));
  v.emplace_back("ExtensionObject",
                 uaVariant(uaExtensionObject(Box(uaExpandedNodeId(uaNodeId(1, 1))), ByteArray{1, 2, 3})));
  v.emplace_back("DataValue", uaVariant(Box(Dv(VBox(uaVariant(int32_t{7})), 0x40000000, ts, 1, ts, 2))));
  v.emplace_back("Variant", uaVariant::CreateWrapper(VBox(uaVariant("inner"))));
  v.emplace_back("DiagnosticInfo", uaVariant(Box(Diag())));
  v.emplace_back("Boolean array", uaVariant(std::vector<bool>{true, false, true}));
  v.emplace_back("SByte array", uaVariant(std::vector<int8_t>{-1, 2}));
  v.emplace_back("Byte array", uaVariant::FromByteValues({3, 4}));
  v.emplace_back("Int16 array", uaVariant(std::vector<int16_t>{-1, 2}));
  v.emplace_back("UInt16 array", uaVariant(std::vector<uint16_t>{1, 2}));
  v.emplace_back("UInt32 array", uaVariant(std::vector<uint32_t>{1, 2}));
  v.emplace_back("Int64 array", uaVariant(std::vector<int64_t>{-1, 2}));
  v.emplace_back("UInt64 array", uaVariant(std::vector<uint64_t>{1, 2}));
  v.emplace_back("Float array", uaVariant(std::vector<float>{0.5f}));
  v.emplace_back("Double array", uaVariant(std::vector<double>{0.5, -2}));
  v.emplace_back("String array", uaVariant(std::vector<std::string>{"a", "b"}));
  v.emplace_back("DateTime array", uaVariant::FromDateTimeArray({ts, ts}));
  v.emplace_back("Guid array", uaVariant(std::vector<TGUID>{g, TGUID{}}));
  v.emplace_back("ByteString array", uaVariant(std::vector<ByteArray>{{1}, {2, 3}}));
  v.emplace_back("XmlElement array", uaVariant::FromXmlElementArray({"<a/>"}));
  v.emplace_back("StatusCode array", uaVariant::FromStatusCodeArray({0, 0x80000000}));
  v.emplace_back("NodeId array", uaVariant(Objs<uaNodeId>({uaNodeId(1, 0), uaNodeId("s", 1)})));
  v.emplace_back("ExpandedNodeId array",
                 uaVariant(Objs<uaExpandedNodeId>({uaExpandedNodeId(uaNodeId(1, 0))})));
  v.emplace_back("QualifiedName array with a null",
                 uaVariant(Objs<uaQualifiedName>({uaQualifiedName("q", 1)}, true)));
  v.emplace_back("LocalizedText array with a null",
                 uaVariant(Objs<uaLocalizedText>({uaLocalizedText("t", "")}, true)));
  v.emplace_back(
      "ExtensionObject array",
      uaVariant(Objs<uaExtensionObject>({uaExtensionObject(Box(uaExpandedNodeId(uaNodeId(5, 0))))})));
  {
    std::vector<std::unique_ptr<uaDataValue>> dvs;
    dvs.push_back(Box(Dv(VBox(uaVariant(1.0)), 0, ts, 0, kNullDateTime, 0)));
    dvs.push_back(nullptr);
    v.emplace_back("DataValue array with a null", uaVariant(std::move(dvs)));
  }
  {
    std::vector<std::unique_ptr<uaVariant>> vs;
    vs.push_back(VBox(uaVariant(int32_t{1})));
    vs.push_back(VBox(uaVariant("two")));
    vs.push_back(nullptr);
    v.emplace_back("Variant array with a null", uaVariant(std::move(vs)));
  }
  v.emplace_back("DiagnosticInfo array", uaVariant(Objs<uaDiagnosticInfo>({Diag()}, true)));
  v.emplace_back("empty Double array", uaVariant(std::vector<double>{}));
  v.emplace_back("empty Variant array", uaVariant(std::vector<std::unique_ptr<uaVariant>>{}));
  // Dimensions {2, 3} multiply to the six elements given.
  v.emplace_back("matrix 2x3", Dims(uaVariant(std::vector<int32_t>{1, 2, 3, 4, 5, 6}), {2, 3}));
  v.emplace_back("String matrix 1x2", Dims(uaVariant(std::vector<std::string>{"a", "b"}), {1, 2}));
  return v;
}

// The type info is compared as well, so a value that decodes as another type fails even where ==
// would accept it.
TEST(BinaryCodec, EveryBuiltInTypeRoundTrips) {
  for (const auto& [name, v] : RoundTripVariants()) {
    SCOPED_TRACE(name);
    uaVariant back = RoundTrip(v);
    EXPECT_EQ(back.TypeInfo(), v.TypeInfo());
    EXPECT_TRUE(back == v) << back.ToString() << " vs " << v.ToString();
  }
}

// An empty array still carries its type byte on the wire, so it decodes as a LocalizedText array
// of length 0 and not as an untyped value.
TEST(BinaryCodec, EmptyArraysDecodeWithTheirType) {
  uaVariant back = RoundTrip(uaVariant(std::vector<std::unique_ptr<uaLocalizedText>>{}));
  EXPECT_EQ(back.BuildInType(), bit_LocalizedText);
  EXPECT_TRUE(back.IsArray());
  EXPECT_EQ(back.ArrayLength(), 0u);
}

// An empty uaVariant is written as the single byte 00 and read back as no object at all.
TEST(BinaryCodec, NullVariantRoundTripsAsNoObject) {
  TuaBinaryEncoder enc;
  enc.Write(uaVariant(), "v");
  EXPECT_EQ(ToHex(enc.View()), "00");
  TuaBinaryDecoder dec(enc.Buffer());
  std::unique_ptr<uaVariant> back;
  dec.Read(back, "v");
  EXPECT_EQ(back, nullptr);
}

TEST(BinaryCodec, StructureArraysAndEnumsRoundTrip) {
  std::vector<std::unique_ptr<TTestObj>> objs;
  for (int i = 0; i < 3; ++i) {
    objs.push_back(std::make_unique<TTestObj>());
    objs.back()->Number = i;
    objs.back()->Text = std::string(static_cast<size_t>(i), 'x');
  }
  std::vector<std::unique_ptr<uaEnum>> enums;
  enums.push_back(std::make_unique<uaEnum>(3));
  // On decoding, the null entry comes back as an object with Value 0, not as null.
  enums.push_back(nullptr);  // written as 0
  TuaBinaryEncoder enc;
  // The typed array calls must be used in matching pairs: WriteObjArray with ReadObjArray.
  enc.WriteObjArray(objs, "objs");
  enc.Write(enums, "enums");
  TuaBinaryDecoder dec(enc.Buffer());
  std::vector<std::unique_ptr<TTestObj>> back;
  dec.ReadObjArray(back, "objs");
  std::vector<std::unique_ptr<uaEnum>> enumsBack;
  dec.Read(enumsBack, "enums");
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2]->Number, 2);
  EXPECT_EQ(back[2]->Text, "xx");
  ASSERT_EQ(enumsBack.size(), 2u);
  // The element written from a real enum keeps its value of 3.
  EXPECT_EQ(enumsBack[0]->Value, 3);
  EXPECT_EQ(enumsBack[1]->Value, 0);
  EXPECT_TRUE(dec.AtEnd());
}

// Clone returns a new object of the same type. It also copies ReqId, a field of the base class.
TEST(BinaryCodec, CloneOfAStructureIsDeep) {
  TTestObj o;
  o.Number = 9;
  o.Text = "t";
  o.ReqId = 4;
  std::unique_ptr<TuaObj> c = o.Clone();
  auto* t = dynamic_cast<TTestObj*>(c.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Number, 9);
  EXPECT_EQ(t->Text, "t");
  EXPECT_EQ(t->ReqId, 4);
}

// The dates cover the day after 1601-01-01, noon before the 1899-12-30 base, 1970 and the last
// millisecond of a day. Each is compared field by field after a round trip through ticks.
TEST(BinaryCodec, DateTimeTicksAreExactForMilliseconds) {
  const TDateTime values[] = {Date(1601, 1, 2), Date(1899, 12, 30, 12), Date(1970, 1, 1),
                              Date(2024, 6, 30, 23, 59, 59, 999)};
  for (TDateTime d : values) {
    EXPECT_EQ(DecodeDateTime(UaTicksToDateTime(DateTimeToUaTicks(d))), DecodeDateTime(d));
  }
  // Ticks are 100 ns steps from 1601-01-01, as kTicksPerDay below confirms. 1970-01-01 is
  // 116444736000000000 of them.
  EXPECT_EQ(DateTimeToUaTicks(Date(1970, 1, 1)), 116444736000000000LL);
}

TEST(BinaryCodec, TicksBeyondYear9999ReadAsTheLargestDateTime) {
  // A server may send any tick count below the max marker; years 10000 and later have no
  // date-time, and the value must still print.
  constexpr int64_t kTicksPerDay = 864'000'000'000LL;
  // 109205 days of 864e9 ticks each.
  constexpr int64_t kTicks1899 = 94'353'120'000'000'000LL;  // 1601-01-01 to 1899-12-30
  // 2958466 days after 1899-12-30, counted in ticks from 1601.
  const int64_t year10000 = 2958466 * kTicksPerDay + kTicks1899;
  // The second value is one tick below the largest Int64, which the wire cases use for
  // kMaxDateTime.
  for (int64_t ticks : {year10000, int64_t{0x7FFFFFFFFFFFFFFE}}) {
    ByteBuffer wire;
    wire.writeLE<int64_t>(ticks);
    TuaBinaryDecoder dec{wire.view()};
    TDateTime d = 0;
    dec.ReadDateTime(d, "t");
    // Tick counts in year 10000 or later are clamped to the largest date-time.
    EXPECT_EQ(d, varo::kMaxDateTime);
    // The clamped value must still convert to text without throwing.
    EXPECT_NO_THROW(uaVariant::FromDateTime(d).ToString());
  }
  // The last millisecond of 9999 still reads as itself.
  const TDateTime last = Date(9999, 12, 31, 23, 59, 59, 999);
  // 10000 ticks of 100 ns make one millisecond.
  const int64_t lastTicks = year10000 - 10'000;  // one millisecond before the year 10000
  EXPECT_EQ(DecodeDateTime(UaTicksToDateTime(lastTicks)), DecodeDateTime(last));
}

}  // namespace
}  // namespace varo::ua
