// The UDP client component: one datagram socket on an ephemeral port, a read thread that waits
// on it from the first use on, and sends to the default destination or to any address.
//
// Properties, WriteData, AddCommand/AddBytes and destruction may be called from any thread
// (normally the main thread). OnUDPRead/OnUDPException run on the read thread (neNoSync) or on
// the main thread (the queued modes). The component may be destroyed from inside its own handler.
// A subclass calls ShutDown() first in its destructor: the read thread and the retransmission
// timer call virtuals of the component, so they must be gone before the subclass part is.
// With DTLS on, WriteData blocks its caller for up to DTLSOptions().ConnectTimeout while the read
// thread completes the handshake, and raises DTLS errors to its caller; OnDTLSVerifyPeer runs
// on the thread that runs the handshake step (normally the read thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "SocketHandle.h"
#include "SocksInfo.h"
#include "UdpClientEndpoint.h"
#include "Velmora_Classes_Queues.h"
#include "qelSocket_Classes_Indy.h"
#include "qelUDP_Classes_Indy.h"
#include "qelUDP_DTLSClient_Options.h"
#include "qelUDP_Retransmission.h"

namespace qel {

enum class TqelUDPMode { udpmDefault, udpmCommands };
using enum TqelUDPMode;

enum class TqelUDPCommands { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };
using enum TqelUDPCommands;

class TqelQueueCommand : public TqelQueueItemBase {
 public:
  TqelBytes Bytes;
  TqelUDPCommands Command = tcmNone;
};

class TqelQueueCommands : public TqelQueue {
 public:
  TqelQueueCommands() { SetOwnObjects(true); }
  void AddCommand(TqelUDPCommands aCommand);
  void AddBytes(const TqelBytes& aBytes);
};

class TqelIdUDPClient;
class TqelDTLS_Component;

// Each cycle runs the endpoint's OnThread, then waits for a datagram (or, while ReadSocket is
// false, for a wake-up only) for as long as OnWaitTime allows. It sleeps until one of them, a
// wake-up (TqelIdUDPClient::WakeReadThread) or termination; there is no periodic poll.
class TqelUDPReadThread : public TqelIdThread {
 public:
  explicit TqelUDPReadThread(std::shared_ptr<TqelIdUDPClient> aClient);
  ~TqelUDPReadThread() override;

  // Any thread; a change wakes the thread.
  bool ReadSocket() const { return readSocket_.load(); }
  void SetReadSocket(bool value);
  std::atomic<TqelUDPMode> UDPMode{udpmDefault};
  bool Executed() const { return executed_.load(); }

 protected:
  void RunCycle() override;
  virtual void DoReadException(const Exception& e);

 private:
  // Keeps the endpoint alive while the thread runs, even after its component is gone.
  std::shared_ptr<TqelIdUDPClient> client_;
  std::atomic<bool> executed_{false};
  std::atomic<bool> readSocket_{false};
  TqelBytes buffer_;  // receives into; this thread only
};

// The client endpoint: the platform socket plus the read thread, a lock and the read buffer.
// Its events run on the read thread.
class TqelIdUDPClient : public SocketHandle, public std::enable_shared_from_this<TqelIdUDPClient> {
 public:
  using ReadEvent = void(TObject* Sender, const TqelBytes& Bytes, const std::string& PeerIP,
                         std::uint16_t PeerPort);
  ~TqelIdUDPClient() override;

  // Run on the read thread at the start of every cycle.
  Event<void(TObject* Sender)> OnThread;
  // Asked on the read thread after OnThread: milliseconds until the owner needs the read thread
  // again (its next OnThread), -1 for no limit. Without a handler the thread waits for a
  // datagram or a wake-up only.
  Event<int()> OnWaitTime;
  Event<ReadEvent> OnRead;
  Event<void(const Exception& E)> OnReadException;

