// The re-entrant lock, the self-locking object and the guarded reference list.
#include "Velmora_Classes_SyncObjs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <sstream>
#include <thread>

#include "Exception.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// True when another thread can take the lock within a generous time (i.e. it is free).
template <class Lockable>
bool FreeForOtherThreads(Lockable& lock) {
  // The attempt must come from another thread, because the lock is re-entrant and its holder would
  // succeed at once. launch::async forces a new thread; a deferred task would run inside get() on
  // the caller.
  auto other = std::async(std::launch::async, [&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (lock.TryAcquire()) {
        // A successful probe gives the lock back on the same thread that took it, so asking leaves
        // it as it was.
        lock.Release();
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  });
  return other.get();
}

// Makes a single attempt from a helper thread, without a deadline, so the answer comes quickly
// while the lock is held. A failed attempt means taken; a successful one is undone at once.
bool TakenByThisThread(TqelCriticalSection& lock) {
  return std::async(std::launch::async, [&] {
           if (!lock.TryAcquire()) return true;
           lock.Release();
           return false;
         }).get();
}

TEST(TqelCriticalSection, IsReentrantAndReleasedAsOftenAsTaken) {
  TqelCriticalSection lock;
  lock.Acquire();
  lock.Acquire();  // the owner may take it again
  // Third take by the same thread: a successful TryAcquire counts like an Acquire and needs its
  // own Release. Two releases bring the depth from 3 to 1, so others are still shut out until the
  // last one.
  EXPECT_TRUE(lock.TryAcquire());
  lock.Release();
  lock.Release();
  EXPECT_TRUE(TakenByThisThread(lock));
  lock.Release();
  EXPECT_TRUE(FreeForOtherThreads(lock));
}

TEST(TqelCriticalSection, ExcludesOtherThreads) {
  TqelCriticalSection lock;
  // A plain long on purpose: if two threads got in together, increments could be lost and the sum
  // would fall short of 2 * 20000.
  long counter = 0;  // guarded by lock only
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      lock.Acquire();
      ++counter;
      lock.Release();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 40000);
}

TEST(TqelThreadSafe, EnterIsReentrant) {
  // Deriving gives the test access to cs_, so it can probe the very lock that EnterCS and LeaveCS
  // work on.
  struct Guarded : TqelThreadSafe {
    bool FreeElsewhere() {
      return std::async(std::launch::async, [this] {
        if (!cs_.TryAcquire()) return false;
        cs_.Release();
        return true;
      }).get();
    }
  } object;
  object.EnterCS();
  object.EnterCS();
  // The depth goes from 2 to 1, so the object is still locked for other threads.
  object.LeaveCS();
  EXPECT_FALSE(object.FreeElsewhere());
  object.LeaveCS();
  EXPECT_TRUE(object.FreeElsewhere());
}

// Counts its destructions so a test can see whether a list freed it.
struct Counted : TObject {
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { ++*destroyed_; }
  int* destroyed_;
};

class ThreadListTest : public ::testing::Test {
 protected:
  // Declaration order matters: a, b and c write to this counter when destroyed, and the list,
  // declared last, goes first while the objects it refers to still exist.
  int destroyed = 0;
  Counted a{&destroyed}, b{&destroyed}, c{&destroyed};
  TqelThreadList list;

  // Copies the pointers while the lock is held, so the result can be compared after unlocking
  // without touching the live list.
  TqelThreadList::List Snapshot() {
    TqelThreadList::List copy = list.LockList();
    list.UnlockList();
    return copy;
  }
  // The list's lock is not left taken by a failed operation.
  bool LockFree() {
    return std::async(std::launch::async, [this] {
             list.LockList();
             list.UnlockList();
             return true;
           }).wait_for(5s) == std::future_status::ready;
  }
};

TEST_F(ThreadListTest, AddHonoursDuplicates) {
  EXPECT_EQ(list.Duplicates(), dupIgnore);
  list.Add(&a);
  list.Add(&a);  // ignored, no error
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&a}));

  list.SetDuplicates(dupAccept);
  list.Add(&a);
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&a, &a}));

  // Changing the mode does not recheck what is stored: both entries for a stay, the first b is
  // accepted and just the second one throws.
  list.SetDuplicates(dupError);
  list.Add(&b);
  std::ostringstream expected;
  // Rebuilds the address as it stands in the message: "$0" followed by lower-case hex digits, so
  // an object at 0x7f10 would read ($07f10).
  expected << "List does not allow duplicates ($0" << std::hex
           << reinterpret_cast<std::uintptr_t>(&b) << ")";
  try {
    list.Add(&b);
    ADD_FAILURE() << "no error";
  } catch (const EListError& e) {
    EXPECT_EQ(std::string(e.what()), expected.str());
  }
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&a, &a, &b}));
  EXPECT_TRUE(LockFree());
}

