// SPDX-License-Identifier: MPL-2.0
#include "xmlda/xmlda_group.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "platform/strings.h"

namespace varo::xmlda {

namespace {

using namespace varo::core;

// Quality byte posted by markItemsBad for every subscribed item once polling has failed.
constexpr uint32_t kQualityOutOfService = 28;
// These 32-bit codes are stored only after SignExtended, the same 64-bit form in which
// XmlDaResultCode returns its codes.
constexpr uint32_t kE_INVALIDHANDLE = 0xC0040001;
constexpr uint32_t kE_BADTYPE = 0xC0040004;
constexpr uint32_t kE_FAIL = 0x80004005;
// Shortest pause between polls without wait and hold time.
constexpr int32_t kMinPollIntervalMs = 10;

// Process-wide source of group server handles. fetch_add lets groups be added from any thread; the
// first group gets 1, and no handle is handed out twice.
std::atomic<int32_t> gNextGroupHandle{1};

// Widens through int32_t so the sign bit survives. 0x80004005 becomes -2147467259 as int32_t,
// which is 0xFFFFFFFF80004005 as int64_t, not 0x0000000080004005.
int64_t SignExtended(uint32_t code) {
  return static_cast<int64_t>(static_cast<int32_t>(code));
}

// An entry that carries no Quality element counts as good quality.
uint32_t QualityOf(const ItemValue& v) {
  return v.Quality ? XMLQualityToDA(v.Quality->QualityField) : XMLQualityToDA(qualityBits::good);
}

// Compares only the text after the first colon, so "ns:E_WRITEONLY" and "E_WRITEONLY" both match
// "E_WRITEONLY". Without a colon the whole id is compared.
bool SameResult(const std::string& resultId, std::string_view name) {
  const size_t colon = resultId.find(':');
  return std::string_view(resultId).substr(colon == std::string::npos ? 0 : colon + 1) == name;
}

// Client item handles travel as decimal text. Text that is not a number, or is above 32 bits,
// yields no handle, so such an entry is skipped rather than matched to a truncated value. For
// example, "4294967296" gives nullopt.
std::optional<uint32_t> HandleOf(const std::string& text) {
  const auto v = TryStrToUInt64(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

}  // namespace

// Call timeout for one polled refresh: twice wait plus hold, at least 10000 ms, capped at
// INT32_MAX. Wait 3000 and hold 4000 give 14000; wait 1000 alone gives 2000, which is raised to
// 10000. With neither set the result is -1. The 64-bit sum cannot overflow.
int32_t PollTimeout(int32_t waitTime, int32_t holdTime) {
  const int64_t sum = static_cast<int64_t>(waitTime) + holdTime;
  if (sum <= 0) return -1;
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(2 * sum, 10000), INT32_MAX));
}

// The larger of the update rate and wait plus hold, plus a 10000 ms margin. Update rate 1000, wait
// 500 and hold 2000 give 2500 + 10000 = 12500. The value is summed in 64 bits and capped at
// INT32_MAX.
int32_t SubscriptionPingRate(int32_t updateRate, int32_t waitTime, int32_t holdTime) {
  const int64_t rate = std::max<int64_t>(updateRate, static_cast<int64_t>(waitTime) + holdTime) + 10000;
  return static_cast<int32_t>(std::min<int64_t>(rate, INT32_MAX));
}

// Only an item with neither a requested nor a canonical type takes the value's type as canonical.
// After that, later values leave the canonical type unchanged.
void AssignItemValue(TVaroItemData& item, const Variant& value) {
  item.Value = value;
  if (item.RequestType == 0 && item.CanonicalDatatype == 0) item.CanonicalDatatype = value.type();
}

// ---------------------------------------------------------------------------------------------
// TVaroPollRefresh

TVaroPollRefresh::TVaroPollRefresh(TVaroXMLDAConnection& connection, TVaroPollSettings settings)
    : fConnection(connection), fSettings(std::move(settings)) {
  // The thread works on its own record, fConnectData, filled from the connection's record. Below
  // it gets its own poster and cancel flag.
  fConnectData.Assign(connection.ConnectData());
  // A failed poll marks the items first and then tells the client that the server is gone,
  // so the marking reaches the items before the client disconnects.
  fNotifyShutdown = std::move(fConnectData.Handle);
  fConnectData.Handle = nullptr;
  // The thread never waits for a user's answer about the server certificate: the question is
  // shown on the main thread, which joins this thread when the group or an item goes. Its
  // poster takes the answer the connection's own poster was given, pinned to the same key.
  if (fConnectData.OnAcceptDlg) {
    // The lambda captures the shared answer holder. With no holder, the certificate is rejected,
    // so the thread never blocks on a question.
    fConnectData.OnAcceptDlg = [accepted = fConnectData.Accepted](const std::string&) {
      return accepted ? accepted->Load() : TVaroCertificateAnswer(false);
    };
  }
  // The poster is built with the SOAP timeout and bound to fTerminated, so Stop can interrupt a
  // call that is in progress. fConnectData.Cancel points at the same flag.
  fConnectData.Poster = fConnectData.MakePoster(SOAPTimeout());
  fConnectData.Poster->SetCancelFlag(&fTerminated);
  fConnectData.Cancel = &fTerminated;
  // A connection without an owner leaves fPort null. Then no data change is posted, and
  // markItemsBad does nothing.
  if (connection.Owner() != nullptr) fPort = connection.GetHandler();
  // The thread is started last, after every member it reads has been set.
  fThread = std::thread([this] { Execute(); });
}

// The thread uses this object's members, so it is stopped and joined before they are destroyed.
TVaroPollRefresh::~TVaroPollRefresh() {
  Stop();
}

// The flag is set under fLock so that the paced wait in Execute cannot miss the wakeup between
// checking its predicate and sleeping. A second Stop finds the thread no longer joinable and skips
// the join.
void TVaroPollRefresh::Stop() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fTerminated = true;
  }
  fCancelEvent.notify_all();
  if (fThread.joinable()) fThread.join();
}

