// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/security_section.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QScroller>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/varo_client.h"
#include "platform/error.h"
#include "platform/strings.h"
#include "ua/client/ua_client.h"
#include "ua/security/policy.h"

namespace varo::app {

namespace {

// The identity values kept in "ua-usermode" and held as item data of cbIdentity. Anonymous is also
// what a missing or unreadable line gives.
constexpr int kAnonymous = 0;
constexpr int kUserName = 1;
constexpr int kCertificate = 2;

std::string Trimmed(std::string_view s) {
  return std::string(Trim(s));
}

// The text before the first '='. A line without '=' is its own key, because substr(0, npos) takes
// it whole: "ua-user=bob" gives "ua-user", and "flag" gives "flag".
std::string Key(const std::string& aLine) {
  return aLine.substr(0, aLine.find('='));
}

// A missing line and an empty or blank value both give aDefault, and so does any std::exception
// from StrToInt. For example, "ua-usermode=" reads as kAnonymous.
int32_t IntOption(const core::TVaroStrings& aParams, const std::string& aName, int32_t aDefault) {
  const std::string v = Trimmed(OptionLine(aParams, aName));
  if (v.empty()) return aDefault;
  try {
    return StrToInt(v);
  } catch (const std::exception&) {
    return aDefault;
  }
}

// Only Sign and SignAndEncrypt get their own names; every other value shows as "None".
QString ModeName(int32_t aMode) {
  switch (aMode) {
    case ua::uaSSign:
      return "Sign";
    case ua::uaSSignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return "None";
  }
}

// "Basic256Sha256" of "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256".
QString PolicyName(const TEndpointChoice& aChoice) {
  // An endpoint with no URI, such as the stored one Load builds from Mode and Policy alone, takes
  // the URI of its numeric Policy. The name is the text after the last '#', or the whole URI when
  // it has no '#'.
  std::string uri = aChoice.PolicyUri;
  if (uri.empty()) uri = std::string(ua::SecurityPolicyUri(static_cast<ua::TuaSecurePolicy>(aChoice.Policy)));
  const size_t hash = uri.rfind('#');
  return QString::fromStdString(hash == std::string::npos ? uri : uri.substr(hash + 1));
}

QString IdentityName(int32_t aMode) {
  switch (aMode) {
    case kUserName:
      return "User name and password";
    case kCertificate:
      return "Certificate";
    default:
      return "Anonymous";
  }
}

}  // namespace

// A line with an empty value counts as present. AsksPassword relies on this to tell a stored empty
// password ("ua-pass=") from no stored password.
bool HasOptionLine(const core::TVaroStrings& aParams, const std::string& aName) {
  return std::any_of(aParams.begin(), aParams.end(), [&](const std::string& l) { return Key(l) == aName; });
}

// Gives the value after the first '=' of the first line whose key is aName. A missing line and an
// empty value both give "", so HasOptionLine is what tells them apart.
std::string OptionLine(const core::TVaroStrings& aParams, const std::string& aName) {
  for (const std::string& l : aParams) {
    const size_t eq = l.find('=');
    if (eq != std::string::npos && l.compare(0, eq, aName) == 0 && eq == aName.size())
      return l.substr(eq + 1);
  }
  return {};
}

// Only the first line with that key is replaced; later duplicates stay. An empty value still
// writes "name=" rather than removing the line.
void SetOptionLine(core::TVaroStrings& aParams, const std::string& aName, const std::string& aValue) {
  for (std::string& l : aParams) {
    if (Key(l) == aName) {
      l = aName + "=" + aValue;
      return;
    }
  }
  aParams.push_back(aName + "=" + aValue);
}

// Removes every line with that key, duplicates included.
void RemoveOptionLine(core::TVaroStrings& aParams, const std::string& aName) {
  std::erase_if(aParams, [&](const std::string& l) { return Key(l) == aName; });
}

namespace {

// The option lines of a user identity.
constexpr const char* kIdentityKeys[] = {"ua-usermode", "ua-user", "ua-data", "ua-pass"};

// aTo gets the line of aName that aFrom has, or loses it when aFrom has none.
void CopyOptionLine(const core::TVaroStrings& aFrom, core::TVaroStrings& aTo, const std::string& aName) {
  // An empty value in aFrom is copied as an empty line, not removed.
  if (HasOptionLine(aFrom, aName)) {
    SetOptionLine(aTo, aName, OptionLine(aFrom, aName));
  } else {
    RemoveOptionLine(aTo, aName);
  }
}

}  // namespace

// True only in user-name mode (1) with no "ua-pass" line at all. "ua-pass=" stores an empty
// password and is not asked for.
bool AsksPassword(const core::TVaroStrings& aParams) {
  return IntOption(aParams, "ua-usermode", kAnonymous) == kUserName && !HasOptionLine(aParams, "ua-pass");
}

std::vector<TEndpointChoice> FetchEndpoints(const std::string& aUrl, const std::string& aProxy) {
  const std::string url = Trimmed(aUrl);
  if (url.empty()) throw EVaroError("first define endpoint URL");
  if (!StartsWith(ToLowerAscii(url), "opc.tcp://"))
    throw EVaroError("Endpoints can be asked from OPC UA servers (opc.tcp://...) only");
  // The setters run before SetActive: an unsecured, session-less channel with mode and policy
  // None, through the trimmed proxy.
  ua::TVaroUAClient client;
  client.SetUrl(url);
  client.SetSessionLess(true);
  client.SetSecurityMode(ua::uaSNone);
  client.SetSecurityPolicy(ua::uaSPNone);
  client.SetProxy(Trimmed(aProxy));
  std::vector<TEndpointChoice> out;
  try {
    client.SetActive(true);
    // SetActive can return without a connection, so Active is checked before the request.
    if (!client.Active()) throw EVaroError("not connected to " + url);
    ua::uaGetEndpoints call(&client);
    // Asks for the endpoints of the same URL the client connected to.
    call.Request->EndpointUrl = url;
    call.Run();
    if (!call.Response) throw EVaroError("UA Error GetEndpoints: no response");
    for (const auto& e : call.Response->Endpoints) {
      if (!e) continue;
      TEndpointChoice c;
      c.Mode = e->SecurityMode ? e->SecurityMode->Value : 0;
      c.PolicyUri = e->SecurityPolicyUri;
      c.Policy = ua::SecurityPolicyFromUri(c.PolicyUri);
      c.ServerCertificate = e->ServerCertificate;
      for (const auto& t : e->UserIdentityTokens) {
        // A null token, or one without a type, gives -1 and is skipped. A type listed twice is
        // kept once.
        const int32_t type = t && t->TokenType ? t->TokenType->Value : -1;
        if (type >= 0 && std::find(c.TokenTypes.begin(), c.TokenTypes.end(), type) == c.TokenTypes.end())
          c.TokenTypes.push_back(type);
      }
      // A server lists an endpoint per URL it answers on; each mode and policy is shown once.
      auto same = std::find_if(out.begin(), out.end(), [&](const TEndpointChoice& o) {
        // Endpoints with the same mode and policy URI are duplicates. The first one wins, with its
        // token types and certificate, and later ones are dropped.
        return o.Mode == c.Mode && o.PolicyUri == c.PolicyUri;
      });
      if (same == out.end()) out.push_back(std::move(c));
    }
  } catch (...) {
    // On any failure the client is closed. An error from the close is swallowed so that throw
    // rethrows the original exception.
    try {
      client.SetActive(false);
    } catch (...) {
    }
    throw;
  }
  // The normal path closes too; an exception here reaches the caller.
  client.SetActive(false);
  return out;
}

// ---------------------------------------------------------------------------------------

TSecuritySection::TSecuritySection(QWidget* parent) : QWidget(parent) {
  setObjectName("SecuritySection");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 8, 0, 0);
  auto* title = new QLabel("<b>Security</b>", this);
  l->addWidget(title);

  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel("Endpoint", this), 1);
  bEndpoints = new QPushButton("Endpoints", this);
  bEndpoints->setObjectName("bEndpoints");
  bEndpoints->setToolTip("Ask the server for its endpoints");
  bEndpoints->setMinimumSize(96, 44);
  row->addWidget(bEndpoints);
  l->addLayout(row);

  ListEndpoints = new QListWidget(this);
  ListEndpoints->setObjectName("ListEndpoints");
  ListEndpoints->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // 50 matches the row size hint set in AddEndpointItem, so the list is three to six rows high.
  ListEndpoints->setMinimumHeight(3 * 50);
  ListEndpoints->setMaximumHeight(6 * 50);
  QScroller::grabGesture(ListEndpoints->viewport(), QScroller::TouchGesture);
  // Every row change rebuilds the identity list for the new endpoint.
  connect(ListEndpoints, &QListWidget::currentRowChanged, this, [this] { EndpointChanged(); });
  l->addWidget(ListEndpoints);

  l->addWidget(new QLabel("Identity", this));
  cbIdentity = new QComboBox(this);
  cbIdentity->setObjectName("cbIdentity");
  cbIdentity->setMinimumHeight(44);
  // currentIndexChanged also fires on changes made in code, while activated fires only when the
  // user picks. So only the activated slot marks the identity as chosen and remembers it as the
  // one wanted for other endpoints.
  connect(cbIdentity, &QComboBox::currentIndexChanged, this, [this] { IdentityChanged(); });
  connect(cbIdentity, &QComboBox::activated, this, [this] {
    fIdentityChosen = true;
    fWantedUserMode = UserMode();
  });
  l->addWidget(cbIdentity);

  auto edit = [](QWidget* aParent, QVBoxLayout* aLayout, const char* aName, const QString& aPrompt) {
    auto* e = new QLineEdit(aParent);
    e->setObjectName(aName);
    e->setPlaceholderText(aPrompt);
    e->setMinimumHeight(44);
    e->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    aLayout->addWidget(e);
    return e;
  };
  fUserBox = new QWidget(this);
  auto* ul = new QVBoxLayout(fUserBox);
  ul->setContentsMargins(0, 0, 0, 0);
  eUser = edit(fUserBox, ul, "eUser", "<user name>");
  ePassword = edit(fUserBox, ul, "ePassword", "<password>");
  // Hides the password and tells the input method the text is sensitive and must not be predicted.
  ePassword->setEchoMode(QLineEdit::Password);
  ePassword->setInputMethodHints(ePassword->inputMethodHints() | Qt::ImhSensitiveData | Qt::ImhHiddenText);
  cbNoStorePassword = new QCheckBox("Do not store the password (ask at each connect)", fUserBox);
  cbNoStorePassword->setObjectName("cbNoStorePassword");
  cbNoStorePassword->setMinimumHeight(44);
  // Checking the box empties and disables the password field. Apply then drops the "ua-pass" line.
  connect(cbNoStorePassword, &QCheckBox::toggled, this, [this](bool on) {
    ePassword->setEnabled(!on);
    if (on) ePassword->clear();
  });
  ul->addWidget(cbNoStorePassword);
  l->addWidget(fUserBox);

  fCertBox = new QWidget(this);
  auto* cl = new QVBoxLayout(fCertBox);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->addWidget(new QLabel("User certificate (DER) and its private key (PEM)", fCertBox));
  // FileRow stores the new edit through its reference parameter; this is how eUserCert, eUserKey,
  // eAppCert and eAppKey get set.
  cl->addWidget(FileRow(eUserCert, "eUserCert", "<user certificate .der>",
                        "Certificates (*.der *.cer *.crt);;All files (*)"));
  cl->addWidget(
      FileRow(eUserKey, "eUserKey", "<private key .pem>", "Private keys (*.pem *.key);;All files (*)"));
  l->addWidget(fCertBox);

  l->addWidget(new QLabel("Application certificate (empty: the explorer's own)", this));
  l->addWidget(FileRow(eAppCert, "eAppCert", "<application certificate .der>",
                       "Certificates (*.der *.cer *.crt);;All files (*)"));
  l->addWidget(
      FileRow(eAppKey, "eAppKey", "<private key .pem>", "Private keys (*.pem *.key);;All files (*)"));

  // Runs last because Load uses every widget created above; a new section starts from the default
  // client options.
  Load(core::DefaultClientParams());
}

