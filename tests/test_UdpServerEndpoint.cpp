// The UDP server endpoint: bindings, listener threads and replies, against plain loopback peers.
#include "UdpServerEndpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Exception.h"
#include "PlainUdpPeer.h"
#include "TestSupport.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::PlainUdpPeer;

using test::Bytes;

// What the callbacks saw, collected under a lock, with bounded waits for it.
class Events {
 public:
  struct Read {
    SocketBinding* binding;
    TqelBytes data;
    std::string peerIP;
    std::uint16_t peerPort;
  };

  void Wire(UdpServerEndpoint& endpoint) {
    endpoint.OnUDPRead = [this](SocketBinding& binding, const SocketAddress&, const TqelBytes& data, SendBatch&) {
      std::lock_guard lock(mutex_);
      reads_.push_back({&binding, data, binding.PeerIP(), binding.PeerPort()});
      changed_.notify_all();
    };
    endpoint.OnUDPException = [this](SocketBinding&, const Exception& error) {
      std::lock_guard lock(mutex_);
      errors_.push_back(error.Message());
      changed_.notify_all();
    };
  }
  bool WaitForReads(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return reads_.size() >= count; });
  }
  bool WaitForErrors(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return errors_.size() >= count; });
  }
  Read ReadAt(std::size_t i) {
    std::lock_guard lock(mutex_);
    return reads_.at(i);
  }
  std::string ErrorAt(std::size_t i) {
    std::lock_guard lock(mutex_);
    return errors_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Read> reads_;
  std::vector<std::string> errors_;
};

// Lets a waiting callback go and stops the endpoint, at the latest when the test's scope ends,
// so no callback outlives the locals it uses.
class StopFirst {
 public:
  StopFirst(UdpServerEndpoint& endpoint, std::function<void()> release)
      : endpoint_(endpoint), release_(std::move(release)) {}
  ~StopFirst() { Run(); }
  void Run() {
    release_();
    endpoint_.Deactivate();
  }

 private:
  UdpServerEndpoint& endpoint_;
  std::function<void()> release_;
};

class UdpServerEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { events.Wire(endpoint); }
  Events events;
  UdpServerEndpoint endpoint;  // declared last: destroyed (and its listeners joined) first
};

TEST_F(UdpServerEndpointTest, BindingReceivesAndRepliesFromItsSocket) {
  endpoint.OnUDPRead = [this](SocketBinding& binding, const SocketAddress&, const TqelBytes& data, SendBatch&) {
    endpoint.SendTo(binding, binding.PeerIP(), binding.PeerPort(), Id_IPv4, data);
  };
  const SocketBindingPtr binding = endpoint.AddBinding("127.0.0.1", 0, "loopback");
  EXPECT_FALSE(binding->HandleAllocated());  // inactive: only added
  endpoint.Activate();
  ASSERT_TRUE(endpoint.Active());
  EXPECT_EQ(endpoint.CurrentBinding(), binding);
  EXPECT_EQ(endpoint.ListenerCount(), 1);
  ASSERT_NE(binding->Port(), 0);  // the bound port is read back

  PlainUdpPeer peer;
  ASSERT_TRUE(peer.Bound());
  for (const TqelBytes& payload : {Bytes("ping"), TqelBytes{}, TqelBytes(8192, 7)}) {
    SCOPED_TRACE(payload.size());
    ASSERT_TRUE(peer.SendTo(binding->Port(), payload));
    TqelBytes reply;
    std::uint16_t from = 0;
    ASSERT_TRUE(peer.Receive(reply, from));
    EXPECT_EQ(reply, payload);
    EXPECT_EQ(from, binding->Port());
  }
  EXPECT_EQ(binding->PeerIP(), "127.0.0.1");
  EXPECT_EQ(binding->PeerPort(), peer.Port());
}

TEST_F(UdpServerEndpointTest, OversizedDatagramIsAnErrorAndTheNextArrivesWhole) {
  const SocketBindingPtr binding = endpoint.AddBinding("127.0.0.1", 0, "");
  endpoint.Activate();
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(binding->Port(), TqelBytes(9000, 1)));
  ASSERT_TRUE(peer.SendTo(binding->Port(), TqelBytes(8192, 2)));
  ASSERT_TRUE(events.WaitForErrors(1));
  EXPECT_EQ(events.ErrorAt(0).rfind("Socket Error # " + std::to_string(EMSGSIZE), 0), 0u)
      << events.ErrorAt(0);
  ASSERT_TRUE(events.WaitForReads(1));
  EXPECT_EQ(events.ReadAt(0).data, TqelBytes(8192, 2));
}

