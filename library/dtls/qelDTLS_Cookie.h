// The cookie a DTLS server hands a ClientHello before it keeps any state for it: an HMAC of the
// peer's address and port under a secret of this process (or of the fleet, so that any node
// takes a cookie another one issued), so a hello from a forged source costs the server nothing
// but one answer.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <optional>

namespace qel {

// Makes a server context ask every new peer for a cookie and check the one it returns. A good
// cookie marks the session (TqelDTLS_Connection::SetCookieVerified). secret: the context's own
// (the context keeps a copy), or none for the random one of the process.
void InstallCookieCheck(SSL_CTX* context, const std::optional<std::array<unsigned char, 32>>& secret = std::nullopt);

}  // namespace qel
