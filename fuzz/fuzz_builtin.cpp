// SPDX-License-Identifier: MPL-2.0
// Decodes arbitrary bytes as one built-in type (the first byte selects it: the built-in type
// id 1..25, 0 for a message id, 26.. for arrays) and re-encodes what decoded. Unless the
// decoder reported a form that does not come back (NonCanonical), the re-encoding is the
// bytes it read; in any case it decodes again to a value that encodes to the same bytes.
//
// Selector 34 tiles the rest of the input into a variant array of about a megabyte (the
// second byte picks the element type, the rest is one element repeated), so that elements of
// a few bytes that take many times that in memory meet the decoder's memory budget: what a
// decoded array holds on the heap must be within what the decoder charged, and that within
// the budget of the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sanitizer/allocator_interface.h>

#include "platform/error.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/builtin_types.h"

namespace {

using namespace varo::ua;
using varo::ByteArray;
using varo::ByteSpan;

struct DateTimeValue {
  varo::TDateTime d = 0;
};

template <class T>
void Put(TuaBinaryEncoder& e, const T& v) {
  e.Write(v, "");
}
template <class X>
void Put(TuaBinaryEncoder& e, const std::unique_ptr<X>& v) {
  e.Write(static_cast<const X*>(v.get()), "");
}
void Put(TuaBinaryEncoder& e, const DateTimeValue& v) {
  e.WriteDateTime(v.d, "");
}

template <class T>
void Get(TuaBinaryDecoder& d, T& v) {
  d.Read(v, "");
}
void Get(TuaBinaryDecoder& d, DateTimeValue& v) {
  d.ReadDateTime(v.d, "");
}

template <class T>
ByteArray Encode(const T& v) {
  TuaBinaryEncoder e;
  Put(e, v);
  return e.TakeBytes();
}

// Decodes one T; when that succeeds, our encoding of it must decode again, consuming every
// byte.
template <class T>
ByteArray Again(const ByteArray& bytes) {
  T value{};
  TuaBinaryDecoder d(bytes);
  Get(d, value);  // raises (and so aborts the run) when our own encoding does not decode
  if (!d.AtEnd()) std::abort();
  return Encode(value);
}

template <class T>
void RoundTrip(ByteSpan in) {
  T first{};
  size_t read = 0;
  bool canonical = false;
  try {
    TuaBinaryDecoder d(in);
    Get(d, first);
    read = d.Position();
    canonical = !d.NonCanonical();
  } catch (const varo::EVaroError&) {
    return;  // rejected input
  }
  const ByteArray once = Encode(first);
  if (canonical && (once.size() != read || std::memcmp(once.data(), in.data(), read) != 0)) std::abort();
  if (Again<T>(once) != once) std::abort();
}

// Element types of the tiled arrays: those that cost the most memory per wire byte.
constexpr uint8_t kTiledTypes[] = {bit_ExtensionObject, bit_Variant, bit_DataValue,     bit_DiagnosticInfo,
                                   bit_NodeId,          bit_String,  bit_LocalizedText, bit_QualifiedName,
                                   bit_ExpandedNodeId,  bit_Guid,    bit_ByteString,    bit_Boolean};
constexpr size_t kTiledSize = 1 << 20;

void Tiled(ByteSpan in) {
  if (in.size() < 2) return;
  const ByteSpan element = in.subspan(1);
  const size_t count = kTiledSize / element.size();
  ByteArray wire;
  wire.reserve(5 + count * element.size());
  wire.push_back(static_cast<uint8_t>(kTiledTypes[in[0] % std::size(kTiledTypes)] | 0x80));
  for (int i = 0; i < 4; ++i) wire.push_back(static_cast<uint8_t>(count >> (8 * i)));
  for (size_t i = 0; i < count; ++i) wire.insert(wire.end(), element.begin(), element.end());

  const size_t before = __sanitizer_get_current_allocated_bytes();
  std::unique_ptr<uaVariant> v;
  TuaBinaryDecoder d{ByteSpan(wire)};
  try {
    d.Read(v, "");
  } catch (const varo::EVaroError&) {
    return;
  }
  if (d.MemoryCharged() > DecodeMemoryBudget(wire.size())) std::abort();
  // The decoded value is all the decoder left on the heap: every byte of it was charged
  // (short strings are charged without taking heap, so the charge may be the larger).
  const size_t held = __sanitizer_get_current_allocated_bytes() - before;
  if (held > d.MemoryCharged() + 4096) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 35) {
    case 0: {
      try {
        TuaBinaryDecoder d(in);
        uint32_t id = 0;
        d.ReadMessageId(id, "");
      } catch (const varo::EVaroError&) {
      }
      break;
    }
    case bit_Boolean:
      RoundTrip<bool>(in);
      break;
    case bit_SByte:
      RoundTrip<int8_t>(in);
      break;
    case bit_Byte:
      RoundTrip<uint8_t>(in);
      break;
    case bit_Int16:
      RoundTrip<int16_t>(in);
      break;
    case bit_UInt16:
      RoundTrip<uint16_t>(in);
      break;
    case bit_Int32:
      RoundTrip<int32_t>(in);
      break;
    case bit_UInt32:
      RoundTrip<uint32_t>(in);
      break;
    case bit_Int64:
      RoundTrip<int64_t>(in);
      break;
    case bit_UInt64:
      RoundTrip<uint64_t>(in);
      break;
    case bit_Float:
      RoundTrip<float>(in);
      break;
    case bit_Double:
      RoundTrip<double>(in);
      break;
    case bit_String:
      RoundTrip<uaString>(in);
      break;
    case bit_DateTime:
      RoundTrip<DateTimeValue>(in);
      break;
    case bit_Guid:
      RoundTrip<varo::TGUID>(in);
      break;
    case bit_ByteString:
      RoundTrip<uaByteString>(in);
      break;
    case bit_XmlElement:
      RoundTrip<std::string>(in);
      break;
    case bit_NodeId:
      RoundTrip<std::unique_ptr<uaNodeId>>(in);
      break;
    case bit_ExpandedNodeId:
      RoundTrip<std::unique_ptr<uaExpandedNodeId>>(in);
      break;
    case bit_StatusCode:
      RoundTrip<uint32_t>(in);
      break;
    case bit_QualifiedName:
      RoundTrip<std::unique_ptr<uaQualifiedName>>(in);
      break;
    case bit_LocalizedText:
      RoundTrip<std::unique_ptr<uaLocalizedText>>(in);
      break;
    case bit_ExtensionObject:
      RoundTrip<std::unique_ptr<uaExtensionObject>>(in);
      break;
    case bit_DataValue:
      RoundTrip<std::unique_ptr<uaDataValue>>(in);
      break;
    case bit_Variant:
      RoundTrip<std::unique_ptr<uaVariant>>(in);
      break;
    case bit_DiagnosticInfo:
      RoundTrip<std::unique_ptr<uaDiagnosticInfo>>(in);
      break;
    case 26:
      RoundTrip<std::vector<std::unique_ptr<uaVariant>>>(in);
      break;
    case 27:
      RoundTrip<std::vector<std::unique_ptr<uaDataValue>>>(in);
      break;
    case 28:
      RoundTrip<uaArray<std::string>>(in);
      break;
    case 29:
      RoundTrip<uaArray<ByteArray>>(in);
      break;
    case 30:
      RoundTrip<std::vector<std::unique_ptr<uaNodeId>>>(in);
      break;
    case 31:
      RoundTrip<std::vector<std::unique_ptr<uaExtensionObject>>>(in);
      break;
    case 32:
      RoundTrip<std::vector<std::unique_ptr<uaDiagnosticInfo>>>(in);
      break;
    case 33:
      RoundTrip<std::vector<bool>>(in);
      break;
    case 34:
      Tiled(in);
      break;
  }
  return 0;
}
