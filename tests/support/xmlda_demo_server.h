// SPDX-License-Identifier: MPL-2.0
// Runs the OPC XML-DA demo server (tools/xmlda-demo-server/server.js) as a child process for
// the XML-DA tests, like DemoServer runs the OPC UA one: `node` from PATH, a free loopback
// port, a "READY http[s]://127.0.0.1:PORT/xmlda" line on stdout, stdin held open so the server
// ends with the test binary, stderr in a log file of a private temporary folder.
//
// Unless told otherwise, the server checks every request against the schema of the published
// WSDL (support/xmlda_schema.h) and refuses what the schema rejects with a SOAP fault. Every
// refused request is also recorded, and a Google Test binary fails at its end when there were
// any, naming the tests that were running (other test programs ask XmlDaSchemaViolations); a
// client's schema violation cannot pass unseen, even when the test or the client tolerates the
// failed call. Without the WSDL or xmllint the servers run unchecked and the binary says so
// once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/demo_server.h"

namespace varo::test {

struct XmlDaDemoServerOptions {
  bool https = false;     // self-signed certificate for 127.0.0.1
  std::string user = {};  // Basic authentication when not empty
  std::string password = {};
  bool stall = false;          // accept requests and never answer
  int loadCount = -1;          // items in the Load folder (-1: server default, 500)
  int loadFolders = 1;         // Load, then Load1 .. Load<loadFolders-1>, alike
  bool logRequests = false;    // "REQUEST <SOAPAction> <headers as JSON>" lines in the log
  bool validateSchema = true;  // refuse and record requests the schema rejects
  bool omitItemLists = false;  // replies without their item and property lists
  bool folderLoop = false;     // a root branch Loop that lists itself as its own child
  bool rateResults = false;    // S_UNSUPPORTEDRATE for items subscribed below the tick
  bool omitFailedPropertyLists = false;  // GetProperties without the lists of unknown items
  int browsePage = 0;                    // elements a Browse reply carries at most (0: all)
  bool moreWithoutPoint = false;         // a reply cut short has MoreElements but no point
  std::string loseContinuationPoints = {};  // "error" or "fault": continued Browse requests fail
  bool endlessBrowse = false;               // root branches Endless and EndlessEmpty that page forever
  int deepFolders = 0;       // a chain of root-down branches Deep0 > Deep1 > .., Bottom in the last
  bool faultBranch = false;  // a root branch Faulty whose Browse is answered with a fault
  bool pathBranch = false;   // a last root branch Area1 known by its ItemPath alone, with Area1.Level
  // Read, Write and Subscribe replies without the entry of this item (not read, written or
  // subscribed) when not empty.
  std::string omitReplyItem = {};
  // A root branch FailingEU whose items answer one of their EU properties with E_FAIL.
  bool failingEUProperties = false;
  // Status texts, property descriptions and HTTP reason phrases of the server (server.js
  // --server-text) when not empty.
  std::string serverText = {};
  // Subscriptions forgotten after this many polls (0: never): the next poll gets
  // InvalidServerSubHandles.
  int forgetSubscriptions = 0;
};

// The requests that the validating servers of this binary refused so far: for each, the
// request, xmllint's report and when it was noticed.
std::vector<std::string> XmlDaSchemaViolations();

class XmlDaDemoServer : public DemoServer {
 public:
  explicit XmlDaDemoServer(XmlDaDemoServerOptions options = {});
  ~XmlDaDemoServer() override;

  // Stops the server and starts a new process on the same port; the new process knows none
  // of the old one's subscriptions. With aNewCertificate an https server comes back with a
  // certificate and key of its own (as another host answering at the same address would).
  void RestartOnSamePort(bool aNewCertificate = false);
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
  int fCertificateNo = 0;  // which certificate folder the https server uses
};

}  // namespace varo::test
