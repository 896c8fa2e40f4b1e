// Connection objects, the socket-component base and the option records shared by transports.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Exception.h"
#include "Velmora_Classes_SyncObjs.h"
#include "Velmora_Types.h"
#include "qelBase_Classes.h"
#include "qelExport.h"

namespace qel {

/// One peer connection. Its address accessors and counters may be read from any thread.
class QEL_EXPORT TqelSocketConnection_Base : public TObject {
 public:
  /// The number of indexed locks.
  static constexpr int kIndexedLocks = 6;

  /// Takes the object's lock (re-entrant).
  virtual void DoEnterCS() { cs_.Acquire(); }
  /// Takes indexed lock `index` (0 to kIndexedLocks - 1).
  virtual void DoEnterCS(int index) { indexedLocks_.at(index).Acquire(); }
  /// Releases the object's lock.
  virtual void DoLeaveCS() { cs_.Release(); }
  /// Releases indexed lock `index`.
  virtual void DoLeaveCS(int index) { indexedLocks_.at(index).Release(); }

  /// True while bound to a live socket; raises EAbstractError here.
  virtual bool Active() const { RaiseAbstractError(); }
  /// A random 32-digit identifier on first read, unless an owner named the object.
  virtual std::string Guid();
  /// Names the object.
  void SetGuid(std::string value);
  /// Names the object with the text DeferredGuid() makes, made on the first read only.
  void DeferGuid();
  /// The peer's address; raises EAbstractError here.
  virtual std::string IP() const { RaiseAbstractError(); }
  /// The local address; raises EAbstractError here.
  virtual std::string LocalIP() const { RaiseAbstractError(); }
  /// The local port; raises EAbstractError here.
  virtual int LocalPort() const { RaiseAbstractError(); }
  /// The peer's port; raises EAbstractError here.
  virtual int Port() const { RaiseAbstractError(); }
  /// The IP version; raises EAbstractError here.
  virtual TwsIPVersion IPVersion() const { RaiseAbstractError(); }

  /// The transport (UDP here).
  TwsTransport Transport() const { return transport_.load(); }
  /// Sets Transport().
  virtual void SetTransport(TwsTransport value) { transport_ = value; }

  /// Bytes received.
  std::int64_t RecBytes() const { return recBytes_.load(); }
  /// Bytes sent.
  std::int64_t SendBytes() const { return sendBytes_.load(); }
  /// True once the peer is disconnected.
  bool Disconnected() const { return disconnected_.load(); }
  /// Sets Disconnected().
  void SetDisconnected(bool value) { disconnected_ = value; }
  /// Not owned: the exception being reported, set by DoException.
  const Exception* RawException() const { return rawException_.load(); }
  /// Sets RawException(); not owned.
  void SetRawException(const Exception* e) { rawException_ = e; }
  /// Not owned: whatever the user attaches.
  TObject* Data() const { return data_.load(); }
  /// Attaches `value`; not owned.
  void SetData(TObject* value) { data_ = value; }
  /// True once the owner released the object.
  bool Freed() const { return freed_.load(); }
  /// Sets Freed().
  void SetFreed(bool value) { freed_ = value; }

 protected:
  /// Counts bytes sent.
  void AddSendBytes(std::int64_t count) { sendBytes_ += count; }
  /// The name DeferGuid stands for; made from the object's own fields.
  virtual std::string DeferredGuid() const;
  /// Copies the source's Guid. A deferred one stays deferred in a copy of the same class, which
  /// makes the same text from the fields it copies.
  void AssignGuid(TqelSocketConnection_Base& source);

 private:
  TqelCriticalSection cs_;
  std::array<TqelCriticalSection, kIndexedLocks> indexedLocks_;
  mutable std::mutex guidMutex_;  ///< guards guid_ and guidDeferred_
  std::string guid_;
  bool guidDeferred_ = false;
  std::atomic<std::int64_t> recBytes_{0};
  std::atomic<std::int64_t> sendBytes_{0};
  std::atomic<TwsTransport> transport_{trpUndefined};
  std::atomic<bool> disconnected_{false};
  std::atomic<const Exception*> rawException_{nullptr};
  std::atomic<TObject*> data_{nullptr};
  std::atomic<bool> freed_{false};
};

class QEL_EXPORT TqelSocketConnection : public TqelSocketConnection_Base {};

/// The root of the socket components: own and indexed locks, and the event delivery mode.
class QEL_EXPORT TqelSocketComponent_Base : public TqelComponent_Base {
 public:
  TqelSocketComponent_Base();

