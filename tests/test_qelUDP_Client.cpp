// The UDP client component on loopback against echo peers: sending, receiving, the three
// delivery modes, command mode, failures, destruction from every side, and concurrent writers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "IsolatedNetwork.h"
#include "MainThreadQueue.h"
#include "Recorder.h"
#include "TestSupport.h"
#include "UdpEchoPeer.h"
#include "qelBase_Helpers.h"
#include "qelP2P.h"
#include "qelSSL_DTLS.h"

namespace qel {
namespace {

using test::PumpUntil;
using test::UdpEchoPeer;
using namespace std::chrono_literals;

using test::Recorder;

using test::Bytes;

std::uint16_t ClientPort(TqelUDPCLient& client) {
  return static_cast<std::uint16_t>(client.GetUDPSocket()->LocalPort());
}

std::unique_ptr<TqelUDPCLient> ClientFor(const UdpEchoPeer& peer, TwsNotifyEvent mode) {
  auto client = std::make_unique<TqelUDPCLient>();
  client->SetNotifyEvents(mode);
  client->SetHost("127.0.0.1");
  client->SetPort(peer.Port());
  return client;
}

// Counts, on the producing thread, the read notifications handed to the dispatcher.
class CountingClient : public TqelUDPCLient {
 public:
  std::atomic<int> notified{0};
  std::atomic<int> returned{0};
  ~CountingClient() override { ShutDown(); }
  void DoNotifyUDPRead(TqelUDPSocket* socket) override {
    ++notified;
    TqelUDPCLient::DoNotifyUDPRead(socket);
    ++returned;
  }
};

TEST(UDPClient, DefaultsAndPropertyRules) {
  TqelUDPCLient client;
  EXPECT_EQ(client.Host(), "127.0.0.1");
  EXPECT_EQ(client.Port(), 80);
  EXPECT_EQ(client.IPVersion(), Id_IPv4);
  EXPECT_EQ(client.NotifyEvents(), neAsynchronous);
  EXPECT_FALSE(client.DTLS());
  EXPECT_EQ(client.Proxy().ProxyType, pxySocks5);
  EXPECT_FALSE(client.LogFile().Enabled);
  EXPECT_EQ(client.Version(), "2022.8.0");

  client.SetPort(5430);
  TqelUDPSocketClient* socket = client.GetUDPSocket();
  EXPECT_EQ(socket->Guid(), "MTI3LjAuMC4xOjU0MzA=");
  // The Guid follows a new destination: port, then host.
  client.SetPort(5431);
  EXPECT_EQ(client.GetUDPSocket()->Guid(), "MTI3LjAuMC4xOjU0MzE=");
  client.SetHost("::1");
  EXPECT_EQ(client.GetUDPSocket()->Guid(), "OjoxOjU0MzE=");
  EXPECT_EQ(socket->Transport(), trpUDP);
  EXPECT_TRUE(socket->Active());
  EXPECT_GT(socket->LocalPort(), 0);
}

// A port outside 0 to 65535 is refused with the value in the message, never cut to 16 bits.
TEST(UDPClient, PortOutOfRangeIsRefusedAndKeepsThePortItHad) {
  const struct {
    int value;
    bool valid;
  } cases[] = {{-1, false}, {0, true}, {65535, true}, {65536, false}, {99999, false}};
  TqelUDPCLient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    client.SetPort(5430);
    if (c.valid) {
      client.SetPort(c.value);
      EXPECT_EQ(client.Port(), c.value);
      continue;
    }
    try {
      client.SetPort(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), ("'" + std::to_string(c.value) + "' is not a valid port number (0 to 65535)").c_str());
    }
    EXPECT_EQ(client.Port(), 5430);
    TqelUDPProxy_Options proxy = client.Proxy();
    proxy.Port = c.value;
    EXPECT_THROW(client.SetProxy(proxy), EConvertError);
  }
}

