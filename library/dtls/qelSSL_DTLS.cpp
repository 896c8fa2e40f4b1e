#include "qelSSL_DTLS.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>

#include "qelBase_Helpers.h"

namespace qel {

namespace {

constexpr int kWriteAttempts = 64;        // SSL_write retries before a write counts as failed
constexpr int kMaxPlaintext = 16384;       // largest record payload

const char* const kTimeoutMessage = "DTLS_error: Connection timeout.";

// The cookie secret: random, made once per process.
const std::array<unsigned char, 32>* CookieSecret() {
  static std::once_flag once;
  static std::array<unsigned char, 32> secret;
  static bool valid = false;
  std::call_once(once, [] { valid = RAND_bytes(secret.data(), secret.size()) == 1; });
  return valid ? &secret : nullptr;
}

constexpr unsigned kCookieLength = 16;

// HMAC-SHA256 of the peer's key under the process secret, cut to kCookieLength bytes, so a
// cookie is only good for the address and port it was issued to.
bool PeerCookie(const SSL* ssl, unsigned char* cookie) {
  const auto* secret = CookieSecret();
  const TqelDTLS_Connection* session = TqelDTLS_Connection::FromSSL(ssl);
  if (secret == nullptr || session == nullptr) return false;
  const std::string peer = TqelDTLS_Component::GetConnectionID(session->IPAddress, session->Port);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret->data(), static_cast<int>(secret->size()),
           reinterpret_cast<const unsigned char*>(peer.data()), peer.size(), digest,
           &length) == nullptr ||
      length < kCookieLength)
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
  const int error = X509_STORE_CTX_get_error(store);
  const int depth = X509_STORE_CTX_get_error_depth(store);
  const bool ok = preverifyOk == 1 && depth <= session->VerifyDepth;
  try {
    return session->VerifyPeer(view, ok, depth, error) ? 1 : 0;
  } catch (...) {
    return 0;  // a failing handler refuses the certificate
  }
}

