// The UDP server endpoint: a collection of socket bindings, each with its own listener thread
// while the endpoint is active, and sending from any binding.
//
// Threads: every member of SocketBinding, SocketBindings and UdpServerEndpoint may be called from
// any thread, callbacks included. OnUDPRead and OnUDPException run on the binding's listener
// thread and are copied when a listener starts, so set them before activating. Listener threads
// never take the endpoint's lock, so a callback may call back into the endpoint, even deactivate
// or destroy it (see Deactivate).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Multicast.h"
#include "PlatformTypes.h"
#include "SocketAddress.h"
#include "SocketBinding.h"

namespace qel {

class UdpServerEndpoint {
 public:
  /// from: the datagram's own sender (the binding's last peer may already be another one, since
  /// every send through the binding records its destination there). replies: the listener's held
  /// replies, for the sends the callback makes (see SendTo); valid during the call only.
  using ReadCallback = std::function<void(SocketBinding& binding, const SocketAddress& from,
                                          const TqelBytes& data, SendBatch& replies)>;
  using ExceptionCallback = std::function<void(SocketBinding& binding, const Exception& error)>;
  /// A reply held for its listener's receive batch (see SendTo) that failed when it left.
  using SendExceptionCallback =
      std::function<void(SocketBinding& binding, const SocketAddress& to, const Exception& error)>;

  UdpServerEndpoint();
  UdpServerEndpoint(const UdpServerEndpoint&) = delete;
  UdpServerEndpoint& operator=(const UdpServerEndpoint&) = delete;
  virtual ~UdpServerEndpoint();  ///< deactivates; the server derives from it

  /// Stored only; bindings decide where the endpoint listens.
  std::string Host() const;
  void SetHost(const std::string& value);
  std::uint16_t DefaultPort() const;
  void SetDefaultPort(std::uint16_t value);
  TIdIPVersion IPVersion() const;
  void SetIPVersion(TIdIPVersion value);
  int BufferSize() const;
  void SetBufferSize(int value);
  /// Listener threads are called "<Name> Listener #<n>", n the binding's position; with several
  /// listeners per binding "#<n>.<k>", k counted from 1.
  std::string Name() const;
  void SetName(const std::string& value);
  /// Sockets, each with its listener thread, opened on every binding's address and port
  /// (SO_REUSEPORT; port 0: one system-chosen port for all of them). The system keeps each
  /// peer's address and port on one of them; callbacks of different listeners run at once.
  /// At least 1 (the default); takes effect when a binding opens. Any thread.
  int ListenersPerBinding() const;
  /// Sets ListenersPerBinding; values below 1 count as 1.
  void SetListenersPerBinding(int value);
  /// The receive buffer asked for each socket when it opens, in bytes (0: the system's
  /// default, 208 KiB on Linux, which a burst at full load overflows). Default
  /// kDefaultReceiveBufferSize. Linux caps the request at net.core.rmem_max and grants twice
  /// what it took (SocketBinding::ReceiveBufferSize tells); raise the cap with
  /// `sysctl -w net.core.rmem_max=4194304`. Any thread; takes effect when a binding opens.
  int ReceiveBufferSize() const;
  /// Sets ReceiveBufferSize; values below 0 count as 0.
  void SetReceiveBufferSize(int value);
  /// 4 MiB: about 5,000 small datagrams, a burst of some tens of milliseconds at full load.
  static constexpr int kDefaultReceiveBufferSize = 4 << 20;

  /// Every binding opened while this is set shares its address and port with other sockets that
  /// ask for it too (SO_REUSEADDR): several servers on one group and port, in one process or more.
  bool ReuseSocket() const;
  void SetReuseSocket(bool value);
  /// Lets the bindings send to broadcast addresses (SO_BROADCAST); open ones change at once.
  bool Broadcast() const;
  void SetBroadcast(bool value);

  /// Group membership, kept until left: joined at once on every open binding of the group's family,
  /// and again on every activation and every binding AddBinding opens. Only a binding on the
  /// wildcard address (or on the group itself) receives a group's datagrams: without one of the
  /// group's family the join, or the activation, fails and says so. A failed join is not kept;
  /// joining again changes nothing. Interface: "" (the system's choice), a name or an address.
  void JoinGroup(const std::string& group, const std::string& interface);
  /// False when there was no such membership.
  bool LeaveGroup(const std::string& group, const std::string& interface);
  std::vector<GroupMembership> Groups() const;

  SocketBindings& Bindings() { return bindings_; }
  const SocketBindings& Bindings() const { return bindings_; }

  /// Called on the listener thread: every datagram (empty ones too), and every receive error
  /// (for instance an oversized datagram) or exception thrown by OnUDPRead.
  ReadCallback OnUDPRead;
  ExceptionCallback OnUDPException;
  /// Called on the listener thread after the batch; unset, such failures go to OnUDPException.
  SendExceptionCallback OnSendException;

