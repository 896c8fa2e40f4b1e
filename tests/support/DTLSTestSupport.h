// Fixtures for the DTLS tests: a temporary certificate folder made with the openssl tool, a
// thread that feeds datagrams into an engine, child processes with piped standard streams (the
// real DTLS peers among them), and a DTLS echo server component with a client-side probe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velmora_Types.h"
#include "qelP2P.h"

namespace qel {
class TqelDTLS_Component;
}

namespace qel::test {

// Certificates made once per test program in a temporary folder, removed at exit.
struct CertificateFolder {
  std::string dir;
  std::string server;     // self-signed certificate and key in one file, ECDSA P-256
  std::string client;     // another self-signed certificate and key, ECDSA P-256
  std::string serverRsa;  // a self-signed certificate and key, RSA-2048
  std::string otherKey;   // an RSA key that matches neither
  std::string otherEcKey; // an EC P-256 key that matches neither
  std::string caCert;     // a test CA
  std::string leafCert;   // a certificate issued by the CA
  std::string leafKey;
  std::string leafChain;  // leaf, then CA
  static const CertificateFolder& Get();
};

// Certificates for the trust tests, made with OpenSSL's API (its tool cannot back-date one), in
// a temporary folder removed at exit. All keys are ECDSA P-256.
struct TrustFolder {
  struct Leaf {
    std::string pem;  // key, then certificate
    std::string crt;  // certificate alone
    std::string key;  // key alone
  };
  std::string dir;
  std::string caCert;      // a CA that issued the leaves below that say so
  Leaf serverLocalhost;    // by the CA, for DNS:localhost and IP:127.0.0.1
  Leaf serverOtherName;    // by the CA, for DNS:other.example only
  Leaf serverExpired;      // by the CA, for localhost and 127.0.0.1, expired a month ago
  Leaf serverSelfSigned;   // signed by itself, for localhost and 127.0.0.1
  Leaf clientByCA;         // by the CA
  Leaf clientSelfSigned;   // signed by itself
  static const TrustFolder& Get();
};

// A CA-issued RSA-4096 chain (support/make-chain), made once per build folder and kept there,
// since RSA-4096 keys take seconds to make: about 4 KB of certificates on each side, more than
// two datagrams of any usual MTU. Throws when it cannot be made.
struct RsaChain {
  std::string root;    // the CA certificate to trust
  std::string server;  // key, leaf (localhost, 127.0.0.1, ::1, 10.77.0.1, fd77::1), intermediate, root
  std::string client;  // key, leaf (client.test), intermediate, root
  static const RsaChain& Get();
};

// Thread-safe list of byte arrays.
class BytesLog {
 public:
  void Add(const TqelBytes& bytes);
  std::vector<TqelBytes> Items() const;
  std::size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TqelBytes> items_;
};

// Where the cookie of a ClientHello datagram sits: its length byte, then the cookie. Fixed
// offsets: record header, handshake header, version, random, then the session id.
std::size_t ClientHelloCookieAt(const TqelBytes& hello);
// The cookie a HelloVerifyRequest datagram carries; empty for any other datagram.
TqelBytes VerifyRequestCookie(const TqelBytes& datagram);
// A copy of a ClientHello that carries a cookie, with that cookie replaced (same length).
TqelBytes WithCookie(TqelBytes hello, const TqelBytes& cookie);

// A DTLS client of bare OpenSSL over memory buffers, with no certificate of its own and no
// verification: it sends what our engine never does (close_notify, alerts of its own choice).
// Not thread-safe: drive it from one thread.
class BareDTLSClient {
 public:
  BareDTLSClient();
  ~BareDTLSClient();
  BareDTLSClient(const BareDTLSClient&) = delete;
  BareDTLSClient& operator=(const BareDTLSClient&) = delete;
  // Hands one datagram from the server to OpenSSL and advances; returns what to send back.
  TqelBytes Feed(const TqelBytes& datagram);
  // Starts (or advances) the handshake; returns what to send.
  TqelBytes Step();
  bool Finished() const;
  TqelBytes Write(const std::string& text);
  TqelBytes CloseNotify();

 private:
  TqelBytes Output();
  struct State;
  std::unique_ptr<State> state_;
};

// A plaintext fatal alert record (epoch 0) with the given description. Its sequence number
// must be above those the peer has seen, or replay protection drops it.
TqelBytes PlainFatalAlert(std::uint8_t description, std::uint64_t sequence = 100);

// A thread that hands each posted datagram to engine.Read as if it came from address:port.
class Inbox {
 public:
  Inbox(qel::TqelDTLS_Component& engine, std::string address, std::uint16_t port);
  ~Inbox();
  void Post(const TqelBytes& datagram);
  // Messages of exceptions that Read raised.
  std::vector<std::string> Errors() const;

 private:
  void Run();
  qel::TqelDTLS_Component& engine_;
  std::string address_;
  std::uint16_t port_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TqelBytes> queue_;
  std::vector<std::string> errors_;
  bool stop_ = false;
  std::thread thread_;
};

// A child process (argv[0] looked up in PATH) with its stdin and stdout on pipes; stderr is
// discarded. The destructor ends it (SIGTERM to its PID) and reaps it.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  void WriteInput(const std::string& text);
  // Waits until the collected output contains text, or the time-out passes.
  bool WaitForOutput(const std::string& text, int timeoutMs);
  // Waits for a line of output that holds `start`; rest is what follows it on that line.
  bool WaitForLine(const std::string& start, std::string& rest, int timeoutMs);
  std::string Output();
  pid_t Pid() const { return pid_; }
  // True once the process has ended; it is reaped then.
  bool Exited();
  // For a server peer, the port it listens on; 0 for a client or a server that did not start.
  std::uint16_t Port() const { return port_; }
  void SetPort(std::uint16_t port) { port_ = port; }

