// What a socket object may ask of the live socket it is bound to.
#pragma once

#include <cstdint>
#include <string>

#include "PlatformTypes.h"

namespace qel {

/// What a socket object may ask of the live socket it is bound to; implemented by the endpoints.
class SocketHandle {
 public:
  virtual ~SocketHandle() = default;
  /// The peer's address.
  virtual std::string PeerIP() const = 0;
  /// The peer's port.
  virtual std::uint16_t PeerPort() const = 0;
  /// The local address the socket is bound to.
  virtual std::string LocalIP() const = 0;
  /// The local port.
  virtual std::uint16_t LocalPort() const = 0;
  /// The socket's IP version.
  virtual TIdIPVersion IPVersion() const = 0;
  /// Closes the socket.
  virtual void CloseSocket() = 0;
};

}  // namespace qel
