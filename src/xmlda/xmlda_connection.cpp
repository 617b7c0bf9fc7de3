// SPDX-License-Identifier: MPL-2.0
#include "xmlda/xmlda_connection.h"

#include <mutex>

#include <atomic>
#include <cctype>

#include "core/link_registry.h"
#include "core/opc_errors.h"
#include "platform/strings.h"
#include "xmlda/xmlda_group.h"

namespace varo::xmlda {

namespace {

using namespace varo::core;

// Written by the server factory and read by DoTimer. It is atomic because DoTimer and the factory
// may run on different threads.
std::atomic<bool> gDesigning{false};

// The code is read as a signed 32-bit value before widening, so a code with the top bit set
// becomes negative. For example 0x80004005 gives -2147467259, while 1 stays 1.
int64_t SignExtended(uint32_t code) {
  return static_cast<int64_t>(static_cast<int32_t>(code));
}

}  // namespace

// Example: "ns:E_FOO" is looked up as "E_FOO". If neither table knows it, the "E_" prefix maps it
// to 0x80004005, giving a negative code. An unknown name without that prefix returns 1.
int64_t XmlDaResultCode(std::string_view resultId) {
  // A result id is a qualified name; the table knows the local part.
  const size_t colon = resultId.find(':');
  const std::string_view name = colon == std::string_view::npos ? resultId : resultId.substr(colon + 1);
  const uint32_t code = OPCErrorFromName(name);
  if (code != 1) return SignExtended(code);
  // Result ids of XML-DA that the classic table lacks. Any other error id still means the item
  // failed: as the table's "unknown" 1 it would count as a success.
  static constexpr std::pair<std::string_view, uint32_t> kXmlDaOnly[] = {
      {"E_UNKNOWNITEMPATH", 0xC004000A},  // the classic E_UNKNOWNPATH
      {"E_FAIL", 0x80004005},
      {"E_OUTOFMEMORY", 0x8007000E},
      {"E_ACCESS_DENIED", 0x80070005},
  };
  for (const auto& [id, value] : kXmlDaOnly)
    if (name == id) return SignExtended(value);
  if (name.starts_with("E_")) return SignExtended(0x80004005);
  return 1;
}

bool XMLDesigning() {
  return gDesigning.load();
}

// The id is split at the first "//" only. "Dev1//Tag.A" gives path "Dev1" and name "Tag.A", and
// "Tag" gives an empty path. Any later "//" stays in the name.
void SplitItemId(const std::string& itemId, std::string& itemPath, std::string& itemName) {
  const size_t at = itemId.find("//");
  if (at == std::string::npos) {
    itemPath.clear();
    itemName = itemId;
  } else {
    itemPath = itemId.substr(0, at);
    itemName = itemId.substr(at + 2);
  }
}

// Names must match exactly, including case. Any other text is trimmed and read as an integer
// within int32 range, so " 200 " gives 200. Text that is not such an integer gives 4, the same
// value as "badConfigurationError".
int32_t XMLQualityTextToDA(const std::string& text) {
  static const std::pair<const char*, int32_t> names[] = {
      {"good", 192},
      {"bad", 0},
      {"badConfigurationError", 4},
      {"badNotConnected", 8},
      {"badDeviceFailure", 12},
      {"badSensorFailure", 16},
      {"badLastKnownValue", 20},
      {"badCommFailure", 24},
      {"badOutOfService", 28},
      {"uncertain", 64},
      {"uncertainLastUsableValue", 68},
      {"uncertainSensorNotAccurate", 80},
      {"uncertainEUExceeded", 84},
      {"uncertainSubNormal", 88},
      {"goodLocalOverride", 216},
  };
  for (const auto& [name, value] : names) {
    if (text == name) return value;
  }
  const auto n = TryStrToInt64(Trim(text));
  return n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int32_t>(*n) : 4;
}

// The three names must match exactly. Otherwise trimmed integer text in int32 range is returned as
// is, and anything else gives 0.
int32_t XMLAccessTextToRights(const std::string& text) {
  if (text == "readable") return 1;
  if (text == "writable") return 2;
  if (text == "readWritable") return 3;
  const auto n = TryStrToInt64(Trim(text));
  return n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int32_t>(*n) : 0;
}

// The enumerator's position indexes the table. A position past its end gives 0.
uint32_t XMLQualityToDA(qualityBits quality) {
  static constexpr uint32_t bytes[] = {192, 0, 4, 8, 12, 16, 20, 24, 28, 4, 64, 68, 80, 84, 88, 216};
  const auto i = static_cast<size_t>(quality);
  return i < std::size(bytes) ? bytes[i] : 0;
}

// Each connection factory writes the designing flag into one global, so the connection created
// last decides it for every connection.
bool RegisterXmlDaLink() {
  TIFRegisterClass entry;
  entry.Connectiontype = coXML;
  entry.IFCreatezUDUZAServer = [](TVaroComponent* owner,
                                  bool designing) -> std::shared_ptr<IVaroDAConnection> {
    gDesigning = designing;
    return std::make_shared<TVaroXMLDAConnection>(owner);
  };
  // Groups need the concrete XML-DA connection. Browsers accept any DA connection and leave their
  // creation to it.
  entry.IFCreatedOPCGroup = [](const std::shared_ptr<IVaroConnection>& c) -> std::shared_ptr<IVaroGroup> {
    auto xml = std::dynamic_pointer_cast<TVaroXMLDAConnection>(c);
    if (!xml) throw EOPCException("not an XML-DA connection");
    return std::make_shared<TVaroXMLGroup>(xml);
  };
  entry.IFCreatedOPCBrowser = [](const std::shared_ptr<IVaroConnection>& c) -> std::shared_ptr<IVaroBrowser> {
    auto da = std::dynamic_pointer_cast<IVaroDAConnection>(c);
    if (!da) throw EOPCException("not an XML-DA connection");
    return da->CreateBrowser();
  };
  entry.IFCreatedOPCServerBrowser = []() -> std::shared_ptr<IVaroServerBrowser> {
    return std::make_shared<tVaroXMLServerBrowser>();
  };
  // The server text is used as its own caption, and an XML-DA server has no class id.
  entry.IFGetServerNames = [](const std::string& server, std::string& caption, std::string& clsId) {
    caption = server;
    clsId.clear();
  };
  return RegisterConnectionType(std::move(entry));
}

namespace {
// This lock guards the default callback, which ConnectData reads on whichever thread calls it.
std::mutex gAcceptLock;
TVaroOnAcceptDlgEvent gDefaultAccept;
}  // namespace

void SetDefaultOnAcceptDlg(TVaroOnAcceptDlgEvent event) {
  std::lock_guard<std::mutex> g(gAcceptLock);
  gDefaultAccept = std::move(event);
}

TVaroOnAcceptDlgEvent DefaultOnAcceptDlg() {
  std::lock_guard<std::mutex> g(gAcceptLock);
  // A copy is returned, so callers use the callback without holding the lock.
  return gDefaultAccept;
}

// ---------------------------------------------------------------------------------------------
// TVaroXMLConnection

TVaroSOAPData& TVaroXMLConnection::ConnectData() {
  // On first use the record is built with a kept poster that has the SOAP time-out. It also gets a
  // fresh shared certificate holder, which its copies share until dropConnectData discards the
  // record.
  if (!fCData) {
    auto data = std::make_unique<TVaroSOAPData>();
    data->URL = fServerName;
    data->Proxy = fProxy;
    data->User = fUser;
    data->Pass = fPassword;
    data->PosterName = fPosterName;
    data->Selfsigned = fSelfSigned;
    data->OnAcceptDlg = fOnAcceptDlg ? fOnAcceptDlg : DefaultOnAcceptDlg();
    data->Accepted = std::make_shared<TVaroSharedCertificateAnswer>();
    data->Poster = data->MakePoster(SOAPTimeout());
    fCData = std::move(data);
  }
  // Every call copies the connection's current settings again, so a new URL, proxy or credentials
  // reach the kept poster without rebuilding it. Agent and NameSpace go back to their defaults.
  TVaroSOAPData& d = *fCData;
  d.URL = fServerName;
  d.NameSpace = std::string(kXmlDaNamespace);
  d.Agent.clear();
  d.Proxy = fProxy;
  d.User = fUser;
  d.Pass = fPassword;
  d.PosterName = fPosterName;
  d.Selfsigned = fSelfSigned;
  d.OnAcceptDlg = fOnAcceptDlg ? fOnAcceptDlg : DefaultOnAcceptDlg();
  // A failed exchange tells the client through its message port, from any thread.
  std::shared_ptr<TVaroMsgPort> port = Owner() != nullptr ? GetHandler() : nullptr;
  d.Handle = port ? std::function<void()>([port] { port->PostMsg(msgServerShutdown, nullptr, 0); })
                  : std::function<void()>();
  d.Poster->SetURL(fServerName);
  d.Poster->SetProxy(fProxy);
  d.Poster->SetUserName(fUser);
  d.Poster->SetPassword(fPassword);
  d.Poster->SetAcceptUnsafe(fSelfSigned == 1);
  return d;
}

// The kept poster gets its callback only when it is made, so the record is dropped and the next
// call builds a poster that asks the new callback.
void TVaroXMLConnection::SetOnAcceptDlg(TVaroOnAcceptDlgEvent event) {
  fOnAcceptDlg = std::move(event);
  dropConnectData();  // the next call makes a poster that asks it
}

void TVaroXMLConnection::dropConnectData() {
  fCData.reset();
}

// ---------------------------------------------------------------------------------------------
// TVaroXMLDAConnection

void TVaroXMLDAConnection::Connect(const std::string& ClientName, const std::string& Server,
                                   const std::string& Computer, const TVaroStrings& Params, int32_t Delay) {
  (void)Delay;
  // A blank or whitespace-only URL is refused before any setting of the connection changes.
  if (Trim(Server).empty()) {
    throw EOPCException("first define target URL\r\nfor example http://server:8080/OpcXmlDa/Service.asmx");
  }
  fComputer = Computer;
  fServerName = Server;
  fClientName = ClientName;
  // Credentials, proxy, poster kind and certificate choice go back to their defaults on each
  // connect, so settings from an earlier connect do not carry over.
  fUser.clear();
  fPassword.clear();
  fProxy.clear();
  fPosterName.clear();
  fSelfSigned = 1;
  // Each line is "name=value", split at the first "=", with both sides trimmed and names compared
  // without case. Lines without "=" and unknown names are skipped, and a repeated name keeps its
  // last value. For xml-selfsigned only "0" refuses, so "false" still gives 1.
  for (const std::string& line : Params) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = std::string(Trim(std::string_view(line).substr(0, eq)));
    const std::string value = std::string(Trim(std::string_view(line).substr(eq + 1)));
    if (SameText(name, "xml-user")) {
      fUser = value;
    } else if (SameText(name, "xml-pass")) {
      fPassword = value;
    } else if (SameText(name, "xml-proxy")) {
      fProxy = value;
    } else if (SameText(name, "xml-postby")) {
      fPosterName = ToLowerAscii(value);
    } else if (SameText(name, "xml-selfsigned")) {
      fSelfSigned = value == "0" ? 0 : 1;
    }
  }
  // Dropping the record makes the next ConnectData build a poster from the new settings.
  dropConnectData();
  {
    std::lock_guard<std::mutex> lock(fTimeLock);
    // Clearing the time anchor lets the first reply of this connection set it again.
    fServertime = 0;
    fServerLocalTime = 0;
  }
  // The server is probed with kNoShutdownNotify, so a failed first contact posts no shutdown
  // message. The error raised then names the URL and the cause.
  try {
    TServerStateRecord state;
    GetServerInfo(state, kNoShutdownNotify);
  } catch (const std::exception& e) {
    Disconnect();
    throw EOPCServerException(Format("Unable to connect to OPC server %s", fServerName.c_str()) + "\r\n" +
                              e.what());
  }
}

