#include "qelSSL_DTLS.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "Exception.h"
#include "qelBase_Helpers.h"
#include "qelDTLS_Trust.h"

namespace qel {

namespace {


// The cookie secret: random, made once per process.
const std::array<unsigned char, 32>* CookieSecret() {
  static std::once_flag once;
  static std::array<unsigned char, 32> secret;
  static bool valid = false;
  std::call_once(once, [] { valid = RAND_bytes(secret.data(), secret.size()) == 1; });
  return valid ? &secret : nullptr;
}

constexpr unsigned kCookieLength = 16;

struct MacContextFree {
  void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// This thread's HMAC-SHA256 keyed with the process secret, or null. Keyed once: a one-shot
// HMAC per cookie fetched the digest and built its contexts again for every ClientHello.
EVP_MAC_CTX* CookieMac(const std::array<unsigned char, 32>& secret) {
  thread_local const std::unique_ptr<EVP_MAC_CTX, MacContextFree> keyed = [&secret] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    std::unique_ptr<EVP_MAC_CTX, MacContextFree> context(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    if (context && EVP_MAC_init(context.get(), secret.data(), secret.size(), params) != 1) context.reset();
    return context;
  }();
  return keyed.get();
}

// HMAC-SHA256 of the peer's key under the process secret, cut to kCookieLength bytes, so a
// cookie is only good for the address and port it was issued to.
bool PeerCookie(const SSL* ssl, unsigned char* cookie) {
  const auto* secret = CookieSecret();
  const TqelDTLS_Connection* session = TqelDTLS_Connection::FromSSL(ssl);
  if (secret == nullptr || session == nullptr) return false;
  EVP_MAC_CTX* mac = CookieMac(*secret);
  const DTLSPeerKey& key = session->Key;
  const unsigned char tail[] = {static_cast<unsigned char>(key.family), static_cast<unsigned char>(key.port >> 8),
                                static_cast<unsigned char>(key.port & 0xFF)};
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  // A null key starts over with the key already set.
  if (mac == nullptr || EVP_MAC_init(mac, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(mac, key.address.data(), key.address.size()) != 1 ||
      EVP_MAC_update(mac, tail, sizeof tail) != 1 ||
      EVP_MAC_update(mac, reinterpret_cast<const unsigned char*>(key.name.data()), key.name.size()) != 1 ||
      EVP_MAC_final(mac, digest, &length, sizeof digest) != 1 || length < kCookieLength)
    return false;
  std::copy(digest, digest + kCookieLength, cookie);
  return true;
}

int DTLSGenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* cookieLength) {
  if (!PeerCookie(ssl, cookie)) return 0;
  *cookieLength = kCookieLength;
  return 1;
}

int DTLSVerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int cookieLength) {
  unsigned char expected[kCookieLength];
  if (cookieLength != kCookieLength || !PeerCookie(ssl, expected)) return 0;
  if (CRYPTO_memcmp(cookie, expected, kCookieLength) != 0) return 0;
  TqelDTLS_Connection::FromSSL(ssl)->SetCookieVerified();
  return 1;
}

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
  try {
    accepted = session->VerifyPeer(view, ok, depth, error);
  } catch (...) {
    // a failing handler refuses the certificate
  }
  if (!accepted) session->NoteRefusal(depth, error);
  return accepted ? 1 : 0;
}

// The password of an encrypted key file. Never prompts: without a password the load fails.
int KeyPassword(char* buffer, int size, int, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (password == nullptr || password->empty() || size <= 0) return 0;
  const int length = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, password->data(), static_cast<std::size_t>(length));
  return length;
}

