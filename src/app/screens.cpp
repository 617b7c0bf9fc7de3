// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/screens.h"

#include <QDir>
#include <QStandardPaths>
#include <mutex>

#include "app/about_form.h"
#include "app/add_server_form.h"
#include "app/browse_form.h"
#include "app/chart_form.h"
#include "app/groups_form.h"
#include "app/item_prop_form.h"
#include "app/main_window.h"
#include "app/qt_main_thread.h"
#include "app/server_status_form.h"
#include "app/server_trust.h"
#include "app/trust_prompts.h"
#include "app/write_form.h"
#include "ualink/ua_connection.h"
#include "xmlda/xmlda_connection.h"

namespace varo::app {

// A function-local static, so a single TScreens lives for the whole run and is built on the first
// call; DestroyScreens resets it to all-null pointers.
TScreens& Screens() {
  static TScreens screens;
  return screens;
}

TExplorerApplication::TExplorerApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName("Varo UA Explorer");
  setOrganizationName("Varo");
}

// Any exception leaving event delivery is caught here and shown in a message box, and false is
// returned as if the receiver had not handled the event.
bool TExplorerApplication::notify(QObject* receiver, QEvent* e) {
  try {
    return QApplication::notify(receiver, e);
  } catch (const std::exception& x) {
    ShowMessage(QString::fromStdString(x.what()));
  } catch (...) {
    ShowMessage("Unknown error");
  }
  return false;
}

// call_once registers the links only on the first call, but each call still makes a new
// TQtMainThread and installs it with core::SetMainThread.
std::shared_ptr<TQtMainThread> StartRuntime() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first registered link is a new client's default protocol; there is no COM link
    // on this platform.
    xmlda::RegisterXmlDaLink();
    ualink::RegisterUALink();
  });
  auto main = std::make_shared<TQtMainThread>();
  core::SetMainThread(main);
  InstallCertificatePrompts();
  InstallServerTrust();
  return main;
}

// Every screen is created with the stack as its Qt parent, so deleting the stack later frees them
// all; the main window is made first and becomes the visible screen.
void CreateScreens(const QString& aDataFile) {
  TScreens& s = Screens();
  TScreenStack* stack = ScreenStack();
  s.OPCUAExplorer = new TOPCUAExplorer(stack, aDataFile);
  s.GroupsForm = new TGroupsForm(stack);
  s.AboutForm = new TAboutForm(stack);
  s.ChartForm = new TChartForm(stack);
  s.GroupEditForm = new TGroupEditForm(stack);
  s.ItemPropForm = new TItemPropForm(stack);
  s.AddServerForm = new TAddServerForm(stack);
  s.ServerStatusForm = new TServerStatusForm(stack);
  s.WriteForm = new TWriteForm(stack);
  s.BrowseForm = new TBrowseForm(stack);
  stack->setCurrentWidget(s.OPCUAExplorer);
}

// Deleting the stack frees the child screens, and the pointers in Screens() are then reset so none
// of them points at a freed form.
void DestroyScreens() {
  delete ScreenStack();
  Screens() = TScreens{};
}

// When the platform reports no documents folder, the home folder is used instead; the folder is
// created before its path is returned.
QString DefaultDataFile() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  if (dir.isEmpty()) dir = QDir::homePath();
  QDir().mkpath(dir);
  return QDir(dir).filePath("Varo_UA.dat");
}

}  // namespace varo::app
