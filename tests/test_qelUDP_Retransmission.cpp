// The retransmission scheduler: its schedule, limits, order, deletion, concurrent use and
// destruction; and the UDP client's reactions to it on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlainUdpPeer.h"
#include "Recorder.h"
#include "TestSupport.h"
#include "UdpEchoPeer.h"
#include "qelP2P.h"
#include "qelUDP_Retransmission.h"

namespace qel {
namespace {

using test::PumpUntil;
using test::UdpEchoPeer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::Bytes;
using test::Text;

// Builds an item whose ID is also its payload, so one string names it both in DeleteItem and in
// the events a Recorder collects. The item's own RTO is left at its default of 0, so the waits in
// these tests come from the scheduler. The empty ip and port 0 stand for "no address of its own",
// which the client tests use to reach the default peer.
std::unique_ptr<TqelUDPRetransmissionItem> Item(const std::string& id, int maxRetries = 7,
                                                const std::string& ip = "", std::uint16_t port = 0) {
  auto item = std::make_unique<TqelUDPRetransmissionItem>();
  item->SetID(id);
  item->Bytes = Bytes(id);
  item->MaxRetries = maxRetries;
  item->IPAddress = ip;
  item->Port = port;
  return item;
}

using Fired = test::RetryRecord;
using test::Recorder;

// Whole milliseconds on the steady clock, so a change of the system time cannot disturb the
// measured waits. The cast drops fractions: 99.9 ms counts as 99. Lower bounds in the tests
// therefore need some slack.
long MsBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Assign must accept the base options type as a source for the client's options and copy all three
// values. The source values differ from the defaults checked first, so a field left out of the
// copy would show.
TEST(RetransmissionOptions, DefaultsAndAssign) {
  TqelUDPRetransmissionClient_Options options;
  EXPECT_FALSE(options.Enabled);
  EXPECT_EQ(options.MaxRetries, 7);
  EXPECT_EQ(options.RTO, 500);

  TqelUDPRetransmission_Options source;
  source.Enabled = true;
  source.MaxRetries = 3;
  source.RTO = 250;
  options.Assign(source);
  EXPECT_TRUE(options.Enabled);
  EXPECT_EQ(options.MaxRetries, 3);
  EXPECT_EQ(options.RTO, 250);

  // Another options class is not a valid source: Assign raises instead of copying part of it.
  TqelUDPHeartBeat_Options other;
  EXPECT_THROW(options.Assign(other), EConvertError);

  // A new item starts with the same limit as the options, 7, but with an RTO of 0 rather than 500.
  const TqelUDPRetransmissionItem item;
  EXPECT_EQ(item.MaxRetries, 7);
  EXPECT_EQ(item.Retries, 0);
  EXPECT_EQ(item.RTO, 0);
}

// Follows one item from its first retry to the time-out. The limit counts due times, not resends:
// with 4, the item is retried three times and the fourth due time reports the time-out. Each event
// must still carry the payload, address and port the item was added with, and name the scheduler
// as sender.
TEST(Retransmissions, RetriesWithDoublingWaitsThenGivesUp) {
  TqelUDPRetransmissions scheduler;
  Recorder recorder;
  recorder.Attach(scheduler);
  EXPECT_FALSE(scheduler.Enabled());
  scheduler.RTO = 100;
  scheduler.MaxRetries = 4;  // replaces the item's own 7
  scheduler.SetEnabled(true);
  EXPECT_TRUE(scheduler.Enabled());
  const Clock::time_point added = Clock::now();
  scheduler.AddItem(Item("payload", 7, "127.0.0.1", 5430));

  ASSERT_TRUE(recorder.WaitForTimeout("payload"));
  const std::vector<Fired> fired = recorder.Fired();
  // Times since the item was added, in ms, as sums of doubling waits: 100, then 100+200=300,
  // 300+400=700 and 700+800=1500.
  const long nominal[] = {100, 300, 700, 1500};
  ASSERT_EQ(fired.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fired[i].timeout, i == 3);
    EXPECT_EQ(fired[i].text, "payload");
    EXPECT_EQ(fired[i].ip, "127.0.0.1");
    EXPECT_EQ(fired[i].port, 5430);
    EXPECT_EQ(fired[i].sender, &scheduler);
    const long at = MsBetween(added, fired[i].at);
    // The window is wide because events wait for the next scan and a loaded machine adds delay.
    // The first event may come from 80 to 1200 ms, the last from 1200 to 4000 ms. The lower bound
    // is the one that catches a wait that did not double.
    EXPECT_GE(at, nominal[i] * 8 / 10);
    EXPECT_LE(at, nominal[i] * 2 + 1000);
  }
  EXPECT_EQ(scheduler.Queue().Count(), 0);
}

// A limit of n gives n-1 retries and then the time-out, and limits of 1 and 0 both give no retry
// at all. A scheduler limit of 0 leaves the item's own limit in force.
TEST(Retransmissions, RetryLimitDecidesWhenAnItemIsGivenUp) {
  const struct {
    int schedulerMaxRetries;
    int itemMaxRetries;
    std::size_t expectedRetries;
  } cases[] = {
      {0, 1, 0},  // given up at the first due time
      {0, 0, 0},
      {2, 7, 1},  // the scheduler's limit, when above 0, replaces the item's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.itemMaxRetries);
    TqelUDPRetransmissions scheduler;
    Recorder recorder;
    recorder.Attach(scheduler);
    scheduler.RTO = 50;
    scheduler.MaxRetries = c.schedulerMaxRetries;
    scheduler.SetEnabled(true);
    const Clock::time_point added = Clock::now();
    scheduler.AddItem(Item("x", c.itemMaxRetries));
    ASSERT_TRUE(recorder.WaitForTimeout("x"));
    const std::vector<Fired> fired = recorder.Fired();
    // The extra event is the time-out, which must come last: the loop below checks that those
    // before it are retries.
    ASSERT_EQ(fired.size(), c.expectedRetries + 1);
    for (std::size_t i = 0; i < c.expectedRetries; ++i) EXPECT_FALSE(fired[i].timeout);
    // Even an item given up without a retry waits one RTO first. 40 ms is the RTO of 50 less a
    // fifth for timing slack.
    EXPECT_GE(MsBetween(added, fired.front().at), 40);
  }
}

// Doubling a wait of 0 leaves 0, so the item is due at each scan and the scan interval alone
// spaces the events. The scheduler's limit is not set here, so the item's limit of 3 gives two
// retries and a time-out.
TEST(Retransmissions, ZeroRTORetriesAtEveryScanUntilGivenUp) {
  TqelUDPRetransmissions scheduler;
  Recorder recorder;
  recorder.Attach(scheduler);
  scheduler.SetEnabled(true);
  scheduler.AddItem(Item("x", 3));
  ASSERT_TRUE(recorder.WaitForTimeout("x"));
  const std::vector<Fired> fired = recorder.Fired();
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_FALSE(fired[0].timeout);
  EXPECT_FALSE(fired[1].timeout);
  // One event per scan, and scans are 100 ms apart.
  EXPECT_GE(MsBetween(fired[0].at, fired[1].at), 80);
  EXPECT_GE(MsBetween(fired[1].at, fired[2].at), 80);
}

TEST(Retransmissions, ItemsDueInOneScanAreHandledNewestFirst) {
  TqelUDPRetransmissions scheduler;
  Recorder recorder;
  recorder.Attach(scheduler);
  // Both are due before the first scan runs.
  scheduler.AddItem(Item("older", 2));
  scheduler.AddItem(Item("newer", 2));
  // Enabled only after both adds. Were the scheduler already running, a scan could fall between
  // them and handle "older" alone, and the expected order would no longer hold.
  scheduler.SetEnabled(true);
  ASSERT_TRUE(recorder.WaitForTimeout("older"));
  std::vector<std::string> order;
  for (const Fired& f : recorder.Fired()) order.push_back((f.timeout ? "timeout " : "retry ") + f.text);
  // With a limit of 2, the first scan retries both items and the second gives both up, each time
  // starting with the item added last.
  EXPECT_EQ(order, (std::vector<std::string>{"retry newer", "retry older", "timeout newer",
                                             "timeout older"}));
}

// Newest first, "newer" is handled before "older", so its failure comes while another item of the
// same scan is still waiting. Both the retry handler and the exception handler throw, and neither
// may keep "older" from its retry or end the scheduler's work.
TEST(Retransmissions, FailingHandlerGoesToOnExceptionAndTheScanGoesOn) {
  TqelUDPRetransmissions scheduler;
  std::mutex mutex;
  std::vector<std::string> seen;
  scheduler.OnRetry = [&](TObject*, const TqelBytes& bytes, const std::string&, std::uint16_t) {
    {
      std::lock_guard lock(mutex);
      seen.push_back("retry " + Text(bytes));
    }
    if (Text(bytes) == "newer") throw Exception("resend failed");
  };
  scheduler.OnException = [&](TObject* sender, const Exception& e) {
    std::lock_guard lock(mutex);
    seen.push_back(e.Message() + (sender == &scheduler ? "" : " (wrong sender)"));
    throw Exception("the exception handler fails too");
  };
  scheduler.AddItem(Item("older", 2));
  scheduler.AddItem(Item("newer", 2));
  scheduler.SetEnabled(true);
  // Failed resends count towards the limit as well: both items leave the queue at their second due
  // time, though one handler call threw.
  ASSERT_TRUE(PumpUntil([&] { return scheduler.Queue().Count() == 0; }));
  std::lock_guard lock(mutex);
  // Three entries only, since no OnTimeout handler is set and giving the items up leaves no trace
  // in the list.
  EXPECT_EQ(seen, (std::vector<std::string>{"retry newer", "resend failed", "retry older"}));
}

TEST(Retransmissions, DeletedItemIsNeverRetriedAndUnknownIdsAreRefused) {
  TqelUDPRetransmissions scheduler;
  Recorder recorder;
  recorder.Attach(scheduler);
  EXPECT_FALSE(scheduler.DeleteItem("none"));  // nothing was ever queued
  scheduler.RTO = 300;
  scheduler.SetEnabled(true);
  scheduler.AddItem(Item("acked"));
  // Due no earlier than the deleted item: once it is given up, the other would have been due.
  scheduler.AddItem(Item("sentinel", 1));
  EXPECT_TRUE(scheduler.DeleteItem("acked"));
  // The second call is refused because the first removed the entry. A caller can thus tell from
  // the result whether its own call was the one that ended the retries.
  EXPECT_FALSE(scheduler.DeleteItem("acked"));
  EXPECT_FALSE(scheduler.DeleteItem("never-added"));
  ASSERT_TRUE(recorder.WaitForTimeout("sentinel"));
  for (const Fired& f : recorder.Fired()) EXPECT_EQ(f.text, "sentinel");
}

// Two producers add and delete while the scan runs, and the retry handler adds items from within
// its own call. Each item must end exactly one way, deleted or timed out, so the two counts
// together have to reach the number added. IDs carry a thread or handler prefix, so no two items
// share one.
TEST(RetransmissionsConcurrency, AddAndDeleteFromOtherThreadsAndFromAHandler) {
  TqelUDPRetransmissions scheduler;
  scheduler.MaxRetries = 2;  // RTO 0: every item is retried once, then given up
  std::atomic<int> added{0}, deleted{0}, timeouts{0}, handlerAdds{0};
  scheduler.OnRetry = [&](TObject* sender, const TqelBytes&, const std::string&, std::uint16_t) {
    const int n = handlerAdds++;
    // Handler items are retried too and come back here. Without this cap each of them would add
    // another, and the total would never settle.
    if (n >= 20) return;
    ++added;  // counted before the item exists, so "all accounted for" is never premature
    static_cast<TqelUDPRetransmissions*>(sender)->AddItem(Item("handler-" + std::to_string(n)));
  };
  scheduler.OnTimeout = [&](TObject*, const TqelBytes&, const std::string&, std::uint16_t) {
    ++timeouts;
  };
  scheduler.SetEnabled(true);
  std::vector<std::thread> producers;
  for (int t = 0; t < 2; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string prefix = std::to_string(t) + "-";
        ++added;
        scheduler.AddItem(Item(prefix + std::to_string(i)));
        // Each odd step tries to delete the item added one step before, so at i=1 the target is
        // item 0. The scan may have given it up already; DeleteItem then returns false and the
        // item is counted among the time-outs instead.
        if (i % 2 == 1 && scheduler.DeleteItem(prefix + std::to_string(i - 1))) ++deleted;
        if (i % 10 == 0) std::this_thread::sleep_for(5ms);
      }
    });
  }
  for (auto& p : producers) p.join();
  ASSERT_TRUE(PumpUntil([&] { return timeouts + deleted == added; }, 20s))
      << timeouts << " + " << deleted << " of " << added;
  EXPECT_EQ(scheduler.Queue().Count(), 0);
  // The producers add 2 x 100 items; the handler adds up to 20 more, depending on how many retries
  // took place.
  EXPECT_GE(added.load(), 200);
}

