// UdpClientEndpoint: how a waiting receive is woken. A receive that waits on one socket sleeps in
// recvmsg itself, where only a datagram reaches it, so a wake also sends an empty datagram from
// the endpoint's own wake-up socket; a receive that polls is woken through the eventfd.
#include "UdpClientEndpoint.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Exception.h"

namespace qel {

namespace {

bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  if (a.Family() != b.Family()) return false;
  if (a.Family() == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a.Get());
    const auto* y = reinterpret_cast<const sockaddr_in*>(b.Get());
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.Family() == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.Get());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.Get());
    return x->sin6_port == y->sin6_port &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

}  // namespace

void UdpClientEndpoint::Wake() {
  wakePending_.store(true);
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) is still a pending wake.
  while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (receiveBlocked_.load()) {
    // The receive sleeps in recvmsg, where only a datagram reaches it. Its queue was empty, so
    // this one fits; a failure leaves the wake pending for the next receive.
    std::lock_guard lock(wakeMutex_);
    if (wakeSocket_ >= 0) (void)::send(wakeSocket_, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

bool UdpClientEndpoint::TakeWake() {
  if (!wakePending_.exchange(false)) return false;
  // The descriptor is only a poke: one whose wake was taken already (its write landed after
  // this drain) is read later by a wait that finds no wake pending and goes on waiting.
  DrainWake();
  return true;
}

bool UdpClientEndpoint::TakePokedWake() {
  // Drained first, whatever the flag says, or a stale poke would keep the poll ready.
  DrainWake();
  return wakePending_.exchange(false);
}

void UdpClientEndpoint::OpenWakeSocket() {
  try {
    SocketAddress target = LocalAddress(socket_);
    if (target.Family() == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(target.Get());
      if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(target.Get());
      if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) v6->sin6_addr = in6addr_loopback;
    }
    const int handle = OpenDatagramSocket(socketVersion_);
    if (::connect(handle, target.Get(), target.Length()) != 0) {
      CloseSocket(handle);
      return;
    }
    const SocketAddress from = LocalAddress(handle);
    std::lock_guard lock(wakeMutex_);
    wakeSocket_ = handle;
    wakeFrom_ = from;
  } catch (const EIdSocketError&) {
    // No wake-up socket: the receive polls the wake-up descriptor instead.
  }
}

bool UdpClientEndpoint::IsWakeDatagram(const SocketAddress& from) const {
  return wakeSocket_ >= 0 && SameAddress(from, wakeFrom_);
}

void UdpClientEndpoint::DrainWake() {
  std::uint64_t count;
  while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool UdpClientEndpoint::WaitForWake(int timeoutMs) {
  if (TakeWake()) return true;
  const WaitDeadline deadline(timeoutMs);
  for (;;) {
    pollfd wait{wakeFd_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, deadline.RemainingMs());
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && TakePokedWake()) return true;
    if (deadline.Passed()) return false;
  }
}

int UdpClientEndpoint::ReceiveBlocking(int handle, TqelBytes& buffer, SocketAddress& peerOut) {
  for (;;) {
    receiveBlocked_.store(true);
    if (TakeWake()) {
      receiveBlocked_.store(false);
      return 0;
    }
    sockaddr_storage from{};
    iovec vector{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // MSG_TRUNC: the datagram's whole length, for the report of one that does not fit.
    const ssize_t length = ::recvmsg(handle, &message, MSG_TRUNC);
    const int error = errno;
    receiveBlocked_.store(false);
    if (length < 0) {
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return 0;
      if (error == EBADF || error == ENOTSOCK || error == EFAULT || error == EINVAL) RaiseSocketError(error);
      // The socket's pending error: a report in its error queue. Raise the first one from the
      // network, as the poll does, and poll until the queue is empty.
      errorsQueued_ = true;
      for (QueuedSocketError report = ReceiveQueuedError(handle); report.found;
           report = ReceiveQueuedError(handle)) {
        if (report.fromNetwork)
          RaisePeerSocketError(report);
      }
      return 0;
    }
    // The kernel dropped the tail of a datagram that did not fit: report it instead of a cut payload.
    const SocketAddress peer(reinterpret_cast<sockaddr*>(&from), message.msg_namelen);
    if (message.msg_flags & MSG_TRUNC) RaiseDatagramTooLong(static_cast<std::size_t>(length), buffer.size(), peer);
    if (IsWakeDatagram(peer)) {
      // One sent for a wake that another receive took already waits on.
      if (TakeWake()) return 0;
      continue;
    }
    peerOut = peer;
    return static_cast<int>(length);
  }
}

}  // namespace qel
