// SPDX-License-Identifier: MPL-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/service_types.h"
#include "ua/transport/chunk.h"
#include "ua/transport/tcp_message_io.h"

namespace varo::ua {
namespace {

// ---------------------------------------------------------------------------------------
// Fake security with realistic sizes. The "signature" is a keyed 64-bit FNV hash spread over
// the signature size; the "cipher" XORs a position-dependent key stream and, for the
// asymmetric kind, appends Bc - Bp check bytes to every block, which decryption verifies.
// Every call is recorded so the tests can see what the chunk layer asked for.

uint64_t Fnv(ByteSpan data, uint64_t seed) {
  // Starts from the 64-bit FNV-1a offset basis mixed with the seed, then XORs in each byte and
  // multiplies by the FNV prime. Different seeds give unrelated hashes of the same data, and
  // Signature uses one seed per 8-byte slice.
  uint64_t h = 1469598103934665603ull ^ seed;
  for (uint8_t b : data) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// Stands in for a security provider. SetSecurity fixes whether chunks are signed and encrypted,
// plus the block and signature sizes. The overrides below are deterministic, so a chunk sealed by
// one instance verifies and decrypts under another instance with the same settings.
class FakeDelegate final : public uaChunkHandler::uaDelegate {
 public:
  // Symmetric: AES-like 16-byte blocks and a 32-byte HMAC-SHA256-like signature.
  static FakeDelegate Symmetric(bool aEncrypt, uint32_t aSignatureSize = 32) {
    FakeDelegate d;
    // With every block size 16, the fake cipher appends no check bytes (bc - bp is 0), so
    // ciphertext is exactly as long as plaintext.
    d.SetSecurity(true, aEncrypt, 16, 16, 16, aSignatureSize, false);
    return d;
  }
  // Asymmetric with a k-byte RSA key and OAEP-SHA1 blocks: Bp = k - 42, Bc = k, signature k.
  static FakeDelegate Asymmetric(uint32_t aKeyBytes) {
    FakeDelegate d;
    // With a 256-byte key, 214-byte plaintext blocks become 256-byte cipher blocks with 42 check
    // bytes each. The last flag is true only for keys over 256 bytes, which is the case the tests
    // treat as needing two padding-size bytes.
    d.SetSecurity(true, true, aKeyBytes - 42, aKeyBytes, aKeyBytes - 42, aKeyBytes, aKeyBytes > 256);
    return d;
  }

  ByteArray SignChunk(ByteSpan aData) override {
    // Seal calls Signature directly, so only the encoder's calls are counted here; the round trip
    // compares this count with verifyCalls.
    ++signCalls;
    return Signature(aData);
  }
  // The length check runs before std::equal, so a short signature is rejected without reading past
  // its end. rejectAll fails every chunk, but the call is still counted and its size recorded.
  bool VerifyChunk(ByteSpan aData, ByteSpan aSignature) override {
    ++verifyCalls;
    lastVerifiedSize = aData.size();
    const ByteArray s = Signature(aData);
    return !rejectAll && aSignature.size() == s.size() && std::equal(s.begin(), s.end(), aSignature.begin());
  }
  ByteArray EncryptChunk(ByteSpan aPlain) override {
    const uint32_t bp = PlainTextBlockSize(), bc = CipherTextBlockSize();
    // A plaintext that is not a whole number of blocks means the chunk layer padded wrongly. A
    // std::logic_error is not caught by StatusOf, so this shows up as a test failure rather than
    // as an expected status.
    if (aPlain.size() % bp != 0) throw std::logic_error("plaintext is not a whole number of blocks");
    // Kept so the round trip can check padding, which cannot be seen on the wire once encrypted.
    plaintexts.emplace_back(aPlain.begin(), aPlain.end());
    ByteArray out;
    for (size_t b = 0; b < aPlain.size(); b += bp) {
      // The key stream is indexed by the plaintext offset b + i, and bc - bp bytes of 0xA5 follow
      // each block.
      for (size_t i = 0; i < bp; ++i) out.push_back(aPlain[b + i] ^ Key(b + i));
      out.insert(out.end(), bc - bp, 0xA5);
    }
    return out;
  }
  ByteArray DecryptChunk(ByteSpan aCipher) override {
    const uint32_t bp = PlainTextBlockSize(), bc = CipherTextBlockSize();
    if (aCipher.size() % bc != 0) throw std::logic_error("ciphertext is not a whole number of blocks");
    ByteArray out;
    // pos counts plaintext bytes across blocks, which reproduces the b + i offsets of EncryptChunk
    // even though b here steps by bc.
    size_t pos = 0;
    for (size_t b = 0; b < aCipher.size(); b += bc) {
      for (size_t i = 0; i < bp; ++i, ++pos) out.push_back(aCipher[b + i] ^ Key(pos));
      // A changed check byte throws EuaTcpError, a transport error rather than a status error,
      // which UndecryptableChunkRaisesAndClears expects to pass through the decoder.
      for (size_t i = bp; i < bc; ++i)
        if (aCipher[b + i] != 0xA5) throw EuaTcpError("block does not decrypt");
    }
    return out;
  }

  // Fills SignatureSize bytes, starting a new hash with seed i / 8 every 8 bytes. Byte i takes
  // byte i % 8 of that hash, low byte first. A 20-byte signature uses seeds 0, 1 and 2, and only 4
  // bytes of the last hash.
  ByteArray Signature(ByteSpan aData) const {
    ByteArray s(SignatureSize());
    uint64_t h = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (i % 8 == 0) h = Fnv(aData, i / 8);
      s[i] = static_cast<uint8_t>(h >> (8 * (i % 8)));
    }
    return s;
  }
  // 0x5C + 31 * i cut to 8 bits; because 31 is odd, the stream repeats only after 256 positions.
  static uint8_t Key(size_t i) { return static_cast<uint8_t>(0x5C + i * 31); }

  // Compared with verifyCalls at the end of the round trip.
  int signCalls = 0;
  int verifyCalls = 0;
  // Size of the data last passed to VerifyChunk, so a test can see which bytes the signature
  // covered.
  size_t lastVerifiedSize = 0;
  // When set, VerifyChunk fails every chunk.
  bool rejectAll = false;
  std::vector<ByteArray> plaintexts;  // what was handed to EncryptChunk
};

// ---------------------------------------------------------------------------------------
// Helpers

ByteArray Pattern(size_t n) {
  // i * 7 alone repeats every 256 bytes; the i / 251 term shifts the sequence every 251 bytes, so
  // a slice taken from the wrong place in a long message is unlikely to match.
  ByteArray b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

uint32_t U32At(ByteSpan b, size_t off) {
  uint32_t v = 0;
  // memcpy reads an unaligned 32-bit value in host byte order, the same way Word builds its
  // values.
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Connection data with a negotiated send buffer and send limits.
uaTcpConnectionData Connection(uint32_t aSendBuffer, uint32_t aMaxMessage = 0, uint32_t aMaxChunks = 0) {
  // A zero maximum message size or chunk count means no limit, which the "no limits" send case
  // relies on.
  uaTcpConnectionData cd;
  cd.fLimits.fHandShakeLimits.fSendBufferSize = aSendBuffer;
  cd.fLimits.fHandShakeLimits.fMaxMessageSize = aMaxMessage;
  cd.fLimits.fHandShakeLimits.fMaxChunkCount = aMaxChunks;
  return cd;
}

// The asymmetric security header an OPN chunk carries: the policy URI, a certificate of aCertSize
// pattern bytes and a 20-byte thumbprint.
uaMsgAsymmetricHeader AsymHeader(size_t aCertSize) {
  uaMsgAsymmetricHeader h;
  h.fSecureHeader.fSecurityPolicyUri = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  h.fSecureHeader.fSenderCertificate = Pattern(aCertSize);
  h.fSecureHeader.fReceiverCertificateThumbprint = ByteArray(20, 0x11);
  return h;
}

uint32_t AsymHeaderSize(const uaMsgAsymmetricHeader& h) {
  // 12 is the three 4-byte length prefixes in front of the URI, the certificate and the
  // thumbprint. The result is the h passed to CalcMaxBodySize for OPN.
  return static_cast<uint32_t>(12 + h.fSecureHeader.fSecurityPolicyUri.size() +
                               h.fSecureHeader.fSenderCertificate.size() +
                               h.fSecureHeader.fReceiverCertificateThumbprint.size());
}

// A message type word from its letters, e.g. "MSGF".
uint32_t Word(const char* letters) {
  // Copies the letters in memory order, so the result equals what U32At reads from the first four
  // bytes of a chunk on any host.
  uint32_t w = 0;
  std::memcpy(&w, letters, 4);
  return w;
}

// Builds one chunk by hand: message header, channel id, token id (or the asymmetric header
// for OPN), sequence header, body, then padding of exactly aPadding bytes when encrypted,
// signature and encryption. aTamper may change the plaintext before it is signed.
ByteArray Seal(FakeDelegate& d, const char* aLetters, uint32_t aSeq, uint32_t aRequestId, ByteSpan aBody,
               uint32_t aPadding, const std::function<void(ByteArray&, size_t)>& aTamper = {}) {
  uaTcpMessageWriter w;
  uaMsgSymmetricHeader h;
  h.fHeader.fBaseHeader.fMessageType = Word(aLetters);
  h.fHeader.fSecureChannelId = 7;
  h.fSecureHeader.ftokenId = 3;
  h.fSequencHeader = {aSeq, aRequestId};
  w.WriteSymmetricMessage(h);
  w.buffer.write(aBody);
  ByteArray c = w.buffer.release();
  // The leading bytes left in clear: message header, channel id 7 and token id 3. Encryption
  // starts at the sequence header.
  const size_t unc = w.fUncryptHeaderSize;
  const uint32_t sig = d.signed_() ? d.SignatureSize() : 0;
  if (d.encrypted()) {
    // Every padding byte holds the low byte of aPadding, followed by the size byte and, with
    // ExtraPadding, its high byte. Callers may pass more than the minimal padding.
    c.insert(c.end(), aPadding, static_cast<uint8_t>(aPadding));
    c.push_back(static_cast<uint8_t>(aPadding));
    if (d.ExtraPadding()) c.push_back(static_cast<uint8_t>(aPadding >> 8));
  }
  // The size field must hold the final wire size. With encryption, the plaintext after the clear
  // header plus the signature grows to CalcEncryptSize bytes; without encryption, only the
  // signature is added.
  const size_t total = d.encrypted() ? unc + d.CalcEncryptSize(c.size() - unc + sig) : c.size() + sig;
  uaTcpMessageWriter::UpdateMessageValue(c, 4, static_cast<uint32_t>(total));
  // Tampering after the size is written but before signing keeps the signature valid. The decoder
  // must then catch the change with its padding or type checks, not with verification.
  if (aTamper) aTamper(c, unc);
  if (d.signed_()) {
    // The signature covers the whole chunk including the clear headers, which is what
    // SignatureCoversTheHeaderWithItsFinalSize expects from the encoder.
    const ByteArray s = d.Signature(c);
    c.insert(c.end(), s.begin(), s.end());
  }
  if (d.encrypted()) {
    // Only the bytes past the clear header are encrypted; they are cut off and replaced by the
    // ciphertext.
    const ByteArray e = d.EncryptChunk(ByteSpan(c).subspan(unc));
    c.resize(unc);
    c.insert(c.end(), e.begin(), e.end());
  }
  return c;
}

// Seal with the smallest padding.
ByteArray SealMin(FakeDelegate& d, const char* aLetters, uint32_t aSeq, uint32_t aRequestId, ByteSpan aBody) {
  // 8 is the sequence header. getPaddingSize returns the smallest padding that makes this, plus
  // the padding-size byte(s), a whole number of blocks.
  return Seal(d, aLetters, aSeq, aRequestId, aBody,
              d.getPaddingSize(8 + aBody.size() + (d.signed_() ? d.SignatureSize() : 0)));
}

ByteArray ErrorBody(uaStatusCode aStatus, const std::string& aReason) {
  varo::ByteBuffer b;
  TuaBinaryEncoder e(b);
  // The status as a uint32 followed by a length-prefixed reason string, the layout the decoder
  // reads from an abort ('A') chunk.
  e.Write(static_cast<uint32_t>(aStatus), "Error");
  e.Write(aReason, "Reason");
  return b.release();
}

struct Sent {
  std::vector<ByteArray> chunks;
  // Keeps a copy of every chunk the encoder sends, so the test can inspect them after
  // WriteMessageChunks returns.
  uaChunkSendCallback Callback() {
    return [this](ByteSpan c) { chunks.emplace_back(c.begin(), c.end()); };
  }
};

template <class F>
uaStatusCode StatusOf(F&& f) {
  // Returns the status of an EuaStatusError thrown by f, and 0 when f returns normally. Any other
  // exception, such as EuaTcpError or the fake's std::logic_error, escapes and fails the test.
  try {
    f();
  } catch (const EuaStatusError& e) {
    return e.Status();
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Body size and padding arithmetic

TEST(UaChunkSizes, MaxBodySize) {
  FakeDelegate signOnly = FakeDelegate::Symmetric(false);
  FakeDelegate sae = FakeDelegate::Symmetric(true);
  FakeDelegate sae20 = FakeDelegate::Symmetric(true, 20);
  FakeDelegate rsa2048 = FakeDelegate::Asymmetric(256);
  FakeDelegate rsa4096 = FakeDelegate::Asymmetric(512);
  // No signature and no encryption: the body gets everything except the 24 header bytes, 8192 - 24
  // = 8168.
  uaNoneDelegate none;
  struct Case {
    const char* name;
    uaChunkHandler::uaDelegate* d;
    uint32_t s, h, expected;
  };
  // Each expected size is the buffer minus the 8-byte message header, the 4-byte channel id, h
  // bytes of security header, the 8-byte sequence header and the signature. With encryption, the
  // part after the first 12 + h bytes is rounded down to whole cipher blocks, each holding one
  // plaintext block, and one padding-size byte is taken (two for rsa4096). Example: "sign 8192" is
  // 8192 - 12 - 4 - 8 - 32 = 8136.
  const Case cases[] = {
      {"none 8192", &none, 8192, 4, 8168},
      {"none 65535", &none, 65535, 4, 65511},
      {"sign 8192", &signOnly, 8192, 4, 8192 - 12 - 4 - 8 - 32},
      // floor(8176 / 16) * 16 - 8 - 32 - 1
      {"sign+encrypt 8192", &sae, 8192, 4, 8135},
      // floor(65519 / 16) * 16 - 8 - 32 - 1: the full chunk is 65520 bytes, never 65536
      {"sign+encrypt 65535", &sae, 65535, 4, 65463},
      {"sign+encrypt sha1 65535", &sae20, 65535, 4, 65504 - 8 - 20 - 1},
      // floor((65535 - 12 - 1100) / 256) * 214 - 8 - 256 - 1
      {"rsa2048 65535", &rsa2048, 65535, 1100, 251 * 214 - 265},
      // two padding-size bytes: floor((8192 - 12 - 1100) / 512) * 470 - 8 - 512 - 2
      {"rsa4096 8192", &rsa4096, 8192, 1100, 13 * 470 - 522},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // CalcMaxBodySize takes the send buffer size and the security header size h.
    EXPECT_EQ(c.d->CalcMaxBodySize(c.s, c.h), c.expected);
  }
}

TEST(UaChunkSizes, NoRoomForABodyRaises) {
  FakeDelegate rsa = FakeDelegate::Asymmetric(256);
  uaNoneDelegate none;
  // 8192 - 12 - 8172 - 8 leaves no body byte, which raises; one header byte less leaves exactly 1.
  EXPECT_EQ(StatusOf([&] { none.CalcMaxBodySize(8192, 8192 - 20); }), uaBadTcpInternalError);
  EXPECT_EQ(none.CalcMaxBodySize(8192, 8192 - 21), 1u);
  // A security header larger than the whole buffer raises as well.
  EXPECT_EQ(StatusOf([&] { none.CalcMaxBodySize(100, 200); }), uaBadTcpInternalError);
  // One 256-byte block leaves 214 - 265 bytes: nothing.
  EXPECT_EQ(StatusOf([&] { rsa.CalcMaxBodySize(12 + 40 + 300, 40); }), uaBadTcpInternalError);
}

TEST(UaChunkSizes, PaddingIsTheSmallestThatFillsTheBlock) {
  FakeDelegate sae = FakeDelegate::Symmetric(true);
  FakeDelegate rsa4096 = FakeDelegate::Asymmetric(512);
  // With 16-byte blocks and one size byte, x + 1 + p must be a multiple of 16 with p below 16; for
  // example, x = 10 gives p = 5.
  for (uint64_t x = 0; x < 64; ++x) {
    const uint32_t p = sae.getPaddingSize(x);
    EXPECT_LT(p, 16u) << x;
    EXPECT_EQ((x + 1 + p) % 16, 0u) << x;
  }
  // rsa4096 has 470-byte plaintext blocks and two size bytes. x = 467 needs p = 1 and x = 468
  // needs 0, while x = 469 reaches 471, so p = 469 fills a second block.
  for (uint64_t x : {0u, 1u, 467u, 468u, 469u, 1000u}) {
    const uint32_t p = rsa4096.getPaddingSize(x);
    EXPECT_LT(p, 470u) << x;
    EXPECT_EQ((x + 2 + p) % 470, 0u) << x;
  }
  uaNoneDelegate none;
  // Without encryption there is never any padding.
  EXPECT_EQ(none.getPaddingSize(5), 0u);
}

// ---------------------------------------------------------------------------------------
// Split and assemble round trips

struct RoundTripSetup {
  // Used as the test name by the instantiation's name generator.
  const char* name;
  std::function<FakeDelegate()> make;  // empty: no security
  uint32_t sendBuffer;
  size_t certSize;  // > 0: asymmetric header with a certificate of this size (OPN)
};

class UaChunkRoundTrip : public ::testing::TestWithParam<RoundTripSetup> {};

// Splits a message of each interesting size, checks every chunk on the wire (size field,
// chunk letter, limits, sequence numbers, padding) and joins the chunks back.
TEST_P(UaChunkRoundTrip, SizesAroundTheBoundaries) {
  const RoundTripSetup& setup = GetParam();
  FakeDelegate fake = setup.make ? setup.make() : FakeDelegate();
  uaNoneDelegate none;
  // The same reference drives both encoder and decoder, so sealing and opening use identical
  // sizes.
  uaChunkHandler::uaDelegate& d = setup.make ? static_cast<uaChunkHandler::uaDelegate&>(fake) : none;
  const bool asym = setup.certSize > 0;
  uaMsgAsymmetricHeader ah = AsymHeader(setup.certSize);
  uaMsgSymmetricHeader sh;
  sh.fHeader.fSecureChannelId = 9;
  sh.fSecureHeader.ftokenId = 4;
  // h is the security header size: the asymmetric header for OPN, otherwise the 4-byte token id.
  const uint32_t h = asym ? AsymHeaderSize(ah) : 4;
  const uint32_t maxBody = d.CalcMaxBodySize(setup.sendBuffer, h);
  const uint32_t type = asym ? uaTcpOpenSecureChannel : uaTcpMessage;

  // Empty, tiny, and lengths on either side of one, two and several full chunks, where an
  // off-by-one in splitting would show.
  const size_t sizes[] = {0,
                          1,
                          maxBody - 1,
                          maxBody,
                          maxBody + 1,
                          2 * size_t{maxBody},
                          2 * size_t{maxBody} + 1,
                          5 * size_t{maxBody} + 7};
  // One connection serves every message in the loop, so its sequence counter keeps running across
  // messages, and expectedSeq follows it.
  uaTcpConnectionData cd = Connection(setup.sendBuffer);
  uaChunkEncoder enc;
  uaChunkDecoder dec;
  // The receive buffer equals the send buffer; zero message size and zero chunk count leave those
  // unlimited.
  dec.SetLimits({setup.sendBuffer, 0, 0});
  uaTcpMessageWriter w;
  uint32_t expectedSeq = 1;
  for (size_t len : sizes) {
    SCOPED_TRACE(len);
    const ByteArray msg = Pattern(len);
    Sent sent;
    // Cleared for each message so that plaintexts lines up with this message's chunks.
    fake.plaintexts.clear();
    if (asym)
      enc.WriteMessageChunks(type, d, sent.Callback(), 77, msg, cd, w, ah);
    else
      enc.WriteMessageChunks(type, d, sent.Callback(), 77, msg, cd, w, sh);
    // Ceiling division, with an empty message still sent as one chunk; for example, 2 * maxBody +
    // 1 bytes need 3 chunks.
    const size_t expectedChunks = len == 0 ? 1 : (len + maxBody - 1) / maxBody;
    ASSERT_EQ(sent.chunks.size(), expectedChunks);

    std::optional<uaReceivedMessage> got;
    for (size_t i = 0; i < sent.chunks.size(); ++i) {
      const ByteArray& c = sent.chunks[i];
      const bool last = i + 1 == sent.chunks.size();
      EXPECT_LE(c.size(), setup.sendBuffer);
      // Offset 4 holds the message size, which must equal the bytes actually sent.
      EXPECT_EQ(U32At(c, 4), c.size());
      // The first word is the message type, with 'F' on the last chunk and 'C' on the others.
      EXPECT_EQ(U32At(c, 0), type | (last ? uaTcpChunkFinal : uaTcpChunkIntermediate));
      // Offset 8 is the channel id: 9 from the symmetric header, and 0 in the asymmetric case,
      // where none is set.
      EXPECT_EQ(U32At(c, 8), asym ? 0u : 9u);
      // Without encryption the sequence header is readable on the wire.
      if (!d.encrypted()) {
        // After 12 bytes of message header and channel id and h bytes of security header come the
        // sequence number and then the request id.
        EXPECT_EQ(U32At(c, 12 + h), expectedSeq);
        EXPECT_EQ(U32At(c, 16 + h), 77u);
      }
      // A full intermediate chunk with no security fills the buffer exactly.
      if (!d.signed_() && !last) {
        EXPECT_EQ(c.size(), setup.sendBuffer);
      }
      ++expectedSeq;
      // Only the final chunk yields a message, so nothing may have been returned before this
      // chunk.
      ASSERT_FALSE(got.has_value());
      got = dec.ProcessChunk(c, d);
      EXPECT_EQ(got.has_value(), last);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fKind, uaReceivedMessage::rmComplete);
    EXPECT_EQ(got->fRequestId, 77u);
    EXPECT_EQ(got->fMessageType, type);
    // The last chunk carries the highest sequence number drawn for this message.
    EXPECT_EQ(got->fSequenceNumber, expectedSeq - 1);
    EXPECT_EQ(got->fBody, msg);
    // A completed message leaves no collection state behind.
    EXPECT_FALSE(dec.Collecting());

    // The plaintexts handed to the cipher: whole blocks, minimal padding, every padding
    // byte equal to the size.
    if (d.encrypted()) {
      ASSERT_EQ(fake.plaintexts.size(), sent.chunks.size());
      // b is the block size the plaintext is padded to, and o is the one or two padding-size
      // bytes.
      const uint32_t b = d.CipherBlockSize(), o = d.PaddingOverHead(), sig = d.SignatureSize();
      for (const ByteArray& pt : fake.plaintexts) {
        ASSERT_EQ(pt.size() % b, 0u);
        // The size byte(s) sit directly in front of the signature; the high byte is read only when
        // o is 2.
        const size_t sizeAt = pt.size() - sig - o;
        const uint32_t p = pt[sizeAt] + (o == 2 ? 256u * pt[sizeAt + 1] : 0u);
        const size_t x = pt.size() - p - o;  // sequence header, body and signature
        // The padding must be minimal. For example, b = 16, o = 1 and x = 8 + 100 + 32 = 140 give
        // (16 - 141 % 16) % 16 = 3.
        EXPECT_EQ(p, (b - (x + o) % b) % b);
        // Each padding byte holds the low byte of the padding size.
        for (size_t i = sizeAt - p; i < sizeAt; ++i) ASSERT_EQ(pt[i], static_cast<uint8_t>(p));
      }
    }
  }
  if (d.signed_()) {
    // Every chunk the encoder signed was verified once by the decoder.
    EXPECT_EQ(fake.verifyCalls, fake.signCalls);
  }
}

// Pairs each kind of security with small and large buffers. None_Opn has a 1-byte certificate, so
// the asymmetric header is used without any security.
INSTANTIATE_TEST_SUITE_P(
    Security, UaChunkRoundTrip,
    ::testing::Values(
        RoundTripSetup{"None8192", {}, 8192, 0}, RoundTripSetup{"None65535", {}, 65535, 0},
        RoundTripSetup{"Sign8192", [] { return FakeDelegate::Symmetric(false); }, 8192, 0},
        RoundTripSetup{"SignAndEncrypt8192", [] { return FakeDelegate::Symmetric(true); }, 8192, 0},
        RoundTripSetup{"SignAndEncrypt65535", [] { return FakeDelegate::Symmetric(true); }, 65535, 0},
        RoundTripSetup{"SignAndEncryptSha1_65535", [] { return FakeDelegate::Symmetric(true, 20); }, 65535,
                       0},
        RoundTripSetup{"None_Opn", {}, 8192, 0 + 1},
        RoundTripSetup{"Rsa2048_Opn", [] { return FakeDelegate::Asymmetric(256); }, 65535, 1100},
        RoundTripSetup{"Rsa2048_Opn8192", [] { return FakeDelegate::Asymmetric(256); }, 8192, 1100},
        RoundTripSetup{"Rsa4096_Opn", [] { return FakeDelegate::Asymmetric(512); }, 8192, 1400}),
    [](const ::testing::TestParamInfo<RoundTripSetup>& i) { return std::string(i.param.name); });

TEST(UaChunkEncoder, NoSecurityEdgeSizes) {
  // 8192-byte buffer, no security: 8168 body bytes make one 8192-byte chunk; 8169 make a
  // full 'C' chunk and a 25-byte 'F' chunk.
  uaNoneDelegate none;
  uaChunkEncoder enc;
  uaTcpMessageWriter w;
  uaMsgSymmetricHeader h;
  for (auto [len, sizes] :
       std::vector<std::pair<size_t, std::vector<size_t>>>{{8168, {8192}}, {8169, {8192, 25}}}) {
    uaTcpConnectionData cd = Connection(8192);
    Sent sent;
    enc.WriteMessageChunks(uaTcpMessage, none, sent.Callback(), 1, Pattern(len), cd, w, h);
    // 8169 bytes give a full 8192-byte 'C' chunk with 8168 body bytes, then a 'F' chunk of the 24
    // header bytes plus the 1 byte left over.
    ASSERT_EQ(sent.chunks.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sent.chunks[i].size(), sizes[i]);
  }
}

TEST(UaChunkEncoder, ObjectIsEncodedWithItsEncodingId) {
  uaCloseSecureChannelRequest req;
  varo::ByteBuffer expected;
  TuaBinaryEncoder e(expected);
  // The expected body is what the binary encoder writes for the request, encoding id included.
  e.WriteMessage(req, "Message");

  uaNoneDelegate none;
  uaChunkEncoder enc;
  uaTcpMessageWriter w;
  uaMsgSymmetricHeader h;
  uaTcpConnectionData cd = Connection(8192);
  Sent sent;
  // Passing the request object rather than bytes makes the encoder serialize it; a close message
  // fits in one 'F' chunk.
  enc.WriteMessageChunks(uaTcpCloseSecureChannel, none, sent.Callback(), 5, req, cd, w, h);
  ASSERT_EQ(sent.chunks.size(), 1u);
  EXPECT_EQ(U32At(sent.chunks[0], 0), Word("CLOF"));
  // The body starts after 24 bytes: message header, channel id, token id and sequence header.
  const ByteSpan body = ByteSpan(sent.chunks[0]).subspan(24);
  EXPECT_EQ(ByteArray(body.begin(), body.end()), expected.bytes());
}

TEST(UaChunkEncoder, SignatureCoversTheHeaderWithItsFinalSize) {
  FakeDelegate d = FakeDelegate::Symmetric(false);
  uaChunkEncoder enc;
  uaTcpMessageWriter w;
  uaMsgSymmetricHeader h;
  uaTcpConnectionData cd = Connection(8192);
  Sent sent;
  enc.WriteMessageChunks(uaTcpMessage, d, sent.Callback(), 5, Pattern(100), cd, w, h);
  ASSERT_EQ(sent.chunks.size(), 1u);
  const ByteArray& c = sent.chunks[0];
  // 24 header bytes, the 100-byte body and the 32-byte signature, with no padding since nothing is
  // encrypted.
  ASSERT_EQ(c.size(), 24u + 100 + 32);
  // Recomputing the signature over everything in front of it, size field included, shows that the
  // size was written before signing.
  const ByteArray s = d.Signature(ByteSpan(c).first(c.size() - 32));
  EXPECT_TRUE(std::equal(s.begin(), s.end(), c.end() - 32));
}

TEST(UaChunkEncoder, UnknownMessageTypeRaises) {
  uaNoneDelegate none;
  uaChunkEncoder enc;
  uaTcpMessageWriter w;
  uaMsgSymmetricHeader h;
  uaTcpConnectionData cd = Connection(8192);
  Sent sent;
  // Hello is not a chunked message type, so the encoder raises before sending anything.
  EXPECT_EQ(
      StatusOf([&] { enc.WriteMessageChunks(uaTcpHello, none, sent.Callback(), 1, Pattern(4), cd, w, h); }),
      uaBadTcpMessageTypeInvalid);
  EXPECT_TRUE(sent.chunks.empty());
}

// ---------------------------------------------------------------------------------------
// Send limits

TEST(UaChunkEncoder, SendLimits) {
  uaNoneDelegate none;
  // 8192 minus the 24 header bytes, with no security.
  const uint32_t maxBody = 8168;
  struct Case {
    const char* name;
    uint32_t maxMessage, maxChunks;
    size_t len;
    bool ok;
  };
  const Case cases[] = {
      {"no limits", 0, 0, 20 * maxBody, true},
      {"message at the limit", 1000, 0, 1000, true},
      {"message one byte over", 1000, 0, 1001, false},
      {"chunks at the limit", 0, 2, 2 * maxBody, true},
      {"one chunk too many", 0, 2, 2 * maxBody + 1, false},
      {"single chunk limit", 0, 1, maxBody + 1, false},
      {"empty message", 1, 1, 0, true},
  };
  // maxMessage bounds the body length and maxChunks the number of chunks. An empty message still
  // counts as one chunk and fits limits of 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uaTcpConnectionData cd = Connection(8192, c.maxMessage, c.maxChunks);
    uaChunkEncoder enc;
    uaTcpMessageWriter w;
    uaMsgSymmetricHeader h;
    Sent sent;
    const uaStatusCode st = StatusOf(
        [&] { enc.WriteMessageChunks(uaTcpMessage, none, sent.Callback(), 1, Pattern(c.len), cd, w, h); });
    if (c.ok) {
      EXPECT_EQ(st, 0u);
      EXPECT_FALSE(sent.chunks.empty());
    } else {
      // An over-limit message is refused before its first chunk goes out.
      EXPECT_EQ(st, uaBadRequestTooLarge);
      EXPECT_TRUE(sent.chunks.empty());
      // No sequence number was used up.
      EXPECT_EQ(cd.getNextSequenceNumber(), 1u);
    }
  }
}

TEST(UaChunkEncoder, SizeMismatchOfTheProviderRaises) {
  // A provider whose signature is shorter than it announced would make chunks with a wrong
  // size field.
  struct ShortSign : uaChunkHandler::uaDelegate {
    // Signed only, with block size 1, announcing a 32-byte signature that SignChunk then does not
    // deliver.
    ShortSign() { SetSecurity(true, false, 1, 1, 1, 32, false); }
    ByteArray SignChunk(ByteSpan) override { return ByteArray(20); }
    bool VerifyChunk(ByteSpan, ByteSpan) override { return true; }
    ByteArray EncryptChunk(ByteSpan p) override { return ByteArray(p.begin(), p.end()); }
    ByteArray DecryptChunk(ByteSpan p) override { return ByteArray(p.begin(), p.end()); }
  } d;
  uaChunkEncoder enc;
  uaTcpMessageWriter w;
  uaMsgSymmetricHeader h;
  uaTcpConnectionData cd = Connection(8192);
  Sent sent;
  // The encoder must notice 20 bytes where 32 were announced and raise an internal error before
  // sending the chunk.
  EXPECT_EQ(
      StatusOf([&] { enc.WriteMessageChunks(uaTcpMessage, d, sent.Callback(), 1, Pattern(10), cd, w, h); }),
      uaBadTcpInternalError);
  EXPECT_TRUE(sent.chunks.empty());
}

// ---------------------------------------------------------------------------------------
// Assembly of hostile and unusual input

TEST(UaChunkDecoder, ReceiveLimitsFailOnlyThatMessage) {
  FakeDelegate plain;  // no security
  struct Case {
    const char* name;
    uint32_t maxMessage, maxChunks;
    size_t chunkBody;
    int chunks;   // chunks in the message, the last one final
    int failsAt;  // index of the chunk that yields the failure, -1 = none
    uaStatusCode status;
  };
  // Four 250-byte chunks are exactly 1000 bytes, so a limit of 999 fails the fourth chunk (index
  // 3), and a chunk limit of 4 fails the fifth. Too many chunks report uaBadTcpMessageTooLarge;
  // too many bytes report uaBadResponseTooLarge.
  const Case cases[] = {
      {"chunk count at the limit", 0, 4, 100, 4, -1, 0},
      {"one chunk too many", 0, 4, 100, 5, 4, uaBadTcpMessageTooLarge},
      {"too many, fails at the first extra", 0, 2, 100, 7, 2, uaBadTcpMessageTooLarge},
      {"size at the limit", 1000, 0, 250, 4, -1, 0},
      {"size one byte over", 999, 0, 250, 4, 3, uaBadResponseTooLarge},
      {"single final chunk over", 10, 0, 11, 1, 0, uaBadResponseTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uaChunkDecoder dec;
    dec.SetLimits({8192, c.maxMessage, c.maxChunks});
    for (int i = 0; i < c.chunks; ++i) {
      const bool last = i + 1 == c.chunks;
      // Padding 0 has no effect here, because plain neither signs nor encrypts.
      const ByteArray chunk = Seal(plain, last ? "MSGF" : "MSGC", i + 1, 42, Pattern(c.chunkBody), 0);
      const std::optional<uaReceivedMessage> r = dec.ProcessChunk(chunk, plain);
      if (c.maxMessage != 0) {
        // The chunk that breaks the limit is not added, so the collected bytes stay within it.
        EXPECT_LE(dec.CollectedBytes(), c.maxMessage);
      }
      // The failure is reported once, with the request id and no body. The remaining chunks of
      // that message, its final one included, yield nothing.
      if (i == c.failsAt) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->fKind, uaReceivedMessage::rmFailed);
        EXPECT_EQ(r->fError.fError, c.status);
        EXPECT_EQ(r->fRequestId, 42u);
        EXPECT_TRUE(r->fBody.empty());
      } else if (last && c.failsAt < 0) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->fKind, uaReceivedMessage::rmComplete);
        EXPECT_EQ(r->fBody.size(), c.chunks * c.chunkBody);
      } else {
        // Intermediate chunks, and the rest of a failed message, yield nothing.
        EXPECT_FALSE(r.has_value());
      }
    }
    // After the final chunk of the failed message, the decoder is idle again.
    EXPECT_FALSE(dec.Collecting());
    EXPECT_EQ(dec.CollectedBytes(), 0u);
    // The next message is assembled from scratch.
    const auto next = dec.ProcessChunk(Seal(plain, "MSGF", 100, 43, Pattern(5), 0), plain);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->fKind, uaReceivedMessage::rmComplete);
    EXPECT_EQ(next->fBody, Pattern(5));
  }
}

// The size limit is lowered after the session is created, possibly while a message is being
// collected that already holds more than the new limit: its next chunk fails it.
TEST(UaChunkDecoder, ALimitLoweredBelowAMessageBegunFailsItsNextChunk) {
  FakeDelegate plain;
  uaChunkDecoder dec;
  dec.SetLimits({8192, 100, 0});
  EXPECT_FALSE(dec.ProcessChunk(Seal(plain, "MSGC", 1, 42, Pattern(80), 0), plain).has_value());
  // 80 bytes are already held, more than the new limit of 50.
  dec.SetLimits({8192, 50, 0});
  const auto r = dec.ProcessChunk(Seal(plain, "MSGC", 2, 42, Pattern(10), 0), plain);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->fKind, uaReceivedMessage::rmFailed);
  EXPECT_EQ(r->fError.fError, uaBadResponseTooLarge);
  // The 10 bytes of the failing chunk are not appended.
  EXPECT_LE(dec.CollectedBytes(), 80u);
}

