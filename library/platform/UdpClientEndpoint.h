// The UDP client endpoint: one bound datagram socket, allocated on first use, that sends to any
// host and port and receives whatever comes back.
//
// Threads: every member may be called from any thread. Sends and the socket accessors serialise on
// one lock; ReceiveBuffer waits on a lock of its own, so a send never waits out a receive's poll.
// Wake() ends a ReceiveBuffer in progress at once; Close() wakes it and waits for it to return.
// There are no callbacks.
//
// Network errors: the sockets keep the ICMP reports about their datagrams. ReceiveBuffer raises
// the next one as EIdPeerSocketError naming the unreachable destination (ECONNREFUSED for a
// closed port). A send that the kernel fails with such an earlier report is sent again once, and
// then raises the report; further reports taken with it are raised by the next receives.
//
// Waiting: with one socket, no proxy and no time limit, ReceiveBuffer blocks in the receive call
// itself (one system call per datagram); a Wake() then reaches it as an empty datagram from a
// wake-up socket of the endpoint's own, which is never reported. Otherwise it polls the sockets
// and the wake-up descriptor.
//
// IPv6 from an IPv4 endpoint (and the reverse): a send to an address of the other version goes out
// through a second socket of that version, created on first need (bound to BoundPort, or to its
// own ephemeral port when BoundPort is 0). ReceiveBuffer reads from both sockets, so replies to
// either arrive. The local address accessors describe the first socket.
//
// Proxy: while TransparentProxy is a SOCKS5 description, every datagram goes through the proxy's
// UDP relay. The association is opened by the first send (or receive) and kept while the
// description stays the same; a changed or disabled description, Close() and destruction close
// it. Replies are unwrapped, so ReceiveBuffer names the real peer; anything else that arrives
// meanwhile (not from the relay, fragments, malformed headers) is dropped. When the proxy ends
// the association, the next ReceiveBuffer or send raises EIdSocksError once; the send after that
// opens a new association. SOCKS4 and SOCKS4A cannot carry UDP: sends raise EIdSocksError.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "PlatformTypes.h"
#include "SocketAddress.h"
#include "SocksInfo.h"

namespace qel {

class Socks5Association;

class UdpClientEndpoint {
 public:
  // How long opening a proxy association may take, from connect to the relay's address.
  static constexpr int kProxyTimeoutMs = 3000;

  UdpClientEndpoint();
  UdpClientEndpoint(const UdpClientEndpoint&) = delete;
  UdpClientEndpoint& operator=(const UdpClientEndpoint&) = delete;
  ~UdpClientEndpoint();

  std::string Host() const;
  void SetHost(const std::string& value);
  std::uint16_t Port() const;
  void SetPort(std::uint16_t value);
  // The version of the socket allocated next; an allocated socket keeps its version.
  TIdIPVersion IPVersion() const;
  void SetIPVersion(TIdIPVersion value);
  int BufferSize() const;
  void SetBufferSize(int value);
  std::string BoundIP() const;
  void SetBoundIP(const std::string& value);
  std::uint16_t BoundPort() const;
  void SetBoundPort(std::uint16_t value);

  // Sending to groups and broadcast addresses. Applied to the sockets allocated from now on and
  // at once to those already open; a setter that fails (no such interface) changes nothing.
  // The hop limit (TTL) of group datagrams, 0 to 255; 1 (the local network) by default.
  int MulticastHops() const;
  void SetMulticastHops(int value);
  // Whether members on this host get a copy of the group datagrams sent; on by default.
  bool MulticastLoopback() const;
  void SetMulticastLoopback(bool value);
  // The interface group datagrams leave by: a name or one of its addresses; "" = the system's choice.
  std::string MulticastInterface() const;
  void SetMulticastInterface(const std::string& value);
  // SO_BROADCAST: without it a send to a broadcast address fails, and says it needs this.
  bool Broadcast() const;
  void SetBroadcast(bool value);

