/*
 * Fills the address fields of a UDP socket object from its live handle on demand. A getter asks
 * the base class for the stored value first, turns to the handle only while that value still looks
 * unset, and stores the answer through the setter, so a value once found outlives the handle.
 * Without a handle the stored value is returned as it is.
 */
#include "qelUDP_Classes_Indy.h"

namespace qel {

// Each accessor fills its field from the handle once and keeps it.
std::string TqelUDPSocket_Indy::IP() const {
  std::string value = TqelUDPSocket::IP();
  SocketHandle* handle = Socket.load();
  if (value.empty() && handle) {
    value = handle->PeerIP();
    const_cast<TqelUDPSocket_Indy*>(this)->SetIP(value);
  }
  return value;
}

std::string TqelUDPSocket_Indy::LocalIP() const {
  std::string value = TqelUDPSocket::LocalIP();
  SocketHandle* handle = Socket.load();
  if (value.empty() && handle) {
    value = handle->LocalIP();
    const_cast<TqelUDPSocket_Indy*>(this)->SetLocalIP(value);
  }
  return value;
}

int TqelUDPSocket_Indy::LocalPort() const {
  int value = TqelUDPSocket::LocalPort();
  SocketHandle* handle = Socket.load();
  if (value == 0 && handle) {
    value = handle->LocalPort();
    const_cast<TqelUDPSocket_Indy*>(this)->SetLocalPort(value);
  }
  return value;
}

int TqelUDPSocket_Indy::Port() const {
  int value = TqelUDPSocket::Port();
  SocketHandle* handle = Socket.load();
  if (value == 0 && handle) {
    value = handle->PeerPort();
    const_cast<TqelUDPSocket_Indy*>(this)->SetPort(value);
  }
  return value;
}

TwsIPVersion TqelUDPSocket_Indy::IPVersion() const {
  TwsIPVersion value = TqelUDPSocket::IPVersion();
  SocketHandle* handle = Socket.load();
  // ipV4 also stands for "not yet known", so an IPv4 socket asks its handle on each call, while
  // ipV6 is found once.
  if (value == ipV4 && handle) {
    value = handle->IPVersion() == Id_IPv6 ? ipV6 : ipV4;
    const_cast<TqelUDPSocket_Indy*>(this)->SetIPVersion(value);
  }
  return value;
}

void TqelUDPSocket_Indy::DoBeforeDisconnect() {
  if (auto handler = OnBeforeDisconnect.Get()) handler(this);
}

void TqelUDPSocket_Indy::DisconnectPeer() {
  // The handler runs while the handle is still open, and also when there is none.
  DoBeforeDisconnect();
  if (SocketHandle* handle = Socket.load()) {
    SetDisconnected(true);
    handle->CloseSocket();
  }
}

}  // namespace qel
