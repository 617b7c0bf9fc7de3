// SPDX-License-Identifier: MPL-2.0
#include "ua/security/provider.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <istream>
#include <mutex>

#include "ua/security/psha.h"
#include "ua/security/security_error.h"

namespace varo::ua {

namespace {

// One of a side's derived keys against the length the policy gives it.
void CheckKeyLength(const ByteArray& key, size_t expected, std::string_view side, std::string_view what) {
  // Implements the message security provider on top of two interfaces: an asymmetric one for RSA
  // keys, certificates, signing and block encryption, and a symmetric one for the derived channel
  // keys, each reached through asym() or sym(). Files and streams are read into byte arrays and
  // passed to the ByteSpan overloads, so every load path ends in the same interface call. Key
  // sizes and derived key lengths are checked against the policy's uaSecurityPolicyInfo before
  // use, and failures raise EuaSecurityError with the numbers involved. A mutex-guarded registry
  // of two factories, one per TuaSecurityLib value, creates providers.
  if (key.size() != expected) {
    throw EuaSecurityError(std::string(side) + " " + std::string(what) + " has " +
                           std::to_string(key.size()) + " bytes, " + std::to_string(expected) + " expected");
  }
}

void CheckDerivedKeys(const uaSecurityPolicyInfo& info, const uaDerivedKeys& keys, std::string_view side) {
  // The expected lengths come from the policy, so a wrongly sized key raises before any symmetric
  // state is set from it.
  CheckKeyLength(keys.fSigningKey, info.fSigningKeyLength, side, "signing key");
  CheckKeyLength(keys.fEncryptingKey, info.fEncryptingKeyLength, side, "encrypting key");
  CheckKeyLength(keys.fInitVector, info.fInitVectorLength, side, "IV");
}

void CheckKeyBits(const uaSecurityPolicyInfo& info, size_t k, const char* which) {
  if (k == 0) throw EuaSecurityError(std::string("No ") + which + " key loaded");
  // k is the key size in bytes while the policy limits are in bits, so a 256-byte key is tested as
  // 2048 bits; k of zero is reported as no key loaded rather than as out of range.
  if (!info.AsymmetricKeySizeAllowed(8 * k)) {
    throw EuaSecurityError(std::string("The ") + which + " key has " + std::to_string(8 * k) +
                           " bits; security policy " + std::string(info.fName) + " allows " +
                           std::to_string(info.fMinAsymmetricKeyBits) + " to " +
                           std::to_string(info.fMaxAsymmetricKeyBits));
  }
}

size_t EncryptionBlockSize(size_t k, TRSAPadding padding, THashAlgorithm hash) {
  if (k == 0) throw EuaSecurityError("No RSA key loaded");
  const size_t p = RsaPlainBlockSize(k, padding, hash);
  // RsaPlainBlockSize gives 0 when the padding leaves no room for data in a key of k bytes, and
  // that case raises here.
  if (p == 0) throw EuaSecurityError("The RSA padding has no encryption block for this key");
  return p;
}

}  // namespace

void CheckSecurityRange(size_t size, size_t offset, size_t end) {
  // offset equal to end (an empty range) and end equal to size are both accepted.
  if (offset > end || end > size) {
    throw EuaSecurityError("Range " + std::to_string(offset) + ".." + std::to_string(end) + " outside " +
                           std::to_string(size) + " bytes");
  }
}

TRSAHashType ToRsaHashType(THashAlgorithm hash) {
  // Any algorithm other than SHA256 maps to SHA-1.
  return hash == THashAlgorithm::SHA256 ? TRSAHashType::rsahfSHA256 : TRSAHashType::rsahfSHA1;
}

bool VerifyRsaSignature(const TRsaPublicKey& key, TRSAPadding padding, THashAlgorithm hash, ByteSpan data,
                        ByteSpan signature) {
  const TRSAHashType h = ToRsaHashType(hash);
  switch (padding) {
    case rpPKCS:
      return RSAVerifyPKCS1v15(key, data, signature, h);
    case rpPSS:
      // Unlike the PKCS#1 v1.5 branch, which gets the data itself, PSS gets the digest and a salt
      // length equal to the hash size.
      return RSAVerifyPSS(key, RsaHash(h, data), signature, h, HashAlgorithmSize(hash));
    default:
      // Any other padding never verifies.
      return false;
  }
}

bool VerifyMac(const THmac& keyed, ByteSpan data, size_t offset, size_t length, ByteSpan signature) {
  // Written as length > size - offset so the test cannot overflow the way offset + length could;
  // an out-of-range request returns false rather than raising.
  if (offset > data.size() || length > data.size() - offset) return false;
  // Works on a copy, so the caller's keyed HMAC stays ready for the next message.
  THmac mac = keyed;
  mac.update(data.subspan(offset, length));
  // The comparison's timing does not depend on where the tags differ.
  return ConstantTimeEqual(mac.final(), signature);
}

// ---------------------------------------------------------------------------------------

uaMessageSecurityAsym& uaMessageSecurityImpl::asym() const {
  if (fasym == nullptr) throw EuaSecurityError("Security provider without asymmetric interface");
  return *fasym;
}

uaMessageSecuritySym& uaMessageSecurityImpl::sym() const {
  if (fsym == nullptr) throw EuaSecurityError("Security provider without symmetric interface");
  return *fsym;
}

ByteArray uaMessageSecurityImpl::LoadDERFromStream(std::istream& stream) {
  ByteArray out;
  std::array<char, 4096> buf;
  // Reads in 4096-byte chunks until end of file or failure; a final short read is still appended
  // because gcount reports it.
  while (stream) {
    stream.read(buf.data(), buf.size());
    const auto got = static_cast<size_t>(stream.gcount());
    // Subtracting from kMaxKeyFileSize instead of adding to out.size() cannot overflow, since out
    // never grows past the limit.
    if (got > kMaxKeyFileSize - out.size()) throw EuaSecurityError("Key or certificate file too large");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  }
  // Reaching end of file also ends the loop with failbit set, so only bad() separates a read error
  // from a normal end.
  if (stream.bad()) throw EuaSecurityError("Key or certificate file could not be read");
  return out;
}

ByteArray uaMessageSecurityImpl::LoadDERFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EuaSecurityError("Cannot open file " + path.string());
  return LoadDERFromStream(in);
}

