// SPDX-License-Identifier: GPL-3.0-or-later
// The browse, item properties and server status screens against the node-opcua demo server:
// walking down and up with the path label, the three icons, a variable with components
// (folder and item), selection mode with its check boxes and the ids handed back on "Ok",
// the properties of a UA variable with their suffixes, and the status rows of a connected
// and of a disconnected server.
#include <QScroller>
#include <QTest>
#include <algorithm>

#include "app/add_server_form.h"
#include "app/browse_form.h"
#include "app/item_prop_form.h"
#include "app/qt_main_thread.h"
#include "app/server_status_form.h"
#include "gui_tests.h"
#include "support/demo_server.h"
#include "support/xmlda_demo_server.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

constexpr char kDeadUrl[] = "opc.tcp://127.0.0.1:1";

bool SameIcon(const QListWidgetItem* row, const QPixmap& p) {
  return row->icon().pixmap(48, 48).toImage() == QIcon(p).pixmap(48, 48).toImage();
}

QStringList Rows(QTableWidget* g) {
  QStringList out;
  for (int r = 0; r < g->rowCount(); ++r) out << g->item(r, 0)->text() + "=" + g->item(r, 1)->text();
  return out;
}

QString Value(QTableWidget* g, const QString& property) {
  for (int r = 0; r < g->rowCount(); ++r) {
    if (g->item(r, 0)->text() == property) return g->item(r, 1)->text();
  }
  return "<no row " + property + ">";
}

class BrowseTest : public QObject {
  Q_OBJECT
  std::unique_ptr<ExplorerFixture> fx;
  TOPCUAExplorer* m = nullptr;
  TBrowseForm* b = nullptr;

  TServerItem& Item(int row) { return m->ServerData().ServerList().GetItem(row); }

