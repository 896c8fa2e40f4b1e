// The platform's worker thread: a loop that calls Run() until stopped or terminated.
//
// The owner calls Start, Stop, Terminate and the destructor from any thread but the worker's own
// for waiting calls. A subclass that overrides Run() must call TerminateAndWait() first thing in
// its own destructor, so the worker never runs inside a half-destroyed object.
// With FreeOnTerminate set, the worker deletes the object itself when its thread ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "MainThreadQueue.h"
#include "qelExport.h"

namespace qel {

/// A thread object: runs Run() once or in a loop until stopped or terminated. Start, Stop and
/// Terminate may be called from any thread; the destructor terminates and joins the thread.
class QEL_EXPORT WorkerThread {
 public:
  /// A thread created not suspended starts once the most-derived constructor has finished:
  /// that constructor calls Start() as its last step (C++ cannot call a subclass's Run() sooner).
  WorkerThread(bool createSuspended, bool loop, std::string name);
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  virtual ~WorkerThread();

  /// Clears the stop mark and lets the thread run (starting its OS thread the first time).
  void Start();
  /// Marks the thread stopped: the cycle in progress finishes and no other starts until Start().
  void Stop();
  /// Marks the thread stopped and terminated, and wakes it.
  void Terminate();
  /// True once Terminate() was called.
  bool Terminated() const { return terminated_.load(); }
  /// True while the thread is stopped (no cycle starts).
  bool Stopped() const { return stopped_.load(); }
  /// True when Run() is called again after each cycle.
  bool Loop() const { return loop_; }
  /// The thread's name, as a debugger shows it.
  const std::string& Name() const { return name_; }
  /// With true the thread object deletes itself when its thread ends.
  void SetFreeOnTerminate(bool value);
  /// See SetFreeOnTerminate.
  bool FreeOnTerminate() const { return freeOnTerminate_.load(); }
  /// True once the OS thread has ended (or was never started and is terminated).
  bool Finished() const;
  /// Waits until the OS thread has ended. On the main thread it keeps running the main-thread
  /// queue meanwhile, so a worker waiting in MainThread::Synchronize can finish.
  void WaitFor();
  /// True when called on this object's thread.
  bool IsOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }
  /// The thread's id; a default id before it started.
  std::thread::id ThreadId() const { return threadId_.load(); }

 protected:
  /// Called on the thread before the first Run().
  virtual void BeforeRun() {}
  /// One cycle of the thread's work.
  virtual void Run() = 0;
  /// Called on the thread after the last Run().
  virtual void AfterRun() {}
  /// Sleeps up to ms milliseconds; returns early when the thread is stopped or terminated, or
  /// when wakeAlso() holds at a Start or Stop.
  void Sleep(std::int64_t ms, const std::function<bool()>& wakeAlso = nullptr);
  /// Terminates, wakes and joins the thread (from its own thread: only terminates).
  void TerminateAndWait();

 private:
  void Body();
  void Wake();

  const bool loop_;
  const std::string name_;
  std::atomic<bool> stopped_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<std::thread::id> threadId_{};

  mutable std::mutex mutex_;  ///< guards thread_, started_, finished_
  std::condition_variable wake_;
  Waitable finishedSignal_;
  std::thread thread_;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace qel
