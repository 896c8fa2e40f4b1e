/*
 * Keeps a one-day certificate and its key in a temporary file for as long as the object lives.
 */
#include "EphemeralCert.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "SelfSignedCertificate.h"

namespace qeludp {

EphemeralCert::EphemeralCert() {
  const qel::cert::SelfSignedCertificate made = qel::cert::MakeSelfSignedCertificate("qeludp", {}, 1);
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qeludp-XXXXXX";
  const int fd = mkstemp(pattern.data());  // mode 0600: it holds a private key
  if (fd < 0) throw std::runtime_error("could not write a temporary client certificate");
  path_ = pattern;
  if (!qel::cert::WriteAndClose(fd, made.pem)) {
    // The destructor does not run when the constructor throws, so the file is removed here.
    unlink(path_.c_str());
    throw std::runtime_error("could not write a temporary client certificate");
  }
}

EphemeralCert::~EphemeralCert() { unlink(path_.c_str()); }

}  // namespace qeludp
