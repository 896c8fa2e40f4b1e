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

#include "SocksInfo.h"
#include "qelExport.h"
#include "qelSocket_Classes_Indy.h"
#include "qelUDP_ClientCommands.h"
#include "qelUDP_ClientSocket.h"
#include "qelUDP_DTLSClient_Options.h"
#include "qelUDP_Retransmission.h"

namespace qel {

class TqelDTLS_Component;
class TqelIdUDPClient;
class TqelDTLS_SessionCache;

/// The client component. It owns the endpoint (shared with its read thread), the socket object, the
/// DTLS engine (shared with any thread still inside it), the heartbeat timer, the retransmission
/// scheduler handed over, the command queue and the traffic log object. A handler may destroy it
/// on the read thread or a timer thread: destruction then never joins that thread but leaves it to
/// end on its own, and the thread checks its copy of alive_ after every callback before it touches
/// the component again.
///
/// Members live in one file per job: qelUDP_Client.cpp (construction, destruction, properties, the
/// read path, the write entry points), qelUDP_ClientDTLS.cpp (the DTLS engine glue),
/// qelUDP_ClientTimers.cpp (heartbeat and retransmission), qelUDP_ClientCommands.cpp (the command
/// queue).
class QEL_EXPORT TqelUDPCLient_Base : public TqelUDPComponent {
 public:
  TqelUDPCLient_Base();
  ~TqelUDPCLient_Base() override;

  /// The peer written to by default: a host name or address.
  std::string Host();
  /// Sets Host(); resolved at each use.
  void SetHost(const std::string& value);
  /// The peer's port.
  int Port();
  /// Raises EConvertError ("'70000' is not a valid port number (0 to 65535)") for a value
  /// outside 0 to 65535, keeping the port it had.
  void SetPort(int value);
  /// The version of the socket made first, and of a host name's address when the name has
  /// addresses of both versions. An address literal, or a name of one version only, goes out
  /// in its own version whatever this says.
  TIdIPVersion IPVersion();
  /// Sets IPVersion().
  void SetIPVersion(TIdIPVersion value);

  /// Copies of the option records; the setters copy with Assign.
  TqelUDPLogFile LogFile() const;
  /// Sets the traffic log options (a copy).
  void SetLogFile(const TqelUDPLogFile& value);
  /// The proxy options.
  TqelUDPProxy_Options Proxy() const;
  /// A Port outside 0 to 65535 raises EConvertError and changes nothing.
  void SetProxy(const TqelUDPProxy_Options& value);
  /// The heartbeat options.
  TqelUDPHeartBeat_Options HeartBeat() const;
  /// The DTLS options.
  TqelUDPDTLSClient_Options DTLSOptions() const;
  /// Copies with Assign; ConnectTimeout only from client options.
  void SetDTLSOptions(const TqelUDPDTLS_Options& value);

  /// Sending to groups (see UdpClientEndpoint): hop limit (default 1), loopback to this host's
  /// members (default on), the interface group datagrams leave by ("" = the system's choice).
  /// Replies from every member reach OnUDPRead, each with its own address.
  int MulticastHops();
  /// Sets MulticastHops() (0 to 255; raises Errc::BadOption beyond).
  void SetMulticastHops(int value);
  /// Whether group datagrams loop back to members on this host.
  bool MulticastLoopback();
  /// Sets MulticastLoopback().
  void SetMulticastLoopback(bool value);
  /// The interface group datagrams leave by.
  std::string MulticastInterface();
  /// Sets MulticastInterface() (a name or an address).
  void SetMulticastInterface(const std::string& value);
  /// SO_BROADCAST: without it a write to a broadcast address fails, and says it needs this.
  bool Broadcast();
  /// Sets Broadcast().
  void SetBroadcast(bool value);
  /// Whether a zero-length datagram reaches OnUDPRead (with empty bytes). Off by default, when
  /// an empty datagram is dropped unreported. Any thread; applies from the next receive on.
  bool ReportEmptyDatagrams();
  /// Sets ReportEmptyDatagrams().
  void SetReportEmptyDatagrams(bool value);

  /// True when writes and reads go through DTLS.
  bool DTLS() const { return dtls_.load(); }
  /// Turns DTLS on or off; takes effect at the next write.
  void SetDTLS(bool value);
  /// Stored only (UDP has no Nagle).
  bool UseNagle() const { return useNagle_.load(); }
  /// Sets UseNagle().
  void SetUseNagle(bool value) { useNagle_ = value; }
  /// udpmCommands: writes are queued for the read thread.
  TqelUDPMode UDPMode() const { return udpMode_.load(); }
  /// Sets UDPMode().
  void SetUDPMode(TqelUDPMode value);

