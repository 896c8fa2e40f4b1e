// The cookie a DTLS server hands a ClientHello before it keeps any state for it: an HMAC of the
// peer's address and port under a secret of this process, so a hello from a forged source costs
// the server nothing but one answer.
#pragma once

#include <openssl/ssl.h>

namespace qel {

// Makes a server context ask every new peer for a cookie and check the one it returns. A good
// cookie marks the session (TqelDTLS_Connection::SetCookieVerified).
void InstallCookieCheck(SSL_CTX* context);

}  // namespace qel
