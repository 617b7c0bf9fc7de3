// SPDX-License-Identifier: MPL-2.0
// Protocol-neutral access to a server's address space (TVaroBrowser) and to the properties
// of its items (TVaroPropertyBrowser, TVaroItemProperties). Main thread only; the link's
// browser may block while it asks the server.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/varo_intf.h"

namespace varo::core {

class TVaroDAClient;

class TVaroBrowser {
 public:
  TVaroBrowser() = default;
  ~TVaroBrowser();
  TVaroBrowser(const TVaroBrowser&) = delete;
  TVaroBrowser& operator=(const TVaroBrowser&) = delete;

  TVaroDAClient* OPCClient() const { return fOPCClient; }
  // Binds (or with null unbinds): empties Items and drops the link browser.
  void SetOPCClient(TVaroDAClient* Value);
  const std::string& Filter() const { return fFilter; }
  void SetFilter(const std::string& Value) { fFilter = Value; }
  VaroADatatype Datatype() const { return fDatatype; }
  void SetDatatype(VaroADatatype Value) { fDatatype = Value; }
  VaroAcesstype AccessRights() const { return fAccessRights; }
  void SetAccessRights(VaroAcesstype Value) { fAccessRights = Value; }

  int32_t Organization();
  TVaroBrowseItem* CurrentPosition();
  size_t Count() const { return fItems.Count(); }
  TVaroBrowseItems& Items() { return fItems; }

  void Browse(bool Flat);
  void ShowBranches();
  void ShowLeafs(bool Flat);
  bool MoveDown(const TVaroBrowseItem* Folder);
  bool Moveto(const TVaroBrowseItem* Folder);
  bool Moveto(const std::string& ItemId);
  bool MovetoRoot();
  bool Moveup();
  std::string GetCurrentPath(const std::string& Delimiter);
  bool SupportsBrowsing();

  // The client is going away (called by the client).
  void ClientRemoved(TVaroDAClient* client);

 private:
  IVaroBrowser& LinkBrowser();
  void DoBrowse(int32_t FolderType, bool Flat);

  VaroAcesstype fAccessRights = 0;
  VaroADatatype fDatatype = vtEMPTY;
  std::string fFilter;
  TVaroDAClient* fOPCClient = nullptr;
  std::shared_ptr<IVaroBrowser> fBrowser;
  TVaroBrowseItems fItems;
};

// The property list of one item.
class TVaroItemProperties : public TVaroPropertyList {
 public:
  TVaroItemProperties() = default;
  // Loads the properties (with values) when a client is given; link errors propagate.
  TVaroItemProperties(TVaroDAClient* aOPCClient, const std::string& aItemId);

  const std::string& ItemId() const { return fItemId; }
  void SetItemId(const std::string& Value);
  TVaroDAClient* OPCClient() const { return fOPCClient; }
  void SetOPCClient(TVaroDAClient* Value);
  bool WantUpdate = true;
  int32_t Tag = 0;

 private:
  void Load();

  std::string fItemId;
  TVaroDAClient* fOPCClient = nullptr;
};

using TVaroItemPropertyEnumerator = TVaroEnumerator<TVaroPropertyList, TVaroItemProperty>;

class TVaroPropertyBrowser {
 public:
  explicit TVaroPropertyBrowser(TVaroDAClient* client = nullptr) : fOPCClient(client) {}

  TVaroDAClient* OPCClient() const { return fOPCClient; }
  void SetOPCClient(TVaroDAClient* Value) { fOPCClient = Value; }
  bool Values() const { return fValues; }
  void SetValues(bool Value) { fValues = Value; }
  size_t Count() const { return fItemlist.size(); }

  // A duplicate item id raises EStringListDuplicate.
  TVaroItemProperties& AddItem(const std::string& ItemId);
  // A duplicate id raises EStringListDuplicate.
  void AddProperty(int32_t PropertyId);
  void Clear();
  // EOPCException "Not connected to server" without an active client.
  bool Execute(bool Exception);
  TVaroItemProperties& GetProps(size_t Index) const;
  TVaroItemProperties* ByName(const std::string& ItemId) const;
  TVaroItemProperty* GetProperty(const std::string& ItemId, int32_t PropId) const;
  // The StatusCode of an item's only property when its Id is 0; else 0.
  int64_t ItemErrorID(const std::string& ItemId) const;

 private:
  TVaroDAClient* fOPCClient;
  bool fValues = true;
  std::vector<std::pair<std::string, std::unique_ptr<TVaroItemProperties>>> fItemlist;
  TVaroStrings fPropertyList;
};

}  // namespace varo::core
