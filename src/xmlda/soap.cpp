// SPDX-License-Identifier: MPL-2.0
#include "xmlda/soap.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <sstream>
#include <unordered_set>

#include "platform/base64.h"
#include "platform/strings.h"

namespace varo::xmlda {

namespace {

using core::TPropertyKind;
using core::TPublished;
using core::TPublishedProperty;

// Nesting of array values inside value elements that the reader follows.
constexpr int kMaxValueDepth = 16;
// Nesting of message objects the reader follows (the message classes nest four deep).
constexpr int kMaxObjectDepth = 32;
// The most elements a document may hold (counted as '<' before it is parsed). Each element
// of a reply becomes a tree node and then an object, tens of times the bytes it took: the
// budget keeps a hostile reply of the poster's largest size from making the client allocate
// gigabytes. Legitimate replies stay far below it (some 100,000 item values).
constexpr size_t kMaxMarkup = 500000;
// The most attributes a document may hold (counted as '=' inside tags), for the same reason:
// each becomes a tree record of its own. An item value carries about five.
constexpr size_t kMaxAttributes = 2000000;

// The two tallies ReadMethod compares with kMaxMarkup and kMaxAttributes before it hands the text
// to the parser, so an oversized reply is refused before any tree is built.
struct TMarkupCount {
  size_t Elements = 0;    // '<' anywhere
  size_t Attributes = 0;  // '=' inside a tag, outside quoted values
};

// Counted the way the parser reads the text: comments, CDATA sections, processing
// instructions and declarations are skipped whole, so a quote in one of them cannot hide the
// markup after it. Every '<' counts, wherever it is; counting too many is harmless.
TMarkupCount CountMarkup(std::string_view aText) {
  TMarkupCount n;
  // Elements counts every '<' in the text, including those inside comments, CDATA and quoted
  // values, so it is an upper bound on the parsed elements; "<a><!--<b>--></a>" counts 4 although
  // it holds one element.
  n.Elements = static_cast<size_t>(std::count(aText.begin(), aText.end(), '<'));
  size_t i = 0;
  // Moves i just past the next aEnd found at or after aFrom; when no terminator follows, i becomes
  // the text size, and the next find from there returns npos and ends the loop.
  const auto skipPast = [&](size_t aFrom, std::string_view aEnd) {
    const size_t e = aText.find(aEnd, aFrom);
    i = e == std::string_view::npos ? aText.size() : e + aEnd.size();
  };
  // Each pass starts at a '<'. The branches leave i past the skipped construct, or on the closing
  // '>' of an ordinary tag, which the next find passes over because it is not '<'.
  while ((i = aText.find('<', i)) != std::string_view::npos) {
    const std::string_view rest = aText.substr(i);
    if (rest.starts_with("<!--")) {
      skipPast(i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast(i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      skipPast(i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // Any other "<!" form, such as a document type declaration, is taken to end at the first
      // '>'.
      skipPast(i + 2, ">");
    } else {
      // Inside an ordinary tag, quote holds the open quote character, so an '=' or '>' inside a
      // quoted value is neither counted nor taken as the tag's end. For example, <a x="1=2" y='>'>
      // counts 2 attributes. End tags also pass through here and count none.
      char quote = 0;
      for (++i; i < aText.size(); ++i) {
        const char c = aText[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '>') {
          break;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          ++n.Attributes;
        }
      }
    }
  }
  return n;
}

// True only for a nonempty run of ASCII digits. XmlToDateTime checks each fixed-width field with
// it before Digits reads the field.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Assumes IsDigits has already held. The callers pass at most four digits, so the sum stays far
// inside int.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// One row of kTypeNames: a variant type and the XML Schema name written for it and read back from
// it.
struct TypeName {
  uint16_t vt;
  const char* name;
};

// Variant types and their XML Schema names, the writer's table first.
constexpr TypeName kTypeNames[] = {
    {VT_I2, "short"},   {VT_I4, "int"},           {VT_R4, "float"},          {VT_R8, "double"},
    {VT_CY, "decimal"}, {VT_DATE, "dateTime"},    {VT_BSTR, "string"},       {VT_BOOL, "boolean"},
    {VT_I1, "byte"},    {VT_UI1, "unsignedByte"}, {VT_UI2, "unsignedShort"}, {VT_UI4, "unsignedInt"},
    {VT_I8, "long"},    {VT_UI8, "unsignedLong"}, {VT_VARIANT, "anyType"},
};

// The most prefixes that may stand for the schema instance namespace at one place. Documents
// bind one; the bound keeps what the reader records per element small.
constexpr size_t kMaxXsiPrefixes = 8;
// The scope of an element below one that binds too many.
constexpr uint32_t kXsiRefused = UINT32_MAX;

// Refuses the whole document rather than the one value being read, which would become null.
class EXsiPrefixLimit : public EVaroSOAPConvertError {
 public:
  // A distinct type so that readProperty can rethrow it, while every other error from a child
  // value turns into a null value.
  EXsiPrefixLimit() : EVaroSOAPConvertError("SOAP document with too many schema instance prefixes") {}
};

// The first attribute of the element whose local name is localName and whose prefix is one of
// prefixes (those bound to the schema instance namespace there).
pugi::xml_attribute XsiAttribute(pugi::xml_node element, std::string_view localName,
                                 const std::vector<std::string_view>& prefixes) {
  // With no prefix bound to the schema instance namespace, no attribute can belong to it, so the
  // search is skipped.
  if (prefixes.empty()) return {};
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    const char* name = a.name();
    const char* colon = std::strchr(name, ':');
    // Unprefixed attributes never match. The text after the first colon must equal localName
    // exactly; unlike ChildByLocalName, case matters here.
    if (colon == nullptr || localName != colon + 1) continue;
    const std::string_view prefix(name, static_cast<size_t>(colon - name));
    // "xmlns:type" declares a prefix named type; it is a namespace binding, not a type attribute.
    if (prefix == "xmlns") continue;
    if (std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end()) return a;
  }
  return {};
}

// The first child element whose local name equals aName, ignoring case.
pugi::xml_node ChildByLocalName(pugi::xml_node node, std::string_view name) {
  // Only element children are compared, and their prefixes are dropped, so an element in any
  // namespace matches the name.
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && SameText(LocalName(c.name()), name)) return c;
  }
  return {};
}

// The attribute whose local name is aName (xmlns declarations excluded).
pugi::xml_attribute AttributeByLocalName(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const char* n = a.name();
    // Skips "xmlns" and "xmlns:p" declarations. A name such as "xmlnsx" is kept because the sixth
    // character must end the name or be a colon.
    if (std::strncmp(n, "xmlns", 5) == 0 && (n[5] == 0 || n[5] == ':')) continue;
    // Unlike ChildByLocalName, this comparison is case-sensitive.
    if (LocalName(n) == name) return a;
  }
  return {};
}

// Reads pugixml's first text or CDATA child; an element without one yields an empty string.
std::string ElementText(pugi::xml_node element) {
  return element.text().get();
}

// After trimming, "1" and "true" in any case are true. Everything else is false, including "yes",
// "0" and an empty text, and nothing throws.
bool TrueText(std::string_view text) {
  const std::string_view t = Trim(text);
  return t == "1" || SameText(t, "true");
}

// A parse failure and a value above max throw the same caller-given message. For example, "300"
// with max UINT8_MAX throws "cardinal convert error".
uint64_t ParseUnsigned(std::string_view text, uint64_t max, const char* error) {
  const auto v = TryStrToUInt64(Trim(text));
  if (!v || *v > max) throw EConvertError(error);
  return *v;
}

// The range message quotes the untrimmed text. For example, " 200" with the INT8 bounds throws "'
// 200' is out of range".
int64_t ParseSigned(std::string_view text, int64_t min, int64_t max) {
  const int64_t v = StrToInt64(Trim(text));
  if (v < min || v > max) throw EConvertError("'" + std::string(text) + "' is out of range");
  return v;
}

// A scalar of variant type vt from its text.
Variant ParseScalar(uint16_t vt, std::string_view text) {
  // Types not listed, VT_BSTR and VT_VARIANT among them, reach the default branch and keep the
  // text unchanged as a string.
  switch (vt) {
    case VT_I1:
      // The cast cannot change the value, because ParseSigned has already checked it against the
      // bounds of the target type.
      return Variant(static_cast<int8_t>(ParseSigned(text, INT8_MIN, INT8_MAX)));
    case VT_I2:
      return Variant(static_cast<int16_t>(ParseSigned(text, INT16_MIN, INT16_MAX)));
    case VT_I4:
      return Variant(static_cast<int32_t>(ParseSigned(text, INT32_MIN, INT32_MAX)));
    case VT_I8:
      return Variant(StrToInt64(Trim(text)));
    case VT_UI1:
      return Variant(static_cast<uint8_t>(ParseUnsigned(text, UINT8_MAX, "cardinal convert error")));
    case VT_UI2:
      return Variant(static_cast<uint16_t>(ParseUnsigned(text, UINT16_MAX, "cardinal convert error")));
    case VT_UI4:
      return Variant(static_cast<uint32_t>(ParseUnsigned(text, UINT32_MAX, "cardinal convert error")));
    case VT_UI8:
      return Variant(ParseUnsigned(text, UINT64_MAX, "UInt64 convert error"));
    case VT_R4: {
      // The text is read as a double first, so a value just above FLT_MAX can be told apart from
      // one that rounds to it.
      const double d = StrToFloat(Trim(text));
      // Up to half a unit above the largest float still rounds to it: the text written for
      // FLT_MAX ("3.4028235e+38", also for an infinite float) reads back.
      const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
      // Only finite magnitudes at or beyond the limit throw. An infinite or NaN double skips the
      // check and goes straight to the cast.
      if (std::isfinite(d) && std::fabs(d) >= limit) throw EConvertError("float out of range");
      return Variant(static_cast<float>(d));
    }
    case VT_R8:
      return Variant(StrToFloat(Trim(text)));
    case VT_CY: {
      // Plain decimal texts are read exactly: through a double the last places of large values
      // drift and the extremes do not fit. Rounding at the fourth place stays half away from
      // zero, as it always was here.
      const std::string_view t = Trim(text);
      // Receives the value as a count of ten-thousandths, the scale Variant::FromCurrency takes.
      int64_t c = 0;
      // An ok result is the exact scaled count, and overflow throws at once. Only texts the
      // currency parser calls invalid fall through to the double reading below.
      switch (ParseCurrencyText(t, true, &c)) {
        case CurrencyParse::ok:
          return Variant::FromCurrency(c);
        case CurrencyParse::overflow:
          throw EConvertError("currency out of range");
        case CurrencyParse::invalid:
          break;  // exponent forms
      }
      const double d = StrToFloat(t);
      // 922337203685477 is INT64_MAX divided by 10000 and rounded down, so d * 10000 stays below
      // INT64_MAX and llround cannot overflow. For example, "1.5E2" becomes 150 and then 1500000.
      if (!std::isfinite(d) || std::fabs(d) > 922337203685477.0) throw EConvertError("currency out of range");
      return Variant::FromCurrency(static_cast<int64_t>(std::llround(d * 10000.0)));
    }
    case VT_DATE:
      // XmlToDateTime returns local time, the form TDateTime values have throughout this code.
      return Variant::FromDate(XmlToDateTime(text));
    case VT_BOOL:
      // Never fails: any text other than "1" or "true" becomes false.
      return Variant(TrueText(text));
    default:
      return Variant(std::string(text));
  }
}

// The writer's text for a scalar, meant for ParseScalar to read back. Infinities are written as
// the largest finite value of their type, which the reader parses as a finite number of the same
// sign.
std::string ScalarText(const Variant& v) {
  switch (v.type()) {
    case VT_R4: {
      // The variant holds the value as a double. It is narrowed back to float before the infinity
      // test and the formatting.
      const float f = static_cast<float>(v.rawDouble());
      return SingleToStr(std::isinf(f) ? (f > 0 ? FLT_MAX : -FLT_MAX) : f);
    }
    case VT_R8: {
      const double d = v.rawDouble();
      return FloatToStr(std::isinf(d) ? (d > 0 ? DBL_MAX : -DBL_MAX) : d);
    }
    case VT_DATE:
      return DateTimeToXml(v.rawDouble());
    case VT_BOOL:
      // XML Schema's lowercase literals, which TrueText reads back.
      return v.rawBool() ? "true" : "false";
    default:
      // Integers, currency and strings use the variant's own text form.
      return v.toString();
  }
}

// Sets the text of a new element; an empty text adds no text node, so the element reads back
// as empty rather than holding an empty text.
void SetText(pugi::xml_node element, const char* text) {
  // An empty text leaves the element without a text node; readValue then treats it as nil, or as
  // an empty string when the type is string.
  if (*text != 0) element.text().set(text);
}

// Turns "int" into "Int" for names such as "ArrayOfInt". XmlTypeToVarType lowercases that first
// letter again. Names that are empty or start with anything but a-z are returned unchanged.
std::string Capitalised(std::string_view name) {
  std::string s(name);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts

std::string DateTimeToXml(TDateTime local) {
  // Used unchanged when decoding fails below.
  DateTimeParts p;
  int offsetMinutes = 0;
  // If decoding or the UTC conversion throws, the text is built from value-initialised parts with
  // offset zero, so the writer still produces a text.
  try {
    p = DecodeDateTime(local);
    // The offset is local minus UTC, converted from days to minutes and rounded to a whole minute.
    // A zone two hours ahead gives 2/24 day, which is 120 minutes and is written as "+02:00".
    offsetMinutes = static_cast<int>(std::lround((local - LocalToUtc(local)) * 1440.0));
  } catch (const std::exception&) {
    p = DateTimeParts{};
    offsetMinutes = 0;
  }
  // The layout is YYYY-MM-DDThh:mm:ss.mmm, each field zero-padded to its width.
  std::string text = Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3d", p.year, p.month, p.day, p.hour, p.minute,
                            p.second, p.millisecond);
  // With a zero offset the text ends in "Z" rather than "+00:00".
  if (offsetMinutes == 0) return text + "Z";
  const int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  // The sign is written separately and the magnitude is split into hours and minutes; -330 minutes
  // gives "-05:30".
  return text + Format("%s%.2d:%.2d", offsetMinutes < 0 ? "-" : "+", a / 60, a % 60);
}

TDateTime XmlToDateTime(std::string_view text) {
  // The untrimmed input is kept for error messages.
  const std::string shown(text);
  std::string_view s = Trim(text);
  // The date part has a fixed width: a four-digit year, then '-', two-digit month, '-', two-digit
  // day. A signed year or a year with more digits is refused.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !IsDigits(s.substr(0, 4)) || !IsDigits(s.substr(5, 2)) ||
      !IsDigits(s.substr(8, 2))) {
    throw EVaroDateTimeException("invalid date string: " + shown);
  }
  DateTimeParts p;
  p.year = Digits(s.substr(0, 4));
  p.month = Digits(s.substr(5, 2));
  p.day = Digits(s.substr(8, 2));
  s.remove_prefix(10);
  double fraction = 0;
  int offsetMinutes = 0;
  // The time part is optional. A bare date reads as midnight, and it may still carry a "Z" or a
  // numeric offset handled below.
  if (!s.empty() && (s[0] == 'T' || s[0] == 't')) {
    s.remove_prefix(1);
    if (s.size() < 8 || s[2] != ':' || s[5] != ':' || !IsDigits(s.substr(0, 2)) ||
        !IsDigits(s.substr(3, 2)) || !IsDigits(s.substr(6, 2))) {
      throw EVaroDateTimeException("invalid time string: " + shown);
    }
    p.hour = Digits(s.substr(0, 2));
    p.minute = Digits(s.substr(3, 2));
    p.second = Digits(s.substr(6, 2));
    s.remove_prefix(8);
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t n = 0;
      double scale = 0.1;
      // A fraction of any length is summed digit by digit; ".25" gives 0.2 + 0.05.
      while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        fraction += (s[n] - '0') * scale;
        scale /= 10;
        ++n;
      }
      if (n == 0) throw EVaroDateTimeException("invalid time string: " + shown);
      s.remove_prefix(n);
    }
    // 24:00:00 is the end of the day.
    if (p.hour > 24 || p.minute > 59 || p.second > 60 || (p.hour == 24 && (p.minute || p.second || fraction)))
      throw EVaroDateTimeException("invalid time string: " + shown);
  }
  // An empty rest, "Z" or "z" means UTC. Anything else must be exactly "+hh:mm" or "-hh:mm".
  if (!s.empty() && s != "Z" && s != "z") {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':' || !IsDigits(s.substr(1, 2)) ||
        !IsDigits(s.substr(4, 2))) {
      throw EVaroDateTimeException("invalid time offset");
    }
    offsetMinutes = Digits(s.substr(1, 2)) * 60 + Digits(s.substr(4, 2));
    if (s[0] == '-') offsetMinutes = -offsetMinutes;
  }
  // Hour 24 is encoded as hour 0 of the next day; see the day added below.
  const int hour = p.hour == 24 ? 0 : p.hour;
  const int second = p.second == 60 ? 59 : p.second;  // a leap second reads as :59
  int64_t dayMs = 0;
  try {
    // The date is encoded alone at midnight, so an impossible date such as month 13 fails here and
    // is reported as an invalid date.
    dayMs = DateTimeToUnixMs(EncodeDateTime(DateTimeParts{p.year, p.month, p.day, 0, 0, 0, 0}));
  } catch (const EConvertError&) {
    throw EVaroDateTimeException("invalid date string: " + shown);
  }
  // 24:00:00 is the next day's midnight, 86400000 ms later.
  if (p.hour == 24) dayMs += 86400000;
  // The offset is subtracted to reach UTC. "T10:00:00+02:00" gives 36000 - 7200 = 28800 s, which
  // is 08:00 UTC.
  const int64_t timeMs =
      std::llround((hour * 3600.0 + p.minute * 60.0 + second + fraction - offsetMinutes * 60.0) * 1000.0);
  // The milliseconds are turned into a UTC TDateTime. If the local conversion then throws, the UTC
  // value is returned instead.
  const TDateTime utc = UnixMsToDateTime(dayMs + timeMs);
  try {
    return UtcToLocal(utc);
  } catch (const std::exception&) {
    return utc;
  }
}

