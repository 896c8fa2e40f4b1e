// The DTLS engine against the openssl command-line peers over loopback UDP: the engine as a
// client of `openssl s_server -dtls`, and as a server for `openssl s_client -dtls`.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "DTLSTestSupport.h"
#include "TestSupport.h"
#include "qelSSL_DTLS.h"

using namespace qel;
using qel::test::BytesLog;
using qel::test::CertificateFolder;
using qel::test::ChildProcess;
using qel::test::PumpUntil;

namespace {

TqelBytes Bytes(const std::string& text) { return TqelBytes(text.begin(), text.end()); }
std::string Text(const TqelBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A UDP socket on 127.0.0.1 (ephemeral port) that drives an engine: received datagrams go to
// engine.Read, the engine's OnWrite goes out through the socket.
class UdpHarness {
 public:
  explicit UdpHarness(TqelDTLS_Component& engine) : engine_(engine) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
      throw std::runtime_error("cannot open the test socket");
    port_ = ntohs(local.sin_port);
    engine_.OnWrite = [this](TObject*, const std::string& ip, std::uint16_t port, const TqelBytes& b) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
      sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    reader_ = std::thread([this] { Run(); });
  }
  ~UdpHarness() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  int ReadErrors() const { return readErrors_.load(); }

 private:
  void Run() {
    std::vector<std::uint8_t> buffer(8192);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) continue;
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      try {
        engine_.Read(ip, ntohs(from.sin_port), TqelBytes(buffer.begin(), buffer.begin() + got));
      } catch (...) {
        ++readErrors_;
      }
    }
  }

  TqelDTLS_Component& engine_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> readErrors_{0};
  std::thread reader_;
};

// A UDP port that was free a moment ago, for a peer that cannot take port 0.
std::uint16_t FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  close(fd);
  return ntohs(local.sin_port);
}

}  // namespace

TEST(DTLSInterop, EngineAsClientOfOpenSSLServer) {
  const auto& certs = CertificateFolder::Get();
  const std::uint16_t port = FreeUdpPort();
  ChildProcess server({"timeout", "60", "openssl", "s_server", "-dtls", "-accept",
                       "127.0.0.1:" + std::to_string(port), "-cert", certs.server, "-key",
                       certs.server});
  ASSERT_TRUE(server.WaitForOutput("ACCEPT", 20000)) << server.Output();

  TqelDTLS_Component engine;
  engine.DTLSOptions().CertFile = certs.client;
  engine.DTLSOptions().KeyFile = certs.client;
  engine.DTLSOptions().Mode = dtlsmClient;
  engine.SetConnectTimeout(20000);
  BytesLog received;
  engine.OnRead = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b) {
    received.Add(b);
  };
  {
    UdpHarness harness(engine);
    engine.Write("127.0.0.1", port, Bytes("ping from engine\n"));
    EXPECT_TRUE(server.WaitForOutput("ping from engine", 20000)) << server.Output();
    server.WriteInput("pong from s_server\n");
    EXPECT_TRUE(PumpUntil([&] { return received.Size() >= 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(harness.ReadErrors(), 0);
  }
  ASSERT_GE(received.Size(), 1u);
  EXPECT_EQ(Text(received.Items()[0]), "pong from s_server\n");
}

TEST(DTLSInterop, EngineAsServerForOpenSSLClient) {
  const auto& certs = CertificateFolder::Get();
  TqelDTLS_Component engine;
  engine.DTLSOptions().CertFile = certs.server;
  engine.DTLSOptions().KeyFile = certs.server;
  engine.DTLSOptions().Mode = dtlsmServer;
  engine.Initialize();
  BytesLog received;
  std::mutex peerMutex;
  std::string peerIP;
  std::uint16_t peerPort = 0;
  engine.OnRead = [&](TObject*, const std::string& ip, std::uint16_t port, const TqelBytes& b) {
    std::lock_guard guard(peerMutex);
    peerIP = ip;
    peerPort = port;
    received.Add(b);
  };
  UdpHarness harness(engine);
  ChildProcess client({"timeout", "60", "openssl", "s_client", "-dtls", "-connect",
                       "127.0.0.1:" + std::to_string(harness.Port()), "-quiet", "-nocommands"});
  client.WriteInput("ping from s_client\n");
  ASSERT_TRUE(PumpUntil([&] { return received.Size() >= 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(Text(received.Items()[0]), "ping from s_client\n");
  std::string ip;
  std::uint16_t port;
  {
    std::lock_guard guard(peerMutex);
    ip = peerIP;
    port = peerPort;
  }
  EXPECT_GT(engine.Write(ip, port, Bytes("pong from engine\n")), 0);
  EXPECT_TRUE(client.WaitForOutput("pong from engine", 20000)) << client.Output();
  EXPECT_EQ(harness.ReadErrors(), 0);
}