// Holds a session lock for a scope.
class SessionLock {
 public:
  explicit SessionLock(TqelThreadSafe& lock) : lock_(lock) { lock_.EnterCS(); }
  ~SessionLock() { lock_.LeaveCS(); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  TqelThreadSafe& lock_;
};

// An unencrypted ClientHello (epoch 0) at the start of the datagram: how a peer opens a
// handshake. Within an established session such a record is never valid input.
bool StartsWithInitialClientHello(const TqelBytes& datagram) {
  constexpr std::size_t kRecordHeader = 13;
  constexpr std::uint8_t kHandshake = 22;
  constexpr std::uint8_t kClientHello = 1;
  return datagram.size() > kRecordHeader && datagram[0] == kHandshake && datagram[3] == 0 &&
         datagram[4] == 0 && datagram[kRecordHeader] == kClientHello;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Connection

TqelDTLS_Connection::TqelDTLS_Connection() = default;

TqelDTLS_Connection::~TqelDTLS_Connection() {
  if (FSSL) {
    // Whatever SSL_shutdown queues stays in the write BIO and is freed with it: nothing is sent.
    Locked([this] { return SSL_shutdown(FSSL.get()); });
    FSSL.reset();
  }
}

TqelDTLS_Connection* TqelDTLS_Connection::FromSSL(const SSL* ssl) {
  return static_cast<TqelDTLS_Connection*>(SSL_get_ex_data(ssl, 0));
}

openssl::CallResult TqelDTLS_Connection::Locked(const std::function<int()>& call) {
  SessionLock guard(FCS);
  return openssl::Call(FSSL.get(), call);
}

bool TqelDTLS_Connection::VerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError) {
  return DoVerifyPeer(certificate, AOk, ADepth, AError);
}

void TqelDTLS_Connection::InitializeSSL(SSL_CTX* aContext) {
  {
  SessionLock guard(FCS);
  openssl::CallResult created = openssl::Call(nullptr, [&] {
    FSSL.reset(SSL_new(aContext));
    return FSSL ? 1 : 0;
  });
  if (!FSSL)
    throw EIdOSSLDataBindingError("DTLS_Error: Error Binding Data to DTLS Socket.\r\n" +
                                  created.ErrorText());
  openssl::CallResult bound = Locked([this] { return SSL_set_ex_data(FSSL.get(), 0, this); });
  if (bound.rc <= 0)
    throw EIdOSSLDataBindingError("DTLS_Error: Error Binding Data to DTLS Socket.\r\n" +
                                  bound.ErrorText());
  if (Mode == dtlsmClient)
    SSL_set_connect_state(FSSL.get());
  else
    SSL_set_accept_state(FSSL.get());
  FRead = BIO_new(BIO_s_mem());
  FWrite = BIO_new(BIO_s_mem());
  if (FRead == nullptr || FWrite == nullptr) {
    BIO_free(FRead);
    BIO_free(FWrite);
    FRead = FWrite = nullptr;
    throw EIdOSSLDataBindingError("DTLS_Error: Error Binding Data to DTLS Socket.\r\n" +
                                  openssl::CallResult{0, SSL_ERROR_SSL, ERR_get_error()}.ErrorText());
  }
  BIO_set_mem_eof_return(FRead, -1);
  BIO_set_mem_eof_return(FWrite, -1);
  SSL_set_bio(FSSL.get(), FRead, FWrite);
  if (Mode != dtlsmClient) SSL_set_options(FSSL.get(), SSL_OP_COOKIE_EXCHANGE);
  }
  if (Mode == dtlsmClient) Connect();  // the ClientHello leaves now
}

TqelBytes TqelDTLS_Connection::TakePending() {
  TqelBytes out;
  for (;;) {
    const int pending = static_cast<int>(BIO_pending(FWrite));
    if (pending <= 0) break;
    const std::size_t offset = out.size();
    out.resize(offset + static_cast<std::size_t>(pending));
    const int got = BIORead(FWrite, out.data() + offset, pending);
    out.resize(offset + static_cast<std::size_t>(std::max(got, 0)));
    if (got <= 0) break;
  }
  return out;
}

void TqelDTLS_Connection::SendFlight(const TqelBytes& bytes) {
  if (bytes.empty()) return;
  for (const TqelBytes& datagram : openssl::SplitRecords(bytes, 8192)) DoWrite(datagram);
}

void TqelDTLS_Connection::Connect() {
  TqelBytes flight;
  {
    SessionLock guard(FCS);
    if (SSL_is_init_finished(FSSL.get())) return;
    Locked([this] { return SSL_do_handshake(FSSL.get()); });
    flight = TakePending();
  }
  SendFlight(flight);
}

void TqelDTLS_Connection::Read(const TqelBytes& aBytes) {
  TqelBytes flight;
  bool handshaking = false;
  bool finished = false;
  {
    // Feeding the datagram and the handshake step are one step for other threads: a writer's
    // Connect cannot finish the handshake behind this Read's back.
    SessionLock guard(FCS);
    BIOWrite(FRead, aBytes.data(), static_cast<int>(aBytes.size()));
    handshaking = !SSL_is_init_finished(FSSL.get());
    if (handshaking) {
      const openssl::CallResult step = Locked([this] { return SSL_do_handshake(FSSL.get()); });
      if (step.rc >= 0 || step.sslError == SSL_ERROR_WANT_READ) flight = TakePending();
      finished = SSL_is_init_finished(FSSL.get());
    } else {
      flight = TakePending();  // left by OpenSSL while reading earlier records
    }
  }
  if (handshaking) {
    SendFlight(flight);
    if (finished) {
      RaiseConnectedOnce();
      // Application data that came in the datagram that finished the handshake.
      bool buffered;
      {
        SessionLock guard(FCS);
        buffered = SSL_has_pending(FSSL.get()) == 1;
      }
      if (buffered) DeliverRecords(kMaxPlaintext);
    }
    return;
  }
  if (!flight.empty()) DoWrite(flight);
  int pending;
  {
    SessionLock guard(FCS);
    pending = static_cast<int>(BIO_pending(FRead));
  }
  if (pending > 0) DeliverRecords(pending);
}

bool TqelDTLS_Connection::AcceptClientHello(const TqelBytes& aBytes) {
  TqelBytes reply;
  bool accepted = false;
  {
    SessionLock guard(FCS);
    BIOWrite(FRead, aBytes.data(), static_cast<int>(aBytes.size()));
    BIO_ADDR* peer = BIO_ADDR_new();  // memory buffers know no address; it stays empty
    if (peer == nullptr) return false;
    accepted = Locked([&] { return DTLSv1_listen(FSSL.get(), peer); }).rc == 1;
    BIO_ADDR_free(peer);
    reply = TakePending();  // the HelloVerifyRequest for a hello without a cookie
  }
  SendFlight(reply);
  return accepted;
}

void TqelDTLS_Connection::DeliverRecords(int bufferSize) {
  for (;;) {
    TqelBytes record(static_cast<std::size_t>(bufferSize));
    const int got = SSLRead(FSSL.get(), record.data(), bufferSize);
    if (got <= 0) break;
    record.resize(static_cast<std::size_t>(got));
    DoRead(record);
  }
}

void TqelDTLS_Connection::RaiseConnectedOnce() {
  if (!connected_.load()) DoConnected();
}

int TqelDTLS_Connection::Write(const TqelBytes& aBytes) {
  if (!Connected()) {
    Connect();
    const std::uint64_t start = TickCount();
    while (!Connected()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (TickDiff(start, TickCount()) >= ConnectTimeout) {
        if (Connected()) break;
        throw Exception(kTimeoutMessage);
      }
    }
  }
  TqelBytes datagram;
  int result;
  {
    // The record and what OpenSSL left before it leave together, in one datagram.
    SessionLock guard(FCS);
    openssl::CallResult written;
    // Memory BIOs never block, so a write that keeps asking to be retried will not complete:
    // give up after a few attempts instead of spinning.
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      written = Locked([&] {
        return SSLWrite(FSSL.get(), aBytes.data(), static_cast<int>(aBytes.size()));
      });
      if (written.sslError != SSL_ERROR_WANT_READ && written.sslError != SSL_ERROR_WANT_WRITE) break;
    }
    result = written.sslError == SSL_ERROR_ZERO_RETURN ? 0 : written.rc;
    if (written.rc > 0) datagram = TakePending();
  }
  if (!datagram.empty()) DoWrite(datagram);
  return result;
}

