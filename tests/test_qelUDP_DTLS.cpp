// DTLS in the UDP client and server components over loopback: the encrypted round trip, errors
// that reach the writer, sessions and engines dropped and remade, failed server starts, and
// destruction during a handshake. The real peers are in test_DTLS_interop.cpp.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "StressRuns.h"
#include "MainThreadQueue.h"
#include "TestSupport.h"
#include "PlainUdpPeer.h"
#include "UdpEchoPeer.h"
#include "qelDTLS_PeerCertificate.h"
#include "qelSSL_DTLS.h"
#include "qelP2P.h"

namespace qel {
namespace {

using test::BytesLog;
using test::CertificateFolder;
using test::PumpUntil;
using ClientProbe = test::DTLSClientProbe;
using EchoServer = test::DTLSEchoServer;
using test::UdpEchoPeer;
using namespace std::chrono_literals;

const std::string kMessage = "Hello from Velmoras!!!";
const std::string kTimeout = "DTLS_error: Connection timeout.";

using test::Bytes;
using test::Text;

bool Contains(const TqelBytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

using test::CertificateDER;

// A file of text that is no PEM at all.
std::string NotPemFile() {
  const std::string path = CertificateFolder::Get().dir + "/not-pem.txt";
  FILE* file = std::fopen(path.c_str(), "w");
  if (file != nullptr) {
    std::fputs("this is not a certificate\n-----BEGIN nothing\n", file);
    std::fclose(file);
  }
  return path;
}

// Writes kMessage and waits for its echo; true when it came back.
bool RoundTrip(TqelUDPCLient& client, ClientProbe& probe) {
  const std::size_t before = probe.reads.Size();
  client.WriteData(kMessage);
  return PumpUntil([&] { return probe.reads.Size() > before; }) &&
         Text(probe.reads.Items().back()) == kMessage;
}

// Forwards datagrams between one client and a server on loopback and records every payload.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t serverPort) : serverPort_(serverPort) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = test::LoopbackV4(0);
    socklen_t length = sizeof local;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
      throw std::runtime_error("cannot open the relay socket");
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t Port() const { return port_; }
  std::vector<TqelBytes> Seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Run() {
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in client{};
    bool knowClient = false;
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (poll(&wait, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(buffer.begin(), buffer.begin() + n);
      }
      sockaddr_in to;
      if (ntohs(from.sin_port) == serverPort_) {
        if (!knowClient) continue;
        to = client;
      } else {
        client = from;
        knowClient = true;
        to = test::LoopbackV4(serverPort_);
      }
      sendto(fd_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  const std::uint16_t serverPort_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<TqelBytes> seen_;
  std::thread thread_;
};

TEST(UDPDTLS, MessageAndEchoTravelEncryptedAndOnlyPlaintextIsDelivered) {
  const auto& certs = CertificateFolder::Get();
  EchoServer echo;
  ASSERT_TRUE(echo.server.Active());
  RecordingRelay relay(echo.Port());
  TqelUDPCLient client;
  ClientProbe probe;
  probe.Attach(client, relay.Port(), certs.server, certs.server);

  ASSERT_TRUE(RoundTrip(client, probe));
  // Handshake datagrams came before the data on both sides: none of them was delivered.
  EXPECT_EQ(probe.reads.Size(), 1u);
  ASSERT_EQ(echo.reads.Size(), 1u);
  EXPECT_EQ(Text(echo.reads.Items()[0]), kMessage);
  const auto seen = relay.Seen();
  EXPECT_GE(seen.size(), 6u);  // a handshake with a cookie round, the message and its echo
  for (const TqelBytes& datagram : seen) EXPECT_FALSE(Contains(datagram, kMessage));
  EXPECT_GE(probe.Verified(), 1u);
  EXPECT_FALSE(probe.verifiedOnMainThread);  // called directly on the read thread
  EXPECT_TRUE(probe.Errors().empty());
  EXPECT_EQ(echo.errors, 0);
}

TEST(UDPDTLS, ClientErrorsReachTheWriter) {
  const auto& certs = CertificateFolder::Get();
  EchoServer otherCertificate(certs.client);
  UdpEchoPeer silent(/*echo=*/false);
  struct Case {
    const char* name;
    std::uint16_t port;
    TwsOpenSSLAPI api;
    bool throughSocketObject;
    std::string message;
  } cases[] = {
      {"old OpenSSL API", silent.Port(), oslAPI_1_0, true,
       "DTLS_error: DTLS not supported, select a new OpenSSL API Version."},
      {"silent peer", silent.Port(), oslAPI_1_1, false, kTimeout},
      {"server certificate refused", otherCertificate.Port(), oslAPI_1_1, true,
       "DTLS_error: Handshake failed: the certificate at depth 0 was refused (self-signed "
       "certificate)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqelUDPCLient client;
    ClientProbe probe;
    probe.Attach(client, c.port, certs.server, certs.server, /*connectTimeout=*/300);
    TqelUDPDTLSClient_Options options = client.DTLSOptions();
    options.OpenSSL_Options().APIVersion = c.api;
    client.SetDTLSOptions(options);
    const auto start = std::chrono::steady_clock::now();
    try {
      if (c.throughSocketObject)
        client.GetUDPSocket()->WriteData(Bytes(kMessage));
      else
        client.WriteData(kMessage);
      ADD_FAILURE() << "WriteData returned";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (c.message == kTimeout) {
      EXPECT_GE(waited, 250ms);
      EXPECT_LT(waited, 10s);
    }
    EXPECT_TRUE(probe.Errors().empty());  // raised to the writer, not reported
  }
  EXPECT_EQ(otherCertificate.reads.Size(), 0u);
}

TEST(UDPDTLS, SessionsSurviveDTLSOffAndAreRemadeAfterClearDTLS) {
  const auto& certs = CertificateFolder::Get();
  EchoServer echo;
  RecordingRelay relay(echo.Port());
  TqelUDPCLient client;
  ClientProbe probe;
  probe.Attach(client, relay.Port(), certs.server, certs.server);

  ASSERT_TRUE(RoundTrip(client, probe));
  const std::size_t oneHandshake = probe.Verified();
  ASSERT_TRUE(RoundTrip(client, probe));
  EXPECT_EQ(probe.Verified(), oneHandshake);

  // Off: plain on the wire and no engine link; on again: the same session, no new handshake.
  client.SetDTLS(false);
  client.WriteData(std::string("in plain"));
  EXPECT_EQ(client.GetUDPSocket()->ClearDTLS(), false);
  ASSERT_TRUE(PumpUntil([&] {
    for (const TqelBytes& d : relay.Seen())
      if (Text(d) == "in plain") return true;
    return false;
  }));
  client.SetDTLS(true);
  ASSERT_TRUE(RoundTrip(client, probe));
  EXPECT_EQ(probe.Verified(), oneHandshake);

  // The socket object's ClearDTLS drops the session of the reply's sender; the component's
  // drops the engine. Either way the next handshake is a full one (nothing is resumed); it comes
  // from the same address and port, and the server swaps its finished session for that peer by
  // itself.
  for (const bool throughSocketObject : {true, false}) {
    SCOPED_TRACE(throughSocketObject ? "socket object" : "component");
    const std::size_t before = probe.Verified();
    if (throughSocketObject)
      EXPECT_TRUE(client.GetUDPSocket()->ClearDTLS());
    else
      client.ClearDTLS();
    ASSERT_TRUE(RoundTrip(client, probe));
    EXPECT_GT(probe.Verified(), before);
  }
  EXPECT_TRUE(probe.Errors().empty());
  EXPECT_EQ(echo.errors, 0);
}

TEST(UDPDTLS, ServerTakesNewOptionsOnlyWithANewEngineAfterAStop) {
  const auto& certs = CertificateFolder::Get();
  EchoServer echo;
  auto certificateSeenByANewClient = [&] {
    TqelUDPCLient client;
    ClientProbe probe;
    // Both certificates are accepted; the test looks at which one the server offers.
    probe.Attach(client, echo.Port(), certs.client, certs.client);
    client.OnDTLSVerifyPeer = [&](TObject*, TIdX509* cert, bool, int depth, int) {
      if (depth == 0) {
        std::lock_guard lock(probe.mutex);
        probe.verified.push_back(cert->DER());
      }
      return true;
    };
    EXPECT_TRUE(RoundTrip(client, probe));
    std::lock_guard lock(probe.mutex);
    return probe.verified.empty() ? TqelBytes() : probe.verified.back();
  };
  EXPECT_EQ(certificateSeenByANewClient(), CertificateDER(certs.server));
  echo.server.SetDTLSOptions(test::DTLSServerOptions(certs.client));
  EXPECT_EQ(certificateSeenByANewClient(), CertificateDER(certs.server));  // same context
  echo.server.SetActive(false);
  echo.server.SetActive(true);
  ASSERT_TRUE(echo.server.Active());
  EXPECT_EQ(certificateSeenByANewClient(), CertificateDER(certs.client));
  EXPECT_EQ(echo.errors, 0);
}

TEST(UDPDTLS, ServerStartFailsWhenTheEngineCannotBePrepared) {
  const auto& certs = CertificateFolder::Get();
  struct Case {
    const char* name;
    std::string pem;
    TwsOpenSSLAPI api;
    std::string message;
    std::string key = "";  // the key file when it differs from pem
  } cases[] = {
      {"missing certificate", certs.dir + "/missing.pem", oslAPI_1_1, "DTLS_error: Certificate not found!"},
      {"old OpenSSL API", certs.server, oslAPI_1_0,
       "DTLS_error: DTLS not supported, select a new OpenSSL API Version."},
      {"certificate not PEM", NotPemFile(), oslAPI_1_1, "DTLS_error: Certificate not found!"},
      {"certificate unreadable (a folder)", certs.dir, oslAPI_1_1, "DTLS_error: Certificate not found!"},
      {"key not PEM", certs.server, oslAPI_1_1, "DTLS_error: Private Key not found!", NotPemFile()},
      {"key unreadable (a folder)", certs.server, oslAPI_1_1, "DTLS_error: Private Key not found!",
       certs.dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqelUDPServer server;
    server.SetHost("127.0.0.1");
    server.SetPort(0);
    server.SetDTLS(true);
    TqelUDPDTLS_Options options = test::DTLSServerOptions(c.pem);
    if (!c.key.empty()) options.KeyFile = c.key;
    options.OpenSSL_Options().APIVersion = c.api;
    server.SetDTLSOptions(options);
    std::vector<std::pair<std::string, bool>> errors;  // message, with a socket object
    std::atomic<int> startups{0};
    server.OnUDPException = [&](TObject*, TqelUDPSocket* socket, const Exception& e) {
      errors.emplace_back(e.Message(), socket != nullptr);
    };
    server.OnStartup = [&](TObject*) { ++startups; };
    server.SetActive(true);  // the failure is reported at once, on this thread
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(startups, 0);
    ASSERT_EQ(errors.size(), 1u);
    // The specified text first, then the file it is about (the engine's tests check the rest).
    EXPECT_EQ(errors[0].first.rfind(c.message, 0), 0u) << errors[0].first;
    if (c.api == oslAPI_1_1) {
      EXPECT_NE(errors[0].first.find("'" + (c.key.empty() ? c.pem : c.key) + "'"), std::string::npos)
          << errors[0].first;
    }
    EXPECT_FALSE(errors[0].second);
    // Put right, the same server starts and serves.
    server.SetDTLSOptions(test::DTLSServerOptions(certs.server));
    server.OnUDPRead = [](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    TqelUDPCLient client;
    ClientProbe probe;
    probe.Attach(client, server.Bindings().Items(0)->Port(), certs.client, certs.server);
    EXPECT_TRUE(RoundTrip(client, probe));
  }
}

// A handshake held open by a verify handler that waits until its component is being destroyed,
// on the component's own handshake thread; the destruction must not wait forever, crash or race.
TEST(UDPDTLS, DestroyingAComponentDuringAHandshakeIsClean) {
  const auto& certs = CertificateFolder::Get();
  for (const bool blockServer : {true, false}) {
    SCOPED_TRACE(blockServer ? "server destroyed" : "client destroyed");
    auto echo = std::make_unique<EchoServer>();
    RecordingRelay relay(echo->Port());
    auto client = std::make_unique<TqelUDPCLient>();
    ClientProbe probe;
    probe.Attach(*client, relay.Port(), certs.server, certs.server, /*connectTimeout=*/300);
    std::atomic<bool> entered{false};
    TComponent* blocked = blockServer ? static_cast<TComponent*>(&echo->server) : client.get();
    auto holdUntilDestroyed = [&entered, blocked](TObject*, TIdX509*, bool, int, int) {
      entered = true;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!blocked->HasState(TComponentStateFlag::csDestroying) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      return true;
    };
    if (blockServer) {
      TqelUDPDTLS_Options options = test::DTLSServerOptions(certs.server);
      options.VerifyCertificate = true;  // asks for the client's certificate
      echo->server.SetDTLSOptions(options);
      echo->server.ClearDTLS();  // take the options now
      echo->server.OnDTLSVerifyPeer = holdUntilDestroyed;
    } else {
      // The writer only sends the ClientHello and waits: the held step runs on the read thread.
      client->OnDTLSVerifyPeer = holdUntilDestroyed;
    }
    EXPECT_THROW(client->WriteData(kMessage), Exception);  // the handshake is held: time-out
    // On a loaded machine the handshake may reach the held step only after the write gave up.
    ASSERT_TRUE(PumpUntil([&] { return entered.load(); }));
    if (blockServer) {
      echo.reset();
      client.reset();
    } else {
      client.reset();
      echo.reset();
    }
  }
}

// One real ClientHello for a server at port, made by a client engine over memory.
TqelBytes ClientHelloFor(std::uint16_t port) {
  TqelDTLS_Component maker;
  maker.DTLSOptions().CertFile = CertificateFolder::Get().client;
  maker.DTLSOptions().KeyFile = CertificateFolder::Get().client;
  maker.DTLSOptions().Mode = dtlsmClient;
  TqelBytes hello;
  maker.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& bytes, const void*) {
    if (hello.empty()) hello = bytes;
  };
  maker.Connect("127.0.0.1", port);
  return hello;
}

// A server that restarts loses its sessions without the client hearing of it. After a quiet
// period the client handshakes anew before writing, so the write after the restart is echoed.
TEST(UDPDTLS, AfterAQuietPeriodTheClientHandshakesAnewAndARestartedServerAnswers) {
  const auto& certs = CertificateFolder::Get();
  EchoServer echo;
  const std::uint16_t port = echo.Port();
  TqelUDPCLient client;
  ClientProbe probe;
  probe.Attach(client, port, certs.server, certs.server);
  TqelUDPDTLSClient_Options options = client.DTLSOptions();
  options.AutoHandshakeTimeout = 200;
  client.SetDTLSOptions(options);
  ASSERT_TRUE(RoundTrip(client, probe));
  echo.server.SetActive(false);
  echo.server.SetPort(port);
  echo.server.SetActive(true);
  ASSERT_TRUE(echo.server.Active());
  // The rule itself is about time: let the quiet period pass.
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(RoundTrip(client, probe));
  EXPECT_TRUE(probe.Errors().empty()) << ::testing::PrintToString(probe.Errors());
}

// Datagrams from anyone but the peers a DTLS client writes to never reach its engine: no
// session and no ClientHello for them.
TEST(UDPDTLS, StraysGetNothingFromADTLSClient) {
  const auto& certs = CertificateFolder::Get();
  EchoServer echo;
  TqelUDPCLient client;
  ClientProbe probe;
  probe.Attach(client, echo.Port(), certs.server, certs.server);
  ASSERT_TRUE(RoundTrip(client, probe));
  const std::uint16_t clientPort = client.GetUDPSocket()->LocalPort();
  std::vector<std::unique_ptr<test::PlainUdpPeer>> strays;
  for (int i = 0; i < 20; ++i) {
    strays.push_back(std::make_unique<test::PlainUdpPeer>());
    ASSERT_TRUE(strays.back()->Bound());
    strays.back()->SendTo(clientPort, ClientHelloFor(clientPort));
    strays.back()->SendTo(clientPort, Bytes("noise"));
  }
  // The read thread takes datagrams in order: once this echo is back, the strays were handled.
  ASSERT_TRUE(RoundTrip(client, probe));
  EXPECT_EQ(client.GetUDPSocket()->DTLSLink()->Connections().Count(), 1);
  for (auto& stray : strays) {
    TqelBytes got;
    std::uint16_t from = 0;
    EXPECT_FALSE(stray->Receive(got, from, 0));
  }
  EXPECT_EQ(probe.reads.Size(), 2u);
}

// Broken and hostile datagrams, each from its own source: the oversized one is reported through
// OnUDPException, the others are dropped in the engine without a read; after each, a real client
// still gets its echo.
TEST(UDPServerDTLS, BrokenDatagramsAreDroppedOrReportedAndServingGoesOn) {
  const auto& certs = CertificateFolder::Get();
  EchoServer echo;
  std::mutex mutex;
  std::vector<std::string> errors;
  echo.server.OnUDPException = [&](TObject*, TqelUDPSocket*, const Exception& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e.Message());
  };
  auto errorCount = [&] {
    std::lock_guard lock(mutex);
    return errors.size();
  };
  TqelUDPCLient client;
  ClientProbe probe;
  probe.Attach(client, echo.Port(), certs.client, certs.server);
  ASSERT_TRUE(RoundTrip(client, probe));

  const TqelBytes hello = ClientHelloFor(echo.Port());
  ASSERT_GT(hello.size(), 60u);
  TqelBytes garbage(300);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);
  TqelBytes lengthTooLong = hello;
  lengthTooLong[11] = 0xFF;  // record length far beyond the datagram
  lengthTooLong[12] = 0xFF;
  TqelBytes dataBeforeHandshake = {23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 5, 0, 20};
  dataBeforeHandshake.resize(dataBeforeHandshake.size() + 20, 0x42);
  struct Case {
    const char* name;
    TqelBytes datagram;
    bool reported;
  } cases[] = {
      {"over 8192 bytes", TqelBytes(9000, 0x16), true},
      {"empty", {}, false},
      {"garbage", garbage, false},
      {"truncated ClientHello", TqelBytes(hello.begin(), hello.begin() + 30), false},
      {"record length beyond the datagram", lengthTooLong, false},
      {"application data before any handshake", dataBeforeHandshake, false},
      {"ClientHello from a peer that then vanishes", hello, false},
  };
  std::size_t reads = echo.reads.Size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t errorsBefore = errorCount();
    {
      test::PlainUdpPeer hostile;
      ASSERT_TRUE(hostile.SendTo(echo.Port(), c.datagram));
    }
    // Datagrams reach the listener in order: the round trip comes after the broken one.
    EXPECT_TRUE(RoundTrip(client, probe));
    EXPECT_EQ(echo.reads.Size(), ++reads);  // only the client's message was delivered
    if (c.reported) {
      ASSERT_TRUE(PumpUntil([&] { return errorCount() == errorsBefore + 1; }));
      std::lock_guard lock(mutex);
      EXPECT_EQ(errors.back().rfind("Socket Error # " + std::to_string(EMSGSIZE), 0), 0u) << errors.back();
    } else {
      EXPECT_EQ(errorCount(), errorsBefore);
    }
  }
}

// ClientHellos from many source ports, a real client started halfway through. Sources that
// never return their cookie (as from forged addresses) leave no session behind; sources that do
// leave unfinished handshakes, which stay at the limit. The limit is half the flood: the real
// client's session could only be dropped if the whole second half of the flood returned its
// cookies within the client's last round trip.
TEST(UDPServerDTLS, HandshakeFloodsKeepNoStateOrStayAtThePendingLimitAndAClientIsServed) {
  constexpr std::size_t kLimit = 150;
  for (const bool returnCookies : {false, true}) {
    SCOPED_TRACE(returnCookies ? "sources return their cookies" : "hellos only");
    test::FloodSettings settings;
    settings.sources = 2 * kLimit;
    settings.maxPendingHandshakes = static_cast<std::int32_t>(kLimit);
    settings.returnCookies = returnCookies;
    settings.certificate = CertificateFolder::Get().server;
    const test::FloodResult result = test::RunHandshakeFlood(settings);
    EXPECT_TRUE(result.legitimateServed) << result.legitimateError;
    EXPECT_EQ(result.sent, settings.sources);
    EXPECT_EQ(result.answered, result.sent);
    if (!returnCookies) {
      EXPECT_EQ(result.continued, 0u);
      EXPECT_LE(result.maxPending, 1u);  // the real client's, while its handshake ran
      EXPECT_EQ(result.sessionsAfter, 2u);  // the real clients'
      continue;
    }
    EXPECT_EQ(result.continued, result.sent);
    EXPECT_EQ(result.maxPending, kLimit);  // reached, never passed
    // One less when the real client's handshake finished after the last source.
    EXPECT_GE(result.pendingAfter, kLimit - 1);
    EXPECT_LE(result.pendingAfter, kLimit);
    EXPECT_EQ(result.sessionsAfter, result.pendingAfter + 2);
  }
}


// A server listening on two ports of one address answers each DTLS client through the binding
// its session lives on, whether the handler replies through its socket object or writes to the
// peer without naming a source (which picks the first binding); for IPv4 and IPv6 peers.
TEST(UDPServerDTLS, EachOfTwoBindingsOfOneFamilyAnswersItsOwnClient) {
  const auto& certs = CertificateFolder::Get();
  struct Case {
    const char* address;
    bool throughServer;  // the handler writes with the server's WriteData, not the socket object
  };
  for (const Case c : {Case{"127.0.0.1", false}, Case{"127.0.0.1", true}, Case{"::1", false}, Case{"::1", true}}) {
    SCOPED_TRACE(std::string(c.address) + (c.throughServer ? " through the server" : " through the socket"));
    std::atomic<int> errors{0};
    TqelUDPServer server;
    server.SetDTLS(true);
    server.SetDTLSOptions(test::DTLSServerOptions(certs.server));
    server.OnUDPRead = [&](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
      if (c.throughServer)
        server.WriteData(socket->IP(), static_cast<std::uint16_t>(socket->Port()), bytes);
      else
        socket->WriteData(bytes);
    };
    server.OnUDPException = [&](TObject*, TqelUDPSocket*, const Exception&) { ++errors; };
    server.AddBinding(c.address, 0, "first");
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    // Added once the first holds its own port, so it is a second binding.
    const SocketBindingPtr second = server.AddBinding(c.address, 0, "second");
    ASSERT_EQ(server.Bindings().Count(), 2);
    const std::uint16_t ports[] = {server.Bindings().Items(0)->Port(), second->Port()};
    ASSERT_NE(ports[0], ports[1]);
    for (const std::uint16_t port : ports) {
      SCOPED_TRACE("binding port " + std::to_string(port));
      TqelUDPCLient client;
      client.SetHost(c.address);
      client.SetIPVersion(std::string(c.address) == "::1" ? Id_IPv6 : Id_IPv4);
      ClientProbe probe;
      probe.Attach(client, port, certs.server, certs.server);
      EXPECT_TRUE(RoundTrip(client, probe));
      EXPECT_TRUE(probe.Errors().empty());
    }
    EXPECT_EQ(errors, 0);
    server.SetActive(false);
  }
}

// Four listeners on the port, each datagram handed to one of them at random: the handshake's
// flights and the echoes reach different listeners, and every one finds the peer's session.
TEST(UDPServerDTLS, APeersSessionIsFoundWhicheverListenerItsDatagramsReach) {
  const auto& certs = CertificateFolder::Get();
  std::mutex mutex;
  std::set<std::thread::id> threads;  // the listeners that handed on plaintext
  EchoServer echo(test::DTLSServerOptions(certs.server), 0, 4);
  ASSERT_TRUE(echo.server.Active());
  echo.server.OnUDPRead = [&](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    socket->WriteData(bytes);
  };
  ASSERT_EQ(test::OwnUdpSocketsOn(echo.Port()).size(), 4u);
  ASSERT_TRUE(test::SpreadDatagramsAtRandom(echo.Port(), 4));
  TqelUDPCLient client;
  ClientProbe probe;
  probe.Attach(client, echo.Port(), certs.server, certs.server);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(RoundTrip(client, probe)) << "round trip " << i;
  EXPECT_EQ(echo.server.DTLSSessionCount(), 1u);
  EXPECT_TRUE(probe.Errors().empty());
  EXPECT_EQ(echo.errors, 0);
  std::lock_guard lock(mutex);
  EXPECT_GT(threads.size(), 1u);
}

// A peer gone silent halfway through its handshake, with a writer waiting for it all along,
// and a write to an address with no session (which fails at once), hold up no other peer's
// echo. Before, the waiting writer held the lock every reply takes for its whole wait (the
// engine's connect timeout, 1 s): the bound below is a deadlock guard under that.
TEST(UDPServerDTLS, WritesToAHalfOpenAndAnUnknownPeerHoldUpNoOtherPeer) {
  const auto& certs = CertificateFolder::Get();
  EchoServer echo;
  ASSERT_TRUE(echo.server.Active());
  test::PlainUdpPeer silent;
  test::BareDTLSClient bare;
  TqelBytes reply;
  std::uint16_t from = 0;
  ASSERT_TRUE(silent.SendTo(echo.Port(), bare.Step()));
  ASSERT_TRUE(silent.Receive(reply, from));  // the cookie
  ASSERT_TRUE(silent.SendTo(echo.Port(), bare.Feed(reply)));
  ASSERT_TRUE(silent.Receive(reply, from));  // the server's flight: it holds the session now
  ASSERT_TRUE(PumpUntil([&] { return echo.server.DTLSPendingHandshakeCount() == 1; }));

  std::mutex mutex;
  std::vector<std::string> outcomes;  // of the writes to the silent peer
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      std::string outcome = "written";
      try {
        echo.server.WriteData("127.0.0.1", silent.Port(), "to the silent one");
      } catch (const std::exception& e) {
        outcome = e.what();
      }
      std::lock_guard lock(mutex);
      outcomes.push_back(outcome);
    }
  });
  test::PlainUdpPeer unknown;
  try {
    echo.server.WriteData("127.0.0.1", unknown.Port(), "to nobody");
    ADD_FAILURE() << "a write to a peer without a session succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "DTLS_error: No DTLS session with 127.0.0.1:" + std::to_string(unknown.Port()) +
                               ": a server writes only to a peer that has handshaken with it.");
    EXPECT_EQ(e.Code(), Errc::NoSession);
  }

