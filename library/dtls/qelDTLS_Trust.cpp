/*
 * Sets up which certificates a DTLS context trusts and which name a session demands of its peer,
 * and words the reasons for refusals. Trust is set on the context, but the name on one session's
 * verify parameters, so sessions sharing a context can expect different names. The two text
 * functions only translate error codes.
 */
#include "qelDTLS_Trust.h"

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "Exception.h"
#include "qelDTLS_Credentials.h"
#include "qelSSL_OpenSSL.h"

namespace qel {

namespace {

// inet_pton takes bare literals only: "::1" passes, while "[::1]" does not, so brackets must be
// gone before this test.
bool IsIPLiteral(const std::string& name) {
  unsigned char address[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

}  // namespace

void LoadTrustedCertificates(SSL_CTX* context, const std::string& caFile, bool server) {
  if (caFile.empty()) {
    // A missing system store leaves nothing trusted; verification then says so per peer.
    openssl::Call(nullptr, [&] { return SSL_CTX_set_default_verify_paths(context); });
    return;
  }
  const openssl::CallResult loaded =
      openssl::Call(nullptr, [&] { return SSL_CTX_load_verify_file(context, caFile.c_str()); });
  // The file is examined only after loading failed; an empty problem means the file itself is fine
  // and its contents are to blame.
  if (loaded.rc != 1) {
    const std::string problem = FileProblem(caFile);
    throw Exception("DTLS_error: CA file not found! " + caFile + ": " +
                        (problem.empty() ? "holds no PEM certificate (" + loaded.ErrorText() + ")" : problem) + ".",
                    Errc::CertificateFile, caFile);
  }
  // Trust is already set above, so failing to read the names is no error: the list is just not
  // set.
  if (server) {
    STACK_OF(X509_NAME)* names = nullptr;
    openssl::Call(nullptr, [&] {
      names = SSL_load_client_CA_file(caFile.c_str());
      return names != nullptr ? 1 : 0;
    });
    if (names != nullptr) SSL_CTX_set_client_CA_list(context, names);  // takes ownership
  }
}

void RequirePeerName(SSL* ssl, const std::string& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::string bare = name;
  // "[::1]" becomes "::1"; a bare "[]" stays as it is.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  openssl::CallResult set;
  if (IsIPLiteral(bare)) {
    set = openssl::Call(nullptr, [&] { return X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()); });
  } else {
    // Without the second flag OpenSSL would fall back to the subject's common name when a
    // certificate has no DNS entries.
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    set = openssl::Call(nullptr, [&] { return X509_VERIFY_PARAM_set1_host(param, bare.c_str(), bare.size()); });
  }
  if (set.rc != 1) throw Exception("DTLS_error: Cannot check the peer's name \"" + name + "\": " + set.ErrorText(), Errc::BadOption);
}

std::string CertificateRefusalText(int depth, int verifyError, const std::string& expectedName,
                                   const std::string& handlerReason) {
  std::string reason = handlerReason;
  // The handler's own words win; X509_V_OK here means OpenSSL itself had no objection.
  if (reason.empty()) switch (verifyError) {
    case X509_V_OK: reason = "refused by the verify handler"; break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      reason = "hostname mismatch: it is not issued for " + expectedName;
      break;
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      reason = "IP address mismatch: it is not issued for " + expectedName;
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      reason = std::string(X509_verify_cert_error_string(verifyError)) + ": its issuer is not trusted";
      break;
    default: reason = X509_verify_cert_error_string(verifyError); break;
  }
  return "the certificate at depth " + std::to_string(depth) + " was refused (" + reason + ")";
}

const char* HandshakeFailureText(unsigned long errCode) {
  // Reason numbers are unique only within one OpenSSL library, so the library is checked first.
  if (ERR_GET_LIB(errCode) != ERR_LIB_SSL) return nullptr;
  switch (ERR_GET_REASON(errCode)) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return "the client presented no certificate, and one is required";
    default: return nullptr;
  }
}

}  // namespace qel
