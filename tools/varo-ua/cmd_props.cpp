// SPDX-License-Identifier: MPL-2.0
// varo-ua props URL ITEMID: the item's properties as the explorer shows them, one line per
// property: description TAB value text (date-times ISO 8601 UTC; both escaped as EscapedText
// does: tabs, line breaks, backslashes and control characters as \t, \n, ...). A property the server could
// not give shows its error text as the value. An item the server does not know fails the
// command with its error text, and so does a query the server answers without the item's
// properties.
#include <cstdio>

#include "commands.h"
#include "core/varo_intf.h"
#include "da_session.h"
#include "output_text.h"
#include "platform/error.h"

namespace {

int Props(varo::tool::Args& a) {
  if (a.positional.size() != 2) throw varo::tool::UsageError{"props needs URL ITEMID"};
  const std::string& id = a.positional[1];
  varo::tool::DaSession session(a, a.positional[0]);
  session.Connect();
  auto connection = session.Client().OPCConnection();
  if (!connection) throw varo::EVaroError("Not connected to server");
  varo::core::TVaroPropertyList props;
  std::vector<varo::core::TVaroPropertyQuery> query{{id, &props}};
  // False alone is no failure: the UA link also says so when some properties failed, and
  // those are printed with their error texts. Without any property the query failed.
  const bool complete = connection->QueryAvailableProperties(query, {}, true, true);
  connection.reset();
  if (!complete && props.Count() == 0) throw varo::EVaroError(id + ": the server sent no properties");
  // The item's own error is a single property with id 0.
  if (props.Count() == 1 && props.Items(0).Id == 0 && props.Items(0).StatusCode != 0) {
    const int64_t code = props.Items(0).StatusCode;
    std::string text = session.Client().GetErrorString(static_cast<uint32_t>(code));
    if (text.empty()) text = props.Items(0).Description;
    throw varo::EVaroError(id + ": " + text);
  }
  for (const auto& p : props) {
    const std::string value = varo::tool::EscapedText(
        p->StatusCode != 0 ? session.Client().GetErrorString(static_cast<uint32_t>(p->StatusCode))
                           : varo::tool::DaValueText(p->Value, session.Client().Protocol()));
    std::printf("%s\t%s\n", varo::tool::EscapedText(p->Description).c_str(), value.c_str());
  }
  std::fflush(stdout);
  session.Close();
  return 0;
}

varo::tool::VaroCommand cmd{"props", "props URL ITEMID",
                            "the item's properties, one line each: description, value", Props};

}  // namespace
