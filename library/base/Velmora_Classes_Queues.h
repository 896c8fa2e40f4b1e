// Lock-guarded queues of identified, ordered items, built on TqelThreadList.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Velmora_Classes_SyncObjs.h"
#include "qelExport.h"

namespace qel {

class QEL_EXPORT TqelQueueItemBase : public TObject {
 public:
  virtual std::int64_t Order() const { return order_; }
  virtual std::string ID() const { return id_; }
  void SetOrder(std::int64_t value) { order_ = value; }
  void SetID(std::string value) { id_ = std::move(value); }

 private:
  std::int64_t order_ = 0;
  std::string id_;
};

/// With OwnObjects the queue deletes the items it drops; item destructors run under the lock.
class QEL_EXPORT TqelQueueCommon : public TqelThreadList {
 public:
  ~TqelQueueCommon() override;
  int Count() const;
  void Clear() override;
  bool OwnObjects() const { return ownObjects_.load(); }
  void SetOwnObjects(bool value) { ownObjects_ = value; }

 private:
  std::atomic<bool> ownObjects_{false};
};

class QEL_EXPORT TqelQueueBase : public TqelQueueCommon {
 public:
  virtual void AddItem(TqelQueueItemBase* item);
  TqelQueueItemBase* GetItem(const std::string& id) const;
  TqelQueueItemBase* GetItem(int index) const { return GetItemByIndex(index); }
  virtual TqelQueueItemBase* GetItemByIndex(int index) const;
  bool DeleteItem(const std::string& id);
  bool DeleteItem(int index);

 private:
  void FreeAndErase(int index);
};

class QEL_EXPORT TqelQueue : public TqelQueueBase {
 public:
  void SortByOrder(bool ascending);
};

}  // namespace qel
