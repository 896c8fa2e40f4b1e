// Socket objects handed to UDP events, the pending-notification lists, and the UDP component
// layer that delivers OnUDPRead / OnUDPException / OnUDPConnect / OnUDPDisconnect by NotifyEvents.
//
// Dispatchers may be called from any thread. neNoSync runs handlers on the calling thread; the
// queued modes copy the socket object, payload and exception and run a drain on the main thread
// (neSynchronous waits for it). A drain takes its records out of the list and runs their
// handlers without holding the list's lock, so producers never wait for a handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Event.h"
#include "qelExport.h"
#include "qelSocket_Classes.h"
#include "qelUDP_DTLS_Options.h"  // the DTLS option record, with the other records below

namespace qel {

class TqelDTLS_Component;
struct TqelDTLSRoute;
class SocketAddress;
class TqelIdLogFileBase;
class TIdX509;
class TqelUDPSocket;
class TqelUDPDTLS_Options;

using TqelUDPConnectEvent = void(TObject* Sender, TqelUDPSocket* Socket);
using TqelUDPDisconnectEvent = void(TObject* Sender, TqelUDPSocket* Socket);
using TqelUDPReadEvent = void(TObject* Sender, TqelUDPSocket* Socket, const TqelBytes& Bytes);
using TqelUDPExceptionEvent = void(TObject* Sender, TqelUDPSocket* Socket, const Exception& E);
using TqelUDPDTLSVerifyPeerEvent = bool(TObject* Sender, TIdX509* Certificate, bool AOk,
                                        int ADepth, int AError);
using TqelUDPSocketExceptionEvent = void(TObject* Sender, const Exception& E);

/// The socket object of a UDP component: one peer's address, the traffic log and the writes.
/// Address accessors may be used from any thread.
class QEL_EXPORT TqelUDPSocket_Base : public TqelSocketConnection {
 public:
  /// Stored only.
  TtcpEOFScanBuffer UDPEndOfFrameScanBuffer = eofScanNone;
  /// Appends a byte to UDPEndOfFrame(); stored only.
  void AddUDPEndOfFrame(std::uint8_t byte) { udpEndOfFrame_.push_back(byte); }
  /// Empties UDPEndOfFrame().
  void ClearUDPEndOfFrame() { udpEndOfFrame_.clear(); }
  /// Stored only.
  const TqelBytes& UDPEndOfFrame() const { return udpEndOfFrame_; }

  /// The peer's address.
  std::string IP() const override;
  /// Sets IP().
  void SetIP(std::string value);
  /// The local address.
  std::string LocalIP() const override;
  /// Sets LocalIP().
  void SetLocalIP(std::string value);
  /// The peer's port.
  int Port() const override;
  /// Sets Port().
  void SetPort(int value);
  /// The local port.
  int LocalPort() const override;
  /// Sets LocalPort().
  void SetLocalPort(int value);
  /// The IP version.
  TwsIPVersion IPVersion() const override;
  /// Sets IPVersion().
  void SetIPVersion(TwsIPVersion value);
  /// The five above in one step.
  void SetAddress(std::string ip, int port, std::string localIP, int localPort, TwsIPVersion version);

  /// Shared with the component that set it; null: nothing is logged.
  TqelIdLogFileBase* LogFile() const;
  /// Shares a component's log; not owned.
  void SetLogFile(TqelIdLogFileBase* value);
  /// Where failures inside WriteData and LogData go.
  Event<TqelUDPSocketExceptionEvent> OnException;

  /// Drops the DTLS session of this peer.
  virtual bool ClearDTLS() { RaiseAbstractError(); }

  /// Never raise: a failure goes to OnException.
  virtual void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const std::string& aValue);
  /// Sends bytes to aIPAddress:aPort.
  virtual void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aValue);
  /// Sends text to the object's peer.
  virtual void WriteData(const std::string& aValue);
  /// Sends bytes to the object's peer.
  virtual void WriteData(const TqelBytes& aValue);
  /// Writes the received entry when a log is attached; never raises.
  void LogData(const TqelBytes& aBuffer);

 protected:
  /// IP and Port as stored, read together.
  void StoredAddress(std::string& ip, int& port) const;
  /// Logs data sent.
  virtual void DoLogSend(const std::string& text);
  /// Logs data received.
  virtual void DoLogRecv(const std::string& text);
  /// Logs a received entry.
  virtual void DoLogData(const TqelBytes& bytes);
  /// The base overloads only log; the client and server classes send.
  virtual void DoWriteData(const std::string& aIPAddress, std::uint16_t aPort, const std::string& aValue);
  /// Bytes to the given address.
  virtual void DoWriteData(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aValue);
  /// Text to the object's peer.
  virtual void DoWriteData(const std::string& aValue);
  /// Bytes to the object's peer.
  virtual void DoWriteData(const TqelBytes& aValue);
  /// Hands the exception in flight to OnException (or drops it). Call inside a catch block.
  void ReportCurrentException();

 private:
  mutable std::mutex fieldsMutex_;
  TqelBytes udpEndOfFrame_;
  std::string ip_;
  std::string localIP_;
  int port_ = 0;
  int localPort_ = 0;
  TwsIPVersion ipVersion_ = ipV4;
  TqelIdLogFileBase* logFile_ = nullptr;
};

