// SPDX-License-Identifier: MPL-2.0
#include "ua/transport/tcp_message_io.h"

#include <algorithm>
#include <limits>

#include "platform/strings.h"

namespace varo::ua {

// ---------------------------------------------------------------------------------------
// Writer

uint32_t uaTcpMessageWriter::checkedSize(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw EuaTcpError("UA TCP message larger than 4 GiB");
  return static_cast<uint32_t>(n);
}

// Patches four bytes at aOffset in place, copying aValue's bytes as they are held in memory. The
// first test keeps aBytes.size() - aOffset from wrapping. With 10 bytes, offset 8 leaves 2 and
// throws. Offset 12 throws before the subtraction runs.
void uaTcpMessageWriter::UpdateMessageValue(ByteArray& aBytes, size_t aOffset, uint32_t aValue) {
  if (aOffset > aBytes.size() || aBytes.size() - aOffset < 4)
    throw varo::EReadError("Stream patch beyond end");
  std::memcpy(aBytes.data() + aOffset, &aValue, 4);
}

// The size is written as zero here. Each message writer calls UpdateMessageSize once the body is
// complete, so the field ends up holding the real length.
void uaTcpMessageWriter::writeHeader(uint32_t aType) {
  encoder.Write(aType, "MessageType");
  encoder.Write(uint32_t{0}, "MessageSize");
}

void uaTcpMessageWriter::writeLimits(const uaMessageLimits& aLimits) {
  // The protocol version goes out as 0, whatever the passed limits hold. The four limits follow in
  // a fixed order, the same order in which ReadMessageAcknowledge reads them back.
  encoder.Write(uint32_t{0}, "ProtocolVersion");
  encoder.Write(aLimits.fReceiveBufferSize, "ReceiveBufferSize");
  encoder.Write(aLimits.fSendBufferSize, "SendBufferSize");
  encoder.Write(aLimits.fMaxMessageSize, "MaxMessageSize");
  encoder.Write(aLimits.fMaxChunkCount, "MaxChunkCount");
}

void uaTcpMessageWriter::WriteMessageHello(const uaMessageHello& aHelloData) {
  // Checked before the buffer is cleared, so a rejected URL leaves the previously built message
  // untouched.
  if (aHelloData.fEndpointUrl.size() > uaTcpMaxUrlLength)
    throw EuaTcpError(varo::Format("Endpoint URL longer than %u bytes", uaTcpMaxUrlLength));
  // Each Hello, Acknowledge or Error call starts from an empty buffer, so the writer holds only
  // the last of these messages it built.
  buffer.clear();
  writeHeader(uaTcpHello);
  writeLimits(aHelloData);
  encoder.Write(std::string_view(aHelloData.fEndpointUrl), "EndpointUrl");
  UpdateMessageSize();
}

void uaTcpMessageWriter::WriteMessageAcknowledge(const uaMessageAck& aConnectionData) {
  buffer.clear();
  writeHeader(uaTcpAcknowledge);
  writeLimits(aConnectionData);
  UpdateMessageSize();
}

void uaTcpMessageWriter::WriteMessageError(const uaMessageError& aErrorData) {
  buffer.clear();
  writeHeader(uaTcpError);
  // The error code is written as its unsigned 32-bit value.
  encoder.Write(static_cast<uint32_t>(aErrorData.fError), "Error");
  std::string_view reason(aErrorData.fReason);
  // A reason longer than uaTcpMaxReasonLength is cut to that many bytes. ReadErrorBody applies the
  // same bound when reading.
  encoder.Write(reason.substr(0, uaTcpMaxReasonLength), "Reason");
  UpdateMessageSize();
}

void uaTcpMessageWriter::writeConversationHeader(const uaConversationMsgHeader& aHeader) {
  encoder.Write(aHeader.fBaseHeader.fMessageType, "MessageType");
  // The size is written as the caller set it; no patch step follows in the header writers.
  encoder.Write(aHeader.fBaseHeader.fMessageSize, "MessageSize");
  encoder.Write(aHeader.fSecureChannelId, "SecureChannelId");
}

void uaTcpMessageWriter::writeSequenceHeader(const uaMsgSequencHeader& aHeader) {
  // Records where the sequence header begins, which is how many bytes precede it in the buffer.
  fUncryptHeaderSize = buffer.position();
  encoder.Write(aHeader.fSequenceNumber, "SequenceNumber");
  encoder.Write(aHeader.fRequestId, "RequestId");
}

void uaTcpMessageWriter::WriteAsymmetricMessage(const uaMsgAsymmetricHeader& aHeader) {
  // Field order is conversation header, then asymmetric security header, then sequence header.
  // Unlike the Hello, Acknowledge and Error writers, the buffer is not cleared first, so these
  // bytes are appended to whatever it already holds.
  writeConversationHeader(aHeader.fHeader);
  encoder.Write(std::string_view(aHeader.fSecureHeader.fSecurityPolicyUri), "SecurityPolicyUri");
  encoder.Write(aHeader.fSecureHeader.fSenderCertificate, "SenderCertificate");
  encoder.Write(aHeader.fSecureHeader.fReceiverCertificateThumbprint, "ReceiverCertificateThumbprint");
  writeSequenceHeader(aHeader.fSequencHeader);
}

void uaTcpMessageWriter::WriteSymmetricMessage(const uaMsgSymmetricHeader& aHeader) {
  writeConversationHeader(aHeader.fHeader);
  encoder.Write(aHeader.fSecureHeader.ftokenId, "TokenId");
  writeSequenceHeader(aHeader.fSequencHeader);
}

// ---------------------------------------------------------------------------------------
// Reader

void uaTcpMessageReader::SetInputStreamData(varo::ByteSpan aBytes) {
  // The bytes are copied into fBuffer_ first. fIn is then rebuilt over that copy, so it never
  // reads a view of the previous contents.
  fBuffer_.assign(aBytes);
  fIn = varo::ByteReader(fBuffer_.view());
  // Each new input starts the decoder with a fresh memory budget.
  fDecoder.ResetMemoryBudget();
}

uint32_t uaTcpMessageReader::u32() {
  uint32_t v = 0;
  fDecoder.Read(v, "");
  return v;
}

void uaTcpMessageReader::CheckMessageHeader(const uaMsgHeader& aHeader, uint32_t aMaxSize) {
  if (aHeader.fMessageSize < uaTcpHeaderSize)
    throw EuaTcpError(
        varo::Format("UA TCP message size %u is smaller than its header", aHeader.fMessageSize));
  // A limit of 0 means there is no upper bound; the lower bound against the header size always
  // applies.
  if (aMaxSize != 0 && aHeader.fMessageSize > aMaxSize)
    throw EuaTcpError(
        varo::Format("UA TCP message size %u exceeds the limit of %u bytes", aHeader.fMessageSize, aMaxSize));
}

uaMsgHeader uaTcpMessageReader::ReadMessageHeader_() {
  // The start position is taken before the two fields are read. This lets the declared size, which
  // includes the header, be compared with the bytes available from the header onward. Example:
  // with 100 bytes received and a header at offset 20, a size of 90 exceeds the 80 bytes left and
  // throws.
  const size_t start = fIn.position();
  uaMsgHeader h;
  h.fMessageType = u32();
  h.fMessageSize = u32();
  CheckMessageHeader(h, fMaxMessageSize);
  if (h.fMessageSize > fIn.size() - start)
    throw EuaTcpError(varo::Format("UA TCP message size %u exceeds the %zu bytes received", h.fMessageSize,
                                   fIn.size() - start));
  return h;
}

void uaTcpMessageReader::ReadMessageAcknowledge(uaMessageAck& aAck) {
  aAck.fProtocolVersion = u32();
  aAck.fReceiveBufferSize = u32();
  aAck.fSendBufferSize = u32();
  aAck.fMaxMessageSize = u32();
  aAck.fMaxChunkCount = u32();
}

void uaTcpMessageReader::ReadMessageHello(uaMessageHello& aHello) {
  // A Hello begins with the same five fields as an Acknowledge, so the same code reads them before
  // the URL.
  ReadMessageAcknowledge(aHello);
  int32_t len = 0;
  fDecoder.Read(len, "EndpointUrl");
  // The length is bounded before it is used. A zero or negative length then gives an empty URL
  // without reading any bytes.
  if (len > static_cast<int32_t>(uaTcpMaxUrlLength))
    throw EuaTcpError(
        varo::Format("Hello endpoint URL of %d bytes is longer than %u", len, uaTcpMaxUrlLength));
  if (len <= 0) {
    aHello.fEndpointUrl.clear();
    return;
  }
  // Keeps take() from running past the received data.
  if (static_cast<size_t>(len) > fIn.remaining())
    throw EuaTcpError("Hello endpoint URL extends beyond the message");
  varo::ByteSpan s = fIn.take(static_cast<size_t>(len));
  aHello.fEndpointUrl.assign(s.begin(), s.end());
}

void uaTcpMessageReader::ReadErrorBody(uaMessageError& aError) {
  aError.fError = u32();
  int32_t len = 0;
  fDecoder.Read(len, "Reason");
  aError.fReason.clear();
  if (len <= 0) return;
  if (static_cast<size_t>(len) > fIn.remaining())
    throw EuaTcpError(varo::Format("Error reason of %d bytes extends beyond the message", len));
  // Only the first uaTcpMaxReasonLength bytes are kept, and the rest are skipped so the reader
  // ends right after the reason. Example: a reason 10 bytes over the bound keeps the bound's worth
  // of bytes and skips the other 10.
  const size_t keep = std::min<size_t>(static_cast<size_t>(len), uaTcpMaxReasonLength);
  varo::ByteSpan s = fIn.take(keep);
  aError.fReason.assign(s.begin(), s.end());
  fIn.skip(static_cast<size_t>(len) - keep);
}

void uaTcpMessageReader::ReadConversationHeader(uaConversationMsgHeader& aHeader) {
  // The type and size are read and checked before the channel id.
  aHeader.fBaseHeader = ReadMessageHeader_();
  aHeader.fSecureChannelId = u32();
}

void uaTcpMessageReader::ReadAsymmetricSecurityHeader(uaMsgAsymmetricSecurityHeader& aHeader) {
  fDecoder.Read(aHeader.fSecurityPolicyUri, "SecurityPolicyUri");
  fDecoder.Read(aHeader.fSenderCertificate, "SenderCertificate");
  fDecoder.Read(aHeader.fReceiverCertificateThumbprint, "ReceiverCertificateThumbprint");
}

void uaTcpMessageReader::ReadSequencHeader(uaMsgSequencHeader& aHeader) {
  aHeader.fSequenceNumber = u32();
  aHeader.fRequestId = u32();
}

void uaTcpMessageReader::ReadRequestSymetricMessageHeader(uaMsgSymmetricHeader& aHeader) {
  // Reading starts at the secure channel id. The message type and size are not read here, and
  // fHeader.fBaseHeader is left as it was.
  aHeader.fHeader.fSecureChannelId = u32();
  aHeader.fSecureHeader.ftokenId = u32();
  ReadSequencHeader(aHeader.fSequencHeader);
}

void uaTcpMessageReader::ReadRequestAsymmetricMessageHeader(uaMsgAsymmetricHeader& aHeader) {
  aHeader.fHeader.fSecureChannelId = u32();
  ReadAsymmetricSecurityHeader(aHeader.fSecureHeader);
  ReadSequencHeader(aHeader.fSequencHeader);
}

void uaTcpMessageReader::WriteRawBytes(varo::ByteBuffer& aStream, varo::ByteSpan aBytes) {
  aStream.write(aBytes);
  aStream.truncate();
}

// ---------------------------------------------------------------------------------------

ByteArray BuildHelloMessage(const uaMessageHello& aHello) {
  // A fresh writer is used per call, so the returned bytes hold exactly the one Hello message.
  uaTcpMessageWriter w;
  w.WriteMessageHello(aHello);
  return w.buffer.release();
}

ByteArray BuildHelloMessage(std::string_view aEndpointUrl) {
  // All fields other than the endpoint URL keep their defaults.
  uaMessageHello hello;
  hello.fEndpointUrl = std::string(aEndpointUrl);
  return BuildHelloMessage(hello);
}

}  // namespace varo::ua
