// A real SOCKS5 server for tests: danted, run in the foreground on 127.0.0.1 with a private
// configuration on a free port, stopped by its PID. Start() may be called again after Stop() and
// reuses the same port. Also a throwaway system account for the user name method (root only).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qel::test {

class DanteProxy {
 public:
  // usernameMethod: clients must authenticate with a system account's name and password.
  explicit DanteProxy(bool usernameMethod = false);
  ~DanteProxy();
  DanteProxy(const DanteProxy&) = delete;
  DanteProxy& operator=(const DanteProxy&) = delete;

  // The server's program, or "" when it is not installed.
  static std::string Program();
  // Starts the server and waits (at most 10 s) until its port accepts connections. On the first
  // start a port that is taken meanwhile is replaced by another. False on failure; see Log().
  bool Start();
  // Ends the server (TERM, then KILL after 5 s) and reaps it.
  void Stop();
  std::uint16_t Port() const { return port_; }
  std::string Log() const;

 private:
  bool Launch();
  bool WaitReady();

  bool usernameMethod_;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A system account with a password, removed again at destruction. Needs root.
class SystemAccount {
 public:
  SystemAccount(const std::string& name, const std::string& password);
  ~SystemAccount();
  SystemAccount(const SystemAccount&) = delete;
  SystemAccount& operator=(const SystemAccount&) = delete;
  bool Created() const { return created_; }

 private:
  std::string name_;
  bool created_ = false;
};

}  // namespace qel::test
