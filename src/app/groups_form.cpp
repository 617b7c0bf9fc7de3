// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/groups_form.h"

#include "app/browse_form.h"
#include "app/item_prop_form.h"

#include <QApplication>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QScroller>
#include <QShortcut>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/chart_form.h"
#include "app/main_window.h"
#include "app/screens.h"
#include "app/write_form.h"
#include "platform/error.h"

namespace varo::app {

using core::TVaroGroup;
using core::TVaroItem;
using core::TVaroItemList;

namespace {

// Fixed width in pixels of the quality column; FitColumns gives the rest of the viewport width to
// the name and value columns.
constexpr int kQColumnWidth = 63;

// Turns tabs and line breaks into spaces so each copied row stays one line of three tab-separated
// cells. For example, a value "a\tb" becomes "a b" instead of opening a fourth column.
QString Cell(QString aText) {
  for (QChar& c : aText) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return aText;
}

// The browse screen in selection mode; the ticked items go into the shown group.
void OpenBrowseForSelection(TGroupsForm* aForm, TServerItem* aServer) {
  // The Ok callback runs later, after the browse screen closes. The QPointer reads null if this
  // screen was destroyed by then, so the callback then does nothing.
  QPointer<TGroupsForm> self = aForm;
  // ShowNewForm creates the browse screen on first use, so the ShowBrowseDlg call below must come
  // after it. The callback takes the ticked ids from the browse screen, which is passed as the
  // sender.
  aForm->ShowNewForm(Screens().BrowseForm, [self](TCoreForm* s) {
    if (self) self->AddItemIds(static_cast<TBrowseForm*>(s)->OPCItemIds);
  });
  // Screens().BrowseForm is set only by the ShowNewForm call above, so the order of these two
  // calls matters.
  Screens().BrowseForm->ShowBrowseDlg(aServer, true);
}

void OpenItemProperties(TGroupsForm* aForm, TOPCDAServer* aServer, const std::string& aItemId) {
  // No Ok callback: the properties screen changes nothing this screen shows. It is opened first so
  // that ItemPropForm exists before ShowProperties.
  aForm->ShowNewForm(Screens().ItemPropForm, nullptr);
  Screens().ItemPropForm->ShowProperties(aServer, aItemId);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TItemTableModel

void TItemTableModel::ReadItem(TRow& aRow) {
  // Caches the display texts so data() never calls into the item while painting. The name is read
  // only here, in Reset; ItemsChanged refreshes only the value and the quality.
  aRow.name = QString::fromStdString(aRow.item->GetItemName());
  aRow.value = QString::fromStdString(aRow.item->ValueStr());
  aRow.quality = QString::fromStdString(aRow.item->QualityAsString());
}

// Rebuilds the map from each item pointer to its row position. It must run after every change to
// fRows, since an erase shifts the positions of all later rows.
void TItemTableModel::IndexRows() {
  fIndex.clear();
  fIndex.reserve(static_cast<qsizetype>(fRows.size()));
  for (std::size_t i = 0; i < fRows.size(); ++i) fIndex.insert(fRows[i].item, static_cast<int>(i));
}

void TItemTableModel::Reset(TVaroGroup* aGroup) {
  // Between beginResetModel and endResetModel the views drop all rows. A null group leaves the
  // table empty; a group with 3 items gives rows 0 to 2.
  beginResetModel();
  fGroup = aGroup;
  fRows.clear();
  if (aGroup) {
    fRows.reserve(aGroup->OPCItems().Count());
    for (const auto& item : aGroup->OPCItems()) {
      fRows.push_back(TRow{item.get(), {}, {}, {}});
      ReadItem(fRows.back());
    }
  }
  IndexRows();
  endResetModel();
}

TVaroItem* TItemTableModel::Item(int aRow) const {
  // Out-of-range rows, including -1, give null, so callers with a stale row number get no item.
  if (aRow < 0 || aRow >= static_cast<int>(fRows.size())) return nullptr;
  return fRows[static_cast<std::size_t>(aRow)].item;
}

// Only items that still have a row are refreshed; others (RowOf below 0) are skipped. One
// dataChanged covers the span from the lowest to the highest changed row, so changes at rows 2 and
// 7 signal rows 2 to 7.
void TItemTableModel::ItemsChanged(const TVaroItemList& aList) {
  int first = std::numeric_limits<int>::max();
  int last = -1;
  for (TVaroItem* item : aList) {
    const int row = RowOf(item);
    if (row < 0) continue;
    TRow& r = fRows[static_cast<std::size_t>(row)];
    r.value = QString::fromStdString(item->ValueStr());
    r.quality = QString::fromStdString(item->QualityAsString());
    first = std::min(first, row);
    last = std::max(last, row);
  }
  // No item of the list is shown: no signal is sent.
  if (last < 0) return;
  // The span runs from the value column to the quality column; the name column never changes here.
  emit dataChanged(index(first, colVal), index(last, colQ), {Qt::DisplayRole});
}

void TItemTableModel::RemoveItemRow(const TVaroItem* aItem) {
  const int row = RowOf(aItem);
  if (row < 0) return;
  // The map is rebuilt before endRemoveRows, so RowOf matches the new row order as soon as views
  // react.
  beginRemoveRows(QModelIndex(), row, row);
  fRows.erase(fRows.begin() + row);
  IndexRows();
  endRemoveRows();
}

// Each row gives "name\tvalue\tquality\n", and rows out of range are skipped. An empty list gives
// an empty string, which CopyRows treats as nothing to copy.
QString TItemTableModel::RowsAsText(const QList<int>& aRows) const {
  QString out;
  for (int row : aRows) {
    if (row < 0 || row >= static_cast<int>(fRows.size())) continue;
    const TRow& r = fRows[static_cast<std::size_t>(row)];
    out += Cell(r.name) + '\t' + Cell(r.value) + '\t' + Cell(r.quality) + '\n';
  }
  return out;
}

int TItemTableModel::rowCount(const QModelIndex& parent) const {
  // A flat table: only the invisible root has rows.
  return parent.isValid() ? 0 : static_cast<int>(fRows.size());
}

int TItemTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant TItemTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(fRows.size())) return {};
  // The tooltip carries the same text as the cell, passed through PlainToolTip because item texts
  // come from the server.
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  const TRow& r = fRows[static_cast<std::size_t>(index.row())];
  QString text;
  switch (index.column()) {
    case colItemId:
      text = r.name;
      break;
    case colVal:
      text = r.value;
      break;
    case colQ:
      text = r.quality;
      break;
    default:
      return {};
  }
  return role == Qt::ToolTipRole ? PlainToolTip(text) : text;
}

QVariant TItemTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Only column titles are given; the vertical header is hidden in the constructor.
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case colItemId:
      return QString("Item Name");
    case colVal:
      return QString("Value");
    case colQ:
      return QString("Q");
    default:
      return {};
  }
}

