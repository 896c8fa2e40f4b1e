/*
 * Carries UDP events to the user's handlers, and keeps the socket objects and records they need. A
 * DoNotifyUDP call goes to Dispatch, which in neNoSync mode runs the handler at once on the
 * calling thread. In the other modes it appends a record with a copy of the socket to the list for
 * that kind of event, then has Drain queued or synchronised to deliver it. Handlers run with
 * neither the list's lock nor listsMutex_ held, so they may cause new events or destroy the
 * component, which Drain notices through the life token. The DTLS part copies the options and
 * wires an engine's callbacks back to the component.
 */
#include "qelUDP_Classes.h"
#include "qelUDP_ClassesPrivate.h"

#include "Velmora_Helpers.h"
#include "qelSocket_Classes_Indy.h"
#include "qelBase_Helpers.h"
#include "qelDTLS_Trace.h"
#include "qelSSL_DTLS.h"

namespace qel {

// ---- TqelUDPSocket_Base ----

std::string TqelUDPSocket_Base::IP() const {
  // The string is copied while the lock is held and returned by value, so a concurrent SetIP
  // cannot change it under the caller.
  std::lock_guard lock(fieldsMutex_);
  return ip_;
}
void TqelUDPSocket_Base::SetIP(std::string value) {
  std::lock_guard lock(fieldsMutex_);
  ip_ = std::move(value);
}
std::string TqelUDPSocket_Base::LocalIP() const {
  std::lock_guard lock(fieldsMutex_);
  return localIP_;
}
void TqelUDPSocket_Base::SetLocalIP(std::string value) {
  std::lock_guard lock(fieldsMutex_);
  localIP_ = std::move(value);
}
int TqelUDPSocket_Base::Port() const {
  std::lock_guard lock(fieldsMutex_);
  return port_;
}
void TqelUDPSocket_Base::SetPort(int value) {
  std::lock_guard lock(fieldsMutex_);
  port_ = value;
}
int TqelUDPSocket_Base::LocalPort() const {
  std::lock_guard lock(fieldsMutex_);
  return localPort_;
}
void TqelUDPSocket_Base::SetLocalPort(int value) {
  std::lock_guard lock(fieldsMutex_);
  localPort_ = value;
}
TwsIPVersion TqelUDPSocket_Base::IPVersion() const {
  std::lock_guard lock(fieldsMutex_);
  return ipVersion_;
}
void TqelUDPSocket_Base::SetIPVersion(TwsIPVersion value) {
  std::lock_guard lock(fieldsMutex_);
  ipVersion_ = value;
}
void TqelUDPSocket_Base::SetAddress(std::string ip, int port, std::string localIP, int localPort,
                                    TwsIPVersion version) {
  // One lock covers the five assignments, so StoredAddress never pairs a new IP with an old port.
  // Separate setter calls would leave such a gap between them.
  std::lock_guard lock(fieldsMutex_);
  ip_ = std::move(ip);
  port_ = port;
  localIP_ = std::move(localIP);
  localPort_ = localPort;
  ipVersion_ = version;
}
// Reads the pair under one lock and straight from the fields, without going through IP() and
// Port(), which could see an address change between the two calls.
void TqelUDPSocket_Base::StoredAddress(std::string& ip, int& port) const {
  std::lock_guard lock(fieldsMutex_);
  ip = ip_;
  port = port_;
}
TqelIdLogFileBase* TqelUDPSocket_Base::LogFile() const {
  std::lock_guard lock(fieldsMutex_);
  // The lock covers the pointer, not the log behind it. Callers use the log after the lock is
  // released, so it must outlive such use.
  return logFile_;
}
void TqelUDPSocket_Base::SetLogFile(TqelIdLogFileBase* value) {
  std::lock_guard lock(fieldsMutex_);
  logFile_ = value;
}

// Call it only from within a catch block, as the callers here do: it works on the exception being
// handled. The handler gets a reference that is valid during the call only, because the object is
// freed on return. Without a handler the failure is dropped.
void TqelUDPSocket_Base::ReportCurrentException() {
  std::unique_ptr<Exception> e = CurrentException();
  if (auto handler = OnException.Get()) handler(this, *e);
}

// The WriteData overloads and LogData share one pattern: the Do method does the work, and whatever
// it throws goes to OnException instead of the caller. An exception that the handler itself throws
// still gets out.
void TqelUDPSocket_Base::WriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                   const std::string& aValue) {
  try {
    DoWriteData(aIPAddress, aPort, aValue);
  } catch (...) {
    ReportCurrentException();
  }
}

