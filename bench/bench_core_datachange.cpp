// SPDX-License-Identifier: MPL-2.0
// The data-change path of the toolkit core: a link thread posts batches of 1,000 item updates
// by handle; the client's message thread hands them to the main thread, which applies them to
// the item records and fires OnDatachange. The reference, measured in the same run, is a bare
// hand-over of the same updates through a mutex-guarded queue to a consumer that stores them
// in plain records. Reported per item update: the main thread's CPU time, the latency from
// posting to the event, and (sustained run) the largest queue seen at 10 million updates per
// minute.
#include <benchmark/benchmark.h>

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
using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 1000;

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
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  state.counters["latency_us"] = latencyNs / 1000.0 / static_cast<double>(state.iterations());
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
  for (auto _ : state) {
    const int64_t target = events + 1;
    producer.Request();
    if (!s.loop->RunUntil([&] { return events >= target; }, std::chrono::seconds(60))) {
      state.SkipWithError("data change did not arrive");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  state.counters["latency_us"] = latencyNs / 1000.0 / static_cast<double>(std::max<int64_t>(events, 1));
}

// 10 million updates per minute (one batch of 1,000 every 6 ms) for about two seconds:
// the queue must not grow.
void BM_Client_Sustained10MPerMinute(benchmark::State& state) {
  ClientSetup s;
  int64_t items = 0;
  s.client->OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    items += static_cast<int64_t>(list.Count());
  };
  constexpr int kBatches = 330;
  size_t maxQueue = 0;
  double seconds = 0;
  for (auto _ : state) {
    items = 0;
    std::atomic<size_t> maxSeen{0};
    const auto start = Clock::now();
    std::thread link([&] {
      for (int b = 0; b < kBatches; ++b) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(6000) * b);
        const size_t pending = s.port->Pending();
        if (pending > maxSeen) maxSeen = pending;
        auto msg = std::make_unique<TVaroItemUpdates>();
        msg->Updates = MakeBatch(s.handles, b);
        s.port->PostMsg(msgDataChange, std::move(msg), s.group);
      }
    });
    const bool ok = s.loop->RunUntil([&] { return items >= int64_t{kBatches} * int64_t{kBatch}; },
                                     std::chrono::seconds(120));
    link.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    maxQueue = std::max(maxQueue, maxSeen.load());
    if (!ok) state.SkipWithError("updates did not arrive");
  }
  state.counters["max_queue"] = static_cast<double>(maxQueue);
  state.counters["updates_per_min"] = static_cast<double>(kBatches) * kBatch / seconds * 60.0;
}

BENCHMARK(BM_Reference_MutexQueue)->UseRealTime();
BENCHMARK(BM_Client_DataChange)->UseRealTime();
BENCHMARK(BM_Client_Sustained10MPerMinute)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ref = reporter.time("BM_Reference_MutexQueue/real_time");
  const double core = reporter.time("BM_Client_DataChange/real_time");
  if (ref > 0 && core > 0)
    std::printf(
        "\nmain-thread CPU per item update: client %.1f ns, reference %.1f ns, ratio %.2f (goal <= 3)\n",
        core / kBatch * 1e9, ref / kBatch * 1e9, core / ref);
  benchmark::Shutdown();
  return 0;
}
