// SPDX-License-Identifier: MPL-2.0
#include "ua/security/cert_maker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/datetime.h"
#include "platform/error.h"
#include "support/test_files.h"
#include "support/test_support.h"
#include "ua/security/hash.h"
#include "ua/security/pem.h"
#include "ua/security/rsa.h"
#include "ua/security/x509.h"

namespace varo::ua {
namespace {

using test::RunShell;

TCertificateRequest ExplorerRequest() {
  TCertificateRequest r;
  r.CommonName = "Varo UA Explorer";
  r.Organization = "plant-pc7";
  r.DomainComponent = "plant-pc7";
  r.ApplicationUri = "urn:plant-pc7:Varo:UAExplorer";
  r.DnsNames = {"plant-pc7"};
  return r;
}

// "AB:CD:..." as openssl prints key identifiers and serial numbers.
std::string ColonHex(ByteSpan bytes) {
  const std::string hex = DerHex(bytes);
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

// One certificate made the way the explorer makes it on first use, written out for openssl.
class MadeCertificate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    before_ = NowUtc();
    made_ = std::make_unique<TMadeCertificate>(MakeSelfSignedCertificate(ExplorerRequest()));
    after_ = NowUtc();
    dir_ = std::make_unique<test::TempDir>("varo_certmaker");
    test::WriteFileBytes(dir_->Path("cert.der"), made_->CertificateDer);
    test::WriteFileBytes(dir_->Path("key.pem"), ToBytes(made_->PrivateKeyPem));
    RunShell("openssl x509 -inform DER -in " + Q("cert.der") + " -out " + Q("cert.pem"));
  }
  static void TearDownTestSuite() {
    dir_.reset();
    made_.reset();
  }
  static std::string Q(const char* name) { return dir_->Quoted(name); }
  static std::string OpensslText() {
    return RunShell("openssl x509 -inform DER -text -noout -in " + Q("cert.der"));
  }