int TqelDTLS_Connection::SSLRead(SSL* ssl, void* buffer, int count) {
  return Locked([&] { return SSL_read(ssl, buffer, count); }).rc;
}

int TqelDTLS_Connection::SSLWrite(SSL* ssl, const void* buffer, int count) {
  SessionLock guard(FCS);
  return SSL_write(ssl, buffer, count);
}

int TqelDTLS_Connection::BIORead(BIO* bio, void* buffer, int count) {
  SessionLock guard(FCS);
  return BIO_read(bio, buffer, count);
}

int TqelDTLS_Connection::BIOWrite(BIO* bio, const void* buffer, int count) {
  SessionLock guard(FCS);
  return BIO_write(bio, buffer, count);
}

void TqelDTLS_Connection::DoRead(const TqelBytes& aBytes) {
  if (OnRead) OnRead(this, aBytes);
}

void TqelDTLS_Connection::DoWrite(const TqelBytes& aBytes) {
  if (OnWrite) OnWrite(this, aBytes);
}

void TqelDTLS_Connection::DoConnected() {
  // Raised once, by whichever Read saw the handshake finish first.
  if (connected_.exchange(true)) return;
  if (OnConnected) OnConnected(this);
}

bool TqelDTLS_Connection::DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError) {
  return OnVerifyPeer ? OnVerifyPeer(certificate, AOk, ADepth, AError) : true;
}

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Connections

TqelDTLS_Connections::~TqelDTLS_Connections() { Clear(); }

void TqelDTLS_Connections::Add(std::shared_ptr<TqelDTLS_Connection> connection) {
  std::lock_guard guard(lock_);
  list_.push_back(connection.get());
  holders_[connection.get()] = std::move(connection);
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Connections::Find(const std::string& id) const {
  std::lock_guard guard(lock_);
  for (const TObject* item : list_)
    if (static_cast<const TqelDTLS_Connection*>(item)->ID() == id) return holders_.at(item);
  return nullptr;
}

bool TqelDTLS_Connections::DeleteItem(const std::string& id) {
  std::shared_ptr<TqelDTLS_Connection> dropped;  // freed after the lock is released
  {
    std::lock_guard guard(lock_);
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (static_cast<const TqelDTLS_Connection*>(*it)->ID() != id) continue;
      auto holder = holders_.find(*it);
      dropped = std::move(holder->second);
      holders_.erase(holder);
      list_.erase(it);
      return true;
    }
  }
  return false;
}

std::size_t TqelDTLS_Connections::DropOldestPending(std::size_t keep) {
  std::vector<std::shared_ptr<TqelDTLS_Connection>> dropped;  // freed after the lock is released
  {
    std::lock_guard guard(lock_);
    std::size_t pending = 0;
    for (const TObject* item : list_)
      if (!static_cast<const TqelDTLS_Connection*>(item)->Connected()) ++pending;
    // The list is in order of creation, so the first unfinished ones are the oldest. A flood
    // from forged addresses never returns cookies: a peer that did goes only when nothing else
    // is left to drop.
    for (const bool dropVerified : {false, true}) {
      for (auto it = list_.begin(); pending > keep && it != list_.end();) {
        const auto* session = static_cast<const TqelDTLS_Connection*>(*it);
        if (session->Connected() || (session->CookieVerified() && !dropVerified)) {
          ++it;
          continue;
        }
        auto holder = holders_.find(*it);
        dropped.push_back(std::move(holder->second));
        holders_.erase(holder);
        it = list_.erase(it);
        --pending;
      }
    }
  }
  return dropped.size();
}

