// The DTLS engine: option records, context errors, two engines back to back in memory, cookies,
// peer verification, the handshake wait and sessions shared between threads.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "TestSupport.h"
#include "qelBase_Helpers.h"
#include "qelSSL_DTLS.h"
#include "qelDTLS_SessionCache.h"
#include "qelDTLS_TicketKeys.h"
#include "qelDTLS_Trace.h"
#include "qelSocket_Classes.h"
#include "qelUDP_DTLSClient_Options.h"
#include "qelUDP_DTLS_Options.h"

using namespace qel;
using namespace std::chrono_literals;
using qel::test::BytesLog;
using qel::test::CertificateFolder;
using qel::test::ErrorOf;
using qel::test::Inbox;
using qel::test::PumpUntil;

namespace {

using qel::test::Bytes;
using qel::test::Text;

void UseCertificate(TqelDTLS_Component& engine, const std::string& pem, TwsDTLSMode mode) {
  engine.DTLSOptions().CertFile = pem;
  engine.DTLSOptions().KeyFile = pem;
  engine.DTLSOptions().Mode = mode;
}

constexpr std::uint16_t kClientPort = 40001;
constexpr std::uint16_t kServerPort = 40002;
const std::string kLoopback = "127.0.0.1";

// A client and a server engine wired back to back: each one's OnWrite is posted to the other's
// Read on that side's own thread. `tamper` may change or drop (return false) a client datagram.
struct EnginePair {
  TqelDTLS_Component client;
  TqelDTLS_Component server;
  BytesLog clientSent, serverSent, clientGot, serverGot;
  std::atomic<int> clientConnected{0}, serverConnected{0};
  std::function<bool(TqelBytes&, std::string&, std::uint16_t&)> tamper;
  // Declared after the engines: these threads stop before the engines go.
  std::unique_ptr<Inbox> toServer, toClient;
  std::unique_ptr<Inbox> toServerFromElsewhere;

