// SPDX-License-Identifier: MPL-2.0
// The data-change path of the toolkit core: a link thread posts batches of 1,000 item updates
// by handle; the client's message thread hands them to the main thread, which applies them to
// the item records and fires OnDatachange. The reference, measured in the same run, is a bare
// hand-over of the same updates through a mutex-guarded queue to a consumer thread that stores
// them in plain records.
//
// Measured per item update: the CPU time of the thread that applies the updates (the main
// thread, or the reference's consumer), read with CLOCK_THREAD_CPUTIME_ID before and after the
// run, so it leaves out the producing and message threads and the time spent waiting; and the
// wall-clock latency from posting a batch to its event. The sustained run posts 10 million
// updates per minute for six seconds and reports the rates posted and applied, the main
// thread's CPU, and the client's message queue (largest seen, and at the last post): a main
// thread that keeps up leaves it flat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/fake_link.h"  // tests/core
#include "core/main_thread.h"
#include "core/varo_da.h"

namespace {

using namespace varo;
using namespace varo::core;
using varo::bench::ThreadCpuNs;
using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 1000;

// What the last run of each benchmark measured (the run that the table shows), for the
// summary after the table.
struct PerItem {
  double cpuNs = 0;      // CPU of the applying thread per item update
  double latencyUs = 0;  // posting to event, per batch
};
PerItem gReference, gClient;
struct Sustained {
  bool ran = false, complete = false;
  int64_t posted = 0, applied = 0;
  double postedPerMinute = 0, appliedPerMinute = 0;  // from the first batch to the last
  double mainCpuNs = 0, wallNs = 0;
  size_t maxQueue = 0, endQueue = 0;
};

// Items per minute from the first batch at aFirst to the last at aLast: the batches after
// the first one over the time between them.
double PerMinute(int64_t aItems, Clock::time_point aFirst, Clock::time_point aLast) {
  const double minutes = std::chrono::duration<double, std::ratio<60>>(aLast - aFirst).count();
  return aItems > static_cast<int64_t>(kBatch) && minutes > 0 ? static_cast<double>(aItems - kBatch) / minutes
                                                              : 0;
}
Sustained gSustained;

std::vector<TVaroItemUpdate> MakeBatch(const std::vector<uint32_t>& handles, int64_t round) {
  std::vector<TVaroItemUpdate> batch(handles.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    batch[i].ItemHandle = handles[i];
    batch[i].Value = Variant(static_cast<double>(round) + static_cast<double>(i));
    batch[i].Quality = 0xC0;
    batch[i].TimeStamp = 46000.0 + static_cast<double>(round);
  }
  return batch;
}

// A producer thread that makes one batch per request.
class Producer {
 public:
  explicit Producer(std::function<void(int64_t)> post) : post_(std::move(post)), thread_([this] { Run(); }) {}
  ~Producer() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  void Request() {
    std::lock_guard<std::mutex> g(lock_);
    ++requested_;
    cv_.notify_all();
  }

