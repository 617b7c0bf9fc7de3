// SPDX-License-Identifier: MPL-2.0
// A scripted fake protocol link for the toolkit-core tests. It is registered under every
// connection type and serves the five link interfaces over an in-memory address space
// (item ids with '.' between the levels: "Plant.Tank1.Level"). Its own link thread posts
// data changes, write completions, log and shut-down messages; feeder threads post data
// changes at a high rate; every operation can be made to fail on demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/link_registry.h"
#include "core/varo_intf.h"

namespace varo::core::fake {

struct FakeVariable {
  Variant Value;
  int32_t AccessRights = 3;
  int32_t CanonicalDatatype = VT_R8;
};

// What a feeder posted for one item handle.
struct FedItem {
  int64_t Count = 0;
  int64_t LastValue = 0;
};

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();  // stops the feeders and joins the link thread

  // Address space (any thread).
  void AddVariable(const std::string& itemId, Variant value, int32_t accessRights = 3);
  bool FindVariable(const std::string& itemId, FakeVariable& out) const;
  void SetVariable(const std::string& itemId, const Variant& value);
  std::vector<std::string> VariableIds() const;

  // Failures on demand (set by the test before the operation).
  std::string FailConnect;                   // Connect raises EOPCServerException with this text
  std::string FailAddGroup;                  // AddGroup raises EOPCGroupException with this text
  std::string FailActivate;                  // SetState with Active true raises EOPCException with this text
  std::string FailDisconnect;                // Disconnect raises EOPCServerException with this text (after
                                             // it disconnected)
  std::map<std::string, int64_t> AddErrors;  // item id -> per-item code of AddItems
  std::map<std::string, int64_t> WriteErrors;  // item id -> per-item code of the writes
  std::atomic<bool> TimerResult{true};         // what DoTimer answers
  int32_t MinUpdateRate = 100;                 // the revised rate is at least this

  // Calls the link received, in order ("Connect opc.tcp://x", "AddGroup G1", ...).
  std::vector<std::string> Calls() const;
  bool Called(const std::string& call) const;
  void Record(const std::string& call);
  std::map<std::string, std::string> Options() const;
  void SetOptionSeen(const std::string& name, const std::string& value);
  std::atomic<int> TimerCalls{0};

  // The port of the connected client (set by Connect, cleared by Disconnect).
  void SetPort(std::shared_ptr<TVaroMsgPort> port);
  std::shared_ptr<TVaroMsgPort> Port() const;

  // Items added on the server: item handle -> group client handle.
  void AddLive(uint32_t itemHandle, int32_t groupHandle);
  void RemoveLive(uint32_t itemHandle);
  void RemoveLiveGroup(int32_t groupHandle);
  size_t LiveCount() const;

  // The link thread: runs fn there; WaitLinkIdle returns when everything queued so far ran.
  void RunOnLinkThread(std::function<void()> fn);
  void WaitLinkIdle();
  // Posts from the link thread.
  void PostShutdown(int64_t reason);
  void PostLog(int32_t severity, const std::string& text);
  void PostDataChange(int32_t groupHandle, std::vector<TVaroItemUpdate> updates);

  // Feeders: threads that post data changes of batchSize updates for the live items, each
  // value one more than the last one posted for that item.
  void StartFeeders(int threads, size_t batchSize);
  void StopFeeders();
  std::map<uint32_t, FedItem> Fed() const;
  int64_t FedTotal() const;

 private:
  void LinkLoop();
  void FeedLoop(size_t batchSize);

  mutable std::mutex lock_;
  std::map<std::string, FakeVariable> vars_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> options_;
  std::shared_ptr<TVaroMsgPort> port_;
  std::map<uint32_t, int32_t> live_;
  std::map<uint32_t, FedItem> fed_;
  int64_t fedTotal_ = 0;

  std::mutex linkLock_;
  std::condition_variable linkWake_;
  std::deque<std::function<void()>> linkQueue_;
  bool linkBusy_ = false;
  bool linkStop_ = false;
  std::thread linkThread_;

  std::atomic<bool> feedStop_{false};
  std::vector<std::thread> feeders_;
};

// The server the next connections of the fake link serve.
void SetFakeServer(std::shared_ptr<FakeServer> server);
std::shared_ptr<FakeServer> CurrentFakeServer();

// Registers the fake link under coCOM, coXML and coUA (in this order); true for each entry
// that was new.
void RegisterFakeLinks();
TIFRegisterClass FakeLinkEntry(tVaroConnectionType type);

}  // namespace varo::core::fake
