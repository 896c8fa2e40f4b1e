/*
 * Adds ownership, lookup and sorting to the list and re-entrant lock inherited from
 * TqelThreadList. Each public operation here holds the lock for its whole walk, so an index found
 * in it stays right until it is used. Lookups return a bare pointer after the lock is released;
 * the caller must see that the item is not deleted meanwhile.
 */
#include "Velmora_Classes_Queues.h"

#include <algorithm>

#include "Exception.h"

namespace qel {

namespace {
// The cast is unchecked: every listed object must be a TqelQueueItemBase, although the inherited
// Add takes any TObject.
TqelQueueItemBase* AsItem(TObject* object) { return static_cast<TqelQueueItemBase*>(object); }
}  // namespace

// The base destructor only drops pointers, so owned items have to be deleted here.
TqelQueueCommon::~TqelQueueCommon() { Clear(); }

int TqelQueueCommon::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<int>(list_.size());
}

void TqelQueueCommon::Clear() {
  std::lock_guard guard(lock_);
  while (!list_.empty()) {
    TObject* item = list_.back();
    list_.pop_back();
    if (ownObjects_) {
      try {
        delete item;
      } catch (...) {
        // One failing item does not stop the walk.
      }
    }
  }
  TqelThreadList::Clear();
}

void TqelQueueBase::AddItem(TqelQueueItemBase* item) {
  std::lock_guard guard(lock_);
  list_.push_back(item);
}

TqelQueueItemBase* TqelQueueBase::GetItem(const std::string& id) const {
  std::lock_guard guard(lock_);
  for (TObject* object : list_)
    if (AsItem(object)->ID() == id) return AsItem(object);
  return nullptr;
}

TqelQueueItemBase* TqelQueueBase::GetItemByIndex(int index) const {
  std::lock_guard guard(lock_);
  if (index < 0 || index >= static_cast<int>(list_.size())) return nullptr;
  return AsItem(list_[index]);
}

// The caller holds lock_ and has checked index. The entry leaves the list before the delete, so an
// item destructor that re-enters the queue cannot find it.
void TqelQueueBase::FreeAndErase(int index) {
  TObject* item = list_[index];
  list_.erase(list_.begin() + index);
  if (OwnObjects()) delete item;
}

bool TqelQueueBase::DeleteItem(const std::string& id) {
  std::lock_guard guard(lock_);
  for (int i = 0; i < static_cast<int>(list_.size()); ++i) {
    if (AsItem(list_[i])->ID() == id) {
      FreeAndErase(i);
      return true;
    }
  }
  return false;
}

bool TqelQueueBase::DeleteItem(int index) {
  std::lock_guard guard(lock_);
  if (index < 0) throw EListError("List index out of bounds (" + std::to_string(index) + ")", Errc::ListIndex);
  // With three items, index 3 returns false while -1 raises.
  if (index >= static_cast<int>(list_.size())) return false;
  FreeAndErase(index);
  return true;
}

void TqelQueue::SortByOrder(bool ascending) {
  std::lock_guard guard(lock_);
  // std::sort is not stable: items with equal Order() may change places.
  std::sort(list_.begin(), list_.end(), [ascending](TObject* a, TObject* b) {
    return ascending ? AsItem(a)->Order() < AsItem(b)->Order()
                     : AsItem(a)->Order() > AsItem(b)->Order();
  });
}

}  // namespace qel
