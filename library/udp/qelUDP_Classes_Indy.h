// The socket object bound to a live socket handle: its local values come from the handle.
#pragma once

#include <atomic>

#include "Event.h"
#include "SocketHandle.h"
#include "qelExport.h"
#include "qelUDP_Classes.h"

namespace qel {

/// A socket object bound to a live socket of an endpoint (Socket); without one it is not Active.
class QEL_EXPORT TqelUDPSocket_Indy : public TqelUDPSocket {
 public:
  ~TqelUDPSocket_Indy() override { Socket = nullptr; }

  /// Not owned; null when the object stands for a peer without a handle.
  std::atomic<SocketHandle*> Socket{nullptr};
  /// Raised before DisconnectPeer closes the socket.
  Event<void(TObject* Sender)> OnBeforeDisconnect;
  /// Raised when data arrived for this object.
  Event<void(TObject* Sender)> OnRead;

  /// True while it is bound to a socket.
  bool Active() const override { return Socket.load() != nullptr; }
  /// The peer's address; empty without a socket.
  std::string IP() const override;
  /// The local address; empty without a socket.
  std::string LocalIP() const override;
  /// The local port; 0 without a socket.
  int LocalPort() const override;
  /// The peer's port; 0 without a socket.
  int Port() const override;
  /// The socket's IP version.
  TwsIPVersion IPVersion() const override;

  /// Raises OnBeforeDisconnect and closes the socket.
  virtual void DisconnectPeer();
  /// Counts bytes sent.
  virtual void IncSendBytes(const TqelBytes& bytes) { AddSendBytes(static_cast<std::int64_t>(bytes.size())); }

  std::unique_ptr<TqelUDPSocket> CreateSame() const override {
    return std::make_unique<TqelUDPSocket_Indy>();
  }

 protected:
  /// Raises OnBeforeDisconnect.
  virtual void DoBeforeDisconnect();
};

}  // namespace qel
