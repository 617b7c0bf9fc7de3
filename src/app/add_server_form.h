// SPDX-License-Identifier: GPL-3.0-or-later
// The add/edit server screen: a name, a URL, a proxy and the security section (endpoint,
// identity, application certificate; see security_section.h).
#pragma once

#include <QLineEdit>
#include <QMenu>

#include "app/core_form.h"
#include "app/security_section.h"
#include "app/server_data.h"

namespace varo::app {

class TAddServerForm : public TCoreForm {
  Q_OBJECT
 public:
  explicit TAddServerForm(QWidget* parent);

  // Add mode; aSelServerItem (or null) is the template of "From selected".
  void AddServer(TServerItem* SelServerItem);
  // Edit mode for aServerItem.
  void EditServer(TServerItem* ServerItem);

  void MenuServerAddClearClick();
  void MenuServerAddGetClick();
  void MenuServerAddOkClick();
  void MenuServerAddCancelClick() { BackToParentForm(false); }
  // Asks the server of the URL field (through the proxy field) for its endpoints.
  void bEndpointsClick();

  bool fModeAdd = true;
  TServerItem* fSelServerItem = nullptr;
  TServerItem* fEditServerItem = nullptr;

  QLineEdit* eServerName;
  QLineEdit* eServerURL;
  QLineEdit* eProxy;
  TSecuritySection* Security;
  QMenu* PopupServerAdd;
  QAction* MenuServerAddClear;
  QAction* MenuServerAddGet;
  QAction* MenuServerAddOk;
  QAction* MenuServerAddCancel;

 private:
  void FillFrom(const TServerItem* aItem);
};

}  // namespace varo::app
