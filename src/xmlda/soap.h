// SPDX-License-Identifier: MPL-2.0
// The SOAP 1.1 serializer of the XML-DA link: a writer that turns a message object into a
// request document and a reader that turns a response document back into a message object.
//
// Message objects derive from TRemotable and describe their content with published properties
// (core/published.h): a property declared not stored becomes an XML attribute, every other one
// a child element, in declaration order (base class first), named like the property.
//
// Date-time properties and values hold local time. The text form carries the offset from UTC
// that the local time zone had at that date (standard or daylight saving time), so a time
// stamp of the other half of the year is written with its own offset.
//
// Writer, reader and documents are made per call and used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "core/published.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "platform/variant.h"

namespace varo::xmlda {

inline constexpr std::string_view kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";

// A SOAP fault in a response: faultcode, "\r\n", faultstring.
class EVaroSOAPFault : public EVaroError {
 public:
  using EVaroError::EVaroError;
};
// A response that is not a SOAP message.
class EVaroSOAPConvertError : public EVaroError {
 public:
  using EVaroError::EVaroError;
};
// A malformed date, time or duration text.
class EVaroDateTimeException : public EVaroError {
 public:
  using EVaroError::EVaroError;
};
// A transport failure of a SOAP call.
class EVaroSOAPConnect : public EVaroError {
 public:
  using EVaroError::EVaroError;
};

// Base of every message object.
class TRemotable : public core::TPublished {
 public:
  // When set, the writer writes nothing for the object.
  bool SkipObject = false;
};

// Date-time text of a local time: "YYYY-MM-DDThh:mm:ss.zzz+hh:mm" with the offset in force at
// that date, "Z" when it is zero. A value that cannot be decoded is written as the zero
// date-time.
std::string DateTimeToXml(TDateTime local);
// Parses a date-time text to local time; text without an offset is UTC. Raises
// EVaroDateTimeException "invalid date string: %s", "invalid time string: %s" or
// "invalid time offset".
TDateTime XmlToDateTime(std::string_view text);
// Duration text "P[nD][T[nH][nM][n[.f]S]]" of a number of seconds, and back. Reading raises
// EVaroDateTimeException "invalid duration string: %s".
std::string DurationToXml(double seconds);
double XmlToDuration(std::string_view text);

// The XML Schema type name of a variant type ("int", "string", ...); empty when it has none.
std::string_view XmlTypeName(uint16_t vt);
// True when a value element carries the value with its type: a scalar whose variant type has
// an XML Schema name (not VT_VARIANT), a byte array, or an array whose element type has one.
// Anything else is written as xsi:nil, which an item's Value element does not allow.
bool XmlHasValueType(const Variant& value);
// The variant type of an XML Schema type name (a prefix up to ":" is dropped), with date, time
// and long, anyType as VT_VARIANT, base64Binary as a byte array, duration as a string, and
// "ArrayOf" + name as an array. VT_EMPTY when the name is unknown.
uint16_t XmlTypeToVarType(std::string_view name);

// The local name of an element or attribute (after the prefix).
std::string_view LocalName(const char* name);
// The namespace URI of an element, from the xmlns declarations in scope.
std::string NamespaceOf(pugi::xml_node node);

class TVaroSOAPWriter {
 public:
  TVaroSOAPWriter() = default;
  virtual ~TVaroSOAPWriter() = default;
  TVaroSOAPWriter(const TVaroSOAPWriter&) = delete;
  TVaroSOAPWriter& operator=(const TVaroSOAPWriter&) = delete;

  // Starts a new document: envelope, body, and the method element in namespace aNamespace
  // (declared as its default namespace). Sets the SOAP action to namespace + method name.
  pugi::xml_node MakeSOAPMethod(const std::string& method, const std::string& ns);
  // Writes the object's published properties into aNode's new child element (named aName, or
  // by the object's class when aName is empty), or into the method element when aNode is
  // empty. Nothing when the object has SkipObject set.
  void WriteObject(const std::string& name, pugi::xml_node node, const TRemotable& object);
  // The document as UTF-8 text, without added white space.
  std::string MethodToStream() const;

