/*
 * Creates a P-256 key and a certificate signed with it, and writes both as PEM into one new
 * temporary file, so a single path can serve as certificate file and key file. The file lasts as
 * long as the object: the destructor removes it, so the object must outlive every use of the path.
 */
#include "EphemeralCert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qeludp {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Returns null if any step fails, since the && chain stops at the first failure. Version value 2
// means X.509 v3. Validity starts an hour back, so a peer whose clock runs slightly behind still
// finds it valid.
CertPtr SelfSigned(EVP_PKEY* key) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  const bool ok =
      X509_set_version(cert.get(), 2) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("qeludp"), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

}  // namespace

EphemeralCert::EphemeralCert() {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert = key ? SelfSigned(key.get()) : nullptr;
  if (!cert) throw std::runtime_error("could not make a temporary client certificate");
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qeludp-XXXXXX";
  const int fd = mkstemp(pattern.data());  // mode 0600: it holds a private key
  if (fd < 0) throw std::runtime_error("could not write a temporary client certificate");
  path_ = pattern;
  std::FILE* file = fdopen(fd, "w");
  const bool written = file != nullptr && PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                       PEM_write_X509(file, cert.get()) == 1;
  // fclose flushes buffered output, so a write error may show only here. It also closes fd; close
  // is needed only when fdopen failed.
  const bool closed = file != nullptr ? std::fclose(file) == 0 : close(fd) == 0;
  if (!written || !closed) {
    // A throwing constructor never gets its destructor run, so the file must be removed here.
    unlink(path_.c_str());
    throw std::runtime_error("could not write a temporary client certificate");
  }
}

EphemeralCert::~EphemeralCert() { unlink(path_.c_str()); }

}  // namespace qeludp
