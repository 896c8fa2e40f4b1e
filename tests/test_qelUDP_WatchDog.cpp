// The server's watchdog and monitor, and the heartbeat timers of both components, on loopback
// with one-second intervals: restarts after a failed start, the attempt limit and its veto, the
// monitor's probes and the restart when they go unanswered, and destruction while ticking.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "PlainUdpPeer.h"
#include "Recorder.h"
#include "TestSupport.h"
#include "qelBase_Helpers.h"
#include "qelP2P.h"

namespace qel {
namespace {

using test::PlainUdpPeer;
using test::PumpFor;
using test::PumpUntil;
using namespace std::chrono_literals;

using test::Bytes;

class WatchedServer : public TqelUDPServer {
 public:
  // Timer and listener threads call virtuals: they stop before the vtable changes.
  ~WatchedServer() override { ShutdownForDestruction(); }
  using TqelUDPServer_Base::WatchDogMonitorSecret;
  using TqelUDPServer_Base::WatchDogMonitorWaiting;
};

void ArmWatchDog(TqelUDPServer& server, int interval, int attempts = 0, bool monitor = false,
                 int timeOut = 10) {
  TqelUDPWatchDogServer_Options options;
  options.Enabled = true;
  options.Interval = interval;
  options.Attempts = attempts;
  server.SetWatchDog(options);
  TqelUDPWatchDogMonitorServer_Options monitorOptions;
  monitorOptions.Enabled = monitor;
  monitorOptions.TimeOut = timeOut;
  server.SetWatchDogMonitor(monitorOptions);
}

// The shared recorder, plus what the watchdog adds: the monitor secret at each startup and the
// watchdog's ticks.
struct Recorder : test::Recorder {
  std::vector<std::string> tokensAtStartup;
  std::atomic<int> ticks{0};

