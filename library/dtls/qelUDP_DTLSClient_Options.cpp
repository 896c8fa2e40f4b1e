/*
 * Copies the client's DTLS settings. The base runs first, so when it refuses a source by throwing,
 * these fields stay unchanged.
 */
#include "qelUDP_DTLSClient_Options.h"

namespace qel {

void TqelUDPDTLSClient_Options::Assign(const TPersistent& source) {
  TqelUDPDTLS_Options::Assign(source);
  if (const auto* other = dynamic_cast<const TqelUDPDTLSClient_Options*>(&source)) {
    ConnectTimeout = other->ConnectTimeout;
    AutoHandshakeTimeout = other->AutoHandshakeTimeout;
    VerifyName = other->VerifyName;
  }
}

}  // namespace qel
