/*
 * Builds private Linux namespaces for the calling test with unshare, so that network and name
 * look-up changes stay out of the machine's own setup. EnterIsolatedNetwork shapes its namespace
 * by running `ip` as child processes, which inherit it, then polls by binding sockets until both
 * veth ends have a working IPv6 address. UseHostsFile covers two files under /etc with bind
 * mounts. Both stop at the first failing step and return its reason as text; steps already done
 * are not undone.
 */
#include "IsolatedNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "DTLSTestSupport.h"

namespace qel::test {

namespace {

// An IPv6 address of the interface that a socket can bind to (so no longer tentative).
bool HasUsableIPv6(const char* name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool usable = false;
  for (const ifaddrs* entry = list; entry != nullptr && !usable; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6 ||
        std::strcmp(entry->ifa_name, name) != 0)
      continue;
    sockaddr_in6 address;
    std::memcpy(&address, entry->ifa_addr, sizeof address);
    address.sin6_port = 0;
    // A link-local address is ambiguous without its interface, so bind needs the scope; port 0
    // lets the kernel pick a free one.
    address.sin6_scope_id = if_nametoindex(name);
    const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    usable = probe >= 0 && bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
  }
  freeifaddrs(list);
  return usable;
}

void WriteSetting(const char* path, const char* value) {
  std::ofstream file(path);
  file << value;
}

}  // namespace

std::string EnterIsolatedNetwork(bool withVeth) {
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("no network namespace of our own (unshare: ") + std::strerror(errno) +
           "); group traffic is tested only where one can be made (as root)";
  if (!RunCommand("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo"))
    return "the namespace's lo could not be set up with `ip` (iproute2)";
  if (!withVeth) return "";
  // The pair's link-local addresses are usable at once, without duplicate detection.
  WriteSetting("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
  // Made after the setting above, because an interface copies the defaults when it is created.
  // Both ends go up, since a veth end has no carrier while its peer is down.
  if (!RunCommand("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up"))
    return "no veth pair could be made in the namespace with `ip` (iproute2)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!(HasUsableIPv6("v0") && HasUsableIPv6("v1"))) {
    if (std::chrono::steady_clock::now() > deadline) return "the veth pair got no usable IPv6 address";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a bounded wait
  }
  return "";
}

namespace {

// A private file with `text`, bind-mounted over `target` (in the caller's mount namespace).
std::string ReplaceFile(const char* target, const std::string& text) {
  // An array and not a pointer to a literal: mkstemp writes the chosen name over the X's.
  char path[] = "/tmp/qel-etc-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::string("no temporary file: ") + std::strerror(errno);
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  std::string reason;
  if (!written)
    reason = "a temporary file could not be written";
  else if (mount(path, target, nullptr, MS_BIND, nullptr) != 0)
    reason = std::string(target) + " could not be replaced in the namespace: " + std::strerror(errno);
  unlink(path);  // the bind mount keeps the file
  return reason;
}

}  // namespace

std::string UseHostsFile(const std::string& lines) {
  if (unshare(CLONE_NEWNS) != 0)
    return std::string("no mount namespace of our own (unshare: ") + std::strerror(errno) + ")";
  // Where mounts are shared, a bind mount made here would spread back to the parent namespace and
  // cover the machine's own /etc/hosts, so this comes before ReplaceFile.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts could not be made private: ") + std::strerror(errno);
  std::string reason = ReplaceFile("/etc/hosts", "127.0.0.1 localhost\n" + lines);
  // Names come from that file alone: no test's look-up leaves the machine.
  if (reason.empty())
    reason = ReplaceFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
  return reason;
}

}  // namespace qel::test
