// SPDX-License-Identifier: MPL-2.0
#include "ualink/ua_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "core/link_registry.h"
#include "platform/strings.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client_services.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/status_codes.h"
#include "ualink/ua_browser.h"
#include "ualink/ua_group.h"

namespace varo::ualink {

using core::TVaroItemProperty;

namespace {

// Process-wide and atomic, so every UA connection shares one deadband type and any thread may read
// or change it; 2 matches the default that SetOption restores for an empty "deadband" value.
std::atomic<int32_t> gDeadbandType{2};

constexpr uint32_t kServerStateNode = 2259;
constexpr int32_t kTimestampsNeither = 3;
constexpr int32_t kQualityProperty = -303;
constexpr int32_t kTimeStampProperty = -304;
constexpr int32_t kInvalidAttribute = 999999;
constexpr int32_t kOwnPropertyCount = 20;
// Bounds of the keep-alive time-out (see KeepAliveTimeout).
constexpr int32_t kMinKeepAliveTimeoutMs = 1000;
constexpr int32_t kFirstKeepAliveTimeoutMs = 5000;

// The value of an option line ("name=value"); empty when the name is missing.
std::string ParamValue(const core::TVaroStrings& aParams, std::string_view aName) {
  // The first line whose part before the first '=' matches wins, and the value is everything after
  // that '='. For example, "ua-data=a=b" yields "a=b". Lines without '=' are skipped. The value is
  // not trimmed here; callers trim it where they need to.
  for (const std::string& line : aParams) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(line.substr(0, eq), aName)) return line.substr(eq + 1);
  }
  return {};
}

std::string Trimmed(std::string_view s) {
  return std::string(Trim(s));
}

bool ReadWholeFile(const std::string& aPath, ByteArray& aOut) {
  std::ifstream in(aPath, std::ios::binary);
  if (!in) return false;
  aOut.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A read that ends at end of file counts as success even when the stream's state is no longer
  // good.
  return static_cast<bool>(in) || in.eof();
}

// One value of a Read with max age 0.
std::unique_ptr<ua::uaReadValueId> ReadValueId(const ua::uaNodeId& aNode, int32_t aAttribute) {
  auto r = std::make_unique<ua::uaReadValueId>();
  r->NodeId = std::make_unique<ua::uaNodeId>(aNode);
  r->AttributeId = static_cast<uint32_t>(aAttribute);
  return r;
}

// Quality and TimeStamp both come from the Value attribute's data value, positive ids pass through
// as attribute ids, and every other id becomes kInvalidAttribute. For example, -303 maps to
// attrValue, 13 to 13, and -5 to 999999.
int32_t PropertyAttribute(int32_t aPropId) {
  if (aPropId == kQualityProperty || aPropId == kTimeStampProperty) return ua::attrValue;
  if (aPropId > 0) return aPropId;
  return kInvalidAttribute;
}

}  // namespace

int32_t DeadbandType() {
  return gDeadbandType.load();
}

void SetDeadbandType(int32_t aValue) {
  gDeadbandType.store(aValue);
}

// ---------------------------------------------------------------------------------------
// Registration

bool RegisterUALink() {
  // Each factory below is a lambda stored in the registry entry; RegisterConnectionType takes
  // ownership of the entry.
  core::TIFRegisterClass entry;
  entry.Connectiontype = core::coUA;
  entry.IFCreatedOPCServerBrowser = [] { return std::make_shared<tVaroUAServerBrowser>(); };
  // UA servers have no class id, so the caption is the server name itself and the id is cleared.
  entry.IFGetServerNames = [](const std::string& ServerName, std::string& Caption, std::string& ClsId) {
    Caption = ServerName;
    ClsId.clear();
  };
  entry.IFCreatezUDUZAServer = [](core::TVaroComponent* Owner,
                                  bool) -> std::shared_ptr<core::IVaroDAConnection> {
    return std::make_shared<TVaroUADAConnection>(Owner);
  };
  entry.IFCreatedOPCGroup = [](const std::shared_ptr<core::IVaroConnection>& Connection) {
    return std::make_shared<TVaroUADAGroup>(Connection);
  };
  entry.IFCreatedOPCBrowser = [](const std::shared_ptr<core::IVaroConnection>& Connection) {
    // Only DA connections can create browsers; any other connection type raises EOPCException.
    auto* da = dynamic_cast<core::IVaroDAConnection*>(Connection.get());
    if (!da) throw core::EOPCException("UA connection expected");
    return da->CreateBrowser();
  };
  return core::RegisterConnectionType(std::move(entry));
}

