// SPDX-License-Identifier: MPL-2.0
// The shared vocabulary of the protocol-neutral client and its protocol links: the item
// record, item properties, browse entries, log messages, the link-to-client message and its
// port, group and server state records, the exceptions, the five link interfaces and the
// small text functions for qualities, access rights, server states and property ids.
//
// Threading contract (every link follows it):
//  - Item records (TVaroItemData and the DA item built on it), groups and clients are read
//    and written only on the main thread. Link operations (the interface calls below) are
//    made on the main thread, so a link may read and write item fields inside them.
//  - From its own threads a link never touches an item record. It posts what it learned
//    through the port returned by TVaroIntfComponent::GetHandler(): a data change or write
//    completion carries a TVaroItemUpdates with one entry per item, naming the item by its
//    32-bit ClientHandle and the group by its 32-bit client handle (IParam). The client
//    applies the entries to its records on the main thread and drops entries whose handle
//    no longer names an item (removed meanwhile).
//  - A port outlives its client: posting after the client is gone frees the message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/datetime.h"
#include "platform/error.h"
#include "platform/variant.h"

namespace varo::core {

// Option lines (name=value) of a client.
using TVaroStrings = std::vector<std::string>;

enum tVaroConnectionType : uint8_t { coXML = 0, coCOM = 1, coUA = 2 };

// A date-time of a server (an item's time stamp, a server's start time) as milliseconds since
// 1970 UTC: the UA link keeps UTC, the classic links (XML-DA, COM) keep local time.
int64_t ServerTimeToUnixMs(TDateTime aTime, tVaroConnectionType aProtocol);

// Requested data type of an item; the ordinal equals the VARIANT type code of the same name.
enum VaroADatatype : uint8_t {
  vtEMPTY,
  vtNULL,
  vtI2,
  vtI4,
  vtR4,
  vtR8,
  vtCY,
  vtDATE,
  vtBSTR,
  vtDISPATCH,
  vtERROR,
  vtBOOL,
  vtVARIANT,
  vtUNKNOWN,
  vtDECIMAL,
  vtundef,
  vtI1,
  vtUI1,
  vtUI2,
  vtUI4,
  vtI8,
  vtUI8,
  vtINT,
  vtUINT,
  vtVOID,
  vtHRESULT,
  vtPTR,
  vtSAFEARRAY,
  vtCARRAY,
  vtUSERDEFINED,
  vtLPSTR,
  vtLPWSTR
};

// Access-rights filter of the browser: bit 0 readable, bit 1 writable.
enum VaroAcessright : uint8_t { opcReadable = 1, opcWritable = 2 };
using VaroAcesstype = uint8_t;

// Message ids of TVaroMsg.
inline constexpr int32_t msgServerShutdown = 1025;
inline constexpr int32_t msgWriteComplete = 1028;
inline constexpr int32_t msgTimer = 1029;
inline constexpr int32_t msgDataChange = 5634;
inline constexpr int32_t msgLog = 5637;

// True when a per-item or operation code reports a failure: bit 31 of its low 32 bits set.
// Classic OPC success codes (S_CLAMP, S_UNSUPPORTEDRATE, ...) and UA Good or Uncertain codes
// are not failures. Every protocol uses this rule.
inline bool VaroFailed(int64_t code) {
  return (static_cast<uint64_t>(code) & 0x80000000u) != 0;
}

// ---------------------------------------------------------------------------------------
// Exceptions

class EOPCException : public EVaroError {
 public:
  using EVaroError::EVaroError;
};
class EOPCBrowserException : public EOPCException {
 public:
  using EOPCException::EOPCException;
};
class EOPCGroupException : public EOPCException {
 public:
  using EOPCException::EOPCException;
};
class EOPCServerException : public EOPCException {
 public:
  using EOPCException::EOPCException;
};
class EOPCServerListException : public EOPCServerException {
 public:
  using EOPCServerException::EOPCServerException;
};
class EOPCItemException : public EOPCException {
 public:
  using EOPCException::EOPCException;
};
// The platform's argument-out-of-range error of the lists.
class EArgumentOutOfRange : public EVaroError {
 public:
  using EVaroError::EVaroError;
};
// The duplicate-string error of lists that refuse duplicates.
class EStringListDuplicate : public EVaroError {
 public:
  using EVaroError::EVaroError;
};

[[noreturn]] void RaiseOutOfRange(size_t index, size_t count);

// ---------------------------------------------------------------------------------------
// Records

// A display control bound to an item through GUIItems; it receives the item's value on
// every data change while the client's OPCGUICount is above 0.
class IVaroGUIItem {
 public:
  virtual ~IVaroGUIItem() = default;
  virtual void ShowValue(const Variant& Value) = 0;
};

// One record per OPC item. Main thread only (see the contract above).
class TVaroItemData {
 public:
  virtual ~TVaroItemData() = default;

