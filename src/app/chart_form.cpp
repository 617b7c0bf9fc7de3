// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/chart_form.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineSeries>
#include <QLocale>
#include <QSaveFile>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "platform/datetime.h"
#include "platform/error.h"
#include "platform/strings.h"

namespace varo::app {

using core::TVaroItem;

double ChartNumber(const Variant& aValue) {
  if (aValue.isArray() || aValue.isNull()) throw EVaroError("not a number");
  if (aValue.type() == VT_BOOL) return aValue.rawBool() ? 1.0 : 0.0;
  if (aValue.type() == VT_BSTR) {
    // A numeric string charts as its number (period or the user's decimal separator).
    const QString t = QString::fromStdString(aValue.rawString()).trimmed();
    bool ok = false;
    // The C locale is tried first, so "2.5" reads the same under any user locale. Only when that
    // fails is the user's locale tried, so "2,5" becomes 2.5 where the comma is the decimal
    // separator.
    double d = QLocale::c().toDouble(t, &ok);
    if (!ok) d = QLocale().toDouble(t, &ok);
    // A string that parses to NaN or an infinity is refused like text, so no non-finite y ever
    // reaches the series or the axis ranges.
    if (!ok || !std::isfinite(d)) throw EVaroError("not a number");
    return d;
  }
  const double d = aValue.toDouble();
  if (!std::isfinite(d)) throw EVaroError("not a number");
  return d;
}

TChartForm::TChartForm(QWidget* parent) : TCoreForm(parent) {
  setWindowTitle("Item Chart");
  HeaderLabel->setText("Item Values");

  Series1 = new QLineSeries();
  Series1->setName("ItemSerie");
  QPen pen(QColor(0x21, 0x8B, 0xB3));
  pen.setWidth(2);
  Series1->setPen(pen);

  Chart = new QChart();
  Chart->addSeries(Series1);
  Chart->legend()->hide();
  Chart->setTitle(QString());
  Chart->setMargins(QMargins(2, 2, 2, 2));
  Chart->setAnimationOptions(QChart::NoAnimation);
  Chart->setBackgroundRoundness(0);
  Chart->setBackgroundBrush(QColor(0x1f, 0x2a, 0x38));

  AxisX = new QDateTimeAxis();
  AxisX->setFormat("HH:mm:ss");
  AxisX->setTickCount(4);
  AxisY = new QValueAxis();
  AxisY->setLabelFormat("%g");
  for (QAbstractAxis* a : {static_cast<QAbstractAxis*>(AxisX), static_cast<QAbstractAxis*>(AxisY)}) {
    a->setLabelsColor(Qt::white);
    a->setLinePenColor(Qt::white);
    a->setGridLineVisible(false);
  }
  // The axes are added to the chart before the series is attached to them, the order Qt Charts
  // needs for the attachment to take effect.
  Chart->addAxis(AxisX, Qt::AlignBottom);
  Chart->addAxis(AxisY, Qt::AlignLeft);
  Series1->attachAxis(AxisX);
  Series1->attachAxis(AxisY);

  ChartView = new QChartView(Chart, Content());
  ChartView->setObjectName("Chart");
  ChartView->setRenderHint(QPainter::Antialiasing);
  // A rubber-band zoom lasts only until the next AddValue, because FitAxes sets both ranges again
  // for every new point.
  ChartView->setRubberBand(QChartView::RectangleRubberBand);
  ChartView->setMinimumSize(100, 100);
  // A long item id must not widen the screen.
  HeaderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* l = new QVBoxLayout(Content());
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(ChartView);

  auto* info = new QWidget();
  auto* il = new QHBoxLayout(info);
  il->setContentsMargins(4, 0, 4, 0);
  auto* last = new QLabel("Last update:", info);
  InfoLabel = new QLabel("unknown", info);
  InfoLabel->setObjectName("InfoLabel");
  il->addWidget(last);
  il->addWidget(InfoLabel);
  AddFooterWidget(info);

  PopupMenu1 = new QMenu(this);
  MenuClear = PopupMenu1->addAction("Clear");
  MenuGrid = PopupMenu1->addAction("Show && Hide Grid");
  MenuSaveCSV = PopupMenu1->addAction("Save Values (CSV)");
  MenuSavePNG = PopupMenu1->addAction("Save Chart (PNG)");
  MenuItem1 = PopupMenu1->addAction("Back");
  // Hidden, so AddPopup leaves this action out of the side menu, which lists only visible actions.
  MenuItem1->setVisible(false);
  connect(MenuClear, &QAction::triggered, this, [this] { MenuClearClick(); });
  connect(MenuGrid, &QAction::triggered, this, [this] { MenuGridClick(); });
  connect(MenuSaveCSV, &QAction::triggered, this, [this] { MenuSaveCSVClick(); });
  connect(MenuSavePNG, &QAction::triggered, this, [this] { MenuSavePNGClick(); });
  connect(MenuItem1, &QAction::triggered, this, [this] { BackToParentForm(false); });
  AddPopup("Item Chart", PopupMenu1);
  // Gives the empty chart a range of the last 60 seconds on x and 0 to 1 on y.
  ClearSeries();
}

int TChartForm::PointCount() const {
  return static_cast<int>(Series1->count());
}

// fMin and fMax are left as they are. The next AddValue sees a count of 1 and rescans, so stale
// extremes never mix with new points.
void TChartForm::ClearSeries() {
  Series1->clear();
  const QDateTime now = QDateTime::currentDateTime();
  AxisX->setRange(now.addSecs(-60), now);
  AxisY->setRange(0, 1);
}

void TChartForm::ShowChartValues(TOPCDAServer* OPCServer, TVaroItem* Item) {
  fServer = OPCServer;
  // Showing the same item again keeps its points, and the server pointer is replaced either way.
  if (Item != fItem) ClearSeries();
  fItem = Item;
  HeaderLabel->setText(Item ? QString::fromStdString(Item->ItemID) : QString("unknown"));
}

// An empty series leaves the axes untouched. The x span is at least 1000 ms: a single point at t
// gives the range t-1000 to t. The y range gets 5% of its span on each side. A flat line gets the
// larger of 1 and 5% of its value: y=50 gives 47.5 to 52.5, and y=0 gives -1 to 1.
// applyNiceNumbers may then widen it to round ticks.
void TChartForm::FitAxes(bool aRescan) {
  if (Series1->count() == 0) return;
  if (aRescan) {
    const QList<QPointF> pts = Series1->points();
    fMin = fMax = pts.front();
    for (const QPointF& p : pts) {
      fMin = QPointF(std::min(fMin.x(), p.x()), std::min(fMin.y(), p.y()));
      fMax = QPointF(std::max(fMax.x(), p.x()), std::max(fMax.y(), p.y()));
    }
  }
  double x0 = fMin.x();
  const double x1 = fMax.x();
  const double y0 = fMin.y(), y1 = fMax.y();
  if (x1 - x0 < 1000) x0 = x1 - 1000;
  const double pad = y1 > y0 ? (y1 - y0) * 0.05 : std::max(1.0, std::fabs(y0) * 0.05);
  AxisX->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x0)),
                  QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x1)));
  AxisY->setRange(y0 - pad, y1 + pad);
  AxisY->applyNiceNumbers();
}

