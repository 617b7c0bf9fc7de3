// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/browse_form.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QScroller>
#include <QVBoxLayout>

#include "app/item_prop_form.h"
#include "app/screens.h"
#include "app/write_form.h"
#include "core/varo_browser.h"

namespace varo::app {

namespace {
// The index of a row's entry in fEntries (-1: the row shows no entry).
constexpr int kEntryRole = Qt::UserRole;
}  // namespace

TBrowseForm::TBrowseForm(QWidget* parent) : TCoreForm(parent) {
  setWindowTitle("Add Items");
  HeaderLabel->setText("Browse Items");
  BMPFolder = LoadResourceBitmap("FOLDER");
  BMPItem = LoadResourceBitmap("ITEM");
  BMPIFolder = LoadResourceBitmap("FOLDERITEM");
  // The icons keep their colours on the selected entry.
  int n = 0;
  // Fills fIcons[0..2] in the order folder, item, folder-and-item. ShowEntries picks icons by
  // these indices.
  for (const QPixmap* p : {&BMPFolder, &BMPItem, &BMPIFolder}) {
    fIcons[n] = QIcon(*p);
    fIcons[n++].addPixmap(*p, QIcon::Selected);
  }

  auto* panel = new QFrame(Content());
  panel->setObjectName("PathPanel");
  panel->setStyleSheet("#PathPanel { background: #e8eef5; border-bottom: 1px solid #c8c8c8; }");
  auto* pl = new QHBoxLayout(panel);
  pl->setContentsMargins(8, 0, 8, 0);
  LPath = new QLabel("Root", panel);
  LPath->setObjectName("LPath");
  LPath->setTextFormat(Qt::PlainText);  // browse names come from the server
  LPath->setMinimumHeight(44);
  LPath->setStyleSheet("font-size: 12pt; color: #1f4e79;");
  LPath->setToolTip("One level up");
  // The filter makes the path label act as an "up" button (see eventFilter).
  LPath->installEventFilter(this);
  pl->addWidget(LPath, 1);

  LIncomplete = new QLabel(Content());
  LIncomplete->setObjectName("LIncomplete");
  LIncomplete->setTextFormat(Qt::PlainText);  // the reason may carry the server's text
  LIncomplete->setWordWrap(true);
  LIncomplete->setStyleSheet(
      "#LIncomplete { background: #fff4ce; color: #5c4400; border-bottom: 1px solid #e0c060; padding: 8px; "
      "font-size: 11pt; }");
  LIncomplete->hide();

  ListView = new QListWidget(Content());
  ListView->setObjectName("ListView");
  ListView->setIconSize(QSize(40, 40));
  ListView->setUniformItemSizes(true);
  ListView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  ListView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ListView->setStyleSheet(
      "QListWidget { font-size: 12pt; } QListWidget::item { min-height: 48px; "
      "border-bottom: 1px solid #e4e4e4; } QListWidget::item:selected { background: #d6e6f5; color: black; } "
      "QListWidget::indicator { width: 28px; height: 28px; }");
  QScroller::grabGesture(ListView->viewport(), QScroller::TouchGesture);
  // A double click descends like the Down button. On an entry that is not a folder it does
  // nothing.
  connect(ListView, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem*) { bDownClick(); });

  auto* l = new QVBoxLayout(Content());
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(panel);
  l->addWidget(LIncomplete);
  l->addWidget(ListView, 1);

  bWrite = AddFooterButton("compose", "Item Write");
  bProp = AddFooterButton("details", "Item Properties");
  bDown = AddFooterButton("down", "Move Down");
  bUp = AddFooterButton("up", "Move up");
  bWrite->setObjectName("bWrite");
  bProp->setObjectName("bProp");
  bDown->setObjectName("bDown");
  bUp->setObjectName("bUp");
  connect(bUp, &QToolButton::clicked, this, [this] { bUpClick(); });
  connect(bDown, &QToolButton::clicked, this, [this] { bDownClick(); });
  connect(bProp, &QToolButton::clicked, this, [this] { bPropClick(); });
  connect(bWrite, &QToolButton::clicked, this, [this] { bWriteClick(); });

  PopupMenu1 = new QMenu(this);
  MenuUp = PopupMenu1->addAction("Move up");
  MenuDown = PopupMenu1->addAction("Move Down");
  MenuProp = PopupMenu1->addAction("Item Properties");
  MenuWrite = PopupMenu1->addAction("Item Write");
  MenuOk = PopupMenu1->addAction("Ok");
  connect(MenuUp, &QAction::triggered, this, [this] { bUpClick(); });
  connect(MenuDown, &QAction::triggered, this, [this] { bDownClick(); });
  connect(MenuProp, &QAction::triggered, this, [this] { bPropClick(); });
  connect(MenuWrite, &QAction::triggered, this, [this] { bWriteClick(); });
  connect(MenuOk, &QAction::triggered, this, [this] { MenuOkClick(); });
  AddPopup("Browse Items", PopupMenu1);
}

TBrowseForm::~TBrowseForm() = default;