void TVaroPollRefresh::Execute() {
  // With neither wait nor hold time, the thread paces itself and sleeps UpdateRate between calls,
  // at least 10 ms, so UpdateRate 0 gives 10 ms. With either time set, polls follow each other
  // back to back.
  const bool paced = fSettings.WaitTime < 1 && fSettings.HoldTime < 1;
  const auto interval = std::chrono::milliseconds(std::max(fSettings.UpdateRate, kMinPollIntervalMs));
  try {
    while (!fTerminated) {
      if (paced) {
        std::unique_lock<std::mutex> lock(fLock);
        fCancelEvent.wait_for(lock, interval, [this] { return fTerminated.load(); });
        if (fTerminated) break;
      }
      // The first failed poll ends the loop. The poll sets fFailed, which the group's
      // syncPollState picks up.
      if (!DoSubscriptionPolledRefresh()) break;
    }
  } catch (const std::exception&) {
    // Out of memory handling a reply: the polling ends as after a failed one.
    fFailed = true;
    try {
      markItemsBad();
    } catch (const std::exception&) {
    }
  }
}

// Runs one poll. Failure marks every item bad and returns false. Otherwise it posts the values of
// known items, and returns true even when nothing changed.
bool TVaroPollRefresh::DoSubscriptionPolledRefresh() {
  SubscriptionPolledRefresh request;
  request.Options = std::make_unique<RequestOptions>();
  request.Options->ReturnItemTime = true;
  request.ServerSubHandles = {fSettings.ServerSubHandle};
  if (fSettings.HoldTime > 0 || fSettings.WaitTime > 0) {
    // HoldTime is an absolute time: the estimated server time plus the hold time converted from
    // milliseconds to days. A hold of 500 ms adds 500/86400000 of a day. Local now stands in until
    // the first reply has given a server-time sample.
    TDateTime serverTime = fConnection.Servertime();
    if (serverTime == 0) serverTime = UtcToLocal(NowUtc());
    request.HoldTime = serverTime + std::max(fSettings.HoldTime, 0) / 86400000.0;
  }
  // A negative wait time is sent as 0.
  request.WaitTime = std::max(fSettings.WaitTime, 0);

  std::unique_ptr<SubscriptionPolledRefreshResponse> reply;
  bool transportFailed = false;
  try {
    reply = CallSubscriptionPolledRefresh(fConnectData, request,
                                          PollTimeout(fSettings.WaitTime, fSettings.HoldTime));
  } catch (const EVaroSOAPConnect&) {
    transportFailed = true;  // counts as no reply
  } catch (const std::exception&) {
    reply.reset();  // a SOAP fault or a reply that is no envelope: no reply
  }
  // After Stop has begun, the result is dropped and nothing is posted or marked.
  if (fTerminated) return false;
  // An invalid subscription handle means the server no longer knows the subscription, so it is
  // treated like a missing reply.
  if (!reply || !reply->InvalidServerSubHandles.empty()) {
    markItemsBad();
    fFailed = true;
    // Only a transport failure reports the server as gone. A SOAP fault or a lost subscription
    // only marks the items.
    if (transportFailed && fNotifyShutdown) fNotifyShutdown();
    return false;
  }
  ++fPolls;
  // An empty list is still a successful poll, but it gives no server-time sample.
  if (reply->RItemList.empty()) return true;
  fConnection.HandleReply(*reply->SubscriptionPolledRefreshResult);

  auto updates = std::make_unique<TVaroItemUpdates>();
  const auto& known = fSettings.ItemHandles;
  for (const auto& entry : reply->RItemList[0]->Items) {
    const auto handle = HandleOf(entry->ClientItemHandle);
    // Entries whose handle is not among the subscribed items are ignored.
    if (!handle || std::find(known.begin(), known.end(), *handle) == known.end()) continue;
    TVaroItemUpdate& u = updates->Updates.emplace_back();
    u.ItemHandle = *handle;
    u.Fields = TVaroItemUpdate::kValue;
    u.Value = entry->Value;
    u.Quality = QualityOf(*entry);
    u.TimeStamp = entry->Timestamp;
  }
  // Values that arrive while Stop is running are not posted.
  if (!updates->Updates.empty() && fPort && !fTerminated) {
    fPort->PostMsg(msgDataChange, std::move(updates), fSettings.GroupId);
  }
  return true;
}

