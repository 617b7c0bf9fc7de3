// SPDX-License-Identifier: MPL-2.0
#include "core/varo_browser.h"

#include "core/link_registry.h"
#include "core/varo_da.h"
#include "platform/strings.h"

namespace varo::core {

// ---------------------------------------------------------------------------------------
// TVaroBrowser

TVaroBrowser::~TVaroBrowser() {
  // The link browser is released first, while fOPCClient still points at the client, and only then
  // does the client stop notifying this browser.
  fBrowser.reset();
  if (fOPCClient) fOPCClient->DetachBrowser(this);
}

void TVaroBrowser::SetOPCClient(TVaroDAClient* Value) {
  // Only a different earlier client is detached. The item list and the link browser are always
  // dropped, so the next LinkBrowser call builds a new browser over the new client's connection.
  if (fOPCClient && fOPCClient != Value) fOPCClient->DetachBrowser(this);
  fOPCClient = Value;
  if (fOPCClient) fOPCClient->AttachBrowser(this);
  fItems.Clear();
  fBrowser.reset();
}

// A call for a client this browser does not use is ignored. For its own client the pointer is
// cleared without DetachBrowser, and the items and the link browser are dropped.
void TVaroBrowser::ClientRemoved(TVaroDAClient* client) {
  if (client != fOPCClient) return;
  fOPCClient = nullptr;
  fItems.Clear();
  fBrowser.reset();
}

// The link browser is made lazily and then cached. A cached browser is returned without checking
// Active() again. Creation throws when there is no client, the client is inactive or
// CreateOPCBrowser gives null. Otherwise fItems is handed over as the list that browsing fills.
IVaroBrowser& TVaroBrowser::LinkBrowser() {
  if (!fOPCClient) throw EOPCBrowserException("first define server object");
  if (fBrowser) return *fBrowser;
  fItems.Clear();
  if (!fOPCClient->Active()) throw EOPCBrowserException("OPC server not active");
  auto browser = CreateOPCBrowser(fOPCClient->OPCConnection());
  if (!browser) throw EOPCBrowserException("OPC server not active");
  fBrowser = std::move(browser);
  fBrowser->SetBrowseList(&fItems);
  return *fBrowser;
}

int32_t TVaroBrowser::Organization() {
  return LinkBrowser().GetOrganization();
}

TVaroBrowseItem* TVaroBrowser::CurrentPosition() {
  return LinkBrowser().GetCurrentPosition();
}

void TVaroBrowser::DoBrowse(int32_t FolderType, bool Flat) {
  IVaroBrowser& b = LinkBrowser();
  // Only the two lowest bits of the access rights reach the filter, so 7 becomes 3. The folder
  // type is 3 from Browse, 1 from ShowBranches (always not flat) and 2 from ShowLeafs.
  b.SetFilter(FolderType, fAccessRights & 3, fDatatype, fFilter);
  b.Browse(Flat);
}

void TVaroBrowser::Browse(bool Flat) {
  DoBrowse(3, Flat);
}
void TVaroBrowser::ShowBranches() {
  DoBrowse(1, false);
}
void TVaroBrowser::ShowLeafs(bool Flat) {
  DoBrowse(2, Flat);
}

bool TVaroBrowser::MoveDown(const TVaroBrowseItem* Folder) {
  // A null folder gives false before any link browser is made.
  if (!Folder) return false;
  return LinkBrowser().MoveDown(*Folder);
}

bool TVaroBrowser::Moveto(const TVaroBrowseItem* Folder) {
  if (!Folder) return false;
  return LinkBrowser().Moveto(*Folder);
}

bool TVaroBrowser::Moveto(const std::string& ItemId) {
  IVaroBrowser& b = LinkBrowser();
  // An ID that is empty or only blanks moves to the root. Any other ID is wrapped in a folder item
  // that carries only the name.
  if (Trim(ItemId).empty()) return b.MovetoRoot();
  TVaroBrowseItem folder;
  folder.IsFolder = true;
  folder.SetItemName(ItemId);
  return b.Moveto(folder);
}

bool TVaroBrowser::MovetoRoot() {
  return LinkBrowser().MovetoRoot();
}

bool TVaroBrowser::Moveup() {
  return LinkBrowser().Moveup();
}

std::string TVaroBrowser::GetCurrentPath(const std::string& Delimiter) {
  std::string path;
  // The link browser fills the path through the out parameter; the path is returned empty if it
  // writes nothing.
  LinkBrowser().GetCurrentPath(Delimiter, path);
  return path;
}

bool TVaroBrowser::SupportsBrowsing() {
  // Every exception is swallowed, so false also covers "no client" and "server not active". A
  // successful call leaves the link browser created.
  try {
    LinkBrowser();
    return fBrowser != nullptr;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// TVaroItemProperties

TVaroItemProperties::TVaroItemProperties(TVaroDAClient* aOPCClient, const std::string& aItemId)
    : fItemId(aItemId) {
  // Loading runs through SetOPCClient, which returns without loading when the client equals the
  // current one.
  SetOPCClient(aOPCClient);
}

void TVaroItemProperties::SetItemId(const std::string& Value) {
  // An unchanged ID does not reload.
  if (Value == fItemId) return;
  fItemId = Value;
  Load();
}

void TVaroItemProperties::SetOPCClient(TVaroDAClient* Value) {
  if (Value == fOPCClient) return;
  fOPCClient = Value;
  Load();
}

void TVaroItemProperties::Load() {
  // Without a client the earlier properties stay, since Clear is not reached.
  if (!fOPCClient) return;
  // The properties of an earlier load are freed (this list owns them).
  Clear();
  TVaroPropertyBrowser pb(fOPCClient);
  pb.SetValues(true);
  // props belongs to the local pb's item list, so its entries are moved out with Release() before
  // pb is destroyed.
  TVaroItemProperties& props = pb.AddItem(fItemId);
  pb.Execute(true);
  for (auto& p : props.Release()) Add(std::move(p));
}

// ---------------------------------------------------------------------------------------
// TVaroPropertyBrowser

TVaroItemProperties& TVaroPropertyBrowser::AddItem(const std::string& ItemId) {
  // Duplicates are found by an exact, case-sensitive linear search.
  for (const auto& e : fItemlist)
    if (e.first == ItemId) throw EStringListDuplicate("String list does not allow duplicates");
  fItemlist.emplace_back(ItemId, std::make_unique<TVaroItemProperties>());
  return *fItemlist.back().second;
}

void TVaroPropertyBrowser::AddProperty(int32_t PropertyId) {
  // IDs are kept as decimal strings, so 5 is stored and compared as "5".
  const std::string id = IntToStr(PropertyId);
  for (const auto& e : fPropertyList)
    if (e == id) throw EStringListDuplicate("String list does not allow duplicates");
  fPropertyList.push_back(id);
}

void TVaroPropertyBrowser::Clear() {
  fItemlist.clear();
  fPropertyList.clear();
}

bool TVaroPropertyBrowser::Execute(bool Exception) {
  // A missing client and an inactive one raise the same error.
  if (!fOPCClient || !fOPCClient->Active()) throw EOPCException("Not connected to server");
  auto conn = fOPCClient->OPCConnection();
  if (!conn) throw EOPCException("Not connected to server");
  std::vector<TVaroPropertyQuery> queries;
  queries.reserve(fItemlist.size());
  // Each query holds a raw pointer into fItemlist's owned objects, so the list must not change
  // during the call.
  for (auto& e : fItemlist) queries.push_back(TVaroPropertyQuery{e.first, e.second.get()});
  return conn->QueryAvailableProperties(queries, fPropertyList, fValues, Exception);
}

TVaroItemProperties& TVaroPropertyBrowser::GetProps(size_t Index) const {
  // Any index at or past the count raises, so an empty list rejects index 0.
  if (Index >= fItemlist.size()) RaiseOutOfRange(Index, fItemlist.size());
  return *fItemlist[Index].second;
}

TVaroItemProperties* TVaroPropertyBrowser::ByName(const std::string& ItemId) const {
  for (const auto& e : fItemlist)
    if (e.first == ItemId) return e.second.get();
  return nullptr;
}

TVaroItemProperty* TVaroPropertyBrowser::GetProperty(const std::string& ItemId, int32_t PropId) const {
  TVaroItemProperties* props = ByName(ItemId);
  return props ? props->ById(PropId) : nullptr;
}

int64_t TVaroPropertyBrowser::ItemErrorID(const std::string& ItemId) const {
  TVaroItemProperties* props = ByName(ItemId);
  // A status is reported only for an item with exactly one entry whose Id is 0. For example, a
  // single entry with Id 0 and StatusCode X gives X. Every other case, including an unknown item,
  // gives 0.
  if (!props || props->Count() != 1 || props->Items(0).Id != 0) return 0;
  return props->Items(0).StatusCode;
}

}  // namespace varo::core
