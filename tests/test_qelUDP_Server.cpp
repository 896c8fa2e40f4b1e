// The UDP server component on loopback: defaults, bindings, activation and its events, the
// receive path, replies and the choice of the sending binding, failures, and stopping,
// restarting and destroying it while its threads run.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "IsolatedNetwork.h"
#include "MainThreadQueue.h"
#include "PlainUdpPeer.h"
#include "Recorder.h"
#include "SocketAddress.h"
#include "StressRuns.h"
#include "TestSupport.h"
#include "UdpEchoPeer.h"
#include "qelBase_Helpers.h"
#include "qelP2P.h"

namespace qel {
namespace {

using test::DeadlockWatchdog;
using test::PlainUdpPeer;
using test::PumpFor;
using test::PumpUntil;
using namespace std::chrono_literals;

using test::Bytes;

using test::ErrorRecord;
using test::ReadRecord;
using test::Recorder;

// A server on 127.0.0.1 with its bindings on ephemeral ports, and its handlers recorded.
class UDPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<TqelUDPServer>();
    recorder.Attach(*server);
    server->SetHost("127.0.0.1");
    server->SetPort(0);
  }
  // Adds `count` bindings on 127.0.0.1 (ephemeral ports) and activates.
  void ActivateWithBindings(int count) {
    for (int i = 0; i < count; ++i) {
      SocketBindingPtr binding = server->Bindings().Add();
      binding->SetIP("127.0.0.1");
    }
    server->SetActive(true);
    ASSERT_TRUE(server->Active());
  }
  std::uint16_t BindingPort(int index) { return server->Bindings().Items(index)->Port(); }

  Recorder recorder;  // outlives the server: its handlers may run during destruction
  std::unique_ptr<TqelUDPServer> server;
};

TEST(UDPServerDefaults, NewServer) {
  TqelUDPServer server;
  EXPECT_EQ(server.NotifyEvents(), neNoSync);
  EXPECT_EQ(server.Port(), 80);
  EXPECT_EQ(server.Host(), "");
  EXPECT_FALSE(server.DTLS());
  EXPECT_EQ(server.IPVersion(), Id_IPv4);
  EXPECT_EQ(server.ReadTimeout(), -1);
  EXPECT_EQ(server.ConnectTimeout(), 0);
  EXPECT_EQ(server.WriteTimeout(), 0);
  EXPECT_FALSE(server.UseNagle());
  EXPECT_FALSE(server.LogFile().Enabled);
  const TqelUDPWatchDogServer_Options watchDog = server.WatchDog();
  EXPECT_FALSE(watchDog.Enabled);
  EXPECT_EQ(watchDog.Interval, 10);
  EXPECT_EQ(watchDog.Attempts, 0);
  EXPECT_FALSE(watchDog.Monitor.Enabled);
  EXPECT_EQ(watchDog.Monitor.TimeOut, 10);
  EXPECT_EQ(server.Bindings().Count(), 0);
  EXPECT_FALSE(server.Active());
}

TEST_F(UDPServerTest, HostBindingIsMadeOnceAndKeptForLaterStarts) {
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  ASSERT_EQ(server->Bindings().Count(), 1);
  SocketBindingPtr binding = server->Bindings().Items(0);
  EXPECT_EQ(binding->IP(), "127.0.0.1");
  const std::uint16_t port = binding->Port();
  EXPECT_NE(port, 0);

  server->SetActive(false);
  server->SetHost("");  // ignored from now on: the binding exists
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  ASSERT_EQ(server->Bindings().Count(), 1);
  EXPECT_EQ(server->Bindings().Items(0), binding);
  EXPECT_EQ(binding->Port(), port);

  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(port, Bytes("again")));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ReadCount() == 1; }));
}

// Replies through the socket object reach senders of either family: one to an IPv6 peer leaves
// through the IPv6 binding, though the first binding is IPv4.
TEST_F(UDPServerTest, EmptyHostListensAndRepliesOnTheWildcardOfBothVersions) {
  server->SetHost("");
  recorder.reply = [](TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  const int expected = SystemSupportsIPv6() ? 2 : 1;
  ASSERT_EQ(server->Bindings().Count(), expected);
  EXPECT_EQ(server->Bindings().Items(0)->IP(), "");
  EXPECT_EQ(server->Bindings().Items(0)->IPVersion(), Id_IPv4);

  TqelBytes echo;
  std::uint16_t from = 0;
  PlainUdpPeer peer4;
  ASSERT_TRUE(peer4.SendTo(BindingPort(0), Bytes("v4")));
  ASSERT_TRUE(peer4.Receive(echo, from));
  EXPECT_EQ(echo, Bytes("v4"));
  EXPECT_EQ(recorder.ReadCount(), 1u);
  if (expected == 1) return;
  EXPECT_EQ(server->Bindings().Items(1)->IPVersion(), Id_IPv6);
  EXPECT_EQ(BindingPort(1), BindingPort(0));  // port 0: one port, so a peer of either reaches it
  PlainUdpPeer peer6(Id_IPv6);
  if (!peer6.Bound()) GTEST_SKIP() << "no IPv6 loopback here";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer6.SendTo(BindingPort(1), Bytes("v6")));
    ASSERT_TRUE(peer6.Receive(echo, from));
    EXPECT_EQ(echo, Bytes("v6"));
    EXPECT_EQ(from, BindingPort(1));
  }
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.reads[1].ip, "::1");
  EXPECT_TRUE(recorder.errors.empty());
}

