// SPDX-License-Identifier: GPL-3.0-or-later
// The groups screen under load, on the offscreen platform: one group with the demo server's
// load variables ns=1;s=Demo.Load.0 .. N-1 (10,000 by default), which all change every
// second, shown in the item grid for --seconds (20 by default). Measured:
//   - the main thread's busy time per second (its CPU time, CLOCK_THREAD_CPUTIME_ID);
//   - per data-change message, the time from the message reaching the screen to the end of
//     the grid's repaint (the screen's handler, then a synchronous repaint of the grid);
//   - the input latency: every 50 ms a key event (Down) is posted to the grid; the time
//     until the grid receives it;
//   - the resident memory after the first second and at the end.
// The reference, in the same run and on the same messages: the same updates applied to a
// second item model that no view shows. Figures are reported as ratios to it and against
// the goals (busy <= 10%, input p99 <= 50 ms, memory flat).
//
//   bench_groups_screen [--url=opc.tcp://...] [--items=N] [--seconds=S]
#include <time.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/groups_form.h"
#include "app/main_window.h"
#include "app/qt_main_thread.h"
#include "app/screens.h"
#include "bench_support.h"
#include "support/demo_server.h"
#include "support/test_files.h"

using namespace varo;
using namespace varo::app;
using varo::bench::TakeArg;

namespace {

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

long RssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * 4;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// Runs the event loop (blocking while idle) until aDone holds, checked every 20 ms, or aMs
// pass.
void SpinUntil(const std::function<bool()>& aDone, int aMs) {
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (aDone()) loop.quit();
  });
  check.start(20);
  QTimer::singleShot(aMs, &loop, &QEventLoop::quit);
  if (!aDone()) loop.exec();
}

// Runs the event loop for aMs.
void RunFor(int aMs) {
  QEventLoop loop;
  QTimer::singleShot(aMs, &loop, &QEventLoop::quit);
  loop.exec();
}

