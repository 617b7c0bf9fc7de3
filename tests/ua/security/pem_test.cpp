// SPDX-License-Identifier: MPL-2.0
// PEM parsing and private keys made by the openssl command line at test time.
#include "ua/security/pem.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "platform/strings.h"
#include "support/security_helpers.h"
#include "support/test_files.h"
#include "support/test_support.h"

namespace varo::ua {
namespace {

using test::RunShell;
using test::SecurityErrorOf;

// The numbers of `openssl pkey -noout -text`, by name ("modulus", "prime1", ...), as
// magnitudes without the sign byte.
std::map<std::string, ByteArray> OpensslKeyNumbers(const std::string& text) {
  std::map<std::string, ByteArray> numbers;
  std::string current, hex;
  auto flush = [&] {
    if (current.empty()) return;
    ByteArray v = HexToBytes(ReplaceAll(hex, ":", ""));
    if (v.size() > 1 && v[0] == 0) v.erase(v.begin());
    numbers[current] = v;
    current.clear();
    hex.clear();
  };
  for (const std::string& line : Split(text, '\n')) {
    if (line.empty()) continue;
    if (line[0] == ' ') {
      hex += std::string(Trim(line));
      continue;
    }
    flush();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string rest(Trim(std::string_view(line).substr(colon + 1)));
    if (rest.empty()) {
      current = name;
    } else if (const size_t x = rest.find("(0x"); x != std::string::npos) {
      // "65537 (0x10001)"
      std::string h = rest.substr(x + 3, rest.find(')') - x - 3);
      if (h.size() % 2) h = "0" + h;
      numbers[name] = HexToBytes(h);
    }
  }
  flush();
  return numbers;
}

class PemKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = std::make_unique<test::TempDir>("varo_pem"); }
  static void TearDownTestSuite() { dir_.reset(); }
  static std::string Q(const std::string& name) { return dir_->Quoted(name); }
  static std::string Text(const std::string& name) { return dir_->Text(name); }
  static ByteArray Bytes(const std::string& name) { return dir_->Bytes(name); }
  static inline std::unique_ptr<test::TempDir> dir_;
};

void ExpectNumbers(const TRSAPrivateKey& k, const std::map<std::string, ByteArray>& n) {
  EXPECT_EQ(k.version, 0);
  EXPECT_EQ(k.n, n.at("modulus"));
  EXPECT_EQ(k.e, n.at("publicExponent"));
  EXPECT_EQ(k.d, n.at("privateExponent"));
  EXPECT_EQ(k.p, n.at("prime1"));
  EXPECT_EQ(k.q, n.at("prime2"));
  EXPECT_EQ(k.dp, n.at("exponent1"));
  EXPECT_EQ(k.dq, n.at("exponent2"));
  EXPECT_EQ(k.qinv, n.at("coefficient"));
}

class PemRsaKeyTest : public PemKeyTest, public ::testing::WithParamInterface<int> {};

TEST_P(PemRsaKeyTest, Pkcs1AndPkcs8InPemAndDerGiveOpensslsNumbers) {
  const std::string b = std::to_string(GetParam());
  const std::string k8 = "k" + b + ".pem", k1 = "k" + b + "_1.pem", d8 = "k" + b + ".der",
                    d1 = "k" + b + "_1.der";
  RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + b + " -out " + Q(k8));
  RunShell("openssl rsa -in " + Q(k8) + " -traditional -out " + Q(k1));
  RunShell("openssl pkcs8 -topk8 -nocrypt -in " + Q(k8) + " -outform DER -out " + Q(d8));
  RunShell("openssl rsa -in " + Q(k8) + " -traditional -outform DER -out " + Q(d1));
  ASSERT_TRUE(StartsWith(Text(k8), "-----BEGIN PRIVATE KEY-----"));
  ASSERT_TRUE(StartsWith(Text(k1), "-----BEGIN RSA PRIVATE KEY-----"));
  const auto numbers = OpensslKeyNumbers(RunShell("openssl pkey -in " + Q(k8) + " -noout -text"));

  const TRSAPrivateKey fromPkcs8 = LoadPrivateKeyPem(Text(k8));
  ExpectNumbers(fromPkcs8, numbers);
  EXPECT_EQ(fromPkcs8.KeyBitSize(), static_cast<size_t>(GetParam()));
  ExpectNumbers(LoadPrivateKeyPem(Text(k1)), numbers);
  ExpectNumbers(LoadPrivateKey(Bytes(k8), TFileFormat::PEM), numbers);
  ExpectNumbers(LoadPrivateKey(Bytes(d8), TFileFormat::DER), numbers);
  ExpectNumbers(LoadPrivateKey(Bytes(d1), TFileFormat::DER), numbers);
  ExpectNumbers(TRSAPrivateKey::LoadPkcs1(Bytes(d1)), numbers);
  ExpectNumbers(TRSAPrivateKey::LoadPkcs8(Bytes(d8)), numbers);

  // The label decides the layout: a PKCS#1 body under a PKCS#8 label and the reverse fail.
  EXPECT_THROW(LoadPrivateKeyPem(ReplaceAll(Text(k1), "RSA PRIVATE KEY", "PRIVATE KEY")), EuaSecurityError);
  EXPECT_THROW(LoadPrivateKeyPem(ReplaceAll(Text(k8), "PRIVATE KEY", "RSA PRIVATE KEY")), EuaSecurityError);
  // Windows line ends and text around the block.
  ExpectNumbers(LoadPrivateKeyPem("Key for tests\r\n" + ReplaceAll(Text(k1), "\n", "\r\n") + "trailer\r\n"),
                numbers);
}

