#include "qelSSL_DTLS.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "qelBase_Helpers.h"

namespace qel {

namespace {

constexpr int kWriteAttempts = 64;        // SSL_write retries before a write counts as failed
constexpr int kMaxPlaintext = 16384;       // largest record payload
// Peers receive into 8192-byte buffers: no datagram of ours may be longer.
constexpr std::size_t kMaxDatagram = 8192;
// First wait before a handshake flight is resent, then doubled up to the cap. Our flights travel
// as single datagrams and the writer waits only ConnectTimeout (1 s by default), so the usual
// first second would leave no room for even one resend.
constexpr unsigned kFirstRetransmitUs = 250 * 1000;
constexpr unsigned kMaxRetransmitUs = 4 * 1000 * 1000;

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
  const DTLSPeerKey& key = session->Key;
  std::string peer(reinterpret_cast<const char*>(key.address.data()), key.address.size());
  peer += static_cast<char>(key.family);
  peer += static_cast<char>(key.port >> 8);
  peer += static_cast<char>(key.port & 0xFF);
  peer += key.name;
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
  bool accepted = false;
  try {
    accepted = session->VerifyPeer(view, ok, depth, error);
  } catch (...) {
    // a failing handler refuses the certificate
  }
  if (!accepted) session->NoteRefusal(depth, error);
  return accepted ? 1 : 0;
}

unsigned RetransmitTimer(SSL*, unsigned previousUs) {
  return previousUs == 0 ? kFirstRetransmitUs : std::min(previousUs * 2, kMaxRetransmitUs);
}

// The password of an encrypted key file. Never prompts: without a password the load fails.
int KeyPassword(char* buffer, int size, int, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (password == nullptr || password->empty() || size <= 0) return 0;
  const int length = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, password->data(), static_cast<std::size_t>(length));
  return length;
}

int TimeoutMs(const timeval& remaining) {
  // Rounded up: a timer due in half a millisecond is not due yet.
  const std::int64_t ms = static_cast<std::int64_t>(remaining.tv_sec) * 1000 + (remaining.tv_usec + 999) / 1000;
  return static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX));
}

// The earlier of two waits, where -1 means none.
int EarlierWait(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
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

const char* const kClosedMessage = "DTLS_error: The peer closed the session.";

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DTLSPeerKey

DTLSPeerKey DTLSPeerKey::From(const std::string& aIPAddress, std::uint16_t aPort) {
  DTLSPeerKey key;
  key.port = aPort;
  const std::string text = Trim(aIPAddress);
  if (inet_pton(AF_INET, text.c_str(), key.address.data()) == 1) {
    key.family = 4;
    return key;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {  // the same peer as its IPv4 form
      std::memcpy(key.address.data(), v6.s6_addr + 12, 4);
      key.family = 4;
    } else {
      std::memcpy(key.address.data(), v6.s6_addr, 16);
      key.family = 6;
    }
    return key;
  }
  key.name = text;
  return key;
}

std::size_t DTLSPeerKeyHash::operator()(const DTLSPeerKey& key) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, key.address.data(), 8);
  std::memcpy(&b, key.address.data() + 8, 8);
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull;
  h ^= (b + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2)) * 0xBF58476D1CE4E5B9ull;
  h ^= (static_cast<std::uint64_t>(key.port) << 8 | key.family) * 0x94D049BB133111EBull;
  if (!key.name.empty()) h ^= std::hash<std::string>{}(key.name);
  return static_cast<std::size_t>(h ^ (h >> 31));
}

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Connection

TqelDTLS_Connection::TqelDTLS_Connection() : lastActivity_(TickCount()), lastReceived_(TickCount()) {}

TqelDTLS_Connection::~TqelDTLS_Connection() {
  SessionLock guard(FCS);
  FSSL.reset();  // nothing is sent: the session just ends
}

