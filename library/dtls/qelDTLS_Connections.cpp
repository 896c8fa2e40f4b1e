/*
 * Keeps DTLS sessions in shards chosen by peer key, where a list ordered by use owns the listed
 * sessions and a map of list iterators finds them. Successors sit in a separate map, and
 * unfinished handshakes are also tracked by weak references that do not keep a session alive. A
 * new session enters through Add, or through AddSuccessor and later Promote, which hands over to
 * Add. Use moves a session to the back of its shard's list, so the limit and idle sweeps take
 * victims from the front. Removed sessions are collected in local containers that outlive the lock
 * guard.
 */
#include "qelDTLS_Connections.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "qelBase_Helpers.h"

namespace qel {

namespace {

// A monotonic stamp taken from one clock, so values set in different shards can be compared. It is
// separate from the tick passed to Use, which serves only the idle check.
std::uint64_t UseStamp() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Connections::Shard

void TqelDTLS_Connections::Shard::Unlist(Order::iterator at, std::vector<SessionPtr>& dropped) {
  byPeer.erase((*at)->Key);
  dropped.push_back(std::move(*at));
  order.erase(at);
  listedCount.store(order.size(), std::memory_order_relaxed);
}

// The caller must have unlisted any session with the same key, since emplace leaves an existing
// entry alone and the map would then miss the new node. The key is read back from the list because
// the argument has been moved from.
void TqelDTLS_Connections::Shard::List(SessionPtr session) {
  order.push_back(std::move(session));
  byPeer.emplace(order.back()->Key, std::prev(order.end()));
  listedCount.store(order.size(), std::memory_order_relaxed);
}

// Prunes before adding, so a session that is not yet listed keeps its new entry.
void TqelDTLS_Connections::Shard::NotePending(const SessionPtr& session, std::uint64_t at) {
  PrunePending();
  pending.emplace_back(at, session);
  pendingCount.store(pending.size(), std::memory_order_relaxed);
}

// Compares pointers, not just keys, so a replaced session does not pass for the one that now has
// its peer's place.
bool TqelDTLS_Connections::Shard::Holds(const TqelDTLS_Connection* session) const {
  const auto it = byPeer.find(session->Key);
  if (it != byPeer.end() && it->second->get() == session) return true;
  const auto next = successors.find(session->Key);
  return next != successors.end() && next->second.get() == session;
}

void TqelDTLS_Connections::Shard::PrunePending() const {
  std::erase_if(pending, [this](const auto& entry) {
    const SessionPtr session = entry.second.lock();
    return !session || session->Connected() || !Holds(session.get());
  });
  pendingCount.store(pending.size(), std::memory_order_relaxed);
}

// Does nothing to the maps if the session has meanwhile lost its place, so dropped grows only by
// what was really removed here.
void TqelDTLS_Connections::Shard::DropPending(const SessionPtr& session, std::vector<SessionPtr>& dropped) {
  if (const auto next = successors.find(session->Key); next != successors.end() && next->second == session) {
    dropped.push_back(std::move(next->second));
    successors.erase(next);
  } else if (const auto it = byPeer.find(session->Key); it != byPeer.end() && *it->second == session) {
    Unlist(it->second, dropped);
  }
  std::erase_if(pending, [&](const auto& entry) { return entry.second.lock() == session; });
  pendingCount.store(pending.size(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Connections

TqelDTLS_Connections::~TqelDTLS_Connections() { Clear(); }

TqelDTLS_Connections::Shard& TqelDTLS_Connections::ShardOf(const DTLSPeerKey& key) const {
  // The high bits: the maps inside a shard use the low ones.
  const std::size_t hash = DTLSPeerKeyHash{}(key);
  // The remainder by 16 keeps four bits: bits 0-3 of the hash XORed with bits 29-32 and 47-50.
  return shards_[(hash ^ (hash >> 29) ^ (hash >> 47)) % kShards];
}

void TqelDTLS_Connections::NotePending(Shard& shard, const SessionPtr& session) {
  // One counter serves all shards, which lets Pending and DropOldestPending merge their lists by
  // age.
  shard.NotePending(session, pendingOrder_.fetch_add(1));
}

std::size_t TqelDTLS_Connections::ListedCount() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) count += shard.listedCount.load(std::memory_order_relaxed);
  return count;
}

std::size_t TqelDTLS_Connections::PendingEntries() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) count += shard.pendingCount.load(std::memory_order_relaxed);
  return count;
}

// Counts listed sessions only; successors are left out.
int TqelDTLS_Connections::Count() const {
  std::size_t count = 0;
  for (const Shard& shard : shards_) {
    std::lock_guard guard(shard.lock);
    count += shard.byPeer.size();
  }
  return static_cast<int>(count);
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Find(const std::string& aIPAddress,
                                                            std::uint16_t aPort) const {
  return Find(DTLSPeerKey::From(aIPAddress, aPort));
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Find(const DTLSPeerKey& key) const {
  const Shard& shard = ShardOf(key);
  std::lock_guard guard(shard.lock);
  const auto it = shard.byPeer.find(key);
  return it == shard.byPeer.end() ? nullptr : *it->second;
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Use(const DTLSPeerKey& key, std::uint64_t aTick) {
  Shard& shard = ShardOf(key);
  std::lock_guard guard(shard.lock);
  const auto it = shard.byPeer.find(key);
  if (it == shard.byPeer.end()) return nullptr;
  // Splicing relinks the node without invalidating its iterator, so the byPeer entry stays right.
  // Stamping under the same lock keeps the front of the list the shard's least recently used
  // session.
  shard.order.splice(shard.order.end(), shard.order, it->second);
  (*it->second)->Touch(aTick);
  (*it->second)->MarkUsed(UseStamp());
  return *it->second;
}

void TqelDTLS_Connections::Add(SessionPtr connection) {
  std::vector<SessionPtr> dropped;  // freed after the lock is released
  Shard& shard = ShardOf(connection->Key);
  std::lock_guard guard(shard.lock);
  const auto it = shard.byPeer.find(connection->Key);
  if (it != shard.byPeer.end()) shard.Unlist(it->second, dropped);
  // When called from Promote the successor is the connection itself, so only its slot is cleared
  // and it is not put into dropped.
  if (const auto next = shard.successors.find(connection->Key); next != shard.successors.end()) {
    if (next->second != connection) dropped.push_back(std::move(next->second));
    shard.successors.erase(next);
  }
  // Must follow the removals above: pruning then forgets the entries of displaced sessions, and
  // the earlier entry of a promoted one, so it is not noted twice. It must also precede List,
  // which takes the pointer away.
  if (!connection->Connected()) NotePending(shard, connection);
  connection->MarkUsed(UseStamp());
  shard.List(std::move(connection));
}

void TqelDTLS_Connections::AddSuccessor(SessionPtr connection) {
  // Declared before the guard, so the replaced successor is released after the unlock.
  SessionPtr dropped;
  Shard& shard = ShardOf(connection->Key);
  std::lock_guard guard(shard.lock);
  SessionPtr& slot = shard.successors[connection->Key];
  dropped = std::exchange(slot, connection);
  if (!connection->Connected()) NotePending(shard, connection);
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Successor(const DTLSPeerKey& key) const {
  const Shard& shard = ShardOf(key);
  std::lock_guard guard(shard.lock);
  const auto it = shard.successors.find(key);
  return it == shard.successors.end() ? nullptr : it->second;
}

// The inner scope ends before Add because Add locks the same non-recursive mutex; the local
// reference keeps the session alive in between.
bool TqelDTLS_Connections::Promote(const TqelDTLS_Connection* successor) {
  SessionPtr promoted;
  {
    Shard& shard = ShardOf(successor->Key);
    std::lock_guard guard(shard.lock);
    const auto it = shard.successors.find(successor->Key);
    if (it == shard.successors.end() || it->second.get() != successor) return false;
    promoted = it->second;
  }
  Add(std::move(promoted));
  return true;
}

// A match of `only` with the successor returns early and leaves the listed session working.
// Pending entries stay behind until the next prune, so pendingCount may run high meanwhile.
bool TqelDTLS_Connections::Remove(const DTLSPeerKey& key, const TqelDTLS_Connection* only) {
  std::vector<SessionPtr> dropped;
  Shard& shard = ShardOf(key);
  std::lock_guard guard(shard.lock);
  if (const auto next = shard.successors.find(key);
      next != shard.successors.end() && (only == nullptr || next->second.get() == only)) {
    dropped.push_back(std::move(next->second));
    shard.successors.erase(next);
    if (only != nullptr) return true;
  }
  const auto it = shard.byPeer.find(key);
  if (it == shard.byPeer.end() || (only != nullptr && it->second->get() != only)) return !dropped.empty();
  shard.Unlist(it->second, dropped);
  return true;
}

void TqelDTLS_Connections::Clear() {
  for (Shard& shard : shards_) {
    // Both locals precede the guard, so the swapped-out sessions are destroyed once this shard is
    // unlocked.
    Order dropped;
    std::unordered_map<DTLSPeerKey, SessionPtr, DTLSPeerKeyHash> successors;
    std::lock_guard guard(shard.lock);
    shard.byPeer.clear();
    shard.pending.clear();
    dropped.swap(shard.order);
    successors.swap(shard.successors);
    shard.listedCount = 0;
    shard.pendingCount = 0;
  }
}

std::size_t TqelDTLS_Connections::DropOldestPending(std::size_t keep) {
  struct Candidate {
    std::uint64_t order;
    Shard* shard;
    SessionPtr session;
    bool verified;
  };
  // Counts are at least what a walk would find: below the limit there is nothing to drop.
  if (PendingEntries() <= keep) return 0;
  std::vector<Candidate> candidates;
  for (Shard& shard : shards_) {
    std::lock_guard guard(shard.lock);
    shard.PrunePending();
    for (const auto& [order, weak] : shard.pending)
      if (SessionPtr session = weak.lock()) candidates.push_back({order, &shard, session, session->CookieVerified()});
  }
  if (candidates.size() <= keep) return 0;
  // The oldest first. A flood from forged addresses never returns cookies: a peer that did goes
  // only when nothing else is left.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // The flag was copied while collecting, so the ordering stays consistent during the sort even
    // if a cookie is verified meanwhile. With keep 2 and orders 1 to 5, of which 1 and 2 are
    // verified, the sequence is 3, 4, 5, 1, 2 and the first three go.
    return a.verified != b.verified ? !a.verified : a.order < b.order;
  });
  const std::size_t excess = candidates.size() - keep;
  std::vector<SessionPtr> dropped;
  for (std::size_t i = 0; i < excess; ++i) {
    std::lock_guard guard(candidates[i].shard->lock);
    candidates[i].shard->DropPending(candidates[i].session, dropped);
  }
  return dropped.size();
}

// Removes one session per round, then counts again: with 5 listed and keep 3, two rounds run and 2
// is returned. Successors are neither counted nor dropped.
std::size_t TqelDTLS_Connections::DropLeastRecentlyUsed(std::size_t keep) {
  std::vector<SessionPtr> dropped;
  for (;;) {
    if (ListedCount() <= keep) return dropped.size();
    std::size_t count = 0;
    Shard* oldest = nullptr;
    std::uint64_t oldestUse = 0;
    for (Shard& shard : shards_) {
      std::lock_guard guard(shard.lock);
      count += shard.order.size();
      if (shard.order.empty()) continue;
      const std::uint64_t used = shard.order.front()->LastUse();
      if (oldest == nullptr || used < oldestUse) {
        oldest = &shard;
        oldestUse = used;
      }
    }
    if (count <= keep || oldest == nullptr) return dropped.size();
    std::lock_guard guard(oldest->lock);
    // The shard was unlocked after the walk, so its list may have been emptied since.
    if (!oldest->order.empty()) oldest->Unlist(oldest->order.begin(), dropped);
  }
}

int TqelDTLS_Connections::DropIdle(std::uint64_t aTick, std::uint64_t idleMs) {
  std::vector<SessionPtr> dropped;
  int next = -1;
  for (Shard& shard : shards_) {
    std::lock_guard guard(shard.lock);
    while (!shard.order.empty()) {
      const std::uint64_t idle = TickDiff(shard.order.front()->LastActivity(), aTick);
      if (idle < idleMs) {
        // With idleMs 30000 and a front session idle for 12000, the wait is 18000. The smallest
        // wait over the shards is returned, capped to fit an int. Later sessions in this shard
        // were used more recently, so the walk stops here.
        const int wait = static_cast<int>(std::min<std::uint64_t>(idleMs - idle, INT32_MAX));
        next = next < 0 ? wait : std::min(next, wait);
        break;
      }
      shard.Unlist(shard.order.begin(), dropped);
    }
  }
  return next;
}

std::size_t TqelDTLS_Connections::PendingCount() const {
  return Pending().size();
}

std::vector<TqelDTLS_Connections::SessionPtr> TqelDTLS_Connections::Pending() const {
  std::vector<std::pair<std::uint64_t, SessionPtr>> pending;
  for (const Shard& shard : shards_) {
    std::lock_guard guard(shard.lock);
    shard.PrunePending();
    // The lock cannot yield null here: entries that survive pruning are still owned by the shard,
    // whose lock is held.
    for (const auto& [order, weak] : shard.pending) pending.emplace_back(order, weak.lock());
  }
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SessionPtr> sessions;
  sessions.reserve(pending.size());
  for (auto& entry : pending) sessions.push_back(std::move(entry.second));
  return sessions;
}

}  // namespace qel
