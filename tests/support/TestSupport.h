// Helpers shared by the tests: bounded waits that keep the main-thread queue running.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace qel::test {

using namespace std::chrono_literals;

// Runs the main-thread queue until condition() holds or timeout passes. True when it held.
bool PumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the main-thread queue for the whole duration (for checking that something does NOT
// happen within a window).
void PumpFor(std::chrono::milliseconds duration);

// 127.0.0.1:port for the sockets tests open themselves.
sockaddr_in LoopbackV4(std::uint16_t port);

}  // namespace qel::test
