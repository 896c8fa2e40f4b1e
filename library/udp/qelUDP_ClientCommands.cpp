#include "qelUDP_Client.h"
#include "qelUDP_ClientPrivate.h"
#include "qelUDP_ClientEndpoint.h"
#include "qelBase_Helpers.h"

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

TqelQueueCommands& TqelUDPCLient_Base::GetCommands() {
  std::lock_guard lock(d_->commandsMutex_);
  if (!d_->commands_) d_->commands_ = std::make_unique<TqelQueueCommands>();
  return *d_->commands_;
}

void TqelUDPCLient_Base::AddCommand(TqelUDPCommands aCommand) {
  GetCommands().AddCommand(aCommand);
  // The item is queued before the wake; the other way round, the thread could find nothing and go
  // back to waiting.
  GetUDPClient()->WakeReadThread();
}
void TqelUDPCLient_Base::AddBytes(const TqelBytes& aBytes) {
  GetCommands().AddBytes(aBytes);
  GetUDPClient()->WakeReadThread();
}

void TqelUDPCLient_Base::ProcessCommands() {
  TqelQueueCommands* commands;
  {
    std::lock_guard lock(d_->commandsMutex_);
    commands = d_->commands_.get();
  }
  if (commands == nullptr) return;
  const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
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
        std::lock_guard lock(d_->componentMutex_);
        socket = d_->udpSocket_.get();
      }
      DoException(socket, *e);
    }
    if (!*alive) return;
  }
}

}  // namespace qel
