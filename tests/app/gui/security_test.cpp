// SPDX-License-Identifier: GPL-3.0-or-later
// Secured connections from the explorer against the demo server: the endpoints the server
// lists and the option lines a choice writes, the trust dialog's answers and what they leave
// in the PKI folder, a changed server certificate, and the password asked at each connect
// when it is not stored. Every test has its own PKI folder in a temporary directory.
#include <QInputDialog>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/add_server_form.h"
#include "app/security_section.h"
#include "app/server_trust.h"
#include "gui_tests.h"
#include "support/demo_server.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

QInputDialog* VisiblePasswordDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QInputDialog*>(w); d && d->isVisible() && d->objectName() == "PasswordDialog")
      return d;
  }
  return nullptr;
}

std::string FileText(const QString& aFile) {
  std::ifstream in(aFile.toStdString(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t FilesIn(const std::string& aFolder) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(aFolder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

class SecurityTest : public QObject {
  Q_OBJECT
  std::unique_ptr<varo::test::TempDir> pki;
  std::shared_ptr<varo::ua::TuaPkiStore> store;
  std::unique_ptr<ExplorerFixture> fx;
  TOPCUAExplorer* m = nullptr;

  TOPCDAServer& Server() { return m->ServerData().ServerList().GetItem(0).Server(); }

  // The demo server entry, secured with SignAndEncrypt and Basic256Sha256.
  void OpenSecured() {
    fx = std::make_unique<ExplorerFixture>(
        std::vector<ServerEntry>{{"Demo", varo::test::DemoServer::Shared().Url(), ""}});
    m = fx->Open();
    Server().SetParam("securitymode", "3");
    Server().SetParam("securitypolicy", "4");
    m->ListBoxServers->setCurrentRow(0);
  }

  // Connects and waits for the trust dialog.
  TTrustDialog* ConnectAndAsk() {
    m->ServerConnect(1);
    TTrustDialog* d = nullptr;
    WaitUntil([&] { return (d = VisibleTrustDialog()) != nullptr || !WaitIndicatorShown(); }, 60000);
    return d;
  }

  // The security section of the add-server screen, opened over an explorer with one entry.
  TSecuritySection* AddServerSecurity() {
    fx = std::make_unique<ExplorerFixture>(std::vector<ServerEntry>{{"Plant", "opc.tcp://127.0.0.1:1", ""}});
    m = fx->Open();
    m->MenuServerAdd->trigger();
    return Screens().AddServerForm->Security;
  }

  void Disconnect() {
    m->ServerConnect(0);
    QVERIFY(WaitUntil([&] { return !Server().Active() && !WaitIndicatorShown(); }));
  }

 private slots:
  void init() {
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
    varo::test::DemoServer::Shared().Start();
    pki = std::make_unique<varo::test::TempDir>("varo-gui-trust");
    store = InstallServerTrust(pki->path().string());
  }
  void cleanup() {
    // A connect still waiting for an answer ends before the screens go.
    for (int i = 0; i < 10 && WaitIndicatorShown(); ++i) {
      if (TTrustDialog* d = VisibleTrustDialog()) d->reject();
      WaitUntil([] { return !WaitIndicatorShown(); }, 5000);
    }
    fx.reset();
    InstallServerTrust();
    store.reset();
    pki.reset();
  }

  // The endpoint list holds "None" until the server is asked; then the server's endpoints,
  // each mode and policy once. A choice writes the option lines.
  void endpointChoiceWritesTheOptions() {
    fx = std::make_unique<ExplorerFixture>(
        std::vector<ServerEntry>{{"Demo", varo::test::DemoServer::Shared().Url(), ""}});
    m = fx->Open();
    m->ListBoxServers->setCurrentRow(0);
    m->MenuServerEdit->trigger();
    TAddServerForm* f = Screens().AddServerForm;
    TSecuritySection* sec = f->Security;
    QCOMPARE(sec->ListEndpoints->count(), 1);
    QCOMPARE(sec->ListEndpoints->item(0)->text().section('\n', 0, 0), QString("None (no security)"));
    QCOMPARE(sec->cbIdentity->count(), 3);

    QTest::mouseClick(sec->bEndpoints, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return !WaitIndicatorShown() && sec->ListEndpoints->count() > 1; }, 60000));
    QStringList rows;
    for (int i = 0; i < sec->ListEndpoints->count(); ++i)
      rows << sec->ListEndpoints->item(i)->text().section('\n', 0, 0);
    QVERIFY2(rows.contains("None (no security)"), qPrintable(rows.join("|")));
    QVERIFY2(rows.contains("Sign - Basic256Sha256"), qPrintable(rows.join("|")));
    QVERIFY2(rows.contains("SignAndEncrypt - Basic256Sha256"), qPrintable(rows.join("|")));
    QVERIFY2(rows.contains("SignAndEncrypt - Aes256_Sha256_RsaPss"), qPrintable(rows.join("|")));
    QCOMPARE(rows.removeDuplicates(), 0);
    const int row = static_cast<int>(rows.indexOf("SignAndEncrypt - Basic256Sha256"));
    QVERIFY(sec->ListEndpoints->item(row)->text().contains("UserName"));
    sec->ListEndpoints->setCurrentRow(row);
    QVERIFY(sec->SetUserMode(1));
    QVERIFY(sec->eUser->isVisibleTo(f) && !sec->eUserCert->isVisibleTo(f));
    sec->eUser->setText("demo");
    sec->ePassword->setText("demo-password");
    f->MenuServerAddOk->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), m);
    QCOMPARE(Server().GetParam("ua-securitymode"), std::string("3"));
    QCOMPARE(Server().GetParam("ua-securitypolicy"), std::string("4"));
    QCOMPARE(Server().GetParam("ua-usermode"), std::string("1"));
    QCOMPARE(Server().GetParam("ua-user"), std::string("demo"));
    QCOMPARE(Server().GetParam("ua-pass"), std::string("demo-password"));

    // The screen shows the stored choice again.
    m->MenuServerEdit->trigger();
    QCOMPARE(sec->Chosen().Mode, 3);
    QCOMPARE(sec->Chosen().Policy, 4);
    QCOMPARE(sec->UserMode(), 1);
    QCOMPARE(sec->ePassword->text(), QString("demo-password"));
    QVERIFY(!sec->cbNoStorePassword->isChecked());
    f->MenuServerAddCancel->trigger();

    // The user name logs in over the encrypted endpoint once the server is trusted.
    TTrustDialog* d = ConnectAndAsk();
    QVERIFY(d);
    QTest::mouseClick(d->bTrustOnce, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return Server().Active() && !WaitIndicatorShown(); }, 60000));
    Disconnect();
  }

  // Only the identities the chosen endpoint lists are offered; back to "None" all are.
  void identitiesFollowTheEndpoint() {
    TSecuritySection* sec = AddServerSecurity();
    sec->SetEndpoints({{1, 1, "http://opcfoundation.org/UA/SecurityPolicy#None", {0}, {}},
                       {3, 4, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", {1, 2}, {}},
                       {3, 0, "http://example.com/UA/SecurityPolicy#Unknown", {0}, {}}});
    QCOMPARE(sec->ListEndpoints->count(), 3);
    QVERIFY(!(sec->ListEndpoints->item(2)->flags() & Qt::ItemIsEnabled));
    QCOMPARE(sec->cbIdentity->count(), 1);
    QVERIFY(!sec->SetUserMode(1));
    sec->ListEndpoints->setCurrentRow(1);
    QCOMPARE(sec->cbIdentity->count(), 2);
    QCOMPARE(sec->UserMode(), 1);
    QVERIFY(sec->SetUserMode(2));
    QVERIFY(sec->eUserCert->isVisibleTo(sec) && !sec->eUser->isVisibleTo(sec));
    sec->eUserCert->setText("/keys/user.der");
    sec->eUserKey->setText("/keys/user.pem");
    varo::core::TVaroStrings params = varo::core::DefaultClientParams();
    sec->Apply(params);
    QCOMPARE(OptionLine(params, "ua-usermode"), std::string("2"));
    QCOMPARE(OptionLine(params, "ua-user"), std::string("/keys/user.der"));
    QCOMPARE(OptionLine(params, "ua-data"), std::string("/keys/user.pem"));
    QCOMPARE(OptionLine(params, "ua-securitymode"), std::string("3"));
    Screens().AddServerForm->MenuServerAddCancelClick();
  }

  // Asking the server for its endpoints keeps a stored secured endpoint it no longer lists:
  // the entry stays secured (its connect then fails) instead of losing its security on Ok.
  void anEndpointTheServerNoLongerListsStaysChosen() {
    TSecuritySection* sec = AddServerSecurity();
    varo::core::TVaroStrings stored = varo::core::DefaultClientParams();
    SetOptionLine(stored, "ua-securitymode", "3");
    SetOptionLine(stored, "ua-securitypolicy", "3");
    sec->Load(stored);
    sec->SetEndpoints({{1, 1, "http://opcfoundation.org/UA/SecurityPolicy#None", {0}, {}},
                       {3, 4, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", {0}, {}}});
    QCOMPARE(sec->ListEndpoints->count(), 3);
    QCOMPARE(sec->ListEndpoints->currentRow(), 2);
    QVERIFY(sec->ListEndpoints->item(2)->text().endsWith("(not offered by the server)"));
    varo::core::TVaroStrings params = stored;
    sec->Apply(params);
    QCOMPARE(OptionLine(params, "ua-securitymode"), std::string("3"));
    QCOMPARE(OptionLine(params, "ua-securitypolicy"), std::string("3"));
    // A listed endpoint is chosen as before.
    sec->ListEndpoints->setCurrentRow(1);
    sec->Apply(params);
    QCOMPARE(OptionLine(params, "ua-securitypolicy"), std::string("4"));
    Screens().AddServerForm->MenuServerAddCancelClick();
  }

  // Listing the endpoints never changes the stored identity: an endpoint that does not offer
  // it shows another, the next one that offers it shows it again, and Ok keeps its lines.
  void listingEndpointsKeepsTheStoredIdentity() {
    TSecuritySection* sec = AddServerSecurity();
    varo::core::TVaroStrings stored = varo::core::DefaultClientParams();
    SetOptionLine(stored, "ua-usermode", "1");
    SetOptionLine(stored, "ua-user", "bob");
    SetOptionLine(stored, "ua-pass", "secret");
    sec->Load(stored);
    QCOMPARE(sec->UserMode(), 1);
    sec->SetEndpoints({{1, 1, "http://opcfoundation.org/UA/SecurityPolicy#None", {0}, {}},
                       {3, 4, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", {0, 1}, {}}});
    QCOMPARE(sec->UserMode(), 0);  // the None endpoint takes no user name
    varo::core::TVaroStrings params = stored;
    sec->Apply(params);
    for (const char* name : {"ua-usermode", "ua-user", "ua-pass"})
      QCOMPARE(OptionLine(params, name), OptionLine(stored, name));
    sec->ListEndpoints->setCurrentRow(1);
    QCOMPARE(sec->UserMode(), 1);
    QCOMPARE(sec->eUser->text(), QString("bob"));
    params = stored;
    sec->Apply(params);
    QCOMPARE(OptionLine(params, "ua-securitypolicy"), std::string("4"));
    for (const char* name : {"ua-usermode", "ua-user", "ua-pass"})
      QCOMPARE(OptionLine(params, name), OptionLine(stored, name));
    Screens().AddServerForm->MenuServerAddCancelClick();
  }

  // Ok on an unchanged screen keeps what the data file holds and the screen does not show:
  // the password of a user's private key, and an identity the screen does not offer. So does
  // a server added from the entry.
  void editingKeepsWhatTheScreenDoesNotShow_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("pass");
    QTest::newRow("certificate with a key password") << "2"
                                                     << "/keys/user.der"
                                                     << "/keys/user.pem"
                                                     << "key secret";
    QTest::newRow("identity from a data file (3)") << "3"
                                                   << "/keys/identity.dat"
                                                   << ""
                                                   << "";
    QTest::newRow("identity from a data file (4)") << "4"
                                                   << "/keys/identity.dat"
                                                   << "x"
                                                   << "y";
  }
  void editingKeepsWhatTheScreenDoesNotShow() {
    QFETCH(QString, mode);
    QFETCH(QString, user);
    QFETCH(QString, data);
    QFETCH(QString, pass);
    TSecuritySection* sec = AddServerSecurity();
    varo::core::TVaroStrings stored = varo::core::DefaultClientParams();
    SetOptionLine(stored, "ua-securitymode", "3");
    SetOptionLine(stored, "ua-securitypolicy", "4");
    SetOptionLine(stored, "ua-usermode", mode.toStdString());
    SetOptionLine(stored, "ua-user", user.toStdString());
    SetOptionLine(stored, "ua-data", data.toStdString());
    SetOptionLine(stored, "ua-pass", pass.toStdString());
    sec->Load(stored);
    varo::core::TVaroStrings params = stored;
    sec->Apply(params);
    for (const char* name : {"ua-usermode", "ua-user", "ua-data", "ua-pass", "ua-securitymode"})
      QCOMPARE(OptionLine(params, name), OptionLine(stored, name));
    // A server added from this one ("From selected") gets the same lines.
    varo::core::TVaroStrings added = varo::core::DefaultClientParams();
    sec->Apply(added);
    for (const char* name : {"ua-usermode", "ua-user", "ua-data", "ua-pass", "ua-securitymode"})
      QCOMPARE(OptionLine(added, name), OptionLine(stored, name));
    // An identity the user chooses on the screen replaces the stored one.
    sec->SetUserMode(0);
    emit sec->cbIdentity->activated(sec->cbIdentity->currentIndex());
    sec->Apply(params);
    QCOMPARE(OptionLine(params, "ua-usermode"), std::string());
    QCOMPARE(OptionLine(params, "ua-user"), std::string());
    QCOMPARE(OptionLine(params, "ua-pass"), std::string());
    Screens().AddServerForm->MenuServerAddCancelClick();
  }

  // Reject stores the certificate in rejected/certs and fails the connect; Trust once
  // connects and asks again next time; Trust always stores it in trusted/certs and the next
  // connect asks nothing.
  void theThreeAnswers() {
    OpenSecured();
    TTrustDialog* d = ConnectAndAsk();
    QVERIFY(d);
    QVERIFY(d->LHeadline->text().contains("not trusted yet"));
    QVERIFY(d->LDetails->text().contains("Varo Demo Server"));
    QVERIFY(d->LDetails->text().contains("SHA-256"));
    QVERIFY(d->bTrustAlways->height() >= 44 && d->bTrustOnce->height() >= 44 && d->bReject->height() >= 44);
    QTest::mouseClick(d->bReject, Qt::LeftButton);
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr && !WaitIndicatorShown(); }, 60000));
    const QString error = Answer(QMessageBox::Ok);
    QVERIFY2(error.contains("The server certificate is not trusted"), qPrintable(error));
    QVERIFY(!Server().Active());
    QCOMPARE(store->Rejected().size(), size_t{1});
    QCOMPARE(FilesIn(store->RejectedFolder()), size_t{1});
    QVERIFY(store->Trusted().empty());

    d = ConnectAndAsk();
    QVERIFY(d);
    QVERIFY(d->LHeadline->text().contains("rejected before"));
    QTest::mouseClick(d->bTrustOnce, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return Server().Active() && !WaitIndicatorShown(); }, 60000));
    QVERIFY(store->Trusted().empty());
    Disconnect();

    d = ConnectAndAsk();
    QVERIFY(d);
    QTest::mouseClick(d->bTrustAlways, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return Server().Active() && !WaitIndicatorShown(); }, 60000));
    QCOMPARE(store->Trusted().size(), size_t{1});
    QCOMPARE(FilesIn(store->TrustedFolder()), size_t{1});
    QVERIFY(store->Rejected().empty());
    Disconnect();

    // Trusted now: the connect asks nothing (it would wait for the answer otherwise).
    m->ServerConnect(1);
    QVERIFY(WaitUntil([&] { return (Server().Active() && !WaitIndicatorShown()) || VisibleTrustDialog(); },
                      60000));
    QVERIFY(!VisibleTrustDialog());
    QVERIFY(Server().Active());
    Disconnect();
  }

  // Another certificate was trusted for this server before: the dialog says it CHANGED,
  // Reject is the default, and closing the dialog fails the connect without storing.
  void aChangedCertificateWarns() {
    OpenSecured();
    const varo::ua::TuaOwnCertificate other = store->OwnCertificate();
    store->TrustAlways(other.CertificateDer, varo::test::DemoServer::Shared().Url());
    const std::string previous = store->Trusted().at(0).Sha1;
    TTrustDialog* d = ConnectAndAsk();
    QVERIFY(d);
    QVERIFY2(d->LHeadline->text().contains("CHANGED"), qPrintable(d->LHeadline->text()));
    QVERIFY(
        d->LHeadline->text().remove(':').remove(QChar(0x200B)).contains(QString::fromStdString(previous)));
    QVERIFY(d->LWarnings->isVisibleTo(d));
    QVERIFY(d->LWarnings->text().contains("differs from the one trusted"));
    QVERIFY(d->bReject->isDefault());
    d->reject();
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr && !WaitIndicatorShown(); }, 60000));
    const QString error = Answer(QMessageBox::Ok);
    QVERIFY2(error.contains("changed since it was trusted"), qPrintable(error));
    QVERIFY(!Server().Active());
    QVERIFY(store->Rejected().empty());
    QCOMPARE(store->Trusted().size(), size_t{1});
  }

  // "Do not store the password": no "ua-pass" line in the options or the file; each connect
  // asks, a cancelled question does not connect, and the password is gone after the connect.
  void thePasswordIsAskedWhenNotStored() {
    OpenSecured();
    m->MenuServerEdit->trigger();
    TAddServerForm* f = Screens().AddServerForm;
    TSecuritySection* sec = f->Security;
    QVERIFY(sec->SetUserMode(1));
    sec->eUser->setText("demo");
    sec->ePassword->setText("demo-password");
    sec->cbNoStorePassword->setChecked(true);
    QVERIFY(!sec->ePassword->isEnabled());
    f->MenuServerAddOk->trigger();
    QVERIFY(!HasOptionLine(Server().Params(), "ua-pass"));
    QCOMPARE(Server().GetParam("ua-user"), std::string("demo"));
    m->ServerData().SaveToFile(fx->File().toStdString());
    std::string text = FileText(fx->File());
    QVERIFY(text.find("ua-user=demo") != std::string::npos);
    QVERIFY(text.find("ua-pass") == std::string::npos);
    m->MenuServerEdit->trigger();
    QVERIFY(sec->cbNoStorePassword->isChecked());
    f->MenuServerAddCancel->trigger();

    // Cancelled: nothing happens.
    m->ServerConnect(1);
    QInputDialog* ask = nullptr;
    QVERIFY(WaitUntil([&] { return (ask = VisiblePasswordDialog()) != nullptr; }));
    QVERIFY(ask->labelText().contains("demo"));
    QCOMPARE(ask->textEchoMode(), QLineEdit::Password);
    ask->reject();
    QVERIFY(WaitUntil([] { return !VisiblePasswordDialog(); }));
    QVERIFY(!WaitIndicatorShown() && !m->Busy(&m->ServerData().ServerList().GetItem(0)) &&
            !Server().Active());

    // The right password connects; it is not kept in the options afterwards.
    m->ServerConnect(1);
    QVERIFY(WaitUntil([&] { return (ask = VisiblePasswordDialog()) != nullptr; }));
    ask->setTextValue("demo-password");
    ask->accept();
    TTrustDialog* d = nullptr;
    QVERIFY(WaitUntil([&] { return (d = VisibleTrustDialog()) != nullptr; }, 60000));
    QTest::mouseClick(d->bTrustAlways, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return Server().Active() && !WaitIndicatorShown(); }, 60000));
    QVERIFY(!HasOptionLine(Server().Params(), "ua-pass"));
    m->ServerData().SaveToFile(fx->File().toStdString());
    text = FileText(fx->File());
    QVERIFY(text.find("demo-password") == std::string::npos);
    QVERIFY(text.find("ua-pass") == std::string::npos);
    Disconnect();

    // Asked again at the next connect: a wrong password fails.
    m->ServerConnect(1);
    QVERIFY(WaitUntil([&] { return (ask = VisiblePasswordDialog()) != nullptr; }));
    ask->setTextValue("wrong");
    ask->accept();
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr && !WaitIndicatorShown(); }, 60000));
    Answer(QMessageBox::Ok);
    QVERIFY(!Server().Active());
    QVERIFY(!HasOptionLine(Server().Params(), "ua-pass"));
  }
};

Register<SecurityTest> reg;

}  // namespace

#include "security_test.moc"
