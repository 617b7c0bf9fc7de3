// SPDX-License-Identifier: MPL-2.0
// Published properties: the persistent, reflectable description of a class.
//
// A class lists its published properties once, in declaration order; a derived class lists
// only its own, and the description puts the base class's properties first. Two walkers use
// the description: the component text format (component_text.h) of the client's streams and
// the explorer's data file, and the SOAP serializer of the XML-DA link. For each property it
// gives the name, the kind, the accessors and the rule for when the property is written.
//
// Usage:
//
//   class TVaroDefaultItem : public varo::core::TPublished {
//    public:
//     VARO_PUBLISHED();                      // declares StaticClass() and overrides Class()
//     bool IsActive() const { return fIsActive; }
//     void SetIsActive(bool aValue) { fIsActive = aValue; }
//     std::string AccessPath;                // a plain data member works as well
//     VaroADatatype RequestDataType = VaroADatatype::vtEMPTY;
//    private:
//     bool fIsActive = true;
//   };
//
//   const TPublishedClass& TVaroDefaultItem::StaticClass() {
//     static const TPublishedClass cls =
//         TPublishedClass::Describe<TVaroDefaultItem>("TVaroDefaultItem", [](auto& d) {
//           using C = TVaroDefaultItem;
//           d.Property("IsActive", &C::IsActive, &C::SetIsActive).Default(true);  // written when false
//           d.Field("AccessPath", &C::AccessPath).Default("");                     // when not empty
//           d.Field("RequestDataType", &C::RequestDataType);                       // always
//         });
//     return cls;
//   }
//
//   A derived class names its base:  TPublishedClass::Describe<TVaroDAClient, TVaroClient>(...).
//
// Describer calls (d is a TClassDescriber<C>):
//   d.Field(name, &C::member)             data member, read and written directly
//   d.Property(name, &C::Get, &C::Set)    getter `V Get() const` (V may be a const reference),
//                                         setter `void Set(V)`; without a setter the property is
//                                         read only and the component text neither writes nor
//                                         reads it
//   d.Object(name, fn)                    an owned sub-object reached through fn, a generic lambda
//                                         `[](auto& c) -> auto& { return *c.fDefault; }` (it is
//                                         called with C& and with const C&)
//   d.Collection(name, fn)                an owned collection reached the same way; fn returns a
//                                         TPublishedCollection or a std::vector<std::unique_ptr<U>>
//   d.Event(name)                         an event: published, never written or read
// Value types and their kinds:
//   bool -> Boolean; other integers up to 64 bits except uint64_t -> Integer (range-checked on
//   reading);
//   float, double -> Float; std::string (UTF-8) -> String; an enum E for which
//   `const TEnumType& PublishedEnumType(E)` is found by argument-dependent lookup -> Enumeration
//   (ordinals 0..n-1); std::vector<std::string> -> StringList (in the component text under the
//   key Name.Strings); varo::Variant -> Variant (no component text form).
//   For Field also: a member of a class derived from TPublished -> SubObject (always present);
//   std::unique_ptr<U> -> SubObject that may be absent (made with std::make_unique<U>() when read);
//   std::vector<std::unique_ptr<U>> or a class derived from TPublishedCollection -> Collection.
// Write rule (chained on the result of Field/Property/Object/Collection):
//   (nothing)            always written
//   .Default(v)          written only when the value differs from v (value properties)
//   .StoredIf(pred)      written only when pred(const C&) is true
//   .NotStored()         declared not stored: never in the component text; the SOAP writer
//                        makes such a property an XML attribute and every other one an element
//   .DateTime(), .Duration()   a double that holds a date-time (days) or a duration (seconds)
//
// Loading: a reader calls BeginLoad() on each object before setting its properties and
// EndLoad(true) once the object was read (EndLoad(false) when reading failed), so setters with
// side effects can wait for EndLoad (see TPublished).
//
// Ownership: sub-objects and collection items belong to their parent; the description never
// owns or frees anything. Descriptions are immutable after construction and may be read from
// any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/variant.h"

namespace varo::core {

class TPublishedClass;

// Base of every class with published properties.
class TPublished {
 public:
  virtual ~TPublished() = default;
  // The description of the object's dynamic class.
  virtual const TPublishedClass& Class() const = 0;

