// The UDP client endpoint against a plain socket peer on loopback.
#include "TestSupport.h"
#include "UdpClientEndpoint.h"

#include <gtest/gtest.h>

#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Exception.h"
#include "PlainUdpPeer.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::PlainUdpPeer;

using test::Bytes;

// Reads until a datagram (or a receive error) comes, in short polls, bounded.
int ReceiveWithin(UdpClientEndpoint& endpoint, TqelBytes& buffer, std::string& ip, std::uint16_t& port) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    buffer.assign(8192, 0);
    const int n = endpoint.ReceiveBuffer(buffer, ip, port, 10);
    if (n > 0 || !ip.empty()) return n;
  }
  return -1;
}

TEST(UdpClientEndpoint, SocketIsAllocatedOnFirstUseAndKept) {
  UdpClientEndpoint endpoint;
  EXPECT_EQ(endpoint.BufferSize(), 8192);
  EXPECT_EQ(endpoint.IPVersion(), Id_IPv4);
  EXPECT_FALSE(endpoint.SocketAllocated());
  const int handle = endpoint.Binding();
  EXPECT_TRUE(endpoint.SocketAllocated());
  EXPECT_EQ(endpoint.Binding(), handle);
  EXPECT_NE(endpoint.LocalPort(), 0);
  EXPECT_EQ(endpoint.LocalIP(), "0.0.0.0");
  // A later version change does not touch the allocated socket.
  endpoint.SetIPVersion(Id_IPv6);
  EXPECT_EQ(endpoint.SocketIPVersion(), Id_IPv4);
  endpoint.Close();
  EXPECT_FALSE(endpoint.SocketAllocated());
  EXPECT_EQ(endpoint.SocketIPVersion(), Id_IPv6);
}

TEST(UdpClientEndpoint, EverySendFormIsOneWholeDatagram) {
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  UdpClientEndpoint endpoint;
  endpoint.SetHost("127.0.0.1");
  endpoint.SetPort(peer.Port());
  const TqelBytes payloads[] = {{}, Bytes("hello"), TqelBytes(1400, 0x5a), TqelBytes(8192, 0xa5)};
  for (const TqelBytes& payload : payloads) {
    SCOPED_TRACE(payload.size());
    for (int form = 0; form < 3; ++form) {
      if (form == 0) endpoint.SendBuffer(payload);
      if (form == 1) endpoint.SendBuffer("127.0.0.1", peer.Port(), payload);
      if (form == 2) endpoint.SendBuffer("127.0.0.1", peer.Port(), Id_IPv4, payload);
      TqelBytes received;
      std::uint16_t from = 0;
      ASSERT_TRUE(peer.Receive(received, from));
      EXPECT_EQ(received, payload);
      EXPECT_EQ(from, endpoint.LocalPort());
    }
  }
}

TEST(UdpClientEndpoint, ReceiveReportsPeerAndCount) {
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  UdpClientEndpoint endpoint;
  ASSERT_TRUE(peer.SendTo(endpoint.LocalPort(), Bytes("reply")));
  TqelBytes buffer;
  std::string ip;
  std::uint16_t port = 0;
  ASSERT_EQ(ReceiveWithin(endpoint, buffer, ip, port), 5);
  EXPECT_EQ(TqelBytes(buffer.begin(), buffer.begin() + 5), Bytes("reply"));
  EXPECT_EQ(buffer.size(), 8192u);  // the buffer keeps its size; the count says what is valid
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, peer.Port());

  // An empty datagram: count 0, but the peer is filled in.
  ASSERT_TRUE(peer.SendTo(endpoint.LocalPort(), {}));
  ASSERT_EQ(ReceiveWithin(endpoint, buffer, ip, port), 0);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, peer.Port());
}