// Rounds to whole milliseconds, splits the total into days, hours, minutes and seconds, and writes
// only the nonzero parts. For example, 90061.5 gives "P1DT1H1M1.5S", and 0 gives "P".
std::string DurationToXml(double seconds) {
  // The sign precedes the 'P', and every part after it is written unsigned.
  std::string text = seconds < 0 ? "-P" : "P";
  const double total = std::fabs(seconds);
  const int64_t wholeMs = std::llround(total * 1000.0);
  const int64_t days = wholeMs / 86400000;
  int64_t rest = wholeMs % 86400000;
  const int64_t hours = rest / 3600000;
  rest %= 3600000;
  const int64_t minutes = rest / 60000;
  rest %= 60000;
  const int64_t secs = rest / 1000;
  const int64_t ms = rest % 1000;
  if (days) text += IntToStr(days) + "D";
  if (hours || minutes || secs || ms) {
    text += "T";
    if (hours) text += IntToStr(hours) + "H";
    if (minutes) text += IntToStr(minutes) + "M";
    // With milliseconds, the seconds are written as a decimal, for example 1.5S; without them, as
    // a whole number.
    if (ms) {
      text += FloatToStr(static_cast<double>(secs) + static_cast<double>(ms) / 1000.0) + "S";
    } else if (secs) {
      text += IntToStr(secs) + "S";
    }
  }
  return text;
}