// ---------------------------------------------------------------------------------------
// TGroupsForm

TGroupsForm::TGroupsForm(QWidget* parent) : TCoreForm(parent) {
  setWindowTitle("OPC Groups");
  HeaderLabel->setText("Groups & Items");

  // The model's parent is the form, so it lives as long as the screen.
  ItemModel = new TItemTableModel(this);
  ItemGrid = new QTableView(Content());
  ItemGrid->setObjectName("ItemGrid");
  ItemGrid->setModel(ItemModel);
  // The grid is read-only. Whole rows are selected, and extended selection lets several rows go to
  // Copy Rows.
  ItemGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ItemGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
  ItemGrid->setSelectionMode(QAbstractItemView::ExtendedSelection);
  ItemGrid->setAlternatingRowColors(true);
  ItemGrid->setWordWrap(false);
  ItemGrid->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  ItemGrid->verticalHeader()->hide();
  ItemGrid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // A fixed row height of 32 pixels, which together with per-pixel scrolling gives smooth touch
  // scrolling.
  ItemGrid->verticalHeader()->setDefaultSectionSize(32);
  ItemGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  ItemGrid->horizontalHeader()->setHighlightSections(false);
  ItemGrid->setColumnWidth(TItemTableModel::colQ, kQColumnWidth);
  ItemGrid->setStyleSheet("QTableView { selection-background-color: #d6e6f5; selection-color: black; }");
  // Touch dragging on the viewport scrolls the grid kinetically.
  QScroller::grabGesture(ItemGrid->viewport(), QScroller::TouchGesture);
  // Resize events of the viewport reach eventFilter, which refits the columns whenever the
  // viewport width changes, for example when a scroll bar appears.
  ItemGrid->viewport()->installEventFilter(this);
  connect(ItemGrid, &QTableView::doubleClicked, this, [this] { ItemGridDoubleClick(); });
  // A widget shortcut: the copy key fires only while the grid has focus.
  auto* copy = new QShortcut(QKeySequence::Copy, ItemGrid, nullptr, nullptr, Qt::WidgetShortcut);
  connect(copy, &QShortcut::activated, this, [this] { CopyRows(); });

  TabGroups = new QTabBar(Content());
  TabGroups->setObjectName("TabGroups");
  TabGroups->setExpanding(true);
  TabGroups->setDocumentMode(true);
  TabGroups->setUsesScrollButtons(true);
  TabGroups->setStyleSheet("QTabBar::tab { height: 49px; min-width: 80px; font-size: 12pt; }");
  TabGroups->setMinimumHeight(49);
  // currentChanged also fires while tabs are removed in code; TabChanged ignores it while
  // fChangeActive is false.
  connect(TabGroups, &QTabBar::currentChanged, this, [this](int i) { TabChanged(i); });

  auto* l = new QVBoxLayout(Content());
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  // The grid takes all extra height; the tab bar sits below it.
  l->addWidget(ItemGrid, 1);
  l->addWidget(TabGroups);

  cIsActive = new QCheckBox("Active");
  cIsActive->setObjectName("cIsActive");
  cIsActive->setStyleSheet(
      "QCheckBox { color: white; font-size: 14pt; spacing: 8px; }"
      " QCheckBox::indicator { width: 26px; height: 26px; }");
  cIsActive->setMinimumHeight(44);
  // Footer buttons are added right to left of the info button, so from left to right the footer
  // reads Active, Up, Down, Properties, Info.
  AddFooterWidget(cIsActive);
  bProp = AddFooterButton("props", "Item Properties");
  bDown = AddFooterButton("arrow-down", "Down");
  bUp = AddFooterButton("arrow-up", "Up");
  bProp->setObjectName("bProp");
  bDown->setObjectName("bDown");
  bUp->setObjectName("bUp");
  connect(bUp, &QToolButton::clicked, this, [this] { bUpClick(); });
  connect(bDown, &QToolButton::clicked, this, [this] { bDownClick(); });
  connect(bProp, &QToolButton::clicked, this, [this] { MenuItemPropClick(); });
  // toggled also fires when the box is set in code. ShowGroup and cIsActiveChange block the box's
  // signals while doing so, so only the user's clicks reach cIsActiveChange.
  connect(cIsActive, &QCheckBox::toggled, this, [this] { cIsActiveChange(); });

  PopupMenu1 = new QMenu(this);
  QMenu* group = PopupMenu1->addMenu("Group");
  MenuAddGroup = group->addAction("Add Group");
  MenuDeleteGroup = group->addAction("Delete Group");
  MenuEditGroup = group->addAction("Edit Group");
  group->addAction("Back");
  MenuAddItems = PopupMenu1->addAction("Add Items");
  MenuDeleteItems = PopupMenu1->addAction("Delete Items");
  QMenu* items = PopupMenu1->addMenu("Items");
  MenuItemChart = items->addAction("Item Chart");
  MenuItemWrite = items->addAction("Item Write");
  MenuItemProp = items->addAction("Item Properties");
  MenuCopy = items->addAction("Copy Rows");
  items->addAction("Back");
  // Connects an action's triggered signal to the given member function of this form.
  auto on = [this](QAction* a, void (TGroupsForm::*handler)()) {
    connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
  };
  on(MenuAddGroup, &TGroupsForm::MenuAddGroupClick);
  on(MenuDeleteGroup, &TGroupsForm::MenuDeleteGroupClick);
  on(MenuEditGroup, &TGroupsForm::MenuEditGroupClick);
  on(MenuAddItems, &TGroupsForm::MenuAddItemsClick);
  on(MenuDeleteItems, &TGroupsForm::MenuDeleteItemsClick);
  on(MenuItemChart, &TGroupsForm::MenuItemChartClick);
  on(MenuItemWrite, &TGroupsForm::MenuItemWriteClick);
  on(MenuItemProp, &TGroupsForm::MenuItemPropClick);
  on(MenuCopy, &TGroupsForm::CopyRows);
  // The side menu of this screen is built from PopupMenu1.
  AddPopup("Group && Items", PopupMenu1);
}

