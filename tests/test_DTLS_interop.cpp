// DTLS against real peers over loopback UDP: the engine as a client of `openssl s_server -dtls`
// and as a server for `openssl s_client -dtls`; the client component against the echo servers of
// openssl and socat, and the server component echoing to their clients; who trusts whom, with
// the clients and servers of OpenSSL and GnuTLS; our client resuming its session with their
// servers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "DTLSTestSupport.h"
#include "LossyRelay.h"
#include "TestSupport.h"
#include "qelP2P.h"
#include "qelSSL_DTLS.h"

using namespace qel;
using namespace std::chrono_literals;
using qel::test::BytesLog;
using qel::test::CertificateFolder;
using qel::test::ChildProcess;
using qel::test::PumpUntil;

namespace {

using qel::test::Bytes;
using qel::test::Text;

// A UDP socket on 127.0.0.1 (ephemeral port) that drives an engine: received datagrams go to
// engine.Read, the engine's OnWrite goes out through the socket.
class UdpHarness {
 public:
  // Finishes the port and OnWrite before the thread starts, since the first datagram read may make
  // the engine answer through OnWrite at once. Binding to port 0 takes a free port, and
  // getsockname overwrites local with the real one.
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
    engine_.OnWrite = [this](TObject*, const std::string& ip, std::uint16_t port, const TqelBytes& b, const void*) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
      sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    reader_ = std::thread([this] { Run(); });
  }
  // The thread is joined before the socket is closed, so it never polls a descriptor that is gone.
  // The engine is held by reference and must outlive the harness; the tests declare it first.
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
      // The short time-out is what lets the thread notice stop_: nothing else wakes it, so the
      // destructor waits about 10 ms on a quiet socket.
      if (poll(&p, 1, 10) <= 0) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) continue;
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      try {
        // The sender's address goes along with the bytes because one socket may serve several
        // peers, and the engine is told which one each datagram came from.
        engine_.Read(ip, ntohs(from.sin_port), TqelBytes(buffer.begin(), buffer.begin() + got));
      } catch (...) {
        // An exception leaving a thread function would end the whole program, so it is counted
        // here and the test checks ReadErrors on its own thread.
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

}  // namespace