std::size_t TqelDTLS_Connections::PendingCount() const {
  std::lock_guard guard(lock_);
  std::size_t pending = 0;
  for (const TObject* item : list_)
    if (!static_cast<const TqelDTLS_Connection*>(item)->Connected()) ++pending;
  return pending;
}

void TqelDTLS_Connections::Clear() {
  std::map<const TObject*, std::shared_ptr<TqelDTLS_Connection>> dropped;
  {
    std::lock_guard guard(lock_);
    dropped.swap(holders_);
    list_.clear();
  }
}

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
  const openssl::CallResult key = openssl::Call(nullptr, [&] {
    return SSL_CTX_use_PrivateKey_file(ctx, options.KeyFile.c_str(), SSL_FILETYPE_PEM);
  });
  // OpenSSL 3 already refuses a key that does not match the certificate here; that is the
  // invalid-key case, not a missing file.
  if (!succeeded(key))
    throw Exception(ERR_GET_REASON(key.errCode) == X509_R_KEY_VALUES_MISMATCH
                        ? "DTLS_error: Invalid Private Key!"
                        : "DTLS_error: Private Key not found!");
  if (!succeeded(openssl::Call(nullptr, [&] { return SSL_CTX_check_private_key(ctx); })))
    throw Exception("DTLS_error: Invalid Private Key!");
  if (options.VerifyCertificate)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, DTLSVerifyCallback);
  if (options.VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, options.VerifyDepth);
  SSL_CTX_set_read_ahead(ctx, 1);
  if (options.Mode != dtlsmClient) {
    SSL_CTX_set_cookie_generate_cb(ctx, DTLSGenerateCookie);
    SSL_CTX_set_cookie_verify_cb(ctx, DTLSVerifyCookie);
  }
  std::lock_guard guard(FContextLock);
  FContext = std::move(context);
}

void TqelDTLS_Component::Connect(const std::string& aIPAddress, std::uint16_t aPort) {
  {
    std::lock_guard guard(FOptionsLock);
    FDTLSOptions->Mode = dtlsmClient;
  }
  Initialize();
  GetConnection(aIPAddress, aPort)->Connect();
}

void TqelDTLS_Component::Read(const std::string& aIPAddress, std::uint16_t aPort,
                              const TqelBytes& aBytes) {
  Initialize();
  std::shared_ptr<TqelDTLS_Connection> session = FConnections->Find(GetConnectionID(aIPAddress, aPort));
  if (session == nullptr && ServerMode()) {
    // No state for a source before it shows it receives at its address: a flood of hellos from
    // forged addresses costs no memory.
    if (StartsWithInitialClientHello(aBytes)) AcceptHandshake(aIPAddress, aPort, aBytes);
    return;
  }
  if (session == nullptr) session = GetConnection(aIPAddress, aPort);
  // A peer that dropped its side (or restarted) opens a new handshake from the same address.
  if (session->Mode == dtlsmServer && session->Connected() && StartsWithInitialClientHello(aBytes)) {
    AcceptHandshake(aIPAddress, aPort, aBytes);
    return;
  }
  session->Read(aBytes);
}

void TqelDTLS_Component::AcceptHandshake(const std::string& aIPAddress, std::uint16_t aPort,
                                         const TqelBytes& aHello) {
  std::shared_ptr<TqelDTLS_Connection> fresh = NewConnection(aIPAddress, aPort);
  fresh->InitializeSSL(Context());
  if (!fresh->AcceptClientHello(aHello)) return;
  {
    std::lock_guard guard(FPendingLock);  // GetConnection never sees the peer without a session
    FConnections->DeleteItem(fresh->ID());
    FConnections->Add(fresh);
  }
  LimitPendingHandshakes();
  fresh->Connect();
}

int TqelDTLS_Component::Write(const std::string& aIPAddress, std::uint16_t aPort,
                              const TqelBytes& aBytes) {
  Initialize();
  return GetConnection(aIPAddress, aPort)->Write(aBytes);
}

