#include "DanteProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "TestSupport.h"

extern char** environ;

namespace qel::test {
namespace {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackV4(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackV4(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Runs a program with arguments and optional standard input; true when it exits with 0.
bool Run(const std::vector<std::string>& args, const std::string& input = "") {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  if (spawned == 0 && !input.empty()) (void)!::write(pipeFds[1], input.data(), input.size());
  ::close(pipeFds[1]);
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

DanteProxy::DanteProxy(bool usernameMethod) : usernameMethod_(usernameMethod) {
  char pattern[] = "/tmp/qel-dante-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
}

DanteProxy::~DanteProxy() {
  Stop();
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string DanteProxy::Program() {
  for (const char* path : {"/usr/sbin/danted", "/usr/local/sbin/danted"})
    if (::access(path, X_OK) == 0) return path;
  return {};
}

std::string DanteProxy::Log() const {
  std::ifstream in(dir_ + "/danted.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool DanteProxy::Start() {
  if (pid_ > 0 || dir_.empty() || Program().empty()) return false;
  const bool firstStart = port_ == 0;
  for (int attempt = 0; attempt < (firstStart ? 3 : 1); ++attempt) {
    if (firstStart) port_ = FreePort();
    if (Launch() && WaitReady()) return true;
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
  posix_spawnattr_setpgroup(&attributes, 0);
  const char* argv[] = {program.c_str(), "-f", config.c_str(), "-p", pidFile.c_str(), nullptr};
  const int result = posix_spawn(&pid_, program.c_str(), &actions, &attributes,
                                 const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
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
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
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
  const auto closedBy = std::chrono::steady_clock::now() + 5s;
  while (Accepts(port_) && std::chrono::steady_clock::now() < closedBy) std::this_thread::sleep_for(10ms);
  pid_ = -1;
}

SystemAccount::SystemAccount(const std::string& name, const std::string& password) : name_(name) {
  if (::geteuid() != 0) return;
  if (!Run({"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_})) return;
  created_ = true;
  // The password goes through standard input, never on a command line.
  if (!Run({"chpasswd"}, name_ + ":" + password + "\n")) {
    Run({"userdel", name_});
    created_ = false;
  }
}

SystemAccount::~SystemAccount() {
  if (created_) Run({"userdel", name_});
}

}  // namespace qel::test
