// SPDX-License-Identifier: MPL-2.0
// The group of the XML-DA link. XML-DA has no server-side groups and no callbacks: the group
// keeps its items on the client side; while it is active with active items (and asked for
// data changes) it holds one server subscription over them, and a polling thread fetches the
// changes with SubscriptionPolledRefresh and posts them to the client.
//
// Threads: the group's operations run on the main thread and read and write the item records
// there. The polling thread never touches an item record or the group: it works on a snapshot
// taken when it starts (the subscription handle, the poll timing, the items' handles) and
// posts what it learned as TVaroItemUpdates naming the items by their client handles. The
// group owns its thread; stopping it cancels the request in flight and joins it, so removing
// the group or disconnecting returns promptly even while the server holds a poll. A thread
// whose poll failed marks the items bad, ends its loop and raises a flag the group reads on
// its next operation (it then counts as inactive).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/varo_da.h"
#include "xmlda/xmlda_connection.h"

namespace varo::xmlda {

class TVaroXMLGroup;

// What the polling thread needs, fixed when it starts.
struct TVaroPollSettings {
  std::string ServerSubHandle;
  int32_t UpdateRate = 1000;
  int32_t WaitTime = 0;
  int32_t HoldTime = 0;
  int64_t GroupId = 0;                // IParam of the posted data changes
  std::vector<uint32_t> ItemHandles;  // the client handles of the group's items
};

// The request time-out of a poll: wait + hold time doubled, at least 10 s; -1 (the SOAP
// time-out) without wait and hold time.
int32_t PollTimeout(int32_t waitTime, int32_t holdTime);
// The SubscriptionPingRate of a subscription.
int32_t SubscriptionPingRate(int32_t updateRate, int32_t waitTime, int32_t holdTime);

class TVaroPollRefresh {
 public:
  // Starts the thread at once. The connection must outlive the thread (the group holds it).
  TVaroPollRefresh(TVaroXMLDAConnection& connection, TVaroPollSettings settings);
  // Stops and joins.
  ~TVaroPollRefresh();
  TVaroPollRefresh(const TVaroPollRefresh&) = delete;
  TVaroPollRefresh& operator=(const TVaroPollRefresh&) = delete;

  // Ends the thread: cancels the request in flight, wakes the wait between polls, joins. A
  // cancelled poll posts nothing. Main thread.
  void Stop();
  // True once a poll failed (transport error, SOAP fault, unknown subscription) and the thread
  // marked the items bad and ended. Any thread.
  bool Failed() const { return fFailed.load(); }
  // Polls answered so far. Any thread.
  uint64_t Polls() const { return fPolls.load(); }

 private:
  void Execute();
  // One poll; false ends the loop.
  bool DoSubscriptionPolledRefresh();
  void markItemsBad();

  TVaroXMLDAConnection& fConnection;
  TVaroPollSettings fSettings;
  TVaroSOAPData fConnectData;
  std::function<void()> fNotifyShutdown;
  std::shared_ptr<core::TVaroMsgPort> fPort;
  std::atomic<bool> fTerminated{false};
  std::atomic<bool> fFailed{false};
  std::atomic<uint64_t> fPolls{0};
  std::mutex fLock;
  std::condition_variable fCancelEvent;
  std::thread fThread;
};

class TVaroXMLGroup : public core::TVaroIntfComponent, public core::IVaroGroup {
 public:
  explicit TVaroXMLGroup(std::shared_ptr<TVaroXMLDAConnection> connection);
  ~TVaroXMLGroup() override;

  void RemoveGroup(bool Shutdown, int32_t& ServerHandle) override;
  void SetName(const std::string& Name) override { fName = Name; }
  void GetState(core::TVaroGroupStateRec& State) override;
  void SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                int32_t ClientHandle, int32_t Holdtime, int32_t Waittime) override;
  bool SyncWrite(core::TVaroItemList& ItemList) override;
  bool AsyncWrite(core::TVaroItemList& ItemList) override { return SyncWrite(ItemList); }
  bool AsyncRead(core::TVaroItemList& ItemList) override { return SyncRead(ItemList, false); }
  bool SyncRead(core::TVaroItemList& ItemList, bool FromCache) override;
  bool GetEUInfos(core::TVaroItemList& ItemList) override;
  void CancelLastAsyncCall() override {}
  void Refresh(int32_t MaxAge) override;
  bool AddItems(core::TVaroItemList& ItemList, bool Add) override;
  bool RemoveItems(bool Shutdown, core::TVaroItemList& ItemList) override;
  bool ActivateItems(core::TVaroItemList& ItemList, bool Active) override;
  bool SetDatatypes(core::TVaroItemList&) override { return true; }
  core::TVaroIntfComponent* GetObject() override { return this; }
  void AddGroup(int32_t& ServerHandle, const std::string& Name, int32_t ClientHandle, bool Active,
                float DeadBand, int32_t TimeBias, int32_t LocaleId, int32_t& UpdateRate,
                bool CreateOnDatachange, int32_t Holdtime, int32_t Waittime) override;

  // The subscription handle, empty without a subscription.
  const std::string& ServerSubHandle() const { return fServerSubHandle; }
  // The running polling thread, or null.
  const TVaroPollRefresh* PollThread() const { return fPollThread.get(); }
  bool IsActive();

 private:
  // Joins a thread whose poll failed and leaves the group inactive.
  void syncPollState();
  bool subscribeGroup();
  void cancelSubscription();
  void stopPolling();
  core::TVaroItemData* findItem(const std::string& clientItemHandle) const;
  std::unique_ptr<ItemValue> requestItem(const core::TVaroItemData& item) const;
  std::unique_ptr<RequestOptions> requestOptions(bool errorText) const;
  int64_t resultCode(const std::string& resultId) const;

  std::shared_ptr<TVaroXMLDAConnection> fConnection;
  std::string fName;
  int32_t fId = 0;
  bool fActive = false;
  float fDeadBand = 0;
  int32_t fTimeBias = 0;
  int32_t fLocaleid = 0;
  int32_t fUpDateRate = 1000;
  std::vector<core::TVaroItemData*> fItems;
  int32_t fClientHandle = 0;
  int32_t fServerHandle = -1;
  std::string fServerSubHandle;
  int32_t fActiveCount = 0;
  std::unique_ptr<TVaroPollRefresh> fPollThread;
  int32_t fWaitTime = 0;
  int32_t fHoldTime = 0;
  bool fUseCallback = false;
};

// A value received for an item: strings as they are, and the item's canonical type from the
// first value when neither a requested nor a canonical type is set. Main thread.
void AssignItemValue(core::TVaroItemData& item, const Variant& value);

}  // namespace varo::xmlda
