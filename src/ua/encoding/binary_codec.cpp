// SPDX-License-Identifier: MPL-2.0
#include "ua/encoding/binary_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/strings.h"
#include "ua/encoding/decode_arena_budget.h"

namespace varo::ua {

// ---------------------------------------------------------------------------------------
// DateTime ticks

int64_t DateTimeToUaTicks(TDateTime d) {
  // The encoder writes every DateTime, scalar or array, through this conversion. The tick scale
  // and epoch are whatever uaDateTime::FromDateTime uses, so both directions of the codec agree as
  // long as they both go through uaDateTime.
  return uaDateTime::FromDateTime(d).Ticks;
}

// This is the inverse of DateTimeToUaTicks. A float date-time cannot hold every tick count, so a
// round trip can land on a neighbouring tick. The decoder's dateTime() checks for exactly that
// case.
TDateTime UaTicksToDateTime(int64_t ticks) {
  return uaDateTime{ticks}.ToDateTime();
}

// ---------------------------------------------------------------------------------------
// Encoder

namespace {
// Wire size of a scalar variant value of fixed size that a data value's fast path reads and
// writes; 0 for the other types (DateTime too: its value is a float date-time in memory).
constexpr uint8_t kFixedScalarSize[kMaxBuildInType + 1] = {
    0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8,  // null .. Double
    0, 0, 0, 0, 0, 0, 0, 4,              // String .. StatusCode
    0, 0, 0, 0, 0, 0};

// Bytes of the fields of a data value that follow its mask and value.
constexpr size_t DataValueTail(uint8_t mask) {
  // Each optional field after the value has a fixed size: status 0x02 takes 4, source timestamp
  // 0x04 takes 8, source picoseconds 0x10 takes 2, server timestamp 0x08 takes 8 and server
  // picoseconds 0x20 takes 2. For example, mask 0x3F gives 4+8+2+8+2 = 24, and mask 0x05 gives 8.
  return ((mask & 0x02) ? 4 : 0) + ((mask & 0x04) ? 8 : 0) + ((mask & 0x10) ? 2 : 0) + ((mask & 0x08) ? 8 : 0) +
         ((mask & 0x20) ? 2 : 0);
}

// memcpy rather than a pointer cast, so p need not be aligned for T. Callers must have checked
// that sizeof(T) bytes are readable.
template <class T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // little-endian host, as ByteReader::readLE
  return v;
}

// The one NaN the decoder keeps (the stream is non-canonical when another came).
bool CanonicalNaN(double& d) {
  // Always overwrites d with the one kept bit pattern and reports whether d already had it.
  // Callers only call it after std::isnan has matched, so ordinary numbers never pass through
  // here.
  constexpr uint64_t kBits = 0xFFF8000000000000ULL;
  uint64_t was = 0;
  std::memcpy(&was, &d, 8);
  std::memcpy(&d, &kBits, 8);
  return was == kBits;
}
// This is the float counterpart of the double version: it overwrites f with the kept 4-byte
// pattern and reports whether f already had it.
bool CanonicalNaN(float& f) {
  constexpr uint32_t kBits = 0xFFC00000u;
  uint32_t was = 0;
  std::memcpy(&was, &f, 4);
  std::memcpy(&f, &kBits, 4);
  return was == kBits;
}
}  // namespace

namespace {
// Every limit breach on the encoding side leaves through here as EuaEncodeError.
[[noreturn]] void EncodeFail(const std::string& detail) {
  throw EuaEncodeError(detail);
}
}  // namespace

// Writes an array length prefix. The limit in fContext comes first, where 0 means no limit, and
// then the int32 range of the wire field. With emptyAsMinusOne an empty array goes out as -1, the
// null length; otherwise it goes out as 0. For example, count(0, true) writes -1 and count(3,
// false) writes 3.
void TuaBinaryEncoder::count(size_t n, bool emptyAsMinusOne) {
  if (fContext.maxArrayLength != 0 && n > fContext.maxArrayLength) {
    EncodeFail(varo::Format("array length %zu exceeds the limit %u", n, fContext.maxArrayLength));
  }
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) EncodeFail("array too long");
  raw<int32_t>(n == 0 && emptyAsMinusOne ? -1 : static_cast<int32_t>(n));
}

// An empty view carries no null state of its own, so aNull alone decides between -1 (null) and 0
// (empty). A non-empty string is checked against maxStringLength, where 0 means no limit, and
// against the int32 range, then written as its length followed by its bytes.
void TuaBinaryEncoder::str(std::string_view s, bool aNull) {
  if (s.empty()) {
    raw<int32_t>(aNull ? -1 : 0);
    return;
  }
  if (fContext.maxStringLength != 0 && s.size() > fContext.maxStringLength) {
    EncodeFail(varo::Format("string length %zu exceeds the limit %u", s.size(), fContext.maxStringLength));
  }
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) EncodeFail("string too long");
  raw<int32_t>(static_cast<int32_t>(s.size()));
  fBuf->write(s.data(), s.size());
}

// Uses the same scheme as str: aNull decides between -1 and 0 for an empty span, and a non-empty
// one is checked against maxByteStringLength (0 means no limit) and the int32 range before its
// length and bytes are written.
void TuaBinaryEncoder::bytes(varo::ByteSpan b, bool aNull) {
  if (b.empty()) {
    raw<int32_t>(aNull ? -1 : 0);
    return;
  }
  if (fContext.maxByteStringLength != 0 && b.size() > fContext.maxByteStringLength) {
    EncodeFail(
        varo::Format("byte string length %zu exceeds the limit %u", b.size(), fContext.maxByteStringLength));
  }
  if (b.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) EncodeFail("byte string too long");
  raw<int32_t>(static_cast<int32_t>(b.size()));
  fBuf->write(b);
}

// The 16-byte layout is three little-endian fields (4, 2 and 2 bytes) followed by the 8 bytes of
// Data4 as they stand. This is the layout the decoder's guid() reads back after need(16).
void TuaBinaryEncoder::guid(const TGUID& g) {
  raw<uint32_t>(g.Data1);
  raw<uint16_t>(g.Data2);
  raw<uint16_t>(g.Data3);
  fBuf->write(g.Data4.data(), g.Data4.size());
}

// A null id is written as the two-byte form of id 0 in namespace 0, carrying the caller's flags.
// For numeric ids, the shortest form the value and namespace allow is chosen. For example, ns 0
// and id 85 with form 0 give 2 bytes. Ns 2 and id 1000 give the 4-byte form 0x01, 2, then 1000 as
// uint16. Ns 300 needs the full form. The flags are expandedNodeId's 0x80/0x40 bits, OR'ed into
// the first byte.
void TuaBinaryEncoder::nodeId(const uaNodeId* n, uint8_t flags) {
  if (!n) {
    raw<uint8_t>(flags);
    raw<uint8_t>(0);
    return;
  }
  uint16_t ns = n->NamespaceIndex();
  const auto& id = n->Value();
  switch (n->IdentifierType()) {
    case itNumeric: {
      uint32_t v = std::get<uint32_t>(id);
      // NumericForm holds the form a decoded id arrived in (nodeIdValue sets 1 or 2), so an id
      // read in a wider form than needed is written back the same way. For example, ns 0 and id 5
      // with form 1 take the 4-byte branch, not the 2-byte one.
      const uint8_t form = n->NumericForm();
      if (v <= 255 && ns == 0 && form == 0) {
        raw<uint8_t>(0x00 | flags);
        raw<uint8_t>(static_cast<uint8_t>(v));
      } else if (v <= 65535 && ns <= 255 && form <= 1) {
        raw<uint8_t>(0x01 | flags);
        raw<uint8_t>(static_cast<uint8_t>(ns));
        raw<uint16_t>(static_cast<uint16_t>(v));
      } else {
        raw<uint8_t>(0x02 | flags);
        raw<uint16_t>(ns);
        raw<uint32_t>(v);
      }
      break;
    }
    case itString:
      raw<uint8_t>(0x03 | flags);
      raw<uint16_t>(ns);
      str(std::get<std::string>(id));
      break;
    case itGuid:
      raw<uint8_t>(0x04 | flags);
      raw<uint16_t>(ns);
      guid(std::get<TGUID>(id));
      break;
    case itOpaque:
      raw<uint8_t>(0x05 | flags);
      raw<uint16_t>(ns);
      bytes(std::get<ByteArray>(id));
      break;
  }
}

// A null id is written exactly as a null plain node id: the two-byte form of 0 with no flags.
void TuaBinaryEncoder::expandedNodeId(const uaExpandedNodeId* n) {
  if (!n) {
    nodeId(nullptr, 0);
    return;
  }
  // Each optional part raises its own flag in the node id's first byte. For example, a null URI
  // with ServerIndex 5 gives flags 0x40: no URI is written, and the 4-byte index follows the id.
  // Index 0 and a null URI are the absent values and are never written.
  uint8_t flags = (n->NamespaceUri.IsNull() ? 0 : 0x80) | (n->ServerIndex == 0 ? 0 : 0x40);
  nodeId(&n->NodeId, flags);
  if (flags & 0x80) str(n->NamespaceUri, false);
  if (flags & 0x40) raw<uint32_t>(n->ServerIndex);
}

// A null pointer goes out as namespace 0 with a null (-1) name. The decoder's qualifiedName()
// turns exactly those bytes back into nullptr, so the null form survives a round trip.
void TuaBinaryEncoder::qualifiedName(const uaQualifiedName* q) {
  if (!q) {
    raw<uint16_t>(0);
    raw<int32_t>(-1);
    return;
  }
  raw<uint16_t>(q->NamespaceIndex);
  // The name's own null state decides between -1 and 0 when the name is empty.
  str(q->Name, q->Name.IsNull());
}

// In the mask, 0x01 marks a locale and 0x02 marks a text; a null part leaves its bit clear and is
// not written. A null pointer and a text with both parts null both write mask 0, which the decoder
// reads back as nullptr.
void TuaBinaryEncoder::localizedText(const uaLocalizedText* t) {
  if (!t) {
    raw<uint8_t>(0);
    return;
  }
  uint8_t mask = (t->Locale.IsNull() ? 0 : 0x01) | (t->Text.IsNull() ? 0 : 0x02);
  raw<uint8_t>(mask);
  if (mask & 0x01) str(t->Locale, false);
  if (mask & 0x02) str(t->Text, false);
}

