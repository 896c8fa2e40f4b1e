#include "qelDTLS_Credentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Exception.h"
#include "qelSSL_OpenSSL.h"

namespace qel {

namespace {

// The password of an encrypted key file. Never prompts: without a password the load fails.
int KeyPassword(char* buffer, int size, int, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (password == nullptr || password->empty() || size <= 0) return 0;
  const int length = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, password->data(), static_cast<std::size_t>(length));
  return length;
}

}  // namespace

void LoadCredentials(SSL_CTX* ctx, const TqelUDPDTLS_Options& options) {
  auto succeeded = [](const openssl::CallResult& result) { return result.rc == 1; };
  if (!options.RootCertFile.empty()) {
    if (!succeeded(openssl::Call(nullptr, [&] {
          return SSL_CTX_use_certificate_chain_file(ctx, options.RootCertFile.c_str());
        })))
      throw Exception("DTLS_error: Root Certificate not found!", Errc::CertificateFile, options.RootCertFile);
  } else if (!succeeded(openssl::Call(nullptr, [&] {
               return SSL_CTX_use_certificate_file(ctx, options.CertFile.c_str(), SSL_FILETYPE_PEM);
             }))) {
    throw Exception("DTLS_error: Certificate not found!", Errc::CertificateFile, options.CertFile);
  }
  SSL_CTX_set_default_passwd_cb(ctx, KeyPassword);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&options.Password));
  const openssl::CallResult key = openssl::Call(nullptr, [&] {
    return SSL_CTX_use_PrivateKey_file(ctx, options.KeyFile.c_str(), SSL_FILETYPE_PEM);
  });
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);  // options may go before the context
  if (!succeeded(key)) {
    const int reason = ERR_GET_REASON(key.errCode);
    // OpenSSL 3 already refuses a key that does not match the certificate here; that is the
    // invalid-key case, not a missing file.
    if (reason == X509_R_KEY_VALUES_MISMATCH) throw Exception("DTLS_error: Invalid Private Key!", Errc::PrivateKeyFile, options.KeyFile);
    if (reason == PEM_R_BAD_PASSWORD_READ || reason == PEM_R_BAD_DECRYPT || reason == EVP_R_BAD_DECRYPT ||
        (ERR_GET_LIB(key.errCode) == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT))
      throw Exception("DTLS_error: Private Key could not be decrypted: wrong or missing Password.", Errc::PrivateKeyFile, options.KeyFile);
    throw Exception("DTLS_error: Private Key not found!", Errc::PrivateKeyFile, options.KeyFile);
  }
  if (!succeeded(openssl::Call(nullptr, [&] { return SSL_CTX_check_private_key(ctx); })))
    throw Exception("DTLS_error: Invalid Private Key!", Errc::PrivateKeyFile, options.KeyFile);
}

}  // namespace qel
