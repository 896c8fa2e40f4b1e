// The component root, TqelIdThread, TqelTimer and DisposeThread.
#include "qelBase_Classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "TestSupport.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PumpFor;
using test::PumpUntil;

std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Waits WITHOUT running the main-thread queue.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  // The condition is tested before the deadline, so one that already holds succeeds without
  // sleeping. As queued calls stay unrun, tests use this wait to play a busy main thread.
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts the calls appended to the main-thread queue; leaves the queue empty.
class TimerTest : public ::testing::Test {
 protected:
  // Atomic because timer threads append calls while the test reads the count on the main thread.
  std::atomic<int> appended{0};
  void SetUp() override {
    ASSERT_TRUE(MainThread::IsMainThread());
    // Runs what earlier tests left behind before the hook is installed, so that the count covers
    // this test alone.
    while (MainThread::CheckSynchronize()) {
    }
    MainThread::SetWakeHook([this] { ++appended; });
  }
  void TearDown() override {
    // The hook captures this fixture and must be gone before the fixture is destroyed.
    MainThread::SetWakeHook(nullptr);
    while (MainThread::CheckSynchronize()) {
    }
  }
};

// Records when it fires and on which thread.
struct FireLog {
  // Guards the vectors and start: Record runs on the timer's thread or the main thread, depending
  // on the mode, while the test reads. The vectors are parallel, with entry i of each describing
  // firing i.
  std::mutex mutex;
  std::vector<std::int64_t> times;  // ms after `start`
  std::vector<bool> onMain;
  std::vector<bool> executing;
  Clock::time_point start = Clock::now();
  // Atomic so that tests can poll it without taking the mutex.
  std::atomic<int> count{0};

  void Record(TqelTimer& timer) {
    std::lock_guard lock(mutex);
    times.push_back(MsSince(start));
    onMain.push_back(MainThread::IsMainThread());
    executing.push_back(timer.IsExecuting());
    // Raised last, after the three entries are stored: whoever reads a count of n can rely on n
    // complete entries.
    ++count;
  }
  // Moves only the zero point for later entries; those already stored keep their old times.
  void Restart() {
    std::lock_guard lock(mutex);
    start = Clock::now();
  }
  std::vector<std::int64_t> Times() {
    std::lock_guard lock(mutex);
    return times;
  }
};

// A timer whose destruction can be observed. Like any subclass of a thread it stops the thread
// first in its destructor, so the thread never runs inside a half-destroyed object.
class SignallingTimer : public TqelTimer {
 public:
  explicit SignallingTimer(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  ~SignallingTimer() override {
    TerminateAndWait();
    *destroyed_ = true;
  }

  // Where DoException ran: on the main thread, on the timer's own thread.
  std::atomic<int> doExceptionOnMain{0}, doExceptionOnTimerThread{0};
  // Raised after the base cycle has returned, so it tells a finished cycle from one that is still
  // sleeping or firing.
  std::atomic<int> cycleEnds{0};

 protected:
  void DoException(const Exception& e) override {
    // Two separate tests rather than an else: a call from some other thread would raise neither
    // counter. Counting comes before the base call, so it holds even if that call throws.
    if (MainThread::IsMainThread()) ++doExceptionOnMain;
    if (IsCurrentThread()) ++doExceptionOnTimerThread;
    TqelTimer::DoException(e);
  }
  void RunCycle() override {
    TqelTimer::RunCycle();
    ++cycleEnds;
  }

 private:
  std::atomic<bool>* destroyed_;
};

// ---- component root -------------------------------------------------------------------------

class Component : public TqelComponent_Base {
 public:
  // May be the second call, since StartDestroying can already have made one; BeginDestroy has to
  // tolerate being repeated.
  ~Component() override { BeginDestroy(); }
  // Enters the destroying state while the object still exists, so that the test can question it
  // afterwards.
  void StartDestroying() { BeginDestroy(); }
};

TEST(TqelComponent_Base, VersionAndStateQuestions) {
  Component component;
  EXPECT_EQ(component.Version(), "2022.8.0");
  EXPECT_FALSE(component.IsDesigning());
  EXPECT_FALSE(component.IsLoading());
  EXPECT_FALSE(component.IsDestroying());
  component.BeginLoading();
  EXPECT_TRUE(component.IsLoading());
  component.EndLoading();
  EXPECT_FALSE(component.IsLoading());
  component.SetDesigning(true);
  EXPECT_TRUE(component.IsDesigning());
  // The token is alive for a component in normal use and turns dead at BeginDestroy, before the
  // destructor has run.
  EXPECT_TRUE(component.LifeToken().Alive());
  component.StartDestroying();
  EXPECT_TRUE(component.IsDestroying());
  EXPECT_FALSE(component.LifeToken().Alive());  // its queued calls are dropped from here on
}

// ---- TqelIdThread ---------------------------------------------------------------------------

class IdentityThread : public TqelIdThread {
 public:
  IdentityThread() : TqelIdThread(/*createSuspended=*/true, /*loop=*/false, "identity") {}
  ~IdentityThread() override { TerminateAndWait(); }
  std::atomic<bool> recorded{false}, currentInside{false};
  std::atomic<std::uint32_t> identityInside{0};

