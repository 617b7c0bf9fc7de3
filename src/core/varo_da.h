// SPDX-License-Identifier: MPL-2.0
// TVaroDAClient: the protocol-neutral data-access client with its groups and items. Groups
// and items keep their settings while the client is disconnected; on connect they are
// created on the server through the link's IVaroGroup, on disconnect they are removed there
// and stay in the client.
//
// Threads: everything here runs on the main thread. Links post data changes and write
// completions as TVaroItemUpdates naming items by their ClientHandle (the client's handle
// table) and the group by its client handle (ID); the client applies them to the item
// records on the main thread just before it fires OnDatachange / OnWriteComplete. Updates
// for items or groups removed meanwhile are dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/handle_table.h"
#include "core/varo_client.h"
#include "core/varo_intf.h"

namespace varo::core {

class TVaroDAClient;
class TVaroGroup;
class TVaroGroups;
class TVaroItem;
class TVaroItems;
class TVaroBrowser;

// Non-owning list of items.
class TVaroItemList {
 public:
  TVaroItemList() = default;
  explicit TVaroItemList(const TVaroItems& items);
  explicit TVaroItemList(TVaroItem* item) { items_.push_back(item); }

  int32_t Tag = 0;
  size_t Count() const { return items_.size(); }
  TVaroItem& Items(size_t index) const;
  void Add(TVaroItem* item) { items_.push_back(item); }
  void Clear() { items_.clear(); }
  void Reserve(size_t n) { items_.reserve(n); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Raises EOPCItemException listing the first 26 failed items (VaroFailed(LastError)):
  // Caption, CR LF, then per item its ItemID, "- ", its error text and CR LF.
  void CheckOPCErrors(const std::string& Caption) const;
  // EOPCServerException "Item %s not exists on OPC server" for the first item not added.
  void CheckAllActiveOnServer() const;
  // The first item with that ItemID, or the "not found" item.
  TVaroItem& GetItemStr(const std::string& ItemId) const;

 private:
  std::vector<TVaroItem*> items_;
};

using TOnOPCDataChangeEvent = std::function<void(TVaroDAClient* Sender, TVaroItemList& ItemList)>;

// A manual-reset event (the group's SignalEvent); thread-safe.
class TVaroSignal {
 public:
  void Set();
  void Reset();
  bool IsSet() const;
  // True when set within the time.
  bool WaitFor(int32_t ms) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// The identifiers of VaroADatatype for the published properties.
const TEnumType& PublishedEnumType(VaroADatatype);

// Settings a new group takes. Published: IsActive, UpdateRate, DeadBand (written when not 0),
// LocaleId, TimeBias.
class TVaroDefaultGroup : public TPublished {
 public:
  VARO_PUBLISHED();
  bool IsActive = true;
  int32_t UpdateRate = 1000;
  float DeadBand = 0;
  int32_t LocaleId = 0;
  int32_t TimeBias = 0;
  bool CreateOnDatachange = true;
};

// Settings new items of a group take. Published: IsActive (written only when false),
// AccessPath (when not empty), RequestDataType.
class TVaroDefaultItem : public TPublished {
 public:
  VARO_PUBLISHED();
  bool IsActive = true;
  std::string AccessPath;
  VaroADatatype RequestDataType = vtEMPTY;
};

// The process-wide "not found" item: ItemID "unknown", Value "unknown value", no group.
TVaroItem& NotFoundItem();

// Published: ItemID, ItemName (read only), AccessPath, IsActive, RequestDatatype, and read only
// Value, Quality, TimeStamp, CanonicalDatatype, BaseDatatype, EUType, EUInfo.
class TVaroItem : public TVaroItemData, public TPublished {
 public:
  VARO_PUBLISHED();
  // An item of a group (registered in the client's handle table), or without group.
  explicit TVaroItem(TVaroGroup* parent);
  ~TVaroItem() override;
  TVaroItem(const TVaroItem&) = delete;
  TVaroItem& operator=(const TVaroItem&) = delete;

  TVaroGroup* Parent() const { return parent_; }
  // The owning client, or null.
  TVaroDAClient* Client() const;

  // Getters of the published properties.
  const std::string& GetItemID() const { return ItemID; }
  const std::string& GetAccessPath() const { return AccessPath; }
  bool GetIsActive() const { return IsActive; }
  VaroADatatype GetRequestDatatype() const { return RequestDatatype; }

  // Setters with side effects (the fields of TVaroItemData are for the links).
  void SetItemID(const std::string& Value);
  void SetAccessPath(const std::string& Value);
  void SetIsActive(bool Value);
  void SetRequestDatatype(VaroADatatype Value);