bool UnregisterUALink() {
  return core::UnregisterConnectionType(core::coUA);
}

namespace {

// The PKI settings shared by SetUALinkPki and every connection constructor; lock guards both
// fields.
struct TLinkPki {
  std::mutex lock;
  std::shared_ptr<ua::TuaPkiStore> store;
  ua::TuaTrustAsk ask;
};

TLinkPki& LinkPki() {
  // A function-local static is initialised on first use, and since C++11 that initialisation is
  // thread-safe.
  static TLinkPki pki;
  return pki;
}

}  // namespace

void SetUALinkPki(std::shared_ptr<ua::TuaPkiStore> aStore, ua::TuaTrustAsk aAsk) {
  TLinkPki& pki = LinkPki();
  std::lock_guard l(pki.lock);
  pki.store = std::move(aStore);
  pki.ask = std::move(aAsk);
}

// ---------------------------------------------------------------------------------------
// TVaroUAConnection

TVaroUAConnection::TVaroUAConnection(core::TVaroComponent* aOwner)
    : core::TVaroIntfComponent(aOwner), fuaClient(std::make_unique<ua::TVaroUAClient>()) {
  // A connection without an owner gives the publisher a null handler.
  fPublisher = std::make_shared<TuaPublisher>(*fuaClient, aOwner ? GetHandler() : nullptr);
  // The events hold the publisher, never the connection: they may run after it is gone.
  std::weak_ptr<TuaPublisher> pub = fPublisher;
  fuaClient->OnServerShutdown = [pub](ua::TVaroUAClient&, const std::string&) {
    // A server shutdown reaches the publisher as uaBadUnexpectedError; once the publisher is gone,
    // the event does nothing.
    if (auto p = pub.lock()) p->PostShutdown(uaBadUnexpectedError);
  };
  fuaClient->OnLog = [pub](ua::TVaroUAClient&, int aSeverity, uint32_t aType, const std::string& aText,
                           const ua::TuaObj* aData) {
    auto p = pub.lock();
    if (!p) return;
    // Level 0 or below drops every message; level 2 or above adds the text form of aData as
    // detail.
    const int level = p->LogLevel.load();
    if (level <= 0) return;
    std::string detail;
    if (level >= 2 && aData) detail = aData->ToString();
    p->Log(aSeverity, aType, aText, std::move(detail));
  };
  // This handler captures this, so the destructor clears it before freeing the client. The handler
  // supplies a key pair only when both file names are set, both files exist and both read fully;
  // otherwise it returns false, and the out parameters are left untouched.
  fuaClient->OnGetCertificate = [this](ua::TVaroUAClient&, ByteArray& aPrivateKey, ByteArray& aCert) {
    if (fPrivateKeyFile.empty() || fPublicKeyFile.empty()) return false;
    std::error_code ec;
    if (!std::filesystem::exists(fPrivateKeyFile, ec) || !std::filesystem::exists(fPublicKeyFile, ec))
      return false;
    ByteArray key, cert;
    if (!ReadWholeFile(fPrivateKeyFile, key) || !ReadWholeFile(fPublicKeyFile, cert)) return false;
    aPrivateKey = std::move(key);
    aCert = std::move(cert);
    return true;
  };
  // The store and ask are copied under the lock and attached after it is released. A later
  // SetUALinkPki therefore leaves existing connections unchanged.
  std::shared_ptr<ua::TuaPkiStore> store;
  ua::TuaTrustAsk ask;
  {
    TLinkPki& pki = LinkPki();
    std::lock_guard l(pki.lock);
    store = pki.store;
    ask = pki.ask;
  }
  if (store) ua::AttachPkiStore(*fuaClient, std::move(store), std::move(ask));
}

// The order matters: the publisher is closed first so no publishing handler runs, then the
// handlers that capture this are cleared, and only then is the client freed.
TVaroUAConnection::~TVaroUAConnection() {
  // No handler may reach the client once it is being freed.
  fPublisher->Close();
  fuaClient->OnGetCertificate = nullptr;
  fuaClient->OnTrustCertificate = nullptr;
  fuaClient.reset();
}

