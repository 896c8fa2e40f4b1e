// The re-entrant lock, the object with its own lock, and the list of references under one lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Component.h"
#include "qelExport.h"

namespace qel {

/// A re-entrant lock: the owning thread may take it again and releases it as often. Also usable
/// with std::lock_guard / std::unique_lock.
class QEL_EXPORT TqelCriticalSection {
 public:
  virtual ~TqelCriticalSection() = default;
  /// Takes the lock (re-entrant).
  virtual void Acquire() noexcept { mutex_.lock(); }
  /// Releases it.
  virtual void Release() noexcept { mutex_.unlock(); }
  /// Takes the lock when it is free; true when taken.
  bool TryAcquire() noexcept { return mutex_.try_lock(); }

  /// For std::lock_guard: Acquire().
  void lock() noexcept { Acquire(); }
  /// For std::lock_guard: Release().
  void unlock() noexcept { Release(); }
  /// For std::unique_lock: TryAcquire().
  bool try_lock() noexcept { return TryAcquire(); }

 private:
  std::recursive_mutex mutex_;
};

/// An object with a critical section of its own.
class QEL_EXPORT TqelThreadSafeBase : public TObject {
 protected:
  /// The object's lock.
  TqelCriticalSection cs_;
};

/// An object whose lock its users take with EnterCS and LeaveCS.
class QEL_EXPORT TqelThreadSafe : public TqelThreadSafeBase {
 public:
  /// Takes the object's lock (re-entrant).
  void EnterCS() { cs_.Acquire(); }
  /// Releases it.
  void LeaveCS() { cs_.Release(); }
};

enum class TqelThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
using enum TqelThreadListType;

enum class TDuplicates { dupIgnore, dupAccept, dupError };
using enum TDuplicates;

enum class TDirection { FromBeginning, FromEnd };

/// A list of references under one lock. It never owns what the references point to.
class QEL_EXPORT TqelThreadList : public TObject {
 public:
  /// The references, in order.
  using List = std::vector<TObject*>;

  TqelThreadList() = default;
  ~TqelThreadList() override;

  /// Appends item; a duplicate is ignored, accepted or refused (EListError) as Duplicates() says.
  void Add(TObject* item);
  /// As Add; the key is not kept (the list holds no dictionary).
  void AddKey(TObject* item, const std::string& key);
  /// Removes every reference.
  virtual void Clear();
  /// Removes the reference at index; raises EListError when out of bounds.
  void Delete(int index);
  /// As Delete.
  void DeleteKey(int index, const std::string& key);
  /// Null: the list holds no dictionary.
  TObject* GetValue(const std::string& key) const;
  /// May be stale at once; the lock only keeps the read itself well defined.
  bool IsEmpty() const;
  /// Takes the lock and returns the list; pair every call with UnlockList.
  List& LockList();
  /// Releases the lock LockList took.
  void UnlockList();
  /// Removes the first reference to item.
  void Remove(TObject* item);
  /// Removes the first reference to item, searching from the beginning or from the end.
  void RemoveItem(TObject* item, TDirection direction);

  /// What Add does with a reference already listed.
  TDuplicates Duplicates() const { return duplicates_.load(); }
  /// Sets Duplicates().
  void SetDuplicates(TDuplicates value) { duplicates_ = value; }
  /// Always tdlOnlyThread.
  TqelThreadListType ListType() const { return tdlOnlyThread; }
  /// Does nothing: the list type is fixed.
  void SetListType(TqelThreadListType) {}  // the list type is fixed

 protected:
  /// The references; under lock_.
  List list_;
  /// Guards list_.
  mutable TqelCriticalSection lock_;

 private:
  std::atomic<TDuplicates> duplicates_{dupIgnore};
};

}  // namespace qel
