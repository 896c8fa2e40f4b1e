// An event slot: a handler that one thread may assign while others call it. Assigning and
// reading are guarded; callers take a copy and call it outside the guard.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace qel {

template <class Signature>
class Event {
 public:
  using Handler = std::function<Signature>;

  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  Event& operator=(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    return *this;
  }
  Event& operator=(std::nullptr_t) { return *this = Handler(); }

  Handler Get() const {
    std::lock_guard lock(mutex_);
    return handler_;
  }
  explicit operator bool() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
};

}  // namespace qel
