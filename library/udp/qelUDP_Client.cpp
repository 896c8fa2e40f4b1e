#include "qelUDP_Client.h"

#include <algorithm>
#include <climits>

#include "MainThreadQueue.h"
#include "qelBase_Classes.h"
#include "qelBase_Helpers.h"
#include "qelSSL_DTLS.h"

namespace qel {

// ---- commands ----

void TqelQueueCommands::AddCommand(TqelUDPCommands aCommand) {
  auto item = std::make_unique<TqelQueueCommand>();
  item->SetID(NewGuid());
  item->Command = aCommand;
  AddItem(item.release());
}

void TqelQueueCommands::AddBytes(const TqelBytes& aBytes) {
  auto item = std::make_unique<TqelQueueCommand>();
  item->SetID(NewGuid());
  item->Command = tcmWriteBytes;
  item->Bytes = aBytes;
  AddItem(item.release());
}

// ---- read thread ----

TqelUDPReadThread::TqelUDPReadThread(std::shared_ptr<TqelIdUDPClient> aClient)
    : TqelIdThread(/*createSuspended=*/false, /*loop=*/true, ""), client_(std::move(aClient)) {
  Start();
}

TqelUDPReadThread::~TqelUDPReadThread() {
  // Terminated first, so the wait the wake ends is the last one.
  Terminate();
  client_->WakeReadThread();
  TerminateAndWait();
}

void TqelUDPReadThread::SetReadSocket(bool value) {
  if (readSocket_.exchange(value) != value) client_->WakeReadThread();
}

void TqelUDPReadThread::RunCycle() {
  TqelIdThread::RunCycle();
  executed_ = true;
  try {
    if (!Terminated()) client_->DoThread();
    if (Terminated()) return;
    const int waitMs = client_->DoWaitTime();
    if (!ReadSocket()) {
      client_->Endpoint().WaitForWake(waitMs);
      return;
    }
    // The wait holds no lock: EnterCS must not wait for a datagram.
    buffer_.resize(static_cast<std::size_t>(std::max(client_->Endpoint().BufferSize(), 0)));
    std::string peerIP;
    std::uint16_t peerPort = 0;
    const int n = client_->Endpoint().ReceiveBuffer(buffer_, peerIP, peerPort, waitMs);
    // A zero-length datagram looks like "nothing arrived" and is not reported.
    if (n <= 0) return;
    std::lock_guard lock(client_->cs_);
    client_->readBuffer_.swap(buffer_);
    client_->readBufferSize_ = n;
    client_->DoRead(peerIP, peerPort);
  } catch (...) {
    DoReadException(*CurrentException());
  }
}

void TqelUDPReadThread::DoReadException(const Exception& e) {
  SetIsExecuting(true);
  try {
    client_->DoReadException(e);
  } catch (...) {
  }
  SetIsExecuting(false);
}

// ---- endpoint ----

TqelIdUDPClient::~TqelIdUDPClient() = default;

TqelUDPReadThread* TqelIdUDPClient::UDPRead() {
  std::lock_guard lock(threadMutex_);
  if (!readThread_) {
    readThread_ = std::make_unique<TqelUDPReadThread>(shared_from_this());
    readThread_->UDPMode = UDPMode();
  }
  return readThread_.get();
}

void TqelIdUDPClient::ReleaseReadThread() {
  const std::shared_ptr<TqelIdUDPClient> self = shared_from_this();  // for the wake below
  std::unique_ptr<TqelUDPReadThread> thread;
  {
    std::lock_guard lock(threadMutex_);
    thread = std::move(readThread_);
  }
  // The thread holds this endpoint; DisposeThread either waits for it or lets it free itself
  // (and with it, possibly, this endpoint) when its current cycle is over. In that case it may
  // already be back in a wait: the wake ends it.
  DisposeThread(thread);
  WakeReadThread();
}

SocksInfo TqelIdUDPClient::TransparentProxy() const { return endpoint_.TransparentProxy(); }

void TqelIdUDPClient::SetTransparentProxy(const SocksInfo& value) {
  endpoint_.SetTransparentProxy(value);
}

void TqelIdUDPClient::DoThread() {
  if (auto handler = OnThread.Get()) handler(nullptr);
}

int TqelIdUDPClient::DoWaitTime() {
  auto handler = OnWaitTime.Get();
  return handler ? handler() : -1;
}

void TqelIdUDPClient::DoRead(const std::string& peerIP, std::uint16_t peerPort) {
  auto handler = OnRead.Get();
  if (!handler) return;
  const TqelBytes bytes(readBuffer_.begin(), readBuffer_.begin() + readBufferSize_);
  handler(nullptr, bytes, peerIP, peerPort);
}

void TqelIdUDPClient::DoReadException(const Exception& e) {
  if (auto handler = OnReadException.Get()) handler(e);
}

std::string TqelIdUDPClient::LocalIP() const {
  return const_cast<UdpClientEndpoint&>(endpoint_).LocalIP();
}
std::uint16_t TqelIdUDPClient::LocalPort() const {
  return const_cast<UdpClientEndpoint&>(endpoint_).LocalPort();
}
TIdIPVersion TqelIdUDPClient::IPVersion() const {
  return const_cast<UdpClientEndpoint&>(endpoint_).SocketIPVersion();
}
void TqelIdUDPClient::CloseSocket() { endpoint_.Close(); }

// ---- socket object ----

void TqelUDPSocketClient::SetClient(std::shared_ptr<TqelIdUDPClient> aClient) {
  {
    std::lock_guard lock(clientMutex_);
    client_ = aClient;
  }
  if (aClient) aClient->Endpoint().Binding();
  Socket = aClient.get();
}

std::shared_ptr<TqelIdUDPClient> TqelUDPSocketClient::Client() const {
  std::lock_guard lock(clientMutex_);
  return client_;
}

void TqelUDPSocketClient::SetDTLS(std::shared_ptr<TqelDTLS_Component> aDTLS) {
  std::lock_guard lock(clientMutex_);
  dtls_ = std::move(aDTLS);
}

std::shared_ptr<TqelDTLS_Component> TqelUDPSocketClient::DTLSLink() const {
  std::lock_guard lock(clientMutex_);
  return dtls_;
}

bool TqelUDPSocketClient::ClearDTLS() {
  std::shared_ptr<TqelDTLS_Component> engine = DTLSLink();
  return engine ? engine->DeleteConnection(IP(), static_cast<std::uint16_t>(Port())) : false;
}

void TqelUDPSocketClient::Assign(const TqelUDPSocket* aSource) {
  TqelUDPSocket_Indy::Assign(aSource);
  if (auto* source = dynamic_cast<const TqelUDPSocketClient*>(aSource)) {
    std::shared_ptr<TqelIdUDPClient> client = source->Client();
    std::shared_ptr<TqelDTLS_Component> engine = source->DTLSLink();
    std::lock_guard lock(clientMutex_);
    client_ = std::move(client);
    dtls_ = std::move(engine);
  }
}

// With an engine link the write goes through DTLS and its errors reach the caller; otherwise
// the plain path of the base class, which reports them through OnException.
void TqelUDPSocketClient::WriteData(const std::string& aIPAddress, std::uint16_t aPort,
                                    const std::string& aValue) {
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
  std::string peer = aHost;
  if (std::shared_ptr<TqelIdUDPClient> client = Client()) {
    const TIdIPVersion version = ContainsText(aHost, ":") ? Id_IPv6 : client->Endpoint().IPVersion();
    peer = ResolveAddress(aHost, aPort, version).IP();
  }
  engine.Write(peer, aPort, aValue);
}

template <class Send>
void TqelUDPSocketClient::SendGuarded(Send&& send) {
  std::shared_ptr<TqelIdUDPClient> client = Client();
  if (!client) return;
  DoEnterCS();
  try {
    send(*client);
  } catch (...) {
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

// ---- component ----

// The read thread starts with the first use after construction (any property, send or
// command): a thread must not call into an object whose construction has not finished.
TqelUDPCLient_Base::TqelUDPCLient_Base() {
  proxy_.ProxyType = pxySocks5;
  std::lock_guard lock(componentMutex_);
  udpClient_ = std::make_shared<TqelIdUDPClient>();
  udpClient_->Endpoint().SetHost("127.0.0.1");
  udpClient_->Endpoint().SetPort(80);
}

TqelUDPCLient_Base::~TqelUDPCLient_Base() {
  ShutDown();
  {
    std::lock_guard lock(commandsMutex_);
    commands_.reset();
  }
  {
    std::lock_guard lock(componentMutex_);
    udpSocket_.reset();
  }
  // After the read thread: nothing calls into the engine any more.
  std::lock_guard lock(dtlsMutex_);
  FDTLSHandler.reset();
}

void TqelUDPCLient_Base::ShutDown() {
  BeginDestroy();
  ReleaseRetransmissions();  // its timer calls into us: stop it before anything is freed
  alive_->store(false);
  ReleaseHeartBeat();
  std::shared_ptr<TqelIdUDPClient> client;
  {
    std::lock_guard lock(componentMutex_);
    client = std::move(udpClient_);
  }
  if (!client) return;
  client->OnThread = nullptr;
  client->OnWaitTime = nullptr;
  client->OnRead = nullptr;
  client->OnReadException = nullptr;
  client->ReleaseReadThread();
}

std::shared_ptr<TqelIdUDPClient> TqelUDPCLient_Base::GetUDPClient() {
  std::lock_guard lock(componentMutex_);
  if (!udpClient_) {
    udpClient_ = std::make_shared<TqelIdUDPClient>();
    udpClient_->SetTransparentProxy(GetProxySocks());
  }
  if (!readingStarted_) {
    readingStarted_ = true;
    udpClient_->OnThread = [this](TObject* sender) { OnClientThread(sender); };
    udpClient_->OnWaitTime = [this] { return OnClientWaitTime(); };
    udpClient_->OnRead = [this](TObject* sender, const TqelBytes& bytes, const std::string& ip,
                                std::uint16_t port) { OnClientRead(sender, bytes, ip, port); };
    udpClient_->OnReadException = [this](const Exception& e) { OnClientReadException(e); };
    udpClient_->UDPRead()->SetReadSocket(true);
    udpClient_->SetUDPMode(UDPMode());
  }
  return udpClient_;
}

SocksInfo TqelUDPCLient_Base::GetProxySocks() {
  std::lock_guard lock(optionsMutex_);
  SocksInfo info;
  if (!proxy_.Enabled) return info;
  info.Host = proxy_.Host;
  info.Port = static_cast<std::uint16_t>(proxy_.Port);
  info.Authentication = proxy_.Username.empty() ? TSocksAuthentication::saNoAuthentication
                                                : TSocksAuthentication::saUsernamePassword;
  info.Username = proxy_.Username;
  info.Password = proxy_.Password;
  switch (proxy_.ProxyType) {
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
  socketSettingsChanged_ = true;
}
int TqelUDPCLient_Base::Port() { return GetUDPClient()->Endpoint().Port(); }
void TqelUDPCLient_Base::SetPort(int value) {
  GetUDPClient()->Endpoint().SetPort(static_cast<std::uint16_t>(value & 0xFFFF));
  socketSettingsChanged_ = true;
}
TIdIPVersion TqelUDPCLient_Base::IPVersion() { return GetUDPClient()->Endpoint().IPVersion(); }
void TqelUDPCLient_Base::SetIPVersion(TIdIPVersion value) {
  GetUDPClient()->Endpoint().SetIPVersion(value);
}

void TqelUDPCLient_Base::SetDTLS(bool value) {
  dtls_ = value;
  socketSettingsChanged_ = true;
}

TqelUDPLogFile TqelUDPCLient_Base::LogFile() const {
  std::lock_guard lock(optionsMutex_);
  TqelUDPLogFile copy;
  copy.Assign(logFile_);
  return copy;
}
void TqelUDPCLient_Base::SetLogFile(const TqelUDPLogFile& value) {
  {
    std::lock_guard lock(optionsMutex_);
    logFile_.Assign(value);
  }
  socketSettingsChanged_ = true;
}
TqelUDPProxy_Options TqelUDPCLient_Base::Proxy() const {
  std::lock_guard lock(optionsMutex_);
  TqelUDPProxy_Options copy;
  copy.Assign(proxy_);
  return copy;
}
void TqelUDPCLient_Base::SetProxy(const TqelUDPProxy_Options& value) {
  {
    std::lock_guard lock(optionsMutex_);
    proxy_.Assign(value);
  }
  std::lock_guard lock(componentMutex_);
  GetUDPClient()->SetTransparentProxy(GetProxySocks());
}
TqelUDPHeartBeat_Options TqelUDPCLient_Base::HeartBeat() const {
  std::lock_guard lock(optionsMutex_);
  TqelUDPHeartBeat_Options copy;
  copy.Assign(heartBeat_);
  return copy;
}

void TqelUDPCLient_Base::SetHeartBeat(const TqelUDPHeartBeat_Options& value) {
  std::lock_guard lock(optionsMutex_);
  heartBeat_.Assign(value);
}

// ---- heartbeat ----

void TqelUDPCLient_Base::OnHeartBeatTimer(TObject*) {}

void TqelUDPCLient_Base::OnHeartBeatTimerException(TObject*, const Exception&) {}

void TqelUDPCLient_Base::StartHeartBeat() {
  const TqelUDPHeartBeat_Options options = HeartBeat();
  if (!options.Enabled) return;
  std::lock_guard lock(heartBeatMutex_);
  if (IsDestroying()) return;  // its timer is being released
  if (!heartBeatTimer_) {
    heartBeatTimer_ = std::make_unique<TqelTimer>();
    heartBeatTimer_->DebugName = "HeartBeat";
    heartBeatTimer_->SetNotifyEvents(NotifyEvents());
    // Destruction waits for a tick in progress unless the tick itself destroys the component.
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    heartBeatTimer_->SetOnTimer([this, alive](TObject* sender) {
      if (*alive) OnHeartBeatTimer(sender);
    });
    heartBeatTimer_->SetOnException([this, alive](TObject* sender, const Exception& e) {
      if (*alive) OnHeartBeatTimerException(sender, e);
    });
  }
  const std::int64_t ms = static_cast<std::int64_t>(options.Interval) * 1000;
  heartBeatTimer_->SetInterval(static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, INT32_MIN, INT32_MAX)));
  if (heartBeatTimer_->Interval() > 0 && !heartBeatTimer_->Enabled()) heartBeatTimer_->SetEnabled(true);
}

void TqelUDPCLient_Base::StopHeartBeat() {
  std::lock_guard lock(heartBeatMutex_);
  if (heartBeatTimer_) heartBeatTimer_->SetEnabled(false);
}

void TqelUDPCLient_Base::ReleaseHeartBeat() {
  std::unique_ptr<TqelTimer> timer;
  {
    std::lock_guard lock(heartBeatMutex_);
    timer = std::move(heartBeatTimer_);
  }
  if (!timer) return;
  // Called from inside a tick (its own thread, or the main thread running a queued tick), the
  // timer frees itself after the tick; otherwise wait for a tick in progress to return.
  const bool insideTick = timer->IsOwnThread() ||
                          (timer->NotifyEvents() != neNoSync && MainThread::IsMainThread() && timer->IsExecuting());
  if (insideTick)
    DisposeThread(timer);
  else
    timer.reset();
}

TqelUDPDTLSClient_Options TqelUDPCLient_Base::DTLSOptions() const {
  std::lock_guard lock(optionsMutex_);
  return dtlsOptions_;
}

void TqelUDPCLient_Base::SetDTLSOptions(const TqelUDPDTLS_Options& value) {
  {
    std::lock_guard lock(optionsMutex_);
    dtlsOptions_.Assign(value);
  }
  dtlsOptionsChanged_ = true;
}

std::shared_ptr<TqelDTLS_Component> TqelUDPCLient_Base::GetDTLSHandler() {
  std::lock_guard lock(dtlsMutex_);
  if (!FDTLSHandler) {
    FDTLSHandler = NewDTLSHandler(alive_);
    // A writer's ClientHello arms a timer: the read thread must recompute its wait.
    const std::shared_ptr<std::atomic<bool>> alive = alive_;
    FDTLSHandler->OnTimersChanged = [this, alive] {
      if (!*alive) return;
      dtlsTimersChanged_ = true;
      WakeReadThread();
    };
    dtlsOptionsChanged_ = true;
  }
  // Once per change, not per datagram; applied under the lock so an older copy cannot land last.
  if (dtlsOptionsChanged_.exchange(false)) {
    const TqelUDPDTLSClient_Options options = DTLSOptions();
    FDTLSHandler->SetDTLSOptions(DTLSEngineOptions(options, dtlsmClient));
    FDTLSHandler->SetConnectTimeout(options.ConnectTimeout);
    FDTLSHandler->SetAutoHandshakeTimeout(options.AutoHandshakeTimeout);
  }
  return FDTLSHandler;
}

void TqelUDPCLient_Base::ClearDTLS() {
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(dtlsMutex_);
    engine = std::move(FDTLSHandler);
  }
  {
    std::lock_guard lock(componentMutex_);
    if (udpSocket_) udpSocket_->SetDTLS(nullptr);
  }
  socketSettingsChanged_ = true;  // the next DTLS use links a new engine
  // A thread still inside the engine keeps it alive until it leaves.
  engine.reset();
}

void TqelUDPCLient_Base::OnDTLSHandlerRead(TObject*, const std::string&, std::uint16_t,
                                           const TqelBytes& aBytes, const void*) {
  // The socket object already carries the sender's address.
  DoReadBytes(aBytes);
}

void TqelUDPCLient_Base::OnDTLSHandlerWrite(TObject*, const std::string& aIPAddress,
                                            std::uint16_t aPort, const TqelBytes& aBytes, const void*) {
  // Records leave unlogged; a send error goes to OnUDPException, not back into the engine.
  GetUDPSocket()->DoWriteData(aIPAddress, aPort, aBytes);
}

TqelUDPSocketClient* TqelUDPCLient_Base::GetUDPSocket() {
  std::lock_guard lock(componentMutex_);
  if (!udpSocket_) {
    udpSocket_ = std::make_unique<TqelUDPSocketClient>();
    udpSocket_->SetTransport(trpUDP);
    udpSocket_->OnException = [this](TObject* socket, const Exception& e) {
      OnSocketException(socket, e);
    };
    socketSettingsChanged_ = true;
  }
  // Every read and write passes here: the settings reach the object once per change.
  if (socketSettingsChanged_.exchange(false)) {
    std::shared_ptr<TqelIdUDPClient> client = GetUDPClient();
    udpSocket_->SetClient(client);
    udpSocket_->SetDTLS(DTLS() ? GetDTLSHandler() : nullptr);
    const UdpClientEndpoint& endpoint = client->Endpoint();
    udpSocket_->SetGuid(EncodeBase64(endpoint.Host() + ":" + std::to_string(endpoint.Port()), false));
    udpSocket_->SetLogFile(GetIdLogFile());
  }
  return udpSocket_.get();
}

TqelIdLogFileBase* TqelUDPCLient_Base::GetIdLogFile() {
  std::lock_guard lock(componentMutex_);
  std::string fileName;
  {
    // Read in place: a copy of the whole option record on every read and write is wasted.
    std::lock_guard optionsLock(optionsMutex_);
    if (!logFile_.Enabled || logFile_.FileName.empty()) return nullptr;
    fileName = logFile_.FileName;
  }
  if (!idLogFile_) idLogFile_ = std::make_unique<TqelIdLogFileClient>();
  idLogFile_->SetFilenameLocked(fileName);
  return idLogFile_.get();
}

// ---- retransmission ----

TqelUDPRetransmissionClient_Options TqelUDPCLient_Base::RetransmissionOptions() const {
  std::lock_guard lock(optionsMutex_);
  TqelUDPRetransmissionClient_Options copy;
  copy.Assign(retransmissionOptions_);
  return copy;
}

void TqelUDPCLient_Base::SetRetransmissionOptions(const TqelUDPRetransmissionClient_Options& value) {
  std::lock_guard lock(optionsMutex_);
  retransmissionOptions_.Assign(value);
}

TqelUDPRetransmissions* TqelUDPCLient_Base::Retransmissions() {
  std::lock_guard lock(retransmissionsMutex_);
  return retransmissions_.get();
}

void TqelUDPCLient_Base::SetRetransmissions(std::unique_ptr<TqelUDPRetransmissions> value) {
  if (value) {
    value->OnRetry = [this](TObject* sender, const TqelBytes& bytes, const std::string& ip,
                            std::uint16_t port) { OnRetransmissionRetryEvent(sender, bytes, ip, port); };
    value->OnTimeout = [this](TObject* sender, const TqelBytes& bytes, const std::string& ip,
                              std::uint16_t port) { OnRetransmissionTimeoutEvent(sender, bytes, ip, port); };
    value->OnException = [this](TObject* sender, const Exception& e) {
      OnRetransmissionExceptionEvent(sender, e);
    };
  }
  {
    std::lock_guard lock(retransmissionsMutex_);
    std::swap(value, retransmissions_);
  }
  // The old scheduler is stopped outside the lock: its last scan may still call into us.
  value.reset();
}

void TqelUDPCLient_Base::ReleaseRetransmissions() { SetRetransmissions(nullptr); }

void TqelUDPCLient_Base::OnRetransmissionRetryEvent(TObject*, const TqelBytes& Bytes,
                                                    const std::string& aIPAddress, std::uint16_t aPort) {
  if (IsDestroying()) return;
  TqelUDPSocketClient* socket = GetUDPSocket();
  if (aIPAddress.empty())
    socket->WriteData(Bytes);
  else
    socket->WriteData(aIPAddress, aPort, Bytes);
}

void TqelUDPCLient_Base::OnRetransmissionTimeoutEvent(TObject*, const TqelBytes& aBytes,
                                                      const std::string& aIPAddress, std::uint16_t aPort) {
  if (IsDestroying()) return;
  if (auto handler = OnRetransmissionTimeout.Get()) handler(this, aBytes, aIPAddress, aPort);
}

void TqelUDPCLient_Base::OnRetransmissionExceptionEvent(TObject*, const Exception& E) {
  if (IsDestroying()) return;
  DoException(GetUDPSocket(), E);
}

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

void TqelUDPCLient_Base::OnClientRead(TObject*, const TqelBytes& Bytes, const std::string& PeerIP,
                                      std::uint16_t PeerPort) {
  if (IsDestroying()) return;
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  try {
    TqelUDPSocketClient* socket = GetUDPSocket();
    socket->SetIP(PeerIP);
    socket->SetPort(PeerPort);
    socket->LogData(Bytes);
    if (socket->Disconnected()) return;
    readingThread_ = true;
    try {
      if (DTLS()) {
        // Plaintext comes back through OnDTLSHandlerRead; handshake records stop in the engine.
        std::shared_ptr<TqelDTLS_Component> engine = GetDTLSHandler();
        engine->Read(PeerIP, PeerPort, Bytes);
      } else {
        DoReadBytes(Bytes);
      }
    } catch (...) {
      if (!*alive) return;
      readingThread_ = false;
      throw;
    }
    if (!*alive) return;  // a handler destroyed the component
    readingThread_ = false;
  } catch (...) {
    if (!*alive) return;
    std::unique_ptr<Exception> e = CurrentException();
    DoException(GetUDPSocket(), *e);
  }
}

void TqelUDPCLient_Base::DoReadBytes(const TqelBytes& Bytes) {
  TqelUDPSocketClient* socket = GetUDPSocket();
  socket->MsgRead = Bytes;
  DoNotifyUDPRead(socket);
}

void TqelUDPCLient_Base::OnClientReadException(const Exception& e) {
  if (IsDestroying()) return;
  DropUnreachableSession(e);
  DoException(GetUDPSocket(), e);
}

void TqelUDPCLient_Base::DropUnreachableSession(const Exception& e) {
  const auto* unreachable = dynamic_cast<const EIdPeerSocketError*>(&e);
  if (unreachable == nullptr) return;
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(dtlsMutex_);
    engine = FDTLSHandler;
  }
  // The peer's state is gone (a restarted or stopped server): the next write handshakes anew.
  if (engine) engine->DeleteConnection(unreachable->PeerIP(), unreachable->PeerPort());
}