TEST(UdpClientEndpoint, ReceiveTimesOutWithNothing) {
  UdpClientEndpoint endpoint;
  TqelBytes buffer;
  std::string ip = "stale";
  std::uint16_t port = 1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(endpoint.ReceiveBuffer(buffer, ip, port, 10), 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ip, "");
  EXPECT_EQ(port, 0);
  EXPECT_EQ(buffer.size(), 8192u);
  EXPECT_GE(elapsed, 5ms);
  EXPECT_LT(elapsed, 3s);
}

// Both ways of waiting: polling (a time limit) and blocking in the receive (none).
TEST(UdpClientEndpoint, OversizedDatagramRaisesWithSizesAndSenderAndNextArrivesWhole) {
  for (const int timeoutMs : {5000, -1}) {
    SCOPED_TRACE(timeoutMs);
    PlainUdpPeer peer;
    ASSERT_TRUE(peer.Bound());
    UdpClientEndpoint endpoint;
    ASSERT_TRUE(peer.SendTo(endpoint.LocalPort(), TqelBytes(9000, 1)));
    ASSERT_TRUE(peer.SendTo(endpoint.LocalPort(), TqelBytes(8192, 2)));
    TqelBytes buffer(8192);
    std::string ip;
    std::uint16_t port = 0;
    try {
      endpoint.ReceiveBuffer(buffer, ip, port, timeoutMs);
      ADD_FAILURE() << "an oversized datagram was delivered";
    } catch (const EIdPeerSocketError& e) {
      EXPECT_EQ(e.LastError(), EMSGSIZE);
      EXPECT_EQ(e.PeerPort(), peer.Port());
      EXPECT_EQ(std::string(e.what()), "Socket Error # " + std::to_string(EMSGSIZE) +
                                           "\r\nMessage too long: a datagram of 9000 bytes from 127.0.0.1:" +
                                           std::to_string(peer.Port()) + " does not fit the 8192-byte receive buffer");
    }
    ASSERT_EQ(ReceiveWithin(endpoint, buffer, ip, port), 8192);
    EXPECT_EQ(buffer, TqelBytes(8192, 2));
  }
}

TEST(UdpClientEndpoint, IPv6SendFromAnIPv4Endpoint) {
  PlainUdpPeer peer(Id_IPv6);
  if (!peer.Bound()) GTEST_SKIP() << "no IPv6 loopback here";
  UdpClientEndpoint endpoint;  // IPv4 by default
  endpoint.Binding();
  endpoint.SendBuffer("::1", peer.Port(), Id_IPv6, Bytes("six"));
  TqelBytes received;
  std::uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(received, from));
  EXPECT_EQ(received, Bytes("six"));
  EXPECT_EQ(endpoint.SocketIPVersion(), Id_IPv4);

  // The reply to that source reaches ReceiveBuffer too.
  ASSERT_TRUE(peer.SendTo(from, Bytes("back")));
  TqelBytes buffer;
  std::string ip;
  std::uint16_t port = 0;
  ASSERT_EQ(ReceiveWithin(endpoint, buffer, ip, port), 4);
  EXPECT_EQ(ip, "::1");
  EXPECT_EQ(port, peer.Port());
}