INSTANTIATE_TEST_SUITE_P(PemKeys, PemRsaKeyTest, ::testing::Values(1024, 2048, 4096),
                         [](const auto& info) { return "rsa" + std::to_string(info.param); });

TEST_F(PemKeyTest, UnusableKeysAreRejectedWithAClearMessage) {
  RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + Q("base.pem"));
  RunShell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + Q("ec8.pem"));
  RunShell("openssl ec -in " + Q("ec8.pem") + " -out " + Q("ec1.pem"));
  RunShell("openssl pkcs8 -topk8 -nocrypt -in " + Q("ec8.pem") + " -outform DER -out " + Q("ec8.der"));
  RunShell("openssl ec -in " + Q("ec8.pem") + " -outform DER -out " + Q("ec1.der"));
  RunShell("openssl genpkey -algorithm ed25519 -out " + Q("ed.pem"));
  RunShell("openssl genpkey -algorithm RSA-PSS -pkeyopt rsa_keygen_bits:1024 -out " + Q("pss.pem"));
  RunShell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out " + Q("dsap.pem"));
  RunShell("openssl genpkey -paramfile " + Q("dsap.pem") + " -out " + Q("dsa.pem"));
  RunShell("openssl pkey -in " + Q("base.pem") + " -aes-256-cbc -passout pass:secret -out " + Q("enc8.pem"));
  RunShell("openssl rsa -in " + Q("base.pem") + " -traditional -aes128 -passout pass:secret -out " +
           Q("enc1.pem"));
  RunShell("openssl req -x509 -key " + Q("base.pem") + " -subj /CN=only -days 1 -out " + Q("cert.pem"));
  ASSERT_NE(Text("enc1.pem").find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  ASSERT_TRUE(StartsWith(Text("enc8.pem"), "-----BEGIN ENCRYPTED PRIVATE KEY-----"));

  const std::string encrypted =
      "Certificate Error: encrypted private keys are not supported (the key must be stored without a "
      "password) "
      "at [0]";
  struct Case {
    const char* file;
    TFileFormat format;
    std::string message;
  };
  const Case cases[] = {
      {"ec8.pem", TFileFormat::PEM, "Certificate Error: no RSA private key: 1.2.840.10045.2.1 (EC) at [6]"},
      {"ec8.der", TFileFormat::DER, "Certificate Error: no RSA private key: 1.2.840.10045.2.1 (EC) at [6]"},
      {"ec1.pem", TFileFormat::PEM, "Certificate Error: no RSA private key: EC at [0]"},
      {"ec1.der", TFileFormat::DER, "Certificate Error: no RSA private key: unknown key format at [5]"},
      {"ed.pem", TFileFormat::PEM, "Certificate Error: no RSA private key: 1.3.101.112 (Ed25519) at [5]"},
      {"pss.pem", TFileFormat::PEM,
       "Certificate Error: no RSA private key: 1.2.840.113549.1.1.10 (RSASSA-PSS) at [7]"},
      {"dsa.pem", TFileFormat::PEM, "Certificate Error: no RSA private key: 1.2.840.10040.4.1 (DSA) at [7]"},
      {"enc8.pem", TFileFormat::PEM, encrypted},
      {"enc1.pem", TFileFormat::PEM, encrypted},
      {"cert.pem", TFileFormat::PEM, "Certificate Error: no private key in the PEM data at [0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(SecurityErrorOf([&] { LoadPrivateKey(Bytes(c.file), c.format); }), c.message);
  }
  // The key after a certificate in one file is found.
  EXPECT_EQ(LoadPrivateKeyPem(Text("cert.pem") + Text("base.pem")).n, LoadPrivateKeyPem(Text("base.pem")).n);
}

TEST_F(PemKeyTest, DamagedKeyDerRaises) {
  RunShell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + Q("dmg.pem"));
  RunShell("openssl rsa -in " + Q("dmg.pem") + " -traditional -outform DER -out " + Q("dmg1.der"));
  RunShell("openssl pkcs8 -topk8 -nocrypt -in " + Q("dmg.pem") + " -outform DER -out " + Q("dmg8.der"));
  for (const char* file : {"dmg1.der", "dmg8.der"}) {
    const ByteArray der = Bytes(file);
    for (size_t len = 0; len < der.size(); len += (len < 40 ? 1 : 23)) {
      EXPECT_THROW(TRSAPrivateKey::LoadDer(ByteSpan(der.data(), len)), EuaSecurityError)
          << file << " " << len;
    }
    ByteArray extra = der;
    extra.push_back(0);
    EXPECT_THROW(TRSAPrivateKey::LoadDer(extra), EuaSecurityError) << file;
  }
  // Version 1 is a multi-prime key.
  ByteArray multi = Bytes("dmg1.der");
  ASSERT_EQ(ByteArray(multi.begin() + 4, multi.begin() + 7), (ByteArray{0x02, 0x01, 0x00}));
  multi[6] = 1;
  EXPECT_EQ(SecurityErrorOf([&] { TRSAPrivateKey::LoadPkcs1(multi); }),
            "Certificate Error: multi-prime RSA keys are not supported at [4]");
}

