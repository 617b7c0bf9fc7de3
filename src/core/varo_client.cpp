// SPDX-License-Identifier: MPL-2.0
#include "core/varo_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/component_text.h"
#include "core/link_registry.h"
#include "platform/strings.h"

namespace varo::core {

namespace {

// Marks the timer as off; it is the largest int32_t value. While `initInterval_` holds it,
// `Execute` waits without a deadline and `ready()` never reports a tick.
constexpr int32_t kTimerOff = 2147483647;

// Milliseconds on the monotonic clock. `start_` and the tick deadline use this unit, so changes of
// the wall clock never move the keep-alive period. `Execute` turns `start_` back into a
// `steady_clock` time point, which works because both values count from that clock's epoch.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TVaroMsgThread

TVaroMsgThread::TVaroMsgThread(TVaroHandleComponent* owner, std::shared_ptr<TVaroMsgPort> port,
                               std::shared_ptr<IMainThread> mainThread)
    : owner_(owner), port_(std::move(port)), main_(std::move(mainThread)) {
  {
    // The port is prepared before the thread starts: the timer is off, and `direct_` is set
    // because `useSync_` starts true. From the first post on, the queue belongs to the main
    // thread.
    std::lock_guard<std::mutex> g(port_->lock_);
    port_->start_ = SteadyMs();
    port_->initInterval_ = kTimerOff;
    port_->direct_ = main_;
  }
  // The thread is started last, once `port_` and `main_` are in place, because `Execute` reads
  // both at once.
  thread_ = std::thread([this] { Execute(); });
}

void TVaroMsgThread::SetUseSync(bool value) {
  std::shared_ptr<IMainThread> drainOn;
  {
    std::lock_guard<std::mutex> g(port_->lock_);
    useSync_.store(value);
    // A non-null `direct_` makes `Execute` leave the queue alone. Clearing it gives the queue back
    // to this thread.
    port_->direct_ = value ? main_ : nullptr;
    // What is queued now goes the new way.
    if (port_->direct_ && !port_->queue_.empty() && !port_->drainPosted_) {
      port_->drainPosted_ = true;
      drainOn = main_;
    }
    // Wakes `Execute`, so that after a switch to false it picks up a queue it used to skip.
    port_->wake_.notify_all();
  }
  // Posted after the lock is released, so the main thread's `Post` is never called with the port
  // lock held.
  if (drainOn) port_->PostDrain(*drainOn);
}

TVaroMsgThread::~TVaroMsgThread() {
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A handler on this thread (messages not synchronised) destroyed its client: joining the
    // thread from itself cannot end.
    std::fprintf(stderr, "client destroyed on its own message thread (inside one of its events)\n");
    std::abort();
  }
  // `Terminate` also releases `Run`'s wait for a hand-over, so the join returns even while a
  // hand-over is still posted on the main thread.
  Terminate();
  if (thread_.joinable()) thread_.join();
}

// `start_` is reset, so the first tick comes one full period after this call. Example:
// `SetTimer(1000)` at 5000 ms ticks at or after 6000 ms. `timerChanged_` wakes a thread that waits
// with no deadline or an old one.
void TVaroMsgThread::SetTimer(int32_t Msec) {
  std::lock_guard<std::mutex> g(port_->lock_);
  port_->initInterval_ = Msec;
  port_->start_ = SteadyMs();
  port_->timerChanged_ = true;
  port_->wake_.notify_all();
}

// If the thread was waiting on the old deadline, it wakes at that deadline, finds no tick due and
// goes back to an untimed wait.
void TVaroMsgThread::KillTimer() {
  std::lock_guard<std::mutex> g(port_->lock_);
  port_->initInterval_ = kTimerOff;
  port_->start_ = SteadyMs();
}

// Wakes the thread without touching the timer; the thread clears `timerChanged_` and drains the
// queue if it is its own.
void TVaroMsgThread::SetEvent() {
  std::lock_guard<std::mutex> g(port_->lock_);
  port_->timerChanged_ = true;
  port_->wake_.notify_all();
}

// Ends `Execute`'s loop at its next check and releases `Run` from waiting for a hand-over.
void TVaroMsgThread::Terminate() {
  std::lock_guard<std::mutex> g(port_->lock_);
  port_->terminate_ = true;
  port_->wake_.notify_all();
}

bool TVaroMsgThread::Terminated() const {
  std::lock_guard<std::mutex> g(port_->lock_);
  return port_->terminate_;
}

void TVaroMsgThread::Execute() {
  TVaroMsgPort& p = *port_;
  for (;;) {
    bool haveMsgs = false;
    bool tick = false;
    {
      std::unique_lock<std::mutex> g(p.lock_);
      // A queue handed to the main thread directly is none of this thread's business.
      const auto ready = [&] {
        return p.terminate_ || (!p.queue_.empty() && !p.direct_) || p.timerChanged_ ||
               (p.initInterval_ != kTimerOff && SteadyMs() >= p.start_ + p.initInterval_);
      };
      // With the timer off there is no deadline. `ready()` as the predicate absorbs spurious
      // wake-ups.
      if (p.initInterval_ == kTimerOff) {
        p.wake_.wait(g, ready);
      } else {
        // The deadline is rebuilt from `start_` on every pass, so messages never postpone a tick.
        // Example: with `start_` 10000 and an interval of 500, the deadline stays at 10500 even if
        // messages wake the thread at 10100 and 10300.
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::milliseconds(p.start_)) +
                              std::chrono::milliseconds(p.initInterval_);
        p.wake_.wait_until(g, deadline, ready);
      }
      // Checked before anything else, so nothing is handled once termination is asked for;
      // `StopMessages` frees what is left.
      if (p.terminate_) break;
      p.timerChanged_ = false;
      // Only decided here, under the lock. `ProcessMsgQueue` takes the messages later, outside
      // this lock.
      haveMsgs = !p.queue_.empty() && !p.direct_;
      // The tick keeps its rhythm: a wake-up by a message does not move the period's start.
      if (p.initInterval_ != kTimerOff) {
        const int64_t now = SteadyMs();
        if (now >= p.start_ + p.initInterval_) {
          tick = true;
          // The next period starts when the tick is taken, not when it was due. Example: interval
          // 500, `start_` 10000, woken at 10520: `start_` becomes 10520 and the next tick is due
          // at 11020.
          p.start_ = now;
        }
      }
    }
    // Runs outside the lock so handlers can post messages. Queued messages go before the tick of
    // the same pass.
    if (haveMsgs) Run(Work::Queue);
    if (tick) Run(Work::Tick);
  }
}