void TqelUDPCLient_Base::OnClientThread(TObject*) {
  if (UDPMode() == udpmCommands) ProcessCommands();
  RunDTLSTimers();
}

void TqelUDPCLient_Base::RunDTLSTimers() {
  // Most cycles are for a datagram: the engine's timers run only when due or armed anew.
  if (!dtlsTimersChanged_.exchange(false) && TickCount() < dtlsDueTick_.load()) return;
  std::shared_ptr<TqelDTLS_Component> engine;
  {
    std::lock_guard lock(dtlsMutex_);
    engine = FDTLSHandler;
  }
  int next = -1;
  if (engine) {
    try {
      next = engine->HandleTimeouts();
    } catch (...) {
      next = 100;  // a resend that could not leave was reported; try again shortly
    }
  }
  dtlsDueTick_ = next < 0 ? kNoTimer : TickCount() + static_cast<std::uint64_t>(next);
}

int TqelUDPCLient_Base::OnClientWaitTime() {
  const std::uint64_t due = dtlsDueTick_.load();
  if (due == kNoTimer) return -1;
  const std::uint64_t now = TickCount();
  return due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, INT_MAX));
}

void TqelUDPCLient_Base::OnSocketException(TObject* Socket, const Exception& e) {
  DropUnreachableSession(e);
  DoException(dynamic_cast<TqelUDPSocket*>(Socket), e);
}

