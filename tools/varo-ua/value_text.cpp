// SPDX-License-Identifier: MPL-2.0
#include "value_text.h"

#include <type_traits>
#include <vector>

#include "platform/error.h"
#include "platform/strings.h"
#include "platform/variant.h"

namespace varo::tool {

namespace {

using ua::uaBuildInType;
using ua::uaVariant;

// IsVector tells at compile time whether a storage alternative is a std::vector, so the array
// builder appends only to vector alternatives and rejects scalar ones.
template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

// Picks the narrowest type for untyped text: a whole number in Int32 range becomes Int32
// ("70000"), a larger signed one Int64 ("3000000000"). Other text is tried as UInt64, then as a
// float, and otherwise stays a string.
std::unique_ptr<uaVariant> GuessScalar(std::string_view text) {
  std::string_view t = Trim(text);
  if (auto i = TryStrToInt64(t)) {
    if (*i >= INT32_MIN && *i <= INT32_MAX) return std::make_unique<uaVariant>(static_cast<int32_t>(*i));
    return std::make_unique<uaVariant>(static_cast<int64_t>(*i));
  }
  // A whole number above Int64 stays exact; only text that is no integer becomes a Double.
  if (auto u = TryStrToUInt64(t)) return std::make_unique<uaVariant>(static_cast<uint64_t>(*u));
  if (auto d = TryStrToFloat(t)) return std::make_unique<uaVariant>(*d);
  // The string fallback keeps the original text, spaces included, even though the numeric parsing
  // used the trimmed form.
  return std::make_unique<uaVariant>(std::string(text));
}

}  // namespace

// Types with their own text syntax are handled in the switch. The rest break out to the generic
// conversion at the end, which receives the trimmed text.
std::unique_ptr<uaVariant> ScalarFromText(std::string_view text, uaBuildInType type) {
  const std::string_view t = Trim(text);
  switch (type) {
    case ua::bit_Boolean:
      if (SameText(t, "true")) return std::make_unique<uaVariant>(true);
      if (SameText(t, "false")) return std::make_unique<uaVariant>(false);
      // Any other text falls through to the generic conversion below.
      break;
    case ua::bit_Guid: {
      std::string g(t);
      // Braces are added only when missing, so "abc" and "{abc}" reach StringToGUID in the same
      // form.
      if (!StartsWith(g, "{")) g = "{" + g + "}";
      return std::make_unique<uaVariant>(StringToGUID(g));
    }
    case ua::bit_ByteString:
      // Each byte needs two hex digits, so odd-length text such as "ABC" throws.
      if (t.size() % 2 != 0) throw EConvertError("'" + std::string(t) + "' is not a valid hex byte string");
      return std::make_unique<uaVariant>(HexToBytes(t));
    case ua::bit_StatusCode:
      if (StartsWithText(t, "0x")) {
        ByteArray b = HexToBytes(t.substr(2));
        // Only "0x" followed by eight hex digits passes: ten characters decoding to four bytes.
        // They are assembled big-endian, so "0x80000000" gives b = {0x80,0,0,0} and the value
        // 0x80000000.
        if (t.size() != 10 || b.size() != 4) {
          throw EConvertError("'" + std::string(t) + "' is not a valid status code");
        }
        return std::make_unique<uaVariant>(uaVariant::FromStatusCode(
            (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]}));
      }
      // Text without the 0x prefix goes to the generic conversion.
      break;
    case ua::bit_QualifiedName: {
      // Works on the untrimmed text, so spaces stay in the name. A prefix before the first colon
      // that parses to 0..65535 becomes the namespace index: "2:Temp" gives 2 and "Temp". "x:Temp"
      // or "70000:Temp" keeps the whole text with index 0.
      const size_t colon = text.find(':');
      if (colon != std::string_view::npos) {
        if (auto ns = TryStrToInt64(text.substr(0, colon)); ns && *ns >= 0 && *ns <= 0xFFFF) {
          return std::make_unique<uaVariant>(std::make_unique<ua::uaQualifiedName>(
              std::string(text.substr(colon + 1)), static_cast<uint16_t>(*ns)));
        }
      }
      return std::make_unique<uaVariant>(std::make_unique<ua::uaQualifiedName>(std::string(text), 0));
    }
    case ua::bit_LocalizedText: {
      // Splits at the last ":l=", so "Hello:l=en" passes "Hello" and "en" as the two constructor
      // arguments. Without the marker, the whole text is paired with an empty second part.
      const size_t at = text.rfind(":l=");
      if (at != std::string_view::npos) {
        return std::make_unique<uaVariant>(std::make_unique<ua::uaLocalizedText>(
            std::string(text.substr(0, at)), std::string(text.substr(at + 3))));
      }
      return std::make_unique<uaVariant>(std::make_unique<ua::uaLocalizedText>(std::string(text), ""));
    }
    case ua::bit_String:
    case ua::bit_XmlElement:
      // Kept as given, spaces included.
      return uaVariant::createScalar(Variant(text), type);
    case ua::bit_Variant:
      // A Variant scalar has no declared type, so its type is guessed from the text.
      return GuessScalar(text);
    case ua::bit_DateTime:
      // The platform parses ISO 8601 with an offset and the display form; both are UTC here.
      return std::make_unique<uaVariant>(uaVariant::FromDateTime(StrToDateTime(t)));
    case ua::bit_null:
      throw EVariantError("data type not supported as variant");
    default:
      break;
  }
  std::unique_ptr<uaVariant> v = uaVariant::createScalar(Variant(t), type);
  // A null result means the type has no scalar form.
  if (!v) throw EVariantError("data type not supported as variant");
  return v;
}

