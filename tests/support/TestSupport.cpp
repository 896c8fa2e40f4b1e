#include "TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "MainThreadQueue.h"

namespace qel::test {

bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    MainThread::CheckSynchronize();
    // Tested after the queue has run and before the clock, so even a zero time-out gives the
    // condition one chance.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

void PumpFor(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    MainThread::CheckSynchronize();
    std::this_thread::sleep_for(1ms);
  }
}

// The thread starts in the initializer list and uses mutex_, changed_ and done_, so these must be
// declared before thread_.
DeadlockWatchdog::DeadlockWatchdog(std::string what, std::chrono::seconds timeout)
    : thread_([this, what = std::move(what), timeout] {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, timeout, [this] { return done_; })) return;
        std::fprintf(stderr, "deadlock: %s\n", what.c_str());
        std::fflush(stderr);
        // Skips destructors and exit handlers, which could block on the same deadlock; hence the
        // flush by hand.
        std::_Exit(EXIT_FAILURE);
      }) {}

DeadlockWatchdog::~DeadlockWatchdog() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the watchdog cannot miss it between its check and its sleep. The lock
    // must be released before the join, as the waking thread needs it.
    done_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

sockaddr_in LoopbackV4(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

TqelBytes Bytes(std::string_view text) { return TqelBytes(text.begin(), text.end()); }

std::string Text(const TqelBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

namespace {

sockaddr_storage Loopback(int family, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    in6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    *in = LoopbackV4(port);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

// A socket bound to the loopback of that family on an ephemeral port; -1 when it cannot be.
int BoundSocket(int family, int type, std::uint16_t& port) {
  // SOCK_CLOEXEC keeps programs the tests start from inheriting the socket and holding its port.
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t length = 0;
  sockaddr_storage address = Loopback(family, 0, length);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

std::vector<pid_t> Numbered(const char* dir) {
  std::vector<pid_t> ids;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return ids;
  while (const dirent* entry = ::readdir(d)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') ids.push_back(static_cast<pid_t>(id));
  }
  ::closedir(d);
  return ids;
}

// pid and every process below it.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const pid_t pid : Numbered("/proc")) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (name) state ppid ...": the name may hold spaces, so count from its closing parenthesis.
    const auto close = line.rfind(')');
    // A process that ended after the listing leaves an empty line and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, pid);
  }
  std::vector<pid_t> tree{root};
  // tree grows while it is walked, so the loop uses an index; iterators would be invalidated by
  // push_back.
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [first, last] = children.equal_range(tree[i]);
    for (auto it = first; it != last; ++it) tree.push_back(it->second);
  }
  return tree;
}

std::set<unsigned long> SocketInodes(pid_t root) {
  std::set<unsigned long> inodes;
  for (const pid_t pid : ProcessTree(root)) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const pid_t fd : Numbered(dir.c_str())) {
      char target[64] = {};
      const std::string link = dir + "/" + std::to_string(fd);
      // readlink adds no terminator; the zeroed array and the byte held back supply it.
      if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
  }
  return inodes;
}

// Local ports of the sockets in /proc/net/<table> whose inode is in `inodes`; TCP sockets only
// while listening.
std::vector<std::uint16_t> PortsOf(const std::set<unsigned long>& inodes, int protocol) {
  std::vector<std::uint16_t> ports;
  const bool udp = protocol == SOCK_DGRAM;
  for (const char* table : {udp ? "/proc/net/udp" : "/proc/net/tcp", udp ? "/proc/net/udp6" : "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (!udp && state != "0A") continue;  // TCP_LISTEN
      if (inodes.count(inode) == 0) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is hexadecimal: 0100007F:1F90 gives 8080.
      ports.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
  }
  return ports;
}

}  // namespace

ClosedUdpPort::ClosedUdpPort(TIdIPVersion version) {
  const int family = version == Id_IPv6 ? AF_INET6 : AF_INET;
  std::uint16_t port = 0;
  fd_ = BoundSocket(family, SOCK_DGRAM, port);
  if (fd_ < 0) return;
  socklen_t length = 0;
  const sockaddr_storage self = Loopback(family, port, length);
  // Connected to itself, the socket takes datagrams from its own address only, so the kernel
  // treats others as sent to a closed port while the number stays taken. port_ is set only on
  // success.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&self), length) == 0) port_ = port;
}

ClosedUdpPort::~ClosedUdpPort() {
  if (fd_ >= 0) ::close(fd_);
}

ClosedTcpPort::ClosedTcpPort() {
  // Bound but not listening, so connections are refused while the port stays taken.
  fd_ = BoundSocket(AF_INET, SOCK_STREAM, port_);
  if (fd_ < 0) throw std::runtime_error("cannot bind a TCP socket on 127.0.0.1");
}

ClosedTcpPort::~ClosedTcpPort() { ::close(fd_); }

std::uint16_t FreeLoopbackPort(int protocol) {
  std::uint16_t port = 0;
  const int fd = BoundSocket(AF_INET, protocol, port);
  if (fd < 0) throw std::runtime_error("no free port on 127.0.0.1");
  ::close(fd);
  // The socket is closed already, so the port is free but not reserved; unlike with ClosedTcpPort,
  // another process may take it.
  return port;
}

// Descendants count too, so a server started through a wrapper script is found by the wrapper's
// pid.
bool HoldsPort(pid_t pid, int protocol, std::uint16_t port) {
  for (const std::uint16_t held : PortsOf(SocketInodes(pid), protocol))
    if (held == port) return true;
  return false;
}

std::vector<std::uint16_t> UdpPortsHeldBy(pid_t pid) { return PortsOf(SocketInodes(pid), SOCK_DGRAM); }

std::vector<int> OwnUdpSocketsOn(std::uint16_t port) {
  std::vector<int> found;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_storage local{};
    length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    std::uint16_t bound = 0;
    if (local.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (bound == port) found.push_back(fd);
  }
  closedir(fds);
  return found;
}

bool SpreadDatagramsAtRandom(std::uint16_t port, unsigned sockets) {
  // A = random; A = A % sockets; return A: the index of the group's socket to take it.
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, sockets},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  const std::vector<int> own = OwnUdpSocketsOn(port);
  return !own.empty() && setsockopt(own.front(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

}  // namespace qel::test
