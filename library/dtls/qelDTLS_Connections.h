// The engine's session list.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qelDTLS_Connection.h"

namespace qel {

// The session list: hash maps by peer, in order of last use. It owns the sessions through
// shared references: a session removed while a thread is still inside it is freed when that
// thread lets go. Sessions are freed outside the list's locks.
//
// Threads: any member from any thread. The peers are spread over shards by their key, each
// with its own lock, so datagrams of different peers on different listeners seldom meet on one.
// Under a shard's lock a session is only asked for its key and its atomic state (Connected,
// CookieVerified, Touch, LastActivity), never called into otherwise, so the list never waits
// for a session's lock or raises an event. The limits (DropOldestPending,
// DropLeastRecentlyUsed) hold across shards, looking at one shard at a time.
class TqelDTLS_Connections {
 public:
  using SessionPtr = std::shared_ptr<TqelDTLS_Connection>;
  ~TqelDTLS_Connections();

  int Count() const;
  // The peer's session, if any, without counting as a use.
  SessionPtr Find(const std::string& aIPAddress, std::uint16_t aPort) const;
  SessionPtr Find(const DTLSPeerKey& key) const;
  // The peer's session, marked as just used.
  SessionPtr Use(const DTLSPeerKey& key, std::uint64_t aTick);
  // Lists the session in place of any other for its peer (and of the peer's successor).
  void Add(SessionPtr connection);
  // A new handshake of a peer whose session is established runs beside it as its successor
  // (in place of an earlier successor) and takes the session's place only once it finishes
  // (Promote), so a late or forged hello never ends a working session.
  void AddSuccessor(SessionPtr connection);
  SessionPtr Successor(const DTLSPeerKey& key) const;
  // Lists the successor in place of its peer's session; false when it is not the successor.
  bool Promote(const TqelDTLS_Connection* successor);
  // Removes the peer's session and successor; with `only`, only that one of them.
  bool Remove(const DTLSPeerKey& key, const TqelDTLS_Connection* only = nullptr);
  void Clear();
  // Drops the oldest sessions whose handshake has not finished until at most keep of them are
  // left, those whose peer has not returned its cookie first; returns how many were dropped.
  std::size_t DropOldestPending(std::size_t keep);
  // Drops the least recently used sessions until at most keep are left; returns how many.
  std::size_t DropLeastRecentlyUsed(std::size_t keep);
  // Drops sessions unused for idleMs or longer; returns the ms until the next one would be
  // (-1: no session left).
  int DropIdle(std::uint64_t aTick, std::uint64_t idleMs);
  // Sessions whose handshake has not finished, successors included.
  std::size_t PendingCount() const;
  std::vector<SessionPtr> Pending() const;

 private:
  using Order = std::list<SessionPtr>;  // least recently used first
  struct Shard {
    mutable std::mutex lock;
    Order order;
    std::unordered_map<DTLSPeerKey, Order::iterator, DTLSPeerKeyHash> byPeer;
    std::unordered_map<DTLSPeerKey, SessionPtr, DTLSPeerKeyHash> successors;
    // Unfinished, oldest first, with the order they were added in across shards; pruned of
    // finished and unlisted ones whenever it is read.
    mutable std::list<std::pair<std::uint64_t, std::weak_ptr<TqelDTLS_Connection>>> pending;
    // The sizes of order and pending, written under lock, read without it: a limit that is
    // not reached costs no walk through every shard.
    std::atomic<std::size_t> listedCount{0};
    mutable std::atomic<std::size_t> pendingCount{0};

    // Caller holds lock. Lists the session last in order.
    void List(SessionPtr session);
    // Caller holds lock. Notes an unfinished session in pending, with its order across shards,
    // and forgets the finished ones there.
    void NotePending(const SessionPtr& session, std::uint64_t order);

    // Caller holds lock. Unlists the session at `at` into `dropped`.
    void Unlist(Order::iterator at, std::vector<SessionPtr>& dropped);
    // Caller holds lock. Forgets finished sessions in pending.
    void PrunePending() const;
    // Caller holds lock. Whether the session is its peer's listed one or its successor.
    bool Holds(const TqelDTLS_Connection* session) const;
    // Caller holds lock. Drops the unfinished session (listed or successor).
    void DropPending(const SessionPtr& session, std::vector<SessionPtr>& dropped);
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(const DTLSPeerKey& key) const;
  // Caller holds the shard's lock: the session goes into its pending list.
  void NotePending(Shard& shard, const SessionPtr& session);
  // Sums of the shards' counts, read without their locks.
  std::size_t ListedCount() const;
  std::size_t PendingEntries() const;

  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> pendingOrder_{0};
};

}  // namespace qel
