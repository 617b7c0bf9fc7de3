// SPDX-License-Identifier: MPL-2.0
#include "support/proxy_processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"
#include "ua/transport/socket.h"

extern char** environ;

namespace varo::test {

// Searches only this fixed list, in order, and not PATH: a binary in /usr/sbin is found before one
// in /usr/bin.
std::optional<std::string> FindBinary(const std::string& aName) {
  for (const char* dir :
       {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/", "/sbin/", "/bin/"}) {
    const std::string path = dir + aName;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// Binding port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// then closed, so another process may take the port before the caller binds it.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

ChildProcess::ChildProcess(const std::vector<std::string>& aArgs, const std::filesystem::path& aLog)
    : fLog(aLog) {
  std::vector<char*> argv;
  // posix_spawn takes char* const[], hence the const_cast; the strings of aArgs must outlive the
  // spawn.
  for (const auto& a : aArgs) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout opens the truncated log, and stderr is then duplicated from it, so both
  // streams land in one file; the open must come before the dup2.
  posix_spawn_file_actions_addopen(&fa, 1, aLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group 0 makes the child lead a new group with its own pid, so kill(-fPid) reaches it
  // and anything it forks.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // argv[0] is used as a path without a PATH search, so it must be a full path such as FindBinary
  // returns.
  const int rc = posix_spawn(&fPid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("could not start " + aArgs[0]);
}

// Sends SIGTERM to the whole group and polls up to 100 × 10 ms = 1 s. Once the leader has exited,
// SIGKILL clears any members left; otherwise SIGKILL goes to the group, followed by a blocking
// wait.
ChildProcess::~ChildProcess() {
  if (fPid <= 0) return;
  ::kill(-fPid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(fPid, nullptr, WNOHANG) == fPid) {
      ::kill(-fPid, SIGKILL);  // children left in the group
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-fPid, SIGKILL);
  ::waitpid(fPid, nullptr, 0);
}

// Reaps a leader that has exited and kills what remains of its group; fPid 0 then turns later
// calls and the destructor into no-ops.
bool ChildProcess::Running() {
  if (fPid <= 0) return false;
  if (::waitpid(fPid, nullptr, WNOHANG) != fPid) return true;
  ::kill(-fPid, SIGKILL);
  fPid = 0;
  return false;
}

std::string ChildProcess::Log() const {
  try {
    // An unreadable or missing log gives "(no log)" instead of an exception.
    return ReadTextFile(fLog.string());
  } catch (const std::exception&) {
    return "(no log)";
  }
}

bool WaitListening(ChildProcess& aProcess, uint16_t aPort, int aTimeoutMs) {
  using ua::TuaSocket;
  // Each attempt gets a 200 ms connect timeout and a 20 ms pause, and a process that has died ends
  // the wait early.
  const int64_t deadline = TuaSocket::NowMs() + aTimeoutMs;
  while (TuaSocket::NowMs() < deadline) {
    if (!aProcess.Running()) return false;
    try {
      TuaSocket s;
      s.Connect("127.0.0.1", aPort, 200);
      return true;
    } catch (const ua::EuaSocketError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

// Members are built in declaration order, fDir first, so the folder exists before the body writes
// into it; destruction runs in reverse, so the proxy is stopped before its folder is removed.
TinyProxy::TinyProxy(const std::string& aBinary, const std::string& aExtraConfig) : fPort(FreePort()) {
  // The generated lines bind the proxy to loopback on the chosen port; aExtraConfig comes last,
  // after them.
  std::ofstream(fDir.Path("tinyproxy.conf")) << "Port " << fPort << "\n"
                                             << "Listen 127.0.0.1\n"
                                             << "Timeout 10\n"
                                             << "MaxClients 20\n"
                                             << "Allow 127.0.0.1\n"
                                             << "LogLevel Info\n"
                                             << aExtraConfig;
  // The optional lets the process start only after the configuration file has been written and
  // closed.
  fProcess.emplace(std::vector<std::string>{aBinary, "-d", "-c", fDir.Path("tinyproxy.conf").string()},
                   fDir.Path("tinyproxy.log"));
}

}  // namespace varo::test
