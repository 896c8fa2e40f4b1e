// The thread that starts, stops or restarts a server without blocking its caller.
//
// Threads: made by Start/Stop/ReStart on any thread; runs once on its own thread and frees
// itself. It enters the server only through the server's gate, so a server being destroyed
// either waits for it or is never touched by it; it holds the shared lock object, never the
// server, past its run.
#pragma once

#include <memory>

#include "qelBase_Classes.h"
#include "qelExport.h"

namespace qel {

class TqelUDPServer_Base;

/// What the component shares with its start/stop threads (qelUDP_ServerLock.h).
struct TqelUDPServerShared;

/// Runs one "start", "stop" or "restart" of a server on a thread of its own, then frees itself.
/// It does nothing once its server is being destroyed; the server waits for one already inside.
class QEL_EXPORT TUDPServerThread : public TqelIdThread {
 public:
  /// What the thread does to its server.
  enum class Method { Start, Stop, ReStart };

  /// A thread that runs aMethod on aServer once; it starts at once and frees itself.
  TUDPServerThread(Method aMethod, TqelUDPServer_Base* aServer);
  ~TUDPServerThread() override;

  using WorkerThread::Start;
  using WorkerThread::Stop;
  /// Starts aServer on a thread of its own.
  static void Start(TqelUDPServer_Base* aServer);
  /// Stops aServer on a thread of its own.
  static void Stop(TqelUDPServer_Base* aServer);
  /// Restarts aServer on a thread of its own.
  static void ReStart(TqelUDPServer_Base* aServer);

 protected:
  void RunCycle() override;

 private:
  TqelUDPServer_Base* const FServer;  ///< not owned; used only while inside the gate
  const Method FMethod;
  const std::shared_ptr<TqelUDPServerShared> shared_;
};

}  // namespace qel
