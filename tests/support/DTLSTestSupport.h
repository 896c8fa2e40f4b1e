// Fixtures for the DTLS tests: a temporary certificate folder made with the openssl tool, a
// thread that feeds datagrams into an engine, and a child process with piped standard streams.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Velmora_Types.h"

namespace qel {
class TqelDTLS_Component;
}

namespace qel::test {

// Certificates made once per test program in a temporary folder, removed at exit.
struct CertificateFolder {
  std::string dir;
  std::string server;     // self-signed certificate and key in one file
  std::string client;     // another self-signed certificate and key
  std::string otherKey;   // an RSA key that matches neither
  std::string otherEcKey; // an EC key
  std::string caCert;     // a test CA
  std::string leafCert;   // a certificate issued by the CA
  std::string leafKey;
  std::string leafChain;  // leaf, then CA
  static const CertificateFolder& Get();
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
  std::string Output();
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// Runs a shell command, true when it exits with 0.
bool RunCommand(const std::string& command);

}  // namespace qel::test
