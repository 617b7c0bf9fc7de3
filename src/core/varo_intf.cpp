// SPDX-License-Identifier: MPL-2.0
#include "core/varo_intf.h"

#include <array>

#include "platform/datetime.h"
#include "platform/strings.h"

namespace varo::core {

// UA timestamps are converted as they are; those of the other protocols are first converted from
// local time to UTC, so both end up as UTC milliseconds.
int64_t ServerTimeToUnixMs(TDateTime aTime, tVaroConnectionType aProtocol) {
  return DateTimeToUnixMs(aProtocol == coUA ? aTime : LocalToUtc(aTime));
}

// Shared by the Items accessors below, so every out-of-range index raises the same
// EArgumentOutOfRange text, naming both the bad index and the current count.
void RaiseOutOfRange(size_t index, size_t count) {
  throw EArgumentOutOfRange(Format("Argument out of range (index %zu, count %zu)", index, count));
}

// Takes the value by rvalue and moves it into the record, so the caller's Variant is left
// moved-from. A data change also clears LastError.
void TVaroItemData::SetDataChange(Variant&& aValue, uint32_t aQuality, TDateTime aTimeStamp) {
  Value = std::move(aValue);
  Quality = aQuality;
  TimeStamp = aTimeStamp;
  LastError = 0;
  // The counter never reaches INT32_MAX and never returns to 0: at 2147483646 the next change sets
  // it to 1. Readers can therefore treat a changed count as "new data" without handling overflow.
  ChangeCount = ChangeCount >= 2147483646 ? 1 : ChangeCount + 1;
}

// ---------------------------------------------------------------------------------------

TVaroItemProperty& TVaroPropertyList::Items(size_t index) const {
  if (index >= props_.size()) RaiseOutOfRange(index, props_.size());
  return *props_[index];
}

TVaroItemProperty& TVaroPropertyList::Add() {
  props_.push_back(std::make_unique<TVaroItemProperty>());
  return *props_.back();
}

// Linear search that returns the first property with that Id, or null when there is none.
// Duplicate ids are not rejected by Add.
TVaroItemProperty* TVaroPropertyList::ById(int32_t id) const {
  for (const auto& p : props_)
    if (p->Id == id) return p.get();
  return nullptr;
}

// The first non-empty name also becomes the NodeId when none is set, so ItemId() then prefers it
// over ItemPath.
void TVaroBrowseItem::SetItemName(std::string value) {
  if (NodeId.empty()) NodeId = value;
  itemName_ = std::move(value);
}

// Precedence is NodeId, then ItemPath + "//" + name, then the bare name. For example, with no
// NodeId, ItemPath "a" and name "b" the result is "a//b".
std::string TVaroBrowseItem::ItemId() const {
  if (!NodeId.empty()) return NodeId;
  if (!ItemPath.empty()) return ItemPath + "//" + itemName_;
  return itemName_;
}

TVaroBrowseItem& TVaroBrowseItems::Items(size_t index) const {
  if (index >= items_.size()) RaiseOutOfRange(index, items_.size());
  return *items_[index];
}

TVaroBrowseItem& TVaroBrowseItems::Add() {
  items_.push_back(std::make_unique<TVaroBrowseItem>());
  return *items_.back();
}

void TVaroBrowseItems::Assign(const TVaroBrowseItems& source) {
  // Self-assignment appends copies of the current elements, which doubles the list. The count is
  // taken first and the elements are reached by index, so the push_backs neither loop forever nor
  // use invalidated iterators.
  if (&source == this) {
    const size_t n = items_.size();
    for (size_t i = 0; i < n; ++i) items_.push_back(std::make_unique<TVaroBrowseItem>(*items_[i]));
    return;
  }
  for (const auto& e : source.items_) items_.push_back(std::make_unique<TVaroBrowseItem>(*e));
}

// ---------------------------------------------------------------------------------------

bool TVaroMsgPort::PostMsg(int32_t MsgId, std::unique_ptr<TVaroMsgObject> OParam, int64_t IParam) {
  // drainOn is filled under the lock but used after it is released, so PostDrain never runs while
  // lock_ is held.
  std::shared_ptr<IMainThread> drainOn;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) {
      // Closed: the object is freed on return, outside the lock.
      return false;
    }
    queue_.push_back(TVaroMsg{MsgId, IParam, std::move(OParam)});
    // Without a direct main-thread target, waiting consumers are woken. With one, only the first
    // post since drainPosted_ was last cleared requests a drain, and later posts just queue up
    // behind it.
    if (!direct_) {
      wake_.notify_all();
    } else if (!drainPosted_) {
      drainPosted_ = true;
      drainOn = direct_;
    }
  }
  if (drainOn) PostDrain(*drainOn);
  return true;
}

