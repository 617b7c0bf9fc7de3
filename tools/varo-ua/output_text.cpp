// SPDX-License-Identifier: MPL-2.0
#include "output_text.h"

#include <exception>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/strings.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/service_types.h"

namespace varo::tool {

namespace {

using ua::uaBuildInType;
using ua::uaExtensionObject;
using ua::uaVariant;

// Structures inside structures (through extension object fields, variants and data values)
// are decoded to this depth; deeper ones print as type id and hex, so that a crafted body
// cannot exhaust the stack.
constexpr int kMaxDepth = 16;

constexpr std::string_view kUaNamespaceUri = "http://opcfoundation.org/UA/";

std::string ValueTextAt(const uaVariant& aValue, int aDepth);
std::string StructureTextAt(const uaExtensionObject& aObject, int aDepth);

// "\x1B" for a byte, "\u009B" for a code point.
void AppendHex(std::string& aOut, const char* aPrefix, unsigned aValue, int aDigits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  aOut += aPrefix;
  for (int shift = 4 * (aDigits - 1); shift >= 0; shift -= 4) aOut += kHex[(aValue >> shift) & 0xF];
}

// Appends aText with \\, \n, \r, \t and \0 for a backslash, line feed, carriage return, tab
// and NUL, and with aQuote also \" for a double quote. The other control characters, which a
// terminal would act on (ESC starts its escape sequences), print as \xNN (C0 and DEL) and
// \u00NN (C1). aText must be valid UTF-8: a lone byte 0x9B would be a C1 control to some
// terminals too.
void AppendEscaped(std::string& aOut, std::string_view aText, bool aQuote) {
  // Works byte by byte; only the two-byte C1 sequence uses a second byte, by advancing i inside
  // the loop body.
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        aOut += "\\\\";
        break;
      case '"':
        // Outside quotes (EscapedText) a double quote passes unchanged, because that text is not
        // wrapped in quotes.
        if (aQuote) aOut += '\\';
        aOut += c;
        break;
      case '\n':
        aOut += "\\n";
        break;
      case '\r':
        aOut += "\\r";
        break;
      case '\t':
        aOut += "\\t";
        break;
      case '\0':
        aOut += "\\0";
        break;
      default:
        // Only bytes 0x00 to 0x1F not handled above, and DEL, land here: ESC (0x1B) becomes \x1B.
        // Bytes from 0x80 up are never single-byte controls, because the input is valid UTF-8.
        if (byte < 0x20 || byte == 0x7F) {
          AppendHex(aOut, "\\x", byte, 2);
        } else if (byte == 0xC2 && i + 1 < aText.size() && static_cast<unsigned char>(aText[i + 1]) < 0xA0) {
          // U+0080 .. U+009F: C2 80 .. C2 9F in valid UTF-8.
          AppendHex(aOut, "\\u", static_cast<unsigned char>(aText[++i]), 4);
        } else {
          // Printable ASCII and all other UTF-8 bytes pass unchanged, including lead bytes of
          // longer sequences and C2 followed by A0 to BF.
          aOut += c;
        }
    }
  }
}

// In double quotes, escaped: a structure stays on its line.
std::string Quoted(std::string_view aText) {
  std::string out = "\"";
  // Sanitized first, because AppendEscaped finds C1 controls only as valid C2 pairs.
  AppendEscaped(out, SanitizeUtf8(aText), true);
  return out + "\"";
}

// "ServerStatusDataType" for the class uaServerStatusDataType.
std::string TypeName(std::string_view aClassName) {
  // A name must be longer than two characters, so "ua" alone stays as it is; a name without the
  // prefix is returned unchanged.
  if (aClassName.size() > 2 && aClassName.substr(0, 2) == "ua") aClassName.remove_prefix(2);
  return std::string(aClassName);
}

// Linear scan by exact, case-sensitive name; null when no entry matches, which the callers turn
// into EuaDecodeError.
const ua::ServiceTypeInfo* FindTypeByName(std::string_view aName) {
  for (const ua::ServiceTypeInfo& t : ua::ServiceTypeTable()) {
    if (aName == t.name) return &t;
  }
  return nullptr;
}

