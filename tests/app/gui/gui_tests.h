// SPDX-License-Identifier: GPL-3.0-or-later
// Registration of the GUI test classes and the fixture most of them share: a data file in
// a temporary folder and the screens made from it.
#pragma once

#include <QObject>
#include <QString>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "app/screens.h"
#include "app/server_data.h"
#include "gui_support.h"
#include "support/test_files.h"

namespace varo::test::gui {

std::vector<std::function<std::unique_ptr<QObject>()>>& Registry();

template <class T>
struct Register {
  Register() {
    Registry().push_back([] { return std::unique_ptr<QObject>(new T); });
  }
};

// The servers a fixture's data file lists.
struct ServerEntry {
  std::string caption;
  std::string url;
  std::string proxy;
};

// A data file with aServers in a fresh folder, and the screens made from it.
class ExplorerFixture {
 public:
  explicit ExplorerFixture(const std::vector<ServerEntry>& aServers) : dir_("varo-gui") {
    file_ = QString::fromStdString(dir_.Path("Varo_UA.dat").string());
    app::TOPCExplorerData data;
    for (const ServerEntry& s : aServers) {
      app::TOPCDAServer& server = data.ServerList().Add().Server();
      server.Caption = s.caption;
      server.SetServerName(s.url);
      server.Proxy = s.proxy;
      server.DetectProtocol();
    }
    data.SaveToFile(dir_.Path("Varo_UA.dat"));
  }
  // A fixture over a file of the given text.
  explicit ExplorerFixture(const std::string& aText) : dir_("varo-gui") {
    file_ = QString::fromStdString(dir_.Path("Varo_UA.dat").string());
    std::ofstream(dir_.Path("Varo_UA.dat"), std::ios::binary) << aText;
  }
  ~ExplorerFixture() {
    CloseBoxes();
    app::DestroyScreens();
    CloseBoxes();
  }
  app::TOPCUAExplorer* Open() {
    app::CreateScreens(file_);
    app::ScreenStack()->resize(400, 700);
    app::ScreenStack()->show();
    return app::Screens().OPCUAExplorer;
  }
  const QString& File() const { return file_; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  QString file_;
};

}  // namespace varo::test::gui
