/*
 * Puts a certificate and its private key into an OpenSSL context and turns a failure into a
 * message that names the file and the cause. The certificate goes in first, so that the key can be
 * compared with it. The file helpers step in once OpenSSL has refused a file: they tell one that
 * is unset, missing or unreadable from one with the wrong contents. The password reaches OpenSSL
 * through a callback, whose pointer into the options is withdrawn as soon as the key load returns.
 */
#include "qelDTLS_Credentials.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Exception.h"
#include "qelSSL_OpenSSL.h"

namespace qel {

namespace {

// The password of an encrypted key file. Never prompts: without a password the load fails.
int KeyPassword(char* buffer, int size, int, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (password == nullptr || password->empty() || size <= 0) return 0;
  // size is the room in OpenSSL's buffer. The returned length tells it where the password ends, so
  // no terminating zero is written.
  const int length = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, password->data(), static_cast<std::size_t>(length));
  return length;
}

// "<specified text> '<file>' <what is wrong>.": the problem reading it, or else `unusable`.
[[noreturn]] void RaiseFileError(const std::string& specified, const std::string& what, const std::string& path,
                                 Errc code, const std::string& unusable) {
  // An unset path gets a sentence of its own, as FileNameText would show just a pair of quotes for
  // it.
  if (path.empty()) throw Exception("DTLS_error: " + specified + " No " + what + " file is set.", code, path);
  std::string problem = FileProblem(path);
  if (problem.empty()) problem = unusable;
  throw Exception("DTLS_error: " + specified + " " + FileNameText(path) + " " + problem + ".", code, path);
}

}  // namespace

std::string FileNameText(const std::string& path) {
  std::string text = "'" + path + "'";
  std::error_code error;
  // The path is normalised as text, without looking at the disk, so this also serves a file that
  // does not exist: '../a.pem' seen from /srv/app gives (/srv/a.pem).
  if (!path.empty() && std::filesystem::path(path).is_relative()) {
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (!error) text += " (" + absolute.lexically_normal().string() + ")";
  }
  return text;
}

std::string FileProblem(const std::string& path) {
  if (path.empty()) return "is not set";
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::status(path, error).type();
  if (type == std::filesystem::file_type::not_found) return "does not exist";
  // Opening a directory for reading can succeed, so it is singled out before the stream is tried.
  if (type == std::filesystem::file_type::directory) return std::string("cannot be read (") + std::strerror(EISDIR) + ")";
  // A stream need not set errno when it fails. Cleared first, a zero afterwards means that no
  // cause is known, and EIO stands in.
  errno = 0;
  const std::ifstream file(path, std::ios::binary);
  if (!file) return std::string("cannot be read (") + std::strerror(errno != 0 ? errno : EIO) + ")";
  return "";
}

void LoadCredentials(SSL_CTX* ctx, const TqelUDPDTLS_Options& options) {
  auto succeeded = [](const openssl::CallResult& result) { return result.rc == 1; };
  // RootCertFile wins when both are set; CertFile is then not read at all.
  if (!options.RootCertFile.empty()) {
    if (!succeeded(openssl::Call(nullptr, [&] {
          return SSL_CTX_use_certificate_chain_file(ctx, options.RootCertFile.c_str());
        })))
      RaiseFileError("Root Certificate not found!", "root certificate", options.RootCertFile, Errc::CertificateFile,
                     "holds no PEM certificate");
  } else if (!succeeded(openssl::Call(nullptr, [&] {
               return SSL_CTX_use_certificate_file(ctx, options.CertFile.c_str(), SSL_FILETYPE_PEM);
             }))) {
    RaiseFileError("Certificate not found!", "certificate", options.CertFile, Errc::CertificateFile,
                   "holds no PEM certificate");
  }
  const std::string& certificateFile = options.RootCertFile.empty() ? options.CertFile : options.RootCertFile;
  const std::string mismatch = "Invalid Private Key! " + FileNameText(options.KeyFile) +
                               " is not the key of the certificate in " + FileNameText(certificateFile) + ".";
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
    if (reason == X509_R_KEY_VALUES_MISMATCH) throw Exception("DTLS_error: " + mismatch, Errc::PrivateKeyFile, options.KeyFile);
    // A refused password read and a failed decryption share one message, since Password is the
    // setting to look at in both cases.
    if (reason == PEM_R_BAD_PASSWORD_READ || reason == PEM_R_BAD_DECRYPT || reason == EVP_R_BAD_DECRYPT ||
        (ERR_GET_LIB(key.errCode) == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT))
      throw Exception("DTLS_error: Private Key could not be decrypted: wrong or missing Password. (" +
                          FileNameText(options.KeyFile) + ")",
                      Errc::PrivateKeyFile, options.KeyFile);
    RaiseFileError("Private Key not found!", "private key", options.KeyFile, Errc::PrivateKeyFile,
                   "holds no PEM private key");
  }
  // Checks the pair even when the load itself reported no mismatch; both routes give the same
  // message.
  if (!succeeded(openssl::Call(nullptr, [&] { return SSL_CTX_check_private_key(ctx); })))
    throw Exception("DTLS_error: " + mismatch, Errc::PrivateKeyFile, options.KeyFile);
}

}  // namespace qel
