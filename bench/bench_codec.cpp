// SPDX-License-Identifier: MPL-2.0
// Binary codec throughput: encoding and decoding 10,000 DataValues (Double value, status,
// source timestamp) and a Variant holding 10,000 Int32, each next to a memcpy of the same
// bytes as the ceiling. Reports items per second, allocations per decoded value (global
// operator new is counted here), and after the run the cost of each benchmark relative to
// its memcpy.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/builtin_types.h"

// ---------------------------------------------------------------------------------------
// Allocation counting

namespace {
// Counts every allocation made through the replaced global operator new forms below, on any
// thread. Relaxed ordering is enough because each decode benchmark reads it before and after its
// own work on the same thread and uses only the difference.
std::atomic<uint64_t> gAllocations{0};
// Kept out of line so that the compiler does not pair an inlined free() with a new-expression.
__attribute__((noinline)) void Release(void* p) noexcept {
  std::free(p);
}
}  // namespace

// Each call bumps the counter and then takes memory from malloc. A zero-byte request asks malloc
// for one byte so that a distinct pointer can still come back. A malloc failure throws bad_alloc,
// as a throwing operator new must.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The nothrow forms count the same way but hand back malloc's result directly, so a failure yields
// null instead of an exception.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
// Every delete form passes the pointer to Release, so memory from the malloc-based new forms goes
// back through free. The sized and nothrow overloads ignore their extra argument.
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}

namespace varo::ua {
namespace {

// Number of DataValues, and of Int32 elements in the array. It is also the multiplier for items
// processed and the divisor for the per-value figures.
constexpr int kCount = 10000;

// Value i holds the Double i*0.25. Its status is 0x40000000 for every seventh value and 1
// otherwise, so no status is zero. Its source timestamp is the base plus i/86400.0.
std::vector<std::unique_ptr<uaDataValue>> MakeDataValues() {
  std::vector<std::unique_ptr<uaDataValue>> values;
  values.reserve(kCount);
  const TDateTime base = varo::EncodeDateTime({2024, 5, 17, 6, 0, 0, 0});
  for (int i = 0; i < kCount; ++i) {
    auto dv = std::make_unique<uaDataValue>(std::make_unique<uaVariant>(i * 0.25));
    dv->StatusCode = (i % 7 == 0) ? 0x40000000u : 0x00000001u;  // non-zero: on the wire
    dv->SourceTimestamp = ua::TimeStampOf(base + i / 86400.0);
    values.push_back(std::move(dv));
  }
  return values;
}

const std::vector<std::unique_ptr<uaDataValue>>& DataValues() {
  // A function-local static is built on the first call and reused afterwards. Each benchmark calls
  // it before its timed loop, so the construction cost stays out of the measurements.
  static const auto values = MakeDataValues();
  return values;
}

// Writes all values back to back with one encoder. The resulting bytes are the input of the decode
// and memcpy benchmarks and set the byte counts they report.
ByteArray EncodeDataValues() {
  TuaBinaryEncoder e;
  for (const auto& dv : DataValues()) e.Write(dv.get(), "");
  return e.TakeBytes();
}
const ByteArray& DataValueBytes() {
  static const ByteArray bytes = EncodeDataValues();
  return bytes;
}

const uaVariant& Int32Variant() {
  static const uaVariant v = [] {
    std::vector<int32_t> a(kCount);
    // The elements run from -5,000,000 at i=0 to 9999*7919-5,000,000 = 74,182,081 at i=9999, so
    // they mix signs and stay well inside the Int32 range.
    for (int i = 0; i < kCount; ++i) a[i] = i * 7919 - 5000000;
    return uaVariant(std::move(a));
  }();
  return v;
}
const ByteArray& Int32Bytes() {
  static const ByteArray bytes = [] {
    TuaBinaryEncoder e;
    e.Write(&Int32Variant(), "");
    return e.TakeBytes();
  }();
  return bytes;
}

void BM_DataValue_Encode(benchmark::State& state) {
  const auto& values = DataValues();
  varo::ByteBuffer buffer;
  buffer.reserve(DataValueBytes().size());
  // The encoder is bound once to a buffer reserved to the encoded size. Clearing the buffer at the
  // top of each iteration makes every round write the same bytes from the start.
  TuaBinaryEncoder e(buffer);
  for (auto _ : state) {
    buffer.clear();
    for (const auto& dv : values) e.Write(dv.get(), "");
    // Keeps the encoded output observable so that the writes cannot be dropped as dead stores.
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(DataValueBytes().size()));
}
BENCHMARK(BM_DataValue_Encode);

void BM_DataValue_Decode(benchmark::State& state) {
  const ByteArray& bytes = DataValueBytes();
  // One slot per encoded value. Each iteration resets the slots from the previous round with
  // timing paused, so the last round's values live until the vector itself goes out of scope.
  std::vector<std::unique_ptr<uaDataValue>> out(kCount);
  uint64_t allocations = 0;
  for (auto _ : state) {
    // Freeing the previous round's values is not part of decoding.
    state.PauseTiming();
    for (auto& p : out) p.reset();
    state.ResumeTiming();
    // The count is taken only around the decode loop. For example, 20,000 allocations in each
    // iteration give allocs_per_value = 20,000 / 10,000 = 2.0.
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    TuaBinaryDecoder d(bytes);
    // Each Read continues from the decoder's running position, so the loop consumes the values in
    // the order EncodeDataValues wrote them.
    for (auto& p : out) d.Read(p, "");
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["allocs_per_value"] = benchmark::Counter(static_cast<double>(allocations) /
                                                          (static_cast<double>(state.iterations()) * kCount));
}
BENCHMARK(BM_DataValue_Decode);

// The same bytes read into data values held by value in one vector, as a response's result
// array can be: the variant inside each value is the only allocation.
void BM_DataValue_DecodeByValue(benchmark::State& state) {
  const ByteArray& bytes = DataValueBytes();
  std::vector<uaDataValue> out(kCount);
  uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Only the variant inside each value is freed; the DataValue objects themselves stay in the
    // vector and are refilled in place.
    for (auto& v : out) v.Value.reset();
    state.ResumeTiming();
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    TuaBinaryDecoder d(bytes);
    for (auto& v : out) d.Read(v, "");
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["allocs_per_value"] = benchmark::Counter(static_cast<double>(allocations) /
                                                          (static_cast<double>(state.iterations()) * kCount));
}
BENCHMARK(BM_DataValue_DecodeByValue);

void BM_DataValue_Memcpy(benchmark::State& state) {
  const ByteArray& bytes = DataValueBytes();
  ByteArray target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    // ClobberMemory makes the copy count as having a visible effect, so it is repeated on every
    // iteration rather than hoisted or removed.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DataValue_Memcpy);

void BM_Int32Array_Encode(benchmark::State& state) {
  const uaVariant& v = Int32Variant();
  varo::ByteBuffer buffer;
  buffer.reserve(Int32Bytes().size());
  TuaBinaryEncoder e(buffer);
  for (auto _ : state) {
    buffer.clear();
    e.Write(&v, "");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Int32Bytes().size()));
}
BENCHMARK(BM_Int32Array_Encode);

void BM_Int32Array_Decode(benchmark::State& state) {
  const ByteArray& bytes = Int32Bytes();
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = gAllocations.load(std::memory_order_relaxed);
    TuaBinaryDecoder d(bytes);
    std::unique_ptr<uaVariant> v;
    d.Read(v, "");
    // The allocation count here is per whole array, not per element. The decoded variant is then
    // freed with timing paused, so its destruction is excluded from both the time and the count.
    allocations += gAllocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(v.get());
    state.PauseTiming();
    v.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.counters["allocs_per_array"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Int32Array_Decode);

void BM_Int32Array_Memcpy(benchmark::State& state) {
  const ByteArray& bytes = Int32Bytes();
  ByteArray target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Int32Array_Memcpy);

// Prints the usual table and keeps each benchmark's time per iteration for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregate rows and runs with zero iterations are skipped. A later run under the same name
      // replaces the earlier one in both maps.
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      times_[r.benchmark_name()] = r.GetAdjustedCPUTime();  // CPU time: steadier on a loaded machine
      // The adjusted CPU time is per iteration in the run's own time unit, so the unit is stored
      // next to it for the conversion in ns().
      units_[r.benchmark_name()] = r.time_unit;
    }
  }

