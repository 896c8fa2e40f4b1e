// A plain datagram socket on a loopback address and an ephemeral port, for testing endpoints
// against something that is not built on them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "Velmora_Types.h"

namespace qel::test {

// A plain datagram socket bound to a loopback address and an ephemeral port.
class PlainUdpPeer {
 public:
  // Nothing is thrown when the socket or the bind fails: Bound() is then false and Port() is 0.
  // version_ has to be set in the initializer list because Loopback() and Size() read it in the
  // body.
  explicit PlainUdpPeer(TIdIPVersion version = Id_IPv4) : version_(version) {
    handle_ = ::socket(version == Id_IPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage address = Loopback(0);
    bound_ = handle_ >= 0 && ::bind(handle_, reinterpret_cast<sockaddr*>(&address), Size()) == 0;
    socklen_t length = sizeof address;
    // Port 0 in the bind let the kernel choose; this call overwrites address with the real one,
    // from which PortOf takes the number.
    if (bound_) getsockname(handle_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = PortOf(address);
  }
  ~PlainUdpPeer() { ::close(handle_); }
  PlainUdpPeer(const PlainUdpPeer&) = delete;
  PlainUdpPeer& operator=(const PlainUdpPeer&) = delete;
  bool Bound() const { return bound_; }
  std::uint16_t Port() const { return port_; }

  // True means that the kernel took the whole datagram, not that it arrived. The destination is
  // the loopback of this peer's own IP version.
  bool SendTo(std::uint16_t port, const TqelBytes& bytes) {
    sockaddr_storage to = Loopback(port);
    return ::sendto(handle_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), Size()) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One datagram within a generous time-out; fromPort is its source port. False on time-out.
  bool Receive(TqelBytes& bytes, std::uint16_t& fromPort, int timeoutMs = 5000) {
    pollfd wait{handle_, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMs) != 1) return false;
    // Larger than any ordinary UDP payload, so recvfrom does not cut a datagram short; the resize
    // below trims the buffer to what came.
    bytes.assign(65536, 0);
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(handle_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Zero is not a failure: an empty datagram returns true with bytes empty.
    if (n < 0) return false;
    bytes.resize(static_cast<std::size_t>(n));
    fromPort = PortOf(from);
    return true;
  }

 private:
  socklen_t Size() const { return version_ == Id_IPv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  sockaddr_storage Loopback(std::uint16_t port) const {
    sockaddr_storage storage{};
    if (version_ == Id_IPv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(port);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(port);
    }
    return storage;
  }
  // Chooses by the family stored in the address, so it needs no version_ and also serves addresses
  // the kernel filled in.
  static std::uint16_t PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET6)
      return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  }

  TIdIPVersion version_;
  int handle_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace qel::test
