// SPDX-License-Identifier: MPL-2.0
// Subscriptions under load: TVaroDAClient with the UA link and node-opcua's own client
// (bench/subscribe_node.js) each monitor the demo server's load variables ns=1;s=Demo.Load.0
// .. N-1 (10,000 by default), which all change every second, security None, anonymous.
//
// Our side: one group at 1,000 ms with every item (added a thousand at a time), the main
// thread's event loop run by this thread. node-opcua's side: one subscription at 1,000 ms,
// monitored items with sampling interval 1,000 ms and queue size 1, created a thousand at a
// time. Each side first waits until every item has reported once, then measures for
// --seconds:
//   - the CPU time of the client process (every thread, CLOCK_PROCESS_CPUTIME_ID; the server
//     is another process) per delivered notification;
//   - the share of the server's changes that arrived: a load variable's value is the server's
//     tick plus its index, so per item the changes the server made between the first and the
//     last one seen in the window are last - first + 1 ticks; a tick not seen was lost;
//   - for our client, the time from the notification message's PublishTime to the group's
//     OnDatachange, one sample per message (server and client share the clock; the
//     server's PublishTime has millisecond resolution).
// The sides run one after the other (ours first) so that each has the machine to itself; with
// --rounds=N they alternate N times and the medians are reported.
//
//   bench_subscribe [--url=opc.tcp://...] [--items=N] [--seconds=S] [--rounds=N]
//                   [--node-client=PATH | --no-node]
// Without --url the demo server (tools/demo-server) is started with N load variables.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.h"
#include "core/main_thread.h"
#include "core/varo_da.h"
#include "support/demo_server.h"
#include "support/test_files.h"
#include "support/test_support.h"
#include "ualink/ua_connection.h"
#include "ualink/ua_publisher.h"

namespace {

using varo::bench::ProcessCpuNs;
using namespace varo;
using varo::bench::Median;
using varo::bench::TakeArg;
using namespace std::chrono_literals;

constexpr int kAddBatch = 1000;  // items per add: the server reads at most so many nodes at once
constexpr int32_t kRateMs = 1000;
// TDateTime (days since 1899-12-30) of the Unix epoch.
constexpr double kUnixEpochDays = 25569.0;

struct Options {
  std::string url;
  int items = 10000;
  int seconds = 20;
  int rounds = 1;
  std::string nodeClient;  // empty: the default script
  bool node = true;
};

struct Result {
  double seconds = 0;
  int64_t notifications = 0;
  int64_t expected = 0;  // changes the server made to the items in the window
  double cpuNs = 0;
  std::vector<double> latencyMs;  // ours only
  double CpuPerNotificationNs() const {
    return notifications ? cpuNs / static_cast<double>(notifications) : 0;
  }
  double Share() const {
    return expected ? static_cast<double>(notifications) / static_cast<double>(expected) : 0;
  }
};

int64_t UnixUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Percentile(std::vector<double> aValues, double aP) {
  if (aValues.empty()) return 0;
  std::sort(aValues.begin(), aValues.end());
  const size_t k =
      std::min(aValues.size() - 1, static_cast<size_t>(aP * static_cast<double>(aValues.size())));
  return aValues[k];
}

// Ticks seen per item in the measured window.
class TickCounter {
 public:
  explicit TickCounter(int aItems)
      : fFirst(static_cast<size_t>(aItems), -1), fLast(static_cast<size_t>(aItems), -1) {}
  void Add(size_t aIndex, int64_t aTick) {
    if (fFirst[aIndex] < 0) fFirst[aIndex] = aTick;
    fLast[aIndex] = aTick;
    ++fCount;
  }
  int64_t Count() const { return fCount; }
  int64_t Expected() const {
    int64_t n = 0;
    for (size_t i = 0; i < fFirst.size(); ++i)
      if (fFirst[i] >= 0) n += fLast[i] - fFirst[i] + 1;
    return n;
  }

