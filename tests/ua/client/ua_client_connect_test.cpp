// SPDX-License-Identifier: MPL-2.0
// Connect, disconnect, endpoint choice and identities of TVaroUAClient against the node-opcua
// demo server.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_test_helpers.h"
#include "support/demo_server.h"
#include "support/security_helpers.h"
#include "support/test_certs.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client.h"
#include "ua/security/native_provider.h"
#include "ua/security/security_error.h"

namespace varo::ua {
namespace {

using test::DemoServer;

// One entry per OnLog call. The entry keeps copies of the object's ToString and ObjNo, so tests
// can check them after the calls have returned. With no object, data is empty and objNo is 0.
// deleteSubscriptions is true only for a uaCloseSessionRequest whose DeleteSubscriptions flag was
// set when it was logged.
struct LogLine {
  int severity;
  uint32_t type;
  std::string text;
  std::string data;
  int32_t objNo;
  bool deleteSubscriptions;
};

// Each test gets its own client, aimed at the shared demo server, with OnLog recording every log
// call into fLog. A test that assigns its own OnLog replaces this recorder, and fLog then stays
// empty.
class ClientConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
    fClient = std::make_unique<TVaroUAClient>();
    fClient->SetUrl(DemoServer::Shared().Url());
    // The lock guards fLog, because Log() copies it on the test thread while this handler may be
    // called from another thread of the client.
    fClient->OnLog = [this](TVaroUAClient&, int sev, uint32_t type, const std::string& text,
                            const TuaObj* data) {
      std::lock_guard l(fLogLock);
      // dynamic_cast yields nullptr for a null object or any other type, so deleteSubscriptions is
      // false for every entry but a CloseSession request.
      auto* close = dynamic_cast<const uaCloseSessionRequest*>(data);
      fLog.push_back({sev, type, text, data ? data->ToString() : std::string(), data ? data->ObjNo : 0,
                      close && close->DeleteSubscriptions});
    };
  }

  // On a failed test, the severity, type and text of every recorded line go to stderr, to show
  // what the client did before the failure.
  void TearDown() override {
    if (HasFailure())
      for (const LogLine& l : Log()) std::cerr << l.severity << "/" << l.type << " " << l.text << "\n";
  }

  // Returns a copy taken under the lock, so callers can loop over it while the handler goes on
  // appending.
  std::vector<LogLine> Log() {
    std::lock_guard l(fLogLock);
    return fLog;
  }

  std::unique_ptr<TVaroUAClient> fClient;
  std::mutex fLogLock;
  std::vector<LogLine> fLog;
};

// A plain connect with no user must fire OnConnect once. It must yield a session with an
// authentication token and an endpoint on the loopback address. The disconnect must then clear
// both and fire OnDisconnect once.
TEST_F(ClientConnect, AnonymousConnectAndDisconnect) {
  int connects = 0, disconnects = 0;
  fClient->OnConnect = [&](TVaroUAClient&) { ++connects; };
  fClient->OnDisconnect = [&](TVaroUAClient&) { ++disconnects; };
  fClient->SetActive(true);
  ASSERT_TRUE(fClient->Active());
  EXPECT_EQ(connects, 1);
  ASSERT_TRUE(fClient->SessionData());
  ASSERT_TRUE(fClient->SessionData()->AuthenticationToken);
  ASSERT_TRUE(fClient->Endpoint());
  // rfind with position 0 is a starts-with test: the endpoint URL begins with the loopback prefix,
  // whatever port follows.
  EXPECT_EQ(fClient->Endpoint()->EndpointUrl.rfind("opc.tcp://127.0.0.1:", 0), 0u);

  // A session that was handed out stays valid after the disconnect.
  std::shared_ptr<const uaCreateSessionResponse> held = fClient->SessionData();
  // The client drops its own pointer to the session response, but held still owns it, which is
  // what lets the check on held's token pass.
  fClient->SetActive(false);
  EXPECT_FALSE(fClient->Active());
  EXPECT_FALSE(fClient->Disconnecting());
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(fClient->SessionData(), nullptr);
  EXPECT_EQ(fClient->Endpoint(), nullptr);
  EXPECT_TRUE(held->AuthenticationToken);
  // Setting the current value does nothing.
  fClient->SetActive(false);
  EXPECT_EQ(disconnects, 1);

  // CloseSession asks the server to drop the subscriptions too.
  bool sawClose = false;
  // Looks for the CloseSession request that the disconnect logged. Its flag was read when it was
  // logged, not afterwards.
  for (const LogLine& l : Log()) {
    if (l.objNo == uaCloseSessionRequest::kObjNo) {
      sawClose = true;
      EXPECT_TRUE(l.deleteSubscriptions);
    }
  }
  EXPECT_TRUE(sawClose);
}

