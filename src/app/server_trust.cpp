// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/server_trust.h"

#include "app/trust_prompts.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QScroller>
#include <QVBoxLayout>
#include <atomic>
#include <cstdlib>

#include "app/core_form.h"
#include "app/qt_main_thread.h"
#include "platform/datetime.h"
#include "ualink/ua_connection.h"

namespace varo::app {

namespace {

// Escapes the text for the rich-text labels, so that angle brackets or ampersands in a certificate
// field show as written instead of being read as markup.
QString Html(const std::string& aText) {
  return QString::fromStdString(aText).toHtmlEscaped();
}

// Html, with break opportunities in long words (thumbprints) so that a narrow screen wraps
// them instead of widening the dialog.
QString Wrapped(const std::string& aText) {
  // run counts the characters since the last blank. A break opportunity goes in before the 17th
  // character of a word and before every 8th after it, so a 40-character thumbprint gets breaks
  // before characters 17, 25 and 33. Escaping comes last and leaves the inserted breaks alone.
  QString out;
  int run = 0;
  for (QChar c : QString::fromStdString(aText)) {
    run = c.isSpace() ? 0 : run + 1;
    if (run > 16 && run % 8 == 1) out += QChar(0x200B);
    out += c;
  }
  return out.toHtmlEscaped();
}

// The thumbprint in groups of two hex digits, so that it can be compared by eye.
QString Grouped(const std::string& aHex) {
  QString out;
  // Takes two characters per group, so "A1B2C3" becomes "A1:B2:C3". An odd last character stands
  // alone as its own group.
  for (size_t i = 0; i < aHex.size(); i += 2) {
    // At every 16th character (each 8 bytes) the colon is followed by a break opportunity, so a
    // long SHA-256 thumbprint can wrap at a group boundary.
    if (i) out += i % 16 ? QString(":") : QString(":") + QChar(0x200B);  // may wrap every 8 bytes
    out += QString::fromStdString(aHex.substr(i, 2));
  }
  return out;
}

QString Row(const QString& aName, const QString& aValue) {
  return "<tr><td valign='top' style='padding-right:8px'><b>" + aName + "</b></td><td>" + aValue +
         "</td></tr>";
}

// Each trust state gets its own text, and a changed certificate also shows the thumbprint trusted
// before so the user can compare the two. Any other state falls to the default text about a
// certificate not trusted yet.
QString Headline(const ua::TuaCertificateSummary& s) {
  switch (s.State) {
    case ua::TuaTrustState::Changed:
      return "<span style='color:#c00000'><b>WARNING: the certificate of this server CHANGED since it was "
             "trusted.</b></span><br>The certificate trusted before has the SHA-1 thumbprint " +
             Grouped(s.PreviousSha1) +
             ".<br>Trust the new one only when you know that the server got a new certificate: otherwise "
             "another machine may pose as the server.";
    case ua::TuaTrustState::Rejected:
      return "<b>This server certificate was rejected before.</b><br>Trust it only when you know the server.";
    case ua::TuaTrustState::OutOfDate:
      return "<b>The trusted certificate of this server is not valid at this time.</b><br>It has expired or "
             "is not valid yet. Ask the server's administrator for a new certificate; trust this one again "
             "only when you know why its dates are off.";
    default:
      return "<b>The certificate of this server is not trusted yet.</b><br>Compare the thumbprint with the "
             "one the server's administrator gives you before you trust it.";
  }
}

}  // namespace

TTrustDialog::TTrustDialog(const ua::TuaCertificateSummary& aSummary, QWidget* parent) : QDialog(parent) {
  setObjectName("TrustDialog");
  setWindowTitle("Server certificate");
  auto* l = new QVBoxLayout(this);

  LHeadline = new QLabel(Headline(aSummary), this);
  LHeadline->setObjectName("LHeadline");
  LHeadline->setWordWrap(true);
  LHeadline->setTextFormat(Qt::RichText);
  l->addWidget(LHeadline);

  // The details scroll inside the dialog and touch swipes on the viewport move them, so a long
  // certificate fits a small screen while the headline and buttons stay in view.
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  QScroller::grabGesture(scroll->viewport(), QScroller::TouchGesture);
  auto* box = new QWidget(scroll);
  auto* bl = new QVBoxLayout(box);
  bl->setContentsMargins(0, 0, 0, 0);

  LWarnings = new QLabel(box);
  LWarnings->setObjectName("LWarnings");
  LWarnings->setWordWrap(true);
  LWarnings->setTextFormat(Qt::RichText);
  QString warnings;
  for (const std::string& w : aSummary.Warnings) warnings += "<li>" + Wrapped(w) + "</li>";
  LWarnings->setText("<span style='color:#b05000'><b>Warnings</b><ul style='margin:0'>" + warnings +
                     "</ul></span>");
  // The warnings label is always built but is shown only when there are warnings.
  LWarnings->setVisible(!aSummary.Warnings.empty());
  bl->addWidget(LWarnings);

  QString rows;
  rows += Row("Subject", Html(aSummary.Subject));
  // A self-signed certificate is marked after the issuer's name.
  rows +=
      Row("Issuer", aSummary.SelfSigned ? Html(aSummary.Issuer) + " (self-signed)" : Html(aSummary.Issuer));
  rows += Row("Application URI",
              aSummary.ApplicationUri.empty() ? QString("(none)") : Html(aSummary.ApplicationUri));
  QStringList names;
  for (const std::string& n : aSummary.DnsNames) names << Html(n);
  for (const std::string& n : aSummary.IpAddresses) names << Html(n);
  // DNS names come first, then IP addresses, joined in one row. The row is left out when the
  // certificate names neither.
  if (!names.isEmpty()) rows += Row("Host names", names.join(", "));
  rows += Row("Valid from", Html(DateTimeToString(aSummary.NotBefore)) + " UTC");
  rows += Row("Valid to", Html(DateTimeToString(aSummary.NotAfter)) + " UTC");
  // A key size of zero leaves the Key row out.
  if (aSummary.KeyBits) rows += Row("Key", QString("RSA %1 bits").arg(aSummary.KeyBits));
  rows += Row("SHA-1", "<tt>" + Grouped(aSummary.Sha1) + "</tt>");
  rows += Row("SHA-256", "<tt>" + Grouped(aSummary.Sha256) + "</tt>");
  LDetails = new QLabel("<table>" + rows + "</table>", box);
  LDetails->setObjectName("LDetails");
  LDetails->setWordWrap(true);
  LDetails->setTextFormat(Qt::RichText);
  // The details can be selected with the mouse so that the thumbprints can be copied for
  // comparison.
  LDetails->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bl->addWidget(LDetails);
  bl->addStretch(1);
  scroll->setWidget(box);
  l->addWidget(scroll, 1);

  auto* buttons = new QHBoxLayout;
  // The lambda captures the button row by reference and is only called within this constructor.
  // Each button stores its answer and then accepts, while a dialog closed any other way keeps
  // Cancel. Auto-default is off, so focus alone never makes a button the one Enter presses.
  auto button = [&](const char* aText, const char* aName, ua::TuaTrustAnswer aAnswer) {
    auto* b = new QPushButton(aText, this);
    b->setObjectName(aName);
    b->setMinimumHeight(44);
    b->setAutoDefault(false);
    connect(b, &QPushButton::clicked, this, [this, aAnswer] {
      fAnswer = aAnswer;
      accept();
    });
    buttons->addWidget(b);
    return b;
  };
  bTrustAlways = button("Trust always", "bTrustAlways", ua::TuaTrustAnswer::TrustAlways);
  bTrustOnce = button("Trust once", "bTrustOnce", ua::TuaTrustAnswer::TrustOnce);
  bReject = button("Reject", "bReject", ua::TuaTrustAnswer::Reject);
  // A changed certificate is never taken by a stray Enter.
  if (aSummary.State == ua::TuaTrustState::Changed) bReject->setDefault(true);
  l->addLayout(buttons);
  resize(380, 520);
}

ua::TuaTrustAnswer AskTrustServerCertificate(const ua::TuaCertificateSummary& aSummary) {
  // Without the GUI main-thread helper there is nobody to ask, so the answer is Cancel.
  TQtMainThread* main = QtMainThread();
  if (!main) return ua::TuaTrustAnswer::Cancel;
  // The answer sits in a shared atomic because the dialog writes it on the GUI thread while this
  // thread reads it after the wait. The request lambda and the finish handler each hold a copy.
  auto answer = std::make_shared<std::atomic<ua::TuaTrustAnswer>>(ua::TuaTrustAnswer::Cancel);
  const bool answered = main->AskOnGui([aSummary, answer](TQtMainThread::TReply reply) {
    // The dialog is parented to the screen stack, deletes itself when closed and is window-modal.
    // open() returns at once, and the finished signal stores the answer and sends the reply.
    auto* dlg = new TTrustDialog(aSummary, ScreenStack());
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowModality(Qt::WindowModal);
    QObject::connect(dlg, &QDialog::finished, dlg, [dlg, answer, reply] {
      answer->store(dlg->Answer());
      reply(true);
    });
    dlg->open();
  });
  // When AskOnGui reports no answer, the stored value is ignored and Cancel is returned.
  return answered ? answer->load() : ua::TuaTrustAnswer::Cancel;
}

std::string ExplorerPkiRoot() {
  // A VARO_PKI_DIR that is set but empty counts as unset.
  if (const char* dir = std::getenv("VARO_PKI_DIR"); dir && *dir) return dir;
  return ua::TuaPkiStore::DefaultRoot();
}

std::shared_ptr<ua::TuaPkiStore> InstallServerTrust(const std::string& aRoot) {
  // An empty aRoot falls back to ExplorerPkiRoot().
  auto store = std::make_shared<ua::TuaPkiStore>(aRoot.empty() ? ExplorerPkiRoot() : aRoot);
  // The link keeps the store and the question for every UA connection made afterwards.
  ualink::SetUALinkPki(store,
                       [](const ua::TuaCertificateSummary& s) { return AskTrustServerCertificate(s); });
  UseTrustStore(store);  // the XML-DA servers' certificates go by the same list
  return store;
}

}  // namespace varo::app
