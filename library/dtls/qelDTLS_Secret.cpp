/*
 * Holds key bytes in a shared buffer that is cleansed when its last owner goes. The factories fill
 * a fresh buffer and only then hand it to a secret as const, so later copies share bytes that no
 * longer change. An empty secret has no buffer at all, which the accessors report as size 0 and
 * null.
 */
#include "qelDTLS_Secret.h"

#include <openssl/crypto.h>

#include <vector>

#include "Exception.h"

namespace qel {

struct TqelDTLS_Secret::Buffer {
  explicit Buffer(std::size_t size) : bytes(size) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  std::vector<unsigned char> bytes;
};

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Works in two passes: the first rejects bad characters and counts digits, so the buffer gets its
// exact size at once and the second pass needs no checks.
TqelDTLS_Secret TqelDTLS_Secret::FromHex(std::string_view hex, std::size_t maxBytes) {
  std::size_t digits = 0;
  for (const char c : hex) {
    if (Blank(c)) continue;
    if (HexDigit(c) < 0) throw Exception("DTLS_error: The pre-shared key is not hex.", Errc::BadOption);
    ++digits;
  }
  if (digits == 0) throw Exception("DTLS_error: The pre-shared key is empty.", Errc::BadOption);
  if (digits % 2 != 0) throw Exception("DTLS_error: The pre-shared key has an odd number of hex digits.", Errc::BadOption);
  if (digits / 2 > maxBytes)
    throw Exception("DTLS_error: The pre-shared key is longer than " + std::to_string(maxBytes) + " bytes.",
                    Errc::BadOption);
  // Written straight into the buffer that is wiped: no other copy of the bytes is made.
  auto buffer = std::make_shared<Buffer>(digits / 2);
  std::size_t at = 0;
  // Holds the first digit of a pair, or -1 between pairs, so blanks may even split a pair: "a 3"
  // gives 10 << 4 | 3 = 163.
  int high = -1;
  for (const char c : hex) {
    if (Blank(c)) continue;
    const int value = HexDigit(c);
    if (high < 0) {
      high = value;
    } else {
      buffer->bytes[at++] = static_cast<unsigned char>(high << 4 | value);
      high = -1;
    }
  }
  TqelDTLS_Secret secret;
  secret.buffer_ = std::move(buffer);
  return secret;
}

TqelDTLS_Secret TqelDTLS_Secret::FromBytes(const unsigned char* data, std::size_t size) {
  TqelDTLS_Secret secret;
  if (size == 0) return secret;
  auto buffer = std::make_shared<Buffer>(size);
  std::copy(data, data + size, buffer->bytes.begin());
  secret.buffer_ = std::move(buffer);
  return secret;
}

std::size_t TqelDTLS_Secret::Size() const { return buffer_ ? buffer_->bytes.size() : 0; }

const unsigned char* TqelDTLS_Secret::Data() const {
  return buffer_ && !buffer_->bytes.empty() ? buffer_->bytes.data() : nullptr;
}

bool TqelDTLS_Secret::SameAs(const TqelDTLS_Secret& other) const {
  // Sizes are compared first because CRYPTO_memcmp reads the same count from both sides; two empty
  // secrets are equal.
  return Size() == other.Size() && (Size() == 0 || CRYPTO_memcmp(Data(), other.Data(), Size()) == 0);
}

}  // namespace qel