  bool IsActive = true;
  int32_t EUType = -1;            // 0 none, 1 analog, 2 enumerated, -1 not yet read
  int32_t CanonicalDatatype = 0;  // classic OPC: VARIANT type code, 0x2000 for arrays
  int32_t BaseDatatype = -1;      // UA built-in type id, -1 not yet known
  TDateTime TimeStamp = 0;
  int32_t ServerHandle = -1;  // -1 while the item is not added on the server
  VaroADatatype RequestDatatype = vtEMPTY;
  int32_t RequestType = 0;  // RequestDatatype & 0x7F
  std::string ItemID;
  std::string AccessPath;
  int32_t AccessRights = 0;
  uint32_t Quality = 0;
  int64_t LastError = 0;
  void* Data = nullptr;  // free for the application (not owned)
  Variant WantValue;
  std::vector<IVaroGUIItem*> GUIItems;  // display controls bound to the item (not owned)
  int32_t ChangeCount = 0;
  int32_t Tag = 0;
  int32_t WantQuality = -1;
  TDateTime WantTimeStamp = -1.0;
  float DeadBand = -1.0f;
  int32_t Samplerate = -1;
  std::string ItemName;  // display name supplied by the link
  Variant Value;
  Variant EUInfo = Variant::Null();
  bool IsArray = false;
  // The item's 32-bit handle in its client's handle table; links name the item by it when
  // they post updates. 0 while the item has no client.
  uint32_t ClientHandle = 0;

  // A data change: value, quality and time stamp together, LastError 0, ChangeCount + 1
  // (after 2147483646 it continues at 1).
  void SetDataChange(Variant&& aValue, uint32_t aQuality, TDateTime aTimeStamp);
  void SetDataChange(const Variant& aValue, uint32_t aQuality, TDateTime aTimeStamp) {
    SetDataChange(Variant(aValue), aQuality, aTimeStamp);
  }
};

struct TServerStateRecord {
  TDateTime Starttime = 0, Currenttime = 0, LastUpdateTime = 0;
  int32_t ServerState = 0, GroupCount = 0, MaxValues = 0;
  uint32_t BandWidth = 0;
  int32_t MajorVersion = 0, MinorVersion = 0;
  std::string BuildNumber, VendorInfo, Version, StatusInfo, _ClientHandle, ProductName;
};

struct TVaroGroupStateRec {
  int32_t UpdateRate = 0;
  bool IsActive = false;
  std::string Name;
  int32_t TimeBias = 0;
  float DeadBand = 0;
  int32_t LocaleId = 0;
  int32_t ClientHandle = 0;
  int32_t ServerHandle = 0;
  int32_t Holdtime = 0, Waittime = 0;
  int32_t GroupState = 0;
};

// The owned object of a message (OParam).
class TVaroMsgObject {
 public:
  virtual ~TVaroMsgObject() = default;
};

class TVaroItemProperty {
 public:
  int32_t Id = 0;
  int64_t StatusCode = 0;  // also exposed as Error
  std::string Description;
  int32_t Datatype = 0;
  Variant Value = Variant(int32_t{1});
  int32_t Tag = 0;
  int32_t Quality = 0;
  TDateTime TimeStamp = 0;

