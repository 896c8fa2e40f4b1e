// The verify decision of a client that names its server: it accepts the server's certificate
// only when OpenSSL verified it or when it is the very certificate the client was given.
#pragma once

#include <string>

#include "X509Certificate.h"
#include "qelExport.h"

namespace qel {

/// For an OnDTLSVerifyPeer handler. At depth 0: true when ok (OpenSSL verified the certificate)
/// or when the certificate's DER bytes equal those of the first certificate in pemFile (the
/// client's CertFile, or its RootCertFile when that is set). Above depth 0: ok, so a chain that
/// OpenSSL did not verify is never let through by its leaf. False for no certificate.
/// A leaf refused because of pemFile raises qel::Exception saying why, which the handshake's
/// error then shows in place of OpenSSL's verdict: "it is not the pinned certificate, the first
/// in 'pin.pem'", or "the pinned certificate's file 'pin.pem' does not exist" (cannot be read,
/// holds no PEM certificate). Any thread; reads pemFile at every call.
QEL_EXPORT bool CheckPeerCertificate(const TIdX509* cert, bool ok, int depth, const std::string& pemFile);

/// CheckPeerCertificate as a plain yes or no: false where that raises. Prefer CheckPeerCertificate
/// in a verify handler, so the refusal says why.
QEL_EXPORT bool AcceptPeerCertificate(const TIdX509* cert, bool ok, int depth, const std::string& pemFile);

}  // namespace qel
