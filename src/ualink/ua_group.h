// SPDX-License-Identifier: MPL-2.0
// TVaroUADAGroup: a protocol-neutral group as one OPC UA subscription, its items as monitored
// items. Notifications arrive through the connection's publishing loop (TuaPublisher), which
// posts them by item handle; the group itself runs only on the main thread.
//
// Reads and writes (ua_group_io.cpp): the synchronous ones fill the item records on the main
// thread; the asynchronous ones hand the item handles to their response handler, which posts
// the results by handle (a time-out, a ServiceFault or a wrong number of results is posted as
// each item's LastError) and never touches an item record or the group.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/varo_da.h"
#include "core/varo_intf.h"
#include "ualink/ua_connection.h"

namespace varo::ualink {

// Subscription settings of the link.
inline constexpr uint32_t kRequestedLifetimeCount = 2000;
inline constexpr uint32_t kRequestedMaxKeepAliveCount = 10;
inline constexpr uint32_t kMaxNotificationsPerPublish = 0;
inline constexpr float kSmallestDeadband = 0.00001f;
// No valid subscription / a group without subscription.
inline constexpr uint32_t kInvalidSubId = 0xFFFFFFFFu;
inline constexpr uint32_t kNoSubscription = 0;

// UA built-in type for a variant type (items without known data type).
int32_t VariantTypeToUAType(uint16_t aVarType);

class TVaroUADAGroup : public core::TVaroIntfComponent, public core::IVaroGroup {
 public:
  explicit TVaroUADAGroup(const std::shared_ptr<core::IVaroConnection>& aConnection);
  ~TVaroUADAGroup() override;

  void RemoveGroup(bool Shutdown, int32_t& ServerHandle) override;
  void SetName(const std::string& Name) override { FName = Name; }
  void GetState(core::TVaroGroupStateRec& State) override;
  void SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                int32_t ClientHandle, int32_t Holdtime, int32_t Waittime) override;
  bool SyncWrite(core::TVaroItemList& ItemList) override;
  bool AsyncWrite(core::TVaroItemList& ItemList) override;
  bool AsyncRead(core::TVaroItemList& ItemList) override;
  bool SyncRead(core::TVaroItemList& ItemList, bool FromCache) override;
  bool GetEUInfos(core::TVaroItemList&) override { return false; }
  void CancelLastAsyncCall() override;
  void Refresh(int32_t MaxAge) override;
  bool AddItems(core::TVaroItemList& ItemList, bool Add) override;
  bool RemoveItems(bool Shutdown, core::TVaroItemList& ItemList) override;
  bool ActivateItems(core::TVaroItemList& ItemList, bool Active) override;
  bool SetDatatypes(core::TVaroItemList& ItemList) override;
  core::TVaroIntfComponent* GetObject() override { return this; }
  void AddGroup(int32_t& ServerHandle, const std::string& Name, int32_t ClientHandle, bool Active,
                float DeadBand, int32_t TimeBias, int32_t LocaleId, int32_t& UpdateRate,
                bool CreateOnDatachange, int32_t Holdtime, int32_t Waittime) override;

  uint32_t SubscriptionId() const { return fSubId; }
  int32_t UpdateRate() const { return FUpdateRate; }
  uint32_t MaxKeepAliveCount() const { return FMaxKeepAliveCount; }
  bool Active() const { return FActive; }
  float DeadBand() const { return FDeadBand; }
  TVaroUADAConnection& Owner() const { return *fOwner; }

 private:
  struct MonitoredItem {
    std::string ItemId;
    uint32_t MonitoredItemId = 0;
    double SamplingInterval = -1;        // as asked: below 0 follows the group's rate
    std::shared_ptr<ua::TuaObj> Filter;  // the data change filter it was made with
  };
  ua::TVaroUAClient& Client() const { return fOwner->uaClient(); }
  void CheckSubscription() const;
  // CreateSubscription: the id, or kInvalidSubId without response.
  uint32_t CreateSubscription(int32_t aRate, bool aEnabled);
  void Register();
  void DeleteSubscription();
  // The items that sample at the group's rate sample at its new one.
  void FollowUpdateRate();
  void ReadItemAttributes(core::TVaroItemList& ItemList);
  // The read / write requests of one item list (ua_group_io.cpp).
  std::unique_ptr<ua::uaRead> NewRead(const core::TVaroItemList& ItemList) const;
  std::unique_ptr<ua::uaWrite> NewWrite(const core::TVaroItemList& ItemList);
  // False when nothing was sent (the connection is going or gone).
  bool AsyncReadHandles(std::vector<uint32_t> aHandles, std::vector<std::string> aItemIds);

  std::shared_ptr<core::IVaroConnection> fConnection;  // keeps the connection while the group lives
  TVaroUADAConnection* fOwner;
  std::string FName;
  uint32_t fSubId = kInvalidSubId;
  int32_t FVaroId = -1;
  bool FActive = false;
  float FDeadBand = 0;
  int32_t FTimeBias = 0;
  int32_t FLocaleid = 0;
  int32_t FUpdateRate = 0;
  bool fOnDatachange = true;
  int32_t FClientHandle = 0;
  int32_t FServerHandle = -1;
  int32_t FActiveCount = 0;
  int32_t FWaitTime = 0;
  int32_t FHoldTime = 0;
  int32_t fGroupState = 0;
  uint32_t fLastAsyncRequestId = 0;
  uint32_t FMaxKeepAliveCount = kRequestedMaxKeepAliveCount;
  // The group's monitored items by item handle (for Refresh).
  std::map<uint32_t, MonitoredItem> fItems;
};

}  // namespace varo::ualink
