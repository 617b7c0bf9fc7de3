// SPDX-License-Identifier: MPL-2.0
// The connection side of the XML-DA link: the connection object behind IVaroDAConnection for
// servers reached by OPC XML-DA 1.0 over http:// or https://, its server status and
// server-time estimate, the address-space browser, and the link's registry entry.
//
// Every operation runs on the main thread, except Servertime and HandleReply, which polling
// threads call too.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/varo_intf.h"
#include "xmlda/soap_call.h"

namespace varo::xmlda {

// Registers the XML-DA link (coXML) in the link registry; false when it is registered.
bool RegisterXmlDaLink();

// Decides about untrusted server certificates for every connection that was given no
// OnAcceptDlg of its own (the explorer asks its user); empty, the default: the
// "xml-selfsigned" option decides. Any thread.
void SetDefaultOnAcceptDlg(TVaroOnAcceptDlgEvent event);
TVaroOnAcceptDlgEvent DefaultOnAcceptDlg();

// True while the client component is being designed: DoTimer answers without a call and
// groups start no polling threads.
bool XMLDesigning();

// Item id text "path//name" to item path and item name (cut at the first "//"); without "//"
// the path is empty and the name is the whole id.
void SplitItemId(const std::string& itemId, std::string& itemPath, std::string& itemName);

// The code of an XML-DA result id ("E_UNKNOWNITEMNAME", namespace prefix allowed) from the OPC
// error table, sign-extended to 64 bits. XML-DA's own E_UNKNOWNITEMPATH, E_FAIL,
// E_OUTOFMEMORY and E_ACCESS_DENIED get their codes, any other unknown "E_" id E_FAIL
// (0x80004005), so that it counts as a failure; other unknown ids give 1.
int64_t XmlDaResultCode(std::string_view resultId);

// Quality text of a property value to the classic quality byte (unknown names are read as a
// number, 4 when they are not one).
int32_t XMLQualityTextToDA(const std::string& text);
// Access-rights text to the classic bits (1 readable, 2 writable, 3 both; numbers as such; 0).
int32_t XMLAccessTextToRights(const std::string& text);
// A quality of a reply to the classic quality byte.
uint32_t XMLQualityToDA(qualityBits quality);

class TVaroXMLConnection : public core::TVaroIntfComponent {
 public:
  explicit TVaroXMLConnection(core::TVaroComponent* owner) : TVaroIntfComponent(owner) {}

  std::string LocaleStr() const { return "en"; }
  const std::string& ServerName() const { return fServerName; }
  const std::string& ClientName() const { return fClientName; }
  // The connection record with its kept poster, made on first use and refreshed from the
  // connection's parameters on every use.
  TVaroSOAPData& ConnectData();
  // Decides about untrusted server certificates instead of the xml-selfsigned option.
  void SetOnAcceptDlg(TVaroOnAcceptDlgEvent event);

 protected:
  // Frees the kept poster and the record.
  void dropConnectData();

