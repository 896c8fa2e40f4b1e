#include "qelUDP_Server.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <thread>
#include <vector>

#include "MainThreadQueue.h"
#include "UdpClientEndpoint.h"
#include "qelBase_Classes.h"
#include "qelBase_Helpers.h"
#include "qelSSL_DTLS.h"

namespace qel {

// ---- shared state of a component and its start/stop threads --------------------------------

// Outlives the component while a TUDPServerThread holds it, so such a thread can always release
// the component lock and leave the gate, even when a handler it ran destroyed the component.
struct TqelUDPServerShared {
  std::mutex mutex;  // guards everything below
  // The lock's waiters never run the main thread's queue: a queued handler could destroy the
  // component under a write that waits for the lock.
  std::condition_variable changed;
  // What Close and a restart wait for (threads leaving, stops ending), also on the main thread.
  Waitable progress;

  // The component lock: re-entrant, and aware of deactivations in progress.
  std::thread::id owner;
  int depth = 0;
  int stopping = 0;
  std::thread::id stopper;  // the thread of the latest BeginStop

  // The gate: threads that entered run inside the component; none enters once it is closed.
  bool closed = false;
  std::vector<std::thread::id> inside;

  void Acquire() { (void)Take(/*failWhileStopping=*/false); }

  // A writer must not wait for the lock while a deactivation runs: the deactivation may hold it
  // while it waits for the very listener that is writing.
  bool AcquireUnlessStopping() { return Take(/*failWhileStopping=*/true); }

  void Release() {
    std::lock_guard lock(mutex);
    if (depth == 0 || owner != std::this_thread::get_id()) return;
    if (--depth == 0) {
      owner = {};
      changed.notify_all();
    }
  }

  void BeginStop() {
    std::lock_guard lock(mutex);
    ++stopping;
    stopper = std::this_thread::get_id();
    changed.notify_all();
  }

  // A restart waits for the stop to be over.
  void EndStop() {
    std::lock_guard lock(mutex);
    --stopping;
    progress.NotifyAll();
  }

  bool Enter() {
    std::lock_guard lock(mutex);
    if (closed) return false;
    inside.push_back(std::this_thread::get_id());
    return true;
  }

  void Leave() {
    std::lock_guard lock(mutex);
    auto it = std::find(inside.begin(), inside.end(), std::this_thread::get_id());
    if (it != inside.end()) inside.erase(it);
    progress.NotifyAll();
  }

  bool Closed() {
    std::lock_guard lock(mutex);
    return closed;
  }

  // Closes the gate and waits for the threads inside, except the caller's own (a handler run by
  // such a thread may be destroying the component).
  void Close() {
    std::unique_lock lock(mutex);
    closed = true;
    progress.NotifyAll();  // a restart waiting inside gives up
    const std::thread::id self = std::this_thread::get_id();
    // A thread inside may be waiting for the main thread (a synchronous event).
    MainThread::Wait(progress, lock, [&] {
      return std::all_of(inside.begin(), inside.end(), [&](std::thread::id id) { return id == self; });
    });
  }

  // Waits until the gate is closed or stopped() holds (checked after every stop and release).
  void WaitClosedOr(const std::function<bool()>& stopped) {
    std::unique_lock lock(mutex);
    MainThread::Wait(progress, lock, [&] { return closed || stopped(); });
  }

 private:
  bool Take(bool failWhileStopping) {
    std::unique_lock lock(mutex);
    const std::thread::id self = std::this_thread::get_id();
    changed.wait(lock, [&] { return depth == 0 || owner == self || (failWhileStopping && stopping > 0); });
    if (depth != 0 && owner != self) return false;
    // The stopping thread itself may run a queued event while it waits for the listeners; a
    // reply from there would go to a socket already handed to its listener for closing.
    if (failWhileStopping && stopping > 0 && stopper == self) return false;
    owner = self;
    ++depth;
    return true;
  }
};

namespace {

// 7-bit US-ASCII: every other character (a whole UTF-8 sequence) becomes one "?".
TqelBytes StringToUSASCIIBytes(const std::string& text) {
  TqelBytes bytes;
  bytes.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c < 0x80) {
      bytes.push_back(c);
      continue;
    }
    bytes.push_back('?');
    const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    auto continuation = [&] { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    for (int k = 1; k < length && i < text.size() && continuation(); ++k) ++i;
  }
  return bytes;
}

}  // namespace

// ---- options -------------------------------------------------------------------------------

void TqelUDPWatchDogMonitorServer_Options::Assign(const TPersistent& source) {
  if (const auto* other = dynamic_cast<const TqelUDPWatchDogMonitorServer_Options*>(&source)) {
    Enabled = other->Enabled;
    TimeOut = other->TimeOut;
    return;
  }
  TPersistent::Assign(source);
}