  int64_t Error() const { return StatusCode; }
  bool Usable() const { return StatusCode == 0; }
};

// The owning property list of one item (the per-item result of a property query).
class TVaroPropertyList {
 public:
  virtual ~TVaroPropertyList() = default;
  size_t Count() const { return props_.size(); }
  TVaroItemProperty& Items(size_t index) const;
  TVaroItemProperty& Add();
  void Add(std::unique_ptr<TVaroItemProperty> prop) { props_.push_back(std::move(prop)); }
  // The first property with that Id, or null.
  TVaroItemProperty* ById(int32_t id) const;
  void Clear() { props_.clear(); }
  // Hands the property objects over to the caller and empties the list.
  std::vector<std::unique_ptr<TVaroItemProperty>> Release() { return std::move(props_); }

  auto begin() const { return props_.begin(); }
  auto end() const { return props_.end(); }

 private:
  std::vector<std::unique_ptr<TVaroItemProperty>> props_;
};

// One item id of a property query with the list the link fills.
struct TVaroPropertyQuery {
  std::string ItemId;
  TVaroPropertyList* Props = nullptr;
};

class TVaroBrowseItem {
 public:
  std::string Name;
  std::string ItemPath;
  bool IsItem = false;
  bool IsFolder = true;
  bool HasChilds = true;
  int32_t Tag = 0;
  std::string NodeId;
  int32_t Kind = 0;

  const std::string& ItemName() const { return itemName_; }
  // Also sets NodeId when it is still empty.
  void SetItemName(std::string value);
  // NodeId; else ItemPath + "//" + ItemName when ItemPath is not empty; else ItemName.
  std::string ItemId() const;
  void Assign(const TVaroBrowseItem& other) { *this = other; }

