#include "StressRuns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <random>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "DTLSTestSupport.h"
#include "TestSupport.h"
#include "qelP2P.h"
#include "qelSSL_DTLS.h"
#include "qelUDP_DTLSClient_Options.h"

namespace qel::test {

namespace {

using namespace std::chrono_literals;


// The last datagram a client's handler was given, for a thread waiting on it.
class Mailbox {
 public:
  void Put(const TqelBytes& bytes) {
    std::lock_guard lock(mutex_);
    last_ = bytes;
    ++count_;
    changed_.notify_all();
  }
  // Waits until a datagram equal to expected arrives; false after the time-out.
  bool WaitFor(const TqelBytes& expected, std::chrono::milliseconds timeout, bool& mismatch) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Read under the lock, so every later Put changes count_. An echo that came before this call
      // is caught by the comparison with last_ instead; expected must therefore not be empty, as
      // it would match a cleared mailbox.
      const std::size_t seen = count_;
      if (!changed_.wait_until(lock, deadline, [&] { return count_ != seen || last_ == expected; }))
        return false;
      if (last_ == expected) {
        // Uses the echo up, so a second wait for the same text needs a new datagram.
        last_.clear();
        return true;
      }
      mismatch = true;  // an echo of something else: keep waiting for ours
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  TqelBytes last_;
  std::size_t count_ = 0;
};

// Flood sources take ports below the kernel's ephemeral range, counting up from here, so a real
// client (which gets an ephemeral port) never lands on the address of a flood session.
constexpr std::uint16_t kFirstFloodPort = 1024;

// A socket on the next free loopback port at or after next, or -1 when the range is used up.
int OpenFreshSource(std::uint16_t& next, std::uint16_t firstEphemeral) {
  while (next < firstEphemeral) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // next moves on even when the bind fails, so a taken port is skipped and no source port is
    // used twice. From 1024 up to an ephemeral start of 32768 there are at most 31744 sources.
    sockaddr_in local = LoopbackV4(next++);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) return fd;
    close(fd);
  }
  return -1;
}

// Starts server as a DTLS echo on 127.0.0.1 with the options; its port, or 0 if it did not start.
std::uint16_t StartDTLSEcho(TqelUDPServer& server, const TqelUDPDTLS_Options& options) {
  server.SetHost("127.0.0.1");
  server.SetPort(0);
  server.SetDTLS(true);
  server.SetDTLSOptions(options);
  server.OnUDPRead = [](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
  server.SetActive(true);
  return server.Active() ? static_cast<std::uint16_t>(server.Bindings().Items(0)->Port()) : 0;
}

std::uint16_t FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 32768;
  range >> first;
  return static_cast<std::uint16_t>(first);
}

// A real first ClientHello and the second one, which carries a cookie: a client engine
// talking to a server engine over memory.
void MakeClientHellos(std::uint16_t port, const std::string& pem, TqelBytes& hello, TqelBytes& helloWithCookie) {
  TqelDTLS_Component maker, answerer;
  for (TqelDTLS_Component* engine : {&maker, &answerer}) {
    engine->DTLSOptions().CertFile = pem;
    engine->DTLSOptions().KeyFile = pem;
  }
  maker.DTLSOptions().Mode = dtlsmClient;
  TqelBytes verifyRequest;
  // The first flight fills hello and a later one helloWithCookie, so both must be empty on entry.
  maker.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& bytes, const void*) {
    (hello.empty() ? hello : helloWithCookie) = bytes;
  };
  answerer.OnWrite = [&](TObject*, const std::string&, std::uint16_t, const TqelBytes& bytes, const void*) {
    if (verifyRequest.empty()) verifyRequest = bytes;
  };
  // The three calls depend on the handlers running before each returns: Connect yields hello, Read
  // turns it into verifyRequest, and the last Read yields helloWithCookie. Its cookie comes from
  // answerer, not from the live server, which is why callers replace it.
  maker.Connect("127.0.0.1", port);
  answerer.Read("127.0.0.1", kFirstFloodPort, hello);
  maker.Read("127.0.0.1", port, verifyRequest);
}

struct LegitimateClient {
  TqelUDPCLient client;
  Mailbox mailbox;

