#include "UdpEchoPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qel::test {

namespace {

bool ToAddress(const std::string& ip, std::uint16_t port, sockaddr_storage& storage, socklen_t& length) {
  storage = {};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, ip.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void FromAddress(const sockaddr_storage& storage, std::string& ip, std::uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    port = ntohs(in4->sin_port);
  }
  ip = text;
}

}  // namespace

UdpEchoPeer::UdpEchoPeer(const std::string& address, bool echo) : echo_(echo) {
  sockaddr_storage local;
  socklen_t length = 0;
  if (!ToAddress(address, 0, local, length)) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  const int handle = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return;
  if (::bind(handle, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(handle);
    return;
  }
  std::string ip;
  FromAddress(local, ip, port_);
  handle_ = handle;
  thread_ = std::thread([this] { Run(); });
}

UdpEchoPeer::~UdpEchoPeer() {
  Stop();
  if (handle_ >= 0) ::close(handle_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

void UdpEchoPeer::Stop() {
  if (!thread_.joinable()) return;
  const char wake = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &wake, 1);
  thread_.join();
}

void UdpEchoPeer::Run() {
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    pollfd waits[2] = {{handle_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (waits[1].revents != 0) return;
    if (waits[0].revents == 0) continue;
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(handle_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;  // EAGAIN, or an ICMP error from an earlier echo
    Datagram datagram;
    datagram.Bytes.assign(buffer.begin(), buffer.begin() + n);
    FromAddress(from, datagram.FromIP, datagram.FromPort);
    // Echo before recording, so a test that saw the record knows the answer is on its way.
    if (echo_) {
      ::sendto(handle_, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               fromLength);
    }
    {
      std::lock_guard lock(mutex_);
      received_.push_back(std::move(datagram));
    }
    arrived_.notify_all();
  }
}

std::vector<UdpEchoPeer::Datagram> UdpEchoPeer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t UdpEchoPeer::ReceivedCount() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

bool UdpEchoPeer::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool UdpEchoPeer::SendTo(const std::string& ip, std::uint16_t port, const TqelBytes& bytes) {
  sockaddr_storage to;
  socklen_t length = 0;
  if (handle_ < 0 || !ToAddress(ip, port, to, length)) return false;
  return ::sendto(handle_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length) ==
         static_cast<ssize_t>(bytes.size());
}

}  // namespace qel::test
