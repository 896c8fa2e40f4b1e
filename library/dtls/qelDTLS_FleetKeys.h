// One secret for every node of a fleet behind a load balancer, kept in a file that each node
// reads: from it every node derives on its own the same session-ticket key for each rotation
// period and the same cookie secret, so a client that lands on another node resumes there.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qelDTLS_TicketKeys.h"

namespace qel {

/// The keys of a fleet key file: ticket keys per rotation period and the cookie secret.
/// Threads: the object does not change once made, so any member from any thread.
class TqelDTLS_FleetKeys {
 public:
  using Secret = std::array<unsigned char, 32>;
  using Key = TqelDTLS_TicketKeys::Key;

  /// Reads and checks the file. Throws Exception, naming the file, when it cannot be read, belongs
  /// to another user, others may read it, or its contents do not check out (damaged or edited).
  explicit TqelDTLS_FleetKeys(const std::string& file);
  /// The keys of the file when it is a fleet key file; null when there is no such file or it is
  /// a file of another kind (a server's own ticket key file). Throws like the constructor.
  static std::shared_ptr<const TqelDTLS_FleetKeys> Open(const std::string& file);
  /// From secrets in memory (since: when the current one started sealing).
  TqelDTLS_FleetKeys(const Secret& current, std::int64_t since, std::optional<Secret> previous = std::nullopt);

  /// Writes a new random secret to the file (mode 0600, replacing it in one step). The current
  /// secret of a file already there that checks out is kept as the previous one, so what the
  /// fleet sealed with it opens for one more rotation period; returns whether one was kept.
  static bool MakeFile(const std::string& file, std::int64_t now);

  /// The rotation period that holds `now` (seconds since the epoch).
  static std::int64_t Period(std::uint32_t rotateSeconds, std::int64_t now);
  /// The ticket key of one period: the same on every node that holds the secret.
  static Key TicketKey(const Secret& secret, std::uint32_t rotateSeconds, std::int64_t period);

  /// The key new tickets are sealed with at `now`.
  Key SealingKey(std::uint32_t rotateSeconds, std::int64_t now) const;
  /// The keys that open tickets at `now`: the sealing one first, then the previous period's and
  /// the next one's (for a node whose clock is a little ahead) and, for one period after the
  /// current secret started, the previous secret's keys of this period and the one before.
  std::vector<Key> OpeningKeys(std::uint32_t rotateSeconds, std::int64_t now) const;
  /// The secret a server's cookies are made with.
  const Secret& CookieSecret() const { return cookie_; }
  /// When the current secret started sealing (seconds since the epoch).
  std::int64_t Since() const { return since_; }
  /// Whether the file kept the secret it replaced.
  bool HasPrevious() const { return previous_.has_value(); }

 private:
  Secret current_{};
  std::int64_t since_ = 0;  // when current_ started sealing
  std::optional<Secret> previous_;
  Secret cookie_{};
};

}  // namespace qel