  LegitimateClient(std::uint16_t port, const std::string& pem) {
    client.SetNotifyEvents(neNoSync);
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    client.SetDTLS(true);
    TqelUDPDTLSClient_Options options;
    options.CertFile = pem;
    options.KeyFile = pem;
    options.ConnectTimeout = 10000;
    client.SetDTLSOptions(options);
    client.OnUDPRead = [this](TObject*, TqelUDPSocket*, const TqelBytes& bytes) { mailbox.Put(bytes); };
  }
  // Empty on success, else what went wrong.
  std::string RoundTrip(const std::string& text) {
    // Failures become text because the flood calls this on a std::thread, where an escaping
    // exception would end the process.
    try {
      client.WriteData(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    bool mismatch = false;
    return mailbox.WaitFor(Bytes(text), 10s, mismatch) ? "" : "no echo within 10 s";
  }
};

}  // namespace

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  // The second field counts pages: 2500 pages of 4096 bytes give 10240000. An unreadable file
  // gives 0.
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

FloodResult RunHandshakeFlood(const FloodSettings& settings) {
  FloodResult result;
  TqelUDPServer server;
  TqelUDPDTLS_Options options = DTLSServerOptions(settings.certificate);
  options.MaxPendingHandshakes = settings.maxPendingHandshakes;
  const std::uint16_t port = StartDTLSEcho(server, options);
  if (port == 0) {
    result.legitimateError = "the server did not start";
    return result;
  }

  // A real first ClientHello and the second one, which carries a cookie; each source puts its
  // own cookie into the second.
  TqelBytes hello, helloWithCookie;
  MakeClientHellos(port, settings.certificate, hello, helloWithCookie);

  LegitimateClient first(port, settings.certificate);
  result.legitimateError = first.RoundTrip("before the flood");
  if (!result.legitimateError.empty()) return result;
  // Taken after one full session, so what the server and the library allocate once for it is not
  // counted as flood growth.
  result.residentBefore = ResidentBytes();

  std::uint16_t nextSourcePort = kFirstFloodPort;
  const std::uint16_t firstEphemeral = FirstEphemeralPort();
  std::thread legitimate;
  std::vector<std::uint8_t> answer(2048);
  for (std::size_t i = 0; i < settings.sources; ++i) {
    if (i == settings.sources / 2) {
      legitimate = std::thread([&] {
        LegitimateClient during(port, settings.certificate);
        // The thread writes just the two legitimate members, which the flooding thread leaves
        // alone until the join, so no lock is needed.
        result.legitimateError = during.RoundTrip("during the flood");
        result.legitimateServed = result.legitimateError.empty();
      });
    }
    const int fd = OpenFreshSource(nextSourcePort, firstEphemeral);
    if (fd < 0) break;
    const sockaddr_in to = LoopbackV4(port);
    // Returns -1 when the datagram was not sent, 0 without a usable answer within 5 s, else the
    // answer's length. The caller counts a source as sent from 0 upwards.
    auto exchange = [&](const TqelBytes& datagram) {
      if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(datagram.size()))
        return -1;
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 5000) != 1) return 0;
      return static_cast<int>(std::max<ssize_t>(recv(fd, answer.data(), answer.size(), 0), 0));
    };
    const int got = exchange(hello);
    if (got >= 0) ++result.sent;
    if (got > 0) {
      ++result.answered;
      const TqelBytes cookie = VerifyRequestCookie(TqelBytes(answer.begin(), answer.begin() + got));
      if (settings.returnCookies && !cookie.empty() && exchange(WithCookie(helloWithCookie, cookie)) > 0)
        ++result.continued;
      result.maxPending = std::max(result.maxPending, server.DTLSPendingHandshakeCount());
    }
    close(fd);
    // The size check keeps the divisor from being 0. With 10000 sources a sample falls every 1000;
    // with 25 the step is 2, which gives 12 samples, not 10.
    if (settings.sources >= 10 && (i + 1) % (settings.sources / 10) == 0)
      result.residentDuring.emplace_back(i + 1, ResidentBytes());
  }
  if (legitimate.joinable()) legitimate.join();
  result.pendingAfter = server.DTLSPendingHandshakeCount();
  result.sessionsAfter = server.DTLSSessionCount();
  result.residentAfter = ResidentBytes();
  return result;
}