TEST(UdpClientEndpoint, UnresolvableDestinationsRaiseSocketErrors) {
  struct Case {
    const char* host;
    TIdIPVersion version;
  };
  // The name fails on this machine: its first label is longer than the 63 bytes a DNS label
  // holds, so after /etc/hosts the resolver cannot even build a query and sends none.
  const std::string unresolvable = std::string(64, 'a') + ".invalid";
  const Case cases[] = {{unresolvable.c_str(), Id_IPv4}, {unresolvable.c_str(), Id_IPv6}};
  UdpClientEndpoint endpoint;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    try {
      endpoint.SendBuffer(c.host, 5000, c.version, Bytes("x"));
      ADD_FAILURE() << "no error";
    } catch (const EIdSocketError& e) {
      EXPECT_GT(e.LastError(), 0);
      EXPECT_EQ(std::string(e.what()).rfind("Socket Error # ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.host), std::string::npos) << e.what();
    }
  }
}

bool HaveIPv6Loopback() { return PlainUdpPeer(Id_IPv6).Bound(); }

// True once thread `tid` of this process sleeps (state S), within a generous bound.
bool WaitUntilAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // "tid (name) S ...": the state follows the closing parenthesis of the name.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Receives (bounded) until ReceiveBuffer raises; the error as it was raised, or null.
std::unique_ptr<Exception> ErrorWithin(UdpClientEndpoint& endpoint) {
  TqelBytes buffer;
  std::string ip;
  std::uint16_t port = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      // Long waits: a socket that a send adds must join this wait by waking it.
      endpoint.ReceiveBuffer(buffer, ip, port, 60000);
    } catch (const Exception& e) {
      return e.Clone();
    }
  }
  return nullptr;
}

// Each wake ends exactly one wait: the one in progress, or else the next. Repeated, so a wake
// that races the start of the wait is seen taken before its descriptor was written too; then the
// write that lands late must not end the receive after it.
TEST(UdpClientEndpoint, WakeEndsAWaitInProgressOrElseTheNextOne) {
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  enum class Wait { ReceivePolling, ReceiveBlocking, WaitForWake };
  const struct {
    Wait wait;
    const char* name;
  } waits[] = {{Wait::ReceivePolling, "ReceiveBuffer with a time limit (polls)"},
               {Wait::ReceiveBlocking, "ReceiveBuffer without one (blocks in recvmsg)"},
               {Wait::WaitForWake, "WaitForWake"}};
  constexpr int kRounds = 40;
  for (const auto& wait : waits) {
    UdpClientEndpoint endpoint;
    endpoint.Binding();
    for (int round = 0; round < kRounds; ++round) {
      const bool wakeFirst = round % 2 == 0;
      SCOPED_TRACE(std::string(wait.name) + (wakeFirst ? ", woken before" : ", woken during") + ", round " +
                   std::to_string(round));
      if (wakeFirst) endpoint.Wake();
      auto waiting = std::async(std::launch::async, [&] {
        TqelBytes buffer;
        std::string ip = "stale";
        std::uint16_t port = 1;
        // A minute: far beyond the bound below, so only the wake can end it in time.
        if (wait.wait == Wait::WaitForWake) return endpoint.WaitForWake(60000) ? 0 : -1;
        const int n = endpoint.ReceiveBuffer(buffer, ip, port, wait.wait == Wait::ReceivePolling ? 60000 : -1);
        return ip.empty() && port == 0 ? n : -2;
      });
      if (!wakeFirst) endpoint.Wake();
      ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
      ASSERT_EQ(waiting.get(), 0);
      // The wake was used up, and it took no datagram with it: the next receive gets this one.
      ASSERT_TRUE(peer.SendTo(endpoint.LocalPort(), Bytes("after")));
      TqelBytes buffer;
      std::string ip;
      std::uint16_t port = 0;
      ASSERT_EQ(endpoint.ReceiveBuffer(buffer, ip, port, wait.wait == Wait::ReceivePolling ? 30000 : -1), 5);
      ASSERT_EQ(port, peer.Port());
    }
  }
}

// True while the thread sits in poll (or ppoll), per the kernel's view of its current call.
bool BlockedInPoll(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  call >> number;
  return number == SYS_poll || number == SYS_ppoll;
}

