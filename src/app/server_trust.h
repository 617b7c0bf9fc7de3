// SPDX-License-Identifier: GPL-3.0-or-later
// The trust decision on a UA server's certificate: the dialog that shows the certificate and
// its warnings, the question every UA connection asks through it, and the explorer's PKI
// folder (own certificate, trusted and rejected server certificates).
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <memory>
#include <string>

#include "ua/client/pki_store.h"

namespace varo::app {

// The certificate of a server the PKI folder does not trust: subject, issuer, application
// URI, validity, thumbprints and warnings; a clear warning when it changed since it was
// trusted. "Trust always", "Trust once", "Reject"; closing the dialog cancels.
class TTrustDialog : public QDialog {
  Q_OBJECT
 public:
  TTrustDialog(const ua::TuaCertificateSummary& aSummary, QWidget* parent);

  // The answer given (Cancel until a button was pressed).
  ua::TuaTrustAnswer Answer() const { return fAnswer; }

  QLabel* LHeadline;  // what the state of the certificate means
  QLabel* LDetails;   // the fields of the certificate
  QLabel* LWarnings;  // the warnings, one a line (hidden without any)
  QPushButton* bTrustAlways;
  QPushButton* bTrustOnce;
  QPushButton* bReject;

 private:
  ua::TuaTrustAnswer fAnswer = ua::TuaTrustAnswer::Cancel;
};

// Asks the user about a certificate (any thread; the dialog opens on the GUI thread and the
// caller waits for the answer). Cancel when no GUI runs or it shuts down meanwhile.
ua::TuaTrustAnswer AskTrustServerCertificate(const ua::TuaCertificateSummary& aSummary);

// The explorer's PKI folder: $VARO_PKI_DIR when set, else the store's default folder under
// the user's configuration folder.
std::string ExplorerPkiRoot();
// Makes every UA connection made afterwards use the PKI folder aRoot (empty:
// ExplorerPkiRoot()) and ask through AskTrustServerCertificate. Returns the store.
std::shared_ptr<ua::TuaPkiStore> InstallServerTrust(const std::string& aRoot = {});

}  // namespace varo::app
