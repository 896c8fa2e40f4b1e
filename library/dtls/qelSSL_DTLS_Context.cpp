// The engine's context: OpenSSL loaded, and one context made from the options, with the
// credentials, the peer check, the cookie check and the ticket keys a server uses.
#include "qelSSL_DTLS.h"

#include "Exception.h"
#include "qelDTLS_Cookie.h"
#include "qelDTLS_Credentials.h"
#include "qelDTLS_KeyLog.h"
#include "qelDTLS_PSK.h"
#include "qelDTLS_Trace.h"
#include "qelDTLS_Trust.h"
#include "qelDTLS_VerifyCallback.h"

namespace qel {

SSL_CTX* TqelDTLS_Component::Context() const {
  std::lock_guard guard(FContextLock);
  return FContext.get();
}

void TqelDTLS_Component::Initialize() {
  if (FInitialized.load()) return;
  std::lock_guard guard(FInitLock);  // the loser of a race waits for the winner
  if (FInitialized.load()) return;
  LoadOpenSSL();
  CreateContext();
  {
    std::lock_guard options(FOptionsLock);  // the options may have been filled in directly
    FServerMode = FDTLSOptions->Mode != dtlsmClient;
  }
  FInitialized = true;
}

void TqelDTLS_Component::LoadOpenSSL() {
  const TwsOpenSSLAPI api = OptionsSnapshot()->OpenSSL_Options().APIVersion;
  if (api == oslAPI_1_0)
    throw Exception("DTLS_error: DTLS not supported, select a new OpenSSL API Version.", Errc::DTLSUnavailable);
  const openssl::LoadStatus status = openssl::LoadLibraries(api);
  if (!status.loaded) throw EIdOSSLCouldNotLoadSSLLibrary(openssl::LoadFailureMessage(status), Errc::DTLSUnavailable);
  if (!status.dtlsAvailable) throw Exception("DTLS_error: DTLS is not available.", Errc::DTLSUnavailable);
}

void TqelDTLS_Component::CreateContext() {
  const auto snapshot = OptionsSnapshot();
  const TqelUDPDTLS_Options& options = *snapshot;
  {
    std::lock_guard guard(FContextLock);
    FContext.reset();  // left over from a failed attempt
  }
  openssl::SslCtxPtr context(SSL_CTX_new(options.Mode == dtlsmClient ? DTLS_client_method()
                                                                     : DTLS_server_method()));
  if (!context) throw Exception("DTLS_error: DTLS is not available.", Errc::DTLSUnavailable);
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Unspecified means 1.2 or later; a named version is the only one spoken.
  const int version = options.Version == dtls1_0 ? DTLS1_VERSION : DTLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx, version);
  if (options.Version != dtlsUndefined) SSL_CTX_set_max_proto_version(ctx, version);
  const bool psk = PSKEnabled(options, static_cast<bool>(OnPSKLookup));
  // A pre-shared key alone needs no certificate.
  if (!psk || !options.CertFile.empty() || !options.RootCertFile.empty()) LoadCredentials(ctx, options);
  if (psk) InstallPSK(ctx, options, OnPSKLookup);
  if (options.VerifyCertificate) {
    const bool server = options.Mode != dtlsmClient;
    int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
    if (server && options.RequirePeerCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    InstallVerifyCallback(ctx, mode);
    LoadTrustedCertificates(ctx, options.CAFile, server);
  }
  if (options.VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, options.VerifyDepth);
  if (const std::string keyLog = DTLSKeyLogFile(); !keyLog.empty()) InstallKeyLog(ctx, keyLog);
  SSL_CTX_set_read_ahead(ctx, 1);
  // An idle session keeps no record buffers (DTLS needs SSL_free_buffers as well, see Read).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  std::shared_ptr<TqelDTLS_TicketKeys> keys;
  if (options.Mode != dtlsmClient) {
    {
      std::lock_guard guard(FOptionsLock);
      keys = FTicketKeys;
    }
    if (keys) keys->Load();
    InstallCookieCheck(ctx, keys ? keys->CookieSecret() : std::nullopt);
    // Resuming a session whose client was verified needs a context to tie it to.
    static const unsigned char kSessionContext[] = "qel-dtls";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    if (keys && options.SessionTickets)
      keys->Install(ctx);
    else
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  }
  std::lock_guard guard(FContextLock);
  FContext = std::move(context);
  FContextTicketKeys = std::move(keys);
}

}  // namespace qel
