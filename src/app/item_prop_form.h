// SPDX-License-Identifier: GPL-3.0-or-later
// The item properties screen: every property of one item or node with its value.
#pragma once

#include <QMenu>
#include <QTableWidget>
#include <string>

#include "app/core_form.h"
#include "app/server_data.h"

namespace varo::app {

class TItemPropForm : public TCoreForm {
  Q_OBJECT
 public:
  explicit TItemPropForm(QWidget* parent);

  // Lists the properties of ItemId on OPCServer (reads them with the wait indicator shown).
  void ShowProperties(TOPCDAServer* OPCServer, const std::string& ItemId);

  int fRow = 0;
  std::string fItemId;
  TOPCDAServer* fOPCServer = nullptr;

  QTableWidget* PropGrid;
  QToolButton* bWrite;
  QMenu* PopupMenu1;
  QAction* MenuWrite;

  void bWriteClick();

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void AddRow(const QString& aProperty, const QString& aValue);
  void FitColumns();
};

// The name of a variant type code: "Double", "Array Double", "$0F", ...
QString VariantTypeName(int aType);

}  // namespace varo::app
