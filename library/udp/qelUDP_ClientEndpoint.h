#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Event.h"
#include "SocketHandle.h"
#include "SocksInfo.h"
#include "UdpClientEndpoint.h"
#include "Velmora_Classes_SyncObjs.h"
#include "qelBase_Classes.h"
#include "qelExport.h"
#include "qelUDP_ClientCommands.h"

namespace qel {

class TqelIdUDPClient;

// Each cycle runs the endpoint's OnThread, then waits for a datagram (or, while ReadSocket is
// false, for a wake-up only) for as long as OnWaitTime allows. It sleeps until one of them, a
// wake-up (TqelIdUDPClient::WakeReadThread) or termination; there is no periodic poll.
//
// Threads: RunCycle runs on the thread itself; SetReadSocket, UDPMode and Terminate come from any
// thread. It owns a reference to its endpoint, so the endpoint outlives a component destroyed from
// inside one of its handlers, and its receive buffer. Its destructor joins it: it is never freed
// on itself, the endpoint disposes of it (ReleaseReadThread) and lets it end on its own instead.
class QEL_EXPORT TqelUDPReadThread : public TqelIdThread {
 public:
  explicit TqelUDPReadThread(std::shared_ptr<TqelIdUDPClient> aClient);
  ~TqelUDPReadThread() override;

  // Any thread; a change wakes the thread.
  bool ReadSocket() const { return readSocket_.load(); }
  void SetReadSocket(bool value);
  std::atomic<TqelUDPMode> UDPMode{udpmDefault};
  // Reports a zero-length datagram too (otherwise it is dropped like "nothing arrived").
  std::atomic<bool> ReportEmpty{false};
  bool Executed() const { return executed_.load(); }

 protected:
  void RunCycle() override;
  virtual void DoReadException(const Exception& e);

 private:
  // Keeps the endpoint alive while the thread runs, even after its component is gone.
  std::shared_ptr<TqelIdUDPClient> client_;
  std::atomic<bool> executed_{false};
  std::atomic<bool> readSocket_{false};
  TqelBytes buffer_;  // receives into; this thread only
};

// The client endpoint: the platform socket plus the read thread, a lock and the read buffer.
// Its events run on the read thread.
//
// Shared between the component and the read thread. Any thread sends, wakes, changes the proxy or
// the mode; DoRead runs under cs_ on the read thread. It owns the platform endpoint and the read
// thread. The receive wait holds no lock, so EnterCS never waits for a datagram, and
// ReleaseReadThread never joins the thread it is called on.
class QEL_EXPORT TqelIdUDPClient : public SocketHandle, public std::enable_shared_from_this<TqelIdUDPClient> {
 public:
  using ReadEvent = void(TObject* Sender, const TqelBytes& Bytes, const SocketAddress& Peer);
  ~TqelIdUDPClient() override;

  // Run on the read thread at the start of every cycle.
  Event<void(TObject* Sender)> OnThread;
  // Asked on the read thread after OnThread: milliseconds until the owner needs the read thread
  // again (its next OnThread), -1 for no limit. Without a handler the thread waits for a
  // datagram or a wake-up only.
  Event<int()> OnWaitTime;
  Event<ReadEvent> OnRead;
  Event<void(const Exception& E)> OnReadException;

  UdpClientEndpoint& Endpoint() { return endpoint_; }
  // Any thread: makes the read thread start a new cycle at once (OnThread, then a new wait), for
  // an owner whose OnWaitTime answer has changed. A wake while it runs a cycle is kept.
  void WakeReadThread() { endpoint_.Wake(); }
  // Creates the read thread on first access.
  TqelUDPReadThread* UDPRead();
  TqelUDPMode UDPMode() const { return udpMode_.load(); }
  void SetUDPMode(TqelUDPMode value) {
    udpMode_ = value;
    WakeReadThread();
  }
  // Ends the read thread: waits for it, or, when that is impossible (called on the thread
  // itself), lets it end on its own after the current cycle.
  void ReleaseReadThread();

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }
  virtual void DoEnterCS() { cs_.Acquire(); }
  virtual void DoLeaveCS() { cs_.Release(); }

  // The proxy the endpoint sends through (svNoSocks: none); the endpoint opens its association.
  SocksInfo TransparentProxy() const;
  void SetTransparentProxy(const SocksInfo& value);

  virtual void DoThread();
  virtual int DoWaitTime();
  virtual void DoReadException(const Exception& e);

  // SocketHandle: the endpoint's own socket (allocated on first use).
  std::string PeerIP() const override { return {}; }
  std::uint16_t PeerPort() const override { return 0; }
  std::string LocalIP() const override;
  std::uint16_t LocalPort() const override;
  TIdIPVersion IPVersion() const override;
  void CloseSocket() override;

 protected:
  virtual void DoRead(const SocketAddress& peer);

 private:
  friend class TqelUDPReadThread;
  UdpClientEndpoint endpoint_;
  TqelCriticalSection cs_;
  std::mutex threadMutex_;  // guards readThread_
  std::unique_ptr<TqelUDPReadThread> readThread_;
  std::atomic<TqelUDPMode> udpMode_{udpmDefault};
  TqelBytes readBuffer_;  // the datagram DoRead reports; under cs_
  int readBufferSize_ = 0;
  TqelBytes delivered_;  // the bytes OnRead is given; under cs_
};

}  // namespace qel
