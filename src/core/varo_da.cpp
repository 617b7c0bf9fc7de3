// SPDX-License-Identifier: MPL-2.0
#include "core/varo_da.h"

#include <algorithm>
#include <chrono>

#include "core/link_registry.h"
#include "core/varo_browser.h"
#include "platform/strings.h"

namespace varo::core {

namespace {

// Items that cannot be added because their group is not on the server report it the way the
// links report items whose request went nowhere: UA BadServerNotConnected, classic E_FAIL
// (sign-extended like the classic links' codes), with a bad not-connected quality so that no
// display shows them as good.
constexpr uint32_t kUABadServerNotConnected = 0x800D0000u;
constexpr int64_t kClassicFail = static_cast<int32_t>(0x80004005u);
constexpr uint32_t kClassicBadNotConnected = 0x08;

void MarkNotOnServer(TVaroItemList& list, tVaroConnectionType protocol) {
  for (TVaroItem* item : list) {
    if (protocol == coUA) {
      item->LastError = kUABadServerNotConnected;
      item->Quality = kUABadServerNotConnected;
    } else {
      item->LastError = kClassicFail;
      item->Quality = kClassicBadNotConnected;
    }
  }
}

// Marked noreturn because it always throws an EOPCGroupException naming the group. Callers such as
// OPCCommand and SetIsActive rely on it to end their control flow.
[[noreturn]] void RaiseNotOnServer(const TVaroGroup& group) {
  throw EOPCGroupException(Format("Group %s is not on the server", group.Name().c_str()));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Published descriptions

const TEnumType& PublishedEnumType(VaroADatatype) {
  // A function-local static, so the description is built once on the first call and then shared.
  // The unnamed parameter only selects this overload.
  static const TEnumType type{
      "VaroADatatype",
      {"vtEMPTY",   "vtNULL",        "vtI2",       "vtI4",    "vtR4",      "vtR8",      "vtCY",
       "vtDATE",    "vtBSTR",        "vtDISPATCH", "vtERROR", "vtBOOL",    "vtVARIANT", "vtUNKNOWN",
       "vtDECIMAL", "vtundef",       "vtI1",       "vtUI1",   "vtUI2",     "vtUI4",     "vtI8",
       "vtUI8",     "vtINT",         "vtUINT",     "vtVOID",  "vtHRESULT", "vtPTR",     "vtSAFEARRAY",
       "vtCARRAY",  "vtUSERDEFINED", "vtLPSTR",    "vtLPWSTR"}};
  return type;
}

// The fields bind straight to data members and involve no setters. Changing them only shapes later
// groups, which copy these values in their constructor.
const TPublishedClass& TVaroDefaultGroup::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TVaroDefaultGroup>("TVaroDefaultGroup", [](auto& d) {
        using C = TVaroDefaultGroup;
        d.Field("IsActive", &C::IsActive);
        d.Field("UpdateRate", &C::UpdateRate);
        d.Field("DeadBand", &C::DeadBand).Default(0.0f);
        d.Field("LocaleId", &C::LocaleId);
        d.Field("TimeBias", &C::TimeBias);
      });
  return cls;
}

// The defaults declared here are IsActive true and an empty AccessPath. TVaroItem's constructor
// copies these three values from its group's DefaultItem.
const TPublishedClass& TVaroDefaultItem::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TVaroDefaultItem>("TVaroDefaultItem", [](auto& d) {
        using C = TVaroDefaultItem;
        d.Field("IsActive", &C::IsActive).Default(true);
        d.Field("AccessPath", &C::AccessPath).Default("");
        d.Field("RequestDataType", &C::RequestDataType);
      });
  return cls;
}

// ItemID, AccessPath, IsActive and RequestDatatype go through setters. Those setters can throw
// while the item is on the server, or can send a command to it. Every other property has only a
// getter and is read-only here.
const TPublishedClass& TVaroItem::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TVaroItem>("TVaroItem", [](auto& d) {
    using C = TVaroItem;
    d.Property("ItemID", &C::GetItemID, &C::SetItemID);
    d.Property("ItemName", &C::GetItemName);
    d.Property("AccessPath", &C::GetAccessPath, &C::SetAccessPath);
    d.Property("IsActive", &C::GetIsActive, &C::SetIsActive);
    d.Property("RequestDatatype", &C::GetRequestDatatype, &C::SetRequestDatatype);
    d.Property("Value", &C::PublishedValue);
    d.Property("Quality", &C::PublishedQuality);
    d.Property("TimeStamp", &C::PublishedTimeStamp).DateTime();
    d.Property("CanonicalDatatype", &C::PublishedCanonicalDatatype);
    d.Property("BaseDatatype", &C::PublishedBaseDatatype);
    d.Property("EUType", &C::PublishedEUType);
    d.Property("EUInfo", &C::PublishedEUInfo);
  });
  return cls;
}

// Every scalar property goes through a setter, so a change made through this description reaches
// the server via Pass. DefaultItem and OPCItems are exposed as a nested object and a nested
// collection.
const TPublishedClass& TVaroGroup::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TVaroGroup>("TVaroGroup", [](auto& d) {
    using C = TVaroGroup;
    d.Property("Name", &C::Name, &C::SetName).Default("");
    d.Property("IsActive", &C::IsActive, &C::SetIsActive);
    d.Property("UpdateRate", &C::UpdateRate, &C::SetUpdateRate);
    d.Property("DeadBand", &C::DeadBand, &C::SetDeadBand).Default(0.0f);
    d.Property("LocaleId", &C::LocaleId, &C::SetLocaleId);
    d.Property("TimeBias", &C::TimeBias, &C::SetTimeBias);
    d.Object(
        "DefaultItem", [](auto& c) -> auto& { return c.DefaultItem(); });
    d.Collection(
        "OPCItems", [](auto& c) -> auto& { return c.OPCItems(); });
    d.Property("XMLHoldtime", &C::XMLHoldtime, &C::SetXMLHoldtime);
    d.Property("XMLWaittime", &C::XMLWaittime, &C::SetXMLWaittime);
    d.Property("Tag", &C::GetTag, &C::SetTag);
    d.Event("OnDatachange");
  });
  return cls;
}