// A time-out of 0 or less is not one of 0 ms: the connect and the calls wait the default.
TEST_F(ClientConnect, TimeOutsOfZeroOrLessWaitTheDefault) {
  // Each value gets a full connect, read and disconnect. SCOPED_TRACE tags any failure with the
  // value that caused it.
  for (const int timeout : {0, -1}) {
    SCOPED_TRACE(timeout);
    fClient->SetTimeout(timeout);
    fClient->SetTimeoutConnect(timeout);
    fClient->SetActive(true);
    ASSERT_TRUE(fClient->Active());
    // A status of 0 (Good) shows that the read got its answer rather than timing out at once, as a
    // literal 0 ms wait would.
    const std::unique_ptr<uaDataValue> v = fClient->ReadNodeAttribute("ns=1;s=Demo.Static.Int32", attrValue);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->StatusCode, 0u);
    fClient->SetActive(false);
  }
}

// Two connects on the same client must name their sessions "Varo-Session 1" and "Varo-Session 2".
// This shows the counter belongs to the client and survives a disconnect, while each connect
// creates a new session.
TEST_F(ClientConnect, SessionNamesCountPerClientAndEveryConnectStartsFresh) {
  std::vector<std::string> names;
  // Replaces the fixture's recorder, so only the SessionName of each CreateSession request is
  // gathered here.
  fClient->OnLog = [&](TVaroUAClient&, int, uint32_t, const std::string&, const TuaObj* data) {
    if (auto* r = dynamic_cast<const uaCreateSessionRequest*>(data)) names.push_back(r->SessionName);
  };
  for (int i = 0; i < 2; ++i) {
    fClient->SetActive(true);
    ASSERT_TRUE(fClient->Active());
    uaRead read(fClient.get());
    read.Request->NodesToRead_Setlength(1);
    read.Request->NodesToRead[0]->NodeId = std::make_unique<uaNodeId>(2259u, 0);
    // Attribute 13 is the Value attribute of OPC UA. The read checks that the new session answers
    // requests.
    read.Request->NodesToRead[0]->AttributeId = 13;
    read.Run();
    ASSERT_TRUE(read.Response);
    fClient->SetActive(false);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Varo-Session 1", "Varo-Session 2"}));
}

TEST_F(ClientConnect, UserNameWithRightAndWrongPassword) {
  fClient->UserLogin().SetUser("demo", "demo-password");
  fClient->SetActive(true);
  EXPECT_TRUE(fClient->Active());
  // The demo server offers a user-name policy that encrypts the password; that one is used.
  bool encrypting = false;
  // Looks for a UserName token policy whose security policy URI is neither empty nor None, meaning
  // the server wants the password encrypted.
  for (const auto& p : fClient->Endpoint()->UserIdentityTokens)
    if (p->TokenType && p->TokenType->Value == TuaUserLogin::UserName && !p->SecurityPolicyUri.empty() &&
        p->SecurityPolicyUri != "http://opcfoundation.org/UA/SecurityPolicy#None")
      encrypting = true;
  EXPECT_TRUE(encrypting);
  // The client must have picked such a policy, not the unencrypted one.
  EXPECT_FALSE(fClient->UserTokenPolicyUri().empty());
  EXPECT_NE(fClient->UserTokenPolicyUri(), "http://opcfoundation.org/UA/SecurityPolicy#None");
  fClient->SetActive(false);

  // With the wrong password, SetActive throws. The message starts with "UA Error ($80", a Bad
  // status code shown in hex.
  fClient->UserLogin().SetUser("demo", "not-the-password");
  try {
    fClient->SetActive(true);
    FAIL() << "a wrong password connected";
  } catch (const uaConnectionException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("UA Error ($80", 0), 0u) << e.what();
  }
  // The failed connect leaves the client inactive and holding no session, and the correct password
  // works again afterwards.
  EXPECT_FALSE(fClient->Active());
  EXPECT_EQ(fClient->SessionData(), nullptr);
  // The client connects again afterwards.
  fClient->UserLogin().SetUser("demo", "demo-password");
  fClient->SetActive(true);
  EXPECT_TRUE(fClient->Active());
}

