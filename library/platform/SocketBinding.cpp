#include "SocketBinding.h"

#include <algorithm>
#include <cerrno>

#include "Exception.h"
#include "UdpServerEndpoint.h"

namespace qel {

// ---- SocketBinding -------------------------------------------------------------------------

SocketBinding::~SocketBinding() { CloseSocket(handle_); }

std::string SocketBinding::IP() const {
  std::lock_guard lock(mutex_);
  return ip_;
}

void SocketBinding::SetIP(const std::string& value) {
  std::lock_guard lock(mutex_);
  ip_ = value;
}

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

std::string SocketBinding::PeerIP() const {
  std::lock_guard lock(mutex_);
  return peer_.Length() > 0 ? peer_.IP() : std::string();
}

std::uint16_t SocketBinding::PeerPort() const {
  std::lock_guard lock(mutex_);
  return peer_.Port();
}

SocketAddress SocketBinding::Peer() const {
  std::lock_guard lock(mutex_);
  return peer_;
}

void SocketBinding::SetPeer(const SocketAddress& peer) {
  std::lock_guard lock(mutex_);
  peer_ = peer;
  ipVersion_ = peer.IPVersion();
}

bool SocketBinding::HandleAllocated() const {
  std::lock_guard lock(mutex_);
  return handle_ >= 0;
}

void SocketBinding::Open() {
  std::lock_guard lock(mutex_);
  if (handle_ >= 0) return;
  const SocketAddress address = BindAddress(ip_, port_, ipVersion_);
  const int handle = OpenDatagramSocket(address.IPVersion());
  try {
    if (reuseSocket_) SetReuseAddress(handle, true);
    BindSocket(handle, address);
    port_ = LocalAddress(handle).Port();
  } catch (...) {
    CloseSocket(handle);
    throw;
  }
  ipVersion_ = address.IPVersion();
  handle_ = handle;
}

void SocketBinding::Close() {
  std::lock_guard lock(mutex_);
  CloseSocket(handle_);
  handle_ = -1;
}

int SocketBinding::ReleaseHandle() {
  std::lock_guard lock(mutex_);
  const int handle = handle_;
  handle_ = -1;
  return handle;
}

void SocketBinding::SendTo(const std::string& ip, std::uint16_t port, TIdIPVersion ipVersion,
                           const TqelBytes& bytes) {
  SendTo(ResolveAddress(ip, port, ipVersion), bytes);
}

void SocketBinding::SendTo(const SocketAddress& to, const TqelBytes& bytes) {
  // The lock is held across the send so a deactivation cannot close the socket under it.
  std::lock_guard lock(mutex_);
  peer_ = to;
  if (handle_ < 0) RaiseSocketError(EBADF);
  SendDatagram(handle_, to, bytes);
}

void SocketBinding::AssignConfiguration(const SocketBinding& source) {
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
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<std::size_t>(index)];
}

SocketBindingPtr SocketBindings::Add() { return Add(owner_.DefaultPort(), owner_.IPVersion()); }

SocketBindingPtr SocketBindings::Add(std::uint16_t port, TIdIPVersion version) {
  auto binding = std::make_shared<SocketBinding>();
  binding->SetPort(port);
  binding->SetIPVersion(version);
  std::lock_guard lock(mutex_);
  items_.push_back(binding);
  return binding;
}

void SocketBindings::Delete(int index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || index >= static_cast<int>(items_.size())) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  items_.erase(items_.begin() + index);
}

void SocketBindings::Clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
}

void SocketBindings::Assign(const SocketBindings& source) {
  if (&source == this) return;
  std::vector<SocketBindingPtr> copies;
  for (const auto& item : source.Snapshot()) {
    auto copy = std::make_shared<SocketBinding>();
    copy->AssignConfiguration(*item);
    copies.push_back(std::move(copy));
  }
  std::lock_guard lock(mutex_);
  items_ = std::move(copies);
}

std::vector<SocketBindingPtr> SocketBindings::Snapshot() const {
  std::lock_guard lock(mutex_);
  return items_;
}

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