void uaMessageSecurityImpl::LoadPrivateKey(const std::filesystem::path& path, std::string_view password) {
  const ByteArray bytes = LoadDERFile(path);
  // Both the file and the stream form end in the ByteSpan overload, with the password passed on
  // unchanged.
  LoadPrivateKey(ByteSpan(bytes), password);
}

void uaMessageSecurityImpl::LoadPrivateKey(std::istream& stream, std::string_view password) {
  const ByteArray bytes = LoadDERFromStream(stream);
  LoadPrivateKey(ByteSpan(bytes), password);
}

void uaMessageSecurityImpl::LoadPrivateKey(ByteSpan bytes, std::string_view password) {
  asym().LoadPrivateKey(bytes, password);
}

void uaMessageSecurityImpl::LoadPublicCertifitace(const std::filesystem::path& path,
                                                  TCertificateUsage usage) {
  const ByteArray bytes = LoadDERFile(path);
  LoadPublicCertifitace(ByteSpan(bytes), usage);
}

void uaMessageSecurityImpl::LoadPublicCertifitace(std::istream& stream, TCertificateUsage usage) {
  const ByteArray bytes = LoadDERFromStream(stream);
  LoadPublicCertifitace(ByteSpan(bytes), usage);
}

void uaMessageSecurityImpl::LoadPublicCertifitace(ByteSpan der, TCertificateUsage usage) {
  if (fuaChannel == nullptr) throw EuaSecurityError("Security provider is not installed in a channel");
  // Only the remote and the local usage are accepted.
  if (usage != cuUseRemoteKey && usage != cuUseLocalKey) throw EuaSecurityError("unknown Certificate");
  // The channel gets the bytes only once they are loaded: a refused certificate would go out
  // with the channel's messages, and the next connect would take it for one already loaded.
  if (!der.empty()) asym().LoadPublicCertificate(der, usage);
  // An empty der skips the asymmetric load but still reaches the channel, as an empty array.
  fuaChannel->SetCertificate(usage, ByteArray(der.begin(), der.end()));
}

