// SPDX-License-Identifier: MPL-2.0
#include "ua/security/provider.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <algorithm>

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "support/openssl_peer.h"
#include "support/security_helpers.h"
#include "support/test_support.h"
#include "ua/security/provider_sym.h"

namespace varo::ua {
namespace {

using H = THashAlgorithm;

// ---- One OpenSSL-generated 2048-bit key for the whole run ----

using test::MdCtx;
using test::Pkey;

struct TestKey {
  Pkey ossl;
  std::optional<TRsaPrivateKey> priv;
};

TestKey& Key2048() {
  static TestKey key = [] {
    TestKey k;
    k.ossl = test::GenerateRsaKey(2048);
    k.priv.emplace(test::NativeRsaKey(k.ossl.get()));
    return k;
  }();
  return key;
}

// ---- A provider built from the project's RSA, used to drive the base class ----

ByteArray EncryptOne(const TRsaPublicKey& key, TRSAPadding padding, H hash, ByteSpan msg) {
  return padding == rpOAEP ? RSAEncryptOAEP(key, msg, ToRsaHashType(hash)) : RSAEncryptPKCS(key, msg);
}

class TTestAsym : public uaMessageSecurityAsym {
 public:
  // The server and the client share the test key.
  const TRsaPrivateKey& priv() const { return *Key2048().priv; }
  const TRsaPublicKey& pub() const { return priv().PublicKey(); }

  void initRSADecrypt(TCertificateUsage, TRSAPadding padding, H hash) override {
    decPadding = padding;
    decHash = hash;
  }
  void initRSAEncrypt(TCertificateUsage, TRSAPadding padding, H hash) override {
    setRSAEncryptMode(padding, hash);
  }
  void setRSAEncryptMode(TRSAPadding padding, H hash) override {
    encPadding = padding;
    encHash = hash;
    ++encryptModeChanges;
  }
  void LoadPublicCertificate(ByteSpan der, TCertificateUsage usage) override {
    loadedCertificates.push_back({usage, ByteArray(der.begin(), der.end())});
  }
  void LoadPrivateKey(ByteSpan bytes, std::string_view password) override {
    loadedKey.assign(bytes.begin(), bytes.end());
    loadedPassword = password;
  }
  size_t RSASize(TCertificateUsage usage) const override {
    const std::optional<size_t>& forced = usage == cuUseRemoteKey ? remoteK : localK;
    return forced ? *forced : pub().ByteLength();
  }
  std::string getCertificateApplicationName(TCertificateUsage) const override { return "urn:test"; }
  void EncryptRsa(ByteSpan plain, size_t offset, size_t end, std::span<uint8_t> result, size_t p,
                  size_t k) override {
    Encrypt(encPadding, encHash, plain, offset, end, result, p, k);
  }
  size_t DecryptRsa(ByteSpan cipher, size_t offset, size_t end, std::span<uint8_t> result, size_t,
                    size_t k) override {
    size_t pos = 0;
    for (; offset < end; offset += k) {
      const ByteArray m = decPadding == rpOAEP
                              ? RSADecryptOAEP(priv(), cipher.subspan(offset, k), ToRsaHashType(decHash))
                              : RSADecryptPKCS(priv(), cipher.subspan(offset, k));
      std::copy(m.begin(), m.end(), result.begin() + static_cast<std::ptrdiff_t>(pos));
      pos += m.size();
    }
    return pos;
  }
  ByteArray Sign_Rsa(TRSAPadding padding, H hash, ByteSpan data, size_t offset, size_t end) override {
    const ByteSpan d = data.subspan(offset, end - offset);
    if (padding == rpPSS) {
      return RSASignPSS(priv(), RsaHash(ToRsaHashType(hash), d), ToRsaHashType(hash),
                        HashAlgorithmSize(hash));
    }
    return RSASignPKCS1v15(priv(), d, ToRsaHashType(hash));
  }
  ByteArray Sign_Rsa(TRSAPadding, H, ByteSpan, size_t, size_t, ByteSpan, std::string_view) override {
    return {};
  }
  bool Verify_Rsa(TRSAPadding padding, H hash, ByteSpan data, size_t offset, size_t end,
                  ByteSpan signature) override {
    CheckSecurityRange(data.size(), offset, end);
    return VerifyRsaSignature(pub(), padding, hash, data.subspan(offset, end - offset), signature);
  }
  void EncryptRsaSecret(TRSAPadding padding, H hash, ByteSpan plain, size_t offset, size_t end,
                        std::span<uint8_t> result, size_t p, size_t k) override {
    ++secretEncryptions;
    Encrypt(padding, hash, plain, offset, end, result, p, k);
  }