// The earlier of two waits, where -1 means none.
int EarlierWait(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// An unencrypted ClientHello (epoch 0) at the start of the datagram, or the first fragment of
// one: how a peer opens a handshake. Within an established session such a record is never
// valid input. Later fragments of a hello carry no random: they go to the handshake as they are.
bool StartsWithInitialClientHello(const TqelBytes& datagram) {
  constexpr std::size_t kRecordHeader = 13;
  constexpr std::size_t kFragmentOffset = kRecordHeader + 6;
  constexpr std::uint8_t kHandshake = 22;
  constexpr std::uint8_t kClientHello = 1;
  return datagram.size() > kFragmentOffset + 3 && datagram[0] == kHandshake && datagram[3] == 0 &&
         datagram[4] == 0 && datagram[kRecordHeader] == kClientHello && datagram[kFragmentOffset] == 0 &&
         datagram[kFragmentOffset + 1] == 0 && datagram[kFragmentOffset + 2] == 0;
}

// The client random of an initial ClientHello datagram (after the record and handshake headers
// and the version); empty when the datagram is too short to hold one.
TqelBytes ClientRandom(const TqelBytes& hello) {
  constexpr std::size_t kAt = 13 + 12 + 2, kLength = 32;
  if (hello.size() < kAt + kLength) return {};
  return TqelBytes(hello.begin() + kAt, hello.begin() + kAt + kLength);
}

// A datagram with the peer's side of a handshake: it starts with a plaintext record (epoch 0),
// a handshake record or a change cipher spec. An established session gets none of these.
bool CarriesHandshake(const TqelBytes& datagram) {
  constexpr std::size_t kRecordHeader = 13;
  constexpr std::uint8_t kChangeCipherSpec = 20;
  constexpr std::uint8_t kHandshake = 22;
  return datagram.size() >= kRecordHeader &&
         (datagram[0] == kChangeCipherSpec || datagram[0] == kHandshake || (datagram[3] == 0 && datagram[4] == 0));
}

bool HandshakeReplaced(const TqelDTLS_Connection& session, const TqelBytes& random) {
  return std::find(session.EarlierRandoms.begin(), session.EarlierRandoms.end(), random) !=
         session.EarlierRandoms.end();
}

using detail::kTimeoutMessage;
using detail::Trim;

// The peer a text form names: a literal as it is, a name resolved (IPv6 when it has a colon).
SocketAddress PeerFromText(const std::string& aIPAddress, std::uint16_t aPort) {
  const std::string text = Trim(aIPAddress);
  return ResolveAddress(text, aPort, text.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Component

TqelDTLS_Component::TqelDTLS_Component(TComponent*)
    : FDTLSOptions(std::make_unique<TqelUDPDTLS_Options>()),
      FConnections(std::make_unique<TqelDTLS_Connections>()) {}

TqelDTLS_Component::~TqelDTLS_Component() {
  BeginDestroy();
  FConnections.reset();
}

SSL_CTX* TqelDTLS_Component::Context() const {
  std::lock_guard guard(FContextLock);
  return FContext.get();
}

void TqelDTLS_Component::SetDTLSOptions(const TqelUDPDTLS_Options& value) {
  std::lock_guard guard(FOptionsLock);
  FDTLSOptions->Assign(value);
}

void TqelDTLS_Component::SetTicketKeys(std::shared_ptr<TqelDTLS_TicketKeys> keys) {
  std::lock_guard guard(FOptionsLock);
  FTicketKeys = std::move(keys);
}

void TqelDTLS_Component::SetSessionCache(std::shared_ptr<TqelDTLS_SessionCache> cache) {
  std::lock_guard guard(FOptionsLock);
  FSessionCache = std::move(cache);
}

std::shared_ptr<TqelDTLS_SessionCache> TqelDTLS_Component::SessionCache() {
  std::lock_guard guard(FOptionsLock);
  return FSessionCache;
}

std::unique_ptr<TqelUDPDTLS_Options> TqelDTLS_Component::OptionsSnapshot() {
  std::lock_guard guard(FOptionsLock);
  auto copy = std::make_unique<TqelUDPDTLS_Options>();
  copy->Assign(*FDTLSOptions);
  return copy;
}

void TqelDTLS_Component::Initialize() {
  if (FInitialized.load()) return;
  std::lock_guard guard(FInitLock);  // the loser of a race waits for the winner
  if (FInitialized.load()) return;
  LoadOpenSSL();
  CreateContext();
  FInitialized = true;
}

void TqelDTLS_Component::LoadOpenSSL() {
  const TwsOpenSSLAPI api = OptionsSnapshot()->OpenSSL_Options().APIVersion;
  if (api == oslAPI_1_0)
    throw Exception("DTLS_error: DTLS not supported, select a new OpenSSL API Version.");
  const openssl::LoadStatus status = openssl::LoadLibraries(api);
  if (!status.loaded) throw EIdOSSLCouldNotLoadSSLLibrary(openssl::LoadFailureMessage(status));
  if (!status.dtlsAvailable) throw Exception("DTLS_error: DTLS is not available.");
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
  if (!context) throw Exception("DTLS_error: DTLS is not available.");
  SSL_CTX* ctx = context.get();
  auto succeeded = [](const openssl::CallResult& result) { return result.rc == 1; };
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Unspecified means 1.2 or later; a named version is the only one spoken.
  const int version = options.Version == dtls1_0 ? DTLS1_VERSION : DTLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx, version);
  if (options.Version != dtlsUndefined) SSL_CTX_set_max_proto_version(ctx, version);
  if (!options.RootCertFile.empty()) {
    if (!succeeded(openssl::Call(nullptr, [&] {
          return SSL_CTX_use_certificate_chain_file(ctx, options.RootCertFile.c_str());
        })))
      throw Exception("DTLS_error: Root Certificate not found!");
  } else if (!succeeded(openssl::Call(nullptr, [&] {
               return SSL_CTX_use_certificate_file(ctx, options.CertFile.c_str(), SSL_FILETYPE_PEM);
             }))) {
    throw Exception("DTLS_error: Certificate not found!");
  }
  // An encrypted key is opened with Password, never by asking on a terminal.
  SSL_CTX_set_default_passwd_cb(ctx, KeyPassword);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&options.Password));
  const openssl::CallResult key = openssl::Call(nullptr, [&] {
    return SSL_CTX_use_PrivateKey_file(ctx, options.KeyFile.c_str(), SSL_FILETYPE_PEM);
  });
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);  // the snapshot goes with this call
  if (!succeeded(key)) {
    const int reason = ERR_GET_REASON(key.errCode);
    // OpenSSL 3 already refuses a key that does not match the certificate here; that is the
    // invalid-key case, not a missing file.
    if (reason == X509_R_KEY_VALUES_MISMATCH) throw Exception("DTLS_error: Invalid Private Key!");
    if (reason == PEM_R_BAD_PASSWORD_READ || reason == PEM_R_BAD_DECRYPT || reason == EVP_R_BAD_DECRYPT ||
        (ERR_GET_LIB(key.errCode) == ERR_LIB_PROV && reason == PROV_R_BAD_DECRYPT))
      throw Exception("DTLS_error: Private Key could not be decrypted: wrong or missing Password.");
    throw Exception("DTLS_error: Private Key not found!");
  }
  if (!succeeded(openssl::Call(nullptr, [&] { return SSL_CTX_check_private_key(ctx); })))
    throw Exception("DTLS_error: Invalid Private Key!");
  if (options.VerifyCertificate) {
    const bool server = options.Mode != dtlsmClient;
    int mode = SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE;
    if (server && options.RequirePeerCertificate) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, DTLSVerifyCallback);
    LoadTrustedCertificates(ctx, options.CAFile, server);
  }
  if (options.VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, options.VerifyDepth);
  SSL_CTX_set_read_ahead(ctx, 1);
  // An idle session keeps no record buffers (DTLS needs SSL_free_buffers as well, see Read).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (options.Mode != dtlsmClient) {
    SSL_CTX_set_cookie_generate_cb(ctx, DTLSGenerateCookie);
    SSL_CTX_set_cookie_verify_cb(ctx, DTLSVerifyCookie);
    // Resuming a session whose client was verified needs a context to tie it to.
    static const unsigned char kSessionContext[] = "qel-dtls";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    std::shared_ptr<TqelDTLS_TicketKeys> keys;
    {
      std::lock_guard guard(FOptionsLock);
      keys = FTicketKeys;
    }
    if (keys)
      keys->Install(ctx);
    else
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  }
  std::lock_guard guard(FContextLock);
  FContext = std::move(context);
}

