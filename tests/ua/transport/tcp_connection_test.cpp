// SPDX-License-Identifier: MPL-2.0
// The TCP connection and its receive thread against an in-process loopback peer: message
// framing, bounds on the size field, peer close and reset, Close from every thread, blocked
// sends, reconnects and destruction. Every wait is bounded. "Nothing more arrives" is checked
// once nothing more can arrive (the receive thread paused and out of its cycle, the sender
// returned), never after a fixed pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>

#include "support/test_support.h"
#include "tcp_loopback_test.h"
#include "ua/transport/tcp_connection.h"
#include "ua/transport/url.h"

namespace varo::ua {
namespace {

using test::Concat;
using test::FinishesWithin;
using test::Header;
using test::kNoHangMs;
using test::LoopbackServer;
using test::Message;
using test::RecordingHandler;

// The first aCount bytes of aBytes.
ByteArray Prefix(const ByteArray& aBytes, size_t aCount) {
  return ByteArray(aBytes.begin(), aBytes.begin() + aCount);
}

void Sleep(int aMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(aMs));
}

class TcpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.getSocket().SetHandler(&handler);
    client.Connect(server.Url(), "", kNoHangMs);
    peer = server.Accept();
  }
  void Send(const ByteArray& aBytes) { peer.Send(aBytes, kNoHangMs); }
  // The error count of the connection, taken once the receive thread is paused and out of its
  // cycle: until the next Connect it reports nothing more (the tests send on this thread only).
  void ExpectFinalErrorCount(size_t aCount) {
    ASSERT_TRUE(client.ReadThread().Paused());
    ASSERT_TRUE(client.ReadThread().WaitWorkEnd(kNoHangMs));
    EXPECT_EQ(handler.Errors().size(), aCount);
  }

  LoopbackServer server;
  RecordingHandler handler;
  uaTcpClient client;
  TuaSocket peer;
};

// One receive scenario: what the peer does, the message sizes that must arrive, and a part of
// the one critical error that must follow ("" = none).
struct ReceiveCase {
  const char* name;
  std::function<void(TuaSocket&, RecordingHandler&)> peer;
  std::vector<size_t> sizes;
  const char* error;
  bool connectionEnds;  // our side closes the connection after the error
};

