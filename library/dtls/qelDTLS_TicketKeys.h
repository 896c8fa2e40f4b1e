// The keys a DTLS server seals its session tickets with (RFC 5077): made at random, rotated, and
// kept by the server component rather than its engine, so a ticket still opens after the server
// was stopped and started; optionally kept in a file, so it opens after a process restart too.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/ssl.h>

namespace qel {

class TqelDTLS_TicketKeys {
 public:
  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipherKey{};  // AES-256-CBC
    std::array<unsigned char, 32> macKey{};     // HMAC-SHA256
    std::int64_t created = 0;                   // seconds since the epoch
  };

  // rotateSeconds: how long a key seals new tickets; the key before it still opens tickets for
  // as long again. file: where keys are loaded from and saved to ("" for none).
  explicit TqelDTLS_TicketKeys(std::uint32_t rotateSeconds = 12 * 3600, std::string file = {});

  std::uint32_t RotateSeconds() const { return rotateSeconds_; }
  const std::string& File() const { return file_; }
  // Once: loads the file, or makes it when there is none. Throws when it cannot be read or
  // written, is not ours, or others may read it. Without a file: makes the first key.
  void Load();
  // The key new tickets are sealed with, after rotating when it is due.
  Key Current(std::int64_t now);
  // The key of that name if it still opens tickets; second: whether it is the sealing key.
  std::optional<std::pair<Key, bool>> Find(const unsigned char* name, std::int64_t now);

  // Loads the keys, then installs the OpenSSL callback that seals and opens tickets with them
  // on a server context; the keys must outlive the context.
  void Install(SSL_CTX* context);

 private:
  // Caller holds mutex_.
  void LoadFile();
  void RotateIfDue(std::int64_t now);
  void Save() const;

  const std::uint32_t rotateSeconds_;
  const std::string file_;
  std::mutex mutex_;  // guards the keys
  std::optional<Key> current_;
  std::optional<Key> previous_;
  bool loaded_ = false;
};

}  // namespace qel
