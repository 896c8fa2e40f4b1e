#include "qelUDP_ServerLock.h"

#include <algorithm>

namespace qel {

void TqelUDPServerShared::Acquire() {
  std::unique_lock lock(mutex);
  const std::thread::id self = std::this_thread::get_id();
  changed.wait(lock, [&] { return depth == 0 || owner == self; });
  owner = self;
  if (++depth > 1) return;
  exclusive_.store(true);
  // Writers that came before leave; new ones see exclusive_ and wait. This thread's own
  // writes in progress (a handler inside a write taking the lock) do not count.
  const int own = OwnWrites();
  changed.wait(lock, [&] { return Writers() == own; });
}

void TqelUDPServerShared::Release() {
  std::lock_guard lock(mutex);
  if (depth == 0 || owner != std::this_thread::get_id()) return;
  if (--depth == 0) {
    owner = {};
    exclusive_.store(false);
    changed.notify_all();
  }
}

TqelUDPServerShared::WriterSlot& TqelUDPServerShared::OwnSlot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1) % kWriterSlots;
  return writers_[index];
}

int& TqelUDPServerShared::OwnWrites() {
  // A thread writes through few servers at once; a write inside a write is rare.
  struct Entry {
    const TqelUDPServerShared* shared = nullptr;
    int writes = 0;
  };
  thread_local std::array<Entry, 8> entries;
  thread_local int overflow = 0;  // more servers at once than entries: counted together
  Entry* free = nullptr;
  for (Entry& entry : entries) {
    if (entry.shared == this) return entry.writes;
    if (free == nullptr && entry.writes == 0) free = &entry;
  }
  if (free == nullptr) return overflow;
  free->shared = this;
  return free->writes;
}

int TqelUDPServerShared::Writers() const {
  int total = 0;
  for (const WriterSlot& slot : writers_) total += slot.count.load();
  return total;
}

bool TqelUDPServerShared::WriterMayPass(std::thread::id self) const {
  // The stopping thread itself may run a queued event while it waits for the listeners; a
  // reply from there would go to a socket already handed to its listener for closing.
  if (stopping.load() > 0 && stopper == self) return false;
  return depth == 0 || owner == self;
}

bool TqelUDPServerShared::AcquireWriter() {
  int& own = OwnWrites();
  WriterSlot& slot = OwnSlot();
  if (own > 0) {  // a write inside this thread's write
    ++own;
    slot.count.fetch_add(1);
    return true;
  }
  // Counted first, then checked: Acquire sets exclusive_ first, then counts. Sequentially
  // consistent, so one of the two sees the other.
  slot.count.fetch_add(1);
  if (!exclusive_.load() && stopping.load() == 0) {
    own = 1;
    return true;
  }
  slot.count.fetch_sub(1);
  std::unique_lock lock(mutex);
  changed.notify_all();  // an Acquire may be waiting for this slot
  const std::thread::id self = std::this_thread::get_id();
  changed.wait(lock, [&] { return WriterMayPass(self) || stopping.load() > 0; });
  if (!WriterMayPass(self)) return false;
  // Under mutex: an Acquire cannot begin its count before this is in.
  slot.count.fetch_add(1);
  own = 1;
  return true;
}

void TqelUDPServerShared::ReleaseWriter() {
  --OwnWrites();
  OwnSlot().count.fetch_sub(1);
  if (exclusive_.load()) {
    std::lock_guard lock(mutex);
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

void TqelUDPServerShared::WaitClosedOr(const std::function<bool()>& stopped) {
  std::unique_lock lock(mutex);
  MainThread::Wait(progress, lock, [&] { return closed || stopped(); });
}

}  // namespace qel
