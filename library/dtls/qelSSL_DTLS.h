// DTLS over memory buffers: one session per peer (TqelDTLS_Connection) and the engine that owns
// the context and the sessions (TqelDTLS_Component). Nothing here touches a socket: bytes for the
// network leave through OnWrite, decrypted data through OnRead.
//
// Threads: Read, Write, Connect and DeleteConnection may be called from any thread, at once, for
// the same or different peers. Events run on the calling thread, without any internal lock held,
// except OnVerifyPeer and OnPSKLookup, which OpenSSL calls inside a handshake step with the
// session lock held.
//
// Peers are known by their binary address and port (SocketAddress); the text forms of Read,
// Write, Connect and DeleteConnection parse the text once and take the same path.
//
// Routes: Read and Write take the caller's route (a server passes the binding the datagram came
// in on, or the one a write chose, and a listener its held replies) and hand it to the events
// they raise. A session keeps the binding of its peer's last datagram and answers through it:
// its writes, whoever makes them, and the resends its timers make. The route holds the binding
// weakly, so an owner finds a removed binding gone rather than freed.
//
// Files: qelSSL_DTLS.cpp routes datagrams and writes to sessions; qelSSL_DTLS_Context.cpp makes
// the context from the options, and each server listener's own, with qelDTLS_Credentials
// (certificate and key), qelDTLS_VerifyCallback (the peer's certificate), qelDTLS_Cookie (a
// server's cookie check), qelDTLS_PSK (pre-shared keys: suites, key files, the identity look-up);
// qelDTLS_RecordSniffing reads what a datagram opens before any session sees it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "Velmora_Types.h"
#include "X509Certificate.h"
#include "qelBase_Classes.h"
#include "qelDTLS_Connection.h"
#include "qelDTLS_Connections.h"
#include "qelDTLS_PSK.h"
#include "qelDTLS_SessionCache.h"
#include "qelDTLS_TicketKeys.h"
#include "qelSSL_OpenSSL.h"
#include "qelUDP_DTLS_Options.h"

namespace qel {

// The text form of the events, for handlers that want the peer as text (made for each event);
// aContext is always null. Components use the binary form.
using TqelDTLSReadEvent = std::function<void(TObject* sender, const std::string& aIPAddress,
                                             std::uint16_t aPort, const TqelBytes& aBytes,
                                             const void* aContext)>;
using TqelDTLSWriteEvent = TqelDTLSReadEvent;
using TqelDTLSPeerEvent = std::function<void(TObject* sender, const SocketAddress& aPeer,
                                             const TqelBytes& aBytes, const TqelDTLSRoute& aRoute)>;

// The engine: the context, the options and the sessions (see the file comment for threads and
// contexts). It owns the context and, through FConnections, every session; it keeps no thread
// and touches no socket, and it never raises an event with one of its own locks held.
class TqelDTLS_Component : public TqelComponent_Base {
 public:
  explicit TqelDTLS_Component(TComponent* aOwner = nullptr);
  ~TqelDTLS_Component() override;

  void Initialize();
  void Connect(const SocketAddress& aPeer);
  void Connect(const std::string& aIPAddress, std::uint16_t aPort);
  // aRoute reaches the events this call raises (see the file comment).
  void Read(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute = {});
  void Read(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes);
  // Returns the session's Write result (callers may ignore it). A session that has a route
  // answers through it; aRoute's binding serves a new one, and its Replies ride along. A server
  // never starts a handshake: without a session for the peer it throws "DTLS_error: No DTLS
  // session with ..." at once.
  int Write(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute = {});
  int Write(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes);
  bool DeleteConnection(const SocketAddress& aPeer);
  bool DeleteConnection(const std::string& aIPAddress, std::uint16_t aPort);
  // The peer answered a datagram with an error report (nothing listens there): the session that
  // datagram belonged to ends with aReason, so a writer waiting for its handshake fails at once,
  // and is dropped. aFailedHead is the start of that datagram, when known: a report about a
  // record of an established session leaves a handshake begun since alone, and a report about
  // a handshake datagram leaves an established session alone. True when a session was dropped.
  bool DropUnreachable(const std::string& aIPAddress, std::uint16_t aPort, const Exception& aReason,
                       const TqelBytes& aFailedHead);
  // Client side: the session kept for resuming with that server goes too, so the next
  // handshake with it is a full one.
  void ForgetResumableSession(const std::string& aIPAddress, std::uint16_t aPort);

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
  // Client side, with VerifyCertificate: the name (or IP literal) the server's certificate must
  // carry; empty: no name is checked. Sessions made afterwards use it.
  void SetVerifyName(const std::string& value);
  bool Initialized() const { return FInitialized.load(); }
  // The context once initialised (null before); for inspection and trust-store setup.
  SSL_CTX* Context() const;
  // Server side: the keys session tickets are sealed with, set before Initialize; none: no
  // tickets. They belong to the owner, so they outlive this engine.
  void SetTicketKeys(std::shared_ptr<TqelDTLS_TicketKeys> keys);
  // Client side: where sessions are kept per server, offered on a new handshake with it and
  // dropped when one fails; none: every handshake is a full one.
  void SetSessionCache(std::shared_ptr<TqelDTLS_SessionCache> cache);