namespace {

// A datagram shaped as a DTLS 1.2 application-data record of epoch 1, random inside: what a
// peer sends once it believes its session is up.
TqelBytes JunkRecord(std::size_t size, std::uint64_t sequence, std::mt19937& random) {
  // The header takes 13 bytes, so 14 is the least that still carries a payload; record[3], the
  // high byte of the epoch, stays 0.
  TqelBytes record(std::max<std::size_t>(size, 14));
  const std::size_t length = record.size() - 13;
  record[0] = 23;
  record[1] = 0xFE;
  record[2] = 0xFD;
  record[4] = 1;
  // Six bytes, highest first: sequence 258 becomes 0, 0, 0, 0, 1, 2.
  for (int i = 0; i < 6; ++i) record[5 + i] = static_cast<std::uint8_t>(sequence >> (8 * (5 - i)));
  // A size of 1000 leaves 987 bytes of payload, 0x03DB, stored as 03 then DB.
  record[11] = static_cast<std::uint8_t>(length >> 8);
  record[12] = static_cast<std::uint8_t>(length);
  for (std::size_t i = 13; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(random());
  return record;
}

}  // namespace

HostileResult RunHostilePeer(const HostileSettings& settings) {
  HostileResult result;
  TqelUDPServer server;
  TqelUDPLogFile logFile = server.LogFile();
  logFile.Enabled = false;
  server.SetLogFile(logFile);
  const std::uint16_t port = StartDTLSEcho(server, DTLSServerOptions(settings.certificate));
  if (port == 0) {
    result.error = "the server did not start";
    return result;
  }
  LegitimateClient probe(port, settings.certificate);
  result.error = probe.RoundTrip("before");
  if (!result.error.empty()) return result;

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = LoopbackV4(port);
  // Connecting fixes the server as the peer, so plain send and recv work, and the ending and the
  // flood share one source port.
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    result.error = "no socket for the hostile peer";
    return result;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::vector<std::uint8_t> answer(4096);
  auto exchange = [&](const TqelBytes& datagram) {
    if (send(fd, datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size())) return 0;
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 5000) != 1) return 0;
    return static_cast<int>(std::max<ssize_t>(recv(fd, answer.data(), answer.size(), 0), 0));
  };
  std::uint64_t sequence = 2;  // the record numbers this peer used so far
  if (settings.ending == HostileEnding::alertAfterCookie) {
    TqelBytes hello, helloWithCookie;
    MakeClientHellos(port, settings.certificate, hello, helloWithCookie);
    const int got = exchange(hello);
    const TqelBytes cookie = VerifyRequestCookie(TqelBytes(answer.begin(), answer.begin() + got));
    if (cookie.empty() || exchange(WithCookie(helloWithCookie, cookie)) <= 0) {
      result.error = "the server did not continue after the cookie";
      return result;
    }
    const TqelBytes alert = PlainFatalAlert(40, sequence++);
    if (send(fd, alert.data(), alert.size(), 0) != static_cast<ssize_t>(alert.size())) {
      result.error = "the alert was not sent";
      return result;
    }
  } else {
    // A real client on the same socket, so the flood comes from its address and port.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(DTLS_client_method()), &SSL_CTX_free);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    // BIO_NOCLOSE leaves fd open when ssl is freed, because the junk still has to go out through
    // it.
    BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &to);
    timeval timeout{5, 0};
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &timeout);
    // ssl takes over the BIO here; passing it for both directions hands over a single reference,
    // so it must not be freed separately.
    SSL_set_bio(ssl.get(), bio, bio);
    const std::string text = "hostile";
    char reply[64];
    if (SSL_connect(ssl.get()) != 1 || SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) <= 0 ||
        SSL_read(ssl.get(), reply, sizeof reply) <= 0) {
      result.error = "the hostile peer's handshake or echo failed";
      return result;
    }
    SSL_shutdown(ssl.get());  // sends close_notify; the server's answer does not matter
    // Beyond the few records the finished session used, so the junk does not repeat their numbers.
    sequence = 100;
  }
  result.ended = true;
  // The probe's echo shows that the server has already taken the ending, so the session count
  // below is not read too early. That count can include the probe's own session.
  result.error = probe.RoundTrip("after the ending");
  if (!result.error.empty()) return result;
  result.sessionsAfterEnding = server.DTLSSessionCount();
  result.residentBefore = ResidentBytes();

  std::mt19937 random(12345);
  const std::size_t batch = std::max<std::size_t>(settings.batch, 1);
  for (std::size_t i = 0; i < settings.datagrams; ++i) {
    const TqelBytes datagram = JunkRecord(settings.size, sequence++, random);
    if (send(fd, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size())) ++result.sent;
    // Covers an incomplete final batch: 120 datagrams in batches of 50 are probed after 50, 100
    // and 120.
    const bool last = i + 1 == settings.datagrams;
    if ((i + 1) % batch == 0 || last) {
      // The server's own socket takes the probe's datagram after the batch, so its echo means
      // the batch went through the server first.
      result.error = probe.RoundTrip("after " + std::to_string(i + 1));
      if (!result.error.empty()) return result;
    }
    if (settings.datagrams >= 10 && (i + 1) % (settings.datagrams / 10) == 0)
      result.residentDuring.emplace_back(i + 1, ResidentBytes());
  }
  result.probeServed = true;
  result.sessionsAfter = server.DTLSSessionCount();
  result.residentAfter = ResidentBytes();
  return result;
}

