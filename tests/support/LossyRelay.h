// A UDP relay on loopback that loses, duplicates and reorders datagrams between clients and one
// server, for testing what loss does to a handshake or an exchange.
//
// It listens on 127.0.0.1 (an ephemeral port, see Port()) and gives every new client source
// address its own upstream socket toward the target, so the server sees one peer per client.
// Every random choice comes from one std::mt19937 seeded at construction: the same datagram
// sequence meets the same fate. Scripted drops (DropNth, SetDropRule) are decided first.
//
// All members may be called from any thread; the drop rule runs on the relay's own thread.
// The destructor stops and joins that thread.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Velmora_Types.h"

namespace qel::test {

enum class RelayDirection { ToServer = 0, ToClient = 1 };

// What happens to datagrams in one direction; each a probability from 0 to 1.
struct RelayLoss {
  double drop = 0;       // lost
  double duplicate = 0;  // sent twice
  double reorder = 0;    // held back and sent after the next one in its flow
  double late = 0;       // held back for lateBy, then sent (a copy that turns up long after)
  std::chrono::milliseconds lateBy{1000};
};

struct RelayCounters {
  std::size_t forwarded = 0;   // datagrams that went on (a duplicate counts once here)
  std::size_t dropped = 0;     // by a script or by chance
  std::size_t duplicated = 0;  // extra copies sent
  std::size_t reordered = 0;   // held back behind a later one
  std::size_t late = 0;        // held back for a while (by chance or by the hold rule)
};

// One datagram as a drop rule sees it.
struct RelayDatagram {
  RelayDirection direction;
  std::size_t client;  // 0 for the first client source address seen, then 1, 2, ...
  std::size_t index;   // 1-based count within this client and direction, before any drop
  const TqelBytes& bytes;
};

class LossyRelay {
 public:
  using DropRule = std::function<bool(const RelayDatagram&)>;

  // Relays to targetPort on 127.0.0.1; at most maxClients client addresses get an upstream
  // socket (datagrams from further ones are dropped).
  explicit LossyRelay(std::uint16_t targetPort, std::uint32_t seed = 1, std::size_t maxClients = 256);
  // Relays to an IPv4 address and port of any host (such as a load balancer's in a namespace);
  // the upstream sockets are then bound to no address, so they leave by the routing table.
  LossyRelay(const std::string& targetAddress, std::uint16_t targetPort, std::uint32_t seed = 1,
             std::size_t maxClients = 256);
  ~LossyRelay();
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  void SetLoss(RelayDirection direction, const RelayLoss& loss);
  // Drops the nth (1-based) datagram of the first client in that direction.
  void DropNth(RelayDirection direction, std::size_t n);
  // Drops every datagram the rule returns true for (on top of DropNth and the chances).
  void SetDropRule(DropRule rule);
  // Holds back every datagram the rule returns true for (and that is not dropped) until
  // ReleaseHeld, which sends them all, in order, on the relay's thread.
  void SetHoldRule(DropRule rule);
  void ReleaseHeld();
  std::size_t HeldCount() const;
  RelayCounters Counters(RelayDirection direction) const;
  // Plaintext handshake messages of this type (11: Certificate, 2: ServerHello, ...) in the
  // datagrams forwarded that way.
  std::size_t HandshakeMessages(RelayDirection direction, std::uint8_t type) const;
  // A NAT rebinding: the client's next datagram and those after it reach the target from a new
  // source port (a new upstream socket).
  void Rebind(std::size_t client);
  std::size_t Clients() const;
  // Stops forwarding and joins the thread; idempotent.
  void Stop();

 private:
  // A datagram held back for reordering, and when it must go at the latest.
  struct Held {
    TqelBytes bytes;
    std::chrono::steady_clock::time_point due;
  };
  struct Flow {
    sockaddr_in client{};
    int upstream = -1;  // connected to the target
    std::size_t number = 0;
    std::array<std::size_t, 2> count{};
    std::array<std::optional<Held>, 2> held;
    std::deque<std::pair<RelayDirection, Held>> late;  // in order of due time
  };

  void Run();
  void Relay(Flow& flow, RelayDirection direction, TqelBytes bytes);
  void Send(const Flow& flow, RelayDirection direction, const TqelBytes& bytes);
  void FlushDue(bool all);
  Flow* FlowFor(const sockaddr_in& from);
  double Draw();  // in [0, 1), under mutex_

  int UpstreamSocket() const;  // connected to target_, or -1

  const sockaddr_in target_;
  const std::size_t maxClients_;
  int listen_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;  // guards everything below that the thread shares with callers
  std::mt19937 random_;
  std::array<RelayLoss, 2> loss_{};
  std::array<RelayCounters, 2> counters_{};
  std::array<std::set<std::size_t>, 2> dropNth_;
  DropRule rule_;
  DropRule holdRule_;
  std::size_t clients_ = 0;
  std::size_t parkedCount_ = 0;
  std::array<std::map<std::uint8_t, std::size_t>, 2> handshakeMessages_;
  std::set<std::size_t> rebind_;
  bool release_ = false;

  // Only the relay thread touches the flows once it runs.
  std::map<std::pair<std::uint32_t, std::uint16_t>, Flow> flows_;
  // Held by the hold rule until ReleaseHeld.
  std::vector<std::tuple<Flow*, RelayDirection, TqelBytes>> parked_;
  std::thread thread_;
};

}  // namespace qel::test
