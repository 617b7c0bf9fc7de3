// SPDX-License-Identifier: MPL-2.0
#include "ua/transport/channel.h"

#include <algorithm>
#include <chrono>

#include "platform/strings.h"
#include "ua/security/security_error.h"
#include "ua/security/x509.h"

namespace varo::ua {

// ---------------------------------------------------------------------------------------
// Policies and modes

std::string uaSecurityPolicies::uaSecurityPolicyToString(TuaSecurePolicy aPolicy) {
  // Returns "" for uaSPNULL and for any value past the last known policy
  // (uaSPAes256_Sha256_RsaPss); uaSPNone is not excluded, so it yields the None policy URI.
  if (aPolicy == uaSPNULL || aPolicy > uaSPAes256_Sha256_RsaPss) return {};
  return std::string(SecurityPolicyUri(aPolicy));
}

// Only policies with security take part in the match, so the None URI and any unknown URI both
// come back as uaSPNone.
TuaSecurePolicy uaSecurityPolicies::StringToUaSecurityPolicy(std::string_view aUri) {
  for (const uaSecurityPolicyInfo& p : SecurityPolicies())
    if (p.HasSecurity() && p.fUri == aUri) return p.fPolicy;
  return uaSPNone;
}

// An empty URI counts as no security, the same as the None policy URI.
bool uaSecurityPolicies::HasNoSecurity(std::string_view aUri) {
  return aUri.empty() || aUri == SecurityPolicyUri(uaSPNone);
}

// Same bounds as uaSecurityPolicyToString: uaSPNULL and out-of-range values give "".
std::string uaSecurityPolicies::PolicyName(TuaSecurePolicy aPolicy) {
  if (aPolicy == uaSPNULL || aPolicy > uaSPAes256_Sha256_RsaPss) return {};
  return std::string(SecurityPolicyInfo(aPolicy).fName);
}

// uaSNULL and any other value outside the three named modes give "".
std::string SecureModeToString(TuaSecureMode aMode) {
  switch (aMode) {
    case uaSNone:
      return "None";
    case uaSSign:
      return "Sign";
    case uaSSignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return {};
  }
}

// Steady clock, so token ages measured with it are unaffected by changes to the wall clock.
int64_t uaMonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------
// Tokens

TDateTime uaChannelToken::TokenExpiry() const {
  // TDateTime counts in days, so the lifetime in milliseconds is divided by 86,400,000; a lifetime
  // of 3,600,000 ms adds 0.041666 days, one hour.
  return fcreatedAt + static_cast<double>(flifetime) / 86400000.0;
}

// Age is measured on the monotonic clock from fcreatedAtMs, not from fcreatedAt. Example: lifetime
// 600,000 ms gives usable 750,000 ms, so the token is still accepted 749,999 ms after creation and
// refused at 750,000. The sum is formed in 64 bits so a large lifetime plus its quarter cannot
// wrap.
bool uaChannelToken::TokenIsUsable(int64_t aNowMs) const {
  // Lifetime plus a grace of a quarter of it.
  const int64_t usable = int64_t{flifetime} + int64_t{flifetime} / 4;
  return aNowMs - fcreatedAtMs < usable;
}

// Lifetime 0 marks the token as having no negotiated lifetime: SelectReadToken never expires such
// a token and never picks it as the previous token except through the last-used reference.
void uaChannelToken::ResetToken() {
  ftokenId = 0;
  fcreatedAt = NowUtc();
  fcreatedAtMs = uaMonotonicMs();
  flifetime = 0;
  fLocal.Clear();
  fRemote.Clear();
}

// ---------------------------------------------------------------------------------------
// Asymmetric delegate

using AsymDelegate = uaChannelDelegates::uaAsymmetricDelegate;

// Shared by both delegates and by SetLocalPrivateKey as the error text when the channel has no
// provider.
constexpr const char* kNoProviderText = "No security provider is installed in the channel";
using SymDelegate = uaChannelDelegates::uaSymmetricDelegate;

// Every sign, verify, encrypt and decrypt call on an asymmetric delegate passes through here, so
// after a failed size query each of them raises the stored reason until UpdatePolicyParameters
// succeeds.
uaMessageSecurityImpl& AsymDelegate::Security() const {
  uaMessageSecurityImpl* s = fChannel.Security();
  if (!s) throw EuaSecurityError(kNoProviderText);
  if (!fSizesError.empty()) throw EuaSecurityError(fSizesError);
  return *s;
}

// Sizes and the stored error are cleared first so nothing from the previous policy survives; for a
// policy without security the sizes stay zero and the padding and hash fields keep their old
// values.
void AsymDelegate::UpdatePolicyParameters(TuaSecurePolicy aPolicy) {
  fSecured = uaSecurityPolicies::HasSecurityPolicy(aPolicy);
  fSizes = {};
  fSizesError.clear();
  if (!fSecured) return;
  const uaSecurityPolicyInfo& info = SecurityPolicyInfo(aPolicy);
  fRSACryptPaddingMode = info.fAsymmetricEncryptionPadding;
  fRSACryptHash = info.fAsymmetricEncryptionHash;
  fRSASignPaddingMode = info.fAsymmetricSignaturePadding;
  fSignHash = info.fAsymmetricSignatureHash;
  uaMessageSecurityImpl* s = fChannel.Security();
  if (!s) {
    fSizesError = kNoProviderText;
    return;
  }
  // Keys may be loaded after the policy is chosen; the sizes are taken again then.
  try {
    // The write delegate asks for send sizes and the read delegate for receive sizes; a failure is
    // kept in fSizesError instead of raised, so a policy can be chosen before keys or certificates
    // are loaded.
    fSizes = fIsWrite ? s->AsymmetricSendSizes(aPolicy) : s->AsymmetricReceiveSizes(aPolicy);
  } catch (const std::exception& e) {
    fSizesError = e.what();
  }
}

// Each of the three fields is counted with a 4-byte length prefix, hence the 12. Example: a
// 56-byte URI, a 1,000-byte certificate and a 20-byte thumbprint give 1,088.
uint32_t AsymDelegate::SecurityHeaderSize() const {
  return static_cast<uint32_t>(fHeader.fSecureHeader.fSecurityPolicyUri.size() +
                               fHeader.fSecureHeader.fSenderCertificate.size() +
                               fHeader.fSecureHeader.fReceiverCertificateThumbprint.size() + 12);
}

// Only the write delegate fills the header certificates; the read delegate's header is left as it
// stands. The thumbprint is taken from the leaf of the remote chain, and an empty remote
// certificate gives an empty thumbprint.
void AsymDelegate::updateSecurityInfo() {
  const uaTcpConnectionData& cd = fChannel.ConnectionData();
  if (fIsWrite) {
    if (fSecured) {
      fHeader.fSecureHeader.fSenderCertificate = cd.fLocalCertificate;
      fHeader.fSecureHeader.fReceiverCertificateThumbprint =
          cd.fRemoteCertificate.empty() ? ByteArray{}
                                        : TTools::createThumbprint(LeafCertificate(cd.fRemoteCertificate));
    } else {
      fHeader.fSecureHeader.fSenderCertificate.clear();
      fHeader.fSecureHeader.fReceiverCertificateThumbprint.clear();
    }
  }
  // RSA: the padded plaintext is a multiple of the plain block, each block becomes k bytes.
  SetSecurity(fSecured, fSecured, static_cast<uint32_t>(fSizes.fPlainBlockSize),
              static_cast<uint32_t>(fSizes.fKeySize), static_cast<uint32_t>(fSizes.fPlainBlockSize),
              static_cast<uint32_t>(fSizes.fSignatureSize), fSizes.fExtraPaddingByte);
  // The check needs valid sizes, so it is skipped while fSizesError is set; a send buffer size of
  // 0 also skips it.
  if (fIsWrite && fSecured && fSizesError.empty()) {
    const uint32_t s = cd.SendBufferSize();
    const uint64_t h = SecurityHeaderSize();
    // The std::min keeps the subtraction from going below zero: if signature, padding overhead and
    // 8 reach the buffer size the limit becomes 0 and any header is reported. Example: s=8192,
    // signature 256, overhead 2 gives a limit of 7926, so a header of 7926 bytes or more is
    // reported.
    if (s != 0 && h >= uint64_t{s} - std::min<uint64_t>(s, SignatureSize() + PaddingOverHead() + 8)) {
      const std::string text = varo::Format(
          "AsymmetricSecurityHeader is %d bytes which is too large for the send buffer size of %d bytes.",
          static_cast<int>(h), static_cast<int>(s));
      // Reported, not raised: the channel's handler only queues the text, and DeliverReports hands
      // it out later.
      if (fOnReportError) fOnReportError(text);
    }
  }
}

// The whole span is signed with the policy's asymmetric padding and hash.
ByteArray AsymDelegate::SignChunk(ByteSpan aData) {
  return Security().asym().Sign_Rsa(fRSASignPaddingMode, fSignHash, aData, 0, aData.size());
}

bool AsymDelegate::VerifyChunk(ByteSpan aData, ByteSpan aSignature) {
  return Security().asym().Verify_Rsa(fRSASignPaddingMode, fSignHash, aData, 0, aData.size(), aSignature);
}

// Encryption uses the policy's asymmetric padding and hash over the whole span, block by block.
ByteArray AsymDelegate::EncryptChunk(ByteSpan aPlain) {
  return Security().EncryptRsaBlocks(fRSACryptPaddingMode, fRSACryptHash, aPlain, 0, aPlain.size());
}

ByteArray AsymDelegate::DecryptChunk(ByteSpan aCipher) {
  return Security().DecryptRsaBlocks(fRSACryptPaddingMode, fRSACryptHash, aCipher, 0, aCipher.size());
}

// ---------------------------------------------------------------------------------------
// Symmetric delegate

uaMessageSecurityImpl& SymDelegate::Security() const {
  // Unlike the asymmetric delegate, there is no stored size error to check here.
  uaMessageSecurityImpl* s = fChannel.Security();
  if (!s) throw EuaSecurityError(kNoProviderText);
  return *s;
}

// For a policy without security the sizes are zeroed and the current token is reset to id 0 with
// lifetime 0; fEncryptMode and fSignHash then keep their previous values.
void SymDelegate::UpdatePolicyParameters(TuaSecurePolicy aPolicy) {
  fPolicy = aPolicy;
  if (!uaSecurityPolicies::HasSecurityPolicy(aPolicy)) {
    fSignatureSize = 0;
    fsignatureKeySize = 0;
    fKeySize = 0;
    fChannelSecurity.currentToken->ResetToken();
    return;
  }
  const uaSecurityPolicyInfo& info = SecurityPolicyInfo(aPolicy);
  fSignatureSize = static_cast<uint32_t>(info.fSymmetricSignatureSize);
  fsignatureKeySize = static_cast<uint32_t>(info.fSigningKeyLength);
  fKeySize = static_cast<uint32_t>(info.fEncryptingKeyLength);
  fEncryptMode = info.fSymmetricAlgorithm;
  fSignHash = info.fSymmetricSignatureHash;
}

// Reads fPolicy and fSignatureSize, so it must run after UpdatePolicyParameters. Example: the None
// policy with mode SignAndEncrypt gives no signing, no encryption, block size 1 and signature size
// 0.
void SymDelegate::updateSecurityInfo() {
  const TuaSecureMode mode = fChannel.SecurityMode();
  const bool secured = uaSecurityPolicies::HasSecurityPolicy(fPolicy);
  const bool sign = secured && (mode == uaSSign || mode == uaSSignAndEncrypt);
  const bool encrypt = secured && mode == uaSSignAndEncrypt;
  const uint32_t block = secured ? 16 : 1;
  SetSecurity(sign, encrypt, block, block, block, fSignatureSize, false);
}

// Builds the context text for token errors from the read header's channel id and both tokens' ids.
std::string SymDelegate::Details(uint32_t aTokenId) const {
  return varo::Format("ChanneId=%u, TokenId=%u, CurrentTokenId=%u, PreviousTokenId=%u",
                      fReadHeader.fHeader.fSecureChannelId, aTokenId, fChannelSecurity.currentToken->ftokenId,
                      fChannelSecurity.previousToken->ftokenId);
}

// The id is recorded in the read header before any check. Preference: the last used token if it is
// still current or previous and matches, then the current token, then the previous one only with a
// nonzero lifetime. Example: after renewal current=7, previous=6; a chunk with 6 switches the
// receive keys to token 6, and the next chunk with 7 switches back.
void SymDelegate::SelectReadToken(uint32_t aTokenId) {
  fReadHeader.fSecureHeader.ftokenId = aTokenId;
  const uaChannelToken* cur = fChannelSecurity.currentToken.get();
  const uaChannelToken* prev = fChannelSecurity.previousToken.get();
  const uaChannelToken* pick = nullptr;
  if (fLastUsedReadTokenRef && fLastUsedReadTokenRef->ftokenId == aTokenId &&
      (fLastUsedReadTokenRef == cur || fLastUsedReadTokenRef == prev))
    pick = fLastUsedReadTokenRef;
  else if (cur->ftokenId == aTokenId)
    pick = cur;
  else if (prev->ftokenId == aTokenId && prev->flifetime != 0)
    pick = prev;
  // No token matches the id: the text is queued through the report handler and the same text is
  // raised with uaBadSecureChannelTokenUnknown.
  if (!pick) {
    const std::string text = "SecurityTokenId is not known. " + Details(aTokenId);
    if (fOnReportError) fOnReportError(text);
    throw EuaStatusError(uaBadSecureChannelTokenUnknown, text);
  }
  // A token with lifetime 0 is the unsecured start-up token (id 0 before the first response
  // is never accepted above, except on a None channel where no keys exist).
  if (pick->flifetime != 0 && !pick->TokenIsUsable()) {
    // An expired token raises the same status as an unknown one.
    const std::string text = "SecurityToken has timeouted. " + Details(aTokenId);
    if (fOnReportError) fOnReportError(text);
    throw EuaStatusError(uaBadSecureChannelTokenUnknown, text);
  }
  // Receive keys are switched only when the picked token differs from the last one, so a run of
  // chunks under one token costs one switch. The reference is set after SwitchReceiveKeys, so if
  // that raises, the next chunk tries the switch again.
  if (pick != fLastUsedReadTokenRef) {
    if (uaSecurityPolicies::HasSecurityPolicy(fPolicy)) {
      // The remote keys of the token are the ones incoming chunks are checked and decrypted with.
      uaDerivedKeys server{pick->fRemote.fSigningKey, pick->fRemote.fEncryptingKey,
                           pick->fRemote.fInitializationVector};
      Security().SwitchReceiveKeys(fPolicy, fChannel.SecurityMode(), server);
    }
    fLastUsedReadTokenRef = pick;
  }
}

// Precondition: both nonces are in the connection data; ActivateToken stores the remote nonce
// before calling this. Client keys become the token's local keys and server keys its remote keys.
void SymDelegate::DeriveKeys() {
  uaChannelToken& t = *fChannelSecurity.currentToken;
  const uaTcpConnectionData& cd = fChannel.ConnectionData();
  const uaChannelKeys keys = DeriveChannelKeys(fPolicy, cd.fLocalNonce, cd.fRemoteNonce);
  t.fLocal = {keys.fClient.fSigningKey, keys.fClient.fEncryptingKey, keys.fClient.fInitVector};
  t.fRemote = {keys.fServer.fSigningKey, keys.fServer.fEncryptingKey, keys.fServer.fInitVector};
  Security().ActivateKeys(fPolicy, fChannel.SecurityMode(), keys);
  // ActivateKeys has installed this token's receive keys, so marking it last used keeps
  // SelectReadToken from switching again for it.
  fLastUsedReadTokenRef = &t;
}

ByteArray SymDelegate::SignChunk(ByteSpan aData) {
  return Security().sym().SymmetricSign(aData, 0, aData.size());
}

bool SymDelegate::VerifyChunk(ByteSpan aData, ByteSpan aSignature) {
  return Security().sym().SymmetricVerify(aData, 0, aData.size(), aSignature);
}

// The output buffer is the same size as the input, so encryption here adds no bytes.
ByteArray SymDelegate::EncryptChunk(ByteSpan aPlain) {
  ByteArray out(aPlain.size());
  Security().sym().encryptSymm(aPlain, 0, out, aPlain.size());
  return out;
}

ByteArray SymDelegate::DecryptChunk(ByteSpan aCipher) {
  ByteArray out(aCipher.size());
  Security().sym().DecryptSymm(aCipher, 0, out, aCipher.size());
  return out;
}

// ---------------------------------------------------------------------------------------
// Channel

uaChannel::uaChannel(uaConnection& aConnection)
    : fConnection(aConnection),
      fAsymDelegateRead_(std::make_unique<AsymDelegate>(*this, false)),
      fAsymDelegateWrite_(std::make_unique<AsymDelegate>(*this, true)),
      fSymmDelegate(std::make_unique<SymDelegate>(*this)) {
  // Delegates only queue texts under fReportLock, since they run inside send or token locks;
  // DeliverReports calls the user handler later with no lock held.
  auto report = [this](const std::string& text) {
    std::lock_guard lock(fReportLock);
    fReports.push_back(text);
  };
  fAsymDelegateRead_->fOnReportError = report;
  fAsymDelegateWrite_->fOnReportError = report;
  fSymmDelegate->fOnReportError = report;
  // Starts on the None mode and policy, so no provider is needed to construct the channel.
  ChangeSecurityProtocol(uaSNone, uaSPNone);
  fChunkDecoder.SetLimits(fConnectionData.fLimits.ReceiveLimits());
  fChunkDecoder.SetSequenceCheck(true);
}

// Detaches the provider so it keeps no pointer to a destroyed channel.
uaChannel::~uaChannel() {
  if (fcrypt) fcrypt->setChannel(nullptr);
}

// scoped_lock takes both locks together, avoiding an order-dependent deadlock with other methods
// that take both.
void uaChannel::init() {
  std::scoped_lock lock(fSendLock, fTokenLock);
  SetSecureChannelId(0);
  SetWriteTokenId(0);
  fSymmDelegate->fReadHeader = {};
  fAsymDelegateRead_->fHeader = {};
  fConnectionData.ResetSequenceNumber();
  fConnectionData.fLocalNonce.clear();
  fConnectionData.fRemoteNonce.clear();
  uaChannelSecurity& cs = fSymmDelegate->fChannelSecurity;
  cs.currentToken->ResetToken();
  cs.previousToken->ResetToken();
  cs.currentToken->fchannelId = 0;
  cs.previousToken->fchannelId = 0;
  // Both tokens now have id 0, so a chunk with token id 0 is picked through the last-used branch
  // without a key switch or an expiry check.
  fSymmDelegate->fLastUsedReadTokenRef = cs.previousToken.get();
  fChunkDecoder.Clear();
  fChunkDecoder.ResetSequence();
  fConnection.SetState(uaCS_Connecting);
}

// The policy goes first because the mode update reads the policy stored in the symmetric delegate.
void uaChannel::ChangeSecurityProtocol(TuaSecureMode aMode, TuaSecurePolicy aSecurityPolicy) {
  ChangeSecurityPolicy(aSecurityPolicy);
  ChangeSecurityMode(aMode);
}

// Two comparisons are needed because SetSecurity writes uaSPNULL into the connection data before
// calling here; the symmetric delegate's own policy then decides whether this counts as a change.
void uaChannel::ChangeSecurityPolicy(TuaSecurePolicy aPolicy) {
  // The symmetric side (and with it the running token) changes only with the policy; the
  // asymmetric sizes are taken again every time, since they follow the loaded keys.
  const bool changed = aPolicy != fConnectionData.fSecurityPolicy || aPolicy != fSymmDelegate->fPolicy;
  fConnectionData.fSecurityPolicy = aPolicy;
  if (changed) {
    fSymmDelegate->UpdatePolicyParameters(aPolicy);
    fSymmDelegate->updateSecurityInfo();
  }
  fAsymDelegateRead_->UpdatePolicyParameters(aPolicy);
  fAsymDelegateWrite_->UpdatePolicyParameters(aPolicy);
  // uaSPNULL is mapped to uaSPNone, so the header always carries a policy URI.
  fAsymDelegateWrite_->fHeader.fSecureHeader.fSecurityPolicyUri =
      uaSecurityPolicies::uaSecurityPolicyToString(aPolicy == uaSPNULL ? uaSPNone : aPolicy);
  fAsymDelegateRead_->updateSecurityInfo();
  fAsymDelegateWrite_->updateSecurityInfo();
  // Hands out any header-size reports queued by the two asymmetric updates above.
  DeliverReports();
}

// Only the symmetric side depends on the mode; the asymmetric delegates are left as they are.
void uaChannel::ChangeSecurityMode(TuaSecureMode aMode) {
  fConnectionData.fMessageSecurityMode = aMode;
  fSymmDelegate->updateSecurityInfo();
}

// Mode and policy are set to NULL before the updates, so the policy change always takes effect and
// every delegate is rebuilt against the new provider.
void uaChannel::SetSecurity(std::unique_ptr<uaMessageSecurityImpl> aProvider) {
  if (fcrypt) fcrypt->setChannel(nullptr);
  fcrypt = std::move(aProvider);
  fConnectionData.fMessageSecurityMode = uaSNULL;
  fConnectionData.fSecurityPolicy = uaSPNULL;
  if (fcrypt) fcrypt->setChannel(this);
  ChangeSecurityPolicy(uaSPNULL);
  ChangeSecurityMode(uaSNULL);
}

uint32_t uaChannel::SecureChannelId() const {
  return fSecureChannelId.load();
}

// Goes into both write headers; read headers keep what was received.
void uaChannel::SetSecureChannelId(uint32_t aId) {
  fAsymDelegateWrite_->fHeader.fHeader.fSecureChannelId = aId;
  fSymmDelegate->fWriteHeader.fHeader.fSecureChannelId = aId;
  fSecureChannelId.store(aId);
}

uint32_t uaChannel::TokenId() const {
  return fTokenId.load();
}

// Only the symmetric write header carries the token id.
void uaChannel::SetWriteTokenId(uint32_t aId) {
  fSymmDelegate->fWriteHeader.fSecureHeader.ftokenId = aId;
  fTokenId.store(aId);
}

void uaChannel::SetCertificate(TCertificateUsage usage, ByteArray der) {
  fConnectionData.setCertificate(usage, std::move(der));
}

// Only the leaf of a certificate chain is loaded as the remote key. The policy is applied again
// even with no provider or certificate, so the asymmetric sizes and the receiver thumbprint follow
// the current certificate.
void uaChannel::LoadRemoteCertificate() {
  if (fcrypt && !fConnectionData.fRemoteCertificate.empty())
    fcrypt->asym().LoadPublicCertificate(LeafCertificate(fConnectionData.fRemoteCertificate), cuUseRemoteKey);
  ChangeSecurityPolicy(fConnectionData.fSecurityPolicy);
}

void uaChannel::SetRemoteCertificate(ByteArray aDer) {
  fConnectionData.fRemoteCertificate = std::move(aDer);
  LoadRemoteCertificate();
}

void uaChannel::SetLocalCertificate(ByteArray aDer) {
  fConnectionData.fLocalCertificate = std::move(aDer);
  if (fcrypt && !fConnectionData.fLocalCertificate.empty())
    fcrypt->asym().LoadPublicCertificate(LeafCertificate(fConnectionData.fLocalCertificate), cuUseLocalKey);
  ChangeSecurityPolicy(fConnectionData.fSecurityPolicy);
}

// The key is loaded with an empty password, then the asymmetric sizes are taken again for the
// current policy.
void uaChannel::SetLocalPrivateKey(ByteSpan aKey) {
  if (!fcrypt) throw EuaSecurityError(kNoProviderText);
  fcrypt->LoadPrivateKey(aKey, "");
  ChangeSecurityPolicy(fConnectionData.fSecurityPolicy);
}

// Applies the limits from the remote acknowledge to the decoder and the connection buffers;
// reports are delivered after both locks are released.
void uaChannel::UpdateMaxSize(const uaMessageAck& aRemote) {
  {
    std::scoped_lock lock(fSendLock, fTokenLock);
    fConnectionData.fLimits.UpdateMaxSize(aRemote);
    fChunkDecoder.SetLimits(fConnectionData.fLimits.ReceiveLimits());
    fConnection.SetReceiveBufferSize(fConnectionData.fLimits.fHandShakeLimits.fReceiveBufferSize);
    fConnection.SetSendBufferSize(fConnectionData.fLimits.fHandShakeLimits.fSendBufferSize);
    // The header-size check depends on the send buffer.
    fAsymDelegateWrite_->updateSecurityInfo();
  }
  DeliverReports();
}

// Can only narrow the receive size through MinLimit, and the decoder takes the new limit at once.
void uaChannel::LimitReceiveMessageSize(uint32_t aMaxSize) {
  std::scoped_lock lock(fSendLock, fTokenLock);
  uaTcpConnectionLimits& limits = fConnectionData.fLimits;
  limits.fReceiveMaxMessageSize = MinLimit(limits.fReceiveMaxMessageSize, aMaxSize);
  fChunkDecoder.SetLimits(limits.ReceiveLimits());
}

uint32_t uaChannel::ReceiveMaxMessageSize() {
  // Changed only under both locks; one of them is enough to read it.
  std::lock_guard lock(fTokenLock);
  return fConnectionData.fLimits.fReceiveMaxMessageSize;
}

// Queued reports are swapped out under the lock and the handler runs without it; with no handler
// they are dropped.
void uaChannel::DeliverReports() {
  std::vector<std::string> reports;
  {
    std::lock_guard lock(fReportLock);
    reports.swap(fReports);
  }
  if (fOnReportError)
    for (const std::string& text : reports) fOnReportError(text);
}

// Every send method builds this before taking fSendLock, so it is destroyed after the lock is
// released.
uaChannel::SendScope::SendScope(uaChannel& aChannel) : fChannel(aChannel), fHold(aChannel.fConnection) {
  std::lock_guard lock(fChannel.fSendersLock);
  ++fChannel.fSenders;
}

uaChannel::SendScope::~SendScope() {
  // The send lock is released by now: the report of a failed send runs without it.
  fHold.Deliver();
  // Notified under the lock: the channel may go as soon as the waiter sees the count at 0.
  std::lock_guard lock(fChannel.fSendersLock);
  --fChannel.fSenders;
  fChannel.fSendersGone.notify_all();
}

// Blocks until every SendScope is destroyed.
void uaChannel::WaitSendersGone() {
  std::unique_lock lock(fSendersLock);
  fSendersGone.wait(lock, [this] { return fSenders == 0; });
}

// The URL is kept in the stored request as well, so the limits keep the endpoint that was sent.
void uaChannel::SendHelloMessage(std::string_view aUrl) {
  const SendScope scope(*this);
  std::lock_guard lock(fSendLock);
  uaMessageHello hello = fConnectionData.fLimits.fRequest;
  hello.fEndpointUrl = std::string(aUrl);
  fConnectionData.fLimits.fRequest.fEndpointUrl = hello.fEndpointUrl;
  fWriter.WriteMessageHello(hello);
  if (!fConnection.SendMessage(fWriter.View()))
    throw EuaTcpError("The Hello message could not be sent: the connection is not open");
}

// The caller holds fSendLock, which guards the shared writer and encoder; the flag picks the
// asymmetric or the symmetric write header.
void uaChannel::sendChunks(uint32_t aType, uaChunkHandler::uaDelegate& aDelegate, uint32_t aRequestId,
                           const TuaObj& aObj, bool aAsymmetric) {
  // Stop at the first chunk that cannot be sent: the connection is faulted by then and has
  // reported it, so the rest of the message is dropped and the caller learns at once.
  const uaChunkSendCallback send = [this](ByteSpan chunk) {
    if (!fConnection.SendMessage(chunk))
      throw EuaTcpError("The message could not be sent: the connection is closed or faulted");
  };
  if (aAsymmetric)
    fChunkEncoder.WriteMessageChunks(aType, aDelegate, send, aRequestId, aObj, fConnectionData, fWriter,
                                     fAsymDelegateWrite_->fHeader);
  else
    fChunkEncoder.WriteMessageChunks(aType, aDelegate, send, aRequestId, aObj, fConnectionData, fWriter,
                                     fSymmDelegate->fWriteHeader);
}

void uaChannel::SendOpenSecureChannel(uint32_t aRequestId, const TuaObj& aObj) {
  const SendScope scope(*this);
  std::lock_guard lock(fSendLock);
  sendChunks(uaTcpOpenSecureChannel, *fAsymDelegateWrite_, aRequestId, aObj, true);
}

void uaChannel::SendMessage(uint32_t aRequestId, const TuaObj& aObj) {
  const SendScope scope(*this);
  std::lock_guard lock(fSendLock);
  sendChunks(uaTcpMessage, *fSymmDelegate, aRequestId, aObj, false);
}

// The connection is marked as closing before any chunk of the close request goes out.
void uaChannel::SendCloseSecureChannel(uint32_t aRequestId, const TuaObj& aObj) {
  const SendScope scope(*this);
  std::lock_guard lock(fSendLock);
  fConnection.MarkClose();
  sendChunks(uaTcpCloseSecureChannel, *fSymmDelegate, aRequestId, aObj, false);
}

// A secured policy needs a nonce of at least its nonce length; a shorter one raises
// uaBadSecurityChecksFailed before the nonce, the tokens or the write token id change.
void uaChannel::ActivateToken(uint32_t aTokenId, ByteSpan aRemoteNonce, uint32_t aTokenLifetime) {
  std::scoped_lock lock(fSendLock, fTokenLock);
  const bool secured = uaSecurityPolicies::HasSecurityPolicy(fConnectionData.fSecurityPolicy);
  if (secured && aRemoteNonce.size() < SecurityPolicyNonceLength(fConnectionData.fSecurityPolicy))
    throw EuaStatusError(
        uaBadSecurityChecksFailed,
        varo::Format("the server nonce has %zu bytes, the policy needs %zu", aRemoteNonce.size(),
                     SecurityPolicyNonceLength(fConnectionData.fSecurityPolicy)));
  fConnectionData.fRemoteNonce.assign(aRemoteNonce.begin(), aRemoteNonce.end());
  uaChannelSecurity& cs = fSymmDelegate->fChannelSecurity;
  // Taken before SwapToken so it can be compared against the object that becomes current.
  const uaChannelToken* lastRead = fSymmDelegate->fLastUsedReadTokenRef;
  cs.SwapToken();
  uaChannelToken& t = *cs.currentToken;
  // The reused object may have been the token the receive side reads with; should the key
  // derivation below fail, no chunk is read with keys that no longer match it.
  if (lastRead == &t) fSymmDelegate->fLastUsedReadTokenRef = nullptr;
  t.fchannelId = SecureChannelId();
  t.ftokenId = aTokenId;
  t.fcreatedAt = NowUtc();
  t.fcreatedAtMs = uaMonotonicMs();
  t.flifetime = aTokenLifetime;
  t.fLocal.Clear();
  t.fRemote.Clear();
  // Without security no keys exist, so the new token becomes the read token directly.
  if (secured) {
    fSymmDelegate->DeriveKeys();
  } else {
    fSymmDelegate->fLastUsedReadTokenRef = &t;
  }
  // Set last: if key derivation raises, outgoing chunks keep the previous token id.
  SetWriteTokenId(aTokenId);
}

}  // namespace varo::ua