void TVaroMsgThread::Run(Work work) {
  // Handled on this thread when messages are not synchronised, and also when no main thread object
  // is held.
  if (!useSync_.load() || !main_) {
    try {
      if (work == Work::Queue)
        owner_->ProcessMsgQueue();
      else
        owner_->TimerTick();
    } catch (...) {
      // Exceptions of handlers are swallowed by the message thread.
    }
    return;
  }
  // Numbers each hand-over, so the wait below ends for its own post and not for an earlier one.
  const uint64_t seq = ++handoverSeq_;
  // The lambda holds its own reference to the port, which keeps the port alive after the component
  // and this thread are gone.
  auto port = port_;
  main_->Post([port, seq, work] {
    // On the main thread: the component may be gone (owner_ cleared by its teardown).
    if (TVaroHandleComponent* owner = port->owner_) {
      try {
        if (work == Work::Queue)
          owner->ProcessMsgQueue();
        else
          owner->TimerTick();
      } catch (...) {
      }
    }
    std::lock_guard<std::mutex> g(port->lock_);
    // Only ever raised, so a late hand-over cannot lower the mark of a newer one.
    if (port->handoverDone_ < seq) port->handoverDone_ = seq;
    port->wake_.notify_all();
  });
  std::unique_lock<std::mutex> g(port_->lock_);
  // Blocks until the main thread has run this post or termination is asked for. Termination is
  // what lets `StopMessages`, running on the main thread, join this thread without a deadlock.
  port_->wake_.wait(g, [&] { return port_->terminate_ || port_->handoverDone_ >= seq; });
}

void TVaroMsgPort::PostDrain(IMainThread& aMain) {
  // `shared_from_this` keeps the port alive until the posted drain runs.
  aMain.Post([port = shared_from_this()] {
    {
      std::lock_guard<std::mutex> g(port->lock_);
      // Posts from here on need a drain of their own: this one may have passed them.
      port->drainPosted_ = false;
    }
    // On the main thread: the component may be gone (owner_ cleared by its teardown).
    if (TVaroHandleComponent* owner = port->owner_) {
      try {
        owner->ProcessMsgQueue();
      } catch (...) {
        // Exceptions of handlers are swallowed, as on the message thread.
      }
    }
  });
}

