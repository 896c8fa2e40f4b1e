// Long runs against a live server on loopback, shared by the suite (small figures) and the
// hand-run programs in stress/ (full figures): a handshake flood from many source ports, and an
// echo soak with paced clients and restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qel::test {

// Resident memory of this process in bytes.
std::size_t ResidentBytes();

struct FloodSettings {
  std::size_t sources = 10000;       // distinct source ports, one ClientHello each
  std::int32_t maxPendingHandshakes = 1024;
  // Each source also sends its cookie back (a source that receives at its address), and waits
  // for the server's next flight, leaving a handshake unfinished.
  bool returnCookies = false;
  std::string certificate;           // PEM with certificate and key, for both sides
};

struct FloodResult {
  std::size_t sent = 0;
  std::size_t answered = 0;          // sources that got the server's cookie request back
  std::size_t continued = 0;         // sources whose returned cookie got the next flight
  std::size_t maxPending = 0;        // highest pending-handshake count seen during the flood
  std::size_t pendingAfter = 0;
  std::size_t sessionsAfter = 0;
  bool legitimateServed = false;     // a real client, started halfway, got its echo
  std::string legitimateError;
  std::size_t residentBefore = 0;    // after the server's first real session
  std::size_t residentAfter = 0;
  // (sources sent so far, resident bytes) at every tenth of the flood
  std::vector<std::pair<std::size_t, std::size_t>> residentDuring;
};

// A DTLS echo server on 127.0.0.1; each source opens a socket, sends one real ClientHello,
// waits (bounded) for the answer (and with returnCookies does the same with its cookie) and
// closes. Halfway, a DTLS client sends a message from
// another thread and waits for its echo while the flood goes on.
FloodResult RunHandshakeFlood(const FloodSettings& settings);

// How a hostile peer ends its session before it floods the server from the same address.
enum class HostileEnding {
  alertAfterCookie,    // returns its cookie, gets the server's next flight, sends a fatal alert
  closeAfterHandshake  // finishes the handshake and one echo, sends close_notify
};

struct HostileSettings {
  HostileEnding ending = HostileEnding::alertAfterCookie;
  std::size_t datagrams = 5000;      // sent after the ending, from the same source port
  std::size_t size = 1000;           // bytes each, shaped as DTLS application-data records
  std::size_t batch = 50;            // datagrams between two round trips of the real client
  std::string certificate;           // PEM with certificate and key, for both sides
};

struct HostileResult {
  bool ended = false;                // the peer got as far as its ending
  bool probeServed = false;          // a real client got its echo after every batch
  std::string error;
  std::size_t sent = 0;
  std::size_t sessionsAfterEnding = 0;
  std::size_t sessionsAfter = 0;
  std::size_t residentBefore = 0;    // after the ending, before the first flood datagram
  std::size_t residentAfter = 0;
  // (datagrams sent so far, resident bytes) at every tenth of the flood
  std::vector<std::pair<std::size_t, std::size_t>> residentDuring;
};

// A DTLS echo server on 127.0.0.1 and a real client that has its session already; a hostile
// peer ends its own session as settings.ending says, then sends the datagrams from the same
// address and port. After every batch the real client's echo shows the server has taken what
// came before it.
HostileResult RunHostilePeer(const HostileSettings& settings);

struct SoakSettings {
  int clients = 4;
  std::size_t datagrams = 1000000;   // in all
  std::size_t restartEvery = 100000; // the server is stopped and started after this many
  int echoTimeoutMs = 5000;
};

struct SoakResult {
  std::size_t sentWhileActive = 0;
  std::size_t echoed = 0;
  std::size_t restarts = 0;
  std::size_t mismatched = 0;        // echoes that did not match what was sent
  std::size_t residentStart = 0;     // after the first restart cycle's warm-up
  std::size_t residentEnd = 0;
  std::string error;                 // what stopped the run early, if anything
};

// A plain echo server and paced clients: each client sends one numbered datagram and waits for
// its echo before the next; the server is stopped and started again every restartEvery
// datagrams, with no datagram in flight across the change.
SoakResult RunEchoSoak(const SoakSettings& settings);

}  // namespace qel::test
