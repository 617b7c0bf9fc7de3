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

// The result of an operation that got no answer of its own: its status code alone.
inline void uaSetFailedResult(uaStatusCode& aResult, uaStatusCode aCode) {
  aResult = aCode;
}
template <class T>
void uaSetFailedResult(std::unique_ptr<T>& aResult, uaStatusCode aCode) {
  aResult = std::make_unique<T>();
  aResult->StatusCode = aCode;
}

// Responses a split request holds at most, in messages at the channel's receive limit (1 MiB
// once the session asked for it). One response never goes past that limit, but the parts'
// responses are all kept until the last has come: without a bound on their sum, a server could
// answer a Read of 100,000 nodes in 100 parts of 1 MiB each. Sixteen messages are what the
// Hello lets one message be (16 MiB) before the session narrows it, so a split request keeps
// what the channel would have taken whole: ordinary large requests (hundreds of thousands of
// values) still fit, and each part's decoded form stays within the decoder's budget for it.
inline constexpr size_t kSplitHeldMessages = 16;

// The bytes of response messages a split request of aClient may hold.
inline size_t uaSplitResponseBudget(TVaroUAClient& aClient) {
  uint32_t limit = aClient.Stack().TcpChannel().ReceiveMaxMessageSize();
  if (limit == 0) limit = kMaxResponseMessageSize;
  return kSplitHeldMessages * limit;
}

// Appends aCount results that report aCode to aMerged: the operations of a part that failed
// or got no answer. The operations of the other parts keep their own results, so that a
// caller learns what was done (monitored items created, values written) and what was not.
template <class TReq, class TResp>
void uaFailOperations(TResp& aMerged, size_t aCount, uaStatusCode aCode) {
  using S = TuaOperationSplit<TReq>;
  auto& results = S::Results(aMerged);
  auto& diagnostics = S::Diagnostics(aMerged);
  const size_t from = results.size();
  results.resize(from + aCount);
  for (size_t i = from; i < results.size(); ++i) uaSetFailedResult(results[i], aCode);
  if (!diagnostics.empty()) diagnostics.resize(results.size());
}

// Appends the results of the part aPart (aCount operations) to aMerged, made with the first
// part's response header, keeping the diagnostic infos aligned with the results (null where
// a part had none). A part with the wrong number of results cannot be matched to its
// operations: they are reported as BadUnknownResponse.
template <class TReq, class TResp>
void uaMergePart(std::unique_ptr<TResp>& aMerged, TResp& aPart, size_t aCount) {
  using S = TuaOperationSplit<TReq>;
  if (!aMerged) {
    aMerged = std::make_unique<TResp>();
    aMerged->ResponseHeader = std::move(aPart.ResponseHeader);
  }
  auto& results = S::Results(aPart);
  if (results.size() != aCount) {
    uaFailOperations<TReq>(*aMerged, aCount, uaBadUnknownResponse);
    return;
  }
  auto& diagnostics = S::Diagnostics(aPart);
  auto& mergedResults = S::Results(*aMerged);
  auto& mergedDiagnostics = S::Diagnostics(*aMerged);
  if (!diagnostics.empty() && mergedDiagnostics.empty()) mergedDiagnostics.resize(mergedResults.size());
  if (!mergedDiagnostics.empty()) {
    diagnostics.resize(results.size());
    std::move(diagnostics.begin(), diagnostics.end(), std::back_inserter(mergedDiagnostics));
  }
  std::move(results.begin(), results.end(), std::back_inserter(mergedResults));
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
  const size_t budget = uaSplitResponseBudget(*uaClient);
  size_t held = 0;  // message bytes of the parts merged so far
  std::unique_ptr<TResp> merged;
  size_t pos = 0;
  do {
    if (merged && held >= budget) {
      // The answers so far fill what the call may hold: the rest is not asked for, and the
      // results already merged stand.
      uaFailOperations<TReq>(*merged, count - pos, uaBadResponseTooLarge);
      break;
    }
    const size_t end = std::min(count, pos + size);
    items.assign(std::make_move_iterator(all.begin() + pos), std::make_move_iterator(all.begin() + end));
    std::unique_ptr<TResp> part;
    bool tooMany = false;
    uaStatusCode failure = 0;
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
    } catch (const EVaroError& e) {
      if (Error == uaBadTooManyOperations && end - pos >= 2) {
        tooMany = true;
      } else {
        if (!merged) throw;  // nothing done yet: it fails as one request would
        failure = Error;
        if (const auto* c = dynamic_cast<const uaConnectionException*>(&e); failure == 0 && c)
          failure = c->Code;
        if ((failure & 0x80000000u) == 0) failure = uaBadCommunicationError;  // not a status code
      }
    }
    if (tooMany) {
      size = (end - pos) / 2;
      uaClient->LowerOperationLimit(S::kKind, static_cast<uint32_t>(size));
      continue;
    }
    if (!part && failure == 0) {
      if (!merged) return nullptr;  // no response during a disconnect
      failure = uaBadConnectionClosed;
    }
    if (failure != 0) {
      // Earlier parts were done on the server: their results stand, the rest report the failure.
      uaFailOperations<TReq>(*merged, count - pos, failure);
      break;
    }
    if (pos == 0 && end == count) return part;  // went out whole: the server's answer as it came
    held += part->MessageSize;
    uaMergePart<TReq>(merged, *part, end - pos);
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
  size_t Budget = 0;  // message bytes of the answered parts it may hold

  std::mutex Lock;  // guards what follows
  uint32_t FirstId = 0;
  size_t Pending = 0;
  // Message bytes of the parts in Done.
  size_t Held = 0;
  std::map<size_t, std::pair<size_t, std::unique_ptr<TResp>>> Done;  // begin -> (end, response)
  std::map<size_t, std::pair<size_t, uaStatusCode>> Failed;          // begin -> (end, failure)
  std::unique_ptr<TuaObj> Failure;                                   // first fault or bad response
};