// Neither the password nor the channel's nonces (its keys follow from them) are handed to the
// log with the messages that carry them.
TEST_F(ClientConnect, PasswordsNeverReachTheLog) {
  // A good login followed by a refused one, so that both passwords pass through the log path once.
  fClient->UserLogin().SetUser("demo", "demo-password");
  fClient->SetActive(true);
  fClient->SetActive(false);
  fClient->UserLogin().SetUser("demo", "wrong-secret-xyz");
  EXPECT_THROW(fClient->SetActive(true), uaConnectionException);
  bool sawActivate = false, sawOpen = false;
  // No line's text, and no logged object's ToString, may contain either password.
  for (const LogLine& l : Log()) {
    EXPECT_EQ(l.text.find("demo-password"), std::string::npos);
    EXPECT_EQ(l.data.find("demo-password"), std::string::npos);
    EXPECT_EQ(l.text.find("wrong-secret-xyz"), std::string::npos);
    EXPECT_EQ(l.data.find("wrong-secret-xyz"), std::string::npos);
    // The steps are still logged by name. The objNo checks below show their request and channel
    // objects are never attached, so neither the password nor the nonces reach the log.
    if (l.text == "ActivateSession") sawActivate = true;
    if (l.text == "OpenSecureChannel") sawOpen = true;
    EXPECT_NE(l.objNo, uaActivateSessionRequest::kObjNo);
    EXPECT_NE(l.objNo, uaOpenSecureChannelRequest::kObjNo) << l.text;
    EXPECT_NE(l.objNo, uaOpenSecureChannelResponse::kObjNo) << l.text;
  }
  EXPECT_TRUE(sawActivate);
  EXPECT_TRUE(sawOpen);
}

// Asking for Kerberos, which the demo endpoint does not offer, must fail with this exact message
// and leave the client inactive.
TEST_F(ClientConnect, UserPolicyTheServerDoesNotOfferIsRefused) {
  fClient->UserLogin().LoginMode = TuaUserLogin::Kerberos;
  try {
    fClient->SetActive(true);
    FAIL();
  } catch (const uaConnectionException& e) {
    EXPECT_STREQ(e.what(), "User Policy: Kerberos not supported by the OPC Server");
  }
  EXPECT_FALSE(fClient->Active());
}

// The demo server has no endpoint with mode None and policy Basic256Sha256. The error names the
// wanted pair and then lists the offered mode and policy pairs, one per line.
TEST_F(ClientConnect, NoEndpointOfTheWantedModeAndPolicy) {
  fClient->SetSecurityMode(uaSNone);
  fClient->SetSecurityPolicy(uaSPBasic256Sha256);
  try {
    fClient->SetActive(true);
    FAIL();
  } catch (const uaConnectionException& e) {
    const std::string m = e.what();
    // The message must start with the wanted pair, followed by the heading that carries the
    // server's URL and port.
    EXPECT_EQ(m.rfind("Can't find right Security Mode: None with Policy: "
                      "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256\n"
                      "Possible security modes for opc.tcp://127.0.0.1:" +
                      std::to_string(DemoServer::Shared().Port()) + " are:\n",
                      0),
              0u)
        << m;
    // Each offered pair appears as "Mode - Policy" on its own line.
    EXPECT_NE(m.find("\nNone - None"), std::string::npos) << m;
    EXPECT_NE(m.find("\nSignAndEncrypt - Basic256Sha256"), std::string::npos) << m;
    // The list ends after the last pair, with no trailing newline.
    EXPECT_NE(m.back(), '\n');
  }
  EXPECT_FALSE(fClient->Active());
}

// Sign mode with no key or certificate set must fail with this message before any socket is
// opened.
TEST_F(ClientConnect, SecuredModeWithoutKeysFailsBeforeConnecting) {
  fClient->SetSecurityMode(uaSSign);
  fClient->SetSecurityPolicy(uaSPBasic256Sha256);
  try {
    fClient->SetActive(true);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OPC UA security: public or private key not defined");
  }
  // No "connecting URL=" line in the log shows the refusal came before the connect step.
  for (const LogLine& l : Log()) EXPECT_EQ(l.text.find("connecting URL="), std::string::npos);
  EXPECT_FALSE(fClient->Active());
}

