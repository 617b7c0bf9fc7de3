// SPDX-License-Identifier: MPL-2.0
#include "core/published.h"

#include <gtest/gtest.h>

#include <map>

namespace varo::core {
namespace {

// Ordinals follow the declaration order: Red 0, Green 1, Blue 2. An enum setter therefore accepts
// 0 to 2 and rejects 3.
enum class TColour { Red, Green, Blue };
// The parameter serves only to pick this overload for TColour. The function-local static gives one
// shared TEnumType per run.
const TEnumType& PublishedEnumType(TColour) {
  static const TEnumType t{"TColour", {"Red", "Green", "Blue"}};
  return t;
}

// The simplest published class. It serves as the item class of both collections and as the
// declared class of the sub-objects.
class TLeaf : public TPublished {
 public:
  VARO_PUBLISHED();
  int32_t Number = 0;
  std::string Text;
};

// The description is built once, on first call, through the function-local static. Fields are
// listed in the order given to the lambda.
const TPublishedClass& TLeaf::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TLeaf>("TLeaf", [](auto& d) {
    d.Field("Number", &TLeaf::Number);
    d.Field("Text", &TLeaf::Text).Default("");
  });
  return cls;
}

// Holds a single-precision float so the range checks of the Single float type can be tested.
class TLeafFloats : public TPublished {
 public:
  VARO_PUBLISHED();
  float F = 0;
};

const TPublishedClass& TLeafFloats::StaticClass() {
  static const TPublishedClass cls =
      TPublishedClass::Describe<TLeafFloats>("TLeafFloats", [](auto& d) { d.Field("F", &TLeafFloats::F); });
  return cls;
}

// Publishes members through getter and setter methods rather than fields. Rate has a getter only.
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

// With Default(true), Active is written only while it is false. OnChange is an event with no
// accessor.
const TPublishedClass& TBase::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TBase>("TBase", [](auto& d) {
    d.Property("Active", &TBase::Active, &TBase::SetActive).Default(true);
    d.Property("Rate", &TBase::Rate);
    d.Event("OnChange");
  });
  return cls;
}

// Covers one member of each property kind, plus the storage rules NotStored, Default and StoredIf.
class TDerived : public TBase {
 public:
  VARO_PUBLISHED();
  TColour Colour = TColour::Red;
  std::vector<std::string> Lines;
  TLeaf Leaf;
  std::unique_ptr<TLeaf> Maybe;
  std::vector<std::unique_ptr<TLeaf>> Leaves;
  TOwnedCollection<TLeaf> Owned;
  // Being uint8_t gives this integer property the range 0 to 255.
  uint8_t Small = 0;
  // Both doubles are plain Float kind. DateTime() and Duration() only change their float type.
  double When = 0;
  double Lasting = 0;
  Variant Any;
  int32_t Hidden = 0;
};

// Naming TBase as the second template argument chains the base description, so the base's
// properties come first.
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
    d.Field("Lasting", &TDerived::Lasting).Duration().NotStored();
    d.Field("Any", &TDerived::Any);
    // The predicate reads the object being written, so whether Hidden is stored depends on Small
    // at that moment.
    d.Field("Hidden", &TDerived::Hidden).StoredIf([](const TDerived& c) { return c.Small > 10; });
  });
  return cls;
}

// Expects the base properties, events included, first, then the derived ones, each in the order
// they were declared.
TEST(Published, ListsBaseFirstInDeclarationOrder) {
  std::vector<std::string> names;
  for (const auto* p : TDerived::StaticClass().Properties()) names.push_back(p->Name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Active", "Rate", "OnChange", "Colour", "Lines", "Leaf", "Maybe",
                                      "Leaves", "Owned", "Small", "When", "Lasting", "Any", "Hidden"}));
  // The base's description is shared, not copied.
  EXPECT_EQ(TDerived::StaticClass().Properties()[0], TBase::StaticClass().Properties()[0]);
  EXPECT_EQ(TDerived::StaticClass().Base(), &TBase::StaticClass());
  EXPECT_TRUE(TDerived::StaticClass().InheritsFrom(TBase::StaticClass()));
  EXPECT_FALSE(TBase::StaticClass().InheritsFrom(TDerived::StaticClass()));
  // Class() reached through a base reference still returns the most-derived description.
  TDerived d;
  const TPublished& asBase = d;
  EXPECT_EQ(&asBase.Class(), &TDerived::StaticClass());
}

