// The certificate and private key a DTLS side presents, loaded into its context, with the
// failures told apart in words a user can act on.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "qelUDP_DTLS_Options.h"

namespace qel {

// Loads options' RootCertFile (a chain) or else CertFile, and KeyFile, opened with Password when
// encrypted (never by asking on a terminal), and checks that they match. Throws "DTLS_error: "
// with "Root Certificate not found!", "Certificate not found!", "Private Key not found!",
// "Private Key could not be decrypted: wrong or missing Password." or "Invalid Private Key!",
// followed by the file and what is wrong with it ("'nope.pem' (/home/u/nope.pem) does not exist.").
void LoadCredentials(SSL_CTX* context, const TqelUDPDTLS_Options& options);

// The file's name as given, with its absolute path after it when it was relative:
// "'qel.pem' (/home/u/qel.pem)".
std::string FileNameText(const std::string& path);

// Why the file cannot be read: "does not exist", "cannot be read (Is a directory)", or "" when
// it can. An empty path gives "is not set".
std::string FileProblem(const std::string& path);

}  // namespace qel
