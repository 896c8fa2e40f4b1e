/*
 * Relays UDP datagrams between clients and one target, and loses, doubles, delays or reorders them
 * on the way. One thread runs the poll loop: a datagram from the listening socket finds or opens
 * its client's flow, Relay settles its fate, and FlushDue later sends what was kept back. Each
 * flow has an upstream socket of its own, so the target sees a separate source port per client.
 * Flows and kept datagrams belong to that thread; settings and counters are shared with callers
 * under mutex_. An eventfd wakes the loop for ReleaseHeld and Stop.
 */
#include "LossyRelay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "TestSupport.h"

namespace qel::test {
namespace {

// A held datagram goes out at the latest after this, so reordering the last datagram of an
// exchange delays it instead of losing it.
constexpr auto kMaxHold = std::chrono::milliseconds(100);
// Datagrams taken from one ready socket before the others get a turn.
constexpr int kBurst = 64;

int LoopbackSocket() {
  // Non-blocking, so the burst loops in Run end with an error once the socket is empty instead of
  // stalling the other flows.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in local = LoopbackV4(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t Slot(RelayDirection direction) { return static_cast<std::size_t>(direction); }

sockaddr_in TargetAddress(const std::string& address, std::uint16_t port) {
  sockaddr_in target = LoopbackV4(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  return target;
}

}  // namespace

LossyRelay::LossyRelay(std::uint16_t targetPort, std::uint32_t seed, std::size_t maxClients)
    : LossyRelay("127.0.0.1", targetPort, seed, maxClients) {}

LossyRelay::LossyRelay(const std::string& targetAddress, std::uint16_t targetPort, std::uint32_t seed,
                       std::size_t maxClients)
    : target_(TargetAddress(targetAddress, targetPort)), maxClients_(maxClients), random_(seed) {
  listen_ = LoopbackSocket();
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The destructor does not run when a constructor throws, so whichever descriptor did open is
  // closed here.
  if (listen_ < 0 || wake_ < 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    if (listen_ >= 0) ::close(listen_);
    if (wake_ >= 0) ::close(wake_);
    throw std::runtime_error("cannot open the relay's sockets");
  }
  port_ = ntohs(local.sin_port);
  thread_ = std::thread([this] { Run(); });
}

LossyRelay::~LossyRelay() {
  // Joins the thread first; it would otherwise still poll the descriptors closed below.
  Stop();
  for (auto& [key, flow] : flows_) ::close(flow.upstream);
  ::close(listen_);
  ::close(wake_);
}

void LossyRelay::Stop() {
  // Set before the wake-up, so the loop sees it when poll returns; with nothing due, poll has no
  // time-out and would sleep on. A second call finds the thread joined and does nothing more.
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void LossyRelay::SetLoss(RelayDirection direction, const RelayLoss& loss) {
  std::lock_guard guard(mutex_);
  loss_[Slot(direction)] = loss;
}

// Counts from 1, per direction, and applies to the first client's flow only: n = 2 towards the
// server drops the second datagram that client sends.
void LossyRelay::DropNth(RelayDirection direction, std::size_t n) {
  std::lock_guard guard(mutex_);
  dropNth_[Slot(direction)].insert(n);
}

void LossyRelay::SetDropRule(DropRule rule) {
  std::lock_guard guard(mutex_);
  rule_ = std::move(rule);
}

void LossyRelay::SetHoldRule(DropRule rule) {
  std::lock_guard guard(mutex_);
  holdRule_ = std::move(rule);
}

// Only raises a flag and wakes the thread, which does the sending in FlushDue; the datagrams may
// still be unsent when this returns.
void LossyRelay::ReleaseHeld() {
  {
    std::lock_guard guard(mutex_);
    release_ = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

std::size_t LossyRelay::HandshakeMessages(RelayDirection direction, std::uint8_t type) const {
  std::lock_guard guard(mutex_);
  const auto& counts = handshakeMessages_[Slot(direction)];
  const auto it = counts.find(type);
  return it == counts.end() ? 0 : it->second;
}

// Takes effect with that client's next datagram towards the server; clients are numbered from 0 in
// order of arrival. Repeated calls before then count as one.
void LossyRelay::Rebind(std::size_t client) {
  std::lock_guard guard(mutex_);
  rebind_.insert(client);
}

std::size_t LossyRelay::HeldCount() const {
  std::lock_guard guard(mutex_);
  // A counter kept beside parked_, which only the relay thread may touch. Datagrams held for
  // reordering or lateness are not in it.
  return parkedCount_;
}

RelayCounters LossyRelay::Counters(RelayDirection direction) const {
  std::lock_guard guard(mutex_);
  return counters_[Slot(direction)];
}

int LossyRelay::UpstreamSocket() const {
  const bool loopback = target_.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  const int fd = loopback ? LoopbackSocket() : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Connecting limits recv to datagrams from the target and lets a refused send be reported on
  // this socket.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::size_t LossyRelay::Clients() const {
  std::lock_guard guard(mutex_);
  return clients_;
}

// For a 32-bit draw the shift leaves 24 bits, and 16777216 is 2^24, so the result lies in [0, 1):
// 0x80000000 gives 8388608 / 16777216 = 0.5. A rate of 0 therefore never hits and a rate of 1
// always does.
double LossyRelay::Draw() { return static_cast<double>(random_() >> 8) / 16777216.0; }

LossyRelay::Flow* LossyRelay::FlowFor(const sockaddr_in& from) {
  const auto key = std::make_pair(from.sin_addr.s_addr, from.sin_port);
  if (auto found = flows_.find(key); found != flows_.end()) return &found->second;
  if (flows_.size() >= maxClients_) return nullptr;
  // Opened before the map entry is made, so a failure leaves no half-built flow and the client's
  // next datagram tries again.
  const int upstream = UpstreamSocket();
  if (upstream < 0) return nullptr;
  Flow& flow = flows_[key];
  flow.client = from;
  flow.upstream = upstream;
  // The new entry is already counted, so the first flow gets 0. Flows are not erased while the
  // relay runs, which keeps the numbers unique.
  flow.number = flows_.size() - 1;
  std::lock_guard guard(mutex_);
  ++clients_;
  return &flow;
}

void LossyRelay::Send(const Flow& flow, RelayDirection direction, const TqelBytes& bytes) {
  // A refused or full send is a loss like any other on this path.
  if (direction == RelayDirection::ToServer)
    (void)::send(flow.upstream, bytes.data(), bytes.size(), 0);
  else
    (void)::sendto(listen_, bytes.data(), bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&flow.client), sizeof flow.client);
}

// Gives a datagram one fate, in this order of precedence: lost, parked by the hold rule, late,
// held for reordering, or sent at once.
void LossyRelay::Relay(Flow& flow, RelayDirection direction, TqelBytes bytes) {
  const std::size_t d = Slot(direction);
  // Starts at 1 and counts lost datagrams too, so a rule's index means arrival order.
  const std::size_t index = ++flow.count[d];
  DropRule rule, holdRule;
  bool scripted, lose, duplicate, reorder, late = false;
  std::chrono::milliseconds lateBy;
  {
    std::lock_guard guard(mutex_);
    // Three draws for every datagram, whatever its fate, so one outcome does not shift the next
    // (a fourth only where lateness is asked for, so older seeds keep their sequences).
    lose = Draw() < loss_[d].drop;
    duplicate = Draw() < loss_[d].duplicate;
    reorder = Draw() < loss_[d].reorder;
    if (loss_[d].late > 0) late = Draw() < loss_[d].late;
    lateBy = loss_[d].lateBy;
    scripted = flow.number == 0 && dropNth_[d].count(index) > 0;
    // Copied so that the rules run below without the mutex, and may themselves call methods that
    // take it.
    rule = rule_;
    holdRule = holdRule_;
  }
  if (!scripted && rule) scripted = rule(RelayDatagram{direction, flow.number, index, bytes});
  lose = lose || scripted;
  const bool park = !lose && holdRule && holdRule(RelayDatagram{direction, flow.number, index, bytes});
  late = late && !lose && !park;
  // Only one datagram per direction is held at a time; while it waits, the next one passes it.
  reorder = reorder && !lose && !park && !late && !flow.held[d];
  {
    std::lock_guard guard(mutex_);
    RelayCounters& counters = counters_[d];
    if (lose) {
      ++counters.dropped;
    } else {
      // Counted when accepted, so this includes datagrams still waiting to go out.
      ++counters.forwarded;
      if (duplicate && !reorder && !park && !late) ++counters.duplicated;
      if (reorder) ++counters.reordered;
      if (park || late) ++counters.late;
      if (park) ++parkedCount_;
    }
  }
  if (!lose) {
    // Every record of the datagram: 13 header bytes (type, version, epoch, sequence, length).
    std::lock_guard guard(mutex_);
    // The length is big-endian in bytes 11 and 12: 0x01 0x2C is 300, so the next record starts 313
    // bytes on. This runs before the bytes are moved away below.
    for (std::size_t at = 0; at + 13 <= bytes.size();) {
      const std::size_t length = std::size_t{bytes[at + 11]} << 8 | bytes[at + 12];
      // Type 22 is a handshake record, and epoch 0 means it is still plaintext, so the byte after
      // the header is the message type. One count per record: each fragment of a message adds one.
      if (bytes[at] == 22 && bytes[at + 3] == 0 && bytes[at + 4] == 0 && length > 0 && at + 13 < bytes.size())
        ++handshakeMessages_[d][bytes[at + 13]];
      at += 13 + length;
    }
  }
  if (direction == RelayDirection::ToServer) {
    bool rebind;
    {
      std::lock_guard guard(mutex_);
      // The request is used up by this datagram even if it is lost.
      rebind = rebind_.erase(flow.number) > 0;
    }
    const int upstream = rebind ? UpstreamSocket() : -1;
    if (upstream >= 0) {
      ::close(flow.upstream);
      // Replaced before sending, so this datagram is the first to leave from the new port. When no
      // socket could be opened, the old one stays.
      flow.upstream = upstream;
    }
  }
  // Parked and late datagrams return before the release at the end, so one held for reordering
  // waits on for another arrival or its time limit.
  if (park) {
    parked_.emplace_back(&flow, direction, std::move(bytes));
    return;
  }
  if (late) {
    flow.late.emplace_back(direction, Held{std::move(bytes), std::chrono::steady_clock::now() + lateBy});
    return;
  }
  if (reorder) {
    // If datagram 1 is held and 2 is sent at once, the receiver gets 2, then 1.
    flow.held[d] = Held{std::move(bytes), std::chrono::steady_clock::now() + kMaxHold};
    return;
  }
  if (!lose) {
    Send(flow, direction, bytes);
    if (duplicate) Send(flow, direction, bytes);
  }
  // The next arrival, lost or not, releases the one held back.
  if (flow.held[d]) {
    Send(flow, direction, flow.held[d]->bytes);
    flow.held[d].reset();
  }
}

// Sends what has come due, or with `all` everything held or late regardless of time. Parked
// datagrams go only when a release was asked for.
void LossyRelay::FlushDue(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [key, flow] : flows_) {
    for (std::size_t d = 0; d < 2; ++d)
      if (flow.held[d] && (all || flow.held[d]->due <= now)) {
        Send(flow, static_cast<RelayDirection>(d), flow.held[d]->bytes);
        flow.held[d].reset();
      }
    // Every delay is the same, so the first is always the next due.
    while (!flow.late.empty() && (all || flow.late.front().second.due <= now)) {
      Send(flow, flow.late.front().first, flow.late.front().second.bytes);
      flow.late.pop_front();
    }
  }
  bool release;
  {
    std::lock_guard guard(mutex_);
    // Read and cleared in one step under the lock, so a ReleaseHeld that comes later is kept for
    // the next round.
    release = std::exchange(release_, false);
    if (release) parkedCount_ = 0;
  }
  if (release) {
    for (const auto& [flow, direction, bytes] : parked_) Send(*flow, direction, bytes);
    parked_.clear();
  }
}

void LossyRelay::Run() {
  // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut short.
  TqelBytes buffer(65536);
  std::vector<pollfd> fds;
  std::vector<Flow*> owners;  // owners[i] reads fds[i + 2]
  while (!stop_) {
    // Rebuilt every round, because flows are added and Rebind replaces upstream sockets.
    fds.assign({{listen_, POLLIN, 0}, {wake_, POLLIN, 0}});
    owners.clear();
    auto firstDue = std::chrono::steady_clock::time_point::max();
    for (auto& [key, flow] : flows_) {
      fds.push_back({flow.upstream, POLLIN, 0});
      owners.push_back(&flow);
      for (const auto& held : flow.held)
        if (held) firstDue = std::min(firstDue, held->due);
      if (!flow.late.empty()) firstDue = std::min(firstDue, flow.late.front().second.due);
    }
    int timeoutMs = -1;
    if (firstDue != std::chrono::steady_clock::time_point::max()) {
      // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the time came. A
      // past due time is raised to 0, as a negative time-out would wait forever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(firstDue - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) continue;
    if (stop_) break;
    if (fds[1].revents & POLLIN) {
      // Reading resets the eventfd; otherwise every later poll would return at once.
      std::uint64_t count;
      (void)!::read(wake_, &count, sizeof count);  // a ReleaseHeld: FlushDue below sends them
    }
    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < kBurst; ++i) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(listen_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        if (Flow* flow = FlowFor(from)) {
          Relay(*flow, RelayDirection::ToServer, TqelBytes(buffer.begin(), buffer.begin() + n));
        } else {
          std::lock_guard guard(mutex_);
          // A client beyond maxClients_, or one whose socket could not be opened, shows up as loss
          // towards the server.
          ++counters_[Slot(RelayDirection::ToServer)].dropped;
        }
      }
    }
    // Bounded by owners, not flows_: a flow opened just above has no entry in fds until the next
    // round.
    for (std::size_t i = 0; i < owners.size(); ++i) {
      if (!(fds[i + 2].revents & (POLLIN | POLLERR))) continue;
      for (int j = 0; j < kBurst; ++j) {
        // A refused earlier send shows up here as an error; it carries no datagram.
        const ssize_t n = ::recv(owners[i]->upstream, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == ECONNREFUSED) continue;
        if (n < 0) break;
        Relay(*owners[i], RelayDirection::ToClient, TqelBytes(buffer.begin(), buffer.begin() + n));
      }
    }
    FlushDue(false);
  }
  // On stopping, held and late datagrams are sent at once rather than lost.
  FlushDue(true);
}

}  // namespace qel::test
