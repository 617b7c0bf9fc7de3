// SPDX-License-Identifier: MPL-2.0
// What the receive side accepts: the message size a session lowers, and the decoding budget
// of the message reader, which is the budget of each message in turn.
#include <gtest/gtest.h>

#include "support/capture_connection.h"
#include "ua/transport/channel.h"
#include "ua/transport/tcp_message_io.h"

namespace varo::ua {
namespace {

TEST(ReceiveLimits, SessionLowersTheMessageSizeUntilTheNextAcknowledge) {
  test::CaptureConnection wire;
  uaChannel ch(wire);
  uaMessageAck ack;
  ack.fReceiveBufferSize = 65535;
  ack.fSendBufferSize = 65535;
  ch.UpdateMaxSize(ack);
  const uint32_t hello = uaMessageLimits{}.fMaxMessageSize;
  EXPECT_EQ(ch.ChunkDecoder().Limits().MaxMessageSize, hello);

  ch.LimitReceiveMessageSize(0xFFFF0);
  EXPECT_EQ(ch.ChunkDecoder().Limits().MaxMessageSize, 0xFFFF0u);
  EXPECT_EQ(ch.ConnectionData().fLimits.ReceiveLimits().MaxMessageSize, 0xFFFF0u);
  // Neither "no limit" nor a larger size raises it again.
  ch.LimitReceiveMessageSize(0);
  ch.LimitReceiveMessageSize(hello);
  EXPECT_EQ(ch.ChunkDecoder().Limits().MaxMessageSize, 0xFFFF0u);
  // The Hello of a new connection announces its own size again.
  ch.UpdateMaxSize(ack);
  EXPECT_EQ(ch.ChunkDecoder().Limits().MaxMessageSize, hello);
}

TEST(ReceiveLimits, EachMessageOfTheReaderHasItsOwnBudget) {
  // A message that takes most of its budget, read more often than one budget would allow.
  ByteArray message(1 << 20, 0x41);
  const auto n = static_cast<uint32_t>(message.size() - 4);
  for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(n >> (8 * i));
  uaTcpMessageReader reader;
  for (int i = 0; i < 40; ++i) {
    reader.SetInputStreamData(message);
    ByteArray body;
    reader.Decoder().Read(body, "Body");
    ASSERT_EQ(body.size(), n);
  }
}

}  // namespace
}  // namespace varo::ua
