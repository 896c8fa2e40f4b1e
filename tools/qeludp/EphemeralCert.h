// A throw-away self-signed certificate and key for a DTLS client that was given none: the
// library's client always presents one, while most servers never ask for it.
#pragma once

#include <string>

namespace qeludp {

class EphemeralCert {
 public:
  // Writes certificate and key to a private temporary file; throws std::runtime_error.
  EphemeralCert();
  ~EphemeralCert();
  EphemeralCert(const EphemeralCert&) = delete;
  EphemeralCert& operator=(const EphemeralCert&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qeludp