void TqelDTLS_Component::Connect(const std::string& aIPAddress, std::uint16_t aPort) {
  Connect(PeerFromText(aIPAddress, aPort));
}

void TqelDTLS_Component::Connect(const SocketAddress& aPeer) {
  {
    std::lock_guard guard(FOptionsLock);
    FDTLSOptions->Mode = dtlsmClient;
  }
  Initialize();
  const std::shared_ptr<TqelDTLS_Connection> session = GetConnection(DTLSPeerKey::From(aPeer), aPeer, {});
  session->Connect();
  Settle(session);
}

void TqelDTLS_Component::Read(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes) {
  Read(PeerFromText(aIPAddress, aPort), aBytes);
}

void TqelDTLS_Component::Read(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  Initialize();
  const DTLSPeerKey key = DTLSPeerKey::From(aPeer);
  std::shared_ptr<TqelDTLS_Connection> session = FindSession(key);
  // A successor whose established session was dropped meanwhile carries on alone.
  if (session == nullptr) session = FConnections->Successor(key);
  if (session == nullptr) {
    // No state for a source before it shows it receives at its address: a flood of hellos from
    // forged addresses costs no memory. A client talks only to peers it wrote to.
    if (ServerMode() && StartsWithInitialClientHello(aBytes))
      AcceptHandshake(key, aPeer, aBytes, aRoute);
    return;
  }
  if (session->Mode == dtlsmServer) {
    // A peer that dropped its side (or restarted) opens a new handshake from the same address;
    // a resent or late copy of a hello already answered goes to the handshake it belongs to.
    std::shared_ptr<TqelDTLS_Connection> successor = FConnections->Successor(key);
    if (StartsWithInitialClientHello(aBytes)) {
      const TqelBytes random = ClientRandom(aBytes);
      if (successor != nullptr && successor->HelloRandom == random) {
        session = std::move(successor);
      } else if (session->HelloRandom == random && !random.empty()) {
        if (session->Connected()) return;  // its handshake is done: nothing to answer
      } else if (session->Connected() && HandshakeReplaced(*session, random)) {
        // A late copy of a hello whose handshake the established one replaced. Against an
        // unfinished handshake it restarts that one: a stale hello wins only until the client
        // resends the hello of the handshake it is really in.
        return;
      } else {
        AcceptHandshake(key, aPeer, aBytes, aRoute);
        return;
      }
    } else if (successor != nullptr && CarriesHandshake(aBytes)) {
      session = std::move(successor);
    }
  }
  if (aRoute.NamesBinding()) session->SetRoute(aRoute);
  const bool handshaking = !session->Connected();
  const bool endedBefore = session->Ended();  // reported by whoever ended it
  session->Read(aBytes, aRoute);
  if (handshaking && !endedBefore) ReportHandshakeFailure(*session, aRoute);
  Settle(session);
  if (handshaking) TimersChanged(*session);
}

