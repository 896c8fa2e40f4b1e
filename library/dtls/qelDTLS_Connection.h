// One peer's DTLS session over memory buffers, and the key sessions are found by.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "SocketAddress.h"
#include "SocketBinding.h"
#include "Velmora_Classes_Queues.h"
#include "Velmora_Classes_SyncObjs.h"
#include "Velmora_Types.h"
#include "X509Certificate.h"
#include "qelDTLS_Trace.h"
#include "qelSSL_OpenSSL.h"

namespace qel {

using TNotifyEvent = std::function<void(TObject* sender)>;

// Where a peer's records leave, as a server sees it: the binding the peer is heard on, held
// weakly, so a session that outlives its binding (removed, or the server stopped) finds it gone
// instead of touching it. Replies: the held replies of the listener making the call, for that
// call only (never kept by a session). A client has one socket and leaves both empty.
struct TqelDTLSRoute {
  std::weak_ptr<SocketBinding> Binding;
  SendBatch* Replies = nullptr;

  // False for a route that never named a binding (a client's, a caller's without one); true
  // for one whose binding has gone since.
  bool NamesBinding() const {
    const std::weak_ptr<SocketBinding> none;
    return Binding.owner_before(none) || none.owner_before(Binding);
  }
};

using TqelDTLSConnectionEvent =
    std::function<void(TObject* sender, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute)>;
using TqelDTLSVerifyPeerEvent =
    std::function<bool(TIdX509& certificate, bool AOk, int ADepth, int AError)>;

struct SslSessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslSessionFree>;

// A peer: its address and port in binary form, so lookups compare bytes, not text. A text that
// is not an address literal (a host name) is kept as text.
struct DTLSPeerKey {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint8_t family = 0;  // 4, 6, or 0 for a name
  std::string name;

  static DTLSPeerKey From(const SocketAddress& aPeer);
  // A literal is keyed as its address; any other text as a name.
  static DTLSPeerKey From(const std::string& aIPAddress, std::uint16_t aPort);
  bool operator==(const DTLSPeerKey&) const = default;
};

struct DTLSPeerKeyHash {
  std::size_t operator()(const DTLSPeerKey& key) const noexcept;
};

namespace detail {
// Shared by the session and the engine only.
std::string Trim(const std::string& text);
extern const char* const kTimeoutMessage;
}  // namespace detail

// The DTLS state of one peer. Every OpenSSL call runs under the session lock; a handshake step
// (feeding a datagram and advancing the handshake) runs under it as a whole.
//
// Threads: the engine calls Connect, Read, Write and HandleTimeout from any thread, at once;
// the threads that read the peer's datagrams and run its timers drive the handshake, a writer
// only waits for it. The session owns its SSL object and the two memory BIOs. It never touches
// a socket or the session list, and never raises an event with the session lock held, except
// OnVerifyPeer, which OpenSSL calls inside a handshake step.
class TqelDTLS_Connection : public TqelQueueItemBase {
 public:
  TqelDTLS_Connection();
  ~TqelDTLS_Connection() override;

  // Set by the engine before InitializeSSL, read-only afterwards.
  SocketAddress Peer;
  DTLSPeerKey Key;
  TwsDTLSMode Mode = dtlsmServer;
  std::uint32_t ConnectTimeout = 1000;
  std::int32_t VerifyDepth = 0;
  std::string VerifyName;  // client: the name the server's certificate must carry; empty: none
  /// The largest datagram the handshake sends (the options' MTU, clamped to 256..8192).
  std::uint32_t MTU = 1200;
  /// The largest datagram the system knows the path to the peer carries, 0 when it knows none;
  /// asked when a handshake starts and before each resend, so a smaller path wins over MTU.
  /// Called with the session lock held: it must not call into the session.
  std::function<std::size_t()> OnPathMTU;
  // Server side: the client random of the ClientHello that opened the handshake, which tells
  // a resent or late copy of that hello from a new handshake.
  TqelBytes HelloRandom;
  // The client randoms of the peer's handshakes this one replaced, latest last: a hello with
  // one of them is a late copy, never a new handshake.
  std::vector<TqelBytes> EarlierRandoms;
  // Client side: an earlier session with this server, offered for resumption.
  SslSessionPtr Offer;
  // Whatever the context of the session's SSL object needs kept until that object is freed
  // (the library context it was made in); null for none.
  std::shared_ptr<const void> ContextKeeper;
  TNotifyEvent OnConnected;
  TqelDTLSConnectionEvent OnRead;
  TqelDTLSVerifyPeerEvent OnVerifyPeer;
  TqelDTLSConnectionEvent OnWrite;
  // Each handshake message (and ChangeCipherSpec) sent or received, as OpenSSL handles it: inside
  // a handshake step, with the session lock held, so it must not call into the session.
  std::function<void(const TqelDTLSHandshakeMessage&)> OnHandshakeMessage;