  // Every op is divided by its own group's memcpy time, and a group without a memcpy result is
  // skipped. A combination that was never run reads as 0 and is skipped, such as
  // BM_Int32Array_DecodeByValue. The per-value column is t/kCount, which for the Int32 group means
  // per array element.
  void PrintSummary() const {
    std::printf("\nRelative cost (CPU time per run divided by that of the memcpy of the same bytes):\n");
    for (const char* group : {"BM_DataValue", "BM_Int32Array"}) {
      const double ref = ns(std::string(group) + "_Memcpy");
      if (ref <= 0) continue;
      for (const char* op : {"_Encode", "_Decode", "_DecodeByValue"}) {
        const double t = ns(std::string(group) + op);
        if (t <= 0) continue;
        std::printf("  %-28s %8.1f x memcpy   %7.2f ns per value\n", (std::string(group) + op).c_str(),
                    t / ref, t / kCount);
      }
    }
  }

 private:
  // GetTimeUnitMultiplier gives units per second, so value*1e9/multiplier yields nanoseconds; for
  // example 3.5 in microseconds gives 3.5*1e9/1e6 = 3,500 ns. A name that was never reported
  // returns 0, which callers treat as absent.
  double ns(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return 0;
    return it->second * 1e9 / benchmark::GetTimeUnitMultiplier(units_.at(name));
  }
  std::map<std::string, double> times_;
  std::map<std::string, benchmark::TimeUnit> units_;
};

}  // namespace
}  // namespace varo::ua

int main(int argc, char** argv) {
  // Initialize removes the flags it recognises from argv. Any argument left over is reported and
  // makes the program exit with 1 before anything runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  varo::ua::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The summary relies on the reporter having seen every run, so it must come after
  // RunSpecifiedBenchmarks and before Shutdown.
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
