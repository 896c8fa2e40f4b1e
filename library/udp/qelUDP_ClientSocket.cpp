/*
 * Sends a UDP client's datagrams, through the DTLS engine when one is linked and over the plain
 * path otherwise. A linked WriteData resolves the destination with PeerFor and hands the bytes to
 * the engine. The DoWriteData overrides and SendRecord reach the endpoint through SendGuarded,
 * which holds the object's lock and reports a failed send instead of throwing it. clientMutex_ and
 * resolvedMutex_ are never held during a name lookup, a send or an engine write.
 */
#include "qelUDP_ClientSocket.h"

#include "Multicast.h"
#include "qelBase_Helpers.h"
#include "qelSSL_DTLS.h"
#include "qelUDP_ClientEndpoint.h"

namespace qel {

// ---- socket object ----

void TqelUDPSocketClient::SetClient(std::shared_ptr<TqelIdUDPClient> aClient) {
  {
    std::lock_guard lock(clientMutex_);
    // Copied, not moved: aClient is used again below, after the mutex is free.
    client_ = aClient;
  }
  if (aClient) aClient->Endpoint().Binding();
  // get() passes no ownership; client_ is the reference that keeps the endpoint alive.
  Socket = aClient.get();
}

std::shared_ptr<TqelIdUDPClient> TqelUDPSocketClient::Client() const {
  std::lock_guard lock(clientMutex_);
  return client_;
}

void TqelUDPSocketClient::SetDTLS(std::shared_ptr<TqelDTLS_Component> aDTLS) {
  std::lock_guard lock(clientMutex_);
  dtls_ = std::move(aDTLS);
  dtlsLinked_ = dtls_ != nullptr;
}

std::shared_ptr<TqelDTLS_Component> TqelUDPSocketClient::DTLSLink() const {
  // The link may be cleared between this test and the lock, so callers must test the returned
  // pointer.
  if (!dtlsLinked_.load()) return nullptr;
  std::lock_guard lock(clientMutex_);
  return dtls_;
}

bool TqelUDPSocketClient::ClearDTLS() {
  std::shared_ptr<TqelDTLS_Component> engine = DTLSLink();
  if (!engine) return false;
  // Cleared means a full handshake next, not a resumed one.
  engine->ForgetResumableSession(IP(), static_cast<std::uint16_t>(Port()));
  return engine->DeleteConnection(IP(), static_cast<std::uint16_t>(Port()));
}

void TqelUDPSocketClient::Assign(const TqelUDPSocket* aSource) {
  TqelUDPSocket_Indy::Assign(aSource);
  if (auto* source = dynamic_cast<const TqelUDPSocketClient*>(aSource)) {
    // Both references are taken through the source's accessors before this object's mutex is
    // locked. So this code never holds two of these mutexes at once: crosswise assignments on two
    // threads cannot deadlock on them, and neither can an object assigned to itself.
    std::shared_ptr<TqelIdUDPClient> client = source->Client();
    std::shared_ptr<TqelDTLS_Component> engine = source->DTLSLink();
    std::lock_guard lock(clientMutex_);
    client_ = std::move(client);
    dtls_ = std::move(engine);
    dtlsLinked_ = dtls_ != nullptr;
  }
}

// With an engine link the write goes through DTLS and its errors reach the caller; otherwise
// the plain path of the base class, which reports them through OnException.
void TqelUDPSocketClient::WriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                    const std::string& aValue) {
  // engine lives until the if statement ends, so a SetDTLS(nullptr) on another thread cannot free
  // it during the write.
  if (std::shared_ptr<TqelDTLS_Component> engine = DTLSLink())
    WriteToPeer(*engine, aIPAddress, aPort, StringToUTF8Bytes(aValue));
  else
    TqelUDPSocket_Indy::WriteData(aIPAddress, aPort, aValue);
}

void TqelUDPSocketClient::WriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                    const TqelBytes& aValue) {
  if (std::shared_ptr<TqelDTLS_Component> engine = DTLSLink())
    WriteToPeer(*engine, aIPAddress, aPort, aValue);
  else
    TqelUDPSocket_Indy::WriteData(aIPAddress, aPort, aValue);
}

void TqelUDPSocketClient::WriteData(const std::string& aValue) {
  if (std::shared_ptr<TqelDTLS_Component> engine = DTLSLink())
    WriteToHost(*engine, StringToUTF8Bytes(aValue));
  else
    TqelUDPSocket_Indy::WriteData(aValue);
}

