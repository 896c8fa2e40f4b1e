// The kinds of failure the library reports, as std::error_code values of qel's own category:
// programs switch on the kind, people read the message.
#pragma once

#include <system_error>

#include "qelExport.h"

namespace qel {

/// What went wrong, for a program to switch on. Every qel::Exception carries one (Code()); the
/// message text stays the library's. Compare with `e.Code() == qel::Errc::ConnectTimeout`.
enum class Errc {
  ConnectTimeout = 1,      ///< a DTLS handshake got no answer in time
  PeerCertificateRefused,  ///< the peer's certificate was refused; Exception::VerifyResult() says why
  HandshakeFailed,         ///< a DTLS handshake failed on this side
  AlertReceived,           ///< the peer ended the handshake or the session with an alert
  SessionClosed,           ///< the peer closed the DTLS session
  MessageTooLong,          ///< a message larger than one datagram (or DTLS record) carries
  CertificateFile,         ///< a certificate or CA file is missing or unusable; Exception::Path()
  PrivateKeyFile,          ///< the private key is missing, does not match or cannot be decrypted
  TicketKeyFile,           ///< the session ticket key file is unusable; Exception::Path()
  LogFile,                 ///< the log file cannot be opened, written or renamed; Exception::Path()
  BadOption,               ///< an option or argument value the library cannot use
  Socket,                  ///< a socket call failed; Exception::SystemError() holds errno
  Proxy,                   ///< the SOCKS proxy refused or failed
  DTLSUnavailable,         ///< OpenSSL or its DTLS cannot be loaded or set up
  NotActive,               ///< the component is not active, or is stopping
  ListIndex,               ///< a list index out of bounds, or a duplicate
  Convert,                 ///< a value that cannot be converted or assigned
  Abstract,                ///< an abstract operation was called
  Other,                   ///< any other failure, also one not raised by the library
  PSKFile,                 ///< a pre-shared key file is missing or unusable; Exception::Path()
  PSKRefused,              ///< a pre-shared key handshake failed: an unknown identity or another key
  NoSession,               ///< a DTLS server has no session with the peer written to
};

/// The category of Errc values; its name() is "qel", its message() names the kind.
QEL_EXPORT const std::error_category& ErrorCategory() noexcept;

/// Makes an Errc a std::error_code of ErrorCategory().
inline std::error_code make_error_code(Errc code) noexcept {
  return {static_cast<int>(code), ErrorCategory()};
}

}  // namespace qel

// Lets an Errc convert to and compare with std::error_code (the standard's hook, not the API).
/// @cond
template <>
struct std::is_error_code_enum<qel::Errc> : std::true_type {};
/// @endcond