// A destination goes out in the version of its address: a literal's own, a name's only one,
// and IPVersion's only when the name has both.
TEST(UDPClient, EachHostGoesOutInTheVersionOfItsAddresses) {
  const std::string reason = test::UseHostsFile("::1 only6.test\n127.0.0.1 both.test\n::1 both.test\n");
  if (!reason.empty()) GTEST_SKIP() << reason;
  std::unique_ptr<UdpEchoPeer> six;
  try {
    six = std::make_unique<UdpEchoPeer>(false, "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  UdpEchoPeer four(false);
  const struct {
    const char* host;
    TIdIPVersion version;
    bool overIPv6;
  } cases[] = {
      {"127.0.0.1", Id_IPv6, false}, {"::1", Id_IPv4, true},         {"localhost", Id_IPv6, false},
      {"only6.test", Id_IPv4, true}, {"both.test", Id_IPv4, false}, {"both.test", Id_IPv6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.version == Id_IPv6 ? " with Id_IPv6" : " with Id_IPv4"));
    UdpEchoPeer& peer = c.overIPv6 ? *six : four;
    const std::size_t before = peer.Count();
    Recorder recorder;
    TqelUDPCLient client;
    recorder.Attach(client);
    client.SetNotifyEvents(neNoSync);
    client.SetIPVersion(c.version);
    client.SetHost(c.host);
    client.SetPort(peer.Port());
    client.WriteData(std::string("to ") + c.host);
    ASSERT_TRUE(peer.WaitForCount(before + 1)) << recorder.AllErrors();
    EXPECT_EQ(peer.Received().back().bytes, Bytes(std::string("to ") + c.host));
  }
}

TEST(UDPClient, EachWriteIsOneDatagramWithTheExactBytes) {
  UdpEchoPeer peer(/*echo=*/false);
  auto client = ClientFor(peer, neNoSync);
  const struct {
    std::string text;
    TqelBytes expected;
  } cases[] = {
      {"hello", Bytes("hello")},
      {"\xC3\xA9", TqelBytes{0xC3, 0xA9}},  // U+00E9 goes out as UTF-8
      {"", TqelBytes{}},                    // an empty text is a zero-length datagram
  };
  for (const auto& c : cases) client->WriteData(c.text);
  client->WriteData(TqelBytes{1, 2, 3});
  ASSERT_TRUE(peer.WaitForCount(4));
  const auto received = peer.Received();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(received[i].bytes, cases[i].expected) << i;
  EXPECT_EQ(received[3].bytes, (TqelBytes{1, 2, 3}));
  EXPECT_EQ(received[0].fromPort, ClientPort(*client));
}

TEST(UDPClient, WriteToIPv6AddressGoesOverIPv6WhateverIPVersionSays) {
  std::unique_ptr<UdpEchoPeer> peer;
  try {
    peer = std::make_unique<UdpEchoPeer>(false, "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  TqelUDPCLient client;
  client.SetNotifyEvents(neNoSync);
  ASSERT_EQ(client.IPVersion(), Id_IPv4);
  client.WriteData("::1", peer->Port(), Bytes("six"));
  ASSERT_TRUE(peer->WaitForCount(1));
  EXPECT_EQ(peer->Received()[0].bytes, Bytes("six"));
}

// A send to a closed port draws an ICMP port-unreachable report: it is reported once, through
// the read thread or through the next send (which still leaves), and the next exchange works.
TEST(UDPClient, SendToAClosedPortIsReportedOnceAndTheClientKeepsWorking) {
  UdpEchoPeer peer(true);
  Recorder recorder;
  auto client = ClientFor(peer, neNoSync);
  recorder.Attach(*client);
  const test::ClosedUdpPort closedPort;
  const std::uint16_t closed = closedPort.Port();
  ASSERT_NE(closed, 0);
  for (std::size_t round = 1; round <= 3; ++round) {
    client->WriteData("127.0.0.1", closed, Bytes("nobody"));
    client->WriteData(Bytes("echo " + std::to_string(round)));
    ASSERT_TRUE(PumpUntil([&] { return recorder.ReadCount() == round && recorder.ErrorCount() == round; }));
  }
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.reads.back().bytes, Bytes("echo 3"));
  ASSERT_EQ(recorder.errors.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(recorder.errors[i].message, "Socket Error # 111\r\nConnection refused: 127.0.0.1:" + std::to_string(closed));
    EXPECT_TRUE(recorder.errors[i].hadSocket);
  }
  // The reported exception is gone: the persistent socket object no longer points at it.
  EXPECT_EQ(client->GetUDPSocket()->RawException(), nullptr);
}

TEST(UDPClient, ReceivesAndReportsReceiveErrors) {
  UdpEchoPeer peer(false);
  Recorder recorder;
  auto client = ClientFor(peer, neNoSync);
  recorder.Attach(*client);
  const std::uint16_t port = ClientPort(*client);

  peer.SendTo("127.0.0.1", port, TqelBytes{});                    // not reported
  peer.SendTo("127.0.0.1", port, TqelBytes(9000, 0x41));          // too long for the buffer
  peer.SendTo("127.0.0.1", port, Bytes("after"));                 // delivered normally
  ASSERT_TRUE(PumpUntil([&] { return recorder.ReadCount() >= 1; }));
  std::lock_guard lock(recorder.mutex);
  ASSERT_EQ(recorder.reads.size(), 1u);
  EXPECT_EQ(recorder.reads[0].bytes, Bytes("after"));
  EXPECT_EQ(recorder.reads[0].ip, "127.0.0.1");
  EXPECT_EQ(recorder.reads[0].port, peer.Port());
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_TRUE(recorder.errors[0].hadSocket);
}

TEST(UDPClient, AsynchronousDeliveryGivesEachHandlerACopyWithItsOwnSender) {
  UdpEchoPeer peer;  // echoes what the copy writes
  UdpEchoPeer other(false);
  auto client = ClientFor(peer, neAsynchronous);
  const std::uint16_t port = ClientPort(*client);
  const std::string originalGuid = client->GetUDPSocket()->Guid();
  const int localPort = client->GetUDPSocket()->LocalPort();

  struct Seen {
    bool active;
    TwsTransport transport;
    std::size_t msgReadSize;
    std::int64_t rec, sent;
    std::string ip, localIP, guid;
    int port, localPort;
    TwsIPVersion version;
    TqelBytes bytes;
  };
  std::vector<Seen> seen;
  client->OnUDPRead = [&](TObject*, TqelUDPSocket* s, const TqelBytes& bytes) {
    EXPECT_TRUE(MainThread::IsMainThread());
    seen.push_back({s->Active(), s->Transport(), s->MsgRead.size(), s->RecBytes(), s->SendBytes(),
                    s->IP(), s->LocalIP(), s->Guid(), s->Port(), s->LocalPort(), s->IPVersion(), bytes});
    if (seen.size() == 1) s->WriteData(Bytes("via copy"));
  };
  peer.SendTo("127.0.0.1", port, Bytes("one"));
  other.SendTo("127.0.0.1", port, Bytes("two"));
  // Both arrive before the main thread drains: the component's own object has moved on.
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[0].bytes, Bytes("one"));
  EXPECT_EQ(seen[0].port, peer.Port());
  EXPECT_EQ(seen[1].bytes, Bytes("two"));
  EXPECT_EQ(seen[1].port, other.Port());
  for (const Seen& s : seen) {
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.transport, trpUndefined);
    EXPECT_EQ(s.msgReadSize, 0u);
    EXPECT_EQ(s.rec, 0);
    EXPECT_EQ(s.sent, 0);
    EXPECT_EQ(s.ip, "127.0.0.1");
    EXPECT_EQ(s.guid, originalGuid);
    EXPECT_EQ(s.localPort, localPort);
    EXPECT_EQ(s.version, ipV4);
  }
  // The copy wrote to the component's Host:Port, the echo peer, which echoed it back.
  ASSERT_TRUE(peer.WaitForCount(1));
  EXPECT_EQ(peer.Received()[0].bytes, Bytes("via copy"));
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen[2].bytes, Bytes("via copy"));
}

