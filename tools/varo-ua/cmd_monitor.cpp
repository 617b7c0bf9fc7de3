// SPDX-License-Identifier: MPL-2.0
// varo-ua monitor URL ITEMID... [--rate MS] [--deadband PCT] [--duration S] [--count N] [--csv]
// One group with the items; one line per data change of an item:
//   time stamp (ISO 8601 UTC) TAB item id TAB value text TAB quality text
// with tabs, line breaks, backslashes and NULs in the value text escaped (\t, \n, ...); with
// --csv the same fields unescaped, comma-separated and quoted where needed. Ends after the
// duration, after the count of lines, or on SIGINT/SIGTERM, and then removes the group from the
// server. An item that cannot be added, or fails later on, goes to stderr with its error text,
// and the exit status is 1 at the end.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <set>

#include "commands.h"
#include "da_session.h"
#include "output_text.h"
#include "platform/error.h"

namespace {

struct MonitorOptions {
  int rateMs = 1000;
  float deadband = 0;
  double durationS = 0;
  int count = 0;
  bool csv = false;
} gOptions;

// Longest --duration: some 31 years, well inside the range of the steady clock.
constexpr double kMaxDurationS = 1e9;

std::atomic<bool> gStop{false};

extern "C" void OnStopSignal(int) {
  gStop.store(true);
}

std::string CsvField(const std::string& aText) {
  if (aText.find_first_of(",\"\r\n") == std::string::npos) return aText;
  std::string out = "\"";
  for (char c : aText) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void PrintChange(const varo::core::TVaroItem& aItem, varo::core::tVaroConnectionType aProtocol) {
  const std::string value = varo::tool::DaValueText(aItem.Value, aProtocol);
  const std::string fields[] = {varo::tool::ServerDateTimeText(aItem.TimeStamp, aProtocol), aItem.ItemID,
                                gOptions.csv ? value : varo::tool::EscapedText(value),
                                varo::tool::DaStatusText(aItem)};
  std::string line;
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) line += gOptions.csv ? "," : "\t";
    line += gOptions.csv ? CsvField(fields[i]) : fields[i];
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Monitor(varo::tool::Args& a) {
  if (a.positional.size() < 2) throw varo::tool::UsageError{"monitor needs URL ITEMID..."};
  if (gOptions.rateMs < 0) throw varo::tool::UsageError{"--rate must not be negative"};
  if (gOptions.deadband < 0 || gOptions.deadband > 100)
    throw varo::tool::UsageError{"--deadband is 0 to 100"};
  if (gOptions.durationS < 0) throw varo::tool::UsageError{"--duration must not be negative"};
  // Also refuses inf and nan: the end of the run must be a time point the clock can hold.
  if (!(gOptions.durationS <= kMaxDurationS))
    throw varo::tool::UsageError{"--duration is 0 to 1000000000 seconds"};
  if (gOptions.count < 0) throw varo::tool::UsageError{"--count must not be negative"};

  gStop.store(false);
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);

  varo::tool::DaSession session(a, a.positional[0]);
  varo::core::TVaroDAClient& client = session.Client();
  varo::core::TVaroGroup& group = client.OPCGroups().Add("varo-ua monitor");
  group.SetUpdateRate(gOptions.rateMs);
  group.SetDeadBand(gOptions.deadband);
  for (size_t i = 1; i < a.positional.size(); ++i) group.OPCItems().AddItem(a.positional[i]);

  int printed = 0;
  bool failed = false;
  // Items whose failure is on stderr already: each failure is named once (again only after
  // the item recovered).
  std::set<const varo::core::TVaroItem*> reported;
  auto reportFailure = [&](const varo::core::TVaroItem& aItem, const std::string& aText) {
    if (!reported.insert(&aItem).second) return;
    std::fprintf(stderr, "%s\t%s\n", aItem.ItemID.c_str(), aText.c_str());
    std::fflush(stderr);
    failed = true;
  };
  std::string shutdownReason;
  bool shutdown = false;
  // An item can fail during the run too (the server lost the subscription, say): it is named
  // like an item refused when added, and the exit status says so.
  group.OnDatachange = [&](varo::core::TVaroDAClient*, varo::core::TVaroItemList& changed) {
    for (varo::core::TVaroItem* item : changed) {
      if (varo::core::VaroFailed(item->LastError)) {
        reportFailure(*item, item->GetLastErrorStr());
        continue;
      }
      reported.erase(item);
      if (gOptions.count > 0 && printed >= gOptions.count) continue;
      PrintChange(*item, client.Protocol());
      ++printed;
    }
  };
  client.OnServerShutdown = [&](varo::core::TVaroClient*, const std::string& reason) {
    shutdown = true;
    shutdownReason = reason;
  };

  try {
    session.Connect();
  } catch (const std::exception&) {
    // Items the server refused are reported below; anything else ends the command.
    if (!client.Active()) throw;
  }
  for (const auto& item : group.OPCItems()) {
    const bool refused = varo::core::VaroFailed(item->LastError);
    if (refused || item->ServerHandle == -1)
      reportFailure(*item, refused ? item->GetLastErrorStr() : "not added to the server");
  }

  using Clock = std::chrono::steady_clock;
  const auto end = gOptions.durationS > 0
                       ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(gOptions.durationS))
                       : Clock::time_point::max();
  auto done = [&] {
    return gStop.load() || shutdown || (gOptions.count > 0 && printed >= gOptions.count) ||
           Clock::now() >= end;
  };
  // A signal handler cannot wake the loop, so its flag is looked at every kSignalRecheck; the
  // end of the duration is the loop's time-out.
  constexpr std::chrono::milliseconds kSignalRecheck{200};
  while (!done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    session.Loop().RunUntil(done, std::min<std::chrono::milliseconds>(left, std::chrono::hours(1)),
                            kSignalRecheck);
  }
  // Unsubscribes: the group is removed from the server before the client goes.
  session.Close();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  if (shutdown) throw varo::EVaroError("server shut down: " + shutdownReason);
  return failed ? 1 : 0;
}

varo::tool::VaroCommand cmd{
    "monitor", "monitor URL ITEMID...",
    "one group; a line per data change: time stamp (ISO 8601, UTC), item id, value, quality; ends "
    "after --duration or --count or on SIGINT/SIGTERM",
    Monitor, [](CLI::App& app) {
      app.add_option("--rate", gOptions.rateMs, "update rate of the group in ms (default 1000)")
          ->type_name("MS");
      app.add_option("--deadband", gOptions.deadband, "percent dead band of the group (default 0)")
          ->type_name("PCT");
      app.add_option("--duration", gOptions.durationS, "ends after S seconds (default: no limit)")
          ->type_name("S");
      app.add_option("--count", gOptions.count, "ends after N lines (default: no limit)")->type_name("N");
      app.add_flag("--csv", gOptions.csv, "comma-separated lines, fields quoted where needed");
    }};

}  // namespace
