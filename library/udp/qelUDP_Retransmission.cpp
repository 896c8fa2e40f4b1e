#include "qelUDP_Retransmission.h"

#include <climits>
#include <vector>

namespace qel {

void TqelUDPRetransmission_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TqelUDPRetransmission_Options*>(&source)) {
    Enabled = s->Enabled;
    MaxRetries = s->MaxRetries;
    RTO = s->RTO;
    return;
  }
  TPersistent::Assign(source);
}

namespace {

// Doubles a wait without overflowing; a wait of 0 or less stays 0 (due at every scan).
int Doubled(int rto) {
  if (rto <= 0) return 0;
  return rto > INT_MAX / 2 ? INT_MAX : rto * 2;
}

}  // namespace

TqelUDPRetransmissions::~TqelUDPRetransmissions() {
  alive_->store(false);
  std::unique_ptr<TqelTimer> timer;
  {
    std::lock_guard lock(timerMutex_);
    timer = std::move(timer_);
  }
  if (timer) {
    timer->SetOnTimer(nullptr);
    timer->SetOnException(nullptr);
    if (timer->IsOwnThread())
      DisposeThread(timer);  // inside our own handler: the timer frees itself after the scan
    else
      timer.reset();  // waits for a scan in progress, so nothing runs in us once we are gone
  }
  std::lock_guard lock(queueMutex_);
  queue_.reset();
}

TqelTimer& TqelUDPRetransmissions::Timer() {
  std::lock_guard lock(timerMutex_);
  if (!timer_) {
    timer_ = std::make_unique<TqelTimer>();
    timer_->SetInterval(10);  // rounded up to the timer's 100 ms step
    timer_->SetNotifyEvents(neNoSync);
    timer_->DebugName = "Retransmissions";
    timer_->SetOnTimer([this](TObject*) { DoRetransmissionTimer(); });
    timer_->SetOnException([this](TObject*, const Exception& e) { DoRetransmissionException(e); });
  }
  return *timer_;
}

bool TqelUDPRetransmissions::Enabled() { return Timer().Enabled(); }

void TqelUDPRetransmissions::SetEnabled(bool value) { Timer().SetEnabled(value); }

TqelUDPRetransmissionQueue& TqelUDPRetransmissions::Queue() {
  std::lock_guard lock(queueMutex_);
  if (!queue_) {
    queue_ = std::make_unique<TqelUDPRetransmissionQueue>();
    queue_->SetOwnObjects(true);
  }
  return *queue_;
}

TqelUDPRetransmissionQueue* TqelUDPRetransmissions::ExistingQueue() {
  std::lock_guard lock(queueMutex_);
  return queue_.get();
}

void TqelUDPRetransmissions::AddItem(TqelUDPRetransmissionItem* aItem) {
  if (aItem == nullptr) return;
  std::unique_ptr<TqelUDPRetransmissionItem> owned(aItem);
  TqelUDPRetransmissionQueue& queue = Queue();
  // The item may already be queued (added twice), so its fields change under the queue's lock.
  queue.LockList();
  try {
    const int rto = RTO.load();
    const int maxRetries = MaxRetries.load();
    aItem->RTO = rto;
    aItem->NextRetry = TqelUDPRetransmissionItem::Clock::now() + std::chrono::milliseconds(rto);
    if (maxRetries > 0) aItem->MaxRetries = maxRetries;
    queue.Add(owned.release());
  } catch (...) {
    queue.UnlockList();
    throw;
  }
  queue.UnlockList();
}

bool TqelUDPRetransmissions::DeleteItem(const std::string& aID) {
  TqelUDPRetransmissionQueue* queue = ExistingQueue();
  return queue != nullptr && queue->DeleteItem(aID);
}

void TqelUDPRetransmissions::DoRetransmissionTimer() {
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  TqelUDPRetransmissionQueue* queue = ExistingQueue();
  if (queue == nullptr) return;

  struct DueItem {
    bool givenUp;
    TqelBytes bytes;
    std::string ipAddress;
    std::uint16_t port;
  };
  std::vector<DueItem> due;
  {
    // Under the lock the scan only advances the schedule and takes copies; the handlers run
    // afterwards without it, so AddItem/DeleteItem never wait for a resend, and a handler may
    // add or delete any item.
    auto& list = queue->LockList();
    try {
      const auto now = TqelUDPRetransmissionItem::Clock::now();
      // From the last to the first: the newest item is handled first.
      for (int i = static_cast<int>(list.size()) - 1; i >= 0; --i) {
        auto* item = static_cast<TqelUDPRetransmissionItem*>(list[static_cast<std::size_t>(i)]);
        if (item->NextRetry > now) continue;
        ++item->Retries;
        item->RTO = Doubled(item->RTO);
        item->NextRetry = now + std::chrono::milliseconds(item->RTO);
        if (item->Retries >= item->MaxRetries) {
          due.push_back({true, std::move(item->Bytes), item->IPAddress, item->Port});
          list.erase(list.begin() + i);
          delete item;
        } else {
          due.push_back({false, item->Bytes, item->IPAddress, item->Port});
        }
      }
    } catch (...) {
      queue->UnlockList();
      throw;
    }
    queue->UnlockList();
  }

  for (const DueItem& d : due) {
    if (!*alive) return;  // destroyed, possibly by the previous handler: touch nothing
    try {
      if (d.givenUp) {
        if (auto handler = OnTimeout.Get()) handler(this, d.bytes, d.ipAddress, d.port);
      } else {
        if (auto handler = OnRetry.Get()) handler(this, d.bytes, d.ipAddress, d.port);
      }
    } catch (...) {
      // One failing handler must not cost the other items their event.
      if (!*alive) return;
      try {
        DoRetransmissionException(*CurrentException());
      } catch (...) {
        // A failing exception handler has nowhere left to report to.
      }
    }
  }
}

void TqelUDPRetransmissions::DoRetransmissionException(const Exception& e) {
  if (!*alive_) return;
  if (auto handler = OnException.Get()) handler(this, e);
}

}  // namespace qel