// Accepts days before 'T', and hours, minutes and seconds after it. Years, months and weeks are
// refused. Each number may have a fraction, and repeated or reordered units are simply summed.
// "PT1M30S" gives 90, "-P1D" gives -86400, and a bare "P" gives 0.
double XmlToDuration(std::string_view text) {
  const std::string shown(text);
  std::string_view s = Trim(text);
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s[0] != 'P') throw EVaroDateTimeException("invalid duration string: " + shown);
  s.remove_prefix(1);
  double seconds = 0;
  bool inTime = false;
  while (!s.empty()) {
    if (s[0] == 'T') {
      if (inTime) throw EVaroDateTimeException("invalid duration string: " + shown);
      inTime = true;
      s.remove_prefix(1);
      continue;
    }
    size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    // No digits, or digits with no unit letter after them, are refused.
    if (n == 0 || n == s.size()) throw EVaroDateTimeException("invalid duration string: " + shown);
    // TryStrToFloat refuses runs such as "1.2.3", which the scan above lets through.
    const auto value = TryStrToFloat(s.substr(0, n));
    if (!value) throw EVaroDateTimeException("invalid duration string: " + shown);
    const char unit = s[n];
    if (!inTime && unit == 'D') {
      seconds += *value * 86400;
    } else if (inTime && unit == 'H') {
      seconds += *value * 3600;
    } else if (inTime && unit == 'M') {
      seconds += *value * 60;
    } else if (inTime && unit == 'S') {
      seconds += *value;
    } else {
      throw EVaroDateTimeException("invalid duration string: " + shown);
    }
    s.remove_prefix(n + 1);
  }
  return negative ? -seconds : seconds;
}

