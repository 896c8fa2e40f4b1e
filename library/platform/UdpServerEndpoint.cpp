#include "UdpServerEndpoint.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Exception.h"
#include "MainThreadQueue.h"

namespace qel {

// ---- Listener ------------------------------------------------------------------------------

// What a listener thread uses. The thread keeps its own reference, so the endpoint may go away
// while a callback runs; the thread then touches only this.
struct UdpServerEndpoint::Listener {
  Listener(SocketBindingPtr listedBinding, SocketBindingPtr serves, int socketHandle, int size,
           std::string threadName, ReadCallback read, ExceptionCallback error, SendExceptionCallback sendError)
      : listed(std::move(listedBinding)),
        binding(std::move(serves)),
        socket(socketHandle),
        bufferSize(size),
        name(std::move(threadName)),
        onRead(std::move(read)),
        onException(std::move(error)),
        onSendException(std::move(sendError)) {
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) RaiseSocketError(errno);
  }
  ~Listener() { qel::CloseSocket(wake); }

  void RequestStop() {
    stop.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
    // The listener sleeps in its receive call: shutting the socket's reading side down wakes it.
    std::lock_guard lock(socketMutex);
    if (socket >= 0) ::shutdown(socket, SHUT_RD);
  }
  // The held replies leave first: they were written before the socket goes.
  void CloseSocket() {
    FlushReplies();
    std::lock_guard lock(socketMutex);
    qel::CloseSocket(socket);
    socket = -1;
  }
  void FlushReplies() { replies.Flush(); }

  const SocketBindingPtr listed;   // the endpoint's binding
  const SocketBindingPtr binding;  // the one it reads: listed, or a sibling of it
  bool dropsBroadcasts = false;    // set before the thread starts (see OpenSibling)
  // Closed by the listener thread when it ends (or early by its own callback). Only the listener
  // thread (or the main thread while the listener waits for it) closes it; socketMutex keeps a
  // stop's shutdown from reaching a closed (and perhaps reused) descriptor.
  int socket;
  std::mutex socketMutex;
  SendBatch replies;  // used by the listener thread (or the main thread while it waits for it)
  int wake = -1;
  const int bufferSize;
  const std::string name;
  const ReadCallback onRead;
  const ExceptionCallback onException;
  const SendExceptionCallback onSendException;
  std::atomic<bool> stop{false};
  const UdpServerEndpoint* owner = nullptr;  // set before the thread starts
  std::mutex doneMutex;  // guards finished and disowned
  Waitable done;
  bool finished = false;  // set as the thread's last step
  bool disowned = false;  // whoever stops it lets it end alone
  std::thread thread;  // set under the endpoint's lock; joined or detached by whoever stops it
  std::thread::id threadId;  // thread's, read under the endpoint's lock
};

namespace {

// Buffers for receiving several datagrams with one recvmmsg call.
class ReceiveBatch {
 public:
  // At full load a call takes as many datagrams as are queued, up to the batch: 64 cost a
  // datagram about a tenth less than 8 did. The buffers stay within kBufferBudget, so a large
  // buffer size takes fewer at a time (never fewer than kMinSize).
  static constexpr int kSize = 64;
  static constexpr int kMinSize = 8;
  static constexpr std::size_t kBufferBudget = 512 * 1024;

  // withDestination: the datagrams' destinations are read too (the socket has IP_PKTINFO on).
  ReceiveBatch(std::size_t bufferSize, bool withDestination)
      : size_(static_cast<int>(std::clamp<std::size_t>(kBufferBudget / std::max<std::size_t>(bufferSize, 1), kMinSize, kSize))),
        buffers_(static_cast<std::size_t>(size_), TqelBytes(bufferSize)),
        withDestination_(withDestination) {
    for (int i = 0; i < size_; ++i) {
      TqelBytes& buffer = buffers_[static_cast<std::size_t>(i)];
      vectors_[i] = iovec{buffer.data(), buffer.size()};
      messages_[i].msg_hdr.msg_name = &from_[i];
      messages_[i].msg_hdr.msg_iov = &vectors_[i];
      messages_[i].msg_hdr.msg_iovlen = 1;
    }
    Reset(size_);
  }

