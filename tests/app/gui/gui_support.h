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

namespace varo::test::gui {

// Spins the event loop until aDone holds or aMs pass; true when it held.
inline bool WaitUntil(const std::function<bool()>& aDone, int aMs = 30000) {
  return QTest::qWaitFor(aDone, aMs);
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