SoakResult RunEchoSoak(const SoakSettings& settings) {
  SoakResult result;
  TqelUDPServer server;
  server.SetHost("127.0.0.1");
  server.SetPort(0);
  server.OnUDPRead = [](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) { socket->WriteData(bytes); };
  server.SetActive(true);
  if (!server.Active()) {
    result.error = "the server did not start";
    return result;
  }
  const std::uint16_t port = server.Bindings().Items(0)->Port();

  std::shared_mutex gate;  // shared: a client's send and wait; exclusive: a restart
  std::mutex resultMutex;  // guards result
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // A twentieth of the run: 1000000 gives 50000, and fewer than 20 give 1. With a single datagram
  // that index is not reached and residentStart stays 0.
  const std::size_t warmUp = std::max<std::size_t>(1, settings.datagrams / 20);

  // The first error is kept, and the clients stop at their next loop check. It locks resultMutex,
  // so it must not be called with that mutex held.
  auto fail = [&](const std::string& error) {
    std::lock_guard lock(resultMutex);
    if (result.error.empty()) result.error = error;
    failed = true;
  };
  auto run = [&](int id) {
    TqelUDPCLient client;
    Mailbox mailbox;
    client.SetNotifyEvents(neNoSync);
    client.SetHost("127.0.0.1");
    client.SetPort(port);
    client.OnUDPRead = [&](TObject*, TqelUDPSocket*, const TqelBytes& bytes) { mailbox.Put(bytes); };
    std::size_t sent = 0, echoed = 0, mismatched = 0;
    while (!failed) {
      // Hands each index to exactly one client, so the total does not depend on the number of
      // clients. At the end a client draws one index beyond the range and stops.
      const std::size_t index = next++;
      if (index >= settings.datagrams) break;
      if (index == warmUp) {
        std::lock_guard lock(resultMutex);
        result.residentStart = ResidentBytes();
      }
      {
        // Held until the echo has arrived or timed out, so a restart cannot begin with this
        // datagram in flight.
        std::shared_lock lock(gate);
        // Client 2 with index 57 sends "2:57". No two payloads are equal, so a late echo cannot
        // pass for this one.
        const TqelBytes payload = Bytes(std::to_string(id) + ":" + std::to_string(index));
        client.WriteData(payload);
        ++sent;
        bool mismatch = false;
        if (mailbox.WaitFor(payload, std::chrono::milliseconds(settings.echoTimeoutMs), mismatch))
          ++echoed;
        else
          fail("datagram " + std::to_string(index) + " of client " + std::to_string(id) +
               " was not echoed");
        if (mismatch) ++mismatched;
      }
      // The shared lock is gone by now; taking the exclusive one while holding it would block this
      // thread forever. restartEvery must not be 0. With 1000000 datagrams and 100000 per restart
      // there are 9 restarts, as none follows the last datagram.
      if ((index + 1) % settings.restartEvery == 0 && index + 1 < settings.datagrams) {
        std::unique_lock lock(gate);
        server.SetActive(false);
        server.SetActive(true);
        if (!server.Active() || server.Bindings().Items(0)->Port() != port)
          fail("the server did not come back on its port");
        // Locked after the check, because fail() takes the same mutex.
        std::lock_guard guard(resultMutex);
        ++result.restarts;
      }
    }
    std::lock_guard lock(resultMutex);
    result.sentWhileActive += sent;
    result.echoed += echoed;
    result.mismatched += mismatched;
  };
  std::vector<std::thread> clients;
  for (int id = 0; id < settings.clients; ++id) clients.emplace_back(run, id);
  for (std::thread& client : clients) client.join();
  result.residentEnd = ResidentBytes();
  return result;
}

}  // namespace qel::test
