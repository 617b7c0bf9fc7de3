// SPDX-License-Identifier: MPL-2.0
// The PKI folder store: the own certificate made once (modes 0600/0700, a key that does not
// fit refused), the trust decisions on server certificates (trusted, rejected, changed,
// unknown), the certificate summary with its warnings, and the store wired to a client
// against a demo server that accepts trusted client certificates only.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/strings.h"
#include "support/demo_server.h"
#include "support/test_files.h"
#include "ua/client/pki_store.h"
#include "ua/client/ua_client.h"
#include "ua/security/cert_maker.h"
#include "ua/security/native_provider.h"
#include "ua/security/rsa_keygen.h"
#include "ua/security/x509.h"

namespace varo::ua {
namespace {

namespace fs = std::filesystem;
using test::DemoServer;
using test::DemoServerOptions;
using test::RunShell;
using test::ShellQuote;
using test::TempDir;

struct MadeCert {
  ByteArray der;
  ByteArray keyPem;
  std::string pemPath;
};

// A self-signed certificate made with the openssl command line.
MadeCert OpensslCert(const TempDir& aDir, const std::string& aName, const std::string& aSubject,
                     const std::string& aSan, int aBits = 2048, int aDays = 30) {
  const std::string key = aDir.Path(aName + ".key").string();
  const std::string pem = aDir.Path(aName + ".pem").string();
  RunShell("openssl req -x509 -newkey rsa:" + IntToStr(aBits) + " -nodes -sha256 -keyout " + ShellQuote(key) +
           " -out " + ShellQuote(pem) + " -days " + IntToStr(aDays) + " -subj " + ShellQuote(aSubject) +
           " -addext " + ShellQuote("subjectAltName=" + aSan));
  RunShell("openssl x509 -in " + ShellQuote(pem) + " -outform DER -out " + aDir.Quoted(aName + ".der"));
  return {aDir.Bytes(aName + ".der"), aDir.Bytes(aName + ".key"), pem};
}

// The store's certificate maker replaced by the openssl command line, counting its calls and
// keeping the last request.
struct CountingMaker {
  std::shared_ptr<TempDir> dir = std::make_shared<TempDir>("varo-pki-maker");
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<TCertificateRequest> last = std::make_shared<TCertificateRequest>();

