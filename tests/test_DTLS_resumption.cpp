// DTLS session resumption between the components, across the relay that counts the server's
// handshake messages: reconnects resume (an abbreviated handshake carries no Certificate), and
// whatever must check the server in full gets a full handshake and still echoes. Also against
// OpenSSL's client, which saves its session to a file and offers it again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "DTLSTestSupport.h"
#include "LossyRelay.h"
#include "TestSupport.h"
#include "qelP2P.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kCertificate = 11;
// The client's AutoHandshakeTimeout: a write after this much quiet handshakes anew.
constexpr std::uint32_t kQuietMs = 200;

bool Received(BytesLog& log, const std::string& text) {
  const auto items = log.Items();
  return std::any_of(items.begin(), items.end(), [&](const TqelBytes& b) { return Text(b) == text; });
}

TqelUDPDTLS_Options ServerOptions() { return DTLSServerOptions(CertificateFolder::Get().server); }

// A DTLS echo server behind a relay, and a client of it that handshakes anew after kQuietMs.
struct Reconnecting {
  TqelUDPDTLS_Options options;
  std::unique_ptr<DTLSEchoServer> echo;
  std::unique_ptr<LossyRelay> relay;
  TqelUDPCLient client;
  DTLSClientProbe probe;

  explicit Reconnecting(const TqelUDPDTLS_Options& serverOptions = ServerOptions(), int listeners = 1)
      : options(serverOptions) {
    echo = std::make_unique<DTLSEchoServer>(options, 0, listeners);
    relay = std::make_unique<LossyRelay>(echo->Port());
    const auto& certs = CertificateFolder::Get();
    probe.Attach(client, relay->Port(), certs.client, certs.server);
    auto clientOptions = client.DTLSOptions();
    clientOptions.AutoHandshakeTimeout = kQuietMs;
    client.SetDTLSOptions(clientOptions);
  }
  std::size_t Handshakes() const { return relay->HandshakeMessages(RelayDirection::ToClient, kServerHello); }
  std::size_t FullHandshakes() const { return relay->HandshakeMessages(RelayDirection::ToClient, kCertificate); }
  bool Echo(const std::string& message) {
    client.WriteData(message);
    return PumpUntil([&] { return Received(probe.reads, message); }, 10s);
  }
  // Lets the quiet spell pass, so that the next write handshakes anew.
  void Quiet() {
    const auto until = Clock::now() + std::chrono::milliseconds(kQuietMs + 50);
    PumpUntil([&] { return Clock::now() >= until; }, 5s);
  }
  // A new server component on the same port, as a restarted process would make.
  void NewServer(const TqelUDPDTLS_Options& serverOptions) {
    const std::uint16_t port = echo->Port();
    echo.reset();
    echo = std::make_unique<DTLSEchoServer>(serverOptions, port);
  }
};

TEST(DTLSResumption, QuietSpellsRestartsAndRebindingsResume) {
  Reconnecting r;
  ASSERT_TRUE(r.Echo("first"));
  ASSERT_EQ(r.FullHandshakes(), 1u);
  constexpr int kReconnects = 21;
  for (int i = 0; i < kReconnects; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 1) {  // the server's Stop and Start: a new engine, the same ticket keys
      r.echo->server.SetActive(false);
      r.echo->server.SetActive(true);
      ASSERT_TRUE(r.echo->server.Active());
    } else if (i % 3 == 2) {  // the client's NAT gave it a new port
      r.relay->Rebind(0);
    }
    r.Quiet();
    ASSERT_TRUE(r.Echo("reconnect " + std::to_string(i)));
  }
  EXPECT_EQ(r.Handshakes(), 1u + kReconnects);
  EXPECT_EQ(r.FullHandshakes(), 1u);
  EXPECT_TRUE(r.probe.Errors().empty()) << r.probe.Errors().front();
}