TEST_F(UdpServerEndpointTest, WildcardActivationListensOnBothVersions) {
  endpoint.Activate();
  const bool withIPv6 = SystemSupportsIPv6();
  ASSERT_EQ(endpoint.Bindings().Count(), withIPv6 ? 2 : 1);
  const SocketBindingPtr v4 = endpoint.Bindings().Items(0);
  EXPECT_EQ(v4->IP(), "");
  EXPECT_EQ(v4->IPVersion(), Id_IPv4);
  PlainUdpPeer peer4;
  ASSERT_TRUE(peer4.SendTo(v4->Port(), Bytes("four")));
  ASSERT_TRUE(events.WaitForReads(1));
  EXPECT_EQ(events.ReadAt(0).binding, v4.get());
  if (!withIPv6) return;

  const SocketBindingPtr v6 = endpoint.Bindings().Items(1);
  EXPECT_EQ(v6->IPVersion(), Id_IPv6);
  PlainUdpPeer peer6(Id_IPv6);
  if (!peer6.Bound()) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(peer6.SendTo(v6->Port(), Bytes("six")));
  ASSERT_TRUE(events.WaitForReads(2));
  EXPECT_EQ(events.ReadAt(1).binding, v6.get());
  EXPECT_EQ(events.ReadAt(1).peerIP, "::1");
  EXPECT_EQ(events.ReadAt(1).peerPort, peer6.Port());
}

TEST_F(UdpServerEndpointTest, BindFailureThrowsAndLeavesNothingOpen) {
  PlainUdpPeer holder;  // holds its port without address reuse
  ASSERT_TRUE(holder.Bound());
  const SocketBindingPtr first = endpoint.AddBinding("127.0.0.1", 0, "free");
  endpoint.AddBinding("127.0.0.1", holder.Port(), "taken");
  try {
    endpoint.Activate();
    FAIL() << "bound a port in use";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EADDRINUSE);
  }
  EXPECT_FALSE(endpoint.Active());
  EXPECT_EQ(endpoint.ListenerCount(), 0);
  EXPECT_FALSE(first->HandleAllocated());
  // The first binding's socket was really closed: its port can be taken again.
  ASSERT_NE(first->Port(), 0);
  const int handle = OpenDatagramSocket(Id_IPv4);
  EXPECT_NO_THROW(BindSocket(handle, BindAddress("127.0.0.1", first->Port(), Id_IPv4)));
  CloseSocket(handle);
}

TEST_F(UdpServerEndpointTest, StopWakesListenersAndNoCallbackRunsAfterIt) {
  std::atomic<bool> stopped{false};
  std::atomic<bool> calledAfterStop{false};
  std::atomic<int> reads{0};
  endpoint.OnUDPRead = [&](SocketBinding&, const SocketAddress&, const TqelBytes&, SendBatch&) {
    if (stopped.load()) calledAfterStop = true;
    ++reads;
  };
  const SocketBindingPtr binding = endpoint.AddBinding("127.0.0.1", 0, "");
  endpoint.Activate();
  const std::uint16_t port = binding->Port();
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    PlainUdpPeer peer;
    for (int i = 0; i < 2000 && sending.load(); ++i) peer.SendTo(port, Bytes("load"));
  });
  ASSERT_TRUE(test::PumpUntil([&] { return reads.load() > 0; }));
  const auto start = std::chrono::steady_clock::now();
  endpoint.Deactivate();
  stopped = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  sending = false;
  sender.join();
  EXPECT_FALSE(endpoint.Active());
  EXPECT_EQ(endpoint.ListenerCount(), 0);
  EXPECT_FALSE(binding->HandleAllocated());
  EXPECT_FALSE(calledAfterStop.load());
  // Reactivation opens the same configuration again.
  endpoint.Activate();
  EXPECT_TRUE(endpoint.Active());
}