  TqelUDPCLient client;
  ClientProbe probe;
  probe.Attach(client, echo.Port(), certs.server, certs.server);
  ASSERT_TRUE(RoundTrip(client, probe));  // the handshake
  std::chrono::steady_clock::duration worst{};
  const auto until = std::chrono::steady_clock::now() + 1500ms;  // past one whole wait
  while (std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RoundTrip(client, probe));
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
  }
  done = true;
  writer.join();
  EXPECT_LT(worst, 750ms);
  std::lock_guard lock(mutex);
  ASSERT_FALSE(outcomes.empty());
  for (const std::string& outcome : outcomes) EXPECT_EQ(outcome, kTimeout);
}

// Sees the route of every record the engine hands out.
class RouteWatchingServer : public TqelUDPServer {
 public:
  ~RouteWatchingServer() override { ShutdownForDestruction(); }
  std::atomic<int> writesWithBindingGone{0};

 protected:
  void OnDTLSHandlerWrite(TObject* Sender, const SocketAddress& aPeer, const TqelBytes& aBytes,
                          const TqelDTLSRoute& aRoute) override {
    if (aRoute.NamesBinding() && aRoute.Binding.expired()) ++writesWithBindingGone;
    TqelUDPServer::OnDTLSHandlerWrite(Sender, aPeer, aBytes, aRoute);
  }
};