 private:
  void Run() {
    int64_t done = 0;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      cv_.wait(g, [&] { return stop_ || requested_ > done; });
      if (stop_) return;
      ++done;
      g.unlock();
      post_(done);
      g.lock();
    }
  }
  std::function<void(int64_t)> post_;
  std::mutex lock_;
  std::condition_variable cv_;
  int64_t requested_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// Plain records of the reference consumer.
struct PlainRecord {
  Variant Value;
  uint32_t Quality = 0;
  TDateTime TimeStamp = 0;
  int32_t ChangeCount = 0;
};

void BM_Reference_MutexQueue(benchmark::State& state) {
  std::vector<uint32_t> handles(kBatch);
  for (size_t i = 0; i < kBatch; ++i) handles[i] = static_cast<uint32_t>(i);
  std::vector<PlainRecord> records(kBatch);
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::vector<TVaroItemUpdate>>> queue;
  Producer producer([&](int64_t round) {
    auto batch = MakeBatch(handles, round);
    std::lock_guard<std::mutex> g(lock);
    queue.emplace_back(Clock::now(), std::move(batch));
    cv.notify_all();
  });
  double latencyNs = 0;
  const int64_t cpu0 = ThreadCpuNs();
  for (auto _ : state) {
    producer.Request();
    std::pair<Clock::time_point, std::vector<TVaroItemUpdate>> batch;
    {
      std::unique_lock<std::mutex> g(lock);
      cv.wait(g, [&] { return !queue.empty(); });
      batch = std::move(queue.front());
      queue.pop_front();
    }
    for (auto& u : batch.second) {
      PlainRecord& r = records[u.ItemHandle];
      r.Value = std::move(u.Value);
      r.Quality = u.Quality;
      r.TimeStamp = u.TimeStamp;
      ++r.ChangeCount;
    }
    latencyNs += std::chrono::duration<double, std::nano>(Clock::now() - batch.first).count();
    benchmark::DoNotOptimize(records.data());
  }
  const double items = static_cast<double>(state.iterations()) * kBatch;
  gReference.cpuNs = static_cast<double>(ThreadCpuNs() - cpu0) / items;
  gReference.latencyUs = latencyNs / 1000.0 / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  state.counters["apply_cpu_ns_per_item"] = gReference.cpuNs;
  state.counters["latency_us"] = gReference.latencyUs;
}

// A connected client with one group of 1,000 items on the fake link.
struct ClientSetup {
  ClientSetup() {
    fake::RegisterFakeLinks();
    loop = std::make_shared<TVaroEventLoop>();
    SetMainThread(loop);
    server = std::make_shared<fake::FakeServer>();
    fake::SetFakeServer(server);
    client = std::make_unique<TVaroDAClient>();
    client->SetServerName("opc.tcp://bench:4840");
    TVaroGroup& g = client->OPCGroups().Add("G");
    g.OPCItems().BeginUpdate();
    for (size_t i = 0; i < kBatch; ++i) {
      const std::string id = "V" + std::to_string(i);
      server->AddVariable(id, Variant(0.0));
      g.OPCItems().AddItem(id);
    }
    g.OPCItems().EndUpdate();
    client->SetActive(true);
    group = g.ID();
    for (const auto& item : g.OPCItems()) handles.push_back(item->ClientHandle);
    port = client->MsgPort();
  }
  ~ClientSetup() {
    client.reset();
    loop->ProcessPending();
    fake::SetFakeServer(nullptr);
    SetMainThread(nullptr);
  }
  std::shared_ptr<TVaroEventLoop> loop;
  std::shared_ptr<fake::FakeServer> server;
  std::unique_ptr<TVaroDAClient> client;
  std::shared_ptr<TVaroMsgPort> port;
  std::vector<uint32_t> handles;
  int32_t group = 0;
};

void BM_Client_DataChange(benchmark::State& state) {
  ClientSetup s;
  std::atomic<int64_t> postedAtNs{0};
  int64_t events = 0;
  double latencyNs = 0;
  s.client->OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    if (list.Count() != kBatch) std::abort();
    latencyNs += static_cast<double>(Clock::now().time_since_epoch().count() - postedAtNs.load());
    ++events;
  };
  Producer producer([&](int64_t round) {
    auto msg = std::make_unique<TVaroItemUpdates>();
    msg->Updates = MakeBatch(s.handles, round);
    postedAtNs = Clock::now().time_since_epoch().count();
    s.port->PostMsg(msgDataChange, std::move(msg), s.group);
  });
  // This thread runs the main loop: it applies the updates.
  const int64_t cpu0 = ThreadCpuNs();
  for (auto _ : state) {
    const int64_t target = events + 1;
    producer.Request();
    if (!s.loop->RunUntil([&] { return events >= target; }, std::chrono::seconds(60))) {
      state.SkipWithError("data change did not arrive");
      return;
    }
  }
  const double items = static_cast<double>(state.iterations()) * kBatch;
  gClient.cpuNs = static_cast<double>(ThreadCpuNs() - cpu0) / items;
  gClient.latencyUs = latencyNs / 1000.0 / static_cast<double>(std::max<int64_t>(events, 1));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  state.counters["apply_cpu_ns_per_item"] = gClient.cpuNs;
  state.counters["latency_us"] = gClient.latencyUs;
}