// ---------------------------------------------------------------------------------------
// TVaroHandleComponent

TVaroHandleComponent::TVaroHandleComponent() : port_(std::make_shared<TVaroMsgPort>()) {
  // Checked before anything is started, so the throw leaves no thread behind.
  auto mainThread = MainThread();
  if (!mainThread) throw EOPCException("No main thread installed");
  // Set before the thread exists, so a hand-over it posts finds the component.
  port_->owner_ = this;
  thread_ = std::make_unique<TVaroMsgThread>(this, port_, std::move(mainThread));
}

TVaroHandleComponent::~TVaroHandleComponent() {
  // Does nothing when a derived destructor already stopped the messages, because `thread_` is then
  // null.
  StopMessages();
}

void TVaroHandleComponent::StopMessages() {
  // Returning on a null `thread_` is what makes repeated calls harmless.
  if (!thread_) return;
  std::deque<TVaroMsg> dropped;
  {
    std::lock_guard<std::mutex> g(port_->lock_);
    // Setting `terminate_` before the join matters: otherwise the join could wait for a hand-over
    // that only this thread, the main one, could run.
    port_->terminate_ = true;
    port_->closed_ = true;
    port_->wake_.notify_all();
  }
  // A hand-over still queued on the main thread finds no owner and does nothing.
  port_->owner_ = nullptr;
  // After this `thread_` is null, so `MessagesStopped()` reports true and `UsesSynchronize` falls
  // back to true.
  thread_.reset();  // joins
  {
    std::lock_guard<std::mutex> g(port_->lock_);
    // Taken out under the lock but destroyed after it is released, so the destructors of message
    // objects never run while the port lock is held.
    dropped.swap(port_->queue_);
  }
  // Queued messages are freed here, never handled.
}

void TVaroHandleComponent::PostMsg(int32_t MsgId, std::unique_ptr<TVaroMsgObject> OParam, int64_t IParam) {
  // Goes straight to the port, which outlives the component.
  port_->PostMsg(MsgId, std::move(OParam), IParam);
}

void TVaroHandleComponent::UseSynchronize(bool Value) {
  if (thread_) thread_->SetUseSync(Value);
}

bool TVaroHandleComponent::UsesSynchronize() const {
  // With no thread, after `StopMessages`, this reports the default, true.
  return thread_ ? thread_->UseSync() : true;
}

void TVaroHandleComponent::ProcessMsgQueue() {
  // One thread at a time handles the queue. When another one is at it, it takes what is
  // queued now too, in order. A drain nested in a handler of this thread (a modal loop) goes
  // on as before.
  const std::thread::id self = std::this_thread::get_id();
  // Read by `TRelease` through a reference, so it sees a claim made later in the loop.
  bool outer = false;  // this call claimed the queue
  // Releases the claim on every exit, including an exception from a handler, so the queue is never
  // left claimed by a thread that has stopped draining.
  struct TRelease {
    TVaroMsgPort& port;
    const bool& outer;
    ~TRelease() {
      std::lock_guard<std::mutex> g(port.lock_);
      if (outer && port.drainer_ == std::this_thread::get_id()) port.drainer_ = std::thread::id();
    }
  } release{*port_, outer};
  for (;;) {
    TVaroMsg msg;
    bool terminating;
    {
      std::lock_guard<std::mutex> g(port_->lock_);
      // A free queue is claimed. Another drainer makes this call return, because that drainer's
      // loop takes the new messages too. The same thread, nested in a handler, keeps going.
      if (port_->drainer_ == std::thread::id()) {
        port_->drainer_ = self;
        outer = true;
      } else if (port_->drainer_ != self) {
        return;
      }
      // Released under the lock that finds the queue empty: a message posted after it gets a
      // drain of its own, which finds no other thread at work.
      if (port_->queue_.empty()) {
        if (outer) port_->drainer_ = std::thread::id();
        return;
      }
      // One message per pass, with the lock released before it is handled, so handlers can post
      // and nested drains take the next message.
      msg = std::move(port_->queue_.front());
      port_->queue_.pop_front();
      // Read with the pop, so a message taken after termination is dropped.
      terminating = port_->terminate_;
    }
    if (!terminating) HandleMsg(msg);
    // The message and its object are freed here.
  }
}

