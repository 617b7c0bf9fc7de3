// SPDX-License-Identifier: GPL-3.0-or-later
// Text that servers send (item ids, browse names, values, fault strings) is shown as it is,
// never read as HTML: an image tag in it would make the explorer read a local file (a pipe
// that never ends, a device without an end), and other tags would change what is shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMessageBox>
#include <QTest>
#include <QTextDocument>
#include <atomic>
#include <thread>

#include "app/browse_form.h"
#include "app/chart_form.h"
#include "app/groups_form.h"
#include "app/screens.h"
#include "app/write_form.h"
#include "gui_tests.h"
#include "support/test_files.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

class PlainTextTest : public QObject {
  Q_OBJECT

 private slots:
  // A message box with an image tag whose file is a pipe: nothing opens the pipe to read it.
  void aMessageNeverLoadsWhatItNames() {
    varo::test::TempDir dir("varo-plain");
    const std::string fifo = dir.Path("pipe").string();
    QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> read{false};
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);  // returns once someone opens it to read
      if (fd >= 0) {
        read = true;
        ::close(fd);
      }
    });
    const QString text =
        QString("Server fault: <img src=\"%1\"> <b>bold</b>").arg(QString::fromStdString(fifo));
    ShowMessage(text);
    QMessageBox* box = nullptr;
    QVERIFY(WaitUntil([&] { return (box = VisibleBox()) != nullptr; }, 5000));
    QTest::qWait(300);
    QCOMPARE(box->text(), text);
    const bool wasRead = read.load();
    box->close();
    // Let the writer go.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (fd >= 0) ::close(fd);
    QVERIFY2(!wasRead, "the message box read the file its text named");
  }

  // Tooltips and the labels that show server text give the text back as it is.
  void tooltipsAndLabelsShowTheTextAsItIs() {
    const QString text = "<img src=\"/dev/zero\"> a & b <b>c</b>\nline two";
    QTextDocument doc;
    doc.setHtml(PlainToolTip(text));
    QCOMPARE(doc.toPlainText(), text);
    QCOMPARE(PlainToolTip(""), QString());
    ExplorerFixture fx{std::vector<ServerEntry>{}};
    fx.Open();
    for (QLabel* label : {Screens().BrowseForm->LPath, Screens().WriteForm->LItemId,
                          Screens().ChartForm->HeaderLabel, Screens().GroupsForm->HeaderLabel}) {
      QCOMPARE(label->textFormat(), Qt::PlainText);
    }
  }
};

Register<PlainTextTest> reg;

}  // namespace

#include "plain_text_test.moc"