QWidget* TSecuritySection::FileRow(QLineEdit*& aEdit, const char* aName, const QString& aPrompt,
                                   const QString& aFilter) {
  auto* w = new QWidget(this);
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  aEdit = new QLineEdit(w);
  aEdit->setObjectName(aName);
  aEdit->setPlaceholderText(aPrompt);
  aEdit->setClearButtonEnabled(true);
  aEdit->setMinimumHeight(44);
  aEdit->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
  l->addWidget(aEdit, 1);
  auto* b = new QToolButton(w);
  b->setObjectName(QString(aName) + "Browse");
  b->setText("...");
  b->setToolTip("Choose a file");
  b->setMinimumSize(44, 44);
  // The lambda captures the edit pointer, not the reference parameter, which does not outlive this
  // call.
  QLineEdit* e = aEdit;
  connect(b, &QToolButton::clicked, this, [this, e, aFilter] {
    // A non-modal dialog that starts at the edit's current path and deletes itself when closed.
    auto* dlg = new QFileDialog(window(), "Choose a file", e->text(), aFilter);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setFileMode(QFileDialog::ExistingFile);
    // With e as context, the connection ends if the edit is destroyed while the dialog is open.
    connect(dlg, &QFileDialog::fileSelected, e, [e](const QString& f) { e->setText(f); });
    dlg->open();
  });
  l->addWidget(b);
  return w;
}

