// SPDX-License-Identifier: GPL-3.0-or-later
// The groups screen: one tab per group of a connected server, a grid of the shown group's
// items with live values and qualities, the group's active switch and statistics; and the
// group editor (name, update rate, dead band, XML-DA wait and hold time).
#pragma once

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QDateTime>
#include <QHash>
#include <QLineEdit>
#include <QMenu>
#include <QStringList>
#include <QTabBar>
#include <QTableView>
#include <vector>

#include "app/core_form.h"
#include "app/server_data.h"

namespace varo::app {

// The items of one group as table rows: "Item Name", "Value", "Q". The model keeps the
// texts of every row and reads an item record only in Reset and ItemsChanged (GUI thread,
// while no background work holds the clients); painting never touches an item, so a row
// can never show a freed item.
class TItemTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { colItemId = 0, colVal = 1, colQ = 2, kColumns = 3 };
  explicit TItemTableModel(QObject* parent) : QAbstractTableModel(parent) {}

  // Shows aGroup's items (none with null).
  void Reset(core::TVaroGroup* aGroup);
  core::TVaroGroup* Group() const { return fGroup; }
  // The item of a row, or null.
  core::TVaroItem* Item(int aRow) const;
  // Takes the new value and quality of the listed items and tells the views with one
  // dataChanged over the rows from the first to the last of them. Items not shown are
  // ignored.
  void ItemsChanged(const core::TVaroItemList& aList);
  // Removes the row of an item that is about to be deleted from the group.
  void RemoveItemRow(const core::TVaroItem* aItem);
  // The row of an item, or -1.
  int RowOf(const core::TVaroItem* aItem) const { return fIndex.value(aItem, -1); }
  // Tab-separated text of the rows, one line each (tabs and line breaks inside a cell
  // become blanks).
  QString RowsAsText(const QList<int>& aRows) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  struct TRow {
    core::TVaroItem* item;
    QString name;
    QString value;
    QString quality;
  };
  static void ReadItem(TRow& aRow);
  void IndexRows();

  core::TVaroGroup* fGroup = nullptr;
  std::vector<TRow> fRows;
  QHash<const core::TVaroItem*, int> fIndex;
};

class TGroupsForm : public TCoreForm {
  Q_OBJECT
 public:
  explicit TGroupsForm(QWidget* parent);
  ~TGroupsForm() override;

  // Entry point from the main window.
  void ShowGroups(TServerItem* ServerItem);
  // Rebuilds the tabs from the server's groups and shows the active tab's group.
  void OnGroupsUpdate();
  // Shows aGroup's items (none with null).
  void ShowGroup(core::TVaroGroup* aGroup);
  // Adds the item ids to the shown group (the browse screen's Ok) with the wait indicator.
  void AddItemIds(const QStringList& aItemIds);
  // The statistics text of the info button.
  QString StatisticsText() const;
  // The selected rows as tab-separated text; CopyRows puts it on the clipboard.
  QString SelectedRowsText() const;
  void CopyRows();

  void MenuAddGroupClick();
  void MenuDeleteGroupClick();
  void MenuEditGroupClick();
  void MenuAddItemsClick();
  void MenuDeleteItemsClick();
  void MenuItemChartClick();
  void MenuItemWriteClick();
  void MenuItemPropClick();
  void ItemGridDoubleClick();
  void cIsActiveChange();
  void bUpClick();
  void bDownClick();
  void bInfoClick() override;
  void BackToParentForm(bool Ok) override;

  // The selected row's item, or null.
  core::TVaroItem* SelectedItem() const;

  TServerItem* fServerItem = nullptr;
  core::TVaroGroup* fActualGroup = nullptr;
  int fDatachanges = 0;
  QDateTime fStartDataChange;
  bool fChangeActive = true;

  QTabBar* TabGroups;
  QTableView* ItemGrid;
  TItemTableModel* ItemModel;
  QCheckBox* cIsActive;
  QToolButton* bUp;
  QToolButton* bDown;
  QToolButton* bProp;
  QMenu* PopupMenu1;
  QAction* MenuAddGroup;
  QAction* MenuDeleteGroup;
  QAction* MenuEditGroup;
  QAction* MenuAddItems;
  QAction* MenuDeleteItems;
  QAction* MenuItemChart;
  QAction* MenuItemWrite;
  QAction* MenuItemProp;
  QAction* MenuCopy;

  // The group shown on tab aIndex; null for none.
  core::TVaroGroup* TabGroup(int aIndex) const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void OnDatachange(core::TVaroItemList& aList);
  void TabChanged(int aIndex);
  void SetGridOpacity();
  void FitColumns();
  void SelectRow(int aRow);
  void ForgetChartItems(const core::TVaroGroup* aGroup, const core::TVaroItem* aItem);
  bool Connected() const;
};

class TGroupEditForm : public TCoreForm {
  Q_OBJECT
 public:
  explicit TGroupEditForm(QWidget* parent);

  // Add mode: the first free "MyGroup<n>" and the defaults.
  void AddGroup(TServerItem* ServerItem);
  // Edit mode for the group of that name ("group not found" and back when there is none).
  void EditGroup(TServerItem* ServerItem, const QString& Groupname);

  // Checks every field, then adds or changes the group and returns with Ok; a field that is
  // not a number is reported and nothing is changed.
  void MenuOkClick();
  void MenuCancelClick() { BackToParentForm(false); }

  int fMode = 0;  // 0 add, 1 edit
  QString fShownDeadBand;  // the dead band as EditGroup showed it
  TServerItem* fServerItem = nullptr;

  QLineEdit* eGroupName;
  QLineEdit* eUpdateRate;
  QLineEdit* eDeadBand;
  QLineEdit* eWaitTime;
  QLineEdit* eHoldTime;
  QMenu* PopupMenu1;
  QAction* MenuOk;
  QAction* MenuCancel;
};

}  // namespace varo::app
