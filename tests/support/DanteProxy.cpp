/*
 * Runs a SOCKS server as a child process, working from a private temporary directory that holds
 * its configuration, log and account files. AddAccount has to come before Start, because the
 * account files reach the server only through the environment that Launch builds. Start chooses
 * the port, Launch writes the configuration and spawns the process, and WaitReady polls until the
 * process holds that port or ends. Stop works from pid_, which is above 0 while there is a process
 * to end, and keeps port_ for a restart.
 */
#include "DanteProxy.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace qel::test {
namespace {

using namespace std::chrono_literals;

bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackV4(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A SHA-512 crypt hash of the password with a fresh salt, as a shadow file holds it.
std::string ShadowHash(const std::string& password) {
  // The alphabet has 64 characters, so % 64 reaches each of them; sixteen of them follow the "$6$"
  // prefix that selects SHA-512.
  static const char kSaltChars[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  std::string setting = "$6$";
  for (int i = 0; i < 16; ++i) setting += kSaltChars[random() % 64];
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), setting.c_str(), data.get());
  // A failed crypt_r gives null or a string that starts with '*', so only a result starting with
  // '$' counts as a hash.
  return hash != nullptr && hash[0] == '$' ? hash : "";
}

bool Append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
  return static_cast<bool>(out);
}

}  // namespace

DanteProxy::DanteProxy(bool usernameMethod) : usernameMethod_(usernameMethod) {
  // mkdtemp fills in the X's in place, so the pattern must be a writable array. If it fails, dir_
  // stays empty, and AddAccount and Start then return false.
  char pattern[] = "/tmp/qel-dante-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
}

