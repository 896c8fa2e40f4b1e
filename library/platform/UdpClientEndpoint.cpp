#include "UdpClientEndpoint.h"

#include <poll.h>

#include <cerrno>

#include "Exception.h"

namespace qel {

UdpClientEndpoint::~UdpClientEndpoint() { Close(); }

std::string UdpClientEndpoint::Host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

void UdpClientEndpoint::SetHost(const std::string& value) {
  std::lock_guard lock(mutex_);
  host_ = value;
}

std::uint16_t UdpClientEndpoint::Port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void UdpClientEndpoint::SetPort(std::uint16_t value) {
  std::lock_guard lock(mutex_);
  port_ = value;
}

TIdIPVersion UdpClientEndpoint::IPVersion() const {
  std::lock_guard lock(mutex_);
  return ipVersion_;
}

void UdpClientEndpoint::SetIPVersion(TIdIPVersion value) {
  std::lock_guard lock(mutex_);
  ipVersion_ = value;
}

int UdpClientEndpoint::BufferSize() const {
  std::lock_guard lock(mutex_);
  return bufferSize_;
}

void UdpClientEndpoint::SetBufferSize(int value) {
  std::lock_guard lock(mutex_);
  bufferSize_ = value;
}

std::string UdpClientEndpoint::BoundIP() const {
  std::lock_guard lock(mutex_);
  return boundIP_;
}

void UdpClientEndpoint::SetBoundIP(const std::string& value) {
  std::lock_guard lock(mutex_);
  boundIP_ = value;
}

std::uint16_t UdpClientEndpoint::BoundPort() const {
  std::lock_guard lock(mutex_);
  return boundPort_;
}

void UdpClientEndpoint::SetBoundPort(std::uint16_t value) {
  std::lock_guard lock(mutex_);
  boundPort_ = value;
}

int UdpClientEndpoint::AllocateSocket(TIdIPVersion version) {
  // BoundIP applies to the socket of its own version; the other one binds to its wildcard.
  SocketAddress address = BindAddress(boundIP_, boundPort_, version);
  if (address.IPVersion() != version && version != socketVersion_) {
    address = BindAddress("", boundPort_, version);
  }
  const int handle = OpenDatagramSocket(version);
  try {
    BindSocket(handle, address);
  } catch (...) {
    CloseSocket(handle);
    throw;
  }
  return handle;
}

int UdpClientEndpoint::SocketFor(TIdIPVersion version) {
  if (socket_ < 0) {
    socketVersion_ = ipVersion_;
    socket_ = AllocateSocket(ipVersion_);
  }
  if (version == socketVersion_) return socket_;
  if (otherSocket_ < 0) otherSocket_ = AllocateSocket(version);
  return otherSocket_;
}

int UdpClientEndpoint::Binding() {
  std::lock_guard lock(mutex_);
  if (socket_ < 0) return SocketFor(ipVersion_);
  return socket_;
}

bool UdpClientEndpoint::SocketAllocated() const {
  std::lock_guard lock(mutex_);
  return socket_ >= 0;
}

TIdIPVersion UdpClientEndpoint::SocketIPVersion() {
  std::lock_guard lock(mutex_);
  if (socket_ < 0) SocketFor(ipVersion_);
  return socketVersion_;
}

std::string UdpClientEndpoint::LocalIP() {
  std::lock_guard lock(mutex_);
  if (socket_ < 0) SocketFor(ipVersion_);
  return LocalAddress(socket_).IP();
}

std::uint16_t UdpClientEndpoint::LocalPort() {
  std::lock_guard lock(mutex_);
  if (socket_ < 0) SocketFor(ipVersion_);
  return LocalAddress(socket_).Port();
}

void UdpClientEndpoint::Close() {
  // A receive in progress polls these handles: wait for it, so no handle is closed under it.
  std::lock_guard receiveLock(receiveMutex_);
  std::lock_guard lock(mutex_);
  CloseSocket(socket_);
  CloseSocket(otherSocket_);
  socket_ = -1;
  otherSocket_ = -1;
}

int UdpClientEndpoint::ReceiveBuffer(TqelBytes& buffer, std::string& peerIP, std::uint16_t& peerPort,
                                     int timeoutMs) {
  peerIP.clear();
  peerPort = 0;
  std::lock_guard receiveLock(receiveMutex_);
  pollfd waits[2];
  nfds_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (buffer.empty()) buffer.resize(static_cast<std::size_t>(bufferSize_ > 0 ? bufferSize_ : 0));
    if (socket_ < 0) SocketFor(ipVersion_);
    waits[count++] = pollfd{socket_, POLLIN, 0};
    if (otherSocket_ >= 0) waits[count++] = pollfd{otherSocket_, POLLIN, 0};
  }
  // Sends may create the other socket meanwhile; it joins the next poll. Close waits for us.
  const int ready = ::poll(waits, count, timeoutMs < 0 ? -1 : timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    RaiseSocketError(errno);
  }
  if (ready == 0) return 0;
  // Alternate the first socket read, so a busy one cannot starve the other.
  const nfds_t first = count > 1 ? (receiveTurn_++ % 2) : 0;
  for (nfds_t i = 0; i < count; ++i) {
    const pollfd& wait = waits[(first + i) % count];
    if (wait.revents == 0) continue;
    const ReceivedDatagram datagram = ReceiveDatagram(wait.fd, buffer);
    if (!datagram.received) continue;
    peerIP = datagram.from.IP();
    peerPort = datagram.from.Port();
    return static_cast<int>(datagram.length);
  }
  return 0;
}

void UdpClientEndpoint::SendBuffer(const TqelBytes& bytes) {
  std::string host;
  std::uint16_t port;
  TIdIPVersion version;
  {
    std::lock_guard lock(mutex_);
    host = host_;
    port = port_;
    version = ipVersion_;
  }
  SendBuffer(host, port, version, bytes);
}

void UdpClientEndpoint::SendBuffer(const std::string& host, std::uint16_t port, const TqelBytes& bytes) {
  SendBuffer(host, port, IPVersion(), bytes);
}

void UdpClientEndpoint::SendBuffer(const std::string& host, std::uint16_t port, TIdIPVersion ipVersion,
                                   const TqelBytes& bytes) {
  // Resolve outside the lock: a name lookup may take long.
  const SocketAddress to = ResolveAddress(host, port, ipVersion);
  std::lock_guard lock(mutex_);
  TransmitDatagram(to, bytes);
}

void UdpClientEndpoint::TransmitDatagram(const SocketAddress& to, const TqelBytes& bytes) {
  SendDatagram(SocketFor(to.IPVersion()), to, bytes);
}

}  // namespace qel
