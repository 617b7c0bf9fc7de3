// SPDX-License-Identifier: MPL-2.0
// RSA key generation, native against OpenSSL's libcrypto in the same run. Key generation time
// varies a lot from key to key (it depends on how far the first prime lies from the random
// start), so each iteration makes one key with each side, interleaved so that both see the same
// machine load, and the counters report the medians of the per-key CPU times and their ratio
// native / OpenSSL.
//
//   bench_keygen [--keys=N] [--bits=B] [benchmark options]
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench_support.h"
#include "support/openssl_peer.h"
#include "ua/security/cert_maker.h"
#include "ua/security/rsa_keygen.h"

namespace {

using namespace varo::ua;

int gKeys = 31;
int gBits = 2048;

// CPU time of this thread in seconds.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_KeyGen(benchmark::State& state) {
  std::vector<double> native, openssl;
  for (auto _ : state) {
    double start = ThreadSeconds();
    benchmark::DoNotOptimize(varo::test::GenerateRsaKey(gBits));
    openssl.push_back(ThreadSeconds() - start);
    start = ThreadSeconds();
    benchmark::DoNotOptimize(GenerateRsaKey(static_cast<size_t>(gBits)));
    native.push_back(ThreadSeconds() - start);
  }
  const double nativeMedian = varo::bench::Median(native), opensslMedian = varo::bench::Median(openssl);
  state.counters["native_ms"] = nativeMedian * 1e3;
  state.counters["openssl_ms"] = opensslMedian * 1e3;
  state.counters["ratio"] = nativeMedian / opensslMedian;
  state.counters["keys"] = static_cast<double>(native.size());
}

// The whole first-use certificate over a key already made: DER writing, hashing and the
// signature, for comparison with the key generation it follows.
void BM_CertificateOverKey(benchmark::State& state) {
  const TRsaKeyMaterial key = GenerateRsaKey(static_cast<size_t>(gBits));
  TCertificateRequest request;
  request.CommonName = "Varo UA Explorer";
  request.Organization = request.DomainComponent = "bench-host";
  request.ApplicationUri = "urn:bench-host:Varo:UAExplorer";
  request.DnsNames = {"bench-host"};
  request.KeyBits = gBits;
  for (auto _ : state) benchmark::DoNotOptimize(MakeSelfSignedCertificate(request, key, varo::NowUtc()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string value;
    if (i > 0 && varo::bench::TakeArg(argv[i], "--keys", value)) {
      gKeys = std::max(1, std::stoi(value));
    } else if (i > 0 && varo::bench::TakeArg(argv[i], "--bits", value)) {
      gBits = std::stoi(value);
    } else {
      rest.push_back(argv[i]);
    }
  }
  benchmark::RegisterBenchmark("BM_KeyGen", BM_KeyGen)
      ->Iterations(gKeys)
      ->Unit(benchmark::kMillisecond)
      ->MeasureProcessCPUTime();
  benchmark::RegisterBenchmark("BM_CertificateOverKey", BM_CertificateOverKey)->Unit(benchmark::kMicrosecond);
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