 private:
  std::string itemName_;
};

// Folder levels below the current folder that a flat browse descends.
inline constexpr int kMaxFlatBrowseDepth = 16;
// Most entries one browse keeps: a folder's, or those a flat browse collects in the whole
// tree. A server that keeps sending new entries does not take the explorer's memory.
inline constexpr size_t kMaxBrowseEntries = 200000;
// Answers of one folder's browse (the first and those that continue it) before the rest of the
// folder is given up: a server that hands out continuation points forever ends there.
inline constexpr int kMaxBrowsePages = 1000;
// Answers in a row without a single entry before the rest of the folder is given up.
inline constexpr int kMaxEmptyBrowsePages = 3;

// Owning list of browse entries.
class TVaroBrowseItems {
 public:
  int32_t Tag = 0;
  // Why the list lacks entries the server holds (part of the browse failed, or a bound on the
  // pages or entries was reached); empty when the folder was listed in full. Set by the link
  // with the entries; Clear empties it.
  std::string Incomplete;
  size_t Count() const { return items_.size(); }
  TVaroBrowseItem& Items(size_t index) const;
  TVaroBrowseItem& Add();
  void Clear() {
    items_.clear();
    Incomplete.clear();
  }
  // Appends a deep copy of every entry of the source (existing entries stay).
  void Assign(const TVaroBrowseItems& source);
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::unique_ptr<TVaroBrowseItem>> items_;
};

class TVaroLogMsg : public TVaroMsgObject {
 public:
  TVaroLogMsg() : LogTime(NowUtc()) {}
  TVaroLogMsg(int32_t severity, uint32_t type, std::string msg, std::string detail = {})
      : LogTime(NowUtc()),
        LogSeverity(severity),
        LogType(type),
        Msg(std::move(msg)),
        Detail(std::move(detail)) {}
  TDateTime LogTime;
  int32_t LogSeverity = 0;
  uint32_t LogType = 0;
  std::string Msg;
  std::string Detail;
  void Assign(const TVaroLogMsg& other) { *this = other; }
};

// What a link learned about one item, posted from a link thread (see the contract above).
struct TVaroItemUpdate {
  enum : uint8_t {
    kValue = 1,    // Value, Quality and TimeStamp set together; LastError 0; ChangeCount + 1
    kError = 2,    // LastError := Error (after kValue)
    kQuality = 4,  // Quality alone (for instance 0 after a failed COM write)
  };
  uint32_t ItemHandle = 0;
  uint8_t Fields = kValue;
  uint32_t Quality = 0;
  TDateTime TimeStamp = 0;
  int64_t Error = 0;
  Variant Value;
};

// The OParam of msgDataChange and msgWriteComplete as a link posts it.
class TVaroItemUpdates : public TVaroMsgObject {
 public:
  std::vector<TVaroItemUpdate> Updates;
};

// A message from a link thread to its client.
struct TVaroMsg {
  int32_t MsgId = 0;
  int64_t IParam = 0;
  std::unique_ptr<TVaroMsgObject> OParam;
};

class TVaroHandleComponent;

class IMainThread;

// The message port of a client: a queue that link threads post to. While the client handles
// its messages on the main thread (the default), the queue is handed to the main thread
// directly: the first post to an idle queue posts one drain there, and later posts join it
// until the drain has begun. Otherwise the client's message thread drains it. Held by
// std::shared_ptr by the client and by every link object, so a post after the client is gone
// only frees the message. All members are thread-safe.
class TVaroMsgPort : public std::enable_shared_from_this<TVaroMsgPort> {
 public:
  // Appends the message (ownership of OParam passes to it) and hands the queue on; a closed
  // port frees it at once. Returns whether it was queued.
  bool PostMsg(int32_t MsgId, std::unique_ptr<TVaroMsgObject> OParam, int64_t IParam);
  bool Closed() const;
  size_t Pending() const;
  // Later posts are freed at once (messages already queued stay).
  void Close();

 private:
  friend class TVaroHandleComponent;
  friend class TVaroMsgThread;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<TVaroMsg> queue_;
  bool closed_ = false;
  bool terminate_ = false;
  bool timerChanged_ = false;
  // Timer of the message thread, in steady-clock milliseconds; guarded by lock_.
  int32_t initInterval_ = 2147483647;
  int64_t start_ = 0;
  // Hand-over to the main thread: the sequence number of the last finished hand-over.
  uint64_t handoverDone_ = 0;
  // Set while the queue goes straight to the main thread; guarded by lock_.
  std::shared_ptr<IMainThread> direct_;
  // A drain is posted to the main thread and has not begun yet; guarded by lock_.
  bool drainPosted_ = false;
  // The thread that handles the queue now (none: id()); guarded by lock_. One thread at a
  // time: while the mode changes, the message thread and the main thread may both be asked.
  std::thread::id drainer_;
  // Posts a drain of the queue to aMain (not under lock_).
  void PostDrain(IMainThread& aMain);
  // The component on the main thread; read and cleared only on the main thread.
  TVaroHandleComponent* owner_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Components

// Base of every component that receives link messages.
class TVaroComponent {
 public:
  virtual ~TVaroComponent() = default;
  // Handles a message; nothing at this level.
  virtual void HandleMsg(TVaroMsg& Msg);
  // Queues a message; at this level the object is freed at once.
  virtual void PostMsg(int32_t MsgId, std::unique_ptr<TVaroMsgObject> OParam, int64_t IParam);
  // The port links post to; at this level a closed port that frees every message.
  virtual std::shared_ptr<TVaroMsgPort> MsgPort() const;
};

// The base of every link object (connection, group, browser, server browser). Created on the
// main thread; keeps the owner's port so that link threads can post without touching the
// owner.
class TVaroIntfComponent {
 public:
  explicit TVaroIntfComponent(TVaroComponent* owner);
  virtual ~TVaroIntfComponent() = default;
  TVaroComponent* Owner() const { return owner_; }
  // The owner's message port, from any thread. Raises EOPCException "Owner has nil value"
  // without an owner.
  const std::shared_ptr<TVaroMsgPort>& GetHandler() const;

