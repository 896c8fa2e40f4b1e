// The server component's lock and gate, shared with its start/stop threads.
//
// Threads: any. Start/stop threads and timers take the lock; writers take its shared side, many
// at once; start/stop threads and timer ticks pass the gate to run inside the component, and the
// component's destruction closes it and waits for those inside. The object outlives the
// component while such a thread holds it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "MainThreadQueue.h"

namespace qel {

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
  std::atomic<int> stopping{0};  // changed under mutex; read without it by writers
  std::thread::id stopper;  // the thread of the latest BeginStop

  // The gate: threads that entered run inside the component; none enters once it is closed.
  bool closed = false;
  std::vector<std::thread::id> inside;

  void Acquire();
  void Release();
  // The writers' side: writes of different threads go on together and share no lock (each
  // thread counts itself in a slot of its own, mostly); the lock's holder writes too. A writer
  // waits while another thread holds the lock, but fails instead (false) while a deactivation
  // runs: the deactivation may hold it while it waits for the very listener that is writing.
  // Acquire waits for the writers of other threads to leave.
  bool AcquireWriter();
  void ReleaseWriter();
  void BeginStop();

  // A restart waits for the stop to be over.
  void EndStop();
  bool Enter();
  void Leave();
  bool Closed();

  // Closes the gate and waits for the threads inside, except the caller's own (a handler run by
  // such a thread may be destroying the component).
  void Close();

  // Waits until the gate is closed or stopped() holds (checked after every stop and release).
  void WaitClosedOr(const std::function<bool()>& stopped);

 private:
  struct alignas(64) WriterSlot {
    std::atomic<int> count{0};
  };
  static constexpr std::size_t kWriterSlots = 16;
  WriterSlot& OwnSlot();
  // The calling thread's writes in progress here.
  int& OwnWrites();
  int Writers() const;
  // Caller holds mutex: whether the calling thread may write now (false: it must fail).
  bool WriterMayPass(std::thread::id self) const;

  std::array<WriterSlot, kWriterSlots> writers_;
  // The lock is held (or being taken): writers take the slow way, through mutex.
  std::atomic<bool> exclusive_{false};
};


}  // namespace qel
