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
#include "app/server_trust.h"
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

}  // namespace

std::shared_ptr<ua::TuaPkiStore> PkiStore() {
  {
    std::lock_guard<std::mutex> g(gLock);
    if (gStore) return gStore;
  }
  return InstallServerTrust();
}

void UseTrustStore(std::shared_ptr<ua::TuaPkiStore> aStore) {
  std::lock_guard<std::mutex> g(gLock);
  gStore = std::move(aStore);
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
  {
    std::lock_guard<std::mutex> g(gLock);
    if (summary.State == ua::TuaTrustState::Unknown && gTrustedOnce.count(summary.Sha1)) return true;
  }
  const ua::TuaTrustAnswer answer = AskTrustServerCertificate(summary);
  try {
    switch (answer) {
      case ua::TuaTrustAnswer::TrustAlways:
        store->TrustAlways(*der, aUrl);
        return true;
      case ua::TuaTrustAnswer::TrustOnce: {
        std::lock_guard<std::mutex> g(gLock);
        gTrustedOnce.insert(summary.Sha1);
        return true;
      }
      case ua::TuaTrustAnswer::Reject:
        store->Reject(*der);
        return false;
      case ua::TuaTrustAnswer::Cancel:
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
