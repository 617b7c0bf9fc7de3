// SPDX-License-Identifier: MPL-2.0
#include "support/demo_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/strings.h"
#include "support/test_support.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace varo::test {

namespace {

using Clock = std::chrono::steady_clock;

// A stdout line starting with this prefix carries the server's URL in the rest of the line.
constexpr std::string_view kReadyPrefix = "READY ";
constexpr std::string_view kUrlPrefix = "opc.tcp://127.0.0.1:";
// Bytes of stdout kept while waiting for READY, and of the log shown in a failure.
constexpr size_t kMaxStdoutBytes = 64 * 1024;
// kMaxLogBytes bounds LogTail; kFailureLogBytes trims that tail further for error messages.
constexpr size_t kMaxLogBytes = 64 * 1024;
constexpr size_t kFailureLogBytes = 8 * 1024;

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Requires a regular file, so a folder with the execute bit, which access(X_OK) accepts, is
// skipped.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable called `name` in PATH, empty when there is none.
std::string FindInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  for (const std::string& dir : varo::Split(path, ':')) {
    // An empty PATH entry means the current folder: "/usr/bin::/bin" tries "./node" second.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

// Gives failure messages such as "exit code 3" or "signal 9"; any other state shows the raw
// number.
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + varo::IntToStr(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + varo::IntToStr(WTERMSIG(status));
  return "status " + varo::IntToStr(status);
}

// waitpid that retries on EINTR; returns its result.
pid_t WaitPid(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Resets to -1, so a second call on the same descriptor closes nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

uint16_t PortOfUrl(std::string_view url, std::string_view prefix, std::string_view suffix) {
  if (!varo::StartsWith(url, prefix) || !varo::EndsWith(url, suffix)) return 0;
  std::string_view digits = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return 0;
  }
  return static_cast<uint16_t>(value);
}

namespace {

// Owns the posix_spawn file actions, so they are destroyed on every path out of Start, including
// when Dup2 throws.
class SpawnActions {
 public:
  SpawnActions() {
    if (posix_spawn_file_actions_init(&fActions) != 0)
      throw std::runtime_error("posix_spawn_file_actions_init failed");
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fActions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  // Records a dup2 that runs in the child before exec; the parent's descriptors stay as they are.
  void Dup2(int fd, int target) {
    if (posix_spawn_file_actions_adddup2(&fActions, fd, target) != 0) {
      throw std::runtime_error("posix_spawn_file_actions_adddup2 failed");
    }
  }
  posix_spawn_file_actions_t* get() { return &fActions; }

 private:
  posix_spawn_file_actions_t fActions;
};

}  // namespace

DemoServer::DemoServer(DemoServerOptions options) : fOptions(options) {}

DemoServer::~DemoServer() {
  Stop();
}

// The function-local static is created on the first call and destroyed at exit, and its destructor
// stops the child. Start runs on every call but returns at once while the child lives, so a shared
// server that died is started again on next use.
DemoServer& DemoServer::Shared() {
  static DemoServer server;
  server.Start();
  return server;
}

// A non-blocking waitpid returning 0 means the child still runs. Any other result clears pid, URL,
// port and pipes, so the next Start spawns a fresh child.
bool DemoServer::Running() {
  if (fPid == 0) return false;
  int status = 0;
  if (WaitPid(fPid, &status, WNOHANG) == 0) return true;
  fPid = 0;
  fUrl.clear();
  fPort = 0;
  closeFds();
  return false;
}

void DemoServer::closeFds() {
  CloseFd(fStdinFd);
  CloseFd(fStdoutFd);
}

// Opening at the end (ate) makes tellg the size, and only the last kMaxLogBytes are read: a 100
// KiB log is read from 36 KiB on. gcount shrinks the string when the read returns less.
std::string DemoServer::LogTail() const {
  if (!fTempDir) return {};
  std::ifstream in(fTempDir->Path("server.log"), std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  const std::streamoff from =
      size > static_cast<std::streamoff>(kMaxLogBytes) ? size - static_cast<std::streamoff>(kMaxLogBytes) : 0;
  in.seekg(from);
  std::string text(static_cast<size_t>(size - from), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::filesystem::path DemoServer::PkiDir() const {
  if (!fTempDir) throw std::runtime_error("demo server: not started");
  return fTempDir->Path("pki");
}

void DemoServer::TrustClientCertificate(ByteSpan aCertificateDer, bool aUser) const {
  // User identities go under pki/user/trusted/certs, application certificates under
  // pki/trusted/certs.
  const std::filesystem::path base = aUser ? PkiDir() / "user" : PkiDir();
  std::filesystem::create_directories(base / "trusted" / "certs");
  const std::string bytes(reinterpret_cast<const char*>(aCertificateDer.data()), aCertificateDer.size());
  // The name comes from a hash of the bytes, so trusting the same certificate again finds the
  // existing file and does not rewrite it.
  const std::filesystem::path file =
      base / "trusted" / "certs" / ("client_" + varo::UIntToStr(std::hash<std::string>{}(bytes)) + ".der");
  std::error_code ec;
  // Written once: the server may be reading it.
  if (!std::filesystem::exists(file, ec)) std::ofstream(file, std::ios::binary) << bytes;
  // The error_code overloads make a missing rejected folder end the loop without throwing, and
  // removal errors are ignored.
  for (const auto& e : std::filesystem::directory_iterator(base / "rejected", ec))
    std::filesystem::remove(e.path(), ec);
}

std::string DemoServer::describeFailure(const std::string& what) const {
  std::string log = LogTail();
  // Keeps only the last kFailureLogBytes of the 64 KiB tail.
  if (log.size() > kFailureLogBytes) log.erase(0, log.size() - kFailureLogBytes);
  std::string text = "demo server: " + what;
  text +=
      log.empty() ? "\n(the server wrote nothing to stderr)" : "\n--- end of the server's stderr ---\n" + log;
  return text;
}

void DemoServer::CheckInstalled() const {
  if (!std::filesystem::exists(SourcePath("tools/demo-server/server.js"))) {
    throw std::runtime_error("demo server: missing " + SourcePath("tools/demo-server/server.js"));
  }
  if (!std::filesystem::exists(SourcePath("tools/demo-server/node_modules/node-opcua/package.json"))) {
    throw std::runtime_error(
        "demo server: node-opcua is not installed; run scripts/deps (it runs `npm ci` in "
        "tools/demo-server), or set VARO_NO_DEMO_SERVER=1 to skip these tests");
  }
}

// Each option is passed only when it differs from its default (0, empty, false, or a negative
// loadCount), so the server keeps its own defaults. "--exit-on-stdin-close" pairs with fStdinFd,
// the pipe end this process holds.
std::vector<std::string> DemoServer::Arguments(const TempDir& tempDir) const {
  std::vector<std::string> args = {// Basic128Rsa15 needs RSA PKCS#1 v1.5 decryption, which
                                   // Node refuses without this flag (not allowed in
                                   // NODE_OPTIONS).
                                   "--security-revert=CVE-2023-46809",
                                   SourcePath("tools/demo-server/server.js"),
                                   "--port",
                                   varo::UIntToStr(fOptions.port),
                                   "--exit-on-stdin-close",
                                   "--pki-dir",
                                   tempDir.Path("pki").string()};
  auto addOption = [&](const char* flag, uint64_t value) {
    args.emplace_back(flag);
    args.push_back(varo::UIntToStr(value));
  };
  if (fOptions.maxChannelLifetimeMs != 0) addOption("--max-channel-lifetime", fOptions.maxChannelLifetimeMs);
  if (fOptions.maxNotifications != 0) addOption("--max-notifications", fOptions.maxNotifications);
  // A loadCount of 0 is passed on; only negative values mean the default.
  if (fOptions.loadCount >= 0) addOption("--load-count", static_cast<uint64_t>(fOptions.loadCount));
  if (fOptions.maxReferencesPerNode != 0)
    addOption("--max-references-per-node", fOptions.maxReferencesPerNode);
  if (fOptions.maxNodesPerCall != 0) addOption("--max-nodes-per-call", fOptions.maxNodesPerCall);
  if (fOptions.certificateChain) args.emplace_back("--chain");
  if (fOptions.trustedOnly) args.emplace_back("--trusted-only");
  if (fOptions.maxSubscriptionLifetimeMs != 0)
    addOption("--max-subscription-lifetime", fOptions.maxSubscriptionLifetimeMs);
  if (fOptions.maxSubscriptionsPerSession != 0)
    addOption("--max-subscriptions-per-session", fOptions.maxSubscriptionsPerSession);
  if (fOptions.logRequests) args.emplace_back("--log-requests");
  if (fOptions.browseFaults) args.emplace_back("--browse-faults");
  if (!fOptions.serverName.empty()) args.insert(args.end(), {"--server-name", fOptions.serverName});
  if (!fOptions.endpointPath.empty()) args.insert(args.end(), {"--endpoint-path", fOptions.endpointPath});
  return args;
}

uint16_t DemoServer::PortOfReadyUrl(std::string_view url) const {
  return PortOfUrl(url, kUrlPrefix);
}

void DemoServer::Start() {
  // Running also reaps a child that has exited and clears its stale state before a new spawn.
  if (Running()) return;

  const std::string node = FindInPath("node");
  if (node.empty()) {
    throw std::runtime_error(
        "demo server: no `node` in PATH; install Node.js (scripts/deps) to run the "
        "interoperability tests, or set VARO_NO_DEMO_SERVER=1 to skip them");
  }
  CheckInstalled();
  // The temporary folder from the first start is kept across restarts, so the PKI folder, and with
  // it the server's certificate, persists.
  if (!fTempDir) fTempDir = std::make_unique<TempDir>("varo-demo");
  std::vector<std::string> args = Arguments(*fTempDir);
  args.insert(args.begin(), node);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until posix_spawn
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  // O_CLOEXEC keeps every pipe end out of the child's exec; the dup2 targets 0, 1 and 2 do not
  // carry the flag, so the child keeps only those.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error(ErrnoText("demo server: pipe"));
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    throw std::runtime_error(ErrnoText("demo server: pipe"));
  }
  const std::string logPath = fTempDir->Path("server.log").string();
  // O_TRUNC starts each run with an empty log, so LogTail shows only the current start.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto closeAll = [&] {
    for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1], &logFd}) CloseFd(*fd);
  };
  if (logFd < 0) {
    std::string err = ErrnoText(("demo server: cannot open " + logPath).c_str());
    closeAll();
    throw std::runtime_error(err);
  }

  pid_t pid = 0;
  int rc = 0;
  // SpawnActions or Dup2 may throw before the spawn; all five descriptors are closed then.
  try {
    SpawnActions actions;
    actions.Dup2(inPipe[0], 0);
    actions.Dup2(outPipe[1], 1);
    actions.Dup2(logFd, 2);
    rc = ::posix_spawn(&pid, node.c_str(), actions.get(), nullptr, argv.data(), environ);
  } catch (...) {
    closeAll();
    throw;
  }
  // The parent must close the child's pipe ends, above all the stdout write end, or read would
  // never see end of file when the child dies.
  CloseFd(inPipe[0]);
  CloseFd(outPipe[1]);
  CloseFd(logFd);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    closeAll();
    throw std::runtime_error(std::string("demo server: posix_spawn ") + node + ": " + std::strerror(rc));
  }
  // State is stored before the wait, so Kill and describeFailure inside the loop act on this
  // child.
  fPid = pid;
  fStdinFd = inPipe[1];
  fStdoutFd = outPipe[0];