TEST(UaChunkDecoder, AbortChunk) {
  FakeDelegate plain;
  FakeDelegate sae = FakeDelegate::Symmetric(true);
  // The abort is checked both in clear and encrypted.
  for (FakeDelegate* d : {&plain, &sae}) {
    SCOPED_TRACE(d->encrypted() ? "encrypted" : "plain");
    const ByteArray err = ErrorBody(0x80B90000u, "too much");
    // With 0 or 2 intermediate chunks collected before the abort.
    for (int before : {0, 2}) {
      SCOPED_TRACE(before);
      uaChunkDecoder dec;
      for (int i = 0; i < before; ++i)
        EXPECT_FALSE(dec.ProcessChunk(SealMin(*d, "MSGC", i + 1, 8, Pattern(300)), *d).has_value());
      EXPECT_EQ(dec.Collecting(), before > 0);
      // The decoder decodes the abort chunk's error body into fError and drops whatever was
      // collected.
      const auto r = dec.ProcessChunk(SealMin(*d, "MSGA", 10, 8, err), *d);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->fKind, uaReceivedMessage::rmAborted);
      EXPECT_EQ(r->fRequestId, 8u);
      EXPECT_EQ(r->fError.fError, 0x80B90000u);
      EXPECT_EQ(r->fError.fReason, "too much");
      EXPECT_EQ(r->fError.fType, et_Abort);
      EXPECT_FALSE(r->fError.isCritical());
      EXPECT_FALSE(dec.Collecting());
      EXPECT_EQ(dec.CollectedBytes(), 0u);
      // Assembly starts over with the next request.
      const auto next = dec.ProcessChunk(SealMin(*d, "MSGF", 11, 9, Pattern(3)), *d);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->fBody, Pattern(3));
    }
  }
}