TqelQueueCommands& TqelUDPCLient_Base::GetCommands() {
  std::lock_guard lock(commandsMutex_);
  if (!commands_) commands_ = std::make_unique<TqelQueueCommands>();
  return *commands_;
}

void TqelUDPCLient_Base::AddCommand(TqelUDPCommands aCommand) {
  GetCommands().AddCommand(aCommand);
  GetUDPClient()->WakeReadThread();
}
void TqelUDPCLient_Base::AddBytes(const TqelBytes& aBytes) {
  GetCommands().AddBytes(aBytes);
  GetUDPClient()->WakeReadThread();
}

void TqelUDPCLient_Base::WakeReadThread() {
  std::shared_ptr<TqelIdUDPClient> client;
  {
    std::lock_guard lock(componentMutex_);
    client = udpClient_;
  }
  if (client) client->WakeReadThread();
}

void TqelUDPCLient_Base::ProcessCommands() {
  TqelQueueCommands* commands;
  {
    std::lock_guard lock(commandsMutex_);
    commands = commands_.get();
  }
  if (commands == nullptr) return;
  const std::shared_ptr<std::atomic<bool>> alive = alive_;
  for (;;) {
    // Take the head out under the lock, so AddCommand may run meanwhile.
    std::unique_ptr<TqelQueueCommand> item;
    {
      auto& list = commands->LockList();
      if (!list.empty()) {
        item.reset(static_cast<TqelQueueCommand*>(list.front()));
        list.erase(list.begin());
      }
      commands->UnlockList();
    }
    if (!item) return;
    if (item->Command != tcmWriteBytes) continue;
    try {
      GetUDPClient()->Endpoint().SendBuffer(item->Bytes);
      DoCommand(tcmWriteBytes);
    } catch (...) {
      if (!*alive) return;
      std::unique_ptr<Exception> e = CurrentException();
      TqelUDPSocketClient* socket;
      {
        std::lock_guard lock(componentMutex_);
        socket = udpSocket_.get();
      }
      DoException(socket, *e);
    }
    if (!*alive) return;
  }
}

void TqelUDPCLient_Base::StopReading() {
  if (IsDestroying()) return;
  std::shared_ptr<TqelIdUDPClient> client;
  {
    std::lock_guard lock(componentMutex_);
    client = udpClient_;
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
  if (!readingThread_ && !thread->IsOwnThread()) thread->WaitFor();
}

}  // namespace qel
