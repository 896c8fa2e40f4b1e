// The main-thread queue: order, thread, Synchronize's re-throw, and liveness tokens.
#include "MainThreadQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Exception.h"
#include "TestSupport.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::PumpUntil;

// Exercises the main-thread queue from both sides: worker threads post calls, and the test body,
// which runs on the main thread, executes them by pumping or by waiting. The fixture empties the
// queue around each test and counts wakes through a hook, so a test can tell how often the main
// thread was asked to look. The liveness tests run guarded closures through the queue or directly
// and kill their target before, during or from inside the call. The wait tests share a small flag
// whose owner sets it under a mutex, while the waiting thread passes that same mutex on.
class MainThreadQueueTest : public ::testing::Test {
 protected:
  std::atomic<int> wakes{0};
  void SetUp() override {
    ASSERT_TRUE(MainThread::IsMainThread());
    // Leftover calls are run before the hook goes in, so they cannot add to this test's wake
    // count.
    while (MainThread::CheckSynchronize()) {
    }
    MainThread::SetWakeHook([this] { ++wakes; });
  }
  void TearDown() override {
    // The hook captures this fixture, so it has to be gone before the fixture is destroyed.
    MainThread::SetWakeHook(nullptr);
    while (MainThread::CheckSynchronize()) {
    }
  }
};

TEST_F(MainThreadQueueTest, QueueOnTheMainThreadRunsAtOnce) {
  bool ran = false;
  // On the main thread the closure runs inside Queue itself, so nothing is left pending and no
  // wake is needed.
  MainThread::Queue([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(wakes.load(), 0);
}

TEST_F(MainThreadQueueTest, QueuedCallsRunInOrderOnTheMainThreadOnlyWhenPumped) {
  std::vector<int> order;  // touched on the main thread only
  std::vector<bool> onMain;
  std::thread worker([&] {
    // The index is copied into each closure because the loop variable is gone by the time the
    // calls run; the two vectors outlive the pump below and can be captured by reference.
    for (int i = 0; i < 5; ++i)
      MainThread::Queue([&, i] {
        order.push_back(i);
        onMain.push_back(MainThread::IsMainThread());
      });
    // Another thread cannot run them.
    EXPECT_FALSE(MainThread::CheckSynchronize());
  });
  // The worker can be joined before any pumping because Queue does not wait for its call. All five
  // calls are still pending here, with one wake counted for each.
  worker.join();
  EXPECT_EQ(wakes.load(), 5);
  EXPECT_TRUE(order.empty());
  // One pass runs all five calls and returns true; the pass at the end finds nothing and returns
  // false.
  EXPECT_TRUE(MainThread::CheckSynchronize());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(onMain, std::vector<bool>(5, true));
  EXPECT_FALSE(MainThread::CheckSynchronize());
}

TEST_F(MainThreadQueueTest, SynchronizeWaitsForTheMainThread) {
  std::atomic<bool> returned{false};
  bool ranOnMain = false;
  std::thread worker([&] {
    MainThread::Synchronize([&] { ranOnMain = MainThread::IsMainThread(); });
    returned = true;
  });
  // Pump before joining: the worker is blocked inside Synchronize until this thread runs its call,
  // so a join placed first would never return.
  ASSERT_TRUE(PumpUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnMain);
}

TEST_F(MainThreadQueueTest, SynchronizeRethrowsInTheCaller) {
  std::string caught;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      MainThread::Synchronize([] { throw EListError("from the main thread"); });
    } catch (const EListError& e) {
      caught = std::string("EListError: ") + e.what();
    }
    try {
      // A standard exception must also arrive as its own type, and this second call shows that the
      // first failure left Synchronize usable.
      MainThread::Synchronize([] { throw std::runtime_error("plain"); });
    } catch (const std::runtime_error& e) {
      caught += std::string(", runtime_error: ") + e.what();
    }
    done = true;
  });
  // The main thread goes on after each failing call.
  ASSERT_TRUE(PumpUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(caught, "EListError: from the main thread, runtime_error: plain");
}

TEST_F(MainThreadQueueTest, AFailingQueuedCallLeavesTheRestPending) {
  std::vector<int> ran;
  std::thread worker([&] {
    MainThread::Queue([&] { ran.push_back(1); });
    MainThread::Queue([] { throw Exception("queued failure"); });
    MainThread::Queue([&] { ran.push_back(3); });
  });
  worker.join();
  EXPECT_EQ(wakes.load(), 3);
  // The pass runs call 1, lets the exception of call 2 out and stops, so call 3 stays queued. The
  // failing call is used up: the next pass runs only call 3 and does not throw.
  EXPECT_THROW(MainThread::CheckSynchronize(), Exception);
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(wakes.load(), 4);  // woken again for the call left behind
  EXPECT_TRUE(MainThread::CheckSynchronize());
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST_F(MainThreadQueueTest, CallForAKilledTargetDoesNothing) {
  auto target = std::make_unique<Liveness>();
  int ran = 0;
  std::atomic<bool> syncReturned{false};
  std::thread worker([&] {
    // The worker dereferences the pointer here, so the reset may only follow the join.
    MainThread::Queue(target->Guard([&] { ++ran; }));
  });
  worker.join();
  target.reset();  // killed before the main thread got to the call
  // The pass still returns true because the guarded closure is taken from the queue and called;
  // only its body is skipped.
  EXPECT_TRUE(MainThread::CheckSynchronize());
  EXPECT_EQ(ran, 0);

  Liveness second;
  second.Kill();
  EXPECT_FALSE(second.Alive());
  std::thread syncWorker([&] {
    // Even with a dead target Synchronize has to return, or the worker would never set the flag
    // pumped for below.
    MainThread::Synchronize(second.Guard([&] { ++ran; }));
    syncReturned = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return syncReturned.load(); }));
  syncWorker.join();
  EXPECT_EQ(ran, 0);
}

