// The UDP server component: listens on one or more bindings, hands every datagram to OnUDPRead
// with a fresh socket object for its sender, and sends through a chosen binding.
//
// The component's members live in four sources by job: qelUDP_Server.cpp (properties, Active,
// receiving and writing), qelUDP_ServerDTLS.cpp (the DTLS engine and its timer thread),
// qelUDP_ServerWatchDog.cpp (heartbeat, watchdog and its probe); its lock and gate are in
// qelUDP_ServerLock, its start/stop threads in qelUDP_ServerThread, the socket objects it hands
// to handlers in qelUDP_ServerSocket.
//
// Properties, Active, Start/Stop/ReStart, WriteData and the binding calls may be used from any
// thread. OnUDPRead/OnUDPException run on the binding's listener thread (neNoSync) or on the main
// thread (queued modes); OnStartup/OnShutdown run on the thread that changed Active. A read
// handler may reply, stop the server or destroy it. The watchdog tick and OnBeforeWatchDog run on
// the watchdog timer's thread (neNoSync) or on the main thread; a tick may destroy the server.
// With DTLS on, OnDTLSVerifyPeer runs on the listener thread that runs the handshake step, and
// so does OnDTLSPSKLookup. A
// write to a peer whose handshake runs waits for it (up to the engine's connect timeout) holding
// no lock; a write to a peer with no DTLS session fails at once, since a server cannot start a
// handshake. Writes of different threads take no lock in common: the component lock's writers'
// side lets them go on together.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Multicast.h"
#include "SocketBinding.h"
#include "qelExport.h"
#include "qelSocket_Classes_Indy.h"
#include "qelUDP_Classes_Indy.h"
#include "qelUDP_ServerSocket.h"
#include "qelUDP_ServerThread.h"

namespace qel {

class DeadlineThread;
class TqelIdUDPServer;

class TqelDTLS_Component;
class TqelDTLS_TicketKeys;
class TqelTimer;

using TIdSocketHandle = SocketBinding;
using TIdSocketHandles = SocketBindings;
using TNotifyEventSlot = Event<void(TObject* Sender)>;
using TqelUDPOnBeforeWatchDogEvent = void(TObject* Sender, bool& Handled);
/// A DTLS server's look-up of the pre-shared key of identity aIdentity, which the peer at
/// aIPAddress:aPort sent: fill aKey and return true, or return false for an unknown identity.
using TqelUDPDTLSPSKLookupEvent = bool(TObject* Sender, const std::string& aIPAddress, std::uint16_t aPort,
                                       const std::string& aIdentity, TqelDTLS_Secret& aKey);

/// The watchdog's monitor: a probe the server must answer within TimeOut seconds.
class QEL_EXPORT TqelUDPWatchDogMonitorServer_Options : public TPersistent {
 public:
  /// Send the probe.
  bool Enabled = false;
  int TimeOut = 10;  ///< seconds
  void Assign(const TPersistent& source) override;
};

/// The server's watchdog settings. Assign copies Enabled, Interval and Attempts, not Monitor.
class QEL_EXPORT TqelUDPWatchDogServer_Options : public TqelUDPWatchDog_Options {
 public:
  /// The monitor settings.
  TqelUDPWatchDogMonitorServer_Options Monitor;
  /// Copies the monitor settings.
  void SetMonitor(const TqelUDPWatchDogMonitorServer_Options& value) { Monitor.Assign(value); }
};

/// The UDP server component: bindings with listener threads, replies through the socket object of
/// each datagram, optional DTLS, groups and a watchdog. Properties, Active, Start/Stop/ReStart,
/// WriteData and the binding calls may be used from any thread; handlers run as NotifyEvents says.
/// The destructor stops the listeners and waits for them.
class QEL_EXPORT TqelUDPServer_Base : public TqelUDPComponent {
 public:
  TqelUDPServer_Base();
  ~TqelUDPServer_Base() override;

