// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/main_window.h"

#include <QApplication>
#include <QGestureEvent>
#include <QInputDialog>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QScroller>
#include <QStyledItemDelegate>
#include <QTapAndHoldGesture>
#include <QVBoxLayout>
#include <optional>
#include "app/about_form.h"

#include "app/add_server_form.h"
#include "app/browse_form.h"
#include "app/groups_form.h"
#include "app/qt_main_thread.h"
#include "app/screens.h"
#include "app/security_section.h"
#include "app/server_status_form.h"
#include "core/component_text.h"
#include "platform/error.h"

namespace varo::app {

namespace {

// Each list entry keeps its TServerItem pointer and its server-name line in these two custom data
// roles.
constexpr int kServerRole = Qt::UserRole;
constexpr int kDetailRole = Qt::UserRole + 1;

TServerItem* EntryServer(const QListWidgetItem* e) {
  // The server pointer is stored as a void* in the entry's data, so it is cast back here; a null
  // entry gives null.
  return e ? static_cast<TServerItem*>(e->data(kServerRole).value<void*>()) : nullptr;
}

// A server entry: the bitmap at the left, the caption centred, the server name below it.
class TServerDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Every entry is 56 pixels high and as wide as the view, which matches the uniform item sizes
  // set on the list.
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex&) const override {
    return QSize(o.rect.width(), 56);
  }
  // Drawing happens in the rect shrunk by 4 on each side. The 48x48 bitmap sits at the left, and
  // the text starts 52 pixels in. For a 56-pixel row, the bold caption fills the top 26 pixels of
  // the 48 and is elided at the right. The server name starts 24 pixels down, in a font at 0.85
  // size and the placeholder colour, and is elided in the middle.
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    QStyleOptionViewItem opt(o);
    initStyleOption(&opt, i);
    // Saving the painter here and restoring it at the end leaves its font and pen unchanged for
    // the view.
    p->save();
    if (opt.state & QStyle::State_Selected) p->fillRect(opt.rect, opt.palette.highlight());
    const QRect r = opt.rect.adjusted(4, 4, -4, -4);
    const QPixmap icon = i.data(Qt::DecorationRole).value<QPixmap>();
    if (!icon.isNull()) p->drawPixmap(QRect(r.left(), r.top(), 48, 48), icon);
    const QRect text = r.adjusted(52, 0, 0, 0);
    QFont f = opt.font;
    f.setBold(true);
    p->setFont(f);
    p->setPen(
        opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
    p->drawText(QRect(text.left(), text.top(), text.width(), text.height() / 2 + 2), Qt::AlignCenter,
                QFontMetrics(f).elidedText(i.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width()));
    QFont small = opt.font;
    small.setPointSizeF(small.pointSizeF() * 0.85);
    p->setFont(small);
    p->setPen(opt.palette.color(QPalette::PlaceholderText));
    p->drawText(
        QRect(text.left(), text.top() + text.height() / 2, text.width(), text.height() / 2), Qt::AlignCenter,
        QFontMetrics(small).elidedText(i.data(kDetailRole).toString(), Qt::ElideMiddle, text.width()));
    p->restore();
  }
};

}  // namespace