TqelDTLS_Connection* TqelDTLS_Connection::FromSSL(const SSL* ssl) {
  return static_cast<TqelDTLS_Connection*>(SSL_get_ex_data(ssl, 0));
}

bool TqelDTLS_Connection::VerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError) {
  return DoVerifyPeer(certificate, AOk, ADepth, AError);
}

void TqelDTLS_Connection::NoteRefusal(int ADepth, int AError) {
  // Runs inside a handshake step, with the session lock held.
  refusal_ = "the certificate at depth " + std::to_string(ADepth) + " was refused (" +
             X509_verify_cert_error_string(AError) + ")";
}

std::string TqelDTLS_Connection::EndReason() const {
  std::lock_guard guard(stateMutex_);
  return endReason_;
}

void TqelDTLS_Connection::End(const std::string& aReason) {
  {
    std::lock_guard guard(stateMutex_);
    if (ended_.load()) return;
    endReason_ = aReason;
    ended_ = true;
  }
  stateChanged_.notify_all();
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
    openssl::CallResult bound =
        openssl::Call(FSSL.get(), [this] { return SSL_set_ex_data(FSSL.get(), 0, this); });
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
    // Memory buffers have no path MTU to ask: records are sized for the peer's receive buffer,
    // which is also what lets Write tell how much one datagram carries.
    SSL_set_options(FSSL.get(), SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(FSSL.get(), static_cast<long>(kMaxDatagram));
    DTLS_set_timer_cb(FSSL.get(), RetransmitTimer);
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
    const int got = BIO_read(FWrite, out.data() + offset, pending);
    out.resize(offset + static_cast<std::size_t>(std::max(got, 0)));
    if (got <= 0) break;
  }
  return out;
}

void TqelDTLS_Connection::SendFlight(const TqelBytes& bytes, const void* aContext) {
  if (bytes.empty()) return;
  for (const TqelBytes& datagram : openssl::SplitRecords(bytes, kMaxDatagram)) DoWrite(datagram, aContext);
}

std::string TqelDTLS_Connection::FailureText(const openssl::CallResult& result, const char* what) const {
  if (!refusal_.empty()) return "DTLS_error: Handshake failed: " + refusal_ + ".";
  if (ERR_GET_REASON(result.errCode) == SSL_R_CERTIFICATE_VERIFY_FAILED)
    return std::string("DTLS_error: Handshake failed: certificate verify failed (") +
           X509_verify_cert_error_string(SSL_get_verify_result(FSSL.get())) + ").";
  const char* reason = result.errCode != 0 ? ERR_reason_error_string(result.errCode) : nullptr;
  return std::string("DTLS_error: ") + what + ": " + (reason != nullptr ? reason : result.ErrorText()) + ".";
}

TqelBytes TqelDTLS_Connection::HandshakeStep(std::string& failure) {
  const openssl::CallResult step = openssl::Call(FSSL.get(), [this] { return SSL_do_handshake(FSSL.get()); });
  if (step.rc <= 0 && step.sslError != SSL_ERROR_WANT_READ && step.sslError != SSL_ERROR_WANT_WRITE)
    failure = FailureText(step, "Handshake failed");
  return TakePending();  // a flight, or the alert that tells the peer why we gave up
}

std::vector<TqelBytes> TqelDTLS_Connection::ReadRecords(std::string& failure) {
  std::vector<TqelBytes> records;
  std::uint8_t buffer[kMaxPlaintext];
  for (;;) {
    const openssl::CallResult read =
        openssl::Call(FSSL.get(), [&] { return SSL_read(FSSL.get(), buffer, kMaxPlaintext); });
    if (read.rc > 0) {
      records.emplace_back(buffer, buffer + read.rc);
      continue;
    }
    if (read.sslError == SSL_ERROR_ZERO_RETURN)
      failure = kClosedMessage;
    else if (read.sslError != SSL_ERROR_WANT_READ && read.sslError != SSL_ERROR_WANT_WRITE)
      failure = FailureText(read, "Session failed");
    return records;
  }
}