// In session-less mode only the secure channel opens, so SessionData stays null. Services that
// need no session, such as FindServers, still work.
TEST_F(ClientConnect, SessionLessConnectOpensOnlyTheChannel) {
  fClient->SetSessionLess(true);
  fClient->SetKeepAlive(200);
  fClient->SetActive(true);
  ASSERT_TRUE(fClient->Active());
  EXPECT_EQ(fClient->SessionData(), nullptr);
  uaFindServers find(fClient.get());
  find.Request->EndpointUrl = fClient->Url();
  find.RunSync();
  ASSERT_TRUE(find.Response);
  ASSERT_FALSE(find.Response->Servers.empty());
  // The demo server reports this application URI.
  EXPECT_EQ(find.Response->Servers[0]->ApplicationUri, "urn:varo:demo-server");
  fClient->SetActive(false);
  EXPECT_FALSE(fClient->Active());
}

TEST_F(ClientConnect, SecuredConnectChecksTheServerAndAsksForTrust) {
  const test::TestIdentity& id = test::ClientIdentity(2048);
  fClient->SetPrivateKey(id.keyPem);
  fClient->SetPublicKey(id.certDer);
  fClient->SetSecurityMode(uaSSignAndEncrypt);
  fClient->SetSecurityPolicy(uaSPBasic256Sha256);
  ByteArray offered;
  // The handler keeps the certificate it was shown and refuses it.
  fClient->OnTrustCertificate = [&](TVaroUAClient&, const ByteArray& cert) {
    offered = cert;
    return false;
  };
  // Not trusted: the connect ends quietly.
  fClient->SetActive(true);
  // A refused certificate ends the connect without an exception. The client is simply not active.
  EXPECT_FALSE(fClient->Active());
  EXPECT_FALSE(offered.empty());

  // Trusting the certificate, with a user login, makes the same client connect over a
  // SignAndEncrypt channel.
  fClient->OnTrustCertificate = [&](TVaroUAClient&, const ByteArray&) { return true; };
  fClient->UserLogin().SetUser("demo", "demo-password");
  fClient->SetActive(true);
  ASSERT_TRUE(fClient->Active());
  EXPECT_EQ(fClient->Stack().TcpChannel().SecurityMode(), uaSSignAndEncrypt);
  ASSERT_TRUE(fClient->SessionData());
  // The certificate in the CreateSession response equals the one offered for trust earlier.
  EXPECT_EQ(fClient->SessionData()->ServerCertificate, offered);
  uaRead r(fClient.get());
  r.Request->NodesToRead_Setlength(1);
  // On the demo server this namespace-1 node reads 42. The read checks that the secured channel
  // carries requests both ways.
  r.Request->NodesToRead[0]->NodeId = std::make_unique<uaNodeId>("Demo.ReadOnly.Int32", 1);
  r.Request->NodesToRead[0]->AttributeId = 13;
  r.Run();
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->Results[0]->Value->Get<int32_t>(), 42);
  fClient->SetActive(false);
}

// Every policy in both secured modes: channel, server signature of CreateSession, client
// signature and encrypted password.
class ClientSecured : public ClientConnect,
                      public ::testing::WithParamInterface<std::pair<TuaSecureMode, TuaSecurePolicy>> {};

// Connects with each mode and policy pair below, logging in as the demo user. It then checks that
// the channel runs the requested policy and that a read returns 42.
TEST_P(ClientSecured, ConnectsReadsAndDisconnects) {
  const test::TestIdentity& id = test::ClientIdentity(2048);
  fClient->SetPrivateKey(id.keyPem);
  fClient->SetPublicKey(id.certDer);
  fClient->SetSecurityMode(GetParam().first);
  fClient->SetSecurityPolicy(GetParam().second);
  fClient->UserLogin().SetUser("demo", "demo-password");
  fClient->SetActive(true);
  ASSERT_TRUE(fClient->Active());
  EXPECT_EQ(fClient->Stack().TcpChannel().SecurityPolicy(), GetParam().second);
  uaRead r(fClient.get());
  r.Request->NodesToRead_Setlength(1);
  r.Request->NodesToRead[0]->NodeId = std::make_unique<uaNodeId>("Demo.ReadOnly.Int32", 1);
  r.Request->NodesToRead[0]->AttributeId = 13;
  r.Run();
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->Results[0]->Value->Get<int32_t>(), 42);
  fClient->SetActive(false);
}

