// SPDX-License-Identifier: MPL-2.0
#include "ua/transport/tcp_connection.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/strings.h"
#include "ua/transport/url.h"

namespace varo::ua {

namespace {

// How long one receive cycle waits for data before it looks at the pause flag again, when the
// wait cannot be interrupted (no wake-up descriptor could be made).
constexpr int kCycleWaitMs = 200;
// The input buffer grows in steps of at least this size (never beyond the receive limit).
constexpr size_t kInputChunk = 16384;
constexpr uint32_t kBadTcpMessageTooLarge = 0x80800000u;

}  // namespace

// ---------------------------------------------------------------------------------------
// uaConnection

void uaConnection::SetState(uaTConnectionState aState) {
  fState.store(aState);
}

bool uaConnection::ReportCriticalError(const std::string& aReason) {
  if (!ClaimCriticalError()) return false;
  DeliverCriticalError(aReason);
  return true;
}

namespace {
// The report hold of this thread, innermost first (see ReportHold).
thread_local uaConnection::ReportHold* tHold = nullptr;
}  // namespace

void uaConnection::DeliverCriticalError(const std::string& aReason) {
  if (tHold && &tHold->fConnection == this) {
    tHold->fReport = aReason;
    tHold->fHaveReport = true;
    return;
  }
  if (IuaMessageHandler* h = Handler()) h->OnCriticalError(aReason);
}

uaConnection::ReportHold::ReportHold(uaConnection& aConnection) : fConnection(aConnection), fPrevious(tHold) {
  tHold = this;
}

void uaConnection::ReportHold::Deliver() {
  if (fEnded) return;
  fEnded = true;
  tHold = fPrevious;
  if (!fHaveReport) return;
  fHaveReport = false;
  try {
    fConnection.DeliverCriticalError(fReport);
  } catch (...) {
    // The sender raises its own failure; the handler's cannot replace it here.
  }
}

// ---------------------------------------------------------------------------------------
// uaTcpConnection

void uaTcpConnection::SetReceiveBufferSize(uint32_t aSize) {
  fSocket.SetReceiveBufferSize(static_cast<int>(std::min<uint32_t>(aSize, 0x7FFFFFFF)));
}
void uaTcpConnection::SetSendBufferSize(uint32_t aSize) {
  fSocket.SetSendBufferSize(static_cast<int>(std::min<uint32_t>(aSize, 0x7FFFFFFF)));
}
uint32_t uaTcpConnection::GetReceiveBufferSize() const {
  return static_cast<uint32_t>(std::max(0, fSocket.GetReceiveBufferSize()));
}
uint32_t uaTcpConnection::GetSendBufferSize() const {
  return static_cast<uint32_t>(std::max(0, fSocket.GetSendBufferSize()));
}

void uaTcpConnection::SetState(uaTConnectionState aState) {
  uaConnection::SetState(aState);
  if (fOnStateChange) fOnStateChange(aState);
}

bool uaTcpConnection::SendMessage(varo::ByteSpan aBytes, size_t aLength, size_t aOffset) {
  if (aOffset > aBytes.size() || aLength > aBytes.size() - aOffset)
    throw EuaSocketError(varo::Format("SendMessage range %zu+%zu is beyond the %zu bytes given", aOffset,
                                      aLength, aBytes.size()));
  {
    std::lock_guard lk(fSendMutex);
    if (!fSocket.IsOpen() || fSendFailed.load()) return false;
    ++fActiveSends;
  }
  struct SendGuard {
    uaTcpConnection& c;
    ~SendGuard() {
      std::lock_guard lk(c.fSendMutex);
      --c.fActiveSends;
      c.fSendCond.notify_all();
    }
  };
  std::string failure;
  {
    SendGuard guard{*this};
    try {
      fSocket.Send(aBytes.subspan(aOffset, aLength), fSendTimeoutMs.load());
      return true;
    } catch (const std::exception& e) {
      if (fSendFailed.exchange(true)) return false;
      SetState(uaCS_Faulted);
      // A send cut short by our own Close (or by the receive thread ending the connection) is
      // no new failure: the sender sees false, nothing more is reported.
      if (fSocket.IsShutdown()) return false;
      // Claim the one report before the shutdown, so that the send failure, not the receive
      // thread's view of the closed socket, is the reason given.
      if (!ClaimCriticalError()) return false;
      failure = std::string(e.what()) + " on SendMessage";
      // Part of a chunk may have gone out: the stream cannot be continued.
      fSocket.Shutdown();
    }
  }
  // Reported outside the send bookkeeping: the handler may Close (and so Detach) from here.
  DeliverCriticalError(failure);
  return false;
}

void uaTcpConnection::Close() {
  fSocket.Shutdown();
  fWakeup.Signal();
}

void uaTcpConnection::Attach(TuaSocket aSocket) {
  std::lock_guard lk(fSendMutex);
  fSocket = std::move(aSocket);
  fInput.clear();
  fInput.shrink_to_fit();
  fFill = 0;
  fSendFailed = false;
  fWakeup.Clear();  // a pause or close of the last connection is no news to the new one
  ResetCriticalError();
}

void uaTcpConnection::Detach() {
  std::unique_lock lk(fSendMutex);
  fSendCond.wait(lk, [this] { return fActiveSends == 0; });
  fSocket.Release();
  fInput.clear();
  fInput.shrink_to_fit();
  fFill = 0;
}

bool uaTcpConnection::ReceiveMessage(int aWaitMs, const std::function<bool()>& aKeepGoing) {
  bool processed = false;
  uint32_t announced = 0;
  // Hands on every whole message that is buffered; leaves `announced` at the size of the
  // incomplete one (0 while fewer than 8 bytes are there).
  auto drain = [&]() {
    while (aKeepGoing()) {
      announced = 0;
      if (fFill < uaTcpHeaderSize) return;
      uint32_t size = 0;
      std::memcpy(&size, fInput.data() + 4, 4);
      const uint32_t limit = MaxReceiveSize();
      if (size < uaTcpHeaderSize)
        throw EuaTcpError(
            varo::Format("UA Error ($%x) BadTcpMessageTooLarge: message size %u is smaller than "
                         "the %u-byte header",
                         kBadTcpMessageTooLarge, size, uaTcpHeaderSize));
      if (size > limit)
        throw EuaTcpError(
            varo::Format("UA Error ($%x) BadTcpMessageTooLarge: message size %u exceeds the "
                         "receive buffer size of %u bytes",
                         kBadTcpMessageTooLarge, size, limit));
      announced = size;
      if (fFill < size) return;
      // The bytes count as consumed even when the handler fails.
      if (IuaMessageHandler* h = Handler()) {
        struct Consume {
          uaTcpConnection& c;
          size_t n;
          ~Consume() {
            std::memmove(c.fInput.data(), c.fInput.data() + n, c.fFill - n);
            c.fFill -= n;
          }
        } consume{*this, size};
        h->HandleInputMessage(varo::ByteSpan(fInput.data(), size));
      } else {
        std::memmove(fInput.data(), fInput.data() + size, fFill - size);
        fFill -= size;
      }
      processed = true;
    }
  };

  drain();
  if (processed || !aKeepGoing()) return processed;

  // Grow towards the announced size only as bytes arrive: at most twice what is buffered, at
  // least one step, never past the message. The first step is a whole chunk (or the receive
  // limit, when smaller): small messages then come in with one read, not a header read first.
  const size_t need = announced ? announced : uaTcpHeaderSize;
  if (fInput.size() < need) {
    const size_t grown = std::min(need, std::max(fInput.size() * 2, fFill + kInputChunk));
    fInput.resize(std::max(grown, std::min<size_t>(kInputChunk, MaxReceiveSize())));
  }

  // A begun message that makes no progress must be noticed within the read time-out.
  int wait = aWaitMs;
  const int readTimeout = fReadTimeoutMs.load();
  if (fFill > 0 && readTimeout > 0) {
    const int64_t left = std::max<int64_t>(0, fLastProgressMs + readTimeout - TuaSocket::NowMs());
    wait = static_cast<int>(wait < 0 ? left : std::min<int64_t>(wait, left));
  }
  if (wait < 0 && !fWakeup.Usable()) wait = kCycleWaitMs;

  size_t got = 0;
  switch (fSocket.Receive(fInput.data() + fFill, fInput.size() - fFill, wait, got, &fWakeup)) {
    case TuaSocket::RecvResult::Data:
      fFill += got;
      fLastProgressMs = TuaSocket::NowMs();
      drain();
      return processed;
    case TuaSocket::RecvResult::Timeout: {
      const int readTimeout = fReadTimeoutMs.load();
      if (fFill > 0 && readTimeout > 0 && TuaSocket::NowMs() - fLastProgressMs >= readTimeout)
        throw EuaSocketError(varo::Format("Read timed out after %d ms with %zu bytes of a message received",
                                          readTimeout, fFill));
      return false;
    }
    case TuaSocket::RecvResult::Closed:
      if (!aKeepGoing()) return false;  // our own Close
      if (fFill > 0)
        throw EuaConnectionClosed(varo::Format(
            "Connection closed by the peer in the middle of a message (%zu of %u bytes received)", fFill,
            announced ? announced : uaTcpHeaderSize));
      throw EuaConnectionClosed("Connection closed by the peer");
  }
  return processed;
}

// ---------------------------------------------------------------------------------------
// TReadThread

TReadThread::TReadThread(uaTcpConnection& aConnection, bool aPaused)
    : fConnection(aConnection), fPaused(aPaused), fThread([this] { Execute(); }) {}

TReadThread::~TReadThread() {
  Stop();
}

void TReadThread::Stop() {
  Terminate();
  if (fThread.joinable() && !IsCurrentThread()) fThread.join();
}

void TReadThread::Terminate() {
  {
    std::lock_guard lk(fMutex);
    fTerminated = true;
    fCond.notify_all();
  }
  fConnection.Interrupt();
}

void TReadThread::SetPaused(bool aPaused) {
  {
    std::lock_guard lk(fMutex);
    if (fTerminated || fPaused == aPaused) return;
    fPaused = aPaused;
    fCond.notify_all();
  }
  // A pause ends the cycle's wait now, not when data next comes.
  if (aPaused) fConnection.Interrupt();
}

bool TReadThread::Paused() const {
  std::lock_guard lk(fMutex);
  return fPaused;
}

bool TReadThread::Terminated() const {
  std::lock_guard lk(fMutex);
  return fTerminated;
}

bool TReadThread::WaitWorkEnd(int aTimeoutMs) const {
  if (IsCurrentThread()) return true;
  std::unique_lock lk(fMutex);
  auto outside = [this] { return !fInCycle; };
  if (aTimeoutMs < 0) {
    fIdleCond.wait(lk, outside);
    return true;
  }
  return fIdleCond.wait_for(lk, std::chrono::milliseconds(aTimeoutMs), outside);
}

bool TReadThread::ReceiveHere(int aWaitMs) {
  if (IsCurrentThread()) return false;
  {
    std::unique_lock lk(fMutex);
    // A cycle the thread began before it was paused ends with the data it waits for (which it
    // leaves here, unhandled) or with its wait.
    if (fPaused && fInCycle)
      fIdleCond.wait_for(lk, std::chrono::milliseconds(std::max(aWaitMs, 0)),
                         [this] { return !fInCycle || !fPaused || fTerminated; });
    if (!fPaused || fTerminated || fInCycle) return false;
    // A Close or Connect of another thread waits for this cycle as for one of the thread's,
    // and a resume lets the thread read only after it.
    fInCycle = true;
    fHereCycle = true;
  }
  std::string error;
  bool failed = false;
  try {
    fConnection.ReceiveMessage(aWaitMs, [this] {
      std::lock_guard g(fMutex);
      return !fTerminated;
    });
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "Unknown error on the receive path";
  }
  if (failed) {
    HandleReadError(error);
    return true;
  }
  std::lock_guard lk(fMutex);
  fInCycle = false;
  fHereCycle = false;
  fIdleCond.notify_all();
  // The thread waits for this cycle only when it was resumed meanwhile; a paused one sleeps on
  // (waking it after every message of a connect cost two thread switches each).
  if (!fPaused || fTerminated) fCond.notify_all();
  return true;
}

void TReadThread::Execute() {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), "ua-receive");  // as listed by top, gdb and /proc
#endif
  std::unique_lock lk(fMutex);
  // Reads while not paused and no caller runs a cycle in its place (the two would share the
  // input buffer).
  const auto mayRead = [this] { return !fPaused && !fHereCycle; };
  for (;;) {
    if (!mayRead() && !fTerminated) {
      if (!fHereCycle) {
        fInCycle = false;
        fIdleCond.notify_all();
      }
      fCond.wait(lk, [&] { return mayRead() || fTerminated; });
    }
    if (fTerminated) break;
    if (!mayRead()) continue;
    fInCycle = true;
    lk.unlock();

    std::string error;
    bool failed = false;
    try {
      fConnection.ReceiveMessage(-1, [this] {
        std::lock_guard g(fMutex);
        return !fPaused && !fTerminated;
      });
    } catch (const std::exception& e) {
      failed = true;
      error = e.what();
    } catch (...) {
      failed = true;
      error = "Unknown error on the receive thread";
    }

    lk.lock();
    if (failed && !fPaused && !fTerminated) {
      lk.unlock();
      HandleReadError(error);
      lk.lock();
    }
  }
  if (!fHereCycle) {  // a caller's cycle ends by itself
    fInCycle = false;
    fIdleCond.notify_all();
  }
}

