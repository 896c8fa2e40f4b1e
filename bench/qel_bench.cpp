// In-process measurements for bench/run. Each command prints one line of numbers.
//   client-rtt PORT COUNT SIZE   our client component: COUNT sequential round trips against the
//                                echo at 127.0.0.1:PORT -> "p50_us p99_us round_trips_per_s lost"
//   dtls-connect PORT COUNT PEM [WARM_PORT]
//                                COUNT fresh DTLS clients, each timed from its first write to its
//                                echo (handshake included), after an untimed one against
//                                WARM_PORT -> "p50_ms min_ms max_ms"
//   dtls-resume PORT PEM WARM_PORT
//                                one fresh DTLS client, after an untimed one against WARM_PORT:
//                                its first write (a full handshake + echo), then a quiet spell,
//                                then a write that closes the first session and resumes it (an
//                                abbreviated handshake + echo; fails if the server's certificate
//                                was checked again)
//                                -> "full_ms resumed_ms"
//   dtls-rtt PORT COUNT PEM      one DTLS client, COUNT round trips after the handshake
//                                -> "p50_us p99_us round_trips_per_s"
//   idle-cpu SECONDS             an idle client component's CPU -> "percent_of_one_core"
//   dtls-peers PORT PID PEERS ECHOES
//                                PEERS OpenSSL DTLS peers on one socket each, every one finished
//                                with an echo and then left idle (its SSL freed, its port kept);
//                                the RSS growth of process PID; then 5 new peers, each timed from
//                                its handshake to its first echo, and ECHOES round trips of the
//                                oldest and of the newest peer, alternating
//                                -> "kib_per_peer rss_before_kib rss_after_kib new_peer_ms
//                                    oldest_p50_us newest_p50_us oldest_p99_us newest_p99_us"
//   handshakes PORT PID SECONDS CLIENTS [resume]
//                                CLIENTS threads of bare OpenSSL DTLS clients, each over and over:
//                                a fresh socket (so a new peer), a full handshake, one echo, a
//                                close_notify; for SECONDS. PID is the server's process, whose CPU
//                                time is read from /proc. With resume, each client first makes
//                                one untimed full handshake and keeps its session, then offers it
//                                in every handshake of the run; one that is not resumed fails it
//                                -> "handshakes_per_s server_cpu_us_per_handshake
//                                    client_cpu_us_per_handshake server_cores client_cores
//                                    failures cookie_exchanges_percent group handshakes"
//   free-port                    a UDP port on 127.0.0.1 free at the moment
//   wait-bound PORT SECONDS      waits until something holds UDP 127.0.0.1:PORT (exit 1 if not)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qelP2P.h"

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "qel_bench: %s\n", why.c_str());
  std::exit(1);
}

// Set by a handler on another thread, waited for with a generous time-out.
class Signal {
 public:
  void Set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const bool ok = cv_.wait_for(lock, timeout, [this] { return set_; });
    set_ = false;
    return ok;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

void PlainClient(qel::TqelUDPCLient& client, int port) {
  client.SetNotifyEvents(qel::neNoSync);
  client.OnUDPException = [](qel::TObject*, qel::TqelUDPSocket*, const qel::Exception& e) {
    std::fprintf(stderr, "qel_bench: client exception: %s\n", e.Message().c_str());
  };
  qel::TqelUDPLogFile logFile = client.LogFile();
  logFile.Enabled = false;
  client.SetLogFile(logFile);
  client.SetHost("127.0.0.1");
  client.SetPort(port);
}

// The handler sends the next datagram as soon as the echo of the last one is in, like a
// program answering from its read handler. Each datagram carries its sequence number, so a
// late echo of a datagram sent again after 1 s of silence does not start a second chain.
int ClientRtt(int port, int count, int size) {
  qel::TqelUDPCLient client;
  PlainClient(client, port);
  qel::TqelBytes payload(static_cast<std::size_t>(std::max(size, 8)), 'x');
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  std::uint64_t sequence = 0;
  int stale = 0;
  Clock::time_point sent;
  Signal finished;
  std::mutex mutex;  // the handler's thread and this one share the state above
  auto sendNext = [&] {  // caller holds mutex
    ++sequence;
    std::memcpy(payload.data(), &sequence, sizeof sequence);
    sent = Clock::now();
    client.WriteData(payload);
  };
  client.OnUDPRead = [&](qel::TObject*, qel::TqelUDPSocket*, const qel::TqelBytes& bytes) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex);
    std::uint64_t echoed = 0;
    if (bytes.size() == payload.size()) std::memcpy(&echoed, bytes.data(), sizeof echoed);
    if (echoed != sequence) {
      ++stale;
      return;
    }
    samples.push_back(Micros(now - sent));
    if (static_cast<int>(samples.size()) >= count) {
      finished.Set();
      return;
    }
    sendNext();
  };
  const Clock::time_point start = Clock::now();
  int lost = 0;
  {
    std::lock_guard lock(mutex);
    sendNext();
  }
  while (!finished.Wait(std::chrono::milliseconds(1000))) {
    if (++lost > 10) Fail("echo does not answer");
    std::lock_guard lock(mutex);
    sendNext();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  client.OnUDPRead = nullptr;
  std::lock_guard lock(mutex);
  std::printf("%.1f %.1f %.0f %d\n", Percentile(samples, 50), Percentile(samples, 99),
              static_cast<double>(samples.size()) / seconds, lost);
  if (std::getenv("QEL_BENCH_DEBUG"))
    std::fprintf(stderr, "max %.1f us, %d stale echoes\n", Percentile(samples, 100), stale);
  return 0;
}

