// SPDX-License-Identifier: MPL-2.0
#include "support/xmlda_demo_server.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "platform/strings.h"
#include "support/test_support.h"
#include "support/xmlda_schema.h"

namespace varo::test {

namespace {

// The requests that the validating servers of this binary refused. They all append to one
// file; after every test its new part is taken with the test's name.
class SchemaViolations {
 public:
  // One instance per process, made on first use and shared by every server of the binary and by
  // the listener.
  static SchemaViolations& Instance() {
    static SchemaViolations violations;
    return violations;
  }

  // The file for a server to append to; empty when there is no schema to check against.
  std::string FileForServers() {
    const XmlDaSchema& schema = XmlDaSchema::Instance();
    if (!schema.Problem().empty()) {
      // The warning is printed once per process, however many servers ask.
      if (!fWarned) std::fprintf(stderr, "XML-DA requests are not checked: %s\n", schema.Problem().c_str());
      fWarned = true;
      return {};
    }
    // Every validating server gets the same file in the schema's temporary folder; Collect reads
    // from this path.
    fFile = schema.TempFile("violations.log");
    return fFile.string();
  }

  // Takes what the servers appended since the last call.
  void Collect(const std::string& when) {
    // Nothing to read until a server was started with schema checks.
    if (fFile.empty()) return;
    std::ifstream in(fFile, std::ios::binary);
    if (!in) return;
    // fRead counts the bytes already taken, so each call reads only what was appended since: after
    // taking 300 bytes the next read starts at offset 300.
    in.seekg(static_cast<std::streamoff>(fRead));
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // When nothing new arrived no entry is recorded.
    if (text.empty()) return;
    fRead += text.size();
    fFound.push_back(when + ":\n" + text);
  }
  const std::vector<std::string>& Found() const { return fFound; }

 private:
  std::filesystem::path fFile;
  size_t fRead = 0;
  std::vector<std::string> fFound;
  bool fWarned = false;
};

class SchemaViolationListener : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    // Runs after every test, so each violation is attributed to the test during which it was
    // appended.
    SchemaViolations::Instance().Collect(std::string("during ") + test.test_suite_name() + "." + test.name());
  }
};

// Fails the test program when a server refused a request.
class SchemaViolationCheck : public ::testing::Environment {
  void SetUp() override {
    ::testing::UnitTest::GetInstance()->listeners().Append(
        std::make_unique<SchemaViolationListener>().release());
  }
  void TearDown() override {
    // XmlDaSchemaViolations collects once more first, so what arrived after the last test ended is
    // reported too.
    for (const std::string& found : XmlDaSchemaViolations()) {
      ADD_FAILURE() << "the XML-DA demo server refused a request the schema rejects, " << found;
    }
  }
};

// Initializing this namespace-scope constant registers the environment before main runs; Google
// Test owns the environment and the constant is never read.
[[maybe_unused]] ::testing::Environment* const gSchemaViolationCheck =
    ::testing::AddGlobalTestEnvironment(std::make_unique<SchemaViolationCheck>().release());

}  // namespace

std::vector<std::string> XmlDaSchemaViolations() {
  SchemaViolations& violations = SchemaViolations::Instance();
  // Collecting first makes the list include everything appended up to this call.
  violations.Collect("after the last test");
  return violations.Found();
}

XmlDaDemoServer::XmlDaDemoServer(XmlDaDemoServerOptions options) : fXmlOptions(std::move(options)) {}

XmlDaDemoServer::~XmlDaDemoServer() {
  // The base destructor can no longer reach the overrides; stop while they still exist.
  Stop();
}

XmlDaDemoServer& XmlDaDemoServer::Shared() {
  static XmlDaDemoServer server;
  // Start runs on every call; only the first call constructs the object.
  server.Start();
  return server;
}

void XmlDaDemoServer::CheckInstalled() const {
  const std::string script = SourcePath("tools/xmlda-demo-server/server.js");
  if (!std::filesystem::exists(script)) throw std::runtime_error("XML-DA demo server: missing " + script);
  // One installed package file stands for the whole package install.
  if (!std::filesystem::exists(
          SourcePath("tools/xmlda-demo-server/node_modules/@xmldom/xmldom/package.json"))) {
    throw std::runtime_error(
        "XML-DA demo server: its packages are not installed; run scripts/deps (it runs `npm ci` "
        "in tools/xmlda-demo-server), or set VARO_NO_DEMO_SERVER=1 to skip these tests");
  }
}