  // Waits for a datagram and takes it with the others already queued (up to the batch): their
  // number. A stop's shutdown of the socket ends the wait too (entries without a sender).
  // Throws EIdSocketError for a receive error.
  int Receive(int handle) {
    int count;
    do {
      // MSG_TRUNC: a datagram's whole length, for the report of one that does not fit.
      count = ::recvmmsg(handle, messages_, static_cast<unsigned>(size_), MSG_WAITFORONE | MSG_TRUNC, nullptr);
    } while (count < 0 && errno == EINTR);
    if (count < 0) RaiseSocketError(errno);
    used_ = count;
    return count;
  }
  // Gets the entries the last call filled ready for the next one (and the one after, which a
  // failed attempt may have touched); the rest are untouched.
  void Reset() { Reset(std::min(used_ + 1, size_)); }
  // False for the empty entries a shut-down socket yields: every datagram has a sender.
  bool HasSender(int i) const { return messages_[i].msg_hdr.msg_namelen > 0; }
  bool Truncated(int i) const { return (messages_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  // The datagram's whole length, which may exceed the buffer (Truncated).
  std::size_t Length(int i) const { return messages_[i].msg_len; }
  std::size_t BufferSize() const { return buffers_.front().size(); }
  void CopyPayload(int i, TqelBytes& out) const {
    const TqelBytes& buffer = buffers_[static_cast<std::size_t>(i)];
    out.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(messages_[i].msg_len));
  }
  SocketAddress From(int i) const {
    return SocketAddress(reinterpret_cast<const sockaddr*>(&from_[i]), messages_[i].msg_hdr.msg_namelen);
  }
  // With destinations read: an IPv4 datagram sent to a broadcast (or group) address rather
  // than to an address of this host, which names its own address as the local one.
  bool ToBroadcast(int i) const {
    const msghdr& header = messages_[i].msg_hdr;
    for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr;
    }
    return false;
  }

 private:
  void Reset(int count) {
    for (int i = 0; i < count; ++i) {
      messages_[i].msg_hdr.msg_namelen = sizeof from_[i];
      messages_[i].msg_hdr.msg_flags = 0;
      messages_[i].msg_len = 0;
      if (withDestination_) {
        messages_[i].msg_hdr.msg_control = control_[i];
        messages_[i].msg_hdr.msg_controllen = sizeof control_[i];
      }
    }
    used_ = 0;
  }

  const int size_;  // entries in use, at most kSize
  int used_ = 0;
  std::vector<TqelBytes> buffers_;
  const bool withDestination_;
  alignas(cmsghdr) unsigned char control_[kSize][CMSG_SPACE(sizeof(in_pktinfo))]{};
  iovec vectors_[kSize]{};
  mmsghdr messages_[kSize]{};
  sockaddr_storage from_[kSize]{};
};

// Waits up to timeoutMs for the wake-up descriptor; true when it fired.
bool WaitForWake(int wake, int timeoutMs) {
  pollfd wait{wake, POLLIN, 0};
  return ::poll(&wait, 1, timeoutMs) > 0;
}

}  // namespace

thread_local UdpServerEndpoint::Listener* UdpServerEndpoint::runningListener_ = nullptr;