// Counts its own destruction, so a test can see when the scheduler frees an item. The counter is
// held by reference and must outlive the scheduler that owns the item.
class CountedItem : public TqelUDPRetransmissionItem {
 public:
  explicit CountedItem(std::atomic<int>& freed) : freed_(freed) {}
  ~CountedItem() override { ++freed_; }

 private:
  std::atomic<int>& freed_;
};

TEST(RetransmissionsLifecycle, DestroyingTheSchedulerFreesPendingItems) {
  std::atomic<int> freed{0};
  {
    TqelUDPRetransmissions scheduler;
    // A wait of one minute keeps the items pending for the whole test, so it is the destructor
    // that frees them, not a time-out.
    scheduler.RTO = 60000;
    scheduler.SetEnabled(true);
    auto* twice = new CountedItem(freed);
    scheduler.AddItem(twice);
    scheduler.AddItem(twice);  // one entry, one owner
    scheduler.AddItem(std::make_unique<CountedItem>(freed));
    EXPECT_EQ(scheduler.Queue().Count(), 2);
  }
  // The raw pointer was added twice but must be freed once: 2 is one for it and one for the
  // unique_ptr item. A count of 3 would mean a double delete.
  EXPECT_EQ(freed, 2);
}

TEST(RetransmissionsLifecycle, DestroyedFromInsideItsOwnHandler) {
  std::atomic<int> freed{0};
  std::mutex mutex;  // guards scheduler
  auto scheduler = std::make_unique<TqelUDPRetransmissions>();
  std::atomic<int> timeouts{0};
  {
    // The handler needs this mutex to reset the pointer, so holding it keeps the scheduler alive
    // until the setup, including SetEnabled, is done.
    std::lock_guard lock(mutex);
    scheduler->OnTimeout = [&](TObject*, const TqelBytes&, const std::string&, std::uint16_t) {
      ++timeouts;
      std::lock_guard inner(mutex);
      scheduler.reset();
    };
    // Two items given up in the same scan: the second must not be reported by a dead scheduler.
    scheduler->AddItem(Item("first", 1));
    scheduler->AddItem(Item("second", 1));
    // Raised only after the first two adds. Those were queued with an RTO of 0 and are due at the
    // first scan, while the counted item waits a minute. It can therefore be freed only by the
    // scheduler's destruction, which is what the wait below looks for.
    scheduler->RTO = 60000;
    scheduler->AddItem(std::make_unique<CountedItem>(freed));
    scheduler->SetEnabled(true);
  }
  ASSERT_TRUE(PumpUntil([&] { return freed == 1; }));
  // The handler holds the mutex until it returns, so taking it here also waits for the handler to
  // be finished with this test's locals.
  std::lock_guard lock(mutex);
  EXPECT_EQ(scheduler, nullptr);
  EXPECT_EQ(timeouts, 1);
}