TEST(Published, KindsFollowTheValueTypes) {
  const std::map<std::string, TPropertyKind> expected = {
      {"Active", TPropertyKind::Boolean},   {"Rate", TPropertyKind::Float},
      {"OnChange", TPropertyKind::Event},   {"Colour", TPropertyKind::Enumeration},
      {"Lines", TPropertyKind::StringList}, {"Leaf", TPropertyKind::SubObject},
      {"Maybe", TPropertyKind::SubObject},  {"Leaves", TPropertyKind::Collection},
      {"Owned", TPropertyKind::Collection}, {"Small", TPropertyKind::Integer},
      {"When", TPropertyKind::Float},       {"Lasting", TPropertyKind::Float},
      {"Any", TPropertyKind::Variant},      {"Hidden", TPropertyKind::Integer},
  };
  const TPublishedClass& cls = TDerived::StaticClass();
  for (const auto& [name, kind] : expected) {
    SCOPED_TRACE(name);
    ASSERT_NE(cls.Find(name), nullptr);
    EXPECT_EQ(cls.Find(name)->Kind(), kind);
  }
  // Find ignores case but needs the whole name: "colour" finds Colour, while "Colours" finds
  // nothing.
  EXPECT_EQ(cls.Find("colour"), cls.Find("Colour"));
  EXPECT_EQ(cls.Find("Colours"), nullptr);
  EXPECT_EQ(cls.Find("Rate")->As<TFloatAccess>()->type, TFloatType::Single);
  EXPECT_EQ(cls.Find("When")->As<TFloatAccess>()->type, TFloatType::DateTime);
  EXPECT_EQ(cls.Find("Lasting")->As<TFloatAccess>()->type, TFloatType::Duration);
  EXPECT_EQ(cls.Find("Colour")->As<TEnumAccess>()->type->name, "TColour");
  // As returns nullptr when the property's accessor is of another type.
  EXPECT_EQ(cls.Find("Small")->As<TIntegerAccess>()->max, 255);
  EXPECT_EQ(cls.Find("Small")->As<TStringAccess>(), nullptr);
  EXPECT_EQ(&cls.Find("Leaves")->As<TCollectionAccess>()->itemClass(), &TLeaf::StaticClass());
  EXPECT_EQ(&cls.Find("Owned")->As<TCollectionAccess>()->itemClass(), &TLeaf::StaticClass());
  EXPECT_EQ(&cls.Find("Maybe")->As<TSubObjectAccess>()->declaredClass(), &TLeaf::StaticClass());
}

TEST(Published, WriteRules) {
  const TPublishedClass& cls = TDerived::StaticClass();
  TDerived d;
  // IsStored is evaluated against d each time, so changing d below changes the answers.
  const auto stored = [&](const char* name) { return cls.Find(name)->IsStored(d); };
  // Default(true): written only when false.
  EXPECT_FALSE(stored("Active"));
  d.SetActive(false);
  EXPECT_TRUE(stored("Active"));
  // Read only, event, declared not stored: never.
  EXPECT_TRUE(cls.Find("Rate")->ReadOnly());
  EXPECT_FALSE(stored("Rate"));
  EXPECT_FALSE(stored("OnChange"));
  EXPECT_FALSE(stored("Maybe"));
  EXPECT_FALSE(cls.Find("Maybe")->DeclaredStored());
  EXPECT_FALSE(stored("Lasting"));
  EXPECT_TRUE(cls.Find("Lasting")->DeclaredStored() == false);
  // No rule: always.
  EXPECT_TRUE(stored("Colour"));
  EXPECT_TRUE(stored("Leaf"));
  EXPECT_TRUE(cls.Find("Colour")->DeclaredStored());
  // Default({}): written when the list has lines.
  EXPECT_FALSE(stored("Lines"));
  d.Lines = {"x"};
  EXPECT_TRUE(stored("Lines"));
  // StoredIf.
  EXPECT_FALSE(stored("Hidden"));
  d.Small = 11;
  EXPECT_TRUE(stored("Hidden"));
}

