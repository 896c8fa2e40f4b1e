/*
 * Keeps sessions in a list ordered by use and finds them through a hash map from peer key to list
 * position, so lookup, moving to the back and dropping from the front need no search. A second
 * handshake from a known peer waits in successors_ beside the current session until Promote makes
 * it current through Add. Unfinished handshakes are also listed weakly in pending_, and stale
 * entries there are pruned just before the list is read. Methods that drop sessions move them into
 * locals declared ahead of the guard, so destructors, which take the session lock, run after lock_
 * is released.
 */
#include "qelDTLS_Connections.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "qelBase_Helpers.h"

namespace qel {

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Connections

TqelDTLS_Connections::~TqelDTLS_Connections() { Clear(); }

int TqelDTLS_Connections::Count() const {
  std::lock_guard guard(lock_);
  // Successors are not counted.
  return static_cast<int>(byPeer_.size());
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Find(const std::string& aIPAddress,
                                                            std::uint16_t aPort) const {
  return Find(DTLSPeerKey::From(aIPAddress, aPort));
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Find(const DTLSPeerKey& key) const {
  std::lock_guard guard(lock_);
  const auto it = byPeer_.find(key);
  return it == byPeer_.end() ? nullptr : *it->second;
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Use(const DTLSPeerKey& key, std::uint64_t aTick) {
  std::lock_guard guard(lock_);
  const auto it = byPeer_.find(key);
  if (it == byPeer_.end()) return nullptr;
  // Splicing relinks the node without copying it, so the iterator stored in byPeer_ stays valid.
  order_.splice(order_.end(), order_, it->second);
  (*it->second)->Touch(aTick);
  return *it->second;
}

// Caller holds lock_. The map entry goes first, because its key is read through the pointer that
// the next step moves away.
void TqelDTLS_Connections::Unlist(Order::iterator at, std::vector<SessionPtr>& dropped) {
  byPeer_.erase((*at)->Key);
  dropped.push_back(std::move(*at));
  order_.erase(at);
}

void TqelDTLS_Connections::Add(SessionPtr connection) {
  std::vector<SessionPtr> dropped;  // freed after the lock is released
  std::lock_guard guard(lock_);
  const auto it = byPeer_.find(connection->Key);
  if (it != byPeer_.end()) Unlist(it->second, dropped);
  if (const auto next = successors_.find(connection->Key); next != successors_.end()) {
    // On the way from Promote the successor is the session being added, so its slot is emptied
    // without dropping it.
    if (next->second != connection) dropped.push_back(std::move(next->second));
    successors_.erase(next);
  }
  if (!connection->Connected()) pending_.push_back(connection);
  order_.push_back(connection);
  byPeer_.emplace(connection->Key, std::prev(order_.end()));
}

void TqelDTLS_Connections::AddSuccessor(SessionPtr connection) {
  SessionPtr dropped;
  std::lock_guard guard(lock_);
  SessionPtr& slot = successors_[connection->Key];
  // A newer handshake replaces a waiting one; the current session stays listed.
  dropped = std::exchange(slot, connection);
  if (!connection->Connected()) pending_.push_back(std::move(connection));
}

TqelDTLS_Connections::SessionPtr TqelDTLS_Connections::Successor(const DTLSPeerKey& key) const {
  std::lock_guard guard(lock_);
  const auto it = successors_.find(key);
  return it == successors_.end() ? nullptr : it->second;
}

bool TqelDTLS_Connections::Promote(const TqelDTLS_Connection* successor) {
  SessionPtr promoted;
  {
    std::lock_guard guard(lock_);
    const auto it = successors_.find(successor->Key);
    // Another thread may have replaced or removed this successor meanwhile, so the pointer must
    // match, not just the key.
    if (it == successors_.end() || it->second.get() != successor) return false;
    // Copied, not moved: Successor still finds it until Add clears the slot.
    promoted = it->second;
  }
  Add(std::move(promoted));
  return true;
}

// A null only removes both the current session and the successor; otherwise just the one it points
// to goes, so a stale caller cannot remove a newer session of the same peer.
bool TqelDTLS_Connections::Remove(const DTLSPeerKey& key, const TqelDTLS_Connection* only) {
  std::vector<SessionPtr> dropped;
  std::lock_guard guard(lock_);
  if (const auto next = successors_.find(key);
      next != successors_.end() && (only == nullptr || next->second.get() == only)) {
    dropped.push_back(std::move(next->second));
    successors_.erase(next);
    if (only != nullptr) return true;
  }
  const auto it = byPeer_.find(key);
  if (it == byPeer_.end() || (only != nullptr && it->second->get() != only)) return !dropped.empty();
  Unlist(it->second, dropped);
  return true;
}

void TqelDTLS_Connections::Clear() {
  Order dropped;
  std::unordered_map<DTLSPeerKey, SessionPtr, DTLSPeerKeyHash> successors;
  std::lock_guard guard(lock_);
  byPeer_.clear();
  pending_.clear();
  dropped.swap(order_);
  successors.swap(successors_);
}

// Caller holds lock_.
bool TqelDTLS_Connections::Holds(const TqelDTLS_Connection* session) const {
  const auto it = byPeer_.find(session->Key);
  if (it != byPeer_.end() && it->second->get() == session) return true;
  const auto next = successors_.find(session->Key);
  return next != successors_.end() && next->second.get() == session;
}

void TqelDTLS_Connections::PrunePending() const {
  std::erase_if(pending_, [this](const std::weak_ptr<TqelDTLS_Connection>& weak) {
    const SessionPtr session = weak.lock();
    // A session that was dropped but is still referenced elsewhere no longer counts as pending.
    return !session || session->Connected() || !Holds(session.get());
  });
}

// With A to E pending, A and C verified: keep 2 drops B, D and E in the first pass; keep 1 also
// drops A in the second.
std::size_t TqelDTLS_Connections::DropOldestPending(std::size_t keep) {
  std::vector<SessionPtr> dropped;
  std::lock_guard guard(lock_);
  PrunePending();
  std::size_t pending = pending_.size();
  // pending_ is in order of creation, so the first are the oldest. A flood from forged
  // addresses never returns cookies: a peer that did goes only when nothing else is left.
  for (const bool dropVerified : {false, true}) {
    for (auto it = pending_.begin(); pending > keep && it != pending_.end();) {
      const SessionPtr session = it->lock();
      if (session == nullptr || (session->CookieVerified() && !dropVerified)) {
        ++it;
        continue;
      }
      if (const auto next = successors_.find(session->Key);
          next != successors_.end() && next->second == session) {
        dropped.push_back(std::move(next->second));
        successors_.erase(next);
      } else {
        Unlist(byPeer_.at(session->Key), dropped);
      }
      it = pending_.erase(it);
      --pending;
    }
  }
  return dropped.size();
}

// Successors are outside order_, so they neither count towards keep nor get dropped here.
std::size_t TqelDTLS_Connections::DropLeastRecentlyUsed(std::size_t keep) {
  std::vector<SessionPtr> dropped;
  std::lock_guard guard(lock_);
  while (order_.size() > keep) Unlist(order_.begin(), dropped);
  return dropped.size();
}

int TqelDTLS_Connections::DropIdle(std::uint64_t aTick, std::uint64_t idleMs) {
  std::vector<SessionPtr> dropped;
  std::lock_guard guard(lock_);
  while (!order_.empty()) {
    const std::uint64_t idle = TickDiff(order_.front()->LastActivity(), aTick);
    // With idleMs 60000 and a front session idle for 45000, the result is 15000, the wait until it
    // is due. Sessions behind the front are not looked at.
    if (idle < idleMs) return static_cast<int>(std::min<std::uint64_t>(idleMs - idle, INT32_MAX));
    Unlist(order_.begin(), dropped);
  }
  // Nothing is listed, so there is no next wait.
  return -1;
}

std::size_t TqelDTLS_Connections::PendingCount() const {
  return Pending().size();
}

std::vector<TqelDTLS_Connections::SessionPtr> TqelDTLS_Connections::Pending() const {
  std::vector<SessionPtr> pending;
  std::lock_guard guard(lock_);
  PrunePending();
  // Pruning left just sessions the tables still own, and lock_ is held, so lock() cannot return
  // null here.
  for (const auto& weak : pending_) pending.push_back(weak.lock());
  return pending;
}

}  // namespace qel