struct DtlsProbe {
  Signal echoed;
  std::atomic<int> errors{0};
  std::string lastError;
  std::mutex mutex;
};

void DtlsClient(qel::TqelUDPCLient& client, DtlsProbe& probe, int port, const std::string& pem) {
  PlainClient(client, port);
  client.SetDTLS(true);
  qel::TqelUDPDTLSClient_Options options = client.DTLSOptions();
  options.CertFile = pem;  // the engine wants a certificate of its own, even as a client
  options.KeyFile = pem;
  options.VerifyCertificate = false;
  options.ConnectTimeout = 10000;
  client.SetDTLSOptions(options);
  client.OnUDPRead = [&probe](qel::TObject*, qel::TqelUDPSocket*, const qel::TqelBytes&) { probe.echoed.Set(); };
  client.OnUDPException = [&probe](qel::TObject*, qel::TqelUDPSocket*, const qel::Exception& e) {
    std::lock_guard lock(probe.mutex);
    ++probe.errors;
    probe.lastError = e.Message();
  };
}

// One line, newline-terminated: the openssl echo loop passes lines.
const std::string kDtlsMessage = std::string(63, 'd') + "\n";

// A first handshake in a process pays for OpenSSL's one-time set-up; warmPort (0: none) takes it
// outside the timing, so the figures compare the servers, not the process start.
int DtlsConnect(int port, int count, const std::string& pem, int warmPort) {
  auto connect = [&](int to) {
    DtlsProbe probe;
    qel::TqelUDPCLient client;
    DtlsClient(client, probe, to, pem);
    const Clock::time_point start = Clock::now();
    client.WriteData(kDtlsMessage);
    if (!probe.echoed.Wait(std::chrono::milliseconds(10000))) Fail("no DTLS echo: " + probe.lastError);
    return Micros(Clock::now() - start) / 1000.0;
  };
  if (warmPort != 0) connect(warmPort);
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) samples.push_back(connect(port));
  std::printf("%.2f %.2f %.2f\n", Percentile(samples, 50), *std::min_element(samples.begin(), samples.end()),
              *std::max_element(samples.begin(), samples.end()));
  return 0;
}

// A fresh client that checks the server (CA file: the server's own certificate) and handshakes
// anew after a quiet spell: its first write makes a full handshake, the write after the spell
// resumes. The certificate check runs in a full handshake only, so it tells them apart.
int DtlsResume(int port, const std::string& pem, int warmPort) {
  constexpr std::uint32_t kQuietMs = 100;
  auto connect = [&](int to, bool time) {
    DtlsProbe probe;
    qel::TqelUDPCLient client;
    DtlsClient(client, probe, to, pem);
    qel::TqelUDPDTLSClient_Options options = client.DTLSOptions();
    options.VerifyCertificate = true;
    options.CAFile = pem;
    options.AutoHandshakeTimeout = kQuietMs;
    client.SetDTLSOptions(options);
    std::atomic<int> checks{0};
    client.OnDTLSVerifyPeer = [&checks](qel::TObject*, qel::TIdX509*, bool ok, int depth, int) {
      if (depth == 0) ++checks;
      return ok;
    };
    auto echo = [&] {
      const Clock::time_point start = Clock::now();
      client.WriteData(kDtlsMessage);
      if (!probe.echoed.Wait(std::chrono::milliseconds(10000))) Fail("no DTLS echo: " + probe.lastError);
      return Micros(Clock::now() - start) / 1000.0;
    };
    const double full = echo();
    if (checks.load() != 1) Fail("the first handshake did not check the server's certificate");
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuietMs + 50));
    const double resumed = echo();
    if (checks.load() != 1) Fail("the handshake after the quiet spell was not resumed");
    if (time) std::printf("%.2f %.2f\n", full, resumed);
  };
  connect(warmPort, false);
  connect(port, true);
  return 0;
}