bool TVaroMsgPort::Closed() const {
  std::lock_guard<std::mutex> g(lock_);
  return closed_;
}

void TVaroMsgPort::Close() {
  std::lock_guard<std::mutex> g(lock_);
  closed_ = true;
}

size_t TVaroMsgPort::Pending() const {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.size();
}

void TVaroComponent::HandleMsg(TVaroMsg&) {}

void TVaroComponent::PostMsg(int32_t, std::unique_ptr<TVaroMsgObject>, int64_t) {}

// The default port is a single shared port that is already closed. Components that do not override
// this get a port on which PostMsg returns false and frees the object.
std::shared_ptr<TVaroMsgPort> TVaroComponent::MsgPort() const {
  static const std::shared_ptr<TVaroMsgPort> closed = [] {
    auto p = std::make_shared<TVaroMsgPort>();
    p->Close();
    return p;
  }();
  return closed;
}

TVaroIntfComponent::TVaroIntfComponent(TVaroComponent* owner)
    : owner_(owner), port_(owner ? owner->MsgPort() : nullptr) {}

// The port is captured from the owner at construction. A component built with a null owner raises
// here on every call.
const std::shared_ptr<TVaroMsgPort>& TVaroIntfComponent::GetHandler() const {
  if (!port_) throw EOPCException("Owner has nil value");
  return port_;
}

// ---------------------------------------------------------------------------------------
// Text functions

std::string OPCServerStateToStr(int32_t State, tVaroConnectionType Protocol) {
  static const char* const ua[] = {"running",  "failed", "no config", "suspended",
                                   "shutdown", "test",   "commFault"};
  static const char* const classic[] = {"none",      "running", "failed",   "no config",
                                        "suspended", "test",    "commFault"};
  // Both tables hold seven entries but start at different states. For example, State 1 gives
  // "failed" for UA and "running" for the other protocols; values outside 0..6 give "unknown".
  if (State < 0 || State > 6) return "unknown";
  return Protocol == coUA ? ua[State] : classic[State];
}

std::string OPCQualityToStr(uint32_t Quality, tVaroConnectionType Protocol) {
  if (Protocol == coUA) {
    // For UA, only the two top bits are tested, and the bad bit wins over the uncertain bit.
    if (Quality & 0x80000000u) return "bad";
    if (Quality & 0x40000000u) return "uncertain";
    return "good";
  }
  std::string text;
  // Bits 0xC0 choose the base word. Bits 0xFC then append a substatus, so 0x18 yields
  // "badCommFailure" and 0xD8 yields "goodLocalOverride".
  switch (Quality & 0xC0) {
    case 0x00:
      text = "bad";
      break;
    case 0x40:
      text = "uncertain";
      break;
    case 0xC0:
      text = "good";
      break;
    default:
      break;
  }
  switch (Quality & 0xFC) {
    case 0x04:
      text += "ConfigurationError";
      break;
    case 0x08:
      text += "NotConnected";
      break;
    case 0x0C:
      text += "DeviceFailure";
      break;
    case 0x10:
      text += "SensorFailure";
      break;
    case 0x14:
      text += "LastKnownValue";
      break;
    case 0x18:
      text += "CommFailure";
      break;
    case 0x1C:
      text += "OutOfService";
      break;
    case 0x44:
      text += "LastUsableValue";
      break;
    case 0x50:
      text += "SensorNotAccurate";
      break;
    case 0x54:
      text += "EUExceeded";
      break;
    case 0x58:
      text += "SubNormal";
      break;
    case 0xD8:
      text += "LocalOverride";
      break;
    default:
      break;
  }
  return text;
}