void UdpServerEndpoint::RunListener(const ListenerPtr& listener) {
  runningListener_ = listener.get();
  pthread_setname_np(pthread_self(), listener->name.substr(0, 15).c_str());
  SocketBinding& binding = *listener->binding;
  ReceiveBatch batch(static_cast<std::size_t>(std::max(listener->bufferSize, 0)), listener->dropsBroadcasts);
  TqelBytes data;  // the datagram handed to the callback; its capacity is reused
  int failures = 0;  // consecutive receive errors
  // Runs the exception callback for the current exception, unless a stop was requested.
  auto report = [&] {
    ++failures;
    if (listener->stop.load() || !listener->onException) return;
    try {
      listener->onException(binding, *CurrentException());
    } catch (...) {
      // Nothing is left to report an exception handler's failure to.
    }
  };
  // Replies that callbacks send through this binding leave together after each batch.
  listener->replies.Open(&binding, listener->listed.get(), listener->socket, [&](const SocketAddress& to, const Exception& error) {
    if (listener->stop.load()) return;
    if (listener->onSendException) {
      listener->onSendException(binding, to, error);
    } else if (listener->onException) {
      listener->onException(binding, error);
    }
  });
  while (!listener->stop.load()) {
    // A persistent error must not spin: back off a little, still waking at once for a stop.
    if (failures > 1 && WaitForWake(listener->wake, std::min(10 * (failures - 1), 200))) break;
    // Sleeps in the receive itself, as a plain receive loop does: a lone datagram costs one call
    // to take and one to answer. A stop wakes it by shutting the socket's reading side down.
    int count;
    try {
      count = batch.Receive(listener->socket);
    } catch (...) {
      report();
      listener->FlushReplies();  // what the exception callback wrote
      continue;
    }
    for (int i = 0; i < count && !listener->stop.load(); ++i) {
      if (!batch.HasSender(i)) continue;
      // Every socket of the binding gets a broadcast: the first listener alone takes it.
      if (listener->dropsBroadcasts && batch.ToBroadcast(i)) continue;
      try {
        // The kernel dropped the tail of a datagram that did not fit: report it instead of a cut payload.
        const SocketAddress from = batch.From(i);
        binding.SetPeer(from);
        if (batch.Truncated(i)) RaiseDatagramTooLong(batch.Length(i), batch.BufferSize(), from);
        failures = 0;
        batch.CopyPayload(i, data);
        if (listener->onRead) listener->onRead(binding, from, data, listener->replies);
      } catch (...) {
        // A stop requested by the read callback ends the listener without another callback.
        report();
      }
    }
    batch.Reset();
    listener->FlushReplies();
  }
  listener->CloseSocket();
  listener->replies.Close();
  std::lock_guard lock(listener->doneMutex);
  listener->finished = true;
  listener->done.NotifyAll();
}

void UdpServerEndpoint::StartListeners(const SocketBindingPtr& binding, int position) {
  std::vector<SocketBindingPtr> sockets{binding};
  for (const SocketBindingPtr& sibling : binding->Siblings()) sockets.push_back(sibling);
  const std::string name = name_ + " Listener #" + std::to_string(position);
  for (std::size_t k = 0; k < sockets.size(); ++k) {
    const SocketBindingPtr& serves = sockets[k];
    // Only a listener owns the socket while it runs; the binding keeps the handle for sending.
    int handle;
    bool dropsBroadcasts;
    {
      std::lock_guard bindingLock(serves->mutex_);
      handle = serves->handle_;
      dropsBroadcasts = serves->dropsBroadcasts_;
    }
    auto listener = std::make_shared<Listener>(
        binding, serves, handle, bufferSize_, sockets.size() > 1 ? name + "." + std::to_string(k + 1) : name,
        OnUDPRead, OnUDPException, OnSendException);
    listener->owner = this;
    listener->dropsBroadcasts = dropsBroadcasts;
    listener->thread = std::thread(RunListener, listener);
    listener->threadId = listener->thread.get_id();
    listeners_.push_back(std::move(listener));
  }
}

bool UdpServerEndpoint::HasListener(const SocketBinding* binding) const {
  return std::any_of(listeners_.begin(), listeners_.end(), [binding](const ListenerPtr& listener) {
    return listener->listed.get() == binding;
  });
}

void UdpServerEndpoint::StopListeners(std::vector<ListenerPtr>& listeners) {
  for (auto& listener : listeners) listener->RequestStop();
  for (auto& listener : listeners) {
    const std::thread::id id = listener->thread.get_id();
    if (id == std::this_thread::get_id() || MainThread::IsServingSynchronizeFor(id)) {
      // Stopped from its own callback, or by the main thread while the callback waits for it in
      // Synchronize: it cannot be joined. It is not receiving now, so its socket can be closed
      // here (after the replies it holds); it ends by itself once the callback returns.
      listener->CloseSocket();
      listener->thread.detach();
    } else if (listener->thread.joinable()) {
      // A listener may be waiting for the main thread to run its event: Wait runs them.
      std::unique_lock lock(listener->doneMutex);
      MainThread::Wait(listener->done, lock, [&] { return listener->finished || listener->disowned; });
      const bool finished = listener->finished;
      lock.unlock();
      if (finished)
        listener->thread.join();
      else
        listener->thread.detach();  // disowned: it ends alone after its callback
    }
  }
  std::lock_guard lock(mutex_);
  for (const auto& listener : listeners) std::erase(stopping_, listener);
  listeners.clear();
}

