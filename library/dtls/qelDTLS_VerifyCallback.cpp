#include "qelDTLS_VerifyCallback.h"

#include <openssl/x509.h>

#include <exception>
#include <string>

#include "X509Certificate.h"
#include "qelDTLS_Connection.h"

namespace qel {

namespace {

int DTLSVerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return preverifyOk;
  TIdX509 view(X509_STORE_CTX_get_current_cert(store));
  TqelDTLS_Connection* session = TqelDTLS_Connection::FromSSL(ssl);
  if (session == nullptr) return 0;
  // A certificate that passed may still carry the error of one a handler let through before.
  const int error = preverifyOk == 1 ? X509_V_OK : X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  // VerifyDepth 0 sets no limit of ours: OpenSSL's own verdict stands at every depth.
  const bool ok = preverifyOk == 1 && (session->VerifyDepth <= 0 || depth <= session->VerifyDepth);
  bool accepted = false;
  std::string reason;  // a throwing handler refuses the certificate, and says why
  try {
    accepted = session->VerifyPeer(view, ok, depth, error);
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  if (!accepted) session->NoteRefusal(depth, error, reason);
  return accepted ? 1 : 0;
}

}  // namespace

void InstallVerifyCallback(SSL_CTX* context, int verifyMode) {
  SSL_CTX_set_verify(context, verifyMode, DTLSVerifyCallback);
}

}  // namespace qel
