// The socket bindings of a UDP server endpoint: where it listens, one socket each.
//
// Threads: every member may be called from any thread; each object guards its fields with its own
// mutex. Opening, closing and taking the socket belong to the endpoint (its friend), which does
// that while it activates and deactivates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Exception.h"
#include "PlatformTypes.h"
#include "SocketAddress.h"

namespace qel {

class SocketBinding;

/// Replies that a listener's callbacks send through the listener's own binding while it hands on
/// one receive batch: held in order and sent together with one sendmmsg when the batch is done
/// (or when it is full, or the socket is about to close). The listener hands the batch to its
/// read callback, which passes it on to the sends it makes; a send given no batch, or one open
/// for another binding or on another thread, leaves at once. A held reply that fails is reported
/// to the batch's sink with its destination; the others still leave, in order.
class SendBatch {
 public:
  /// Hears a held reply that failed, with its destination.
  using ErrorSink = std::function<void(const SocketAddress& to, const Exception& error)>;
  /// Replies held at most before they leave.
  static constexpr std::size_t kMaxHeld = 64;

  SendBatch() = default;
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  /// From now on, sends on this thread through `binding` (or through `listed`, the listed
  /// binding whose socket group `binding` belongs to) given this batch are held here and leave
  /// from `handle`.
  void Open(SocketBinding* binding, const SocketBinding* listed, int handle, ErrorSink onError);
  /// Sends what is held and stops holding.
  void Close();
  /// Sends what is held (nothing when empty), reporting failures to the sink. Any thread may
  /// call it while the opening thread waits for it; never with a lock the sink may need.
  void Flush();
  /// Whether a send through `binding` on the calling thread is held here.
  bool Holds(const SocketBinding* binding) const;
  /// The binding whose socket the held replies leave from (null while closed); opening thread.
  SocketBinding* Owner() const { return binding_; }
  /// Holds a reply to `to`; opening thread.
  void Add(const SocketAddress& to, const TqelBytes& bytes);
  /// True when kMaxHeld replies are held.
  bool Full() const { return count_ >= kMaxHeld; }

 private:
  struct Held {
    SocketAddress to;
    TqelBytes bytes;
  };
  SocketBinding* binding_ = nullptr;
  const SocketBinding* listed_ = nullptr;  ///< only compared, never followed
  std::thread::id opener_;
  int handle_ = -1;
  ErrorSink onError_;
  std::vector<Held> held_;  ///< the first count_ are held; the rest keep their buffers for reuse
  std::size_t count_ = 0;
};

/// One local address and port the server listens on, with the last peer it talked to.
/// It owns its socket (closed when it goes) and is shared between the endpoint's list, the
/// listener reading from it and anyone holding a SocketBindingPtr. SendTo holds the binding's
/// lock across the send, so a close never pulls the socket from under a sender; it never calls
/// back into the endpoint.
///
/// With several listeners per binding, the listed binding owns the first socket and unlisted
/// siblings the others, all bound to one address and port (SO_REUSEPORT), one listener each.
/// A sibling is what that listener's callbacks are handed: its peer, its sends and its lock are
/// its own, so listeners never share a lock; the listed binding's Peer is the latest of all.
class QEL_EXPORT SocketBinding : public std::enable_shared_from_this<SocketBinding> {
 public:
  SocketBinding() = default;
  SocketBinding(const SocketBinding&) = delete;
  SocketBinding& operator=(const SocketBinding&) = delete;
  ~SocketBinding();

  /// IP: an address or a host name; empty means the wildcard address of IPVersion. After Open,
  /// Port holds the bound port and IPVersion the socket's version.
  std::string IP() const;
  /// Sets IP().
  void SetIP(const std::string& value);
  /// The port; 0 picks a free one at Open.
  std::uint16_t Port() const;
  /// Sets Port().
  void SetPort(std::uint16_t value);
  /// The IP version of the socket.
  TIdIPVersion IPVersion() const;
  /// Sets IPVersion().
  void SetIPVersion(TIdIPVersion value);
  /// Bind with SO_REUSEADDR.
  bool ReuseSocket() const;
  /// Sets ReuseSocket().
  void SetReuseSocket(bool value);
  /// A name for logs and thread names.
  std::string Name() const;
  /// Sets Name().
  void SetName(const std::string& value);
  /// IP, Port and IPVersion, read together.
  void Configuration(std::string& ip, std::uint16_t& port, TIdIPVersion& version) const;
  /// The last peer: set for every received datagram and by every send (of any sibling).
  std::string PeerIP() const;
  /// The last peer's port.
  std::uint16_t PeerPort() const;
  /// The last peer's address.
  SocketAddress Peer() const;
  /// Sets the last peer.
  void SetPeer(const SocketAddress& peer);