template <class TReq, class TResp>
bool TuaServiceCall<TReq, TResp>::RunPartsAsync(uaServiceCallEvent aHandler, std::shared_ptr<void> aData,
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
  parts->Budget = uaSplitResponseBudget(*uaClient);

  const auto ranges = uaSplitRanges(parts->All.size(), uaClient->OperationLimit(S::kKind));
  parts->Pending = ranges.size();
  for (size_t i = 0; i < ranges.size(); ++i) {
    uint32_t id;
    try {
      id = SendPart(parts, ranges[i].first, ranges[i].second);
    } catch (...) {
      if (i == 0) throw;  // nothing went out: the caller learns it as from one request
      PartLost(parts, ranges[i].first, ranges[i].second);
      continue;
    }
    if (id == 0) {
      // Not sent (a disconnect began, the server went): as one request, nothing happens when
      // nothing went out; a later part is lost, so that the handler still gets its one call.
      if (i == 0) return false;
      PartLost(parts, ranges[i].first, ranges[i].second);
      continue;
    }
    if (i == 0) {  // the call and its handler name the first part's request
      RequestId = id;
      std::lock_guard l(parts->Lock);
      parts->FirstId = id;
    }
  }
  return true;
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
        if (SendPart(aParts, b, e) == 0) PartLost(aParts, b, e);
      } catch (...) {
        PartLost(aParts, b, e);
      }
    }
    return;
  }
  {
    std::lock_guard l(aParts->Lock);
    auto* response = dynamic_cast<TResp*>(aResponse.get());
    if (!aResponse) {
      aParts->Failed[aBegin] = {aEnd, uaBadRequestTimeout};  // a time-out, or the connection ended
    } else if (!response || (result & 0x80000000u) != 0) {
      aParts->Failed[aBegin] = {aEnd, (result & 0x80000000u) != 0 ? result : uaBadUnknownResponse};
      if (!aParts->Failure) aParts->Failure = std::move(aResponse);
    } else if (aParts->Held >= aParts->Budget) {
      // The parts are all out already; the answers kept so far fill what the call may hold,
      // so this one is let go and its operations report why.
      aParts->Failed[aBegin] = {aEnd, uaBadResponseTooLarge};
    } else {
      aParts->Held += response->MessageSize;
      aResponse.release();
      aParts->Done[aBegin] = {aEnd, std::unique_ptr<TResp>(response)};
    }
    if (--aParts->Pending > 0) return;
  }
  FinishParts(aParts, aRequestId);
}

template <class TReq, class TResp>
void TuaServiceCall<TReq, TResp>::PartLost(const std::shared_ptr<TParts>& aParts, size_t aBegin,
                                           size_t aEnd) {
  {
    std::lock_guard l(aParts->Lock);
    aParts->Failed[aBegin] = {aEnd, uaBadServerNotConnected};
    if (--aParts->Pending > 0) return;
  }
  FinishParts(aParts, 0);
}

// Runs once, after the last part. When no part was answered, the handler gets what one request
// would have given: the first failure, or no response. Otherwise it gets the merged response,
// where the operations of the parts that failed or got no answer report why.
template <class TReq, class TResp>
void TuaServiceCall<TReq, TResp>::FinishParts(const std::shared_ptr<TParts>& aParts, uint32_t aRequestId) {
  std::unique_ptr<TuaObj> answer;
  uint32_t id;
  {
    std::lock_guard l(aParts->Lock);
    id = aParts->FirstId != 0 ? aParts->FirstId : aRequestId;
    const size_t count = aParts->All.size();
    if (aParts->Done.empty()) {
      answer = std::move(aParts->Failure);
    } else if (aParts->Failed.empty() && aParts->Done.size() == 1 &&
               aParts->Done.begin()->second.first == count) {
      answer = std::move(aParts->Done.begin()->second.second);  // went out whole
    } else {
      auto merged = std::make_unique<TResp>();
      merged->ResponseHeader = std::move(aParts->Done.begin()->second.second->ResponseHeader);
      size_t pos = 0;
      while (pos < count) {  // the parts cover the operations without overlap
        if (auto d = aParts->Done.find(pos); d != aParts->Done.end()) {
          uaMergePart<TReq>(merged, *d->second.second, d->second.first - pos);
          pos = d->second.first;
        } else if (auto f = aParts->Failed.find(pos); f != aParts->Failed.end()) {
          uaFailOperations<TReq>(*merged, f->second.first - pos, f->second.second);
          pos = f->second.first;
        } else {
          uaFailOperations<TReq>(*merged, count - pos, uaBadUnknownResponse);
          break;
        }
      }
      answer = std::move(merged);
    }
    aParts->Done.clear();
    aParts->Failed.clear();
  }
  if (aParts->Handler) aParts->Handler(id, std::move(answer), aParts->Data);
}

}  // namespace varo::ua