  // Wait for the READY line; Node may print other lines before it.
  const auto deadline = Clock::now() + fOptions.startTimeout;
  std::string pending;
  for (;;) {
    size_t eol;
    // Handles every complete line; a partial line stays in pending until more bytes arrive.
    while ((eol = pending.find('\n')) != std::string::npos) {
      std::string_view line = varo::TrimRight(std::string_view(pending).substr(0, eol));
      if (varo::StartsWith(line, kReadyPrefix)) {
        std::string url(line.substr(kReadyPrefix.size()));
        const uint16_t port = PortOfReadyUrl(url);
        if (port == 0) {
          Kill();
          throw std::runtime_error(describeFailure("unexpected READY line \"" + std::string(line) + "\""));
        }
        fUrl = std::move(url);
        fPort = port;
        return;
      }
      pending.erase(0, eol + 1);
    }
    // Without a newline in over 64 KiB the buffer is dropped, so memory stays bounded.
    if (pending.size() > kMaxStdoutBytes) pending.clear();  // an endless line is not READY

    // The remaining time is recomputed on each pass, so EINTR retries and poll timeouts never
    // stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      Kill();
      throw std::runtime_error(
          describeFailure("no READY line within " + varo::IntToStr(fOptions.startTimeout.count()) + " ms"));
    }
    pollfd pfd{fStdoutFd, POLLIN, 0};
    const int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (pr < 0) {
      if (errno == EINTR) continue;
      const std::string err = ErrnoText("poll");
      Kill();
      throw std::runtime_error(describeFailure(err));
    }
    // A poll timeout loops back, and the deadline check then throws.
    if (pr == 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fStdoutFd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      const std::string err = ErrnoText("read");
      Kill();
      throw std::runtime_error(describeFailure(err));
    }
    // End of file means the child closed stdout. It gets up to 2 s to exit so the message can name
    // its status; a child still alive then is killed.
    if (n == 0) {
      // stdout closed before READY: the server has ended or is ending.
      int status = 0;
      std::string how = "closed its output";
      const auto until = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < until) {
        if (WaitPid(fPid, &status, WNOHANG) == fPid) {
          how = "exited with " + DescribeStatus(status);
          fPid = 0;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Kill returns early once fPid is 0, so closeFds is needed here for a child reaped in the
      // loop above.
      if (fPid != 0) Kill();
      closeFds();
      throw std::runtime_error(describeFailure("the server " + how + " before it was ready"));
    }
    pending.append(chunk, static_cast<size_t>(n));
  }
}

