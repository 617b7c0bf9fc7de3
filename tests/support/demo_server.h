// SPDX-License-Identifier: MPL-2.0
// Runs the node-opcua demo server (tools/demo-server/server.js) as a child process for the
// interoperability tests.
//
// The server is started with `node` from PATH, listens on a free loopback port and announces
// itself with a "READY opc.tcp://127.0.0.1:PORT" line on stdout. Its stdin is a pipe held by
// this process, so the server also ends when the test binary dies without cleaning up. Its
// stderr goes to a log file in a private temporary folder, which also holds the server's PKI
// folder; a failed start reports the end of that log.
//
// A DemoServer is used from one thread (the test's main thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "support/test_files.h"

namespace varo::test {

struct DemoServerOptions {
  // Longest secure channel token lifetime the server grants, in ms (0: server default).
  uint32_t maxChannelLifetimeMs = 0;
  // Cap on notifications per PublishResponse (0: server default, 1000).
  uint32_t maxNotifications = 0;
  // Number of load variables ns=1;s=Demo.Load.<i> (-1: server default, DEMO_LOAD_COUNT or
  // 10000).
  int32_t loadCount = -1;
  // Cap on references per Browse result (0: server default, 1000).
  uint32_t maxReferencesPerNode = 0;
  // Every operation limit of the server (nodes per Read, Write, Browse, Call, monitored
  // items per call, ...) set to this (0: server defaults).
  uint32_t maxNodesPerCall = 0;
  // Serve a CA-signed leaf certificate and send it with its CA (server.js --chain).
  bool certificateChain = false;
  // Refuse client and user certificates that are not in the PKI folder's trusted lists
  // (server.js --trusted-only); see TrustClientCertificate.
  bool trustedOnly = false;
  // Longest subscription lifetime (publishing interval x lifetime count) the server grants,
  // in ms (0: the library's limits, 5 s to 1 h); the lifetime count stays at least three
  // keep-alive counts.
  uint32_t maxSubscriptionLifetimeMs = 0;
  // Subscriptions one session may hold; a further one is refused with BadTooManySubscriptions
  // (0: the library's default, 10).
  uint32_t maxSubscriptionsPerSession = 0;
  // A line "REQUEST <type name>" per service request in the log (LogTail).
  bool logRequests = false;
  // Names, URIs, build info and certificate subject of the server carry this text when it is
  // not empty (server.js --server-name).
  std::string serverName = {};
  // The path of the endpoint URLs the server announces, without the leading "/", when not
  // empty (server.js --endpoint-path).
  std::string endpointPath = {};
  // The folders s=Demo.Failing (a subfolder whose Browse gets a ServiceFault) and
  // s=Demo.Unnamed (a folder without a name) (server.js --browse-faults).
  bool browseFaults = false;
  // How long to wait for the READY line.
  std::chrono::milliseconds startTimeout{60000};
  uint16_t port = 0;  // 0: any free port
};

class DemoServer {
 public:
  explicit DemoServer(DemoServerOptions options = {});
  virtual ~DemoServer();  // stops the server and removes its temporary folder
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // Starts the server unless it is running. Raises std::runtime_error, with what the server
  // printed, when node or the installed packages are missing, the server exits, or no READY
  // line arrives in time.
  void Start();
  // SIGTERM, up to 5 s to exit, then SIGKILL; the child is always reaped.
  void Stop();
  // SIGKILL and reap, as a crash of the server would look to a client.
  void Kill();
  // Stop() then Start(); the server keeps its certificate (same PKI folder).
  void Restart();
  // Start() at aPort, e.g. that of an earlier start: a server that comes back after a crash.
  void StartAt(uint16_t aPort);
  // True while the child has not exited (reaps it when it has).
  bool Running();

  // Endpoint URL ("opc.tcp://127.0.0.1:PORT") and port of the running server.
  const std::string& Url() const { return fUrl; }
  uint16_t Port() const { return fPort; }
  // Process id of the running server, 0 when none.
  pid_t Pid() const { return fPid; }
  const DemoServerOptions& Options() const { return fOptions; }
  // The server's stderr so far (bounded to the last 64 KiB).
  std::string LogTail() const;
  // The server's PKI folder (exists once the server was started).
  std::filesystem::path PkiDir() const;
  // Puts a DER certificate into the trusted list of application certificates (aUser false)
  // or of X509 user identities (aUser true) and empties the matching rejected folder, where
  // the server put it when it first refused it. The server picks the change up by watching
  // its folders: clients must retry for a while, trusting again before each retry, since a
  // busy server may store its rejected copy after the folder was emptied (and a certificate
  // in both lists counts as rejected).
  void TrustClientCertificate(ByteSpan aCertificateDer, bool aUser = false) const;

  // The instance shared by a test binary, created with default options on first use and
  // started there; it is stopped when the program exits.
  static DemoServer& Shared();

 protected:
  // The server's command line after `node`; tempDir holds its log and may hold its files.
  virtual std::vector<std::string> Arguments(const TempDir& tempDir) const;
  // Raises std::runtime_error when the server's packages are not installed.
  virtual void CheckInstalled() const;
  // The port of the URL the server announced on its READY line, 0 when it is not its URL.
  virtual uint16_t PortOfReadyUrl(std::string_view url) const;

 private:
  void closeFds();
  void reap(std::chrono::milliseconds wait);
  std::string describeFailure(const std::string& what) const;

  DemoServerOptions fOptions;
  std::unique_ptr<TempDir> fTempDir;  // log file and PKI folder, made on the first start
  std::string fUrl;
  uint16_t fPort = 0;
  pid_t fPid = 0;
  int fStdinFd = -1;   // write end of the child's stdin
  int fStdoutFd = -1;  // read end of the child's stdout
};

// The port of "<prefix>PORT<suffix>"; 0 when the text is not of that form.
uint16_t PortOfUrl(std::string_view url, std::string_view prefix, std::string_view suffix = {});

// True when VARO_NO_DEMO_SERVER is set (non-empty): tests that need the server skip.
bool DemoServerDisabled();

// Starts the server if needed; the failure text tells why it could not.
::testing::AssertionResult EnsureDemoServer(DemoServer& server);

}  // namespace varo::test

// In a test body: skips when VARO_NO_DEMO_SERVER is set, otherwise fails the test unless the
// server is running.
#define VARO_REQUIRE_DEMO_SERVER(server)                                                  \
  do {                                                                                    \
    if (::varo::test::DemoServerDisabled()) GTEST_SKIP() << "VARO_NO_DEMO_SERVER is set"; \
    ASSERT_TRUE(::varo::test::EnsureDemoServer(server));                                  \
  } while (0)