 private:
  std::vector<int64_t> fFirst, fLast;
  int64_t fCount = 0;
};

// Keeps the PublishTime of the message being handled for the OnDatachange handlers.
class TimedClient : public core::TVaroDAClient {
 public:
  void HandleMsg(core::TVaroMsg& Msg) override {
    const auto* updates = dynamic_cast<const ualink::TuaItemUpdates*>(Msg.OParam.get());
    publishTime = Msg.MsgId == core::msgDataChange && updates ? updates->PublishTime : 0.0;
    TVaroDAClient::HandleMsg(Msg);
  }
  TDateTime publishTime = 0;
};

Result RunOurs(const Options& aOpt, core::TVaroEventLoop& aLoop) {
  TimedClient client;
  client.SetServerName(aOpt.url);
  client.SetActive(true);
  client.OPCGroupDefault().UpdateRate = kRateMs;
  core::TVaroGroup& group = client.OPCGroups().Add("load", true, true);
  for (int batch = 0; batch < aOpt.items; batch += kAddBatch) {
    for (int i = batch; i < std::min(aOpt.items, batch + kAddBatch); ++i)
      group.OPCItems().AddItem("ns=1;s=Demo.Load." + std::to_string(i), true);
    group.OPCItems().OPCAddAllItems(true);
  }
  // The load variable's index (part of its value) goes into the item's Tag, the field the
  // toolkit leaves to the application, so that the handler finds it at once as node-opcua's
  // handler does.
  for (const auto& item : group.OPCItems()) {
    if (item->LastError != 0) throw std::runtime_error("cannot add " + item->ItemID);
    const std::string_view id = item->ItemID;
    item->Tag = std::atoi(std::string(id.substr(id.rfind('.') + 1)).c_str());
    if (item->Tag < 0 || item->Tag >= aOpt.items) throw std::runtime_error("unexpected item " + item->ItemID);
  }

  // Warm-up: every item once.
  std::vector<bool> seen(static_cast<size_t>(aOpt.items));
  int seenCount = 0;
  bool measuring = false;
  TickCounter ticks(aOpt.items);
  Result r;
  group.OnDatachange = [&](core::TVaroDAClient*, core::TVaroItemList& aList) {
    const int64_t nowUs = UnixUs();
    for (core::TVaroItem* item : aList) {
      const int i = item->Tag;
      if (measuring) {
        ticks.Add(static_cast<size_t>(i), item->Value.toInt64() - i);
      } else if (!seen[static_cast<size_t>(i)]) {
        seen[static_cast<size_t>(i)] = true;
        ++seenCount;
      }
    }
    if (measuring && client.publishTime > 0)
      r.latencyMs.push_back(static_cast<double>(nowUs) / 1000.0 -
                            (client.publishTime - kUnixEpochDays) * 86400e3);
  };
  // Every condition below changes only in OnDatachange, on the loop itself: no re-check.
  if (!aLoop.RunUntil([&] { return seenCount == aOpt.items; }, 180s, core::TVaroEventLoop::kNoRecheck))
    throw std::runtime_error("only " + std::to_string(seenCount) + " items reported within 180 s");

  measuring = true;
  const int64_t cpu0 = ProcessCpuNs();
  const auto t0 = std::chrono::steady_clock::now();
  aLoop.RunUntil([] { return false; }, std::chrono::seconds(aOpt.seconds), core::TVaroEventLoop::kNoRecheck);
  r.cpuNs = static_cast<double>(ProcessCpuNs() - cpu0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  measuring = false;
  r.notifications = ticks.Count();
  r.expected = ticks.Expected();
  group.OnDatachange = nullptr;
  client.SetActive(false);
  return r;
}

// Runs the node-opcua client; its result line reads
// "result <seconds> <notifications> <expected> <cpu_ns>".
Result RunNode(const Options& aOpt, const std::string& aScript) {
  const std::string cmd = "node " + test::ShellQuote(aScript) + " --url " + test::ShellQuote(aOpt.url) +
                          " --items " + std::to_string(aOpt.items) + " --seconds " +
                          std::to_string(aOpt.seconds);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + cmd);
  Result r;
  bool got = false;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    long long n = 0, e = 0;
    if (std::sscanf(line, "result %lf %lld %lld %lf", &r.seconds, &n, &e, &r.cpuNs) == 4) {
      r.notifications = n;
      r.expected = e;
      got = true;
    } else {
      std::fputs(line, stderr);
    }
  }
  const int status = pclose(pipe.release());
  if (status != 0 || !got)
    throw std::runtime_error("node client failed (status " + std::to_string(status) + ")");
  return r;
}

