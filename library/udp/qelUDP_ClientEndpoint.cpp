#include "qelUDP_ClientEndpoint.h"

#include <algorithm>

namespace qel {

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
    SocketAddress peer;
    const int n = client_->Endpoint().ReceiveBuffer(buffer_, peer, waitMs);
    // Unless asked for, a zero-length datagram is taken for "nothing arrived", unreported.
    if (n < 0 || (n == 0 && (peer.Length() == 0 || !ReportEmpty.load()))) return;
    std::lock_guard lock(client_->cs_);
    client_->readBuffer_.swap(buffer_);
    client_->readBufferSize_ = n;
    client_->DoRead(peer);
  } catch (...) {
    DoReadException(*CurrentException());
  }
}

// Not marked as executing a handler: a component destroyed on another thread meanwhile must wait
// for this report to return, as it does for a read (its own handler is told apart by the thread).
void TqelUDPReadThread::DoReadException(const Exception& e) {
  try {
    client_->DoReadException(e);
  } catch (...) {
  }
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

void TqelIdUDPClient::DoRead(const SocketAddress& peer) {
  auto handler = OnRead.Get();
  if (!handler) return;
  // Copied into a buffer kept from the last datagram: no allocation per datagram.
  delivered_.assign(readBuffer_.begin(), readBuffer_.begin() + readBufferSize_);
  handler(nullptr, delivered_, peer);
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

}  // namespace qel