  TRSAPadding encPadding = rpPKCS, decPadding = rpPKCS;
  H encHash = H::SHA1, decHash = H::SHA1;
  int encryptModeChanges = 0;
  int secretEncryptions = 0;
  std::optional<size_t> remoteK, localK;
  std::vector<std::pair<TCertificateUsage, ByteArray>> loadedCertificates;
  ByteArray loadedKey;
  std::string loadedPassword;

 private:
  void Encrypt(TRSAPadding padding, H hash, ByteSpan plain, size_t offset, size_t end,
               std::span<uint8_t> result, size_t p, size_t k) const {
    for (size_t out = 0; offset < end; offset += p, out += k) {
      const ByteArray c = EncryptOne(pub(), padding, hash, plain.subspan(offset, std::min(p, end - offset)));
      std::copy(c.begin(), c.end(), result.begin() + static_cast<std::ptrdiff_t>(out));
    }
  }
};

class TTestProvider : public uaMessageSecurityImpl {
 public:
  explicit TTestProvider(TuaSecurityLib lib = uaSNative, bool withInterfaces = true) : lib_(lib) {
    if (withInterfaces) {
      fasym = &asymImpl;
      fsym = &symImpl;
    }
  }
  std::unique_ptr<uaMessageSecurityImpl> Create() const override {
    return std::make_unique<TTestProvider>(lib_);
  }
  TuaSecurityLib SecurityLib() const override { return lib_; }

  TTestAsym asymImpl;
  TuaSymmetricContext symImpl;

