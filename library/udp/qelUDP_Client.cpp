#include "qelUDP_Client.h"
#include "qelUDP_ClientPrivate.h"
#include "qelUDP_ClientEndpoint.h"

#include <algorithm>
#include <climits>

#include "Conversions.h"
#include "MainThreadQueue.h"
#include "qelBase_Helpers.h"
#include "qelDTLS_SessionCache.h"
#include "qelSSL_DTLS.h"

namespace qel {

// ---- component ----

// The read thread starts with the first use after construction (any property, send or
// command): a thread must not call into an object whose construction has not finished.
TqelUDPCLient_Base::TqelUDPCLient_Base() : d_(std::make_unique<Private>()) {
  d_->proxy_.ProxyType = pxySocks5;
  std::lock_guard lock(d_->componentMutex_);
  d_->udpClient_ = std::make_shared<TqelIdUDPClient>();
  d_->udpClient_->Endpoint().SetHost(d_->dtlsHost_);
  d_->udpClient_->Endpoint().SetPort(80);
}

TqelUDPCLient_Base::~TqelUDPCLient_Base() {
  ShutDown();
  {
    std::lock_guard lock(d_->commandsMutex_);
    d_->commands_.reset();
  }
  {
    std::lock_guard lock(d_->componentMutex_);
    d_->socketCurrent_ = false;
    d_->udpSocketReady_ = nullptr;
    d_->udpSocket_.reset();
  }
  // After the read thread: nothing calls into the engine any more.
  std::lock_guard lock(d_->dtlsMutex_);
  d_->FDTLSHandler.reset();
}

void TqelUDPCLient_Base::ShutDown() {
  BeginDestroy();
  ReleaseRetransmissions();  // its timer calls into us: stop it before anything is freed
  d_->alive_->store(false);
  ReleaseHeartBeat();
  std::shared_ptr<TqelIdUDPClient> client;
  {
    std::lock_guard lock(d_->componentMutex_);
    client = std::move(d_->udpClient_);
  }
  if (!client) return;
  client->OnThread = nullptr;
  client->OnWaitTime = nullptr;
  client->OnRead = nullptr;
  client->OnReadException = nullptr;
  client->ReleaseReadThread();
}

void TqelUDPCLient_Base::SetUDPMode(TqelUDPMode value) {
  udpMode_ = value;
  GetUDPClient()->SetUDPMode(value);
}

std::shared_ptr<TqelIdUDPClient> TqelUDPCLient_Base::GetUDPClient() {
  std::lock_guard lock(d_->componentMutex_);
  if (!d_->udpClient_) {
    d_->udpClient_ = std::make_shared<TqelIdUDPClient>();
    d_->udpClient_->SetTransparentProxy(GetProxySocks());
  }
  if (!d_->readingStarted_) {
    d_->readingStarted_ = true;
    d_->udpClient_->OnThread = [this](TObject* sender) { OnClientThread(sender); };
    d_->udpClient_->OnWaitTime = [this] { return OnClientWaitTime(); };
    d_->udpClient_->OnRead = [this](TObject* sender, const TqelBytes& bytes, const SocketAddress& peer) {
      OnClientRead(sender, bytes, peer);
    };
    d_->udpClient_->OnReadException = [this](const Exception& e) { OnClientReadException(e); };
    d_->udpClient_->UDPRead()->SetReadSocket(true);
    d_->udpClient_->SetUDPMode(UDPMode());
  }
  return d_->udpClient_;
}

SocksInfo TqelUDPCLient_Base::GetProxySocks() {
  std::lock_guard lock(d_->optionsMutex_);
  SocksInfo info;
  if (!d_->proxy_.Enabled) return info;
  info.Host = d_->proxy_.Host;
  info.Port = static_cast<std::uint16_t>(d_->proxy_.Port);
  info.Authentication = d_->proxy_.Username.empty() ? TSocksAuthentication::saNoAuthentication
                                                : TSocksAuthentication::saUsernamePassword;
  info.Username = d_->proxy_.Username;
  info.Password = d_->proxy_.Password;
  switch (d_->proxy_.ProxyType) {
    case pxySocks4: info.Version = TSocksVersion::svSocks4; break;
    case pxySocks4A: info.Version = TSocksVersion::svSocks4A; break;
    case pxySocks5: info.Version = TSocksVersion::svSocks5; break;
    case pxyHTTP: break;  // no SOCKS: sends go directly
  }
  return info;
}

std::string TqelUDPCLient_Base::Host() { return GetUDPClient()->Endpoint().Host(); }
void TqelUDPCLient_Base::SetHost(const std::string& value) {
  GetUDPClient()->Endpoint().SetHost(value);
  {
    std::lock_guard lock(d_->optionsMutex_);
    d_->dtlsHost_ = value;
  }
  d_->socketSettingsChanged_ = true;
  d_->dtlsOptionsChanged_ = true;  // the server's name to check
}
int TqelUDPCLient_Base::Port() { return GetUDPClient()->Endpoint().Port(); }
void TqelUDPCLient_Base::SetPort(int value) {
  GetUDPClient()->Endpoint().SetPort(PortNumber(value));
  d_->socketSettingsChanged_ = true;
}
TIdIPVersion TqelUDPCLient_Base::IPVersion() { return GetUDPClient()->Endpoint().IPVersion(); }
void TqelUDPCLient_Base::SetIPVersion(TIdIPVersion value) {
  GetUDPClient()->Endpoint().SetIPVersion(value);
}

int TqelUDPCLient_Base::MulticastHops() { return GetUDPClient()->Endpoint().MulticastHops(); }
void TqelUDPCLient_Base::SetMulticastHops(int value) { GetUDPClient()->Endpoint().SetMulticastHops(value); }
bool TqelUDPCLient_Base::MulticastLoopback() { return GetUDPClient()->Endpoint().MulticastLoopback(); }
void TqelUDPCLient_Base::SetMulticastLoopback(bool value) {
  GetUDPClient()->Endpoint().SetMulticastLoopback(value);
}
std::string TqelUDPCLient_Base::MulticastInterface() { return GetUDPClient()->Endpoint().MulticastInterface(); }
void TqelUDPCLient_Base::SetMulticastInterface(const std::string& value) {
  GetUDPClient()->Endpoint().SetMulticastInterface(value);
}
bool TqelUDPCLient_Base::ReportEmptyDatagrams() { return GetUDPClient()->UDPRead()->ReportEmpty.load(); }
void TqelUDPCLient_Base::SetReportEmptyDatagrams(bool value) { GetUDPClient()->UDPRead()->ReportEmpty = value; }
bool TqelUDPCLient_Base::Broadcast() { return GetUDPClient()->Endpoint().Broadcast(); }
void TqelUDPCLient_Base::SetBroadcast(bool value) { GetUDPClient()->Endpoint().SetBroadcast(value); }

void TqelUDPCLient_Base::SetDTLS(bool value) {
  dtls_ = value;
  d_->socketSettingsChanged_ = true;
}

TqelUDPLogFile TqelUDPCLient_Base::LogFile() const {
  std::lock_guard lock(d_->optionsMutex_);
  TqelUDPLogFile copy;
  copy.Assign(d_->logFile_);
  return copy;
}
void TqelUDPCLient_Base::SetLogFile(const TqelUDPLogFile& value) {
  {
    std::lock_guard lock(d_->optionsMutex_);
    d_->logFile_.Assign(value);
  }
  d_->socketSettingsChanged_ = true;
}
TqelUDPProxy_Options TqelUDPCLient_Base::Proxy() const {
  std::lock_guard lock(d_->optionsMutex_);
  TqelUDPProxy_Options copy;
  copy.Assign(d_->proxy_);
  return copy;
}
void TqelUDPCLient_Base::SetProxy(const TqelUDPProxy_Options& value) {
  PortNumber(value.Port);
  {
    std::lock_guard lock(d_->optionsMutex_);
    d_->proxy_.Assign(value);
  }
  std::lock_guard lock(d_->componentMutex_);
  GetUDPClient()->SetTransparentProxy(GetProxySocks());
}
TqelUDPHeartBeat_Options TqelUDPCLient_Base::HeartBeat() const {
  std::lock_guard lock(d_->optionsMutex_);
  TqelUDPHeartBeat_Options copy;
  copy.Assign(d_->heartBeat_);
  return copy;
}

void TqelUDPCLient_Base::SetHeartBeat(const TqelUDPHeartBeat_Options& value) {
  std::lock_guard lock(d_->optionsMutex_);
  d_->heartBeat_.Assign(value);
}

TqelUDPDTLSClient_Options TqelUDPCLient_Base::DTLSOptions() const {
  std::lock_guard lock(d_->optionsMutex_);
  return d_->dtlsOptions_;
}

void TqelUDPCLient_Base::SetDTLSOptions(const TqelUDPDTLS_Options& value) {
  {
    std::lock_guard lock(d_->optionsMutex_);
    d_->dtlsOptions_.Assign(value);
  }
  // A resumed session skips the certificate check: new options check the server in full.
  d_->dtlsSessions_->Clear();
  d_->dtlsOptionsChanged_ = true;
}

TqelUDPSocketClient* TqelUDPCLient_Base::GetUDPSocket() {
  // Every read and write passes here, most often with nothing changed.
  if (d_->socketCurrent_.load() && !d_->socketSettingsChanged_.load()) return d_->udpSocketReady_.load();
  std::lock_guard lock(d_->componentMutex_);
  d_->socketCurrent_ = false;
  if (!d_->udpSocket_) {
    d_->udpSocket_ = std::make_unique<TqelUDPSocketClient>();
    d_->udpSocket_->SetTransport(trpUDP);
    d_->udpSocket_->OnException = [this](TObject* socket, const Exception& e) {
      OnSocketException(socket, e);
    };
    d_->socketSettingsChanged_ = true;
  }
  // Every read and write passes here: the settings reach the object once per change.
  if (d_->socketSettingsChanged_.exchange(false)) {
    std::shared_ptr<TqelIdUDPClient> client = GetUDPClient();
    d_->udpSocket_->SetClient(client);
    d_->udpSocket_->SetDTLS(DTLS() ? GetDTLSHandler() : nullptr);
    const UdpClientEndpoint& endpoint = client->Endpoint();
    d_->udpSocket_->SetGuid(EncodeBase64(endpoint.Host() + ":" + std::to_string(endpoint.Port()), false));
    d_->udpSocket_->SetLogFile(GetIdLogFile());
  }
  d_->udpSocketReady_ = d_->udpSocket_.get();
  d_->socketCurrent_ = true;
  return d_->udpSocket_.get();
}

TqelIdLogFileBase* TqelUDPCLient_Base::GetIdLogFile() {
  std::lock_guard lock(d_->componentMutex_);
  std::string fileName;
  {
    // Read in place: a copy of the whole option record on every read and write is wasted.
    std::lock_guard optionsLock(d_->optionsMutex_);
    if (!d_->logFile_.Enabled || d_->logFile_.FileName.empty()) return nullptr;
    fileName = d_->logFile_.FileName;
  }
  if (!d_->idLogFile_) d_->idLogFile_ = std::make_unique<TqelIdLogFileClient>();
  d_->idLogFile_->SetFilenameLocked(fileName);
  return d_->idLogFile_.get();
}

// The lock inside GetUDPSocket is released before the write starts. A DTLS write may wait for a
// handshake that the read thread completes, and that thread needs the same lock.
void TqelUDPCLient_Base::WriteData(const std::string& aValue) { GetUDPSocket()->WriteData(aValue); }
void TqelUDPCLient_Base::WriteData(const TqelBytes& aValue) { GetUDPSocket()->WriteData(aValue); }
void TqelUDPCLient_Base::WriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                   const std::string& aValue) {
  GetUDPSocket()->WriteData(aIPAddress, aPort, aValue);
}
void TqelUDPCLient_Base::WriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                   const TqelBytes& aValue) {
  GetUDPSocket()->WriteData(aIPAddress, aPort, aValue);
}