void TqelUDPSocket_Base::WriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                   const TqelBytes& aValue) {
  try {
    DoWriteData(aIPAddress, aPort, aValue);
  } catch (...) {
    ReportCurrentException();
  }
}

void TqelUDPSocket_Base::WriteData(const std::string& aValue) {
  try {
    DoWriteData(aValue);
  } catch (...) {
    ReportCurrentException();
  }
}

void TqelUDPSocket_Base::WriteData(const TqelBytes& aValue) {
  try {
    DoWriteData(aValue);
  } catch (...) {
    ReportCurrentException();
  }
}

void TqelUDPSocket_Base::LogData(const TqelBytes& aBuffer) {
  try {
    DoLogData(aBuffer);
  } catch (...) {
    ReportCurrentException();
  }
}

void TqelUDPSocket_Base::DoLogSend(const std::string& text) {
  // The pointer is read once into a local, so the test and the call use the same log even if
  // SetLogFile runs in between. Without a log the entry is dropped.
  if (TqelIdLogFileBase* log = LogFile()) log->WriteEntry(/*sent=*/true, text);
}

void TqelUDPSocket_Base::DoLogRecv(const std::string& text) {
  if (TqelIdLogFileBase* log = LogFile()) log->WriteEntry(/*sent=*/false, text);
}

// The byte-to-text conversions below run only when there is a log to write to.
void TqelUDPSocket_Base::DoLogData(const TqelBytes& bytes) {
  // An empty buffer makes no entry here, whereas DoWriteData passes an empty value on. DoLogRecv
  // reads the pointer again, so a log removed after this test only loses the entry.
  if (!bytes.empty() && LogFile()) DoLogRecv(BytesToRawString(bytes));
}

// At this level a write is only a log entry: the address is ignored and no datagram leaves.
void TqelUDPSocket_Base::DoWriteData(const std::string&, std::uint16_t, const std::string& aValue) {
  DoLogSend(aValue);
}
void TqelUDPSocket_Base::DoWriteData(const std::string&, std::uint16_t, const TqelBytes& aValue) {
  if (LogFile()) DoLogSend(BytesToRawString(aValue));
}
void TqelUDPSocket_Base::DoWriteData(const std::string& aValue) { DoLogSend(aValue); }
void TqelUDPSocket_Base::DoWriteData(const TqelBytes& aValue) {
  if (LogFile()) DoLogSend(BytesToRawString(aValue));
}

// ---- TqelUDPSocket ----

void TqelUDPSocket::Assign(const TqelUDPSocket* aSource) {
  // A null source leaves the object unchanged. MsgRead and the raw exception are not copied here,
  // which is why Dispatch hands them to the notify record separately.
  if (aSource == nullptr) return;
  // Read through the accessors, so a handle-bound source fills its local values first.
  SetIP(aSource->IP());
  SetLocalIP(aSource->LocalIP());
  SetPort(aSource->Port());
  SetLocalPort(aSource->LocalPort());
  SetIPVersion(aSource->IPVersion());
  // The cast is needed because AssignGuid takes a non-const source: a Guid may be made on its
  // first read, which writes to the object it is read from.
  AssignGuid(*const_cast<TqelUDPSocket*>(aSource));
  SetLogFile(aSource->LogFile());
  OnException = aSource->OnException.Get();
}

// ---- TqelUDPNotifyObject and TqelUDPObjectList ----

void TqelUDPNotifyObject::SetSocket(const TqelUDPSocket* value) {
  if (value == nullptr) {
    socket_.reset();
    return;
  }
  // The record gets a copy of its own, of the same class as the source, so the producer may go on
  // changing its socket before the handler runs.
  socket_ = value->CreateSame();
  socket_->Assign(value);
}