  bool Connected() const { return connected_.load(); }
  // The peer sent back the cookie it was given, so it receives at the address it claims.
  bool CookieVerified() const { return cookieVerified_.load(); }
  void SetCookieVerified() { cookieVerified_ = true; }
  // The session failed (an alert sent or received, a refused certificate, a handshake given
  // up) or the peer closed it: it carries nothing more, and the engine drops it.
  bool Ended() const { return ended_.load(); }
  // Why it ended, as the "DTLS_error: ..." text a writer gets.
  std::string EndReason() const;
  // Why it ended, with its code: what a writer gets thrown.
  Exception EndFailure() const;
  // Ends the session for the reason given (the first reason stays) and wakes a waiting writer.
  void End(const Exception& aFailure);
  // Tick counts (ms) of the last datagram in either direction and of the last one received
  // that moved the session on (a new handshake message, or data): a peer that only repeats
  // itself does not keep a stalled handshake alive.
  std::uint64_t LastActivity() const { return lastActivity_.load(); }
  std::uint64_t LastReceived() const { return lastReceived_.load(); }
  void Touch(std::uint64_t aTick) { lastActivity_ = aTick; }
  // When the session list last handed the session out (a steady clock in ns, finer than ticks):
  // the order of use across the list's shards.
  std::uint64_t LastUse() const { return lastUse_.load(std::memory_order_relaxed); }
  void MarkUsed(std::uint64_t stamp) { lastUse_.store(stamp, std::memory_order_relaxed); }
  // The binding of the peer's last datagram (or of the write that opened the session): the
  // session answers through it, also its own output without a caller (its first flight, timer
  // resends). The route's Replies are not kept.
  TqelDTLSRoute Route() const;
  void SetRoute(const TqelDTLSRoute& aRoute);

  virtual bool VerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);
  virtual void InitializeSSL(SSL_CTX* aContext);
  // Server side: as InitializeSSL, with an SSL object of this context that ReleaseSSL gave
  // back (a new one when it is null or of another context). Its settings are the same for
  // every server session, and DTLSv1_listen clears what the last hello left in it.
  void InitializeSSL(SSL_CTX* aContext, openssl::SslPtr aReused);
  // Server side, after AcceptClientHello refused a hello: the SSL object, with empty buffers
  // and no tie to this session, for the next hello. Nothing of a handshake is in it.
  openssl::SslPtr ReleaseSSL();
  void Connect();
  // The same, its flight sent through aRoute (with the replies of the datagram being handled).
  void Connect(const TqelDTLSRoute& aRoute);
  void Read(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute);
  // Server side: checks a ClientHello without keeping state for it. A hello without a good
  // cookie is answered with a HelloVerifyRequest at most; true when the cookie was good, and
  // Connect then continues the handshake.
  bool AcceptClientHello(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute);
  // The SSL_write result. Throws "DTLS_error: Connection timeout." when the handshake does not
  // finish within ConnectTimeout, the end reason when the session ends meanwhile or has ended,
  // and a clear error for a message too long for one datagram.
  int Write(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute);
  // A connected session that is given up sends its close_notify (a peer that still holds it
  // frees it now) and ends; nothing for one that never connected or has ended.
  void Close();
  // Resends the last handshake flight when its timer is due. Returns the milliseconds until the
  // timer is due next, or -1 when none runs.
  int HandleTimeout();
  // The milliseconds until the handshake's resend timer is due, -1 when none runs.
  int TimerWait();
  // Why a handshake that stalled ended: "DTLS_error: Connection timeout." (Errc::ConnectTimeout),
  // or for a PSK client whose Finished went unanswered, that the server may hold another key
  // (Errc::PSKRefused).
  Exception StallReason();

