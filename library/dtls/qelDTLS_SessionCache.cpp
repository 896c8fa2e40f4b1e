#include "qelDTLS_SessionCache.h"

namespace qel {

SslSessionPtr TqelDTLS_SessionCache::Find(const DTLSPeerKey& server) const {
  std::lock_guard guard(mutex_);
  const auto it = sessions_.find(server);
  if (it == sessions_.end() || SSL_SESSION_up_ref(it->second.get()) != 1) return nullptr;
  return SslSessionPtr(it->second.get());
}

void TqelDTLS_SessionCache::Keep(const DTLSPeerKey& server, SslSessionPtr session) {
  if (!session || SSL_SESSION_is_resumable(session.get()) != 1) return;
  // A copy of our own: OpenSSL marks a connection's session as not resumable when the
  // connection is freed without a close_notify, as ours are.
  session.reset(SSL_SESSION_dup(session.get()));
  if (!session) return;
  SslSessionPtr old;  // freed outside the lock
  std::lock_guard guard(mutex_);
  SslSessionPtr& slot = sessions_[server];
  old = std::move(slot);
  slot = std::move(session);
}

void TqelDTLS_SessionCache::Drop(const DTLSPeerKey& server) {
  SslSessionPtr old;
  std::lock_guard guard(mutex_);
  const auto it = sessions_.find(server);
  if (it == sessions_.end()) return;
  old = std::move(it->second);
  sessions_.erase(it);
}

void TqelDTLS_SessionCache::Clear() {
  std::unordered_map<DTLSPeerKey, SslSessionPtr, DTLSPeerKeyHash> old;
  std::lock_guard guard(mutex_);
  old.swap(sessions_);
}

std::size_t TqelDTLS_SessionCache::Count() const {
  std::lock_guard guard(mutex_);
  return sessions_.size();
}

}  // namespace qel
