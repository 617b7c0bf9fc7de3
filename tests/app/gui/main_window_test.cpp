// SPDX-License-Identifier: GPL-3.0-or-later
// The main window against the node-opcua demo server: selection messages, connecting and
// disconnecting through the wait indicator, edit and "Save && Exit" refused while connected,
// delete, double click, a failed connect, a data file that cannot be read, and Exit.
#include <QTest>
#include <filesystem>

#include "app/add_server_form.h"
#include "app/qt_main_thread.h"
#include "gui_tests.h"
#include "support/demo_server.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

// A port nothing listens on.
constexpr char kDeadUrl[] = "opc.tcp://127.0.0.1:1";

// Compares the row's decoration pixmap with the CONNECT bitmap through QImage equality, so it is
// true only when the row shows exactly that icon.
bool ShowsConnected(TOPCUAExplorer* m, int row) {
  const QPixmap p = m->ListBoxServers->item(row)->data(Qt::DecorationRole).value<QPixmap>();
  return p.toImage() == LoadResourceBitmap("CONNECT").toImage();
}

// Each test gets a fresh fixture from init() with two rows: row 0 "Demo" on the shared demo server
// and row 1 "Dead" on kDeadUrl. cleanup() drops it again, which closes any open boxes and destroys
// the screens.
class MainWindowTest : public QObject {
  Q_OBJECT
  std::unique_ptr<ExplorerFixture> fx;
  TOPCUAExplorer* m = nullptr;
  // Counts OnQuit calls, so Exit and "Save && Exit" can be checked without ending the test
  // process.
  int quits = 0;

  // Reads the window's own server list rather than the file, so Active() reflects the live
  // connection state.
  TOPCDAServer& Server(int row) { return m->ServerData().ServerList().GetItem(row).Server(); }

