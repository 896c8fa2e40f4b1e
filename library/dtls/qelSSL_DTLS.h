// DTLS over memory buffers: one session per peer (TqelDTLS_Connection) and the engine that owns
// the context and the sessions (TqelDTLS_Component). Nothing here touches a socket: bytes for the
// network leave through OnWrite, decrypted data through OnRead.
//
// Threads: Read, Write, Connect and DeleteConnection may be called from any thread, at once, for
// the same or different peers. Events run on the calling thread, without any internal lock held,
// except OnVerifyPeer, which OpenSSL calls inside a handshake step with the session lock held.
//
// Context: Read and Write take an opaque pointer of the caller's (a server passes the binding the
// datagram came in on) and hand it to the OnRead and OnWrite events they raise. A session keeps
// the context of its peer's last datagram as its route, and the resends its timers make carry
// that route: an owner whose contexts can go away checks the route it gets there.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Exception.h"
#include "Velmora_Classes_Queues.h"
#include "Velmora_Classes_SyncObjs.h"
#include "Velmora_Types.h"
#include "X509Certificate.h"
#include "qelBase_Classes.h"
#include "qelSSL_OpenSSL.h"
#include "qelUDP_DTLS_Options.h"

namespace qel {

using TNotifyEvent = std::function<void(TObject* sender)>;
using TqelDTLSConnectionEvent =
    std::function<void(TObject* sender, const TqelBytes& aBytes, const void* aContext)>;
using TqelDTLSVerifyPeerEvent =
    std::function<bool(TIdX509& certificate, bool AOk, int ADepth, int AError)>;
using TqelDTLSReadEvent = std::function<void(TObject* sender, const std::string& aIPAddress,
                                             std::uint16_t aPort, const TqelBytes& aBytes,
                                             const void* aContext)>;
using TqelDTLSWriteEvent = TqelDTLSReadEvent;

// A peer: its address and port in binary form, so lookups compare bytes, not text. A text that
// is not an address literal (a host name) is kept as text.
struct DTLSPeerKey {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint8_t family = 0;  // 4, 6, or 0 for a name
  std::string name;

  static DTLSPeerKey From(const std::string& aIPAddress, std::uint16_t aPort);
  bool operator==(const DTLSPeerKey&) const = default;
};

struct DTLSPeerKeyHash {
  std::size_t operator()(const DTLSPeerKey& key) const noexcept;
};

// The DTLS state of one peer. Every OpenSSL call runs under the session lock; a handshake step
// (feeding a datagram and advancing the handshake) runs under it as a whole.
class TqelDTLS_Connection : public TqelQueueItemBase {
 public:
  TqelDTLS_Connection();
  ~TqelDTLS_Connection() override;

  // Set by the engine before InitializeSSL, read-only afterwards.
  std::string IPAddress;
  std::uint16_t Port = 0;
  DTLSPeerKey Key;
  TwsDTLSMode Mode = dtlsmServer;
  std::uint32_t ConnectTimeout = 1000;
  std::int32_t VerifyDepth = 0;
  TNotifyEvent OnConnected;
  TqelDTLSConnectionEvent OnRead;
  TqelDTLSVerifyPeerEvent OnVerifyPeer;
  TqelDTLSConnectionEvent OnWrite;

  bool Connected() const { return connected_.load(); }
  // The peer sent back the cookie it was given, so it receives at the address it claims.
  bool CookieVerified() const { return cookieVerified_.load(); }
  void SetCookieVerified() { cookieVerified_ = true; }
  // The session failed (an alert sent or received, a refused certificate, a handshake given
  // up) or the peer closed it: it carries nothing more, and the engine drops it.
  bool Ended() const { return ended_.load(); }
  // Why it ended, as the "DTLS_error: ..." text a writer gets.
  std::string EndReason() const;
  // Ends the session for the reason given (the first reason stays) and wakes a waiting writer.
  void End(const std::string& aReason);
  // Tick counts (ms) of the last datagram in either direction and of the last one received.
  std::uint64_t LastActivity() const { return lastActivity_.load(); }
  std::uint64_t LastReceived() const { return lastReceived_.load(); }
  void Touch(std::uint64_t aTick) { lastActivity_ = aTick; }
  // The context of the peer's last datagram (or of the write that opened the session); the
  // session's own output without a caller (its first flight, timer resends) carries it.
  const void* Route() const { return route_.load(); }
  void SetRoute(const void* aRoute) { route_ = aRoute; }

  virtual bool VerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);
  virtual void InitializeSSL(SSL_CTX* aContext);
  void Connect();
  void Read(const TqelBytes& aBytes, const void* aContext);
  // Server side: checks a ClientHello without keeping state for it. A hello without a good
  // cookie is answered with a HelloVerifyRequest at most; true when the cookie was good, and
  // Connect then continues the handshake.
  bool AcceptClientHello(const TqelBytes& aBytes);
  // The SSL_write result. Throws "DTLS_error: Connection timeout." when the handshake does not
  // finish within ConnectTimeout, the end reason when the session ends meanwhile or has ended,
  // and a clear error for a message too long for one datagram.
  int Write(const TqelBytes& aBytes, const void* aContext);
  // Resends the last handshake flight when its timer is due. Returns the milliseconds until the
  // timer is due next, or -1 when none runs.
  int HandleTimeout();