 private:
  TuaSecurityLib lib_;
};

class TTestChannel : public IuaSecurityChannel {
 public:
  void SetCertificate(TCertificateUsage usage, ByteArray der) override {
    (usage == cuUseRemoteKey ? remote : local) = std::move(der);
    ++stores;
  }
  ByteArray remote, local;
  int stores = 0;
};

ByteArray Pattern(size_t n) {
  ByteArray b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// ---- Block-wise RSA ----

TEST(ProviderRsaBlocks, EncryptAndDecryptRoundTripPerPadding) {
  struct Case {
    TRSAPadding padding;
    H hash;
    size_t plainBlock;
  } const cases[] = {{rpPKCS, H::SHA1, 245}, {rpOAEP, H::SHA1, 214}, {rpOAEP, H::SHA256, 190}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.padding) * 10 + int(c.hash));
    TTestProvider prov;
    prov.asymImpl.setRSAEncryptMode(c.padding, c.hash);
    prov.asymImpl.initRSADecrypt(cuUseLocalKey, c.padding, c.hash);
    const ByteArray plain = Pattern(c.plainBlock * 2);  // whole blocks, as the chunk encoder sends
    const ByteArray framed = [&] {
      ByteArray f(plain.size() + 6, 0xEE);
      std::copy(plain.begin(), plain.end(), f.begin() + 5);
      return f;
    }();
    const ByteArray cipher = prov.EncryptRsaBlocks(c.padding, c.hash, framed, 5, 5 + plain.size());
    ASSERT_EQ(cipher.size(), 512u);
    EXPECT_EQ(prov.DecryptRsaBlocks(c.padding, c.hash, cipher, 0, cipher.size()), plain);
    // A short last block decrypts to exactly its bytes: no zero gap, no stale tail.
    const ByteArray shortPlain = Pattern(c.plainBlock + 3);
    const ByteArray shortCipher = prov.EncryptRsaBlocks(c.padding, c.hash, shortPlain, 0, shortPlain.size());
    ASSERT_EQ(shortCipher.size(), 512u);
    EXPECT_EQ(prov.DecryptRsaBlocks(c.padding, c.hash, shortCipher, 0, shortCipher.size()), shortPlain);
  }
}

TEST(ProviderRsaBlocks, FillPadsTheLastBlockWithZeros) {
  TTestProvider prov;
  prov.asymImpl.setRSAEncryptMode(rpOAEP, H::SHA1);
  prov.asymImpl.initRSADecrypt(cuUseLocalKey, rpOAEP, H::SHA1);
  const ByteArray plain = Pattern(300);
  const ByteArray cipher = prov.EncryptRsaBlocks(rpOAEP, H::SHA1, plain, 0, plain.size(), true);
  ASSERT_EQ(cipher.size(), 512u);
  ByteArray expected = plain;
  expected.resize(2 * 214, 0);
  EXPECT_EQ(prov.DecryptRsaBlocks(rpOAEP, H::SHA1, cipher, 0, cipher.size()), expected);
}

TEST(ProviderRsaBlocks, RejectsBadRangesPartialBlocksAndMissingKeys) {
  TTestProvider prov;
  const ByteArray data(512, 1);
  EXPECT_THROW(prov.DecryptRsaBlocks(rpOAEP, H::SHA1, data, 0, 511), EuaSecurityError);
  EXPECT_THROW(prov.DecryptRsaBlocks(rpOAEP, H::SHA1, data, 1, 512), EuaSecurityError);
  EXPECT_THROW(prov.DecryptRsaBlocks(rpOAEP, H::SHA1, data, 0, 513), EuaSecurityError);
  EXPECT_THROW(prov.EncryptRsaBlocks(rpOAEP, H::SHA1, data, 10, 5), EuaSecurityError);
  EXPECT_THROW(prov.EncryptRsaBlocks(rpPSS, H::SHA256, data, 0, 10), EuaSecurityError);
  prov.asymImpl.remoteK = 0;
  prov.asymImpl.localK = 0;
  EXPECT_THROW(prov.EncryptRsaBlocks(rpPKCS, H::SHA1, data, 0, 10), EuaSecurityError);
  EXPECT_THROW(prov.DecryptRsaBlocks(rpPKCS, H::SHA1, data, 0, 0), EuaSecurityError);
  EXPECT_THROW(prov.EncryptRsaPlainBlockSize(rpOAEP, H::SHA1, data), EuaSecurityError);

  TTestProvider bare(uaSNative, false);
  EXPECT_THROW(bare.EncryptRsaBlocks(rpPKCS, H::SHA1, data, 0, 10), EuaSecurityError);
  EXPECT_THROW(bare.ActivateKeys(uaSPBasic256Sha256, uaSSign, {}), EuaSecurityError);
}

// ---- Secrets ----

TEST(ProviderSecret, PasswordEncryptionLeavesTheChannelSettingsAlone) {
  TTestProvider prov;
  // The channel runs Basic128Rsa15 (PKCS#1 v1.5) ...
  prov.asymImpl.initRSAEncrypt(cuUseRemoteKey, rpPKCS, H::SHA1);
  const int changes = prov.asymImpl.encryptModeChanges;
  // ... and the user token asks for OAEP with SHA-1.
  const ByteArray secret = Pattern(30);
  const ByteArray cipher = prov.EncryptRsaPlainBlockSize(rpOAEP, H::SHA1, secret);
  ASSERT_EQ(cipher.size(), 256u);
  EXPECT_EQ(prov.asymImpl.secretEncryptions, 1);
  EXPECT_EQ(prov.asymImpl.encryptModeChanges, changes);
  EXPECT_EQ(prov.asymImpl.encPadding, rpPKCS);
  EXPECT_EQ(prov.asymImpl.encHash, H::SHA1);
  ByteArray expected = secret;
  expected.resize(214, 0);  // 30 bytes followed by 184 zero bytes
  EXPECT_EQ(RSADecryptOAEP(*Key2048().priv, cipher, TRSAHashType::rsahfSHA1), expected);
}

// ---- Asymmetric sizes ----

TEST(ProviderAsymmetricSizes, PerPolicyAndKeySize) {
  struct Case {
    TuaSecurePolicy policy;
    size_t remoteK, localK;
    size_t plain;
    bool extraByte;
  } const cases[] = {
      {uaSPBasic128Rsa15, 128, 128, 117, false},
      {uaSPBasic128Rsa15, 256, 128, 245, false},
      {uaSPBasic256, 256, 256, 214, false},
      {uaSPBasic256Sha256, 256, 256, 214, false},
      {uaSPBasic256Sha256, 512, 256, 470, true},
      {uaSPAes128_Sha256_RsaOaep, 384, 256, 342, true},
      {uaSPAes256_Sha256_RsaPss, 256, 256, 190, false},
      {uaSPAes256_Sha256_RsaPss, 512, 512, 446, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SecurityPolicyInfo(c.policy).fName);
    TTestProvider prov;
    prov.asymImpl.remoteK = c.remoteK;
    prov.asymImpl.localK = c.localK;
    const uaAsymmetricSizes send = prov.AsymmetricSendSizes(c.policy);
    EXPECT_EQ(send.fKeySize, c.remoteK);
    EXPECT_EQ(send.fPlainBlockSize, c.plain);
    EXPECT_EQ(send.fSignatureSize, c.localK);
    EXPECT_EQ(send.fExtraPaddingByte, c.extraByte);
    EXPECT_EQ(prov.asymImpl.encPadding, SecurityPolicyInfo(c.policy).fAsymmetricEncryptionPadding);
    EXPECT_EQ(prov.asymImpl.encHash, SecurityPolicyInfo(c.policy).fAsymmetricEncryptionHash);
    const uaAsymmetricSizes recv = prov.AsymmetricReceiveSizes(c.policy);
    EXPECT_EQ(recv.fKeySize, c.localK);
    EXPECT_EQ(recv.fSignatureSize, c.remoteK);
    EXPECT_EQ(prov.asymImpl.decHash, SecurityPolicyInfo(c.policy).fAsymmetricEncryptionHash);
  }
}

TEST(ProviderAsymmetricSizes, NoneIsZeroAndKeysOutsideThePolicyLimitsRaise) {
  TTestProvider prov;
  const uaAsymmetricSizes none = prov.AsymmetricSendSizes(uaSPNone);
  EXPECT_EQ(none.fKeySize + none.fPlainBlockSize + none.fSignatureSize, 0u);
  EXPECT_EQ(prov.asymImpl.encryptModeChanges, 0);  // no RSA operation for None
  struct Case {
    TuaSecurePolicy policy;
    size_t remoteK, localK;
  } const cases[] = {
      {uaSPBasic256Sha256, 128, 256}, {uaSPBasic256Sha256, 256, 128},     {uaSPBasic256, 512, 256},
      {uaSPBasic128Rsa15, 256, 384},  {uaSPAes256_Sha256_RsaPss, 0, 256},
  };
  for (const Case& c : cases) {
    prov.asymImpl.remoteK = c.remoteK;
    prov.asymImpl.localK = c.localK;
    EXPECT_THROW(prov.AsymmetricSendSizes(c.policy), EuaSecurityError) << c.remoteK << "/" << c.localK;
    EXPECT_THROW(prov.AsymmetricReceiveSizes(c.policy), EuaSecurityError) << c.remoteK << "/" << c.localK;
  }
}

// ---- Asymmetric verification ----

ByteArray OpenSslSign(EVP_PKEY* key, bool pss, ByteSpan data) {
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key) != 1)
    throw std::runtime_error("sign init");
  if (pss) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
  }
  size_t len = 0;
  EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size());
  ByteArray sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) != 1)
    throw std::runtime_error("sign");
  sig.resize(len);
  return sig;
}