  // Called by a reader before it sets the first property of this object, and after the
  // enclosing object was read completely (Complete true) or reading failed (Complete false).
  // While loading, setters with side effects (connecting, validating) only store the value;
  // EndLoad(true) is the place to act on what was read. Sub-objects end before their parent.
  virtual void BeginLoad() {}
  virtual void EndLoad(bool aComplete) { (void)aComplete; }

 protected:
  TPublished() = default;
  TPublished(const TPublished&) = default;
  TPublished& operator=(const TPublished&) = default;
};

// An owned, ordered collection of published items. The owner creates new items (so a
// derived owner can substitute its own item class).
class TPublishedCollection {
 public:
  virtual ~TPublishedCollection() = default;
  virtual std::size_t PublishedCount() const = 0;
  virtual const TPublished& PublishedItem(std::size_t aIndex) const = 0;
  // Appends a new item with its initial values and returns it.
  virtual TPublished& AddPublishedItem() = 0;
  virtual void ClearPublishedItems() = 0;
};

// A ready collection over std::vector<std::unique_ptr<Item>>.
template <class Item>
class TOwnedCollection : public TPublishedCollection {
 public:
  using ItemType = Item;
  std::size_t Count() const { return fItems.size(); }
  Item& operator[](std::size_t aIndex) { return *fItems.at(aIndex); }
  const Item& operator[](std::size_t aIndex) const { return *fItems.at(aIndex); }
  Item& Add() { return *fItems.emplace_back(std::make_unique<Item>()); }
  void Clear() { fItems.clear(); }
  // Removes the item; false when it is not in the collection.
  bool Delete(const Item& aItem) {
    for (auto it = fItems.begin(); it != fItems.end(); ++it) {
      if (it->get() == &aItem) {
        fItems.erase(it);
        return true;
      }
    }
    return false;
  }
  auto begin() const { return fItems.begin(); }
  auto end() const { return fItems.end(); }

  std::size_t PublishedCount() const override { return fItems.size(); }
  const TPublished& PublishedItem(std::size_t aIndex) const override { return *fItems.at(aIndex); }
  TPublished& AddPublishedItem() override { return Add(); }
  void ClearPublishedItems() override { Clear(); }

 private:
  std::vector<std::unique_ptr<Item>> fItems;
};

// An enumeration type: its name and its identifiers, ordinal = index.
struct TEnumType {
  std::string name;
  std::vector<std::string> identifiers;
  // Ordinal of an identifier (ASCII case-insensitive), or -1.
  int OrdinalOf(std::string_view aIdentifier) const;
};

enum class TPropertyKind : uint8_t {
  Integer,
  Boolean,
  Float,
  String,
  Enumeration,
  StringList,
  Variant,
  SubObject,
  Collection,
  Event,
};

// What a Float property holds.
enum class TFloatType : uint8_t { Double, Single, DateTime, Duration };

// Name of a kind, for messages ("integer", "string list", ...).
std::string_view PropertyKindName(TPropertyKind aKind);

// A setter rejected a value read from a stream (integer or float out of the property's range).
class EPropertyRangeError : public EVaroError {
 public:
  using EVaroError::EVaroError;
};

// Accessors by kind. An empty setter marks a read-only property.
template <class V>
struct TValueAccess {
  std::function<V(const TPublished&)> get;
  std::function<void(TPublished&, V)> set;
};
struct TIntegerAccess : TValueAccess<int64_t> {
  int64_t min = 0, max = 0;  // range of the native type; set raises EPropertyRangeError outside it
};
struct TBooleanAccess : TValueAccess<bool> {};
struct TFloatAccess : TValueAccess<double> {
  TFloatType type = TFloatType::Double;  // Single: set raises EPropertyRangeError beyond float range
};
struct TStringAccess : TValueAccess<std::string> {};
struct TEnumAccess : TValueAccess<int> {
  const TEnumType* type = nullptr;  // set raises EPropertyRangeError for an ordinal out of range
};
struct TStringListAccess : TValueAccess<std::vector<std::string>> {};
struct TVariantAccess : TValueAccess<Variant> {};
struct TSubObjectAccess {
  // The sub-object, or null when it is absent.
  std::function<const TPublished*(const TPublished&)> get;
  // The sub-object, made first when it is absent.
  std::function<TPublished&(TPublished&)> obtain;
  // Description of the declared type.
  const TPublishedClass& (*declaredClass)() = nullptr;
};
struct TCollectionAccess {
  std::function<std::size_t(const TPublished&)> count;
  std::function<const TPublished&(const TPublished&, std::size_t)> item;
  std::function<TPublished&(TPublished&)> add;
  std::function<void(TPublished&)> clear;
  // Description of the declared item type; null for a TPublishedCollection that declares no
  // `using ItemType = ...;` (the walkers take each item's own Class()).
  const TPublishedClass& (*itemClass)() = nullptr;
};
struct TEventAccess {};

using TPropertyAccess =
    std::variant<TIntegerAccess, TBooleanAccess, TFloatAccess, TStringAccess, TEnumAccess, TStringListAccess,
                 TVariantAccess, TSubObjectAccess, TCollectionAccess, TEventAccess>;

class TPublishedProperty {
 public:
  const std::string& Name() const { return fName; }
  TPropertyKind Kind() const { return static_cast<TPropertyKind>(fAccess.index()); }
  // False for a property declared not stored (.NotStored()).
  bool DeclaredStored() const { return fDeclaredStored; }
  // Whether the component text writes the property of this object: declared stored, not
  // read only, not an event, and its rule (.Default, .StoredIf) allows it.
  bool IsStored(const TPublished& aObject) const;
  // A value property without a setter.
  bool ReadOnly() const;
  // The accessors; A must match Kind() (null otherwise).
  template <class A>
  const A* As() const {
    return std::get_if<A>(&fAccess);
  }
  const TPropertyAccess& Access() const { return fAccess; }

