// SPDX-License-Identifier: GPL-3.0-or-later
// The chart screen: one item's values over their time stamps, a bounded window of the
// newest points; the points can be saved as CSV and the chart as PNG.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QPointF>
#include <QString>
#include <algorithm>

#include "app/core_form.h"
#include "app/server_data.h"

QT_BEGIN_NAMESPACE
class QChart;
class QChartView;
class QLineSeries;
class QDateTimeAxis;
class QValueAxis;
QT_END_NAMESPACE

namespace varo::app {

class TChartForm : public TCoreForm {
  Q_OBJECT
 public:
  // The newest points the series keeps.
  static constexpr int kMaxPoints = 10000;

  explicit TChartForm(QWidget* parent);

  // Charts Item of OPCServer (the series is cleared when it is another item).
  void ShowChartValues(TOPCDAServer* OPCServer, core::TVaroItem* Item);
  // Appends Item's value at its time stamp when Item is the charted item. Booleans chart as
  // 0 and 1, numeric strings as their number; any other value that is no number shows
  // "convert error!" and ends the charting.
  void AddValue(core::TVaroItem* Item);
  // Clears the series and stops charting.
  void Clear();
  core::TVaroItem* OPCItem() const { return fItem; }
  int PointCount() const;
  // The window of points kept (kMaxPoints unless set).
  int MaxPoints() const { return fMaxPoints; }
  void SetMaxPoints(int aMax) { fMaxPoints = std::max(1, aMax); }

  // The points as CSV ("Time;Value" header, ISO 8601 UTC times, C-locale numbers); the
  // chart as PNG. Both replace the file atomically; false when it cannot be written.
  bool SaveCSV(const QString& aFile) const;
  bool SavePNG(const QString& aFile);
  QString PointsAsCSV() const;

  void MenuClearClick();
  void MenuGridClick();
  void MenuSaveCSVClick();
  void MenuSavePNGClick();

  core::TVaroItem* fItem = nullptr;
  TOPCDAServer* fServer = nullptr;

  QChartView* ChartView;
  QChart* Chart;
  QLineSeries* Series1;
  QDateTimeAxis* AxisX;
  QValueAxis* AxisY;
  QLabel* InfoLabel;
  QMenu* PopupMenu1;
  QAction* MenuClear;
  QAction* MenuGrid;
  QAction* MenuSaveCSV;
  QAction* MenuSavePNG;
  QAction* MenuItem1;

 private:
  void ClearSeries();
  // Sets the axes' ranges to the points' extremes (looked for again with aRescan).
  void FitAxes(bool aRescan);

  QPointF fMin, fMax;  // the extremes of the points
  int fMaxPoints = kMaxPoints;
};

// The number a value charts as; raises when it is none (Null, arrays, text that is no
// number).
double ChartNumber(const Variant& aValue);

}  // namespace varo::app
