// The code every failure carries: each kind the library raises or reports, provoked once, with
// its code, its details and its unchanged text; and a program that switches on the code.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include "Conversions.h"
#include "DTLSTestSupport.h"
#include "LogFileWriter.h"
#include "SocketAddress.h"
#include "TestSupport.h"
#include "UdpClientEndpoint.h"
#include "UdpEchoPeer.h"
#include "Velmora_Classes_SyncObjs.h"
#include "qelP2P.h"

namespace qel {
namespace {

using test::PumpUntil;
using test::TrustFolder;

// A DTLS echo server on 127.0.0.1 that keeps the exceptions it reports.
struct ReportingServer {
  // Guards reports. The server's exception handler appends under it and FirstReport reads under
  // it, so a test can poll while the server is still running.
  std::mutex mutex;
  // The handler only gets a const reference, so each entry is an owned clone, in the order
  // reported.
  std::vector<std::unique_ptr<Exception>> reports;
  TqelUDPServer server;  // last: it stops before what its listeners write

  // Both handlers are installed before SetActive(true), so nothing that arrives once the server
  // runs can miss them. Port 0 lets the system pick a free port, so several servers can run at
  // once.
  explicit ReportingServer(const TqelUDPDTLS_Options& options) {
    server.SetNotifyEvents(neNoSync);
    server.SetHost("127.0.0.1");
    server.SetPort(0);
    server.SetDTLS(true);
    server.SetDTLSOptions(options);
    server.OnUDPRead = [](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
    server.OnUDPException = [this](TObject*, TqelUDPSocket*, const Exception& e) {
      std::lock_guard lock(mutex);
      reports.push_back(e.Clone());
    };
    server.SetActive(true);
  }
  // The port asked for was 0, so the real number has to be read back from the first binding, which
  // the constructor's activation has set up.
  std::uint16_t Port() { return static_cast<std::uint16_t>(server.Bindings().Items(0)->Port()); }
  // Returns null while nothing has been reported, which callers use as their polling condition.
  // The result is a separate clone, so it stays valid without the lock and after the server is
  // gone.
  std::unique_ptr<Exception> FirstReport() {
    std::lock_guard lock(mutex);
    return reports.empty() ? nullptr : reports.front()->Clone();
  }
};

// A DTLS client of 127.0.0.1:port with the given certificate (key and certificate in one file).
void SetUpClient(TqelUDPCLient& client, std::uint16_t port, TqelUDPDTLSClient_Options options) {
  client.SetNotifyEvents(neNoSync);
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetDTLS(true);
  client.SetDTLSOptions(options);
}

// Leaves VerifyCertificate and CAFile untouched. A case that wants the client to judge the
// server's certificate sets both itself.
TqelUDPDTLSClient_Options ClientOptions(const std::string& pem) {
  TqelUDPDTLSClient_Options options;
  options.CertFile = options.KeyFile = pem;
  options.ConnectTimeout = 20000;  // every outcome but a time-out comes long before
  return options;
}

// What a call raised, copied; nullopt when it raised nothing.
std::optional<Exception> Raised(const std::function<void()>& call) {
  // The copy is a plain Exception, so a derived class is cut down to its base. That is enough
  // here, because the code, path, system error and verify result are all read through the base.
  // Anything thrown that is not an Exception passes through and fails the test.
  try {
    call();
  } catch (const Exception& e) {
    return e;
  }
  return std::nullopt;
}

// What a fresh DTLS client with these options raises when it writes data to 127.0.0.1:port.
std::optional<Exception> ClientWriteRaises(std::uint16_t port, const TqelUDPDTLSClient_Options& options,
                                           const std::string& data = "x") {
  // The handshake belongs to the write, so its failures come out of WriteData and are caught here.
  // The client is local and is gone by the time the caller sees the result.
  TqelUDPCLient client;
  SetUpClient(client, port, options);
  return Raised([&] { client.WriteData(data); });
}

// One row of the table. The defaults are expectations too: a row that names no path, system error
// or verify result requires them to be empty or 0.
struct CodeCase {
  const char* name;
  // Runs only when the loop reaches the row. Servers and peers built inside it are destroyed
  // before the next row starts.
  std::function<std::optional<Exception>()> provoke;
  Errc code;
  std::string message;      // the whole text, or its start when prefixOnly
  bool prefixOnly = false;
  std::string path{};       // Path()
  int systemError = 0;      // SystemError()
  long verifyResult = 0;    // VerifyResult()
};

TEST(ErrorCode, EachFailureCarriesItsCodeAndKeepsItsText) {
  const TrustFolder& t = TrustFolder::Get();
  const std::string missing = t.dir + "/missing.pem";
  const CodeCase cases[] = {
      {"a handshake nobody answers",
       [] {
         // A bound socket that never answers. A closed port could draw an ICMP refusal instead,
         // and the case would no longer be about waiting in vain.
         test::UdpEchoPeer silent(/*echo=*/false);
         TqelUDPDTLSClient_Options options = ClientOptions(TrustFolder::Get().clientByCA.pem);
         // Replaces the 20000 from ClientOptions, since this case has to sit through the whole
         // time-out.
         options.ConnectTimeout = 300;
         return ClientWriteRaises(silent.Port(), options);
       },
       Errc::ConnectTimeout, "DTLS_error: Connection timeout."},
      {"an expired server certificate",
       [&t] {
         ReportingServer server(test::DTLSServerOptions(t.serverExpired.pem));
         TqelUDPDTLSClient_Options options = ClientOptions(t.clientByCA.pem);
         // The client has to verify, with the CA at hand, for the expiry to be what it reports.
         options.VerifyCertificate = true;
         options.CAFile = t.caCert;
         return ClientWriteRaises(server.Port(), options);
       },
       Errc::PeerCertificateRefused,
       "DTLS_error: Handshake failed: the certificate at depth 0 was refused (certificate has expired).", false, "",
       0, X509_V_ERR_CERT_HAS_EXPIRED},
      {"the server's alert for a client it does not trust",
       [&t] {
         // The server demands a certificate from its CA and the client offers a self-signed one.
         // The client only hears the alert, having refused nothing itself, so its verify result
         // stays 0.
         TqelUDPDTLS_Options serverOptions = test::DTLSServerOptions(t.serverLocalhost.pem);
         serverOptions.VerifyCertificate = true;
         serverOptions.CAFile = t.caCert;
         serverOptions.RequirePeerCertificate = true;
         ReportingServer server(serverOptions);
         return ClientWriteRaises(server.Port(), ClientOptions(t.clientSelfSigned.pem));
       },
       Errc::AlertReceived, "DTLS_error: Handshake failed: tlsv1 alert unknown ca."},
      {"the server refusing that client, as its OnUDPException hears it",
       [&t]() -> std::optional<Exception> {
         // The same set-up as the case before, seen from the refusing side: here the code is
         // PeerCertificateRefused and the verify result is filled in.
         TqelUDPDTLS_Options serverOptions = test::DTLSServerOptions(t.serverLocalhost.pem);
         serverOptions.VerifyCertificate = true;
         serverOptions.CAFile = t.caCert;
         serverOptions.RequirePeerCertificate = true;
         ReportingServer server(serverOptions);
         // Declared outside the Raised call so the client still exists while the server's report
         // is awaited.
         TqelUDPCLient client;
         SetUpClient(client, server.Port(), ClientOptions(t.clientSelfSigned.pem));
         (void)Raised([&] { client.WriteData("x"); });
         // The report may come after the client's write has already failed, so it is polled for.
         // If none comes, the empty result fails the has_value check in the loop.
         if (!PumpUntil([&] { return server.FirstReport() != nullptr; })) return std::nullopt;
         return *server.FirstReport();
       },
       Errc::PeerCertificateRefused,
       "DTLS_error: Handshake failed: the certificate at depth 0 was refused (self-signed certificate).", false, "",
       0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"a message longer than one record",
       [&t] {
         // Both certificates are good, so only the size can fail: 20000 bytes exceed the 16384 a
         // DTLS record can carry. The text is matched up to the limit, whose exact number is left
         // open.
         ReportingServer server(test::DTLSServerOptions(t.serverLocalhost.pem));
         return ClientWriteRaises(server.Port(), ClientOptions(t.clientByCA.pem), std::string(20000, 'x'));
       },
       Errc::MessageTooLong, "DTLS_error: Message too long: 20000 bytes, one datagram carries at most ", true},
      {"a missing certificate file",
       [&] {
         // No listener is needed on port 9, because the missing file is expected to stop the write
         // before any peer matters.
         TqelUDPDTLSClient_Options options = ClientOptions(missing);
         return ClientWriteRaises(9, options);
       },
       Errc::CertificateFile, "DTLS_error: Certificate not found! '" + missing + "' does not exist.", false, missing},
      {"a missing key file",
       [&] {
         // The certificate file exists, so that check passes and the key is the first thing
         // missing.
         TqelUDPDTLSClient_Options options = ClientOptions(t.clientByCA.crt);
         options.KeyFile = missing;
         return ClientWriteRaises(9, options);
       },
       Errc::PrivateKeyFile, "DTLS_error: Private Key not found! '" + missing + "' does not exist.", false, missing},
      {"a missing CA file",
       [&] {
         // Certificate and key are valid, which leaves the CA file as the only possible complaint.
         // Only the start of the text is compared, as the reason after the last colon is left
         // open.
         TqelUDPDTLSClient_Options options = ClientOptions(t.clientByCA.pem);
         options.VerifyCertificate = true;
         options.CAFile = missing;
         return ClientWriteRaises(9, options);
       },
       Errc::CertificateFile, "DTLS_error: CA file not found! " + missing + ": ", true, missing},
      {"an OpenSSL API version without DTLS",
       [&] {
         TqelUDPDTLSClient_Options options = ClientOptions(t.clientByCA.pem);
         options.OpenSSL_Options().APIVersion = oslAPI_1_0;
         return ClientWriteRaises(9, options);
       },
       Errc::DTLSUnavailable, "DTLS_error: DTLS not supported, select a new OpenSSL API Version."},
      {"a write of a server that is not active",
       [] {
         TqelUDPServer server;
         return Raised([&] { server.WriteData("127.0.0.1", 9, "x"); });
       },
       Errc::NotActive, "Cannot write: the UDP server is not active"},
      {"a multicast hop limit out of range",
       [] {
         UdpClientEndpoint endpoint;
         return Raised([&] { endpoint.SetMulticastHops(300); });
       },
       Errc::BadOption, "The multicast hop limit must be 0 to 255, not 300"},
      {"a port already in use",
       [] {
         // Keeps the port occupied until the lambda returns, so the second bind fails with
         // EADDRINUSE, which is 98 on Linux.
         test::UdpEchoPeer holder(/*echo=*/false);
         const int handle = OpenDatagramSocket(TIdIPVersion::Id_IPv4);
         // Kept in a variable because the raw handle must be closed before returning. Raised
         // catches the bind error, so the close is reached.
         std::optional<Exception> raised =
             Raised([&] { BindSocket(handle, BindAddress("127.0.0.1", holder.Port(), TIdIPVersion::Id_IPv4)); });
         ::close(handle);
         return raised;
       },
       Errc::Socket, "Socket Error # 98\r\nAddress already in use", false, "", EADDRINUSE},
      {"a log file in a folder that does not exist",
       [&] {
         // Only Open is wrapped, so the failure must come from there and not from SetFilename. The
         // name is expected in Path(), while SystemError() stays 0 although the text gives the
         // system's reason.
         LogFileWriter log;
         log.SetFilename(t.dir + "/no-such-folder/qel.log");
         return Raised([&] { log.Open(); });
       },
       Errc::LogFile, "Cannot open file \"" + t.dir + "/no-such-folder/qel.log\". No such file or directory", false,
       t.dir + "/no-such-folder/qel.log"},
      {"a list index out of bounds",
       [] {
         // The list is empty, so index 5 is out of bounds, and the text must repeat that index.
         TqelThreadList list;
         return Raised([&] { list.Delete(5); });
       },
       Errc::ListIndex, "List index out of bounds (5)"},
      {"a number that is not one", [] { return Raised([] { StrToInt("twelve"); }); }, Errc::Convert,
       "'twelve' is not a valid integer value"},
      {"an abstract operation", [] { return Raised([] { RaiseAbstractError(); }); }, Errc::Abstract,
       "Abstract Error"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Exception> e = c.provoke();
    // Stops the whole test at the first row that raises nothing, because the checks below
    // dereference the optional.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Code(), c.code) << e->Code().message();
    // name() returns a C string. Making one side a std::string compares the text and not two
    // pointers.
    EXPECT_EQ(e->Code().category().name(), std::string("qel"));
    if (c.prefixOnly)
      EXPECT_TRUE(e->Message().starts_with(c.message)) << e->Message();
    else
      EXPECT_EQ(e->Message(), c.message);
    EXPECT_EQ(e->Path(), c.path);
    EXPECT_EQ(e->SystemError(), c.systemError);
    EXPECT_EQ(e->VerifyResult(), c.verifyResult);
  }
}

// What a program does with a failed write, told by the code alone.
enum class Next { CheckTheServerCertificate, RetryLater, SplitTheMessage, GiveUp };

// Shows that a caller can choose its reaction without parsing the message.
Next NextStep(const Exception& e) {
  // The number only means something within its category. Without this check, an error from another
  // category with the same value would be taken for one of the Errc cases below.
  if (e.Code().category() != ErrorCategory()) return Next::GiveUp;
  switch (static_cast<Errc>(e.Code().value())) {
    case Errc::PeerCertificateRefused: return Next::CheckTheServerCertificate;
    case Errc::ConnectTimeout: return Next::RetryLater;
    case Errc::MessageTooLong: return Next::SplitTheMessage;
    default: return Next::GiveUp;
  }
}

TEST(ErrorCode, AProgramSwitchesOnTheCodeOfARefusalATimeOutAndATooLongMessage) {
  const TrustFolder& t = TrustFolder::Get();
  // All three peers stay alive for the whole test, because the table stores only their ports and
  // the loop connects later.
  ReportingServer expired(test::DTLSServerOptions(t.serverExpired.pem));
  ReportingServer good(test::DTLSServerOptions(t.serverLocalhost.pem));
  test::UdpEchoPeer silent(/*echo=*/false);
  TqelUDPDTLSClient_Options verifying = ClientOptions(t.clientByCA.pem);
  verifying.VerifyCertificate = true;
  verifying.CAFile = t.caCert;
  TqelUDPDTLSClient_Options impatient = ClientOptions(t.clientByCA.pem);
  impatient.ConnectTimeout = 300;
  const struct {
    std::uint16_t port;
    TqelUDPDTLSClient_Options options;
    std::string message;
    Next next;
  } cases[] = {
      {expired.Port(), verifying, "x", Next::CheckTheServerCertificate},
      {silent.Port(), impatient, "x", Next::RetryLater},
      {good.Port(), ClientOptions(t.clientByCA.pem), std::string(20000, 'x'), Next::SplitTheMessage},
  };
  for (const auto& c : cases) {
    const std::optional<Exception> e = ClientWriteRaises(c.port, c.options, c.message);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(NextStep(*e), c.next) << e->Message();
  }
}

}  // namespace
}  // namespace qel