void TqelUDPSocketClient::WriteData(const TqelBytes& aValue) {
  if (std::shared_ptr<TqelDTLS_Component> engine = DTLSLink())
    WriteToHost(*engine, aValue);
  else
    TqelUDPSocket_Indy::WriteData(aValue);
}

void TqelUDPSocketClient::WriteToHost(TqelDTLS_Component& engine, const TqelBytes& aValue) {
  std::shared_ptr<TqelIdUDPClient> client = Client();
  if (!client) return;
  WriteToPeer(engine, client->Endpoint().Host(), client->Endpoint().Port(), aValue);
}

void TqelUDPSocketClient::WriteToPeer(TqelDTLS_Component& engine, const std::string& aHost,
                                      std::uint16_t aPort, const TqelBytes& aValue) {
  // Sessions belong to the address replies come from: a host name is resolved first, so its
  // replies find the session.
  std::shared_ptr<TqelIdUDPClient> client = Client();
  // Without a client there is no endpoint to give an IP version, so the engine gets the host as
  // text.
  if (!client) {
    RequireSinglePeer(aHost, "DTLS");
    engine.Write(aHost, aPort, aValue);
    return;
  }
  engine.Write(PeerFor(*client, aHost, aPort), aValue);
}

SocketAddress TqelUDPSocketClient::PeerFor(TqelIdUDPClient& client, const std::string& aHost,
                                           std::uint16_t aPort) {
  const TIdIPVersion version = ContainsText(aHost, ":") ? Id_IPv6 : client.Endpoint().IPVersion();
  {
    std::lock_guard lock(resolvedMutex_);
    // Length() is 0 until the first address is stored. There is one entry only: writes to hosts a,
    // b and a again resolve three times, while repeated writes to a resolve once.
    if (resolved_.Length() > 0 && resolvedHost_ == aHost && resolvedPort_ == aPort && resolvedVersion_ == version)
      return resolved_;
  }
  // Resolved outside the lock: a name lookup may take long.
  const SocketAddress address = ResolveAddress(aHost, aPort, version);
  // Checked before the cache is changed, so a refused address leaves the previous entry in place.
  RequireSinglePeer(address, "DTLS");
  std::lock_guard lock(resolvedMutex_);
  resolvedHost_ = aHost;
  resolvedPort_ = aPort;
  resolvedVersion_ = version;
  resolved_ = address;
  return address;
}

void TqelUDPSocketClient::SendRecord(const SocketAddress& aPeer, const TqelBytes& aBytes) {
  SendGuarded([&](TqelIdUDPClient& client) { client.Endpoint().SendBuffer(aPeer, aBytes); });
}

template <class Send>
void TqelUDPSocketClient::SendGuarded(Send&& send) {
  std::shared_ptr<TqelIdUDPClient> client = Client();
  if (!client) return;
  DoEnterCS();
  try {
    send(*client);
  } catch (...) {
    // Released before reporting, so an exception handler that blocks or writes again does not do
    // it under the lock taken for this send.
    DoLeaveCS();
    ReportCurrentException();
    return;
  }
  DoLeaveCS();
}

void TqelUDPSocketClient::DoWriteData(const std::string& aValue) {
  TqelUDPSocket_Indy::DoWriteData(aValue);
  DoWriteData(StringToUTF8Bytes(aValue));
}

void TqelUDPSocketClient::DoWriteData(const TqelBytes& aValue) {
  // Runs before the lock is taken and outside SendGuarded's try: an exception from here goes to
  // the caller and skips the send.
  TqelUDPSocket_Indy::DoWriteData(aValue);
  SendGuarded([&](TqelIdUDPClient& client) { client.Endpoint().SendBuffer(aValue); });
}

void TqelUDPSocketClient::DoWriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                      const std::string& aValue) {
  DoWriteData(aIPAddress, aPort, StringToUTF8Bytes(aValue));
}

void TqelUDPSocketClient::DoWriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                      const TqelBytes& aValue) {
  SendGuarded([&](TqelIdUDPClient& client) {
    if (ContainsText(aIPAddress, ":"))
      client.Endpoint().SendBuffer(aIPAddress, aPort, Id_IPv6, aValue);
    else
      client.Endpoint().SendBuffer(aIPAddress, aPort, aValue);
  });
}

}  // namespace qel
