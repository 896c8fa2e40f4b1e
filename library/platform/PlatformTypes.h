// The byte type and the IP version that the platform layer and everything above it share.
#pragma once

#include <cstdint>
#include <vector>

namespace qel {

using TqelBytes = std::vector<std::uint8_t>;

/// The network platform's IP version, used for IPVersion on both components.
enum class TIdIPVersion { Id_IPv4, Id_IPv6 };
using enum TIdIPVersion;

}  // namespace qel
