// SPDX-License-Identifier: MPL-2.0
// The common client: registry, options, message thread, keep-alive, shut-down, teardown.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/link_registry.h"
#include "core_fixture.h"

namespace varo::core::test {
namespace {

using ClientTest = CoreTest;

// A second registration for coUA returns false. GetServerNames keeps going to the first entry, so
// the caption comes back as the given name and the replacement callback is never called.
TEST_F(ClientTest, SecondRegistrationIsRefusedAndTheFirstStays) {
  auto second = fake::FakeLinkEntry(coUA);
  bool secondUsed = false;
  second.IFGetServerNames = [&](const std::string&, std::string&, std::string&) { secondUsed = true; };
  EXPECT_FALSE(RegisterConnectionType(second));
  std::string caption, clsId;
  GetServerNames(coUA, "opc.tcp://x", caption, clsId);
  EXPECT_FALSE(secondUsed);
  EXPECT_EQ(caption, "opc.tcp://x");
  EXPECT_EQ(DefaultConnectionType(), coCOM);  // registered first
}

// Once coXML is unregistered, FindConnectionType throws when asked to (the message begins with
// "Connection not registered" and CRLF) and otherwise returns null. An http server name then fails
// to activate, naming VaroXMLLink, and the client stays inactive.
TEST_F(ClientTest, MissingLinksAreReported) {
  ASSERT_TRUE(UnregisterConnectionType(coXML));
  try {
    FindConnectionType(coXML, true);
    FAIL();
  } catch (const EOPCException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Connection not registered\r\n", 0), 0u);
  }
  EXPECT_EQ(FindConnectionType(coXML, false), nullptr);
  client = NewClient("http://host/da");
  try {
    client->SetActive(true);
    FAIL();
  } catch (const EVaroError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Protocol not supported", 0), 0u);
    EXPECT_NE(std::string(e.what()).find("VaroXMLLink"), std::string::npos);
  }
  EXPECT_FALSE(client->Active());
  client.reset();

  // With every link type removed, even constructing a client throws. RegisterFakeLinks puts the
  // links back, and coCOM becomes the default again.
  ASSERT_TRUE(UnregisterConnectionType(coCOM));
  ASSERT_TRUE(UnregisterConnectionType(coUA));
  try {
    TVaroDAClient c;
    FAIL();
  } catch (const EOPCException& e) {
    EXPECT_EQ(std::string(e.what()).rfind("No default connection registered ", 0), 0u);
  }
  fake::RegisterFakeLinks();
  EXPECT_EQ(DefaultConnectionType(), coCOM);
}

TEST_F(ClientTest, PropertyRules) {
  client = NewClient("");
  EXPECT_EQ(client->ClientName(), "Varo DA Client");
  EXPECT_EQ(client->Version(), "5.27");
  client->SetVersion("9");
  // SetVersion has no effect, and the version stays 5.27.
  EXPECT_EQ(client->Version(), "5.27");
  EXPECT_EQ(client->Protocol(), coCOM);
  EXPECT_EQ(client->Params(), DefaultClientParams());
  ASSERT_EQ(client->Params().size(), 12u);
  EXPECT_EQ(client->Params()[0], "xml-user=");
  EXPECT_EQ(client->Params()[11], "ua-securitypolicy=");

  // Each pair is input and expected result. 200 and -1 both become 500, 0 stays 0, and 500, 501
  // and 1000 are kept as given.
  const std::pair<int32_t, int32_t> keepAlive[] = {{200, 500},   {-1, 500},  {0, 0},
                                                   {1000, 1000}, {500, 500}, {501, 501}};
  for (const auto& [in, out] : keepAlive) {
    client->SetKeepAlive(in);
    EXPECT_EQ(client->KeepAlive(), out) << in;
  }
}

TEST_F(ClientTest, ProtocolDetection) {
  struct Case {
    const char* name;
    tVaroConnectionType before;
    tVaroConnectionType after;
  } cases[] = {{"OPC.TCP://Host:4840", coCOM, coUA}, {"x opc.tcp://h", coXML, coUA},
               {"http://host/da", coCOM, coXML},     {"https://host/da", coCOM, coXML},
               {"HTTPS://host/da", coUA, coXML},     {"Matrikon.OPC.Simulation", coXML, coXML}};
  client = NewClient("");
  for (const auto& c : cases) {
    client->SetProtocol(c.before);
    client->SetServerName(c.name);
    client->DetectProtocol();
    EXPECT_EQ(client->Protocol(), c.after) << c.name;
  }
}

// Under UA, a bare key gets the "ua-" prefix, and a key that already has the prefix is used as
// given. An empty value leaves the stored value and adds no line. Under XML the prefix is "xml-".
// Under COM a bare key is appended as a new "user=x" line.
TEST_F(ClientTest, SetParam) {
  client = NewClient("");
  client->SetProtocol(coUA);
  client->SetParam("user", "x");
  EXPECT_EQ(client->GetParam("ua-user"), "x");
  client->SetParam("proxy", "p:1");
  EXPECT_EQ(client->GetParam("ua-proxy"), "p:1");
  client->SetParam("ua-pass", "secret");
  EXPECT_EQ(client->GetParam("ua-pass"), "secret");
  const size_t lines = client->Params().size();
  client->SetParam("user", "");
  EXPECT_EQ(client->GetParam("ua-user"), "x");
  EXPECT_EQ(client->Params().size(), lines);

  client->SetProtocol(coXML);
  client->SetParam("proxy", "q");
  EXPECT_EQ(client->GetParam("xml-proxy"), "q");
  client->SetProtocol(coCOM);
  client->SetParam("user", "x");
  EXPECT_EQ(client->Params().back(), "user=x");
  EXPECT_EQ(client->Params().size(), lines + 1);
}

// Activation detects UA from the default server name, sends the log level and the synchronise flag
// as options, passes the client name, and fires OnConnect once. A later SetClientName is forwarded
// while connected. Deactivation fires OnDisconnect once and frees the connection.
TEST_F(ClientTest, ConnectSendsOptionsAndEvents) {
  client = NewClient();
  client->SetLogLevel(2);
  int connects = 0, disconnects = 0;
  client->OnConnect = [&](TVaroClient*) { ++connects; };
  client->OnDisconnect = [&](TVaroClient*) { ++disconnects; };
  client->SetActive(true);
  EXPECT_TRUE(client->Active());
  EXPECT_EQ(client->Protocol(), coUA);
  EXPECT_EQ(connects, 1);
  EXPECT_EQ(server->Options()["LOGLEVEL"], "2");
  EXPECT_EQ(server->Options()["USESYNC"], "1");
  EXPECT_TRUE(server->Called("Connect opc.tcp://fake:4840"));
  EXPECT_TRUE(server->Called("ClientName Varo DA Client"));
  EXPECT_EQ(client->ServerTypeName(), "OPC UA 1 Server ");
  client->SetClientName("other");
  EXPECT_TRUE(server->Called("SetClientName other"));
  client->SetActive(false);
  EXPECT_FALSE(client->Active());
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(client->Connection(), nullptr);
  EXPECT_TRUE(server->Called("ConnectionFreed"));
}

// The server's failure text becomes the exception message, and the client is left inactive with no
// connection. Once the failure is cleared, the same client can activate.
TEST_F(ClientTest, FailedConnectLeavesTheClientInactive) {
  server->FailConnect = "refused";
  client = NewClient();
  try {
    client->SetActive(true);
    FAIL();
  } catch (const EOPCServerException& e) {
    EXPECT_STREQ(e.what(), "refused");
  }
  EXPECT_FALSE(client->Active());
  EXPECT_EQ(client->Connection(), nullptr);
  server->FailConnect.clear();
  client->SetActive(true);
  EXPECT_TRUE(client->Active());
}

// Without OnError, a call that needs a connection throws. A handler that sets raise to false
// receives the text instead, and ServerTypeName then falls back to "unknown".
TEST_F(ClientTest, CheckConnectedGoesThroughOnError) {
  client = NewClient();
  EXPECT_THROW(client->GetErrorString(1), EOPCException);
  std::string seen;
  client->OnError = [&](TVaroClient*, const std::string& text, bool& raise) {
    seen = text;
    raise = false;
  };
  EXPECT_NO_THROW(client->GetErrorString(1));
  EXPECT_EQ(seen, "Not connected to server");
  seen.clear();
  EXPECT_EQ(client->ServerTypeName(), "unknown");
  EXPECT_EQ(seen, "Not connected to server");
}

TEST_F(ClientTest, MessagesAreHandledOnTheMainThreadInPostingOrder) {
  client = NewClient();
  client->SetActive(true);
  std::vector<std::string> seen;
  bool offMain = false;
  client->OnLog = [&](TVaroClient*, TVaroLogMsg& m) {
    if (!loop->IsMainThread()) offMain = true;
    seen.push_back(m.Msg);
  };
  auto port = client->MsgPort();
  // Five hundred log messages are posted from another thread. Every one must reach OnLog on the
  // main thread, in the order it was posted.
  std::jthread poster([&] {
    for (int i = 0; i < 500; ++i)
      port->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(1, 1u, std::to_string(i)), 1);
  });
  ASSERT_TRUE(Pump([&] { return seen.size() == 500; }));
  poster.join();
  EXPECT_FALSE(offMain);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], std::to_string(i));
}

