// The verify decision of a client that names its server: it accepts the server's certificate
// only when OpenSSL verified it or when it is the very certificate the client was given.
#pragma once

#include <string>

#include "X509Certificate.h"
#include "qelExport.h"

namespace qel {

// For an OnDTLSVerifyPeer handler. At depth 0: true when ok (OpenSSL verified the certificate)
// or when the certificate's DER bytes equal those of the first certificate in pemFile (the
// client's CertFile, or its RootCertFile when that is set). Above depth 0: ok, so a chain that
// OpenSSL did not verify is never let through by its leaf. A missing or unreadable file, or no
// certificate, counts as no match.
QEL_EXPORT bool AcceptPeerCertificate(const TIdX509* cert, bool ok, int depth, const std::string& pemFile);

}  // namespace qel