TEST(UdpClientEndpoint, CloseEndsAReceiveInProgressAndTheEndpointWorksAfterwards) {
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  UdpClientEndpoint endpoint;
  endpoint.Binding();
  std::promise<pid_t> entered;
  auto waiting = std::async(std::launch::async, [&] {
    TqelBytes buffer;
    std::string ip;
    std::uint16_t port = 0;
    entered.set_value(gettid());
    return endpoint.ReceiveBuffer(buffer, ip, port, 60000);
  });
  // A Close that came first would only make the receive return at once on a new socket.
  ASSERT_TRUE(test::PumpUntil([&, tid = entered.get_future().get()] { return BlockedInPoll(tid); }, 30s));
  auto closing = std::async(std::launch::async, [&] { endpoint.Close(); });
  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_FALSE(endpoint.SocketAllocated());
  // A new socket; a wake Close may have left ends at most one wait early.
  ASSERT_TRUE(peer.SendTo(endpoint.LocalPort(), Bytes("again")));
  TqelBytes buffer;
  std::string ip;
  std::uint16_t port = 0;
  EXPECT_EQ(ReceiveWithin(endpoint, buffer, ip, port), 5);
}

// A datagram to a closed port draws an ICMP port-unreachable report: the receive raises it
// with the destination, on either IP version, also from the second socket an IPv6 send makes
// while the receive already waits on the first.
TEST(UdpClientEndpoint, UnreachableDestinationIsRaisedByTheReceiveWithItsAddress) {
  const struct {
    const char* host;
    TIdIPVersion version;
  } cases[] = {{"127.0.0.1", Id_IPv4}, {"::1", Id_IPv6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.version == Id_IPv6 && !HaveIPv6Loopback()) {
      std::cout << "no IPv6 loopback here: the ::1 case is skipped\n";
      continue;
    }
    const test::ClosedUdpPort closedPort(c.version);
    const std::uint16_t closed = closedPort.Port();
    ASSERT_NE(closed, 0);
    UdpClientEndpoint endpoint;  // IPv4: an IPv6 send makes the second socket
    endpoint.Binding();
    std::promise<pid_t> receiver;
    auto raised = std::async(std::launch::async, [&] {
      receiver.set_value(::gettid());
      return ErrorWithin(endpoint);
    });
    // Send once the receive waits, so the second socket has to join a wait in progress.
    ASSERT_TRUE(WaitUntilAsleep(receiver.get_future().get()));
    endpoint.SendBuffer(c.host, closed, c.version, Bytes("nobody"));
    ASSERT_EQ(raised.wait_for(30s), std::future_status::ready);
    const std::unique_ptr<Exception> error = raised.get();
    ASSERT_NE(error, nullptr) << "no error within the time-out";
    const auto* unreachable = dynamic_cast<const EIdPeerSocketError*>(error.get());
    ASSERT_NE(unreachable, nullptr) << error->ClassName() << ": " << error->what();
    EXPECT_EQ(unreachable->LastError(), ECONNREFUSED);
    EXPECT_EQ(std::string(unreachable->what()).rfind("Socket Error # 111\r\n", 0), 0u) << unreachable->what();
    EXPECT_EQ(unreachable->PeerIP(), c.host);
    EXPECT_EQ(unreachable->PeerPort(), closed);
    // The report was consumed: the same socket goes on sending and receiving.
    PlainUdpPeer peer(c.version);
    ASSERT_TRUE(peer.Bound());
    endpoint.SendBuffer(c.host, peer.Port(), c.version, Bytes("ping"));
    TqelBytes received;
    std::uint16_t from = 0;
    ASSERT_TRUE(peer.Receive(received, from));
    ASSERT_TRUE(peer.SendTo(from, Bytes("pong")));
    TqelBytes buffer;
    std::string ip;
    std::uint16_t port = 0;
    EXPECT_EQ(ReceiveWithin(endpoint, buffer, ip, port), 4);
    EXPECT_EQ(port, peer.Port());
  }
}

