// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/qt_main_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <exception>

#include "platform/error.h"

namespace varo::app {

namespace {
std::atomic<TQtMainThread*> gQtMain{nullptr};

std::string ErrorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "Unknown error";
  }
}
}  // namespace

TQtMainThread* QtMainThread() {
  return gQtMain.load();
}

TQtMainThread::TQtMainThread() : gui_(std::this_thread::get_id()), owner_(gui_) {
  gQtMain.store(this);
  worker_ = std::thread([this] { WorkerLoop(); });
}

TQtMainThread::~TQtMainThread() {
  Shutdown();
  TQtMainThread* self = this;
  gQtMain.compare_exchange_strong(self, nullptr);
}

void TQtMainThread::Post(std::function<void()> fn) {
  std::unique_lock<std::mutex> g(lock_);
  if (shutdown_) {
    g.unlock();
    return;  // fn is destroyed outside the lock
  }
  posted_.push_back(std::move(fn));
  g.unlock();
  ScheduleDrain();
}

bool TQtMainThread::Invoke(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return true;
  }
  return core::InvokeByPost(*this, std::move(fn));
}

void TQtMainThread::ScheduleDrain() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (drainScheduled_ || posted_.empty()) return;
    drainScheduled_ = true;
  }
  QMetaObject::invokeMethod(this, [this] { Drain(); }, Qt::QueuedConnection);
}

void TQtMainThread::Drain() {
  {
    std::lock_guard<std::mutex> g(lock_);
    drainScheduled_ = false;
  }
  // While background work holds the clients the calls wait; the work's end drains them.
  std::unique_lock<std::mutex> core(coreLock_, std::try_to_lock);
  if (!core.owns_lock()) return;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (posted_.empty()) break;
      fn = std::move(posted_.front());
      posted_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      // A posted call has no caller to report to; the event handlers report their own.
      qWarning("%s", e.what());
    }
  }
}

void TQtMainThread::RunInBackground(std::function<void()> aWork,
                                    std::function<void(const std::string&)> aDone) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopWorker_) return;
    jobs_.push_back({std::move(aWork), std::move(aDone)});
  }
  ++pending_;
  wake_.notify_all();
}

void TQtMainThread::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [&] { return stopWorker_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::string error;
    {
      std::lock_guard<std::mutex> core(coreLock_);
      owner_.store(std::this_thread::get_id());
      try {
        if (job.work) job.work();
      } catch (...) {
        error = ErrorText(std::current_exception());
        if (error.empty()) error = "Unknown error";
      }
      owner_.store(gui_);
    }
    auto done = std::move(job.done);
    QMetaObject::invokeMethod(
        this,
        [this, done = std::move(done), error] {
          --pending_;
          Drain();
          if (done) done(error);
        },
        Qt::QueuedConnection);
  }
}

void TQtMainThread::Shutdown() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopWorker_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> g(lock_);
    shutdown_ = true;
    dropped.swap(posted_);
  }
}

}  // namespace varo::app
