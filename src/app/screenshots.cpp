// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/screenshots.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QScrollArea>
#include <algorithm>
#include <cstdio>

#include "app/about_form.h"
#include "app/add_server_form.h"
#include "app/main_window.h"
#include "app/qt_main_thread.h"
#include "app/screens.h"
#include "app/server_trust.h"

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
  if (aServer && aServer->Server().Protocol() == core::coUA) {
    try {
      endpoints = FetchEndpoints(aServer->Server().ServerName(), aServer->Server().Proxy);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", aServer->Server().ServerName().c_str(), e.what());
    }
  }
  if (!endpoints.empty()) sec->SetEndpoints(endpoints);
  for (int i = 0; i < sec->ListEndpoints->count(); ++i) {
    if (sec->ListEndpoints->item(i)->text().startsWith("SignAndEncrypt - Basic256Sha256"))
      sec->ListEndpoints->setCurrentRow(i);
  }
  sec->SetUserMode(1);
  sec->eUser->setText("demo");
  sec->cbNoStorePassword->setChecked(true);
  Settle();
  if (auto* scroll = f->findChild<QScrollArea*>("VertScrollBox1"))
    scroll->ensureWidgetVisible(sec->bEndpoints, 0, 8);
  ok &= Save(aDir, "add-server-security", ScreenStack());
  if (auto* scroll = f->findChild<QScrollArea*>("VertScrollBox1"))
    scroll->ensureWidgetVisible(sec->eAppKey, 0, 8);
  ok &= Save(aDir, "add-server-security-2", ScreenStack());
  f->BackToParentForm(false);

  auto secured = std::find_if(endpoints.begin(), endpoints.end(),
                              [](const TEndpointChoice& e) { return !e.ServerCertificate.empty(); });
  if (secured == endpoints.end()) return ok;
  try {
    ua::TuaCertificateSummary summary = ua::SummarizeCertificate(
        secured->ServerCertificate, aServer->Server().ServerName(), {}, ua::uaSPBasic256Sha256);
    for (bool changed : {false, true}) {
      if (changed) {
        summary.State = ua::TuaTrustState::Changed;
        summary.PreviousSha1 = std::string(40, 'A');
        summary.Warnings.insert(
            summary.Warnings.begin(),
            "The certificate differs from the one trusted for this server before (SHA-1 " +
                summary.PreviousSha1 + ").");
      }
      TTrustDialog dlg(summary, ScreenStack());
      dlg.resize(400, 640);
      dlg.show();
      ok &= Save(aDir, changed ? "trust-dialog-changed" : "trust-dialog", &dlg);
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