  UdpClientEndpoint& Endpoint() { return endpoint_; }
  // Any thread: makes the read thread start a new cycle at once (OnThread, then a new wait), for
  // an owner whose OnWaitTime answer has changed. A wake while it runs a cycle is kept.
  void WakeReadThread() { endpoint_.Wake(); }
  // Creates the read thread on first access.
  TqelUDPReadThread* UDPRead();
  TqelUDPMode UDPMode() const { return udpMode_.load(); }
  void SetUDPMode(TqelUDPMode value) {
    udpMode_ = value;
    WakeReadThread();
  }
  // Ends the read thread: waits for it, or, when that is impossible (called on the thread
  // itself), lets it end on its own after the current cycle.
  void ReleaseReadThread();

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
  virtual void DoEnterCS() { cs_.Acquire(); }
  virtual void DoLeaveCS() { cs_.Release(); }

  // The proxy the endpoint sends through (svNoSocks: none); the endpoint opens its association.
  SocksInfo TransparentProxy() const;
  void SetTransparentProxy(const SocksInfo& value);

  virtual void DoThread();
  virtual int DoWaitTime();
  virtual void DoReadException(const Exception& e);

  // SocketHandle: the endpoint's own socket (allocated on first use).
  std::string PeerIP() const override { return {}; }
  std::uint16_t PeerPort() const override { return 0; }
  std::string LocalIP() const override;
  std::uint16_t LocalPort() const override;
  TIdIPVersion IPVersion() const override;
  void CloseSocket() override;

 protected:
  virtual void DoRead(const std::string& peerIP, std::uint16_t peerPort);

 private:
  friend class TqelUDPReadThread;
  UdpClientEndpoint endpoint_;
  TqelCriticalSection cs_;
  std::mutex threadMutex_;  // guards readThread_
  std::unique_ptr<TqelUDPReadThread> readThread_;
  std::atomic<TqelUDPMode> udpMode_{udpmDefault};
  TqelBytes readBuffer_;  // the datagram DoRead reports; under cs_
  int readBufferSize_ = 0;
};

class TqelUDPCLient_Base;

// The client's socket object: sends through the endpoint. While it is linked to the client's
// DTLS engine its public writes go through the engine and raise their errors to the caller.
class TqelUDPSocketClient : public TqelUDPSocket_Indy {
 public:
  // Drops the engine's session for this object's IP and Port; false without an engine link.
  bool ClearDTLS() override;
  void Assign(const TqelUDPSocket* aSource) override;
  std::unique_ptr<TqelUDPSocket> CreateSame() const override {
    return std::make_unique<TqelUDPSocketClient>();
  }
  void SetClient(std::shared_ptr<TqelIdUDPClient> aClient);
  // The engine link (FDTLS); null: the plain path.
  void SetDTLS(std::shared_ptr<TqelDTLS_Component> aDTLS);
  std::shared_ptr<TqelDTLS_Component> DTLSLink() const;

  void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const std::string& aValue) override;
  void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aValue) override;
  // Without an address: to the client's Host:Port.
  void WriteData(const std::string& aValue) override;
  void WriteData(const TqelBytes& aValue) override;

 protected:
  void DoWriteData(const std::string& aIPAddress, std::uint16_t aPort, const std::string& aValue) override;
  void DoWriteData(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aValue) override;
  void DoWriteData(const std::string& aValue) override;
  void DoWriteData(const TqelBytes& aValue) override;

 private:
  friend class TqelUDPCLient_Base;  // sends the engine's records with DoWriteData
  std::shared_ptr<TqelIdUDPClient> Client() const;
  void WriteToHost(TqelDTLS_Component& engine, const TqelBytes& aValue);
  void WriteToPeer(TqelDTLS_Component& engine, const std::string& aHost, std::uint16_t aPort,
                   const TqelBytes& aValue);
  // Runs one send under the object's lock; a failure goes to OnException.
  template <class Send>
  void SendGuarded(Send&& send);

  mutable std::mutex clientMutex_;  // guards client_ and dtls_
  std::shared_ptr<TqelIdUDPClient> client_;
  std::shared_ptr<TqelDTLS_Component> dtls_;
};