  void Connect(int row) {
    m->ListBoxServers->setCurrentRow(row);
    QTest::mouseClick(m->bConnect, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return Item(row).Server().Active() && Idle(); }));
  }

  QListWidgetItem* Row(const QString& name) {
    for (int i = 0; i < b->ListView->count(); ++i) {
      if (b->ListView->item(i)->text() == name) return b->ListView->item(i);
    }
    return nullptr;
  }

  // Selects the entry and moves down into it with the button.
  void Down(const QString& name) {
    QListWidgetItem* r = Row(name);
    QVERIFY2(r, qPrintable("no entry " + name));
    b->ListView->setCurrentItem(r);
    QTest::mouseClick(b->bDown, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return Idle(); }));
  }

  void Open(bool select) {
    Connect(0);
    b = Screens().BrowseForm;
    m->ShowNewForm(b, [this](TCoreForm* s) {
      handedBack = qobject_cast<TBrowseForm*>(s)->OPCItemIds;
      okCount++;
    });
    b->ShowBrowseDlg(&Item(0), select);
    QVERIFY(WaitUntil([&] { return Idle() && b->ListView->count() > 0; }));
  }

  QStringList handedBack;
  int okCount = 0;

 private slots:
  void initTestCase() {
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
    varo::test::DemoServer::Shared().Start();
  }
  void init() {
    fx = std::make_unique<ExplorerFixture>(std::vector<ServerEntry>{
        {"Demo", varo::test::DemoServer::Shared().Url(), ""}, {"Dead", kDeadUrl, ""}});
    m = fx->Open();
    b = nullptr;
    handedBack.clear();
    okCount = 0;
    ShownMessages().clear();
  }
  void cleanup() {
    fx.reset();
    m = nullptr;
  }

  void notConnectedShowsOneEntryWithoutCheckBox() {
    m->ListBoxServers->setCurrentRow(1);
    m->MenuServerBrowseClick();
    b = Screens().BrowseForm;
    QCOMPARE(ScreenStack()->currentWidget(), b);
    QCOMPARE(b->windowTitle(), QString("Add Items"));
    QCOMPARE(b->HeaderLabel->text(), QString("Browse Items"));
    b->ShowBrowseDlg(&Item(1), true);
    QCOMPARE(b->ListView->count(), 1);
    QCOMPARE(b->ListView->item(0)->text(), QString("not connected"));
    QVERIFY(!(b->ListView->item(0)->flags() & Qt::ItemIsUserCheckable));
    QVERIFY(!b->ListView->item(0)->data(Qt::CheckStateRole).isValid());
    // Nothing to walk, look at or hand back.
    b->bDownClick();
    b->bUpClick();
    b->bPropClick();
    QCOMPARE(ScreenStack()->currentWidget(), b);
    QVERIFY(Idle());
    b->MenuOkClick();
    QVERIFY(b->OPCItemIds.isEmpty());
  }

  void moveDownAndUpWithThePath() {
    Open(false);
    QCOMPARE(ScreenStack()->currentWidget(), b);
    QCOMPARE(b->LPath->text(), QString("Root"));
    QVERIFY(QScroller::hasScroller(b->ListView->viewport()));  // kinetic scrolling
    // The root is the server's Objects folder.
    QVERIFY(Row("Demo"));
    QVERIFY(Row("Server"));
    QCOMPARE(b->ListView->currentRow(), 0);  // the first entry is selected
    QVERIFY(SameIcon(Row("Demo"), b->BMPFolder));
    // Up at the root does nothing, and asks nothing.
    const QString first = b->ListView->item(0)->text();
    QTest::mouseClick(b->bUp, Qt::LeftButton);
    QVERIFY(Idle());
    QCOMPARE(b->LPath->text(), QString("Root"));
    QCOMPARE(b->ListView->item(0)->text(), first);

    Down("Demo");
    QCOMPARE(b->LPath->text(), QString("Root/Demo"));
    Down("Static");
    QCOMPARE(b->LPath->text(), QString("Root/Demo/Static"));
    QVERIFY(Row("Array"));
    QVERIFY(SameIcon(Row("Array"), b->BMPFolder));
    QVERIFY(Row("Double"));
    // No check boxes when only looking.
    QVERIFY(!(Row("Double")->flags() & Qt::ItemIsUserCheckable));
    QVERIFY(!Row("Double")->data(Qt::CheckStateRole).isValid());

    // Up with the button, then with a tap on the path.
    QTest::mouseClick(b->bUp, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(b->LPath->text(), QString("Root/Demo"));
    QVERIFY(Row("Static"));
    QTest::mouseClick(b->LPath, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(b->LPath->text(), QString("Root"));
    QVERIFY(Row("Demo"));
    // "Move Down" and "Move up" of the side menu.
    b->ListView->setCurrentItem(Row("Demo"));
    b->MenuDown->trigger();
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(b->LPath->text(), QString("Root/Demo"));
    b->MenuUp->trigger();
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(b->LPath->text(), QString("Root"));
    QVERIFY(ShownMessages().isEmpty());
  }

  // A deleted server's entries leave the screen with it: a server made later, even at the
  // same address, never shows them.
  void deletingTheServerClearsItsEntries() {
    Open(false);
    QVERIFY(b->ListView->count() > 0);
    b->BackToParentForm(false);
    m->ListBoxServers->setCurrentRow(0);
    m->MenuServerDel->trigger();
    QCOMPARE(Answer(QMessageBox::Yes), QString("Delete: Demo"));
    QVERIFY(WaitUntil([&] { return m->ListBoxServers->count() == 1 && !WaitIndicatorShown(); }));
    QVERIFY(b->OPCServer == nullptr);
    QCOMPARE(b->ListView->count(), 0);
  }

  // So do the entries of an edited server: the entry may now name another server.
  void editingTheServerClearsItsEntries() {
    Open(false);
    QVERIFY(b->ListView->count() > 0);
    b->BackToParentForm(false);
    m->ListBoxServers->setCurrentRow(0);
    QTest::mouseClick(m->bDisconnect, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return !Item(0).Server().Active() && Idle(); }));
    m->MenuServerEdit->trigger();
    Screens().AddServerForm->eServerURL->setText(kDeadUrl);
    Screens().AddServerForm->MenuServerAddOk->trigger();
    QCOMPARE(Item(0).Server().ServerName(), std::string(kDeadUrl));
    QVERIFY(b->OPCServer == nullptr);
    QCOMPARE(b->ListView->count(), 0);
    m->MenuServerBrowseClick();
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(b->LPath->text(), QString("Root"));
    QVERIFY(!Row("Demo"));
  }

  void theThreeIconsAndAVariableWithComponents() {
    Open(false);
    Down("Server");
    QCOMPARE(b->LPath->text(), QString("Root/Server"));
    // An object: a folder only; a property: an item only; a variable with components: both.
    QVERIFY(Row("ServerCapabilities") && SameIcon(Row("ServerCapabilities"), b->BMPFolder));
    QVERIFY(Row("NamespaceArray") && SameIcon(Row("NamespaceArray"), b->BMPItem));
    QListWidgetItem* status = Row("ServerStatus");
    QVERIFY(status && SameIcon(status, b->BMPIFolder));
    QVERIFY(!SameIcon(status, b->BMPFolder) && !SameIcon(status, b->BMPItem));

    // An item only: moving down is refused and asks nothing.
    b->ListView->setCurrentItem(Row("NamespaceArray"));
    QTest::mouseClick(b->bDown, Qt::LeftButton);
    QVERIFY(Idle());
    QCOMPARE(b->LPath->text(), QString("Root/Server"));

    // The folder that is also an item opens, and it is an item of its own.
    b->ListView->setCurrentItem(status);
    QCOMPARE(b->SelectedItemId(), QString("ns=0;i=2256"));
    Down("ServerStatus");
    QCOMPARE(b->LPath->text(), QString("Root/Server/ServerStatus"));
    QVERIFY(Row("State"));
    QVERIFY(Row("CurrentTime"));
  }

  void selectionModeTicksAndHandsBackItemIds() {
    Open(true);
    QVERIFY(b->ListMenu->findItems("Ok", Qt::MatchExactly).value(0));
    QVERIFY(!b->ListMenu->findItems("Ok", Qt::MatchExactly).value(0)->isHidden());
    Down("Demo");
    Down("Static");
    for (int i = 0; i < b->ListView->count(); ++i)
      QVERIFY(b->ListView->item(i)->flags() & Qt::ItemIsUserCheckable);
    // Ticked: two variables and a folder that is no item; "Boolean" stays unticked.
    Row("Double")->setCheckState(Qt::Checked);
    // A tap on the check box ticks.
    b->ListView->scrollToItem(Row("Int32"));
    const QRect r = b->ListView->visualItemRect(Row("Int32"));
    QTest::mouseClick(b->ListView->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 16, r.center().y()));
    QCOMPARE(Row("Int32")->checkState(), Qt::Checked);
    Row("Array")->setCheckState(Qt::Checked);
    b->MenuOk->trigger();
    QCOMPARE(okCount, 1);
    QCOMPARE(ScreenStack()->currentWidget(), m);
    QStringList expected;
    for (int i = 0; i < b->ListView->count(); ++i) {
      const QString n = b->ListView->item(i)->text();
      if (n == "Double" || n == "Int32") expected << "ns=1;s=Demo.Static." + n;
    }
    QCOMPARE(handedBack, expected);
    QCOMPARE(b->OPCItemIds, expected);

    // Opened again for looking only: no "Ok", no check boxes, the ids are cleared.
    m->ShowNewForm(b, nullptr);
    b->ShowBrowseDlg(&Item(0), false);
    QVERIFY(b->OPCItemIds.isEmpty());
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QVERIFY(b->ListMenu->findItems("Ok", Qt::MatchExactly).value(0)->isHidden());
    QVERIFY(!(b->ListView->item(0)->flags() & Qt::ItemIsUserCheckable));
    // The browser kept its position.
    QCOMPARE(b->LPath->text(), QString("Root/Demo/Static"));
  }

  void itemPropertiesOfAUAVariable() {
    Open(false);
    Down("Demo");
    Down("Static");
    b->ListView->setCurrentItem(Row("Double"));
    QTest::mouseClick(b->bProp, Qt::LeftButton);
    TItemPropForm* p = Screens().ItemPropForm;
    QCOMPARE(ScreenStack()->currentWidget(), p);
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(p->windowTitle(), QString("Varo Item Properties"));
    QCOMPARE(p->HeaderLabel->text(), QString("Item Properties"));
    QCOMPARE(p->PropGrid->horizontalHeaderItem(0)->text(), QString("Property"));
    QCOMPARE(p->PropGrid->horizontalHeaderItem(1)->text(), QString("Value"));
    const QStringList rows = Rows(p->PropGrid);
    QVERIFY2(!rows.contains("Item Id=ns=1;s=Demo.Static.Double"), qPrintable(rows.join('\n')));
    QCOMPARE(p->fRow, p->PropGrid->rowCount());
    QCOMPARE(Value(p->PropGrid, "Node Id"), QString("ns=1;s=Demo.Static.Double"));
    QCOMPARE(Value(p->PropGrid, "Data Type"), QString("ns=0;i=11 (Double)"));
    QCOMPARE(Value(p->PropGrid, "User Access Level"), QString("3 (read/write)"));
    // The other attributes carry no suffix.
    QCOMPARE(Value(p->PropGrid, "Access Level"), QString("3"));
    QVERIFY2(Value(p->PropGrid, "Value").startsWith("2.718281828"), qPrintable(rows.join('\n')));
    QCOMPARE(TWaitFrame::Instance(false)->Message(), QString("Get Properties..."));
    QVERIFY(QScroller::hasScroller(p->PropGrid->viewport()));
    QVERIFY(ShownMessages().isEmpty());
    p->BackToParentForm(false);
    QCOMPARE(ScreenStack()->currentWidget(), b);
  }

  void itemPropertiesOfADisconnectedServer() {
    TItemPropForm* p = Screens().ItemPropForm;
    p->ShowProperties(&Item(1).Server(), "ns=1;s=Demo.Static.Double");
    QVERIFY(Idle());
    QCOMPARE(Rows(p->PropGrid), QStringList{"State=not connected"});
  }

  void propertySuffixes_data() {
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("id");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("suffix");
    using varo::core::coUA;
    using varo::core::coXML;
    QTest::newRow("ua quality good") << int(coUA) << -303 << QVariant(0LL) << " (good)";
    QTest::newRow("ua quality bad") << int(coUA) << -303 << QVariant(qint64(0x80340000LL)) << " (bad)";
    QTest::newRow("ua quality negative")
        << int(coUA) << -303 << QVariant(qint64(int32_t(0x80340000u))) << " (bad)";
    QTest::newRow("ua data type") << int(coUA) << 14 << QVariant("ns=0;i=6") << " (Int32)";
    QTest::newRow("ua data type number") << int(coUA) << 14 << QVariant("12") << " (String)";
    QTest::newRow("ua user access") << int(coUA) << 18 << QVariant(1LL) << " (read)";
    QTest::newRow("ua access level no suffix") << int(coUA) << 17 << QVariant(3LL) << "";
    QTest::newRow("ua id 1 no suffix") << int(coUA) << 1 << QVariant(5LL) << "";
    QTest::newRow("xml quality 192") << int(coXML) << 3 << QVariant(192LL) << " (good)";
    QTest::newRow("xml data type array double") << int(coXML) << 1 << QVariant(8197LL) << " (Array Double)";
    QTest::newRow("xml access") << int(coXML) << 5 << QVariant(3LL) << " (read/write)";
    QTest::newRow("xml -303 no suffix") << int(coXML) << -303 << QVariant(0LL) << "";
    QTest::newRow("not a number") << int(coXML) << 3 << QVariant("abc") << "";
  }
  void propertySuffixes() {
    QFETCH(int, protocol);
    QFETCH(int, id);
    QFETCH(QVariant, value);
    QFETCH(QString, suffix);
    varo::core::TVaroItemProperty p;
    p.Id = id;
    p.Value = value.typeId() == QMetaType::QString ? varo::Variant(value.toString().toStdString())
                                                   : varo::Variant(int64_t{value.toLongLong()});
    QCOMPARE(PropertySuffix(static_cast<varo::core::tVaroConnectionType>(protocol), p), suffix);
  }

  void variantTypeNames_data() {
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    QTest::newRow("double") << 5 << "Double";
    QTest::newRow("array double") << 0x2005 << "Array Double";
    QTest::newRow("byref array") << 0x6008 << "ByRef Array OleStr";
    QTest::newRow("0F") << 15 << "$0F";
    QTest::newRow("uint64") << 21 << "UInt64";
    QTest::newRow("string") << 256 << "String";
    QTest::newRow("unicode") << 258 << "UnicodeString";
    QTest::newRow("other") << 0x48 << "$0048";
  }
  void variantTypeNames() {
    QFETCH(int, type);
    QFETCH(QString, name);
    QCOMPARE(VariantTypeName(type), name);
  }

  void serverStatusOfAConnectedServer() {
    Connect(0);
    m->MenuServerStatusClick();
    TServerStatusForm* s = Screens().ServerStatusForm;
    QCOMPARE(ScreenStack()->currentWidget(), s);
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(s->windowTitle(), QString("Varo Server Status"));
    QCOMPARE(s->HeaderLabel->text(), QString("Server Status"));
    QStringList props;
    for (int r = 0; r < s->PropGrid->rowCount(); ++r) props << s->PropGrid->item(r, 0)->text();
    QCOMPARE(props, (QStringList{"Name", "URL", "Vendor info", "Version", "Type", "State", "State info",
                                 "Start time", "Update time"}));
    QCOMPARE(s->fRow, 9);
    QCOMPARE(TWaitFrame::Instance(false)->Message(), QString("Get Server Status..."));
    QCOMPARE(Value(s->PropGrid, "Name"), QString("Demo"));
    QCOMPARE(Value(s->PropGrid, "URL"), QString::fromStdString(varo::test::DemoServer::Shared().Url()));
    QVERIFY(!Value(s->PropGrid, "State").isEmpty());
    QVERIFY(Value(s->PropGrid, "State") != "not connected");
    QVERIFY(!Value(s->PropGrid, "Start time").isEmpty());
    QVERIFY(ShownMessages().isEmpty());
    s->MenuBack->trigger();
    QCOMPARE(ScreenStack()->currentWidget(), m);
  }

  void serverStatusOfADisconnectedServer() {
    m->ListBoxServers->setCurrentRow(1);
    m->MenuServerStatusClick();
    TServerStatusForm* s = Screens().ServerStatusForm;
    QVERIFY(Idle());
    QCOMPARE(Rows(s->PropGrid),
             (QStringList{"Name=Dead", QString("URL=") + kDeadUrl, "State=not connected"}));
  }
};

