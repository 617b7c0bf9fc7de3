// SPDX-License-Identifier: GPL-3.0-or-later
// An XML-DA server over HTTPS with a self-signed certificate: the explorer asks before it
// accepts it, remembers a Yes for the run, and a No fails the connect.
#include <QTest>

#include "app/trust_prompts.h"
#include "gui_tests.h"
#include "support/xmlda_demo_server.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

bool Waiting() {
  TWaitFrame* w = TWaitFrame::Instance(false);
  return w && w->Waiting();
}

class CertificatePromptTest : public QObject {
  Q_OBJECT
  std::unique_ptr<varo::test::XmlDaDemoServer> server;

 private slots:
  void initTestCase() {
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
    server = std::make_unique<varo::test::XmlDaDemoServer>(varo::test::XmlDaDemoServerOptions{.https = true});
    server->Start();
  }
  void cleanupTestCase() { server.reset(); }
  void init() { ForgetCertificateAnswers(); }

  void yesConnectsAndIsRemembered() {
    ExplorerFixture fx(std::vector<ServerEntry>{{"Secure XML-DA", server->Url(), ""}});
    TOPCUAExplorer* m = fx.Open();
    TOPCDAServer& s = m->ServerData().ServerList().GetItem(0).Server();
    m->ServerConnect(1);
    QMessageBox* box = nullptr;
    QVERIFY(WaitUntil([&] { return (box = VisibleBox()) != nullptr; }));
    QCOMPARE(box->objectName(), QString("CertificateBox"));
    QVERIFY(box->text().contains(QString::fromStdString(server->Url())));
    QVERIFY(Waiting());  // the connect waits for the answer
    Answer(QMessageBox::Yes);
    QVERIFY(WaitUntil([&] { return s.Active() && !Waiting(); }));
    m->ServerConnect(0);
    QVERIFY(WaitUntil([&] { return !s.Active() && !Waiting(); }));
    m->ServerConnect(1);
    QVERIFY(WaitUntil([&] { return s.Active() && !Waiting(); }));
    QVERIFY(!VisibleBox());
  }

  void noFailsTheConnect() {
    ExplorerFixture fx(std::vector<ServerEntry>{{"Secure XML-DA", server->Url(), ""}});
    TOPCUAExplorer* m = fx.Open();
    TOPCDAServer& s = m->ServerData().ServerList().GetItem(0).Server();
    m->ServerConnect(1);
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr; }));
    Answer(QMessageBox::No);
    QVERIFY(WaitUntil([] { return VisibleBox() != nullptr && !Waiting(); }));
    const QString error = Answer(QMessageBox::Ok);
    QVERIFY2(error.contains("certificate"), qPrintable(error));
    QVERIFY(!s.Active());
  }
};

Register<CertificatePromptTest> reg;

}  // namespace

#include "certificate_prompt_test.moc"