void TReadThread::HandleReadError(const std::string& aReason) {
  // The stream cannot be continued after a failed message: end the connection and pause. The
  // report is part of the cycle, so a Close or Connect on another thread waits for it and never
  // races with what the handler does from here (it may Close).
  fConnection.Close();
  {
    std::lock_guard lk(fMutex);
    fPaused = true;
  }
  fConnection.ReportCriticalError(aReason);
  {
    std::lock_guard lk(fMutex);
    fInCycle = false;
    fHereCycle = false;
    fIdleCond.notify_all();
    fCond.notify_all();
  }
}

// ---------------------------------------------------------------------------------------
// uaTcpClient

uaTcpClient::uaTcpClient() : fReadThread(std::make_unique<TReadThread>(fConnection, true)) {
  fConnection.fOnStateChange = [this](uaTConnectionState aState) {
    if (aState == uaCS_Closed && fReadThread) fReadThread->SetPaused(true);
  };
}

uaTcpClient::~uaTcpClient() {
  if (fReadThread && fReadThread->IsCurrentThread()) {
    std::fprintf(stderr, "uaTcpClient destroyed on its own receive thread\n");
    std::abort();
  }
  Close();
  // Joined while the thread object is still valid: a callback still running may use it.
  fReadThread->Stop();
  fConnection.fOnStateChange = nullptr;
}