uaAsymmetricSizes uaMessageSecurityImpl::AsymmetricSendSizes(TuaSecurePolicy policy) {
  const uaSecurityPolicyInfo& info = SecurityPolicyInfo(policy);
  // A policy without security needs no RSA and gets default-constructed sizes.
  if (!info.HasSecurity()) return {};
  // Sending encrypts with the remote key and signs with the local one; AsymmetricReceiveSizes
  // swaps the two.
  asym().initRSAEncrypt(cuUseRemoteKey, info.fAsymmetricEncryptionPadding, info.fAsymmetricEncryptionHash);
  return AsymmetricSizes(info, cuUseRemoteKey, cuUseLocalKey);
}

uaAsymmetricSizes uaMessageSecurityImpl::AsymmetricReceiveSizes(TuaSecurePolicy policy) {
  const uaSecurityPolicyInfo& info = SecurityPolicyInfo(policy);
  if (!info.HasSecurity()) return {};
  asym().initRSADecrypt(cuUseLocalKey, info.fAsymmetricEncryptionPadding, info.fAsymmetricEncryptionHash);
  return AsymmetricSizes(info, cuUseLocalKey, cuUseRemoteKey);
}

uaAsymmetricSizes uaMessageSecurityImpl::AsymmetricSizes(const uaSecurityPolicyInfo& info,
                                                         TCertificateUsage encrypting,
                                                         TCertificateUsage signing) const {
  // In the error messages the remote key is called server and the local key client.
  const auto name = [](TCertificateUsage usage) { return usage == cuUseRemoteKey ? "server" : "client"; };
  const uaMessageSecurityAsym& a = asym();
  uaAsymmetricSizes s;
  // Both sizes are RSASize results in bytes, which CheckKeyBits multiplies by 8.
  s.fKeySize = a.RSASize(encrypting);
  s.fSignatureSize = a.RSASize(signing);
  CheckKeyBits(info, s.fKeySize, name(encrypting));
  CheckKeyBits(info, s.fSignatureSize, name(signing));
  s.fPlainBlockSize =
      EncryptionBlockSize(s.fKeySize, info.fAsymmetricEncryptionPadding, info.fAsymmetricEncryptionHash);
  s.fExtraPaddingByte = RsaNeedsExtraPaddingByte(s.fKeySize);
  return s;
}

ByteArray uaMessageSecurityImpl::EncryptRsaBlocks(TRSAPadding padding, THashAlgorithm hash, ByteSpan data,
                                                  size_t offset, size_t end, bool fill) {
  // Checked before the interface is touched, so a bad range raises first.
  CheckSecurityRange(data.size(), offset, end);
  uaMessageSecurityAsym& a = asym();
  const size_t k = a.RSASize(cuUseRemoteKey);
  const size_t p = EncryptionBlockSize(k, padding, hash);
  // The output holds one k-byte ciphertext block for each p-byte plain block.
  const size_t n = RsaBlockCount(end - offset, p);
  ByteArray result(k * n);
  // With fill the range is copied into p * n zero bytes, so the last block is zero-padded to a
  // full p bytes; without it the interface gets the range as it is.
  if (fill) {
    ByteArray copy(p * n, 0);
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(offset),
              data.begin() + static_cast<std::ptrdiff_t>(end), copy.begin());
    a.EncryptRsa(copy, 0, copy.size(), result, p, k);
  } else {
    a.EncryptRsa(data, offset, end, result, p, k);
  }
  return result;
}