TEST_F(UdpServerEndpointTest, AddRemoveAndGetBinding) {
  // Inactive: bindings are only collected; the search runs from the last to the first.
  const SocketBindingPtr a = endpoint.AddBinding("127.0.0.1", 0, "a");
  EXPECT_EQ(endpoint.AddBinding("127.0.0.1", 0, "again"), a);
  const SocketBindingPtr twin = endpoint.Bindings().Add();
  twin->SetIP("127.0.0.1");
  twin->SetPort(0);
  EXPECT_EQ(endpoint.GetBinding("127.0.0.1", 0), twin);
  EXPECT_EQ(endpoint.GetBinding("127.0.0.01", 0), nullptr);  // exact text
  endpoint.Bindings().Delete(1);
  EXPECT_EQ(endpoint.GetBinding("127.0.0.1", 0), a);

  endpoint.Activate();
  EXPECT_EQ(endpoint.ListenerCount(), 1);  // not a second listener for a collected binding
  const std::uint16_t portA = a->Port();
  EXPECT_EQ(endpoint.AddBinding("127.0.0.1", portA, "dup"), a);
  EXPECT_EQ(endpoint.Bindings().Count(), 1);

  // Active: a new binding is open and read from at once.
  const SocketBindingPtr b = endpoint.AddBinding("127.0.0.1", 0, "b");
  EXPECT_TRUE(b->HandleAllocated());
  EXPECT_EQ(endpoint.ListenerCount(), 2);
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(b->Port(), Bytes("to b")));
  ASSERT_TRUE(events.WaitForReads(1));
  EXPECT_EQ(events.ReadAt(0).binding, b.get());
  EXPECT_EQ(endpoint.GetBinding("127.0.0.1", b->Port()), b);

  // Removing the current binding makes the first remaining one current.
  EXPECT_FALSE(endpoint.RemoveBinding("127.0.0.1", 1));
  EXPECT_TRUE(endpoint.RemoveBinding("127.0.0.1", portA));
  EXPECT_FALSE(a->HandleAllocated());
  EXPECT_EQ(endpoint.CurrentBinding(), b);
  EXPECT_EQ(endpoint.ListenerCount(), 1);
  EXPECT_TRUE(endpoint.RemoveBinding("127.0.0.1", b->Port()));
  EXPECT_EQ(endpoint.CurrentBinding(), nullptr);
  EXPECT_FALSE(endpoint.Active());
}

TEST_F(UdpServerEndpointTest, AddBindingThatCannotBindIsNotKept) {
  PlainUdpPeer holder;
  ASSERT_TRUE(holder.Bound());
  endpoint.AddBinding("127.0.0.1", 0, "");
  endpoint.Activate();
  EXPECT_THROW(endpoint.AddBinding("127.0.0.1", holder.Port(), ""), EIdSocketError);
  EXPECT_EQ(endpoint.GetBinding("127.0.0.1", holder.Port()), nullptr);
  EXPECT_EQ(endpoint.Bindings().Count(), 1);
}

TEST_F(UdpServerEndpointTest, BindingsAssignCopiesConfiguration) {
  endpoint.AddBinding("127.0.0.1", 0, "x")->SetReuseSocket(true);
  endpoint.Activate();
  UdpServerEndpoint other;
  other.Bindings().Assign(endpoint.Bindings());
  ASSERT_EQ(other.Bindings().Count(), 1);
  const SocketBindingPtr copy = other.Bindings().Items(0);
  EXPECT_NE(copy, endpoint.Bindings().Items(0));
  EXPECT_EQ(copy->IP(), "127.0.0.1");
  EXPECT_EQ(copy->Port(), endpoint.Bindings().Items(0)->Port());
  EXPECT_EQ(copy->Name(), "x");
  EXPECT_TRUE(copy->ReuseSocket());
  EXPECT_FALSE(copy->HandleAllocated());
}

