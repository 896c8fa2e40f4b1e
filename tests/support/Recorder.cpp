/*
 * Waits for a recorded time-out by pumping the main-thread queue and rechecking copies of the
 * records.
 */
#include "Recorder.h"

#include "TestSupport.h"

namespace qel::test {

bool Recorder::WaitForTimeout(const std::string& text) {
  return PumpUntil([&] {
    for (const RetryRecord& f : Fired())
      if (f.timeout && f.text == text) return true;
    return false;
  });
}

}  // namespace qel::test
