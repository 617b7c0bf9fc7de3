// SPDX-License-Identifier: MPL-2.0
// Split requests of TuaServiceCall (included at the end of ua_client.h): a request that lists
// more operations than the server takes in one call goes out in parts, and the parts'
// results and diagnostic infos are merged in order into one response.
#pragma once

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include "ua/client/ua_client.h"

namespace varo::ua {

// Appends the results of the part aPart (aCount operations) to aMerged, keeping the
// diagnostic infos aligned with the results (null where a part had none). A part with the
// wrong number of results is not merged and false returned: the merged response then has
// fewer results than operations, which callers check, instead of results that no longer
// match their operations.
template <class TReq, class TResp>
bool uaMergePart(std::unique_ptr<TResp>& aMerged, std::unique_ptr<TResp> aPart, size_t aCount, bool aOnly) {
  using S = TuaOperationSplit<TReq>;
  auto& results = S::Results(*aPart);
  auto& diagnostics = S::Diagnostics(*aPart);
  if (aOnly) {  // a request that went out whole: the server's answer as it came
    aMerged = std::move(aPart);
    return true;
  }
  if (results.size() != aCount) {
    if (!aMerged) {
      aMerged = std::move(aPart);
      S::Results(*aMerged).clear();
      S::Diagnostics(*aMerged).clear();
    }
    return false;
  }
  if (!aMerged) {
    if (!diagnostics.empty()) diagnostics.resize(results.size());
    aMerged = std::move(aPart);
    return true;
  }
  auto& mergedResults = S::Results(*aMerged);
  auto& mergedDiagnostics = S::Diagnostics(*aMerged);
  if (!diagnostics.empty() && mergedDiagnostics.empty()) mergedDiagnostics.resize(mergedResults.size());
  if (!mergedDiagnostics.empty()) {
    diagnostics.resize(results.size());
    std::move(diagnostics.begin(), diagnostics.end(), std::back_inserter(mergedDiagnostics));
  }
  std::move(results.begin(), results.end(), std::back_inserter(mergedResults));
  return true;
}

template <class TReq, class TResp>
std::unique_ptr<TResp> TuaServiceCall<TReq, TResp>::RunParts(bool aListed, int aTimeOut) {
  using S = TuaOperationSplit<TReq>;
  auto& items = S::Items(*Request);
  using TItems = std::remove_reference_t<decltype(items)>;
  TItems all = std::move(items);
  items.clear();
  // Every operation goes back into the request, also when a part raises.
  struct TRestore {
    TItems& Items;
    TItems& All;
    ~TRestore() { Items = std::move(All); }
  } restore{items, all};

  const size_t count = all.size();
  size_t size = uaClient->OperationLimit(S::kKind);
  if (size == 0 || size > count) size = count;
  std::unique_ptr<TResp> merged;
  size_t pos = 0;
  do {
    const size_t end = std::min(count, pos + size);
    items.assign(std::make_move_iterator(all.begin() + pos), std::make_move_iterator(all.begin() + end));
    std::unique_ptr<TResp> part;
    bool tooMany = false;
    try {
      struct TBack {
        TItems& Items;
        TItems& All;
        size_t Pos;
        ~TBack() {
          std::move(Items.begin(), Items.end(), All.begin() + Pos);
          Items.clear();
        }
      } back{items, all, pos};
      Error = 0;
      part = Take(aListed ? DoRunSync(aTimeOut) : DoRun(aTimeOut));
    } catch (const EVaroError&) {
      if (Error != uaBadTooManyOperations || end - pos < 2) throw;
      tooMany = true;
    }
    if (tooMany) {
      size = (end - pos) / 2;
      uaClient->LowerOperationLimit(S::kKind, static_cast<uint32_t>(size));
      continue;
    }
    if (!part) return nullptr;  // no response during a disconnect
    if (!uaMergePart<TReq>(merged, std::move(part), end - pos, pos == 0 && end == count)) break;
    pos = end;
  } while (pos < count);
  return merged;
}

// The shared state of a split asynchronous call; the parts' handlers complete it.
template <class TReq, class TResp>
struct TuaServiceCall<TReq, TResp>::TParts {
  using TItems = std::remove_reference_t<decltype(TuaOperationSplit<TReq>::Items(std::declval<TReq&>()))>;
  TVaroUAClient* Client = nullptr;
  std::unique_ptr<TuaObj> Template;  // the request without operations
  TItems All;                        // every operation; not changed after the start
  int TimeOut = 0;
  uaServiceCallEvent Handler;
  std::shared_ptr<void> Data;