 protected:
  void RunCycle() override {
    // The base cycle records the identity, so it must run first; on the first cycle the reads
    // below would otherwise give 0 and false.
    TqelIdThread::RunCycle();
    identityInside = ThreadIdentity();
    currentInside = IsCurrentThread();
    // Set last: once the test sees it, the two values above are already stored.
    recorded = true;
  }
};

TEST(TqelIdThread, RecordsItsIdentityOnTheFirstCycle) {
  IdentityThread thread;
  EXPECT_EQ(thread.ThreadIdentity(), 0u);
  EXPECT_FALSE(thread.IsCurrentThread());  // before the first cycle: false for every thread
  EXPECT_FALSE(thread.IsExecuting());
  EXPECT_TRUE(thread.DebugName.empty());
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.recorded.load(); }));
  EXPECT_TRUE(thread.currentInside);
  EXPECT_NE(thread.identityInside.load(), 0u);
  // The identity read from outside equals the one seen inside, and it is kept after the cycle.
  // IsCurrentThread is still false below because the main thread is asking.
  EXPECT_EQ(thread.ThreadIdentity(), thread.identityInside.load());
  EXPECT_FALSE(thread.IsCurrentThread());
}

// ---- TqelTimer: period, Enabled --------------------------------------------------------------

TEST_F(TimerTest, NewTimerIsIdle) {
  TqelTimer timer;
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 60000);
  EXPECT_EQ(timer.NotifyEvents(), neNoSync);
  FireLog log;
  // Even the shortest interval must not fire: an enabled timer would have had time for about two
  // or three ticks of 100 ms in the wait below.
  timer.SetInterval(1);
  timer.SetOnTimer([&](TObject*) { log.Record(timer); });
  PumpFor(300ms);
  EXPECT_EQ(log.count.load(), 0);
  // Still zero, so setting an interval and a handler did not make the thread run a cycle.
  EXPECT_EQ(timer.ThreadIdentity(), 0u);
}

TEST_F(TimerTest, PeriodIsTheIntervalRoundedUpTo100ms) {
  struct Case {
    std::int32_t interval;
    std::int64_t period;
  };
  const Case cases[] = {{10, 100}, {150, 200}, {250, 300}};
  // Held by pointer so that timers and logs keep their addresses when the vectors grow; the
  // handlers refer to them while later ones are being added.
  std::vector<std::unique_ptr<TqelTimer>> timers;
  std::vector<std::unique_ptr<FireLog>> logs;
  for (const auto& c : cases) {
    timers.push_back(std::make_unique<TqelTimer>());
    logs.push_back(std::make_unique<FireLog>());
    TqelTimer& timer = *timers.back();
    FireLog& log = *logs.back();
    timer.SetInterval(c.interval);
    timer.SetOnTimer([&](TObject* sender) {
      EXPECT_EQ(TqelTimer::FromSender(sender), &timer);
      log.Record(timer);
    });
    // Resets the zero point right before enabling, so the first time measures the whole first wait
    // and not the set-up.
    log.Restart();
    timer.SetEnabled(true);
  }
  for (std::size_t i = 0; i < timers.size(); ++i) {
    // Three firings give the delay after enabling and two gaps between ticks.
    ASSERT_TRUE(PumpUntil([&] { return logs[i]->count >= 3; })) << cases[i].interval;
    // Destroying the timer first ends its recording before the times are examined; the other
    // timers keep running.
    timers[i].reset();
    const auto times = logs[i]->Times();
    const std::int64_t period = cases[i].period;
    // Wide bounds: never earlier than the rounded interval, and not absurdly late.
    EXPECT_GE(times[0], period - 10) << "interval " << cases[i].interval;
    // For interval 150 the first tick must fall from 190 up to, but not including, 2200 ms: the
    // period 200 less 10 ms tolerance, and 2000 ms allowance for a busy machine. The gaps have a
    // lower bound only.
    EXPECT_LT(times[0], period + 2000) << "interval " << cases[i].interval;
    EXPECT_GE(times[1] - times[0], period - 10) << "interval " << cases[i].interval;
    EXPECT_GE(times[2] - times[1], period - 10) << "interval " << cases[i].interval;
  }
}

