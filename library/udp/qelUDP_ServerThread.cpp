/*
 * Carries out one start, stop or restart of a server on a thread of its own. The static functions
 * create the thread object and let go of it; RunCycle then works between entering and leaving the
 * shared gate. A restart launches a stop thread if the server is active, waits, and launches a
 * start thread.
 */
#include "qelUDP_ServerThread.h"
#include "qelUDP_ServerPrivate.h"

#include "qelUDP_Server.h"
#include "qelUDP_ServerEndpoint.h"
#include "qelUDP_ServerLock.h"

namespace qel {

TUDPServerThread::TUDPServerThread(Method aMethod, TqelUDPServer_Base* aServer)
    : TqelIdThread(/*createSuspended=*/false, /*loop=*/false, "UDPServerThread"),
      FServer(aServer),
      FMethod(aMethod),
      shared_(aServer ? aServer->d_->shared_ : nullptr) {
  SetFreeOnTerminate(true);
  WorkerThread::Start();
}

TUDPServerThread::~TUDPServerThread() { TerminateAndWait(); }

void TUDPServerThread::Start(TqelUDPServer_Base* aServer) {
  (void)std::make_unique<TUDPServerThread>(Method::Start, aServer).release();  // frees itself
}

void TUDPServerThread::Stop(TqelUDPServer_Base* aServer) {
  (void)std::make_unique<TUDPServerThread>(Method::Stop, aServer).release();
}

void TUDPServerThread::ReStart(TqelUDPServer_Base* aServer) {
  (void)std::make_unique<TUDPServerThread>(Method::ReStart, aServer).release();
}

void TUDPServerThread::RunCycle() {
  TqelIdThread::RunCycle();
  // Without a server shared_ is null too, so FServer has to be tested first.
  if (FServer == nullptr || !shared_->Enter()) return;
  const std::shared_ptr<TqelUDPServerShared> shared = shared_;
  try {
    switch (FMethod) {
      case Method::Start:
      case Method::Stop:
        shared->Acquire();
        try {
          FServer->SetActive(FMethod == Method::Start);
        } catch (...) {
        }
        // Reached even when SetActive throws, because the inner catch swallows the exception;
        // otherwise the lock would stay taken.
        shared->Release();
        break;
      case Method::ReStart:
        // Does not take the lock itself: the stop and start threads do. A closed gate means the
        // component is being destroyed.
        if (FServer->Active()) Stop(FServer);
        // The wait also ends when the gate closes, hence the second test before starting.
        shared->WaitClosedOr([this] { return !FServer->Active(); });
        if (!shared->Closed()) Start(FServer);
        break;
    }
  } catch (...) {
  }
  shared->Leave();
}

}  // namespace qel