DanteProxy::~DanteProxy() {
  // The server must be gone before its directory is, since its log and configuration live there.
  Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string DanteProxy::Program() {
  for (const char* path : {"/usr/sbin/danted", "/usr/local/sbin/danted"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

std::string DanteProxy::AccountWrapper() {
  std::error_code ignored;
  for (const char* dir : {"/usr/lib", "/usr/local/lib", "/usr/lib64"}) {
    if (std::filesystem::exists(std::string(dir) + "/libnss_wrapper.so")) return std::string(dir) + "/libnss_wrapper.so";
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
      const std::string candidate = entry.path().string() + "/libnss_wrapper.so";
      if (std::filesystem::exists(candidate, ignored)) return candidate;
    }
  }
  return {};
}

bool DanteProxy::AddAccount(const std::string& name, const std::string& password) {
  if (dir_.empty()) return false;
  const std::string hash = ShadowHash(password);
  if (hash.empty()) return false;
  // The server looks up its unprivileged user (and, as root, root) through the same files.
  if (accounts_ == 0 &&
      !(Append(dir_ + "/passwd", "root:x:0:0:root:/root:/bin/sh") &&
        Append(dir_ + "/passwd", "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin") &&
        Append(dir_ + "/group", "root:x:0:") && Append(dir_ + "/group", "nogroup:x:65534:")))
    return false;
  // Each account gets a uid of its own: the first 60000, the second 60001. They share group 65534,
  // the nogroup entry written above.
  const std::string uid = std::to_string(60000 + accounts_);
  if (!Append(dir_ + "/passwd", name + ":x:" + uid + ":65534::/nonexistent:/usr/sbin/nologin") ||
      !Append(dir_ + "/shadow", name + ":" + hash + ":19000:0:99999:7:::"))
    return false;
  ::chmod((dir_ + "/shadow").c_str(), 0600);
  ++accounts_;
  return true;
}

std::string DanteProxy::Log() const {
  std::ifstream in(dir_ + "/danted.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool DanteProxy::Start() {
  if (pid_ > 0 || dir_.empty() || Program().empty()) return false;
  // port_ is 0 only until a first start picks one; after that a single attempt is made, on the
  // same port.
  const bool firstStart = port_ == 0;
  for (int attempt = 0; attempt < (firstStart ? 5 : 1); ++attempt) {
    if (firstStart) port_ = FreeLoopbackPort(SOCK_STREAM);
    if (Launch() && WaitReady()) return true;
    // A launch that timed out still has a process, which must end before the next attempt. After
    // the other failures pid_ is -1 and this does nothing.
    Stop();
  }
  return false;
}

bool DanteProxy::Launch() {
  {
    std::ofstream config(dir_ + "/danted.conf");
    config << "logoutput: stderr\n"
           << "internal: 127.0.0.1 port = " << port_ << "\n"
           << "external: 127.0.0.1\n"
           << "clientmethod: none\n"
           << "socksmethod: " << (usernameMethod_ ? "username" : "none") << "\n";
    if (::geteuid() == 0) config << "user.privileged: root\nuser.unprivileged: nobody\n";
    // The first matching rule decides, so each pass line must stand before its block line. Only
    // UDP association is let through; a CONNECT falls to the last rule.
    config << "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
           << "client block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
           << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpassociate udpreply }\n"
           << "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  }
  const std::string program = Program();
  const std::string config = dir_ + "/danted.conf";
  const std::string pidFile = dir_ + "/danted.pid";
  const std::string log = dir_ + "/danted.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // A process group of its own: the server's children outlive it otherwise, and one of them
  // keeps the clients' sessions open.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own PID, which is why kill(-pid_) reaches
  // the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  const char* argv[] = {program.c_str(), "-f", config.c_str(), "-p", pidFile.c_str(), nullptr};
  // The accounts: nss_wrapper, preloaded into this process alone, answers its look-ups from the
  // private files.
  std::vector<std::string> environment;
  // Inherited values are left out, so that the ones added below do not appear twice.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "NSS_WRAPPER_", 12) != 0)
      environment.emplace_back(*e);
  if (accounts_ > 0) {
    environment.push_back("LD_PRELOAD=" + AccountWrapper());
    for (const char* file : {"passwd", "group", "shadow"}) {
      std::string variable = std::string("NSS_WRAPPER_") + file + "=" + dir_ + "/" + file;
      // Index 12 is just past "NSS_WRAPPER_", and uppercasing stops at '=':
      // NSS_WRAPPER_passwd=/tmp/... becomes NSS_WRAPPER_PASSWD=/tmp/..., and the path keeps its
      // case.
      for (std::size_t i = 12; variable[i] != '='; ++i) variable[i] = static_cast<char>(std::toupper(variable[i]));
      environment.push_back(variable);
    }
  }
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, which must not change until posix_spawn
  // has returned.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int result = posix_spawn(&pid_, program.c_str(), &actions, &attributes,
                                 const_cast<char* const*>(argv), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The PID is unspecified after a failed spawn, and a stray positive value would make Stop signal
  // a foreign group.
  if (result != 0) pid_ = -1;
  return pid_ > 0;
}

bool DanteProxy::WaitReady() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);
      pid_ = -1;  // it ended: a bad configuration or a port that is taken
      return false;
    }
    // Its own listening socket, not merely someone's on that port.
    if (HoldsPort(pid_, SOCK_STREAM, port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  // Timed out with the process still running: pid_ stays set so that Start can end it through
  // Stop.
  return false;
}

void DanteProxy::Stop() {
  if (pid_ <= 0) return;
  // The group is the one the server was started in (its id is the server's PID).
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Children that outlive the server are ended too: they hold the sessions and the port. Until
  // the last of them is gone a connection would still be taken, and then reset.
  ::kill(-pid_, SIGKILL);
  // Waits until connections are refused, so that a restart finds the same port free; after 5 s it
  // goes on regardless.
  const auto closedBy = std::chrono::steady_clock::now() + 5s;
  while (Accepts(port_) && std::chrono::steady_clock::now() < closedBy) std::this_thread::sleep_for(10ms);
  pid_ = -1;
}

}  // namespace qel::test
