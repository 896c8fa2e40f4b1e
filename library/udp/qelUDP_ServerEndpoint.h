// The platform endpoint as the server component uses it: its bindings by address.
#pragma once

#include <string>

#include "SocketBinding.h"
#include "UdpServerEndpoint.h"

namespace qel {

/// The platform endpoint as the server uses it.
class TqelIdUDPServer : public UdpServerEndpoint {
 public:
  /// The binding with exactly this IP text and port, searching from the last one; null if none.
  virtual SocketBindingPtr GetBinding(const std::string& aIPAddress, int aPort) const;
  /// The existing binding for this address, or a new one (opened at once while active). A port
  /// outside 0 to 65535 raises EConvertError.
  SocketBindingPtr AddBinding(const std::string& aIPAddress, int aPort, const std::string& aName);
  /// Closes and removes every binding with this address; true when there was one.
  bool RemoveBinding(const std::string& aIPAddress, int aPort);
};

}  // namespace qel