void UdpServerEndpoint::Disown(Listener& listener) {
  std::lock_guard lock(listener.doneMutex);
  listener.disowned = true;
  listener.done.NotifyAll();
}

void UdpServerEndpoint::DisownCallingListener() {
  Listener* own = runningListener_;
  if (own != nullptr && own->owner == this) Disown(*own);
  if (!MainThread::IsMainThread()) return;
  // A listener waiting for the synchronous call this thread runs cannot end before it returns;
  // another thread's stop may be waiting for it (a stop thread inside the owner's gate).
  std::vector<ListenerPtr> served;
  {
    std::lock_guard lock(mutex_);
    for (const auto* group : {&listeners_, &stopping_}) {
      for (const auto& listener : *group) {
        if (MainThread::IsServingSynchronizeFor(listener->threadId)) served.push_back(listener);
      }
    }
  }
  for (const auto& listener : served) Disown(*listener);
}

// ---- UdpServerEndpoint ---------------------------------------------------------------------

UdpServerEndpoint::UdpServerEndpoint() : bindings_(*this) {}


UdpServerEndpoint::~UdpServerEndpoint() { Deactivate(); }

std::string UdpServerEndpoint::Host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

void UdpServerEndpoint::SetHost(const std::string& value) {
  std::lock_guard lock(mutex_);
  host_ = value;
}

std::uint16_t UdpServerEndpoint::DefaultPort() const {
  std::lock_guard lock(mutex_);
  return defaultPort_;
}

void UdpServerEndpoint::SetDefaultPort(std::uint16_t value) {
  std::lock_guard lock(mutex_);
  defaultPort_ = value;
}

TIdIPVersion UdpServerEndpoint::IPVersion() const {
  std::lock_guard lock(mutex_);
  return ipVersion_;
}

void UdpServerEndpoint::SetIPVersion(TIdIPVersion value) {
  std::lock_guard lock(mutex_);
  ipVersion_ = value;
}

int UdpServerEndpoint::BufferSize() const {
  std::lock_guard lock(mutex_);
  return bufferSize_;
}

void UdpServerEndpoint::SetBufferSize(int value) {
  std::lock_guard lock(mutex_);
  bufferSize_ = value;
}

int UdpServerEndpoint::ReceiveBufferSize() const {
  std::lock_guard lock(mutex_);
  return receiveBufferSize_;
}

void UdpServerEndpoint::SetReceiveBufferSize(int value) {
  std::lock_guard lock(mutex_);
  receiveBufferSize_ = std::max(value, 0);
}

int UdpServerEndpoint::ListenersPerBinding() const {
  std::lock_guard lock(mutex_);
  return listenersPerBinding_;
}

void UdpServerEndpoint::SetListenersPerBinding(int value) {
  std::lock_guard lock(mutex_);
  listenersPerBinding_ = std::max(value, 1);
}

std::string UdpServerEndpoint::Name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

void UdpServerEndpoint::SetName(const std::string& value) {
  std::lock_guard lock(mutex_);
  name_ = value;
}

bool UdpServerEndpoint::ReuseSocket() const {
  std::lock_guard lock(mutex_);
  return reuseSocket_;
}

void UdpServerEndpoint::SetReuseSocket(bool value) {
  std::lock_guard lock(mutex_);
  reuseSocket_ = value;
}

bool UdpServerEndpoint::Broadcast() const {
  std::lock_guard lock(mutex_);
  return broadcast_;
}

void UdpServerEndpoint::SetBroadcast(bool value) {
  std::lock_guard lock(mutex_);
  for (const auto& binding : bindings_.Snapshot()) binding->SetBroadcast(value);
  broadcast_ = value;
}

std::vector<GroupMembership> UdpServerEndpoint::Groups() const {
  std::lock_guard lock(mutex_);
  return groups_;
}

void UdpServerEndpoint::CheckGroupReceived(const SocketAddress& group, const std::string& text,
                                           const std::vector<SocketBindingPtr>& bindings) const {
  for (const auto& binding : bindings)
    if (binding->ReceivesGroup(group)) return;
  const bool v6 = group.IPVersion() == Id_IPv6;
  throw Exception("Cannot join the group " + text + ": its datagrams reach only a socket bound to the wildcard address, "
                  "and no " + (v6 ? "IPv6" : "IPv4") + " binding listens on " + (v6 ? "::" : "0.0.0.0") +
                  " (add a binding with an empty IP)", Errc::BadOption);
}

