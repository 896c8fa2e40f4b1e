#include "qelDTLS_Connections.h"

#include <algorithm>
#include <iterator>

#include "qelBase_Helpers.h"

namespace qel {

// ---------------------------------------------------------------------------------------------
// TqelDTLS_Connections

TqelDTLS_Connections::~TqelDTLS_Connections() { Clear(); }

int TqelDTLS_Connections::Count() const {
  std::lock_guard guard(lock_);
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
  order_.splice(order_.end(), order_, it->second);
  (*it->second)->Touch(aTick);
  return *it->second;
}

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
  if (!connection->Connected()) pending_.push_back(connection);
  order_.push_back(connection);
  byPeer_.emplace(connection->Key, std::prev(order_.end()));
}

bool TqelDTLS_Connections::Remove(const DTLSPeerKey& key, const TqelDTLS_Connection* only) {
  std::vector<SessionPtr> dropped;
  std::lock_guard guard(lock_);
  const auto it = byPeer_.find(key);
  if (it == byPeer_.end() || (only != nullptr && it->second->get() != only)) return false;
  Unlist(it->second, dropped);
  return true;
}

void TqelDTLS_Connections::Clear() {
  Order dropped;
  std::lock_guard guard(lock_);
  byPeer_.clear();
  pending_.clear();
  dropped.swap(order_);
}

void TqelDTLS_Connections::PrunePending() const {
  std::erase_if(pending_, [this](const std::weak_ptr<TqelDTLS_Connection>& weak) {
    const SessionPtr session = weak.lock();
    if (!session || session->Connected()) return true;
    const auto it = byPeer_.find(session->Key);
    return it == byPeer_.end() || it->second->get() != session.get();
  });
}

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
      Unlist(byPeer_.at(session->Key), dropped);
      it = pending_.erase(it);
      --pending;
    }
  }
  return dropped.size();
}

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
    if (idle < idleMs) return static_cast<int>(std::min<std::uint64_t>(idleMs - idle, INT32_MAX));
    Unlist(order_.begin(), dropped);
  }
  return -1;
}

std::size_t TqelDTLS_Connections::PendingCount() const {
  return Pending().size();
}

std::vector<TqelDTLS_Connections::SessionPtr> TqelDTLS_Connections::Pending() const {
  std::vector<SessionPtr> pending;
  std::lock_guard guard(lock_);
  PrunePending();
  for (const auto& weak : pending_) pending.push_back(weak.lock());
  return pending;
}

}  // namespace qel
