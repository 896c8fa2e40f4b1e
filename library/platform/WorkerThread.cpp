/*
 * Runs a subclass's Run() on one OS thread, in cycles steered by flags that callers change under
 * mutex_. Start creates the thread on its first call, and Body waits on wake_ before each cycle
 * until it may run or must end. When the loop ends, Body sets finished_, which releases WaitFor
 * and lets TerminateAndWait join.
 */
#include "WorkerThread.h"

#include <chrono>

namespace qel {

WorkerThread::WorkerThread(bool createSuspended, bool loop, std::string name)
    : loop_(loop), name_(std::move(name)), stopped_(createSuspended) {}

WorkerThread::~WorkerThread() { TerminateAndWait(); }

void WorkerThread::Start() {
  std::lock_guard lock(mutex_);
  if (terminated_) return;
  stopped_ = false;
  if (!started_) {
    started_ = true;
    thread_ = std::thread([this] { Body(); });
  }
  wake_.notify_all();
}

void WorkerThread::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  wake_.notify_all();
}

void WorkerThread::Terminate() {
  bool startToFinish = false;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    terminated_ = true;
    wake_.notify_all();
    // A never-started thread that must free itself runs once, straight to its end.
    startToFinish = !started_ && freeOnTerminate_;
    if (startToFinish) {
      started_ = true;
      thread_ = std::thread([this] { Body(); });
    }
  }
}

void WorkerThread::SetFreeOnTerminate(bool value) { freeOnTerminate_ = value; }

bool WorkerThread::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_ || (!started_ && terminated_);
}

void WorkerThread::Wake() {
  std::lock_guard lock(mutex_);
  wake_.notify_all();
}

void WorkerThread::Sleep(std::int64_t ms, const std::function<bool()>& wakeAlso) {
  std::unique_lock lock(mutex_);
  // wakeAlso runs with mutex_ held, so it must not call Start, Stop or anything else that locks
  // it.
  wake_.wait_for(lock, std::chrono::milliseconds(ms),
                 [&] { return stopped_ || terminated_ || (wakeAlso && wakeAlso()); });
}

void WorkerThread::WaitFor() {
  std::unique_lock lock(mutex_);
  if (!started_) return;
  // On the main thread the queue keeps running: the worker may be waiting in Synchronize.
  MainThread::Wait(finishedSignal_, lock, [this] { return finished_; });
}

void WorkerThread::TerminateAndWait() {
  Terminate();
  if (IsOwnThread()) return;
  // Body needs mutex_ to set finished_, so joining under that lock without this wait first could
  // deadlock.
  WaitFor();
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) thread_.join();
}

void WorkerThread::Body() {
  threadId_ = std::this_thread::get_id();
  try {
    BeforeRun();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // Terminate also sets stopped_, so terminated_ must end this wait by itself.
        wake_.wait(lock, [this] { return !stopped_ || terminated_; });
        if (terminated_) break;
      }
      Run();
      if (!loop_) break;
    }
    AfterRun();
  } catch (...) {
    // An exception that escapes Run() ends the thread.
  }
  bool freeSelf = false;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    finishedSignal_.NotifyAll();
    freeSelf = freeOnTerminate_;
    // Destroying a joinable std::thread ends the program, and a thread cannot join itself, so it
    // lets go before the delete.
    if (freeSelf) thread_.detach();
  }
  if (freeSelf) delete this;
}

}  // namespace qel
