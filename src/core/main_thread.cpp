// SPDX-License-Identifier: MPL-2.0
#include "core/main_thread.h"

#include <algorithm>
#include <exception>

namespace varo::core {

namespace {

std::mutex gMainLock;
std::shared_ptr<IMainThread> gMain;

// State shared by an Invoke caller and the call it posted.
struct InvokeState {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
  std::exception_ptr error;

  void Finish(bool didRun) {
    std::lock_guard<std::mutex> g(lock);
    done = true;
    ran = didRun;
    cv.notify_all();
  }
};

// Wraps a call so that it signals its waiter whether it ran or was dropped.
class InvokeCall {
 public:
  InvokeCall(std::function<void()> fn, std::shared_ptr<InvokeState> st)
      : fn_(std::move(fn)), st_(std::move(st)) {}
  InvokeCall(const InvokeCall&) = delete;
  InvokeCall& operator=(const InvokeCall&) = delete;
  ~InvokeCall() {
    if (st_) st_->Finish(false);
  }
  void operator()() {
    auto st = std::move(st_);
    try {
      fn_();
    } catch (...) {
      std::lock_guard<std::mutex> g(st->lock);
      st->error = std::current_exception();
    }
    st->Finish(true);
  }

 private:
  std::function<void()> fn_;
  std::shared_ptr<InvokeState> st_;
};

}  // namespace

bool InvokeByPost(IMainThread& aMain, std::function<void()> fn) {
  auto st = std::make_shared<InvokeState>();
  auto call = std::make_shared<InvokeCall>(std::move(fn), st);
  aMain.Post([call] { (*call)(); });
  call.reset();
  std::unique_lock<std::mutex> g(st->lock);
  st->cv.wait(g, [&] { return st->done; });
  if (st->error) std::rethrow_exception(st->error);
  return st->ran;
}

void SetMainThread(std::shared_ptr<IMainThread> mainThread) {
  std::lock_guard<std::mutex> g(gMainLock);
  gMain = std::move(mainThread);
}

std::shared_ptr<IMainThread> MainThread() {
  std::lock_guard<std::mutex> g(gMainLock);
  return gMain;
}

TVaroEventLoop::TVaroEventLoop() : thread_(std::this_thread::get_id()) {}

TVaroEventLoop::~TVaroEventLoop() {
  Shutdown();
}

void TVaroEventLoop::Post(std::function<void()> fn) {
  std::unique_lock<std::mutex> g(lock_);
  if (shutdown_) {
    g.unlock();
    return;  // fn is destroyed outside the lock
  }
  queue_.push_back(std::move(fn));
  wake_.notify_all();
}

bool TVaroEventLoop::Invoke(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return true;
  }
  return InvokeByPost(*this, std::move(fn));
}

bool TVaroEventLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                              std::chrono::milliseconds recheck) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> g(lock_);
      // A condition changed by another thread is seen at once after Wake, and otherwise
      // within the re-check period. Every timed wake-up costs a context switch, which an
      // idle loop without re-check avoids.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline && queue_.empty()) return done();
      const auto until = recheck > kNoRecheck ? std::min(deadline, now + recheck) : deadline;
      const bool woken = wake_.wait_until(g, until, [&] { return !queue_.empty() || recheck_; });
      recheck_ = false;
      if (!woken || queue_.empty()) continue;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void TVaroEventLoop::Wake() {
  {
    std::lock_guard<std::mutex> g(lock_);
    recheck_ = true;
  }
  wake_.notify_all();
}

size_t TVaroEventLoop::ProcessPending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> g(lock_);
    batch.swap(queue_);
  }
  size_t n = 0;
  while (!batch.empty()) {
    auto fn = std::move(batch.front());
    batch.pop_front();
    try {
      fn();
    } catch (...) {
      // The calls not run yet go back to the front of the queue, in their order.
      std::lock_guard<std::mutex> g(lock_);
      if (!shutdown_)
        while (!batch.empty()) {
          queue_.push_front(std::move(batch.back()));
          batch.pop_back();
        }
      throw;
    }
    ++n;
  }
  return n;
}

size_t TVaroEventLoop::QueuedCount() {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.size();
}

void TVaroEventLoop::Shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> g(lock_);
    shutdown_ = true;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock; an Invoke waiter learns that its call did not run.
}

}  // namespace varo::core
