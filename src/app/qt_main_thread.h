// SPDX-License-Identifier: GPL-3.0-or-later
// The toolkit's main thread over Qt's event loop, and the one background thread on which the
// wait indicator runs slow work (connect, disconnect, activating a group).
//
// Clients, groups and items are touched by one thread at a time: the GUI thread normally,
// and the background thread while it runs a piece of work. While it does, the core's posted
// calls (events, data changes) wait and run on the GUI thread when the work ends, and the
// wait indicator keeps the user's input away from the screens. Work runs in the order it
// was asked for, one piece after the other.
#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/main_thread.h"

namespace varo::app {

class TQtMainThread final : public QObject, public core::IMainThread {
  Q_OBJECT
 public:
  // Created on the GUI thread.
  TQtMainThread();
  ~TQtMainThread() override;

  void Post(std::function<void()> fn) override;
  bool Invoke(std::function<void()> fn) override;
  // True on the thread that may touch the clients now.
  bool IsMainThread() const override { return owner_.load() == std::this_thread::get_id(); }

  // Runs aWork on the background thread; aDone(error text, empty on success) then runs on
  // the GUI thread like a posted call, when no work holds the clients. Calls made while
  // work runs queue behind it.
  void RunInBackground(std::function<void()> aWork, std::function<void(const std::string&)> aDone);
  // Pieces of background work asked for and not completed yet (GUI thread).
  int PendingWork() const { return pending_; }
  // Stops the background thread after the work asked for so far, and drops posted calls
  // from then on (GUI thread; the application calls it before it ends).
  void Shutdown();
  // Runs the posted calls now when no work holds the clients (GUI thread); tests use it.
  void Drain();
  // Asks the user from any thread: aAsk runs on the GUI thread and hands its answer to the
  // reply it is given, at once or later (a dialog that is opened, not executed). The caller
  // waits for the reply: on the GUI thread in a local event loop, on another thread
  // blocked. A question still open when the application shuts down answers false.
  using TReply = std::function<void(bool)>;
  bool AskOnGui(std::function<void(TReply)> aAsk);

 private:
  struct Job {
    std::function<void()> work;
    std::function<void(const std::string&)> done;
  };
  void ScheduleDrain();
  void WorkerLoop();

  const std::thread::id gui_;
  std::atomic<std::thread::id> owner_;
  // Held by whoever touches the clients: the GUI thread while it drains, the worker for a
  // whole piece of work.
  std::mutex coreLock_;

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> posted_;
  bool drainScheduled_ = false;
  bool shutdown_ = false;
  std::deque<Job> jobs_;
  bool stopWorker_ = false;
  int pending_ = 0;        // GUI thread only
  bool draining_ = false;  // GUI thread only
  int asking_ = 0;         // GUI thread only: questions open in a local event loop
  std::thread worker_;
};

// The installed TQtMainThread (null before the application made one).
TQtMainThread* QtMainThread();

}  // namespace varo::app