void UdpServerEndpoint::OpenBinding(SocketBinding& binding) {
  if (reuseSocket_) binding.SetReuseSocket(true);
  binding.Open(/*shared=*/listenersPerBinding_ > 1, receiveBufferSize_);
  try {
    for (int k = 1; k < listenersPerBinding_; ++k) binding.OpenSibling(receiveBufferSize_);
    if (broadcast_) binding.SetBroadcast(true);
    for (const GroupMembership& membership : groups_)
      binding.JoinGroup(ParseGroupAddress(membership.Group), membership.Interface);
  } catch (...) {
    binding.Close();
    throw;
  }
}

void UdpServerEndpoint::OpenOnOnePort(SocketBinding& first, SocketBinding& second) {
  // The system picks the first port; another program may hold it in the other family, so a
  // few fresh picks are tried.
  constexpr int kAttempts = 16;
  for (int attempt = 1;; ++attempt) {
    first.SetPort(0);
    OpenBinding(first);
    second.SetPort(first.Port());
    try {
      OpenBinding(second);
      return;
    } catch (const EIdSocketError& e) {
      first.Close();
      second.SetPort(0);
      if (e.LastError() != EADDRINUSE || attempt == kAttempts) throw;
    }
  }
}

void UdpServerEndpoint::JoinGroup(const std::string& group, const std::string& interface) {
  const SocketAddress address = ParseGroupAddress(group);
  const GroupMembership membership{group, interface};
  std::lock_guard lock(mutex_);
  if (std::find(groups_.begin(), groups_.end(), membership) != groups_.end()) return;
  if (current_) {
    const std::vector<SocketBindingPtr> bindings = bindings_.Snapshot();
    CheckGroupReceived(address, group, bindings);
    std::vector<SocketBindingPtr> joined;
    try {
      for (const auto& binding : bindings) {
        binding->JoinGroup(address, interface);
        joined.push_back(binding);
      }
    } catch (...) {
      for (const auto& binding : joined) binding->LeaveGroup(address, interface);
      throw;
    }
  }
  groups_.push_back(membership);
}

bool UdpServerEndpoint::LeaveGroup(const std::string& group, const std::string& interface) {
  std::lock_guard lock(mutex_);
  const auto found = std::find(groups_.begin(), groups_.end(), GroupMembership{group, interface});
  if (found == groups_.end()) return false;
  groups_.erase(found);
  const SocketAddress address = ParseGroupAddress(group);
  for (const auto& binding : bindings_.Snapshot()) binding->LeaveGroup(address, interface);
  return true;
}

bool UdpServerEndpoint::Active() const {
  std::lock_guard lock(mutex_);
  return current_ != nullptr;
}

SocketBindingPtr UdpServerEndpoint::CurrentBinding() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void UdpServerEndpoint::SetCurrent(SocketBindingPtr binding) {
  currentAddress_.store(binding.get(), std::memory_order_release);
  current_ = std::move(binding);
}

int UdpServerEndpoint::ListenerCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(listeners_.size());
}

void UdpServerEndpoint::Activate() {
  std::unique_lock lock(mutex_);
  if (current_) return;
  bool sharedPort = false;  // the wildcard pair made here for port 0 gets one port for both
  if (bindings_.Count() == 0) {
    bindings_.Add(defaultPort_, ipVersion_);
    const TIdIPVersion other = OtherIPVersion(ipVersion_);
    if (other == Id_IPv4 || SystemSupportsIPv6()) bindings_.Add(defaultPort_, other);
    sharedPort = defaultPort_ == 0 && bindings_.Count() == 2;
  }
  const std::vector<SocketBindingPtr> bindings = bindings_.Snapshot();
  std::vector<SocketBindingPtr> opened;
  const std::size_t listenersBefore = listeners_.size();
  try {
    if (sharedPort) {
      OpenOnOnePort(*bindings[0], *bindings[1]);
      opened = bindings;
    }
    for (const auto& binding : bindings) {
      if (binding->HandleAllocated()) continue;
      OpenBinding(*binding);
      opened.push_back(binding);
    }
    for (const GroupMembership& membership : groups_)
      CheckGroupReceived(ParseGroupAddress(membership.Group), membership.Group, bindings);
    for (std::size_t i = 0; i < bindings.size(); ++i) {
      if (!HasListener(bindings[i].get())) StartListeners(bindings[i], static_cast<int>(i) + 1);
    }
  } catch (...) {
    std::vector<ListenerPtr> started(listeners_.begin() + static_cast<std::ptrdiff_t>(listenersBefore),
                                     listeners_.end());
    listeners_.resize(listenersBefore);
    for (const auto& listener : started) listener->binding->ReleaseHandle();
    stopping_.insert(stopping_.end(), started.begin(), started.end());
    lock.unlock();
    StopListeners(started);
    for (const auto& binding : opened) binding->Close();
    throw;
  }
  SetCurrent(bindings.front());
}

