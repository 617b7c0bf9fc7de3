// SPDX-License-Identifier: MPL-2.0
#include "ualink/ua_browser.h"

#include <cctype>
#include <utility>

#include "platform/strings.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client_services.h"
#include "ua/encoding/status_codes.h"
#include "ualink/ua_connection.h"

namespace varo::ualink {

using core::TVaroBrowseItem;
using core::TVaroBrowseItems;

namespace {

constexpr int32_t kFolderType = 61;
constexpr int32_t kPropertyType = 68;
constexpr int32_t kNodeClassVariable = 2;
constexpr int32_t kNodeClassDataType = 64;
// Passed to ReadNodeAttribute in Readable as its timestamps argument.
constexpr int32_t kTimestampsNeither = 3;

// The numeric id of a namespace-0 node, else -1.
int64_t NumericNs0(const ua::uaNodeId* aNode) {
  // Returns -1 for a null pointer, a non-zero namespace index or a non-numeric identifier, so
  // callers can test every non-matching id against one value.
  if (aNode == nullptr || aNode->NamespaceIndex() != 0 || aNode->IdentifierType() != ua::itNumeric) return -1;
  return aNode->IdAsNumber();
}

int64_t NumericNs0(const ua::uaExpandedNodeId* aNode) {
  // A node on another server, or in a namespace named by URI, is never treated as namespace 0,
  // even if its inner NodeId would be.
  if (aNode == nullptr || !aNode->NamespaceUri.empty() || aNode->ServerIndex != 0) return -1;
  return NumericNs0(&aNode->NodeId);
}

// The text by which a target is listed and browsed again.
std::string TargetKey(const ua::uaExpandedNodeId& aNode) {
  // Local targets are keyed by the plain NodeId text, and that key becomes the entry's NodeId,
  // which uaParseNodeId parses when the entry is browsed. The key also lets one browse drop
  // duplicate targets.
  if (aNode.NamespaceUri.empty() && aNode.ServerIndex == 0) return aNode.NodeId.ToString();
  return aNode.ToString();
}

bool TakenReferenceType(int64_t r) {
  // -1 is in the accepted set, so a reference whose type is not a numeric namespace-0 id is kept.
  return r == -1 || (r >= 34 && r <= 36) || (r >= 45 && r <= 48);
}

bool IsVariable(const ua::uaReferenceDescription& aRef) {
  // A reference without a node class counts as not a variable.
  return aRef.NodeClass && aRef.NodeClass->Value == kNodeClassVariable;
}

bool PassesFolderType(const ua::uaReferenceDescription& aRef, int32_t aFolderType) {
  // A value of 2 keeps only variables, 1 keeps only non-variables, and any other value keeps
  // everything.
  if (aFolderType == 2) return IsVariable(aRef);
  if (aFolderType == 1) return !IsVariable(aRef);
  return true;
}

std::string BrowseNameText(const ua::uaReferenceDescription& aRef) {
  return aRef.BrowseName ? aRef.BrowseName->Name : std::string();
}

// Release is best effort. Errors are swallowed, which keeps the noexcept promise, so it can be
// called while a loop is being abandoned.
void ReleasePoint(ua::TVaroUAClient& aClient, const ByteArray& aPoint) noexcept {
  try {
    ua::uaBrowseNext release(&aClient);
    release.Request->ReleaseContinuationPoints = true;
    release.Request->ContinuationPoints.push_back(aPoint);
    release.RunSync();
  } catch (...) {
    // The point times out on the server in any case.
  }
}

}  // namespace

bool MatchesMask(std::string_view aName, std::string_view aMask) {
  // Iterative glob with one back-tracking point for the last '*'.
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  // Example: "abcd" against "a*d". 'a' matches, and '*' saves starM 1 and starN 1. 'd' then fails
  // against 'b' and against 'c', each time retrying one name character later, and finally matches
  // 'd'. Letters compare ASCII case-insensitively.
  while (n < aName.size()) {
    if (m < aMask.size() && (aMask[m] == '?' || (aMask[m] != '*' && same(aMask[m], aName[n])))) {
      ++n;
      ++m;
    } else if (m < aMask.size() && aMask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < aMask.size() && aMask[m] == '*') ++m;
  // Trailing stars match nothing, so "ab" matches "ab**". An empty mask matches only an empty
  // name.
  return m == aMask.size();
}

bool IsFolderReference(int64_t r) {
  // -1 is not in this set, so a reference of non-numeric or foreign type is never a folder
  // reference.
  return r == 35 || r == 45 || r == 47 || r == 48 || r > 56;
}

int32_t BrowseKind(int32_t aNodeClass, int64_t aTypeDefinition, int64_t aReferenceType) {
  // Only node classes 1 and 2 look at the type definition or reference type; unlisted classes give
  // 0. Example: class 2 with type definition kPropertyType gives 5, and any other class-2 node
  // gives 3 or 2 depending on IsFolderReference.
  switch (aNodeClass) {
    case 1:
      return aTypeDefinition == kFolderType ? 0 : 1;
    case 2:
      if (aTypeDefinition == kPropertyType) return 5;
      return IsFolderReference(aReferenceType) ? 3 : 2;
    case 4:
      return 4;
    case 8:
      return 7;
    case 16:
      return 9;
    case 32:
      return 8;
    case 64:
      return 6;
    case 128:
      return 10;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------

TVaroUADABrowser::TVaroUADABrowser(std::shared_ptr<TVaroUADAConnection> aConnection)
    : fConnection(std::move(aConnection)) {}

ua::TVaroUAClient& TVaroUADABrowser::Client() const {
  // Requires a non-null connection, since every server call in this class goes through it.
  return fConnection->uaClient();
}

void TVaroUADABrowser::GetCurrentPath(const std::string& Delimiter, std::string& Path) {
  Path.clear();
  // Each stored ancestor name is followed by the delimiter. After moving from the root into A and
  // then into B, the list holds the root and A, so "/" gives the path "/A/B".
  for (const TVaroBrowseItem& f : FFolderList) Path += f.Name + Delimiter;
  Path += FCurrentFolder.Name;
}

void TVaroUADABrowser::SetFilter(int32_t FolderType, int32_t AccessRights, int32_t DataType,
                                 const std::string& Filter) {
  // FChanged is raised only when some value differs; it is never lowered here.
  if (FolderType != FiFolderType || AccessRights != FiAccessRights || DataType != FiDataType ||
      Filter != FiFilter)
    FChanged = true;
  FiFolderType = FolderType;
  FiAccessRights = AccessRights;
  FiDataType = DataType;
  FiFilter = Filter;
}

bool TVaroUADABrowser::BrowseFolder(const TVaroBrowseItem& aFolder, TVaroBrowseItems& aInto) {
  ua::TVaroUAClient& client = Client();
  // An item without a node id stands for the root that the connection reports.
  const std::string start = aFolder.NodeId.empty() ? fConnection->BrowseRoot() : aFolder.NodeId;
  ua::uaBrowse call(&client);
  call.Request->View->Timestamp = {};
  call.Request->View->ViewVersion = 0;
  call.Request->RequestedMaxReferencesPerNode = kBrowseMaxReferences;
  auto d = std::make_unique<ua::uaBrowseDescription>();
  d->NodeId = std::make_unique<ua::uaNodeId>(ua::uaParseNodeId(start));
  // The request browses with direction 0, no node-class mask and subtypes included. Filtering
  // happens locally on the references that come back.
  d->BrowseDirection = std::make_unique<ua::uaBrowseDirection>(0);
  d->IncludeSubtypes = true;
  d->NodeClassMask = 0;
  d->ResultMask = ua::uaBrowseResultAll;
  call.Request->NodesToBrowse.push_back(std::move(d));
  call.RunSync();
  // The first reason the list lacks entries the server holds; the entries that came stay.
  auto incomplete = [&aInto](std::string aWhy) {
    if (aInto.Incomplete.empty()) aInto.Incomplete = std::move(aWhy);
  };
  auto statusText = [](ua::uaStatusCode aCode) {
    std::string text = ua::Statuscodes::ToString(aCode);
    if (!text.empty() && text.back() != '.') text += '.';
    return "The server did not list everything: " + text;
  };
  // With no response nothing was added, so the reason is recorded and false is returned.
  if (!call.Response) {
    incomplete("The server did not answer the browse.");
    return false;
  }

  std::set<std::string> added;
  bool full = false;
  auto take = [&](const ua::uaReferenceDescription& ref) {
    // Once the bound is reached, full stays set and every later reference is ignored. BrowseFolder
    // then reports the bound as the reason.
    if (!ref.NodeId || full) return;
    if (aInto.Count() >= kMaxBrowseEntries) {
      full = true;
      return;
    }
    std::string key = TargetKey(*ref.NodeId);
    // A target already listed in this browse is skipped, even when a different reference reaches
    // it.
    if (!added.insert(key).second) return;
    const int64_t refType = NumericNs0(ref.ReferenceTypeId.get());
    TVaroBrowseItem& item = aInto.Add();
    item.NodeId = key;
    item.Name = ref.DisplayName ? ref.DisplayName->Text : std::string();
    const std::string browseName = BrowseNameText(ref);
    // The item name falls back to the display name when the browse name is empty.
    item.SetItemName(browseName.empty() ? item.Name : browseName);
    item.ItemPath.clear();
    const int32_t nodeClass = ref.NodeClass ? ref.NodeClass->Value : 0;
    item.IsItem = nodeClass == kNodeClassVariable || nodeClass == kNodeClassDataType;
    // HasChilds is set for every entry, whatever its node class.
    item.HasChilds = true;
    item.IsFolder = IsFolderReference(refType);
    item.Kind = BrowseKind(nodeClass, NumericNs0(ref.TypeDefinition.get()), refType);
  };
  auto nameOk = [&](const ua::uaReferenceDescription& ref) {
    return FiFilter.empty() || MatchesMask(BrowseNameText(ref), FiFilter);
  };

  // One node was browsed: one result, and at most one continuation point to follow.
  const auto& results = call.Response->Results;
  // A result count other than one is recorded as incomplete, but a first result, if present, is
  // still used.
  bool ok = results.size() == 1;
  if (!ok)
    incomplete(Format("The server answered the browse of one folder with %zu results.", results.size()));
  ByteArray point;
  if (!results.empty() && results[0]) {
    auto& result = *results[0];
    if (result.StatusCode != 0) {
      ok = false;
      incomplete(statusText(result.StatusCode));
    }
    for (auto& ref : result.References) {
      if (!ref) continue;
      // On the first page a reference must be forward, of a taken reference type, and pass both
      // the folder-type and name filters.
      if (TakenReferenceType(NumericNs0(ref->ReferenceTypeId.get())) && ref->IsForward &&
          PassesFolderType(*ref, FiFolderType) && nameOk(*ref))
        take(*ref);
    }
    // An empty point means the server has no further pages.
    point = std::move(result.ContinuationPoint);
  }
  // BrowseNext, bounded: a server that hands out continuation points forever, pages without
  // references, or more references than a browse keeps, does not keep the browser in a loop.
  {
    int pages = 0, empty = 0;
    while (!point.empty()) {
      if (++pages > kMaxBrowsePages || empty >= kMaxEmptyBrowsePages || full) {
        // Every stop here releases the held point, because no further BrowseNext will use it.
        ReleasePoint(client, point);
        ok = false;
        if (!full) {
          // pages counts the first answer and the continued ones taken.
          incomplete(Format("The server kept sending %spages: the list stops after %d of them.",
                            empty >= kMaxEmptyBrowsePages ? "empty " : "", pages));
        }
        break;
      }
      ua::uaBrowseNext next(&client);
      next.Request->ReleaseContinuationPoints = false;
      next.Request->ContinuationPoints.push_back(point);
      next.RunSync();
      // The point is cleared once it has been sent. Only a point from this answer keeps the loop
      // going, so a missing response ends the loop with nothing held.
      point.clear();
      if (!next.Response) {
        ok = false;
        incomplete("The server did not answer a continued browse.");
        break;
      }
      size_t refs = 0;
      const auto& page = next.Response->Results;
      if (page.size() != 1) {
        ok = false;
        incomplete(Format("The server answered a continued browse with %zu results.", page.size()));
      }
      if (!page.empty() && page[0]) {
        auto& result = *page[0];
        if (result.StatusCode != 0) {
          ok = false;
          incomplete(statusText(result.StatusCode));
        }
        for (auto& ref : result.References) {
          if (!ref) continue;
          ++refs;
          // Continued pages are filtered by folder type and name only.
          if (PassesFolderType(*ref, FiFolderType) && nameOk(*ref)) take(*ref);
        }
        point = std::move(result.ContinuationPoint);
      }
      // empty counts consecutive pages with no references and resets on any page that brings at
      // least one.
      empty = refs == 0 ? empty + 1 : 0;
    }
  }
  // The bound is what the user most needs to know of a list that reached it.
  if (full) aInto.Incomplete = Format("Only the first %zu entries are listed.", kMaxBrowseEntries);
  // Returns false for any incomplete listing, including a server error on a single page. The
  // entries gathered so far stay in aInto.
  return ok && !full;
}

bool TVaroUADABrowser::Browse(bool Flat) {
  if (FBrowseItems == nullptr) throw core::EOPCBrowserException("first call method SetBrowseList");
  if (!Flat) {
    // The non-flat browse lists FWantFolder and then makes it current, even when the browse
    // returned false.
    FBrowseItems->Clear();
    const bool ok = BrowseFolder(FWantFolder, *FBrowseItems);
    FCurrentFolder = FWantFolder;
    return ok;
  }
  TVaroBrowseItems collected;
  {
    // The walk moves the browser down and up the tree; it ends where it began, also when a
    // folder below fails it part-way: the next browse lists the folder the user is in.
    struct Restore {
      TVaroUADABrowser& b;
      std::string filter = b.FiFilter;
      TVaroBrowseItem current = b.FCurrentFolder;
      TVaroBrowseItem want = b.FWantFolder;
      std::vector<TVaroBrowseItem> folders = b.FFolderList;
      bool changed = b.FChanged;
      ~Restore() {
        b.FiFilter = std::move(filter);
        b.FCurrentFolder = std::move(current);
        b.FWantFolder = std::move(want);
        b.FFolderList = std::move(folders);
        b.FChanged = changed;
      }
    } const restore{*this};
    // The name filter is cleared for the walk, so BrowseFolder does not drop folders whose names
    // fail it. The saved filter is applied to item ids inside CollectFlat instead.
    FiFilter.clear();
    std::set<std::string> visited;
    // The starting folder counts as visited, so a cycle leading back to it is not descended again.
    if (!FCurrentFolder.NodeId.empty()) visited.insert(FCurrentFolder.NodeId);
    CollectFlat(collected, restore.filter, visited, 0);
  }
  // Reaching the bound counts as incomplete even when no folder reported a reason.
  const bool complete = collected.Count() < kMaxBrowseEntries;
  if (!complete && collected.Incomplete.empty())
    collected.Incomplete = Format("Only the first %zu entries are listed.", kMaxBrowseEntries);
  FBrowseItems->Clear();
  FBrowseItems->Assign(collected);
  FBrowseItems->Incomplete = std::move(collected.Incomplete);
  // This runs after the Restore destructor has put the old flag back, so a flat browse always
  // marks the list as changed.
  FChanged = true;
  return complete;
}

void TVaroUADABrowser::CollectFlat(TVaroBrowseItems& aInto, const std::string& aFilter,
                                   std::set<std::string>& aVisited, int aDepth) {
  TVaroBrowseItems level;
  // Browses the current folder, which MoveDown has just set when this call is recursive.
  FWantFolder = FCurrentFolder;
  BrowseFolder(FWantFolder, level);
  // What one folder lacks, the whole list lacks.
  if (aInto.Incomplete.empty() && !level.Incomplete.empty()) {
    aInto.Incomplete =
        FCurrentFolder.Name.empty() ? level.Incomplete : FCurrentFolder.Name + ": " + level.Incomplete;
  }
  for (const auto& entry : level) {
    if (aInto.Count() >= kMaxBrowseEntries) return;
    const TVaroBrowseItem& e = *entry;
    // An entry may be both an item and a folder. In that case it is listed and also descended.
    if (e.IsItem && (aFilter.empty() || MatchesMask(e.ItemId(), aFilter))) aInto.Add() = e;
    if (!e.IsFolder) continue;
    if (aDepth >= kMaxFlatBrowseDepth) {
      if (aInto.Incomplete.empty())
        aInto.Incomplete = Format("Folders more than %d levels down are not listed.", kMaxFlatBrowseDepth);
      continue;
    }
    // Every node is descended once; an address space may reach a folder again through a
    // cycle of folder-like references.
    if (!aVisited.insert(e.NodeId).second) continue;
    // MoveDown fails on an empty node id or on a folder whose node class cannot be read. The
    // browser then stays where it is, and the walk goes on with the next entry.
    if (!MoveDown(e)) {
      if (aInto.Incomplete.empty()) aInto.Incomplete = e.Name + ": the server does not let it be browsed.";
      continue;
    }
    CollectFlat(aInto, aFilter, aVisited, aDepth + 1);
    // Returns to the folder being listed, so FCurrentFolder matches this level again before the
    // next entry.
    Moveup();
  }
}

bool TVaroUADABrowser::Readable(const TVaroBrowseItem& aFolder) {
  try {
    // The node-class read serves as a probe of whether the node can be accessed; any exception
    // counts as not readable.
    std::unique_ptr<ua::uaDataValue> dv =
        Client().ReadNodeAttribute(aFolder.NodeId, ua::attrNodeClass, kTimestampsNeither);
    // The node is readable only when a value came back and both top bits of its status are clear.
    return dv && (dv->StatusCode & 0xC0000000u) == 0;
  } catch (...) {
    return false;
  }
}

bool TVaroUADABrowser::MoveDown(const TVaroBrowseItem& Folder) {
  if (Folder.NodeId.empty()) return false;
  // A folder that cannot be entered leaves the browser where it was: the next Browse lists
  // the current folder, not the one refused.
  if (!Readable(Folder)) return false;
  FWantFolder = Folder;
  FChanged = true;
  // The old current folder is pushed so Moveup can return to it.
  FFolderList.push_back(FCurrentFolder);
  FCurrentFolder = FWantFolder;
  return true;
}

bool TVaroUADABrowser::Moveto(const TVaroBrowseItem& Folder) {
  // A matching name and item name count as already being there. Only FWantFolder is updated, no
  // read is made, and FChanged stays as it was.
  if (Folder.Name == FCurrentFolder.Name && Folder.ItemName() == FCurrentFolder.ItemName()) {
    FWantFolder = Folder;
    return true;
  }
  if (!Readable(Folder)) return false;
  FWantFolder = Folder;
  FChanged = true;
  // Moveto clears the history, so a Moveup right after it returns false.
  FFolderList.clear();
  FCurrentFolder = FWantFolder;
  return true;
}

bool TVaroUADABrowser::MovetoRoot() {
  // FChanged is raised only when leaving a named folder. Moving to the root from the root leaves
  // the flag as it was.
  if (!FCurrentFolder.Name.empty()) FChanged = true;
  FCurrentFolder = TVaroBrowseItem();
  FWantFolder = FCurrentFolder;
  FFolderList.clear();
  return true;
}

bool TVaroUADABrowser::Moveup() {
  // A folder is known by its node id: a server may send one without any name.
  if (FCurrentFolder.NodeId.empty() || FFolderList.empty()) return false;
  FWantFolder = FFolderList.back();
  FFolderList.pop_back();
  FCurrentFolder = FWantFolder;
  // When the restored folder is the root, any remaining history is dropped.
  if (FCurrentFolder.NodeId.empty()) FFolderList.clear();
  FChanged = true;
  return true;
}

// ---------------------------------------------------------------------------------------

void tVaroUAServerBrowser::Execute(core::tVaroServerSet, const std::string& Computer,
                                   const std::string& Proxy, int32_t,
                                   const core::tVaroAddServerEvent& AddServerEvent) {
  // Without a callback, nothing is queried.
  if (!AddServerEvent) return;
  ua::TVaroUAClient client;
  client.SetUrl(Computer);
  client.SetProxy(Proxy);
  client.SetSessionLess(true);
  // The guard is declared before SetActive(true), so the client is deactivated on every exit,
  // including a throw from SetActive or from the call. Errors raised while deactivating are
  // swallowed.
  struct Deactivate {
    ua::TVaroUAClient& c;
    ~Deactivate() {
      try {
        c.SetActive(false);
      } catch (...) {
      }
    }
  } deactivate{client};
  client.SetActive(true);
  ua::uaFindServers call(&client);
  call.Request->EndpointUrl = Computer;
  call.RunSync();
  if (!call.Response) return;
  for (const auto& server : call.Response->Servers) {
    if (!server || !server->ApplicationType) continue;
    const int32_t type = server->ApplicationType->Value;
    // Only application types 0 and 2 are reported.
    if (type != 0 && type != 2) continue;
    const std::string caption = server->ApplicationName ? server->ApplicationName->Text : std::string();
    for (const std::string& url : server->DiscoveryUrls) {
      // Each discovery URL containing "opc.tcp", in any letter case, raises its own event, so one
      // server may be reported several times.
      if (ToLowerAscii(url).find("opc.tcp") == std::string::npos) continue;
      AddServerEvent(caption, server->ApplicationUri, url, core::ServerKind(core::svr_UA));
    }
  }
}

}  // namespace varo::ualink
