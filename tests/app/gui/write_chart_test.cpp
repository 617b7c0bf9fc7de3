// SPDX-License-Identifier: GPL-3.0-or-later
// The write screen and the chart screen: the new value text converted to the item's type,
// writes of a scalar and an array against the demo server, the read-only node's error, the
// temporary group "W-XXX-1064" gone on every way out; what a chart makes of Doubles,
// Booleans, numeric and other strings, its time axis, the bounded window, CSV and PNG.
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLineSeries>
#include <QTest>

#include "app/chart_form.h"
#include "app/groups_form.h"
#include "app/qt_main_thread.h"
#include "app/write_form.h"
#include "gui_tests.h"
#include "platform/datetime.h"
#include "support/demo_server.h"

using namespace varo::app;
using namespace varo::test::gui;
using varo::Variant;
using varo::core::TVaroGroup;
using varo::core::TVaroItem;

// Registers the Variant type with Qt's meta-type system, so the rows of textRoundTrips can carry
// it through QTest::addColumn and QFETCH.
Q_DECLARE_METATYPE(varo::Variant)

namespace {

// Runs the callable and returns the what() text of any std::exception it throws, or an empty
// string when it returns normally. Tests treat an empty result as success and any other result as
// raised; exceptions not derived from std::exception pass through.
std::string Error(const std::function<void()>& aFn) {
  try {
    aFn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// The converter alone: arrays split at ";" only, quotes, blank ends, Null, scalars.
class WriteValueTest : public QObject {
  Q_OBJECT
 private slots:
  // Each row pairs a text with the elements expected from it. An empty expected list means the
  // converter must yield Null instead of an array, as it does for "" and for blanks only. In "
  // ;1;2; ; " the blank pieces at both ends are dropped, leaving 1 and 2.
  void arrays_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("three") << "1;2;3" << QStringList{"1", "2", "3"};
    QTest::newRow("blank ends") << " ;1;2; ; " << QStringList{"1", "2"};
    QTest::newRow("one") << "42" << QStringList{"42"};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("blanks only") << "  " << QStringList{};
  }
  // The current value is a two-element Int32 array, and only its type matters: every result must
  // be VT_ARRAY|VT_I4, whatever number of elements the text holds. Each element is compared as an
  // integer with its expected string read as a number.
  void arrays() {
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    const Variant current = Variant::Array(varo::VT_I4, {Variant(int32_t{7}), Variant(int32_t{8})});
    const Variant v = WriteValueFromText(text, current);
    if (expected.isEmpty()) {
      QVERIFY(v.isNull());
      return;
    }
    QCOMPARE(v.type(), uint16_t(varo::VT_ARRAY | varo::VT_I4));
    QCOMPARE(int(v.length()), expected.size());
    for (int i = 0; i < expected.size(); ++i) QCOMPARE(v.elements()[i].rawInt(), expected[i].toLongLong());
  }
  // Unlike numbers, string elements keep their blanks: " c " stays " c ". The quoted "a;b" stays
  // one element with its separator inside, so the text yields three elements.
  void stringArraysKeepBlanksAndQuotes() {
    const Variant current = Variant::Array(varo::VT_BSTR, {Variant("a")});
    const Variant v = WriteValueFromText("\"a;b\"; c ;d", current);
    QCOMPARE(int(v.length()), 3);
    QCOMPARE(v.elements()[0].rawString(), std::string("a;b"));
    QCOMPARE(v.elements()[1].rawString(), std::string(" c "));
    QCOMPARE(v.elements()[2].rawString(), std::string("d"));
  }
  // The text the screen offers reads back as the value it was made from.
  void textRoundTrips_data() {
    // This column relies on the Q_DECLARE_METATYPE above.
    QTest::addColumn<Variant>("value");
    using varo::VT_BSTR;
    using varo::VT_VARIANT;
    // Separators, leading and trailing blanks, an empty string and embedded quotes: these are the
    // cases where a plain split on ";" would not read back the same.
    QTest::newRow("strings with separators, quotes, blanks, empties")
        << Variant::Array(VT_BSTR, {Variant("a;b"), Variant(" lead"), Variant("trail "), Variant(""),
                                    Variant("say \"hi\""), Variant("\"q")});
    QTest::newRow("empty strings at both ends")
        << Variant::Array(VT_BSTR, {Variant(""), Variant("x"), Variant("")});
    QTest::newRow("node ids") << Variant::Array(VT_BSTR, {Variant("i=85"), Variant("ns=1;s=Demo.Static")});
    // A VT_VARIANT array whose elements keep their own types (Int32, string, double). The round
    // trip checks each element's type, not only its text.
    QTest::newRow("variants of mixed types")
        << Variant::Array(VT_VARIANT, {Variant(int32_t{1}), Variant("two;2"), Variant(3.5)});
    QTest::newRow("numbers") << Variant::Array(varo::VT_I4, {Variant(int32_t{-1}), Variant(int32_t{0})});
  }
  // The value is turned into text and back, using the value itself as the current value that gives
  // the target type. The array type, the length, and each element's type and string form must all
  // survive.
  void textRoundTrips() {
    QFETCH(Variant, value);
    const QString text = WriteTextFromValue(value);
    const Variant back = WriteValueFromText(text, value);
    QCOMPARE(back.type(), value.type());
    QCOMPARE(int(back.length()), int(value.length()));
    for (size_t i = 0; i < value.length(); ++i) {
      QCOMPARE(back.elements()[i].type(), value.elements()[i].type());
      QCOMPARE(back.elements()[i].toString(), value.elements()[i].toString());
    }
  }
  // The current value decides the type: with an Int32 current, "12" becomes VT_I4 12; with a
  // double current, "2.5" becomes 2.5. Text that does not fit the type raises. So does a single
  // bad element in an array, "1;x" here.
  void scalars() {
    QCOMPARE(WriteValueFromText("12", Variant(int32_t{1})).type(), uint16_t(varo::VT_I4));
    QCOMPARE(WriteValueFromText("12", Variant(int32_t{1})).rawInt(), 12);
    QCOMPARE(WriteValueFromText("2.5", Variant(1.0)).rawDouble(), 2.5);
    // A Null current value writes the text as a string.
    QCOMPARE(WriteValueFromText("abc", Variant::Null()).rawString(), std::string("abc"));
    QVERIFY(!Error([] { WriteValueFromText("abc", Variant(int32_t{1})); }).empty());
    QVERIFY(!Error([] {
               WriteValueFromText("1;x", Variant::Array(varo::VT_I4, {Variant(int32_t{1})}));
             }).empty());
  }
};

class ChartNumberTest : public QObject {
  Q_OBJECT
 private slots:
  // Booleans chart as 1 and 0, and numeric strings parse even with blanks around them. Text that
  // is not a number, an empty string, Null, "nan" and any array all raise instead of giving a
  // point.
  void numbers() {
    QCOMPARE(ChartNumber(Variant(true)), 1.0);
    QCOMPARE(ChartNumber(Variant(false)), 0.0);
    QCOMPARE(ChartNumber(Variant("12.5")), 12.5);
    QCOMPARE(ChartNumber(Variant(" -3 ")), -3.0);
    QCOMPARE(ChartNumber(Variant(int32_t{-7})), -7.0);
    // 2^40 (1,099,511,627,776) fits in a double's 53-bit mantissa, so an exact comparison holds.
    QCOMPARE(ChartNumber(Variant(uint64_t{1} << 40)), double(uint64_t{1} << 40));
    for (const Variant& bad : {Variant("Hello Varo"), Variant(""), Variant::Null(), Variant("nan"),
                               Variant::Array(varo::VT_I4, {Variant(int32_t{1})})}) {
      QVERIFY(!Error([&] { ChartNumber(bad); }).empty());
    }
  }
};

// init sets these for each test: fx owns the explorer with the one demo entry, m is its main
// screen, g the groups screen, and group is "MyGroup1" with nine items.
class WriteChartTest : public QObject {
  Q_OBJECT
  std::unique_ptr<ExplorerFixture> fx;
  TOPCUAExplorer* m = nullptr;
  TGroupsForm* g = nullptr;
  TVaroGroup* group = nullptr;

  TOPCDAServer& Server() { return m->ServerData().ServerList().GetItem(0).Server(); }
  // True when the server has no group named kWriteGroupName, the temporary group the write screen
  // makes when it gets no group.
  bool NoWriteGroup() { return Server().OPCGroups().GetOPCGroup(kWriteGroupName) == nullptr; }
  // The group's row of an item id, selected.
  void Select(const std::string& aId) {
    // Selects each row whose item id matches; if the id is not in the group, nothing is selected.
    for (int r = 0; r < g->ItemModel->rowCount(); ++r) {
      if (g->ItemModel->Item(r)->ItemID == aId) g->ItemGrid->selectRow(r);
    }
  }
  Variant ReadBack(const std::string& aId) {
    // FindOPCItem's result is used unchecked, so the id must be one of the items init added. The
    // synchronous read puts the server's value into the item's Value, which is then returned.
    TVaroItem* item = group->OPCItems().FindOPCItem(aId);
    varo::core::TVaroItemList list(item);
    group->SyncRead(&list, false);
    return item->Value;
  }

 private slots:
  void initTestCase() {
    // Skipping here skips every test of the class, so init never starts the demo server.
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
  }
  void init() {
    varo::test::DemoServer::Shared().Start();
    fx = std::make_unique<ExplorerFixture>(
        std::vector<ServerEntry>{{"Demo", varo::test::DemoServer::Shared().Url(), ""}});
    m = fx->Open();
    m->ListBoxServers->setCurrentRow(0);
    m->ServerConnect(1);
    // Connect runs in the background; the screens must be idle before the groups screen is opened.
    QVERIFY(WaitUntil([&] { return Server().Active() && Idle(); }));
    m->MenuServerItems->trigger();
    g = Screens().GroupsForm;
    group = &Server().OPCGroups().Add("MyGroup1");
    // Refreshes the groups screen so it shows the new group before the item ids are added to it.
    g->OnGroupsUpdate();
    g->AddItemIds({"ns=1;s=Demo.Static.Int32", "ns=1;s=Demo.Static.Array.Int32", "ns=1;s=Demo.Dynamic.Double",
                   "ns=1;s=Demo.Static.Boolean", "ns=1;s=Demo.Static.String", "ns=1;s=Demo.Static.UInt16",
                   "ns=1;s=Demo.Static.Array.NodeId", "ns=1;s=Demo.Static.Array.Variant",
                   "ns=1;s=Demo.Static.Array.String"});
    // Adding items is asynchronous; only once idle does the count of nine rows hold.
    QVERIFY(WaitUntil(Idle));
    QCOMPARE(g->ItemModel->rowCount(), 9);
  }
  void cleanup() {
    // Closes any message box a failed test left open before the explorer's screens are destroyed.
    CloseBoxes();
    fx.reset();
  }

  void writeAScalar() {
    Select("ns=1;s=Demo.Static.UInt16");
    g->MenuItemWrite->trigger();
    TWriteForm* w = Screens().WriteForm;
    QCOMPARE(ScreenStack()->currentWidget(), w);
    QCOMPARE(w->eDatatType->text(), QString("UInt16"));
    QVERIFY(w->LItemId->text().endsWith("(ns=1;s=Demo.Static.UInt16)"));
    w->eNewValue->setText("4321");
    // Writes while staying on the screen; the current-value field then shows the value written.
    w->EditButton1->trigger();
    QCOMPARE(w->eCurrentValue->text(), QString("4321"));
    QCOMPARE(ReadBack("ns=1;s=Demo.Static.UInt16").toInt64(), 4321);
    // OK returns to the groups screen, and the temporary write group must be gone.
    w->MenuOK->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), g);
    QVERIFY(NoWriteGroup());
  }