int DtlsRtt(int port, int count, const std::string& pem) {
  DtlsProbe probe;
  qel::TqelUDPCLient client;
  DtlsClient(client, probe, port, pem);
  client.WriteData(kDtlsMessage);
  if (!probe.echoed.Wait(std::chrono::milliseconds(10000))) Fail("no DTLS echo: " + probe.lastError);
  std::vector<double> samples;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    const Clock::time_point sent = Clock::now();
    client.WriteData(kDtlsMessage);
    if (!probe.echoed.Wait(std::chrono::milliseconds(2000))) Fail("DTLS echo lost");
    samples.push_back(Micros(Clock::now() - sent));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.1f %.1f %.0f\n", Percentile(samples, 50), Percentile(samples, 99), count / seconds);
  return 0;
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int IdleCpu(int seconds) {
  qel::TqelUDPCLient client;
  PlainClient(client, 9);
  client.OnUDPRead = [](qel::TObject*, qel::TqelUDPSocket*, const qel::TqelBytes&) {};
  // Let start-up settle, then measure the process: only the client's threads run meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpuBefore = ProcessCpuSeconds();
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.3f\n", 100.0 * cpu / wall);
  return 0;
}

long RssKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  Fail("cannot read the RSS of " + std::to_string(pid));
}

struct RawPeer {
  int fd = -1;
  SSL* ssl = nullptr;
};

// A bare OpenSSL DTLS client on a connected socket: handshake, one echo, kept open.
RawPeer ConnectRawPeer(SSL_CTX* context, int port) {
  RawPeer peer;
  peer.fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (peer.fd < 0) Fail("socket");
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(peer.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) Fail("connect");
  BIO* bio = BIO_new_dgram(peer.fd, BIO_NOCLOSE);
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &server);
  timeval timeout{5, 0};
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &timeout);
  peer.ssl = SSL_new(context);
  SSL_set_bio(peer.ssl, bio, bio);
  if (SSL_connect(peer.ssl) != 1) Fail("DTLS handshake of a memory peer failed");
  if (SSL_write(peer.ssl, kDtlsMessage.data(), static_cast<int>(kDtlsMessage.size())) <= 0) Fail("SSL_write");
  char reply[256];
  if (SSL_read(peer.ssl, reply, sizeof reply) <= 0) Fail("no echo for a memory peer");
  return peer;
}

double EchoMicros(RawPeer& peer) {
  char reply[256];
  const Clock::time_point sent = Clock::now();
  if (SSL_write(peer.ssl, kDtlsMessage.data(), static_cast<int>(kDtlsMessage.size())) <= 0) Fail("SSL_write");
  if (SSL_read(peer.ssl, reply, sizeof reply) <= 0) Fail("DTLS echo lost");
  return Micros(Clock::now() - sent);
}