TEST_F(TimerTest, DisablingASleepingTimerStopsItPromptlyAndEnablingResumes) {
  std::atomic<bool> destroyed{false};
  SignallingTimer timer(&destroyed);
  FireLog log;
  timer.SetInterval(5000);
  timer.SetOnTimer([&](TObject*) { log.Record(timer); });
  timer.SetEnabled(true);
  // A non-zero identity means the thread has entered its first cycle, with nearly the whole 5
  // seconds still to wait.
  ASSERT_TRUE(WaitUntil([&] { return timer.ThreadIdentity() != 0; }));  // now sleeping
  const auto disabledAt = Clock::now();
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  // The interrupted cycle ends without firing: cycleEnds rises while the log stays at 0.
  ASSERT_TRUE(WaitUntil([&] { return timer.cycleEnds >= 1; }));
  EXPECT_LT(MsSince(disabledAt), 1000);  // not the 5 s the interval would take
  EXPECT_EQ(log.count.load(), 0);

  // Set while the timer is disabled, so the next wait uses 300 ms and nothing is left over from
  // the 5000 ms one.
  timer.SetInterval(300);
  log.Restart();
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  ASSERT_TRUE(PumpUntil([&] { return log.count >= 1; }));
  EXPECT_GE(log.Times()[0], 290);  // a full rounded interval after being enabled
}

TEST_F(TimerTest, DisableAndEnableAgainWhileSleepingRestartsTheInterval) {
  TqelTimer timer;
  FireLog log;
  timer.SetInterval(600);
  timer.SetOnTimer([&](TObject*) { log.Record(timer); });
  timer.SetEnabled(true);
  PumpFor(300ms);  // halfway through the first interval
  // Sets the zero point at the moment of the switch, about 300 ms into the 600 ms wait. Had the
  // old wait simply continued, the tick would show up at about 300.
  log.Restart();
  timer.SetEnabled(false);
  timer.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return log.count >= 1; }));
  // The full 600 ms must pass again, less 10 ms tolerance. It also shows that a quick off and on
  // is not missed by the sleeping thread.
  EXPECT_GE(log.Times()[0], 590);
}

// ---- TqelTimer: handlers and failures --------------------------------------------------------

TEST_F(TimerTest, FailingOnTimerReachesOnExceptionAndTheNextCycleFires) {
  TqelTimer timer;
  FireLog log;
  std::mutex mutex;
  std::vector<std::string> reported;  // guarded by mutex
  std::atomic<bool> executingInOnException{false}, senderWasTimer{false};
  timer.SetInterval(100);
  timer.SetOnTimer([&](TObject*) {
    log.Record(timer);
    // Read after Record, so it is 1 on the first tick. Ticks 1 and 2 throw and later ones succeed,
    // which limits the reports to two.
    const int n = log.count;
    if (n == 1) throw EListError("first tick fails");
    // Not one of the library's exceptions: it reaches OnException as a plain Exception with the
    // same text, whereas EListError above keeps its class name.
    if (n == 2) throw std::runtime_error("second tick fails");
  });
  timer.SetOnException([&](TObject* sender, const Exception& e) {
    executingInOnException = timer.IsExecuting();
    senderWasTimer = (TqelTimer::FromSender(sender) == &timer && sender == timer.AsSender());
    std::lock_guard lock(mutex);
    reported.push_back(std::string(e.ClassName()) + ": " + e.what());
  });
  timer.SetEnabled(true);
  // Ticks run one after another on the timer's thread, so a third tick means both failures have
  // been reported.
  ASSERT_TRUE(PumpUntil([&] { return log.count >= 3; }));
  timer.SetEnabled(false);
  // Waits until a handler that was still running at the moment of disabling has returned.
  ASSERT_TRUE(PumpUntil([&] { return !timer.IsExecuting(); }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported, (std::vector<std::string>{"EListError: first tick fails",
                                                  "Exception: second tick fails"}));
  }
  EXPECT_TRUE(executingInOnException);
  EXPECT_TRUE(senderWasTimer);
  std::lock_guard lock(log.mutex);
  // Compares with a vector of equal length filled with true, so a single firing outside the
  // executing state fails the test. The next line does the same for the thread.
  EXPECT_EQ(log.executing, std::vector<bool>(log.executing.size(), true));
  EXPECT_EQ(log.onMain, std::vector<bool>(log.onMain.size(), false));  // its own thread
}