  TNotifyEvent OnConnected;  // a session finished its handshake
  /// The largest datagram the system knows the path to aPeer carries unfragmented, 0 when it
  /// knows none; a handshake then fits the smaller of it and DTLSOptions().MTU. Asked when a
  /// handshake starts and before each resend, on the thread that drives it, with that session's
  /// lock held. Unassigned: MTU alone. Assign it before the first working call.
  std::function<std::size_t(const SocketAddress& aPeer)> OnPathMTU;
  // Plaintext from a peer, and records for it: the binary events when assigned, else the text
  // ones.
  TqelDTLSPeerEvent OnPeerRead;
  TqelDTLSPeerEvent OnPeerWrite;
  TqelDTLSReadEvent OnRead;
  TqelDTLSWriteEvent OnWrite;
  // With no handler the answer is AOk, OpenSSL's own verdict.
  TqelDTLSVerifyPeerEvent OnVerifyPeer;
  // Server side: the key of a PSK identity that the PSKFile lacks, asked on the thread that
  // runs the handshake step, with the session lock held. Set before Initialize: a server speaks
  // PSK when it has a PSKFile or this.
  TqelDTLSPSKLookup OnPSKLookup;
  // Each handshake message a session sends or receives, with its peer; raised like OnVerifyPeer,
  // inside a handshake step with the session lock held. Assign before the first session.
  std::function<void(const SocketAddress& aPeer, const TqelDTLSHandshakeMessage& aMessage)> OnHandshakeMessage;
  // A handshake that a peer's datagram made fail (a refused certificate, an alert), with the
  // "DTLS_error: ..." reason and the route of that datagram. The session is gone by then.
  std::function<void(const SocketAddress& aPeer, const Exception& aReason, const TqelDTLSRoute& aRoute)>
      OnHandshakeFailed;

  static std::string GetConnectionID(const std::string& aIPAddress, std::uint16_t aPort);
  std::shared_ptr<TqelDTLS_Connection> GetConnection(const std::string& aIPAddress,
                                                     std::uint16_t aPort);

  // A handshake that receives nothing new for this long is given up. A client gives up sooner:
  // its server may have restarted and forgotten the handshake, which only a new one mends, and
  // by then its flight has been resent three times (after 250, 750 and 1750 ms); but never
  // before ConnectTimeout, the time its writer was told to wait.
  static constexpr std::uint64_t kHandshakeStallMs = 10000;
  static constexpr std::uint64_t kClientHandshakeStallMs = 2000;

 protected:
  // How long a handshake of this session may hear nothing new before it is given up.
  std::uint64_t HandshakeStallLimit(const TqelDTLS_Connection& session) const;
  virtual void LoadOpenSSL();
  virtual void CreateContext();
  // A context made from the options, in libraryContext (null: OpenSSL's default one); with
  // trustFrom, it checks peers against that context's trust store instead of loading its own.
  // A server's seals tickets with keys (none: no tickets), which must outlive it.
  openssl::SslCtxPtr MakeContext(const TqelUDPDTLS_Options& options, OSSL_LIB_CTX* libraryContext,
                                 SSL_CTX* trustFrom, const std::shared_ptr<TqelDTLS_TicketKeys>& keys);
  virtual void OnConnectionRead(TObject* sender, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute);
  virtual void OnConnectionWrite(TObject* sender, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute);
  virtual void OnConnectionConnected(TObject* sender);
  virtual bool OnConnectionVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);
  virtual void DoRead(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute);
  virtual void DoWrite(const SocketAddress& aPeer, const TqelBytes& aBytes, const TqelDTLSRoute& aRoute);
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
  std::shared_ptr<TqelDTLS_Connection> GetConnection(const DTLSPeerKey& key, const SocketAddress& aPeer,
                                                     const TqelDTLSRoute& aRoute);
  // A session for the peer with the current options and this engine's events, before
  // InitializeSSL and not yet listed.
  std::shared_ptr<TqelDTLS_Connection> NewConnection(const DTLSPeerKey& key, const SocketAddress& aPeer,
                                                     const TqelDTLSRoute& aRoute);
  // Server side: a ClientHello that opens a handshake, from a new peer or with a client random
  // the peer's sessions have not seen. Only a hello that returns a good cookie gets a session;
  // any other is answered statelessly, since its source address may be forged. The new session
  // replaces an unfinished one at once, an established one only when its handshake finishes.
  void AcceptHandshake(const DTLSPeerKey& key, const SocketAddress& aPeer, const TqelBytes& aHello,
                       const TqelDTLSRoute& aRoute);
  // The limits on unfinished and on all sessions, leaving room for that many more: 0 after a
  // session was listed, 1 before one is.
  void EnforceLimits(std::size_t room = 0);
  // After a call into a session: an ended one is unlisted at once.
  void Settle(const std::shared_ptr<TqelDTLS_Connection>& session);
  // Raises OnTimersChanged unless the session's next timer comes no earlier than the run the
  // last HandleTimeouts asked for: a wake-up per handshake cost the server a thread switch.
  void TimersChanged(TqelDTLS_Connection& session);
  // Raises OnHandshakeFailed when the session ended before its handshake finished.
  void ReportHandshakeFailure(const TqelDTLS_Connection& session, const TqelDTLSRoute& aRoute);