TEST(UDPClient, AsynchronousHandlerThatRaisesGetsTheSameDatagramAgainFirst) {
  UdpEchoPeer peer(false);
  auto client = ClientFor(peer, neAsynchronous);
  const std::uint16_t port = ClientPort(*client);
  std::vector<std::string> delivered;
  bool raiseOnce = true;
  client->OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) {
    delivered.emplace_back(bytes.begin(), bytes.end());
    if (raiseOnce) {
      raiseOnce = false;
      throw Exception("handler failed");
    }
  };
  peer.SendTo("127.0.0.1", port, Bytes("first"));
  // The exception leaves the main thread's queue run, as it would reach a program's handler.
  bool raised = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!raised && std::chrono::steady_clock::now() < deadline) {
    try {
      MainThread::CheckSynchronize();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "handler failed");
      raised = true;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(raised);
  peer.SendTo("127.0.0.1", port, Bytes("second"));
  ASSERT_TRUE(PumpUntil([&] { return delivered.size() >= 3; }));
  EXPECT_EQ(delivered, (std::vector<std::string>{"first", "first", "second"}));
}

// A queued handler holds up no producer: what arrives while it runs is appended at once and
// delivered after what the drain held. A handler that raises gets its datagram again first, then
// the ones after it, then what arrived meanwhile.
TEST(UDPClient, DatagramsArrivingDuringAQueuedHandlerKeepTheirPlaceBehindARaisingOne) {
  UdpEchoPeer peer(false);
  auto client = std::make_unique<CountingClient>();
  client->SetNotifyEvents(neAsynchronous);
  const std::uint16_t port = ClientPort(*client);
  std::vector<std::string> delivered;
  bool raised = false;
  int returnedDuringHandler = 0;
  client->OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) {
    delivered.emplace_back(bytes.begin(), bytes.end());
    if (delivered.back() == "a") {
      peer.SendTo("127.0.0.1", port, Bytes("d"));
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (client->returned < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      returnedDuringHandler = client->returned;
    }
    if (delivered.back() == "b" && !raised) {
      raised = true;
      throw Exception("b failed");
    }
  };
  for (const char* text : {"a", "b", "c"}) peer.SendTo("127.0.0.1", port, Bytes(text));
  // Not pumping: the three records wait in the list for one drain.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client->returned < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(client->returned, 3);
  bool caught = false;
  while (!caught && std::chrono::steady_clock::now() < deadline + 10s) {
    try {
      MainThread::CheckSynchronize();
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "b failed");
      caught = true;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(caught);
  EXPECT_EQ(returnedDuringHandler, 4);  // "d" was appended while the handler of "a" ran
  ASSERT_TRUE(PumpUntil([&] { return delivered.size() >= 5; }));
  EXPECT_EQ(delivered, (std::vector<std::string>{"a", "b", "b", "c", "d"}));
}

TEST(UDPClient, SynchronousDeliveryWaitsForTheMainThreadAndRaisesThereAgain) {
  UdpEchoPeer peer(false);
  auto client = std::make_unique<CountingClient>();
  client->SetNotifyEvents(neSynchronous);
  const std::uint16_t port = ClientPort(*client);
  std::atomic<int> reads{0};
  std::atomic<int> returnedBeforeHandler{-1};
  std::vector<std::string> errors;
  std::vector<bool> errorsOnMain;
  client->OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes&) {
    EXPECT_TRUE(MainThread::IsMainThread());
    if (++reads == 1) {
      returnedBeforeHandler = client->returned.load();
      throw Exception("sync handler failed");
    }
  };
  client->OnUDPException = [&](TObject*, TqelUDPSocket* socket, const Exception& e) {
    EXPECT_NE(socket, nullptr);
    errors.push_back(e.Message());
    errorsOnMain.push_back(MainThread::IsMainThread());
  };
  peer.SendTo("127.0.0.1", port, Bytes("x"));
  ASSERT_TRUE(PumpUntil([&] { return !errors.empty(); }));
  // The dispatcher on the read thread had not returned while the handler ran: it waited.
  EXPECT_EQ(returnedBeforeHandler, 0);
  EXPECT_EQ(errors[0], "sync handler failed");
  EXPECT_TRUE(errorsOnMain[0]);

  // DoException with no socket runs at once on the calling thread, whatever the mode.
  std::thread::id ranOn;
  client->OnUDPException = [&](TObject*, TqelUDPSocket* socket, const Exception&) {
    EXPECT_EQ(socket, nullptr);
    ranOn = std::this_thread::get_id();
  };
  std::thread worker([&] { client->DoException(nullptr, Exception("direct")); });
  const auto workerId = worker.get_id();
  worker.join();
  EXPECT_EQ(ranOn, workerId);
}

