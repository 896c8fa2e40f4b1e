// The client component's private state: kept out of the installed header, so a field can be
// added or changed without changing the size of the class that programs derive from. Members
// are destroyed in the reverse of this order, after the component's destructor has stopped the
// read thread and the timers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qelDTLS_SessionCache.h"
#include "qelUDP_Client.h"
#include "qelUDP_ClientEndpoint.h"

namespace qel {

struct TqelUDPCLient_Base::Private {
  TqelUDPRetransmissionClient_Options retransmissionOptions_;  ///< guarded by optionsMutex_
  std::mutex retransmissionsMutex_;  ///< guards retransmissions_
  std::unique_ptr<TqelUDPRetransmissions> retransmissions_;
  /// Serialises GetUDPClient/GetUDPSocket between the read thread and callers.
  std::recursive_mutex componentMutex_;
  std::shared_ptr<TqelIdUDPClient> udpClient_;
  bool readingStarted_ = false;  ///< guarded by componentMutex_
  std::unique_ptr<TqelUDPSocketClient> udpSocket_;
  /// Set by every change the socket object, the endpoint's proxy or the engine must take on;
  /// cleared by whoever passes it on.
  std::atomic<bool> socketSettingsChanged_{true};
  std::atomic<bool> dtlsOptionsChanged_{true};
  /// udpSocket_ exists and took the last change: GetUDPSocket returns it without the lock. Clear
  /// while the settings are passed on, so no caller sees them half done.
  std::atomic<bool> socketCurrent_{false};
  std::atomic<TqelUDPSocketClient*> udpSocketReady_{nullptr};  ///< udpSocket_.get() for that path
  std::unique_ptr<TqelIdLogFileClient> idLogFile_;  ///< guarded by componentMutex_
  mutable std::mutex optionsMutex_;  ///< guards the option records
  TqelUDPProxy_Options proxy_;
  TqelUDPLogFile logFile_;
  TqelUDPHeartBeat_Options heartBeat_;
  std::mutex heartBeatMutex_;  ///< guards heartBeatTimer_
  std::unique_ptr<TqelTimer> heartBeatTimer_;
  TqelUDPDTLSClient_Options dtlsOptions_;
  /// Host as set (guarded by optionsMutex_), for the engine's name check: GetDTLSHandler runs
  /// under componentMutex_ and must not take it again in the other order to ask the endpoint.
  std::string dtlsHost_ = "127.0.0.1";
  /// Callers take their own reference for each use, so ClearDTLS cannot free it under them.
  std::mutex dtlsMutex_;  ///< guards FDTLSHandler
  std::shared_ptr<TqelDTLS_Component> FDTLSHandler;
  /// The last session with each server: outlives the engine, so a new one resumes it.
  const std::shared_ptr<TqelDTLS_SessionCache> dtlsSessions_ = std::make_shared<TqelDTLS_SessionCache>();
  std::mutex commandsMutex_;  ///< guards creation of commands_
  std::unique_ptr<TqelQueueCommands> commands_;
  std::atomic<bool> readingThread_{false};
  /// When the engine's timers are due next (tick count; kNoTimer: none), and whether the engine
  /// armed a timer since they last ran.
  std::atomic<std::uint64_t> dtlsDueTick_{TqelUDPCLient_Base::kNoTimer};
  std::atomic<bool> dtlsTimersChanged_{false};
  /// Cleared by the destructor; the read thread checks its own copy after each callback, since
  /// a handler may destroy the component under it.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace qel
