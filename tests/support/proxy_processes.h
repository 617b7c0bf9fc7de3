// SPDX-License-Identifier: MPL-2.0
// Helper processes of the proxy tests: a child process with its output in a log file, a free
// loopback port, a wait until something listens, and tinyproxy on a free loopback port with
// its configuration in a temporary folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace varo::test {

// The first executable called name in the usual system folders.
std::optional<std::string> FindBinary(const std::string& aName);

// Skips only when VARO_NO_PROXY_TESTS is set; otherwise a missing proxy is a failure with a
// hint.
#define REQUIRE_BINARY(var, name)                                                  \
  const auto var = ::varo::test::FindBinary(name);                                 \
  if (!var) {                                                                      \
    if (std::getenv("VARO_NO_PROXY_TESTS")) GTEST_SKIP() << name " not installed"; \
    FAIL() << name                                                                 \
        " not found: install the proxy packages with scripts/deps (tinyproxy, "    \
        "dante-server) or set VARO_NO_PROXY_TESTS to skip the proxy tests";        \
  }

// A loopback port that was free a moment ago.
uint16_t FreePort();

// A child process in its own process group, its output in a log file; stopped and reaped
// on destruction.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& aArgs, const std::filesystem::path& aLog);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False once the process has ended (it is reaped, and what is left of its group killed).
  bool Running();
  std::string Log() const;

 private:
  pid_t fPid = 0;
  std::filesystem::path fLog;
};

// Waits until something accepts connections on the port; false when the process ended or the
// time ran out.
bool WaitListening(ChildProcess& aProcess, uint16_t aPort, int aTimeoutMs = 3000);

// tinyproxy on a free loopback port; aExtraConfig is appended to its configuration (for
// example "BasicAuth user s3cret\n").
class TinyProxy {
 public:
  TinyProxy(const std::string& aBinary, const std::string& aExtraConfig);
  bool Ready() { return WaitListening(*fProcess, fPort); }
  std::string Log() const { return fProcess->Log(); }
  std::string Url(const std::string& aUserInfo = "") const {
    return "http://" + aUserInfo + "127.0.0.1:" + std::to_string(fPort);
  }

 private:
  TempDir fDir{"varo-proxy"};
  uint16_t fPort;
  std::optional<ChildProcess> fProcess;
};

}  // namespace varo::test
