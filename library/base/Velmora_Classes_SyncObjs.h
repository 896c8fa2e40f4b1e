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
  virtual void Acquire() noexcept { mutex_.lock(); }
  virtual void Release() noexcept { mutex_.unlock(); }
  bool TryAcquire() noexcept { return mutex_.try_lock(); }

  void lock() noexcept { Acquire(); }
  void unlock() noexcept { Release(); }
  bool try_lock() noexcept { return TryAcquire(); }

 private:
  std::recursive_mutex mutex_;
};

class QEL_EXPORT TqelThreadSafeBase : public TObject {
 protected:
  TqelCriticalSection cs_;
};

class QEL_EXPORT TqelThreadSafe : public TqelThreadSafeBase {
 public:
  void EnterCS() { cs_.Acquire(); }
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
  using List = std::vector<TObject*>;

  TqelThreadList() = default;
  ~TqelThreadList() override;

  void Add(TObject* item);
  void AddKey(TObject* item, const std::string& key);
  virtual void Clear();
  void Delete(int index);
  void DeleteKey(int index, const std::string& key);
  TObject* GetValue(const std::string& key) const;
  /// May be stale at once; the lock only keeps the read itself well defined.
  bool IsEmpty() const;
  /// Takes the lock and returns the list; pair every call with UnlockList.
  List& LockList();
  void UnlockList();
  void Remove(TObject* item);
  void RemoveItem(TObject* item, TDirection direction);

  TDuplicates Duplicates() const { return duplicates_.load(); }
  void SetDuplicates(TDuplicates value) { duplicates_ = value; }
  TqelThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TqelThreadListType) {}  // the list type is fixed

 protected:
  List list_;
  mutable TqelCriticalSection lock_;

 private:
  std::atomic<TDuplicates> duplicates_{dupIgnore};
};

}  // namespace qel