  /// Sends text to Host:Port. Plain: a failure goes to OnUDPException; DTLS: raises (time-out,
  /// refused certificate, message too long, ...), after waiting up to ConnectTimeout for the handshake.
  void WriteData(const std::string& aValue);
  /// Sends bytes to Host:Port; failures as WriteData(text).
  void WriteData(const TqelBytes& aValue);
  /// Sends text to aIPAddress:aPort; failures as WriteData(text).
  void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const std::string& aValue);
  /// Sends bytes to aIPAddress:aPort; failures as WriteData(text).
  void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aValue);

  /// Queues a command for the read thread (udpmCommands).
  void AddCommand(TqelUDPCommands aCommand);
  /// Queues bytes for the read thread to write (udpmCommands).
  void AddBytes(const TqelBytes& aBytes);
  /// Frees the DTLS engine with every session; the next DTLS use makes a new one.
  void ClearDTLS();
  /// Ends the read thread; it starts again with the next write.
  virtual void StopReading();
  /// Any thread: the read thread runs OnClientThread and asks OnClientWaitTime again at once.
  void WakeReadThread();

  /// The component's one socket object, with the settings of the last change.
  virtual TqelUDPSocketClient* GetUDPSocket();

  /// Retransmission. The client creates no scheduler: the application hands one over with
  /// SetRetransmissions; the client then owns it, answers its events with the three reactions
  /// below and frees it first thing when destroyed (or when another one is handed over).
  /// Retransmissions() is null until then. OnRetransmissionTimeout runs on the scheduler's thread.
  TqelUDPRetransmissionClient_Options RetransmissionOptions() const;
  /// Sets the retransmission options (a copy).
  void SetRetransmissionOptions(const TqelUDPRetransmissionClient_Options& value);
  /// The scheduler handed over, or null; owned by the client.
  TqelUDPRetransmissions* Retransmissions();
  /// Hands a scheduler over; the previous one is freed.
  void SetRetransmissions(std::unique_ptr<TqelUDPRetransmissions> value);
  /// A datagram ran out of retries; on the scheduler's thread.
  Event<TqelUDPRetransmissionTimeoutEvent> OnRetransmissionTimeout;

 protected:
  /// Resends a datagram for the scheduler.
  virtual void OnRetransmissionRetryEvent(TObject* Sender, const TqelBytes& Bytes,
                                          const std::string& aIPAddress, std::uint16_t aPort);
  /// Raises OnRetransmissionTimeout.
  virtual void OnRetransmissionTimeoutEvent(TObject* Sender, const TqelBytes& aBytes,
                                            const std::string& aIPAddress, std::uint16_t aPort);
  /// Reports what a scan raised to OnUDPException.
  virtual void OnRetransmissionExceptionEvent(TObject* Sender, const Exception& E);

 private:
  void ReleaseRetransmissions();
  void ReleaseHeartBeat();

 protected:
  /// A datagram from Peer, on the read thread. The text form resolves PeerIP first.
  virtual void OnClientRead(TObject* Sender, const TqelBytes& Bytes, const SocketAddress& Peer);
  /// As OnClientRead with a binary address.
  void OnClientRead(TObject* Sender, const TqelBytes& Bytes, const std::string& PeerIP, std::uint16_t PeerPort);
  /// A receive failure on the read thread; goes to OnUDPException.
  virtual void OnClientReadException(const Exception& e);
  /// One turn of the read thread besides receiving: commands and DTLS timers.
  virtual void OnClientThread(TObject* Sender);
  /// Runs the DTLS engine's timers on the read thread, which owns the client's handshakes.
  void RunDTLSTimers();
  /// Milliseconds the read thread may wait for a datagram before it must run OnClientThread
  /// again: until the DTLS engine's next timer; -1: no limit. Asked on the read thread.
  virtual int OnClientWaitTime();
  /// Delivers received bytes to OnUDPRead.
  virtual void DoReadBytes(const TqelBytes& Bytes);
  /// Runs one queued command; nothing here.
  virtual void DoCommand(TqelUDPCommands) {}
  /// Runs the queued commands (udpmCommands).
  virtual void ProcessCommands();
  /// A socket object's failure; goes to OnUDPException.
  virtual void OnSocketException(TObject* Socket, const Exception& e);
  /// The DTLS engine's events: plaintext in, records out, the peer's certificate.
  void OnDTLSHandlerRead(TObject* Sender, const SocketAddress& aPeer, const TqelBytes& aBytes,
                         const TqelDTLSRoute& aRoute) override;
  void OnDTLSHandlerWrite(TObject* Sender, const SocketAddress& aPeer, const TqelBytes& aBytes,
                          const TqelDTLSRoute& aRoute) override;
  /// Marks the component as destroying and ends its read thread and timers; idempotent.
  void ShutDown();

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

 private:
  std::shared_ptr<TqelIdUDPClient> GetUDPClient();
  SocksInfo GetProxySocks();
  /// A destination the network reports unreachable loses its DTLS session.
  void DropUnreachableSession(const Exception& e);
  /// A report that a link on the way is smaller than a DTLS datagram, which the session's
  /// resends fit: neither a failure of the session nor one to report.
  bool DTLSPathReport(const Exception& e) const;
  /// The traffic log object for the current options, or null when logging is off.
  TqelIdLogFileBase* GetIdLogFile();
  TqelQueueCommands& GetCommands();
  /// The engine (made on first need) after the options were copied into it.
  std::shared_ptr<TqelDTLS_Component> GetDTLSHandler();

  /// The private state, defined next to the sources, so it changes without changing this class.
  struct Private;
  const std::unique_ptr<Private> d_;
  std::atomic<bool> dtls_{false};
  std::atomic<bool> useNagle_{false};
  std::atomic<TqelUDPMode> udpMode_{udpmDefault};
  /// The due tick that means no DTLS timer is armed.
  static constexpr std::uint64_t kNoTimer = UINT64_MAX;
};

}  // namespace qel

