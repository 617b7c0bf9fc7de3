// SPDX-License-Identifier: MPL-2.0
// How varo-ua prints the values it reads: one line per value, date-times in ISO 8601 UTC,
// structures decoded with the type table of the stack.
#pragma once

#include <string>
#include <string_view>

#include "platform/datetime.h"
#include "ua/encoding/builtin_types.h"

namespace varo::tool {

// "YYYY-MM-DDThh:mm:ss.zzzZ"; empty for the null date-time; the day count for a value outside
// the years the text covers.
std::string DateTimeText(TDateTime aUtc);

// The text with \\, \t, \r, \n and \0 for a backslash, tab, carriage return, line feed and
// NUL, \xNN for the other C0 controls and DEL, \u00NN for the C1 controls and U+FFFD for
// invalid UTF-8: a text of a server printed as a field of a tab-separated line stays in its
// field and on its line, and cannot send escape sequences to the terminal.
std::string EscapedText(std::string_view aText);

// The value's text, on one line:
//   DateTime         ISO 8601 UTC (DateTimeText)
//   ExtensionObject  StructureText
//   DataValue        the text of its value
//   Variant          the text of the variant it holds
//   arrays           "[a | b | c]", element by element
//   the other types  their usual text (numbers, strings, node ids, ...), escaped as
//                    EscapedText does
std::string ValueText(const ua::uaVariant& aValue);

// A structure the type table knows, with its fields:
//   ServerStatusDataType {StartTime: 2026-12-13T03:22:25.447Z, ..., State: Running,
//                         BuildInfo: {ProductUri: "urn:...", ...}, SecondsTillShutdown: 0, ...}
// Strings and texts in a structure are quoted, with \" and the escapes of EscapedText. An XML
// body is escaped as EscapedText does. Any other structure (an unknown type id, a body
// that does not decode as its type, an XML body, too deep a nesting) prints as its type id and
// its body: "ExtensionObject(ns=2;i=5001) 0x0A0B0C". Empty for an extension object without type
// and body.
std::string StructureText(const ua::uaExtensionObject& aObject);

// A service message body of the type with binary encoding id aObjNo, in the form of
// StructureText. Raises EuaDecodeError when the body does not decode as that type.
std::string MessageText(int32_t aObjNo, ByteSpan aBody);

}  // namespace varo::tool
