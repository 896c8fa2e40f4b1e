// The UDP client endpoint against a plain socket peer on loopback.
#include "UdpClientEndpoint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "Exception.h"
#include "PlainUdpPeer.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::PlainUdpPeer;

TqelBytes Bytes(const std::string& text) { return TqelBytes(text.begin(), text.end()); }

// Reads until a datagram (or a receive error) comes, in the component's 10 ms polls, bounded.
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
      if (form == 2) endpoint.SendBuffer("localhost", peer.Port(), Id_IPv4, payload);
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

TEST(UdpClientEndpoint, OversizedDatagramRaisesAndNextArrivesWhole) {
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  UdpClientEndpoint endpoint;
  ASSERT_TRUE(peer.SendTo(endpoint.LocalPort(), TqelBytes(9000, 1)));
  ASSERT_TRUE(peer.SendTo(endpoint.LocalPort(), TqelBytes(8192, 2)));
  TqelBytes buffer(8192);
  std::string ip;
  std::uint16_t port = 0;
  try {
    endpoint.ReceiveBuffer(buffer, ip, port, 5000);
    FAIL() << "an oversized datagram was delivered";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EMSGSIZE);
  }
  ASSERT_EQ(ReceiveWithin(endpoint, buffer, ip, port), 8192);
  EXPECT_EQ(buffer, TqelBytes(8192, 2));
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
  const Case cases[] = {{"nosuch.invalid", Id_IPv4}, {"::1", Id_IPv4}, {"127.0.0.1", Id_IPv6}};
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

}  // namespace
}  // namespace qel
