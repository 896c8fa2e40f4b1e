// The relay that carries short texts from any thread to one handler on the main thread.
// Queue and Synchronize may be called from any thread; OnMessage runs on the main thread and is
// set from the main thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Velmora_Classes_SyncObjs.h"

namespace qel {

class TqelSyncMessages : public TqelThreadSafeBase {
 public:
  using TqelSyncOnMessage = std::function<void(TObject* Sender, const std::string& Value)>;

  TqelSyncMessages();
  ~TqelSyncMessages() override;

  // Returns at once; the handler runs on the main thread (at once when called there).
  void Queue(const std::string& aText);
  // Returns after the handler has run on the main thread; re-raises what it raised.
  void Synchronize(const std::string& aText);

  TqelSyncOnMessage OnMessage() const;
  void SetOnMessage(TqelSyncOnMessage handler);

 private:
  std::function<void()> MakeCall(const std::string& aText) const;

  // Shared with the queued calls, so a call that runs after the relay is gone does nothing.
  struct State {
    std::mutex mutex;
    TqelSyncMessages* relay = nullptr;
    TqelSyncOnMessage onMessage;
  };
  std::shared_ptr<State> state_;
};

// The process-wide relay, created on first use.
TqelSyncMessages& SyncMessages();
// Releases the process-wide relay (program end): texts pending or queued to it later are dropped,
// and the next SyncMessages() makes a new one. The object itself lives until the process ends.
void ReleaseSyncMessages();

}  // namespace qel
