// SPDX-License-Identifier: MPL-2.0
// varo-ua browse URL [NODEID]: the forward references of the node (default ns=0;i=85), all
// of them (BrowseNext follows the server's continuation points).
// Line: node id, browse name, display name, node class, separated by tabs; tabs, line breaks,
// backslashes and NULs in the names are escaped (\t, \n, ...).
// varo-ua browse URL [ITEMID] on an XML-DA server: the elements of the branch (default the
// root). Line: item id, name (escaped as above), "Folder", "Item" or "Item Folder" (an item
// with children). A folder the server lists only in part (a refused folder, a failed
// continuation page, a bound of the pages or entries) prints what came and fails with the reason.
#include <cstdio>

#include "commands.h"
#include "core/varo_intf.h"
#include "da_session.h"
#include "output_text.h"
#include "platform/error.h"
#include "ua/client/ua_client_services.h"
#include "ua_session.h"

namespace {

const char* KindText(const varo::core::TVaroBrowseItem& aEntry) {
  if (aEntry.IsItem && aEntry.IsFolder) return "Item Folder";
  return aEntry.IsItem ? "Item" : "Folder";
}

int BrowseXmlDa(varo::tool::Args& a) {
  varo::tool::DaSession session(a, a.positional[0]);
  session.Connect();
  auto connection = session.Client().OPCConnection();
  if (!connection) throw varo::EVaroError("Not connected to server");
  auto browser = connection->CreateBrowser();
  varo::core::TVaroBrowseItems entries;
  browser->SetBrowseList(&entries);
  browser->MovetoRoot();
  if (a.positional.size() == 2) {
    varo::core::TVaroBrowseItem branch;
    branch.SetItemName(a.positional[1]);
    branch.Name = a.positional[1];
    if (!browser->Moveto(branch)) throw varo::EVaroError("cannot browse " + a.positional[1]);
  }
  // Browse's result only says whether the folder was read again (Moveto may have read it
  // already); the list says whether it is complete.
  browser->Browse(false);
  browser->SetBrowseList(nullptr);
  for (const auto& e : entries) {
    std::printf("%s\t%s\t%s\n", e->ItemId().c_str(), varo::tool::EscapedText(e->Name).c_str(), KindText(*e));
  }
  std::fflush(stdout);
  browser.reset();
  connection.reset();
  session.Close();
  // What came is printed; a listing the server cut short still fails the command.
  if (!entries.Incomplete.empty()) {
    const std::string folder = a.positional.size() == 2 ? a.positional[1] : "the root";
    throw varo::EVaroError("cannot list all of " + folder + ": " + entries.Incomplete);
  }
  return 0;
}

int Browse(varo::tool::Args& a) {
  if (a.positional.empty() || a.positional.size() > 2)
    throw varo::tool::UsageError{"browse needs URL [NODEID]"};
  if (varo::tool::IsXmlDaUrl(a.positional[0])) return BrowseXmlDa(a);
  const varo::ua::uaNodeId node = a.positional.size() == 2 ? varo::ua::uaParseNodeId(a.positional[1])
                                                           : varo::ua::uaNodeId(varo::ua::uaObjectsFolder, 0);
  auto client = varo::tool::ConnectClient(a, a.positional[0], false);
  for (const auto& r : varo::ua::BrowseAll(*client, node)) {
    if (!r->IsForward) continue;
    std::printf("%s\t%s\t%s\t%s\n", r->NodeId ? r->NodeId->ToString().c_str() : "",
                r->BrowseName ? varo::tool::EscapedText(r->BrowseName->ToString()).c_str() : "",
                r->DisplayName ? varo::tool::EscapedText(r->DisplayName->Text).c_str() : "",
                varo::tool::NodeClassName(r->NodeClass ? r->NodeClass->Value : 0).c_str());
  }
  varo::tool::CloseClient(*client);
  return 0;
}

varo::tool::VaroCommand cmd{"browse", "browse URL [NODEID]",
                            "forward references (default ns=0;i=85): node id, browse name, display name, "
                            "node class; XML-DA: browse URL [ITEMID]: item id, name, kind",
                            Browse};

}  // namespace
