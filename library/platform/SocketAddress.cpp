/*
 * Turns host text into socket addresses and wraps the Linux datagram socket calls, so that callers
 * work with SocketAddress values and exceptions instead of sockaddr casts and errno. A host to
 * send to goes from a strict literal parse to a numeric-only resolver call and last to a real
 * lookup; the result is what SendDatagram takes. Reading covers two queues of a socket, the
 * datagrams and the error reports that EnableErrorQueue switches on, and an empty queue is an
 * ordinary result, not an exception. What outlives a call is a pair of probe sockets for each
 * thread and the cached IPv6 answer.
 */
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Exception.h"
#include "Multicast.h"

namespace qel {

// The length is cut to the storage, so a longer one cannot overrun it, and Length() reports the
// cut value. Bytes past it stay zero.
SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
  if (length > sizeof storage_) length = sizeof storage_;
  std::memcpy(&storage_, address, length);
  length_ = length;
}

// An empty address has family AF_UNSPEC and comes out as Id_IPv4 here; Length() or Family() tells
// the two apart.
TIdIPVersion SocketAddress::IPVersion() const {
  return storage_.ss_family == AF_INET6 ? Id_IPv6 : Id_IPv4;
}

std::string SocketAddress::IP() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (storage_.ss_family == AF_INET) {
    // Dotted decimal by hand: inet_ntop formats IPv4 through sprintf, once per datagram here.
    const auto* octets = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr);
    char* out = text;
    // The octets lie in network order, so the first in memory is the first written. Leading zeros
    // are left out: 105 writes '1', then 105 / 10 % 10 = 0 as '0', then '5', while 7 fails both
    // tests and writes only '7'.
    for (int i = 0; i < 4; ++i) {
      const unsigned value = octets[i];
      if (i > 0) *out++ = '.';
      if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
      if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
      *out++ = static_cast<char>('0' + value % 10);
    }
    return std::string(text, static_cast<std::size_t>(out - text));
  } else if (storage_.ss_family == AF_INET6) {
    // The scope id of a link-local address is not part of this text.
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::uint16_t SocketAddress::Port() const {
  if (storage_.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (storage_.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

int AddressFamily(TIdIPVersion version) { return version == Id_IPv6 ? AF_INET6 : AF_INET; }

TIdIPVersion OtherIPVersion(TIdIPVersion version) { return version == Id_IPv6 ? Id_IPv4 : Id_IPv6; }

namespace {

[[noreturn]] void RaiseResolveError(int code, const std::string& host) {
  // EAI_SYSTEM only says that errno holds the real cause, so errno is read before any other call
  // can change it.
  if (code == EAI_SYSTEM) RaiseSocketError(errno);
  // Resolver codes are negative on this system; the error number is shown positive.
  throw EIdSocketError(code < 0 ? -code : code, std::string(gai_strerror(code)) + ": \"" + host + "\"");
}

// getaddrinfo for one family (AF_UNSPEC: both); returns the resolver's code and, on success, the
// first answer of `preferred`'s family, else the first answer.
int Lookup(const std::string& host, std::uint16_t port, int family, int flags, SocketAddress& address,
           int preferred = AF_UNSPEC) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (code == 0) {
    const addrinfo* chosen = result;
    // Entries carry AF_INET or AF_INET6, so a `preferred` of AF_UNSPEC matches none and the first
    // answer stays chosen.
    for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family == preferred) {
        chosen = entry;
        break;
      }
    }
    // Copied before the list is freed, as ai_addr points into it. On failure `address` keeps its
    // old value.
    address = SocketAddress(chosen->ai_addr, chosen->ai_addrlen);
    freeaddrinfo(result);
  }
  return code;
}

// A plain literal of either family (every send to a peer's IP) needs no resolver call.
bool PlainLiteral(const std::string& host, std::uint16_t port, SocketAddress& address) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    address = SocketAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    return true;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    address = SocketAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    return true;
  }
  return false;
}

}  // namespace

