#include "qelBase_Classes.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "Velmora_Helpers.h"

namespace qel {
namespace {
// Asked once per thread: a read thread checks it at every cycle.
std::uint32_t CurrentOsThreadId() {
  thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
}
}  // namespace

// QEL_VERSION comes from the build (project(qel VERSION ...)).
std::string TqelComponent_Base::Version() const { return QEL_VERSION; }

bool TqelIdThread::IsCurrentThread() const {
  const std::uint32_t id = identity_.load();
  return id != 0 && id == CurrentOsThreadId();
}

void TqelIdThread::RunCycle() {
  if (identity_.load(std::memory_order_relaxed) != 0) return;
  std::uint32_t expected = 0;
  identity_.compare_exchange_strong(expected, CurrentOsThreadId());
}

TqelTimer::TqelTimer() : TqelIdThread(/*createSuspended=*/true, /*loop=*/true, "") {}

TqelTimer::~TqelTimer() {
  // A SetEnabled still returning on another thread is over before the timer goes.
  { std::lock_guard lock(enabledMutex_); }
  liveness_.Kill();
  TerminateAndWait();
}

void TqelTimer::SetEnabled(bool value) {
  std::lock_guard lock(enabledMutex_);
  if (enabled_.exchange(value) != value) ++enabledChanges_;
  if (value)
    Start();
  else
    Stop();
}

void TqelTimer::SetOnTimer(TimerEvent handler) {
  std::lock_guard lock(handlersMutex_);
  onTimer_ = std::move(handler);
}

void TqelTimer::SetOnException(ExceptionEvent handler) {
  std::lock_guard lock(handlersMutex_);
  onException_ = std::move(handler);
}

void TqelTimer::DoTimer() {
  TimerEvent handler;
  bool haveExceptionHandler;
  {
    std::lock_guard lock(handlersMutex_);
    handler = onTimer_;
    haveExceptionHandler = static_cast<bool>(onException_);
  }
  if (!handler) return;
  std::unique_ptr<Exception> raised;
  SetIsExecuting(true);
  try {
    handler(AsSender());
  } catch (...) {
    SetIsExecuting(false);
    if (!haveExceptionHandler) throw;
    raised = CurrentException();
  }
  SetIsExecuting(false);
  if (raised) DoException(*raised);
}

void TqelTimer::DoException(const Exception& e) {
  ExceptionEvent handler;
  {
    std::lock_guard lock(handlersMutex_);
    handler = onException_;
  }
  if (!handler) return;
  SetIsExecuting(true);
  try {
    handler(AsSender(), e);
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

void TqelTimer::RunCycle() {
  TqelIdThread::RunCycle();
  const std::uint64_t enabledChanges = enabledChanges_.load();
  try {
    // Disabled, destroyed, or disabled and enabled again: this cycle ends without firing
    // (after a re-enable the next cycle waits a full interval).
    const auto changed = [&] { return enabledChanges_.load() != enabledChanges; };
    // The period is the interval rounded up to whole 100 ms steps, slept in one wait.
    const std::int64_t interval = Interval();
    if (interval > 0) Sleep((interval + 99) / 100 * 100, changed);
    if (Terminated() || Stopped() || changed()) return;
    switch (NotifyEvents()) {
      case neNoSync:
        DoTimer();
        break;
      case neAsynchronous:
        QueueMethod(liveness_, [this] { DoTimer(); });
        break;
      case neSynchronous:
        SynchronizeMethod(liveness_, [this] { DoTimer(); });
        break;
    }
  } catch (...) {
    DoException(*CurrentException());
  }
}

namespace detail {

bool PrepareDisposal(TqelIdThread& thread) {
  // Waiting is impossible from the thread itself, and from the main thread while it runs a
  // synchronous call that the thread is waiting for.
  const bool blockedOnUs = MainThread::IsServingSynchronizeFor(thread.ThreadId());
  if (!thread.IsOwnThread() && !thread.IsExecuting() && !blockedOnUs) {
    thread.Terminate();
    return true;  // the destructor waits for the thread to end
  }
  thread.SetFreeOnTerminate(true);
  thread.Terminate();
  return false;
}

}  // namespace detail
}  // namespace qel