void TVaroUAConnection::Connect(const std::string& ClientName, const std::string& Server, const std::string&,
                                const core::TVaroStrings& Params, int32_t) {
  const std::string url = Trimmed(Server);
  // An endpoint that is empty after trimming is rejected before any client setting changes.
  if (url.empty()) throw EVaroError(std::string("first define endpoint URL\r\n") + kExampleEndpointUrl);
  ua::TVaroUAClient& c = *fuaClient;
  c.SetClientName(ClientName);
  c.SetUrl(url);

  const std::string mode = ParamValue(Params, "ua-securitymode");
  const std::string policy = ParamValue(Params, "ua-securitypolicy");
  const std::string userMode = ParamValue(Params, "ua-usermode");
  // Security mode and policy default to 1 when absent. Unlike most other options, these values are
  // passed to StrToInt untrimmed.
  c.SetSecurityMode(static_cast<ua::TuaSecureMode>(mode.empty() ? 1 : StrToInt(mode)));
  c.SetSecurityPolicy(static_cast<ua::TuaSecurePolicy>(policy.empty() ? 1 : StrToInt(policy)));
  c.SetProxy(Trimmed(ParamValue(Params, "ua-proxy")));
  const std::string user = Trimmed(ParamValue(Params, "ua-user"));
  const std::string pass = Trimmed(ParamValue(Params, "ua-pass"));
  const std::string data = Trimmed(ParamValue(Params, "ua-data"));
  fPrivateKeyFile = Trimmed(ParamValue(Params, "ua-pkey-file"));
  fPublicKeyFile = Trimmed(ParamValue(Params, "ua-cert-file"));
  if (const std::string t = Trimmed(ParamValue(Params, "ua-timeout")); !t.empty()) c.SetTimeout(StrToInt(t));
  if (const std::string t = Trimmed(ParamValue(Params, "ua-timeoutconnect")); !t.empty())
    c.SetTimeoutConnect(StrToInt(t));
  // Login mode 1 uses user and password, 2 a certificate taken from user, data and pass, and 3 or
  // 4 treat "ua-user" as a data file name. Any other value sets only the mode.
  const int32_t login = userMode.empty() ? 0 : StrToInt(userMode);
  c.UserLogin().LoginMode = static_cast<ua::TuaUserLogin::TuaSecurityUser>(login);
  switch (login) {
    case 1:
      c.UserLogin().SetUser(user, pass);
      break;
    case 2:
      c.UserLogin().SetCertificate(user, data, pass);
      break;
    case 3:
    case 4:
      c.UserLogin().Datafile = user;
      break;
    default:
      break;
  }
  // Every client setting is applied before activation; DoConnect comes last, so the DA subclass
  // reads the server status over the configured session.
  c.SetActive(true);
  DoConnect();
}

void TVaroUAConnection::Disconnect() {
  // The disconnect wish is set before the client goes inactive, so that DoConnect and DoTimer skip
  // their reads from then on.
  fPublisher->SetWantDisconnect();
  fuaClient->SetActive(false);
}

void TVaroUAConnection::SetLogLevel(int32_t aLevel) {
  fPublisher->LogLevel.store(aLevel);
}

bool TVaroUAConnection::SetOption(const std::string& Option, const std::string& Value) {
  // The option name is compared in lower case. An empty value restores a default, for example
  // "timeout" with "" gives 10000, and an unknown name returns false.
  const std::string name = ToLowerAscii(Option);
  const std::string v = Trimmed(Value);
  if (name == "timestamp") {
    fPublisher->ServerTimeStamp.store(v.empty() || StrToInt(v) > 0);
  } else if (name == "timeout") {
    fuaClient->SetTimeout(v.empty() ? 10000 : StrToInt(v));
  } else if (name == "timeoutconnect") {
    fuaClient->SetTimeoutConnect(v.empty() ? 10000 : StrToInt(v));
  } else if (name == "loglevel") {
    SetLogLevel(v.empty() ? 0 : StrToInt(v));
  } else if (name == "deadband") {
    SetDeadbandType(v.empty() ? 2 : StrToInt(v));
  } else if (name == "browseroot") {
    // The untrimmed Value is stored here, unlike the other options.
    fBrowseRoot = Value.empty() ? std::string("i=85") : Value;
  } else if (name == "usesync") {
    // Any positive number or an empty value enables the option, so "0" or "-1" disables it.
    fUseSync = v.empty() || StrToInt(v) > 0;
  } else {
    return false;
  }
  return true;
}

