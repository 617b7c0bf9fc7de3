// SPDX-License-Identifier: MPL-2.0
// The protocol-independent half of every client: TVaroHandleComponent with its message queue
// and message thread, and TVaroClient, which owns one link connection, picks the protocol
// from the server name, hands the link its option lines, connects and disconnects, watches
// the connection with a keep-alive timer and reacts to a server shut-down.
//
// Threads:
//  - A client is created, used and destroyed on the main thread (MainThread(), which must be
//    installed before the first client is created).
//  - Link threads reach the client only through its TVaroMsgPort (PostMsg), which is safe
//    from any thread and outlives the client.
//  - The client's message thread waits on the port's condition variable (queue not empty,
//    terminating, timer changed or the timer's deadline passed), then hands the queue to the
//    main thread (UseSynchronize true, the default) and waits until it was drained, or
//    drains it itself (UseSynchronize false). Timer ticks keep their rhythm: one per
//    KeepAlive period from the period's start, whatever messages arrive in between.
//  - Destroying a client on the main thread never waits for a hand-over to that same thread:
//    the message thread stops waiting when it is told to terminate, and a hand-over that
//    runs later finds the component gone and does nothing. Messages still queued are freed,
//    not handled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <iosfwd>

#include "core/main_thread.h"
#include "core/published.h"
#include "core/varo_intf.h"

namespace varo::core {

class TVaroHandleComponent;

// The message thread of a TVaroHandleComponent.
class TVaroMsgThread {
 public:
  TVaroMsgThread(TVaroHandleComponent* owner, std::shared_ptr<TVaroMsgPort> port,
                 std::shared_ptr<IMainThread> mainThread);
  // Terminates and joins the thread.
  ~TVaroMsgThread();
  TVaroMsgThread(const TVaroMsgThread&) = delete;
  TVaroMsgThread& operator=(const TVaroMsgThread&) = delete;

  // A timer tick every Msec ms from now on; the thread is woken so the period applies at once.
  void SetTimer(int32_t Msec);
  // Timer off (the thread is not woken).
  void KillTimer();
  void SetEvent();
  // True: the port hands its queue to the main thread; false: this thread drains it.
  void SetUseSync(bool value);
  bool UseSync() const { return useSync_.load(); }
  // Asks the thread to end and wakes it; a pending hand-over to the main thread is abandoned.
  void Terminate();
  bool Terminated() const;

 private:
  enum class Work { Queue, Tick };
  void Execute();
  void Run(Work work);

  TVaroHandleComponent* const owner_;
  const std::shared_ptr<TVaroMsgPort> port_;
  const std::shared_ptr<IMainThread> main_;
  std::atomic<bool> useSync_{true};
  uint64_t handoverSeq_ = 0;  // message thread only
  std::thread thread_;
};

class TVaroHandleComponent : public TVaroComponent {
 public:
  // Raises EOPCException "No main thread installed" without MainThread().
  TVaroHandleComponent();
  ~TVaroHandleComponent() override;

  // Any thread: queues the message (ownership of OParam passes to it).
  void PostMsg(int32_t MsgId, std::unique_ptr<TVaroMsgObject> OParam, int64_t IParam) override;
  std::shared_ptr<TVaroMsgPort> MsgPort() const override { return port_; }

  virtual void KeepAliveCheck() {}
  // True (default): messages are handled on the main thread; false: on the message thread.
  virtual void UseSynchronize(bool Value);
  bool UsesSynchronize() const;

  // Drains the queue in posting order (run by the message thread, or on the main thread for it).
  void ProcessMsgQueue();
  // Builds msgTimer and hands it to HandleMsg.
  void TimerTick();

 protected:
  TVaroMsgThread* MsgThread() const { return thread_.get(); }
  // Stops the message thread and frees the queued messages without handling them; later
  // posts are freed at once. Idempotent; the most derived destructor calls it first so that
  // no message reaches a half-destroyed object.
  void StopMessages();
  bool MessagesStopped() const { return thread_ == nullptr; }

 private:
  std::shared_ptr<TVaroMsgPort> port_;
  std::unique_ptr<TVaroMsgThread> thread_;
};

class TVaroClient;
using TVaroNotifyEvent = std::function<void(TVaroClient* Sender)>;
using TVaroShutdownEvent = std::function<void(TVaroClient* Sender, const std::string& Reason)>;
using TVaroLogEvent = std::function<void(TVaroClient* Sender, TVaroLogMsg& LogMsg)>;
using TVaroErrorEvent =
    std::function<void(TVaroClient* Sender, const std::string& Errorstring, bool& RaiseException)>;

// The twelve default option lines of a new client.
const TVaroStrings& DefaultClientParams();

// The identifiers of tVaroConnectionType for the published properties.
const TEnumType& PublishedEnumType(tVaroConnectionType);

// Published (in this order): ServerName, Active, ClientName, KeepAlive, ComputerName, Version,
// LogLevel and the events OnServerShutdown, OnConnect, OnDisconnect, OnTimeout, OnLog.
class TVaroClient : public TVaroHandleComponent, public TPublished {
 public:
  VARO_PUBLISHED();
  // Raises EOPCException "No default connection registered" when no link is registered.
  TVaroClient();
  ~TVaroClient() override;