void TSecuritySection::AddEndpointItem(const TEndpointChoice& aChoice, const QString& aNote) {
  QString text;
  // The item text has two lines: mode and policy, then the user token types.
  if (aChoice.Mode == ua::uaSNone || aChoice.Mode == ua::uaSNULL)
    text = "None (no security)";
  else
    text = ModeName(aChoice.Mode) + " - " + PolicyName(aChoice);
  QStringList tokens;
  for (int32_t t : aChoice.TokenTypes) tokens << QString::fromStdString(ua::TuaUserLogin::TokenTypeName(t));
  text += "\n" + (aChoice.TokenTypes.empty() ? QString("user tokens not asked yet") : tokens.join(", "));
  auto* item = new QListWidgetItem(text, ListEndpoints);
  item->setSizeHint(QSize(0, 50));
  // A secured mode with a policy this client does not know is greyed out and not selectable. It is
  // still pushed to fChoices so that rows and choices stay in step.
  if (aChoice.Mode != ua::uaSNone && aChoice.Policy == ua::uaSPNULL) {
    item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    item->setText(item->text() + " (not supported)");
  }
  if (!aNote.isEmpty()) item->setText(item->text() + " " + aNote);
  // Chosen reads fChoices by list row, so each row needs exactly one entry here.
  fChoices.push_back(aChoice);
}

