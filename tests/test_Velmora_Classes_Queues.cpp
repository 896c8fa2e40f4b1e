// Queues of identified, ordered items: search, delete, sort and ownership.
#include "Velmora_Classes_Queues.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "Exception.h"

namespace qel {
namespace {

// Counts its own destruction through a pointer to the caller's int, which is how a test sees
// whether the queue deleted it. The counter has to outlive the item.
struct Item : TqelQueueItemBase {
  Item(int* destroyed, std::string id, std::int64_t order = 0) : destroyed_(destroyed) {
    SetID(std::move(id));
    SetOrder(order);
  }
  ~Item() override { ++*destroyed_; }
  int* destroyed_;
};

// Reads its identifier through the virtual accessor only.
struct PrefixedItem : TqelQueueItemBase {
  // The qualified call reads the stored identifier; an unqualified ID() here would call itself
  // without end.
  std::string ID() const override { return "p-" + TqelQueueItemBase::ID(); }
};

// Copies the identifiers in queue order, through ID(), so an overridden identifier shows up as
// such. Count and item are fetched by separate calls, so no other thread may change the queue
// meanwhile.
std::vector<std::string> Ids(TqelQueueBase& queue) {
  std::vector<std::string> ids;
  for (int i = 0; i < queue.Count(); ++i) ids.push_back(queue.GetItemByIndex(i)->ID());
  return ids;
}

std::vector<std::int64_t> Orders(TqelQueueBase& queue) {
  std::vector<std::int64_t> orders;
  for (int i = 0; i < queue.Count(); ++i) orders.push_back(queue.GetItemByIndex(i)->Order());
  return orders;
}

TEST(TqelQueueItemBase, StartsEmpty) {
  TqelQueueItemBase item;
  EXPECT_EQ(item.Order(), 0);
  EXPECT_EQ(item.ID(), "");
}

class QueueTest : public ::testing::Test {
 protected:
  // Declared before queue because members die in reverse order: the owning queue deletes its
  // remaining items in its destructor, and those still write to this counter.
  int destroyed = 0;
  TqelQueue queue;
  // A new queue does not own its items, so ownership is switched on before items made with new are
  // added.
  void SetUp() override { queue.SetOwnObjects(true); }
  // The queue owns the returned item; the pointer is good only until that item is deleted or the
  // queue is cleared.
  Item* Add(std::string id, std::int64_t order = 0) {
    auto* item = new Item(&destroyed, std::move(id), order);
    queue.AddItem(item);
    return item;
  }
};

TEST_F(QueueTest, GetItemFindsTheFirstExactMatch) {
  Item* first = Add("x");
  Add("y");
  Add("x");
  EXPECT_EQ(queue.GetItem("x"), first);
  EXPECT_EQ(queue.GetItem("X"), nullptr);  // case-sensitive
  EXPECT_EQ(queue.GetItem("z"), nullptr);
  // An int argument selects by position. The queue holds x, y, x, so index 1 is the y.
  EXPECT_EQ(queue.GetItem(1)->ID(), "y");
  EXPECT_EQ(queue.GetItemByIndex(3), nullptr);  // index == count
  EXPECT_EQ(queue.GetItemByIndex(-1), nullptr);
}

TEST_F(QueueTest, DeleteItemByIdRemovesOnlyTheFirstOfTwo) {
  Add("a");
  Item* firstB = Add("b", 1);
  Item* secondB = Add("b", 2);
  EXPECT_FALSE(queue.DeleteItem(std::string("nobody")));
  EXPECT_EQ(queue.Count(), 3);
  EXPECT_EQ(destroyed, 0);

  EXPECT_TRUE(queue.DeleteItem(std::string("b")));
  EXPECT_EQ(destroyed, 1);  // owned: freed
  EXPECT_EQ(queue.Count(), 2);
  EXPECT_EQ(queue.GetItem("b"), secondB);
  EXPECT_NE(queue.GetItem("b"), firstB);
  // "a" has the default order 0 and the deleted "b" had 1, so 0 and 2 remain in their former
  // sequence.
  EXPECT_EQ(Orders(queue), (std::vector<std::int64_t>{0, 2}));
}

TEST_F(QueueTest, DeleteItemByIndex) {
  Add("a");
  Add("b");
  EXPECT_FALSE(queue.DeleteItem(2));  // index == count
  EXPECT_EQ(destroyed, 0);
  // The two ends of the range differ: an index equal to the count returns false, while a negative
  // one throws and leaves both items in place.
  try {
    queue.DeleteItem(-1);
    ADD_FAILURE() << "no error";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (-1)");
  }
  EXPECT_EQ(queue.Count(), 2);
  EXPECT_TRUE(queue.DeleteItem(0));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(Ids(queue), (std::vector<std::string>{"b"}));
}

TEST_F(QueueTest, AddItemAcceptsTheSameItemTwice) {
  queue.SetOwnObjects(false);  // the one item must not be freed twice
  Item item(&destroyed, "same");
  // AddItem does not apply this setting: even with dupIgnore the second add of the same pointer is
  // stored, giving a count of 2.
  queue.SetDuplicates(dupIgnore);
  queue.AddItem(&item);
  queue.AddItem(&item);
  EXPECT_EQ(queue.Count(), 2);
  // The item is a local and dies before the fixture's queue, so its two entries are dropped here.
  queue.Clear();
  EXPECT_EQ(destroyed, 0);
}

TEST_F(QueueTest, SortByOrderBothWays) {
  struct Case {
    std::vector<std::int64_t> orders;
    bool ascending;
    std::vector<std::int64_t> expected;
  };
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {{5, -1, 3}, true, {-1, 3, 5}},
      {{5, -1, 3}, false, {5, 3, -1}},
      // Extremes: a comparison by subtraction would overflow here.
      {{kMax, kMin, 0, -1}, true, {kMin, -1, 0, kMax}},
      {{kMin, kMax, 1}, false, {kMax, 1, kMin}},
      {{2, 2, 1}, true, {1, 2, 2}},
      {{}, true, {}},
  };
  for (const auto& c : cases) {
    // The queue owns its items, so this also frees those of the previous case. The last case then
    // sorts an empty queue.
    queue.Clear();
    for (auto order : c.orders) Add("i", order);
    queue.SortByOrder(c.ascending);
    // Only the orders are compared. For {2, 2, 1} the result 1, 2, 2 does not tell which of the
    // equal items came first.
    EXPECT_EQ(Orders(queue), c.expected);
  }
}

TEST_F(QueueTest, SearchUsesTheVirtualIdentifier) {
  // The item below lives on the stack; an owning queue would call delete on it in DeleteItem.
  queue.SetOwnObjects(false);
  PrefixedItem item;
  item.SetID("7");
  queue.AddItem(&item);
  EXPECT_EQ(queue.GetItem("7"), nullptr);
  EXPECT_EQ(queue.GetItem("p-7"), &item);
  EXPECT_TRUE(queue.DeleteItem(std::string("p-7")));
  EXPECT_EQ(queue.Count(), 0);
}

TEST(TqelQueueOwnership, OwningQueueFreesItemsOnClearAndDestruction) {
  int destroyed = 0;
  {
    TqelQueue queue;
    queue.SetOwnObjects(true);
    for (int i = 0; i < 3; ++i) queue.AddItem(new Item(&destroyed, "c"));
    queue.Clear();
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(queue.Count(), 0);
    for (int i = 0; i < 4; ++i) queue.AddItem(new Item(&destroyed, "d"));
  }
  // Clear freed 3 items and the queue's destructor the 4 added afterwards, 3 + 4 = 7. The counter
  // sits outside the inner scope so it can be read after that destructor.
  EXPECT_EQ(destroyed, 7);
}

TEST(TqelQueueOwnership, PlainQueueNeverFrees) {
  int destroyed = 0;
  std::vector<std::unique_ptr<Item>> items;
  for (int i = 0; i < 4; ++i) items.push_back(std::make_unique<Item>(&destroyed, std::to_string(i)));
  {
    TqelQueue queue;
    EXPECT_FALSE(queue.OwnObjects());
    for (auto& item : items) queue.AddItem(item.get());
    EXPECT_TRUE(queue.DeleteItem(std::string("0")));
    // With "0" gone, item "1" has moved to index 0 and is the one removed here.
    EXPECT_TRUE(queue.DeleteItem(0));
    queue.Clear();
    // Leaves one item in the queue when it is destroyed, so the destructor is tested too, not just
    // DeleteItem and Clear.
    queue.AddItem(items[3].get());
  }
  EXPECT_EQ(destroyed, 0);
}

TEST(TqelQueueConcurrency, ThreadsAddAndDeleteUnderTheLock) {
  int destroyed = 0;  // only touched by item destructors, which run under the queue's lock
  TqelQueue queue;
  queue.SetOwnObjects(true);
  // Both threads add 500 items under their own identifier and delete one on odd i, 250 times. By
  // then at least one item of that identifier is present, so the delete finds one wherever sorting
  // has moved it.
  auto work = [&](const std::string& id) {
    for (int i = 0; i < 500; ++i) {
      queue.AddItem(new Item(&destroyed, id, i));
      if (i % 2) queue.DeleteItem(id);
      queue.SortByOrder(i % 3 == 0);
    }
  };
  std::thread a(work, "a"), b(work, "b");
  a.join();
  b.join();
  EXPECT_EQ(queue.Count(), 500);
  queue.Clear();
  // Of 2 * 500 items made, 2 * 250 were freed in the loops and the other 500 by Clear. The joins
  // above make reading the plain int valid here.
  EXPECT_EQ(destroyed, 1000);
}

}  // namespace
}  // namespace qel