// ---- endpoint ------------------------------------------------------------------------------

SocketBindingPtr TqelIdUDPServer::GetBinding(const std::string& aIPAddress, int aPort) const {
  if (aPort < 0 || aPort > 0xFFFF) return nullptr;
  return UdpServerEndpoint::GetBinding(aIPAddress, static_cast<std::uint16_t>(aPort));
}

SocketBindingPtr TqelIdUDPServer::AddBinding(const std::string& aIPAddress, int aPort,
                                             const std::string& aName) {
  if (SocketBindingPtr existing = GetBinding(aIPAddress, aPort)) return existing;
  return UdpServerEndpoint::AddBinding(aIPAddress, static_cast<std::uint16_t>(aPort & 0xFFFF), aName);
}

bool TqelIdUDPServer::RemoveBinding(const std::string& aIPAddress, int aPort) {
  if (aPort < 0 || aPort > 0xFFFF) return false;
  return UdpServerEndpoint::RemoveBinding(aIPAddress, static_cast<std::uint16_t>(aPort));
}

// ---- socket object -------------------------------------------------------------------------

void TqelUDPSocketServer::SetPeerData(TqelUDPServer_Base* aServer, const std::string& aPeerIP,
                                      int aPeerPort, const std::string& aLocalIP, int aLocalPort,
                                      TwsIPVersion aIPVersion) {
  server_ = aServer;
  SetIP(aPeerIP);
  SetPort(aPeerPort);
  SetLocalIP(aLocalIP);
  SetLocalPort(aLocalPort);
  SetIPVersion(aIPVersion);
}

void TqelUDPSocketServer::SetPeerAddress(const SocketAddress& aPeer, const std::string& aPeerIP) {
  std::lock_guard lock(peerMutex_);
  peer_ = aPeer;
  peerIP_ = aPeerIP;
}

bool TqelUDPSocketServer::PeerAddress(SocketAddress& aPeer, std::string& aPeerIP) const {
  std::lock_guard lock(peerMutex_);
  if (peer_.Length() == 0) return false;
  aPeer = peer_;
  aPeerIP = peerIP_;
  return true;
}

bool TqelUDPSocketServer::ClearDTLS() {
  TqelUDPServer_Base* server = Server();
  if (server == nullptr) return false;
  return server->ClearDTLSSession(IP(), static_cast<std::uint16_t>(Port()));
}

void TqelUDPSocketServer::Assign(const TqelUDPSocket* aSource) {
  TqelUDPSocket_Indy::Assign(aSource);
  if (const auto* source = dynamic_cast<const TqelUDPSocketServer*>(aSource)) {
    server_ = source->Server();
    SocketAddress peer;
    std::string peerIP;
    if (source->PeerAddress(peer, peerIP)) SetPeerAddress(peer, peerIP);
  }
}

void TqelUDPSocketServer::DoWriteData(const std::string& aValue) {
  TqelUDPSocket_Indy::DoWriteData(aValue);
  DoWriteData(StringToUSASCIIBytes(aValue));
}

void TqelUDPSocketServer::DoWriteData(const TqelBytes& aValue) {
  TqelUDPSocket_Indy::DoWriteData(aValue);
  TqelUDPServer_Base* server = Server();
  if (server == nullptr) return;
  const std::string ip = IP();
  const auto port = static_cast<std::uint16_t>(Port());
  // The sender's address as received, unless a handler pointed the object elsewhere.
  SocketAddress peer;
  std::string peerIP;
  if (PeerAddress(peer, peerIP) && peerIP == ip && peer.Port() == port)
    server->WriteToPeer(peer, ip, aValue);
  else
    server->WriteData(ip, port, aValue);
}

void TqelUDPSocketServer::DoWriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                      const std::string& aValue) {
  TqelUDPSocket_Indy::DoWriteData(aIPAddress, aPort, aValue);
  if (TqelUDPServer_Base* server = Server()) server->WriteData(aIPAddress, aPort, StringToUTF8Bytes(aValue));
}

void TqelUDPSocketServer::DoWriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                      const TqelBytes& aValue) {
  TqelUDPSocket_Indy::DoWriteData(aIPAddress, aPort, aValue);
  if (TqelUDPServer_Base* server = Server()) server->WriteData(aIPAddress, aPort, aValue);
}

// ---- start/stop threads --------------------------------------------------------------------

TUDPServerThread::TUDPServerThread(Method aMethod, TqelUDPServer_Base* aServer)
    : TqelIdThread(/*createSuspended=*/false, /*loop=*/false, "UDPServerThread"),
      FServer(aServer),
      FMethod(aMethod),
      shared_(aServer ? aServer->shared_ : nullptr) {
  SetFreeOnTerminate(true);
  WorkerThread::Start();
}