// What must check the server in full, or cannot resume: a full handshake, and the echo comes.
TEST(DTLSResumption, FullHandshakeWhereResumingIsNotAllowedOrNotPossible) {
  struct Case {
    const char* name;
    std::function<void(Reconnecting&)> change;
  } cases[] = {
      {"ClearDTLS", [](Reconnecting& r) { r.client.ClearDTLS(); }},
      {"an options change", [](Reconnecting& r) { r.client.SetDTLSOptions(r.client.DTLSOptions()); }},
      // Its ticket keys are new: the client's ticket was made under another key.
      {"a new server component", [](Reconnecting& r) { r.NewServer(r.options); }},
      {"a server without tickets",
       [](Reconnecting& r) {
         TqelUDPDTLS_Options off = r.options;
         off.SessionTickets = false;
         r.echo->server.SetActive(false);
         r.echo->server.SetDTLSOptions(off);
         r.echo->server.SetActive(true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnecting r;
    ASSERT_TRUE(r.Echo("first"));
    c.change(r);
    ASSERT_TRUE(r.echo->server.Active());
    r.Quiet();
    EXPECT_TRUE(r.Echo("second"));
    EXPECT_EQ(r.Handshakes(), 2u);
    EXPECT_EQ(r.FullHandshakes(), 2u);
    EXPECT_TRUE(r.probe.Errors().empty()) << r.probe.Errors().front();
  }
}

TEST(DTLSResumption, ATicketKeyFileLetsANewServerResumeAndIsRefusedWhenOthersMayReadIt) {
  const std::string file = CertificateFolder::Get().dir + "/ticket-keys-" + std::to_string(::getpid());
  ::unlink(file.c_str());
  TqelUDPDTLS_Options options = ServerOptions();
  options.TicketKeyFile = file;
  Reconnecting r(options);
  ASSERT_TRUE(r.Echo("first"));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  r.NewServer(options);
  ASSERT_TRUE(r.echo->server.Active());
  r.Quiet();
  EXPECT_TRUE(r.Echo("second"));
  EXPECT_EQ(r.Handshakes(), 2u);
  EXPECT_EQ(r.FullHandshakes(), 1u);

  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  DTLSEchoServer refused(options);
  EXPECT_FALSE(refused.server.Active());
  ::unlink(file.c_str());
}

// Servers that read one fleet key file derive the same ticket keys: a client that comes to
// another server of the fleet resumes there. Another file, or tickets off, cost a full one.
TEST(DTLSResumption, ServersOfOneFleetKeyFileResumeEachOthersSessions) {
  const std::string fleet = CertificateFolder::Get().dir + "/fleet-" + std::to_string(::getpid());
  const std::string otherFleet = fleet + "-other";
  for (const std::string& file : {fleet, otherFleet}) {
    ::unlink(file.c_str());
    ASSERT_FALSE(MakeFleetKeyFile(file));
  }
  TqelUDPDTLS_Options options = ServerOptions();
  options.TicketKeyFile = fleet;
  options.TicketKeyRotation = 3600;
  TqelUDPDTLS_Options other = options;
  other.TicketKeyFile = otherFleet;
  TqelUDPDTLS_Options noTickets = options;
  noTickets.SessionTickets = false;
  const struct {
    const char* name;
    const TqelUDPDTLS_Options& next;
    std::size_t fullHandshakes;
  } cases[] = {{"another server of the fleet", options, 1},
               {"a server of another fleet", other, 2},
               {"a server of the fleet without tickets", noTickets, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnecting r(options);
    ASSERT_TRUE(r.Echo("first"));
    r.NewServer(c.next);
    ASSERT_TRUE(r.echo->server.Active());
    r.Quiet();
    EXPECT_TRUE(r.Echo("second"));
    EXPECT_EQ(r.Handshakes(), 2u);
    EXPECT_EQ(r.FullHandshakes(), c.fullHandshakes);
  }
  ::chmod(fleet.c_str(), 0640);
  DTLSEchoServer refused(options);
  EXPECT_FALSE(refused.server.Active());
  for (const std::string& file : {fleet, otherFleet}) ::unlink(file.c_str());
}

// New ticket options while the server runs make new keys for the next engine; the running
// engine's context keeps sealing and opening with the keys it was made with, which must live
// on until it goes.
TEST(DTLSResumption, TicketOptionsChangedWhileRunningKeepTheRunningKeysAlive) {
  Reconnecting r;
  ASSERT_TRUE(r.Echo("first"));
  TqelUDPDTLS_Options changed = r.options;
  changed.TicketKeyRotation = 600;
  r.echo->server.SetDTLSOptions(changed);
  for (int i = 0; i < 2; ++i) {
    r.Quiet();
    ASSERT_TRUE(r.Echo("after the change " + std::to_string(i)));
  }
  EXPECT_EQ(r.Handshakes(), 3u);
  EXPECT_EQ(r.FullHandshakes(), 1u);
}

// Each listener makes its sessions in a context of its own; a ticket of one opens at every
// other, also at one that makes its context only after the ticket options changed.
TEST(DTLSResumption, ATicketOfOneListenerResumesAtAnother) {
  Reconnecting r(ServerOptions(), /*listeners=*/4);
  ASSERT_TRUE(SpreadDatagramsAtRandom(r.echo->Port(), 4));
  ASSERT_TRUE(r.Echo("first"));
  TqelUDPDTLS_Options changed = r.options;
  changed.TicketKeyRotation = 600;
  r.echo->server.SetDTLSOptions(changed);
  constexpr int kReconnects = 12;  // from new ports: all on the first listener 1 time in 4^12
  for (int i = 0; i < kReconnects; ++i) {
    SCOPED_TRACE(i);
    r.relay->Rebind(0);
    r.Quiet();
    ASSERT_TRUE(r.Echo("reconnect " + std::to_string(i)));
  }
  EXPECT_EQ(r.Handshakes(), 1u + kReconnects);
  EXPECT_EQ(r.FullHandshakes(), 1u);
}

// A failed handshake drops the client's session, so the next handshake checks the server in
// full, even where the old ticket would still open: the server's keys come from its key file.
// Meanwhile the server runs with a certificate the client's pin refuses and no tickets (so
// the client's offer is declined and the certificate is checked).
TEST(DTLSResumption, AFailedHandshakeDropsTheSession) {
  const auto& certs = CertificateFolder::Get();
  const struct {
    const char* name;
    bool refusedHandshake;
    std::size_t fullHandshakes;  // the first, the refused one, the last
  } cases[] = {{"no handshake with the refused server: the last resumes", false, 1},
               {"a handshake with the refused server: the last is full", true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = certs.dir + "/ticket-keys-refused-" + std::to_string(::getpid());
    ::unlink(file.c_str());
    TqelUDPDTLS_Options accepted = ServerOptions();
    accepted.TicketKeyFile = file;
    TqelUDPDTLS_Options refused = DTLSServerOptions(certs.serverRsa);
    refused.SessionTickets = false;
    Reconnecting r(accepted);
    ASSERT_TRUE(r.Echo("first"));
    auto restart = [&](const TqelUDPDTLS_Options& options) {
      r.echo->server.SetActive(false);
      r.echo->server.SetDTLSOptions(options);
      r.echo->server.SetActive(true);
      return r.echo->server.Active();
    };
    ASSERT_TRUE(restart(refused));
    if (c.refusedHandshake) {
      r.Quiet();
      EXPECT_THROW(r.client.WriteData(std::string("refused")), Exception);
      EXPECT_FALSE(Received(r.probe.reads, "refused"));
    }
    ASSERT_TRUE(restart(accepted));
    r.Quiet();
    EXPECT_TRUE(r.Echo("after"));
    EXPECT_EQ(r.FullHandshakes(), c.fullHandshakes);
    ::unlink(file.c_str());
  }
}

// OpenSSL's s_client saves the session our server gave it and resumes it in a new process.
TEST(DTLSResumption, OpenSSLClientResumesASavedSession) {
  DTLSEchoServer echo;
  ASSERT_TRUE(echo.server.Active());
  const std::string file = CertificateFolder::Get().dir + "/s_client-session-" + std::to_string(::getpid());
  ::unlink(file.c_str());
  auto run = [&](const char* option, const std::string& line) {
    ChildProcess client({"timeout", "60", "openssl", "s_client", "-dtls", "-connect",
                         "127.0.0.1:" + std::to_string(echo.Port()), "-nocommands", option, file});
    client.WriteInput(line);
    EXPECT_TRUE(client.WaitForOutput(line, 20000)) << client.Output();
    return client.Output();
  };
  const std::string first = run("-sess_out", "a first line\n");
  EXPECT_NE(first.find("New, "), std::string::npos) << first;
  const std::string second = run("-sess_in", "a second line\n");
  EXPECT_NE(second.find("Reused, "), std::string::npos) << second;
  ::unlink(file.c_str());
}

// Real clients against servers of one fleet key file: OpenSSL's s_client saves the session one
// server gave it and resumes it with another; GnuTLS's client resumes on its second connection.
TEST(DTLSResumption, OpenSSLAndGnuTLSClientsResumeWithServersOfOneFleet) {
  const std::string dir = CertificateFolder::Get().dir, pid = std::to_string(::getpid());
  const std::string fleet = dir + "/fleet-interop-" + pid, session = dir + "/s_client-fleet-session-" + pid;
  ::unlink(fleet.c_str());
  ::unlink(session.c_str());
  ASSERT_FALSE(MakeFleetKeyFile(fleet));
  TqelUDPDTLS_Options options = ServerOptions();
  options.TicketKeyFile = fleet;
  DTLSEchoServer first(options), second(options);
  ASSERT_TRUE(first.server.Active());
  ASSERT_TRUE(second.server.Active());
  auto openssl = [&](DTLSEchoServer& echo, const char* option, const std::string& line) {
    ChildProcess client({"timeout", "60", "openssl", "s_client", "-dtls", "-connect",
                         "127.0.0.1:" + std::to_string(echo.Port()), "-nocommands", option, session});
    client.WriteInput(line);
    EXPECT_TRUE(client.WaitForOutput(line, 20000)) << client.Output();
    return client.Output();
  };
  const std::string saved = openssl(first, "-sess_out", "to the first server\n");
  EXPECT_NE(saved.find("New, "), std::string::npos) << saved;
  const std::string resumed = openssl(second, "-sess_in", "to the second server\n");
  EXPECT_NE(resumed.find("Reused, "), std::string::npos) << resumed;

  ChildProcess gnutls({"bash", "-c",
                       "(echo gnutls line; sleep 1.5) | timeout 20 gnutls-cli --udp --insecure --resume -p " +
                           std::to_string(second.Port()) + " 127.0.0.1 2>&1"});
  EXPECT_TRUE(gnutls.WaitForOutput("gnutls line", 20000)) << gnutls.Output();
  EXPECT_NE(gnutls.Output().find("This is a resumed session"), std::string::npos) << gnutls.Output();
  ::unlink(fleet.c_str());
  ::unlink(session.c_str());
}

}  // namespace
}  // namespace qel::test
