// SPDX-License-Identifier: MPL-2.0
// Shutting the stack client down while it is stuck: a send that blocks because the peer does
// not read, or a peer that stops in the middle of a message. Disconnect and destruction must
// return at once (well within the send time-out), the blocked sender must get an exception,
// and our own shutdown is no failure to report. A send that fails by itself faults the
// connection, raises to its caller at once and is reported exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "fake_server_test.h"
#include "ua/encoding/service_types.h"
#include "ua/transport/stack_client.h"

namespace varo::ua {
namespace {

using test::FakePeer;
using test::FakeServer;

constexpr int kSmallBuffer = 4096;

int64_t NowMs() {
  return TuaSocket::NowMs();
}

// A request of about aBytes bytes: far more than the socket buffers of both ends hold.
std::unique_ptr<uaGetEndpointsRequest> BigRequest(size_t aBytes = 8u << 20) {
  auto r = std::make_unique<uaGetEndpointsRequest>();
  r->RequestHeader = std::make_unique<uaRequestHeader>();
  r->EndpointUrl = "opc.tcp://127.0.0.1/big";
  for (size_t n = 0; n < aBytes; n += 1000) r->ProfileUris.push_back(std::string(996, 'u'));
  return r;
}

// A stack client connected to a fake peer, counting the critical errors it reports.
struct Client {
  explicit Client(const std::string& aUrl, int aSendTimeoutMs) : stack(std::make_unique<uaStackClient>()) {
    stack->fHandleCriticalException = [this](const std::string& aReason) {
      std::lock_guard lk(mutex);
      reasons.push_back(aReason);
    };
    stack->Connect(aUrl);
    uaTcpConnection& c = stack->Client().getSocket();
    c.SetSendBufferSize(kSmallBuffer);
    c.SetSendTimeout(aSendTimeoutMs);
  }
  std::vector<std::string> Reasons() {
    std::lock_guard lk(mutex);
    return reasons;
  }
  // Starts a big send on another thread and returns once it blocks: aUnderWay tells when part
  // of it has reached the peer, which reads nothing, so that the rest cannot fit into the
  // buffers of the two ends.
  std::future<std::string> StartBlockedSend(std::future<bool> aUnderWay) {
    auto f = std::async(std::launch::async, [s = stack.get()]() -> std::string {
      const auto big = BigRequest();
      try {
        s->SendMessage(1, *big);
        return "sent";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    EXPECT_TRUE(aUnderWay.wait_for(std::chrono::milliseconds(test::kNoHangMs)) == std::future_status::ready &&
                aUnderWay.get())
        << "no part of the send reached the peer";
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "send did not block";
    return f;
  }

  std::unique_ptr<uaStackClient> stack;
  std::mutex mutex;
  std::vector<std::string> reasons;
};

TEST(StackShutdown, AFailedSendFaultsRaisesAndReportsOnce) {
  FakeServer server([](FakePeer& p) { p.WaitForStop(); }, kSmallBuffer);
  Client c(server.Url(), 300);
  const auto big = BigRequest();
  const int64_t t0 = NowMs();
  EXPECT_THROW(c.stack->SendMessage(1, *big), EuaTcpError);
  const int64_t took = NowMs() - t0;
  EXPECT_GE(took, 300);
  // Over a hundred chunks: waiting 300 ms for each would take far longer.
  EXPECT_LT(took, 20000) << "the send went on after the first chunk failed";
  EXPECT_EQ(c.stack->Client().getSocket().State(), uaCS_Faulted);
  ASSERT_EQ(c.Reasons().size(), 1u);
  EXPECT_EQ(c.Reasons()[0], "Send timed out after 300 ms on SendMessage");

  // Later sends fail without trying: with no send time-out a real attempt would block for
  // good on the full buffer.
  c.stack->Client().getSocket().SetSendTimeout(0);
  uaGetEndpointsRequest small;
  auto later =
      std::async(std::launch::async, [&] { EXPECT_THROW(c.stack->SendMessage(2, small), EuaTcpError); });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "a later send was tried";
  // Once the receive thread has left its cycle, whatever it saw of the end is reported: the
  // one report stays the only one.
  c.stack->Disconnect();
  EXPECT_EQ(c.Reasons().size(), 1u);
  EXPECT_TRUE(c.stack->Client().ReadThread().Paused());
}

TEST(StackShutdown, AFailedSendIsReportedAfterTheSendLockIsReleased) {
  FakeServer server([](FakePeer& p) { p.WaitForStop(); }, kSmallBuffer);
  Client c(server.Url(), 300);
  uaChannel& ch = c.stack->TcpChannel();
  // The handler asks another thread to take the channel's send lock, as a close that waits
  // for the receive thread would need it, and waits for that thread.
  std::atomic<int> reports{0};
  std::atomic<bool> lockFree{false};
  std::future<void> probe;  // outlives the handler: it may get the lock only after it
  c.stack->fHandleCriticalException = [&](const std::string&) {
    ++reports;
    probe = std::async(std::launch::async, [&] { std::lock_guard l(ch.SendLock()); });
    lockFree = probe.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  const auto big = BigRequest();
  EXPECT_THROW(c.stack->SendMessage(1, *big), EuaTcpError);
  EXPECT_EQ(reports.load(), 1);
  EXPECT_TRUE(lockFree.load()) << "the failure was reported under the send lock";
  ASSERT_TRUE(probe.valid());
  probe.wait();
  c.stack->Disconnect();
}

enum class Stuck { SendBlocked, PeerStallsMidMessage };
enum class Action { Disconnect, Destroy };

struct ShutdownCase {
  const char* name;
  Stuck stuck;
  Action action;
};

void PrintTo(const ShutdownCase& aCase, std::ostream* aOut) {
  *aOut << aCase.name;
}

class StackShutdownTest : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(StackShutdownTest, ReturnsAtOnceWithoutAFailureReport) {
  const ShutdownCase& sc = GetParam();
  constexpr int kSendTimeoutMs = 30000;
  // Set by the peer: the client's send has reached it, or the client has read the header.
  std::promise<bool> underWay, stalled;
  FakeServer server(
      [&](FakePeer& p) {
        if (sc.stuck == Stuck::PeerStallsMidMessage) {
          p.Send(test::Header(1000));
          stalled.set_value(p.WaitSentBytesTaken());
        } else {
          underWay.set_value(p.WaitForASecondMessage());
        }
        p.WaitForStop();
      },
      kSmallBuffer);
  Client c(server.Url(), kSendTimeoutMs);
  std::future<std::string> sender;
  if (sc.stuck == Stuck::SendBlocked) {
    sender = c.StartBlockedSend(underWay.get_future());
  } else {
    // The receive thread holds the header and waits for the rest of the message.
    auto f = stalled.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::milliseconds(test::kNoHangMs)), std::future_status::ready);
    ASSERT_TRUE(f.get()) << "the client did not read the header";
  }

  auto closing = std::async(std::launch::async, [&] {
    if (sc.action == Action::Disconnect)
      c.stack->Disconnect();
    else
      c.stack.reset();
  });
  // Returning before the send time-out shows that the shutdown did not wait for it.
  if (closing.wait_for(std::chrono::milliseconds(kSendTimeoutMs)) != std::future_status::ready) {
    ADD_FAILURE() << "shutdown did not return within the send time-out";
    std::abort();
  }
  if (sender.valid()) {
    ASSERT_EQ(sender.wait_for(std::chrono::milliseconds(kSendTimeoutMs)), std::future_status::ready);
    EXPECT_EQ(sender.get(), "The message could not be sent: the connection is closed or faulted");
  }
  // The receive thread has left its cycle and the sender has returned: no report can follow.
  EXPECT_TRUE(c.Reasons().empty()) << c.Reasons()[0];
  if (c.stack) {
    // Still usable: a new connection to a well-behaved peer works.
    FakeServer again([](FakePeer& p) {
      p.ExpectHello();
      p.SendAck();
      p.HoldUntilClosed();
    });
    std::promise<void> acked;
    c.stack->fOnAckMessage = [&](uaStackClient&, const uaMessageAck&) { acked.set_value(); };
    c.stack->Connect(again.Url());
    EXPECT_EQ(acked.get_future().wait_for(std::chrono::milliseconds(test::kNoHangMs)),
              std::future_status::ready);
    c.stack->Disconnect();
    c.stack->fOnAckMessage = nullptr;
  }
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StackShutdownTest,
    ::testing::Values(
        ShutdownCase{"DisconnectWhileASendBlocks", Stuck::SendBlocked, Action::Disconnect},
        ShutdownCase{"DestroyWhileASendBlocks", Stuck::SendBlocked, Action::Destroy},
        ShutdownCase{"DisconnectWhileThePeerStalls", Stuck::PeerStallsMidMessage, Action::Disconnect},
        ShutdownCase{"DestroyWhileThePeerStalls", Stuck::PeerStallsMidMessage, Action::Destroy}),
    [](const ::testing::TestParamInfo<ShutdownCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace varo::ua
