// The component root, the library's worker thread and interval timer, and safe thread disposal.
//
// TqelTimer: owners set Interval, NotifyEvents, handlers and Enabled from any thread; OnTimer and
// OnException run on the timer's thread (neNoSync) or on the main thread (the other modes).
// A handler that wants its timer gone calls DisposeThread, never the destructor. A subclass that
// overrides a virtual calls TerminateAndWait() first in its own destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "Component.h"
#include "Exception.h"
#include "MainThreadQueue.h"
#include "Velmora_Types.h"
#include "WorkerThread.h"
#include "qelExport.h"

namespace qel {

/// The base of the library's components.
class QEL_EXPORT TqelComponent_Base : public TComponent {
 public:
  /// The library's version, the one of the project that built it.
  std::string Version() const;
  /// True when shown in a designer.
  virtual bool IsDesigning() const { return HasState(TComponentStateFlag::csDesigning); }
  /// True once its destructor started.
  virtual bool IsDestroying() const { return HasState(TComponentStateFlag::csDestroying); }
  /// True while its properties are being loaded.
  virtual bool IsLoading() const { return HasState(TComponentStateFlag::csLoading); }
  /// Calls queued to the main thread for this component carry this token.
  const Liveness& LifeToken() const { return liveness_; }

 protected:
  /// First step of every most-derived destructor: from here on no event is dispatched and no
  /// queued call for this component runs.
  void BeginDestroy() {
    MarkDestroying();
    liveness_.Kill();
  }

 private:
  Liveness liveness_;
};

/// A worker thread that is also a TObject, so a timer can pass itself as an event's Sender.
class QEL_EXPORT TqelIdThread : public WorkerThread, public TObject {
 public:
  /// A worker thread object (see WorkerThread) that is also a TObject, for event senders.
  TqelIdThread(bool createSuspended, bool loop, std::string name)
      : WorkerThread(createSuspended, loop, std::move(name)) {}

  std::string DebugName;  ///< a label for the owner; read by nothing
  /// The OS thread identifier recorded at the first cycle, 0 before.
  std::uint32_t ThreadIdentity() const { return identity_.load(); }
  /// True when called on this thread.
  bool IsCurrentThread() const;
  /// True while it runs its work.
  bool IsExecuting() const { return executing_.load(); }
  /// Sets IsExecuting().
  void SetIsExecuting(bool value) { executing_ = value; }

 protected:
  /// The per-cycle work; subclasses call this first.
  virtual void RunCycle();

 private:
  void Run() final { RunCycle(); }
  std::atomic<std::uint32_t> identity_{0};
  std::atomic<bool> executing_{false};
};

/// A timer on a thread of its own: calls OnTimer every Interval milliseconds while Enabled, on
/// its thread or through the main thread as NotifyEvents says. Setters may be called from any thread.
class QEL_EXPORT TqelTimer : public TqelIdThread {
 public:
  /// The timer's handler; `sender` is the timer.
  using TimerEvent = std::function<void(TObject* sender)>;
  /// Hears what the timer handler raised.
  using ExceptionEvent = std::function<void(TObject* sender, const Exception& e)>;

  TqelTimer();
  ~TqelTimer() override;

  /// True while the timer runs.
  bool Enabled() const { return enabled_.load(); }
  /// Starts or stops the timer.
  void SetEnabled(bool value);
  /// Milliseconds between two calls.
  std::int32_t Interval() const { return interval_.load(); }
  /// Sets Interval().
  void SetInterval(std::int32_t ms) { interval_ = ms; }
  /// Where OnTimer runs: on the timer's thread (neNoSync) or on the main thread.
  TwsNotifyEvent NotifyEvents() const { return notifyEvents_.load(); }
  /// Sets NotifyEvents().
  void SetNotifyEvents(TwsNotifyEvent value) { notifyEvents_ = value; }
  /// Sets the handler.
  void SetOnTimer(TimerEvent handler);
  /// Sets the handler of what OnTimer raised.
  void SetOnException(ExceptionEvent handler);

  /// The timer passes itself as Sender.
  TObject* AsSender() { return this; }
  /// The timer a handler's sender is, or null.
  static TqelTimer* FromSender(TObject* sender) { return dynamic_cast<TqelTimer*>(sender); }

 protected:
  /// Calls OnTimer.
  virtual void DoTimer();
  /// Calls the exception handler.
  virtual void DoException(const Exception& e);
  void RunCycle() override;
  /// A timer about to free itself (DisposeThread from a handler) first waits for a tick still
  /// running on the main thread, and drops queued ones, so it is not freed under them.
  void AfterRun() override {
    if (FreeOnTerminate()) liveness_.Kill();
  }

 private:
  std::mutex enabledMutex_;  ///< keeps enabled_ and the thread's run state in step
  std::atomic<bool> enabled_{false};
  /// Changes with every SetEnabled, so a cycle sees an Enabled False/True pair it slept through.
  std::atomic<std::uint64_t> enabledChanges_{0};
  std::atomic<std::int32_t> interval_{60000};
  std::atomic<TwsNotifyEvent> notifyEvents_{neNoSync};
  std::mutex handlersMutex_;
  TimerEvent onTimer_;
  ExceptionEvent onException_;
  Liveness liveness_;
};

namespace detail {
/// True when the caller must destroy the thread itself; false when it now frees itself.
QEL_EXPORT bool PrepareDisposal(TqelIdThread& thread);
}  // namespace detail

/// Frees a thread safely from any thread, also from inside the thread's own handler: from another
/// thread it terminates and waits; from the thread itself (or while it runs a user handler) it lets
/// the thread free itself when it ends, and returns at once. The reference is null afterwards.
template <class T>
void DisposeThread(std::unique_ptr<T>& ref) {
  static_assert(std::is_base_of_v<TqelIdThread, T>);
  if (!ref) return;
  if (detail::PrepareDisposal(*ref))
    ref.reset();
  else
    (void)ref.release();  ///< the thread deletes itself when it ends
}

}  // namespace qel