// Datagrams that queue up while a callback runs are taken several per receive call: each one
// must still arrive once, in order, whole, with its own sender.
TEST_F(UdpServerEndpointTest, QueuedDatagramsArriveInOrderWithTheirOwnSenders) {
  std::mutex gateMutex;
  std::condition_variable gateSignal;
  bool open = false;
  std::atomic<bool> held{false};
  struct Seen {
    TqelBytes data;
    std::uint16_t senderPort;
  };
  std::vector<Seen> seen;  // written by the listener only, read after it is stopped
  endpoint.OnUDPRead = [&](SocketBinding&, const SocketAddress& from, const TqelBytes& data, SendBatch&) {
    seen.push_back({data, from.Port()});
    if (!held.exchange(true)) {
      // Hold the first callback until the rest are queued on the socket.
      std::unique_lock lock(gateMutex);
      gateSignal.wait_for(lock, 10s, [&] { return open; });
    }
  };
  const SocketBindingPtr binding = endpoint.AddBinding("127.0.0.1", 0, "");
  endpoint.Activate();
  PlainUdpPeer a;
  PlainUdpPeer b;
  ASSERT_TRUE(a.SendTo(binding->Port(), Bytes("first")));
  ASSERT_TRUE(test::PumpUntil([&] { return held.load(); }));
  // More than one receive call's worth, two senders, sizes shrinking and growing, so a stale
  // tail or a mixed-up sender shows.
  const std::size_t kQueued = 21;
  std::vector<Seen> sent{{Bytes("first"), a.Port()}};
  for (std::size_t i = 0; i < kQueued; ++i) {
    PlainUdpPeer& peer = i % 2 ? b : a;
    const TqelBytes payload(i % 3 == 0 ? 1000 - i : i + 1, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(peer.SendTo(binding->Port(), payload));
    sent.push_back({payload, peer.Port()});
  }
  {
    std::lock_guard lock(gateMutex);
    open = true;
  }
  gateSignal.notify_all();
  // A last datagram from a third peer: once the binding names it as its peer, its callback is
  // under way and every earlier one is done; Deactivate waits for that callback to return.
  PlainUdpPeer marker;
  ASSERT_TRUE(marker.SendTo(binding->Port(), Bytes("end")));
  ASSERT_TRUE(test::PumpUntil([&] { return binding->PeerPort() == marker.Port(); }));
  endpoint.Deactivate();
  sent.push_back({Bytes("end"), marker.Port()});
  ASSERT_EQ(seen.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].data, sent[i].data);
    EXPECT_EQ(seen[i].senderPort, sent[i].senderPort);
  }
}

// A listener sleeps in its receive call; stopping it (deactivation, or removing its binding)
// must wake it at once even when nothing ever arrives.
TEST_F(UdpServerEndpointTest, StopWakesAnIdleListenerBlockedInReceive) {
  endpoint.OnUDPRead = [this](SocketBinding& binding, const SocketAddress& from, const TqelBytes& data, SendBatch& replies) {
    endpoint.SendTo(binding, from, data, &replies);
  };
  const SocketBindingPtr kept = endpoint.AddBinding("127.0.0.1", 0, "kept");
  endpoint.Activate();
  // Added while active, once the first holds its own port: a second binding and listener.
  const SocketBindingPtr removed = endpoint.AddBinding("127.0.0.1", 0, "removed");
  ASSERT_NE(removed, kept);
  ASSERT_EQ(endpoint.ListenerCount(), 2);
  const std::uint16_t removedPort = removed->Port();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(endpoint.RemoveBinding("127.0.0.1", removedPort));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(endpoint.ListenerCount(), 1);
  // The listener that stays still serves.
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(kept->Port(), Bytes("still")));
  TqelBytes reply;
  std::uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(reply, from));
  EXPECT_EQ(reply, Bytes("still"));
  start = std::chrono::steady_clock::now();
  endpoint.Deactivate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(endpoint.ListenerCount(), 0);
}

// Replies sent from the listener's callbacks are held for the receive batch and leave together:
// every one must arrive, in the order sent, and one that fails must be reported with its
// destination without keeping the ones after it from leaving.
TEST_F(UdpServerEndpointTest, HeldRepliesLeaveInOrderAndAFailureIsReportedWithItsDestination) {
  std::mutex gateMutex;
  std::condition_variable gateSignal;
  bool open = false;
  std::atomic<bool> held{false};
  struct Failure {
    std::uint16_t port;
    int code;
  };
  std::mutex failuresMutex;
  std::vector<Failure> failures;
  endpoint.OnSendException = [&](SocketBinding&, const SocketAddress& to, const Exception& error) {
    const auto* socketError = dynamic_cast<const EIdSocketError*>(&error);
    std::lock_guard lock(failuresMutex);
    failures.push_back({to.Port(), socketError ? socketError->LastError() : 0});
  };
  endpoint.OnUDPRead = [&](SocketBinding& binding, const SocketAddress& from, const TqelBytes& data, SendBatch& replies) {
    // Two replies per datagram; the one for "bad" is too large for a datagram and fails.
    endpoint.SendTo(binding, from, data, &replies);
    if (data == Bytes("bad")) endpoint.SendTo(binding, from, TqelBytes(70000, 1), &replies);
    TqelBytes second = data;
    second.push_back('+');
    endpoint.SendTo(binding, from, second, &replies);
    if (!held.exchange(true)) {
      std::unique_lock lock(gateMutex);
      gateSignal.wait_for(lock, 10s, [&] { return open; });
    }
  };
  // However the test ends, the callback is let go and the listener stopped before the locals go.
  StopFirst stopFirst{endpoint, [&] {
                        std::lock_guard lock(gateMutex);
                        open = true;
                        gateSignal.notify_all();
                      }};
  const SocketBindingPtr binding = endpoint.AddBinding("127.0.0.1", 0, "");
  endpoint.Activate();
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(binding->Port(), Bytes("first")));
  ASSERT_TRUE(test::PumpUntil([&] { return held.load(); }));
  // Queued while the first callback is held, so one receive call takes several of them.
  std::vector<std::string> texts = {"first"};
  for (int i = 0; i < 12; ++i) {
    const std::string text = i == 4 ? "bad" : "n" + std::to_string(i);
    ASSERT_TRUE(peer.SendTo(binding->Port(), Bytes(text)));
    texts.push_back(text);
  }
  {
    std::lock_guard lock(gateMutex);
    open = true;
  }
  gateSignal.notify_all();
  for (const std::string& text : texts) {
    for (const std::string& expected : {text, text + "+"}) {
      TqelBytes reply;
      std::uint16_t from = 0;
      ASSERT_TRUE(peer.Receive(reply, from)) << expected;
      EXPECT_EQ(std::string(reply.begin(), reply.end()), expected);
      EXPECT_EQ(from, binding->Port());
    }
  }
  stopFirst.Run();
  std::lock_guard lock(failuresMutex);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].port, peer.Port());
  EXPECT_EQ(failures[0].code, EMSGSIZE);
}