void TqelDTLS_Component::AcceptHandshake(const DTLSPeerKey& key, const SocketAddress& aPeer,
                                         const TqelBytes& aHello, const TqelDTLSRoute& aRoute) {
  std::shared_ptr<TqelDTLS_Connection> fresh = NewConnection(key, aPeer, aRoute);
  fresh->HelloRandom = ClientRandom(aHello);
  openssl::SslPtr spare;
  {
    std::lock_guard guard(FSpareLock);
    spare = std::move(FSpareSSL);
  }
  fresh->InitializeSSL(Context(), std::move(spare));
  if (!fresh->AcceptClientHello(aHello, aRoute)) {
    spare = fresh->ReleaseSSL();
    std::lock_guard guard(FSpareLock);
    if (spare) FSpareSSL = std::move(spare);
    return;
  }
  // The handshakes this one may replace, and those they replaced.
  for (const auto& earlier : {FConnections->Find(key), FConnections->Successor(key)}) {
    if (earlier == nullptr) continue;
    for (const TqelBytes& random : earlier->EarlierRandoms)
      if (!HandshakeReplaced(*fresh, random)) fresh->EarlierRandoms.push_back(random);
    if (!earlier->HelloRandom.empty() && !HandshakeReplaced(*fresh, earlier->HelloRandom))
      fresh->EarlierRandoms.push_back(earlier->HelloRandom);
  }
  constexpr std::size_t kRemembered = 8;
  if (fresh->EarlierRandoms.size() > kRemembered)
    fresh->EarlierRandoms.erase(fresh->EarlierRandoms.begin(),
                                fresh->EarlierRandoms.end() - static_cast<std::ptrdiff_t>(kRemembered));
  {
    std::lock_guard guard(FPendingLock);  // GetConnection never sees the peer without a session
    // An established session keeps serving until the new handshake finishes.
    const std::shared_ptr<TqelDTLS_Connection> listed = FConnections->Find(key);
    if (listed != nullptr && listed->Connected() && !listed->Ended())
      FConnections->AddSuccessor(fresh);
    else
      FConnections->Add(fresh);
  }
  EnforceLimits();
  fresh->Connect(aRoute);
  ReportHandshakeFailure(*fresh, aRoute);
  Settle(fresh);
  TimersChanged(*fresh);
}

int TqelDTLS_Component::Write(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes) {
  return Write(PeerFromText(aIPAddress, aPort), aBytes);
}

