// SPDX-License-Identifier: MPL-2.0
// The hot paths of the codec and of the client, per value or per call, in CPU time:
//   read_decode     decode + free of a ReadResponse with 10,000 DataValues (Double value,
//                   status, source and server time stamps), per value
//   read_encode     encode of the same response, per value
//   publish_decode  decode + free of a PublishResponse with one DataChangeNotification of
//                   10,000 MonitoredItemNotifications (same DataValues), the notification
//                   body included, per value
//   read_1          one Read of the Value of ns=1;s=Demo.Load.0 against the demo server
//                   (ReadNodeAttribute, both time stamps), per read
//   connect         connect with session, policy None, then disconnect, per cycle
// and, as the floor of read_1, floor_rt: a bare round trip of the sizes of that Read (140
// bytes out, 96 back) on one thread over a TCP socket to a node.js echo server, blocking send
// and receive, per round trip. No client can spend less CPU on a Read on this machine; the
// summary gives it as a fraction of the reference's read_1.
// and the allocations per decoded value of the two decodes (global operator new is counted).
// The codec figures are the CPU time of the measuring thread, the client figures that of the
// whole process (the receive thread does half the work; the server is another process).
//
// The wire bytes are written by hand below, so that the program builds against any version
// of the codec that offers DecodeServiceMessage / EncodeServiceMessage.
//
// Modes:
//   bench_hotpaths --reference=PATH [--rounds=N] [--url=...]
//       runs PATH (another build of this program) and itself as child processes, alternating
//       which goes first, for N rounds (default 7) against one demo server; prints every
//       round, then the medians and the ratios new/reference (bench/run-hotpaths-bench
//       builds the reference from an older commit).
//   bench_hotpaths [--rounds=N] [--url=...]
//       the same without reference.
//   bench_hotpaths --child --url=URL [--reads=N] [--connects=N]
//   bench_hotpaths --child --codec-only [--reps=N]
//   bench_hotpaths --child --floor=PORT
//       one round (the second form without the client figures, e.g. under a profiler); prints "figure <name>
//       <ns>", "allocs <name> <count per value>" and "waits <name> <voluntary context switches per call>".
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_support.h"
#include "support/demo_server.h"
#include "support/test_support.h"
#include "ua/client/ua_client.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/service_types.h"
#include "ua/security/native_provider.h"

// ---------------------------------------------------------------------------------------
// Allocation counting

namespace {
std::atomic<uint64_t> gAllocations{0};
// Kept out of line so that the compiler does not pair an inlined free() with a new-expression.
__attribute__((noinline)) void Release(void* p) noexcept {
  std::free(p);
}
void* Allocate(std::size_t n) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n);
}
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

