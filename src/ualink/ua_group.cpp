// SPDX-License-Identifier: MPL-2.0
#include "ualink/ua_group.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "platform/strings.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client_services.h"
#include "ua/encoding/status_codes.h"

namespace varo::ualink {

using core::EOPCGroupException;
using core::TVaroItem;
using core::TVaroItemList;

namespace {

// A process-wide counter: fetch_add hands each AddGroup a server handle no other group has,
// starting at 1. It never hands out -1, the value RemoveGroup uses to mark a removed group.
std::atomic<int32_t> gNextGroupHandle{1};

// The monitoring modes sent for inactive and active items in AddItems and ActivateItems.
// kTriggerStatusValue is the trigger of every data change filter AddItems builds.
constexpr int32_t kMonitoringDisabled = 0;
constexpr int32_t kMonitoringReporting = 2;
constexpr int32_t kTriggerStatusValue = 1;

// Resolves the generic connection to the UA one and throws when there is none. The constructor
// calls it twice: once for the base's owner and once for fOwner.
TVaroUADAConnection& ConnectionOf(const std::shared_ptr<core::IVaroConnection>& aConnection) {
  auto* c = aConnection ? dynamic_cast<TVaroUADAConnection*>(aConnection->GetObject()) : nullptr;
  if (!c) throw EOPCGroupException("UA connection expected");
  return *c;
}

// A revised interval from the server in whole milliseconds. One that is no number, or out of
// range, is taken as the nearest the rate can hold (a value without a number as 0).
int32_t RoundedMs(double aMs) {
  // Worked values with the default rounding mode: 250.5 gives 250, 251.5 gives 252, and -3 or 0.4
  // give 0. 3e9 gives INT32_MAX, so the cast below never overflows.
  if (std::isnan(aMs)) return 0;
  const double rounded = std::nearbyint(aMs);  // ties to even
  if (rounded <= 0) return 0;
  if (rounded >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(rounded);
}

// A monitored item whose create result is not Bad exists on the server (an Uncertain one
// included): the item keeps its id, as the item's error check does not count it as failed.
bool Created(uint32_t aCode) {
  // The top bit of an OPC UA status code marks Bad. Uncertain and Good codes have it clear.
  return (aCode & 0x80000000u) == 0;
}

}  // namespace

// Builds the group over a UA connection only: ConnectionOf throws EOPCGroupException for a null or
// non-UA connection before any member is set. fConnection holds the shared pointer so that the
// connection outlives the group, and fOwner is the UA view of that same object.
TVaroUADAGroup::TVaroUADAGroup(const std::shared_ptr<core::IVaroConnection>& aConnection)
    : core::TVaroIntfComponent(ConnectionOf(aConnection).Owner()),
      fConnection(aConnection),
      fOwner(&ConnectionOf(aConnection)) {}

// Only the publisher's registration is dropped here. The server's subscription gets no
// DeleteSubscription call from the destructor, so destroying a group never waits on the server.
TVaroUADAGroup::~TVaroUADAGroup() {
  // A group dropped without RemoveGroup: its notifications are no longer wanted.
  if (fSubId != kInvalidSubId && fSubId != kNoSubscription) fOwner->Publisher().RemoveSubscription(fSubId);
}

// Only kInvalidSubId throws. A group made without a subscription (kNoSubscription) passes, so its
// reads and writes still go to the server.
void TVaroUADAGroup::CheckSubscription() const {
  if (fSubId == kInvalidSubId) throw EOPCGroupException("The subscription id is not valid.");
}

// One synchronous CreateSubscription. Without a response it returns kInvalidSubId and leaves
// FUpdateRate and FMaxKeepAliveCount as they were. Otherwise it keeps the server's revised values:
// asking 100 when the server revises to 250.0 leaves FUpdateRate at 250.
uint32_t TVaroUADAGroup::CreateSubscription(int32_t aRate, bool aEnabled) {
  ua::uaCreateSubscription call(&Client());
  call.Request->RequestedPublishingInterval = aRate;
  call.Request->RequestedLifetimeCount = kRequestedLifetimeCount;
  call.Request->RequestedMaxKeepAliveCount = kRequestedMaxKeepAliveCount;
  call.Request->MaxNotificationsPerPublish = kMaxNotificationsPerPublish;
  call.Request->PublishingEnabled = aEnabled;
  call.Request->Priority = 0;
  call.RunSync();
  if (!call.Response) return kInvalidSubId;
  FMaxKeepAliveCount = call.Response->RevisedMaxKeepAliveCount;
  FUpdateRate = RoundedMs(call.Response->RevisedPublishingInterval);
  return call.Response->SubscriptionId;
}

// Passes the publisher the current id, the client handle FVaroId, the active flag and the revised
// rate and keep-alive count. It must follow CreateSubscription so that the revised values are what
// the publisher uses.
void TVaroUADAGroup::Register() {
  fOwner->Publisher().AddSubscription(fSubId, FVaroId, FActive, fOnDatachange, FUpdateRate,
                                      FMaxKeepAliveCount);
}

// Resets every state field, then either creates the subscription (Active becomes its publishing
// mode) or marks the group as having none. UpdateRate is written back only when creation got an
// answer. On failure fSubId stays kInvalidSubId and SetState tries again. The last two arguments
// are not used.
void TVaroUADAGroup::AddGroup(int32_t& ServerHandle, const std::string& Name, int32_t ClientHandle,
                              bool Active, float DeadBand, int32_t TimeBias, int32_t LocaleId,
                              int32_t& UpdateRate, bool CreateOnDatachange, int32_t, int32_t) {
  // fetch_add returns the value before the increment, so the first group gets 1.
  FServerHandle = gNextGroupHandle.fetch_add(1);
  ServerHandle = FServerHandle;
  FName = Name;
  FActive = Active;
  FDeadBand = DeadBand;
  FTimeBias = TimeBias;
  FLocaleid = LocaleId;
  FUpdateRate = UpdateRate;
  fOnDatachange = CreateOnDatachange;
  fGroupState = 0;
  fLastAsyncRequestId = 0;
  FMaxKeepAliveCount = kRequestedMaxKeepAliveCount;
  fSubId = kInvalidSubId;
  FActiveCount = 0;
  FVaroId = ClientHandle;
  if (CreateOnDatachange) {
    fSubId = CreateSubscription(UpdateRate, Active);
    if (fSubId != kInvalidSubId) {
      UpdateRate = FUpdateRate;
      Register();
      // Pump follows Register so that the new subscription is taken up at once.
      fOwner->Publisher().Pump();
    }
  } else {
    fSubId = kNoSubscription;
  }
}

// ClientHandle reports FClientHandle, which only SetState sets; AddGroup's client handle is kept
// in FVaroId.
void TVaroUADAGroup::GetState(core::TVaroGroupStateRec& State) {
  State.UpdateRate = FUpdateRate;
  State.IsActive = FActive;
  State.Name = FName;
  State.TimeBias = FTimeBias;
  State.DeadBand = FDeadBand;
  State.LocaleId = FLocaleid;
  State.ClientHandle = FClientHandle;
  State.ServerHandle = FServerHandle;
  State.Holdtime = FHoldTime;
  State.Waittime = FWaitTime;
  State.GroupState = fGroupState;
}

// Stores the plain fields first, then brings the server in line. A group whose subscription failed
// gets a new creation attempt. A live subscription gets a ModifySubscription when the rate differs
// and a SetPublishingMode when Active differs. A group without a subscription makes no
// subscription calls, but it still pumps.
void TVaroUADAGroup::SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand,
                              int32_t LocaleId, int32_t ClientHandle, int32_t Holdtime, int32_t Waittime) {
  FTimeBias = TimeBias;
  FLocaleid = LocaleId;
  FClientHandle = ClientHandle;
  FHoldTime = Holdtime;
  FWaitTime = Waittime;
  // Retry of a subscription that got no answer before. If it fails again, UpdateRate comes back as
  // the old FUpdateRate and the block below is skipped.
  if (fSubId == kInvalidSubId) {
    fSubId = CreateSubscription(UpdateRate, Active);
    FActive = Active;
    if (fSubId != kInvalidSubId) Register();
    UpdateRate = FUpdateRate;
  }
  if (fSubId != kInvalidSubId && fSubId != kNoSubscription) {
    // Right after a successful creation, UpdateRate equals FUpdateRate here, so no modify follows.
    if (UpdateRate != FUpdateRate) {
      ua::uaModifySubscription call(&Client());
      call.Request->SubscriptionId = fSubId;
      call.Request->RequestedPublishingInterval = UpdateRate;
      call.Request->RequestedLifetimeCount = kRequestedLifetimeCount;
      call.Request->RequestedMaxKeepAliveCount = FMaxKeepAliveCount;
      call.Request->MaxNotificationsPerPublish = kMaxNotificationsPerPublish;
      call.Request->Priority = 0;
      call.RunSync();
      // Without a response the old rate and keep-alive count stay, and the caller gets the old
      // rate back.
      if (call.Response) {
        FMaxKeepAliveCount = call.Response->RevisedMaxKeepAliveCount;
        const int32_t was = FUpdateRate;
        FUpdateRate = RoundedMs(call.Response->RevisedPublishingInterval);
        // Items follow only a rate that really changed. Asking 500 when the server keeps 1000 and
        // 1000 was already the rate sends nothing.
        if (FUpdateRate != was) FollowUpdateRate();
      }
      UpdateRate = FUpdateRate;
    }
    if (Active != FActive) {
      ua::uaSetPublishingMode call(&Client());
      call.Request->PublishingEnabled = Active;
      call.Request->SubscriptionIds.push_back(fSubId);
      call.RunSync();
      // A refused change leaves the group as it was, and says so.
      const uint32_t result =
          call.Response && !call.Response->Results.empty() ? call.Response->Results[0] : uaBadUnexpectedError;
      if ((result & 0x80000000u) != 0)
        throw EOPCGroupException(
            Format("UA Error ($%x) %s", result, ua::Statuscodes::ToString(result).c_str()));
      FActive = Active;
    }
    // The publisher is told the final rate, mode and keep-alive count after both server calls.
    fOwner->Publisher().UpdateSubscription(fSubId, FActive, FUpdateRate, FMaxKeepAliveCount);
  }
  if (DeadBand != FDeadBand) FDeadBand = DeadBand;  // only items added later use it
  // Runs for every group, including those without a subscription and those whose subscription
  // failed.
  fOwner->Publisher().Pump();
}

// Sends one ModifyMonitoredItems for the items that follow the group rate, and sends nothing when
// there are none. Only a thrown exception is handled: it is logged and not rethrown, so SetState
// goes on.
void TVaroUADAGroup::FollowUpdateRate() {
  // An item made with the sampling interval -1 samples at the publishing interval of that
  // moment; the server keeps that interval when the subscription's changes. Asking -1 again
  // gives the new one. The queue and the filter stay as they were made.
  ua::uaModifyMonitoredItems call(&Client());
  call.Request->SubscriptionId = fSubId;
  call.Request->TimestampsToReturn = std::make_unique<ua::uaTimestampsToReturn>(kTimestampsBoth);
  for (const auto& [handle, m] : fItems) {
    // Items added to a group without a subscription have MonitoredItemId 0 and are skipped. Items
    // with their own sampling interval (0 or more) keep it.
    if (m.MonitoredItemId == 0 || m.SamplingInterval >= 0) continue;
    auto r = std::make_unique<ua::uaMonitoredItemModifyRequest>();
    r->MonitoredItemId = m.MonitoredItemId;
    ua::uaMonitoringParameters& p = *r->RequestedParameters;
    // The fItems key is the item's ClientHandle, the same handle the item was created with, so
    // notifications keep their target.
    p.ClientHandle = static_cast<uint32_t>(handle);
    p.SamplingInterval = -1;
    p.QueueSize = 1;
    p.DiscardOldest = false;
    // Wraps the filter object stored at creation in a new extension object, so the deadband is
    // sent as it was made.
    if (m.Filter) p.Filter = std::make_unique<ua::uaExtensionObject>(m.Filter);
    call.Request->ItemsToModify.push_back(std::move(r));
  }
  if (call.Request->ItemsToModify.empty()) return;
  try {
    call.RunSync();
  } catch (const std::exception& e) {
    // The rate change stands; the items keep sampling as before.
    fOwner->Publisher().Log(2, uaBadUnexpectedError,
                            "group " + FName + ": the items keep their sampling interval: " + e.what());
  }
}

// Unregisters from the publisher before the server call, so no notifications are taken for the id
// while it is deleted. fSubId becomes kInvalidSubId whether the call throws or not.
void TVaroUADAGroup::DeleteSubscription() {
  // Copied because fSubId is reset before the result is checked.
  const uint32_t id = fSubId;
  fOwner->Publisher().RemoveSubscription(id);
  ua::uaDeleteSubscriptions call(&Client());
  call.Request->SubscriptionIds.push_back(id);
  try {
    call.RunSync();
  } catch (...) {
    fSubId = kInvalidSubId;
    throw;
  }
  fSubId = kInvalidSubId;
  if (!call.Response || call.Response->Results.empty())
    throw ua::uaConnectionException(Format("UA Error ($%x) %s", id, "wrong status result"));
  const uint32_t r = call.Response->Results[0];
  // A result of 0, or an id the server no longer knows, counts as done. Any other code goes to
  // Client().CheckStatusCode.
  if (r != 0 && r != uaBadSubscriptionIdInvalid) Client().CheckStatusCode(r);
}

// A ServerHandle of -1 means the group is already removed, so it returns at once. reset runs on
// both the normal and the exception path, so after any call the group is in the removed state and
// a repeat call does nothing.
void TVaroUADAGroup::RemoveGroup(bool Shutdown, int32_t& ServerHandle) {
  if (ServerHandle == -1) return;
  auto reset = [&] {
    FServerHandle = -1;
    ServerHandle = -1;
    FVaroId = -1;
    fSubId = kInvalidSubId;
    FActiveCount = 0;
    fLastAsyncRequestId = 0;
    fItems.clear();
  };
  try {
    const bool live = fSubId != kInvalidSubId && fSubId != kNoSubscription;
    if (live) {
      // The server delete is sent only while the client is up and no disconnect is under way.
      // Otherwise only the local registration goes.
      if (!Shutdown && Client().Active() && !Client().Disconnecting() && !fOwner->WantDisconnect())
        DeleteSubscription();
      else
        fOwner->Publisher().RemoveSubscription(fSubId);
    }
  } catch (...) {
    reset();
    throw;
  }
  reset();
}

// One Read with five attributes per item, in kAttrs order, so item n's results start at n*5: the
// third item uses results 10 to 14. A Bad DisplayName skips the item's other attributes. Without a
// response every item gets uaBadServerNotConnected.
void TVaroUADAGroup::ReadItemAttributes(TVaroItemList& ItemList) {
  static constexpr int32_t kAttrs[] = {ua::attrDisplayName, ua::attrUserAccessLevel, ua::attrDataType,
                                       ua::attrValueRank, ua::attrValue};
  constexpr size_t kPer = std::size(kAttrs);
  ua::uaRead call(&Client());
  call.Request->MaxAge = 0;
  call.Request->TimestampsToReturn = std::make_unique<ua::uaTimestampsToReturn>(kTimestampsBoth);
  for (TVaroItem* item : ItemList) {
    const ua::uaNodeId node = ua::uaParseNodeId(item->ItemID);
    for (int32_t a : kAttrs) {
      auto r = std::make_unique<ua::uaReadValueId>();
      r->NodeId = std::make_unique<ua::uaNodeId>(node);
      r->AttributeId = static_cast<uint32_t>(a);
      call.Request->NodesToRead.push_back(std::move(r));
    }
  }
  call.RunSync();
  if (!call.Response) {
    // The server is gone (or did not answer): nothing was learned of the items.
    for (TVaroItem* item : ItemList) item->LastError = ua::uaBadServerNotConnected;
    return;
  }
  const auto& results = call.Response->Results;
  const bool serverTs = fOwner->ServerTimeStamp();
  size_t i = 0;
  // One budget serves every Convert of this read. A false return for the value becomes
  // TuaValueBudget::kValueTooLarge.
  TuaValueBudget budget;
  for (TVaroItem* item : ItemList) {
    const size_t base = i++ * kPer;
    // A short result list fails only the items past its end. With three items and 12 results, the
    // third needs indexes up to 14 and gets uaBadUnexpectedError.
    if (base + kPer > results.size()) {
      item->LastError = uaBadUnexpectedError;
      continue;
    }
    auto at = [&](size_t k) -> const ua::uaDataValue* { return results[base + k].get(); };
    const ua::uaDataValue* name = at(0);
    if (!name || name->StatusCode != 0) {
      item->LastError = name ? name->StatusCode : uaBadUnexpectedError;
      continue;
    }
    if (name->Value) {
      if (const auto* lt = name->Value->GetIf<std::unique_ptr<ua::uaLocalizedText>>(); lt && *lt)
        item->ItemName = (*lt)->Text;
    }
    const ua::uaDataValue* access = at(1);
    // Reset first, so an item whose access level cannot be read has no rights.
    item->AccessRights = 0;
    if (access && access->StatusCode == 0 && access->Value && access->Value->HasValue()) {
      try {
        Variant rights;
        if (budget.Convert(*access->Value, rights))
          item->AccessRights = static_cast<int32_t>(rights.toInt64());
      } catch (const std::exception&) {
      }
    }
    const ua::uaDataValue* type = at(2);
    item->CanonicalDatatype = 0;
    if (type && type->StatusCode == 0 && type->Value) {
      if (const auto* id = type->Value->GetIf<std::unique_ptr<ua::uaNodeId>>();
          id && *id && (*id)->IdentifierType() == ua::itNumeric)
        item->CanonicalDatatype = static_cast<int32_t>((*id)->IdAsNumber());
    }
    const ua::uaDataValue* rank = at(3);
    if (rank && rank->StatusCode == 0 && rank->Value && rank->Value->HasValue()) {
      try {
        Variant r;
        // A rank of 0 or more marks an array. A scalar rank leaves IsArray as it was; the value
        // below may still set it.
        if (budget.Convert(*rank->Value, r) && r.toInt64() >= 0) item->IsArray = true;
      } catch (const std::exception&) {
      }
    }
    const ua::uaDataValue* value = at(4);
    if (!value) {
      item->LastError = uaBadUnexpectedError;
      continue;
    }
    if (value->Value && value->Value->HasValue()) {
      // A ByteString counts as an array here as well.
      item->IsArray = value->Value->IsArray() || value->Value->BuildInType() == ua::bit_ByteString;
      item->BaseDatatype = value->Value->BuildInType();
      uint32_t status = value->StatusCode;
      try {
        // A thrown conversion gives a Null value while Quality keeps the server's status.
        if (!budget.Convert(*value->Value, item->Value)) status = TuaValueBudget::kValueTooLarge;
      } catch (const std::exception&) {
        item->Value = Variant::Null();
      }
      item->Quality = status;
      item->TimeStamp =
          fOwner->Publisher().TimeStamps.Remember(serverTs ? value->ServerTimestamp : value->SourceTimestamp);
    } else {
      // Without a value the base type falls back to the data type id only when that id is a
      // built-in type. Otherwise it is 0, which NewWrite replaces with a type derived from the
      // wanted value.
      item->BaseDatatype = item->CanonicalDatatype <= ua::kMaxBuildInType ? item->CanonicalDatatype : 0;
      item->Quality = value->StatusCode;
    }
    item->LastError = value->StatusCode;
  }
}

// Checks every item for a ServerHandle before anything changes, so a list with one existing item
// throws untouched. With Add false, it only reads attributes and returns true: no monitored items
// are made and ServerHandle stays -1.
bool TVaroUADAGroup::AddItems(TVaroItemList& ItemList, bool Add) {
  if (ItemList.Count() == 0) return true;
  for (TVaroItem* item : ItemList)
    if (item->ServerHandle != -1)
      throw EOPCGroupException(Format("Item %s already exists on OPC server", item->ItemID.c_str()));
  if (fSubId == kInvalidSubId) {
    // The subscription got no answer (the connection went): the items are not there.
    for (TVaroItem* item : ItemList) item->LastError = ua::uaBadServerNotConnected;
    return false;
  }
  if (fSubId == kNoSubscription) {
    // Set before the attribute read, so even an item that fails the read gets a handle.
    for (TVaroItem* item : ItemList) item->ServerHandle = static_cast<int32_t>(item->ClientHandle);
    ReadItemAttributes(ItemList);
    bool ok = true;
    for (TVaroItem* item : ItemList) {
      fItems[item->ClientHandle] = MonitoredItem{item->ItemID, 0, -1, nullptr};
      ok = ok && !core::VaroFailed(item->LastError);
    }
    return ok;
  }
  ReadItemAttributes(ItemList);
  if (!Add) return true;

  ua::uaCreateMonitoredItems call(&Client());
  call.Request->SubscriptionId = fSubId;
  call.Request->TimestampsToReturn = std::make_unique<ua::uaTimestampsToReturn>(kTimestampsBoth);
  const int32_t deadbandType = DeadbandType();
  std::vector<std::shared_ptr<ua::TuaObj>> filters;  // per item, for later changes
  for (TVaroItem* item : ItemList) {
    auto m = std::make_unique<ua::uaMonitoredItemCreateRequest>();
    m->ItemToMonitor->NodeId = std::make_unique<ua::uaNodeId>(ua::uaParseNodeId(item->ItemID));
    m->ItemToMonitor->AttributeId = ua::attrValue;
    m->MonitoringMode =
        std::make_unique<ua::uaMonitoringMode>(item->IsActive ? kMonitoringReporting : kMonitoringDisabled);
    ua::uaMonitoringParameters& p = *m->RequestedParameters;
    p.ClientHandle = item->ClientHandle;
    p.SamplingInterval = item->Samplerate;
    p.QueueSize = 1;
    p.DiscardOldest = false;
    // A per-item deadband of -1 takes the group's. With a group deadband of 0.5, the item uses
    // 0.5; with an item deadband of 0, no filter is made.
    const float d = item->DeadBand == -1.0f ? FDeadBand : item->DeadBand;
    std::shared_ptr<ua::TuaObj> filter;
    // A filter is made only for numeric built-in types from SByte to Double, with a deadband above
    // kSmallestDeadband.
    if (std::fabs(d) > kSmallestDeadband && item->BaseDatatype >= ua::bit_SByte &&
        item->BaseDatatype <= ua::bit_Double) {
      auto f = std::make_shared<ua::uaDataChangeFilter>();
      f->Trigger = std::make_unique<ua::uaDataChangeTrigger>(kTriggerStatusValue);
      f->DeadbandType = static_cast<uint32_t>(deadbandType);
      f->DeadbandValue = d;
      filter = std::move(f);
      p.Filter = std::make_unique<ua::uaExtensionObject>(filter);
    }
    // A null entry is pushed too, so filters[i - 1] below lines up with each result.
    filters.push_back(std::move(filter));
    call.Request->ItemsToCreate.push_back(std::move(m));
  }
  call.RunSync();
  // Throws before any item is touched when the results do not match the list one to one.
  if (!call.Response || call.Response->Results.size() != ItemList.Count())
    throw EOPCGroupException("Error creating OPC groups: ");
  bool ok = true;
  size_t i = 0;
  for (TVaroItem* item : ItemList) {
    const auto& r = call.Response->Results[i++];
    const uint32_t status = r ? r->StatusCode : uaBadUnexpectedError;
    item->LastError = status;
    // An Uncertain item is kept with its monitored item id while its LastError holds the Uncertain
    // code, and ok stays true.
    if (r && Created(status)) {
      item->ServerHandle = static_cast<int32_t>(r->MonitoredItemId);
      // The requested sampling rate is stored, not the revised one, so a negative request stays
      // marked for FollowUpdateRate.
      fItems[item->ClientHandle] = MonitoredItem{item->ItemID, r->MonitoredItemId,
                                                 static_cast<double>(item->Samplerate), filters[i - 1]};
    } else {
      ok = false;
    }
  }
  return ok;
}

// Returns false without a server call when there is no live subscription or a shutdown or
// disconnect is under way; fItems then keeps the items. Otherwise the items leave fItems before
// the call, whatever its result. A failed service unregisters the subscription and marks it
// invalid.
bool TVaroUADAGroup::RemoveItems(bool Shutdown, TVaroItemList& ItemList) {
  if (fSubId == kInvalidSubId || fSubId == kNoSubscription || Shutdown || fOwner->WantDisconnect())
    return false;
  if (ItemList.Count() == 0) return true;
  ua::uaDeleteMonitoredItems call(&Client());
  call.Request->SubscriptionId = fSubId;
  for (TVaroItem* item : ItemList) {
    // ServerHandle holds the monitored item id stored by AddItems.
    call.Request->MonitoredItemIds.push_back(static_cast<uint32_t>(item->ServerHandle));
    fItems.erase(item->ClientHandle);
  }
  call.RunSync();
  if (!call.Response || call.Response->ResponseHeader->ServiceResult != 0) {
    fOwner->Publisher().RemoveSubscription(fSubId);
    fSubId = kInvalidSubId;
    return false;
  }
  bool ok = call.Response->Results.size() == ItemList.Count();
  for (uint32_t r : call.Response->Results) ok = ok && r == 0;
  return ok;
}

// Sets the monitoring mode of all listed items in one call. Results are matched by index, and a
// missing result counts as uaBadUnexpectedError. IsActive changes only for items the server
// accepted.
bool TVaroUADAGroup::ActivateItems(TVaroItemList& ItemList, bool Active) {
  CheckSubscription();
  if (ItemList.Count() == 0) return true;
  ua::uaSetMonitoringMode call(&Client());
  call.Request->SubscriptionId = fSubId;
  call.Request->MonitoringMode =
      std::make_unique<ua::uaMonitoringMode>(Active ? kMonitoringReporting : kMonitoringDisabled);
  for (TVaroItem* item : ItemList)
    call.Request->MonitoredItemIds.push_back(static_cast<uint32_t>(item->ServerHandle));
  call.RunSync();
  if (!call.Response) {
    for (TVaroItem* item : ItemList) item->LastError = ua::uaBadServerNotConnected;
    return false;
  }
  bool ok = true;
  size_t i = 0;
  for (TVaroItem* item : ItemList) {
    const uint32_t r = i < call.Response->Results.size() ? call.Response->Results[i] : uaBadUnexpectedError;
    ++i;
    if (r == 0) {
      item->IsActive = Active;
    } else {
      item->LastError = r;
      ok = false;
    }
  }
  return ok;
}

// After the check it always returns false and changes no item.
bool TVaroUADAGroup::SetDatatypes(TVaroItemList&) {
  CheckSubscription();
  return false;
}

// Only AsyncWrite sets fLastAsyncRequestId, and AddGroup and RemoveGroup reset it to 0, so this
// cancels at most the last asynchronous write.
void TVaroUADAGroup::CancelLastAsyncCall() {
  CheckSubscription();
  if (fLastAsyncRequestId > 0) Client().CancelRequest(fLastAsyncRequestId);
}

// MaxAge is not used; the read always asks MaxAge 0. Every stored item is read, in ascending
// handle order. The result of AsyncReadHandles is not used, so when nothing was sent nothing is
// posted.
void TVaroUADAGroup::Refresh(int32_t) {
  if (fItems.empty() || FVaroId == -1) return;
  std::vector<uint32_t> handles;
  std::vector<std::string> ids;
  handles.reserve(fItems.size());
  ids.reserve(fItems.size());
  for (const auto& [handle, m] : fItems) {
    handles.push_back(handle);
    ids.push_back(m.ItemId);
  }
  AsyncReadHandles(std::move(handles), std::move(ids));
}

}  // namespace varo::ualink