int TqelDTLS_Component::Write(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  Initialize();
  const DTLSPeerKey key = DTLSPeerKey::From(aPeer);
  std::shared_ptr<TqelDTLS_Connection> session = GetConnection(key, aPeer, aRoute);
  const std::uint32_t quiet = AutoHandshakeTimeout();
  if (quiet > 0 && session->Mode == dtlsmClient && session->Connected() &&
      TickDiff(session->LastReceived(), TickCount()) >= quiet) {
    // The peer may have lost the session meanwhile: start over rather than write into the void.
    // One that still holds it hears the old one closed (a server that serves one peer at a time
    // waits for that before it takes the new handshake).
    FConnections->Remove(key, session.get());
    session->Close();
    session = GetConnection(key, aPeer, aRoute);
  }
  // The binding the peer is heard on, whichever one the writer chose.
  TqelDTLSRoute route = session->Route();
  route.Replies = aRoute.Replies;
  try {
    const int result = session->Write(aBytes, route);
    Settle(session);
    return result;
  } catch (...) {
    Settle(session);
    throw;
  }
}

bool TqelDTLS_Component::DeleteConnection(const std::string& aIPAddress, std::uint16_t aPort) {
  return FConnections->Remove(DTLSPeerKey::From(aIPAddress, aPort));
}

bool TqelDTLS_Component::DeleteConnection(const SocketAddress& aPeer) {
  return FConnections->Remove(DTLSPeerKey::From(aPeer));
}

bool TqelDTLS_Component::DropUnreachable(const std::string& aIPAddress, std::uint16_t aPort,
                                         const std::string& aReason, const TqelBytes& aFailedHead) {
  const DTLSPeerKey key = DTLSPeerKey::From(aIPAddress, aPort);
  std::shared_ptr<TqelDTLS_Connection> session = FConnections->Find(key);
  if (session == nullptr) {
    // A writer's ClientHello is out and its session about to be listed: the report may be
    // about that hello.
    std::unique_lock lock(FPendingLock);
    const auto it = FPending.find(key);
    if (it != FPending.end() && it->second->creator != std::this_thread::get_id()) {
      const std::shared_ptr<Pending> pending = it->second;
      FPendingDone.wait(lock, [&] { return pending->done; });
    }
    lock.unlock();
    session = FConnections->Find(key);
    if (session == nullptr) return false;
  }
  // A DTLS record header: content type 20 to 25, then version, then the epoch.
  constexpr std::size_t kEpochAt = 3;
  if (aFailedHead.size() >= kEpochAt + 2 && aFailedHead[0] >= 20 && aFailedHead[0] <= 25) {
    const bool aboutEstablished = (aFailedHead[kEpochAt] | aFailedHead[kEpochAt + 1]) != 0;
    if (aboutEstablished != session->Connected()) return false;  // about another session
  }
  session->End(aReason);
  return FConnections->Remove(key, session.get());
}

void TqelDTLS_Component::ForgetResumableSession(const std::string& aIPAddress, std::uint16_t aPort) {
  if (const auto cache = SessionCache()) cache->Drop(DTLSPeerKey::From(aIPAddress, aPort));
}

int TqelDTLS_Component::HandleTimeouts() {
  FTimersDue = 0;  // a change meanwhile may be missed by this run: it raises the event
  int next = -1;
  for (const std::shared_ptr<TqelDTLS_Connection>& session : FConnections->Pending()) {
    const std::uint64_t silent = TickDiff(session->LastReceived(), TickCount());
    const std::uint64_t stall = session->Mode == dtlsmClient ? kClientHandshakeStallMs : kHandshakeStallMs;
    if (silent >= stall) {
      session->End(kTimeoutMessage);
    } else {
      next = EarlierWait(next, session->HandleTimeout());
      next = EarlierWait(next, static_cast<int>(stall - silent));
    }
    Settle(session);
  }
  std::uint32_t idleMs;
  {
    std::lock_guard guard(FOptionsLock);
    idleMs = FDTLSOptions->SessionIdleTimeout;
  }
  if (idleMs > 0) next = EarlierWait(next, FConnections->DropIdle(TickCount(), idleMs));
  FTimersDue = next < 0 ? kNoTimers : TickCount() + static_cast<std::uint64_t>(next);
  return next;
}