// A handshake whose client went quiet after the server's flight has a resend due. Removing the
// binding it lives on leaves that resend a route whose binding is gone: it sends nothing and
// touches nothing freed (the sanitizer build would catch it), and the other binding serves on.
TEST(UDPServerDTLS, AResendDueOnARemovedBindingFindsItGone) {
  const auto& certs = CertificateFolder::Get();
  RouteWatchingServer server;
  server.SetDTLS(true);
  server.SetDTLSOptions(test::DTLSServerOptions(certs.server));
  server.OnUDPRead = [](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
  server.AddBinding("127.0.0.1", 0, "kept");
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const std::uint16_t removedPort = server.AddBinding("127.0.0.1", 0, "removed")->Port();

  // A bare client gets through the cookie round; the server's flight then waits for its answer.
  test::BareDTLSClient bare;
  test::PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(removedPort, bare.Step()));
  TqelBytes datagram;
  std::uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(datagram, from));
  ASSERT_FALSE(test::VerifyRequestCookie(datagram).empty());
  ASSERT_TRUE(peer.SendTo(removedPort, bare.Feed(datagram)));
  ASSERT_TRUE(peer.Receive(datagram, from));
  EXPECT_EQ(from, removedPort);
  ASSERT_EQ(server.DTLSPendingHandshakeCount(), 1u);

  ASSERT_TRUE(server.RemoveBinding("127.0.0.1", removedPort));
  EXPECT_TRUE(PumpUntil([&] { return server.writesWithBindingGone.load() > 0; }));

  TqelUDPCLient client;
  ClientProbe probe;
  probe.Attach(client, server.Bindings().Items(0)->Port(), certs.server, certs.server);
  EXPECT_TRUE(RoundTrip(client, probe));
}

}  // namespace
}  // namespace qel