  // The session behind an SSL object made by InitializeSSL.
  static TqelDTLS_Connection* FromSSL(const SSL* ssl);
  // Called by the verify callback when the application refused a certificate.
  void NoteRefusal(int ADepth, int AError);

 protected:
  virtual void DoRead(const TqelBytes& aBytes, const void* aContext);
  virtual void DoWrite(const TqelBytes& aBytes, const void* aContext);
  virtual void DoConnected();
  virtual bool DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);

 private:
  // Everything in the write BIO; call with the lock held.
  TqelBytes TakePending();
  // Sends handshake output as datagrams of at most 8192 bytes, never splitting a record.
  void SendFlight(const TqelBytes& bytes, const void* aContext);
  // Caller holds the lock. One handshake step; returns the output to send and, when the step
  // failed for good, why.
  TqelBytes HandshakeStep(std::string& failure);
  // Caller holds the lock. Reads every record OpenSSL has for us; sets failure when the peer
  // closed the session or sent a fatal alert.
  std::vector<TqelBytes> ReadRecords(std::string& failure);
  // Caller holds the lock. The "DTLS_error: ..." text of a failed OpenSSL call.
  std::string FailureText(const openssl::CallResult& result, const char* what) const;
  void RaiseConnectedOnce();

  TqelThreadSafe FCS;
  openssl::SslPtr FSSL;
  BIO* FRead = nullptr;   // owned by FSSL
  BIO* FWrite = nullptr;  // owned by FSSL
  std::string refusal_;   // under FCS: the certificate the application refused, as text
  std::atomic<bool> connected_{false};
  std::atomic<bool> cookieVerified_{false};
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> lastActivity_;
  std::atomic<std::uint64_t> lastReceived_;
  std::atomic<const void*> route_{nullptr};
  mutable std::mutex stateMutex_;  // guards endReason_; writers wait on stateChanged_
  std::condition_variable stateChanged_;
  std::string endReason_;
};

// The session list: a hash map by peer, in order of last use. It owns the sessions through
// shared references: a session removed while a thread is still inside it is freed when that
// thread lets go. Sessions are freed outside the list's lock.
class TqelDTLS_Connections {
 public:
  using SessionPtr = std::shared_ptr<TqelDTLS_Connection>;
  ~TqelDTLS_Connections();

  int Count() const;
  // The peer's session, if any, without counting as a use.
  SessionPtr Find(const std::string& aIPAddress, std::uint16_t aPort) const;
  SessionPtr Find(const DTLSPeerKey& key) const;
  // The peer's session, marked as just used.
  SessionPtr Use(const DTLSPeerKey& key, std::uint64_t aTick);
  // Lists the session in place of any other for its peer.
  void Add(SessionPtr connection);
  // Removes the peer's session; with `only`, only when that is the one listed.
  bool Remove(const DTLSPeerKey& key, const TqelDTLS_Connection* only = nullptr);
  void Clear();
  // Drops the oldest sessions whose handshake has not finished until at most keep of them are
  // left, those whose peer has not returned its cookie first; returns how many were dropped.
  std::size_t DropOldestPending(std::size_t keep);
  // Drops the least recently used sessions until at most keep are left; returns how many.
  std::size_t DropLeastRecentlyUsed(std::size_t keep);
  // Drops sessions unused for idleMs or longer; returns the ms until the next one would be
  // (-1: no session left).
  int DropIdle(std::uint64_t aTick, std::uint64_t idleMs);
  // Sessions whose handshake has not finished.
  std::size_t PendingCount() const;
  std::vector<SessionPtr> Pending() const;

 private:
  using Order = std::list<SessionPtr>;  // least recently used first
  // Caller holds lock_. Unlists the session at `at` into `dropped`.
  void Unlist(Order::iterator at, std::vector<SessionPtr>& dropped);
  // Caller holds lock_. Forgets finished sessions in pending_.
  void PrunePending() const;

  mutable std::mutex lock_;
  Order order_;
  std::unordered_map<DTLSPeerKey, Order::iterator, DTLSPeerKeyHash> byPeer_;
  // Unfinished, oldest first; pruned of finished and unlisted ones whenever it is read.
  mutable std::list<std::weak_ptr<TqelDTLS_Connection>> pending_;
};

class TqelDTLS_Component : public TqelComponent_Base {
 public:
  explicit TqelDTLS_Component(TComponent* aOwner = nullptr);
  ~TqelDTLS_Component() override;

  void Initialize();
  void Connect(const std::string& aIPAddress, std::uint16_t aPort);
  // aContext reaches the events this call raises (see the file comment).
  void Read(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes,
            const void* aContext = nullptr);
  // Returns the session's Write result (callers may ignore it).
  int Write(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes,
            const void* aContext = nullptr);
  bool DeleteConnection(const std::string& aIPAddress, std::uint16_t aPort);