// Sessions the server finished and then never heard from again: what a server with many quiet
// clients holds. The client side frees each SSL and keeps only its socket, so no later peer
// reuses the address and port of an idle session.
int DtlsPeers(int port, int pid, int peers, int echoes) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (static_cast<rlim_t>(peers) + 64 > files.rlim_cur) Fail("too many peers for the open-file limit");
  SSL_CTX* context = SSL_CTX_new(DTLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  // The first peer pays for what the server sets up once (context, certificate, threads), and
  // stays as the oldest session.
  RawPeer oldest = ConnectRawPeer(context, port);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long before = RssKiB(pid);
  std::vector<int> idle;
  idle.reserve(static_cast<std::size_t>(peers));
  for (int i = 0; i < peers; ++i) {
    RawPeer peer = ConnectRawPeer(context, port);
    SSL_free(peer.ssl);
    idle.push_back(peer.fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long after = RssKiB(pid);
  std::vector<double> connects;
  std::vector<RawPeer> fresh;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point start = Clock::now();
    fresh.push_back(ConnectRawPeer(context, port));
    connects.push_back(Micros(Clock::now() - start) / 1000.0);
  }
  RawPeer& newest = fresh.back();
  std::vector<double> oldSamples, newSamples;
  for (int i = 0; i < echoes; ++i) {
    oldSamples.push_back(EchoMicros(oldest));
    newSamples.push_back(EchoMicros(newest));
  }
  std::printf("%.1f %ld %ld %.2f %.1f %.1f %.1f %.1f\n", static_cast<double>(after - before) / peers, before, after,
              Percentile(connects, 50), Percentile(oldSamples, 50), Percentile(newSamples, 50),
              Percentile(oldSamples, 99), Percentile(newSamples, 99));
  for (RawPeer& peer : fresh) {
    SSL_free(peer.ssl);
    close(peer.fd);
  }
  SSL_free(oldest.ssl);
  close(oldest.fd);
  for (const int fd : idle) close(fd);
  SSL_CTX_free(context);
  return 0;
}

// CPU seconds (user + system) of process pid so far.
double ProcessCpuSecondsOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command, which may hold spaces, start past its closing parenthesis.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) Fail("cannot read the CPU time of " + std::to_string(pid));
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts the HelloVerifyRequests a client receives: each one is a cookie round trip.
void CountVerifyRequests(int write, int, int contentType, const void* buffer, std::size_t length, SSL*,
                         void* counter) {
  constexpr int kHandshake = 22;
  constexpr unsigned char kHelloVerifyRequest = 3;
  if (write == 0 && contentType == kHandshake && length > 0 &&
      static_cast<const unsigned char*>(buffer)[0] == kHelloVerifyRequest)
    ++*static_cast<int*>(counter);
}

// One handshake of a bare OpenSSL DTLS client on a fresh socket (so a new peer), offering
// `offer` (null: none), then one echo; the SSL is handed back for the caller to close and free,
// null when the handshake or the echo failed.
SSL* RawHandshake(SSL_CTX* context, const sockaddr_in& server, SSL_SESSION* offer, int& verifyRequests, int& fd) {
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Fail("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) Fail("connect");
  BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, const_cast<sockaddr_in*>(&server));
  timeval timeout{5, 0};
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_RECV_TIMEOUT, 0, &timeout);
  SSL* ssl = SSL_new(context);
  SSL_set_bio(ssl, bio, bio);
  if (offer != nullptr) SSL_set_session(ssl, offer);
  SSL_set_msg_callback(ssl, CountVerifyRequests);
  SSL_set_msg_callback_arg(ssl, &verifyRequests);
  char reply[256];
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, kDtlsMessage.data(), static_cast<int>(kDtlsMessage.size())) > 0 &&
      SSL_read(ssl, reply, sizeof reply) > 0)
    return ssl;
  SSL_free(ssl);
  ERR_clear_error();
  close(fd);
  return nullptr;
}

