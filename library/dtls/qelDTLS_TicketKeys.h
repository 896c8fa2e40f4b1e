// The keys a DTLS server seals its session tickets with (RFC 5077): made at random, rotated, and
// kept by the server component rather than its engine, so a ticket still opens after the server
// was stopped and started; optionally kept in a file, so it opens after a process restart too.
// Or, for a fleet of servers, derived from the secret of a fleet key file (qelDTLS_FleetKeys),
// which also gives the cookie secret.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace qel {

class TqelDTLS_FleetKeys;

/// Session-ticket keys of one server component. Threads: any member from any thread; shared by
/// every engine (and so every listener) of the component.
class TqelDTLS_TicketKeys {
 public:
  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> cipherKey{};  // AES-256-CBC
    std::array<unsigned char, 32> macKey{};     // HMAC-SHA256
    std::int64_t created = 0;                   // seconds since the epoch
  };

  /// rotateSeconds: how long a key seals new tickets; the key before it still opens tickets for
  /// as long again. file: where keys are loaded from and saved to ("" for none), or a fleet key
  /// file the keys are derived from (only read).
  explicit TqelDTLS_TicketKeys(std::uint32_t rotateSeconds = 12 * 3600, std::string file = {});
  ~TqelDTLS_TicketKeys();

  std::uint32_t RotateSeconds() const { return rotateSeconds_; }
  const std::string& File() const { return file_; }
  /// Loads the file, or makes it when there is none, once. Throws when it cannot be read or
  /// written, is not ours, or others may read it. Without a file: makes the first key. A fleet
  /// key file is read again on every call (a server's start), so a new one takes effect.
  void Load();
  /// The cookie secret of the fleet key file, or none (the process's own then). After Load.
  std::optional<std::array<unsigned char, 32>> CookieSecret();
  // The key new tickets are sealed with, after rotating when it is due.
  Key Current(std::int64_t now);
  // The key of that name if it still opens tickets; second: whether it is the sealing key.
  std::optional<std::pair<Key, bool>> Find(const unsigned char* name, std::int64_t now);

  // Installs the OpenSSL callback that seals and opens tickets with the keys on a server
  // context, after Load; the keys must outlive the context.
  void Install(SSL_CTX* context);

 private:
  // Caller holds mutex_.
  void LoadFile();
  void RotateIfDue(std::int64_t now);
  void Save() const;
  // The fleet's opening keys for `now`, sealing key first, derived again only when they change.
  const std::vector<Key>& FleetKeys(std::int64_t now);

  const std::uint32_t rotateSeconds_;
  const std::string file_;
  std::mutex mutex_;  // guards everything below
  std::optional<Key> current_;
  std::optional<Key> previous_;
  bool loaded_ = false;
  std::shared_ptr<const TqelDTLS_FleetKeys> fleet_;
  std::vector<Key> fleetKeys_;
  std::optional<std::pair<std::int64_t, bool>> fleetKeysFor_;  // period, previous secret open
};

}  // namespace qel
