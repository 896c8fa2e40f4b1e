/*
 * Manages the sockets of a listening endpoint: a SocketBinding pairs a configuration with its open
 * socket and the latest peer, and SocketBindings is the locked list of them. Open turns the
 * configuration into a socket; OpenSibling then adds further sockets on the same port, which Close
 * takes down again. SendTo sends at once under the binding's lock, unless the calling thread
 * passes its open SendBatch, in which case the reply is held and leaves with others on Flush. Each
 * binding has its own mutex, and name lookups and error sinks run without it.
 */
#include "SocketBinding.h"

#include <sys/socket.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Exception.h"
#include "Multicast.h"
#include "UdpServerEndpoint.h"

namespace qel {

// ---- SendBatch -----------------------------------------------------------------------------

void SendBatch::Open(SocketBinding* binding, const SocketBinding* listed, int handle, ErrorSink onError) {
  binding_ = binding;
  listed_ = listed;
  // The batch belongs to the opening thread: Holds compares against this id, so a send from
  // another thread goes out directly instead of touching the held entries.
  opener_ = std::this_thread::get_id();
  handle_ = handle;
  onError_ = std::move(onError);
}

// Flushes first, while the handle is still set; afterwards the null binding makes Holds refuse,
// and later sends go out directly.
void SendBatch::Close() {
  Flush();
  binding_ = nullptr;
  listed_ = nullptr;
  opener_ = {};
  handle_ = -1;
}

bool SendBatch::Holds(const SocketBinding* binding) const {
  return binding_ != nullptr && (binding_ == binding || listed_ == binding) && opener_ == std::this_thread::get_id();
}

void SendBatch::Add(const SocketAddress& to, const TqelBytes& bytes) {
  // Entries are reused from round to round: count_ marks the live ones, and assign can reuse each
  // buffer's capacity. The bytes are copied, so the caller may change its own at once.
  if (count_ == held_.size()) held_.emplace_back();
  Held& held = held_[count_++];
  held.to = to;
  held.bytes.assign(bytes.begin(), bytes.end());
}

void SendBatch::Flush() {
  const std::size_t count = count_;
  count_ = 0;  // a sink that sends again starts a new round
  iovec vectors[kMaxHeld];
  mmsghdr messages[kMaxHeld];
  std::size_t next = 0;
  while (next < count) {
    const std::size_t chunk = std::min(count - next, kMaxHeld);
    for (std::size_t i = 0; i < chunk; ++i) {
      Held& held = held_[next + i];
      vectors[i] = iovec{held.bytes.data(), held.bytes.size()};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = const_cast<sockaddr*>(held.to.Get());
      messages[i].msg_hdr.msg_namelen = held.to.Length();
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // sendmmsg may accept only the front of the chunk. With 8 messages and a result of 3, `next`
    // moves on by 3 and the loop starts again at the fourth, whose own error then comes back if it
    // was the cause.
    const int sent = ::sendmmsg(handle_, messages, static_cast<unsigned>(chunk), MSG_NOSIGNAL);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // The one at `next` failed (a call reports the error of its first message only); the ones
    // after it are tried again.
    const int error = sent < 0 ? errno : EIO;
    const SocketAddress to = held_[next].to;
    const std::size_t length = held_[next].bytes.size();
    ++next;
    // Without a sink a failed datagram is dropped and the rest are still tried.
    if (!onError_) continue;
    // RaiseSendError serves to build the exception here: it is caught at once and passed to the
    // sink, so one bad destination does not stop the round.
    try {
      RaiseSendError(error, to, length);
    } catch (...) {
      try {
        onError_(to, *CurrentException());
      } catch (...) {
        // Reporting a failure never fails in turn.
      }
    }
  }
}

// ---- SocketBinding -------------------------------------------------------------------------

SocketBinding::~SocketBinding() { CloseSocket(handle_); }

std::string SocketBinding::IP() const {
  std::lock_guard lock(mutex_);
  return ip_;
}

// Changes the configuration only. A socket already open stays on its address until Close and a new
// Open.
void SocketBinding::SetIP(const std::string& value) {
  std::lock_guard lock(mutex_);
  ip_ = value;
}

// Open stores the port the system assigned, so a port 0 binding reports the real one, and Close
// leaves it in place for the next Open.
std::uint16_t SocketBinding::Port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

void SocketBinding::SetPort(std::uint16_t value) {
  std::lock_guard lock(mutex_);
  port_ = value;
}

TIdIPVersion SocketBinding::IPVersion() const {
  std::lock_guard lock(mutex_);
  return ipVersion_;
}

void SocketBinding::SetIPVersion(TIdIPVersion value) {
  std::lock_guard lock(mutex_);
  ipVersion_ = value;
}

bool SocketBinding::ReuseSocket() const {
  std::lock_guard lock(mutex_);
  return reuseSocket_;
}

void SocketBinding::SetReuseSocket(bool value) {
  std::lock_guard lock(mutex_);
  reuseSocket_ = value;
}

std::string SocketBinding::Name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void SocketBinding::SetName(const std::string& value) {
  std::lock_guard lock(mutex_);
  name_ = value;
}

void SocketBinding::Configuration(std::string& ip, std::uint16_t& port, TIdIPVersion& version) const {
  std::lock_guard lock(mutex_);
  ip = ip_;
  port = port_;
  version = ipVersion_;
}

namespace {

bool SameAddress(const SocketAddress& a, const SocketAddress& b) {
  return a.Length() == b.Length() && std::memcmp(a.Get(), b.Get(), a.Length()) == 0;
}

// The steady clock does not jump back, so stamps from different siblings can be compared.
std::uint64_t PeerStamp() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

std::string SocketBinding::PeerIP() const {
  const SocketAddress peer = Peer();
  return peer.Length() > 0 ? peer.IP() : std::string();
}

std::uint16_t SocketBinding::PeerPort() const { return Peer().Port(); }

// Takes the locks one after another, never two at once, so it cannot deadlock with calls on a
// sibling. The newest stamp wins: with 50 here and 70 and 60 on the siblings, the peer stamped 70
// is returned; a tie keeps this binding's own.
SocketAddress SocketBinding::Peer() const {
  std::vector<SocketBindingPtr> siblings;
  SocketAddress latest;
  std::uint64_t stamp;
  {
    std::lock_guard lock(mutex_);
    latest = peer_;
    stamp = peerStamp_;
    siblings = siblings_;
  }
  for (const SocketBindingPtr& sibling : siblings) {
    std::lock_guard lock(sibling->mutex_);
    if (sibling->peerStamp_ > stamp) {
      latest = sibling->peer_;
      stamp = sibling->peerStamp_;
    }
  }
  return latest;
}

// The caller holds mutex_. A binding that is not grouped has no sibling to compare with, so no
// stamp is taken.
void SocketBinding::NoteReplyPeer(const SocketAddress& to) {
  // A reply to the peer just heard keeps its stamp: the clock, read for every datagram, cost
  // a listener more than its lock.
  if (grouped_ && !SameAddress(peer_, to)) peerStamp_ = PeerStamp();
  peer_ = to;
}

// The binding's IP version follows the peer, replacing the one set before.
void SocketBinding::SetPeer(const SocketAddress& peer) {
  std::lock_guard lock(mutex_);
  peer_ = peer;
  if (grouped_) peerStamp_ = PeerStamp();
  ipVersion_ = peer.IPVersion();
}

bool SocketBinding::HandleAllocated() const {
  std::lock_guard lock(mutex_);
  return handle_ >= 0;
}

int SocketBinding::ReceiveBufferSize() const {
  std::lock_guard lock(mutex_);
  return handle_ >= 0 ? qel::ReceiveBufferSize(handle_) : 0;
}

void SocketBinding::Open(bool shared, int receiveBuffer, bool sibling) {
  std::string ip;
  std::uint16_t port;
  TIdIPVersion version;
  Configuration(ip, port, version);
  // Resolved outside the lock: a host name's lookup may take long.
  const SocketAddress address = BindAddress(ip, port, version);
  std::lock_guard lock(mutex_);
  // Another thread may have opened the binding during the lookup; an open one is left alone.
  if (handle_ >= 0) return;
  const int handle = OpenDatagramSocket(address.IPVersion());
  try {
    // Address reuse counts at bind time, so it has to be set before BindSocket.
    if (reuseSocket_) SetReuseAddress(handle, true);
    // A sibling joins the binding's socket on its port. The binding's own socket binds first
    // without the option, as a lone socket does: a port another socket holds fails, and port 0
    // never picks a port that another process's shared sockets hold (which it would join).
    if (shared && sibling) SetReusePort(handle);
    if (receiveBuffer > 0) SetReceiveBufferSize(handle, receiveBuffer);
    BindSocket(handle, address);
    if (shared && !sibling) SetReusePort(handle);
    port_ = LocalAddress(handle).Port();
  } catch (...) {
    CloseSocket(handle);
    throw;
  }
  // Reached only with a bound socket: a failure above closes the handle and leaves the members as
  // they were.
  ipVersion_ = address.IPVersion();
  handle_ = handle;
  grouped_ = shared;
}

// The binding has to be open and shared first, since the sibling copies its bound port. A sibling
// that fails to set up is closed and never listed.
SocketBindingPtr SocketBinding::OpenSibling(int receiveBuffer) {
  auto sibling = std::make_shared<SocketBinding>();
  sibling->AssignConfiguration(*this);  // the bound port, so a port 0 binding shares its port
  sibling->Open(/*shared=*/true, receiveBuffer, /*sibling=*/true);
  try {
    const int handle = sibling->handle_;  // only this thread knows the sibling yet
    ReceiveOwnGroupsOnly(handle, sibling->ipVersion_);
    const std::string ip = sibling->IP();
    sibling->dropsBroadcasts_ = sibling->ipVersion_ == Id_IPv4 && (ip.empty() || ip == "0.0.0.0");
    if (sibling->dropsBroadcasts_) {
      // IP_PKTINFO makes the system attach each datagram's destination to what is received; on the
      // IPv4 wildcard the bound address does not tell it.
      const int on = 1;
      if (setsockopt(handle, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) RaiseSocketError(errno);
    }
  } catch (...) {
    sibling->Close();
    throw;
  }
  std::lock_guard lock(mutex_);
  siblings_.push_back(sibling);
  return sibling;
}

std::vector<SocketBindingPtr> SocketBinding::Siblings() const {
  std::lock_guard lock(mutex_);
  return siblings_;
}

// Waits for a direct send in progress, as SendTo holds the same lock. The siblings are swapped out
// under it and closed after it is released.
void SocketBinding::Close() {
  std::vector<SocketBindingPtr> siblings;
  {
    std::lock_guard lock(mutex_);
    CloseSocket(handle_);
    handle_ = -1;
    grouped_ = false;
    dropsBroadcasts_ = false;
    siblings.swap(siblings_);
  }
  for (const SocketBindingPtr& sibling : siblings) sibling->Close();
}

// The caller owns the descriptor from here on; with -1 left behind, neither Close nor the
// destructor closes it.
int SocketBinding::ReleaseHandle() {
  std::lock_guard lock(mutex_);
  const int handle = handle_;
  handle_ = -1;
  return handle;
}

// Nothing is remembered for a closed binding, so the option has to be set again after an Open.
void SocketBinding::SetBroadcast(bool on) {
  std::vector<SocketBindingPtr> siblings;
  {
    std::lock_guard lock(mutex_);
    if (handle_ >= 0) qel::SetBroadcast(handle_, on);
    siblings = siblings_;
  }
  for (const SocketBindingPtr& sibling : siblings) sibling->SetBroadcast(on);
}

// A group of the other IP version is skipped without an error. Only this binding's socket joins;
// siblings are left out, unlike in SetBroadcast.
void SocketBinding::JoinGroup(const SocketAddress& group, const std::string& interface) {
  std::lock_guard lock(mutex_);
  if (handle_ >= 0 && LocalAddress(handle_).Family() == group.Family()) qel::JoinGroup(handle_, group, interface);
}

void SocketBinding::LeaveGroup(const SocketAddress& group, const std::string& interface) noexcept {
  std::lock_guard lock(mutex_);
  if (handle_ < 0) return;
  try {
    if (LocalAddress(handle_).Family() == group.Family()) qel::LeaveGroup(handle_, group, interface);
  } catch (...) {
    // A membership the system dropped already (its interface went) is gone either way.
  }
}

// Judges by the bound address, not by membership: a socket bound to a unicast address gets no
// datagrams sent to a group, while one on the wildcard or the group's own address can.
bool SocketBinding::ReceivesGroup(const SocketAddress& group) const {
  std::lock_guard lock(mutex_);
  if (handle_ < 0) return false;
  const SocketAddress local = LocalAddress(handle_);
  if (local.Family() != group.Family()) return false;
  const std::string ip = local.IP();
  return ip == "0.0.0.0" || ip == "::" || ip == group.IP();
}

void SocketBinding::SendTo(const std::string& ip, std::uint16_t port, TIdIPVersion ipVersion,
                           const TqelBytes& bytes, SendBatch* replies) {
  SendTo(ResolveAddress(ip, port, ipVersion), bytes, replies);
}

void SocketBinding::SendTo(const SocketAddress& to, const TqelBytes& bytes, SendBatch* replies) {
  if (replies != nullptr && replies->Holds(this)) {
    // Sent outside the lock: a failure's sink may call back into the binding.
    if (replies->Full()) replies->Flush();
    // A reply from this binding's own listener (or a sibling's) leaves with the rest of its
    // receive batch, from the listener's socket, which stays open until the batch is sent.
    replies->Owner()->HoldReply(to, bytes, *replies);
    return;
  }
  // The lock is held across the send so a deactivation cannot close the socket under it.
  std::lock_guard lock(mutex_);
  // Noted before the send, so the peer changes even when sending fails.
  NoteReplyPeer(to);
  if (handle_ < 0) RaiseSocketError(EBADF);
  SendDatagram(handle_, to, bytes);
}

// Runs on the batch's owner, which may be a sibling of the binding SendTo was called on. A closed
// socket fails here with EBADF instead of later on Flush.
void SocketBinding::HoldReply(const SocketAddress& to, const TqelBytes& bytes, SendBatch& batch) {
  std::lock_guard lock(mutex_);
  NoteReplyPeer(to);
  if (handle_ < 0) RaiseSocketError(EBADF);
  batch.Add(to, bytes);
}

void SocketBinding::AssignConfiguration(const SocketBinding& source) {
  // Copying to itself would lock one mutex twice. Below, scoped_lock takes the two without
  // deadlock even when another thread copies the opposite way. Socket, peer and siblings are not
  // copied.
  if (&source == this) return;
  std::scoped_lock lock(mutex_, source.mutex_);
  ip_ = source.ip_;
  port_ = source.port_;
  ipVersion_ = source.ipVersion_;
  reuseSocket_ = source.reuseSocket_;
  name_ = source.name_;
}

// ---- SocketBindings ------------------------------------------------------------------------

int SocketBindings::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(items_.size());
}

SocketBindingPtr SocketBindings::Items(int index) const {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= static_cast<int>(items_.size())) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")", Errc::ListIndex);
  }
  return items_[static_cast<std::size_t>(index)];
}