// The same screens against the XML-DA demo server: the classic rules of the properties.
class XmlDaBrowseTest : public QObject {
  Q_OBJECT
  std::unique_ptr<ExplorerFixture> fx;
  TOPCUAExplorer* m = nullptr;
  TBrowseForm* b = nullptr;

  // Connects the first server and opens the browse screen on it.
  void ConnectAndBrowse() {
    TServerItem& item = m->ServerData().ServerList().GetItem(0);
    QTest::mouseClick(m->bConnect, Qt::LeftButton);
    QVERIFY(WaitUntil([&] { return item.Server().Active() && Idle(); }));
    m->MenuServerBrowseClick();
    b = Screens().BrowseForm;
    QVERIFY(WaitUntil([&] { return Idle(); }));
  }

  // Starts aServer and opens the explorer with it as its only server, and the browse screen.
  void BrowseOn(varo::test::XmlDaDemoServer& aServer) {
    aServer.Start();
    fx = std::make_unique<ExplorerFixture>(std::vector<ServerEntry>{{"XML", aServer.Url(), ""}});
    m = fx->Open();
    ConnectAndBrowse();
  }

  QListWidgetItem* Row(const QString& name) const {
    for (int i = 0; i < b->ListView->count(); ++i)
      if (b->ListView->item(i)->text() == name) return b->ListView->item(i);
    return nullptr;
  }