TOPCUAExplorer::TOPCUAExplorer(QWidget* parent, const QString& aDataFile) : TCoreForm(parent) {
  setWindowTitle("Varo UA Explorer");
  HeaderLabel->setText("Varo UA Explorer");

  ListBoxServers = new QListWidget(Content());
  ListBoxServers->setObjectName("ListBoxServers");
  ListBoxServers->setItemDelegate(new TServerDelegate(ListBoxServers));
  ListBoxServers->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  ListBoxServers->setUniformItemSizes(true);
  QScroller::grabGesture(ListBoxServers->viewport(), QScroller::TouchGesture);
  ListBoxServers->viewport()->grabGesture(Qt::TapAndHoldGesture);
  ListBoxServers->viewport()->installEventFilter(this);
  auto* l = new QVBoxLayout(Content());
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(ListBoxServers);
  connect(ListBoxServers, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem*) { ServerConnect(3); });

  bProp = AddFooterButton("escape", "Status");
  bBrowse = AddFooterButton("action", "Browse");
  bDisconnect = AddFooterButton("stop", "Disconnect");
  bConnect = AddFooterButton("play", "Connect");
  bProp->setObjectName("bProp");
  bBrowse->setObjectName("bBrowse");
  bDisconnect->setObjectName("bDisconnect");
  bConnect->setObjectName("bConnect");
  connect(bConnect, &QToolButton::clicked, this, [this] { MenuServerConnectClick(); });
  connect(bDisconnect, &QToolButton::clicked, this, [this] { MenuServerDisconnectClick(); });
  connect(bBrowse, &QToolButton::clicked, this, [this] { MenuServerBrowseClick(); });
  connect(bProp, &QToolButton::clicked, this, [this] { MenuServerStatusClick(); });

  PopupServer = new QMenu(this);
  // Each menu entry made by this helper calls the given member function on this form when it is
  // triggered.
  auto add = [this](const char* text, void (TOPCUAExplorer::*handler)()) {
    QAction* a = PopupServer->addAction(text);
    connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
    return a;
  };
  MenuServerAdd = add("Add", &TOPCUAExplorer::MenuServerAddClick);
  MenuServerEdit = add("Edit", &TOPCUAExplorer::MenuServerEditClick);
  MenuServerDel = add("Delete", &TOPCUAExplorer::MenuServerDelClick);
  MenuServerConnect = add("Connect", &TOPCUAExplorer::MenuServerConnectClick);
  MenuServerStatus = add("Status", &TOPCUAExplorer::MenuServerStatusClick);
  MenuServerBrowse = add("Browse", &TOPCUAExplorer::MenuServerBrowseClick);
  MenuServerItems = add("Monitor Items", &TOPCUAExplorer::MenuServerItemsClick);
  MenuServerDisconnect = add("Disconnect", &TOPCUAExplorer::MenuServerDisconnectClick);
  // The doubled ampersand shows one literal "&" instead of marking a shortcut key.
  MenuSaveData = add("Save && Exit", &TOPCUAExplorer::MenuSaveDataClick);

  // The bitmaps must be loaded before StartUp, because AddListItem puts them on every entry.
  fBMPConnect = LoadResourceBitmap("CONNECT");
  fBMPDisConnect = LoadResourceBitmap("DISCONNECT");
  AddPopup("Server", PopupServer);
  fServerData = std::make_unique<TOPCExplorerData>();
  fDataFileName = aDataFile.toStdString();
  // The halt handler ends through ExitProgram; the destructor clears it, so it never reaches a
  // destroyed form.
  SetHaltHandler([this] { ExitProgram(); });
  StartUp();
  PlaceWindow();
}

TOPCUAExplorer::~TOPCUAExplorer() {
  SetHaltHandler(nullptr);
  if (fServerData) fServerData->CloseAll();
}

bool TOPCUAExplorer::eventFilter(QObject* o, QEvent* e) {
  // A long tap on a server toggles its connection, as a double click does.
  if (o == ListBoxServers->viewport() && e->type() == QEvent::Gesture) {
    auto* g = static_cast<QGestureEvent*>(e);
    // gesture() gives null when the event carries no tap-and-hold gesture, and such events fall
    // through to the base filter. A tap-and-hold is accepted and consumed in every state, but only
    // its finished state acts.
    if (auto* hold = static_cast<QTapAndHoldGesture*>(g->gesture(Qt::TapAndHoldGesture))) {
      if (hold->state() == Qt::GestureFinished) {
        // The gesture position is global, so it is mapped into viewport coordinates for itemAt. A
        // hold that is not on an entry does nothing.
        const QPoint at = ListBoxServers->viewport()->mapFromGlobal(hold->position().toPoint());
        if (QListWidgetItem* item = ListBoxServers->itemAt(at)) {
          ListBoxServers->setCurrentItem(item);
          ServerConnect(3);
        }
      }
      g->accept(hold);
      return true;
    }
  }
  return TCoreForm::eventFilter(o, e);
}

// ---------------------------------------------------------------------------------------
// The list