  // Published properties.
  const std::string& ServerName() const { return fServerName; }
  void SetServerName(const std::string& Value);
  bool Active() const { return fActive; }
  void SetActive(bool Value);
  const std::string& ClientName() const { return fClientName; }
  void SetClientName(const std::string& Value);
  int32_t KeepAlive() const { return fKeepAlive; }
  void SetKeepAlive(int32_t Value);
  const std::string& ComputerName() const { return fComputerName; }
  void SetComputerName(const std::string& Value);
  const std::string& Version() const { return fVersion; }
  void SetVersion(const std::string&) {}
  int32_t LogLevel() const { return fLogLevel; }
  void SetLogLevel(int32_t Value);

  TVaroShutdownEvent OnServerShutdown;
  TVaroNotifyEvent OnConnect;
  TVaroNotifyEvent OnDisconnect;
  TVaroNotifyEvent OnTimeout;
  TVaroLogEvent OnLog;
  TVaroErrorEvent OnError;

  // Public properties.
  int32_t LocaleId() const;
  void SetLocaleId(int32_t Value);
  std::string ServerCaption();
  std::string ServerClsId() const;
  tVaroConnectionType Protocol() const { return fProtocol; }
  void SetProtocol(tVaroConnectionType Value);
  const TVaroStrings& Params() const { return fParams; }
  void SetParams(const TVaroStrings& Value) { fParams = Value; }
  bool IsActive() const { return fActive; }

  void Connect(const std::string& aServerName, const std::string& aComputerName);
  void Disconnect() { SetActive(false); }
  void DetectProtocol();
  void SetParam(const std::string& Param, const std::string& Value);
  // The value of an option line ("" when absent).
  std::string GetParam(const std::string& Name) const;
  std::string ServerTypeName();
  bool Version2();
  bool Version3();
  void GetState(TServerStateRecord& State) { GetServerInfo(State); }
  std::string ServerStateStr(int32_t State) const;
  virtual void GetServerInfo(TServerStateRecord& State) = 0;

  void HandleMsg(TVaroMsg& Msg) override;
  void KeepAliveCheck() override;

  // Streaming: while loading, Active, ServerName, ComputerName and Protocol only store their
  // values; Loaded connects when Active was stored as true (unless ActivatesOnLoad is false).
  void BeginLoad() override;
  void EndLoad(bool aComplete) override;
  virtual void Loaded();
  bool Loading() const { return fLoading; }

  // The published properties in the component text format.
  void SaveToStream(std::ostream& Stream) const;
  // Replaces the file atomically, readable and writable by its owner only: the servers'
  // options may hold a password.
  void SaveToFile(const std::string& FileName) const;
  // Raises EComponentTextError for a text the reader refuses.
  void LoadFromStream(std::istream& Stream);
  // Raises EVaroError "Wrong file format" when the first 299 bytes do not name the class.
  void LoadFromFile(const std::string& FileName);

  // Error hook: OnError may clear RaiseException; otherwise EOPCException(Text) is raised.
  void ReportError(const std::string& Text);
  // ReportError("Not connected to server") when inactive.
  void CheckConnected();

  const std::shared_ptr<IVaroConnection>& Connection() const { return FOPCClient; }
  bool ShutDownFromServer() const { return FShutDownFromServer; }
  bool Destroying() const { return fDestroying; }

 protected:
  virtual void DoServerShutdown(int64_t Reason);
  virtual void DoMsg5636(TVaroMsg&) {}
  virtual void DoLog(TVaroLogMsg& LogMsg);
  virtual std::shared_ptr<IVaroConnection> CreateConnection();
  // False: an Active stored as true is ignored while loading, so a loaded client stays
  // inactive whatever the stream says.
  virtual bool ActivatesOnLoad() const { return true; }
  virtual void AfterConnect() {}
  virtual void ConnectedStart();
  virtual void BeforeDisconnect();

  // Stops the message machinery, then deactivates; the most derived destructor calls it first.
  void Teardown();

  std::string fVersion = "unknown";
  std::string fClientName;
  int32_t FConnectDelay = 0;
  bool FShutDownFromServer = false;

 private:
  void DoConnect();
  void DoDisconnect();

  std::string fServerName;
  std::string fComputerName;
  std::string fServerCaption;
  bool fActive = false;
  bool fLoadedActive = false;
  bool fLoading = false;
  bool fDestroying = false;
  int32_t fKeepAlive = 0;
  int32_t fLogLevel = 0;
  tVaroConnectionType fProtocol = coCOM;
  TVaroStrings fParams;
  std::shared_ptr<IVaroConnection> FOPCClient;
  bool FWrongServertype = false;
  bool fTimerInWork = false;
};

// Text form of an item value: scalars by the variant's text conversion; arrays element by
// element, each followed by ";", nested arrays in "<" ">". Empty on any conversion error.
std::string VariantToDisplayStr(const Variant& Value);

}  // namespace varo::core
