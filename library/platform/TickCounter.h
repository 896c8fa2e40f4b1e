// The millisecond tick counter: monotonic, 64 bits, counted from an arbitrary start.
#pragma once

#include <chrono>
#include <cstdint>

namespace qel {

inline std::uint64_t MillisecondTicks() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace qel