TEST(UDPClient, FailedPlainSendIsReportedAndWriteDataReturns) {
  TqelUDPCLient client;
  client.SetNotifyEvents(neNoSync);
  Recorder recorder;
  recorder.Attach(client);
  client.SetHost("127.0.0.1");
  client.SetPort(5430);
  EXPECT_NO_THROW(client.WriteData(std::string(70000, 'x')));  // larger than any datagram
  ASSERT_EQ(recorder.ErrorCount(), 1u);
  EXPECT_NE(recorder.errors[0].message.find("Socket Error # "), std::string::npos) << recorder.errors[0].message;
  EXPECT_NE(recorder.errors[0].message.find("Message too long: 70000 bytes to 127.0.0.1:5430 are more than one "
                                            "datagram carries"),
            std::string::npos)
      << recorder.errors[0].message;
  EXPECT_TRUE(recorder.errors[0].hadSocket);
}

TEST(UDPClient, CommandModeSendsBytesInOrderAndDropsOtherCommands) {
  UdpEchoPeer peer(false);
  auto client = ClientFor(peer, neNoSync);
  client->AddCommand(tcmActive);
  client->AddBytes(Bytes("c1"));
  client->AddCommand(tcmNotActive);
  client->AddBytes(Bytes("c2"));
  client->AddBytes(Bytes("c3"));
  client->SetUDPMode(udpmCommands);
  ASSERT_TRUE(peer.WaitForCount(3));
  const auto received = peer.Received();
  EXPECT_EQ(received[0].bytes, Bytes("c1"));
  EXPECT_EQ(received[1].bytes, Bytes("c2"));
  EXPECT_EQ(received[2].bytes, Bytes("c3"));
}