class TqelUDPCLient_Base : public TqelUDPComponent {
 public:
  TqelUDPCLient_Base();
  ~TqelUDPCLient_Base() override;

  std::string Host();
  void SetHost(const std::string& value);
  int Port();
  void SetPort(int value);
  TIdIPVersion IPVersion();
  void SetIPVersion(TIdIPVersion value);

  // Copies of the option records; the setters copy with Assign.
  TqelUDPLogFile LogFile() const;
  void SetLogFile(const TqelUDPLogFile& value);
  TqelUDPProxy_Options Proxy() const;
  void SetProxy(const TqelUDPProxy_Options& value);
  TqelUDPHeartBeat_Options HeartBeat() const;
  TqelUDPDTLSClient_Options DTLSOptions() const;
  // Copies with Assign; ConnectTimeout only from client options.
  void SetDTLSOptions(const TqelUDPDTLS_Options& value);

  bool DTLS() const { return dtls_.load(); }
  void SetDTLS(bool value);
  bool UseNagle() const { return useNagle_.load(); }
  void SetUseNagle(bool value) { useNagle_ = value; }
  TqelUDPMode UDPMode() const { return udpMode_.load(); }
  void SetUDPMode(TqelUDPMode value) {
    udpMode_ = value;
    GetUDPClient()->SetUDPMode(value);
  }

