// The UDP client through a real SOCKS5 server (danted on loopback): echoes with and without a
// user name and password, a refused password, the proxy going away and coming back, and the
// proxy types that cannot carry UDP, and DTLS through the proxy to the DTLS server component.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "DTLSTestSupport.h"
#include "DanteProxy.h"
#include "MainThreadQueue.h"
#include "Recorder.h"
#include "TestSupport.h"
#include "UdpEchoPeer.h"
#include "qelBase_Helpers.h"
#include "qelDTLS_PeerCertificate.h"
#include "qelP2P.h"

namespace qel {
namespace {

using test::DanteProxy;
using test::PumpUntil;
using test::UdpEchoPeer;
using namespace std::chrono_literals;

using test::Recorder;

TqelUDPProxy_Options Socks(TwsProxy type, std::uint16_t port, const std::string& user = "",
                           const std::string& password = "") {
  TqelUDPProxy_Options proxy;
  proxy.Enabled = true;
  proxy.ProxyType = type;
  proxy.Host = "127.0.0.1";
  proxy.Port = port;
  proxy.Username = user;
  proxy.Password = password;
  return proxy;
}

class ClientThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(DanteProxy::Program().empty()) << "danted is missing: run scripts/install-deps";
    client_.SetNotifyEvents(neAsynchronous);
    client_.SetHost("127.0.0.1");
    client_.SetPort(peer_.Port());
    recorder_.Attach(client_);
  }
  std::uint16_t ClientPort() { return static_cast<std::uint16_t>(client_.GetUDPSocket()->LocalPort()); }

  // Sends text and waits for its echo; checks that it went through the relay (the peer saw
  // another port than the client's) and that the event names the peer, not the proxy.
  void ExpectEcho(const std::string& text) {
    const std::size_t before = peer_.Count();
    const std::size_t readsBefore = recorder_.ReadCount();
    client_.WriteData(text);
    ASSERT_TRUE(peer_.WaitForCount(before + 1)) << recorder_.AllErrors();
    const test::Datagram got = peer_.Received()[before];
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), text);
    EXPECT_NE(got.fromPort, ClientPort()) << "the datagram did not go through the proxy";
    ASSERT_TRUE(PumpUntil([&] { return recorder_.ReadCount() > readsBefore; })) << recorder_.AllErrors();
    std::lock_guard lock(recorder_.mutex);
    const test::ReadRecord& seen = recorder_.reads[readsBefore];
    EXPECT_EQ(seen.text(), text);
    EXPECT_EQ(seen.ip, "127.0.0.1");
    EXPECT_EQ(seen.port, peer_.Port());
    EXPECT_EQ(seen.guid, EncodeBase64("127.0.0.1:" + std::to_string(peer_.Port()), false));
  }

  UdpEchoPeer peer_;
  Recorder recorder_;
  TqelUDPCLient client_;
};

TEST_F(ClientThroughProxy, EchoesComeBackFromTheRealPeer) {
  DanteProxy dante;
  ASSERT_TRUE(dante.Start()) << dante.Log();
  client_.SetProxy(Socks(pxySocks5, dante.Port()));
  ExpectEcho("first");
  ExpectEcho("second");
  EXPECT_EQ(recorder_.AllErrors(), "");
}

TEST_F(ClientThroughProxy, UserNameAndPasswordWorkAndAWrongPasswordIsReported) {
  ASSERT_FALSE(DanteProxy::AccountWrapper().empty()) << "libnss_wrapper is missing: run scripts/install-deps";
  const std::string user = "qelsocks" + std::to_string(::getpid());
  const std::string password = "Pw-" + std::to_string(::getpid()) + "-right";
  DanteProxy dante(/*usernameMethod=*/true);
  ASSERT_TRUE(dante.AddAccount(user, password));
  ASSERT_TRUE(dante.Start()) << dante.Log();

  const std::string logFile = ::testing::TempDir() + "socks-log-" + std::to_string(::getpid()) + ".txt";
  TqelUDPLogFile log;
  log.Enabled = true;
  log.FileName = logFile;
  client_.SetLogFile(log);

  client_.SetProxy(Socks(pxySocks5, dante.Port(), user, password));
  ExpectEcho("with credentials");

  const std::string wrong = "Pw-wrong-" + std::to_string(::getpid());
  client_.SetProxy(Socks(pxySocks5, dante.Port(), user, wrong));
  const std::size_t before = peer_.Count();
  client_.WriteData("refused");
  ASSERT_TRUE(PumpUntil([&] { return recorder_.HasError("authentication failed"); }))
      << recorder_.AllErrors();
  EXPECT_EQ(peer_.Count(), before);

  // Neither the messages nor the traffic log carry the credentials.
  std::ifstream in(logFile);
  std::stringstream logged;
  logged << in.rdbuf();
  for (const std::string& text : {recorder_.AllErrors(), logged.str()}) {
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find(wrong), std::string::npos);
    EXPECT_EQ(text.find(user), std::string::npos);
  }
  std::remove(logFile.c_str());
}

