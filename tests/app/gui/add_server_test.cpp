// SPDX-License-Identifier: GPL-3.0-or-later
// The add/edit server screen: its message, "From selected", editing, and clearing a proxy
// so that the next connect goes direct. Also the about screen and --screenshots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QTextBrowser>

#include "app/about_form.h"
#include "app/add_server_form.h"
#include "gui_tests.h"
#include "support/demo_server.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

// Each test gets a fresh fixture holding one entry, the demo server with a proxy set, so every
// check on the list count starts from one server.
class AddServerTest : public QObject {
  Q_OBJECT
  std::unique_ptr<ExplorerFixture> fx;
  TOPCUAExplorer* m = nullptr;

 private slots:
  void init() {
    // The skip comes before the shared demo server is started, so with the variable set no server
    // is launched and no fixture is built.
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
    varo::test::DemoServer::Shared().Start();
    // A proxy nothing listens on: a connect through it fails.
    fx = std::make_unique<ExplorerFixture>(
        std::vector<ServerEntry>{{"Demo", varo::test::DemoServer::Shared().Url(), "http://127.0.0.1:1"}});
    m = fx->Open();
  }
  // Resetting the fixture here drops whatever a test changed, such as an added or renamed entry,
  // before the next init builds a new one.
  void cleanup() { fx.reset(); }

  // Whitespace-only fields count as empty just like "", so "   " and " \t" are rejected; only the
  // row with both fields filled is accepted.
  void okNeedsNameAndUrl_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("blank name") << "   "
                                << "opc.tcp://h:1" << false;
    QTest::newRow("empty url") << "x"
                               << "" << false;
    QTest::newRow("blank url") << "x"
                               << " \t" << false;
    QTest::newRow("both") << "x"
                          << "opc.tcp://h:1" << true;
  }
  // Accepted input closes the form and the list grows from 1 to 2; rejected input raises the
  // message, keeps the form current, and the list stays at 1 after Cancel.
  void okNeedsNameAndUrl() {
    QFETCH(QString, name);
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    m->MenuServerAdd->trigger();
    TAddServerForm* f = Screens().AddServerForm;
    f->eServerName->setText(name);
    f->eServerURL->setText(url);
    f->MenuServerAddOk->trigger();
    if (accepted) {
      QCOMPARE(ScreenStack()->currentWidget(), m);
      QCOMPARE(m->ListBoxServers->count(), 2);
    } else {
      QCOMPARE(Answer(QMessageBox::Ok), QString("server name or server url empty!"));
      QCOMPARE(ScreenStack()->currentWidget(), f);
      // Cancelling is needed so the count check after it shows that nothing from the rejected
      // attempt was stored.
      f->MenuServerAddCancel->trigger();
      QCOMPARE(m->ListBoxServers->count(), 1);
    }
  }

  void fromSelectedFillsTheFields() {
    // The fields of "From selected" come from the selected entry, so row 0 is selected before the
    // form opens.
    m->ListBoxServers->setCurrentRow(0);
    m->MenuServerAdd->trigger();
    TAddServerForm* f = Screens().AddServerForm;
    // The add form starts empty, so the values checked after Get can only come from the selected
    // entry.
    QVERIFY(f->eServerName->text().isEmpty());
    f->MenuServerAddGet->trigger();
    QCOMPARE(f->eServerName->text(), QString("Demo"));
    QCOMPARE(f->eServerURL->text(), QString::fromStdString(varo::test::DemoServer::Shared().Url()));
    QCOMPARE(f->eProxy->text(), QString("http://127.0.0.1:1"));
    f->MenuServerAddClear->trigger();
    QVERIFY(f->eServerURL->text().isEmpty());
    // Leaving with BackToParentForm(false) stores nothing, which the unchanged count of 1
    // confirms.
    f->BackToParentForm(false);
    QCOMPARE(m->ListBoxServers->count(), 1);
  }

  // The stored proxy makes a connect fail; clearing the field removes the option, and the
  // next connect goes direct.
  void clearingTheProxyConnectsDirect() {
    m->ListBoxServers->setCurrentRow(0);
    m->ServerConnect(1);
    // The wait ends when the connect error box is up and the wait indicator is gone; the box is
    // then dismissed with Ok.
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr && !WaitIndicatorShown(); }));
    Answer(QMessageBox::Ok);
    TOPCDAServer& s = m->ServerData().ServerList().GetItem(0).Server();
    QVERIFY(!s.Active());
    // After the failed connect the server is inactive and still carries the stored proxy under
    // "ua-proxy".
    QCOMPARE(s.GetParam("ua-proxy"), std::string("http://127.0.0.1:1"));

    // Editing opens the same form filled from the entry; saving replaces the entry in place, so
    // row 0 shows the new name and the count stays 1.
    m->MenuServerEdit->trigger();
    TAddServerForm* f = Screens().AddServerForm;
    QCOMPARE(f->eProxy->text(), QString("http://127.0.0.1:1"));
    f->eProxy->clear();
    f->eServerName->setText("Demo direct");
    f->MenuServerAddOk->trigger();
    QCOMPARE(m->ListBoxServers->item(0)->text(), QString("Demo direct"));
    QCOMPARE(m->ListBoxServers->count(), 1);

    m->ServerConnect(1);
    // The same server object s is used after the edit, so it must now become active and read back
    // an empty "ua-proxy".
    QVERIFY(WaitUntil([&] { return s.Active() && !WaitIndicatorShown(); }));
    QCOMPARE(s.GetParam("ua-proxy"), std::string());
  }

  // The about screen hides its own info button, has five tabs with "Links" last holding three
  // entries, and names the licences in its texts.
  void aboutNamesTheLicences() {
    m->bInfo->click();
    TAboutForm* a = Screens().AboutForm;
    QCOMPARE(ScreenStack()->currentWidget(), a);
    QVERIFY(!a->bInfo->isVisible());
    QCOMPARE(a->TabControl1->count(), 5);
    QCOMPARE(a->TabControl1->tabText(4), QString("Links"));
    QCOMPARE(a->ListLinks->count(), 3);
    QString all;
    // The texts of all browsers are joined so each contains check passes whichever tab holds that
    // text.
    for (QTextBrowser* t : a->findChildren<QTextBrowser*>()) all += t->toPlainText();
    QVERIFY(all.contains("Varo UA Version 5.22"));
    QVERIFY(all.contains("Version 2.0"));
    QVERIFY(all.contains("Lesser General Public License v3"));
    QVERIFY(all.contains("Qt Charts is used under the GNU General Public License v3"));
    a->bBack->click();
    QCOMPARE(ScreenStack()->currentWidget(), m);
  }
};