 private slots:
  void initTestCase() {
    if (varo::test::DemoServerDisabled()) QSKIP("VARO_NO_DEMO_SERVER is set");
    varo::test::XmlDaDemoServer::Shared().Start();
  }
  void init() {
    fx = std::make_unique<ExplorerFixture>(
        std::vector<ServerEntry>{{"XML", varo::test::XmlDaDemoServer::Shared().Url(), ""}});
    m = fx->Open();
    ShownMessages().clear();
  }
  void cleanup() {
    fx.reset();
    m = nullptr;
  }

  // A folder the server does not list in full says so above its entries; a folder listed in
  // full does not.
  void anIncompleteFolderSaysSo() {
    varo::test::XmlDaDemoServerOptions options;
    options.endlessBrowse = true;
    varo::test::XmlDaDemoServer server(options);
    BrowseOn(server);
    if (QTest::currentTestFailed()) return;
    QVERIFY(b->ListView->count() > 0);
    QVERIFY(!b->LIncomplete->isVisible());
    QVERIFY(Row("EndlessEmpty"));
    b->ListView->setCurrentItem(Row("EndlessEmpty"));
    b->bDownClick();
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(b->LPath->text(), QString("Root/EndlessEmpty"));
    QCOMPARE(b->ListView->count(), 0);
    QVERIFY(b->LIncomplete->isVisible());
    QCOMPARE(
        b->LIncomplete->text(),
        QString("Incomplete list: The server kept sending pages without elements: the rest of the folder is "
                "not listed."));
    // Back up, the complete root no longer says so.
    b->bUpClick();
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(b->LPath->text(), QString("Root"));
    QVERIFY(!b->LIncomplete->isVisible());
    QVERIFY(ShownMessages().isEmpty());
    // The server's connection ends before the server does.
    fx.reset();
    m = nullptr;
  }