// A null object fails with "nil". Otherwise the object writes its fields itself, calling back into
// this encoder's Write overloads.
void TuaBinaryEncoder::structure(const TuaObj* o) {
  if (!o) EncodeFail("nil");
  o->Encode(*this);
}

// A null pointer writes a null type id and encoding byte 0, the same bytes as an object with no
// body and a null type id.
void TuaBinaryEncoder::extensionObject(const uaExtensionObject* e) {
  if (!e) {
    nodeId(nullptr, 0);
    raw<uint8_t>(0);
    return;
  }
  switch (e->Encoding) {
    case uaExtensionObject::eo_None:
      expandedNodeId(e->TypeId.get());
      raw<uint8_t>(0);
      break;
    // The body's null state decides between -1 and 0 for an empty body.
    case uaExtensionObject::eo_BinaryBody:
      expandedNodeId(e->TypeId.get());
      raw<uint8_t>(1);
      bytes(e->BinaryBody, e->BinaryBody.IsNull());
      break;
    case uaExtensionObject::eo_XmlBody:
      expandedNodeId(e->TypeId.get());
      raw<uint8_t>(2);
      str(e->XmlBody, e->XmlBody.IsNull());
      break;
    // An object held in decoded form is sent as a binary body (encoding byte 1), with a type id
    // built from its ObjNo and NamespaceIndex. The body length is not known until the body has
    // been encoded, so a 4-byte placeholder is written first and patched afterwards.
    case uaExtensionObject::eo_EncodeableObject: {
      if (!e->Object) EncodeFail("nil");
      uaNodeId id(static_cast<uint32_t>(e->Object->ObjNo), e->Object->NamespaceIndex);
      nodeId(&id, 0);
      raw<uint8_t>(1);
      size_t lengthAt = fBuf->position();
      raw<int32_t>(-1);
      e->Object->Encode(*this);
      size_t end = fBuf->position();
      // This is the number of bytes written after the placeholder. For example, lengthAt 100 and
      // end 114 give 114 - 100 - 4 = 10 body bytes.
      size_t length = end - lengthAt - 4;
      if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) EncodeFail("body too long");
      fBuf->patchU32(lengthAt, static_cast<uint32_t>(length));
      break;
    }
    default:
      EncodeFail("invalid extension object encoding");
  }
}

// A null pointer writes mask 0, which the decoder returns as nullptr. A zero status or zero
// picoseconds leave their bit clear, because 0 is their absent value. The decoder reports a
// present zero as non-canonical, so each form round-trips.
void TuaBinaryEncoder::dataValue(const uaDataValue* d) {
  if (!d) {
    raw<uint8_t>(0);
    return;
  }
  uint8_t mask = (d->Value ? 0x01 : 0) | (d->StatusCode != 0 ? 0x02 : 0) | (d->SourceTimestamp ? 0x04 : 0) |
                 (d->SourcePicoSeconds != 0 ? 0x10 : 0) | (d->ServerTimestamp ? 0x08 : 0) |
                 (d->ServerPicoSeconds != 0 ? 0x20 : 0);
  raw<uint8_t>(mask);
  // The fields go out in the order of these lines, not in bit order: source picoseconds (0x10)
  // come before the server timestamp (0x08). dataValueFields and the fast paths read them in the
  // same order.
  if (mask & 0x01) variant(d->Value.get());
  if (mask & 0x02) raw<uint32_t>(d->StatusCode);
  if (mask & 0x04) raw<int64_t>(d->SourceTimestamp->Ticks);
  if (mask & 0x10) raw<uint16_t>(d->SourcePicoSeconds);
  if (mask & 0x08) raw<int64_t>(d->ServerTimestamp->Ticks);
  if (mask & 0x20) raw<uint16_t>(d->ServerPicoSeconds);
}

namespace {
// Whether a diagnostic info and all its inner ones carry no field. An inner one like that is
// written as absent: its empty mask would read back as no inner one at all.
bool NoFields(const uaDiagnosticInfo* d) {
  // A null pointer counts as no fields, so the end of a chain returns true. Any one field set
  // anywhere down the chain makes the whole chain count.
  for (; d; d = d->InnerDiagnosticInfo.get()) {
    if (d->SymbolicId != -1 || d->NamespaceUri != -1 || d->Locale != -1 || d->LocalizedText != -1 ||
        !d->AdditionalInfo.IsNull() || d->InnerStatusCode != 0)
      return false;
  }
  return true;
}
}  // namespace

// Writes the chain level by level, without recursion, with one mask per level. 0x40 announces that
// an inner level follows, and only when that inner chain holds some field; the loop stops there
// too. For example, an outer level with SymbolicId 3 and an inner level with no fields writes mask
// 0x01 and the int 3, and nothing more.
void TuaBinaryEncoder::diagnosticInfo(const uaDiagnosticInfo* d) {
  if (!d) {
    raw<uint8_t>(0);
    return;
  }
  for (; d; d = NoFields(d->InnerDiagnosticInfo.get()) ? nullptr : d->InnerDiagnosticInfo.get()) {
    // In the mask, LocalizedText is 0x04 and Locale is 0x08, yet Locale is written first (see the
    // order below). The decoder reads them in the same order.
    uint8_t mask = (d->SymbolicId != -1 ? 0x01 : 0) | (d->NamespaceUri != -1 ? 0x02 : 0) |
                   (d->Locale != -1 ? 0x08 : 0) | (d->LocalizedText != -1 ? 0x04 : 0) |
                   (d->AdditionalInfo.IsNull() ? 0 : 0x10) | (d->InnerStatusCode != 0 ? 0x20 : 0) |
                   (NoFields(d->InnerDiagnosticInfo.get()) ? 0 : 0x40);
    raw<uint8_t>(mask);
    if (mask & 0x01) raw<int32_t>(d->SymbolicId);
    if (mask & 0x02) raw<int32_t>(d->NamespaceUri);
    if (mask & 0x08) raw<int32_t>(d->Locale);
    if (mask & 0x04) raw<int32_t>(d->LocalizedText);
    if (mask & 0x10) str(d->AdditionalInfo, false);
    if (mask & 0x20) raw<uint32_t>(d->InnerStatusCode);
  }
}

namespace {
// This trait tells array storage apart from scalar storage in variantBody's visit.
template <class T>
struct IsVec : std::false_type {};
template <class T>
struct IsVec<std::vector<T>> : std::true_type {};
}  // namespace

// Writes only the value part of a variant; variant() writes the mask before it and the dimensions
// after it. `one` writes a single element by its C++ type. A DateTime is held in memory as a
// double date-time, so a double is converted to ticks when the variant's type is DateTime and
// written as an 8-byte double otherwise.
void TuaBinaryEncoder::variantBody(const uaVariant& v) {
  const uaBuildInType t = v.BuildInType();
  auto one = [&](const auto& e) {
    using E = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<E, bool>) {
      raw<uint8_t>(e ? 1 : 0);
    } else if constexpr (std::is_same_v<E, double>) {
      if (t == bit_DateTime) {
        raw<int64_t>(DateTimeToUaTicks(e));
      } else {
        raw<double>(e);
      }
    } else if constexpr (std::is_arithmetic_v<E>) {
      raw<E>(e);
    } else if constexpr (std::is_same_v<E, std::string>) {
      str(e);
    } else if constexpr (std::is_same_v<E, TGUID>) {
      guid(e);
    } else if constexpr (std::is_same_v<E, ByteArray>) {
      bytes(e);
    } else if constexpr (std::is_same_v<E, std::unique_ptr<uaNodeId>>) {
      nodeId(e.get(), 0);
    } else if constexpr (std::is_same_v<E, std::unique_ptr<uaExpandedNodeId>>) {
      expandedNodeId(e.get());
    } else if constexpr (std::is_same_v<E, std::unique_ptr<uaQualifiedName>>) {
      qualifiedName(e.get());
    } else if constexpr (std::is_same_v<E, std::unique_ptr<uaLocalizedText>>) {
      localizedText(e.get());
    } else if constexpr (std::is_same_v<E, std::unique_ptr<uaExtensionObject>>) {
      extensionObject(e.get());
    } else if constexpr (std::is_same_v<E, std::unique_ptr<uaDataValue>>) {
      dataValue(e.get());
    } else if constexpr (std::is_same_v<E, std::unique_ptr<uaVariant>>) {
      variant(e.get());
    } else if constexpr (std::is_same_v<E, std::unique_ptr<uaDiagnosticInfo>>) {
      diagnosticInfo(e.get());
    }
  };
  // An empty scalar writes nothing here; variant() has already written mask 0 for it. An empty
  // array of monostate writes 0 or -1 depending on EmptyForm, so an empty array and a null array
  // stay apart.
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          if (v.IsArray()) raw<int32_t>(v.EmptyForm() ? 0 : -1);
        } else if constexpr (std::is_same_v<X, ByteArray>) {
          bytes(x, !v.EmptyForm());  // ByteString scalar and Byte[] share the wire form
        } else if constexpr (std::is_same_v<X, std::string>) {
          str(x, !v.EmptyForm());
        } else if constexpr (IsVec<X>::value) {
          // Leaving emptyAsMinusOne false for arrays in empty form keeps a length of 0 for them;
          // other empty arrays get -1.
          count(x.size(), !v.EmptyForm());
          if constexpr (std::is_same_v<X, std::vector<bool>>) {
            for (bool b : x) raw<uint8_t>(b ? 1 : 0);
          } else if constexpr (std::is_same_v<X, std::vector<std::string>> ||
                               std::is_same_v<X, std::vector<ByteArray>>) {
            // EmptyElements lists, in ascending order, the indices of elements that came as empty
            // (length 0) rather than null (-1); a single iterator walks that list alongside the
            // elements. For example, the list {1} with elements {"a", "", ""} writes index 1 with
            // length 0 and index 2 with length -1.
            const auto& empties = v.EmptyElements();
            auto next = empties.begin();
            for (size_t i = 0; i < x.size(); ++i) {
              bool asEmpty = false;
              if (next != empties.end() && *next == i) {
                asEmpty = true;
                ++next;
              }
              if constexpr (std::is_same_v<X, std::vector<std::string>>) {
                str(x[i], !asEmpty);
              } else {
                bytes(x[i], !asEmpty);
              }
            }
          } else {
            for (const auto& e : x) one(e);
          }
        } else {
          one(x);
        }
      },
      v.Value());
}

