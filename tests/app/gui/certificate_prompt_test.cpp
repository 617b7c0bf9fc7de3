// SPDX-License-Identifier: GPL-3.0-or-later
// An XML-DA server over HTTPS with a self-signed certificate: the explorer shows the
// certificate in the trust dialog; "Trust always" stores it in the trust list and later
// connects ask nothing, "Trust once" holds for this run only, "Reject" stores it as rejected
// (the next connect asks again and says so).
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/server_trust.h"
#include "app/trust_prompts.h"
#include "gui_tests.h"
#include "support/xmlda_demo_server.h"
#include "ua/client/pki_store.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

// Waits for the trust dialog and presses the button with aText; returns what it said.
QString Choose(const QString& aText) {
  TTrustDialog* d = nullptr;
  if (!WaitUntil([&] { return (d = VisibleTrustDialog()) != nullptr; })) return {};
  const QString text = d->LHeadline->text() + "\n" + d->LDetails->text();
  for (QPushButton* b : {d->bTrustAlways, d->bTrustOnce, d->bReject}) {
    if (b->text() == aText) QTest::mouseClick(b, Qt::LeftButton);
  }
  WaitUntil([&] { return VisibleTrustDialog() != d; }, 5000);
  return text;
}

size_t Files(const std::string& aFolder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(aFolder, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

class CertificatePromptTest : public QObject {
  Q_OBJECT
  std::unique_ptr<varo::test::XmlDaDemoServer> server;
  std::unique_ptr<varo::test::TempDir> pki;
  std::unique_ptr<ExplorerFixture> fx;
  TOPCUAExplorer* m = nullptr;

  TOPCDAServer& Server() { return m->ServerData().ServerList().GetItem(0).Server(); }
  bool Connect() {
    m->ServerConnect(1);
    return WaitUntil([&] { return !WaitIndicatorShown() && (Server().Active() || VisibleBox()); });
  }
  void Disconnect() {
    m->ServerConnect(0);
    QVERIFY(WaitUntil([&] { return !Server().Active() && !WaitIndicatorShown(); }));
  }

 private slots:
  void initTestCase() {
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
    server = std::make_unique<varo::test::XmlDaDemoServer>(varo::test::XmlDaDemoServerOptions{.https = true});
    server->Start();
  }
  void cleanupTestCase() { server.reset(); }
  void init() {
    pki = std::make_unique<varo::test::TempDir>("varo-pki");
    InstallServerTrust(pki->path().string());
    ForgetCertificateAnswers();
    fx = std::make_unique<ExplorerFixture>(std::vector<ServerEntry>{{"Secure XML-DA", server->Url(), ""}});
    m = fx->Open();
  }
  void cleanup() {
    fx.reset();
    InstallServerTrust();
    pki.reset();
  }

  void trustAlwaysIsStored() {
    m->ServerConnect(1);
    const QString text = Choose("Trust always");
    QVERIFY2(text.contains("SHA-256") && text.contains("127.0.0.1"), qPrintable(text));
    QVERIFY(WaitUntil([&] { return Server().Active() && !WaitIndicatorShown(); }));
    QCOMPARE(Files(PkiStore()->TrustedFolder()), size_t(1));
    Disconnect();
    QVERIFY(Connect());
    QVERIFY(Server().Active());
    QVERIFY(!VisibleBox());
  }

  void trustOnceHoldsForThisRun() {
    m->ServerConnect(1);
    QVERIFY(!Choose("Trust once").isEmpty());
    QVERIFY(WaitUntil([&] { return Server().Active() && !WaitIndicatorShown(); }));
    QCOMPARE(Files(PkiStore()->TrustedFolder()), size_t(0));
    Disconnect();
    QVERIFY(Connect());
    QVERIFY(Server().Active());
    Disconnect();
    ForgetCertificateAnswers();  // as in the next run
    m->ServerConnect(1);
    QVERIFY(!Choose("Reject").isEmpty());
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr && !WaitIndicatorShown(); }));
    Answer(QMessageBox::Ok);
  }

  void rejectFailsAndIsRemembered() {
    m->ServerConnect(1);
    QVERIFY(!Choose("Reject").isEmpty());
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr && !WaitIndicatorShown(); }));
    const QString error = Answer(QMessageBox::Ok);
    QVERIFY2(error.contains("certificate"), qPrintable(error));
    QVERIFY(!Server().Active());
    QCOMPARE(Files(PkiStore()->RejectedFolder()), size_t(1));
    // Rejected before: the next connect asks again and says so; Trust always moves it.
    m->ServerConnect(1);
    QVERIFY2(Choose("Trust always").contains("rejected", Qt::CaseInsensitive), "no rejected headline");
    QVERIFY(WaitUntil([&] { return Server().Active() && !WaitIndicatorShown(); }));
    QCOMPARE(Files(PkiStore()->RejectedFolder()), size_t(0));
    QCOMPARE(Files(PkiStore()->TrustedFolder()), size_t(1));
  }
};

Register<CertificatePromptTest> reg;

}  // namespace

#include "certificate_prompt_test.moc"