// A message posted right after the thread drained the queue is handled at once, although
// no timer runs that could wake the thread later.
TEST_F(ClientTest, NoLostWakeUpWithTheTimerOff) {
  client = NewClient();
  client->SetActive(true);
  int seen = 0;
  client->OnLog = [&](TVaroClient*, TVaroLogMsg&) { ++seen; };
  auto port = client->MsgPort();
  // Each round posts a single message from a fresh thread and pumps until exactly that many are
  // seen. A wake-up that gets lost in any round shows as Pump returning false for that round.
  for (int round = 1; round <= 300; ++round) {
    std::jthread t([&] { port->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(), 1); });
    ASSERT_TRUE(Pump([&] { return seen == round; })) << "round " << round;
    t.join();
  }
}

// Keep-alive ticks keep their rhythm while messages keep arriving faster than the period.
TEST_F(ClientTest, TimerTicksDespiteAStreamOfMessages) {
  client = NewClient();
  client->SetKeepAlive(500);
  client->SetActive(true);
  auto port = client->MsgPort();
  std::atomic<bool> stop{false};
  // A message arrives every 20 ms against a 500 ms keep-alive period. Reaching three TimerCalls
  // shows the ticks are not pushed back by each new message.
  std::thread poster([&] {
    while (!stop) {
      port->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool ticked = Pump([&] { return server->TimerCalls >= 3; });
  stop = true;
  poster.join();
  EXPECT_TRUE(ticked);
  EXPECT_TRUE(client->Active());
}

TEST_F(ClientTest, KeepAliveFailureFiresOnTimeoutOnceAndDisconnects) {
  client = NewClient();
  client->SetKeepAlive(500);
  int timeouts = 0, logs = 0, shutdowns = 0;
  client->OnTimeout = [&](TVaroClient* c) {
    ++timeouts;
    // A keep-alive failure counts as a shutdown from the server during OnTimeout.
    EXPECT_TRUE(c->ShutDownFromServer());
  };
  client->OnLog = [&](TVaroClient*, TVaroLogMsg&) { ++logs; };
  client->OnServerShutdown = [&](TVaroClient*, const std::string&) { ++shutdowns; };
  TVaroGroup& g = client->OPCGroups().Add("G1");
  g.OPCItems().AddItem("Plant.Name");
  client->SetActive(true);
  auto port = client->MsgPort();
  // Once TimerResult is false, the next keep-alive tick fails, and the client deactivates on its
  // own.
  server->TimerResult = false;
  ASSERT_TRUE(Pump([&] { return !client->Active(); }));
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(server->Called("RemoveGroup G1 shutdown"));
  // Messages arriving afterwards are dropped.
  port->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(), 1);
  port->PostMsg(msgServerShutdown, nullptr, 0);
  Drain(*client);
  EXPECT_EQ(logs, 0);
  EXPECT_EQ(shutdowns, 0);
  EXPECT_EQ(timeouts, 1);
}

// The groups are still removed on the server when no OnTimeout handler is set.
TEST_F(ClientTest, KeepAliveFailureWithoutOnTimeoutStillRemovesGroupsOnTheServer) {
  client = NewClient();
  client->SetKeepAlive(500);
  client->OPCGroups().Add("G1");
  client->SetActive(true);
  server->TimerResult = false;
  ASSERT_TRUE(Pump([&] { return !client->Active(); }));
  EXPECT_TRUE(server->Called("RemoveGroup G1"));
}

// Each case gives the server name, the reason posted, and the text OnServerShutdown must receive.
// For the UA server, a nonzero reason appears in hex after a $ and zero appears as empty text. The
// XML and COM names show the reason in decimal.
TEST_F(ClientTest, ShutdownFromServer) {
  struct Case {
    const char* serverName;
    int64_t reason;
    const char* text;
  } cases[] = {{"opc.tcp://fake:4840", 0x80010000, "$80010000"},
               {"opc.tcp://fake:4840", 0, ""},
               {"http://fake/da", 1234, "1234"},
               {"Fake.DA.1", 7, "7"}};
  for (const auto& c : cases) {
    client = NewClient(c.serverName);
    client->OPCGroups().Add("G1");
    std::vector<std::string> reasons;
    int logs = 0;
    client->OnServerShutdown = [&](TVaroClient*, const std::string& r) { reasons.push_back(r); };
    client->OnLog = [&](TVaroClient*, TVaroLogMsg&) { ++logs; };
    client->SetActive(true);
    server->PostShutdown(c.reason);
    server->PostShutdown(c.reason + 1);  // a second one is dropped
    server->PostLog(1, "after");         // dropped too
    server->WaitLinkIdle();
    ASSERT_TRUE(Pump([&] { return !client->Active(); }));
    Drain(*client);
    ASSERT_EQ(reasons.size(), 1u) << c.serverName;
    EXPECT_EQ(reasons[0], c.text);
    EXPECT_EQ(logs, 0);
    EXPECT_TRUE(server->Called("RemoveGroup G1 shutdown"));
    // The client is destroyed each round, so the next case builds a fresh one for its own server
    // name.
    client.reset();
  }
}

// CountedObject increments the shared counter when destroyed, which lets a test count message
// objects that were freed without being handled.
class CountedObject : public TVaroMsgObject {
 public:
  explicit CountedObject(std::atomic<int>& freed) : freed_(freed) {}
  ~CountedObject() override { ++freed_; }

 private:
  std::atomic<int>& freed_;
};

// Five objects with message id 5636 and one log are queued, and the client is destroyed before the
// main thread handles them. All five are freed, OnLog never runs, and the port is closed.
TEST_F(ClientTest, DestroyWithMessagesQueuedFreesThemUnhandled) {
  client = NewClient();
  client->SetActive(true);
  int logs = 0;
  client->OnLog = [&](TVaroClient*, TVaroLogMsg&) { ++logs; };
  std::atomic<int> freed{0};
  auto port = client->MsgPort();
  for (int i = 0; i < 5; ++i) port->PostMsg(5636, std::make_unique<CountedObject>(freed), 0);
  port->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(), 1);
  // The message thread now waits for the main thread, which destroys the client instead.
  ASSERT_TRUE(WaitFor([&] { return loop->QueuedCount() > 0; }));
  client.reset();
  EXPECT_EQ(freed, 5);
  EXPECT_EQ(logs, 0);
  // The stale hand-over runs harmlessly; later posts are freed at once.
  loop->ProcessPending();
  // On the closed port, PostMsg returns false and frees the object at once, bringing freed to 6.
  EXPECT_FALSE(port->PostMsg(5636, std::make_unique<CountedObject>(freed), 0));
  EXPECT_EQ(freed, 6);
  EXPECT_TRUE(port->Closed());
}

TEST_F(ClientTest, UnsynchronisedMessagesRunOnTheMessageThread) {
  client = NewClient();
  // With synchronisation off, USESYNC is sent as 0 and OnLog runs on the message thread.
  client->UseSynchronize(false);
  client->SetActive(true);
  EXPECT_EQ(server->Options()["USESYNC"], "0");
  std::atomic<int> offMain{0};
  client->OnLog = [&](TVaroClient*, TVaroLogMsg&) {
    if (!loop->IsMainThread()) ++offMain;
  };
  server->PostLog(1, "x");
  ASSERT_TRUE(WaitFor([&] { return offMain.load() == 1; }));
  // OnLog is cleared before offMain, which the handler captures by reference, goes out of scope
  // while the fixture's client lives on.
  client->OnLog = nullptr;
}

// Switching to synchronised messages while the message thread is inside a handler: the
// next message waits for that handler, and no two handlers of the client run at once.
TEST_F(ClientTest, SwitchingToSynchronisedMessagesNeverRunsTwoHandlersAtOnce) {
  client = NewClient();
  client->UseSynchronize(false);
  client->SetActive(true);
  std::mutex lock;
  std::vector<std::string> seen;
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> entered{false}, release{false};
  client->OnLog = [&](TVaroClient*, TVaroLogMsg& m) {
    // inside counts the handlers running at this moment, and most records the highest count seen.
    // Message "1" blocks until release is set.
    const int now = ++inside;
    most = std::max(most.load(), now);
    if (m.Msg == "1") {
      entered = true;
      WaitFor([&] { return release.load(); });
    }
    {
      std::lock_guard g(lock);
      seen.push_back(m.Msg);
    }
    --inside;
  };
  auto port = client->MsgPort();
  port->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(1, 1u, "1"), 1);
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  // The switch happens while handler "1" is still running on the message thread. ProcessPending
  // then runs the main loop while that handler blocks, and most staying at 1 shows that handler
  // "2" did not start alongside it.
  client->UseSynchronize(true);
  port->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(1, 1u, "2"), 1);
  loop->ProcessPending();
  release = true;
  ASSERT_TRUE(Pump([&] {
    std::lock_guard g(lock);
    return seen.size() == 2;
  }));
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  // The message thread may still be returning from the handler: it is joined before the
  // handler and what it captured go.
  client.reset();
}

