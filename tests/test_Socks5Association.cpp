// The SOCKS5 UDP association against a scripted fake proxy on loopback: the datagram header,
// the handshake and its failures, and the client endpoint's relayed traffic (what it drops, how
// it notices the proxy closing the association, how it reopens).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Socks5Association.h"
#include "TestSupport.h"
#include "UdpClientEndpoint.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Plays the proxy's side of SOCKS5 on loopback and checks what the client code sends, accepts and
// reports. A fake proxy accepts TCP connections on its own thread and gives each to a script,
// which reads and writes raw handshake bytes through the small helpers here. The handshake tests
// open an association directly against such a script, while the datagram tests call the wrap and
// unwrap functions with no proxy at all. The endpoint tests add two UDP sockets, one acting as the
// relay and one as a stranger. Waits on the proxy's thread have limits, because destroying the
// proxy joins that thread.
SocketAddress Loopback(std::uint16_t port) {
  return ResolveAddress("127.0.0.1", port, Id_IPv4);
}

// Reads exactly n bytes within 5 s; fewer when the peer closes or time runs out.
Bytes ReadExact(int fd, std::size_t n) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    // Short polls let the deadline be checked about every 100 ms; a poll that times out or fails
    // just goes round again.
    if (::poll(&wait, 1, 100) <= 0) continue;
    std::uint8_t chunk[512];
    // Never ask for more than is still missing: extra bytes would belong to the next handshake
    // message and be lost to the next read.
    const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

void WriteAll(int fd, const Bytes& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // could end the whole test program.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// True when the peer closed the connection within 5 s.
bool WaitForClose(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    std::uint8_t scratch[64];
    // Bytes that still arrive are read and thrown away; end of stream or a receive error counts as
    // closed.
    if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return true;
  }
  return false;
}

