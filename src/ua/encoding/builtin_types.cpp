// SPDX-License-Identifier: MPL-2.0
#include "ua/encoding/builtin_types.h"

#include <cfloat>
#include <cmath>
#include <limits>
#include <type_traits>

#include "platform/strings.h"
#include "ua/encoding/binary_codec.h"

namespace varo::ua {

using varo::EConvertError;
using varo::EVariantError;
using varo::Variant;

namespace {

// IsUniquePtr and IsVector let the generic visitors below tell, at compile time, owning-pointer
// alternatives and vector alternatives of the storage apart from plain scalars.
template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Marked noreturn so that switch defaults ending in this call need no return statement in
// functions that return a value.
[[noreturn]] void NotSupported() {
  throw EVariantError("data type not supported as variant");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// uaNodeId

namespace {

// Reads an optional "ns=<index>;" prefix, then picks the identifier kind from the next two
// characters. Text with no known kind prefix becomes a string identifier as a whole. For example,
// "ns=2;i=15" gives namespace 2 with numeric id 15, while "Temp" gives namespace 0 with string id
// "Temp". Leading blanks are not stripped here, so " ns=2;i=1" is read as a plain string id.
uaNodeId ParseNodeId(std::string_view text) {
  uint16_t ns = 0;
  if (varo::StartsWith(text, "ns=")) {
    size_t semi = text.find(';');
    if (semi == std::string_view::npos) throw EConvertError("delimiter (;) not found.");
    // The namespace digits are the characters between the three-character "ns=" and the first
    // semicolon. In "ns=12;s=x", semi is 5, so substr(3, 2) reads "12".
    int64_t n = varo::StrToInt64(text.substr(3, semi - 3));
    // A namespace index must fit uint16_t. For example, "ns=70000;i=1" throws here instead of
    // silently wrapping.
    if (n < 0 || n > 65535) {
      throw EConvertError(varo::Format("Namespace index %lld out of range", static_cast<long long>(n)));
    }
    ns = static_cast<uint16_t>(n);
    // The text after the semicolon is trimmed, so "ns=1; i=5" is read the same as "ns=1;i=5".
    text = varo::Trim(text.substr(semi + 1));
  }
  std::string_view prefix = text.substr(0, 2);
  // string_view::substr throws std::out_of_range when its start is past the end, so text of one
  // character (or none) gets an empty rest instead.
  std::string_view rest = text.size() >= 2 ? text.substr(2) : std::string_view();
  if (prefix == "s=") return uaNodeId(std::string(rest), ns);
  if (prefix == "i=") {
    auto v = varo::TryStrToInt64(rest);
    // Only 0 through 4294967295 is accepted. Negative values, unparsable digits and anything
    // larger all end in the same EConvertError.
    if (!v || *v < 0 || *v > 4294967295LL) throw EConvertError("Invalid Integer");
    return uaNodeId(static_cast<uint32_t>(*v), ns);
  }
  if (prefix == "g=") return uaNodeId(varo::StringToGUID(rest), ns);
  if (prefix == "b=") return uaNodeId(varo::HexToBytes(rest), ns);
  // This fallback keeps the whole text, including an unknown prefix such as "x=1", as the string
  // identifier.
  return uaNodeId(std::string(text), ns);
}

}  // namespace

// Parses the text as given, without the outer trim that NodeIdFromString applies.
uaNodeId::uaNodeId(std::string_view aText) : uaNodeId(ParseNodeId(aText)) {}

// Outer blanks are removed before parsing, so "  i=5 " reads as numeric 5 in namespace 0.
uaNodeId NodeIdFromString(std::string_view aText) {
  return ParseNodeId(varo::Trim(aText));
}

// Each IdAs accessor returns the identifier only when it is held in that exact form. It never
// converts between forms; a mismatch throws EConvertError.
uint32_t uaNodeId::IdAsNumber() const {
  if (auto p = std::get_if<uint32_t>(&fId)) return *p;
  throw EConvertError("Object type is not numeric");
}
const std::string& uaNodeId::IdAsString() const {
  if (auto p = std::get_if<std::string>(&fId)) return *p;
  throw EConvertError("Object type is not string");
}
const TGUID& uaNodeId::IdAsGuid() const {
  if (auto p = std::get_if<TGUID>(&fId)) return *p;
  throw EConvertError("Object type is not GUID");
}
const ByteArray& uaNodeId::IdAsOpaque() const {
  if (auto p = std::get_if<ByteArray>(&fId)) return *p;
  throw EConvertError("Object type is not opaque");
}

// A node id counts as null only in namespace 0 with a zero or empty identifier of its own kind.
// For example, "ns=1;i=0" is not null, and neither is the string id "0".
bool uaNodeId::IsNullNodeId() const {
  if (fNamespaceIndex != 0) return false;
  switch (IdentifierType()) {
    case itNumeric:
      return std::get<uint32_t>(fId) == 0;
    case itString:
      return std::get<std::string>(fId).empty();
    case itGuid:
      return std::get<TGUID>(fId).isNull();
    case itOpaque:
      return std::get<ByteArray>(fId).empty();
  }
  // Reached only when IdentifierType yields a value outside the four handled kinds.
  return false;
}

// The namespace is always written, even when it is 0. So numeric 5 prints as "ns=0;i=5", which
// ParseNodeId reads back to the same id. String identifiers pass through SanitizeUtf8 first.
std::string uaNodeId::ToString() const {
  std::string s = "ns=" + varo::UIntToStr(fNamespaceIndex) + ";";
  switch (IdentifierType()) {
    case itNumeric:
      return s + "i=" + varo::UIntToStr(std::get<uint32_t>(fId));
    case itString:
      return s + "s=" + varo::SanitizeUtf8(std::get<std::string>(fId));
    case itGuid:
      return s + "g=" + varo::GUIDToString(std::get<TGUID>(fId));
    case itOpaque:
      return s + "b=" + varo::BytesToHex(std::get<ByteArray>(fId));
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// uaExpandedNodeId

uaExpandedNodeId::uaExpandedNodeId(std::string_view aText)
    : uaExpandedNodeId(ExpandedNodeIdFromString(aText)) {}

// Splits the text on semicolons and pulls out the "svr=" and "nsu=" parts wherever they stand. The
// remaining parts are joined back with semicolons and parsed as the node id. For example,
// "nsu=urn:a;ns=2;s=x;svr=1" gives NamespaceUri "urn:a", ServerIndex 1 and the node id from
// "ns=2;s=x". A string id that itself contains semicolons is rejoined, though blanks next to those
// semicolons are trimmed away.
uaExpandedNodeId ExpandedNodeIdFromString(std::string_view aText) {
  uaExpandedNodeId r;
  std::vector<std::string> rest;
  for (const std::string& part : varo::Split(aText, ';')) {
    std::string_view p = varo::Trim(part);
    if (varo::StartsWith(p, "svr=")) {
      auto v = varo::TryStrToUInt64(p.substr(4));
      // A server index that is missing, not a number, or above 32 bits becomes 0 instead of
      // raising an error.
      r.ServerIndex = (v && *v <= 0xFFFFFFFFu) ? static_cast<uint32_t>(*v) : 0;
    } else if (varo::StartsWith(p, "nsu=")) {
      r.NamespaceUri = std::string(p.substr(4));
    } else {
      rest.emplace_back(p);
    }
  }
  // The rejoined remainder goes through the untrimmed uaNodeId constructor; trimming was already
  // done per part.
  r.NodeId = uaNodeId(std::string_view(varo::Join(rest, ";")));
  return r;
}

// nsu and svr are appended only when they differ from their defaults. The result therefore parses
// back through ExpandedNodeIdFromString, which accepts these parts in any position.
std::string uaExpandedNodeId::ToString() const {
  std::string s = NodeId.ToString();
  if (!NamespaceUri.empty()) s += ";nsu=" + varo::SanitizeUtf8(NamespaceUri);
  if (ServerIndex != 0) s += ";svr=" + varo::UIntToStr(ServerIndex);
  return s;
}

// ---------------------------------------------------------------------------------------
// Date-times

namespace {
// There are 86400 seconds in a day and this constant is 8.64e11, so one tick is a tenth of a
// microsecond (10^7 ticks per second).
constexpr long double kTicksPerDay = 8.64e11L;
constexpr int64_t kTicks1899 = 94353120000000000LL;  // 109205 days from 1601-01-01 to 1899-12-30
// The largest int64 value serves as the sentinel for the largest date-time in both directions of
// conversion.
constexpr int64_t kMaxTicks = 0x7FFFFFFFFFFFFFFFLL;
constexpr double kLastDay = 2958466.0;  // 10000-01-01, the first day past the largest date-time
constexpr double kMin1601DateTime = -109205.0;  // 1601-01-01, tick 0

// The whole multiple of aUnit ticks nearest to aExact when it lies within aReach of it.
bool RoundTo(long double aExact, int64_t aUnit, long double aReach, int64_t& aOut) {
  // nearbyint follows the current rounding mode, which by default rounds halves to even. For
  // example, an aExact of 12345678 with an aUnit of 10 rounds to 12345680; the distance of 2 is
  // accepted only if aReach is at least 2.
  long double r = std::nearbyint(aExact / aUnit) * aUnit;
  if (std::fabs(r - aExact) > aReach) return false;
  aOut = static_cast<int64_t>(r);
  return true;
}
}  // namespace

// Converts a date-time, counted in days from 1899-12-30, into ticks counted from 1601-01-01. A NaN
// gives the default value, and anything at or above the largest date-time gives the sentinel. The
// remaining steps snap the tick count to the coarsest of second, millisecond or microsecond that
// the double's own precision cannot tell apart from the exact value, so binary noise in the
// fraction does not show up as stray ticks.
uaDateTime uaDateTime::FromDateTime(TDateTime aValue) {
  if (std::isnan(aValue)) return {};
  if (aValue >= varo::kMaxDateTime) return {kMaxTicks};
  // A negative date-time counts the time of day forwards from its whole day.
  long double linear = aValue;
  // For example, -1.25 truncates to -1 with a fraction of 0.25, so linear becomes -0.75: six hours
  // into 1899-12-29.
  if (aValue < 0) {
    long double t = std::trunc(linear);
    linear = t + std::fabs(linear - t);
  }
  const long double exact = linear * kTicksPerDay + kTicks1899;
  // Instants at or before 1601-01-01 cannot be expressed in ticks and clamp to the default value.
  if (exact <= 0) return {};
  // Every tick within half the float's step gives back the same float.
  const long double halfStep =
      (std::nextafter(std::fabs(aValue), std::numeric_limits<double>::infinity()) - std::fabs(aValue)) *
      kTicksPerDay / 2;
  int64_t ticks = 0;
  // The units are one second, one millisecond and one microsecond in ticks. They are tried
  // coarsest first, so the roundest time that still reads back to the same double wins.
  for (int64_t unit : {int64_t{10000000}, int64_t{10000}, int64_t{10}}) {
    if (RoundTo(exact, unit, halfStep, ticks)) return {ticks};
  }
  // When no unit lies close enough, the nearest single tick is used.
  return {static_cast<int64_t>(std::nearbyint(exact))};
}

// Reverses FromDateTime. Zero or negative ticks give the null date-time, and the sentinel gives
// the largest date-time.
TDateTime uaDateTime::ToDateTime() const {
  if (Ticks <= 0) return varo::kNullDateTime;
  if (Ticks == kMaxTicks) return varo::kMaxDateTime;
  const long double linear = static_cast<long double>(Ticks - kTicks1899) / kTicksPerDay;
  // Ticks past the end of year 9999 have no date-time; they read as the largest one, which
  // is also what such a date encodes to.
  if (linear >= kLastDay) return varo::kMaxDateTime;
  // Undoes the negative-day mapping of FromDateTime. A linear of -0.75 has floor -1 and fraction
  // 0.25, so this returns -1.25, the date-time that produced it.
  if (linear < 0) {
    long double f = std::floor(linear);
    return static_cast<double>(f - (linear - f));
  }
  return static_cast<double>(linear);
}

// An absent timestamp reads as the null date-time, matching TimeStampOf below.
TDateTime ToDateTime(const std::optional<uaDateTime>& aValue) {
  return aValue ? aValue->ToDateTime() : varo::kNullDateTime;
}

// The null date-time, anything before 1601-01-01, and NaN all give no timestamp. NaN is caught
// because the negated >= comparison is true for it.
std::optional<uaDateTime> TimeStampOf(TDateTime aValue) {
  if (aValue == varo::kNullDateTime || !(aValue >= kMin1601DateTime)) return std::nullopt;
  return uaDateTime::FromDateTime(aValue);
}

// ---------------------------------------------------------------------------------------
// Names, texts, diagnostic infos

std::string uaQualifiedName::ToString() const {
  // Only the name text is shown; the namespace index is left out.
  return varo::SanitizeUtf8(Name);
}

std::string uaLocalizedText::ToString() const {
  // A localized text with a locale prints as "text:l=locale", and one without a locale prints as
  // the bare text.
  if (Locale.empty()) return varo::SanitizeUtf8(Text);
  return varo::SanitizeUtf8(Text) + ":l=" + varo::SanitizeUtf8(Locale);
}

namespace {
// Copies every field except InnerDiagnosticInfo; the callers copy the chain separately, node by
// node.
void CopyDiagFields(uaDiagnosticInfo& d, const uaDiagnosticInfo& s) {
  d.SymbolicId = s.SymbolicId;
  d.NamespaceUri = s.NamespaceUri;
  d.Locale = s.Locale;
  d.LocalizedText = s.LocalizedText;
  d.AdditionalInfo = s.AdditionalInfo;
  d.InnerStatusCode = s.InnerStatusCode;
}
}  // namespace

// Copying and destroying walk the inner chain in a loop, so a long chain cannot exhaust the stack.
uaDiagnosticInfo::uaDiagnosticInfo(const uaDiagnosticInfo& other) {
  *this = other;
}

// Builds the copied chain in a local pointer first, with dst always marking its last node, and
// installs it only at the end. The old chain therefore stays intact until the copy is complete,
// and replacing it destroys it through the looping destructor. Self-assignment returns early.
uaDiagnosticInfo& uaDiagnosticInfo::operator=(const uaDiagnosticInfo& other) {
  if (this == &other) return *this;
  std::unique_ptr<uaDiagnosticInfo> chain;
  uaDiagnosticInfo* dst = this;
  CopyDiagFields(*this, other);
  for (const uaDiagnosticInfo* src = other.InnerDiagnosticInfo.get(); src;
       src = src->InnerDiagnosticInfo.get()) {
    auto next = std::make_unique<uaDiagnosticInfo>();
    CopyDiagFields(*next, *src);
    uaDiagnosticInfo* raw = next.get();
    // The first copied inner node becomes the head of the new chain. Each later node is hung onto
    // the previous tail.
    if (dst == this) {
      chain = std::move(next);
    } else {
      dst->InnerDiagnosticInfo = std::move(next);
    }
    dst = raw;
  }
  // Moving the new chain in destroys the old inner chain.
  InnerDiagnosticInfo = std::move(chain);
  return *this;
}

// Each node's inner pointer is detached before that node is destroyed, so every destructor call
// finds an empty chain and the recursion never goes deeper than one level.
uaDiagnosticInfo::~uaDiagnosticInfo() {
  std::unique_ptr<uaDiagnosticInfo> p = std::move(InnerDiagnosticInfo);
  while (p) {
    std::unique_ptr<uaDiagnosticInfo> next = std::move(p->InnerDiagnosticInfo);
    p = std::move(next);
  }
}

// Compares the chains node by node in a loop. Chains of different lengths are unequal because only
// one of the two pointers runs out first.
bool uaDiagnosticInfo::operator==(const uaDiagnosticInfo& other) const {
  const uaDiagnosticInfo* a = this;
  const uaDiagnosticInfo* b = &other;
  while (a && b) {
    if (a->SymbolicId != b->SymbolicId || a->NamespaceUri != b->NamespaceUri || a->Locale != b->Locale ||
        a->LocalizedText != b->LocalizedText || a->AdditionalInfo != b->AdditionalInfo ||
        a->InnerStatusCode != b->InnerStatusCode) {
      return false;
    }
    a = a->InnerDiagnosticInfo.get();
    b = b->InnerDiagnosticInfo.get();
  }
  return a == nullptr && b == nullptr;
}

// ---------------------------------------------------------------------------------------
// TuaObj, TuaObjs, uaEnum

std::string TuaObj::ToString() const {
  // The text is "TuaObj-" followed by the ObjNo, for example "TuaObj-42".
  return "TuaObj-" + varo::IntToStr(ObjNo);
}

// Deep-copies the object by encoding it with the binary encoder and decoding the bytes into a
// fresh object from Create. ReqId, ObjNo and NamespaceIndex are set after decoding, so they match
// the source whatever Decode leaves in them.
std::unique_ptr<TuaObj> TuaObj::Clone() const {
  std::unique_ptr<TuaObj> copy = Create();
  TuaBinaryEncoder enc;
  Encode(enc);
  TuaBinaryDecoder dec(enc.View());
  copy->Decode(dec);
  copy->ReqId = ReqId;
  copy->ObjNo = ObjNo;
  copy->NamespaceIndex = NamespaceIndex;
  return copy;
}

TuaObjs::TuaObjs(const TuaObjs& other) {
  *this = other;
}

// Clones into a local vector before replacing Items. If a Clone throws, this object keeps its old
// items. Null entries stay null at the same positions.
TuaObjs& TuaObjs::operator=(const TuaObjs& other) {
  if (this == &other) return *this;
  std::vector<std::unique_ptr<TuaObj>> items;
  items.reserve(other.Items.size());
  for (const auto& e : other.Items) items.push_back(e ? e->Clone() : nullptr);
  Items = std::move(items);
  return *this;
}

// Concatenates the texts of the non-null items with no separator between them.
std::string TuaObjs::ToString() const {
  std::string s;
  for (const auto& e : Items) {
    if (e) s += e->ToString();
  }
  return s;
}

std::string uaEnum::ToString() const {
  return varo::IntToStr(Value);
}

// ---------------------------------------------------------------------------------------
// uaExtensionObject

uaExtensionObject::uaExtensionObject(const uaExtensionObject& other)
    : TypeId(other.TypeId ? std::make_unique<uaExpandedNodeId>(*other.TypeId) : nullptr),
      Encoding(other.Encoding),
      BinaryBody(other.BinaryBody),
      XmlBody(other.XmlBody),
      Object(other.Object) {}

// Copies through the copy constructor, which deep-copies TypeId, then moves the temporary into
// this object.
uaExtensionObject& uaExtensionObject::operator=(const uaExtensionObject& other) {
  if (this != &other) *this = uaExtensionObject(other);
  return *this;
}

// Holds exactly one body kind: setting the binary body clears any XML body and decoded object and
// marks the encoding as binary.
void uaExtensionObject::SetBody(ByteArray aBody) {
  BinaryBody = std::move(aBody);
  XmlBody.clear();
  Object.reset();
  Encoding = eo_BinaryBody;
}

// The type id is derived from the object's ObjNo in its NamespaceIndex only when none is set; an
// existing TypeId is kept as it is.
void uaExtensionObject::SetBody(const TuaObj& aObj, ByteArray aBody) {
  if (!TypeId) {
    TypeId =
        std::make_unique<uaExpandedNodeId>(uaNodeId(static_cast<uint32_t>(aObj.ObjNo), aObj.NamespaceIndex));
  }
  SetBody(std::move(aBody));
}

// Only a numeric type id yields a number. A missing TypeId, or a string, GUID or opaque id, gives
// 0.
int32_t uaExtensionObject::ObjNo() const {
  if (!TypeId) return 0;
  if (auto p = std::get_if<uint32_t>(&TypeId->NodeId.Value())) return static_cast<int32_t>(*p);
  return 0;
}

std::string uaExtensionObject::ToString() const {
  if (Encoding == eo_None || !TypeId) return {};
  // kNames is indexed by the Encoding value. Any value past eo_EncodeableObject prints as
  // "unknown". A binary body of numeric type 5 prints as "ns=0;i=5,Binary,,0".
  static const char* const kNames[] = {"None", "Binary", "Xml", "Object"};
  const char* name = Encoding <= eo_EncodeableObject ? kNames[Encoding] : "unknown";
  return TypeId->NodeId.ToString() + "," + name + "," + varo::SanitizeUtf8(TypeId->NamespaceUri) + "," +
         varo::UIntToStr(TypeId->ServerIndex);
}

// Type ids are compared by value, and two missing type ids count as equal.
bool uaExtensionObject::operator==(const uaExtensionObject& b) const {
  bool sameType = (!TypeId && !b.TypeId) || (TypeId && b.TypeId && *TypeId == *b.TypeId);
  return sameType && Encoding == b.Encoding && BinaryBody == b.BinaryBody && XmlBody == b.XmlBody &&
         Object == b.Object;
}

// ---------------------------------------------------------------------------------------
// uaVariant: construction, copy, comparison

namespace {

// The CloneValue overloads give storage a deep copy. Plain values are copied, an owning pointer
// copies what it points to, and a vector of pointers clones each element, keeping nulls in place.
// Overload resolution picks the more specialized template.
template <class T>
T CloneValue(const T& v) {
  return v;
}
template <class T>
std::unique_ptr<T> CloneValue(const std::unique_ptr<T>& p) {
  return p ? std::make_unique<T>(*p) : nullptr;
}
template <class T>
std::vector<std::unique_ptr<T>> CloneValue(const std::vector<std::unique_ptr<T>>& v) {
  std::vector<std::unique_ptr<T>> r;
  r.reserve(v.size());
  for (const auto& e : v) r.push_back(CloneValue(e));
  return r;
}

// Visiting the storage keeps the clone in the same alternative as the source.
uaVariant::Storage CloneStorage(const uaVariant::Storage& s) {
  return std::visit([](const auto& x) -> uaVariant::Storage { return CloneValue(x); }, s);
}

template <class T>
bool SameObj(const T& a, const T& b) {
  return a == b;
}
// The SameValue overloads compare owned objects by content rather than by address. Two null
// pointers are equal, and exactly one null pointer is unequal.
template <class T>
bool SameValue(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool SameValue(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  return SameObj(*a, *b);
}
template <class T>
bool SameValue(const std::vector<std::unique_ptr<T>>& a, const std::vector<std::unique_ptr<T>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameValue(a[i], b[i])) return false;
  }
  return true;
}

// Whether a storage alternative fits a type and rank.
bool StorageFits(uaBuildInType t, bool array, const uaVariant::Storage& s) {
  // Index 0 is the monostate alternative, an empty value, which fits any type and rank.
  if (s.index() == 0) return true;
// Some types share one alternative: DateTime is stored as double, StatusCode as uint32_t, and
// XmlElement as string. A Byte array and a ByteString scalar are both ByteArray, so only the rank
// tells them apart.
#define VARO_FIT(scalar, arr) \
  return array ? std::holds_alternative<arr>(s) : std::holds_alternative<scalar>(s)
  switch (t) {
    case bit_null:
      return false;
    case bit_Boolean:
      VARO_FIT(bool, std::vector<bool>);
    case bit_SByte:
      VARO_FIT(int8_t, std::vector<int8_t>);
    case bit_Byte:
      VARO_FIT(uint8_t, ByteArray);
    case bit_Int16:
      VARO_FIT(int16_t, std::vector<int16_t>);
    case bit_UInt16:
      VARO_FIT(uint16_t, std::vector<uint16_t>);
    case bit_Int32:
      VARO_FIT(int32_t, std::vector<int32_t>);
    case bit_UInt32:
    case bit_StatusCode:
      VARO_FIT(uint32_t, std::vector<uint32_t>);
    case bit_Int64:
      VARO_FIT(int64_t, std::vector<int64_t>);
    case bit_UInt64:
      VARO_FIT(uint64_t, std::vector<uint64_t>);
    case bit_Float:
      VARO_FIT(float, std::vector<float>);
    case bit_Double:
    case bit_DateTime:
      VARO_FIT(double, std::vector<double>);
    case bit_String:
    case bit_XmlElement:
      VARO_FIT(std::string, std::vector<std::string>);
    case bit_Guid:
      VARO_FIT(TGUID, std::vector<TGUID>);
    case bit_ByteString:
      VARO_FIT(ByteArray, std::vector<ByteArray>);
    case bit_NodeId:
      VARO_FIT(std::unique_ptr<uaNodeId>, std::vector<std::unique_ptr<uaNodeId>>);
    case bit_ExpandedNodeId:
      VARO_FIT(std::unique_ptr<uaExpandedNodeId>, std::vector<std::unique_ptr<uaExpandedNodeId>>);
    case bit_QualifiedName:
      VARO_FIT(std::unique_ptr<uaQualifiedName>, std::vector<std::unique_ptr<uaQualifiedName>>);
    case bit_LocalizedText:
      VARO_FIT(std::unique_ptr<uaLocalizedText>, std::vector<std::unique_ptr<uaLocalizedText>>);
    case bit_ExtensionObject:
      VARO_FIT(std::unique_ptr<uaExtensionObject>, std::vector<std::unique_ptr<uaExtensionObject>>);
    case bit_DataValue:
      VARO_FIT(std::unique_ptr<uaDataValue>, std::vector<std::unique_ptr<uaDataValue>>);
    case bit_Variant:
      VARO_FIT(std::unique_ptr<uaVariant>, std::vector<std::unique_ptr<uaVariant>>);
    case bit_DiagnosticInfo:
      VARO_FIT(std::unique_ptr<uaDiagnosticInfo>, std::vector<std::unique_ptr<uaDiagnosticInfo>>);
  }
#undef VARO_FIT
  // Reached only for a type value outside the enumeration.
  return false;
}

}  // namespace

// A null pointer gives a null-typed scalar with empty storage. An array keeps its element type
// even when it is empty or holds null entries.
#define VARO_OBJ_CTOR(T, BIT)                                                      \
  uaVariant::uaVariant(std::unique_ptr<T> v) : fTypeInfo{v ? BIT : bit_null, -1} { \
    if (v) fValue = std::move(v);                                                  \
  }                                                                                \
  uaVariant::uaVariant(std::vector<std::unique_ptr<T>> v) : fTypeInfo{BIT, 1}, fValue(std::move(v)) {}
VARO_OBJ_CTOR(uaNodeId, bit_NodeId)
VARO_OBJ_CTOR(uaExpandedNodeId, bit_ExpandedNodeId)
VARO_OBJ_CTOR(uaQualifiedName, bit_QualifiedName)
VARO_OBJ_CTOR(uaLocalizedText, bit_LocalizedText)
VARO_OBJ_CTOR(uaExtensionObject, bit_ExtensionObject)
VARO_OBJ_CTOR(uaDataValue, bit_DataValue)
VARO_OBJ_CTOR(uaDiagnosticInfo, bit_DiagnosticInfo)
#undef VARO_OBJ_CTOR

uaVariant::uaVariant(std::vector<std::unique_ptr<uaVariant>> v)
    : fTypeInfo{bit_Variant, 1}, fValue(std::move(v)) {}

// A null inner variant gives a null variant rather than a wrapper around nothing.
uaVariant uaVariant::CreateWrapper(std::unique_ptr<uaVariant> v) {
  if (!v) return uaVariant(bit_null, -1, std::monostate{});
  return uaVariant(bit_Variant, -1, std::move(v));
}
// The named factories fix the type when the storage alone cannot tell it. A double may be a Double
// or a DateTime, a uint32_t a UInt32 or a StatusCode, and a string a String or an XmlElement.
uaVariant uaVariant::FromDateTime(TDateTime v) {
  return uaVariant(bit_DateTime, -1, v);
}
uaVariant uaVariant::FromStatusCode(uaStatusCode v) {
  return uaVariant(bit_StatusCode, -1, v);
}
uaVariant uaVariant::FromXmlElement(uaXmlElement v) {
  return uaVariant(bit_XmlElement, -1, std::move(v));
}
// Here the bytes become an array of Byte with rank 1, not a single ByteString scalar.
uaVariant uaVariant::FromByteValues(ByteArray v) {
  return uaVariant(bit_Byte, 1, std::move(v));
}
uaVariant uaVariant::FromDateTimeArray(std::vector<TDateTime> v) {
  return uaVariant(bit_DateTime, 1, std::move(v));
}
uaVariant uaVariant::FromStatusCodeArray(std::vector<uaStatusCode> v) {
  return uaVariant(bit_StatusCode, 1, std::move(v));
}
uaVariant uaVariant::FromXmlElementArray(std::vector<uaXmlElement> v) {
  return uaVariant(bit_XmlElement, 1, std::move(v));
}

// A rank of zero or more means an array. For example, Make(bit_Int32, 1, std::vector<int32_t>{})
// succeeds, while passing an int32_t with rank 1 throws. A null type accepts only empty storage.
uaVariant uaVariant::Make(uaBuildInType aType, int8_t aValueRank, Storage aValue) {
  if (aType > kMaxBuildInType || (aType == bit_null && aValue.index() != 0) ||
      (aType != bit_null && !StorageFits(aType, aValueRank >= 0, aValue))) {
    throw EConvertError("variant value does not fit its type");
  }
  return uaVariant(aType, aValueRank, std::move(aValue));
}

// Stores the type and storage without the StorageFits check that Make performs; the callers in
// this file pass storage built for the type.
std::unique_ptr<uaVariant> uaVariant::New(uaBuildInType t, int8_t rank, Storage v) {
  auto r = std::make_unique<uaVariant>();
  r->fTypeInfo = {t, rank};
  r->fValue = std::move(v);
  return r;
}

void uaVariant::ThrowWrongType() {
  throw EConvertError("variant holds another type");
}

// Storage is deep-copied alternative by alternative, and the Extras are copied only when present.
uaVariant::uaVariant(const uaVariant& other)
    : fTypeInfo(other.fTypeInfo),
      fEmptyForm(other.fEmptyForm),
      fValue(CloneStorage(other.fValue)),
      fExtra(other.fExtra ? std::make_unique<Extras>(*other.fExtra) : nullptr) {}

const uaVariant::Extras uaVariant::kNone;

uaVariant& uaVariant::operator=(const uaVariant& other) {
  if (this != &other) *this = uaVariant(other);
  return *this;
}

// The alternative index is compared first, which ensures that std::get on the other storage finds
// the same type.
bool uaVariant::operator==(const uaVariant& other) const {
  if (fTypeInfo != other.fTypeInfo || Dimensions() != other.Dimensions()) return false;
  if (fValue.index() != other.fValue.index()) return false;
  return std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        return SameValue(a, std::get<T>(other.fValue));
      },
      fValue);
}

// Scalars, and arrays whose storage is still empty, report length 0.
size_t uaVariant::ArrayLength() const {
  if (!IsArray()) return 0;
  return std::visit(
      [](const auto& a) -> size_t {
        using T = std::decay_t<decltype(a)>;
        if constexpr (IsVector<T>::value) {
          return a.size();
        } else {
          return 0;
        }
      },
      fValue);
}

// ---------------------------------------------------------------------------------------
// uaDataValue

uaDataValue::uaDataValue(uaBuildInType aType) : Value(uaVariant::createNullScalar(aType)) {}

// The inner variant is deep-copied, so the copy shares nothing with the source.
uaDataValue::uaDataValue(const uaDataValue& other)
    : Value(other.Value ? std::make_unique<uaVariant>(*other.Value) : nullptr),
      StatusCode(other.StatusCode),
      SourceTimestamp(other.SourceTimestamp),
      SourcePicoSeconds(other.SourcePicoSeconds),
      ServerTimestamp(other.ServerTimestamp),
      ServerPicoSeconds(other.ServerPicoSeconds) {}

uaDataValue& uaDataValue::operator=(const uaDataValue& other) {
  if (this != &other) *this = uaDataValue(other);
  return *this;
}

// Two missing values count as equal; otherwise the values are compared by content along with every
// status and timestamp field.
bool uaDataValue::operator==(const uaDataValue& other) const {
  bool sameValue = (!Value && !other.Value) || (Value && other.Value && *Value == *other.Value);
  return sameValue && StatusCode == other.StatusCode && SourceTimestamp == other.SourceTimestamp &&
         SourcePicoSeconds == other.SourcePicoSeconds && ServerTimestamp == other.ServerTimestamp &&
         ServerPicoSeconds == other.ServerPicoSeconds;
}

// ---------------------------------------------------------------------------------------
// uaVariant -> Variant

namespace {

// A missing object gives an empty string, and a binary body gives a byte variant. An XML body
// gives its text, and an unset encoding gives the text "none body". A decoded object, or any other
// encoding, gives an empty string.
Variant ExtensionObjectToVariant(const uaExtensionObject* e) {
  if (!e) return Variant(std::string());
  switch (e->Encoding) {
    case uaExtensionObject::eo_None:
      return Variant("none body");
    case uaExtensionObject::eo_BinaryBody:
      return Variant::FromBytes(e->BinaryBody);
    case uaExtensionObject::eo_XmlBody:
      return Variant(e->XmlBody);
    default:
      return Variant(std::string());
  }
}

// The variant-value conversion of one element (or scalar) held as storage type T.
template <class T>
Variant ElementToVariant(uaBuildInType t, const T& v) {
  // Integer, boolean and float values map straight across. A double becomes a date only for
  // DateTime, and a GUID becomes its text. Node ids become their ToString text, a qualified name
  // only its Name, and a localized text only its Text, without the locale. A DataValue yields its
  // inner value, and a nested variant converts recursively.
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> ||
                std::is_same_v<T, int16_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, int32_t> ||
                std::is_same_v<T, uint32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> ||
                std::is_same_v<T, float>) {
    return Variant(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return t == bit_DateTime ? Variant::FromDate(v) : Variant(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Variant(v);
  } else if constexpr (std::is_same_v<T, TGUID>) {
    return Variant(varo::GUIDToString(v));
  } else if constexpr (std::is_same_v<T, ByteArray>) {
    return Variant::FromBytes(v);
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaNodeId>> ||
                       std::is_same_v<T, std::unique_ptr<uaExpandedNodeId>>) {
    return Variant(v ? v->ToString() : std::string());
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaQualifiedName>>) {
    return Variant(v ? v->Name : std::string());
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaLocalizedText>>) {
    return Variant(v ? v->Text : std::string());
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaExtensionObject>>) {
    return ExtensionObjectToVariant(v.get());
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaDataValue>>) {
    return v ? v->ValueToVariant() : Variant::Null();
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaVariant>>) {
    return ToVariant(v.get());
  } else {
    return Variant::Null();  // DiagnosticInfo is not converted
  }
}

// Arrays print as bracketed, bar-separated lists, and nested arrays recurse. For example, elements
// 1 and [2,3] print as "[1 | [2 | 3]]".
std::string VariantText(const Variant& v) {
  if (!v.isArray()) return v.toString();
  std::string s = "[";
  bool first = true;
  for (const Variant& e : v.elements()) {
    if (!first) s += " | ";
    first = false;
    s += VariantText(e);
  }
  return s + "]";
}

// Element type of the variant array made from a UA array.
varo::VarType ArrayElementType(uaBuildInType t) {
  // ByteString, ExtensionObject and Variant elements may hold byte arrays or values of any kind,
  // so their arrays are VT_VARIANT. GUID, text, node id, DataValue and DiagnosticInfo arrays fall
  // to VT_BSTR.
  switch (t) {
    case bit_Boolean:
      return varo::VT_BOOL;
    case bit_SByte:
      return varo::VT_I1;
    case bit_Byte:
      return varo::VT_UI1;
    case bit_Int16:
      return varo::VT_I2;
    case bit_UInt16:
      return varo::VT_UI2;
    case bit_Int32:
      return varo::VT_I4;
    case bit_UInt32:
    case bit_StatusCode:
      return varo::VT_UI4;
    case bit_Int64:
      return varo::VT_I8;
    case bit_UInt64:
      return varo::VT_UI8;
    case bit_Float:
      return varo::VT_R4;
    case bit_Double:
      return varo::VT_R8;
    case bit_DateTime:
      return varo::VT_DATE;
    case bit_ByteString:
    case bit_ExtensionObject:
    case bit_Variant:
      return varo::VT_VARIANT;
    default:
      return varo::VT_BSTR;
  }
}

}  // namespace

// Scalars convert their single value. Arrays become a Variant array whose element type comes from
// ArrayElementType.
Variant uaVariant::ToVariant() const {
  uaBuildInType t = fTypeInfo.BuildInType;
  // DiagnosticInfo never converts; like a null or valueless variant, it yields Null.
  if (t == bit_null || t == bit_DiagnosticInfo || !HasValue()) return Variant::Null();
  if (!IsArray()) {
    return std::visit(
        [t](const auto& v) -> Variant {
          using T = std::decay_t<decltype(v)>;
          // Under scalar rank, the only vector storage that makes sense is the ByteArray of a
          // ByteString, which becomes bytes; any other vector or empty storage yields Null.
          if constexpr (std::is_same_v<T, std::monostate> || IsVector<T>::value) {
            if constexpr (std::is_same_v<T, ByteArray>) {
              return Variant::FromBytes(v);
            } else {
              return Variant::Null();
            }
          } else {
            return ElementToVariant(t, v);
          }
        },
        fValue);
  }
  varo::VarType et = ArrayElementType(t);
  std::vector<Variant> out;
  std::visit(
      [&](const auto& arr) {
        using A = std::decay_t<decltype(arr)>;
        if constexpr (IsVector<A>::value) {
          out.reserve(arr.size());
          for (const auto& e : arr) {
            using E = std::decay_t<decltype(e)>;
            // E is the type the loop yields, so the elements of a vector<bool> reach
            // ElementToVariant as bool; for other element types the cast changes nothing.
            Variant x = ElementToVariant(t, static_cast<const E&>(e));
            // A VT_BSTR array takes only text. A non-text result, such as a DataValue holding 5,
            // is stored as its text "5".
            if (et == varo::VT_BSTR && x.type() != varo::VT_BSTR) x = Variant(VariantText(x));
            out.push_back(std::move(x));
          }
        }
      },
      fValue);
  // Non-vector storage adds no elements, so the result is an empty array of the element type.
  return Variant::Array(et, std::move(out));
}

// A missing variant converts to Null.
Variant ToVariant(const uaVariant* aValue) {
  return aValue ? aValue->ToVariant() : Variant::Null();
}

namespace {

// What one element (or scalar) of storage type T adds beyond its own variant.
template <class T>
size_t ElementConvertedSize(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.size();
  } else if constexpr (std::is_same_v<T, ByteArray>) {
    return v.size() * sizeof(Variant);  // a VT_UI1 array; as an array element also its text
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaLocalizedText>>) {
    return v ? v->Text.size() : 0;
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaQualifiedName>>) {
    return v ? v->Name.size() : 0;
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaNodeId>> ||
                       std::is_same_v<T, std::unique_ptr<uaExpandedNodeId>>) {
    return v ? v->ToString().size() : 0;
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaExtensionObject>>) {
    return v ? v->BinaryBody.size() * sizeof(Variant) + v->XmlBody.size() : 0;
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaDataValue>>) {
    return v && v->Value ? v->Value->ConvertedSize() : 0;
  } else if constexpr (std::is_same_v<T, std::unique_ptr<uaVariant>>) {
    return v ? v->ConvertedSize() : 0;
  } else if constexpr (std::is_same_v<T, TGUID>) {
    return 40;
  } else {
    return 0;
  }
}

}  // namespace

// Estimates the memory of ToVariant's result as one Variant, plus one per array element, plus each
// element's payload. For example, an Int32 array of 3 gives 4 * sizeof(Variant), and a String
// array {"ab","c"} gives 3 * sizeof(Variant) + 3.
size_t uaVariant::ConvertedSize() const {
  return std::visit(
      [this](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        size_t n = sizeof(Variant);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return n;
        } else if constexpr (std::is_same_v<T, ByteArray>) {
          // ByteArray is itself a vector, so it is tested before the generic vector branch; a byte
          // array or ByteString counts one Variant per byte.
          return n + ElementConvertedSize(v);
        } else if constexpr (IsVector<T>::value) {
          using E = typename T::value_type;
          // Vector storage under scalar rank counts as a single Variant.
          if (!IsArray()) return n;
          n += v.size() * sizeof(Variant);
          // Arithmetic elements carry no payload beyond their Variant, so the per-element loop is
          // skipped for them.
          if constexpr (!std::is_arithmetic_v<E>) {
            for (const auto& e : v) n += ElementConvertedSize(static_cast<const E&>(e));
          }
          return n;
        } else {
          return n + ElementConvertedSize(v);
        }
      },
      fValue);
}

std::string uaVariant::ToString() const {
  // The text is that of the converted Variant, with arrays bracketed as in VariantText and the
  // result passed through SanitizeUtf8.
  return varo::SanitizeUtf8(VariantText(ToVariant()));
}

// ---------------------------------------------------------------------------------------
// Variant -> uaVariant

uaBuildInType uaVariant::VariantToUADatatype(const Variant& aValue) {
  // Masking off the flag bits maps an array to the type of its elements. VT_CY becomes Double, and
  // VT_UNKNOWN counts as null. Any type not listed throws EVariantError.
  switch (aValue.type() & varo::VT_TYPEMASK) {
    case varo::VT_EMPTY:
    case varo::VT_NULL:
    case varo::VT_UNKNOWN:
      return bit_null;
    case varo::VT_I2:
      return bit_Int16;
    case varo::VT_I4:
      return bit_Int32;
    case varo::VT_R4:
      return bit_Float;
    case varo::VT_R8:
    case varo::VT_CY:
      return bit_Double;
    case varo::VT_DATE:
      return bit_DateTime;
    case varo::VT_BSTR:
    case varo::VT_DISPATCH:
    case varo::VT_ERROR:
    case 256:
    case 258:
      return bit_String;
    case varo::VT_BOOL:
      return bit_Boolean;
    case varo::VT_VARIANT:
    case 257:
      return bit_Variant;
    case varo::VT_I1:
      return bit_SByte;
    case varo::VT_UI1:
      return bit_Byte;
    case varo::VT_UI2:
      return bit_UInt16;
    case varo::VT_UI4:
      return bit_UInt32;
    case varo::VT_I8:
      return bit_Int64;
    case varo::VT_UI8:
      return bit_UInt64;
    default:
      NotSupported();
  }
}

std::unique_ptr<uaVariant> uaVariant::VariantToUaVariant(const Variant& aValue) {
  // The UA type is inferred from the Variant's own type code, so a VT_I4 value becomes Int32.
  return Create(aValue, VariantToUADatatype(aValue));
}

std::unique_ptr<uaVariant> uaVariant::Create(const Variant& aValue, uaBuildInType atype) {
  // A null type or an empty or null Variant gives no object, rather than a null-typed variant.
  if (atype == bit_null || aValue.isEmptyOrNull()) return nullptr;
  // For ByteString, a plain byte array is one scalar byte string. Only an array of VT_VARIANT is
  // taken as an array of byte strings.
  bool isArray =
      atype == bit_ByteString ? aValue.type() == (varo::VT_ARRAY | varo::VT_VARIANT) : aValue.isArray();
  return isArray ? createArray(aValue, atype) : createScalar(aValue, atype);
}

namespace {

[[noreturn]] void Overflow(const Variant& v, const char* target) {
  // The message names the source Variant type and the target type.
  throw EVariantError("Overflow while converting variant of type (" + varo::VarTypeName(v.type()) +
                      ") into type (" + target + ")");
}

// Converts through int64 and checks the target's limits. For example, 300 into int8_t throws an
// overflow naming VT_I1, while -128 passes.
template <class T>
T IntIn(const Variant& v, const char* target) {
  int64_t x = v.toInt64();
  if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      x > static_cast<int64_t>(std::numeric_limits<T>::max())) {
    Overflow(v, target);
  }
  return static_cast<T>(x);
}

// Unsigned sources, and VT_ERROR, go through toUInt64 so that large unsigned values are
// range-checked as unsigned. Signed sources must lie in 0 through 4294967295; for example, a VT_I4
// of -1 throws.
uint32_t UInt32In(const Variant& v, const char* target) {
  if (v.type() == varo::VT_UI8 || v.type() == varo::VT_UI4 || v.type() == varo::VT_ERROR) {
    uint64_t x = v.toUInt64();
    if (x > 0xFFFFFFFFu) Overflow(v, target);
    return static_cast<uint32_t>(x);
  }
  int64_t x = v.toInt64();
  if (x < 0 || x > 0xFFFFFFFFLL) Overflow(v, target);
  return static_cast<uint32_t>(x);
}

// The scalar of a type as storage (monostate for "no object").
uaVariant::Storage ScalarStorage(const Variant& v, uaBuildInType t) {
  // Int64 and UInt64 rely on the Variant's own conversions, without an extra range check here.
  // ExtensionObject, DataValue and DiagnosticInfo reach the default and throw.
  switch (t) {
    case bit_null:
      return std::monostate{};
    case bit_Boolean:
      return v.toBool();
    case bit_SByte:
      return IntIn<int8_t>(v, "VT_I1");
    case bit_Byte:
      return IntIn<uint8_t>(v, "VT_UI1");
    case bit_Int16:
      return IntIn<int16_t>(v, "VT_I2");
    case bit_UInt16:
      return IntIn<uint16_t>(v, "VT_UI2");
    case bit_Int32:
      return IntIn<int32_t>(v, "VT_I4");
    case bit_UInt32:
      return UInt32In(v, "VT_UI4");
    case bit_StatusCode:
      return UInt32In(v, "VT_UI4");
    case bit_Int64:
      return v.toInt64();
    case bit_UInt64:
      return v.toUInt64();
    case bit_Float: {
      double d = v.toDouble();
      // Values up to half a unit above the largest float still round to it (as Variant's
      // changeType to VT_R4 has it): the text printed for FLT_MAX reads back.
      const double limit = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
      if (std::isfinite(d) && std::fabs(d) >= limit) Overflow(v, "VT_R4");
      return static_cast<float>(d);
    }
    case bit_Double:
      return v.toDouble();
    case bit_DateTime:
      return v.toDate();
    case bit_String:
    case bit_XmlElement:
      return v.toString();
    case bit_Guid:
      return varo::StringToGUID(v.toString());
    case bit_ByteString:
      return v.toBytes();
    case bit_NodeId:
      return std::make_unique<uaNodeId>(NodeIdFromString(v.toString()));
    case bit_ExpandedNodeId:
      return std::make_unique<uaExpandedNodeId>(ExpandedNodeIdFromString(v.toString()));
    case bit_QualifiedName:
      return std::make_unique<uaQualifiedName>(v.toString(), 0);
    case bit_LocalizedText:
      return std::make_unique<uaLocalizedText>(v.toString(), "");
    case bit_Variant: {
      std::unique_ptr<uaVariant> inner = uaVariant::VariantToUaVariant(v);
      // A nested value that converts to nothing becomes empty storage. createScalar turns that
      // into no object, and AppendElement turns it into a null array entry.
      if (!inner) return std::monostate{};
      return inner;
    }
    default:
      NotSupported();
  }
}

// Gives the zero or empty value of each type. The default NodeId parses "0", which has no kind
// prefix, so it is string id "0" in namespace 0. Variant, DataValue and DiagnosticInfo throw.
uaVariant::Storage DefaultStorage(uaBuildInType t) {
  switch (t) {
    case bit_null:
      return std::monostate{};
    case bit_Boolean:
      return false;
    case bit_SByte:
      return int8_t{0};
    case bit_Byte:
      return uint8_t{0};
    case bit_Int16:
      return int16_t{0};
    case bit_UInt16:
      return uint16_t{0};
    case bit_Int32:
      return int32_t{0};
    case bit_UInt32:
    case bit_StatusCode:
      return uint32_t{0};
    case bit_Int64:
      return int64_t{0};
    case bit_UInt64:
      return uint64_t{0};
    case bit_Float:
      return 0.0f;
    case bit_Double:
    case bit_DateTime:
      return 0.0;
    case bit_String:
    case bit_XmlElement:
      return std::string();
    case bit_Guid:
      return TGUID{};
    case bit_ByteString:
      return ByteArray();
    case bit_NodeId:
      return std::make_unique<uaNodeId>(NodeIdFromString("0"));
    case bit_ExpandedNodeId:
      return std::make_unique<uaExpandedNodeId>(ExpandedNodeIdFromString("0"));
    case bit_QualifiedName:
      return std::make_unique<uaQualifiedName>();
    case bit_LocalizedText:
      return std::make_unique<uaLocalizedText>();
    case bit_ExtensionObject:
      return std::make_unique<uaExtensionObject>();
    default:
      NotSupported();
  }
}

bool ArraySupported(uaBuildInType t) {
  // ExtensionObject, DataValue and DiagnosticInfo arrays cannot be built from Variants, since
  // ScalarStorage has no conversion for their elements.
  return t != bit_null && t != bit_ExtensionObject && t != bit_DataValue && t != bit_DiagnosticInfo &&
         t <= kMaxBuildInType;
}

// The empty array storage of a type.
uaVariant::Storage EmptyArrayStorage(uaBuildInType t) {
  // Types without an array alternative give monostate, to which AppendElement adds nothing.
  switch (t) {
    case bit_Boolean:
      return std::vector<bool>();
    case bit_SByte:
      return std::vector<int8_t>();
    case bit_Byte:
      return ByteArray();
    case bit_Int16:
      return std::vector<int16_t>();
    case bit_UInt16:
      return std::vector<uint16_t>();
    case bit_Int32:
      return std::vector<int32_t>();
    case bit_UInt32:
    case bit_StatusCode:
      return std::vector<uint32_t>();
    case bit_Int64:
      return std::vector<int64_t>();
    case bit_UInt64:
      return std::vector<uint64_t>();
    case bit_Float:
      return std::vector<float>();
    case bit_Double:
    case bit_DateTime:
      return std::vector<double>();
    case bit_String:
    case bit_XmlElement:
      return std::vector<std::string>();
    case bit_Guid:
      return std::vector<TGUID>();
    case bit_ByteString:
      return std::vector<ByteArray>();
    case bit_NodeId:
      return std::vector<std::unique_ptr<uaNodeId>>();
    case bit_ExpandedNodeId:
      return std::vector<std::unique_ptr<uaExpandedNodeId>>();
    case bit_QualifiedName:
      return std::vector<std::unique_ptr<uaQualifiedName>>();
    case bit_LocalizedText:
      return std::vector<std::unique_ptr<uaLocalizedText>>();
    case bit_ExtensionObject:
      return std::vector<std::unique_ptr<uaExtensionObject>>();
    case bit_DataValue:
      return std::vector<std::unique_ptr<uaDataValue>>();
    case bit_Variant:
      return std::vector<std::unique_ptr<uaVariant>>();
    case bit_DiagnosticInfo:
      return std::vector<std::unique_ptr<uaDiagnosticInfo>>();
    default:
      return std::monostate{};
  }
}

// Appends a scalar storage to an array storage of the matching element type.
void AppendElement(uaVariant::Storage& arr, uaVariant::Storage&& elem) {
  // An element holding the array's own element type is moved in. Empty storage in a pointer array
  // becomes a null entry, so indices stay aligned with the source. Anything else throws.
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (IsVector<A>::value) {
          using E = typename A::value_type;
          if (E* p = std::get_if<E>(&elem)) {
            a.push_back(std::move(*p));
          } else if constexpr (IsUniquePtr<E>::value) {
            a.push_back(nullptr);  // no object
          } else {
            throw EVariantError("data type not supported as array");
          }
        }
      },
      arr);
}

}  // namespace

