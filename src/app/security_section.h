// SPDX-License-Identifier: GPL-3.0-or-later
// The "Security" section of the add/edit server screen: the endpoint (security mode and
// policy, from the server's GetEndpoints or "None" without asking), the user identity
// (anonymous, user name and password, certificate with key file) and the application
// certificate. Kept as the server's "ua-" option lines:
//
//   ua-securitymode, ua-securitypolicy   the endpoint (empty: None)
//   ua-usermode                          empty anonymous, 1 user name, 2 certificate
//   ua-user, ua-pass                     user name and password (1); certificate file (2)
//   ua-data                              key file of the user certificate (2)
//   ua-cert-file, ua-pkey-file           application certificate and key (empty: the
//                                        explorer's own from its PKI folder)
//
// A user name whose password is not stored has no "ua-pass" line at all: the explorer asks
// for the password at each connect and keeps it in memory only.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "core/varo_intf.h"

namespace varo::app {

// Option lines "name=value" of a server.
bool HasOptionLine(const core::TVaroStrings& aParams, const std::string& aName);
std::string OptionLine(const core::TVaroStrings& aParams, const std::string& aName);
// Replaces the line of aName, or appends it (also for an empty value).
void SetOptionLine(core::TVaroStrings& aParams, const std::string& aName, const std::string& aValue);
void RemoveOptionLine(core::TVaroStrings& aParams, const std::string& aName);
// Whether a connect with these options must ask for the password first.
bool AsksPassword(const core::TVaroStrings& aParams);

// An endpoint the user can choose.
struct TEndpointChoice {
  int32_t Mode = 1;    // TuaSecureMode
  int32_t Policy = 1;  // TuaSecurePolicy; 0 for a policy this client does not speak
  std::string PolicyUri;
  std::vector<int32_t> TokenTypes;         // user token types; empty: not known (all offered)
  std::vector<uint8_t> ServerCertificate;  // as the endpoint lists it (DER, may be a chain)
};

// The server's endpoints (GetEndpoints over an unsecured channel, through aProxy), each mode
// and policy once. Raises on a connect failure or a refused request. Any thread.
std::vector<TEndpointChoice> FetchEndpoints(const std::string& aUrl, const std::string& aProxy);

class TSecuritySection : public QWidget {
  Q_OBJECT
 public:
  explicit TSecuritySection(QWidget* parent);

  // Shows the options of aParams (the endpoint list holds "None" and the stored endpoint).
  void Load(const core::TVaroStrings& aParams);
  // Writes the choices into aParams.
  void Apply(core::TVaroStrings& aParams) const;
  // Lists the server's endpoints, keeping the chosen one when it is among them.
  void SetEndpoints(const std::vector<TEndpointChoice>& aEndpoints);

  // The chosen endpoint (None when nothing is chosen).
  TEndpointChoice Chosen() const;
  // The identity chosen: 0 anonymous, 1 user name, 2 certificate.
  int32_t UserMode() const;
  // Chooses the identity aMode when the endpoint offers it; false when it does not.
  bool SetUserMode(int32_t aMode);

  QPushButton* bEndpoints;
  QListWidget* ListEndpoints;
  QComboBox* cbIdentity;
  QLineEdit* eUser;
  QLineEdit* ePassword;
  QCheckBox* cbNoStorePassword;
  QLineEdit* eUserCert;
  QLineEdit* eUserKey;
  QLineEdit* eAppCert;
  QLineEdit* eAppKey;

 private:
  void AddEndpointItem(const TEndpointChoice& aChoice, const QString& aNote = {});
  void SelectEndpoint(int32_t aMode, int32_t aPolicy);
  void EndpointChanged();
  void IdentityChanged();
  QWidget* FileRow(QLineEdit*& aEdit, const char* aName, const QString& aPrompt, const QString& aFilter);

  std::vector<TEndpointChoice> fChoices;  // one per row of ListEndpoints
  QWidget* fUserBox;
  QWidget* fCertBox;
  // The identity Load found: it stays as stored until the user picks another.
  int32_t fLoadedUserMode = 0;
  // Its option lines, key password included, written again by Apply also to options other
  // than the loaded ones (a server added from the selected one).
  core::TVaroStrings fLoadedIdentity;
  // The identity the list shows whenever the chosen endpoint offers it: the loaded one until
  // the user picks another.
  int32_t fWantedUserMode = 0;
  bool fIdentityChosen = false;  // the user picked an identity since Load
};

}  // namespace varo::app
