// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers of the explorer's GUI tests: the message boxes and questions the screens show, and
// waiting on the event loop.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <functional>
#include <memory>
#include <string>

#include "app/core_form.h"
#include "app/qt_main_thread.h"
#include "app/server_trust.h"

namespace varo::test::gui {

// Spins the event loop until aDone holds or aMs pass; true when it held.
inline bool WaitUntil(const std::function<bool()>& aDone, int aMs = 30000) {
  return QTest::qWaitFor(aDone, aMs);
}

// Whether the wait indicator is shown.
inline bool WaitIndicatorShown() {
  varo::app::TWaitFrame* w = varo::app::TWaitFrame::Instance(false);
  return w && w->Waiting();
}

// No background work is pending and the wait indicator is hidden.
inline bool Idle() {
  varo::app::TQtMainThread* main = varo::app::QtMainThread();
  return !WaitIndicatorShown() && !(main && main->PendingWork() > 0);
}

// The visible server-certificate question, or null.
inline varo::app::TTrustDialog* VisibleTrustDialog() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<varo::app::TTrustDialog*>(w); d && d->isVisible()) return d;
  }
  return nullptr;
}

// The visible message box or question, or null.
inline QMessageBox* VisibleBox() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  }
  return nullptr;
}

// Waits for a box, then presses aButton on it; returns its text ("" when none came).
inline QString Answer(QMessageBox::StandardButton aButton, int aMs = 30000) {
  QMessageBox* box = nullptr;
  WaitUntil([&] { return (box = VisibleBox()) != nullptr; }, aMs);
  if (!box) return {};
  const QString text = box->text();
  QAbstractButton* b = box->button(aButton);
  if (!b) return text + " [no such button]";
  QTest::mouseClick(b, Qt::LeftButton);
  WaitUntil([&] { return VisibleBox() != box; }, 5000);
  return text;
}

// Closes every box that is still open (between tests).
inline void CloseBoxes() {
  while (QMessageBox* box = VisibleBox()) {
    box->done(QMessageBox::No);
    QApplication::processEvents();
  }
}

}  // namespace varo::test::gui