TGroupsForm::~TGroupsForm() = default;

bool TGroupsForm::Connected() const {
  // Gates both activating a group and showing the grid fully opaque.
  return fServerItem && fServerItem->Server().Active();
}

// Maps a tab index to its group. It gives null with no server, an index out of range (including -1
// when there are no tabs), or a group that is no longer in the list.
TVaroGroup* TGroupsForm::TabGroup(int aIndex) const {
  if (!fServerItem || aIndex < 0 || aIndex >= TabGroups->count()) return nullptr;
  // The tab keeps its group's client handle; a group removed meanwhile is not found.
  const qlonglong id = TabGroups->tabData(aIndex).toLongLong();
  return fServerItem->Server().OPCGroups().FindByID(id);
}

void TGroupsForm::ShowGroups(TServerItem* ServerItem) {
  // ShowGroup(nullptr) runs while fServerItem still is the previous server, so the data-change
  // callback of that server's shown group is cleared before the new server is set.
  ShowGroup(nullptr);
  fServerItem = ServerItem;
  // The statistics counters restart with each server.
  fDatachanges = 0;
  fStartDataChange = QDateTime::currentDateTimeUtc();
  // The server's default group is marked inactive.
  if (fServerItem) fServerItem->Server().OPCGroupDefault().IsActive = false;
  OnGroupsUpdate();
}

