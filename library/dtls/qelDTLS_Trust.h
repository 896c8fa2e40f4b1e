// What a DTLS side trusts and checks in its peer's certificate, and why a peer was refused, in
// words a user can act on.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace qel {

// Loads the certificates a verifying context trusts: the PEM file caFile, or the system's default
// store when caFile is empty. A server also names caFile's certificates to its clients, so they
// can pick a certificate it accepts. Throws "DTLS_error: CA file not found!" (with OpenSSL's
// reason) when caFile cannot be read.
void LoadTrustedCertificates(SSL_CTX* context, const std::string& caFile, bool server);

// Makes the session's certificate check require the name: an IP literal against the
// certificate's IP entries, any other name against its DNS entries (a wildcard only as the whole
// left-most label, and never the subject's common name). Throws for a name OpenSSL refuses.
void RequirePeerName(SSL* ssl, const std::string& name);

// "the certificate at depth D was refused (REASON)", REASON naming the name or address that did
// not match, the issuer that is not trusted, the dates, or the verify handler's refusal; the
// handler's own words (handlerReason) when it gave any.
std::string CertificateRefusalText(int depth, int verifyError, const std::string& expectedName,
                                   const std::string& handlerReason = "");

// Words for a handshake failure whose OpenSSL reason says it poorly (a client that sent no
// certificate); null for the others.
const char* HandshakeFailureText(unsigned long errCode);

}  // namespace qel