SocketAddress ResolveAddress(const std::string& host, std::uint16_t port, TIdIPVersion version) {
  SocketAddress address;
  if (PlainLiteral(host, port, address)) return address;
  // Short IPv4 forms and scope ids are literals too, but only the resolver reads them.
  if (Lookup(host, port, AF_UNSPEC, AI_NUMERICHOST, address) == 0) return address;
  // Both families are asked for and `version` only ranks the answers, so a name with addresses of
  // the other version alone still resolves. Only this code is raised; a failure of the numeric
  // pass just means that host is not a literal.
  const int code = Lookup(host, port, AF_UNSPEC, 0, address, AddressFamily(version));
  if (code != 0) RaiseResolveError(code, host);
  return address;
}

SocketAddress BindAddress(const std::string& ip, std::uint16_t port, TIdIPVersion version) {
  if (!ip.empty()) {
    SocketAddress address;
    if (Lookup(ip, port, AF_UNSPEC, AI_NUMERICHOST | AI_PASSIVE, address) == 0) return address;
    const int code = Lookup(ip, port, AF_UNSPEC, AI_PASSIVE, address, AddressFamily(version));
    if (code != 0) RaiseResolveError(code, ip);
    return address;
  }
  // With no ip the wildcard is built by hand and needs no resolver. Port 0 is kept as it is; bind
  // then lets the system pick a free port, which LocalAddress can read back.
  if (version == Id_IPv6) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    return SocketAddress(reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  return SocketAddress(reinterpret_cast<sockaddr*>(&any), sizeof any);
}

int OpenDatagramSocket(TIdIPVersion version) {
  const int handle = ::socket(AddressFamily(version), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle < 0) RaiseSocketError(errno);
  const int on = 1;
  // Path MTU discovery whatever the system's default: a datagram that fits the path MTU the
  // system knows leaves unfragmented (DF on IPv4), so a smaller link on the way answers with
  // "fragmentation needed" / "packet too big" and the system learns the path (PathDatagramLimit).
  // A longer datagram is still fragmented, as a UDP application expects.
  const int discover = version == Id_IPv6 ? IPV6_PMTUDISC_WANT : IP_PMTUDISC_WANT;
  // The && chain stops at the first option that fails, so errno still belongs to it below.
  // IPV6_V6ONLY leaves the same port free for an IPv4 socket beside this one.
  const bool ok =
      (version != Id_IPv6 || setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0) &&
      (version == Id_IPv6 ? setsockopt(handle, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &discover, sizeof discover)
                          : setsockopt(handle, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof discover)) == 0;
  if (!ok) {
    // Saved first, because closing the socket may overwrite errno.
    const int error = errno;
    CloseSocket(handle);
    RaiseSocketError(error);
  }
  return handle;
}

namespace {

// A thread's sockets for PathDatagramLimit, closed when the thread ends.
struct PathProbeSockets {
  // -1 means not opened yet; PathDatagramLimit opens each on its first question for that family.
  int v4 = -1;
  int v6 = -1;
  PathProbeSockets() = default;
  // A copy would close the same descriptors a second time, and by then the numbers may belong to
  // other sockets.
  PathProbeSockets(const PathProbeSockets&) = delete;
  PathProbeSockets& operator=(const PathProbeSockets&) = delete;
  ~PathProbeSockets() {
    CloseSocket(v4);
    CloseSocket(v6);
  }
};

}  // namespace

std::size_t PathDatagramLimit(const SocketAddress& to) {
  const int family = to.Family();
  if (family != AF_INET && family != AF_INET6) return 0;
  thread_local PathProbeSockets sockets;
  int& probe = family == AF_INET6 ? sockets.v6 : sockets.v4;
  if (probe < 0) probe = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return 0;
  int mtu = 0;
  socklen_t length = sizeof mtu;
  // Connecting fixes the route, and only a connected socket can report its MTU. If either call
  // fails, `known` is false and the answer is 0.
  const bool known = ::connect(probe, to.Get(), to.Length()) == 0 &&
                     (family == AF_INET6 ? getsockopt(probe, IPPROTO_IPV6, IPV6_MTU, &mtu, &length)
                                         : getsockopt(probe, IPPROTO_IP, IP_MTU, &mtu, &length)) == 0;
  // Dissolved again, so no socket of ours stays tied to a peer it never talks to.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(probe, &unspecified, sizeof unspecified);
  // IP header without options plus the 8-byte UDP header: an MTU of 1500 leaves 1500 - 28 = 1472
  // bytes over IPv4 and 1500 - 48 = 1452 over IPv6.
  const int headers = family == AF_INET6 ? 40 + 8 : 20 + 8;
  return known && mtu > headers ? static_cast<std::size_t>(mtu - headers) : 0;
}

void BindSocket(int handle, const SocketAddress& address) {
  if (::bind(handle, address.Get(), address.Length()) != 0) RaiseSocketError(errno);
}

void SetReuseAddress(int handle, bool reuse) {
  const int value = reuse ? 1 : 0;
  if (setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value) != 0) RaiseSocketError(errno);
}

