// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/item_prop_form.h"

#include <QHeaderView>
#include <QPointer>
#include <QScroller>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "app/screens.h"
#include "app/write_form.h"
#include "core/varo_browser.h"
#include "ua/encoding/datatype_names.h"

namespace varo::app {

namespace {

// The width of the "Property" column.
constexpr int kPropertyWidth = 113;

}  // namespace

// Every value that is empty, null or an array gets no suffix, and so does every property id the
// protocol's switch does not list. UA and the other protocols read the quality and the access
// rights from different ids. A std::exception thrown by any conversion also ends in an empty
// suffix.
QString PropertySuffix(core::tVaroConnectionType aProtocol, const core::TVaroItemProperty& aProp) {
  const Variant& v = aProp.Value;
  if (v.isEmptyOrNull() || v.isArray()) return {};
  try {
    std::string s;
    // Under UA the quality code is read as an unsigned 32-bit number, the data type name is looked
    // up from the value's text, and the access rights are read as a signed 32-bit number.
    if (aProtocol == core::coUA) {
      switch (aProp.Id) {
        case -303:
          s = core::OPCQualityToStr(static_cast<uint32_t>(v.toInt64()), core::coUA);
          break;
        case 14:
          s = ua::DataTypeToName(v.toString(), false);
          break;
        case 18:
          s = core::OPCAccessRightsToStr(static_cast<int32_t>(v.toInt64()), core::coUA);
          break;
        default:
          return {};
      }
    } else {
      switch (aProp.Id) {
        case 1:
          // For the other protocols the type code is named by VariantTypeName rather than by the
          // OPC helpers, and it is returned here with its own parentheses instead of taking the
          // shared wrapping below.
          return " (" + VariantTypeName(static_cast<int>(v.toInt64())) + ")";
        case 3:
          s = core::OPCQualityToStr(static_cast<uint32_t>(v.toInt64()), aProtocol);
          break;
        case 5:
          s = core::OPCAccessRightsToStr(static_cast<int32_t>(v.toInt64()), aProtocol);
          break;
        default:
          return {};
      }
    }
    // This is the shared wrapping for the quality, access rights and UA data type cases: a
    // converted text s becomes " (" + s + ")", with a leading blank so it can be appended straight
    // to the value.
    return " (" + QString::fromStdString(s) + ")";
  } catch (const std::exception&) {
    // A value that is no code of its kind is shown as it is.
    return {};
  }
}

// The name is built from the code's low 12 bits, then the 0x2000 and 0x4000 flags are prepended.
// For example 0x2005 has base 5, which gives "Double" and then "Array Double"; 0x6005 gives "ByRef
// Array Double", because ByRef is prepended last.
QString VariantTypeName(int aType) {
  static const char* const kNames[] = {"Empty",    "Null",     "Smallint", "Integer",  "Single",   "Double",
                                       "Currency", "Date",     "OleStr",   "Dispatch", "Error",    "Boolean",
                                       "Variant",  "Unknown",  "Decimal",  "$0F",      "ShortInt", "Byte",
                                       "Word",     "Cardinal", "Int64",    "UInt64"};
  const int base = aType & 0xFFF;
  QString name;
  // Bases 0 to 21 come from the table and 256 to 258 have names of their own. Any other base is
  // printed as "$" and four upper-case hex digits, so 300 gives "$012C".
  if (base < static_cast<int>(std::size(kNames))) {
    name = kNames[base];
  } else if (base == 256) {
    name = "String";
  } else if (base == 257) {
    name = "Any";
  } else if (base == 258) {
    name = "UnicodeString";
  } else {
    name = "$" + QString::number(base, 16).toUpper().rightJustified(4, '0');
  }
  if (aType & 0x2000) name = "Array " + name;
  if (aType & 0x4000) name = "ByRef " + name;
  return name;
}

// The grid is owned through aParent and starts with no rows. The first column starts at
// kPropertyWidth and the last column stretches, so FitValueColumn only matters when the stretch
// leaves a gap.
QTableWidget* MakePropertyGrid(QWidget* aParent) {
  auto* g = new QTableWidget(0, 2, aParent);
  g->setObjectName("PropGrid");
  g->setHorizontalHeaderLabels({"Property", "Value"});
  QFont f = g->font();
  f.setPixelSize(16);
  g->setFont(f);
  g->verticalHeader()->hide();
  // A fixed section size keeps every row 33 pixels high whatever its content, which goes with the
  // word wrap switched off below.
  g->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  g->verticalHeader()->setDefaultSectionSize(33);
  g->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  g->horizontalHeader()->setStretchLastSection(true);
  g->setColumnWidth(0, kPropertyWidth);
  g->setAlternatingRowColors(true);
  g->setSelectionBehavior(QAbstractItemView::SelectRows);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  g->setEditTriggers(QAbstractItemView::NoEditTriggers);
  g->setShowGrid(true);
  g->setWordWrap(false);
  g->setTextElideMode(Qt::ElideRight);
  g->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  g->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  QScroller::grabGesture(g->viewport(), QScroller::TouchGesture);
  return g;
}

void FitValueColumn(QTableWidget* aGrid) {
  // The value column gets whatever width the viewport has beside the property column. For example,
  // a 400-pixel viewport with a 113-pixel first column gives 287. Below 41 pixels the width is
  // left as it is, so a grid that is not laid out yet keeps its old width.
  const int w = aGrid->viewport()->width() - aGrid->columnWidth(0);
  if (w > 40) aGrid->setColumnWidth(1, w);
}

// aRow is both the row to write and the counter. Existing rows are overwritten and missing ones
// are appended one at a time, so callers trim leftover rows afterwards with setRowCount(aRow). The
// tooltip holds the full text because cells are elided at the right.
void SetGridRow(QTableWidget* aGrid, int& aRow, const QString& aProperty, const QString& aValue) {
  if (aGrid->rowCount() <= aRow) aGrid->setRowCount(aRow + 1);
  auto cell = [](const QString& t) {
    auto* c = new QTableWidgetItem(t);
    c->setToolTip(PlainToolTip(t));
    return c;
  };
  aGrid->setItem(aRow, 0, cell(aProperty));
  aGrid->setItem(aRow, 1, cell(aValue));
  ++aRow;
}

TItemPropForm::TItemPropForm(QWidget* parent) : TCoreForm(parent) {
  setWindowTitle("Varo Item Properties");
  HeaderLabel->setText("Item Properties");
  PropGrid = MakePropertyGrid(Content());
  auto* l = new QVBoxLayout(Content());
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(PropGrid);

  // The footer button and the popup's "Item Write" entry both end in bWriteClick.
  bWrite = AddFooterButton("compose", "Item Write");
  bWrite->setObjectName("bWrite");
  connect(bWrite, &QToolButton::clicked, this, [this] { bWriteClick(); });
  PopupMenu1 = new QMenu(this);
  MenuWrite = PopupMenu1->addAction("Item Write");
  connect(MenuWrite, &QAction::triggered, this, [this] { bWriteClick(); });
  AddPopup("Server Status", PopupMenu1);
}

void TItemPropForm::AddRow(const QString& aProperty, const QString& aValue) {
  SetGridRow(PropGrid, fRow, aProperty, aValue);
}

// A null server is treated as UA, so it gets no "Item Id" row. A missing or inactive server shows
// only the "not connected" row, and no read is started.
void TItemPropForm::ShowProperties(TOPCDAServer* OPCServer, const std::string& ItemId) {
  fOPCServer = OPCServer;
  fItemId = ItemId;
  fRow = 0;
  PropGrid->clearContents();
  PropGrid->setRowCount(0);
  const core::tVaroConnectionType protocol = OPCServer ? OPCServer->Protocol() : core::coUA;
  if (protocol != core::coUA) AddRow("Item Id", QString::fromStdString(ItemId));
  if (!OPCServer || !OPCServer->Active()) {
    AddRow("State", "not connected");
    PropGrid->setRowCount(fRow);
    FitPropertyColumn();
    return;
  }
  // The properties are asked of the server on the background thread; on an error the
  // message box tells it and the grid keeps the rows written before.
  auto props = std::make_shared<std::unique_ptr<core::TVaroItemProperties>>();
  QPointer<TItemPropForm> self = this;
  _WaitFor(
      "Get Properties...",
      [OPCServer, ItemId, props] { *props = std::make_unique<core::TVaroItemProperties>(OPCServer, ItemId); },
      [self, OPCServer, ItemId, props, protocol](const std::string& error) {
        // The completion does nothing if the form was destroyed or now shows another server or
        // item. This way a late answer to an earlier request never lands in the grid.
        if (!self || self->fOPCServer != OPCServer || self->fItemId != ItemId) return;
        if (error.empty() && *props) {
          for (const auto& p : **props) {
            QString value;
            try {
              // A value that cannot be shown as text shows the exception's message instead, and
              // its row is still added.
              value = QString::fromStdString(core::VariantToDisplayStr(p->Value));
            } catch (const std::exception& e) {
              value = QString::fromStdString(e.what());
            }
            self->AddRow(QString::fromStdString(p->Description), value + PropertySuffix(protocol, *p));
          }
        }
        // Rows left over from a longer earlier list are trimmed here. This also runs after an
        // error, so the grid keeps only the rows written before it.
        self->PropGrid->setRowCount(self->fRow);
        self->FitPropertyColumn();
      });
}

void TItemPropForm::bWriteClick() {
  // There is nothing to write before a server and an item have been shown. The write screen is
  // created or reused through its Screens slot and gets no item record, only the server and the
  // id.
  if (fItemId.empty() || !fOPCServer) return;
  TWriteForm*& form = Screens().WriteForm;
  ShowNewForm(form, nullptr);
  form->WriteItem(fOPCServer, nullptr, fItemId);
}

void TItemPropForm::FitPropertyColumn() {
  // The attribute names are long ("Minimum Sampling Interval"): the column takes their
  // width, but never more than two fifths of the grid.
  PropGrid->resizeColumnToContents(0);
  // The upper bound is at least kPropertyWidth, as std::clamp needs. For example, a content width
  // of 200 gives 208, and a 600-pixel viewport caps the column at 240, so the result is 208; in a
  // 200-pixel viewport the cap becomes 113.
  const int w = std::clamp(PropGrid->columnWidth(0) + 8, kPropertyWidth,
                           std::max(kPropertyWidth, PropGrid->viewport()->width() * 2 / 5));
  PropGrid->setColumnWidth(0, w);
  FitValueColumn(PropGrid);
}

void TItemPropForm::resizeEvent(QResizeEvent* e) {
  TCoreForm::resizeEvent(e);
  // The columns are refitted after the base class has handled the resize, so the new viewport
  // width is used.
  FitPropertyColumn();
}

}  // namespace varo::app