  /// Synchronous on the caller's thread. True twice changes nothing; false always raises
  /// OnShutdown. Failures go to OnUDPException with no socket object.
  virtual bool Active();
  /// Opens the bindings and starts their listeners (true) or stops and closes them (false).
  virtual void SetActive(bool value);
  /// Change Active on a TUDPServerThread and return at once.
  void Start();
  /// As Start, to deactivate.
  void Stop();
  /// As Start, to deactivate and activate again.
  void ReStart();

  /// The address bound when there are no bindings; empty: the wildcard addresses.
  std::string Host() const;
  /// Sets Host(); takes effect at the next activation.
  void SetHost(const std::string& value);
  /// The port bound when there are no bindings; 0: one the system picks.
  int Port() const { return FPort.load(); }
  /// Raises EConvertError ("'70000' is not a valid port number (0 to 65535)") for a value
  /// outside 0 to 65535, keeping the port it had.
  void SetPort(int value);
  /// The IP version of the default binding.
  TIdIPVersion IPVersion() const { return FIPVersion.load(); }
  /// Sets IPVersion().
  void SetIPVersion(TIdIPVersion value) { FIPVersion = value; }
  /// True when the server speaks DTLS.
  bool DTLS() const { return FDTLS.load(); }
  /// Sets DTLS(); takes effect at the next activation.
  void SetDTLS(bool value) { FDTLS = value; }
  /// Listener threads per binding, each reading a socket of its own on the binding's address and
  /// port (SO_REUSEPORT; port 0: one port chosen for all). Default 1; at least 1; takes effect
  /// at the next activation (and for bindings AddBinding opens). With more than one, neNoSync
  /// handlers of one binding run on several threads at once; a peer's DTLS session is found
  /// whichever listener its datagram reaches.
  int ListenersPerBinding() const { return FListenersPerBinding.load(); }
  /// Sets ListenersPerBinding (any thread); values below 1 count as 1.
  void SetListenersPerBinding(int value) { FListenersPerBinding = value < 1 ? 1 : value; }
  /// The receive buffer asked for every listener's socket, in bytes (see
  /// UdpServerEndpoint::ReceiveBufferSize; 0: the system's default). Default 4 MiB; takes
  /// effect at the next activation. What the system granted: Bindings().Items(i)->ReceiveBufferSize().
  int ReceiveBufferSize() const { return FReceiveBufferSize.load(); }
  /// Sets ReceiveBufferSize (any thread); values below 0 count as 0.
  void SetReceiveBufferSize(int value) { FReceiveBufferSize = value < 0 ? 0 : value; }
  /// Stored only.
  bool UseNagle() const { return FUseNagle.load(); }
  /// Sets UseNagle().
  void SetUseNagle(bool value) { FUseNagle = value; }
  /// Stored only.
  int ConnectTimeout() const { return FConnectTimeout.load(); }
  /// Sets ConnectTimeout().
  void SetConnectTimeout(int value) { FConnectTimeout = value; }
  /// Stored only.
  int ReadTimeout() const { return FReadTimeout.load(); }
  /// Sets ReadTimeout().
  void SetReadTimeout(int value) { FReadTimeout = value; }
  /// Stored only.
  int WriteTimeout() const { return FWriteTimeout.load(); }
  /// Sets WriteTimeout().
  void SetWriteTimeout(int value) { FWriteTimeout = value; }

  /// Copies of the option records; the setters copy with Assign.
  TqelUDPLogFile LogFile() const;
  /// Sets the traffic log options.
  void SetLogFile(const TqelUDPLogFile& value);
  /// The watchdog options.
  TqelUDPWatchDogServer_Options WatchDog() const;
  /// Copies Enabled, Interval and Attempts; the monitor settings are written with SetWatchDogMonitor.
  virtual void SetWatchDog(const TqelUDPWatchDogServer_Options& value);
  /// Sets the monitor settings.
  void SetWatchDogMonitor(const TqelUDPWatchDogMonitorServer_Options& value);
  /// Read only: a descendant changes them with SetHeartBeat and drives the timer itself.
  TqelUDPHeartBeat_Options HeartBeat() const;
  /// The DTLS options.
  TqelUDPDTLS_Options DTLSOptions() const;
  /// Sets the DTLS options (Assign); take effect at the next activation.
  virtual void SetDTLSOptions(const TqelUDPDTLS_Options& value);