  static inline std::unique_ptr<TMadeCertificate> made_;
  static inline std::unique_ptr<test::TempDir> dir_;
  static inline TDateTime before_ = 0, after_ = 0;
};

TEST_F(MadeCertificate, OpensslShowsEveryField) {
  const std::string text = OpensslText();
  TX509Certificate cert;
  cert.Load(made_->CertificateDer);
  const ByteArray keyId = Sha1(cert.Certificate().fSubjectPublicKeyInfo.subjectPublicKey.getValue());
  const std::string expected[] = {
      "Version: 3 (0x2)",
      "Signature Algorithm: sha256WithRSAEncryption",
      "Issuer: DC = plant-pc7, O = plant-pc7, CN = Varo UA Explorer\n",
      "Subject: DC = plant-pc7, O = plant-pc7, CN = Varo UA Explorer\n",
      "Public Key Algorithm: rsaEncryption",
      "Public-Key: (2048 bit)",
      "Exponent: 65537 (0x10001)",
      "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
      "X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, Key Encipherment, "
      "Data "
      "Encipherment\n",
      "X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web Client "
      "Authentication\n",
      "X509v3 Subject Alternative Name: \n                URI:urn:plant-pc7:Varo:UAExplorer, DNS:plant-pc7\n",
      "X509v3 Subject Key Identifier: \n                " + ColonHex(keyId) + "\n",
      "X509v3 Authority Key Identifier: \n",
      ColonHex(keyId),
      "DirName:/DC=plant-pc7/O=plant-pc7/CN=Varo UA Explorer",
  };
  for (const std::string& field : expected)
    EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
  // Exactly the six extensions (their lines are indented below the "X509v3 extensions:" line).
  size_t extensions = 0;
  const std::string extensionLine = "\n            X509v3 ";
  for (size_t pos = 0; (pos = text.find(extensionLine, pos)) != std::string::npos; ++pos) ++extensions;
  EXPECT_EQ(extensions, 6u) << text;

  // The serial number: 16 random bytes, positive, also named in the authority key identifier.
  const ByteArray& serial = cert.Certificate().fSerialNumber.getValue();
  EXPECT_FALSE(cert.Certificate().fSerialNumber.IsNegative());
  EXPECT_GE(serial.size(), 15u);
  EXPECT_LE(serial.size(), 16u);
  EXPECT_NE(text.find("serial:" + ColonHex(serial)), std::string::npos) << text;
}

TEST_F(MadeCertificate, OpensslVerifiesItAsItsOwnTrustAnchor) {
  // -x509_strict adds the RFC 5280 checks; -check_ss_sig checks the self-signature too.
  EXPECT_EQ(RunShell("openssl verify -x509_strict -check_ss_sig -CAfile " + Q("cert.pem") + " " +
                     Q("cert.pem") + " 2>&1"),
            dir_->Path("cert.pem").string() + ": OK\n");
  for (const char* purpose : {"sslclient", "sslserver"}) {
    SCOPED_TRACE(purpose);
    EXPECT_EQ(RunShell("openssl verify -purpose " + std::string(purpose) + " -CAfile " + Q("cert.pem") + " " +
                       Q("cert.pem") + " 2>&1"),
              dir_->Path("cert.pem").string() + ": OK\n");
  }
}

TEST_F(MadeCertificate, ValidFromNowForFiveYears) {
  TX509Certificate cert;
  cert.Load(made_->CertificateDer);
  const TDateTime notBefore = cert.Certificate().NotBefore();
  const TDateTime notAfter = cert.Certificate().NotAfter();
  // Whole seconds: the start may lie up to one second before the call.
  EXPECT_GE(notBefore, before_ - 1.0 / 86400);
  EXPECT_LE(notBefore, after_);
  EXPECT_EQ(DateTimeToUnixMs(notAfter) - DateTimeToUnixMs(notBefore), int64_t{5 * 365 + 1} * 86400000);
  // openssl agrees: still valid in 5 * 365 days, no longer in 5 * 365 + 2.
  RunShell("openssl x509 -inform DER -noout -in " + Q("cert.der") + " -checkend " +
           std::to_string(5 * 365 * 86400));
  EXPECT_THROW(RunShell("openssl x509 -inform DER -noout -in " + Q("cert.der") + " -checkend " +
                        std::to_string((5 * 365 + 2) * 86400)),
               std::runtime_error);
}

TEST_F(MadeCertificate, PrivateKeyMatchesTheCertificate) {
  EXPECT_EQ(RunShell("openssl rsa -check -noout -in " + Q("key.pem")), "RSA key ok\n");
  const std::string keyModulus = RunShell("openssl rsa -modulus -noout -in " + Q("key.pem"));
  EXPECT_EQ(keyModulus.rfind("Modulus=", 0), 0u);
  EXPECT_EQ(keyModulus, RunShell("openssl x509 -modulus -noout -in " + Q("cert.pem")));
  EXPECT_NE(made_->PrivateKeyPem.find("-----BEGIN RSA PRIVATE KEY-----\n"), std::string::npos);

  // Our reader: the key's public half is the certificate's, and a signature made with the key
  // verifies with the certificate's key, both ways between our RSA and openssl.
  TX509Certificate cert;
  cert.Load(made_->CertificateDer);
  const TRSAPublicKey certKey = cert.PublicKey();
  const TRSAPrivateKey key = LoadPrivateKeyPem(made_->PrivateKeyPem);
  EXPECT_EQ(key.n, certKey.n);
  EXPECT_EQ(key.e, certKey.e);
  const TRsaPrivateKey signer =
      TRsaPrivateKey::FromCrt(key.n, key.e, key.d, key.p, key.q, key.dp, key.dq, key.qinv);
  const TRsaPublicKey verifier(certKey.n, certKey.e);
  const ByteArray msg = ToBytes("OpenSecureChannel");
  const ByteArray sig = RSASignPKCS1v15(signer, msg, TRSAHashType::rsahfSHA256);
  EXPECT_TRUE(RSAVerifyPKCS1v15(verifier, msg, sig, TRSAHashType::rsahfSHA256));

  test::WriteFileBytes(dir_->Path("msg"), msg);
  test::WriteFileBytes(dir_->Path("msg.sig"), sig);
  RunShell("openssl x509 -pubkey -noout -in " + Q("cert.pem") + " > " + Q("pub.pem"));
  EXPECT_EQ(RunShell("openssl dgst -sha256 -verify " + Q("pub.pem") + " -signature " + Q("msg.sig") + " " +
                     Q("msg")),
            "Verified OK\n");
  RunShell("openssl dgst -sha256 -sign " + Q("key.pem") + " -out " + Q("ossl.sig") + " " + Q("msg"));
  EXPECT_TRUE(RSAVerifyPKCS1v15(verifier, msg, dir_->Bytes("ossl.sig"), TRSAHashType::rsahfSHA256));
}

TEST_F(MadeCertificate, OurReaderSeesSubjectUriAndNames) {
  TX509Certificate cert;
  cert.Load(made_->CertificateDer);
  EXPECT_EQ(cert.Certificate().Version(), 3);
  EXPECT_TRUE(cert.isSelfIssued());
  EXPECT_EQ(cert.Certificate().Subject(), "CN=Varo UA Explorer, O=plant-pc7, DC=plant-pc7");
  EXPECT_EQ(cert.Certificate().Issuer(), cert.Certificate().Subject());
  EXPECT_EQ(cert.ApplicationUri(), "urn:plant-pc7:Varo:UAExplorer");
  const GeneralName names = cert.SubjectAltNames();
  EXPECT_EQ(names.dNSName, std::vector<std::string>{"plant-pc7"});
  EXPECT_EQ(names.uniformResourceIdentifier, std::vector<std::string>{"urn:plant-pc7:Varo:UAExplorer"});
  EXPECT_EQ(cert.PublicKey().KeyBitSize(), 2048u);
}

// The variants below reuse one key so that they cost no key generation.
class CertificateVariants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = std::make_unique<TRsaKeyMaterial>(GenerateRsaKey(1024)); }
  static void TearDownTestSuite() { key_.reset(); }
  static inline std::unique_ptr<TRsaKeyMaterial> key_;
};

