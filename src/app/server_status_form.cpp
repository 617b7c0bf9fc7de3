// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/server_status_form.h"

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>
#include <memory>

#include "app/item_prop_form.h"
#include "platform/datetime.h"

namespace varo::app {

namespace {

// A date-time of the server as local time in the user's locale.
QString LocalTimeText(TDateTime aTime, core::tVaroConnectionType aProtocol) {
  // A time of zero or below counts as not reported and shows as empty text, not as a date near the
  // epoch.
  if (aTime <= 0) return {};
  // The server time is turned into Unix milliseconds by the rule of its protocol, read as UTC, and
  // only then shifted to the local zone.
  const QDateTime t =
      QDateTime::fromMSecsSinceEpoch(core::ServerTimeToUnixMs(aTime, aProtocol), Qt::UTC).toLocalTime();
  return QLocale().toString(t, QLocale::ShortFormat);
}

}  // namespace

TServerStatusForm::TServerStatusForm(QWidget* parent) : TCoreForm(parent) {
  setWindowTitle("Varo Server Status");
  HeaderLabel->setText("Server Status");
  // The grid fills the content area with no margins. The popup offers Back, which returns to the
  // parent form without confirming.
  PropGrid = MakePropertyGrid(Content());
  auto* l = new QVBoxLayout(Content());
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(PropGrid);
  PopupMenu1 = new QMenu(this);
  MenuBack = PopupMenu1->addAction("Back");
  connect(MenuBack, &QAction::triggered, this, [this] { MenuBackClick(); });
  AddPopup("Server Status", PopupMenu1);
}

void TServerStatusForm::AddRow(const QString& aProperty, const QString& aValue) {
  SetGridRow(PropGrid, fRow, aProperty, aValue);
}

void TServerStatusForm::ShowProperties(TServerItem* SItem) {
  HideMenuNow();
  // The rows are cleared first, so a second call never shows the previous server's rows below the
  // new ones.
  fRow = 0;
  PropGrid->clearContents();
  PropGrid->setRowCount(0);
  // fServer records which server the grid shows. The answer to an earlier request checks it and is
  // dropped when another server was chosen in the meantime. A null SItem leaves the grid empty.
  fServer = SItem ? &SItem->Server() : nullptr;
  if (!fServer) return;
  TOPCDAServer* server = fServer;
  AddRow("Name", QString::fromStdString(server->Caption));
  AddRow("URL", QString::fromStdString(server->ServerName()));
  // An inactive server is not asked, so the grid ends after Name, URL and State.
  if (!server->Active()) {
    AddRow("State", "not connected");
    PropGrid->setRowCount(fRow);
    FitValueColumn(PropGrid);
    return;
  }
  // The status is asked of the server on the background thread.
  struct Status {
    core::TServerStateRecord state;
    std::string type;
  };
  // The result lives in a shared object because the request fills it on the background thread and
  // the callback reads it later, and both hold it.
  auto status = std::make_shared<Status>();
  // The guarded pointer turns null if the form is destroyed before the answer arrives, so the
  // callback then touches nothing.
  QPointer<TServerStatusForm> self = this;
  _WaitFor(
      "Get Server Status...",
      [server, status] {
        server->GetServerInfo(status->state);
        status->type = server->ServerTypeName();
      },
      [self, server, status](const std::string& error) {
        if (!self || self->fServer != server) return;
        // On an error only the Name and URL rows stay. The row count and column width are set
        // either way.
        if (error.empty()) {
          const core::TServerStateRecord& s = status->state;
          self->AddRow("Vendor info", QString::fromStdString(s.VendorInfo));
          self->AddRow("Version", QString::fromStdString(s.Version));
          self->AddRow("Type", QString::fromStdString(status->type));
          self->AddRow("State",
                       QString::fromStdString(core::OPCServerStateToStr(s.ServerState, server->Protocol())));
          self->AddRow("State info", QString::fromStdString(s.StatusInfo));
          self->AddRow("Start time", LocalTimeText(s.Starttime, server->Protocol()));
          self->AddRow("Update time", LocalTimeText(s.LastUpdateTime, server->Protocol()));
        }
        self->PropGrid->setRowCount(self->fRow);
        FitValueColumn(self->PropGrid);
      });
}

// The value column is fitted again on every resize so that it follows the form's width.
void TServerStatusForm::resizeEvent(QResizeEvent* e) {
  TCoreForm::resizeEvent(e);
  FitValueColumn(PropGrid);
}

}  // namespace varo::app