// Returns the first match in kTypeNames. An unknown type yields an empty view, which callers take
// as "no XML type".
std::string_view XmlTypeName(uint16_t vt) {
  for (const TypeName& t : kTypeNames) {
    if (t.vt == vt) return t.name;
  }
  if (vt == VT_ERROR) return {};
  return {};
}

// Byte arrays always have a type. Other arrays have one when their element type has a name;
// VT_VARIANT elements count, as "anyType". A bare scalar VT_VARIANT does not.
bool XmlHasValueType(const Variant& value) {
  if (value.isEmptyOrNull()) return false;
  if (value.type() == (VT_ARRAY | VT_UI1)) return true;
  if (value.isArray()) return !XmlTypeName(value.elementType()).empty();
  return value.type() != VT_VARIANT && !XmlTypeName(value.type()).empty();
}

// The prefix is dropped first. "ArrayOfInt" gives "int", then VT_I4 | VT_ARRAY. An array of
// arrays, or of an unknown type, gives VT_EMPTY. The size test guarantees element is nonempty
// before its first character is lowered.
uint16_t XmlTypeToVarType(std::string_view name) {
  const size_t colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (StartsWith(name, "ArrayOf") && name.size() > 7) {
    std::string element(name.substr(7));
    element[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(element[0])));
    const uint16_t vt = XmlTypeToVarType(element);
    return vt == VT_EMPTY || (vt & VT_ARRAY) ? uint16_t{VT_EMPTY} : static_cast<uint16_t>(vt | VT_ARRAY);
  }
  for (const TypeName& t : kTypeNames) {
    if (name == t.name) return t.vt;
  }
  // These names are only read, never written: date and time read as dates, base64Binary as a byte
  // array, and duration stays text.
  if (name == "date" || name == "time") return VT_DATE;
  if (name == "base64Binary") return VT_ARRAY | VT_UI1;
  if (name == "duration") return VT_BSTR;
  return VT_EMPTY;
}

// The view points into name, so it is valid only as long as that string lives.
std::string_view LocalName(const char* name) {
  const char* colon = std::strchr(name, ':');
  return colon == nullptr ? std::string_view(name) : std::string_view(colon + 1);
}

// Walks from the node up through its element ancestors to the first xmlns or xmlns:prefix
// declaration that matches the node's prefix. It returns an empty string when none is declared.
std::string NamespaceOf(pugi::xml_node node) {
  const char* name = node.name();
  const char* colon = std::strchr(name, ':');
  const std::string decl =
      colon == nullptr ? "xmlns" : "xmlns:" + std::string(name, static_cast<size_t>(colon - name));
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(decl.c_str())) return a.value();
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Writer

