// DTLS between the components (and with a real OpenSSL client) across a lossy loopback path: a
// handshake must survive the loss of any one of its flights, and seeded random loss must only
// delay an exchange, never stop it. These need handshake retransmission in the DTLS engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "LossyRelay.h"
#include "TestSupport.h"
#include "qelP2P.h"

namespace qel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Leaves room for a few retransmissions of a lost flight (the first after 250 ms to 1 s).
constexpr std::uint32_t kConnectTimeoutMs = 5000;
const std::string kMessage = "across a lossy path";

std::string Text(const TqelBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool Received(BytesLog& log, const std::string& text) {
  const auto items = log.Items();
  return std::any_of(items.begin(), items.end(), [&](const TqelBytes& b) { return Text(b) == text; });
}

// What the first record of a datagram is: "handshake N" (N the message type), "change cipher
// spec", "application data" or "other".
std::string FirstRecord(const TqelBytes& datagram) {
  if (datagram.size() > 13 && datagram[0] == 22) return "handshake " + std::to_string(datagram[13]);
  if (!datagram.empty() && datagram[0] == 20) return "change cipher spec";
  if (!datagram.empty() && datagram[0] == 23) return "application data";
  return "other";
}

// Drops one datagram of the first client and remembers what it was.
class DropOne {
 public:
  void Attach(LossyRelay& relay, RelayDirection direction, std::size_t index) {
    relay.SetDropRule([this, direction, index](const RelayDatagram& d) {
      if (d.client != 0 || d.direction != direction || d.index != index) return false;
      std::lock_guard guard(mutex_);
      dropped_ = FirstRecord(d.bytes);
      return true;
    });
  }
  std::string Dropped() {
    std::lock_guard guard(mutex_);
    return dropped_;
  }

 private:
  std::mutex mutex_;
  std::string dropped_;
};

// One handshake flight of DTLS 1.2 with the cookie exchange, as it travels here: each flight
// is one datagram, so its index in its direction names it.
struct Flight {
  const char* name;
  RelayDirection direction;
  std::size_t index;  // 0: nothing is dropped
  std::vector<std::string> firstRecord;  // what the dropped datagram may start with
};

std::ostream& operator<<(std::ostream& out, const Flight& flight) { return out << flight.name; }

class LostFlight : public ::testing::TestWithParam<Flight> {};

// The client writes once through the relay with one flight lost; the echo must come back.
TEST_P(LostFlight, HandshakeRecoversAndTheEchoArrives) {
  const Flight& flight = GetParam();
  const auto& certs = CertificateFolder::Get();
  DTLSEchoServer echo;
  ASSERT_TRUE(echo.server.Active());
  LossyRelay relay(echo.Port());
  DropOne drop;
  if (flight.index > 0) drop.Attach(relay, flight.direction, flight.index);

  TqelUDPCLient client;
  DTLSClientProbe probe;
  probe.Attach(client, relay.Port(), certs.client, certs.server, kConnectTimeoutMs);
  std::string writeError;
  try {
    client.WriteData(kMessage);
  } catch (const std::exception& e) {
    writeError = e.what();
  }
  EXPECT_EQ(writeError, "");
  EXPECT_TRUE(PumpUntil([&] { return Received(probe.reads, kMessage); }, 10s));
  if (flight.index > 0) {
    const std::string dropped = drop.Dropped();
    EXPECT_NE(std::find(flight.firstRecord.begin(), flight.firstRecord.end(), dropped),
              flight.firstRecord.end())
        << "the dropped datagram began with: " << (dropped.empty() ? "(none was dropped)" : dropped);
  }
}

using enum RelayDirection;
INSTANTIATE_TEST_SUITE_P(
    DTLSLossy, LostFlight,
    ::testing::Values(
        Flight{"NothingLost", ToServer, 0, {}},
        Flight{"ClientHello", ToServer, 1, {"handshake 1"}},
        Flight{"HelloVerifyRequest", ToClient, 1, {"handshake 3"}},
        Flight{"ClientHelloWithCookie", ToServer, 2, {"handshake 1"}},
        Flight{"ServerHelloToServerHelloDone", ToClient, 2, {"handshake 2"}},
        // Certificate when the server asks for one, else ClientKeyExchange.
        Flight{"ClientCertificateToFinished", ToServer, 3, {"handshake 11", "handshake 16"}},
        // A session ticket may come first.
        Flight{"ServerChangeCipherSpecAndFinished", ToClient, 3,
               {"change cipher spec", "handshake 4"}}),
    [](const ::testing::TestParamInfo<Flight>& info) { return std::string(info.param.name); });

// Seeded loss both ways: every fresh client, resending its message every 500 ms until it is
// echoed, gets its echo. Retransmission makes completion certain given time; the bound is wide.
TEST(DTLSLossy, EveryClientFinishesUnderRandomLoss) {
  const auto& certs = CertificateFolder::Get();
  DTLSEchoServer echo;
  ASSERT_TRUE(echo.server.Active());
  LossyRelay relay(echo.Port(), /*seed=*/20240601);
  relay.SetLoss(RelayDirection::ToServer, {.drop = 0.3});
  relay.SetLoss(RelayDirection::ToClient, {.drop = 0.3});

  constexpr int kClients = 8;
  const auto deadline = Clock::now() + 30s;
  std::atomic<int> echoed{0}, finished{0};
  std::mutex errorsMutex;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      {
        const std::string message = kMessage + " " + std::to_string(i);
        TqelUDPCLient client;
        DTLSClientProbe probe;
        probe.Attach(client, relay.Port(), certs.client, certs.server, kConnectTimeoutMs);
        bool done = false;
        while (!done && Clock::now() < deadline) {
          try {
            client.WriteData(message);
          } catch (const std::exception& e) {
            std::lock_guard guard(errorsMutex);
            errors.push_back(e.what());
          }
          // Waits for the echo (delivered on the main thread) for up to 500 ms, then resends.
          const auto resendAt = std::min(deadline, Clock::now() + 500ms);
          while (!(done = Received(probe.reads, message)) && Clock::now() < resendAt)
            std::this_thread::sleep_for(5ms);
        }
        if (done) ++echoed;
      }
      ++finished;  // the client is gone too
    });
  }
  // The main thread runs the queued handlers until every client thread has ended by itself.
  const bool allEnded = PumpUntil([&] { return finished == kClients; }, 60s);
  for (std::thread& t : threads) t.join();  // each loop is bounded by the deadline
  ASSERT_TRUE(allEnded);
  std::lock_guard guard(errorsMutex);
  EXPECT_EQ(echoed, kClients) << errors.size() << " failed writes, the first: "
                              << (errors.empty() ? "" : errors.front());
  EXPECT_GT(relay.Counters(RelayDirection::ToServer).dropped, 0u);
}