void PrintRound(int aRound, const char* aWho, const Result& aR) {
  std::printf(
      "round %d %-5s %6.1f s  %9lld notifications  %5.1f%% of %lld changes  cpu %9.1f ms  %7.2f "
      "us/notification",
      aRound, aWho, aR.seconds, static_cast<long long>(aR.notifications), aR.Share() * 100,
      static_cast<long long>(aR.expected), aR.cpuNs / 1e6, aR.CpuPerNotificationNs() / 1e3);
  if (!aR.latencyMs.empty())
    std::printf("  latency median %.1f ms p90 %.1f ms p99 %.1f ms max %.1f ms (%zu messages)",
                Percentile(aR.latencyMs, 0.5), Percentile(aR.latencyMs, 0.9), Percentile(aR.latencyMs, 0.99),
                Percentile(aR.latencyMs, 1.0), aR.latencyMs.size());
  std::printf("\n");
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_subscribe [--url=opc.tcp://HOST:PORT] [--items=N] [--seconds=S] [--rounds=N] "
               "[--node-client=PATH | --no-node]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string v;
    if (TakeArg(arg, "--url", v)) {
      opt.url = v;
    } else if (TakeArg(arg, "--items", v)) {
      opt.items = std::max(1, std::atoi(v.c_str()));
    } else if (TakeArg(arg, "--seconds", v)) {
      opt.seconds = std::max(1, std::atoi(v.c_str()));
    } else if (TakeArg(arg, "--rounds", v)) {
      opt.rounds = std::max(1, std::atoi(v.c_str()));
    } else if (TakeArg(arg, "--node-client", v)) {
      opt.nodeClient = v;
    } else if (arg == "--no-node") {
      opt.node = false;
    } else {
      return Usage();
    }
  }

  auto loop = std::make_shared<core::TVaroEventLoop>();
  core::SetMainThread(loop);
  ualink::RegisterUALink();
  int rc = 0;
  try {
    std::optional<test::DemoServer> server;
    if (opt.url.empty()) {
      test::DemoServerOptions so;
      so.loadCount = opt.items;
      so.startTimeout = std::chrono::milliseconds(180000);
      server.emplace(so);
      server->Start();
      opt.url = server->Url();
    }
    const std::string script =
        opt.nodeClient.empty() ? test::SourcePath("bench/subscribe_node.js") : opt.nodeClient;
    if (opt.node && !std::filesystem::exists(script)) throw std::runtime_error("no node client at " + script);
    std::printf("server %s, %d items changing every second, %d s measured, %d rounds\n", opt.url.c_str(),
                opt.items, opt.seconds, opt.rounds);

    // The process's cost with no client, the loop run as the rounds run it; it is in our
    // figures, and is measured alone here so that the report can also show them without it.
    double idleCpuNsPerS = 0;
    {
      const int64_t cpu0 = ProcessCpuNs();
      const auto t0 = std::chrono::steady_clock::now();
      loop->RunUntil([] { return false; }, 3s, core::TVaroEventLoop::kNoRecheck);
      idleCpuNsPerS = static_cast<double>(ProcessCpuNs() - cpu0) /
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    std::printf("idle event loop (demo server running): %.2f ms CPU per second\n", idleCpuNsPerS / 1e6);

    std::vector<Result> ours, node;
    for (int r = 1; r <= opt.rounds; ++r) {
      ours.push_back(RunOurs(opt, *loop));
      PrintRound(r, "ours", ours.back());
      if (!opt.node) continue;
      node.push_back(RunNode(opt, script));
      PrintRound(r, "node", node.back());
    }

    auto column = [](const std::vector<Result>& aRs, auto aF) {
      std::vector<double> v;
      for (const Result& x : aRs) v.push_back(aF(x));
      return Median(v);
    };
    auto cpu = [](const Result& x) { return x.CpuPerNotificationNs(); };
    auto share = [](const Result& x) { return x.Share(); };
    std::vector<double> latencies;
    for (const Result& x : ours) latencies.insert(latencies.end(), x.latencyMs.begin(), x.latencyMs.end());
    const double oc = column(ours, cpu), nc = column(node, cpu);
    std::printf("\nmedians of %d rounds\n", opt.rounds);
    std::printf(
        "cpu per notification: ours %.2f us, node-opcua %.2f us, ratio ours/node-opcua %.3f (goal <= "
        "0.200)\n",
        oc / 1e3, nc / 1e3, nc > 0 ? oc / nc : 0.0);
    auto cpuBusy = [idleCpuNsPerS](const Result& x) {
      return x.notifications ? (x.cpuNs - idleCpuNsPerS * x.seconds) / static_cast<double>(x.notifications)
                             : 0;
    };
    auto best = [](const std::vector<Result>& aRs, auto aF) {
      double b = 0;
      for (const Result& x : aRs) b = b > 0 ? std::min(b, aF(x)) : aF(x);
      return b;
    };
    const double obest = best(ours, cpu), nbest = best(node, cpu);
    std::printf(
        "  best rounds (least disturbed by other load): ours %.2f us, node-opcua %.2f us, ratio %.3f\n",
        obest / 1e3, nbest / 1e3, nbest > 0 ? obest / nbest : 0.0);
    const double ob = column(ours, cpuBusy);
    std::printf("  without the idle event loop's CPU: ours %.2f us, ratio %.3f\n", ob / 1e3,
                nc > 0 ? ob / nc : 0.0);
    std::printf("changes arrived: ours %.3f%%, node-opcua %.3f%% (goal 100%%)\n", column(ours, share) * 100,
                column(node, share) * 100);
    std::printf(
        "ours, PublishTime to OnDatachange: median %.1f ms, p99 %.1f ms over %zu messages (goal p99 < 50 "
        "ms)\n",
        Percentile(latencies, 0.5), Percentile(latencies, 0.99), latencies.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_subscribe: %s\n", e.what());
    rc = 1;
  }
  loop->ProcessPending();
  ualink::UnregisterUALink();
  core::SetMainThread(nullptr);
  return rc;
}
