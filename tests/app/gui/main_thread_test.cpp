// SPDX-License-Identifier: GPL-3.0-or-later
// The explorer's main thread: a question asked from a call on the GUI thread waits in a
// local event loop, and the toolkit's posted calls (a server gone, a group's values) wait
// until it is answered, because the asking call is still in the middle of its work.
#include <QTest>
#include <QTimer>

#include "app/qt_main_thread.h"
#include "gui_tests.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

class MainThreadTest : public QObject {
  Q_OBJECT

 private slots:
  void postedCallsWaitForAQuestionAskedOnTheGui() {
    TQtMainThread* main = QtMainThread();
    QVERIFY(main);
    bool ran = false;
    bool ranWhileAsking = true;
    const bool answer = main->AskOnGui([&](TQtMainThread::TReply aReply) {
      main->Post([&] { ran = true; });
      // The answer comes after the event loop had every chance to run the posted call.
      QTimer::singleShot(200, [&, aReply] {
        ranWhileAsking = ran;
        aReply(true);
      });
    });
    QVERIFY(answer);
    QVERIFY(!ranWhileAsking);
    QVERIFY(WaitUntil([&] { return ran; }, 5000));
  }
};

Register<MainThreadTest> reg;

}  // namespace

#include "main_thread_test.moc"