TEST_F(TcpConnectionTest, ReceiveScenarios) {
  const ReceiveCase cases[] = {
      {"two messages in one segment",
       [](TuaSocket& p, RecordingHandler&) {
         p.Send(Concat({Message(20, 1), Message(33, 2)}), 2000);
       },
       {20, 33},
       "",
       false},
      {"one message over many segments",
       [](TuaSocket& p, RecordingHandler& h) {
         const ByteArray m = Message(5000, 3);
         for (size_t i = 0; i + 1 < m.size(); i += 97) {
           p.Send(ByteSpan(m).subspan(i, std::min<size_t>(97, m.size() - 1 - i)), 2000);
           Sleep(1);
         }
         ASSERT_TRUE(test::WaitSentBytesTaken(p));
         EXPECT_TRUE(h.Messages().empty()) << "handed on before its last byte";
         p.Send(ByteSpan(m).last(1), 2000);
       },
       {5000},
       "",
       false},
      {"header split inside the size field",
       [](TuaSocket& p, RecordingHandler&) {
         const ByteArray m = Message(12, 4);
         p.Send(ByteSpan(m).first(6), 2000);
         ASSERT_TRUE(test::WaitSentBytesTaken(p));  // read on their own
         p.Send(ByteSpan(m).subspan(6), 2000);
       },
       {12},
       "",
       false},
      {"largest allowed message",
       [](TuaSocket& p, RecordingHandler&) { p.Send(Message(65535, 5), 2000); },
       {65535},
       "",
       false},
      {"header-only message",
       [](TuaSocket& p, RecordingHandler&) { p.Send(Message(8), 2000); },
       {8},
       "",
       false},
      {"size field 2^31",
       [](TuaSocket& p, RecordingHandler&) { p.Send(Header(0x80000000u), 2000); },
       {},
       "BadTcpMessageTooLarge",
       true},
      {"size field one above the receive buffer",
       [](TuaSocket& p, RecordingHandler&) { p.Send(Header(65536), 2000); },
       {},
       "BadTcpMessageTooLarge",
       true},
      {"size field below 8",
       [](TuaSocket& p, RecordingHandler&) { p.Send(Header(7), 2000); },
       {},
       "BadTcpMessageTooLarge",
       true},
      {"size field 0 after a good message",
       [](TuaSocket& p, RecordingHandler&) {
         p.Send(Concat({Message(10), Header(0)}), 2000);
       },
       {10},
       "BadTcpMessageTooLarge",
       true},
      {"truncated message then close",
       [](TuaSocket& p, RecordingHandler&) {
         p.Send(ByteSpan(Message(100)).first(60), 2000);
         ASSERT_TRUE(test::WaitSentBytesTaken(p));
         p.Shutdown();
       },
       {},
       "in the middle of a message (60 of 100 bytes received)",
       true},
      {"reset in the middle of a message",
       [](TuaSocket& p, RecordingHandler&) {
         p.Send(ByteSpan(Message(100)).first(30), 2000);
         ASSERT_TRUE(test::WaitSentBytesTaken(p));
         test::ResetConnection(p);
       },
       {},
       "reset",
       true},
      {"orderly close between messages",
       [](TuaSocket& p, RecordingHandler&) {
         p.Send(Message(16), 2000);
         ASSERT_TRUE(test::WaitSentBytesTaken(p));
         p.Shutdown();
       },
       {16},
       "Connection closed by the peer",
       true},
  };
  // Sent after a scenario without error: messages arrive in order, so once it is there, every
  // message of the scenario is too.
  const ByteArray last = Message(11, 0x70);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler h;
    uaTcpClient cl;
    cl.getSocket().SetHandler(&h);
    cl.Connect(server.Url(), "", kNoHangMs);
    TuaSocket p = server.Accept();
    c.peer(p, h);
    if (HasFatalFailure()) return;
    std::vector<ByteArray> msgs;
    if (*c.error) {
      ASSERT_TRUE(h.WaitErrors(1));
      // Paused and out of its cycle: the receive thread hands on and reports nothing more.
      EXPECT_TRUE(cl.ReadThread().Paused());
      ASSERT_TRUE(cl.ReadThread().WaitWorkEnd(kNoHangMs));
      msgs = h.Messages();
    } else {
      p.Send(last, kNoHangMs);
      ASSERT_TRUE(h.WaitMessages(c.sizes.size() + 1));
      msgs = h.Messages();
      ASSERT_EQ(msgs.back(), last) << "the scenario's messages differ from those sent";
      msgs.pop_back();
    }
    ASSERT_EQ(msgs.size(), c.sizes.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i].size(), c.sizes[i]);
      EXPECT_EQ(msgs[i],
                Message(static_cast<uint32_t>(c.sizes[i]), msgs[i].size() > 8 ? msgs[i][8] - 8 : 0x10));
    }
    const auto errs = h.Errors();
    if (*c.error) {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_NE(errs[0].find(c.error), std::string::npos) << errs[0];
      EXPECT_TRUE(cl.ReadThread().Paused());
      if (c.connectionEnds && p.IsOpen()) {
        EXPECT_TRUE(test::PeerCloses(p));
      }
    } else {
      EXPECT_TRUE(errs.empty()) << errs[0];
      EXPECT_FALSE(cl.ReadThread().Paused());
    }
  }
}

TEST_F(TcpConnectionTest, SizeLimitIsSettable) {
  client.getSocket().SetMaxReceiveSize(100000);
  Send(Message(70000));
  ASSERT_TRUE(handler.WaitMessages(1));
  client.getSocket().SetMaxReceiveSize(1000);
  Send(Message(1001));
  ASSERT_TRUE(handler.WaitErrors(1));
  EXPECT_NE(handler.Errors()[0].find("exceeds the receive buffer size of 1000 bytes"), std::string::npos);
  EXPECT_NE(handler.Errors()[0].find("($80800000)"), std::string::npos);
  client.getSocket().SetMaxReceiveSize(0);
  EXPECT_EQ(client.getSocket().MaxReceiveSize(), 65535u);
}

