// SPDX-License-Identifier: MPL-2.0
// Decodes arbitrary bytes as one service message. The first two bytes (little-endian) pick
// the encoding id: a known id is used as it is, any other selects a type of the table by its
// remainder. The rest is the body. Only the codec's and the platform's errors may escape the
// decoder; a decoded message must print. Unless the decoder reported a form that does not
// come back (NonCanonical), the body encodes again to exactly the bytes it read; in any case
// what it encodes to decodes again to a message that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/error.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/service_types.h"

using namespace varo;
using namespace varo::ua;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto& table = ServiceTypeTable();
  int32_t id = data[0] | (data[1] << 8);
  const ServiceTypeInfo* info = FindServiceType(id);
  if (info == nullptr) info = &table[static_cast<size_t>(id) % table.size()];
  std::unique_ptr<TuaObj> obj = info->create();
  size_t read = 0;
  bool canonical = false;
  try {
    TuaBinaryDecoder decoder(ByteSpan(data + 2, size - 2));
    decoder.Read(*obj, "Body");
    read = decoder.Position();
    canonical = !decoder.NonCanonical();
  } catch (const EVaroError&) {
    return 0;
  }
  (void)obj->ToString();
  if (canonical) {
    TuaBinaryEncoder body;
    obj->Encode(body);
    const ByteSpan out = body.View();
    // (A structure without fields writes nothing: no bytes to compare, and no buffer.)
    if (out.size() != read || (read != 0 && std::memcmp(out.data(), data + 2, read) != 0)) std::abort();
  }
  ByteArray first = EncodeServiceMessage(*obj);
  std::unique_ptr<TuaObj> again = DecodeServiceMessage(first);
  if (again->ObjNo != obj->ObjNo) std::abort();
  if (EncodeServiceMessage(*again) != first) std::abort();
  return 0;
}