// Counts the read thread's cycles; its wait time is settable.
class CyclingClient : public TqelUDPCLient {
 public:
  std::atomic<int> cycles{0};
  std::atomic<int> waitMs{-1};
  ~CyclingClient() override { ShutDown(); }

 protected:
  void OnClientThread(TObject* sender) override {
    ++cycles;
    TqelUDPCLient::OnClientThread(sender);
  }
  int OnClientWaitTime() override { return waitMs; }
};

// No time-outs: cycles come from wake-ups, data and the owner's wait time only. An idle window
// may see the one or two cycles that the setup's own wakes leave behind, never a poll.
TEST(UDPClient, ReadThreadCyclesOnlyWhenWokenOrAskedTo) {
  UdpEchoPeer peer(false);
  CyclingClient client;
  client.SetNotifyEvents(neNoSync);
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  ASSERT_TRUE(PumpUntil([&] { return client.cycles > 0; }));
  const auto idleCycles = [&] {
    const int before = client.cycles;
    test::PumpFor(300ms);
    return client.cycles - before;
  };
  EXPECT_LE(idleCycles(), 2);

  int before = client.cycles;
  client.WakeReadThread();
  EXPECT_TRUE(PumpUntil([&] { return client.cycles > before; }));

  // The owner's wait time: cycles go on without traffic, and stop when it is lifted.
  client.waitMs = 5;
  before = client.cycles;
  client.WakeReadThread();
  EXPECT_TRUE(PumpUntil([&] { return client.cycles >= before + 10; }));
  client.waitMs = -1;
  client.WakeReadThread();
  ASSERT_TRUE(PumpUntil([&] { return idleCycles() <= 2; }));

  // Command mode with reading stopped waits for commands, without spinning.
  client.SetUDPMode(udpmCommands);
  client.StopReading();
  EXPECT_LE(idleCycles(), 2);
  client.AddBytes(Bytes("queued"));
  ASSERT_TRUE(peer.WaitForCount(1));
  EXPECT_EQ(peer.Received()[0].bytes, Bytes("queued"));
  EXPECT_LE(idleCycles(), 2);
}

