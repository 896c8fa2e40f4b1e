// Whom a DTLS client and server trust, through the components over loopback: the server's
// certificate checked by the client (CA file, system store, the dialled name or IP, dates, a
// pin), the client's by the server (CA file, a required certificate), and the reason a refused
// peer is given. Real peers checking us, and us checking them, are in test_DTLS_interop.cpp.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <openssl/x509v3.h>

#include "DTLSTestSupport.h"
#include "TestSupport.h"
#include "qelDTLS_PeerCertificate.h"
#include "qelDTLS_Trust.h"
#include "qelP2P.h"

namespace qel {
namespace {

using test::PumpUntil;
using test::TrustFolder;

// Drives a client against an echo server over loopback, with a fresh pair for each table row. The
// row sets both sides' options and handlers, the client's first write starts the handshake, and
// the outcome shows in the exception that write throws, the echo, and the exceptions the server
// recorded. A second test covers copying options and a failed start. A third checks peer names
// directly on OpenSSL objects, without a network.
const std::string kMessage = "only for a trusted peer";
// Stops just before the depth, so a row appends the digit and the reason: "0 was refused (...)" is
// the peer's own certificate, "1 was refused (...)" the one that issued it.
const std::string kRefused = "DTLS_error: Handshake failed: the certificate at depth ";

// A DTLS echo server on 127.0.0.1 that records the exceptions it reports.
struct TrustServer {
  // Guards the exceptions list, which the server's handler fills while the test reads it.
  std::mutex mutex;
  std::vector<std::string> exceptions;
  TqelUDPServer server;  // last: it stops before what its listeners write