// Polls every 10 ms until wait has passed, then sends SIGKILL and blocks until the child is
// reaped. A waitpid error also ends the loop, and the state is cleared either way.
void DemoServer::reap(std::chrono::milliseconds wait) {
  if (fPid == 0) return;
  int status = 0;
  const auto until = Clock::now() + wait;
  while (WaitPid(fPid, &status, WNOHANG) == 0) {
    if (Clock::now() >= until) {
      ::kill(fPid, SIGKILL);
      WaitPid(fPid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fPid = 0;
  fUrl.clear();
  fPort = 0;
  closeFds();
}

// SIGTERM lets the server shut down on its own; reap escalates to SIGKILL after 5 s.
void DemoServer::Stop() {
  if (fPid == 0) return;
  ::kill(fPid, SIGTERM);
  reap(std::chrono::seconds(5));
}

void DemoServer::Kill() {
  if (fPid == 0) return;
  ::kill(fPid, SIGKILL);
  reap(std::chrono::seconds(5));
}

void DemoServer::Restart() {
  Stop();
  Start();
}

// While a server runs, Start returns at once and the port applies only to the next spawn; it also
// stays in fOptions for later restarts.
void DemoServer::StartAt(uint16_t aPort) {
  fOptions.port = aPort;
  Start();
}

bool DemoServerDisabled() {
  const char* v = std::getenv("VARO_NO_DEMO_SERVER");
  // An empty value counts as unset.
  return v != nullptr && *v != '\0';
}

::testing::AssertionResult EnsureDemoServer(DemoServer& server) {
  // Any std::exception from Start becomes an assertion failure carrying its text, for use with
  // ASSERT_TRUE.
  try {
    server.Start();
    return ::testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
}

}  // namespace varo::test