TEST(ProviderVerify, AcceptsGoodSignaturesAndRejectsEveryAlteration) {
  TTestProvider prov;
  const ByteArray data = Pattern(1000);
  struct Case {
    TRSAPadding padding;
    H hash;
  } const cases[] = {{rpPKCS, H::SHA1}, {rpPKCS, H::SHA256}, {rpPSS, H::SHA256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.padding) * 10 + int(c.hash));
    const ByteArray sig = prov.Sign_Rsa(c.padding, c.hash, data);
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(prov.Verify_Rsa(c.padding, c.hash, data, sig));
    ByteArray bad = sig;
    bad[100] ^= 0x01;
    EXPECT_FALSE(prov.Verify_Rsa(c.padding, c.hash, data, bad));
    ByteArray otherData = data;
    otherData[0] ^= 0x80;
    EXPECT_FALSE(prov.Verify_Rsa(c.padding, c.hash, otherData, sig));
    EXPECT_FALSE(prov.Verify_Rsa(c.padding, c.hash, data, ByteSpan(sig).first(255)));
    EXPECT_FALSE(prov.Verify_Rsa(c.padding, c.hash == H::SHA1 ? H::SHA256 : H::SHA1, data, sig));
    EXPECT_FALSE(prov.Verify_Rsa(rpOAEP, c.hash, data, sig));
  }
  EXPECT_FALSE(prov.Verify_Rsa(rpPKCS, H::SHA256, data, {}));
}

