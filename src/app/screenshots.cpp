// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>
#include <cstdio>

#include "app/about_form.h"
#include "app/add_server_form.h"
#include "app/browse_form.h"
#include "app/item_prop_form.h"
#include "app/main_window.h"
#include "app/qt_main_thread.h"
#include "app/screens.h"
#include "app/server_status_form.h"

namespace varo::app {

namespace {

void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

bool Save(const QString& aDir, const QString& aName, QWidget* aWidget) {
  Settle();
  const QString file = QDir(aDir).filePath(aName + ".png");
  if (!aWidget->grab().save(file)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
    return false;
  }
  std::printf("%s\n", qPrintable(file));
  return true;
}

void Show(TCoreForm* aForm) {
  ScreenStack()->setCurrentWidget(aForm);
}

// Lets the background work asked for so far end and its results show.
void WaitIdle() {
  QElapsedTimer t;
  t.start();
  while (QtMainThread() && QtMainThread()->PendingWork() > 0 && t.elapsed() < 60000) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
  Settle();
}

// The browse screen in selection mode with two items ticked, the properties of one of them,
// and the server status; aServer is connected when aConnected.
bool BrowseScreenshots(const QString& aDir, TServerItem* aServer, bool aConnected) {
  TScreens& s = Screens();
  TScreenStack* stack = ScreenStack();
  TOPCUAExplorer* main = s.OPCUAExplorer;
  bool ok = true;

  main->ShowNewForm(s.ServerStatusForm, nullptr);
  s.ServerStatusForm->ShowProperties(aServer);
  WaitIdle();
  ok &= Save(aDir, aConnected ? "server-status" : "server-status-disconnected", stack);
  s.ServerStatusForm->BackToParentForm(false);

  TBrowseForm* b = s.BrowseForm;
  main->ShowNewForm(b, nullptr);
  b->ShowBrowseDlg(aServer, true);
  WaitIdle();
  if (!aConnected) {
    ok &= Save(aDir, "browse-not-connected", stack);
    b->BackToParentForm(false);
    return ok;
  }
  ok &= Save(aDir, "browse-root", stack);
  auto down = [b](const QString& aName) {
    for (int i = 0; i < b->ListView->count(); ++i) {
      if (b->ListView->item(i)->text() != aName) continue;
      b->ListView->setCurrentRow(i);
      b->bDownClick();
      WaitIdle();
      return;
    }
  };
  down("Demo");
  down("Static");
  for (int i = 0; i < b->ListView->count(); ++i) {
    const QString name = b->ListView->item(i)->text();
    if (name == "Double" || name == "Int32" || name == "String")
      b->ListView->item(i)->setCheckState(Qt::Checked);
    if (name == "Double") b->ListView->setCurrentRow(i);
  }
  ok &= Save(aDir, "browse-select", stack);
  b->ShowMenu();
  b->FinishSlide();
  ok &= Save(aDir, "browse-menu", stack);
  b->HideMenuNow();

  b->bPropClick();
  WaitIdle();
  ok &= Save(aDir, "item-properties", stack);
  s.ItemPropForm->BackToParentForm(false);
  // The browser is left at the root again.
  while (b->LPath->text() != "Root") {
    const QString was = b->LPath->text();
    b->bUpClick();
    WaitIdle();
    if (b->LPath->text() == was) break;
  }
  b->BackToParentForm(false);
  return ok;
}

}  // namespace

int WriteScreenshots(const QString& aDir) {
  if (!QDir().mkpath(aDir)) {
    std::fprintf(stderr, "cannot create %s\n", qPrintable(aDir));
    return 1;
  }
  TScreens& s = Screens();
  TScreenStack* stack = ScreenStack();
  stack->resize(400, 700);
  stack->show();
  bool ok = true;
  TOPCUAExplorer* main = s.OPCUAExplorer;
  Show(main);
  ok &= Save(aDir, "main", stack);

  main->ShowMenu();
  main->FinishSlide();
  ok &= Save(aDir, "main-menu", stack);
  main->HideMenuNow();

  stack->resize(1000, 700);
  ok &= Save(aDir, "main-wide", stack);
  stack->resize(400, 700);

  main->ShowWaitForm("Connecting...");
  ok &= Save(aDir, "main-wait", stack);
  main->HideWaitForm();

  // The first server, connected when it answers.
  TServerItem* first =
      main->ServerData().ServerList().Count() > 0 ? &main->ServerData().ServerList().GetItem(0) : nullptr;
  bool connected = false;
  if (first) {
    main->ListBoxServers->setCurrentRow(0);
    try {
      ApplyProxyOption(first->Server());
      first->Server().SetActive(true);
      connected = first->Server().Active();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", first->Server().ServerName().c_str(), e.what());
    }
    main->RefreshIcons();
    if (connected) ok &= Save(aDir, "main-connected", stack);
    ok &= BrowseScreenshots(aDir, first, connected);
  }

  main->ShowNewForm(s.AddServerForm, nullptr);
  s.AddServerForm->AddServer(first);
  ok &= Save(aDir, "add-server", stack);
  if (first) {
    s.AddServerForm->EditServer(first);
    ok &= Save(aDir, "edit-server", stack);
  }
  s.AddServerForm->BackToParentForm(false);

  main->ShowNewForm(s.AboutForm, nullptr);
  for (int i = 0; i < s.AboutForm->TabControl1->count(); ++i) {
    s.AboutForm->TabControl1->setCurrentIndex(i);
    ok &= Save(aDir, QString("about-%1").arg(i + 1), stack);
  }
  s.AboutForm->TabControl1->setCurrentIndex(0);
  s.AboutForm->BackToParentForm(false);

  // A question as the user sees it.
  IfYes("Exit Program ?", [] {});
  Settle();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
      ok &= Save(aDir, "exit-question", box);
      box->done(QMessageBox::No);
    }
  }

  if (first && connected) {
    try {
      first->Server().SetActive(false);
    } catch (const std::exception&) {
    }
  }
  return ok ? 0 : 1;
}

}  // namespace varo::app