TEST_F(TimerTest, FailingOnTimerWithoutOnExceptionKeepsTheTimerRunning) {
  std::atomic<bool> destroyed{false};
  SignallingTimer timer(&destroyed);
  FireLog log;
  timer.SetInterval(100);
  timer.SetOnTimer([&](TObject*) {
    log.Record(timer);
    throw Exception("always fails");
  });
  timer.SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return log.count >= 3; }));
  // The third tick is recorded before it throws, so its failure may still be on the way; just the
  // first two are certain to have reached DoException.
  EXPECT_GE(timer.doExceptionOnTimerThread.load(), 2);  // dropped there, not fatal
}

// ---- TqelTimer: main-thread modes ------------------------------------------------------------

TEST_F(TimerTest, AsynchronousTickRunsOnTheMainThreadOnlyWhenItPumps) {
  auto timer = std::make_unique<TqelTimer>();
  FireLog log;
  timer->SetInterval(100);
  timer->SetNotifyEvents(neAsynchronous);
  timer->SetOnTimer([&](TObject*) { log.Record(*timer); });
  timer->SetEnabled(true);
  // The timer does not wait for the main thread: ticks pile up while it is busy.
  ASSERT_TRUE(WaitUntil([&] { return appended >= 2; }));
  // Two ticks have been queued but none has run, because WaitUntil does not serve the queue.
  EXPECT_EQ(log.count.load(), 0);
  ASSERT_TRUE(PumpUntil([&] { return log.count >= 2; }));
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.onMain, std::vector<bool>(log.onMain.size(), true));
    // The executing flag also holds while the handler runs on the main thread, not just on the
    // timer's own.
    EXPECT_EQ(log.executing, std::vector<bool>(log.executing.size(), true));
  }
  // Ticks still queued for a destroyed timer do nothing.
  ASSERT_TRUE(WaitUntil([&] { return appended > log.count; }));
  timer.reset();
  // Read after the destruction, so that any change from here on could come only from the
  // CheckSynchronize call below.
  const int fired = log.count;
  MainThread::CheckSynchronize();
  EXPECT_EQ(log.count.load(), fired);
}

TEST_F(TimerTest, SynchronousTickWaitsForTheMainThread) {
  TqelTimer timer;
  FireLog log;
  timer.SetInterval(100);
  timer.SetNotifyEvents(neSynchronous);
  timer.SetOnTimer([&](TObject*) { log.Record(timer); });
  timer.SetEnabled(true);
  // The first tick is now in the queue and the timer's thread is waiting for it to be run.
  ASSERT_TRUE(WaitUntil([&] { return appended >= 1; }));
  // Blocked on the first tick: no second tick is counted meanwhile.
  std::this_thread::sleep_for(400ms);
  // The pause spans four periods of 100 ms; a timer that did not wait would have queued more ticks
  // by now.
  EXPECT_EQ(appended.load(), 1);
  EXPECT_EQ(log.count.load(), 0);
  // Serving the queue releases the first tick, and the second one shows that the cycle went on
  // afterwards.
  ASSERT_TRUE(PumpUntil([&] { return log.count >= 2; }));
  std::lock_guard lock(log.mutex);
  EXPECT_EQ(log.onMain, std::vector<bool>(log.onMain.size(), true));
}