void TGroupsForm::OnGroupsUpdate() {
  // With fChangeActive false and the tab bar's signals blocked, no ShowGroup runs while the tabs
  // are rebuilt; the group is shown once, at the end.
  fChangeActive = false;
  const QSignalBlocker block(TabGroups);
  while (TabGroups->count() > 0) TabGroups->removeTab(0);
  if (fServerItem) {
    for (const auto& g : fServerItem->Server().OPCGroups()) {
      // A tab reads '&' as a mnemonic; doubled, it shows as itself.
      const int i = TabGroups->addTab(QString::fromStdString(g->Name()).replace('&', "&&"));
      // The tab stores the group's ID, not a pointer, so TabGroup finds the group anew each time.
      TabGroups->setTabData(i, QVariant::fromValue(static_cast<qlonglong>(g->ID())));
    }
  }
  // A tab is selected whenever there is one.
  if (TabGroups->count() > 0 && TabGroups->currentIndex() < 0) TabGroups->setCurrentIndex(0);
  fChangeActive = true;
  ShowGroup(TabGroup(TabGroups->currentIndex()));
}

void TGroupsForm::TabChanged(int aIndex) {
  if (!fChangeActive) return;
  ShowGroup(TabGroup(aIndex));
}

void TGroupsForm::ShowGroup(TVaroGroup* aGroup) {
  // Setting the box below must not run cIsActiveChange, which would switch the group's activation.
  const QSignalBlocker block(cIsActive);
  if (fActualGroup && fServerItem) {
    // The previous group may be gone already; only a group still in the list is touched.
    for (const auto& g : fServerItem->Server().OPCGroups()) {
      if (g.get() == fActualGroup) g->OnDatachange = nullptr;
    }
  }
  fActualGroup = aGroup;
  // The model reads the new group's items and discards rows of the previous one.
  ItemModel->Reset(aGroup);
  if (aGroup) {
    cIsActive->setChecked(aGroup->IsActive());
    QPointer<TGroupsForm> self = this;
    // The callback holds a QPointer, so a data change after the form is gone does nothing.
    aGroup->OnDatachange = [self](core::TVaroDAClient*, TVaroItemList& aList) {
      if (self) self->OnDatachange(aList);
    };
  } else {
    cIsActive->setChecked(false);
  }
  // The grid's opacity follows the new group. The first row is selected when there is one;
  // otherwise no row is current, so SelectedItem gives null.
  SetGridOpacity();
  ItemGrid->clearSelection();
  if (ItemModel->rowCount() > 0) {
    SelectRow(0);
  } else {
    ItemGrid->setCurrentIndex(QModelIndex());
  }
}

void TGroupsForm::SetGridOpacity() {
  // The grid is opaque only for an active group on a connected server; otherwise it is drawn at
  // half opacity.
  const bool opaque = fActualGroup && fActualGroup->IsActive() && Connected();
  if (opaque) {
    // Setting a null effect removes and deletes the installed one. A new effect is created only
    // when none is installed.
    ItemGrid->setGraphicsEffect(nullptr);
  } else if (!ItemGrid->graphicsEffect()) {
    auto* e = new QGraphicsOpacityEffect(ItemGrid);
    e->setOpacity(0.5);
    ItemGrid->setGraphicsEffect(e);
  }
}

