// SPDX-License-Identifier: MPL-2.0
// Two feeder threads post data changes at a high rate while the main thread adds and removes
// items, deletes and re-adds groups, and connects and disconnects. Run under TSan it shows
// the data path race-free; in every build it shows that nothing is lost for items that
// still exist.
#include <random>

#include "core_fixture.h"

namespace varo::core::test {
namespace {

using StressTest = CoreTest;

TEST_F(StressTest, DataChangesWhileTheMainThreadReshapesTheClient) {
  for (int i = 0; i < 40; ++i) server->AddVariable("Load.V" + std::to_string(i), Variant(int64_t{0}));
  client = NewClient();
  for (int gi = 0; gi < 3; ++gi) {
    TVaroGroup& g = client->OPCGroups().Add("G" + std::to_string(gi));
    for (int i = 0; i < 10; ++i) g.OPCItems().AddItem("Load.V" + std::to_string(gi * 10 + i));
  }
  int64_t events = 0;
  client->OnDatachange = [&](TVaroDAClient*, TVaroItemList& list) {
    events += static_cast<int64_t>(list.Count());
    for (TVaroItem* item : list) ASSERT_EQ(item->LastError, 0);
  };
  client->SetActive(true);
  server->StartFeeders(2, 8);

  std::mt19937 rng(7);
  int nextGroup = 3;
  for (int step = 0; step < 300; ++step) {
    switch (rng() % 6) {
      case 0: {  // add an item to a random group
        auto& groups = client->OPCGroups();
        if (groups.Count() == 0) break;
        TVaroGroup& g = groups.Items(rng() % groups.Count());
        g.OPCItems().AddItem("Load.V" + std::to_string(rng() % 40));
        break;
      }
      case 1: {  // remove an item
        auto& groups = client->OPCGroups();
        if (groups.Count() == 0) break;
        TVaroGroup& g = groups.Items(rng() % groups.Count());
        if (g.OPCItems().Count() > 0) g.OPCItems().Delete(&g.OPCItems().Items(rng() % g.OPCItems().Count()));
        break;
      }
      case 2: {  // delete a group, add a new one
        auto& groups = client->OPCGroups();
        if (groups.Count() > 1) groups.Delete(&groups.Items(rng() % groups.Count()));
        TVaroGroup& g = groups.Add("G" + std::to_string(nextGroup++));
        for (int i = 0; i < 5; ++i) g.OPCItems().AddItem("Load.V" + std::to_string(rng() % 40));
        break;
      }
      case 3:  // reconnect
        if (rng() % 4 == 0) {
          client->SetActive(false);
          loop->RunUntil([] { return false; }, std::chrono::milliseconds(1));
          client->SetActive(true);
        }
        break;
      default:
        break;
    }
    loop->RunUntil([] { return false; }, std::chrono::milliseconds(2));
  }
  server->StopFeeders();
  Drain(*client);

  // Every update posted for an item that still exists reached it, the last one last.
  const auto fed = server->Fed();
  size_t checked = 0;
  for (const auto& gp : client->OPCGroups())
    for (const auto& item : gp->OPCItems()) {
      const auto it = fed.find(item->ClientHandle);
      const int64_t count = it == fed.end() ? 0 : it->second.Count;
      ASSERT_EQ(item->ChangeCount, count) << item->ItemID;
      if (count > 0) {
        ASSERT_EQ(item->Value, Variant(it->second.LastValue)) << item->ItemID;
        ++checked;
      }
    }
  EXPECT_GT(checked, 0u);
  EXPECT_GT(events, 0);
  EXPECT_LE(events, server->FedTotal());
}

}  // namespace
}  // namespace varo::core::test
