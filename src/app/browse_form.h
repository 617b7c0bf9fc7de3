// SPDX-License-Identifier: GPL-3.0-or-later
// The browse screen: walks a connected server's address space one level at a time with the
// client's browser. Opened from the groups screen in selection mode, each entry has a check
// box and "Ok" hands the ticked items' ids back in OPCItemIds.
#pragma once

#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QStringList>
#include <vector>

#include "app/core_form.h"
#include "app/server_data.h"

namespace varo::app {

class TBrowseForm : public TCoreForm {
  Q_OBJECT
 public:
  explicit TBrowseForm(QWidget* parent);
  ~TBrowseForm() override;

  // Opens the browse list of SItem's server at the browser's current position. CanSelect:
  // the entries can be ticked and "Ok" returns their item ids in OPCItemIds (the caller's
  // Ok callback reads them).
  void ShowBrowseDlg(TServerItem* SItem, bool CanSelect);
  // The server is being deleted or edited: its entries go, and a server at another address,
  // or a new one at the same, is not taken for it.
  void ForgetServer(const TOPCDAServer* aServer);

  TOPCDAServer* OPCServer = nullptr;
  // The item ids chosen with "Ok", in list order.
  QStringList OPCItemIds;
  bool fCanSelect = false;
  QPixmap BMPFolder;
  QPixmap BMPItem;
  QPixmap BMPIFolder;

  QLabel* LPath;
  // Why the shown list lacks entries the server holds; hidden when it is complete.
  QLabel* LIncomplete;
  QListWidget* ListView;
  QToolButton* bUp;
  QToolButton* bDown;
  QToolButton* bProp;
  QToolButton* bWrite;
  QMenu* PopupMenu1;
  QAction* MenuUp;
  QAction* MenuDown;
  QAction* MenuProp;
  QAction* MenuWrite;
  QAction* MenuOk;

  // Refills the list from the server's current position.
  void FillList();
  void bUpClick();
  void bDownClick();
  void bPropClick();
  void bWriteClick();
  void MenuOkClick();

  // The item id of the selected entry (empty when none or not connected).
  QString SelectedItemId() const;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  bool Connected() const;
  // The entry of a list row (a copy of what the browser returned), or null.
  const core::TVaroBrowseItem* Entry(const QListWidgetItem* aRow) const;
  const core::TVaroBrowseItem* SelectedEntry() const;
  // Runs aMove on the browser (may be empty), browses the new position and shows it.
  // Moves the browser with aMove (none: stays; it returns whether the browser moved) and lists
  // where it is, in the background. When the list cannot be had, the screen keeps what it
  // showed, and aUndo takes a moved browser back to the folder shown.
  void BrowseAndShow(std::function<bool(core::TVaroBrowser&)> aMove,
                     std::function<void(core::TVaroBrowser&)> aUndo = nullptr);
  void ShowEntries();

  std::vector<core::TVaroBrowseItem> fEntries;
  QIcon fIcons[3];  // folder, item, folder and item
  QString fPath;
  QString fIncomplete;  // why the shown list lacks entries; empty when complete
};

}  // namespace varo::app
