// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/core_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScroller>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "app/qt_main_thread.h"
#include "platform/error.h"

namespace varo::app {

namespace {

// Roles from Qt::UserRole on hold each menu entry's action, its top-level parent entry and whether
// it opens a submenu, without touching the built-in roles.
constexpr int kEntryAction = Qt::UserRole;
constexpr int kEntryParent = Qt::UserRole + 1;
constexpr int kEntryMore = Qt::UserRole + 2;

// A function-local static that stays empty until SetHaltHandler is called.
std::function<void()>& HaltHandler() {
  static std::function<void()> handler;
  return handler;
}

// A menu item's text as the user reads it: "&&" is one "&", a single "&" marks the mnemonic.
QString MenuText(const QAction* a) {
  QString t = a->text();
  QString out;
  for (int i = 0; i < t.size(); ++i) {
    if (t[i] == '&') {
      // "Show && Hide Grid" gives "Show & Hide Grid", "&Save" gives "Save", and a trailing single
      // "&" is dropped.
      if (i + 1 < t.size() && t[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    out += t[i];
  }
  return out;
}

QAction* EntryAction(const QListWidgetItem* e) {
  // The entry holds only the raw pointer and does not keep the action alive.
  return static_cast<QAction*>(e->data(kEntryAction).value<void*>());
}
QListWidgetItem* EntryParent(const QListWidgetItem* e) {
  return static_cast<QListWidgetItem*>(e->data(kEntryParent).value<void*>());
}

void ShowEntry(QListWidgetItem* e, bool show) {
  e->setHidden(!show);
  Qt::ItemFlags f = e->flags();
  // Hidden entries also lose ItemIsEnabled, so they cannot be clicked or selected.
  e->setFlags(show ? (f | Qt::ItemIsEnabled) : (f & ~Qt::ItemIsEnabled));
}

// The spinner of the wait indicator.
class TSpinner : public QWidget {
 public:
  explicit TSpinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(40, 40);
    timer_.setInterval(60);
    // Each 60 ms tick turns the arc 30 degrees, a full turn in 12 ticks or 720 ms.
    connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
  }
  void Start() { timer_.start(); }
  void Stop() { timer_.stop(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(QColor(0x1f, 0x6f, 0xb2), 5, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // QPainter angles are in sixteenths of a degree. The negative start makes the 270-degree arc
    // turn clockwise as angle_ grows.
    p.drawArc(rect().adjusted(5, 5, -5, -5), -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

QPointer<TWaitFrame>& WaitFrameInstance() {
  // The QPointer turns null when the frame is deleted, so Instance(true) then builds a new one.
  static QPointer<TWaitFrame> frame;
  return frame;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TScreenStack

namespace {
// The look of the frame: dark tool bars with light icons, a light side menu and lists with
// rows large enough for a finger.
const char kStyle[] = R"(
#Header, #Footer { background: #1f4e79; border: none; }
#Header QLabel, #Footer QLabel { color: white; }
#HeaderLabel { font-size: 15pt; font-weight: bold; padding-left: 4px; }
#Header QToolButton, #Footer QToolButton { border: none; border-radius: 6px; background: transparent; }
#Header QToolButton:pressed, #Footer QToolButton:pressed { background: #2f6ea8; }
#Header QToolButton:disabled, #Footer QToolButton:disabled { background: transparent; }
#MultiView1 { background: #fafafa; border: none; border-right: 1px solid #c8c8c8; }
#ListMenu { background: #fafafa; border: none; font-size: 12pt; }
#ListMenu::item { padding-left: 10px; border-bottom: 1px solid #e4e4e4; }
#ListMenu::item:selected { background: #d6e6f5; color: black; }
#WaitPanel { background: white; border: 1px solid #9a9a9a; border-radius: 8px; }
#LMsg { font-size: 13pt; font-weight: bold; color: #1f4e79; }
QLineEdit { min-height: 40px; font-size: 12pt; }
)";
}  // namespace

TScreenStack::TScreenStack(QWidget* parent) : QStackedWidget(parent) {
  setWindowTitle("Varo UA Explorer");
  // Set on the stack, the style sheet reaches every form added to it. The selectors match the
  // object names the forms give their widgets.
  setStyleSheet(kStyle);
  resize(320, 480);
}

void TScreenStack::closeEvent(QCloseEvent* e) {
  // Closing the window ends the program the orderly way (every server closed, not saved);
  // while slow work runs, the window stays until it has ended.
  e->ignore();
  // Without a QtMainThread the program halts at once. With pending work the close is ignored, and
  // a later close is needed.
  if (QtMainThread() && QtMainThread()->PendingWork() > 0) return;
  HaltProgram();
}

TScreenStack* ScreenStack() {
  static QPointer<TScreenStack> stack;
  // The stack is made on first use without a parent, so it is a top-level window. The QPointer
  // makes a deleted stack be built again.
  if (!stack) stack = new TScreenStack();
  return stack;
}

// ---------------------------------------------------------------------------------------
// TCoreForm

TCoreForm::TCoreForm(QWidget* parent) : QWidget(parent) {
  setWindowTitle("Varo Mobile Explorer");
  resize(320, 480);
  setFocusPolicy(Qt::StrongFocus);
  // Forms made with another parent are added to the stack later by ShowNewFormImpl.
  if (auto* stack = qobject_cast<QStackedWidget*>(parent)) stack->addWidget(this);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  Header = new QFrame(this);
  Header->setObjectName("Header");
  Header->setFixedHeight(48);
  auto* hl = new QHBoxLayout(Header);
  hl->setContentsMargins(2, 2, 4, 2);
  bMasterButton = new QToolButton(Header);
  bMasterButton->setObjectName("bMasterButton");
  bMasterButton->setText("Menu");
  bMasterButton->setToolTip("Menu");
  bMasterButton->setIcon(QIcon(":/icons/menu.png"));
  bMasterButton->setIconSize(QSize(32, 32));
  bMasterButton->setFixedSize(48, 44);
  HeaderLabel = new QLabel("Caption", Header);
  HeaderLabel->setObjectName("HeaderLabel");
  HeaderLabel->setTextFormat(Qt::PlainText);  // item ids and names come from servers
  HeaderLabel->setWordWrap(false);
  hl->addWidget(bMasterButton);
  hl->addWidget(HeaderLabel, 1);
  root->addWidget(Header);

  fBody = new QWidget(this);
  auto* bl = new QHBoxLayout(fBody);
  bl->setContentsMargins(0, 0, 0, 0);
  bl->setSpacing(0);
  fContent = new QWidget(fBody);
  fContent->setObjectName("Content");
  bl->addWidget(fContent, 1);
  root->addWidget(fBody, 1);

  Footer = new QFrame(this);
  Footer->setObjectName("Footer");
  Footer->setFixedHeight(48);
  auto* fl = new QHBoxLayout(Footer);
  fl->setContentsMargins(0, 0, 0, 0);
  fl->setSpacing(2);
  bBack = new QToolButton(Footer);
  bBack->setObjectName("bBack");
  bBack->setToolTip("Back");
  bBack->setIcon(QIcon(":/icons/back.png"));
  bBack->setIconSize(QSize(32, 32));
  bBack->setFixedSize(48, 48);
  fl->addWidget(bBack);
  fFooterTools = new QWidget(Footer);
  auto* tl = new QHBoxLayout(fFooterTools);
  tl->setContentsMargins(0, 0, 0, 0);
  tl->setSpacing(2);
  tl->addStretch(1);
  fl->addWidget(fFooterTools, 1);
  bInfo = new QToolButton(Footer);
  bInfo->setObjectName("bInfo");
  bInfo->setToolTip("Info");
  bInfo->setIcon(QIcon(":/icons/info.png"));
  bInfo->setIconSize(QSize(32, 32));
  bInfo->setFixedSize(48, 44);
  fl->addWidget(bInfo);
  root->addWidget(Footer);

  // The side menu, a drawer over the screen until the screen is wide enough to dock it.
  fShade = new QWidget(this);
  fShade->setObjectName("MenuShade");
  fShade->setAutoFillBackground(true);
  QPalette shade = fShade->palette();
  shade.setColor(QPalette::Window, QColor(0, 0, 0, 102));  // shadow opacity 0.4
  fShade->setPalette(shade);
  fShade->hide();
  fShade->installEventFilter(this);

  MultiView1 = new QFrame(this);
  MultiView1->setObjectName("MultiView1");
  MultiView1->setFrameShape(QFrame::StyledPanel);
  MultiView1->setAutoFillBackground(true);
  MultiView1->setFixedWidth(kMenuWidth);
  auto* ml = new QVBoxLayout(MultiView1);
  ml->setContentsMargins(0, 0, 0, 0);
  ml->setSpacing(0);
  MenuCaption = new QLabel("Menu", MultiView1);
  MenuCaption->setObjectName("MenuCaption");
  MenuCaption->setFixedHeight(48);
  MenuCaption->hide();  // ListBoxHeader1 stays hidden
  ml->addWidget(MenuCaption);
  ListMenu = new QListWidget(MultiView1);
  ListMenu->setObjectName("ListMenu");
  ListMenu->setFocusPolicy(Qt::NoFocus);
  ListMenu->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  ListMenu->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QScroller::grabGesture(ListMenu->viewport(), QScroller::LeftMouseButtonGesture);
  ml->addWidget(ListMenu);
  // AddPopup clears the list and sets ListItemBack to null, so after that the form's own actions
  // handle going back.
  ListItemBack = AddEntry("Back", nullptr, nullptr, false);
  ListItemBack->setSizeHint(QSize(kMenuWidth, 44));
  MultiView1->hide();
  fSlide = new QPropertyAnimation(MultiView1, "pos", this);

  connect(bMasterButton, &QToolButton::clicked, this, [this] { MenuShown() ? HideMenuNow() : ShowMenu(); });
  connect(bBack, &QToolButton::clicked, this, [this] { bBackClick(); });
  connect(bInfo, &QToolButton::clicked, this, [this] { bInfoClick(); });
  connect(ListMenu, &QListWidget::itemClicked, this, [this](QListWidgetItem* e) { EntryClicked(e); });
  connect(QGuiApplication::inputMethod(), &QInputMethod::visibleChanged, this,
          [this] { fKeyboardVisible = QGuiApplication::inputMethod()->isVisible(); });
}

TCoreForm::~TCoreForm() = default;

// Content() can carry one layout only, so this is for forms that set none of their own. It returns
// the layout inside the scrollable box, where the caller adds its widgets.
QVBoxLayout* TCoreForm::AddScrollBox() {
  auto* scroll = new QScrollArea(Content());
  scroll->setObjectName("VertScrollBox1");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  QScroller::grabGesture(scroll->viewport(), QScroller::TouchGesture);
  auto* box = new QWidget(scroll);
  auto* l = new QVBoxLayout(box);
  scroll->setWidget(box);
  auto* cl = new QVBoxLayout(Content());
  cl->setContentsMargins(0, 0, 0, 0);
  cl->addWidget(scroll);
  return l;
}

QToolButton* TCoreForm::AddFooterButton(const QString& aIcon, const QString& aToolTip) {
  auto* b = new QToolButton(fFooterTools);
  // The icon is looked up as :/icons/<aIcon>.png. Buttons are added after the stretch, so they
  // line up on the right.
  b->setIcon(QIcon(":/icons/" + aIcon + ".png"));
  b->setIconSize(QSize(32, 32));
  b->setToolTip(aToolTip);
  b->setFixedSize(48, 44);
  fFooterTools->layout()->addWidget(b);
  return b;
}

void TCoreForm::AddFooterWidget(QWidget* aWidget) {
  auto* l = static_cast<QHBoxLayout*>(fFooterTools->layout());
  aWidget->setParent(fFooterTools);
  // Inserted at 0, before the stretch, so the widget sits on the left, where the chart form's
  // "Last update" line goes.
  l->insertWidget(0, aWidget);
}

void TCoreForm::ShowNewFormImpl(TCoreForm* aForm, const TNotifyEvent& aOnOk) {
  if (!aForm) throw EVaroError("ERROR form instance is NIL");
  // The callback is stored on the calling form. BackToParentForm of the shown form later reads it
  // as ParentForm->fOnOk.
  fOnOk = aOnOk;
  if (aForm == this) return;
  // Going back to the parent must not make the parent point at its child, which would leave a loop
  // of parents.
  if (aForm != ParentForm) aForm->ParentForm = this;
  QStackedWidget* stack = ScreenStack();
  if (aForm->parentWidget() != stack) stack->addWidget(aForm);
  stack->setCurrentWidget(aForm);
  aForm->setFocus();
}

void TCoreForm::BackToParentForm(bool Ok) {
  HideMenuNow();
  ListMenu->clearSelection();
  if (!ParentForm) return;
  if (Ok && ParentForm->fOnOk) {
    // The callback is copied before the call because it may show another form, which replaces the
    // parent's fOnOk.
    TNotifyEvent onOk = ParentForm->fOnOk;
    onOk(this);
  }
  // Called on this form, so this form's own fOnOk is reset to null. ParentForm is unchanged,
  // because the target already is the parent.
  ShowNewFormImpl(ParentForm, nullptr);
}

QListWidgetItem* TCoreForm::AddEntry(const QString& aText, QAction* aAction, QListWidgetItem* aParent,
                                     bool aMore) {
  auto* e = new QListWidgetItem(aText, ListMenu);
  e->setSizeHint(QSize(kMenuWidth, 38));
  e->setData(kEntryAction, QVariant::fromValue(static_cast<void*>(aAction)));
  e->setData(kEntryParent, QVariant::fromValue(static_cast<void*>(aParent)));
  e->setData(kEntryMore, aMore);
  if (aMore) e->setIcon(QIcon(":/icons/more.png"));
  return e;
}

// A repeated name returns at once, so a menu changed under the same name is not rebuilt. Updates
// are paused while the list is rebuilt.
void TCoreForm::AddPopup(const QString& MenuName, QMenu* Popup) {
  if (MenuName == fMenuName) return;
  fMenuName = MenuName;
  ListMenu->setUpdatesEnabled(false);
  MenuCaption->setText(MenuName);
  ListMenu->clear();
  ListItemBack = nullptr;
  // Nested submenus are flattened, and every entry at any depth points to the same top-level
  // entry. For example, File > Open and File > Recent > A all get File as parent. They start
  // hidden and, unlike the top level, include invisible actions.
  std::function<void(QMenu*, QListWidgetItem*)> addSubs = [&](QMenu* m, QListWidgetItem* top) {
    for (QAction* a : m->actions()) {
      if (a->isSeparator()) continue;
      QListWidgetItem* e = AddEntry(MenuText(a), a, top, a->menu() != nullptr);
      ShowEntry(e, false);
      if (a->menu()) addSubs(a->menu(), top);
    }
  };
  for (QAction* a : Popup->actions()) {
    if (a->isSeparator() || !a->isVisible()) continue;
    QListWidgetItem* e = AddEntry(MenuText(a), a, nullptr, a->menu() != nullptr);
    ShowEntry(e, true);
    if (a->menu()) addSubs(a->menu(), e);
  }
  ListMenu->setUpdatesEnabled(true);
}

void TCoreForm::ShowMenuItem(QAction* MenuItem, bool Show) {
  // Only the first entry with that action is changed. Without a match, nothing happens.
  for (int i = 0; i < ListMenu->count(); ++i) {
    QListWidgetItem* e = ListMenu->item(i);
    if (EntryAction(e) == MenuItem) {
      ShowEntry(e, Show);
      return;
    }
  }
}

void TCoreForm::EntryClicked(QListWidgetItem* aEntry) {
  if (aEntry == ListItemBack) {
    ListItemBackClick();
    return;
  }
  QAction* a = EntryAction(aEntry);
  const bool more = aEntry->data(kEntryMore).toBool();
  // A leaf entry named "Back" inside a submenu does not trigger its action. It leads back to the
  // top-level list below.
  const bool subBack = a && EntryParent(aEntry) && !a->menu() && MenuText(a) == "Back";
  if (a && !more && !subBack) {
    HideMenuNow();
    ListMenu->clearSelection();
    a->trigger();
    return;
  }
  for (int i = 0; i < ListMenu->count(); ++i) {
    QListWidgetItem* e = ListMenu->item(i);
    // A "more" entry shows only the entries whose parent it is. Any other entry here shows only
    // the top-level entries again.
    ShowEntry(e, more ? EntryParent(e) == aEntry : EntryParent(e) == nullptr);
  }
  ListMenu->clearSelection();
}

bool TCoreForm::MenuShown() const {
  // A docked menu is visible too, so it counts as shown.
  return MultiView1->isVisible();
}

void TCoreForm::ShowMenu() {
  if (fDocked || MenuShown()) return;
  LayoutMenu();
  // The shade covers the whole form and the menu is raised above it. The menu then slides from
  // -kMenuWidth to 0 over fSlideMs.
  fShade->setGeometry(rect());
  fShade->show();
  fShade->raise();
  MultiView1->show();
  MultiView1->raise();
  fSlide->stop();
  fSlide->setDuration(fSlideMs);
  fSlide->setStartValue(QPoint(-kMenuWidth, 0));
  fSlide->setEndValue(QPoint(0, 0));
  fSlide->start();
}

void TCoreForm::FinishSlide() {
  // Jumps a running slide to its end position at once.
  if (fSlide->state() == QAbstractAnimation::Running) fSlide->setCurrentTime(fSlide->duration());
}

void TCoreForm::HideMenuNow() {
  // A docked menu stays.
  if (fDocked) return;
  fSlide->stop();
  MultiView1->hide();
  fShade->hide();
}

void TCoreForm::LayoutMenu() {
  auto* bl = static_cast<QHBoxLayout*>(fBody->layout());
  if (fDocked) {
    fSlide->stop();
    fShade->hide();
    if (bl->indexOf(MultiView1) < 0) bl->insertWidget(0, MultiView1);
    // setFixedHeight(QWIDGETSIZE_MAX) clears the drawer's fixed height, and the minimum of 0 then
    // lets the layout size it freely.
    MultiView1->setFixedHeight(QWIDGETSIZE_MAX);
    MultiView1->setMinimumHeight(0);
    MultiView1->show();
    bMasterButton->hide();
  } else {
    // An open drawer is visible but not in the layout. It keeps its shade, resized to cover the
    // new form size.
    const bool wasShown = MultiView1->isVisible() && bl->indexOf(MultiView1) < 0;
    if (bl->indexOf(MultiView1) >= 0) {
      bl->removeWidget(MultiView1);
      MultiView1->hide();
    }
    MultiView1->setGeometry(0, 0, kMenuWidth, height());
    MultiView1->setFixedHeight(height());
    if (wasShown) {
      fShade->setGeometry(rect());
      MultiView1->raise();
    }
    bMasterButton->show();
  }
}

void TCoreForm::FormResize() {
  // The menu docks only when the form is wider than kDockWidth.
  fDocked = width() > kDockWidth;
  LayoutMenu();
}

void TCoreForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  FormResize();
  // Keeps the wait overlay over the whole form when it belongs to this form.
  if (TWaitFrame* w = TWaitFrame::Instance(false); w && w->parentWidget() == this) w->setGeometry(rect());
}

bool TCoreForm::eventFilter(QObject* o, QEvent* e) {
  // A tap on the shade beside the drawer closes it.
  if (o == fShade && e->type() == QEvent::MouseButtonPress) {
    HideMenuNow();
    return true;
  }
  return QWidget::eventFilter(o, e);
}

void TCoreForm::closeEvent(QCloseEvent* e) {
  // Closing a form goes back to its parent instead.
  e->ignore();
  BackToParentForm(false);
}

void TCoreForm::keyPressEvent(QKeyEvent* e) {
  const int key = e->key();
  if (key == Qt::Key_Escape || key == Qt::Key_Back) {
    if (fKeyboardVisible) {
      e->ignore();  // the platform closes the on-screen keyboard
      return;
    }
    if (MenuShown() && !fDocked) {
      HideMenuNow();
    } else {
      // IfYes opens its question without blocking, so BackToParentForm still runs. On a top-level
      // form, with no ParentForm, that only hides the menu.
      if (!ParentForm) IfYes("Exit Program ?", [] { HaltProgram(); });
      BackToParentForm(false);
    }
    e->accept();
    return;
  }
  if (key == Qt::Key_Menu) {
    MenuShown() ? HideMenuNow() : ShowMenu();
    return;
  }
  QWidget::keyPressEvent(e);
}

void TCoreForm::bBackClick() {
  BackToParentForm(false);
}

void TCoreForm::ListItemBackClick() {
  BackToParentForm(false);
}

void TCoreForm::bInfoClick() {
  ShowMessage(
      "Varo Mobile Explorer\nCopyright (c) 2026 the Varo UA Explorer developers\n"
      "https://varo-ua.example.org");
}

void TCoreForm::_WaitFor(const QString& Info, std::function<void()> Proc,
                         std::function<void(const std::string&)> aAfter) {
  TWaitFrame::RunWaitDlg(this, Info, std::move(Proc), std::move(aAfter));
}

void TCoreForm::ShowWaitForm(const QString& Info) {
  TWaitFrame* w = TWaitFrame::Instance(true);
  w->SetMessage(Info);
  w->ShowWait(this);
  // repaint paints at once, not at the next turn of the event loop.
  w->repaint();
}

void TCoreForm::HideWaitForm() {
  if (TWaitFrame* w = TWaitFrame::Instance(false)) {
    // The frame stays while background work is pending.
    if (!QtMainThread() || QtMainThread()->PendingWork() == 0) w->HideWait();
  }
}

// ---------------------------------------------------------------------------------------
// TWaitFrame

TWaitFrame::TWaitFrame(QWidget* parent) : QWidget(parent) {
  setObjectName("WaitFrame");
  setAttribute(Qt::WA_NoSystemBackground);
  WaitPanel = new QFrame(this);
  WaitPanel->setObjectName("WaitPanel");
  // ShowWait centers this 239 by 94 panel on the form.
  WaitPanel->setFixedSize(239, 94);
  WaitPanel->setAutoFillBackground(true);
  static_cast<QFrame*>(WaitPanel)->setFrameShape(QFrame::StyledPanel);
  auto* l = new QHBoxLayout(WaitPanel);
  AniIndicator1 = new TSpinner(WaitPanel);
  AniIndicator1->setObjectName("AniIndicator1");
  LMsg = new QLabel("Processing...", WaitPanel);
  LMsg->setObjectName("LMsg");
  LMsg->setWordWrap(true);
  l->addWidget(AniIndicator1);
  l->addWidget(LMsg, 1);
  FMessage = "Processing...";
  hide();
}

TWaitFrame* TWaitFrame::Instance(bool aCreate) {
  QPointer<TWaitFrame>& f = WaitFrameInstance();
  // The first frame is made on the screen stack. ShowWait then moves it to the form it covers.
  if (!f && aCreate) f = new TWaitFrame(ScreenStack());
  return f;
}

void TWaitFrame::SetMessage(const QString& aText) {
  FMessage = aText;
  LMsg->setText(aText);
}

void TWaitFrame::ShowWait(TCoreForm* Parent) {
  if (parentWidget() != Parent) {
    const bool shown = fShown;
    // A frame shown over another form is hidden first, which enables that form's widgets again and
    // removes the filter. setParent hides the widget, so fShown is reset.
    if (shown) HideWait();
    setParent(Parent);
    fShown = false;
  }
  setGeometry(Parent->rect());
  // On a 320 by 480 form the panel lands at 40, 193.
  WaitPanel->move((width() - WaitPanel->width()) / 2, (height() - WaitPanel->height()) / 2);
  raise();
  if (fShown) return;
  fShown = true;
  show();
  static_cast<TSpinner*>(AniIndicator1)->Start();
  for (QObject* o : Parent->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    // Only the form's direct child widgets that are still enabled are disabled and recorded.
    // HideWait therefore leaves widgets that were already disabled as they were.
    if (!w || w == this || !w->isEnabled()) continue;
    w->setEnabled(false);
    fDisabled.append(w);
  }
  // The filter is installed on the application, so it sees the input meant for every window.
  qApp->installEventFilter(this);
}

void TWaitFrame::HideWait() {
  if (!fShown) return;
  fShown = false;
  hide();
  static_cast<TSpinner*>(AniIndicator1)->Stop();
  qApp->removeEventFilter(this);
  for (const QPointer<QWidget>& w : fDisabled) {
    // The QPointer skips widgets deleted while waiting.
    if (w) w->setEnabled(true);
  }
  fDisabled.clear();
}

bool TWaitFrame::eventFilter(QObject* o, QEvent* e) {
  // While the indicator shows, the user's input reaches no screen.
  switch (e->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::Gesture:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride: {
      auto* w = qobject_cast<QWidget*>(o);
      // Dialogs stay usable: message boxes (a failed connect) and the questions a connect
      // asks while it waits (a server certificate).
      if (w && qobject_cast<QDialog*>(w->window())) return false;
      return true;
    }
    default:
      // Events other than input pass on unchanged.
      return QWidget::eventFilter(o, e);
  }
}

void TWaitFrame::RunWaitDlg(TCoreForm* Parent, const QString& Info, std::function<void()> Proc,
                            std::function<void(const std::string&)> aAfter) {
  TWaitFrame* w = Instance(true);
  w->SetMessage(Info);
  w->ShowWait(Parent);
  // A null Proc is replaced by one that does nothing, so the completion still hides the frame and
  // runs aAfter.
  if (!Proc) Proc = [] {};
  QPointer<TWaitFrame> frame = w;
  QtMainThread()->RunInBackground(std::move(Proc),
                                  [frame, after = std::move(aAfter)](const std::string& error) {
                                    // The frame is hidden only when no other background work is
                                    // pending. If it was deleted meanwhile, the QPointer is null
                                    // and the hide is skipped. A non-empty error is shown before
                                    // aAfter receives it.
                                    if (frame && QtMainThread()->PendingWork() == 0) frame->HideWait();
                                    if (!error.empty()) ShowMessage(QString::fromStdString(error));
                                    if (after) after(error);
                                  });
}

// ---------------------------------------------------------------------------------------
// Message boxes and platform functions

QStringList& ShownMessages() {
  // Every text passed to ShowMessage or IfYes is appended. Nothing here clears it.
  static QStringList shown;
  return shown;
}

QString PlainToolTip(const QString& aText) {
  // Empty text stays empty. Other text becomes rich text that shows the characters as typed.
  return aText.isEmpty() ? aText : Qt::convertFromPlainText(aText, Qt::WhiteSpaceNormal);
}

void ShowMessage(const QString& Text) {
  ShownMessages().append(Text);
  auto* box =
      new QMessageBox(QMessageBox::Information, "Varo UA Explorer", Text, QMessageBox::Ok, ScreenStack());
  box->setTextFormat(Qt::PlainText);
  box->setObjectName("MessageBox");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  // open does not block. The box is window-modal to the stack and deletes itself when closed.
  box->open();
}

void IfYes(const QString& Text, std::function<void()> YesAction) {
  ShownMessages().append(Text);
  auto* box = new QMessageBox(QMessageBox::Information, "Varo UA Explorer", Text,
                              QMessageBox::Yes | QMessageBox::No, ScreenStack());
  box->setTextFormat(Qt::PlainText);
  box->setObjectName("QuestionBox");
  box->setDefaultButton(QMessageBox::Yes);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  QObject::connect(box, &QMessageBox::finished, box, [box, action = std::move(YesAction)](int) {
    // The action runs only for Yes. A box closed any other way runs nothing.
    if (box->standardButton(box->clickedButton()) == QMessageBox::Yes && action) action();
  });
  box->open();
}

void ShellOpen(const QString& Target) {
  // fromUserInput turns a local path or a bare host name into a URL.
  QDesktopServices::openUrl(QUrl::fromUserInput(Target));
}

bool DeleteDataFile(const QString& FileName) {
  // False when the file is missing or cannot be removed.
  return QFile::remove(FileName);
}

void SetHaltHandler(std::function<void()> aHandler) {
  HaltHandler() = std::move(aHandler);
}

void HaltProgram() {
  // An installed handler replaces the plain quit of the event loop.
  if (HaltHandler()) {
    HaltHandler()();
  } else {
    QCoreApplication::quit();
  }
}

QPixmap LoadResourceBitmap(const QString& Name) {
  QPixmap p(":/icons/" + Name + ".png");
  // Looks up :/icons/<Name>.png and raises when the resource is missing.
  if (p.isNull()) throw EVaroError("BMP " + Name.toStdString() + " not found in recource file");
  return p;
}

}  // namespace varo::app