// ---- the client's reactions ----

std::unique_ptr<TqelUDPCLient> ClientFor(std::uint16_t port, TwsNotifyEvent mode) {
  auto client = std::make_unique<TqelUDPCLient>();
  client->SetNotifyEvents(mode);
  client->SetHost("127.0.0.1");
  client->SetPort(port);
  return client;
}

// Returns a scheduler that is already running with an empty queue. Tests hand it to a client,
// which then owns it, and add items through client->Retransmissions().
std::unique_ptr<TqelUDPRetransmissions> Scheduler(int rto, int maxRetries) {
  auto scheduler = std::make_unique<TqelUDPRetransmissions>();
  scheduler->RTO = rto;
  scheduler->MaxRetries = maxRetries;
  scheduler->SetEnabled(true);
  return scheduler;
}

TEST(RetransmissionClient, HasNoSchedulerAndDefaultOptionsUntilGivenOne) {
  TqelUDPCLient client;
  EXPECT_EQ(client.Retransmissions(), nullptr);
  EXPECT_FALSE(client.RetransmissionOptions().Enabled);
  EXPECT_EQ(client.RetransmissionOptions().RTO, 500);
  TqelUDPRetransmissionClient_Options options;
  options.MaxRetries = 3;
  client.SetRetransmissionOptions(options);
  EXPECT_EQ(client.RetransmissionOptions().MaxRetries, 3);
}

