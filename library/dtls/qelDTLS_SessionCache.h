// A DTLS client's last session with each server, kept by the client component outside its
// engine, so a new engine (or a new handshake after a quiet spell) offers it and the server may
// resume it without a certificate or a signature.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include <openssl/ssl.h>

#include "qelDTLS_Connection.h"

namespace qel {

// Threads: any member from any thread.
class TqelDTLS_SessionCache {
 public:
  // A reference of the caller's to the server's session, or null.
  SslSessionPtr Find(const DTLSPeerKey& server) const;
  // Keeps a copy of a session that can be resumed, in place of the server's earlier one.
  void Keep(const DTLSPeerKey& server, SslSessionPtr session);
  void Drop(const DTLSPeerKey& server);
  void Clear();
  std::size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<DTLSPeerKey, SslSessionPtr, DTLSPeerKeyHash> sessions_;
};

}  // namespace qel
