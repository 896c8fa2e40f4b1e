// qel_soak [DATAGRAMS [RESTART_EVERY [CLIENTS]]]: an echo server and paced clients, the server
// stopped and started every RESTART_EVERY datagrams; prints counts and memory.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "StressRuns.h"

int main(int argc, char** argv) {
  qel::test::SoakSettings settings;
  // An argument left out keeps the default from SoakSettings; text that is not a number parses as
  // 0.
  if (argc > 1) settings.datagrams = std::strtoul(argv[1], nullptr, 10);
  if (argc > 2) settings.restartEvery = std::strtoul(argv[2], nullptr, 10);
  if (argc > 3) settings.clients = std::atoi(argv[3]);
  // The steady clock does not jump when the system time is set during a long run.
  const auto start = std::chrono::steady_clock::now();
  const qel::test::SoakResult r = qel::test::RunEchoSoak(settings);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("clients %d, datagrams %zu, restart every %zu\n", settings.clients, settings.datagrams,
              settings.restartEvery);
  std::printf("sent while active %zu, echoed %zu, mismatched %zu, restarts %zu, %.0f s\n",
              r.sentWhileActive, r.echoed, r.mismatched, r.restarts, seconds);
  // Dividing by 1048576 (1024 * 1024) turns bytes into MiB: 52428800 prints as 50.0.
  std::printf("resident memory: start %.1f MiB, end %.1f MiB\n", r.residentStart / 1048576.0,
              r.residentEnd / 1048576.0);
  if (!r.error.empty()) std::printf("error: %s\n", r.error.c_str());
  // Exit status 0 needs an empty error and equal counts: 990 echoed of 1000 sent while active
  // gives 1.
  return r.error.empty() && r.echoed == r.sentWhileActive ? 0 : 1;
}