// 10 million updates per minute: one batch of 1,000 every 6 ms, for six seconds.
void BM_Client_Sustained10MPerMinute(benchmark::State& state) {
  ClientSetup s;
  int64_t applied = 0;
  Clock::time_point firstApplied, lastApplied;
  s.client->OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    lastApplied = Clock::now();
    if (applied == 0) firstApplied = lastApplied;
    applied += static_cast<int64_t>(list.Count());
  };
  constexpr int kBatches = 1000;
  constexpr auto kPeriod = std::chrono::microseconds(6000);
  constexpr int64_t kTotal = int64_t{kBatches} * int64_t{kBatch};
  for (auto _ : state) {
    applied = 0;
    std::vector<size_t> queueBeforePost(kBatches);
    Clock::time_point firstPosted, lastPosted;
    const auto start = Clock::now();
    const int64_t cpu0 = ThreadCpuNs();  // this thread runs the main loop
    std::thread link([&] {
      for (int b = 0; b < kBatches; ++b) {
        std::this_thread::sleep_until(start + kPeriod * b);
        queueBeforePost[b] = s.port->Pending();
        auto msg = std::make_unique<TVaroItemUpdates>();
        msg->Updates = MakeBatch(s.handles, b);
        lastPosted = Clock::now();
        if (b == 0) firstPosted = lastPosted;
        s.port->PostMsg(msgDataChange, std::move(msg), s.group);
      }
    });
    const bool ok = s.loop->RunUntil([&] { return applied >= kTotal; }, std::chrono::seconds(120));
    const int64_t cpuNs = ThreadCpuNs() - cpu0;
    const auto end = Clock::now();
    link.join();
    Sustained& r = gSustained;
    r.ran = true;
    r.complete = ok;
    r.posted = kTotal;
    r.applied = applied;
    r.postedPerMinute = PerMinute(kTotal, firstPosted, lastPosted);
    r.appliedPerMinute = PerMinute(applied, firstApplied, lastApplied);
    r.mainCpuNs = static_cast<double>(cpuNs);
    r.wallNs = std::chrono::duration<double, std::nano>(end - start).count();
    r.maxQueue = *std::max_element(queueBeforePost.begin(), queueBeforePost.end());
    r.endQueue = queueBeforePost.back();
    if (!ok) state.SkipWithError("updates did not arrive");
  }
  const Sustained& r = gSustained;
  state.counters["posted_per_min"] = r.postedPerMinute;
  state.counters["applied_per_min"] = r.appliedPerMinute;
  state.counters["max_queue"] = static_cast<double>(r.maxQueue);
  state.counters["end_queue"] = static_cast<double>(r.endQueue);
  state.counters["main_cpu_ns_per_item"] = r.mainCpuNs / static_cast<double>(std::max<int64_t>(r.applied, 1));
}

BENCHMARK(BM_Reference_MutexQueue)->UseRealTime();
BENCHMARK(BM_Client_DataChange)->UseRealTime();
BENCHMARK(BM_Client_Sustained10MPerMinute)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (gReference.cpuNs > 0 && gClient.cpuNs > 0) {
    const double ratio = gClient.cpuNs / gReference.cpuNs;
    std::printf(
        "\nCPU time of the thread applying the updates (CLOCK_THREAD_CPUTIME_ID), per item update:\n"
        "  client main thread %.1f ns, reference consumer (mutex-guarded queue) %.1f ns, ratio %.2f "
        "(goal <= 3: %s)\n"
        "  wall-clock latency from posting a batch of %zu to its event: client %.0f us, reference %.0f us\n",
        gClient.cpuNs, gReference.cpuNs, ratio, ratio <= 3 ? "met" : "NOT met", kBatch, gClient.latencyUs,
        gReference.latencyUs);
  }
  if (const Sustained& r = gSustained; r.ran) {
    std::printf(
        "Sustained, goal 10,000,000 item updates per minute with a flat queue:\n"
        "  posted %lld updates at %.0f per minute; applied %lld (%s) at %.0f per minute (first batch to "
        "last)\n"
        "  client message queue before each post: largest %zu, at the last post %zu batches\n"
        "  main thread CPU %.1f ns per item update, %.0f%% of the run's wall time\n",
        static_cast<long long>(r.posted), r.postedPerMinute, static_cast<long long>(r.applied),
        r.complete ? "all" : "INCOMPLETE", r.appliedPerMinute, r.maxQueue, r.endQueue,
        r.mainCpuNs / static_cast<double>(std::max<int64_t>(r.applied, 1)), 100.0 * r.mainCpuNs / r.wallNs);
  }
  benchmark::Shutdown();
  return 0;
}