TEST(ProviderVerify, ChecksSignaturesMadeByOpenSsl) {
  const ByteArray data = Pattern(777);
  const TRsaPublicKey& pub = Key2048().priv->PublicKey();
  const ByteArray pkcs = OpenSslSign(Key2048().ossl.get(), false, data);
  const ByteArray pss = OpenSslSign(Key2048().ossl.get(), true, data);
  EXPECT_TRUE(VerifyRsaSignature(pub, rpPKCS, H::SHA256, data, pkcs));
  EXPECT_TRUE(VerifyRsaSignature(pub, rpPSS, H::SHA256, data, pss));
  EXPECT_FALSE(VerifyRsaSignature(pub, rpPSS, H::SHA256, data, pkcs));
  EXPECT_FALSE(VerifyRsaSignature(pub, rpPKCS, H::SHA256, data, pss));
}

// ---- Symmetric keys and verification ----

ByteArray OpenSslHmac(const EVP_MD* md, ByteSpan key, ByteSpan data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out, &n);
  return ByteArray(out, out + n);
}

ByteArray OpenSslAesCbc(bool encrypt, ByteSpan key, ByteSpan iv, ByteSpan data) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ByteArray out(data.size() + 16);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST(ProviderSymmetric, ActivatedKeysSignEncryptCheckAndDecryptPerPolicy) {
  for (const uaSecurityPolicyInfo& info : SecurityPolicies()) {
    if (!info.HasSecurity()) continue;
    SCOPED_TRACE(std::string(info.fName));
    const uaChannelKeys keys =
        DeriveChannelKeys(info.fPolicy, CreateClientNonce(info.fPolicy), CreateClientNonce(info.fPolicy));
    TTestProvider prov;
    prov.ActivateKeys(info.fPolicy, uaSSignAndEncrypt, keys);
    const EVP_MD* md = info.fSymmetricSignatureHash == H::SHA256 ? EVP_sha256() : EVP_sha1();
    const ByteArray chunk = Pattern(96);

    // Outgoing: client signing key, client encrypting key and IV.
    const ByteArray mac = prov.sym().SymmetricSign(chunk, 16, 80);
    EXPECT_EQ(mac, OpenSslHmac(md, keys.fClient.fSigningKey, ByteSpan(chunk).subspan(16)));
    EXPECT_EQ(mac.size(), info.fSymmetricSignatureSize);
    ByteArray enc1(64), enc2(64);
    prov.sym().encryptSymm(chunk, 32, enc1, 64);
    prov.sym().encryptSymm(chunk, 32, enc2, 64);
    EXPECT_EQ(enc1, enc2);  // every chunk starts again from the token's IV
    EXPECT_EQ(enc1, OpenSslAesCbc(true, keys.fClient.fEncryptingKey, keys.fClient.fInitVector,
                                  ByteSpan(chunk).subspan(32, 64)));

    // Incoming: the server's signing key and encrypting key.
    const ByteArray serverMac = OpenSslHmac(md, keys.fServer.fSigningKey, chunk);
    EXPECT_TRUE(prov.sym().SymmetricVerify(chunk, 0, chunk.size(), serverMac));
    EXPECT_FALSE(
        prov.sym().SymmetricVerify(chunk, 0, chunk.size(), OpenSslHmac(md, keys.fClient.fSigningKey, chunk)));
    ByteArray tampered = serverMac;
    tampered.back() ^= 1;
    EXPECT_FALSE(prov.sym().SymmetricVerify(chunk, 0, chunk.size(), tampered));
    EXPECT_FALSE(
        prov.sym().SymmetricVerify(chunk, 0, chunk.size(), ByteSpan(serverMac).first(mac.size() - 1)));
    EXPECT_FALSE(prov.sym().SymmetricVerify(chunk, 0, chunk.size() + 1, serverMac));
    const ByteArray fromServer =
        OpenSslAesCbc(true, keys.fServer.fEncryptingKey, keys.fServer.fInitVector, ByteSpan(chunk).first(48));
    ByteArray dec(48);
    prov.sym().DecryptSymm(fromServer, 0, dec, 48);
    EXPECT_EQ(dec, ByteArray(chunk.begin(), chunk.begin() + 48));
  }
}