void TGroupsForm::SelectRow(int aRow) {
  // Rows out of range are ignored, so callers may pass -1 or rowCount. After the last remaining
  // row is deleted, ItemGridDoubleClick passes min(row, -1) and nothing is selected.
  if (aRow < 0 || aRow >= ItemModel->rowCount()) return;
  const QModelIndex i = ItemModel->index(aRow, 0);
  ItemGrid->selectionModel()->setCurrentIndex(
      i, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  ItemGrid->scrollTo(i);
}

void TGroupsForm::OnDatachange(TVaroItemList& aList) {
  // Counts callbacks, not items, for the statistics rate.
  ++fDatachanges;
  ItemModel->ItemsChanged(aList);
  // Each changed item that the chart screen shows is added to the chart as a new value.
  if (TChartForm* chart = Screens().ChartForm; chart && chart->OPCItem()) {
    for (TVaroItem* item : aList) {
      if (item == chart->OPCItem()) chart->AddValue(item);
    }
  }
}

TVaroItem* TGroupsForm::SelectedItem() const {
  if (!fActualGroup) return nullptr;
  const QModelIndex i = ItemGrid->currentIndex();
  // A current index whose row is not selected, as after Ctrl-clicking it off, gives no item.
  if (!i.isValid() || !ItemGrid->selectionModel()->isRowSelected(i.row(), QModelIndex())) return nullptr;
  return ItemModel->Item(i.row());
}

void TGroupsForm::ForgetChartItems(const TVaroGroup* aGroup, const TVaroItem* aItem) {
  TChartForm* chart = Screens().ChartForm;
  if (!chart || !chart->OPCItem()) return;
  // The chart is cleared when it shows aItem or any item of aGroup; either argument may be null.
  if (chart->OPCItem() == aItem || (aGroup && chart->OPCItem()->Parent() == aGroup)) chart->Clear();
}

// ---------------------------------------------------------------------------------------
// Menu

void TGroupsForm::MenuAddGroupClick() {
  if (!fServerItem) return;
  QPointer<TGroupsForm> self = this;
  // The edit screen is shown first so that it exists before AddGroup. Ok rebuilds the tab list.
  ShowNewForm(Screens().GroupEditForm, [self](TCoreForm*) {
    if (self) self->OnGroupsUpdate();
  });
  Screens().GroupEditForm->AddGroup(fServerItem);
}

void TGroupsForm::MenuEditGroupClick() {
  if (!fServerItem || TabGroups->currentIndex() < 0) return;
  const TVaroGroup* group = TabGroup(TabGroups->currentIndex());
  if (!group) return;
  // The name is copied now, since the edit screen looks the group up by name.
  const QString name = QString::fromStdString(group->Name());
  QPointer<TGroupsForm> self = this;
  ShowNewForm(Screens().GroupEditForm, [self](TCoreForm*) {
    if (self) self->OnGroupsUpdate();
  });
  Screens().GroupEditForm->EditGroup(fServerItem, name);
}

void TGroupsForm::MenuDeleteGroupClick() {
  if (!fServerItem || TabGroups->currentIndex() < 0) return;
  QPointer<TGroupsForm> self = this;
  // The question is asynchronous. On Yes the current tab is read again, and the QPointer guards
  // against a destroyed form.
  IfYes("Delete selected group", [self] {
    if (!self || !self->fServerItem) return;
    const int tab = self->TabGroups->currentIndex();
    if (tab < 0) return;
    TVaroGroup* group = self->TabGroup(tab);
    // The callback is detached and the model emptied before the group is deleted, so no row points
    // at a deleted item.
    self->ShowGroup(nullptr);
    if (group) {
      self->ForgetChartItems(group, nullptr);
      self->fServerItem->Server().OPCGroups().Delete(group);
    }
    // removeTab moves the current index. fChangeActive stays false until the end, so TabChanged
    // shows no group midway; the single ShowGroup below shows the remaining one.
    self->fChangeActive = false;
    self->TabGroups->removeTab(tab);
    if (self->TabGroups->count() > 0) self->TabGroups->setCurrentIndex(0);
    self->fChangeActive = true;
    self->ShowGroup(self->TabGroup(self->TabGroups->currentIndex()));
  });
}

void TGroupsForm::MenuAddItemsClick() {
  // Covers both no server and a server without groups.
  if (!fServerItem || fServerItem->Server().OPCGroups().Count() == 0) {
    ShowMessage("First add a new group");
    return;
  }
  OpenBrowseForSelection(this, fServerItem);
}

void TGroupsForm::AddItemIds(const QStringList& aItemIds) {
  TVaroGroup* group = TabGroup(TabGroups->currentIndex());
  if (!group || aItemIds.isEmpty()) return;
  // The ids are copied into std::string on the GUI thread before the background work starts.
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(aItemIds.size()));
  for (const QString& id : aItemIds) ids.push_back(id.toStdString());
  // The model keeps its texts while the items change in the background.
  QPointer<TGroupsForm> self = this;
  _WaitFor(
      "Adding items...",
      [group, ids = std::move(ids)] {
        core::TVaroItems& items = group->OPCItems();
        // EndUpdate runs on both paths, so a failing AddItem does not leave the list updating. The
        // exception then reaches _WaitFor, which shows its message.
        items.BeginUpdate();
        try {
          for (const std::string& id : ids) items.AddItem(id);
          items.EndUpdate();
        } catch (...) {
          items.EndUpdate();
          throw;
        }
        // The ids are sent to the server in one call after all were added locally.
        items.OPCAddAllItems(true);
      },
      [self, group](const std::string&) {
        if (!self || !self->fServerItem) return;
        for (const auto& g : self->fServerItem->Server().OPCGroups()) {
          if (g.get() == group) self->ShowGroup(group);
        }
      });
}

