/*
 * Turns an OpenSSL certificate into name text, a fingerprint and DER bytes, each of them empty
 * when there is no certificate.
 */
#include "X509Certificate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>

namespace qel {

namespace {
std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return {};
  char* text = X509_NAME_oneline(name, nullptr, 0);
  if (text == nullptr) return {};
  std::string result = text;
  OPENSSL_free(text);
  // "/CN=localhost" becomes "CN=localhost"; slashes between later parts stay.
  if (!result.empty() && result.front() == '/') result.erase(0, 1);
  return result;
}
}  // namespace

std::string TIdX509::Subject() const {
  return certificate_ ? NameText(X509_get_subject_name(certificate_)) : std::string();
}

std::string TIdX509::Issuer() const {
  return certificate_ ? NameText(X509_get_issuer_name(certificate_)) : std::string();
}

std::string TIdX509::FingerprintSHA256() const {
  if (certificate_ == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate_, EVP_sha256(), digest, &length) != 1) return {};
  std::string text;
  // Room for ':', two hex digits and the terminating null; a 32-byte digest gives 95 characters in
  // all.
  char pair[4];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    text += pair;
  }
  return text;
}

TqelBytes TIdX509::DER() const {
  if (certificate_ == nullptr) return {};
  int length = i2d_X509(certificate_, nullptr);
  if (length <= 0) return {};
  TqelBytes bytes(static_cast<std::size_t>(length));
  unsigned char* out = bytes.data();
  // OpenSSL moves the pointer past what it wrote, so it gets a copy of the buffer's address.
  i2d_X509(certificate_, &out);
  return bytes;
}

}  // namespace qel
