#include "qelUDP_Client.h"
#include "qelUDP_ClientPrivate.h"

#include <algorithm>

#include "MainThreadQueue.h"
#include "qelBase_Classes.h"

namespace qel {

// ---- heartbeat ----

void TqelUDPCLient_Base::OnHeartBeatTimer(TObject*) {}

void TqelUDPCLient_Base::OnHeartBeatTimerException(TObject*, const Exception&) {}

void TqelUDPCLient_Base::StartHeartBeat() {
  const TqelUDPHeartBeat_Options options = HeartBeat();
  if (!options.Enabled) return;
  std::lock_guard lock(d_->heartBeatMutex_);
  if (IsDestroying()) return;  // its timer is being released
  if (!d_->heartBeatTimer_) {
    d_->heartBeatTimer_ = std::make_unique<TqelTimer>();
    d_->heartBeatTimer_->DebugName = "HeartBeat";
    d_->heartBeatTimer_->SetNotifyEvents(NotifyEvents());
    // Destruction waits for a tick in progress unless the tick itself destroys the component.
    const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
    d_->heartBeatTimer_->SetOnTimer([this, alive](TObject* sender) {
      if (*alive) OnHeartBeatTimer(sender);
    });
    d_->heartBeatTimer_->SetOnException([this, alive](TObject* sender, const Exception& e) {
      if (*alive) OnHeartBeatTimerException(sender, e);
    });
  }
  const std::int64_t ms = static_cast<std::int64_t>(options.Interval) * 1000;
  d_->heartBeatTimer_->SetInterval(static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, INT32_MIN, INT32_MAX)));
  if (d_->heartBeatTimer_->Interval() > 0 && !d_->heartBeatTimer_->Enabled()) d_->heartBeatTimer_->SetEnabled(true);
}

void TqelUDPCLient_Base::StopHeartBeat() {
  std::lock_guard lock(d_->heartBeatMutex_);
  if (d_->heartBeatTimer_) d_->heartBeatTimer_->SetEnabled(false);
}

void TqelUDPCLient_Base::ReleaseHeartBeat() {
  std::unique_ptr<TqelTimer> timer;
  {
    std::lock_guard lock(d_->heartBeatMutex_);
    timer = std::move(d_->heartBeatTimer_);
  }
  if (!timer) return;
  // Called from inside a tick (its own thread, or the main thread running a queued tick), the
  // timer frees itself after the tick; otherwise wait for a tick in progress to return.
  const bool insideTick = timer->IsOwnThread() ||
                          (timer->NotifyEvents() != neNoSync && MainThread::IsMainThread() && timer->IsExecuting());
  if (insideTick)
    DisposeThread(timer);
  else
    timer.reset();
}

// ---- retransmission ----

TqelUDPRetransmissionClient_Options TqelUDPCLient_Base::RetransmissionOptions() const {
  std::lock_guard lock(d_->optionsMutex_);
  TqelUDPRetransmissionClient_Options copy;
  copy.Assign(d_->retransmissionOptions_);
  return copy;
}

void TqelUDPCLient_Base::SetRetransmissionOptions(const TqelUDPRetransmissionClient_Options& value) {
  std::lock_guard lock(d_->optionsMutex_);
  d_->retransmissionOptions_.Assign(value);
}

TqelUDPRetransmissions* TqelUDPCLient_Base::Retransmissions() {
  std::lock_guard lock(d_->retransmissionsMutex_);
  return d_->retransmissions_.get();
}

void TqelUDPCLient_Base::SetRetransmissions(std::unique_ptr<TqelUDPRetransmissions> value) {
  if (value) {
    value->OnRetry = [this](TObject* sender, const TqelBytes& bytes, const std::string& ip,
                            std::uint16_t port) { OnRetransmissionRetryEvent(sender, bytes, ip, port); };
    value->OnTimeout = [this](TObject* sender, const TqelBytes& bytes, const std::string& ip,
                              std::uint16_t port) { OnRetransmissionTimeoutEvent(sender, bytes, ip, port); };
    value->OnException = [this](TObject* sender, const Exception& e) {
      OnRetransmissionExceptionEvent(sender, e);
    };
  }
  {
    std::lock_guard lock(d_->retransmissionsMutex_);
    std::swap(value, d_->retransmissions_);
  }
  // The old scheduler is stopped outside the lock: its last scan may still call into us.
  value.reset();
}

void TqelUDPCLient_Base::ReleaseRetransmissions() { SetRetransmissions(nullptr); }

void TqelUDPCLient_Base::OnRetransmissionRetryEvent(TObject*, const TqelBytes& Bytes,
                                                    const std::string& aIPAddress, std::uint16_t aPort) {
  if (IsDestroying()) return;
  // The public WriteData is used, so a linked engine also carries resends. What it throws is
  // caught by the scheduler's scan and comes back through OnRetransmissionExceptionEvent.
  TqelUDPSocketClient* socket = GetUDPSocket();
  if (aIPAddress.empty())
    socket->WriteData(Bytes);
  else
    socket->WriteData(aIPAddress, aPort, Bytes);
}

// The item has already left the queue. With MaxRetries 7 and a first wait of 500 ms, six resends
// come first and the seventh due time ends here, at least 63.5 seconds after AddItem.
void TqelUDPCLient_Base::OnRetransmissionTimeoutEvent(TObject*, const TqelBytes& aBytes,
                                                      const std::string& aIPAddress, std::uint16_t aPort) {
  if (IsDestroying()) return;
  if (auto handler = OnRetransmissionTimeout.Get()) handler(this, aBytes, aIPAddress, aPort);
}

void TqelUDPCLient_Base::OnRetransmissionExceptionEvent(TObject*, const Exception& E) {
  if (IsDestroying()) return;
  DoException(GetUDPSocket(), E);
}

}  // namespace qel