  EnginePair() {
    const auto& certs = CertificateFolder::Get();
    UseCertificate(client, certs.client, dtlsmClient);
    UseCertificate(server, certs.server, dtlsmServer);
    toServer = std::make_unique<Inbox>(server, kLoopback, kClientPort);
    toServerFromElsewhere = std::make_unique<Inbox>(server, kLoopback, kClientPort + 100);
    toClient = std::make_unique<Inbox>(client, kLoopback, kServerPort);
    client.OnWrite = [this](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
      clientSent.Add(b);
      TqelBytes datagram = b;
      std::string address = kLoopback;
      std::uint16_t port = kClientPort;
      if (tamper && !tamper(datagram, address, port)) return;
      (port == kClientPort ? toServer : toServerFromElsewhere)->Post(datagram);
    };
    server.OnWrite = [this](TObject*, const std::string& ip, std::uint16_t port, const TqelBytes& b, const void*) {
      serverSent.Add(b);
      if (ip == kLoopback && port == kClientPort) toClient->Post(b);
    };
    client.OnRead = [this](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
      clientGot.Add(b);
    };
    server.OnRead = [this](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
      serverGot.Add(b);
    };
    client.OnConnected = [this](TObject*) { ++clientConnected; };
    server.OnConnected = [this](TObject*) { ++serverConnected; };
  }
  ~EnginePair() {
    toServer.reset();
    toServerFromElsewhere.reset();
    toClient.reset();
  }
};

int RecordType(const TqelBytes& datagram) { return datagram.empty() ? -1 : datagram[0]; }
int HandshakeType(const TqelBytes& datagram) { return datagram.size() > 13 ? datagram[13] : -1; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Option records

TEST(DTLSOptions, Defaults) {
  TqelSocketOpenSSL_Options socket;
  EXPECT_EQ(socket.APIVersion, oslAPI_1_0);
  EXPECT_EQ(socket.LibPath, oslpNone);
  EXPECT_TRUE(socket.LibPathCustom.empty());
  EXPECT_EQ(socket.UnixSymLinks, oslsSymLinksDefault);

  TqelUDPDTLSClient_Options dtls;
  EXPECT_EQ(dtls.OpenSSL_Options().APIVersion, oslAPI_1_1);
  EXPECT_FALSE(dtls.VerifyCertificate);
  EXPECT_EQ(dtls.VerifyDepth, 0);
  EXPECT_EQ(dtls.Mode, dtlsmUndefined);
  EXPECT_EQ(dtls.Version, dtlsUndefined);
  EXPECT_TRUE(dtls.CertFile.empty() && dtls.KeyFile.empty() && dtls.RootCertFile.empty() &&
              dtls.Password.empty());
  EXPECT_EQ(dtls.ConnectTimeout, 1000u);
  EXPECT_EQ(dtls.MaxPendingHandshakes, 1024);
  EXPECT_EQ(dtls.MTU, 1200u);
}

TEST(DTLSOptions, AssignCopiesEveryFieldAndRefusesOtherClasses) {
  TqelUDPDTLSClient_Options source;
  source.CertFile = "c.pem";
  source.KeyFile = "k.pem";
  source.Password = "pw";
  source.Mode = dtlsmServer;
  source.Version = dtls1_2;
  source.RootCertFile = "r.pem";
  source.OpenSSL_Options().APIVersion = oslAPI_3_0;
  source.OpenSSL_Options().LibPath = oslpCustomPath;
  source.OpenSSL_Options().LibPathCustom = "/opt/ssl";
  source.OpenSSL_Options().UnixSymLinks = oslsSymLinksLoad;
  source.VerifyCertificate = true;
  source.VerifyDepth = 3;
  source.MaxPendingHandshakes = 7;
  source.ConnectTimeout = 250;
  source.MTU = 576;

  TqelUDPDTLSClient_Options target;
  target.Assign(source);
  EXPECT_EQ(target.CertFile, "c.pem");
  EXPECT_EQ(target.KeyFile, "k.pem");
  EXPECT_EQ(target.Password, "pw");
  EXPECT_EQ(target.Mode, dtlsmServer);
  EXPECT_EQ(target.Version, dtls1_2);
  EXPECT_EQ(target.RootCertFile, "r.pem");
  EXPECT_EQ(target.OpenSSL_Options().APIVersion, oslAPI_3_0);
  EXPECT_EQ(target.OpenSSL_Options().LibPath, oslpCustomPath);
  EXPECT_EQ(target.OpenSSL_Options().LibPathCustom, "/opt/ssl");
  EXPECT_EQ(target.OpenSSL_Options().UnixSymLinks, oslsSymLinksDefault);  // never copied
  EXPECT_TRUE(target.VerifyCertificate);
  EXPECT_EQ(target.VerifyDepth, 3);
  EXPECT_EQ(target.MaxPendingHandshakes, 7);
  EXPECT_EQ(target.ConnectTimeout, 250u);
  EXPECT_EQ(target.MTU, 576u);
  EXPECT_NE(&target.OpenSSL_Options(), &source.OpenSSL_Options());

  // From the common record the client's own ConnectTimeout stays.
  TqelUDPDTLS_Options common;
  common.CertFile = "other.pem";
  target.Assign(common);
  EXPECT_EQ(target.CertFile, "other.pem");
  EXPECT_EQ(target.ConnectTimeout, 250u);

  TqelSocketOpenSSL_Options openSSL;
  EXPECT_EQ(ErrorOf([&] { target.Assign(openSSL); }),
            "Cannot assign a TqelSocketOpenSSL_Options to a TqelUDPDTLSClient_Options");
  EXPECT_EQ(ErrorOf([&] { openSSL.Assign(common); }),
            "Cannot assign a TqelUDPDTLS_Options to a TqelSocketOpenSSL_Options");
}

// ---------------------------------------------------------------------------------------------
// Binding helpers

TEST(DTLSBinding, LoadFailureMessageQuotesEntries) {
  openssl::LoadStatus status;
  EXPECT_EQ(openssl::LoadFailureMessage(status), "Could not load SSL library.");
  status.failures = {"Failed to load libssl.so.3.", "SSL_new", "a\"b"};
  EXPECT_EQ(openssl::LoadFailureMessage(status),
            "Could not load SSL library.\r\n***PATH*** \r\n***VERSION*** \r\n***METHODS*** "
            "\"Failed to load libssl.so.3.\",SSL_new,\"a\"\"b\"");
}

TEST(DTLSBinding, SplitRecordsNeverCutsARecord) {
  auto record = [](std::size_t payload, std::uint8_t fill) {
    TqelBytes r(13 + payload, fill);
    r[11] = static_cast<std::uint8_t>(payload >> 8);
    r[12] = static_cast<std::uint8_t>(payload & 0xff);
    return r;
  };
  auto join = [](std::initializer_list<TqelBytes> parts) {
    TqelBytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const TqelBytes a = record(3000, 1), b = record(3000, 2), c = record(3000, 3), big = record(9000, 4);
  struct Case {
    TqelBytes input;
    std::vector<TqelBytes> expected;
  } cases[] = {
      {join({a, b}), {join({a, b})}},
      {join({a, b, c}), {join({a, b}), c}},           // a third record would cross 8192
      {join({a, big, b}), {a, big, b}},               // an oversized record goes alone
      {TqelBytes{22, 254}, {TqelBytes{22, 254}}},     // a short tail is kept, not dropped
  };
  for (const Case& test : cases) EXPECT_EQ(openssl::SplitRecords(test.input, 8192), test.expected);
}

// ---------------------------------------------------------------------------------------------
// Context errors

TEST(DTLSEngine, InitializeErrorsCarryTheirExactMessages) {
  const auto& certs = CertificateFolder::Get();
  const std::string missing = certs.dir + "/missing.pem";
  struct Case {
    const char* name;
    std::function<void(TqelUDPDTLS_Options&)> setup;
    std::string message;
  } cases[] = {
      {"api 1.0", [](auto& o) { o.OpenSSL_Options().APIVersion = oslAPI_1_0; },
       "DTLS_error: DTLS not supported, select a new OpenSSL API Version."},
      // Each names the file and what is wrong with it, after the text it always began with.
      {"missing certificate", [&](auto& o) { o.CertFile = missing; },
       "DTLS_error: Certificate not found! '" + missing + "' does not exist."},
      {"unreadable certificate (a folder)", [&](auto& o) { o.CertFile = certs.dir; },
       "DTLS_error: Certificate not found! '" + certs.dir + "' cannot be read (Is a directory)."},
      {"no certificate in the file", [&](auto& o) { o.CertFile = certs.otherKey; },
       "DTLS_error: Certificate not found! '" + certs.otherKey + "' holds no PEM certificate."},
      {"empty certificate name", [](auto& o) { o.CertFile.clear(); },
       "DTLS_error: Certificate not found! No certificate file is set."},
      {"missing root chain", [&](auto& o) { o.RootCertFile = missing; },
       "DTLS_error: Root Certificate not found! '" + missing + "' does not exist."},
      {"missing key", [&](auto& o) { o.KeyFile = missing; },
       "DTLS_error: Private Key not found! '" + missing + "' does not exist."},
      {"no key in the file", [&](auto& o) { o.KeyFile = certs.caCert; },
       "DTLS_error: Private Key not found! '" + certs.caCert + "' holds no PEM private key."},
      {"key of another certificate", [&](auto& o) { o.KeyFile = certs.otherEcKey; },
       "DTLS_error: Invalid Private Key! '" + certs.otherEcKey + "' is not the key of the certificate in '" +
           certs.server + "'."},
      {"key of another type", [&](auto& o) { o.KeyFile = certs.otherKey; },
       "DTLS_error: Invalid Private Key! '" + certs.otherKey + "' is not the key of the certificate in '" +
           certs.server + "'."},
      {"root chain replaces the certificate",
       [&](auto& o) {
         o.CertFile = missing;
         o.RootCertFile = certs.leafChain;
         o.KeyFile = certs.leafKey;
       },
       "(no error)"},
  };
  for (const Case& test : cases) {
    for (TwsDTLSMode mode : {dtlsmClient, dtlsmServer}) {
      SCOPED_TRACE(test.name);
      TqelDTLS_Component engine;
      UseCertificate(engine, certs.server, mode);
      engine.SetConnectTimeout(0);
      test.setup(engine.DTLSOptions());
      EXPECT_EQ(ErrorOf([&] { engine.Initialize(); }), test.message);
      EXPECT_EQ(engine.Initialized(), test.message == "(no error)");
      // Every later working call repeats the attempt and fails the same way.
      if (test.message != "(no error)") {
        EXPECT_EQ(ErrorOf([&] { engine.Read(kLoopback, 1, Bytes("x")); }), test.message);
        EXPECT_EQ(ErrorOf([&] { engine.Write(kLoopback, 1, Bytes("x")); }), test.message);
        EXPECT_EQ(engine.Connections().Count(), 0);
      }
    }
  }
}

// A key log that cannot be opened fails the context like a certificate does, naming the file.
TEST(DTLSEngine, AKeyLogFileThatCannotBeOpenedFailsTheStart) {
  const auto& certs = CertificateFolder::Get();
  const std::string unopenable = certs.dir + "/no-such-folder/keys.log";
  SetDTLSKeyLogFile(unopenable);
  TqelDTLS_Component engine;
  UseCertificate(engine, certs.server, dtlsmServer);
  const std::string error = ErrorOf([&] { engine.Initialize(); });
  SetDTLSKeyLogFile("");
  EXPECT_EQ(error, "DTLS_error: Key log file cannot be opened! '" + unopenable + "' No such file or directory.");
  EXPECT_FALSE(engine.Initialized());
  EXPECT_EQ(ErrorOf([&] { engine.Initialize(); }), "(no error)");  // off again
}

// ---------------------------------------------------------------------------------------------
// Sessions and keys

TEST(DTLSEngine, SessionsAreKeyedByAddressAndPortWhateverTheirSpelling) {
  const auto& certs = CertificateFolder::Get();
  TqelDTLS_Component engine;
  UseCertificate(engine, certs.server, dtlsmServer);
  engine.Initialize();
  for (const char* address : {" 127.0.0.1", "127.0.0.1 ", "::ffff:127.0.0.1", "localhost", "::1",
                              "0:0:0:0:0:0:0:1"})
    engine.GetConnection(address, 5430);
  // A name is resolved: "localhost" is the IPv4 loopback's session.
  EXPECT_EQ(engine.Connections().Count(), 2);
  auto session = engine.Connections().Find("127.0.0.1", 5430);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Peer.IP(), "127.0.0.1");
  EXPECT_EQ(session->Peer.Port(), 5430);
  EXPECT_EQ(session->Mode, dtlsmServer);
  EXPECT_EQ(engine.Connections().Find("::1", 5430), engine.Connections().Find("0::1", 5430));
  EXPECT_FALSE(engine.DeleteConnection("127.0.0.1", 5431));
  EXPECT_EQ(engine.Connections().Count(), 2);
  EXPECT_TRUE(engine.DeleteConnection("127.0.0.1", 5430));
  EXPECT_FALSE(engine.Connections().Find("127.0.0.1", 5430));
}

TEST(DTLSEngine, TwoThreadsAskingForOneNewPeerGetOneSession) {
  const auto& certs = CertificateFolder::Get();
  for (int round = 0; round < 10; ++round) {
    TqelDTLS_Component engine;
    UseCertificate(engine, certs.client, dtlsmClient);
    BytesLog sent;
    engine.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
      sent.Add(b);
    };
    engine.Initialize();
    std::latch start(2);
    std::shared_ptr<TqelDTLS_Connection> a, b;
    std::thread first([&] { start.arrive_and_wait(); a = engine.GetConnection(kLoopback, 9); });
    std::thread second([&] { start.arrive_and_wait(); b = engine.GetConnection(kLoopback, 9); });
    first.join();
    second.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(engine.Connections().Count(), 1);
    EXPECT_EQ(sent.Size(), 1u);  // one ClientHello
  }
}

// ---------------------------------------------------------------------------------------------
// Two engines back to back

// A datagram that looks like a first ClientHello but whose records are too short to be one (a
// record length that cuts it): the server answers nothing and keeps nothing, and reads no further
// than the datagram.
TEST(DTLSEngine, AHelloCutShortByItsRecordLengthsIsDropped) {
  EnginePair pair;
  TqelBytes datagram(26, 0);
  datagram[0] = 22;  // handshake record, epoch 0, length 0
  datagram[1] = 0xfe;
  datagram[2] = 0xfd;
  datagram[13] = 1;  // the next record's type is where a ClientHello's message type would be
  datagram[14] = 0xfe;
  datagram[15] = 0xfd;
  datagram[24] = 0;
  datagram[25] = 0;
  pair.server.Read(kLoopback, kClientPort, datagram);
  EXPECT_EQ(pair.serverSent.Size(), 0u);
  EXPECT_EQ(pair.server.Connections().Count(), 0);
}

TEST(DTLSEngine, BackToBackHandshakeAndDataBothWays) {
  EnginePair pair;
  // Right after creation: waits for the handshake, which the inbox threads complete.
  pair.client.SetConnectTimeout(10000);
  pair.client.Write(kLoopback, kServerPort, Bytes("hello server"));
  // The writer goes on as soon as the session is up; OnConnected runs on the reading thread.
  EXPECT_TRUE(PumpUntil([&] { return pair.clientConnected.load() == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
  EXPECT_EQ(Text(pair.serverGot.Items()[0]), "hello server");
  EXPECT_EQ(pair.serverConnected.load(), 1);
  // The server's first answer is a HelloVerifyRequest.
  const auto serverSent = pair.serverSent.Items();
  ASSERT_GE(serverSent.size(), 2u);
  EXPECT_EQ(RecordType(serverSent[0]), 22);
  EXPECT_EQ(HandshakeType(serverSent[0]), 3);
  // The message left as one application-data datagram after the handshake ones.
  const auto clientSent = pair.clientSent.Items();
  EXPECT_EQ(RecordType(clientSent.back()), 23);
  for (std::size_t i = 0; i + 1 < clientSent.size(); ++i) EXPECT_NE(RecordType(clientSent[i]), 23);

  const std::size_t serverWrites = pair.serverSent.Size();
  EXPECT_GT(pair.server.Write(kLoopback, kClientPort, Bytes("hello client")), 0);
  EXPECT_EQ(pair.serverSent.Size(), serverWrites + 1);
  ASSERT_TRUE(PumpUntil([&] { return pair.clientGot.Size() == 1; }));
  EXPECT_EQ(Text(pair.clientGot.Items()[0]), "hello client");
  // Handshake datagrams raised no OnRead on either side.
  EXPECT_EQ(pair.serverGot.Size(), 1u);
  EXPECT_TRUE(pair.toServer->Errors().empty());
  EXPECT_TRUE(pair.toClient->Errors().empty());
}

TEST(DTLSEngine, OneDatagramWithTwoRecordsRaisesTwoReads) {
  EnginePair pair;
  pair.client.SetConnectTimeout(10000);
  pair.client.Write(kLoopback, kServerPort, Bytes("first"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
  // Hold the next two records back and deliver them as one datagram.
  BytesLog held;
  pair.tamper = [&](TqelBytes& b, std::string&, std::uint16_t&) {
    held.Add(b);
    return false;
  };
  pair.client.Write(kLoopback, kServerPort, Bytes("second"));
  pair.client.Write(kLoopback, kServerPort, Bytes("third, longer"));
  ASSERT_EQ(held.Size(), 2u);
  const auto records = held.Items();
  TqelBytes both = records[0];
  both.insert(both.end(), records[1].begin(), records[1].end());
  pair.toServer->Post(both);
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 3; }));
  const auto got = pair.serverGot.Items();
  EXPECT_EQ(Text(got[1]), "second");
  EXPECT_EQ(Text(got[2]), "third, longer");
}

// A changed cookie, or a good one sent back from another address and port, ends the handshake.
TEST(DTLSEngine, CookieOnlyServesItsOwnPeer) {
  enum class Fault { AlterOneByte, OtherAddress };
  for (Fault fault : {Fault::AlterOneByte, Fault::OtherAddress}) {
    SCOPED_TRACE(fault == Fault::AlterOneByte ? "altered" : "other address");
    EnginePair pair;
    pair.client.SetConnectTimeout(300);
    std::atomic<int> helloes{0};
    pair.tamper = [&](TqelBytes& b, std::string&, std::uint16_t& port) {
      if (RecordType(b) != 22 || HandshakeType(b) != 1) return true;
      if (++helloes != 2) return true;  // the second ClientHello carries the cookie
      const std::size_t cookieAt = test::ClientHelloCookieAt(b);
      EXPECT_EQ(b[cookieAt], 16);
      if (fault == Fault::AlterOneByte)
        b[cookieAt + 1 + 7] ^= 0x01;
      else
        port = kClientPort + 100;
      return true;
    };
    EXPECT_EQ(ErrorOf([&] { pair.client.Write(kLoopback, kServerPort, Bytes("x")); }),
              "DTLS_error: Connection timeout.");
    EXPECT_EQ(helloes.load(), 2);
    EXPECT_EQ(pair.serverConnected.load(), 0);
    EXPECT_EQ(pair.serverGot.Size(), 0u);
  }
}

// Servers of one fleet key file make the same cookies: a hello that returns the cookie one of
// them issued is taken by another (it answers with its ServerHello); one of another fleet, or
// with its own random secret, asks for a cookie of its own again.
TEST(DTLSEngine, ACookieOfOneServerOfAFleetIsGoodWithAnother) {
  const std::string dir = CertificateFolder::Get().dir, pid = std::to_string(::getpid());
  const std::string fleet = dir + "/fleet-cookie-" + pid, otherFleet = fleet + "-other";
  for (const std::string& file : {fleet, otherFleet}) {
    ::unlink(file.c_str());
    ASSERT_FALSE(MakeFleetKeyFile(file));
  }
  const struct {
    const char* name;
    std::string file;  // of the second server; "" for none
    int answer;        // its first handshake message
  } cases[] = {{"the same fleet", fleet, 2}, {"another fleet", otherFleet, 3}, {"no fleet", "", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the pair, whose threads use them until it is gone.
    TqelDTLS_Component other;
    BytesLog otherSent;
    std::atomic<int> hellos{0};
    UseCertificate(other, CertificateFolder::Get().server, dtlsmServer);
    if (!c.file.empty()) other.SetTicketKeys(std::make_shared<TqelDTLS_TicketKeys>(3600, c.file));
    other.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
      otherSent.Add(b);
    };
    EnginePair pair;
    pair.server.SetTicketKeys(std::make_shared<TqelDTLS_TicketKeys>(3600, fleet));
    pair.client.SetConnectTimeout(300);
    // The hello with the cookie goes to the other server instead, as a balancer that changed
    // its mind would send it.
    pair.tamper = [&](TqelBytes& b, std::string&, std::uint16_t&) {
      if (RecordType(b) != 22 || HandshakeType(b) != 1 || ++hellos != 2) return true;
      other.Read(kLoopback, kClientPort, b);
      return false;
    };
    EXPECT_EQ(ErrorOf([&] { pair.client.Write(kLoopback, kServerPort, Bytes("x")); }),
              "DTLS_error: Connection timeout.");
    ASSERT_GE(hellos.load(), 2);
    ASSERT_GE(otherSent.Size(), 1u);
    EXPECT_EQ(HandshakeType(otherSent.Items()[0]), c.answer);
  }
  for (const std::string& file : {fleet, otherFleet}) ::unlink(file.c_str());
}

// A client that dropped its session handshakes again from the same address and port: the
// server's finished session for that peer gives way to a new one, with no clear on the server.
TEST(DTLSEngine, APeerStartingOverReplacesItsFinishedSession) {
  EnginePair pair;
  pair.client.SetConnectTimeout(10000);
  pair.client.Write(kLoopback, kServerPort, Bytes("first"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
  const auto before = pair.server.GetConnection(kLoopback, kClientPort);

  ASSERT_TRUE(pair.client.DeleteConnection(kLoopback, kServerPort));
  pair.client.Write(kLoopback, kServerPort, Bytes("second"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 2; }));
  EXPECT_EQ(Text(pair.serverGot.Items()[1]), "second");
  EXPECT_EQ(pair.serverConnected.load(), 2);
  EXPECT_EQ(pair.server.Connections().Count(), 1);
  EXPECT_NE(pair.server.GetConnection(kLoopback, kClientPort), before);
  // The new session carries data back as well.
  EXPECT_GT(pair.server.Write(kLoopback, kClientPort, Bytes("back")), 0);
  ASSERT_TRUE(PumpUntil([&] { return pair.clientGot.Size() == 1; }));
  EXPECT_EQ(Text(pair.clientGot.Items()[0]), "back");
  EXPECT_TRUE(pair.toServer->Errors().empty());
}

// Anyone can send a ClientHello with the peer's address: without a good cookie it must not
// end the peer's finished session, and neither must a late copy of the hello that opened it.
TEST(DTLSEngine, HellosWithoutAGoodCookieLeaveAFinishedSessionAlone) {
  EnginePair pair;
  pair.client.SetConnectTimeout(10000);
  pair.client.Write(kLoopback, kServerPort, Bytes("first"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
  std::vector<TqelBytes> hellos;
  for (const TqelBytes& b : pair.clientSent.Items())
    if (RecordType(b) == 22 && HandshakeType(b) == 1) hellos.push_back(b);
  ASSERT_EQ(hellos.size(), 2u);  // without, then with the cookie
  const std::size_t cookieAt = test::ClientHelloCookieAt(hellos[1]);
  ASSERT_EQ(hellos[1][cookieAt], 16);
  TqelBytes altered = hellos[1];
  altered[cookieAt + 1 + 3] ^= 0x40;
  const TqelBytes cutShort(hellos[1].begin(), hellos[1].begin() + 14);
  TqelBytes noBody(hellos[1].begin(), hellos[1].begin() + cookieAt);  // ends before the cookie
  struct Case {
    const char* name;
    TqelBytes hello;
  } cases[] = {{"no cookie", hellos[0]},
               {"altered cookie", altered},
               {"cut after the type", cutShort},
               {"cut before the cookie", noBody},
               // a resend of the hello that opened this session, turning up late
               {"late copy with its good cookie", hellos[1]}};
  const auto session = pair.server.GetConnection(kLoopback, kClientPort);
  std::size_t got = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pair.toServer->Post(c.hello);
    // The inbox keeps order: once this message arrives, the hello was handled.
    pair.client.Write(kLoopback, kServerPort, Bytes(c.name));
    ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == got + 1; }));
    ++got;
    EXPECT_EQ(Text(pair.serverGot.Items().back()), c.name);
    EXPECT_EQ(pair.server.GetConnection(kLoopback, kClientPort), session);
  }
  EXPECT_EQ(pair.serverConnected.load(), 1);
  EXPECT_EQ(pair.server.Connections().Count(), 1);
  EXPECT_TRUE(pair.toServer->Errors().empty());
}

// A client that restarted on the same address and port: its handshake runs beside the
// established session, which keeps serving until the new one is done; a repeated hello of the
// new handshake is no progress and starts nothing.
TEST(DTLSEngine, ANewHandshakeFromAnEstablishedPeerTakesOverOnlyWhenItFinishes) {
  EnginePair pair;
  pair.client.SetConnectTimeout(10000);
  pair.client.Write(kLoopback, kServerPort, Bytes("first"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
  const auto established = pair.server.GetConnection(kLoopback, kClientPort);

  TqelDTLS_Component restarted;
  UseCertificate(restarted, CertificateFolder::Get().client, dtlsmClient);
  restarted.SetConnectTimeout(10000);
  BytesLog restartedGot, restartedSent;
  std::atomic<int> restartedConnected{0};
  std::atomic<bool> holdFinalFlight{true}, dataToRestarted{false};
  TqelBytes heldFlight;
  std::mutex heldMutex;
  restarted.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
    restartedSent.Add(b);
    // Its third datagram (after the two hellos) finishes the handshake: held until released.
    if (restartedSent.Size() == 3 && holdFinalFlight) {
      std::lock_guard guard(heldMutex);
      heldFlight = b;
      return;
    }
    pair.toServer->Post(b);
  };
  restarted.OnRead = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
    restartedGot.Add(b);
  };
  restarted.OnConnected = [&](TObject*) { ++restartedConnected; };
  auto toRestarted = std::make_unique<Inbox>(restarted, kLoopback, kServerPort);
  // Handshake records go to the new client; data to the old one until the test says.
  pair.server.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
    const bool handshake = RecordType(b) == 22 || RecordType(b) == 20;
    (handshake || dataToRestarted ? *toRestarted : *pair.toClient).Post(b);
  };

  restarted.Connect(kLoopback, kServerPort);
  ASSERT_TRUE(PumpUntil([&] { return restartedSent.Size() == 3; }));
  const DTLSPeerKey peer = DTLSPeerKey::From(kLoopback, kClientPort);
  ASSERT_TRUE(PumpUntil([&] { return pair.server.Connections().Successor(peer) != nullptr; }));
  const auto successor = pair.server.Connections().Successor(peer);
  EXPECT_FALSE(successor->Connected());
  EXPECT_EQ(pair.server.Connections().Count(), 1);
  EXPECT_EQ(pair.server.GetConnection(kLoopback, kClientPort), established);

  // A repeat of the new client's hello with its cookie: handled by the handshake it belongs to,
  // which it does not move on. The old client's message behind it shows it was handled.
  const std::uint64_t quietSince = successor->LastReceived();
  ASSERT_TRUE(PumpUntil([&] { return TickCount() > quietSince; }));
  pair.toServer->Post(restartedSent.Items()[1]);
  pair.client.Write(kLoopback, kServerPort, Bytes("meanwhile"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 2; }));
  EXPECT_EQ(Text(pair.serverGot.Items()[1]), "meanwhile");
  EXPECT_EQ(successor->LastReceived(), quietSince);
  EXPECT_EQ(pair.server.Connections().Successor(peer), successor);
  // The old session still answers.
  EXPECT_GT(pair.server.Write(kLoopback, kClientPort, Bytes("echo meanwhile")), 0);
  ASSERT_TRUE(PumpUntil([&] { return pair.clientGot.Size() == 1; }));
  EXPECT_EQ(Text(pair.clientGot.Items()[0]), "echo meanwhile");
  EXPECT_EQ(pair.serverConnected.load(), 1);

