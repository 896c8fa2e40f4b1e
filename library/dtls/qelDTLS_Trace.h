// Diagnostics of DTLS for the whole process, as OpenSSL's tools offer them: a key log of every
// handshake's secrets (the NSS format of SSLKEYLOGFILE), and a tracer that sees each handshake
// message sent or received. Both are off until set; they apply to every DTLS component.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Component.h"
#include "qelExport.h"

namespace qel {

/// One handshake message (or ChangeCipherSpec) sent to or received from a peer. A plain value.
struct QEL_EXPORT TqelDTLSHandshakeMessage {
  bool Sent = false;        ///< true: this side sent it; false: it came from the peer
  int ContentType = 22;     ///< the record's content type: 22 handshake, 20 ChangeCipherSpec
  int Type = 0;             ///< the handshake message type (1 ClientHello ...); 0 for ChangeCipherSpec
  std::string Name;         ///< "ClientHello", "HelloVerifyRequest", ..., "ChangeCipherSpec"
  std::size_t Length = 0;   ///< the message's length without its 12-byte header (CCS: 1)
  int Epoch = 0;            ///< the epoch of the record that carried it (its last fragment)
};

/// Sees a handshake message of the DTLS component Sender with the peer at PeerIP:PeerPort.
using TqelDTLSHandshakeTracer = std::function<void(TObject* Sender, const std::string& PeerIP,
                                                   std::uint16_t PeerPort, const TqelDTLSHandshakeMessage& Message)>;

/// The name of a handshake message type ("ClientHello"), or "Unknown(N)".
QEL_EXPORT std::string HandshakeMessageName(int type);

/// Makes every DTLS component append the secrets of its handshakes to `path`, one line each, in
/// the NSS key log format that Wireshark reads, so captured traffic can be decrypted; "" (the
/// default) turns it off. Whoever reads the file can read the traffic: it is created with mode
/// 0600, and is meant for debugging only. Applies to the DTLS contexts prepared from now on (a
/// component's next start or first DTLS write); one that cannot open the file fails to prepare
/// with "DTLS_error: Key log file cannot be opened! ..." (Errc::LogFile). Any thread.
QEL_EXPORT void SetDTLSKeyLogFile(const std::string& path);
/// The key log file set, "" when off. Any thread.
QEL_EXPORT std::string DTLSKeyLogFile();

/// Calls `tracer` for each handshake message (and ChangeCipherSpec) every DTLS component sends
/// or receives from now on; null turns it off. It runs at once on the thread that runs the
/// handshake step, inside it (as OnDTLSVerifyPeer does): it must not call into the component,
/// and what it raises is ignored. Any thread.
QEL_EXPORT void SetDTLSHandshakeTracer(TqelDTLSHandshakeTracer tracer);
/// The tracer set, null when off. Any thread.
QEL_EXPORT std::shared_ptr<const TqelDTLSHandshakeTracer> DTLSHandshakeTracer();

}  // namespace qel