void TqelDTLS_Connection::Connect() {
  TqelBytes flight;
  std::string failure;
  {
    SessionLock guard(FCS);
    if (ended_.load() || SSL_is_init_finished(FSSL.get())) return;
    flight = HandshakeStep(failure);
  }
  SendFlight(flight, Route());
  if (!failure.empty()) End(failure);
}

void TqelDTLS_Connection::Read(const TqelBytes& aBytes, const void* aContext) {
  if (ended_.load()) return;  // nothing more reaches a failed or closed session
  const std::uint64_t now = TickCount();
  lastActivity_ = now;
  lastReceived_ = now;
  TqelBytes flight;
  std::vector<TqelBytes> records;
  std::string failure;
  bool finished = false;
  {
    // Feeding the datagram, the handshake step and reading the records are one step for
    // other threads.
    SessionLock guard(FCS);
    BIO_write(FRead, aBytes.data(), static_cast<int>(aBytes.size()));
    const bool handshaking = !SSL_is_init_finished(FSSL.get());
    if (handshaking) {
      flight = HandshakeStep(failure);
      finished = SSL_is_init_finished(FSSL.get()) == 1;
    }
    // Application data, also what came with the datagram that finished the handshake; a
    // finished session also answers a resent last flight of the peer here.
    if (failure.empty() && (finished || !handshaking)) {
      records = ReadRecords(failure);
      const TqelBytes more = TakePending();
      flight.insert(flight.end(), more.begin(), more.end());
    }
    // Whatever OpenSSL did not take (a session that failed, a broken record) is not kept.
    if (BIO_pending(FRead) > 0) (void)BIO_reset(FRead);
    if (!handshaking) SSL_free_buffers(FSSL.get());  // 33 KiB that an idle session need not hold
  }
  SendFlight(flight, aContext);
  if (finished) RaiseConnectedOnce();
  for (const TqelBytes& record : records) DoRead(record, aContext);
  if (!failure.empty()) End(failure);
}

bool TqelDTLS_Connection::AcceptClientHello(const TqelBytes& aBytes) {
  TqelBytes reply;
  bool accepted = false;
  {
    SessionLock guard(FCS);
    BIO_write(FRead, aBytes.data(), static_cast<int>(aBytes.size()));
    BIO_ADDR* peer = BIO_ADDR_new();  // memory buffers know no address; it stays empty
    if (peer == nullptr) return false;
    accepted = openssl::Call(FSSL.get(), [&] { return DTLSv1_listen(FSSL.get(), peer); }).rc == 1;
    BIO_ADDR_free(peer);
    reply = TakePending();  // the HelloVerifyRequest for a hello without a cookie
  }
  SendFlight(reply, Route());
  return accepted;
}

int TqelDTLS_Connection::HandleTimeout() {
  TqelBytes flight;
  std::string failure;
  int next = -1;
  {
    SessionLock guard(FCS);
    if (ended_.load() || SSL_is_init_finished(FSSL.get())) return -1;
    timeval remaining{};
    if (DTLSv1_get_timeout(FSSL.get(), &remaining) != 1) return -1;
    next = TimeoutMs(remaining);
    if (next > 0) return next;
    const openssl::CallResult resent =
        openssl::Call(FSSL.get(), [this] { return DTLSv1_handle_timeout(FSSL.get()); });
    if (resent.rc < 0) failure = kTimeoutMessage;  // OpenSSL gave up resending
    flight = TakePending();
    next = DTLSv1_get_timeout(FSSL.get(), &remaining) == 1 ? TimeoutMs(remaining) : -1;
  }
  if (!flight.empty()) lastActivity_ = TickCount();
  SendFlight(flight, Route());
  if (!failure.empty()) End(failure);
  return next;
}

void TqelDTLS_Connection::RaiseConnectedOnce() {
  // Raised once, by whichever Read saw the handshake finish first.
  if (connected_.exchange(true)) return;
  {
    std::lock_guard guard(stateMutex_);  // a writer between its check and its wait sees it
  }
  stateChanged_.notify_all();
  DoConnected();
}