// Sets only quality and error on each item; the Fields mask leaves the last value in place.
void TVaroPollRefresh::markItemsBad() {
  if (!fPort || fSettings.ItemHandles.empty()) return;
  auto updates = std::make_unique<TVaroItemUpdates>();
  for (uint32_t handle : fSettings.ItemHandles) {
    TVaroItemUpdate& u = updates->Updates.emplace_back();
    u.ItemHandle = handle;
    u.Fields = TVaroItemUpdate::kQuality | TVaroItemUpdate::kError;
    u.Quality = kQualityOutOfService;
    u.Error = SignExtended(kE_INVALIDHANDLE);
  }
  fPort->PostMsg(msgDataChange, std::move(updates), fSettings.GroupId);
}

// ---------------------------------------------------------------------------------------------
// TVaroXMLGroup

TVaroXMLGroup::TVaroXMLGroup(std::shared_ptr<TVaroXMLDAConnection> connection)
    : TVaroIntfComponent(connection->Owner()), fConnection(std::move(connection)) {}

// The destructor only stops the polling thread; it sends no SubscriptionCancel to the server.
TVaroXMLGroup::~TVaroXMLGroup() {
  stopPolling();
}

void TVaroXMLGroup::AddGroup(int32_t& ServerHandle, const std::string& Name, int32_t ClientHandle,
                             bool Active, float DeadBand, int32_t TimeBias, int32_t LocaleId,
                             int32_t& UpdateRate, bool CreateOnDatachange, int32_t Holdtime,
                             int32_t Waittime) {
  fName = Name;
  fId = ClientHandle;
  fActive = Active;
  fDeadBand = DeadBand;
  fTimeBias = TimeBias;
  fLocaleid = LocaleId;
  fUpDateRate = UpdateRate;
  fUseCallback = CreateOnDatachange;
  fHoldTime = Holdtime;
  fWaitTime = Waittime;
  // The group handle comes from the process-wide counter. ClientHandle is kept in fId, which is
  // the group id used when data changes are posted.
  fServerHandle = gNextGroupHandle.fetch_add(1);
  ServerHandle = fServerHandle;
}