// A binding listens where its IP text says: a literal in its own version, a host name at its
// address (of IPVersion when it has both).
TEST(UDPServerBindings, EachHostTextListensAtItsAddress) {
  const std::string reason = test::UseHostsFile("::1 only6.test\n127.0.0.1 both.test\n::1 both.test\n");
  if (!reason.empty()) GTEST_SKIP() << reason;
  if (!PlainUdpPeer(Id_IPv6).Bound()) GTEST_SKIP() << "no IPv6 loopback here";
  const struct {
    const char* ip;
    TIdIPVersion version;
    TIdIPVersion listens;
  } cases[] = {
      {"127.0.0.1", Id_IPv6, Id_IPv4}, {"::1", Id_IPv4, Id_IPv6},        {"localhost", Id_IPv6, Id_IPv4},
      {"only6.test", Id_IPv4, Id_IPv6}, {"both.test", Id_IPv4, Id_IPv4}, {"both.test", Id_IPv6, Id_IPv6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + (c.version == Id_IPv6 ? " with Id_IPv6" : " with Id_IPv4"));
    Recorder recorder;
    TqelUDPServer server;
    recorder.Attach(server);
    recorder.reply = [](TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
    SocketBindingPtr binding = server.Bindings().Add();
    binding->SetIP(c.ip);
    binding->SetPort(0);
    binding->SetIPVersion(c.version);
    server.SetActive(true);
    ASSERT_TRUE(server.Active()) << recorder.AllErrors();
    EXPECT_EQ(binding->IPVersion(), c.listens);
    PlainUdpPeer peer(c.listens);
    TqelBytes echo;
    std::uint16_t from = 0;
    ASSERT_TRUE(peer.SendTo(binding->Port(), Bytes("here?")));
    ASSERT_TRUE(peer.Receive(echo, from));
    EXPECT_EQ(echo, Bytes("here?"));
  }
  // A wildcard server writes to a name of IPv6 addresses only through its IPv6 binding.
  {
    TqelUDPServer server;
    server.SetPort(0);
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    PlainUdpPeer peer(Id_IPv6);
    TqelBytes got;
    std::uint16_t from = 0;
    server.WriteData("only6.test", peer.Port(), Bytes("to a name"));
    ASSERT_TRUE(peer.Receive(got, from));
    EXPECT_EQ(got, Bytes("to a name"));
  }
  // A name nobody knows fails the start and says which.
  Recorder recorder;
  TqelUDPServer server;
  recorder.Attach(server);
  server.Bindings().Add()->SetIP("nowhere.test");
  server.SetActive(true);
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(recorder.HasError("\"nowhere.test\"")) << recorder.AllErrors();
}

// A port outside 0 to 65535 is refused with the value in the message, never cut to 16 bits.
TEST(UDPServerDefaults, PortOutOfRangeIsRefused) {
  const struct {
    int value;
    bool valid;
  } cases[] = {{-1, false}, {0, true}, {65535, true}, {65536, false}, {99999, false}};
  TqelUDPServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    server.SetPort(5430);
    if (c.valid) {
      server.SetPort(c.value);
      EXPECT_EQ(server.Port(), c.value);
      continue;
    }
    const std::string message = "'" + std::to_string(c.value) + "' is not a valid port number (0 to 65535)";
    try {
      server.SetPort(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(server.Port(), 5430);
    try {
      server.AddBinding("127.0.0.1", c.value, "cut");
      ADD_FAILURE() << "binding added";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(server.Bindings().Count(), 0);
  }
}

TEST_F(UDPServerTest, ActivationEvents) {
  server->SetActive(false);  // inactive already: still a shutdown
  EXPECT_EQ(recorder.shutdowns, 1);
  server->SetActive(true);
  server->SetActive(true);
  EXPECT_EQ(recorder.startups, 1);
  EXPECT_EQ(recorder.startupThread.load(), std::this_thread::get_id());
  server->SetActive(false);
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(recorder.shutdowns, 2);
  server.reset();  // destroying raises a shutdown too
  EXPECT_EQ(recorder.shutdowns, 3);
}

TEST_F(UDPServerTest, DestroyingAnActiveServerRaisesShutdown) {
  server->SetActive(true);
  server.reset();
  EXPECT_EQ(recorder.shutdowns, 1);
}

TEST_F(UDPServerTest, PortInUseIsReportedWithoutSocketAndLeavesTheServerInactive) {
  PlainUdpPeer occupier;
  ASSERT_TRUE(occupier.Bound());
  server->SetPort(occupier.Port());
  server->SetActive(true);
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(recorder.startups, 0);
  ASSERT_EQ(recorder.ErrorCount(), 1u);
  EXPECT_FALSE(recorder.errors[0].hadSocket);
  EXPECT_NE(recorder.errors[0].message.find("Socket Error"), std::string::npos);
}

TEST_F(UDPServerTest, StartReturnsBeforeActivationWhichRunsOnAnotherThread) {
  // Holding the component lock keeps the start thread from activating.
  server->EnterCS();
  server->Start();
  EXPECT_FALSE(server->Active());
  server->LeaveCS();
  ASSERT_TRUE(PumpUntil([&] { return recorder.startups == 1; }));
  EXPECT_TRUE(server->Active());
  EXPECT_NE(recorder.startupThread.load(), std::this_thread::get_id());
}

TEST_F(UDPServerTest, ReStartOfAnInactiveServerStartsIt) {
  server->ReStart();
  ASSERT_TRUE(PumpUntil([&] { return recorder.startups == 1 && server->Active(); }));
  EXPECT_EQ(recorder.shutdowns, 0);
}

TEST_F(UDPServerTest, ActiveStoredWhileLoadingIsAppliedWhenLoadingEnds) {
  server->BeginLoading();
  server->SetActive(true);
  EXPECT_TRUE(server->Active());
  EXPECT_EQ(recorder.startups, 0);
  server->EndLoading();
  EXPECT_EQ(recorder.startups, 1);
  EXPECT_TRUE(server->Active());
}

TEST_F(UDPServerTest, EachDatagramGetsItsOwnSocketObjectNamedAfterThePeer) {
  ActivateWithBindings(1);
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes("one")));
  ASSERT_TRUE(peer.SendTo(BindingPort(0), TqelBytes{}));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ReadCount() == 2; }));
  // The copy a queued handler gets carries the same name.
  server->SetNotifyEvents(neAsynchronous);
  ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes("three")));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ReadCount() == 3; }));
  std::lock_guard lock(recorder.mutex);
  const std::string guid = EncodeBase64("127.0.0.1:" + std::to_string(peer.Port()), false);
  for (const ReadRecord& read : recorder.reads) {
    EXPECT_EQ(read.ip, "127.0.0.1");
    EXPECT_EQ(read.port, peer.Port());
    EXPECT_EQ(read.localPort, BindingPort(0));
    EXPECT_EQ(read.guid, guid);
    EXPECT_FALSE(read.socketActive);  // no handle of its own
  }
  EXPECT_EQ(recorder.reads[0].bytes, Bytes("one"));
  EXPECT_TRUE(recorder.reads[1].bytes.empty());
}