void TqelUDPCLient_Base::OnClientRead(TObject* Sender, const TqelBytes& Bytes, const std::string& PeerIP,
                                      std::uint16_t PeerPort) {
  SocketAddress peer;
  try {
    // An IPv6 literal contains colons; anything else, a host name included, is resolved as IPv4.
    // If that fails, the error is reported and the datagram dropped.
    peer = ResolveAddress(PeerIP, PeerPort, ContainsText(PeerIP, ":") ? Id_IPv6 : Id_IPv4);
  } catch (...) {
    std::unique_ptr<Exception> e = CurrentException();
    DoException(GetUDPSocket(), *e);
    return;
  }
  OnClientRead(Sender, Bytes, peer);
}

void TqelUDPCLient_Base::OnClientRead(TObject*, const TqelBytes& Bytes, const SocketAddress& Peer) {
  if (IsDestroying()) return;
  const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
  try {
    TqelUDPSocketClient* socket = GetUDPSocket();
    // The text the socket object shows; the engine takes the address as it is.
    socket->SetIP(Peer.IP());
    socket->SetPort(Peer.Port());
    socket->LogData(Bytes);
    if (socket->Disconnected()) return;
    d_->readingThread_ = true;
    try {
      if (DTLS()) {
        // Plaintext comes back through OnDTLSHandlerRead; handshake records stop in the engine.
        std::shared_ptr<TqelDTLS_Component> engine = GetDTLSHandler();
        engine->Read(Peer, Bytes);
      } else {
        DoReadBytes(Bytes);
      }
    } catch (...) {
      if (!*alive) return;
      d_->readingThread_ = false;
      throw;
    }
    if (!*alive) return;  // a handler destroyed the component
    d_->readingThread_ = false;
  } catch (...) {
    if (!*alive) return;
    std::unique_ptr<Exception> e = CurrentException();
    DoException(GetUDPSocket(), *e);
  }
}

