// The socket object bound to a live socket handle: its local values come from the handle.
#pragma once

#include <atomic>

#include "Event.h"
#include "SocketHandle.h"
#include "qelExport.h"
#include "qelUDP_Classes.h"

namespace qel {

class QEL_EXPORT TqelUDPSocket_Indy : public TqelUDPSocket {
 public:
  ~TqelUDPSocket_Indy() override { Socket = nullptr; }

  /// Not owned; null when the object stands for a peer without a handle.
  std::atomic<SocketHandle*> Socket{nullptr};
  Event<void(TObject* Sender)> OnBeforeDisconnect;
  Event<void(TObject* Sender)> OnRead;

  bool Active() const override { return Socket.load() != nullptr; }
  std::string IP() const override;
  std::string LocalIP() const override;
  int LocalPort() const override;
  int Port() const override;
  TwsIPVersion IPVersion() const override;

  virtual void DisconnectPeer();
  virtual void IncSendBytes(const TqelBytes& bytes) { AddSendBytes(static_cast<std::int64_t>(bytes.size())); }

  std::unique_ptr<TqelUDPSocket> CreateSame() const override {
    return std::make_unique<TqelUDPSocket_Indy>();
  }

 protected:
  virtual void DoBeforeDisconnect();
};

}  // namespace qel
