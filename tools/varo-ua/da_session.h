// SPDX-License-Identifier: MPL-2.0
// The protocol-neutral side of varo-ua: a TVaroDAClient with the registered protocol links,
// run on the tool's own event loop as its main thread. The commands that serve every protocol
// (monitor, props) use it always; read, write, browse and status use it for XML-DA URLs.
#pragma once

#include <memory>
#include <string>

#include "commands.h"
#include "core/main_thread.h"
#include "core/varo_da.h"

namespace varo::tool {

// True for a URL of an OPC XML-DA server: "http://" or "https://" (any case).
bool IsXmlDaUrl(const std::string& aUrl);

// EVaroError "<command> serves OPC UA servers only (opc.tcp://), not the XML-DA server <URL>"
// for an XML-DA URL.
void RefuseXmlDaUrl(const std::string& aCommand, const std::string& aUrl);

// Registers the protocol links once per process, in the start-up order COM, XML-DA, UA.
void RegisterLinks();

// The tool's main thread and one client for one server. The client is set up from the global
// options (user, password, proxy, the certificate decision, time-out) but not connected.
class DaSession {
 public:
  DaSession(const Args& aArgs, const std::string& aUrl);
  // Disconnects (removing the groups from the server) and frees the client before the loop.
  ~DaSession();
  DaSession(const DaSession&) = delete;
  DaSession& operator=(const DaSession&) = delete;

  core::TVaroDAClient& Client() { return *fClient; }
  core::TVaroEventLoop& Loop() { return *fLoop; }
  // Connects; raises the link's error when that fails.
  void Connect();
  // Disconnects, swallowing errors: the command's result is already known.
  void Close() noexcept;

 private:
  std::shared_ptr<core::TVaroEventLoop> fLoop;
  std::unique_ptr<core::TVaroDAClient> fClient;
};

// A date-time of a server as the toolkit holds it (item time stamps, date values: UTC from
// the UA link, local time from the classic links) in the tool's form: ISO 8601 UTC; empty
// for none (0, or the null date-time).
std::string ServerDateTimeText(TDateTime aTime, core::tVaroConnectionType aProtocol);
// A value of the toolkit in the tool's forms: date-times as ServerDateTimeText, arrays
// "[a | b | c]", the other types their usual text.
std::string DaValueText(const Variant& aValue, core::tVaroConnectionType aProtocol);
// The item's status: its error text when it has failed, else its quality text (a success
// code the link keeps as the item's error, such as S_UNSUPPORTEDRATE, is no failure).
std::string DaStatusText(const core::TVaroItem& aItem);

}  // namespace varo::tool
