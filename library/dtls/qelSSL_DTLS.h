// DTLS over memory buffers: one session per peer (TqelDTLS_Connection) and the engine that owns
// the context and the sessions (TqelDTLS_Component). Nothing here touches a socket: bytes for the
// network leave through OnWrite, decrypted data through OnRead.
//
// Threads: Read, Write, Connect and DeleteConnection may be called from any thread, at once, for
// the same or different peers. Events run on the calling thread, without any internal lock held,
// except OnVerifyPeer, which OpenSSL calls inside a handshake step with the session lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Exception.h"
#include "Velmora_Classes_Queues.h"
#include "Velmora_Classes_SyncObjs.h"
#include "Velmora_Types.h"
#include "X509Certificate.h"
#include "qelBase_Classes.h"
#include "qelSSL_OpenSSL.h"
#include "qelUDP_Classes.h"

namespace qel {

using TNotifyEvent = std::function<void(TObject* sender)>;
using TqelDTLSConnectionEvent = std::function<void(TObject* sender, const TqelBytes& aBytes)>;
using TqelDTLSVerifyPeerEvent =
    std::function<bool(TIdX509& certificate, bool AOk, int ADepth, int AError)>;
using TqelDTLSReadEvent = std::function<void(TObject* sender, const std::string& aIPAddress,
                                             std::uint16_t aPort, const TqelBytes& aBytes)>;
using TqelDTLSWriteEvent = TqelDTLSReadEvent;

// The DTLS state of one peer. Every OpenSSL call runs under the session lock; a handshake step
// (feeding a datagram and advancing the handshake) runs under it as a whole.
class TqelDTLS_Connection : public TqelQueueItemBase {
 public:
  TqelDTLS_Connection();
  ~TqelDTLS_Connection() override;

  // Set by the engine before InitializeSSL, read-only afterwards.
  std::string IPAddress;
  std::uint16_t Port = 0;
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

  virtual bool VerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);
  virtual void InitializeSSL(SSL_CTX* aContext);
  void Connect();
  void Read(const TqelBytes& aBytes);
  // Server side: checks a ClientHello without keeping state for it. A hello without a good
  // cookie is answered with a HelloVerifyRequest at most; true when the cookie was good, and
  // Connect then continues the handshake.
  bool AcceptClientHello(const TqelBytes& aBytes);
  // The SSL_write result (0 when the peer closed); throws "DTLS_error: Connection timeout."
  // when the handshake does not finish within ConnectTimeout.
  int Write(const TqelBytes& aBytes);

  // The session behind an SSL object made by InitializeSSL.
  static TqelDTLS_Connection* FromSSL(const SSL* ssl);

 protected:
  virtual int SSLRead(SSL* ssl, void* buffer, int count);
  virtual int SSLWrite(SSL* ssl, const void* buffer, int count);
  virtual int BIORead(BIO* bio, void* buffer, int count);
  virtual int BIOWrite(BIO* bio, const void* buffer, int count);
  virtual void DoRead(const TqelBytes& aBytes);
  virtual void DoWrite(const TqelBytes& aBytes);
  virtual void DoConnected();
  virtual bool DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);

 private:
  openssl::CallResult Locked(const std::function<int()>& call);
  // Everything in the write BIO; call with the lock held.
  TqelBytes TakePending();
  // Sends handshake output as datagrams of at most 8192 bytes, never splitting a record.
  void SendFlight(const TqelBytes& bytes);
  // Reads every record OpenSSL has for us and raises OnRead for each.
  void DeliverRecords(int bufferSize);
  void RaiseConnectedOnce();

  TqelThreadSafe FCS;
  openssl::SslPtr FSSL;
  BIO* FRead = nullptr;   // owned by FSSL
  BIO* FWrite = nullptr;  // owned by FSSL
  std::atomic<bool> connected_{false};
  std::atomic<bool> cookieVerified_{false};
};

