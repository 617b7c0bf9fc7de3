// SPDX-License-Identifier: MPL-2.0
// Real responses of the node-opcua demo server to GetEndpoints, Read, Browse and Publish
// decode and encode again to the bytes they came in, with nothing reported as a form that
// would not come back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/demo_server.h"
#include "support/stack_session.h"
#include "ua/encoding/binary_codec.h"
#include "ua/encoding/service_types.h"

namespace varo::ua {
namespace {

using test::DemoServer;
using test::StackSession;

// Every endpoint URL and connection in these tests uses the address of the one server that
// DemoServer::Shared() returns.
const std::string& Url() {
  return DemoServer::Shared().Url();
}

// Gives two lowercase hex digits per byte, high nibble first, so byte 0xA7 becomes "a7"; comparing
// these strings makes a failed check print readable bytes.
std::string Hex(ByteSpan b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

// Decodes the message, checks that nothing non-canonical was met, encodes it again and
// compares byte for byte; returns the decoded message.
std::unique_ptr<TuaObj> ExpectRoundTrip(const ByteArray& aWire, const char* aWhat) {
  SCOPED_TRACE(aWhat);
  TuaBinaryDecoder dec{ByteSpan(aWire)};
  std::unique_ptr<TuaObj> obj = ReadServiceMessage(dec);
  // Requires that the whole message was consumed, so trailing bytes fail here instead of silently
  // dropping out of the re-encoding.
  EXPECT_TRUE(dec.AtEnd());
  EXPECT_FALSE(dec.NonCanonical());
  const ByteArray again = EncodeServiceMessage(*obj);
  // The length is checked on its own so that a size mismatch is reported plainly before the long
  // hex comparison.
  EXPECT_EQ(again.size(), aWire.size());
  EXPECT_EQ(Hex(again), Hex(aWire));
  return obj;
}

template <class T>
std::unique_ptr<T> As(std::unique_ptr<TuaObj> aObj, const char* aWhat) {
  // A fault or a response of another type casts to null; the error then quotes the first 400
  // characters of whatever came back.
  auto* p = dynamic_cast<T*>(aObj.get());
  if (!p) throw std::runtime_error(std::string(aWhat) + " answered: " + aObj->ToString().substr(0, 400));
  // Ownership is released only after the cast succeeded, so the returned pointer becomes the
  // single owner and nothing is deleted twice.
  aObj.release();
  return std::unique_ptr<T>(p);
}

// SetUp connects and opens a channel for each test; only tests that call StartSession get fToken,
// and for those TearDown closes the session, with its subscriptions, before closing the channel.
class DemoRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    fSession.Connect(Url());
    fSession.Open();
  }
  void TearDown() override {
    if (fToken) {
      uaCloseSessionRequest close;
      close.DeleteSubscriptions = true;
      Call<uaCloseSessionResponse>(close, "CloseSession");
    }
    fSession.Close();
  }

  template <class TResp>
  std::unique_ptr<TResp> Call(TuaRequestObj& aRequest, const char* aWhat) {
    // Once a session exists, every request carries its token, including the CloseSession sent from
    // TearDown.
    if (fToken) aRequest.GetRequestHeader()->AuthenticationToken = std::make_unique<uaNodeId>(*fToken);
    return As<TResp>(ExpectRoundTrip(fSession.CallRaw(aRequest), aWhat), aWhat);
  }

