// SPDX-License-Identifier: GPL-3.0-or-later
// The groups screen and the group editor against the node-opcua demo server: the proposed
// group name, fields checked before a group is touched, live values in the grid (one
// dataChanged per data change, never a reset), the active box, deleting items and groups,
// the statistics and copying rows.
#include <QClipboard>
#include <QGraphicsEffect>
#include <QSignalSpy>
#include <QTest>

#include "app/browse_form.h"
#include "app/groups_form.h"
#include "app/qt_main_thread.h"
#include "gui_tests.h"
#include "support/demo_server.h"

using namespace varo::app;
using namespace varo::test::gui;
using varo::core::TVaroGroup;

namespace {

// A fixture connected to the demo server with the groups screen open.
class GroupsScreen {
 public:
  GroupsScreen() {
    varo::test::DemoServer::Shared().Start();
    fx = std::make_unique<ExplorerFixture>(
        std::vector<ServerEntry>{{"Demo", varo::test::DemoServer::Shared().Url(), ""}});
    m = fx->Open();
    // Starts the shared demo server, opens an explorer with one server entry, connects it and
    // switches to the groups screen; the constructor asserts nothing itself and only records in
    // connected whether the connect reached an active, idle state.
    m->ListBoxServers->setCurrentRow(0);
    m->ServerConnect(1);
    // The wait's result is kept rather than checked here; init() verifies it with QVERIFY before
    // any test runs.
    connected = WaitUntil([&] { return Server().Active() && Idle(); });
    // Triggering the menu action brings the groups screen to the front of the stack; init() checks
    // that it is the current widget.
    m->MenuServerItems->trigger();
    g = Screens().GroupsForm;
  }
  TOPCDAServer& Server() { return m->ServerData().ServerList().GetItem(0).Server(); }
  // A group made through the API, shown on its tab.
  TVaroGroup& AddGroup(const std::string& aName) {
    // The group is added straight to the server's group list, bypassing the editor, so
    // OnGroupsUpdate must rebuild the tabs before the new group has one.
    TVaroGroup& group = Server().OPCGroups().Add(aName);
    g->OnGroupsUpdate();
    // Tabs are matched by group pointer, not by tab text, so a name whose '&' is shown doubled
    // still matches; the matching tab becomes current, and the screen's menu actions then act on
    // it.
    for (int i = 0; i < g->TabGroups->count(); ++i) {
      if (g->TabGroup(i) == &group) g->TabGroups->setCurrentIndex(i);
    }
    return group;
  }
  void AddItems(const QStringList& aIds) {
    // The wait's result is ignored, so a timeout here only shows up as a failed check later in the
    // test.
    g->AddItemIds(aIds);
    WaitUntil(Idle);
  }
  void SetActive(bool aActive) {
    // setChecked emits the box's change signals, so activation takes the same path as a user's
    // click.
    g->cIsActive->setChecked(aActive);
    WaitUntil(Idle);
  }

  std::unique_ptr<ExplorerFixture> fx;
  TOPCUAExplorer* m = nullptr;
  TGroupsForm* g = nullptr;
  bool connected = false;
};

// Each test function gets a fresh GroupsScreen from init(), so groups made by one test are gone
// before the next starts.
class GroupsTest : public QObject {
  Q_OBJECT
  std::unique_ptr<GroupsScreen> s;
  TGroupsForm* g = nullptr;

 private slots:
  void initTestCase() {
    // Skips every test in the class when the demo server is turned off.
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
  }
  void init() {
    s = std::make_unique<GroupsScreen>();
    QVERIFY(s->connected);
    g = s->g;
    QCOMPARE(ScreenStack()->currentWidget(), g);
  }
  void cleanup() {
    // Message boxes are closed before the fixture goes, so a test that failed with a box still
    // open does not leave it pending.
    CloseBoxes();
    s.reset();
  }

