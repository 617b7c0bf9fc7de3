// SPDX-License-Identifier: MPL-2.0
#include "ua/security/rsa_keygen.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_files.h"
#include "support/test_support.h"
#include "ua/security/pem.h"
#include "ua/security/rsa.h"

namespace varo::ua {
namespace {

using test::Hex;

TLInt H(const char* hex) {
  return TLInt::FromBytes(Hex(hex));
}

struct PrimeCase {
  const char* name;
  TLInt n;
  bool prime;
};

// Known primes and known composites, among them Carmichael numbers (which fool the Fermat test
// for every base prime to them) and strong pseudoprimes to the first prime bases.
std::vector<PrimeCase> PrimeTable() {
  return {
      {"0", TLInt(0), false},
      {"1", TLInt(1), false},
      {"2", TLInt(2), true},
      {"3", TLInt(3), true},
      {"4", TLInt(4), false},
      {"727 (last trial prime)", TLInt(727), true},
      {"729 = 3^6", TLInt(729), false},
      {"733", TLInt(733), true},
      {"7919", TLInt(7919), true},
      {"65537", TLInt(65537), true},
      {"561 (Carmichael)", TLInt(561), false},
      {"1105 (Carmichael)", TLInt(1105), false},
      {"1729 (Carmichael)", TLInt(1729), false},
      {"41041 (Carmichael)", TLInt(41041), false},
      {"825265 (Carmichael)", TLInt(825265), false},
      {"529 = 23^2", TLInt(529), false},
      {"2^32 + 1 = 641 * 6700417", TLInt(4294967297ull), false},
      {"2047 (strong pseudoprime base 2)", TLInt(2047), false},
      {"3215031751 (strong pseudoprime bases 2, 3, 5, 7)", TLInt(3215031751ull), false},
      {"2152302898747 (bases 2..11)", TLInt(2152302898747ull), false},
      {"3474749660383 (bases 2..13)", TLInt(3474749660383ull), false},
      {"341550071728321 (bases 2..17)", TLInt(341550071728321ull), false},
      {"3825123056546413051 (bases 2..31)", TLInt(3825123056546413051ull), false},
      {"2^31 - 1", TLInt(2147483647ull), true},
      {"2^61 - 1", TLInt((uint64_t{1} << 61) - 1), true},
      {"2^64 - 59 (largest 64-bit prime)", TLInt(18446744073709551557ull), true},
      {"2^64 - 1", TLInt(~uint64_t{0}), false},
      {"2^89 - 1", H("01FFFFFFFFFFFFFFFFFFFFFF"), true},
      {"2^127 - 1", H("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), true},
      {"2^128 + 1 (Fermat, composite)", H("0100000000000000000000000000000001"), false},
      {"2^521 - 1",
       H("01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
         "F"
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
       true},
      {"(2^127 - 1)(2^89 - 1)", Mul(H("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), H("01FFFFFFFFFFFFFFFFFFFFFF")),
       false},
      {"product of two primes near 2^200 and 2^210",
       H("04000000000000000000000000000000000000000000000003AC21000000000000000000000000000000000000000000000"
         "01E4B"),
       false},
      // (6k + 1)(12k + 1)(18k + 1) with all three factors prime: a 581-bit Carmichael number
      // with no factor small enough for trial division.
      {"581-bit Carmichael number",
       H("00144000000000000000000000000000000000000000001DCCF7C00000000000000000000000000000000000000E9E5B9C1"
         "300000000"
         "000000000000000000000000000263EEBEF180B1"),
       false},
  };
}

TEST(MillerRabin, KnownPrimesAndComposites) {
  for (const PrimeCase& c : PrimeTable()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsProbablePrime(c.n), c.prime);
    // A few rounds still tell them apart: the composites here fail for almost every base.
    EXPECT_EQ(IsProbablePrime(c.n, 5), c.prime);
  }
}

TEST(MillerRabin, StrongPseudoprimesPassTheirBasesOnly) {
  struct Case {
    uint64_t n;
    std::vector<uint64_t> passing;
    uint64_t failing;
  };
  const Case cases[] = {
      {2047, {2}, 3},
      {3215031751ull, {2, 3, 5, 7}, 11},
      {2152302898747ull, {2, 3, 5, 7, 11}, 13},
      {3825123056546413051ull, {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31}, 37},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    for (uint64_t a : c.passing) EXPECT_TRUE(IsStrongProbablePrime(TLInt(c.n), TLInt(a))) << a;
    EXPECT_FALSE(IsStrongProbablePrime(TLInt(c.n), TLInt(c.failing)));
  }
  // 561 = 3 * 11 * 17 satisfies Fermat for base 2 but not the strong test.
  EXPECT_FALSE(IsStrongProbablePrime(TLInt(561), TLInt(2)));
  // A prime passes every base.
  for (uint64_t a : {2u, 3u, 1000u, 65535u}) EXPECT_TRUE(IsStrongProbablePrime(TLInt(65537), TLInt(a)));
}

TEST(MillerRabin, RejectsBadArguments) {
  EXPECT_THROW(IsStrongProbablePrime(TLInt(100), TLInt(2)), EuaSecurityError);    // even
  EXPECT_THROW(IsStrongProbablePrime(TLInt(3), TLInt(2)), EuaSecurityError);      // too small
  EXPECT_THROW(IsStrongProbablePrime(TLInt(101), TLInt(1)), EuaSecurityError);    // base below 2
  EXPECT_THROW(IsStrongProbablePrime(TLInt(101), TLInt(100)), EuaSecurityError);  // base n - 1
}

TEST(RsaPrime, HasTheRequestedShape) {
  for (size_t bits : {64u, 65u, 200u, 512u}) {
    SCOPED_TRACE(bits);
    const TLInt p = GenerateRsaPrime(bits, 65537);
    EXPECT_EQ(p.BitLength(), bits);
    EXPECT_TRUE(p.TestBit(bits - 2)) << "second top bit";
    EXPECT_TRUE(IsProbablePrime(p));
    EXPECT_NE(ModSmall(p, 65537), 1u) << "p - 1 must be prime to e";
  }
  // With e = 3, p mod 3 == 1 would make p - 1 a multiple of e.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ModSmall(GenerateRsaPrime(128, 3), 3), 2u);
}

// Keys checked by OpenSSL (primality of p and q, d * e == 1 mod lcm(p - 1, q - 1), the CRT
// values) and by the conditions of the generation.
TEST(RsaKeyGen, KeysPassOpenSslCheck) {
  test::TempDir dir("varo_keygen");
  for (size_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const TRsaKeyMaterial key = GenerateRsaKey(bits);
    EXPECT_EQ(key.n.BitLength(), bits);
    EXPECT_EQ(key.e, TLInt(65537));
    EXPECT_EQ(key.p.BitLength(), bits / 2);
    EXPECT_EQ(key.q.BitLength(), bits / 2);
    EXPECT_GT(Sub(key.p, key.q).BitLength(), bits / 2 - 100);
    EXPECT_GT(key.d.BitLength(), bits / 2);

    const std::string pem = EncodePem("RSA PRIVATE KEY", EncodeRsaPrivateKey(key));
    const std::string file = dir.Path("key" + std::to_string(bits) + ".pem").string();
    test::WriteFileBytes(file, ToBytes(pem));
    EXPECT_EQ(test::RunShell("openssl rsa -check -noout -in " + test::ShellQuote(file)), "RSA key ok\n");
    EXPECT_NE(test::RunShell("openssl rsa -text -noout -in " + test::ShellQuote(file))
                  .find("Private-Key: (" + std::to_string(bits) + " bit, 2 primes)"),
              std::string::npos);

    // Our own reader takes the PEM back, and the key signs and verifies.
    const TRSAPrivateKey read = LoadPrivateKeyPem(pem);
    EXPECT_EQ(read.n, key.n.ToBytes());
    EXPECT_EQ(read.qinv, key.qinv.ToBytes());
    const TRsaPrivateKey priv =
        TRsaPrivateKey::FromCrt(read.n, read.e, read.d, read.p, read.q, read.dp, read.dq, read.qinv);
    const ByteArray msg = ToBytes("key generation round trip");
    EXPECT_TRUE(RSAVerifyPKCS1v15(priv.PublicKey(), msg,
                                  RSASignPKCS1v15(priv, msg, TRSAHashType::rsahfSHA256),
                                  TRSAHashType::rsahfSHA256));
  }
}

TEST(RsaKeyGen, RejectsUnsupportedParameters) {
  EXPECT_THROW(GenerateRsaKey(2047), EuaSecurityError);
  EXPECT_THROW(GenerateRsaKey(256), EuaSecurityError);
  EXPECT_THROW(GenerateRsaKey(16384), EuaSecurityError);
  EXPECT_THROW(GenerateRsaKey(2048, 65536), EuaSecurityError);
  EXPECT_THROW(GenerateRsaKey(2048, 1), EuaSecurityError);
}

}  // namespace
}  // namespace varo::ua
