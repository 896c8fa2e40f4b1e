/*
 * Wraps each method in the target's liveness guard before passing it to the main-thread queue.
 */
#include "Velmora_Helpers.h"

namespace qel {

void QueueMethod(const Liveness& target, std::function<void()> method) {
  MainThread::Queue(target.Guard(std::move(method)));
}

void SynchronizeMethod(const Liveness& target, std::function<void()> method) {
  MainThread::Synchronize(target.Guard(std::move(method)));
}

}  // namespace qel
