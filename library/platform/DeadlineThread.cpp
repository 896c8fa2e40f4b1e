#include "DeadlineThread.h"

#include <chrono>

namespace qel {

DeadlineThread::DeadlineThread(std::function<int()> step)
    : step_(std::move(step)), thread_([this] { Body(); }) {}

DeadlineThread::~DeadlineThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DeadlineThread::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void DeadlineThread::Body() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    woken_ = false;
    lock.unlock();
    const int waitMs = step_();
    lock.lock();
    const auto due = [this] { return woken_ || stopping_; };
    if (waitMs < 0)
      changed_.wait(lock, due);
    else
      changed_.wait_for(lock, std::chrono::milliseconds(waitMs), due);
  }
}

}  // namespace qel