  /// The endpoint's bindings (creating the endpoint). Change them directly only while inactive.
  TIdSocketHandles& Bindings();
  /// Replaces the bindings with copies of value's configuration.
  void SetBindings(const TIdSocketHandles& value);
  /// Adds a binding (opened at once while active) or returns the one at that address.
  SocketBindingPtr AddBinding(const std::string& aIPAddress, int aPort, const std::string& aName);
  /// Closes and removes the binding at that address; false when there is none.
  bool RemoveBinding(const std::string& aIPAddress, int aPort);
  /// The binding at that address, or null.
  SocketBindingPtr GetBinding(const std::string& aIPAddress, int aPort);
  /// Group membership (see UdpServerEndpoint::JoinGroup): kept across Stop and Start, joined on
  /// every binding of the group's family; a wildcard binding is needed to receive the group.
  /// Replies to a group's datagram go to its sender alone, like any other. Refused with DTLS on.
  void JoinGroup(const std::string& Group, const std::string& Interface = "");
  /// False when the server was no member of that group on that interface.
  bool LeaveGroup(const std::string& Group, const std::string& Interface = "");
  /// The groups joined.
  std::vector<GroupMembership> Groups();
  /// Bindings share their address and port with other sockets that ask for it too (SO_REUSEADDR):
  /// several servers, in one process or more, on one group and port. Takes effect at activation.
  bool ReuseSocket();
  /// Sets ReuseSocket().
  void SetReuseSocket(bool value);
  /// SO_BROADCAST: without it a write to a broadcast address fails, and says it needs this.
  bool Broadcast();
  /// Sets Broadcast().
  void SetBroadcast(bool value);

  /// Frees the DTLS engine with every session.
  void ClearDTLS();
  /// Deletes the DTLS session of one peer; false when there is none.
  bool ClearDTLSSession(const std::string& aIPAddress, std::uint16_t aPort);
  /// As ClearDTLSSession(ip, port), by binary address.
  bool ClearDTLSSession(const SocketAddress& aPeer);
  /// The DTLS engine's sessions, and those among them still in their handshake (0 without one).
  std::size_t DTLSSessionCount();
  /// Sessions still in their handshake.
  std::size_t DTLSPendingHandshakeCount();

  /// One datagram to aIP:aPort. Without a source, or with one that names no binding, it leaves
  /// from the first binding. Errors reach the caller; an inactive server refuses to write.
  void WriteData(const std::string& aIP, std::uint16_t aPort, const std::string& aValue);
  /// As WriteData(aIP, aPort, text), bytes.
  void WriteData(const std::string& aIP, std::uint16_t aPort, const TqelBytes& aBytes);
  /// As WriteData(aIP, aPort, ...), from the binding at aSourceIP:aSourcePort.
  void WriteData(const std::string& aSourceIP, std::uint16_t aSourcePort, const std::string& aIP,
                 std::uint16_t aPort, const std::string& aValue);
  /// As WriteData(aIP, aPort, ...), from the binding at aSourceIP:aSourcePort.
  void WriteData(const std::string& aSourceIP, std::uint16_t aSourcePort, const std::string& aIP,
                 std::uint16_t aPort, const TqelBytes& aBytes);
  /// As WriteData without a source, to a peer known by its address. aReplies: the held replies
  /// of the listener whose read handler writes (see SendBatch), or null.
  void WriteToPeer(const SocketAddress& aPeer, const TqelBytes& aBytes, SendBatch* aReplies = nullptr);

  /// The server became active.
  TNotifyEventSlot OnStartup;
  /// The server became inactive.
  TNotifyEventSlot OnShutdown;
  /// Before the watchdog acts; set Handled to keep it from acting.
  Event<TqelUDPOnBeforeWatchDogEvent> OnBeforeWatchDog;
  /// With DTLS: the keys of PSK identities that DTLSOptions().PSKFile lacks. Assigned before
  /// the server starts, it makes the server speak PSK (no certificate needed). Runs on the
  /// listener thread that runs the handshake step, inside it: answer quickly, from memory. The
  /// identity is the peer's choice: treat it as untrusted text. A handler that throws refuses it.
  Event<TqelUDPDTLSPSKLookupEvent> OnDTLSPSKLookup;

