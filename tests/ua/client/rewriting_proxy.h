// SPDX-License-Identifier: MPL-2.0
// A UA TCP relay on the loopback address that hands every single-chunk service response
// from the server (security None) to a hook before the client sees it. The hook may change
// the response, replace it or drop it (nullptr); responses may also be held back and released
// later, after responses the server sent behind them. Sequence numbers of the messages that
// go out are renumbered so that the channel stays consistent. Requests pass unchanged. For
// tests of the client against answers a real server does not give: short result arrays,
// missing or late responses, odd status codes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/strings.h"
#include "ua/encoding/service_types.h"

namespace varo::ua::test {

class RewritingProxy {
 public:
  using Hook = std::function<std::unique_ptr<TuaObj>(std::unique_ptr<TuaObj>)>;

  explicit RewritingProxy(uint16_t aUpstreamPort) : fUpstreamPort(aUpstreamPort) {
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fListen < 0) throw std::runtime_error("socket() failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fListen, 4) != 0) {
      ::close(fListen);
      throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fListen, reinterpret_cast<sockaddr*>(&a), &len);
    fPort = ntohs(a.sin_port);
    fAcceptThread = std::thread([this] { AcceptLoop(); });
  }

  ~RewritingProxy() {
    fStop = true;
    if (fAcceptThread.joinable()) fAcceptThread.join();
    for (std::thread& t : fConnections) {
      if (t.joinable()) t.join();
    }
    ::close(fListen);
  }
  RewritingProxy(const RewritingProxy&) = delete;
  RewritingProxy& operator=(const RewritingProxy&) = delete;

  std::string Url() const { return "opc.tcp://127.0.0.1:" + UIntToStr(fPort); }

  // Once SetHook (or SetHoldIf) returns, the old hook no longer runs: a test may then let go of
  // what the hook captured.
  void SetHook(Hook aHook) {
    std::unique_lock<std::mutex> lock(fHookLock);
    fHook = std::move(aHook);
    WaitForRunningHooks(lock);
  }
  void ClearHook() { SetHook(nullptr); }
  // Responses the hook dropped so far.
  int Dropped() const { return fDroppedTotal.load(); }

  // Responses (after the hook) for which aHold returns true are held back, in order, while
  // later ones pass; ReleaseHeld stops holding and sends them, from the relay's thread at its
  // next turn, ahead of whatever the server sends next.
  using HoldIf = std::function<bool(const TuaObj&)>;
  void SetHoldIf(HoldIf aHold) {
    std::unique_lock<std::mutex> lock(fHookLock);
    fHold = std::move(aHold);
    WaitForRunningHooks(lock);
  }
  void ReleaseHeld() {
    std::lock_guard<std::mutex> lock(fHookLock);
    fHold = nullptr;
    ++fReleaseGeneration;
  }
  // A response for which aClose returns true is not delivered: the relay ends the connection
  // to the client (and to the server) in its place.
  void SetCloseIf(HoldIf aClose) {
    std::unique_lock<std::mutex> lock(fHookLock);
    fClose = std::move(aClose);
    WaitForRunningHooks(lock);
  }
  // Responses held back now, and those sent on release so far.
  int Held() const { return fHeldNow.load(); }
  int Released() const { return fReleasedTotal.load(); }

 private:
  static constexpr size_t kHeader = 8;
  static constexpr size_t kBodyOffset = 24;  // header, channel id, token id, sequence, request id

