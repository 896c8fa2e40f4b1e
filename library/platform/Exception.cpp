/*
 * Builds the texts and fields of socket errors and throws them, and copies the exception in flight
 * into an object that outlives its catch block. The Raise functions look up the system's text for
 * an errno value; the EIdSocketError constructor then adds the prefix, for peer errors too.
 */
#include "Exception.h"

#include <cstring>

namespace qel {

EIdSocketError::EIdSocketError(int errorCode, const std::string& systemMessage)
    : EIdException("Socket Error # " + std::to_string(errorCode) + "\r\n" + systemMessage, Errc::Socket),
      errorCode_(errorCode) {
  // Kept in the root class as well, so a handler that catches Exception can read the number
  // through SystemError().
  SetSystemError(errorCode);
}

EIdPeerSocketError::EIdPeerSocketError(int errorCode, const std::string& systemMessage,
                                       std::string peerIP, std::uint16_t peerPort,
                                       std::vector<std::uint8_t> failedHead)
    : EIdSocketError(errorCode, systemMessage),
      peerIP_(std::move(peerIP)),
      peerPort_(peerPort),
      failedHead_(std::move(failedHead)) {}

namespace {
std::string SystemMessage(int errorCode) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  return strerror_r(errorCode, buffer, sizeof buffer);
}
}  // namespace

void RaiseSocketError(int errorCode) { throw EIdSocketError(errorCode, SystemMessage(errorCode)); }

void RaisePeerSocketError(int errorCode, const std::string& peerIP, std::uint16_t peerPort,
                          std::vector<std::uint8_t> failedHead) {
  const bool v6 = peerIP.find(':') != std::string::npos;
  // Brackets keep an IPv6 address apart from the port: ::1 and 5000 give "[::1]:5000".
  const std::string where = (v6 ? "[" + peerIP + "]" : peerIP) + ":" + std::to_string(peerPort);
  throw EIdPeerSocketError(errorCode, SystemMessage(errorCode) + ": " + where, peerIP, peerPort,
                           std::move(failedHead));
}

std::unique_ptr<Exception> CurrentException() {
  try {
    // Rethrows so that the handlers can sort by type; with no exception in flight this ends the
    // program through std::terminate.
    throw;
  } catch (const Exception& e) {
    return e.Clone();
  } catch (const std::exception& e) {
    return std::make_unique<Exception>(e.what());
  } catch (...) {
    return std::make_unique<Exception>("Unknown exception", Errc::Other);
  }
}

void RaiseAbstractError() { throw EAbstractError("Abstract Error", Errc::Abstract); }

}  // namespace qel