  // An anonymous session.
  void StartSession() {
    uaCreateSessionRequest cs;
    cs.ClientDescription->ApplicationUri = "urn:varo:test:roundtrip";
    cs.ClientDescription->ApplicationType = std::make_unique<uaApplicationType>(1);
    cs.EndpointUrl = Url();
    cs.SessionName = "roundtrip";
    // A nonce of its own for every session: a server refuses one it has seen.
    static uint8_t sessions = 0;
    // The counter is static, so sessions across all tests differ: the first sends 32 bytes of
    // value 1, the second 32 bytes of value 2, and the session name carries the same number.
    cs.ClientNonce = ByteArray(32, ++sessions);
    cs.SessionName = "roundtrip " + std::to_string(sessions);
    cs.RequestedSessionTimeout = 60000;
    auto created = Call<uaCreateSessionResponse>(cs, "CreateSession");
    // An ASSERT inside this helper returns from StartSession only, and the calling test goes on
    // running.
    ASSERT_TRUE(created->AuthenticationToken);
    fToken = std::make_unique<uaNodeId>(*created->AuthenticationToken);
    std::string policyId;
    for (const auto& ep : created->ServerEndpoints) {
      // Skips endpoints whose mode is not 1, which is security None; if no anonymous policy is
      // found, policyId stays empty.
      if (!ep->SecurityMode || ep->SecurityMode->Value != 1) continue;  // security None
      for (const auto& p : ep->UserIdentityTokens) {
        // Token type 0 is anonymous; when several match, the last one seen wins.
        if (p->TokenType && p->TokenType->Value == 0) policyId = p->PolicyId;
      }
    }
    uaActivateSessionRequest as;
    auto token = std::make_shared<uaAnonymousIdentityToken>();
    token->PolicyId = policyId;
    as.UserIdentityToken = std::make_unique<uaExtensionObject>(std::shared_ptr<TuaObj>(token));
    auto activated = Call<uaActivateSessionResponse>(as, "ActivateSession");
    // A ServiceResult of zero is Good, so the session is active.
    ASSERT_EQ(activated->ResponseHeader->ServiceResult, 0u);
  }