std::vector<std::string> XmlDaDemoServer::Arguments(const TempDir& tempDir) const {
  // fFixedPort is 0 except while RestartOnSamePort starts the new process, which then asks for the
  // old port.
  std::vector<std::string> args = {SourcePath("tools/xmlda-demo-server/server.js"), "--port",
                                   varo::UIntToStr(fFixedPort), "--exit-on-stdin-close"};
  if (fXmlOptions.https) {
    // Certificate number 0 uses folder "cert" and number 2 uses "cert2", so each new number gives
    // a new folder name in the temporary folder.
    const std::string folder = fCertificateNo == 0 ? "cert" : "cert" + std::to_string(fCertificateNo);
    args.insert(args.end(), {"--https", "--cert-dir", tempDir.Path(folder).string()});
  }
  if (!fXmlOptions.user.empty()) {
    args.insert(args.end(), {"--user", fXmlOptions.user, "--password", fXmlOptions.password});
  }
  if (fXmlOptions.stall) args.emplace_back("--stall");
  // Defaults (-1, 1, 0, false and empty strings) add no flag, so the server's own defaults apply.
  if (fXmlOptions.loadCount >= 0) {
    args.insert(args.end(), {"--load-count", varo::IntToStr(fXmlOptions.loadCount)});
  }
  if (fXmlOptions.loadFolders > 1) {
    args.insert(args.end(), {"--load-folders", varo::IntToStr(fXmlOptions.loadFolders)});
  }
  if (fXmlOptions.logRequests) args.emplace_back("--log-requests");
  if (fXmlOptions.validateSchema) {
    const std::string violations = SchemaViolations::Instance().FileForServers();
    // An empty file name means no usable schema or xmllint, and the server then runs unchecked
    // even though validateSchema is set.
    if (!violations.empty()) {
      args.insert(args.end(), {"--validate-schema", XmlDaSchema::Instance().SchemaFile().string(),
                               "--violations-file", violations});
    }
  }
  if (fXmlOptions.omitItemLists) args.emplace_back("--omit-item-lists");
  if (fXmlOptions.folderLoop) args.emplace_back("--folder-loop");
  if (fXmlOptions.rateResults) args.emplace_back("--rate-results");
  if (fXmlOptions.omitFailedPropertyLists) args.emplace_back("--omit-failed-property-lists");
  if (fXmlOptions.browsePage > 0) {
    args.insert(args.end(), {"--browse-page", varo::IntToStr(fXmlOptions.browsePage)});
  }
  if (fXmlOptions.moreWithoutPoint) args.emplace_back("--more-without-point");
  if (!fXmlOptions.loseContinuationPoints.empty()) {
    args.insert(args.end(), {"--lose-continuation-points", fXmlOptions.loseContinuationPoints});
  }
  if (fXmlOptions.endlessBrowse) args.emplace_back("--endless-browse");
  if (fXmlOptions.deepFolders > 0) {
    args.insert(args.end(), {"--deep-folders", varo::IntToStr(fXmlOptions.deepFolders)});
  }
  if (fXmlOptions.faultBranch) args.emplace_back("--fault-branch");
  if (fXmlOptions.pathBranch) args.emplace_back("--path-branch");
  if (!fXmlOptions.omitReplyItem.empty()) {
    args.insert(args.end(), {"--omit-reply-item", fXmlOptions.omitReplyItem});
  }
  if (fXmlOptions.failingEUProperties) args.emplace_back("--failing-eu-properties");
  if (!fXmlOptions.serverText.empty()) args.insert(args.end(), {"--server-text", fXmlOptions.serverText});
  if (fXmlOptions.forgetSubscriptions > 0) {
    args.insert(args.end(), {"--forget-subscriptions", varo::IntToStr(fXmlOptions.forgetSubscriptions)});
  }
  return args;
}

uint16_t XmlDaDemoServer::PortOfReadyUrl(std::string_view url) const {
  // The scheme of the expected READY line follows the https option.
  return PortOfUrl(url, fXmlOptions.https ? "https://127.0.0.1:" : "http://127.0.0.1:", "/xmlda");
}

void XmlDaDemoServer::RestartOnSamePort(bool aNewCertificate) {
  // The port is read before Stop.
  const uint16_t port = Port();
  Stop();
  if (aNewCertificate) ++fCertificateNo;
  // Arguments passes fFixedPort as --port, so the new process asks for the old port.
  fFixedPort = port;
  try {
    Start();
  } catch (...) {
    // fFixedPort returns to 0 on failure as on success, so later starts pass 0 again.
    fFixedPort = 0;
    throw;
  }
  fFixedPort = 0;
}

}  // namespace varo::test