int TqelDTLS_Connection::Write(const TqelBytes& aBytes, const void* aContext) {
  if (ended_.load()) throw Exception(EndReason());
  if (!Connected()) {
    // The handshake runs on the threads that read the peer's datagrams and its timers; the
    // writer only waits for it.
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait_for(lock, std::chrono::milliseconds(ConnectTimeout),
                           [this] { return connected_.load() || ended_.load(); });
    if (ended_.load()) throw Exception(endReason_);
    if (!connected_.load()) throw Exception(kTimeoutMessage);
  }
  lastActivity_ = TickCount();
  TqelBytes datagram;
  int result;
  std::string failure;
  {
    // The record and what OpenSSL left before it leave together, in one datagram.
    SessionLock guard(FCS);
    const std::size_t capacity = DTLS_get_data_mtu(FSSL.get());
    if (aBytes.size() > capacity)
      throw Exception("DTLS_error: Message too long: " + std::to_string(aBytes.size()) +
                      " bytes, one datagram carries at most " + std::to_string(capacity) + ".");
    // OpenSSL's DTLS write path takes the record buffers for granted; after SSL_free_buffers
    // a read of the (empty) read buffer sets them up again.
    char none[1];
    openssl::Call(FSSL.get(), [&] { return SSL_read(FSSL.get(), none, 0); });
    openssl::CallResult written;
    // Memory BIOs never block, so a write that keeps asking to be retried will not complete:
    // give up after a few attempts instead of spinning.
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      written = openssl::Call(FSSL.get(), [&] {
        return SSL_write(FSSL.get(), aBytes.data(), static_cast<int>(aBytes.size()));
      });
      if (written.sslError != SSL_ERROR_WANT_READ && written.sslError != SSL_ERROR_WANT_WRITE) break;
    }
    result = written.rc;
    if (written.rc > 0) {
      datagram = TakePending();
      SSL_free_buffers(FSSL.get());
    }
    else if (written.sslError == SSL_ERROR_ZERO_RETURN)
      failure = kClosedMessage;
    else
      failure = FailureText(written, "Write failed");
  }
  if (!failure.empty()) {
    End(failure);
    throw Exception(failure);
  }
  DoWrite(datagram, aContext);
  return result;
}

void TqelDTLS_Connection::DoRead(const TqelBytes& aBytes, const void* aContext) {
  if (OnRead) OnRead(this, aBytes, aContext);
}

void TqelDTLS_Connection::DoWrite(const TqelBytes& aBytes, const void* aContext) {
  if (OnWrite) OnWrite(this, aBytes, aContext);
}

void TqelDTLS_Connection::DoConnected() {
  if (OnConnected) OnConnected(this);
}

bool TqelDTLS_Connection::DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError) {
  return OnVerifyPeer ? OnVerifyPeer(certificate, AOk, ADepth, AError) : true;
}

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Connections

TqelDTLS_Connections::~TqelDTLS_Connections() { Clear(); }