// The session list. It owns the sessions through shared references: a session removed while a
// thread is still inside it is freed when that thread lets go.
class TqelDTLS_Connections : public TqelQueue {
 public:
  ~TqelDTLS_Connections() override;
  void Add(std::shared_ptr<TqelDTLS_Connection> connection);
  std::shared_ptr<TqelDTLS_Connection> Find(const std::string& id) const;
  bool DeleteItem(const std::string& id);
  void Clear() override;
  // Drops the oldest sessions whose handshake has not finished until at most keep of them are
  // left, those whose peer has not returned its cookie first; returns how many were dropped.
  std::size_t DropOldestPending(std::size_t keep);
  // Sessions whose handshake has not finished.
  std::size_t PendingCount() const;

 private:
  std::map<const TObject*, std::shared_ptr<TqelDTLS_Connection>> holders_;  // under lock_
};

class TqelDTLS_Component : public TqelComponent_Base {
 public:
  explicit TqelDTLS_Component(TComponent* aOwner = nullptr);
  ~TqelDTLS_Component() override;

  void Initialize();
  void Connect(const std::string& aIPAddress, std::uint16_t aPort);
  void Read(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes);
  // Returns the session's Write result (callers may ignore it).
  int Write(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes);
  bool DeleteConnection(const std::string& aIPAddress, std::uint16_t aPort);

  // Fill before the first working call; SetDTLSOptions may also be used while traffic flows.
  TqelUDPDTLS_Options& DTLSOptions() { return *FDTLSOptions; }
  void SetDTLSOptions(const TqelUDPDTLS_Options& value);
  TqelDTLS_Connections& Connections() { return *FConnections; }
  std::uint32_t ConnectTimeout() const { return FConnectTimeout.load(); }
  void SetConnectTimeout(std::uint32_t value) { FConnectTimeout = value; }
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

 protected:
  virtual void LoadOpenSSL();
  virtual void CreateContext();
  virtual void OnConnectionRead(TObject* sender, const TqelBytes& aBytes);
  virtual void OnConnectionWrite(TObject* sender, const TqelBytes& aBytes);
  virtual void OnConnectionConnected(TObject* sender);
  virtual bool OnConnectionVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);
  virtual void DoRead(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes);
  virtual void DoWrite(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aBytes);
  virtual void DoConnected();
  virtual bool DoVerifyPeer(TIdX509& certificate, bool AOk, int ADepth, int AError);

 private:
  // A session being created for a key; other threads asking for that key wait for it.
  struct Pending {
    std::thread::id creator;
    std::shared_ptr<TqelDTLS_Connection> connection;
    bool done = false;
  };
  std::unique_ptr<TqelUDPDTLS_Options> OptionsSnapshot();
  bool ServerMode();
  // A session for the peer with the current options and this engine's events, before
  // InitializeSSL and not yet listed.
  std::shared_ptr<TqelDTLS_Connection> NewConnection(const std::string& aIPAddress,
                                                     std::uint16_t aPort);
  // Server side: a ClientHello that opens a handshake, from a new peer or one whose session
  // finished. Only a hello that returns a good cookie gets a session (replacing the peer's old
  // one); any other is answered statelessly, since its source address may be forged.
  void AcceptHandshake(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aHello);
  void LimitPendingHandshakes();

  std::mutex FInitLock;                // serialises Initialize
  mutable std::mutex FContextLock;     // guards FContext for Context()
  openssl::SslCtxPtr FContext;
  std::atomic<bool> FInitialized{false};
  std::mutex FOptionsLock;             // guards FDTLSOptions against SetDTLSOptions
  std::unique_ptr<TqelUDPDTLS_Options> FDTLSOptions;
  std::atomic<std::uint32_t> FConnectTimeout{1000};
  std::mutex FPendingLock;
  std::condition_variable FPendingDone;
  std::map<std::string, std::shared_ptr<Pending>> FPending;  // under FPendingLock
  // Declared last: destroyed first, so sessions go before the context they were made from.
  std::unique_ptr<TqelDTLS_Connections> FConnections;
};

}  // namespace qel