// A DTLS server that went away: the client's next record draws a port-unreachable report,
// which is reported and drops the session (the next write to that address handshakes anew).
TEST(UDPClient, UnreachableDTLSPeerLosesItsSession) {
  const auto& certs = test::CertificateFolder::Get();
  auto server = std::make_unique<test::DTLSEchoServer>();
  const std::uint16_t serverPort = server->Port();
  TqelUDPCLient client;
  test::DTLSClientProbe probe;
  probe.Attach(client, serverPort, certs.server, certs.server);
  client.WriteData(std::string("before"));
  ASSERT_TRUE(PumpUntil([&] { return probe.reads.Size() == 1; }));
  const std::shared_ptr<TqelDTLS_Component> engine = client.GetUDPSocket()->DTLSLink();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->Connections().Count(), 1);

  server.reset();
  client.WriteData(std::string("into the void"));
  ASSERT_TRUE(PumpUntil([&] { return !probe.Errors().empty(); }));
  EXPECT_EQ(probe.Errors()[0], "Socket Error # 111\r\nConnection refused: 127.0.0.1:" + std::to_string(serverPort));
  EXPECT_EQ(engine->Connections().Count(), 0);
}

// The server's program stopped: a write that starts a handshake with it fails with the refusal
// its hello drew, not with a time-out.
TEST(UDPClient, DTLSWriteToAPeerThatRefusesFailsWithTheRefusal) {
  const auto& certs = test::CertificateFolder::Get();
  auto server = std::make_unique<test::DTLSEchoServer>();
  const std::uint16_t serverPort = server->Port();
  test::DTLSClientProbe probe;  // outlives the client, whose handlers use it
  TqelUDPCLient client;
  probe.Attach(client, serverPort, certs.server, certs.server, /*connectTimeout=*/30000);
  client.WriteData(std::string("before"));
  ASSERT_TRUE(PumpUntil([&] { return probe.reads.Size() == 1; }));
  server.reset();
  client.WriteData(std::string("into the void"));  // the session's record draws the first refusal
  ASSERT_TRUE(PumpUntil([&] { return !probe.Errors().empty(); }));
  const std::string refusal = "Socket Error # 111\r\nConnection refused: 127.0.0.1:" + std::to_string(serverPort);
  std::string failure;
  try {
    client.WriteData(std::string("again"));  // a new handshake: its hello is refused too
  } catch (const Exception& e) {
    failure = e.Message();
  }
  EXPECT_EQ(failure, refusal);
}

// ---- destruction ----

// The threads of this process, as the kernel lists them.
std::size_t ThreadCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator{}));
}