TEST_F(ClientThroughProxy, TrafficResumesOnceAStoppedProxyIsBack) {
  DanteProxy dante;
  ASSERT_TRUE(dante.Start()) << dante.Log();
  client_.SetProxy(Socks(pxySocks5, dante.Port()));
  ExpectEcho("before");

  dante.Stop();
  ASSERT_TRUE(PumpUntil([&] { return recorder_.HasError("the proxy closed the UDP association"); }))
      << recorder_.AllErrors();
  const auto start = std::chrono::steady_clock::now();
  client_.WriteData("lost");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(PumpUntil([&] { return recorder_.HasError("cannot connect"); })) << recorder_.AllErrors();

  ASSERT_TRUE(dante.Start()) << dante.Log();
  ExpectEcho("after");
}

// DTLS runs over the relay as it does without it: the handshake, the message and its echo pass
// the proxy, and the session and the events belong to the real server's address.
TEST_F(ClientThroughProxy, DTLSThroughTheProxyWorksAsWithoutIt) {
  const auto& certs = test::CertificateFolder::Get();
  DanteProxy dante;
  ASSERT_TRUE(dante.Start()) << dante.Log();
  test::DTLSEchoServer server;
  ASSERT_TRUE(server.server.Active());
  client_.SetPort(server.Port());
  client_.SetProxy(Socks(pxySocks5, dante.Port()));
  client_.SetDTLS(true);
  TqelUDPDTLSClient_Options options;
  options.CertFile = certs.client;
  options.KeyFile = certs.client;
  options.VerifyCertificate = true;
  options.ConnectTimeout = 10000;
  client_.SetDTLSOptions(options);
  std::atomic<int> serverCertificates{0};
  client_.OnDTLSVerifyPeer = [&](TObject*, TIdX509* cert, bool ok, int depth, int) {
    const bool accepted = AcceptPeerCertificate(cert, ok, depth, certs.server);
    if (depth == 0 && accepted) ++serverCertificates;
    return accepted;
  };

  int afterFirst = -1;
  for (const std::string text : {"first over DTLS", "second over DTLS"}) {
    SCOPED_TRACE(text);
    const std::size_t before = recorder_.ReadCount();
    client_.WriteData(text);
    ASSERT_TRUE(PumpUntil([&] { return recorder_.ReadCount() > before; })) << recorder_.AllErrors();
    EXPECT_EQ(server.reads.Items().back(), TqelBytes(text.begin(), text.end()));
    EXPECT_NE(server.lastPeerPort.load(), ClientPort()) << "the datagram did not go through the proxy";
    std::lock_guard lock(recorder_.mutex);
    const test::ReadRecord& seen = recorder_.reads[before];
    EXPECT_EQ(seen.text(), text);
    EXPECT_EQ(seen.ip, "127.0.0.1");
    EXPECT_EQ(seen.port, server.Port());
    EXPECT_EQ(seen.guid, EncodeBase64("127.0.0.1:" + std::to_string(server.Port()), false));
    if (afterFirst < 0) afterFirst = serverCertificates.load();
  }
  EXPECT_GE(afterFirst, 1);
  EXPECT_EQ(serverCertificates.load(), afterFirst);  // one handshake for both messages
  EXPECT_EQ(recorder_.AllErrors(), "");
  EXPECT_EQ(server.errors, 0);
}

TEST_F(ClientThroughProxy, Socks4IsRefusedAndHttpSendsDirectly) {
  for (const TwsProxy type : {pxySocks4, pxySocks4A}) {
    client_.SetProxy(Socks(type, 1080));
    client_.WriteData("never sent");
  }
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(recorder_.mutex);
    return recorder_.errors.size() >= 2;
  }));
  EXPECT_EQ(recorder_.ErrorMessages(), (std::vector<std::string>(2, "SOCKS4 proxies cannot carry UDP datagrams; use SOCKS5")));
  // HTTP cannot relay datagrams either, so they go straight to the peer; the peer's first
  // datagram being this one shows the refused ones never left.
  client_.SetProxy(Socks(pxyHTTP, 1080));
  client_.WriteData("direct");
  ASSERT_TRUE(peer_.WaitForCount(1));
  const test::Datagram got = peer_.Received()[0];
  EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), "direct");
  EXPECT_EQ(got.fromPort, ClientPort());
}

}  // namespace
}  // namespace qel