// Stops at the first enum with this name; a value the enum does not list, or an enum missing from
// the table, prints as the plain number, so 7 gives "7".
std::string EnumText(std::string_view aEnum, int32_t aValue) {
  for (const ua::ServiceEnumInfo& e : ua::ServiceEnumTable()) {
    if (aEnum != e.name) continue;
    for (const auto& [value, name] : e.values) {
      if (value == aValue) return name;
    }
    break;
  }
  return IntToStr(aValue);
}

// Joins the element texts with " | " inside brackets; an empty vector gives "[]".
template <class T>
std::string JoinArray(const std::vector<T>& aItems, const auto& aText) {
  std::string out = "[";
  for (size_t i = 0; i < aItems.size(); ++i) {
    if (i > 0) out += " | ";
    out += aText(aItems[i]);
  }
  return out + "]";
}

// Reads the body of a structure field by field as the type table describes it.
class StructureReader {
 public:
  // fDepth is the nesting depth of this body; it is passed on to ValueTextAt, so extension objects
  // inside this structure count against kMaxDepth.
  StructureReader(ByteSpan aBody, int aDepth) : fDecoder(aBody), fDepth(aDepth) {}

  bool AtEnd() const { return fDecoder.AtEnd(); }

  // Each call takes the bytes of one structure from the shared decoder, so nested structures and
  // structure arrays are read in place from the same body.
  std::string Structure(const ua::ServiceTypeInfo& aType) {
    std::string out = "{";
    bool first = true;
    Fields(aType, out, first);
    return out + "}";
  }

 private:
  // A derived type prints its base's fields first, recursively up the chain, in the order of the
  // encoding; aFirst is shared along the chain, so the ", " separators continue across base and
  // derived fields.
  void Fields(const ua::ServiceTypeInfo& aType, std::string& aOut, bool& aFirst) {
    if (std::string_view(aType.category) == "Derived") {
      const ua::ServiceTypeInfo* base = FindTypeByName(aType.base);
      if (base == nullptr) throw ua::EuaDecodeError(std::string("unknown base type ") + aType.base);
      Fields(*base, aOut, aFirst);
    }
    for (const ua::ServiceFieldInfo& f : aType.fields) {
      if (!aFirst) aOut += ", ";
      aFirst = false;
      aOut += f.name;
      aOut += ": ";
      aOut += Field(f);
    }
  }

  std::string Field(const ua::ServiceFieldInfo& aField) {
    const std::string_view kind = aField.kind;
    // For Array the field's arg names the element kind; for Enum, Struct and StructArray it names
    // the table entry.
    if (kind == "Array") return Array(aField.arg, aField.name);
    if (kind == "Enum") {
      int32_t v = 0;
      // Enums are encoded as Int32 and printed by name when the enum table lists the value.
      fDecoder.Read(v, aField.name);
      return EnumText(aField.arg, v);
    }
    if (kind == "Struct" || kind == "StructArray") {
      const ua::ServiceTypeInfo* type = FindTypeByName(aField.arg);
      if (type == nullptr) throw ua::EuaDecodeError(std::string("unknown structure ") + aField.arg);
      if (kind == "Struct") return Structure(*type);
      // A StructArray is an Int32 count followed by that many structures; a count of zero or less
      // prints "[]".
      int32_t n = 0;
      fDecoder.Read(n, aField.name);
      // Bounded by the bytes present, also for types whose fields may all be empty.
      if (n > 0 && static_cast<size_t>(n) > fDecoder.Remaining()) {
        throw ua::EuaDecodeError(std::string("array longer than the body: ") + aField.name);
      }
      std::string out = "[";
      for (int32_t i = 0; i < n; ++i) {
        if (i > 0) out += " | ";
        out += Structure(*type);
      }
      return out + "]";
    }
    // Every other kind is a single built-in value.
    return Scalar(kind, aField.name);
  }

  template <class T>
  std::string Read(const char* aName) {
    // Decodes a T and prints it through ValueTextAt, so a scalar in a structure prints the same as
    // in a variant.
    T v{};
    fDecoder.Read(v, aName);
    return ValueTextAt(uaVariant(std::move(v)), fDepth);
  }