  dataToRestarted = true;
  holdFinalFlight = false;
  {
    std::lock_guard guard(heldMutex);
    pair.toServer->Post(heldFlight);
  }
  ASSERT_TRUE(PumpUntil([&] { return restartedConnected == 1 && pair.serverConnected == 2; }));
  EXPECT_EQ(pair.server.GetConnection(kLoopback, kClientPort), successor);
  EXPECT_EQ(pair.server.Connections().Successor(peer), nullptr);
  EXPECT_EQ(pair.server.Connections().Count(), 1);
  restarted.Write(kLoopback, kServerPort, Bytes("after"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 3; }));
  EXPECT_EQ(Text(pair.serverGot.Items()[2]), "after");
  EXPECT_GT(pair.server.Write(kLoopback, kClientPort, Bytes("back")), 0);
  ASSERT_TRUE(PumpUntil([&] { return restartedGot.Size() == 1; }));
  EXPECT_EQ(Text(restartedGot.Items()[0]), "back");
  EXPECT_TRUE(pair.toServer->Errors().empty());
  // Nothing is in flight now: the server's input stops first, then the new client's.
  pair.toServer.reset();
  pair.toServerFromElsewhere.reset();
  toRestarted.reset();
}

// Plaintext handshake messages of a type in the datagrams an engine sent (a record at a time).
std::size_t HandshakeMessages(const BytesLog& sent, std::uint8_t type) {
  std::size_t count = 0;
  for (const TqelBytes& d : sent.Items())
    for (std::size_t at = 0; at + 13 < d.size(); at += 13 + (std::size_t{d[at + 11]} << 8 | d[at + 12]))
      if (d[at] == 22 && d[at + 3] == 0 && d[at + 4] == 0 && d[at + 13] == type) ++count;
  return count;
}

