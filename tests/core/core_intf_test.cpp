// SPDX-License-Identifier: MPL-2.0
// The shared records and text functions of the toolkit core.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/handle_table.h"
#include "core/varo_client.h"
#include "core/varo_intf.h"
#include "platform/datetime.h"

namespace varo::core {
namespace {

// The cases expect two readings. On COM and XML the text comes from the low byte, and 0xC4 shares
// the base text of 0xC0. On UA only the top two bits decide, so 0x40000000 is uncertain and both
// 0x80000000 and 0xC0000000 are bad.
TEST(CoreTextFunctions, QualityTexts) {
  struct Case {
    uint32_t quality;
    tVaroConnectionType protocol;
    const char* text;
  } cases[] = {
      {0xC0, coCOM, "good"},
      {0x18, coCOM, "badCommFailure"},
      {0xD8, coXML, "goodLocalOverride"},
      {0x80, coCOM, ""},
      {0x44, coCOM, "uncertainLastUsableValue"},
      {0x54, coCOM, "uncertainEUExceeded"},
      {0x04, coCOM, "badConfigurationError"},
      {0xC4, coCOM, "good"},  // a sub-status outside the table adds nothing
      {0x00000000u, coUA, "good"},
      {0x40000000u, coUA, "uncertain"},
      {0x80000000u, coUA, "bad"},
      {0xC0000000u, coUA, "bad"},
      {0x808A0000u, coCOM, "bad"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OPCQualityToStr(c.quality, c.protocol), c.text) << std::hex << c.quality;
}

// UA rights are bit flags, with bit 0 for read and bit 1 for write, and higher bits are ignored.
// So 6 gives write and 0x13 gives read/write. The classic links accept only 1, 2 and 3; 0 and 4
// give unknown.
TEST(CoreTextFunctions, AccessRightsAndServerStates) {
  struct Rights {
    int32_t rights;
    tVaroConnectionType protocol;
    const char* text;
  } rights[] = {{0, coUA, "none"},        {1, coUA, "read"},       {2, coUA, "write"},
                {3, coUA, "read/write"},  {6, coUA, "write"},      {0x13, coUA, "read/write"},
                {0, coCOM, "unknown"},    {1, coCOM, "read only"}, {2, coXML, "write only"},
                {3, coCOM, "read/write"}, {4, coCOM, "unknown"}};
  for (const auto& c : rights) EXPECT_EQ(OPCAccessRightsToStr(c.rights, c.protocol), c.text) << c.rights;

  // The UA list starts at running and the classic lists at none, so one number names different
  // states per link. For example, 4 is shutdown on UA but suspended on COM and XML.
  const char* ua[] = {"running", "failed", "no config", "suspended", "shutdown", "test", "commFault"};
  const char* classic[] = {"none", "running", "failed", "no config", "suspended", "test", "commFault"};
  for (int s = 0; s < 7; ++s) {
    EXPECT_EQ(OPCServerStateToStr(s, coUA), ua[s]);
    EXPECT_EQ(OPCServerStateToStr(s, coCOM), classic[s]);
    EXPECT_EQ(OPCServerStateToStr(s, coXML), classic[s]);
  }
  // A number past the list, or a negative one, gives unknown.
  EXPECT_EQ(OPCServerStateToStr(7, coUA), "unknown");
  EXPECT_EQ(OPCServerStateToStr(-1, coCOM), "unknown");
}

// Lookup ignores case and everything up to the last colon, so ns:dataType and a:b:euinfo both find
// their names. A plain number, with or without such a prefix, is taken as the id itself. An
// unknown or empty name gives 999999.
TEST(CoreTextFunctions, PropertyIdsAndNames) {
  struct Case {
    const char* name;
    int32_t id;
  } cases[] = {{"Value", 2},          {"VALUE", 2},     {"ns:dataType", 1},
               {"a:b:euinfo", 8},     {"5001", 5001},   {"no such thing", 999999},
               {"typeSystemID", 600}, {"x:4711", 4711}, {"HighEU", 102},
               {"", 999999}};
  for (const auto& c : cases) EXPECT_EQ(OPCPropertyIdFromName(c.name), c.id) << c.name;
  // An id with no name is written as its decimal number, which the lookup reads back as that id.
  EXPECT_EQ(OPCPropertyNameFromId(4711), "4711");
  EXPECT_EQ(OPCPropertyNameFromId(1), "dataType");
  EXPECT_EQ(OPCPropertyNameFromId(607), "unconvertedItemID");
  // Every written name reads back to its id.
  for (int32_t id : {1,   2,   3,   4,   5,   6,   7,   8,   100, 101, 102, 103, 104, 105,
                     106, 107, 108, 600, 601, 602, 603, 604, 605, 606, 607, 608, 609})
    EXPECT_EQ(OPCPropertyIdFromName(OPCPropertyNameFromId(id)), id);
  // Unlike property names, EU type names must match case exactly, so Analog is not found and gives
  // 0.
  EXPECT_EQ(OPCEUTypeFromName("analog"), 1);
  EXPECT_EQ(OPCEUTypeFromName("enumerated"), 2);
  EXPECT_EQ(OPCEUTypeFromName("Analog"), 0);
}

// Several UA ids fold onto one variant type: 3, 15 and 22 all give 17, and seven different ids
// give 8. Ids outside the table, such as 0, 23 and 999, give 1.
TEST(CoreTextFunctions, UADataTypeToVarType) {
  const std::pair<int32_t, int32_t> cases[] = {
      {1, 11},  {2, 16},  {3, 17}, {15, 17}, {22, 17}, {4, 2},   {5, 18},  {6, 3},  {27, 3}, {7, 19},
      {19, 19}, {28, 19}, {8, 20}, {9, 21},  {10, 4},  {11, 5},  {290, 5}, {12, 8}, {14, 8}, {16, 8},
      {17, 8},  {18, 8},  {20, 8}, {21, 8},  {13, 7},  {24, 12}, {26, 12}, {0, 1},  {23, 1}, {999, 1}};
  for (const auto& [ua, vt] : cases) EXPECT_EQ(UADataTypeToVarType(ua), vt) << ua;
}

// The classic links keep local time, the UA link UTC: both give the same instant, also in a
// zone away from UTC (a chart or status screen that read local time as UTC was off by the
// zone's offset).
TEST(CoreTextFunctions, ServerTimesAreTheSameInstantWhateverTheLink) {
  // The text from getenv is copied before setenv can overwrite it. Whether TZ existed is kept
  // separately, so an unset TZ is unset again rather than left empty.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "EET-2", 1);  // two hours ahead of UTC, no daylight saving
  // tzset makes the C library reread TZ. It runs again after the restore so that later tests see
  // the zone they had.
  tzset();
  const TDateTime utc = UnixMsToDateTime(1709287200500);  // 2024-03-01 10:00:00.500 UTC
  // The UA link receives the UTC value unchanged, while the classic links receive the same instant
  // as local time (10:00 UTC is 12:00 in this zone). All three must return the same Unix
  // milliseconds.
  const int64_t viaUa = ServerTimeToUnixMs(utc, coUA);
  const int64_t viaXml = ServerTimeToUnixMs(UtcToLocal(utc), coXML);
  const int64_t viaCom = ServerTimeToUnixMs(UtcToLocal(utc), coCOM);
  // The zone is put back before any check runs, so other tests see the earlier zone whatever these
  // results are.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(viaUa, 1709287200500);
  EXPECT_EQ(viaXml, 1709287200500);
  EXPECT_EQ(viaCom, 1709287200500);
}

// Only bit 31 decides. 0x40000000 sets bit 30 alone and is success, while the negative int and the
// 0x8 and 0xC prefixed values all have bit 31 set.
TEST(CoreRecords, FailureIsBit31OfTheLow32Bits) {
  EXPECT_FALSE(VaroFailed(0));
  EXPECT_FALSE(VaroFailed(0x0004000E));  // S_CLAMP
  EXPECT_FALSE(VaroFailed(0x0004000D));  // S_UNSUPPORTEDRATE
  EXPECT_FALSE(VaroFailed(0x40000000));  // UA Uncertain
  EXPECT_TRUE(VaroFailed(0xC0040007));   // OPC_E_UNKNOWNITEMID
  EXPECT_TRUE(VaroFailed(-2147467259));  // E_FAIL as a signed value
  EXPECT_TRUE(VaroFailed(0x80340000));   // UA BadNodeIdUnknown
}

// Each SetDataChange increments ChangeCount, clears LastError and stores the quality. The count
// never passes 2147483646: the change after that starts again at 1, skipping both 2147483647 and
// 0.
TEST(CoreRecords, ItemDataChangeCountWraps) {
  TVaroItemData d;
  d.LastError = 5;
  d.SetDataChange(Variant(1.5), 0xC0, 45000.0);
  EXPECT_EQ(d.ChangeCount, 1);
  EXPECT_EQ(d.LastError, 0);
  EXPECT_EQ(d.Quality, 0xC0u);
  d.ChangeCount = 2147483645;
  d.SetDataChange(Variant(2.0), 0xC0, 45000.0);
  EXPECT_EQ(d.ChangeCount, 2147483646);
  d.SetDataChange(Variant(3.0), 0xC0, 45000.0);
  EXPECT_EQ(d.ChangeCount, 1);
}

// ItemId returns NodeId when it is not empty; otherwise it joins ItemPath and the item name with
// //. SetItemName fills NodeId only while NodeId is empty.
TEST(CoreRecords, BrowseItemIds) {
  TVaroBrowseItem e;
  EXPECT_TRUE(e.IsFolder);
  EXPECT_TRUE(e.HasChilds);
  EXPECT_FALSE(e.IsItem);
  e.SetItemName("X");
  e.ItemPath = "P";
  EXPECT_EQ(e.ItemId(), "X");  // the node id was filled from the first item name

  // With no name set and NodeId empty, ItemId is the path followed by // with nothing after it.
  TVaroBrowseItem p;
  p.ItemPath = "P";
  EXPECT_EQ(p.ItemId(), "P//");
  TVaroBrowseItem q;
  q.ItemPath = "P";
  q.NodeId.clear();
  q.SetItemName("");
  q.SetItemName("N");  // NodeId was set to "" by the first call, so it is still empty
  EXPECT_EQ(q.NodeId, "N");
  // Clearing NodeId again brings back the joined form: P, then //, then N.
  q.NodeId.clear();
  EXPECT_EQ(q.ItemId(), "P//N");
}

// Assign appends copies instead of replacing, so a, with one entry, and b, with two, leave a with
// three.
TEST(CoreRecords, BrowseItemsAssignAppendsAndIndexIsChecked) {
  TVaroBrowseItems a, b;
  a.Add().Name = "a1";
  b.Add().Name = "b1";
  b.Add().Name = "b2";
  a.Assign(b);
  ASSERT_EQ(a.Count(), 3u);
  EXPECT_EQ(a.Items(0).Name, "a1");
  EXPECT_EQ(a.Items(2).Name, "b2");
  b.Items(0).Name = "changed";
  EXPECT_EQ(a.Items(1).Name, "b1");  // a deep copy
  EXPECT_THROW(a.Items(3), EArgumentOutOfRange);
  // Assigning a list to itself doubles it, from three entries to six.
  a.Assign(a);
  EXPECT_EQ(a.Count(), 6u);

  // The enumerator visits each of the six entries once and keeps returning false after the end.
  TVaroBrowseEnumerator en(a);
  int n = 0;
  while (en.MoveNext()) ++n;
  EXPECT_EQ(n, 6);
  EXPECT_FALSE(en.MoveNext());
}

// ById returns the address of the stored entry, so changes made through it reach the list. It
// returns nullptr when no entry has that id.
TEST(CoreRecords, PropertyDefaultsAndLists) {
  TVaroItemProperty p;
  EXPECT_EQ(p.Id, 0);
  EXPECT_EQ(p.StatusCode, 0);
  EXPECT_EQ(p.Value, Variant(int32_t{1}));
  EXPECT_TRUE(p.Usable());
  TVaroPropertyList list;
  list.Add().Id = 5;
  list.Add().Id = 7;
  EXPECT_EQ(list.ById(7), &list.Items(1));
  EXPECT_EQ(list.ById(8), nullptr);
  EXPECT_THROW(list.Items(2), EArgumentOutOfRange);
}

TEST(CoreRecords, ExceptionHierarchy) {
  EXPECT_THROW(throw EOPCServerListException("x"), EOPCServerException);
  EXPECT_THROW(throw EOPCItemException("x"), EOPCException);
  EXPECT_THROW(throw EOPCBrowserException("x"), EVaroError);
}

// A link object with no owner has no handler to return, so GetHandler throws with this exact text.
TEST(CoreRecords, LinkObjectsWithoutOwnerHaveNoHandler) {
  TVaroIntfComponent none(nullptr);
  EXPECT_EQ(none.Owner(), nullptr);
  try {
    none.GetHandler();
    FAIL();
  } catch (const EOPCException& e) {
    EXPECT_STREQ(e.what(), "Owner has nil value");
  }
  // A plain component's port frees what is posted to it.
  TVaroComponent plain;
  TVaroIntfComponent link(&plain);
  EXPECT_FALSE(link.GetHandler()->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(), 0));
}

// Each array element is followed by a semicolon, and a nested array is wrapped in angle brackets
// inside its parent. So 1 together with the array 2, 3 gives 1;<2;3;>. An empty variant and an
// empty array both give empty text.
TEST(CoreDisplayText, VariantToDisplayStr) {
  EXPECT_EQ(VariantToDisplayStr(Variant()), "");
  EXPECT_EQ(VariantToDisplayStr(Variant(int32_t{42})), "42");
  EXPECT_EQ(VariantToDisplayStr(Variant("abc")), "abc");
  EXPECT_EQ(VariantToDisplayStr(
                Variant::Array(VT_I4, {Variant(int32_t{1}), Variant(int32_t{2}), Variant(int32_t{3})})),
            "1;2;3;");
  const Variant nested = Variant::Array(
      VT_VARIANT, {Variant(int32_t{1}), Variant::Array(VT_I4, {Variant(int32_t{2}), Variant(int32_t{3})})});
  EXPECT_EQ(VariantToDisplayStr(nested), "1;<2;3;>");
  EXPECT_EQ(VariantToDisplayStr(Variant::Array(VT_I4, {})), "");
}

}  // namespace
}  // namespace varo::core