pugi::xml_node TVaroSOAPWriter::MakeSOAPMethod(const std::string& method, const std::string& ns) {
  // Discards any earlier message. Every later writer call needs this method first, because
  // fActualNode points into fXml.
  fXml.reset();
  pugi::xml_node decl = fXml.append_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  decl.append_attribute("encoding").set_value("utf-8");
  pugi::xml_node envelope = fXml.append_child("soap:Envelope");
  envelope.append_attribute("xmlns:soap").set_value(std::string(kSoapEnvelopeNs).c_str());
  envelope.append_attribute("xmlns:xsd").set_value(std::string(kXsdNs).c_str());
  envelope.append_attribute("xmlns:xsi").set_value(std::string(kXsiNs).c_str());
  pugi::xml_node body = envelope.append_child("soap:Body");
  // The method element declares ns as the default namespace, so the unprefixed property elements
  // written under it belong to it.
  fActualNode = body.append_child(method.c_str());
  fActualNode.append_attribute("xmlns").set_value(ns.c_str());
  fNameSpace = ns;
  // Method and namespace are joined with no separator between them.
  fSoapAction = ns + method;
  return fActualNode;
}

// Objects marked SkipObject write nothing. With a null node, the properties go straight into the
// method element; otherwise they go into a new child named name, or the class name when name is
// empty.
void TVaroSOAPWriter::WriteObject(const std::string& name, pugi::xml_node node, const TRemotable& object) {
  if (object.SkipObject) return;
  pugi::xml_node target = fActualNode;
  if (node) target = node.append_child((name.empty() ? object.Class().Name() : name).c_str());
  for (const TPublishedProperty* p : object.Class().Properties()) writeProperty(target, *p, object);
}

std::string TVaroSOAPWriter::MethodToStream() const {
  std::ostringstream out;
  // The raw format writes no indentation or line breaks of its own.
  fXml.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  // A carriage return in element text is written as it is, and the reader's end-of-line
  // handling would turn it into a line feed: a string written with one would arrive changed.
  // As a character reference it stays. (Attribute values have theirs escaped already; the
  // raw format adds no line breaks of its own.)
  std::string text = out.str();
  // Most messages hold no carriage return and are returned as they are.
  if (text.find('\r') == std::string::npos) return text;
  std::string escaped;
  escaped.reserve(text.size() + 64);
  for (const char c : text) {
    if (c == '\r')
      escaped += "&#13;";
    else
      escaped += c;
  }
  return escaped;
}

void TVaroSOAPWriter::WriteString(pugi::xml_node node, const std::string& name, const std::string& value,
                                  bool attribute, bool checkZero) {
  // checkZero is set only for string properties. Under fNoEmpty an empty string writes no element
  // at all, and the reader then leaves the property unchanged.
  if (checkZero && fNoEmpty && value.empty()) return;
  const char* text = value == "\"" ? "" : value.c_str();
  if (attribute) {
    node.append_attribute(name.c_str()).set_value(text);
  } else {
    SetText(node.append_child(name.c_str()), text);
  }
}

void TVaroSOAPWriter::WriteEnum(pugi::xml_node node, const core::TPublishedProperty& property,
                                const core::TEnumType& type, int value, bool attribute) {
  // An ordinal outside the identifier list writes nothing, so the reader keeps the property's
  // earlier value.
  if (value < 0 || static_cast<size_t>(value) >= type.identifiers.size()) return;
  WriteString(node, property.Name(), type.identifiers[static_cast<size_t>(value)], attribute, false);
}

void TVaroSOAPWriter::writeProperty(pugi::xml_node node, const TPublishedProperty& p,
                                    const TRemotable& object) {
  // Properties not declared stored become attributes of the object's element, and the rest become
  // child elements. The reader looks for the attribute first, then the child.
  const bool attribute = !p.DeclaredStored();
  const std::string& name = p.Name();
  switch (p.Kind()) {
    case TPropertyKind::Integer: {
      const int64_t v = p.As<core::TIntegerAccess>()->get(object);
      // Under fNoEmpty, zero and false are omitted. Reading such a message leaves the property at
      // whatever value the object already had.
      if (v != 0 || !fNoEmpty) WriteString(node, name, IntToStr(v), attribute, false);
      break;
    }
    case TPropertyKind::Boolean: {
      const bool v = p.As<core::TBooleanAccess>()->get(object);
      if (v || !fNoEmpty) WriteString(node, name, v ? "true" : "false", attribute, false);
      break;
    }
    case TPropertyKind::Enumeration: {
      const auto* a = p.As<core::TEnumAccess>();
      WriteEnum(node, p, *a->type, a->get(object), attribute);
      break;
    }
    case TPropertyKind::Float: {
      const auto* a = p.As<core::TFloatAccess>();
      const double v = a->get(object);
      std::string text;
      switch (a->type) {
        case core::TFloatType::DateTime:
          // Zero is tested before formatting, because the formatted date or duration text would
          // never be "0".
          if (v == 0 && fNoEmpty) return;
          text = DateTimeToXml(v);
          break;
        case core::TFloatType::Duration:
          if (v == 0 && fNoEmpty) return;
          text = DurationToXml(v);
          break;
        case core::TFloatType::Single:
          text = ScalarText(Variant(static_cast<float>(v)));
          break;
        case core::TFloatType::Double:
          text = ScalarText(Variant(v));
          break;
      }
      // Single and Double are compared by their text, so only a value written as exactly "0" is
      // omitted under fNoEmpty.
      if (text != "0" || !fNoEmpty) WriteString(node, name, text, attribute, false);
      break;
    }
    case TPropertyKind::String:
      WriteString(node, name, p.As<core::TStringAccess>()->get(object), attribute, true);
      break;
    case TPropertyKind::StringList:
      // Each entry becomes its own element named after the property. The reader collects the
      // entries by that name, in document order.
      for (const std::string& s : p.As<core::TStringListAccess>()->get(object)) {
        if (s.empty() && fNoEmpty) continue;
        SetText(node.append_child(name.c_str()), s.c_str());
      }
      break;
    case TPropertyKind::Variant: {
      const Variant v = p.As<core::TVariantAccess>()->get(object);
      // Empty and null variants are skipped unless fWriteEmptyVariant is set; when they are
      // written, writeValueElement marks them xsi:nil.
      if (v.isEmptyOrNull() && !fWriteEmptyVariant) break;
      WriteVariant(node, name, v);
      break;
    }
    case TPropertyKind::SubObject:
      // A null sub-object writes nothing. A sub-object that is not a TRemotable throws.
      if (const TPublished* sub = p.As<core::TSubObjectAccess>()->get(object)) {
        const auto* remotable = dynamic_cast<const TRemotable*>(sub);
        if (remotable == nullptr) throw EVaroError("cannot convert property");
        WriteObject(name, node, *remotable);
      }
      break;
    case TPropertyKind::Collection: {
      const auto* a = p.As<core::TCollectionAccess>();
      const size_t n = a->count(object);
      // Each item becomes an element named after the property; readProperty adds one item for each
      // such element.
      for (size_t i = 0; i < n; ++i) {
        const auto* remotable = dynamic_cast<const TRemotable*>(&a->item(object, i));
        if (remotable == nullptr) throw EVaroError("cannot convert property");
        WriteObject(name, node, *remotable);
      }
      break;
    }
    case TPropertyKind::Event:
      break;
  }
}

