// UdpClientEndpoint: the SOCKS5 association that relays its datagrams when a proxy is set.
#include "UdpClientEndpoint.h"

#include <algorithm>

#include "Exception.h"
#include "Socks5Association.h"

namespace qel {

void UdpClientEndpoint::NoteAssociationState() {
  associationState_.store(association_ != nullptr || receiveTried_);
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
                                       TqelBytes& buffer, int& length, SocketAddress& peer) {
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
  // The relay names the source as text (an address literal in practice).
  peer = ResolveAddress(ip, port, ip.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
  if (payload > buffer.size()) RaiseDatagramTooLong(payload, buffer.size(), peer);
  std::copy(relayBuffer_.begin() + static_cast<std::ptrdiff_t>(header),
            relayBuffer_.begin() + static_cast<std::ptrdiff_t>(datagram.length), buffer.begin());
  length = static_cast<int>(payload);
  return true;
}

}  // namespace qel