// The client offers its last session; the server opens the ticket and skips its certificate.
// A ticket altered on its way cannot be opened: a full handshake, and the data still arrives.
TEST(DTLSEngine, ATicketResumesWithoutACertificateAndATamperedOneGetsAFullHandshake) {
  constexpr std::uint8_t kCertificate = 11;
  EnginePair pair;
  const auto cache = std::make_shared<TqelDTLS_SessionCache>();
  pair.server.SetTicketKeys(std::make_shared<TqelDTLS_TicketKeys>());
  pair.client.SetSessionCache(cache);
  pair.client.SetConnectTimeout(10000);
  const DTLSPeerKey server = DTLSPeerKey::From(kLoopback, kServerPort);
  auto exchange = [&](const std::string& text) {
    pair.client.Write(kLoopback, kServerPort, Bytes(text));
    return PumpUntil([&] {
      const auto items = pair.serverGot.Items();
      return !items.empty() && Text(items.back()) == text;
    });
  };
  auto resumed = [&] { return pair.client.GetConnection(kLoopback, kServerPort)->Resumed(); };

  ASSERT_TRUE(exchange("full"));
  EXPECT_FALSE(resumed());
  // Kept when the client saw its handshake finish, which its writer may have passed already.
  EXPECT_TRUE(PumpUntil([&] { return cache->Count() == 1; }));
  ASSERT_TRUE(pair.client.DeleteConnection(kLoopback, kServerPort));
  ASSERT_TRUE(exchange("resumed"));
  EXPECT_TRUE(resumed());
  EXPECT_EQ(HandshakeMessages(pair.serverSent, kCertificate), 1u);

  const SslSessionPtr kept = cache->Find(server);
  ASSERT_NE(kept, nullptr);
  const unsigned char* ticket = nullptr;
  std::size_t ticketLength = 0;
  SSL_SESSION_get0_ticket(kept.get(), &ticket, &ticketLength);
  ASSERT_GT(ticketLength, 64u);
  std::vector<unsigned char> der(static_cast<std::size_t>(i2d_SSL_SESSION(kept.get(), nullptr)));
  unsigned char* out = der.data();
  ASSERT_EQ(i2d_SSL_SESSION(kept.get(), &out), static_cast<int>(der.size()));
  const auto at = std::search(der.begin(), der.end(), ticket, ticket + ticketLength);
  ASSERT_NE(at, der.end());
  at[static_cast<std::ptrdiff_t>(ticketLength / 2)] ^= 0x01;  // inside the sealed part
  const unsigned char* in = der.data();
  SslSessionPtr tampered(d2i_SSL_SESSION(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(tampered, nullptr);
  cache->Keep(server, std::move(tampered));
  ASSERT_TRUE(pair.client.DeleteConnection(kLoopback, kServerPort));
  ASSERT_TRUE(exchange("full again"));
  EXPECT_FALSE(resumed());
  EXPECT_EQ(HandshakeMessages(pair.serverSent, kCertificate), 2u);
  EXPECT_TRUE(pair.toServer->Errors().empty());
}

// A key seals tickets for one period and opens them for one more; after that nothing of it.
TEST(DTLSTicketKeys, KeysRotateAndThePreviousOneStillOpensForOnePeriod) {
  TqelDTLS_TicketKeys keys(100);
  const auto first = keys.Current(1000);
  EXPECT_EQ(keys.Current(1099).name, first.name);
  const auto second = keys.Current(1100);
  EXPECT_NE(second.name, first.name);
  const auto opened = keys.Find(first.name.data(), 1150);
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->second);  // opens, and a new ticket follows
  ASSERT_TRUE(keys.Find(second.name.data(), 1150).has_value());
  EXPECT_TRUE(keys.Find(second.name.data(), 1150)->second);
  EXPECT_FALSE(keys.Find(first.name.data(), 1200).has_value());  // a third key seals now
  const auto third = keys.Current(1250);
  EXPECT_TRUE(keys.Find(second.name.data(), 1250).has_value());
  // Off for two periods and more: what came before opens nothing.
  keys.Current(1500);
  EXPECT_FALSE(keys.Find(third.name.data(), 1500).has_value());
  EXPECT_FALSE(keys.Find(second.name.data(), 1500).has_value());
}

// ---------------------------------------------------------------------------------------------
// Peer verification (the server verifies the client's certificate chain)

TEST(DTLSEngine, VerifyPeerDepthRuleAndRefusal) {
  const auto& certs = CertificateFolder::Get();
  struct Seen {
    int depth;
    bool ok;
  };
  struct Case {
    const char* name;
    bool verify;
    std::int32_t verifyDepth;
    bool answer;
    bool connects;
    std::vector<std::pair<int, bool>> expected;  // (depth, AOk) in call order
  } cases[] = {
      {"not verifying", false, 0, false, true, {}},
      // 0 sets no limit: the handler hears OpenSSL's own verdict at every depth.
      {"no depth limit", true, 0, true, true, {{1, true}, {0, true}}},
      {"depth 1 allowed", true, 1, true, true, {{1, true}, {0, true}}},
      {"refused", true, 0, false, false, {{1, true}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EnginePair pair;
    pair.client.DTLSOptions().CertFile.clear();
    pair.client.DTLSOptions().RootCertFile = certs.leafChain;
    pair.client.DTLSOptions().KeyFile = certs.leafKey;
    pair.server.DTLSOptions().VerifyCertificate = test.verify;
    pair.server.DTLSOptions().VerifyDepth = test.verifyDepth;
    std::mutex mutex;
    std::vector<std::pair<int, bool>> seen;
    std::vector<std::string> subjects;
    pair.server.OnVerifyPeer = [&](TIdX509& certificate, bool ok, int depth, int) {
      std::lock_guard guard(mutex);
      seen.emplace_back(depth, ok);
      subjects.push_back(certificate.Subject());
      return test.answer;
    };
    pair.server.Initialize();
    // Trust the test CA, so OpenSSL itself accepts the chain and only the depth rule decides.
    FILE* file = std::fopen(certs.caCert.c_str(), "r");
    ASSERT_NE(file, nullptr);
    X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    ASSERT_NE(ca, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(pair.server.Context()), ca);
    X509_free(ca);

    pair.client.SetConnectTimeout(60000);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ErrorOf([&] { pair.client.Write(kLoopback, kServerPort, Bytes("m")); });
    if (test.connects) {
      EXPECT_EQ(error, "(no error)");
      ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
    } else {
      // The server's alert ends the writer's wait at once, with OpenSSL's reason; both sides
      // drop the failed session.
      EXPECT_EQ(error, "DTLS_error: Handshake failed: tlsv1 alert internal error.");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
      EXPECT_EQ(pair.serverConnected.load(), 0);
      EXPECT_TRUE(PumpUntil([&] {
        return pair.server.Connections().Count() == 0 && pair.client.Connections().Count() == 0;
      }));
    }
    std::lock_guard guard(mutex);
    EXPECT_EQ(seen, test.expected);
    if (!subjects.empty()) {
      EXPECT_EQ(subjects.back(), test.connects ? "CN=leaf" : "CN=TestCA");
    }
  }
}

// Verification switched on is never waved through: without a handler OpenSSL's verdict stands.
// A server that checks its clients against a CA file names that CA in its certificate
// request, from whichever thread's context serves the handshake.
TEST(DTLSEngine, ACertificateRequestNamesTheCAOfTheCAFile) {
  const auto& certs = CertificateFolder::Get();
  struct Named {
    std::mutex mutex;
    std::vector<std::string> names;  // by the client's certificate callback
  } named;  // declared first: it outlives the engines' threads
  EnginePair pair;
  pair.client.DTLSOptions().CertFile.clear();
  pair.client.DTLSOptions().RootCertFile = certs.leafChain;
  pair.client.DTLSOptions().KeyFile = certs.leafKey;
  pair.server.DTLSOptions().VerifyCertificate = true;
  pair.server.DTLSOptions().RequirePeerCertificate = true;
  pair.server.DTLSOptions().CAFile = certs.caCert;
  pair.client.Initialize();
  SSL_CTX_set_cert_cb(
      pair.client.Context(),
      [](SSL* ssl, void* arg) {
        auto& seen = *static_cast<Named*>(arg);
        std::lock_guard lock(seen.mutex);
        const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
        for (int i = 0; names != nullptr && i < sk_X509_NAME_num(names); ++i) {
          char text[256];
          X509_NAME_oneline(sk_X509_NAME_value(names, i), text, sizeof text);
          seen.names.emplace_back(text);
        }
        return 1;
      },
      &named);
  pair.client.SetConnectTimeout(10000);
  pair.client.Write(kLoopback, kServerPort, Bytes("m"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
  std::lock_guard lock(named.mutex);
  EXPECT_EQ(named.names, std::vector<std::string>{"/CN=TestCA"});
}

TEST(DTLSEngine, WithoutHandlerOpenSSLsVerdictDecides) {
  const auto& certs = CertificateFolder::Get();
  struct Case {
    const char* name;
    std::string caFile;  // the server's trust for the self-signed client
    std::string clientError;
    std::string serverReport;
  } cases[] = {
      {"client not trusted", certs.caCert, "DTLS_error: Handshake failed: tlsv1 alert unknown ca.",
       "DTLS_error: Handshake failed: the certificate at depth 0 was refused (self-signed certificate)."},
      {"client's own certificate trusted", certs.client, "(no error)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnginePair pair;
    pair.server.DTLSOptions().VerifyCertificate = true;
    pair.server.DTLSOptions().CAFile = c.caFile;
    std::mutex mutex;
    std::vector<std::string> reports;
    pair.server.OnHandshakeFailed = [&](const SocketAddress& peer, const Exception& reason,
                                        const TqelDTLSRoute&) {
      std::lock_guard guard(mutex);
      EXPECT_EQ(peer.IP(), kLoopback);
      EXPECT_EQ(peer.Port(), kClientPort);
      reports.push_back(reason.Message());
    };
    pair.client.SetConnectTimeout(60000);
    EXPECT_EQ(ErrorOf([&] { pair.client.Write(kLoopback, kServerPort, Bytes("ok")); }), c.clientError);
    if (c.serverReport.empty()) {
      EXPECT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
    } else {
      EXPECT_TRUE(PumpUntil([&] {
        std::lock_guard guard(mutex);
        return !reports.empty();
      }));
    }
    std::lock_guard guard(mutex);
    EXPECT_EQ(reports, c.serverReport.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.serverReport});
  }
}

TEST(DTLSEngine, HandlerThatThrowsRefusesTheCertificate) {
  EnginePair pair;
  pair.server.DTLSOptions().VerifyCertificate = true;
  std::atomic<int> asked{0};
  pair.server.OnVerifyPeer = [&](TIdX509&, bool, int, int) -> bool {
    ++asked;
    throw Exception("handler failed");
  };
  // Loading the system's trust store takes a while under the sanitizers: done before the hello
  // arrives, as a server component does when it starts, since nothing here runs the timers that
  // would resend a flight meanwhile.
  pair.server.Initialize();
  pair.client.SetConnectTimeout(60000);
  EXPECT_EQ(ErrorOf([&] { pair.client.Write(kLoopback, kServerPort, Bytes("m")); }),
            "DTLS_error: Handshake failed: tlsv1 alert unknown ca.");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(pair.serverConnected.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// The handshake wait and sessions shared between threads

// A server cannot start a handshake: a write to a peer without a session fails without
// waiting for the connect timeout, and leaves no session behind.
TEST(DTLSEngine, ServerWriteToAPeerWithoutASessionFailsAtOnce) {
  const auto& certs = CertificateFolder::Get();
  TqelDTLS_Component server;
  UseCertificate(server, certs.server, dtlsmServer);
  std::atomic<int> writes{0};
  server.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes&, const void*) { ++writes; };
  server.SetConnectTimeout(60000);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { server.Write(kLoopback, 7, Bytes("never sent")); }),
            "DTLS_error: No DTLS session with 127.0.0.1:7: a server writes only to a peer that has handshaken with it.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the connect timeout
  EXPECT_EQ(server.Connections().Count(), 0);
  EXPECT_EQ(writes.load(), 0);
}

TEST(DTLSEngine, DeleteConnectionWhileAnotherThreadIsInsideTheSession) {
  EnginePair pair;
  // Park the server's reader inside the peer's session: its first flight after the cookie
  // exchange (the server's second datagram) waits; every other datagram reaches the client.
  std::latch inside(1), release(1);
  std::atomic<int> serverWrites{0};
  pair.server.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
    if (++serverWrites == 2) {
      inside.count_down();
      release.wait();
      return;
    }
    pair.toClient->Post(b);
  };
  pair.client.Connect(kLoopback, kServerPort);
  inside.wait();
  EXPECT_TRUE(pair.server.DeleteConnection(kLoopback, kClientPort));
  EXPECT_EQ(pair.server.Connections().Count(), 0);
  release.count_down();  // the reader goes on inside the removed session
  // The peer starting over gets a fresh session that carries data.
  ASSERT_TRUE(pair.client.DeleteConnection(kLoopback, kServerPort));
  pair.client.SetConnectTimeout(10000);
  pair.client.Write(kLoopback, kServerPort, Bytes("after"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
  EXPECT_EQ(Text(pair.serverGot.Items()[0]), "after");
  EXPECT_EQ(pair.server.Connections().Count(), 1);
  EXPECT_TRUE(pair.toServer->Errors().empty());
}

// ---------------------------------------------------------------------------------------------
// Sessions still in their handshake are limited; finished ones are never dropped for it

// A source that only sends ClientHellos may be forged: it gets its cookie and nothing is kept.
// One that returns its cookie gets a session, and those unfinished sessions are limited.
TEST(DTLSEngine, OnlyReturnedCookiesMakeSessionsAndUnfinishedOnesAreLimited) {
  struct Case {
    std::int32_t limit;
    std::size_t pendingLeft;  // of ten sources that returned their cookies
  };
  for (const Case& c : {Case{4, 4}, Case{1, 1}, Case{0, 10}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    EnginePair pair;
    pair.server.DTLSOptions().MaxPendingHandshakes = c.limit;
    pair.client.SetConnectTimeout(10000);
    pair.client.Write(kLoopback, kServerPort, Bytes("first"));
    ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
    std::vector<TqelBytes> hellos;
    for (const TqelBytes& b : pair.clientSent.Items())
      if (RecordType(b) == 22 && HandshakeType(b) == 1) hellos.push_back(b);
    ASSERT_EQ(hellos.size(), 2u);  // without, then with the cookie

    TqelDTLS_Connections& sessions = pair.server.Connections();
    const std::uint16_t firstFloodPort = 50000;
    // Anything else from a new source, a cut hello among it, is dropped without an answer.
    const std::size_t sentBeforeNoise = pair.serverSent.Size();
    pair.server.Read(kLoopback, firstFloodPort - 1, Bytes("not a DTLS record"));
    pair.server.Read(kLoopback, firstFloodPort - 1, TqelBytes(hellos[0].begin(), hellos[0].begin() + 20));
    EXPECT_EQ(pair.serverSent.Size(), sentBeforeNoise);
    std::vector<TqelBytes> cookies;
    for (std::uint16_t i = 0; i < 10; ++i) {
      const std::size_t sentBefore = pair.serverSent.Size();
      pair.server.Read(kLoopback, firstFloodPort + i, hellos[0]);
      ASSERT_EQ(pair.serverSent.Size(), sentBefore + 1);
      cookies.push_back(test::VerifyRequestCookie(pair.serverSent.Items().back()));
      ASSERT_EQ(cookies.back().size(), 16u);
    }
    EXPECT_EQ(sessions.Count(), 1);  // only the real client's

    for (std::uint16_t i = 0; i < 10; ++i)
      pair.server.Read(kLoopback, firstFloodPort + i, test::WithCookie(hellos[1], cookies[i]));
    EXPECT_EQ(sessions.PendingCount(), c.pendingLeft);
    EXPECT_EQ(static_cast<std::size_t>(sessions.Count()), c.pendingLeft + 1);
    for (std::uint16_t i = 0; i < 10; ++i) {
      const bool kept = i >= 10 - c.pendingLeft;  // the newest ones
      EXPECT_EQ(sessions.Find(kLoopback, firstFloodPort + i) != nullptr,
                kept) << "port " << firstFloodPort + i;
    }
    // The finished session survived and still carries data.
    auto finished = sessions.Find(kLoopback, kClientPort);
    ASSERT_NE(finished, nullptr);
    EXPECT_TRUE(finished->Connected());
    pair.client.Write(kLoopback, kServerPort, Bytes("second"));
    ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 2; }));
    EXPECT_EQ(Text(pair.serverGot.Items()[1]), "second");
  }
}

// ---------------------------------------------------------------------------------------------
// Sessions on a real network: lost flights, failures, limits

TEST(DTLSEngine, AnUnansweredClientHelloIsResentOnTheTimer) {
  const auto& certs = CertificateFolder::Get();
  TqelDTLS_Component client;
  UseCertificate(client, certs.client, dtlsmClient);
  std::atomic<int> hellos{0};
  client.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
    if (RecordType(b) == 22 && HandshakeType(b) == 1) ++hellos;
  };
  client.Connect(kLoopback, 9);
  EXPECT_EQ(hellos.load(), 1);
  EXPECT_GT(client.HandleTimeouts(), 0);  // the resend is due later, not now
  EXPECT_TRUE(PumpUntil([&] {
    client.HandleTimeouts();
    return hellos.load() >= 3;
  }));
  // A handshake that hears nothing is given up in the end.
  EXPECT_TRUE(PumpUntil(
      [&] {
        client.HandleTimeouts();
        return client.Connections().Count() == 0;
      },
      std::chrono::milliseconds(TqelDTLS_Component::kHandshakeStallMs) + 20s));
}

// The timer event is held back only for a handshake whose timers come after the run the last
// HandleTimeouts asked for, and that run then resends its flight all the same.
TEST(DTLSEngine, TimersChangedOnlyWhenATimerComesBeforeThePlannedRun) {
  const auto& certs = CertificateFolder::Get();
  TqelDTLS_Component client;
  UseCertificate(client, certs.client, dtlsmClient);
  std::atomic<int> raised{0};
  client.OnTimersChanged = [&] { ++raised; };
  std::mutex mutex;
  std::vector<std::uint16_t> hellosTo;
  client.OnWrite = [&](TObject*, const std::string&, std::uint16_t port, const TqelBytes& b, const void*) {
    std::lock_guard lock(mutex);
    if (RecordType(b) == 22 && HandshakeType(b) == 1) hellosTo.push_back(port);
  };
  const auto hellos = [&](std::uint16_t port) {
    std::lock_guard lock(mutex);
    return std::count(hellosTo.begin(), hellosTo.end(), port);
  };
  client.Connect(kLoopback, 9);
  EXPECT_EQ(raised.load(), 1);  // no run planned yet
  const int planned = client.HandleTimeouts();
  ASSERT_GT(planned, 0);
  client.Connect(kLoopback, 7);  // its first resend is due no earlier than the planned run
  EXPECT_EQ(raised.load(), 1);
  // The owner's part: run when it was asked to (or when woken); both hellos are resent.
  std::uint64_t due = TickCount() + static_cast<std::uint64_t>(planned);
  int seen = raised.load();
  EXPECT_TRUE(PumpUntil([&] {
    if (TickCount() >= due || raised.load() != seen) {
      seen = raised.load();
      const int next = client.HandleTimeouts();
      due = next < 0 ? UINT64_MAX : TickCount() + static_cast<std::uint64_t>(next);
    }
    return hellos(9) >= 2 && hellos(7) >= 2;
  }));
}

// A peer whose session failed or closed loses it at once, and nothing it sends afterwards is
// kept or delivered.
TEST(DTLSEngine, FailedAndClosedSessionsAreDroppedAtOnce) {
  const auto& certs = CertificateFolder::Get();
  for (const bool closeAfterHandshake : {false, true}) {
    SCOPED_TRACE(closeAfterHandshake ? "close_notify after the handshake" : "alert after the cookie");
    TqelDTLS_Component server;
    UseCertificate(server, certs.server, dtlsmServer);
    std::vector<TqelBytes> toClient;
    std::vector<std::string> reads;
    server.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
      toClient.push_back(b);
    };
    server.OnRead = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
      reads.push_back(Text(b));
    };
    auto send = [&](const TqelBytes& datagram) {
      if (!datagram.empty()) server.Read(kLoopback, kClientPort, datagram);
    };
    test::BareDTLSClient bare;
    send(bare.Step());
    for (int round = 0; round < 10 && !bare.Finished(); ++round) {
      if (!closeAfterHandshake && server.Connections().Count() == 1) break;  // cookie returned
      std::vector<TqelBytes> replies;
      replies.swap(toClient);
      for (const TqelBytes& reply : replies) send(bare.Feed(reply));
    }
    ASSERT_EQ(server.Connections().Count(), 1);
    if (closeAfterHandshake) {
      ASSERT_TRUE(bare.Finished());
      send(bare.Write("before"));
      EXPECT_EQ(reads, std::vector<std::string>{"before"});
      send(bare.CloseNotify());
    } else {
      send(test::PlainFatalAlert(40));  // handshake_failure
    }
    EXPECT_EQ(server.Connections().Count(), 0);
    const std::size_t written = toClient.size();
    for (int i = 0; i < 5000; ++i) send(TqelBytes(1000, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(server.Connections().Count(), 0);
    EXPECT_EQ(toClient.size(), written);
    EXPECT_EQ(reads.size(), closeAfterHandshake ? 1u : 0u);
  }
}

TEST(DTLSEngine, AMessageTooLongForOneDatagramIsRefusedAndTheLongestOneArrives) {
  EnginePair pair;
  pair.client.SetConnectTimeout(10000);
  pair.client.Write(kLoopback, kServerPort, Bytes("first"));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
  const std::string prefix = "DTLS_error: Message too long: 8200 bytes, one datagram carries at most ";
  const std::string error = ErrorOf([&] { pair.client.Write(kLoopback, kServerPort, TqelBytes(8200, 'x')); });
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  const std::size_t longest = std::stoul(error.substr(prefix.size()));
  EXPECT_GT(longest, 8000u);
  EXPECT_LT(longest, 8192u);
  pair.client.Write(kLoopback, kServerPort, TqelBytes(longest, 'y'));
  ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 2; }));
  EXPECT_EQ(pair.serverGot.Items()[1], TqelBytes(longest, 'y'));
  for (const TqelBytes& datagram : pair.clientSent.Items()) EXPECT_LE(datagram.size(), 8192u);
  EXPECT_EQ(pair.client.Connections().Count(), 1);  // the refusal leaves the session usable
}

