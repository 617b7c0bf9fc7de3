// SPDX-License-Identifier: MPL-2.0
// The classic OPC error table: result code, symbolic name (as OPC XML-DA reports results) and
// readable text of the Data Access, Alarms and Events, Historical Data Access and Security
// errors. The XML-DA and COM links use it; the UA link has its own status-code texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varo::core {

// The text of a code; empty for a code without text or not in the table. Line breaks are
// CR LF.
std::string OPCErrorText(uint32_t aCode);
// The name of a code; "E_UNKNOWN" for a code not in the table.
std::string OPCErrorName(uint32_t aCode);
// The code of a result name (exact, case-sensitive comparison, no trimming): 0 for an empty
// name, 1 for a name that is not known. Besides the table's names it accepts E_UNKNOWNITEMID,
// E_INVALIDITEMID, E_UNKNOWNPATH, E_INVALIDBRANCHNAME and E_UNKNOWN_ITEM_NAME; "E_RANGE" gives
// 0xC004000B.
uint32_t OPCErrorFromName(std::string_view aName);

}  // namespace varo::core