void TVaroSOAPWriter::WriteVariant(pugi::xml_node node, const std::string& name, const Variant& value) {
  // A top-level value always carries its xsi:type.
  writeValueElement(node.append_child(name.c_str()), value, true, 0);
}

void TVaroSOAPWriter::writeValueElement(pugi::xml_node element, const Variant& value, bool withType,
                                        int depth) {
  // The lambda returns void, so "return nil()" marks the element and ends the call in one step.
  auto nil = [&] { element.append_attribute("xsi:nil").set_value("true"); };
  // Nesting beyond kMaxValueDepth, and values without an XML type, are written as nil rather than
  // failing the message.
  if (depth > kMaxValueDepth || !XmlHasValueType(value)) return nil();
  if (value.type() == (VT_ARRAY | VT_UI1)) {
    const ByteArray bytes = value.toBytes();
    element.append_attribute("xsi:type").set_value("xsd:base64Binary");
    element.text().set(
        Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 76)
            .c_str());
    return;
  }
  if (value.isArray()) {
    const std::string_view elementName = XmlTypeName(value.elementType());
    // For example, an array of VT_I4 is typed "ArrayOfInt" and an array of variants
    // "ArrayOfAnyType". The reader drops any prefix, so none is written here.
    element.append_attribute("xsi:type").set_value(("ArrayOf" + Capitalised(elementName)).c_str());
    const bool anyType = value.elementType() == VT_VARIANT;
    for (const Variant& entry : value.elements()) {
      // Nested arrays and entries of variant arrays become anyType elements that carry their own
      // xsi:type. Entries of typed arrays are named after the element type without a type
      // attribute, and the reader parses them by the array's type.
      if (entry.isArray()) {
        writeValueElement(element.append_child("anyType"), entry, true, depth + 1);
      } else if (anyType) {
        writeValueElement(element.append_child("anyType"), entry, true, depth + 1);
      } else {
        writeValueElement(element.append_child(std::string(elementName).c_str()), entry, false, depth + 1);
      }
    }
    return;
  }
  const std::string_view typeName = XmlTypeName(value.type());
  // withType is false only for entries of typed arrays.
  if (withType) element.append_attribute("xsi:type").set_value(("xsd:" + std::string(typeName)).c_str());
  // An empty string writes no text. readValue reads an empty string element back as an empty
  // string, not as null.
  SetText(element, ScalarText(value).c_str());
}

// ---------------------------------------------------------------------------------------------
// Reader

pugi::xml_node TVaroSOAPReader::ReadMethod(std::string_view response, std::string& methodName,
                                           std::string& ns) {
  // Clears what the previous message left, so no cached scope refers to nodes of the old tree.
  fBodyNode = {};
  fXsiDocument = nullptr;
  fXsiScopeOf.clear();
  fXsiScopes.clear();
  // The counts are taken before parsing, so an oversized reply is refused without building its
  // tree.
  const TMarkupCount markup = CountMarkup(response);
  if (markup.Elements > kMaxMarkup) throw EVaroSOAPConvertError("SOAP document with too many elements");
  if (markup.Attributes > kMaxAttributes)
    throw EVaroSOAPConvertError("SOAP document with too many attributes");
  // A text of blanks only is a value too (a string " "): kept where it is the only content.
  const pugi::xml_parse_result r =
      fXml.load_buffer(response.data(), response.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  pugi::xml_node root = fXml.document_element();
  // Any prefix is accepted on Envelope; its namespace is not checked.
  if (!r || !root || LocalName(root.name()) != "Envelope")
    throw EVaroSOAPConvertError("invalid SOAP request");
  pugi::xml_node body;
  // The first element named Body is used, whatever its prefix.
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == "Body") {
      body = c;
      break;
    }
  }
  pugi::xml_node result;
  int count = 0;
  if (body) {
    for (pugi::xml_node c = body.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_element) {
        result = c;
        ++count;
      }
    }
  }
  // The Body must hold exactly one element; none or several throw the same error.
  if (count != 1) throw EVaroSOAPConvertError("invalid SOAP request");
  // The name is lowercased, so "Fault" and "fault" both raise the fault below.
  methodName = ToLowerAscii(LocalName(result.name()));
  ns = NamespaceOf(result);
  // RaiseFault always throws, so a fault never reaches the return.
  if (methodName == "fault") RaiseFault(result);
  fBodyNode = result;
  return result;
}

void TVaroSOAPReader::RaiseFault(pugi::xml_node fault) {
  // Code and string are joined with CRLF; a missing child contributes an empty text.
  throw EVaroSOAPFault(ElementText(ChildByLocalName(fault, "faultcode")) + "\r\n" +
                       ElementText(ChildByLocalName(fault, "faultstring")));
}

void TVaroSOAPReader::ReadObject(pugi::xml_node node, TRemotable& object) {
  // The namespace cache is reset first when node belongs to a different document than the last
  // call.
  useDocumentOf(node);
  readObject(node, object, 0);
}

Variant TVaroSOAPReader::ReadVariant(pugi::xml_node element) {
  useDocumentOf(element);
  return readValue(element, 0);
}

