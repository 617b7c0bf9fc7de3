// SPDX-License-Identifier: MPL-2.0
// varo-ua read URL NODEID...: the Value attribute of each node, one line per node:
//   NODEID = <value text> TAB <status text> TAB <source timestamp, ISO 8601 UTC>
// Tabs, line breaks, backslashes and NULs in the value text are escaped (\t, \n, ...).
// A node whose status is Bad makes the command fail (after every line is printed).
// On an XML-DA server: ITEMID = <value text> TAB <quality text, or the item's error text> TAB
// <time stamp, ISO 8601 UTC>; an item with an error makes the command fail.
#include <cstdio>

#include "commands.h"
#include "da_session.h"
#include "output_text.h"
#include "platform/error.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client_services.h"
#include "ua_session.h"

namespace {

constexpr int32_t kTimestampsSource = 0;

int ReadXmlDa(varo::tool::Args& a) {
  varo::tool::DaSession session(a, a.positional[0]);
  varo::core::TVaroGroup& group = session.Client().OPCGroups().Add("varo-ua", false, false);
  for (size_t i = 1; i < a.positional.size(); ++i) group.OPCItems().AddItem(a.positional[i]);
  session.Connect();
  group.SyncRead(nullptr, false);
  std::string firstError;
  for (const auto& item : group.OPCItems()) {
    const varo::core::tVaroConnectionType protocol = session.Client().Protocol();
    std::printf("%s = %s\t%s\t%s\n", item->ItemID.c_str(),
                varo::tool::EscapedText(varo::tool::DaValueText(item->Value, protocol)).c_str(),
                varo::tool::DaStatusText(*item).c_str(),
                varo::tool::ServerDateTimeText(item->TimeStamp, protocol).c_str());
    if (varo::core::VaroFailed(item->LastError) && firstError.empty())
      firstError = item->ItemID + ": " + item->GetLastErrorStr();
  }
  std::fflush(stdout);
  session.Close();
  if (!firstError.empty()) throw varo::EVaroError(firstError);
  return 0;
}

int Read(varo::tool::Args& a) {
  if (a.positional.size() < 2) throw varo::tool::UsageError{"read needs URL NODEID..."};
  if (varo::tool::IsXmlDaUrl(a.positional[0])) return ReadXmlDa(a);
  const std::vector<std::string> nodes(a.positional.begin() + 1, a.positional.end());
  for (const std::string& n : nodes) varo::ua::uaParseNodeId(n);
  auto client = varo::tool::ConnectClient(a, a.positional[0], false);
  const auto values = client->ReadNodeAttributes(nodes, {varo::ua::attrValue}, kTimestampsSource);
  varo::ua::uaStatusCode firstBad = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const varo::ua::uaDataValue& v = *values[i];
    std::printf("%s = %s\t%s\t%s\n", nodes[i].c_str(), v.Value ? varo::tool::ValueText(*v.Value).c_str() : "",
                varo::ua::uaStatusText(v.StatusCode).c_str(),
                varo::tool::DateTimeText(varo::ua::ToDateTime(v.SourceTimestamp)).c_str());
    if ((v.StatusCode & 0x80000000u) != 0 && firstBad == 0) firstBad = v.StatusCode;
  }
  std::fflush(stdout);
  varo::tool::CloseClient(*client);
  if (firstBad != 0) throw varo::ua::TVaroUAClient::CreateException(firstBad);
  return 0;
}

varo::tool::VaroCommand cmd{
    "read", "read URL NODEID...",
    "\"NODEID = value\", status text, source timestamp (ISO 8601, UTC); XML-DA: item ids, "
    "quality text",
    Read};

}  // namespace