void TChartForm::AddValue(TVaroItem* Item) {
  // Values of any item but the charted one are ignored, including all values after a convert error
  // has set fItem to null.
  if (!Item || Item != fItem) return;
  try {
    const double y = ChartNumber(Item->Value);
    // The x value is the value's time stamp; without one, the time it arrived.
    const TDateTime ts = Item->TimeStamp;
    // Without a server the time stamp is converted as coUA.
    const core::tVaroConnectionType protocol = fServer ? fServer->Protocol() : core::coUA;
    // A time stamp of 1.0 or less counts as missing, and the arrival time is used instead.
    const qint64 ms = ts > 1.0 ? core::ServerTimeToUnixMs(ts, protocol) : QDateTime::currentMSecsSinceEpoch();
    const QPointF p(static_cast<qreal>(ms), y);
    Series1->append(p);
    // For the first point the extremes are taken from it alone by the rescan, not merged with
    // values left over from before a clear.
    bool rescan = PointCount() == 1;
    if (!rescan) {
      fMin = QPointF(std::min(fMin.x(), p.x()), std::min(fMin.y(), p.y()));
      fMax = QPointF(std::max(fMax.x(), p.x()), std::max(fMax.y(), p.y()));
    }
    // A bounded window of the newest points, visible or not; the extremes are looked for
    // again only when a point that held one goes.
    const int excess = PointCount() - fMaxPoints;
    if (excess > 0) {
      for (int i = 0; i < excess && !rescan; ++i) {
        const QPointF old = Series1->at(i);
        // A dropped point forces a rescan if it was the earliest or sat on the lowest or highest
        // y. The loop stops at the first such point.
        rescan = old.x() <= fMin.x() || old.y() <= fMin.y() || old.y() >= fMax.y();
      }
      Series1->removePoints(0, excess);
    }
    FitAxes(rescan);
    InfoLabel->setText(QString::number(PointCount()) + "/ " +
                       QLocale().toString(QTime::currentTime(), QLocale::ShortFormat));
  } catch (const std::exception&) {
    InfoLabel->setText("convert error!");
    fItem = nullptr;
    ClearSeries();
  }
}