TEST(ProviderSymmetric, SwitchingTheReceiveTokenChangesOnlyTheReceivingKeys) {
  const ByteArray n1(32, 1), n2(32, 2), n3(32, 3);
  const uaChannelKeys first = DeriveChannelKeys(uaSPBasic256Sha256, n1, n2);
  const uaChannelKeys second = DeriveChannelKeys(uaSPBasic256Sha256, n1, n3);
  TTestProvider prov;
  prov.ActivateKeys(uaSPBasic256Sha256, uaSSign, first);
  const ByteArray chunk = Pattern(64);
  const ByteArray sentBefore = prov.sym().SymmetricSign(chunk, 0, 64);
  prov.SwitchReceiveKeys(uaSPBasic256Sha256, uaSSign, second.fServer);
  EXPECT_TRUE(
      prov.sym().SymmetricVerify(chunk, 0, 64, OpenSslHmac(EVP_sha256(), second.fServer.fSigningKey, chunk)));
  EXPECT_FALSE(
      prov.sym().SymmetricVerify(chunk, 0, 64, OpenSslHmac(EVP_sha256(), first.fServer.fSigningKey, chunk)));
  EXPECT_EQ(prov.sym().SymmetricSign(chunk, 0, 64), sentBefore);
}

TEST(ProviderSymmetric, RefusesUnkeyedUseBadRangesAndWrongKeyLengths) {
  TTestProvider prov;
  const ByteArray data(64, 5);
  ByteArray out(64);
  EXPECT_FALSE(prov.sym().SymmetricVerify(data, 0, 64, ByteArray(32)));  // no verify key yet
  EXPECT_THROW(prov.sym().SymmetricSign(data, 0, 64), EuaSecurityError);
  EXPECT_THROW(prov.sym().encryptSymm(data, 0, out, 64), EuaSecurityError);

  const uaChannelKeys keys = DeriveChannelKeys(uaSPAes128_Sha256_RsaOaep, ByteArray(32, 9), ByteArray(32, 8));
  prov.ActivateKeys(uaSPAes128_Sha256_RsaOaep, uaSSignAndEncrypt, keys);
  EXPECT_THROW(prov.sym().SymmetricSign(data, 10, 55), EuaSecurityError);
  EXPECT_THROW(prov.sym().encryptSymm(data, 0, out, 15), EuaSecurityError);
  EXPECT_THROW(prov.sym().encryptSymm(data, 16, out, 64), EuaSecurityError);
  EXPECT_THROW(prov.sym().DecryptSymm(data, 0, std::span<uint8_t>(out).first(16), 32), EuaSecurityError);
  EXPECT_THROW(prov.sym().InitEncryptSymm(saAES256, keys.fClient.fEncryptingKey, keys.fClient.fInitVector),
               EuaSecurityError);
  EXPECT_THROW(prov.sym().InitEncryptSymm(saAES128, keys.fClient.fEncryptingKey, ByteArray(8)),
               EuaSecurityError);

  uaChannelKeys shortKeys = keys;
  shortKeys.fClient.fSigningKey.pop_back();
  EXPECT_THROW(prov.ActivateKeys(uaSPAes128_Sha256_RsaOaep, uaSSign, shortKeys), EuaSecurityError);
  EXPECT_NO_THROW(prov.ActivateKeys(uaSPNone, uaSNone, {}));
}

// ---- Keys and certificates ----

TEST(ProviderLoading, CertificatesGoThroughTheChannel) {
  TTestProvider prov;
  const ByteArray cert = Pattern(40);
  EXPECT_THROW(prov.LoadPublicCertifitace(ByteSpan(cert), cuUseRemoteKey), EuaSecurityError);
  TTestChannel channel;
  prov.setChannel(&channel);
  prov.LoadPublicCertifitace(ByteSpan(cert), cuUseRemoteKey);
  EXPECT_EQ(channel.remote, cert);
  ASSERT_EQ(prov.asymImpl.loadedCertificates.size(), 1u);
  EXPECT_EQ(prov.asymImpl.loadedCertificates[0].first, cuUseRemoteKey);
  // Empty bytes clear the stored certificate and load nothing.
  prov.LoadPublicCertifitace(ByteSpan(), cuUseRemoteKey);
  EXPECT_TRUE(channel.remote.empty());
  EXPECT_EQ(prov.asymImpl.loadedCertificates.size(), 1u);
  std::istringstream stream(std::string("skip") + std::string(cert.begin(), cert.end()));
  stream.seekg(4);
  prov.LoadPublicCertifitace(stream, cuUseLocalKey);
  EXPECT_EQ(channel.local, cert);
  EXPECT_EQ(channel.stores, 3);
}

