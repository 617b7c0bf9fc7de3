// SPDX-License-Identifier: MPL-2.0
// Text forms of the built-in types and the conversions between uaVariant and Variant.
#include "ua/encoding/builtin_types.h"

#include <gtest/gtest.h>

#include <cfloat>

#include "platform/datetime.h"

namespace varo::ua {
namespace {

// Each parsed text is printed back in canonical form. A missing "ns=" becomes namespace 0, text
// with no "x=" prefix becomes a string identifier, and surrounding spaces are trimmed. Opaque hex
// prints in upper case, and a trailing odd digit is dropped ("0aF" gives one byte, 0A). Only the
// first ";" splits the text, so "s=a;b" keeps "a;b" as the identifier.
TEST(NodeIdText, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* printed;
  };
  const Case cases[] = {
      {"ns=0;i=85", "ns=0;i=85"},
      {"i=85", "ns=0;i=85"},
      {"  ns=2;s=Demo.Static ", "ns=2;s=Demo.Static"},
      {"Demo.Static", "ns=0;s=Demo.Static"},
      {"ns=3; Demo", "ns=3;s=Demo"},
      {"i=4294967295", "ns=0;i=4294967295"},
      {"ns=65535;i=1", "ns=65535;i=1"},
      {"b=0aFF", "ns=0;b=0AFF"},
      {"b=0aF", "ns=0;b=0A"},
      {"ns=1;g={01020304-0506-0708-090a-0B0C0D0E0F10}", "ns=1;g={01020304-0506-0708-090A-0B0C0D0E0F10}"},
      {"s=a;b", "ns=0;s=a;b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // SCOPED_TRACE puts the input text on any failure, so one loop can cover every case.
    EXPECT_EQ(NodeIdFromString(c.text).ToString(), c.printed);
  }
  // Equality holds between the explicit and the defaulted namespace-0 forms, not only between
  // their printed texts.
  EXPECT_EQ(NodeIdFromString("ns=0;i=85"), NodeIdFromString("i=85"));
  EXPECT_EQ(NodeIdFromString("ns=2;s=Demo.Static").IdAsString(), "Demo.Static");
  // The parenthesised ByteArray stops the braces' commas from splitting the macro arguments.
  EXPECT_EQ(NodeIdFromString("b=0aFF").IdAsOpaque(), (ByteArray{0x0A, 0xFF}));
}

// Namespace indexes outside 0..65535, identifiers outside the 32-bit unsigned range and malformed
// hex or GUID text must all throw. Some cases also pin the exact message.
TEST(NodeIdText, RejectsBadText) {
  struct Case {
    const char* text;
    const char* message;  // empty: any conversion error
  };
  const Case cases[] = {
      {"ns=1", "delimiter (;) not found."},
      {"i=-1", "Invalid Integer"},
      {"i=4294967296", "Invalid Integer"},
      {"i=12x", "Invalid Integer"},
      {"ns=65536;i=1", ""},
      {"ns=-1;i=1", ""},
      {"ns=x;i=1", ""},
      {"b=0G", ""},
      {"g={nonsense}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // try/catch is used instead of EXPECT_THROW so the message can be compared. An exception of
    // any other type escapes the loop and fails the test.
    try {
      NodeIdFromString(c.text);
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& e) {
      if (*c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
}

TEST(NodeIdText, IdentifierAccessAndNullness) {
  // Asking a string identifier for its number throws rather than returning a default.
  EXPECT_THROW(uaNodeId("x", 0).IdAsNumber(), EConvertError);
  EXPECT_TRUE(uaNodeId().IsNullNodeId());
  EXPECT_TRUE(uaNodeId::IsNull(nullptr));
  // An empty opaque identifier counts as null, like the default id and a null pointer passed to
  // the static IsNull.
  EXPECT_TRUE(uaNodeId(ByteArray{}, 0).IsNullNodeId());
  // A zero numeric identifier is not null once the namespace is non-zero.
  EXPECT_FALSE(uaNodeId(0, 1).IsNullNodeId());
  EXPECT_FALSE(uaNodeId("a", 0).IsNullNodeId());
  // The invalid byte 0xFF is printed as the UTF-8 replacement character, so the output stays valid
  // UTF-8.
  EXPECT_EQ(uaNodeId("A\xFF", 0).ToString(), "ns=0;s=A\xEF\xBF\xBD");
}

TEST(ExpandedNodeIdText, PrintsAndParsesBack) {
  // The arguments are a node id, a namespace URI and a server index. Both extra parts print as
  // ";nsu=" and ";svr=" suffixes that the parser reads back.
  uaExpandedNodeId e(uaNodeId(5, 0), "urn:a", 2);
  EXPECT_EQ(e.ToString(), "ns=0;i=5;nsu=urn:a;svr=2");
  uaExpandedNodeId back = ExpandedNodeIdFromString(e.ToString());
  EXPECT_EQ(back, e);
  // An unparsable server index gives 0 instead of throwing, unlike the namespace index of a plain
  // NodeId.
  EXPECT_EQ(ExpandedNodeIdFromString("svr=x;i=1").ServerIndex, 0u);
  // Without nsu and svr no suffix is printed, so the text matches the plain NodeId form.
  EXPECT_EQ(ExpandedNodeIdFromString("ns=1;s=a").ToString(), "ns=1;s=a");
  EXPECT_EQ(uaExpandedNodeId("ns=4;i=9").NamespaceIndex(), 4);
}

TEST(OtherTextForms, NamesTextsExtensionObjectsAndVariants) {
  // The locale is appended as ":l=" only when it is non-empty. A qualified name prints only its
  // name, without the namespace index.
  EXPECT_EQ(uaLocalizedText("Hallo", "").ToString(), "Hallo");
  EXPECT_EQ(uaLocalizedText("Hallo", "de").ToString(), "Hallo:l=de");
  EXPECT_EQ(uaQualifiedName("Name", 3).ToString(), "Name");
  EXPECT_EQ(uaDiagnosticInfo().ToString(), "uaDiagnosticInfo");
  EXPECT_EQ(uaEnum(-7).ToString(), "-7");

  // An extension object with a type id but no body prints as empty text.
  uaExtensionObject none(std::make_unique<uaExpandedNodeId>(uaNodeId(1, 0)));
  EXPECT_EQ(none.ToString(), "");
  uaExtensionObject bin(std::make_unique<uaExpandedNodeId>(uaNodeId(1, 0), "urn:x", 3), ByteArray{1});
  // A binary body prints the type id, the word Binary, the namespace URI and the server index,
  // separated by commas.
  EXPECT_EQ(bin.ToString(), "ns=0;i=1,Binary,urn:x,3");

  // Array elements are joined by " | " inside brackets, and an empty array still prints its
  // brackets.
  EXPECT_EQ(uaVariant(std::vector<int32_t>{1, 2, 3}).ToString(), "[1 | 2 | 3]");
  EXPECT_EQ(uaVariant(std::vector<int32_t>{}).ToString(), "[]");
  EXPECT_EQ(uaVariant(uaLocalizedText("T", "en")).ToString(), "T");
  EXPECT_EQ(uaVariant(true).ToString(), "True");
  EXPECT_EQ(uaVariant().ToString(), "");
  EXPECT_EQ(uaDataValue().ToString(), "");
}

TEST(VariantCopies, AreDeepAndExtensionObjectsShareTheirStructure) {
  uaVariant a(uaNodeId("x", 1));
  uaVariant b = a;
  // GetIf yields the held unique_ptr. Changing the copy's node id must leave the original's
  // namespace at 1, which shows the copy holds its own node id.
  b.GetIf<std::unique_ptr<uaNodeId>>()->get()->SetNamespaceIndex(2);
  EXPECT_EQ(a.ToString(), "ns=1;s=x");
  EXPECT_EQ(b.ToString(), "ns=2;s=x");

  uaDiagnosticInfo d;
  d.InnerDiagnosticInfo = std::make_unique<uaDiagnosticInfo>();
  d.InnerDiagnosticInfo->SymbolicId = 5;
  // The copy's inner diagnostic is its own object, so changing its SymbolicId to 6 leaves the
  // source at 5.
  uaDiagnosticInfo c = d;
  c.InnerDiagnosticInfo->SymbolicId = 6;
  EXPECT_EQ(d.InnerDiagnosticInfo->SymbolicId, 5);

  // A very long inner chain is copied and destroyed without deep recursion.
  uaDiagnosticInfo longChain;
  uaDiagnosticInfo* tail = &longChain;
  // 200000 nested levels are built iteratively, so the copy, the comparison and the destruction at
  // scope end all face a chain far deeper than a typical call stack.
  for (int i = 0; i < 200000; ++i) {
    tail->InnerDiagnosticInfo = std::make_unique<uaDiagnosticInfo>();
    tail = tail->InnerDiagnosticInfo.get();
  }
  uaDiagnosticInfo copy = longChain;
  EXPECT_TRUE(copy == longChain);
}

TEST(VariantSetters, DimensionsSetTheRank) {
  uaVariant v(std::vector<int32_t>{1, 2});
  // As asserted, a one-entry dimension list makes the value report rank 2 and IsArray2d. Clearing
  // the list returns it to rank 1.
  v.SetDimensions({2});
  EXPECT_EQ(v.ValueRank(), 2);
  EXPECT_TRUE(v.IsArray2d());
  v.SetDimensions({});
  EXPECT_EQ(v.ValueRank(), 1);
  // Asking Make for an Int32 built from a std::string payload throws a conversion error.
  EXPECT_THROW(uaVariant::Make(bit_Int32, -1, std::string("x")), EConvertError);
  // An empty unique_ptr gives a value of type bit_null, not a NodeId.
  EXPECT_EQ(uaVariant(std::unique_ptr<uaNodeId>()).BuildInType(), bit_null);
}

// ---------------------------------------------------------------------------------------
// uaVariant -> Variant

TEST(ToVariant, ScalarsAndArrays) {
  // The value member is a uaVariant, so each Case is move-built into a vector rather than a const
  // array.
  struct Case {
    const char* name;
    uaVariant value;
    Variant expected;
  };
  std::vector<Case> cases;
  cases.push_back({"Boolean", uaVariant(true), Variant(true)});
  cases.push_back({"SByte", uaVariant(int8_t{-3}), Variant(int8_t{-3})});
  cases.push_back({"UInt16", uaVariant(uint16_t{7}), Variant(uint16_t{7})});
  cases.push_back({"Int64", uaVariant(int64_t{-9}), Variant(int64_t{-9})});
  cases.push_back({"Float", uaVariant(0.5f), Variant(0.5f)});
  cases.push_back({"String", uaVariant("s"), Variant("s")});
  cases.push_back({"XmlElement", uaVariant::FromXmlElement("<a/>"), Variant("<a/>")});
  cases.push_back({"DateTime", uaVariant::FromDateTime(45000.5), Variant::FromDate(45000.5)});
  // Structured types become text: a GUID as its braced form and a NodeId as its canonical text.
  // Qualified names and localized texts below keep only their text part, dropping the namespace
  // and the locale.
  cases.push_back({"Guid", uaVariant(TGUID{}), Variant("{00000000-0000-0000-0000-000000000000}")});
  cases.push_back({"ByteString", uaVariant(ByteArray{1, 2}), Variant::FromBytes(ByteArray{1, 2})});
  cases.push_back({"NodeId", uaVariant(uaNodeId(85, 0)), Variant("ns=0;i=85")});
  cases.push_back({"StatusCode", uaVariant::FromStatusCode(0x80000000), Variant(uint32_t{0x80000000})});
  cases.push_back({"QualifiedName", uaVariant(uaQualifiedName("q", 2)), Variant("q")});
  cases.push_back({"LocalizedText", uaVariant(uaLocalizedText("t", "de")), Variant("t")});
  // An extension object with no body maps to the fixed text "none body". A binary body maps to its
  // raw bytes.
  cases.push_back({"ExtensionObject none", uaVariant(uaExtensionObject()), Variant("none body")});
  cases.push_back({"ExtensionObject binary",
                   uaVariant(uaExtensionObject(std::make_unique<uaExpandedNodeId>(), ByteArray{5})),
                   Variant::FromBytes(ByteArray{5})});
  // A DataValue is unwrapped to its inner value, and a missing value becomes Null. A Variant
  // wrapper is unwrapped the same way.
  cases.push_back({"DataValue without value", uaVariant(std::make_unique<uaDataValue>()), Variant::Null()});
  cases.push_back({"DataValue",
                   uaVariant(std::make_unique<uaDataValue>(std::make_unique<uaVariant>(int32_t{4}))),
                   Variant(4)});
  cases.push_back({"Variant", uaVariant::CreateWrapper(std::make_unique<uaVariant>(2.5)), Variant(2.5)});
  cases.push_back({"null", uaVariant(), Variant::Null()});
  // Each array's element tag follows its element type: R8 for doubles, DATE, UI4 for status codes
  // and BSTR for NodeIds. ByteString and Variant arrays fall back to VT_VARIANT elements.
  cases.push_back({"Double array", uaVariant(std::vector<double>{1, 2}),
                   Variant::Array(VT_R8, {Variant(1.0), Variant(2.0)})});
  cases.push_back({"DateTime array", uaVariant::FromDateTimeArray({1.0}),
                   Variant::Array(VT_DATE, {Variant::FromDate(1.0)})});
  cases.push_back({"StatusCode array", uaVariant::FromStatusCodeArray({1}),
                   Variant::Array(VT_UI4, {Variant(uint32_t{1})})});
  {
    std::vector<std::unique_ptr<uaNodeId>> ids;
    ids.push_back(std::make_unique<uaNodeId>(1, 0));
    cases.push_back(
        {"NodeId array", uaVariant(std::move(ids)), Variant::Array(VT_BSTR, {Variant("ns=0;i=1")})});
  }
  cases.push_back({"ByteString array", uaVariant(std::vector<ByteArray>{{7}}),
                   Variant::Array(VT_VARIANT, {Variant::FromBytes(ByteArray{7})})});
  {
    std::vector<std::unique_ptr<uaVariant>> vs;
    vs.push_back(std::make_unique<uaVariant>(int32_t{1}));
    vs.push_back(std::make_unique<uaVariant>("a"));
    cases.push_back(
        {"Variant array", uaVariant(std::move(vs)), Variant::Array(VT_VARIANT, {Variant(1), Variant("a")})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On failure the variant type name of the produced value is printed, showing which mapping was
    // taken.
    EXPECT_TRUE(c.value.ToVariant() == c.expected) << VarTypeName(c.value.ToVariant().type());
  }
  // The free ToVariant accepts a null pointer and returns Null.
  EXPECT_TRUE(ToVariant(nullptr).isNull());
}

// ---------------------------------------------------------------------------------------
// Variant -> uaVariant

TEST(FromVariant, DataTypesOfVariants) {
  struct Case {
    Variant value;
    uaBuildInType type;
  };
  // Currency maps to Double and an error code maps to String. An array takes its element type, and
  // an empty VT_VARIANT array gives bit_Variant.
  const Case cases[] = {
      {Variant(), bit_null},
      {Variant::Null(), bit_null},
      {Variant(int16_t{1}), bit_Int16},
      {Variant(1), bit_Int32},
      {Variant(1.0f), bit_Float},
      {Variant(1.0), bit_Double},
      {Variant::FromCurrency(1), bit_Double},
      {Variant::FromDate(1), bit_DateTime},
      {Variant("x"), bit_String},
      {Variant::FromError(1), bit_String},
      {Variant(true), bit_Boolean},
      {Variant(int8_t{1}), bit_SByte},
      {Variant(uint8_t{1}), bit_Byte},
      {Variant(uint16_t{1}), bit_UInt16},
      {Variant(1u), bit_UInt32},
      {Variant(int64_t{1}), bit_Int64},
      {Variant(uint64_t{1}), bit_UInt64},
      {Variant::Array(VT_I4, {Variant(1)}), bit_Int32},
      {Variant::Array(VT_VARIANT, {}), bit_Variant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VarTypeName(c.value.type()));
    EXPECT_EQ(uaVariant::VariantToUADatatype(c.value), c.type);
  }
}

TEST(FromVariant, ScalarsArraysAndNulls) {
  // A Null input gives nullptr even when a target type is named.
  EXPECT_EQ(uaVariant::Create(Variant::Null(), bit_Int32), nullptr);
  EXPECT_EQ(uaVariant::VariantToUaVariant(Variant()), nullptr);

  auto bs = uaVariant::Create(Variant::FromBytes(ByteArray{1, 2}), bit_ByteString);
  ASSERT_NE(bs, nullptr);
  // A byte string stays one scalar ByteString, not an array of Byte.
  EXPECT_FALSE(bs->IsArray());
  EXPECT_EQ(bs->Get<ByteArray>(), (ByteArray{1, 2}));

  auto arr = uaVariant::VariantToUaVariant(Variant::Array(VT_I4, {Variant(1), Variant(2)}));
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr->ToString(), "[1 | 2]");
  EXPECT_EQ(arr->BuildInType(), bit_Int32);

  auto nid = uaVariant::createScalar(Variant("ns=2;i=5"), bit_NodeId);
  EXPECT_EQ(nid->ToString(), "ns=2;i=5");
  auto qn = uaVariant::createScalar(Variant("q"), bit_QualifiedName);
  // A qualified name built from plain text gets namespace 0.
  EXPECT_EQ(qn->Get<std::unique_ptr<uaQualifiedName>>()->NamespaceIndex, 0);
  auto wrapped = uaVariant::createScalar(Variant(3), bit_Variant);
  // The wrapper keeps the type bit_Variant but prints as its inner value.
  EXPECT_EQ(wrapped->BuildInType(), bit_Variant);
  EXPECT_EQ(wrapped->ToString(), "3");
  auto d = uaVariant::createScalar(Variant(2.5), bit_Int32);  // round half to even
  EXPECT_EQ(d->Get<int32_t>(), 2);

  // These three types cannot be built from a Variant, and each throws EVariantError with this
  // fixed message.
  for (uaBuildInType t : {bit_ExtensionObject, bit_DataValue, bit_DiagnosticInfo}) {
    try {
      uaVariant::createScalar(Variant(1), t);
      ADD_FAILURE() << "no error for type " << int(t);
    } catch (const EVariantError& e) {
      EXPECT_STREQ(e.what(), "data type not supported as variant");
    }
  }
}

TEST(FromVariant, NarrowingOutOfRangeRaises) {
  struct Case {
    Variant value;
    uaBuildInType type;
  };
  // Each case is one past a range limit. For example, 70000 exceeds UInt16's 65535, 128 exceeds
  // SByte's 127, and 1<<32 (4294967296) fits neither Int32 nor UInt32. A negative value is refused
  // for StatusCode as for UInt32.
  const Case cases[] = {
      {Variant(70000), bit_UInt16},
      {Variant(-1), bit_UInt32},
      {Variant(-1), bit_StatusCode},
      {Variant(128), bit_SByte},
      {Variant(256), bit_Byte},
      {Variant(40000), bit_Int16},
      {Variant(int64_t{1} << 32), bit_Int32},
      {Variant(int64_t{1} << 32), bit_UInt32},
      {Variant(1e300), bit_Float},
      {Variant("3.5e38"), bit_Float},
      {Variant("-3.5e38"), bit_Float},
      // Half a unit above the largest float: rounds to infinity.
      {Variant("3.4028235677973366e+38"), bit_Float},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toString() + " into type " + std::to_string(int(c.type)));
    EXPECT_THROW(uaVariant::createScalar(c.value, c.type), EConvertError);
  }
  // The exact upper limits are still accepted.
  EXPECT_EQ(uaVariant::createScalar(Variant(65535), bit_UInt16)->Get<uint16_t>(), 65535);
  EXPECT_EQ(uaVariant::createScalar(Variant(uint32_t{4294967295u}), bit_UInt32)->Get<uint32_t>(),
            4294967295u);
  // One out-of-range element (-5 into Byte) makes the whole array conversion throw.
  EXPECT_THROW(uaVariant::createArray(Variant::Array(VT_I4, {Variant(1), Variant(-5)}), bit_Byte),
               EConvertError);
  // The text printed for the largest float, and anything less than half a unit above it,
  // rounds to that float.
  const struct {
    const char* text;
    float value;
  } fits[] = {
      {"3.4028235e+38", FLT_MAX},
      {"-3.4028235e+38", -FLT_MAX},
      {"3.4028235677973362e+38", FLT_MAX},
      {"-3.4028235677973362e+38", -FLT_MAX},
  };
  for (const auto& c : fits) {
    SCOPED_TRACE(c.text);
    float f = 0;
    // The assignment sits inside EXPECT_NO_THROW so a throw is reported without ending the loop. f
    // starts at 0 so the comparison stays defined.
    EXPECT_NO_THROW(f = uaVariant::createScalar(Variant(c.text), bit_Float)->Get<float>());
    EXPECT_EQ(f, c.value);
  }
}

TEST(FromVariant, DefaultsAndArrayHelpers) {
  // bit_null has no default value and gives nullptr. The other types give zero-like defaults; the
  // NodeId default prints as "ns=0;s=0".
  EXPECT_EQ(uaVariant::createNullScalar(bit_null), nullptr);
  EXPECT_EQ(uaVariant::createNullScalar(bit_Double)->Get<double>(), 0.0);
  EXPECT_EQ(uaVariant::createNullScalar(bit_NodeId)->ToString(), "ns=0;s=0");
  EXPECT_EQ(uaVariant::createNullScalar(bit_Guid)->Get<TGUID>(), TGUID{});
  EXPECT_EQ(uaVariant::createNullScalar(bit_ExtensionObject)->ToString(), "none body");
  // No default exists for bit_Variant, so it throws.
  EXPECT_THROW(uaVariant::createNullScalar(bit_Variant), EVariantError);

  auto zeros = uaVariant::createNullArray(3, bit_Int16);
  EXPECT_EQ(zeros->ToString(), "[0 | 0 | 0]");
  // A type info with rank -1 is refused for an array, while rank 1 is accepted.
  EXPECT_THROW(uaVariant::createNullArray(1, uaTypeInfo{bit_Int16, -1}), EVariantError);
  EXPECT_NE(uaVariant::createNullArray(1, uaTypeInfo{bit_Int16, 1}), nullptr);

  // Each string is parsed as the element type. NodeId text is refused here with EVariantError.
  auto fromText = uaVariant::createArrayFromString({"1.5", "2"}, bit_Double);
  EXPECT_EQ(fromText->ToString(), "[1.5 | 2]");
  EXPECT_THROW(uaVariant::createArrayFromString({"x"}, bit_NodeId), EVariantError);

  // uaSetArray replaces the element at index 1 in place, converting the Variant to the array's
  // Int16 type.
  uaVariant::uaSetArray(*zeros, 1, Variant(9));
  EXPECT_EQ(zeros->ToString(), "[0 | 9 | 0]");
  // Index 3 equals the length and is refused with EVariantError, while a value too large for Int16
  // fails conversion with EConvertError.
  EXPECT_THROW(uaVariant::uaSetArray(*zeros, 3, Variant(1)), EVariantError);
  EXPECT_THROW(uaVariant::uaSetArray(*zeros, 0, Variant(70000)), EConvertError);

  std::vector<std::unique_ptr<uaVariant>> vs;
  vs.push_back(std::make_unique<uaVariant>(int32_t{1}));
  // A null entry becomes a Null element, so the result keeps the input length of 2.
  vs.push_back(nullptr);
  Variant loop = uaVariant::uaVariantArrayToVariantArrayLoop(vs);
  ASSERT_EQ(loop.length(), 2u);
  EXPECT_TRUE(loop.elements()[1].isNull());
}

}  // namespace
}  // namespace varo::ua
