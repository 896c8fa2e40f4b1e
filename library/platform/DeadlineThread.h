// A thread that runs a step when the step's own deadline comes or when it is woken, and sleeps
// in between: no polling. The step returns the milliseconds until it wants to run again (-1:
// only when woken).
//
// Threads: Wake may be called from any thread, also from inside the step. The destructor stops
// and joins the thread; the step must therefore never destroy its own DeadlineThread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qel {

class DeadlineThread {
 public:
  explicit DeadlineThread(std::function<int()> step);
  DeadlineThread(const DeadlineThread&) = delete;
  DeadlineThread& operator=(const DeadlineThread&) = delete;
  ~DeadlineThread();

  void Wake();

 private:
  void Body();

  std::function<int()> step_;
  std::mutex mutex_;  // guards woken_ and stopping_
  std::condition_variable changed_;
  bool woken_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace qel
