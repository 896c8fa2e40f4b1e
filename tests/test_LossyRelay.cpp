// The lossy relay used by the loss tests: it must lose exactly what it is told to, forward
// everything else both ways with one upstream port per client, and repeat a seeded run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "LossyRelay.h"
#include "PlainUdpPeer.h"
#include "TestSupport.h"
#include "UdpEchoPeer.h"

namespace qel::test {
namespace {


// Receives until `count` datagrams came or a generous time-out passed.
std::vector<std::string> ReceiveTexts(PlainUdpPeer& peer, std::size_t count) {
  std::vector<std::string> texts;
  TqelBytes bytes;
  std::uint16_t from = 0;
  while (texts.size() < count && peer.Receive(bytes, from, 10000)) texts.push_back(Text(bytes));
  return texts;
}

std::set<std::uint16_t> SourcePorts(const UdpEchoPeer& server) {
  std::set<std::uint16_t> ports;
  for (const Datagram& d : server.Received()) ports.insert(d.fromPort);
  return ports;
}

TEST(LossyRelay, WithoutLossForwardsBothWaysWithOneUpstreamPortPerClient) {
  UdpEchoPeer server;
  LossyRelay relay(server.Port());
  PlainUdpPeer first, second;
  constexpr int kEach = 20;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(first.SendTo(relay.Port(), Bytes("a" + std::to_string(i))));
    ASSERT_TRUE(second.SendTo(relay.Port(), Bytes("b" + std::to_string(i))));
  }
  const auto firstEchoes = ReceiveTexts(first, kEach);
  const auto secondEchoes = ReceiveTexts(second, kEach);
  ASSERT_EQ(firstEchoes.size(), std::size_t{kEach});
  ASSERT_EQ(secondEchoes.size(), std::size_t{kEach});
  for (const auto& text : firstEchoes) EXPECT_EQ(text[0], 'a');  // no crossed flows
  for (const auto& text : secondEchoes) EXPECT_EQ(text[0], 'b');