  void Attach(WatchedServer& server) {
    test::Recorder::Attach(static_cast<TqelUDPServer&>(server));
    server.OnStartup = [this, &server, recordStartup = server.OnStartup.Get()](TObject* sender) {
      {
        std::lock_guard lock(mutex);
        tokensAtStartup.push_back(server.WatchDogMonitorSecret());
      }
      recordStartup(sender);
    };
    server.OnBeforeWatchDog = [this](TObject*, bool&) { ++ticks; };
  }
};

TEST(WatchDogOptions, DefaultsAndAssign) {
  TqelUDPServer server;
  const TqelUDPWatchDogServer_Options watchDog = server.WatchDog();
  EXPECT_FALSE(watchDog.Enabled);
  EXPECT_EQ(watchDog.Interval, 10);
  EXPECT_EQ(watchDog.Attempts, 0);
  EXPECT_FALSE(watchDog.Monitor.Enabled);
  EXPECT_EQ(watchDog.Monitor.TimeOut, 10);
  for (const TqelUDPHeartBeat_Options& heartBeat : {server.HeartBeat(), TqelUDPCLient().HeartBeat()}) {
    EXPECT_FALSE(heartBeat.Enabled);
    EXPECT_EQ(heartBeat.Interval, 60);
  }
  EXPECT_EQ(TqelUDPWatchDog_Options().Interval, 60);

  // The WatchDog writer copies Enabled, Interval and Attempts; the monitor has its own writer.
  TqelUDPWatchDogServer_Options changed;
  changed.Enabled = true;
  changed.Interval = 3;
  changed.Attempts = 2;
  changed.Monitor.Enabled = true;
  changed.Monitor.TimeOut = 4;
  server.SetWatchDog(changed);
  TqelUDPWatchDogServer_Options read = server.WatchDog();
  EXPECT_TRUE(read.Enabled);
  EXPECT_EQ(read.Interval, 3);
  EXPECT_EQ(read.Attempts, 2);
  EXPECT_FALSE(read.Monitor.Enabled);
  EXPECT_EQ(read.Monitor.TimeOut, 10);
  server.SetWatchDogMonitor(changed.Monitor);
  read = server.WatchDog();
  EXPECT_TRUE(read.Monitor.Enabled);
  EXPECT_EQ(read.Monitor.TimeOut, 4);
}

// A start that fails on a port in use is retried at every tick until the port is free; with
// Interval 0 the watchdog never ticks. Both servers run side by side.
TEST(WatchDogStart, FailedStartIsRetriedUntilThePortIsFree) {
  struct Case {
    int interval;
    std::unique_ptr<PlainUdpPeer> occupier = std::make_unique<PlainUdpPeer>();
    Recorder recorder;
    WatchedServer server;
  };
  Case cases[2];
  cases[0].interval = 1;
  cases[1].interval = 0;
  for (Case& c : cases) {
    ASSERT_TRUE(c.occupier->Bound());
    c.recorder.Attach(c.server);
    c.server.SetHost("127.0.0.1");
    c.server.SetPort(c.occupier->Port());
    ArmWatchDog(c.server, c.interval);
    c.server.SetActive(true);
    EXPECT_FALSE(c.server.Active());
    EXPECT_EQ(c.recorder.ErrorCount(), 1u);
  }
  // The first tick retries and fails again while the port is still held.
  ASSERT_TRUE(PumpUntil([&] { return cases[0].recorder.ErrorCount() >= 2; }));
  EXPECT_FALSE(cases[0].server.Active());
  for (Case& c : cases) c.occupier.reset();

  ASSERT_TRUE(PumpUntil([&] { return cases[0].recorder.startups == 1; }));
  EXPECT_TRUE(cases[0].server.Active());
  EXPECT_GE(cases[0].recorder.ticks, 2);

  PumpFor(1500ms);
  EXPECT_EQ(cases[1].recorder.ticks, 0);
  EXPECT_EQ(cases[1].recorder.ErrorCount(), 1u);
  EXPECT_FALSE(cases[1].server.Active());
}

// Attempts 3 on a healthy server: three ticks, then the watchdog is gone. A vetoed tick does
// nothing and does not count: with Attempts 1 the watchdog ticks on past two vetoes, and the
// server whose port was freed is started only by the third tick.
TEST(WatchDogAttempts, LimitStopsTheWatchDogAndVetoedTicksDoNotCount) {
  Recorder healthyRecorder;
  WatchedServer healthy;
  healthyRecorder.Attach(healthy);
  healthy.SetHost("127.0.0.1");
  healthy.SetPort(0);
  ArmWatchDog(healthy, 1, 3);
  healthy.SetActive(true);
  ASSERT_TRUE(healthy.Active());

  Recorder vetoRecorder;
  WatchedServer vetoed;
  vetoRecorder.Attach(vetoed);
  std::mutex activeMutex;
  std::vector<bool> activeAtTick;
  vetoed.OnBeforeWatchDog = [&](TObject* sender, bool& handled) {
    std::lock_guard lock(activeMutex);
    activeAtTick.push_back(static_cast<TqelUDPServer_Base*>(sender)->Active());
    handled = activeAtTick.size() <= 2;
  };
  auto occupier = std::make_unique<PlainUdpPeer>();
  vetoed.SetHost("127.0.0.1");
  vetoed.SetPort(occupier->Port());
  ArmWatchDog(vetoed, 1, 1);
  vetoed.SetActive(true);
  ASSERT_FALSE(vetoed.Active());
  occupier.reset();

  ASSERT_TRUE(PumpUntil([&] { return healthyRecorder.ticks == 3 && vetoRecorder.startups == 1; }));
  {
    std::lock_guard lock(activeMutex);
    ASSERT_GE(activeAtTick.size(), 3u);
    EXPECT_FALSE(activeAtTick[1]);  // the first veto kept the free port unused
    EXPECT_FALSE(activeAtTick[2]);
  }
  PumpFor(1500ms);
  EXPECT_EQ(healthyRecorder.ticks, 3);
  EXPECT_TRUE(healthy.Active());
  EXPECT_EQ(healthyRecorder.startups, 1);
}

TEST(WatchDogStop, ActiveFalseStopsTheWatchDog) {
  Recorder recorder;
  WatchedServer server;
  recorder.Attach(server);
  server.SetHost("127.0.0.1");
  server.SetPort(0);
  ArmWatchDog(server, 1);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  server.SetActive(false);
  EXPECT_TRUE(server.WatchDogMonitorSecret().empty());
  // A running watchdog would start the server again at its first tick.
  PumpFor(1500ms);
  EXPECT_EQ(recorder.ticks, 0);
  EXPECT_EQ(recorder.startups, 1);
  EXPECT_FALSE(server.Active());
}

class WatchDogMonitor : public ::testing::TestWithParam<TwsNotifyEvent> {};

// Probes to a wildcard server go to 127.0.0.1:Port as the bare token and never reach OnUDPRead.
// A copy of the token from any other socket is consumed too, but does not answer the monitor.
TEST_P(WatchDogMonitor, ProbesCarryTheTokenAndAreConsumed) {
  PlainUdpPeer outsider;  // holds its port, so no probe socket can have it
  PlainUdpPeer stray;     // receives the probes while Port points at it
  ASSERT_TRUE(outsider.Bound() && stray.Bound());
  Recorder recorder;
  WatchedServer server;
  recorder.Attach(server);
  server.SetNotifyEvents(GetParam());
  server.SetHost("");
  server.SetPort(0);
  ArmWatchDog(server, 1, 0, /*monitor=*/true, /*timeOut=*/60);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const std::uint16_t listening = server.Bindings().Items(0)->Port();
  const std::string token = server.WatchDogMonitorSecret();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  server.SetPort(stray.Port());
  TqelBytes probe;
  std::uint16_t from = 0;
  ASSERT_TRUE(PumpUntil([&] { return stray.Receive(probe, from, 0); }));
  EXPECT_EQ(std::string(probe.begin(), probe.end()), token);
  EXPECT_TRUE(server.WatchDogMonitorWaiting());

  ASSERT_TRUE(outsider.SendTo(listening, Bytes(token)));
  ASSERT_TRUE(outsider.SendTo(listening, Bytes("hello")));
  ASSERT_TRUE(PumpUntil([&] { return !recorder.Reads().empty(); }));
  EXPECT_EQ(recorder.Reads(), std::vector<std::string>{"hello"});
  EXPECT_TRUE(server.WatchDogMonitorWaiting());

  server.SetPort(listening);
  ASSERT_TRUE(PumpUntil([&] { return !server.WatchDogMonitorWaiting(); }));
  EXPECT_EQ(recorder.Reads(), std::vector<std::string>{"hello"});
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"startup"});
}