// This waits up to the client's full time-out. It returns null when there is no response, no
// result or a null first result; otherwise it moves the result out of the response.
std::unique_ptr<ua::uaDataValue> TVaroUAConnection::GetServerStatusObj() {
  ua::uaRead call(fuaClient.get());
  call.Request->MaxAge = 0;
  call.Request->TimestampsToReturn = std::make_unique<ua::uaTimestampsToReturn>(kTimestampsNeither);
  call.Request->NodesToRead.push_back(ReadValueId(ua::uaNodeId(ua::uaServerStatusNode, 0), ua::attrValue));
  call.RunSync(fuaClient->Timeout());
  if (!call.Response || call.Response->Results.empty() || !call.Response->Results[0]) return nullptr;
  return std::move(call.Response->Results[0]);
}

// ---------------------------------------------------------------------------------------
// TVaroUADAConnection

void TVaroUADAConnection::Connect(const std::string& ClientName, const std::string& Server,
                                  const std::string& Computer, const core::TVaroStrings& Params,
                                  int32_t Delay) {
  TVaroUAConnection::Connect(ClientName, Server, Computer, Params, Delay);
}

void TVaroUADAConnection::DoConnect() {
  // The measurement is cleared first, so a failed or skipped connect leaves KeepAliveTimeout on
  // FirstKeepAliveTimeout.
  fLastTimeout = 0;
  if (WantDisconnect()) return;
  try {
    core::TServerStateRecord state;
    const auto start = std::chrono::steady_clock::now();
    // GetServerInfo throws when no data value arrives, which lands in the catch below. The elapsed
    // time of a status read that succeeded seeds the keep-alive time-out; for example, 120 ms
    // gives 1000 ms.
    GetServerInfo(state, 1);
    // The status read is the first response time of this connection: it bounds the first
    // keep-alive read.
    fLastTimeout = NextKeepAliveTimeout(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
  } catch (const std::exception& e) {
    // The URL is captured before Disconnect. Any error from Disconnect is swallowed so the message
    // reports the original failure.
    const std::string url = fuaClient->Url();
    try {
      Disconnect();
    } catch (...) {
    }
    throw core::EOPCServerException(Format("Unable to connect to OPC server %s", url.c_str()) + "\r\n" +
                                    e.what());
  }
}

void TVaroUADAConnection::Disconnect() {
  TVaroUAConnection::Disconnect();
  // The base disconnect runs before the publisher is cleared.
  fPublisher->Clear();
}

int32_t TVaroUADAConnection::NextKeepAliveTimeout(int64_t aElapsedMs) {
  // Responses faster than 500 ms count as 500, then the value doubles and is capped at INT32_MAX.
  // For example, 120 ms gives 1000, 800 ms gives 1600.
  int64_t t = std::max<int64_t>(aElapsedMs, 500);
  return static_cast<int32_t>(std::min<int64_t>(t * 2, INT32_MAX));
}

int32_t TVaroUADAConnection::FirstKeepAliveTimeout(int32_t aClientTimeoutMs) {
  // A server that answers at all answers a one-value read well within 5 s; half the client's
  // time-out keeps a short client time-out from being waited out in full.
  return std::clamp<int32_t>(aClientTimeoutMs / 2, kMinKeepAliveTimeoutMs, kFirstKeepAliveTimeoutMs);
}

int32_t TVaroUADAConnection::KeepAliveTimeout() const {
  return fLastTimeout > 0 ? fLastTimeout : FirstKeepAliveTimeout(fuaClient->Timeout());
}

bool TVaroUADAConnection::DoTimer() {
  // A connection that is disconnecting or in design mode reports alive without any read.
  if (WantDisconnect() || FDisgnMode) return true;
  const auto start = std::chrono::steady_clock::now();
  try {
    ua::uaRead call(fuaClient.get());
    call.Request->MaxAge = 0;
    call.Request->TimestampsToReturn = std::make_unique<ua::uaTimestampsToReturn>(kTimestampsNeither);
    call.Request->NodesToRead.push_back(ReadValueId(ua::uaNodeId(kServerStateNode, 0), ua::attrValue));
    // The wait uses the adaptive time-out rather than the client's, so a dead server blocks the
    // main thread only briefly.
    call.RunSync(KeepAliveTimeout());
    if (!call.Response) throw ua::uaConnectionException("no response");
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    fLastTimeout = NextKeepAliveTimeout(elapsed);
    return true;
  } catch (...) {
    // Any failure, including a missing response, clears the measurement, so the next read falls
    // back to FirstKeepAliveTimeout; returning false reports the connection as lost.
    fLastTimeout = 0;
    return false;
  }
}

std::string TVaroUADAConnection::GetErrorString(uint32_t Errorcode) {
  return ua::Statuscodes::ToString(Errorcode);
}

void TVaroUADAConnection::GetServerInfo(core::TServerStateRecord& s, int32_t) {
  // Placeholder texts remain visible when the server answers with no value or with a non-Good
  // status.
  s = core::TServerStateRecord{};
  s.ProductName = "NO STATUS";
  s.VendorInfo = "STATUS = NIL";
  s.Version = "0";
  s.BuildNumber = "0.0";
  s.StatusInfo = "0";
  // Until the server tells its state, it is Unknown (7); 0 would read "running".
  s.ServerState = 7;
  std::unique_ptr<ua::uaDataValue> dv = GetServerStatusObj();
  if (!dv) throw ua::uaConnectionException("no response to the server status read");
  // Either top severity bit set means a Bad or Uncertain status. Only its text is reported, and
  // the state stays at 7.
  if ((dv->StatusCode & 0xC0000000u) != 0) {
    s.StatusInfo = ua::Statuscodes::ToString(dv->StatusCode);
    return;
  }
  if (dv->Value && dv->Value->HasValue()) {
    ua::uaServerStatusDataType st;
    ua::TExtensionObjReader::ReadObject(*dv->Value, st);
    s.Starttime = st.StartTime.ToDateTime();
    s.Currenttime = st.CurrentTime.ToDateTime();
    // A status without a state field counts as 0.
    const int32_t state = st.State ? st.State->Value : 0;
    s.ServerState = state;
    if (st.BuildInfo) {
      s.LastUpdateTime = st.BuildInfo->BuildDate.ToDateTime();
      s.ProductName = st.BuildInfo->ProductName;
      // When the manufacturer name is empty, ProductUri fills the vendor field.
      s.VendorInfo =
          st.BuildInfo->ManufacturerName.empty() ? st.BuildInfo->ProductUri : st.BuildInfo->ManufacturerName;
      s.Version = st.BuildInfo->SoftwareVersion;
      s.BuildNumber = st.BuildInfo->BuildNumber;
    }
    s.StatusInfo = ua::uaServerState::ToString(state);
  }
}

std::shared_ptr<core::IVaroBrowser> TVaroUADAConnection::CreateBrowser() {
  // shared_from_this requires the connection to be owned by a shared_ptr, as the registered
  // factory does through make_shared. The browser shares ownership of the connection.
  return std::make_shared<TVaroUADABrowser>(
      std::static_pointer_cast<TVaroUADAConnection>(shared_from_this()));
}

bool TVaroUADAConnection::QueryAvailableProperties(std::vector<core::TVaroPropertyQuery>& ItemIds,
                                                   const core::TVaroStrings& PropIds, bool, bool) {
  if (ItemIds.empty()) return true;
  // With no ids given, the own list of attributes 1 through 20 is queried, and attributes a node
  // lacks are dropped silently.
  const bool ownList = PropIds.empty();
  std::vector<int32_t> props;
  if (ownList) {
    for (int32_t i = 1; i <= kOwnPropertyCount; ++i) props.push_back(i);
  } else {
    for (const std::string& p : PropIds) props.push_back(StrToInt(Trim(p)));
  }
  // One read covers every item and property. Result i * props.size() + k belongs to item i and
  // property k; for example, with 20 properties, item 1's third property is at index 22.
  ua::uaRead call(fuaClient.get());
  call.Request->MaxAge = 0;
  call.Request->TimestampsToReturn = std::make_unique<ua::uaTimestampsToReturn>(kTimestampsBoth);
  for (const core::TVaroPropertyQuery& q : ItemIds) {
    const ua::uaNodeId node = ua::uaParseNodeId(q.ItemId);
    for (int32_t p : props) call.Request->NodesToRead.push_back(ReadValueId(node, PropertyAttribute(p)));
  }
  call.RunSync(fuaClient->Timeout());
  const bool serverTs = ServerTimeStamp();
  static const ua::uaDataValue kMissing(nullptr, varo::kNullDateTime, uaBadAttributeIdInvalid,
                                        varo::kNullDateTime);
  // A property the answer does not carry (no answer, or too few results) failed; only an
  // answer's own BadAttributeIdInvalid leaves one of the own list out.
  const uint32_t missing = call.Response ? uaBadUnexpectedError : ua::uaBadServerNotConnected;
  bool allGood = true;
  // One conversion budget spans all items of the call, so large values early in the call can
  // exhaust it for later ones.
  TuaValueBudget budget;
  for (size_t i = 0; i < ItemIds.size(); ++i) {
    core::TVaroPropertyQuery& q = ItemIds[i];
    // Items without a property list are skipped but still occupy their slots in the result index.
    if (!q.Props) continue;
    core::TVaroPropertyList collected;
    size_t asked = 0, failed = 0;
    int64_t firstFailure = 0;
    for (size_t k = 0; k < props.size(); ++k) {
      const size_t index = i * props.size() + k;
      const ua::uaDataValue* dv = nullptr;
      if (call.Response && index < call.Response->Results.size() && call.Response->Results[index])
        dv = call.Response->Results[index].get();
      const ua::uaDataValue& v = dv ? *dv : kMissing;
      const uint32_t status = dv ? v.StatusCode : missing;
      if (ownList && dv && status == uaBadAttributeIdInvalid) continue;
      ++asked;
      const int32_t id = props[k];
      auto prop = std::make_unique<TVaroItemProperty>();
      prop->Id = id;
      prop->StatusCode = status;
      prop->TimeStamp = fPublisher->TimeStamps.Remember(serverTs ? v.ServerTimestamp : v.SourceTimestamp);
      prop->Value = Variant();
      if ((status & 0xC0000000u) == 0) {
        prop->Description = ua::TuaAttributes::ToString(PropertyAttribute(id));
        try {
          if (!v.Value || !v.Value->HasValue())
            prop->Value = Variant();
          else if (id == 1)
            prop->Value = Variant(q.ItemId);
          else if (!budget.Convert(*v.Value, prop->Value)) {
            prop->StatusCode = TuaValueBudget::kValueTooLarge;
            prop->Description = ua::Statuscodes::ToString(TuaValueBudget::kValueTooLarge);
          }
        } catch (const std::exception&) {
          // A conversion that throws is reported with kInvalidAttribute, while the description
          // keeps the read's own status.
          prop->Value = Variant();
          prop->StatusCode = kInvalidAttribute;
          prop->Description = ua::Statuscodes::ToString(status);
        }
        prop->Datatype = prop->Value.type();
      } else {
        ++failed;
        allGood = false;
        if (failed == 1) firstFailure = status;
        prop->Description = ua::Statuscodes::ToString(status);
      }
      // Quality and TimeStamp run after both branches, so even a failed read yields the status
      // code or timestamp as the value.
      if (id == kQualityProperty) {
        prop->Datatype = 3;
        prop->Value = Variant(static_cast<int64_t>(prop->StatusCode));
        prop->Description = "Quality";
      } else if (id == kTimeStampProperty) {
        prop->Datatype = 7;
        prop->Value = Variant::FromDate(prop->TimeStamp);
        prop->Description = "TimeStamp";
      }
      collected.Add(std::move(prop));
    }
    // When every property asked for failed, the item gets one property with id 0 carrying the
    // first failure instead of the list. When all were dropped, the item gets nothing.
    if (asked > 0 && failed == asked) {
      auto only = std::make_unique<TVaroItemProperty>();
      only->Id = 0;
      only->StatusCode = firstFailure;
      only->Description = ua::Statuscodes::ToString(static_cast<uint32_t>(firstFailure));
      only->Value = Variant();
      q.Props->Add(std::move(only));
    } else {
      for (auto& p : collected.Release()) q.Props->Add(std::move(p));
    }
  }
  // False as soon as any property failed, including those folded into a single id-0 property.
  return allGood;
}

}  // namespace varo::ualink
