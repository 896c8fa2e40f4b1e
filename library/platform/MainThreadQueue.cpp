#include "MainThreadQueue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <vector>

namespace qel::MainThread {
namespace {

struct PendingCall {
  std::function<void()> fn;
  // Set for Synchronize: the waiting thread's completion record.
  struct Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    std::thread::id waiter = std::this_thread::get_id();
  };
  std::shared_ptr<Completion> completion;
};

struct QueueState {
  std::mutex mutex;
  std::deque<PendingCall> calls;
  std::function<void()> wakeHook;
  std::thread::id mainId = std::this_thread::get_id();
  // Serialises CheckSynchronize so calls run one at a time and in order.
  std::recursive_mutex runMutex;
  // Waiters of the synchronous calls now running on the main thread (nested calls stack up).
  std::vector<std::thread::id> serving;
  // The main thread sleeps in Wait on mainWake: a new call or a NotifyAll of mainWaitsOn wakes it.
  std::condition_variable mainWake;
  const Waitable* mainWaitsOn = nullptr;
  bool mainNotified = false;
};

QueueState& State() {
  // Constructed during static initialisation, on the thread that loads the program.
  static QueueState state;
  return state;
}
[[maybe_unused]] const bool kMainIdRecorded = (State(), true);

void Append(PendingCall call) {
  std::function<void()> hook;
  {
    std::lock_guard lock(State().mutex);
    State().calls.push_back(std::move(call));
    hook = State().wakeHook;
    State().mainWake.notify_all();
  }
  if (hook) hook();
}

void WakeIfPending() {
  std::function<void()> hook;
  {
    std::lock_guard lock(State().mutex);
    if (State().calls.empty()) return;
    hook = State().wakeHook;
  }
  if (hook) hook();
}

void Finish(PendingCall::Completion& completion, std::exception_ptr error) {
  std::lock_guard lock(completion.mutex);
  completion.error = std::move(error);
  completion.finished = true;
  completion.done.notify_all();
}

}  // namespace

std::thread::id Id() {
  std::lock_guard lock(State().mutex);
  return State().mainId;
}

void SetId(std::thread::id id) {
  std::lock_guard lock(State().mutex);
  State().mainId = id;
}

bool IsMainThread() { return Id() == std::this_thread::get_id(); }

void Queue(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  Append({std::move(fn), nullptr});
}

void Synchronize(std::function<void()> fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  auto completion = std::make_shared<PendingCall::Completion>();
  Append({std::move(fn), completion});
  std::exception_ptr error;
  {
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
    // Taken out so the exception is freed on this thread, the one that handles it.
    error = std::move(completion->error);
  }
  if (error) std::rethrow_exception(error);
}

bool CheckSynchronize() {
  if (!IsMainThread()) return false;
  std::lock_guard running(State().runMutex);
  bool ranAny = false;
  for (;;) {
    PendingCall call;
    {
      std::lock_guard lock(State().mutex);
      if (State().calls.empty()) return ranAny;
      call = std::move(State().calls.front());
      State().calls.pop_front();
    }
    ranAny = true;
    if (!call.completion) {
      try {
        call.fn();
      } catch (...) {
        // The calls behind the failing one must still run soon: wake the loop again.
        WakeIfPending();
        throw;
      }
      continue;
    }
    {
      std::lock_guard lock(State().mutex);
      State().serving.push_back(call.completion->waiter);
    }
    std::exception_ptr error;
    try {
      call.fn();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(State().mutex);
      State().serving.pop_back();
    }
    // Handed over outside the handler, so this thread keeps no reference: the exception is freed
    // by the waiting thread, which re-throws it. The main thread goes on.
    Finish(*call.completion, std::move(error));
  }
}

bool IsServingSynchronizeFor(std::thread::id waiter) {
  if (!IsMainThread()) return false;
  std::lock_guard lock(State().mutex);
  return std::find(State().serving.begin(), State().serving.end(), waiter) != State().serving.end();
}

void SetWakeHook(std::function<void()> hook) {
  std::lock_guard lock(State().mutex);
  State().wakeHook = std::move(hook);
}

bool WaitUntil(Waitable& waitable, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done,
               std::chrono::steady_clock::time_point deadline) {
  const bool forever = deadline == std::chrono::steady_clock::time_point::max();
  if (!IsMainThread()) {
    if (!forever) return waitable.changed_.wait_until(lock, deadline, done);
    waitable.changed_.wait(lock, done);
    return true;
  }
  for (;;) {
    if (done()) return true;
    if (!forever && std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock queue(State().mutex);
    if (State().calls.empty()) {
      // Registered while the owner's mutex is still held, so no NotifyAll slips in before the sleep.
      State().mainWaitsOn = &waitable;
      State().mainNotified = false;
      lock.unlock();
      const auto woken = [] { return State().mainNotified || !State().calls.empty(); };
      if (forever)
        State().mainWake.wait(queue, woken);
      else
        State().mainWake.wait_until(queue, deadline, woken);
      State().mainWaitsOn = nullptr;
      queue.unlock();
      lock.lock();
      continue;
    }
    queue.unlock();
    lock.unlock();
    try {
      CheckSynchronize();  // may wait again inside a call: mainWaitsOn is set only while asleep
    } catch (...) {
      // The waiter is not the failing call's caller: dropped (the calls behind it run next).
    }
    lock.lock();
  }
}

void Wait(Waitable& waitable, std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  WaitUntil(waitable, lock, done, std::chrono::steady_clock::time_point::max());
}

}  // namespace qel::MainThread

namespace qel {

void Waitable::NotifyAll() {
  changed_.notify_all();
  std::lock_guard queue(MainThread::State().mutex);
  if (MainThread::State().mainWaitsOn != this) return;
  MainThread::State().mainNotified = true;
  MainThread::State().mainWake.notify_all();
}

Liveness::Liveness() : state_(std::make_shared<State>()) {}

void Liveness::Kill() {
  state_->alive.store(false);
  // Waits for a guarded call running on another thread.
  std::lock_guard lock(state_->mutex);
}

bool Liveness::Alive() const { return state_->alive.load(); }

bool Liveness::Watcher::operator()() const { return state_->alive.load(); }

std::function<void()> Liveness::Guard(std::function<void()> fn) const {
  return [state = state_, fn = std::move(fn)] {
    std::lock_guard lock(state->mutex);
    if (state->alive) fn();
  };
}

}  // namespace qel
