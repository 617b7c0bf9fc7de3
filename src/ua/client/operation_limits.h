// SPDX-License-Identifier: MPL-2.0
// Operation limits of a server (Server.ServerCapabilities.OperationLimits) and, for each
// service whose request lists operations, where those operations and their results live.
// TuaServiceCall uses the table to split a request the server would refuse as too large into
// several and to merge their results in order (ua/client/split_call.h).
#pragma once

#include <cstdint>
#include <vector>

#include "ua/encoding/service_types.h"

namespace varo::ua {

inline constexpr uaStatusCode uaBadTooManyOperations = 0x80100000u;

// The limits the client keeps per server; 0 means none (one request).
enum TuaOperationKind : int {
  okRead = 0,
  okWrite,
  okBrowse,
  okMethodCall,
  okMonitoredItems,  // CreateMonitoredItems, SetMonitoringMode, DeleteMonitoredItems
  okCount
};

struct TuaOperationLimits {
  uint32_t MaxNodesPerRead = 0;
  uint32_t MaxNodesPerWrite = 0;
  uint32_t MaxNodesPerBrowse = 0;
  uint32_t MaxNodesPerMethodCall = 0;
  uint32_t MaxMonitoredItemsPerCall = 0;

  uint32_t Get(TuaOperationKind aKind) const;
  void Set(TuaOperationKind aKind, uint32_t aValue);
  bool operator==(const TuaOperationLimits&) const = default;
};

// The namespace-0 variables the limits are read from, in the order of TuaOperationKind.
inline constexpr uint32_t uaOperationLimitNodes[okCount] = {
    11705,  // MaxNodesPerRead
    11707,  // MaxNodesPerWrite
    11710,  // MaxNodesPerBrowse
    11709,  // MaxNodesPerMethodCall
    11714,  // MaxMonitoredItemsPerCall
};

// The service result of a response or ServiceFault; BadUnknownResponse for anything else.
uaStatusCode uaServiceResultOf(const TuaObj& aObj);

// Splitting table: kSplit says whether a request may be split; Items gives its operations,
// Results and Diagnostics the answers of a response, one per operation.
template <class TReq>
struct TuaOperationSplit {
  static constexpr bool kSplit = false;
};

#define VARO_UA_SPLIT(Req, Resp, Field, Kind)                                       \
  template <>                                                                       \
  struct TuaOperationSplit<Req> {                                                   \
    static constexpr bool kSplit = true;                                            \
    static constexpr TuaOperationKind kKind = Kind;                                 \
    static auto& Items(Req& aRequest) { return aRequest.Field; }                    \
    static auto& Results(Resp& aResponse) { return aResponse.Results; }             \
    static auto& Diagnostics(Resp& aResponse) { return aResponse.DiagnosticInfos; } \
  };
VARO_UA_SPLIT(uaReadRequest, uaReadResponse, NodesToRead, okRead)
VARO_UA_SPLIT(uaWriteRequest, uaWriteResponse, NodesToWrite, okWrite)
VARO_UA_SPLIT(uaBrowseRequest, uaBrowseResponse, NodesToBrowse, okBrowse)
VARO_UA_SPLIT(uaCallRequest, uaCallResponse, MethodsToCall, okMethodCall)
VARO_UA_SPLIT(uaCreateMonitoredItemsRequest, uaCreateMonitoredItemsResponse, ItemsToCreate, okMonitoredItems)
VARO_UA_SPLIT(uaModifyMonitoredItemsRequest, uaModifyMonitoredItemsResponse, ItemsToModify, okMonitoredItems)
VARO_UA_SPLIT(uaSetMonitoringModeRequest, uaSetMonitoringModeResponse, MonitoredItemIds, okMonitoredItems)
VARO_UA_SPLIT(uaDeleteMonitoredItemsRequest, uaDeleteMonitoredItemsResponse, MonitoredItemIds,
              okMonitoredItems)
#undef VARO_UA_SPLIT

// The parts of aCount operations under aLimit (0: no limit): [begin, end) ranges in order.
std::vector<std::pair<size_t, size_t>> uaSplitRanges(size_t aCount, uint32_t aLimit);

// A copy of one operation of a request, for a part sent later.
inline uint32_t uaCopyOperation(uint32_t aValue) {
  return aValue;
}
template <class T>
std::unique_ptr<T> uaCopyOperation(const std::unique_ptr<T>& aValue) {
  if (!aValue) return nullptr;
  std::unique_ptr<TuaObj> c = aValue->Clone();
  return std::unique_ptr<T>(static_cast<T*>(c.release()));
}

}  // namespace varo::ua
