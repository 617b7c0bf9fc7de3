// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/trust_prompts.h"

#include <curl/curl.h>

#include <QDateTime>
#include <QMessageBox>
#include <QPushButton>
#include <mutex>
#include <optional>
#include <set>

#include "app/core_form.h"
#include "app/qt_main_thread.h"
#include "platform/datetime.h"
#include "ua/client/pki_store.h"
#include "ua/security/pem.h"
#include "xmlda/xmlda_connection.h"

namespace varo::app {

namespace {

std::mutex gLock;
std::set<std::string> gTrustedOnce;  // SHA-1 thumbprints trusted for this run
std::shared_ptr<ua::TuaPkiStore> gStore;

// The certificate the HTTPS server at aUrl presents (its leaf), fetched with a handshake of
// its own; nothing when it cannot be had.
std::optional<ByteArray> FetchServerCertificate(const std::string& aUrl) {
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  curl_easy_setopt(h, CURLOPT_URL, aUrl.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  // Only to look at the certificate; nothing is sent.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  std::optional<ByteArray> der;
  if (curl_easy_perform(h) == CURLE_OK) {
    struct curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0) {
      for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
        const std::string_view text(field->data);
        if (text.substr(0, 5) != "Cert:") continue;
        try {
          der = ua::LoadCertificatePem(text.substr(5));
        } catch (const std::exception&) {
        }
        break;
      }
    }
  }
  curl_easy_cleanup(h);
  return der;
}

QString SummaryText(const std::string& aUrl, const ua::TuaCertificateSummary& s) {
  auto date = [](TDateTime d) { return QString::fromStdString(varo::DateTimeToString(d)) + " UTC"; };
  QString t;
  if (s.State == ua::TuaTrustState::Changed) {
    t += "WARNING: the certificate of this server CHANGED since it was trusted (it was SHA-1 " +
         QString::fromStdString(s.PreviousSha1) + "). Someone may be impersonating the server.\n\n";
  } else {
    t += "The server presents a certificate that is not trusted.\n\n";
  }
  t += "Server: " + QString::fromStdString(aUrl) + "\n";
  t += "Subject: " + QString::fromStdString(s.Subject) + "\n";
  t += "Issuer: " + QString::fromStdString(s.Issuer) + "\n";
  if (!s.ApplicationUri.empty()) t += "Application URI: " + QString::fromStdString(s.ApplicationUri) + "\n";
  t += "Valid: " + date(s.NotBefore) + " to " + date(s.NotAfter) + "\n";
  t += "SHA-1: " + QString::fromStdString(s.Sha1) + "\n";
  t += "SHA-256: " + QString::fromStdString(s.Sha256) + "\n";
  for (const std::string& w : s.Warnings) t += "Warning: " + QString::fromStdString(w) + "\n";
  return t;
}

enum class Choice { TrustAlways, TrustOnce, Reject };

}  // namespace

std::shared_ptr<ua::TuaPkiStore> PkiStore() {
  std::lock_guard<std::mutex> g(gLock);
  if (!gStore) gStore = std::make_shared<ua::TuaPkiStore>();
  return gStore;
}

void SetPkiRoot(const std::string& aRoot) {
  std::lock_guard<std::mutex> g(gLock);
  gStore = std::make_shared<ua::TuaPkiStore>(aRoot);
}

bool AskAcceptXmlDaCertificate(const std::string& aUrl) {
  TQtMainThread* main = QtMainThread();
  if (!main) return false;
  std::optional<ByteArray> der = FetchServerCertificate(aUrl);
  if (!der) return false;  // nothing the user could judge
  std::shared_ptr<ua::TuaPkiStore> store = PkiStore();
  ua::TuaCertificateSummary summary;
  try {
    summary = ua::SummarizeCertificate(*der, aUrl);
    summary.State = store->Check(*der, aUrl, summary.PreviousSha1);
  } catch (const std::exception&) {
    return false;
  }
  if (summary.State == ua::TuaTrustState::Trusted) return true;
  if (summary.State == ua::TuaTrustState::Rejected) return false;
  {
    std::lock_guard<std::mutex> g(gLock);
    if (summary.State == ua::TuaTrustState::Unknown && gTrustedOnce.count(summary.Sha1)) return true;
  }
  const QString text = SummaryText(aUrl, summary);
  // The box may outlive a question that shutting down answered already.
  auto choice = std::make_shared<Choice>(Choice::Reject);
  main->AskOnGui([text, choice](TQtMainThread::TReply reply) {
    ShownMessages().append(text);
    auto* box = new QMessageBox(QMessageBox::Warning, "Server certificate", text, QMessageBox::NoButton,
                                ScreenStack());
    box->setObjectName("CertificateBox");
    QPushButton* always = box->addButton("Trust always", QMessageBox::AcceptRole);
    QPushButton* once = box->addButton("Trust once", QMessageBox::YesRole);
    QPushButton* reject = box->addButton("Reject", QMessageBox::RejectRole);
    for (QPushButton* b : {always, once, reject}) b->setMinimumHeight(44);
    box->setDefaultButton(reject);
    box->setEscapeButton(reject);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QObject::connect(box, &QMessageBox::finished, box, [box, always, once, choice, reply] {
      *choice = box->clickedButton() == always ? Choice::TrustAlways
                : box->clickedButton() == once ? Choice::TrustOnce
                                               : Choice::Reject;
      reply(*choice != Choice::Reject);
    });
    box->open();
  });
  try {
    switch (*choice) {
      case Choice::TrustAlways:
        store->TrustAlways(*der, aUrl);
        return true;
      case Choice::TrustOnce: {
        std::lock_guard<std::mutex> g(gLock);
        gTrustedOnce.insert(summary.Sha1);
        return true;
      }
      case Choice::Reject:
        store->Reject(*der);
        return false;
    }
  } catch (const std::exception& e) {
    qWarning("%s", e.what());
  }
  return false;
}

void InstallCertificatePrompts() {
  xmlda::SetDefaultOnAcceptDlg([](const std::string& url) { return AskAcceptXmlDaCertificate(url); });
}

void ForgetCertificateAnswers() {
  std::lock_guard<std::mutex> g(gLock);
  gTrustedOnce.clear();
}

}  // namespace varo::app
