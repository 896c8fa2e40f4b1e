// The server component's private state: kept out of the installed header, so a field can be
// added or changed without changing the size of the class that programs derive from. Members
// are destroyed in the reverse of this order, after the component's destructor has stopped its
// start/stop threads, listeners and timers (ShutdownForDestruction).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DeadlineThread.h"
#include "qelUDP_Server.h"
#include "qelUDP_ServerEndpoint.h"
#include "qelUDP_ServerLock.h"

namespace qel {

struct TqelUDPServer_Base::Private {
  const std::shared_ptr<TqelUDPServerShared> shared_ = std::make_shared<TqelUDPServerShared>();
  /// Cleared by the destructor; a listener checks its own copy after user code, which may have
  /// destroyed the component under it.
  const std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> shutDownForDestruction_{false};
  std::mutex endpointMutex_;  ///< guards creation and release of FUDPServer
  std::mutex activationMutex_;  ///< one activation at a time (never held while joining listeners)
  mutable std::mutex optionsMutex_;  ///< guards the option records, FHost and the DTLS engine
  /// DTLS, heartbeat, traffic log and watchdog state; their behaviour comes with those features.
  std::shared_ptr<TqelDTLS_Component> FDTLSHandler;
  /// The session ticket keys: kept across Stop and Start, made anew when their options change.
  std::shared_ptr<TqelDTLS_TicketKeys> ticketKeys_;  ///< under optionsMutex_
  std::mutex dtlsTimerMutex_;  ///< guards dtlsTimer_
  std::unique_ptr<DeadlineThread> dtlsTimer_;
  std::unique_ptr<TqelIdUDPServer> FUDPServer;
  std::atomic<TqelIdUDPServer*> endpoint_{nullptr};  ///< FUDPServer once made, for a lock-free read
  mutable std::mutex watchDogMutex_;  ///< guards the timers, the token and the probe senders
  std::unique_ptr<TqelTimer> FHeartBeatTimer;
  TqelUDPHeartBeat_Options FHeartBeat;  ///< guarded by optionsMutex_
  TqelUDPLogFile FLogFile;
  std::shared_ptr<TqelIdUDPLogFile> FIdLogFile;
  TqelUDPWatchDogServer_Options FWatchDog;
  std::atomic<bool> monitorEnabled_{false};  ///< FWatchDog.Monitor.Enabled, read for every datagram
  std::string FWatchDogMonitorSecret;
  std::atomic<std::uint32_t> FWatchDogMonitorStart{0};
  /// Sockets of the unanswered probes (address the probe went to, local port), oldest first.
  std::vector<std::pair<std::string, std::uint16_t>> probeSenders_;
  std::atomic<std::int32_t> FWatchDogAttempts{0};
  std::unique_ptr<TqelTimer> FWatchDogTimer;
  std::atomic<bool> FWatchDogEnabled{false};
  std::string FHost;
  TqelUDPDTLS_Options FDTLSOptions;
  bool dtlsOptionsChanged_ = true;  ///< guarded by optionsMutex_: the engine lacks FDTLSOptions
  /// Changed (to a value unique in the process) whenever FDTLSHandler or the options change,
  /// under optionsMutex_: what a listener's reference is checked against.
  std::atomic<std::uint64_t> dtlsGeneration_{0};
  std::atomic<bool> logEnabled_{false};  ///< FLogFile enabled with a file name
  std::atomic<bool> FActive{false};
};

}  // namespace qel