namespace varo::core {
namespace {

// Add never returns 0. Find returns the stored pointer only while its handle is live. Removing an
// already removed handle changes nothing.
TEST(CoreHandleTable, StaleHandlesFindNothing) {
  TVaroHandleTable<int> table;
  int a = 1, b = 2;
  const uint32_t ha = table.Add(&a);
  EXPECT_NE(ha, 0u);
  EXPECT_EQ(table.Find(ha), &a);
  table.Remove(ha);
  EXPECT_EQ(table.Find(ha), nullptr);
  table.Remove(ha);  // twice is harmless
  EXPECT_EQ(table.Count(), 0u);
  // Many objects come and go; no handle repeats while one of its age may still travel,
  // and an old handle never finds a newcomer.
  std::vector<uint32_t> old;
  // Each round frees its handle at once, giving the table every chance to hand back a just-freed
  // slot. Even so, no new handle may be 0 or equal ha.
  for (int i = 0; i < 5000; ++i) {
    const uint32_t h = table.Add(&b);
    ASSERT_NE(h, 0u);
    ASSERT_NE(h, ha);
    old.push_back(h);
    table.Remove(h);
  }
  // After 5000 removals the next handle still differs from every earlier one. None of the earlier
  // handles finds b, even though b is stored again.
  const uint32_t hb = table.Add(&b);
  for (uint32_t h : old) ASSERT_NE(h, hb);
  for (uint32_t h : old) ASSERT_EQ(table.Find(h), nullptr);
  EXPECT_EQ(table.Find(hb), &b);
  EXPECT_EQ(table.Find(0), nullptr);
  EXPECT_EQ(table.Find(0xFFFFFFFFu), nullptr);
}

}  // namespace
}  // namespace varo::core
