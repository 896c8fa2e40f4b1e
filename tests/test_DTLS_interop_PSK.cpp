// DTLS with pre-shared keys against real peers over loopback UDP: OpenSSL's and GnuTLS's clients
// echoed by our server, our client echoed by their servers, and our client with the CoAP suite
// getting an answer from libcoap's CoAP server. A wrong key and an unknown identity fail with
// the reason on our side, and the peer gets no echo.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DTLSTestSupport.h"
#include "TestSupport.h"
#include "qelP2P.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;

const std::string kKeyHex = "c0ffee11c0ffee22c0ffee33c0ffee44";
const std::string kWrongKeyHex = "badc0de1badc0de2badc0de3badc0de4";
const std::string kIdentity = "device-1";

// The identity:hexkey file of both our server and gnutls-serv, mode 0600, removed at the end.
struct PasswordFile {
  std::string path = CertificateFolder::Get().dir + "/interop-psk-" + std::to_string(::getpid());
  PasswordFile() {
    std::ofstream(path) << kIdentity << ":" << kKeyHex << "\n";
    ::chmod(path.c_str(), 0600);
  }
  ~PasswordFile() { ::unlink(path.c_str()); }
};

// Our PSK echo server's options: the keys in pskFile, no certificate.
TqelUDPDTLS_Options PSKServerOptions(const std::string& pskFile) {
  TqelUDPDTLS_Options options;
  options.PSKFile = pskFile;
  return options;
}

TEST(DTLSInteropPSK, RealClientsAreEchoedByOurServerAndAWrongKeyOrIdentityIsRefused) {
  PasswordFile keys;
  const std::string failed = "DTLS_error: Handshake failed: ";
  const struct {
    const char* name;
    std::function<std::unique_ptr<ChildProcess>(std::uint16_t, const std::string& identity, const std::string& key)> start;
  } peers[] = {
      {"openssl s_client",
       [](std::uint16_t port, const std::string& identity, const std::string& key) {
         return std::make_unique<ChildProcess>(std::vector<std::string>{
             "timeout", "60", "openssl", "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + std::to_string(port),
             "-psk", key, "-psk_identity", identity, "-quiet", "-nocommands"});
       }},
      {"gnutls-cli",
       [](std::uint16_t port, const std::string& identity, const std::string& key) {
         return StartGnuTLSClient(port, {"--pskusername", identity, "--pskkey", key, "--priority",
                                         "NORMAL:+PSK:+ECDHE-PSK"});
       }},
  };
  for (const auto& peer : peers) {
    SCOPED_TRACE(peer.name);
    DTLSEchoServer ours(PSKServerOptions(keys.path));
    ASSERT_TRUE(ours.server.Active());
    {
      const auto client = peer.start(ours.Port(), kIdentity, kKeyHex);
      const std::string line = std::string("psk ping from ") + peer.name + "\n";
      client->WriteInput(line);
      EXPECT_TRUE(client->WaitForOutput(line, 20000)) << client->Output();
      ASSERT_EQ(ours.reads.Size(), 1u);
      EXPECT_EQ(Text(ours.reads.Items()[0]), line);
    }
    const struct {
      const char* name;
      std::string identity, key, serverError;
    } refusals[] = {
        {"wrong key", kIdentity, kWrongKeyHex,
         failed + "the client's pre-shared key for identity \"device-1\" differs from ours (its Finished message "
                  "does not decrypt)."},
        {"unknown identity", "stranger", kKeyHex, failed + "unknown PSK identity \"stranger\"."},
    };
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(refusal.name);
      const auto client = peer.start(ours.Port(), refusal.identity, refusal.key);
      client->WriteInput("never echoed\n");
      EXPECT_TRUE(ours.WaitForError(refusal.serverError));
      // The peer heard the alert and gave up.
      EXPECT_TRUE(PumpUntil([&] { return client->Exited(); }, 20s)) << client->Output();
      EXPECT_EQ(client->Output().find("never echoed"), std::string::npos);
    }
    EXPECT_EQ(ours.reads.Size(), 1u);
  }
}

