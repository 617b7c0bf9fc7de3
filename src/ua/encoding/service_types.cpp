// SPDX-License-Identifier: MPL-2.0
// Every operation of the structured service types, generated from service_types.def: one
// pass of the table per operation, each field handled by the routine of its kind.
#include "ua/encoding/service_types.h"

#include <string>
#include <unordered_map>

#include "platform/datetime.h"
#include "platform/error.h"
#include "platform/strings.h"
#include "ua/encoding/binary_codec.h"

namespace varo::ua {
namespace {

// ---------------------------------------------------------------------------------------
// Text pieces of ToString

const char kCrLf[] = "\r\n";

// Every scalar's text passes through here, so each field value in the text form sits in double
// quotes; the reserve of two extra bytes lets the result be built with one allocation.
std::string Quote(std::string_view s) {
  std::string r;
  r.reserve(s.size() + 2);
  r += '"';
  r += s;
  r += '"';
  return r;
}

// A true value prints as "-1" and a false one as "0", both quoted like every other scalar, never
// as true or false.
std::string TxtBool(bool v) {
  return Quote(v ? "-1" : "0");
}
// Byte, UInt16 and Int32 fields all widen to int64_t here, so every value of those kinds prints
// exactly; for example, 65535 gives "65535".
std::string TxtInt(int64_t v) {
  return Quote(IntToStr(v));
}
// UInt32 and StatusCode fields take this unsigned path, so a code with the top bit set, such as
// 0x80000000, prints as 2147483648 rather than as a negative number.
std::string TxtUInt(uint64_t v) {
  return Quote(UIntToStr(v));
}
std::string TxtDouble(double v) {
  return Quote(FloatToStr(v));
}
// A date-time from the wire may lie outside the range the display text covers (beyond
// 9999-12-31); the text form then shows the raw day count instead of failing.
std::string TxtDateTime(TDateTime v) {
  try {
    return Quote(DateTimeToString(v));
  } catch (const EConvertError&) {
    return Quote(FloatToStr(v));
  }
}
// The wire form converts to TDateTime first, so both overloads share the same fallback for dates
// past the display range.
std::string TxtDateTime(const uaDateTime& v) {
  return TxtDateTime(v.ToDateTime());
}

std::string TxtString(const std::string& v) {
  return Quote(v);
}
// Each byte is appended as its decimal number with nothing between bytes; for example, the bytes
// {1, 23} give "123", and an empty array gives two double quotes.
std::string TxtBytes(const ByteArray& v) {
  std::string r = "\"";
  for (uint8_t b : v) r += UIntToStr(b);
  r += '"';
  return r;
}
// An object: its own text, quoted unless it starts with "{"; null gives two double quotes.
template <class T>
std::string TxtObj(const T* p) {
  // Null is handled before ToString is called, so an absent optional member prints as an empty
  // quoted value rather than failing.
  if (p == nullptr) return "\"\"";
  std::string s;
  try {
    s = p->ToString();
  } catch (const EConvertError& e) {
    // A value from the wire without a text form (a date beyond 9999-12-31 in a variant):
    // the conversion error takes its place, the rest of the message still prints.
    s = std::string("(") + e.what() + ")";
  }
  // A structure's text begins with "{" (see TextHead), so it nests unquoted as an object, while a
  // value type whose text is plain, such as a node id, is quoted like a scalar.
  if (!s.empty() && s.front() == '{') return s;
  return Quote(s);
}
template <class T>
std::string TxtObj(const std::unique_ptr<T>& p) {
  return TxtObj(p.get());
}
template <class E>
std::string TxtEnum(const std::unique_ptr<uaEnum>& p) {
  if (!p) return "\"\"";
  return Quote(E::ToString(p->Value));
}
template <class V, class F>
std::string TxtArray(const std::vector<V>& v, F&& one) {
  // An empty array prints as [""] rather than [], which keeps the same shape as the output for a
  // missing object.
  if (v.empty()) return "[\"\"]";
  std::string r = "[";
  bool first = true;
  // Elements are joined by a comma and CRLF with none before the first; for example, the Int32
  // array {1, 2} gives ["1",CRLF"2"].
  for (const auto& e : v) {
    if (!first) {
      r += ',';
      r += kCrLf;
    }
    first = false;
    r += one(e);
  }
  r += ']';
  return r;
}

// The first line of a type's text; aTypeText is the class name or the base type's text.
std::string TextHead(std::string_view aTypeText, int32_t aObjNo) {
  // For example, a type text X with aObjNo 7 gives {"ClassId":"X-7",CRLF; the object stays open
  // for AddField, and UA_END closes it.
  std::string r = "{\"ClassId\":\"";
  r += aTypeText;
  r += '-';
  r += IntToStr(aObjNo);
  r += "\",";
  r += kCrLf;
  return r;
}

// first is shared by all calls of one ToString, so the comma and CRLF go before every field but
// the first; value is already-formatted text and is appended unchanged.
void AddField(std::string& out, bool& first, const char* name, const std::string& value) {
  if (!first) {
    out += ',';
    out += kCrLf;
  }
  first = false;
  out += '"';
  out += name;
  out += "\":";
  out += value;
}

template <class T>
std::unique_ptr<TuaObj> CreateOne() {
  return std::make_unique<T>();
}

// Resizes an array of structures; new slots get new default objects.
template <class T>
void SetLength(std::vector<std::unique_ptr<T>>& v, size_t n) {
  // Shrinking releases the trailing objects through their unique_ptr, elements that are kept keep
  // their contents, and no slot below n is left null.
  size_t old = v.size();
  v.resize(n);
  for (size_t i = old; i < n; ++i) v[i] = std::make_unique<T>();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Enumerations

#define UA_ENUM(Enum)                          \
  std::string Enum::ToString(int32_t aValue) { \
    switch (aValue) {
// Each value listed for the enumeration becomes a case that returns its name.
#define UA_ENUM_VALUE(Enum, Value, Name) \
  case Value:                            \
    return Name;
// This closes the switch and the function that UA_ENUM opened, so the three macros only compile in
// the order UA_ENUM, values, UA_ENUM_END.
#define UA_ENUM_END(Enum)              \
  default:                             \
    break;                             \
    }                                  \
    return "NONE " + IntToStr(aValue); \
    }
#define UA_SKIP_TYPES
#include "ua/encoding/service_types.def"
#undef UA_SKIP_TYPES

// ---------------------------------------------------------------------------------------
// Constructors, virtual constructor, destructor, header access

#define UA_CTOR_Boolean(Field, Arg)
#define UA_CTOR_Byte(Field, Arg)
#define UA_CTOR_UInt16(Field, Arg)
#define UA_CTOR_Int32(Field, Arg)
#define UA_CTOR_UInt32(Field, Arg)
#define UA_CTOR_Double(Field, Arg)
#define UA_CTOR_DateTime(Field, Arg)
#define UA_CTOR_StatusCode(Field, Arg)
#define UA_CTOR_String(Field, Arg)
#define UA_CTOR_ByteString(Field, Arg)
#define UA_CTOR_NodeId(Field, Arg)
#define UA_CTOR_ExpandedNodeId(Field, Arg)
#define UA_CTOR_QualifiedName(Field, Arg)
#define UA_CTOR_LocalizedText(Field, Arg)
#define UA_CTOR_ExtensionObject(Field, Arg)
#define UA_CTOR_DataValue(Field, Arg)
#define UA_CTOR_Variant(Field, Arg)
#define UA_CTOR_DiagnosticInfo(Field, Arg)
#define UA_CTOR_Enum(Field, Arg)
// Only a nested structure does work in the constructor: it is made here, so the field is never
// null right after construction. Every other kind relies on its member's own default.
#define UA_CTOR_Struct(Field, Arg) Field = std::make_unique<Arg>();
#define UA_CTOR_Array(Field, Arg)
#define UA_CTOR_StructArray(Field, Arg)

#define UA_HEADER_Structure(Class)
#define UA_HEADER_Derived(Class)
// Only the Request and Response categories get a header accessor; it returns the pointer without
// passing ownership.
#define UA_HEADER_Request(Class)                     \
  uaRequestHeader* Class::GetRequestHeader() const { \
    return RequestHeader.get();                      \
  }
#define UA_HEADER_Response(Class)                      \
  uaResponseHeader* Class::GetResponseHeader() const { \
    return ResponseHeader.get();                       \
  }

// The default constructor delegates with the class's kObjNo, and the constructor taking a number
// is left open so the UA_FIELD lines can add statements to its body until UA_END closes it. Encode
// and Decode only forward to EncodeFields and DecodeFields, which derived types chain through
// their base.
#define UA_TYPE(Class, ObjNo_, Category, Base)                  \
  Class::~Class() = default;                                    \
  std::unique_ptr<TuaObj> Class::Create() const {               \
    return std::make_unique<Class>();                           \
  }                                                             \
  void Class::Encode(IuaEncoder& aEncoder) const {              \
    EncodeFields(aEncoder);                                     \
  }                                                             \
  void Class::Decode(IuaDecoder& aDecoder) {                    \
    DecodeFields(aDecoder);                                     \
  }                                                             \
  UA_HEADER_##Category(Class) Class::Class() : Class(kObjNo) {} \
  Class::Class(int32_t aObjNo) : Base(aObjNo) {
// In this pass each field contributes only its constructor statement, if its kind has one.
#define UA_FIELD(Class, Field, Kind, Arg) UA_CTOR_##Kind(Field, Arg)
#define UA_END(Class) }
#define UA_SKIP_ENUMS
#include "ua/encoding/service_types.def"

// ---------------------------------------------------------------------------------------
// Resizing of arrays of structures

#define UA_FIELD(Class, Field, Kind, Arg) UA_SETLEN_##Kind(Class, Field, Arg)
// Only arrays of structures get a Field_Setlength member; it fills new slots through SetLength.
#define UA_SETLEN_StructArray(Class, Field, Arg)  \
  void Class::Field##_Setlength(size_t aLength) { \
    SetLength(Field, aLength);                    \
  }
// Every other kind expands to nothing in this pass.
#define UA_SETLEN_Boolean(Class, Field, Arg)
#define UA_SETLEN_Byte(Class, Field, Arg)
#define UA_SETLEN_UInt16(Class, Field, Arg)
#define UA_SETLEN_Int32(Class, Field, Arg)
#define UA_SETLEN_UInt32(Class, Field, Arg)
#define UA_SETLEN_Double(Class, Field, Arg)
#define UA_SETLEN_DateTime(Class, Field, Arg)
#define UA_SETLEN_StatusCode(Class, Field, Arg)
#define UA_SETLEN_String(Class, Field, Arg)
#define UA_SETLEN_ByteString(Class, Field, Arg)
#define UA_SETLEN_NodeId(Class, Field, Arg)
#define UA_SETLEN_ExpandedNodeId(Class, Field, Arg)
#define UA_SETLEN_QualifiedName(Class, Field, Arg)
#define UA_SETLEN_LocalizedText(Class, Field, Arg)
#define UA_SETLEN_ExtensionObject(Class, Field, Arg)
#define UA_SETLEN_DataValue(Class, Field, Arg)
#define UA_SETLEN_Variant(Class, Field, Arg)
#define UA_SETLEN_DiagnosticInfo(Class, Field, Arg)
#define UA_SETLEN_Enum(Class, Field, Arg)
#define UA_SETLEN_Struct(Class, Field, Arg)
#define UA_SETLEN_Array(Class, Field, Arg)
#define UA_SKIP_ENUMS
#include "ua/encoding/service_types.def"

// ---------------------------------------------------------------------------------------
// Encoding: the base type's fields first (derived types), then the own fields in order

#define UA_ENC_SCALAR(Field) aEncoder.Write(Field, #Field);
// Each field is written through the encoder's Write overload for its type, with the field's name
// as a string literal for encoders that label their output.
#define UA_ENC_Boolean(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_Byte(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_UInt16(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_Int32(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_UInt32(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_Double(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_DateTime(Field, Arg) UA_ENC_SCALAR(Field)
// StatusCode goes through its own writer rather than the shared Write overload.
#define UA_ENC_StatusCode(Field, Arg) aEncoder.WriteStatusCode(Field, #Field);
#define UA_ENC_String(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_ByteString(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_NodeId(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_ExpandedNodeId(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_QualifiedName(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_LocalizedText(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_ExtensionObject(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_DataValue(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_Variant(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_DiagnosticInfo(Field, Arg) UA_ENC_SCALAR(Field)
#define UA_ENC_Enum(Field, Arg) UA_ENC_SCALAR(Field)
// The cast selects the encoder's object overload; a null field is passed to it unchanged.
#define UA_ENC_Struct(Field, Arg) aEncoder.Write(static_cast<const TuaObj*>(Field.get()), #Field);
#define UA_ENC_Array(Field, Arg) UA_ENC_SCALAR(Field)
// Arrays of structures are written by the encoder's object-array writer.
#define UA_ENC_StructArray(Field, Arg) aEncoder.WriteObjArray(Field, #Field);

#define UA_ENCBASE_Structure(Base)
#define UA_ENCBASE_Request(Base)
#define UA_ENCBASE_Response(Base)
// A derived type writes its base's fields before its own, recursively, so the wire order runs from
// the root type down.
#define UA_ENCBASE_Derived(Base) Base::EncodeFields(aEncoder);

// aEncoder is marked maybe-unused because a type with no fields and no base leaves the body empty.
#define UA_TYPE(Class, ObjNo_, Category, Base)                            \
  void Class::EncodeFields([[maybe_unused]] IuaEncoder& aEncoder) const { \
    UA_ENCBASE_##Category(Base)
#define UA_FIELD(Class, Field, Kind, Arg) UA_ENC_##Kind(Field, Arg)
#define UA_END(Class) }
#define UA_SKIP_ENUMS
#include "ua/encoding/service_types.def"

// ---------------------------------------------------------------------------------------
// Decoding, in the same order. Every array goes through the decoder's array readers, which
// bound the count by the bytes left; nothing is allocated by an announced count.

#define UA_DEC_SCALAR(Field) aDecoder.Read(Field, #Field);
// Decoding mirrors encoding field by field; any change to the order in one pass must be made in
// the other.
#define UA_DEC_Boolean(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_Byte(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_UInt16(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_Int32(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_UInt32(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_Double(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_DateTime(Field, Arg) UA_DEC_SCALAR(Field)
// StatusCode is read through its own reader, matching the writer used in the encoding pass.
#define UA_DEC_StatusCode(Field, Arg) aDecoder.ReadStatusCode(Field, #Field);
#define UA_DEC_String(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_ByteString(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_NodeId(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_ExpandedNodeId(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_QualifiedName(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_LocalizedText(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_ExtensionObject(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_DataValue(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_Variant(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_DiagnosticInfo(Field, Arg) UA_DEC_SCALAR(Field)
#define UA_DEC_Enum(Field, Arg) UA_DEC_SCALAR(Field)
// A nested structure decodes into the object the constructor made (made anew when cleared).
#define UA_DEC_Struct(Field, Arg)              \
  if (!Field) Field = std::make_unique<Arg>(); \
  aDecoder.Read(static_cast<TuaObj&>(*Field), #Field);
// A plain array is read by the decoder's Read overload for its element type.
#define UA_DEC_Array(Field, Arg) UA_DEC_SCALAR(Field)
// Arrays of structures are read by the decoder's object-array reader into the unique_ptr vector.
#define UA_DEC_StructArray(Field, Arg) aDecoder.ReadObjArray(Field, #Field);

#define UA_DECBASE_Structure(Base)
#define UA_DECBASE_Request(Base)
#define UA_DECBASE_Response(Base)
// The base's fields are read first, matching the encoding pass.
#define UA_DECBASE_Derived(Base) Base::DecodeFields(aDecoder);

#define UA_TYPE(Class, ObjNo_, Category, Base)                      \
  void Class::DecodeFields([[maybe_unused]] IuaDecoder& aDecoder) { \
    UA_DECBASE_##Category(Base)
#define UA_FIELD(Class, Field, Kind, Arg) UA_DEC_##Kind(Field, Arg)
#define UA_END(Class) }
#define UA_SKIP_ENUMS
#include "ua/encoding/service_types.def"

// ---------------------------------------------------------------------------------------
// Text form

#define UA_TXT_Boolean(v) TxtBool(v)
// Byte and UInt16 share the Int32 text routine through widening.
#define UA_TXT_Byte(v) TxtInt(v)
#define UA_TXT_UInt16(v) TxtInt(v)
#define UA_TXT_Int32(v) TxtInt(v)
#define UA_TXT_UInt32(v) TxtUInt(v)
#define UA_TXT_Double(v) TxtDouble(v)
#define UA_TXT_DateTime(v) TxtDateTime(v)
// A StatusCode prints as its unsigned decimal number, not as a name.
#define UA_TXT_StatusCode(v) TxtUInt(v)
#define UA_TXT_String(v) TxtString(v)
#define UA_TXT_ByteString(v) TxtBytes(v)
#define UA_TXT_NodeId(v) TxtObj(v)
#define UA_TXT_ExpandedNodeId(v) TxtObj(v)
#define UA_TXT_QualifiedName(v) TxtObj(v)
#define UA_TXT_LocalizedText(v) TxtObj(v)
#define UA_TXT_ExtensionObject(v) TxtObj(v)
#define UA_TXT_DataValue(v) TxtObj(v)
#define UA_TXT_Variant(v) TxtObj(v)
#define UA_TXT_DiagnosticInfo(v) TxtObj(v)

// This uses r and first, which the ToString opened by UA_TYPE declares, so it only expands inside
// that body.
#define UA_TXTF_SCALAR(Field, Kind) AddField(r, first, #Field, UA_TXT_##Kind(Field));
#define UA_TXTF_Boolean(Field, Arg) UA_TXTF_SCALAR(Field, Boolean)
#define UA_TXTF_Byte(Field, Arg) UA_TXTF_SCALAR(Field, Byte)
#define UA_TXTF_UInt16(Field, Arg) UA_TXTF_SCALAR(Field, UInt16)
#define UA_TXTF_Int32(Field, Arg) UA_TXTF_SCALAR(Field, Int32)
#define UA_TXTF_UInt32(Field, Arg) UA_TXTF_SCALAR(Field, UInt32)
#define UA_TXTF_Double(Field, Arg) UA_TXTF_SCALAR(Field, Double)
#define UA_TXTF_DateTime(Field, Arg) UA_TXTF_SCALAR(Field, DateTime)
#define UA_TXTF_StatusCode(Field, Arg) UA_TXTF_SCALAR(Field, StatusCode)
#define UA_TXTF_String(Field, Arg) UA_TXTF_SCALAR(Field, String)
#define UA_TXTF_ByteString(Field, Arg) UA_TXTF_SCALAR(Field, ByteString)
#define UA_TXTF_NodeId(Field, Arg) UA_TXTF_SCALAR(Field, NodeId)
#define UA_TXTF_ExpandedNodeId(Field, Arg) UA_TXTF_SCALAR(Field, ExpandedNodeId)
#define UA_TXTF_QualifiedName(Field, Arg) UA_TXTF_SCALAR(Field, QualifiedName)
#define UA_TXTF_LocalizedText(Field, Arg) UA_TXTF_SCALAR(Field, LocalizedText)
#define UA_TXTF_ExtensionObject(Field, Arg) UA_TXTF_SCALAR(Field, ExtensionObject)
#define UA_TXTF_DataValue(Field, Arg) UA_TXTF_SCALAR(Field, DataValue)
#define UA_TXTF_Variant(Field, Arg) UA_TXTF_SCALAR(Field, Variant)
#define UA_TXTF_DiagnosticInfo(Field, Arg) UA_TXTF_SCALAR(Field, DiagnosticInfo)
// Arg names the enumeration class whose ToString maps the stored value to its name.
#define UA_TXTF_Enum(Field, Arg) AddField(r, first, #Field, TxtEnum<Arg>(Field));
#define UA_TXTF_Struct(Field, Arg) AddField(r, first, #Field, TxtObj(Field));
// Here Arg is the element kind; for example, an Array of Int32 prints each element through TxtInt.
#define UA_TXTF_Array(Field, Arg) \
  AddField(r, first, #Field, TxtArray(Field, [](const auto& e) { return UA_TXT_##Arg(e); }));
#define UA_TXTF_StructArray(Field, Arg) \
  AddField(r, first, #Field, TxtArray(Field, [](const auto& e) { return TxtObj(e); }));

// The type text: the class name, or for a derived type the whole text of its base part.
#define UA_TYPETEXT_Structure(Base) std::string(kClassName)
#define UA_TYPETEXT_Request(Base) std::string(kClassName)
#define UA_TYPETEXT_Response(Base) std::string(kClassName)
// A derived type uses its base part's whole text, braces and CRLF included, as the type text, so
// the base's text appears inside this type's ClassId string.
#define UA_TYPETEXT_Derived(Base) Base::ToString()

#define UA_TYPE(Class, ObjNo_, Category, Base)                     \
  std::string Class::ToString() const {                            \
    std::string r = TextHead(UA_TYPETEXT_##Category(Base), ObjNo); \
    [[maybe_unused]] bool first = true;
#define UA_FIELD(Class, Field, Kind, Arg) UA_TXTF_##Kind(Field, Arg)
// The CRLF before the closing brace is written only after at least one field; for example, an
// empty type X-7 ends as {"ClassId":"X-7",CRLF}CRLF.
#define UA_END(Class)     \
  if (!first) r += kCrLf; \
  r += '}';               \
  r += kCrLf;             \
  return r;               \
  }
#define UA_SKIP_ENUMS
#include "ua/encoding/service_types.def"

// ---------------------------------------------------------------------------------------
// The table at run time

const std::vector<ServiceTypeInfo>& ServiceTypeTable() {
  // The table is built once, on the first call, as a function-local static; each entry holds the
  // names of the class, category and base, its field descriptors and its factory.
  static const std::vector<ServiceTypeInfo> table = {
#define UA_TYPE(Class, ObjNo_, Category, Base) {#Class, ObjNo_, #Category, #Base, {
#define UA_FIELD(Class, Field, Kind, Arg) {#Field, #Kind, #Arg},
#define UA_END(Class) \
  }                   \
  , &CreateOne<Class> \
  }                   \
  ,
#define UA_SKIP_ENUMS
#include "ua/encoding/service_types.def"
  };
  return table;
}

const std::vector<ServiceEnumInfo>& ServiceEnumTable() {
  // The same table pass with only the enumerations expanded, giving each value with its name.
  static const std::vector<ServiceEnumInfo> table = {
#define UA_ENUM(Enum) {#Enum, {
#define UA_ENUM_VALUE(Enum, Value, Name) {Value, Name},
#define UA_ENUM_END(Enum) \
  }                       \
  }                       \
  ,
#define UA_SKIP_TYPES
#include "ua/encoding/service_types.def"
#undef UA_SKIP_TYPES
  };
  return table;
}

const ServiceTypeInfo* FindServiceType(int32_t aObjNo) {
  // The map is built once and points into the static table, which never changes after it is built;
  // if two types shared an object number, emplace would keep the first.
  static const std::unordered_map<int32_t, const ServiceTypeInfo*> byId = [] {
    std::unordered_map<int32_t, const ServiceTypeInfo*> m;
    for (const auto& t : ServiceTypeTable()) m.emplace(t.objNo, &t);
    return m;
  }();
  auto it = byId.find(aObjNo);
  return it == byId.end() ? nullptr : it->second;
}

// An unknown number gives null rather than raising; ReadServiceMessage turns that into a decode
// error.
std::unique_ptr<TuaObj> CreateServiceObject(int32_t aObjNo) {
  const ServiceTypeInfo* t = FindServiceType(aObjNo);
  return t ? t->create() : nullptr;
}

const std::vector<ServiceInfo>& ServiceInfoTable() {
  // A request is paired with its response by name: for example, uaReadRequest gives the stem Read,
  // and uaReadResponse must exist with the category Response. Requests without such a response are
  // left out.
  static const std::vector<ServiceInfo> table = [] {
    std::vector<ServiceInfo> v;
    std::unordered_map<std::string, int32_t> responses;
    for (const auto& t : ServiceTypeTable()) {
      // Responses are indexed by full class name first, so the second pass below can match each
      // request in one lookup.
      if (std::string_view(t.category) == "Response") responses.emplace(t.name, t.objNo);
    }
    for (const auto& t : ServiceTypeTable()) {
      std::string_view n = t.name;
      if (std::string_view(t.category) != "Request" || !EndsWith(n, "Request")) continue;
      std::string stem(n.substr(2, n.size() - 2 - 7));  // without "ua" and "Request"
      auto it = responses.find("ua" + stem + "Response");
      if (it == responses.end()) continue;
      v.push_back({stem, t.objNo, it->second});
    }
    return v;
  }();
  return table;
}

// A linear scan of the pairs; 0 means the request number has no paired response.
int32_t ResponseIdForRequest(int32_t aRequestId) {
  for (const auto& s : ServiceInfoTable()) {
    if (s.requestId == aRequestId) return s.responseId;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Service messages

void WriteServiceMessage(IuaEncoder& aEncoder, const TuaObj& aObj) {
  aEncoder.WriteMessage(aObj, "Message");
}

std::unique_ptr<TuaObj> ReadServiceMessage(IuaDecoder& aDecoder) {
  uint32_t id = 0;
  // The type id is unsigned on the wire; anything above INT32_MAX cannot be an object number and
  // is treated as unknown.
  aDecoder.ReadMessageId(id, "TypeId");
  std::unique_ptr<TuaObj> obj = id <= INT32_MAX ? CreateServiceObject(static_cast<int32_t>(id)) : nullptr;
  // An unknown type stops decoding here, before any body bytes are read.
  if (!obj) throw EuaDecodeError(Format("unknown message type (encoding id %u)", id));
  // The body decodes into the object made for the id, through its DecodeFields.
  aDecoder.Read(*obj, "Body");
  return obj;
}

std::unique_ptr<TuaObj> DecodeServiceMessage(ByteSpan aBytes, bool aRequireEnd) {
  // The decoder reads only from aBytes; with aRequireEnd, trailing bytes fail the message, for
  // example 3 left give "3 bytes left after the message body".
  TuaBinaryDecoder decoder(aBytes);
  auto obj = ReadServiceMessage(decoder);
  if (aRequireEnd && !decoder.AtEnd()) {
    throw EuaDecodeError(Format("%zu bytes left after the message body", decoder.Remaining()));
  }
  return obj;
}

ByteArray EncodeServiceMessage(const TuaObj& aObj) {
  // A fresh encoder per message; TakeBytes hands over its buffer as the result.
  TuaBinaryEncoder encoder;
  WriteServiceMessage(encoder, aObj);
  return encoder.TakeBytes();
}

}  // namespace varo::ua