// varo-explorer --screenshots writes a PNG of every screen, connected to the first server.
class ScreenshotsTest : public QObject {
  Q_OBJECT
 private slots:
  // The explorer runs as a child process on the fixture's data file; each expected screen must
  // exist as a PNG over 1000 bytes that loads and is wider than 100 pixels, so a tiny or broken
  // file fails with its name.
  void everyScreenIsWritten() {
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
    varo::test::DemoServer::Shared().Start();
    ExplorerFixture fx(std::vector<ServerEntry>{{"Demo", varo::test::DemoServer::Shared().Url(), ""}});
    const QString dir = QString::fromStdString(fx.Dir().Path("shots").string());
    QProcess p;
    // Only stderr is forwarded to the test's output; stdout stays with the QProcess.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(VARO_EXPLORER_BIN, {"--data", fx.File(), "--screenshots", dir});
    // waitForFinished returns false after 180000 ms, three minutes, if the child has not ended.
    QVERIFY(p.waitForFinished(180000));
    QCOMPARE(p.exitCode(), 0);
    const QStringList expected{"main",
                               "main-menu",
                               "main-wide",
                               "main-wait",
                               "main-connected",
                               "add-server",
                               "edit-server",
                               "add-server-security",
                               "add-server-security-2",
                               "trust-dialog",
                               "trust-dialog-changed",
                               "trust-dialog-out-of-date",
                               "about-1",
                               "about-2",
                               "about-3",
                               "about-4",
                               "about-5",
                               "exit-question",
                               "server-status",
                               "browse-root",
                               "browse-select",
                               "browse-menu",
                               "item-properties",
                               "group-edit",
                               "groups",
                               "groups-menu",
                               "groups-wide",
                               "write",
                               "write-array",
                               "chart"};
    for (const QString& name : expected) {
      QFileInfo f(QDir(dir).filePath(name + ".png"));
      QVERIFY2(f.exists() && f.size() > 1000, qPrintable(name));
      QImage img(f.filePath());
      QVERIFY2(!img.isNull() && img.width() > 100, qPrintable(name));
    }
  }

  // Without --data the screenshots use a data file of their own: they connect to the first
  // server and make a group on it, which must never be one of the user's servers.
  void withoutADataFileTheUsersServersAreLeftAlone() {
    // The user's server: a listener that never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address is zeroed, so port 0 lets the kernel pick a free port, and getsockname writes
    // the chosen one back into a; len must start at sizeof a.
    QVERIFY(listener >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    // Nothing ever accepts, so any connection the child makes stays pending in the queue of up to
    // 8.
    QVERIFY(::listen(listener, 8) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    // From here the guard closes the listener on every exit, including a failed check.
    const auto closeListener = qScopeGuard([&] { ::close(listener); });
    ExplorerFixture fx(
        std::vector<ServerEntry>{{"Plant", "opc.tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), ""}});
    const std::filesystem::path home = fx.Dir().Path("home");
    const std::filesystem::path usersFile = home / "Documents" / "Varo_UA.dat";
    std::filesystem::create_directories(usersFile.parent_path());
    std::filesystem::copy_file(fx.File().toStdString(), usersFile);
    // The fake home gets a copy of the fixture's file at Documents/Varo_UA.dat, and its bytes are
    // kept to compare after the run.
    const varo::ByteArray before = varo::test::ReadFileBytes(usersFile);

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME and XDG_CONFIG_HOME point into the temporary home, so the child sees the planted file
    // as the user's and not the real one.
    env.insert("HOME", QString::fromStdString(home.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / ".config").string()));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Without --data the child must choose a data file of its own.
    p.start(VARO_EXPLORER_BIN, {"--screenshots", QString::fromStdString((home / "shots").string())});
    QVERIFY(p.waitForFinished(180000));
    // A connect would wait in the listener's queue.
    pollfd pending{listener, POLLIN, 0};
    // A zero timeout makes poll return at once; 0 means no connection is waiting, so the child
    // never connected to the user's server.
    QCOMPARE(::poll(&pending, 1, 0), 0);
    // The user's file must be unchanged byte for byte.
    QVERIFY(varo::test::ReadFileBytes(usersFile) == before);
  }
};

Register<AddServerTest> reg1;
Register<ScreenshotsTest> reg2;

}  // namespace

#include "add_server_test.moc"
