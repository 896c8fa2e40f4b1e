// The process-wide queue of calls for the main thread.
//
// Any thread may call Queue and Synchronize. CheckSynchronize runs the pending calls, in the order
// they were queued, and only does so on the main thread. A program installs a wake hook that makes
// its event loop call CheckSynchronize soon; tests drive CheckSynchronize themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "qelExport.h"

namespace qel {

class Waitable;
namespace MainThread {
QEL_EXPORT bool WaitUntil(Waitable& waitable, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
               std::chrono::steady_clock::time_point deadline);
}

/// What a thread waits for in MainThread::Wait: the waiter's state sits under a mutex of the
/// owner's, and whoever changes that state calls NotifyAll with the mutex still held.
class QEL_EXPORT Waitable {
 public:
  /// Wakes every waiter; call with the owner's mutex held, after changing its state.
  void NotifyAll();

 private:
  friend bool MainThread::WaitUntil(Waitable&, std::unique_lock<std::mutex>&, const std::function<bool()>&,
                                    std::chrono::steady_clock::time_point);
  std::condition_variable changed_;
};

}  // namespace qel

namespace qel::MainThread {

/// The main thread is the thread that loaded the program; a test harness may name another.
QEL_EXPORT std::thread::id Id();
QEL_EXPORT void SetId(std::thread::id id);
QEL_EXPORT bool IsMainThread();

/// Runs fn at once on the main thread; from another thread appends it and wakes the main thread.
QEL_EXPORT void Queue(std::function<void()> fn);

/// As Queue, but waits until fn has run on the main thread and re-throws here what fn threw.
QEL_EXPORT void Synchronize(std::function<void()> fn);

/// Runs every pending call on the main thread (nothing elsewhere). True when it ran any.
/// An exception thrown by a call leaves CheckSynchronize; the calls after it stay pending and the
/// wake hook is called again for them.
QEL_EXPORT bool CheckSynchronize();

/// True on the main thread while it runs a call that `waiter` is waiting for in Synchronize:
/// the main thread must then not wait for `waiter`, which cannot go on until that call returns.
QEL_EXPORT bool IsServingSynchronizeFor(std::thread::id waiter);

/// Called (from any thread) whenever a call was appended.
QEL_EXPORT void SetWakeHook(std::function<void()> hook);

/// The one way to wait: returns once done() holds, checked with `lock` (on waitable's owner's
/// mutex) held. On the main thread it runs the queued calls meanwhile, woken at once by a new
/// call as by NotifyAll, so a thread that waits for the main thread can still get there; a call
/// that fails there has no caller to go to and is dropped. Elsewhere it is a plain wait.
QEL_EXPORT void Wait(Waitable& waitable, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
/// As Wait, giving up at deadline; returns done().
QEL_EXPORT bool WaitUntil(Waitable& waitable, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
               std::chrono::steady_clock::time_point deadline);

}  // namespace qel::MainThread

namespace qel {

/// A liveness token for calls queued on behalf of an object. The owner holds a Liveness and calls
/// Kill() first thing in its destructor; a guarded call that runs afterwards does nothing, and
/// Kill() waits for a guarded call running on another thread to return. A Watcher never waits
/// for a guarded call: a thread that checks while a handler runs on the main thread goes on.
class QEL_EXPORT Liveness {
  struct State {
    std::recursive_mutex mutex;  ///< held while a guarded call runs
    std::atomic<bool> alive{true};
  };

 public:
  Liveness();
  ~Liveness() { Kill(); }
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  /// Ends the liveness: later guarded calls do nothing; waits for one running on another thread.
  void Kill();
  /// True until Kill().
  bool Alive() const;
  /// fn wrapped so that it runs only while the owner is alive.
  std::function<void()> Guard(std::function<void()> fn) const;
  /// A check that may outlive the owner: true while the owner lives.
  class QEL_EXPORT Watcher {
   public:
    /// True while the owner lives.
    bool operator()() const;

   private:
    friend class Liveness;
    explicit Watcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  /// A check that may outlive the owner.
  Watcher Watch() const { return Watcher(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qel