  void WriteData(const std::string& aValue);
  void WriteData(const TqelBytes& aValue);
  void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const std::string& aValue);
  void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aValue);

  void AddCommand(TqelUDPCommands aCommand);
  void AddBytes(const TqelBytes& aBytes);
  // Frees the DTLS engine with every session; the next DTLS use makes a new one.
  void ClearDTLS();
  virtual void StopReading();
  // Any thread: the read thread runs OnClientThread and asks OnClientWaitTime again at once.
  void WakeReadThread();

  // The component's one socket object, with the settings of the last change.
  virtual TqelUDPSocketClient* GetUDPSocket();

  // Retransmission. The client creates no scheduler: the application hands one over with
  // SetRetransmissions; the client then owns it, answers its events with the three reactions
  // below and frees it first thing when destroyed (or when another one is handed over).
  // Retransmissions() is null until then. OnRetransmissionTimeout runs on the scheduler's thread.
  TqelUDPRetransmissionClient_Options RetransmissionOptions() const;
  void SetRetransmissionOptions(const TqelUDPRetransmissionClient_Options& value);
  TqelUDPRetransmissions* Retransmissions();
  void SetRetransmissions(std::unique_ptr<TqelUDPRetransmissions> value);
  Event<TqelUDPRetransmissionTimeoutEvent> OnRetransmissionTimeout;

 protected:
  virtual void OnRetransmissionRetryEvent(TObject* Sender, const TqelBytes& Bytes,
                                          const std::string& aIPAddress, std::uint16_t aPort);
  virtual void OnRetransmissionTimeoutEvent(TObject* Sender, const TqelBytes& aBytes,
                                            const std::string& aIPAddress, std::uint16_t aPort);
  virtual void OnRetransmissionExceptionEvent(TObject* Sender, const Exception& E);

 private:
  void ReleaseRetransmissions();
  void ReleaseHeartBeat();
  TqelUDPRetransmissionClient_Options retransmissionOptions_;  // guarded by optionsMutex_
  std::mutex retransmissionsMutex_;  // guards retransmissions_
  std::unique_ptr<TqelUDPRetransmissions> retransmissions_;

 protected:
  virtual void OnClientRead(TObject* Sender, const TqelBytes& Bytes, const std::string& PeerIP,
                            std::uint16_t PeerPort);
  virtual void OnClientReadException(const Exception& e);
  virtual void OnClientThread(TObject* Sender);
  // Runs the DTLS engine's timers on the read thread, which owns the client's handshakes.
  void RunDTLSTimers();
  // Milliseconds the read thread may wait for a datagram before it must run OnClientThread
  // again: until the DTLS engine's next timer; -1: no limit. Asked on the read thread.
  virtual int OnClientWaitTime();
  virtual void DoReadBytes(const TqelBytes& Bytes);
  virtual void DoCommand(TqelUDPCommands) {}
  virtual void ProcessCommands();
  virtual void OnSocketException(TObject* Socket, const Exception& e);
  // The DTLS engine's events: plaintext in, records out, the peer's certificate.
  void OnDTLSHandlerRead(TObject* Sender, const std::string& aIPAddress, std::uint16_t aPort,
                         const TqelBytes& aBytes, const void* aContext) override;
  void OnDTLSHandlerWrite(TObject* Sender, const std::string& aIPAddress, std::uint16_t aPort,
                          const TqelBytes& aBytes, const void* aContext) override;
  // Marks the component as destroying and ends its read thread and timers; idempotent.
  void ShutDown();

  // Heartbeat: a timer with empty ticks; nothing in the component starts it.
  void SetHeartBeat(const TqelUDPHeartBeat_Options& value);
  virtual void OnHeartBeatTimer(TObject* Sender);
  virtual void OnHeartBeatTimerException(TObject* Sender, const Exception& E);
  virtual void StartHeartBeat();
  virtual void StopHeartBeat();

 private:
  std::shared_ptr<TqelIdUDPClient> GetUDPClient();
  SocksInfo GetProxySocks();
  // A destination the network reports unreachable loses its DTLS session.
  void DropUnreachableSession(const Exception& e);
  // The traffic log object for the current options, or null when logging is off.
  TqelIdLogFileBase* GetIdLogFile();
  TqelQueueCommands& GetCommands();
  // The engine (made on first need) after the options were copied into it.
  std::shared_ptr<TqelDTLS_Component> GetDTLSHandler();

  // Serialises GetUDPClient/GetUDPSocket between the read thread and callers.
  std::recursive_mutex componentMutex_;
  std::shared_ptr<TqelIdUDPClient> udpClient_;
  bool readingStarted_ = false;  // guarded by componentMutex_
  std::unique_ptr<TqelUDPSocketClient> udpSocket_;
  // Set by every change the socket object, the endpoint's proxy or the engine must take on;
  // cleared by whoever passes it on.
  std::atomic<bool> socketSettingsChanged_{true};
  std::atomic<bool> dtlsOptionsChanged_{true};
  std::unique_ptr<TqelIdLogFileClient> idLogFile_;  // guarded by componentMutex_
  mutable std::mutex optionsMutex_;  // guards the option records
  TqelUDPProxy_Options proxy_;
  TqelUDPLogFile logFile_;
  TqelUDPHeartBeat_Options heartBeat_;
  std::mutex heartBeatMutex_;  // guards heartBeatTimer_
  std::unique_ptr<TqelTimer> heartBeatTimer_;
  TqelUDPDTLSClient_Options dtlsOptions_;
  // Callers take their own reference for each use, so ClearDTLS cannot free it under them.
  std::mutex dtlsMutex_;  // guards FDTLSHandler
  std::shared_ptr<TqelDTLS_Component> FDTLSHandler;
  std::mutex commandsMutex_;  // guards creation of commands_
  std::unique_ptr<TqelQueueCommands> commands_;
  std::atomic<bool> dtls_{false};
  std::atomic<bool> useNagle_{false};
  std::atomic<TqelUDPMode> udpMode_{udpmDefault};
  std::atomic<bool> readingThread_{false};
  // When the engine's timers are due next (tick count; kNoTimer: none), and whether the engine
  // armed a timer since they last ran.
  static constexpr std::uint64_t kNoTimer = UINT64_MAX;
  std::atomic<std::uint64_t> dtlsDueTick_{kNoTimer};
  std::atomic<bool> dtlsTimersChanged_{false};
  // Cleared by the destructor; the read thread checks its own copy after each callback, since
  // a handler may destroy the component under it.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace qel
