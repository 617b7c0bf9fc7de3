// SPDX-License-Identifier: GPL-3.0-or-later
// The about screen: the product notice, a description, short introductions to OPC UA and
// OPC XML-DA, the licences of the libraries used, and links.
#pragma once

#include <QListWidget>
#include <QTabWidget>

#include "app/core_form.h"

namespace varo::app {

class TAboutForm : public TCoreForm {
  Q_OBJECT
 public:
  explicit TAboutForm(QWidget* parent);

  QTabWidget* TabControl1;
  QListWidget* ListLinks;
};

}  // namespace varo::app