 private:
  template <class C>
  friend class TClassDescriber;
  template <class C, class V>
  friend class TPropertyConfig;

  std::string fName;
  TPropertyAccess fAccess;
  bool fDeclaredStored = true;
  std::function<bool(const TPublished&)> fStoredIf;  // empty: always
};

template <class C>
class TClassDescriber;

class TPublishedClass {
 public:
  // Describes class C (derived from TPublished, and from Base when given) by calling
  // aDescribe with a TClassDescriber<C>. Base's description comes from Base::StaticClass().
  template <class C, class Base = void, class F>
  static TPublishedClass Describe(std::string aName, F&& aDescribe);

  TPublishedClass(TPublishedClass&&) = default;
  TPublishedClass(const TPublishedClass&) = delete;
  TPublishedClass& operator=(const TPublishedClass&) = delete;

  const std::string& Name() const { return fName; }
  const TPublishedClass* Base() const { return fBase; }
  // Every published property, base class first, each class in declaration order.
  const std::vector<const TPublishedProperty*>& Properties() const { return fAll; }
  // The property of that name (ASCII case-insensitive), or null.
  const TPublishedProperty* Find(std::string_view aName) const;
  // This class or one of its bases is aOther.
  bool InheritsFrom(const TPublishedClass& aOther) const;

 private:
  template <class C>
  friend class TClassDescriber;
  TPublishedClass(std::string aName, const TPublishedClass* aBase);