TUDPServerThread::~TUDPServerThread() { TerminateAndWait(); }

void TUDPServerThread::Start(TqelUDPServer_Base* aServer) {
  (void)std::make_unique<TUDPServerThread>(Method::Start, aServer).release();  // frees itself
}

void TUDPServerThread::Stop(TqelUDPServer_Base* aServer) {
  (void)std::make_unique<TUDPServerThread>(Method::Stop, aServer).release();
}

void TUDPServerThread::ReStart(TqelUDPServer_Base* aServer) {
  (void)std::make_unique<TUDPServerThread>(Method::ReStart, aServer).release();
}

void TUDPServerThread::RunCycle() {
  TqelIdThread::RunCycle();
  if (FServer == nullptr || !shared_->Enter()) return;
  const std::shared_ptr<TqelUDPServerShared> shared = shared_;
  try {
    switch (FMethod) {
      case Method::Start:
      case Method::Stop:
        shared->Acquire();
        try {
          FServer->SetActive(FMethod == Method::Start);
        } catch (...) {
        }
        shared->Release();
        break;
      case Method::ReStart:
        // Does not take the lock itself: the stop and start threads do. A closed gate means the
        // component is being destroyed.
        if (FServer->Active()) Stop(FServer);
        shared->WaitClosedOr([this] { return !FServer->Active(); });
        if (!shared->Closed()) Start(FServer);
        break;
    }
  } catch (...) {
  }
  shared->Leave();
}

// ---- component -----------------------------------------------------------------------------

TqelUDPServer_Base::TqelUDPServer_Base() : shared_(std::make_shared<TqelUDPServerShared>()) {
  SetNotifyEvents(neNoSync);
  FWatchDog.Enabled = false;
  FWatchDog.Interval = 10;
}

void TqelUDPServer_Base::ShutdownForDestruction() {
  if (shutDownForDestruction_.exchange(true)) return;
  BeginDestroy();
  alive_->store(false);
  // No tick starts inside the component after this; Close waits for one that is inside.
  ReleaseTimers();
  {
    // Destroyed by a handler on a listener: a stop inside the gate that waits for this very
    // listener must let it go, or neither ever goes on.
    std::lock_guard lock(endpointMutex_);
    if (FUDPServer) FUDPServer->DisownCallingListener();
  }
  // Threads that have not entered yet never will; those inside are waited for.
  shared_->Close();
  Deactivate();
}

TqelUDPServer_Base::~TqelUDPServer_Base() {
  ShutdownForDestruction();
  std::unique_ptr<TqelIdUDPServer> endpoint;
  {
    std::lock_guard lock(endpointMutex_);
    endpoint = std::move(FUDPServer);
  }
  endpoint.reset();
  ClearDTLS();
  FIdLogFile.reset();
  ReleaseTimers();
  ReleaseNotifications();
}

void TqelUDPServer_Base::DoEnterCS() { shared_->Acquire(); }
void TqelUDPServer_Base::DoLeaveCS() { shared_->Release(); }

TqelIdUDPServer& TqelUDPServer_Base::GetUDPServer() {
  std::lock_guard lock(endpointMutex_);
  if (!FUDPServer) {
    auto endpoint = std::make_unique<TqelIdUDPServer>();
    endpoint->OnUDPRead = [this](SocketBinding& binding, const SocketAddress& from, const TqelBytes& data) {
      OnServerUDPRead(binding, from, data);
    };
    endpoint->OnUDPException = [this](SocketBinding& binding, const std::string& message) {
      OnServerUDPException(binding, message);
    };
    FUDPServer = std::move(endpoint);
  }
  return *FUDPServer;
}

std::string TqelUDPServer_Base::Host() const {
  std::lock_guard lock(optionsMutex_);
  return FHost;
}

void TqelUDPServer_Base::SetHost(const std::string& value) {
  std::lock_guard lock(optionsMutex_);
  FHost = value;
}

TqelIdLogFileBase* TqelUDPServer_Base::GetIdLogFile() {
  std::lock_guard lock(optionsMutex_);
  if (!FLogFile.Enabled || FLogFile.FileName.empty()) return nullptr;
  if (!FIdLogFile) FIdLogFile = std::make_shared<TqelIdUDPLogFile>();
  FIdLogFile->SetFilenameLocked(FLogFile.FileName);
  return FIdLogFile.get();
}

TqelUDPLogFile TqelUDPServer_Base::LogFile() const {
  std::lock_guard lock(optionsMutex_);
  return FLogFile;
}

void TqelUDPServer_Base::SetLogFile(const TqelUDPLogFile& value) {
  std::lock_guard lock(optionsMutex_);
  FLogFile.Assign(value);
}