 private:
  bool WaitForOutput(const std::function<bool()>& found, int timeoutMs);

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// The DER bytes of the first certificate in a PEM file (empty when there is none).
TqelBytes CertificateDER(const std::string& path);

// Runs a shell command, true when it exits with 0.
bool RunCommand(const std::string& command);

// Real DTLS peers on 127.0.0.1, each bounded to a minute by `timeout`; pem holds certificate and
// key. A server is ready when it returns; its Port() is 0 when it could not start (see Output()).
// s_server binds port 0 and tells us where; socat must be given a port, so it gets one that was
// free and, should another process take it first, a fresh one, a few times.
// s_server printing what it receives and sending what is written to its input.
std::unique_ptr<ChildProcess> StartOpenSSLServer(const std::string& pem);
// s_server whose output is looped back into its input: every line it receives goes back.
std::unique_ptr<ChildProcess> StartOpenSSLEchoServer(const std::string& pem);
// The same with more arguments (such as -Verify 1 -CAfile FILE).
std::unique_ptr<ChildProcess> StartOpenSSLEchoServer(const std::string& pem, const std::vector<std::string>& extra);
// s_client sending each input line as one record and printing the replies.
std::unique_ptr<ChildProcess> StartOpenSSLClient(std::uint16_t port);
// The same with more arguments (such as -CAfile FILE -verify_hostname NAME -verify_return_error).
std::unique_ptr<ChildProcess> StartOpenSSLClient(std::uint16_t port, const std::vector<std::string>& extra);
// GnuTLS's DTLS echo server with certificate and key files and more arguments, on a port that
// was free.
std::unique_ptr<ChildProcess> StartGnuTLSEchoServer(const std::string& cert, const std::string& key,
                                                    const std::vector<std::string>& extra);
// GnuTLS's DTLS client: each input line out, the replies printed among its own messages.
std::unique_ptr<ChildProcess> StartGnuTLSClient(std::uint16_t port, const std::vector<std::string>& extra);
// s_server with a pre-shared key and no certificate, every line it receives sent back.
std::unique_ptr<ChildProcess> StartOpenSSLPSKEchoServer(const std::string& hexKey,
                                                        const std::vector<std::string>& extra = {});
// GnuTLS's DTLS echo server with the identity:hexkey lines of passwordFile, on a port that was free.
std::unique_ptr<ChildProcess> StartGnuTLSPSKEchoServer(const std::string& passwordFile);
// libcoap's CoAP server with the pre-shared key keyText (its bytes are the key); Port() is its
// coaps port (DTLS), one above the plain one.
std::unique_ptr<ChildProcess> StartCoAPServer(const std::string& keyText);
// socat's forking echo server (one child per peer; it asks for no cookie).
std::unique_ptr<ChildProcess> StartSocatEchoServer(const std::string& pem);
// socat's client, input to the server and replies to its output; it does not check the server.
std::unique_ptr<ChildProcess> StartSocatClient(std::uint16_t port);

// Certificate and key in one PEM file, for a server component.
TqelUDPDTLS_Options DTLSServerOptions(const std::string& pem);

// A DTLS echo server component on 127.0.0.1 (ephemeral port), active from construction, that
// records the plaintext it is handed and sends it back through the socket object.
struct DTLSEchoServer {
  // Before the server: its listeners write them until the server is gone.
  BytesLog reads;
  std::atomic<int> errors{0};
  std::atomic<int> lastPeerPort{0};  // the source port of the latest plaintext
  std::mutex errorMutex;
  std::vector<std::string> errorTexts;  // under errorMutex
  TqelUDPServer server;

  explicit DTLSEchoServer(const std::string& pem = CertificateFolder::Get().server);
  // With these options, on this port (0: an ephemeral one), with that many listeners, on host.
  DTLSEchoServer(const TqelUDPDTLS_Options& options, std::uint16_t port = 0, int listeners = 1,
                 const std::string& host = "127.0.0.1");
  std::uint16_t Port();
  // The texts of the errors the server reported, oldest first.
  std::vector<std::string> Errors();
  // Waits (generously) until the server reported this error.
  bool WaitForError(const std::string& text);
};

// The client's side of a DTLS test: what its handlers saw.
struct DTLSClientProbe {
  BytesLog reads;
  std::mutex mutex;
  std::vector<std::string> errors;
  std::vector<TqelBytes> verified;  // depth-0 certificates offered to OnDTLSVerifyPeer
  std::atomic<bool> verifiedOnMainThread{false};

  // DTLS on to the client's host (127.0.0.1 by default) and port, certificate and key from pem,
  // peer certificates checked against trustedPem.
  void Attach(TqelUDPCLient& client, std::uint16_t port, const std::string& pem,
              const std::string& trustedPem, std::uint32_t connectTimeout = 5000);
  std::size_t Verified();
  std::vector<std::string> Errors();
};

}  // namespace qel::test
