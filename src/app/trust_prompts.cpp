// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/trust_prompts.h"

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
#include "ua/security/x509.h"
#include "xmlda/xmlda_connection.h"

namespace varo::app {

namespace {

// gLock guards both gTrustedOnce and gStore, since the questions may come from any thread.
std::mutex gLock;
std::set<std::string> gTrustedOnce;  // SHA-1 thumbprints trusted for this run
std::shared_ptr<ua::TuaPkiStore> gStore;

}  // namespace

// The lock is released before InstallServerTrust, which calls UseTrustStore and takes the same
// lock again. Holding it across that call would block on this non-recursive mutex.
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

xmlda::TVaroCertificateAnswer AskAcceptXmlDaCertificate(const std::string& aUrl, const std::string& aProxy) {
  TQtMainThread* main = QtMainThread();
  if (!main) return false;
  // The certificate is fetched from the server, through the proxy when one is given. Without it
  // there is nothing to judge, and the connection is refused.
  std::optional<ByteArray> der = xmlda::FetchServerCertificate(aUrl, aProxy);
  if (!der) return false;  // nothing the user could judge
  std::shared_ptr<ua::TuaPkiStore> store = PkiStore();
  ua::TuaCertificateSummary summary;
  // The connection is then held to the key judged here: a server that shows another one on a
  // later handshake is asked about again.
  std::string pin;
  const TDateTime now = NowUtc();
  // A certificate that cannot be summarized, checked or pinned is refused rather than shown.
  try {
    summary = ua::SummarizeCertificate(*der, aUrl, {}, ua::uaSPNone, now);
    summary.State = store->Check(*der, aUrl, summary.PreviousSha1);
    pin = ua::PublicKeyPin(*der);
  } catch (const std::exception&) {
    return false;
  }
  // Every accepting path returns this same answer, pinned to the public key judged here.
  const xmlda::TVaroCertificateAnswer accepted(true, pin);
  // A trusted certificate outside its dates is asked about like an untrusted one.
  if (summary.State == ua::TuaTrustState::Trusted && !ua::MarkOutOfDate(summary, now)) return accepted;
  {
    std::lock_guard<std::mutex> g(gLock);
    // Only an unknown or out-of-date certificate can pass on a trust-once answer given earlier in
    // this run. A changed or once rejected one is asked about again.
    const bool once =
        summary.State == ua::TuaTrustState::Unknown || summary.State == ua::TuaTrustState::OutOfDate;
    if (once && gTrustedOnce.count(summary.Sha1)) return accepted;
  }
  // The question waits for the user on the GUI thread with no lock held.
  const ua::TuaTrustAnswer answer = AskTrustServerCertificate(summary);
  try {
    switch (answer) {
      case ua::TuaTrustAnswer::TrustAlways:
        store->TrustAlways(*der, aUrl);
        return accepted;
      case ua::TuaTrustAnswer::TrustOnce: {
        std::lock_guard<std::mutex> g(gLock);
        gTrustedOnce.insert(summary.Sha1);
        return accepted;
      }
      case ua::TuaTrustAnswer::Reject:
        // The rejected certificate is recorded in the store and the connection is refused.
        store->Reject(*der);
        return false;
      case ua::TuaTrustAnswer::Cancel:
        return false;
    }
  } catch (const std::exception& e) {
    // When the store fails to record the answer, the error is logged and the connection is
    // refused.
    qWarning("%s", e.what());
  }
  return false;
}

void InstallCertificatePrompts() {
  xmlda::SetDefaultOnAcceptDlg(
      [](const xmlda::TVaroCertificateQuestion& q) { return AskAcceptXmlDaCertificate(q.Url, q.Proxy); });
}

void ForgetCertificateAnswers() {
  std::lock_guard<std::mutex> g(gLock);
  // After this, certificates trusted once are asked about again on their next connection.
  gTrustedOnce.clear();
}

}  // namespace varo::app