TEST(PemBase64, StrictDecoding) {
  struct Good {
    const char* text;
    const char* plain;
  };
  const Good good[] = {
      {"", ""},        {"Zg==", "f"},        {"Zm8=", "fo"},
      {"Zm9v", "foo"}, {"Zm9vYg==", "foob"}, {" Zm 9v\r\n\tYmFy\n", "foobar"},
  };
  for (const Good& g : good) {
    EXPECT_EQ(Base64DecodeStrict(g.text), ToBytes(g.plain)) << g.text;
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {"Zm9*", "Certificate Error: invalid Base64 character at [13]"},
      {"Zm9-", "Certificate Error: invalid Base64 character at [13]"},
      {"Zg==Zm9v", "Certificate Error: Base64 data after padding at [14]"},
      {"Zm9", "Certificate Error: truncated Base64 data at [12]"},
      {"Zg=", "Certificate Error: truncated Base64 data at [12]"},
      {"=Zm9", "Certificate Error: invalid Base64 padding at [10]"},
      {"Zh==", "Certificate Error: invalid Base64 padding at [13]"},  // unused bits not zero
      {"Zm9=", "Certificate Error: invalid Base64 padding at [13]"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(SecurityErrorOf([&] { Base64DecodeStrict(b.text, 10); }), b.message) << b.text;
  }
}

TEST(PemBlocks, LabelsHeadersAndStructure) {
  const std::string text =
      "intro text\n"
      "-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n"
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\nZm9v\n"
      "-----END RSA PRIVATE KEY-----\n";
  const auto blocks = ParsePem(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].label, "CERTIFICATE");
  EXPECT_EQ(blocks[0].data, ToBytes("foo"));
  EXPECT_FALSE(blocks[0].IsEncrypted());
  EXPECT_EQ(blocks[1].label, "RSA PRIVATE KEY");
  ASSERT_EQ(blocks[1].headers.size(), 2u);
  EXPECT_EQ(blocks[1].headers[1].first, "DEK-Info");
  EXPECT_EQ(blocks[1].headers[1].second, "AES-128-CBC,00");
  EXPECT_TRUE(blocks[1].IsEncrypted());
  EXPECT_TRUE(blocks[1].data.empty());

  struct Bad {
    const char* name;
    const char* text;
    const char* message;
  };
  const Bad bad[] = {
      {"no PEM", "MIIBhello", "Certificate Error: no PEM data at [0]"},
      {"missing END", "-----BEGIN CERTIFICATE-----\nZm9v\n",
       "Certificate Error: PEM block without END line at [0]"},
      {"END label differs", "-----BEGIN CERTIFICATE-----\nZm9v\n-----END PRIVATE KEY-----\n",
       "Certificate Error: PEM END label does not match BEGIN label at [33]"},
      {"BEGIN inside a block", "-----BEGIN CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n",
       "Certificate Error: PEM block without END line at [0]"},
      {"bad body", "-----BEGIN CERTIFICATE-----\nZm9v!\n-----END CERTIFICATE-----\n",
       "Certificate Error: invalid Base64 character at [32]"},
      {"bad header", "-----BEGIN X-----\nA: b\nno colon\n-----END X-----\n",
       "Certificate Error: invalid PEM header line at [23]"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(SecurityErrorOf([&] { ParsePem(std::string_view(b.text)); }), b.message) << b.name;
  }
  EXPECT_EQ(TTools::LoadPEM(ToBytes(text)), ToBytes("foo"));
  EXPECT_THROW(TTools::LoadPEM(ToBytes(text.substr(text.find("-----BEGIN RSA")))), EuaSecurityError);
  EXPECT_EQ(SecurityErrorOf([] { LoadCertificatePem("-----BEGIN X-----\nZm9v\n-----END X-----\n"); }),
            "Certificate Error: no certificate in the PEM data at [0]");
}

}  // namespace
}  // namespace varo::ua