void TqelUDPNotifyObject::SetRawException(const Exception* value) {
  // Cloned because DoException withdraws its pointer as soon as the notification returns, which
  // can be well before a queued record is delivered.
  exception_ = value ? value->Clone() : nullptr;
}

TqelUDPObjectList::~TqelUDPObjectList() { DeleteAll(false); }

void TqelUDPObjectList::Append(std::unique_ptr<TqelUDPNotifyObject> record) {
  std::lock_guard guard(lock_);
  // From here the list owns the record through a raw pointer. TakeAll and DeleteAll turn it back
  // into a unique_ptr.
  list_.push_back(record.release());
}

// The overloads build the whole record before Append takes the lock, so copying a socket or a
// payload never holds up another producer or a drain.
void TqelUDPObjectList::AddNotifyObject(const TqelUDPSocket* aSocket) {
  auto record = std::make_unique<TqelUDPNotifyObject>();
  record->SetSocket(aSocket);
  Append(std::move(record));
}

void TqelUDPObjectList::AddNotifyObject(const TqelUDPSocket* aSocket, const Exception* aException) {
  auto record = std::make_unique<TqelUDPNotifyObject>();
  record->SetSocket(aSocket);
  // A null exception is stored as null, and Drain later discards such a record without calling a
  // handler.
  record->SetRawException(aException);
  Append(std::move(record));
}

void TqelUDPObjectList::AddNotifyObject(const TqelUDPSocket* aSocket, const TqelBytes& aBytes) {
  auto record = std::make_unique<TqelUDPNotifyObject>();
  record->SetSocket(aSocket);
  record->SetBytes(aBytes);
  Append(std::move(record));
}

bool TqelUDPObjectList::BeginDrain() {
  std::lock_guard guard(lock_);
  // Only the caller that got true may call EndDrain. One that got false must leave the mark alone,
  // since it belongs to the drain in progress.
  if (draining_) return false;
  draining_ = true;
  return true;
}

void TqelUDPObjectList::EndDrain() {
  std::lock_guard guard(lock_);
  draining_ = false;
}

TqelUDPObjectList::Records TqelUDPObjectList::TakeAll() {
  List taken;
  {
    std::lock_guard guard(lock_);
    // Swapping keeps the time under the lock short however many records wait, and leaves the list
    // empty for producers. The order of arrival is kept.
    taken.swap(list_);
  }
  Records records;
  // With the space reserved, emplace_back has nothing to allocate, so no raw pointer can be lost
  // between the list and its unique_ptr.
  records.reserve(taken.size());
  for (TObject* record : taken) records.emplace_back(static_cast<TqelUDPNotifyObject*>(record));
  return records;
}

void TqelUDPObjectList::PutBack(Records& records, std::size_t from) {
  // Reached with nothing to return when the last disconnect handler of a batch throws: Drain then
  // passes i + 1, which equals the size.
  if (from >= records.size()) return;
  List back;
  back.reserve(records.size() - from);
  for (std::size_t i = from; i < records.size(); ++i) back.push_back(records[i].get());
  std::lock_guard guard(lock_);
  // Puts the records ahead of newer ones: with A, B, C taken, from = 1 and D appended meanwhile,
  // the list becomes B, C, D.
  list_.insert(list_.begin(), back.begin(), back.end());
  // Ownership is given up only after the insert has succeeded. If the insert threw, the
  // unique_ptrs would still hold the records and free them, and nothing would be owned twice.
  for (std::size_t i = from; i < records.size(); ++i) (void)records[i].release();
}

void TqelUDPObjectList::DeleteAll(bool aFreeSocket) {
  std::lock_guard guard(lock_);
  while (!list_.empty()) {
    std::unique_ptr<TqelUDPNotifyObject> record(static_cast<TqelUDPNotifyObject*>(list_.front()));
    list_.erase(list_.begin());
    // Marks the socket copy as Freed before it is destroyed. A failure here is swallowed so that
    // the remaining records are still deleted.
    if (aFreeSocket) {
      try {
        std::unique_ptr<TqelUDPSocket> copy = record->TakeSocket();
        if (copy) copy->SetFreed(true);
      } catch (...) {
      }
    }
  }
}

// ---- TqelUDPComponent ----