// One item without an address and one with its own are queued together. Each peer must receive
// only its own item's payload, and both time-outs must arrive through the client's event.
TEST(RetransmissionClient, RetriesGoToTheItemsAddressOrTheDefaultPeerThenTimeOut) {
  UdpEchoPeer defaultPeer(/*echo=*/false), otherPeer(/*echo=*/false);
  auto client = ClientFor(defaultPeer.Port(), neNoSync);
  std::mutex mutex;
  std::vector<Fired> timeouts;
  client->OnRetransmissionTimeout = [&](TObject* sender, const TqelBytes& bytes,
                                        const std::string& ip, std::uint16_t port) {
    std::lock_guard lock(mutex);
    timeouts.push_back({true, Text(bytes), ip, port, sender, Clock::now()});
  };
  client->SetRetransmissions(Scheduler(50, 2));  // one retry each, then given up
  client->Retransmissions()->AddItem(Item("to-default"));
  client->Retransmissions()->AddItem(Item("to-other", 7, "127.0.0.1", otherPeer.Port()));

  ASSERT_TRUE(defaultPeer.WaitForCount(1));
  ASSERT_TRUE(otherPeer.WaitForCount(1));
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(mutex);
    return timeouts.size() == 2;
  }));
  for (const auto& d : defaultPeer.Received()) EXPECT_EQ(Text(d.bytes), "to-default");
  for (const auto& d : otherPeer.Received()) EXPECT_EQ(Text(d.bytes), "to-other");
  // The retry leaves from the client's own socket, so an answer from the peer would come back to
  // the port the client reads.
  EXPECT_EQ(defaultPeer.Received()[0].fromPort, client->GetUDPSocket()->LocalPort());

  std::lock_guard lock(mutex);
  for (const Fired& f : timeouts) {
    // The client reports itself as sender, not the scheduler that it owns.
    EXPECT_EQ(f.sender, client.get());
    if (f.text == "to-other") {
      EXPECT_EQ(f.ip, "127.0.0.1");
      EXPECT_EQ(f.port, otherPeer.Port());
    } else {
      EXPECT_EQ(f.text, "to-default");
      // The time-out hands back the address as it was stored in the item. It is not filled in with
      // the default peer that the retry went to.
      EXPECT_EQ(f.ip, "");
    }
  }
}