void TChartForm::Clear() {
  ClearSeries();
  fItem = nullptr;
}

// Unlike Clear, fItem stays set, so charting goes on with the next value.
void TChartForm::MenuClearClick() {
  ClearSeries();
}

void TChartForm::MenuGridClick() {
  // Both axes are switched by the X axis's state, so they stay in step, as the constructor hides
  // both grids.
  const bool show = !AxisX->isGridLineVisible();
  AxisX->setGridLineVisible(show);
  AxisY->setGridLineVisible(show);
}

QString TChartForm::PointsAsCSV() const {
  QString out = "Time;Value\n";
  for (const QPointF& p : Series1->points()) {
    // 17 significant digits give back the exact double, so 0.1 is written as 0.10000000000000001.
    out += QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(p.x()), Qt::UTC).toString(Qt::ISODateWithMs) +
           ';' + QString::number(p.y(), 'g', 17) + '\n';
  }
  return out;
}

namespace {
// QSaveFile writes to a temporary file and only commit replaces aFile. On a failed open or a short
// write the target is left untouched.
bool WriteAtomically(const QString& aFile, const QByteArray& aData) {
  QSaveFile f(aFile);
  if (!f.open(QIODevice::WriteOnly)) return false;
  if (f.write(aData) != aData.size()) {
    f.cancelWriting();
    return false;
  }
  return f.commit();
}
}  // namespace

bool TChartForm::SaveCSV(const QString& aFile) const {
  return WriteAtomically(aFile, PointsAsCSV().toUtf8());
}

bool TChartForm::SavePNG(const QString& aFile) {
  QSaveFile f(aFile);
  if (!f.open(QIODevice::WriteOnly)) return false;
  // The view's current rendering is grabbed, so a zoomed chart is saved as zoomed.
  if (!ChartView->grab().save(&f, "PNG")) {
    f.cancelWriting();
    return false;
  }
  return f.commit();
}

void TChartForm::MenuSaveCSVClick() {
  const QString file = QFileDialog::getSaveFileName(this, "Save Values", "chart.csv", "CSV (*.csv)");
  // An empty name means the dialog was cancelled.
  if (file.isEmpty()) return;
  if (!SaveCSV(file)) ShowMessage("Cannot write " + file);
}

void TChartForm::MenuSavePNGClick() {
  const QString file = QFileDialog::getSaveFileName(this, "Save Chart", "chart.png", "PNG (*.png)");
  if (file.isEmpty()) return;
  if (!SavePNG(file)) ShowMessage("Cannot write " + file);
}

}  // namespace varo::app
