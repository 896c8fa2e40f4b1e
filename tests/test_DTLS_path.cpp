// DTLS across a real path: two network namespaces joined by a veth pair whose ends drop every IP
// fragment (support/PathNetwork), CA-issued RSA-4096 chains of about 4 KB on both sides, so no
// flight fits one datagram. Our client and server over IPv4 (link MTU 1500) and IPv6 (a
// 1,280-byte route), mutually authenticated; GnuTLS's client to our server and our client to
// GnuTLS's server; and a route smaller than the MTU option. Each case checks that not one
// fragment was dropped, and then that the path really drops them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DTLSTestSupport.h"
#include "PathNetwork.h"
#include "TestSupport.h"
#include "qelP2P.h"

using namespace qel;
using namespace std::chrono_literals;
using qel::test::FragmentDroppingPath;
using qel::test::RsaChain;

namespace {

constexpr std::uint16_t kPort = 5556;

// A DTLS echo server's options for side A: the server chain, asking its clients for a
// certificate of the chain's CA.
TqelUDPDTLS_Options PathServerOptions(std::uint32_t mtu = 1200) {
  const RsaChain& chain = RsaChain::Get();
  TqelUDPDTLS_Options options;
  options.CertFile = options.KeyFile = options.RootCertFile = chain.server;
  options.VerifyCertificate = true;
  options.CAFile = chain.root;
  options.RequirePeerCertificate = true;
  options.MTU = mtu;
  return options;
}

// A DTLS echo server on one address of side A, on kPort.
struct PathEcho : test::DTLSEchoServer {
  explicit PathEcho(const std::string& address, std::uint32_t mtu = 1200)
      : DTLSEchoServer(PathServerOptions(mtu), kPort, 1, address) {}
};

// Our client with the client chain, verifying the server against the CA; neNoSync, so the reply
// is taken on its read thread.
struct PathClient {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> replies, errors;
  TqelUDPCLient client;

  PathClient(const std::string& host, std::uint16_t port, std::uint32_t mtu = 1200,
             const std::string& verifyName = "") {
    const RsaChain& chain = RsaChain::Get();
    client.SetNotifyEvents(neNoSync);
    client.SetHost(host);
    client.SetPort(port);
    client.SetIPVersion(host.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
    client.SetDTLS(true);
    TqelUDPDTLSClient_Options options;
    options.CertFile = options.KeyFile = options.RootCertFile = chain.client;
    options.VerifyCertificate = true;
    options.CAFile = chain.root;
    options.VerifyName = verifyName;
    options.ConnectTimeout = 10000;
    options.MTU = mtu;
    client.SetDTLSOptions(options);
    client.OnUDPRead = [this](TObject*, TqelUDPSocket*, const TqelBytes& bytes) {
      std::lock_guard lock(mutex);
      replies.emplace_back(bytes.begin(), bytes.end());
      arrived.notify_all();
    };
    client.OnUDPException = [this](TObject*, TqelUDPSocket*, const Exception& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e.what());
    };
  }
  // Writes text (after the handshake) and waits, at most 15 s, for it to come back.
  bool Echoes(const std::string& text) {
    try {
      client.WriteData(text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "WriteData: " << e.what();
      return false;
    }
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 15s, [&] {
      for (const std::string& reply : replies)
        if (reply == text) return true;
      return false;
    });
  }
};

class DTLSPath : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::make_unique<FragmentDroppingPath>();
    if (!path_->Error().empty()) GTEST_SKIP() << path_->Error();
    RsaChain::Get();  // made before any timing starts
  }
  // Not one fragment on either side; then a datagram larger than the link shows that the path
  // does drop them, so the zero is no accident of the set-up.
  void ExpectNoFragmentDropped() {
    EXPECT_EQ(path_->DroppedFragments(FragmentDroppingPath::A), 0u);
    EXPECT_EQ(path_->DroppedFragments(FragmentDroppingPath::B), 0u);
    path_->SendOversizedDatagram(3000);
    EXPECT_GT(path_->DroppedFragments(FragmentDroppingPath::A), 0u);
  }
  std::unique_ptr<FragmentDroppingPath> path_;
};

TEST_F(DTLSPath, OurClientAndServerWithChainsEchoOverIPv4AndAnIPv6RouteOf1280) {
  path_->Enter(FragmentDroppingPath::A);
  PathEcho echo4("10.77.0.1");
  PathEcho echo6("fd77::1");
  ASSERT_TRUE(echo4.server.Active() && echo6.server.Active());
  path_->Enter(FragmentDroppingPath::B);
  for (const std::string host : {"10.77.0.1", "fd77::1"}) {
    SCOPED_TRACE(host);
    PathClient client(host, kPort);
    EXPECT_TRUE(client.Echoes("hello over " + host));
    std::lock_guard lock(client.mutex);
    EXPECT_TRUE(client.errors.empty()) << client.errors.front();
  }
  EXPECT_TRUE(echo4.Errors().empty()) << echo4.Errors().front();
  EXPECT_TRUE(echo6.Errors().empty()) << echo6.Errors().front();
  path_->Home();
  ExpectNoFragmentDropped();
}

