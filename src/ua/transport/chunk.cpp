// SPDX-License-Identifier: MPL-2.0
#include "ua/transport/chunk.h"

#include <algorithm>
#include <limits>

#include "platform/strings.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/status_codes.h"

namespace varo::ua {

// Builds the text "UA Error ($code) name", adding ": detail" only when a detail is given, and
// keeps the status code in fStatus. Since it derives from EuaTcpError, a handler for EuaTcpError
// also catches these status errors.
EuaStatusError::EuaStatusError(uaStatusCode aStatus, const std::string& aDetail)
    : EuaTcpError(varo::Format("UA Error ($%x) %s", aStatus, Statuscodes::ToString(aStatus).c_str()) +
                  (aDetail.empty() ? std::string() : ": " + aDetail)),
      fStatus(aStatus) {}

// ---------------------------------------------------------------------------------------
// Delegate sizes

void uaChunkHandler::uaDelegate::SetSecurity(bool aSigned, bool aEncrypted, uint32_t aPlainBlockSize,
                                             uint32_t aCipherTextBlockSize, uint32_t aCipherBlockSize,
                                             uint32_t aSignatureSize, bool aExtraPadding) {
  // The three block sizes are raised to at least 1, so later divisions and modulo by them cannot
  // divide by zero. The signature size is stored unchanged. The ciphertext block size goes into
  // fKeySize, which CalcMaxBodySize divides by.
  fsigend = aSigned;
  fencrypted = aEncrypted;
  fPlainBlockSize = std::max<uint32_t>(aPlainBlockSize, 1);
  fKeySize = std::max<uint32_t>(aCipherTextBlockSize, 1);
  fCipherBlockSize = std::max<uint32_t>(aCipherBlockSize, 1);
  fSignatureSize = aSignatureSize;
  fExtraPadding = aExtraPadding;
}

// Returns the number of padding bytes that makes the encrypted part plus the padding overhead a
// whole number of cipher blocks. For example, with a block of 16, an overhead of 1 and
// aEncryptSize 100: 101 % 16 = 5, so 11 bytes are needed, and 100 + 11 + 1 = 112 = 7 × 16. The
// result is 0 when the chunk is not encrypted.
uint32_t uaChunkHandler::uaDelegate::getPaddingSize(uint64_t aEncryptSize) const {
  if (!fencrypted) return 0;
  const uint64_t r = (aEncryptSize + PaddingOverHead()) % fCipherBlockSize;
  return r == 0 ? 0 : static_cast<uint32_t>(fCipherBlockSize - r);
}

// Computes the largest body that fits one chunk. First the prefix and the security header are
// taken from the send buffer. When encrypting, the rest is counted in whole ciphertext blocks and
// turned into plaintext bytes. From that, the sequence header, the signature and the padding
// overhead are subtracted. Example with 1000 bytes left and 16-byte blocks: 1000 / 16 = 62 blocks,
// giving 992 plaintext bytes before the overhead is subtracted.
uint32_t uaChunkHandler::uaDelegate::CalcMaxBodySize(uint32_t aSendBufferSize,
                                                     uint32_t aSecurityHeaderSize) const {
  // Padding aligns the plaintext to the cipher block size, so a plaintext block that is not a
  // whole number of cipher blocks is refused with BadTcpInternalError.
  if (fencrypted && fPlainBlockSize % fCipherBlockSize != 0)
    throw EuaStatusError(uaBadTcpInternalError,
                         varo::Format("cipher block size %u does not divide the plaintext block size %u",
                                      fCipherBlockSize, fPlainBlockSize));
  // The arithmetic is signed and 64-bit, so a security header larger than the buffer gives a
  // negative value instead of a huge wrapped uint32.
  const int64_t avail = int64_t{aSendBufferSize} - uaChunkPrefixSize - aSecurityHeaderSize;
  int64_t m = 0;
  if (avail > 0) {
    const int64_t overhead =
        int64_t{uaSequenceHeaderSize} + (fsigend ? fSignatureSize : 0) + PaddingOverHead();
    if (fencrypted)
      m = avail / fKeySize * fPlainBlockSize - overhead;
    else
      m = avail - overhead;
  }
  // This one check covers both cases: no room left after the headers, and overhead that uses up
  // all the room.
  if (m <= 0)
    throw EuaStatusError(uaBadTcpInternalError,
                         varo::Format("a security header of %u bytes leaves no room for a body in the send "
                                      "buffer of %u bytes",
                                      aSecurityHeaderSize, aSendBufferSize));
  return static_cast<uint32_t>(m);
}

// ---------------------------------------------------------------------------------------
// Encoder

namespace {

// These two overloads let the writeChunks template pick the symmetric or the asymmetric header
// writer from the header type.
void writeHeaders(uaTcpMessageWriter& aWriter, const uaMsgSymmetricHeader& aHeader) {
  aWriter.WriteSymmetricMessage(aHeader);
}
void writeHeaders(uaTcpMessageWriter& aWriter, const uaMsgAsymmetricHeader& aHeader) {
  aWriter.WriteAsymmetricMessage(aHeader);
}

// Guards every narrowing of a chunk size to the 32-bit size field of the message header.
uint32_t toU32(uint64_t n) {
  if (n > std::numeric_limits<uint32_t>::max())
    throw EuaStatusError(uaBadTcpInternalError, "chunk larger than 4 GiB");
  return static_cast<uint32_t>(n);
}

// Only OpenSecureChannel, service Message and CloseSecureChannel types may be cut into chunks.
bool isSecureConversationType(uint32_t aType) {
  return aType == uaTcpOpenSecureChannel || aType == uaTcpMessage || aType == uaTcpCloseSecureChannel;
}

}  // namespace

// x is the signature plus everything after the unencrypted headers, that is, the sequence header
// and the body. Each padding byte holds the low byte of p, then comes the padding-size byte, and
// with extra padding the high byte of p. For x = 100, 16-byte blocks and an overhead of 1, this
// writes twelve 0x0B bytes, and 112 plaintext bytes are encrypted.
void uaChunkEncoder::FinishChunk(uaTcpMessageWriter& aWriter, uaDelegate& aDelegate) {
  varo::ByteBuffer& buf = aWriter.buffer;
  const size_t unc = aWriter.fUncryptHeaderSize;
  const uint32_t sig = aDelegate.signed_() ? aDelegate.SignatureSize() : 0;
  uint64_t total = 0;
  if (aDelegate.encrypted()) {
    const uint64_t x = sig + (buf.position() - unc);
    const uint32_t p = aDelegate.getPaddingSize(x);
    const uint8_t low = static_cast<uint8_t>(p & 0xFF);
    for (uint32_t i = 0; i < p; ++i) buf.writeU8(low);
    buf.writeU8(low);
    if (aDelegate.ExtraPadding()) buf.writeU8(static_cast<uint8_t>(p >> 8));
    total = unc + aDelegate.CalcEncryptSize(x + p + aDelegate.PaddingOverHead());
  } else {
    // Without encryption, the chunk is everything written so far plus the signature that is
    // appended next.
    total = buf.position() + sig;
  }
  // The size is part of what is signed.
  aWriter.UpdateMessageSize(toU32(total));
  // The signature covers the buffer from the message header through the padding, so the size
  // written just above is signed too. A provider signature of the wrong length is refused.
  if (aDelegate.signed_()) {
    const ByteArray s = aDelegate.SignChunk(buf.view().first(buf.position()));
    if (s.size() != sig)
      throw EuaStatusError(uaBadTcpInternalError,
                           varo::Format("signature of %zu bytes where %u were expected", s.size(), sig));
    buf.write(s);
  }
  // Encrypts the sequence header, body, padding and signature, and writes the ciphertext over them
  // in place. The ciphertext length must match the size already placed in the header.
  if (aDelegate.encrypted()) {
    const ByteArray c = aDelegate.EncryptChunk(buf.view().subspan(unc, buf.position() - unc));
    if (c.size() != total - unc)
      throw EuaStatusError(uaBadTcpInternalError,
                           varo::Format("ciphertext of %zu bytes where %llu were expected", c.size(),
                                        static_cast<unsigned long long>(total - unc)));
    buf.seek(unc);
    buf.write(c);
    buf.truncate();
  }
  if (buf.size() != total)
    throw EuaStatusError(uaBadTcpInternalError, "chunk size does not match its header");
}

// A first set of headers is written only to measure the security header, which can vary, for
// example with certificates in the asymmetric header. Both limits are checked before any chunk is
// sent. The chunk count is ceil(len / maxBody) and is never 0, so an empty message still goes out
// as one final chunk. Example: len 20000 and maxBody 8000 give 19999 / 8000 + 1 = 3 chunks of
// 8000, 8000 and 4000 bytes.
template <class THeader>
void uaChunkEncoder::writeChunks(uint32_t aMessageType, uaDelegate& aDelegate,
                                 const uaChunkSendCallback& aSend, uint32_t aRequestId, ByteSpan aMessage,
                                 uaTcpConnectionData& aConnectionData, uaTcpMessageWriter& aWriter,
                                 THeader& aHeader) {
  const uint32_t type = uaTcp::getMessageType(aMessageType);
  if (!isSecureConversationType(type))
    throw EuaStatusError(uaBadTcpMessageTypeInvalid,
                         varo::Format("cannot send message type %06x in chunks", type));
  const uaDirectionLimits limits = aConnectionData.fLimits.SendLimits();

  // Measure the security header with the headers of the first chunk.
  aHeader.fHeader.fBaseHeader = {type | uaTcpChunkIntermediate, 0};
  aHeader.fSequencHeader = {0, aRequestId};
  aWriter.buffer.clear();
  writeHeaders(aWriter, aHeader);
  const size_t headerEnd = aWriter.fUncryptHeaderSize;
  const uint32_t maxBody = aDelegate.CalcMaxBodySize(limits.BufferSize, toU32(headerEnd - uaChunkPrefixSize));

  const size_t len = aMessage.size();
  const size_t chunks = len == 0 ? 1 : (len - 1) / maxBody + 1;
  if (limits.MaxMessageSize != 0 && len > limits.MaxMessageSize)
    throw EuaStatusError(uaBadRequestTooLarge,
                         varo::Format("message of %zu bytes exceeds the server's limit of %u bytes", len,
                                      limits.MaxMessageSize));
  if (limits.MaxChunkCount != 0 && chunks > limits.MaxChunkCount)
    throw EuaStatusError(uaBadRequestTooLarge,
                         varo::Format("message of %zu bytes needs %zu chunks, the server takes at most %u",
                                      len, chunks, limits.MaxChunkCount));

  for (size_t i = 0; i < chunks; ++i) {
    const size_t off = i * size_t{maxBody};
    const size_t n = std::min<size_t>(maxBody, len - off);
    const bool last = i + 1 == chunks;
    // Every chunk but the last is marked intermediate. Every chunk carries the same request id and
    // takes the next sequence number of the connection.
    aHeader.fHeader.fBaseHeader = {type | (last ? uaTcpChunkFinal : uaTcpChunkIntermediate), 0};
    aHeader.fSequencHeader = {aConnectionData.getNextSequenceNumber(), aRequestId};
    aWriter.buffer.clear();
    writeHeaders(aWriter, aHeader);
    aWriter.buffer.write(aMessage.subspan(off, n));
    FinishChunk(aWriter, aDelegate);
    // A finished chunk that outgrows the send buffer raises an error before it is handed to aSend.
    // An exception from aSend stops the remaining chunks.
    if (aWriter.buffer.size() > limits.BufferSize)
      throw EuaStatusError(uaBadTcpInternalError, "chunk larger than the send buffer");
    aSend(aWriter.View());
  }
}

void uaChunkEncoder::WriteMessageChunks(uint32_t aMessageType, uaDelegate& aDelegate,
                                        const uaChunkSendCallback& aSend, uint32_t aRequestId,
                                        ByteSpan aMessage, uaTcpConnectionData& aConnectionData,
                                        uaTcpMessageWriter& aWriter, uaMsgSymmetricHeader& aHeader) {
  writeChunks(aMessageType, aDelegate, aSend, aRequestId, aMessage, aConnectionData, aWriter, aHeader);
}

void uaChunkEncoder::WriteMessageChunks(uint32_t aMessageType, uaDelegate& aDelegate,
                                        const uaChunkSendCallback& aSend, uint32_t aRequestId,
                                        ByteSpan aMessage, uaTcpConnectionData& aConnectionData,
                                        uaTcpMessageWriter& aWriter, uaMsgAsymmetricHeader& aHeader) {
  writeChunks(aMessageType, aDelegate, aSend, aRequestId, aMessage, aConnectionData, aWriter, aHeader);
}

void uaChunkEncoder::WriteMessageChunks(uint32_t aMessageType, uaDelegate& aDelegate,
                                        const uaChunkSendCallback& aSend, uint32_t aRequestId,
                                        const TuaObj& aMessage, uaTcpConnectionData& aConnectionData,
                                        uaTcpMessageWriter& aWriter, uaMsgSymmetricHeader& aHeader) {
  // The object is encoded into the member buffer, which is cleared on each call, and the encoded
  // bytes are then chunked like the byte overloads.
  fChunkBuffer.clear();
  TuaBinaryEncoder enc(fChunkBuffer);
  enc.WriteMessage(aMessage, "Message");
  writeChunks(aMessageType, aDelegate, aSend, aRequestId, fChunkBuffer.view(), aConnectionData, aWriter,
              aHeader);
}

void uaChunkEncoder::WriteMessageChunks(uint32_t aMessageType, uaDelegate& aDelegate,
                                        const uaChunkSendCallback& aSend, uint32_t aRequestId,
                                        const TuaObj& aMessage, uaTcpConnectionData& aConnectionData,
                                        uaTcpMessageWriter& aWriter, uaMsgAsymmetricHeader& aHeader) {
  fChunkBuffer.clear();
  TuaBinaryEncoder enc(fChunkBuffer);
  enc.WriteMessage(aMessage, "Message");
  writeChunks(aMessageType, aDelegate, aSend, aRequestId, fChunkBuffer.view(), aConnectionData, aWriter,
              aHeader);
}

// ---------------------------------------------------------------------------------------
// Decoder

void uaChunkDecoder::Clear() {
  // Resets only the assembly of a message. Sequence tracking (fHaveSequence, fLastSequence) is
  // left alone, so numbering continues across messages and errors.
  fCollecting = false;
  fDiscarding = false;
  fRequestId = 0;
  fMessageType = 0;
  fChunkCount = 0;
  fResult.clear();
}

// aOffset is where the sequence header begins; the headers in front of it are never encrypted.
// When encrypted, the decrypted bytes go into fPlain after a copy of those headers, so the
// returned body views fPlain. Otherwise it views aChunk. Either way it must be copied before the
// next chunk is unwrapped.
uaChunkDecoder::Unwrapped uaChunkDecoder::UnwrapChunk(ByteSpan aChunk, size_t aOffset,
                                                      uaDelegate& aDelegate) {
  ByteSpan work = aChunk;
  if (aDelegate.encrypted()) {
    const ByteSpan enc = aChunk.subspan(aOffset);
    const uint32_t bc = aDelegate.CipherTextBlockSize();
    if (enc.empty() || enc.size() % bc != 0)
      throw EuaStatusError(
          uaBadSecurityChecksFailed,
          varo::Format("encrypted part of %zu bytes is not a multiple of the %u-byte block", enc.size(), bc));
    const ByteArray plain = aDelegate.DecryptChunk(enc);
    if (plain.size() != enc.size() / bc * aDelegate.PlainTextBlockSize())
      throw EuaStatusError(uaBadSecurityChecksFailed,
                           varo::Format("decryption gave %zu bytes for %zu", plain.size(), enc.size()));
    fPlain.assign(aChunk.begin(), aChunk.begin() + static_cast<std::ptrdiff_t>(aOffset));
    fPlain.insert(fPlain.end(), plain.begin(), plain.end());
    work = fPlain;
  }
  const size_t sig = aDelegate.signed_() ? aDelegate.SignatureSize() : 0;
  const size_t overhead = aDelegate.PaddingOverHead();
  const size_t end = work.size();
  // This length check also guarantees that the padding bound computed below cannot underflow.
  if (end < aOffset + uaSequenceHeaderSize + sig + overhead)
    throw EuaStatusError(uaBadDecodingError,
                         varo::Format("chunk of %zu bytes is too short for its headers and footer", end));
  // The signature covers everything in front of it; nothing of the body is used before it
  // has been checked.
  if (aDelegate.signed_() && !aDelegate.VerifyChunk(work.first(end - sig), work.subspan(end - sig)))
    throw EuaStatusError(uaBadSecurityChecksFailed, EuaStatusError::ExactText{}, uaSignatureErrorText);
  // The padding-size byte sits right before the signature, and with extra padding a high byte
  // follows it. p may not reach into the sequence header, and each padding byte must equal p's low
  // byte. Example: bodyEnd 115 holding 11 means bytes 104 to 114 must each be 0x0B, and the body
  // ends at 104.
  size_t bodyEnd = end - sig;
  if (aDelegate.encrypted()) {
    bodyEnd -= overhead;
    size_t p = work[bodyEnd];
    if (aDelegate.ExtraPadding()) p += size_t{work[bodyEnd + 1]} << 8;
    if (p > bodyEnd - aOffset - uaSequenceHeaderSize)
      throw EuaStatusError(uaBadSecurityChecksFailed, EuaStatusError::ExactText{}, uaPaddingErrorText);
    const uint8_t low = static_cast<uint8_t>(p & 0xFF);
    for (size_t i = bodyEnd - p; i < bodyEnd; ++i)
      if (work[i] != low)
        throw EuaStatusError(uaBadSecurityChecksFailed, EuaStatusError::ExactText{}, uaPaddingErrorText);
    bodyEnd -= p;
  }
  varo::ByteReader seq(work.subspan(aOffset, uaSequenceHeaderSize));
  Unwrapped u;
  u.fSequence.fSequenceNumber = seq.readU32();
  u.fSequence.fRequestId = seq.readU32();
  const size_t bodyStart = aOffset + uaSequenceHeaderSize;
  u.fBody = work.subspan(bodyStart, bodyEnd - bodyStart);
  return u;
}

// Accepts any first number. After that, a number must be the last one plus 1, except that once the
// last has reached uaMaxSequenceNumber any number below 1024 is taken as a wrap. Excluding
// 0xFFFFFFFF keeps last + 1 from overflowing to 0 and passing as "next". Does nothing when
// fCheckSequence is off.
void uaChunkDecoder::CheckSequence(uint32_t aSequenceNumber) {
  if (!fCheckSequence) return;
  if (fHaveSequence) {
    const bool next = fLastSequence != 0xFFFFFFFFu && aSequenceNumber == fLastSequence + 1;
    const bool wrapped = fLastSequence >= uaMaxSequenceNumber && aSequenceNumber < 1024;
    if (!next && !wrapped)
      throw EuaStatusError(uaBadSequenceNumberInvalid,
                           varo::Format("sequence number %u follows %u", aSequenceNumber, fLastSequence));
  }
  fHaveSequence = true;
  fLastSequence = aSequenceNumber;
}

// Reports the message as failed with et_Abort and releases the collected memory. If the failing
// chunk was not final, the decoder keeps the request id and type and discards the rest of that
// message. Its later chunks then produce nothing, and an abort chunk for it is not reported a
// second time.
uaReceivedMessage uaChunkDecoder::fail(uaStatusCode aStatus, bool aFinal, const Unwrapped& aChunk,
                                       uint32_t aType, const std::string& aDetail) {
  uaReceivedMessage r;
  r.fKind = uaReceivedMessage::rmFailed;
  r.fMessageType = aType;
  r.fRequestId = aChunk.fSequence.fRequestId;
  r.fSequenceNumber = aChunk.fSequence.fSequenceNumber;
  r.fError.fError = aStatus;
  r.fError.fReason = aDetail;
  r.fError.fType = et_Abort;
  Clear();
  fResult.shrink_to_fit();
  if (!aFinal) {
    // Drop the rest of this message as it comes in.
    fCollecting = true;
    fDiscarding = true;
    fRequestId = aChunk.fSequence.fRequestId;
    fMessageType = aType;
  }
  return r;
}

// n is the chunk size taken from the header, and offset is the reader position after the security
// header. The buffer limit is checked before any decryption. Verification and the sequence check
// run before the interleaving check, which rejects a chunk of another request or type while a
// message is being assembled. Any exception clears the assembly state and is rethrown.
std::optional<uaReceivedMessage> uaChunkDecoder::readMessageChunk(uaTcpMessageReader& aReader,
                                                                  const uaMsgHeader& aHeader,
                                                                  uaDelegate& aDelegate) {
  try {
    const ByteSpan all = aReader.Buffer().view();
    const size_t n = aHeader.fMessageSize;
    if (n > all.size())
      throw EuaStatusError(uaBadDecodingError,
                           varo::Format("chunk size %zu exceeds the %zu bytes received", n, all.size()));
    const uint32_t chunkType = uaTcp::getChunkType(aHeader.fMessageType);
    if (chunkType != uaTcpChunkFinal && chunkType != uaTcpChunkIntermediate && chunkType != uaTcpChunkAbort)
      throw EuaStatusError(uaBadTcpMessageTypeInvalid,
                           varo::Format("unknown chunk type %02x", static_cast<unsigned>(chunkType >> 24)));
    if (fLimits.BufferSize != 0 && n > fLimits.BufferSize)
      throw EuaStatusError(
          uaBadTcpMessageTooLarge,
          varo::Format("chunk of %zu bytes exceeds the buffer of %u bytes", n, fLimits.BufferSize));
    const size_t offset = aReader.Position();
    if (offset > n) throw EuaStatusError(uaBadDecodingError, "security header extends beyond the chunk");

    const Unwrapped u = UnwrapChunk(all.first(n), offset, aDelegate);
    CheckSequence(u.fSequence.fSequenceNumber);
    const uint32_t type = uaTcp::getMessageType(aHeader.fMessageType);
    if (fCollecting && (u.fSequence.fRequestId != fRequestId || type != fMessageType))
      throw EuaStatusError(uaBadDecodingError,
                           varo::Format("chunk of request %u arrived while request %u was being assembled",
                                        u.fSequence.fRequestId, fRequestId));

    // The abort body is an error body. If it cannot be decoded, BadDecodingError is raised
    // instead.
    if (chunkType == uaTcpChunkAbort) {
      const bool reported = fCollecting && fDiscarding;
      Clear();
      uaReceivedMessage r;
      r.fKind = uaReceivedMessage::rmAborted;
      r.fMessageType = type;
      r.fRequestId = u.fSequence.fRequestId;
      r.fSequenceNumber = u.fSequence.fSequenceNumber;
      try {
        uaTcpMessageReader body;
        body.SetInputStreamData(u.fBody);
        body.ReadErrorBody(r.fError);
      } catch (const varo::EVaroError& e) {
        throw EuaStatusError(uaBadDecodingError, std::string("malformed abort chunk: ") + e.what());
      }
      r.fError.fType = et_Abort;
      if (reported) return std::nullopt;
      return r;
    }

    const bool last = chunkType == uaTcpChunkFinal;
    // While discarding, chunks are swallowed until the final one, after which a new message can
    // begin.
    if (fDiscarding) {
      if (last) Clear();
      return std::nullopt;
    }
    // count includes this chunk, so with MaxChunkCount 4 the fifth chunk fails.
    const uint32_t count = fChunkCount + 1;
    if (fLimits.MaxChunkCount != 0 && count > fLimits.MaxChunkCount)
      return fail(uaBadTcpMessageTooLarge, last, u, type,
                  varo::Format("message has more than %u chunks", fLimits.MaxChunkCount));
    // Added, not subtracted: the limit may have been lowered below what a message begun
    // earlier has collected (the size after the session is created).
    if (fLimits.MaxMessageSize != 0 && fResult.size() + u.fBody.size() > fLimits.MaxMessageSize)
      return fail(uaBadResponseTooLarge, last, u, type,
                  varo::Format("message exceeds the limit of %u bytes", fLimits.MaxMessageSize));
    // The body is copied here because it may view fPlain, which the next unwrap overwrites.
    fResult.insert(fResult.end(), u.fBody.begin(), u.fBody.end());
    if (last) {
      uaReceivedMessage r;
      r.fKind = uaReceivedMessage::rmComplete;
      r.fMessageType = type;
      r.fRequestId = u.fSequence.fRequestId;
      r.fSequenceNumber = u.fSequence.fSequenceNumber;
      r.fBody = std::move(fResult);
      Clear();
      return r;
    }
    fCollecting = true;
    fRequestId = u.fSequence.fRequestId;
    fMessageType = type;
    fChunkCount = count;
    return std::nullopt;
  } catch (...) {
    Clear();
    throw;
  }
}

// The message header and the security header are read only to move the reader to the sequence
// header. The channel id and the token id are read but not compared here. The declared size must
// equal the given bytes, so each call takes exactly one chunk. Reader errors other than status
// errors become BadDecodingError, and both kinds clear the assembly state.
std::optional<uaReceivedMessage> uaChunkDecoder::ProcessChunk(ByteSpan aChunk, uaDelegate& aDelegate) {
  uaMsgHeader h;
  try {
    fReader.SetInputStreamData(aChunk);
    fReader.SetMaxMessageSize(0);
    h = fReader.ReadMessageHeader_();
    if (h.fMessageSize != aChunk.size())
      throw EuaStatusError(uaBadDecodingError, varo::Format("chunk announces %u bytes but has %zu",
                                                            h.fMessageSize, aChunk.size()));
    uint32_t channelId = 0;
    fReader.Decoder().Read(channelId, "SecureChannelId");
    const uint32_t type = uaTcp::getMessageType(h.fMessageType);
    if (type == uaTcpOpenSecureChannel) {
      uaMsgAsymmetricSecurityHeader sh;
      fReader.ReadAsymmetricSecurityHeader(sh);
    } else if (type == uaTcpMessage || type == uaTcpCloseSecureChannel) {
      uint32_t tokenId = 0;
      fReader.Decoder().Read(tokenId, "TokenId");
    } else {
      throw EuaStatusError(uaBadTcpMessageTypeInvalid,
                           varo::Format("message type %06x is not chunked", type));
    }
  } catch (const EuaStatusError&) {
    Clear();
    throw;
  } catch (const varo::EVaroError& e) {
    Clear();
    throw EuaStatusError(uaBadDecodingError, e.what());
  }
  return readMessageChunk(fReader, h, aDelegate);
}

}  // namespace varo::ua