TServerItem* TOPCUAExplorer::SelectedServer() const {
  return EntryServer(ListBoxServers->currentItem());
}

QListWidgetItem* TOPCUAExplorer::ListItemOf(const TServerItem* aItem) const {
  // This is a linear search by stored pointer. A null result tells callers that the server's entry
  // is gone, for example because it was deleted while work ran.
  for (int i = 0; i < ListBoxServers->count(); ++i) {
    if (EntryServer(ListBoxServers->item(i)) == aItem) return ListBoxServers->item(i);
  }
  return nullptr;
}

// This sets the caption and the server name; the icon is set by AddListItem and RefreshIcons.
void TOPCUAExplorer::UpdateListItem(QListWidgetItem* aEntry, const TServerItem& aItem) {
  aEntry->setText(QString::fromStdString(aItem.Server().Caption));
  aEntry->setData(kDetailRole, QString::fromStdString(aItem.Server().ServerName()));
  aEntry->setToolTip(PlainToolTip(QString::fromStdString(aItem.Server().ServerName())));
}

QListWidgetItem* TOPCUAExplorer::AddListItem(TServerItem& aItem) {
  auto* e = new QListWidgetItem(ListBoxServers);
  // The entry stores the address of aItem, so that server item must outlive the entry. DeleteEntry
  // removes the entry before it deletes the server.
  e->setData(kServerRole, QVariant::fromValue(static_cast<void*>(&aItem)));
  e->setData(Qt::DecorationRole, aItem.Server().Active() ? fBMPConnect : fBMPDisConnect);
  UpdateListItem(e, aItem);
  return e;
}

void TOPCUAExplorer::FillList() {
  ListBoxServers->clear();
  TOPCServerList& list = fServerData->ServerList();
  for (std::size_t i = 0; i < list.Count(); ++i) AddListItem(list.GetItem(i));
  if (ListBoxServers->count() > 0) ListBoxServers->setCurrentRow(0);
}

void TOPCUAExplorer::RefreshIcons() {
  for (int i = 0; i < ListBoxServers->count(); ++i) {
    // Entries without a server pointer are skipped.
    QListWidgetItem* e = ListBoxServers->item(i);
    if (TServerItem* s = EntryServer(e))
      e->setData(Qt::DecorationRole, s->Server().Active() ? fBMPConnect : fBMPDisConnect);
  }
}

void TOPCUAExplorer::StartUp() {
  ListBoxServers->clear();
  std::error_code ec;
  // A missing file, or an exists() check that fails (the error goes into ec), leads to the default
  // servers.
  if (std::filesystem::exists(fDataFileName, ec)) {
    try {
      fServerData->LoadFromFile(fDataFileName);
      FillList();
      return;
    } catch (const std::exception& e) {
      // What was read before the error is shown: it is what a save would write (the old
      // file is kept as a backup first).
      FillList();
      // On a read error the partially read list stays on screen. Only a "yes" deletes the file and
      // replaces the list with the default servers; otherwise the partial list is kept.
      const QString file = QString::fromStdString(fDataFileName.string());
      IfYes("Can not read configuration file: \n" + file + "\nWrong file format or older version\n" +
                QString::fromStdString(e.what()) + "\nDelete File?",
            [this, file] {
              DeleteDataFile(file);
              fServerData->ServerList().Clear();
              AddDefaultServers(*fServerData);
              FillList();
            });
      return;
    }
  }
  AddDefaultServers(*fServerData);
  FillList();
}

void TOPCUAExplorer::PlaceWindow() {
  QWidget* w = window();
  // Without a saved position, the window takes a third of the primary screen's available width and
  // moves right by that third, keeping its height and y. For example, 1920 pixels gives a
  // 640-pixel window at x 640.
  if (!fServerData->HasWindowPosition()) {
    if (QScreen* s = QGuiApplication::primaryScreen()) {
      const int third = s->availableGeometry().width() / 3;
      w->resize(third, w->height());
      w->move(third, w->y());
    }
    return;
  }
  w->setGeometry(fServerData->left, fServerData->top, fServerData->width, fServerData->height);
}

// ---------------------------------------------------------------------------------------
// Connecting

