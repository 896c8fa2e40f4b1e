// The server component's lock and gate, shared with its start/stop threads.
//
// Threads: any. Writers, start/stop threads and timers take the lock; start/stop threads and
// timer ticks pass the gate to run inside the component, and the component's destruction closes
// it and waits for those inside. The object outlives the component while such a thread holds it.
#pragma once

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
  int stopping = 0;
  std::thread::id stopper;  // the thread of the latest BeginStop

  // The gate: threads that entered run inside the component; none enters once it is closed.
  bool closed = false;
  std::vector<std::thread::id> inside;

  void Acquire();
  // A writer must not wait for the lock while a deactivation runs: the deactivation may hold it
  // while it waits for the very listener that is writing.
  bool AcquireUnlessStopping();
  void Release();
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
  bool Take(bool failWhileStopping);
};


}  // namespace qel