// Only the listener's own thread holds replies: a send from another thread while a callback
// runs leaves at once.
TEST_F(UdpServerEndpointTest, SendFromAnotherThreadDuringACallbackLeavesAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  bool otherArrived = false;
  endpoint.OnUDPRead = [&](SocketBinding& binding, const SocketAddress& from, const TqelBytes&, SendBatch& replies) {
    // Given the listener's batch, but on another thread: still sent at once.
    std::thread other([&] { endpoint.SendTo(binding, from, Bytes("other"), &replies); });
    other.join();
    // Held until the test has the other thread's datagram; a held one would never come.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return otherArrived; });
    endpoint.SendTo(binding, from, Bytes("own"), &replies);
  };
  StopFirst stopFirst{endpoint, [&] {
                        std::lock_guard lock(mutex);
                        otherArrived = true;
                        changed.notify_all();
                      }};
  const SocketBindingPtr binding = endpoint.AddBinding("127.0.0.1", 0, "");
  endpoint.Activate();
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(binding->Port(), Bytes("go")));
  TqelBytes reply;
  std::uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(reply, from));
  EXPECT_EQ(reply, Bytes("other"));
  {
    std::lock_guard lock(mutex);
    otherArrived = true;
  }
  changed.notify_all();
  ASSERT_TRUE(peer.Receive(reply, from));
  EXPECT_EQ(reply, Bytes("own"));
}

// Stopping the endpoint from inside its own read callback: no self-join, no use after free.
TEST(UdpServerEndpointStopFromCallback, DoesNotDeadlockOrCrash) {
  enum class How { Deactivate, RemoveOwnBinding, Destroy };
  for (How how : {How::Deactivate, How::RemoveOwnBinding, How::Destroy}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto endpoint = std::make_unique<UdpServerEndpoint>();
    UdpServerEndpoint* raw = endpoint.get();
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> activeAfter{true};
    raw->OnUDPRead = [&, raw](SocketBinding& binding, const SocketAddress&, const TqelBytes&, SendBatch&) {
      if (++calls > 1) return;
      if (how == How::Deactivate) raw->Deactivate();
      if (how == How::RemoveOwnBinding) raw->RemoveBinding(binding.IP(), binding.Port());
      if (how != How::Destroy) activeAfter = raw->Active();
      if (how == How::Destroy) endpoint.reset();
      returned = true;
    };
    const SocketBindingPtr binding = raw->AddBinding("127.0.0.1", 0, "");
    raw->Activate();
    PlainUdpPeer peer;
    ASSERT_TRUE(peer.SendTo(binding->Port(), Bytes("stop")));
    ASSERT_TRUE(peer.SendTo(binding->Port(), Bytes("after")));
    ASSERT_TRUE(test::PumpUntil([&] { return returned.load(); }));
    if (how != How::Destroy) {
      EXPECT_FALSE(activeAfter.load());
    }
    EXPECT_FALSE(binding->HandleAllocated());
    endpoint.reset();
    EXPECT_EQ(calls.load(), 1);
  }
}

}  // namespace
}  // namespace qel
