// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: the list of configured servers with connect, disconnect, add, edit,
// delete, browse, item monitoring, status and "Save && Exit".
#pragma once

#include <QCoreApplication>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <filesystem>
#include <memory>
#include <set>

#include "app/core_form.h"
#include "app/server_data.h"

namespace varo::app {

class TOPCUAExplorer : public TCoreForm {
  Q_OBJECT
 public:
  // Loads aDataFile (or starts with the default servers when it does not exist).
  TOPCUAExplorer(QWidget* parent, const QString& aDataFile);
  ~TOPCUAExplorer() override;

  TOPCExplorerData& ServerData() { return *fServerData; }
  const std::filesystem::path& DataFileName() const { return fDataFileName; }

  QListWidget* ListBoxServers;
  QToolButton* bConnect;
  QToolButton* bDisconnect;
  QToolButton* bBrowse;
  QToolButton* bProp;
  QMenu* PopupServer;
  QAction* MenuServerAdd;
  QAction* MenuServerEdit;
  QAction* MenuServerDel;
  QAction* MenuServerConnect;
  QAction* MenuServerStatus;
  QAction* MenuServerBrowse;
  QAction* MenuServerItems;
  QAction* MenuServerDisconnect;
  QAction* MenuSaveData;

  // The selected server entry, or null.
  TServerItem* SelectedServer() const;
  // The list entry of a server entry, or null.
  QListWidgetItem* ListItemOf(const TServerItem* aItem) const;
  // 1 connect, 0 disconnect, 3 toggle.
  void ServerConnect(int aMode);
  // Whether connect or disconnect work for the server is under way.
  bool Busy(const TServerItem* aItem) const { return fBusy.count(aItem) != 0; }
  void RefreshIcons();
  // Closes every server and ends the event loop (the answer Yes to "Exit Program ?").
  void ExitProgram();
  // Ends the event loop; the tests replace it.
  std::function<void()> OnQuit = [] { QCoreApplication::quit(); };

  void MenuServerAddClick();
  void MenuServerEditClick();
  void MenuServerDelClick();
  void MenuServerConnectClick() { ServerConnect(1); }
  void MenuServerDisconnectClick();
  void MenuServerStatusClick();
  void MenuServerBrowseClick();
  void MenuServerItemsClick();
  void MenuSaveDataClick();
  void bBackClick() override { MenuSaveDataClick(); }
  void bInfoClick() override;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void StartUp();
  void FillList();
  QListWidgetItem* AddListItem(TServerItem& aItem);
  void UpdateListItem(QListWidgetItem* aEntry, const TServerItem& aItem);
  void PlaceWindow();
  void ApplyServerDialog(TCoreForm* Sender);
  void DeleteEntry(TServerItem* aItem);
  void HookEvents(TOPCDAServer& aServer);

  std::unique_ptr<TOPCExplorerData> fServerData;
  std::filesystem::path fDataFileName;
  QPixmap fBMPConnect;
  QPixmap fBMPDisConnect;
  std::set<const TServerItem*> fBusy;
};

}  // namespace varo::app