void TOPCUAExplorer::HookEvents(TOPCDAServer& aServer) {
  // The events may fire on the background thread that connects; their work is posted, so it
  // runs on the GUI thread once no work holds the servers.
  QPointer<TOPCUAExplorer> self = this;
  auto post = [](std::function<void()> fn) {
    // Work is dropped when no main thread is set.
    if (auto main = core::MainThread()) main->Post(std::move(fn));
  };
  auto refresh = [self, post](core::TVaroClient*) {
    // The same refresh serves connect and disconnect; self guards against a form destroyed before
    // the posted work runs.
    post([self] {
      if (self) self->RefreshIcons();
    });
  };
  aServer.OnConnect = refresh;
  aServer.OnDisconnect = refresh;
  aServer.OnServerShutdown = [self, post](core::TVaroClient*, const std::string& reason) {
    post([self, reason] {
      if (!self) return;
      self->RefreshIcons();
      ShowMessage("Shutdown from server " + QString::fromStdString(reason));
    });
  };
}

// aMode 3 toggles by the current state, 1 connects, and any other value disconnects. fBusy holds
// the servers with work running; done removes the server from it and refreshes the icons whatever
// the error text says.
void TOPCUAExplorer::ServerConnect(int aMode) {
  TServerItem* item = SelectedServer();
  if (!item) {
    ShowMessage("Please select a server");
    return;
  }
  if (Busy(item)) return;  // connecting or disconnecting already
  TOPCDAServer* server = &item->Server();
  if (aMode == 3) aMode = server->Active() ? 0 : 1;
  QPointer<TOPCUAExplorer> self = this;
  auto done = [self, item](const std::string&) {
    if (!self) return;
    self->fBusy.erase(item);
    self->RefreshIcons();
  };
  if (aMode != 1) {
    fBusy.insert(item);
    _WaitFor(
        "Disconnecting...", [server] { server->SetActive(false); }, done);
    return;
  }
  // The password is handed to this connect only: it never stays in the option lines, so a
  // save never writes it.
  auto connectWith = [self, item, server, done](std::optional<std::string> aPassword) {
    // The checks are repeated because the password dialog may close after the server was deleted
    // or other work was started on it.
    if (!self || !self->ListItemOf(item) || self->Busy(item)) return;
    self->fBusy.insert(item);
    // The events are set again on every connect, and each assignment replaces the previous one.
    self->HookEvents(*server);
    ApplyProxyOption(*server);
    self->_WaitFor(
        "Connecting...",
        [server, aPassword] {
          if (!aPassword) {
            server->SetActive(true);
            return;
          }
          // The password goes into a copy of the option lines only for the duration of SetActive.
          // It is removed again both after success and before a failure's exception is passed on.
          core::TVaroStrings params = server->Params();
          SetOptionLine(params, "ua-pass", *aPassword);
          server->SetParams(params);
          try {
            server->SetActive(true);
          } catch (...) {
            params = server->Params();
            RemoveOptionLine(params, "ua-pass");
            server->SetParams(params);
            throw;
          }
          params = server->Params();
          RemoveOptionLine(params, "ua-pass");
          server->SetParams(params);
        },
        done);
  };
  // The protocol is detected only on an inactive server. A password is asked for only when the
  // server is UA and its options ask for one.
  if (!server->Active()) server->DetectProtocol();
  if (server->Protocol() != core::coUA || !AsksPassword(server->Params())) {
    connectWith(std::nullopt);
    return;
  }
  // The dialog deletes itself on close. Only accepted text (textValueSelected) starts the connect,
  // so cancelling does nothing.
  auto* ask = new QInputDialog(ScreenStack());
  ask->setObjectName("PasswordDialog");
  ask->setAttribute(Qt::WA_DeleteOnClose);
  ask->setWindowModality(Qt::WindowModal);
  ask->setWindowTitle("Password");
  ask->setLabelText("Password of " + QString::fromStdString(server->GetParam("ua-user")) + " at " +
                    QString::fromStdString(server->Caption));
  ask->setTextEchoMode(QLineEdit::Password);
  ask->setStyleSheet("QPushButton { min-height: 44px; min-width: 88px; } QLineEdit { min-height: 44px; }");
  ask->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhHiddenText | Qt::ImhNoPredictiveText);
  connect(ask, &QInputDialog::textValueSelected, this,
          [connectWith](const QString& aPassword) { connectWith(aPassword.toStdString()); });
  ask->open();
}