/// The socket object handed to OnUDPRead, OnUDPException and the other events: the peer, and writes
/// to it. Valid during the handler; a queued event gets a copy of its own.
class QEL_EXPORT TqelUDPSocket : public TqelUDPSocket_Base {
 public:
  /// Stored only.
  TqelBytes MsgRead;
  /// A new object of this object's own class, unnamed and unbound.
  virtual std::unique_ptr<TqelUDPSocket> CreateSame() const { return std::make_unique<TqelUDPSocket>(); }
  /// Copies the peer, the addresses and the name of aSource.
  virtual void Assign(const TqelUDPSocket* aSource);
};

/// One pending notification. Owns its copies.
class QEL_EXPORT TqelUDPNotifyObject : public TObject {
 public:
  /// The datagram of a read notification.
  const TqelBytes& Bytes() const { return bytes_; }
  /// Sets Bytes().
  void SetBytes(const TqelBytes& value) { bytes_ = value; }
  /// The copy of the socket object; owned.
  TqelUDPSocket* Socket() const { return socket_.get(); }
  /// Stores a copy of the same class as the given object.
  void SetSocket(const TqelUDPSocket* value);
  /// The copy of the exception of an exception notification; owned.
  const Exception* RawException() const { return exception_.get(); }
  /// Stores a copy (Clone) of value.
  void SetRawException(const Exception* value);
  /// Hands the socket object's copy over.
  std::unique_ptr<TqelUDPSocket> TakeSocket() { return std::move(socket_); }

 private:
  TqelBytes bytes_;
  std::unique_ptr<TqelUDPSocket> socket_;
  std::unique_ptr<Exception> exception_;
};

/// Pending notifications of one kind, in arrival order. Owns its records.
class QEL_EXPORT TqelUDPObjectList : public TqelThreadList {
 public:
  ~TqelUDPObjectList() override;
  /// Appends a notification with a copy of aSocket.
  void AddNotifyObject(const TqelUDPSocket* aSocket);
  /// Appends one with copies of aSocket and aException.
  void AddNotifyObject(const TqelUDPSocket* aSocket, const Exception* aException);
  /// Appends one with a copy of aSocket and the bytes.
  void AddNotifyObject(const TqelUDPSocket* aSocket, const TqelBytes& aBytes);
  /// Frees every record.
  void DeleteAll(bool aFreeSocket);

  /// Records taken from the list.
  using Records = std::vector<std::unique_ptr<TqelUDPNotifyObject>>;
  /// Marks a drain of this list as running; false when one already runs (further up the
  /// draining thread's stack).
  bool BeginDrain();
  /// Ends the drain BeginDrain began.
  void EndDrain();
  /// Every record, in arrival order; the list is empty afterwards.
  Records TakeAll();
  /// Puts records[from..] back at the head, in their order, before anything appended since.
  void PutBack(Records& records, std::size_t from);

 private:
  void Append(std::unique_ptr<TqelUDPNotifyObject> record);
  bool draining_ = false;  ///< under the list's lock
};

class QEL_EXPORT TqelUDPComponent_Base : public TqelSocketComponent_Base {};

/// The base of the UDP client and server: the events and their delivery by NotifyEvents.
/// Handlers run on the producing thread (neNoSync) or on the main thread; see the README's
/// "Threads and events".
class QEL_EXPORT TqelUDPComponent : public TqelUDPComponent_Base {
 public:
  /// Makes the component with empty notification lists.
  TqelUDPComponent();
  ~TqelUDPComponent() override;

