// A fleet of `qeludp echo --dtls --ticket-keys` servers behind nftables' DNAT balancer (a hash
// of the client's address and port picks the server, as kube-proxy does), each server in a
// network namespace of its own, and clients that move between them: by a NAT rebinding, because
// their server was killed, or to a server started later. Every move resumes the session.
//
// Each server reads its address with two listeners, which share its keys.
// Namespaces: the test's own (the clients and a relay whose upstream sockets play the NAT), a
// balancer and four servers, named after the PID so that runs side by side do not meet.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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

constexpr int kClients = 20;
constexpr int kRebinds = 5;
constexpr int kLateClients = 5;
constexpr int kServers = 4;  // three from the start, the fourth two rotation periods later
// The clients' AutoHandshakeTimeout: a write after this much quiet handshakes anew.
constexpr std::uint32_t kQuietMs = 500;
// A session lives two periods from its full handshake (renewed tickets keep its age), so the
// period must outlast the rebindings and the lost server together, also under sanitizers.
constexpr int kRotationSeconds = 6;
constexpr std::uint8_t kServerHello = 2;
constexpr std::uint8_t kCertificate = 11;  // only a full handshake carries the server's
const char* const kAddress = "10.89.0.1";  // the balancer's service address
constexpr std::uint16_t kPort = 5700;