void TOPCUAExplorer::MenuServerDisconnectClick() {
  TServerItem* item = SelectedServer();
  // Disconnecting is ignored when no server is selected or the selected one is not connected.
  if (!item || !item->Server().Active()) return;
  ServerConnect(0);
}

// ---------------------------------------------------------------------------------------
// Add, edit, delete

void TOPCUAExplorer::MenuServerAddClick() {
  TAddServerForm*& form = Screens().AddServerForm;
  // The add screen is seeded with the selected server, which may be null.
  ShowNewForm(form, [this](TCoreForm* s) { ApplyServerDialog(s); });
  form->AddServer(SelectedServer());
}

void TOPCUAExplorer::MenuServerEditClick() {
  TServerItem* item = SelectedServer();
  if (!item) {
    ShowMessage("Please select a server");
    return;
  }
  // Editing is refused while the server is connected or has work running.
  if (item->Server().Active() || Busy(item)) {
    ShowMessage("first disconnect server");
    return;
  }
  TAddServerForm*& form = Screens().AddServerForm;
  ShowNewForm(form, [this](TCoreForm* s) { ApplyServerDialog(s); });
  form->EditServer(item);
}

void TOPCUAExplorer::ApplyServerDialog(TCoreForm* Sender) {
  auto* dlg = qobject_cast<TAddServerForm*>(Sender);
  if (!dlg) return;
  TServerItem* item = dlg->fModeAdd ? nullptr : dlg->fEditServerItem;
  // An edited entry that is no longer in the server list is reported, not re-added. In add mode a
  // new server is appended to the list.
  if (item && fServerData->ServerList().IndexOf(item->Server()) < 0) item = nullptr;
  if (!dlg->fModeAdd && !item) {
    ShowMessage("error in server list");
    return;
  }
  if (!item) item = &fServerData->ServerList().Add();
  TOPCDAServer& s = item->Server();
  // An edited entry may name another server: what the browse screen listed for it goes.
  if (!dlg->fModeAdd) {
    if (TBrowseForm* browse = Screens().BrowseForm) browse->ForgetServer(&s);
  }
  // The caption, URL and proxy are trimmed. The protocol is detected from the new URL before the
  // security section writes its option lines into a copy of the parameters.
  s.SetClientName("Varo UA Mobile Explorer");
  s.Caption = dlg->eServerName->text().trimmed().toStdString();
  s.SetServerName(dlg->eServerURL->text().trimmed().toStdString());
  s.Proxy = dlg->eProxy->text().trimmed().toStdString();
  s.DetectProtocol();
  core::TVaroStrings params = s.Params();
  dlg->Security->Apply(params);
  s.SetParams(params);
  if (dlg->fModeAdd) {
    ListBoxServers->setCurrentItem(AddListItem(*item));
    return;
  }
  QListWidgetItem* e = ListItemOf(item);
  if (!e) {
    ShowMessage("error in server list");
    return;
  }
  UpdateListItem(e, *item);
  ListBoxServers->setCurrentItem(e);
}

void TOPCUAExplorer::DeleteEntry(TServerItem* aItem) {
  // The order matters: the entry goes first and the browse screen forgets the server next, so
  // nothing still points at the server when it is deleted.
  if (QListWidgetItem* e = ListItemOf(aItem)) delete e;
  if (TBrowseForm* browse = Screens().BrowseForm) browse->ForgetServer(&aItem->Server());
  fServerData->ServerList().DeleteServer(*aItem);
}