// Invoke from another thread runs the call on the loop's thread and returns true, while on the
// main thread it runs directly. A call still queued when Shutdown runs makes its waiter return
// false, and an exception thrown by the call is rethrown to the Invoke caller.
TEST(MainThreadLoop, InvokeRunsOnTheLoopAndReportsDroppedCalls) {
  auto loop = std::make_shared<TVaroEventLoop>();
  bool ranOnMain = false;
  std::atomic<bool> invoked{false};
  std::thread t([&] { invoked = loop->Invoke([&] { ranOnMain = loop->IsMainThread(); }); });
  ASSERT_TRUE(loop->RunUntil([&] { return invoked.load(); }, kNoHang));
  t.join();
  EXPECT_TRUE(ranOnMain);
  // Direct on the main thread.
  bool direct = false;
  EXPECT_TRUE(loop->Invoke([&] { direct = true; }));
  EXPECT_TRUE(direct);
  // A call the loop drops wakes its waiter with false.
  std::atomic<int> result{-1};
  std::thread t2([&] { result = loop->Invoke([] {}) ? 1 : 0; });
  ASSERT_TRUE(WaitFor([&] { return loop->QueuedCount() == 1; }));
  loop->Shutdown();
  t2.join();
  EXPECT_EQ(result, 0);
  // An exception of the call reaches the Invoke caller.
  auto loop2 = std::make_shared<TVaroEventLoop>();
  std::atomic<bool> caught{false}, done{false};
  std::thread t3([&] {
    try {
      loop2->Invoke([] { throw EOPCException("boom"); });
    } catch (const EOPCException&) {
      caught = true;
    }
    done = true;
  });
  ASSERT_TRUE(loop2->RunUntil([&] { return done.load(); }, kNoHang));
  t3.join();
  EXPECT_TRUE(caught);
}

}  // namespace
}  // namespace varo::core::test