TqelUDPWatchDogServer_Options TqelUDPServer_Base::WatchDog() const {
  std::lock_guard lock(optionsMutex_);
  return FWatchDog;
}

void TqelUDPServer_Base::SetWatchDog(const TqelUDPWatchDogServer_Options& value) {
  std::lock_guard lock(optionsMutex_);
  FWatchDog.Assign(value);
}

void TqelUDPServer_Base::SetWatchDogMonitor(const TqelUDPWatchDogMonitorServer_Options& value) {
  std::lock_guard lock(optionsMutex_);
  FWatchDog.SetMonitor(value);
}

TqelUDPHeartBeat_Options TqelUDPServer_Base::HeartBeat() const {
  std::lock_guard lock(optionsMutex_);
  TqelUDPHeartBeat_Options copy;
  copy.Assign(FHeartBeat);
  return copy;
}

void TqelUDPServer_Base::SetHeartBeat(const TqelUDPHeartBeat_Options& value) {
  std::lock_guard lock(optionsMutex_);
  FHeartBeat.Assign(value);
}

TqelUDPDTLS_Options TqelUDPServer_Base::DTLSOptions() const {
  std::lock_guard lock(optionsMutex_);
  return FDTLSOptions;
}

void TqelUDPServer_Base::SetDTLSOptions(const TqelUDPDTLS_Options& value) {
  std::lock_guard lock(optionsMutex_);
  FDTLSOptions.Assign(value);
  dtlsOptionsChanged_ = true;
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

std::shared_ptr<TqelDTLS_Component> TqelUDPServer_Base::GetDTLSHandler() {
  std::lock_guard lock(optionsMutex_);
  if (!FDTLSHandler) {
    FDTLSHandler = NewDTLSHandler(alive_);
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    FDTLSHandler->OnTimersChanged = [this, alive] {
      if (*alive) WakeDTLSTimer();
    };
    dtlsOptionsChanged_ = true;
  }
  // Once per change, not per datagram; applied under the lock so an older copy cannot land last.
  if (dtlsOptionsChanged_) {
    FDTLSHandler->SetDTLSOptions(DTLSEngineOptions(FDTLSOptions, dtlsmServer));
    dtlsOptionsChanged_ = false;
  }
  return FDTLSHandler;
}

// The engine's context is the binding the datagram came in on or the write chose.
void TqelUDPServer_Base::OnDTLSHandlerRead(TObject*, const std::string& aIPAddress,
                                           std::uint16_t aPort, const TqelBytes& aBytes,
                                           const void* aContext) {
  auto* binding = static_cast<SocketBinding*>(const_cast<void*>(aContext));
  if (binding == nullptr) return;  // only listeners feed the engine
  const SocketAddress peer = ResolveAddress(aIPAddress, aPort, binding->IPVersion());
  std::unique_ptr<TqelUDPSocketServer> socket = CreateUDPSocket(*binding, peer, aIPAddress);
  socket->LogData(aBytes);
  socket->MsgRead = aBytes;
  DoNotifyUDPRead(socket.get());
}

void TqelUDPServer_Base::OnDTLSHandlerWrite(TObject*, const std::string& aIPAddress,
                                            std::uint16_t aPort, const TqelBytes& aBytes,
                                            const void* aContext) {
  // A timer's resend carries the binding the peer was last heard on, which may have been
  // removed since: only a listed one is used.
  TqelIdUDPServer& endpoint = GetUDPServer();
  SocketBindingPtr binding = endpoint.FindBinding(static_cast<const SocketBinding*>(aContext));
  if (!binding) binding = endpoint.CurrentBinding();
  DoWriteBuffer(binding.get(), aIPAddress, aBytes, aPort);
}

void TqelUDPServer_Base::StartDTLSTimer(std::shared_ptr<TqelDTLS_Component> engine) {
  auto timer = std::make_unique<DeadlineThread>([engine = std::move(engine)] {
    try {
      return engine->HandleTimeouts();
    } catch (...) {
      // A resend that cannot leave is like a lost one: the handshake times out by itself.
      return 100;
    }
  });
  std::unique_ptr<DeadlineThread> old;
  std::lock_guard lock(dtlsTimerMutex_);
  old = std::exchange(dtlsTimer_, std::move(timer));
}

void TqelUDPServer_Base::StopDTLSTimer() {
  std::unique_ptr<DeadlineThread> timer;
  {
    std::lock_guard lock(dtlsTimerMutex_);
    timer = std::move(dtlsTimer_);
  }
  timer.reset();  // joined outside the lock: its step may ask for a wake-up
}

void TqelUDPServer_Base::WakeDTLSTimer() {
  std::lock_guard lock(dtlsTimerMutex_);
  if (dtlsTimer_) dtlsTimer_->Wake();
}

void TqelUDPServer_Base::ClearDTLS() {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(optionsMutex_);
    engine = std::move(FDTLSHandler);
  }
  // A thread still inside the engine keeps it alive until it leaves.
  engine.reset();
}