// Ten cases: each of the five policies in both Sign and SignAndEncrypt mode.
INSTANTIATE_TEST_SUITE_P(EveryPolicy, ClientSecured,
                         ::testing::Values(std::pair{uaSSign, uaSPBasic128Rsa15},
                                           std::pair{uaSSignAndEncrypt, uaSPBasic128Rsa15},
                                           std::pair{uaSSign, uaSPBasic256},
                                           std::pair{uaSSignAndEncrypt, uaSPBasic256},
                                           std::pair{uaSSign, uaSPBasic256Sha256},
                                           std::pair{uaSSignAndEncrypt, uaSPBasic256Sha256},
                                           std::pair{uaSSign, uaSPAes128_Sha256_RsaOaep},
                                           std::pair{uaSSignAndEncrypt, uaSPAes128_Sha256_RsaOaep},
                                           std::pair{uaSSign, uaSPAes256_Sha256_RsaPss},
                                           std::pair{uaSSignAndEncrypt, uaSPAes256_Sha256_RsaPss}));

// What the provider below did: whether it refused a token's keys, and how often it signed or
// encrypted an outgoing chunk since then.
struct KeyRefusal {
  // refuse makes InitSymmetricSign throw while set. refused records that it did. sendsAfter counts
  // outgoing signs and encryptions after that and must stay 0. The fields are atomic because the
  // client's threads write them while the test reads them.
  std::atomic<bool> refuse{true};
  std::atomic<bool> refused{false};
  std::atomic<int> sendsAfter{0};
};

// The same text is thrown by the provider and then searched for in the message of the failed
// connect.
constexpr const char* kRefusedKey = "the signing key of the token was refused";

// The native provider, except that while refuse is set it refuses the signing key of a new
// token, as a provider does whose key activation fails. A real server gives no answer that
// makes our own key activation fail, and the relay cannot rewrite the encrypted answer to the
// secured OpenSecureChannel.
class KeyRefusingProvider : public TSecurityNative {
 public:
  // Wraps the native provider's own sym() in Sym and installs the wrapper as fsym. fRefusal is
  // declared before fSym, so it is already set when fSym binds *fRefusal.
  explicit KeyRefusingProvider(std::shared_ptr<KeyRefusal> aRefusal)
      : fRefusal(std::move(aRefusal)), fSym(sym(), *fRefusal) {
    fsym = &fSym;
  }
  // Every copy made through Create shares the same KeyRefusal, so all of them report into the
  // counters the test reads.
  std::unique_ptr<uaMessageSecurityImpl> Create() const override {
    return std::make_unique<KeyRefusingProvider>(fRefusal);
  }

 private:
  // Forwards every call to the inner object. Only InitSymmetricSign can refuse, and only outgoing
  // work (signing and encrypting) is counted. Decrypting and verifying handle incoming data and
  // pass through unchanged.
  class Sym : public uaMessageSecuritySym {
   public:
    Sym(uaMessageSecuritySym& aInner, KeyRefusal& aRefusal) : fInner(aInner), fRefusal(aRefusal) {}
    void InitSymmetricSign(THashAlgorithm hash, ByteSpan key) override {
      if (fRefusal.refuse) {
        fRefusal.refused = true;
        throw EuaSecurityError(kRefusedKey);
      }
      fInner.InitSymmetricSign(hash, key);
    }
    // Any outgoing signature after a refusal would mean a message left on a channel without keys.
    ByteArray SymmetricSign(ByteSpan data, size_t offset, size_t length) override {
      if (fRefusal.refused) ++fRefusal.sendsAfter;
      return fInner.SymmetricSign(data, offset, length);
    }
    void InitEncryptSymm(TSymmAlgorithm algorithm, ByteSpan key, ByteSpan iv) override {
      fInner.InitEncryptSymm(algorithm, key, iv);
    }
    // The same count for outgoing encryption in SignAndEncrypt mode.
    void encryptSymm(ByteSpan input, size_t offset, std::span<uint8_t> output, size_t length) override {
      if (fRefusal.refused) ++fRefusal.sendsAfter;
      fInner.encryptSymm(input, offset, output, length);
    }
    void InitDecryptSymm(TSymmAlgorithm algorithm, ByteSpan key, ByteSpan iv) override {
      fInner.InitDecryptSymm(algorithm, key, iv);
    }
    void DecryptSymm(ByteSpan input, size_t offset, std::span<uint8_t> output, size_t length) override {
      fInner.DecryptSymm(input, offset, output, length);
    }
    void InitSymmetricVerify(THashAlgorithm hash, ByteSpan key) override {
      fInner.InitSymmetricVerify(hash, key);
    }
    bool SymmetricVerify(ByteSpan data, size_t offset, size_t length, ByteSpan signature) override {
      return fInner.SymmetricVerify(data, offset, length, signature);
    }