// Picks up a poll thread that failed: the thread is joined, dropped and the group marked inactive,
// so later calls do not subscribe again. Each public group method calls this first.
void TVaroXMLGroup::syncPollState() {
  if (fPollThread && fPollThread->Failed()) {
    fPollThread->Stop();
    fPollThread.reset();
    fActive = false;
  }
}

bool TVaroXMLGroup::IsActive() {
  syncPollState();
  return fActive;
}

void TVaroXMLGroup::stopPolling() {
  if (!fPollThread) return;
  fPollThread->Stop();
  fPollThread.reset();
}

// A handle of -1 means the group is already removed, so a second call does nothing. On Shutdown
// only the thread stops and the server is not called. forget runs whether or not the cancel
// throws, so items never keep pointing at a removed group.
void TVaroXMLGroup::RemoveGroup(bool Shutdown, int32_t& ServerHandle) {
  if (ServerHandle == -1) return;
  syncPollState();
  fServerHandle = -1;
  ServerHandle = -1;
  fId = -1;
  auto forget = [this] {
    for (TVaroItemData* item : fItems) item->ServerHandle = -1;
    fItems.clear();
    fActiveCount = 0;
  };
  try {
    if (Shutdown) {
      stopPolling();
    } else {
      cancelSubscription();
    }
  } catch (...) {
    forget();
    throw;
  }
  forget();
}

void TVaroXMLGroup::GetState(TVaroGroupStateRec& State) {
  syncPollState();
  State.UpdateRate = fUpDateRate;
  State.IsActive = fActive;
  State.Name = fName;
  State.TimeBias = fTimeBias;
  State.DeadBand = fDeadBand;
  State.LocaleId = fLocaleid;
  State.ClientHandle = fClientHandle;
  State.ServerHandle = fServerHandle;
  State.Holdtime = fHoldTime;
  State.Waittime = fWaitTime;
  State.GroupState = 0;
}

// Every SetState cancels and, when active, subscribes again, even if nothing changed. UpdateRate
// is stored as given and handed back unchanged.
void TVaroXMLGroup::SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand,
                             int32_t LocaleId, int32_t ClientHandle, int32_t Holdtime, int32_t Waittime) {
  syncPollState();
  cancelSubscription();
  fUpDateRate = UpdateRate;
  fActive = Active;
  fTimeBias = TimeBias;
  fDeadBand = DeadBand;
  fLocaleid = LocaleId;
  fClientHandle = ClientHandle;
  fHoldTime = Holdtime;
  fWaitTime = Waittime;
  if (fActive) subscribeGroup();
}

// MaxAge is not used. A refresh is a new subscription, whose reply brings the values as one data
// change.
void TVaroXMLGroup::Refresh(int32_t MaxAge) {
  (void)MaxAge;
  syncPollState();
  cancelSubscription();
  if (fActive) subscribeGroup();
}

bool TVaroXMLGroup::AddItems(TVaroItemList& ItemList, bool Add) {
  (void)Add;
  syncPollState();
  for (TVaroItem* item : ItemList) {
    if (item->ServerHandle != -1) {
      throw EOPCItemException(Format("Item %s already exists on OPC server", item->ItemID.c_str()));
    }
    fItems.push_back(item);
    item->ServerHandle = fServerHandle;
    if (item->IsActive) ++fActiveCount;
  }
  cancelSubscription();
  // Returns subscribeGroup's result, which is false when any item failed. An inactive group
  // returns true without calling the server.
  return fActive ? subscribeGroup() : true;
}

