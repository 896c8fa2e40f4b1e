// The UDP client's DTLS settings: the common DTLS options plus the handshake wait.
#pragma once

#include <cstdint>

#include "qelUDP_Classes.h"

namespace qel {

class TqelUDPDTLSClient_Options : public TqelUDPDTLS_Options {
 public:
  // Copies the common options from any TqelUDPDTLS_Options, ConnectTimeout only from a client one.
  void Assign(const TPersistent& source) override;

  std::uint32_t ConnectTimeout = 1000;  // milliseconds a client write waits for the handshake
};

}  // namespace qel
