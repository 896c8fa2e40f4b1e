/*
 * Binds a UDP socket and serves it from one background thread, which echoes a datagram if asked,
 * stores it under a mutex and wakes whoever waits for a count. The test thread sends through the
 * same socket and reads copies of the stored list. Shutdown sets a flag, wakes the thread through
 * an eventfd and joins it before the descriptors are closed.
 */
#include "UdpEchoPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qel::test {
namespace {

// Returns the length of the family's own address struct, which bind and sendto expect, not that of
// sockaddr_storage. Only numeric addresses pass: inet_pton looks up no names, so "localhost"
// throws.
socklen_t FillAddress(int family, const std::string& ip, std::uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad IPv6 " + ip);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad IPv4 " + ip);
  return sizeof(sockaddr_in);
}

}  // namespace

UdpEchoPeer::UdpEchoPeer(bool echo, const std::string& address)
    : family_(address.find(':') != std::string::npos ? AF_INET6 : AF_INET), echo_(echo) {
  fd_ = ::socket(family_, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_storage local;
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  const socklen_t length = FillAddress(family_, address, 0, local);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) throw std::runtime_error("bind failed");
  socklen_t boundLength = sizeof local;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &boundLength);
  port_ = ntohs(family_ == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because Loop uses both descriptors from its first pass.
  thread_ = std::thread([this] { Loop(); });
}

UdpEchoPeer::~UdpEchoPeer() {
  stop_ = true;
  const std::uint64_t one = 1;
  // The loop sleeps until this eventfd counts; without the write, join() would wait for ever.
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
}

void UdpEchoPeer::Loop() {
  std::vector<std::uint8_t> buffer(65536);
  while (!stop_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // A time-out, an interrupted poll and the wake-up all lead back to the test of stop_, which
    // the destructor sets before it writes to the eventfd.
    if (::poll(fds, 2, 1000) <= 0 || stop_) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage from;
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Zero is not an error here: an empty datagram is recorded and echoed like the others.
    if (n < 0) continue;
    Datagram d;
    d.bytes.assign(buffer.begin(), buffer.begin() + n);
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&from);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      d.fromPort = ntohs(a->sin6_port);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&from);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      d.fromPort = ntohs(a->sin_port);
    }
    d.fromIP = text;
    // Echoed before it is recorded, so once WaitForCount sees the datagram, the attempt to echo it
    // has been made.
    if (echo_) ::sendto(fd_, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(d));
    }
    arrived_.notify_all();
  }
}

void UdpEchoPeer::SendTo(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
  sockaddr_storage to;
  const socklen_t length = FillAddress(family_, ip, port, to);
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length) < 0)
    throw std::runtime_error("sendto failed");
}

void UdpEchoPeer::SendTo(const std::string& ip, std::uint16_t port, const std::string& text) {
  SendTo(ip, port, std::vector<std::uint8_t>(text.begin(), text.end()));
}

bool UdpEchoPeer::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so datagrams that arrived before the call count too.
  return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

std::vector<Datagram> UdpEchoPeer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t UdpEchoPeer::Count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

}  // namespace qel::test