  /// The component lock: writes and start/stop threads take it. While a deactivation is in
  /// progress, a write that would have to wait for it fails instead.
  void DoEnterCS() override;
  void DoLeaveCS() override;

 protected:
  /// Marks the component destroying, waits for (or disowns) its start/stop threads and
  /// deactivates it, raising OnShutdown; runs once. Call it first in the destructor of every
  /// class that overrides a virtual these threads or the listeners call: the base destructor
  /// runs only after the derived part is gone, too late to stop them.
  void ShutdownForDestruction();
  void Loaded() override;
  /// The traffic log object for the current options, or null when logging is off.
  TqelIdLogFileBase* GetIdLogFile();
  /// The socket object for a datagram from aPeer (aPeerIP: its text) received on aBinding. A
  /// failure is reported with the (possibly incomplete) object, which is still returned.
  virtual std::unique_ptr<TqelUDPSocketServer> CreateUDPSocket(SocketBinding& aBinding,
                                                                const SocketAddress& aPeer,
                                                                const std::string& aPeerIP);
  /// Endpoint callbacks, on the binding's listener thread. aReplies: the listener's held replies,
  /// handed on to the socket object, so the handler's replies leave with them.
  virtual void OnServerUDPRead(SocketBinding& aBinding, const SocketAddress& aFrom, const TqelBytes& aData,
                               SendBatch* aReplies = nullptr);
  /// A listener's failure; goes to OnUDPException.
  virtual void OnServerUDPException(SocketBinding& aBinding, const Exception& aError);
  /// A reply that a handler on the listener wrote, held for the receive batch, failed to leave.
  virtual void OnServerSendException(SocketBinding& aBinding, const SocketAddress& aTo, const Exception& aError);
  /// A socket object's failure; goes to OnUDPException.
  virtual void OnSocketException(TObject* Sender, const Exception& E);
  /// The send of WriteData.
  virtual void DoWriteData(const std::string& aIP, std::uint16_t aPort, std::uint16_t aSourcePort,
                           const std::string& aSourceIP, const TqelBytes& aBytes);
  /// Sends one datagram through aBinding.
  virtual void DoWriteBuffer(SocketBinding* aBinding, const std::string& aIP, const TqelBytes& aBytes,
                             std::uint16_t aPort);
  /// Raises OnStartup.
  virtual void DoStartup();
  /// Raises OnShutdown.
  virtual void DoShutdown();
  /// The server's endpoint, made on first use.
  TqelIdUDPServer& GetUDPServer();
  /// The DTLS engine's events, on the thread that called into the engine (or the DTLS timer's):
  /// plaintext in, records out through the binding the route names. A binding gone since (removed,
  /// or the server stopped) sends nothing.
  void OnDTLSHandlerRead(TObject* Sender, const SocketAddress& aPeer, const TqelBytes& aBytes,
                         const TqelDTLSRoute& aRoute) override;
  void OnDTLSHandlerWrite(TObject* Sender, const SocketAddress& aPeer, const TqelBytes& aBytes,
                          const TqelDTLSRoute& aRoute) override;
  /// A peer's handshake failed (its certificate refused, its alert): OnUDPException hears why,
  /// with a socket object for that peer.
  void OnDTLSHandshakeFailed(const SocketAddress& aPeer, const Exception& aReason, const TqelDTLSRoute& aRoute);

  /// Heartbeat: a timer with empty ticks; nothing in the component starts it.
  void SetHeartBeat(const TqelUDPHeartBeat_Options& value);
  /// A heartbeat tick; nothing is sent.
  virtual void OnHeartBeatTimer(TObject* Sender);
  /// What a tick raised; goes to OnUDPException.
  virtual void OnHeartBeatTimerException(TObject* Sender, const Exception& E);
  /// Starts the heartbeat timer.
  virtual void StartHeartBeat();
  /// Stops it.
  virtual void StopHeartBeat();