// Mask 0, an absent variant, is written for a null pointer, a type outside the table, and a scalar
// with no value. Otherwise the mask is the type, plus 0x80 for any rank of 0 or more and 0x40 for
// a rank above 1. For example, a rank-1 array gives t|0x80, and a rank-2 array gives t|0xC0 with
// the dimensions after the body.
void TuaBinaryEncoder::variant(const uaVariant* v) {
  const uaBuildInType t = v ? v->BuildInType() : bit_null;
  if (t == bit_null || t > kMaxBuildInType || (!v->HasValue() && !v->IsArray())) {
    raw<uint8_t>(0);
    return;
  }
  uint8_t mask = static_cast<uint8_t>(t) | (v->ValueRank() >= 0 ? 0x80 : 0) | (v->ValueRank() > 1 ? 0x40 : 0);
  raw<uint8_t>(mask);
  variantBody(*v);
  if (mask & 0x40) {
    const auto& dims = v->Dimensions();
    // The dimension count passes the same array-length limit as any other array.
    count(dims.size());
    for (int32_t d : dims) raw<int32_t>(d);
  }
}

// The binary form ignores field names. Each overload hands its value to the matching private
// writer.
void TuaBinaryEncoder::Write(bool aValue, const char*) {
  raw<uint8_t>(aValue ? 1 : 0);
}
void TuaBinaryEncoder::Write(int8_t aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(uint8_t aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(int16_t aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(uint16_t aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(int32_t aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(uint32_t aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(int64_t aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(uint64_t aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(float aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(double aValue, const char*) {
  raw(aValue);
}
void TuaBinaryEncoder::Write(std::string_view aValue, const char*) {
  str(aValue);
}
void TuaBinaryEncoder::WriteDateTime(TDateTime aValue, const char*) {
  raw<int64_t>(DateTimeToUaTicks(aValue));
}
void TuaBinaryEncoder::Write(const TGUID& aValue, const char*) {
  guid(aValue);
}
void TuaBinaryEncoder::Write(const ByteArray& aValue, const char*) {
  bytes(aValue);
}
void TuaBinaryEncoder::Write(const uaNodeId* aValue, const char*) {
  nodeId(aValue, 0);
}
void TuaBinaryEncoder::Write(const uaExpandedNodeId* aValue, const char*) {
  expandedNodeId(aValue);
}
void TuaBinaryEncoder::Write(const uaQualifiedName* aValue, const char*) {
  qualifiedName(aValue);
}
void TuaBinaryEncoder::Write(const uaLocalizedText* aValue, const char*) {
  localizedText(aValue);
}
void TuaBinaryEncoder::Write(const uaExtensionObject* aValue, const char*) {
  extensionObject(aValue);
}
void TuaBinaryEncoder::Write(const uaVariant* aValue, const char*) {
  variant(aValue);
}
void TuaBinaryEncoder::Write(const uaDataValue* aValue, const char*) {
  dataValue(aValue);
}
void TuaBinaryEncoder::Write(const uaDiagnosticInfo* aValue, const char*) {
  diagnosticInfo(aValue);
}

// Elements go out one byte each, as 0 or 1, because std::vector<bool> is bit-packed and has no
// byte block to copy.
void TuaBinaryEncoder::Write(const std::vector<bool>& aValue, const char*) {
  count(aValue.size());
  for (bool b : aValue) raw<uint8_t>(b ? 1 : 0);
}

// Each generated overload writes the length prefix through count(), with its limits, and then each
// element through its scalar writer.
#define VARO_WRITE_ARRAY(T, ONE)                                            \
  void TuaBinaryEncoder::Write(const std::vector<T>& aValue, const char*) { \
    count(aValue.size());                                                   \
    for (const auto& e : aValue) ONE;                                       \
  }
VARO_WRITE_ARRAY(int8_t, raw(e))
VARO_WRITE_ARRAY(int16_t, raw(e))
VARO_WRITE_ARRAY(uint16_t, raw(e))
VARO_WRITE_ARRAY(int32_t, raw(e))
VARO_WRITE_ARRAY(uint32_t, raw(e))
VARO_WRITE_ARRAY(int64_t, raw(e))
VARO_WRITE_ARRAY(uint64_t, raw(e))
VARO_WRITE_ARRAY(float, raw(e))
VARO_WRITE_ARRAY(double, raw(e))
VARO_WRITE_ARRAY(std::string, str(e))
VARO_WRITE_ARRAY(TGUID, guid(e))
VARO_WRITE_ARRAY(ByteArray, bytes(e))
VARO_WRITE_ARRAY(std::unique_ptr<uaNodeId>, nodeId(e.get(), 0))
VARO_WRITE_ARRAY(std::unique_ptr<uaExpandedNodeId>, expandedNodeId(e.get()))
VARO_WRITE_ARRAY(std::unique_ptr<uaQualifiedName>, qualifiedName(e.get()))
VARO_WRITE_ARRAY(std::unique_ptr<uaLocalizedText>, localizedText(e.get()))
VARO_WRITE_ARRAY(std::unique_ptr<uaExtensionObject>, extensionObject(e.get()))
VARO_WRITE_ARRAY(std::unique_ptr<uaVariant>, variant(e.get()))
VARO_WRITE_ARRAY(std::unique_ptr<uaDiagnosticInfo>, diagnosticInfo(e.get()))
VARO_WRITE_ARRAY(std::unique_ptr<uaEnum>, raw<int32_t>(e ? e->Value : 0))
VARO_WRITE_ARRAY(std::unique_ptr<TuaObj>, structure(e.get()))
#undef VARO_WRITE_ARRAY

// Arrays of data values, the bulk of read responses and notifications: the common forms are
// put together in a staging buffer and go to the target in a few large writes.
namespace {
// These two overloads let dataValues take both vectors of owning pointers and vectors of values.
const uaDataValue* DataValueOf(const std::unique_ptr<uaDataValue>& e) {
  return e.get();
}
const uaDataValue* DataValueOf(const uaDataValue& e) {
  return &e;
}
}  // namespace

// Writes into out a data value whose value is absent or a scalar of fixed wire size, and returns
// the bytes written. 0 means it wrote nothing usable and the general path must be taken. out[0]
// receives the mask last, once it is known. For example, a Double with a status and a source
// timestamp takes 1+1+8+4+8 = 22 bytes. The result never exceeds kLargest.
size_t TuaBinaryEncoder::fixedDataValue(const uaDataValue& d, uint8_t* out) {
  const uaVariant* v = d.Value.get();
  uint8_t* p = out + 1;
  if (v != nullptr) {
    const uaBuildInType t = v->BuildInType();
    // Arrays, types outside the table and types of no fixed size (strings, DateTime, objects)
    // leave for the general path before anything is written.
    if (v->ValueRank() != -1 || t > kMaxBuildInType || kFixedScalarSize[t] == 0) return 0;
    const uaVariant::Storage& s = v->Value();
    *p++ = static_cast<uint8_t>(t);
    // Returns false when the storage does not hold the type the variant names, for example an
    // Int32 variant with empty storage.
    auto put = [&](const auto* x) {
      if (x == nullptr) return false;
      std::memcpy(p, x, sizeof *x);  // little-endian host, as ByteBuffer::writeLE
      p += sizeof *x;
      return true;
    };
    bool ok = false;
    switch (t) {
      case bit_Boolean:
        if (const bool* b = std::get_if<bool>(&s)) {
          *p++ = *b ? 1 : 0;
          ok = true;
        }
        break;
      case bit_SByte:
        ok = put(std::get_if<int8_t>(&s));
        break;
      case bit_Byte:
        ok = put(std::get_if<uint8_t>(&s));
        break;
      case bit_Int16:
        ok = put(std::get_if<int16_t>(&s));
        break;
      case bit_UInt16:
        ok = put(std::get_if<uint16_t>(&s));
        break;
      case bit_Int32:
        ok = put(std::get_if<int32_t>(&s));
        break;
      case bit_UInt32:
      // A StatusCode is held as uint32_t and written in 4 bytes, the same as UInt32.
      case bit_StatusCode:
        ok = put(std::get_if<uint32_t>(&s));
        break;
      case bit_Int64:
        ok = put(std::get_if<int64_t>(&s));
        break;
      case bit_UInt64:
        ok = put(std::get_if<uint64_t>(&s));
        break;
      case bit_Float:
        ok = put(std::get_if<float>(&s));
        break;
      case bit_Double:
        ok = put(std::get_if<double>(&s));
        break;
      default:
        break;
    }
    if (!ok) return 0;  // no value, or one held in another form: the general path decides
  }
  // The mask is built exactly as dataValue() builds it, so both paths write the same bytes for the
  // same data value.
  const uint8_t mask = (v ? 0x01 : 0) | (d.StatusCode != 0 ? 0x02 : 0) | (d.SourceTimestamp ? 0x04 : 0) |
                       (d.SourcePicoSeconds != 0 ? 0x10 : 0) | (d.ServerTimestamp ? 0x08 : 0) |
                       (d.ServerPicoSeconds != 0 ? 0x20 : 0);
  out[0] = mask;
  auto put = [&](auto x) {
    std::memcpy(p, &x, sizeof x);
    p += sizeof x;
  };
  if (mask & 0x02) put(d.StatusCode);
  if (mask & 0x04) put(d.SourceTimestamp->Ticks);
  if (mask & 0x10) put(d.SourcePicoSeconds);
  if (mask & 0x08) put(d.ServerTimestamp->Ticks);
  if (mask & 0x20) put(d.ServerPicoSeconds);
  return static_cast<size_t>(p - out);
}

// Writes the count and then each data value. Each fixed-size value is staged in a 4 KB local
// buffer, which is flushed in large writes. Any other value flushes the stage and goes through
// dataValue(), which keeps the output in order. A null element is the single mask byte 0.
template <class E>
void TuaBinaryEncoder::dataValues(const std::vector<E>& aValues) {
  count(aValues.size());
  // Room for all of them at the usual size, so the target grows once.
  const ByteArray& target = fBuf->bytes();
  // 32 bytes per element is an estimate of a usual data value. For example, 1000 values at
  // position 100 want 32100. Taking at least double the current capacity makes repeated calls grow
  // the target geometrically.
  const size_t want = fBuf->position() + aValues.size() * 32;
  if (want > target.capacity()) fBuf->reserve(std::max(want, 2 * target.capacity()));
  // The largest data value on the fast path is mask, type, an 8-byte scalar and every tail field:
  // 1+1+8+24 = 34 bytes.
  constexpr size_t kStage = 4096, kLargest = 1 + 1 + 8 + DataValueTail(0x3F);
  uint8_t stage[kStage];
  size_t n = 0;
  for (const E& e : aValues) {
    // The flush happens before staging, so fixedDataValue always has kLargest free bytes. With
    // 4096 and 34, that is once n passes 4062.
    if (n > kStage - kLargest) {
      fBuf->write(stage, n);
      n = 0;
    }
    const uaDataValue* d = DataValueOf(e);
    if (d == nullptr) {
      stage[n++] = 0;
      continue;
    }
    const size_t w = fixedDataValue(*d, stage + n);
    if (w != 0) {
      n += w;
      continue;
    }
    // Staged bytes must reach the target before dataValue() writes directly to it, or the elements
    // would come out of order.
    fBuf->write(stage, n);
    n = 0;
    dataValue(d);
  }
  fBuf->write(stage, n);
}

void TuaBinaryEncoder::Write(const std::vector<std::unique_ptr<uaDataValue>>& aValue, const char*) {
  dataValues(aValue);
}
void TuaBinaryEncoder::Write(const std::vector<uaDataValue>& aValue, const char*) {
  dataValues(aValue);
}

// Each element goes out as 8 bytes of ticks, the same as a scalar DateTime.
void TuaBinaryEncoder::WriteDateTimeArray(const std::vector<TDateTime>& aValue, const char*) {
  count(aValue.size());
  for (TDateTime d : aValue) raw<int64_t>(DateTimeToUaTicks(d));
}

// A null enum is written as 0.
void TuaBinaryEncoder::Write(const uaEnum* aValue, const char*) {
  raw<int32_t>(aValue ? aValue->Value : 0);
}
void TuaBinaryEncoder::Write(const TuaObj* aValue, const char*) {
  structure(aValue);
}
void TuaBinaryEncoder::Write(const TuaObjs& aValue, const char* aFieldName) {
  Write(aValue.Items, aFieldName);
}

// The type id goes out in front of the body, built from ObjNo and NamespaceIndex in the shortest
// numeric form. ReadMessageId reads it back on the other side.
void TuaBinaryEncoder::WriteMessage(const TuaObj& aObj, const char*) {
  uaNodeId id(static_cast<uint32_t>(aObj.ObjNo), aObj.NamespaceIndex);
  nodeId(&id, 0);
  aObj.Encode(*this);
}

// ---------------------------------------------------------------------------------------
// Decoder


namespace {
// Whether an object of aBytes made now comes from the heap and is charged where it is made.
// One from the thread's open decode arena is paid for with the arena's block, which the
// decoder that opened the arena is charged for whole (headers and unused space included).
bool FromHeap(size_t aBytes) {
  // When the open arena will serve an object of this size, its block has already been charged to
  // the decoder that opened the arena, so charging the object again would count it twice.
  return !decode_arena_budget::Serves(aBytes);
}
}  // namespace

// Opens the decode arena for a read unless one is open; the decoder that opens it pays for its
// blocks.
#define VARO_OPEN_DECODE_ARENA()                                                       \
  const bool opensArena = !decode_arena_budget::Serves(0);                             \
  const TuaDecodeArena arena;                                                          \
  if (opensArena) {                                                                    \
    decode_arena_budget::ChargeBlocks(this, [](void* aDecoder, size_t aBytes) {        \
      static_cast<TuaBinaryDecoder*>(aDecoder)->charge(aBytes);                        \
    });                                                                                \
  }

// Counts nesting of variants, extension objects, data values and structures in fDepth. The limit
// is kMaxDecodeDepth. The constructor undoes its own increment before failing, because a
// destructor does not run for an object whose constructor throws.
class TuaBinaryDecoder::DepthGuard {
 public:
  explicit DepthGuard(TuaBinaryDecoder& d) : d_(d) {
    if (++d_.fDepth > kMaxDecodeDepth) {
      --d_.fDepth;
      fail(varo::Format("nesting deeper than %d levels", kMaxDecodeDepth));
    }
  }
  ~DepthGuard() { --d_.fDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  TuaBinaryDecoder& d_;
};

// Every decoding error leaves as EuaDecodeError.
void TuaBinaryDecoder::fail(const std::string& detail) {
  throw EuaDecodeError(detail);
}

// The message reports the size of the message being decoded and the budget it went over.
void TuaBinaryDecoder::overBudget() const {
  fail(varo::Format("decoding a message of %zu bytes takes more than %zu bytes of memory", fReader->size(),
                    fBudget));
}

// Peeks at the next length without consuming it, and sets fNullableNext so that the next length()
// accepts 0 as canonical. For example, the bytes FF FF FF FF read as -1 and return true, while 00
// 00 00 00 returns false.
bool TuaBinaryDecoder::NextLengthIsNull() {
  need(4);
  int32_t n = 0;
  std::memcpy(&n, fReader->current(), 4);  // little-endian host, as ByteReader::readLE
  fNullableNext = true;
  return n < 0;
}

// fNullableNext is cleared on every call, so one NextLengthIsNull covers one length only. A length
// below -1 is reported, and so is 0, unless the field keeps empty apart from null; elsewhere only
// -1 counts as the canonical empty length.
int32_t TuaBinaryDecoder::length() {
  const int32_t n = raw<int32_t>();
  const bool keepsEmpty = std::exchange(fNullableNext, false);
  if (n < -1 || (n == 0 && !keepsEmpty)) nonCanonical();
  return n;
}

// A byte above 1 is reported, but still passed on; the callers turn any non-zero byte into true.
uint8_t TuaBinaryDecoder::boolByte() {
  const uint8_t b = raw<uint8_t>();
  if (b > 1) nonCanonical();
  return b;
}

// Returns 0 for a null or empty array. A positive count must pass maxArrayLength (0 means no
// limit) and must fit in the bytes left, at aMinSize bytes per element, before anything is
// allocated. For example, with 100 bytes left and aMinSize 4, a count of 26 fails and 25 passes.
size_t TuaBinaryDecoder::count(size_t aMinSize) {
  int32_t n = length();
  if (n <= 0) return 0;
  size_t un = static_cast<size_t>(n);
  if (fContext.maxArrayLength != 0 && un > fContext.maxArrayLength) {
    fail(varo::Format("array length %d exceeds the limit %u", n, fContext.maxArrayLength));
  }
  if (un > fReader->remaining() / (aMinSize ? aMinSize : 1)) {
    fail(varo::Format("array length %d exceeds the %zu bytes left", n, fReader->remaining()));
  }
  return un;
}

namespace {
// Heap a std::string of n bytes takes once assigned: the first allocation past the inline
// buffer is at least twice that buffer, plus the terminating zero.
constexpr size_t StringHeap(size_t n) {
  // Worked examples: n = 10 gives 11, n = 20 gives max(20, 30) + 1 = 31, and n = 100 gives 101.
  constexpr size_t kInline = 15;
  return (n <= kInline ? n : std::max(n, 2 * kInline)) + 1;
}
}  // namespace

// The heap the string will take is charged before any byte is taken, so a string that would go
// over the budget fails before it is allocated. aLimit 0 means no limit. Null and empty both leave
// out empty.
void TuaBinaryDecoder::str(std::string& out, uint32_t aLimit) {
  int32_t n = length();
  if (n <= 0) {
    out.clear();
    return;
  }
  if (aLimit != 0 && static_cast<uint32_t>(n) > aLimit) {
    fail(varo::Format("string length %d exceeds the limit %u", n, aLimit));
  }
  if (static_cast<size_t>(n) > fReader->remaining()) {
    fail(varo::Format("string length %d exceeds the %zu bytes left", n, fReader->remaining()));
  }
  charge(StringHeap(static_cast<size_t>(n)));
  varo::ByteSpan s = fReader->take(static_cast<size_t>(n));
  out.assign(reinterpret_cast<const char*>(s.data()), s.size());
}

// Uses the same order as str: limits, the bytes left, then a charge of exactly n before the copy.
void TuaBinaryDecoder::bytes(ByteArray& out) {
  int32_t n = length();
  if (n <= 0) {
    out.clear();
    return;
  }
  if (fContext.maxByteStringLength != 0 && static_cast<uint32_t>(n) > fContext.maxByteStringLength) {
    fail(varo::Format("byte string length %d exceeds the limit %u", n, fContext.maxByteStringLength));
  }
  if (static_cast<size_t>(n) > fReader->remaining()) {
    fail(varo::Format("byte string length %d exceeds the %zu bytes left", n, fReader->remaining()));
  }
  charge(static_cast<size_t>(n));
  varo::ByteSpan s = fReader->take(static_cast<size_t>(n));
  out.assign(s.begin(), s.end());
}

// All 16 bytes are checked up front, so the field reads below cannot run short part-way through.
TGUID TuaBinaryDecoder::guid() {
  need(16);
  TGUID g;
  g.Data1 = fReader->readLE<uint32_t>();
  g.Data2 = fReader->readLE<uint16_t>();
  g.Data3 = fReader->readLE<uint16_t>();
  fReader->read(g.Data4.data(), 8);
  return g;
}

// Any NaN comes back with the one kept bit pattern; a NaN that arrived with another pattern is
// reported, because it would be written back differently.
double TuaBinaryDecoder::dbl() {
  double d = raw<double>();
  if (std::isnan(d) && !CanonicalNaN(d)) nonCanonical();
  return d;
}

float TuaBinaryDecoder::flt() {
  float f = raw<float>();
  if (std::isnan(f) && !CanonicalNaN(f)) nonCanonical();
  return f;
}

// The ticks go into a float date-time and back. When they come back different, writing the value
// out again would give other bytes, so that case is reported.
TDateTime TuaBinaryDecoder::dateTime() {
  const uaDateTime t{raw<int64_t>()};
  const TDateTime d = t.ToDateTime();
  // Most ticks have no float date-time of their own; those come back as a neighbour.
  if (uaDateTime::FromDateTime(d) != t) nonCanonical();
  return d;
}

// Only an expanded node id passes aFlags; it receives the 0x80/0x40 bits, which are flags on any
// plain node id and fail there. The low six bits choose the form. The two numeric forms wider than
// one byte record themselves through SetNumericForm, so the encoder writes the same form back.
uaNodeId TuaBinaryDecoder::nodeIdValue(uint8_t* aFlags) {
  uint8_t b = raw<uint8_t>();
  if (aFlags) {
    *aFlags = b & 0xC0;
  } else if (b & 0xC0) {
    fail(varo::Format("Invalid NodeId encoding form (0x%.2x): flags of an expanded node id.", b));
  }
  switch (b & 0x3F) {
    case 0x00:
      return uaNodeId(uint32_t{raw<uint8_t>()}, uint16_t{0});
    case 0x01: {
      uint16_t ns = raw<uint8_t>();
      uaNodeId r(uint32_t{raw<uint16_t>()}, ns);
      r.SetNumericForm(1);
      return r;
    }
    case 0x02: {
      uint16_t ns = raw<uint16_t>();
      uaNodeId r(raw<uint32_t>(), ns);
      r.SetNumericForm(2);
      return r;
    }
    case 0x03: {
      uint16_t ns = raw<uint16_t>();
      std::string s;
      str(s, fContext.maxStringLength);
      return uaNodeId(std::move(s), ns);
    }
    case 0x04: {
      uint16_t ns = raw<uint16_t>();
      return uaNodeId(guid(), ns);
    }
    case 0x05: {
      uint16_t ns = raw<uint16_t>();
      ByteArray a;
      bytes(a);
      return uaNodeId(std::move(a), ns);
    }
    default:
      fail(varo::Format("Invalid NodeId encoding form (0x%.2x).", b & 0x3F));
  }
}

// The node id object is charged unless the open arena serves it.
std::unique_ptr<uaNodeId> TuaBinaryDecoder::nodeId() {
  if (FromHeap(sizeof(uaNodeId))) charge(sizeof(uaNodeId));
  return std::make_unique<uaNodeId>(nodeIdValue(nullptr));
}

// A flagged URI that turns out null, and a flagged server index of 0, are both reported, because
// the encoder writes neither of them.
std::unique_ptr<uaExpandedNodeId> TuaBinaryDecoder::expandedNodeId() {
  if (FromHeap(sizeof(uaExpandedNodeId))) charge(sizeof(uaExpandedNodeId));
  uint8_t flags = 0;
  auto r = std::make_unique<uaExpandedNodeId>(nodeIdValue(&flags));
  if (flags & 0x80) nullableStr(r->NamespaceUri, true);
  if (flags & 0x40) {
    r->ServerIndex = raw<uint32_t>();
    if (r->ServerIndex == 0) nonCanonical();
  }
  return r;
}

// Null-ness is peeked first, so that str accepts a length of 0, and is then stored on out.
// aPresent says that a mask bit announced the field, in which case a null value is one the encoder
// would have left out.
void TuaBinaryDecoder::nullableStr(uaString& out, bool aPresent) {
  const bool isNull = NextLengthIsNull();
  str(out, fContext.maxStringLength);
  out.SetNull(isNull);
  // A field that is there but null is written back as absent.
  if (aPresent && isNull) nonCanonical();
}

// Namespace 0 with a null name is the encoder's null form and comes back as nullptr. The object is
// charged only when one is actually made.
std::unique_ptr<uaQualifiedName> TuaBinaryDecoder::qualifiedName() {
  uint16_t ns = raw<uint16_t>();
  uaString name;
  nullableStr(name, false);
  if (ns == 0 && name.IsNull()) return nullptr;
  if (FromHeap(sizeof(uaQualifiedName))) charge(sizeof(uaQualifiedName));
  auto q = std::make_unique<uaQualifiedName>();
  q->NamespaceIndex = ns;
  q->Name = std::move(name);
  return q;
}

// Only bits 0x01 and 0x02 carry meaning; any other bit is reported but does not stop the read.
// Mask 0 comes back as nullptr.
std::unique_ptr<uaLocalizedText> TuaBinaryDecoder::localizedText() {
  uint8_t mask = raw<uint8_t>();
  if (mask & ~0x03) nonCanonical();
  if (mask == 0) return nullptr;
  if (FromHeap(sizeof(uaLocalizedText))) charge(sizeof(uaLocalizedText));
  auto t = std::make_unique<uaLocalizedText>();
  if (mask & 0x01) nullableStr(t->Locale, true);
  if (mask & 0x02) nullableStr(t->Text, true);
  return t;
}

// The body is kept as raw bytes here; TExtensionObjReader decodes it later into a typed object.
// Encoding byte 0 leaves Encoding as it was constructed, with no body.
std::unique_ptr<uaExtensionObject> TuaBinaryDecoder::extensionObject() {
  DepthGuard guard(*this);
  if (FromHeap(sizeof(uaExtensionObject))) charge(sizeof(uaExtensionObject));
  auto e = std::make_unique<uaExtensionObject>();
  e->TypeId = expandedNodeId();
  uint8_t enc = raw<uint8_t>();
  switch (enc) {
    case 0:
      break;
    case 1:
      e->Encoding = uaExtensionObject::eo_BinaryBody;
      Read(e->BinaryBody, "Body");
      break;
    case 2:
      e->Encoding = uaExtensionObject::eo_XmlBody;
      nullableStr(e->XmlBody, false);
      break;
    default:
      fail(varo::Format("Invalid encoding byte (0x%.2x) for uaExtensionObject.", enc));
  }
  return e;
}

// Fills a data value the caller already holds. Mask 0 returns false and leaves d untouched.
bool TuaBinaryDecoder::dataValueInto(uaDataValue& d) {
  uint8_t mask = raw<uint8_t>();
  if (mask == 0) return false;
  if (!fixedDataValue(d, mask)) dataValueFields(d, mask);
  return true;
}


// This is the fast path. It works straight on the reader's bytes and skips them all at once at the
// end. Every return of false happens before anything is consumed or assigned, so the general path
// starts at the same place and gives the same result, error reports included. fDepth + 2 counts
// the guard in dataValueFields and the one in variant().
bool TuaBinaryDecoder::fixedDataValue(uaDataValue& d, uint8_t mask) {
  // Nesting of the data value and its variant as the general path counts it.
  if ((mask & 0xC0) != 0 || fDepth + 2 > kMaxDecodeDepth) return false;
  const size_t left = fReader->remaining();
  const uint8_t* p = fReader->current();
  size_t valueSize = 0;
  uint8_t type = 0;
  if (mask & 0x01) {
    if (left == 0) return false;
    type = p[0];
    if (type > kMaxBuildInType || kFixedScalarSize[type] == 0) return false;  // also arrays
    valueSize = 1 + size_t{kFixedScalarSize[type]};
  }
  const size_t total = valueSize + DataValueTail(mask);
  // For example, mask 0x05 with a Double value gives valueSize 1+8 = 9 and a tail of 8, so 17
  // bytes must be left; with fewer, the general path reports the short read.
  if (total > left) return false;
  if (mask & 0x01) {
    if (FromHeap(sizeof(uaVariant))) charge(sizeof(uaVariant));
    // Made with the value in place (each scalar constructor gives the type of its storage).
    const uint8_t* q = p + 1;
    switch (type) {
      case bit_Boolean:
        if (q[0] > 1) nonCanonical();
        d.Value = std::make_unique<uaVariant>(q[0] != 0);
        break;
      case bit_SByte:
        d.Value = std::make_unique<uaVariant>(Load<int8_t>(q));
        break;
      case bit_Byte:
        d.Value = std::make_unique<uaVariant>(q[0]);
        break;
      case bit_Int16:
        d.Value = std::make_unique<uaVariant>(Load<int16_t>(q));
        break;
      case bit_UInt16:
        d.Value = std::make_unique<uaVariant>(Load<uint16_t>(q));
        break;
      case bit_Int32:
        d.Value = std::make_unique<uaVariant>(Load<int32_t>(q));
        break;
      case bit_UInt32:
        d.Value = std::make_unique<uaVariant>(Load<uint32_t>(q));
        break;
      case bit_StatusCode:
        d.Value = std::make_unique<uaVariant>(Load<uint32_t>(q));
        // The uint32_t constructor yields a UInt32 variant, so the type is set to StatusCode
        // afterwards.
        d.Value->fTypeInfo.BuildInType = bit_StatusCode;
        break;
      case bit_Int64:
        d.Value = std::make_unique<uaVariant>(Load<int64_t>(q));
        break;
      case bit_UInt64:
        d.Value = std::make_unique<uaVariant>(Load<uint64_t>(q));
        break;
      case bit_Float: {
        float f = Load<float>(q);
        if (std::isnan(f) && !CanonicalNaN(f)) nonCanonical();
        d.Value = std::make_unique<uaVariant>(f);
        break;
      }
      default: {  // bit_Double
        double x = Load<double>(q);
        if (std::isnan(x) && !CanonicalNaN(x)) nonCanonical();
        d.Value = std::make_unique<uaVariant>(x);
        break;
      }
    }
  }
  p += valueSize;
  if (mask & 0x02) {
    d.StatusCode = Load<uint32_t>(p);
    if (d.StatusCode == 0) nonCanonical();
    p += 4;
  }
  if (mask & 0x04) {
    d.SourceTimestamp = uaDateTime{Load<int64_t>(p)};
    p += 8;
  }
  if (mask & 0x10) {
    d.SourcePicoSeconds = Load<uint16_t>(p);
    if (d.SourcePicoSeconds == 0) nonCanonical();
    p += 2;
  }
  if (mask & 0x08) {
    d.ServerTimestamp = uaDateTime{Load<int64_t>(p)};
    p += 8;
  }
  if (mask & 0x20) {
    d.ServerPicoSeconds = Load<uint16_t>(p);
    if (d.ServerPicoSeconds == 0) nonCanonical();
  }
  // The value and every tail field have been read in place, so the reader moves past all of them
  // in one step.
  fReader->skip(total);
  return true;
}

// This is the general path. The variant is decoded recursively, under a depth guard, and each tail
// field is read in the encoder's order. A zero in a present status or picoseconds field is
// reported, because the encoder would leave it out.
void TuaBinaryDecoder::dataValueFields(uaDataValue& d, uint8_t mask) {
  DepthGuard guard(*this);
  if (mask & 0xC0) nonCanonical();
  if (mask & 0x01) {
    d.Value = variant();
    // A value that is there but empty stays there, to be written back.
    if (!d.Value) {
      if (FromHeap(sizeof(uaVariant))) charge(sizeof(uaVariant));
      d.Value = std::make_unique<uaVariant>();
    }
  }
  if (mask & 0x02) {
    d.StatusCode = raw<uint32_t>();
    if (d.StatusCode == 0) nonCanonical();
  }
  if (mask & 0x04) d.SourceTimestamp = uaDateTime{raw<int64_t>()};
  if (mask & 0x10) {
    d.SourcePicoSeconds = raw<uint16_t>();
    if (d.SourcePicoSeconds == 0) nonCanonical();
  }
  if (mask & 0x08) d.ServerTimestamp = uaDateTime{raw<int64_t>()};
  if (mask & 0x20) {
    d.ServerPicoSeconds = raw<uint16_t>();
    if (d.ServerPicoSeconds == 0) nonCanonical();
  }
}

// Mask 0 gives nullptr. The data value is charged before it is made; its fields then come from the
// fast path when they fit it.
std::unique_ptr<uaDataValue> TuaBinaryDecoder::dataValue() {
  uint8_t mask = raw<uint8_t>();
  if (mask == 0) return nullptr;
  if (FromHeap(sizeof(uaDataValue))) charge(sizeof(uaDataValue));
  auto d = std::make_unique<uaDataValue>();
  if (!fixedDataValue(*d, mask)) dataValueFields(*d, mask);
  return d;
}

// Reads the chain iteratively, linking each level below the previous one, so a long chain uses no
// stack. The depth limit counts levels on top of fDepth. An empty level after a 0x40 announcement
// is reported and ends the chain.
std::unique_ptr<uaDiagnosticInfo> TuaBinaryDecoder::diagnosticInfo() {
  std::unique_ptr<uaDiagnosticInfo> head;
  uaDiagnosticInfo* tail = nullptr;
  for (int level = 0;; ++level) {
    uint8_t mask = raw<uint8_t>();
    if (mask == 0) {
      if (level > 0) nonCanonical();  // an inner one announced but empty
      break;
    }
    // For example, at fDepth 3 the chain may have kMaxDecodeDepth - 3 levels before this fails.
    if (fDepth + level >= kMaxDecodeDepth)
      fail(varo::Format("nesting deeper than %d levels", kMaxDecodeDepth));
    if (FromHeap(sizeof(uaDiagnosticInfo))) charge(sizeof(uaDiagnosticInfo));
    auto d = std::make_unique<uaDiagnosticInfo>();
    // -1 is the absent index: one on the wire is written back as absent.
    auto index = [&](int32_t& aOut) {
      aOut = raw<int32_t>();
      if (aOut == -1) nonCanonical();
    };
    // 0x80 carries no field; it is reported and ignored.
    if (mask & 0x80) nonCanonical();
    if (mask & 0x01) index(d->SymbolicId);
    if (mask & 0x02) index(d->NamespaceUri);
    if (mask & 0x08) index(d->Locale);
    if (mask & 0x04) index(d->LocalizedText);
    if (mask & 0x10) nullableStr(d->AdditionalInfo, true);
    if (mask & 0x20) {
      d->InnerStatusCode = raw<uint32_t>();
      if (d->InnerStatusCode == 0) nonCanonical();
    }
    // The pointer is kept before the move, so the next level can be linked under this one.
    uaDiagnosticInfo* raw_ = d.get();
    if (tail) {
      tail->InnerDiagnosticInfo = std::move(d);
    } else {
      head = std::move(d);
    }
    tail = raw_;
    if (!(mask & 0x40)) break;
  }
  return head;
}

// Arrays of n elements. The reservation up front is sized by the bytes left: a count of
// 1-byte elements would otherwise reserve 8 or more bytes each before any was seen. Past that
// the vector doubles as elements actually decode. Every block is charged before it is made.
template <class T>
void TuaBinaryDecoder::reserveFor(std::vector<T>& out, size_t n) {
  // For example, a count of 1,000,000 elements of 8 bytes with 100 bytes left reserves only 100/8
  // + 1 = 13 elements. The count was already checked against the bytes left by the wire minimum,
  // not by the size in memory.
  out.clear();
  growFor(out, std::min(n, fReader->remaining() / sizeof(T) + 1));
}

template <class T>
void TuaBinaryDecoder::growFor(std::vector<T>& out, size_t aCapacity) {
  // The whole new block is charged before reserve allocates it, so going over the budget fails
  // before the allocation happens.
  if (aCapacity <= out.capacity()) return;
  charge(aCapacity, sizeof(T));
  out.reserve(aCapacity);
}

template <class T, class F>
void TuaBinaryDecoder::valArray(std::vector<T>& out, size_t minSize, F&& one) {
  VARO_OPEN_DECODE_ARENA()  // the elements share blocks, also in an array read on its own
  size_t n = count(minSize);
  reserveFor(out, n);
  if (out.capacity() >= n) {  // elements at least as large on the wire as in memory
    for (size_t i = 0; i < n; ++i) out.push_back(one());
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    if (out.size() == out.capacity()) growFor(out, std::min(n, 2 * out.size()));
    out.push_back(one());
  }
}

template <class T, class F>
void TuaBinaryDecoder::objArray(std::vector<std::unique_ptr<T>>& out, size_t minSize, F&& one) {
  valArray(out, minSize, std::forward<F>(one));
}

namespace {
constexpr std::string_view kStandardNamespaceUri = "http://opcfoundation.org/UA/";

// Smallest wire size of one element, for the count check.
constexpr size_t kMinNodeId = 2, kMinQualifiedName = 6, kMinExtensionObject = 3;
}  // namespace

// Records the index of an element that came as length 0 rather than -1, so the encoder can write
// it back as empty. The Extras block is charged when it is first made, and list growth is charged
// ahead at max(4, size) entries.
void TuaBinaryDecoder::emptyElement(uaVariant& aVariant, uint32_t aIndex) {
  if (!aVariant.fExtra) charge(sizeof(uaVariant::Extras));
  auto& e = aVariant.Extra().EmptyElements;
  if (e.size() == e.capacity()) charge(std::max<size_t>(4, e.size()) * sizeof(uint32_t));
  e.push_back(aIndex);
}

// Mask 0 gives nullptr. A type of 0 with other bits set, or a type past the table, fails before
// any allocation. The depth guard covers everything nested inside. The variant starts with rank 1
// for arrays and -1 for scalars, and dimensions, when present, are read after the value.
std::unique_ptr<uaVariant> TuaBinaryDecoder::variant() {
  uint8_t mask = raw<uint8_t>();
  if (mask == 0) return nullptr;
  const uint8_t type = mask & 0x3F;
  if (type == 0) fail(varo::Format("Invalid variant encoding mask (0x%.2x).", mask));
  if (type > kMaxBuildInType) fail(varo::Format("Invalid variant type (%d).", type));
  DepthGuard guard(*this);
  const bool isArray = (mask & 0x80) != 0;
  const auto t = static_cast<uaBuildInType>(type);
  if (FromHeap(sizeof(uaVariant))) charge(sizeof(uaVariant));
  auto v = std::make_unique<uaVariant>();
  v->fTypeInfo = {t, static_cast<int8_t>(isArray ? 1 : -1)};
  uaVariant::Storage& s = v->fValue;
  // A scalar object in its null form (a null qualified name, an empty localized text, data
  // value, variant or diagnostic info) is still the variant's value: an empty object.
  auto obj = [&](auto p) {
    using T = typename decltype(p)::element_type;
    if (!p) {
      if (FromHeap(sizeof(T))) charge(sizeof(T));
      p = std::make_unique<T>();
    }
    s = std::move(p);
  };
  const uint32_t sl = fContext.maxStringLength;
  // Strings and arrays remember whether they came empty (0) or null (-1).
  bool lengthNull = true;
  // Only arrays, strings, XmlElements and ByteStrings have a length that can be -1 or 0; for
  // these, null-ness is peeked before the value is read.
  const bool hasLength = isArray || t == bit_String || t == bit_XmlElement || t == bit_ByteString;
  if (hasLength) lengthNull = NextLengthIsNull();
  if (!isArray) {
    switch (t) {
      case bit_Boolean:
        s = boolByte() != 0;
        break;
      case bit_SByte:
        s = raw<int8_t>();
        break;
      case bit_Byte:
        s = raw<uint8_t>();
        break;
      case bit_Int16:
        s = raw<int16_t>();
        break;
      case bit_UInt16:
        s = raw<uint16_t>();
        break;
      case bit_Int32:
        s = raw<int32_t>();
        break;
      case bit_UInt32:
      case bit_StatusCode:
        s = raw<uint32_t>();
        break;
      case bit_Int64:
        s = raw<int64_t>();
        break;
      case bit_UInt64:
        s = raw<uint64_t>();
        break;
      case bit_Float:
        s = flt();
        break;
      case bit_Double:
        s = dbl();
        break;
      case bit_DateTime:
        s = dateTime();
        break;
      case bit_String:
      case bit_XmlElement:
        str(s.emplace<std::string>(), sl);
        break;
      case bit_Guid:
        s = guid();
        break;
      case bit_ByteString:
        bytes(s.emplace<ByteArray>());
        break;
      case bit_NodeId:
        obj(nodeId());
        break;
      case bit_ExpandedNodeId:
        obj(expandedNodeId());
        break;
      case bit_QualifiedName:
        obj(qualifiedName());
        break;
      case bit_LocalizedText:
        obj(localizedText());
        break;
      case bit_ExtensionObject:
        obj(extensionObject());
        break;
      case bit_DataValue:
        obj(dataValue());
        break;
      case bit_Variant:
        obj(variant());
        break;
      case bit_DiagnosticInfo:
        obj(diagnosticInfo());
        break;
      case bit_null:
        break;
    }
  } else {
    switch (t) {
      case bit_Boolean: {
        auto& a = s.emplace<std::vector<bool>>();
        size_t n = count(1);
        // The bits are packed, so the charge is one byte per 8 elements plus a word. For example,
        // 1000 elements charge 125 + 8 = 133.
        charge(n / 8 + sizeof(size_t));
        a.reserve(n);
        for (size_t i = 0; i < n; ++i) a.push_back(boolByte() != 0);
        break;
      }
      case bit_SByte:
        valArray(s.emplace<std::vector<int8_t>>(), 1, [&] { return raw<int8_t>(); });
        break;
      case bit_Byte:
        // A Byte array shares storage and wire form with a ByteString scalar, as in the encoder's
        // variantBody.
        bytes(s.emplace<ByteArray>());
        break;
      case bit_Int16:
        valArray(s.emplace<std::vector<int16_t>>(), 2, [&] { return raw<int16_t>(); });
        break;
      case bit_UInt16:
        valArray(s.emplace<std::vector<uint16_t>>(), 2, [&] { return raw<uint16_t>(); });
        break;
      case bit_Int32:
        valArray(s.emplace<std::vector<int32_t>>(), 4, [&] { return raw<int32_t>(); });
        break;
      case bit_UInt32:
      case bit_StatusCode:
        valArray(s.emplace<std::vector<uint32_t>>(), 4, [&] { return raw<uint32_t>(); });
        break;
      case bit_Int64:
        valArray(s.emplace<std::vector<int64_t>>(), 8, [&] { return raw<int64_t>(); });
        break;
      case bit_UInt64:
        valArray(s.emplace<std::vector<uint64_t>>(), 8, [&] { return raw<uint64_t>(); });
        break;
      case bit_Float:
        valArray(s.emplace<std::vector<float>>(), 4, [&] { return flt(); });
        break;
      case bit_Double:
        valArray(s.emplace<std::vector<double>>(), 8, [&] { return dbl(); });
        break;
      case bit_DateTime:
        // DateTime elements are held as float date-times in a vector of double, which is also what
        // the encoder's `one` expects.
        valArray(s.emplace<std::vector<double>>(), 8, [&] { return dateTime(); });
        break;
      case bit_String:
      case bit_XmlElement: {
        uint32_t i = 0;
        valArray(s.emplace<std::vector<std::string>>(), 4, [&] {
          std::string x;
          const bool isNull = NextLengthIsNull();
          str(x, sl);
          // An element that came as length 0 rather than -1 is recorded by its index; valArray
          // calls this lambda once per element, in order, so i matches the element's position.
          if (!isNull && x.empty()) emptyElement(*v, i);
          ++i;
          return x;
        });
        break;
      }
      case bit_Guid:
        valArray(s.emplace<std::vector<TGUID>>(), 16, [&] { return guid(); });
        break;
      case bit_ByteString: {
        uint32_t i = 0;
        valArray(s.emplace<std::vector<ByteArray>>(), 4, [&] {
          ByteArray x;
          const bool isNull = NextLengthIsNull();
          bytes(x);
          if (!isNull && x.empty()) emptyElement(*v, i);
          ++i;
          return x;
        });
        break;
      }
      case bit_NodeId:
        objArray(s.emplace<std::vector<std::unique_ptr<uaNodeId>>>(), kMinNodeId, [&] { return nodeId(); });
        break;
      case bit_ExpandedNodeId:
        objArray(s.emplace<std::vector<std::unique_ptr<uaExpandedNodeId>>>(), kMinNodeId,
                 [&] { return expandedNodeId(); });
        break;
      case bit_QualifiedName:
        objArray(s.emplace<std::vector<std::unique_ptr<uaQualifiedName>>>(), kMinQualifiedName,
                 [&] { return qualifiedName(); });
        break;
      case bit_LocalizedText:
        objArray(s.emplace<std::vector<std::unique_ptr<uaLocalizedText>>>(), 1,
                 [&] { return localizedText(); });
        break;
      case bit_ExtensionObject:
        objArray(s.emplace<std::vector<std::unique_ptr<uaExtensionObject>>>(), kMinExtensionObject,
                 [&] { return extensionObject(); });
        break;
      case bit_DataValue:
        objArray(s.emplace<std::vector<std::unique_ptr<uaDataValue>>>(), 1, [&] { return dataValue(); });
        break;
      case bit_Variant:
        objArray(s.emplace<std::vector<std::unique_ptr<uaVariant>>>(), 1, [&] { return variant(); });
        break;
      case bit_DiagnosticInfo:
        objArray(s.emplace<std::vector<std::unique_ptr<uaDiagnosticInfo>>>(), 1,
                 [&] { return diagnosticInfo(); });
        break;
      case bit_null:
        break;
    }
  }
  // The empty form is true when the length was 0, that is an empty rather than null string, byte
  // string or array.
  if (hasLength) v->fEmptyForm = !lengthNull;
  if (mask & 0x40) {
    std::vector<int32_t> dims;
    valArray(dims, 4, [&] { return raw<int32_t>(); });
    // Dimensions belong to arrays only; on a scalar they are read to stay in step and
    // dropped. Without any they are not written back either.
    if (!isArray || dims.empty()) nonCanonical();
    if (isArray) {
      // The Extras block that holds the dimensions is charged once, when it is first created.
      if (!v->fExtra) charge(sizeof(uaVariant::Extras));
      v->SetDimensions(std::move(dims));
    }
  }
  return v;
}

// The string is cut to aMaxLength, but all n bytes are consumed, so the read stays in step with
// the stream; no length limit is applied to n itself. For example, n = 50 and aMaxLength = 20 take
// 50 bytes, keep 20 and charge StringHeap(20) = 31.
void TuaBinaryDecoder::ReadString(std::string& aValue, size_t aMaxLength) {
  int32_t n = length();
  if (n <= 0) {
    aValue.clear();
    return;
  }
  if (static_cast<size_t>(n) > fReader->remaining()) {
    fail(varo::Format("string length %d exceeds the %zu bytes left", n, fReader->remaining()));
  }
  varo::ByteSpan s = fReader->take(static_cast<size_t>(n));
  size_t keep = std::min(s.size(), aMaxLength);
  charge(StringHeap(keep));
  aValue.assign(reinterpret_cast<const char*>(s.data()), keep);
}

// Each Read overload maps a field to its private reader; the binary form ignores field names.
void TuaBinaryDecoder::Read(bool& aValue, const char*) {
  aValue = boolByte() != 0;
}
void TuaBinaryDecoder::Read(int8_t& aValue, const char*) {
  aValue = raw<int8_t>();
}
void TuaBinaryDecoder::Read(uint8_t& aValue, const char*) {
  aValue = raw<uint8_t>();
}
void TuaBinaryDecoder::Read(int16_t& aValue, const char*) {
  aValue = raw<int16_t>();
}
void TuaBinaryDecoder::Read(uint16_t& aValue, const char*) {
  aValue = raw<uint16_t>();
}
void TuaBinaryDecoder::Read(int32_t& aValue, const char*) {
  aValue = raw<int32_t>();
}
void TuaBinaryDecoder::Read(uint32_t& aValue, const char*) {
  aValue = raw<uint32_t>();
}
void TuaBinaryDecoder::Read(int64_t& aValue, const char*) {
  aValue = raw<int64_t>();
}
void TuaBinaryDecoder::Read(uint64_t& aValue, const char*) {
  aValue = raw<uint64_t>();
}
void TuaBinaryDecoder::Read(float& aValue, const char*) {
  aValue = flt();
}
void TuaBinaryDecoder::Read(double& aValue, const char*) {
  aValue = dbl();
}
void TuaBinaryDecoder::Read(std::string& aValue, const char*) {
  str(aValue, fContext.maxStringLength);
}
void TuaBinaryDecoder::ReadDateTime(TDateTime& aValue, const char*) {
  aValue = dateTime();
}
void TuaBinaryDecoder::Read(TGUID& aValue, const char*) {
  aValue = guid();
}
void TuaBinaryDecoder::Read(ByteArray& aValue, const char*) {
  bytes(aValue);
}
void TuaBinaryDecoder::Read(std::unique_ptr<uaNodeId>& aValue, const char*) {
  aValue = nodeId();
}
void TuaBinaryDecoder::Read(std::unique_ptr<uaExpandedNodeId>& aValue, const char*) {
  aValue = expandedNodeId();
}
void TuaBinaryDecoder::Read(std::unique_ptr<uaQualifiedName>& aValue, const char*) {
  aValue = qualifiedName();
}
void TuaBinaryDecoder::Read(std::unique_ptr<uaLocalizedText>& aValue, const char*) {
  aValue = localizedText();
}
void TuaBinaryDecoder::Read(std::unique_ptr<uaExtensionObject>& aValue, const char*) {
  aValue = extensionObject();
}
void TuaBinaryDecoder::Read(std::unique_ptr<uaDataValue>& aValue, const char*) {
  aValue = dataValue();
}
void TuaBinaryDecoder::Read(std::unique_ptr<uaVariant>& aValue, const char*) {
  aValue = variant();
}
void TuaBinaryDecoder::Read(std::unique_ptr<uaDiagnosticInfo>& aValue, const char*) {
  aValue = diagnosticInfo();
}

// The value is reset first, so fields absent from the mask do not keep values from before.
void TuaBinaryDecoder::Read(uaDataValue& aValue, const char*) {
  aValue = uaDataValue();
  dataValueInto(aValue);
}

// Each element is made in place and then filled; mask 0 leaves a default data value in its slot
// rather than a gap.
void TuaBinaryDecoder::Read(std::vector<uaDataValue>& aValue, const char*) {
  VARO_OPEN_DECODE_ARENA()
  size_t n = count(1);
  reserveFor(aValue, n);
  for (size_t i = 0; i < n; ++i) {
    if (aValue.size() == aValue.capacity()) growFor(aValue, std::min(n, 2 * aValue.size()));
    dataValueInto(aValue.emplace_back());
  }
}

// This uses the same bit-packed charge as a Boolean array inside a variant.
void TuaBinaryDecoder::Read(std::vector<bool>& aValue, const char*) {
  size_t n = count(1);
  charge(n / 8 + sizeof(size_t));
  aValue.clear();
  aValue.reserve(n);
  for (size_t i = 0; i < n; ++i) aValue.push_back(boolByte() != 0);
}

// MIN is the smallest wire size of one element; count() checks the count against the bytes left
// with it.
#define VARO_READ_ARRAY(T, MIN, ONE)                                 \
  void TuaBinaryDecoder::Read(std::vector<T>& aValue, const char*) { \
    valArray(aValue, MIN, [&] { return ONE; });                      \
  }
VARO_READ_ARRAY(int8_t, 1, raw<int8_t>())
VARO_READ_ARRAY(int16_t, 2, raw<int16_t>())
VARO_READ_ARRAY(uint16_t, 2, raw<uint16_t>())
VARO_READ_ARRAY(int32_t, 4, raw<int32_t>())
VARO_READ_ARRAY(uint32_t, 4, raw<uint32_t>())
VARO_READ_ARRAY(int64_t, 8, raw<int64_t>())
VARO_READ_ARRAY(uint64_t, 8, raw<uint64_t>())
VARO_READ_ARRAY(float, 4, flt())
VARO_READ_ARRAY(double, 8, dbl())
VARO_READ_ARRAY(TGUID, 16, guid())
VARO_READ_ARRAY(std::unique_ptr<uaNodeId>, kMinNodeId, nodeId())
VARO_READ_ARRAY(std::unique_ptr<uaExpandedNodeId>, kMinNodeId, expandedNodeId())
VARO_READ_ARRAY(std::unique_ptr<uaQualifiedName>, kMinQualifiedName, qualifiedName())
VARO_READ_ARRAY(std::unique_ptr<uaLocalizedText>, 1, localizedText())
VARO_READ_ARRAY(std::unique_ptr<uaExtensionObject>, kMinExtensionObject, extensionObject())
VARO_READ_ARRAY(std::unique_ptr<uaDataValue>, 1, dataValue())
VARO_READ_ARRAY(std::unique_ptr<uaVariant>, 1, variant())
VARO_READ_ARRAY(std::unique_ptr<uaDiagnosticInfo>, 1, diagnosticInfo())
VARO_READ_ARRAY(std::unique_ptr<uaEnum>, 4, newEnum())
#undef VARO_READ_ARRAY

void TuaBinaryDecoder::Read(std::vector<std::string>& aValue, const char*) {
  // No NextLengthIsNull here, so an element of length 0 is reported; null and empty elements both
  // come back as an empty string.
  valArray(aValue, 4, [&] {
    std::string x;
    str(x, fContext.maxStringLength);
    return x;
  });
}

// Each element is 8 bytes of ticks, checked for a lossless round trip like a scalar DateTime.
void TuaBinaryDecoder::ReadDateTimeArray(std::vector<TDateTime>& aValue, const char*) {
  valArray(aValue, 8, [&] { return dateTime(); });
}

// Like strings, null and empty elements both come back as an empty ByteArray, and a 0 length is
// reported.
void TuaBinaryDecoder::Read(std::vector<ByteArray>& aValue, const char*) {
  valArray(aValue, 4, [&] {
    ByteArray x;
    bytes(x);
    return x;
  });
}

// Opens the arena when the read starts here and no arena is open, so nested objects share its
// blocks. The object then decodes its own fields through this decoder, one nesting level deeper.
void TuaBinaryDecoder::Read(TuaObj& aValue, const char*) {
  VARO_OPEN_DECODE_ARENA()
  DepthGuard guard(*this);
  aValue.Decode(*this);
}

// The enum is charged whenever it is read, whether or not an arena is open.
std::unique_ptr<uaEnum> TuaBinaryDecoder::newEnum() {
  const int32_t v = raw<int32_t>();
  charge(sizeof(uaEnum));
  return std::make_unique<uaEnum>(v);
}

void TuaBinaryDecoder::Read(std::unique_ptr<uaEnum>& aValue, const char*) {
  aValue = newEnum();
}

// The factory makes each element, and a factory that is empty or returns null fails. The element's
// size is charged unless the arena serves it. The vector grows like valArray's, starting from the
// bytes left.
void TuaBinaryDecoder::Read(std::vector<std::unique_ptr<TuaObj>>& aValue, const TuaObjFactory& aClass,
                            const char* aFieldName) {
  VARO_OPEN_DECODE_ARENA()
  size_t n = count(1);
  reserveFor(aValue, n);
  for (size_t i = 0; i < n; ++i) {
    std::unique_ptr<TuaObj> o = aClass ? aClass() : nullptr;
    if (!o) fail("ReadDecode avalue is nil");
    if (FromHeap(o->InstanceSize())) charge(o->InstanceSize());
    Read(*o, aFieldName);
    if (aValue.size() == aValue.capacity()) growFor(aValue, std::min(n, 2 * aValue.size()));
    aValue.push_back(std::move(o));
  }
}

// Reads an array through type-erased access to the vector and its element type. The bytes-left
// reservation and the doubling, both charged before they happen, work as in reserveFor and
// growFor. Each element is charged before it is appended, whenever its size comes from the heap.
void TuaBinaryDecoder::ReadObjects(void* aArray, const ObjArrayAccess& aAccess, const char*) {
  VARO_OPEN_DECODE_ARENA()
  const size_t n = count(1);
  aAccess.clear(aArray);
  // As reserveFor / growFor: reserved by the bytes left, charged before it is taken.
  auto grow = [&](size_t aCapacity) {
    if (aCapacity <= aAccess.capacity(aArray)) return;
    charge(aCapacity, sizeof(std::unique_ptr<TuaObj>));
    aAccess.reserve(aArray, aCapacity);
  };
  grow(std::min(n, fReader->remaining() / sizeof(std::unique_ptr<TuaObj>) + 1));
  size_t capacity = aAccess.capacity(aArray);
  const bool fromHeap = FromHeap(aAccess.instanceSize);
  for (size_t i = 0; i < n; ++i) {  // i elements so far
    if (fromHeap) charge(aAccess.instanceSize);
    // The vector is full, so it grows to double size, capped at n, before the next append.
    if (i == capacity) {
      grow(std::min(n, 2 * i));
      capacity = aAccess.capacity(aArray);
    }
    TuaObj& o = aAccess.append(aArray);
    DepthGuard guard(*this);
    aAccess.decode(o, *this);
  }
}

void TuaBinaryDecoder::Read(TuaObjs& aValue, const TuaObjFactory& aClass, const char* aFieldName) {
  Read(aValue.Items, aClass, aFieldName);
}

// Reads a type id as ObjNo, accepting only the three numeric forms. The namespace byte or word of
// those forms is read and dropped. For example, bytes 0x01, 0x00, then a uint16 give that uint16.
// Any other form sets 0 and stops without reading the id's bytes.
void TuaBinaryDecoder::ReadMessageId(uint32_t& aValue, const char*) {
  uint8_t b = raw<uint8_t>();
  switch (b & 0x3F) {
    case 0x00:
      aValue = raw<uint8_t>();
      break;
    case 0x01:
      raw<uint8_t>();
      aValue = raw<uint16_t>();
      break;
    case 0x02:
      raw<uint16_t>();
      aValue = raw<uint32_t>();
      break;
    default:
      // A string, GUID or opaque id names no message type; its bytes are not read.
      aValue = 0;
      return;
  }
  // The flags of an expanded node id: the namespace URI and the server index follow the id
  // and are read so that the body starts where it should. An id of another server, or of a
  // namespace other than the standard one, names no type we know.
  if (b & 0x80) {
    std::string uri;
    str(uri, fContext.maxStringLength);
    // An empty or null URI keeps the id, just as the standard URI does.
    if (!uri.empty() && uri != kStandardNamespaceUri) aValue = 0;
  }
  if (b & 0x40) {
    if (raw<uint32_t>() != 0) aValue = 0;
  }
}

// ---------------------------------------------------------------------------------------
// TExtensionObjReader

void TExtensionObjReader::ReadExtensionObj(const uaExtensionObject& aObj, TuaObj& aEncItem) {
  // Only binary bodies can be decoded. When a type id is present, its ObjNo must match the
  // target's. The body is then decoded by a decoder of its own, made from the body's bytes alone,
  // so its depth count starts afresh.
  if (aObj.Encoding != uaExtensionObject::eo_BinaryBody) throw EuaDecodeError("can only handle binary data");
  if (aObj.TypeId) {
    int32_t found = aObj.ObjNo();
    if (found != aEncItem.ObjNo) {
      throw EuaDecodeError(varo::Format("wrong extension object types (%d <> %d)", found, aEncItem.ObjNo));
    }
    // The namespace of the type id is kept on the target, so encoding the object again gives the
    // same type id.
    aEncItem.NamespaceIndex = aObj.TypeId->NamespaceIndex();
  }
  TuaBinaryDecoder dec(varo::ByteSpan(aObj.BinaryBody));
  dec.Read(aEncItem, "");
}

// The variant must hold a non-null extension object; anything else fails with the same message as
// a body that is not binary.
void TExtensionObjReader::ReadExtensionObj(const uaVariant& aObj, TuaObj& aEncItem) {
  const auto* e = aObj.GetIf<std::unique_ptr<uaExtensionObject>>();
  if (!e || !*e) throw EuaDecodeError("can only handle binary data");
  ReadExtensionObj(**e, aEncItem);
}

}  // namespace varo::ua