// Names TVaroClient as the base, so the base's published members come along with these.
const TPublishedClass& TVaroDAClient::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TVaroDAClient, TVaroClient>("TVaroDAClient", [](auto& d) {
        using C = TVaroDAClient;
        d.Property("Protocol", &C::Protocol, &C::SetProtocol);
        // Params is stored only when it is non-empty.
        d.Property("Params", &C::Params, &C::SetParams).StoredIf([](const C& c) {
          return !c.Params().empty();
        });
        d.Collection(
            "OPCGroups", [](auto& c) -> auto& { return c.OPCGroups(); });
        d.Object(
            "OPCGroupDefault", [](auto& c) -> auto& { return c.OPCGroupDefault(); });
        d.Property("ConnectDelay", &C::ConnectDelay, &C::SetConnectDelay);
        d.Event("OnDatachange");
        d.Event("OnWriteComplete");
      });
  return cls;
}

// ---------------------------------------------------------------------------------------
// TVaroItemList

TVaroItemList::TVaroItemList(const TVaroItems& items) {
  // The list holds raw pointers and owns nothing. The pointers stay valid only while the
  // TVaroItems collection keeps its items.
  items_.reserve(items.Count());
  for (const auto& it : items) items_.push_back(it.get());
}

TVaroItem& TVaroItemList::Items(size_t index) const {
  // RaiseOutOfRange is expected to throw, so the dereference below never sees a bad index.
  if (index >= items_.size()) RaiseOutOfRange(index, items_.size());
  return *items_[index];
}

// Collects every item whose LastError counts as failed and lists at most the first 26 in the
// message. It throws if any failed at all. Example: with 30 failed items the message has the
// caption plus 26 lines, and the exception is still raised.
void TVaroItemList::CheckOPCErrors(const std::string& Caption) const {
  std::string message = Caption + "\r\n";
  int failed = 0;
  for (TVaroItem* item : items_) {
    if (!VaroFailed(item->LastError)) continue;
    if (++failed <= 26) message += item->ItemID + "- " + item->GetLastErrorStr() + "\r\n";
  }
  if (failed > 0) throw EOPCItemException(message);
}

void TVaroItemList::CheckAllActiveOnServer() const {
  // Checks every item in the list regardless of IsActive. It throws on the first one without a
  // server handle, so nothing after it is checked.
  for (TVaroItem* item : items_)
    if (item->ServerHandle == -1)
      throw EOPCServerException(Format("Item %s not exists on OPC server", item->ItemID.c_str()));
}

// Linear search on an exact ItemID match. A miss returns the shared NotFoundItem sentinel rather
// than throwing, so callers get an item whose ItemID is "unknown".
TVaroItem& TVaroItemList::GetItemStr(const std::string& ItemId) const {
  for (TVaroItem* item : items_)
    if (item->ItemID == ItemId) return *item;
  return NotFoundItem();
}

// ---------------------------------------------------------------------------------------
// TVaroSignal

void TVaroSignal::Set() {
  // set_ is written under the mutex before notify_all, so a waiter cannot miss the change between
  // its predicate check and its sleep.
  std::lock_guard<std::mutex> g(lock_);
  set_ = true;
  cv_.notify_all();
}

void TVaroSignal::Reset() {
  // Only clears the flag and wakes nobody. Later WaitFor calls block until the next Set.
  std::lock_guard<std::mutex> g(lock_);
  set_ = false;
}

bool TVaroSignal::IsSet() const {
  std::lock_guard<std::mutex> g(lock_);
  return set_;
}

bool TVaroSignal::WaitFor(int32_t ms) const {
  std::unique_lock<std::mutex> g(lock_);
  // Returns at once with true if already set. Otherwise it returns true if Set happens within ms,
  // or false on timeout. The predicate guards against spurious wakeups.
  return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return set_; });
}

// ---------------------------------------------------------------------------------------
// TVaroItem

TVaroItem& NotFoundItem() {
  // Built once under thread-safe static initialisation. With a null parent the constructor copies
  // no defaults and registers with no client, so the sentinel has no ClientHandle entry.
  static TVaroItem* item = [] {
    auto* i = new TVaroItem(nullptr);  // process-wide, never freed
    i->ItemID = "unknown";
    i->Value = Variant("unknown value");
    return i;
  }();
  return *item;
}

// Copies the group's DefaultItem settings and derives RequestType. It then registers with the
// client, which DoDataChange and DoWriteComplete use to find this item by handle.
TVaroItem::TVaroItem(TVaroGroup* parent) : parent_(parent) {
  if (parent_) {
    const TVaroDefaultItem& d = parent_->DefaultItem();
    IsActive = d.IsActive;
    RequestDatatype = d.RequestDataType;
    AccessPath = d.AccessPath;
  }
  // RequestType keeps the low seven bits of RequestDatatype. SetRequestDatatype maintains the same
  // relation.
  RequestType = RequestDatatype & 0x7F;
  Quality = 0x808A0000u;
  // ClientHandle is the key the links report updates under. FindItemByHandle maps it back to this
  // object until UnregisterItem.
  if (TVaroDAClient* c = Client()) ClientHandle = c->RegisterItem(this);
}

TVaroItem::~TVaroItem() {
  // LastError is cleared first so the remove below starts from no recorded error. Otherwise
  // CheckOPCErrors in OPCCommand could throw for an old failure.
  LastError = 0;
  GUIItems.clear();
  if (parent_) {
    try {
      // Command 0 sends a remove only when commands are not held and the item has a server handle.
      // With no link group it just clears ServerHandle.
      OPCCommand(0);
    } catch (...) {
      // A failed remove on the server does not keep the item alive.
    }
    // A remove held back (update mode, batch mode) must still take the record out of the
    // link's group, which may hold on to it: the record is freed now. Nothing is sent to the
    // server; what it still reports for the item is dropped by its unknown handle.
    if (ServerHandle != -1 && parent_->IGroup() && CommandsHeld()) {
      try {
        TVaroItemList list(this);
        parent_->IGroup()->RemoveItems(true, list);
      } catch (...) {
      }
    }
  }
  // Unregistering last means that any update still arriving under this handle finds no item and is
  // skipped by the message handlers.
  if (TVaroDAClient* c = Client()) c->UnregisterItem(ClientHandle);
}

TVaroDAClient* TVaroItem::Client() const {
  // An item reaches its client through its group. A detached item or the NotFoundItem sentinel
  // gets null.
  return parent_ ? parent_->Parent() : nullptr;
}

tVaroConnectionType TVaroItem::ClientProtocol() const {
  const TVaroDAClient* c = Client();
  // Throws rather than guessing a protocol, so the quality and datatype helpers that call this
  // need an item attached to a client.
  if (!c) throw EVaroError("OPC item has no parent connection");
  return c->Protocol();
}

