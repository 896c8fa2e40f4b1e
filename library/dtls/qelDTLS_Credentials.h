// The certificate and private key a DTLS side presents, loaded into its context, with the
// failures told apart in words a user can act on.
#pragma once

#include <openssl/ssl.h>

#include "qelUDP_DTLS_Options.h"

namespace qel {

// Loads options' RootCertFile (a chain) or else CertFile, and KeyFile, opened with Password when
// encrypted (never by asking on a terminal), and checks that they match. Throws "DTLS_error: "
// with "Root Certificate not found!", "Certificate not found!", "Private Key not found!",
// "Private Key could not be decrypted: wrong or missing Password." or "Invalid Private Key!".
void LoadCredentials(SSL_CTX* context, const TqelUDPDTLS_Options& options);

}  // namespace qel