void uaTcpClient::Close() {
  if (fReadThread->IsCurrentThread()) {
    // From a handler: a Connect of another thread waits for this cycle to end before it
    // touches the socket, so shutting it down here races with nothing.
    fReadThread->SetPaused(true);
    fConnection.Close();
    return;  // the thread stops once the handler returns
  }
  // Under the lock: a Close racing a Connect closes what the Connect opened, and never shuts
  // down a socket that is being replaced.
  std::lock_guard lk(fConnectMutex);
  fReadThread->SetPaused(true);
  fConnection.Close();
  fReadThread->WaitWorkEnd(-1);
  fConnection.Detach();
}

void uaTcpClient::Connect(std::string_view aUrl, std::string_view aProxy, int aConnectTimeout,
                          bool aReceiveHere) {
  if (fReadThread->IsCurrentThread())
    throw EuaSocketError("Connect must not be called on the receive thread");
  const uaProxySettings proxy = ParseProxy(aProxy);
  const uaUrl url = ParseOpcTcpUrl(aUrl);
  const uint16_t port = url.PortOr(uaDefaultTcpPort);
  if (aConnectTimeout > 0) setConnectTimeOut(aConnectTimeout);

  std::lock_guard lk(fConnectMutex);
  fReadThread->SetPaused(true);
  fConnection.Close();
  fReadThread->WaitWorkEnd(-1);
  fConnection.Detach();

  if (fReadThread->Terminated()) throw EuaSocketError("the receive thread of the connection has ended");
  fConnection.Attach(OpenTcp(proxy, url.Host, port, getConnectTimeOut()));
  if (!aReceiveHere) fReadThread->SetPaused(false);
}

bool uaTcpClient::ReceiveHere(int aWaitMs) {
  if (!fConnection.fSocket.IsOpen() || fConnection.fSocket.IsShutdown()) return false;
  return fReadThread->ReceiveHere(aWaitMs);
}

void uaTcpClient::StartReceiving() {
  std::lock_guard lk(fConnectMutex);
  if (fConnection.fSocket.IsOpen() && !fConnection.fSocket.IsShutdown()) fReadThread->SetPaused(false);
}

}  // namespace varo::ua
