// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/add_server_form.h"

#include <QLabel>
#include <QScrollArea>
#include <QScroller>
#include <QVBoxLayout>
#include <memory>

namespace varo::app {

TAddServerForm::TAddServerForm(QWidget* parent) : TCoreForm(parent) {
  setWindowTitle("Add Server");
  HeaderLabel->setText("Add Server");

  // The fields sit in a resizable scroll area, so a form taller than the screen scrolls when
  // dragged.
  auto* scroll = new QScrollArea(Content());
  scroll->setObjectName("VertScrollBox1");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  QScroller::grabGesture(scroll->viewport(), QScroller::TouchGesture);
  auto* box = new QWidget(scroll);
  auto* l = new QVBoxLayout(box);
  // Appends a caption label and a line edit to the box layout and returns the edit. It captures
  // the locals l and box by reference, so it can only be used while the constructor runs.
  auto field = [&](const char* label, const char* name, const char* prompt) {
    l->addWidget(new QLabel(label, box));
    auto* e = new QLineEdit(box);
    e->setObjectName(name);
    e->setPlaceholderText(prompt);
    e->setClearButtonEnabled(true);
    e->setMinimumHeight(44);
    l->addWidget(e);
    return e;
  };
  eServerName = field("Server name", "eServerName", "<enter your own short name>");
  eServerURL = field("Server URL", "eServerURL", "<opc.tcp://192.168.0.10:4840>");
  // URL and proxy ask the input method for URL characters and no automatic capitals.
  eServerURL->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  eProxy = field("Proxy", "eProxy", "<urn:user:password@proxyhost:8080>");
  eProxy->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  Security = new TSecuritySection(box);
  l->addWidget(Security);
  // The security section's endpoints button starts the endpoint query in bEndpointsClick.
  connect(Security->bEndpoints, &QPushButton::clicked, this, [this] { bEndpointsClick(); });
  l->addStretch(1);
  scroll->setWidget(box);
  auto* cl = new QVBoxLayout(Content());
  cl->setContentsMargins(0, 0, 0, 0);
  cl->addWidget(scroll);
  // Focus given to the form goes on to the name field.
  setFocusProxy(eServerName);

  PopupServerAdd = new QMenu(this);
  MenuServerAddClear = PopupServerAdd->addAction("Clear data");
  MenuServerAddGet = PopupServerAdd->addAction("From selected");
  MenuServerAddOk = PopupServerAdd->addAction("Ok");
  MenuServerAddCancel = PopupServerAdd->addAction("Cancel");
  // Cancel is created hidden, so the popup offers only Clear data, From selected and Ok. If Cancel
  // is triggered, it leaves with false through BackToParentForm.
  MenuServerAddCancel->setVisible(false);
  connect(MenuServerAddClear, &QAction::triggered, this, [this] { MenuServerAddClearClick(); });
  connect(MenuServerAddGet, &QAction::triggered, this, [this] { MenuServerAddGetClick(); });
  connect(MenuServerAddOk, &QAction::triggered, this, [this] { MenuServerAddOkClick(); });
  connect(MenuServerAddCancel, &QAction::triggered, this, [this] { MenuServerAddCancelClick(); });
  AddPopup("Add Server", PopupServerAdd);
}

// A null item leaves the fields as they are. Otherwise the caption, URL, proxy and security
// parameters are copied from the item's server.
void TAddServerForm::FillFrom(const TServerItem* aItem) {
  if (!aItem) return;
  eServerName->setText(QString::fromStdString(aItem->Server().Caption));
  eServerURL->setText(QString::fromStdString(aItem->Server().ServerName()));
  eProxy->setText(QString::fromStdString(aItem->Server().Proxy));
  Security->Load(aItem->Server().Params());
}

// Add mode resets the fields and loads the default client parameters into the security section.
// The selected item only serves as the template for "From selected".
void TAddServerForm::AddServer(TServerItem* SelServerItem) {
  fModeAdd = true;
  fSelServerItem = SelServerItem;
  fEditServerItem = nullptr;
  MenuServerAddClearClick();
  eServerName->setFocus();
}

void TAddServerForm::EditServer(TServerItem* ServerItem) {
  fModeAdd = false;
  fSelServerItem = nullptr;
  fEditServerItem = ServerItem;
  // Clearing first means a null item opens an empty form instead of the previous server's values.
  MenuServerAddClearClick();
  FillFrom(ServerItem);
  eServerName->setFocus();
}

void TAddServerForm::MenuServerAddClearClick() {
  eServerName->clear();
  eServerURL->clear();
  eProxy->clear();
  Security->Load(core::DefaultClientParams());
}

void TAddServerForm::MenuServerAddGetClick() {
  // In add mode this copies the selected server. In edit mode fSelServerItem is null, so it
  // reloads the edited server and drops unsaved changes.
  FillFrom(fSelServerItem ? fSelServerItem : fEditServerItem);
}

void TAddServerForm::MenuServerAddOkClick() {
  // Only the name and the URL are required, and both are checked after trimming, so whitespace
  // alone counts as empty. Leaving with true leaves it to the caller to read the fields.
  if (eServerName->text().trimmed().isEmpty() || eServerURL->text().trimmed().isEmpty()) {
    ShowMessage("server name or server url empty!");
    return;
  }
  BackToParentForm(true);
}

void TAddServerForm::bEndpointsClick() {
  const std::string url = eServerURL->text().trimmed().toStdString();
  const std::string proxy = eProxy->text().trimmed().toStdString();
  // The URL and proxy are copied into strings, and the result goes into a shared vector, so the
  // background lambda touches no widget. QPointer turns the completion into a no-op if the form is
  // destroyed first.
  auto found = std::make_shared<std::vector<TEndpointChoice>>();
  QPointer<TAddServerForm> self = this;
  _WaitFor(
      "Asking for endpoints...", [url, proxy, found] { *found = FetchEndpoints(url, proxy); },
      [self, found](const std::string& error) {
        // An error returns here without touching the security section. An empty endpoint list gets
        // its own message.
        if (!self || !error.empty()) return;
        if (found->empty()) {
          ShowMessage("The server lists no endpoints");
          return;
        }
        self->Security->SetEndpoints(*found);
      });
}

}  // namespace varo::app
