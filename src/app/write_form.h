// SPDX-License-Identifier: GPL-3.0-or-later
// The write screen: the new value of one item, written synchronously. Opened without a
// group, it makes a temporary inactive group "W-XXX-1064" that is removed again on every
// way out of the screen.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <string>

#include "app/core_form.h"
#include "app/server_data.h"

namespace varo::app {

// The name of the write screen's temporary group.
inline constexpr char kWriteGroupName[] = "W-XXX-1064";

class TWriteForm : public TCoreForm {
  Q_OBJECT
 public:
  explicit TWriteForm(QWidget* parent);
  ~TWriteForm() override;

  // Shows ItemId of OPCGroup (or of a temporary group when OPCGroup is null) with its current
  // value read from the cache. An item that is not found shows "Item not found in group" and
  // returns; a failed read raises and the screen returns as well.
  void WriteItem(TOPCDAServer* OPCServer, core::TVaroGroup* OPCGroup, const std::string& ItemId);
  // Converts the new value text to the item's type and writes it (raises on failure).
  void EditButton1Click();
  void MenuOKClick();
  void MenuCancelClick() { BackToParentForm(false); }
  void BackToParentForm(bool Ok) override;

  core::TVaroGroup* fOPCGroup = nullptr;
  TOPCDAServer* fOPCServer = nullptr;
  core::TVaroItem* fOPCItem = nullptr;
  // The value read when the screen opened: every write converts the text to its type. The
  // last value written would not do: after an empty text it is Null, and an array item would
  // then be written a string.
  Variant fReadValue;
  bool fGroupDelete = false;

  QLabel* LItemId;
  QLineEdit* eNewValue;
  QLineEdit* eCurrentValue;
  QLineEdit* eDatatType;
  QAction* EditButton1;
  QMenu* PopupWrite;
  QAction* MenuOK;
  QAction* MenuCancel;

 private:
  void FreeTemporaryGroup();
};

// The value to write: Text converted to the type of aCurrent. For an array type the text is
// split at ";" (quoted entries may hold ";" and keep their blanks), blank ends are dropped,
// and each entry is converted to the element type (in a Variant array, to the type of the
// element it replaces); no entry gives Null. A Null current value writes a string.
Variant WriteValueFromText(const QString& aText, const Variant& aCurrent);
// The text WriteValueFromText reads back as aValue: array elements joined by ";", a string
// element quoted when it is empty, holds ";" or a double quote, or begins or ends with a blank.
QString WriteTextFromValue(const Variant& aValue);

}  // namespace varo::app