std::string OutputOf(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

// The balancer and server namespaces, the links to them and the nftables rule; the test's
// thread is moved into a namespace of its own first. Everything goes in the destructor.
class FleetNetwork {
 public:
  FleetNetwork() : prefix_("qelfleet" + std::to_string(::getpid())) {}
  ~FleetNetwork() {
    servers_.clear();  // each stopped by its PID
    for (const std::string& name : made_) RunCommand("ip netns del " + name);
  }

  // "" when done, otherwise why not (the test skips when it may not make namespaces).
  std::string SetUp() {
    if (::unshare(CLONE_NEWNET) != 0) return "no network namespace of our own (not root?)";
    if (!RunCommand("command -v nft >/dev/null && command -v conntrack >/dev/null"))
      return "nft or conntrack is missing (scripts/install-deps installs them)";
    std::ostringstream script;
    script << "set -e; ip link set lo up\n";
    for (const std::string& name : Names()) {
      script << "ip netns add " << name << "\n";
      made_.push_back(name);
    }
    const std::string lb = Balancer();
    script << "ip link add c0 type veth peer name lbc netns " << lb << "\n"
           << "ip addr add 10.88.0.2/24 dev c0; ip link set c0 up; ip route add default via 10.88.0.254\n"
           << "ip -n " << lb << " link set lo up; ip -n " << lb << " addr add 10.88.0.254/24 dev lbc\n"
           << "ip -n " << lb << " link set lbc up; ip netns exec " << lb << " sysctl -qw net.ipv4.ip_forward=1\n";
    for (int i = 1; i <= kServers; ++i) {
      const std::string node = Server(i), net = "10.88." + std::to_string(i);
      script << "ip link add lb" << i << " netns " << lb << " type veth peer name n0 netns " << node << "\n"
             << "ip -n " << lb << " addr add " << net << ".1/24 dev lb" << i << "; ip -n " << lb << " link set lb"
             << i << " up\n"
             << "ip -n " << node << " link set lo up; ip -n " << node << " addr add " << net << ".2/24 dev n0\n"
             << "ip -n " << node << " link set n0 up; ip -n " << node << " route add default via " << net << ".1\n";
    }
    const std::string output = OutputOf("bash -c '" + script.str() + "'");
    if (!RunCommand("ip -n " + lb + " link show lb" + std::to_string(kServers) + " >/dev/null"))
      return "the namespaces could not be set up: " + output;
    if (!SendTo({1, 2, 3})) return "nftables refused the balancer's rule";
    return "";
  }

  // The balancer sends each new flow to one of these servers by a hash of its source address
  // and port; flows it already knows stay where they are.
  bool SendTo(const std::vector<int>& servers) {
    std::ostringstream map;
    for (std::size_t slot = 0; slot < servers.size(); ++slot)
      map << (slot > 0 ? ", " : "") << slot << " : 10.88." << servers[slot] << ".2";
    std::ofstream rules(RulesFile());
    rules << "flush ruleset\n"
          << "table ip lb {\n  chain pre {\n    type nat hook prerouting priority -100;\n"
          << "    ip daddr " << kAddress << " udp dport " << kPort << " dnat to jhash ip saddr . udp sport mod "
          << servers.size() << " map { " << map.str() << " }\n  }\n}\n";
    rules.close();
    const bool ok = RunCommand("ip netns exec " + Balancer() + " nft -f " + RulesFile());
    ::unlink(RulesFile().c_str());
    return ok;
  }
  // The balancer forgets the flows it sent to a server, so their next datagram is hashed again.
  void ForgetFlowsOf(int server) {
    OutputOf("ip netns exec " + Balancer() + " conntrack -D --reply-src 10.88." + std::to_string(server) + ".2");
  }
  int FlowsOf(int server) {
    const std::string listed =
        OutputOf("ip netns exec " + Balancer() + " conntrack -L --reply-src 10.88." + std::to_string(server) + ".2");
    // Its summary: "conntrack v1.4.7 (conntrack-tools): N flow entries have been shown."
    const std::size_t end = listed.find(" flow entries have been shown");
    const std::size_t start = end == std::string::npos ? end : listed.rfind(' ', end - 1);
    return start == std::string::npos ? -1 : std::stoi(listed.substr(start + 1, end - start - 1));
  }

  // qeludp echo in server namespace i, ready when it returns (false when it did not start).
  bool StartServer(int i, const std::string& keyFile) {
    auto server = std::make_unique<ChildProcess>(std::vector<std::string>{
        "ip", "netns", "exec", Server(i), QELUDP_PATH, "echo", "--dtls", "--cert", CertificateFolder::Get().server,
        "--ticket-keys", keyFile, "--ticket-rotation", std::to_string(kRotationSeconds), "--quiet",
        "--listeners", "2", std::to_string(kPort)});
    std::string rest;
    const bool listening = server->WaitForLine("listening on", rest, 20000);
    servers_.resize(std::max<std::size_t>(servers_.size(), static_cast<std::size_t>(i) + 1));
    servers_[static_cast<std::size_t>(i)] = std::move(server);
    return listening;
  }
  // A lost server: killed at once, no stop.
  void KillServer(int i) { ::kill(servers_.at(static_cast<std::size_t>(i))->Pid(), SIGKILL); }

 private:
  std::string Balancer() const { return prefix_ + "-lb"; }
  std::string Server(int i) const { return prefix_ + "-s" + std::to_string(i); }
  std::string RulesFile() const { return CertificateFolder::Get().dir + "/" + prefix_ + ".nft"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names{Balancer()};
    for (int i = 1; i <= kServers; ++i) names.push_back(Server(i));
    return names;
  }

  const std::string prefix_;
  std::vector<std::string> made_;
  std::vector<std::unique_ptr<ChildProcess>> servers_;  // by number; [0] unused
};

// One client of the fleet, through the relay: its own source port there, and so its own flow.
struct FleetClient {
  TqelUDPCLient client;
  DTLSClientProbe probe;  // its reads
  std::mutex mutex;
  Clock::time_point lastReply{};  // under mutex
  std::string error;              // of the last write that failed, under mutex

  explicit FleetClient(std::uint16_t relayPort) {
    const auto& certs = CertificateFolder::Get();
    probe.Attach(client, relayPort, certs.client, certs.server, 5000);
    client.SetNotifyEvents(neNoSync);  // replies are handled on its read thread: no main-thread pump
    auto options = client.DTLSOptions();
    options.AutoHandshakeTimeout = kQuietMs;
    client.SetDTLSOptions(options);
  }
  bool Echoed(const std::string& text) {
    for (const TqelBytes& b : probe.reads.Items())
      if (Text(b) == text) return true;
    return false;
  }
  // Writes once and waits for that very message to come back.
  bool Echo(const std::string& text, std::chrono::milliseconds wait = 10s) {
    try {
      client.WriteData(text);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      error = e.what();
      return false;
    }
    const auto deadline = Clock::now() + wait;
    while (!Echoed(text)) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);  // polling a bounded wait
    }
    std::lock_guard lock(mutex);
    lastReply = Clock::now();
    return true;
  }
  // Until the client's quiet spell has passed, so that its next write handshakes anew.
  void WaitOutTheQuietSpell() {
    Clock::time_point last;
    {
      std::lock_guard lock(mutex);
      last = lastReply;
    }
    std::this_thread::sleep_until(last + std::chrono::milliseconds(kQuietMs + 100));
  }
};

template <typename Body>
void InParallel(std::vector<std::unique_ptr<FleetClient>>& clients, std::size_t from, Body body) {
  std::vector<std::thread> threads;
  for (std::size_t i = from; i < clients.size(); ++i) threads.emplace_back([&, i] { body(i, *clients[i]); });
  for (std::thread& t : threads) t.join();
}