  // The link's name, else the item id.
  const std::string& GetItemName() const { return ItemName.empty() ? ItemID : ItemName; }
  // EU type and info; when EUType is still -1, first the group's GetEUInfos for all its items.
  int32_t GetEUType();
  const Variant& GetEUInfo();
  // coUA: the BaseDatatype field; others: CanonicalDatatype.
  int32_t GetBaseDatatype() const;

  void WriteSync(const Variant& NewValue, int32_t NewQuality = -1, TDateTime NewTimeStamp = -1.0);
  void WriteAsync(const Variant& NewValue, int32_t NewQuality = -1, TDateTime NewTimeStamp = -1.0);
  // 0 remove, 1 add, 2 activate (Param), 3 validate, 4 apply the requested data type.
  void OPCCommand(int32_t Command, bool Param = false);
  // Single-item commands are held back: the collection is in update mode, the client in
  // batch mode or not active (or there is none). Needs a group.
  bool CommandsHeld() const;

  std::string ValueStr() const;
  bool IsGoodQuality() const;
  std::string QualityAsString() const;
  std::string GetLastErrorStr() const;
  bool IsReadAble() const { return (AccessRights & 1) != 0; }
  bool IsWriteAble() const { return (AccessRights & 2) != 0; }
  bool GetIsArray() const;
  int32_t GetBaseVarType() const;
  std::string GetDisplayName() const;

  // Read-only views of the record for the description (no server calls).
  const Variant& PublishedValue() const { return Value; }
  uint32_t PublishedQuality() const { return Quality; }
  double PublishedTimeStamp() const { return TimeStamp; }
  int32_t PublishedCanonicalDatatype() const { return CanonicalDatatype; }
  int32_t PublishedBaseDatatype() const;
  int32_t PublishedEUType() const { return EUType; }
  const Variant& PublishedEUInfo() const { return EUInfo; }

 private:
  friend class TVaroDAClient;
  tVaroConnectionType ClientProtocol() const;  // raises "OPC item has no parent connection"
  void Write(bool async, const Variant& NewValue, int32_t NewQuality, TDateTime NewTimeStamp);

  TVaroGroup* parent_;
};

class TVaroItems : public TPublishedCollection {
 public:
  using ItemType = TVaroItem;
  explicit TVaroItems(TVaroGroup* owner) : owner_(owner) {}
  virtual ~TVaroItems();
  TVaroItems(const TVaroItems&) = delete;
  TVaroItems& operator=(const TVaroItems&) = delete;

  TVaroGroup* Owner() const { return owner_; }
  size_t Count() const { return items_.size(); }
  TVaroItem& Items(size_t index) const;
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Appends an item (with the group's default item settings) and nothing else.
  TVaroItem& Add();
  // Appends an item with the id and sends the add command; with Later the item waits for
  // OPCAddAllItems.
  TVaroItem& AddItem(const std::string& ItemId, bool Later = false);
  // Deletes the item (removing it from the server first).
  void Delete(TVaroItem* item);
  TVaroItem* FindOPCItem(const std::string& ItemID) const;
  TVaroItem& GetItemStr(const std::string& ItemId) const;
  TVaroItem* GetOPCItem(int32_t ServerHandle) const;
  void OPCAddAllItems(bool ErrorHandling);
  void OPCRemoveAllItems();
  void RemoveAll();
  bool OPCAddItems(TVaroItemList& ItemList, bool Add);
  bool OPCRemoveItems(TVaroItemList& ItemList);
  bool OPCActiveItems(TVaroItemList& ItemList, bool Active);

  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() {
    if (updateCount_ > 0) --updateCount_;
  }
  int32_t UpdateCount() const { return updateCount_; }

  size_t PublishedCount() const override { return items_.size(); }
  const TPublished& PublishedItem(size_t index) const override { return Items(index); }
  TPublished& AddPublishedItem() override { return Add(); }
  void ClearPublishedItems() override { RemoveAll(); }

 private:
  TVaroGroup* owner_;
  std::vector<std::unique_ptr<TVaroItem>> items_;
  int32_t updateCount_ = 0;
};

// Published: Name (written when not empty), IsActive, UpdateRate, DeadBand (when not 0),
// LocaleId, TimeBias, DefaultItem, OPCItems, XMLHoldtime, XMLWaittime, Tag, OnDatachange.
class TVaroGroup : public TPublished {
 public:
  VARO_PUBLISHED();
  // Takes its settings from the client's OPCGroupDefault; ID is the collection-item id.
  TVaroGroup(TVaroGroups* collection, int32_t id);
  virtual ~TVaroGroup();
  TVaroGroup(const TVaroGroup&) = delete;
  TVaroGroup& operator=(const TVaroGroup&) = delete;