// Real peers each way, with the same chains: GnuTLS's and OpenSSL's clients (OpenSSL's without
// -mtu: it asks its socket) to our echo, and our client to GnuTLS's echo server, which requires
// and verifies the client's chain.
TEST_F(DTLSPath, RealPeersEachWay) {
  const RsaChain& chain = RsaChain::Get();
  path_->Enter(FragmentDroppingPath::A);
  PathEcho echo("10.77.0.1");
  ASSERT_TRUE(echo.server.Active());
  path_->Home();
  const std::string where = "10.77.0.1:" + std::to_string(kPort);
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } clients[] = {
      {"gnutls-cli",
       {"gnutls-cli", "--udp", "--x509cafile", chain.root, "--x509certfile", chain.client, "--x509keyfile",
        chain.client, "-p", std::to_string(kPort), "10.77.0.1"}},
      {"openssl s_client",
       {"openssl", "s_client", "-dtls1_2", "-connect", where, "-CAfile", chain.root, "-verify_return_error",
        "-cert", chain.client, "-cert_chain", chain.client, "-key", chain.client, "-quiet", "-nocommands"}},
  };
  for (const auto& row : clients) {
    SCOPED_TRACE(row.name);
    test::ChildProcess client(path_->Command(FragmentDroppingPath::B, row.argv));
    const std::string line = std::string("from ") + row.name + "\n";
    client.WriteInput(line);
    EXPECT_TRUE(client.WaitForOutput(line, 20000)) << client.Output();
  }
  EXPECT_EQ(echo.reads.Size(), 2u);
  EXPECT_TRUE(echo.Errors().empty()) << echo.Errors().front();

  // It tells on standard error when it listens.
  test::ChildProcess server(path_->Command(
      FragmentDroppingPath::A,
      {"sh", "-c", "exec gnutls-serv --udp --echo -p 5600 --x509certfile " + chain.server + " --x509keyfile " +
                       chain.server + " --require-client-cert --verify-client-cert --x509cafile " + chain.root +
                       " 2>&1"}));
  // "UDP Echo Server listening on IPv4 0.0.0.0 port 5600...done": "done" once it is bound.
  ASSERT_TRUE(server.WaitForOutput("port 5600...done", 20000)) << server.Output();
  path_->Enter(FragmentDroppingPath::B);
  {
    PathClient client("10.77.0.1", 5600);
    EXPECT_TRUE(client.Echoes("from our client"));
  }
  path_->Home();
  ExpectNoFragmentDropped();
}

// Routes of 1,000 bytes between the sides, below the 1,400 both sides' options allow: the
// system knows the path is smaller, and the handshakes fit it instead.
TEST_F(DTLSPath, ARouteSmallerThanMTUIsWhatTheHandshakeFits) {
  ASSERT_TRUE(path_->Ip(FragmentDroppingPath::A, "route replace 10.77.0.0/24 dev vA mtu 1000"));
  ASSERT_TRUE(path_->Ip(FragmentDroppingPath::B, "route replace 10.77.0.0/24 dev vB mtu 1000"));
  path_->Enter(FragmentDroppingPath::A);
  PathEcho echo("10.77.0.1", 1400);
  ASSERT_TRUE(echo.server.Active());
  path_->Enter(FragmentDroppingPath::B);
  {
    PathClient client("10.77.0.1", kPort, 1400);
    EXPECT_TRUE(client.Echoes("through the narrow route"));
  }
  path_->Home();
  EXPECT_TRUE(echo.Errors().empty()) << echo.Errors().front();
  ExpectNoFragmentDropped();
}

// A router between the sides whose link towards B carries 1,000 bytes; each side knows only its
// own link. A handshake datagram that fits the sender's link but not the router's draws ICMP
// "fragmentation needed", from which the system learns the path, and the next resend fits it:
// on our server (its client behind the small link) and on our client (its server there), where
// the report fails nothing. (Datagrams the kernel split itself in the moment between the report
// and the resend may be dropped at B, as any lost datagram.)
TEST(DTLSRoutedPath, ALinkOnTheWaySmallerThanMTUIsLearntFromItsReports) {
  for (const bool serverBehindTheSmallLink : {false, true}) {
    SCOPED_TRACE(serverBehindTheSmallLink ? "our client learns" : "our server learns");
    FragmentDroppingPath path(FragmentDroppingPath::Routed{1000});
    if (!path.Error().empty()) GTEST_SKIP() << path.Error();
    const auto serverSide = serverBehindTheSmallLink ? FragmentDroppingPath::B : FragmentDroppingPath::A;
    const auto clientSide = serverBehindTheSmallLink ? FragmentDroppingPath::A : FragmentDroppingPath::B;
    path.Enter(serverSide);
    PathEcho echo(path.Address(serverSide));
    ASSERT_TRUE(echo.server.Active());
    path.Enter(clientSide);
    {
      PathClient client(path.Address(serverSide), kPort, 1200, "localhost");
      EXPECT_TRUE(client.Echoes("across the router"));
      std::lock_guard lock(client.mutex);
      EXPECT_TRUE(client.errors.empty()) << client.errors.front();
    }
    path.Home();
    EXPECT_TRUE(echo.Errors().empty()) << echo.Errors().front();
  }
}

}  // namespace
