// SPDX-License-Identifier: MPL-2.0
// Browsing an OPC UA address space through the protocol-neutral browser interface
// (TVaroUADABrowser), and finding servers at a discovery endpoint (tVaroUAServerBrowser).
// Main thread only; every call blocks on synchronous UA calls.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/varo_intf.h"
#include "ua/client/ua_client.h"
#include "ua/client/ua_client_services.h"

namespace varo::ualink {

class TVaroUADAConnection;

// References asked for per node.
inline constexpr uint32_t kBrowseMaxReferences = 10000;
using core::kMaxBrowseEntries;
using core::kMaxBrowsePages;
using core::kMaxEmptyBrowsePages;
using core::kMaxFlatBrowseDepth;
// The toolkit's browse bound is also the client's for one node's references.
static_assert(kMaxBrowseEntries == ua::kMaxBrowseReferences);

// The file-name mask match of the name filter: * any sequence, ? one character, letters
// without regard to case.
bool MatchesMask(std::string_view aName, std::string_view aMask);
// Kind of a browse entry from the target's node class, its type definition and the
// reference type (numeric namespace-0 ids; -1 for any other).
int32_t BrowseKind(int32_t aNodeClass, int64_t aTypeDefinition, int64_t aReferenceType);
// Organizes, HasSubtype, HasComponent, HasNotifier and every namespace-0 type above 56.
bool IsFolderReference(int64_t aReferenceType);

class TVaroUADABrowser : public core::IVaroBrowser {
 public:
  explicit TVaroUADABrowser(std::shared_ptr<TVaroUADAConnection> aConnection);

  int32_t GetOrganization() override { return 1; }
  bool MoveDown(const core::TVaroBrowseItem& Folder) override;
  bool Moveto(const core::TVaroBrowseItem& Folder) override;
  bool MovetoRoot() override;
  bool Moveup() override;
  core::TVaroBrowseItem* GetCurrentPosition() override { return &FCurrentFolder; }
  void GetCurrentPath(const std::string& Delimiter, std::string& Path) override;
  void SetFilter(int32_t FolderType, int32_t AccessRights, int32_t DataType,
                 const std::string& Filter) override;
  bool Browse(bool Flat) override;
  void SetBrowseList(core::TVaroBrowseItems* BrowseList) override { FBrowseItems = BrowseList; }

  bool Changed() const { return FChanged; }

 private:
  ua::TVaroUAClient& Client() const;
  // Browses one folder into aInto; false when a result had a bad status or the browse was
  // cut short.
  bool BrowseFolder(const core::TVaroBrowseItem& aFolder, core::TVaroBrowseItems& aInto);
  bool Readable(const core::TVaroBrowseItem& aFolder);
  void CollectFlat(core::TVaroBrowseItems& aInto, const std::string& aFilter, std::set<std::string>& aVisited,
                   int aDepth);

  std::shared_ptr<TVaroUADAConnection> fConnection;
  int32_t FiAccessRights = 0;
  int32_t FiDataType = 0;
  std::string FiFilter;
  int32_t FiFolderType = 3;
  core::TVaroBrowseItem FCurrentFolder;
  core::TVaroBrowseItem FWantFolder;
  std::vector<core::TVaroBrowseItem> FFolderList;
  core::TVaroBrowseItems* FBrowseItems = nullptr;
  bool FChanged = true;
};

class tVaroUAServerBrowser : public core::IVaroServerBrowser {
 public:
  void Execute(core::tVaroServerSet Servertype, const std::string& Computer, const std::string& Proxy,
               int32_t Options, const core::tVaroAddServerEvent& AddServerEvent) override;
};

}  // namespace varo::ualink