void TVaroItem::SetItemID(const std::string& Value) {
  // ItemID cannot change while the server knows the item (ServerHandle not -1). Remove it from the
  // server first.
  if (ServerHandle != -1) throw EOPCItemException("Not possible if connected to OPC server");
  ItemID = Value;
}

void TVaroItem::SetAccessPath(const std::string& Value) {
  if (ServerHandle != -1) throw EOPCItemException("Not possible if connected to OPC server");
  AccessPath = Value;
}

void TVaroItem::SetIsActive(bool Value) {
  if (Value == IsActive) return;
  // The flag is stored before the command, so it keeps the new value even if the server call
  // throws.
  IsActive = Value;
  OPCCommand(2, Value);
}

void TVaroItem::SetRequestDatatype(VaroADatatype Value) {
  // Returns early only when both the datatype and its masked RequestType already match. Otherwise
  // command 4 resends the datatype.
  if (Value == RequestDatatype && RequestType == (Value & 0x7F)) return;
  RequestDatatype = Value;
  RequestType = Value & 0x7F;
  OPCCommand(4);
}

int32_t TVaroItem::GetEUType() {
  // -1 means the EU data has not been fetched yet. GetEUInfos(nullptr) fetches it for every item
  // of the group in one call, and then EUType is read from this item.
  if (EUType == -1) {
    if (!parent_) throw EOPCItemException("error GetEUType");
    parent_->GetEUInfos(nullptr);
  }
  return EUType;
}

const Variant& TVaroItem::GetEUInfo() {
  // Called only for its fetching side effect, so EUInfo is filled before it is returned.
  GetEUType();
  return EUInfo;
}

int32_t TVaroItem::GetBaseDatatype() const {
  // UA items report BaseDatatype and classic items CanonicalDatatype. Throws when there is no
  // client.
  return ClientProtocol() == coUA ? BaseDatatype : CanonicalDatatype;
}

int32_t TVaroItem::PublishedBaseDatatype() const {
  const TVaroDAClient* c = Client();
  // The published variant never throws. Without a client it falls back to BaseDatatype, as UA
  // does.
  return c && c->Protocol() != coUA ? CanonicalDatatype : BaseDatatype;
}

void TVaroItem::Write(bool async, const Variant& NewValue, int32_t NewQuality, TDateTime NewTimeStamp) {
  // The wanted value, quality and timestamp are stored on the item because the group write reads
  // them from the items in the list.
  WantValue = NewValue;
  WantQuality = NewQuality;
  WantTimeStamp = NewTimeStamp;
  TVaroItemList list(this);
  try {
    if (!parent_) throw EOPCItemException("OPC item has no parent connection");
    // Both paths go through RunOp, which checks the server handle and also resets the wanted
    // quality and timestamp.
    const bool ok = async ? parent_->AsyncWrite(&list) : parent_->SyncWrite(&list);
    // On a false result, any failed LastError recorded for this item becomes an EOPCItemException
    // here.
    if (!ok) list.CheckOPCErrors("Cannot write Items:");
    // A group that is not on the server (the connection went) sends nothing and reports no
    // item error: the write did not happen.
    if (!ok && !parent_->IGroup()) throw EOPCItemException("Not connected to server");
  } catch (...) {
    // The wanted quality and timestamp are reset to -1 on failure as well, so a later read of them
    // does not see stale values. Then the exception is rethrown.
    WantQuality = -1;
    WantTimeStamp = -1.0;
    throw;
  }
  WantQuality = -1;
  WantTimeStamp = -1.0;
}

void TVaroItem::WriteSync(const Variant& NewValue, int32_t NewQuality, TDateTime NewTimeStamp) {
  Write(false, NewValue, NewQuality, NewTimeStamp);
}

void TVaroItem::WriteAsync(const Variant& NewValue, int32_t NewQuality, TDateTime NewTimeStamp) {
  Write(true, NewValue, NewQuality, NewTimeStamp);
}

bool TVaroItem::CommandsHeld() const {
  const TVaroDAClient* c = Client();
  // Commands are held while the collection is in an update, while there is no client, in batch
  // mode, or while the client is inactive. parent_ is dereferenced, so callers must have a group.
  return parent_->OPCItems().UpdateCount() != 0 || !c || c->Batchmode || !c->Active();
}

// Command 0 removes the item, 1 adds it with error handling (flag true), 2 sets the active state
// to Param, 3 adds it with the flag false, and 4 resends the requested datatype.
void TVaroItem::OPCCommand(int32_t Command, bool Param) {
  if (!parent_ || !parent_->IGroup()) {
    // Without a link group the item is not on the server, so its handle is cleared whatever the
    // command.
    ServerHandle = -1;
    // Offline the item waits for the next connect. Connected, its group was refused by the
    // server: the add cannot happen, and returning quietly would pass for success.
    const bool adds = Command == 1 || Command == 3;
    // Example: the client is active, not loading, and has started its groups, but this group was
    // refused. An add then marks the item with not-connected codes through OPCAddItems and throws,
    // instead of returning as if the add succeeded.
    if (parent_ && adds && !CommandsHeld() && parent_->MissingOnServer()) {
      TVaroItemList list(this);
      parent_->OPCItems().OPCAddItems(list, Command == 1);
      RaiseNotOnServer(*parent_);
    }
    return;
  }
  // While held, nothing is sent. The item keeps whatever handle it has.
  if (CommandsHeld()) return;
  TVaroItems& items = parent_->OPCItems();
  TVaroItemList list(this);
  switch (Command) {
    case 0:
      // A remove is sent only for an item the server knows.
      if (ServerHandle != -1) items.OPCRemoveItems(list);
      break;
    case 1:
      items.OPCAddItems(list, true);
      break;
    case 2:
      items.OPCActiveItems(list, Param);
      break;
    case 3:
      items.OPCAddItems(list, false);
      break;
    case 4:
      // Changing the datatype needs a server handle, so an unadded item throws before the link is
      // called.
      list.CheckAllActiveOnServer();
      parent_->IGroup()->SetDatatypes(list);
      break;
    default:
      break;
  }
  // Whatever the command, a failure the link recorded in LastError becomes an exception here.
  list.CheckOPCErrors("OPC Command:");
}

std::string TVaroItem::ValueStr() const {
  return VariantToDisplayStr(Value);
}

bool TVaroItem::IsGoodQuality() const {
  // UA counts a quality below 0x40000000 as good. Classic needs both bits of 0xC0 set. Example:
  // classic 0xC0 is good and 0x08 is not, and UA 0x808A0000 is not good.
  return ClientProtocol() == coUA ? Quality < 0x40000000u : (Quality & 0xC0) == 0xC0;
}