void TGroupsForm::MenuDeleteItemsClick() {
  if (!fActualGroup) return;
  QPointer<TGroupsForm> self = this;
  TVaroGroup* group = fActualGroup;
  // The group is captured now, so a Yes given after switching tabs does nothing.
  IfYes("Delete all item?", [self, group] {
    if (!self || self->fActualGroup != group) return;
    self->ForgetChartItems(group, nullptr);
    // The rows are dropped before RemoveAll so none refers to a removed item. ShowGroup rebuilds
    // from what is left on both paths, and an exception still goes on.
    self->ItemModel->Reset(nullptr);
    try {
      group->OPCItems().RemoveAll();
    } catch (...) {
      self->ShowGroup(group);
      throw;
    }
    self->ShowGroup(group);
  });
}

void TGroupsForm::ItemGridDoubleClick() {
  if (!fActualGroup) return;
  QPointer<TGroupsForm> self = this;
  TVaroGroup* group = fActualGroup;
  // A double-click asks whether to delete the selected item; the group check makes a late Yes
  // after switching groups do nothing.
  IfYes("Delete Item?", [self, group] {
    if (!self || self->fActualGroup != group || group->OPCItems().Count() == 0) return;
    TVaroItem* item = self->SelectedItem();
    if (!item) return;
    self->ForgetChartItems(nullptr, item);
    // The row is read before removal so the next item takes the same place. Deleting row 4 of 10
    // selects the new row 4; deleting the last of 5 rows selects row 3.
    const int row = self->ItemModel->RowOf(item);
    self->ItemModel->RemoveItemRow(item);
    group->OPCItems().Delete(item);
    self->SelectRow(std::min(row, self->ItemModel->rowCount() - 1));
  });
}

void TGroupsForm::MenuItemChartClick() {
  TVaroItem* item = SelectedItem();
  if (!item) return;
  // The chart screen is shown before ShowChartValues so it exists on first use.
  ShowNewForm(Screens().ChartForm, nullptr);
  Screens().ChartForm->ShowChartValues(&fServerItem->Server(), item);
}

void TGroupsForm::MenuItemWriteClick() {
  TVaroItem* item = SelectedItem();
  if (!item) return;
  ShowNewForm(Screens().WriteForm, nullptr);
  // The write screen gets the server, the shown group and the selected item's id.
  Screens().WriteForm->WriteItem(&fServerItem->Server(), fActualGroup, item->ItemID);
}

void TGroupsForm::MenuItemPropClick() {
  TVaroItem* item = SelectedItem();
  if (!item) return;
  OpenItemProperties(this, &fServerItem->Server(), item->ItemID);
}

QString TGroupsForm::SelectedRowsText() const {
  QList<int> rows;
  // selectedRows lists rows in the order they were selected; sorting puts the clipboard text in
  // table order.
  for (const QModelIndex& i : ItemGrid->selectionModel()->selectedRows()) rows.append(i.row());
  std::sort(rows.begin(), rows.end());
  return ItemModel->RowsAsText(rows);
}

