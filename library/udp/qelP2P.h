// The published UDP components. Each ends its threads first in its own destructor: those threads
// call virtuals of the component, so they must be gone before any part of it is destroyed.
#pragma once

#include "qelUDP_Client.h"
#include "qelUDP_Server.h"

namespace qel {

class TqelUDPCLient : public TqelUDPCLient_Base {
 public:
  ~TqelUDPCLient() override { ShutDown(); }
};

class TqelUDPServer : public TqelUDPServer_Base {
 public:
  ~TqelUDPServer() override { ShutdownForDestruction(); }
};

}  // namespace qel
