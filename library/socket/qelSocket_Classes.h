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
  static constexpr int kIndexedLocks = 6;

  virtual void DoEnterCS() { cs_.Acquire(); }
  virtual void DoEnterCS(int index) { indexedLocks_.at(index).Acquire(); }
  virtual void DoLeaveCS() { cs_.Release(); }
  virtual void DoLeaveCS(int index) { indexedLocks_.at(index).Release(); }

  virtual bool Active() const { RaiseAbstractError(); }
  /// A random 32-digit identifier on first read, unless an owner named the object.
  virtual std::string Guid();
  void SetGuid(std::string value);
  /// Names the object with the text DeferredGuid() makes, made on the first read only.
  void DeferGuid();
  virtual std::string IP() const { RaiseAbstractError(); }
  virtual std::string LocalIP() const { RaiseAbstractError(); }
  virtual int LocalPort() const { RaiseAbstractError(); }
  virtual int Port() const { RaiseAbstractError(); }
  virtual TwsIPVersion IPVersion() const { RaiseAbstractError(); }

  TwsTransport Transport() const { return transport_.load(); }
  virtual void SetTransport(TwsTransport value) { transport_ = value; }

  std::int64_t RecBytes() const { return recBytes_.load(); }
  std::int64_t SendBytes() const { return sendBytes_.load(); }
  bool Disconnected() const { return disconnected_.load(); }
  void SetDisconnected(bool value) { disconnected_ = value; }
  /// Not owned: the exception being reported, set by DoException.
  const Exception* RawException() const { return rawException_.load(); }
  void SetRawException(const Exception* e) { rawException_ = e; }
  /// Not owned: whatever the user attaches.
  TObject* Data() const { return data_.load(); }
  void SetData(TObject* value) { data_ = value; }
  bool Freed() const { return freed_.load(); }
  void SetFreed(bool value) { freed_ = value; }

 protected:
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

  virtual void DoEnterCS() { cs_.Acquire(); }
  virtual void DoEnterCS(int index) { indexedLocks_.at(index).Acquire(); }
  virtual void DoLeaveCS() { cs_.Release(); }
  virtual void DoLeaveCS(int index) { indexedLocks_.at(index).Release(); }
  virtual bool LockAssigned() const { return true; }
  virtual bool LockAssigned(int index) const {
    return index >= 0 && index < TqelSocketConnection_Base::kIndexedLocks;
  }

  TwsNotifyEvent NotifyEvents() const { return notifyEvents_.load(); }
  virtual void SetNotifyEvents(TwsNotifyEvent value) { notifyEvents_ = value; }

 private:
  std::array<TqelCriticalSection, TqelSocketConnection_Base::kIndexedLocks> indexedLocks_;
  TqelCriticalSection cs_;
  std::atomic<TwsNotifyEvent> notifyEvents_;
};

/// Option records. Plain settings objects: the owning component guards them with its lock.
class QEL_EXPORT TqelSocketLogFile : public TPersistent {
 public:
  bool Enabled = false;
  std::string FileName;
  void Assign(const TPersistent& source) override;
};

class QEL_EXPORT TqelSocketProxy_Options : public TPersistent {
 public:
  bool Enabled = false;
  std::string Host;
  std::string Password;
  int Port = 0;
  TwsProxy ProxyType = pxyHTTP;
  std::string Username;
  void Assign(const TPersistent& source) override;
};

class QEL_EXPORT TqelSocketWatchDog_Options : public TPersistent {
 public:
  bool Enabled = false;
  int Interval = 60;  ///< seconds
  int Attempts = 0;   ///< 0: no limit
  void Assign(const TPersistent& source) override;
};

class QEL_EXPORT TqelSocketHeartBeat_Options : public TPersistent {
 public:
  bool Enabled = false;
  int Interval = 60;  ///< seconds
  void Assign(const TPersistent& source) override;
};

/// Which OpenSSL generation to use. LibPath, LibPathCustom and UnixSymLinks are stored with the
/// settings only: OpenSSL is linked with the program, so nothing reads them.
class QEL_EXPORT TqelSocketOpenSSL_Options : public TPersistent {
 public:
  void Assign(const TPersistent& source) override;  ///< UnixSymLinks is not copied

  TwsOpenSSLAPI APIVersion = oslAPI_1_0;
  std::string LibPathCustom;
  TwsOpenSSLLibPath LibPath = oslpNone;
  TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
};

class QEL_EXPORT TqelOpenSSLClient_Options : public TqelSocketOpenSSL_Options {};

}  // namespace qel