TEST_F(TcpConnectionTest, HandlerExceptionEndsTheConnectionOnce) {
  handler.OnMessage = [](ByteSpan) { throw std::runtime_error("Error Message: bad body"); };
  Send(Concat({Message(20), Message(20)}));
  ASSERT_TRUE(handler.WaitErrors(1));
  ExpectFinalErrorCount(1);
  EXPECT_EQ(handler.Errors()[0], "Error Message: bad body");
  EXPECT_TRUE(client.ReadThread().Paused());
  EXPECT_TRUE(test::PeerCloses(peer));
}

TEST_F(TcpConnectionTest, PeerCloseReportsOnceAndReconnectResumes) {
  // As the stack client does: close from the critical-error callback (on the receive thread).
  handler.OnError = [&](const std::string&) { client.Close(); };
  peer.Shutdown();
  ASSERT_TRUE(handler.WaitErrors(1));
  ExpectFinalErrorCount(1);
  // Sending on the dead connection does not add a second report.
  client.getSocket().SendMessage(Message(20));
  client.getSocket().SendMessage(Message(20));
  ExpectFinalErrorCount(1);

  client.Connect(server.Url());
  TuaSocket peer2 = server.Accept();
  EXPECT_FALSE(client.ReadThread().Paused());
  peer2.Send(Message(24, 9), 2000);
  ASSERT_TRUE(handler.WaitMessages(1));
  EXPECT_EQ(handler.Messages()[0], Message(24, 9));
  // A new connection may report its own failure.
  peer2.Shutdown();
  ASSERT_TRUE(handler.WaitErrors(2));
}

TEST_F(TcpConnectionTest, SendReachesThePeer) {
  const ByteArray m = Message(300, 7);
  EXPECT_TRUE(client.getSocket().SendMessage(m, 100, 50));
  EXPECT_EQ(test::ReadBytes(peer, 100), ByteArray(m.begin() + 50, m.begin() + 150));
  EXPECT_TRUE(client.getSocket().SendMessage(m));
  EXPECT_EQ(test::ReadBytes(peer, 300), m);
  EXPECT_THROW(client.getSocket().SendMessage(m, 251, 50), EuaSocketError);
  EXPECT_THROW(client.getSocket().SendMessage(m, 0, 301), EuaSocketError);
  EXPECT_TRUE(handler.Errors().empty());
}

TEST_F(TcpConnectionTest, StallThenCloseEndsPromptly) {
  Send(Prefix(Message(1000), 400));
  // The receive thread holds the first 400 bytes and waits for the rest.
  ASSERT_TRUE(test::WaitSentBytesTaken(peer));
  EXPECT_TRUE(handler.Messages().empty());
  FinishesWithin(kNoHangMs, [&] { client.Close(); });
  EXPECT_TRUE(test::PeerCloses(peer));
  ExpectFinalErrorCount(0);  // our own Close is no failure
}

TEST_F(TcpConnectionTest, ReadTimeoutEndsAStalledMessageOnly) {
  client.setReadTimeOut(200);
  Sleep(450);  // idle between messages is normal
  EXPECT_TRUE(handler.Errors().empty());
  Send(Prefix(Message(1000), 400));
  ASSERT_TRUE(handler.WaitErrors(1));
  EXPECT_NE(handler.Errors()[0].find("Read timed out after 200 ms with 400 bytes"), std::string::npos)
      << handler.Errors()[0];
  ExpectFinalErrorCount(1);
}

TEST_F(TcpConnectionTest, CloseFromInsideTheHandlerDoesNotWaitForItself) {
  std::atomic<bool> closedInside{false};
  handler.OnMessage = [&](ByteSpan) {
    client.Close();
    closedInside = true;
  };
  Send(Concat({Message(20), Message(30)}));
  ASSERT_TRUE(handler.WaitMessages(1));
  // The Close inside returned, and the cycle that ran the handler ended.
  ASSERT_TRUE(client.ReadThread().WaitWorkEnd(kNoHangMs));
  EXPECT_TRUE(closedInside);
  // Paused: the second message, sent with the first, is not handed on.
  EXPECT_EQ(handler.Messages().size(), 1u);
  ExpectFinalErrorCount(0);
  FinishesWithin(kNoHangMs, [&] { client.Close(); });

  handler.OnMessage = nullptr;
  client.Connect(server.Url());
  TuaSocket peer2 = server.Accept();
  peer2.Send(Message(40), 2000);
  ASSERT_TRUE(handler.WaitMessages(2));
  EXPECT_EQ(handler.Messages()[1].size(), 40u);
}