bool TqelUDPServer_Base::ClearDTLSSession(const std::string& aIPAddress, std::uint16_t aPort) {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(optionsMutex_);
    engine = FDTLSHandler;
  }
  return engine ? engine->DeleteConnection(aIPAddress, aPort) : false;
}

std::size_t TqelUDPServer_Base::DTLSSessionCount() {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(optionsMutex_);
    engine = FDTLSHandler;
  }
  return engine ? static_cast<std::size_t>(engine->Connections().Count()) : 0;
}

std::size_t TqelUDPServer_Base::DTLSPendingHandshakeCount() {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(optionsMutex_);
    engine = FDTLSHandler;
  }
  return engine ? engine->Connections().PendingCount() : 0;
}

// ---- Active --------------------------------------------------------------------------------

bool TqelUDPServer_Base::Active() {
  if (IsDesigning() || IsLoading()) return FActive.load();
  return GetUDPServer().Active();
}

void TqelUDPServer_Base::SetActive(bool value) {
  if (IsDesigning() || IsLoading()) {
    FActive = value;
    return;
  }
  if (value)
    Activate();
  else
    Deactivate();
}

void TqelUDPServer_Base::Loaded() {
  TqelUDPComponent::Loaded();
  const bool stored = FActive.load();
  if (Active() != stored) SetActive(stored);
}

