// SPDX-License-Identifier: MPL-2.0
// The main thread as a seam. Clients hand work to "the main thread" through the installed
// IMainThread: the explorer installs one over its GUI event loop, varo-ua and the tests use
// TVaroEventLoop, a plain loop that the calling thread runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace varo::core {

class IMainThread {
 public:
  virtual ~IMainThread() = default;
  // Runs fn later on the main thread; callable from any thread. A call posted after the
  // loop was shut down is dropped (destroyed without running).
  virtual void Post(std::function<void()> fn) = 0;
  // Runs fn on the main thread and waits for it to finish; runs it directly when called on
  // the main thread. An exception of fn is passed to the caller. When the loop shuts down
  // before fn ran, returns false without running it.
  virtual bool Invoke(std::function<void()> fn) = 0;
  virtual bool IsMainThread() const = 0;
};

// Invoke for implementations that have only Post: posts fn and waits until it ran or was
// dropped. The caller must not be the main thread.
bool InvokeByPost(IMainThread& aMain, std::function<void()> fn);

// The process's main thread; null until one is installed. Install it before the first
// client is created and keep it until the last one is gone.
void SetMainThread(std::shared_ptr<IMainThread> mainThread);
std::shared_ptr<IMainThread> MainThread();

// A plain event loop. The thread that creates it is its main thread and runs it with
// RunUntil or ProcessPending.
class TVaroEventLoop : public IMainThread, public std::enable_shared_from_this<TVaroEventLoop> {
 public:
  TVaroEventLoop();
  // Drops what is still queued; Invoke callers waiting for it return false.
  ~TVaroEventLoop() override;
  TVaroEventLoop(const TVaroEventLoop&) = delete;
  TVaroEventLoop& operator=(const TVaroEventLoop&) = delete;

  void Post(std::function<void()> fn) override;
  bool Invoke(std::function<void()> fn) override;
  bool IsMainThread() const override { return std::this_thread::get_id() == thread_; }

  // Runs posted calls until done() holds or the time-out passes; true when done() held.
  // done() is checked after every call, after Wake and, unless recheck is 0, at least every
  // recheck period, so another thread may change what it reads. With a recheck of 0 an idle
  // loop sleeps until a call, a Wake or the time-out: for conditions that only the loop's
  // own calls change. Main thread only. An exception of a posted call propagates to the
  // caller of RunUntil.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds recheck = kRecheckPeriod);
  // Makes a running RunUntil check its condition now (any thread). A condition changed
  // without Wake is seen within the recheck period.
  void Wake();
  static constexpr std::chrono::milliseconds kRecheckPeriod{50};
  static constexpr std::chrono::milliseconds kNoRecheck{0};
  // Runs the calls queued now (not those they post); returns how many ran. Main thread only.
  size_t ProcessPending();
  // Number of calls queued now (any thread).
  size_t QueuedCount();
  // Stops accepting calls and drops the queued ones.
  void Shutdown();

 private:
  std::thread::id thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool shutdown_ = false;
  bool recheck_ = false;
};

}  // namespace varo::core
