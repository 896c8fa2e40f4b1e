// Pre-shared keys: the key files (format, and refused when others may read them), the server's
// PSK file and look-up event, the suites, a table of handshakes between our two components
// (suite x key right or wrong x identity known or unknown) with the reason each side gives, a
// server that offers certificates and PSK together, and a PSK session resumed with a ticket.
#include <gtest/gtest.h>

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "LossyRelay.h"
#include "TestSupport.h"
#include "qelDTLS_PSK.h"
#include "qelP2P.h"
#include "qelSSL_DTLS.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// Distinctive, so that the suite's logs can be searched for them.
const std::string kKeyHex = "c0ffee11c0ffee22c0ffee33c0ffee44";
// The same length as kKeyHex, 32 hex digits for 16 bytes, so it parses without complaint and the
// mismatch shows up only in the handshake. Table() doesn't list it.
const std::string kWrongKeyHex = "badc0de1badc0de2badc0de3badc0de4";
const std::string kIdentity = "device-1";
const std::string kOtherIdentity = "device-2";
// Belongs to kOtherIdentity in Table(). Its start, feed00, like the c0ffee of kKeyHex, is what the
// refusal test searches error texts for, so a change here must be carried over to that search.
const std::string kOtherKeyHex = "feed0001feed0002feed0003feed0004";

// A file in the certificate folder with this content and mode, removed with the object.
struct KeyFile {
  std::string path;
  KeyFile(const std::string& name, const std::string& content, mode_t mode = 0600) {
    // The process id keeps test processes that run side by side apart, and the counter keeps files
    // of one name in one process apart. Several tests hold two "psk-table" or key files at once,
    // and without it the second would overwrite the first.
    static std::atomic<int> count{0};
    path = CertificateFolder::Get().dir + "/" + name + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++count);
    // The unnamed stream is destroyed at the end of this statement, so the content is flushed and
    // the file closed before anything reads it. The mode is set by a separate chmod because the
    // mode at creation depends on the umask, and the tests need exactly the one they name.
    std::ofstream(path) << content;
    ::chmod(path.c_str(), mode);
  }
  ~KeyFile() { ::unlink(path.c_str()); }
};

std::string Table() { return "# devices\n" + kIdentity + ":" + kKeyHex + "\n\n" + kOtherIdentity + ":" + kOtherKeyHex + "\n"; }

// Runs the action and returns the message of the library exception it throws. The code and path
// are written only when one is caught, so callers start the code at a value they don't expect. An
// exception of another type passes through and fails the test.
std::string Thrown(const std::function<void()>& action, Errc* code = nullptr, std::string* path = nullptr) {
  try {
    action();
  } catch (const Exception& e) {
    if (code != nullptr) *code = static_cast<Errc>(e.Code().value());
    if (path != nullptr) *path = e.Path();
    return e.Message();
  }
  // Returned as text, so that a missing exception fails the comparison with the expected message
  // and is readable in the test's output.
  return "(nothing thrown)";
}

