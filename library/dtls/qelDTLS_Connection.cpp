#include "qelDTLS_Connection.h"

#include <openssl/x509.h>

#include <arpa/inet.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "Exception.h"
#include "qelBase_Helpers.h"
#include "qelDTLS_PSK.h"
#include "qelDTLS_RecordSniffing.h"
#include "qelDTLS_Trust.h"

namespace qel {

namespace {

constexpr int kWriteAttempts = 64;        // SSL_write retries before a write counts as failed
constexpr int kMaxPlaintext = 16384;       // largest record payload
// Peers receive into 8192-byte buffers: no datagram of ours may be longer.
constexpr std::size_t kMaxDatagram = 8192;
// OpenSSL cuts handshake messages no finer.
constexpr std::size_t kMinDatagram = 256;
// How old the system's answer about the path may be when a peer's datagram arrives: less than
// the first resend timer, more than the spread of one flight's datagrams.
constexpr int kPathAskMs = 100;
// First wait before a handshake flight is resent, then doubled up to the cap. Our flights travel
// as single datagrams and the writer waits only ConnectTimeout (1 s by default), so the usual
// first second would leave no room for even one resend.
constexpr unsigned kFirstRetransmitUs = 250 * 1000;
constexpr unsigned kMaxRetransmitUs = 4 * 1000 * 1000;

unsigned RetransmitTimer(SSL*, unsigned previousUs) {
  return previousUs == 0 ? kFirstRetransmitUs : std::min(previousUs * 2, kMaxRetransmitUs);
}

int TimeoutMs(const timeval& remaining) {
  // Rounded up: a timer due in half a millisecond is not due yet.
  const std::int64_t ms = static_cast<std::int64_t>(remaining.tv_sec) * 1000 + (remaining.tv_usec + 999) / 1000;
  return static_cast<int>(std::min<std::int64_t>(ms, INT32_MAX));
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

const char* const kClosedMessage = "DTLS_error: The peer closed the session.";

// The read BIO: OpenSSL reads the datagram being handled straight from the caller's buffer,
// which a memory BIO would copy first. Empty between datagrams; reads as a memory BIO does
// (as much as asked for, a retry when empty), so OpenSSL sees no difference.
struct DatagramSource {
  const std::uint8_t* data = nullptr;
  std::size_t left = 0;
};

DatagramSource& SourceOf(BIO* bio) { return *static_cast<DatagramSource*>(BIO_get_data(bio)); }

int SourceRead(BIO* bio, char* out, int size) {
  DatagramSource& source = SourceOf(bio);
  BIO_clear_retry_flags(bio);
  if (source.left == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min<std::size_t>(source.left, static_cast<std::size_t>(std::max(size, 0)));
  std::memcpy(out, source.data, n);
  source.data += n;
  source.left -= n;
  return static_cast<int>(n);
}

long SourceCtrl(BIO* bio, int cmd, long, void*) {
  DatagramSource& source = SourceOf(bio);
  switch (cmd) {
    case BIO_CTRL_PENDING: return static_cast<long>(source.left);
    case BIO_CTRL_RESET: source = DatagramSource{}; return 1;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int SourceCreate(BIO* bio) {
  BIO_set_data(bio, new DatagramSource);
  BIO_set_init(bio, 1);
  return 1;
}

int SourceDestroy(BIO* bio) {
  delete static_cast<DatagramSource*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* DatagramSourceMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qel datagram source");
    if (made == nullptr) return made;
    BIO_meth_set_read(made, SourceRead);
    BIO_meth_set_ctrl(made, SourceCtrl);
    BIO_meth_set_create(made, SourceCreate);
    BIO_meth_set_destroy(made, SourceDestroy);
    return made;
  }();
  return method;
}

// The write BIO: the records OpenSSL writes gather in one buffer that TakePending hands out
// whole, where a memory BIO would be copied out of once more. Empty between calls.
struct RecordSink {
  TqelBytes bytes;
};

RecordSink& SinkOf(BIO* bio) { return *static_cast<RecordSink*>(BIO_get_data(bio)); }

int SinkWrite(BIO* bio, const char* in, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  TqelBytes& bytes = SinkOf(bio).bytes;
  const auto* first = reinterpret_cast<const std::uint8_t*>(in);
  bytes.insert(bytes.end(), first, first + size);
  return size;
}

long SinkCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING: return static_cast<long>(SinkOf(bio).bytes.size());
    case BIO_CTRL_RESET: SinkOf(bio).bytes = TqelBytes{}; return 1;
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int SinkCreate(BIO* bio) {
  BIO_set_data(bio, new RecordSink);
  BIO_set_init(bio, 1);
  return 1;
}

int SinkDestroy(BIO* bio) {
  delete static_cast<RecordSink*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* RecordSinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qel record sink");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, SinkWrite);
    BIO_meth_set_ctrl(made, SinkCtrl);
    BIO_meth_set_create(made, SinkCreate);
    BIO_meth_set_destroy(made, SinkDestroy);
    return made;
  }();
  return method;
}

// Hands aBytes to OpenSSL for the scope; what it did not take is dropped at the end.
class FeedDatagram {
 public:
  FeedDatagram(BIO* bio, const TqelBytes& aBytes) : source_(SourceOf(bio)) {
    source_ = DatagramSource{aBytes.data(), aBytes.size()};
  }
  ~FeedDatagram() { source_ = DatagramSource{}; }
  FeedDatagram(const FeedDatagram&) = delete;
  FeedDatagram& operator=(const FeedDatagram&) = delete;

 private:
  DatagramSource& source_;
};

using detail::kTimeoutMessage;
using detail::Trim;

}  // namespace

namespace detail {

const char* const kTimeoutMessage = "DTLS_error: Connection timeout.";

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// DTLSPeerKey

namespace {

// A v4-mapped address is the same peer as its IPv4 form.
void SetIPv6(DTLSPeerKey& key, const in6_addr& v6) {
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(key.address.data(), v6.s6_addr + 12, 4);
    key.family = 4;
  } else {
    std::memcpy(key.address.data(), v6.s6_addr, 16);
    key.family = 6;
  }
}

}  // namespace

DTLSPeerKey DTLSPeerKey::From(const SocketAddress& aPeer) {
  DTLSPeerKey key;
  key.port = aPeer.Port();
  if (aPeer.Family() == AF_INET) {
    std::memcpy(key.address.data(), &reinterpret_cast<const sockaddr_in*>(aPeer.Get())->sin_addr, 4);
    key.family = 4;
  } else if (aPeer.Family() == AF_INET6) {
    SetIPv6(key, reinterpret_cast<const sockaddr_in6*>(aPeer.Get())->sin6_addr);
  }
  return key;
}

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
    SetIPv6(key, v6);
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

void TqelDTLS_Connection::NoteRefusal(int ADepth, int AError, const std::string& aReason) {
  // Runs inside a handshake step, with the session lock held.
  refusal_ = CertificateRefusalText(ADepth, AError, VerifyName, aReason);
  refusalError_ = AError;
}

std::string TqelDTLS_Connection::EndReason() const {
  std::lock_guard guard(stateMutex_);
  return endFailure_ ? endFailure_->Message() : std::string();
}

Exception TqelDTLS_Connection::EndFailure() const {
  std::lock_guard guard(stateMutex_);
  return endFailure_ ? *endFailure_ : Exception(std::string(), Errc::Other);
}

void TqelDTLS_Connection::End(const Exception& aFailure) {
  {
    std::lock_guard guard(stateMutex_);
    if (ended_.load()) return;
    endFailure_ = aFailure;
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
                                    created.ErrorText(), Errc::DTLSUnavailable);
    openssl::CallResult bound =
        openssl::Call(FSSL.get(), [this] { return SSL_set_ex_data(FSSL.get(), 0, this); });
    if (bound.rc <= 0)
      throw EIdOSSLDataBindingError("DTLS_Error: Error Binding Data to DTLS Socket.\r\n" +
                                    bound.ErrorText(), Errc::DTLSUnavailable);
    if (Mode == dtlsmClient)
      SSL_set_connect_state(FSSL.get());
    else
      SSL_set_accept_state(FSSL.get());
    const BIO_METHOD* source = DatagramSourceMethod();
    FRead = source != nullptr ? BIO_new(source) : nullptr;
    const BIO_METHOD* sink = RecordSinkMethod();
    FWrite = sink != nullptr ? BIO_new(sink) : nullptr;
    if (FRead == nullptr || FWrite == nullptr) {
      BIO_free(FRead);
      BIO_free(FWrite);
      FRead = FWrite = nullptr;
      throw EIdOSSLDataBindingError("DTLS_Error: Error Binding Data to DTLS Socket.\r\n" +
                                    openssl::CallResult{0, SSL_ERROR_SSL, ERR_get_error()}.ErrorText(), Errc::DTLSUnavailable);
    }
    SSL_set_bio(FSSL.get(), FRead, FWrite);
    if (Mode != dtlsmClient) SSL_set_options(FSSL.get(), SSL_OP_COOKIE_EXCHANGE);
    if (!VerifyName.empty()) RequirePeerName(FSSL.get(), VerifyName);
    // Memory buffers have no path MTU to ask: the size is ours to set (FitPath).
    SSL_set_options(FSSL.get(), SSL_OP_NO_QUERY_MTU);
    FitPath(-1);
    DTLS_set_timer_cb(FSSL.get(), RetransmitTimer);
    SSL_set_msg_callback(FSSL.get(), OnMessage);
    if (Offer && Mode == dtlsmClient) SSL_set_session(FSSL.get(), Offer.get());
  }
  if (Mode == dtlsmClient) Connect();  // the ClientHello leaves now
}

void TqelDTLS_Connection::InitializeSSL(SSL_CTX* aContext, openssl::SslPtr aReused) {
  if (!aReused || Mode == dtlsmClient || SSL_get_SSL_CTX(aReused.get()) != aContext) {
    InitializeSSL(aContext);
    return;
  }
  SessionLock guard(FCS);
  FSSL = std::move(aReused);
  SSL_set_ex_data(FSSL.get(), 0, this);
  FRead = SSL_get_rbio(FSSL.get());
  FWrite = SSL_get_wbio(FSSL.get());
  FitPath(-1);  // this session's MTU, not the last one's
}

openssl::SslPtr TqelDTLS_Connection::ReleaseSSL() {
  SessionLock guard(FCS);
  // One that took a hello in holds that peer's handshake: never handed on.
  if (!FSSL || Mode == dtlsmClient || CookieVerified() || SSL_in_before(FSSL.get()) != 1) return {};
  (void)BIO_reset(FRead);
  (void)BIO_reset(FWrite);
  SSL_set_ex_data(FSSL.get(), 0, nullptr);
  FRead = FWrite = nullptr;
  return std::move(FSSL);
}

TqelBytes TqelDTLS_Connection::TakePending() {
  return FWrite != nullptr ? std::exchange(SinkOf(FWrite).bytes, TqelBytes{}) : TqelBytes{};
}

void TqelDTLS_Connection::SendFlight(const TqelBytes& bytes, const TqelDTLSRoute& aRoute) {
  if (bytes.empty()) return;
  for (const TqelBytes& datagram : openssl::SplitRecords(bytes, datagramLimit_.load()))
    DoWrite(datagram, aRoute);
}

void TqelDTLS_Connection::FitPath(int askAfterMs) {
  if (askAfterMs < 0 || !OnPathMTU) {
    if (datagramLimit_.load() == 0) {
      datagramLimit_ = std::clamp<std::size_t>(MTU, kMinDatagram, kMaxDatagram);
      SSL_set_mtu(FSSL.get(), static_cast<long>(datagramLimit_.load()));
    }
    return;
  }
  const std::uint64_t now = TickCount();
  if (askAfterMs > 0 && pathAsked_ != 0 && TickDiff(pathAsked_, now) < static_cast<std::uint64_t>(askAfterMs)) return;
  pathAsked_ = now;
  std::size_t limit = std::clamp<std::size_t>(MTU, kMinDatagram, kMaxDatagram);
  const std::size_t path = OnPathMTU();
  if (path > 0) limit = std::clamp(path, kMinDatagram, limit);
  if (limit == datagramLimit_.load()) return;
  datagramLimit_ = limit;
  // OpenSSL fragments every handshake message it sends or resends from now on to fit; without a
  // datagram BIO there are no headers to take off.
  SSL_set_mtu(FSSL.get(), static_cast<long>(limit));
}

TqelDTLSRoute TqelDTLS_Connection::Route() const {
  std::lock_guard guard(routeMutex_);
  return TqelDTLSRoute{route_, nullptr};
}

void TqelDTLS_Connection::SetRoute(const TqelDTLSRoute& aRoute) {
  std::lock_guard guard(routeMutex_);
  route_ = aRoute.Binding;
}

Exception TqelDTLS_Connection::Failure(const openssl::CallResult& result, const char* what) const {
  if (!refusal_.empty()) {
    Exception refused("DTLS_error: Handshake failed: " + refusal_ + ".", Errc::PeerCertificateRefused);
    refused.SetVerifyResult(refusalError_);
    return refused;
  }
  if (std::optional<Exception> refused = PSKFailure(FSSL.get(), result.errCode)) return *refused;
  if (ERR_GET_REASON(result.errCode) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long verifyResult = SSL_get_verify_result(FSSL.get());
    Exception refused(std::string("DTLS_error: Handshake failed: certificate verify failed (") +
                          X509_verify_cert_error_string(verifyResult) + ").",
                      Errc::PeerCertificateRefused);
    refused.SetVerifyResult(verifyResult);
    return refused;
  }
  // OpenSSL numbers the reason for an alert from the peer from SSL_AD_REASON_OFFSET on.
  const bool alert = ERR_GET_LIB(result.errCode) == ERR_LIB_SSL && ERR_GET_REASON(result.errCode) >= SSL_AD_REASON_OFFSET;
  const Errc code = alert ? Errc::AlertReceived : Errc::HandshakeFailed;
  if (const char* text = HandshakeFailureText(result.errCode))
    return Exception(std::string("DTLS_error: ") + what + ": " + text + ".", code);
  const char* reason = result.errCode != 0 ? ERR_reason_error_string(result.errCode) : nullptr;
  return Exception(std::string("DTLS_error: ") + what + ": " + (reason != nullptr ? reason : result.ErrorText()) + ".",
                   code);
}

TqelBytes TqelDTLS_Connection::HandshakeStep(std::optional<Exception>& failure) {
  const openssl::CallResult step = openssl::Call(FSSL.get(), [this] { return SSL_do_handshake(FSSL.get()); });
  if (step.rc <= 0 && step.sslError != SSL_ERROR_WANT_READ && step.sslError != SSL_ERROR_WANT_WRITE)
    failure = Failure(step, "Handshake failed");
  return TakePending();  // a flight, or the alert that tells the peer why we gave up
}

std::vector<TqelBytes> TqelDTLS_Connection::ReadRecords(std::optional<Exception>& failure) {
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
      failure = Exception(kClosedMessage, Errc::SessionClosed);
    else if (read.sslError != SSL_ERROR_WANT_READ && read.sslError != SSL_ERROR_WANT_WRITE)
      failure = Failure(read, "Session failed");
    return records;
  }
}

void TqelDTLS_Connection::Connect() { Connect(Route()); }

void TqelDTLS_Connection::Connect(const TqelDTLSRoute& aRoute) {
  TqelBytes flight;
  std::optional<Exception> failure;
  {
    SessionLock guard(FCS);
    if (ended_.load() || SSL_is_init_finished(FSSL.get())) return;
    FitPath(0);
    flight = HandshakeStep(failure);
  }
  SendFlight(flight, aRoute);
  if (failure) End(*failure);
}

void TqelDTLS_Connection::OnMessage(int writeP, int, int contentType, const void* buf, std::size_t length,
                                    SSL* ssl, void*) {
  TqelDTLS_Connection* session = FromSSL(ssl);
  if (session == nullptr) return;
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  // A record header (type, version, epoch, sequence, length) comes before what it carries.
  constexpr std::size_t kRecordHeader = 13, kMessageHeader = 12;
  if (contentType == SSL3_RT_HEADER) {
    if (length >= kRecordHeader) session->recordEpoch_[writeP != 0] = bytes[3] << 8 | bytes[4];
    return;
  }
  if (contentType != SSL3_RT_HANDSHAKE && contentType != SSL3_RT_CHANGE_CIPHER_SPEC) return;
  // OpenSSL reports a handshake message once it has it whole and in order, never a repeat.
  if (writeP == 0) {
    ++session->messagesIn_;
    if (contentType == SSL3_RT_CHANGE_CIPHER_SPEC) session->peerChangedCipher_ = true;
  }
  if (!session->OnHandshakeMessage) return;
  TqelDTLSHandshakeMessage message;
  message.Sent = writeP != 0;
  message.ContentType = contentType;
  message.Epoch = session->recordEpoch_[writeP != 0];
  if (contentType == SSL3_RT_CHANGE_CIPHER_SPEC) {
    message.Name = "ChangeCipherSpec";
    message.Length = length;
  } else {
    if (length < kMessageHeader) return;
    message.Type = bytes[0];
    message.Name = HandshakeMessageName(message.Type);
    message.Length = static_cast<std::size_t>(bytes[1] << 16 | bytes[2] << 8 | bytes[3]);
  }
  try {
    session->OnHandshakeMessage(message);
  } catch (...) {
    // A tracer's failure is no reason to fail the handshake.
  }
}

void TqelDTLS_Connection::Read(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  if (ended_.load()) return;  // nothing more reaches a failed or closed session
  const std::uint64_t now = TickCount();
  lastActivity_ = now;
  TqelBytes flight;
  std::vector<TqelBytes> records;
  std::optional<Exception> failure;
  bool finished = false;
  bool progressed = false;
  {
    // Feeding the datagram, the handshake step and reading the records are one step for
    // other threads.
    SessionLock guard(FCS);
    const std::uint64_t messagesBefore = messagesIn_;
    FeedDatagram feed(FRead, aBytes);
    const bool handshaking = !SSL_is_init_finished(FSSL.get());
    if (handshaking) {
      // A repeated flight of the peer makes OpenSSL resend ours: it fits what the system has
      // learnt since (asked again once per resend interval, not for every datagram of a flight).
      FitPath(kPathAskMs);
      flight = HandshakeStep(failure);
      finished = SSL_is_init_finished(FSSL.get()) == 1;
      // OpenSSL drops a DTLS record that does not decrypt without a word: after the client's
      // change cipher spec, that is its Finished sealed with another key. The handshake would
      // only stall; it fails now, and the client hears why.
      if (!failure && !finished && Mode != dtlsmClient && peerChangedCipher_ &&
          CarriesProtectedHandshake(aBytes) && FullPSKHandshake(FSSL.get())) {
        failure = Exception(PSKMismatchText(FSSL.get()), Errc::PSKRefused);
        const TqelBytes alert = PSKMismatchAlert(FSSL.get());
        flight.insert(flight.end(), alert.begin(), alert.end());
      }
    }
    // Application data, also what came with the datagram that finished the handshake; a
    // finished session also answers a resent last flight of the peer here.
    if (!failure && (finished || !handshaking)) {
      records = ReadRecords(failure);
      if (flight.empty()) {
        flight = TakePending();
      } else {
        const TqelBytes more = TakePending();
        flight.insert(flight.end(), more.begin(), more.end());
      }
    }
    // Whatever OpenSSL did not take (a session that failed, a broken record) is not kept:
    // feed drops it.
    // 33 KiB that an idle session need not hold; with records to hand out, freed after the
    // handler ran, so a reply it writes finds them in place.
    if (!records.empty())
      ++dispatching_;
    else if (!handshaking && dispatching_ == 0)
      SSL_free_buffers(FSSL.get());
    // An established session also counts the answer to the peer's resent last flight.
    progressed = messagesIn_ != messagesBefore || !records.empty() || (!handshaking && !flight.empty());
  }
  if (progressed) lastReceived_ = now;
  SendFlight(flight, aRoute);
  if (finished) RaiseConnectedOnce();
  if (!records.empty()) {
    // Also when a handler throws: the buffers must not outlive the last dispatch.
    struct Dispatch {
      TqelDTLS_Connection& session;
      ~Dispatch() {
        SessionLock guard(session.FCS);
        if (--session.dispatching_ == 0 && session.FSSL) SSL_free_buffers(session.FSSL.get());
      }
    } dispatch{*this};
    for (const TqelBytes& record : records) DoRead(record, aRoute);
  }
  if (failure) End(*failure);
}

bool TqelDTLS_Connection::AcceptClientHello(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  TqelBytes reply;
  bool accepted = false;
  {
    SessionLock guard(FCS);
    FeedDatagram feed(FRead, aBytes);
    BIO_ADDR* peer = BIO_ADDR_new();  // memory buffers know no address; it stays empty
    if (peer == nullptr) return false;
    accepted = openssl::Call(FSSL.get(), [&] { return DTLSv1_listen(FSSL.get(), peer); }).rc == 1;
    BIO_ADDR_free(peer);
    reply = TakePending();  // the HelloVerifyRequest for a hello without a cookie
  }
  SendFlight(reply, aRoute);
  return accepted;
}

int TqelDTLS_Connection::HandleTimeout() {
  TqelBytes flight;
  std::optional<Exception> failure;
  int next = -1;
  {
    SessionLock guard(FCS);
    if (ended_.load() || SSL_is_init_finished(FSSL.get())) return -1;
    timeval remaining{};
    if (DTLSv1_get_timeout(FSSL.get(), &remaining) != 1) return -1;
    next = TimeoutMs(remaining);
    if (next > 0) return next;
    // The system may have learnt meanwhile that the path is smaller (an ICMP report, a route).
    FitPath(0);
    const openssl::CallResult resent =
        openssl::Call(FSSL.get(), [this] { return DTLSv1_handle_timeout(FSSL.get()); });
    if (resent.rc < 0) failure = Exception(kTimeoutMessage, Errc::ConnectTimeout);  // OpenSSL gave up resending
    flight = TakePending();
    next = DTLSv1_get_timeout(FSSL.get(), &remaining) == 1 ? TimeoutMs(remaining) : -1;
  }
  if (!flight.empty()) lastActivity_ = TickCount();
  SendFlight(flight, Route());
  if (failure) End(*failure);
  return next;
}

Exception TqelDTLS_Connection::StallReason() {
  SessionLock guard(FCS);
  // Servers that drop a Finished they cannot decrypt say nothing (GnuTLS also answers an
  // unknown identity as if it held another key for it, so as not to tell which ones exist).
  if (Mode == dtlsmClient && FSSL && SSL_get_state(FSSL.get()) == TLS_ST_CW_FINISHED && FullPSKHandshake(FSSL.get()))
    return Exception(PSKStallText(FSSL.get()), Errc::PSKRefused);
  return Exception(kTimeoutMessage, Errc::ConnectTimeout);
}

int TqelDTLS_Connection::TimerWait() {
  SessionLock guard(FCS);
  timeval remaining{};
  if (!FSSL || SSL_is_init_finished(FSSL.get()) || DTLSv1_get_timeout(FSSL.get(), &remaining) != 1) return -1;
  return TimeoutMs(remaining);
}

SslSessionPtr TqelDTLS_Connection::ResumableSession() {
  SessionLock guard(FCS);
  return SslSessionPtr(FSSL ? SSL_get1_session(FSSL.get()) : nullptr);
}

bool TqelDTLS_Connection::Resumed() {
  SessionLock guard(FCS);
  return FSSL && SSL_session_reused(FSSL.get()) == 1;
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

int TqelDTLS_Connection::Write(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  if (ended_.load()) throw EndFailure();
  if (!Connected()) {
    // The handshake runs on the threads that read the peer's datagrams and its timers; the
    // writer only waits for it.
    std::unique_lock lock(stateMutex_);
    stateChanged_.wait_for(lock, std::chrono::milliseconds(ConnectTimeout),
                           [this] { return connected_.load() || ended_.load(); });
    if (ended_.load()) throw *endFailure_;
    if (!connected_.load()) {
      lock.unlock();  // StallReason takes the session lock
      throw StallReason();
    }
  }
  lastActivity_ = TickCount();
  TqelBytes datagram;
  int result;
  std::optional<Exception> failure;
  {
    // The record and what OpenSSL left before it leave together, in one datagram.
    SessionLock guard(FCS);
    // An application record is bound by the peer's receive buffer, not by the handshake's MTU.
    SSL_set_mtu(FSSL.get(), static_cast<long>(kMaxDatagram));
    const std::size_t capacity = DTLS_get_data_mtu(FSSL.get());
    SSL_set_mtu(FSSL.get(), static_cast<long>(datagramLimit_.load()));
    if (aBytes.size() > capacity)
      throw Exception("DTLS_error: Message too long: " + std::to_string(aBytes.size()) +
                      " bytes, one datagram carries at most " + std::to_string(capacity) + ".", Errc::MessageTooLong);
    // OpenSSL's DTLS write path takes the record buffers for granted; after SSL_free_buffers
    // a read of the (empty) read buffer sets them up again. While a Read hands out records
    // nobody frees them, so a reply from the handler needs none.
    if (dispatching_ == 0) {
      char none[1];
      openssl::Call(FSSL.get(), [&] { return SSL_read(FSSL.get(), none, 0); });
    }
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
      if (dispatching_ == 0) SSL_free_buffers(FSSL.get());
    }
    else if (written.sslError == SSL_ERROR_ZERO_RETURN)
      failure = Exception(kClosedMessage, Errc::SessionClosed);
    else
      failure = Failure(written, "Write failed");
  }
  if (failure) {
    End(*failure);
    throw *failure;
  }
  DoWrite(datagram, aRoute);
  return result;
}

void TqelDTLS_Connection::Close() {
  if (!Connected() || ended_.load()) return;
  TqelBytes alert;
  {
    SessionLock guard(FCS);
    char none[1];  // sets the record buffers up again after SSL_free_buffers (see Write)
    openssl::Call(FSSL.get(), [&] { return SSL_read(FSSL.get(), none, 0); });
    openssl::Call(FSSL.get(), [&] { return SSL_shutdown(FSSL.get()); });
    alert = TakePending();
    if (dispatching_ == 0) SSL_free_buffers(FSSL.get());  // else the Read handing out records frees them
  }
  End(Exception(kClosedMessage, Errc::SessionClosed));
  if (!alert.empty()) DoWrite(alert, Route());
}

void TqelDTLS_Connection::DoRead(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  if (OnRead) OnRead(this, aBytes, aRoute);
}

void TqelDTLS_Connection::DoWrite(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute) {
  if (OnWrite) OnWrite(this, aBytes, aRoute);
}

void TqelDTLS_Connection::DoConnected() {
  if (OnConnected) OnConnected(this);
}

bool TqelDTLS_Connection::DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError) {
  return OnVerifyPeer ? OnVerifyPeer(certificate, AOk, ADepth, AError) : AOk;
}

}  // namespace qel
