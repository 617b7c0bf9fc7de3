// SPDX-License-Identifier: GPL-3.0-or-later
// The screen base: the side menu (drawer or docked, built from a pop-up menu with
// sub-menus), Escape and the exit question, and the wait indicator with overlapping work.
#include <QKeyEvent>
#include <QTest>
#include <condition_variable>
#include <mutex>

#include "app/core_form.h"
#include "app/qt_main_thread.h"
#include "gui_tests.h"

using namespace varo::app;
using namespace varo::test::gui;

namespace {

// The texts of the side menu's visible entries.
QStringList VisibleEntries(const TCoreForm& f) {
  // Walks ListMenu in order and keeps only the entries that are not hidden.
  QStringList out;
  for (int i = 0; i < f.ListMenu->count(); ++i) {
    if (!f.ListMenu->item(i)->isHidden()) out << f.ListMenu->item(i)->text();
  }
  return out;
}

// Returns the first entry with exactly this text, hidden or not, or null when none matches.
QListWidgetItem* Entry(const TCoreForm& f, const QString& text) {
  for (int i = 0; i < f.ListMenu->count(); ++i) {
    if (f.ListMenu->item(i)->text() == text) return f.ListMenu->item(i);
  }
  return nullptr;
}

// Emits itemClicked directly, so it works whether or not the list is on screen. A missing entry
// fails the helper with its text as the message.
void Click(TCoreForm& f, const QString& text) {
  QListWidgetItem* e = Entry(f, text);
  QVERIFY2(e, qPrintable(text));
  emit f.ListMenu->itemClicked(e);
}

// A latch the background work waits on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

// Tests build forms on the screen stack. cleanup() closes leftover boxes first and then calls
// DestroyScreens.
class ScreenBaseTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() {
    CloseBoxes();
    DestroyScreens();
  }

  // The docking threshold is strictly above 700: at a width of 700 the menu is undocked and closed
  // with the master button shown. At 701 it docks, MultiView1 shows and the button hides.
  // Shrinking to 320 undocks it again and leaves the drawer closed.
  void sideMenuDocksAbove700() {
    auto* f = new TCoreForm(ScreenStack());
    ScreenStack()->show();
    ScreenStack()->resize(700, 500);
    QApplication::processEvents();
    QVERIFY(!f->MenuDocked());
    QVERIFY(!f->MenuShown());
    QVERIFY(f->bMasterButton->isVisible());
    ScreenStack()->resize(701, 500);
    QApplication::processEvents();
    QVERIFY(f->MenuDocked());
    QVERIFY(f->MultiView1->isVisible());
    QVERIFY(!f->bMasterButton->isVisible());
    ScreenStack()->resize(320, 480);
    QApplication::processEvents();
    QVERIFY(!f->MenuDocked());
    QVERIFY(!f->MenuShown());
  }

  // A second AddPopup with the same title keeps the existing entries (the same item pointer) and
  // ignores the new menu. A different title rebuilds the list from the new menu.
  void addPopupTwiceKeepsTheMenu() {
    auto* f = new TCoreForm(ScreenStack());
    QMenu first, second;
    first.addAction("One");
    second.addAction("Two");
    f->AddPopup("Title", &first);
    QListWidgetItem* one = Entry(*f, "One");
    QVERIFY(one);
    f->AddPopup("Title", &second);
    QCOMPARE(Entry(*f, "One"), one);
    QVERIFY(!Entry(*f, "Two"));
    QCOMPARE(f->MenuCaption->text(), QString("Title"));
    f->AddPopup("Other", &second);
    QVERIFY(Entry(*f, "Two"));
    QVERIFY(!Entry(*f, "One"));
  }

  // Sub-menus become entries, invisible actions are left out, and "&&" shows as "&". Opening More
  // lists the sub-menu's entries and disables the top-level ones until Back. Pick and Open each
  // trigger their action once, and ShowMenuItem(..., false) hides the action's entry.
  void subMenusAndTheirBackEntry() {
    auto* f = new TCoreForm(ScreenStack());
    QMenu menu;
    int opened = 0, picked = 0;
    connect(menu.addAction("Open"), &QAction::triggered, [&] { ++opened; });
    QMenu* sub = menu.addMenu("More");
    connect(sub->addAction("Pick"), &QAction::triggered, [&] { ++picked; });
    sub->addAction("Back");
    QAction* hidden = menu.addAction("Hidden");
    hidden->setVisible(false);
    menu.addAction("Save && Exit");
    f->AddPopup("Menu", &menu);

    QCOMPARE(VisibleEntries(*f), (QStringList{"Open", "More", "Save & Exit"}));
    Click(*f, "More");
    QCOMPARE(VisibleEntries(*f), (QStringList{"Pick", "Back"}));
    QVERIFY(!(Entry(*f, "Open")->flags() & Qt::ItemIsEnabled));
    Click(*f, "Back");
    QCOMPARE(VisibleEntries(*f), (QStringList{"Open", "More", "Save & Exit"}));
    Click(*f, "More");
    Click(*f, "Pick");
    QCOMPARE(picked, 1);
    Click(*f, "Open");
    QCOMPARE(opened, 1);

    f->ShowMenuItem(menu.actions().first(), false);
    QVERIFY(Entry(*f, "Open")->isHidden());
  }

