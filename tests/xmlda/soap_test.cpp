// SPDX-License-Identifier: MPL-2.0
// The SOAP writer and reader: property rules, value elements, date-time, duration and Base64
// texts, envelope checks and faults.
#include "xmlda/soap.h"

#include <gtest/gtest.h>

#include "platform/strings.h"
#include "support/test_support.h"
#include "xmlda/opc_xmlda.h"

namespace varo::xmlda {
namespace {

using test::ScopedTimeZone;

// A POSIX TZ rule for ScopedTimeZone. The cases below show its offset as +02:00 on 1 July 2024 and
// +01:00 on 15 January 2024.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

enum class Colour { red, green, blue };
// Gives the writer and reader the names of Colour's values by position: red, green, blue for 0, 1,
// 2. A name outside this list raises a convert error when read.
const core::TEnumType& PublishedEnumType(Colour) {
  static const core::TEnumType type{"Colour", {"red", "green", "blue"}};
  return type;
}

// A small sub-object type, used both as a single child and as a list entry.
class Inner : public TRemotable {
 public:
  // Declares the StaticClass defined below, through which the writer and reader find the fields.
  VARO_PUBLISHED();
  std::string Text;
  int32_t Number = 0;
};

// One field of each kind the writer and reader handle: scalars, enum, date-time, duration, string
// element, Variant, sub-object, object list and string list.
class Sample : public TRemotable {
 public:
  VARO_PUBLISHED();
  int32_t Count = 0;
  bool Flag = false;
  std::string Name;
  Colour Shade = Colour::red;
  TDateTime When = 0;
  double Length = 0;  // a duration in seconds
  double Ratio = 0;
  float Small = 0;
  int64_t Big = 0;
  std::string Note;  // element
  Variant Value;
  std::unique_ptr<Inner> Child;
  std::vector<std::unique_ptr<Inner>> Entries;
  std::vector<std::string> Words;
};

// Fields marked NotStored are written as attributes and the others as child elements. Child
// Number="3" with <Text>child</Text> in the test below shows this.
const core::TPublishedClass& Inner::StaticClass() {
  static const auto cls = core::TPublishedClass::Describe<Inner>("Inner", [](auto& d) {
    d.Field("Text", &Inner::Text);
    d.Field("Number", &Inner::Number).NotStored();
  });
  return cls;
}

// Attributes appear in the written text in this declaration order, and elements likewise.
// DateTime() writes When as xsd:dateTime text, and Duration() writes Length as a duration such as
// PT1H1M1S.
const core::TPublishedClass& Sample::StaticClass() {
  static const auto cls = core::TPublishedClass::Describe<Sample>("Sample", [](auto& d) {
    using C = Sample;
    d.Field("Count", &C::Count).NotStored();
    d.Field("Flag", &C::Flag).NotStored();
    d.Field("Name", &C::Name).NotStored();
    d.Field("Shade", &C::Shade).NotStored();
    d.Field("When", &C::When).DateTime().NotStored();
    d.Field("Length", &C::Length).Duration().NotStored();
    d.Field("Ratio", &C::Ratio).NotStored();
    d.Field("Small", &C::Small).NotStored();
    d.Field("Big", &C::Big).NotStored();
    d.Field("Note", &C::Note);
    d.Field("Value", &C::Value);
    d.Field("Child", &C::Child);
    d.Field("Entries", &C::Entries);
    d.Field("Words", &C::Words);
  });
  return cls;
}

const std::string kNs = "urn:test/";

// The method element of a written object, as text.
std::string Written(const TRemotable& object, bool writeEmptyVariant = true, bool noEmpty = true) {
  // writeEmptyVariant decides whether an empty Variant becomes an xsi:nil element or is left out.
  // noEmpty decides whether zero, empty and false members are left out.
  TVaroSOAPWriter writer;
  writer.SetWriteEmptyVar(writeEmptyVariant);
  writer.SetNoEmpty(noEmpty);
  writer.MakeSOAPMethod("M", kNs);
  // An empty name writes the object's fields onto the method element itself rather than into a
  // child.
  writer.WriteObject("", {}, object);
  const std::string doc = writer.MethodToStream();
  // Cuts from the method element's opening tag to the end of the body, so the result is the whole
  // method element.
  const size_t from = doc.find("<M ");
  const size_t to = doc.find("</soap:Body>");
  return doc.substr(from, to - from);
}

// Binds soap, xsi and xsd on the envelope, so bodies in the tests can use xsi:type and xsd: values
// without their own declarations.
std::string Envelope(const std::string& body) {
  return R"(<?xml version="1.0" encoding="utf-8"?>)"
         R"(<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" )"
         R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema">)"
         "<soap:Body>" +
         body + "</soap:Body></soap:Envelope>";
}

void Read(const std::string& body, TRemotable& object) {
  TVaroSOAPReader reader;
  std::string method, ns;
  // ReadMethod returns the body's method element, and ReadObject fills the object from it. The
  // method name and namespace are not used.
  reader.ReadObject(reader.ReadMethod(Envelope(body), method, ns), object);
}

// A default Sample: every zero, empty and false member is omitted. Shade is written even at its
// first value, red.
TEST(SoapWriter, ZeroEmptyAndFalseMembersAreOmitted) {
  // When=0 comes out as 1899-12-30T00:00:00.000Z only under UTC. Fixing the zone keeps the
  // expected text independent of the machine.
  ScopedTimeZone utc("UTC0");
  Sample s;
  EXPECT_EQ(Written(s, false), R"(<M xmlns="urn:test/" Shade="red"/>)");
  EXPECT_EQ(Written(s, true), R"(<M xmlns="urn:test/" Shade="red"><Value xsi:nil="true"/></M>)");
  // With NoEmpty cleared nothing is omitted.
  EXPECT_EQ(
      Written(s, true, false),
      R"(<M xmlns="urn:test/" Count="0" Flag="false" Name="" Shade="red" When="1899-12-30T00:00:00.000Z" )"
      R"(Length="P" Ratio="0" Small="0" Big="0"><Note/><Value xsi:nil="true"/></M>)");
}

TEST(SoapWriter, AttributesElementsAndOrder) {
  ScopedTimeZone utc("UTC0");
  Sample s;
  // Under UTC, 3661 seconds is 1 h 1 min 1 s, hence PT1H1M1S. The < in Name is escaped as &lt;.
  s.Count = -7;
  s.Flag = true;
  s.Name = "a<b";
  s.Shade = Colour::blue;
  s.When = EncodeDateTime({2024, 3, 1, 10, 0, 0, 500});
  s.Length = 3661;
  s.Ratio = 0.25;
  s.Small = 1.5f;
  s.Big = 1234567890123LL;
  s.Note = "note";
  s.Value = Variant(int32_t{42});
  s.Child = std::make_unique<Inner>();
  s.Child->Text = "child";
  s.Child->Number = 3;
  s.Entries.push_back(std::make_unique<Inner>());
  s.Entries.push_back(std::make_unique<Inner>());
  s.Entries[1]->Text = "second";
  // SkipObject drops the first entry entirely, so only the second Entries element appears.
  s.Entries[0]->SkipObject = true;
  // The empty middle word is left out under NoEmpty, giving two Words elements.
  s.Words = {"one", "", "three"};
  EXPECT_EQ(
      Written(s),
      R"(<M xmlns="urn:test/" Count="-7" Flag="true" Name="a&lt;b" Shade="blue" )"
      R"(When="2024-03-01T10:00:00.500Z" Length="PT1H1M1S" Ratio="0.25" Small="1.5" Big="1234567890123">)"
      R"(<Note>note</Note><Value xsi:type="xsd:int">42</Value>)"
      R"(<Child Number="3"><Text>child</Text></Child><Entries><Text>second</Text></Entries>)"
      R"(<Words>one</Words><Words>three</Words></M>)");
}

TEST(SoapWriter, OneDoubleQuoteWritesAnEmptyString) {
  Sample s;
  // A string consisting of one double quote is written as an empty string, both as attribute
  // (Name="") and as element (<Note/>). Unlike a plain empty string, it is written even though
  // NoEmpty is on.
  s.Name = "\"";
  s.Note = "\"";
  EXPECT_EQ(Written(s, false), R"(<M xmlns="urn:test/" Name="" Shade="red"><Note/></M>)");
}

TEST(SoapWriter, ValueElements) {
  ScopedTimeZone utc("UTC0");
  struct Case {
    Variant value;
    const char* xml;
  };
  // Each Variant type maps to an xsi:type. Infinities are written as the largest finite double or
  // float. Currency 12345 is scaled by 10000 and becomes 1.2345. The error Variant has no schema
  // name and becomes nil.
  const Case cases[] = {
      {Variant(), R"(<V xsi:nil="true"/>)"},
      {Variant::Null(), R"(<V xsi:nil="true"/>)"},
      {Variant(int16_t{-3}), R"(<V xsi:type="xsd:short">-3</V>)"},
      {Variant(uint8_t{200}), R"(<V xsi:type="xsd:unsignedByte">200</V>)"},
      {Variant(uint64_t{18446744073709551615ULL}),
       R"(<V xsi:type="xsd:unsignedLong">18446744073709551615</V>)"},
      {Variant(true), R"(<V xsi:type="xsd:boolean">true</V>)"},
      {Variant(2.5), R"(<V xsi:type="xsd:double">2.5</V>)"},
      {Variant(std::numeric_limits<double>::infinity()),
       R"(<V xsi:type="xsd:double">1.7976931348623157e+308</V>)"},
      {Variant(-std::numeric_limits<float>::infinity()), R"(<V xsi:type="xsd:float">-3.4028235e+38</V>)"},
      {Variant::FromCurrency(12345), R"(<V xsi:type="xsd:decimal">1.2345</V>)"},
      {Variant("text"), R"(<V xsi:type="xsd:string">text</V>)"},
      {Variant::FromDate(EncodeDateTime({2020, 1, 2, 3, 4, 5, 6})),
       R"(<V xsi:type="xsd:dateTime">2020-01-02T03:04:05.006Z</V>)"},
      {Variant::Array(VT_I4, {Variant(int32_t{1}), Variant(int32_t{2})}),
       R"(<V xsi:type="ArrayOfInt"><int>1</int><int>2</int></V>)"},
      {Variant::Array(VT_BSTR, {Variant("a"), Variant("")}),
       R"(<V xsi:type="ArrayOfString"><string>a</string><string/></V>)"},
      {Variant::Array(VT_VARIANT, {Variant(int32_t{1}), Variant("x")}),
       R"(<V xsi:type="ArrayOfAnyType"><anyType xsi:type="xsd:int">1</anyType>)"
       R"(<anyType xsi:type="xsd:string">x</anyType></V>)"},
      {Variant::FromBytes(ByteArray{1, 2, 3}), R"(<V xsi:type="xsd:base64Binary">AQID</V>)"},
      {Variant::FromError(5), R"(<V xsi:nil="true"/>)"},  // no XML Schema name
  };
  for (const Case& c : cases) {
    // A fresh writer per case. format_raw prints without indentation or line breaks, so the text
    // compares exactly.
    TVaroSOAPWriter writer;
    pugi::xml_node method = writer.MakeSOAPMethod("M", kNs);
    writer.WriteVariant(method, "V", c.value);
    std::ostringstream out;
    method.first_child().print(out, "", pugi::format_raw);
    EXPECT_EQ(out.str(), c.xml) << VarTypeName(c.value.type());
  }
}

TEST(SoapWriter, LongByteArraysBreakLinesAfter76Characters) {
  // 60 bytes encode to 80 Base64 characters (60/3*4). One CR LF after the first 76 characters
  // makes 82.
  ByteArray bytes(60);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  TVaroSOAPWriter writer;
  pugi::xml_node method = writer.MakeSOAPMethod("M", kNs);
  writer.WriteVariant(method, "V", Variant::FromBytes(bytes));
  const std::string text = method.first_child().text().get();
  ASSERT_EQ(text.size(), 80u + 2);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  // And it reads back.
  TVaroSOAPReader reader;
  // The reader skips the line break and returns the original 60 bytes.
  EXPECT_EQ(reader.ReadVariant(method.first_child()).toBytes(), bytes);
}

// Carriage returns in a written string arrive: the reader's end-of-line handling would make
// a raw one a line feed.
TEST(SoapWriter, CarriageReturnsInTextArriveUnchanged) {
  // Each text is written once as a string and once as a one-element string array. The document
  // holds no raw CR, so the writer escapes them. Reading back gives every CR unchanged.
  for (const std::string value : {"a\r\nb", "\r", "x\ry\n"}) {
    TVaroSOAPWriter writer;
    pugi::xml_node method = writer.MakeSOAPMethod("M", kNs);
    // The loop variable is copied by value from the initializer list, so each value is a
    // std::string built from the literal.
    writer.WriteVariant(method, "V", Variant(value));
    writer.WriteVariant(method, "W", Variant::Array(VT_BSTR, {Variant(value)}));
    const std::string doc = writer.MethodToStream();
    EXPECT_EQ(doc.find('\r'), std::string::npos);
    TVaroSOAPReader reader;
    std::string name, ns;
    pugi::xml_node read = reader.ReadMethod(doc, name, ns);
    EXPECT_EQ(reader.ReadVariant(read.child("V")).toString(), value);
    EXPECT_EQ(reader.ReadVariant(read.child("W")).elements().at(0).toString(), value);
  }
}

// Writing appends the offset in force on that date in the current zone: summer and winter differ
// for the same rule, UTC gives Z, and half-hour offsets work. Reading the text back yields the
// same local parts.
TEST(SoapDateTime, OffsetIsTheOneInForceAtTheDate) {
  struct Case {
    const char* tz;
    DateTimeParts local;
    const char* text;
  };
  const Case cases[] = {
      {kBerlin, {2024, 7, 1, 12, 0, 0, 0}, "2024-07-01T12:00:00.000+02:00"},
      {kBerlin, {2024, 1, 15, 12, 0, 0, 250}, "2024-01-15T12:00:00.250+01:00"},
      {"UTC0", {2024, 7, 1, 12, 0, 0, 0}, "2024-07-01T12:00:00.000Z"},
      {"EST5EDT,M3.2.0,M11.1.0", {2023, 12, 24, 23, 59, 59, 999}, "2023-12-24T23:59:59.999-05:00"},
      {"<+0530>-5:30", {2024, 7, 1, 0, 0, 0, 0}, "2024-07-01T00:00:00.000+05:30"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.tz);
    const TDateTime local = EncodeDateTime(c.local);
    EXPECT_EQ(DateTimeToXml(local), c.text) << c.tz;
    EXPECT_EQ(DecodeDateTime(XmlToDateTime(c.text)), c.local) << c.text;
  }
}

// Under UTC, a text with an offset is shifted: 10:00+01:00 becomes 09:00. Text without an offset
// is taken as local, and a bare date as midnight.
TEST(SoapDateTime, ReadingConvertsToLocalTime) {
  ScopedTimeZone utc("UTC0");
  struct Case {
    const char* text;
    DateTimeParts local;
  };
  const Case cases[] = {
      {"2024-03-01T10:00:00.5+01:00", {2024, 3, 1, 9, 0, 0, 500}},
      {"2024-03-01T10:00:00", {2024, 3, 1, 10, 0, 0, 0}},
      {"2024-03-01", {2024, 3, 1, 0, 0, 0, 0}},
      {"2024-03-01T00:30:00-01:00", {2024, 3, 1, 1, 30, 0, 0}},
      {"2024-03-01T00:30:00+01:00", {2024, 2, 29, 23, 30, 0, 0}},
      {"1899-12-29T06:00:00Z", {1899, 12, 29, 6, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeDateTime(XmlToDateTime(c.text)), c.local) << c.text;
}

TEST(SoapDateTime, MalformedTextsRaise) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The date needs a four-digit year and two-digit month and day, and month 13 is refused. The
  // time needs seconds, and the offset two-digit hours. Date and time messages quote the whole
  // text; offset messages do not.
  const Case cases[] = {
      {"2024-3-01", "invalid date string: 2024-3-01"},
      {"abcd-03-01", "invalid date string: abcd-03-01"},
      {"2024-13-01", "invalid date string: 2024-13-01"},
      {"2024-03-01T10:00", "invalid time string: 2024-03-01T10:00"},
      {"2024-03-01T1a:00:00", "invalid time string: 2024-03-01T1a:00:00"},
      {"2024-03-01T10:00:00+1:00", "invalid time offset"},
      {"2024-03-01T10:00:00X", "invalid time offset"},
  };
  for (const Case& c : cases) {
    try {
      XmlToDateTime(c.text);
      ADD_FAILURE() << c.text;
    } catch (const EVaroDateTimeException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(SoapDuration, TextsBothWays) {
  // 1 day, 2 h, 3 min and 4.5 s is 86400 + 7200 + 180 + 4.5 = 93784.5 seconds.
  EXPECT_DOUBLE_EQ(XmlToDuration("P1DT2H3M4.5S"), 93784.5);
  EXPECT_DOUBLE_EQ(XmlToDuration("PT0.25S"), 0.25);
  EXPECT_DOUBLE_EQ(XmlToDuration("P2D"), 172800);
  EXPECT_EQ(DurationToXml(3661), "PT1H1M1S");
  EXPECT_EQ(DurationToXml(93784.5), "P1DT2H3M4.5S");
  // Writing drops zero parts: 86400 seconds is just P1D, with no time section.
  EXPECT_EQ(DurationToXml(86400), "P1D");
  // Refused: a missing P, an unknown designator, H before T, a T followed by D, and empty text.
  for (const char* bad : {"1D", "P1X", "P1H", "PTD", ""}) {
    EXPECT_THROW(XmlToDuration(bad), EVaroDateTimeException) << bad;
  }
}

TEST(SoapReader, ValueElements) {
  ScopedTimeZone utc("UTC0");
  struct Case {
    const char* xml;
    Variant expected;
  };
  // Boolean takes 1 or true with surrounding white space, and any other word is false. String
  // types keep white space. A typed or untyped element with only white space is Null. Nil wins
  // over content.
  const Case cases[] = {
      {R"(<V xsi:type="xsd:boolean">1</V>)", Variant(true)},
      {R"(<V xsi:type="xsd:boolean"> true </V>)", Variant(true)},
      {R"(<V xsi:type="xsd:boolean">yes</V>)", Variant(false)},
      {R"(<V />)", Variant::Null()},
      {R"(<V xsi:type="xsd:string"/>)", Variant("")},
      {R"(<V xsi:type="xsd:string"> </V>)", Variant(" ")},
      {"<V xsi:type=\"ArrayOfString\"><string>\t</string> <string>a</string></V>",
       Variant::Array(VT_BSTR, {Variant("\t"), Variant("a")})},
      {R"(<V xsi:type="xsd:int"> </V>)", Variant::Null()},
      {R"(<V> </V>)", Variant::Null()},
      {R"(<V xsi:type="xsd:int" xsi:nil="true">5</V>)", Variant::Null()},
      {R"(<V xsi:type="xsd:int">-12</V>)", Variant(int32_t{-12})},
      {R"(<V xsi:type="xsd:unsignedInt">4294967295</V>)", Variant(uint32_t{4294967295u})},
      {R"(<V xsi:type="xsd:long">-9000000000</V>)", Variant(int64_t{-9000000000LL})},
      {R"(<V xsi:type="xsd:double">2.5e3</V>)", Variant(2500.0)},
      {R"(<V xsi:type="xsd:float">0.5</V>)", Variant(0.5f)},
      {R"(<V xsi:type="xsd:float">3.4028235e+38</V>)", Variant(std::numeric_limits<float>::max())},
      {R"(<V xsi:type="xsd:float">-3.4028235E+38</V>)", Variant(-std::numeric_limits<float>::max())},
      {R"(<V xsi:type="xsd:decimal">1.5</V>)", Variant::FromCurrency(15000)},
      {R"(<V xsi:type="xsd:dateTime">2024-03-01T10:00:00Z</V>)",
       Variant::FromDate(EncodeDateTime({2024, 3, 1, 10, 0, 0, 0}))},
      {R"(<V xsi:type="xsd:QName">xsd:int</V>)", Variant("xsd:int")},
      {R"(<V xsi:type="xsd:duration">PT1S</V>)", Variant("PT1S")},
      {R"(<V>plain</V>)", Variant("plain")},
      {R"(<V xsi:type="ArrayOfInt"><int>1</int><int>2</int></V>)",
       Variant::Array(VT_I4, {Variant(int32_t{1}), Variant(int32_t{2})})},
      {R"(<V xsi:type="ArrayOfAnyType"><anyType xsi:type="xsd:boolean">true</anyType><anyType xsi:type="xsd:short">3</anyType></V>)",
       Variant::Array(VT_VARIANT, {Variant(true), Variant(int16_t{3})})},
      {R"(<V xsi:type="xsd:base64Binary">AQ&#13;&#10;ID</V>)", Variant::FromBytes(ByteArray{1, 2, 3})},
      {R"(<int>7</int>)", Variant(int32_t{7})},  // typed by the element name
  };
  for (const Case& c : cases) {
    TVaroSOAPReader reader;
    std::string method, ns;
    // With one element in the body, ReadMethod returns the value element itself.
    pugi::xml_node v = reader.ReadMethod(Envelope(c.xml), method, ns);
    EXPECT_EQ(reader.ReadVariant(v), c.expected) << c.xml;
  }
  // Out of range for the declared type, trailing junk, an unreadable date and a float beyond the
  // float maximum all throw. Any exception type passes.
  for (const char* bad : {R"(<V xsi:type="xsd:unsignedInt">-1</V>)", R"(<V xsi:type="xsd:byte">300</V>)",
                          R"(<V xsi:type="xsd:int">1x</V>)", R"(<V xsi:type="xsd:dateTime">yesterday</V>)",
                          R"(<V xsi:type="xsd:float">3.5e38</V>)"}) {
    TVaroSOAPReader reader;
    std::string method, ns;
    pugi::xml_node v = reader.ReadMethod(Envelope(bad), method, ns);
    EXPECT_ANY_THROW(reader.ReadVariant(v)) << bad;
  }
}

// Decimal values are read exactly to the last of the four places, up to the extremes of the
// currency range; what the writer writes reads back unchanged.
TEST(SoapReader, DecimalValuesReadExactly) {
  struct Case {
    const char* text;
    int64_t raw;  // currency scaled by 10000
  };
  // The raw value is the text times 10000. For example, "12.3456" gives 123456, ".5" gives 5000,
  // and "1.5e2" is 150, giving 1500000.
  const Case cases[] = {
      {"900719925474.0993", 9007199254740993LL},
      {"123456789012345.6789", 1234567890123456789LL},
      {"922337203685477.5807", INT64_MAX},
      {"-922337203685477.5808", INT64_MIN},
      {"0", 0},
      {"-1.5", -15000},
      {"12.3456", 123456},
      {" +2.5 ", 25000},
      {".5", 5000},
      {"7.", 70000},
      {"1.5e2", 1500000},  // exponent forms are still taken
      // Past four places: half away from zero, as before.
      {"1.23456", 12346},
      {"0.00005", 1},
      {"-0.00005", -1},
      {"-7.00025", -70003},
      {"2.00015", 20002},
      {"12.34565", 123457},  // through a double this was 123456
      {"1.000049999", 10000},
  };
  for (const Case& c : cases) {
    const std::string xml = std::string(R"(<V xsi:type="xsd:decimal">)") + c.text + "</V>";
    TVaroSOAPReader reader;
    std::string method, ns;
    pugi::xml_node v = reader.ReadMethod(Envelope(xml), method, ns);
    const Variant read = reader.ReadVariant(v);
    EXPECT_EQ(read.type(), VT_CY) << c.text;
    EXPECT_EQ(read, Variant::FromCurrency(c.raw)) << c.text;
  }
  // One past either end of the currency range, 1e16 (1e20 once scaled, beyond int64), non-numbers,
  // two dots, a space after the sign and two signs all throw.
  for (const char* bad : {"922337203685477.5808", "-922337203685477.5809", "1e16", "99999999999999999999999",
                          "NaN", "INF", "abc", "1.2.3", "- 1", "+-1"}) {
    const std::string xml = std::string(R"(<V xsi:type="xsd:decimal">)") + bad + "</V>";
    TVaroSOAPReader reader;
    std::string method, ns;
    pugi::xml_node v = reader.ReadMethod(Envelope(xml), method, ns);
    EXPECT_ANY_THROW(reader.ReadVariant(v)) << bad;
  }
  // Written and read back.
  for (int64_t raw : {INT64_MAX, INT64_MIN, int64_t{9007199254740993LL}, int64_t{-1}}) {
    // The currency's own text form must read back exactly, including both extremes of int64.
    const std::string text = Variant::FromCurrency(raw).toString();
    const std::string xml = R"(<V xsi:type="xsd:decimal">)" + text + "</V>";
    TVaroSOAPReader reader;
    std::string method, ns;
    pugi::xml_node v = reader.ReadMethod(Envelope(xml), method, ns);
    EXPECT_EQ(reader.ReadVariant(v), Variant::FromCurrency(raw)) << text;
  }
}

TEST(SoapReader, PropertiesFromAttributesAndElements) {
  ScopedTimeZone utc("UTC0");
  Sample s;
  // Flag="TRUE" reads as true, and <words> fills Words together with <Words>. So values and
  // element names here are matched without regard to case.
  s.Ratio = 9;  // absent in the reply: keeps its value
  Read(
      R"(<R xmlns="urn:test/" Count="12" Flag="TRUE" Name="n" Shade="green" When="2024-03-01T10:00:00Z" )"
      R"(Length="P1DT2H3M4.5S" Small="0.5" Big="-5">)"
      R"(<Note>text</Note><Value xsi:type="xsd:double">1.5</Value><Entries Number="1"/><Entries Number="2"/>)"
      R"(<words>w1</words><Words>w2</Words></R>)",
      s);
  EXPECT_EQ(s.Count, 12);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.Shade, Colour::green);
  EXPECT_EQ(DecodeDateTime(s.When), (DateTimeParts{2024, 3, 1, 10, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(s.Length, 93784.5);
  EXPECT_DOUBLE_EQ(s.Ratio, 9);
  EXPECT_FLOAT_EQ(s.Small, 0.5f);
  EXPECT_EQ(s.Big, -5);
  EXPECT_EQ(s.Note, "text");
  EXPECT_EQ(s.Value, Variant(1.5));
  // A sub-object is made even though its element is absent.
  ASSERT_NE(s.Child, nullptr);
  // The sub-object is made with its defaults, so Number is 0.
  EXPECT_EQ(s.Child->Number, 0);
  ASSERT_EQ(s.Entries.size(), 2u);
  EXPECT_EQ(s.Entries[1]->Number, 2);
  EXPECT_EQ(s.Words, (std::vector<std::string>{"w1", "w2"}));
}

// Attribute failures propagate with different types: range, date-time, and convert for an unknown
// enum name. A bad Value element instead yields Null, replacing the earlier value 1.
TEST(SoapReader, BadValuesInAttributesRaiseAndInElementsGiveNull) {
  {
    Sample s;
    EXPECT_THROW(Read(R"(<R xmlns="urn:test/" Count="99999999999"/>)", s), core::EPropertyRangeError);
  }
  {
    Sample s;
    EXPECT_THROW(Read(R"(<R xmlns="urn:test/" When="soon"/>)", s), EVaroDateTimeException);
  }
  {
    Sample s;
    EXPECT_THROW(Read(R"(<R xmlns="urn:test/" Shade="purple"/>)", s), EVaroSOAPConvertError);
  }
  {
    Sample s;
    s.Value = Variant(int32_t{1});
    Read(R"(<R xmlns="urn:test/"><Value xsi:type="xsd:dateTime">soon</Value></R>)", s);
    EXPECT_TRUE(s.Value.isNull());
  }
}

std::string Repeat(const std::string& aText, size_t aCount) {
  std::string out;
  // Reserving once avoids repeated growth for the multi-megabyte documents built below.
  out.reserve(aText.size() * aCount);
  for (size_t i = 0; i < aCount; ++i) out += aText;
  return out;
}

TEST(SoapReader, EnvelopeChecks) {
  struct Case {
    std::string document;
    const char* error;  // nullptr: the body element is "x"
  };
  // The body must hold exactly one element; white space between tags does not count. A wrong root,
  // a missing body, non-XML text or an unclosed element all give "invalid SOAP request".
  const Case cases[] = {
      {Envelope("<x/>"), nullptr},
      {"<?xml version=\"1.0\"?>\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
       "  <soap:Body>\n    <x/>\n  </soap:Body>\n</soap:Envelope>\n",
       nullptr},  // white space makes no extra body children
      {Envelope("<x/><y/>"), "invalid SOAP request"},
      {Envelope(""), "invalid SOAP request"},
      {"<Other><Body><x/></Body></Other>", "invalid SOAP request"},
      {"<Envelope><x/></Envelope>", "invalid SOAP request"},
      {"not xml at all", "invalid SOAP request"},
      {"", "invalid SOAP request"},
      {Envelope("<x>"), "invalid SOAP request"},
      // A reply of many tiny elements is refused before it is read into a tree.
      {Envelope("<x>" + Repeat("<I/>", 500000) + "</x>"), "SOAP document with too many elements"},
      {Envelope("<x>" + Repeat("<I/>", 400000) + "</x>"), nullptr},
      // And one of a few elements with millions of attributes. Quoted values do not count.
      {Envelope("<x" + Repeat(" a=\"\"", 2000001) + "/>"), "SOAP document with too many attributes"},
      {Envelope("<x>" + Repeat("=", 3000000) + "</x>"), nullptr},
      {Envelope("<x b=\"" + Repeat("=", 3000000) + "\"/>"), nullptr},
      // A quote in a comment, CDATA section or processing instruction hides nothing after it,
      // and what they hold is no markup.
      {Envelope("<x><!--\"-->" + Repeat("<I/>", 500000) + "</x>"), "SOAP document with too many elements"},
      {Envelope("<x><!--'--><y" + Repeat(" a=\"\"", 2000001) + "/></x>"),
       "SOAP document with too many attributes"},
      {Envelope("<x><![CDATA[\"]]><y" + Repeat(" a=\"\"", 2000001) + "/></x>"),
       "SOAP document with too many attributes"},
      {Envelope("<x><?pi '?><y" + Repeat(" a=\"\"", 2000001) + "/></x>"),
       "SOAP document with too many attributes"},
      {Envelope("<x><!--" + Repeat("a=", 3000000) + "--></x>"), nullptr},
  };
  // A fresh reader per case. On success the method must be x, and BodyNode must return the node
  // ReadMethod gave. On failure the message must match exactly.
  for (const Case& c : cases) {
    TVaroSOAPReader reader;
    std::string method, ns;
    try {
      pugi::xml_node n = reader.ReadMethod(c.document, method, ns);
      EXPECT_EQ(c.error, nullptr) << c.document;
      EXPECT_EQ(method, "x");
      EXPECT_EQ(reader.BodyNode(), n);
    } catch (const EVaroSOAPConvertError& e) {
      ASSERT_NE(c.error, nullptr) << c.document;
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// The first element named V below the node, depth first.
pugi::xml_node FindV(pugi::xml_node node) {
  // find_node searches depth first below node, not node itself. It returns an empty node when
  // there is no V, which the ASSERT below reports.
  return node.find_node([](pugi::xml_node n) { return std::string_view(n.name()) == "V"; });
}

// An attribute counts as xsi:type, xsi:nil or xsi:NULL when its prefix is bound to the schema
// instance namespace where it stands: the nearest declaration of the prefix decides, whatever
// the prefix is; unprefixed attributes and the default namespace never count.
TEST(SoapReader, SchemaInstancePrefixesFollowTheirDeclarations) {
  struct Case {
    const char* xml;  // '@' stands for the schema instance namespace; the envelope binds xsi
    Variant expected;
  };
  // Cases cover a prefix rebound elsewhere, nested rebinding with the nearest binding winning, an
  // empty binding, unprefixed attributes, the default namespace, an undeclared prefix, a name with
  // two colons, and the xmlns prefix itself.
  const Case cases[] = {
      {R"(<V i:type="xsd:int" xmlns:i="@">5</V>)", Variant(int32_t{5})},
      {R"(<W xmlns:i="@"><V i:type="xsd:int">5</V></W>)", Variant(int32_t{5})},
      {R"(<V xmlns:xsi="urn:other" xsi:type="xsd:int">5</V>)", Variant("5")},
      {R"(<W xmlns:xsi="urn:other"><V xsi:type="xsd:int">5</V></W>)", Variant("5")},
      {R"(<W xmlns:xsi="urn:other"><V xmlns:xsi="@" xsi:type="xsd:int">5</V></W>)", Variant(int32_t{5})},
      {R"(<W xmlns:i="@"><X xmlns:i="urn:other"><V i:type="xsd:int">5</V></X></W>)", Variant("5")},
      {R"(<W xmlns:i="urn:other"><X xmlns:i="@"><Y><V i:type="xsd:int">5</V></Y></X></W>)",
       Variant(int32_t{5})},
      {R"(<V xmlns:xsi="" xsi:type="xsd:int">5</V>)", Variant("5")},
      {R"(<V type="xsd:int">5</V>)", Variant("5")},
      {R"(<V xmlns="@" type="xsd:int">5</V>)", Variant("5")},
      {R"(<V q:type="xsd:int">5</V>)", Variant("5")},
      {R"(<V a:b:type="xsd:int" xmlns:a="@">5</V>)", Variant("5")},
      {R"(<V xmlns:xmlns="@" xmlns:type="xsd:int">5</V>)", Variant("5")},
      // The first attribute that counts wins; of two declarations of a prefix on one element,
      // the first.
      {R"(<V q:type="xsd:string" xsi:type="xsd:int">5</V>)", Variant(int32_t{5})},
      {R"(<V xmlns:i="@" i:type="xsd:int" xsi:type="xsd:string">5</V>)", Variant(int32_t{5})},
      {R"(<V xmlns:i="urn:other" xmlns:i="@" i:type="xsd:int">5</V>)", Variant("5")},
      {R"(<V xmlns:i="@" xmlns:i="urn:other" i:type="xsd:int">5</V>)", Variant(int32_t{5})},
      {R"(<V xmlns:i="@" i:nil="true" xsi:type="xsd:int">5</V>)", Variant::Null()},
      {R"(<V xmlns:i="@" i:NULL="1" xsi:type="xsd:int">5</V>)", Variant::Null()},
      {R"(<V xmlns:xsi="urn:other" xsi:nil="true">5</V>)", Variant("5")},
      // Eight prefixes bound at once (xsi and p1 to p7) are read.
      {R"(<W xmlns:p1="@" xmlns:p2="@" xmlns:p3="@" xmlns:p4="@"><X xmlns:p5="@" xmlns:p6="@">)"
       R"(<V xmlns:p7="@" p7:type="xsd:int">5</V></X></W>)",
       Variant(int32_t{5})},
      // A prefix bound again and again below itself is one prefix.
      {R"(<W xmlns:p="@"><X xmlns:p="@" xmlns:xsi="@">)"
       R"(<V xmlns:p="@" xmlns:xsi="@" p:type="xsd:int">5</V></X></W>)",
       Variant(int32_t{5})},
  };
  for (const Case& c : cases) {
    // '@' becomes the schema instance namespace before reading, and M wraps the case so V can sit
    // at any depth.
    const std::string body = "<M>" + ReplaceAll(c.xml, "@", kXsiNs) + "</M>";
    TVaroSOAPReader reader;
    std::string method, ns;
    pugi::xml_node v = FindV(reader.ReadMethod(Envelope(body), method, ns));
    ASSERT_TRUE(v) << c.xml;
    // Reading the same node twice checks that the reader's namespace lookup leaves no state behind
    // that would change a second result.
    EXPECT_EQ(reader.ReadVariant(v), c.expected) << c.xml;
    // Read a second time from the same document.
    EXPECT_EQ(reader.ReadVariant(v), c.expected) << c.xml;
  }
}

// Replies made to have the reader look up namespaces over and over: attributes by the hundred
// thousand on one value, or by the million on an ancestor of every value. Each is read (or
// refused) in one pass; the reader must return, not work for minutes.
TEST(SoapReader, HostileNamespaceAttributesAreReadInOnePass) {
  const std::string xsi(kXsiNs);
  // Attributes " <prefix><k><suffix>" for k below count.
  const auto attributes = [](const std::string& prefix, size_t count, const std::string& suffix) {
    std::string out;
    for (size_t k = 0; k < count; ++k) out += " " + prefix + std::to_string(k) + suffix;
    return out;
  };
  // The body of a read reply of count items whose values are their index; the value elements
  // get valueAttributes, the response element responseAttributes.
  const auto reply = [](const std::string& responseAttributes, size_t count,
                        const std::string& valueAttributes) {
    std::string items;
    for (size_t i = 0; i < count; ++i) {
      // Item i holds the value i, so a misread or misplaced element shows up as a wrong index.
      items += "<Items><Value" + valueAttributes + R"( xsi:type="xsd:int">)" + std::to_string(i) +
               "</Value></Items>";
    }
    return "<ReadResponse" + responseAttributes + "><RItemList>" + items + "</RItemList></ReadResponse>";
  };
  struct Case {
    const char* what;
    std::string document;
    size_t items;       // read, each with its index as value
    const char* error;  // or refused with this message
  };
  // Cases: 300000 undeclared prefixes on one value; 300000 prefixes bound elsewhere and used; 1.8
  // million junk attributes on an ancestor of 100000 values (under the attribute limit); and
  // 100000 values each binding xsi.
  const Case cases[] = {
      {"prefixes declared nowhere", reply("", 1, attributes("a", 300000, ":type=\"\"")), 1, nullptr},
      {"prefixes bound elsewhere",
       reply("", 1, attributes("xmlns:a", 300000, "=\"urn:other\"") + attributes("a", 300000, ":type=\"\"")),
       1, nullptr},
      {"junk on the response element", reply(Repeat(" j=\"\"", 1800000), 100000, ""), 100000, nullptr},
      {"every value binding xsi itself", reply("", 100000, " xmlns:xsi=\"" + xsi + "\""), 100000, nullptr},
      {"prefixes bound to the schema instance namespace",
       reply("", 1,
             attributes("xmlns:a", 300000, "=\"" + xsi + "\"") + attributes("a", 300000, ":type=\"\"")),
       0, "SOAP document with too many schema instance prefixes"},
      {"nine prefixes bound to the schema instance namespace",
       reply("", 1, attributes("xmlns:a", 8, "=\"" + xsi + "\"")), 0,
       "SOAP document with too many schema instance prefixes"},
  };
  for (const Case& c : cases) {
    ReadResponse response;
    try {
      // A refusal must carry the expected message. A success must give one item list with the
      // expected count, each value being its index.
      Read(c.document, response);
      ASSERT_EQ(c.error, nullptr) << c.what;
    } catch (const EVaroSOAPConvertError& e) {
      ASSERT_NE(c.error, nullptr) << c.what << ": " << e.what();
      EXPECT_STREQ(e.what(), c.error) << c.what;
      continue;
    }
    ASSERT_EQ(response.RItemList.size(), 1u) << c.what;
    const auto& items = response.RItemList[0]->Items;
    ASSERT_EQ(items.size(), c.items) << c.what;
    for (size_t i = 0; i < items.size(); ++i) {
      ASSERT_EQ(items[i]->Value, Variant(static_cast<int32_t>(i))) << c.what << " item " << i;
    }
  }
}

TEST(SoapReader, MethodNameNamespaceAndFaults) {
  TVaroSOAPReader reader;
  std::string method, ns;
  reader.ReadMethod(Envelope(R"(<p:GetStatusResponse xmlns:p="urn:x/"/>)"), method, ns);
  // The method name comes back lowercased and without its prefix; ns is the URI the prefix is
  // bound to.
  EXPECT_EQ(method, "getstatusresponse");
  EXPECT_EQ(ns, "urn:x/");
  try {
    reader.ReadMethod(Envelope("<soap:Fault><faultcode>soap:Server</faultcode>"
                               "<faultstring>it broke</faultstring></soap:Fault>"),
                      method, ns);
    FAIL() << "no fault raised";
  } catch (const EVaroSOAPFault& e) {
    // A Fault body raises EVaroSOAPFault whose text is the faultcode and faultstring joined by CR
    // LF.
    EXPECT_STREQ(e.what(), "soap:Server\r\nit broke");
  }
}

TEST(SoapTypes, NamesBothWays) {
  // Each listed type has an XML name that maps back to the same type once prefixed with xsd:.
  for (uint16_t vt : {VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE, VT_BSTR, VT_BOOL, VT_I1, VT_UI1, VT_UI2,
                      VT_UI4, VT_I8, VT_UI8}) {
    const std::string_view name = XmlTypeName(vt);
    ASSERT_FALSE(name.empty()) << vt;
    EXPECT_EQ(XmlTypeToVarType("xsd:" + std::string(name)), vt) << name;
  }
  // An ArrayOf name gives the array flag ORed with the element type. base64Binary is a byte array
  // even under the prefix s:.
  EXPECT_EQ(XmlTypeToVarType("ArrayOfUnsignedShort"), VT_ARRAY | VT_UI2);
  EXPECT_EQ(XmlTypeToVarType("s:base64Binary"), VT_ARRAY | VT_UI1);
  EXPECT_EQ(XmlTypeToVarType("date"), VT_DATE);
  EXPECT_EQ(XmlTypeToVarType("duration"), VT_BSTR);
  EXPECT_EQ(XmlTypeToVarType("anyType"), VT_VARIANT);
  // Unknown names, and ArrayOf with nothing after it, give VT_EMPTY.
  EXPECT_EQ(XmlTypeToVarType("nonsense"), VT_EMPTY);
  EXPECT_EQ(XmlTypeToVarType("ArrayOf"), VT_EMPTY);
}

}  // namespace
}  // namespace varo::xmlda
