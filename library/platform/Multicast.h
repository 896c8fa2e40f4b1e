// Group (multicast) traffic and broadcast on the endpoints' datagram sockets: which addresses are
// groups or broadcast destinations, joining and leaving a group, and the sending options.
// Stateless and safe from any thread. Socket calls that fail throw EIdSocketError; a text that
// names no group or no interface throws Exception with a message saying so.
#pragma once

#include <string>

#include "PlatformTypes.h"
#include "SocketAddress.h"
#include "qelExport.h"

namespace qel {

/// A group an endpoint is a member of, on the interface it was joined on ("" = the system's
/// choice; otherwise an interface name or one of the interface's addresses), as the user wrote them.
struct QEL_EXPORT GroupMembership {
  /// The group address ("239.1.2.3", "ff02::1:3").
  std::string Group;
  /// The interface name or address it was joined on; empty for the system's choice.
  std::string Interface;
  /// Same group on the same interface.
  bool operator==(const GroupMembership&) const = default;
};

/// True for an IPv4 (224.0.0.0/4) or IPv6 (ff00::/8) group address.
bool IsGroupAddress(const SocketAddress& address);
/// The same for an address literal; a host name is never taken for a group.
QEL_EXPORT bool IsGroupAddress(const std::string& host);
/// True when the system takes this IPv4 address for a broadcast destination (255.255.255.255,
/// a subnet's or loopback's broadcast address). Asked of the routing table; nothing is sent.
bool IsBroadcastAddress(const SocketAddress& address);
/// A group literal (IPv6 with or without brackets) as an address; throws when it is not a group.
SocketAddress ParseGroupAddress(const std::string& group);

/// The index of the interface named `text` or holding the address `text`; 0 for "".
unsigned InterfaceIndex(const std::string& text);

/// Membership of `group` (from ParseGroupAddress) for the socket, on `interface` (as above).
void JoinGroup(int handle, const SocketAddress& group, const std::string& interface);
void LeaveGroup(int handle, const SocketAddress& group, const std::string& interface);

/// Sending to groups: the hop limit (TTL), whether the host's own members get a copy, and the
/// interface the datagrams leave by ("" = the system's choice).
void SetMulticastHops(int handle, TIdIPVersion version, int hops);
void SetMulticastLoopback(int handle, TIdIPVersion version, bool on);
void SetMulticastInterface(int handle, TIdIPVersion version, const std::string& interface);
/// Lets the socket send to broadcast addresses (SO_BROADCAST).
void SetBroadcast(int handle, bool on);
/// The socket receives only the groups it joined itself, not every group some socket of the
/// host joined on its port (the system's default).
void ReceiveOwnGroupsOnly(int handle, TIdIPVersion version);

/// For a protocol that talks to exactly one peer (`protocol` names it, as its option does):
/// throws at once when `peer` is a group or broadcast address, or `host` a group literal.
void RequireSinglePeer(const SocketAddress& peer, const std::string& protocol);
void RequireSinglePeer(const std::string& host, const std::string& protocol);

/// Throws the error of a send of `length` bytes (0: not known) to `to` that failed with errno
/// `error`; one too long for a datagram names its size and destination. A refused send to a
/// broadcast address says which option it needs.
[[noreturn]] void RaiseSendError(int error, const SocketAddress& to, std::size_t length = 0);

}  // namespace qel