void TOPCUAExplorer::MenuServerDelClick() {
  TServerItem* item = SelectedServer();
  if (!item) {
    ShowMessage("first select server");
    return;
  }
  QPointer<TOPCUAExplorer> self = this;
  IfYes("Delete: " + QString::fromStdString(item->Server().Caption), [self, item] {
    // Confirmation re-checks everything, because the server may have been deleted or made busy
    // while the question was open. A connected server is disconnected in the background and
    // deleted only if its entry is still there afterwards.
    if (!self || !self->ListItemOf(item) || self->Busy(item)) return;
    if (!item->Server().Active()) {
      self->DeleteEntry(item);
      return;
    }
    // A connected server is disconnected first (its threads end), then deleted.
    TOPCDAServer* server = &item->Server();
    self->fBusy.insert(item);
    self->_WaitFor(
        "Disconnecting...", [server] { server->SetActive(false); },
        [self, item](const std::string&) {
          if (!self) return;
          self->fBusy.erase(item);
          if (self->ListItemOf(item)) self->DeleteEntry(item);
        });
  });
}

// ---------------------------------------------------------------------------------------
// Other screens

void TOPCUAExplorer::MenuServerStatusClick() {
  TServerItem* item = SelectedServer();
  if (!item) {
    ShowMessage("Please select a server");
    return;
  }
  TServerStatusForm*& form = Screens().ServerStatusForm;
  ShowNewForm(form, nullptr);
  form->ShowProperties(item);
}

void TOPCUAExplorer::MenuServerBrowseClick() {
  TServerItem* item = SelectedServer();
  if (!item) {
    ShowMessage("Please select a server");
    return;
  }
  TBrowseForm*& form = Screens().BrowseForm;
  ShowNewForm(form, nullptr);
  form->ShowBrowseDlg(item, false);
}

void TOPCUAExplorer::MenuServerItemsClick() {
  TServerItem* item = SelectedServer();
  if (!item) {
    ShowMessage("Please select a server");
    return;
  }
  if (!item->Server().Active()) {
    ShowMessage("first connect to server");
    return;
  }
  // ShowNewForm takes the slot by reference, so the GroupsForm pointer read after it refers to the
  // screen it shows.
  ShowNewForm(Screens().GroupsForm, nullptr);
  Screens().GroupsForm->ShowGroups(item);
}

void TOPCUAExplorer::bInfoClick() {
  TAboutForm*& form = Screens().AboutForm;
  ShowNewForm(form, nullptr);
}

// ---------------------------------------------------------------------------------------
// Saving and ending

void TOPCUAExplorer::MenuSaveDataClick() {
  // Saving is refused while any server is connected or any server has work running.
  if (fServerData->IsOneServerConnected() || !fBusy.empty()) {
    ShowMessage("You have to disconnect all server first");
    return;
  }
  const QRect g = window()->geometry();
  fServerData->left = g.left();
  fServerData->top = g.top();
  fServerData->width = g.width();
  fServerData->height = g.height();
  fServerData->CloseAll();
  // A returned path means the file that could not be read was kept under that name. The message is
  // recorded in ShownMessages and shown as plain text, and the program ends only after the box is
  // closed.
  std::optional<std::filesystem::path> backup = fServerData->SaveToFile(fDataFileName);
  if (backup) {
    // The file that could not be read was kept; the user learns where, then the program ends.
    ShownMessages().append("The configuration file that could not be read was kept as " +
                           QString::fromStdString(backup->string()));
    auto* box = new QMessageBox(QMessageBox::Information, "Varo UA Explorer", ShownMessages().back(),
                                QMessageBox::Ok, ScreenStack());
    box->setTextFormat(Qt::PlainText);
    box->setObjectName("MessageBox");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this] { ExitProgram(); });
    box->open();
    return;
  }
  ExitProgram();
}

void TOPCUAExplorer::ExitProgram() {
  // While work is pending, an empty background task is queued. Its completion calls ExitProgram
  // again, so closing waits until the queued work is done.
  if (QtMainThread() && QtMainThread()->PendingWork() > 0) {
    // Work still holds the servers; end after it.
    QPointer<TOPCUAExplorer> self = this;
    QtMainThread()->RunInBackground(nullptr, [self](const std::string&) {
      if (self) self->ExitProgram();
    });
    return;
  }
  fServerData->CloseAll();
  RefreshIcons();
  // OnQuit is called only when it is set.
  if (OnQuit) OnQuit();
}

}  // namespace varo::app