  pugi::xml_document& XML() { return fXml; }
  pugi::xml_node ActualNode() const { return fActualNode; }
  const std::string& SoapAction() const { return fSoapAction; }
  bool WriteEmptyVar() const { return fWriteEmptyVariant; }
  void SetWriteEmptyVar(bool v) { fWriteEmptyVariant = v; }
  bool NoEmpty() const { return fNoEmpty; }
  void SetNoEmpty(bool v) { fNoEmpty = v; }

  // A value element named aName for the variant (xsi:type, arrays, Base64, nil).
  void WriteVariant(pugi::xml_node node, const std::string& name, const Variant& value);

 protected:
  // Writes a string as attribute or element; with checkZero an empty value is omitted (unless
  // NoEmpty is cleared) and the value of one double-quote character is written empty.
  virtual void WriteString(pugi::xml_node node, const std::string& name, const std::string& value,
                           bool attribute, bool checkZero);
  // Writes an enumeration value by its identifier.
  virtual void WriteEnum(pugi::xml_node node, const core::TPublishedProperty& property,
                         const core::TEnumType& type, int value, bool attribute);

 private:
  void writeProperty(pugi::xml_node node, const core::TPublishedProperty& p, const TRemotable& object);
  void writeValueElement(pugi::xml_node element, const Variant& value, bool withType, int depth);

  pugi::xml_document fXml;
  pugi::xml_node fActualNode;
  std::string fNameSpace;
  std::string fSoapAction;
  bool fNoEmpty = true;
  bool fWriteEmptyVariant = true;
};

class TVaroSOAPReader {
 public:
  TVaroSOAPReader() = default;
  virtual ~TVaroSOAPReader() = default;
  TVaroSOAPReader(const TVaroSOAPReader&) = delete;
  TVaroSOAPReader& operator=(const TVaroSOAPReader&) = delete;

  // Loads a response and returns the single element of its body; methodName gets its local
  // name in lower case, ns its namespace URI. Raises EVaroSOAPConvertError "invalid SOAP
  // request" for anything but an envelope whose body holds exactly one element, and
  // EVaroSOAPFault for a fault.
  pugi::xml_node ReadMethod(std::string_view response, std::string& methodName, std::string& ns);
  // Fills the object's published properties from the element.
  void ReadObject(pugi::xml_node node, TRemotable& object);
  // A value element as a variant (null for nil, arrays with their entries). Raises on
  // malformed numbers and dates.
  Variant ReadVariant(pugi::xml_node element);

  // The loaded document. The reader remembers namespace declarations of it until the next
  // ReadMethod, so it must not be changed in between.
  pugi::xml_document& XML() { return fXml; }
  pugi::xml_node BodyNode() const { return fBodyNode; }

 protected:
  [[noreturn]] virtual void RaiseFault(pugi::xml_node fault);

 private:
  void readProperty(pugi::xml_node node, const core::TPublishedProperty& p, TRemotable& object, int depth);
  void readObject(pugi::xml_node node, TRemotable& object, int depth);
  Variant readValue(pugi::xml_node element, int depth);
  void useDocumentOf(pugi::xml_node node);
  const std::vector<std::string_view>& xsiPrefixes(pugi::xml_node element);
  uint32_t xsiScope(pugi::xml_node element, uint32_t parentScope);

  pugi::xml_document fXml;
  pugi::xml_node fBodyNode;
  // The prefixes bound to the schema instance namespace in scope at an element: an index into
  // fXsiScopes per element resolved so far (kXsiRefused when there are too many), all of the
  // document fXsiDocument. Prefixes point into the document's attribute names.
  const void* fXsiDocument = nullptr;
  std::unordered_map<const void*, uint32_t> fXsiScopeOf;
  std::vector<std::vector<std::string_view>> fXsiScopes;
};

}  // namespace varo::xmlda