std::string OPCAccessRightsToStr(int32_t Rights, tVaroConnectionType Protocol) {
  // For UA the rights are bit flags, and 3 becomes "read/write". The other protocols match the
  // exact values 1 to 3 only.
  if (Protocol == coUA) {
    std::string text = "none";
    if (Rights & 1) text = "read";
    if (Rights & 2) text = text == "read" ? "read/write" : "write";
    return text;
  }
  switch (Rights) {
    case 1:
      return "read only";
    case 2:
      return "write only";
    case 3:
      return "read/write";
    default:
      return "unknown";
  }
}

namespace {

struct PropertyName {
  int32_t id;
  const char* parsed;
  const char* written;
};

// parsed holds the lower-case key that OPCPropertyIdFromName matches; written holds the camel-case
// form that OPCPropertyNameFromId returns.
constexpr std::array<PropertyName, 27> kPropertyNames{{
    {1, "datatype", "dataType"},
    {2, "value", "value"},
    {3, "quality", "quality"},
    {4, "timestamp", "timestamp"},
    {5, "accessrights", "accessRights"},
    {6, "scanrate", "scanRate"},
    {7, "eutype", "euType"},
    {8, "euinfo", "euInfo"},
    {100, "engineeringunits", "engineeringUnits"},
    {101, "description", "description"},
    {102, "higheu", "highEU"},
    {103, "loweu", "lowEU"},
    {104, "highir", "highIR"},
    {105, "lowir", "lowIR"},
    {106, "closelabel", "closeLabel"},
    {107, "openlabel", "openLabel"},
    {108, "timezone", "timeZone"},
    {600, "typesystemid", "typeSystemID"},
    {601, "dictionaryid", "dictionaryID"},
    {602, "typeid", "typeID"},
    {603, "dictionary", "dictionary"},
    {604, "typedescription", "typeDescription"},
    {605, "consistencywindow", "consistencyWindow"},
    {606, "writebehavior", "writeBehavior"},
    {607, "unconverteditemid", "unconvertedItemID"},
    {608, "unfiltereditemid", "unfilteredItemID"},
    {609, "datafiltervalue", "dataFilterValue"},
}};

}  // namespace

// The match is case-insensitive. For example, "NS:EUType" is lowered to "ns:eutype", fails to
// match, and loses its "ns:" prefix; "eutype" then yields 7. Names that are still unknown are
// parsed as decimal, and anything non-numeric or outside the int32 range returns 999999.
int32_t OPCPropertyIdFromName(std::string_view Name) {
  std::string name = ToLowerAscii(Name);
  // A namespace prefix is dropped, repeatedly (the loop runs at most once per ':').
  for (;;) {
    for (const auto& p : kPropertyNames)
      if (name == p.parsed) return p.id;
    const size_t colon = name.find(':');
    if (colon == std::string::npos) break;
    name.erase(0, colon + 1);
  }
  const auto n = TryStrToInt64(name);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return 999999;
  return static_cast<int32_t>(*n);
}

// Unknown ids come back as their decimal text, which OPCPropertyIdFromName parses back to the same
// id.
std::string OPCPropertyNameFromId(int32_t Id) {
  for (const auto& p : kPropertyNames)
    if (p.id == Id) return p.written;
  return IntToStr(Id);
}

// Unlike the property-name lookup, this comparison is case-sensitive, and every other name yields
// 0.
int32_t OPCEUTypeFromName(std::string_view Name) {
  if (Name == "analog") return 1;
  if (Name == "enumerated") return 2;
  return 0;
}

// Several UA ids map to one result, for example 12, 14, 16, 17, 18, 20 and 21 all give 8. Any id
// not listed gives 1.
int32_t UADataTypeToVarType(int32_t UAType) {
  switch (UAType) {
    case 1:
      return 11;
    case 2:
      return 16;
    case 3:
    case 15:
    case 22:
      return 17;
    case 4:
      return 2;
    case 5:
      return 18;
    case 6:
    case 27:
      return 3;
    case 7:
    case 19:
    case 28:
      return 19;
    case 8:
      return 20;
    case 9:
      return 21;
    case 10:
      return 4;
    case 11:
    case 290:
      return 5;
    case 12:
    case 14:
    case 16:
    case 17:
    case 18:
    case 20:
    case 21:
      return 8;
    case 13:
      return 7;
    case 24:
    case 26:
      return 12;
    default:
      return 1;
  }
}

}  // namespace varo::core