// Items not in this group are skipped. The group subscribes again only when an active item left
// and this is not a shutdown.
bool TVaroXMLGroup::RemoveItems(bool Shutdown, TVaroItemList& ItemList) {
  syncPollState();
  bool activeRemoved = false;
  for (TVaroItem* item : ItemList) {
    const auto it = std::find(fItems.begin(), fItems.end(), static_cast<TVaroItemData*>(item));
    if (it == fItems.end()) continue;
    fItems.erase(it);
    item->ServerHandle = -1;
    if (item->IsActive) {
      --fActiveCount;
      activeRemoved = true;
    }
  }
  if (activeRemoved && !Shutdown) {
    cancelSubscription();
    if (fActive) subscribeGroup();
  }
  return true;
}

// Throws on the first item that is not in the group. The active count is then recounted over all
// items, so activating an item twice cannot count it twice.
bool TVaroXMLGroup::ActivateItems(TVaroItemList& ItemList, bool Active) {
  syncPollState();
  for (TVaroItem* item : ItemList) {
    if (std::find(fItems.begin(), fItems.end(), static_cast<TVaroItemData*>(item)) == fItems.end()) {
      throw EOPCItemException("item not exists in list");
    }
    item->IsActive = Active;
  }
  fActiveCount =
      static_cast<int32_t>(std::count_if(fItems.begin(), fItems.end(), [](auto* i) { return i->IsActive; }));
  cancelSubscription();
  if (fActive) subscribeGroup();
  return true;
}

// ClientRequestHandle carries the group's server handle as decimal text.
std::unique_ptr<RequestOptions> TVaroXMLGroup::requestOptions(bool errorText) const {
  auto o = std::make_unique<RequestOptions>();
  o->ReturnErrorText = errorText;
  o->ReturnItemTime = true;
  o->ClientRequestHandle = IntToStr(fServerHandle);
  return o;
}

// ReqType is set only when RequestType has an XML type name; a name N becomes "xsd:N".
std::unique_ptr<ItemValue> TVaroXMLGroup::requestItem(const TVaroItemData& item) const {
  auto v = std::make_unique<ItemValue>();
  SplitItemId(item.ItemID, v->ItemPath, v->ItemName);
  v->ClientItemHandle = UIntToStr(item.ClientHandle);
  if (item.RequestType != 0) {
    const std::string_view name = XmlTypeName(static_cast<uint16_t>(item.RequestType));
    if (!name.empty()) v->ReqType = "xsd:" + std::string(name);
  }
  return v;
}

int64_t TVaroXMLGroup::resultCode(const std::string& resultId) const {
  return XmlDaResultCode(resultId);
}

// A linear search by client handle, in which the first match wins. Text that is no handle matches
// nothing.
TVaroItemData* TVaroXMLGroup::findItem(const std::string& clientItemHandle) const {
  const auto handle = HandleOf(clientItemHandle);
  if (!handle) return nullptr;
  for (TVaroItemData* item : fItems) {
    if (item->ClientHandle == *handle) return item;
  }
  return nullptr;
}

