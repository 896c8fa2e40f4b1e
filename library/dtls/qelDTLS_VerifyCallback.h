// Where OpenSSL's certificate check meets a session: each certificate of the peer's chain goes
// to the session's OnVerifyPeer with OpenSSL's verdict, and a refusal is noted for its reason.
#pragma once

#include <openssl/ssl.h>

namespace qel {

// Makes a context check its peer's certificate with verifyMode (SSL_VERIFY_* flags) through the
// session's verify event. A throwing handler refuses the certificate; its message is the reason.
void InstallVerifyCallback(SSL_CTX* context, int verifyMode);

}  // namespace qel