TEST(UaChunkDecoder, MalformedAbortBodyRaises) {
  FakeDelegate plain;
  uaChunkDecoder dec;
  // A reason length beyond the chunk.
  ByteArray err = ErrorBody(0x80000000u, "abc");
  // Byte 4 is the first byte of the reason's length prefix, just after the 4-byte status; 50 there
  // claims more reason bytes than the 3 present.
  err[4] = 50;
  EXPECT_EQ(StatusOf([&] { dec.ProcessChunk(Seal(plain, "MSGA", 1, 1, err, 0), plain); }),
            uaBadDecodingError);
  // Three bytes cannot even hold the status code.
  EXPECT_EQ(StatusOf([&] { dec.ProcessChunk(Seal(plain, "MSGA", 1, 1, Pattern(3), 0), plain); }),
            uaBadDecodingError);
}

TEST(UaChunkDecoder, ChunksOfAnotherMessageWhileCollectingRaise) {
  FakeDelegate plain;
  struct Case {
    const char* name;
    const char* letters;
    uint32_t requestId;
  };
  const Case cases[] = {
      {"final of another request", "MSGF", 6},
      {"intermediate of another request", "MSGC", 6},
      {"abort of another request", "MSGA", 6},
      {"same request, other message type", "CLOF", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uaChunkDecoder dec;
    EXPECT_FALSE(dec.ProcessChunk(Seal(plain, "MSGC", 1, 5, Pattern(10), 0), plain).has_value());
    // While request 5 is being collected, a chunk for another request, or of another type for the
    // same request, is a decoding error, and the partial message is dropped.
    EXPECT_EQ(StatusOf([&] {
                dec.ProcessChunk(Seal(plain, c.letters, 2, c.requestId, ErrorBody(0x80000000u, ""), 0),
                                 plain);
              }),
              uaBadDecodingError);
    EXPECT_FALSE(dec.Collecting());
    EXPECT_EQ(dec.CollectedBytes(), 0u);
  }
}

TEST(UaChunkDecoder, MalformedChunksRaise) {
  FakeDelegate plain;
  FakeDelegate sae = FakeDelegate::Symmetric(true);
  const ByteArray good = Seal(plain, "MSGF", 1, 1, Pattern(20), 0);
  const ByteArray goodSae = SealMin(sae, "MSGF", 1, 1, Pattern(20));
  // withSize rewrites only the size field; cut drops trailing bytes but keeps the old size;
  // cutAndFix drops them and writes the new length.
  auto withSize = [](ByteArray c, uint32_t size) {
    uaTcpMessageWriter::UpdateMessageValue(c, 4, size);
    return c;
  };
  auto cut = [](ByteArray c, size_t n) {
    c.resize(c.size() - n);
    return c;
  };
  auto cutAndFix = [&](ByteArray c, size_t n) {
    return withSize(cut(c, n), static_cast<uint32_t>(c.size() - n));
  };
  ByteArray xChunk = good;
  // Byte 3 is the chunk letter after the three type letters.
  xChunk[3] = 'X';
  ByteArray hel = good;
  std::memcpy(hel.data(), "HELF", 4);
  struct Case {
    const char* name;
    ByteArray chunk;
    FakeDelegate* d;
    uaStatusCode status;
  };
  // good is 44 bytes: 24 header bytes and a 20-byte body. Cutting 25 leaves 19, too few to reach
  // past the sequence header. For the encrypted chunk, 3 bytes less breaks the 16-byte blocks,
  // while 16 less keeps whole blocks but no longer opens to a chunk that passes the checks. 9000
  // body bytes exceed the 8192-byte receive buffer.
  const Case cases[] = {
      {"size field larger than the chunk", withSize(good, static_cast<uint32_t>(good.size() + 1)), &plain,
       uaBadDecodingError},
      {"size field smaller than the chunk", withSize(good, static_cast<uint32_t>(good.size() - 1)), &plain,
       uaBadDecodingError},
      {"size field huge", withSize(good, 0xFFFFFFF0u), &plain, uaBadDecodingError},
      {"size field below the header", withSize(good, 4), &plain, uaBadDecodingError},
      {"truncated, size kept", cut(good, 5), &plain, uaBadDecodingError},
      {"only the message header", withSize(ByteArray(good.begin(), good.begin() + 8), 8), &plain,
       uaBadDecodingError},
      {"no room for the sequence header", cutAndFix(good, 20 + 5), &plain, uaBadDecodingError},
      {"unknown chunk letter", xChunk, &plain, uaBadTcpMessageTypeInvalid},
      {"not a chunked message type", hel, &plain, uaBadTcpMessageTypeInvalid},
      {"encrypted part not whole blocks", cutAndFix(goodSae, 3), &sae, uaBadSecurityChecksFailed},
      {"encrypted chunk cut by a block", cutAndFix(goodSae, 16), &sae, uaBadSecurityChecksFailed},
      {"chunk over the receive buffer", Seal(plain, "MSGF", 1, 1, Pattern(9000), 0), &plain,
       uaBadTcpMessageTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uaChunkDecoder dec;
    dec.SetLimits({8192, 0, 0});
    // A message in progress is dropped by the failure.
    EXPECT_FALSE(dec.ProcessChunk(SealMin(*c.d, "MSGC", 1, 1, Pattern(32)), *c.d));
    EXPECT_EQ(StatusOf([&] { dec.ProcessChunk(c.chunk, *c.d); }), c.status);
    EXPECT_FALSE(dec.Collecting());
  }
}

TEST(UaChunkDecoder, SignatureIsVerifiedBeforeTheBodyIsUsed) {
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt);
    FakeDelegate d = FakeDelegate::Symmetric(encrypt);
    // Minimal padding for the 8-byte sequence header, the 40-byte body and the 32-byte signature;
    // Seal ignores it without encryption.
    const uint32_t p = d.getPaddingSize(8 + 40 + 32);
    const ByteArray good = Seal(d, "MSGF", 1, 1, Pattern(40), p);
    {
      uaChunkDecoder dec;
      const auto r = dec.ProcessChunk(good, d);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->fBody, Pattern(40));
      // One verification per chunk. The symmetric fake adds no cipher bytes, so the wire chunk is
      // as long as its plaintext, and the signed part is the wire size minus 32 in both runs.
      EXPECT_EQ(d.verifyCalls, 1);
      // The whole chunk in front of the signature, headers and padding included.
      EXPECT_EQ(d.lastVerifiedSize, good.size() - 32);
    }
    // A body byte changed on the way (the fake cipher is a stream cipher, so the flip
    // reaches the plaintext when encrypted as well).
    ByteArray wire = good;
    // Offset 30 is byte 6 of the body, past the 24 header bytes and inside the encrypted part,
    // which starts after the 16 clear bytes.
    wire[30] ^= 1;
    uaChunkDecoder dec;
    try {
      dec.ProcessChunk(wire, d);
      ADD_FAILURE() << "tampered chunk accepted";
    } catch (const EuaStatusError& e) {
      EXPECT_EQ(e.Status(), uaBadSecurityChecksFailed);
      // The message text tells a signature failure apart from a padding failure, which carries the
      // same status.
      EXPECT_STREQ(e.what(), uaSignatureErrorText);
    }
    // A provider that rejects every signature: nothing is collected, even for 'C'.
    d.rejectAll = true;
    EXPECT_EQ(StatusOf([&] { dec.ProcessChunk(Seal(d, "MSGC", 1, 1, Pattern(40), p), d); }),
              uaBadSecurityChecksFailed);
    EXPECT_EQ(dec.CollectedBytes(), 0u);
    EXPECT_FALSE(dec.Collecting());
  }
}

