// The description of a SOCKS proxy that the client endpoint sends through.
#pragma once

#include <cstdint>
#include <string>

#include "qelExport.h"

namespace qel {

enum class TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum class TSocksAuthentication { saNoAuthentication, saUsernamePassword };

struct QEL_EXPORT SocksInfo {
  std::string Host;
  std::uint16_t Port = 0;
  TSocksAuthentication Authentication = TSocksAuthentication::saNoAuthentication;
  std::string Username;
  std::string Password;
  TSocksVersion Version = TSocksVersion::svNoSocks;

  bool Enabled() const { return Version != TSocksVersion::svNoSocks; }
  bool operator==(const SocksInfo&) const = default;
};

}  // namespace qel