  // Handlers are attached before the server is activated, so a failure during the start is
  // recorded as well; the test with the missing CA file depends on that.
  explicit TrustServer(const TqelUDPDTLS_Options& options) {
    server.SetNotifyEvents(neNoSync);
    server.SetHost("127.0.0.1");
    // Port 0 lets the system pick a free port, so runs do not collide; Port() reads the chosen one
    // back once the server is active.
    server.SetPort(0);
    server.SetDTLS(true);
    server.SetDTLSOptions(options);
    server.OnUDPRead = [](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
    server.OnUDPException = [this](TObject*, TqelUDPSocket* socket, const Exception& e) {
      std::lock_guard lock(mutex);
      // The peer is named: a refusal reaches the handler with the client's socket object.
      exceptions.push_back((socket != nullptr ? socket->IP() + " " : std::string("(no peer) ")) + e.Message());
    };
    server.SetActive(true);
  }
  std::uint16_t Port() { return static_cast<std::uint16_t>(server.Bindings().Items(0)->Port()); }
  // Returns a copy made under the lock, so callers can compare it while the server goes on
  // recording.
  std::vector<std::string> Exceptions() {
    std::lock_guard lock(mutex);
    return exceptions;
  }
};

// None leaves the verify event unset, so OpenSSL's verdict stands. The test acts on Pin and Refuse
// for the client only and on AcceptAll for the server only; any other pairing sets no handler.
enum class Handler { None, Pin, Refuse, AcceptAll };

// A row names only what differs from the defaults, under which neither side verifies. Designated
// initialisers must follow declaration order, so moving a field here can stop rows from compiling.
struct Case {
  const char* name;
  // the server
  std::string serverPem{};
  bool serverVerifies = false;
  std::string serverCA{};
  bool requireCertificate = false;
  Handler serverHandler = Handler::None;
  // the client
  std::string clientPem{};
  bool clientVerifies = false;
  std::string clientCA{};
  std::string host = "127.0.0.1";
  std::string verifyName{};
  Handler clientHandler = Handler::None;
  // what happens: the writer's error ("" when the echo comes back) and the server's report
  std::string clientError{};
  // Compared only when it is not empty. A row that expects a client error and leaves this empty
  // says nothing about the server's report.
  std::string serverError{};
};

TEST(DTLSTrust, EachSideAcceptsOnlyWhatItTrustsAndSaysWhy) {
  const TrustFolder& t = TrustFolder::Get();
  const std::string serverLeaf = t.serverLocalhost.pem;
  const std::string clientLeaf = t.clientByCA.pem;
  // OpenSSL checks a chain from the issuer down to the peer, so a handler that refuses everything
  // is stopped at depth 1, while a bad name, date or self-signed certificate is reported at depth
  // 0. When the server refuses, the client learns only the TLS alert; the detailed reason stays in
  // the server's report.
  const Case cases[] = {
      // The client checks the server.
      {.name = "CA-issued server dialled by IP", .serverPem = serverLeaf, .clientPem = clientLeaf,
       .clientVerifies = true, .clientCA = t.caCert},
      {.name = "CA-issued server dialled by name", .serverPem = serverLeaf, .clientPem = clientLeaf,
       .clientVerifies = true, .clientCA = t.caCert, .host = "localhost"},
      {.name = "server for another name, dialled by IP", .serverPem = t.serverOtherName.pem, .clientPem = clientLeaf,
       .clientVerifies = true, .clientCA = t.caCert,
       .clientError = kRefused + "0 was refused (IP address mismatch: it is not issued for 127.0.0.1)."},
      {.name = "server for another name, dialled by name", .serverPem = t.serverOtherName.pem,
       .clientPem = clientLeaf, .clientVerifies = true, .clientCA = t.caCert, .host = "localhost",
       .clientError = kRefused + "0 was refused (hostname mismatch: it is not issued for localhost)."},
      {.name = "server for another name, that name to verify", .serverPem = t.serverOtherName.pem,
       .clientPem = clientLeaf, .clientVerifies = true, .clientCA = t.caCert, .verifyName = "other.example"},
      {.name = "expired server", .serverPem = t.serverExpired.pem, .clientPem = clientLeaf, .clientVerifies = true,
       .clientCA = t.caCert, .clientError = kRefused + "0 was refused (certificate has expired)."},
      {.name = "self-signed server", .serverPem = t.serverSelfSigned.pem, .clientPem = clientLeaf,
       .clientVerifies = true, .clientCA = t.caCert,
       .clientError = kRefused + "0 was refused (self-signed certificate)."},
      {.name = "the system's store does not hold the test CA", .serverPem = serverLeaf, .clientPem = clientLeaf,
       .clientVerifies = true,
       .clientError = kRefused + "0 was refused (unable to get local issuer certificate: its issuer is not trusted)."},
      {.name = "pinned self-signed server", .serverPem = t.serverSelfSigned.pem, .clientPem = clientLeaf,
       .clientVerifies = true, .clientHandler = Handler::Pin},
      {.name = "a handler refuses a certificate OpenSSL accepts", .serverPem = serverLeaf, .clientPem = clientLeaf,
       .clientVerifies = true, .clientCA = t.caCert, .clientHandler = Handler::Refuse,
       .clientError = kRefused + "1 was refused (refused by the verify handler)."},
      {.name = "client not verifying", .serverPem = t.serverSelfSigned.pem, .clientPem = clientLeaf},
      // The server checks the client.
      {.name = "client by the CA, certificate required", .serverPem = serverLeaf, .serverVerifies = true,
       .serverCA = t.caCert, .requireCertificate = true, .clientPem = clientLeaf},
      {.name = "self-signed client, certificate required", .serverPem = serverLeaf, .serverVerifies = true,
       .serverCA = t.caCert, .requireCertificate = true, .clientPem = t.clientSelfSigned.pem,
       .clientError = "DTLS_error: Handshake failed: tlsv1 alert unknown ca.",
       .serverError = "127.0.0.1 " + kRefused + "0 was refused (self-signed certificate)."},
      {.name = "self-signed client presented, none required", .serverPem = serverLeaf, .serverVerifies = true,
       .serverCA = t.caCert, .clientPem = t.clientSelfSigned.pem,
       .clientError = "DTLS_error: Handshake failed: tlsv1 alert unknown ca.",
       .serverError = "127.0.0.1 " + kRefused + "0 was refused (self-signed certificate)."},
      {.name = "server that accepts every client", .serverPem = serverLeaf, .serverVerifies = true,
       .serverHandler = Handler::AcceptAll, .clientPem = t.clientSelfSigned.pem},
      {.name = "both sides verify", .serverPem = serverLeaf, .serverVerifies = true, .serverCA = t.caCert,
       .requireCertificate = true, .clientPem = clientLeaf, .clientVerifies = true, .clientCA = t.caCert,
       .host = "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TqelUDPDTLS_Options serverOptions = test::DTLSServerOptions(c.serverPem);
    serverOptions.VerifyCertificate = c.serverVerifies;
    serverOptions.CAFile = c.serverCA;
    serverOptions.RequirePeerCertificate = c.requireCertificate;
    TrustServer server(serverOptions);
    // Attached after the server has started, which is early enough because no client sends
    // anything before the write below.
    if (c.serverHandler == Handler::AcceptAll)
      server.server.OnDTLSVerifyPeer = [](TObject*, TIdX509*, bool, int, int) { return true; };
    ASSERT_TRUE(server.server.Active()) << ::testing::PrintToString(server.Exceptions());

    TqelUDPCLient client;
    client.SetNotifyEvents(neNoSync);
    client.SetHost(c.host);
    client.SetPort(server.Port());
    client.SetDTLS(true);
    TqelUDPDTLSClient_Options options;
    // One PEM file supplies both the certificate and its key.
    options.CertFile = options.KeyFile = c.clientPem;
    options.VerifyCertificate = c.clientVerifies;
    options.CAFile = c.clientCA;
    options.VerifyName = c.verifyName;
    options.ConnectTimeout = 20000;  // every outcome comes long before
    client.SetDTLSOptions(options);
    // The pin is the very file the server presents, so its self-signed certificate is accepted by
    // equality at depth 0 without any CA.
    const std::string pinned = c.serverPem;
    if (c.clientHandler == Handler::Pin)
      client.OnDTLSVerifyPeer = [pinned](TObject*, TIdX509* cert, bool ok, int depth, int) {
        return AcceptPeerCertificate(cert, ok, depth, pinned);
      };
    if (c.clientHandler == Handler::Refuse)
      client.OnDTLSVerifyPeer = [](TObject*, TIdX509*, bool, int, int) { return false; };
    test::BytesLog echoes;
    client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) { echoes.Add(bytes); };

    std::string error;
    try {
      // The first write carries the handshake with it, so a refusal by either side surfaces here
      // as an exception; no exception leaves error empty.
      client.WriteData(kMessage);
    } catch (const Exception& e) {
      error = e.Message();
    }
    EXPECT_EQ(error, c.clientError);
    if (c.clientError.empty()) {
      // The echo arrives after the write has returned, so it has to be waited for. Comparing the
      // server's list with an empty one then shows that it reported nothing on the way.
      ASSERT_TRUE(PumpUntil([&] { return echoes.Size() == 1; }));
      EXPECT_EQ(test::Text(echoes.Items()[0]), kMessage);
      EXPECT_EQ(server.Exceptions(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(echoes.Size(), 0u);
    }
    if (!c.serverError.empty()) {
      // The refusal reaches the server's OnUDPException, with the client's socket object.
      EXPECT_TRUE(PumpUntil([&] { return !server.Exceptions().empty(); }));
      // Compares the whole list, so a second report of the same refusal would fail too.
      EXPECT_EQ(server.Exceptions(), std::vector<std::string>{c.serverError});
    }
  }
}

TEST(DTLSTrust, OptionsAreCopiedAndAnUnreadableCAFileStopsTheStart) {
  TqelUDPDTLSClient_Options source;
  source.CAFile = "ca.pem";
  source.RequirePeerCertificate = true;
  source.VerifyName = "device.example";
  TqelUDPDTLSClient_Options copy;
  copy.Assign(source);
  EXPECT_EQ(copy.CAFile, "ca.pem");
  EXPECT_TRUE(copy.RequirePeerCertificate);
  EXPECT_EQ(copy.VerifyName, "device.example");
  TqelUDPDTLS_Options common(source);  // the common part only
  EXPECT_EQ(common.CAFile, "ca.pem");
  EXPECT_TRUE(common.RequirePeerCertificate);

  TqelUDPDTLS_Options options = test::DTLSServerOptions(TrustFolder::Get().serverLocalhost.pem);
  options.VerifyCertificate = true;
  // The folder exists but the file does not. The failed start is not thrown at the caller: it
  // arrives through OnUDPException without a socket, hence the "(no peer)" prefix, and the server
  // stays inactive.
  options.CAFile = TrustFolder::Get().dir + "/missing-ca.pem";
  TrustServer server(options);
  EXPECT_FALSE(server.server.Active());
  const std::vector<std::string> reported = server.Exceptions();
  ASSERT_EQ(reported.size(), 1u);
  // A search from position 0 that returns 0 means "starts with", so text after the path is
  // allowed.
  EXPECT_EQ(reported[0].rfind("(no peer) DTLS_error: CA file not found! " + options.CAFile, 0), 0u) << reported[0];
}

// Names are checked as RFC 6125 says: a wildcard stands for one whole left-most label only, and
// the subject's common name never counts.
TEST(DTLSTrust, PeerNameRules) {
  // Builds a client session that demands the given name and a bare certificate carrying the given
  // names, then returns whether they match. The certificate needs no key or signature, because the
  // name checks read only its subject and alternative names.
  auto check = [](const std::string& san, const std::string& cn, const std::string& name) {
    SSL_CTX* context = SSL_CTX_new(DTLS_client_method());
    SSL* ssl = SSL_new(context);
    RequirePeerName(ssl, name);
    X509* certificate = X509_new();
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // An empty text leaves the extension out altogether, the case in which OpenSSL by default
    // would fall back to the common name.
    if (!san.empty()) {
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
      // X509_add_ext stores a copy, so the extension made here must still be freed.
      X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    // The check that verification runs at depth 0, with the session's parameters.
    const X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A host is set for a name and an address for an IP, so a null host selects the address check
    // below. The string belongs to the session, which therefore has to outlive the check.
    const char* host = X509_VERIFY_PARAM_get0_host(const_cast<X509_VERIFY_PARAM*>(param), 0);
    // The flags come from the session because the rules depend on them: with none set, OpenSSL
    // would accept "f*.example.com" for foo.example.com.
    const unsigned flags = X509_VERIFY_PARAM_get_hostflags(param);
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(const_cast<X509_VERIFY_PARAM*>(param));
    // Compared with 1 because these calls return negative values on errors, which must not count
    // as a match.
    const bool matches = host != nullptr ? X509_check_host(certificate, host, 0, flags, nullptr) == 1
                         : ip != nullptr ? X509_check_ip_asc(certificate, ip, 0) == 1
                                         : false;
    // Unlike the host, the address text is a copy owned by the caller; freeing null does nothing.
    OPENSSL_free(ip);
    X509_free(certificate);
    SSL_free(ssl);
    SSL_CTX_free(context);
    return matches;
  };
  struct Row {
    const char* san;
    const char* cn;
    const char* name;
    bool matches;
  } rows[] = {
      {"DNS:localhost", "x", "localhost", true},
      {"DNS:localhost", "x", "LOCALHOST", true},
      {"DNS:*.example.com", "x", "a.example.com", true},
      {"DNS:*.example.com", "x", "a.b.example.com", false},
      {"DNS:*.example.com", "x", "example.com", false},
      {"DNS:f*.example.com", "x", "foo.example.com", false},
      {"DNS:other.example", "localhost", "localhost", false},
      {"", "localhost", "localhost", false},
      {"IP:127.0.0.1", "x", "127.0.0.1", true},
      {"DNS:127.0.0.1", "x", "127.0.0.1", false},
      {"IP:::1", "x", "::1", true},
      {"IP:::1", "x", "[::1]", true},
      {"IP:127.0.0.1", "x", "127.0.0.2", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.san) + " / CN=" + row.cn + " / " + row.name);
    EXPECT_EQ(check(row.san, row.cn, row.name), row.matches);
  }
}

}  // namespace
}  // namespace qel
