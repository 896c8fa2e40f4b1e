// The published UDP components.
#pragma once

#include "qelUDP_Client.h"

namespace qel {

class TqelUDPCLient : public TqelUDPCLient_Base {};

}  // namespace qel