  void writeAnArray() {
    Select("ns=1;s=Demo.Static.Array.Int32");
    g->MenuItemWrite->trigger();
    TWriteForm* w = Screens().WriteForm;
    QCOMPARE(w->eDatatType->text(), QString("Int32"));
    // For an Int32 array item the text is split into three elements, written on OK.
    w->eNewValue->setText("1;2;3");
    w->MenuOK->trigger();
    const Variant v = ReadBack("ns=1;s=Demo.Static.Array.Int32");
    QVERIFY(v.isArray());
    QCOMPARE(int(v.length()), 3);
    QCOMPARE(v.elements()[0].toInt64(), 1);
    QCOMPARE(v.elements()[2].toInt64(), 3);
  }

  // An empty text writes no value; the next text is still an array of the item's type, not
  // one string.
  void afterAnEmptyWriteAnArrayIsStillAnArray() {
    Select("ns=1;s=Demo.Static.Array.Int32");
    g->MenuItemWrite->trigger();
    TWriteForm* w = Screens().WriteForm;
    w->eNewValue->setText("");
    Error([&] { w->EditButton1Click(); });  // whatever the server made of no value
    w->eNewValue->setText("4;5");
    w->MenuOK->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), g);
    const Variant v = ReadBack("ns=1;s=Demo.Static.Array.Int32");
    QVERIFY(v.isArray());
    QCOMPARE(int(v.length()), 2);
    QCOMPARE(v.elements()[0].toInt64(), 4);
    QCOMPARE(v.elements()[1].toInt64(), 5);
  }

  // When the server went away, the screen neither shows an old value as current nor takes a
  // write that was never sent for done.
  void withoutAConnectionNothingPassesForWritten() {
    const std::string id = "ns=1;s=Demo.Static.Int32";
    Select(id);
    g->MenuItemWrite->trigger();
    TWriteForm* w = Screens().WriteForm;
    QCOMPARE(ScreenStack()->currentWidget(), w);
    const QString shown = w->eCurrentValue->text();
    // Disconnects while the write screen is open, holding its last read value.
    Server().SetActive(false);
    QVERIFY(WaitUntil(Idle));
    w->eNewValue->setText(QString::number(shown.toLongLong() + 1));
    QCOMPARE(Error([&] { w->EditButton1Click(); }), std::string("Not connected to server"));
    QCOMPARE(w->eCurrentValue->text(), shown);
    w->MenuCancel->trigger();
    // Calling WriteItem directly on the disconnected server raises the same text and leaves no
    // temporary group behind.
    QCOMPARE(Error([&] { w->WriteItem(&Server(), group, id); }), std::string("Not connected to server"));
    QVERIFY(NoWriteGroup());
  }

  // OK on the text the screen offers writes back the value it read, element types and all.
  void anUnchangedArrayWritesBackWhatWasRead_data() {
    // Each row gives the array item and a text written first. When the text is empty, the server's
    // initial array is used.
    QTest::addColumn<QString>("itemId");
    QTest::addColumn<QString>("newText");  // written first; empty: the server's own value
    QTest::newRow("node ids holding ';'") << "ns=1;s=Demo.Static.Array.NodeId"
                                          << "";
    QTest::newRow("variants of three types") << "ns=1;s=Demo.Static.Array.Variant"
                                             << "";
    // Three quoted elements: "a;b" with its separator, " c" with its leading blank, and an empty
    // string. The check at the end expects exactly these.
    QTest::newRow("strings with ';' and blanks") << "ns=1;s=Demo.Static.Array.String"
                                                 << "\"a;b\";\" c\";\"\"";
  }
  // Optionally writes newText, then reads the array, opens the write screen and presses OK without
  // editing. The text the screen offered must write back the same types and strings, element by
  // element.
  void anUnchangedArrayWritesBackWhatWasRead() {
    QFETCH(QString, itemId);
    QFETCH(QString, newText);
    const std::string id = itemId.toStdString();
    // The same write form is reused on every opening, so one pointer serves the whole test.
    TWriteForm* w = Screens().WriteForm;
    if (!newText.isEmpty()) {
      Select(id);
      g->MenuItemWrite->trigger();
      w->eNewValue->setText(newText);
      w->MenuOK->trigger();
    }
    const Variant before = ReadBack(id);
    QVERIFY(before.isArray());
    Select(id);
    g->MenuItemWrite->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), w);
    w->MenuOK->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), g);
    const Variant after = ReadBack(id);
    QCOMPARE(after.type(), before.type());
    QCOMPARE(int(after.length()), int(before.length()));
    for (size_t i = 0; i < before.length(); ++i) {
      QCOMPARE(after.elements()[i].type(), before.elements()[i].type());
      QCOMPARE(after.elements()[i].toString(), before.elements()[i].toString());
    }
    if (!newText.isEmpty()) {
      QCOMPARE(int(after.length()), 3);
      QCOMPARE(after.elements()[0].toString(), std::string("a;b"));
      QCOMPARE(after.elements()[1].toString(), std::string(" c"));
      QCOMPARE(after.elements()[2].toString(), std::string(""));
    }
  }

  // A value longer than a line edit holds by default (32,767 characters) is shown, and
  // written back, whole.
  void aLongValueIsWrittenWhole() {
    const std::string id = "ns=1;s=Demo.Static.String";
    const Variant original = ReadBack(id);
    TWriteForm* w = Screens().WriteForm;
    // 40,000 characters, more than the 32,767 a line edit takes by default.
    const QString text(40000, QChar('v'));
    // Round 0 types the long text. Round 1 opens the screen again and presses OK unchanged, so the
    // text read back must also be shown and written whole.
    for (int round = 0; round < 2; ++round) {
      Select(id);
      g->MenuItemWrite->trigger();
      if (round == 0) w->eNewValue->setText(text);  // then unchanged
      QCOMPARE(w->eNewValue->text().size(), text.size());
      w->MenuOK->trigger();
      QCOMPARE(ReadBack(id).toString(), text.toStdString());
    }
    // Writes back the value read at the start of the test.
    Select(id);
    g->MenuItemWrite->trigger();
    w->eNewValue->setText(QString::fromStdString(original.toString()));
    w->MenuOK->trigger();
  }

  // Without a group the screen makes "W-XXX-1064" and removes it on every way out.
  void temporaryGroupGoesOnEveryWayOut_data() {
    // Each row gives the item to open and the way the screen is left.
    QTest::addColumn<QString>("itemId");
    QTest::addColumn<QString>("how");
    QTest::newRow("ok") << "ns=1;s=Demo.Static.Double"
                        << "ok";
    QTest::newRow("cancel") << "ns=1;s=Demo.Static.Double"
                            << "cancel";
    QTest::newRow("escape") << "ns=1;s=Demo.Static.Double"
                            << "escape";
    QTest::newRow("back button") << "ns=1;s=Demo.Static.Double"
                                 << "back";
    QTest::newRow("read-only write fails") << "ns=1;s=Demo.ReadOnly.Int32"
                                           << "readonly";
    QTest::newRow("unknown item") << "ns=1;s=Demo.NoSuchNode"
                                  << "unknown";
  }
  void temporaryGroupGoesOnEveryWayOut() {
    QFETCH(QString, itemId);
    QFETCH(QString, how);
    TWriteForm* w = Screens().WriteForm;
    // Shows the write screen from the groups screen. WriteItem then gets no group, so the screen
    // has to make its own temporary group.
    g->ShowNewForm(Screens().WriteForm, nullptr);
    const std::string error = Error([&] { w->WriteItem(&Server(), nullptr, itemId.toStdString()); });
    // An unknown node raises inside WriteItem. The screen falls back to the groups screen without
    // leaving a group behind.
    if (how == "unknown") {
      QVERIFY2(!error.empty(), "an unknown item raises");
      QCOMPARE(ScreenStack()->currentWidget(), g);
      QVERIFY(NoWriteGroup());
      return;
    }
    QVERIFY2(error.empty(), error.c_str());
    QVERIFY(!NoWriteGroup());
    // The temporary group exists but is not active.
    QVERIFY(!Server().OPCGroups().GetOPCGroup(kWriteGroupName)->IsActive());
    if (how == "ok") {
      w->eNewValue->setText("6.25");
      w->MenuOK->trigger();
    } else if (how == "cancel") {
      w->MenuCancel->trigger();
    } else if (how == "escape") {
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      // The Escape key is sent straight to the form instead of through the focus chain.
      QApplication::sendEvent(w, &esc);
    } else if (how == "back") {
      w->bBack->click();
    } else if (how == "readonly") {
      // The read-only demo node is expected to show 42.
      QCOMPARE(w->eCurrentValue->text(), QString("42"));
      w->eNewValue->setText("43");
      const std::string e = Error([&] { w->EditButton1Click(); });
      QVERIFY2(QString::fromStdString(e).startsWith("Cannot write Items:"), e.c_str());
      // The item's error text as the server's status code gives it (BadNotWritable).
      QVERIFY2(
          e.find("ns=1;s=Demo.ReadOnly.Int32- The access level does not allow writing") != std::string::npos,
          e.c_str());
      QCOMPARE(ScreenStack()->currentWidget(), w);
      w->MenuCancel->trigger();
    }
    QCOMPARE(ScreenStack()->currentWidget(), g);
    QVERIFY(NoWriteGroup());
    // Only MyGroup1 remains, so nothing else was added on the way out.
    QCOMPARE(Server().OPCGroups().Count(), std::size_t{1});
  }

  void chartOfADouble() {
    Select("ns=1;s=Demo.Dynamic.Double");
    // Activating the group makes the server report changes to Demo.Dynamic.Double, which feed the
    // chart.
    g->cIsActive->setChecked(true);
    QVERIFY(WaitUntil(Idle));
    g->MenuItemChart->trigger();
    TChartForm* c = Screens().ChartForm;
    QCOMPARE(ScreenStack()->currentWidget(), c);
    QCOMPARE(c->HeaderLabel->text(), QString("ns=1;s=Demo.Dynamic.Double"));
    QVERIFY(WaitUntil([&] { return c->PointCount() >= 3; }));
    // The info label begins with the point count followed by "/ ".
    QVERIFY(c->InfoLabel->text().startsWith(QString::number(c->PointCount()) + "/ "));
    // The x values are the values' time stamps.
    const QList<QPointF> pts = c->Series1->points();
    const double now = double(QDateTime::currentMSecsSinceEpoch());
    // The x values are milliseconds since the epoch, so each one must lie within an hour
    // (3,600,000 ms) of now.
    for (const QPointF& p : pts) QVERIFY(std::fabs(p.x() - now) < 3600e3);
    QVERIFY(pts.back().x() > pts.front().x());

    const QString csv = c->PointsAsCSV();
    const QStringList lines = csv.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines[0], QString("Time;Value"));
    // The header plus at least the three points already seen.
    QVERIFY(lines.size() >= 4);
    QVERIFY(QDateTime::fromString(lines[1].section(';', 0, 0), Qt::ISODateWithMs).isValid());
    const QString file = QString::fromStdString(fx->Dir().Path("chart.csv").string());
    QVERIFY(c->SaveCSV(file));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll().startsWith("Time;Value\n"));
    const QString png = QString::fromStdString(fx->Dir().Path("chart.png").string());
    QVERIFY(c->SavePNG(png));
    QVERIFY(!QImage(png).isNull());

    // Deactivating the group clears the chart.
    c->BackToParentForm(false);
    g->cIsActive->setChecked(false);
    QVERIFY(WaitUntil(Idle));
    QCOMPARE(c->PointCount(), 0);
    // Clearing also drops the chart's item.
    QVERIFY(!c->OPCItem());
  }

  void chartOfABooleanAndOfAString() {
    g->cIsActive->setChecked(true);
    QVERIFY(WaitUntil(Idle));
    TVaroItem* flag = group->OPCItems().FindOPCItem("ns=1;s=Demo.Static.Boolean");
    TVaroItem* text = group->OPCItems().FindOPCItem("ns=1;s=Demo.Static.String");
    // The first values have arrived before the chart opens.
    QVERIFY(WaitUntil([&] { return flag->ChangeCount > 0 && text->ChangeCount > 0; }));
    Select("ns=1;s=Demo.Static.Boolean");
    g->MenuItemChart->trigger();
    TChartForm* c = Screens().ChartForm;
    // Values that arrived before the chart opened are not plotted.
    QCOMPARE(c->PointCount(), 0);
    // Only a change is notified: the opposite of the current value first, then back.
    const bool current = flag->Value.toBool();
    // Writing the opposite value forces a change, and so a notification; writing the same value
    // would give none.
    flag->WriteSync(Variant(!current));
    QVERIFY(WaitUntil([&] { return c->PointCount() >= 1; }));
    flag->WriteSync(Variant(current));
    QVERIFY(WaitUntil([&] { return c->PointCount() >= 2; }));
    // A Boolean is plotted as 0 or 1 only.
    for (const QPointF& p : c->Series1->points()) QVERIFY(p.y() == 0.0 || p.y() == 1.0);
    QCOMPARE(c->InfoLabel->text().contains("convert error!"), false);
    c->BackToParentForm(false);

    Select("ns=1;s=Demo.Static.String");
    g->MenuItemChart->trigger();
    QCOMPARE(c->PointCount(), 0);
    text->WriteSync(Variant("12.5"));
    QVERIFY(WaitUntil([&] { return c->PointCount() == 1; }));
    QCOMPARE(c->Series1->points()[0].y(), 12.5);
    text->WriteSync(Variant("Hello Varo"));
    // A string that is not a number stops the chart: the label reads "convert error!", and the
    // item and all points are dropped.
    QVERIFY(WaitUntil([&] { return c->InfoLabel->text() == "convert error!"; }));
    QVERIFY(!c->OPCItem());
    QCOMPARE(c->PointCount(), 0);
  }

  // The series keeps the newest points of its window (10,000; a smaller one here, to be
  // quick), shown or not.
  void boundedWindow() {
    TChartForm* c = Screens().ChartForm;
    QCOMPARE(c->MaxPoints(), 10000);
    // A window of 500 points, so total is 750.
    c->SetMaxPoints(500);
    TVaroItem* item = group->OPCItems().FindOPCItem("ns=1;s=Demo.Static.Int32");
    c->ShowChartValues(&Server(), item);
    const varo::TDateTime start = varo::NowUtc();
    const int total = c->MaxPoints() + 250;
    for (int i = 0; i < total; ++i) {
      item->Value = Variant(int32_t{i});
      // TDateTime counts in days, so i / 86400 places each value one second after the one before.
      item->TimeStamp = start + i / 86400.0;
      c->AddValue(item);
    }
    QCOMPARE(c->PointCount(), c->MaxPoints());
    // The oldest 250 values were pushed out: the first kept y is 250, and the last is 749 (total -
    // 1).
    QCOMPARE(c->Series1->at(0).y(), 250.0);
    QCOMPARE(c->Series1->at(c->MaxPoints() - 1).y(), double(total - 1));
    // Another item starts a new series.
    c->ShowChartValues(&Server(), group->OPCItems().FindOPCItem("ns=1;s=Demo.Static.UInt16"));
    QCOMPARE(c->PointCount(), 0);
  }
};

// One registration for each of the three test classes in this file.
Register<WriteValueTest> reg1;
Register<ChartNumberTest> reg2;
Register<WriteChartTest> reg3;

}  // namespace

#include "write_chart_test.moc"
