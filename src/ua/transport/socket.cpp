// SPDX-License-Identifier: MPL-2.0
#include "ua/transport/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/strings.h"
#include "ua/transport/url.h"

namespace varo::ua {

namespace {

// The longest single poll while waiting without a wake-up, so a Shutdown from another thread is
// noticed within 100 ms.
constexpr int kSliceMs = 100;

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

void setNonBlocking(int fd) {
  // The existing flags are read first, so only O_NONBLOCK is added.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    throw EuaSocketError("Socket error: " + SocketErrorText(errno));
}

// Milliseconds left before aDeadline, at most a slice; -1 for "no deadline".
int sliceUntil(int64_t aDeadline) {
  if (aDeadline < 0) return kSliceMs;
  const int64_t left = aDeadline - TuaSocket::NowMs();
  // With 250 ms left the slice is 100, with 40 left it is 40, and after the deadline it is 0,
  // which callers treat as expired.
  return static_cast<int>(std::clamp<int64_t>(left, 0, kSliceMs));
}

}  // namespace

std::string SocketErrorText(int aErrno) {
  char buf[256] = {};
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = strerror_r(aErrno, buf, sizeof buf);
  // A null result falls back to the plain number, for example "error 111".
  return text ? std::string(text) : varo::Format("error %d", aErrno);
}

int64_t TuaSocket::NowMs() {
  using namespace std::chrono;
  // Uses the steady clock, so changes to the wall clock do not move deadlines.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

TuaSocket::~TuaSocket() {
  Release();
}

// exchange leaves the source at -1, so its destructor closes nothing.
TuaSocket::TuaSocket(TuaSocket&& aOther) noexcept : fFd(aOther.fFd.exchange(-1)) {
  fShutdown.store(aOther.fShutdown.load());
  fDrained.store(aOther.fDrained.load());
}

TuaSocket& TuaSocket::operator=(TuaSocket&& aOther) noexcept {
  if (this != &aOther) {
    // Closes this socket's own descriptor before taking the other's; the self-check keeps it from
    // closing the very descriptor it would take.
    Release();
    fFd = aOther.fFd.exchange(-1);
    fShutdown.store(aOther.fShutdown.load());
    fDrained.store(aOther.fDrained.load());
  }
  return *this;
}

// ---------------------------------------------------------------------------------------
// TuaWakeup

TuaWakeup::TuaWakeup() {
#if defined(__linux__)
  // One eventfd serves as both ends; if eventfd fails, -1 makes Usable() false.
  fRead = fWrite = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      const int flags = fcntl(fd, F_GETFL, 0);
      // Both pipe ends are non-blocking, so Signal on a full pipe and Clear on an empty one return
      // at once.
      fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    fRead = fds[0];
    fWrite = fds[1];
  }
#endif
}

TuaWakeup::~TuaWakeup() {
  if (fRead >= 0) ::close(fRead);
  // With an eventfd both fields hold the same descriptor, which is closed only once.
  if (fWrite >= 0 && fWrite != fRead) ::close(fWrite);
}

void TuaWakeup::Signal() {
  if (fWrite < 0) return;
#if defined(__linux__)
  const uint64_t one = 1;
  // Fails only when the counter is full, and then a signal is pending anyway.
  [[maybe_unused]] const ssize_t n = ::write(fWrite, &one, sizeof one);
#else
  const char one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fWrite, &one, 1);  // a full pipe is a pending signal
#endif
}

bool TuaWakeup::Clear() {
  if (fRead < 0) return false;
  bool signalled = false;
  uint64_t buf[8];
  while (::read(fRead, buf, sizeof buf) > 0) signalled = true;
  return signalled;
}

// ---------------------------------------------------------------------------------------
// TuaSocket

TuaSocket TuaSocket::Adopt(int aFd) {
  // Send and Receive depend on EAGAIN from a non-blocking descriptor, so an adopted one is
  // switched over as well.
  setNonBlocking(aFd);
  return TuaSocket(aFd);
}