TEST(UDPClientLifecycle, DestroyedRightAfterConstructionOrFirstUseLeavesNoThread) {
  // A first client before counting: a sanitizer starts a helper thread of its own at the first
  // thread the process makes.
  { TqelUDPCLient warmUp; EXPECT_NE(ClientPort(warmUp), 0); }
  const std::size_t before = ThreadCount();
  for (int i = 0; i < 20; ++i) {
    TqelUDPCLient unused;
    TqelUDPCLient used;
    EXPECT_NE(ClientPort(used), 0);  // the first use starts the read thread
  }
  EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= before; }))
      << ThreadCount() << " threads, " << before << " before";
}

TEST(UDPClientLifecycle, DestroyedFromTheMainThreadWhileAHandlerRunsOnTheReadThread) {
  UdpEchoPeer peer(false);
  auto client = ClientFor(peer, neNoSync);
  std::atomic<bool> inHandler{false}, handlerDone{false};
  client->OnUDPRead = [&](TObject*, TqelUDPSocket* socket, const TqelBytes&) {
    inHandler = true;
    std::this_thread::sleep_for(50ms);  // still running while the main thread destroys
    (void)socket->IP();
    handlerDone = true;
  };
  peer.SendTo("127.0.0.1", ClientPort(*client), Bytes("x"));
  ASSERT_TRUE(PumpUntil([&] { return inHandler.load(); }));
  client.reset();
  EXPECT_TRUE(handlerDone);  // destruction waited for the handler
}

// On the read thread (neNoSync) or in a queued drain on the main thread, with more records
// queued behind the one whose handler destroys the component: under ASan a touch of the freed
// component or of its notification list would show.
TEST(UDPClientLifecycle, DestroyedFromInsideItsOwnHandler) {
  for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    UdpEchoPeer peer(false);
    auto* client = ClientFor(peer, mode).release();
    std::atomic<int> calls{0};
    client->OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes&) {
      if (++calls == 1) delete client;
    };
    const std::uint16_t port = ClientPort(*client);
    for (int i = 0; i < 3; ++i) peer.SendTo("127.0.0.1", port, Bytes("x"));
    ASSERT_TRUE(PumpUntil([&] { return calls.load() >= 1; }));
    // The read thread ends on its own; the records left behind are never delivered.
    test::PumpFor(100ms);
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(UDPClientLifecycle, DestroyedWithNotificationsStillQueued) {
  UdpEchoPeer peer(false);
  auto client = std::make_unique<CountingClient>();
  client->SetNotifyEvents(neAsynchronous);
  std::atomic<int> handled{0};
  client->OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes&) { ++handled; };
  const std::uint16_t port = ClientPort(*client);
  for (int i = 0; i < 3; ++i) peer.SendTo("127.0.0.1", port, Bytes("queued"));
  // Wait without running the main-thread queue: the drains stay queued.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client->returned < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(client->returned, 3);
  client.reset();
  MainThread::CheckSynchronize();  // the queued drains find a dead target and do nothing
  EXPECT_EQ(handled, 0);
}

TEST(UDPClientStress, ConcurrentWritersEachGetEveryEchoExactlyOnce) {
  UdpEchoPeer peer;
  auto client = ClientFor(peer, neNoSync);
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 500;
  std::mutex mutex;
  std::condition_variable echoed;
  std::vector<int> counts(kWriters * kPerWriter, 0);
  client->OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) {
    const int id = std::stoi(std::string(bytes.begin(), bytes.end()));
    {
      std::lock_guard lock(mutex);
      ++counts.at(id);
    }
    echoed.notify_all();
  };
  std::vector<std::thread> writers;
  std::atomic<int> timeouts{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const int id = w * kPerWriter + i;
        client->WriteData(std::to_string(id));
        std::unique_lock lock(mutex);
        if (!echoed.wait_for(lock, 10s, [&] { return counts[id] > 0; })) ++timeouts;
      }
    });
  }
  for (auto& t : writers) t.join();
  client.reset();
  std::lock_guard lock(mutex);
  EXPECT_EQ(timeouts, 0);
  for (int id = 0; id < kWriters * kPerWriter; ++id) EXPECT_EQ(counts[id], 1) << id;
}

}  // namespace
}  // namespace qel