// What the reader found out about namespaces holds for the reader's own document until the
// next ReadMethod; for any other document only during the call, as it may change after it.
void TVaroSOAPReader::useDocumentOf(pugi::xml_node node) {
  // The cache is kept only when the node is in the same document as last time and that document is
  // the reader's own fXml.
  const void* document = node.root().internal_object();
  if (document == fXsiDocument && document == fXml.internal_object()) return;
  fXsiDocument = document;
  fXsiScopeOf.clear();
  // Scope 0 is an empty prefix list, the starting scope for elements with no cached ancestor.
  fXsiScopes.assign(1, {});
}

// The prefixes bound to the schema instance namespace at the element. Each element is resolved
// once, from its nearest resolved ancestor: looking up the prefixes of the attributes one by one
// up the ancestors would take a document's attribute count squared when a reply piles
// attributes on a value or on an ancestor of many values.
const std::vector<std::string_view>& TVaroSOAPReader::xsiPrefixes(pugi::xml_node element) {
  // Walks up, collecting uncached elements, until the first cached ancestor; if none is found, the
  // walk starts from scope 0.
  std::vector<pugi::xml_node> unresolved;
  uint32_t scope = 0;
  for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent()) {
    const auto known = fXsiScopeOf.find(n.internal_object());
    if (known != fXsiScopeOf.end()) {
      scope = known->second;
      break;
    }
    unresolved.push_back(n);
  }
  // Resolves from the top down, so each element builds on its parent's scope. Once a scope is
  // refused, every element below it is cached as refused.
  for (auto n = unresolved.rbegin(); n != unresolved.rend(); ++n) {
    if (scope != kXsiRefused) scope = xsiScope(*n, scope);
    fXsiScopeOf.emplace(n->internal_object(), scope);
  }
  // Throws only after caching, so later lookups in the same subtree throw too.
  if (scope == kXsiRefused) throw EXsiPrefixLimit();
  // The reference points into fXsiScopes and is invalidated by the push_back in a later xsiScope
  // call.
  return fXsiScopes[scope];
}

// The scope at an element from its parent's: each prefix the element declares is bound to the
// schema instance namespace or no longer; of two declarations of one prefix the first counts.
uint32_t TVaroSOAPReader::xsiScope(pugi::xml_node element, uint32_t parentScope) {
  // Remembers prefixes already seen here, so a second declaration of the same prefix is ignored.
  std::unordered_set<std::string_view> declared;
  std::vector<std::string_view> bound;
  std::vector<std::string_view> prefixes;
  bool changed = false;
  for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    if (!name.starts_with("xmlns:")) continue;
    const std::string_view prefix = name.substr(6);
    if (!declared.insert(prefix).second) continue;
    // The parent's list is copied only when the element declares a prefix, so most elements share
    // their parent's scope index.
    if (!changed) {
      prefixes = fXsiScopes[parentScope];
      changed = true;
    }
    // A prefix declared with kXsiNs is bound; one declared with any other namespace loses its
    // binding.
    if (kXsiNs == a.value()) {
      bound.push_back(prefix);
    } else {
      std::erase(prefixes, prefix);
    }
  }
  if (!changed) return parentScope;
  // New bindings are added after the removals. The ninth distinct prefix makes the scope refused.
  for (const std::string_view prefix : bound) {
    if (std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end()) continue;
    if (prefixes.size() == kMaxXsiPrefixes) return kXsiRefused;
    prefixes.push_back(prefix);
  }
  // An unchanged list reuses the parent's index, so redeclaring the same binding does not grow
  // fXsiScopes.
  if (prefixes == fXsiScopes[parentScope]) return parentScope;
  fXsiScopes.push_back(std::move(prefixes));
  return static_cast<uint32_t>(fXsiScopes.size() - 1);
}

void TVaroSOAPReader::readObject(pugi::xml_node node, TRemotable& object, int depth) {
  // Nesting beyond kMaxObjectDepth refuses the whole message.
  if (depth > kMaxObjectDepth) throw EVaroSOAPConvertError("invalid SOAP request");
  // Every declared property is read in turn from the same node.
  for (const TPublishedProperty* p : object.Class().Properties()) readProperty(node, *p, object, depth);
}