TEST(UaChunkDecoder, Padding) {
  FakeDelegate sae = FakeDelegate::Symmetric(true);
  FakeDelegate rsa4096 = FakeDelegate::Asymmetric(512);
  struct Case {
    const char* name;
    FakeDelegate* d;
    size_t body;
    int extraBlocks;  // padding longer than needed by whole blocks
    std::function<void(ByteArray&, size_t)> tamper;
    bool ok;
  };
  // The padding sits in front of the size byte(s); the hook gets the plaintext with its
  // padding and size bytes but before the signature.
  auto flipFirstPad = [](ByteArray& c, size_t) { c[c.size() - 2] ^= 0x40; };
  // A size byte of 255 claims more padding than the chunk holds.
  auto sizeTooLarge = [](ByteArray& c, size_t) { c[c.size() - 1] = 0xFF; };
  // With two size bytes, the last byte is the high one; 0x7F makes the padding size far larger
  // than the chunk.
  auto extraTooLarge = [](ByteArray& c, size_t) { c[c.size() - 1] = 0x7F; };
  // A body of 7 needs no padding, since 8 + 7 + 32 + 1 = 48 is three blocks. For rsa4096, a body
  // of 10 gives 8 + 10 + 512 + 2 = 532, so the padding is 940 - 532 = 408, which needs the high
  // size byte.
  const Case cases[] = {
      {"minimal", &sae, 40, 0, {}, true},
      {"no padding needed", &sae, 16 - 9 + 32 - 32, 0, {}, true},
      {"a full extra block, as some peers send", &sae, 40, 1, {}, true},
      {"padding byte differs", &sae, 40, 0, flipFirstPad, false},
      {"size larger than the chunk", &sae, 3, 0, sizeTooLarge, false},
      {"two size bytes, minimal", &rsa4096, 100, 0, {}, true},
      {"two size bytes, padding over 255", &rsa4096, 10, 0, {}, true},
      {"two size bytes, extra byte too large", &rsa4096, 100, 0, extraTooLarge, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDelegate& d = *c.d;
    // extraBlocks adds whole cipher blocks on top of the minimal padding, which the decoder must
    // also accept.
    const uint32_t p = d.getPaddingSize(8 + c.body + d.SignatureSize()) + c.extraBlocks * d.CipherBlockSize();
    // The hook runs before signing, so every bad case still has a valid signature and fails on
    // padding alone.
    const ByteArray chunk = Seal(d, "MSGF", 1, 1, Pattern(c.body), p, c.tamper);
    uaChunkDecoder dec;
    dec.SetLimits({0, 0, 0});
    if (c.ok) {
      const auto r = dec.ProcessChunk(chunk, d);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->fBody, Pattern(c.body));
    } else {
      try {
        dec.ProcessChunk(chunk, d);
        ADD_FAILURE() << "bad padding accepted";
      } catch (const EuaStatusError& e) {
        EXPECT_EQ(e.Status(), uaBadSecurityChecksFailed);
        EXPECT_STREQ(e.what(), uaPaddingErrorText);
      }
    }
  }
}

TEST(UaChunkDecoder, UndecryptableChunkRaisesAndClears) {
  FakeDelegate rsa = FakeDelegate::Asymmetric(256);
  uaChunkDecoder dec;
  dec.SetLimits({0, 0, 0});
  ByteArray c = SealMin(rsa, "MSGF", 1, 1, Pattern(50));
  // Changing a check byte rather than a key-stream byte makes DecryptChunk itself throw.
  c[c.size() - 1] ^= 1;  // a check byte of the last block
  // The transport error passes through the decoder unchanged.
  EXPECT_THROW(dec.ProcessChunk(c, rsa), EuaTcpError);
  // The decoder is left idle after the failed decryption.
  EXPECT_FALSE(dec.Collecting());
}

}  // namespace
}  // namespace varo::ua
