#include "qelUDP_Client.h"
#include "qelUDP_ClientPrivate.h"

#include "qelBase_Helpers.h"
#include "qelSSL_DTLS.h"

namespace qel {

// ---- DTLS ----

std::shared_ptr<TqelDTLS_Component> TqelUDPCLient_Base::GetDTLSHandler() {
  std::lock_guard lock(d_->dtlsMutex_);
  if (!d_->FDTLSHandler) {
    d_->FDTLSHandler = NewDTLSHandler(d_->alive_);
    d_->FDTLSHandler->SetSessionCache(d_->dtlsSessions_);
    // A writer's ClientHello arms a timer: the read thread must recompute its wait.
    const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
    d_->FDTLSHandler->OnTimersChanged = [this, alive] {
      if (!*alive) return;
      d_->dtlsTimersChanged_ = true;
      WakeReadThread();
    };
    d_->dtlsOptionsChanged_ = true;
  }
  // Once per change, not per datagram; applied under the lock so an older copy cannot land last.
  if (d_->dtlsOptionsChanged_.exchange(false)) {
    const TqelUDPDTLSClient_Options options = DTLSOptions();
    d_->FDTLSHandler->SetDTLSOptions(DTLSEngineOptions(options, dtlsmClient));
    d_->FDTLSHandler->SetConnectTimeout(options.ConnectTimeout);
    d_->FDTLSHandler->SetAutoHandshakeTimeout(options.AutoHandshakeTimeout);
    std::string name = options.VerifyName;
    if (name.empty()) {
      std::lock_guard optionsLock(d_->optionsMutex_);
      name = d_->dtlsHost_;
    }
    d_->FDTLSHandler->SetVerifyName(name);
  }
  return d_->FDTLSHandler;
}

void TqelUDPCLient_Base::ClearDTLS() {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(d_->dtlsMutex_);
    engine = std::move(d_->FDTLSHandler);
  }
  d_->dtlsSessions_->Clear();
  {
    std::lock_guard lock(d_->componentMutex_);
    if (d_->udpSocket_) d_->udpSocket_->SetDTLS(nullptr);
  }
  d_->socketSettingsChanged_ = true;  // the next DTLS use links a new engine
  // A thread still inside the engine keeps it alive until it leaves.
  engine.reset();
}

void TqelUDPCLient_Base::OnDTLSHandlerRead(TObject*, const SocketAddress&, const TqelBytes& aBytes,
                                           const TqelDTLSRoute&) {
  // The socket object already carries the sender's address.
  DoReadBytes(aBytes);
}

void TqelUDPCLient_Base::OnDTLSHandlerWrite(TObject*, const SocketAddress& aPeer, const TqelBytes& aBytes,
                                            const TqelDTLSRoute&) {
  // Records leave unlogged; a send error goes to OnUDPException, not back into the engine.
  GetUDPSocket()->SendRecord(aPeer, aBytes);
}

bool TqelUDPCLient_Base::DTLSPathReport(const Exception& e) const {
  // A link on the way was smaller than a datagram (ICMP "fragmentation needed" or "packet too
  // big"): the peer is there, the system now knows the path's MTU, and the handshake's next
  // resend fits it. Only a datagram that fit what the system knew draws one, so with DTLS it
  // is a handshake datagram or a record that is lost as on any lossy path.
  return dynamic_cast<const EIdPathMTUError*>(&e) != nullptr && DTLS();
}

void TqelUDPCLient_Base::DropUnreachableSession(const Exception& e) {
  const auto* unreachable = dynamic_cast<const EIdPeerSocketError*>(&e);
  if (unreachable == nullptr) return;
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(d_->dtlsMutex_);
    engine = d_->FDTLSHandler;
  }
  // The peer's state is gone (a restarted or stopped server): the next write handshakes anew,
  // and one waiting for a handshake with it fails now with this report.
  if (engine)
    engine->DropUnreachable(unreachable->PeerIP(), unreachable->PeerPort(), *unreachable,
                            unreachable->FailedHead());
}

void TqelUDPCLient_Base::RunDTLSTimers() {
  // Most cycles are for a datagram: the engine's timers run only when due or armed anew.
  if (!d_->dtlsTimersChanged_.exchange(false) && TickCount() < d_->dtlsDueTick_.load()) return;
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(d_->dtlsMutex_);
    engine = d_->FDTLSHandler;
  }
  int next = -1;
  if (engine) {
    try {
      next = engine->HandleTimeouts();
    } catch (...) {
      next = 100;  // a resend that could not leave was reported; try again shortly
    }
  }
  d_->dtlsDueTick_ = next < 0 ? kNoTimer : TickCount() + static_cast<std::uint64_t>(next);
}

}  // namespace qel
