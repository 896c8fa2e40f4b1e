// The description of a SOCKS proxy that the client endpoint sends through.
#pragma once

#include <cstdint>
#include <string>

#include "qelExport.h"

namespace qel {

enum class TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum class TSocksAuthentication { saNoAuthentication, saUsernamePassword };

/// The SOCKS proxy a client's datagrams go through; a value, copied by the client.
struct QEL_EXPORT SocksInfo {
  /// The proxy's host name or address.
  std::string Host;
  /// The proxy's port.
  std::uint16_t Port = 0;
  /// Whether Username and Password are sent.
  TSocksAuthentication Authentication = TSocksAuthentication::saNoAuthentication;
  /// For saUsernamePassword.
  std::string Username;
  /// For saUsernamePassword.
  std::string Password;
  /// svNoSocks: no proxy. Only SOCKS5 carries UDP datagrams.
  TSocksVersion Version = TSocksVersion::svNoSocks;

  /// True when a proxy is set (Version is not svNoSocks).
  bool Enabled() const { return Version != TSocksVersion::svNoSocks; }
  /// Same settings.
  bool operator==(const SocksInfo&) const = default;
};

}  // namespace qel