namespace {

using namespace varo;
using namespace varo::ua;
using varo::bench::Median;
using varo::bench::ProcessCpuNs;
using varo::bench::TakeArg;
using varo::bench::ThreadCpuNs;

constexpr int kValues = 10000;
constexpr int32_t kReadResponseId = 634;
constexpr int32_t kPublishResponseId = 829;
constexpr int32_t kDataChangeNotificationId = 811;
constexpr int32_t kAttributeValue = 13;
constexpr int32_t kTimestampsBoth = 2;
// 2026-01-01T00:00:00Z in 100 ns ticks since 1601.
constexpr int64_t kBaseTicks = 134116992000000000;

// ---------------------------------------------------------------------------------------
// Wire bytes

class Writer {
 public:
  void U8(uint8_t v) { fBytes.push_back(v); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void I32(int32_t v) { Le(static_cast<uint32_t>(v), 4); }
  void I64(int64_t v) { Le(static_cast<uint64_t>(v), 8); }
  void F64(double v) {
    uint64_t u = 0;
    std::memcpy(&u, &v, sizeof u);
    Le(u, 8);
  }
  void Bytes(const ByteArray& b) { fBytes.insert(fBytes.end(), b.begin(), b.end()); }
  // A numeric node id in namespace 0 as a four-byte node id.
  void NodeId(uint16_t aId) {
    U8(0x01);
    U8(0);
    U16(aId);
  }
  // Response header: time stamp, handle, Good, no diagnostics, empty string table, no
  // additional header.
  void ResponseHeader(uint32_t aHandle) {
    I64(kBaseTicks + 12345);
    U32(aHandle);
    U32(0);
    U8(0);
    I32(0);
    U8(0x00);  // two-byte node id 0
    U8(0);
    U8(0);  // no body
  }
  // DataValue: Double value, status, source and server time stamps.
  void DataValue(int i) {
    U8(0x01 | 0x02 | 0x04 | 0x08);
    U8(11);  // Double
    F64(i * 0.25);
    U32(i % 7 == 0 ? 0x40000000u : 0x00000001u);  // non-zero: on the wire
    I64(kBaseTicks + int64_t{i} * 10000 + i % 7);
    I64(kBaseTicks + int64_t{i} * 10000 + 5000 + i % 3);
  }
  const ByteArray& Data() const { return fBytes; }
  size_t Size() const { return fBytes.size(); }

 private:
  void Le(uint64_t v, int n) {
    for (int k = 0; k < n; ++k) fBytes.push_back(static_cast<uint8_t>(v >> (8 * k)));
  }
  ByteArray fBytes;
};

ByteArray ReadResponseBytes() {
  Writer w;
  w.NodeId(kReadResponseId);
  w.ResponseHeader(7);
  w.I32(kValues);
  for (int i = 0; i < kValues; ++i) w.DataValue(i);
  w.I32(-1);  // no diagnostic infos
  return w.Data();
}

ByteArray PublishResponseBytes() {
  Writer body;  // DataChangeNotification
  body.I32(kValues);
  for (int i = 0; i < kValues; ++i) {
    body.U32(static_cast<uint32_t>(i + 1));  // client handle
    body.DataValue(i);
  }
  body.I32(-1);  // no diagnostic infos

  Writer w;
  w.NodeId(kPublishResponseId);
  w.ResponseHeader(8);
  w.U32(42);  // subscription id
  w.I32(1);   // available sequence numbers
  w.U32(17);
  w.U8(0);    // no more notifications
  w.U32(17);  // sequence number
  w.I64(kBaseTicks + 99999);
  w.I32(1);  // one notification
  w.NodeId(kDataChangeNotificationId);
  w.U8(0x01);  // binary body
  w.I32(static_cast<int32_t>(body.Size()));
  w.Bytes(body.Data());
  w.I32(0);   // no results
  w.I32(-1);  // no diagnostic infos
  return w.Data();
}

// Number of data values in a decoded PublishResponse, its notification body decoded as the UA
// link does (whichever form the codec left the body in).
size_t DecodeNotifications(const TuaObj& aObj) {
  const auto* resp = dynamic_cast<const uaPublishResponse*>(&aObj);
  if (resp == nullptr || !resp->NotificationMessage) throw std::runtime_error("not a PublishResponse");
  size_t count = 0;
  for (const auto& ext : resp->NotificationMessage->NotificationData) {
    if (!ext) continue;
    if (ext->Encoding == uaExtensionObject::eo_EncodeableObject && ext->Object) {
      if (const auto* dcn = dynamic_cast<const uaDataChangeNotification*>(ext->Object.get()))
        count += dcn->MonitoredItems.size();
    } else if (ext->Encoding == uaExtensionObject::eo_BinaryBody) {
      uaDataChangeNotification dcn;
      TuaBinaryDecoder dec{ByteSpan(ext->BinaryBody)};
      dcn.Decode(dec);
      count += dcn.MonitoredItems.size();
    }
  }
  return count;
}

size_t ReadResults(const TuaObj& aObj) {
  const auto* resp = dynamic_cast<const uaReadResponse*>(&aObj);
  if (resp == nullptr) throw std::runtime_error("not a ReadResponse");
  return resp->Results.size();
}

// ---------------------------------------------------------------------------------------
// One round

struct ChildOptions {
  std::string url;
  int reps = 15;  // codec: repetitions of each figure, the median is reported
  int reads = 2000;
  int connects = 15;
  bool codecOnly = false;
  int floorPort = 0;  // --floor: only the bare round trip against the echo server there
};

void Figure(const char* aName, double aNs) {
  std::printf("figure %s %.3f\n", aName, aNs);
}

// Voluntary context switches of the whole process so far: each is a thread that went to sleep
// waiting (for the socket, a condition, a join). On a virtual machine whose CPU time also
// counts time taken by the host, this count is the steadier sign of what a request costs.
int64_t ProcessWaits() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

void RunCodec(const ChildOptions& aOpt) {
  const ByteArray readBytes = ReadResponseBytes();
  const ByteArray publishBytes = PublishResponseBytes();

  std::vector<double> decode, encode, publish;
  uint64_t readAllocs = 0, publishAllocs = 0;
  size_t encodedSize = 0;
  for (int r = 0; r < aOpt.reps; ++r) {
    {
      const uint64_t a0 = gAllocations.load(std::memory_order_relaxed);
      const int64_t t0 = ThreadCpuNs();
      std::unique_ptr<TuaObj> obj = DecodeServiceMessage(readBytes);
      const uint64_t a1 = gAllocations.load(std::memory_order_relaxed);
      const size_t n = ReadResults(*obj);
      obj.reset();
      decode.push_back(static_cast<double>(ThreadCpuNs() - t0) / kValues);
      readAllocs = a1 - a0;
      if (n != kValues) throw std::runtime_error("ReadResponse decoded to " + std::to_string(n) + " values");
    }
    {
      const std::unique_ptr<TuaObj> obj = DecodeServiceMessage(readBytes);
      const int64_t t0 = ThreadCpuNs();
      const ByteArray out = EncodeServiceMessage(*obj);
      encode.push_back(static_cast<double>(ThreadCpuNs() - t0) / kValues);
      encodedSize = out.size();
      if (r == 0) std::printf("info read_roundtrip %s\n", out == readBytes ? "exact" : "differs");
    }
    {
      const uint64_t a0 = gAllocations.load(std::memory_order_relaxed);
      const int64_t t0 = ThreadCpuNs();
      std::unique_ptr<TuaObj> obj = DecodeServiceMessage(publishBytes);
      const size_t n = DecodeNotifications(*obj);
      const uint64_t a1 = gAllocations.load(std::memory_order_relaxed);
      obj.reset();
      publish.push_back(static_cast<double>(ThreadCpuNs() - t0) / kValues);
      publishAllocs = a1 - a0;
      if (n != kValues)
        throw std::runtime_error("PublishResponse decoded to " + std::to_string(n) + " values");
    }
  }
  if (encodedSize != readBytes.size()) {
    throw std::runtime_error("ReadResponse re-encoded to " + std::to_string(encodedSize) + " bytes, not " +
                             std::to_string(readBytes.size()));
  }
  Figure("read_decode", Median(decode));
  Figure("read_encode", Median(encode));
  Figure("publish_decode", Median(publish));
  std::printf("allocs read_decode %.3f\n", static_cast<double>(readAllocs) / kValues);
  std::printf("allocs publish_decode %.3f\n", static_cast<double>(publishAllocs) / kValues);
}

void Configure(TVaroUAClient& aClient, const std::string& aUrl) {
  aClient.SetUrl(aUrl);
  aClient.SetSecurityMode(uaSNone);
  aClient.SetSecurityPolicy(uaSPNone);
  aClient.UserLogin().SetAnonymous();
}

void RunClient(const ChildOptions& aOpt) {
  RegisterNativeSecurityLib();
  const std::string node = "ns=1;s=Demo.Load.0";
  {
    TVaroUAClient c;
    Configure(c, aOpt.url);
    c.SetActive(true);
    for (int i = 0; i < 50; ++i) {  // warm-up, not measured
      const std::unique_ptr<uaDataValue> v = c.ReadNodeAttribute(node, kAttributeValue, kTimestampsBoth);
      if (!v || v->StatusCode != 0) throw std::runtime_error("read of " + node + " failed");
    }
    std::vector<double> batches;
    const int perBatch = std::max(1, aOpt.reads / 5);
    const int64_t w0 = ProcessWaits();
    for (int b = 0; b < 5; ++b) {
      const int64_t t0 = ProcessCpuNs();
      for (int i = 0; i < perBatch; ++i) {
        const std::unique_ptr<uaDataValue> v = c.ReadNodeAttribute(node, kAttributeValue, kTimestampsBoth);
        if (!v) throw std::runtime_error("no value");
      }
      batches.push_back(static_cast<double>(ProcessCpuNs() - t0) / perBatch);
    }
    Figure("read_1", Median(batches));
    std::printf("waits read_1 %.2f\n", static_cast<double>(ProcessWaits() - w0) / (5.0 * perBatch));
    c.SetActive(false);
  }
  {
    {  // warm-up connect, not measured
      TVaroUAClient c;
      Configure(c, aOpt.url);
      c.SetActive(true);
      c.SetActive(false);
    }
    std::vector<double> cycles;
    int64_t waits = 0;
    for (int i = 0; i < aOpt.connects; ++i) {
      TVaroUAClient c;
      Configure(c, aOpt.url);
      const int64_t w0 = ProcessWaits();
      const int64_t t0 = ProcessCpuNs();
      c.SetActive(true);
      if (!c.Active()) throw std::runtime_error("connect failed");
      c.SetActive(false);
      cycles.push_back(static_cast<double>(ProcessCpuNs() - t0));
      waits += ProcessWaits() - w0;
    }
    Figure("connect", Median(cycles));
    std::printf("waits connect %.2f\n", static_cast<double>(waits) / aOpt.connects);
  }
}

// The bare round trip: what the kernel and the loopback cost a single thread per Read.
void RunFloor(const ChildOptions& aOpt) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(aOpt.floorPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach the echo server");
  }
  char request[140] = {};
  char answer[4096];
  auto roundTrip = [&] {
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
      throw std::runtime_error("send failed");
    size_t got = 0;
    while (got < 96) {
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      if (n <= 0) throw std::runtime_error("echo server closed");
      got += static_cast<size_t>(n);
    }
  };
  for (int i = 0; i < 200; ++i) roundTrip();
  std::vector<double> batches;
  const int perBatch = std::max(1, aOpt.reads / 5);
  for (int b = 0; b < 5; ++b) {
    const int64_t t0 = ProcessCpuNs();
    for (int i = 0; i < perBatch; ++i) roundTrip();
    batches.push_back(static_cast<double>(ProcessCpuNs() - t0) / perBatch);
  }
  ::close(fd);
  Figure("floor_rt", Median(batches));
}

// A node.js server that answers every 140 bytes with 96. Stopped with the object.
class EchoServer {
 public:
  EchoServer() {
    const char* script =
        "const s=require('net').createServer(c=>{c.setNoDelay(true);let n=0;"
        "c.on('data',d=>{n+=d.length;while(n>=140){n-=140;c.write(Buffer.alloc(96));}});});"
        "s.listen(0,'127.0.0.1',()=>console.log(process.pid+' '+s.address().port));";
    fPipe = popen((std::string("exec node -e \"") + script + "\"").c_str(), "r");
    if (!fPipe) throw std::runtime_error("cannot start node");
    if (std::fscanf(fPipe, "%d %d", &fPid, &fPort) != 2)
      throw std::runtime_error("echo server did not start");
  }
  ~EchoServer() {
    if (fPid > 0) ::kill(fPid, SIGTERM);
    if (fPipe) pclose(fPipe);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int Port() const { return fPort; }

 private:
  FILE* fPipe = nullptr;
  int fPid = 0;
  int fPort = 0;
};

// ---------------------------------------------------------------------------------------
// Driver

struct Result {
  std::map<std::string, double> figures;
  std::map<std::string, double> allocs;
  std::map<std::string, double> waits;
  std::vector<std::string> info;
};

std::string Quote(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

Result RunChild(const std::string& aProgram, const std::string& aArgs) {
  const std::string cmd = Quote(aProgram) + " --child " + aArgs;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + cmd);
  Result out;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    char name[128];
    double value = 0;
    if (std::sscanf(line, "figure %127s %lf", name, &value) == 2) {
      out.figures[name] = value;
    } else if (std::sscanf(line, "allocs %127s %lf", name, &value) == 2) {
      out.allocs[name] = value;
    } else if (std::sscanf(line, "waits %127s %lf", name, &value) == 2) {
      out.waits[name] = value;
    } else {
      std::string text(line);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      out.info.push_back(text);
    }
  }
  const int status = pclose(pipe.release());
  if (status != 0) throw std::runtime_error(aProgram + " failed (status " + std::to_string(status) + ")");
  return out;
}

std::string SelfPath(const char* aArgv0) {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return aArgv0;
  return std::string(buf, static_cast<size_t>(n));
}

const char* const kOrder[] = {"read_decode", "read_encode", "publish_decode", "read_1", "connect"};
const std::map<std::string, double> kGoals = {{"read_decode", 0.40},
                                              {"read_encode", 0.30},
                                              {"publish_decode", 0.40},
                                              {"read_1", 0.55},
                                              {"connect", 0.30}};

int Drive(const std::string& aSelf, const std::string& aReference, int aRounds, std::string aUrl) {
  std::optional<test::DemoServer> server;
  if (aUrl.empty()) {
    server.emplace();
    server->Start();
    aUrl = server->Url();
  }
  std::printf("server %s, %d rounds%s\n", aUrl.c_str(), aRounds, aReference.empty() ? "" : ", alternating");
  const EchoServer echo;
  const std::string clientArgs = "--url=" + Quote(aUrl);
  const std::string floorArgs = "--floor=" + std::to_string(echo.Port());
  std::vector<double> floor;
  std::map<std::string, std::vector<double>> cur, ref;
  std::map<std::string, double> curAllocs, refAllocs;
  std::map<std::string, std::vector<double>> curWaits, refWaits;
  auto print = [](int aRound, const char* aWho, const Result& aR) {
    for (const char* name : kOrder) {
      const auto it = aR.figures.find(name);
      if (it != aR.figures.end())
        std::printf("round %d %-4s %-15s %12.1f ns\n", aRound, aWho, name, it->second);
    }
    for (const std::string& line : aR.info) std::printf("round %d %-4s %s\n", aRound, aWho, line.c_str());
    std::fflush(stdout);
  };
  auto keep = [](const Result& aR, std::map<std::string, std::vector<double>>& aTo,
                 std::map<std::string, double>& aAllocs, std::map<std::string, std::vector<double>>& aWaits) {
    for (const auto& [k, v] : aR.figures) aTo[k].push_back(v);
    for (const auto& [k, v] : aR.allocs) aAllocs[k] = v;
    for (const auto& [k, v] : aR.waits) aWaits[k].push_back(v);
  };
  for (int r = 1; r <= aRounds; ++r) {
    const bool refFirst = !aReference.empty() && r % 2 == 1;
    if (refFirst) {
      const Result a = RunChild(aReference, clientArgs);
      print(r, "ref", a);
      keep(a, ref, refAllocs, refWaits);
    }
    const Result b = RunChild(aSelf, clientArgs);
    print(r, "new", b);
    keep(b, cur, curAllocs, curWaits);
    if (!aReference.empty() && !refFirst) {
      const Result a = RunChild(aReference, clientArgs);
      print(r, "ref", a);
      keep(a, ref, refAllocs, refWaits);
    }
    const Result f = RunChild(aSelf, floorArgs);
    const auto it = f.figures.find("floor_rt");
    if (it != f.figures.end()) {
      std::printf("round %d %-4s %-15s %12.1f ns\n", r, "", "floor_rt", it->second);
      floor.push_back(it->second);
    }
  }
  std::printf("\nmedians of %d rounds, CPU ns per value (codec) or per call (client)\n", aRounds);
  // The last column is the ratio of the best rounds (the least disturbed by other load).
  std::printf("%-15s %12s %12s %8s %6s %10s\n", "figure", "new", "reference", "ratio", "goal", "best ratio");
  auto best = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  };
  for (const char* name : kOrder) {
    const double n = Median(cur[name]);
    const double f = Median(ref[name]);
    if (f > 0)
      std::printf("%-15s %12.1f %12.1f %8.3f %6.2f %10.3f\n", name, n, f, n / f, kGoals.at(name),
                  best(cur[name]) / best(ref[name]));
    else
      std::printf("%-15s %12.1f %12s %8s %6.2f\n", name, n, "-", "-", kGoals.at(name));
  }
  if (!floor.empty()) {
    const double f = Median(floor);
    const double r1 = Median(ref["read_1"]);
    std::printf("%-15s %12.1f", "floor_rt", f);
    if (r1 > 0) std::printf("   %.3f of the reference's read_1 (goal %.2f)", f / r1, kGoals.at("read_1"));
    std::printf("\n");
  }
  std::printf("\nthread waits (voluntary context switches of the process) per call, medians\n");
  for (const auto& [k, v] : curWaits) {
    const auto it = refWaits.find(k);
    if (it != refWaits.end())
      std::printf("%-15s new %6.2f  reference %6.2f\n", k.c_str(), Median(v), Median(it->second));
    else
      std::printf("%-15s new %6.2f\n", k.c_str(), Median(v));
  }
  std::printf("\nallocations per decoded value\n");
  for (const auto& [k, v] : curAllocs) {
    const auto it = refAllocs.find(k);
    if (it != refAllocs.end())
      std::printf("%-15s new %6.3f  reference %6.3f\n", k.c_str(), v, it->second);
    else
      std::printf("%-15s new %6.3f\n", k.c_str(), v);
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_hotpaths [--reference=PATH] [--rounds=N] [--url=opc.tcp://HOST:PORT]\n"
               "       bench_hotpaths --child --url=URL [--reads=N] [--connects=N]\n"
               "       bench_hotpaths --child --codec-only [--reps=N]\n"
               "       bench_hotpaths --child --floor=PORT [--reads=N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool child = false;
  std::string reference;
  int rounds = 7;
  ChildOptions opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string v;
    if (arg == "--child") {
      child = true;
    } else if (arg == "--codec-only") {
      opt.codecOnly = true;
    } else if (TakeArg(arg, "--reps", v)) {
      opt.reps = std::max(1, std::atoi(v.c_str()));
    } else if (TakeArg(arg, "--reference", v)) {
      reference = v;
    } else if (TakeArg(arg, "--rounds", v)) {
      rounds = std::max(1, std::atoi(v.c_str()));
    } else if (TakeArg(arg, "--url", v)) {
      opt.url = v;
    } else if (TakeArg(arg, "--reads", v)) {
      opt.reads = std::max(1, std::atoi(v.c_str()));
    } else if (TakeArg(arg, "--floor", v)) {
      opt.floorPort = std::atoi(v.c_str());
    } else if (TakeArg(arg, "--connects", v)) {
      opt.connects = std::max(1, std::atoi(v.c_str()));
    } else {
      return Usage();
    }
  }
  try {
    if (child) {
      if (opt.floorPort > 0) {
        RunFloor(opt);
        return 0;
      }
      if (opt.codecOnly) {
        RunCodec(opt);
        return 0;
      }
      if (opt.url.empty()) return Usage();
      RunCodec(opt);
      RunClient(opt);
      return 0;
    }
    return Drive(SelfPath(argv[0]), reference, rounds, opt.url);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_hotpaths: %s\n", e.what());
    return 1;
  }
}
