// SPDX-License-Identifier: MPL-2.0
#include "ualink/ua_publisher.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <utility>

#include "platform/strings.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/status_codes.h"

namespace varo::ualink {

using core::TVaroItemUpdate;
using core::TVaroItemUpdates;
using ua::TuaObj;

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr uint32_t kBadDecodingError = 0x80070000u;

// Notification message sequence numbers run from 1 to the largest UInt32 and wrap to 1.
uint32_t NextSeq(uint32_t aSeq) {
  return aSeq == std::numeric_limits<uint32_t>::max() ? 1 : aSeq + 1;
}
// True when aSeq comes after aOther, across the wrap (within half the range).
bool SeqAfter(uint32_t aSeq, uint32_t aOther) {
  return static_cast<int32_t>(aSeq - aOther) > 0;
}

// The type of a notification: the numeric type id of an encoded body, the class of a
// structured one.
int32_t NotificationType(const ua::uaExtensionObject& aObj) {
  if (aObj.Encoding == ua::uaExtensionObject::eo_EncodeableObject && aObj.Object) return aObj.Object->ObjNo;
  return aObj.ObjNo();
}

void ReadNotification(const ua::uaExtensionObject& aObj, TuaObj& aInto) {
  if (aObj.Encoding == ua::uaExtensionObject::eo_EncodeableObject && aObj.Object) {
    ua::TuaBinaryEncoder enc;
    aObj.Object->Encode(enc);
    ua::TuaBinaryDecoder dec(enc.View());
    aInto.Decode(dec);
    return;
  }
  ua::TExtensionObjReader::ReadObject(aObj, aInto);
}

// The smallest wire form of a MonitoredItemNotification: the client handle and a data value
// mask byte.
constexpr size_t kMinItemNotificationSize = 5;

// Decodes the encoded body of a DataChangeNotification straight into item updates, one data
// value at a time, without building the notification's objects; the updates are appended only
// when the whole body decoded. Raises the decoder's errors.
void ReadDataChanges(const ua::uaExtensionObject& aObj, bool aServerTimeStamp,
                     TuaTimeStampMemory& aTimeStamps, TuaValueBudget& aBudget,
                     std::vector<TVaroItemUpdate>& aOut,
                     const std::function<void(const std::string&)>& aConversionError) {
  ua::TuaBinaryDecoder dec{varo::ByteSpan(aObj.BinaryBody)};
  int32_t count = 0;
  dec.Read(count, "MonitoredItems");
  if (count < -1) throw ua::EuaDecodeError(varo::Format("invalid array length %d", count));
  // A count is bounded by the bytes that could hold it before anything is reserved.
  if (count > 0 && static_cast<size_t>(count) > dec.Remaining() / kMinItemNotificationSize)
    throw ua::EuaDecodeError(varo::Format("array length %d exceeds the message", count));
  // Each update is taken from the budget as it is made; the reserve is what the budget holds.
  std::vector<TVaroItemUpdate> updates;
  const size_t fit = aBudget.Left() / sizeof(TVaroItemUpdate);
  updates.reserve(std::min(count > 0 ? static_cast<size_t>(count) : 0, fit));
  ua::uaDataValue value;
  std::string err;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t handle = 0;
    dec.Read(handle, "ClientHandle");
    dec.Read(value, "Value");
    if (!aBudget.Take(sizeof(TVaroItemUpdate)))
      throw ua::EuaDecodeError(varo::Format("%d notifications exceed the memory budget", count));
    updates.push_back(
        ItemUpdateFromDataValue(handle, &value, aServerTimeStamp, &err, &aTimeStamps, &aBudget));
    if (!err.empty()) {
      aConversionError(err);
      err.clear();
    }
  }
  std::vector<std::unique_ptr<ua::uaDiagnosticInfo>> diagnostics;
  dec.Read(diagnostics, "DiagnosticInfos");
  if (aOut.empty()) {
    aOut = std::move(updates);
  } else {
    aOut.insert(aOut.end(), std::make_move_iterator(updates.begin()), std::make_move_iterator(updates.end()));
  }
}

}  // namespace