// The client's hello with its cookie is held back; the client's resend of it completes the
// handshake, and the held copy reaches the server only afterwards, as a late duplicate does. It
// must start nothing: the session stays and keeps echoing, and the server answers it with nothing.
TEST(DTLSLossy, ALateCopyOfTheHelloLeavesTheFinishedSessionWorking) {
  const auto& certs = CertificateFolder::Get();
  DTLSEchoServer echo;
  ASSERT_TRUE(echo.server.Active());
  LossyRelay relay(echo.Port());
  std::mutex heldMutex;
  std::string held;
  relay.SetHoldRule([&](const RelayDatagram& d) {
    if (d.client != 0 || d.direction != RelayDirection::ToServer || d.index != 2) return false;
    std::lock_guard guard(heldMutex);
    held = FirstRecord(d.bytes);
    return true;
  });
  TqelUDPCLient client;
  DTLSClientProbe probe;
  probe.Attach(client, relay.Port(), certs.client, certs.server, kConnectTimeoutMs);
  client.WriteData(kMessage);
  ASSERT_TRUE(PumpUntil([&] { return Received(probe.reads, kMessage); }, 10s));
  ASSERT_EQ(relay.HeldCount(), 1u);
  {
    std::lock_guard guard(heldMutex);
    EXPECT_EQ(held, "handshake 1");
  }
  const std::size_t answered = relay.Counters(RelayDirection::ToClient).forwarded;
  relay.ReleaseHeld();
  // Sent once the count is back to 0, ahead of anything the client sends afterwards.
  ASSERT_TRUE(PumpUntil([&] { return relay.HeldCount() == 0; }, 10s));
  for (int i = 0; i < 3; ++i) {
    const std::string message = "after the late hello " + std::to_string(i);
    client.WriteData(message);
    EXPECT_TRUE(PumpUntil([&] { return Received(probe.reads, message); }, 10s)) << message;
  }
  EXPECT_EQ(relay.Counters(RelayDirection::ToClient).forwarded, answered + 3);
  EXPECT_TRUE(probe.Errors().empty()) << probe.Errors().front();
}

// A real OpenSSL client whose ServerHello flight from our server is lost once: it resends its
// hello, our server must answer again, and its line comes back.
TEST(DTLSLossy, OpenSSLClientRecoversFromALostServerFlight) {
  DTLSEchoServer echo;
  ASSERT_TRUE(echo.server.Active());
  LossyRelay relay(echo.Port());
  DropOne drop;
  drop.Attach(relay, RelayDirection::ToClient, 2);  // after the HelloVerifyRequest
  const auto client = StartOpenSSLClient(relay.Port());  // bounded by `timeout`
  const std::string line = "s_client across a lossy path\n";
  client->WriteInput(line);
  EXPECT_TRUE(client->WaitForOutput(line, 20000)) << client->Output();
  EXPECT_EQ(drop.Dropped(), "handshake 2");
}

}  // namespace
}  // namespace qel::test
