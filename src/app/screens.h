// SPDX-License-Identifier: GPL-3.0-or-later
// The explorer's screens, created once at start-up in a fixed order and kept for the whole
// run, and the start-up of the program's run-time (main thread over Qt, protocol links).
#pragma once

#include <QApplication>
#include <QString>
#include <memory>

namespace varo::app {

class TOPCUAExplorer;
class TGroupsForm;
class TAboutForm;
class TChartForm;
class TGroupEditForm;
class TItemPropForm;
class TAddServerForm;
class TServerStatusForm;
class TWriteForm;
class TBrowseForm;
class TQtMainThread;

struct TScreens {
  TOPCUAExplorer* OPCUAExplorer = nullptr;
  TGroupsForm* GroupsForm = nullptr;
  TAboutForm* AboutForm = nullptr;
  TChartForm* ChartForm = nullptr;
  TGroupEditForm* GroupEditForm = nullptr;
  TItemPropForm* ItemPropForm = nullptr;
  TAddServerForm* AddServerForm = nullptr;
  TServerStatusForm* ServerStatusForm = nullptr;
  TWriteForm* WriteForm = nullptr;
  TBrowseForm* BrowseForm = nullptr;
};
TScreens& Screens();

// The application object: an exception that leaves an event handler is shown in a message
// box, and the screen stays as it was.
class TExplorerApplication : public QApplication {
 public:
  TExplorerApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* e) override;
};

// Installs the main thread over Qt's event loop and registers the protocol links (XML-DA,
// then UA). Call once, on the GUI thread, after the application object exists.
std::shared_ptr<TQtMainThread> StartRuntime();

// Creates the screens in their order; the main window loads aDataFile.
void CreateScreens(const QString& aDataFile);
// Closes every server (nothing is saved) and frees the screens.
void DestroyScreens();

// The data file in the user's documents folder.
QString DefaultDataFile();

}  // namespace varo::app