TEST_F(TimerTest, AsynchronousFailureWithoutOnExceptionReachesTheMainThread) {
  TqelTimer timer;
  timer.SetInterval(100);
  timer.SetNotifyEvents(neAsynchronous);
  timer.SetOnTimer([](TObject*) { throw EListError("async tick fails"); });
  timer.SetEnabled(true);
  int caught = 0;
  const auto deadline = Clock::now() + 10s;
  // Pumps by hand because the failure leaves CheckSynchronize as an exception and has to be caught
  // call by call. The deadline keeps a silent timer from hanging the test.
  while (caught < 2 && Clock::now() < deadline) {
    try {
      MainThread::CheckSynchronize();
    } catch (const EListError& e) {
      EXPECT_STREQ(e.what(), "async tick fails");
      ++caught;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(caught, 2);  // and the timer went on after the first
}

// With OnException, a synchronous tick's failure is reported on the main thread inside the tick;
// without it, it is raised again in the timer thread and reaches DoException there.
TEST_F(TimerTest, SynchronousFailureIsReportedOnTheRightThread) {
  for (const bool withOnException : {true, false}) {
    SCOPED_TRACE(withOnException ? "with OnException" : "without OnException");
    std::atomic<bool> destroyed{false};
    SignallingTimer timer(&destroyed);
    std::atomic<int> onExceptionOnMain{0}, onExceptionElsewhere{0}, ticks{0};
    timer.SetInterval(100);
    timer.SetNotifyEvents(neSynchronous);
    // Fails on every tick, so both rounds of the loop see repeated failures and also check that
    // the timer survives them.
    timer.SetOnTimer([&](TObject*) {
      ++ticks;
      throw Exception("sync tick fails");
    });
    if (withOnException)
      timer.SetOnException([&](TObject*, const Exception& e) {
        EXPECT_STREQ(e.what(), "sync tick fails");
        // The conditional yields one of the two counters itself, and the increment applies to the
        // one chosen.
        ++(MainThread::IsMainThread() ? onExceptionOnMain : onExceptionElsewhere);
      });
    timer.SetEnabled(true);
    ASSERT_TRUE(PumpUntil([&] {
      return withOnException ? onExceptionOnMain >= 2 : timer.doExceptionOnTimerThread >= 2;
    }));
    timer.SetEnabled(false);
    // Goes on pumping so that a tick blocked on the main thread can finish. A cycle cut short by
    // disabling ends without a tick, so cycleEnds may exceed ticks; hence >= and not ==.
    ASSERT_TRUE(PumpUntil([&] { return timer.cycleEnds >= ticks; }));
    if (withOnException) {
      EXPECT_EQ(onExceptionElsewhere.load(), 0);
      EXPECT_EQ(timer.doExceptionOnTimerThread.load(), 0);
      // On the main thread each failure passes through DoException once and from there to
      // OnException, so the two counts agree.
      EXPECT_EQ(timer.doExceptionOnMain.load(), onExceptionOnMain.load());
    } else {
      // Without a handler the main thread does not report the failure itself; the waiting timer
      // thread receives it.
      EXPECT_EQ(timer.doExceptionOnMain.load(), 0);
    }
  }
}

TEST_F(TimerTest, DestroyingATimerWhoseSynchronousTickWaitsDoesNotDeadlock) {
  auto timer = std::make_unique<TqelTimer>();
  std::atomic<int> fired{0};
  timer->SetInterval(100);
  timer->SetNotifyEvents(neSynchronous);
  timer->SetOnTimer([&](TObject*) { ++fired; });
  timer->SetEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return appended >= 1; }));  // the tick waits for us now
  timer.reset();  // returns: the waiting tick is released without running
  EXPECT_EQ(fired.load(), 0);
  // Serves the queue once more: the released tick must not run later either, when its timer no
  // longer exists.
  MainThread::CheckSynchronize();
  EXPECT_EQ(fired.load(), 0);
}

// ---- DisposeThread ---------------------------------------------------------------------------

std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& info) {
  // Indexed by the enumerator's numeric value, so the order must match the enum. The names become
  // part of the test names, where GoogleTest accepts only letters, digits and underscores.
  static const char* const kNames[] = {"neNoSync", "neAsynchronous", "neSynchronous"};
  return kNames[static_cast<int>(info.param)];
}

class DisposeFromOnTimer : public TimerTest,
                           public ::testing::WithParamInterface<TwsNotifyEvent> {};

