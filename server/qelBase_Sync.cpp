#include "qelBase_Sync.h"

#include <vector>

#include "MainThreadQueue.h"

namespace qel {

TqelSyncMessages::TqelSyncMessages() : state_(std::make_shared<State>()) { state_->relay = this; }

TqelSyncMessages::~TqelSyncMessages() {
  std::lock_guard lock(state_->mutex);
  state_->relay = nullptr;
  state_->onMessage = nullptr;
}

TqelSyncMessages::TqelSyncOnMessage TqelSyncMessages::OnMessage() const {
  std::lock_guard lock(state_->mutex);
  return state_->onMessage;
}

void TqelSyncMessages::SetOnMessage(TqelSyncOnMessage handler) {
  std::lock_guard lock(state_->mutex);
  state_->onMessage = std::move(handler);
}

std::function<void()> TqelSyncMessages::MakeCall(const std::string& aText) const {
  // The call owns a copy of the text and a share of the relay's state; OnMessage is read when it
  // runs, and a relay freed meanwhile makes it do nothing.
  return [state = state_, aText] {
    TqelSyncOnMessage handler;
    TqelSyncMessages* relay;
    {
      std::lock_guard lock(state->mutex);
      handler = state->onMessage;
      relay = state->relay;
    }
    if (handler && relay) handler(relay, aText);
  };
}

void TqelSyncMessages::Queue(const std::string& aText) { MainThread::Queue(MakeCall(aText)); }

void TqelSyncMessages::Synchronize(const std::string& aText) {
  MainThread::Synchronize(MakeCall(aText));
}

namespace {
std::mutex instanceMutex;
std::unique_ptr<TqelSyncMessages> instance;
// A thread may still hold the reference SyncMessages() gave it when the relay is released (a
// listener logging while the program ends), so a released relay is unhooked at once and freed
// only when the process ends.
std::vector<std::unique_ptr<TqelSyncMessages>> retired;
}  // namespace

TqelSyncMessages& SyncMessages() {
  std::lock_guard lock(instanceMutex);
  if (!instance) instance = std::make_unique<TqelSyncMessages>();
  return *instance;
}

void ReleaseSyncMessages() {
  std::lock_guard lock(instanceMutex);
  if (!instance) return;
  instance->SetOnMessage(nullptr);
  retired.push_back(std::move(instance));
}

}  // namespace qel