void TSecuritySection::SelectEndpoint(int32_t aMode, int32_t aPolicy) {
  // Any mode at or below None matches the first None-like row. A secured mode needs the same mode
  // and policy.
  const bool none = aMode <= ua::uaSNone;
  for (size_t i = 0; i < fChoices.size(); ++i) {
    const TEndpointChoice& c = fChoices[i];
    if (none ? c.Mode <= ua::uaSNone : (c.Mode == aMode && c.Policy == aPolicy)) {
      ListEndpoints->setCurrentRow(static_cast<int>(i));
      return;
    }
  }
  // After a cleared list the row may already be -1, and then no currentRowChanged fires, so the
  // identity list is rebuilt directly.
  ListEndpoints->setCurrentRow(-1);
  EndpointChanged();
}

TEndpointChoice TSecuritySection::Chosen() const {
  const int row = ListEndpoints->currentRow();
  // No row, or a row past fChoices, gives a default choice. It has no token types, so every
  // identity is offered.
  if (row < 0 || static_cast<size_t>(row) >= fChoices.size()) return {};
  return fChoices[static_cast<size_t>(row)];
}

void TSecuritySection::EndpointChanged() {
  // Only the identities the endpoint lists (all when it was not asked).
  const TEndpointChoice c = Chosen();
  // Uses the wanted mode, not the shown one, so an identity hidden by one endpoint comes back with
  // another. For example, wanted 1 with an endpoint listing only 0 shows Anonymous, and an
  // endpoint listing 0 and 1 shows user name again.
  const int32_t keep = fWantedUserMode;
  // The blocker keeps clear and addItem from calling IdentityChanged on the half-built list; it is
  // called once at the end.
  QSignalBlocker block(cbIdentity);
  cbIdentity->clear();
  // Token types are compared directly with the identity values 0, 1 and 2.
  for (int32_t mode : {kAnonymous, kUserName, kCertificate}) {
    if (c.TokenTypes.empty() ||
        std::find(c.TokenTypes.begin(), c.TokenTypes.end(), mode) != c.TokenTypes.end())
      cbIdentity->addItem(IdentityName(mode), mode);
  }
  const int at = cbIdentity->findData(keep);
  // If the wanted identity is not listed, the first listed one is shown.
  cbIdentity->setCurrentIndex(at >= 0 ? at : 0);
  block.unblock();
  IdentityChanged();
}