void SetReusePort(int handle) {
  const int value = 1;
  if (setsockopt(handle, SOL_SOCKET, SO_REUSEPORT, &value, sizeof value) != 0) RaiseSocketError(errno);
}

void SetReceiveBufferSize(int handle, int bytes) {
  if (setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) RaiseSocketError(errno);
}

int ReceiveBufferSize(int handle) {
  int bytes = 0;
  socklen_t length = sizeof bytes;
  if (getsockopt(handle, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0) RaiseSocketError(errno);
  return bytes;
}

// A negative handle means nothing to do, so cleanup code can pass a socket that was never opened.
void CloseSocket(int handle) noexcept {
  if (handle >= 0) ::close(handle);
}

SocketAddress LocalAddress(int handle) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(handle, reinterpret_cast<sockaddr*>(&storage), &length) != 0) RaiseSocketError(errno);
  return SocketAddress(reinterpret_cast<sockaddr*>(&storage), length);
}

bool SystemSupportsIPv6() {
  // Initialized once, even when several threads arrive together; the answer then holds for the
  // rest of the process.
  static const bool supported = [] {
    const int handle = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    CloseSocket(handle);
    return handle >= 0;
  }();
  return supported;
}

// A datagram goes out whole or not at all, so there is no partial count to continue from. Only an
// interrupted call is repeated; other errors leave through RaiseSendError, which gets the size for
// its message.
void SendDatagram(int handle, const SocketAddress& to, const TqelBytes& bytes) {
  for (;;) {
    const ssize_t sent =
        ::sendto(handle, bytes.data(), bytes.size(), MSG_NOSIGNAL, to.Get(), to.Length());
    if (sent >= 0) return;
    if (errno != EINTR) RaiseSendError(errno, to, bytes.size());
  }
}