// The binding listens on another port than Port: no probe is answered, and once TimeOut has
// passed the server is stopped and started again, with a new token.
TEST_P(WatchDogMonitor, UnansweredProbesRestartTheServer) {
  PlainUdpPeer silent;
  ASSERT_TRUE(silent.Bound());
  Recorder recorder;
  WatchedServer server;
  recorder.Attach(server);
  server.SetNotifyEvents(GetParam());
  server.SetHost("127.0.0.1");
  server.Bindings().Add()->SetIP("127.0.0.1");
  server.SetPort(silent.Port());
  ArmWatchDog(server, 1, 0, /*monitor=*/true, /*timeOut=*/1);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());

  const std::vector<std::string> restarted{"startup", "shutdown", "startup"};
  ASSERT_TRUE(PumpUntil([&] { return recorder.Events().size() >= 3; }, 15s));
  const std::vector<std::string> events = recorder.Events();
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), restarted);
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.tokensAtStartup[1].size(), 32u);
  EXPECT_NE(recorder.tokensAtStartup[0], recorder.tokensAtStartup[1]);
}

// With Port 0 the system picks the binding's port, and the probes go there: they are answered,
// and the healthy server is never restarted. Without sync, by four listeners on that port,
// whichever of them a probe reaches.
TEST_P(WatchDogMonitor, PortZeroIsProbedWhereTheBindingListens) {
  Recorder recorder;
  WatchedServer server;
  recorder.Attach(server);
  server.SetNotifyEvents(GetParam());
  server.SetHost("127.0.0.1");
  server.SetPort(0);
  const int listeners = GetParam() == neNoSync ? 4 : 1;
  server.SetListenersPerBinding(listeners);
  ArmWatchDog(server, 1, 0, /*monitor=*/true, /*timeOut=*/1);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const std::uint16_t port = server.Bindings().Items(0)->Port();
  ASSERT_EQ(test::OwnUdpSocketsOn(port).size(), static_cast<std::size_t>(listeners));
  if (listeners > 1) {
    ASSERT_TRUE(test::SpreadDatagramsAtRandom(port, static_cast<unsigned>(listeners)));
  }
  // Unanswered, the first probe would have restarted the server by the third tick.
  ASSERT_TRUE(PumpUntil([&] { return recorder.ticks >= 4; }, 20s));
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"startup"});
  EXPECT_TRUE(recorder.Reads().empty());
}