void TVaroSOAPReader::readProperty(pugi::xml_node node, const TPublishedProperty& p, TRemotable& object,
                                   int depth) {
  const std::string& name = p.Name();
  switch (p.Kind()) {
    case TPropertyKind::SubObject: {
      // If no child of that name exists, the sub-object is left as obtain returned it.
      auto* sub = dynamic_cast<TRemotable*>(&p.As<core::TSubObjectAccess>()->obtain(object));
      if (sub == nullptr) throw EVaroError("invalid property type");
      if (pugi::xml_node child = ChildByLocalName(node, name)) readObject(child, *sub, depth + 1);
      return;
    }
    case TPropertyKind::Collection: {
      const auto* a = p.As<core::TCollectionAccess>();
      // Adds one item for each matching child element, in document order.
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || !SameText(LocalName(c.name()), name)) continue;
        auto* item = dynamic_cast<TRemotable*>(&a->add(object));
        if (item == nullptr) throw EVaroError("invalid property type");
        readObject(c, *item, depth + 1);
      }
      return;
    }
    case TPropertyKind::StringList: {
      std::vector<std::string> list;
      for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && SameText(LocalName(c.name()), name))
          list.push_back(ElementText(c));
      }
      // The list is replaced whole; with no matching elements it becomes empty.
      p.As<core::TStringListAccess>()->set(object, std::move(list));
      return;
    }
    case TPropertyKind::Event:
      return;
    default:
      break;
  }

  // A scalar: the attribute, else the first child element read as a value element.
  bool fromAttribute = false;
  std::string text;
  Variant value;
  // An attribute takes precedence over a child element of the same name.
  if (pugi::xml_attribute a = AttributeByLocalName(node, name)) {
    fromAttribute = true;
    text = a.value();
  } else if (pugi::xml_node child = ChildByLocalName(node, name)) {
    // A bad child value, such as an unparsable number or date, becomes Null. Only the prefix-limit
    // error still aborts the document.
    try {
      value = readValue(child, 0);
    } catch (const EXsiPrefixLimit&) {
      throw;
    } catch (const std::exception&) {
      value = Variant::Null();
    }
  } else {
    return;  // absent: the property keeps its value
  }

  switch (p.Kind()) {
    case TPropertyKind::Integer: {
      const auto* a = p.As<core::TIntegerAccess>();
      int64_t v = 0;
      if (fromAttribute) {
        // A null child value, from an empty or unreadable element, leaves v at 0.
        v = StrToInt64(Trim(text));
      } else if (!value.isEmptyOrNull()) {
        v = value.toInt64();
      }
      a->set(object, v);
      break;
    }
    case TPropertyKind::Boolean: {
      bool v = false;
      if (fromAttribute) {
        v = TrueText(text);
      } else if (value.type() == VT_BOOL) {
        v = value.rawBool();
      } else if (!value.isEmptyOrNull() && !value.isArray()) {
        v = TrueText(value.toString());
      }
      p.As<core::TBooleanAccess>()->set(object, v);
      break;
    }
    case TPropertyKind::Enumeration: {
      const auto* a = p.As<core::TEnumAccess>();
      // A null or array value is looked up as an empty name.
      if (!fromAttribute) text = value.isEmptyOrNull() || value.isArray() ? std::string() : value.toString();
      const int ordinal = a->type->OrdinalOf(Trim(text));
      // A name the enum type does not know refuses the whole message.
      if (ordinal < 0) throw EVaroSOAPConvertError("invalid value \"" + text + "\" of " + a->type->name);
      a->set(object, ordinal);
      break;
    }
    case TPropertyKind::Float: {
      const auto* a = p.As<core::TFloatAccess>();
      double v = 0;
      // Null and arrays give 0, dates keep their raw day count, and other typed values convert.
      // Untyped text is parsed by the property's float kind; an element without xsi:type holding
      // "PT1M" gives 60 for a Duration.
      if (!fromAttribute && (value.isEmptyOrNull() || value.isArray())) {
        v = 0;
      } else if (!fromAttribute && value.type() != VT_BSTR) {
        v = value.type() == VT_DATE ? value.rawDouble() : value.toDouble();
      } else {
        const std::string& t = fromAttribute ? text : value.rawString();
        if (a->type == core::TFloatType::DateTime) {
          v = XmlToDateTime(t);
        } else if (a->type == core::TFloatType::Duration) {
          v = XmlToDuration(t);
        } else {
          v = StrToFloat(Trim(t));
        }
      }
      a->set(object, v);
      break;
    }
    case TPropertyKind::String: {
      std::string v = text;
      // Null and arrays give an empty string; other values convert through toString.
      if (!fromAttribute) v = value.isEmptyOrNull() || value.isArray() ? std::string() : value.toString();
      p.As<core::TStringAccess>()->set(object, std::move(v));
      break;
    }
    case TPropertyKind::Variant:
      // An attribute value always arrives as a string variant.
      p.As<core::TVariantAccess>()->set(object, fromAttribute ? Variant(text) : value);
      break;
    default:
      // Reached for property kinds that have no scalar reading.
      throw EVaroError("invalid property type");
  }
}

// Turns a value element into a Variant. Nesting beyond kMaxValueDepth throws, and readProperty
// turns that into Null.
Variant TVaroSOAPReader::readValue(pugi::xml_node element, int depth) {
  if (depth > kMaxValueDepth) throw EVaroSOAPConvertError("value nested too deeply");
  std::string_view typeName;
  bool nil = false;
  {
    // Used before reading any entry: resolving one may move the scopes.
    const std::vector<std::string_view>& xsi = xsiPrefixes(element);
    // The xsi:type attribute chooses the type. Without it, the element's own local name is tried,
    // so an untyped element named "int" reads as an integer.
    if (pugi::xml_attribute t = XsiAttribute(element, "type", xsi)) {
      typeName = LocalName(t.value());
    } else {
      typeName = LocalName(element.name());
    }
    // Both xsi:nil and xsi:NULL are honoured, and either one being true marks the value nil.
    for (const char* n : {"nil", "NULL"}) {
      if (pugi::xml_attribute a = XsiAttribute(element, n, xsi)) nil = nil || TrueText(a.value());
    }
  }
  const uint16_t vt = XmlTypeToVarType(typeName);
  // Blanks alone are a string's value; for every other type the element is empty.
  const pugi::xml_node first = element.first_child();
  // A blank element has a single text child made only of whitespace.
  const bool blank =
      first && first.type() == pugi::node_pcdata && !first.next_sibling() && Trim(first.value()).empty();
  // An element with no child counts as nil, and so does a blank element of any type but string,
  // unless it has an href attribute.
  if ((!first || (blank && vt != VT_BSTR)) && !element.attribute("href")) nil = true;
  if (nil) {
    // A nil OPCQuality reads as its QualityField attribute, or "good" when that attribute is
    // absent.
    if (typeName == "OPCQuality") {
      pugi::xml_attribute q = element.attribute("QualityField");
      return Variant(q ? std::string(q.value()) : std::string("good"));
    }
    // A nil string reads as an empty string, matching how the writer writes one; any other nil
    // type reads as Null.
    return vt == VT_BSTR ? Variant(std::string()) : Variant::Null();
  }
  if (vt == (VT_ARRAY | VT_UI1)) {
    // The element text is decoded leniently.
    const std::string bytes = Base64DecodeLenient(ElementText(element));
    return Variant::FromBytes(ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  if (vt & VT_ARRAY) {
    // Variant arrays recurse one level deeper for each entry. Typed arrays parse each entry's text
    // by the array's type, and the first failing entry fails the whole value. Non-element children
    // are skipped.
    const auto elementType = static_cast<VarType>(vt & VT_TYPEMASK);
    std::vector<Variant> entries;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (elementType == VT_VARIANT) {
        entries.push_back(readValue(c, depth + 1));
      } else {
        entries.push_back(ParseScalar(elementType, ElementText(c)));
      }
    }
    return Variant::Array(elementType, std::move(entries));
  }
  const std::string text = ElementText(element);
  // An unknown type or anyType keeps the text as a string.
  if (vt == VT_EMPTY || vt == VT_VARIANT) return Variant(text);
  return ParseScalar(vt, text);
}

}  // namespace varo::xmlda