  // The engine keeps no thread: its owner calls HandleTimeouts when it is due. It resends lost
  // handshake flights, drops handshakes that stalled and sessions idle for too long, and
  // returns the milliseconds until it is due again (-1: only after OnTimersChanged).
  int HandleTimeouts();
  // Raised (on the thread that armed it) when a timer may now be due earlier than the last
  // HandleTimeouts said.
  std::function<void()> OnTimersChanged;

  // Fill before the first working call; SetDTLSOptions may also be used while traffic flows.
  TqelUDPDTLS_Options& DTLSOptions() { return *FDTLSOptions; }
  void SetDTLSOptions(const TqelUDPDTLS_Options& value);
  TqelDTLS_Connections& Connections() { return *FConnections; }
  std::uint32_t ConnectTimeout() const { return FConnectTimeout.load(); }
  void SetConnectTimeout(std::uint32_t value) { FConnectTimeout = value; }
  // Client side: a write to a peer that has sent nothing for this long (ms) handshakes anew
  // first, since the peer may have lost its session meanwhile; 0: never.
  std::uint32_t AutoHandshakeTimeout() const { return FAutoHandshakeTimeout.load(); }
  void SetAutoHandshakeTimeout(std::uint32_t value) { FAutoHandshakeTimeout = value; }
  bool Initialized() const { return FInitialized.load(); }
  // The context once initialised (null before); for inspection and trust-store setup.
  SSL_CTX* Context() const;

  TNotifyEvent OnConnected;  // a session finished its handshake
  TqelDTLSReadEvent OnRead;
  TqelDTLSVerifyPeerEvent OnVerifyPeer;
  TqelDTLSWriteEvent OnWrite;

  static std::string GetConnectionID(const std::string& aIPAddress, std::uint16_t aPort);
  std::shared_ptr<TqelDTLS_Connection> GetConnection(const std::string& aIPAddress,
                                                     std::uint16_t aPort);

  // A handshake that receives nothing for this long is given up.
  static constexpr std::uint64_t kHandshakeStallMs = 10000;

 protected:
  virtual void LoadOpenSSL();
  virtual void CreateContext();
  virtual void OnConnectionRead(TObject* sender, const TqelBytes& aBytes, const void* aContext);
  virtual void OnConnectionWrite(TObject* sender, const TqelBytes& aBytes, const void* aContext);
  virtual void OnConnectionConnected(TObject* sender);
  virtual bool OnConnectionVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);
  virtual void DoRead(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes,
                      const void* aContext);
  virtual void DoWrite(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes,
                       const void* aContext);
  virtual void DoConnected();
  virtual bool DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);

 private:
  // A session being created for a peer; other threads asking for that peer wait for it.
  struct Pending {
    std::thread::id creator;
    std::shared_ptr<TqelDTLS_Connection> connection;
    bool done = false;
  };
  std::unique_ptr<TqelUDPDTLS_Options> OptionsSnapshot();
  bool ServerMode();
  // The peer's listed session, or the one a thread is making for it; null when neither.
  std::shared_ptr<TqelDTLS_Connection> FindSession(const DTLSPeerKey& key);
  std::shared_ptr<TqelDTLS_Connection> GetConnection(const DTLSPeerKey& key,
                                                     const std::string& aIPAddress,
                                                     std::uint16_t aPort, const void* aContext);
  // A session for the peer with the current options and this engine's events, before
  // InitializeSSL and not yet listed.
  std::shared_ptr<TqelDTLS_Connection> NewConnection(const DTLSPeerKey& key,
                                                     const std::string& aIPAddress,
                                                     std::uint16_t aPort, const void* aContext);
  // Server side: a ClientHello that opens a handshake, from a new peer or one whose session
  // finished. Only a hello that returns a good cookie gets a session (replacing the peer's old
  // one); any other is answered statelessly, since its source address may be forged.
  void AcceptHandshake(const DTLSPeerKey& key, const std::string& aIPAddress, std::uint16_t aPort,
                       const TqelBytes& aHello, const void* aContext);
  // After a session was listed: the limits on unfinished and on all sessions.
  void EnforceLimits();
  // After a call into a session: an ended one is unlisted at once.
  void Settle(const std::shared_ptr<TqelDTLS_Connection>& session);
  void TimersChanged();

  std::mutex FInitLock;                // serialises Initialize
  mutable std::mutex FContextLock;     // guards FContext for Context()
  openssl::SslCtxPtr FContext;
  std::atomic<bool> FInitialized{false};
  std::mutex FOptionsLock;             // guards FDTLSOptions against SetDTLSOptions
  std::unique_ptr<TqelUDPDTLS_Options> FDTLSOptions;
  std::atomic<std::uint32_t> FConnectTimeout{1000};
  std::atomic<std::uint32_t> FAutoHandshakeTimeout{0};
  std::mutex FPendingLock;
  std::condition_variable FPendingDone;
  std::unordered_map<DTLSPeerKey, std::shared_ptr<Pending>, DTLSPeerKeyHash>
      FPending;  // under FPendingLock
  // Declared last: destroyed first, so sessions go before the context they were made from.
  std::unique_ptr<TqelDTLS_Connections> FConnections;
};

}  // namespace qel
