/*
 * Gets a SOCKS5 proxy to relay UDP: a TCP control connection is opened, a login is agreed and a
 * UDP association is requested, which yields the relay address that datagrams are to be sent to.
 * The constructor runs the whole handshake, so an object that exists has a relay; one deadline,
 * set before the proxy's name is resolved, bounds the waits of connecting, sending and receiving.
 * The association lasts as long as the control connection, which is why the object keeps that
 * socket open and Alive watches it. Two free functions add and strip the header each relayed
 * datagram carries; they use no state of the association.
 */
#include "Socks5Association.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qel {

namespace {

// Values as they stand on the wire. kNoAcceptableMethod only comes from the proxy, as its answer
// to the offered method.
constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPass = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kCommandUdpAssociate = 0x03;
constexpr std::uint8_t kAtypIPv4 = 0x01;
constexpr std::uint8_t kAtypDomain = 0x03;
constexpr std::uint8_t kAtypIPv6 = 0x04;

// Steady clock, so a change of the system time neither shortens nor stretches the handshake
// deadline.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* ReplyText(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply code";
  }
}

// Writes type, address and port in the form shared by the association request and the datagram
// header. The address bytes are copied as they are, already in network order; the port goes high
// byte first, so 1080 becomes 0x04 0x38. A family other than AF_INET6 is read as IPv4.
void AppendAddress(TqelBytes& out, const SocketAddress& address) {
  if (address.Family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address.Get());
    out.push_back(kAtypIPv6);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&a->sin6_addr);
    out.insert(out.end(), bytes, bytes + 16);
    const std::uint16_t port = ntohs(a->sin6_port);
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(address.Get());
  out.push_back(kAtypIPv4);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&a->sin_addr);
  out.insert(out.end(), bytes, bytes + 4);
  const std::uint16_t port = ntohs(a->sin_port);
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// `raw` must hold 16 bytes for AF_INET6 and 4 otherwise, in network order; `port` is in host
// order. The bytes are copied, so `raw` needs no alignment.
SocketAddress MakeAddress(int family, const std::uint8_t* raw, std::uint16_t port) {
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, raw, 16);
    a.sin6_port = htons(port);
    return SocketAddress(reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, raw, 4);
  a.sin_port = htons(port);
  return SocketAddress(reinterpret_cast<sockaddr*>(&a), sizeof a);
}

bool IsWildcard(const SocketAddress& address) {
  if (address.Family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address.Get());
    return IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
  }
  return reinterpret_cast<const sockaddr_in*>(address.Get())->sin_addr.s_addr == htonl(INADDR_ANY);
}

// Changes a copy; the address passed in keeps its port.
SocketAddress WithPort(const SocketAddress& address, std::uint16_t port) {
  SocketAddress copy = address;
  if (copy.Family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(copy.Get())->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(copy.Get())->sin_port = htons(port);
  return copy;
}

}  // namespace