// Linux fails the next send with the error a report left pending; that datagram must not be
// lost, and the report must not come a second time from the receive.
TEST(UdpClientEndpoint, SendFailedByAnEarlierReportLeavesAndRaisesTheReport) {
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  const test::ClosedUdpPort closedPort;
  const std::uint16_t closed = closedPort.Port();
  ASSERT_NE(closed, 0);
  UdpClientEndpoint endpoint;
  const int handle = endpoint.Binding();
  endpoint.SendBuffer("127.0.0.1", closed, Bytes("nobody"));
  pollfd wait{handle, 0, 0};  // nothing receives meanwhile: wait for the report to be pending
  ASSERT_EQ(::poll(&wait, 1, 10000), 1);
  ASSERT_TRUE(wait.revents & POLLERR);
  try {
    endpoint.SendBuffer("127.0.0.1", peer.Port(), Bytes("current"));
    ADD_FAILURE() << "the pending report was not raised";
  } catch (const EIdPeerSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNREFUSED);
    EXPECT_EQ(e.PeerIP(), "127.0.0.1");
    EXPECT_EQ(e.PeerPort(), closed);
  }
  TqelBytes received;
  std::uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(received, from));
  EXPECT_EQ(received, Bytes("current"));
  TqelBytes buffer;
  std::string ip;
  std::uint16_t port = 0;
  EXPECT_EQ(endpoint.ReceiveBuffer(buffer, ip, port, 100), 0);  // a pending report comes at once
}

