/*
 * Classifies group and broadcast addresses, sets the multicast and broadcast options of a socket
 * handle, and words the errors of both. Text goes through Bare before it is parsed, and interface
 * texts become an index that serves IPv4 and IPv6 alike. Refused socket options raise
 * EIdSocketError with the errno value and what was being done, while unusable input raises
 * Exception with Errc::BadOption. The functions keep no state between calls, and the caller keeps
 * ownership of the handle.
 */
#include "Multicast.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Exception.h"

namespace qel {

namespace {

// Reads the bytes as sockaddr_in without a check, so the caller must already know that the family
// is AF_INET.
const in_addr& IPv4Of(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr_in*>(address.Get())->sin_addr;
}

const in6_addr& IPv6Of(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr_in6*>(address.Get())->sin6_addr;
}

[[noreturn]] void RaiseWithContext(int error, const std::string& context) {
  throw EIdSocketError(error, std::system_category().message(error) + ": " + context);
}

// The address of "[addr]" or "addr%scope", for the checks below.
std::string Bare(const std::string& host) {
  // Brackets go first, then the scope: "[ff02::1%eth0]" becomes "ff02::1". Without a '%', find
  // returns npos and substr keeps the whole text.
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return bare.substr(0, bare.find('%'));
}

bool SameAddress(const sockaddr* candidate, const std::string& text) {
  // getifaddrs lists interfaces without an address too, and their ifa_addr is null.
  if (candidate == nullptr) return false;
  if (candidate->sa_family == AF_INET) {
    in_addr wanted;
    return inet_pton(AF_INET, text.c_str(), &wanted) == 1 &&
           reinterpret_cast<const sockaddr_in*>(candidate)->sin_addr.s_addr == wanted.s_addr;
  }
  if (candidate->sa_family == AF_INET6) {
    in6_addr wanted;
    // Comparing the parsed bytes lets different spellings of one IPv6 address match; text of the
    // other family fails to parse and counts as no match.
    return inet_pton(AF_INET6, text.c_str(), &wanted) == 1 &&
           std::memcmp(&reinterpret_cast<const sockaddr_in6*>(candidate)->sin6_addr, &wanted, sizeof wanted) == 0;
  }
  return false;
}

void SetOption(int handle, int level, int name, const void* value, socklen_t length, const char* what) {
  if (setsockopt(handle, level, name, value, length) != 0) RaiseWithContext(errno, what);
}

void ChangeMembership(int handle, const SocketAddress& group, const std::string& interface, bool join) {
  // An unknown interface throws here, before the membership is touched. Index 0, from an empty
  // text, leaves the choice to the system.
  const unsigned index = InterfaceIndex(interface);
  // Built before setsockopt, so that no string work comes between a failing call and the reading
  // of errno.
  const std::string context = std::string(join ? "joining" : "leaving") + " the group " + group.IP() +
                              (interface.empty() ? std::string() : " on " + interface);
  if (group.Family() == AF_INET6) {
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = IPv6Of(group);
    request.ipv6mr_interface = index;
    if (setsockopt(handle, IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &request, sizeof request) != 0)
      RaiseWithContext(errno, context);
    return;
  }
  ip_mreqn request{};
  request.imr_multiaddr = IPv4Of(group);
  request.imr_ifindex = static_cast<int>(index);
  if (setsockopt(handle, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request) != 0)
    RaiseWithContext(errno, context);
}

}  // namespace

bool IsGroupAddress(const SocketAddress& address) {
  if (address.Family() == AF_INET) return IN_MULTICAST(ntohl(IPv4Of(address).s_addr));
  if (address.Family() == AF_INET6) return IN6_IS_ADDR_MULTICAST(&IPv6Of(address));
  return false;
}

bool IsGroupAddress(const std::string& host) {
  const std::string bare = Bare(host);
  in_addr v4;
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return IN_MULTICAST(ntohl(v4.s_addr));
  in6_addr v6;
  return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_MULTICAST(&v6);
}

bool IsBroadcastAddress(const SocketAddress& address) {
  if (address.Family() != AF_INET) return false;
  const std::uint32_t ip = ntohl(IPv4Of(address).s_addr);
  if (ip == INADDR_BROADCAST) return true;
  // Every subnet's broadcast address ends in at least two 1 bits: the rest need no question.
  if ((ip & 3u) != 3u) return false;
  // Connecting a datagram socket sends nothing; the kernel refuses a broadcast destination with
  // EACCES unless SO_BROADCAST is on.
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a probe socket the question stays open and the answer is false, so false does not
  // prove that the address is a single host's.
  if (probe < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = IPv4Of(address);
  to.sin_port = htons(9);
  const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno == EACCES;
  CloseSocket(probe);
  return refused;
}

SocketAddress ParseGroupAddress(const std::string& group) {
  // The scope is dropped here, so the interface of a link-local group has to be passed separately
  // when joining.
  const std::string bare = Bare(group);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    SocketAddress address(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    if (IsGroupAddress(address)) return address;
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    SocketAddress address(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    if (IsGroupAddress(address)) return address;
  }
  throw Exception("\"" + group + "\" is not a group address (IPv4 224.0.0.0 to 239.255.255.255, IPv6 ff00::/8)", Errc::BadOption);
}

unsigned InterfaceIndex(const std::string& text) {
  if (text.empty()) return 0;
  // The full text is tried as a name first; an address is searched for only when no interface has
  // that name.
  if (const unsigned index = if_nametoindex(text.c_str()); index != 0) return index;
  const std::string bare = Bare(text);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    unsigned index = 0;
    for (const ifaddrs* entry = list; entry != nullptr && index == 0; entry = entry->ifa_next) {
      // The index stays 0 if the interface vanished after the list was made, and the search then
      // goes on.
      if (SameAddress(entry->ifa_addr, bare)) index = if_nametoindex(entry->ifa_name);
    }
    // Freed before the return and the throw below, so neither path leaks the list.
    freeifaddrs(list);
    if (index != 0) return index;
  }
  throw Exception("No network interface is named \"" + text + "\" or holds that address", Errc::BadOption);
}

void JoinGroup(int handle, const SocketAddress& group, const std::string& interface) {
  ChangeMembership(handle, group, interface, true);
}

void LeaveGroup(int handle, const SocketAddress& group, const std::string& interface) {
  ChangeMembership(handle, group, interface, false);
}

void SetMulticastHops(int handle, TIdIPVersion version, int hops) {
  if (version == Id_IPv6)
    SetOption(handle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops, "setting the multicast hop limit");
  else
    SetOption(handle, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops, "setting the multicast hop limit");
}

void SetMulticastLoopback(int handle, TIdIPVersion version, bool on) {
  const int value = on ? 1 : 0;
  if (version == Id_IPv6)
    SetOption(handle, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &value, sizeof value, "setting multicast loopback");
  else
    SetOption(handle, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value, "setting multicast loopback");
}

// An empty interface gives index 0, which hands the choice of the outgoing interface back to the
// system.
void SetMulticastInterface(int handle, TIdIPVersion version, const std::string& interface) {
  const unsigned index = InterfaceIndex(interface);
  const std::string context = "sending groups' datagrams by " + (interface.empty() ? "any interface" : interface);
  if (version == Id_IPv6) {
    const int value = static_cast<int>(index);
    SetOption(handle, IPPROTO_IPV6, IPV6_MULTICAST_IF, &value, sizeof value, context.c_str());
    return;
  }
  ip_mreqn request{};
  request.imr_ifindex = static_cast<int>(index);
  SetOption(handle, IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request, context.c_str());
}

// With this option on, which is the Linux default, a socket bound to the wildcard address also
// gets datagrams of groups that other sockets on the host joined.
void ReceiveOwnGroupsOnly(int handle, TIdIPVersion version) {
  const int off = 0;
  if (version == Id_IPv6)
    SetOption(handle, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off, "receiving only joined groups");
  else
    SetOption(handle, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off, "receiving only joined groups");
}

void SetBroadcast(int handle, bool on) {
  const int value = on ? 1 : 0;
  SetOption(handle, SOL_SOCKET, SO_BROADCAST, &value, sizeof value, "setting the Broadcast option");
}

void RequireSinglePeer(const SocketAddress& peer, const std::string& protocol) {
  const bool group = IsGroupAddress(peer);
  // The group test comes first because it only looks at bits, while the broadcast test may open a
  // probe socket.
  if (!group && !IsBroadcastAddress(peer)) return;
  throw Exception(protocol + " needs one peer: " + peer.IP() + " is a " + (group ? "group" : "broadcast") +
                  " address; turn " + protocol + " off for group and broadcast traffic", Errc::BadOption);
}

// Text can only be tested for a group. Host names and broadcast addresses pass here, so they need
// the overload that takes a SocketAddress.
void RequireSinglePeer(const std::string& host, const std::string& protocol) {
  if (!IsGroupAddress(host)) return;
  throw Exception(protocol + " needs one peer: " + Bare(host) + " is a group address; turn " + protocol +
                  " off for group and broadcast traffic", Errc::BadOption);
}

void RaiseSendError(int error, const SocketAddress& to, std::size_t length) {
  if (error == EMSGSIZE && length > 0) {
    const std::string ip = to.IP();
    const std::string where = (to.IPVersion() == Id_IPv6 ? "[" + ip + "]" : ip) + ":" + std::to_string(to.Port());
    throw EIdPeerSocketError(error,
                             std::system_category().message(error) + ": " + std::to_string(length) + " bytes to " +
                                 where + " are more than one datagram carries",
                             ip, to.Port());
  }
  // EACCES has other causes as well, so the address is checked before the option is blamed. The
  // probe may change errno, but error is a copy and keeps the send's value.
  if (error == EACCES && IsBroadcastAddress(to)) {
    throw EIdSocketError(error, std::system_category().message(error) + ": " + to.IP() +
                                    " is a broadcast address; sending to it needs the Broadcast option on");
  }
  RaiseSocketError(error);
}

}  // namespace qel
