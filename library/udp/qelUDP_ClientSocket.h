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

class TqelIdUDPClient;
class TqelDTLS_Component;
class TqelUDPCLient_Base;

/// The client's socket object: sends through the endpoint. While it is linked to the client's
/// DTLS engine its public writes go through the engine and raise their errors to the caller.
///
/// Threads: callers, the read thread (replies and the engine's records) and the retransmission
/// timer all write through it. It owns neither the endpoint nor the engine: both are shared with
/// the component, which may relink or clear them at any time, so each write takes its own
/// reference under clientMutex_ and sends under the object's lock. It never holds clientMutex_
/// while it sends or calls the engine: the engine's records come back into DoWriteData on the same
/// thread. The component owns the object.
class QEL_EXPORT TqelUDPSocketClient : public TqelUDPSocket_Indy {
 public:
  /// Drops the engine's session for this object's IP and Port; false without an engine link.
  bool ClearDTLS() override;
  /// Copies the peer and the link to the client's endpoint and engine.
  void Assign(const TqelUDPSocket* aSource) override;
  std::unique_ptr<TqelUDPSocket> CreateSame() const override {
    return std::make_unique<TqelUDPSocketClient>();
  }
  /// The client endpoint it writes through.
  void SetClient(std::shared_ptr<TqelIdUDPClient> aClient);
  /// The engine link (FDTLS); null: the plain path.
  void SetDTLS(std::shared_ptr<TqelDTLS_Component> aDTLS);
  /// The DTLS engine it writes through, or null for plain UDP.
  std::shared_ptr<TqelDTLS_Component> DTLSLink() const;

  void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const std::string& aValue) override;
  /// Sends aValue to aIPAddress:aPort (through DTLS when it is on); raises on the DTLS path.
  void WriteData(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aValue) override;
  /// Without an address: to the client's Host:Port.
  void WriteData(const std::string& aValue) override;
  /// Sends aValue to the client's peer (through DTLS when it is on); raises on the DTLS path.
  void WriteData(const TqelBytes& aValue) override;

 protected:
  void DoWriteData(const std::string& aIPAddress, std::uint16_t aPort, const std::string& aValue) override;
  /// The send of WriteData, to the given address.
  void DoWriteData(const std::string& aIPAddress, std::uint16_t aPort, const TqelBytes& aValue) override;
  /// The send of WriteData, text, to the client's peer.
  void DoWriteData(const std::string& aValue) override;
  /// The send of WriteData, bytes, to the client's peer.
  void DoWriteData(const TqelBytes& aValue) override;

 private:
  friend class TqelUDPCLient_Base;  ///< sends the engine's records with DoWriteData
  std::shared_ptr<TqelIdUDPClient> Client() const;
  void WriteToHost(TqelDTLS_Component& engine, const TqelBytes& aValue);
  void WriteToPeer(TqelDTLS_Component& engine, const std::string& aHost, std::uint16_t aPort,
                   const TqelBytes& aValue);
  /// The address a DTLS write to aHost:aPort goes to, resolved on the first write there only.
  SocketAddress PeerFor(TqelIdUDPClient& client, const std::string& aHost, std::uint16_t aPort);
  /// One of the engine's records to its peer, unlogged; a failure goes to OnException.
  void SendRecord(const SocketAddress& aPeer, const TqelBytes& aBytes);
  /// Runs one send under the object's lock; a failure goes to OnException.
  template <class Send>
  void SendGuarded(Send&& send);

  mutable std::mutex clientMutex_;  ///< guards client_ and dtls_
  std::shared_ptr<TqelIdUDPClient> client_;
  std::shared_ptr<TqelDTLS_Component> dtls_;
  std::atomic<bool> dtlsLinked_{false};  ///< dtls_ is set: plain writes skip clientMutex_
  /// The last DTLS destination resolved: its host text, port and version, and its address.
  std::mutex resolvedMutex_;  ///< guards the four below
  std::string resolvedHost_;
  std::uint16_t resolvedPort_ = 0;
  TIdIPVersion resolvedVersion_ = Id_IPv4;
  SocketAddress resolved_;
};

}  // namespace qel
