#include "Exception.h"

#include <cstring>

namespace qel {

EIdSocketError::EIdSocketError(int errorCode, const std::string& systemMessage)
    : EIdException("Socket Error # " + std::to_string(errorCode) + "\r\n" + systemMessage),
      errorCode_(errorCode) {}

void RaiseSocketError(int errorCode) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* text = strerror_r(errorCode, buffer, sizeof buffer);
  throw EIdSocketError(errorCode, std::string(text));
}

std::unique_ptr<Exception> CurrentException() {
  try {
    throw;
  } catch (const Exception& e) {
    return e.Clone();
  } catch (const std::exception& e) {
    return std::make_unique<Exception>(e.what());
  } catch (...) {
    return std::make_unique<Exception>("Unknown exception");
  }
}

void RaiseAbstractError() { throw EAbstractError("Abstract Error"); }

}  // namespace qel