 private:
  TVaroComponent* owner_;
  std::shared_ptr<TVaroMsgPort> port_;
};

// ---------------------------------------------------------------------------------------
// Link interfaces. Every operation is called on the main thread.

class TVaroItemList;
class IVaroBrowser;

class IVaroConnection {
 public:
  virtual ~IVaroConnection() = default;
  // Raises on failure.
  virtual void Connect(const std::string& ClientName, const std::string& Server, const std::string& Computer,
                       const TVaroStrings& Params, int32_t Delay) = 0;
  virtual void Disconnect() = 0;
  virtual int32_t GetLocaleId() = 0;
  // True when the link knows the option.
  virtual bool SetOption(const std::string& Option, const std::string& Value) = 0;
  virtual void SetLocaleId(int32_t Value) = 0;
  // 1..3 classic DA 1.0/2.0/3.0, 4 XML-DA 1.0, 5 OPC UA.
  virtual int32_t ServerType() = 0;
  virtual TVaroIntfComponent* GetObject() = 0;
  virtual tVaroConnectionType Connectiontype() = 0;
  virtual bool SetClientName(const std::string& ClientName) = 0;
  // Keep-alive tick; false means the connection is lost.
  virtual bool DoTimer() = 0;
};

class IVaroDAConnection : public IVaroConnection {
 public:
  virtual std::string GetErrorString(uint32_t Errorcode) = 0;
  virtual std::string ErrorIDToString(uint32_t Errorcode) = 0;
  // Appends the properties found to each query's list; PropIds empty asks for all.
  virtual bool QueryAvailableProperties(std::vector<TVaroPropertyQuery>& ItemIds, const TVaroStrings& PropIds,
                                        bool Values, bool Exception) = 0;
  virtual std::string LookupItemId(const std::string& ItemId, int32_t PropId) = 0;
  virtual void GetServerInfo(TServerStateRecord& dState, int32_t Options) = 0;
  virtual std::shared_ptr<IVaroBrowser> CreateBrowser() = 0;
};

class IVaroGroup {
 public:
  virtual ~IVaroGroup() = default;
  virtual void RemoveGroup(bool Shutdown, int32_t& ServerHandle) = 0;
  virtual void SetName(const std::string& Name) = 0;
  virtual void GetState(TVaroGroupStateRec& State) = 0;
  virtual void SetState(int32_t& UpdateRate, bool Active, int32_t TimeBias, float DeadBand, int32_t LocaleId,
                        int32_t ClientHandle, int32_t Holdtime, int32_t Waittime) = 0;
  virtual bool SyncWrite(TVaroItemList& ItemList) = 0;
  // Completion arrives as msgWriteComplete.
  virtual bool AsyncWrite(TVaroItemList& ItemList) = 0;
  // Values arrive as msgDataChange.
  virtual bool AsyncRead(TVaroItemList& ItemList) = 0;
  virtual bool SyncRead(TVaroItemList& ItemList, bool FromCache) = 0;
  virtual bool GetEUInfos(TVaroItemList& ItemList) = 0;
  virtual void CancelLastAsyncCall() = 0;
  virtual void Refresh(int32_t MaxAge) = 0;
  virtual bool AddItems(TVaroItemList& ItemList, bool Add) = 0;
  virtual bool RemoveItems(bool Shutdown, TVaroItemList& ItemList) = 0;
  virtual bool ActivateItems(TVaroItemList& ItemList, bool Active) = 0;
  virtual bool SetDatatypes(TVaroItemList& ItemList) = 0;
  virtual TVaroIntfComponent* GetObject() = 0;
  // Data changes are later posted with ClientHandle in IParam.
  virtual void AddGroup(int32_t& ServerHandle, const std::string& Name, int32_t ClientHandle, bool Active,
                        float DeadBand, int32_t TimeBias, int32_t LocaleId, int32_t& UpdateRate,
                        bool CreateOnDatachange, int32_t Holdtime, int32_t Waittime) = 0;
};

class IVaroBrowser {
 public:
  virtual ~IVaroBrowser() = default;
  virtual int32_t GetOrganization() = 0;  // 1 hierarchical, 2 flat
  virtual bool MoveDown(const TVaroBrowseItem& Folder) = 0;
  virtual bool Moveto(const TVaroBrowseItem& Folder) = 0;
  virtual bool MovetoRoot() = 0;
  virtual bool Moveup() = 0;
  // The current folder, owned by the link.
  virtual TVaroBrowseItem* GetCurrentPosition() = 0;
  virtual void GetCurrentPath(const std::string& Delimiter, std::string& Path) = 0;
  // FolderType 1 branches, 2 leaves, 3 both; AccessRights bits as VaroAcesstype.
  virtual void SetFilter(int32_t FolderType, int32_t AccessRights, int32_t DataType,
                         const std::string& Filter) = 0;
  // Replaces the browse list's contents; EOPCBrowserException "first call method
  // SetBrowseList" without a list.
  virtual bool Browse(bool Flat) = 0;
  virtual void SetBrowseList(TVaroBrowseItems* BrowseList) = 0;
};

enum TVaroServerKind : uint8_t {
  svr_DA10,
  svr_DA20,
  svr_DA30,
  svr_AE10,
  svr_BA10,
  svr_BA20,
  svr_DX10,
  svr_HDA10,
  svr_UA
};
using tVaroServerSet = uint16_t;  // bit (1 << TVaroServerKind)
inline constexpr tVaroServerSet ServerKind(TVaroServerKind k) {
  return static_cast<tVaroServerSet>(1u << k);
}
using tVaroAddServerEvent = std::function<void(const std::string& Caption, const std::string& Name,
                                               const std::string& ClsId, tVaroServerSet ServerType)>;

class IVaroServerBrowser {
 public:
  virtual ~IVaroServerBrowser() = default;
  virtual void Execute(tVaroServerSet Servertype, const std::string& Computer, const std::string& Proxy,
                       int32_t Options, const tVaroAddServerEvent& AddServerEvent) = 0;
};

// ---------------------------------------------------------------------------------------
// Text functions

std::string OPCServerStateToStr(int32_t State, tVaroConnectionType Protocol);
std::string OPCQualityToStr(uint32_t Quality, tVaroConnectionType Protocol);
std::string OPCAccessRightsToStr(int32_t Rights, tVaroConnectionType Protocol);
int32_t OPCPropertyIdFromName(std::string_view Name);
std::string OPCPropertyNameFromId(int32_t Id);
int32_t OPCEUTypeFromName(std::string_view Name);
int32_t UADataTypeToVarType(int32_t UAType);

// ---------------------------------------------------------------------------------------
// Enumerators: start before the first element; MoveNext advances while there is a next one.

template <class List, class Elem>
class TVaroEnumerator {
 public:
  explicit TVaroEnumerator(const List& list) : list_(list) {}
  bool MoveNext() {
    if (index_ + 1 < static_cast<int64_t>(list_.Count())) {
      ++index_;
      return true;
    }
    return false;
  }
  Elem& Current() const { return list_.Items(static_cast<size_t>(index_)); }

 private:
  const List& list_;
  int64_t index_ = -1;
};
using TVaroBrowseEnumerator = TVaroEnumerator<TVaroBrowseItems, TVaroBrowseItem>;

}  // namespace varo::core
