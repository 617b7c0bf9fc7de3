// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/write_form.h"

#include "app/item_prop_form.h"

#include <QLabel>
#include <QScrollArea>
#include <QScroller>
#include <QVBoxLayout>
#include <limits>

#include "core/varo_client.h"
#include "platform/strings.h"
#include "ua/encoding/datatype_names.h"

namespace varo::app {

using core::TVaroGroup;
using core::TVaroItem;

namespace {

// One entry of a ";"-separated text; a quoted entry is taken as it stands.
struct TEntry {
  std::string Text;
  bool Quoted = false;
};

// The entries of a ";"-separated text: only ";" separates, blanks stay inside entries, an
// entry that starts with a double quote runs to its closing quote ("" inside is one quote).
std::vector<TEntry> SplitEntries(const std::string& aText) {
  std::vector<TEntry> out;
  std::size_t i = 0;
  const std::size_t n = aText.size();
  if (n == 0) return out;
  for (;;) {
    TEntry entry;
    if (i < n && aText[i] == '"') {
      entry.Quoted = true;
      ++i;
      while (i < n) {
        if (aText[i] == '"') {
          if (i + 1 < n && aText[i + 1] == '"') {
            entry.Text += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        entry.Text += aText[i++];
      }
      while (i < n && aText[i] != ';') entry.Text += aText[i++];
    } else {
      while (i < n && aText[i] != ';') entry.Text += aText[i++];
    }
    out.push_back(std::move(entry));
    if (i >= n) break;
    ++i;  // the ";"
    if (i == n) {
      out.emplace_back();
      break;
    }
  }
  return out;
}

bool IsBlank(const TEntry& e) {
  return !e.Quoted && Trim(e.Text).empty();
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// An entry as SplitEntries reads it back: quoted when it would otherwise be split, trimmed or
// dropped.
std::string EntryText(const std::string& aText) {
  const bool quote = aText.empty() || aText.find_first_of(";\"") != std::string::npos ||
                     IsSpace(aText.front()) || IsSpace(aText.back());
  if (!quote) return aText;
  std::string out = "\"";
  for (char c : aText) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

Variant WriteValueFromText(const QString& aText, const Variant& aCurrent) {
  const std::string text = aText.toStdString();
  if (aCurrent.isArray()) {
    std::vector<TEntry> entries = SplitEntries(text);
    // Blank entries at both ends go, and so do the blanks around the whole list; quoted
    // entries stay as they are.
    while (!entries.empty() && IsBlank(entries.front())) entries.erase(entries.begin());
    while (!entries.empty() && IsBlank(entries.back())) entries.pop_back();
    if (entries.empty()) return Variant::Null();
    if (!entries.front().Quoted) entries.front().Text = std::string(TrimLeft(entries.front().Text));
    if (!entries.back().Quoted) entries.back().Text = std::string(TrimRight(entries.back().Text));
    const VarType elem = aCurrent.elementType();
    const std::vector<Variant>& current = aCurrent.elements();
    std::vector<Variant> values;
    values.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Variant v(std::move(entries[i].Text));
      // The elements of a Variant array keep the type of the element they replace; added
      // ones are strings.
      uint16_t type = elem;
      if (elem == VT_VARIANT)
        type = i < current.size() && !current[i].isEmptyOrNull() ? current[i].type() : uint16_t{VT_BSTR};
      const bool asText = type == VT_BSTR || (type & VT_ARRAY) != 0;
      values.push_back(asText ? std::move(v) : v.changeType(static_cast<VarType>(type)));
    }
    return Variant::Array(elem, std::move(values));
  }
  if (aCurrent.isEmptyOrNull() || aCurrent.type() == VT_BSTR) return Variant(text);
  return Variant(text).changeType(aCurrent.type());
}

QString WriteTextFromValue(const Variant& aValue) {
  if (!aValue.isArray()) return QString::fromStdString(core::VariantToDisplayStr(aValue));
  std::string text;
  bool first = true;
  for (const Variant& e : aValue.elements()) {
    // A nested array has no form that reads back: the display text stands for the value.
    if (e.isArray()) return QString::fromStdString(core::VariantToDisplayStr(aValue));
    if (!first) text += ';';
    first = false;
    text += e.type() == VT_BSTR ? EntryText(e.toString()) : e.toString();
  }
  return QString::fromStdString(text);
}

TWriteForm::TWriteForm(QWidget* parent) : TCoreForm(parent) {
  setWindowTitle("CoreForm1");
  HeaderLabel->setText("Write Item");

  QVBoxLayout* l = AddScrollBox();
  QWidget* box = l->parentWidget();
  LItemId = new QLabel("Item Id", box);
  LItemId->setObjectName("LItemId");
  LItemId->setTextFormat(Qt::PlainText);  // names and ids come from servers
  LItemId->setWordWrap(true);
  LItemId->setStyleSheet("font-weight: bold; font-size: 12pt;");
  l->addWidget(LItemId);
  l->addWidget(new QLabel("New Value", box));
  eNewValue = new QLineEdit(box);
  eNewValue->setObjectName("eNewValue");
  eNewValue->setClearButtonEnabled(true);
  eNewValue->setMaxLength(std::numeric_limits<int>::max());  // the default cuts at 32,767
  eNewValue->setMinimumHeight(44);
  EditButton1 = eNewValue->addAction(QIcon(":/icons/done.png"), QLineEdit::TrailingPosition);
  EditButton1->setToolTip("Write");
  l->addWidget(eNewValue);
  l->addWidget(new QLabel("Current Value", box));
  eCurrentValue = new QLineEdit(box);
  eCurrentValue->setObjectName("eCurrentValue");
  eCurrentValue->setReadOnly(true);
  eCurrentValue->setMaxLength(std::numeric_limits<int>::max());
  eCurrentValue->setMinimumHeight(44);
  l->addWidget(eCurrentValue);
  l->addWidget(new QLabel("Data type", box));
  eDatatType = new QLineEdit(box);
  eDatatType->setObjectName("eDatatType");
  eDatatType->setReadOnly(true);
  eDatatType->setMinimumHeight(44);
  l->addWidget(eDatatType);
  l->addStretch(1);
  connect(EditButton1, &QAction::triggered, this, [this] { EditButton1Click(); });
  connect(eNewValue, &QLineEdit::returnPressed, this, [this] { EditButton1Click(); });

  PopupWrite = new QMenu(this);
  MenuOK = PopupWrite->addAction("Ok");
  MenuCancel = PopupWrite->addAction("Cancel");
  MenuCancel->setVisible(false);
  connect(MenuOK, &QAction::triggered, this, [this] { MenuOKClick(); });
  connect(MenuCancel, &QAction::triggered, this, [this] { MenuCancelClick(); });
  AddPopup("Item Write", PopupWrite);
}

// The temporary group goes with its server; at the end of the run nothing is left to free.
TWriteForm::~TWriteForm() = default;

void TWriteForm::FreeTemporaryGroup() {
  if (!fGroupDelete) return;
  fGroupDelete = false;
  TVaroGroup* group = fOPCGroup;
  fOPCGroup = nullptr;
  fOPCItem = nullptr;
  if (!fOPCServer || !group) return;
  core::TVaroGroups& groups = fOPCServer->OPCGroups();
  for (const auto& g : groups) {
    if (g.get() == group) {
      groups.Delete(group);
      return;
    }
  }
}

void TWriteForm::WriteItem(TOPCDAServer* OPCServer, TVaroGroup* OPCGroup, const std::string& ItemId) {
  FreeTemporaryGroup();
  fOPCServer = OPCServer;
  fOPCGroup = OPCGroup;
  fOPCItem = nullptr;
  LItemId->setText("Item Id");
  eNewValue->clear();
  eCurrentValue->clear();
  eDatatType->clear();
  try {
    if (!fOPCGroup) {
      TVaroGroup& g = OPCServer->OPCGroups().Add(kWriteGroupName, false, false);
      fOPCGroup = &g;
      fGroupDelete = true;
      g.OPCItems().AddItem(ItemId);
      g.SetIsActive(false);
    }
    TVaroItem* item = fOPCGroup->OPCItems().FindOPCItem(ItemId);
    if (!item) {
      ShowMessage("Item not found in group");
      BackToParentForm(false);
      return;
    }
    fOPCItem = item;
    LItemId->setText(QString::fromStdString(item->GetItemName() + " (" + item->ItemID + ")"));
    core::TVaroItemList list(item);
    const bool read = fOPCGroup->SyncRead(&list, true);
    list.CheckOPCErrors("Read item value");
    // Without the group on the server nothing was read: the value would be an old one.
    if (!read && !fOPCGroup->IGroup()) throw core::EOPCException("Not connected to server");
    if (OPCServer->Protocol() == core::coUA) {
      eDatatType->setText(
          QString::fromStdString(ua::DataTypeToName(std::to_string(item->GetBaseDatatype()), false)));
    } else {
      eDatatType->setText(VariantTypeName(item->GetBaseDatatype()));
    }
    eCurrentValue->setText(QString::fromStdString(item->ValueStr()));
    // In the form the write reads back, so that an unchanged text writes the value read.
    eNewValue->setText(WriteTextFromValue(item->Value));
    item->WantValue = item->Value;
    fReadValue = item->Value;
    eNewValue->setFocus();
  } catch (...) {
    // Whatever failed, the screen is left and its temporary group goes with it.
    BackToParentForm(false);
    throw;
  }
}

void TWriteForm::EditButton1Click() {
  if (!fOPCItem) return;
  fOPCItem->WantValue = WriteValueFromText(eNewValue->text(), fReadValue);
  fOPCItem->WriteSync(fOPCItem->WantValue, -1, -1.0);
  eCurrentValue->setText(QString::fromStdString(core::VariantToDisplayStr(fOPCItem->WantValue)));
}

void TWriteForm::MenuOKClick() {
  EditButton1Click();
  BackToParentForm(false);
}

void TWriteForm::BackToParentForm(bool Ok) {
  TCoreForm::BackToParentForm(Ok);
  FreeTemporaryGroup();
  fOPCItem = nullptr;
  fReadValue = Variant();
}

}  // namespace varo::app