// A client whose resend timer ran out just as the cookie request came sends its first hello
// again in front of the one with the cookie, in one datagram: the server takes the last one
// and answers it, instead of asking for a cookie again (a request the client drops as stale,
// so the handshake would stall). Also when the server still holds the peer's earlier session.
TEST(DTLSEngine, AnOldHelloInFrontOfTheOneWithTheCookieGoesOn) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "the server holds an earlier session of the peer" : "a new peer");
    EnginePair pair;
    std::mutex mutex;
    bool tampering = !earlier;
    TqelBytes first;
    int hellos = 0;
    pair.tamper = [&](TqelBytes& datagram, std::string&, std::uint16_t&) {
      std::lock_guard lock(mutex);
      if (!tampering || RecordType(datagram) != 22 || HandshakeType(datagram) != 1) return true;
      if (++hellos == 1) first = datagram;
      if (hellos == 2) datagram.insert(datagram.begin(), first.begin(), first.end());
      return true;
    };
    pair.client.SetConnectTimeout(10000);
    if (earlier) {
      pair.client.Write(kLoopback, kServerPort, Bytes("first session"));
      ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
      ASSERT_TRUE(pair.client.DeleteConnection(kLoopback, kServerPort));
      std::lock_guard lock(mutex);
      tampering = true;
    }
    const std::size_t sentBefore = pair.serverSent.Size(), gotBefore = pair.serverGot.Size();
    ASSERT_EQ(ErrorOf([&] { pair.client.Write(kLoopback, kServerPort, Bytes("after two hellos")); }), "(no error)");
    ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == gotBefore + 1; }));
    const auto sent = pair.serverSent.Items();
    std::size_t verifyRequests = 0;
    for (std::size_t i = sentBefore; i < sent.size(); ++i) verifyRequests += HandshakeType(sent[i]) == 3;
    EXPECT_EQ(verifyRequests, 1u);
    EXPECT_TRUE(pair.toServer->Errors().empty());
  }
}

