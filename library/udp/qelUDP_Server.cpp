#include "qelUDP_Server.h"
#include "qelUDP_ServerPrivate.h"
#include "qelUDP_ServerEndpoint.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <thread>
#include <vector>

#include "Conversions.h"
#include "DeadlineThread.h"
#include "MainThreadQueue.h"
#include "qelBase_Classes.h"
#include "qelBase_Helpers.h"
#include "qelSSL_DTLS.h"
#include "qelUDP_ServerLock.h"

namespace qel {

// ---- options -------------------------------------------------------------------------------

void TqelUDPWatchDogMonitorServer_Options::Assign(const TPersistent& source) {
  // A source of this type, or of one derived from it, is copied here; anything else is left to the
  // base class.
  if (const auto* other = dynamic_cast<const TqelUDPWatchDogMonitorServer_Options*>(&source)) {
    Enabled = other->Enabled;
    TimeOut = other->TimeOut;
    return;
  }
  TPersistent::Assign(source);
}

// ---- endpoint ------------------------------------------------------------------------------

SocketBindingPtr TqelIdUDPServer::GetBinding(const std::string& aIPAddress, int aPort) const {
  // Tested before the cast, which would wrap: 65616 would become 80 and find a binding the caller
  // did not name.
  if (aPort < 0 || aPort > 0xFFFF) return nullptr;
  return UdpServerEndpoint::GetBinding(aIPAddress, static_cast<std::uint16_t>(aPort));
}

SocketBindingPtr TqelIdUDPServer::AddBinding(const std::string& aIPAddress, int aPort,
                                             const std::string& aName) {
  const std::uint16_t port = PortNumber(aPort);
  if (SocketBindingPtr existing = GetBinding(aIPAddress, port)) return existing;
  return UdpServerEndpoint::AddBinding(aIPAddress, port, aName);
}

bool TqelIdUDPServer::RemoveBinding(const std::string& aIPAddress, int aPort) {
  // As in GetBinding, a port outside 0..65535 names nothing. Without the test, -1 would become
  // 65535 and could close another binding.
  if (aPort < 0 || aPort > 0xFFFF) return false;
  return UdpServerEndpoint::RemoveBinding(aIPAddress, static_cast<std::uint16_t>(aPort));
}

// ---- component -----------------------------------------------------------------------------

TqelUDPServer_Base::TqelUDPServer_Base() : d_(std::make_unique<Private>()) {
  FReceiveBufferSize = UdpServerEndpoint::kDefaultReceiveBufferSize;
  SetNotifyEvents(neNoSync);
  d_->FWatchDog.Enabled = false;
  d_->FWatchDog.Interval = 10;
}

void TqelUDPServer_Base::ShutdownForDestruction() {
  if (d_->shutDownForDestruction_.exchange(true)) return;
  BeginDestroy();
  d_->alive_->store(false);
  // No tick starts inside the component after this; Close waits for one that is inside.
  ReleaseTimers();
  {
    // Destroyed by a handler on a listener: a stop inside the gate that waits for this very
    // listener must let it go, or neither ever goes on.
    std::lock_guard lock(d_->endpointMutex_);
    if (d_->FUDPServer) d_->FUDPServer->DisownCallingListener();
  }
  // Threads that have not entered yet never will; those inside are waited for.
  d_->shared_->Close();
  Deactivate();
}

TqelUDPServer_Base::~TqelUDPServer_Base() {
  ShutdownForDestruction();
  std::unique_ptr<TqelIdUDPServer> endpoint;
  {
    std::lock_guard lock(d_->endpointMutex_);
    d_->endpoint_.store(nullptr);
    endpoint = std::move(d_->FUDPServer);
  }
  endpoint.reset();
  ClearDTLS();
  d_->FIdLogFile.reset();
  ReleaseTimers();
  ReleaseNotifications();
}

void TqelUDPServer_Base::DoEnterCS() { d_->shared_->Acquire(); }
void TqelUDPServer_Base::DoLeaveCS() { d_->shared_->Release(); }

TqelIdUDPServer& TqelUDPServer_Base::GetUDPServer() {
  // Made once and kept until the destructor: every write asks for it.
  if (TqelIdUDPServer* endpoint = d_->endpoint_.load(std::memory_order_acquire)) return *endpoint;
  std::lock_guard lock(d_->endpointMutex_);
  if (!d_->FUDPServer) {
    auto endpoint = std::make_unique<TqelIdUDPServer>();
    endpoint->OnUDPRead = [this](SocketBinding& binding, const SocketAddress& from, const TqelBytes& data,
                                 SendBatch& replies) { OnServerUDPRead(binding, from, data, &replies); };
    endpoint->OnUDPException = [this](SocketBinding& binding, const Exception& error) {
      OnServerUDPException(binding, error);
    };
    endpoint->OnSendException = [this](SocketBinding& binding, const SocketAddress& to, const Exception& error) {
      OnServerSendException(binding, to, error);
    };
    d_->FUDPServer = std::move(endpoint);
    d_->endpoint_.store(d_->FUDPServer.get(), std::memory_order_release);
  }
  return *d_->FUDPServer;
}

void TqelUDPServer_Base::SetPort(int value) { FPort = PortNumber(value); }

std::string TqelUDPServer_Base::Host() const {
  std::lock_guard lock(d_->optionsMutex_);
  return d_->FHost;
}

void TqelUDPServer_Base::SetHost(const std::string& value) {
  std::lock_guard lock(d_->optionsMutex_);
  d_->FHost = value;
}

TqelIdLogFileBase* TqelUDPServer_Base::GetIdLogFile() {
  if (!d_->logEnabled_.load()) return nullptr;  // asked for every datagram, by every listener
  std::lock_guard lock(d_->optionsMutex_);
  if (!d_->FLogFile.Enabled || d_->FLogFile.FileName.empty()) return nullptr;
  if (!d_->FIdLogFile) d_->FIdLogFile = std::make_shared<TqelIdUDPLogFile>();
  d_->FIdLogFile->SetFilenameLocked(d_->FLogFile.FileName);
  return d_->FIdLogFile.get();
}

TqelUDPLogFile TqelUDPServer_Base::LogFile() const {
  std::lock_guard lock(d_->optionsMutex_);
  return d_->FLogFile;
}

void TqelUDPServer_Base::SetLogFile(const TqelUDPLogFile& value) {
  std::lock_guard lock(d_->optionsMutex_);
  d_->FLogFile.Assign(value);
  d_->logEnabled_ = d_->FLogFile.Enabled && !d_->FLogFile.FileName.empty();
}

TqelUDPWatchDogServer_Options TqelUDPServer_Base::WatchDog() const {
  std::lock_guard lock(d_->optionsMutex_);
  return d_->FWatchDog;
}

void TqelUDPServer_Base::SetWatchDog(const TqelUDPWatchDogServer_Options& value) {
  std::lock_guard lock(d_->optionsMutex_);
  d_->FWatchDog.Assign(value);
}

void TqelUDPServer_Base::SetWatchDogMonitor(const TqelUDPWatchDogMonitorServer_Options& value) {
  std::lock_guard lock(d_->optionsMutex_);
  d_->FWatchDog.SetMonitor(value);
  d_->monitorEnabled_ = d_->FWatchDog.Monitor.Enabled;
}

TqelUDPHeartBeat_Options TqelUDPServer_Base::HeartBeat() const {
  std::lock_guard lock(d_->optionsMutex_);
  TqelUDPHeartBeat_Options copy;
  copy.Assign(d_->FHeartBeat);
  return copy;
}

void TqelUDPServer_Base::SetHeartBeat(const TqelUDPHeartBeat_Options& value) {
  std::lock_guard lock(d_->optionsMutex_);
  d_->FHeartBeat.Assign(value);
}

TqelUDPDTLS_Options TqelUDPServer_Base::DTLSOptions() const {
  std::lock_guard lock(d_->optionsMutex_);
  return d_->FDTLSOptions;
}

void TqelUDPServer_Base::SetDTLSOptions(const TqelUDPDTLS_Options& value) {
  std::lock_guard lock(d_->optionsMutex_);
  d_->FDTLSOptions.Assign(value);
  d_->dtlsOptionsChanged_ = true;
  d_->dtlsGeneration_ = 0;  // listeners take the engine again, which applies the options
}

TIdSocketHandles& TqelUDPServer_Base::Bindings() { return GetUDPServer().Bindings(); }

void TqelUDPServer_Base::SetBindings(const TIdSocketHandles& value) { Bindings().Assign(value); }

SocketBindingPtr TqelUDPServer_Base::AddBinding(const std::string& aIPAddress, int aPort,
                                                const std::string& aName) {
  return GetUDPServer().AddBinding(aIPAddress, aPort, aName);
}

bool TqelUDPServer_Base::RemoveBinding(const std::string& aIPAddress, int aPort) {
  return GetUDPServer().RemoveBinding(aIPAddress, aPort);
}

SocketBindingPtr TqelUDPServer_Base::GetBinding(const std::string& aIPAddress, int aPort) {
  return GetUDPServer().GetBinding(aIPAddress, aPort);
}

// ---- groups and broadcast ------------------------------------------------------------------

void TqelUDPServer_Base::JoinGroup(const std::string& Group, const std::string& Interface) {
  // Covers a join while DTLS is on. A group joined earlier, with DTLS still off, is caught by
  // Activate.
  if (DTLS()) RequireSinglePeer(Group, "DTLS");
  GetUDPServer().JoinGroup(Group, Interface);
}

bool TqelUDPServer_Base::LeaveGroup(const std::string& Group, const std::string& Interface) {
  return GetUDPServer().LeaveGroup(Group, Interface);
}

std::vector<GroupMembership> TqelUDPServer_Base::Groups() { return GetUDPServer().Groups(); }

// These settings live in the endpoint, so even reading one creates it.
bool TqelUDPServer_Base::ReuseSocket() { return GetUDPServer().ReuseSocket(); }
void TqelUDPServer_Base::SetReuseSocket(bool value) { GetUDPServer().SetReuseSocket(value); }
bool TqelUDPServer_Base::Broadcast() { return GetUDPServer().Broadcast(); }
void TqelUDPServer_Base::SetBroadcast(bool value) { GetUDPServer().SetBroadcast(value); }

// ---- Active --------------------------------------------------------------------------------

bool TqelUDPServer_Base::Active() {
  if (IsDesigning() || IsLoading()) return d_->FActive.load();
  return GetUDPServer().Active();
}

void TqelUDPServer_Base::SetActive(bool value) {
  if (IsDesigning() || IsLoading()) {
    d_->FActive = value;
    return;
  }
  if (value)
    Activate();
  else
    Deactivate();
}

void TqelUDPServer_Base::Loaded() {
  TqelUDPComponent::Loaded();
  const bool stored = d_->FActive.load();
  if (Active() != stored) SetActive(stored);
}

void TqelUDPServer_Base::Activate() {
  const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
  try {
    {
      // Not held while anything waits for a listener.
      std::lock_guard activation(d_->activationMutex_);
      TqelIdUDPServer& endpoint = GetUDPServer();
      if (endpoint.Active()) return;
      const std::string host = Host();
      const auto port = static_cast<std::uint16_t>(Port());
      endpoint.SetHost(host);
      endpoint.SetDefaultPort(port);
      endpoint.SetIPVersion(IPVersion());
      d_->FWatchDogEnabled = WatchDog().Enabled;
      // With Host empty the endpoint makes its wildcard bindings itself.
      if (!host.empty() && endpoint.Bindings().Count() == 0) {
        SocketBindingPtr binding = endpoint.Bindings().Add();
        binding->SetIP(host);
        binding->SetPort(port);
      }
      endpoint.SetListenersPerBinding(ListenersPerBinding());
      endpoint.SetReceiveBufferSize(ReceiveBufferSize());
      // A missing library, certificate or key fails the start here, before anything listens.
      std::shared_ptr<TqelDTLS_Component> engine;
      if (DTLS()) {
        const std::vector<GroupMembership> groups = endpoint.Groups();
        if (!groups.empty()) RequireSinglePeer(groups.front().Group, "DTLS");
        RequireSinglePeer(host, "DTLS");
        engine = GetDTLSHandler();
        engine->Initialize();
      }
      endpoint.Activate();
      if (engine) StartDTLSTimer(std::move(engine));
    }
    DoStartup();
  } catch (...) {
    if (!*alive) return;  // an OnStartup handler destroyed the component
    std::unique_ptr<Exception> e = CurrentException();
    DoException(nullptr, *e);
    if (!*alive) return;
    // The watchdog retries a start that failed.
    if (d_->FWatchDogEnabled.load()) StartWatchDog();
  }
}

void TqelUDPServer_Base::Deactivate() {
  const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
  // Until the listeners are stopped, writes that would wait for the lock fail instead.
  d_->shared_->BeginStop();
  try {
    d_->FWatchDogEnabled = false;
    StopDTLSTimer();
    GetUDPServer().Deactivate();
    ClearDTLS();
  } catch (...) {
    d_->shared_->EndStop();
    std::unique_ptr<Exception> e = CurrentException();
    DoException(nullptr, *e);
    return;
  }
  d_->shared_->EndStop();
  try {
    DoShutdown();
  } catch (...) {
    if (!*alive) return;  // an OnShutdown handler destroyed the component
    std::unique_ptr<Exception> e = CurrentException();
    DoException(nullptr, *e);
  }
}

void TqelUDPServer_Base::DoStartup() {
  {
    std::lock_guard lock(d_->watchDogMutex_);
    d_->FWatchDogMonitorSecret = NewGuid();
  }
  if (d_->FWatchDogEnabled.load()) StartWatchDog();
  if (auto handler = OnStartup.Get()) handler(this);
}

void TqelUDPServer_Base::DoShutdown() {
  {
    std::lock_guard lock(d_->watchDogMutex_);
    d_->FWatchDogMonitorSecret.clear();
    d_->probeSenders_.clear();
  }
  FWatchDogMonitorWaiting = false;
  StopWatchDog();
  if (auto handler = OnShutdown.Get()) handler(this);
}

void TqelUDPServer_Base::Start() { TUDPServerThread::Start(this); }
void TqelUDPServer_Base::Stop() { TUDPServerThread::Stop(this); }
void TqelUDPServer_Base::ReStart() { TUDPServerThread::ReStart(this); }

// ---- receiving -----------------------------------------------------------------------------

std::unique_ptr<TqelUDPSocketServer> TqelUDPServer_Base::CreateUDPSocket(SocketBinding& aBinding,
                                                                         const SocketAddress& aPeer,
                                                                         const std::string& aPeerIP) {
  auto socket = std::make_unique<TqelUDPSocketServer>();
  try {
    socket->SetTransport(trpUDP);
    socket->OnException = [this](TObject* sender, const Exception& e) { OnSocketException(sender, e); };
    const std::uint16_t peerPort = aPeer.Port();
    socket->SetPeerAddress(aPeer, aPeerIP);
    // Base64 of "ip:port", made only when a handler reads it.
    socket->DeferGuid();
    socket->SetLogFile(GetIdLogFile());
    std::string localIP;
    std::uint16_t localPort = 0;
    TIdIPVersion localVersion = Id_IPv4;
    aBinding.Configuration(localIP, localPort, localVersion);
    // The local address comes from the binding that received the datagram, not from Host and Port,
    // which may have changed since the start.
    socket->SetPeerData(this, aPeerIP, peerPort, localIP, localPort, localVersion == Id_IPv6 ? ipV6 : ipV4);
  } catch (...) {
    std::unique_ptr<Exception> e = CurrentException();
    DoException(socket.get(), *e);
  }
  return socket;
}

void TqelUDPServer_Base::OnServerUDPRead(SocketBinding& aBinding, const SocketAddress& aFrom,
                                         const TqelBytes& aData, SendBatch* aReplies) {
  if (IsDestroying()) return;
  const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
  try {
    if (IsWatchDogMonitorMessage(aFrom, aData)) return;
    if (DTLS()) {
      // Plaintext comes back through OnDTLSHandlerRead; handshake records stop in the engine.
      DTLSEngine()->Read(aFrom, aData, TqelDTLSRoute{aBinding.weak_from_this(), aReplies});
      return;
    }
    std::unique_ptr<TqelUDPSocketServer> socket = CreateUDPSocket(aBinding, aFrom, aFrom.IP());
    socket->SetReplies(aReplies);
    socket->LogData(aData);
    socket->MsgRead = aData;
    DoNotifyUDPRead(socket.get());
  } catch (...) {
    if (!*alive) return;  // a handler destroyed the component
    std::unique_ptr<Exception> e = CurrentException();
    DoException(nullptr, *e);
  }
}

void TqelUDPServer_Base::OnServerUDPException(SocketBinding& aBinding, const Exception& aError) {
  if (IsDestroying()) return;
  const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
  try {
    const SocketAddress peer = aBinding.Peer();
    std::unique_ptr<TqelUDPSocketServer> socket =
        CreateUDPSocket(aBinding, peer, peer.Length() > 0 ? peer.IP() : std::string());
    socket->SetRawException(&aError);
    DoNotifyUDPException(socket.get());
    if (!*alive) return;
    socket->SetRawException(nullptr);
  } catch (...) {
    if (!*alive) return;
    std::unique_ptr<Exception> e = CurrentException();
    DoException(nullptr, *e);
  }
}

void TqelUDPServer_Base::OnServerSendException(SocketBinding& aBinding, const SocketAddress& aTo,
                                                const Exception& aError) {
  if (IsDestroying()) return;
  const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
  try {
    // Reported as the write itself would have: with a socket object for the reply's peer.
    std::unique_ptr<TqelUDPSocketServer> socket = CreateUDPSocket(aBinding, aTo, aTo.IP());
    DoException(socket.get(), aError);
  } catch (...) {
    if (!*alive) return;
    std::unique_ptr<Exception> e = CurrentException();
    DoException(nullptr, *e);
  }
}

void TqelUDPServer_Base::OnSocketException(TObject* Sender, const Exception& E) {
  // A sender that is no UDP socket gives null, and the error is reported without a socket object.
  DoException(dynamic_cast<TqelUDPSocket*>(Sender), E);
}

// ---- writing -------------------------------------------------------------------------------

void TqelUDPServer_Base::WriteData(const std::string& aIP, std::uint16_t aPort, const std::string& aValue) {
  WriteData(aIP, aPort, StringToUTF8Bytes(aValue));
}

void TqelUDPServer_Base::WriteData(const std::string& aIP, std::uint16_t aPort, const TqelBytes& aBytes) {
  // An empty source IP means no source; the port is then ignored.
  DoWriteData(aIP, aPort, 0, "", aBytes);
}

void TqelUDPServer_Base::WriteData(const std::string& aSourceIP, std::uint16_t aSourcePort,
                                   const std::string& aIP, std::uint16_t aPort, const std::string& aValue) {
  WriteData(aSourceIP, aSourcePort, aIP, aPort, StringToUTF8Bytes(aValue));
}

void TqelUDPServer_Base::WriteData(const std::string& aSourceIP, std::uint16_t aSourcePort,
                                   const std::string& aIP, std::uint16_t aPort, const TqelBytes& aBytes) {
  DoWriteData(aIP, aPort, aSourcePort, aSourceIP, aBytes);
}

namespace {

// Holds the writers' side of the component lock for one write; a write during a stop fails
// instead of waiting.
class WriteLock {
 public:
  explicit WriteLock(TqelUDPServerShared& shared) : shared_(&shared) {
    if (!shared.AcquireWriter()) throw Exception("Cannot write: the UDP server is stopping", Errc::NotActive);
  }
  ~WriteLock() { Unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  void Unlock() {
    if (shared_ != nullptr) shared_->ReleaseWriter();
    shared_ = nullptr;
  }

 private:
  TqelUDPServerShared* shared_;
};

}  // namespace

SocketBindingPtr TqelUDPServer_Base::WritingBinding(const std::string& aSourceIP, std::uint16_t aSourcePort,
                                                    TIdIPVersion aPeerVersion) {
  TqelIdUDPServer& endpoint = GetUDPServer();
  // Nothing is brought up as a side effect of a write; the current binding is there while active.
  SocketBindingPtr binding = endpoint.CurrentBinding();
  if (!binding) throw Exception("Cannot write: the UDP server is not active", Errc::NotActive);
  if (!aSourceIP.empty()) {
    if (SocketBindingPtr source = endpoint.GetBinding(aSourceIP, aSourcePort)) binding = std::move(source);
  }
  // A wildcard server listens on IPv4 and IPv6: a reply to a peer of the other family than the
  // chosen binding leaves through the first binding of the peer's family, where it was heard.
  if (binding->IPVersion() != aPeerVersion) {
    for (const SocketBindingPtr& candidate : endpoint.Bindings().Snapshot()) {
      if (candidate->IPVersion() == aPeerVersion) return candidate;
    }
  }
  return binding;
}

void TqelUDPServer_Base::DoWriteData(const std::string& aIP, std::uint16_t aPort, std::uint16_t aSourcePort,
                                     const std::string& aSourceIP, const TqelBytes& aBytes) {
  // Resolved once, before the lock (a name's look-up may take long): a name of IPv6 addresses
  // only goes out through an IPv6 binding, as a literal of its version does.
  const SocketAddress peer = ResolveAddress(aIP, aPort, ContainsText(aIP, ":") ? Id_IPv6 : Id_IPv4);
  WriteLock lock(*d_->shared_);
  const SocketBindingPtr binding = WritingBinding(aSourceIP, aSourcePort, peer.IPVersion());
  if (DTLS()) {
    // A peer with a session is answered through the binding it lives on.
    RequireSinglePeer(peer, "DTLS");
    // A write to a peer whose handshake runs waits for it: holding nothing other writers need.
    lock.Unlock();
    DTLSEngine()->Write(peer, aBytes, TqelDTLSRoute{binding, nullptr});
    return;
  }
  // The text a binding's send resolves again: the name's IPv6 address where the name alone
  // would pass for IPv4 (a literal keeps its own text, scope id and all).
  DoWriteBuffer(binding.get(), peer.IPVersion() == Id_IPv6 && !ContainsText(aIP, ":") ? peer.IP() : aIP, aBytes, aPort);
}

void TqelUDPServer_Base::WriteToPeer(const SocketAddress& aPeer, const TqelBytes& aBytes, SendBatch* aReplies) {
  WriteLock lock(*d_->shared_);
  TqelIdUDPServer& endpoint = GetUDPServer();
  const SocketBinding* current = endpoint.CurrentBindingAddress();
  if (DTLS()) {
    if (current == nullptr) throw Exception("Cannot write: the UDP server is not active", Errc::NotActive);
    // The peer's session answers through the binding it is heard on.
    lock.Unlock();
    DTLSEngine()->Write(aPeer, aBytes, TqelDTLSRoute{{}, aReplies});
    return;
  }
  // A reply on the listener of the binding it leaves by (or of a sibling of it): through that
  // listener's socket, with its held replies, taking no lock another listener takes.
  if (current != nullptr && aReplies != nullptr && aReplies->Holds(current) &&
      aReplies->Owner()->IPVersion() == aPeer.IPVersion()) {
    endpoint.SendTo(*aReplies->Owner(), aPeer, aBytes, aReplies);
    return;
  }
  const SocketBindingPtr binding = WritingBinding("", 0, aPeer.IPVersion());
  endpoint.SendTo(*binding, aPeer, aBytes, aReplies);
}

void TqelUDPServer_Base::DoWriteBuffer(SocketBinding* aBinding, const std::string& aIP,
                                       const TqelBytes& aBytes,
                                       std::uint16_t aPort) {
  if (aBinding == nullptr) return;
  const TIdIPVersion version = ContainsText(aIP, ":") ? Id_IPv6 : Id_IPv4;
  GetUDPServer().SendTo(*aBinding, aIP, aPort, version, aBytes);
}

}  // namespace qel