void TuaSocket::Release() {
  // exchange makes a repeated Release find -1 and close nothing.
  const int fd = fFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void TuaSocket::Shutdown() {
  // Only shuts the connection down without closing it, so the descriptor number cannot be reused
  // while another thread still polls it; shutdown makes that poll return.
  fShutdown = true;
  const int fd = fFd;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TuaSocket::Connect(const std::string& aHost, uint16_t aPort, int aTimeoutMs) {
  Release();
  // A new connection has nothing read yet, so the first Receive tries a read before it waits.
  fDrained.store(false);
  const std::string where = HostPort(aHost, aPort);
  const int64_t deadline = aTimeoutMs > 0 ? NowMs() + aTimeoutMs : -1;

  // A numeric address needs no resolver (which would also ask the kernel for the host's
  // interfaces first).
  addrinfo numeric{};
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_protocol = IPPROTO_TCP;
  // A numeric address fills a one-entry addrinfo on the stack whose ai_next is null, so the loop
  // below tries just that address.
  if (inet_pton(AF_INET, aHost.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(aPort);
    numeric.ai_family = AF_INET;
    numeric.ai_addr = reinterpret_cast<sockaddr*>(&v4);
    numeric.ai_addrlen = sizeof v4;
  } else if (inet_pton(AF_INET6, aHost.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(aPort);
    numeric.ai_family = AF_INET6;
    numeric.ai_addr = reinterpret_cast<sockaddr*>(&v6);
    numeric.ai_addrlen = sizeof v6;
  }
  std::unique_ptr<addrinfo, AddrInfoDeleter> list;
  if (numeric.ai_addr == nullptr) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV fits because the port is always passed as digits.
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const std::string port = varo::UIntToStr(aPort);
    const int rc = getaddrinfo(aHost.c_str(), port.c_str(), &hints, &raw);
    if (rc != 0) {
      // AI_ADDRCONFIG hides loopback-only families on hosts without other interfaces.
      hints.ai_flags = AI_NUMERICSERV;
      const int rc2 = getaddrinfo(aHost.c_str(), port.c_str(), &hints, &raw);
      if (rc2 != 0) throw EuaSocketError("Could not resolve host " + aHost + ": " + gai_strerror(rc2));
    }
    list.reset(raw);
  }

  std::string lastError = "no address";
  // Walks either the resolved list or the single numeric entry.
  for (addrinfo* ai = list ? list.get() : &numeric; ai; ai = ai->ai_next) {
    // The socket is non-blocking from the start, so connect returns EINPROGRESS and the wait can
    // be bounded.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastError = SocketErrorText(errno);
      continue;
    }
    // The candidate owns fd, so each continue below closes it through its destructor.
    TuaSocket candidate(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = SocketErrorText(errno);
        continue;
      }
      // Starts as ETIMEDOUT, so leaving the loop because the deadline passed reports a time-out.
      int err = ETIMEDOUT;
      for (;;) {
        int wait = -1;
        if (deadline >= 0) {
          const int64_t left = deadline - NowMs();
          if (left <= 0) break;
          // Waits at most 1 s per poll; with no deadline, wait stays -1 and poll blocks until the
          // connect finishes.
          wait = static_cast<int>(std::min<int64_t>(left, 1000));
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        if (n == 0) continue;
        socklen_t len = sizeof err;
        // SO_ERROR holds the connect outcome: 0 on success, otherwise the errno of the failure.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        break;
      }
      if (err != 0) {
        lastError = err == ETIMEDOUT ? std::string("Connect timed out") : SocketErrorText(err);
        // Once the deadline has passed, the remaining addresses are not tried; a kernel time-out
        // that comes before the deadline moves on to the next address.
        if (err == ETIMEDOUT && deadline >= 0 && NowMs() >= deadline) break;
        continue;
      }
    }
    *this = std::move(candidate);
    // TCP_NODELAY is set on every connection Connect makes.
    SetNoDelay(true);
    return;
  }
  throw EuaSocketError("Could not connect to " + where + ": " + lastError);
}

void TuaSocket::Send(varo::ByteSpan aBytes, int aTimeoutMs) {
  size_t done = 0;
  // The time-out counts from the last progress, so a slow send that keeps moving is not cut off;
  // each written chunk restarts the clock.
  int64_t lastProgress = NowMs();
  while (done < aBytes.size()) {
    // Checked on every pass, so a Shutdown from another thread ends the send.
    if (fFd < 0 || fShutdown) throw EuaSocketError("Socket is closed");
    // MSG_NOSIGNAL turns a broken connection into EPIPE instead of SIGPIPE.
    const ssize_t n = ::send(fFd, aBytes.data() + done, aBytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      lastProgress = NowMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      if (err == EPIPE || err == ECONNRESET) throw EuaConnectionClosed("Connection closed by the peer");
      throw EuaSocketError("Socket error: " + SocketErrorText(err));
    }
    if (aTimeoutMs > 0 && NowMs() - lastProgress >= aTimeoutMs)
      throw EuaSocketError(varo::Format("Send timed out after %d ms", aTimeoutMs));
    pollfd p{fFd, POLLOUT, 0};
    // Only waits for buffer space, at most one slice; the loop then tries send again whatever poll
    // reported.
    if (::poll(&p, 1, kSliceMs) < 0 && errno != EINTR)
      throw EuaSocketError("Socket error: " + SocketErrorText(errno));
  }
}

TuaSocket::RecvResult TuaSocket::Receive(uint8_t* aDst, size_t aMax, int aTimeoutMs, size_t& aCount,
                                         TuaWakeup* aWakeup) {
  aCount = 0;
  if (fFd < 0) return RecvResult::Closed;
  // A negative time-out means no deadline; 0 sets the deadline to now, so the call gives up after
  // one read attempt or an immediate poll.
  const int64_t deadline = aTimeoutMs >= 0 ? NowMs() + aTimeoutMs : -1;
  const bool wakeable = aWakeup && aWakeup->Usable();
  for (;;) {
    if (fShutdown) return RecvResult::Closed;
    if (fDrained.load(std::memory_order_relaxed)) {
      // Wait first: a request's answer is rarely there already when its reader comes here.
      // A wait that a signal can end needs no slices (Shutdown wakes it as well).
      pollfd p[2] = {{fFd, POLLIN, 0}, {wakeable ? aWakeup->Fd() : -1, POLLIN, 0}};
      // Without a usable wake-up the wait is cut into slices so Shutdown is seen; with one, it
      // waits until the deadline, or forever when there is none.
      const int wait = !wakeable ? sliceUntil(deadline)
                       : deadline < 0
                           ? -1
                           : static_cast<int>(std::clamp<int64_t>(deadline - NowMs(), 0, INT32_MAX));
      const int ready = ::poll(p, wakeable ? 2 : 1, wait);
      if (ready < 0 && errno != EINTR) throw EuaSocketError("Socket error: " + SocketErrorText(errno));
      // A signal wins even if data is ready too: it is taken and reported as a time-out, and the
      // data stays for the next call.
      if (ready > 0 && wakeable && p[1].revents != 0) {
        aWakeup->Clear();
        return RecvResult::Timeout;
      }
      // A poll that timed out or was interrupted rechecks the deadline and, at the top of the
      // loop, Shutdown.
      if (ready <= 0) {
        if (deadline >= 0 && sliceUntil(deadline) == 0) return RecvResult::Timeout;
        continue;
      }
      // Readable, closed or failed: the read below tells which.
      fDrained.store(false, std::memory_order_relaxed);
    }
    const ssize_t n = ::recv(fFd, aDst, aMax, 0);
    if (n > 0) {
      aCount = static_cast<size_t>(n);
      // A full buffer means more may be waiting, so the next call reads at once; for example aMax
      // 4096 and 1000 received marks the socket drained.
      fDrained.store(aCount < aMax, std::memory_order_relaxed);
      return RecvResult::Data;
    }
    if (n == 0) return RecvResult::Closed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      if (err == ECONNRESET) throw EuaConnectionClosed("Connection reset by the peer");
      throw EuaSocketError("Socket error: " + SocketErrorText(err));
    }
    // Nothing to read yet: marks the socket drained so the next pass polls before reading again.
    fDrained.store(true, std::memory_order_relaxed);
    if (deadline >= 0 && sliceUntil(deadline) == 0) return RecvResult::Timeout;
  }
}

void TuaSocket::ReceiveExact(uint8_t* aDst, size_t aCount, int64_t aDeadlineMs) {
  size_t done = 0;
  // Receive may return fewer bytes than asked, so parts are added up; eight bytes may arrive as 5
  // and then 3, each call getting only the time still left.
  while (done < aCount) {
    const int64_t left = aDeadlineMs - NowMs();
    if (left <= 0) throw EuaSocketError("Read timed out");
    size_t got = 0;
    switch (Receive(aDst + done, aCount - done, static_cast<int>(left), got)) {
      case RecvResult::Data:
        done += got;
        break;
      case RecvResult::Timeout:
        throw EuaSocketError("Read timed out");
      case RecvResult::Closed:
        throw EuaConnectionClosed("Connection closed by the peer");
    }
  }
}

void TuaSocket::setIntOption(int aLevel, int aName, int aValue, const char* aWhat) {
  // Without a descriptor the option is skipped silently.
  if (fFd < 0) return;
  if (setsockopt(fFd, aLevel, aName, &aValue, sizeof aValue) != 0)
    throw EuaSocketError(std::string("Could not set ") + aWhat + ": " + SocketErrorText(errno));
}

int TuaSocket::getIntOption(int aLevel, int aName) const {
  // Returns 0 both without a descriptor and when getsockopt fails.
  if (fFd < 0) return 0;
  int v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(fFd, aLevel, aName, &v, &len) != 0) return 0;
  return v;
}

void TuaSocket::SetNoDelay(bool aOn) {
  setIntOption(IPPROTO_TCP, TCP_NODELAY, aOn ? 1 : 0, "TCP_NODELAY");
}
void TuaSocket::SetReceiveBufferSize(int aSize) {
  setIntOption(SOL_SOCKET, SO_RCVBUF, aSize, "SO_RCVBUF");
}
void TuaSocket::SetSendBufferSize(int aSize) {
  setIntOption(SOL_SOCKET, SO_SNDBUF, aSize, "SO_SNDBUF");
}
int TuaSocket::GetReceiveBufferSize() const {
  return getIntOption(SOL_SOCKET, SO_RCVBUF);
}
int TuaSocket::GetSendBufferSize() const {
  return getIntOption(SOL_SOCKET, SO_SNDBUF);
}

}  // namespace varo::ua
