// SPDX-License-Identifier: MPL-2.0
#include "core/published.h"

#include "platform/strings.h"

namespace varo::core {

// The scan returns the first match, so of two identifiers that differ only in case the lower
// ordinal wins. It returns -1 when nothing matches or the list is empty.
int TEnumType::OrdinalOf(std::string_view aIdentifier) const {
  for (std::size_t i = 0; i < identifiers.size(); ++i) {
    if (SameText(identifiers[i], aIdentifier)) return static_cast<int>(i);
  }
  return -1;
}

// A value outside the listed enumerators falls out of the switch and gets "unknown".
std::string_view PropertyKindName(TPropertyKind aKind) {
  switch (aKind) {
    case TPropertyKind::Integer:
      return "integer";
    case TPropertyKind::Boolean:
      return "Boolean";
    case TPropertyKind::Float:
      return "float";
    case TPropertyKind::String:
      return "string";
    case TPropertyKind::Enumeration:
      return "enumeration";
    case TPropertyKind::StringList:
      return "string list";
    case TPropertyKind::Variant:
      return "variant";
    case TPropertyKind::SubObject:
      return "sub-object";
    case TPropertyKind::Collection:
      return "collection";
    case TPropertyKind::Event:
      return "event";
  }
  return "unknown";
}

// Only accessors with a set member, which are the value kinds, can be read only. Sub-object,
// collection and event accessors always report false.
bool TPublishedProperty::ReadOnly() const {
  return std::visit(
      [](const auto& a) {
        if constexpr (requires { a.set; }) {
          return !a.set;
        } else {
          return false;
        }
      },
      fAccess);
}

bool TPublishedProperty::IsStored(const TPublished& aObject) const {
  // The declared flag, the event kind and read-only status are checked first, so a .Default or
  // .StoredIf rule is never consulted for such properties.
  if (!fDeclaredStored || Kind() == TPropertyKind::Event || ReadOnly()) return false;
  return !fStoredIf || fStoredIf(aObject);
}

// Copying the base's list first puts inherited properties ahead of this class's own. The pointers
// refer to properties owned by the base description, which must therefore outlive this one.
TPublishedClass::TPublishedClass(std::string aName, const TPublishedClass* aBase)
    : fName(std::move(aName)), fBase(aBase) {
  if (fBase) fAll = fBase->fAll;
}

// The search covers inherited properties too, so Add rejects a derived property that reuses a base
// name.
const TPublishedProperty* TPublishedClass::Find(std::string_view aName) const {
  for (const TPublishedProperty* p : fAll) {
    if (SameText(p->Name(), aName)) return p;
  }
  return nullptr;
}

bool TPublishedClass::InheritsFrom(const TPublishedClass& aOther) const {
  // The walk starts at this class itself and compares descriptions by address.
  for (const TPublishedClass* c = this; c; c = c->fBase) {
    if (c == &aOther) return true;
  }
  return false;
}

}  // namespace varo::core
