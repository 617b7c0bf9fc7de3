// SPDX-License-Identifier: MPL-2.0
// varo-ua status URL: the server status fields, one "Name: value" line each. An XML-DA server
// gives StartTime, CurrentTime, State, ProductVersion, VendorInfo and StatusInfo. The texts of
// the server are escaped as EscapedText does.
#include <cstdio>

#include "commands.h"
#include "da_session.h"
#include "output_text.h"
#include "platform/strings.h"
#include "ua_session.h"

namespace {

int StatusXmlDa(varo::tool::Args& a) {
  varo::tool::DaSession session(a, a.positional[0]);
  session.Connect();
  varo::core::TServerStateRecord s;
  session.Client().GetServerInfo(s);
  session.Close();
  const varo::core::tVaroConnectionType protocol = session.Client().Protocol();
  std::printf("StartTime: %s\n", varo::tool::ServerDateTimeText(s.Starttime, protocol).c_str());
  std::printf("CurrentTime: %s\n", varo::tool::ServerDateTimeText(s.Currenttime, protocol).c_str());
  std::printf("State: %s\n", session.Client().ServerStateStr(s.ServerState).c_str());
  std::printf("ProductVersion: %s\n", varo::tool::EscapedText(s.Version).c_str());
  std::printf("VendorInfo: %s\n", varo::tool::EscapedText(s.VendorInfo).c_str());
  std::printf("StatusInfo: %s\n", varo::tool::EscapedText(s.StatusInfo).c_str());
  return 0;
}

int Status(varo::tool::Args& a) {
  if (a.positional.size() != 1) throw varo::tool::UsageError{"status needs URL"};
  if (varo::tool::IsXmlDaUrl(a.positional[0])) return StatusXmlDa(a);
  auto client = varo::tool::ConnectClient(a, a.positional[0], false);
  varo::ua::uaServerStatusDataType s;
  const varo::ua::uaStatusCode code = client->ReadServerStatus(s, 0);
  varo::tool::CloseClient(*client);
  if (code != 0) throw varo::ua::TVaroUAClient::CreateException(code);
  const int32_t state = s.State ? s.State->Value : 7;
  std::printf("StartTime: %s\n", varo::tool::DateTimeText(s.StartTime.ToDateTime()).c_str());
  std::printf("CurrentTime: %s\n", varo::tool::DateTimeText(s.CurrentTime.ToDateTime()).c_str());
  std::printf("State: %s\n", varo::ua::uaServerState::ToString(state).c_str());
  if (s.BuildInfo) {
    const varo::ua::uaBuildInfo& b = *s.BuildInfo;
    std::printf("ProductUri: %s\n", varo::tool::EscapedText(b.ProductUri).c_str());
    std::printf("ManufacturerName: %s\n", varo::tool::EscapedText(b.ManufacturerName).c_str());
    std::printf("ProductName: %s\n", varo::tool::EscapedText(b.ProductName).c_str());
    std::printf("SoftwareVersion: %s\n", varo::tool::EscapedText(b.SoftwareVersion).c_str());
    std::printf("BuildNumber: %s\n", varo::tool::EscapedText(b.BuildNumber).c_str());
    std::printf("BuildDate: %s\n", varo::tool::DateTimeText(b.BuildDate.ToDateTime()).c_str());
  }
  std::printf("SecondsTillShutdown: %u\n", s.SecondsTillShutdown);
  std::printf("ShutdownReason: %s\n",
              s.ShutdownReason ? varo::tool::EscapedText(s.ShutdownReason->ToString()).c_str() : "");
  return 0;
}

varo::tool::VaroCommand cmd{"status", "status URL", "the server status fields", Status};

}  // namespace