// A null type, or a nested value that converted to nothing, gives no object.
std::unique_ptr<uaVariant> uaVariant::createScalar(const Variant& aValue, uaBuildInType atype) {
  if (atype == bit_null) return nullptr;
  Storage s = ScalarStorage(aValue, atype);
  if (s.index() == 0) return nullptr;
  return New(atype, -1, std::move(s));
}

// Each element is converted with the array's type. The first failure propagates, and the partly
// built storage is discarded.
std::unique_ptr<uaVariant> uaVariant::createArray(const Variant& aValue, uaBuildInType atype) {
  if (!ArraySupported(atype)) throw EVariantError("data type not supported as array");
  if (!aValue.isArray()) throw EVariantError("data type not an array");
  Storage arr = EmptyArrayStorage(atype);
  for (const Variant& e : aValue.elements()) AppendElement(arr, ScalarStorage(e, atype));
  return New(atype, 1, std::move(arr));
}

// Builds a scalar holding the type's default value. Types without a default, such as Variant,
// throw through DefaultStorage.
std::unique_ptr<uaVariant> uaVariant::createNullScalar(uaBuildInType atype) {
  if (atype == bit_null) return nullptr;
  return New(atype, -1, DefaultStorage(atype));
}

// A length of zero or less gives an empty array. For example, createNullArray(3, bit_Int32) gives
// {0, 0, 0}. Unlike createArray, ExtensionObject is allowed here.
std::unique_ptr<uaVariant> uaVariant::createNullArray(int32_t aLength, uaBuildInType atype) {
  if (atype == bit_null) return nullptr;
  if (atype == bit_DataValue || atype == bit_Variant || atype == bit_DiagnosticInfo ||
      atype > kMaxBuildInType) {
    throw EVariantError("data type not supported as array");
  }
  Storage arr = EmptyArrayStorage(atype);
  for (int32_t i = 0; i < aLength; ++i) AppendElement(arr, DefaultStorage(atype));
  return New(atype, 1, std::move(arr));
}