  // Waits until the server is both active and the indicator is gone. A failed QVERIFY here only
  // returns from this helper, and the calling test then goes on.
  void Connect(int row) {
    m->ListBoxServers->setCurrentRow(row);
    QTest::mouseClick(m->bConnect, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return Server(row).Active() && !WaitIndicatorShown(); }));
  }

 private slots:
  void initTestCase() {
    // Skips the whole class when the demo server is disabled. Otherwise the shared server is
    // started once, before any test's fixture uses its URL.
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
    varo::test::DemoServer::Shared().Start();
  }
  void init() {
    fx = std::make_unique<ExplorerFixture>(std::vector<ServerEntry>{
        {"Demo", varo::test::DemoServer::Shared().Url(), ""}, {"Dead", kDeadUrl, ""}});
    m = fx->Open();
    quits = 0;
    // The handler is installed after Open(), so start-up itself is never counted.
    m->OnQuit = [this] { ++quits; };
  }
  void cleanup() {
    fx.reset();
    m = nullptr;
  }

  void listShowsTheFileAndSelectsTheFirst() {
    QCOMPARE(m->ListBoxServers->count(), 2);
    QCOMPARE(m->ListBoxServers->currentRow(), 0);
    QCOMPARE(m->ListBoxServers->item(0)->text(), QString("Demo"));
    QVERIFY(!ShowsConnected(m, 0));
    QCOMPARE(m->HeaderLabel->text(), QString("Varo UA Explorer"));
  }

  // One row per pop-up action name. An empty message means no box may appear; Disconnect without a
  // selection is silent.
  void withoutSelection_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("message");
    QTest::newRow("connect") << "Connect"
                             << "Please select a server";
    QTest::newRow("edit") << "Edit"
                          << "Please select a server";
    QTest::newRow("status") << "Status"
                            << "Please select a server";
    QTest::newRow("browse") << "Browse"
                            << "Please select a server";
    QTest::newRow("monitor") << "Monitor Items"
                             << "Please select a server";
    QTest::newRow("delete") << "Delete"
                            << "first select server";
    QTest::newRow("disconnect") << "Disconnect"
                                << "";
  }
  void withoutSelection() {
    QFETCH(QString, action);
    QFETCH(QString, message);
    // Clears the selection, then triggers every pop-up action whose text matches the row's action.
    m->ListBoxServers->setCurrentItem(nullptr);
    for (QAction* a : m->PopupServer->actions()) {
      if (a->text() == action) a->trigger();
    }
    // Gives a box the chance to appear before the empty case asserts that none did.
    QApplication::processEvents();
    if (message.isEmpty()) {
      QVERIFY(!VisibleBox());
    } else {
      QCOMPARE(Answer(QMessageBox::Ok), message);
    }
  }

  // Row 0 is selected but not connected, so Monitor Items is refused with this text.
  void monitorNeedsAConnection() {
    m->MenuServerItems->trigger();
    QCOMPARE(Answer(QMessageBox::Ok), QString("first connect to server"));
  }

  void connectAndDisconnectThroughTheIndicator() {
    m->ListBoxServers->setCurrentRow(0);
    QTest::mouseClick(m->bConnect, Qt::LeftButton);
    // Connecting runs as background work, so the indicator must already be up right after the
    // click.
    QVERIFY(WaitIndicatorShown());
    QCOMPARE(TWaitFrame::Instance(false)->Message(), QString("Connecting..."));
    // The same server cannot be connected twice while it connects.
    m->ServerConnect(1);
    // A count of one shows that the second call added no work next to the running connect.
    QCOMPARE(QtMainThread()->PendingWork(), 1);
    QVERIFY(WaitUntil([&] { return Server(0).Active() && !WaitIndicatorShown(); }));
    // The icon is awaited separately, since it may update after Active() turns true.
    QVERIFY(WaitUntil([&] { return ShowsConnected(m, 0); }));

    // While a server is connected, both edit and save are refused. quits stays 0 because the
    // refused save did not exit.
    m->MenuServerEdit->trigger();
    QCOMPARE(Answer(QMessageBox::Ok), QString("first disconnect server"));
    m->MenuSaveData->trigger();
    QCOMPARE(Answer(QMessageBox::Ok), QString("You have to disconnect all server first"));
    QCOMPARE(quits, 0);

    QTest::mouseClick(m->bDisconnect, Qt::LeftButton);
    QVERIFY(WaitIndicatorShown());
    QCOMPARE(TWaitFrame::Instance(false)->Message(), QString("Disconnecting..."));
    QVERIFY(WaitUntil([&] { return !Server(0).Active() && !WaitIndicatorShown(); }));
    QVERIFY(WaitUntil([&] { return !ShowsConnected(m, 0); }));
  }

  // Three double clicks: connect, disconnect, connect. Each one waits for the previous work to
  // finish and for the indicator to close.
  void doubleClickTogglesTheConnection() {
    m->ListBoxServers->setCurrentRow(0);
    emit m->ListBoxServers->itemDoubleClicked(m->ListBoxServers->item(0));
    QVERIFY(WaitUntil([&] { return Server(0).Active() && !WaitIndicatorShown(); }));
    emit m->ListBoxServers->itemDoubleClicked(m->ListBoxServers->item(0));
    QVERIFY(WaitUntil([&] { return !Server(0).Active() && !WaitIndicatorShown(); }));
    emit m->ListBoxServers->itemDoubleClicked(m->ListBoxServers->item(0));
    QVERIFY(WaitUntil([&] { return Server(0).Active() && !WaitIndicatorShown(); }));
  }

  // The dead URL fails. The error box only comes once the indicator is hidden, and it carries a
  // non-empty text.
  void failedConnectShowsTheErrorAfterTheIndicator() {
    m->ListBoxServers->setCurrentRow(1);
    QTest::mouseClick(m->bConnect, Qt::LeftButton);
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr; }));
    QVERIFY(!WaitIndicatorShown());
    QVERIFY(!Answer(QMessageBox::Ok).isEmpty());
    QVERIFY(!Server(1).Active());
  }

  // Answering No keeps both rows. Yes deletes the connected server after disconnecting it through
  // the indicator, leaving "Dead" alone in both the list and the data.
  void deleteAsksAndDisconnectsFirst() {
    Connect(0);
    m->ListBoxServers->setCurrentRow(0);
    m->MenuServerDel->trigger();
    QCOMPARE(Answer(QMessageBox::No), QString("Delete: Demo"));
    QCOMPARE(m->ListBoxServers->count(), 2);
    m->MenuServerDel->trigger();
    QCOMPARE(Answer(QMessageBox::Yes), QString("Delete: Demo"));
    QVERIFY(WaitUntil([&] { return m->ListBoxServers->count() == 1 && !WaitIndicatorShown(); }));
    QCOMPARE(m->ServerData().ServerList().Count(), std::size_t(1));
    QCOMPARE(m->ListBoxServers->item(0)->text(), QString("Dead"));
  }

  // Adding goes through the add form on the screen stack; its Ok returns to the main window with
  // the new row selected as the third. Save writes the file and quits once. In the file the
  // apostrophe is written as #39 between quoted pieces, the http URL yields protocol coXML, and
  // ClientName holds its default.
  void saveAndExitWritesTheFile() {
    m->ListBoxServers->setCurrentRow(1);
    m->MenuServerAdd->trigger();
    TAddServerForm* add = Screens().AddServerForm;
    QCOMPARE(ScreenStack()->currentWidget(), add);
    add->eServerName->setText("It's new");
    add->eServerURL->setText("http://127.0.0.1:2/xmlda");
    add->MenuServerAddOk->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), m);
    QCOMPARE(m->ListBoxServers->count(), 3);
    QCOMPARE(m->ListBoxServers->currentItem()->text(), QString("It's new"));
    m->MenuSaveData->trigger();
    QCOMPARE(quits, 1);
    const std::string text = fx->Dir().Text("Varo_UA.dat");
    QVERIFY(text.find("Server.Caption = 'It'#39's new'") != std::string::npos);
    QVERIFY(text.find("Server.Protocol = coXML") != std::string::npos);
    QVERIFY(text.find("Server.ClientName = 'Varo UA Mobile Explorer'") != std::string::npos);
  }

  // Exit disconnects the connected server and calls OnQuit exactly once.
  void exitClosesEveryServer() {
    Connect(0);
    m->ExitProgram();
    QCOMPARE(quits, 1);
    QVERIFY(!Server(0).Active());
  }
};