TEST_F(UDPServerTest, OversizedDatagramIsReportedWithTheBindingsLastPeer) {
  ActivateWithBindings(1);
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes("small")));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ReadCount() == 1; }));
  ASSERT_TRUE(peer.SendTo(BindingPort(0), TqelBytes(9000, 'x')));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ErrorCount() == 1; }));
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.reads.size(), 1u);
  EXPECT_TRUE(recorder.errors[0].hadSocket);
  EXPECT_EQ(recorder.errors[0].ip, "127.0.0.1");
  EXPECT_EQ(recorder.errors[0].port, peer.Port());
  // Says who sent how much, and how much fits.
  EXPECT_NE(recorder.errors[0].message.find("Message too long: a datagram of 9000 bytes from 127.0.0.1:" +
                                            std::to_string(peer.Port()) + " does not fit the 8192-byte receive buffer"),
            std::string::npos)
      << recorder.errors[0].message;
}

TEST_F(UDPServerTest, RepliesThroughTheSocketObjectLeaveFromTheFirstBinding) {
  ActivateWithBindings(2);
  PlainUdpPeer other;
  recorder.reply = [&](TqelUDPSocket* socket, const TqelBytes& bytes) {
    socket->WriteData(bytes);
    socket->WriteData(std::string("h\xC3\xA9!"));  // text goes as 7-bit ASCII
    socket->WriteData("127.0.0.1", other.Port(), std::string("\xC3\xA9"));  // explicit address: UTF-8
  };
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(BindingPort(1), Bytes("ping")));  // arrives on the second binding
  TqelBytes bytes;
  std::uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(bytes, from));
  EXPECT_EQ(bytes, Bytes("ping"));
  EXPECT_EQ(from, BindingPort(0));
  ASSERT_TRUE(peer.Receive(bytes, from));
  EXPECT_EQ(bytes, Bytes("h?!"));
  ASSERT_TRUE(other.Receive(bytes, from));
  EXPECT_EQ(bytes, (TqelBytes{0xC3, 0xA9}));
  EXPECT_EQ(from, BindingPort(0));
  EXPECT_EQ(recorder.ErrorCount(), 0u);
}