std::string TVaroItem::QualityAsString() const {
  return OPCQualityToStr(Quality, ClientProtocol());
}

std::string TVaroItem::GetLastErrorStr() const {
  // Zero means no error, so the text is empty.
  if (LastError == 0) return {};
  std::string text;
  if (const TVaroDAClient* c = Client())
    if (auto conn = c->OPCConnection()) {
      try {
        // If the connection throws or returns blank text, the numeric fallback below is used.
        // Example: kClassicFail prints as a negative number because it was sign-extended.
        text = conn->ErrorIDToString(static_cast<uint32_t>(LastError));
      } catch (...) {
        text.clear();
      }
    }
  if (Trim(text).empty()) return Format("Unknown error : %lld", static_cast<long long>(LastError));
  return text;
}

bool TVaroItem::GetIsArray() const {
  // UA keeps a separate IsArray flag. Classic tests bit 0x2000 of CanonicalDatatype.
  return ClientProtocol() == coUA ? IsArray : (CanonicalDatatype & 0x2000) != 0;
}

int32_t TVaroItem::GetBaseVarType() const {
  // Classic keeps the low twelve bits of CanonicalDatatype, dropping flag bits such as the 0x2000
  // array bit.
  return ClientProtocol() == coUA ? UADataTypeToVarType(BaseDatatype) : (CanonicalDatatype & 0xFFF);
}

std::string TVaroItem::GetDisplayName() const {
  // An ID that is empty or only whitespace yields the class name.
  if (!Trim(ItemID).empty()) return ItemID;
  return "TVaroItem";
}

// ---------------------------------------------------------------------------------------
// TVaroItems

TVaroItems::~TVaroItems() {
  // Last to first, like a collection clears itself.
  while (!items_.empty()) items_.pop_back();
}

TVaroItem& TVaroItems::Items(size_t index) const {
  if (index >= items_.size()) RaiseOutOfRange(index, items_.size());
  return *items_[index];
}

TVaroItem& TVaroItems::Add() {
  TVaroDAClient* c = owner_ ? owner_->Parent() : nullptr;
  // Goes through the client's virtual NewItem when there is one, so a client type can supply its
  // own item type.
  items_.push_back(c ? c->NewItem(*owner_) : std::make_unique<TVaroItem>(owner_));
  return *items_.back();
}

TVaroItem& TVaroItems::AddItem(const std::string& ItemId, bool Later) {
  // With Later, the add inside OPCCommand(1) is held by the update and nothing is sent now.
  // EndUpdate runs on both the success and the failure path.
  if (Later) BeginUpdate();
  try {
    // The item joins the collection before its ID is set and the add is sent. If the add throws,
    // it stays in the collection.
    TVaroItem& item = Add();
    item.SetItemID(ItemId);
    item.OPCCommand(1);
    if (Later) EndUpdate();
    return item;
  } catch (...) {
    if (Later) EndUpdate();
    throw;
  }
}

void TVaroItems::Delete(TVaroItem* item) {
  // A pointer not in the collection is ignored.
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.get() == item; });
  if (it == items_.end()) return;
  std::unique_ptr<TVaroItem> doomed = std::move(*it);
  // The item is erased from the collection before it is destroyed, so its destructor runs with the
  // collection no longer listing it.
  items_.erase(it);
  doomed.reset();
}

TVaroItem* TVaroItems::FindOPCItem(const std::string& ItemID) const {
  for (const auto& it : items_)
    if (it->ItemID == ItemID) return it.get();
  return nullptr;
}

TVaroItem& TVaroItems::GetItemStr(const std::string& ItemId) const {
  TVaroItem* item = FindOPCItem(ItemId);
  return item ? *item : NotFoundItem();
}

TVaroItem* TVaroItems::GetOPCItem(int32_t ServerHandle) const {
  // Linear search on ServerHandle.
  for (const auto& it : items_)
    if (it->ServerHandle == ServerHandle) return it.get();
  return nullptr;
}

// Only items without a server handle are added, all in one call with the flag true.
void TVaroItems::OPCAddAllItems(bool ErrorHandling) {
  if (items_.empty()) return;
  TVaroItemList list;
  for (const auto& it : items_)
    if (it->ServerHandle == -1) list.Add(it.get());
  if (list.Count() == 0) return;
  OPCAddItems(list, true);
  if (!ErrorHandling) return;
  // A group refused by the connected server throws its own error before the items' errors are
  // checked. With ErrorHandling false, failures are left in each item's LastError.
  if (owner_ && owner_->MissingOnServer()) RaiseNotOnServer(*owner_);
  list.CheckOPCErrors("Cannot add Items:");
}

// Sends one remove for the items the server knows and none when there are none.
void TVaroItems::OPCRemoveAllItems() {
  TVaroItemList list;
  for (const auto& it : items_)
    if (it->ServerHandle != -1) list.Add(it.get());
  if (list.Count() > 0) OPCRemoveItems(list);
}

void TVaroItems::RemoveAll() {
  // Removed from the server in one call first, then destroyed from last to first.
  OPCRemoveAllItems();
  while (!items_.empty()) items_.pop_back();
}

// Returns false when there is no link group. If the group is missing from a connected server, each
// item gets not-connected codes first so that CheckOPCErrors reports it.
bool TVaroItems::OPCAddItems(TVaroItemList& ItemList, bool Add) {
  if (!owner_) return false;
  if (!owner_->IGroup()) {
    if (owner_->MissingOnServer()) MarkNotOnServer(ItemList, owner_->Parent()->Protocol());
    return false;
  }
  return owner_->IGroup()->AddItems(ItemList, Add);
}

bool TVaroItems::OPCRemoveItems(TVaroItemList& ItemList) {
  if (!owner_ || !owner_->IGroup()) return false;
  const TVaroDAClient* c = owner_->Parent();
  // The client's shutdown-from-server state is passed as RemoveItems' first argument.
  return owner_->IGroup()->RemoveItems(c && c->ShutDownFromServer(), ItemList);
}

bool TVaroItems::OPCActiveItems(TVaroItemList& ItemList, bool Active) {
  if (!owner_ || !owner_->IGroup()) return false;
  return owner_->IGroup()->ActivateItems(ItemList, Active);
}

// ---------------------------------------------------------------------------------------
// TVaroGroup