SocketBindingPtr SocketBindings::Add() { return Add(owner_.DefaultPort(), owner_.IPVersion()); }

SocketBindingPtr SocketBindings::Add(std::uint16_t port, TIdIPVersion version) {
  auto binding = std::make_shared<SocketBinding>();
  // Set up before it enters the list, so no other thread sees it half configured.
  binding->SetPort(port);
  binding->SetIPVersion(version);
  std::lock_guard lock(mutex_);
  items_.push_back(binding);
  return binding;
}

void SocketBindings::Delete(int index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= static_cast<int>(items_.size())) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")", Errc::ListIndex);
  }
  // Only the list's reference goes; an open socket stays open until the last holder lets go of the
  // binding or closes it.
  items_.erase(items_.begin() + index);
}

void SocketBindings::Clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

void SocketBindings::Assign(const SocketBindings& source) {
  if (&source == this) return;
  // Built aside first: the two lists are never locked together, and a failure halfway leaves this
  // list untouched. The copies carry the configuration and no open socket.
  std::vector<SocketBindingPtr> copies;
  for (const auto& item : source.Snapshot()) {
    auto copy = std::make_shared<SocketBinding>();
    copy->AssignConfiguration(*item);
    copies.push_back(std::move(copy));
  }
  std::lock_guard lock(mutex_);
  items_ = std::move(copies);
}

// The shared pointers keep the bindings alive for the caller, even after they are removed from the
// list.
std::vector<SocketBindingPtr> SocketBindings::Snapshot() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Compares pointers without reading through `binding`; one that is not listed gives null.
SocketBindingPtr SocketBindings::Find(const SocketBinding* binding) const {
  std::lock_guard lock(mutex_);
  for (const SocketBindingPtr& item : items_)
    if (item.get() == binding) return item;
  return nullptr;
}

void SocketBindings::Remove(const SocketBindingPtr& binding) {
  std::lock_guard lock(mutex_);
  items_.erase(std::remove(items_.begin(), items_.end(), binding), items_.end());
}

}  // namespace qel
