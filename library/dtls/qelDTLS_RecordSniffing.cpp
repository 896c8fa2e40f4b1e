/*
 * Classifies raw datagrams by reading fixed offsets of the DTLS record and handshake headers,
 * without decrypting or keeping state. Each function checks the size before it touches a byte, so
 * short input yields false or an empty result.
 */
#include "qelDTLS_RecordSniffing.h"

#include <cstdint>

namespace qel {

bool StartsWithInitialClientHello(const TqelBytes& datagram) {
  constexpr std::size_t kRecordHeader = 13;
  constexpr std::size_t kFragmentOffset = kRecordHeader + 6;
  constexpr std::uint8_t kHandshake = 22;
  constexpr std::uint8_t kClientHello = 1;
  // The last byte read is at 21, so at least 23 bytes are required; bytes 3 and 4 are the epoch.
  return datagram.size() > kFragmentOffset + 3 && datagram[0] == kHandshake && datagram[3] == 0 &&
         datagram[4] == 0 && datagram[kRecordHeader] == kClientHello && datagram[kFragmentOffset] == 0 &&
         datagram[kFragmentOffset + 1] == 0 && datagram[kFragmentOffset + 2] == 0;
}

TqelBytes ClientRandom(const TqelBytes& hello) {
  constexpr std::size_t kAt = 13 + 12 + 2, kLength = 32;
  if (hello.size() < kAt + kLength) return {};
  return TqelBytes(hello.begin() + kAt, hello.begin() + kAt + kLength);
}

bool CarriesHandshake(const TqelBytes& datagram) {
  constexpr std::size_t kRecordHeader = 13;
  constexpr std::uint8_t kChangeCipherSpec = 20;
  constexpr std::uint8_t kHandshake = 22;
  return datagram.size() >= kRecordHeader &&
         (datagram[0] == kChangeCipherSpec || datagram[0] == kHandshake || (datagram[3] == 0 && datagram[4] == 0));
}

bool CarriesProtectedHandshake(const TqelBytes& datagram) {
  constexpr std::size_t kRecordHeader = 13;
  constexpr std::uint8_t kHandshake = 22;
  for (std::size_t at = 0; at + kRecordHeader <= datagram.size();) {
    if (datagram[at] == kHandshake && (datagram[at + 3] | datagram[at + 4]) != 0) return true;
    // Length bytes 1 and 2 give 258, so the next record starts 271 bytes on. Even an empty record
    // advances 13, which ends the loop.
    at += kRecordHeader + (static_cast<std::size_t>(datagram[at + 11]) << 8 | datagram[at + 12]);
  }
  return false;
}

}  // namespace qel