void TVaroHandleComponent::TimerTick() {
  // A timer message with no object and an `IParam` of 0. It goes through the same `HandleMsg` as
  // queued messages but never through the queue.
  TVaroMsg msg{msgTimer, 0, nullptr};
  HandleMsg(msg);
}

// ---------------------------------------------------------------------------------------
// TVaroClient

const TVaroStrings& DefaultClientParams() {
  // Built once on first use. Every line is a name followed by "=" with an empty value, so
  // `GetParam` returns "" for each.
  static const TVaroStrings params = {
      "xml-user=", "xml-pass=", "xml-proxy=",    "ua-usermode=",  "ua-user=",         "ua-pass=",
      "ua-data=",  "ua-proxy=", "ua-cert-file=", "ua-pkey-file=", "ua-securitymode=", "ua-securitypolicy="};
  return params;
}

// Each new client starts with its own copy of the default option lines.
TVaroClient::TVaroClient() : fParams(DefaultClientParams()) {
  fProtocol = DefaultConnectionType();
}

TVaroClient::~TVaroClient() {
  Teardown();
}

void TVaroClient::Teardown() {
  // A second call returns at once, because `StopMessages` left `thread_` null. This lets both a
  // derived destructor and this destructor call it.
  if (MessagesStopped()) return;
  // The message thread is joined first, so that no handler (on the message thread when
  // messages are not synchronised) runs while the client deactivates; what is still queued
  // or posted during the deactivation is freed unhandled.
  StopMessages();
  // Set before deactivating, so `DoDisconnect` keeps its errors to itself and `DoLog` no longer
  // calls `OnLog`.
  fDestroying = true;
  OnDisconnect = nullptr;
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TVaroClient::SetServerName(const std::string& Value) {
  // An unchanged name keeps the connection. A changed one disconnects first, except while loading.
  if (Value == fServerName) return;
  if (!fLoading) SetActive(false);
  fServerName = Value;
}

void TVaroClient::SetComputerName(const std::string& Value) {
  if (Value == fComputerName) return;
  if (!fLoading) SetActive(false);
  fComputerName = Value;
}

void TVaroClient::SetClientName(const std::string& Value) {
  fClientName = Value;
  // A live connection gets the new name at once; otherwise it is used at the next connect.
  if (fActive && FOPCClient) FOPCClient->SetClientName(Value);
}

void TVaroClient::SetKeepAlive(int32_t Value) {
  // 0 turns the keep-alive off, and any other value below 500 becomes 500. Examples: 200 gives
  // 500, -1 gives 500, 800 stays 800.
  fKeepAlive = Value == 0 ? 0 : (Value <= 500 ? 500 : Value);
}

void TVaroClient::SetLogLevel(int32_t Value) {
  fLogLevel = Value;
  // Sent only to an existing connection; `DoConnect` sends the level again on every connect.
  if (FOPCClient) FOPCClient->SetOption("LOGLEVEL", IntToStr(Value));
}

int32_t TVaroClient::LocaleId() const {
  // 0 when there is no connection.
  return FOPCClient ? FOPCClient->GetLocaleId() : 0;
}

void TVaroClient::SetLocaleId(int32_t Value) {
  if (FOPCClient) FOPCClient->SetLocaleId(Value);
}

std::string TVaroClient::ServerCaption() {
  std::string caption, clsId;
  // Looked up again on every call; the result is kept in `fServerCaption`.
  GetServerNames(fProtocol, fServerName, caption, clsId);
  fServerCaption = caption;
  return caption;
}

std::string TVaroClient::ServerClsId() const {
  std::string caption, clsId;
  GetServerNames(fProtocol, fServerName, caption, clsId);
  return clsId;
}

void TVaroClient::SetProtocol(tVaroConnectionType Value) {
  if (Value == fProtocol) return;
  fProtocol = Value;
  // Reconnects with the new protocol only when active and not loading.
  if (fActive && !fLoading) {
    SetActive(false);
    SetActive(true);
  }
}

void TVaroClient::Connect(const std::string& aServerName, const std::string& aComputerName) {
  // Disconnects first, so neither setter disconnects again, then connects with both new values.
  SetActive(false);
  SetServerName(aServerName);
  SetComputerName(aComputerName);
  SetActive(true);
}

void TVaroClient::DetectProtocol() {
  const std::string name = ToLowerAscii(fServerName);
  if (name.find("opc.tcp://") != std::string::npos)
    SetProtocol(coUA);
  else if (name.find("http://") != std::string::npos || name.find("https://") != std::string::npos)
    SetProtocol(coXML);
}

void TVaroClient::SetParam(const std::string& Param, const std::string& Value) {
  // An empty value is ignored, so an option cannot be cleared through this method.
  if (Value.empty()) return;
  std::string name = Param;
  // The prefix follows the protocol. Example: under `coUA`, `SetParam("user", "bob")` replaces the
  // default line "ua-user=" with "ua-user=bob". Other protocols add no prefix.
  if (fProtocol == coUA && !StartsWith(name, "ua-"))
    name = "ua-" + name;
  else if (fProtocol == coXML && !StartsWith(name, "xml-"))
    name = "xml-" + name;
  for (auto& line : fParams) {
    const size_t eq = line.find('=');
    // Compares the text before the first "="; a line without "=" is compared as a whole.
    if (line.substr(0, eq) == name) {
      line = name + "=" + Value;
      return;
    }
  }
  // Appended when no line has that name.
  fParams.push_back(name + "=" + Value);
}

std::string TVaroClient::GetParam(const std::string& Name) const {
  for (const auto& line : fParams) {
    const size_t eq = line.find('=');
    // "=" must come right after `Name`, so "ua-user" does not match the line "ua-username=x".
    if (eq != std::string::npos && line.compare(0, eq, Name) == 0 && eq == Name.size())
      return line.substr(eq + 1);
  }
  return {};
}

std::string TVaroClient::ServerTypeName() {
  CheckConnected();
  if (!FOPCClient) return "unknown";  // not connected, and OnError said not to raise
  switch (FOPCClient->ServerType()) {
    case 1:
      return "DA 1 OPC Server";
    case 2:
      return "DA 2 OPC Server";
    case 3:
      return "DA 3 OPC Server";
    case 4:
      return "XML DA 1 OPC Server";
    case 5:
      return "OPC UA 1 Server ";
    default:
      return "unknown";
  }
}

bool TVaroClient::Version2() {
  // False when there is no connection.
  return FOPCClient && FOPCClient->ServerType() == 2;
}

bool TVaroClient::Version3() {
  return FOPCClient && FOPCClient->ServerType() == 3;
}

std::string TVaroClient::ServerStateStr(int32_t State) const {
  return OPCServerStateToStr(State, fProtocol);
}

void TVaroClient::SetActive(bool Value) {
  if (Value) {
    // While loading with `ActivatesOnLoad` false, a true is ignored, not stored.
    if (fLoading && !ActivatesOnLoad()) return;
    // The protocol is detected from the server name before the registration check, so the check
    // applies to the detected protocol.
    DetectProtocol();
    if (!IsConnectionTypeRegistered(fProtocol))
      throw EVaroError(std::string("Protocol not supported\r\nThe program must register ") +
                       LinkUnitName(fProtocol) + " at start-up.");
    // While loading, the value is only stored; `Loaded` connects later.
    if (fLoading) {
      fLoadedActive = true;
      return;
    }
    // An already active client is not reconnected.
    if (fActive) return;
    DoConnect();
  } else {
    if (fLoading) {
      fLoadedActive = false;
      return;
    }
    // Deactivating an inactive client does nothing.
    if (fActive) DoDisconnect();
  }
}

void TVaroClient::DoConnect() {
  FShutDownFromServer = false;
  // The old connection is released before the new one is made.
  FOPCClient.reset();
  FOPCClient = CreateConnection();
  FOPCClient->SetOption("LOGLEVEL", IntToStr(fLogLevel));
  // Tells the link whether messages go through the main thread.
  FOPCClient->SetOption("USESYNC", UsesSynchronize() ? "1" : "0");
  FWrongServertype = false;
  fTimerInWork = false;
  try {
    FOPCClient->Connect(fClientName, fServerName, fComputerName, fParams, FConnectDelay);
  } catch (...) {
    // The client stays inactive and keeps no half-made connection object.
    FOPCClient.reset();
    throw;
  }
  // `fActive` is set after `AfterConnect` and before `OnConnect`, so the handler sees Active true.
  // The keep-alive timer starts last.
  AfterConnect();
  fActive = true;
  if (OnConnect) OnConnect(this);
  ConnectedStart();
}

void TVaroClient::DoDisconnect() {
  // Both steps always run; only the first error is kept.
  std::exception_ptr error;
  try {
    BeforeDisconnect();
  } catch (...) {
    error = std::current_exception();
  }
  try {
    if (FOPCClient) FOPCClient->Disconnect();
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  // The client ends inactive and without a connection, whatever failed.
  fActive = false;
  // The handler is called through a copy, so it can replace or clear `OnDisconnect` while it runs.
  auto onDisconnect = OnDisconnect;
  FOPCClient.reset();
  if (onDisconnect) onDisconnect(this);
  // Errors are rethrown except during teardown.
  if (error && !fDestroying) std::rethrow_exception(error);
}

const TEnumType& PublishedEnumType(tVaroConnectionType) {
  static const TEnumType type{"tVaroConnectionType", {"coXML", "coCOM", "coUA"}};
  return type;
}

const TPublishedClass& TVaroClient::StaticClass() {
  static const TPublishedClass cls = TPublishedClass::Describe<TVaroClient>("TVaroClient", [](auto& d) {
    using C = TVaroClient;
    d.Property("ServerName", &C::ServerName, &C::SetServerName).Default("");
    d.Property("Active", &C::Active, &C::SetActive);
    d.Property("ClientName", &C::ClientName, &C::SetClientName).Default("");
    d.Property("KeepAlive", &C::KeepAlive, &C::SetKeepAlive);
    d.Property("ComputerName", &C::ComputerName, &C::SetComputerName).Default("");
    d.Property("Version", &C::Version, &C::SetVersion).Default("");
    d.Property("LogLevel", &C::LogLevel, &C::SetLogLevel);
    d.Event("OnServerShutdown");
    d.Event("OnConnect");
    d.Event("OnDisconnect");
    d.Event("OnTimeout");
    d.Event("OnLog");
  });
  return cls;
}

void TVaroClient::BeginLoad() {
  // Clears any earlier stored value, so a stream without Active leaves the client inactive.
  fLoading = true;
  fLoadedActive = false;
}

void TVaroClient::EndLoad(bool aComplete) {
  if (aComplete) {
    Loaded();
  } else {
    // A load that did not complete discards the stored Active and does not connect.
    fLoading = false;
    fLoadedActive = false;
  }
}

void TVaroClient::SaveToStream(std::ostream& Stream) const {
  const std::string text = WriteComponentText(*this);
  Stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The stream state is checked after the write, so a failed write raises an error.
  if (!Stream) throw EVaroError("Stream write error");
}

void TVaroClient::SaveToFile(const std::string& FileName) const {
  SaveComponentFile(FileName, *this, 0600);
}

void TVaroClient::LoadFromStream(std::istream& Stream) {
  // Bounded like a file: nothing beyond the largest component file is read.
  std::string text;
  char buffer[65536];
  // Reads in 64 KiB chunks, and `gcount` also catches the last, partial chunk. Example: a
  // 70000-byte stream is read as 65536 bytes, then 4464.
  while (Stream.read(buffer, sizeof buffer) || Stream.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(Stream.gcount()));
    // Checked after each chunk, so at most one chunk beyond the limit is ever held.
    if (text.size() > kMaxComponentFileSize) throw EVaroError("Stream too large");
  }
  ReadComponentText(text, *this);
}

void TVaroClient::LoadFromFile(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw EVaroError("Cannot open file " + FileName);
  char head[299];
  in.read(head, sizeof head);
  // Uses only what was read, so a file shorter than 299 bytes is still checked.
  const std::string start = ToLowerAscii(std::string_view(head, static_cast<size_t>(in.gcount())));
  if (start.find(ToLowerAscii(Class().Name())) == std::string::npos) throw EVaroError("Wrong file format");
  // Closed before `LoadComponentFile` opens the file again by name.
  in.close();
  LoadComponentFile(FileName, *this);
}

void TVaroClient::Loaded() {
  fLoading = false;
  if (fLoadedActive) {
    // Cleared, and `fLoading` is already false, so `SetActive(true)` connects now instead of
    // storing the value again.
    fLoadedActive = false;
    SetActive(true);
  }
}

void TVaroClient::ConnectedStart() {
  // The timer is set only when KeepAlive is above 0 and the message thread still exists.
  if (fKeepAlive > 0 && MsgThread()) MsgThread()->SetTimer(fKeepAlive);
}

void TVaroClient::BeforeDisconnect() {
  if (fKeepAlive > 0 && MsgThread()) MsgThread()->KillTimer();
}

std::shared_ptr<IVaroConnection> TVaroClient::CreateConnection() {
  // With this base version `DoConnect` fails before any connection is kept, and the client stays
  // inactive.
  throw EVaroError("please override CreateConnection");
}

void TVaroClient::HandleMsg(TVaroMsg& Msg) {
  // After a server shut-down or a timeout every message is dropped, log messages included.
  if (FShutDownFromServer) return;  // dropped; the caller frees the message and its object
  switch (Msg.MsgId) {
    case msgServerShutdown:
      DoServerShutdown(Msg.IParam);
      break;
    case msgTimer:
      // A tick that arrives while `KeepAliveCheck` runs, for example in a nested drain, is
      // skipped. The flag is reset even when the check throws.
      if (!fTimerInWork) {
        fTimerInWork = true;
        try {
          KeepAliveCheck();
        } catch (...) {
          fTimerInWork = false;
          throw;
        }
        fTimerInWork = false;
      }
      break;
    case 5636:
      // Passed on unchanged; the base `DoMsg5636` does nothing.
      DoMsg5636(Msg);
      break;
    case msgLog:
      if (OnLog)
        if (auto* log = dynamic_cast<TVaroLogMsg*>(Msg.OParam.get())) DoLog(*log);
      break;
    default:
      break;
  }
}

void TVaroClient::DoLog(TVaroLogMsg& LogMsg) {
  if (OnLog && !fDestroying) OnLog(this, LogMsg);
}

void TVaroClient::KeepAliveCheck() {
  // A true result from `DoTimer` leaves everything as it is. On false the timer is stopped and the
  // client goes inactive.
  if (!fActive || !FOPCClient || FOPCClient->DoTimer()) return;
  if (fKeepAlive > 0 && MsgThread()) MsgThread()->KillTimer();
  // With `OnTimeout` set, the flag is raised first, so the handler runs once and messages queued
  // meanwhile are dropped. If the flag was already set, nothing happens. Otherwise the client
  // disconnects without a notification.
  if (OnTimeout && !FShutDownFromServer) {
    FShutDownFromServer = true;
    OnTimeout(this);
    SetActive(false);
  } else if (FShutDownFromServer) {
    return;
  } else {
    SetActive(false);
  }
}

void TVaroClient::DoServerShutdown(int64_t Reason) {
  // Only the first shut-down is handled.
  if (FShutDownFromServer) return;
  FShutDownFromServer = true;
  if (OnServerShutdown) {
    std::string text;
    if (Reason != 0)
      text = fProtocol == coUA ? "$" + Format("%08X", static_cast<uint32_t>(Reason)) : IntToStr(Reason);
    OnServerShutdown(this, text);
  }
  SetActive(false);
}

void TVaroClient::ReportError(const std::string& Text) {
  // Starts true; `OnError` can clear it to suppress the exception.
  bool raise = true;
  if (OnError) OnError(this, Text, raise);
  if (raise) throw EOPCException(Text);
}

void TVaroClient::CheckConnected() {
  if (!fActive) ReportError("Not connected to server");
}

// ---------------------------------------------------------------------------------------

namespace {

void AppendDisplayText(const Variant& value, std::string& out) {
  for (const auto& e : value.elements()) {
    // Nested arrays recurse inside angle brackets. Example: [1,[2,3]] becomes "1;<2;3;>".
    if (e.isArray()) {
      out += '<';
      AppendDisplayText(e, out);
      out += '>';
    } else {
      out += e.toString();
      out += ';';
    }
  }
}

}  // namespace

std::string VariantToDisplayStr(const Variant& Value) {
  try {
    // An empty variant gives "".
    if (Value.isEmpty()) return {};
    if (!Value.isArray()) return Value.toString();
    std::string text;
    AppendDisplayText(Value, text);
    return text;
  } catch (...) {
    return {};
  }
}

}  // namespace varo::core