TqelUDPComponent::TqelUDPComponent() : d_(std::make_unique<Private>()) {}

TqelUDPComponent::~TqelUDPComponent() {
  // Comes first because Dispatch and Drain test IsDestroying() on entry, so they should turn away
  // new work before the lists go.
  BeginDestroy();
  ReleaseNotifications();
}

void TqelUDPComponent::ReleaseNotifications() {
  // Freed outside listsMutex_: a drain holds its list's lock and may then take listsMutex_.
  std::shared_ptr<TqelUDPObjectList> released[kKinds];
  {
    std::lock_guard lock(d_->listsMutex_);
    // A moved-from shared_ptr is null, so a later Drain finds no list and returns. A drain already
    // running keeps its list alive through its own shared_ptr.
    for (int kind = 0; kind < kKinds; ++kind) released[kind] = std::move(d_->lists_[kind]);
  }
  // Disconnect records that were never delivered still get their socket copies marked Freed, as
  // Drain does after delivery. The other lists delete their records unmarked, in their destructor.
  if (released[kDisconnect]) released[kDisconnect]->DeleteAll(true);
}

TqelUDPObjectList& TqelUDPComponent::List(Kind kind) {
  std::lock_guard lock(d_->listsMutex_);
  // A list is made when its kind of event is first recorded. The returned reference holds until
  // ReleaseNotifications drops the list.
  if (!d_->lists_[kind]) d_->lists_[kind] = std::make_shared<TqelUDPObjectList>();
  return *d_->lists_[kind];
}

void TqelUDPComponent::DoNotifyUDPConnect(TqelUDPSocket* aSocket) { Dispatch(kConnect, aSocket); }
void TqelUDPComponent::DoNotifyUDPDisconnect(TqelUDPSocket* aSocket) { Dispatch(kDisconnect, aSocket); }
void TqelUDPComponent::DoNotifyUDPRead(TqelUDPSocket* aSocket) { Dispatch(kRead, aSocket); }
void TqelUDPComponent::DoNotifyUDPException(TqelUDPSocket* aSocket) { Dispatch(kException, aSocket); }

void TqelUDPComponent::Dispatch(Kind kind, TqelUDPSocket* aSocket) {
  if (IsDestroying() || aSocket == nullptr) return;
  // Read once, so that a mode changed meanwhile cannot send one event down both paths.
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) {
    switch (kind) {
      case kConnect: DoUDPConnectEvent(aSocket); break;
      // The dispatched object stays its owner's: the only one ever dispatched is the client's
      // own persistent socket object.
      case kDisconnect: DoUDPDisconnectEvent(aSocket); break;
      case kRead: DoUDPReadEvent(aSocket, aSocket->MsgRead); break;
      case kException:
        // The pointer is set by DoException for the length of the report; without one there is
        // nothing to deliver.
        if (aSocket->RawException()) DoUDPExceptionEvent(aSocket, *aSocket->RawException());
        break;
      default: break;
    }
    return;
  }
  // The record is appended before the drain is scheduled, so that drain, or an earlier one still
  // running, finds it.
  TqelUDPObjectList& list = List(kind);
  switch (kind) {
    case kRead: list.AddNotifyObject(aSocket, aSocket->MsgRead); break;
    case kException: list.AddNotifyObject(aSocket, aSocket->RawException()); break;
    default: list.AddNotifyObject(aSocket); break;
  }
  // Each event schedules a drain, but one drain empties the list. If three reads are queued before
  // the main thread gets to them, the first drain delivers the three and the other two find
  // nothing.
  auto drain = [this, kind] { Drain(kind); };
  if (mode == neAsynchronous)
    QueueMethod(LifeToken(), drain);
  else
    SynchronizeMethod(LifeToken(), drain);
}