TEST_F(TcpConnectionTest, ConnectOnTheReceiveThreadRaises) {
  std::string error;
  handler.OnMessage = [&](ByteSpan) {
    try {
      client.Connect(server.Url());
    } catch (const EuaSocketError& e) {
      error = e.what();
    }
  };
  Send(Message(20));
  ASSERT_TRUE(handler.WaitMessages(1));
  EXPECT_EQ(error, "Connect must not be called on the receive thread");
}

TEST_F(TcpConnectionTest, StateClosedPausesTheReadThread) {
  auto& c = client.getSocket();
  c.MarkClosing();
  EXPECT_EQ(c.State(), uaCS_Closing);
  c.MarkClose();
  EXPECT_EQ(c.State(), uaCS_Close);
  EXPECT_FALSE(client.ReadThread().Paused());
  c.SetState(uaCS_Closed);
  EXPECT_TRUE(client.ReadThread().Paused());
  // Out of its cycle: the thread waits to be resumed and reads nothing.
  ASSERT_TRUE(client.ReadThread().WaitWorkEnd(kNoHangMs));
  const ByteArray m = Message(20);
  Send(m);
  EXPECT_EQ(test::WaitSentBytesArrived(peer), 20) << "the message is not waiting unread on our end";
  EXPECT_TRUE(handler.Messages().empty());
  // Held back, not dropped: resumed, the thread hands it on.
  client.ReadThread().SetPaused(false);
  ASSERT_TRUE(handler.WaitMessages(1));
  EXPECT_EQ(handler.Messages()[0], m);
}

// The caller reads in place of the receive thread: after a connect that leaves the thread
// paused, and after HoldReceiving while the thread waits in its cycle (what it receives then
// is left for the caller, not handed on). A failure found there is reported as on the thread.
TEST(TcpReceiveHere, CallerReadsInPlaceOfTheReceiveThread) {
  LoopbackServer server;
  RecordingHandler handler;
  uaTcpClient client;
  client.getSocket().SetHandler(&handler);
  std::atomic<int> onCaller{0};
  const auto caller = std::this_thread::get_id();
  handler.OnMessage = [&](ByteSpan) {
    if (std::this_thread::get_id() == caller) ++onCaller;
  };

  client.Connect(server.Url(), "", kNoHangMs, true);
  TuaSocket peer = server.Accept();
  EXPECT_TRUE(client.ReadThread().Paused());
  const ByteArray m1 = Message(20);
  peer.Send(Concat({m1, Message(30)}), kNoHangMs);
  // A cycle reads what has arrived, as far as the buffer goes: a few cycles may be needed.
  for (int i = 0; i < 20 && handler.Messages().size() < 2; ++i) ASSERT_TRUE(client.ReceiveHere(kNoHangMs));
  ASSERT_EQ(handler.Messages().size(), 2u);
  EXPECT_EQ(handler.Messages()[0], m1);
  EXPECT_EQ(onCaller.load(), 2);

  // Handed over: the thread reads, the caller cannot.
  client.StartReceiving();
  EXPECT_FALSE(client.ReadThread().Paused());
  EXPECT_FALSE(client.ReceiveHere(0));
  peer.Send(Message(40), kNoHangMs);
  ASSERT_TRUE(handler.WaitMessages(3));
  EXPECT_EQ(onCaller.load(), 2);

  // Taken back while the thread waits in its cycle.
  client.HoldReceiving();
  peer.Send(Message(50), kNoHangMs);
  for (int i = 0; i < 20 && handler.Messages().size() < 4; ++i) ASSERT_TRUE(client.ReceiveHere(kNoHangMs));
  ASSERT_EQ(handler.Messages().size(), 4u);
  EXPECT_EQ(handler.Messages()[3].size(), 50u);
  EXPECT_EQ(onCaller.load(), 3);

  // The peer goes: reported once, on this thread's cycle; nothing more to read here.
  peer.Release();
  while (handler.Errors().empty() && client.ReceiveHere(kNoHangMs)) {
  }
  ASSERT_EQ(handler.Errors().size(), 1u);
  EXPECT_FALSE(client.ReceiveHere(0));
  EXPECT_TRUE(client.ReadThread().Paused());
  // A paused thread of a closed connection stays paused.
  client.StartReceiving();
  EXPECT_TRUE(client.ReadThread().Paused());
}

