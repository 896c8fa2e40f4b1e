// Sends one message to an echo server on 127.0.0.1 and waits, at most 5 s, for it to come back.
//   echo_client PORT MESSAGE [PEM]
// With PEM (certificate and key in one file) DTLS is on: the client shows that certificate and
// accepts a server only if it shows the same one (or one OpenSSL verifies). Exit status 0 when
// the echo came back unchanged, 1 otherwise.
#include <qel/qelDTLS_PeerCertificate.h>
#include <qel/qelP2P.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT MESSAGE [PEM]\n", argv[0]);
    return 2;
  }
  const std::string message = argv[2], pem = argc > 3 ? argv[3] : "";
  std::mutex mutex;  // declared first: the client's read thread uses these until it is gone
  std::condition_variable arrived;
  std::optional<std::string> reply;

  qel::TqelUDPCLient client;
  client.SetHost("127.0.0.1");
  client.SetPort(std::atoi(argv[1]));
  if (!pem.empty()) {
    qel::TqelUDPDTLSClient_Options options;
    options.CertFile = options.KeyFile = pem;
    options.VerifyCertificate = true;
    client.SetDTLSOptions(options);
    client.SetDTLS(true);
    client.OnDTLSVerifyPeer = [pem](qel::TObject*, qel::TIdX509* cert, bool ok, int depth, int) {
      return qel::AcceptPeerCertificate(cert, ok, depth, pem);
    };
  }
  // neNoSync: the reply is handled on the client's read thread; no one pumps the main thread.
  client.SetNotifyEvents(qel::neNoSync);
  client.OnUDPRead = [&](qel::TObject*, qel::TqelUDPSocket*, const qel::TqelBytes& bytes) {
    std::lock_guard lock(mutex);
    reply.emplace(bytes.begin(), bytes.end());
    arrived.notify_all();
  };
  try {
    client.WriteData(message);  // with DTLS, after the handshake
  } catch (const std::exception& e) {
    std::fprintf(stderr, "echo_client: %s\n", e.what());
    return 1;
  }
  std::unique_lock lock(mutex);
  arrived.wait_for(lock, std::chrono::seconds(5), [&] { return reply.has_value(); });
  std::printf("%s\n", reply ? reply->c_str() : "(no reply)");
  return reply == message ? 0 : 1;
}