// The load generator of the handshake rate: bare OpenSSL clients, the cheapest peers there are,
// so the machine's CPU goes to the server as far as it can. Full handshakes: no session is
// offered again, no ticket is asked for, and each checks that nothing was resumed. Resumed
// ones: each client keeps the session (ticket) of one full handshake made before the run and
// offers it every time; each checks that it was resumed.
int Handshakes(int port, int pid, int seconds, int clients, bool resume) {
  SSL_CTX* context = SSL_CTX_new(DTLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);  // the key exchange is still signed and checked
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);  // sessions are offered by hand
  if (!resume) SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  std::atomic<bool> stop{false};
  std::atomic<int> done{0}, failures{0}, unexpected{0}, cookies{0};
  std::mutex groupMutex;
  std::string group;
  // A client's session to offer: from a full handshake before the run (an untimed one).
  auto firstSession = [&]() -> SSL_SESSION* {
    int verifyRequests = 0, fd = -1;
    SSL* ssl = RawHandshake(context, server, nullptr, verifyRequests, fd);
    if (ssl == nullptr) Fail("the first full handshake failed");
    SSL_SESSION* session = SSL_get1_session(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    if (resume && (session == nullptr || !SSL_SESSION_is_resumable(session))) Fail("the server gave no session to resume");
    return session;
  };
  auto run = [&](SSL_SESSION* offer) {
    while (!stop.load()) {
      int verifyRequests = 0, fd = -1;
      SSL* ssl = RawHandshake(context, server, offer, verifyRequests, fd);
      if (ssl == nullptr) {
        ++failures;
        continue;
      }
      ++done;
      if ((SSL_session_reused(ssl) == 1) != resume) ++unexpected;
      if (verifyRequests > 0) ++cookies;
      {
        std::lock_guard lock(groupMutex);
        if (group.empty() && !resume) {
          const char* name = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
          group = name != nullptr ? name : "?";
        }
      }
      SSL_shutdown(ssl);  // the server drops the session now, rather than at its idle time-out
      SSL_free(ssl);
      close(fd);
    }
  };
  // The untimed first handshakes pay for the server's one-time set-up (and give the sessions).
  std::vector<SSL_SESSION*> sessions;
  {
    SSL_SESSION* first = firstSession();
    if (resume) sessions.push_back(first); else SSL_SESSION_free(first);
  }
  while (resume && static_cast<int>(sessions.size()) < clients) sessions.push_back(firstSession());
  const double serverBefore = ProcessCpuSecondsOf(pid);
  const double clientBefore = ProcessCpuSeconds();
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(run, resume ? sessions[static_cast<std::size_t>(i)] : nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the measured interval itself
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double serverCpu = ProcessCpuSecondsOf(pid) - serverBefore;
  const double clientCpu = ProcessCpuSeconds() - clientBefore;
  for (SSL_SESSION* session : sessions) SSL_SESSION_free(session);
  SSL_CTX_free(context);
  const int count = done.load();
  if (count == 0) Fail("no handshake finished");
  if (unexpected.load() != 0)
    Fail(std::to_string(unexpected.load()) + " of " + std::to_string(count) +
         (resume ? " handshakes were full: the rate would not be of resumed ones"
                 : " handshakes were resumed: the rate would not be of full ones"));
  std::printf("%.0f %.1f %.1f %.3f %.3f %d %.0f %s %d\n", count / wall, 1e6 * serverCpu / count,
              1e6 * clientCpu / count, serverCpu / wall, clientCpu / wall, failures.load(),
              100.0 * cookies.load() / count, group.empty() ? "-" : group.c_str(), count);
  return 0;
}

// Binds 127.0.0.1:port (0: any); the bound port, or 0 when taken.
std::uint16_t TryBind(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  socklen_t length = sizeof local;
  std::uint16_t bound = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    bound = ntohs(local.sin_port);
  close(fd);
  return bound;
}

int WaitBound(int port, int seconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  while (TryBind(static_cast<std::uint16_t>(port)) != 0) {
    if (Clock::now() >= deadline) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

std::string Text(int argc, char** argv, int i) {
  if (i >= argc) Fail("missing argument");
  return argv[i];
}

int Arg(int argc, char** argv, int i) {
  if (i >= argc) Fail("missing argument");
  return std::atoi(argv[i]);
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "client-rtt") return ClientRtt(Arg(argc, argv, 2), Arg(argc, argv, 3), Arg(argc, argv, 4));
  if (command == "dtls-connect")
    return DtlsConnect(Arg(argc, argv, 2), Arg(argc, argv, 3), Text(argc, argv, 4), argc > 5 ? Arg(argc, argv, 5) : 0);
  if (command == "dtls-rtt") return DtlsRtt(Arg(argc, argv, 2), Arg(argc, argv, 3), Text(argc, argv, 4));
  if (command == "idle-cpu") return IdleCpu(Arg(argc, argv, 2));
  if (command == "handshakes")
    return Handshakes(Arg(argc, argv, 2), Arg(argc, argv, 3), Arg(argc, argv, 4), Arg(argc, argv, 5),
                      argc > 6 && std::string(argv[6]) == "resume");
  if (command == "dtls-resume") return DtlsResume(Arg(argc, argv, 2), Text(argc, argv, 3), Arg(argc, argv, 4));
  if (command == "free-port") return std::printf("%u\n", TryBind(0)) > 0 ? 0 : 1;
  if (command == "wait-bound") return WaitBound(Arg(argc, argv, 2), Arg(argc, argv, 3));
  if (command == "dtls-peers")
    return DtlsPeers(Arg(argc, argv, 2), Arg(argc, argv, 3), Arg(argc, argv, 4), Arg(argc, argv, 5));
  std::fprintf(stderr, "usage: see the top of bench/qel_bench.cpp\n");
  return 2;
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const qel::Exception& e) {
    Fail(e.Message());
  }
}