// The engine has no socket of its own here: its first Write names the server's address, and the
// harness carries the handshake and the data in both directions.
TEST(DTLSInterop, EngineAsClientOfOpenSSLServer) {
  const auto& certs = CertificateFolder::Get();
  const auto serverProcess = test::StartOpenSSLServer(certs.server);
  ChildProcess& server = *serverProcess;
  const std::uint16_t port = server.Port();
  ASSERT_NE(port, 0) << server.Output();

  TqelDTLS_Component engine;
  engine.DTLSOptions().CertFile = certs.client;
  engine.DTLSOptions().KeyFile = certs.client;
  engine.DTLSOptions().Mode = dtlsmClient;
  engine.SetConnectTimeout(20000);
  BytesLog received;
  engine.OnRead = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
    received.Add(b);
  };
  {
    // The inner scope ends the harness, and with it the reader thread, before the received bytes
    // are examined below.
    UdpHarness harness(engine);
    engine.Write("127.0.0.1", port, Bytes("ping from engine\n"));
    EXPECT_TRUE(server.WaitForOutput("ping from engine", 20000)) << server.Output();
    // Typed only after the wait for the engine's line, so that the session is already up when
    // s_server has something to send.
    server.WriteInput("pong from s_server\n");
    EXPECT_TRUE(PumpUntil([&] { return received.Size() >= 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(harness.ReadErrors(), 0);
  }
  ASSERT_GE(received.Size(), 1u);
  EXPECT_EQ(Text(received.Items()[0]), "pong from s_server\n");
}

// The reverse direction: the client picks its own port, so the test learns where to answer from
// the first OnRead and passes that address back to Write.
TEST(DTLSInterop, EngineAsServerForOpenSSLClient) {
  const auto& certs = CertificateFolder::Get();
  TqelDTLS_Component engine;
  engine.DTLSOptions().CertFile = certs.server;
  engine.DTLSOptions().KeyFile = certs.server;
  engine.DTLSOptions().Mode = dtlsmServer;
  engine.Initialize();
  BytesLog received;
  // Guards peerIP and peerPort as a pair, so that the copy taken below cannot mix the address of
  // one callback with the port of another.
  std::mutex peerMutex;
  std::string peerIP;
  std::uint16_t peerPort = 0;
  engine.OnRead = [&](TObject*, const std::string& ip, std::uint16_t port, const TqelBytes& b, const void*) {
    std::lock_guard guard(peerMutex);
    peerIP = ip;
    peerPort = port;
    // Added after the address is stored, so once the wait below sees one entry, peerIP and
    // peerPort are filled in.
    received.Add(b);
  };
  UdpHarness harness(engine);
  const auto clientProcess = test::StartOpenSSLClient(harness.Port());
  ChildProcess& client = *clientProcess;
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

// The components against the command-line peers: one peer process per case, a fresh port each,
// and each once with an ECDSA P-256 server certificate and once with an RSA one.
using PeerStart = std::unique_ptr<ChildProcess> (*)(const std::string& pem);

// Holds pointers to members of CertificateFolder, so the table needs no folder when it is built;
// certs.*key.pem later picks the path for the row.
const struct {
  const char* name;
  std::string CertificateFolder::*pem;
} kServerKeys[] = {{"ECDSA P-256", &CertificateFolder::server}, {"RSA-2048", &CertificateFolder::serverRsa}};

// Two key types times two peers make four rounds, each with a new server process and a new client,
// so no session carries over from one round to the next.
TEST(DTLSInterop, ClientComponentAgainstEchoServers) {
  const auto& certs = CertificateFolder::Get();
  const struct {
    const char* name;
    PeerStart start;
  } peers[] = {{"openssl s_server (cookie exchange)", test::StartOpenSSLEchoServer},
               {"socat (no cookie)", test::StartSocatEchoServer}};
  for (const auto& key : kServerKeys) {
    for (const auto& peer : peers) {
      SCOPED_TRACE(std::string(peer.name) + ", " + key.name);
      const std::string& pem = certs.*key.pem;
      const auto server = peer.start(pem);
      const std::uint16_t port = server->Port();
      ASSERT_NE(port, 0);
      TqelUDPCLient client;
      test::DTLSClientProbe probe;
      // The client presents certs.client, while pem is the certificate it should see from the
      // server.
      probe.Attach(client, port, certs.client, pem, /*connectTimeout=*/10000);
      client.WriteData(std::string("ping from the client\n"));
      ASSERT_TRUE(PumpUntil([&] { return probe.reads.Size() >= 1; }, 20s));
      EXPECT_EQ(Text(probe.reads.Items()[0]), "ping from the client\n");
      // The server's certificate was offered and pinned: the key type the server used.
      ASSERT_GE(probe.Verified(), 1u);
      {
        // The probe's list of verified certificates is shared with its callbacks, so it is read
        // under the probe's mutex.
        std::lock_guard lock(probe.mutex);
        EXPECT_EQ(probe.verified[0], test::CertificateDER(pem));
      }
      EXPECT_TRUE(probe.Errors().empty());
    }
  }
}

// Our component is the server here, and the proof of the echo is the line turning up in the
// client's own output. The peer's name in the line tells the rounds apart.
TEST(DTLSInterop, ServerComponentEchoesToClients) {
  const struct {
    const char* name;
    std::unique_ptr<ChildProcess> (*start)(std::uint16_t port);
  } peers[] = {{"openssl s_client", test::StartOpenSSLClient},
               {"socat", test::StartSocatClient}};
  const auto& certs = CertificateFolder::Get();
  for (const auto& key : kServerKeys) {
    for (const auto& peer : peers) {
      SCOPED_TRACE(std::string(peer.name) + ", " + key.name);
      test::DTLSEchoServer echo(certs.*key.pem);
      ASSERT_TRUE(echo.server.Active());
      const auto client = peer.start(echo.Port());
      const std::string line = std::string("ping from ") + peer.name + "\n";
      client->WriteInput(line);
      EXPECT_TRUE(client->WaitForOutput(line, 20000)) << client->Output();
      ASSERT_EQ(echo.reads.Size(), 1u);
      EXPECT_EQ(Text(echo.reads.Items()[0]), line);
      EXPECT_EQ(echo.errors, 0);
    }
  }
}

// Trust across implementations: OpenSSL's and GnuTLS's clients verify our server by a CA file
// and the name localhost, and our client with CAFile verifies their servers, which in turn
// require its certificate. A refused peer gets no echo on either side.
TEST(DTLSInterop, RealClientsVerifyOurServer) {
  // Each row sets up one server and one client and says whether the line comes back.
  // requireClientCertificate switches on both the verification and the demand for a certificate;
  // gnutls chooses the client program, whose options args must match.
  const auto& t = test::TrustFolder::Get();
  const struct {
    const char* name;
    std::string serverPem;
    bool requireClientCertificate;
    bool gnutls;
    std::vector<std::string> args;
    bool echoed;
    std::string serverReport;  // the reason our server reports, when it refuses the client
  } rows[] = {
      {"s_client, CA and name", t.serverLocalhost.pem, false, false,
       {"-CAfile", t.caCert, "-verify_hostname", "localhost", "-verify_return_error"}, true, ""},
      {"s_client, server for another name", t.serverOtherName.pem, false, false,
       {"-CAfile", t.caCert, "-verify_hostname", "localhost", "-verify_return_error"}, false, ""},
      {"s_client with a certificate by the CA, one required", t.serverLocalhost.pem, true, false,
       {"-CAfile", t.caCert, "-verify_return_error", "-cert", t.clientByCA.pem, "-key", t.clientByCA.pem}, true,
       ""},
      {"s_client without a certificate, one required", t.serverLocalhost.pem, true, false, {}, false,
       "DTLS_error: Handshake failed: the client presented no certificate, and one is required."},
      {"gnutls-cli, CA and name", t.serverLocalhost.pem, false, true,
       {"--x509cafile", t.caCert, "--verify-hostname", "localhost"}, true, ""},
      {"gnutls-cli, expired server", t.serverExpired.pem, false, true,
       {"--x509cafile", t.caCert, "--verify-hostname", "localhost"}, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TqelUDPServer server;
    server.SetNotifyEvents(neNoSync);
    server.SetHost("127.0.0.1");
    // Port 0 asks for a free port; the real one is read from the first binding, which is why that
    // happens only after activation.
    server.SetPort(0);
    server.SetDTLS(true);
    TqelUDPDTLS_Options options = test::DTLSServerOptions(row.serverPem);
    options.VerifyCertificate = row.requireClientCertificate;
    options.CAFile = t.caCert;
    options.RequirePeerCertificate = row.requireClientCertificate;
    server.SetDTLSOptions(options);
    BytesLog reads;
    std::mutex mutex;
    std::vector<std::string> reports;
    server.OnUDPRead = [&](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
      // Logged before the echo is sent, so once the client shows the line, the read behind it is
      // already counted.
      reads.Add(bytes);
      socket->WriteData(bytes);
    };
    server.OnUDPException = [&](TObject*, TqelUDPSocket*, const Exception& e) {
      // The same mutex is taken by the pumped condition and the final comparison, because reports
      // may grow while the test is looking at it.
      std::lock_guard lock(mutex);
      reports.push_back(e.Message());
    };
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    const auto port = static_cast<std::uint16_t>(server.Bindings().Items(0)->Port());
    const auto client = row.gnutls ? test::StartGnuTLSClient(port, row.args) : test::StartOpenSSLClient(port, row.args);
    const std::string line = std::string("from ") + row.name + "\n";
    client->WriteInput(line);
    if (row.echoed) {
      EXPECT_TRUE(client->WaitForOutput(line, 20000)) << client->Output();
      ASSERT_EQ(reads.Size(), 1u);
      EXPECT_EQ(Text(reads.Items()[0]), line);
    } else {
      // The client gives up on the handshake (it ends) or our server refuses it; nothing of the
      // line arrives.
      const bool reported = PumpUntil([&] {
        std::lock_guard lock(mutex);
        return !reports.empty();
      }, 20s);
      // Either sign of refusal is enough. When the client walks away and our server has nothing to
      // report, the pump runs its full 20 s and the client must have ended by then.
      EXPECT_TRUE(reported || client->Exited());
      EXPECT_EQ(reads.Size(), 0u);
      // The client's output is searched too, so a line that came back by any route would fail the
      // row.
      EXPECT_EQ(client->Output().find(line), std::string::npos);
    }
    std::lock_guard lock(mutex);
    // The whole list is compared, so the expected reason must be reported exactly once, and an
    // accepted client must cause no report. A refused row without a reason leaves open what our
    // server reports, since the client made the decision.
    if (!row.serverReport.empty()) {
      EXPECT_EQ(reports, std::vector<std::string>{row.serverReport});
    } else if (row.echoed) {
      EXPECT_EQ(reports, std::vector<std::string>{});
    }
  }
}

TEST(DTLSInterop, OurClientVerifiesRealServersThatRequireItsCertificate) {
  const auto& t = test::TrustFolder::Get();
  // The error column encodes three outcomes: empty means the echo must come back, "(refused)" is a
  // marker for a refusal by the peer, and other text must match our own message in full.
  const struct {
    const char* name;
    bool gnutls;
    std::string serverLeaf;  // the server's: pem (key and certificate) for openssl, crt and key for gnutls
    std::string clientPem;
    std::string error;  // our writer's, "" when the echo comes back
  } rows[] = {
      {"openssl s_server -Verify 1", false, "server-localhost", t.clientByCA.pem, ""},
      {"gnutls-serv --require-client-cert --verify-client-cert", true, "server-localhost", t.clientByCA.pem, ""},
      {"openssl s_server for another name", false, "server-other-name", t.clientByCA.pem,
       "DTLS_error: Handshake failed: the certificate at depth 0 was refused (IP address mismatch: it is not "
       "issued for 127.0.0.1)."},
      {"gnutls-serv refusing a self-signed client", true, "server-localhost", t.clientSelfSigned.pem, "(refused)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The leaf is a path without extension, because the two servers want their files differently:
    // "server-localhost" becomes one .pem for OpenSSL, but a .crt and a .key for GnuTLS.
    const std::string leaf = t.dir + "/" + row.serverLeaf;
    const auto server = row.gnutls
                            ? test::StartGnuTLSEchoServer(leaf + ".crt", leaf + ".key",
                                                          {"--require-client-cert", "--verify-client-cert", "--x509cafile", t.caCert})
                            : test::StartOpenSSLEchoServer(leaf + ".pem", {"-Verify", "1", "-CAfile", t.caCert});
    ASSERT_NE(server->Port(), 0);
    TqelUDPCLient client;
    client.SetNotifyEvents(neNoSync);
    client.SetPort(server->Port());
    client.SetDTLS(true);
    TqelUDPDTLSClient_Options options;
    options.CertFile = options.KeyFile = row.clientPem;
    // The name checked is the address the client connects to, 127.0.0.1. That is why the
    // certificate for another name is refused although the row differs from the first in nothing
    // else.
    options.VerifyCertificate = true;
    options.CAFile = t.caCert;
    options.ConnectTimeout = 20000;
    client.SetDTLSOptions(options);
    BytesLog reads;
    client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) { reads.Add(bytes); };
    std::string error;
    try {
      // The first write brings the session up, so a failed handshake surfaces here as an
      // exception. With no exception the error stays empty, which is what the accepting rows
      // expect.
      client.WriteData(std::string("from our client\n"));
    } catch (const Exception& e) {
      error = e.Message();
    }
    if (row.error.empty()) {
      EXPECT_EQ(error, "");
      ASSERT_TRUE(PumpUntil([&] { return reads.Size() >= 1; }, 20s));
      EXPECT_EQ(Text(reads.Items()[0]), "from our client\n");
    } else if (row.error == "(refused)") {
      // The peer's alert, in its own words.
      EXPECT_EQ(error.rfind("DTLS_error: Handshake failed: ", 0), 0u) << error;
      EXPECT_EQ(reads.Size(), 0u);
    } else {
      EXPECT_EQ(error, row.error);
    }
  }
}

// Our client resumes the session a real server gave it: after a quiet spell it closes the old
// session (close_notify) and handshakes anew, offering the old one, and the relay in between
// sees a ServerHello without a Certificate. Both servers serve one peer at a time, so the new
// handshake reaches them only once the old session was closed.
TEST(DTLSInterop, OurClientResumesWithRealServers) {
  // Three lines go through one client with a pause before the second and the third, so the first
  // handshake is a full one and the other two must resume. The relay counts handshake messages on
  // their way to the client, which shows the difference from outside both programs.
  const auto& t = test::TrustFolder::Get();
  const std::string leaf = t.dir + "/server-localhost";
  const struct {
    const char* name;
    std::function<std::unique_ptr<ChildProcess>()> start;
  } peers[] = {
      {"openssl s_server", [&] { return test::StartOpenSSLEchoServer(leaf + ".pem"); }},
      {"gnutls-serv", [&] { return test::StartGnuTLSEchoServer(leaf + ".crt", leaf + ".key", {}); }},
  };
  constexpr std::uint32_t kQuietMs = 200;
  constexpr std::uint8_t kServerHello = 2, kCertificate = 11;
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    const auto server = peer.start();
    ASSERT_NE(server->Port(), 0);
    // The client is given the relay's port instead of the server's, since only traffic passing
    // through the relay can be counted.
    test::LossyRelay relay(server->Port());
    TqelUDPCLient client;
    client.SetNotifyEvents(neNoSync);
    client.SetPort(relay.Port());
    client.SetDTLS(true);
    TqelUDPDTLSClient_Options options;
    options.CertFile = options.KeyFile = t.clientByCA.pem;
    options.VerifyCertificate = true;
    options.CAFile = t.caCert;
    options.ConnectTimeout = 20000;
    // The length of silence after which the next write handshakes anew; the pauses below are
    // measured against the same constant.
    options.AutoHandshakeTimeout = kQuietMs;
    client.SetDTLSOptions(options);
    BytesLog reads;
    client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) { reads.Add(bytes); };
    // The counts run from the start of the relay and are never reset, so the checks below compare
    // running totals.
    auto count = [&](std::uint8_t type) { return relay.HandshakeMessages(test::RelayDirection::ToClient, type); };
    std::size_t certificates = 0;  // s_server's Certificate travels in several fragments
    const std::string lines[] = {"before the quiet spell\n", "after the quiet spell\n", "after another one\n"};
    for (std::size_t i = 0; i < std::size(lines); ++i) {
      SCOPED_TRACE(lines[i]);
      if (i > 0) {
        // 50 ms more than the limit, 250 ms in all, so the session is past its quiet time when the
        // next line is written.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuietMs + 50);
        // Waits by pumping rather than sleeping, so that the main-thread queue keeps running
        // during the pause. The 5 s are only an upper bound that the 250 ms never reach.
        PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, 5s);
      }
      client.WriteData(lines[i]);
      // Entry i exists once the size exceeds i: the second line, i = 1, waits for two entries.
      ASSERT_TRUE(PumpUntil([&] { return reads.Size() > i; }, 20s));
      EXPECT_EQ(Text(reads.Items()[i]), lines[i]);
      // Totals of 1, 2 and 3 for the three lines: exactly one ServerHello for each, so each pause
      // really led to a new handshake.
      EXPECT_EQ(count(kServerHello), i + 1);
      // The first, full handshake sets the baseline, whatever number of fragments the server used.
      if (i == 0) certificates = count(kCertificate);
      // Without this, a relay that recognised no Certificate would give 0 in each round, and the
      // comparison below would pass without proving a resumption.
      EXPECT_GE(certificates, 1u);
      EXPECT_EQ(count(kCertificate), certificates);  // resumed: no Certificate
    }
  }
}