TVaroGroup::TVaroGroup(TVaroGroups* collection, int32_t id) : collection_(collection), id_(id) {
  // With a client, the group takes the client's group defaults and an items collection from the
  // client's virtual NewItems factory. Without one it gets a plain collection.
  if (TVaroDAClient* c = Parent()) {
    const TVaroDefaultGroup& d = c->OPCGroupDefault();
    fIsActive = d.IsActive;
    fUpdateRate = d.UpdateRate;
    fDeadBand = d.DeadBand;
    fLocaleId = d.LocaleId;
    fTimeBias = d.TimeBias;
    CreateOnDatachange = d.CreateOnDatachange;
    fItems = c->NewItems(*this);
  } else {
    fItems = std::make_unique<TVaroItems>(this);
  }
}

TVaroGroup::~TVaroGroup() {
  // Removal errors are swallowed. RemoveFromServer always leaves fIGroup empty, so the item
  // destructors run by fItems.reset find no link group and send nothing.
  try {
    RemoveFromServer();
  } catch (...) {
  }
  fItems.reset();
}

TVaroDAClient* TVaroGroup::Parent() const {
  return collection_ ? collection_->Owner() : nullptr;
}

// True only when this group has no link group although its client is active, not loading, and has
// started its groups. That means the connected server refused or lost this group, rather than the
// client being offline.
bool TVaroGroup::MissingOnServer() const {
  if (fIGroup) return false;
  const TVaroDAClient* c = Parent();
  return c && c->Active() && !c->Loading() && c->GroupsStarted();
}

// State is passed only with a link group and while the client is not shutting down from the
// server.
bool TVaroGroup::CanPass() const {
  const TVaroDAClient* c = Parent();
  return fIGroup && c && !c->ShutDownFromServer();
}

// rate is passed by reference to SetState. Callers store whatever it holds afterwards.
void TVaroGroup::Pass(int32_t& rate, bool active, int32_t bias, float deadBand, int32_t locale,
                      int32_t clientHandle, int32_t hold, int32_t wait) {
  if (CanPass()) fIGroup->SetState(rate, active, bias, deadBand, locale, clientHandle, hold, wait);
}

void TVaroGroup::UpdateGroupState() {
  // The rate SetState leaves in the local copy is the one kept.
  int32_t rate = fUpdateRate;
  Pass(rate, fIsActive, fTimeBias, fDeadBand, fLocaleId, id_, fXMLHoldtime, fXMLWaittime);
  fUpdateRate = rate;
}

void TVaroGroup::SetName(const std::string& Value) {
  if (Value == fName) return;
  // Names are unique within the collection. Renaming a group to its own name is caught earlier.
  if (collection_) {
    TVaroGroup* other = collection_->GetOPCGroup(Value);
    if (other && other != this) throw EOPCGroupException(Format("Group %s already exists", Value.c_str()));
  }
  // The rename goes to the server first, so if that throws the local name stays as it was.
  if (fIGroup) fIGroup->SetName(Value);
  fName = Value;
}

void TVaroGroup::SetIsActive(bool Value) {
  if (Value == fIsActive) return;
  // Nothing on the server would start sending data: the flag stays off. A group stored active
  // keeps its flag (equal values end above), so the next connect creates it active.
  if (Value && MissingOnServer()) RaiseNotOnServer(*this);
  // Only a group on the server reaches Pass. Offline, the flag is just stored.
  int32_t rate = fUpdateRate;
  try {
    Pass(rate, Value, fTimeBias, fDeadBand, fLocaleId, id_, fXMLHoldtime, fXMLWaittime);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    // A failed activation tries to pass the inactive state back and forces the flag off. A failed
    // deactivation leaves the flag unchanged. Either way the message is rethrown as EOPCException.
    if (Value) {
      int32_t r = fUpdateRate;
      try {
        Pass(r, false, fTimeBias, fDeadBand, fLocaleId, id_, fXMLHoldtime, fXMLWaittime);
      } catch (...) {
      }
      fIsActive = false;
    }
    throw EOPCException(message);
  }
  fIsActive = Value;
}

void TVaroGroup::SetUpdateRate(int32_t Value) {
  if (Value == fUpdateRate) return;
  int32_t rate = Value;
  // The stored rate is what SetState left in rate. If that differs from Value, setting Value again
  // passes it again, since the comparison is against the stored rate.
  Pass(rate, fIsActive, fTimeBias, fDeadBand, fLocaleId, id_, fXMLHoldtime, fXMLWaittime);
  fUpdateRate = rate;
}

void TVaroGroup::SetDeadBand(float Value) {
  if (Value == fDeadBand) return;
  // Clamped into 0..100. Example: 150 becomes 100 and -5 becomes 0. The early return compares the
  // unclamped value, so setting 150 again passes 100 again.
  const float clamped = std::clamp(Value, 0.0f, 100.0f);
  int32_t rate = fUpdateRate;
  Pass(rate, fIsActive, fTimeBias, clamped, fLocaleId, id_, fXMLHoldtime, fXMLWaittime);
  fDeadBand = clamped;
}

void TVaroGroup::SetLocaleId(int32_t Value) {
  if (Value == fLocaleId) return;
  int32_t rate = fUpdateRate;
  Pass(rate, fIsActive, fTimeBias, fDeadBand, Value, id_, fXMLHoldtime, fXMLWaittime);
  fLocaleId = Value;
}

void TVaroGroup::SetTimeBias(int32_t Value) {
  if (Value == fTimeBias) return;
  int32_t rate = fUpdateRate;
  Pass(rate, fIsActive, Value, fDeadBand, fLocaleId, id_, fXMLHoldtime, fXMLWaittime);
  fTimeBias = Value;
}

void TVaroGroup::SetXMLHoldtime(int32_t Value) {
  if (Value == fXMLHoldtime) return;
  // The XML times are stored before the push, so they keep the new value even if UpdateGroupState
  // throws.
  fXMLHoldtime = Value;
  UpdateGroupState();
}

void TVaroGroup::SetXMLWaittime(int32_t Value) {
  if (Value == fXMLWaittime) return;
  fXMLWaittime = Value;
  UpdateGroupState();
}

