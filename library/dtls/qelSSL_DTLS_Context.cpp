// The engine's context: OpenSSL loaded, and one context made from the options, with the
// credentials, the peer check, the cookie check and the ticket keys a server uses.
#include "qelSSL_DTLS.h"

#include <openssl/provider.h>

#include <string_view>
#include <utility>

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
  auto snapshot = OptionsSnapshot();
  {
    std::lock_guard guard(FContextLock);
    FContext.reset();  // left over from a failed attempt
  }
  std::shared_ptr<TqelDTLS_TicketKeys> keys;
  if (snapshot->Mode != dtlsmClient) {
    std::lock_guard guard(FOptionsLock);
    keys = FTicketKeys;
  }
  openssl::SslCtxPtr context = MakeContext(*snapshot, nullptr, nullptr, keys);
  const bool ownLibraries = snapshot->Mode != dtlsmClient && OwnLibraryContexts();
  std::lock_guard guard(FContextLock);
  FContext = std::move(context);
  FContextTicketKeys = std::move(keys);
  FContextOptions = std::move(snapshot);
  FOwnLibraryContexts = ownLibraries;
}

openssl::SslCtxPtr TqelDTLS_Component::MakeContext(const TqelUDPDTLS_Options& options, OSSL_LIB_CTX* libraryContext,
                                                   SSL_CTX* trustFrom, const std::shared_ptr<TqelDTLS_TicketKeys>& keys) {
  openssl::SslCtxPtr context(SSL_CTX_new_ex(libraryContext, nullptr,
                                            options.Mode == dtlsmClient ? DTLS_client_method() : DTLS_server_method()));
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
    if (trustFrom != nullptr) {
      SSL_CTX_set1_cert_store(ctx, SSL_CTX_get_cert_store(trustFrom));
      // The CA names a server's certificate request offers its clients, as trustFrom's do.
      if (server)
        if (STACK_OF(X509_NAME)* names = SSL_dup_CA_list(SSL_CTX_get_client_CA_list(trustFrom)))
          SSL_CTX_set_client_CA_list(ctx, names);  // takes ownership
    } else
      LoadTrustedCertificates(ctx, options.CAFile, server);
  }
  if (options.VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, options.VerifyDepth);
  if (const std::string keyLog = DTLSKeyLogFile(); !keyLog.empty()) InstallKeyLog(ctx, keyLog);
  SSL_CTX_set_read_ahead(ctx, 1);
  // An idle session keeps no record buffers (DTLS needs SSL_free_buffers as well, see Read).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (options.Mode != dtlsmClient) {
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
  return context;
}

namespace {

int CountProvider(OSSL_PROVIDER* provider, void* arg) {
  auto& count = *static_cast<std::pair<int, bool>*>(arg);
  ++count.first;
  if (std::string_view(OSSL_PROVIDER_get0_name(provider)) != "default") count.second = false;
  return 1;
}

}  // namespace

bool TqelDTLS_Component::OwnLibraryContexts() {
  std::pair<int, bool> providers{0, true};  // how many, and whether all are the default one
  OSSL_PROVIDER_do_all(nullptr, CountProvider, &providers);
  return providers.first == 1 && providers.second && EVP_default_properties_is_fips_enabled(nullptr) == 0;
}

TqelDTLS_Component::ListenerContext& TqelDTLS_Component::ThisListenerContext(
    std::shared_ptr<ListenerContext>& holder) {
  struct Cached {
    std::uint64_t engine = 0;
    std::weak_ptr<ListenerContext> context;
  };
  thread_local Cached cached;
  if (cached.engine == FId)
    if ((holder = cached.context.lock())) return *holder;
  std::unique_ptr<TqelUDPDTLS_Options> options;
  SSL_CTX* shared = nullptr;
  auto made = std::make_shared<ListenerContext>();
  {
    std::lock_guard guard(FContextLock);
    if (const auto it = FListenerContexts.find(std::this_thread::get_id()); it != FListenerContexts.end()) {
      holder = it->second;
      cached = {FId, holder};
      return *holder;
    }
    shared = FContext.get();
    made->keys = FContextTicketKeys;  // what the engine's context seals with: tickets open anywhere
    if (FOwnLibraryContexts && FContextOptions) {
      options = std::make_unique<TqelUDPDTLS_Options>();
      options->Assign(*FContextOptions);
    }
  }
  if (options) {
    try {
      made->library.reset(OSSL_LIB_CTX_new());
      if (made->library) made->context = MakeContext(*options, made->library.get(), shared, made->keys);
    } catch (const std::exception&) {
      // What made the engine's context now fails (a file gone since): the engine's serves.
      made->context.reset();
    }
    if (!made->context) made->library.reset();
    ERR_clear_error();
  }
  {
    std::lock_guard guard(FContextLock);
    // Kept by the engine, so the thread finds it again after another engine's turn; the
    // thread's cache holds it weakly, so it never keeps one its engine let go.
    holder = FListenerContexts.emplace(std::this_thread::get_id(), made).first->second;
  }
  cached = {FId, holder};
  return *holder;
}

}  // namespace qel