// Only a left-button release on LPath is consumed. Returning true keeps the label from handling
// it, and every other event goes on to the base filter.
bool TBrowseForm::eventFilter(QObject* o, QEvent* e) {
  // A tap on the path goes one level up.
  if (o == LPath && e->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
    bUpClick();
    return true;
  }
  return TCoreForm::eventFilter(o, e);
}

// Every browse action checks this before it dereferences OPCServer.
bool TBrowseForm::Connected() const {
  return OPCServer && OPCServer->Active();
}

// Reopening the same server shows its last listing at once, and FillList then refreshes it in the
// background. A different server starts empty. OPCItemIds is cleared on every opening, so an
// earlier choice is never returned again.
void TBrowseForm::ShowBrowseDlg(TServerItem* SItem, bool CanSelect) {
  TOPCDAServer* server = SItem ? &SItem->Server() : nullptr;
  // Entries of another server never stay behind (a failed browse keeps the list).
  if (server != OPCServer) {
    fEntries.clear();
    fPath.clear();
    fIncomplete.clear();
  }
  OPCServer = server;
  OPCItemIds.clear();
  fCanSelect = CanSelect;
  ShowMenuItem(MenuOk, CanSelect);
  ShowEntries();
  FillList();
}

// Rows carry an index into fEntries, not a pointer. The "not connected" row stores -1, and any
// index outside the current fEntries fails the range check and yields null.
const core::TVaroBrowseItem* TBrowseForm::Entry(const QListWidgetItem* aRow) const {
  if (!aRow) return nullptr;
  bool ok = false;
  const int i = aRow->data(kEntryRole).toInt(&ok);
  if (!ok || i < 0 || static_cast<std::size_t>(i) >= fEntries.size()) return nullptr;
  return &fEntries[static_cast<std::size_t>(i)];
}

const core::TVaroBrowseItem* TBrowseForm::SelectedEntry() const {
  return Entry(ListView->currentItem());
}

QString TBrowseForm::SelectedItemId() const {
  const core::TVaroBrowseItem* e = SelectedEntry();
  return e ? QString::fromStdString(e->ItemId()) : QString();
}

// Acts only on the server being shown. Setting OPCServer to null keeps later Connected() calls off
// the object. A browse still running is discarded, because its completion finds OPCServer changed.
void TBrowseForm::ForgetServer(const TOPCDAServer* aServer) {
  if (aServer != OPCServer) return;
  OPCServer = nullptr;
  fEntries.clear();
  fPath.clear();
  fIncomplete.clear();
  ListView->clear();
  LIncomplete->hide();
}

// Without a connection, the list shows one placeholder row with index -1 and no check box, and the
// path resets to Root. Otherwise it lists the browser's current position without moving.
void TBrowseForm::FillList() {
  if (!Connected()) {
    fEntries.clear();
    fIncomplete.clear();
    LIncomplete->hide();
    ListView->clear();
    auto* row = new QListWidgetItem("not connected", ListView);
    row->setData(kEntryRole, -1);
    row->setFlags(Qt::ItemIsEnabled);  // no check box
    LPath->setText("Root");
    return;
  }
  BrowseAndShow(nullptr);
}

void TBrowseForm::BrowseAndShow(std::function<bool(core::TVaroBrowser&)> aMove,
                                std::function<void(core::TVaroBrowser&)> aUndo) {
  // The background work captures the server pointer, not the form. Its results go into shared_ptrs
  // held by both lambdas, so they outlive this call.
  TOPCDAServer* server = OPCServer;
  auto entries = std::make_shared<std::vector<core::TVaroBrowseItem>>();
  auto path = std::make_shared<std::string>();
  auto incomplete = std::make_shared<std::string>();
  // The browser asks the server; that runs on the background thread while the wait
  // indicator shows. On an error the list keeps what it showed.
  QPointer<TBrowseForm> self = this;
  _WaitFor(
      "Browse...",
      [server, entries, path, incomplete, move = std::move(aMove), undo = std::move(aUndo)] {
        core::TVaroBrowser& b = server->Browser();
        // move runs outside the try. If it throws (a refused MoveDown), the browser has not moved
        // and nothing is undone; the exception still reaches _WaitFor as an error.
        const bool moved = move && move(b);
        try {
          *path = b.GetCurrentPath("/");
          b.SetAccessRights(0);
          b.Browse(false);
        } catch (...) {
          // Otherwise the next step would start from a folder the screen does not show.
          if (moved && undo) {
            try {
              undo(b);
            } catch (...) {
            }
          }
          // Rethrowing hands the error to _WaitFor, so the completion sees a non-empty error and
          // the old list stays.
          throw;
        }
        // The entries are copied out of the browser on the background thread. The screen only ever
        // reads its own copies.
        entries->reserve(b.Items().Count());
        for (const auto& e : b.Items()) entries->push_back(*e);
        *incomplete = b.Items().Incomplete;
      },
      [self, server, entries, path, incomplete](const std::string& error) {
        // Results are dropped if the form is gone, if it now shows another server or none, or if
        // the browse failed.
        if (!self || self->OPCServer != server || !error.empty()) return;
        self->fEntries = std::move(*entries);
        self->fPath = QString::fromStdString(*path);
        self->fIncomplete = QString::fromStdString(*incomplete);
        self->ShowEntries();
      });
}