void TSecuritySection::IdentityChanged() {
  const int32_t mode = UserMode();
  fUserBox->setVisible(mode == kUserName);
  fCertBox->setVisible(mode == kCertificate);
}

int32_t TSecuritySection::UserMode() const {
  // An empty combo box counts as anonymous.
  return cbIdentity->currentIndex() < 0 ? kAnonymous : cbIdentity->currentData().toInt();
}

bool TSecuritySection::SetUserMode(int32_t aMode) {
  const int at = cbIdentity->findData(aMode);
  if (at < 0) return false;
  cbIdentity->setCurrentIndex(at);
  // Counts as the user's own pick, like the activated slot.
  fIdentityChosen = true;
  fWantedUserMode = aMode;
  IdentityChanged();
  return true;
}

void TSecuritySection::Load(const core::TVaroStrings& aParams) {
  const int32_t mode = IntOption(aParams, "ua-securitymode", ua::uaSNone);
  const int32_t policy = IntOption(aParams, "ua-securitypolicy", ua::uaSPNone);
  const int32_t user = IntOption(aParams, "ua-usermode", kAnonymous);
  fWantedUserMode = user;
  // A missing or unreadable mode gives None, and then the list holds only the "None" row.
  fChoices.clear();
  {
    // Blocked so that clearing does not run EndpointChanged against fChoices while it is being
    // rebuilt.
    QSignalBlocker block(ListEndpoints);
    ListEndpoints->clear();
    AddEndpointItem(TEndpointChoice{});
    if (mode > ua::uaSNone) {
      TEndpointChoice stored;
      stored.Mode = mode;
      stored.Policy = policy;
      AddEndpointItem(stored);
    }
  }
  SelectEndpoint(mode, policy);
  EndpointChanged();
  fLoadedUserMode = user;
  // A snapshot of the stored identity lines, which Apply writes back when the identity is kept.
  fLoadedIdentity.clear();
  for (const char* key : kIdentityKeys) {
    if (HasOptionLine(aParams, key)) SetOptionLine(fLoadedIdentity, key, OptionLine(aParams, key));
  }
  fIdentityChosen = false;
  eUser->clear();
  ePassword->clear();
  eUserCert->clear();
  eUserKey->clear();
  // Its toggled slot disables and empties the password field. The password text is filled below
  // only when there is a stored line.
  cbNoStorePassword->setChecked(AsksPassword(aParams));
  if (user == kUserName) {
    eUser->setText(QString::fromStdString(OptionLine(aParams, "ua-user")));
    ePassword->setText(QString::fromStdString(OptionLine(aParams, "ua-pass")));
  } else if (user == kCertificate) {
    eUserCert->setText(QString::fromStdString(OptionLine(aParams, "ua-user")));
    eUserKey->setText(QString::fromStdString(OptionLine(aParams, "ua-data")));
  }
  eAppCert->setText(QString::fromStdString(OptionLine(aParams, "ua-cert-file")));
  eAppKey->setText(QString::fromStdString(OptionLine(aParams, "ua-pkey-file")));
}

