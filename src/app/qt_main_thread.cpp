// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/qt_main_thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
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
  QMetaObject::invokeMethod(
      this, [this] { Drain(); }, Qt::QueuedConnection);
}

void TQtMainThread::Drain() {
  {
    std::lock_guard<std::mutex> g(lock_);
    drainScheduled_ = false;
  }
  // A posted call that runs a local event loop (a question) must not drain again inside, nor
  // may a question asked by a call from the GUI: its caller is in the middle of a core
  // operation, and a posted call could free what that operation uses. The question's end
  // drains what came meanwhile.
  if (draining_ || asking_ > 0) return;
  // While background work holds the clients the calls wait; the work's end drains them.
  std::unique_lock<std::mutex> core(coreLock_, std::try_to_lock);
  if (!core.owns_lock()) return;
  draining_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{draining_};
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
    // The completion runs like a posted call: on the GUI thread, when no work holds the
    // clients (the next piece may already run).
    Post([this, done = std::move(job.done), error] {
      --pending_;
      if (done) done(error);
    });
  }
}

bool TQtMainThread::AskOnGui(std::function<void(TReply)> aAsk) {
  struct Answer {
    bool done = false;
    bool value = false;
  };
  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard<std::mutex> g(lock_);
    if (shutdown_ || stopWorker_) return false;
  }
  if (std::this_thread::get_id() == gui_) {
    ++asking_;
    struct Done {
      TQtMainThread& self;
      ~Done() {
        --self.asking_;
        self.ScheduleDrain();
      }
    } done{*this};
    QEventLoop loop;
    QPointer<QEventLoop> wait = &loop;
    aAsk([answer, wait](bool value) {
      answer->done = true;
      answer->value = value;
      if (wait) wait->quit();
    });
    if (!answer->done) loop.exec();
    return answer->value;
  }
  TReply reply = [this, answer](bool value) {
    std::lock_guard<std::mutex> g(lock_);
    answer->value = value;
    answer->done = true;
    wake_.notify_all();
  };
  QMetaObject::invokeMethod(
      this,
      [ask = std::move(aAsk), reply] {
        try {
          ask(reply);
        } catch (const std::exception& e) {
          qWarning("%s", e.what());
          reply(false);
        }
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> g(lock_);
  wake_.wait(g, [&] { return answer->done || stopWorker_; });
  return answer->done && answer->value;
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