// Items are separated by ';'. Empty text yields an empty array rather than one empty item. For
// Variant arrays each item's type is guessed on its own, so "1;x" holds an Int32 and a String.
std::unique_ptr<uaVariant> ArrayFromText(std::string_view text, uaBuildInType type) {
  if (type == ua::bit_Variant) {
    std::vector<std::unique_ptr<uaVariant>> items;
    if (!text.empty()) {
      for (const std::string& part : Split(text, ';')) items.push_back(GuessScalar(part));
    }
    return std::make_unique<uaVariant>(uaVariant::Make(ua::bit_Variant, 1, std::move(items)));
  }
  // The empty array of the type supplies the storage alternative, a vector of the element type.
  // Each item is parsed with ScalarFromText and moved into it.
  std::unique_ptr<uaVariant> empty = uaVariant::createNullArray(0, type);
  if (!empty) throw EVariantError("data type not supported as array");
  uaVariant::Storage arr = std::move(empty->Value());
  if (!text.empty()) {
    for (const std::string& part : Split(text, ';')) {
      std::unique_ptr<uaVariant> one = ScalarFromText(part, type);
      std::visit(
          [&](auto& vec) {
            using V = std::decay_t<decltype(vec)>;
            if constexpr (IsVector<V>::value) {
              using E = typename V::value_type;
              // std::vector<bool> cannot take an element pointer the way the other alternatives
              // do, so bools are read by value with Get instead of GetIf.
              if constexpr (std::is_same_v<E, bool>) {
                vec.push_back(one->Get<bool>());
              } else {
                E* p = one->GetIf<E>();
                // An item whose stored alternative differs from the vector's element type cannot
                // be appended.
                if (p == nullptr) throw EVariantError("data type not supported as array");
                vec.push_back(std::move(*p));
              }
            } else {
              throw EVariantError("data type not supported as array");
            }
          },
          arr);
    }
  }
  return std::make_unique<uaVariant>(uaVariant::Make(type, 1, std::move(arr)));
}

// Only numeric ids in namespace 0 within 1..kMaxBuildInType map directly, for example id 6 to
// built-in type 6. A null pointer, another namespace, a non-numeric id or an out-of-range number
// gives bit_null.
uaBuildInType BuildInTypeOfDataType(const ua::uaNodeId* dataType) {
  if (dataType == nullptr || dataType->NamespaceIndex() != 0 || dataType->IdentifierType() != ua::itNumeric) {
    return ua::bit_null;
  }
  const uint32_t id = dataType->IdAsNumber();
  if (id >= 1 && id <= ua::kMaxBuildInType) return static_cast<uaBuildInType>(id);
  return ua::bit_null;
}

}  // namespace varo::tool