   private:
    uaMessageSecuritySym& fInner;
    KeyRefusal& fRefusal;
  };

  // Shared with the test and with every copy of the provider. It outlives fSym's reference to it
  // for as long as this provider lives.
  std::shared_ptr<KeyRefusal> fRefusal;
  Sym fSym;
};

class ClientKeyRefused : public ClientConnect,
                         public ::testing::WithParamInterface<std::pair<TuaSecureMode, TuaSecurePolicy>> {};

// The secured channel opens with Good, but its keys cannot be put in place: the connect ends
// with that reason, and nothing more (no GetEndpoints, CreateSession or close) goes out on a
// channel that has no keys. The client connects again once the keys are taken.
TEST_P(ClientKeyRefused, FirstOpenEndsTheConnectAndSendsNothingMore) {
  const test::SavedSlot slot(uaSNative);
  auto refusal = std::make_shared<KeyRefusal>();
  // Every provider this slot now creates shares the same refusal, so the test can switch refusing
  // off later for the same client.
  SecurityLibClasses::Register(uaSNative,
                               [refusal] { return std::make_unique<KeyRefusingProvider>(refusal); });
  const test::TestIdentity& id = test::ClientIdentity(2048);
  fClient->SetSecurityLib(uaSNative);
  fClient->SetPrivateKey(id.keyPem);
  fClient->SetPublicKey(id.certDer);
  fClient->SetSecurityMode(GetParam().first);
  fClient->SetSecurityPolicy(GetParam().second);
  try {
    fClient->SetActive(true);
    FAIL() << "connected with keys that were refused";
  } catch (const uaConnectionException& e) {
    // The connect error must carry the provider's own reason, not a generic failure.
    EXPECT_NE(std::string(e.what()).find(kRefusedKey), std::string::npos) << e.what();
  }
  EXPECT_TRUE(refusal->refused);
  EXPECT_FALSE(fClient->Active());
  EXPECT_EQ(refusal->sendsAfter, 0);
  // Neither a CreateSession nor a CloseSecureChannel request may be logged for the channel without
  // keys.
  for (const LogLine& l : Log()) {
    EXPECT_NE(l.objNo, uaCreateSessionRequest::kObjNo);
    EXPECT_NE(l.objNo, uaCloseSecureChannelRequest::kObjNo);
  }

  // With refusing off, the same client must connect and read normally.
  refusal->refuse = false;
  fClient->SetActive(true);
  ASSERT_TRUE(fClient->Active());
  test::ReadServerState(*fClient);
  fClient->SetActive(false);
}

// One Sign case and one SignAndEncrypt case, each with a different policy.
INSTANTIATE_TEST_SUITE_P(BothModes, ClientKeyRefused,
                         ::testing::Values(std::pair{uaSSign, uaSPBasic256Sha256},
                                           std::pair{uaSSignAndEncrypt, uaSPAes128_Sha256_RsaOaep}));

