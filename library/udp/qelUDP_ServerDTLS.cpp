// The server component's DTLS glue: the engine made on first need with the component's options,
// its events routed through the binding a datagram came in on, and the thread that runs its
// timers while the server is active with DTLS.
#include <algorithm>
#include <utility>

#include "DeadlineThread.h"
#include "qelDTLS_TicketKeys.h"
#include "qelSSL_DTLS.h"
#include "qelUDP_Server.h"
#include "qelUDP_ServerPrivate.h"
#include "qelUDP_ServerEndpoint.h"

namespace qel {

namespace {

std::uint64_t NextDTLSGeneration() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

namespace {

// A listener thread's reference to the engine of the server it serves (dropped at the thread's
// end: listeners end before ClearDTLS), and how many DTLSEngineRef use it now.
struct CachedEngine {
  const TqelUDPServer_Base* server = nullptr;
  std::uint64_t generation = 0;
  std::shared_ptr<TqelDTLS_Component> engine;
  int inUse = 0;
};
thread_local CachedEngine cachedEngine;

}  // namespace

TqelUDPServer_Base::DTLSEngineRef::~DTLSEngineRef() {
  if (cached_) --cachedEngine.inUse;
}

TqelUDPServer_Base::DTLSEngineRef TqelUDPServer_Base::DTLSEngine() {
  DTLSEngineRef ref;
  CachedEngine& cached = cachedEngine;
  if (UdpServerEndpoint::OnListenerThread()) {
    const std::uint64_t generation = d_->dtlsGeneration_.load(std::memory_order_acquire);
    const bool current = cached.server == this && cached.generation == generation && generation != 0;
    // Taken again only while no caller on this thread is inside the one it holds.
    if (!current && cached.inUse == 0) {
      std::lock_guard lock(d_->optionsMutex_);
      cached.engine = DTLSHandlerLocked();
      cached.server = this;
      cached.generation = d_->dtlsGeneration_.load();  // the engine's: both change under the lock
    }
    if (cached.server == this) {
      ++cached.inUse;
      ref.cached_ = true;
      ref.engine_ = cached.engine.get();
      return ref;
    }
  }
  ref.owned_ = GetDTLSHandler();
  ref.engine_ = ref.owned_.get();
  return ref;
}

std::shared_ptr<TqelDTLS_Component> TqelUDPServer_Base::GetDTLSHandler() {
  std::lock_guard lock(d_->optionsMutex_);
  return DTLSHandlerLocked();
}

std::shared_ptr<TqelDTLS_Component> TqelUDPServer_Base::DTLSHandlerLocked() {
  if (!d_->FDTLSHandler) {
    d_->FDTLSHandler = NewDTLSHandler(d_->alive_);
    const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
    d_->FDTLSHandler->OnTimersChanged = [this, alive] {
      if (*alive) WakeDTLSTimer();
    };
    d_->FDTLSHandler->OnHandshakeFailed = [this, alive](const SocketAddress& peer, const Exception& reason,
                                                    const TqelDTLSRoute& route) {
      if (*alive) OnDTLSHandshakeFailed(peer, reason, route);
    };
    // Asked at every PSK handshake, so a handler swapped meanwhile is the one that answers.
    if (OnDTLSPSKLookup)
      d_->FDTLSHandler->OnPSKLookup = [this, alive](const SocketAddress& peer, const std::string& identity,
                                                TqelDTLS_Secret& key) {
        if (!*alive) return false;
        const auto handler = OnDTLSPSKLookup.Get();
        return handler && handler(this, peer.IP(), peer.Port(), identity, key);
      };
    d_->dtlsOptionsChanged_ = true;
  }
  // Once per change, not per datagram; applied under the lock so an older copy cannot land last.
  if (d_->dtlsOptionsChanged_) {
    d_->FDTLSHandler->SetDTLSOptions(DTLSEngineOptions(d_->FDTLSOptions, dtlsmServer));
    const std::uint32_t rotate = std::max<std::uint32_t>(d_->FDTLSOptions.TicketKeyRotation, 1);
    if (!d_->FDTLSOptions.SessionTickets)
      d_->ticketKeys_.reset();
    else if (!d_->ticketKeys_ || d_->ticketKeys_->RotateSeconds() != rotate || d_->ticketKeys_->File() != d_->FDTLSOptions.TicketKeyFile)
      d_->ticketKeys_ = std::make_shared<TqelDTLS_TicketKeys>(rotate, d_->FDTLSOptions.TicketKeyFile);
    d_->FDTLSHandler->SetTicketKeys(d_->ticketKeys_);
    d_->dtlsOptionsChanged_ = false;
    d_->dtlsGeneration_ = NextDTLSGeneration();
  }
  return d_->FDTLSHandler;
}

// The route is the binding the datagram came in on, or the one the peer's session lives on.
void TqelUDPServer_Base::OnDTLSHandlerRead(TObject*, const SocketAddress& aPeer, const TqelBytes& aBytes,
                                           const TqelDTLSRoute& aRoute) {
  const SocketBindingPtr binding = aRoute.Binding.lock();
  if (!binding) return;  // only listeners feed the engine
  std::unique_ptr<TqelUDPSocketServer> socket = CreateUDPSocket(*binding, aPeer, aPeer.IP());
  socket->SetReplies(aRoute.Replies);
  socket->LogData(aBytes);
  socket->MsgRead = aBytes;
  DoNotifyUDPRead(socket.get());
}

void TqelUDPServer_Base::OnDTLSHandlerWrite(TObject*, const SocketAddress& aPeer, const TqelBytes& aBytes,
                                            const TqelDTLSRoute& aRoute) {
  // A timer's resend names the binding the peer was last heard on, which may be gone since.
  const SocketBindingPtr binding = aRoute.Binding.lock();
  if (!binding) return;
  GetUDPServer().SendTo(*binding, aPeer, aBytes, aRoute.Replies);
}

void TqelUDPServer_Base::OnDTLSHandshakeFailed(const SocketAddress& aPeer, const Exception& aReason,
                                               const TqelDTLSRoute& aRoute) {
  const Exception& error = aReason;
  const SocketBindingPtr binding = aRoute.Binding.lock();
  if (!binding) {
    DoException(nullptr, error);
    return;
  }
  std::unique_ptr<TqelUDPSocketServer> socket = CreateUDPSocket(*binding, aPeer, aPeer.IP());
  DoException(socket.get(), error);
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
  std::lock_guard lock(d_->dtlsTimerMutex_);
  old = std::exchange(d_->dtlsTimer_, std::move(timer));
}

void TqelUDPServer_Base::StopDTLSTimer() {
  std::unique_ptr<DeadlineThread> timer;
  {
    std::lock_guard lock(d_->dtlsTimerMutex_);
    timer = std::move(d_->dtlsTimer_);
  }
  timer.reset();  // joined outside the lock: its step may ask for a wake-up
}

void TqelUDPServer_Base::WakeDTLSTimer() {
  std::lock_guard lock(d_->dtlsTimerMutex_);
  if (d_->dtlsTimer_) d_->dtlsTimer_->Wake();
}

void TqelUDPServer_Base::ClearDTLS() {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(d_->optionsMutex_);
    engine = std::move(d_->FDTLSHandler);
    d_->dtlsGeneration_ = NextDTLSGeneration();
  }
  // A thread still inside the engine keeps it alive until it leaves.
  engine.reset();
}

bool TqelUDPServer_Base::ClearDTLSSession(const std::string& aIPAddress, std::uint16_t aPort) {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(d_->optionsMutex_);
    engine = d_->FDTLSHandler;
  }
  return engine ? engine->DeleteConnection(aIPAddress, aPort) : false;
}

bool TqelUDPServer_Base::ClearDTLSSession(const SocketAddress& aPeer) {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(d_->optionsMutex_);
    engine = d_->FDTLSHandler;
  }
  return engine ? engine->DeleteConnection(aPeer) : false;
}

std::size_t TqelUDPServer_Base::DTLSSessionCount() {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(d_->optionsMutex_);
    engine = d_->FDTLSHandler;
  }
  return engine ? static_cast<std::size_t>(engine->Connections().Count()) : 0;
}

std::size_t TqelUDPServer_Base::DTLSPendingHandshakeCount() {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(d_->optionsMutex_);
    engine = d_->FDTLSHandler;
  }
  return engine ? engine->Connections().PendingCount() : 0;
}

}  // namespace qel