  /// Takes the component's lock (re-entrant).
  virtual void DoEnterCS() { cs_.Acquire(); }
  /// Takes indexed lock `index` (0 to kIndexedLocks - 1).
  virtual void DoEnterCS(int index) { indexedLocks_.at(index).Acquire(); }
  /// Releases the component's lock.
  virtual void DoLeaveCS() { cs_.Release(); }
  /// Releases indexed lock `index`.
  virtual void DoLeaveCS(int index) { indexedLocks_.at(index).Release(); }
  /// True: the component has its lock.
  virtual bool LockAssigned() const { return true; }
  /// True for an index below kIndexedLocks.
  virtual bool LockAssigned(int index) const {
    return index >= 0 && index < TqelSocketConnection_Base::kIndexedLocks;
  }

  /// Where events run: on the producing thread (neNoSync), or queued or synchronised to the main thread.
  TwsNotifyEvent NotifyEvents() const { return notifyEvents_.load(); }
  /// Sets NotifyEvents(); set it before traffic starts.
  virtual void SetNotifyEvents(TwsNotifyEvent value) { notifyEvents_ = value; }

 private:
  std::array<TqelCriticalSection, TqelSocketConnection_Base::kIndexedLocks> indexedLocks_;
  TqelCriticalSection cs_;
  std::atomic<TwsNotifyEvent> notifyEvents_;
};

/// Option records. Plain settings objects: the owning component guards them with its lock.
class QEL_EXPORT TqelSocketLogFile : public TPersistent {
 public:
  /// Log the traffic.
  bool Enabled = false;
  /// The log file.
  std::string FileName;
  void Assign(const TPersistent& source) override;
};

/// The proxy settings of a component.
class QEL_EXPORT TqelSocketProxy_Options : public TPersistent {
 public:
  /// Send through the proxy.
  bool Enabled = false;
  /// The proxy's host.
  std::string Host;
  /// For a proxy that asks for one.
  std::string Password;
  /// The proxy's port.
  int Port = 0;
  /// The kind of proxy; only SOCKS5 carries UDP datagrams.
  TwsProxy ProxyType = pxyHTTP;
  /// For a proxy that asks for one.
  std::string Username;
  void Assign(const TPersistent& source) override;
};

/// The watchdog settings of a component.
class QEL_EXPORT TqelSocketWatchDog_Options : public TPersistent {
 public:
  /// Run the watchdog.
  bool Enabled = false;
  int Interval = 60;  ///< seconds
  int Attempts = 0;   ///< 0: no limit
  void Assign(const TPersistent& source) override;
};

/// The heartbeat settings of a component.
class QEL_EXPORT TqelSocketHeartBeat_Options : public TPersistent {
 public:
  /// Run the heartbeat timer.
  bool Enabled = false;
  int Interval = 60;  ///< seconds
  void Assign(const TPersistent& source) override;
};

/// Which OpenSSL generation to use. LibPath, LibPathCustom and UnixSymLinks are stored with the
/// settings only: OpenSSL is linked with the program, so nothing reads them.
class QEL_EXPORT TqelSocketOpenSSL_Options : public TPersistent {
 public:
  void Assign(const TPersistent& source) override;  ///< UnixSymLinks is not copied

  /// The OpenSSL generation; oslAPI_1_0 is refused ("DTLS not supported").
  TwsOpenSSLAPI APIVersion = oslAPI_1_0;
  /// Stored only.
  std::string LibPathCustom;
  /// Stored only.
  TwsOpenSSLLibPath LibPath = oslpNone;
  /// Stored only; Assign does not copy it.
  TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
};

class QEL_EXPORT TqelOpenSSLClient_Options : public TqelSocketOpenSSL_Options {};

}  // namespace qel
