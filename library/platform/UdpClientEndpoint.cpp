#include "UdpClientEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Exception.h"
#include "Socks5Association.h"

namespace qel {

namespace {

bool IsAddressLiteral(const std::string& host) {
  in6_addr address;
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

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

UdpClientEndpoint::UdpClientEndpoint() {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) RaiseSocketError(errno);
}

UdpClientEndpoint::~UdpClientEndpoint() {
  Close();
  CloseSocket(wakeFd_);
}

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
  // After the flag: a wake that comes in between leaves the flag set, so none is lost.
  DrainWake();
  return true;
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

void UdpClientEndpoint::NoteAssociationState() {
  associationState_.store(association_ != nullptr || receiveTried_);
}

void UdpClientEndpoint::DrainWake() {
  std::uint64_t count;
  while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool UdpClientEndpoint::WaitForWake(int timeoutMs) {
  if (TakeWake()) return true;
  pollfd wait{wakeFd_, POLLIN, 0};
  const int ready = ::poll(&wait, 1, timeoutMs < 0 ? -1 : timeoutMs);
  if (ready <= 0) return false;
  wakePending_.store(false);
  DrainWake();
  return true;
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

int UdpClientEndpoint::AllocateSocket(TIdIPVersion version) {
  // BoundIP applies to the socket of its own version; the other one binds to its wildcard.
  SocketAddress address = BindAddress(boundIP_, boundPort_, version);
  if (address.IPVersion() != version && version != socketVersion_) {
    address = BindAddress("", boundPort_, version);
  }
  const int handle = OpenDatagramSocket(version);
  try {
    EnableErrorQueue(handle, version);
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
  }
  {
    std::lock_guard gate(gateMutex_);
    --closing_;
  }
  gateOpen_.notify_all();
}

SocksInfo UdpClientEndpoint::TransparentProxy() const {
  std::lock_guard lock(mutex_);
  return proxy_;
}

void UdpClientEndpoint::SetTransparentProxy(const SocksInfo& value) {
  std::lock_guard lock(mutex_);
  if (proxy_ == value) return;
  proxy_ = value;
  proxyEnabled_.store(proxy_.Enabled());
  Wake();  // a waiting receive drops or opens its association for the new description
}

bool UdpClientEndpoint::ProxyOpen() {
  std::lock_guard assocLock(assocMutex_);
  return association_ != nullptr;
}

void UdpClientEndpoint::DropStaleAssociation(const SocksInfo& proxy) {
  if (association_ && association_->Info() != proxy) association_.reset();
  if (receiveTried_ && receiveTriedFor_ != proxy) receiveTried_ = false;
  NoteAssociationState();
}

void UdpClientEndpoint::OpenAssociation(const SocksInfo& proxy) {
  // After any attempt, only sends open again: a receive every few milliseconds must not hammer
  // a proxy that is down or has just ended the association.
  receiveTried_ = true;
  receiveTriedFor_ = proxy;
  NoteAssociationState();
  TIdIPVersion preferred;
  {
    std::lock_guard lock(mutex_);
    preferred = socket_ >= 0 ? socketVersion_ : ipVersion_;
  }
  association_ = std::make_shared<Socks5Association>(
      proxy,
      [this](TIdIPVersion version) {
        std::lock_guard lock(mutex_);
        return LocalAddress(SocketFor(version)).Port();
      },
      preferred, kProxyTimeoutMs);
}

bool UdpClientEndpoint::ReceiveRelayed(int handle, const Socks5Association* association,
                                       TqelBytes& buffer, int& length, std::string& peerIP,
                                       std::uint16_t& peerPort) {
  relayBuffer_.resize(buffer.size() + kSocks5MaxUdpHeader);
  const ReceivedDatagram datagram = ReceiveDatagram(handle, relayBuffer_);
  if (!datagram.received || association == nullptr) return false;
  const SocketAddress& relay = association->Relay();
  if (datagram.from.Port() != relay.Port() || datagram.from.IP() != relay.IP()) return false;
  std::string ip;
  std::uint16_t port = 0;
  std::size_t header = 0;
  if (!Socks5UnwrapDatagram(relayBuffer_.data(), datagram.length, ip, port, header)) return false;
  const std::size_t payload = datagram.length - header;
  if (payload > buffer.size()) RaiseSocketError(EMSGSIZE);
  std::copy(relayBuffer_.begin() + static_cast<std::ptrdiff_t>(header),
            relayBuffer_.begin() + static_cast<std::ptrdiff_t>(datagram.length), buffer.begin());
  length = static_cast<int>(payload);
  peerIP = std::move(ip);
  peerPort = port;
  return true;
}

int UdpClientEndpoint::ReceiveBlocking(int handle, TqelBytes& buffer, std::string& peerIP,
                                       std::uint16_t& peerPort) {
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
    const ssize_t length = ::recvmsg(handle, &message, 0);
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
          RaisePeerSocketError(report.errorCode, report.destination.IP(), report.destination.Port());
      }
      return 0;
    }
    // The kernel dropped the tail of a datagram that did not fit: report it instead of a cut payload.
    if (message.msg_flags & MSG_TRUNC) RaiseSocketError(EMSGSIZE);
    const SocketAddress peer(reinterpret_cast<sockaddr*>(&from), message.msg_namelen);
    if (IsWakeDatagram(peer)) {
      // One sent for a wake that another receive took already waits on.
      if (TakeWake()) return 0;
      continue;
    }
    peerIP = peer.IP();
    peerPort = peer.Port();
    return static_cast<int>(length);
  }
}

int UdpClientEndpoint::ReceiveBuffer(TqelBytes& buffer, std::string& peerIP, std::uint16_t& peerPort,
                                     int timeoutMs) {
  peerIP.clear();
  peerPort = 0;
  if (closing_.load() != 0) {
    std::unique_lock gate(gateMutex_);
    gateOpen_.wait(gate, [this] { return closing_.load() == 0; });
  }
  std::lock_guard receiveLock(receiveMutex_);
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
    return ReceiveBlocking(waits[0].fd, buffer, peerIP, peerPort);
  if (association) waits[count++] = pollfd{association->ControlHandle(), POLLIN, 0};
  const nfds_t wake = count;
  waits[count++] = pollfd{wakeFd_, POLLIN, 0};
  const int ready = ::poll(waits, count, timeoutMs < 0 ? -1 : timeoutMs);
  if (ready < 0) {
    if (errno == EINTR) return 0;
    RaiseSocketError(errno);
  }
  errorsQueued_ = (waits[0].revents & POLLERR) != 0;
  if (ready == 0) return 0;
  if (waits[wake].revents != 0) {
    // Whatever else is ready waits for the next call.
    wakePending_.store(false);
    DrainWake();
    return 0;
  }
  if (association && waits[sockets].revents != 0) {
    std::lock_guard assocLock(assocMutex_);
    if (association_ == association && !association->Alive()) {
      association_.reset();
      NoteAssociationState();
      throw EIdSocksError("SOCKS5 proxy " + association->ProxyText() +
                          ": the proxy closed the UDP association");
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
          RaisePeerSocketError(report.errorCode, report.destination.IP(), report.destination.Port());
      }
    }
    if (proxied) {
      int length = 0;
      if (ReceiveRelayed(wait.fd, association.get(), buffer, length, peerIP, peerPort)) return length;
      continue;
    }
    const ReceivedDatagram datagram = ReceiveDatagram(wait.fd, buffer);
    if (!datagram.received) continue;
    if (wait.fd == waits[0].fd && IsWakeDatagram(datagram.from)) {
      // Left from a blocked receive's wake.
      if (TakeWake()) return 0;
      continue;
    }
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
    throw EIdSocksError("SOCKS4 proxies cannot carry UDP datagrams; use SOCKS5");
  std::lock_guard assocLock(assocMutex_);
  DropStaleAssociation(proxy);
  if (association_ && !association_->Alive()) {
    const std::string where = association_->ProxyText();
    association_.reset();
    NoteAssociationState();
    throw EIdSocksError("SOCKS5 proxy " + where + ": the proxy closed the UDP association");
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
    // try), send again once, and raise the first report; a receive that took it already reports
    // it itself. An error of this send itself comes back from the second try.
  }
  QueuedSocketError earlier;
  for (QueuedSocketError report = ReceiveQueuedError(handle); report.found;
       report = ReceiveQueuedError(handle)) {
    if (report.fromNetwork && !earlier.found) earlier = report;
  }
  SendDatagram(handle, to, bytes);
  if (earlier.found)
    RaisePeerSocketError(earlier.errorCode, earlier.destination.IP(), earlier.destination.Port());
}

}  // namespace qel