  std::string fName;
  const TPublishedClass* fBase = nullptr;
  std::vector<std::unique_ptr<TPublishedProperty>> fOwn;
  std::vector<const TPublishedProperty*> fAll;
};

// Declares the two members every published class has.
#define VARO_PUBLISHED()                                        \
  static const ::varo::core::TPublishedClass& StaticClass();    \
  const ::varo::core::TPublishedClass& Class() const override { \
    return StaticClass();                                       \
  }

namespace published_detail {

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {
  using element = T;
};
template <class T>
struct IsOwnedVector : std::false_type {};
template <class T>
struct IsOwnedVector<std::vector<std::unique_ptr<T>>> : std::true_type {
  using element = T;
};

template <class E>
concept PublishedEnum = std::is_enum_v<E> && requires(E e) {
  { PublishedEnumType(e) } -> std::convertible_to<const TEnumType&>;
};

template <class V>
concept ValueType = std::same_as<V, bool> ||
                    (std::integral<V> && sizeof(V) <= 8 && !(std::is_unsigned_v<V> && sizeof(V) == 8)) ||
                    std::floating_point<V> || std::same_as<V, std::string> ||
                    PublishedEnum<V> || std::same_as<V, std::vector<std::string>> || std::same_as<V, Variant>;

template <class T>
concept PublishedObject = std::derived_from<T, TPublished>;

template <class M>
concept OwnedObjectPtr = IsUniquePtr<M>::value && PublishedObject<typename IsUniquePtr<M>::element>;

template <class C>
const C& Self(const TPublished& aObject) {
  const C* self = dynamic_cast<const C*>(&aObject);
  if (!self) throw std::logic_error("published property used on an object of another class");
  return *self;
}
template <class C>
C& Self(TPublished& aObject) {
  C* self = dynamic_cast<C*>(&aObject);
  if (!self) throw std::logic_error("published property used on an object of another class");
  return *self;
}

// Builds the kind's accessors from a typed getter and an optional typed setter.
template <class C, class V>
TPropertyAccess ValueAccess(std::function<V(const C&)> aGet, std::function<void(C&, V)> aSet) {
  auto get = [aGet](const TPublished& o) { return aGet(Self<C>(o)); };
  if constexpr (std::same_as<V, bool>) {
    TBooleanAccess a;
    a.get = get;
    if (aSet) a.set = [aSet](TPublished& o, bool v) { aSet(Self<C>(o), v); };
    return a;
  } else if constexpr (std::integral<V>) {
    TIntegerAccess a;
    a.min = static_cast<int64_t>(std::numeric_limits<V>::min());
    a.max = static_cast<int64_t>(std::numeric_limits<V>::max());
    a.get = [aGet](const TPublished& o) { return static_cast<int64_t>(aGet(Self<C>(o))); };
    if (aSet) {
      a.set = [aSet, lo = a.min, hi = a.max](TPublished& o, int64_t v) {
        if (v < lo || v > hi) throw EPropertyRangeError("value out of range");
        aSet(Self<C>(o), static_cast<V>(v));
      };
    }
    return a;
  } else if constexpr (std::floating_point<V>) {
    TFloatAccess a;
    a.type = std::same_as<V, float> ? TFloatType::Single : TFloatType::Double;
    a.get = [aGet](const TPublished& o) { return static_cast<double>(aGet(Self<C>(o))); };
    if (aSet) {
      a.set = [aSet](TPublished& o, double v) {
        if constexpr (std::same_as<V, float>) {
          // Beyond the largest float by less than half its last step still rounds to it.
          constexpr double kMax = std::numeric_limits<float>::max();
          constexpr double kLimit = kMax + 0x1p103;
          if (!(v > -kLimit && v < kLimit)) throw EPropertyRangeError("value out of range");
          v = v > kMax ? kMax : v < -kMax ? -kMax : v;
        }
        aSet(Self<C>(o), static_cast<V>(v));
      };
    }
    return a;
  } else if constexpr (PublishedEnum<V>) {
    TEnumAccess a;
    a.type = &PublishedEnumType(V{});
    a.get = [aGet](const TPublished& o) { return static_cast<int>(aGet(Self<C>(o))); };
    if (aSet) {
      a.set = [aSet, n = static_cast<int>(a.type->identifiers.size())](TPublished& o, int v) {
        if (v < 0 || v >= n) throw EPropertyRangeError("value out of range");
        aSet(Self<C>(o), static_cast<V>(v));
      };
    }
    return a;
  } else {
    using A =
        std::conditional_t<std::same_as<V, std::string>, TStringAccess,
                           std::conditional_t<std::same_as<V, Variant>, TVariantAccess, TStringListAccess>>;
    A a;
    a.get = get;
    if (aSet) a.set = [aSet](TPublished& o, V v) { aSet(Self<C>(o), std::move(v)); };
    return a;
  }
}

template <class C, class U>
TSubObjectAccess SubObjectAccess(std::function<const U*(const C&)> aGet, std::function<U&(C&)> aObtain) {
  TSubObjectAccess a;
  a.get = [aGet](const TPublished& o) -> const TPublished* { return aGet(Self<C>(o)); };
  a.obtain = [aObtain](TPublished& o) -> TPublished& { return aObtain(Self<C>(o)); };
  a.declaredClass = &U::StaticClass;
  return a;
}

// Collection accessors over an owned collection reached by aRef (a callable C& -> X&).
template <class C, class Ref>
TCollectionAccess CollectionAccess(Ref aRef) {
  using X = std::remove_cvref_t<decltype(aRef(std::declval<C&>()))>;
  TCollectionAccess a;
  if constexpr (std::derived_from<X, TPublishedCollection>) {
    a.count = [aRef](const TPublished& o) { return aRef(Self<C>(o)).PublishedCount(); };
    a.item = [aRef](const TPublished& o, std::size_t i) -> const TPublished& {
      return aRef(Self<C>(o)).PublishedItem(i);
    };
    a.add = [aRef](TPublished& o) -> TPublished& { return aRef(Self<C>(o)).AddPublishedItem(); };
    a.clear = [aRef](TPublished& o) { aRef(Self<C>(o)).ClearPublishedItems(); };
    if constexpr (requires { X::ItemType::StaticClass(); }) a.itemClass = &X::ItemType::StaticClass;
  } else {
    static_assert(IsOwnedVector<X>::value,
                  "a collection is a TPublishedCollection or a vector of unique_ptr");
    using U = typename IsOwnedVector<X>::element;
    static_assert(PublishedObject<U>, "collection items derive from TPublished");
    a.count = [aRef](const TPublished& o) { return aRef(Self<C>(o)).size(); };
    a.item = [aRef](const TPublished& o, std::size_t i) -> const TPublished& {
      return *aRef(Self<C>(o)).at(i);
    };
    a.add = [aRef](TPublished& o) -> TPublished& {
      return *aRef(Self<C>(o)).emplace_back(std::make_unique<U>());
    };
    a.clear = [aRef](TPublished& o) { aRef(Self<C>(o)).clear(); };
    a.itemClass = &U::StaticClass;
  }
  return a;
}

}  // namespace published_detail

// The value type of the write rule of a sub-object, collection or event.
struct TNoValue {};

// Sets the write rule of one property; returned by the describer's calls.
template <class C, class V>
class TPropertyConfig {
 public:
  TPropertyConfig(TPublishedProperty& aProperty, std::function<V(const C&)> aGet)
      : fProperty(aProperty), fGet(std::move(aGet)) {}

