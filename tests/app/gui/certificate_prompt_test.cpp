// SPDX-License-Identifier: GPL-3.0-or-later
// An XML-DA server over HTTPS with a self-signed certificate: the explorer shows the
// certificate and asks; "Trust always" stores it in the trust list and later connects ask
// nothing, "Trust once" holds for this run only, "Reject" stores it as rejected and later
// connects fail without asking.
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/trust_prompts.h"
#include "gui_tests.h"
#include "support/xmlda_demo_server.h"
#include "ua/client/pki_store.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

// Waits for the certificate question and presses the button with aText.
QString Choose(const QString& aText) {
  QMessageBox* box = nullptr;
  if (!WaitUntil([&] { return (box = VisibleBox()) != nullptr; })) return {};
  const QString text = box->text();
  for (QAbstractButton* b : box->buttons()) {
    if (b->text() == aText) QTest::mouseClick(b, Qt::LeftButton);
  }
  WaitUntil([&] { return VisibleBox() != box; }, 5000);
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
    SetPkiRoot(pki->path().string());
    ForgetCertificateAnswers();
    fx = std::make_unique<ExplorerFixture>(std::vector<ServerEntry>{{"Secure XML-DA", server->Url(), ""}});
    m = fx->Open();
  }
  void cleanup() {
    fx.reset();
    SetPkiRoot({});
    pki.reset();
  }

  void trustAlwaysIsStored() {
    m->ServerConnect(1);
    const QString text = Choose("Trust always");
    QVERIFY2(text.contains("not trusted") && text.contains("SHA-256: ") &&
                 text.contains(QString::fromStdString(server->Url())),
             qPrintable(text));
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

  void rejectFailsNowAndLater() {
    m->ServerConnect(1);
    QVERIFY(!Choose("Reject").isEmpty());
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr && !WaitIndicatorShown(); }));
    const QString error = Answer(QMessageBox::Ok);
    QVERIFY2(error.contains("certificate"), qPrintable(error));
    QVERIFY(!Server().Active());
    QCOMPARE(Files(PkiStore()->RejectedFolder()), size_t(1));
    // Rejected: the next connect fails without a question.
    m->ServerConnect(1);
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr && !WaitIndicatorShown(); }));
    QVERIFY(Answer(QMessageBox::Ok).contains("certificate"));
    QVERIFY(!Server().Active());
  }
};

Register<CertificatePromptTest> reg;

}  // namespace

#include "certificate_prompt_test.moc"
