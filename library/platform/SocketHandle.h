// What a socket object may ask of the live socket it is bound to.
#pragma once

#include <cstdint>
#include <string>

#include "PlatformTypes.h"

namespace qel {

class SocketHandle {
 public:
  virtual ~SocketHandle() = default;
  virtual std::string PeerIP() const = 0;
  virtual std::uint16_t PeerPort() const = 0;
  virtual std::string LocalIP() const = 0;
  virtual std::uint16_t LocalPort() const = 0;
  virtual TIdIPVersion IPVersion() const = 0;
  virtual void CloseSocket() = 0;
};

}  // namespace qel