TEST(Published, AccessorsReachTheMembersAndCheckRanges) {
  const TPublishedClass& cls = TDerived::StaticClass();
  TDerived d;
  TPublished& o = d;
  cls.Find("Small")->As<TIntegerAccess>()->set(o, 200);
  EXPECT_EQ(d.Small, 200);
  // Both 256 and -1 fall outside 0 to 255. The failed sets leave the earlier 200 in place.
  EXPECT_THROW(cls.Find("Small")->As<TIntegerAccess>()->set(o, 256), EPropertyRangeError);
  EXPECT_THROW(cls.Find("Small")->As<TIntegerAccess>()->set(o, -1), EPropertyRangeError);
  EXPECT_EQ(d.Small, 200);
  cls.Find("Colour")->As<TEnumAccess>()->set(o, 2);
  EXPECT_EQ(d.Colour, TColour::Blue);
  // 3 is one past Blue, the last ordinal.
  EXPECT_THROW(cls.Find("Colour")->As<TEnumAccess>()->set(o, 3), EPropertyRangeError);
  EXPECT_EQ(cls.Find("Colour")->As<TEnumAccess>()->get(o), 2);
  cls.Find("Active")->As<TBooleanAccess>()->set(o, false);
  EXPECT_FALSE(d.Active());
  cls.Find("Any")->As<TVariantAccess>()->set(o, Variant(int32_t{5}));
  EXPECT_EQ(d.Any, Variant(int32_t{5}));
  // A read-only property has no setter.
  EXPECT_FALSE(cls.Find("Rate")->As<TFloatAccess>()->set);
  EXPECT_EQ(cls.Find("Rate")->As<TFloatAccess>()->get(o), 1.5);

  // A sub-object that may be absent is made when it is needed.
  const TSubObjectAccess& maybe = *cls.Find("Maybe")->As<TSubObjectAccess>();
  EXPECT_EQ(maybe.get(o), nullptr);
  // obtain creates the object while the pointer is null and returns that same object on later
  // calls.
  TPublished& made = maybe.obtain(o);
  EXPECT_EQ(&made, d.Maybe.get());
  EXPECT_EQ(&maybe.obtain(o), &made);
  const TSubObjectAccess& leaf = *cls.Find("Leaf")->As<TSubObjectAccess>();
  EXPECT_EQ(leaf.get(o), &d.Leaf);

  // Collections over a vector and over TOwnedCollection.
  for (const char* name : {"Leaves", "Owned"}) {
    SCOPED_TRACE(name);
    const TCollectionAccess& c = *cls.Find(name)->As<TCollectionAccess>();
    EXPECT_EQ(c.count(o), 0u);
    // add returns the new item as TPublished. The reference dynamic_cast throws if it is not a
    // TLeaf.
    dynamic_cast<TLeaf&>(c.add(o)).Number = 1;
    dynamic_cast<TLeaf&>(c.add(o)).Number = 2;
    ASSERT_EQ(c.count(o), 2u);
    EXPECT_EQ(dynamic_cast<const TLeaf&>(c.item(o, 1)).Number, 2);
    c.clear(o);
    EXPECT_EQ(c.count(o), 0u);
  }

  // The accessors of one class refuse an object of another.
  TLeaf other;
  // The accessor checks the object's class first, and a TLeaf is not a TDerived.
  EXPECT_THROW(cls.Find("Small")->As<TIntegerAccess>()->get(other), std::logic_error);
}

TEST(Published, SingleFloatsAreRangeChecked) {
  const TFloatAccess& rate = *TLeafFloats::StaticClass().Find("F")->As<TFloatAccess>();
  TLeafFloats f;
  rate.set(f, 0.25);
  EXPECT_EQ(f.F, 0.25f);
  // 16 significant digits of the largest float round above it; that still reads as the largest.
  rate.set(f, 3.402823466385289e38);
  EXPECT_EQ(f.F, std::numeric_limits<float>::max());
  rate.set(f, -3.402823466385289e38);
  EXPECT_EQ(f.F, -std::numeric_limits<float>::max());
  EXPECT_THROW(rate.set(f, 3.5e38), EPropertyRangeError);
  // NaN is out of range as well.
  EXPECT_THROW(rate.set(f, std::numeric_limits<double>::quiet_NaN()), EPropertyRangeError);
}

// Names are compared without case, so "Number" and "number" clash. Describe throws at description
// time, and the class is discarded.
TEST(Published, AClassListsANameOnce) {
  const auto twice = [] {
    TPublishedClass::Describe<TLeaf>("TTwice", [](auto& d) {
      d.Field("Number", &TLeaf::Number);
      d.Field("number", &TLeaf::Text);
    });
  };
  EXPECT_THROW(twice(), std::logic_error);
  // Nor may a derived class repeat a base class's name.
  const auto again = [] {
    // The event named "Active" collides with TBase's Active property.
    TPublishedClass::Describe<TDerived, TBase>("TAgain", [](auto& d) { d.Event("Active"); });
  };
  EXPECT_THROW(again(), std::logic_error);
}

}  // namespace
}  // namespace varo::core
