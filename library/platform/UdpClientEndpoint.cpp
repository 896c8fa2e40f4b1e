#include "UdpClientEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Exception.h"
#include "Multicast.h"
#include "Socks5Association.h"

namespace qel {

namespace {

bool IsAddressLiteral(const std::string& host) {
  in6_addr address;
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

}  // namespace

UdpClientEndpoint::UdpClientEndpoint() {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) RaiseSocketError(errno);
}

UdpClientEndpoint::~UdpClientEndpoint() {
  Close();
  CloseSocket(wakeFd_);
}

std::string UdpClientEndpoint::Host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

void UdpClientEndpoint::SetHost(const std::string& value) {
  std::lock_guard lock(mutex_);
  host_ = value;
  destinationValid_ = false;
}

std::uint16_t UdpClientEndpoint::Port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void UdpClientEndpoint::SetPort(std::uint16_t value) {
  std::lock_guard lock(mutex_);
  port_ = value;
  destinationValid_ = false;
}

TIdIPVersion UdpClientEndpoint::IPVersion() const {
  std::lock_guard lock(mutex_);
  return ipVersion_;
}

void UdpClientEndpoint::SetIPVersion(TIdIPVersion value) {
  std::lock_guard lock(mutex_);
  ipVersion_ = value;
  destinationValid_ = false;
}

int UdpClientEndpoint::BufferSize() const {
  std::lock_guard lock(mutex_);
  return bufferSize_;
}

void UdpClientEndpoint::SetBufferSize(int value) {
  std::lock_guard lock(mutex_);
  if (bufferSize_ == value) return;
  bufferSize_ = value;
  Wake();  // a waiting receive reads with the new size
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

int UdpClientEndpoint::MulticastHops() const {
  std::lock_guard lock(mutex_);
  return multicastHops_;
}

void UdpClientEndpoint::SetMulticastHops(int value) {
  std::lock_guard lock(mutex_);
  if (value < 0 || value > 255) throw Exception("The multicast hop limit must be 0 to 255, not " + std::to_string(value), Errc::BadOption);
  ForEachSocket([&](int handle, TIdIPVersion version) { qel::SetMulticastHops(handle, version, value); });
  multicastHops_ = value;
}

bool UdpClientEndpoint::MulticastLoopback() const {
  std::lock_guard lock(mutex_);
  return multicastLoopback_;
}

void UdpClientEndpoint::SetMulticastLoopback(bool value) {
  std::lock_guard lock(mutex_);
  ForEachSocket([&](int handle, TIdIPVersion version) { qel::SetMulticastLoopback(handle, version, value); });
  multicastLoopback_ = value;
}

std::string UdpClientEndpoint::MulticastInterface() const {
  std::lock_guard lock(mutex_);
  return multicastInterface_;
}

void UdpClientEndpoint::SetMulticastInterface(const std::string& value) {
  std::lock_guard lock(mutex_);
  InterfaceIndex(value);  // an unknown interface is refused even before a socket exists
  ForEachSocket([&](int handle, TIdIPVersion version) { qel::SetMulticastInterface(handle, version, value); });
  multicastInterface_ = value;
}

bool UdpClientEndpoint::Broadcast() const {
  std::lock_guard lock(mutex_);
  return broadcast_;
}

void UdpClientEndpoint::SetBroadcast(bool value) {
  std::lock_guard lock(mutex_);
  ForEachSocket([&](int handle, TIdIPVersion) { qel::SetBroadcast(handle, value); });
  broadcast_ = value;
}

template <class Apply>
void UdpClientEndpoint::ForEachSocket(Apply&& apply) {
  if (socket_ >= 0) apply(socket_, socketVersion_);
  if (otherSocket_ >= 0) apply(otherSocket_, OtherIPVersion(socketVersion_));
}

void UdpClientEndpoint::ApplyGroupSettings(int handle, TIdIPVersion version) {
  qel::SetMulticastHops(handle, version, multicastHops_);
  if (!multicastLoopback_) qel::SetMulticastLoopback(handle, version, false);
  if (!multicastInterface_.empty()) qel::SetMulticastInterface(handle, version, multicastInterface_);
  if (broadcast_) qel::SetBroadcast(handle, true);
}

int UdpClientEndpoint::AllocateSocket(TIdIPVersion version) {
  // BoundIP applies to the socket of its own version; the other one binds to its wildcard.
  SocketAddress address = BindAddress(boundIP_, boundPort_, version);
  if (address.IPVersion() != version && version != socketVersion_) {
    address = BindAddress("", boundPort_, version);
  }
  const int handle = OpenDatagramSocket(version);
  try {
    EnableErrorQueue(handle, version);
    ApplyGroupSettings(handle, version);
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
    OpenWakeSocket();
  }
  if (version == socketVersion_) return socket_;
  if (otherSocket_ < 0) {
    otherSocket_ = AllocateSocket(version);
    Wake();  // a waiting receive polls the new socket too
  }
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
  // A receive in progress polls these handles: wake it and wait for it, so no handle is closed
  // under it, and hold the next receive at the gate so it cannot block again first.
  {
    std::lock_guard gate(gateMutex_);
    ++closing_;
  }
  Wake();
  {
    std::lock_guard receiveLock(receiveMutex_);
    std::lock_guard assocLock(assocMutex_);
    association_.reset();
    receiveTried_ = false;
    NoteAssociationState();
    std::lock_guard lock(mutex_);
    CloseSocket(socket_);
    CloseSocket(otherSocket_);
    socket_ = -1;
    otherSocket_ = -1;
    std::lock_guard wakeLock(wakeMutex_);
    CloseSocket(wakeSocket_);
    wakeSocket_ = -1;
    wakeFrom_ = SocketAddress();
    errorsQueued_ = false;
    laterReports_.clear();
  }
  {
    std::lock_guard gate(gateMutex_);
    --closing_;
  }
  gateOpen_.notify_all();
}

int UdpClientEndpoint::ReceiveBuffer(TqelBytes& buffer, std::string& peerIP, std::uint16_t& peerPort,
                                     int timeoutMs) {
  SocketAddress peer;
  const int length = ReceiveBuffer(buffer, peer, timeoutMs);
  peerIP = peer.Length() > 0 ? peer.IP() : std::string();
  peerPort = peer.Port();
  return length;
}

int UdpClientEndpoint::ReceiveBuffer(TqelBytes& buffer, SocketAddress& peer, int timeoutMs) {
  peer = SocketAddress();
  if (closing_.load() != 0) {
    std::unique_lock gate(gateMutex_);
    gateOpen_.wait(gate, [this] { return closing_.load() == 0; });
  }
  std::lock_guard receiveLock(receiveMutex_);
  {
    std::unique_lock lock(mutex_);
    if (!laterReports_.empty()) {
      const QueuedSocketError report = std::move(laterReports_.front());
      laterReports_.pop_front();
      lock.unlock();
      RaisePeerSocketError(report);
    }
  }
  // A wake that came before this call ends it at once, as one that comes during it does.
  if (TakeWake()) return 0;
  bool proxied = false;
  std::shared_ptr<Socks5Association> association;
  if (proxyEnabled_.load() || associationState_.load()) {
    std::lock_guard assocLock(assocMutex_);
    const SocksInfo proxy = TransparentProxy();
    proxied = proxy.Enabled();
    DropStaleAssociation(proxy);
    if (proxy.Version == TSocksVersion::svSocks5 && !association_ && !receiveTried_) {
      // Failures here stay silent: the next send tries again and reports its own.
      try {
        OpenAssociation(proxy);
      } catch (...) {
      }
    }
    association = association_;
  }
  pollfd waits[4];
  nfds_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (buffer.empty()) buffer.resize(static_cast<std::size_t>(bufferSize_ > 0 ? bufferSize_ : 0));
    if (socket_ < 0) SocketFor(ipVersion_);
    waits[count++] = pollfd{socket_, POLLIN, 0};
    if (otherSocket_ >= 0) waits[count++] = pollfd{otherSocket_, POLLIN, 0};
  }
  const nfds_t sockets = count;
  // One socket, nothing relayed, no time limit: block in the receive itself.
  if (sockets == 1 && !proxied && !association && timeoutMs < 0 && wakeSocket_ >= 0 && !errorsQueued_)
    return ReceiveBlocking(waits[0].fd, buffer, peer);
  if (association) waits[count++] = pollfd{association->ControlHandle(), POLLIN, 0};
  const nfds_t wake = count;
  waits[count++] = pollfd{wakeFd_, POLLIN, 0};
  const WaitDeadline deadline(timeoutMs);
  for (;;) {
    const int ready = ::poll(waits, count, deadline.RemainingMs());
    if (ready < 0) {
      if (errno == EINTR) return 0;
      RaiseSocketError(errno);
    }
    errorsQueued_ = (waits[0].revents & POLLERR) != 0;
    if (ready == 0) return 0;
    if (waits[wake].revents == 0) break;
    // Whatever else is ready waits for the next call.
    if (TakePokedWake()) return 0;
    if (ready > 1) break;
    // Only a late poke of a wake taken already: the wait goes on.
    if (deadline.Passed()) return 0;
  }
  if (association && waits[sockets].revents != 0) {
    std::lock_guard assocLock(assocMutex_);
    if (association_ == association && !association->Alive()) {
      association_.reset();
      NoteAssociationState();
      throw EIdSocksError("SOCKS5 proxy " + association->ProxyText() +
                          ": the proxy closed the UDP association", Errc::Proxy);
    }
  }
  // Alternate the first socket read, so a busy one cannot starve the other.
  const nfds_t first = sockets > 1 ? (receiveTurn_++ % 2) : 0;
  for (nfds_t i = 0; i < sockets; ++i) {
    const pollfd& wait = waits[(first + i) % sockets];
    if (wait.revents == 0) continue;
    if (wait.revents & POLLERR) {
      // Reports of local send failures were raised by the send itself.
      for (QueuedSocketError report = ReceiveQueuedError(wait.fd); report.found;
           report = ReceiveQueuedError(wait.fd)) {
        if (report.fromNetwork)
          RaisePeerSocketError(report);
      }
    }
    if (proxied) {
      int length = 0;
      if (ReceiveRelayed(wait.fd, association.get(), buffer, length, peer)) return length;
      continue;
    }
    const ReceivedDatagram datagram = ReceiveDatagram(wait.fd, buffer);
    if (!datagram.received) continue;
    if (wait.fd == waits[0].fd && IsWakeDatagram(datagram.from)) {
      // Left from a blocked receive's wake.
      if (TakeWake()) return 0;
      continue;
    }
    peer = datagram.from;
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
    if (destinationValid_ && !proxyEnabled_.load() && !associationState_.load()) {
      SendOn(SocketFor(destination_.IPVersion()), destination_, bytes);
      return;
    }
    host = host_;
    port = port_;
    version = ipVersion_;
  }
  const SocketAddress to = ResolveAddress(host, port, version);
  if (IsAddressLiteral(host)) {
    // A literal resolves to the same address every time: keep it until the next change.
    std::lock_guard lock(mutex_);
    if (host_ == host && port_ == port && ipVersion_ == version) {
      destination_ = to;
      destinationValid_ = true;
    }
  }
  TransmitDatagram(to, bytes);
}

void UdpClientEndpoint::SendBuffer(const std::string& host, std::uint16_t port, const TqelBytes& bytes) {
  SendBuffer(host, port, IPVersion(), bytes);
}

void UdpClientEndpoint::SendBuffer(const std::string& host, std::uint16_t port, TIdIPVersion ipVersion,
                                   const TqelBytes& bytes) {
  // Resolve outside the locks: a name lookup may take long.
  TransmitDatagram(ResolveAddress(host, port, ipVersion), bytes);
}

void UdpClientEndpoint::SendBuffer(const SocketAddress& to, const TqelBytes& bytes) { TransmitDatagram(to, bytes); }

void UdpClientEndpoint::TransmitDatagram(const SocketAddress& to, const TqelBytes& bytes) {
  if (!proxyEnabled_.load() && !associationState_.load()) {
    // No proxy and nothing of one to drop.
    std::lock_guard lock(mutex_);
    SendOn(SocketFor(to.IPVersion()), to, bytes);
    return;
  }
  const SocksInfo proxy = TransparentProxy();
  if (!proxy.Enabled()) {
    {
      std::lock_guard assocLock(assocMutex_);
      DropStaleAssociation(proxy);
    }
    std::lock_guard lock(mutex_);
    SendOn(SocketFor(to.IPVersion()), to, bytes);
    return;
  }
  if (proxy.Version != TSocksVersion::svSocks5)
    throw EIdSocksError("SOCKS4 proxies cannot carry UDP datagrams; use SOCKS5", Errc::Proxy);
  std::lock_guard assocLock(assocMutex_);
  DropStaleAssociation(proxy);
  if (association_ && !association_->Alive()) {
    const std::string where = association_->ProxyText();
    association_.reset();
    NoteAssociationState();
    throw EIdSocksError("SOCKS5 proxy " + where + ": the proxy closed the UDP association", Errc::Proxy);
  }
  if (!association_) {
    OpenAssociation(proxy);
    Wake();  // a waiting receive takes the new association (its relay, its control connection)
  }
  const SocketAddress& relay = association_->Relay();
  const TqelBytes wrapped = Socks5WrapDatagram(to, bytes);
  std::lock_guard lock(mutex_);
  SendOn(SocketFor(relay.IPVersion()), relay, wrapped);
}

void UdpClientEndpoint::SendOn(int handle, const SocketAddress& to, const TqelBytes& bytes) {
  try {
    SendDatagram(handle, to, bytes);
    return;
  } catch (const EIdSocketError&) {
    // The kernel fails a send with the error an ICMP report left pending for an earlier
    // datagram; this one did not leave. Drain the queue (so no report is pending for the second
    // try), send again once, and raise the first report; the others are raised by the next
    // receives, one each. A receive that took one already reports it itself. An error of this
    // send itself comes back from the second try.
  }
  std::vector<QueuedSocketError> earlier;
  for (QueuedSocketError report = ReceiveQueuedError(handle); report.found;
       report = ReceiveQueuedError(handle)) {
    if (report.fromNetwork) earlier.push_back(std::move(report));
  }
  if (earlier.size() > 1) {
    laterReports_.insert(laterReports_.end(), earlier.begin() + 1, earlier.end());
    Wake();
  }
  try {
    SendDatagram(handle, to, bytes);
  } catch (...) {
    if (!earlier.empty()) {
      laterReports_.push_front(earlier.front());
      Wake();
    }
    throw;
  }
  if (!earlier.empty()) RaisePeerSocketError(earlier.front());
}

}  // namespace qel