TEST_F(ThreadListTest, DeleteOutOfBoundsNamesTheIndex) {
  list.Add(&a);
  list.Add(&b);
  // With two items the valid indexes are 0 and 1. The index equal to the count, 2, throws here as
  // well.
  for (int index : {-1, 2, 100}) {
    try {
      list.Delete(index);
      ADD_FAILURE() << "no error for " << index;
    } catch (const EListError& e) {
      EXPECT_EQ(std::string(e.what()), "List index out of bounds (" + std::to_string(index) + ")");
    }
  }
  EXPECT_TRUE(LockFree());
  // Deletion goes by the index alone; the key text plays no part, as the successful call with "any
  // key" below shows.
  EXPECT_THROW(list.DeleteKey(5, "ignored"), EListError);
  list.Delete(0);
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&b}));
  list.DeleteKey(0, "any key");
  EXPECT_TRUE(list.IsEmpty());
}

TEST_F(ThreadListTest, RemoveTakesTheFirstOccurrenceFromTheChosenEnd) {
  list.SetDuplicates(dupAccept);
  for (TObject* item : {&a, &b, &a, &c}) list.Add(item);
  // From a, b, a, c the entry at index 0 goes and the second a stays.
  list.Remove(&a);
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&b, &a, &c}));
  list.Add(&b);
  // The list is now b, a, c, b. Searching from the end removes index 3, which restores b, a, c;
  // the search from the beginning then removes index 0.
  list.RemoveItem(&b, TDirection::FromEnd);
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&b, &a, &c}));
  list.RemoveItem(&b, TDirection::FromBeginning);
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&a, &c}));
  Counted absent{&destroyed};
  // Removing an object that is not in the list is no error and changes nothing, from either end.
  list.Remove(&absent);
  list.RemoveItem(&absent, TDirection::FromEnd);
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&a, &c}));
}

TEST_F(ThreadListTest, ListTypeIsFixedAndKeysAreIgnored) {
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
  for (auto type : {tdlOnlyDictionary, tdlThreadDictionary, tdlOnlyThread}) {
    // The call is accepted but has no effect: the type reads tdlOnlyThread after all three values.
    list.SetListType(type);
    EXPECT_EQ(list.ListType(), tdlOnlyThread);
  }
  list.AddKey(&a, "key-a");
  // AddKey stored the object but dropped the key, so a lookup by that key gives null.
  EXPECT_EQ(list.GetValue("key-a"), nullptr);
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&a}));
}

TEST_F(ThreadListTest, NeverFreesWhatItReferences) {
  {
    // Takes the list through Clear, Delete, Remove and its destructor in turn. The fixture's
    // objects are members, so a list that freed one would be deleting memory that did not come
    // from new.
    auto owned = std::make_unique<TqelThreadList>();
    owned->Add(&a);
    owned->Add(&b);
    owned->Clear();
    EXPECT_TRUE(owned->IsEmpty());
    owned->Add(&a);
    owned->Add(&c);
    owned->Delete(0);
    owned->Remove(&c);
    owned->Add(&b);
  }  // destroyed while holding b
  EXPECT_EQ(destroyed, 0);
}

TEST_F(ThreadListTest, LockListIsReentrantForTheHolder) {
  // The reference must not become a plain auto: that would copy the list, and the push_back below
  // would not reach the original.
  auto& items = list.LockList();
  list.Add(&a);  // takes the lock again on the same thread
  // Writes straight into the container, past the duplicate check in Add; this is allowed only
  // between LockList and UnlockList.
  items.push_back(&b);
  EXPECT_FALSE(list.IsEmpty());
  list.UnlockList();
  EXPECT_TRUE(LockFree());
  EXPECT_EQ(Snapshot(), (TqelThreadList::List{&a, &b}));
}

TEST_F(ThreadListTest, ConcurrentAddsAreAllKept) {
  // Both threads add the same pointer, so under the default dupIgnore the list would end with 1
  // entry instead of 2 * 2000.
  list.SetDuplicates(dupAccept);
  auto work = [this] {
    for (int i = 0; i < 2000; ++i) {
      list.Add(&a);
      (void)list.IsEmpty();
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(Snapshot().size(), 4000u);
}

}  // namespace
}  // namespace qel