std::unique_ptr<uaVariant> uaVariant::createNullArray(int32_t aLength, const uaTypeInfo& atype) {
  // A negative ValueRank marks a scalar type and is refused.
  if (atype.ValueRank < 0) throw EVariantError("data type not an array");
  return createNullArray(aLength, atype.BuildInType);
}

// Each string is first converted to the Variant type matching the UA type, then the array is built
// as from any Variant array. For example, {"1","2"} with bit_Int32 gives the Int32 array [1, 2].
std::unique_ptr<uaVariant> uaVariant::createArrayFromString(const std::vector<std::string>& aValues,
                                                            uaBuildInType atype) {
  varo::VarType vt;
  switch (atype) {
    case bit_null:
      return nullptr;
    case bit_Boolean:
      vt = varo::VT_BOOL;
      break;
    case bit_SByte:
      vt = varo::VT_I1;
      break;
    case bit_Byte:
    case bit_ByteString:
      vt = varo::VT_UI1;
      break;
    case bit_Int16:
      vt = varo::VT_I2;
      break;
    case bit_UInt16:
      vt = varo::VT_UI2;
      break;
    case bit_Int32:
      vt = varo::VT_I4;
      break;
    case bit_UInt32:
      vt = varo::VT_UI4;
      break;
    case bit_Int64:
      vt = varo::VT_I8;
      break;
    case bit_UInt64:
      vt = varo::VT_UI8;
      break;
    case bit_Float:
      vt = varo::VT_R4;
      break;
    case bit_Double:
      vt = varo::VT_R8;
      break;
    case bit_String:
      vt = varo::VT_BSTR;
      break;
    case bit_DateTime:
      vt = varo::VT_DATE;
      break;
    case bit_Variant:
      vt = varo::VT_VARIANT;
      break;
    default:
      NotSupported();
  }
  std::vector<Variant> elements;
  elements.reserve(aValues.size());
  for (const std::string& s : aValues) {
    // For Variant arrays each string stays a string Variant, which ScalarStorage then wraps as a
    // nested String variant.
    elements.push_back(vt == varo::VT_VARIANT ? Variant(s) : Variant(s).changeType(vt));
  }
  return createArray(Variant::Array(vt, std::move(elements)), atype);
}