// Receives the posted key events and notes how long they waited.
class TInputProbe : public QObject {
 public:
  std::vector<double> latencyMs;
  QElapsedTimer clock;
  std::vector<qint64> posted;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress && !posted.empty()) {
      latencyMs.push_back(static_cast<double>(clock.nsecsElapsed() - posted.front()) / 1e6);
      posted.erase(posted.begin());
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  int items = 10000;
  int seconds = 20;
  for (int i = 1; i < argc; ++i) {
    std::string v;
    const std::string_view arg = argv[i];
    if (TakeArg(arg, "--url", v)) {
      url = v;
    } else if (TakeArg(arg, "--items", v)) {
      items = std::max(1, std::atoi(v.c_str()));
    } else if (TakeArg(arg, "--seconds", v)) {
      seconds = std::max(2, std::atoi(v.c_str()));
    } else {
      std::fprintf(stderr, "usage: bench_groups_screen [--url=opc.tcp://...] [--items=N] [--seconds=S]\n");
      return 2;
    }
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  TExplorerApplication app(argc, argv);
  auto mainThread = StartRuntime();
  int rc = 0;
  try {
    std::optional<test::DemoServer> server;
    if (url.empty()) {
      test::DemoServerOptions so;
      so.loadCount = items;
      so.startTimeout = std::chrono::milliseconds(180000);
      server.emplace(so);
      server->Start();
      url = server->Url();
    }
    test::TempDir dir("varo-bench-groups");
    {
      TOPCExplorerData data;
      TOPCDAServer& s = data.ServerList().Add().Server();
      s.Caption = "Demo";
      s.SetServerName(url);
      s.DetectProtocol();
      data.SaveToFile(dir.Path("Varo_UA.dat"));
    }
    CreateScreens(QString::fromStdString(dir.Path("Varo_UA.dat").string()));
    ScreenStack()->resize(400, 700);
    ScreenStack()->show();
    TOPCUAExplorer* main = Screens().OPCUAExplorer;
    TServerItem* item = &main->ServerData().ServerList().GetItem(0);
    item->Server().SetActive(true);
    main->ShowNewForm(Screens().GroupsForm, nullptr);
    TGroupsForm* g = Screens().GroupsForm;
    g->ShowGroups(item);
    item->Server().OPCGroups().Add("Load");
    g->OnGroupsUpdate();
    QStringList ids;
    for (int i = 0; i < items; ++i) ids << QString("ns=1;s=Demo.Load.%1").arg(i);
    g->AddItemIds(ids);
    SpinUntil([] { return QtMainThread()->PendingWork() == 0; }, 300000);
    g->cIsActive->setChecked(true);
    SpinUntil([] { return QtMainThread()->PendingWork() == 0; }, 300000);
    core::TVaroGroup* group = g->fActualGroup;
    if (!group || !group->IsActive() || static_cast<int>(group->OPCItems().Count()) != items)
      throw std::runtime_error("the group could not be set up");
    std::printf("server %s, %d items changing every second, %d s measured\n", url.c_str(), items, seconds);

    // The screen's own handler, wrapped: the reference model first, then the screen and its
    // repaint.
    TItemTableModel reference(nullptr);
    reference.Reset(group);
    std::vector<double> refMs, screenMs;
    int64_t refNsTotal = 0;
    bool measuring = false;
    int messages = 0;
    core::TOnOPCDataChangeEvent screen = group->OnDatachange;
    group->OnDatachange = [&](core::TVaroDAClient* c, core::TVaroItemList& list) {
      QElapsedTimer t;
      t.start();
      reference.ItemsChanged(list);
      const qint64 ref = t.nsecsElapsed();
      t.restart();
      screen(c, list);
      g->ItemGrid->viewport()->repaint();
      const qint64 shown = t.nsecsElapsed();
      ++messages;
      if (!measuring) return;
      refMs.push_back(static_cast<double>(ref) / 1e6);
      screenMs.push_back(static_cast<double>(shown) / 1e6);
      refNsTotal += ref;
    };
    SpinUntil([&] { return messages > 0; }, 60000);

    TInputProbe probe;
    probe.clock.start();
    g->ItemGrid->installEventFilter(&probe);
    QTimer keys;
    keys.setInterval(50);
    QObject::connect(&keys, &QTimer::timeout, [&] {
      probe.posted.push_back(probe.clock.nsecsElapsed());
      QCoreApplication::postEvent(g->ItemGrid, new QKeyEvent(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier));
    });

    RunFor(1000);
    const long rssStart = RssKiB();
    measuring = true;
    keys.start();
    const int64_t cpu0 = ThreadCpuNs();
    QElapsedTimer wall;
    wall.start();
    RunFor(seconds * 1000);
    const double elapsedS = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const double busyMsPerS = static_cast<double>(ThreadCpuNs() - cpu0) / 1e6 / elapsedS;
    keys.stop();
    measuring = false;
    const long rssEnd = RssKiB();

    const double refMsPerS = static_cast<double>(refNsTotal) / 1e6 / elapsedS;
    const double refMed = varo::bench::Median(refMs);
    const double screenMed = varo::bench::Median(screenMs);
    std::printf("data-change messages: %zu (%.1f per second)\n", screenMs.size(),
                static_cast<double>(screenMs.size()) / elapsedS);
    std::printf(
        "main thread busy: %.1f ms per second (%.1f%%; goal <= 10%%); reference (model, no view): "
        "%.2f ms per second; ratio %.1f\n",
        busyMsPerS, busyMsPerS / 10.0, refMsPerS, refMsPerS > 0 ? busyMsPerS / refMsPerS : 0.0);
    std::printf(
        "message to end of repaint: median %.3f ms, p99 %.3f ms, max %.3f ms; reference median %.3f ms; "
        "ratio of medians %.1f\n",
        screenMed, Percentile(screenMs, 0.99), Percentile(screenMs, 1.0), refMed,
        refMed > 0 ? screenMed / refMed : 0.0);
    std::printf("input latency (%zu posted keys): median %.2f ms, p99 %.2f ms (goal <= 50 ms), max %.2f ms\n",
                probe.latencyMs.size(), varo::bench::Median(probe.latencyMs),
                Percentile(probe.latencyMs, 0.99), Percentile(probe.latencyMs, 1.0));
    std::printf(
        "resident memory: %ld KiB after the first second, %ld KiB at the end (%+.1f%%)\n", rssStart, rssEnd,
        rssStart > 0 ? 100.0 * static_cast<double>(rssEnd - rssStart) / static_cast<double>(rssStart) : 0.0);
    group->OnDatachange = screen;
    g->ItemGrid->removeEventFilter(&probe);
    item->Server().SetActive(false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_groups_screen: %s\n", e.what());
    rc = 1;
  }
  mainThread->Shutdown();
  DestroyScreens();
  core::SetMainThread(nullptr);
  return rc;
}