  const auto ports = SourcePorts(server);
  EXPECT_EQ(ports.size(), 2u);
  EXPECT_FALSE(ports.count(first.Port()) || ports.count(second.Port()) || ports.count(relay.Port()));
  EXPECT_EQ(relay.Clients(), 2u);
  for (RelayDirection d : {RelayDirection::ToServer, RelayDirection::ToClient}) {
    const RelayCounters c = relay.Counters(d);
    EXPECT_EQ(c.forwarded, 2u * kEach);
    EXPECT_EQ(c.dropped + c.duplicated + c.reordered, 0u);
  }
}

TEST(LossyRelay, ScriptedDropsLoseExactlyTheNamedDatagrams) {
  UdpEchoPeer server;
  LossyRelay relay(server.Port());
  relay.DropNth(RelayDirection::ToServer, 3);  // "3" never reaches the server
  relay.DropNth(RelayDirection::ToClient, 2);  // the echo of "2" never comes back
  relay.SetDropRule([](const RelayDatagram& d) { return Text(d.bytes) == "drop-me"; });
  PlainUdpPeer first, second;
  for (const char* text : {"1", "2", "3", "4", "5"}) ASSERT_TRUE(first.SendTo(relay.Port(), Bytes(text)));
  // The first client's indices do not apply to the second; the rule applies to everyone.
  for (const char* text : {"x", "drop-me", "y"}) ASSERT_TRUE(second.SendTo(relay.Port(), Bytes(text)));
  ASSERT_TRUE(first.SendTo(relay.Port(), Bytes("last")));

  EXPECT_EQ(ReceiveTexts(first, 4), (std::vector<std::string>{"1", "4", "5", "last"}));
  EXPECT_EQ(ReceiveTexts(second, 2), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(server.WaitForCount(7));
  std::multiset<std::string> atServer;
  for (const Datagram& d : server.Received()) atServer.insert(Text(d.bytes));
  EXPECT_EQ(atServer, (std::multiset<std::string>{"1", "2", "4", "5", "last", "x", "y"}));
  EXPECT_EQ(relay.Counters(RelayDirection::ToServer).dropped, 2u);
  EXPECT_EQ(relay.Counters(RelayDirection::ToClient).dropped, 1u);
}

TEST(LossyRelay, CertainLossDropsEverything) {
  UdpEchoPeer server;
  LossyRelay relay(server.Port());
  relay.SetLoss(RelayDirection::ToServer, {.drop = 1.0});
  PlainUdpPeer client;
  constexpr std::size_t kSent = 50;
  for (std::size_t i = 0; i < kSent; ++i) ASSERT_TRUE(client.SendTo(relay.Port(), Bytes("lost")));
  // Every datagram has been judged once the counter says so; none was sent on.
  ASSERT_TRUE(PumpUntil([&] { return relay.Counters(RelayDirection::ToServer).dropped == kSent; }));
  EXPECT_EQ(relay.Counters(RelayDirection::ToServer).forwarded, 0u);
  EXPECT_EQ(server.Count(), 0u);
}

// Held datagrams (by the hold rule until released, by chance for lateBy) arrive after those
// sent behind them, in their own order.
TEST(LossyRelay, HeldDatagramsArriveLate) {
  UdpEchoPeer server(/*echo=*/false);
  LossyRelay relay(server.Port());
  relay.SetHoldRule([](const RelayDatagram& d) { return Text(d.bytes)[0] == 'h'; });
  PlainUdpPeer client;
  for (const char* text : {"1", "h1", "2", "h2", "3"}) ASSERT_TRUE(client.SendTo(relay.Port(), Bytes(text)));
  ASSERT_TRUE(server.WaitForCount(3));
  EXPECT_EQ(relay.HeldCount(), 2u);
  relay.ReleaseHeld();
  ASSERT_TRUE(server.WaitForCount(5));
  std::vector<std::string> order;
  for (const Datagram& d : server.Received()) order.push_back(Text(d.bytes));
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "h1", "h2"}));
  EXPECT_EQ(relay.HeldCount(), 0u);

  relay.SetHoldRule(nullptr);
  relay.SetLoss(RelayDirection::ToServer, {.late = 1.0, .lateBy = std::chrono::milliseconds(300)});
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.SendTo(relay.Port(), Bytes("late")));
  ASSERT_TRUE(server.WaitForCount(6));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
  EXPECT_EQ(Text(server.Received().back().bytes), "late");
  EXPECT_EQ(relay.Counters(RelayDirection::ToServer).late, 3u);
}

// The same seed and the same datagrams give the same losses and copies.
TEST(LossyRelay, SeededRunsRepeat) {
  struct Outcome {
    std::multiset<std::string> atServer;
    std::size_t dropped, duplicated, reordered;
  };
  auto run = [](std::uint32_t seed) {
    UdpEchoPeer server(/*echo=*/false);
    LossyRelay relay(server.Port(), seed);
    relay.SetLoss(RelayDirection::ToServer, {.drop = 0.3, .duplicate = 0.2, .reorder = 0.2});
    PlainUdpPeer client;
    constexpr std::size_t kSent = 60;
    for (std::size_t i = 0; i < kSent; ++i) client.SendTo(relay.Port(), Bytes(std::to_string(i)));
    Outcome outcome;
    const bool judged = PumpUntil([&] {
      const RelayCounters c = relay.Counters(RelayDirection::ToServer);
      return c.forwarded + c.dropped == kSent;
    });
    const RelayCounters c = relay.Counters(RelayDirection::ToServer);
    const bool arrived = judged && server.WaitForCount(c.forwarded + c.duplicated);
    EXPECT_TRUE(arrived);
    for (const Datagram& d : server.Received()) outcome.atServer.insert(Text(d.bytes));
    outcome.dropped = c.dropped;
    outcome.duplicated = c.duplicated;
    outcome.reordered = c.reordered;
    return outcome;
  };
  const Outcome a = run(7), b = run(7), other = run(8);
  EXPECT_GT(a.dropped, 0u);
  EXPECT_GT(a.duplicated, 0u);
  EXPECT_GT(a.reordered, 0u);
  EXPECT_EQ(a.atServer, b.atServer);
  EXPECT_EQ(std::tie(a.dropped, a.duplicated, a.reordered), std::tie(b.dropped, b.duplicated, b.reordered));
  EXPECT_NE(a.atServer, other.atServer);
}

}  // namespace
}  // namespace qel::test