bool TVaroGroup::RunOp(Op op, TVaroItemList* ItemList, bool ReadFromCache) {
  // Returns false with no link group or with an explicitly empty list. A null list means every
  // item of the group.
  if (!fIGroup || (ItemList && ItemList->Count() == 0)) return false;
  TVaroItemList all;
  if (!ItemList) {
    all = TVaroItemList(*fItems);
    ItemList = &all;
  }
  const bool isWrite = op == Op::SyncWrite || op == Op::AsyncWrite;
  // Write operations reset each item's wanted timestamp and quality to -1 on both the success and
  // the failure path.
  const auto resetWants = [&] {
    if (!isWrite) return;
    for (TVaroItem* item : *ItemList) {
      item->WantTimeStamp = -1.0;
      item->WantQuality = -1;
    }
  };
  try {
    // Every operation except EU info needs a server handle on each item. A missing one throws
    // before the link is called.
    if (op != Op::EUInfos) ItemList->CheckAllActiveOnServer();
    bool result = false;
    switch (op) {
      case Op::SyncRead:
        result = fIGroup->SyncRead(*ItemList, ReadFromCache);
        break;
      case Op::AsyncRead:
        result = fIGroup->AsyncRead(*ItemList);
        break;
      case Op::SyncWrite:
        result = fIGroup->SyncWrite(*ItemList);
        break;
      case Op::AsyncWrite:
        result = fIGroup->AsyncWrite(*ItemList);
        break;
      case Op::EUInfos:
        result = fIGroup->GetEUInfos(*ItemList);
        break;
    }
    resetWants();
    return result;
  } catch (...) {
    resetWants();
    throw;
  }
}

bool TVaroGroup::SyncRead(TVaroItemList* ItemList, bool ReadFromCache) {
  return RunOp(Op::SyncRead, ItemList, ReadFromCache);
}
bool TVaroGroup::AsyncRead(TVaroItemList* ItemList) {
  return RunOp(Op::AsyncRead, ItemList, false);
}
bool TVaroGroup::SyncWrite(TVaroItemList* ItemList) {
  return RunOp(Op::SyncWrite, ItemList, false);
}
bool TVaroGroup::AsyncWrite(TVaroItemList* ItemList) {
  return RunOp(Op::AsyncWrite, ItemList, false);
}
bool TVaroGroup::GetEUInfos(TVaroItemList* ItemList) {
  return RunOp(Op::EUInfos, ItemList, false);
}

void TVaroGroup::CancelLastAsyncCall() {
  if (fIGroup) fIGroup->CancelLastAsyncCall();
}

void TVaroGroup::Refresh(bool ReadFromCache) {
  // Reading from cache uses the largest int32_t as the maximum age, and otherwise 0.
  RefreshMaxAge(ReadFromCache ? 2147483647 : 0);
}

void TVaroGroup::RefreshMaxAge(int32_t MSecs) {
  if (fIGroup) fIGroup->Refresh(MSecs);
}

void TVaroGroup::GetState(TVaroGroupStateRec& State) {
  // Local values are filled first, and the link group, if any, may then overwrite them. Without
  // one, ServerHandle stays -1 and GroupState 0.
  State.UpdateRate = fUpdateRate;
  State.IsActive = fIsActive;
  State.Name = fName;
  State.TimeBias = fTimeBias;
  State.DeadBand = fDeadBand;
  State.LocaleId = fLocaleId;
  State.ClientHandle = id_;  // the handle the server knows the group by
  State.ServerHandle = -1;
  State.Holdtime = fXMLHoldtime;
  State.Waittime = fXMLWaittime;
  State.GroupState = 0;
  if (fIGroup) fIGroup->GetState(State);
}

void TVaroGroup::SetState(const TVaroGroupStateRec& State) {
  // Only passes the state to the server. None of the group's own fields change, so GetState
  // without a link group still reports the old values.
  int32_t rate = State.UpdateRate;
  Pass(rate, State.IsActive, State.TimeBias, State.DeadBand, State.LocaleId, State.ClientHandle,
       State.Holdtime, State.Waittime);
}

void TVaroGroup::CreateOnServer() {
  TVaroDAClient* c = Parent();
  if (!c) throw EOPCGroupException("Group has no client");
  // A fresh signal is made for each creation. DoDataChange sets it, and RemoveFromServer drops it.
  fSignal = std::make_shared<TVaroSignal>();
  fIGroup = CreateOPCGroup(c->OPCConnection());
  try {
    // AddGroup fills FServerHandle. On failure, the link group and handle are cleared so the group
    // counts as not on the server.
    fIGroup->AddGroup(FServerHandle, fName, id_, fIsActive, fDeadBand, fTimeBias, fLocaleId, fUpdateRate,
                      CreateOnDatachange, fXMLHoldtime, fXMLWaittime);
  } catch (...) {
    fIGroup.reset();
    FServerHandle = -1;
    throw;
  }
  // Item add errors throw here with the group already on the server, and it stays there.
  fItems->OPCAddAllItems(true);
  // The default's CreateOnDatachange is set to true, so groups later built from the defaults copy
  // true.
  c->OPCGroupDefault().CreateOnDatachange = true;
}

void TVaroGroup::RemoveFromServer() {
  if (!fIGroup) {
    FServerHandle = -1;
    return;
  }
  // Handles and errors are cleared and fIGroup is moved out before the server call. The group is
  // therefore offline afterwards even if RemoveGroup throws.
  fSignal.reset();
  for (const auto& item : *fItems) {
    item->ServerHandle = -1;
    item->LastError = 0;
  }
  std::shared_ptr<IVaroGroup> group = std::move(fIGroup);
  const TVaroDAClient* c = Parent();
  try {
    group->RemoveGroup(c && c->ShutDownFromServer(), FServerHandle);
  } catch (...) {
    FServerHandle = -1;
    throw;
  }
  FServerHandle = -1;
}

std::string TVaroGroup::GetDisplayName() const {
  if (!Trim(fName).empty()) return fName;
  return "TVaroGroup";
}

// ---------------------------------------------------------------------------------------
// TVaroGroups

TVaroGroups::~TVaroGroups() {
  while (!groups_.empty()) groups_.pop_back();
}

TVaroGroup& TVaroGroups::Items(size_t index) const {
  if (index >= groups_.size()) RaiseOutOfRange(index, groups_.size());
  return *groups_[index];
}

TVaroGroup& TVaroGroups::AddNew() {
  // IDs only grow and are never reused. DoDataChange finds a group by this ID.
  const int32_t id = nextId_++;
  groups_.push_back(owner_ ? owner_->NewGroup(*this, id) : std::make_unique<TVaroGroup>(this, id));
  TVaroGroup& g = *groups_.back();
  // Named by its class and index until the creator renames it (unique by the id).
  std::string name = "TVaroGroup" + IntToStr(static_cast<int64_t>(groups_.size() - 1));
  // Example: after one group was renamed "TVaroGroup1", adding a second group gives index 1. That
  // name is taken, so the new group is named "TVaroGroup" plus its ID plus "_".
  if (GetOPCGroup(name)) name = "TVaroGroup" + IntToStr(id) + "_";
  g.SetName(name);
  return g;
}

