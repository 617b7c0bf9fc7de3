// SPDX-License-Identifier: MPL-2.0
#include "core/opc_errors.h"

namespace varo::core {

namespace {

// One row of the code tables: a result code with its symbolic name and its message. The views
// point at string literals, so both tables are constant and need no allocation. kNames rows leave
// text empty and are used only for their names.
struct TOPCError {
  // The result code compared by Find and returned by OPCErrorFromName.
  uint32_t code;
  // Compared by exact byte equality in OPCErrorFromName and returned by OPCErrorName.
  std::string_view name;
  // Returned by OPCErrorText. It is empty in every kNames row and in two E_RANGE rows of kErrors.
  std::string_view text;
};

// Ordered by code.
constexpr TOPCError kErrors[] = {
    {0x0004000D, "S_UNSUPPORTEDRATE",
     "The server does not support the requested data rate"
     "\r\n"
     "but will use the closest available rate."},
    {0x0004000E, "S_CLAMP", "A value passed to WRITE was accepted but the output was clamped."},
    {0x0004000F, "S_INUSE",
     "The operation cannot be completed because the"
     "\r\n"
     "object still has references that exist."},
    {0x00040200, "S_ALREADYACKED", "The condition has already been acknowleged."},
    {0x00040201, "S_INVALIDBUFFERTIME", "The buffer time parameter was invalid."},
    {0x00040202, "S_INVALIDMAXSIZE", "The max size parameter was invalid."},
    {0x00040203, "S_INVALIDKEEPALIVETIME", "The KeepAliveTime parameter was invalid."},
    {0x00040303, "S_LOW_AUTHN_LEVEL", "OPC Security: Server expected higher level of package privacy."},
    {0x00040404, "S_DATAQUEUEOVERFLOW",
     "Not every detected change has been returned since the server's buffer reached its limit and had to "
     "purge out the oldest data."},
    {0x40041002, "S_NODATA", "There is no data within the specified parameter."},
    {0x40041003, "S_MOREDATA", "There is more data satisfying the query than was returned."},
    {0x40041005, "S_CURRENTVALUE",
     "The server only returns current values for the requested item attributes."},
    {0x40041006, "S_EXTRADATA", "Additional data satisfying the query was found."},
    {0x4004100E, "S_INSERTED", "The requested insert occured."},
    {0x4004100F, "S_REPLACED", "The requested replace occured."},
    {0x80020005, "E_RANGE", ""},
    {0x8002000A, "E_RANGE", ""},
    {0x80041007, "W_NOFILTER", "The server does not support this filter."},
    {0xC0040001, "E_INVALIDHANDLE", "The value of the handle is invalid."},
    {0xC0040004, "E_BADTYPE",
     "The server cannot convert the data between the"
     "\r\n"
     "requested data type and the canonical data"},
    {0xC0040005, "E_PUBLIC", "The requested operation cannot be done on a public group."},
    {0xC0040006, "E_BADRIGHTS", "The Items AccessRights do not allow the operation."},
    {0xC0040007, "E_UNKNOWNITEMNAME", "The item is no longer available in the server address space."},
    {0xC0040008, "E_INVALIDITEMNAME", "The item definition doesn't conform to the server's syntax."},
    {0xC0040009, "E_INVALIDFILTER", "The filter string was not valid"},
    {0xC004000A, "E_INVALIDITEMPATH", "The item's access path is not known to the server."},
    {0xC004000B, "E_RANGE", "The value was out of range."},
    {0xC004000C, "E_DUPLICATENAME", "Duplicate name not allowed."},
    {0xC0040010, "E_INVALIDCONFIGFILE", "The server's configuration file is an invalid format."},
    {0xC0040011, "E_NOTFOUND", "The server could not locate the requested object."},
    {0xC0040203, "E_INVALIDPID", "The server does not recognise the passed property ID."},
    {0xC0040204, "E_INVALIDTIME", "invalid time format."},
    {0xC0040205, "E_BUSY", "A refresh is currently in progress."},
    {0xC0040206, "E_NOINFO", "Information is not available."},
    {0xC0040301, "E_PRIVATE_ACTIVE",
     "OPC Security: A session using private OPC credentials is already active."},
    {0xC0040302, "E_LOW_IMPERS_LEVEL",
     "OPC Security: Server requires higher impersonation level to access secured data."},
    {0xC0040400, "E_DEADBANDNOTSET", "The item deadband has not been set for this item."},
    {0xC0040401, "E_DEADBANDNOTSUPPORTED", "The item does not support deadband."},
    {0xC0040402, "E_NOBUFFERING",
     "The server does not support buffering of data items that are collected at a faster rate than the group "
     "update rate."},
    {0xC0040403, "E_INVALIDCONTINUATIONPOINT", "The continuation point is not valid."},
    {0xC0040405, "E_RATENOTSET", "There is no sampling rate set for the specified item."},
    {0xC0040406, "E_NOTSUPPORTED", "The server does not support writing of quality and/or timestamp."},
    {0xC0040407, "E_STALEVALUE", "The value is time stamped older than the requested maximum age."},
    {0xC0040408, "E_WRITEONLY", "The item is write only and cannot be read or returned in a Write response"},
    {0xC0040409, "E_READONLY", "The value is read only and may not be written to"},
    {0xC0041001, "E_MAXEXCEEDED", "The maximum number of values requested exceeds the server's limit."},
    {0xC0041004, "E_INVALIDAGGREGATE", "The aggregate requested is not valid."},
    {0xC0041008, "E_UNKNOWNATTRID", "The server does not support this attribute."},
    {0xC0041009, "E_NOT_AVAIL", "The requested aggregate is not available for the specified item."},
    {0xC004100A, "E_INVALIDDATATYPE", "The supplied value for the attribute is not a correct data type."},
    {0xC004100B, "E_DATAEXISTS", "Unable to insert - data already present."},
    {0xC004100C, "E_INVALIDATTRID", "The supplied attribute ID is not valid."},
    {0xC004100D, "E_NODATAEXISTS", "The server has no value for the specified time and item ID."},
};

// Result names in the order they are compared; where two names share a code the first wins.
constexpr TOPCError kNames[] = {
    {0xC0040001, "E_INVALIDHANDLE", {}},
    {0xC0040004, "E_BADTYPE", {}},
    {0xC0040005, "E_PUBLIC", {}},
    {0xC0040006, "E_BADRIGHTS", {}},
    {0xC0040007, "E_UNKNOWNITEMID", {}},
    {0xC0040008, "E_INVALIDITEMID", {}},
    {0xC0040007, "E_UNKNOWNITEMNAME", {}},
    {0xC0040008, "E_INVALIDITEMNAME", {}},
    {0xC0040009, "E_INVALIDFILTER", {}},
    {0xC004000A, "E_UNKNOWNPATH", {}},
    {0xC004000A, "E_INVALIDITEMPATH", {}},
    {0xC004000B, "E_RANGE", {}},
    {0xC004000C, "E_DUPLICATENAME", {}},
    {0x0004000D, "S_UNSUPPORTEDRATE", {}},
    {0x0004000E, "S_CLAMP", {}},
    {0x0004000F, "S_INUSE", {}},
    {0xC0040010, "E_INVALIDCONFIGFILE", {}},
    {0xC0040011, "E_NOTFOUND", {}},
    {0xC0040203, "E_INVALIDPID", {}},
    {0x00040200, "S_ALREADYACKED", {}},
    {0x00040201, "S_INVALIDBUFFERTIME", {}},
    {0x00040202, "S_INVALIDMAXSIZE", {}},
    {0xC0040203, "E_INVALIDBRANCHNAME", {}},
    {0xC0040204, "E_INVALIDTIME", {}},
    {0xC0040205, "E_BUSY", {}},
    {0xC0040407, "E_STALEVALUE", {}},
    {0xC0040406, "E_NOTSUPPORTED", {}},
    {0x00040203, "S_INVALIDKEEPALIVETIME", {}},
    {0xC0041001, "E_MAXEXCEEDED", {}},
    {0x40041002, "S_NODATA", {}},
    {0x40041003, "S_MOREDATA", {}},
    {0xC0041004, "E_INVALIDAGGREGATE", {}},
    {0x40041005, "S_CURRENTVALUE", {}},
    {0x40041006, "S_EXTRADATA", {}},
    {0x80041007, "W_NOFILTER", {}},
    {0xC0041008, "E_UNKNOWNATTRID", {}},
    {0xC0041009, "E_NOT_AVAIL", {}},
    {0xC004100A, "E_INVALIDDATATYPE", {}},
    {0xC004100B, "E_DATAEXISTS", {}},
    {0xC004100C, "E_INVALIDATTRID", {}},
    {0xC004100D, "E_NODATAEXISTS", {}},
    {0x4004100E, "S_INSERTED", {}},
    {0x4004100F, "S_REPLACED", {}},
    {0xC0040301, "E_PRIVATE_ACTIVE", {}},
    {0xC0040302, "E_LOW_IMPERS_LEVEL", {}},
    {0x00040303, "S_LOW_AUTHN_LEVEL", {}},
    {0xC0040400, "E_DEADBANDNOTSET", {}},
    {0xC0040401, "E_DEADBANDNOTSUPPORTED", {}},
    {0xC0040402, "E_NOBUFFERING", {}},
    {0xC0040403, "E_INVALIDCONTINUATIONPOINT", {}},
    {0x00040404, "S_DATAQUEUEOVERFLOW", {}},
    {0xC0040405, "E_RATENOTSET", {}},
    {0xC0040408, "E_WRITEONLY", {}},
    {0xC0040007, "E_UNKNOWN_ITEM_NAME", {}},
    {0xC0040409, "E_READONLY", {}},
    {0xC0040206, "E_NOINFO", {}},
};

// Linear scan of kErrors for the row with the code; every code appears there once, so the row is
// unique. kNames is not searched, so names listed only there, such as E_UNKNOWNITEMID, are never
// returned by code.
const TOPCError* Find(uint32_t aCode) {
  for (const TOPCError& e : kErrors) {
    // The address returned points into the static array and stays valid for the whole program.
    if (e.code == aCode) return &e;
  }
  // Null tells the callers the code is not listed, and each caller maps it to its own default.
  return nullptr;
}

}  // namespace

// Unknown codes and the two E_RANGE rows with an empty message both give an empty string. Some
// messages hold CR LF breaks, for example that of 0x0004000D.
std::string OPCErrorText(uint32_t aCode) {
  const TOPCError* e = Find(aCode);
  return e ? std::string(e->text) : std::string();
}

// Returns the name from kErrors, or E_UNKNOWN for a code not listed. Where kErrors and kNames
// differ, a name does not read back to its code: OPCErrorName(0x80020005) is E_RANGE, but
// OPCErrorFromName("E_RANGE") is 0xC004000B, the only E_RANGE row in kNames.
std::string OPCErrorName(uint32_t aCode) {
  const TOPCError* e = Find(aCode);
  return e ? std::string(e->name) : std::string("E_UNKNOWN");
}

// Matches the name exactly, with case, against kNames in table order. E_UNKNOWNITEMID,
// E_UNKNOWNITEMNAME and E_UNKNOWN_ITEM_NAME all give 0xC0040007, while OPCErrorName(0xC0040007)
// gives E_UNKNOWNITEMNAME.
uint32_t OPCErrorFromName(std::string_view aName) {
  // An empty name gives 0, which is in neither table.
  if (aName.empty()) return 0;
  // Each name appears once in kNames, so at most one row matches. Distinct names may still share a
  // code, as E_INVALIDPID and E_INVALIDBRANCHNAME do with 0xC0040203.
  for (const TOPCError& e : kNames) {
    if (e.name == aName) return e.code;
  }
  // Any other unmatched name gives 1. This includes E_UNKNOWN, the name OPCErrorName returns for
  // an unlisted code, so an unknown code does not read back to itself.
  return 1;
}

}  // namespace varo::core