void EnableErrorQueue(int handle, TIdIPVersion version) {
  const int on = 1;
  const int result = version == Id_IPv6
                         ? setsockopt(handle, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on)
                         : setsockopt(handle, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  if (result != 0) RaiseSocketError(errno);
}

// For the error queue recvmsg fills the message differently: the name is the failed datagram's
// destination, the payload its first bytes, and the cause comes as control data.
QueuedSocketError ReceiveQueuedError(int handle) {
  QueuedSocketError result;
  sockaddr_storage to{};
  std::uint8_t payload[32];  // the head of the failed datagram
  iovec vector{payload, sizeof payload};
  alignas(cmsghdr) std::uint8_t control[512];
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t length;
  do {
    length = ::recvmsg(handle, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return result;
    RaiseSocketError(errno);
  }
  result.found = true;
  result.head.assign(payload, payload + std::min<std::size_t>(static_cast<std::size_t>(length), sizeof payload));
  // Other control messages may share the buffer, so only the extended error of either IP version
  // is read.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    const bool v4 = header->cmsg_level == SOL_IP && header->cmsg_type == IP_RECVERR;
    const bool v6 = header->cmsg_level == SOL_IPV6 && header->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    sock_extended_err report;
    // Copied out rather than cast, since the data behind a control header need not be aligned for
    // the struct.
    std::memcpy(&report, CMSG_DATA(header), sizeof report);
    result.errorCode = static_cast<int>(report.ee_errno);
    result.fromNetwork = report.ee_origin == SO_EE_ORIGIN_ICMP || report.ee_origin == SO_EE_ORIGIN_ICMP6;
    // ee_info is read as an MTU only with EMSGSIZE; for other errors pathMTU stays 0.
    if (result.errorCode == EMSGSIZE) result.pathMTU = report.ee_info;
  }
  if (message.msg_namelen > 0)
    result.destination = SocketAddress(reinterpret_cast<sockaddr*>(&to), message.msg_namelen);
  return result;
}

void RaisePeerSocketError(const QueuedSocketError& report) {
  const std::string ip = report.destination.IP();
  const std::uint16_t port = report.destination.Port();
  // Only a report from the network gets the path MTU error. An EMSGSIZE raised locally takes the
  // general overload at the end, like other codes. IPv6 text is put in brackets to keep its colons
  // apart from the port's: "[::1]:53".
  if (report.fromNetwork && report.errorCode == EMSGSIZE) {
    const std::string where = (report.destination.IPVersion() == Id_IPv6 ? "[" + ip + "]" : ip) + ":" +
                              std::to_string(port);
    throw EIdPathMTUError(EMSGSIZE,
                          std::string(std::strerror(EMSGSIZE)) + ": " + where + " (a link on the way carries " +
                              std::to_string(report.pathMTU) + " bytes)",
                          ip, port, report.head);
  }
  RaisePeerSocketError(report.errorCode, ip, port, report.head);
}

void RaiseDatagramTooLong(std::size_t length, std::size_t bufferSize, const SocketAddress& from) {
  const std::string ip = from.IP();
  const std::string where = (from.IPVersion() == Id_IPv6 ? "[" + ip + "]" : ip) + ":" + std::to_string(from.Port());
  throw EIdPeerSocketError(EMSGSIZE,
                           std::string(std::strerror(EMSGSIZE)) + ": a datagram of " + std::to_string(length) +
                               " bytes from " + where + " does not fit the " + std::to_string(bufferSize) +
                               "-byte receive buffer",
                           ip, from.Port());
}

// The kernel writes at most buffer.size() bytes, so the caller must size the buffer beforehand;
// spare capacity does not count. With 1024 bytes of room and a 1500-byte datagram, recvmsg returns
// 1500 with MSG_TRUNC set, and the exception names both numbers.
ReceivedDatagram ReceiveDatagram(int handle, TqelBytes& buffer) {
  ReceivedDatagram result;
  sockaddr_storage from{};
  iovec vector{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = sizeof from;
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  ssize_t length;
  do {
    // MSG_TRUNC: the datagram's whole length, for the report of one that does not fit.
    length = ::recvmsg(handle, &message, MSG_DONTWAIT | MSG_TRUNC);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return result;
    RaiseSocketError(errno);
  }
  // The kernel dropped the tail of a datagram that did not fit: report it instead of a cut payload.
  if (message.msg_flags & MSG_TRUNC)
    RaiseDatagramTooLong(static_cast<std::size_t>(length), buffer.size(),
                         SocketAddress(reinterpret_cast<sockaddr*>(&from), message.msg_namelen));
  // An empty datagram is valid UDP, so `received`, and not a nonzero length, tells that one
  // arrived.
  result.received = true;
  result.length = static_cast<std::size_t>(length);
  result.from = SocketAddress(reinterpret_cast<sockaddr*>(&from), message.msg_namelen);
  return result;
}

}  // namespace qel