  /// A DTLS session was established (the socket object names the peer).
  Event<TqelUDPConnectEvent> OnUDPConnect;
  /// A peer was disconnected.
  Event<TqelUDPDisconnectEvent> OnUDPDisconnect;
  /// A datagram arrived (decrypted when DTLS is on).
  Event<TqelUDPReadEvent> OnUDPRead;
  /// A failure on a worker thread or in a socket object's write; the socket object may be null.
  Event<TqelUDPExceptionEvent> OnUDPException;
  /// Asked about each certificate of the peer's chain; never for a pre-shared key handshake,
  /// which carries no certificate (the key authenticates the peer).
  Event<TqelUDPDTLSVerifyPeerEvent> OnDTLSVerifyPeer;

  /// Delivers OnUDPConnect as NotifyEvents says.
  virtual void DoNotifyUDPConnect(TqelUDPSocket* aSocket);
  /// Delivers OnUDPDisconnect as NotifyEvents says.
  virtual void DoNotifyUDPDisconnect(TqelUDPSocket* aSocket);
  /// Delivers OnUDPRead as NotifyEvents says.
  virtual void DoNotifyUDPRead(TqelUDPSocket* aSocket);
  /// Delivers OnUDPException as NotifyEvents says.
  virtual void DoNotifyUDPException(TqelUDPSocket* aSocket);

  /// Calls OnUDPConnect.
  virtual void DoUDPConnectEvent(TqelUDPSocket* aSocket);
  /// Calls OnUDPDisconnect.
  virtual void DoUDPDisconnectEvent(TqelUDPSocket* aSocket);
  /// Calls OnUDPRead.
  virtual void DoUDPReadEvent(TqelUDPSocket* aSocket, const TqelBytes& aBytes);
  /// Calls OnUDPException.
  virtual void DoUDPExceptionEvent(TqelUDPSocket* aSocket, const Exception& e);
  /// Runs at once on the asking thread; True when no handler is assigned.
  virtual bool DoDTLSVerifyPeer(TIdX509* aCertificate, bool AOk, int ADepth, int AError);
  /// The common end of every failure; never raises.
  virtual void DoException(TqelUDPSocket* aSocket, const Exception& e);

  /// Takes the component's lock (re-entrant).
  void EnterCS() { DoEnterCS(); }
  /// Releases it.
  void LeaveCS() { DoLeaveCS(); }

 protected:
  /// The most-derived destructor calls this after it has stopped its threads: it frees the
  /// lists with whatever is still pending (handlers of those records never run).
  void ReleaseNotifications();

  /// A new DTLS engine wired to the OnDTLSHandler* operations below. The engine may outlive this
  /// component on a thread that is still inside it (a handler destroyed the component): once
  /// alive is cleared its events go nowhere.
  std::shared_ptr<TqelDTLS_Component> NewDTLSHandler(
      const std::shared_ptr<std::atomic<bool>>& alive);
  /// What a component hands its engine: its options in the given mode; VerifyDepth stays the
  /// engine's own default.
  static TqelUDPDTLS_Options DTLSEngineOptions(const TqelUDPDTLS_Options& options, TwsDTLSMode mode);
  /// The DTLS engine's events: plaintext in, records out (with the peer's binary address and the
  /// route of the engine call that raised them), the peer's certificate.
  virtual void OnDTLSHandlerRead(TObject*, const SocketAddress&, const TqelBytes&, const TqelDTLSRoute&) {}
  /// Sends a record of the engine; the server and client send it.
  virtual void OnDTLSHandlerWrite(TObject*, const SocketAddress&, const TqelBytes&, const TqelDTLSRoute&) {}
  /// Asks DoDTLSVerifyPeer about a certificate of the peer's chain.
  virtual bool OnDTLSHandlerVerifyPeer(TIdX509* Certificate, bool AOk, int ADepth, int AError);

 private:
  enum Kind { kConnect, kDisconnect, kRead, kException, kKinds };
  TqelUDPObjectList& List(Kind kind);
  void Dispatch(Kind kind, TqelUDPSocket* aSocket);
  void Drain(Kind kind);

  /// The private state, defined next to the sources, so it changes without changing this class.
  struct Private;
  const std::unique_ptr<Private> d_;
};

/// Option records shared by the UDP client and server (TqelUDPDTLS_Options is the DTLS engine's).
class QEL_EXPORT TqelUDPLogFile : public TqelSocketLogFile {};
class QEL_EXPORT TqelUDPProxy_Options : public TqelSocketProxy_Options {};
class QEL_EXPORT TqelUDPWatchDog_Options : public TqelSocketWatchDog_Options {};
class QEL_EXPORT TqelUDPHeartBeat_Options : public TqelSocketHeartBeat_Options {};

}  // namespace qel