  // The socket handle; allocates and binds it (to BoundIP:BoundPort) on first use.
  int Binding();
  bool SocketAllocated() const;
  // The allocated socket's version, local address text and port (allocating it if needed).
  TIdIPVersion SocketIPVersion();
  std::string LocalIP();
  std::uint16_t LocalPort();
  // Closes the sockets and any proxy association; the next use allocates new ones.
  void Close();

  // The proxy datagrams go through (svNoSocks: none). Takes effect at the next send or receive.
  SocksInfo TransparentProxy() const;
  void SetTransparentProxy(const SocksInfo& value);
  // True while a proxy association is open.
  bool ProxyOpen();

  // Waits at most timeoutMs (-1: no limit) for a datagram and reads one into buffer (an empty
  // buffer is first sized to BufferSize). Returns its length with the source address. Returns 0
  // with peerIP "" and peerPort 0 when nothing arrived, also early on a Wake(); an empty datagram
  // also returns 0, but with the peer filled in. A datagram longer than the buffer is consumed
  // and raised as EIdSocketError (EMSGSIZE); the next one is read normally.
  int ReceiveBuffer(TqelBytes& buffer, std::string& peerIP, std::uint16_t& peerPort, int timeoutMs);
  // The same with the source as an address (empty, Length 0, when nothing arrived).
  int ReceiveBuffer(TqelBytes& buffer, SocketAddress& peer, int timeoutMs);
  // Makes the ReceiveBuffer or WaitForWake in progress, or else the next one, return at once.
  // Sends that must join the poll (a second socket, a new proxy description) wake it themselves.
  void Wake();
  // Waits at most timeoutMs (-1: no limit) for a Wake() without reading; true when woken.
  bool WaitForWake(int timeoutMs);

  // One datagram each. The host is resolved at every call (a literal needs no lookup).
  void SendBuffer(const TqelBytes& bytes);  // to Host:Port with IPVersion
  void SendBuffer(const std::string& host, std::uint16_t port, const TqelBytes& bytes);
  void SendBuffer(const std::string& host, std::uint16_t port, TIdIPVersion ipVersion,
                  const TqelBytes& bytes);
  // To an address already resolved.
  void SendBuffer(const SocketAddress& to, const TqelBytes& bytes);

 private:
  // Caller holds mutex_. The socket for family of `version`, allocated on first need.
  int SocketFor(TIdIPVersion version);
  int AllocateSocket(TIdIPVersion version);
  // Caller holds mutex_. Gives a socket the group and broadcast settings.
  void ApplyGroupSettings(int handle, TIdIPVersion version);
  // Caller holds mutex_. Runs apply(handle, version) on each open socket.
  template <class Apply>
  void ForEachSocket(Apply&& apply);
  // The one place a datagram leaves: directly, or wrapped to the proxy's relay.
  void TransmitDatagram(const SocketAddress& to, const TqelBytes& bytes);
  // Caller holds mutex_. Sends on handle, again once when an earlier datagram's error failed it.
  void SendOn(int handle, const SocketAddress& to, const TqelBytes& bytes);
  // Reads the wake-up counter back to zero.
  void DrainWake();
  // Takes a pending wake: true when there was one.
  bool TakeWake();
  // After the poll saw the wake-up descriptor readable: drains it and takes the pending wake;
  // false when the descriptor held only a late write of a wake taken already.
  bool TakePokedWake();
  // The time left of a wait of timeoutMs (negative: no limit), for a poll that may go round again.
  class WaitDeadline {
   public:
    explicit WaitDeadline(int timeoutMs)
        : forever_(timeoutMs < 0),
          end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(forever_ ? 0 : timeoutMs)) {}
    int RemainingMs() const {
      if (forever_) return -1;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
      return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    bool Passed() const { return !forever_ && std::chrono::steady_clock::now() >= end_; }

   private:
    bool forever_;
    std::chrono::steady_clock::time_point end_;
  };
  // Caller holds mutex_, right after socket_ was allocated. Opens wakeSocket_; on failure the
  // receive keeps polling.
  void OpenWakeSocket();
  bool IsWakeDatagram(const SocketAddress& from) const;
  // Receives on the first socket, blocked in recvmsg until a datagram or a Wake().
  int ReceiveBlocking(int handle, TqelBytes& buffer, SocketAddress& peer);
  // Caller holds assocMutex_. Publishes whether association_ or receiveTried_ is set.
  void NoteAssociationState();
  // Caller holds assocMutex_. Drops an association that no longer matches `proxy`.
  void DropStaleAssociation(const SocksInfo& proxy);
  // Caller holds assocMutex_. Opens an association for `proxy` (throws on failure).
  void OpenAssociation(const SocksInfo& proxy);
  // Reads one datagram through the relay into buffer; false when it was dropped.
  bool ReceiveRelayed(int handle, const Socks5Association* association, TqelBytes& buffer,
                      int& length, SocketAddress& peer);