ByteArray uaMessageSecurityImpl::DecryptRsaBlocks(TRSAPadding padding, THashAlgorithm hash, ByteSpan data,
                                                  size_t offset, size_t end) {
  CheckSecurityRange(data.size(), offset, end);
  uaMessageSecurityAsym& a = asym();
  const size_t k = a.RSASize(cuUseLocalKey);
  const size_t p = EncryptionBlockSize(k, padding, hash);
  const size_t len = end - offset;
  // Each ciphertext block is exactly k bytes: 512 bytes under a 256-byte key are two blocks, while
  // 500 bytes raise.
  if (len % k != 0) {
    throw EuaSecurityError("Encrypted data of " + std::to_string(len) + " bytes is not a whole number of " +
                           std::to_string(k) + "-byte RSA blocks");
  }
  // At most p plain bytes come from each block; the interface reports how many it wrote and the
  // array is cut to that.
  ByteArray result(p * (len / k));
  const size_t written = a.DecryptRsa(data, offset, end, result, p, k);
  if (written > result.size()) throw EuaSecurityError("decrypt error");
  result.resize(written);
  return result;
}

ByteArray uaMessageSecurityImpl::EncryptRsaPlainBlockSize(TRSAPadding padding, THashAlgorithm hash,
                                                          ByteSpan plain) {
  uaMessageSecurityAsym& a = asym();
  const size_t k = a.RSASize(cuUseRemoteKey);
  const size_t p = EncryptionBlockSize(k, padding, hash);
  const size_t n = RsaBlockCount(plain.size(), p);
  // Zero-padded to whole p-byte blocks as in EncryptRsaBlocks with fill, but encrypted through
  // EncryptRsaSecret.
  ByteArray copy(p * n, 0);
  const TZeroOnExit wipeCopy(copy);  // the password and its nonce
  std::copy(plain.begin(), plain.end(), copy.begin());
  ByteArray result(k * n);
  a.EncryptRsaSecret(padding, hash, copy, 0, copy.size(), result, p, k);
  return result;
}

ByteArray uaMessageSecurityImpl::Sign_Rsa(TRSAPadding padding, THashAlgorithm hash, ByteSpan data) {
  // Signs the whole of data with the loaded key; the overload below passes an explicit key and
  // password instead.
  return asym().Sign_Rsa(padding, hash, data, 0, data.size());
}

ByteArray uaMessageSecurityImpl::Sign_Rsa(TRSAPadding padding, THashAlgorithm hash, ByteSpan data,
                                          ByteSpan key, std::string_view password) {
  return asym().Sign_Rsa(padding, hash, data, 0, data.size(), key, password);
}

bool uaMessageSecurityImpl::Verify_Rsa(TRSAPadding padding, THashAlgorithm hash, ByteSpan data,
                                       ByteSpan signature) {
  return asym().Verify_Rsa(padding, hash, data, 0, data.size(), signature);
}

void uaMessageSecurityImpl::ActivateKeys(TuaSecurePolicy policy, TuaSecureMode mode,
                                         const uaChannelKeys& keys) {
  const uaSecurityPolicyInfo& info = SecurityPolicyInfo(policy);
  if (!info.HasSecurity()) return;
  // Client keys are the sending keys and are checked and installed first; the server keys are
  // checked only inside SwitchReceiveKeys, after the client keys are already in place.
  CheckDerivedKeys(info, keys.fClient, "Client");
  uaMessageSecuritySym& s = sym();
  // The signing key is installed whenever the policy has security, the encryption key and IV only
  // in the modes tested below.
  s.InitSymmetricSign(info.fSymmetricSignatureHash, keys.fClient.fSigningKey);
  if (mode == uaSSign || mode == uaSSignAndEncrypt) {
    s.InitEncryptSymm(info.fSymmetricAlgorithm, keys.fClient.fEncryptingKey, keys.fClient.fInitVector);
  }
  // Receive keys are set by SwitchReceiveKeys, which is public, so it can also replace them alone.
  SwitchReceiveKeys(policy, mode, keys.fServer);
}

