// SPDX-License-Identifier: MPL-2.0
// Runs the OPC XML-DA demo server (tools/xmlda-demo-server/server.js) as a child process for
// the XML-DA tests, like DemoServer runs the OPC UA one: `node` from PATH, a free loopback
// port, a "READY http[s]://127.0.0.1:PORT/xmlda" line on stdout, stdin held open so the server
// ends with the test binary, stderr in a log file of a private temporary folder.
#pragma once

#include <cstdint>
#include <string>

#include "support/demo_server.h"

namespace varo::test {

struct XmlDaDemoServerOptions {
  bool https = false;     // self-signed certificate for 127.0.0.1
  std::string user = {};  // Basic authentication when not empty
  std::string password = {};
  bool stall = false;        // accept requests and never answer
  int loadCount = -1;        // items in the Load folder (-1: server default, 500)
  bool logRequests = false;  // "REQUEST <SOAPAction> <headers as JSON>" lines in the log
};

class XmlDaDemoServer : public DemoServer {
 public:
  explicit XmlDaDemoServer(XmlDaDemoServerOptions options = {});
  ~XmlDaDemoServer() override;

  // Stops the server and starts a new process on the same port; the new process knows none
  // of the old one's subscriptions.
  void RestartOnSamePort();
  const XmlDaDemoServerOptions& XmlOptions() const { return fXmlOptions; }

  // The instance shared by a test binary (plain http, no authentication), started on first use.
  static XmlDaDemoServer& Shared();

 protected:
  std::vector<std::string> Arguments(const TempDir& tempDir) const override;
  void CheckInstalled() const override;
  uint16_t PortOfReadyUrl(std::string_view url) const override;

 private:
  XmlDaDemoServerOptions fXmlOptions;
  uint16_t fFixedPort = 0;
};

}  // namespace varo::test
