#include "qelUDP_ServerLock.h"

#include <algorithm>

namespace qel {

void TqelUDPServerShared::Acquire() {
  (void)Take(/*failWhileStopping=*/false);
}

bool TqelUDPServerShared::AcquireUnlessStopping() {
  return Take(/*failWhileStopping=*/true);
}

void TqelUDPServerShared::Release() {
  std::lock_guard lock(mutex);
  if (depth == 0 || owner != std::this_thread::get_id()) return;
  if (--depth == 0) {
    owner = {};
    changed.notify_all();
  }
}

void TqelUDPServerShared::BeginStop() {
  std::lock_guard lock(mutex);
  ++stopping;
  stopper = std::this_thread::get_id();
  changed.notify_all();
}

void TqelUDPServerShared::EndStop() {
  std::lock_guard lock(mutex);
  --stopping;
  progress.NotifyAll();
}

bool TqelUDPServerShared::Enter() {
  std::lock_guard lock(mutex);
  if (closed) return false;
  inside.push_back(std::this_thread::get_id());
  return true;
}

void TqelUDPServerShared::Leave() {
  std::lock_guard lock(mutex);
  auto it = std::find(inside.begin(), inside.end(), std::this_thread::get_id());
  if (it != inside.end()) inside.erase(it);
  progress.NotifyAll();
}

bool TqelUDPServerShared::Closed() {
  std::lock_guard lock(mutex);
  return closed;
}

void TqelUDPServerShared::Close() {
  std::unique_lock lock(mutex);
  closed = true;
  progress.NotifyAll();  // a restart waiting inside gives up
  const std::thread::id self = std::this_thread::get_id();
  // A thread inside may be waiting for the main thread (a synchronous event).
  MainThread::Wait(progress, lock, [&] {
    return std::all_of(inside.begin(), inside.end(), [&](std::thread::id id) { return id == self; });
  });
}

bool TqelUDPServerShared::Take(bool failWhileStopping) {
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

void TqelUDPServerShared::WaitClosedOr(const std::function<bool()>& stopped) {
  std::unique_lock lock(mutex);
  MainThread::Wait(progress, lock, [&] { return closed || stopped(); });
}

}  // namespace qel