TEST_F(UDPServerTest, SourceBindingChoosesTheSender) {
  ActivateWithBindings(2);
  PlainUdpPeer peer;
  struct Case {
    std::string sourceIP;
    int sourceBinding;  // -1: a source that names no binding
    int expectedBinding;
  };
  for (const Case& c : {Case{"127.0.0.1", 1, 1}, Case{"127.0.0.1", 0, 0}, Case{"127.0.0.2", 1, 0},
                        Case{"127.0.0.1", -1, 0}}) {
    SCOPED_TRACE(c.sourceIP + " binding " + std::to_string(c.sourceBinding));
    const std::uint16_t sourcePort = c.sourceBinding < 0 ? 1 : BindingPort(c.sourceBinding);
    server->WriteData(c.sourceIP, sourcePort, "127.0.0.1", peer.Port(), std::string("\xC3\xA9"));
    TqelBytes bytes;
    std::uint16_t from = 0;
    ASSERT_TRUE(peer.Receive(bytes, from));
    EXPECT_EQ(bytes, (TqelBytes{0xC3, 0xA9}));  // the component's text goes as UTF-8
    EXPECT_EQ(from, BindingPort(c.expectedBinding));
  }
}

TEST_F(UDPServerTest, WriteOnAnInactiveServerIsRefusedAndReplyFailuresReachOnUDPException) {
  EXPECT_THROW(server->WriteData("127.0.0.1", 9, Bytes("x")), Exception);
  EXPECT_FALSE(server->Active());  // nothing was brought up

  ActivateWithBindings(1);
  recorder.reply = [](TqelUDPSocket* socket, const TqelBytes&) {
    socket->WriteData("not an address", 9, Bytes("x"));
  };
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes("go")));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ErrorCount() == 1; }));
  std::lock_guard lock(recorder.mutex);
  EXPECT_TRUE(recorder.errors[0].hadSocket);
  EXPECT_EQ(recorder.errors[0].port, peer.Port());
}

// A reply written from a handler on the listener leaves after the handler, with the other
// replies of its receive batch; its failure still reaches OnUDPException with a socket object
// for the peer, and the replies after it still leave.
TEST_F(UDPServerTest, AHeldReplyThatFailsIsReportedWithThePeerAndTheNextOneLeaves) {
  ActivateWithBindings(1);
  recorder.reply = [](TqelUDPSocket* socket, const TqelBytes& bytes) {
    socket->WriteData(TqelBytes(70000, 'x'));  // larger than any datagram
    socket->WriteData(bytes);
  };
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes("ping")));
  TqelBytes echo;
  std::uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(echo, from));
  EXPECT_EQ(echo, Bytes("ping"));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ErrorCount() == 1; }));
  std::lock_guard lock(recorder.mutex);
  EXPECT_TRUE(recorder.errors[0].hadSocket);
  EXPECT_EQ(recorder.errors[0].ip, "127.0.0.1");
  EXPECT_EQ(recorder.errors[0].port, peer.Port());
  EXPECT_EQ(recorder.errors[0].message.rfind("Socket Error # " + std::to_string(EMSGSIZE), 0), 0u)
      << recorder.errors[0].message;
}

TEST_F(UDPServerTest, AddAndRemoveBindings) {
  ActivateWithBindings(1);
  SocketBindingPtr first = server->Bindings().Items(0);
  EXPECT_EQ(server->AddBinding("127.0.0.1", BindingPort(0), "same"), first);
  EXPECT_EQ(server->Bindings().Count(), 1);
  EXPECT_FALSE(server->RemoveBinding("127.0.0.1", 1));
  EXPECT_FALSE(server->RemoveBinding("127.0.0.1", 70000));
  EXPECT_EQ(server->GetBinding("127.0.0.1", BindingPort(0)), first);
  EXPECT_EQ(server->GetBinding("localhost", BindingPort(0)), nullptr);  // exact text only

  // Removing the current binding makes the next one current.
  SocketBindingPtr second = server->AddBinding("127.0.0.1", 0, "second");
  ASSERT_NE(second, first);
  ASSERT_TRUE(server->RemoveBinding("127.0.0.1", first->Port()));
  EXPECT_TRUE(server->Active());
  PlainUdpPeer peer;
  server->WriteData("127.0.0.1", peer.Port(), Bytes("from second"));
  TqelBytes bytes;
  std::uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(bytes, from));
  EXPECT_EQ(from, second->Port());
}

// Every send through a binding records its destination as the binding's last peer. A send that
// lands between the arrival of a datagram and its delivery must not change who sent it.
class SendingBeforeDeliveryServer : public TqelUDPServer {
 public:
  std::uint16_t sinkPort = 0;
  ~SendingBeforeDeliveryServer() override { ShutdownForDestruction(); }

