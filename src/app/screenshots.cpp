// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QScrollArea>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include "app/about_form.h"
#include "app/add_server_form.h"
#include "app/browse_form.h"
#include "app/chart_form.h"
#include "app/groups_form.h"
#include "app/item_prop_form.h"
#include "app/main_window.h"
#include "app/qt_main_thread.h"
#include "app/screens.h"
#include "app/server_status_form.h"
#include "app/server_trust.h"
#include "app/write_form.h"

namespace varo::app {

namespace {

// A single processEvents round can post further events, such as layout, paint or TQtMainThread's
// queued drain, so five rounds are run before a grab.
void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Writes aDir/aName.png from the widget's grab and prints the path to stdout, or an error to
// stderr; callers combine the results with ok &=, so one failed shot does not stop the rest.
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
  // PendingWork only drops in the completion that is posted back to the GUI thread, so events must
  // be processed while waiting; gives up after 60 s, and does not wait at all when no main thread
  // is installed.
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

  // The status form is pushed first and only then filled for the server, and each screen is popped
  // again after its shot so the next one is shown from the main window.
  main->ShowNewForm(s.ServerStatusForm, nullptr);
  s.ServerStatusForm->ShowProperties(aServer);
  WaitIdle();
  ok &= Save(aDir, aConnected ? "server-status" : "server-status-disconnected", stack);
  s.ServerStatusForm->BackToParentForm(false);

