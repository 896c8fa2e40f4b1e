// TIdX509: a read-only view of an OpenSSL certificate for the duration of a call. It does not
// own the certificate.
#pragma once

#include <openssl/types.h>

#include <string>

#include "PlatformTypes.h"
#include "qelExport.h"

namespace qel {

class QEL_EXPORT TIdX509 {
 public:
  explicit TIdX509(X509* certificate) : certificate_(certificate) {}
  TIdX509(const TIdX509&) = delete;
  TIdX509& operator=(const TIdX509&) = delete;

  /// One-line distinguished names ("CN=localhost"); empty without a certificate.
  std::string Subject() const;
  std::string Issuer() const;
  /// SHA-256 over the DER form, upper-case hex pairs joined by ':'.
  std::string FingerprintSHA256() const;
  TqelBytes DER() const;
  X509* Handle() const { return certificate_; }

 private:
  X509* certificate_;
};

}  // namespace qel
