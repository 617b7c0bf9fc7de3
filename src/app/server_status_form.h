// SPDX-License-Identifier: GPL-3.0-or-later
// The server status screen: name, URL and, while connected, the state the server reports.
#pragma once

#include <QMenu>
#include <QTableWidget>

#include "app/core_form.h"
#include "app/server_data.h"

namespace varo::app {

class TServerStatusForm : public TCoreForm {
  Q_OBJECT
 public:
  explicit TServerStatusForm(QWidget* parent);

  // Shows SItem's status (asks a connected server with the wait indicator shown).
  void ShowProperties(TServerItem* SItem);

  int fRow = 0;
  QTableWidget* PropGrid;
  QMenu* PopupMenu1;
  QAction* MenuBack;

  void MenuBackClick() { BackToParentForm(false); }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void AddRow(const QString& aProperty, const QString& aValue);
  TOPCDAServer* fServer = nullptr;
};

}  // namespace varo::app