TEST(QeludpFleet, ClientsThatMoveBetweenServersResumeTheirSessions) {
  FleetNetwork network;
  if (const std::string why = network.SetUp(); !why.empty()) GTEST_SKIP() << why;
  const std::string keyFile = CertificateFolder::Get().dir + "/fleet-" + std::to_string(::getpid()) + ".key";
  ::unlink(keyFile.c_str());
  ASSERT_FALSE(MakeFleetKeyFile(keyFile));
  const auto fleetStarted = Clock::now();
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(network.StartServer(i, keyFile)) << "server " << i;

  LossyRelay relay(kAddress, kPort);
  // What the servers sent: a ServerHello opens every handshake, a Certificate only a full one.
  auto handshakes = [&] { return relay.HandshakeMessages(RelayDirection::ToClient, kServerHello); };
  auto fullHandshakes = [&] { return relay.HandshakeMessages(RelayDirection::ToClient, kCertificate); };
  std::vector<std::unique_ptr<FleetClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<FleetClient>(relay.Port()));
  // One at a time, so that client i is the relay's flow i.
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->Echo("first " + std::to_string(i))) << "client " << i << ": " << clients[i]->error;
  }
  const std::size_t handshakesBefore = handshakes(), fullBefore = fullHandshakes();
  EXPECT_GE(fullBefore, std::size_t{kClients});

  // NAT rebindings after quiet spells: each lands on the server its new port hashes to.
  std::atomic<int> echoed{0};
  InParallel(clients, 0, [&](std::size_t i, FleetClient& c) {
    for (int round = 1; round <= kRebinds; ++round) {
      c.WaitOutTheQuietSpell();
      relay.Rebind(i);
      if (c.Echo("client " + std::to_string(i) + " round " + std::to_string(round))) ++echoed;
    }
  });
  EXPECT_EQ(echoed.load(), kClients * kRebinds);
  const std::size_t moved = handshakes() - handshakesBefore, full = fullHandshakes() - fullBefore;
  EXPECT_GE(moved, std::size_t{kClients * kRebinds});
  EXPECT_LE(full * 100, std::size_t{kClients * kRebinds} * 5) << full << " full handshakes";
  const auto since = [&] { return static_cast<long long>((Clock::now() - fleetStarted) / 1ms); };
  std::printf("rebindings: %zu handshakes, %zu of them full (%lld ms after the start)\n", moved, full, since());

  // A server is lost while every client talks; the balancer's check takes it out at once. Its
  // clients go unanswered until their quiet spell ends, then resume on another server.
  int lost = 1;
  for (int i = 2; i <= 3; ++i)
    if (network.FlowsOf(i) > network.FlowsOf(lost)) lost = i;
  ASSERT_GT(network.FlowsOf(lost), 0);
  std::vector<int> alive;
  for (int i = 1; i <= 3; ++i)
    if (i != lost) alive.push_back(i);
  const std::size_t fullBeforeKill = fullHandshakes();
  std::atomic<bool> killed{false};
  Clock::time_point killedAt;
  std::vector<std::chrono::milliseconds> waited(kClients, std::chrono::milliseconds::max());
  const auto bound = std::chrono::milliseconds(2 * kQuietMs + 1000);
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);  // the clients are talking by then
    killedAt = Clock::now();
    network.KillServer(lost);
    network.SendTo({alive[0], alive[1], alive[0]});
    network.ForgetFlowsOf(lost);
    killed = true;
  });
  InParallel(clients, 0, [&](std::size_t i, FleetClient& c) {
    for (int n = 0; waited[i] == std::chrono::milliseconds::max(); ++n) {
      const bool afterKill = killed.load();
      const bool back = c.Echo("client " + std::to_string(i) + " talk " + std::to_string(n), 100ms);
      if (afterKill && back) {
        waited[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt);
      } else if (afterKill && Clock::now() - killedAt > 3 * bound) {
        break;
      }
    }
  });
  killer.join();
  std::sort(waited.begin(), waited.end());
  std::printf("after the kill of server %d, clients were echoed again after (ms):", lost);
  for (const auto w : waited) std::printf(" %lld", static_cast<long long>(w.count()));
  std::printf(" (%lld ms after the start)\n", since());
  EXPECT_LE(waited.back(), bound);
  EXPECT_GT(waited.back(), std::chrono::milliseconds(kQuietMs / 2)) << "no client was on the lost server";
  EXPECT_EQ(fullHandshakes(), fullBeforeKill);

  // Two rotation periods after the others, a fourth server; new clients handshake with the
  // fleet, then the balancer sends every flow to the newcomer: it opens their tickets.
  std::this_thread::sleep_until(fleetStarted + std::chrono::seconds(2 * kRotationSeconds));
  ASSERT_TRUE(network.StartServer(4, keyFile));
  for (int i = 0; i < kLateClients; ++i) {
    clients.push_back(std::make_unique<FleetClient>(relay.Port()));
    ASSERT_TRUE(clients.back()->Echo("late " + std::to_string(i))) << i;
  }
  const std::size_t fullBeforeLate = fullHandshakes();
  ASSERT_TRUE(network.SendTo({4}));
  for (const int i : alive) network.ForgetFlowsOf(i);
  std::atomic<int> resumed{0};
  InParallel(clients, kClients, [&](std::size_t i, FleetClient& c) {
    c.WaitOutTheQuietSpell();
    if (c.Echo("late client " + std::to_string(i) + " on the new server")) ++resumed;
  });
  EXPECT_EQ(resumed.load(), kLateClients);
  EXPECT_EQ(network.FlowsOf(4), kLateClients);
  EXPECT_EQ(fullHandshakes(), fullBeforeLate);
  ::unlink(keyFile.c_str());
}

}  // namespace
}  // namespace qel::test