  TuaCertificateMaker Maker() const {
    return [dir = dir, calls = calls, last = last](const TCertificateRequest& r) {
      *last = r;
      const std::string name = "own" + IntToStr(++*calls);
      std::string san = "URI:" + r.ApplicationUri;
      for (const std::string& d : r.DnsNames) san += ",DNS:" + d;
      const MadeCert c = OpensslCert(*dir, name, "/CN=" + r.CommonName + "/O=" + r.Organization, san);
      return TMadeCertificate{c.der, std::string(c.keyPem.begin(), c.keyPem.end())};
    };
  }
};

mode_t ModeOf(const std::string& aPath) {
  struct stat st {};
  EXPECT_EQ(::stat(aPath.c_str(), &st), 0) << aPath;
  return st.st_mode & 07777;
}

std::string Sha1Of(ByteSpan aDer) {
  TX509Certificate c;
  c.Load(aDer);
  return c.ThumbprintHEX();
}

void WriteBytes(const std::string& aPath, ByteSpan aBytes) {
  std::ofstream(aPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(aBytes.data()), static_cast<std::streamsize>(aBytes.size()));
}

TEST(PkiStore, OwnCertificateIsMadeOnceAndKeptPrivate) {
  TempDir dir("varo-pki");
  const std::string root = dir.Path("pki").string();
  CountingMaker maker;
  TuaPkiStore store(root, maker.Maker());
  const TuaOwnCertificate own = store.OwnCertificate();
  ASSERT_EQ(*maker.calls, 1);
  const std::string host = TuaPkiStore::HostName();
  EXPECT_EQ(maker.last->CommonName, "Varo UA Explorer");
  EXPECT_EQ(maker.last->Organization, host);
  EXPECT_EQ(maker.last->DomainComponent, host);
  EXPECT_EQ(maker.last->DnsNames, std::vector<std::string>{host});
  EXPECT_EQ(own.ApplicationUri, "urn:" + host + ":Varo:UAExplorer");
  EXPECT_EQ(own.CertificatePath, root + "/own/certs/varo_ua_explorer.der");
  EXPECT_EQ(own.PrivateKeyPath, root + "/own/private/varo_ua_explorer.pem");
  EXPECT_EQ(test::ReadFileBytes(own.CertificatePath), own.CertificateDer);
  EXPECT_EQ(test::ReadFileBytes(own.PrivateKeyPath), own.PrivateKeyPem);
  EXPECT_EQ(ModeOf(own.PrivateKeyPath), 0600u);
  EXPECT_EQ(ModeOf(root + "/own/private"), 0700u);
  // No temporary file of the atomic writes is left behind.
  for (const char* sub : {"/own/certs", "/own/private"})
    for (const auto& e : fs::directory_iterator(root + sub))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  // Later uses, also by another store object on the folder (another process), read it.
  EXPECT_EQ(store.OwnCertificate().CertificateDer, own.CertificateDer);
  EXPECT_EQ(TuaPkiStore(root, maker.Maker()).OwnCertificate().PrivateKeyPem, own.PrivateKeyPem);
  EXPECT_EQ(*maker.calls, 1);

  // A private folder opened up by someone is closed again.
  ::chmod((root + "/own/private").c_str(), 0755);
  store.OwnCertificate();
  EXPECT_EQ(ModeOf(root + "/own/private"), 0700u);

  // A key that does not belong to the certificate is refused and left alone.
  TempDir other("varo-pki-other");
  const MadeCert stranger = OpensslCert(other, "stranger", "/CN=Stranger", "URI:urn:stranger");
  WriteBytes(own.PrivateKeyPath, stranger.keyPem);
  try {
    store.OwnCertificate();
    ADD_FAILURE() << "a foreign key was taken";
  } catch (const EVaroError& e) {
    EXPECT_NE(std::string(e.what()).find("does not belong to the certificate"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(test::ReadFileBytes(own.PrivateKeyPath), stranger.keyPem);
  EXPECT_EQ(*maker.calls, 1);

  // Without its key the certificate is useless: both are made anew.
  fs::remove(own.PrivateKeyPath);
  const TuaOwnCertificate again = store.OwnCertificate();
  EXPECT_EQ(*maker.calls, 2);
  EXPECT_NE(again.CertificateDer, own.CertificateDer);
  EXPECT_EQ(ModeOf(again.PrivateKeyPath), 0600u);

  // An expired certificate is replaced.
  TCertificateRequest request = TuaPkiStore::OwnCertificateRequest(host);
  request.ValidDays = 1;
  const TRsaKeyMaterial key = GenerateRsaKey(1024);
  const TMadeCertificate expired = MakeSelfSignedCertificate(request, key, NowUtc() - 3);
  WriteBytes(again.CertificatePath, expired.CertificateDer);
  WriteBytes(again.PrivateKeyPath, ByteArray(expired.PrivateKeyPem.begin(), expired.PrivateKeyPem.end()));
  const TuaOwnCertificate renewed = store.OwnCertificate();
  EXPECT_EQ(*maker.calls, 3);
  EXPECT_NE(renewed.CertificateDer, expired.CertificateDer);
  EXPECT_EQ(test::ReadFileBytes(renewed.CertificatePath), renewed.CertificateDer);
}

TEST(PkiStore, DefaultRootFollowsTheConfigFolder) {
  const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
  const char* oldHome = std::getenv("HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "", savedHome = oldHome ? oldHome : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(TuaPkiStore::DefaultRoot(), "/cfg/varo-ua-explorer/pki");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(TuaPkiStore::DefaultRoot(), "/home/u/.config/varo-ua-explorer/pki");
  // A relative XDG_CONFIG_HOME is invalid and ignored.
  ::setenv("XDG_CONFIG_HOME", "cfg", 1);
  EXPECT_EQ(TuaPkiStore::DefaultRoot(), "/home/u/.config/varo-ua-explorer/pki");
  if (oldXdg)
    ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  if (oldHome)
    ::setenv("HOME", savedHome.c_str(), 1);
  else
    ::unsetenv("HOME");
}

class PkiTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new TempDir("varo-pki-certs");
    serverA =
        new MadeCert(OpensslCert(*certs, "a", "/CN=Server A/O=Plant", "URI:urn:plant:server,DNS:plant1"));
    // The same application with a new certificate.
    serverA2 =
        new MadeCert(OpensslCert(*certs, "a2", "/CN=Server A/O=Plant", "URI:urn:plant:server,DNS:plant1"));
    serverB =
        new MadeCert(OpensslCert(*certs, "b", "/CN=Server B/O=Plant", "URI:urn:plant:other,DNS:plant2"));
  }
  static void TearDownTestSuite() {
    delete serverA;
    delete serverA2;
    delete serverB;
    delete certs;
  }
  TempDir dir{"varo-pki-trust"};
  TuaPkiStore store{dir.Path("pki").string()};
  static inline TempDir* certs = nullptr;
  static inline MadeCert* serverA = nullptr;
  static inline MadeCert* serverA2 = nullptr;
  static inline MadeCert* serverB = nullptr;
};

constexpr const char* kUrl1 = "opc.tcp://plant1:4840";
constexpr const char* kUrl2 = "opc.tcp://plant2:4840";

TEST_F(PkiTrust, DecisionsAndAChangedCertificate) {
  const ByteArray& a = serverA->der;
  const ByteArray& a2 = serverA2->der;
  const ByteArray& b = serverB->der;
  EXPECT_EQ(store.Check(a, kUrl1), TuaTrustState::Unknown);

  const std::string file = store.TrustAlways(a, kUrl1);
  EXPECT_EQ(fs::path(file).parent_path().string(), store.TrustedFolder());
  EXPECT_EQ(fs::path(file).filename().string(), "Server A [" + Sha1Of(a) + "].der");
  EXPECT_EQ(test::ReadFileBytes(file), a);
  EXPECT_EQ(store.Check(a, kUrl1), TuaTrustState::Trusted);
  // Trust is of the certificate, wherever it is met (host names differ by network).
  EXPECT_EQ(store.Check(a, "opc.tcp://10.0.0.5:4840"), TuaTrustState::Trusted);

  struct Case {
    const char* name;
    const ByteArray* cert;
    const char* url;
    TuaTrustState state;
    bool previousIsA;
  };
  const Case cases[] = {
      // A new certificate of the same application URI, at the same or at another address.
      {"renewed at the trusted URL", &a2, kUrl1, TuaTrustState::Changed, true},
      {"renewed at another URL", &a2, kUrl2, TuaTrustState::Changed, true},
      // Another application at the URL that was trusted: the URL's certificate changed.
      {"another server at the URL", &b, "OPC.TCP://Plant1:4840/", TuaTrustState::Changed, true},
      {"another server elsewhere", &b, kUrl2, TuaTrustState::Unknown, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string previous;
    EXPECT_EQ(store.Check(*c.cert, c.url, previous), c.state);
    EXPECT_EQ(previous, c.previousIsA ? Sha1Of(a) : "");
  }

  // Reject, then change one's mind: a certificate is in one list at a time.
  const std::string rejected = store.Reject(b);
  EXPECT_EQ(fs::path(rejected).parent_path().string(), store.RejectedFolder());
  EXPECT_EQ(store.Check(b, kUrl2), TuaTrustState::Rejected);
  store.TrustAlways(b, kUrl2);
  EXPECT_EQ(store.Check(b, kUrl2), TuaTrustState::Trusted);
  EXPECT_TRUE(store.Rejected().empty());
  store.Reject(b);
  EXPECT_EQ(store.Check(b, kUrl2), TuaTrustState::Rejected);
  EXPECT_EQ(store.Trusted().size(), 1u);

  // Trusting the renewed certificate makes it the URL's; the old one stays trusted.
  store.TrustAlways(a2, kUrl1);
  EXPECT_EQ(store.Check(a2, kUrl1), TuaTrustState::Trusted);
  EXPECT_EQ(store.Check(a, kUrl1), TuaTrustState::Trusted);

  // Removing every trusted certificate of the application leaves nothing to compare with.
  for (const auto& c : store.Trusted()) fs::remove(c.Path);
  EXPECT_EQ(store.Check(a2, kUrl1), TuaTrustState::Unknown);
}

// A certificate trusted for one server does not stand in for another one whose own
// certificate is trusted at its URL: whoever holds the first one's key would get the second
// server's connections, and the passwords encrypted for it.
TEST_F(PkiTrust, ACertificateTrustedForOneServerDoesNotStandInForAnother) {
  const ByteArray& a = serverA->der;
  const ByteArray& b = serverB->der;
  store.TrustAlways(a, kUrl1);
  store.TrustAlways(b, kUrl2);
  struct Case {
    const ByteArray* cert;
    const char* url;
    TuaTrustState state;
    const ByteArray* previous;
  };
  const Case cases[] = {
      {&a, kUrl1, TuaTrustState::Trusted, nullptr},
      {&b, kUrl2, TuaTrustState::Trusted, nullptr},
      {&a, kUrl2, TuaTrustState::Changed, &b},
      {&b, kUrl1, TuaTrustState::Changed, &a},
      // At a URL without a certificate of its own the trust holds.
      {&a, "opc.tcp://10.0.0.5:4840", TuaTrustState::Trusted, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + (c.cert == &a ? " A" : " B"));
    std::string previous;
    EXPECT_EQ(store.Check(*c.cert, c.url, previous), c.state);
    EXPECT_EQ(previous, c.previous ? Sha1Of(*c.previous) : "");
  }
}

TEST_F(PkiTrust, CertificatesCopiedInByHandAndChains) {
  fs::create_directories(store.TrustedFolder());
  // PEM under any name, and files that are no certificates (ignored).
  fs::copy_file(serverA->pemPath, store.TrustedFolder() + "/copied by hand.pem");
  std::ofstream(store.TrustedFolder() + "/notes.txt") << "not a certificate\n";
  std::ofstream(store.TrustedFolder() + "/empty.der");
  EXPECT_EQ(store.Check(serverA->der, kUrl1), TuaTrustState::Trusted);
  EXPECT_EQ(store.Trusted().size(), 1u);
  // A chain is judged by its leaf.
  ByteArray chain = serverB->der;
  chain.insert(chain.end(), serverA->der.begin(), serverA->der.end());
  EXPECT_EQ(store.Check(chain, kUrl2), TuaTrustState::Unknown);
  const std::string file = store.TrustAlways(chain, kUrl2);
  EXPECT_EQ(test::ReadFileBytes(file), serverB->der);
  EXPECT_EQ(store.Check(serverB->der, kUrl2), TuaTrustState::Trusted);
  // Bytes that are no certificate raise.
  EXPECT_ANY_THROW(store.Check(ByteArray{0x30, 0x03, 0x02, 0x01}, kUrl1));
}

// A common name with ".tmp" in it names a certificate file like a temporary one: it is still
// found. A temporary file left by a write cut short is not read.
TEST_F(PkiTrust, TemporaryFilesAreSkippedByTheirPatternOnly) {
  const MadeCert tmpNamed = OpensslCert(*certs, "tmpnamed", "/CN=plant.tmp-01", "URI:urn:plant:tmp,DNS:plant3");
  const std::string file = store.TrustAlways(tmpNamed.der, kUrl1);
  EXPECT_NE(fs::path(file).filename().string().find(".tmp"), std::string::npos);
  EXPECT_EQ(store.Check(tmpNamed.der, kUrl1), TuaTrustState::Trusted);
  ASSERT_EQ(store.Trusted().size(), 1u);

  const std::string leftover = store.TrustedFolder() + "/Server B [x].der.tmp4711_3";
  fs::copy_file(serverB->pemPath, leftover);
  EXPECT_EQ(store.Check(serverB->der, kUrl2), TuaTrustState::Unknown);
  EXPECT_EQ(store.Trusted().size(), 1u);
}

TEST_F(PkiTrust, SummaryAndItsWarnings) {
  const MadeCert weak =
      OpensslCert(*certs, "weak", "/CN=Weak/O=Plant", "URI:urn:plant:weak,IP:127.0.0.1", 1024);
  const TuaCertificateSummary s =
      SummarizeCertificate(serverA->der, kUrl1, "urn:plant:server", uaSPBasic256Sha256);
  EXPECT_EQ(s.Subject, "O=Plant, CN=Server A");  // the reader names the RDNs last first
  EXPECT_EQ(s.Issuer, s.Subject);
  EXPECT_TRUE(s.SelfSigned);
  EXPECT_EQ(s.ApplicationUri, "urn:plant:server");
  EXPECT_EQ(s.DnsNames, std::vector<std::string>{"plant1"});
  EXPECT_EQ(s.KeyBits, 2048u);
  EXPECT_TRUE(s.Warnings.empty()) << Join(s.Warnings, "\n");
  // The thumbprints are those openssl computes.
  const std::string sha1 =
      RunShell("openssl x509 -in " + ShellQuote(serverA->pemPath) + " -noout -fingerprint -sha1");
  const std::string sha256 =
      RunShell("openssl x509 -in " + ShellQuote(serverA->pemPath) + " -noout -fingerprint -sha256");
  EXPECT_NE(ReplaceAll(sha1, ":", "").find(s.Sha1), std::string::npos) << sha1;
  EXPECT_NE(ReplaceAll(sha256, ":", "").find(s.Sha256), std::string::npos) << sha256;
  EXPECT_EQ(s.Sha256.size(), 64u);

  ByteArray tampered = serverA->der;
  tampered[tampered.size() - 5] ^= 0x01;  // inside the signature
  struct Case {
    const char* name;
    const ByteArray* cert;
    std::string url;
    std::string serverUri;
    TuaSecurePolicy policy;
    TDateTime now;
    std::vector<std::string> warnings;  // the start of each warning, in order
  };
  const TDateTime validFrom = s.NotBefore;
  const std::vector<Case> cases = {
      {"host name not in the certificate",
       &serverA->der,
       "opc.tcp://plant9:4840",
       "",
       uaSPNone,
       kNullDateTime,
       {"The host name plant9 of the endpoint is not among the certificate's names."}},
      {"IP address in the certificate",
       &weak.der,
       "opc.tcp://127.0.0.1:4840",
       "urn:plant:weak",
       uaSPNone,
       kNullDateTime,
       {}},
      {"application URI of another server",
       &serverA->der,
       kUrl1,
       "urn:plant:impostor",
       uaSPNone,
       kNullDateTime,
       {"The certificate's application URI urn:plant:server differs from the server's urn:plant:impostor."}},
      {"expired", &serverA->der, kUrl1, "", uaSPNone, validFrom + 400, {"The certificate expired on "}},
      {"not yet valid",
       &serverA->der,
       kUrl1,
       "",
       uaSPNone,
       validFrom - 2,
       {"The certificate is not valid before "}},
      {"key too short for the policy",
       &weak.der,
       "opc.tcp://127.0.0.1:1",
       "",
       uaSPBasic256Sha256,
       kNullDateTime,
       {"The key of 1024 bits is too short for Basic256Sha256 (at least 2048 bits)."}},
      {"key long enough for an older policy",
       &weak.der,
       "opc.tcp://127.0.0.1:1",
       "",
       uaSPBasic256,
       kNullDateTime,
       {}},
      {"self-signature broken",
       &tampered,
       kUrl1,
       "",
       uaSPNone,
       kNullDateTime,
       {"The certificate's self-signature does not verify."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TuaCertificateSummary r = SummarizeCertificate(*c.cert, c.url, c.serverUri, c.policy, c.now);
    ASSERT_EQ(r.Warnings.size(), c.warnings.size()) << Join(r.Warnings, "\n");
    for (size_t i = 0; i < c.warnings.size(); ++i)
      EXPECT_TRUE(StartsWith(r.Warnings[i], c.warnings[i])) << r.Warnings[i];
  }
}

// A trusted server certificate is still held to its validity dates. Within them the client's
// hook takes it without a question; outside them the user is asked, with a first warning that
// it was trusted but is not valid now and the date warning. Trust once and Trust always
// connect and keep it trusted (the next connect asks again), Cancel and Reject fail the
// connect, Reject moving it to the rejected folder.
TEST(PkiStoreHook, ATrustedCertificateIsHeldToItsDates) {
  EXPECT_EQ(TrustStateName(TuaTrustState::OutOfDate), "OutOfDate");
  TCertificateRequest request;
  request.CommonName = "Server A";
  request.Organization = "Plant";
  request.ApplicationUri = "urn:plant:server";
  request.DnsNames = {"plant1"};
  const TRsaKeyMaterial key = GenerateRsaKey(2048);
  const auto made = [&](TDateTime aNotBefore, int aDays) {
    request.ValidDays = aDays;
    return MakeSelfSignedCertificate(request, key, aNotBefore).CertificateDer;
  };
  const struct {
    const char* name;
    ByteArray der;
    const char* dateWarning;  // nullptr: within its dates
  } certificates[] = {
      {"within its dates", made(NowUtc() - 1, 30), nullptr},
      {"expired", made(NowUtc() - 3, 1), "The certificate expired on "},
      {"not yet valid", made(NowUtc() + 3, 30), "The certificate is not valid before "},
  };
  const struct {
    TuaTrustAnswer answer;
    bool connects;
    bool trusted;  // still in trusted/certs afterwards
  } answers[] = {
      {TuaTrustAnswer::TrustOnce, true, true},
      {TuaTrustAnswer::TrustAlways, true, true},
      {TuaTrustAnswer::Cancel, false, true},
      {TuaTrustAnswer::Reject, false, false},
  };
  for (const auto& c : certificates) {
    for (const auto& a : answers) {
      SCOPED_TRACE(std::string(c.name) + ", answer " + IntToStr(static_cast<int>(a.answer)));
      TempDir dir("varo-pki-dates");
      auto store = std::make_shared<TuaPkiStore>(dir.Path("pki").string());
      store->TrustAlways(c.der, kUrl1);
      // The store itself knows nothing of dates.
      EXPECT_EQ(store->Check(c.der, kUrl1), TuaTrustState::Trusted);
      TVaroUAClient client;
      client.SetUrl(kUrl1);
      client.SetSecurityPolicy(uaSPBasic256Sha256);
      client.SetSecurityMode(uaSSign);
      std::vector<TuaCertificateSummary> asked;
      AttachPkiStore(client, store, [&](const TuaCertificateSummary& s) {
        asked.push_back(s);
        return a.answer;
      });
      // The hook the client runs before the secured channel: whether it may go on, or the
      // failure.
      const auto trust = [&](std::string& aFailure) {
        try {
          return client.OnTrustCertificate(client, c.der);
        } catch (const EuaCertificateNotTrusted& e) {
          EXPECT_EQ(e.Summary().State, TuaTrustState::OutOfDate);
          aFailure = e.what();
          return false;
        }
      };
      std::string failure;
      const bool connects = trust(failure);
      if (!c.dateWarning) {
        EXPECT_TRUE(connects) << failure;
        EXPECT_TRUE(asked.empty());
        continue;
      }
      ASSERT_EQ(asked.size(), 1u);
      const TuaCertificateSummary& s = asked[0];
      EXPECT_EQ(s.State, TuaTrustState::OutOfDate);
      ASSERT_EQ(s.Warnings.size(), 2u) << Join(s.Warnings, "\n");
      EXPECT_EQ(s.Warnings[0], "The certificate was trusted, but it is not valid at this time.");
      EXPECT_TRUE(StartsWith(s.Warnings[1], c.dateWarning)) << s.Warnings[1];
      EXPECT_EQ(connects, a.connects);
      if (!a.connects) {
        EXPECT_EQ(failure, "The trusted server certificate is not valid at this time: " + s.Subject +
                               " (SHA-1 " + s.Sha1 + ")");
      }
      EXPECT_EQ(store->Trusted().size(), a.trusted ? 1u : 0u);
      EXPECT_EQ(store->Rejected().size(), a.trusted ? 0u : 1u);
      if (a.trusted) {
        // Still out of date: asked again.
        trust(failure);
        EXPECT_EQ(asked.size(), 2u);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------
// Against a demo server that accepts only the client certificates in its trusted folder.

class TrustedOnlyServer : public ::testing::Test {
 protected:
  static DemoServer& Server() {
    static DemoServer server(DemoServerOptions{.loadCount = 10, .trustedOnly = true});
    return server;
  }
  void SetUp() override {
    VARO_REQUIRE_DEMO_SERVER(Server());
    RegisterNativeSecurityLib();
  }

  std::unique_ptr<TVaroUAClient> Client(TuaSecurePolicy aPolicy, TuaSecureMode aMode) {
    auto c = std::make_unique<TVaroUAClient>();
    c->SetUrl(Server().Url());
    c->SetSecurityPolicy(aPolicy);
    c->SetSecurityMode(aMode);
    c->SetSecurityLib(uaSNative);
    AttachPkiStore(*c, store, [this](const TuaCertificateSummary& s) {
      asked.push_back(s);
      return answer;
    });
    return c;
  }

  // Connects; the failure text, "" on success.
  std::string Connect(TVaroUAClient& aClient) {
    try {
      aClient.SetActive(true);
      return aClient.Active() ? "" : "not active";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  TempDir dir{"varo-pki-client"};
  // The real certificate maker: what the explorer makes on first use.
  std::shared_ptr<TuaPkiStore> store = std::make_shared<TuaPkiStore>(dir.Path("pki").string());
  std::vector<TuaCertificateSummary> asked;
  TuaTrustAnswer answer = TuaTrustAnswer::TrustAlways;
};

TEST_F(TrustedOnlyServer, FirstUseCertificateConnectsOnceTheServerTrustsIt) {
  auto first = Client(uaSPBasic256Sha256, uaSSignAndEncrypt);
  const std::string refused = Connect(*first);
  ASSERT_NE(refused, "") << "the server took an unknown client certificate";
  // The client asked about the server's certificate before the secured channel and stored it.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].State, TuaTrustState::Unknown);
  EXPECT_EQ(asked[0].ApplicationUri, "urn:varo:demo-server");
  EXPECT_TRUE(asked[0].Warnings.empty()) << Join(asked[0].Warnings, "\n");
  EXPECT_EQ(store->Trusted().size(), 1u);
  const TuaOwnCertificate own = store->OwnCertificate();
  EXPECT_EQ(own.ApplicationUri, "urn:" + TuaPkiStore::HostName() + ":Varo:UAExplorer");

  // The server notices its folder change after a while.
  std::string last;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    Server().TrustClientCertificate(own.CertificateDer);
    auto c = Client(uaSPBasic256Sha256, uaSSignAndEncrypt);
    last = Connect(*c);
    if (last.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(last, "");

  // Every policy and mode now connects silently with the same certificate, and the session
  // carries the certificate's application URI (the server checks that they match).
  const TuaSecurePolicy policies[] = {uaSPBasic128Rsa15, uaSPBasic256, uaSPBasic256Sha256,
                                      uaSPAes128_Sha256_RsaOaep, uaSPAes256_Sha256_RsaPss};
  for (TuaSecurePolicy p : policies) {
    for (TuaSecureMode m : {uaSSign, uaSSignAndEncrypt}) {
      SCOPED_TRACE(uaSecurityPolicies::PolicyName(p) + " " + SecureModeToString(m));
      auto c = Client(p, m);
      ASSERT_EQ(Connect(*c), "");
      EXPECT_EQ(c->ReadNodeAttributeAsVariant("ns=1;s=Demo.ReadOnly.Int32", 13).toInt64(), 42);
      c->SetActive(false);
    }
  }
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(test::ReadFileBytes(own.CertificatePath), own.CertificateDer);

  // User name and password over an encrypted channel.
  auto user = Client(uaSPBasic256Sha256, uaSSignAndEncrypt);
  user->UserLogin().SetUser("demo", "demo-password");
  ASSERT_EQ(Connect(*user), "");
  user->SetActive(false);
  auto wrong = Client(uaSPAes256_Sha256_RsaPss, uaSSignAndEncrypt);
  wrong->UserLogin().SetUser("demo", "wrong");
  EXPECT_NE(Connect(*wrong), "");
}

TEST_F(TrustedOnlyServer, TheThreeAnswersAndAChangedServerCertificate) {
  // Trust once: connects (or is refused by the server for the client certificate), stores
  // nothing, asks again next time.
  answer = TuaTrustAnswer::TrustOnce;
  Connect(*Client(uaSPBasic256Sha256, uaSSign));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(store->Trusted().empty());
  // Reject: stored in rejected/certs, the connect fails naming the thumbprint.
  answer = TuaTrustAnswer::Reject;
  std::string failure = Connect(*Client(uaSPBasic256Sha256, uaSSign));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].State, TuaTrustState::Unknown);
  EXPECT_EQ(failure, "The server certificate is not trusted: CN=Varo Demo Server, O=Varo (SHA-1 " +
                         asked[1].Sha1 + ")");
  ASSERT_EQ(store->Rejected().size(), 1u);
  EXPECT_EQ(store->Rejected()[0].Sha1, asked[1].Sha1);
  answer = TuaTrustAnswer::Cancel;
  failure = Connect(*Client(uaSPBasic256Sha256, uaSSign));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].State, TuaTrustState::Rejected);
  EXPECT_TRUE(StartsWith(failure, "The server certificate was rejected: ")) << failure;

  // Another certificate trusted before for this server's application URI: a changed one is
  // never accepted silently.
  TempDir other("varo-pki-old-server");
  const MadeCert old =
      OpensslCert(other, "old", "/CN=Varo Demo Server/O=Varo", "URI:urn:varo:demo-server,IP:127.0.0.1");
  fs::remove_all(store->RejectedFolder());
  store->TrustAlways(old.der, Server().Url());
  failure = Connect(*Client(uaSPBasic256Sha256, uaSSign));
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3].State, TuaTrustState::Changed);
  EXPECT_EQ(asked[3].PreviousSha1, Sha1Of(old.der));
  ASSERT_FALSE(asked[3].Warnings.empty());
  EXPECT_TRUE(
      StartsWith(asked[3].Warnings[0], "The certificate differs from the one trusted for this server before"))
      << asked[3].Warnings[0];
  EXPECT_TRUE(StartsWith(failure, "The server certificate changed since it was trusted: ")) << failure;
}

// Without security the certificate the password is encrypted with came over the unsecured
// channel, where anyone could have put their own: the password goes out only once that
// certificate is trusted. Without a password nothing is asked.
TEST_F(TrustedOnlyServer, APasswordWithoutSecurityGoesOnlyToATrustedCertificate) {
  auto anonymous = Client(uaSPNone, uaSNone);
  ASSERT_EQ(Connect(*anonymous), "");
  anonymous->SetActive(false);
  EXPECT_TRUE(asked.empty());

  const struct {
    TuaTrustAnswer answer;
    bool connects;
    size_t asked;  // questions so far
  } cases[] = {{TuaTrustAnswer::Cancel, false, 1},
               {TuaTrustAnswer::TrustAlways, true, 2},
               {TuaTrustAnswer::Cancel, true, 2}};  // trusted now: not asked
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    answer = c.answer;
    auto user = Client(uaSPNone, uaSNone);
    user->UserLogin().SetUser("demo", "demo-password");
    const std::string failure = Connect(*user);
    if (c.connects) {
      EXPECT_EQ(failure, "");
    } else {
      EXPECT_TRUE(StartsWith(failure, "The server certificate is not trusted: ")) << failure;
      EXPECT_FALSE(user->Active());
    }
    ASSERT_EQ(asked.size(), c.asked);
    EXPECT_EQ(asked.back().ApplicationUri, "urn:varo:demo-server");
    ASSERT_FALSE(asked.back().Warnings.empty());
    EXPECT_TRUE(StartsWith(asked.back().Warnings[0], "The connection has no security"))
        << asked.back().Warnings[0];
    user->SetActive(false);
  }
}

}  // namespace
}  // namespace varo::ua
