// SPDX-License-Identifier: GPL-3.0-or-later
// The explorer's GUI tests: Qt Test on the offscreen platform, driving the real screens.
// VARO_GUI_TEST_CLASS=<class name> runs that class only (Qt Test's function names on the
// command line then apply to it alone).
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/qt_main_thread.h"
#include "app/screens.h"
#include "gui_tests.h"
#include "support/xmlda_demo_server.h"

namespace varo::test::gui {
std::vector<std::function<std::unique_ptr<QObject>()>>& Registry() {
  static std::vector<std::function<std::unique_ptr<QObject>()>> tests;
  return tests;
}
}  // namespace varo::test::gui

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The explorer's PKI folder (its own certificate, trusted servers) is a temporary one,
  // never the user's; the explorer processes the tests start inherit it.
  varo::test::TempDir pki("varo-gui-pki");
  qputenv("VARO_PKI_DIR", QByteArray::fromStdString(pki.path().string()));
  varo::app::TExplorerApplication app(argc, argv);
  auto mainThread = varo::app::StartRuntime();
  int failed = 0;
  for (const auto& make : varo::test::gui::Registry()) {
    std::unique_ptr<QObject> test = make();
    const QByteArray only = qgetenv("VARO_GUI_TEST_CLASS");
    if (!only.isEmpty() && only != test->metaObject()->className()) continue;
    failed += QTest::qExec(test.get(), argc, argv) != 0;
  }
  for (const std::string& violation : varo::test::XmlDaSchemaViolations()) {
    std::fprintf(stderr, "FAIL: the XML-DA demo server refused a request the schema rejects, %s\n",
                 violation.c_str());
    ++failed;
  }
  mainThread->Shutdown();
  varo::app::DestroyScreens();
  varo::core::SetMainThread(nullptr);
  return failed == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
