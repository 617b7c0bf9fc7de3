// SPDX-License-Identifier: MPL-2.0
#include "support/xmlda_demo_server.h"

#include <filesystem>
#include <stdexcept>

#include "platform/strings.h"
#include "support/test_support.h"

namespace varo::test {

XmlDaDemoServer::XmlDaDemoServer(XmlDaDemoServerOptions options) : fXmlOptions(std::move(options)) {}

XmlDaDemoServer::~XmlDaDemoServer() {
  // The base destructor can no longer reach the overrides; stop while they still exist.
  Stop();
}

XmlDaDemoServer& XmlDaDemoServer::Shared() {
  static XmlDaDemoServer server;
  server.Start();
  return server;
}

void XmlDaDemoServer::CheckInstalled() const {
  const std::string script = SourcePath("tools/xmlda-demo-server/server.js");
  if (!std::filesystem::exists(script)) throw std::runtime_error("XML-DA demo server: missing " + script);
  if (!std::filesystem::exists(
          SourcePath("tools/xmlda-demo-server/node_modules/@xmldom/xmldom/package.json"))) {
    throw std::runtime_error(
        "XML-DA demo server: its packages are not installed; run scripts/deps (it runs `npm ci` "
        "in tools/xmlda-demo-server), or set VARO_NO_DEMO_SERVER=1 to skip these tests");
  }
}

std::vector<std::string> XmlDaDemoServer::Arguments(const TempDir& tempDir) const {
  std::vector<std::string> args = {SourcePath("tools/xmlda-demo-server/server.js"), "--port",
                                   varo::UIntToStr(fFixedPort), "--exit-on-stdin-close"};
  if (fXmlOptions.https) {
    args.insert(args.end(), {"--https", "--cert-dir", tempDir.Path("cert").string()});
  }
  if (!fXmlOptions.user.empty()) {
    args.insert(args.end(), {"--user", fXmlOptions.user, "--password", fXmlOptions.password});
  }
  if (fXmlOptions.stall) args.emplace_back("--stall");
  if (fXmlOptions.loadCount >= 0) {
    args.insert(args.end(), {"--load-count", varo::IntToStr(fXmlOptions.loadCount)});
  }
  if (fXmlOptions.logRequests) args.emplace_back("--log-requests");
  return args;
}

uint16_t XmlDaDemoServer::PortOfReadyUrl(std::string_view url) const {
  return PortOfUrl(url, fXmlOptions.https ? "https://127.0.0.1:" : "http://127.0.0.1:", "/xmlda");
}

void XmlDaDemoServer::RestartOnSamePort() {
  const uint16_t port = Port();
  Stop();
  fFixedPort = port;
  try {
    Start();
  } catch (...) {
    fFixedPort = 0;
    throw;
  }
  fFixedPort = 0;
}

}  // namespace varo::test
