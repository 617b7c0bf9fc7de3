// SPDX-License-Identifier: GPL-3.0-or-later
// varo-explorer: the Varo UA Mobile Explorer.
//
//   varo-explorer [--data FILE] [--screenshots DIR]
//
// --data FILE uses FILE instead of "Varo_UA.dat" in the documents folder. --screenshots DIR
// renders every screen to DIR as PNG files and exits; it needs no display. The screenshots
// connect to the first server of the data file and make a group on it: without --data they
// use a new data file (the default servers of a first start), never the user's.
#include <QCommandLineParser>
#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/core_form.h"
#include "app/qt_main_thread.h"
#include "app/screens.h"
#include "app/screenshots.h"

int main(int argc, char** argv) {
  bool screenshots = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--screenshots") screenshots = true;
  }
  if (screenshots) qputenv("QT_QPA_PLATFORM", "offscreen");

  varo::app::TExplorerApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription("Varo UA Mobile Explorer");
  parser.addHelpOption();
  QCommandLineOption data("data", "Use FILE as the data file instead of Varo_UA.dat in the documents folder.",
                          "FILE");
  QCommandLineOption shots("screenshots", "Render every screen to DIR as PNG files and exit.", "DIR");
  parser.addOption(data);
  parser.addOption(shots);
  parser.process(app);

  QTemporaryDir shotsData;
  QString file;
  if (parser.isSet(data)) {
    file = parser.value(data);
  } else if (parser.isSet(shots)) {
    if (!shotsData.isValid()) {
      std::fprintf(stderr, "varo-explorer: no temporary folder for the data file of the screenshots\n");
      return 1;
    }
    file = QDir(shotsData.path()).filePath("Varo_UA.dat");
  } else {
    file = varo::app::DefaultDataFile();
  }
  auto mainThread = varo::app::StartRuntime();
  int rc = 0;
  try {
    varo::app::CreateScreens(file);
    if (parser.isSet(shots)) {
      rc = varo::app::WriteScreenshots(parser.value(shots));
    } else {
      varo::app::ScreenStack()->show();
      rc = app.exec();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varo-explorer: %s\n", e.what());
    rc = 1;
  }
  // Work still queued ends first; then every server is closed (nothing is saved).
  mainThread->Shutdown();
  varo::app::DestroyScreens();
  varo::core::SetMainThread(nullptr);
  return rc;
}
