/*
 * Makes a P-256 key and a certificate signed by that same key, and writes text such as this to
 * files. MakeSelfSignedCertificate generates the key, has SelfSigned build and sign the
 * certificate, then puts both into one memory buffer and fingerprints the certificate. OpenSSL
 * objects sit in owning pointers, so an early return or a throw frees them. A missing key or
 * certificate reaches the caller as one exception.
 */
#include "SelfSignedCertificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace qel::cert {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

bool AddAltNames(X509* cert, const std::vector<std::string>& altNames) {
  if (altNames.empty()) return true;
  std::string value;
  // Joins the names with commas into the syntax OpenSSL parses: DNS:localhost and IP:::1 become
  // "DNS:localhost,IP:::1". A comma inside a name would therefore start another entry.
  for (const std::string& name : altNames) value += (value.empty() ? "" : ",") + name;
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, value.c_str()));
  // X509_add_ext stores a copy, so extension still frees its own object; -1 appends.
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

CertPtr SelfSigned(EVP_PKEY* key, const std::string& commonName, const std::vector<std::string>& altNames,
                   int days) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // A random serial: two certificates made by one user never look like one issuer's same serial.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clears the top bit, so 0xFF becomes 0x7F: the serial then fits 16 bytes in DER, with no
  // leading zero byte to keep it positive.
  serial[0] &= 0x7F;
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> number(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The chain stops at the first failure. Version 2 encodes X.509 v3, which extensions need, and
  // signing comes last because the signature covers the fields set before it.
  const bool ok =
      number && X509_set_version(cert.get(), 2) == 1 &&
      BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key) == 1 &&
      AddAltNames(cert.get(), altNames) && X509_sign(cert.get(), key, EVP_sha256()) > 0;
  return ok ? std::move(cert) : nullptr;
}

std::string Fingerprint(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &length) != 1) return "";
  std::string text;
  // Room for a colon, two digits and the terminator. A 32-byte digest gives 95 characters: 64
  // digits and 31 colons.
  char hex[4];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
    text += hex;
  }
  return text;
}

}  // namespace

SelfSignedCertificate MakeSelfSignedCertificate(const std::string& commonName,
                                                const std::vector<std::string>& altNames, int days) {
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert = key ? SelfSigned(key.get(), commonName, altNames, days) : nullptr;
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!cert || !pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(pem.get(), cert.get()) != 1) {
    throw std::runtime_error("could not make a self-signed certificate");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  SelfSignedCertificate result{std::string(data, static_cast<std::size_t>(size)), Fingerprint(cert.get())};
  // data points into the BIO's own buffer, which still holds the unencrypted key, so it is wiped
  // while pem owns the memory.
  OPENSSL_cleanse(data, static_cast<std::size_t>(size));
  return result;
}

bool WriteAndClose(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only a part: if 600 of 1000 bytes went out, the next pass sends the last 400.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

bool WriteNewPrivateFile(const std::string& path, const std::string& text) {
  // Staying in the target's directory keeps both names on one file system, which link() requires.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // mode 0600
  const auto failed = [&](int error) {
    return std::runtime_error("could not write " + path + ": " + std::strerror(error));
  };
  if (fd < 0) throw failed(errno);
  if (!WriteAndClose(fd, text)) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw failed(error);
  }
  // link() fails on an existing target, where rename() would replace it.
  const int linked = ::link(temporary.c_str(), path.c_str());
  // Saved before unlink, which may overwrite errno.
  const int error = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return true;
  if (error == EEXIST) return false;
  throw failed(error);
}

}  // namespace qel::cert
