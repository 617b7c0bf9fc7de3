// SPDX-License-Identifier: MPL-2.0
#include "support/stack_session.h"

#include <chrono>
#include <stdexcept>

#include "platform/datetime.h"
#include "ua/security/policy_keys.h"

namespace varo::test {

using namespace varo::ua;

// The handlers run on the stack's receive thread; each records under fLock and wakes every waiter,
// so Connect, WaitResponse and WaitForFailure recheck their conditions.
StackSession::StackSession() {
  fStack.fOnAckMessage = [this](uaStackClient&, const uaMessageAck&) {
    std::lock_guard l(fLock);
    fAck = true;
    fCond.notify_all();
  };
  fStack.fOnReceivedMessage = [this](uaChannel&, uint32_t id, ByteSpan msg) {
    std::lock_guard l(fLock);
    fResponses[id] = ByteArray(msg.begin(), msg.end());
    fCond.notify_all();
  };
  fStack.fOnErrorMessage = [this](uaStackClient&, const uaMessageError& e, uint32_t id) {
    std::lock_guard l(fLock);
    // An Abort with a request id fails only that request's wait; any other Error, or one with id
    // 0, becomes the session-wide error that ends every pending wait.
    if (id != 0 && e.fType == et_Abort)
      fAborts[id] = e;
    else
      fError = e;
    fCond.notify_all();
  };
  fStack.fHandleCriticalException = [this](const std::string& reason) {
    std::lock_guard l(fLock);
    // Only the first reason is kept, so later failures do not replace the cause.
    if (!fCritical) fCritical = reason;
    fCond.notify_all();
  };
}

StackSession::~StackSession() = default;

void StackSession::Connect(const std::string& aUrl, std::string_view aProxy, int aTimeoutMs) {
  {
    // Earlier results are cleared first, so a stale Acknowledge, error or critical reason cannot
    // satisfy the wait below.
    std::lock_guard l(fLock);
    fAck = false;
    fCritical.reset();
    fError.reset();
    fResponses.clear();
  }
  fStack.Connect(aUrl, aProxy, aTimeoutMs);
  std::unique_lock l(fLock);
  // aTimeoutMs goes to the stack, but the wait itself is bounded by fTimeoutMs; a critical reason
  // is reported ahead of a server error when both are set.
  if (!fCond.wait_for(l, std::chrono::milliseconds(fTimeoutMs), [&] { return fAck || fCritical || fError; }))
    throw std::runtime_error("no Acknowledge within the time-out");
  if (fCritical) throw std::runtime_error("connection failed: " + *fCritical);
  if (fError) throw std::runtime_error("server error: " + fError->fReason);
}

void StackSession::FillHeader(TuaRequestObj& aRequest) {
  uaRequestHeader* h = aRequest.GetRequestHeader();
  if (!h) return;
  h->Timestamp = uaDateTime::FromDateTime(NowUtc());
  // Handles count up from 1 for the life of the session; Connect does not reset them.
  h->RequestHandle = ++fHandle;
  // A hint the test set is kept; only 0 takes the session time-out, 10000 ms unless changed.
  if (h->TimeoutHint == 0) h->TimeoutHint = static_cast<uint32_t>(fTimeoutMs);
}

ByteArray StackSession::WaitResponse(uint32_t aRequestId) {
  std::unique_lock l(fLock);
  const bool done = fCond.wait_for(l, std::chrono::milliseconds(fTimeoutMs), [&] {
    return fResponses.count(aRequestId) || fAborts.count(aRequestId) || fCritical || fError;
  });
  if (!done) throw std::runtime_error("no response within the time-out");
  // A response that arrived wins even when a failure came after it; it is moved out and erased, so
  // each response is returned once.
  if (auto it = fResponses.find(aRequestId); it != fResponses.end()) {
    ByteArray r = std::move(it->second);
    fResponses.erase(it);
    return r;
  }
  if (auto it = fAborts.find(aRequestId); it != fAborts.end()) {
    // The reason is copied before erase destroys the entry holding it.
    const std::string reason = it->second.fReason;
    fAborts.erase(it);
    throw std::runtime_error("aborted: " + reason);
  }
  // Reached only when the predicate held through fCritical or fError, so fError is set whenever
  // fCritical is not.
  if (fCritical) throw std::runtime_error("connection failed: " + *fCritical);
  throw std::runtime_error("server error: " + fError->fReason);
}

std::unique_ptr<uaOpenSecureChannelResponse> StackSession::Open(bool aRenew, uint32_t aLifetimeMs) {
  uaChannel& ch = fStack.TcpChannel();
  uaOpenSecureChannelRequest req;
  FillHeader(req);
  req.ClientProtocolVersion = 0;
  // 1 asks to renew the current token, 0 to issue a new one.
  req.RequestType = std::make_unique<uaSecurityTokenRequestType>(aRenew ? 1 : 0);
  // An unset mode or policy on the channel is sent as None.
  req.SecurityMode =
      std::make_unique<uaMessageSecurityMode>(ch.SecurityMode() == uaSNULL ? uaSNone : ch.SecurityMode());
  ch.ConnectionData().fLocalNonce =
      CreateClientNonce(ch.SecurityPolicy() == uaSPNULL ? uaSPNone : ch.SecurityPolicy());
  req.ClientNonce = ch.ConnectionData().fLocalNonce;
  req.RequestedLifetime = aLifetimeMs;
  const uint32_t id = ++fNextRequestId;
  fStack.SendOpenSecureChannelRequest(id, req);
  // The generic object gives up ownership by release only after the cast succeeded, so the
  // response is freed once, by out.
  std::unique_ptr<TuaObj> r = DecodeServiceMessage(WaitResponse(id));
  auto* resp = dynamic_cast<uaOpenSecureChannelResponse*>(r.get());
  if (!resp) throw std::runtime_error("OpenSecureChannel answered with another message");
  r.release();
  std::unique_ptr<uaOpenSecureChannelResponse> out(resp);
  if (!out->SecurityToken) throw std::runtime_error("OpenSecureChannel response without a token");
  // The token takes effect in the channel only here, after the response was checked.
  ch.ActivateToken(out->SecurityToken->TokenId, out->ServerNonce, out->SecurityToken->RevisedLifetime);
  return out;
}

std::unique_ptr<TuaObj> StackSession::Call(TuaRequestObj& aRequest) {
  return DecodeServiceMessage(CallRaw(aRequest));
}

ByteArray StackSession::CallRaw(TuaRequestObj& aRequest) {
  FillHeader(aRequest);
  const uint32_t id = ++fNextRequestId;
  fStack.SendMessage(id, aRequest);
  return WaitResponse(id);
}

std::unique_ptr<uaGetEndpointsResponse> StackSession::GetEndpoints(const std::string& aUrl,
                                                                   size_t aPaddingBytes) {
  uaGetEndpointsRequest req;
  req.EndpointUrl = aUrl;
  if (aPaddingBytes) {
    req.ProfileUris.push_back("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    // Each filler is 96 characters, 100 bytes with the 4-byte length of the binary string
    // encoding, one per started 100 bytes: aPaddingBytes 250 gives n = 0, 100, 200, three fillers.
    for (size_t n = 0; n < aPaddingBytes; n += 100) req.ProfileUris.push_back(std::string(96, 'p'));
  }
  return Call<uaGetEndpointsResponse>(req);
}

void StackSession::Close() {
  uaCloseSecureChannelRequest req;
  FillHeader(req);
  try {
    fStack.CloseSecureChannel(++fNextRequestId, req);
  } catch (const std::exception&) {
    // The connection may already be gone; closing it is all that is left to do.
  }
  // Disconnect runs whether or not the close request could be sent.
  fStack.Disconnect();
}

std::optional<std::string> StackSession::CriticalError() {
  std::lock_guard l(fLock);
  return fCritical;
}

std::optional<uaMessageError> StackSession::LastError() {
  std::lock_guard l(fLock);
  return fError;
}

bool StackSession::WaitForFailure(int aTimeoutMs) {
  std::unique_lock l(fLock);
  // Uses its own time-out, not fTimeoutMs; a failure already recorded returns true at once.
  return fCond.wait_for(l, std::chrono::milliseconds(aTimeoutMs), [&] { return fCritical || fError; });
}

}  // namespace varo::test