void TqelDTLS_Component::Settle(const std::shared_ptr<TqelDTLS_Connection>& session) {
  if (!session->Ended()) return;
  FConnections->Remove(session->Key, session.get());
  // A failed handshake may have been a resumption the server no longer wants, or one the
  // current options would refuse: the next one is a full handshake.
  if (session->Mode == dtlsmClient && !session->Connected())
    if (const auto cache = SessionCache()) cache->Drop(session->Key);
}

void TqelDTLS_Component::ReportHandshakeFailure(const TqelDTLS_Connection& session,
                                                const TqelDTLSRoute& aRoute) {
  if (!session.Ended() || session.Connected() || !OnHandshakeFailed) return;
  OnHandshakeFailed(session.Peer, session.EndReason(), aRoute);
}

void TqelDTLS_Component::SetVerifyName(const std::string& value) {
  std::lock_guard guard(FOptionsLock);
  FVerifyName = value;
}

void TqelDTLS_Component::TimersChanged(TqelDTLS_Connection& session) {
  if (!OnTimersChanged) return;
  const std::uint64_t due = FTimersDue.load();
  if (due != 0) {
    // What HandleTimeouts would wait for this session: its resend and stall timers while it
    // handshakes, its idle time once established, nothing once ended.
    const std::uint64_t now = TickCount();
    int wait = -1;
    if (session.Ended()) {
      return;
    } else if (!session.Connected()) {
      const std::uint64_t stall = session.Mode == dtlsmClient ? kClientHandshakeStallMs : kHandshakeStallMs;
      const std::uint64_t silent = TickDiff(session.LastReceived(), now);
      wait = EarlierWait(session.TimerWait(), static_cast<int>(stall - std::min(silent, stall)));
    } else {
      std::uint32_t idleMs;
      {
        std::lock_guard guard(FOptionsLock);
        idleMs = FDTLSOptions->SessionIdleTimeout;
      }
      if (idleMs == 0) return;
      wait = static_cast<int>(idleMs - std::min<std::uint64_t>(TickDiff(session.LastActivity(), now), idleMs));
    }
    if (now + static_cast<std::uint64_t>(wait) >= due) return;  // the planned run comes first
  }
  OnTimersChanged();
}

