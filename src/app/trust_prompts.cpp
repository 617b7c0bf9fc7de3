// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/trust_prompts.h"

#include <QMessageBox>
#include <map>
#include <mutex>

#include "app/core_form.h"
#include "app/qt_main_thread.h"
#include "xmlda/xmlda_connection.h"

namespace varo::app {

namespace {
std::mutex gLock;
std::map<std::string, bool> gAnswers;  // URLs whose certificate was accepted
}  // namespace

bool AskAcceptXmlDaCertificate(const std::string& aUrl) {
  {
    std::lock_guard<std::mutex> g(gLock);
    if (auto it = gAnswers.find(aUrl); it != gAnswers.end()) return it->second;
  }
  TQtMainThread* main = QtMainThread();
  if (!main) return false;
  const QString text = "The certificate of the server\n" + QString::fromStdString(aUrl) +
                       "\nis not trusted: it is self-signed or its issuer is unknown.\n"
                       "Accept it for this session?";
  const bool accepted = main->AskOnGui([text](TQtMainThread::TReply reply) {
    ShownMessages().append(text);
    auto* box = new QMessageBox(QMessageBox::Warning, "Server certificate", text,
                                QMessageBox::Yes | QMessageBox::No, ScreenStack());
    box->setObjectName("CertificateBox");
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, reply] { reply(box->standardButton(box->clickedButton()) == QMessageBox::Yes); });
    box->open();
  });
  if (accepted) {
    std::lock_guard<std::mutex> g(gLock);
    gAnswers[aUrl] = true;
  }
  return accepted;
}

void InstallCertificatePrompts() {
  xmlda::SetDefaultOnAcceptDlg([](const std::string& url) { return AskAcceptXmlDaCertificate(url); });
}

void ForgetCertificateAnswers() {
  std::lock_guard<std::mutex> g(gLock);
  gAnswers.clear();
}

}  // namespace varo::app