TEST_F(MainThreadQueueTest, KillWaitsForAGuardedCallInProgress) {
  Liveness target;
  // The two promises fix the interleaving: one tells that the call has been entered, the other
  // holds it there until the test lets go.
  std::promise<void> entered, release;
  auto guarded = target.Guard([&] {
    entered.set_value();
    release.get_future().wait();
  });
  std::thread caller(guarded);
  entered.get_future().wait();
  auto killer = std::async(std::launch::async, [&] { target.Kill(); });
  // Still inside the call: Kill must not return yet.
  EXPECT_EQ(killer.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(killer.wait_for(10s), std::future_status::ready);
  caller.join();
  EXPECT_FALSE(target.Alive());
}

TEST_F(MainThreadQueueTest, KillFromInsideTheGuardedCallDoesNotDeadlock) {
  Liveness target;
  int after = 0;
  target.Guard([&] {
    // Kill waits for a guarded call in progress, but here that call is on its own thread, so
    // waiting would mean waiting for itself. The rest of the body still runs, which makes the
    // count 1; a guard taken afterwards adds nothing.
    target.Kill();
    ++after;
  })();
  EXPECT_EQ(after, 1);
  target.Guard([&] { ++after; })();
  EXPECT_EQ(after, 1);
}

// ---- MainThread::Wait ----------------------------------------------------------------------

// What a test waits for: set under the mutex, with NotifyAll, as the owners of waits do.
struct Flag {
  std::mutex mutex;
  Waitable changed;
  bool set = false;

  void Set() {
    // Changing the flag under the mutex keeps a waiter from testing it, finding it false and then
    // missing the notification.
    std::lock_guard lock(mutex);
    set = true;
    changed.NotifyAll();
  }
  bool WaitUntil(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // The wait must let go of the mutex while it sleeps and while it runs queued calls: a queued
    // call may itself call Set on this same thread, and the mutex is not recursive.
    return MainThread::WaitUntil(changed, lock, [&] { return set; },
                                 std::chrono::steady_clock::now() + timeout);
  }
};

enum class SetBy { AnotherThread, AnotherThreadAfterItsSynchronize, AQueuedCall };

class MainThreadWait : public MainThreadQueueTest, public ::testing::WithParamInterface<SetBy> {};

// The main thread waits while a thread sets the flag; in two of the cases the flag is set only
// once the main thread has run a call, which it must do while it waits.
TEST_P(MainThreadWait, EndsOnTheMainThreadOnceTheFlagIsSet) {
  Flag flag;
  std::atomic<bool> ranOnMain{false};
  std::thread setter([&] {
    switch (GetParam()) {
      case SetBy::AnotherThread:
        flag.Set();
        break;
      case SetBy::AnotherThreadAfterItsSynchronize:
        MainThread::Synchronize([&] { ranOnMain = MainThread::IsMainThread(); });
        flag.Set();
        break;
      case SetBy::AQueuedCall:
        MainThread::Queue([&] {
          ranOnMain = MainThread::IsMainThread();
          flag.Set();
        });
        break;
    }
  });
  // Nothing here pumps the queue explicitly, so in the two cases that need a call run, the wait
  // has to run it or it ends false after 30 s.
  EXPECT_TRUE(flag.WaitUntil(30s));
  setter.join();
  // Only the AnotherThread case posts no call, so only there does the variable stay false.
  EXPECT_EQ(ranOnMain.load(), GetParam() != SetBy::AnotherThread);
}

INSTANTIATE_TEST_SUITE_P(All, MainThreadWait,
                         ::testing::Values(SetBy::AnotherThread, SetBy::AnotherThreadAfterItsSynchronize,
                                           SetBy::AQueuedCall));

TEST_F(MainThreadQueueTest, WaitOffTheMainThreadIsWokenByNotifyAll) {
  Flag flag;
  std::atomic<bool> waited{false};
  std::thread waiter([&] { waited = flag.WaitUntil(30s); });
  // Set may come before the waiter has even locked the mutex; the condition then already holds and
  // the result is the same.
  flag.Set();
  waiter.join();
  EXPECT_TRUE(waited);
}

TEST_F(MainThreadQueueTest, WaitUntilGivesUpAtTheDeadline) {
  Flag flag;
  EXPECT_FALSE(flag.WaitUntil(50ms));
}

TEST_F(MainThreadQueueTest, ACallFailingDuringAWaitIsDroppedAndTheCallsBehindItRun) {
  Flag flag;
  std::thread setter([&] {
    // The exception must not leave the wait, and the Synchronize behind it must still be served;
    // otherwise the setter never reaches Set.
    MainThread::Queue([] { throw Exception("someone else's failure"); });
    MainThread::Synchronize([] {});  // queued behind the failing call
    flag.Set();
  });
  EXPECT_TRUE(flag.WaitUntil(30s));
  setter.join();
}

}  // namespace
}  // namespace qel