bool TqelDTLS_Component::DeleteConnection(const std::string& aIPAddress, std::uint16_t aPort) {
  return FConnections->DeleteItem(GetConnectionID(aIPAddress, aPort));
}

std::string TqelDTLS_Component::GetConnectionID(const std::string& aIPAddress,
                                                std::uint16_t aPort) {
  return Trim(aIPAddress) + "_" + std::to_string(aPort);
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::GetConnection(
    const std::string& aIPAddress, std::uint16_t aPort) {
  const std::string id = GetConnectionID(aIPAddress, aPort);
  std::unique_lock lock(FPendingLock);
  std::shared_ptr<Pending> pending;
  for (;;) {
    if (auto found = FConnections->Find(id)) return found;
    auto it = FPending.find(id);
    if (it == FPending.end()) break;
    pending = it->second;
    // The creating thread itself, back from the new session's first OnWrite: hand it the
    // session it is making rather than waiting for itself.
    if (pending->creator == std::this_thread::get_id()) return pending->connection;
    FPendingDone.wait(lock, [&] { return pending->done; });
  }
  pending = std::make_shared<Pending>();
  pending->creator = std::this_thread::get_id();
  FPending[id] = pending;
  lock.unlock();

  auto finish = [&](bool created) {
    std::lock_guard guard(FPendingLock);
    if (created) FConnections->Add(pending->connection);
    FPending.erase(id);
    pending->done = true;
    FPendingDone.notify_all();
  };
  try {
    // Only this thread reads it before done is set.
    pending->connection = NewConnection(aIPAddress, aPort);
    // A client session sends its ClientHello from here, and may come back for itself.
    pending->connection->InitializeSSL(Context());
  } catch (...) {
    finish(false);
    throw;
  }
  finish(true);
  LimitPendingHandshakes();
  return pending->connection;
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::NewConnection(const std::string& aIPAddress,
                                                                      std::uint16_t aPort) {
  const auto snapshot = OptionsSnapshot();
  const TqelUDPDTLS_Options& options = *snapshot;
  auto connection = std::make_shared<TqelDTLS_Connection>();
  connection->SetID(GetConnectionID(aIPAddress, aPort));
  connection->IPAddress = aIPAddress;
  connection->Port = aPort;
  connection->ConnectTimeout = ConnectTimeout();
  connection->VerifyDepth = options.VerifyDepth;
  connection->Mode = options.Mode == dtlsmClient ? dtlsmClient : dtlsmServer;
  connection->OnRead = [this](TObject* s, const TqelBytes& b) { OnConnectionRead(s, b); };
  connection->OnWrite = [this](TObject* s, const TqelBytes& b) { OnConnectionWrite(s, b); };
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

void TqelDTLS_Component::LimitPendingHandshakes() {
  std::int32_t limit;
  {
    std::lock_guard guard(FOptionsLock);
    limit = FDTLSOptions->MaxPendingHandshakes;
  }
  if (limit > 0) FConnections->DropOldestPending(static_cast<std::size_t>(limit));
}

void TqelDTLS_Component::OnConnectionRead(TObject* sender, const TqelBytes& aBytes) {
  auto* session = static_cast<TqelDTLS_Connection*>(sender);
  DoRead(session->IPAddress, session->Port, aBytes);
}

void TqelDTLS_Component::OnConnectionWrite(TObject* sender, const TqelBytes& aBytes) {
  auto* session = static_cast<TqelDTLS_Connection*>(sender);
  DoWrite(session->IPAddress, session->Port, aBytes);
}

void TqelDTLS_Component::OnConnectionConnected(TObject*) { DoConnected(); }

bool TqelDTLS_Component::OnConnectionVerifyPeer(TIdX509& certificate, bool AOk, int ADepth,
                                                int AError) {
  return DoVerifyPeer(certificate, AOk, ADepth, AError);
}

void TqelDTLS_Component::DoRead(const std::string& aIPAddress, std::uint16_t aPort,
                                const TqelBytes& aBytes) {
  if (OnRead) OnRead(this, aIPAddress, aPort, aBytes);
}

void TqelDTLS_Component::DoWrite(const std::string& aIPAddress, std::uint16_t aPort,
                                 const TqelBytes& aBytes) {
  if (OnWrite) OnWrite(this, aIPAddress, aPort, aBytes);
}

void TqelDTLS_Component::DoConnected() {
  if (OnConnected) OnConnected(this);
}

bool TqelDTLS_Component::DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError) {
  return OnVerifyPeer ? OnVerifyPeer(certificate, AOk, ADepth, AError) : true;
}

}  // namespace qel
