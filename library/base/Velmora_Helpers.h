// Hand a call to the main thread on behalf of an object; the call is dropped once the object's
// liveness token is killed.
#pragma once

#include <functional>

#include "MainThreadQueue.h"

namespace qel {

// Queued: returns at once (runs at once on the main thread).
void QueueMethod(const Liveness& target, std::function<void()> method);
// Synchronous: waits for the main thread and re-throws here what the method threw.
void SynchronizeMethod(const Liveness& target, std::function<void()> method);

}  // namespace qel