  /// True while the socket is open.
  bool HandleAllocated() const;
  /// The bytes the system granted the open socket's receive buffer (Linux reports twice what
  /// it took of the request, which it caps at net.core.rmem_max); 0 while closed. Any thread.
  int ReceiveBufferSize() const;
  /// Sends one datagram from this binding's socket to ip:port (resolved for ipVersion); held in
  /// `replies` instead when that batch holds this binding's sends (see SendBatch).
  void SendTo(const std::string& ip, std::uint16_t port, TIdIPVersion ipVersion, const TqelBytes& bytes,
              SendBatch* replies = nullptr);
  /// As SendTo(ip, port, ...), to an address already resolved.
  void SendTo(const SocketAddress& to, const TqelBytes& bytes, SendBatch* replies = nullptr);

  /// Copies the configuration (IP, Port, IPVersion, ReuseSocket, Name), not the socket.
  void AssignConfiguration(const SocketBinding& source);

 private:
  friend class UdpServerEndpoint;
  /// Allocates and binds the socket (SO_REUSEADDR when ReuseSocket, SO_REUSEPORT when shared)
  /// and stores the bound port. An IP literal decides the socket's version; a host name is
  /// resolved (its address of IPVersion when it has both). Throws EIdSocketError; nothing stays
  /// open then.
  /// receiveBuffer: the bytes asked for the socket's receive buffer (0: the system's default).
  /// sibling: the socket joins the shared sockets already bound there.
  void Open(bool shared = false, int receiveBuffer = 0, bool sibling = false);
  /// Of an open binding opened shared: one more socket on its address and port, listed among its
  /// siblings. It receives no group the binding joined, and on an IPv4 wildcard address its
  /// listener drops broadcasts (dropsBroadcasts_), which the system gives every socket.
  std::shared_ptr<SocketBinding> OpenSibling(int receiveBuffer = 0);
  std::vector<std::shared_ptr<SocketBinding>> Siblings() const;
  /// Closes the socket and every sibling's.
  void Close();
  /// Hands the open socket to the caller, who closes it; the binding reads as closed afterwards.
  int ReleaseHandle();
  /// Records a reply held in `batch` (which holds this binding's sends) as the last peer.
  void HoldReply(const SocketAddress& to, const TqelBytes& bytes, SendBatch& batch);
  /// Group and broadcast settings of the open socket, for the endpoint (broadcast: siblings'
  /// too). Memberships apply only to a socket of the group's family: the others are left alone.
  void SetBroadcast(bool on);
  void JoinGroup(const SocketAddress& group, const std::string& interface);
  void LeaveGroup(const SocketAddress& group, const std::string& interface) noexcept;
  /// The socket is open, of the group's family, and bound where group datagrams reach it: the
  /// wildcard address or the group itself.
  bool ReceivesGroup(const SocketAddress& group) const;

  /// Caller holds mutex_: a datagram to `to` leaves through this socket.
  void NoteReplyPeer(const SocketAddress& to);

  mutable std::mutex mutex_;  ///< guards everything below
  std::string ip_;
  std::uint16_t port_ = 0;
  TIdIPVersion ipVersion_ = Id_IPv4;
  bool reuseSocket_ = false;
  std::string name_;
  SocketAddress peer_;  ///< kept binary: a datagram costs no address text unless asked for
  /// When peer_ was set (steady clock), for the latest among siblings; 0 unless grouped_.
  std::uint64_t peerStamp_ = 0;
  bool grouped_ = false;  ///< opened shared, or a sibling
  bool dropsBroadcasts_ = false;  ///< a sibling that reads datagrams' destinations (IP_PKTINFO)
  std::vector<std::shared_ptr<SocketBinding>> siblings_;
  int handle_ = -1;
};

using SocketBindingPtr = std::shared_ptr<SocketBinding>;
class UdpServerEndpoint;

/// The bindings of one server endpoint. Changing it directly is meant for an inactive endpoint;
/// Any thread may use it; a lock guards the list and is never held while calling the owner.
/// while active, use the endpoint's AddBinding and RemoveBinding.
class QEL_EXPORT SocketBindings {
 public:
  /// The number of bindings.
  int Count() const;
  /// The binding at index; raises EListError when out of bounds.
  SocketBindingPtr Items(int index) const;
  /// A new binding with Port = DefaultPort and IPVersion = the endpoint's.
  SocketBindingPtr Add();
  /// Removes the binding at index (closing it); raises EListError when out of bounds.
  void Delete(int index);
  /// Removes every binding.
  void Clear();
  /// Replaces the bindings with copies of the source's configuration.
  void Assign(const SocketBindings& source);
  /// The bindings as they are now.
  std::vector<SocketBindingPtr> Snapshot() const;
  /// The listed binding at this address, or null: for a pointer kept while bindings may change.
  SocketBindingPtr Find(const SocketBinding* binding) const;

 private:
  friend class UdpServerEndpoint;
  explicit SocketBindings(UdpServerEndpoint& owner) : owner_(owner) {}
  SocketBindingPtr Add(std::uint16_t port, TIdIPVersion version);
  void Remove(const SocketBindingPtr& binding);

  UdpServerEndpoint& owner_;
  mutable std::mutex mutex_;  ///< guards items_
  std::vector<SocketBindingPtr> items_;
};

}  // namespace qel