void TGroupsForm::CopyRows() {
  const QString text = SelectedRowsText();
  // With nothing selected the clipboard is left untouched.
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

// ---------------------------------------------------------------------------------------
// Footer

void TGroupsForm::cIsActiveChange() {
  if (!fActualGroup) return;
  const bool active = cIsActive->isChecked();
  // Deactivating needs no connection; only activating does.
  if (active && !Connected()) {
    {
      // Not activated: the box shows so.
      const QSignalBlocker block(cIsActive);
      cIsActive->setChecked(false);
    }
    ShowMessage("Not connected to OPC Server");
    return;
  }
  TVaroGroup* group = fActualGroup;
  QPointer<TGroupsForm> self = this;
  // SetIsActive runs on the background thread under the wait indicator; the group and the wanted
  // state are captured by value.
  _WaitFor(
      "Activate Group...", [group, active] { group->SetIsActive(active); },
      [self, group](const std::string&) {
        // The user may have switched groups meanwhile; only the group still shown updates the box.
        if (!self || self->fActualGroup != group) return;
        {
          // The box shows what the group is now (a failed activation leaves it inactive).
          const QSignalBlocker block(self->cIsActive);
          self->cIsActive->setChecked(group->IsActive());
        }
        self->SetGridOpacity();
        // The chart is cleared whenever the group ends up inactive or the server is not connected.
        if (!(group->IsActive() && self->Connected())) {
          if (TChartForm* chart = Screens().ChartForm) chart->Clear();
        }
      });
}

void TGroupsForm::bUpClick() {
  // At row 0, or with no current row (-1), nothing happens.
  const int row = ItemGrid->currentIndex().row();
  if (row > 0) SelectRow(row - 1);
}

void TGroupsForm::bDownClick() {
  const int row = ItemGrid->currentIndex().row();
  // Nothing happens at the last row or with no current row.
  if (row >= 0 && row + 1 < ItemModel->rowCount()) SelectRow(row + 1);
}

QString TGroupsForm::StatisticsText() const {
  // No group or no server gives an empty text; bInfoClick shows nothing without a group.
  if (!fActualGroup || !fServerItem) return {};
  const TOPCDAServer& s = fServerItem->Server();
  // msecsTo gives milliseconds. For example, 150 data changes in 60 seconds give a rate of 2.50.
  const double secs = fStartDataChange.msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0;
  // Right after opening no time has passed: no changes per second yet.
  const double rate = secs > 0 ? fDatachanges / secs : 0.0;
  QStringList lines;
  lines << "OPC Server : " + QString::fromStdString(s.Caption);
  lines << "Connected  : " + QString(s.Active() ? "true" : "false");
  lines << "Groupname  : " + QString::fromStdString(fActualGroup->Name());
  lines << "Is Active  : " + QString(fActualGroup->IsActive() ? "true" : "false");
  lines << "Item count : " + QString::number(fActualGroup->OPCItems().Count());
  lines << "Datachanges: " + QString::number(fDatachanges);
  lines << "Changes/sec: " + QString::asprintf("%.2f", rate);
  return lines.join('\n');
}

void TGroupsForm::bInfoClick() {
  if (!fActualGroup) return;
  // The statistics appear in an asynchronous message box.
  ShowMessage(StatisticsText());
}

void TGroupsForm::BackToParentForm(bool Ok) {
  // Back at the main window the server may be deleted; nothing of it stays referenced.
  if (ParentForm == Screens().OPCUAExplorer) {
    if (TChartForm* chart = Screens().ChartForm) chart->Clear();
    ShowGroup(nullptr);
  }
  // The base class returns to ParentForm and runs the Ok callback when Ok is set.
  TCoreForm::BackToParentForm(Ok);
}

void TGroupsForm::FitColumns() {
  // The two wide columns share what the "Q" column leaves.
  const int space = ItemGrid->viewport()->width() - ItemGrid->columnWidth(TItemTableModel::colQ);
  // Each column is at least 40 pixels, so a narrow viewport makes the table wider and it scrolls
  // sideways.
  const int half = std::max(40, space / 2);
  ItemGrid->setColumnWidth(TItemTableModel::colItemId, half);
  ItemGrid->setColumnWidth(TItemTableModel::colVal, std::max(40, space - half));
}

void TGroupsForm::resizeEvent(QResizeEvent* e) {
  // The base class lays out the menu first; the columns then follow the new viewport width.
  TCoreForm::resizeEvent(e);
  FitColumns();
}

bool TGroupsForm::eventFilter(QObject* o, QEvent* e) {
  // The event still goes on to the base filter.
  if (o == ItemGrid->viewport() && e->type() == QEvent::Resize) FitColumns();
  return TCoreForm::eventFilter(o, e);
}

// ---------------------------------------------------------------------------------------
// TGroupEditForm

namespace {

// Whole milliseconds; empty gives aDefault. Raises the conversion error for any other text.
int32_t IntField(const QLineEdit* aEdit, int32_t aDefault) {
  const QString t = aEdit->text().trimmed();
  if (t.isEmpty()) return aDefault;
  bool ok = false;
  // toInt accepts an optional sign and digits only, so "12.5" or "1e3" raise the conversion error.
  const int v = t.toInt(&ok);
  if (!ok) throw EConvertError("'" + t.toStdString() + "' is not a valid integer value");
  return v;
}

// A number in the user's locale (or with a period); empty gives 0.
float FloatField(const QLineEdit* aEdit) {
  const QString t = aEdit->text().trimmed();
  if (t.isEmpty()) return 0;
  bool ok = false;
  // The user's locale is tried first, as in "0,25" with a comma locale; the C locale then reads
  // "0.25".
  float v = QLocale().toFloat(t, &ok);
  if (!ok) v = QLocale::c().toFloat(t, &ok);
  // Qt reads "nan" and "inf" too; neither is a dead band, and a NaN could not be saved.
  if (!ok || !std::isfinite(v))
    throw EConvertError("'" + t.toStdString() + "' is not a valid floating point value");
  return v;
}

}  // namespace

TGroupEditForm::TGroupEditForm(QWidget* parent) : TCoreForm(parent) {
  setWindowTitle("Group Edit form");
  HeaderLabel->setText("Edit Group");

  // The fields go into a scroll box, so they stay reachable when the keyboard covers part of the
  // screen.
  QVBoxLayout* l = AddScrollBox();
  QWidget* box = l->parentWidget();
  // Each field is a label above a line edit; numeric fields ask for a numbers keyboard on touch
  // platforms.
  auto field = [&](const char* label, const char* name, const char* prompt, bool numeric) {
    l->addWidget(new QLabel(label, box));
    auto* e = new QLineEdit(box);
    e->setObjectName(name);
    e->setPlaceholderText(prompt);
    e->setClearButtonEnabled(true);
    e->setMinimumHeight(44);
    if (numeric) e->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    l->addWidget(e);
    return e;
  };
  eGroupName = field("Group name", "eGroupName", "<enter your own short name>", false);
  eUpdateRate = field("Update rate (msec)", "eUpdateRate", "<update rate in msecs, default= 1000>", true);
  eDeadBand = field("Dead band (%)", "eDeadBand", "<dead band in %, default= 0>", true);
  eWaitTime = field("Wait time (mesc)", "eWaitTime", "<Wait time in msec, default= 10000>", true);
  eHoldTime = field("Hold time (msec)", "eHoldTime", "<Hold time in msec, default= 0>", true);
  l->addStretch(1);

  PopupMenu1 = new QMenu(this);
  MenuOk = PopupMenu1->addAction("Ok");
  MenuCancel = PopupMenu1->addAction("Cancel");
  connect(MenuOk, &QAction::triggered, this, [this] { MenuOkClick(); });
  connect(MenuCancel, &QAction::triggered, this, [this] { MenuCancelClick(); });
  // The side menu holds only Ok and Cancel.
  AddPopup("Group && Items", PopupMenu1);
}

void TGroupEditForm::AddGroup(TServerItem* ServerItem) {
  // fMode 0 makes MenuOkClick add a group, and 1 makes it edit one.
  fMode = 0;
  fServerItem = ServerItem;
  const core::TVaroGroups& groups = ServerItem->Server().OPCGroups();
  QString name;
  // Takes the first unused name: with MyGroup1 and MyGroup2 present, the name is MyGroup3.
  for (int n = 1;; ++n) {
    name = QString("MyGroup%1").arg(n);
    if (!groups.GetOPCGroup(name.toStdString())) break;
  }
  eGroupName->setEnabled(true);
  eGroupName->setText(name);
  eUpdateRate->setText("1000");
  // Written in the locale's format so FloatField reads it back, for example "0,00".
  eDeadBand->setText(QLocale().toString(0.0, 'f', 2));
  eWaitTime->setText("0");
  eHoldTime->setText("0");
  eGroupName->setFocus();
}

void TGroupEditForm::EditGroup(TServerItem* ServerItem, const QString& Groupname) {
  // The name field is disabled because on Ok the group is found by its name.
  fMode = 1;
  fServerItem = ServerItem;
  TVaroGroup* g = ServerItem->Server().OPCGroups().GetOPCGroup(Groupname.toStdString());
  // A missing group returns to the groups screen without Ok, so nothing is rebuilt.
  if (!g) {
    ShowMessage("group not found");
    BackToParentForm(false);
    return;
  }
  eGroupName->setEnabled(false);
  eGroupName->setText(QString::fromStdString(g->Name()));
  eUpdateRate->setText(QString::number(g->UpdateRate()));
  eDeadBand->setText(QLocale().toString(static_cast<double>(g->DeadBand()), 'f', 2));
  // The text as shown is remembered so MenuOkClick can tell whether the user changed it.
  fShownDeadBand = eDeadBand->text();
  eWaitTime->setText(QString::number(g->XMLWaittime()));
  eHoldTime->setText(QString::number(g->XMLHoldtime()));
  eUpdateRate->setFocus();
}

void TGroupEditForm::MenuOkClick() {
  if (!fServerItem) return;
  const QString name = eGroupName->text().trimmed();
  if (name.isEmpty()) {
    ShowMessage("please enter group name");
    return;
  }
  // Every field is checked before the group is touched.
  const int32_t rate = IntField(eUpdateRate, 1000);
  const float deadBand = FloatField(eDeadBand);
  const int32_t wait = IntField(eWaitTime, 0);
  const int32_t hold = IntField(eHoldTime, 0);
  core::TVaroGroups& groups = fServerItem->Server().OPCGroups();
  TVaroGroup* g = nullptr;
  if (fMode == 0) {
    // In add mode the group returned by Add is edited.
    g = &groups.Add(name.toStdString());
  } else {
    g = groups.GetOPCGroup(name.toStdString());
  }
  if (!g) throw EVaroError("group name error");
  g->SetUpdateRate(rate);
  // The field shows two decimals: left as shown, it keeps the group's own value (0.004 would
  // otherwise become 0).
  if (fMode == 0 || eDeadBand->text() != fShownDeadBand) g->SetDeadBand(deadBand);
  g->SetXMLWaittime(wait);
  g->SetXMLHoldtime(hold);
  // Ok runs the groups screen's callback, which rebuilds its tabs.
  BackToParentForm(true);
}

}  // namespace varo::app
