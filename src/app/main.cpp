// SPDX-License-Identifier: GPL-3.0-or-later
// varo-explorer: the Varo UA Mobile Explorer.
#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return 0;
}
