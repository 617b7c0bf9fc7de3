// SPDX-License-Identifier: MPL-2.0
#include "ua/client/operation_limits.h"

#include <algorithm>
#include <cstdint>

#include "ua/client/ua_client.h"

namespace varo::ua {

// Each kind maps to its own field. okCount, or any value outside the enum, gives 0, which callers
// read as no limit.
uint32_t TuaOperationLimits::Get(TuaOperationKind aKind) const {
  switch (aKind) {
    case okRead:
      return MaxNodesPerRead;
    case okWrite:
      return MaxNodesPerWrite;
    case okBrowse:
      return MaxNodesPerBrowse;
    case okMethodCall:
      return MaxNodesPerMethodCall;
    case okMonitoredItems:
      return MaxMonitoredItemsPerCall;
    case okCount:
      break;
  }
  return 0;
}

// okCount, or any value outside the enum, changes no field, so Set(okCount, x) has no effect.
void TuaOperationLimits::Set(TuaOperationKind aKind, uint32_t aValue) {
  switch (aKind) {
    case okRead:
      MaxNodesPerRead = aValue;
      break;
    case okWrite:
      MaxNodesPerWrite = aValue;
      break;
    case okBrowse:
      MaxNodesPerBrowse = aValue;
      break;
    case okMethodCall:
      MaxNodesPerMethodCall = aValue;
      break;
    case okMonitoredItems:
      MaxMonitoredItemsPerCall = aValue;
      break;
    case okCount:
      break;
  }
}

// Only a TuaResponseObj that has a response header yields its ServiceResult. Any other object, or
// a response without a header, gives uaBadUnknownResponse.
uaStatusCode uaServiceResultOf(const TuaObj& aObj) {
  if (auto* r = dynamic_cast<const TuaResponseObj*>(&aObj)) {
    if (const uaResponseHeader* h = r->GetResponseHeader()) return h->ServiceResult;
  }
  return uaBadUnknownResponse;
}

// A limit of 0, or one above aCount, makes a single range. Example: aCount 10, aLimit 4 gives
// [0,4), [4,8), [8,10); aLimit 0 gives [0,10).
std::vector<std::pair<size_t, size_t>> uaSplitRanges(size_t aCount, uint32_t aLimit) {
  std::vector<std::pair<size_t, size_t>> ranges;
  const size_t size = aLimit == 0 || aLimit > aCount ? aCount : aLimit;
  // With aCount 0 the loop would yield no range at all, so one empty range keeps exactly one
  // request going out.
  if (size == 0) return {{0, 0}};  // an empty request goes out as it is
  for (size_t pos = 0; pos < aCount; pos += size) ranges.emplace_back(pos, std::min(aCount, pos + size));
  return ranges;
}

TuaOperationLimits TVaroUAClient::OperationLimits() const {
  TuaOperationLimits limits;
  // Each kind is loaded on its own atomic, so a change made meanwhile by another thread may show
  // in some kinds and not in others.
  for (int k = 0; k < okCount; ++k) limits.Set(TuaOperationKind(k), fOperationLimits[k].load());
  return limits;
}

void TVaroUAClient::SetOperationLimits(const TuaOperationLimits& aLimits) {
  for (int k = 0; k < okCount; ++k) fOperationLimits[k].store(aLimits.Get(TuaOperationKind(k)));
}

// The limit only ever goes down, and never below 1. compare_exchange_weak reloads cur when it
// fails, so the test is repeated against the newest value. Example: cur 0 (none) and aValue 500
// gives 500; cur 200 and aValue 500 keeps 200.
void TVaroUAClient::LowerOperationLimit(TuaOperationKind aKind, uint32_t aValue) {
  if (aValue < 1) aValue = 1;
  uint32_t cur = fOperationLimits[aKind].load();
  while ((cur == 0 || cur > aValue) && !fOperationLimits[aKind].compare_exchange_weak(cur, aValue)) {
  }
}

void TVaroUAClient::ReadOperationLimits() {
  // The limits are cleared first, so any early return below leaves no limits in force.
  SetOperationLimits({});
  if (fSessionLess) return;  // a Read needs a session; servers drop the channel for one without
  TuaOperationLimits limits;
  try {
    uaRead call(this);
    for (uint32_t node : uaOperationLimitNodes) {
      auto id = std::make_unique<uaReadValueId>();
      id->NodeId = std::make_unique<uaNodeId>(node, 0);
      id->AttributeId = 13;  // Value
      call.Request->NodesToRead.push_back(std::move(id));
    }
    // Not worth a long wait on the connect path: a server that does not answer soon is
    // treated as one without limits.
    const int timeout = Timeout() > 0 ? Timeout() : kDefaultTimeoutMs;
    call.RunSync(std::min(timeout, 5000));
    // The results must match okCount one for one, because result k is read as the limit of kind k.
    if (!call.Response || call.Response->Results.size() != okCount) return;
    for (int k = 0; k < okCount; ++k) {
      const uaDataValue* v = call.Response->Results[k].get();
      // A failed or empty result keeps 0 for that kind.
      if (!v || v->StatusCode != 0 || !v->Value) continue;
      // UInt32 by the type definition; some servers send another integer type.
      uint64_t value = 0;
      if (const auto* u = v->Value->GetIf<uint32_t>()) {
        value = *u;
      } else if (const auto* i = v->Value->GetIf<int32_t>()) {
        // A zero or negative Int32 counts as no limit.
        value = *i > 0 ? static_cast<uint64_t>(*i) : 0;
      } else if (const auto* u16 = v->Value->GetIf<uint16_t>()) {
        value = *u16;
      } else if (const auto* u64 = v->Value->GetIf<uint64_t>()) {
        value = *u64;
      }
      limits.Set(TuaOperationKind(k), static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)));
    }
  } catch (const std::exception& e) {
    Log(0, 5, std::string("Operation limits not read: ") + e.what());
    return;
  }
  // The limits are stored only after every result was read, so a thrown exception leaves all of
  // them at 0.
  SetOperationLimits(limits);
}

}  // namespace varo::ua
