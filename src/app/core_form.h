// SPDX-License-Identifier: GPL-3.0-or-later
// The screen base every screen of the explorer derives from: a header with the title and the
// menu button, a footer with the back button, the screen's tool buttons and the info button,
// and a side menu built from the screen's pop-up menu (a drawer on narrow screens, a docked
// panel on wide ones). Screens are pages of one stack (TScreenStack): only one is shown,
// and each remembers the screen it was opened from. The wait indicator (TWaitFrame) blocks
// a screen while slow work runs on the background thread of TQtMainThread.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string>

class QPropertyAnimation;
class QVBoxLayout;

namespace varo::app {

class TCoreForm;
class TWaitFrame;

// The callback a child screen runs on its parent when it closes with Ok; the child is the
// sender.
using TNotifyEvent = std::function<void(TCoreForm* Sender)>;

// The one top-level window; every screen is a page of it.
class TScreenStack : public QStackedWidget {
  Q_OBJECT
 public:
  explicit TScreenStack(QWidget* parent = nullptr);

 protected:
  void closeEvent(QCloseEvent* e) override;
};

// The stack the screens live in (created on first use).
TScreenStack* ScreenStack();

class TCoreForm : public QWidget {
  Q_OBJECT
 public:
  explicit TCoreForm(QWidget* parent = nullptr);
  ~TCoreForm() override;

  // Opens another screen over this one. aForm is created by aMake when it holds no screen
  // (without aMake that raises "ERROR form instance is NIL").
  template <class T>
  void ShowNewForm(T*& aForm, const TNotifyEvent& aOnOk, bool aCreate = true) {
    if (!aForm && aCreate) aForm = new T(ScreenStack());
    ShowNewFormImpl(aForm, aOnOk);
  }
  void ShowNewFormImpl(TCoreForm* aForm, const TNotifyEvent& aOnOk);
  // Returns to ParentForm; with Ok the parent's Ok callback runs first.
  virtual void BackToParentForm(bool Ok);
  // Builds the side menu from aPopup under the title aMenuName (nothing when it already is).
  void AddPopup(const QString& MenuName, QMenu* Popup);
  // Shows or hides the side-menu entry that mirrors aItem.
  void ShowMenuItem(QAction* MenuItem, bool Show);
  // Runs aProc on the background thread while the wait indicator shows Info; the indicator
  // stays until the last piece of work has ended. An exception's message is shown in a
  // message box after the indicator closes. aAfter (optional) runs on the GUI thread then,
  // with the error text (empty on success).
  void _WaitFor(const QString& Info, std::function<void()> Proc,
                std::function<void(const std::string&)> aAfter = nullptr);
  void ShowWaitForm(const QString& Info);
  void HideWaitForm();

  TCoreForm* ParentForm = nullptr;

  // Controls of the frame.
  QFrame* Header;
  QFrame* Footer;
  QLabel* HeaderLabel;
  QToolButton* bInfo;
  QToolButton* bMasterButton;
  QToolButton* bBack;
  QFrame* MultiView1;
  QListWidget* ListMenu;
  QListWidgetItem* ListItemBack;
  QLabel* MenuCaption;

  // The screen's own controls go here.
  QWidget* Content() const { return fContent; }
  // A vertical scroll box filling Content (kinetic scrolling); the controls go into the
  // layout returned.
  QVBoxLayout* AddScrollBox();
  // A tool button in the footer, right aligned (added right to left of the info button).
  QToolButton* AddFooterButton(const QString& aIcon, const QString& aToolTip);
  // A label in the footer, left of the tool buttons.
  void AddFooterWidget(QWidget* aWidget);

  const QString& MenuName() const { return fMenuName; }
  bool KeyboardVisible() const { return fKeyboardVisible; }
  void SetKeyboardVisible(bool aVisible) { fKeyboardVisible = aVisible; }
  // The side menu: shown (drawer open, or docked) and docked.
  bool MenuShown() const;
  bool MenuDocked() const { return fDocked; }
  void ShowMenu();
  // Hides the drawer at once, without sliding.
  void HideMenuNow();
  // Ends the drawer's slide now (it is where it slides to).
  void FinishSlide();
  // The screen width above which the side menu is docked.
  static constexpr int kDockWidth = 700;
  static constexpr int kMenuWidth = 169;

 public slots:
  virtual void bBackClick();
  virtual void bInfoClick();
  void ListItemBackClick();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;
  void FormResize();

  TNotifyEvent fOnOk;
  QString fMenuName;
  bool fKeyboardVisible = false;

 private:
  void EntryClicked(QListWidgetItem* aEntry);
  QListWidgetItem* AddEntry(const QString& aText, QAction* aAction, QListWidgetItem* aParent, bool aMore);
  void LayoutMenu();

  QWidget* fContent;
  QWidget* fBody;
  QWidget* fShade;
  QWidget* fFooterTools;
  QPropertyAnimation* fSlide;
  bool fDocked = false;
  int fSlideMs = 250;
};

// The wait indicator: a panel with a spinner and a text over the screen that shows it.
// There is one for the whole run; it moves to the screen that shows it.
class TWaitFrame : public QWidget {
  Q_OBJECT
 public:
  explicit TWaitFrame(QWidget* parent);
  static TWaitFrame* Instance(bool aCreate);
  static void RunWaitDlg(TCoreForm* Parent, const QString& Info, std::function<void()> Proc,
                         std::function<void(const std::string&)> aAfter);
  void ShowWait(TCoreForm* Parent);
  void HideWait();
  void SetMessage(const QString& aText);
  const QString& Message() const { return FMessage; }
  // Whether the indicator is shown now.
  bool Waiting() const { return isVisible() || fShown; }

  QWidget* WaitPanel;
  QLabel* LMsg;
  QWidget* AniIndicator1;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  QString FMessage;
  bool fShown = false;
  QList<QPointer<QWidget>> fDisabled;
};

// Text that came from a server or a file, as a tooltip that shows it as it is: a tooltip reads
// text with a tag in it as HTML, which could load files or change what is shown.
QString PlainToolTip(const QString& aText);

// Shows Text in a message box (asynchronous; the caller goes on). Texts are plain text, never
// HTML: error messages carry what servers sent.
void ShowMessage(const QString& Text);
// Asks Text with Yes and No (Yes the default); YesAction runs on the GUI thread on Yes.
void IfYes(const QString& Text, std::function<void()> YesAction);

// Platform functions.
void ShellOpen(const QString& Target);
bool DeleteDataFile(const QString& FileName);
// Ends the program the orderly way: the handler the application installed (close every
// server, end the event loop).
void HaltProgram();
void SetHaltHandler(std::function<void()> aHandler);
// A bitmap of the program's resources; raises EVaroError "BMP <name> not found in recource
// file" when there is none.
QPixmap LoadResourceBitmap(const QString& Name);

// What the message boxes and questions showed, newest last (for the tests and the log).
QStringList& ShownMessages();

}  // namespace varo::app