// Every datagram of a handshake fits MTU, both ways, whatever the certificates weigh (the
// server asks for the client's too, and a resumed handshake offers a ticket); the application's
// datagram is bound only by the peer's receive buffer.
TEST(DTLSEngine, NoHandshakeDatagramIsLongerThanMTU) {
  const auto& certs = CertificateFolder::Get();
  const auto& chain = test::RsaChain::Get();
  struct Side {
    std::string certificate;  // a chain file goes in RootCertFile
    bool chain;
  };
  struct Credentials {
    const char* name;
    Side server, client;
  };
  const Credentials credentials[] = {
      {"ECDSA P-256, self-signed", {certs.server, false}, {certs.client, false}},
      {"RSA-2048, self-signed", {certs.serverRsa, false}, {certs.serverRsa, false}},
      {"RSA-4096 with intermediate and root", {chain.server, true}, {chain.client, true}},
  };
  auto use = [](TqelDTLS_Component& engine, const Side& side, std::uint32_t mtu) {
    engine.DTLSOptions().CertFile = engine.DTLSOptions().KeyFile = side.certificate;
    engine.DTLSOptions().RootCertFile = side.chain ? side.certificate : "";
    engine.DTLSOptions().MTU = mtu;
  };
  for (const std::uint32_t mtu : {256u, 576u, 1200u, 1400u}) {
    for (const Credentials& with : credentials) {
      SCOPED_TRACE(std::to_string(mtu) + " bytes, " + with.name);
      EnginePair pair;
      use(pair.client, with.client, mtu);
      use(pair.server, with.server, mtu);
      pair.server.DTLSOptions().VerifyCertificate = true;
      pair.server.OnVerifyPeer = [](TIdX509&, bool, int, int) { return true; };
      pair.server.SetTicketKeys(std::make_shared<TqelDTLS_TicketKeys>());
      const auto cache = std::make_shared<TqelDTLS_SessionCache>();
      pair.client.SetSessionCache(cache);
      pair.client.SetConnectTimeout(10000);
      std::size_t certificateBytes = 0;
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "full handshake" : "resumed");
        const std::size_t clientBefore = pair.clientSent.Size(), serverBefore = pair.serverSent.Size();
        const std::string text = "round " + std::to_string(round);
        ASSERT_EQ(ErrorOf([&] { pair.client.Write(kLoopback, kServerPort, Bytes(text)); }), "(no error)");
        ASSERT_TRUE(PumpUntil([&] {
          const auto got = pair.serverGot.Items();
          return !got.empty() && Text(got.back()) == text;
        }));
        EXPECT_EQ(pair.client.GetConnection(kLoopback, kServerPort)->Resumed(), round == 1);
        const auto clientSent = pair.clientSent.Items(), serverSent = pair.serverSent.Items();
        // The client's last datagram is its application record.
        for (std::size_t i = clientBefore; i + 1 < clientSent.size(); ++i)
          EXPECT_LE(clientSent[i].size(), mtu) << "client datagram " << i;
        std::size_t serverBytes = 0;
        for (std::size_t i = serverBefore; i < serverSent.size(); ++i) {
          EXPECT_LE(serverSent[i].size(), mtu) << "server datagram " << i;
          serverBytes += serverSent[i].size();
        }
        if (round == 0) certificateBytes = serverBytes;
        if (round == 0) {
          ASSERT_TRUE(PumpUntil([&] { return cache->Count() == 1; }));
          ASSERT_TRUE(pair.client.DeleteConnection(kLoopback, kServerPort));
        }
      }
      // The chain's flight took several datagrams at every MTU of the table.
      if (with.server.chain) {
        EXPECT_GT(certificateBytes, 2u * 1400u);
      }
      const TqelBytes large(4000, 'x');
      pair.client.Write(kLoopback, kServerPort, large);
      ASSERT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 3; }));
      EXPECT_EQ(pair.serverGot.Items()[2], large);
      EXPECT_GT(pair.clientSent.Items().back().size(), large.size());  // one datagram
      EXPECT_TRUE(pair.toServer->Errors().empty());
      EXPECT_TRUE(pair.toClient->Errors().empty());
    }
  }
}