bool TVaroXMLGroup::subscribeGroup() {
  // Without data-change callbacks or active items there is nothing to subscribe, and the result is
  // true.
  if (!fUseCallback || fActiveCount <= 0) return true;
  Subscribe request;
  request.Options = requestOptions(false);
  request.Options->LocaleID = "en";
  request.ReturnValuesOnReply = true;
  request.SubscriptionPingRate = SubscriptionPingRate(fUpDateRate, fWaitTime, fHoldTime);
  auto list = std::make_unique<SubscribeRequestItemList>();
  list->Deadband = fDeadBand;
  list->RequestedSamplingRate = fUpDateRate;
  TVaroPollSettings settings;
  // Every item gets the group handle again, but only active items are requested and polled.
  for (TVaroItemData* item : fItems) {
    item->ServerHandle = fServerHandle;
    if (!item->IsActive) continue;
    auto ri = std::make_unique<SubscribeRequestItem>();
    std::unique_ptr<ItemValue> v = requestItem(*item);
    ri->ItemPath = v->ItemPath;
    ri->ItemName = v->ItemName;
    ri->ClientItemHandle = v->ClientItemHandle;
    ri->ReqType = v->ReqType;
    list->Items.push_back(std::move(ri));
    settings.ItemHandles.push_back(item->ClientHandle);
  }
  request.ItemList.push_back(std::move(list));

  // A failed call throws out of here, and no polling thread is started.
  std::unique_ptr<SubscribeResponse> reply = CallSubscribe(fConnection->ConnectData(), request);
  if (reply->RItemList.empty()) throw EOPCServerException("wrong result from OPC Server (Subscribe)");
  fConnection->HandleReply(*reply->SubscribeResult);
  // Kept before the items are checked, so cancelSubscription can cancel even a partly failed
  // subscription.
  fServerSubHandle = reply->ServerSubHandle;

  bool result = true;
  auto updates = std::make_unique<TVaroItemUpdates>();
  std::unordered_set<const TVaroItemData*> answered;
  for (const auto& entry : reply->RItemList[0]->Items) {
    const ItemValue& v = *entry->ItemValue;
    TVaroItemData* item = findItem(v.ClientItemHandle);
    if (item == nullptr) continue;
    answered.insert(item);
    // A success code (S_UNSUPPORTEDRATE, ...) comes with the value: the add succeeds and the
    // value is taken (its data change then leaves the item without an error, as every data
    // change does).
    if (!v.ResultID.empty()) {
      item->LastError = resultCode(v.ResultID);
      // A failing item keeps its old value and takes only the entry's quality and the error.
      if (VaroFailed(item->LastError)) {
        item->Quality = QualityOf(v);
        result = false;
        continue;
      }
    }
    if (item->RequestType == 0 && item->CanonicalDatatype == 0) item->CanonicalDatatype = v.Value.type();
    TVaroItemUpdate& u = updates->Updates.emplace_back();
    u.ItemHandle = item->ClientHandle;
    u.Fields = TVaroItemUpdate::kValue;
    u.Value = v.Value;
    u.Quality = QualityOf(v);
    u.TimeStamp = v.Timestamp;
  }
  // Values were asked for on the reply, so every item has an entry; one left out is not known
  // to be subscribed, and polls that return changes only might never bring it a value.
  for (TVaroItemData* item : fItems) {
    if (!item->IsActive || answered.contains(item)) continue;
    // An active item missing from the reply gets quality 0 and E_FAIL.
    item->Quality = 0;
    item->LastError = SignExtended(kE_FAIL);
    result = false;
  }
  if (!updates->Updates.empty() && Owner() != nullptr) {
    GetHandler()->PostMsg(msgDataChange, std::move(updates), fId);
  }
  // While designing, or when the server returned no subscription handle, no thread polls. Then
  // values come only from this reply.
  if (!XMLDesigning() && !fServerSubHandle.empty()) {
    settings.ServerSubHandle = fServerSubHandle;
    settings.UpdateRate = fUpDateRate;
    settings.WaitTime = fWaitTime;
    settings.HoldTime = fHoldTime;
    settings.GroupId = fId;
    // This replaces fPollThread; the callers run cancelSubscription, which stops the old thread,
    // first.
    fPollThread = std::make_unique<TVaroPollRefresh>(*fConnection, std::move(settings));
  }
  return result;
}

void TVaroXMLGroup::cancelSubscription() {
  stopPolling();
  // The server is called only for an active callback group that holds a subscription handle. The
  // handle is cleared before the call, so a call that throws leaves nothing to cancel twice.
  if (!fUseCallback || !fActive || fServerSubHandle.empty()) return;
  SubscriptionCancel request;
  request.ServerSubHandle = fServerSubHandle;
  fServerSubHandle.clear();
  CallSubscriptionCancel(fConnection->ConnectData(), request);
}