// Passes the bytes of every connection to the IPv6 loopback address on to a port of
// 127.0.0.1, where the demo server listens.
class IPv6Relay {
 public:
  // The address leaves the port 0, so the system picks a free port on ::1, which getsockname reads
  // back. A missing IPv6 socket or loopback throws, and the test skips on that.
  explicit IPv6Relay(uint16_t aUpstreamPort) : fUpstreamPort(aUpstreamPort) {
    fListen = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fListen < 0) throw std::runtime_error("no IPv6 socket");
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(fListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fListen, 4) != 0) {
      ::close(fListen);
      throw std::runtime_error("no IPv6 loopback");
    }
    socklen_t len = sizeof a;
    ::getsockname(fListen, reinterpret_cast<sockaddr*>(&a), &len);
    fPort = ntohs(a.sin6_port);
    // The accept thread starts last, once fPort and the listening socket are ready.
    fAcceptThread = std::thread([this] { AcceptLoop(); });
  }
  // fStop makes both loops end within one 100 ms poll. The accept thread is joined first, so
  // fConnections no longer grows while its threads are joined.
  ~IPv6Relay() {
    fStop = true;
    fAcceptThread.join();
    for (std::thread& t : fConnections) t.join();
    ::close(fListen);
  }
  IPv6Relay(const IPv6Relay&) = delete;
  IPv6Relay& operator=(const IPv6Relay&) = delete;

  uint16_t Port() const { return fPort; }

 private:
  // The 100 ms poll timeout lets the loop see fStop even when no client connects.
  void AcceptLoop() {
    while (!fStop) {
      pollfd p{fListen, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int down = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (down < 0) continue;
      const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(fUpstreamPort);
      if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (up >= 0) ::close(up);
        ::close(down);
        continue;
      }
      // Each connection pair gets its own pump thread, which owns and closes both sockets.
      fConnections.emplace_back([this, down, up] { Pump(down, up); });
    }
  }
  // Copies both ways until one side closes or the relay stops.
  void Pump(int aDown, int aUp) {
    char buf[16384];
    bool open = true;
    while (open && !fStop) {
      pollfd p[2] = {{aDown, POLLIN, 0}, {aUp, POLLIN, 0}};
      // A timeout or an error only loops back to check fStop again.
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        // Reads whichever side is ready and writes to the other one: index i goes to 1 - i. A
        // closed side (recv 0), an error or a short send ends the pump. MSG_NOSIGNAL turns a write
        // to a closed peer into an error instead of SIGPIPE.
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        open = n > 0 && ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    ::close(aDown);
    ::close(aUp);
  }

  uint16_t fUpstreamPort;
  uint16_t fPort = 0;
  int fListen = -1;
  std::atomic<bool> fStop{false};
  std::thread fAcceptThread;
  std::vector<std::thread> fConnections;  // only the accept thread adds, before the join
};

// A URL with a zoned IPv6 address ("%25" and the interface): the host goes back into the
// endpoint URL the client connects to, and must still parse there. The zone is the index of
// lo: the resolver takes an interface name only for link-local addresses, which lo lacks.
TEST(ClientConnectUrl, ZonedIPv6AddressConnects) {
  VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
  // if_nametoindex returns 0 when there is no interface named lo.
  const unsigned lo = if_nametoindex("lo");
  if (lo == 0) GTEST_SKIP() << "no interface lo";
  std::unique_ptr<IPv6Relay> relay;
  try {
    relay = std::make_unique<IPv6Relay>(DemoServer::Shared().Port());
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  const std::string url = "opc.tcp://[::1%25" + std::to_string(lo) + "]:" + std::to_string(relay->Port());
  TVaroUAClient c;
  c.SetUrl(url);
  c.SetActive(true);
  ASSERT_TRUE(c.Active());
  ASSERT_TRUE(c.Endpoint());
  // The endpoint URL the client used must begin with the whole given URL, zone included, which
  // shows the zoned host survived into it.
  EXPECT_EQ(c.Endpoint()->EndpointUrl.rfind(url, 0), 0u) << c.Endpoint()->EndpointUrl;
  uaRead r(&c);
  r.Request->NodesToRead_Setlength(1);
  r.Request->NodesToRead[0]->NodeId = std::make_unique<uaNodeId>("Demo.ReadOnly.Int32", 1);
  r.Request->NodesToRead[0]->AttributeId = 13;
  r.Run();
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->Results[0]->Value->Get<int32_t>(), 42);
  c.SetActive(false);
}

TEST(ClientConnectUrl, UrlWithoutTheOpcTcpSchemeIsRefusedBeforeAnyConnection) {
  for (const char* url : {"http://127.0.0.1:4840", "OPC.TCP://127.0.0.1:4840", ""}) {
    // A new client for each URL, so no state from an earlier refusal carries over.
    TVaroUAClient c;
    c.SetUrl(url);
    try {
      c.SetActive(true);
      FAIL() << url;
    } catch (const uaConnectionException& e) {
      EXPECT_STREQ(e.what(), "wrong endpoint URL for OPC UA server");
    }
    EXPECT_FALSE(c.Active());
  }
}

}  // namespace
}  // namespace varo::ua
