// An event slot: a handler that one thread may assign while others call it. Reading takes no
// lock (a server's listeners read the same slot for every datagram): an assignment publishes a
// new copy, and the copy it replaces stays allocated until the slot goes, since a reader may
// still be copying it. Events are assigned at set-up, so what stays is a handful of handlers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qel {

template <class Signature>
/// An event slot (OnUDPRead and the like): one handler, assigned by one thread while others
/// call it. Reading takes no lock; a replaced handler stays allocated until the slot goes.
class Event {
 public:
  /// The handler's type.
  using Handler = std::function<Signature>;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  /// Replaces the handler; callers that read the old one finish with it.
  Event& operator=(Handler handler) {
    auto published = std::make_unique<const Handler>(std::move(handler));
    std::lock_guard lock(mutex_);
    current_.store(published.get(), std::memory_order_release);
    handlers_.push_back(std::move(published));
    return *this;
  }
  /// Clears the handler.
  Event& operator=(std::nullptr_t) { return *this = Handler(); }

  /// A copy of the current handler (empty when none is set).
  Handler Get() const {
    const Handler* handler = current_.load(std::memory_order_acquire);
    return handler != nullptr ? *handler : Handler();
  }
  /// True when a handler is set.
  explicit operator bool() const {
    const Handler* handler = current_.load(std::memory_order_acquire);
    return handler != nullptr && static_cast<bool>(*handler);
  }

 private:
  mutable std::mutex mutex_;  ///< guards handlers_ against assignments at once
  std::atomic<const Handler*> current_{nullptr};
  std::vector<std::unique_ptr<const Handler>> handlers_;  ///< every one published, current_ last
};

}  // namespace qel