 protected:
  void OnServerUDPRead(SocketBinding& aBinding, const SocketAddress& aFrom, const TqelBytes& aData,
                       SendBatch* aReplies) override {
    WriteData("127.0.0.1", sinkPort, Bytes("meanwhile"));
    TqelUDPServer::OnServerUDPRead(aBinding, aFrom, aData, aReplies);
  }
};

TEST(UDPServerSender, DatagramKeepsItsSenderWhenTheBindingSentElsewhereMeanwhile) {
  Recorder recorder;
  PlainUdpPeer sink;
  SendingBeforeDeliveryServer server;
  server.sinkPort = sink.Port();
  recorder.Attach(server);
  server.SetHost("127.0.0.1");
  server.SetPort(0);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(server.Bindings().Items(0)->Port(), Bytes("d")));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ReadCount() == 1; }));
  TqelBytes bytes;
  std::uint16_t from = 0;
  ASSERT_TRUE(sink.Receive(bytes, from));  // the send did happen first
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.reads[0].port, peer.Port());
  EXPECT_EQ(recorder.reads[0].guid, EncodeBase64("127.0.0.1:" + std::to_string(peer.Port()), false));
}

// ---- concurrency --------------------------------------------------------------------------

enum class StopBy { Direct, StopThread, ReStartThread };

class UDPServerStopWhileReplying : public UDPServerTest, public ::testing::WithParamInterface<StopBy> {};

// The handler keeps replying until a reply fails; a stop (which the component lock serialises
// with writes) must make that happen instead of waiting for the handler forever.
TEST_P(UDPServerStopWhileReplying, DoesNotDeadlock) {
  ActivateWithBindings(1);
  std::atomic<bool> replying{false};
  std::atomic<bool> looped{false};
  recorder.reply = [&](TqelUDPSocket* socket, const TqelBytes& bytes) {
    if (looped.exchange(true)) return;
    replying = true;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (recorder.ErrorCount() == 0 && std::chrono::steady_clock::now() < deadline) {
      socket->WriteData(bytes);
    }
  };
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes("loop")));
  ASSERT_TRUE(PumpUntil([&] { return replying.load(); }));
  const auto began = std::chrono::steady_clock::now();
  switch (GetParam()) {
    case StopBy::Direct: server->SetActive(false); break;
    case StopBy::StopThread: server->Stop(); break;
    case StopBy::ReStartThread: server->ReStart(); break;
  }
  ASSERT_TRUE(PumpUntil([&] { return recorder.shutdowns == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);  // well before the handler's own limit
  {
    std::lock_guard lock(recorder.mutex);
    ASSERT_GE(recorder.errors.size(), 1u);
    EXPECT_TRUE(recorder.errors[0].hadSocket);
  }
  if (GetParam() == StopBy::ReStartThread) {
    EXPECT_TRUE(PumpUntil([&] { return recorder.startups == 2 && server->Active(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(All, UDPServerStopWhileReplying,
                         ::testing::Values(StopBy::Direct, StopBy::StopThread, StopBy::ReStartThread));

// A listener waiting for the main thread to run its event must not stall a stop the main thread
// makes directly: the stop runs the pending calls while it waits for the listeners.
TEST_F(UDPServerTest, SynchronousEventsDoNotStallADirectStopFromTheMainThread) {
  server->SetNotifyEvents(neSynchronous);
  ActivateWithBindings(1);
  recorder.reply = [](TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
  std::atomic<bool> queued{false};
  MainThread::SetWakeHook([&] { queued = true; });
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes("waiting")));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!queued && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  MainThread::SetWakeHook(nullptr);
  ASSERT_TRUE(queued);  // the listener now waits inside Synchronize, and nobody pumps
  server->SetActive(false);
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(recorder.shutdowns, 1);
  // The datagram was not lost: its event ran during the stop, and its reply was refused cleanly.
  EXPECT_EQ(recorder.ReadCount(), 1u);
  std::lock_guard lock(recorder.mutex);
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0].message, "Cannot write: the UDP server is stopping");
}

// A synchronous handler runs on the main thread while its listener waits for it: a stop made
// there must not wait for that listener, or neither ever goes on.
TEST_F(UDPServerTest, SynchronousHandlerStoppingTheServerDoesNotWaitForItsOwnListener) {
  server->SetNotifyEvents(neSynchronous);
  ActivateWithBindings(1);
  const std::uint16_t port = BindingPort(0);
  std::atomic<bool> stopped{false};
  recorder.reply = [&](TqelUDPSocket*, const TqelBytes&) {
    if (stopped) return;
    server->SetActive(false);
    stopped = true;
  };
  PlainUdpPeer peer;
  {
    DeadlockWatchdog watchdog("a synchronous handler stopping its server", 60s);
    ASSERT_TRUE(peer.SendTo(port, Bytes("stop")));
    ASSERT_TRUE(PumpUntil([&] { return stopped.load(); }));
  }
  EXPECT_FALSE(server->Active());
  EXPECT_EQ(recorder.shutdowns, 1);
  // The listener let go of its socket: the server starts again on the same port and serves.
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  EXPECT_EQ(BindingPort(0), port);
  ASSERT_TRUE(peer.SendTo(port, Bytes("again")));
  EXPECT_TRUE(PumpUntil([&] { return recorder.ReadCount() == 2; }));
}

// A synchronous handler runs on the main thread while its listener waits for it; it destroys the
// server while a stop thread, inside the server, waits for that listener: the destruction lets
// the listener go, the stop ends, and so does the destruction.
TEST_F(UDPServerTest, SynchronousHandlerDestroysTheServerWhileAStopThreadWaitsForItsListener) {
  server->SetNotifyEvents(neSynchronous);
  ActivateWithBindings(1);
  bool handled = false;
  bool destroyed = false;
  recorder.reply = [&](TqelUDPSocket* socket, const TqelBytes& bytes) {
    if (handled) return;
    handled = true;
    server->Stop();
    // Writes are refused once the stop has begun; from then on it waits for this listener.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (recorder.ErrorCount() == 0 && std::chrono::steady_clock::now() < deadline) socket->WriteData(bytes);
    server.reset();
    destroyed = true;
  };
  PlainUdpPeer peer;
  DeadlockWatchdog watchdog("a synchronous handler destroying its server during a stop", 60s);
  ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes("destroy")));
  EXPECT_TRUE(PumpUntil([&] { return destroyed; }, 30s));
  EXPECT_EQ(recorder.ErrorMessages().at(0), "Cannot write: the UDP server is stopping");
}

// A handler on a listener destroys the server while a stop or restart thread waits for that
// listener to end: the stop lets the listener go, and the destruction waits for the stop.
class UDPServerDestroyFromHandlerDuringStop : public UDPServerTest,
                                              public ::testing::WithParamInterface<StopBy> {};

TEST_P(UDPServerDestroyFromHandlerDuringStop, DoesNotDeadlock) {
  ActivateWithBindings(1);
  std::atomic<bool> replying{false};
  std::atomic<bool> destroyed{false};
  recorder.reply = [&](TqelUDPSocket* socket, const TqelBytes& bytes) {
    if (replying.exchange(true)) return;
    // Writes are refused once the stop has begun; from then on it stops the listeners.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (recorder.ErrorCount() == 0 && std::chrono::steady_clock::now() < deadline) socket->WriteData(bytes);
    server.reset();
    destroyed = true;
  };
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes("destroy")));
  ASSERT_TRUE(PumpUntil([&] { return replying.load(); }));
  if (GetParam() == StopBy::StopThread)
    server->Stop();
  else
    server->ReStart();
  EXPECT_TRUE(PumpUntil([&] { return destroyed.load(); }, 30s));
  EXPECT_EQ(recorder.startups, 1);  // a restart does not start a server being destroyed
}