// A resume while a caller's cycle waits for data: the thread reads only after that cycle (the
// two would share the input buffer), and every message is handed on once, in order, on one
// thread at a time.
TEST(TcpReceiveHere, AResumeDuringTheCallersCycleWaitsForIt) {
  LoopbackServer server;
  RecordingHandler handler;
  uaTcpClient client;
  client.getSocket().SetHandler(&handler);
  std::atomic<int> inside{0}, overlaps{0};
  handler.OnMessage = [&](ByteSpan) {
    if (inside.fetch_add(1) > 0) ++overlaps;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --inside;
  };
  client.Connect(server.Url(), "", kNoHangMs, true);
  TuaSocket peer = server.Accept();
  std::atomic<bool> cycled{false};
  std::jthread caller([&] { cycled = client.ReceiveHere(kNoHangMs); });  // joined also on a throw
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the caller waits for data
  client.StartReceiving();
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) {
    peer.Send(Message(20 + i), kNoHangMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  caller.join();
  EXPECT_TRUE(cycled.load());
  ASSERT_TRUE(handler.WaitMessages(kMessages));
  const std::vector<ByteArray> got = handler.Messages();
  ASSERT_EQ(got.size(), size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], Message(20 + i)) << i;
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(handler.Errors().empty());
}

// An idle connection's receive thread sleeps until something happens (no wake-ups of its own,
// which cost a tablet's battery), and still answers at once to what does: data, a pause, a
// resume, a close.
TEST_F(TcpConnectionTest, AnIdleReaderSleepsUntilSomethingHappens) {
  Send(Message(20));
  ASSERT_TRUE(handler.WaitMessages(1));
  const std::optional<long> before = varo::test::ThreadSleeps("ua-receive");
  if (!before) GTEST_SKIP() << "no per-thread switch counts here";
  Sleep(500);
  EXPECT_LE(*varo::test::ThreadSleeps("ua-receive") - *before, 1)
      << "the idle receive thread woke up by itself";

  FinishesWithin(kNoHangMs, [&] {
    client.HoldReceiving();
    ASSERT_TRUE(client.ReadThread().WaitWorkEnd(kNoHangMs));
  });
  Send(Message(30));
  EXPECT_EQ(test::WaitSentBytesArrived(peer), 30);
  EXPECT_EQ(handler.Messages().size(), 1u);
  client.StartReceiving();
  ASSERT_TRUE(handler.WaitMessages(2));
  FinishesWithin(kNoHangMs, [&] { client.Close(); });
  ExpectFinalErrorCount(0);
}

TEST_F(TcpConnectionTest, SocketBufferSizes) {
  auto& c = client.getSocket();
  c.SetReceiveBufferSize(32768);
  c.SetSendBufferSize(16384);
  // The kernel keeps at least what was asked (Linux doubles it for its own bookkeeping).
  EXPECT_GE(c.GetReceiveBufferSize(), 32768u);
  EXPECT_GE(c.GetSendBufferSize(), 16384u);
}