TEST(DTLSEngine, IdleSessionsExpireAndTheLeastRecentlyUsedGoesFirst) {
  const auto& certs = CertificateFolder::Get();
  TqelDTLS_Component engine;
  UseCertificate(engine, certs.server, dtlsmServer);
  engine.DTLSOptions().MaxSessions = 2;
  engine.DTLSOptions().SessionIdleTimeout = 100;
  engine.Initialize();
  engine.GetConnection(kLoopback, 1);
  engine.GetConnection(kLoopback, 2);
  engine.GetConnection(kLoopback, 1);  // used again: 2 is now the least recent
  engine.GetConnection(kLoopback, 3);
  EXPECT_EQ(engine.Connections().Count(), 2);
  EXPECT_TRUE(engine.Connections().Find(kLoopback, 1));
  EXPECT_FALSE(engine.Connections().Find(kLoopback, 2));
  EXPECT_TRUE(engine.Connections().Find(kLoopback, 3));
  EXPECT_TRUE(PumpUntil([&] {
    engine.HandleTimeouts();
    return engine.Connections().Count() == 0;
  }));
}

TEST(DTLSEngine, AClientAnswersOnlyPeersItWroteTo) {
  const auto& certs = CertificateFolder::Get();
  TqelDTLS_Component client;
  UseCertificate(client, certs.client, dtlsmClient);
  std::vector<std::uint16_t> answered;
  client.OnWrite = [&](TObject*, const std::string&, std::uint16_t port, const TqelBytes&, const void*) {
    answered.push_back(port);
  };
  TqelBytes hello;  // a real ClientHello as stray input
  {
    TqelDTLS_Component maker;
    UseCertificate(maker, certs.client, dtlsmClient);
    maker.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& b, const void*) {
      if (hello.empty()) hello = b;
    };
    maker.Connect(kLoopback, 1);
  }
  ASSERT_EQ(HandshakeType(hello), 1);
  for (std::uint16_t port = 1000; port < 1100; ++port) {
    client.Read(kLoopback, port, hello);
    client.Read(kLoopback, port, Bytes("noise"));
  }
  EXPECT_EQ(client.Connections().Count(), 0);
  EXPECT_TRUE(answered.empty());
  client.Connect(kLoopback, 2000);
  client.Read(kLoopback, 1000, hello);
  EXPECT_EQ(client.Connections().Count(), 1);
  EXPECT_EQ(answered, std::vector<std::uint16_t>{2000});
}