  // Written only when the value differs from aDefault.
  TPropertyConfig& Default(V aDefault) requires(!std::same_as<V, TNoValue>) {
    fProperty.fStoredIf = [get = fGet, d = std::move(aDefault)](const TPublished& o) {
      return !(get(published_detail::Self<C>(o)) == d);
    };
    return *this;
  }
  // Written only when aPredicate is true for the object.
  TPropertyConfig& StoredIf(std::function<bool(const C&)> aPredicate) {
    fProperty.fStoredIf = [p = std::move(aPredicate)](const TPublished& o) {
      return p(published_detail::Self<C>(o));
    };
    return *this;
  }
  // Declared not stored (an attribute for the SOAP writer, never in the component text).
  TPropertyConfig& NotStored() {
    fProperty.fDeclaredStored = false;
    return *this;
  }
  TPropertyConfig& DateTime() requires std::same_as<V, double> {
    std::get<TFloatAccess>(fProperty.fAccess).type = TFloatType::DateTime;
    return *this;
  }
  TPropertyConfig& Duration() requires std::same_as<V, double> {
    std::get<TFloatAccess>(fProperty.fAccess).type = TFloatType::Duration;
    return *this;
  }

 private:
  TPublishedProperty& fProperty;
  std::function<V(const C&)> fGet;
};

// Collects the properties of class C in declaration order.
template <class C>
class TClassDescriber {
 public:
  explicit TClassDescriber(TPublishedClass& aClass) : fClass(aClass) {}

  // A data member.
  template <class M, class B>
  requires std::derived_from<C, B>
  auto Field(std::string aName, M B::*aMember) {
    using namespace published_detail;
    if constexpr (ValueType<M>) {
      return Value<M>(
          std::move(aName), [aMember](const C& c) -> M { return c.*aMember; },
          [aMember](C& c, M v) { c.*aMember = std::move(v); });
    } else if constexpr (OwnedObjectPtr<M>) {
      using U = typename IsUniquePtr<M>::element;
      auto& p = Add(std::move(aName),
                    SubObjectAccess<C, U>([aMember](const C& c) -> const U* { return (c.*aMember).get(); },
                                          [aMember](C& c) -> U& {
                                            if (!(c.*aMember)) c.*aMember = std::make_unique<U>();
                                            return *(c.*aMember);
                                          }));
      return TPropertyConfig<C, TNoValue>(p, nullptr);
    } else if constexpr (PublishedObject<M>) {
      return Object(
          std::move(aName), [aMember](auto& c) -> auto& { return c.*aMember; });
    } else {
      return Collection(
          std::move(aName), [aMember](auto& c) -> auto& { return c.*aMember; });
    }
  }

