// The socket object a server hands to OnUDPRead and OnUDPException for one datagram.
//
// Threads: made on the listener thread that received the datagram; in queued modes a copy is
// handed to the main thread. Its writes may run on any thread, go through the server that made
// it (taking the server's lock) and never touch a socket of their own. It does not own the
// server: a handler that keeps the object past the server's life must not write with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "SocketAddress.h"
#include "qelExport.h"
#include "qelUDP_Classes_Indy.h"

namespace qel {

class SendBatch;
class TqelUDPServer_Base;

/// The socket object of one received datagram. It has no handle of its own (Active is false);
/// its writes go through the server that made it.
class QEL_EXPORT TqelUDPSocketServer : public TqelUDPSocket_Indy {
 public:
  /// Binds the object to its server and to the peer and local address of the datagram.
  virtual void SetPeerData(TqelUDPServer_Base* aServer, const std::string& aPeerIP, int aPeerPort,
                           const std::string& aLocalIP, int aLocalPort, TwsIPVersion aIPVersion);
  /// The server that made it; not owned.
  TqelUDPServer_Base* Server() const { return server_.load(); }
  /// The sender's address as received, and its text; a reply to it needs no parsing.
  void SetPeerAddress(const SocketAddress& aPeer, const std::string& aPeerIP);
  /// The sender's address and text, when SetPeerAddress set them; false otherwise.
  bool PeerAddress(SocketAddress& aPeer, std::string& aPeerIP) const;
  /// The held replies of the listener that received the datagram: a reply written while its
  /// handler runs on that listener leaves with them. Not copied by Assign (a queued copy's
  /// handler runs after the listener moved on).
  void SetReplies(SendBatch* aReplies) { replies_ = aReplies; }
  bool ClearDTLS() override;
  /// Copies the peer, the server and the address.
  void Assign(const TqelUDPSocket* aSource) override;
  std::unique_ptr<TqelUDPSocket> CreateSame() const override {
    return std::make_unique<TqelUDPSocketServer>();
  }

 protected:
  /// Base64 of "peer IP:port", for a Guid the server defers.
  std::string DeferredGuid() const override;
  /// To this object's peer through the server's default binding. Text goes as 7-bit US-ASCII,
  /// every other character as "?".
  void DoWriteData(const std::string& aValue) override;
  /// To this object's peer through the server's default binding.
  void DoWriteData(const TqelBytes& aValue) override;
  /// To the given address through the server's default binding; text as UTF-8.
  void DoWriteData(const std::string& aIPAddress, std::uint16_t aPort, const std::string& aValue) override;
  /// To the given address through the server's default binding.
  void DoWriteData(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aValue) override;

 private:
  std::atomic<TqelUDPServer_Base*> server_{nullptr};  ///< FServer: not owned
  mutable std::mutex peerMutex_;  ///< guards peer_ and peerIP_
  SocketAddress peer_;
  std::string peerIP_;
  std::atomic<SendBatch*> replies_{nullptr};
};

}  // namespace qel