INSTANTIATE_TEST_SUITE_P(StopAndReStartThreads, UDPServerDestroyFromHandlerDuringStop,
                         ::testing::Values(StopBy::StopThread, StopBy::ReStartThread));

class UDPServerDestroyAfter : public ::testing::TestWithParam<int> {};

// Start, Stop and ReStart return at once; destroying the server straight after must leave no
// thread running inside it (the sanitizers watch the handlers, which use the server).
TEST_P(UDPServerDestroyAfter, NoThreadTouchesTheServerAfterwards) {
  std::atomic<int> afterDestruction{0};
  std::atomic<bool> destroyed{false};
  for (int i = 0; i < 20; ++i) {
    destroyed = false;
    auto server = std::make_unique<TqelUDPServer>();
    server->SetHost("127.0.0.1");
    server->SetPort(0);
    auto touch = [&](TObject* sender) {
      if (destroyed) ++afterDestruction;
      (void)static_cast<TqelUDPServer_Base*>(sender)->Host();
    };
    server->OnStartup = touch;
    server->OnShutdown = touch;
    if (GetParam() != 0) server->SetActive(true);
    switch (GetParam()) {
      case 0: server->Start(); break;
      case 1: server->Stop(); break;
      default: server->ReStart(); break;
    }
    if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(200 * i));  // vary the moment
    server.reset();
    destroyed = true;
  }
  PumpFor(100ms);  // any straggler would run its handler now
  EXPECT_EQ(afterDestruction, 0);
}

INSTANTIATE_TEST_SUITE_P(StartStopReStart, UDPServerDestroyAfter, ::testing::Values(0, 1, 2));