  // A property with a getter and a setter.
  template <class R, class A, class B1, class B2>
  requires std::derived_from<C, B1> && std::derived_from<C, B2>
  auto Property(std::string aName, R (B1::*aGet)() const, void (B2::*aSet)(A)) {
    using V = std::remove_cvref_t<R>;
    static_assert(std::same_as<V, std::remove_cvref_t<A>>, "getter and setter types differ");
    return Value<V>(
        std::move(aName), [aGet](const C& c) -> V { return (c.*aGet)(); },
        [aSet](C& c, V v) { (c.*aSet)(std::move(v)); });
  }
  // A read-only property (published, but neither written nor read by the component text).
  template <class R, class B>
  requires std::derived_from<C, B>
  auto Property(std::string aName, R (B::*aGet)() const) {
    using V = std::remove_cvref_t<R>;
    return Value<V>(
        std::move(aName), [aGet](const C& c) -> V { return (c.*aGet)(); }, nullptr);
  }

  // An owned sub-object, always present, reached through aRef (C& -> U&, const C& -> const U&).
  template <class Ref>
  auto Object(std::string aName, Ref aRef) {
    using U = std::remove_cvref_t<decltype(aRef(std::declval<C&>()))>;
    static_assert(published_detail::PublishedObject<U>, "a sub-object derives from TPublished");
    auto& p = Add(std::move(aName),
                  published_detail::SubObjectAccess<C, U>([aRef](const C& c) -> const U* { return &aRef(c); },
                                                          [aRef](C& c) -> U& { return aRef(c); }));
    return TPropertyConfig<C, TNoValue>(p, nullptr);
  }

  // An owned collection reached through aRef.
  template <class Ref>
  auto Collection(std::string aName, Ref aRef) {
    auto& p = Add(std::move(aName), published_detail::CollectionAccess<C>(aRef));
    return TPropertyConfig<C, TNoValue>(p, nullptr);
  }

  // An event: listed, never written or read.
  void Event(std::string aName) { Add(std::move(aName), TEventAccess{}); }

 private:
  template <class V>
  TPropertyConfig<C, V> Value(std::string aName, std::function<V(const C&)> aGet,
                              std::function<void(C&, V)> aSet) {
    static_assert(published_detail::ValueType<V>, "not a published value type");
    auto& p = Add(std::move(aName), published_detail::ValueAccess<C, V>(aGet, std::move(aSet)));
    return TPropertyConfig<C, V>(p, std::move(aGet));
  }

  TPublishedProperty& Add(std::string aName, TPropertyAccess aAccess);

  TPublishedClass& fClass;
};

template <class C>
TPublishedProperty& TClassDescriber<C>::Add(std::string aName, TPropertyAccess aAccess) {
  auto p = std::make_unique<TPublishedProperty>();
  p->fName = std::move(aName);
  p->fAccess = std::move(aAccess);
  if (fClass.Find(p->fName)) throw std::logic_error("published property listed twice: " + p->fName);
  fClass.fOwn.push_back(std::move(p));
  fClass.fAll.push_back(fClass.fOwn.back().get());
  return *fClass.fOwn.back();
}

template <class C, class Base, class F>
TPublishedClass TPublishedClass::Describe(std::string aName, F&& aDescribe) {
  static_assert(std::derived_from<C, TPublished>, "a published class derives from TPublished");
  const TPublishedClass* base = nullptr;
  if constexpr (!std::same_as<Base, void>) {
    static_assert(std::derived_from<C, Base>, "C must derive from Base");
    base = &Base::StaticClass();
  }
  TPublishedClass cls(std::move(aName), base);
  TClassDescriber<C> describer(cls);
  aDescribe(describer);
  return cls;
}

}  // namespace varo::core
