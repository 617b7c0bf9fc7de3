// SPDX-License-Identifier: MPL-2.0
#include "core/published.h"

#include <gtest/gtest.h>

namespace varo::core {
namespace {

enum class TColour { Red, Green, Blue };
const TEnumType& PublishedEnumType(TColour) {
  static const TEnumType t{"TColour", {"Red", "Green", "Blue"}};
  return t;
}

class TLeaf : public TPublished {
 public:
  VARO_PUBLISHED();
  int32_t Number = 0;
  std::string Text;
};

const TPublishedClass& TLeaf::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TLeaf>("TLeaf", [](auto& d) {
    d.Field("Number", &TLeaf::Number);
    d.Field("Text", &TLeaf::Text).Default("");
  });
  return cls;
}

class TBase : public TPublished {
 public:
  VARO_PUBLISHED();
  bool Active() const { return fActive; }
  void SetActive(bool v) { fActive = v; }
  float Rate() const { return fRate; }

 private:
  bool fActive = true;
  float fRate = 1.5f;
};

const TPublishedClass& TBase::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TBase>("TBase", [](auto& d) {
    d.Property("Active", &TBase::Active, &TBase::SetActive).Default(true);
    d.Property("Rate", &TBase::Rate);
    d.Event("OnChange");
  });
  return cls;
}

class TDerived : public TBase {
 public:
  VARO_PUBLISHED();
  TColour Colour = TColour::Red;
  std::vector<std::string> Lines;
  TLeaf Leaf;
  std::unique_ptr<TLeaf> Maybe;
  std::vector<std::unique_ptr<TLeaf>> Leaves;
  TOwnedCollection<TLeaf> Owned;
  uint8_t Small = 0;
  double When = 0;
};

const TPublishedClass& TDerived::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TDerived, TBase>("TDerived", [](auto& d) {
    d.Field("Colour", &TDerived::Colour);
    d.Field("Lines", &TDerived::Lines).Default({});
    d.Field("Leaf", &TDerived::Leaf);
    d.Field("Maybe", &TDerived::Maybe).NotStored();
    d.Field("Leaves", &TDerived::Leaves);
    d.Field("Owned", &TDerived::Owned);
    d.Field("Small", &TDerived::Small);
    d.Field("When", &TDerived::When).DateTime();
  });
  return cls;
}

TEST(Published, ListsBaseFirstInDeclarationOrder) {
  std::vector<std::string> names;
  for (const auto* p : TDerived::StaticClass().Properties()) names.push_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"Active", "Rate", "OnChange", "Colour", "Lines", "Leaf", "Maybe",
                                             "Leaves", "Owned", "Small", "When"}));
}

}  // namespace
}  // namespace varo::core