// Bytes the socket's queues hold, its error queue included.
std::uint32_t QueuedBytes(int handle) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (::getsockopt(handle, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return 0;
  return info[SK_MEMINFO_RMEM_ALLOC];
}

// Two reports pending when a send fails: the send raises the first, the next receive the second.
TEST(UdpClientEndpoint, EveryReportPendingAtAFailedSendIsRaisedOnce) {
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  const test::ClosedUdpPort first;
  const test::ClosedUdpPort second;
  ASSERT_NE(first.Port(), 0);
  ASSERT_NE(second.Port(), 0);
  UdpClientEndpoint endpoint;
  const int handle = endpoint.Binding();
  auto sendTo = [&](std::uint16_t port) {
    const sockaddr_in to = test::LoopbackV4(port);
    return ::sendto(handle, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  auto queuedAbove = [&](std::uint32_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (QueuedBytes(handle) <= bytes && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return QueuedBytes(handle) > bytes;
  };
  ASSERT_EQ(sendTo(first.Port()), 1);
  ASSERT_TRUE(queuedAbove(0));
  const std::uint32_t one = QueuedBytes(handle);
  // The first report fails the next send, which does not leave; the one after draws a second.
  ASSERT_EQ(sendTo(second.Port()), -1);
  ASSERT_EQ(sendTo(second.Port()), 1);
  ASSERT_TRUE(queuedAbove(one));

  std::vector<std::uint16_t> reported;
  try {
    endpoint.SendBuffer("127.0.0.1", peer.Port(), Bytes("current"));
    ADD_FAILURE() << "the pending report was not raised";
  } catch (const EIdPeerSocketError& e) {
    reported.push_back(e.PeerPort());
  }
  TqelBytes received;
  std::uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(received, from));
  EXPECT_EQ(received, Bytes("current"));
  for (int i = 0; i < 3; ++i) {
    TqelBytes buffer;
    std::string ip;
    std::uint16_t port = 0;
    try {
      EXPECT_EQ(endpoint.ReceiveBuffer(buffer, ip, port, 100), 0);
    } catch (const EIdPeerSocketError& e) {
      reported.push_back(e.PeerPort());
    }
  }
  EXPECT_EQ(reported, (std::vector<std::uint16_t>{first.Port(), second.Port()}));
}

// True while the thread sits in recvmsg: a receive without a time limit on one socket.
bool BlockedInRecvmsg(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  call >> number;
  return number == SYS_recvmsg;
}

// A receive without a time limit sleeps in recvmsg itself; everything that used to end its poll
// must end it at once, and it then goes on receiving with nothing of the wake-up reported.
TEST(UdpClientEndpoint, ReceiveBlockedInRecvmsgEndsAtOnceForEveryWake) {
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  const test::ClosedUdpPort closedPort;
  ASSERT_NE(closedPort.Port(), 0);
  struct Case {
    const char* name;
    std::function<void(UdpClientEndpoint&)> act;
    bool raises;  // the receive ends with an error instead of 0
  };
  const Case cases[] = {
      {"Wake", [](UdpClientEndpoint& e) { e.Wake(); }, false},
      {"Close", [](UdpClientEndpoint& e) { e.Close(); }, false},
      {"new buffer size", [](UdpClientEndpoint& e) { e.SetBufferSize(4096); }, false},
      {"new proxy", [](UdpClientEndpoint& e) {
         SocksInfo proxy;  // another description, still without a proxy: only the wake counts
         proxy.Host = "127.0.0.1";
         proxy.Port = 1;
         e.SetTransparentProxy(proxy);
       }, false},
      {"a port that is closed", [&](UdpClientEndpoint& e) {
         e.SendBuffer("127.0.0.1", closedPort.Port(), Bytes("nobody"));
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpClientEndpoint endpoint;
    const std::uint16_t local = endpoint.LocalPort();
    std::promise<pid_t> entered;
    auto waiting = std::async(std::launch::async, [&]() -> int {
      TqelBytes buffer;
      std::string ip = "stale";
      std::uint16_t port = 1;
      entered.set_value(::gettid());
      try {
        const int n = endpoint.ReceiveBuffer(buffer, ip, port, -1);
        return ip.empty() && port == 0 ? n : -2;
      } catch (const EIdPeerSocketError& e) {
        return e.PeerPort() == closedPort.Port() ? -100 : -3;
      }
    });
    const pid_t tid = entered.get_future().get();
    ASSERT_TRUE(test::PumpUntil([&] { return BlockedInRecvmsg(tid); }, 30s));
    c.act(endpoint);
    if (waiting.wait_for(30s) != std::future_status::ready) {
      peer.SendTo(local, Bytes("release"));  // so the test ends instead of hanging
      FAIL() << "the receive did not end";
    }
    EXPECT_EQ(waiting.get(), c.raises ? -100 : 0);
    // The endpoint goes on: a datagram arrives from its sender, the wake-up left nothing behind.
    ASSERT_TRUE(peer.SendTo(endpoint.LocalPort(), Bytes("after")));
    TqelBytes buffer;
    std::string ip;
    std::uint16_t port = 0;
    int n = 0;
    for (int i = 0; i < 3 && n == 0; ++i) n = endpoint.ReceiveBuffer(buffer, ip, port, 30000);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(port, peer.Port());
  }
}

// A burst read by receives without a time limit while another thread keeps waking them: every
// datagram once, in order, and only from the peer.
TEST(UdpClientEndpoint, BurstArrivesWholeAndInOrderThroughWakes) {
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  UdpClientEndpoint endpoint;
  const std::uint16_t local = endpoint.LocalPort();
  constexpr int kCount = 100;  // well inside the default receive buffer
  std::atomic<bool> done{false};
  std::thread waker([&] {
    // Keeps waking until the reader is done, so a lost datagram ends in a failure, not a hang.
    while (!done.load()) {
      endpoint.Wake();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(peer.SendTo(local, Bytes("n" + std::to_string(i))));
  std::vector<std::string> got;
  std::vector<std::uint16_t> ports;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (static_cast<int>(got.size()) < kCount && std::chrono::steady_clock::now() < deadline) {
    TqelBytes buffer;
    std::string ip;
    std::uint16_t port = 0;
    const int n = endpoint.ReceiveBuffer(buffer, ip, port, -1);
    if (n == 0 && ip.empty()) continue;  // a wake
    got.emplace_back(buffer.begin(), buffer.begin() + n);
    ports.push_back(port);
  }
  done = true;
  waker.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i], "n" + std::to_string(i));
    EXPECT_EQ(ports[i], peer.Port());
  }
}

}  // namespace
}  // namespace qel
