// A real SOCKS5 server for tests: danted, run in the foreground on 127.0.0.1 with a private
// configuration on a free port, stopped by its PID. Start() may be called again after Stop() and
// reuses the same port. For the user name method it gets accounts of its own: private passwd,
// group and shadow files that nss_wrapper shows to the server process alone, so the machine's
// account files are never touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qel::test {

class DanteProxy {
 public:
  // usernameMethod: clients must authenticate with the name and password of an account that
  // AddAccount gave the server.
  explicit DanteProxy(bool usernameMethod = false);
  ~DanteProxy();
  DanteProxy(const DanteProxy&) = delete;
  DanteProxy& operator=(const DanteProxy&) = delete;

  // The server's program, or "" when it is not installed.
  static std::string Program();
  // The nss_wrapper library that gives the server its own accounts, or "" when it is missing.
  static std::string AccountWrapper();
  // An account the server alone knows (before Start()). False when it could not be written.
  bool AddAccount(const std::string& name, const std::string& password);
  // Starts the server and waits (at most 10 s) until it listens on its port. It must be told the
  // port, so the first start takes one that was free and, when the server does not come to hold
  // it (another process took it first), a fresh one, a few times. A restart keeps the port.
  // False on failure; see Log().
  bool Start();
  // Ends the server (TERM, then KILL after 5 s) and reaps it.
  void Stop();
  std::uint16_t Port() const { return port_; }
  std::string Log() const;

 private:
  bool Launch();
  bool WaitReady();

  bool usernameMethod_;
  int accounts_ = 0;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qel::test