TEST_F(UDPServerTest, HundredStopStartCyclesWhileAClientSends) {
  recorder.reply = [](TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  const std::uint16_t port = BindingPort(0);
  test::UdpEchoPeer client(/*echo=*/false);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done) {
      client.SendTo("127.0.0.1", port, "tick");
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 1; i <= 100; ++i) {
    server->Stop();
    ASSERT_TRUE(PumpUntil([&] { return recorder.shutdowns == i; })) << "cycle " << i;
    server->Start();
    ASSERT_TRUE(PumpUntil([&] { return recorder.startups == i + 1; })) << "cycle " << i;
  }
  done = true;
  sender.join();
  EXPECT_TRUE(server->Active());
  EXPECT_EQ(BindingPort(0), port);
  client.SendTo("127.0.0.1", port, "final");
  ASSERT_TRUE(PumpUntil([&] {
    for (const test::Datagram& datagram : client.Received()) {
      if (datagram.bytes == Bytes("final")) return datagram.fromPort == port;
    }
    return false;
  }));
}

// Listeners per binding: with one the kernel has a single socket; with four, every binding's
// port is shared by four sockets, and the datagrams are spread over them at random, as if
// each flow had been rehashed.
class UDPServerListeners : public UDPServerTest, public ::testing::WithParamInterface<int> {
 protected:
  void Activate() {
    server->SetListenersPerBinding(GetParam());
    server->SetActive(true);
    ASSERT_TRUE(server->Active());
    Spread(BindingPort(0));
  }
  void Spread(std::uint16_t port) {
    ASSERT_EQ(test::OwnUdpSocketsOn(port).size(), static_cast<std::size_t>(GetParam()));
    if (GetParam() > 1) {
      ASSERT_TRUE(test::SpreadDatagramsAtRandom(port, static_cast<unsigned>(GetParam())));
    }
  }
};

TEST_P(UDPServerListeners, ManyPeersEachDatagramDeliveredOnceAndAnsweredFromItsPort) {
  recorder.reply = [](TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
  Activate();
  const std::uint16_t port = BindingPort(0);
  constexpr int kPeers = 32, kEach = 10;
  std::vector<std::unique_ptr<PlainUdpPeer>> peers;
  for (int p = 0; p < kPeers; ++p) peers.push_back(std::make_unique<PlainUdpPeer>());
  // A round of one datagram from every peer at once, then its echoes: a burst no receive
  // buffer drops.
  for (int j = 0; j < kEach; ++j) {
    const std::string round = "-" + std::to_string(j);
    for (int p = 0; p < kPeers; ++p) ASSERT_TRUE(peers[p]->SendTo(port, Bytes(std::to_string(p) + round)));
    for (int p = 0; p < kPeers; ++p) {
      TqelBytes bytes;
      std::uint16_t from = 0;
      ASSERT_TRUE(peers[p]->Receive(bytes, from)) << "peer " << p << ", round " << j;
      EXPECT_EQ(from, port);
      EXPECT_EQ(test::Text(bytes), std::to_string(p) + round);
    }
  }
  ASSERT_TRUE(PumpUntil([&] { return recorder.ReadCount() == kPeers * kEach; }));
  std::lock_guard lock(recorder.mutex);
  std::set<std::string> seen;
  std::set<std::thread::id> threads;
  for (const ReadRecord& read : recorder.reads) {
    EXPECT_TRUE(seen.insert(std::to_string(read.port) + " " + read.text()).second) << read.text();
    EXPECT_EQ(read.localPort, port);
    threads.insert(read.thread);
  }
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(GetParam()));  // every listener read some
}

TEST_P(UDPServerListeners, StopStartAndRemoveBindingWhileAClientSends) {
  recorder.reply = [](TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
  Activate();
  const std::uint16_t first = BindingPort(0);
  test::UdpEchoPeer client(/*echo=*/false);
  std::atomic<std::uint16_t> target{first};
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done) {
      client.SendTo("127.0.0.1", target, "tick");
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 1; i <= 10; ++i) {
    server->Stop();
    ASSERT_TRUE(PumpUntil([&] { return recorder.shutdowns == i; })) << "cycle " << i;
    server->Start();
    ASSERT_TRUE(PumpUntil([&] { return recorder.startups == i + 1; })) << "cycle " << i;
  }
  EXPECT_EQ(BindingPort(0), first);
  const SocketBindingPtr second = server->AddBinding("127.0.0.1", 0, "second");
  Spread(second->Port());
  target = second->Port();
  ASSERT_TRUE(server->RemoveBinding("127.0.0.1", first));
  EXPECT_TRUE(test::OwnUdpSocketsOn(first).empty());  // every socket of the binding closed
  done = true;
  sender.join();
  client.SendTo("127.0.0.1", second->Port(), "final");
  ASSERT_TRUE(PumpUntil([&] {
    for (const test::Datagram& datagram : client.Received()) {
      if (datagram.bytes == Bytes("final")) return datagram.fromPort == second->Port();
    }
    return false;
  }));
}