bool TVaroXMLGroup::SyncRead(TVaroItemList& ItemList, bool FromCache) {
  (void)FromCache;
  // An empty list returns true without a call. Items that share a client handle collapse in
  // byHandle to the last one.
  if (ItemList.Count() == 0) return true;
  Read request;
  request.Options = requestOptions(true);
  auto list = std::make_unique<ReadRequestItemList>();
  std::unordered_map<uint32_t, TVaroItemData*> byHandle;
  for (TVaroItem* item : ItemList) {
    list->Items.push_back(requestItem(*item));
    byHandle[item->ClientHandle] = item;
  }
  request.ItemList.push_back(std::move(list));
  std::unique_ptr<ReadResponse> reply = CallRead(fConnection->ConnectData(), request);
  if (reply->RItemList.empty()) throw EOPCServerException("wrong result from OPC Server (Read)");
  bool ok = true;
  std::unordered_set<uint32_t> answered;
  for (const auto& entry : reply->RItemList[0]->Items) {
    const auto handle = HandleOf(entry->ClientItemHandle);
    const auto found = handle ? byHandle.find(*handle) : byHandle.end();
    if (found == byHandle.end()) continue;
    answered.insert(found->first);
    TVaroItemData& item = *found->second;
    // A missing ResultID counts as 0, which is success.
    const int64_t code = entry->ResultID.empty() ? 0 : resultCode(entry->ResultID);
    if (VaroFailed(code)) {
      item.Quality = 0;
      item.LastError = code;
      ok = false;
      continue;
    }
    AssignItemValue(item, entry->Value);
    item.TimeStamp = entry->Timestamp;
    item.Quality = QualityOf(*entry);
    item.LastError = code;  // 0, or a success code that came with the value
  }
  // An item the reply leaves out was not read: its old value is no answer.
  for (const auto& [handle, item] : byHandle) {
    if (answered.contains(handle)) continue;
    item->Quality = 0;
    item->LastError = SignExtended(kE_FAIL);
    ok = false;
  }
  return ok;
}

bool TVaroXMLGroup::SyncWrite(TVaroItemList& ItemList) {
  if (ItemList.Count() == 0) return true;
  Write request;
  request.Options = requestOptions(true);
  request.ReturnValuesOnReply = true;
  auto list = std::make_unique<WriteRequestItemList>();
  std::unordered_map<uint32_t, TVaroItemData*> byHandle;
  bool ok = true;
  for (TVaroItem* item : ItemList) {
    std::unique_ptr<ItemValue> v = requestItem(*item);
    // The value travels with the requested type as its xsi:type; the schema's write item has
    // no ReqType attribute.
    v->ReqType.clear();
    // A value that cannot be converted to the requested type fails only its own item; the others
    // are still written.
    if (item->RequestType != 0 && !item->WantValue.isEmptyOrNull()) {
      try {
        v->Value = item->WantValue.changeType(static_cast<uint16_t>(item->RequestType));
      } catch (const EVaroError&) {
        item->LastError = SignExtended(kE_BADTYPE);
        ok = false;
        continue;
      }
    } else {
      v->Value = item->WantValue;
    }
    // A value without an XML type would go as xsi:nil, which the Value element does not allow.
    if (!v->Value.isEmptyOrNull() && !XmlHasValueType(v->Value)) {
      item->LastError = SignExtended(kE_BADTYPE);
      ok = false;
      continue;
    }
    list->Items.push_back(std::move(v));
    byHandle[item->ClientHandle] = item;
  }
  // Every item failed before sending, so ok is false and no call is made.
  if (list->Items.empty()) return ok;
  request.ItemList.push_back(std::move(list));
  std::unique_ptr<WriteResponse> reply = CallWrite(fConnection->ConnectData(), request);
  if (reply->RItemList.empty()) throw EOPCServerException("wrong result from OPC Server (Write)");
  std::unordered_set<uint32_t> answered;
  for (const auto& entry : reply->RItemList[0]->Items) {
    const auto handle = HandleOf(entry->ClientItemHandle);
    const auto found = handle ? byHandle.find(*handle) : byHandle.end();
    if (found == byHandle.end()) continue;
    answered.insert(found->first);
    TVaroItemData& item = *found->second;
    // A success code (S_CLAMP: written, but clamped) comes with the value the server took.
    const int64_t code = entry->ResultID.empty() || SameResult(entry->ResultID, "E_WRITEONLY")
                             ? 0
                             : resultCode(entry->ResultID);
    if (VaroFailed(code)) {
      item.LastError = code;
      ok = false;
      continue;
    }
    // When the reply has no value, the wanted value is recorded as the item's value.
    item.SetDataChange(entry->Value.isEmpty() ? item.WantValue : entry->Value, QualityOf(*entry),
                       entry->Timestamp);
    if (item.RequestType == 0 && item.CanonicalDatatype == 0) item.CanonicalDatatype = item.Value.type();
    item.LastError = item.WantValue.isEmpty() ? SignExtended(kE_BADTYPE) : code;
  }
  // An item the reply leaves out is not known to be written.
  for (const auto& [handle, item] : byHandle) {
    if (answered.contains(handle)) continue;
    item->LastError = SignExtended(kE_FAIL);
    ok = false;
  }
  return ok;
}

