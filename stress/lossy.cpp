// qel_lossy [CLIENTS [OPENSSL_CLIENTS]]: DTLS handshake plus one echo across a lossy loopback
// relay (seeded loss each way of 0, 10 and 30 %), fresh clients one after another. Counts the
// clients that got their echo within 5 s, resending their message every 1 s until it came, and
// the median time of those, for our client and server and for OpenSSL's s_client and s_server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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

constexpr auto kBudget = 5s;
constexpr auto kResendEvery = 1s;

struct Row {
  int completed = 0;
  int clients = 0;
  std::vector<double> ms;  // of the completed
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Lossy(LossyRelay& relay, double loss) {
  relay.SetLoss(RelayDirection::ToServer, {.drop = loss});
  relay.SetLoss(RelayDirection::ToClient, {.drop = loss});
}

// Our client against our server: one server for the whole run, one relay per client.
std::optional<double> OursOnce(qel::test::DTLSEchoServer& echo, double loss, std::uint32_t seed, int i) {
  const auto& certs = qel::test::CertificateFolder::Get();
  LossyRelay relay(echo.Port(), seed);
  Lossy(relay, loss);
  qel::TqelUDPCLient client;
  qel::test::DTLSClientProbe probe;
  probe.Attach(client, relay.Port(), certs.client, certs.server,
               std::chrono::duration_cast<std::chrono::milliseconds>(kBudget).count());
  const std::string message = "ping " + std::to_string(i);
  const auto echoed = [&] {
    for (const auto& b : probe.reads.Items())
      if (std::string(b.begin(), b.end()) == message) return true;
    return false;
  };
  const auto start = Clock::now();
  const auto deadline = start + kBudget;
  while (Clock::now() < deadline) {
    try {
      client.WriteData(message);  // waits for the handshake first
    } catch (const std::exception&) {
      // a handshake that timed out; the next write tries again while time is left
    }
    const auto left = std::min<Clock::duration>(kResendEvery, deadline - Clock::now());
    if (left > Clock::duration::zero() &&
        qel::test::PumpUntil(echoed, std::chrono::duration_cast<std::chrono::milliseconds>(left)))
      return MsSince(start);
  }
  return std::nullopt;
}

// OpenSSL's pair: a fresh s_server (echoing through a FIFO) per client, since it serves one peer
// at a time; s_client is fed the line every second until it prints the echo.
std::optional<double> OpenSSLOnce(double loss, std::uint32_t seed, int i) {
  const auto& certs = qel::test::CertificateFolder::Get();
  const auto server = qel::test::StartOpenSSLEchoServer(certs.server);
  const std::uint16_t port = server->Port();
  if (port == 0) return std::nullopt;
  LossyRelay relay(port, seed);
  Lossy(relay, loss);
  const std::string line = "ping " + std::to_string(i) + "\n";
  const auto start = Clock::now();
  const auto deadline = start + kBudget;
  const auto client = qel::test::StartOpenSSLClient(relay.Port());
  while (Clock::now() < deadline) {
    client->WriteInput(line);
    const auto left = std::min<Clock::duration>(kResendEvery, deadline - Clock::now());
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    if (ms > 0 && client->WaitForOutput(line, ms)) return MsSince(start);
  }
  return std::nullopt;
}

void Print(const char* pair, double loss, const Row& row) {
  char median[32] = "-";
  if (!row.ms.empty()) std::snprintf(median, sizeof median, "%.1f ms", Median(row.ms));
  std::printf("| %-28s | %3.0f %% | %2d/%-2d | %11s |\n", pair, loss * 100, row.completed, row.clients,
              median);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 50;
  const int opensslClients = argc > 2 ? std::atoi(argv[2]) : clients;
  std::printf("Rule: handshake + echo within 5 s, the client resending its message every 1 s until "
              "echoed;\nfresh clients one after another; seeded loss the same each way; median over "
              "the completed clients\n(OpenSSL's times include starting s_client, about 40 ms).\n\n");
  std::printf("| pair                         | loss  | done  | median      |\n");
  std::printf("|---|---|---|---|\n");
  bool cleanWithoutLoss = true;
  const double levels[] = {0.0, 0.1, 0.3};
  for (std::size_t level = 0; level < std::size(levels); ++level) {
    const double loss = levels[level];
    Row ours, theirs;
    {
      qel::test::DTLSEchoServer echo;
      for (int i = 0; i < clients; ++i) {
        ++ours.clients;
        if (auto ms = OursOnce(echo, loss, static_cast<std::uint32_t>(1000 * level + i), i)) {
          ++ours.completed;
          ours.ms.push_back(*ms);
        }
      }
    }
    Print("qel client -> qel server", loss, ours);
    for (int i = 0; i < opensslClients; ++i) {
      ++theirs.clients;
      if (auto ms = OpenSSLOnce(loss, static_cast<std::uint32_t>(1000 * level + i), i)) {
        ++theirs.completed;
        theirs.ms.push_back(*ms);
      }
    }
    Print("s_client -> s_server", loss, theirs);
    if (loss == 0 && (ours.completed != ours.clients || theirs.completed != theirs.clients))
      cleanWithoutLoss = false;
  }
  return cleanWithoutLoss ? 0 : 1;
}
