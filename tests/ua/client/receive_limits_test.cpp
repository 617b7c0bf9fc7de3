// SPDX-License-Identifier: MPL-2.0
// The receive limit of a client's channel follows the MaxResponseMessageSize its session asks
// for, against the node-opcua demo server.
#include <gtest/gtest.h>

#include "support/demo_server.h"
#include "ua/client/ua_attributes.h"
#include "ua/client/ua_client.h"

namespace varo::ua {
namespace {

using test::DemoServer;

TEST(ClientReceiveLimits, SessionResponsesAreLimitedToTheSizeAskedFor) {
  VARO_REQUIRE_DEMO_SERVER(DemoServer::Shared());
  TVaroUAClient client;
  client.SetUrl(DemoServer::Shared().Url());
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  uaChannel& ch = client.Stack().TcpChannel();
  // CreateSession asks for responses of at most 0xFFFF0 bytes; the Hello announced 16 MiB.
  EXPECT_EQ(ch.ConnectionData().fLimits.fRequest.fMaxMessageSize, 0x1000000u);
  EXPECT_EQ(ch.ChunkDecoder().Limits().MaxMessageSize, 0xFFFF0u);
  // Responses within it still arrive.
  std::unique_ptr<uaDataValue> v = client.ReadNodeAttribute("ns=0;i=2255", attrValue);
  ASSERT_TRUE(v && v->Value);
  client.SetActive(false);

  // A reconnect starts from the Hello's limit and lowers it again with its session.
  client.SetActive(true);
  ASSERT_TRUE(client.Active());
  EXPECT_EQ(client.Stack().TcpChannel().ChunkDecoder().Limits().MaxMessageSize, 0xFFFF0u);
  client.SetActive(false);
}

}  // namespace
}  // namespace varo::ua
