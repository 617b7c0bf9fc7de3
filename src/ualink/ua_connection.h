// SPDX-License-Identifier: MPL-2.0
// The UA link connection: TVaroUAConnection adapts a TVaroUAClient to the protocol-neutral
// connection interface (options, connect, disconnect, log and shutdown bridge);
// TVaroUADAConnection adds the data-access part (server state, keep-alive, item properties,
// browsers) and owns the publishing loop of its groups (TuaPublisher).
//
// Threads: every operation runs on the main thread. The UA client's events (log, shutdown)
// and the publishing handlers run on the client's threads; they reach the neutral client only
// through its message port.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/varo_intf.h"
#include "ua/client/pki_store.h"
#include "ua/client/ua_client.h"
#include "ualink/ua_publisher.h"

namespace varo::ualink {

// Registers the UA link as coUA in the link registry; false when coUA is registered already.
bool RegisterUALink();
// Removes the registration (program end, tests).
bool UnregisterUALink();

// Deadband type of the data-change filters of every UA connection (option "deadband").
int32_t DeadbandType();
void SetDeadbandType(int32_t aValue);

// The PKI store and the trust question of every UA connection made afterwards (see
// ua::AttachPkiStore): a secured connect without "ua-cert-file" / "ua-pkey-file" uses the
// store's own certificate, and a server certificate the store does not trust goes to aAsk on
// the thread that connects. A null store (the default) leaves both to the client: no own
// certificate, every server certificate accepted. Any thread.
void SetUALinkPki(std::shared_ptr<ua::TuaPkiStore> aStore, ua::TuaTrustAsk aAsk);

// The example in the message of an empty endpoint URL.
inline constexpr const char* kExampleEndpointUrl = "opc.tcp://localhost:4840";

class TVaroUAConnection : public core::TVaroIntfComponent,
                          public core::IVaroDAConnection,
                          public std::enable_shared_from_this<TVaroUAConnection> {
 public:
  explicit TVaroUAConnection(core::TVaroComponent* aOwner);
  ~TVaroUAConnection() override;

  // IVaroConnection
  void Connect(const std::string& ClientName, const std::string& Server, const std::string& Computer,
               const core::TVaroStrings& Params, int32_t Delay) override;
  void Disconnect() override;
  int32_t GetLocaleId() override { return FLocaleId; }
  bool SetOption(const std::string& Option, const std::string& Value) override;
  void SetLocaleId(int32_t) override {}
  int32_t ServerType() override { return 5; }
  core::TVaroIntfComponent* GetObject() override { return this; }
  core::tVaroConnectionType Connectiontype() override { return core::coUA; }
  bool SetClientName(const std::string& ClientName) override {
    FClientName = ClientName;
    return true;
  }
  bool DoTimer() override { return true; }

  ua::TVaroUAClient& uaClient() { return *fuaClient; }
  const std::string& ClientName() const { return FClientName; }
  std::string LocaleStr() const { return "en"; }
  int32_t LogLevel() const { return fPublisher->LogLevel.load(); }
  bool UseSync() const { return fUseSync; }
  const std::string& BrowseRoot() const { return fBrowseRoot; }
  bool ServerTimeStamp() const { return fPublisher->ServerTimeStamp.load(); }
  bool WantDisconnect() const { return fPublisher->WantDisconnect(); }
  bool DesignMode() const { return FDisgnMode; }
  void SetDesignMode(bool aValue) { FDisgnMode = aValue; }
  TuaPublisher& Publisher() { return *fPublisher; }
  const std::shared_ptr<TuaPublisher>& PublisherPtr() const { return fPublisher; }

  // Reads the server status node (2256); the data value, or null without response.
  std::unique_ptr<ua::uaDataValue> GetServerStatusObj();

 protected:
  virtual void DoConnect() {}
  void SetLogLevel(int32_t aLevel);

  std::unique_ptr<ua::TVaroUAClient> fuaClient;
  std::shared_ptr<TuaPublisher> fPublisher;
  int32_t FLocaleId = 0;
  std::string FClientName;
  bool FDisgnMode = false;
  std::string fPrivateKeyFile, fPublicKeyFile;
  bool fUseSync = true;
  std::string fBrowseRoot = "i=85";
};

class TVaroUADAConnection : public TVaroUAConnection {
 public:
  explicit TVaroUADAConnection(core::TVaroComponent* aOwner) : TVaroUAConnection(aOwner) {}

  void Connect(const std::string& ClientName, const std::string& Server, const std::string& Computer,
               const core::TVaroStrings& Params, int32_t Delay) override;
  void Disconnect() override;
  bool DoTimer() override;

  // IVaroDAConnection
  std::string GetErrorString(uint32_t Errorcode) override;
  std::string ErrorIDToString(uint32_t Errorcode) override { return GetErrorString(Errorcode); }
  bool QueryAvailableProperties(std::vector<core::TVaroPropertyQuery>& ItemIds,
                                const core::TVaroStrings& PropIds, bool Values, bool Exception) override;
  std::string LookupItemId(const std::string&, int32_t) override { return {}; }
  void GetServerInfo(core::TServerStateRecord& dState, int32_t Options) override;
  std::shared_ptr<core::IVaroBrowser> CreateBrowser() override;

  // The time-out of the next keep-alive read in ms. The read waits on the main thread, so the
  // time-out follows the server's recent answers rather than the client's (possibly long)
  // time-out: twice the last measured response time, at least 1000 ms. The connect measures
  // its server status read, each keep-alive read its own; without a measurement (after a
  // failed read) FirstKeepAliveTimeout applies.
  int32_t KeepAliveTimeout() const;
  // The time-out measured for the next keep-alive read in ms (0: none measured).
  int32_t LastTimeout() const { return fLastTimeout; }
  // The next keep-alive time-out after a response that took aElapsedMs.
  static int32_t NextKeepAliveTimeout(int64_t aElapsedMs);
  // The keep-alive time-out without a measured response: half the client's time-out, within
  // 1000 to 5000 ms.
  static int32_t FirstKeepAliveTimeout(int32_t aClientTimeoutMs);

 private:
  void DoConnect() override;
  int32_t fLastTimeout = 0;
};

}  // namespace varo::ualink