  // Once connected: the session to offer the same server next time, and whether this one was
  // resumed (an abbreviated handshake, without the server's certificate).
  SslSessionPtr ResumableSession();
  bool Resumed();

  // The session behind an SSL object made by InitializeSSL.
  static TqelDTLS_Connection* FromSSL(const SSL* ssl);
  // Called by the verify callback when the application refused a certificate; aReason is the
  // refusing handler's own words, if it gave any.
  void NoteRefusal(int ADepth, int AError, const std::string& aReason = "");

 protected:
  virtual void DoRead(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute);
  virtual void DoWrite(const TqelBytes& aBytes, const TqelDTLSRoute& aRoute);
  virtual void DoConnected();
  virtual bool DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);

 private:
  // Everything in the write BIO; call with the lock held.
  TqelBytes TakePending();
  // Sends handshake output as datagrams of at most DatagramLimit bytes, never splitting a record.
  void SendFlight(const TqelBytes& bytes, const TqelDTLSRoute& aRoute);
  // Caller holds the lock. Sizes the handshake's fragments for MTU, or for the smaller path the
  // system knows: asked when askAfterMs is 0, or when the last answer is older than that (a
  // flight's datagrams arrive within far less than a resend timer); never when it is negative.
  void FitPath(int askAfterMs);
  // Caller holds the lock. One handshake step; returns the output to send and, when the step
  // failed for good, why.
  TqelBytes HandshakeStep(std::optional<Exception>& failure);
  // Caller holds the lock. Reads every record OpenSSL has for us; sets failure when the peer
  // closed the session or sent a fatal alert.
  std::vector<TqelBytes> ReadRecords(std::optional<Exception>& failure);
  // Caller holds the lock. A failed OpenSSL call as the "DTLS_error: ..." exception it raises.
  Exception Failure(const openssl::CallResult& result, const char* what) const;
  void RaiseConnectedOnce();
  // OpenSSL's message callback: counts what came in and reports handshake messages.
  static void OnMessage(int writeP, int version, int contentType, const void* buf, std::size_t length, SSL* ssl,
                        void* arg);

  TqelThreadSafe FCS;
  openssl::SslPtr FSSL;
  BIO* FRead = nullptr;   // owned by FSSL
  BIO* FWrite = nullptr;  // owned by FSSL
  std::string refusal_;   // under FCS: the certificate the application refused, as text
  int refusalError_ = 0;  // under FCS: OpenSSL's verify result for it
  std::uint64_t messagesIn_ = 0;  // under FCS: handshake messages OpenSSL took in
  std::array<int, 2> recordEpoch_{};  // under FCS: epoch of the last record read [0], written [1]
  // The datagram size handshake output is cut to; written under FCS, read by SendFlight.
  std::atomic<std::size_t> datagramLimit_{0};
  bool peerChangedCipher_ = false;  // under FCS: the peer's change cipher spec came in
  // Under FCS: Reads handing records to the handler. While one does, the record buffers stay
  // (a reply written from the handler reuses them) and the last one to finish frees them.
  int dispatching_ = 0;
  std::uint64_t pathAsked_ = 0;  // under FCS: tick of the last OnPathMTU answer
  std::atomic<bool> connected_{false};
  std::atomic<bool> cookieVerified_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> lastActivity_;
  std::atomic<std::uint64_t> lastUse_{0};
  std::atomic<std::uint64_t> lastReceived_;
  mutable std::mutex routeMutex_;  // guards route_
  std::weak_ptr<SocketBinding> route_;
  mutable std::mutex stateMutex_;  // guards endFailure_; writers wait on stateChanged_
  std::condition_variable stateChanged_;
  std::optional<Exception> endFailure_;
};

}  // namespace qel