void TSecuritySection::SetEndpoints(const std::vector<TEndpointChoice>& aEndpoints) {
  // The choice is read before the list is cleared, so it can be selected again or kept.
  const TEndpointChoice was = Chosen();
  fChoices.clear();
  {
    QSignalBlocker block(ListEndpoints);
    ListEndpoints->clear();
    // A "None" row appears only if the server lists one. If the previous choice was None and the
    // server lists none, no row is chosen and Chosen gives the default.
    for (const TEndpointChoice& c : aEndpoints) AddEndpointItem(c);
    // A secured endpoint the server no longer lists stays the choice: Ok must not turn the
    // server's entry into one without security behind the user's back.
    const bool listed = std::any_of(aEndpoints.begin(), aEndpoints.end(), [&](const TEndpointChoice& c) {
      return c.Mode == was.Mode && c.Policy == was.Policy;
    });
    if (was.Mode > ua::uaSNone && !listed) AddEndpointItem(was, "(not offered by the server)");
  }
  SelectEndpoint(was.Mode, was.Policy);
  EndpointChanged();
}

void TSecuritySection::Apply(core::TVaroStrings& aParams) const {
  const TEndpointChoice c = Chosen();
  // Both a mode above None and a known policy are needed; anything else writes both lines empty.
  const bool secured = c.Mode > ua::uaSNone && c.Policy > ua::uaSPNone;
  SetOptionLine(aParams, "ua-securitymode", secured ? std::to_string(c.Mode) : "");
  SetOptionLine(aParams, "ua-securitypolicy", secured ? std::to_string(c.Policy) : "");
  const int32_t user = UserMode();
  // The identity of the data file keeps its lines unless the user chose another one: also
  // when this screen does not offer it, or the chosen endpoint does not list it.
  const bool keepIdentity = !fIdentityChosen && user != fLoadedUserMode;
  if (!keepIdentity) {
    SetOptionLine(aParams, "ua-usermode", user == kAnonymous ? "" : std::to_string(user));
    // Both values default to empty, so anonymous writes empty "ua-user" and "ua-data" lines.
    std::string name, data;
    if (user == kUserName) name = eUser->text().trimmed().toStdString();
    if (user == kCertificate) {
      name = eUserCert->text().trimmed().toStdString();
      data = eUserKey->text().trimmed().toStdString();
    }
    SetOptionLine(aParams, "ua-user", name);
    SetOptionLine(aParams, "ua-data", data);
    if (user == kUserName && cbNoStorePassword->isChecked()) {
      RemoveOptionLine(aParams, "ua-pass");  // asked at each connect, never written
    } else if (user == kCertificate && fLoadedUserMode == kCertificate) {
      // The password of the user's private key: kept in the data file only, not shown here.
      CopyOptionLine(fLoadedIdentity, aParams, "ua-pass");
    } else {
      // Anonymous, or a certificate switched from another identity, writes an empty "ua-pass"
      // line. The password is written untrimmed, unlike the names and paths.
      SetOptionLine(aParams, "ua-pass", user == kUserName ? ePassword->text().toStdString() : "");
    }
  } else {
    // Lines in the snapshot are set and missing ones removed, so these keys mirror the loaded
    // identity even in options other than the loaded ones.
    for (const char* key : kIdentityKeys) CopyOptionLine(fLoadedIdentity, aParams, key);
  }
  SetOptionLine(aParams, "ua-cert-file", eAppCert->text().trimmed().toStdString());
  SetOptionLine(aParams, "ua-pkey-file", eAppKey->text().trimmed().toStdString());
}

}  // namespace varo::app