void TqelUDPComponent::Drain(Kind kind) {
  if (IsDestroying()) return;
  std::shared_ptr<TqelUDPObjectList> list;
  {
    std::lock_guard lock(d_->listsMutex_);
    // The local shared_ptr keeps the list alive even if a handler destroys the component, which
    // drops its own reference.
    list = d_->lists_[kind];
  }
  if (list == nullptr) return;
  // A handler may destroy the component: then the drain stops and touches nothing of it.
  const Liveness::Watcher alive = LifeToken().Watch();
  if (!list->BeginDrain()) return;  // a drain of this kind is further up this thread's stack;
                                    // it delivers what was just appended after what it holds
  struct EndDrain {
    // Clears the mark on every way out, a throwing handler included; otherwise later drains of
    // this kind would return at once. It refers to the list only, so it also works after the
    // component is gone.
    TqelUDPObjectList& list;
    ~EndDrain() { list.EndDrain(); }
  } endDrain{*list};

  // The records are taken out under the list's lock and delivered without it: a producer
  // appends meanwhile (it never waits for a handler), and the next round delivers that.
  for (;;) {
    // Repeats until a round finds nothing. A record appended after that last look is not stranded,
    // because Dispatch schedules a drain after each append.
    TqelUDPObjectList::Records records = list->TakeAll();
    if (records.empty()) return;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Once the component is gone the records left are freed with `records`, undelivered.
      if (!alive()) return;
      TqelUDPNotifyObject& record = *records[i];
      try {
        switch (kind) {
          case kConnect: DoUDPConnectEvent(record.Socket()); break;
          case kDisconnect: DoUDPDisconnectEvent(record.Socket()); break;
          case kRead: DoUDPReadEvent(record.Socket(), record.Bytes()); break;
          case kException:
            if (const Exception* e = record.RawException()) DoUDPExceptionEvent(record.Socket(), *e);
            break;
          default: break;
        }
      } catch (...) {
        // A disconnect record goes whether or not its handler raised; any other stays at the
        // head, for the next drain to deliver first. What this drain had not reached yet goes
        // back before anything appended meanwhile.
        if (alive()) list->PutBack(records, kind == kDisconnect ? i + 1 : i);
        throw;
      }
      // Touches only the record, which this function owns, so it is fine even when the disconnect
      // handler has just destroyed the component. The copy is marked Freed, then destroyed.
      if (kind == kDisconnect) {
        try {
          std::unique_ptr<TqelUDPSocket> copy = record.TakeSocket();
          if (copy) copy->SetFreed(true);
        } catch (...) {
        }
      }
    }
  }
}

void TqelUDPComponent::DoUDPConnectEvent(TqelUDPSocket* aSocket) {
  // The handler is copied to a local before the call, so it may replace the event or destroy the
  // component while it runs. The other event methods do the same.
  if (auto handler = OnUDPConnect.Get()) handler(this, aSocket);
}
void TqelUDPComponent::DoUDPDisconnectEvent(TqelUDPSocket* aSocket) {
  if (auto handler = OnUDPDisconnect.Get()) handler(this, aSocket);
}
void TqelUDPComponent::DoUDPReadEvent(TqelUDPSocket* aSocket, const TqelBytes& aBytes) {
  if (auto handler = OnUDPRead.Get()) handler(this, aSocket, aBytes);
}
void TqelUDPComponent::DoUDPExceptionEvent(TqelUDPSocket* aSocket, const Exception& e) {
  if (auto handler = OnUDPException.Get()) handler(this, aSocket, e);
}

bool TqelUDPComponent::DoDTLSVerifyPeer(TIdX509* aCertificate, bool AOk, int ADepth,
                                        int AError) {
  // The handler's answer replaces OpenSSL's verdict in both directions: it can accept a
  // certificate that failed the check or refuse one that passed.
  auto handler = OnDTLSVerifyPeer.Get();
  // Without a handler OpenSSL's own verdict stands: verification switched on is never waved through.
  return handler ? handler(this, aCertificate, AOk, ADepth, AError) : AOk;
}

void TqelUDPComponent::DoException(TqelUDPSocket* aSocket, const Exception& e) {
  // Without a handler no record is made, so unreported failures do not pile up in a list.
  if (!OnUDPException) return;
  try {
    if (aSocket != nullptr) {
      // Set only while it is being reported: e is gone afterwards. A handler may have destroyed
      // the component, and with it a socket object the component owns.
      const Liveness::Watcher alive = LifeToken().Watch();
      aSocket->SetRawException(&e);
      try {
        DoNotifyUDPException(aSocket);
      } catch (...) {
        if (alive()) aSocket->SetRawException(nullptr);
        throw;
      }
      // Clearing at once is right in queued mode too, since the record already holds a clone.
      if (alive()) aSocket->SetRawException(nullptr);
    } else {
      // Dispatch drops events without a socket, so this one goes straight to the handler, on the
      // calling thread whatever NotifyEvents says.
      DoUDPExceptionEvent(nullptr, e);
    }
  } catch (...) {
    // Reporting a failure never fails in turn.
  }
}