  // Escape asks nothing while the keyboard is visible. Otherwise No keeps running, and Yes calls
  // the halt handler once.
  void escapeAsksToExitUnlessTheKeyboardShows() {
    auto* f = new TCoreForm(ScreenStack());
    ScreenStack()->setCurrentWidget(f);
    ScreenStack()->show();
    int halted = 0;
    SetHaltHandler([&] { ++halted; });

    f->SetKeyboardVisible(true);
    QTest::keyClick(f, Qt::Key_Escape);
    QApplication::processEvents();
    QVERIFY(!VisibleBox());

    f->SetKeyboardVisible(false);
    QTest::keyClick(f, Qt::Key_Escape);
    QCOMPARE(Answer(QMessageBox::No), QString("Exit Program ?"));
    QCOMPARE(halted, 0);
    QTest::keyClick(f, Qt::Key_Escape);
    QCOMPARE(Answer(QMessageBox::Yes), QString("Exit Program ?"));
    QCOMPARE(halted, 1);

    // With the drawer open, Escape closes it and asks nothing.
    f->ShowMenu();
    QVERIFY(f->MenuShown());
    QTest::keyClick(f, Qt::Key_Escape);
    QVERIFY(!f->MenuShown());
    QApplication::processEvents();
    QVERIFY(!VisibleBox());
    // Resets the halt handler so later tests do not call into this test's counter.
    SetHaltHandler(nullptr);
  }

  // ShowNewForm fills the null child pointer and shows it. BackToParentForm(false) returns without
  // the callback, while true passes the child as sender. A null form with the third argument false
  // throws.
  void backReturnsToTheParentAndRunsItsOkCallback() {
    auto* parent = new TCoreForm(ScreenStack());
    TCoreForm* child = nullptr;
    TCoreForm* sender = nullptr;
    ScreenStack()->setCurrentWidget(parent);
    parent->ShowNewForm(child, [&](TCoreForm* s) { sender = s; });
    QCOMPARE(ScreenStack()->currentWidget(), child);
    QCOMPARE(child->ParentForm, parent);
    child->BackToParentForm(false);
    QCOMPARE(ScreenStack()->currentWidget(), parent);
    QVERIFY(!sender);
    parent->ShowNewForm(child, [&](TCoreForm* s) { sender = s; });
    child->BackToParentForm(true);
    QCOMPARE(sender, child);
    TCoreForm* none = nullptr;
    QVERIFY_THROWS_EXCEPTION(std::exception, parent->ShowNewForm(none, nullptr, false));
  }

  // The indicator stays until the last piece of work has ended, and the pieces run one
  // after the other.
  void overlappingWorkKeepsTheIndicator() {
    // The first piece blocks on the gate while the second is queued. The indicator shows the
    // latest message and the header stays disabled. The gate is held by a shared_ptr so it lives
    // as long as the work that waits on it.
    auto* f = new TCoreForm(ScreenStack());
    ScreenStack()->setCurrentWidget(f);
    auto gate = std::make_shared<Gate>();
    std::atomic<int> order{0};
    int firstDone = 0, secondDone = 0, secondSaw = -1;
    f->_WaitFor("first", [gate, &order] { gate->Wait(); order = 1; }, [&](const std::string&) { ++firstDone; });
    f->_WaitFor("second", [&order, &secondSaw] { secondSaw = order.load(); }, [&](const std::string&) { ++secondDone; });
    TWaitFrame* w = TWaitFrame::Instance(false);
    QVERIFY(w && w->Waiting());
    QCOMPARE(w->Message(), QString("second"));
    QVERIFY(!f->Header->isEnabled());
    gate->Open();
    QVERIFY(WaitUntil([&] { return secondDone == 1; }));
    QCOMPARE(firstDone, 1);
    QCOMPARE(secondSaw, 1);  // the second ran after the first
    QVERIFY(!w->Waiting());
    QVERIFY(f->Header->isEnabled());
  }

  void workErrorIsShownAfterTheIndicatorCloses() {
    auto* f = new TCoreForm(ScreenStack());
    ScreenStack()->setCurrentWidget(f);
    bool waitingWhenShown = true;
    // The exception's what() reaches the callback as a string. The callback runs once the
    // indicator has stopped waiting, and the box shows the same text.
    f->_WaitFor("failing", [] { throw std::runtime_error("it failed"); }, [&](const std::string& error) {
      QCOMPARE(error, std::string("it failed"));
      waitingWhenShown = TWaitFrame::Instance(false)->Waiting();
    });
    QCOMPARE(Answer(QMessageBox::Ok), QString("it failed"));
    QVERIFY(!waitingWhenShown);
  }

  // A missing name throws with this exact message, while a bitmap that exists loads non-null.
  void missingBitmapRaises() {
    try {
      LoadResourceBitmap("NOPE");
      QFAIL("no exception");
    } catch (const std::exception& e) {
      QCOMPARE(QString(e.what()), QString("BMP NOPE not found in recource file"));
    }
    QVERIFY(!LoadResourceBitmap("CONNECT").isNull());
  }
};

// Adds ScreenBaseTest's factory to the registry that main() runs.
Register<ScreenBaseTest> reg;

}  // namespace

#include "screen_base_test.moc"