  std::mutex FInitLock;                // serialises Initialize
  mutable std::mutex FContextLock;     // guards FContext for Context()
  // The keys FContext's ticket callback uses, declared before it so they outlive it and every
  // SSL object made from it: SetTicketKeys may replace FTicketKeys while the context lives.
  std::shared_ptr<TqelDTLS_TicketKeys> FContextTicketKeys;  // under FContextLock
  openssl::SslCtxPtr FContext;
  std::atomic<bool> FInitialized{false};
  std::mutex FOptionsLock;             // guards FDTLSOptions against SetDTLSOptions
  std::unique_ptr<TqelUDPDTLS_Options> FDTLSOptions;
  std::string FVerifyName;             // under FOptionsLock
  std::atomic<bool> FServerMode{true};  // FDTLSOptions->Mode != dtlsmClient
  std::atomic<std::uint32_t> FConnectTimeout{1000};
  std::atomic<std::uint32_t> FAutoHandshakeTimeout{0};
  // The tick the last HandleTimeouts asked to run again at (kNoTimers: only when woken); 0
  // while it runs and before its first run, when every change raises OnTimersChanged.
  static constexpr std::uint64_t kNoTimers = UINT64_MAX;
  std::atomic<std::uint64_t> FTimersDue{0};
  std::shared_ptr<TqelDTLS_TicketKeys> FTicketKeys;      // under FOptionsLock
  std::shared_ptr<TqelDTLS_SessionCache> FSessionCache;  // under FOptionsLock
  std::shared_ptr<TqelDTLS_SessionCache> SessionCache();
  // Server side: what a thread that takes hellos (a listener) keeps for itself. Shared by
  // several listeners, OpenSSL's library context, whose lock nearly every OpenSSL call takes,
  // and a spare SSL object handed from one listener to the next cost every handshake about a
  // tenth more; each listener has its own of both. The spare: the SSL object of the thread's
  // last hello refused for its cookie, for its next hello (most hellos that open a handshake
  // have no cookie yet, and an SSL object made and freed for each cost more than the cookie
  // check itself). Sessions made with the context hold it, so it outlives them.
  struct ListenerContext {
    openssl::LibCtxPtr library;  // null: OpenSSL's default one; declared first, freed last
    std::shared_ptr<TqelDTLS_TicketKeys> keys;  // context's ticket keys, the engine context's
    openssl::SslCtxPtr context;  // null: the engine's own context serves
    openssl::SslPtr spare;       // used by its thread only
  };
  // This thread's, made on its first hello; holder keeps it for the caller.
  ListenerContext& ThisListenerContext(std::shared_ptr<ListenerContext>& holder);
  // A listener's own library context would leave out what the system's OpenSSL configuration
  // set up in the default one: only where that is nothing but the default provider.
  static bool OwnLibraryContexts();
  const std::uint64_t FId;  // never reused: tells a thread's cached context from another engine's
  std::unique_ptr<TqelUDPDTLS_Options> FContextOptions;  // under FContextLock: what FContext was made from
  bool FOwnLibraryContexts = false;                      // under FContextLock
  std::unordered_map<std::thread::id, std::shared_ptr<ListenerContext>> FListenerContexts;  // under FContextLock
  std::mutex FPendingLock;
  std::condition_variable FPendingDone;
  std::unordered_map<DTLSPeerKey, std::shared_ptr<Pending>, DTLSPeerKeyHash>
      FPending;  // under FPendingLock
  // Declared last: destroyed first, so sessions go before the context they were made from.
  std::unique_ptr<TqelDTLS_Connections> FConnections;
};

}  // namespace qel