TEST(DTLSEngine, AnEncryptedKeyOpensWithItsPasswordOnly) {
  const auto& certs = CertificateFolder::Get();
  const std::string encrypted = certs.dir + "/encrypted-key.pem";
  ASSERT_TRUE(test::RunCommand("openssl pkey -in '" + certs.server + "' -aes256 -passout pass:s3cret -out '" +
                               encrypted + "' 2>/dev/null"));
  const std::string refused =
      "DTLS_error: Private Key could not be decrypted: wrong or missing Password. ('" + encrypted + "')";
  const struct {
    const char* password;
    std::string message;
  } cases[] = {{"s3cret", "(no error)"}, {"wrong", refused}, {"", refused}};
  for (const auto& test : cases) {
    for (TwsDTLSMode mode : {dtlsmClient, dtlsmServer}) {
      SCOPED_TRACE(test.password);
      TqelDTLS_Component engine;
      UseCertificate(engine, certs.server, mode);
      engine.DTLSOptions().KeyFile = encrypted;
      engine.DTLSOptions().Password = test.password;
      EXPECT_EQ(ErrorOf([&] { engine.Initialize(); }), test.message);
    }
  }
}

TEST(DTLSEngine, AVersionPinsTheProtocolAndAMismatchFailsAtOnce) {
  const struct {
    const char* name;
    TwsDTLSVersions client, server;
    bool connects;
  } cases[] = {
      {"any against 1.2", dtlsUndefined, dtls1_2, true},
      {"1.2 against any", dtls1_2, dtlsUndefined, true},
      {"1.0 against 1.2", dtls1_0, dtls1_2, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EnginePair pair;
    pair.client.DTLSOptions().Version = test.client;
    pair.server.DTLSOptions().Version = test.server;
    pair.client.SetConnectTimeout(60000);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = ErrorOf([&] { pair.client.Write(kLoopback, kServerPort, Bytes("v")); });
    if (test.connects) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_TRUE(PumpUntil([&] { return pair.serverGot.Size() == 1; }));
    } else {
      EXPECT_EQ(error.rfind("DTLS_error: Handshake failed: ", 0), 0u) << error;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
  }
}
