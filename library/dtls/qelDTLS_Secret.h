// Key bytes that must not linger: one buffer shared by every copy of the handle, wiped when the
// last copy lets go. Pre-shared keys live in it from the moment they are read.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "qelExport.h"

namespace qel {

/// A secret (a pre-shared key): bytes held once, whatever the copies of the handle, and wiped
/// with OPENSSL_cleanse when the last copy is released. Immutable once made, so copies may be
/// read from any thread. Its bytes never appear in an error text.
class QEL_EXPORT TqelDTLS_Secret {
 public:
  /// An empty secret.
  TqelDTLS_Secret() = default;
  /// The bytes a hex text spells (upper or lower case; spaces, tabs and line ends between the
  /// digits are skipped). Throws qel::Exception (Errc::BadOption), without the text, when it is empty, holds
  /// anything else or an odd number of digits, or is longer than maxBytes.
  static TqelDTLS_Secret FromHex(std::string_view hex, std::size_t maxBytes = 512);
  /// A copy of size bytes at data.
  static TqelDTLS_Secret FromBytes(const unsigned char* data, std::size_t size);

  /// True when it holds no bytes.
  bool Empty() const { return Size() == 0; }
  /// The number of bytes.
  std::size_t Size() const;
  /// The bytes (null when empty); valid while this handle lives.
  const unsigned char* Data() const;
  /// Constant-time comparison of the bytes.
  bool SameAs(const TqelDTLS_Secret& other) const;

 private:
  struct Buffer;
  std::shared_ptr<const Buffer> buffer_;
};

}  // namespace qel
