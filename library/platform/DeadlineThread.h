// A thread that runs a step when the step's own deadline comes or when it is woken, and sleeps
// in between: no polling. The step returns the milliseconds until it wants to run again (-1:
// only when woken).
//
// Threads: Wake may be called from any thread, also from inside the step. The destructor stops
// and joins the thread (on the main thread running its queue meanwhile, for a step that waits
// for it); the step must therefore never destroy its own DeadlineThread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "MainThreadQueue.h"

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
  std::mutex mutex_;  ///< guards woken_, stopping_ and finished_
  Waitable changed_;
  bool woken_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::thread thread_;  ///< last: starts once everything above exists
};

}  // namespace qel