  StackSession fSession;
  std::unique_ptr<uaNodeId> fToken;
};

TEST_F(DemoRoundTrip, GetEndpoints) {
  uaGetEndpointsRequest req;
  req.EndpointUrl = Url();
  auto r = Call<uaGetEndpointsResponse>(req, "GetEndpoints");
  EXPECT_FALSE(r->Endpoints.empty());
}

// Values of every built-in type, scalars and arrays (with an empty string and an empty byte
// string element), attributes of several kinds (names, texts, an empty description) and an
// unknown node, with both time stamps.
TEST_F(DemoRoundTrip, Read) {
  StartSession();
  const char* kTypes[] = {"Boolean",    "SByte",     "Byte",      "Int16",          "UInt16",     "Int32",
                          "UInt32",     "Int64",     "UInt64",    "Float",          "Double",     "String",
                          "DateTime",   "Guid",      "ByteString", "XmlElement",    "NodeId",     "ExpandedNodeId",
                          "StatusCode", "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",
                          "Variant",    "DiagnosticInfo"};
  uaReadRequest req;
  // The value 2 asks for both the source and the server time stamps.
  req.TimestampsToReturn = std::make_unique<uaTimestampsToReturn>(2);
  auto add = [&](uaNodeId aNode, uint32_t aAttribute) {
    auto r = std::make_unique<uaReadValueId>();
    r->NodeId = std::make_unique<uaNodeId>(std::move(aNode));
    r->AttributeId = aAttribute;
    req.NodesToRead.push_back(std::move(r));
  };
  for (const char* t : kTypes) {
    // Attribute 13 is Value, read for both the scalar and the array node of each type.
    add(uaNodeId(std::string("Demo.Static.") + t, 1), 13);
    add(uaNodeId(std::string("Demo.Static.Array.") + t, 1), 13);
  }
  // Reads every attribute id from 1 to 22 on one variable and on namespace-0 node 85, for 44 reads
  // in all.
  for (uint32_t attribute = 1; attribute <= 22; ++attribute) {
    add(uaNodeId(std::string("Demo.Static.Int32"), 1), attribute);
    add(uaNodeId(85u, 0), attribute);
  }
  add(uaNodeId(2258u, 0), 13);  // the server's current time
  add(uaNodeId(2256u, 0), 13);  // the server status structure
  // The unknown node must still produce a result of its own for the count check below.
  add(uaNodeId(std::string("No.Such.Node"), 1), 13);
  auto r = Call<uaReadResponse>(req, "Read");
  // There is one result for each ReadValueId: 25 types × 2 + 22 × 2 + 3 = 97.
  EXPECT_EQ(r->Results.size(), req.NodesToRead.size());
}

TEST_F(DemoRoundTrip, Browse) {
  StartSession();
  uaBrowseRequest req;
  for (uaNodeId n : {uaNodeId(84u, 0), uaNodeId(85u, 0), uaNodeId(2253u, 0), uaNodeId(std::string("Demo"), 1),
                     uaNodeId(std::string("Demo.Static"), 1)}) {
    auto d = std::make_unique<uaBrowseDescription>();
    d->NodeId = std::make_unique<uaNodeId>(n);
    d->BrowseDirection = std::make_unique<uaBrowseDirection>(2);  // both
    d->IncludeSubtypes = true;
    // Setting the six low bits asks for every field of each reference description.
    d->ResultMask = 63;
    req.NodesToBrowse.push_back(std::move(d));
  }
  auto r = Call<uaBrowseResponse>(req, "Browse");
  // This is an ASSERT so that Results[0] is never read out of range.
  ASSERT_EQ(r->Results.size(), 5u);
  EXPECT_FALSE(r->Results[0]->References.empty());
}

// Data changes of values that change all the time, with their server and source time stamps.
TEST_F(DemoRoundTrip, Publish) {
  StartSession();
  uaCreateSubscriptionRequest cs;
  cs.RequestedPublishingInterval = 100;
  cs.RequestedLifetimeCount = 600;
  cs.RequestedMaxKeepAliveCount = 20;
  cs.PublishingEnabled = true;
  auto sub = Call<uaCreateSubscriptionResponse>(cs, "CreateSubscription");
  uaCreateMonitoredItemsRequest mi;
  mi.SubscriptionId = sub->SubscriptionId;
  mi.TimestampsToReturn = std::make_unique<uaTimestampsToReturn>(2);
  uint32_t handle = 0;
  for (uaNodeId n : {uaNodeId(std::string("Demo.Dynamic.Double"), 1), uaNodeId(std::string("Demo.Dynamic.Counter"), 1),
                     uaNodeId(2258u, 0), uaNodeId(std::string("Demo.Static.Array.String"), 1)}) {
    auto item = std::make_unique<uaMonitoredItemCreateRequest>();
    item->ItemToMonitor->NodeId = std::make_unique<uaNodeId>(n);
    item->ItemToMonitor->AttributeId = 13;
    item->MonitoringMode = std::make_unique<uaMonitoringMode>(2);  // reporting
    // The items get client handles 1 to 4, one per monitored item.
    item->RequestedParameters->ClientHandle = ++handle;
    item->RequestedParameters->SamplingInterval = 50;
    item->RequestedParameters->QueueSize = 10;
    item->RequestedParameters->DiscardOldest = true;
    mi.ItemsToCreate.push_back(std::move(item));
  }
  Call<uaCreateMonitoredItemsResponse>(mi, "CreateMonitoredItems");
  int dataMessages = 0;
  uint32_t lastSequence = 0;
  // All four responses are round-tripped, whether they carry data changes or are empty
  // keep-alives.
  for (int i = 0; i < 4; ++i) {
    uaPublishRequest pub;
    // The first request acknowledges nothing; each later one acknowledges the newest sequence
    // number that carried data.
    if (lastSequence != 0) {
      auto ack = std::make_unique<uaSubscriptionAcknowledgement>();
      ack->SubscriptionId = sub->SubscriptionId;
      ack->SequenceNumber = lastSequence;
      pub.SubscriptionAcknowledgements.push_back(std::move(ack));
    }
    auto r = Call<uaPublishResponse>(pub, "Publish");
    // Keep-alives have empty NotificationData and neither count toward dataMessages nor move
    // lastSequence.
    if (r->NotificationMessage && !r->NotificationMessage->NotificationData.empty()) {
      ++dataMessages;
      lastSequence = r->NotificationMessage->SequenceNumber;
    }
  }
  // At least one of the four Publish responses must have carried data changes.
  EXPECT_GT(dataMessages, 0);
}

}  // namespace
}  // namespace varo::ua