void TqelUDPCLient_Base::DoReadBytes(const TqelBytes& Bytes) {
  TqelUDPSocketClient* socket = GetUDPSocket();
  // Plain datagrams and decrypted ones both end here. The one socket object is reused, so MsgRead
  // holds the latest payload only.
  socket->MsgRead = Bytes;
  DoNotifyUDPRead(socket);
}

void TqelUDPCLient_Base::OnClientReadException(const Exception& e) {
  if (IsDestroying() || DTLSPathReport(e)) return;
  DropUnreachableSession(e);
  DoException(GetUDPSocket(), e);
}

void TqelUDPCLient_Base::OnClientThread(TObject*) {
  if (UDPMode() == udpmCommands) ProcessCommands();
  RunDTLSTimers();
}

int TqelUDPCLient_Base::OnClientWaitTime() {
  const std::uint64_t due = d_->dtlsDueTick_.load();
  if (due == kNoTimer) return -1;
  const std::uint64_t now = TickCount();
  return due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, INT_MAX));
}

void TqelUDPCLient_Base::OnSocketException(TObject* Socket, const Exception& e) {
  if (DTLSPathReport(e)) return;
  DropUnreachableSession(e);
  DoException(dynamic_cast<TqelUDPSocket*>(Socket), e);
}

void TqelUDPCLient_Base::WakeReadThread() {
  std::shared_ptr<TqelIdUDPClient> client;
  {
    std::lock_guard lock(d_->componentMutex_);
    client = d_->udpClient_;
  }
  if (client) client->WakeReadThread();
}

void TqelUDPCLient_Base::StopReading() {
  if (IsDestroying()) return;
  std::shared_ptr<TqelIdUDPClient> client;
  {
    std::lock_guard lock(d_->componentMutex_);
    client = d_->udpClient_;
  }
  if (!client) return;
  if (UDPMode() == udpmCommands) {
    client->UDPRead()->SetReadSocket(false);
    return;
  }
  TqelUDPReadThread* thread = client->UDPRead();
  if (thread->Terminated()) return;
  thread->Terminate();
  client->WakeReadThread();
  // Not waited for from its own handler, nor by the main thread while it runs a synchronous
  // call the thread waits for (its failure being reported).
  if (!d_->readingThread_ && !thread->IsOwnThread() && !MainThread::IsServingSynchronizeFor(thread->ThreadId()))
    thread->WaitFor();
}

}  // namespace qel