std::vector<uint32_t> UnseenAvailable(uint32_t aLast, uint32_t aNext,
                                      const std::vector<uint32_t>& aAvailable) {
  std::vector<uint32_t> out;
  // Ordered by the distance from aLast, which goes on across the wrap.
  const auto nearer = [aLast](uint32_t a, uint32_t b) { return a - aLast < b - aLast; };
  for (uint32_t n : aAvailable) {
    if (n == 0 || !SeqAfter(n, aLast) || (aNext != 0 && SeqAfter(n, aNext))) continue;
    const auto at = std::lower_bound(out.begin(), out.end(), n, nearer);
    if (at != out.end() && *at == n) continue;
    if (out.size() == kMaxRepublishPerGap) {
      if (at == out.end()) continue;
      out.pop_back();
    }
    out.insert(at, n);
  }
  return out;
}

uint32_t ServiceResultOf(const TuaObj* aObj) {
  if (aObj == nullptr) return ua::uaBadRequestTimeout;
  if (const auto* r = dynamic_cast<const ua::TuaResponseObj*>(aObj); r && r->GetResponseHeader())
    return r->GetResponseHeader()->ServiceResult;
  return uaBadUnexpectedError;
}

bool TuaValueBudget::Convert(const ua::uaVariant& aValue, Variant& aOut) {
  if (!Take(aValue.ConvertedSize())) {
    aOut = Variant::Null();
    return false;
  }
  aOut = aValue.ToVariant();
  return true;
}

TVaroItemUpdate ItemUpdateFromDataValue(uint32_t aHandle, const ua::uaDataValue* aValue,
                                        bool aServerTimeStamp, std::string* aConversionError,
                                        TuaTimeStampMemory* aTimeStamps, TuaValueBudget* aBudget) {
  TVaroItemUpdate u;
  u.ItemHandle = aHandle;
  u.Fields = TVaroItemUpdate::kValue;
  if (aValue == nullptr) {
    u.Value = Variant::Null();
    return u;
  }
  u.Quality = aValue->StatusCode;
  try {
    if (!aValue->Value || !aValue->Value->HasValue()) {
      u.Value = Variant::Null();
    } else if (aBudget == nullptr) {
      u.Value = aValue->Value->ToVariant();
    } else if (!aBudget->Convert(*aValue->Value, u.Value)) {
      u.Quality = TuaValueBudget::kValueTooLarge;
      if (aConversionError) *aConversionError = "value too large to convert: " + IntToStr(aHandle);
    }
  } catch (const std::exception& e) {
    u.Value = Variant::Null();
    if (aConversionError) *aConversionError = e.what();
  }
  const auto& ts = aServerTimeStamp ? aValue->ServerTimestamp : aValue->SourceTimestamp;
  u.TimeStamp = aTimeStamps ? aTimeStamps->Remember(ts) : ua::ToDateTime(ts);
  return u;
}

// ---------------------------------------------------------------------------------------

