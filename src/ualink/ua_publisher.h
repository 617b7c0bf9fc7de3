// SPDX-License-Identifier: MPL-2.0
// TuaPublisher: the part of a UA link connection that the UA client's threads use. It holds
// the publishing state (registered subscriptions, acknowledgements to send, Publish requests
// in flight), keeps several Publish requests outstanding and sends replacements from
// whichever thread handled a response, asks for lost notification messages with Republish,
// and turns notifications into item updates posted by handle to the neutral client.
//
// Threads: the main thread registers and removes subscriptions; the receive thread, the
// client's worker thread (time-outs) and the main thread (cancelled requests during a
// disconnect) run the handlers. Every field is guarded by one lock, which is never held while
// the UA client is called or a message is posted. The connection closes the publisher before
// it frees the UA client: Close waits for the handlers that are running and makes later ones
// return at once, so no handler reaches a freed client.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/varo_intf.h"
#include "ua/client/ua_client.h"
#include "ualink/ua_timestamps.h"

namespace varo::ualink {

// Status codes the link reacts to.
inline constexpr uint32_t uaBadUnexpectedError = 0x80010000u;
inline constexpr uint32_t uaBadTimeout = 0x800A0000u;
inline constexpr uint32_t uaBadSubscriptionIdInvalid = 0x80280000u;
inline constexpr uint32_t uaBadAttributeIdInvalid = 0x80350000u;
inline constexpr uint32_t uaBadTooManyPublishRequests = 0x80780000u;
inline constexpr uint32_t uaBadNoSubscription = 0x80790000u;
inline constexpr uint32_t uaBadSequenceNumberUnknown = 0x807A0000u;
inline constexpr uint32_t uaBadMessageNotAvailable = 0x807B0000u;
inline constexpr uint32_t uaBadSequenceNumberInvalid = 0x80880000u;
inline constexpr uint32_t uaBadTypeMismatch = 0x80740000u;
inline constexpr uint32_t uaBadNotSupported = 0x803D0000u;

// Notification types (binary encoding ids).
inline constexpr int32_t kDataChangeNotificationId = 811;
inline constexpr int32_t kStatusChangeNotificationId = 820;

// Publish requests: at least this many in flight, at most kMaxPublishRequests.
inline constexpr int kMinPublishRequests = 2;
inline constexpr int kMaxPublishRequests = 10;
// Publish TimeoutHint, and the time-out with no active subscription.
inline constexpr int kDefaultPublishTimeout = 400000000;
// Largest number of missing messages asked for after one sequence-number gap.
inline constexpr uint32_t kMaxRepublishPerGap = 64;

// TimestampsToReturn of every read: Both, since the connection's option chooses which one an
// item shows (the source time stamp when it is off).
inline constexpr int32_t kTimestampsBoth = 2;

// The notification message numbers of aAvailable (a Publish response's list of what the server
// still holds) that come after aLast, the last one the client has: nearest first, each once,
// at most kMaxRepublishPerGap of them. aNext is the number a keep-alive says the server uses
// next (0: not given); a number past it cannot be held yet. The list comes from the server:
// any length, any numbers.
std::vector<uint32_t> UnseenAvailable(uint32_t aLast, uint32_t aNext,
                                      const std::vector<uint32_t>& aAvailable);

// The service result of a response or ServiceFault; BadRequestTimeout for none,
// BadUnexpectedError for an object without response header.
uint32_t ServiceResultOf(const ua::TuaObj* aObj);

// Heap that the item values converted from one response may take. A response's own decode
// is bounded by the decoder's budget, but converting its values to the variant value type can
// take many times more (see uaVariant::ConvertedSize): a response of 1 MiB of Booleans would
// become 72 MB. The budget is the decoder's for the largest response the session accepts; a
// value that would go past what is left is not converted.
class TuaValueBudget {
 public:
  static constexpr size_t kPerResponse = ua::DecodeMemoryBudget(ua::kMaxResponseMessageSize);
  static constexpr uint32_t kValueTooLarge = 0x80080000u;  // BadEncodingLimitsExceeded

  explicit TuaValueBudget(size_t aBytes = kPerResponse) : fLeft(aBytes) {}
  // Takes aBytes; false, taking nothing, when fewer are left.
  bool Take(size_t aBytes) {
    if (aBytes > fLeft) return false;
    fLeft -= aBytes;
    return true;
  }
  // aValue converted into aOut; false, with aOut null, when the budget cannot hold it.
  // Raises what the conversion raises.
  bool Convert(const ua::uaVariant& aValue, Variant& aOut);
  size_t Left() const { return fLeft; }

 private:
  size_t fLeft;
};

// The data value of a read, notification or attribute as an item update.
// The time stamp's ticks go to aTimeStamps when it is given. With aBudget, a value it cannot
// hold arrives as null with quality BadEncodingLimitsExceeded.
core::TVaroItemUpdate ItemUpdateFromDataValue(uint32_t aHandle, const ua::uaDataValue* aValue,
                                              bool aServerTimeStamp, std::string* aConversionError = nullptr,
                                              TuaTimeStampMemory* aTimeStamps = nullptr,
                                              TuaValueBudget* aBudget = nullptr);

// The msgDataChange of one notification message: the item updates and the message's
// PublishTime (UTC), for handlers that want to know how old the message is when it is
// handled.
class TuaItemUpdates : public core::TVaroItemUpdates {
 public:
  TDateTime PublishTime = kNullDateTime;
};

class TuaPublisher : public std::enable_shared_from_this<TuaPublisher> {
 public:
  TuaPublisher(ua::TVaroUAClient& aClient, std::shared_ptr<core::TVaroMsgPort> aPort);
  TuaPublisher(const TuaPublisher&) = delete;
  TuaPublisher& operator=(const TuaPublisher&) = delete;

