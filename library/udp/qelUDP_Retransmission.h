// The retransmission scheduler: keeps copies of sent datagrams until the peer acknowledges them,
// asks its owner to resend each one after a doubling wait, and gives up after a number of tries.
//
// AddItem, DeleteItem, Enabled, RTO and MaxRetries may be used from any thread, also from inside
// the scheduler's own handlers. OnRetry, OnTimeout and OnException run on the scheduler's timer
// thread, one scan about every 100 ms, with no lock of the scheduler held. The scheduler may be
// destroyed from any thread, also from inside its own handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Component.h"
#include "Event.h"
#include "Exception.h"
#include "Velmora_Classes_Queues.h"
#include "Velmora_Types.h"
#include "qelBase_Classes.h"
#include "qelExport.h"

namespace qel {

/// Retransmission settings of the client: whether it resends, how often and after how long.
class QEL_EXPORT TqelUDPRetransmission_Options : public TPersistent {
 public:
  /// Resend unacknowledged datagrams.
  bool Enabled = false;
  /// Resends before a datagram times out.
  int MaxRetries = 7;
  int RTO = 500;  ///< milliseconds
  /// Copies the settings of another TqelUDPRetransmission_Options.
  void Assign(const TPersistent& source) override;
};

class QEL_EXPORT TqelUDPRetransmissionClient_Options : public TqelUDPRetransmission_Options {};

/// One datagram awaiting acknowledgement; its ID identifies it. Fill it in before AddItem: from
/// then on the queue owns it and the scan changes it under the queue's lock.
class QEL_EXPORT TqelUDPRetransmissionItem : public TqelQueueItemBase {
 public:
  /// The clock of NextRetry.
  using Clock = std::chrono::steady_clock;

  /// The datagram.
  TqelBytes Bytes;
  std::string IPAddress;  ///< empty: the owner's default peer
  /// Resends before OnTimeout.
  int MaxRetries = 7;
  /// When the item is next due. A monotonic clock, so a change of the wall clock cannot stall or
  /// rush the resends.
  Clock::time_point NextRetry{};
  /// 0: the owner's default port.
  std::uint16_t Port = 0;
  int Retries = 0;  ///< attempts made so far
  int RTO = 0;      ///< the current wait, milliseconds
};

class QEL_EXPORT TqelUDPRetransmissionQueue : public TqelQueueBase {};

using TqelUDPRetransmissionRetryEvent = void(TObject* Sender, const TqelBytes& Bytes,
                                             const std::string& aIPAddress, std::uint16_t aPort);
using TqelUDPRetransmissionTimeoutEvent = void(TObject* Sender, const TqelBytes& aBytes,
                                               const std::string& aIPAddress, std::uint16_t aPort);
using TqelTimerOnException = void(TObject* Sender, const Exception& E);

/// Resends queued datagrams on its timer until they are deleted or time out. AddItem, DeleteItem
/// and SetEnabled may be called from any thread; the events run on the timer's thread.
class QEL_EXPORT TqelUDPRetransmissions : public TObject {
 public:
  TqelUDPRetransmissions() = default;
  TqelUDPRetransmissions(const TqelUDPRetransmissions&) = delete;
  TqelUDPRetransmissions& operator=(const TqelUDPRetransmissions&) = delete;
  /// Stops the timer (waiting for a scan in progress unless called from inside it), then frees
  /// every pending item.
  ~TqelUDPRetransmissions() override;

  /// Given to every item added: items keep their own copies.
  std::atomic<int> MaxRetries{0};  ///< copied into the item when above 0
  std::atomic<int> RTO{0};         ///< the first wait, milliseconds

  /// Sends a datagram again; on the timer's thread.
  Event<TqelUDPRetransmissionRetryEvent> OnRetry;
  /// A datagram ran out of retries and is dropped; on the timer's thread.
  Event<TqelUDPRetransmissionTimeoutEvent> OnTimeout;
  /// What a scan raised; on the timer's thread.
  Event<TqelTimerOnException> OnException;

  /// True while the timer runs.
  bool Enabled();
  /// Starts or stops the timer.
  void SetEnabled(bool value);

  /// Takes ownership of aItem (null: nothing). Adding an item that is already queued keeps one
  /// entry and restarts its schedule.
  void AddItem(TqelUDPRetransmissionItem* aItem);
  /// As AddItem(TqelUDPRetransmissionItem*).
  void AddItem(std::unique_ptr<TqelUDPRetransmissionItem> aItem) { AddItem(aItem.release()); }
  /// Frees the first item with that ID; False when no item has it. A retry that a scan handed
  /// out just before may still reach OnRetry after this returns.
  bool DeleteItem(const std::string& aID);

  /// The queue, created on first need. Lock it (LockList) to look at items.
  TqelUDPRetransmissionQueue& Queue();

 protected:
  /// One scan over the due items (the timer's OnTimer).
  virtual void DoRetransmissionTimer();
  /// The timer's OnException, and failures of OnRetry/OnTimeout handlers.
  virtual void DoRetransmissionException(const Exception& e);

 private:
  TqelTimer& Timer();
  TqelUDPRetransmissionQueue* ExistingQueue();

  std::mutex timerMutex_;  ///< guards timer_
  std::unique_ptr<TqelTimer> timer_;
  std::mutex queueMutex_;  ///< guards queue_
  std::unique_ptr<TqelUDPRetransmissionQueue> queue_;
  /// Cleared by the destructor; a scan keeps its own copy, since a handler may destroy us.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace qel
