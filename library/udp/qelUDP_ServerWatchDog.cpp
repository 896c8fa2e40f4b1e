// The server component's heartbeat and watchdog: their timers, the restart of a server that
// stopped, and the monitor's probe that the server must answer itself.
#include <algorithm>
#include <climits>

#include "UdpClientEndpoint.h"
#include "qelBase_Classes.h"
#include "qelBase_Helpers.h"
#include "qelUDP_Server.h"
#include "qelUDP_ServerPrivate.h"
#include "qelUDP_ServerEndpoint.h"
#include "qelUDP_ServerLock.h"

namespace qel {

namespace {

constexpr std::size_t kMaxProbeSenders = 16;

std::int32_t SecondsToTimerInterval(int seconds) {
  const std::int64_t ms = static_cast<std::int64_t>(seconds) * 1000;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(ms, INT32_MIN, INT32_MAX));
}

bool IsLoopbackIP(const std::string& ip) {
  return ip.rfind("127.", 0) == 0 || ip == "::1" || ip.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

std::unique_ptr<TqelTimer> TqelUDPServer_Base::MakeTimer(
    const char* aName, void (TqelUDPServer_Base::*aOnTimer)(TObject*),
    void (TqelUDPServer_Base::*aOnException)(TObject*, const Exception&)) {
  auto timer = std::make_unique<TqelTimer>();
  timer->DebugName = aName;
  timer->SetNotifyEvents(NotifyEvents());
  // A tick enters the component through the gate of the start/stop threads: none enters once
  // destruction has begun, and destruction waits for one inside unless the tick destroys it.
  const std::shared_ptr<TqelUDPServerShared> shared = d_->shared_;
  TqelUDPServer_Base* const self = this;
  struct Leave {
    TqelUDPServerShared& gate;
    ~Leave() { gate.Leave(); }
  };
  timer->SetOnTimer([shared, self, aOnTimer](TObject* sender) {
    if (!shared->Enter()) return;
    Leave leave{*shared};
    (self->*aOnTimer)(sender);
  });
  timer->SetOnException([shared, self, aOnException](TObject* sender, const Exception& e) {
    if (!shared->Enter()) return;
    Leave leave{*shared};
    (self->*aOnException)(sender, e);
  });
  return timer;
}

void TqelUDPServer_Base::ReleaseTimers() {
  std::unique_ptr<TqelTimer> watchDog;
  std::unique_ptr<TqelTimer> heartBeat;
  {
    std::lock_guard lock(d_->watchDogMutex_);
    watchDog = std::move(d_->FWatchDogTimer);
    heartBeat = std::move(d_->FHeartBeatTimer);
  }
  DisposeThread(watchDog);
  DisposeThread(heartBeat);
}

void TqelUDPServer_Base::OnHeartBeatTimer(TObject*) {}

void TqelUDPServer_Base::OnHeartBeatTimerException(TObject*, const Exception&) {}

void TqelUDPServer_Base::StartHeartBeat() {
  const TqelUDPHeartBeat_Options options = HeartBeat();
  if (!options.Enabled) return;
  std::lock_guard lock(d_->watchDogMutex_);
  if (IsDestroying()) return;  // its timers are being released
  if (!d_->FHeartBeatTimer) {
    d_->FHeartBeatTimer = MakeTimer("HeartBeat", &TqelUDPServer_Base::OnHeartBeatTimer,
                                &TqelUDPServer_Base::OnHeartBeatTimerException);
  }
  d_->FHeartBeatTimer->SetInterval(SecondsToTimerInterval(options.Interval));
  if (d_->FHeartBeatTimer->Interval() > 0 && !d_->FHeartBeatTimer->Enabled()) d_->FHeartBeatTimer->SetEnabled(true);
}

void TqelUDPServer_Base::StopHeartBeat() {
  std::lock_guard lock(d_->watchDogMutex_);
  if (d_->FHeartBeatTimer) d_->FHeartBeatTimer->SetEnabled(false);
}

void TqelUDPServer_Base::StartWatchDog() {
  const TqelUDPWatchDogServer_Options options = WatchDog();
  if (!options.Enabled) return;
  std::lock_guard lock(d_->watchDogMutex_);
  if (IsDestroying()) return;
  if (!d_->FWatchDogTimer) {
    d_->FWatchDogTimer = MakeTimer("WatchDog", &TqelUDPServer_Base::OnWatchDogTimer,
                               &TqelUDPServer_Base::OnWatchDogTimerException);
  }
  d_->FWatchDogTimer->SetInterval(SecondsToTimerInterval(options.Interval));
  if (d_->FWatchDogTimer->Interval() > 0 && !d_->FWatchDogTimer->Enabled()) d_->FWatchDogTimer->SetEnabled(true);
}

void TqelUDPServer_Base::StopWatchDog() {
  std::unique_ptr<TqelTimer> timer;
  {
    std::lock_guard lock(d_->watchDogMutex_);
    timer = std::move(d_->FWatchDogTimer);
  }
  // From its own tick the timer frees itself later; a tick running elsewhere is covered by the
  // gate, so nothing here waits on itself.
  DisposeThread(timer);
}

std::string TqelUDPServer_Base::WatchDogMonitorSecret() const {
  std::lock_guard lock(d_->watchDogMutex_);
  return d_->FWatchDogMonitorSecret;
}

void TqelUDPServer_Base::OnWatchDogTimer(TObject* Sender) {
  if (IsDestroying()) return;
  {
    // A tick still running for a watchdog that was stopped meanwhile does nothing.
    std::lock_guard lock(d_->watchDogMutex_);
    TqelTimer* timer = TqelTimer::FromSender(Sender);
    if (timer != nullptr && timer != d_->FWatchDogTimer.get()) return;
  }
  const std::shared_ptr<std::atomic<bool>> alive = d_->alive_;
  bool handled = false;
  if (auto handler = OnBeforeWatchDog.Get()) handler(this, handled);
  if (!*alive || handled || IsDestroying()) return;  // the handler may have destroyed us

  const TqelUDPWatchDogServer_Options options = WatchDog();
  auto countTick = [&] {
    if (options.Attempts > 0 && ++d_->FWatchDogAttempts >= options.Attempts) StopWatchDog();
  };
  try {
    const bool active = Active();
    if (NotifyEvents() == neNoSync) {
      // The monitor runs here too, on the timer's thread.
      if (!active)
        Start();
      else if (options.Monitor.Enabled)
        DoWatchDogMonitor();
    } else if (!active) {
      MainThread::Queue(LifeToken().Guard([this] { Start(); }));
    } else if (options.Monitor.Enabled) {
      MainThread::Queue(LifeToken().Guard([this] { DoWatchDogMonitor(); }));
    }
  } catch (...) {
    countTick();
    throw;
  }
  countTick();
}

void TqelUDPServer_Base::OnWatchDogTimerException(TObject*, const Exception& E) {
  if (IsDestroying()) return;
  DoException(nullptr, E);
}

void TqelUDPServer_Base::DoWatchDogMonitor() {
  const std::string token = WatchDogMonitorSecret();
  if (token.empty()) return;  // inactive
  const std::int64_t timeOut = static_cast<std::int64_t>(WatchDog().Monitor.TimeOut) * 1000;
  bool restart = false;
  {
    std::lock_guard lock(d_->watchDogMutex_);
    // 32-bit ticks: the unsigned difference survives a wrap-around.
    const std::uint32_t elapsed = static_cast<std::uint32_t>(TickCount()) - d_->FWatchDogMonitorStart.load();
    if (FWatchDogMonitorWaiting.load() && static_cast<std::int64_t>(elapsed) >= timeOut) {
      FWatchDogMonitorWaiting = false;
      d_->probeSenders_.clear();
      restart = true;
    }
  }
  if (restart) {
    ReStart();
    return;
  }

  std::string host;
  int port = Port();
  const std::vector<SocketBindingPtr> bindings = Bindings().Snapshot();
  if (!bindings.empty()) {
    host = bindings.front()->IP();
    // Port 0 let the system pick the port: the probe goes where the binding really listens.
    if (port == 0) port = bindings.front()->Port();
  }
  if (host.empty() || host == "0.0.0.0" || host == "0:0:0:0:0:0:0:0" || host == "::") host = "127.0.0.1";

  // A bare socket on an ephemeral port: the probe needs no read thread, and the answer is judged
  // where the listener reads it.
  UdpClientEndpoint probe;
  if (ContainsText(host, ":")) probe.SetIPVersion(Id_IPv6);
  probe.SetHost(host);
  probe.SetPort(static_cast<std::uint16_t>(port & 0xFFFF));
  const std::uint16_t localPort = probe.LocalPort();
  {
    // Recorded before the send: the listener may read the probe before this thread goes on.
    std::lock_guard lock(d_->watchDogMutex_);
    if (d_->FWatchDogMonitorSecret != token) return;  // stopped or restarted meanwhile
    if (!FWatchDogMonitorWaiting.load()) d_->FWatchDogMonitorStart = static_cast<std::uint32_t>(TickCount());
    FWatchDogMonitorWaiting = true;
    d_->probeSenders_.emplace_back(host, localPort);
    if (d_->probeSenders_.size() > kMaxProbeSenders) d_->probeSenders_.erase(d_->probeSenders_.begin());
  }
  try {
    probe.SendBuffer(StringToUTF8Bytes(token));
  } catch (...) {
    // A probe that cannot leave goes unanswered, and the next tick past TimeOut restarts.
  }
}

bool TqelUDPServer_Base::IsProbeSender(const std::string& aIP, std::uint16_t aPort) {
  std::lock_guard lock(d_->watchDogMutex_);
  // A loopback source cannot come from another host; a probe to one of our own addresses
  // leaves from that address.
  const bool match = std::any_of(d_->probeSenders_.begin(), d_->probeSenders_.end(), [&](const auto& probe) {
    return probe.second == aPort && (probe.first == aIP || IsLoopbackIP(aIP));
  });
  if (match) {
    FWatchDogMonitorWaiting = false;
    d_->probeSenders_.clear();
  }
  return match;
}

bool TqelUDPServer_Base::IsWatchDogMonitorMessage(const SocketAddress& aFrom, const TqelBytes& Bytes) {
  if (!d_->monitorEnabled_.load()) return false;
  const std::string token = WatchDogMonitorSecret();
  if (token.empty() || Bytes.size() != token.size()) return false;
  // Compared in constant time, so the timing of the reply to a guess tells nothing.
  unsigned difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned>(Bytes[i] ^ static_cast<std::uint8_t>(token[i]));
  if (difference != 0) return false;
  IsProbeSender(aFrom.IP(), aFrom.Port());
  return true;
}

}  // namespace qel