TVaroGroup& TVaroGroups::Add(const std::string& GroupName) {
  // A copy of the client's group defaults, or default-constructed ones when there is no owner.
  const TVaroDefaultGroup d = owner_ ? owner_->OPCGroupDefault() : TVaroDefaultGroup{};
  return Add(GroupName, d.IsActive, d.CreateOnDatachange);
}

TVaroGroup& TVaroGroups::Add(const std::string& GroupName, bool Active, bool OnDataChange) {
  // A blank or whitespace-only name is refused with the same "already exists" message as a
  // duplicate.
  if (GetOPCGroup(GroupName) || Trim(GroupName).empty())
    throw EOPCGroupException(Format("Group %s already exists", GroupName.c_str()));
  TVaroGroup& g = AddNew();
  try {
    g.SetName(GroupName);
    g.CreateOnDatachange = OnDataChange;
    // Not on the server yet: CreateOnServer passes the flag.
    g.fIsActive = Active;
    // The group is created on the server only when the client is active and has a connection.
    // Otherwise ConnectedStart creates it later.
    if (owner_ && owner_->Active() && owner_->Connection()) g.CreateOnServer();
  } catch (...) {
    // Any failure, including a refused server creation, deletes the new group before rethrowing.
    Delete(&g);
    throw;
  }
  return g;
}

TVaroGroup* TVaroGroups::GetOPCGroup(const std::string& GroupName) const {
  for (const auto& g : groups_)
    if (g->Name() == GroupName) return g.get();
  return nullptr;
}

TVaroGroup* TVaroGroups::FindByID(int64_t id) const {
  for (const auto& g : groups_)
    if (g->ID() == id) return g.get();
  return nullptr;
}

void TVaroGroups::Remove(const std::string& GroupName) {
  TVaroGroup* g = GetOPCGroup(GroupName);
  // Unlike Delete, an unknown name throws.
  if (!g) throw EOPCGroupException("Group not found");
  Delete(g);
}

void TVaroGroups::Delete(TVaroGroup* group) {
  auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& p) { return p.get() == group; });
  if (it == groups_.end()) return;
  std::unique_ptr<TVaroGroup> doomed = std::move(*it);
  groups_.erase(it);
  doomed.reset();
}

void TVaroGroups::RemoveAll() {
  // Removed from the server first, then destroyed from last to first.
  RemoveAllFromServer();
  while (!groups_.empty()) groups_.pop_back();
}

void TVaroGroups::CreateAllOnServer() {
  // Every group not yet on the server is tried, even after a failure. Only the last failure's
  // message is reported.
  int failed = 0;
  std::string last;
  for (const auto& g : groups_) {
    if (g->IGroup()) continue;
    try {
      g->CreateOnServer();
    } catch (const std::exception& e) {
      ++failed;
      last = e.what();
    }
  }
  if (failed > 0) throw EOPCGroupException("Error creating OPC groups: " + last);
}