  mutable std::mutex mutex_;  // guards everything below
  std::string host_;
  std::uint16_t port_ = 0;
  TIdIPVersion ipVersion_ = Id_IPv4;
  int bufferSize_ = 8192;
  std::string boundIP_;
  std::uint16_t boundPort_ = 0;
  int socket_ = -1;             // the first socket, of socketVersion_
  TIdIPVersion socketVersion_ = Id_IPv4;
  int otherSocket_ = -1;        // the socket of the other version, for sends to it
  int multicastHops_ = 1;
  bool multicastLoopback_ = true;
  std::string multicastInterface_;
  bool broadcast_ = false;
  SocksInfo proxy_;
  std::atomic<bool> proxyEnabled_{false};  // proxy_.Enabled(), for the paths that skip mutex_
  // The default destination (host_, port_, ipVersion_) when host_ is an address literal.
  bool destinationValid_ = false;
  SocketAddress destination_;
  // Reports that a failed send took from the error queue besides the one it raised.
  std::deque<QueuedSocketError> laterReports_;

  // Taken after receiveMutex_ and before mutex_. Held while an association opens (bounded by
  // kProxyTimeoutMs). ReceiveBuffer keeps its own reference while it polls the control
  // connection, so a send may drop the association meanwhile without closing a polled handle.
  std::mutex assocMutex_;
  std::shared_ptr<Socks5Association> association_;
  // A receive opens the association at most once per description; sends always try.
  bool receiveTried_ = false;
  SocksInfo receiveTriedFor_;
  // association_ or receiveTried_ is set: the plain paths skip assocMutex_ while both are clear.
  std::atomic<bool> associationState_{false};

  // Written by every Wake() after it set wakePending_, so it pokes a poll awake; a poke whose
  // wake was taken meanwhile is read and ignored. Lives as long as the endpoint.
  int wakeFd_ = -1;
  // The truth of a wake: set by Wake() and taken by the receive or wait it ends. A receive
  // blocked in recvmsg raises receiveBlocked_ first and then looks for a pending wake; Wake()
  // sets the wake first and then sends a wake-up datagram when it sees a blocked receive: one of
  // the two always sees the other.
  std::atomic<bool> wakePending_{false};
  std::atomic<bool> receiveBlocked_{false};
  // Connected to socket_'s own address; opened with socket_ and closed with it. Changed under
  // mutex_ and wakeMutex_ (taken last); the receive reads it while it holds receiveMutex_, which
  // Close needs first, after it saw socket_ open.
  std::mutex wakeMutex_;
  int wakeSocket_ = -1;
  SocketAddress wakeFrom_;  // wakeSocket_'s address: the source of wake-up datagrams
  // Close holds new receives here while it waits for the one in progress (which it woke).
  std::mutex gateMutex_;
  std::condition_variable gateOpen_;
  std::atomic<int> closing_{0};  // Close calls under way (changed under gateMutex_)

  std::mutex receiveMutex_;  // held by ReceiveBuffer and Close; taken before mutex_
  unsigned receiveTurn_ = 0;  // alternates which socket is read first (receiveMutex_)
  TqelBytes relayBuffer_;     // a relayed datagram with its header (receiveMutex_)
  // The last poll saw the first socket's error queue non-empty: keep polling until it is empty,
  // as a blocked recvmsg reports only the first of several queued reports. (receiveMutex_)
  bool errorsQueued_ = false;
};

}  // namespace qel