  // The collection-item id: the group's client handle.
  int32_t ID() const { return id_; }
  TVaroDAClient* Parent() const;

  const std::string& Name() const { return fName; }
  void SetName(const std::string& Value);
  bool IsActive() const { return fIsActive; }
  void SetIsActive(bool Value);
  int32_t UpdateRate() const { return fUpdateRate; }
  void SetUpdateRate(int32_t Value);
  float DeadBand() const { return fDeadBand; }
  void SetDeadBand(float Value);
  int32_t LocaleId() const { return fLocaleId; }
  void SetLocaleId(int32_t Value);
  int32_t TimeBias() const { return fTimeBias; }
  void SetTimeBias(int32_t Value);
  TVaroDefaultItem& DefaultItem() { return fDefaultItem; }
  const TVaroDefaultItem& DefaultItem() const { return fDefaultItem; }
  TVaroItems& OPCItems() const { return *fItems; }
  int32_t XMLHoldtime() const { return fXMLHoldtime; }
  void SetXMLHoldtime(int32_t Value);
  int32_t XMLWaittime() const { return fXMLWaittime; }
  void SetXMLWaittime(int32_t Value);
  int32_t GetTag() const { return Tag; }
  void SetTag(int32_t Value) { Tag = Value; }
  int32_t Tag = 0;
  TOnOPCDataChangeEvent OnDatachange;
  bool IsSubscribed = false;
  bool IsPublic = false;
  bool CreateOnDatachange = true;
  const std::shared_ptr<TVaroSignal>& SignalEvent() const { return fSignal; }
  const std::shared_ptr<IVaroGroup>& IGroup() const { return fIGroup; }
  int32_t ServerHandle() const { return FServerHandle; }

  // ItemList null: all items of the group.
  bool SyncRead(TVaroItemList* ItemList, bool ReadFromCache);
  bool AsyncRead(TVaroItemList* ItemList);
  bool SyncWrite(TVaroItemList* ItemList);
  bool AsyncWrite(TVaroItemList* ItemList);
  bool GetEUInfos(TVaroItemList* ItemList);
  void CancelLastAsyncCall();
  void Refresh(bool ReadFromCache);
  void RefreshMaxAge(int32_t MSecs);
  void GetState(TVaroGroupStateRec& State);
  void SetState(const TVaroGroupStateRec& State);
  void CreateOnServer();
  void RemoveFromServer();
  void UpdateGroupState();
  std::string GetDisplayName() const;
  // True while the client is connected and has created its groups, but this one is not on
  // the server (the server refused it at connect). Adding items to it and activating it then
  // fail instead of only changing the client's records.
  bool MissingOnServer() const;

 private:
  friend class TVaroGroups;
  enum class Op { SyncRead, AsyncRead, SyncWrite, AsyncWrite, EUInfos };
  bool RunOp(Op op, TVaroItemList* ItemList, bool ReadFromCache);
  bool CanPass() const;
  void Pass(int32_t& rate, bool active, int32_t bias, float deadBand, int32_t locale, int32_t clientHandle,
            int32_t hold, int32_t wait);

  TVaroGroups* collection_;
  int32_t id_;
  std::string fName;
  bool fIsActive = true;
  int32_t fUpdateRate = 1000;
  float fDeadBand = 0;
  int32_t fLocaleId = 0;
  int32_t fTimeBias = 0;
  int32_t fXMLHoldtime = 0;
  int32_t fXMLWaittime = 0;
  TVaroDefaultItem fDefaultItem;
  std::unique_ptr<TVaroItems> fItems;
  std::shared_ptr<TVaroSignal> fSignal;
  std::shared_ptr<IVaroGroup> fIGroup;
  int32_t FServerHandle = -1;
};

class TVaroGroups : public TPublishedCollection {
 public:
  using ItemType = TVaroGroup;
  explicit TVaroGroups(TVaroDAClient* owner) : owner_(owner) {}
  virtual ~TVaroGroups();
  TVaroGroups(const TVaroGroups&) = delete;
  TVaroGroups& operator=(const TVaroGroups&) = delete;

  TVaroDAClient* Owner() const { return owner_; }
  size_t Count() const { return groups_.size(); }
  TVaroGroup& Items(size_t index) const;
  auto begin() const { return groups_.begin(); }
  auto end() const { return groups_.end(); }