  int32_t fLocaleId = 0;
  std::string fServerName;
  std::string fClientName;
  std::string fUser;
  std::string fPassword;
  std::string fProxy;
  std::string fComputer;
  std::string fPosterName;
  int32_t fSelfSigned = 1;
  TVaroOnAcceptDlgEvent fOnAcceptDlg;
  std::unique_ptr<TVaroSOAPData> fCData;
};

class TVaroXMLDAConnection : public TVaroXMLConnection,
                             public core::IVaroDAConnection,
                             public std::enable_shared_from_this<TVaroXMLDAConnection> {
 public:
  explicit TVaroXMLDAConnection(core::TVaroComponent* owner) : TVaroXMLConnection(owner) {}

  // IVaroConnection
  void Connect(const std::string& ClientName, const std::string& Server, const std::string& Computer,
               const core::TVaroStrings& Params, int32_t Delay) override;
  void Disconnect() override;
  int32_t GetLocaleId() override { return fLocaleId; }
  bool SetOption(const std::string&, const std::string&) override { return false; }
  void SetLocaleId(int32_t) override {}
  int32_t ServerType() override { return 4; }
  core::TVaroIntfComponent* GetObject() override { return this; }
  core::tVaroConnectionType Connectiontype() override { return core::coXML; }
  bool SetClientName(const std::string& ClientName) override;
  bool DoTimer() override;

  // IVaroDAConnection
  std::string GetErrorString(uint32_t Errorcode) override;
  std::string ErrorIDToString(uint32_t Errorcode) override { return GetErrorString(Errorcode); }
  bool QueryAvailableProperties(std::vector<core::TVaroPropertyQuery>& ItemIds,
                                const core::TVaroStrings& PropIds, bool Values, bool Exception) override;
  std::string LookupItemId(const std::string&, int32_t) override { return {}; }
  void GetServerInfo(core::TServerStateRecord& dState, int32_t Options) override;
  std::shared_ptr<core::IVaroBrowser> CreateBrowser() override;

  // The server's present time estimated from the first reply after Connect (local time);
  // 0 before that reply. Any thread.
  TDateTime Servertime() const;
  // Takes the server-time sample from the first reply after Connect. Any thread.
  void HandleReply(const ReplyBase& reply);

 private:
  mutable std::mutex fTimeLock;
  TDateTime fServertime = 0;
  TDateTime fServerLocalTime = 0;
};

using core::kMaxBrowsePages;
using core::kMaxEmptyBrowsePages;

class TVaroXMLDABrowser : public core::TVaroIntfComponent, public core::IVaroBrowser {
 public:
  explicit TVaroXMLDABrowser(std::shared_ptr<TVaroXMLDAConnection> owner);

  int32_t GetOrganization() override { return 1; }
  bool MoveDown(const core::TVaroBrowseItem& Folder) override;
  bool Moveto(const core::TVaroBrowseItem& Folder) override;
  bool MovetoRoot() override;
  bool Moveup() override;
  core::TVaroBrowseItem* GetCurrentPosition() override { return &fCurrentFolder; }
  void GetCurrentPath(const std::string& Delimiter, std::string& Path) override;
  void SetFilter(int32_t FolderType, int32_t AccessRights, int32_t DataType,
                 const std::string& Filter) override;
  bool Browse(bool Flat) override;
  void SetBrowseList(core::TVaroBrowseItems* BrowseList) override { fBrowseItems = BrowseList; }

 private:
  bool browseFolder();
  // Adds the reply's elements that pass the filters to the list, up to core::kMaxBrowseEntries;
  // false when an element did not fit.
  bool addElements(const BrowseResponse& reply);
  // Follows the reply's continuation points; returns why the list is incomplete, or "".
  std::string continueBrowse(xmlda::Browse& request, std::unique_ptr<BrowseResponse> reply);
  // The folders a flat browse has read, by item path and item name.
  using TFolderSet = std::set<std::pair<std::string, std::string>>;
  void collect(core::TVaroBrowseItems& result, const std::string& filter, TFolderSet& visited, int depth);

  std::shared_ptr<TVaroXMLDAConnection> fOwner;
  int32_t fiAccessRights = 0;
  int32_t fiDataType = 0;
  std::string fiFilter;
  int32_t fiFolderType = 3;
  core::TVaroBrowseItem fCurrentFolder;
  core::TVaroBrowseItem fWantFolder;
  std::vector<core::TVaroBrowseItem> fFolderList;
  core::TVaroBrowseItems* fBrowseItems = nullptr;
  bool fChanged = true;
};

class tVaroXMLServerBrowser : public core::IVaroServerBrowser {
 public:
  // Raises EOPCException "Not implemented yet": XML-DA has no server enumeration.
  void Execute(core::tVaroServerSet Servertype, const std::string& Computer, const std::string& Proxy,
               int32_t Options, const core::tVaroAddServerEvent& AddServerEvent) override;
};

}  // namespace varo::xmlda