  void editorProposesTheFirstFreeName() {
    s->AddGroup("MyGroup1");
    s->AddGroup("MyGroup2");
    g->MenuAddGroup->trigger();
    TGroupEditForm* e = Screens().GroupEditForm;
    QCOMPARE(ScreenStack()->currentWidget(), e);
    // MyGroup1 and MyGroup2 exist, so the first free name in that sequence is MyGroup3.
    QCOMPARE(e->eGroupName->text(), QString("MyGroup3"));
    QVERIFY(e->eGroupName->isEnabled());
    QCOMPARE(e->eUpdateRate->text(), QString("1000"));
    e->eUpdateRate->setText("500");
    e->MenuOk->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), g);
    // The new group's tab is appended after the two existing ones, at index 2.
    QCOMPARE(g->TabGroups->count(), 3);
    QCOMPARE(g->TabGroups->tabText(2), QString("MyGroup3"));
    TVaroGroup* made = s->Server().OPCGroups().GetOPCGroup("MyGroup3");
    QVERIFY(made);
    QCOMPARE(made->UpdateRate(), 500);
    // Groups the screen adds start inactive.
    QVERIFY(!made->IsActive());
  }

  // The editor shows the dead band with two decimals; a change of another field keeps the
  // group's own value, a dead band typed anew is taken.
  void editingKeepsADeadBandFinerThanItShows() {
    TVaroGroup& group = s->AddGroup("Fine");
    // 0.004 shows as "0.00" in the two-decimal field; if OK wrote the shown text back, the dead
    // band would drop to 0.
    group.SetDeadBand(0.004f);
    g->MenuEditGroup->trigger();
    TGroupEditForm* e = Screens().GroupEditForm;
    e->eUpdateRate->setText("750");
    e->MenuOk->trigger();
    QCOMPARE(group.UpdateRate(), 750);
    // QCOMPARE on floats uses a fuzzy comparison, so 0.004f compares by value rather than by exact
    // bit pattern.
    QCOMPARE(group.DeadBand(), 0.004f);
    g->MenuEditGroup->trigger();
    // The same GroupEditForm object is reused, so e is not fetched again; a dead band typed anew
    // replaces the group's value.
    e->eDeadBand->setText("0.5");
    e->MenuOk->trigger();
    QCOMPARE(group.DeadBand(), 0.5f);
  }

  // A name with '&' shows as it is, not as a mnemonic, and the editor edits that group.
  void aGroupNameWithAnAmpersandShowsAndEditsAsItIs() {
    s->AddGroup("Other");
    TVaroGroup& rd = s->AddGroup("R&D");
    const int tab = g->TabGroups->currentIndex();
    QCOMPARE(g->TabGroup(tab), &rd);
    // A tab's text treats '&' as a mnemonic marker, so "R&D" must be stored as "R&&D" to show the
    // ampersand literally.
    QCOMPARE(g->TabGroups->tabText(tab), QString("R&&D"));
    g->MenuEditGroup->trigger();
    TGroupEditForm* e = Screens().GroupEditForm;
    // The editor gets the group's raw name, not the escaped tab text.
    QCOMPARE(e->eGroupName->text(), QString("R&D"));
    e->eUpdateRate->setText("750");
    e->MenuOk->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), g);
    QCOMPARE(rd.UpdateRate(), 750);
  }

  // A field that is no number is refused before any group is added or changed.
  void editorChecksEveryFieldFirst_data() {
    // Each row names a line edit by its object name and the text put into it.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("update rate") << "eUpdateRate"
                                 << "fast";
    QTest::newRow("dead band") << "eDeadBand"
                               << "1,2,3";
    // The test expects a fractional wait time to be refused, so the wait time takes only whole
    // numbers.
    QTest::newRow("wait time") << "eWaitTime"
                               << "1.5";
    QTest::newRow("hold time") << "eHoldTime"
                               << "x";
    // "nan" and "-inf" are expected to be refused even though they name floating-point values.
    QTest::newRow("dead band nan") << "eDeadBand"
                                   << "nan";
    QTest::newRow("dead band inf") << "eDeadBand"
                                   << "-inf";
  }
  void editorChecksEveryFieldFirst() {
    QFETCH(QString, field);
    QFETCH(QString, text);
    TVaroGroup& existing = s->AddGroup("MyGroup1");
    // Mode 0 goes through the add path, mode 1 through the edit path of MyGroup1; the name field
    // is enabled only when adding.
    for (int mode = 0; mode < 2; ++mode) {
      if (mode == 0) {
        g->MenuAddGroup->trigger();
      } else {
        g->MenuEditGroup->trigger();
      }
      TGroupEditForm* e = Screens().GroupEditForm;
      QCOMPARE(e->eGroupName->isEnabled(), mode == 0);
      e->eUpdateRate->setText("700");
      // A field name in the data rows that matches no child widget would give a null pointer here.
      e->findChild<QLineEdit*>(field)->setText(text);
      QString error;
      try {
        // A refused number arrives as an exception from MenuOkClick, not as a message box, so the
        // test catches it.
        e->MenuOkClick();
      } catch (const std::exception& x) {
        error = x.what();
      }
      QVERIFY2(error.contains("is not a valid"), qPrintable(error));
      QCOMPARE(ScreenStack()->currentWidget(), e);
      // One group and an unchanged update rate of 1000, although eUpdateRate was set to 700, show
      // that nothing was applied before the bad field was found.
      QCOMPARE(s->Server().OPCGroups().Count(), std::size_t{1});
      QCOMPARE(existing.UpdateRate(), 1000);
      // Cancel returns to the groups screen, so the next mode can trigger its menu action from
      // there.
      e->MenuCancelClick();
    }
  }

  void editorMessages() {
    s->AddGroup("MyGroup1");
    g->MenuAddGroup->trigger();
    TGroupEditForm* e = Screens().GroupEditForm;
    e->eGroupName->setText("  ");
    // A name of only spaces is treated as empty and reported in a message box; no exception is
    // thrown.
    e->MenuOkClick();
    QCOMPARE(Answer(QMessageBox::Ok), QString("please enter group name"));
    e->eGroupName->setText("MyGroup1");
    QString error;
    try {
      // A duplicate name, unlike an empty one, comes back as an exception.
      e->MenuOkClick();
    } catch (const std::exception& x) {
      error = x.what();
    }
    QCOMPARE(error, QString("Group MyGroup1 already exists"));
    e->MenuCancelClick();
    // Calling EditGroup with an unknown name shows a box instead of opening the editor on nothing.
    e->EditGroup(g->fServerItem, "NoSuchGroup");
    QCOMPARE(Answer(QMessageBox::Ok), QString("group not found"));
  }

  void editingKeepsTheNameAndAppliesTheFields() {
    TVaroGroup& group = s->AddGroup("MyGroup1");
    g->MenuEditGroup->trigger();
    TGroupEditForm* e = Screens().GroupEditForm;
    QVERIFY(!e->eGroupName->isEnabled());
    QCOMPARE(e->eGroupName->text(), QString("MyGroup1"));
    e->eUpdateRate->setText("2000");
    // An empty wait time is taken as 0, as the check on XMLWaittime below shows.
    e->eWaitTime->setText("");
    e->eHoldTime->setText("50");
    e->MenuOk->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), g);
    QCOMPARE(group.UpdateRate(), 2000);
    QCOMPARE(group.XMLHoldtime(), 50);
    QCOMPARE(group.XMLWaittime(), 0);
  }

  // Items added (one invalid: the others are added and the message names it), values change
  // in the grid with one dataChanged per data change and no reset; the active box.
  void liveValuesInTheGrid() {
    TVaroGroup& group = s->AddGroup("MyGroup1");
    s->AddItems({"ns=1;s=Demo.Dynamic.Counter", "ns=1;s=Demo.Static.Int32", "ns=1;s=Demo.NoSuchNode",
                 "ns=1;s=Demo.Dynamic.Double"});
    // Answer presses OK on the open box and returns its text.
    const QString message = Answer(QMessageBox::Ok);
    QVERIFY2(message.startsWith("Cannot add Items:") && message.contains("Demo.NoSuchNode"),
             qPrintable(message));
    QCOMPARE(g->ItemModel->rowCount(), 4);
    // Rows follow the order in which the ids were given.
    QCOMPARE(g->ItemModel->Item(1)->ItemID, std::string("ns=1;s=Demo.Static.Int32"));
    // The graphics effect is how the grid marks an inactive group; activation removes it.
    QVERIFY(g->ItemGrid->graphicsEffect());  // inactive: half opacity

    // The spies are attached before activation so that dataChanged signals from the very first
    // updates are counted too.
    QSignalSpy changed(g->ItemModel, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(g->ItemModel, &QAbstractItemModel::modelReset);
    const int before = g->fDatachanges;
    s->SetActive(true);
    QVERIFY(group.IsActive());
    QVERIFY(!g->ItemGrid->graphicsEffect());
    const QString first = g->ItemModel->index(0, 1).data().toString();
    QVERIFY(WaitUntil([&] {
      const QString now = g->ItemModel->index(0, 1).data().toString();
      // Waits until the counter's value cell differs from its first reading and at least three
      // data changes are counted, e.g. before = 0 needs fDatachanges of 3 or more.
      return !now.isEmpty() && now != first && g->fDatachanges >= before + 3;
    }));
    QCOMPARE(reset.count(), 0);
    // One dataChanged per data change: the spy's count must equal the rise in fDatachanges
    // exactly.
    QCOMPARE(changed.count(), g->fDatachanges - before);
    for (const QList<QVariant>& args : changed) {
      const QModelIndex tl = args[0].value<QModelIndex>();
      const QModelIndex br = args[1].value<QModelIndex>();
      // Every signal spans the columns from colVal to colQ and stays within the four rows.
      QCOMPARE(tl.column(), int(TItemTableModel::colVal));
      QCOMPARE(br.column(), int(TItemTableModel::colQ));
      QVERIFY(tl.row() <= br.row() && br.row() < 4);
    }
    // Columns 1 and 2 hold the value and the quality text of the static Int32 item.
    QCOMPARE(g->ItemModel->index(1, 1).data().toString(), QString("-123456"));
    QCOMPARE(g->ItemModel->index(1, 2).data().toString(), QString("good"));

    s->SetActive(false);
    QVERIFY(!group.IsActive());
    QVERIFY(g->ItemGrid->graphicsEffect());
  }

  // The way a user fills a group: "Add Items" opens the browse screen in selection mode,
  // the ticked variables come back into the shown group, and their values go live.
  void itemsTickedOnTheBrowseScreen() {
    TVaroGroup& group = s->AddGroup("MyGroup1");
    g->MenuAddItems->trigger();
    TBrowseForm* b = Screens().BrowseForm;
    QCOMPARE(ScreenStack()->currentWidget(), b);
    QVERIFY(WaitUntil(Idle));
    // Opens the entry with the given text and waits; returns false when no entry has that text, so
    // a missing folder fails the QVERIFY.
    auto down = [&](const QString& name) {
      for (int i = 0; i < b->ListView->count(); ++i) {
        if (b->ListView->item(i)->text() != name) continue;
        b->ListView->setCurrentRow(i);
        b->bDownClick();
        return WaitUntil(Idle);
      }
      return false;
    };
    QVERIFY(down("Demo"));
    QVERIFY(down("Dynamic"));
    int ticked = 0;
    for (int i = 0; i < b->ListView->count(); ++i) {
      const QString name = b->ListView->item(i)->text();
      if (name == "Counter" || name == "Double") {
        b->ListView->item(i)->setCheckState(Qt::Checked);
        ++ticked;
      }
    }
    QCOMPARE(ticked, 2);
    // OK on the browse screen hands the ticked variables to the shown group and returns to the
    // groups screen.
    b->MenuOkClick();
    QVERIFY(WaitUntil(Idle));
    QCOMPARE(ScreenStack()->currentWidget(), g);
    QCOMPARE(g->ItemModel->rowCount(), 2);
    QCOMPARE(group.OPCItems().Count(), std::size_t(2));
    s->SetActive(true);
    const int before = g->fDatachanges;
    // Two data changes are enough here because both ticked items are dynamic.
    QVERIFY(WaitUntil([&] { return g->fDatachanges >= before + 2; }));
    QVERIFY(!g->ItemModel->index(0, 1).data().toString().isEmpty());
    QCOMPARE(g->ItemModel->index(0, 2).data().toString(), QString("good"));
  }

  void activatingNeedsAConnection() {
    TVaroGroup& group = s->AddGroup("MyGroup1");
    // The server is made inactive directly, so the box's handler finds no connection.
    s->Server().SetActive(false);
    g->cIsActive->setChecked(true);
    QCOMPARE(Answer(QMessageBox::Ok), QString("Not connected to OPC Server"));
    QVERIFY(!group.IsActive());
    QVERIFY(!g->cIsActive->isChecked());  // the box does not claim otherwise
  }

  void deleteOneItemAndAll() {
    TVaroGroup& group = s->AddGroup("MyGroup1");
    s->AddItems({"ns=1;s=Demo.Static.Int32", "ns=1;s=Demo.Static.Double", "ns=1;s=Demo.Static.String"});
    s->SetActive(true);
    g->ItemGrid->selectRow(1);
    // A double-click on the selected row asks to delete just that item; after Yes, the String item
    // moves up to row 1.
    g->ItemGridDoubleClick();
    QCOMPARE(Answer(QMessageBox::Yes), QString("Delete Item?"));
    QCOMPARE(group.OPCItems().Count(), std::size_t{2});
    QCOMPARE(g->ItemModel->rowCount(), 2);
    QVERIFY(!group.OPCItems().FindOPCItem("ns=1;s=Demo.Static.Double"));
    QCOMPARE(g->ItemModel->Item(1), group.OPCItems().FindOPCItem("ns=1;s=Demo.Static.String"));

    g->MenuDeleteItems->trigger();
    // No leaves every row; only a second trigger answered with Yes removes them all.
    QCOMPARE(Answer(QMessageBox::No), QString("Delete all item?"));
    QCOMPARE(g->ItemModel->rowCount(), 2);
    g->MenuDeleteItems->trigger();
    QCOMPARE(Answer(QMessageBox::Yes), QString("Delete all item?"));
    QCOMPARE(group.OPCItems().Count(), std::size_t{0});
    QCOMPARE(g->ItemModel->rowCount(), 0);
  }

  // The shown group deleted while it changes: no row stays, later data changes are dropped.
  void deletingTheShownGroup() {
    s->AddGroup("MyGroup1");
    s->AddGroup("MyGroup2");
    g->TabGroups->setCurrentIndex(1);
    // Items go to MyGroup2, the group shown on tab 1.
    s->AddItems({"ns=1;s=Demo.Dynamic.Double", "ns=1;s=Demo.Dynamic.Counter"});
    s->SetActive(true);
    QVERIFY(WaitUntil([&] { return g->fDatachanges > 2; }));
    // The spy is attached only after changes have begun, so it counts only signals that come after
    // the deletion.
    QSignalSpy changed(g->ItemModel, &QAbstractItemModel::dataChanged);
    g->MenuDeleteGroup->trigger();
    QCOMPARE(Answer(QMessageBox::Yes), QString("Delete selected group"));
    QCOMPARE(g->TabGroups->count(), 1);
    QCOMPARE(g->TabGroups->tabText(0), QString("MyGroup1"));
    // With tab 1 gone, the remaining group on tab 0 becomes the actual group.
    QCOMPARE(g->fActualGroup, s->Server().OPCGroups().GetOPCGroup("MyGroup1"));
    QVERIFY(!s->Server().OPCGroups().GetOPCGroup("MyGroup2"));
    const int shown = g->fDatachanges;
    // Both items are dynamic, so any data change still delivered for the deleted group within 1.5
    // s would raise fDatachanges.
    QTest::qWait(1500);
    QCOMPARE(g->fDatachanges, shown);
    QCOMPARE(changed.count(), 0);

    g->MenuDeleteGroup->trigger();
    QCOMPARE(Answer(QMessageBox::Yes), QString("Delete selected group"));
    QCOMPARE(g->TabGroups->count(), 0);
    // A tab widget with no tabs reports -1 as its current index.
    QCOMPARE(g->TabGroups->currentIndex(), -1);
    QCOMPARE(g->ItemModel->rowCount(), 0);
    QVERIFY(!g->fActualGroup);
    g->MenuAddItems->trigger();
    // With no group left, adding items is refused with a message.
    QCOMPARE(Answer(QMessageBox::Ok), QString("First add a new group"));
  }

  void statistics() {
    s->AddGroup("MyGroup1");
    // Right after opening: no changes, and no division by zero.
    g->ShowGroups(g->fServerItem);
    // Each label is padded to eleven characters before its colon, e.g. "Is Active" plus two
    // spaces.
    QCOMPARE(g->StatisticsText(),
             QString("OPC Server : Demo\nConnected  : true\nGroupname  : MyGroup1\nIs Active  : false\n"
                     "Item count : 0\nDatachanges: 0\nChanges/sec: 0.00"));
    // The info button shows the same statistics text in a message box.
    g->bInfo->click();
    QVERIFY(Answer(QMessageBox::Ok).startsWith("OPC Server : Demo\n"));
    s->AddItems({"ns=1;s=Demo.Dynamic.Counter"});
    s->SetActive(true);
    QVERIFY(WaitUntil([&] { return g->fDatachanges >= 2; }));
    const QStringList lines = g->StatisticsText().split('\n');
    // Seven lines; the last one holds the rate, which must no longer read 0.00 once changes have
    // arrived.
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines[3], QString("Is Active  : true"));
    QCOMPARE(lines[4], QString("Item count : 1"));
    QVERIFY(lines[6].startsWith("Changes/sec: ") && lines[6] != "Changes/sec: 0.00");
  }

  void upDownAndCopyRows() {
    s->AddGroup("MyGroup1");
    s->AddItems({"ns=1;s=Demo.Static.Int32", "ns=1;s=Demo.Static.String", "ns=1;s=Demo.Static.Boolean"});
    s->SetActive(true);
    // Waits for the String item's text in row 1, so the values have arrived before rows are
    // copied.
    QVERIFY(WaitUntil([&] { return g->ItemModel->index(1, 1).data().toString() == "Hello Varo"; }));
    QCOMPARE(g->ItemGrid->currentIndex().row(), 0);
    g->bUpClick();
    // Up at row 0 stays at row 0, and three Downs from row 0 stop at the last row, 2.
    QCOMPARE(g->ItemGrid->currentIndex().row(), 0);
    g->bDownClick();
    g->bDownClick();
    g->bDownClick();
    QCOMPARE(g->ItemGrid->currentIndex().row(), 2);

    // Select adds row 0 to the selection the Down clicks left on row 2, so two rows are copied:
    // Int32 first, then Boolean.
    g->ItemGrid->selectionModel()->select(g->ItemModel->index(0, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const QString text = g->SelectedRowsText();
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    // Each copied row is three tab-separated cells, the value in the second.
    QCOMPARE(lines[0].split('\t').size(), 3);
    QCOMPARE(lines[0].split('\t')[1], QString("-123456"));
    QCOMPARE(lines[1].split('\t')[1], QString("True"));
    g->MenuCopy->trigger();
    // Copy puts exactly the text of SelectedRowsText on the clipboard.
    QCOMPARE(QApplication::clipboard()->text(), text);
  }
};

Register<GroupsTest> reg;

}  // namespace

#include "groups_test.moc"
