// Pre-shared keys in a DTLS context: the key files, the suites, the client's identity and key,
// the server's lookup from identity to key, and the words for a handshake that failed on them.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Exception.h"
#include "PlatformTypes.h"
#include "SocketAddress.h"
#include "qelDTLS_Secret.h"
#include "qelUDP_DTLS_Options.h"

namespace qel {

// The PSK suites unless the options name others: those with an ephemeral ECDH exchange first
// (a stolen key does not open recorded sessions), then plain PSK, among them PSK-AES128-CCM8,
// the suite every CoAP device speaks.
extern const char* const kDefaultPSKCiphers;

// A client's key file: the key as hex (spaces and line ends are skipped). Throws
// "DTLS_error: PSK key file FILE: ..." when it is missing, unreadable, readable by others, or
// holds no key (Errc::PSKFile, with the path); never with the file's content.
TqelDTLS_Secret ReadPSKKeyFile(const std::string& file);

// A server's keys by identity, from a file of identity:hexkey lines (blank lines and lines
// starting with # are skipped; the identity ends at the line's last colon). Immutable once
// loaded; shared by the sessions of a context.
class TqelDTLS_PSKTable {
 public:
  // Throws "DTLS_error: PSK file FILE: ..." (with the line number for a bad line) like
  // ReadPSKKeyFile, and for an identity listed twice (Errc::PSKFile).
  static std::shared_ptr<const TqelDTLS_PSKTable> Load(const std::string& file);
  // The key of that identity; empty when it is not listed.
  TqelDTLS_Secret Find(const std::string& identity) const;
  std::size_t Count() const { return keys_.size(); }

 private:
  std::map<std::string, TqelDTLS_Secret, std::less<>> keys_;
};

// A server's look-up of a key from the peer and the identity it sent; false: unknown.
using TqelDTLSPSKLookup =
    std::function<bool(const SocketAddress& aPeer, const std::string& aIdentity, TqelDTLS_Secret& aKey)>;

// Whether the options (and, on a server, a look-up) make this side speak PSK.
bool PSKEnabled(const TqelUDPDTLS_Options& options, bool haveLookup);
// Sets up PSK on a context when PSKEnabled: the suites (a server with a certificate keeps its
// certificate suites first), the key or the table, the identity hint, the callbacks. lookup
// (server) is asked for identities the PSK file lacks, on the thread of the handshake step; it
// must outlive the context. Throws "DTLS_error: ..." (Errc::BadOption) for missing or
// contradictory settings, and as ReadPSKKeyFile and TqelDTLS_PSKTable::Load do.
void InstallPSK(SSL_CTX* context, const TqelUDPDTLS_Options& options, TqelDTLSPSKLookup lookup);

// The "DTLS_error: Handshake failed: ..." failure (Errc::PSKRefused) of a PSK handshake that
// failed with errCode, or none when errCode is not about the key or the identity. Names the
// identity, never the key.
std::optional<Exception> PSKFailure(const SSL* ssl, unsigned long errCode);
// True for a full handshake with a PSK suite (not a resumption): one whose Finished message
// the peer cannot decrypt holds another key.
bool FullPSKHandshake(const SSL* ssl);
// Server side, when a full PSK handshake received the client's Finished and could not decrypt
// it: the reason, and a plaintext fatal alert (decrypt_error) that tells the client at once.
// The client is still reading epoch 0 then, so the alert needs no key.
std::string PSKMismatchText(const SSL* ssl);
TqelBytes PSKMismatchAlert(const SSL* ssl);
// Client side: the reason for a full PSK handshake whose Finished the server never answered.
std::string PSKStallText(const SSL* ssl);
// The identity as a user reads it: quoted, printable ASCII kept, other bytes as \xNN, and cut
// after 64 characters. Peers choose identities: they never reach a log as raw bytes.
std::string PrintableIdentity(const std::string& identity);

}  // namespace qel