// Replaces one element in place after converting the new value with the array's own type. A nested
// value that converts to nothing leaves a null entry.
void uaVariant::uaSetArray(uaVariant& aValue, int32_t aIndex, const Variant& aNewValue) {
  if (!aValue.IsArray()) throw EVariantError("data type not an array");
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= aValue.ArrayLength()) {
    throw EVariantError("array index out of range");
  }
  Storage elem = ScalarStorage(aNewValue, aValue.BuildInType());
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (IsVector<A>::value) {
          using E = typename A::value_type;
          if (E* p = std::get_if<E>(&elem)) {
            a[static_cast<size_t>(aIndex)] = std::move(*p);
          } else if constexpr (IsUniquePtr<E>::value) {
            a[static_cast<size_t>(aIndex)] = nullptr;
          } else {
            throw EVariantError("data type not supported as array");
          }
        }
      },
      aValue.fValue);
}

// Each element converts on its own, and a null entry becomes Null.
Variant uaVariant::uaVariantArrayToVariantArrayLoop(const std::vector<std::unique_ptr<uaVariant>>& aValue) {
  std::vector<Variant> out;
  out.reserve(aValue.size());
  for (const auto& e : aValue) out.push_back(ua::ToVariant(e.get()));
  return Variant::Array(varo::VT_VARIANT, std::move(out));
}

// Only storage that is a vector of nested variants is expanded element by element; anything else
// goes through ToVariant.
Variant uaVariant::uaVariantToVariantArrayLoop(const uaVariant& aValue) {
  if (auto p = aValue.GetIf<std::vector<std::unique_ptr<uaVariant>>>())
    return uaVariantArrayToVariantArrayLoop(*p);
  return aValue.ToVariant();
}

}  // namespace varo::ua
