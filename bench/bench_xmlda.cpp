// SPDX-License-Identifier: MPL-2.0
// The XML-DA client against the XML-DA demo server (1,000 load items), in one run:
//  - a Read call of 1,000 items, against the SOAP reader alone on the same reply bytes and
//    against pugixml's parse of those bytes;
//  - a polled subscription of the 1,000 items, which change every 100 ms, through the
//    protocol-neutral client for VARO_XMLDA_SUBSCRIPTION_SECONDS (default 20): process CPU
//    per value received, and whether every value the polls delivered reached the items.
// The ratios are printed after the runs; the server runs in its own process, so the process
// CPU clock measures the client alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench_support.h"
#include "core/main_thread.h"
#include "core/varo_da.h"
#include "platform/strings.h"
#include "support/xmlda_demo_server.h"
#include "xmlda/xmlda_connection.h"

namespace {

using namespace varo;
using namespace varo::xmlda;

constexpr int kItems = 1000;

test::XmlDaDemoServer& Server() {
  // No schema check: the server would start a validator for every poll of the subscription.
  static test::XmlDaDemoServer server(
      test::XmlDaDemoServerOptions{.loadCount = kItems, .validateSchema = false});
  server.Start();
  return server;
}

const Read& ReadRequest() {
  static const Read request = [] {
    Read r;
    r.Options = std::make_unique<RequestOptions>();
    r.Options->ReturnItemTime = true;
    r.ItemList.push_back(std::make_unique<ReadRequestItemList>());
    for (int i = 0; i < kItems; ++i) {
      auto item = std::make_unique<ItemValue>();
      item->ItemName = "Load." + IntToStr(i);
      item->ClientItemHandle = IntToStr(i);
      r.ItemList[0]->Items.push_back(std::move(item));
    }
    return r;
  }();
  return request;
}

// The reply bytes of one Read of the 1,000 items.
const std::string& ReplyBytes() {
  static const std::string bytes = [] {
    std::string action;
    const std::string request = WriteRequestDocument(ReadRequest(), std::string(kXmlDaNamespace), &action);
    THTTPNetPoster poster;
    poster.SetURL(Server().Url());
    std::string reply;
    poster.PostData(action, request, reply);
    return reply;
  }();
  return bytes;
}

void BM_ReadCall(benchmark::State& state) {
  TVaroSOAPData data;
  data.URL = Server().Url();
  data.Poster = data.MakePoster(SOAPTimeout());
  for (auto _ : state) {
    auto reply = CallRead(data, ReadRequest());
    if (reply->RItemList.empty() || reply->RItemList[0]->Items.size() != kItems)
      state.SkipWithError("short reply");
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ReadCall)->Unit(benchmark::kMillisecond);

void BM_ReaderAlone(benchmark::State& state) {
  const std::string& bytes = ReplyBytes();
  for (auto _ : state) {
    ReadResponse reply;
    ReadResponseDocument(bytes, reply);
    benchmark::DoNotOptimize(reply.RItemList.size());
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ReaderAlone)->Unit(benchmark::kMillisecond);

void BM_PugixmlParse(benchmark::State& state) {
  const std::string& bytes = ReplyBytes();
  for (auto _ : state) {
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(bytes.data(), bytes.size()));
  }
}
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond);

struct SubscriptionFigures {
  double cpuNsPerValue = 0;
  int64_t values = 0;
  int64_t applied = 0;
};
SubscriptionFigures gSubscription;

// One iteration: the whole subscription run.
void BM_Subscription(benchmark::State& state) {
  const char* env = std::getenv("VARO_XMLDA_SUBSCRIPTION_SECONDS");
  const int seconds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 20;
  RegisterXmlDaLink();
  auto loop = std::make_shared<core::TVaroEventLoop>();
  core::SetMainThread(loop);
  for (auto _ : state) {
    auto client = std::make_unique<core::TVaroDAClient>();
    client->SetServerName(Server().Url());
    core::TVaroGroup& group = client->OPCGroups().Add("Load");
    group.SetUpdateRate(100);
    std::vector<core::TVaroItem*> items;
    for (int i = 0; i < kItems; ++i) items.push_back(&group.OPCItems().AddItem("Load." + IntToStr(i)));
    int64_t values = 0;
    group.OnDatachange = [&](core::TVaroDAClient*, core::TVaroItemList& list) { values += list.Count(); };
    client->SetActive(true);
    const int64_t cpu0 = bench::ProcessCpuNs();
    const int64_t values0 = values;
    int64_t applied0 = 0;
    for (auto* item : items) applied0 += item->ChangeCount;
    loop->RunUntil([] { return false; }, std::chrono::seconds(seconds));
    const int64_t cpu = bench::ProcessCpuNs() - cpu0;
    int64_t applied = 0;
    for (auto* item : items) applied += item->ChangeCount;
    client->SetActive(false);
    gSubscription.values = values - values0;
    gSubscription.applied = applied - applied0;
    gSubscription.cpuNsPerValue =
        gSubscription.values > 0 ? static_cast<double>(cpu) / gSubscription.values : 0;
    state.counters["values"] = static_cast<double>(gSubscription.values);
    state.counters["cpu_ns_per_value"] = gSubscription.cpuNsPerValue;
  }
  core::SetMainThread(nullptr);
}
BENCHMARK(BM_Subscription)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  varo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double call = reporter.time("BM_ReadCall");
  const double reader = reporter.time("BM_ReaderAlone");
  const double parse = reporter.time("BM_PugixmlParse");
  std::printf("\nRead of %d items, CPU per call relative to the SOAP reader alone on the same reply:\n",
              kItems);
  if (call > 0 && reader > 0)
    std::printf("  whole call / reader alone: %.2f (goal: at most 2)\n", call / reader);
  if (call > 0 && parse > 0) std::printf("  pugixml parse / whole call: %.2f\n", parse / call);
  if (gSubscription.values > 0 && reader > 0) {
    const double readerPerValue = reader * 1e9 / kItems;
    std::printf(
        "Polled subscription: %lld values, %lld applied to the items (%s), CPU per value / reader per value: "
        "%.2f\n",
        static_cast<long long>(gSubscription.values), static_cast<long long>(gSubscription.applied),
        gSubscription.applied == gSubscription.values ? "nothing lost" : "VALUES LOST",
        gSubscription.cpuNsPerValue / readerPerValue);
  }
  benchmark::Shutdown();
  return 0;
}