// An exception raised while the scheduler handles a retry must come out of the client's own error
// event, with the message unchanged and a socket given.
TEST(RetransmissionClient, SchedulerFailureReachesOnUDPException) {
  UdpEchoPeer peer(false);
  auto client = ClientFor(peer.Port(), neAsynchronous);
  std::mutex mutex;
  std::vector<std::string> errors;
  client->OnUDPException = [&](TObject*, TqelUDPSocket* socket, const Exception& e) {
    std::lock_guard lock(mutex);
    errors.push_back(e.Message() + (socket != nullptr ? "" : " (no socket)"));
  };
  client->SetRetransmissions(Scheduler(0, 2));
  // Set after the scheduler is handed over, so that this handler runs for the retry in place of
  // the client's resend.
  client->Retransmissions()->OnRetry = [](TObject*, const TqelBytes&, const std::string&,
                                          std::uint16_t) { throw Exception("resend refused"); };
  client->Retransmissions()->AddItem(Item("x"));
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(mutex);
    return !errors.empty();
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(errors[0], "resend refused");
}

// Answers a datagram with "ack:<datagram>" only when its third copy arrives, as if the first two
// were lost on the way.
class LossyAckPeer {
 public:
  // The thread starts in the initialiser list. It may use the socket and both counters at once
  // because thread_ is declared last and they are built before it; moving it up would break that.
  LossyAckPeer() : thread_([this] { Loop(); }) {}
  ~LossyAckPeer() {
    // The flag must be set before the join. The loop sees it because Receive gives up after a
    // short wait even when no datagram comes.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t Port() const { return socket_.Port(); }
  int Copies() const { return copies_; }

 private:
  void Loop() {
    while (!stop_) {
      TqelBytes bytes;
      std::uint16_t from = 0;
      if (!socket_.Receive(bytes, from, 20)) continue;
      // Exactly the third copy is answered, once. Later copies are counted but get no reply.
      if (++copies_ == 3) socket_.SendTo(from, Bytes("ack:" + Text(bytes)));
    }
  }
  test::PlainUdpPeer socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> copies_{0};
  std::thread thread_;
};

// The whole cycle of a reliable send: WriteData sends the first copy, the queued item supplies the
// second and third, and the reply to the third removes the item from within the read handler.
TEST(RetransmissionClient, ResendsUntilThePeersAcknowledgementDeletesTheItem) {
  LossyAckPeer peer;
  auto client = ClientFor(peer.Port(), neNoSync);
  std::atomic<bool> acknowledged{false}, timedOut{false};
  client->OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) {
    // Takes the result of the delete, so the flag turns true only if the item was still queued
    // when the reply came.
    if (Text(bytes) == "ack:42") acknowledged = client->Retransmissions()->DeleteItem("42");
  };
  client->OnRetransmissionTimeout = [&](TObject*, const TqelBytes&, const std::string&,
                                        std::uint16_t) { timedOut = true; };
  // Copies at about 0, 150 and 450 ms; the next would be due at about 1050 ms.
  client->SetRetransmissions(Scheduler(150, 5));

