// Address resolution and the datagram socket calls shared by the UDP client and server endpoints.
// Every failure throws EIdSocketError; the functions keep no state and are safe from any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "PlatformTypes.h"
#include "qelExport.h"

namespace qel {

/// One IPv4 or IPv6 socket address.
class QEL_EXPORT SocketAddress {
 public:
  SocketAddress() = default;
  /// Copies a system address of `length` bytes (IPv4 or IPv6).
  SocketAddress(const sockaddr* address, socklen_t length);

  /// The system form, for socket calls.
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  /// The system form, to be filled in by a socket call.
  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage_); }
  /// Its length in bytes; 0 for an empty address.
  socklen_t Length() const { return length_; }
  /// AF_INET, AF_INET6, or AF_UNSPEC when empty.
  int Family() const { return storage_.ss_family; }
  /// The IP version of the address.
  TIdIPVersion IPVersion() const;
  /// The numeric address text ("127.0.0.1", "::1") and the port.
  std::string IP() const;
  /// The port, in host order.
  std::uint16_t Port() const;

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

int AddressFamily(TIdIPVersion version);
TIdIPVersion OtherIPVersion(TIdIPVersion version);

/// Resolves host. An address literal gives its own version, with no lookup; a name gives its
/// address of `version` when it has addresses of both versions, else its address of the one
/// version it has. Throws EIdSocketError with the resolver's error code (made positive) and text.
SocketAddress ResolveAddress(const std::string& host, std::uint16_t port, TIdIPVersion version);

/// The address to bind to: the wildcard of `version` when ip is empty, otherwise ip resolved as
/// ResolveAddress does (a literal's own version wins over `version`).
SocketAddress BindAddress(const std::string& ip, std::uint16_t port, TIdIPVersion version);

/// A datagram socket of the version, close-on-exec, with path MTU discovery; an IPv6 socket is
/// IPv6-only.
int OpenDatagramSocket(TIdIPVersion version);
/// Asks the system the largest UDP payload that the path to a destination carries
/// unfragmented: the route's MTU, or the smaller one a "fragmentation needed" / "packet too big"
/// report taught it, less the IP and UDP headers; 0 when the system knows no path (no route).
/// Each thread keeps one unbound socket per family for the question (connecting a datagram
/// socket sends nothing; it only looks the route up), so listeners never wait for each other
/// here. The answers come from the network namespace of the thread's first question.
std::size_t PathDatagramLimit(const SocketAddress& to);

void BindSocket(int handle, const SocketAddress& address);
void SetReuseAddress(int handle, bool reuse);
/// Lets several sockets of this user bind the same address and port (SO_REUSEPORT); the system
/// then spreads the peers over them, each peer's address and port on one socket.
void SetReusePort(int handle);
/// Asks for a receive buffer of `bytes` (SO_RCVBUF). Linux caps the request at net.core.rmem_max
/// and grants twice what it took, for its own bookkeeping.
void SetReceiveBufferSize(int handle, int bytes);
/// What the socket's receive buffer holds (SO_RCVBUF as the system reports it).
int ReceiveBufferSize(int handle);
void CloseSocket(int handle) noexcept;
SocketAddress LocalAddress(int handle);
/// True when the system can create IPv6 sockets (checked once).
bool SystemSupportsIPv6();

/// Sends bytes as one datagram.
void SendDatagram(int handle, const SocketAddress& to, const TqelBytes& bytes);

/// Keeps the network's error reports (ICMP) about the socket's datagrams in its error queue,
/// with the destination they concern; an unconnected socket drops them otherwise.
void EnableErrorQueue(int handle, TIdIPVersion version);

/// One report taken from a socket's error queue.
struct QEL_EXPORT QueuedSocketError {
  bool found = false;         ///< false: the queue was empty
  /// The errno value the network reported.
  int errorCode = 0;
  bool fromNetwork = false;   ///< an ICMP report about an earlier datagram; else a local failure
  SocketAddress destination;  ///< where the datagram it concerns was going
  TqelBytes head;             ///< the first bytes of that datagram, as far as the report kept them
  std::uint32_t pathMTU = 0;  ///< a "too big" report: the MTU of the link that refused it
};

/// Throws the report as EIdPeerSocketError (EIdPathMTUError for a "too big" one from the
/// network), naming its destination and carrying its head.
[[noreturn]] void RaisePeerSocketError(const QueuedSocketError& report);

/// Takes one report from the socket's error queue without blocking.
QueuedSocketError ReceiveQueuedError(int handle);

/// Outcome of one non-blocking receive.
struct QEL_EXPORT ReceivedDatagram {
  bool received = false;  ///< false: nothing was waiting (EAGAIN)
  /// The datagram's length in bytes.
  std::size_t length = 0;
  /// Its sender.
  SocketAddress from;
};

/// Throws EIdPeerSocketError EMSGSIZE for a datagram of `length` bytes from `from` that a
/// receive buffer of `bufferSize` bytes could not hold, naming both sizes and the sender.
[[noreturn]] void RaiseDatagramTooLong(std::size_t length, std::size_t bufferSize, const SocketAddress& from);

/// Reads one waiting datagram into buffer[0, buffer.size()) without blocking. A datagram longer
/// than the buffer is consumed and reported as EMSGSIZE (RaiseDatagramTooLong), never delivered cut.
ReceivedDatagram ReceiveDatagram(int handle, TqelBytes& buffer);

}  // namespace qel