  std::mutex Lock;  // guards what follows
  uint32_t FirstId = 0;
  size_t Pending = 0;
  std::map<size_t, std::pair<size_t, std::unique_ptr<TResp>>> Done;  // begin -> (end, response)
  std::unique_ptr<TuaObj> Failure;                                   // first fault or bad response
  bool Lost = false;                                                 // a part got no response
};

template <class TReq, class TResp>
void TuaServiceCall<TReq, TResp>::RunPartsAsync(uaServiceCallEvent aHandler, std::shared_ptr<void> aData,
                                                int aTimeOut) {
  using S = TuaOperationSplit<TReq>;
  auto parts = std::make_shared<TParts>();
  parts->Client = uaClient;
  parts->All = std::move(S::Items(*Request));
  S::Items(*Request).clear();
  parts->Template = Request->Clone();
  S::Items(*Request) = std::move(parts->All);
  for (const auto& op : S::Items(*Request)) parts->All.push_back(uaCopyOperation(op));
  parts->TimeOut = aTimeOut;
  parts->Handler = std::move(aHandler);
  parts->Data = std::move(aData);

  const auto ranges = uaSplitRanges(parts->All.size(), uaClient->OperationLimit(S::kKind));
  parts->Pending = ranges.size();
  for (size_t i = 0; i < ranges.size(); ++i) {
    uint32_t id;
    try {
      id = SendPart(parts, ranges[i].first, ranges[i].second);
    } catch (...) {
      if (i == 0) throw;  // nothing went out: the caller learns it as from one request
      PartLost(parts);
      continue;
    }
    if (id == 0) {
      // Not sent (a disconnect began, the server went): as one request, nothing happens when
      // nothing went out; a later part is lost, so that the handler still gets its one call.
      if (i == 0) return;
      PartLost(parts);
      continue;
    }
    if (i == 0) {  // the call and its handler name the first part's request
      RequestId = id;
      std::lock_guard l(parts->Lock);
      parts->FirstId = id;
    }
  }
}

template <class TReq, class TResp>
uint32_t TuaServiceCall<TReq, TResp>::SendPart(const std::shared_ptr<TParts>& aParts, size_t aBegin,
                                               size_t aEnd) {
  using S = TuaOperationSplit<TReq>;
  std::unique_ptr<TuaObj> copy = aParts->Template->Clone();
  std::unique_ptr<TReq> request(static_cast<TReq*>(copy.release()));
  auto& items = S::Items(*request);
  for (size_t i = aBegin; i < aEnd; ++i) items.push_back(uaCopyOperation(aParts->All[i]));
  TuaServiceCall call(aParts->Client, std::move(request));
  const bool sent = call.DoRunAsync(
      [aParts, aBegin, aEnd](uint32_t aId, std::unique_ptr<TuaObj> aResponse, std::shared_ptr<void>) {
        OnPart(aParts, aId, aBegin, aEnd, std::move(aResponse));
      },
      nullptr, aParts->TimeOut);
  return sent ? call.RequestId : 0;
}

template <class TReq, class TResp>
void TuaServiceCall<TReq, TResp>::OnPart(const std::shared_ptr<TParts>& aParts, uint32_t aRequestId,
                                         size_t aBegin, size_t aEnd, std::unique_ptr<TuaObj> aResponse) {
  const uaStatusCode result = aResponse ? uaServiceResultOf(*aResponse) : 0;
  if (aResponse && result == uaBadTooManyOperations && aEnd - aBegin > 1) {
    // Refused as too large: the two halves replace it.
    const size_t half = (aEnd - aBegin) / 2;
    aParts->Client->LowerOperationLimit(TuaOperationSplit<TReq>::kKind, static_cast<uint32_t>(half));
    {
      std::lock_guard l(aParts->Lock);
      ++aParts->Pending;
    }
    for (auto [b, e] : {std::pair{aBegin, aBegin + half}, std::pair{aBegin + half, aEnd}}) {
      try {
        if (SendPart(aParts, b, e) == 0) PartLost(aParts);
      } catch (...) {
        PartLost(aParts);
      }
    }
    return;
  }
  {
    std::lock_guard l(aParts->Lock);
    auto* response = dynamic_cast<TResp*>(aResponse.get());
    if (!aResponse) {
      aParts->Lost = true;
    } else if (!response || (result & 0x80000000u) != 0) {
      if (!aParts->Failure) aParts->Failure = std::move(aResponse);
    } else {
      aResponse.release();
      aParts->Done[aBegin] = {aEnd, std::unique_ptr<TResp>(response)};
    }
    if (--aParts->Pending > 0) return;
  }
  FinishParts(aParts, aRequestId);
}

template <class TReq, class TResp>
void TuaServiceCall<TReq, TResp>::PartLost(const std::shared_ptr<TParts>& aParts) {
  {
    std::lock_guard l(aParts->Lock);
    aParts->Lost = true;
    if (--aParts->Pending > 0) return;
  }
  FinishParts(aParts, 0);
}

// Runs once, after the last part: the handler gets the first failure, no response when a part
// got none, or the merged response.
template <class TReq, class TResp>
void TuaServiceCall<TReq, TResp>::FinishParts(const std::shared_ptr<TParts>& aParts, uint32_t aRequestId) {
  std::unique_ptr<TuaObj> answer;
  uint32_t id;
  {
    std::lock_guard l(aParts->Lock);
    id = aParts->FirstId != 0 ? aParts->FirstId : aRequestId;
    if (aParts->Failure) {
      answer = std::move(aParts->Failure);
    } else if (!aParts->Lost) {
      std::unique_ptr<TResp> merged;
      const bool whole = aParts->Done.size() == 1 && aParts->Done.begin()->first == 0 &&
                         aParts->Done.begin()->second.first == aParts->All.size();
      for (auto& [begin, part] : aParts->Done) {
        if (!uaMergePart<TReq>(merged, std::move(part.second), part.first - begin, whole)) break;
      }
      answer = std::move(merged);
    }
    aParts->Done.clear();
  }
  if (aParts->Handler) aParts->Handler(id, std::move(answer), aParts->Data);
}

}  // namespace varo::ua