void TVaroXMLDAConnection::Disconnect() {
  dropConnectData();
}

bool TVaroXMLDAConnection::SetClientName(const std::string& ClientName) {
  fClientName = ClientName;
  return true;
}

// In design mode the server is never contacted and the check always succeeds. Otherwise any
// exception gives false, and because the options are 0 a failed exchange also posts the shutdown
// message through Handle.
bool TVaroXMLDAConnection::DoTimer() {
  if (XMLDesigning()) return true;
  try {
    TServerStateRecord state;
    GetServerInfo(state, 0);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string TVaroXMLDAConnection::GetErrorString(uint32_t Errorcode) {
  std::string text = OPCErrorText(Errorcode);
  if (text.empty()) text = "unknown errorcode: " + UIntToStr(Errorcode);
  return text;
}

// A reply without a result or status raises. HandleReply runs before the fields are copied, so the
// first reply sets the server time anchor. Group count, bandwidth and version numbers are filled
// with fixed values.
void TVaroXMLDAConnection::GetServerInfo(TServerStateRecord& dState, int32_t Options) {
  GetStatus request;
  request.LocaleID = LocaleStr();
  request.ClientRequestHandle = fClientName;
  std::unique_ptr<GetStatusResponse> reply = CallGetStatus(ConnectData(), request, Options);
  if (!reply || !reply->GetStatusResult || !reply->Status) {
    throw EOPCServerException("wrong result from OPC Server (GetStatus)");
  }
  HandleReply(*reply->GetStatusResult);
  const ReplyBase& result = *reply->GetStatusResult;
  const ServerStatus& status = *reply->Status;
  dState.Starttime = status.StartTime;
  dState.Currenttime = result.ReplyTime;
  dState.LastUpdateTime = result.ReplyTime;
  dState.StatusInfo = status.StatusInfo;
  dState.ServerState = static_cast<int32_t>(result.ServerState) + 1;  // running 1 .. commFault 6
  dState.GroupCount = 0;
  dState.BandWidth = 0;
  dState.MajorVersion = 0;
  dState.MinorVersion = 0;
  dState.BuildNumber = "0";
  dState.VendorInfo = status.VendorInfo;
  dState.Version = status.ProductVersion;
}

// The estimate is the server's reply time plus the local time passed since that reply. For
// example, with an anchor at local 10:00:00 and a server time of 09:59:50, at local 10:05:00 it
// returns 10:04:50. It returns 0 until a reply has set the anchor.
TDateTime TVaroXMLDAConnection::Servertime() const {
  std::lock_guard<std::mutex> lock(fTimeLock);
  if (fServerLocalTime == 0) return 0;
  return UtcToLocal(NowUtc()) - fServerLocalTime + fServertime;
}

// Only the first reply after Connect sets the anchor, and later replies are ignored, so the offset
// stays fixed until the next Connect.
void TVaroXMLDAConnection::HandleReply(const ReplyBase& reply) {
  std::lock_guard<std::mutex> lock(fTimeLock);
  if (fServerLocalTime != 0) return;
  fServertime = reply.ReplyTime;
  fServerLocalTime = UtcToLocal(NowUtc());
}

bool TVaroXMLDAConnection::QueryAvailableProperties(std::vector<TVaroPropertyQuery>& ItemIds,
                                                    const TVaroStrings& PropIds, bool Values,
                                                    bool Exception) {
  (void)Exception;
  // An empty list returns false without contacting the server.
  if (ItemIds.empty()) return false;
  GetProperties request;
  for (const TVaroPropertyQuery& q : ItemIds) {
    auto id = std::make_unique<ItemIdentifier>();
    SplitItemId(q.ItemId, id->ItemPath, id->ItemName);
    request.ItemIDs.push_back(std::move(id));
  }
  request.LocaleID = LocaleStr();
  request.ClientRequestHandle = fClientName;
  request.ReturnPropertyValues = Values;
  // No property ids means the request asks for every property.
  request.ReturnAllProperties = PropIds.empty();
  for (const std::string& id : PropIds) {
    // An id that is a number, such as " 5 ", is sent as the name OPCPropertyNameFromId gives for
    // it. Any other text is sent as the name itself.
    const auto n = TryStrToInt64(Trim(id));
    request.PropertyNames.push_back(n ? OPCPropertyNameFromId(static_cast<int32_t>(*n)) : id);
  }
  std::unique_ptr<GetPropertiesResponse> reply = CallGetProperties(ConnectData(), request);
  // A reply without lists returns false and leaves every item's properties untouched.
  if (reply->PropertyLists.empty()) return false;
  HandleReply(*reply->GetPropertiesResult);

  // One list per item: by position. Otherwise (a server that leaves lists out) each list
  // goes to the item it names; a list that names none is not placed, and items without a
  // list get no properties.
  const bool byPosition = reply->PropertyLists.size() == ItemIds.size();
  // placed lets each item take only one list. If two queried items have the same id, their lists
  // go to the two slots in order instead of both landing on the first.
  std::vector<bool> placed(ItemIds.size(), false);
  for (size_t j = 0; j < reply->PropertyLists.size(); ++j) {
    const PropertyReplyList& list = *reply->PropertyLists[j];
    size_t target = byPosition ? j : ItemIds.size();
    for (size_t k = 0; !byPosition && k < ItemIds.size(); ++k) {
      std::string path, name;
      SplitItemId(ItemIds[k].ItemId, path, name);
      if (!placed[k] && name == list.ItemName && path == list.ItemPath) {
        target = k;
        break;
      }
    }
    // A list whose name matches no unplaced item keeps the out-of-range target and is skipped.
    if (target >= ItemIds.size()) continue;
    placed[target] = true;
    TVaroPropertyList* props = ItemIds[target].Props;
    // An item without a property list still counts as placed, but nothing is recorded for it.
    if (props == nullptr) continue;
    // A failed list becomes one entry with Id 0 that carries its code and the text of the matching
    // error in reply->Errors. Its properties are not read.
    if (!list.ResultID.empty()) {
      TVaroItemProperty& p = props->Add();
      p.Id = 0;
      p.StatusCode = XmlDaResultCode(list.ResultID);
      for (const auto& e : reply->Errors) {
        if (e->ID == list.ResultID) {
          p.Description = e->Text;
          break;
        }
      }
      continue;
    }
    for (const auto& ip : list.Properties) {
      TVaroItemProperty& p = props->Add();
      p.StatusCode = ip->ResultID.empty() ? 0 : XmlDaResultCode(ip->ResultID);
      // The name's prefix is dropped before it is looked up, so "ns:dataType" is looked up as
      // "dataType".
      p.Id = OPCPropertyIdFromName(std::string(LocalName(ip->Name.c_str())));
      p.Description = ip->Description.empty() ? ip->Name : ip->Description;
      try {
        const Variant& v = ip->Value;
        // Only scalar values give text. Arrays and empty or null values give "".
        const std::string text = v.isEmptyOrNull() || v.isArray() ? std::string() : v.toString();
        switch (p.Id) {
          // The data type can come as a schema type name, as a number from 0 to 0xFFFF, or as
          // anything else, which becomes VT_BSTR. For example "int" gives its variant type, "3"
          // gives 3 and "abc" gives VT_BSTR.
          case 1: {
            uint16_t vt = XmlTypeToVarType(text);
            if (vt == VT_EMPTY) {
              const auto number = TryStrToInt64(Trim(text));
              vt = number && *number >= 0 && *number <= 0xFFFF ? static_cast<uint16_t>(*number)
                                                               : uint16_t{VT_BSTR};
            }
            p.Value = Variant(static_cast<int16_t>(vt));
            break;
          }
          case 3:
            // Empty quality text becomes 192, the value that "good" has in XMLQualityTextToDA's
            // table.
            p.Value = Variant(static_cast<int16_t>(text.empty() ? 192 : XMLQualityTextToDA(text)));
            break;
          case 5:
            p.Value = Variant(XMLAccessTextToRights(text));
            break;
          case 7:
            p.Value = Variant(OPCEUTypeFromName(text));
            break;
          default:
            p.Value = v;
            break;
        }
        // Ids 1, 3, 4, 5 and 6 get a fixed data type, and ids 4 and 6 keep the value as it was
        // read. Every other id takes its type from the value.
        switch (p.Id) {
          case 1:
          case 3:
            p.Datatype = VT_I2;
            break;
          case 4:
            p.Datatype = VT_DATE;
            break;
          case 5:
            p.Datatype = VT_I4;
            break;
          case 6:
            p.Datatype = VT_R4;
            break;
          default:
            p.Datatype = p.Value.type();
            break;
        }
      } catch (const std::exception&) {
        // A conversion that throws keeps the entry but marks its status with the E_INVALIDDATATYPE
        // code.
        p.StatusCode = XmlDaResultCode("E_INVALIDDATATYPE");
      }
    }
  }
  return true;
}

std::shared_ptr<IVaroBrowser> TVaroXMLDAConnection::CreateBrowser() {
  return std::make_shared<TVaroXMLDABrowser>(shared_from_this());
}

void tVaroXMLServerBrowser::Execute(tVaroServerSet, const std::string&, const std::string&, int32_t,
                                    const tVaroAddServerEvent&) {
  throw EOPCException("Not implemented yet");
}

// ---------------------------------------------------------------------------------------------
// TVaroXMLDABrowser

namespace {

std::string EntriesBoundText() {
  return Format("Only the first %zu entries are listed.", core::kMaxBrowseEntries);
}

// The error of a Browse reply that failed as a whole (errors and no element), or "".
std::string FailedBrowseText(const BrowseResponse& aReply) {
  // Returns "" when the reply has elements or no error. The text is taken from the first error's
  // own text, else from the text of its mapped code, else from its raw id.
  if (!aReply.Elements.empty() || aReply.Errors.empty() || !aReply.Errors.front()) return {};
  const OPCError& error = *aReply.Errors.front();
  if (!error.Text.empty()) return error.Text;
  const std::string text = OPCErrorText(static_cast<uint32_t>(XmlDaResultCode(error.ID)));
  return text.empty() ? error.ID : text;
}

TVaroBrowseItem RootFolder() {
  TVaroBrowseItem root;
  root.IsItem = false;
  root.IsFolder = true;
  root.HasChilds = true;
  return root;
}

// A folder is its ItemPath with its ItemName: a server may list one by its path alone, and
// only the root has neither.
bool IsRoot(const TVaroBrowseItem& folder) {
  return folder.ItemPath.empty() && folder.ItemName().empty();
}

// File-name mask matching: "*" any run, "?" one character, letters without regard to case.
bool MatchesMask(std::string_view text, std::string_view mask) {
  // Matching is greedy with backtracking to the last '*', which takes one more character on each
  // mismatch. Example: for text "Tag1" and mask "t*1", 't' matches 'T', then 'a' and 'g' are taken
  // by the star, then '1' matches, so the result is true.
  size_t t = 0, m = 0, starT = std::string_view::npos, starM = 0;
  while (t < text.size()) {
    if (m < mask.size() && (mask[m] == '?' || std::tolower(static_cast<unsigned char>(mask[m])) ==
                                                  std::tolower(static_cast<unsigned char>(text[t])))) {
      ++t;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = ++m;
      starT = t;
    } else if (starT != std::string_view::npos) {
      m = starM;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace

// A new browser starts with both the current and the wanted folder at the root.
TVaroXMLDABrowser::TVaroXMLDABrowser(std::shared_ptr<TVaroXMLDAConnection> owner)
    : TVaroIntfComponent(owner->Owner()),
      fOwner(std::move(owner)),
      fCurrentFolder(RootFolder()),
      fWantFolder(RootFolder()) {}

void TVaroXMLDABrowser::GetCurrentPath(const std::string& Delimiter, std::string& Path) {
  Path.clear();
  // The path is each remembered folder from the top down with a delimiter after it, then the
  // current folder's name.
  for (const TVaroBrowseItem& f : fFolderList) Path += f.Name + Delimiter;
  Path += fCurrentFolder.Name;
}

void TVaroXMLDABrowser::SetFilter(int32_t FolderType, int32_t AccessRights, int32_t DataType,
                                  const std::string& Filter) {
  // fChanged is set only when a filter really changes, so setting the same filter again does not
  // start a new server request.
  if (FolderType != fiFolderType || AccessRights != fiAccessRights || DataType != fiDataType ||
      Filter != fiFilter) {
    fChanged = true;
  }
  fiFolderType = FolderType;
  fiAccessRights = AccessRights;
  fiDataType = DataType;
  fiFilter = Filter;
}

bool TVaroXMLDABrowser::Browse(bool Flat) {
  if (fBrowseItems == nullptr) throw EOPCBrowserException("first call method SetBrowseList");
  // A browse that is not flat asks the server again only when something changed. Otherwise it
  // keeps the list it has and returns false.
  if (!Flat) return browseFolder();
  TVaroBrowseItems result;
  {
    // The walk moves the browser down and up the tree; it ends where it began, also when it
    // fails part-way or a folder does not let it back up: the next browse lists the folder the
    // user is in.
    struct Restore {
      // The browser's position and filter are saved now and put back by the destructor when the
      // walk ends, also when it ends with an exception.
      TVaroXMLDABrowser& b;
      std::string filter = b.fiFilter;
      TVaroBrowseItem current = b.fCurrentFolder;
      TVaroBrowseItem want = b.fWantFolder;
      std::vector<TVaroBrowseItem> folders = b.fFolderList;
      ~Restore() {
        b.fiFilter = std::move(filter);
        b.fCurrentFolder = std::move(current);
        b.fWantFolder = std::move(want);
        b.fFolderList = std::move(folders);
        // The list now holds what the walk read, not the entries of this folder.
        b.fChanged = true;
      }
    } const restore{*this};
    // The server's name filter would also hide folders whose names do not match. So the walk asks
    // for every entry and matches item ids against the saved filter itself.
    fiFilter.clear();
    fChanged = true;
    // The starting folder is marked visited, so a folder that lists itself is not entered again.
    TFolderSet visited{{fCurrentFolder.ItemPath, fCurrentFolder.ItemName()}};
    collect(result, restore.filter, visited, 0);
  }
  // A tree with more items than one browse keeps is reported incomplete, with what it kept.
  const bool complete = result.Count() < core::kMaxBrowseEntries;
  if (!complete) result.Incomplete = EntriesBoundText();
  fBrowseItems->Clear();
  fBrowseItems->Assign(result);
  fBrowseItems->Incomplete = result.Incomplete;
  fChanged = true;
  return complete;
}

// A flat browse descends core::kMaxFlatBrowseDepth folder levels below the current folder at
// most, and reads every folder once: a server's folder that lists itself, or a cycle, ends
// there. It stops when it holds core::kMaxBrowseEntries items. The first folder listed
// incompletely says why the whole list is.
void TVaroXMLDABrowser::collect(TVaroBrowseItems& result, const std::string& filter, TFolderSet& visited,
                                int depth) {
  // At the top level fChanged is set, so this reads from the server. After a MoveDown the child's
  // list is already loaded and fChanged is clear, so this call reuses it.
  browseFolder();
  if (result.Incomplete.empty()) result.Incomplete = fBrowseItems->Incomplete;
  TVaroBrowseItems entries;
  // The recursion replaces fBrowseItems, so this folder's entries are walked from a local copy.
  entries.Assign(*fBrowseItems);
  for (const auto& entry : entries) {
    if (result.Count() >= core::kMaxBrowseEntries) return;
    // Items are matched by their full ItemId. Folders are entered whatever their names are, and an
    // entry that is both an item and a folder is added and also entered.
    if (entry->IsItem && (filter.empty() || MatchesMask(entry->ItemId(), filter))) result.Add() = *entry;
    if (!entry->IsFolder) continue;
    if (depth >= core::kMaxFlatBrowseDepth) {
      if (result.Incomplete.empty())
        result.Incomplete =
            Format("Folders more than %d levels down are not listed.", core::kMaxFlatBrowseDepth);
      continue;
    }
    // Visited folders are keyed by ItemPath and ItemName, so a folder seen a second time is
    // skipped.
    if (!visited.emplace(entry->ItemPath, entry->ItemName()).second) continue;
    if (!MoveDown(*entry)) {
      if (result.Incomplete.empty())
        result.Incomplete = entry->Name + ": the server does not let it be browsed.";
      continue;
    }
    collect(result, filter, visited, depth + 1);
    // The parent's remaining entries come from the local copy, so moving up needs no new request.
    // fChanged is set so that a later browse reads the parent again.
    Moveup();
    fChanged = true;
  }
}

bool TVaroXMLDABrowser::browseFolder() {
  // Returns false without a request when nothing changed. MoveDown and Moveto set fChanged first,
  // so for them false only comes from this check.
  if (!fChanged) return false;
  xmlda::Browse request;
  request.ItemPath = fWantFolder.ItemPath;
  request.ItemName = fWantFolder.ItemName();
  // addElements reads Properties[0] and Properties[1] by position, so the two names must stay in
  // this order.
  request.PropertyNames = {"dataType", "accessRights"};
  // FolderType 1 asks for branches only and 2 for items only. Any other value asks for everything
  // and is stored as 3.
  request.BrowseFilter = fiFolderType == 1   ? browseFilter::branch
                         : fiFolderType == 2 ? browseFilter::item
                                             : browseFilter::all;
  if (fiFolderType != 1 && fiFolderType != 2) fiFolderType = 3;
  request.ElementNameFilter = fiFilter;
  request.ReturnPropertyValues = true;
  std::unique_ptr<BrowseResponse> reply = CallBrowse(fOwner->ConnectData(), request);

  // The list is cleared before the reply is read, so a folder that fails shows empty.
  fBrowseItems->Clear();
  if (!reply->Elements.empty() && reply->BrowseResult) fOwner->HandleReply(*reply->BrowseResult);
  if (std::string failed = FailedBrowseText(*reply); !failed.empty()) {
    // The folder could not be listed: it shows empty, and says why.
    fBrowseItems->Incomplete = std::move(failed);
  } else {
    fBrowseItems->Incomplete =
        addElements(*reply) ? continueBrowse(request, std::move(reply)) : EntriesBoundText();
  }
  // The folder becomes current only when CallBrowse returns. If it throws, the current folder
  // stays and fChanged stays set.
  fCurrentFolder = fWantFolder;
  fChanged = false;
  return true;
}

bool TVaroXMLDABrowser::addElements(const BrowseResponse& reply) {
  for (const auto& e : reply.Elements) {
    // Filters apply only to items that carry exactly the two requested properties; other entries
    // pass unfiltered. For access, a filter of 2 drops "readable" items but keeps "readWritable"
    // ones. An unknown type name counts as VT_BSTR.
    if (e->IsItem && e->Properties.size() == 2) {
      const Variant& type = e->Properties[0]->Value;
      const Variant& rights = e->Properties[1]->Value;
      if (fiDataType != 0) {
        const std::string text = type.isEmptyOrNull() || type.isArray() ? std::string() : type.toString();
        uint16_t vt = XmlTypeToVarType(text);
        if (vt == VT_EMPTY) vt = VT_BSTR;
        if (vt != fiDataType) continue;
      }
      if (fiAccessRights != 0) {
        const int32_t r = XMLAccessTextToRights(
            rights.isEmptyOrNull() || rights.isArray() ? std::string() : rights.toString());
        if ((r == 1 && (fiAccessRights & 1) == 0) || (r == 2 && (fiAccessRights & 2) == 0)) continue;
      }
    }
    // At the bound the method returns false before adding. The entries added before that stay in
    // the list.
    if (fBrowseItems->Count() >= core::kMaxBrowseEntries) return false;
    TVaroBrowseItem& entry = fBrowseItems->Add();
    entry.Name = e->Name;
    entry.SetItemName(e->ItemName);
    entry.NodeId.clear();
    entry.ItemPath = e->ItemPath;
    entry.IsItem = e->IsItem;
    // A non-item is always a folder, and an item with children is both an item and a folder. Kind
    // is 3 for an item with children, 2 for a plain item and 0 for anything else.
    entry.IsFolder = e->HasChildren || !e->IsItem;
    entry.HasChilds = e->HasChildren;
    entry.Kind = e->IsItem ? (e->HasChildren ? 3 : 2) : 0;
  }
  return true;
}

// A server pages a large folder: the same request again with the reply's continuation point,
// while it says there are more elements. Bounded: a server that hands out points forever, pages
// without elements, or more elements than a browse keeps, does not keep the browser in a loop.
std::string TVaroXMLDABrowser::continueBrowse(xmlda::Browse& request, std::unique_ptr<BrowseResponse> reply) {
  // pages counts replies including the first, and empty counts replies without elements in a row.
  // The returned text becomes the list's Incomplete note, and "" means the folder was listed to
  // its end.
  int pages = 1;
  int empty = reply->Elements.empty() ? 1 : 0;
  while (reply->MoreElements) {
    // Without a point the server has no way to hand out the rest.
    if (reply->ContinuationPoint.empty()) return "The server holds more elements than it sent.";
    if (fBrowseItems->Count() >= core::kMaxBrowseEntries) return EntriesBoundText();
    if (pages >= kMaxBrowsePages) {
      return Format("The server kept sending pages: only the first %d pages are listed.", kMaxBrowsePages);
    }
    if (empty >= kMaxEmptyBrowsePages) {
      return "The server kept sending pages without elements: the rest of the folder is not listed.";
    }
    request.ContinuationPoint = reply->ContinuationPoint;
    // A continued request that fails leaves the entries that came.
    try {
      reply = CallBrowse(fOwner->ConnectData(), request);
    } catch (const std::exception& e) {
      // The transport error's message becomes the Incomplete note, and the entries that already
      // came stay in the list.
      return e.what();
    }
    ++pages;
    // The browse failed as a whole (a point the server no longer knows, say).
    if (std::string failed = FailedBrowseText(*reply); !failed.empty()) return failed;
    // A page with elements resets the count of empty pages to 0.
    empty = reply->Elements.empty() ? empty + 1 : 0;
    if (!addElements(*reply)) return EntriesBoundText();
  }
  return {};
}

bool TVaroXMLDABrowser::MoveDown(const TVaroBrowseItem& Folder) {
  // A folder with neither name nor path is the root and cannot be entered downward. The current
  // folder is pushed onto the history only when the child opened.
  if (Folder.ItemName().empty() && Folder.ItemPath.empty()) return false;
  fWantFolder = Folder;
  fChanged = true;
  const TVaroBrowseItem remembered = fCurrentFolder;
  try {
    if (!browseFolder()) return false;
  } catch (const std::exception&) {
    // Not opened: the browser stays in its folder, and the next browse lists that one.
    fWantFolder = fCurrentFolder;
    return false;
  }
  fFolderList.push_back(remembered);
  return true;
}

bool TVaroXMLDABrowser::Moveup() {
  // Moving up fails at the root or when there is no history. Reaching the root clears the history.
  // No request is made here, but fChanged makes the next browse read the folder.
  if (IsRoot(fCurrentFolder) || fFolderList.empty()) return false;
  fWantFolder = fFolderList.back();
  fCurrentFolder = fFolderList.back();
  fFolderList.pop_back();
  if (IsRoot(fWantFolder)) fFolderList.clear();
  fChanged = true;
  return true;
}

bool TVaroXMLDABrowser::Moveto(const TVaroBrowseItem& Folder) {
  fWantFolder = Folder;
  // The same folder is judged by Name and ItemName only, and then nothing is read. A move to
  // another folder clears the history, so a Moveup right after it returns false.
  if (Folder.Name == fCurrentFolder.Name && Folder.ItemName() == fCurrentFolder.ItemName()) return true;
  fChanged = true;
  try {
    const bool result = browseFolder();
    fFolderList.clear();
    return result;
  } catch (const std::exception&) {
    // Not opened: the browser stays in its folder, and the next browse lists that one.
    fWantFolder = fCurrentFolder;
    return false;
  }
}

bool TVaroXMLDABrowser::MovetoRoot() {
  // A new read is forced only when the current folder has a name. A current folder with an empty
  // Name is taken to be already listed.
  if (!fCurrentFolder.Name.empty()) fChanged = true;
  fCurrentFolder = RootFolder();
  fWantFolder = fCurrentFolder;
  fFolderList.clear();
  return true;
}

}  // namespace varo::xmlda