void TqelUDPServer_Base::Activate() {
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  try {
    {
      // Not held while anything waits for a listener.
      std::lock_guard activation(activationMutex_);
      TqelIdUDPServer& endpoint = GetUDPServer();
      if (endpoint.Active()) return;
      const std::string host = Host();
      const auto port = static_cast<std::uint16_t>(Port() & 0xFFFF);
      endpoint.SetHost(host);
      endpoint.SetDefaultPort(port);
      endpoint.SetIPVersion(IPVersion());
      FWatchDogEnabled = WatchDog().Enabled;
      // With Host empty the endpoint makes its wildcard bindings itself.
      if (!host.empty() && endpoint.Bindings().Count() == 0) {
        SocketBindingPtr binding = endpoint.Bindings().Add();
        binding->SetIP(host);
        binding->SetPort(port);
      }
      // A missing library, certificate or key fails the start here, before anything listens.
      std::shared_ptr<TqelDTLS_Component> engine;
      if (DTLS()) {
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
    if (FWatchDogEnabled.load()) StartWatchDog();
  }
}

void TqelUDPServer_Base::Deactivate() {
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  // Until the listeners are stopped, writes that would wait for the lock fail instead.
  shared_->BeginStop();
  try {
    FWatchDogEnabled = false;
    StopDTLSTimer();
    GetUDPServer().Deactivate();
    ClearDTLS();
  } catch (...) {
    shared_->EndStop();
    std::unique_ptr<Exception> e = CurrentException();
    DoException(nullptr, *e);
    return;
  }
  shared_->EndStop();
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
    std::lock_guard lock(watchDogMutex_);
    FWatchDogMonitorSecret = NewGuid();
  }
  if (FWatchDogEnabled.load()) StartWatchDog();
  if (auto handler = OnStartup.Get()) handler(this);
}

void TqelUDPServer_Base::DoShutdown() {
  {
    std::lock_guard lock(watchDogMutex_);
    FWatchDogMonitorSecret.clear();
    probeSenders_.clear();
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
    socket->SetGuid(EncodeBase64(aPeerIP + ":" + std::to_string(peerPort), false));
    socket->SetLogFile(GetIdLogFile());
    socket->SetPeerData(this, aPeerIP, peerPort, aBinding.IP(), aBinding.Port(),
                        aBinding.IPVersion() == Id_IPv6 ? ipV6 : ipV4);
    socket->SetPeerAddress(aPeer, aPeerIP);
  } catch (...) {
    std::unique_ptr<Exception> e = CurrentException();
    DoException(socket.get(), *e);
  }
  return socket;
}

void TqelUDPServer_Base::OnServerUDPRead(SocketBinding& aBinding, const SocketAddress& aFrom,
                                         const TqelBytes& aData) {
  if (IsDestroying()) return;
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  try {
    if (IsWatchDogMonitorMessage(aFrom, aData)) return;
    const std::string peerIP = aFrom.IP();
    if (DTLS()) {
      // Plaintext comes back through OnDTLSHandlerRead; handshake records stop in the engine.
      std::shared_ptr<TqelDTLS_Component> engine = GetDTLSHandler();
      engine->Read(peerIP, aFrom.Port(), aData, &aBinding);
      return;
    }
    std::unique_ptr<TqelUDPSocketServer> socket = CreateUDPSocket(aBinding, aFrom, peerIP);
    socket->LogData(aData);
    socket->MsgRead = aData;
    DoNotifyUDPRead(socket.get());
  } catch (...) {
    if (!*alive) return;  // a handler destroyed the component
    std::unique_ptr<Exception> e = CurrentException();
    DoException(nullptr, *e);
  }
}

void TqelUDPServer_Base::OnServerUDPException(SocketBinding& aBinding, const std::string& aMessage) {
  if (IsDestroying()) return;
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  try {
    const SocketAddress peer = aBinding.Peer();
    std::unique_ptr<TqelUDPSocketServer> socket =
        CreateUDPSocket(aBinding, peer, peer.Length() > 0 ? peer.IP() : std::string());
    const Exception error(aMessage);
    socket->SetRawException(&error);
    DoNotifyUDPException(socket.get());
    if (!*alive) return;
    socket->SetRawException(nullptr);
  } catch (...) {
    if (!*alive) return;
    std::unique_ptr<Exception> e = CurrentException();
    DoException(nullptr, *e);
  }
}

void TqelUDPServer_Base::OnSocketException(TObject* Sender, const Exception& E) {
  DoException(dynamic_cast<TqelUDPSocket*>(Sender), E);
}

// ---- writing -------------------------------------------------------------------------------

void TqelUDPServer_Base::WriteData(const std::string& aIP, std::uint16_t aPort, const std::string& aValue) {
  WriteData(aIP, aPort, StringToUTF8Bytes(aValue));
}

void TqelUDPServer_Base::WriteData(const std::string& aIP, std::uint16_t aPort, const TqelBytes& aBytes) {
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

// Holds the component lock for one write; a write during a stop fails instead of waiting.
class WriteLock {
 public:
  explicit WriteLock(TqelUDPServerShared& shared) : shared_(shared) {
    if (!shared_.AcquireUnlessStopping()) throw Exception("Cannot write: the UDP server is stopping");
  }
  ~WriteLock() { shared_.Release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  TqelUDPServerShared& shared_;
};

}  // namespace

SocketBindingPtr TqelUDPServer_Base::WritingBinding(const std::string& aSourceIP, std::uint16_t aSourcePort,
                                                    TIdIPVersion aPeerVersion) {
  TqelIdUDPServer& endpoint = GetUDPServer();
  // Nothing is brought up as a side effect of a write.
  if (!endpoint.Active()) throw Exception("Cannot write: the UDP server is not active");
  SocketBindingPtr binding;
  if (!aSourceIP.empty()) binding = endpoint.GetBinding(aSourceIP, aSourcePort);
  if (!binding) binding = endpoint.CurrentBinding();
  if (!binding) throw Exception("Cannot write: the UDP server is not active");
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
  WriteLock lock(*shared_);
  const SocketBindingPtr binding =
      WritingBinding(aSourceIP, aSourcePort, ContainsText(aIP, ":") ? Id_IPv6 : Id_IPv4);
  if (DTLS()) {
    GetDTLSHandler()->Write(aIP, aPort, aBytes, binding.get());
    return;
  }
  DoWriteBuffer(binding.get(), aIP, aBytes, aPort);
}

void TqelUDPServer_Base::WriteToPeer(const SocketAddress& aPeer, const std::string& aPeerIP,
                                     const TqelBytes& aBytes) {
  WriteLock lock(*shared_);
  const SocketBindingPtr binding = WritingBinding("", 0, aPeer.IPVersion());
  if (DTLS()) {
    GetDTLSHandler()->Write(aPeerIP, aPeer.Port(), aBytes, binding.get());
    return;
  }
  GetUDPServer().SendTo(*binding, aPeer, aBytes);
}

void TqelUDPServer_Base::DoWriteBuffer(SocketBinding* aBinding, const std::string& aIP,
                                       const TqelBytes& aBytes,
                                       std::uint16_t aPort) {
  if (aBinding == nullptr) return;
  const TIdIPVersion version = ContainsText(aIP, ":") ? Id_IPv6 : Id_IPv4;
  GetUDPServer().SendTo(*aBinding, aIP, aPort, version, aBytes);
}

// ---- heartbeat and watchdog ----------------------------------------------------------------

namespace {

constexpr std::size_t kMaxProbeSenders = 16;

std::int32_t SecondsToTimerInterval(int seconds) {
  const std::int64_t ms = static_cast<std::int64_t>(seconds) * 1000;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, INT32_MIN, INT32_MAX));
}

bool IsLoopbackIP(const std::string& ip) {
  return ip.rfind("127.", 0) == 0 || ip == "::1" || ip.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

std::unique_ptr<TqelTimer> TqelUDPServer_Base::MakeTimer(
    const char* aName, void (TqelUDPServer_Base::*aOnTimer)(TObject*),
    void (TqelUDPServer_Base::*aOnException)(TObject*, const Exception&)) {
  auto timer = std::make_unique<TqelTimer>();
  timer->DebugName = aName;
  timer->SetNotifyEvents(NotifyEvents());
  // A tick enters the component through the gate of the start/stop threads: none enters once
  // destruction has begun, and destruction waits for one inside unless the tick destroys it.
  const std::shared_ptr<TqelUDPServerShared> shared = shared_;
  TqelUDPServer_Base* const self = this;
  struct Leave {
    TqelUDPServerShared& gate;
    ~Leave() { gate.Leave(); }
  };
  timer->SetOnTimer([shared, self, aOnTimer](TObject* sender) {
    if (!shared->Enter()) return;
    Leave leave{*shared};
    (self->*aOnTimer)(sender);
  });
  timer->SetOnException([shared, self, aOnException](TObject* sender, const Exception& e) {
    if (!shared->Enter()) return;
    Leave leave{*shared};
    (self->*aOnException)(sender, e);
  });
  return timer;
}

void TqelUDPServer_Base::ReleaseTimers() {
  std::unique_ptr<TqelTimer> watchDog;
  std::unique_ptr<TqelTimer> heartBeat;
  {
    std::lock_guard lock(watchDogMutex_);
    watchDog = std::move(FWatchDogTimer);
    heartBeat = std::move(FHeartBeatTimer);
  }
  DisposeThread(watchDog);
  DisposeThread(heartBeat);
}

void TqelUDPServer_Base::OnHeartBeatTimer(TObject*) {}

void TqelUDPServer_Base::OnHeartBeatTimerException(TObject*, const Exception&) {}

void TqelUDPServer_Base::StartHeartBeat() {
  const TqelUDPHeartBeat_Options options = HeartBeat();
  if (!options.Enabled) return;
  std::lock_guard lock(watchDogMutex_);
  if (IsDestroying()) return;  // its timers are being released
  if (!FHeartBeatTimer) {
    FHeartBeatTimer = MakeTimer("HeartBeat", &TqelUDPServer_Base::OnHeartBeatTimer,
                                &TqelUDPServer_Base::OnHeartBeatTimerException);
  }
  FHeartBeatTimer->SetInterval(SecondsToTimerInterval(options.Interval));
  if (FHeartBeatTimer->Interval() > 0 && !FHeartBeatTimer->Enabled()) FHeartBeatTimer->SetEnabled(true);
}

void TqelUDPServer_Base::StopHeartBeat() {
  std::lock_guard lock(watchDogMutex_);
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(false);
}

void TqelUDPServer_Base::StartWatchDog() {
  const TqelUDPWatchDogServer_Options options = WatchDog();
  if (!options.Enabled) return;
  std::lock_guard lock(watchDogMutex_);
  if (IsDestroying()) return;
  if (!FWatchDogTimer) {
    FWatchDogTimer = MakeTimer("WatchDog", &TqelUDPServer_Base::OnWatchDogTimer,
                               &TqelUDPServer_Base::OnWatchDogTimerException);
  }
  FWatchDogTimer->SetInterval(SecondsToTimerInterval(options.Interval));
  if (FWatchDogTimer->Interval() > 0 && !FWatchDogTimer->Enabled()) FWatchDogTimer->SetEnabled(true);
}

void TqelUDPServer_Base::StopWatchDog() {
  std::unique_ptr<TqelTimer> timer;
  {
    std::lock_guard lock(watchDogMutex_);
    timer = std::move(FWatchDogTimer);
  }
  // From its own tick the timer frees itself later; a tick running elsewhere is covered by the
  // gate, so nothing here waits on itself.
  DisposeThread(timer);
}

std::string TqelUDPServer_Base::WatchDogMonitorSecret() const {
  std::lock_guard lock(watchDogMutex_);
  return FWatchDogMonitorSecret;
}

void TqelUDPServer_Base::OnWatchDogTimer(TObject* Sender) {
  if (IsDestroying()) return;
  {
    // A tick still running for a watchdog that was stopped meanwhile does nothing.
    std::lock_guard lock(watchDogMutex_);
    TqelTimer* timer = TqelTimer::FromSender(Sender);
    if (timer != nullptr && timer != FWatchDogTimer.get()) return;
  }
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  bool handled = false;
  if (auto handler = OnBeforeWatchDog.Get()) handler(this, handled);
  if (!*alive || handled || IsDestroying()) return;  // the handler may have destroyed us

  const TqelUDPWatchDogServer_Options options = WatchDog();
  auto countTick = [&] {
    if (options.Attempts > 0 && ++FWatchDogAttempts >= options.Attempts) StopWatchDog();
  };
  try {
    const bool active = Active();
    if (NotifyEvents() == neNoSync) {
      // The monitor runs here too, on the timer's thread.
      if (!active)
        Start();
      else if (options.Monitor.Enabled)
        DoWatchDogMonitor();
    } else if (!active) {
      MainThread::Queue(LifeToken().Guard([this] { Start(); }));
    } else if (options.Monitor.Enabled) {
      MainThread::Queue(LifeToken().Guard([this] { DoWatchDogMonitor(); }));
    }
  } catch (...) {
    countTick();
    throw;
  }
  countTick();
}

void TqelUDPServer_Base::OnWatchDogTimerException(TObject*, const Exception& E) {
  if (IsDestroying()) return;
  DoException(nullptr, E);
}

void TqelUDPServer_Base::DoWatchDogMonitor() {
  const std::string token = WatchDogMonitorSecret();
  if (token.empty()) return;  // inactive
  const std::int64_t timeOut = static_cast<std::int64_t>(WatchDog().Monitor.TimeOut) * 1000;
  bool restart = false;
  {
    std::lock_guard lock(watchDogMutex_);
    // 32-bit ticks: the unsigned difference survives a wrap-around.
    const std::uint32_t elapsed = static_cast<std::uint32_t>(TickCount()) - FWatchDogMonitorStart.load();
    if (FWatchDogMonitorWaiting.load() && static_cast<std::int64_t>(elapsed) >= timeOut) {
      FWatchDogMonitorWaiting = false;
      probeSenders_.clear();
      restart = true;
    }
  }
  if (restart) {
    ReStart();
    return;
  }

  std::string host;
  int port = Port();
  const std::vector<SocketBindingPtr> bindings = Bindings().Snapshot();
  if (!bindings.empty()) {
    host = bindings.front()->IP();
    // Port 0 let the system pick the port: the probe goes where the binding really listens.
    if (port == 0) port = bindings.front()->Port();
  }
  if (host.empty() || host == "0.0.0.0" || host == "0:0:0:0:0:0:0:0" || host == "::") host = "127.0.0.1";

  // A bare socket on an ephemeral port: the probe needs no read thread, and the answer is judged
  // where the listener reads it.
  UdpClientEndpoint probe;
  if (ContainsText(host, ":")) probe.SetIPVersion(Id_IPv6);
  probe.SetHost(host);
  probe.SetPort(static_cast<std::uint16_t>(port & 0xFFFF));
  const std::uint16_t localPort = probe.LocalPort();
  {
    // Recorded before the send: the listener may read the probe before this thread goes on.
    std::lock_guard lock(watchDogMutex_);
    if (FWatchDogMonitorSecret != token) return;  // stopped or restarted meanwhile
    if (!FWatchDogMonitorWaiting.load()) FWatchDogMonitorStart = static_cast<std::uint32_t>(TickCount());
    FWatchDogMonitorWaiting = true;
    probeSenders_.emplace_back(host, localPort);
    if (probeSenders_.size() > kMaxProbeSenders) probeSenders_.erase(probeSenders_.begin());
  }
  try {
    probe.SendBuffer(StringToUTF8Bytes(token));
  } catch (...) {
    // A probe that cannot leave goes unanswered, and the next tick past TimeOut restarts.
  }
}

bool TqelUDPServer_Base::IsProbeSender(const std::string& aIP, std::uint16_t aPort) {
  std::lock_guard lock(watchDogMutex_);
  // A loopback source cannot come from another host; a probe to one of our own addresses
  // leaves from that address.
  const bool match = std::any_of(probeSenders_.begin(), probeSenders_.end(), [&](const auto& probe) {
    return probe.second == aPort && (probe.first == aIP || IsLoopbackIP(aIP));
  });
  if (match) {
    FWatchDogMonitorWaiting = false;
    probeSenders_.clear();
  }
  return match;
}

bool TqelUDPServer_Base::IsWatchDogMonitorMessage(const SocketAddress& aFrom, const TqelBytes& Bytes) {
  {
    std::lock_guard lock(optionsMutex_);
    if (!FWatchDog.Monitor.Enabled) return false;
  }
  const std::string token = WatchDogMonitorSecret();
  if (token.empty() || Bytes.size() != token.size()) return false;
  // Compared in constant time, so the timing of the reply to a guess tells nothing.
  unsigned difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned>(Bytes[i] ^ static_cast<std::uint8_t>(token[i]));
  if (difference != 0) return false;
  IsProbeSender(aFrom.IP(), aFrom.Port());
  return true;
}

}  // namespace qel