void UdpServerEndpoint::Deactivate() {
  std::vector<ListenerPtr> stopping;
  {
    std::lock_guard lock(mutex_);
    stopping.swap(listeners_);
    stopping_.insert(stopping_.end(), stopping.begin(), stopping.end());
    for (const auto& listener : stopping) {
      listener->RequestStop();
      listener->binding->ReleaseHandle();  // the listener closes it when it ends
    }
    for (const auto& binding : bindings_.Snapshot()) binding->Close();  // any left without listener
  }
  // Not under the lock: a callback being waited for may call into the endpoint.
  StopListeners(stopping);
  std::lock_guard lock(mutex_);
  if (listeners_.empty()) SetCurrent(nullptr);
}

SocketBindingPtr UdpServerEndpoint::GetBinding(const std::string& ip, std::uint16_t port) const {
  const std::vector<SocketBindingPtr> bindings = bindings_.Snapshot();
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    if ((*it)->IP() == ip && (*it)->Port() == port) return *it;
  }
  return nullptr;
}

SocketBindingPtr UdpServerEndpoint::AddBinding(const std::string& ip, std::uint16_t port,
                                               const std::string& name) {
  std::lock_guard lock(mutex_);
  if (SocketBindingPtr existing = GetBinding(ip, port)) return existing;
  SocketBindingPtr binding = bindings_.Add(port, ipVersion_);
  binding->SetIP(ip);
  binding->SetName(name);
  if (!current_) return binding;  // activation opens it
  try {
    OpenBinding(*binding);
    StartListeners(binding, bindings_.Count());
  } catch (...) {
    // A binding that failed to open is not kept: a later AddBinding would return it unopened.
    binding->Close();
    bindings_.Remove(binding);
    throw;
  }
  return binding;
}

bool UdpServerEndpoint::RemoveBinding(const std::string& ip, std::uint16_t port) {
  std::vector<ListenerPtr> stopping;
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    const std::vector<SocketBindingPtr> bindings = bindings_.Snapshot();
    for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
      const SocketBindingPtr& binding = *it;
      if (binding->IP() != ip || binding->Port() != port) continue;
      // The binding's listeners: one per socket of it.
      for (auto listener = listeners_.begin(); listener != listeners_.end();) {
        if ((*listener)->listed != binding) {
          ++listener;
          continue;
        }
        (*listener)->RequestStop();
        (*listener)->binding->ReleaseHandle();  // the listener closes it when it ends
        stopping.push_back(*listener);
        stopping_.push_back(*listener);
        listener = listeners_.erase(listener);
      }
      binding->Close();  // any socket left without a listener
      bindings_.Remove(binding);
      removed = true;
      if (current_ == binding) {
        SetCurrent(bindings_.Count() > 0 ? bindings_.Items(0) : nullptr);
      }
    }
  }
  StopListeners(stopping);
  return removed;
}

void UdpServerEndpoint::SendTo(SocketBinding& binding, const std::string& ip, std::uint16_t port,
                               TIdIPVersion ipVersion, const TqelBytes& bytes, SendBatch* replies) {
  binding.SendTo(ip, port, ipVersion, bytes, replies);
}

void UdpServerEndpoint::SendTo(SocketBinding& binding, const SocketAddress& to, const TqelBytes& bytes,
                               SendBatch* replies) {
  binding.SendTo(to, bytes, replies);
}

}  // namespace qel