// Copies field by field, so an option added later must also be listed here or the copy keeps its
// default value. Mode comes from the argument; the one in the source options is ignored.
TqelUDPDTLS_Options TqelUDPComponent::DTLSEngineOptions(const TqelUDPDTLS_Options& options,
                                                       TwsDTLSMode mode) {
  TqelUDPDTLS_Options copy;
  copy.CertFile = options.CertFile;
  copy.KeyFile = options.KeyFile;
  copy.RootCertFile = options.RootCertFile;
  copy.VerifyCertificate = options.VerifyCertificate;
  copy.CAFile = options.CAFile;
  copy.RequirePeerCertificate = options.RequirePeerCertificate;
  copy.MaxPendingHandshakes = options.MaxPendingHandshakes;
  copy.SessionIdleTimeout = options.SessionIdleTimeout;
  copy.MaxSessions = options.MaxSessions;
  copy.MTU = options.MTU;
  copy.Password = options.Password;
  copy.Version = options.Version;
  copy.SessionTickets = options.SessionTickets;  // the ticket keys themselves come from the component
  copy.SetOpenSSL_Options(options.OpenSSL_Options());
  copy.PSKIdentity = options.PSKIdentity;
  copy.PSKKey = options.PSKKey;
  copy.PSKKeyFile = options.PSKKeyFile;
  copy.PSKFile = options.PSKFile;
  copy.PSKIdentityHint = options.PSKIdentityHint;
  copy.PSKCiphers = options.PSKCiphers;
  copy.Mode = mode;
  return copy;
}

// The engine is shared and may outlive the component, while its callbacks hold a bare `this`. The
// owner must therefore clear `alive` before the component goes. The flag is tested on entry only,
// so a callback already past the test has to finish first.
std::shared_ptr<TqelDTLS_Component> TqelUDPComponent::NewDTLSHandler(
    const std::shared_ptr<std::atomic<bool>>& alive) {
  auto engine = std::make_shared<TqelDTLS_Component>();
  engine->OnPeerRead = [this, alive](TObject* sender, const SocketAddress& peer, const TqelBytes& bytes,
                                     const TqelDTLSRoute& route) {
    if (*alive) OnDTLSHandlerRead(sender, peer, bytes, route);
  };
  engine->OnPeerWrite = [this, alive](TObject* sender, const SocketAddress& peer, const TqelBytes& bytes,
                                      const TqelDTLSRoute& route) {
    if (*alive) OnDTLSHandlerWrite(sender, peer, bytes, route);
  };
  engine->OnVerifyPeer = [this, alive](TIdX509& certificate, bool ok, int depth, int error) {
    // Once the flag is cleared the answer is false, so the certificate is refused without touching
    // the component.
    return *alive && OnDTLSHandlerVerifyPeer(&certificate, ok, depth, error);
  };
  engine->OnHandshakeMessage = [this, alive](const SocketAddress& peer, const TqelDTLSHandshakeMessage& message) {
    if (!*alive) return;
    // Holding the tracer through a shared_ptr keeps it alive for this call even if another one is
    // set meanwhile.
    if (const std::shared_ptr<const TqelDTLSHandshakeTracer> tracer = DTLSHandshakeTracer())
      (*tracer)(this, peer.IP(), peer.Port(), message);
  };
  // A route of a smaller MTU, or a smaller link the system heard of, shrinks the handshake.
  engine->OnPathMTU = [](const SocketAddress& peer) { return PathDatagramLimit(peer); };
  return engine;
}

bool TqelUDPComponent::OnDTLSHandlerVerifyPeer(TIdX509* Certificate, bool AOk, int ADepth,
                                               int AError) {
  return DoDTLSVerifyPeer(Certificate, AOk, ADepth, AError);
}

}  // namespace qel
