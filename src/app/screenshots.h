// SPDX-License-Identifier: GPL-3.0-or-later
// varo-explorer --screenshots DIR: every screen rendered to a PNG file.
#pragma once

#include <QString>

namespace varo::app {

// Renders the screens (created with CreateScreens) into aDir; returns the process exit code.
int WriteScreenshots(const QString& aDir);

}  // namespace varo::app
