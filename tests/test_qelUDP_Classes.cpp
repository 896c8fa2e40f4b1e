// Event delivery through the main-thread drains: producers go on while queued handlers run, and
// every way a handler can end its own component returns while peers keep sending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "MainThreadQueue.h"
#include "PlainUdpPeer.h"
#include "TestSupport.h"
#include "qelP2P.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using test::DeadlockWatchdog;
using test::PlainUdpPeer;
using test::PumpFor;
using test::PumpUntil;

// A peer that keeps sending datagrams of one size to the given ports, a few at a time, until it
// is destroyed (or a bound is reached).
class SendingPeer {
 public:
  SendingPeer(std::vector<std::uint16_t> ports, std::size_t size)
      : ports_(std::move(ports)), datagram_(size, 'x'), thread_([this] { Run(); }) {}
  ~SendingPeer() {
    stop_ = true;
    thread_.join();
  }
  SendingPeer(const SendingPeer&) = delete;
  SendingPeer& operator=(const SendingPeer&) = delete;
  std::size_t Sent() const { return sent_.load(); }

 private:
  void Run() {
    while (!stop_ && sent_ < 2000000) {
      for (const std::uint16_t port : ports_) {
        if (peer_.SendTo(port, datagram_)) ++sent_;
      }
      std::this_thread::sleep_for(100us);
    }
  }
  PlainUdpPeer peer_;
  const std::vector<std::uint16_t> ports_;
  const TqelBytes datagram_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;  // last: starts once the fields above exist
};

// Counts, on the listener, the read notifications the dispatcher has taken.
class CountingServer : public TqelUDPServer {
 public:
  std::atomic<int> dispatched{0};
  ~CountingServer() override { ShutdownForDestruction(); }
  void DoNotifyUDPRead(TqelUDPSocket* socket) override {
    TqelUDPServer::DoNotifyUDPRead(socket);
    ++dispatched;
  }
};

// A main-thread handler that takes long holds up no listener: a burst sent while it runs is
// taken off the socket meanwhile (the kernel drops nothing) and all delivered afterwards, in order.
TEST(QueuedDelivery, SlowHandlerOnTheMainThreadDoesNotStopTheListener) {
  CountingServer server;
  server.SetNotifyEvents(neAsynchronous);
  server.SetHost("127.0.0.1");
  server.SetPort(0);
  constexpr int kBurst = 1000;
  // Well under what the socket's receive buffer holds: the burst is sent a part at a time, each
  // once the listener has taken the one before, so only a listener that stopped loses any.
  constexpr int kPart = 50;
  std::vector<std::string> delivered;  // main thread only
  std::atomic<bool> slowRunning{false};
  std::atomic<bool> burstSent{false};
  server.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) {
    delivered.push_back(test::Text(bytes));
    if (delivered.back() != "slow") return;
    slowRunning = true;
    std::this_thread::sleep_for(200ms);
    // The whole burst arrives while this handler runs.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!burstSent && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const auto port = static_cast<std::uint16_t>(server.Bindings().Items(0)->Port());
  PlainUdpPeer peer;
  ASSERT_TRUE(peer.SendTo(port, test::Bytes("slow")));
  std::atomic<int> takenDuringHandler{0};
  std::thread burst([&] {
    auto waitFor = [](const std::function<bool()>& condition) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      return condition();
    };
    if (!waitFor([&] { return slowRunning.load(); })) return;
    for (int sent = 0; sent < kBurst;) {
      for (int i = 0; i < kPart; ++i, ++sent) peer.SendTo(port, test::Bytes(std::to_string(sent)));
      if (!waitFor([&] { return server.dispatched.load() == sent + 1; })) break;
    }
    takenDuringHandler = server.dispatched.load() - 1;
    burstSent = true;
  });
  const bool all = PumpUntil([&] { return delivered.size() == kBurst + 1; }, 60s);
  burst.join();
  EXPECT_EQ(takenDuringHandler, kBurst);
  ASSERT_TRUE(all) << delivered.size() - 1 << " of " << kBurst << " delivered";
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(delivered[static_cast<std::size_t>(i) + 1], std::to_string(i));
}