  void AcceptLoop() {
    while (!fStop) {
      pollfd p{fListen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      fConnections.emplace_back([this, client] { Serve(client); });
    }
  }

  static bool SendAll(int aFd, const uint8_t* aData, size_t aSize) {
    while (aSize > 0) {
      const ssize_t n = ::send(aFd, aData, aSize, MSG_NOSIGNAL);
      if (n <= 0) return false;
      aData += n;
      aSize -= static_cast<size_t>(n);
    }
    return true;
  }

  static uint32_t Get32(const ByteArray& aBuf, size_t aAt) {
    uint32_t v;
    std::memcpy(&v, aBuf.data() + aAt, 4);
    return v;
  }
  static void Put32(ByteArray& aBuf, size_t aAt, uint32_t aValue) {
    std::memcpy(aBuf.data() + aAt, &aValue, 4);
  }

  // What happens to a message from the server.
  enum class Fate { Send, Drop, Hold, Close };

  // The sequence numbers of one connection's messages to the client: a message that passes
  // goes out with its number less the messages taken out before it (dropped or held); a
  // released one with the number after the last one sent. (OPN messages pass unchanged: a
  // channel renewal while responses are dropped or held is not supported.)
  struct Renumber {
    uint32_t removed = 0;
    uint32_t last = 0;
    void Pass(ByteArray& aMsg) {
      if (aMsg.size() < kBodyOffset || std::memcmp(aMsg.data(), "MSG", 3) != 0) return;
      last = Get32(aMsg, 16) - removed;
      Put32(aMsg, 16, last);
    }
    void Release(ByteArray& aMsg) {
      Put32(aMsg, 16, ++last);
      --removed;
    }
  };

  // A message as it goes to the client: a rewritten one larger than the server's chunks (its
  // SendBufferSize) in chunks of that size, each with a sequence number of its own.
  static std::vector<ByteArray> Chunks(ByteArray aMsg, size_t aMaxChunk, Renumber& aRenumber) {
    std::vector<ByteArray> out;
    if (aMsg.size() <= aMaxChunk || std::memcmp(aMsg.data(), "MSGF", 4) != 0) {
      aRenumber.Pass(aMsg);
      out.push_back(std::move(aMsg));
      return out;
    }
    const size_t per = aMaxChunk - kBodyOffset;
    for (size_t at = kBodyOffset; at < aMsg.size(); at += per) {
      ByteArray c(aMsg.begin(), aMsg.begin() + kBodyOffset);
      const size_t end = std::min(aMsg.size(), at + per);
      c[3] = end == aMsg.size() ? 'F' : 'C';
      c.insert(c.end(), aMsg.begin() + static_cast<std::ptrdiff_t>(at),
               aMsg.begin() + static_cast<std::ptrdiff_t>(end));
      Put32(c, 4, static_cast<uint32_t>(c.size()));
      if (!out.empty()) --aRenumber.removed;  // one more message than the server sent
      aRenumber.Pass(c);
      out.push_back(std::move(c));
    }
    return out;
  }

  // A whole message from the server, rewritten by the hook.
  Fate Rewrite(ByteArray& aMsg) {
    const bool msgFinal = aMsg.size() > kBodyOffset && std::memcmp(aMsg.data(), "MSGF", 4) == 0;
    if (!msgFinal) return Fate::Send;
    Hook hook;
    HoldIf hold;
    HoldIf close;
    {
      std::lock_guard<std::mutex> lock(fHookLock);
      hook = fHook;
      hold = fHold;
      close = fClose;
      if (hook || hold || close) ++fHooksRunning;
    }
    if (!hook && !hold && !close) return Fate::Send;
    struct Running {
      RewritingProxy& proxy;
      Running(RewritingProxy& aProxy) : proxy(aProxy) { tInHook = true; }
      ~Running() {
        tInHook = false;
        std::lock_guard<std::mutex> lock(proxy.fHookLock);
        if (--proxy.fHooksRunning == 0) proxy.fHooksIdle.notify_all();
      }
    } running(*this);
    std::unique_ptr<TuaObj> obj;
    try {
      obj = DecodeServiceMessage(ByteSpan(aMsg).subspan(kBodyOffset), true);
    } catch (const std::exception&) {
      return Fate::Send;
    }
    if (hook) {
      obj = hook(std::move(obj));
      if (!obj) {
        ++fDroppedTotal;
        return Fate::Drop;
      }
      const ByteArray body = EncodeServiceMessage(*obj);
      aMsg.resize(kBodyOffset);
      aMsg.insert(aMsg.end(), body.begin(), body.end());
      Put32(aMsg, 4, static_cast<uint32_t>(aMsg.size()));
    }
    if (close && close(*obj)) return Fate::Close;
    return hold && hold(*obj) ? Fate::Hold : Fate::Send;
  }

  void Serve(int aClient) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(fUpstreamPort);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (server >= 0) ::close(server);
      ::close(aClient);
      return;
    }
    ByteArray pending;
    Renumber renumber;
    size_t maxChunk = 8192;
    std::vector<ByteArray> held;
    int releaseGeneration = 0;
    auto send = [&](const ByteArray& aMsg) { return SendAll(aClient, aMsg.data(), aMsg.size()); };
    uint8_t chunk[65536];
    bool open = true;
    while (open && !fStop) {
      bool release;
      {
        std::lock_guard<std::mutex> lock(fHookLock);
        release = fReleaseGeneration != releaseGeneration;
        releaseGeneration = fReleaseGeneration;
      }
      if (release) {
        for (ByteArray& msg : held) {
          renumber.Release(msg);
          open = open && send(msg);
          --fHeldNow;
          ++fReleasedTotal;
        }
        held.clear();
      }
      pollfd p[2] = {{aClient, POLLIN, 0}, {server, POLLIN, 0}};
      if (!open || ::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0) {
        const ssize_t n = ::recv(aClient, chunk, sizeof chunk, 0);
        open = n > 0 && SendAll(server, chunk, static_cast<size_t>(n));
      }
      if (open && p[1].revents != 0) {
        const ssize_t n = ::recv(server, chunk, sizeof chunk, 0);
        open = n > 0;
        if (open) pending.insert(pending.end(), chunk, chunk + n);
        while (open && pending.size() >= kHeader) {
          const uint32_t size = Get32(pending, 4);
          if (size < kHeader) {
            open = false;
            break;
          }
          if (pending.size() < size) break;
          ByteArray msg(pending.begin(), pending.begin() + size);
          pending.erase(pending.begin(), pending.begin() + size);
          switch (Rewrite(msg)) {
            case Fate::Send:
              if (msg.size() >= 20 && std::memcmp(msg.data(), "ACKF", 4) == 0) maxChunk = Get32(msg, 16);
              for (ByteArray& c : Chunks(std::move(msg), maxChunk, renumber)) open = open && send(c);
              break;
            case Fate::Hold:
              held.push_back(std::move(msg));
              ++renumber.removed;
              ++fHeldNow;
              break;
            case Fate::Drop:
              ++renumber.removed;
              break;
            case Fate::Close:
              open = false;
              break;
          }
        }
      }
    }
    fHeldNow -= static_cast<int>(held.size());
    ::close(server);
    ::close(aClient);
  }

  uint16_t fUpstreamPort;
  uint16_t fPort = 0;
  int fListen = -1;
  std::atomic<bool> fStop{false};
  std::atomic<int> fDroppedTotal{0};
  std::atomic<int> fHeldNow{0};
  std::atomic<int> fReleasedTotal{0};
  // A hook that replaces the hooks from inside itself must not wait for itself.
  void WaitForRunningHooks(std::unique_lock<std::mutex>& aLock) {
    if (!tInHook) fHooksIdle.wait(aLock, [&] { return fHooksRunning == 0; });
  }
  static inline thread_local bool tInHook = false;

  std::mutex fHookLock;
  std::condition_variable fHooksIdle;
  int fHooksRunning = 0;
  Hook fHook;
  HoldIf fHold;
  HoldIf fClose;
  int fReleaseGeneration = 0;
  std::thread fAcceptThread;
  std::vector<std::thread> fConnections;  // touched by the accept thread only, joined after it
};

// Clears a relay's hooks when it goes out of scope, after any running hook has finished. Declare
// it after the locals that the hooks capture, so it goes before them.
class HooksClearedAtExit {
 public:
  explicit HooksClearedAtExit(RewritingProxy& aProxy) : fProxy(aProxy) {}
  HooksClearedAtExit(const HooksClearedAtExit&) = delete;
  HooksClearedAtExit& operator=(const HooksClearedAtExit&) = delete;
  ~HooksClearedAtExit() {
    fProxy.ClearHook();
    fProxy.SetHoldIf(nullptr);
  }

 private:
  RewritingProxy& fProxy;
};

}  // namespace varo::ua::test