std::string ModeName(TwsNotifyEvent mode) {
  switch (mode) {
    case neNoSync: return "NoSync";
    case neAsynchronous: return "Asynchronous";
    case neSynchronous: return "Synchronous";
  }
  return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Modes, WatchDogMonitor, ::testing::Values(neAsynchronous, neNoSync),
                         [](const auto& info) { return ModeName(info.param); });

struct DestroyCase {
  TwsNotifyEvent mode;
  bool fromInsideTheTick;
};

class WatchDogDestroy : public ::testing::TestWithParam<DestroyCase> {};

// The watchdog (with its monitor probing) ticks while the server is destroyed, from the test's
// thread in the middle of a tick, or from inside OnBeforeWatchDog. The sanitizers judge.
TEST_P(WatchDogDestroy, DestroyingWhileTheWatchDogTicksIsClean) {
  const DestroyCase param = GetParam();
  auto owned = std::make_unique<WatchedServer>();
  std::atomic<WatchedServer*> server{owned.get()};
  std::atomic<bool> ticking{false};
  std::atomic<bool> destroying{false};
  std::atomic<bool> destroyed{false};
  owned->SetNotifyEvents(param.mode);
  owned->SetHost("127.0.0.1");
  owned->SetPort(0);
  ArmWatchDog(*owned, 1, 0, /*monitor=*/true, /*timeOut=*/1);
  owned->OnBeforeWatchDog = [&](TObject*, bool&) {
    if (param.fromInsideTheTick) {
      delete server.exchange(nullptr);
      destroyed = true;
      return;
    }
    ticking = true;
    // On its own thread the tick stays inside until the destruction has begun.
    if (param.mode == neNoSync) {
      for (int i = 0; i < 5000 && !destroying; ++i) std::this_thread::sleep_for(1ms);
    }
  };
  owned->SetActive(true);
  ASSERT_TRUE(owned->Active());
  owned->SetPort(owned->Bindings().Items(0)->Port());
  (void)owned.release();

  if (param.fromInsideTheTick) {
    ASSERT_TRUE(PumpUntil([&] { return destroyed.load(); }));
  } else {
    ASSERT_TRUE(PumpUntil([&] { return ticking.load(); }));
    destroying = true;
    delete server.exchange(nullptr);
  }
  EXPECT_EQ(server.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WatchDogDestroy,
    ::testing::Values(DestroyCase{neNoSync, false}, DestroyCase{neNoSync, true},
                      DestroyCase{neAsynchronous, false}, DestroyCase{neAsynchronous, true},
                      DestroyCase{neSynchronous, false}, DestroyCase{neSynchronous, true}),
    [](const auto& info) {
      return ModeName(info.param.mode) + (info.param.fromInsideTheTick ? "_FromInsideTheTick" : "_FromTheTestThread");
    });

// Both components carry a heartbeat that a descendant starts; its tick reaches the descendant's
// handler, and destroying the component while the timer runs is clean.
template <class Base>
class BeatingComponent : public Base {
 public:
  ~BeatingComponent() override {
    if constexpr (std::is_base_of_v<TqelUDPServer_Base, Base>)
      this->ShutdownForDestruction();
    else
      this->ShutDown();
  }
  void Begin() {
    TqelUDPHeartBeat_Options options;
    options.Enabled = true;
    options.Interval = 1;
    this->SetHeartBeat(options);
    this->StartHeartBeat();
  }
  std::atomic<int> beats{0};

 protected:
  void OnHeartBeatTimer(TObject*) override { ++beats; }
};

template <class Component>
void BeatAndDestroy(TwsNotifyEvent mode) {
  auto component = std::make_unique<BeatingComponent<Component>>();
  component->SetNotifyEvents(mode);
  component->Begin();
  ASSERT_TRUE(PumpUntil([&] { return component->beats >= 1; }));
  component.reset();
}

TEST(HeartBeat, TicksReachTheDescendantAndDestructionIsClean) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    BeatAndDestroy<TqelUDPServer>(mode);
    BeatAndDestroy<TqelUDPCLient>(mode);
  }
}

}  // namespace
}  // namespace qel