TqelBytes Socks5WrapDatagram(const SocketAddress& to, const TqelBytes& payload) {
  TqelBytes out;
  // Room for the largest header, IPv6: 4 + 16 + 2 = 22 bytes. An IPv4 header takes 10.
  out.reserve(4 + 16 + 2 + payload.size());
  out.push_back(0);  // RSV
  out.push_back(0);  // RSV
  out.push_back(0);  // FRAG: we never fragment
  AppendAddress(out, to);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Parses the header in front of a relayed payload, which then starts at data + headerLength. An
// IPv4 header gives 4 + 4 + 2 = 10, a nine-letter host name 5 + 9 + 2 = 16. On false the three
// outputs are untouched. peerIP may come back as a host name instead of an address literal.
bool Socks5UnwrapDatagram(const std::uint8_t* data, std::size_t length, std::string& peerIP,
                          std::uint16_t& peerPort, std::size_t& headerLength) {
  // A nonzero third byte marks a fragment; since fragments are not reassembled, such a datagram is
  // refused.
  if (length < 4 || data[0] != 0 || data[1] != 0 || data[2] != 0) return false;
  std::size_t offset = 4;
  std::size_t addressLength;
  switch (data[3]) {
    case kAtypIPv4: addressLength = 4; break;
    case kAtypIPv6: addressLength = 16; break;
    case kAtypDomain:
      if (length < 5) return false;
      addressLength = data[4];
      if (addressLength == 0) return false;
      offset = 5;
      break;
    default: return false;
  }
  // The subtraction cannot wrap: length is at least 4 here, and at least 5 when offset is 5. The 2
  // is the port; an empty payload passes.
  if (length - offset < addressLength + 2) return false;
  const std::uint8_t* address = data + offset;
  if (data[3] == kAtypDomain) {
    // The name reaches handlers and logs as the peer's address: host name characters only.
    for (std::size_t i = 0; i < addressLength; ++i) {
      const std::uint8_t c = address[i];
      if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    peerIP.assign(reinterpret_cast<const char*>(address), addressLength);
  } else {
    char text[INET6_ADDRSTRLEN] = "";
    inet_ntop(data[3] == kAtypIPv6 ? AF_INET6 : AF_INET, address, text, sizeof text);
    peerIP = text;
  }
  const std::uint8_t* port = address + addressLength;
  peerPort = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  headerLength = offset + addressLength + 2;
  return true;
}

Socks5Association::Socks5Association(const SocksInfo& info, const UdpPortFor& udpPortFor,
                                     TIdIPVersion preferred, int timeoutMs)
    : info_(info) {
  // Built before the first throw and before the handshake, because Fail puts it in its messages.
  // An IPv6 literal gets brackets to keep its colons apart from the port's.
  proxyText_ = (info.Host.find(':') != std::string::npos ? "[" + info.Host + "]" : info.Host) +
               ":" + std::to_string(info.Port);
  if (info.Host.empty()) throw EIdSocksError("No SOCKS5 proxy host is set", Errc::Proxy);
  deadlineMs_ = NowMs() + timeoutMs;
  try {
    proxyAddress_ = ResolveAddress(info.Host, info.Port, preferred);
  } catch (const EIdSocketError&) {
    // The proxy may have an address of the other IP version only. If this fails too, its exception
    // leaves the constructor.
    proxyAddress_ = ResolveAddress(info.Host, info.Port, OtherIPVersion(preferred));
  }
  try {
    Connect(timeoutMs);
    // The UDP port is asked for only now, when the proxy's IP version is known and the control
    // connection stands.
    Negotiate(udpPortFor(proxyAddress_.IPVersion()));
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the socket must be
    // closed here.
    CloseSocket(control_);
    control_ = -1;
    throw;
  }
}

// Closing the control connection also ends the association at the proxy.
Socks5Association::~Socks5Association() { CloseSocket(control_); }

// Always throws; callers count on it not returning and go on as if the checked condition held.
void Socks5Association::Fail(const std::string& what) const {
  throw EIdSocksError("SOCKS5 proxy " + proxyText_ + ": " + what, Errc::Proxy);
}

void Socks5Association::Connect(int timeoutMs) {
  control_ = ::socket(proxyAddress_.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (control_ < 0) RaiseSocketError(errno);
  int result;
  do {
    result = ::connect(control_, proxyAddress_.Get(), proxyAddress_.Length());
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno != EINPROGRESS) Fail(std::string("cannot connect: ") + std::strerror(errno));
  if (result != 0) {
    pollfd wait{control_, POLLOUT, 0};
    int ready;
    do {
      // Worked out anew on each pass, so interrupted waits do not add up beyond the deadline.
      const std::int64_t left = deadlineMs_ - NowMs();
      ready = left > 0 ? ::poll(&wait, 1, static_cast<int>(left)) : 0;
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
      Fail("no connection within " + std::to_string(timeoutMs) + " ms");
    // A socket also turns writable when connecting failed; only SO_ERROR tells the two apart.
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(control_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) Fail(std::string("cannot connect: ") + std::strerror(error));
  }
}

void Socks5Association::SendAll(const TqelBytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a connection closed by the proxy into an error here instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = ::send(control_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      Fail(std::string("the control connection failed: ") + std::strerror(errno));
    pollfd wait{control_, POLLOUT, 0};
    const std::int64_t left = deadlineMs_ - NowMs();
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) == 0) Fail("no answer in time");
  }
}

// Reads no byte beyond `count`, so what follows stays in the socket for the next step. Negotiate
// depends on this, as it learns a reply's length from its first bytes.
TqelBytes Socks5Association::ReceiveExact(std::size_t count) {
  TqelBytes bytes(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::recv(control_, bytes.data() + got, count - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) Fail("the proxy closed the connection during the handshake");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      Fail(std::string("the control connection failed: ") + std::strerror(errno));
    pollfd wait{control_, POLLIN, 0};
    const std::int64_t left = deadlineMs_ - NowMs();
    if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) == 0) Fail("no answer in time");
  }
  return bytes;
}

