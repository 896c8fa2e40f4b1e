// A SOCKS5 UDP association (RFC 1928 UDP ASSOCIATE, RFC 1929 user name and password): a TCP
// control connection to the proxy that keeps a UDP relay open for as long as it stays up, and
// the header every relayed datagram carries.
//
// Threads: an object is opened once and then only read; Alive() and the destructor need the
// caller's serialisation (the client endpoint holds it behind its association lock and keeps
// the object alive through a shared_ptr while it polls ControlHandle()).
// No message of this unit ever contains the user name or the password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Exception.h"
#include "PlatformTypes.h"
#include "SocketAddress.h"
#include "SocksInfo.h"

namespace qel {

// A proxy failure: unreachable, refused, timed out, malformed reply, association closed.
QEL_DECLARE_EXCEPTION(EIdSocksError, EIdException);

// The longest SOCKS5 UDP header: 4 fixed bytes, a 255-byte domain name with its length, a port.
constexpr std::size_t kSocks5MaxUdpHeader = 4 + 1 + 255 + 2;

// Builds RSV RSV FRAG ATYP DST.ADDR DST.PORT + payload for a datagram to `to`.
TqelBytes Socks5WrapDatagram(const SocketAddress& to, const TqelBytes& payload);

// Parses the header of a datagram that came from the relay. False for anything that must be
// dropped: too short, reserved bytes not zero, a fragment (FRAG != 0), an unknown address type,
// an address that runs past the end. On success peerIP/peerPort are the real sender and the
// payload is data[headerLength, length).
bool Socks5UnwrapDatagram(const std::uint8_t* data, std::size_t length, std::string& peerIP,
                          std::uint16_t& peerPort, std::size_t& headerLength);

class Socks5Association {
 public:
  // Gives the local port of the UDP socket of the given version (the one that will talk to the
  // relay, whose version is the proxy's).
  using UdpPortFor = std::function<std::uint16_t(TIdIPVersion)>;

  // Connects to the proxy (its host resolved for `preferred` first, then the other version),
  // authenticates and asks for a UDP association for datagrams that will come from
  // udpPortFor(proxy's version), on the local address of the control connection. The whole
  // handshake must finish within timeoutMs. Throws EIdSocksError (or EIdSocketError when the
  // proxy's host cannot be resolved).
  Socks5Association(const SocksInfo& info, const UdpPortFor& udpPortFor, TIdIPVersion preferred,
                    int timeoutMs);
  ~Socks5Association();
  Socks5Association(const Socks5Association&) = delete;
  Socks5Association& operator=(const Socks5Association&) = delete;

  const SocksInfo& Info() const { return info_; }
  // Where wrapped datagrams go, and where relayed replies come from.
  const SocketAddress& Relay() const { return relay_; }
  // The proxy's address family: the UDP socket of this family talks to the relay.
  TIdIPVersion ProxyIPVersion() const { return proxyAddress_.IPVersion(); }
  // The control connection, for polling: readable means the proxy closed it (or talks nonsense).
  int ControlHandle() const { return control_; }
  // Checks the control connection without blocking; false once the proxy has closed it.
  bool Alive();
  // "host:port" of the proxy, for messages.
  const std::string& ProxyText() const { return proxyText_; }

 private:
  [[noreturn]] void Fail(const std::string& what) const;
  void Connect(int timeoutMs);
  void Negotiate(std::uint16_t clientUdpPort);
  void SendAll(const TqelBytes& bytes);
  TqelBytes ReceiveExact(std::size_t count);

  SocksInfo info_;
  std::string proxyText_;
  SocketAddress proxyAddress_;
  SocketAddress relay_;
  int control_ = -1;
  std::int64_t deadlineMs_ = 0;  // steady-clock milliseconds at which the handshake gives up
};

}  // namespace qel