TEST_P(DisposeFromOnTimer, ReturnsAtOnceAndTheTimerFreesItselfWhenItsThreadEnds) {
  std::atomic<bool> destroyed{false}, disposed{false}, nullAfterDispose{false},
      aliveAfterDispose{false};
  std::atomic<int> fired{0};
  // Held through the base type, so DisposeThread has to free a derived object by way of a base
  // pointer.
  std::unique_ptr<TqelTimer> ref = std::make_unique<SignallingTimer>(&destroyed);
  ref->SetInterval(100);
  ref->SetNotifyEvents(GetParam());
  ref->SetOnTimer([&](TObject*) {
    ++fired;
    // The handler disposes of the timer it is running for. With neNoSync this is the timer's own
    // thread, and waiting for it to end would be waiting for itself.
    DisposeThread(ref);
    nullAfterDispose = (ref == nullptr);
    aliveAfterDispose = !destroyed;
    // Set last, so that the test finds the other two flags filled in once it sees this one.
    disposed = true;
  });
  ref->SetEnabled(true);
  // Pumping is needed in two of the three modes, where the handler runs only when the main thread
  // serves its queue.
  ASSERT_TRUE(PumpUntil([&] { return disposed.load(); }));
  EXPECT_TRUE(nullAfterDispose);
  EXPECT_TRUE(aliveAfterDispose);  // the caller did not wait for the thread
  ASSERT_TRUE(PumpUntil([&] { return destroyed.load(); }));
  // The disposed timer does not fire again, although its interval of 100 ms may pass before it is
  // freed.
  EXPECT_EQ(fired.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, DisposeFromOnTimer,
                         ::testing::Values(neNoSync, neAsynchronous, neSynchronous), ModeName);

TEST_F(TimerTest, DisposeFromAnotherThreadWaitsAndFrees) {
  std::unique_ptr<TqelTimer> none;
  // An empty pointer is accepted and stays empty.
  DisposeThread(none);  // nothing
  EXPECT_EQ(none, nullptr);

  std::atomic<bool> neverStartedDestroyed{false};
  std::unique_ptr<SignallingTimer> idle = std::make_unique<SignallingTimer>(&neverStartedDestroyed);
  DisposeThread(idle);
  EXPECT_EQ(idle, nullptr);
  // Checked straight after the call, without pumping: a timer that was never enabled is already
  // freed when DisposeThread returns.
  EXPECT_TRUE(neverStartedDestroyed);

  std::atomic<bool> destroyed{false};
  std::atomic<int> fired{0};
  std::unique_ptr<SignallingTimer> running = std::make_unique<SignallingTimer>(&destroyed);
  running->SetInterval(100);
  running->SetOnTimer([&](TObject*) { ++fired; });
  running->SetEnabled(true);
  ASSERT_TRUE(PumpUntil([&] { return fired >= 1; }));
  DisposeThread(running);
  EXPECT_EQ(running, nullptr);
  EXPECT_TRUE(destroyed);  // freed before DisposeThread returned
}

// A thread that sits inside a user handler until released.
class HandlerThread : public TqelIdThread {
 public:
  // The future belongs to the test, which decides when the handler may end. Once it is set, the
  // wait in later cycles returns at once.
  HandlerThread(std::atomic<bool>* destroyed, std::shared_future<void> release)
      : TqelIdThread(true, true, "handler"), destroyed_(destroyed), release_(std::move(release)) {}
  ~HandlerThread() override {
    // Stops the thread before release_ and destroyed_ are destroyed, as RunCycle still waits on
    // the future.
    TerminateAndWait();
    *destroyed_ = true;
  }

 protected:
  void RunCycle() override {
    TqelIdThread::RunCycle();
    // Marks the thread as being inside a handler, the state the test waits for before it disposes
    // of the thread.
    SetIsExecuting(true);
    release_.wait();
    SetIsExecuting(false);
    // A pause outside the executing state, which also keeps the loop from spinning once the future
    // is set.
    Sleep(10);
  }

 private:
  std::atomic<bool>* destroyed_;
  std::shared_future<void> release_;
};

TEST_F(TimerTest, DisposeOfAThreadInsideItsHandlerDoesNotWait) {
  std::atomic<bool> destroyed{false};
  std::promise<void> release;
  std::unique_ptr<HandlerThread> ref =
      std::make_unique<HandlerThread>(&destroyed, release.get_future().share());
  ref->Start();
  ASSERT_TRUE(WaitUntil([&] { return ref->IsExecuting(); }));
  DisposeThread(ref);  // the handler is still running: must not wait for it
  EXPECT_EQ(ref, nullptr);
  // No race here: the thread cannot leave its handler until set_value below. For the same reason a
  // DisposeThread that waited would hang, as the release comes after it.
  EXPECT_FALSE(destroyed);
  release.set_value();
  // The thread now ends and frees itself. The wait also keeps the local flag in scope until the
  // destructor has written to it.
  ASSERT_TRUE(PumpUntil([&] { return destroyed.load(); }));
}

}  // namespace
}  // namespace qel