enum class Subject { Server, ServerTwoBindings, Client, DTLSClient };
enum class Ending { Destroy, Deactivate, ClearDTLS };
enum class Handler { Read, Exception };

struct Cell {
  Subject subject;
  TwsNotifyEvent mode;
  Ending ending;
  Handler handler;
};

std::string Name(const Cell& cell) {
  static const char* const subjects[] = {"Server", "ServerTwoBindings", "Client", "DTLSClient"};
  static const char* const modes[] = {"NoSync", "Asynchronous", "Synchronous"};
  static const char* const endings[] = {"Destroy", "Deactivate", "ClearDTLS"};
  static const char* const handlers[] = {"Read", "Exception"};
  return std::string(subjects[static_cast<int>(cell.subject)]) + "_" + modes[static_cast<int>(cell.mode)] + "_" +
         endings[static_cast<int>(cell.ending)] + "_From" + handlers[static_cast<int>(cell.handler)];
}

void PrintTo(const Cell& cell, std::ostream* out) { *out << Name(cell); }

// Larger than the receive buffers of client and server (8192): each one is a receive error.
constexpr std::size_t kOversized = 9000;
// The handler ends its component at this event, with the peer's datagrams well under way.
constexpr int kEndingEvent = 10;

class EndFromHandler : public ::testing::TestWithParam<Cell> {
 protected:
  static void TearDownTestSuite() {
    // Stopped first: its listener records what it echoes in members destroyed before the server.
    if (echo_ != nullptr) echo_->server.SetActive(false);
    delete echo_;
    echo_ = nullptr;
  }