void TVaroGroups::RemoveAllFromServer() {
  // Every group is removed even if some throw. The first exception is kept and rethrown at the
  // end.
  std::exception_ptr error;
  for (const auto& g : groups_) {
    try {
      g->RemoveFromServer();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------------------
// TVaroDAClient

TVaroDAClient::TVaroDAClient() : fBrowser(std::make_unique<TVaroBrowser>()) {
  fClientName = "Varo DA Client";
  fVersion = "5.27";
  fBrowser->SetOPCClient(this);
  // The protocol starts as coCOM until SetProtocol changes it.
  SetProtocol(coCOM);
}

TVaroDAClient::~TVaroDAClient() {
  Teardown();
  // Iterates over a copy because ClientRemoved may detach the browser and edit boundBrowsers_
  // during the loop. The own browser is skipped, since it is destroyed next.
  for (TVaroBrowser* b : std::vector<TVaroBrowser*>(boundBrowsers_))
    if (b != fBrowser.get()) b->ClientRemoved(this);
  fBrowser.reset();
  fGroups.reset();
}

TVaroGroups& TVaroDAClient::OPCGroups() {
  // Created lazily through the virtual NewGroups, so a client type can supply its own collection.
  if (!fGroups) fGroups = NewGroups();
  return *fGroups;
}

const TVaroGroups& TVaroDAClient::OPCGroups() const {
  // const_cast lets a const caller trigger the same lazy creation.
  return const_cast<TVaroDAClient*>(this)->OPCGroups();
}

std::unique_ptr<TVaroGroups> TVaroDAClient::NewGroups() {
  return std::make_unique<TVaroGroups>(this);
}
std::unique_ptr<TVaroGroup> TVaroDAClient::NewGroup(TVaroGroups& collection, int32_t id) {
  return std::make_unique<TVaroGroup>(&collection, id);
}
std::unique_ptr<TVaroItems> TVaroDAClient::NewItems(TVaroGroup& group) {
  return std::make_unique<TVaroItems>(&group);
}
std::unique_ptr<TVaroItem> TVaroDAClient::NewItem(TVaroGroup& group) {
  return std::make_unique<TVaroItem>(&group);
}

uint32_t TVaroDAClient::RegisterItem(TVaroItem* item) {
  return itemHandles_.Add(item);
}

void TVaroDAClient::UnregisterItem(uint32_t handle) {
  itemHandles_.Remove(handle);
}

TVaroItem* TVaroDAClient::FindItemByHandle(uint32_t handle) const {
  return itemHandles_.Find(handle);
}

void TVaroDAClient::AttachBrowser(TVaroBrowser* browser) {
  // A browser is recorded once, however often it attaches.
  if (std::find(boundBrowsers_.begin(), boundBrowsers_.end(), browser) == boundBrowsers_.end())
    boundBrowsers_.push_back(browser);
}

void TVaroDAClient::DetachBrowser(TVaroBrowser* browser) {
  boundBrowsers_.erase(std::remove(boundBrowsers_.begin(), boundBrowsers_.end(), browser),
                       boundBrowsers_.end());
}

std::shared_ptr<IVaroDAConnection> TVaroDAClient::OPCConnection() const {
  // Null when the current connection is not a DA connection. The callers below then return empty
  // results.
  return std::dynamic_pointer_cast<IVaroDAConnection>(Connection());
}

uint32_t TVaroDAClient::BandWidth() {
  TServerStateRecord rec;
  GetServerInfo(rec);
  return rec.BandWidth;
}

std::string TVaroDAClient::GetErrorString(uint32_t Errorcode) {
  CheckConnected();
  auto conn = OPCConnection();
  return conn ? conn->GetErrorString(Errorcode) : std::string();
}

std::string TVaroDAClient::LookupItemId(const std::string& ItemId, int32_t PropId) {
  CheckConnected();
  auto conn = OPCConnection();
  return conn ? conn->LookupItemId(ItemId, PropId) : std::string();
}

void TVaroDAClient::GetServerInfo(TServerStateRecord& State) {
  CheckConnected();
  if (auto conn = OPCConnection()) conn->GetServerInfo(State, 0);
}

bool TVaroDAClient::QueryAvailableProperties(const std::string& ItemId, TVaroStrings& Props) {
  // Props is cleared first. Each entry is id, quoted description and datatype, so Id 5,
  // Description Scale and Datatype 4 give 5,"Scale",4. The result is false if any property has a
  // non-zero status.
  Props.clear();
  TVaroPropertyBrowser pb(this);
  pb.SetValues(false);
  TVaroItemProperties& list = pb.AddItem(ItemId);
  pb.Execute(false);
  bool ok = true;
  for (const auto& p : list) {
    Props.push_back(IntToStr(p->Id) + ",\"" + p->Description + "\"," + IntToStr(p->Datatype));
    if (p->StatusCode != 0) ok = false;
  }
  return ok;
}

bool TVaroDAClient::GetItemProperty(const std::string& ItemId, int32_t PropId, Variant& Value) {
  TVaroPropertyBrowser pb(this);
  pb.SetValues(true);
  TVaroItemProperties& list = pb.AddItem(ItemId);
  pb.AddProperty(PropId);
  pb.Execute(false);
  // The value is taken only from the first entry, and only if its status is zero. Otherwise it is
  // null, so the result is false. A null value from the server also gives false.
  if (list.Count() > 0 && list.Items(0).StatusCode == 0)
    Value = list.Items(0).Value;
  else
    Value = Variant::Null();
  return !Value.isNull();
}

std::shared_ptr<IVaroConnection> TVaroDAClient::CreateConnection() {
  return CreateOPCDAServer(this, Protocol(), false);
}

void TVaroDAClient::AfterConnect() {
  fBrowser->SetOPCClient(this);
}

void TVaroDAClient::ConnectedStart() {
  // Even when some groups fail, the groups are marked started and the base start runs before the
  // error is rethrown. MissingOnServer then reports the failed groups.
  try {
    OPCGroups().CreateAllOnServer();
  } catch (...) {
    fGroupsStarted = true;
    TVaroClient::ConnectedStart();
    throw;
  }
  fGroupsStarted = true;
  TVaroClient::ConnectedStart();
}

void TVaroDAClient::BeforeDisconnect() {
  // Cleared first so MissingOnServer stops reporting groups as refused while they are being
  // removed.
  fGroupsStarted = false;
  TVaroClient::BeforeDisconnect();
  fBrowser->SetOPCClient(nullptr);
  OPCGroups().RemoveAllFromServer();
}

void TVaroDAClient::Loaded() {
  TVaroClient::Loaded();
}

void TVaroDAClient::HandleMsg(TVaroMsg& Msg) {
  switch (Msg.MsgId) {
    case msgDataChange:
      DoDataChange(Msg);
      return;
    case msgWriteComplete:
      DoWriteComplete(Msg);
      return;
    default:
      TVaroClient::HandleMsg(Msg);
  }
}

namespace {

// Applies what a link learned about one item.
void ApplyUpdate(TVaroItem& item, TVaroItemUpdate& u) {
  // The value goes through SetDataChange with the update's quality and timestamp. The error and a
  // separately flagged quality are written afterwards.
  if (u.Fields & TVaroItemUpdate::kValue) item.SetDataChange(std::move(u.Value), u.Quality, u.TimeStamp);
  if (u.Fields & TVaroItemUpdate::kError) item.LastError = u.Error;
  if (u.Fields & TVaroItemUpdate::kQuality) item.Quality = u.Quality;
}

}  // namespace

void TVaroDAClient::DoDataChange(TVaroMsg& Msg) {
  // IParam carries the group's ID. Messages for a deleted group are dropped.
  if (Destroying()) return;
  TVaroGroup* group = OPCGroups().FindByID(Msg.IParam);
  if (!group) return;
  TVaroItemList list;
  if (auto* updates = dynamic_cast<TVaroItemUpdates*>(Msg.OParam.get())) {
    list.Reserve(updates->Updates.size());
    for (TVaroItemUpdate& u : updates->Updates) {
      TVaroItem* item = FindItemByHandle(u.ItemHandle);
      // Each update is looked up by client handle. It is skipped when the item is gone or now
      // belongs to another group.
      if (!item || item->Parent() != group) continue;  // removed meanwhile
      ApplyUpdate(*item, u);
      list.Add(item);
    }
  }
  try {
    // The signal is set before any handler runs, so waiters wake even if a handler throws.
    if (group->SignalEvent()) group->SignalEvent()->Set();
    if (group->OnDatachange) group->OnDatachange(this, list);
    if (OnDatachange) OnDatachange(this, list);
    // Each attached GUI item is shown its item's value only while OPCGUICount is positive.
    if (OPCGUICount > 0)
      for (TVaroItem* item : list)
        for (IVaroGUIItem* gui : item->GUIItems)
          if (gui) gui->ShowValue(item->Value);
  } catch (...) {
    // Exceptions of handlers are swallowed.
  }
}

void TVaroDAClient::DoWriteComplete(TVaroMsg& Msg) {
  // Items are not checked against a group here. Any registered item is updated.
  if (Destroying()) return;
  TVaroItemList list;
  if (auto* updates = dynamic_cast<TVaroItemUpdates*>(Msg.OParam.get())) {
    list.Reserve(updates->Updates.size());
    for (TVaroItemUpdate& u : updates->Updates) {
      TVaroItem* item = FindItemByHandle(u.ItemHandle);
      if (!item) continue;
      ApplyUpdate(*item, u);
      list.Add(item);
    }
  }
  // Updates are applied even without a handler. IParam is handed to the handler as the list's Tag.
  if (!OnWriteComplete) return;
  list.Tag = static_cast<int32_t>(Msg.IParam);
  try {
    OnWriteComplete(this, list);
  } catch (...) {
  }
}

}  // namespace varo::core
