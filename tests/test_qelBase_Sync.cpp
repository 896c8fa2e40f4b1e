// The main-thread relay: order, immediacy on the main thread, dropping without a handler, and
// the synchronous form waiting and re-raising.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Exception.h"
#include "MainThreadQueue.h"
#include "TestSupport.h"
#include "qelBase_Sync.h"

namespace qel {
namespace {

using test::PumpUntil;

TEST(SyncMessages, QueueOnTheMainThreadRunsAtOnce) {
  TqelSyncMessages relay;
  std::vector<std::string> got;
  relay.SetOnMessage([&](TObject* sender, const std::string& text) {
    EXPECT_EQ(sender, &relay);
    got.push_back(text);
  });
  relay.Queue("now");
  EXPECT_EQ(got, std::vector<std::string>{"now"});
}

TEST(SyncMessages, TextsFromAWorkerArriveInOrderAfterQueueReturned) {
  TqelSyncMessages relay;
  std::vector<std::string> got;
  relay.SetOnMessage([&](TObject*, const std::string& text) {
    EXPECT_TRUE(MainThread::IsMainThread());
    got.push_back(text);
  });
  std::thread worker([&] {
    relay.Queue("one");
    relay.Queue("two");
    relay.Queue("three");
  });
  worker.join();
  EXPECT_TRUE(got.empty());  // nothing runs until the main thread processes its queue
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(SyncMessages, HandlerIsReadWhenTheCallRuns) {
  TqelSyncMessages relay;
  std::thread([&] { relay.Queue("dropped"); }).join();
  MainThread::CheckSynchronize();  // no handler yet: dropped without error
  std::vector<std::string> got;
  std::thread([&] { relay.Queue("delivered"); }).join();
  relay.SetOnMessage([&](TObject*, const std::string& text) { got.push_back(text); });
  MainThread::CheckSynchronize();  // queued before the handler, run after it was set
  EXPECT_EQ(got, std::vector<std::string>{"delivered"});
}

TEST(SyncMessages, SynchronizeFromAWorkerWaitsAndReraises) {
  TqelSyncMessages relay;
  std::atomic<bool> handlerRan{false}, workerDone{false};
  relay.SetOnMessage([&](TObject*, const std::string& text) {
    EXPECT_FALSE(workerDone);
    handlerRan = true;
    if (text == "fail") throw Exception("handler refused");
  });
  std::string caught;
  std::thread worker([&] {
    relay.Synchronize("ok");
    EXPECT_TRUE(handlerRan);
    try {
      relay.Synchronize("fail");
    } catch (const Exception& e) {
      caught = e.Message();
    }
    workerDone = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return workerDone.load(); }));
  worker.join();
  EXPECT_EQ(caught, "handler refused");
}

TEST(SyncMessages, ProcessWideRelayAndCallsPendingAtRelease) {
  TqelSyncMessages& first = SyncMessages();
  EXPECT_EQ(&first, &SyncMessages());
  int got = 0;
  first.SetOnMessage([&](TObject*, const std::string&) { ++got; });
  std::thread([] { SyncMessages().Queue("pending"); }).join();
  ReleaseSyncMessages();
  MainThread::CheckSynchronize();  // the released relay's pending text is dropped safely
  EXPECT_EQ(got, 0);
  EXPECT_FALSE(SyncMessages().OnMessage());  // a new relay starts without a handler
  ReleaseSyncMessages();
}

}  // namespace
}  // namespace qel
