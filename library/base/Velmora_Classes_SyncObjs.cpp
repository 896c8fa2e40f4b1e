/*
 * Implements a list of bare pointers behind a re-entrant lock. Operations on the list take the
 * lock themselves and release it on return or throw, except LockList, which leaves it held until
 * UnlockList so that a caller can make several steps as one. The thread holding it may still call
 * the other methods in between.
 */
#include "Velmora_Classes_SyncObjs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "Exception.h"

namespace qel {

TqelThreadList::~TqelThreadList() {
  std::lock_guard guard(lock_);
  list_.clear();
}

void TqelThreadList::Add(TObject* item) {
  std::lock_guard guard(lock_);
  // Read once, because SetDuplicates does not take the lock: both tests below must see the same
  // mode. With dupIgnore a duplicate passes through neither branch.
  const TDuplicates duplicates = duplicates_.load();
  if (duplicates == dupAccept || std::find(list_.begin(), list_.end(), item) == list_.end()) {
    list_.push_back(item);
  } else if (duplicates == dupError) {
    char text[64];
    std::snprintf(text, sizeof text, "List does not allow duplicates ($0%zx)",
                  static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(item)));
    throw EListError(text, Errc::ListIndex);
  }
}

void TqelThreadList::AddKey(TObject* item, const std::string&) { Add(item); }

void TqelThreadList::Clear() {
  std::lock_guard guard(lock_);
  list_.clear();
}

void TqelThreadList::Delete(int index) {
  std::lock_guard guard(lock_);
  if (index < 0 || index >= static_cast<int>(list_.size()))
    throw EListError("List index out of bounds (" + std::to_string(index) + ")", Errc::ListIndex);
  list_.erase(list_.begin() + index);
}

void TqelThreadList::DeleteKey(int index, const std::string&) { Delete(index); }

TObject* TqelThreadList::GetValue(const std::string&) const { return nullptr; }

bool TqelThreadList::IsEmpty() const {
  std::lock_guard guard(lock_);
  return list_.empty();
}

TqelThreadList::List& TqelThreadList::LockList() {
  lock_.Acquire();
  return list_;
}

void TqelThreadList::UnlockList() { lock_.Release(); }

void TqelThreadList::Remove(TObject* item) { RemoveItem(item, TDirection::FromBeginning); }

void TqelThreadList::RemoveItem(TObject* item, TDirection direction) {
  std::lock_guard guard(lock_);
  if (direction == TDirection::FromBeginning) {
    auto it = std::find(list_.begin(), list_.end(), item);
    if (it != list_.end()) list_.erase(it);
  } else {
    auto it = std::find(list_.rbegin(), list_.rend(), item);
    // A reverse iterator's base() lies one past its element, hence the next. In A, B, A the search
    // from the end stops at index 2, where base() is 3 and next(it).base() is 2, so the last A
    // goes.
    if (it != list_.rend()) list_.erase(std::next(it).base());
  }
}

}  // namespace qel
