/*
 * Supplies the std::error_category behind Errc, so that make_error_code can pair a numeric kind
 * with its text. Callers reach the single category object through ErrorCategory.
 */
#include "ErrorCode.h"

#include <string>

namespace qel {

namespace {

// A new Errc value needs a case in message(), or it is reported as unknown.
class QelCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qel"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::ConnectTimeout: return "connect time-out";
      case Errc::PeerCertificateRefused: return "peer certificate refused";
      case Errc::HandshakeFailed: return "handshake failed";
      case Errc::AlertReceived: return "alert received";
      case Errc::SessionClosed: return "session closed by the peer";
      case Errc::MessageTooLong: return "message too long";
      case Errc::CertificateFile: return "certificate file unusable";
      case Errc::PrivateKeyFile: return "private key unusable";
      case Errc::TicketKeyFile: return "ticket key file unusable";
      case Errc::LogFile: return "log file unusable";
      case Errc::BadOption: return "bad option value";
      case Errc::Socket: return "socket error";
      case Errc::Proxy: return "proxy failed";
      case Errc::DTLSUnavailable: return "DTLS unavailable";
      case Errc::NotActive: return "not active";
      case Errc::ListIndex: return "list index";
      case Errc::Convert: return "conversion";
      case Errc::Abstract: return "abstract operation";
      case Errc::Other: return "other failure";
      case Errc::PSKFile: return "pre-shared key file unusable";
      case Errc::PSKRefused: return "pre-shared key refused";
      case Errc::NoSession: return "no DTLS session with the peer";
    }
    // Reached for integers that match no case, since an error_code can be built from any int; 0 is
    // among them because Errc starts at 1.
    return "unknown qel error " + std::to_string(value);
  }
};

}  // namespace

const std::error_category& ErrorCategory() noexcept {
  // Standard categories compare by address, so every Errc code must refer to this same object. A
  // function-local static is built on first use, thread-safely, which also serves callers running
  // during static initialization.
  static const QelCategory category;
  return category;
}

}  // namespace qel
