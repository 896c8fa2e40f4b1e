/*
 * Ties one datagram's socket object to the server that made it, so that replies and session
 * clearing go through that server. The sender is held twice: as address text and port in the base
 * class, and as a binary address with its own text under peerMutex_. Replies and ClearDTLS use the
 * binary form only while both agree, and otherwise go by text. Without a server, writes stop after
 * the base class call.
 */
#include "qelUDP_ServerSocket.h"

#include "Conversions.h"
#include "qelBase_Helpers.h"
#include "qelUDP_Server.h"
#include "qelUDP_ServerEndpoint.h"

namespace qel {

// Leaves peer_ and peerIP_ alone; until SetPeerAddress fills them, replies go by address text.
void TqelUDPSocketServer::SetPeerData(TqelUDPServer_Base* aServer, const std::string& aPeerIP,
                                      int aPeerPort, const std::string& aLocalIP, int aLocalPort,
                                      TwsIPVersion aIPVersion) {
  server_ = aServer;
  SetAddress(aPeerIP, aPeerPort, aLocalIP, aLocalPort, aIPVersion);
}

std::string TqelUDPSocketServer::DeferredGuid() const {
  std::lock_guard lock(peerMutex_);
  return EncodeBase64(peerIP_ + ":" + std::to_string(peer_.Port()), false);
}

void TqelUDPSocketServer::SetPeerAddress(const SocketAddress& aPeer, const std::string& aPeerIP) {
  std::lock_guard lock(peerMutex_);
  peer_ = aPeer;
  peerIP_ = aPeerIP;
}

bool TqelUDPSocketServer::PeerAddress(SocketAddress& aPeer, std::string& aPeerIP) const {
  std::lock_guard lock(peerMutex_);
  // A zero length means no address is stored; the outputs stay untouched, so callers must test the
  // result first.
  if (peer_.Length() == 0) return false;
  aPeer = peer_;
  aPeerIP = peerIP_;
  return true;
}

bool TqelUDPSocketServer::ClearDTLS() {
  TqelUDPServer_Base* server = Server();
  if (server == nullptr) return false;
  const std::string ip = IP();
  const auto port = static_cast<std::uint16_t>(Port());
  SocketAddress peer;
  std::string peerIP;
  if (PeerAddress(peer, peerIP) && peerIP == ip && peer.Port() == port) return server->ClearDTLSSession(peer);
  return server->ClearDTLSSession(ip, port);
}

void TqelUDPSocketServer::Assign(const TqelUDPSocket* aSource) {
  TqelUDPSocket_Indy::Assign(aSource);
  if (const auto* source = dynamic_cast<const TqelUDPSocketServer*>(aSource)) {
    server_ = source->Server();
    SocketAddress peer;
    std::string peerIP;
    // Copied through locals, so the two objects' peer locks are never held together.
    if (source->PeerAddress(peer, peerIP)) SetPeerAddress(peer, peerIP);
  }
}

void TqelUDPSocketServer::DoWriteData(const std::string& aValue) {
  TqelUDPSocket_Indy::DoWriteData(aValue);
  // The byte overload does the sending, so the base class sees both the text and the bytes.
  DoWriteData(StringToUSASCIIBytes(aValue));
}

void TqelUDPSocketServer::DoWriteData(const TqelBytes& aValue) {
  TqelUDPSocket_Indy::DoWriteData(aValue);
  TqelUDPServer_Base* server = Server();
  if (server == nullptr) return;
  std::string ip;
  int storedPort = 0;
  if (Socket.load() == nullptr) {
    StoredAddress(ip, storedPort);  // what IP() and Port() return without a handle, in one step
  } else {
    ip = IP();
    storedPort = Port();
  }
  const auto port = static_cast<std::uint16_t>(storedPort);
  // The sender's address as received, unless a handler pointed the object elsewhere.
  SocketAddress peer;
  std::string peerIP;
  // If a handler changes port 4000 to 5000, the ports differ and the reply goes to 5000 by text,
  // without the held replies.
  if (PeerAddress(peer, peerIP) && peerIP == ip && peer.Port() == port)
    server->WriteToPeer(peer, aValue, replies_.load());
  else
    server->WriteData(ip, port, aValue);
}

void TqelUDPSocketServer::DoWriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                      const std::string& aValue) {
  TqelUDPSocket_Indy::DoWriteData(aIPAddress, aPort, aValue);
  if (TqelUDPServer_Base* server = Server()) server->WriteData(aIPAddress, aPort, StringToUTF8Bytes(aValue));
}

void TqelUDPSocketServer::DoWriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                      const TqelBytes& aValue) {
  TqelUDPSocket_Indy::DoWriteData(aIPAddress, aPort, aValue);
  // An explicit destination bypasses both the stored peer and replies_.
  if (TqelUDPServer_Base* server = Server()) server->WriteData(aIPAddress, aPort, aValue);
}

}  // namespace qel
