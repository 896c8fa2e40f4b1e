// The UDP client's DTLS settings: the common DTLS options plus the handshake wait.
#pragma once

#include <cstdint>
#include <string>

#include "qelExport.h"
#include "qelUDP_DTLS_Options.h"

namespace qel {

/// The client's DTLS options: the common ones and the handshake wait.
class QEL_EXPORT TqelUDPDTLSClient_Options : public TqelUDPDTLS_Options {
 public:
  /// Copies the common options from any TqelUDPDTLS_Options, the rest only from a client one.
  void Assign(const TPersistent& source) override;

  std::uint32_t ConnectTimeout = 1000;  ///< milliseconds a client write waits for the handshake
  /// A write to a server that has sent nothing for this long (ms) starts a fresh handshake first:
  /// the server may have restarted and lost the session, and nothing else would tell. 0: never.
  /// Thirty seconds is about when quiet UDP mappings in NATs expire, which loses the peer too.
  std::uint32_t AutoHandshakeTimeout = 30000;
  /// The name the server's certificate must carry when VerifyCertificate is on; empty: the
  /// client's Host. An IP literal is matched against the certificate's IP entries, any other
  /// name against its DNS entries.
  std::string VerifyName;
};

}  // namespace qel
