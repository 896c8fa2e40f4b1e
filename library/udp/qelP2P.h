// The published UDP components.
#pragma once

#include "qelUDP_Client.h"

namespace qel {

class TqelUDPCLient : public TqelUDPCLient_Base {
 public:
  ~TqelUDPCLient() override { ShutDown(); }
};

}  // namespace qel