  /// Watchdog: restarts a stopped server and, with the monitor, one that stops answering its own
  /// probe (a datagram carrying the monitor token, sent from a temporary socket on this host).
  virtual void StartWatchDog();
  /// Stops the watchdog.
  virtual void StopWatchDog();
  /// Sends the monitor's probe.
  virtual void DoWatchDogMonitor();
  /// True for the monitor's probe; such a datagram is consumed. Only a probe that comes back from
  /// the socket it was sent from answers the monitor; any other copy of the token is dropped.
  virtual bool IsWatchDogMonitorMessage(const SocketAddress& aFrom, const TqelBytes& Bytes);
  /// A watchdog tick.
  virtual void OnWatchDogTimer(TObject* Sender);
  /// What a tick raised; goes to OnUDPException.
  virtual void OnWatchDogTimerException(TObject* Sender, const Exception& E);
  /// For descendants and tests: the current token ("" while inactive) and whether a probe is
  /// unanswered.
  std::string WatchDogMonitorSecret() const;
  /// True while a probe is unanswered.
  bool WatchDogMonitorWaiting() const { return FWatchDogMonitorWaiting.load(); }

 private:
  friend class TUDPServerThread;
  void Activate();
  void Deactivate();
  /// A timer whose ticks enter the component through the gate, so destruction waits for them.
  std::unique_ptr<TqelTimer> MakeTimer(const char* aName, void (TqelUDPServer_Base::*aOnTimer)(TObject*),
                                       void (TqelUDPServer_Base::*aOnException)(TObject*, const Exception&));
  void ReleaseTimers();
  bool IsProbeSender(const std::string& aIP, std::uint16_t aPort);
  /// The binding a write leaves through (caller holds the write lock); throws while inactive.
  SocketBindingPtr WritingBinding(const std::string& aSourceIP, std::uint16_t aSourcePort,
                                  TIdIPVersion aPeerVersion);
  /// The engine (made on first need) after the options were copied into it.
  std::shared_ptr<TqelDTLS_Component> GetDTLSHandler();
  /// The same for the per-datagram path: a listener thread keeps its own reference, taken again
  /// only when the engine or its options change, so a datagram takes no lock (and no reference
  /// count) that listeners share. Valid while the returned object lives.
  class DTLSEngineRef {
   public:
    DTLSEngineRef() = default;
    DTLSEngineRef(DTLSEngineRef&& other) noexcept
        : engine_(other.engine_), owned_(std::move(other.owned_)), cached_(std::exchange(other.cached_, false)) {}
    DTLSEngineRef& operator=(DTLSEngineRef&&) = delete;
    ~DTLSEngineRef();
    TqelDTLS_Component* operator->() const { return engine_; }

   private:
    friend class TqelUDPServer_Base;
    TqelDTLS_Component* engine_ = nullptr;
    std::shared_ptr<TqelDTLS_Component> owned_;  ///< off the listener threads
    bool cached_ = false;                        ///< counted in the thread's reference
  };
  DTLSEngineRef DTLSEngine();
  std::shared_ptr<TqelDTLS_Component> DTLSHandlerLocked();  ///< caller holds optionsMutex_
  /// The engine's timers (handshake resends, stalled and idle sessions) run on their own thread
  /// while the server is active with DTLS.
  void StartDTLSTimer(std::shared_ptr<TqelDTLS_Component> engine);
  void StopDTLSTimer();
  void WakeDTLSTimer();

  /// The private state, defined next to the sources, so it changes without changing this class.
  struct Private;
  const std::unique_ptr<Private> d_;
  std::atomic<bool> FWatchDogMonitorWaiting{false};
  std::atomic<int> FPort{80};
  std::atomic<bool> FDTLS{false};
  std::atomic<int> FListenersPerBinding{1};
  std::atomic<int> FReceiveBufferSize{0};  ///< set to the endpoint's default by the constructor
  std::atomic<bool> FUseNagle{false};
  std::atomic<TIdIPVersion> FIPVersion{Id_IPv4};
  std::atomic<int> FConnectTimeout{0};
  std::atomic<int> FReadTimeout{-1};
  std::atomic<int> FWriteTimeout{0};
};

}  // namespace qel