  client->WriteData(Bytes("42"));
  client->Retransmissions()->AddItem(Item("42"));
  ASSERT_TRUE(PumpUntil([&] { return acknowledged.load(); }));
  EXPECT_EQ(client->Retransmissions()->Queue().Count(), 0);
  EXPECT_EQ(peer.Copies(), 3);
  EXPECT_FALSE(timedOut);
}

// Destroys the client in the middle of its resends. The test passes if this neither crashes nor
// hangs. The limit of 1000 keeps the item from being given up first, and waiting for two datagrams
// shows that the scheduler is at work.
TEST(RetransmissionClientLifecycle, DestroyedWhileItsSchedulerRuns) {
  UdpEchoPeer peer(false);
  auto client = ClientFor(peer.Port(), neNoSync);
  client->SetRetransmissions(Scheduler(0, 1000));  // resends at every scan
  client->Retransmissions()->AddItem(Item("x"));
  ASSERT_TRUE(peer.WaitForCount(2));
  client.reset();
}

// The time-out handler destroys the client, and with it the scheduler whose scan led to the call.
// The mutex is held during setup, so the client cannot vanish before the item has been added.
TEST(RetransmissionClientLifecycle, DestroyedFromInsideOnRetransmissionTimeout) {
  UdpEchoPeer peer(false);
  std::mutex mutex;  // guards client
  std::unique_ptr<TqelUDPCLient> client = ClientFor(peer.Port(), neNoSync);
  {
    std::lock_guard lock(mutex);
    client->OnRetransmissionTimeout = [&](TObject*, const TqelBytes&, const std::string&,
                                          std::uint16_t) {
      std::lock_guard inner(mutex);
      client.reset();
    };
    client->SetRetransmissions(Scheduler(0, 2));
    client->Retransmissions()->AddItem(Item("x"));
  }
  ASSERT_TRUE(PumpUntil([&] {
    // Reading the pointer under the mutex avoids a race with the reset. Seeing null here also
    // means that the handler has released the lock and no longer needs the test's locals.
    std::lock_guard lock(mutex);
    return client == nullptr;
  }));
}

}  // namespace
}  // namespace qel