bool TVaroXMLGroup::GetEUInfos(TVaroItemList& ItemList) {
  // Returns false for an empty list or a failed property query, and true otherwise, even when some
  // items got no EU data.
  if (ItemList.Count() == 0) return false;
  std::vector<TVaroPropertyList> lists(ItemList.Count());
  std::vector<TVaroPropertyQuery> queries;
  size_t i = 0;
  // lists[i] belongs to the i-th item, and the second loop walks the items in the same order.
  for (TVaroItem* item : ItemList) queries.push_back({item->ItemID, &lists[i++]});
  // Asks for the values of the properties read below as the EU type (7), EU info (8), low limit
  // (103) and high limit (102). Exception false makes a failed query return false instead of
  // throwing.
  if (!fConnection->QueryAvailableProperties(queries, {"7", "8", "103", "102"}, true, false)) return false;
  i = 0;
  for (TVaroItem* item : ItemList) {
    const TVaroPropertyList& props = lists[i++];
    item->EUType = 0;
    item->EUInfo = Variant::Null();
    // Each property by its id: one the server failed to give, or left out, means no EU data
    // (not a limit of 0). An unknown item has none of them.
    const auto value = [&props](int32_t id) -> const Variant* {
      for (size_t k = 0; k < props.Count(); ++k) {
        const TVaroItemProperty& p = props.Items(k);
        if (p.Id == id) return VaroFailed(p.StatusCode) ? nullptr : &p.Value;
      }
      return nullptr;
    };
    try {
      const Variant* type = value(7);
      const int32_t euType =
          !type || type->isEmptyOrNull() || type->isArray() ? 0 : static_cast<int32_t>(type->toInt64());
      const Variant* low = value(103);
      const Variant* high = value(102);
      const Variant* info = value(8);
      // Type 1 needs both limits and gives a two-element double array; limits 0 and 100 give [0.0,
      // 100.0]. Type 2 takes the info value as it is. Anything else stays type 0 with a Null
      // value.
      if (euType == 1 && low && high) {
        item->EUInfo = Variant::Array(VT_R8, {Variant(low->toDouble()), Variant(high->toDouble())});
        item->EUType = 1;
      } else if (euType == 2 && info) {
        item->EUInfo = *info;
        item->EUType = 2;
      }
    } catch (const EVaroError&) {
      // A value that cannot be converted leaves the item without EU data instead of failing the
      // whole list.
      item->EUType = 0;
      item->EUInfo = Variant::Null();
    }
  }
  return true;
}

}  // namespace varo::xmlda