int TqelDTLS_Connections::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(byPeer_.size());
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Find(const std::string& aIPAddress,
                                                            std::uint16_t aPort) const {
  return Find(DTLSPeerKey::From(aIPAddress, aPort));
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Find(const DTLSPeerKey& key) const {
  std::lock_guard guard(lock_);
  const auto it = byPeer_.find(key);
  return it == byPeer_.end() ? nullptr : *it->second;
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Use(const DTLSPeerKey& key, std::uint64_t aTick) {
  std::lock_guard guard(lock_);
  const auto it = byPeer_.find(key);
  if (it == byPeer_.end()) return nullptr;
  order_.splice(order_.end(), order_, it->second);
  (*it->second)->Touch(aTick);
  return *it->second;
}

void TqelDTLS_Connections::Unlist(Order::iterator at, std::vector<SessionPtr>& dropped) {
  byPeer_.erase((*at)->Key);
  dropped.push_back(std::move(*at));
  order_.erase(at);
}

void TqelDTLS_Connections::Add(SessionPtr connection) {
  std::vector<SessionPtr> dropped;  // freed after the lock is released
  std::lock_guard guard(lock_);
  const auto it = byPeer_.find(connection->Key);
  if (it != byPeer_.end()) Unlist(it->second, dropped);
  if (!connection->Connected()) pending_.push_back(connection);
  order_.push_back(connection);
  byPeer_.emplace(connection->Key, std::prev(order_.end()));
}

bool TqelDTLS_Connections::Remove(const DTLSPeerKey& key, const TqelDTLS_Connection* only) {
  std::vector<SessionPtr> dropped;
  std::lock_guard guard(lock_);
  const auto it = byPeer_.find(key);
  if (it == byPeer_.end() || (only != nullptr && it->second->get() != only)) return false;
  Unlist(it->second, dropped);
  return true;
}

void TqelDTLS_Connections::Clear() {
  Order dropped;
  std::lock_guard guard(lock_);
  byPeer_.clear();
  pending_.clear();
  dropped.swap(order_);
}

void TqelDTLS_Connections::PrunePending() const {
  std::erase_if(pending_, [this](const std::weak_ptr<TqelDTLS_Connection>& weak) {
    const SessionPtr session = weak.lock();
    if (!session || session->Connected()) return true;
    const auto it = byPeer_.find(session->Key);
    return it == byPeer_.end() || it->second->get() != session.get();
  });
}

std::size_t TqelDTLS_Connections::DropOldestPending(std::size_t keep) {
  std::vector<SessionPtr> dropped;
  std::lock_guard guard(lock_);
  PrunePending();
  std::size_t pending = pending_.size();
  // pending_ is in order of creation, so the first are the oldest. A flood from forged
  // addresses never returns cookies: a peer that did goes only when nothing else is left.
  for (const bool dropVerified : {false, true}) {
    for (auto it = pending_.begin(); pending > keep && it != pending_.end();) {
      const SessionPtr session = it->lock();
      if (session == nullptr || (session->CookieVerified() && !dropVerified)) {
        ++it;
        continue;
      }
      Unlist(byPeer_.at(session->Key), dropped);
      it = pending_.erase(it);
      --pending;
    }
  }
  return dropped.size();
}

std::size_t TqelDTLS_Connections::DropLeastRecentlyUsed(std::size_t keep) {
  std::vector<SessionPtr> dropped;
  std::lock_guard guard(lock_);
  while (order_.size() > keep) Unlist(order_.begin(), dropped);
  return dropped.size();
}

int TqelDTLS_Connections::DropIdle(std::uint64_t aTick, std::uint64_t idleMs) {
  std::vector<SessionPtr> dropped;
  std::lock_guard guard(lock_);
  while (!order_.empty()) {
    const std::uint64_t idle = TickDiff(order_.front()->LastActivity(), aTick);
    if (idle < idleMs) return static_cast<int>(std::min<std::uint64_t>(idleMs - idle, INT32_MAX));
    Unlist(order_.begin(), dropped);
  }
  return -1;
}

std::size_t TqelDTLS_Connections::PendingCount() const {
  return Pending().size();
}

std::vector<TqelDTLS_Connections::SessionPtr> TqelDTLS_Connections::Pending() const {
  std::vector<SessionPtr> pending;
  std::lock_guard guard(lock_);
  PrunePending();
  for (const auto& weak : pending_) pending.push_back(weak.lock());
  return pending;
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
  if (options.VerifyCertificate)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, DTLSVerifyCallback);
  if (options.VerifyDepth > 0) SSL_CTX_set_verify_depth(ctx, options.VerifyDepth);
  SSL_CTX_set_read_ahead(ctx, 1);
  // An idle session keeps no record buffers (DTLS needs SSL_free_buffers as well, see Read).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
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
  const std::shared_ptr<TqelDTLS_Connection> session = GetConnection(aIPAddress, aPort);
  session->Connect();
  Settle(session);
}

void TqelDTLS_Component::Read(const std::string& aIPAddress, std::uint16_t aPort,
                              const TqelBytes& aBytes, const void* aContext) {
  Initialize();
  const DTLSPeerKey key = DTLSPeerKey::From(aIPAddress, aPort);
  std::shared_ptr<TqelDTLS_Connection> session = FindSession(key);
  if (session == nullptr) {
    // No state for a source before it shows it receives at its address: a flood of hellos from
    // forged addresses costs no memory. A client talks only to peers it wrote to.
    if (ServerMode() && StartsWithInitialClientHello(aBytes))
      AcceptHandshake(key, aIPAddress, aPort, aBytes, aContext);
    return;
  }
  if (aContext != nullptr) session->SetRoute(aContext);
  // A peer that dropped its side (or restarted) opens a new handshake from the same address.
  if (session->Mode == dtlsmServer && session->Connected() && StartsWithInitialClientHello(aBytes)) {
    AcceptHandshake(key, aIPAddress, aPort, aBytes, aContext);
    return;
  }
  const bool handshaking = !session->Connected();
  session->Read(aBytes, aContext);
  Settle(session);
  if (handshaking) TimersChanged();
}

void TqelDTLS_Component::AcceptHandshake(const DTLSPeerKey& key, const std::string& aIPAddress,
                                         std::uint16_t aPort, const TqelBytes& aHello,
                                         const void* aContext) {
  std::shared_ptr<TqelDTLS_Connection> fresh = NewConnection(key, aIPAddress, aPort, aContext);
  fresh->InitializeSSL(Context());
  if (!fresh->AcceptClientHello(aHello)) return;
  {
    std::lock_guard guard(FPendingLock);  // GetConnection never sees the peer without a session
    FConnections->Add(fresh);
  }
  EnforceLimits();
  fresh->Connect();
  Settle(fresh);
  TimersChanged();
}

int TqelDTLS_Component::Write(const std::string& aIPAddress, std::uint16_t aPort,
                              const TqelBytes& aBytes, const void* aContext) {
  Initialize();
  const DTLSPeerKey key = DTLSPeerKey::From(aIPAddress, aPort);
  std::shared_ptr<TqelDTLS_Connection> session = GetConnection(key, aIPAddress, aPort, aContext);
  const std::uint32_t quiet = AutoHandshakeTimeout();
  if (quiet > 0 && session->Mode == dtlsmClient && session->Connected() &&
      TickDiff(session->LastReceived(), TickCount()) >= quiet) {
    // The peer may have lost the session meanwhile: start over rather than write into the void.
    FConnections->Remove(key, session.get());
    session = GetConnection(key, aIPAddress, aPort, aContext);
  }
  try {
    const int result = session->Write(aBytes, aContext);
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

int TqelDTLS_Component::HandleTimeouts() {
  int next = -1;
  for (const std::shared_ptr<TqelDTLS_Connection>& session : FConnections->Pending()) {
    const std::uint64_t silent = TickDiff(session->LastReceived(), TickCount());
    if (silent >= kHandshakeStallMs) {
      session->End(kTimeoutMessage);
    } else {
      next = EarlierWait(next, session->HandleTimeout());
      next = EarlierWait(next, static_cast<int>(kHandshakeStallMs - silent));
    }
    Settle(session);
  }
  std::uint32_t idleMs;
  {
    std::lock_guard guard(FOptionsLock);
    idleMs = FDTLSOptions->SessionIdleTimeout;
  }
  if (idleMs > 0) next = EarlierWait(next, FConnections->DropIdle(TickCount(), idleMs));
  return next;
}

void TqelDTLS_Component::Settle(const std::shared_ptr<TqelDTLS_Connection>& session) {
  if (session->Ended()) FConnections->Remove(session->Key, session.get());
}

void TqelDTLS_Component::TimersChanged() {
  if (OnTimersChanged) OnTimersChanged();
}

std::string TqelDTLS_Component::GetConnectionID(const std::string& aIPAddress,
                                                std::uint16_t aPort) {
  return Trim(aIPAddress) + "_" + std::to_string(aPort);
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::GetConnection(
    const std::string& aIPAddress, std::uint16_t aPort) {
  return GetConnection(DTLSPeerKey::From(aIPAddress, aPort), aIPAddress, aPort, nullptr);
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
    const DTLSPeerKey& key, const std::string& aIPAddress, std::uint16_t aPort, const void* aContext) {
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
    pending->connection = NewConnection(key, aIPAddress, aPort, aContext);
    // A client session sends its ClientHello from here, and may come back for itself.
    pending->connection->InitializeSSL(Context());
  } catch (...) {
    finish(false);
    throw;
  }
  finish(true);
  EnforceLimits();
  TimersChanged();
  return pending->connection;
}

std::shared_ptr<TqelDTLS_Connection> TqelDTLS_Component::NewConnection(const DTLSPeerKey& key,
                                                                      const std::string& aIPAddress,
                                                                      std::uint16_t aPort,
                                                                      const void* aContext) {
  const auto snapshot = OptionsSnapshot();
  const TqelUDPDTLS_Options& options = *snapshot;
  auto connection = std::make_shared<TqelDTLS_Connection>();
  connection->SetID(GetConnectionID(aIPAddress, aPort));
  connection->IPAddress = aIPAddress;
  connection->Port = aPort;
  connection->Key = key;
  connection->ConnectTimeout = ConnectTimeout();
  connection->VerifyDepth = options.VerifyDepth;
  connection->Mode = options.Mode == dtlsmClient ? dtlsmClient : dtlsmServer;
  connection->SetRoute(aContext);
  connection->OnRead = [this](TObject* s, const TqelBytes& b, const void* c) { OnConnectionRead(s, b, c); };
  connection->OnWrite = [this](TObject* s, const TqelBytes& b, const void* c) { OnConnectionWrite(s, b, c); };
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

void TqelDTLS_Component::OnConnectionRead(TObject* sender, const TqelBytes& aBytes, const void* aContext) {
  auto* session = static_cast<TqelDTLS_Connection*>(sender);
  DoRead(session->IPAddress, session->Port, aBytes, aContext);
}

void TqelDTLS_Component::OnConnectionWrite(TObject* sender, const TqelBytes& aBytes, const void* aContext) {
  auto* session = static_cast<TqelDTLS_Connection*>(sender);
  DoWrite(session->IPAddress, session->Port, aBytes, aContext);
}

void TqelDTLS_Component::OnConnectionConnected(TObject*) { DoConnected(); }

bool TqelDTLS_Component::OnConnectionVerifyPeer(TIdX509& certificate, bool AOk, int ADepth,
                                                int AError) {
  return DoVerifyPeer(certificate, AOk, ADepth, AError);
}

void TqelDTLS_Component::DoRead(const std::string& aIPAddress, std::uint16_t aPort,
                                const TqelBytes& aBytes, const void* aContext) {
  if (OnRead) OnRead(this, aIPAddress, aPort, aBytes, aContext);
}

void TqelDTLS_Component::DoWrite(const std::string& aIPAddress, std::uint16_t aPort,
                                 const TqelBytes& aBytes, const void* aContext) {
  if (OnWrite) OnWrite(this, aIPAddress, aPort, aBytes, aContext);
}

void TqelDTLS_Component::DoConnected() {
  if (OnConnected) OnConnected(this);
}

bool TqelDTLS_Component::DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError) {
  return OnVerifyPeer ? OnVerifyPeer(certificate, AOk, ADepth, AError) : true;
}

}  // namespace qel