// Polls until done() holds or the limit passes; true when it held. Every wait of the fake proxy
// ends, so a test that goes wrong fails instead of hanging in the proxy's join.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds gives true even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The reply to UDP ASSOCIATE naming an IPv4 relay.
Bytes AssociateReply(std::uint8_t code, const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  // Version 5, the reply code, a reserved zero and address type 1 come first; the port goes high
  // byte first, so 6000 (0x1770) becomes 0x17, 0x70.
  return {5, code, 0, 1, ip[0], ip[1], ip[2], ip[3], static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

// A TCP listener on 127.0.0.1 that runs `script` on each accepted connection, in order, on its
// own thread. The connection is closed when the script returns.
class FakeProxy {
 public:
  using Script = std::function<void(int fd, int index)>;
  explicit FakeProxy(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 lets the system pick a free port, which is read back after listen.
    const SocketAddress any = Loopback(0);
    EXPECT_EQ(::bind(listen_, any.Get(), any.Length()), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    port_ = LocalAddress(listen_).Port();
    // The thread starts last because its loop uses the listening socket at once.
    thread_ = std::thread([this] { Loop(); });
  }
  // The loop sees the stop flag after at most one 20 ms poll, but a running script has to return
  // first. The listener is closed only after the join, since the loop polls it until then.
  ~FakeProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  std::atomic<bool> stop_{false};

 private:
  void Loop() {
    while (!stop_) {
      pollfd wait{listen_, POLLIN, 0};
      if (::poll(&wait, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The script gets the count before the increment, so the first connection has index 0, while
      // Accepted() already includes it as the script starts.
      script_(fd, accepted_++);
      ::close(fd);
    }
  }
  Script script_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

SocksInfo Socks5To(std::uint16_t port, const std::string& user = "", const std::string& password = "") {
  SocksInfo info;
  info.Host = "127.0.0.1";
  info.Port = port;
  info.Version = TSocksVersion::svSocks5;
  info.Username = user;
  info.Password = password;
  // Without a user name the authentication setting keeps its default, and the scripts then expect
  // a greeting of 3 bytes.
  if (!user.empty()) info.Authentication = TSocksAuthentication::saUsernamePassword;
  return info;
}

// Supplies the UDP port that the client puts in its request: 4000 is 0x0FA0, sent as 0x0F, 0xA0.
std::uint16_t FixedPort(TIdIPVersion) { return 4000; }

TEST(Socks5Datagram, WrapsAndUnwrapsBothAddressFamilies) {
  const Bytes payload{'h', 'i'};
  const Bytes v4 = Socks5WrapDatagram(Loopback(0x1234), payload);
  // Two reserved bytes, fragment number 0, address type 1, four address bytes and the port, high
  // byte first, make a 10-byte header before the payload.
  EXPECT_EQ(v4, (Bytes{0, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34, 'h', 'i'}));

  for (const auto& [ip, version] : {std::pair{"127.0.0.1", Id_IPv4}, {"::1", Id_IPv6}}) {
    const Bytes wrapped = Socks5WrapDatagram(ResolveAddress(ip, 5430, version), payload);
    std::string peerIP;
    std::uint16_t peerPort = 0;
    std::size_t header = 0;
    ASSERT_TRUE(Socks5UnwrapDatagram(wrapped.data(), wrapped.size(), peerIP, peerPort, header)) << ip;
    EXPECT_EQ(peerIP, ip);
    EXPECT_EQ(peerPort, 5430);
    // The header length returned is the payload's offset: 10 for IPv4, and 22 for IPv6 with its 16
    // address bytes.
    EXPECT_EQ(Bytes(wrapped.begin() + static_cast<std::ptrdiff_t>(header), wrapped.end()), payload);
  }

  // A name is preceded by its length, here 4, and is handed back as text. The header takes 4 + 1 +
  // 4 + 2 = 11 of the 12 bytes, leaving one of payload.
  const Bytes domain{0, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80, 'x'};
  std::string peerIP;
  std::uint16_t peerPort = 0;
  std::size_t header = 0;
  ASSERT_TRUE(Socks5UnwrapDatagram(domain.data(), domain.size(), peerIP, peerPort, header));
  EXPECT_EQ(peerIP, "host");
  EXPECT_EQ(peerPort, 80);
  EXPECT_EQ(header, domain.size() - 1);
}

TEST(Socks5Datagram, DropsMalformedHeadersAndFragments) {
  // Lengths inside the datagram cannot be relied on: one case announces a 200-byte name with only
  // four bytes following. The empty case passes size 0, where data() may be null, so the size has
  // to be checked before a byte is read.
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than the fixed part", {0, 0, 0}},
      {"reserved byte set", {1, 0, 0, 1, 127, 0, 0, 1, 0, 80}},
      {"fragment", {0, 0, 1, 1, 127, 0, 0, 1, 0, 80, 'x'}},
      {"unknown address type", {0, 0, 0, 2, 127, 0, 0, 1, 0, 80}},
      {"IPv4 address cut short", {0, 0, 0, 1, 127, 0, 0, 1, 0}},
      {"IPv6 address cut short", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"domain without its length", {0, 0, 0, 3}},
      {"empty domain", {0, 0, 0, 3, 0, 0, 80}},
      {"domain longer than the datagram", {0, 0, 0, 3, 200, 'a', 'b', 0, 80}},
      {"domain with a control character", {0, 0, 0, 3, 2, 'a', '\n', 0, 80}},
  };
  for (const auto& c : cases) {
    std::string peerIP;
    std::uint16_t peerPort = 0;
    std::size_t header = 0;
    EXPECT_FALSE(Socks5UnwrapDatagram(c.bytes.data(), c.bytes.size(), peerIP, peerPort, header))
        << c.name;
  }
}

TEST(Socks5Association, SendsCredentialsAndTakesAWildcardRelayAsTheProxyHost) {
  std::mutex mutex;
  Bytes greeting, auth, request;
  FakeProxy proxy([&](int fd, int) {
    Bytes g = ReadExact(fd, 3);
    WriteAll(fd, {5, 2});
    // Version and name length (2), "user" (4), password length (1) and "secret" (6): 13 bytes.
    Bytes a = ReadExact(fd, 2 + 4 + 1 + 6);
    WriteAll(fd, {1, 0});
    Bytes r = ReadExact(fd, 10);
    {
      // Recorded before the final reply goes out. The constructor below returns only after that
      // reply, so the test then finds all three messages filled in; the mutex covers the hand-over
      // between threads.
      std::lock_guard lock(mutex);
      greeting = g;
      auth = a;
      request = r;
    }
    WriteAll(fd, AssociateReply(0, {0, 0, 0, 0}, 6000));
    // Returning would close the control connection and with it the association, which must still
    // be alive when the test asks.
    WaitForClose(fd);
  });
  // Declared after the proxy and so destroyed before it: that closes the control connection, ends
  // the script's wait and lets the proxy's join finish.
  Socks5Association association(Socks5To(proxy.Port(), "user", "secret"), FixedPort, Id_IPv4, 2000);
  EXPECT_EQ(association.Relay().IP(), "127.0.0.1");
  EXPECT_EQ(association.Relay().Port(), 6000);
  EXPECT_TRUE(association.Alive());
  std::lock_guard lock(mutex);
  // Version 5, one method offered, and that is method 2, user name and password.
  EXPECT_EQ(greeting, (Bytes{5, 1, 2}));
  EXPECT_EQ(auth, (Bytes{1, 4, 'u', 's', 'e', 'r', 6, 's', 'e', 'c', 'r', 'e', 't'}));
  // UDP ASSOCIATE from our address on the control connection, with the UDP socket's port.
  EXPECT_EQ(request, (Bytes{5, 3, 0, 1, 127, 0, 0, 1, 4000 >> 8, 4000 & 0xFF}));
}

TEST(Socks5Association, ReportsEveryHandshakeFailureClearlyAndWithoutCredentials) {
  const struct {
    const char* name;
    bool withPassword;
    FakeProxy::Script script;
    const char* expected;
  } cases[] = {
      {"authentication required", false,
       [](int fd, int) { ReadExact(fd, 3), WriteAll(fd, {5, 0xFF}); },
       "the proxy requires authentication"},
      {"password refused", true,
       [](int fd, int) {
         ReadExact(fd, 3), WriteAll(fd, {5, 2});
         ReadExact(fd, 2 + 4 + 1 + 6), WriteAll(fd, {1, 1});
       },
       "authentication failed"},
      {"association refused", false,
       [](int fd, int) {
         ReadExact(fd, 3), WriteAll(fd, {5, 0});
         // Code 2 is a refusal by the proxy's rules, and the error must give that reason in words.
         ReadExact(fd, 10), WriteAll(fd, AssociateReply(2, {0, 0, 0, 0}, 0));
       },
       "the UDP association was refused: connection not allowed by ruleset"},
      {"not SOCKS5", false, [](int fd, int) { ReadExact(fd, 3), WriteAll(fd, {4, 0}); },
       "the reply is not SOCKS5"},
      {"method not offered", false, [](int fd, int) { ReadExact(fd, 3), WriteAll(fd, {5, 2}); },
       "an authentication method that was not offered"},
      {"closed mid-way", false, [](int fd, int) { ReadExact(fd, 3); },
       "the proxy closed the connection during the handshake"},
      {"bad address type", false,
       [](int fd, int) {
         ReadExact(fd, 3), WriteAll(fd, {5, 0});
         // Type 9 is no SOCKS5 address type and the reply stops after 6 bytes. The client must
         // judge it by the type rather than wait for the rest, or it would report a closed
         // connection instead.
         ReadExact(fd, 10), WriteAll(fd, {5, 0, 0, 9, 0, 0});
       },
       "the reply is malformed"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh proxy with its own port, and the message must name that port.
    FakeProxy proxy(c.script);
    const SocksInfo info = c.withPassword ? Socks5To(proxy.Port(), "user", "secret") : Socks5To(proxy.Port());
    try {
      Socks5Association association(info, FixedPort, Id_IPv4, 2000);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const EIdSocksError& e) {
      const std::string message = e.Message();
      EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
      EXPECT_NE(message.find("127.0.0.1:" + std::to_string(proxy.Port())), std::string::npos) << message;
      EXPECT_EQ(message.find("secret"), std::string::npos) << message;
      // The word "user" may appear only as part of "user name". Both searches give the same
      // position when the first "user" begins that phrase, or npos when neither occurs; a bare
      // user name found first makes them differ.
      EXPECT_EQ(message.find("user"), message.find("user name")) << message;
    }
  }
}

TEST(Socks5Association, GivesUpOnASilentProxyAndAClosedPort) {
  std::atomic<bool> release{false};
  // Accepts but never answers, keeping the connection open so that the client meets silence and
  // not a close.
  FakeProxy silent([&](int, int) { WaitUntil([&] { return release.load(); }); });
  const auto start = std::chrono::steady_clock::now();
  try {
    Socks5Association association(Socks5To(silent.Port()), FixedPort, Id_IPv4, 300);
    ADD_FAILURE() << "opened";
  } catch (const EIdSocksError& e) {
    EXPECT_NE(std::string(e.Message()).find("no answer in time"), std::string::npos) << e.Message();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The time limit was 300 ms, so the lower bound shows that the client really waited and did not
  // fail at once.
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 5s);
  // Without this the script would hold on for its full 30 s limit, and the proxy's destructor
  // would wait for it.
  release = true;

  // A port nobody listens on, held so that nobody can start to.
  const test::ClosedTcpPort closed;
  const std::uint16_t closedPort = closed.Port();
  EXPECT_THROW(
      {
        try {
          Socks5Association association(Socks5To(closedPort), FixedPort, Id_IPv4, 2000);
        } catch (const EIdSocksError& e) {
          EXPECT_NE(std::string(e.Message()).find("cannot connect"), std::string::npos) << e.Message();
          // The inner handler only checks the text; throwing again lets the outer check see the
          // exception type.
          throw;
        }
      },
      EIdSocksError);
}

// An endpoint whose proxy is the fake and whose relay is a UDP socket the test reads and writes.
class RelayedEndpoint : public ::testing::Test {
 protected:
  RelayedEndpoint()
      : proxy_([this](int fd, int) {
          ReadExact(fd, 3), WriteAll(fd, {5, 0});
          // Names the fixture's own UDP socket as relay, so what the endpoint sends through the
          // proxy arrives there.
          ReadExact(fd, 10), WriteAll(fd, AssociateReply(0, {127, 0, 0, 1}, relayPort_));
          // Hold the association until told to end it, or until the client closes it, at most
          // for a generous while.
          bool closed = false;
          WaitUntil([&] {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 20) > 0) {
              std::uint8_t scratch[16];
              // Data from the client is discarded; only end of stream or an error marks the
              // connection as closed.
              closed = ::recv(fd, scratch, sizeof scratch, 0) <= 0;
            }
            return closed || endAssociation_ || proxyStopping_;
          });
          if (closed) {
            // Counts only closes that the client began; an end ordered by the test takes the path
            // below.
            ++closedByClient_;
            return;
          }
          // The request to end applies to one connection. Left set, it would also end the
          // association that the endpoint reopens.
          endAssociation_ = false;
        }) {}
  ~RelayedEndpoint() override {
    // This body runs before the members are destroyed, so the script is already told to stop when
    // the proxy's destructor joins its thread.
    proxyStopping_ = true;
    ::close(relay_);
    ::close(outsider_);
  }

  static int UdpSocket() {
    const int fd = OpenDatagramSocket(Id_IPv4);
    BindSocket(fd, Loopback(0));
    return fd;
  }
  // Waits for one datagram on the relay socket.
  Bytes RelayReceive(std::uint16_t& fromPort) {
    pollfd wait{relay_, POLLIN, 0};
    // Nothing within 5 s gives an empty result, which the comparisons in the tests then report as
    // a mismatch.
    if (::poll(&wait, 1, 5000) <= 0) return {};
    TqelBytes buffer(2048);
    const ReceivedDatagram datagram = ReceiveDatagram(relay_, buffer);
    fromPort = datagram.from.Port();
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(datagram.length));
  }
  // Reads from the endpoint until something is delivered or 5 s pass.
  int ReceiveSome(TqelBytes& buffer, std::string& ip, std::uint16_t& port) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      buffer.assign(64, 0);
      // A wait that times out and a datagram that is dropped both give 0, so the loop asks again
      // until payload comes.
      const int n = endpoint_.ReceiveBuffer(buffer, ip, port, 20);
      if (n > 0) return n;
    }
    return 0;
  }

  int relay_ = UdpSocket();
  int outsider_ = UdpSocket();
  std::uint16_t relayPort_ = LocalAddress(relay_).Port();
  std::atomic<bool> endAssociation_{false};
  std::atomic<bool> proxyStopping_{false};
  std::atomic<int> closedByClient_{0};
  // Declared after the sockets, the relay port and the flags, because its thread may read them as
  // soon as it starts. The endpoint follows it and is therefore destroyed first.
  FakeProxy proxy_;
  UdpClientEndpoint endpoint_;
};

TEST_F(RelayedEndpoint, WrapsSendsAndDeliversOnlyWellFormedRepliesFromTheRelay) {
  endpoint_.SetTransparentProxy(Socks5To(proxy_.Port()));
  endpoint_.SendBuffer("127.0.0.1", 0x1092, {'h', 'e', 'l', 'l', 'o'});
  std::uint16_t fromPort = 0;
  // The header carries the final destination, with port 0x1092 as 0x10, 0x92, although the
  // datagram itself goes to the relay.
  EXPECT_EQ(RelayReceive(fromPort), (Bytes{0, 0, 0, 1, 127, 0, 0, 1, 0x10, 0x92, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(fromPort, endpoint_.LocalPort());

  const SocketAddress client = Loopback(endpoint_.LocalPort());
  const TqelBytes good{0, 0, 0, 1, 10, 1, 2, 3, 0x03, 0xE7, 'o', 'k'};
  SendDatagram(outsider_, client, good);                                  // not from the relay
  // Its payload is one byte, so if this fragment were delivered the count checked below would be 1
  // instead of 2.
  SendDatagram(relay_, client, {0, 0, 1, 1, 10, 1, 2, 3, 0x03, 0xE7, 'f'});  // a fragment
  SendDatagram(relay_, client, {0, 0, 0, 1, 10, 1});                      // cut short
  SendDatagram(relay_, client, good);

  TqelBytes buffer;
  std::string ip;
  std::uint16_t port = 0;
  ASSERT_EQ(ReceiveSome(buffer, ip, port), 2);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 2), "ok");
  // The peer reported is the one named in the header, not the relay that the datagram came from.
  EXPECT_EQ(ip, "10.1.2.3");
  EXPECT_EQ(port, 999);
  EXPECT_EQ(proxy_.Accepted(), 1);
}

TEST_F(RelayedEndpoint, ReportsTheProxyEndingTheAssociationAndReopensAtTheNextSend) {
  endpoint_.SetTransparentProxy(Socks5To(proxy_.Port()));
  endpoint_.SendBuffer("127.0.0.1", 7, {'1'});
  ASSERT_TRUE(endpoint_.ProxyOpen());
  // The script notices this within about 20 ms and returns, which closes the control connection.
  endAssociation_ = true;

  TqelBytes buffer;
  std::string ip;
  std::uint16_t port = 0;
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The close takes a moment to arrive, so receives are repeated until one raises it.
  while (error.empty() && std::chrono::steady_clock::now() < deadline) {
    try {
      endpoint_.ReceiveBuffer(buffer, ip, port, 20);
    } catch (const EIdSocksError& e) {
      error = e.Message();
    }
  }
  EXPECT_NE(error.find("the proxy closed the UDP association"), std::string::npos) << error;
  EXPECT_FALSE(endpoint_.ProxyOpen());
  // Receiving alone does not reopen it after a failure; the next send does.
  endpoint_.ReceiveBuffer(buffer, ip, port, 0);
  EXPECT_FALSE(endpoint_.ProxyOpen());
  endpoint_.SendBuffer("127.0.0.1", 7, {'2'});
  EXPECT_TRUE(endpoint_.ProxyOpen());
  // The second send had to make a new TCP connection and go through the handshake again.
  EXPECT_EQ(proxy_.Accepted(), 2);
  std::uint16_t fromPort = 0;
  // Nobody has read the relay socket so far, so the datagram from before the failure is still
  // first in its queue.
  EXPECT_EQ(RelayReceive(fromPort).back(), '1');
  EXPECT_EQ(RelayReceive(fromPort).back(), '2');

  // A changed description closes the open association; a disabled one sends directly.
  endpoint_.SetTransparentProxy(SocksInfo{});
  endpoint_.SendBuffer("127.0.0.1", relayPort_, {'d'});
  EXPECT_FALSE(endpoint_.ProxyOpen());
  // Sent directly to the relay socket's port, the payload arrives bare, with no SOCKS5 header in
  // front.
  EXPECT_EQ(RelayReceive(fromPort), (Bytes{'d'}));
  // The proxy's thread sees the close a little later, hence the wait. The count is 1 because the
  // first association was ended by the proxy and only the second by the client.
  WaitUntil([&] { return closedByClient_ > 0; }, 5s);
  EXPECT_EQ(closedByClient_, 1);
}

}  // namespace
}  // namespace qel