void TBrowseForm::ShowEntries() {
  QString path = fPath;
  // A leading slash is added when missing: a path "Plant/Line1" shows as "Root/Plant/Line1", and
  // an empty path shows "Root".
  if (!path.isEmpty() && !path.startsWith('/')) path.prepend('/');
  LPath->setText("Root" + path);
  // Repainting is off while the rows are rebuilt and is turned back on at the end.
  ListView->setUpdatesEnabled(false);
  ListView->clear();
  ListView->clearSelection();
  // A list the server did not give in full says so above its entries.
  LIncomplete->setText("Incomplete list: " + fIncomplete);
  LIncomplete->setVisible(!fIncomplete.isEmpty());
  for (std::size_t i = 0; i < fEntries.size(); ++i) {
    const core::TVaroBrowseItem& e = fEntries[i];
    // A node without a display name shows its browse name or id rather than an empty row.
    const std::string& text = !e.Name.empty() ? e.Name : !e.ItemName().empty() ? e.ItemName() : e.ItemId();
    auto* row = new QListWidgetItem(QString::fromStdString(text), ListView);
    row->setData(kEntryRole, static_cast<int>(i));
    // An entry that is not an item gets the folder icon. An item that is also a folder gets the
    // folder-and-item icon; any other item gets the item icon.
    row->setIcon(!e.IsItem ? fIcons[0] : e.IsFolder ? fIcons[2] : fIcons[1]);
    row->setToolTip(PlainToolTip(QString::fromStdString(e.ItemId())));
    row->setSizeHint(QSize(0, 48));
    // Check boxes appear only in selection mode; otherwise the checkable flag is cleared.
    if (fCanSelect) {
      row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
      row->setCheckState(Qt::Unchecked);
    } else {
      row->setFlags(row->flags() & ~Qt::ItemIsUserCheckable);
    }
  }
  // Selecting the first row gives Down, Properties and Write something to act on without a tap.
  if (ListView->count() > 0) ListView->setCurrentRow(0);
  ListView->setUpdatesEnabled(true);
}

void TBrowseForm::bUpClick() {
  if (!Connected()) return;
  // At the root there is nothing above.
  const core::TVaroBrowseItem* at = OPCServer->Browser().CurrentPosition();
  if (!at || at->Name.empty()) return;
  // The undo gets a copy of the folder being left, because it runs later on the background thread.
  // It moves back down into that folder if the level above cannot be listed.
  BrowseAndShow([](core::TVaroBrowser& b) { return b.Moveup(); },
                [folder = *at](core::TVaroBrowser& b) { b.MoveDown(&folder); });
}

void TBrowseForm::bDownClick() {
  if (!Connected()) return;
  const core::TVaroBrowseItem* e = SelectedEntry();
  // Only folders can be entered. If the new folder cannot be listed, the undo moves back up.
  if (!e || !e->IsFolder) return;
  BrowseAndShow(
      [folder = *e](core::TVaroBrowser& b) {
        // Refused, the browser stays where it is: say so rather than list the same folder.
        if (!b.MoveDown(&folder))
          throw core::EOPCBrowserException(folder.Name + ": the server does not let it be browsed.");
        return true;
      },
      [](core::TVaroBrowser& b) { b.Moveup(); });
}

void TBrowseForm::bPropClick() {
  const QString id = SelectedItemId();
  if (id.isEmpty()) return;
  // The screen's slot is passed by reference, so ShowNewForm can set the form before it is used.
  TItemPropForm*& form = Screens().ItemPropForm;
  ShowNewForm(form, nullptr);
  form->ShowProperties(OPCServer, id.toStdString());
}

void TBrowseForm::bWriteClick() {
  const QString id = SelectedItemId();
  if (id.isEmpty()) return;
  // The write screen gets the selected id, with null as its second argument.
  TWriteForm*& form = Screens().WriteForm;
  ShowNewForm(form, nullptr);
  form->WriteItem(OPCServer, nullptr, id.toStdString());
}

void TBrowseForm::MenuOkClick() {
  if (!fCanSelect) return;
  // Every row is walked in list order. Rows without an entry, such as the placeholder, are
  // skipped. The list is cleared first, so a second Ok does not append again.
  OPCItemIds.clear();
  for (int i = 0; i < ListView->count(); ++i) {
    const QListWidgetItem* row = ListView->item(i);
    const core::TVaroBrowseItem* e = Entry(row);
    // A ticked folder that is no item adds nothing.
    if (e && e->IsItem && row->checkState() == Qt::Checked)
      OPCItemIds.append(QString::fromStdString(e->ItemId()));
  }
  // Leaves with true even when nothing was ticked, and OPCItemIds is then empty.
  BackToParentForm(true);
}

}  // namespace varo::app