  // A folder the server will not open leaves the screen on the folder shown, with a word why.
  // (The failed exchange also ends the XML-DA connection, with its shutdown notice.)
  void aFolderThatCannotBeOpenedKeepsTheScreen() {
    varo::test::XmlDaDemoServerOptions options;
    options.faultBranch = true;
    varo::test::XmlDaDemoServer server(options);
    BrowseOn(server);
    if (QTest::currentTestFailed()) return;
    const int rows = b->ListView->count();
    QVERIFY(Row("Faulty"));
    b->ListView->setCurrentItem(Row("Faulty"));
    b->bDownClick();
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QVERIFY2(ShownMessages().contains("Faulty: the server does not let it be browsed."),
             qPrintable(ShownMessages().join(" | ")));
    QCOMPARE(b->LPath->text(), QString("Root"));
    QCOMPARE(b->ListView->count(), rows);
    fx.reset();
    m = nullptr;
  }

  void browseAndClassicProperties() {
    ConnectAndBrowse();
    if (QTest::currentTestFailed()) return;
    QCOMPARE(b->LPath->text(), QString("Root"));
    const auto row = [this](const QString& name) { return Row(name); };
    QVERIFY(row("Static"));
    b->ListView->setCurrentItem(row("Static"));
    b->bDownClick();
    QVERIFY(WaitUntil([&] { return Idle(); }));
    QCOMPARE(b->LPath->text(), QString("Root/Static"));
    QVERIFY(row("Double") && SameIcon(row("Double"), b->BMPItem));
    b->ListView->setCurrentItem(row("Double"));
    const QString id = b->SelectedItemId();
    b->MenuProp->trigger();
    TItemPropForm* p = Screens().ItemPropForm;
    QVERIFY(WaitUntil([&] { return Idle(); }));
    const QStringList rows = Rows(p->PropGrid);
    QVERIFY2(rows.size() > 3, qPrintable(rows.join('\n')));
    // Classic servers show the item id first, and the codes with their names.
    QCOMPARE(rows.first(), "Item Id=" + id);
    auto has = [&](const QString& suffix) {
      return std::any_of(rows.begin(), rows.end(), [&](const QString& r) { return r.endsWith(suffix); });
    };
    QVERIFY2(has(" (Double)"), qPrintable(rows.join('\n')));
    QVERIFY2(has(" (good)"), qPrintable(rows.join('\n')));
    QVERIFY2(has(" (read/write)"), qPrintable(rows.join('\n')));
    QVERIFY(ShownMessages().isEmpty());
  }
};

Register<BrowseTest> reg;
Register<XmlDaBrowseTest> reg2;

}  // namespace

#include "browse_test.moc"