  TBrowseForm* b = s.BrowseForm;
  main->ShowNewForm(b, nullptr);
  b->ShowBrowseDlg(aServer, true);
  WaitIdle();
  // A server that is not connected gets only the single browse shot, and the browser is closed at
  // once.
  if (!aConnected) {
    ok &= Save(aDir, "browse-not-connected", stack);
    b->BackToParentForm(false);
    return ok;
  }
  ok &= Save(aDir, "browse-root", stack);
  // Goes down into the first entry whose text matches exactly; if no entry matches, nothing
  // happens and later shots show the level reached so far.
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
  // Three items are ticked, and Double is made the current row so that bPropClick below shows its
  // properties.
  for (int i = 0; i < b->ListView->count(); ++i) {
    const QString name = b->ListView->item(i)->text();
    if (name == "Double" || name == "Int32" || name == "String")
      b->ListView->item(i)->setCheckState(Qt::Checked);
    if (name == "Double") b->ListView->setCurrentRow(i);
  }
  ok &= Save(aDir, "browse-select", stack);
  // FinishSlide completes the menu's slide-in so the grab shows it fully open; HideMenuNow closes
  // it without animation.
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

// Spins the event loop until aDone holds or aMs pass.
bool SpinUntil(const std::function<bool()>& aDone, int aMs) {
  // Returns false on timeout; the callers here ignore the result, so shots are taken even when the
  // condition never held.
  QElapsedTimer t;
  t.start();
  while (!aDone()) {
    if (t.elapsed() > aMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
  return true;
}

// The groups screen with live values, the group editor, the write screen and the chart of a
// changing value, on the connected server aItem.
bool WriteGroupsScreenshots(const QString& aDir, TServerItem* aItem) {
  TScreens& s = Screens();
  TScreenStack* stack = ScreenStack();
  bool ok = true;
  TOPCUAExplorer* main = s.OPCUAExplorer;
  main->ShowNewForm(s.GroupsForm, nullptr);
  s.GroupsForm->ShowGroups(aItem);
  // Adding a group opens the group editor; after OK with an update rate of 250, the new group is
  // read from fActualGroup, and without one the function ends with no shots.
  s.GroupsForm->MenuAddGroupClick();
  ok &= Save(aDir, "group-edit", stack);
  s.GroupEditForm->eUpdateRate->setText("250");
  s.GroupEditForm->MenuOkClick();
  TGroupsForm* g = s.GroupsForm;
  core::TVaroGroup* group = g->fActualGroup;
  if (!group) return false;
  const QStringList ids{
      "ns=1;s=Demo.Dynamic.Double", "ns=1;s=Demo.Dynamic.Counter", "ns=1;s=Demo.Static.Int32",
      "ns=1;s=Demo.Static.Boolean", "ns=1;s=Demo.Static.String",   "ns=1;s=Demo.Static.Array.Int32",
      "ns=1;s=Demo.ReadOnly.Int32", "ns=1;s=Demo.Load.0",          "ns=1;s=Demo.Load.1"};
  g->AddItemIds(ids);
  // Each step waits for its background work: adding the items, then activating the group, then at
  // least six data changes, so that the grid shows values.
  SpinUntil([&] { return QtMainThread()->PendingWork() == 0; }, 30000);
  g->cIsActive->setChecked(true);
  SpinUntil([&] { return QtMainThread()->PendingWork() == 0; }, 30000);
  SpinUntil([&] { return g->fDatachanges >= 6; }, 20000);
  g->ItemGrid->selectRow(1);
  ok &= Save(aDir, "groups", stack);
  g->ShowMenu();
  g->FinishSlide();
  ok &= Save(aDir, "groups-menu", stack);
  g->HideMenuNow();
  // A wide shot at 1000x700, then back to 400x700, the size WriteScreenshots set for the other
  // shots.
  stack->resize(1000, 700);
  ok &= Save(aDir, "groups-wide", stack);
  stack->resize(400, 700);

  // Rows are picked by position; if the grid lists the items in the order of ids, rows 2 and 5 are
  // the scalar and array Int32 items, and row 0 is Demo.Dynamic.Double.
  g->ItemGrid->selectRow(2);
  g->MenuItemWriteClick();
  ok &= Save(aDir, "write", stack);
  s.WriteForm->BackToParentForm(false);
  g->ItemGrid->selectRow(5);
  g->MenuItemWriteClick();
  ok &= Save(aDir, "write-array", stack);
  s.WriteForm->BackToParentForm(false);

  g->ItemGrid->selectRow(0);
  g->MenuItemChartClick();
  // Waits up to 60 s until the chart holds at least 25 points.
  SpinUntil([&] { return s.ChartForm->PointCount() >= 25; }, 60000);
  ok &= Save(aDir, "chart", stack);
  s.ChartForm->BackToParentForm(false);
  // Deactivating the group and waiting for that work means no background work is left when the
  // groups screen is closed.
  g->cIsActive->setChecked(false);
  SpinUntil([&] { return QtMainThread()->PendingWork() == 0; }, 30000);
  g->BackToParentForm(false);
  return ok;
}

// The security section of the server screen with the endpoints of aServer, and the trust
// dialog over its certificate: not trusted yet, and changed since it was trusted.
bool SecurityScreenshots(const QString& aDir, TCoreForm* aMain, TServerItem* aServer) {
  TScreens& s = Screens();
  bool ok = true;
  aMain->ShowNewForm(s.AddServerForm, nullptr);
  TAddServerForm* f = s.AddServerForm;
  f->EditServer(aServer);
  TSecuritySection* sec = f->Security;
  std::vector<TEndpointChoice> endpoints;
  // Endpoints are fetched only for UA servers; a failure is printed, and the section keeps
  // whatever the editor filled in.
  if (aServer && aServer->Server().Protocol() == core::coUA) {
    try {
      endpoints = FetchEndpoints(aServer->Server().ServerName(), aServer->Server().Proxy);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", aServer->Server().ServerName().c_str(), e.what());
    }
  }
  if (!endpoints.empty()) sec->SetEndpoints(endpoints);
  // Any row starting with that text is selected; when several match, the last one stays current.
  for (int i = 0; i < sec->ListEndpoints->count(); ++i) {
    if (sec->ListEndpoints->item(i)->text().startsWith("SignAndEncrypt - Basic256Sha256"))
      sec->ListEndpoints->setCurrentRow(i);
  }
  sec->SetUserMode(1);
  sec->eUser->setText("demo");
  sec->cbNoStorePassword->setChecked(true);
  Settle();
  // The scroll area is looked up by object name; when it is not found, nothing scrolls and the
  // shot is still taken.
  if (auto* scroll = f->findChild<QScrollArea*>("VertScrollBox1"))
    scroll->ensureWidgetVisible(sec->bEndpoints, 0, 8);
  ok &= Save(aDir, "add-server-security", ScreenStack());
  if (auto* scroll = f->findChild<QScrollArea*>("VertScrollBox1"))
    scroll->ensureWidgetVisible(sec->eAppKey, 0, 8);
  ok &= Save(aDir, "add-server-security-2", ScreenStack());
  f->BackToParentForm(false);

  // Only an endpoint that carries a server certificate can feed the trust dialog; with none, the
  // trust shots are skipped.
  auto secured = std::find_if(endpoints.begin(), endpoints.end(),
                              [](const TEndpointChoice& e) { return !e.ServerCertificate.empty(); });
  if (secured == endpoints.end()) return ok;
  try {
    ua::TuaCertificateSummary summary = ua::SummarizeCertificate(
        secured->ServerCertificate, aServer->Server().ServerName(), {}, ua::uaSPBasic256Sha256);
    // The same certificate once it has expired, as a trusted one is asked about then.
    const TDateTime expired = summary.NotAfter + 1;
    ua::TuaCertificateSummary outOfDate = ua::SummarizeCertificate(
        secured->ServerCertificate, aServer->Server().ServerName(), {}, ua::uaSPBasic256Sha256, expired);
    // The expired summary is marked Trusted first, so MarkOutOfDate works on a certificate that
    // was trusted before.
    outOfDate.State = ua::TuaTrustState::Trusted;
    ua::MarkOutOfDate(outOfDate, expired);
    // The order matters: "trust-dialog" uses summary before it is changed, "trust-dialog-changed"
    // then changes it in place, and the out-of-date shot uses the separate outOfDate summary.
    for (const char* name : {"trust-dialog", "trust-dialog-changed", "trust-dialog-out-of-date"}) {
      if (std::string_view(name) == "trust-dialog-changed") {
        summary.State = ua::TuaTrustState::Changed;
        // A 40-character text, the length of a SHA-1 fingerprint written in hex.
        summary.PreviousSha1 = std::string(40, 'A');
        summary.Warnings.insert(
            summary.Warnings.begin(),
            "The certificate differs from the one trusted for this server before (SHA-1 " +
                summary.PreviousSha1 + ").");
      }
      // The dialog is shown without a local event loop so it can be grabbed, then rejected.
      TTrustDialog dlg(std::string_view(name) == "trust-dialog-out-of-date" ? outOfDate : summary,
                       ScreenStack());
      dlg.resize(400, 640);
      dlg.show();
      ok &= Save(aDir, name, &dlg);
      dlg.reject();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server certificate: %s\n", e.what());
    ok = false;
  }
  return ok;
}

}  // namespace

int WriteScreenshots(const QString& aDir) {
  // Returns 0 only when the folder exists or could be made and every shot was written, otherwise
  // 1.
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
  ok &= SecurityScreenshots(aDir, main, first);

  main->ShowNewForm(s.AboutForm, nullptr);
  // One shot per tab of the about screen, named about-1, about-2 and so on, after which the first
  // tab is selected again.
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

  // The group, write and chart shots need live values, so they run only for a connected server.
  if (first && connected) ok &= WriteGroupsScreenshots(aDir, first);

  if (first && connected) {
    try {
      // Exceptions while disconnecting are ignored, so the return code depends only on the shots.
      first->Server().SetActive(false);
    } catch (const std::exception&) {
    }
  }
  return ok ? 0 : 1;
}

}  // namespace varo::app
