// The published UDP components.
#pragma once

#include "qelUDP_Client.h"
#include "qelUDP_Server.h"

namespace qel {

class TqelUDPCLient : public TqelUDPCLient_Base {};
class TqelUDPServer : public TqelUDPServer_Base {
 public:
  ~TqelUDPServer() override { ShutdownForDestruction(); }
};

}  // namespace qel
