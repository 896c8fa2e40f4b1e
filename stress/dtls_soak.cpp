// qel_dtls_soak [SECONDS [CLIENTS [RESTART_EVERY_MS [SEED]]]] (defaults 60, 24, 7000, 1): DTLS
// clients echoing through a relay that drops 5 %, duplicates 1 % and holds 2 % back for a second
// (each way), while the server is stopped and started every RESTART_EVERY_MS. Each client sends
// numbered messages one at a time, resending every second until the echo comes, or 100 ms after
// a failed write (10 s at most, then the message counts as lost). Prints lost messages and the longest wait for an echo; exits
// non-zero when a message was lost or a client waited more than 5 s.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "LossyRelay.h"
#include "TestSupport.h"
#include "qelP2P.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::test::LossyRelay;
using qel::test::RelayDirection;

constexpr auto kResendEvery = 1s;
constexpr auto kGiveUpAfter = 10s;
constexpr auto kPause = 100ms;  // between an echo and the next message
constexpr auto kRetryAfterError = 100ms;
constexpr double kWorstAllowedMs = 5000;

struct Totals {
  std::mutex mutex;
  std::size_t sent = 0, echoed = 0, lost = 0, writeErrors = 0;
  double worstMs = 0;
  std::vector<double> waits;
  std::map<std::string, std::size_t> errors;  // write errors by text
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void RunClient(int index, std::uint16_t relayPort, Clock::time_point stopAt, Totals& totals) {
  const auto& certs = qel::test::CertificateFolder::Get();
  qel::TqelUDPCLient client;
  qel::test::DTLSClientProbe probe;
  probe.Attach(client, relayPort, certs.client, certs.server, 5000);
  auto options = client.DTLSOptions();
  options.AutoHandshakeTimeout = 500;  // as the client program has it
  client.SetDTLSOptions(options);
  std::size_t seen = 0;  // reads already looked at
  for (int k = 0; Clock::now() < stopAt; ++k) {
    const std::string message = "client " + std::to_string(index) + " message " + std::to_string(k);
    const auto first = Clock::now();
    bool echoed = false;
    std::size_t errors = 0;
    int writes = 0;
    std::map<std::string, std::size_t> texts;
    while (!echoed && Clock::now() - first < kGiveUpAfter) {
      auto resendAt = std::min(Clock::now() + kResendEvery, first + kGiveUpAfter);
      try {
        ++writes;
        client.WriteData(message);
        resendAt = std::min(Clock::now() + kResendEvery, first + kGiveUpAfter);
      } catch (const std::exception& e) {
        // Nothing is on its way: try again soon (the write may have waited for a while).
        ++errors;
        ++texts[e.what()];
        resendAt = std::min(Clock::now() + kRetryAfterError, first + kGiveUpAfter);
      }
      while (!echoed && Clock::now() < resendAt) {
        const auto reads = probe.reads.Items();
        for (; seen < reads.size() && !echoed; ++seen)
          echoed = std::string(reads[seen].begin(), reads[seen].end()) == message;
        if (!echoed) std::this_thread::sleep_for(5ms);
      }
    }
    const double waited = Ms(Clock::now() - first);
    {
      std::lock_guard guard(totals.mutex);
      ++totals.sent;
      totals.writeErrors += errors;
      for (const auto& [text, n] : texts) totals.errors[text] += n;
      if (echoed && waited > kWorstAllowedMs) {
        std::printf("slow: %s echoed after %.0f ms, %d writes", message.c_str(), waited, writes);
        for (const auto& [text, n] : texts) std::printf("; %zu x %s", n, text.c_str());
        std::printf("\n");
      }
      if (echoed) {
        ++totals.echoed;
        totals.waits.push_back(waited);
        totals.worstMs = std::max(totals.worstMs, waited);
      } else {
        ++totals.lost;
        std::printf("lost: %s (gave up after %.0f ms)", message.c_str(), waited);
        for (const auto& [text, n] : texts) std::printf("; %zu x %s", n, text.c_str());
        std::printf("\n");
        std::fflush(stdout);
      }
    }
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 24;
  const int restartEveryMs = argc > 3 ? std::atoi(argv[3]) : 7000;
  const auto seed = static_cast<std::uint32_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 1);

  qel::test::DTLSEchoServer echo;
  if (!echo.server.Active()) {
    std::printf("the server did not start\n");
    return 2;
  }
  const std::uint16_t port = echo.Port();
  LossyRelay relay(port, seed);
  const qel::test::RelayLoss loss{.drop = 0.05, .duplicate = 0.01, .late = 0.02, .lateBy = 1000ms};
  relay.SetLoss(RelayDirection::ToServer, loss);
  relay.SetLoss(RelayDirection::ToClient, loss);

  Totals totals;
  std::atomic<int> finished{0};
  const auto start = Clock::now();
  const auto stopAt = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      RunClient(i, relay.Port(), stopAt, totals);
      ++finished;
    });
  // The main thread runs the queued handlers, and restarts the server on schedule.
  int restarts = 0;
  auto nextRestart = start + std::chrono::milliseconds(restartEveryMs);
  bool restartFailed = false;
  while (finished < clients) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextRestart - Clock::now());
    qel::test::PumpUntil([&] { return finished == clients; }, std::max(left, 1ms));
    if (finished < clients && Clock::now() >= nextRestart && Clock::now() < stopAt) {
      echo.server.SetActive(false);
      echo.server.SetActive(true);
      ++restarts;
      if (!echo.server.Active() || echo.Port() != port) restartFailed = true;
      nextRestart += std::chrono::milliseconds(restartEveryMs);
    } else if (Clock::now() >= nextRestart) {
      nextRestart += std::chrono::milliseconds(restartEveryMs);
    }
  }
  for (std::thread& t : threads) t.join();

  std::sort(totals.waits.begin(), totals.waits.end());
  const auto at = [&](double q) {
    return totals.waits.empty() ? 0.0 : totals.waits[static_cast<std::size_t>(q * (totals.waits.size() - 1))];
  };
  const auto up = relay.Counters(RelayDirection::ToServer);
  const auto down = relay.Counters(RelayDirection::ToClient);
  std::printf("%d clients, %d s, server restarted %d times (every %d ms), seed %u\n", clients, seconds,
              restarts, restartEveryMs, seed);
  std::printf("relay to server: %zu forwarded, %zu dropped, %zu duplicated, %zu late; to clients: %zu, "
              "%zu, %zu, %zu\n",
              up.forwarded, up.dropped, up.duplicated, up.late, down.forwarded, down.dropped,
              down.duplicated, down.late);
  std::printf("messages %zu, echoed %zu, lost %zu; wait for the echo: median %.1f ms, p99 %.1f ms, "
              "worst %.1f ms\n",
              totals.sent, totals.echoed, totals.lost, at(0.5), at(0.99), totals.worstMs);
  std::printf("failed writes %zu\n", totals.writeErrors);
  for (const auto& [text, n] : totals.errors) std::printf("  %zu x %s\n", n, text.c_str());
  if (restartFailed) std::printf("a restart failed or moved the port\n");
  const bool ok = totals.lost == 0 && totals.worstMs <= kWorstAllowedMs && !restartFailed;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