  std::string Scalar(std::string_view aKind, const char* aName) {
    if (aKind == "Boolean") return Read<bool>(aName);
    if (aKind == "Byte") return Read<uint8_t>(aName);
    if (aKind == "UInt16") return Read<uint16_t>(aName);
    if (aKind == "Int32") return Read<int32_t>(aName);
    if (aKind == "UInt32") return Read<uint32_t>(aName);
    if (aKind == "Double") return Read<double>(aName);
    if (aKind == "DateTime") {
      TDateTime v = 0;
      fDecoder.ReadDateTime(v, aName);
      return DateTimeText(v);
    }
    if (aKind == "StatusCode") {
      uint32_t v = 0;
      fDecoder.Read(v, aName);
      // FromStatusCode makes the variant carry the StatusCode type rather than UInt32.
      return ValueTextAt(uaVariant::FromStatusCode(v), fDepth);
    }
    if (aKind == "String") {
      std::string v;
      fDecoder.Read(v, aName);
      // Strings and texts are quoted, with \" escaped, so a comma or brace inside them cannot be
      // mistaken for structure punctuation.
      return Quoted(v);
    }
    if (aKind == "LocalizedText") {
      std::unique_ptr<ua::uaLocalizedText> v;
      fDecoder.Read(v, aName);
      // Only the Text part is shown; a missing localized text prints as "", the same as an empty
      // one.
      return Quoted(v ? v->Text : std::string());
    }
    if (aKind == "ByteString") {
      ByteArray v;
      fDecoder.Read(v, aName);
      // An empty byte string prints as nothing; any other is hex with a 0x prefix.
      return v.empty() ? std::string() : "0x" + BytesToHex(v);
    }
    if (aKind == "NodeId") return Read<std::unique_ptr<ua::uaNodeId>>(aName);
    if (aKind == "ExpandedNodeId") return Read<std::unique_ptr<ua::uaExpandedNodeId>>(aName);
    if (aKind == "QualifiedName") return Read<std::unique_ptr<ua::uaQualifiedName>>(aName);
    if (aKind == "ExtensionObject") return Read<std::unique_ptr<uaExtensionObject>>(aName);
    if (aKind == "DataValue") return Read<std::unique_ptr<ua::uaDataValue>>(aName);
    if (aKind == "DiagnosticInfo") return Read<std::unique_ptr<ua::uaDiagnosticInfo>>(aName);
    if (aKind == "Variant") {
      std::unique_ptr<uaVariant> v;
      fDecoder.Read(v, aName);
      // A null variant prints empty.
      return v ? ValueTextAt(*v, fDepth) : std::string();
    }
    // An unlisted kind raises EuaDecodeError; StructureTextAt catches it and falls back to the raw
    // body, while MessageText lets it pass.
    throw ua::EuaDecodeError("field kind " + std::string(aKind) + " has no reader");
  }

  template <class T>
  std::string ReadArray(const char* aName) {
    // Arrays without special printing go into a variant array and print through the array branch
    // of ValueTextAt as "[a | b]".
    std::vector<T> v;
    fDecoder.Read(v, aName);
    return ValueTextAt(uaVariant(std::move(v)), fDepth);
  }