TEST(DTLSPSKFiles, KeysAreReadFromPrivateFilesAndBadOnesAreRefusedWithoutTheirContent) {
  {
    // The spaces in front and the newline behind must not count as part of the key: 32 hex digits
    // remain, which gives the 16 bytes checked below.
    KeyFile key("client-key", "  " + kKeyHex + "\n");
    const TqelDTLS_Secret secret = ReadPSKKeyFile(key.path);
    EXPECT_TRUE(secret.SameAs(TqelDTLS_Secret::FromHex(kKeyHex)));
    EXPECT_EQ(secret.Size(), 16u);
    KeyFile table("psk-table", Table());
    const auto keys = TqelDTLS_PSKTable::Load(table.path);
    EXPECT_EQ(keys->Count(), 2u);
    EXPECT_TRUE(keys->Find(kIdentity).SameAs(TqelDTLS_Secret::FromHex(kKeyHex)));
    EXPECT_TRUE(keys->Find(kOtherIdentity).SameAs(TqelDTLS_Secret::FromHex(kOtherKeyHex)));
    // An identity that is not listed gives an empty secret and no exception, so a caller has to
    // test Empty() before it uses the key.
    EXPECT_TRUE(keys->Find("device-3").Empty());
    // The identity ends at the last colon: one may hold colons itself.
    KeyFile colons("psk-table", "urn:dev:1:" + kKeyHex + "\n");
    EXPECT_FALSE(TqelDTLS_PSKTable::Load(colons.path)->Find("urn:dev:1").Empty());
  }
  const struct {
    const char* name;
    bool table;  // a server's PSK file, else a client's key file
    std::string content;
    mode_t mode;
    std::string error;  // after the file name
  } cases[] = {
      {"key readable by the group", false, kKeyHex, 0640, "others may read it (it must have mode 0600)."},
      {"key readable by all", false, kKeyHex, 0604, "others may read it (it must have mode 0600)."},
      {"table readable by all", true, Table(), 0644, "others may read it (it must have mode 0600)."},
      {"key not hex", false, kKeyHex + "zz", 0600, "the key is not hex (the file holds the key as hex)."},
      {"key odd", false, kKeyHex + "1", 0600, "the key has an odd number of hex digits (the file holds the key as hex)."},
      {"key empty", false, "\n", 0600, "the key is empty (the file holds the key as hex)."},
      {"line without colon", true, kIdentity + ":" + kKeyHex + "\n" + kKeyHex + "\n", 0600,
       "line 2 is not identity:hexkey."},
      {"line with a bad key", true, kIdentity + ":" + kKeyHex + "x\n", 0600,
       "line 1: the key is not hex (one key of at most 512 bytes)."},
      {"identity twice", true, Table() + kIdentity + ":" + kOtherKeyHex + "\n", 0600,
       "line 5: identity \"device-1\" is listed twice."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFile file(c.table ? "psk-table" : "client-key", c.content, c.mode);
    // Starts at a value no case expects. If nothing were thrown, the code check below would fail
    // as well as the text check.
    Errc code = Errc::Other;
    std::string path;
    const std::string error = Thrown([&] {
      if (c.table)
        TqelDTLS_PSKTable::Load(file.path);
      else
        ReadPSKKeyFile(file.path);
    }, &code, &path);
    EXPECT_EQ(code, Errc::PSKFile);
    EXPECT_EQ(path, file.path);
    // The cases hold only the end of the text. The kind of file and its path are put in front
    // here, so each refusal is also checked to name the right file.
    EXPECT_EQ(error, std::string("DTLS_error: ") + (c.table ? "PSK file " : "PSK key file ") + file.path + ": " + c.error);
    // Several cases hold a real key with one flaw, such as kKeyHex followed by "zz". The error may
    // say what is wrong and on which line, but must not quote the key, since error texts end up in
    // logs.
    EXPECT_EQ(error.find("c0ffee"), std::string::npos);
    EXPECT_EQ(error.find("feed00"), std::string::npos);
  }
  EXPECT_EQ(Thrown([] { ReadPSKKeyFile("/nonexistent/psk"); }), "DTLS_error: PSK key file /nonexistent/psk: no such file.");
  // Parsed straight from a string, the error has no file to name. The space in the input is
  // allowed, as the next test shows; it is the "g" that is refused.
  EXPECT_EQ(Thrown([] { TqelDTLS_Secret::FromHex("12 3g"); }), "DTLS_error: The pre-shared key is not hex.");
}

TEST(DTLSPSKFiles, ASecretIsHeldOnceAndIdentitiesArePrintedSafely) {
  // White space between the digits is skipped: "00 ff\n10" holds six digits and gives the three
  // bytes 00, FF and 10.
  const TqelDTLS_Secret key = TqelDTLS_Secret::FromHex("00 ff\n10");
  const TqelDTLS_Secret copy = key;  // NOLINT: the copy is what is checked
  // Equal pointers, not just equal bytes: a copy of a secret shares the one buffer, so passing
  // secrets by value leaves no further copies of the key in memory.
  EXPECT_EQ(copy.Data(), key.Data());
  EXPECT_EQ(key.Size(), 3u);
  EXPECT_EQ(key.Data()[1], 0xFF);
  EXPECT_TRUE(TqelDTLS_Secret().Empty());
  // The same length, and only the last byte differs (10 against 11), so a comparison that stopped
  // early or looked at the size alone would fail here.
  EXPECT_FALSE(key.SameAs(TqelDTLS_Secret::FromHex("00ff11")));
  // The quote becomes \x22, the newline \x0a and the byte 1 \x01. The 1 right after \x22 is the
  // identity's own character, not part of the escape. A peer chooses its identity, so without this
  // it could break up a log line.
  EXPECT_EQ(PrintableIdentity("dev\"1\n\x01"), "\"dev\\x221\\x0a\\x01\"");
  // Of 100 characters 64 are kept, and the dots stand outside the closing quote, so a shortened
  // identity can't be mistaken for one that ends in dots.
  EXPECT_EQ(PrintableIdentity(std::string(100, 'a')), "\"" + std::string(64, 'a') + "\"...");
}

// The DTLS suites a context offers: ECDHE-PSK first, CCM8 among them; a server with a certificate
// keeps its certificate suites in front.
std::vector<std::string> Suites(SSL_CTX* context) {
  std::vector<std::string> names;
  // The list belongs to the context and must not be freed here.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    // TLS 1.3 suites don't fix a key exchange, so OpenSSL reports NID_kx_any for them. Left in,
    // they would upset the checks on the first suite and the check that each of a PSK client's
    // names contains PSK.
    if (SSL_CIPHER_get_kx_nid(cipher) != NID_kx_any) names.emplace_back(SSL_CIPHER_get_name(cipher));  // not TLS 1.3's
  }
  return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(DTLSPSKEngine, SuitesPutForwardSecrecyFirstAndKeepTheCoAPSuite) {
  const auto& certs = CertificateFolder::Get();
  KeyFile table("psk-table", Table());
  {
    TqelDTLS_Component client;
    client.DTLSOptions().Mode = dtlsmClient;
    client.DTLSOptions().PSKIdentity = kIdentity;
    client.DTLSOptions().PSKKey = TqelDTLS_Secret::FromHex(kKeyHex);
    client.Initialize();  // no certificate needed
    const auto suites = Suites(client.Context());
    ASSERT_FALSE(suites.empty());
    // Searching backwards from position 0 can match only at position 0, so this tests for a
    // prefix.
    EXPECT_EQ(suites.front().rfind("ECDHE-PSK-", 0), 0u) << suites.front();
    EXPECT_TRUE(Has(suites, "PSK-AES128-CCM8"));
    for (const std::string& name : suites) EXPECT_NE(name.find("PSK"), std::string::npos) << name;
  }
  {
    TqelDTLS_Component server;
    server.DTLSOptions().Mode = dtlsmServer;
    server.DTLSOptions().PSKFile = table.path;
    server.Initialize();
    const auto suites = Suites(server.Context());
    EXPECT_EQ(suites.front().rfind("ECDHE-PSK-", 0), 0u);
    EXPECT_TRUE(Has(suites, "PSK-AES128-CCM8"));
  }
  {
    TqelDTLS_Component both;
    both.DTLSOptions().Mode = dtlsmServer;
    both.DTLSOptions().CertFile = both.DTLSOptions().KeyFile = certs.server;
    both.DTLSOptions().PSKFile = table.path;
    both.Initialize();
    const auto suites = Suites(both.Context());
    EXPECT_EQ(suites.front().find("PSK"), std::string::npos) << suites.front();
    EXPECT_TRUE(Has(suites, "PSK-AES128-CCM8"));
    EXPECT_TRUE(Has(suites, "ECDHE-PSK-CHACHA20-POLY1305"));
  }
  // Settings that cannot work fail the start, and say what is missing.
  const struct {
    const char* name;
    std::function<void(TqelUDPDTLS_Options&)> set;
    std::string error;
  } cases[] = {
      {"identity without key", [](TqelUDPDTLS_Options& o) { o.PSKIdentity = kIdentity; },
       "DTLS_error: The PSK identity needs a key (PSKKey or PSKKeyFile)."},
      {"key without identity", [](TqelUDPDTLS_Options& o) { o.PSKKey = TqelDTLS_Secret::FromHex(kKeyHex); },
       "DTLS_error: A pre-shared key needs its identity (PSKIdentity)."},
      {"key twice", [&](TqelUDPDTLS_Options& o) {
         o.PSKIdentity = kIdentity;
         o.PSKKey = TqelDTLS_Secret::FromHex(kKeyHex);
         o.PSKKeyFile = table.path;
       }, "DTLS_error: Give the pre-shared key as PSKKey or as PSKKeyFile, not both."},
      {"no PSK suite", [](TqelUDPDTLS_Options& o) {
         o.PSKIdentity = kIdentity;
         o.PSKKey = TqelDTLS_Secret::FromHex(kKeyHex);
         o.PSKCiphers = "NO-SUCH-SUITE";
       }, "DTLS_error: No usable PSK suite in \"NO-SUCH-SUITE\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new component for each case, so that options set by one case can't hide or cause the error
    // of the next.
    TqelDTLS_Component client;
    client.DTLSOptions().Mode = dtlsmClient;
    c.set(client.DTLSOptions());
    Errc code = Errc::Other;
    EXPECT_EQ(Thrown([&] { client.Initialize(); }, &code), c.error);
    EXPECT_EQ(code, Errc::BadOption);
  }
}

// A DTLS echo server on 127.0.0.1 that records every error text and every certificate it was
// asked about.
struct PSKEchoServer {
  BytesLog reads;
  std::mutex mutex;
  std::vector<std::string> errors;
  std::atomic<int> verifyCalls{0};
  // Declared after the members its handlers use, so it is destroyed before them: a handler that
  // still runs while the server shuts down finds the log, mutex and list alive.
  TqelUDPServer server;

  explicit PSKEchoServer(const TqelUDPDTLS_Options& options, std::uint16_t port = 0) {
    server.SetHost("127.0.0.1");
    server.SetPort(port);
    server.SetDTLS(true);
    server.SetDTLSOptions(options);
    server.OnUDPRead = [this](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
      reads.Add(bytes);
      socket->WriteData(bytes);
    };
    server.OnUDPException = [this](TObject*, TqelUDPSocket*, const Exception& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e.Message());
    };
    // Counts the call and passes on the verdict it was given, so the handler doesn't change which
    // certificates are accepted.
    server.OnDTLSVerifyPeer = [this](TObject*, TIdX509*, bool ok, int, int) {
      ++verifyCalls;
      return ok;
    };
  }
  // A start that fails is not thrown here: the result is false and the reason arrives through
  // OnUDPException, where Errors() finds it.
  bool Start() {
    server.SetActive(true);
    return server.Active();
  }
  // With port 0 the system picks a free port, so this must be asked of the binding after Start()
  // has succeeded.
  std::uint16_t Port() { return static_cast<std::uint16_t>(server.Bindings().Items(0)->Port()); }
  // Returns a copy made under the lock, so a test can look through it while handlers add further
  // errors.
  std::vector<std::string> Errors() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

TqelUDPDTLSClient_Options ClientPSK(const std::string& identity, const std::string& keyHex, const std::string& suites = "") {
  TqelUDPDTLSClient_Options options;
  options.PSKIdentity = identity;
  options.PSKKey = TqelDTLS_Secret::FromHex(keyHex);
  options.PSKCiphers = suites;
  options.ConnectTimeout = 5000;
  return options;
}

// A client of the server at port with these options; Echo sends one datagram and waits for it.
struct PSKClient {
  BytesLog reads;
  std::atomic<int> verifyCalls{0};
  std::mutex mutex;
  std::vector<std::string> errors;
  TqelUDPCLient client;

  PSKClient(std::uint16_t port, const TqelUDPDTLSClient_Options& options) {
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    client.SetDTLS(true);
    client.SetDTLSOptions(options);
    client.OnUDPRead = [this](TObject*, TqelUDPSocket*, const TqelBytes& bytes) { reads.Add(bytes); };
    client.OnUDPException = [this](TObject*, TqelUDPSocket*, const Exception& e) {
      std::lock_guard lock(mutex);
      errors.push_back(e.Message());
    };
    client.OnDTLSVerifyPeer = [this](TObject*, TIdX509*, bool ok, int, int) {
      ++verifyCalls;
      return ok;
    };
  }
  Errc code = Errc::Other;  // of the write's error
  // "" when the echo came back, else the error the write raised.
  std::string Echo(const std::string& message) {
    try {
      client.WriteData(message);
    } catch (const Exception& e) {
      code = static_cast<Errc>(e.Code().value());
      return e.Message();
    }
    // True at once if an echo was received earlier, so Echo suits a client that has had no reply
    // yet. A second call after a failed one is fine, because nothing was read; after a success,
    // count the reads as the ticket test does.
    if (!PumpUntil([&] { return reads.Size() > 0; }, 10s)) return "(no echo)";
    return Text(reads.Items().back()) == message ? "" : "(another echo)";
  }
};

TEST(DTLSPSKHandshakes, EverySuiteWithTheRightKeyEchoesAndAWrongKeyOrIdentityFailsOnBothSides) {
  KeyFile table("psk-table", Table());
  TqelUDPDTLS_Options serverOptions;
  serverOptions.PSKFile = table.path;
  PSKEchoServer echo(serverOptions);
  // Both traffic logs on: neither may hold a key, as text or as bytes.
  const KeyFile serverLog("server-log", ""), clientLog("client-log", "");
  TqelUDPLogFile log;
  log.Enabled = true;
  log.FileName = serverLog.path;
  echo.server.SetLogFile(log);
  ASSERT_TRUE(echo.Start());
  const std::string failed = "DTLS_error: Handshake failed: ";
  const char* const suites[] = {"", "ECDHE-PSK-CHACHA20-POLY1305", "ECDHE-PSK-AES128-CBC-SHA256",
                                "PSK-AES128-GCM-SHA256", "PSK-AES128-CCM8"};
  // The number of errors the server should have reported so far. Three of the four combinations
  // fail for each suite, so it goes up by 3 per suite and ends at 15.
  std::size_t serverErrors = 0;
  for (const char* suite : suites) {
    for (const bool rightKey : {true, false}) {
      for (const bool knownIdentity : {true, false}) {
        SCOPED_TRACE(std::string(*suite ? suite : "default suites") + (rightKey ? ", right key" : ", wrong key") +
                     (knownIdentity ? ", known identity" : ", unknown identity"));
        const std::string identity = knownIdentity ? kIdentity : "stranger";
        PSKClient client(echo.Port(), ClientPSK(identity, rightKey ? kKeyHex : kWrongKeyHex, suite));
        if (rightKey && knownIdentity) {  // the last of these leaves its log behind
          log.FileName = clientLog.path;
          client.client.SetLogFile(log);
        }
        const std::string result = client.Echo("ping " + std::string(suite));
        std::string clientError, serverError;
        // Tested before the key: for an unknown identity the server has no key to compare, so a
        // wrong key on top of it must give the same errors as the right one.
        if (!knownIdentity) {
          clientError = failed + "the server does not know the PSK identity \"stranger\".";
          serverError = failed + "unknown PSK identity \"stranger\".";
        } else if (!rightKey) {
          clientError = failed + "the server's pre-shared key for identity \"device-1\" differs from ours.";
          serverError = failed + "the client's pre-shared key for identity \"device-1\" differs from ours "
                                 "(its Finished message does not decrypt).";
        }
        EXPECT_EQ(result, clientError);
        if (!clientError.empty()) {
          EXPECT_EQ(client.code, Errc::PSKRefused);
        }
        if (!serverError.empty()) {
          ++serverErrors;
          // The client's write can return before the server has reported its side, so wait for the
          // error. The exact count checked afterwards then catches a second report of the same
          // failure, or one after a good handshake.
          ASSERT_TRUE(PumpUntil([&] { return echo.Errors().size() >= serverErrors; }, 10s));
          EXPECT_EQ(echo.Errors().back(), serverError);
        }
        EXPECT_EQ(echo.Errors().size(), serverErrors);
        EXPECT_EQ(client.verifyCalls, 0);
        EXPECT_TRUE(client.errors.empty());  // raised to the writer
      }
    }
  }
  EXPECT_EQ(echo.verifyCalls, 0);
  // Stopped first, so that the server no longer adds to its log while it is being read.
  echo.server.SetActive(false);
  for (const std::string& path : {serverLog.path, clientLog.path}) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Shows that the search below runs over a log that holds traffic. In an empty log no key would
    // be found either, and the test would prove nothing.
    if (path == serverLog.path) {
      EXPECT_NE(content.find("ping"), std::string::npos);  // it was written
    }
    for (const std::string& hex : {kKeyHex, kWrongKeyHex}) {
      const TqelDTLS_Secret key = TqelDTLS_Secret::FromHex(hex);
      EXPECT_EQ(content.find(hex), std::string::npos) << path;
      // The raw bytes are given with their size because a key is not a zero-terminated string.
      EXPECT_EQ(content.find(std::string(reinterpret_cast<const char*>(key.Data()), key.Size())), std::string::npos)
          << path;
    }
  }
}

TEST(DTLSPSKHandshakes, AServerWithCertificateAndPSKServesBothAndAsksTheVerifierOnlyAboutCertificates) {
  const auto& certs = CertificateFolder::Get();
  KeyFile table("psk-table", Table());
  TqelUDPDTLS_Options serverOptions = DTLSServerOptions(certs.server);
  serverOptions.PSKFile = table.path;
  serverOptions.VerifyCertificate = true;
  serverOptions.CAFile = certs.client;
  serverOptions.PSKIdentityHint = "our-gateway";
  PSKEchoServer echo(serverOptions);
  ASSERT_TRUE(echo.Start());
  {
    PSKClient client(echo.Port(), ClientPSK(kOtherIdentity, kOtherKeyHex));
    EXPECT_EQ(client.Echo("psk"), "");
    EXPECT_EQ(client.verifyCalls, 0);
  }
  // Checked before the certificate client connects, so the count of at least 1 further down can
  // come only from that client.
  EXPECT_EQ(echo.verifyCalls, 0);
  {
    TqelUDPCLient client;
    DTLSClientProbe probe;
    client.SetHost("127.0.0.1");
    probe.Attach(client, echo.Port(), certs.client, certs.server);
    client.WriteData(std::string("certificate"));
    ASSERT_TRUE(PumpUntil([&] { return probe.reads.Size() >= 1; }, 10s));
    EXPECT_GE(probe.Verified(), 1u);
    EXPECT_TRUE(probe.Errors().empty());
  }
  EXPECT_GE(echo.verifyCalls, 1);  // the certificate client's certificate
  EXPECT_TRUE(echo.Errors().empty());
}

TEST(DTLSPSKHandshakes, TheLookupEventServesIdentitiesTheFileLacksOnTheHandshakeThread) {
  KeyFile table("psk-table", Table());
  TqelUDPDTLS_Options serverOptions;
  serverOptions.PSKFile = table.path;
  PSKEchoServer echo(serverOptions);
  std::mutex mutex;
  std::vector<std::string> asked;
  std::atomic<bool> onMainThread{false};
  echo.server.OnDTLSPSKLookup = [&](TObject*, const std::string& ip, std::uint16_t port, const std::string& identity,
                                    TqelDTLS_Secret& key) {
    // Only noted here and checked at the end, so that the handler itself behaves the same on
    // whichever thread it is called.
    if (MainThread::IsMainThread()) onMainThread = true;
    {
      std::lock_guard lock(mutex);
      asked.push_back(identity + "@" + ip + ":" + std::to_string(port != 0));
    }
    // A handler that throws must refuse that one client just as returning false does: the loop
    // below expects the same text for "broken" as for "device-8".
    if (identity == "broken") throw Exception("lookup failed");
    if (identity != "device-9") return false;
    key = TqelDTLS_Secret::FromHex(kOtherKeyHex);
    return true;
  };
  ASSERT_TRUE(echo.Start());
  {
    PSKClient client(echo.Port(), ClientPSK("device-9", kOtherKeyHex));
    EXPECT_EQ(client.Echo("from the event"), "");
  }
  {
    PSKClient client(echo.Port(), ClientPSK(kIdentity, kKeyHex));
    EXPECT_EQ(client.Echo("from the file"), "");
  }
  for (const std::string identity : {"device-8", "broken"}) {
    PSKClient client(echo.Port(), ClientPSK(identity, kOtherKeyHex));
    EXPECT_EQ(client.Echo("refused"),
              "DTLS_error: Handshake failed: the server does not know the PSK identity \"" + identity + "\".");
  }
  std::lock_guard lock(mutex);
  // device-1 connected too but is missing here: the file is asked first and the event only for
  // what it lacks. The exact list also shows one call per handshake, with the identity, address
  // and port of the client.
  EXPECT_EQ(asked, (std::vector<std::string>{"device-9@127.0.0.1:1", "device-8@127.0.0.1:1", "broken@127.0.0.1:1"}));
  EXPECT_FALSE(onMainThread);
}

TEST(DTLSPSKHandshakes, AServerRefusesToStartWithAPSKFileOthersMayRead) {
  KeyFile table("psk-table", Table(), 0644);
  TqelUDPDTLS_Options serverOptions;
  serverOptions.PSKFile = table.path;
  PSKEchoServer echo(serverOptions);
  EXPECT_FALSE(echo.Start());
  ASSERT_EQ(echo.Errors().size(), 1u);
  EXPECT_EQ(echo.Errors()[0],
            "DTLS_error: PSK file " + table.path + ": others may read it (it must have mode 0600).");
  // The client's key file likewise: its write fails and names the file.
  KeyFile key("client-key", kKeyHex, 0644);
  // Nothing but the mode changes. The same file that stopped the first server lets the second one
  // start.
  ASSERT_EQ(::chmod(table.path.c_str(), 0600), 0);
  PSKEchoServer served(serverOptions);
  ASSERT_TRUE(served.Start());
  TqelUDPDTLSClient_Options options;
  options.PSKIdentity = kIdentity;
  options.PSKKeyFile = key.path;
  PSKClient client(served.Port(), options);
  EXPECT_EQ(client.Echo("never"), "DTLS_error: PSK key file " + key.path + ": others may read it (it must have mode 0600).");
  ASSERT_EQ(::chmod(key.path.c_str(), 0600), 0);
  // After this the same client, with its options unchanged, starts over and accepts the key file
  // now that its mode is 0600.
  client.client.ClearDTLS();
  EXPECT_EQ(client.Echo("now"), "");
}

TEST(DTLSPSKHandshakes, APSKSessionResumesWithATicket) {
  // Handshake message numbers from the TLS standard. Both messages are sent before encryption
  // begins, so the relay between client and server can count them.
  constexpr std::uint8_t kServerHello = 2, kClientKeyExchange = 16;
  KeyFile table("psk-table", Table());
  TqelUDPDTLS_Options serverOptions;
  serverOptions.PSKFile = table.path;
  PSKEchoServer echo(serverOptions);
  ASSERT_TRUE(echo.Start());
  LossyRelay relay(echo.Port());
  TqelUDPDTLSClient_Options options = ClientPSK(kIdentity, kKeyHex);
  options.AutoHandshakeTimeout = 200;  // a write after this much quiet handshakes anew
  PSKClient client(relay.Port(), options);
  ASSERT_EQ(client.Echo("first"), "");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {  // a new engine, the same ticket keys
      echo.server.SetActive(false);
      ASSERT_TRUE(echo.Start());
    }
    // 250 ms is longer than the AutoHandshakeTimeout of 200, so the write below starts a new
    // handshake instead of using the old session.
    const auto until = std::chrono::steady_clock::now() + 250ms;
    PumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, 5s);
    // Earlier echoes stay in the list, so the wait is for one more than before: in round 0 there
    // is 1, and the loop goes on at 2.
    const std::size_t before = client.reads.Size();
    client.client.WriteData("again " + std::to_string(i));
    ASSERT_TRUE(PumpUntil([&] { return client.reads.Size() > before; }, 10s));
  }
  // One for the first echo and one for each of the three rounds. Fewer would mean that a write had
  // gone out on the old session and no resumption was tested.
  EXPECT_EQ(relay.HandshakeMessages(RelayDirection::ToClient, kServerHello), 4u);
  // Only the first handshake was a full one: the key exchange is what a resumption skips.
  EXPECT_EQ(relay.HandshakeMessages(RelayDirection::ToServer, kClientKeyExchange), 1u);
  EXPECT_TRUE(echo.Errors().empty());
}

}  // namespace
}  // namespace qel::test