TEST_F(CertificateVariants, SerialNumbersDiffer) {
  const TDateTime now = NowUtc();
  TX509Certificate a, b;
  a.Load(MakeSelfSignedCertificate(ExplorerRequest(), *key_, now).CertificateDer);
  b.Load(MakeSelfSignedCertificate(ExplorerRequest(), *key_, now).CertificateDer);
  EXPECT_NE(a.Certificate().fSerialNumber.getValue(), b.Certificate().fSerialNumber.getValue());
}

TEST_F(CertificateVariants, OptionalPartsAndLongValidity) {
  TCertificateRequest r;
  r.CommonName = "Station Ä";
  r.ApplicationUri = "urn:station";
  r.ValidDays = 30 * 366;  // past 2049: GeneralizedTime
  r.KeyBits = 1024;
  const TDateTime start = EncodeDateTime({2026, 12, 13, 6, 0, 0, 0});
  test::TempDir dir("varo_certvariant");
  test::WriteFileBytes(dir.Path("c.der"), MakeSelfSignedCertificate(r, *key_, start).CertificateDer);
  const std::string text = RunShell(
      "openssl x509 -inform DER -text -noout -nameopt utf8,sep_comma_plus_space -in " + dir.Quoted("c.der"));
  EXPECT_NE(text.find("Subject: CN=Station Ä\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Not Before: Dec 13 06:00:00 2026 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Not After : Jan  4 06:00:00 2057 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("URI:urn:station\n"), std::string::npos) << text;
  RunShell("openssl x509 -inform DER -in " + dir.Quoted("c.der") + " -out " + dir.Quoted("c.pem"));
  RunShell("openssl verify -x509_strict -check_ss_sig -CAfile " + dir.Quoted("c.pem") + " " +
           dir.Quoted("c.pem"));
}

TEST_F(CertificateVariants, RejectsUnusableRequests) {
  struct Case {
    const char* name;
    void (*change)(TCertificateRequest&);
  } cases[] = {
      {"no common name", [](TCertificateRequest& r) { r.CommonName.clear(); }},
      {"no application URI", [](TCertificateRequest& r) { r.ApplicationUri.clear(); }},
      {"URI not ASCII", [](TCertificateRequest& r) { r.ApplicationUri = "urn:h\xC3\xA4st"; }},
      {"DNS name not ASCII", [](TCertificateRequest& r) { r.DnsNames = {"h\xC3\xA4st"}; }},
      {"empty DNS name", [](TCertificateRequest& r) { r.DnsNames = {""}; }},
      {"DC not ASCII", [](TCertificateRequest& r) { r.DomainComponent = "h\xC3\xA4st"; }},
      {"no validity", [](TCertificateRequest& r) { r.ValidDays = 0; }},
      {"odd key size", [](TCertificateRequest& r) { r.KeyBits = 2000; }},
      {"small key", [](TCertificateRequest& r) { r.KeyBits = 512; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCertificateRequest r = ExplorerRequest();
    c.change(r);
    EXPECT_THROW(MakeSelfSignedCertificate(r), EVaroError);
    EXPECT_THROW(MakeSelfSignedCertificate(r, *key_, NowUtc()), EVaroError);
  }
}

}  // namespace
}  // namespace varo::ua