  std::string Array(std::string_view aKind, const char* aName) {
    if (aKind == "Boolean") return ReadArray<bool>(aName);
    if (aKind == "UInt16") return ReadArray<uint16_t>(aName);
    if (aKind == "Int32") return ReadArray<int32_t>(aName);
    if (aKind == "UInt32") return ReadArray<uint32_t>(aName);
    if (aKind == "Double") return ReadArray<double>(aName);
    if (aKind == "DateTime") {
      std::vector<TDateTime> v;
      fDecoder.ReadDateTimeArray(v, aName);
      return ValueTextAt(uaVariant::FromDateTimeArray(std::move(v)), fDepth);
    }
    if (aKind == "StatusCode") {
      std::vector<uint32_t> v;
      fDecoder.Read(v, aName);
      return ValueTextAt(uaVariant::FromStatusCodeArray(std::move(v)), fDepth);
    }
    // String, LocalizedText and ByteString arrays are joined here, so each element is quoted or
    // hex-printed exactly as a single field would be.
    if (aKind == "String") {
      std::vector<std::string> v;
      fDecoder.Read(v, aName);
      return JoinArray(v, [](const std::string& s) { return Quoted(s); });
    }
    if (aKind == "LocalizedText") {
      std::vector<std::unique_ptr<ua::uaLocalizedText>> v;
      fDecoder.Read(v, aName);
      return JoinArray(v, [](const auto& t) { return Quoted(t ? t->Text : std::string()); });
    }
    if (aKind == "ByteString") {
      std::vector<ByteArray> v;
      fDecoder.Read(v, aName);
      return JoinArray(v,
                       [](const ByteArray& b) { return b.empty() ? std::string() : "0x" + BytesToHex(b); });
    }
    if (aKind == "NodeId") return ReadArray<std::unique_ptr<ua::uaNodeId>>(aName);
    if (aKind == "ExpandedNodeId") return ReadArray<std::unique_ptr<ua::uaExpandedNodeId>>(aName);
    if (aKind == "QualifiedName") return ReadArray<std::unique_ptr<ua::uaQualifiedName>>(aName);
    if (aKind == "ExtensionObject") return ReadArray<std::unique_ptr<uaExtensionObject>>(aName);
    if (aKind == "DataValue") return ReadArray<std::unique_ptr<ua::uaDataValue>>(aName);
    if (aKind == "Variant") return ReadArray<std::unique_ptr<uaVariant>>(aName);
    if (aKind == "DiagnosticInfo") return ReadArray<std::unique_ptr<ua::uaDiagnosticInfo>>(aName);
    throw ua::EuaDecodeError("array of " + std::string(aKind) + " has no reader");
  }

  // All members share the decoder's read position, so fields must be read strictly in table order.
  ua::TuaBinaryDecoder fDecoder;
  int fDepth;
};

// The table entry of a type id of the standard namespace; null for any other.
const ua::ServiceTypeInfo* KnownType(const uaExtensionObject& aObject) {
  // Only a local id (server index 0) that is numeric in namespace 0 is looked up; FindServiceType
  // maps that number to a table entry.
  const ua::uaExpandedNodeId* id = aObject.TypeId.get();
  if (id == nullptr || id->ServerIndex != 0) return nullptr;
  if (!id->NamespaceUri.empty() && id->NamespaceUri != kUaNamespaceUri) return nullptr;
  if (id->NodeId.NamespaceIndex() != 0 || id->NodeId.IdentifierType() != ua::itNumeric) return nullptr;
  return ua::FindServiceType(static_cast<int32_t>(id->NodeId.IdAsNumber()));
}

std::string StructureTextAt(const uaExtensionObject& aObject, int aDepth) {
  // Without a body and with a null or absent type id, the object counts as empty and prints as "".
  if (aObject.Encoding == uaExtensionObject::eo_None &&
      ua::uaNodeId::IsNull(aObject.TypeId ? &aObject.TypeId->NodeId : nullptr)) {
    return {};
  }
  // At depth kMaxDepth or more, or with an XML body or none, decoding is skipped and the raw form
  // below is used.
  if (aObject.Encoding == uaExtensionObject::eo_BinaryBody && aDepth < kMaxDepth) {
    if (const ua::ServiceTypeInfo* type = KnownType(aObject)) {
      try {
        // Each level through an extension object adds one: with kMaxDepth 16, a body reached at
        // depth 16 prints raw.
        StructureReader reader(ByteSpan(aObject.BinaryBody), aDepth + 1);
        std::string text = reader.Structure(*type);
        // Bytes left over: not this type after all (or a subtype); the raw form shows them.
        if (reader.AtEnd()) return TypeName(type->name) + " " + text;
      } catch (const std::exception&) {
        // A body that does not decode as its type prints raw.
      }
    }
  }
  // The type id is escaped too, because string identifiers and namespace URIs come from the
  // decoded data.
  std::string out =
      "ExtensionObject(" + (aObject.TypeId ? EscapedText(aObject.TypeId->ToString()) : std::string()) + ")";
  // A binary body is appended as 0x-hex, an XML body as escaped text; with no body nothing is
  // added.
  switch (aObject.Encoding) {
    case uaExtensionObject::eo_BinaryBody:
      out += " 0x" + BytesToHex(aObject.BinaryBody);
      break;
    case uaExtensionObject::eo_XmlBody:
      out += " " + EscapedText(aObject.XmlBody);
      break;
    default:
      break;
  }
  return out;
}

