/*
 * Runs a step function repeatedly on its own thread, sleeping between runs for the milliseconds
 * the step returns, or until Wake when that is negative. The mutex guards the three flags, and the
 * destructor waits for a running step to finish.
 */
#include "DeadlineThread.h"

#include <chrono>

namespace qel {

DeadlineThread::DeadlineThread(std::function<int()> step)
    : step_(std::move(step)), thread_([this] { Body(); }) {}

DeadlineThread::~DeadlineThread() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.NotifyAll();
  MainThread::Wait(changed_, lock, [this] { return finished_; });
  lock.unlock();
  thread_.join();
}

void DeadlineThread::Wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  changed_.NotifyAll();
}

void DeadlineThread::Body() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Cleared before the step runs unlocked, so a Wake during the step is kept and causes another
    // run.
    woken_ = false;
    lock.unlock();
    const int waitMs = step_();
    lock.lock();
    const auto due = [this] { return woken_ || stopping_; };
    if (waitMs < 0)
      MainThread::Wait(changed_, lock, due);
    else
      MainThread::WaitUntil(changed_, lock, due,
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs));
  }
  finished_ = true;
  changed_.NotifyAll();
}

}  // namespace qel