  // Appends a group named by its class and index (TVaroGroup0) and nothing else.
  TVaroGroup& AddNew();
  TVaroGroup& Add(const std::string& GroupName);
  TVaroGroup& Add(const std::string& GroupName, bool Active, bool OnDataChange);
  TVaroGroup* GetOPCGroup(const std::string& GroupName) const;
  // The group with that client handle, or null.
  TVaroGroup* FindByID(int64_t id) const;
  void Remove(const std::string& GroupName);
  void Delete(TVaroGroup* group);
  void RemoveAll();
  void CreateAllOnServer();
  void RemoveAllFromServer();

  size_t PublishedCount() const override { return groups_.size(); }
  const TPublished& PublishedItem(size_t index) const override { return Items(index); }
  TPublished& AddPublishedItem() override { return AddNew(); }
  void ClearPublishedItems() override { RemoveAll(); }

 private:
  TVaroDAClient* owner_;
  std::vector<std::unique_ptr<TVaroGroup>> groups_;
  int32_t nextId_ = 0;
};

// Published after those of TVaroClient: Protocol, Params (written when it has lines),
// OPCGroups, OPCGroupDefault, ConnectDelay, OnDatachange, OnWriteComplete.
// Enumerators in the style of the application's loops (MoveNext, Current); range-for works
// on the collections as well.
using TVaroItemListEnumerator = TVaroEnumerator<TVaroItemList, TVaroItem>;
using TVaroItemCollEnumerator = TVaroEnumerator<TVaroItems, TVaroItem>;
using TVaroGroupEnumerator = TVaroEnumerator<TVaroGroups, TVaroGroup>;

class TVaroDAClient : public TVaroClient {
 public:
  VARO_PUBLISHED();
  TVaroDAClient();
  ~TVaroDAClient() override;

  TVaroGroups& OPCGroups();
  const TVaroGroups& OPCGroups() const;
  TVaroDefaultGroup& OPCGroupDefault() { return fGroupDefault; }
  const TVaroDefaultGroup& OPCGroupDefault() const { return fGroupDefault; }
  int32_t ConnectDelay() const { return FConnectDelay; }
  void SetConnectDelay(int32_t Value) { FConnectDelay = Value; }
  TOnOPCDataChangeEvent OnDatachange;
  TOnOPCDataChangeEvent OnWriteComplete;
  TVaroBrowser& Browser() { return *fBrowser; }
  uint32_t BandWidth();
  size_t GroupCount() { return OPCGroups().Count(); }
  int32_t OPCGUICount = 0;
  bool Batchmode = false;

  std::shared_ptr<IVaroDAConnection> OPCConnection() const;
  std::string GetErrorString(uint32_t Errorcode);
  std::string LookupItemId(const std::string& ItemId, int32_t PropId);
  void GetServerInfo(TServerStateRecord& State) override;
  // One line per property: id,"description",datatype.
  bool QueryAvailableProperties(const std::string& ItemId, TVaroStrings& Props);
  bool GetItemProperty(const std::string& ItemId, int32_t PropId, Variant& Value);

  // Class factories.
  virtual std::unique_ptr<TVaroGroups> NewGroups();
  virtual std::unique_ptr<TVaroGroup> NewGroup(TVaroGroups& collection, int32_t id);
  virtual std::unique_ptr<TVaroItems> NewItems(TVaroGroup& group);
  virtual std::unique_ptr<TVaroItem> NewItem(TVaroGroup& group);

  // The item with that handle, or null.
  TVaroItem* FindItemByHandle(uint32_t handle) const;
  size_t ItemHandleCount() const { return itemHandles_.Count(); }

  void HandleMsg(TVaroMsg& Msg) override;
  void Loaded() override;
  // True from the creation of the groups at connect until the disconnect begins.
  bool GroupsStarted() const { return fGroupsStarted; }

  // Browsers bound to this client are told when it goes.
  void AttachBrowser(TVaroBrowser* browser);
  void DetachBrowser(TVaroBrowser* browser);

 protected:
  std::shared_ptr<IVaroConnection> CreateConnection() override;
  void AfterConnect() override;
  void ConnectedStart() override;
  void BeforeDisconnect() override;

 private:
  friend class TVaroItem;
  uint32_t RegisterItem(TVaroItem* item);
  void UnregisterItem(uint32_t handle);
  void DoDataChange(TVaroMsg& Msg);
  void DoWriteComplete(TVaroMsg& Msg);

  TVaroDefaultGroup fGroupDefault;
  std::unique_ptr<TVaroBrowser> fBrowser;
  mutable std::unique_ptr<TVaroGroups> fGroups;  // made by the factory on first use
  TVaroHandleTable<TVaroItem> itemHandles_;
  std::vector<TVaroBrowser*> boundBrowsers_;
  bool fGroupsStarted = false;
};

}  // namespace varo::core