TEST(ProviderLoading, StreamsFilesAndLimits) {
  TTestProvider prov;
  std::istringstream key("-----BEGIN PRIVATE KEY-----");
  prov.LoadPrivateKey(key, "secret");
  EXPECT_EQ(std::string(prov.asymImpl.loadedKey.begin(), prov.asymImpl.loadedKey.end()),
            "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(prov.asymImpl.loadedPassword, "secret");
  EXPECT_THROW(uaMessageSecurityImpl::LoadDERFile("/nonexistent/varo/key.pem"), EuaSecurityError);
  const ByteArray file = uaMessageSecurityImpl::LoadDERFile(test::SourcePath("CMakeLists.txt"));
  EXPECT_EQ(std::string(file.begin(), file.end()), test::ReadTextFile(test::SourcePath("CMakeLists.txt")));
  std::istringstream huge(std::string(uaMessageSecurityImpl::kMaxKeyFileSize + 1, 'x'));
  EXPECT_THROW(uaMessageSecurityImpl::LoadDERFromStream(huge), EuaSecurityError);
  std::istringstream exact(std::string(uaMessageSecurityImpl::kMaxKeyFileSize, 'x'));
  EXPECT_EQ(uaMessageSecurityImpl::LoadDERFromStream(exact).size(), uaMessageSecurityImpl::kMaxKeyFileSize);
}

// ---- Registry ----

using test::SavedSlot;

TEST(SecurityLibRegistry, EmptySlotsFailAndRegisteredSlotsCreate) {
  SavedSlot native(uaSNative), openssl(uaSOpenSSL);
  SecurityLibClasses::Unregister(uaSOpenSSL);
  EXPECT_FALSE(SecurityLibClasses::IsRegistered(uaSOpenSSL));
  try {
    SecurityLibClasses::Create(uaSOpenSSL);
    ADD_FAILURE() << "no exception";
  } catch (const EuaSecurityError& e) {
    EXPECT_STREQ(e.what(), "iOS: Security not supported yet");
  }
  SecurityLibClasses::Register(uaSNative, [] { return std::make_unique<TTestProvider>(uaSNative); });
  SecurityLibClasses::Register(uaSOpenSSL, [] { return std::unique_ptr<uaMessageSecurityImpl>(); });
  EXPECT_THROW(SecurityLibClasses::Create(uaSOpenSSL), EuaSecurityError);  // a factory that yields nothing

  std::unique_ptr<uaMessageSecurityImpl> p = SecurityLibClasses::Create(uaSNative);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->SecurityLib(), uaSNative);
  // The same class is kept, another class is replaced by a new provider.
  uaMessageSecurityImpl* raw = p.get();
  p = SecurityLibClasses::Select(std::move(p), uaSNative);
  EXPECT_EQ(p.get(), raw);
  SecurityLibClasses::Register(uaSOpenSSL, [] { return std::make_unique<TTestProvider>(uaSOpenSSL); });
  p = SecurityLibClasses::Select(std::move(p), uaSOpenSSL);
  EXPECT_EQ(p->SecurityLib(), uaSOpenSSL);
  EXPECT_EQ(p->Create()->SecurityLib(), uaSOpenSSL);
  EXPECT_THROW(SecurityLibClasses::Create(static_cast<TuaSecurityLib>(2)), EuaSecurityError);
}

TEST(SecurityLibRegistry, NamesRoundTrip) {
  for (TuaSecurityLib lib : {uaSOpenSSL, uaSNative}) {
    TuaSecurityLib back = lib == uaSNative ? uaSOpenSSL : uaSNative;
    ASSERT_TRUE(SecurityLibClasses::FromName(SecurityLibClasses::Name(lib), back));
    EXPECT_EQ(back, lib);
  }
  EXPECT_EQ(SecurityLibClasses::Name(uaSNative), "uaSNative");
  TuaSecurityLib lib = uaSNative;
  EXPECT_FALSE(SecurityLibClasses::FromName("native", lib));
}

}  // namespace
}  // namespace varo::ua