std::string ValueTextAt(const uaVariant& aValue, int aDepth) {
  // A variant without a value uses its own text.
  if (!aValue.HasValue()) return aValue.ToString();
  const uaBuildInType type = aValue.BuildInType();
  // Only DateTime, ExtensionObject, DataValue and Variant arrays are printed element by element;
  // other arrays use the variant's own text, escaped as a whole.
  if (aValue.IsArray()) {
    switch (type) {
      case ua::bit_DateTime:
        // DateTime arrays are held as doubles in the variant; each element goes through
        // DateTimeText.
        return JoinArray(aValue.Get<std::vector<double>>(), [](double d) { return DateTimeText(d); });
      case ua::bit_ExtensionObject:
        return JoinArray(aValue.Get<std::vector<std::unique_ptr<uaExtensionObject>>>(),
                         [&](const auto& e) { return e ? StructureTextAt(*e, aDepth) : std::string(); });
      case ua::bit_DataValue:
        return JoinArray(aValue.Get<std::vector<std::unique_ptr<ua::uaDataValue>>>(), [&](const auto& d) {
          // Only the value of a data value is printed; its status and timestamps are left out, and
          // a missing value prints empty.
          return d && d->Value ? ValueTextAt(*d->Value, aDepth) : std::string();
        });
      case ua::bit_Variant:
        return JoinArray(aValue.Get<std::vector<std::unique_ptr<uaVariant>>>(),
                         [&](const auto& v) { return v ? ValueTextAt(*v, aDepth) : std::string(); });
      default:
        return EscapedText(aValue.ToString());
    }
  }
  switch (type) {
    case ua::bit_DateTime:
      return DateTimeText(aValue.Get<double>());
    case ua::bit_ExtensionObject: {
      const auto& e = aValue.Get<std::unique_ptr<uaExtensionObject>>();
      return e ? StructureTextAt(*e, aDepth) : std::string();
    }
    case ua::bit_DataValue: {
      const auto& d = aValue.Get<std::unique_ptr<ua::uaDataValue>>();
      return d && d->Value ? ValueTextAt(*d->Value, aDepth) : std::string();
    }
    case ua::bit_Variant: {
      const auto& v = aValue.Get<std::unique_ptr<uaVariant>>();
      return v ? ValueTextAt(*v, aDepth) : std::string();
    }
    default:
      return EscapedText(aValue.ToString());
  }
}

}  // namespace

std::string DateTimeText(TDateTime aUtc) {
  // The null date-time gives an empty text; a value that DateTimeToIso8601 rejects with
  // EConvertError prints as the raw number.
  if (aUtc == kNullDateTime) return {};
  try {
    return DateTimeToIso8601(aUtc);
  } catch (const EConvertError&) {
    return FloatToStr(aUtc);
  }
}

std::string EscapedText(std::string_view aText) {
  std::string out;
  // The input size is a lower bound, because escaping only lengthens the text.
  out.reserve(aText.size());
  AppendEscaped(out, SanitizeUtf8(aText), false);
  return out;
}

std::string ValueText(const ua::uaVariant& aValue) {
  // The public entry points start at depth 0.
  return ValueTextAt(aValue, 0);
}

std::string StructureText(const ua::uaExtensionObject& aObject) {
  return StructureTextAt(aObject, 0);
}

std::string MessageText(int32_t aObjNo, ByteSpan aBody) {
  const ua::ServiceTypeInfo* type = ua::FindServiceType(aObjNo);
  if (type == nullptr) throw ua::EuaDecodeError("unknown type id " + IntToStr(aObjNo));
  // The reader starts at depth 1, counting the message itself as one level; unlike
  // StructureTextAt, decode errors and leftover bytes are raised, not printed in raw form.
  StructureReader reader(aBody, 1);
  std::string text = TypeName(type->name) + " " + reader.Structure(*type);
  if (!reader.AtEnd()) throw ua::EuaDecodeError("bytes left after the message");
  return text;
}

}  // namespace varo::tool