// Every socket of the binding gets the receive buffer asked for, as far as the system's cap
// (net.core.rmem_max) allows; Linux reports twice what it took. 0 keeps the system's default.
TEST_P(UDPServerListeners, EverySocketGetsTheReceiveBufferAskedFor) {
  const auto sysctl = [](const char* name) {
    std::ifstream file(std::string("/proc/sys/net/core/") + name);
    long value = 0;
    file >> value;
    return value;
  };
  const long cap = sysctl("rmem_max"), systemDefault = sysctl("rmem_default");
  ASSERT_GT(cap, 0);
  EXPECT_EQ(server->ReceiveBufferSize(), 4 << 20);
  for (const int asked : {4 << 20, 65536, 0}) {
    SCOPED_TRACE("asked for " + std::to_string(asked));
    server->SetReceiveBufferSize(asked);
    Activate();
    const long expected = asked == 0 ? systemDefault : 2 * std::min<long>(asked, cap);
    EXPECT_EQ(server->Bindings().Items(0)->ReceiveBufferSize(), expected);
    for (const int fd : test::OwnUdpSocketsOn(BindingPort(0))) {
      int granted = 0;
      socklen_t length = sizeof granted;
      ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length), 0);
      EXPECT_EQ(granted, expected);
    }
    server->SetActive(false);
  }
}

// A port that sockets of another program share (SO_REUSEPORT, the same user) is in use for
// this server too, with one listener or several: it never joins them, which would hand it
// part of their peers (and them part of its).
TEST_P(UDPServerListeners, APortOtherSocketsShareIsInUse) {
  const int shared = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  ASSERT_EQ(setsockopt(shared, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  const sockaddr_in loopback = test::LoopbackV4(0);
  ASSERT_EQ(::bind(shared, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(shared, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  server->SetListenersPerBinding(GetParam());
  server->SetPort(ntohs(bound.sin_port));
  server->SetActive(true);
  EXPECT_FALSE(server->Active());
  ASSERT_EQ(recorder.ErrorCount(), 1u);
  EXPECT_NE(recorder.errors[0].message.find("Socket Error # " + std::to_string(EADDRINUSE)), std::string::npos)
      << recorder.errors[0].message;
  ::close(shared);
}

INSTANTIATE_TEST_SUITE_P(OneAndFour, UDPServerListeners, ::testing::Values(1, 4));

// A reply to a closed port draws an ICMP port-unreachable report; Linux does not hand that to
// an unconnected socket, so nothing is reported, and the next datagram is read and answered.
TEST_F(UDPServerTest, ReplyToAClosedPortLeavesTheServerServing) {
  const test::ClosedUdpPort closedPort;
  const std::uint16_t closed = closedPort.Port();
  ASSERT_NE(closed, 0);
  recorder.reply = [closed](TqelUDPSocket* socket, const TqelBytes& bytes) {
    socket->WriteData("127.0.0.1", closed, bytes);  // unreachable
    socket->WriteData(bytes);                         // back to the sender
  };
  ActivateWithBindings(1);
  PlainUdpPeer peer;
  TqelBytes echo;
  std::uint16_t from = 0;
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes(text)));
    ASSERT_TRUE(peer.Receive(echo, from)) << text;
    EXPECT_EQ(echo, Bytes(text));
  }
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.reads.size(), 3u);
  EXPECT_TRUE(recorder.errors.empty());
}

// Logging to a folder that does not exist: each entry's failure reaches OnUDPException with
// the file name, and every datagram still reaches OnUDPRead.
TEST_F(UDPServerTest, LogFileThatCannotBeOpenedIsReportedAndReadsGoOn) {
  TqelUDPLogFile log;
  log.Enabled = true;
  log.FileName = "/nonexistent-folder/server.log";
  server->SetLogFile(log);
  ActivateWithBindings(1);
  PlainUdpPeer peer;
  for (const char* text : {"one", "two"}) ASSERT_TRUE(peer.SendTo(BindingPort(0), Bytes(text)));
  ASSERT_TRUE(PumpUntil([&] { return recorder.ReadCount() == 2 && recorder.ErrorCount() >= 2; }));
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.reads[1].bytes, Bytes("two"));
  for (const ErrorRecord& error : recorder.errors)
    EXPECT_NE(error.message.find("/nonexistent-folder/server.log"), std::string::npos) << error.message;
}

// Four paced clients, the server stopped and started between every thousand datagrams: every
// datagram sent while it was active comes back, once and unchanged.
TEST(UDPServer, PacedEchoAcrossRestartsLosesNothing) {
  test::SoakSettings settings;
  settings.clients = 4;
  settings.datagrams = 4000;
  settings.restartEvery = 1000;
  const test::SoakResult result = test::RunEchoSoak(settings);
  EXPECT_TRUE(result.error.empty()) << result.error;
  EXPECT_EQ(result.sentWhileActive, settings.datagrams);
  EXPECT_EQ(result.echoed, settings.datagrams);
  EXPECT_EQ(result.mismatched, 0u);
  EXPECT_EQ(result.restarts, 3u);
}

}  // namespace
}  // namespace qel