class TuaPublisher::Scope {
 public:
  explicit Scope(TuaPublisher& p) : p_(p), entered_(p.Enter()) {}
  ~Scope() {
    if (entered_) p_.Leave();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  TuaPublisher& p_;
  bool entered_;
};

TuaPublisher::TuaPublisher(ua::TVaroUAClient& aClient, std::shared_ptr<core::TVaroMsgPort> aPort)
    : fClient(aClient), fPort(std::move(aPort)) {}

bool TuaPublisher::Enter() {
  std::lock_guard l(fLock);
  if (fClosed) return false;
  ++fBusy;
  return true;
}

void TuaPublisher::Leave() {
  std::lock_guard l(fLock);
  if (--fBusy == 0) fIdle.notify_all();
}

void TuaPublisher::Close() {
  std::unique_lock l(fLock);
  fClosed = true;
  fWantDisconnect = true;
  fIdle.wait(l, [this] { return fBusy == 0; });
}

bool TuaPublisher::Closed() const {
  std::lock_guard l(fLock);
  return fClosed;
}

void TuaPublisher::SetWantDisconnect() {
  std::lock_guard l(fLock);
  fWantDisconnect = true;
}

bool TuaPublisher::WantDisconnect() const {
  std::lock_guard l(fLock);
  return fWantDisconnect;
}

TuaPublisher::Stats TuaPublisher::GetStats() const {
  std::lock_guard l(fLock);
  Stats s = fStats;
  s.InFlight = fInFlight;
  s.Target = fTarget;
  return s;
}

void TuaPublisher::Post(int32_t aMsgId, std::unique_ptr<core::TVaroMsgObject> aObj, int64_t aIParam) {
  if (fPort) fPort->PostMsg(aMsgId, std::move(aObj), aIParam);
}

void TuaPublisher::PostShutdown(uint32_t aCode) {
  {
    std::lock_guard l(fLock);
    fWantDisconnect = true;
    if (fShutdownPosted) return;
    fShutdownPosted = true;
  }
  Post(core::msgServerShutdown, nullptr, aCode);
}

void TuaPublisher::Log(int aSeverity, uint32_t aType, const std::string& aText, std::string aDetail) {
  if (LogLevel.load() <= 0) return;
  Post(core::msgLog, std::make_unique<core::TVaroLogMsg>(aSeverity, aType, aText, std::move(aDetail)), aType);
}

// ---------------------------------------------------------------------------------------
// Subscriptions

void TuaPublisher::AddSubscription(uint32_t aSubId, int32_t aVaroId, bool aActive, bool aOnDatachange,
                                   int32_t aRate, uint32_t aKeepAliveCount) {
  std::lock_guard l(fLock);
  Subscription& s = fSubscriptions[aSubId];
  s.VaroId = aVaroId;
  s.Active = aActive;
  s.OnDatachange = aOnDatachange;
  s.Rate = aRate;
  s.KeepAliveCount = aKeepAliveCount;
  fRemoved.erase(aSubId);
  fTarget = std::clamp(std::max(fTarget, static_cast<int>(fSubscriptions.size())), kMinPublishRequests,
                       kMaxPublishRequests);
}

void TuaPublisher::UpdateSubscription(uint32_t aSubId, bool aActive, int32_t aRate,
                                      uint32_t aKeepAliveCount) {
  std::lock_guard l(fLock);
  auto it = fSubscriptions.find(aSubId);
  if (it == fSubscriptions.end()) return;
  it->second.Active = aActive;
  it->second.Rate = aRate;
  it->second.KeepAliveCount = aKeepAliveCount;
}

void TuaPublisher::RemoveSubscription(uint32_t aSubId) {
  std::lock_guard l(fLock);
  if (fSubscriptions.erase(aSubId) != 0) fRemoved.insert(aSubId);
  std::erase_if(fAcks, [aSubId](const Ack& a) { return a.SubId == aSubId; });
}

void TuaPublisher::Clear() {
  std::lock_guard l(fLock);
  for (const auto& [id, s] : fSubscriptions) fRemoved.insert(id);
  fSubscriptions.clear();
  fAcks.clear();
}

bool TuaPublisher::HasSubscription(uint32_t aSubId) const {
  std::lock_guard l(fLock);
  return fSubscriptions.count(aSubId) != 0;
}

int TuaPublisher::ActiveGroups() const {
  std::lock_guard l(fLock);
  return static_cast<int>(std::count_if(fSubscriptions.begin(), fSubscriptions.end(),
                                        [](const auto& e) { return e.second.Active; }));
}

int TuaPublisher::PublishTimeout() const {
  std::lock_guard l(fLock);
  return PublishTimeoutLocked();
}

int TuaPublisher::PublishTimeoutLocked() const {
  int64_t longest = 0;
  for (const auto& [id, s] : fSubscriptions)
    longest = std::max<int64_t>(longest, int64_t{s.Rate} * s.KeepAliveCount);
  if (longest <= 0) return kDefaultPublishTimeout;
  // The server revises rate and keep-alive count: their product may be far beyond the cap.
  const int64_t factor = 3 + fTarget;
  if (longest > kDefaultPublishTimeout / factor) return kDefaultPublishTimeout;
  return static_cast<int>(longest * factor);
}

// ---------------------------------------------------------------------------------------
// The loop

void TuaPublisher::Pump() {
  Scope scope(*this);
  if (!scope) return;
  // Each round sends one request; the bound only guards against a target that keeps rising.
  for (int round = 0; round < kMaxPublishRequests; ++round) {
    std::vector<Ack> acks;
    int timeout;
    {
      std::lock_guard l(fLock);
      // Inactive groups need requests too: the server answers them with keep-alives, and
      // ends a subscription that finds no request queued for its lifetime. Their values
      // would then never come back when the group is switched on again.
      if (fWantDisconnect || fSubscriptions.empty() || fInFlight >= fTarget) return;
      ++fInFlight;
      ++fStats.PublishSent;
      acks.assign(fAcks.begin(), fAcks.end());
      fAcks.clear();
      timeout = PublishTimeoutLocked();
    }
    try {
      ua::uaPublish call(&fClient);
      call.Request->RequestHeader->TimeoutHint = kDefaultPublishTimeout;
      for (const Ack& a : acks) {
        auto ack = std::make_unique<ua::uaSubscriptionAcknowledgement>();
        ack->SubscriptionId = a.SubId;
        ack->SequenceNumber = a.Seq;
        call.Request->SubscriptionAcknowledgements.push_back(std::move(ack));
      }
      auto self = shared_from_this();
      call.RunAsync([self](uint32_t, std::unique_ptr<TuaObj> aResponse,
                           std::shared_ptr<void>) { self->OnPublishResponse(std::move(aResponse)); },
                    nullptr, timeout);
    } catch (const std::exception& e) {
      {
        std::lock_guard l(fLock);
        --fInFlight;
        fAcks.insert(fAcks.begin(), acks.begin(), acks.end());
      }
      Log(3, ua::uaBadCommunicationError, std::string("Publish not sent: ") + e.what());
      return;
    }
  }
}

void TuaPublisher::OnPublishResponse(std::unique_ptr<TuaObj> aResponse) {
  Scope scope(*this);
  if (!scope) return;  // the connection is gone; the request was cancelled with its client
  {
    std::lock_guard l(fLock);
    if (fInFlight > 0) --fInFlight;
    ++fStats.PublishAnswered;
  }
  auto* resp = dynamic_cast<ua::uaPublishResponse*>(aResponse.get());
  if (resp == nullptr || ServiceResultOf(resp) != 0) {
    PublishFault(aResponse.get());
    return;
  }
  const ua::uaNotificationMessage* msg = resp->NotificationMessage.get();
  const bool hasData = msg != nullptr && !msg->NotificationData.empty();
  const uint32_t subId = resp->SubscriptionId;
  bool known = false, removed = false, deliver = false;
  std::vector<uint32_t> missing;
  {
    std::lock_guard l(fLock);
    fLastAnswerMs = SteadyMs();
    if (auto it = fSubscriptions.find(subId); it != fSubscriptions.end()) {
      known = true;
      Subscription& s = it->second;
      if (hasData) {
        const uint32_t seq = msg->SequenceNumber;
        fAcks.push_back({subId, seq});
        ++fStats.NotificationMessages;
        // A new subscription's first message is 1; when it did not come, the gap starts there.
        const uint32_t expected = NextSeq(s.LastSeq);
        if (SeqAfter(seq, expected)) {
          for (uint32_t n = expected; n != seq && missing.size() < kMaxRepublishPerGap; n = NextSeq(n))
            missing.push_back(n);
        }
        // A server that starts over at 1 is followed.
        if (s.LastSeq == 0 || seq == 1 || SeqAfter(seq, s.LastSeq)) s.LastSeq = seq;
        deliver = s.OnDatachange;
        // The missing messages are waited for before this one is handed on: placed before
        // their Republish goes out.
        if (deliver)
          for (uint32_t n : missing) s.Backlog.push_back({n, true, nullptr});
      } else {
        // A message whose answer came after its request timed out (or never came) is gone for
        // the client; without a later data message only the server's list of the messages it
        // still holds shows the gap.
        missing = UnseenAvailable(s.LastSeq, msg ? msg->SequenceNumber : 0, resp->AvailableSequenceNumbers);
        if (!missing.empty()) {
          s.LastSeq = missing.back();
          if (s.OnDatachange)
            for (uint32_t n : missing) s.Backlog.push_back({n, true, nullptr});
        }
      }
    } else {
      removed = fRemoved.count(subId) != 0;
    }
    const int base =
        std::clamp(static_cast<int>(fSubscriptions.size()), kMinPublishRequests, kMaxPublishRequests);
    if (resp->MoreNotifications) {
      fTarget = std::min(fTarget + 1, kMaxPublishRequests);
    } else if (fTarget > base) {
      --fTarget;
    }
  }
  // The replacement goes out before the notifications are handled.
  Pump();

  if (!known && !removed && subId != 0) {
    Log(3, uaBadSubscriptionIdInvalid, "The subscription id is not valid.");
  }
  if (!missing.empty()) {
    Log(3, uaBadSequenceNumberInvalid, ua::Statuscodes::ToString(uaBadSequenceNumberInvalid));
  }
  for (size_t i = 0; i < resp->Results.size(); ++i) {
    const uint32_t r = resp->Results[i];
    if (r != 0) Log(3, r, UIntToStr(r));
  }
  for (uint32_t n : missing) Republish(subId, n);
  if (deliver) Deliver(subId, msg->SequenceNumber, BuildUpdates(*msg), false);
}

void TuaPublisher::PublishFault(const TuaObj* aResponse) {
  const uint32_t code = ServiceResultOf(aResponse);
  const bool transportOpen = fClient.TransportOpen();
  bool lost = false;
  {
    std::lock_guard l(fLock);
    if (fWantDisconnect) return;
    // No answer in time, while other Publish responses keep coming: the server is there and
    // only this request was lost on the way. It is replaced; the gap it leaves is republished.
    if (aResponse == nullptr && transportOpen && fLastAnswerMs != 0 &&
        SteadyMs() - fLastAnswerMs < PublishTimeoutLocked()) {
      lost = true;
      ++fStats.LostPublishRequests;
    }
  }
  if (lost) {
    Log(3, code, "Publish request lost; replaced");
    Pump();
    return;
  }
  if (code == uaBadTooManyPublishRequests) {
    // The server holds as many requests as it wants: keep that many in flight.
    bool resend;
    {
      std::lock_guard l(fLock);
      ++fStats.TooManyPublishRequests;
      fTarget = std::max(1, fInFlight);
      resend = fInFlight == 0;
    }
    Log(3, code, ua::Statuscodes::ToString(code));
    if (resend) Pump();
    return;
  }
  if (code == uaBadNoSubscription) {
    // No subscription at the server (yet): the loop rests until a group subscribes again.
    Log(3, code, ua::Statuscodes::ToString(code));
    return;
  }
  PostShutdown(code);
}

void TuaPublisher::Republish(uint32_t aSubId, uint32_t aSeq) {
  try {
    ua::uaRepublish call(&fClient);
    call.Request->SubscriptionId = aSubId;
    call.Request->RetransmitSequenceNumber = aSeq;
    auto self = shared_from_this();
    call.RunAsync(
        [self, aSubId, aSeq](uint32_t, std::unique_ptr<TuaObj> aResponse, std::shared_ptr<void>) {
          self->OnRepublishResponse(aSubId, aSeq, std::move(aResponse));
        },
        nullptr, 0);
  } catch (const std::exception& e) {
    Log(3, ua::uaBadCommunicationError, std::string("Republish not sent: ") + e.what());
    // No answer will come: what waits behind it goes on.
    Deliver(aSubId, aSeq, nullptr, true);
  }
}

void TuaPublisher::OnRepublishResponse(uint32_t aSubId, uint32_t aSeq, std::unique_ptr<TuaObj> aResponse) {
  Scope scope(*this);
  if (!scope) return;
  auto* resp = dynamic_cast<ua::uaRepublishResponse*>(aResponse.get());
  const uint32_t code = ServiceResultOf(aResponse.get());
  std::unique_ptr<TuaItemUpdates> updates;
  if (resp == nullptr || code != 0) {
    {
      std::lock_guard l(fLock);
      ++fStats.RepublishMissing;
    }
    // BadMessageNotAvailable: the server no longer holds it; the values are lost.
    Log(3, code, Format("Republish %u: %s", aSeq, ua::Statuscodes::ToString(code).c_str()));
  } else {
    bool deliver = false;
    {
      std::lock_guard l(fLock);
      auto it = fSubscriptions.find(aSubId);
      if (it == fSubscriptions.end()) return;
      fAcks.push_back({aSubId, aSeq});
      ++fStats.Republished;
      deliver = it->second.OnDatachange;
    }
    if (deliver && resp->NotificationMessage) updates = BuildUpdates(*resp->NotificationMessage);
  }
  // Also a lost one: what it held back goes on.
  Deliver(aSubId, aSeq, std::move(updates), true);
}

void TuaPublisher::TakeReady(Subscription& aSub, std::vector<Delivery>& aOut) {
  while (!aSub.Backlog.empty() && !aSub.Backlog.front().Waiting) {
    aOut.push_back({aSub.VaroId, std::move(aSub.Backlog.front().Updates)});
    aSub.Backlog.pop_front();
  }
}

void TuaPublisher::Deliver(uint32_t aSubId, uint32_t aSeq, std::unique_ptr<TuaItemUpdates> aUpdates,
                           bool aRepublished) {
  const std::lock_guard order(fDeliverLock);
  std::vector<Delivery> ready;
  {
    std::lock_guard l(fLock);
    auto it = fSubscriptions.find(aSubId);
    if (it == fSubscriptions.end() || !it->second.OnDatachange) return;
    Subscription& s = it->second;
    if (aRepublished) {
      auto held = std::find_if(s.Backlog.begin(), s.Backlog.end(),
                               [aSeq](const Held& h) { return h.Seq == aSeq && h.Waiting; });
      if (held == s.Backlog.end()) return;  // not waited for
      held->Waiting = false;
      held->Updates = std::move(aUpdates);
    } else if (s.Backlog.empty()) {
      ready.push_back({s.VaroId, std::move(aUpdates)});
    } else {
      s.Backlog.push_back({aSeq, false, std::move(aUpdates)});
    }
    TakeReady(s, ready);
  }
  for (Delivery& d : ready) {
    if (d.Updates && !d.Updates->Updates.empty() && d.VaroId != -1)
      Post(core::msgDataChange, std::move(d.Updates), d.VaroId);
  }
}

std::unique_ptr<TuaItemUpdates> TuaPublisher::BuildUpdates(const ua::uaNotificationMessage& aMsg) {
  auto updates = std::make_unique<TuaItemUpdates>();
  updates->PublishTime = aMsg.PublishTime.ToDateTime();
  const bool serverTs = ServerTimeStamp.load();
  TuaValueBudget budget;
  for (const auto& ext : aMsg.NotificationData) {
    if (!ext) continue;
    const int32_t type = NotificationType(*ext);
    if (type == kDataChangeNotificationId && ext->Encoding == ua::uaExtensionObject::eo_BinaryBody) {
      // The common case, decoded without the intermediate objects.
      try {
        ReadDataChanges(*ext, serverTs, TimeStamps, budget, updates->Updates,
                        [this](const std::string& aError) { Log(3, 0x803C0000u, aError); });
      } catch (const std::exception& e) {
        Log(3, kBadDecodingError, std::string("Error Message: ") + e.what());
      }
    } else if (type == kDataChangeNotificationId) {
      ua::uaDataChangeNotification dcn;
      try {
        ReadNotification(*ext, dcn);
      } catch (const std::exception& e) {
        Log(3, kBadDecodingError, std::string("Error Message: ") + e.what());
        continue;
      }
      updates->Updates.reserve(updates->Updates.size() + dcn.MonitoredItems.size());
      for (const auto& mi : dcn.MonitoredItems) {
        if (!mi) continue;
        std::string err;
        updates->Updates.push_back(
            ItemUpdateFromDataValue(mi->ClientHandle, mi->Value.get(), serverTs, &err, &TimeStamps, &budget));
        if (!err.empty()) Log(3, 0x803C0000u, err);
      }
    } else if (type == kStatusChangeNotificationId) {
      ua::uaStatusChangeNotification scn;
      try {
        ReadNotification(*ext, scn);
        if (scn.Status != 0) Log(3, scn.Status, ua::Statuscodes::ToString(scn.Status));
      } catch (const std::exception& e) {
        Log(3, kBadDecodingError, std::string("Error Message: ") + e.what());
      }
    } else {
      {
        std::lock_guard l(fLock);
        ++fStats.SkippedNotifications;
      }
      Log(3, uaBadNotSupported, "unknown group notification: " + IntToStr(type));
    }
  }
  return updates;
}

}  // namespace varo::ualink