  // One run: the component is made, the peer sends, a handler ends the component at its tenth
  // event; then, if it still exists, the test destroys it while the peer goes on sending.
  void RunOnce(int run) {
    const Cell cell = GetParam();
    DeadlockWatchdog watchdog(Name(cell) + " run " + std::to_string(run), 60s);
    std::atomic<TqelUDPComponent*> owned{nullptr};
    std::vector<std::uint16_t> ports;
    TqelUDPServer* server = nullptr;
    TqelUDPCLient* client = nullptr;
    if (cell.subject == Subject::Server || cell.subject == Subject::ServerTwoBindings) {
      server = new TqelUDPServer();
      server->SetNotifyEvents(cell.mode);
      server->SetHost("127.0.0.1");
      server->SetPort(0);
      const int bindings = cell.subject == Subject::Server ? 1 : 2;
      for (int i = 0; i < bindings; ++i) server->Bindings().Add()->SetIP("127.0.0.1");
      owned = server;
    } else {
      client = new TqelUDPCLient();
      client->SetNotifyEvents(cell.mode);
      client->SetHost("127.0.0.1");
      if (cell.subject == Subject::DTLSClient) {
        if (echo_ == nullptr) echo_ = new test::DTLSEchoServer();
        client->SetPort(echo_->Port());
        client->SetDTLS(true);
        TqelUDPDTLSClient_Options options;
        options.CertFile = test::CertificateFolder::Get().client;
        options.KeyFile = options.CertFile;
        options.ConnectTimeout = 10000;
        client->SetDTLSOptions(options);
      }
      owned = client;
    }

    std::atomic<int> events{0};
    std::atomic<bool> armed{false};  // from here on the test itself no longer uses the component
    std::atomic<bool> ended{false};
    std::atomic<int> afterClear{0};
    auto onEvent = [&, server, client](TqelUDPSocket* socket) {
      if (!armed || ++events != kEndingEvent) return;
      switch (cell.ending) {
        case Ending::Destroy:
          delete owned.exchange(nullptr);
          break;
        case Ending::Deactivate:
          if (server != nullptr)
            server->SetActive(false);
          else
            client->StopReading();
          break;
        case Ending::ClearDTLS:
          if (socket != nullptr) socket->ClearDTLS();
          client->ClearDTLS();
          break;
      }
      ended = true;
    };
    // The DTLS client's traffic is its own echo: every reply goes out again.
    auto pingPong = [&](TqelUDPSocket* socket, const TqelBytes& bytes) {
      if (bytes == test::Bytes("after")) {
        ++afterClear;
        return;
      }
      if (!ended) socket->WriteData(bytes);
    };
    // Whatever happens, no component outlives this run's handlers.
    struct Release {
      std::atomic<TqelUDPComponent*>& owned;
      ~Release() { delete owned.exchange(nullptr); }
    } release{owned};
    TqelUDPComponent& component = *owned.load();
    if (cell.handler == Handler::Read) {
      component.OnUDPRead = [&](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
        onEvent(socket);
        if (client != nullptr && cell.subject == Subject::DTLSClient && owned.load() != nullptr)
          pingPong(socket, bytes);
      };
    } else {
      component.OnUDPException = [&](TObject*, TqelUDPSocket* socket, const Exception&) { onEvent(socket); };
      if (cell.subject == Subject::DTLSClient)
        component.OnUDPRead = [&](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
          pingPong(socket, bytes);
        };
    }

    if (server != nullptr) {
      server->SetActive(true);
      if (!server->Active()) {
        ADD_FAILURE() << "the server did not start";
        delete owned.exchange(nullptr);
        return;
      }
      for (int i = 0; i < server->Bindings().Count(); ++i)
        ports.push_back(static_cast<std::uint16_t>(server->Bindings().Items(i)->Port()));
    } else {
      ports.push_back(static_cast<std::uint16_t>(client->GetUDPSocket()->LocalPort()));
    }
    if (cell.subject == Subject::DTLSClient) {
      for (int i = 0; i < 4; ++i) client->WriteData(std::string("ping"));
    }
    armed = true;
    const bool plainReads = cell.handler == Handler::Read && cell.subject != Subject::DTLSClient;
    {
      SendingPeer peer(ports, plainReads ? 16 : kOversized);
      EXPECT_TRUE(PumpUntil([&] { return ended.load(); }, 30s)) << events.load() << " events";
      if (server != nullptr && cell.ending == Ending::Deactivate && ended) {
        EXPECT_FALSE(server->Active());
      }
      PumpFor(10ms);
      // Destroyed by the test, while the peer still sends.
      if (cell.ending != Ending::ClearDTLS) delete owned.exchange(nullptr);
    }
    if (cell.ending == Ending::ClearDTLS && ended) {
      // The client still works: the next write makes a new session. Written from another
      // thread: the handshake's reports may wait for the main thread meanwhile.
      std::string failure;
      std::thread writer([&] {
        try {
          client->WriteData(std::string("after"));
        } catch (const Exception& e) {
          failure = e.Message();
        }
      });
      EXPECT_TRUE(PumpUntil([&] { return afterClear.load() > 0; }, 20s));
      writer.join();
      EXPECT_EQ(failure, "");
    }
    delete owned.exchange(nullptr);
    PumpFor(1ms);
  }

  static test::DTLSEchoServer* echo_;
};

test::DTLSEchoServer* EndFromHandler::echo_ = nullptr;

// A deadlock shows in a few runs out of a hundred only: each cell runs several times.
constexpr int kRuns = 5;

TEST_P(EndFromHandler, Returns) {
  for (int run = 0; run < kRuns && !HasFatalFailure(); ++run) RunOnce(run);
}

std::vector<Cell> Cells() {
  std::vector<Cell> cells;
  for (const TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    for (const Handler handler : {Handler::Read, Handler::Exception}) {
      for (const Subject subject : {Subject::Server, Subject::ServerTwoBindings, Subject::Client}) {
        for (const Ending ending : {Ending::Destroy, Ending::Deactivate})
          cells.push_back({subject, mode, ending, handler});
      }
      for (const Ending ending : {Ending::Destroy, Ending::ClearDTLS})
        cells.push_back({Subject::DTLSClient, mode, ending, handler});
    }
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Table, EndFromHandler, ::testing::ValuesIn(Cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) { return Name(info.param); });

}  // namespace
}  // namespace qel