std::string TqelDTLS_Component::GetConnectionID(const std::string& aIPAddress,
                                                std::uint16_t aPort) {
  return Trim(aIPAddress) + "_" + std::to_string(aPort);
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::GetConnection(
    const std::string& aIPAddress, std::uint16_t aPort) {
  const SocketAddress peer = PeerFromText(aIPAddress, aPort);
  return GetConnection(DTLSPeerKey::From(peer), peer, {});
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::FindSession(const DTLSPeerKey& key) {
  if (auto found = FConnections->Use(key, TickCount())) return found;
  // A session being made for the peer (a writer's ClientHello is out) gets this datagram.
  std::unique_lock lock(FPendingLock);
  for (;;) {
    if (auto found = FConnections->Use(key, TickCount())) return found;
    const auto it = FPending.find(key);
    if (it == FPending.end()) return nullptr;
    const std::shared_ptr<Pending> pending = it->second;
    if (pending->creator == std::this_thread::get_id()) return pending->connection;
    FPendingDone.wait(lock, [&] { return pending->done; });
  }
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::GetConnection(
    const DTLSPeerKey& key, const SocketAddress& aPeer, const TqelDTLSRoute& aRoute) {
  std::unique_lock lock(FPendingLock);
  std::shared_ptr<Pending> pending;
  for (;;) {
    if (auto found = FConnections->Use(key, TickCount())) {
      if (!found->Ended()) return found;
      FConnections->Remove(key, found.get());  // ended meanwhile: start over
    }
    auto it = FPending.find(key);
    if (it == FPending.end()) break;
    pending = it->second;
    // The creating thread itself, back from the new session's first OnWrite: hand it the
    // session it is making rather than waiting for itself.
    if (pending->creator == std::this_thread::get_id()) return pending->connection;
    FPendingDone.wait(lock, [&] { return pending->done; });
  }
  pending = std::make_shared<Pending>();
  pending->creator = std::this_thread::get_id();
  FPending[key] = pending;
  lock.unlock();

  auto finish = [&](bool created) {
    std::lock_guard guard(FPendingLock);
    if (created) FConnections->Add(pending->connection);
    FPending.erase(key);
    pending->done = true;
    FPendingDone.notify_all();
  };
  try {
    // Only this thread reads it before done is set.
    pending->connection = NewConnection(key, aPeer, aRoute);
    // A client session sends its ClientHello from here, and may come back for itself.
    pending->connection->InitializeSSL(Context());
  } catch (...) {
    finish(false);
    throw;
  }
  finish(true);
  EnforceLimits();
  TimersChanged(*pending->connection);
  return pending->connection;
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::NewConnection(const DTLSPeerKey& key,
                                                                      const SocketAddress& aPeer,
                                                                      const TqelDTLSRoute& aRoute) {
  const auto snapshot = OptionsSnapshot();
  const TqelUDPDTLS_Options& options = *snapshot;
  auto connection = std::make_shared<TqelDTLS_Connection>();
  connection->Peer = aPeer;
  connection->Key = key;
  connection->ConnectTimeout = ConnectTimeout();
  connection->VerifyDepth = options.VerifyDepth;
  connection->Mode = options.Mode == dtlsmClient ? dtlsmClient : dtlsmServer;
  if (connection->Mode == dtlsmClient && options.VerifyCertificate) {
    std::lock_guard guard(FOptionsLock);
    connection->VerifyName = FVerifyName;
  }
  connection->SetRoute(aRoute);
  if (connection->Mode == dtlsmClient)
    if (const auto cache = SessionCache()) connection->Offer = cache->Find(key);
  connection->OnRead = [this](TObject* s, const TqelBytes& b, const TqelDTLSRoute& r) { OnConnectionRead(s, b, r); };
  connection->OnWrite = [this](TObject* s, const TqelBytes& b, const TqelDTLSRoute& r) { OnConnectionWrite(s, b, r); };
  connection->OnConnected = [this](TObject* s) { OnConnectionConnected(s); };
  connection->OnVerifyPeer = [this](TIdX509& c, bool ok, int depth, int error) {
    return OnConnectionVerifyPeer(c, ok, depth, error);
  };
  return connection;
}

bool TqelDTLS_Component::ServerMode() {
  std::lock_guard guard(FOptionsLock);
  return FDTLSOptions->Mode != dtlsmClient;
}

void TqelDTLS_Component::EnforceLimits() {
  std::int32_t pendingLimit, sessionLimit;
  {
    std::lock_guard guard(FOptionsLock);
    pendingLimit = FDTLSOptions->MaxPendingHandshakes;
    sessionLimit = FDTLSOptions->MaxSessions;
  }
  if (pendingLimit > 0) FConnections->DropOldestPending(static_cast<std::size_t>(pendingLimit));
  if (sessionLimit > 0) FConnections->DropLeastRecentlyUsed(static_cast<std::size_t>(sessionLimit));
}

void TqelDTLS_Component::OnConnectionRead(TObject* sender, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  DoRead(static_cast<TqelDTLS_Connection*>(sender)->Peer, aBytes, aRoute);
}

void TqelDTLS_Component::OnConnectionWrite(TObject* sender, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  DoWrite(static_cast<TqelDTLS_Connection*>(sender)->Peer, aBytes, aRoute);
}

void TqelDTLS_Component::OnConnectionConnected(TObject* sender) {
  // A new handshake of a peer takes its old session's place once it is done, before the
  // event, so what follows already goes through it.
  auto* session = static_cast<TqelDTLS_Connection*>(sender);
  FConnections->Promote(session);
  if (session->Mode == dtlsmClient)
    if (const auto cache = SessionCache()) cache->Keep(session->Key, session->ResumableSession());
  DoConnected();
}

bool TqelDTLS_Component::OnConnectionVerifyPeer(TIdX509& certificate, bool AOk, int ADepth,
                                                int AError) {
  return DoVerifyPeer(certificate, AOk, ADepth, AError);
}

void TqelDTLS_Component::DoRead(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  if (OnPeerRead)
    OnPeerRead(this, aPeer, aBytes, aRoute);
  else if (OnRead)
    OnRead(this, aPeer.IP(), aPeer.Port(), aBytes, nullptr);
}

void TqelDTLS_Component::DoWrite(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  if (OnPeerWrite)
    OnPeerWrite(this, aPeer, aBytes, aRoute);
  else if (OnWrite)
    OnWrite(this, aPeer.IP(), aPeer.Port(), aBytes, nullptr);
}

void TqelDTLS_Component::DoConnected() {
  if (OnConnected) OnConnected(this);
}

bool TqelDTLS_Component::DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError) {
  return OnVerifyPeer ? OnVerifyPeer(certificate, AOk, ADepth, AError) : AOk;
}

}  // namespace qel