  // Counters for diagnostics and tests.
  struct Stats {
    uint64_t PublishSent = 0;
    uint64_t PublishAnswered = 0;
    uint64_t NotificationMessages = 0;
    uint64_t Republished = 0;
    uint64_t RepublishMissing = 0;
    uint64_t SkippedNotifications = 0;
    uint64_t TooManyPublishRequests = 0;
    uint64_t LostPublishRequests = 0;
    int InFlight = 0;
    int Target = 0;
  };
  Stats GetStats() const;

  // Settings shared with the connection (any thread).
  std::atomic<int> LogLevel{0};
  std::atomic<bool> ServerTimeStamp{true};
  // The ticks of the time stamps read through this connection.
  TuaTimeStampMemory TimeStamps;

  // Ends the use of the UA client: waits for running handlers; later ones do nothing.
  void Close();
  bool Closed() const;

  // The connection was asked to disconnect, or the server is gone: the loop stops.
  void SetWantDisconnect();
  bool WantDisconnect() const;
  // Posts msgServerShutdown with the code, once in the life of the publisher.
  void PostShutdown(uint32_t aCode);
  // A msgLog entry when the log level is above 0.
  void Log(int aSeverity, uint32_t aType, const std::string& aText, std::string aDetail = {});
  void Post(int32_t aMsgId, std::unique_ptr<core::TVaroMsgObject> aObj, int64_t aIParam);

  // Subscriptions (main thread). aVaroId is the neutral group's client handle posted with
  // its data changes; aOnDatachange false drops the group's notifications.
  void AddSubscription(uint32_t aSubId, int32_t aVaroId, bool aActive, bool aOnDatachange, int32_t aRate,
                       uint32_t aKeepAliveCount);
  void UpdateSubscription(uint32_t aSubId, bool aActive, int32_t aRate, uint32_t aKeepAliveCount);
  // Late notifications of a removed subscription are dropped.
  void RemoveSubscription(uint32_t aSubId);
  // Empties the subscriptions and the acknowledgement queue.
  void Clear();
  bool HasSubscription(uint32_t aSubId) const;
  int ActiveGroups() const;
  // Time-out of a Publish request: the largest rate x keep-alive count of the active
  // subscriptions, times (3 + the requests that may wait before it at the server).
  int PublishTimeout() const;

  // Sends Publish requests until enough are in flight (any thread).
  void Pump();

 private:
  struct Held {
    uint32_t Seq = 0;
    bool Waiting = true;                      // a Republish is out for it
    std::unique_ptr<TuaItemUpdates> Updates;  // null: nothing to post (or lost)
  };
  struct Subscription {
    int32_t VaroId = -1;
    bool Active = false;
    bool OnDatachange = true;
    int32_t Rate = 0;
    uint32_t KeepAliveCount = 10;
    // Last notification message seen or asked for again (0: none yet).
    uint32_t LastSeq = 0;
    // After a gap: the messages from the first missing one on, in sequence order. A missing
    // one waits for its Republish answer; what follows it is held back, so that an item never
    // goes back from a newer value to an older one. Empty without a gap.
    std::deque<Held> Backlog;
  };
  struct Delivery {
    int32_t VaroId;
    std::unique_ptr<TuaItemUpdates> Updates;
  };
  struct Ack {
    uint32_t SubId;
    uint32_t Seq;
  };
  // Handler scope: false when the publisher is closed.
  bool Enter();
  void Leave();
  class Scope;

  int PublishTimeoutLocked() const;
  void OnPublishResponse(std::unique_ptr<ua::TuaObj> aResponse);
  void OnRepublishResponse(uint32_t aSubId, uint32_t aSeq, std::unique_ptr<ua::TuaObj> aResponse);
  void PublishFault(const ua::TuaObj* aResponse);
  // The item updates of one notification message (no lock held); null when it has none.
  std::unique_ptr<TuaItemUpdates> BuildUpdates(const ua::uaNotificationMessage& aMsg);
  // Hands the message aSeq of the subscription on, or holds it back behind a missing one
  // (aRepublished: the answer for a missing one, null when it is lost). Posts what is ready,
  // in sequence order.
  void Deliver(uint32_t aSubId, uint32_t aSeq, std::unique_ptr<TuaItemUpdates> aUpdates, bool aRepublished);
  // Takes the messages at the front of the backlog that no longer wait (fLock held).
  static void TakeReady(Subscription& aSub, std::vector<Delivery>& aOut);
  void Republish(uint32_t aSubId, uint32_t aSeq);

  ua::TVaroUAClient& fClient;
  const std::shared_ptr<core::TVaroMsgPort> fPort;

  // Held while a message is placed and posted: posts leave in sequence order although
  // Republish answers, time-outs and Publish answers come on different threads. Taken before
  // fLock.
  std::mutex fDeliverLock;
  mutable std::mutex fLock;
  std::condition_variable fIdle;
  int fBusy = 0;
  bool fClosed = false;
  bool fWantDisconnect = false;
  bool fShutdownPosted = false;
  std::map<uint32_t, Subscription> fSubscriptions;
  std::set<uint32_t> fRemoved;  // ids deleted while requests were in flight
  std::deque<Ack> fAcks;
  int fInFlight = 0;
  int fTarget = kMinPublishRequests;
  int64_t fLastAnswerMs = 0;  // steady clock of the last good Publish response
  Stats fStats;
};

}  // namespace varo::ualink