// Start-up with a data file that cannot be read.
class BrokenDataFileTest : public QObject {
  Q_OBJECT
  static constexpr char kBroken[] =
      "object TOPCExplorerData\r\n  left = 1\r\n  top = 2\r\n  width = 300\r\n  height = 400\r\n"
      "  AutoConnect = False\r\n  ServerList = <\r\n    item\r\n      Server.ServerName = 'opc.tcp://a:1'\r\n"
      "      Server.Caption = 'kept'\r\n    end\r\n    item\r\n      Server.Bogus = 1\r\n    end>\r\nend\r\n";

 private slots:
  // In kBroken the first item reads whole, while the second stops at the unknown Server.Bogus.
  // Answering No keeps both rows. Saving then copies the original text unchanged to
  // Varo_UA.dat.bak, names the backup in a box, and rewrites the file with the kept entry.
  void noKeepsWhatWasReadAndBacksTheFileUpOnSave() {
    ExplorerFixture fx{std::string(kBroken)};
    TOPCUAExplorer* m = fx.Open();
    int quits = 0;
    m->OnQuit = [&] { ++quits; };
    const QString question = Answer(QMessageBox::No);
    QVERIFY2(question.startsWith("Can not read configuration file: \n" + fx.File() +
                                 "\nWrong file format or older version\n"),
             qPrintable(question));
    QVERIFY(question.endsWith("\nDelete File?"));
    // The entry read whole and the one the error cut short.
    QCOMPARE(m->ListBoxServers->count(), 2);
    QCOMPARE(m->ListBoxServers->item(0)->text(), QString("kept"));

    m->MenuSaveData->trigger();
    const QString told = Answer(QMessageBox::Ok);
    QVERIFY2(told.contains("Varo_UA.dat.bak"), qPrintable(told));
    QCOMPARE(quits, 1);
    QCOMPARE(fx.Dir().Text("Varo_UA.dat.bak"), std::string(kBroken));
    QVERIFY(fx.Dir().Text("Varo_UA.dat").find("Server.Caption = 'kept'") != std::string::npos);
  }

  // Answering Yes removes the unreadable file. The list then holds the three default servers, with
  // the demo caption first and selected.
  void yesDeletesTheFileAndStartsWithTheDefaults() {
    ExplorerFixture fx{std::string("garbage\r\n")};
    TOPCUAExplorer* m = fx.Open();
    QVERIFY(Answer(QMessageBox::Yes).endsWith("Delete File?"));
    QVERIFY(!std::filesystem::exists(fx.File().toStdString()));
    QCOMPARE(m->ListBoxServers->count(), 3);
    QCOMPARE(m->ListBoxServers->currentRow(), 0);
    QCOMPARE(m->ListBoxServers->item(0)->text(), QString(kDemoServerCaption));
  }

  // The file marks a server on the dead URL as active. Loading it must neither connect nor show an
  // error box.
  void loadingNeverConnects() {
    ExplorerFixture fx{std::string(
        "object TOPCExplorerData\r\n  left = 1\r\n  top = 2\r\n  width = 300\r\n  height = 400\r\n"
        "  AutoConnect = False\r\n  ServerList = <\r\n    item\r\n      Server.ServerName = '" +
        std::string(kDeadUrl) + "'\r\n      Server.Active = True\r\n    end>\r\nend\r\n")};
    TOPCUAExplorer* m = fx.Open();
    QApplication::processEvents();
    QVERIFY(!VisibleBox());
    QCOMPARE(m->ListBoxServers->count(), 1);
    QVERIFY(!m->ServerData().ServerList().GetItem(0).Server().Active());
  }
};

// These namespace-scope objects add their factories to Registry() during static initialisation,
// before main() runs them.
Register<MainWindowTest> reg1;
Register<BrokenDataFileTest> reg2;

}  // namespace

#include "main_window_test.moc"
