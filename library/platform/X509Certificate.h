// TIdX509: a read-only view of an OpenSSL certificate for the duration of a call. It does not
// own the certificate.
#pragma once

#include <openssl/types.h>

#include <string>

#include "PlatformTypes.h"
#include "qelExport.h"

namespace qel {

/// A view of a certificate that OpenSSL holds, handed to OnDTLSVerifyPeer handlers. It does not
/// own the certificate and is valid only during the call.
class QEL_EXPORT TIdX509 {
 public:
  /// Views `certificate` (may be null); does not take ownership.
  explicit TIdX509(X509* certificate) : certificate_(certificate) {}
  TIdX509(const TIdX509&) = delete;
  TIdX509& operator=(const TIdX509&) = delete;

  /// One-line distinguished names ("CN=localhost"); empty without a certificate.
  std::string Subject() const;
  /// The issuer's distinguished name, one line.
  std::string Issuer() const;
  /// SHA-256 over the DER form, upper-case hex pairs joined by ':'.
  std::string FingerprintSHA256() const;
  /// The certificate in DER form; empty without a certificate.
  TqelBytes DER() const;
  /// OpenSSL's certificate, for calls this class does not wrap; owned by OpenSSL.
  X509* Handle() const { return certificate_; }

 private:
  X509* certificate_;
};

}  // namespace qel