// Our client against a real server; "" when the echo came, else the writer's error. A server
// that stays silent costs the whole connect time-out.
std::string EchoThrough(std::uint16_t port, const std::string& identity, const std::string& key,
                        std::uint32_t connectTimeout = 10000) {
  TqelUDPCLient client;
  BytesLog reads;
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetDTLS(true);
  TqelUDPDTLSClient_Options options;
  options.PSKIdentity = identity;
  options.PSKKey = TqelDTLS_Secret::FromHex(key);
  options.ConnectTimeout = connectTimeout;
  client.SetDTLSOptions(options);
  client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) { reads.Add(bytes); };
  try {
    client.WriteData(std::string("psk ping from our client\n"));
  } catch (const Exception& e) {
    return e.Message();
  }
  if (!PumpUntil([&] { return reads.Size() >= 1; }, 20s)) return "(no echo)";
  return Text(reads.Items()[0]) == "psk ping from our client\n" ? "" : "(another echo)";
}

TEST(DTLSInteropPSK, OurClientIsEchoedByRealServers) {
  PasswordFile keys;
  // GnuTLS answers an unknown identity as if it held another key, and drops what it cannot
  // decrypt: the client hears nothing after its Finished. It serves one peer at a time, so
  // each client gets a server of its own.
  const std::string silent = "DTLS_error: Handshake failed: the server did not answer our Finished message: it "
                             "may hold another pre-shared key for identity ";
  // s_server takes any identity for its one key, and drops a Finished it cannot decrypt too.
  for (const bool rightKey : {true, false}) {
    SCOPED_TRACE(std::string("openssl s_server -nocert -psk, ") + (rightKey ? "right key" : "wrong key"));
    const auto server = StartOpenSSLPSKEchoServer(kKeyHex, {"-psk_hint", "gateway"});
    ASSERT_NE(server->Port(), 0) << server->Output();
    EXPECT_EQ(EchoThrough(server->Port(), kIdentity, rightKey ? kKeyHex : kWrongKeyHex, rightKey ? 10000 : 3000),
              rightKey ? "" : silent + "\"device-1\", or not know it.");
  }
  const struct {
    const char* name;
    std::string identity, key, result;
  } cases[] = {
      {"right key", kIdentity, kKeyHex, ""},
      {"unknown identity", "stranger", kKeyHex, silent + "\"stranger\", or not know it."},
      {"wrong key", kIdentity, kWrongKeyHex, silent + "\"device-1\", or not know it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("gnutls-serv --pskpasswd, ") + c.name);
    const auto server = StartGnuTLSPSKEchoServer(keys.path);
    ASSERT_NE(server->Port(), 0) << server->Output();
    EXPECT_EQ(EchoThrough(server->Port(), c.identity, c.key, c.result.empty() ? 10000 : 3000), c.result);
  }
}

TEST(DTLSInteropPSK, OurClientWithTheCoAPSuiteGetsAnAnswerFromACoAPServer) {
  const std::string keyText = "coap-secret-42";  // libcoap takes the key's bytes as text
  std::string keyHex;
  for (const unsigned char c : keyText) {
    static const char kHex[] = "0123456789abcdef";
    keyHex += kHex[c >> 4];
    keyHex += kHex[c & 0xF];
  }
  const auto server = StartCoAPServer(keyText);
  ASSERT_NE(server->Port(), 0) << server->Output();
  TqelUDPCLient client;
  BytesLog reads;
  client.SetHost("127.0.0.1");
  client.SetPort(server->Port());
  client.SetDTLS(true);
  TqelUDPDTLSClient_Options options;
  options.PSKIdentity = "coap-device";
  options.PSKKey = TqelDTLS_Secret::FromHex(keyHex);
  options.PSKCiphers = "PSK-AES128-CCM8";
  options.ConnectTimeout = 10000;
  client.SetDTLSOptions(options);
  client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) { reads.Add(bytes); };
  // GET /.well-known/core, confirmable, message id 0x1234, no token, in one datagram.
  TqelBytes get{0x40, 0x01, 0x12, 0x34, 0xBB};
  for (const char c : std::string(".well-known")) get.push_back(static_cast<std::uint8_t>(c));
  get.push_back(0x04);
  for (const char c : std::string("core")) get.push_back(static_cast<std::uint8_t>(c));
  client.WriteData(get);
  ASSERT_TRUE(PumpUntil([&] { return reads.Size() >= 1; }, 20s));
  const TqelBytes answer = reads.Items()[0];
  ASSERT_GE(answer.size(), 4u);
  EXPECT_EQ(answer[0], 0x60);  // version 1, acknowledgement, no token
  EXPECT_EQ(answer[1], 0x45);  // 2.05 Content
  EXPECT_EQ(answer[2], 0x12);
  EXPECT_EQ(answer[3], 0x34);
  EXPECT_NE(Text(answer).find("</"), std::string::npos) << Text(answer);  // links in link format
}

}  // namespace
}  // namespace qel::test
