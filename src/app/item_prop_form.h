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
  void FitPropertyColumn();
};

// The two-column "Property" / "Value" grid of the properties and status screens: read only,
// font size 16, rows 33 high, alternating colours, whole rows selected, kinetic scrolling.
QTableWidget* MakePropertyGrid(QWidget* aParent);
// The "Value" column takes the grid's width beside the "Property" column.
void FitValueColumn(QTableWidget* aGrid);
// Writes one row (growing the grid when needed) and counts it in aRow.
void SetGridRow(QTableWidget* aGrid, int& aRow, const QString& aProperty, const QString& aValue);

// The text shown after a property's value for the properties that carry a code, in
// parentheses: the data type name, the quality and the access rights (by the protocol's
// rules); empty for the others.
QString PropertySuffix(core::tVaroConnectionType aProtocol, const core::TVaroItemProperty& aProp);

// The name of a variant type code: "Double", "Array Double", "$0F", ...
QString VariantTypeName(int aType);

}  // namespace varo::app