void uaMessageSecurityImpl::SwitchReceiveKeys(TuaSecurePolicy policy, TuaSecureMode mode,
                                              const uaDerivedKeys& server) {
  const uaSecurityPolicyInfo& info = SecurityPolicyInfo(policy);
  if (!info.HasSecurity()) return;
  CheckDerivedKeys(info, server, "Server");
  uaMessageSecuritySym& s = sym();
  // The server's signing key verifies received messages, as its encrypting key and IV decrypt
  // them.
  s.InitSymmetricVerify(info.fSymmetricSignatureHash, server.fSigningKey);
  if (mode == uaSSign || mode == uaSSignAndEncrypt) {
    s.InitDecryptSymm(info.fSymmetricAlgorithm, server.fEncryptingKey, server.fInitVector);
  }
}

ByteArray uaMessageSecurityImpl::PSHA_impl(const THMAC& hmac, std::string_view label, ByteSpan secret,
                                           ByteSpan seed, size_t offset, size_t length) {
  // Only the HMAC's mode is used, to choose the hash.
  return varo::ua::PSHA_impl(ToHashAlg(hmac.fMode), label, secret, seed, offset, length);
}

// ---------------------------------------------------------------------------------------
// Registry

namespace {

// One slot per TuaSecurityLib value, guarded by lock; an empty function object marks a library
// without a factory.
struct Registry {
  std::mutex lock;
  std::array<uaSecurityFactory, 2> slots;
};

Registry& TheRegistry() {
  // A function-local static is built on first use with thread-safe initialization, so registration
  // from other static initializers finds it ready.
  static Registry r;
  return r;
}

size_t Slot(TuaSecurityLib lib) {
  const auto i = static_cast<size_t>(lib);
  // Values outside the two slots raise instead of indexing past the array.
  if (i >= 2) throw EuaSecurityError("Unknown security library " + std::to_string(i));
  return i;
}

}  // namespace

void SecurityLibClasses::Register(TuaSecurityLib lib, uaSecurityFactory factory) {
  const size_t i = Slot(lib);
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  // Replaces any earlier factory; registering nullptr empties the slot, which is all Unregister
  // does.
  r.slots[i] = std::move(factory);
}

void SecurityLibClasses::Unregister(TuaSecurityLib lib) {
  Register(lib, nullptr);
}

bool SecurityLibClasses::IsRegistered(TuaSecurityLib lib) {
  const size_t i = Slot(lib);
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  return static_cast<bool>(r.slots[i]);
}

uaSecurityFactory SecurityLibClasses::Factory(TuaSecurityLib lib) {
  const size_t i = Slot(lib);
  Registry& r = TheRegistry();
  std::lock_guard guard(r.lock);
  // Returns a copy, so the factory can be called after the lock is released.
  return r.slots[i];
}

std::unique_ptr<uaMessageSecurityImpl> SecurityLibClasses::Create(TuaSecurityLib lib) {
  // Called outside the lock, so that a factory may use the registry itself.
  const uaSecurityFactory factory = Factory(lib);
  // An empty slot and a factory that returns null both raise the same not-supported error.
  if (!factory) throw EuaSecurityError(kSecurityNotSupported);
  std::unique_ptr<uaMessageSecurityImpl> p = factory();
  if (!p) throw EuaSecurityError(kSecurityNotSupported);
  return p;
}

std::unique_ptr<uaMessageSecurityImpl> SecurityLibClasses::Select(
    std::unique_ptr<uaMessageSecurityImpl> current, TuaSecurityLib lib) {
  // A provider already of the requested library is returned as it is; otherwise the passed one is
  // destroyed when this returns, also when Create raises.
  if (current && current->SecurityLib() == lib) return current;
  return Create(lib);
}

std::string_view SecurityLibClasses::Name(TuaSecurityLib lib) {
  switch (lib) {
    case uaSOpenSSL:
      return "uaSOpenSSL";
    case uaSNative:
      return "uaSNative";
  }
  // Values outside the two enumerators give an empty name.
  return {};
}

bool SecurityLibClasses::FromName(std::string_view name, TuaSecurityLib& lib) {
  // The match is exact and case-sensitive; when nothing matches, lib is left untouched and false
  // is returned.
  for (TuaSecurityLib l : {uaSOpenSSL, uaSNative}) {
    if (Name(l) == name) {
      lib = l;
      return true;
    }
  }
  return false;
}

}  // namespace varo::ua