void Socks5Association::Negotiate(std::uint16_t clientUdpPort) {
  const bool withPassword = info_.Authentication == TSocksAuthentication::saUsernamePassword;
  // Offer only what the settings ask for: given credentials are never silently skipped.
  const std::uint8_t method = withPassword ? kMethodUserPass : kMethodNone;
  SendAll({kVersion, 1, method});
  const TqelBytes choice = ReceiveExact(2);
  if (choice[0] != kVersion) Fail("the reply is not SOCKS5");
  if (choice[1] == kNoAcceptableMethod) {
    Fail(withPassword ? "the proxy does not accept user name and password authentication"
                      : "the proxy requires authentication (set a user name and password)");
  }
  // A single method was offered, so any other choice is a protocol error.
  if (choice[1] != method) Fail("the proxy chose an authentication method that was not offered");

  if (withPassword) {
    // Each length travels in one byte, so 255 is the limit; a longer value would be cut by the
    // casts below.
    if (info_.Username.empty() || info_.Username.size() > 255 || info_.Password.size() > 255)
      Fail("the user name must be 1 to 255 bytes long and the password at most 255");
    // Put together as text: GCC 12 at -O3 misreads inserts into a two-byte vector as overflows.
    std::string request{'\x01', static_cast<char>(info_.Username.size())};
    request += info_.Username;
    request += static_cast<char>(info_.Password.size());
    request += info_.Password;
    SendAll(TqelBytes(request.begin(), request.end()));
    const TqelBytes status = ReceiveExact(2);
    if (status[1] != 0) Fail("authentication failed (user name or password refused)");
  }

  // Tell the proxy where our datagrams will come from: the address the proxy sees us at, and
  // the UDP socket's port.
  TqelBytes request{kVersion, kCommandUdpAssociate, 0};
  AppendAddress(request, WithPort(LocalAddress(control_), clientUdpPort));
  SendAll(request);
  // The first four bytes carry the result and the address type. A refusal is reported before the
  // address is read.
  const TqelBytes head = ReceiveExact(4);
  if (head[0] != kVersion) Fail("the reply is not SOCKS5");
  if (head[1] != 0) Fail(std::string("the UDP association was refused: ") + ReplyText(head[1]));
  if (head[3] == kAtypIPv4 || head[3] == kAtypIPv6) {
    const int family = head[3] == kAtypIPv6 ? AF_INET6 : AF_INET;
    // Address plus two port bytes: 16 + 2 or 4 + 2. Port bytes 0x04 0x38 give 4 * 256 + 56 = 1080.
    const TqelBytes rest = ReceiveExact(family == AF_INET6 ? 18 : 6);
    const std::size_t n = rest.size() - 2;
    const auto port = static_cast<std::uint16_t>((rest[n] << 8) | rest[n + 1]);
    relay_ = MakeAddress(family, rest.data(), port);
    // A relay on the wildcard address is on the proxy's own host.
    if (IsWildcard(relay_)) relay_ = WithPort(proxyAddress_, port);
  } else if (head[3] == kAtypDomain) {
    const TqelBytes length = ReceiveExact(1);
    if (length[0] == 0) Fail("the reply is malformed");
    // The length byte counts the name alone; a name of 9 bytes means 11 to read, the last two
    // being the port.
    const TqelBytes rest = ReceiveExact(length[0] + 2u);
    const std::string name(rest.begin(), rest.end() - 2);
    const auto port = static_cast<std::uint16_t>((rest[rest.size() - 2] << 8) | rest.back());
    relay_ = ResolveAddress(name, port, proxyAddress_.IPVersion());
  } else {
    Fail("the reply is malformed");
  }
  if (relay_.Port() == 0) Fail("the reply names no relay port");
}

// Does not block. With nothing to read the association counts as alive, so a lost proxy shows only
// once the system reports an end of stream or an error.
bool Socks5Association::Alive() {
  if (control_ < 0) return false;
  pollfd wait{control_, POLLIN, 0};
  if (::poll(&wait, 1, 0) <= 0) return true;
  // Nothing is expected on the control connection after the handshake: drain what comes, and
  // take an end of stream or an error as the end of the association.
  std::uint8_t scratch[256];
  // Bounded to 16 reads of 256 bytes, 4096 in all, so a proxy that keeps sending cannot hold the
  // caller; what is left waits for the next call.
  for (int round = 0; round < 16; ++round) {
    const ssize_t n = ::recv(control_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

}  // namespace qel