namespace varo::core::test {
namespace {

// With messages handled on the message thread, a handler that destroys its client would make
// the thread join itself: the process stops with a message instead of hanging or throwing
// from a destructor.
TEST_F(CoreTest, DestroyingAnUnsynchronisedClientInsideItsEventIsRefused) {
  // The threadsafe style runs the death test in a fresh process, which is needed because this test
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        client = NewClient();
        client->UseSynchronize(false);
        std::atomic<bool> destroyed{false};
        client->OnLog = [&](TVaroClient*, TVaroLogMsg&) {
          // This reset runs on the client's own message thread, where the client cannot join that
          // thread, so the process is expected to stop with the quoted message.
          client.reset();
          destroyed = true;
        };
        client->MsgPort()->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(), 1);
        WaitFor([&] { return destroyed.load(); });
      },
      "client destroyed on its own message thread");
}

// Messages handled on the message thread while the client is destroyed: the thread is
// joined before the client deactivates, so no handler runs on a client being torn down.
TEST_F(CoreTest, UnsynchronisedClientDestroyedWhileMessagesFlow) {
  client = NewClient();
  client->UseSynchronize(false);
  client->OPCGroups().Add("G1").OPCItems().AddItem("Plant.Name");
  client->SetActive(true);
  std::atomic<int> logs{0};
  client->OnLog = [&](TVaroClient*, TVaroLogMsg&) { ++logs; };
  auto port = client->MsgPort();
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop) port->PostMsg(msgLog, std::make_unique<TVaroLogMsg>(), 1);
  });
  // The client is destroyed only after more than ten handlers have run, so messages are still
  // arriving during teardown. Group removal and Disconnect must still reach the server.
  const bool flowing = WaitFor([&] { return logs.load() > 10; });
  client.reset();
  // The poster stops only after the reset, so some of its posts go to a port whose client is
  // already gone.
  stop = true;
  poster.join();
  ASSERT_TRUE(flowing);
  EXPECT_TRUE(server->Called("RemoveGroup G1"));
  EXPECT_TRUE(server->Called("Disconnect"));
}

}  // namespace
}  // namespace varo::core::test
