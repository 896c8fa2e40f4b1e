// Files that hold secrets (ticket keys, pre-shared keys): read only when no one but their owner,
// this process's user, may read them, into a buffer that is wiped when it goes; written with
// mode 0600 from the start.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Exception.h"

namespace qel {

// Bytes read from a private file, wiped (OPENSSL_cleanse) on destruction.
class PrivateFileBytes {
 public:
  PrivateFileBytes() = default;
  PrivateFileBytes(PrivateFileBytes&& other) noexcept = default;
  PrivateFileBytes& operator=(PrivateFileBytes&&) = delete;
  PrivateFileBytes(const PrivateFileBytes&) = delete;
  PrivateFileBytes& operator=(const PrivateFileBytes&) = delete;
  ~PrivateFileBytes();
  std::vector<unsigned char> bytes;
};

// At most maxBytes of file; nullopt when there is no such file. Throws failure(what) when it
// cannot be opened or read, is a symbolic link, belongs to another user, or its group or others
// have any access (what: "others may read it (it must have mode 0600)").
std::optional<PrivateFileBytes> ReadPrivateFile(const std::string& file, std::size_t maxBytes,
                                                const std::function<Exception(const std::string& what)>& failure);

// Replaces file with bytes: written beside it as FILE.new with mode 0600, synced, then renamed
// over it in one step. Throws failure(what) when that fails.
void WritePrivateFile(const std::string& file, const std::vector<unsigned char>& bytes,
                      const std::function<Exception(const std::string& what)>& failure);

}  // namespace qel
