// Lock-guarded queues of identified, ordered items, built on TqelThreadList.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Velmora_Classes_SyncObjs.h"
#include "qelExport.h"

namespace qel {

/// An item of a TqelQueue: an ID to find it by and an order to sort by.
class QEL_EXPORT TqelQueueItemBase : public TObject {
 public:
  /// The sort key of SortByOrder.
  virtual std::int64_t Order() const { return order_; }
  /// The ID that GetItem and DeleteItem find it by.
  virtual std::string ID() const { return id_; }
  /// Sets Order().
  void SetOrder(std::int64_t value) { order_ = value; }
  /// Sets ID().
  void SetID(std::string value) { id_ = std::move(value); }

 private:
  std::int64_t order_ = 0;
  std::string id_;
};

/// With OwnObjects the queue deletes the items it drops; item destructors run under the lock.
class QEL_EXPORT TqelQueueCommon : public TqelThreadList {
 public:
  ~TqelQueueCommon() override;
  /// The number of items; any thread.
  int Count() const;
  /// Removes every item, deleting them when OwnObjects() is true.
  void Clear() override;
  /// True when the queue deletes the items it removes.
  bool OwnObjects() const { return ownObjects_.load(); }
  /// Sets OwnObjects().
  void SetOwnObjects(bool value) { ownObjects_ = value; }

 private:
  std::atomic<bool> ownObjects_{false};
};

/// A queue of items under one lock, found by ID or index; any thread.
class QEL_EXPORT TqelQueueBase : public TqelQueueCommon {
 public:
  /// Appends item; with OwnObjects() the queue owns it from now on.
  virtual void AddItem(TqelQueueItemBase* item);
  /// The first item with this ID, or null.
  TqelQueueItemBase* GetItem(const std::string& id) const;
  /// The item at index, or null.
  TqelQueueItemBase* GetItem(int index) const { return GetItemByIndex(index); }
  /// The item at index, or null.
  virtual TqelQueueItemBase* GetItemByIndex(int index) const;
  /// Removes (and with OwnObjects() deletes) the first item with this ID; false when none has it.
  bool DeleteItem(const std::string& id);
  /// Removes (and with OwnObjects() deletes) the item at index; raises EListError for a negative index.
  bool DeleteItem(int index);

 private:
  void FreeAndErase(int index);
};

/// A TqelQueueBase that can be sorted.
class QEL_EXPORT TqelQueue : public TqelQueueBase {
 public:
  /// Sorts the items by Order().
  void SortByOrder(bool ascending);
};

}  // namespace qel
