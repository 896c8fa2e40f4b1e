// Helpers shared by the tests: bounded waits that keep the main-thread queue running.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Velmora_Types.h"

namespace qel::test {

using namespace std::chrono_literals;

// Runs the main-thread queue until condition() holds or timeout passes. True when it held.
bool PumpUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the main-thread queue for the whole duration (for checking that something does NOT
// happen within a window).
void PumpFor(std::chrono::milliseconds duration);

// Ends the test program with a message when the guarded steps are still blocked at the time-out:
// a deadlock of the main thread leaves nothing else to report it.
class DeadlockWatchdog {
 public:
  DeadlockWatchdog(std::string what, std::chrono::seconds timeout);
  ~DeadlockWatchdog();
  DeadlockWatchdog(const DeadlockWatchdog&) = delete;
  DeadlockWatchdog& operator=(const DeadlockWatchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

// 127.0.0.1:port for the sockets tests open themselves.
sockaddr_in LoopbackV4(std::uint16_t port);

// The bytes of a text, and back.
TqelBytes Bytes(std::string_view text);
std::string Text(const TqelBytes& bytes);

// What the call threw (its what()), or "(no error)".
std::string ErrorOf(const std::function<void()>& call);

// A loopback UDP port that answers every datagram with ICMP port-unreachable and that no other
// socket can take while this lives: a socket bound to it and connected to itself, so the kernel
// matches no datagram from elsewhere to it.
class ClosedUdpPort {
 public:
  explicit ClosedUdpPort(TIdIPVersion version = Id_IPv4);
  ~ClosedUdpPort();
  ClosedUdpPort(const ClosedUdpPort&) = delete;
  ClosedUdpPort& operator=(const ClosedUdpPort&) = delete;
  std::uint16_t Port() const { return port_; }  // 0 when that loopback is missing

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that refuses connections and that no other socket can take while this
// lives: bound, never listening.
class ClosedTcpPort {
 public:
  ClosedTcpPort();
  ~ClosedTcpPort();
  ClosedTcpPort(const ClosedTcpPort&) = delete;
  ClosedTcpPort& operator=(const ClosedTcpPort&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// For peer programs that must be told their port: a port that was free a moment ago (protocol
// SOCK_DGRAM or SOCK_STREAM). Another process may take it before the peer binds it, so callers
// check with HoldsPort and start again on a fresh one.
std::uint16_t FreeLoopbackPort(int protocol);

// True when process pid or one of its descendants holds a socket bound to that local port
// (SOCK_DGRAM: a UDP socket; SOCK_STREAM: a listening TCP socket), IPv4 or IPv6. Read from
// /proc, so a socket of another process on the same port does not count.
bool HoldsPort(pid_t pid, int protocol, std::uint16_t port);

// The local ports of the UDP sockets that process pid or its descendants hold.
std::vector<std::uint16_t> UdpPortsHeldBy(pid_t pid);

// This process's UDP sockets bound to that local port, of either family.
std::vector<int> OwnUdpSocketsOn(std::uint16_t port);
// Makes the system hand each datagram to the port's `sockets` sockets (a SO_REUSEPORT group of
// this process) at random rather than by the sender's address, as if every datagram's flow had
// been rehashed: a peer's datagrams then reach every listener. False when no socket is there.
bool SpreadDatagramsAtRandom(std::uint16_t port, unsigned sockets);

}  // namespace qel::test
