// The platform's worker thread: start, stop, terminate, self-freeing and waiting on the main thread.
#include "WorkerThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "Exception.h"
#include "MainThreadQueue.h"
#include "TestSupport.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::PumpUntil;

std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Each Run sleeps "forever" unless woken; counts runs begun and ended.
class SleepyThread : public WorkerThread {
 public:
  // Created suspended, so no Run begins before the test calls Start and has set the flags below.
  explicit SleepyThread(bool loop = true, std::atomic<bool>* destroyed = nullptr)
      : WorkerThread(/*createSuspended=*/true, loop, "sleepy"), destroyed_(destroyed) {}
  ~SleepyThread() override {
    // Has to come first in the destructor: Run and AfterRun are overrides that use the members
    // below, so the thread must be done with them before they are destroyed.
    TerminateAndWait();
    if (destroyed_) *destroyed_ = true;
  }
  std::atomic<int> runsBegun{0}, runsEnded{0};
  std::atomic<bool> throwInRun{false}, synchronizeAtEnd{false};

 protected:
  void Run() override {
    ++runsBegun;
    // Thrown before the sleep and the second counter, so a failing run counts as begun but not as
    // ended.
    if (throwInRun) throw std::runtime_error("run fails");
    Sleep(60000);
    ++runsEnded;
  }
  void AfterRun() override {
    // The call is empty; what matters is that the worker blocks here until the main thread runs
    // its queue.
    if (synchronizeAtEnd) MainThread::Synchronize([] {});
  }

 private:
  std::atomic<bool>* destroyed_;
};

class WorkerThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Runs calls left in the queue, so that they do not execute during the next test.
    while (MainThread::CheckSynchronize()) {
    }
  }
};

TEST_F(WorkerThreadTest, TerminateWakesASleepingThreadAtOnce) {
  SleepyThread thread;
  EXPECT_FALSE(thread.Finished());
  thread.Start();
  ASSERT_TRUE(PumpUntil([&] { return thread.runsBegun >= 1; }));
  const auto start = Clock::now();
  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  ASSERT_TRUE(PumpUntil([&] { return thread.Finished(); }));
  EXPECT_LT(MsSince(start), 5000);  // not the minute it was sleeping
  // The thread was made with loop on, so a single run shows that Terminate also prevents the next
  // one.
  EXPECT_EQ(thread.runsBegun.load(), 1);
}

TEST_F(WorkerThreadTest, StopWakesItAndStartRunsItAgain) {
  SleepyThread thread;
  thread.Start();
  ASSERT_TRUE(PumpUntil([&] { return thread.runsBegun >= 1; }));
  const auto start = Clock::now();
  thread.Stop();
  EXPECT_TRUE(thread.Stopped());
  ASSERT_TRUE(PumpUntil([&] { return thread.runsEnded >= 1; }));
  EXPECT_LT(MsSince(start), 5000);
  // Stop ends the current run but keeps the thread alive, which is why Start can make it run again
  // below. Terminate, in contrast, finishes it.
  EXPECT_FALSE(thread.Finished());
  EXPECT_EQ(thread.runsBegun.load(), 1);  // stopped: no further run
  thread.Start();
  ASSERT_TRUE(PumpUntil([&] { return thread.runsBegun >= 2; }));
}

TEST_F(WorkerThreadTest, WithoutLoopItRunsOnce) {
  SleepyThread thread(/*loop=*/false);
  thread.Start();
  ASSERT_TRUE(PumpUntil([&] { return thread.runsBegun >= 1; }));
  // The same wake-up as in the looping case, but here the end of the one run also finishes the
  // thread.
  thread.Stop();
  ASSERT_TRUE(PumpUntil([&] { return thread.Finished(); }));
  thread.Start();  // nothing: the thread has ended
  EXPECT_EQ(thread.runsBegun.load(), 1);
}

TEST_F(WorkerThreadTest, AnExceptionFromRunEndsTheThread) {
  SleepyThread thread;
  thread.throwInRun = true;
  thread.Start();
  // The exception stays inside the worker; one that left a thread function would end the whole
  // process through std::terminate. Looping is on, yet no second run follows.
  ASSERT_TRUE(PumpUntil([&] { return thread.Finished(); }));
  EXPECT_EQ(thread.runsBegun.load(), 1);
}

TEST_F(WorkerThreadTest, NotSuspendedStartsOnceConstructed) {
  struct Eager : WorkerThread {
    // Start is called in the constructor body, when ran is already initialised and Run resolves to
    // this class's override.
    Eager() : WorkerThread(false, false, "eager") { Start(); }
    ~Eager() override { TerminateAndWait(); }
    std::atomic<bool> ran{false};
    void Run() override { ran = true; }
  } thread;
  EXPECT_TRUE(PumpUntil([&] { return thread.ran.load(); }));
}

TEST_F(WorkerThreadTest, FreeOnTerminateFreesItselfStartedOrNot) {
  // Covers a thread that was never started and one that is asleep in Run; both have to end and
  // free themselves.
  for (const bool started : {false, true}) {
    std::atomic<bool> destroyed{false};
    auto* thread = new SleepyThread(true, &destroyed);
    if (started) {
      thread->Start();
      ASSERT_TRUE(PumpUntil([&] { return thread->runsBegun >= 1; }));
    }
    thread->SetFreeOnTerminate(true);
    thread->Terminate();
    thread = nullptr;  // from here on it belongs to its own thread
    // After Terminate the object may vanish at any moment, so only this flag is looked at. The
    // flag is local to the loop body, so the wait must succeed before it goes out of scope.
    EXPECT_TRUE(PumpUntil([&] { return destroyed.load(); })) << "started " << started;
  }
}

TEST_F(WorkerThreadTest, DestroyingOnTheMainThreadLetsAWorkerFinishItsSynchronize) {
  std::atomic<bool> destroyed{false};
  auto thread = std::make_unique<SleepyThread>(true, &destroyed);
  thread->synchronizeAtEnd = true;
  thread->Start();
  ASSERT_TRUE(PumpUntil([&] { return thread->runsBegun >= 1; }));
  // The destructor wakes the sleeping worker, which then blocks in AfterRun until the main thread
  // runs its call. The wait in the destructor therefore has to serve the main-thread queue itself.
  thread.reset();  // the worker needs the main thread to end: no deadlock
  EXPECT_TRUE(destroyed);
}

TEST_F(WorkerThreadTest, AFailingQueuedCallDoesNotEscapeTheWaitingDestructor) {
  std::atomic<bool> destroyed{false};
  auto thread = std::make_unique<SleepyThread>(true, &destroyed);
  thread->synchronizeAtEnd = true;  // it cannot end before the main thread runs the queue
  thread->Start();
  ASSERT_TRUE(PumpUntil([&] { return thread->runsBegun >= 1; }));
  // Queued from a helper thread that is joined at once, so the failing call is already waiting
  // when the destructor starts to run the queue. Destructors are noexcept by default, so letting
  // the exception out would end the process.
  std::thread([] { MainThread::Queue([] { throw Exception("someone else's failure"); }); }).join();
  thread.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace qel