TEST(TcpConnection, DestroyWithTheThreadRunning) {
  LoopbackServer server;
  {
    uaTcpClient idle;  // never connected
  }
  for (int stage = 0; stage < 4; ++stage) {
    SCOPED_TRACE(stage);
    RecordingHandler handler;
    auto client = std::make_unique<uaTcpClient>();
    client->getSocket().SetHandler(&handler);
    client->Connect(server.Url());
    TuaSocket peer = server.Accept();
    if (stage == 1) peer.Send(Prefix(Message(100), 50), 2000);
    std::promise<void> entered;
    if (stage == 2) {
      handler.OnMessage = [&entered, raw = client.get()](ByteSpan) {
        entered.set_value();
        // Stays in the handler until the destruction has begun: its Close pauses the thread.
        const int64_t deadline = TuaSocket::NowMs() + kNoHangMs;
        while (!raw->ReadThread().Paused() && TuaSocket::NowMs() < deadline) Sleep(1);
      };
      peer.Send(Message(20), 2000);
      // The handler is running when the destruction starts.
      ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    if (stage == 3) {
      // The critical-error callback closes the client while the client is being destroyed.
      uaTcpClient* raw = client.get();
      handler.OnError = [raw](const std::string&) {
        Sleep(100);
        raw->Close();
      };
      peer.Shutdown();
      ASSERT_TRUE(handler.WaitErrors(1));
    }
    FinishesWithin(kNoHangMs, [&] { client.reset(); });
    EXPECT_EQ(handler.Errors().size(), stage == 3 ? 1u : 0u);
    EXPECT_TRUE(test::PeerCloses(peer));
  }
}

TEST(TcpConnection, SendToAPeerThatDoesNotReadFailsOnce) {
  LoopbackServer server(false, 4096);
  RecordingHandler handler;
  uaTcpClient client;
  client.getSocket().SetHandler(&handler);
  client.Connect(server.Url());
  TuaSocket peer = server.Accept();  // never reads
  // As the stack client does: close the connection from the critical-error callback, here on
  // the sending thread.
  std::atomic<bool> closed{false};
  handler.OnError = [&](const std::string&) {
    client.Close();
    closed = true;
  };
  auto& c = client.getSocket();
  c.SetSendBufferSize(4096);
  c.SetSendTimeout(300);
  const ByteArray big(8 << 20, 0x55);
  bool sent = true;
  FinishesWithin(kNoHangMs, [&] { sent = c.SendMessage(big); });
  EXPECT_FALSE(sent);
  EXPECT_EQ(c.State(), uaCS_Faulted);
  ASSERT_TRUE(handler.WaitErrors(1));
  EXPECT_EQ(handler.Errors()[0], "Send timed out after 300 ms on SendMessage");
  // The callback's Close has returned, so the receive thread is paused and out of its cycle.
  EXPECT_TRUE(closed);
  EXPECT_TRUE(client.ReadThread().Paused());
  ASSERT_TRUE(client.ReadThread().WaitWorkEnd(kNoHangMs));
  // Sending has stopped: no new attempt, no second report, and the connection is ended.
  EXPECT_FALSE(c.SendMessage(Message(20)));
  EXPECT_EQ(handler.Errors().size(), 1u);
  EXPECT_TRUE(test::PeerCloses(peer));
}

TEST(TcpConnection, SendToAClosedPeerFailsOnce) {
  LoopbackServer server;
  RecordingHandler handler;
  uaTcpClient client;
  client.getSocket().SetHandler(&handler);
  client.Connect(server.Url());
  TuaSocket peer = server.Accept();
  client.ReadThread().SetPaused(true);  // let the send path, not the reader, see the close
  ASSERT_TRUE(client.ReadThread().WaitWorkEnd(kNoHangMs));
  test::ResetConnection(peer);
  // A send may still be taken before the reset is seen; one of the next ones fails.
  const ByteArray m(4096, 1);
  bool sent = true;
  for (const int64_t deadline = TuaSocket::NowMs() + kNoHangMs; sent && TuaSocket::NowMs() < deadline;)
    sent = client.getSocket().SendMessage(m);
  EXPECT_FALSE(sent);
  EXPECT_EQ(client.getSocket().State(), uaCS_Faulted);
  ASSERT_TRUE(handler.WaitErrors(1));
  EXPECT_EQ(handler.Errors()[0], "Connection closed by the peer on SendMessage");
  // The receive thread stays paused, so only sends could report: a later one does not.
  EXPECT_FALSE(client.getSocket().SendMessage(m));
  EXPECT_EQ(handler.Errors().size(), 1u);
}

TEST(TcpConnection, CloseWakesABlockedSend) {
  LoopbackServer server(false, 4096);
  RecordingHandler handler;
  uaTcpClient client;
  client.getSocket().SetHandler(&handler);
  client.Connect(server.Url());
  TuaSocket peer = server.Accept();  // never reads
  client.getSocket().SetSendBufferSize(4096);
  client.getSocket().SetSendTimeout(0);  // no limit: only Close can end it
  std::atomic<bool> sent{true};
  auto sender =
      std::async(std::launch::async, [&] { sent = client.getSocket().SendMessage(ByteArray(8 << 20, 1)); });
  // Once part of the message has reached the peer, the send is stuck: the rest cannot fit into
  // the buffers of the two ends while the peer reads nothing.
  const int64_t deadline = TuaSocket::NowMs() + kNoHangMs;
  while (test::UnreadBytes(peer.Handle()) <= 0 && TuaSocket::NowMs() < deadline) Sleep(1);
  EXPECT_GT(test::UnreadBytes(peer.Handle()), 0) << "the send did not begin";
  EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "send did not block";
  FinishesWithin(kNoHangMs, [&] { client.Close(); });
  ASSERT_EQ(sender.wait_for(std::chrono::milliseconds(kNoHangMs)), std::future_status::ready);
  EXPECT_FALSE(sent);
  // The sender has returned and the Close waited for the receive thread's cycle: whatever
  // either saw has been reported.
  EXPECT_TRUE(handler.Errors().empty()) << handler.Errors()[0];  // our own Close is no failure
}

TEST(TcpConnection, CloseRacingAConnectClosesWhatTheConnectOpened) {
  // The Connect goes through an HTTP proxy that answers only when told to, so the Close is
  // called while the Connect is still under way.
  LoopbackServer proxy;
  RecordingHandler handler;
  uaTcpClient client;
  client.getSocket().SetHandler(&handler);
  auto connecting = std::async(std::launch::async, [&] {
    client.Connect("opc.tcp://127.0.0.1:4840", "http://127.0.0.1:" + std::to_string(proxy.Port()), 30000);
  });
  TuaSocket tunnel = proxy.Accept(30000);
  const ByteArray request = test::ReadBytes(tunnel, 8, 30000);  // "CONNECT " arrived
  ASSERT_EQ(std::string(request.begin(), request.end()), "CONNECT ");
  auto closing = std::async(std::launch::async, [&] { client.Close(); });
  // Whether the Close starts before or after the answer, it must end with the connection
  // closed and the receive thread paused.
  Sleep(50);
  const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  tunnel.Send(ByteSpan(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()), 2000);
  ASSERT_EQ(connecting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  connecting.get();
  if (closing.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "Close racing a Connect did not return";
    std::abort();
  }
  EXPECT_TRUE(client.ReadThread().Paused());
  EXPECT_TRUE(test::PeerCloses(tunnel, 30000));
  EXPECT_TRUE(handler.Errors().empty()) << handler.Errors()[0];
}

TEST(TcpConnection, ConnectErrorsRaise) {
  uint16_t closedPort = 0;
  {
    LoopbackServer gone;
    closedPort = gone.Port();
  }
  uaTcpClient client;
  try {
    client.Connect("opc.tcp://127.0.0.1:" + std::to_string(closedPort), "", 1000);
    FAIL() << "connected to a closed port";
  } catch (const EuaSocketError& e) {
    EXPECT_NE(std::string(e.what()).find("Could not connect to 127.0.0.1:" + std::to_string(closedPort)),
              std::string::npos)
        << e.what();
  }
  EXPECT_THROW(client.Connect("http://127.0.0.1:4840"), EuaUrlError);
  EXPECT_THROW(client.Connect("opc.tcp://127.0.0.1:4840", "socks4://127.0.0.1"), EuaUrlError);
  EXPECT_TRUE(client.ReadThread().Paused());
  EXPECT_EQ(client.getConnectTimeOut(), 1000);
}

TEST(TcpConnection, ConnectsOverIPv6) {
  std::unique_ptr<LoopbackServer> server;
  try {
    server = std::make_unique<LoopbackServer>(true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this host";
  }
  RecordingHandler handler;
  uaTcpClient client;
  client.getSocket().SetHandler(&handler);
  client.Connect("opc.tcp://[::1]:" + std::to_string(server->Port()) + "/v6");
  TuaSocket peer = server->Accept();
  EXPECT_TRUE(client.getSocket().SendMessage(Message(16)));
  EXPECT_EQ(test::ReadBytes(peer, 16), Message(16));
  peer.Send(Message(18), 2000);
  ASSERT_TRUE(handler.WaitMessages(1));
}

// A read that took all there was makes the next Receive wait for input before reading. Every
// outcome must stay what it was: bytes that are already there, bytes that come later, a
// time-out (also of 0 ms), the peer's close and our own shutdown.
TEST(TuaSocketReceive, AfterADrainingReadEveryOutcomeStays) {
  LoopbackServer server;
  TuaSocket client;
  client.Connect("127.0.0.1", server.Port(), kNoHangMs);
  TuaSocket peer = server.Accept();
  uint8_t buf[64];
  size_t got = 0;

  peer.Send(Message(10), kNoHangMs);
  // A full buffer leaves the rest for a read without a wait.
  ASSERT_EQ(client.Receive(buf, 4, kNoHangMs, got), TuaSocket::RecvResult::Data);
  EXPECT_EQ(got, 4u);
  ASSERT_EQ(client.Receive(buf, sizeof buf, kNoHangMs, got), TuaSocket::RecvResult::Data);
  EXPECT_EQ(got, 6u);

  // Drained: nothing more there.
  EXPECT_EQ(client.Receive(buf, sizeof buf, 0, got), TuaSocket::RecvResult::Timeout);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Receive(buf, sizeof buf, 50, got), TuaSocket::RecvResult::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
  EXPECT_EQ(got, 0u);

  // Bytes that came while nobody read, then bytes that come while a reader waits.
  peer.Send(Message(12), kNoHangMs);
  ASSERT_EQ(client.Receive(buf, sizeof buf, kNoHangMs, got), TuaSocket::RecvResult::Data);
  EXPECT_EQ(got, 12u);
  auto later = std::async(std::launch::async, [&] {
    size_t n = 0;
    const auto r = client.Receive(buf, sizeof buf, kNoHangMs, n);
    return std::make_pair(r, n);
  });
  peer.Send(Message(9), kNoHangMs);
  const auto [result, count] = later.get();
  EXPECT_EQ(result, TuaSocket::RecvResult::Data);
  EXPECT_EQ(count, 9u);

  // Our own shutdown wakes a waiting reader; the peer's close is seen by the next read.
  auto waiting = std::async(std::launch::async, [&] {
    size_t n = 0;
    return client.Receive(buf, sizeof buf, -1, n);
  });
  FinishesWithin(kNoHangMs, [&] {
    while (waiting.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) client.Shutdown();
  });
  EXPECT_EQ(waiting.get(), TuaSocket::RecvResult::Closed);

  TuaSocket second;
  second.Connect("127.0.0.1", server.Port(), kNoHangMs);
  // A wake-up ends a wait without a limit, also one signalled before the wait began; it is
  // taken by the wait it ends, and bytes are read as before.
  TuaWakeup wake;
  ASSERT_TRUE(wake.Usable());
  wake.Signal();
  wake.Signal();
  FinishesWithin(kNoHangMs, [&] {
    EXPECT_EQ(second.Receive(buf, sizeof buf, -1, got, &wake), TuaSocket::RecvResult::Timeout);
  });
  EXPECT_FALSE(wake.Clear());
  auto woken = std::async(std::launch::async, [&] {
    size_t n = 0;
    return second.Receive(buf, sizeof buf, -1, n, &wake);
  });
  FinishesWithin(kNoHangMs, [&] {
    while (woken.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) wake.Signal();
  });
  EXPECT_EQ(woken.get(), TuaSocket::RecvResult::Timeout);
  wake.Clear();
  EXPECT_EQ(second.Receive(buf, sizeof buf, 30, got, &wake), TuaSocket::RecvResult::Timeout);
  TuaSocket secondPeer = server.Accept();
  secondPeer.Send(Message(8), kNoHangMs);
  ASSERT_EQ(second.Receive(buf, sizeof buf, -1, got, &wake), TuaSocket::RecvResult::Data);
  secondPeer.Release();
  EXPECT_EQ(second.Receive(buf, sizeof buf, kNoHangMs, got), TuaSocket::RecvResult::Closed);
}

}  // namespace
}  // namespace varo::ua