  bool Active() const;
  /// Opens every binding (adding wildcard bindings when there are none: with DefaultPort 0 both
  /// get the same port) and starts one listener per binding. Throws when a bind fails, leaving nothing open. Does nothing when active.
  void Activate();
  /// Stops and joins every listener and closes the sockets. Called from a listener's own
  /// callback (or on the main thread while that callback waits for it in Synchronize), that
  /// listener is not joined: its socket is closed at once and the thread ends by itself when the
  /// callback returns, calling nothing more.
  void Deactivate();
  void SetActive(bool value) { value ? Activate() : Deactivate(); }
  /// The current binding (the first one while active), or none.
  SocketBindingPtr CurrentBinding() const;
  /// The current binding's address, read without a lock: only to compare with, never to follow.
  const SocketBinding* CurrentBindingAddress() const { return currentAddress_.load(std::memory_order_acquire); }
  /// Listener threads running (ListenersPerBinding per open binding).
  int ListenerCount() const;
  /// From inside a callback on one of this endpoint's listeners (one that destroys the owner),
  /// or on the main thread while it runs a synchronous call that listeners wait for: a stop
  /// waiting for such a listener on another thread lets it end alone instead.
  void DisownCallingListener();
  /// Whether the calling thread is a listener thread of some endpoint.
  static bool OnListenerThread() { return runningListener_ != nullptr; }

  /// Returns the binding with this IP and port if there is one; otherwise adds it and, while
  /// active, opens it and starts its listener at once (a bind failure removes it and throws).
  SocketBindingPtr AddBinding(const std::string& ip, std::uint16_t port, const std::string& name);
  /// Closes and removes every binding with this IP and port; true if there was one.
  bool RemoveBinding(const std::string& ip, std::uint16_t port);
  /// Exact text comparison of IP, searching from the last binding to the first.
  SocketBindingPtr GetBinding(const std::string& ip, std::uint16_t port) const;

  /// One datagram from the binding's socket; records ip:port as the binding's peer. Sent from a
  /// read callback on the binding's own listener with the replies it was given, it is held until
  /// the callbacks of the datagrams that one receive call took have run, and leaves with the
  /// other replies in one call, in the order they were sent; its failure then goes to
  /// OnSendException. Without them, from any other thread, or through another binding, it
  /// leaves at once and a failure throws here.
  void SendTo(SocketBinding& binding, const std::string& ip, std::uint16_t port, TIdIPVersion ipVersion,
              const TqelBytes& bytes, SendBatch* replies = nullptr);
  void SendTo(SocketBinding& binding, const SocketAddress& to, const TqelBytes& bytes,
              SendBatch* replies = nullptr);

 private:
  struct Listener;
  using ListenerPtr = std::shared_ptr<Listener>;

  /// Caller holds mutex_. Starts the listeners of the binding's socket and its siblings'.
  void StartListeners(const SocketBindingPtr& binding, int position);
  bool HasListener(const SocketBinding* binding) const;
  /// Caller holds mutex_.
  void SetCurrent(SocketBindingPtr binding);
  /// Caller holds mutex_. Opens the binding (and its siblings) with the endpoint's settings and
  /// joins its groups; on failure nothing stays open.
  void OpenBinding(SocketBinding& binding);
  /// Caller holds mutex_. Opens both on one port that the system picks (free in both families).
  void OpenOnOnePort(SocketBinding& first, SocketBinding& second);
  /// Caller holds mutex_. Throws when no open binding among `bindings` receives the group.
  void CheckGroupReceived(const SocketAddress& group, const std::string& text,
                          const std::vector<SocketBindingPtr>& bindings) const;
  /// Stops listeners taken out of listeners_ and put in stopping_ (joins them, except the
  /// caller's own), and takes them out of stopping_.
  void StopListeners(std::vector<ListenerPtr>& listeners);
  static void Disown(Listener& listener);
  static void RunListener(const ListenerPtr& listener);
  static thread_local Listener* runningListener_;  ///< the listener of the calling thread

  mutable std::mutex mutex_;  ///< guards everything below; never held while joining a listener
  std::string host_;
  std::uint16_t defaultPort_ = 0;
  TIdIPVersion ipVersion_ = Id_IPv4;
  int bufferSize_ = 8192;
  std::string name_ = "UdpServer";
  int listenersPerBinding_ = 1;
  int receiveBufferSize_ = kDefaultReceiveBufferSize;
  bool reuseSocket_ = false;
  bool broadcast_ = false;
  std::vector<GroupMembership> groups_;
  SocketBindingPtr current_;
  std::atomic<const SocketBinding*> currentAddress_{nullptr};  ///< current_.get()
  std::vector<ListenerPtr> listeners_;
  std::vector<ListenerPtr> stopping_;  ///< taken out of listeners_, being stopped

  SocketBindings bindings_;
};

}  // namespace qel
