/*
 * Initialises OpenSSL at most once successfully per process, turns its errors into text and packs
 * DTLS records into datagrams. LoadLibraries describes each attempt in a LoadStatus, which
 * LoadFailureMessage then formats. Only the loadedOnce flag, guarded by its mutex, is shared
 * between calls; ErrorText and SplitRecords work on their own object or arguments.
 */
#include "qelSSL_OpenSSL.h"

#include <algorithm>
#include <mutex>

namespace qel::openssl {

namespace {

const char* SslErrorName(int sslError) {
  switch (sslError) {
    case SSL_ERROR_NONE: return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL: return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ: return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE: return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_SYSCALL: return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN: return "SSL_ERROR_ZERO_RETURN";
    case SSL_ERROR_WANT_CONNECT: return "SSL_ERROR_WANT_CONNECT";
    case SSL_ERROR_WANT_ACCEPT: return "SSL_ERROR_WANT_ACCEPT";
    default: return "SSL_ERROR_UNKNOWN";
  }
}

// Quotes as in CSV, doubling inner quotes: say "x" becomes "say ""x""". Both load failure texts
// contain blanks, so they come out quoted.
std::string QuotedEntry(const std::string& entry) {
  if (entry.find_first_of(" ,\"") == std::string::npos) return entry;
  std::string quoted = "\"";
  for (char c : entry) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::mutex loadMutex;
bool loadedOnce = false;  // guarded by loadMutex

}  // namespace

std::string CallResult::ErrorText() const {
  if (errCode == 0) return SslErrorName(sslError);
  char text[256];
  ERR_error_string_n(errCode, text, sizeof text);
  return text;
}

LoadStatus LoadLibraries(TwsOpenSSLAPI) {
  LoadStatus status;
  std::lock_guard guard(loadMutex);
  if (!loadedOnce) {
    if (OPENSSL_init_crypto(0, nullptr) != 1) {
      status.failures.push_back("Failed to load libcrypto.so.3.");
    } else if (OPENSSL_init_ssl(0, nullptr) != 1) {
      status.failures.push_back("Failed to load libssl.so.3.");
    }
    // Set only when both steps succeeded, so a later call after a failure tries again, while one
    // after a success returns an empty failure list.
    loadedOnce = status.failures.empty();
  }
  status.loaded = loadedOnce;
  status.dtlsAvailable = status.loaded && DTLS_method() != nullptr &&
                         DTLS_server_method() != nullptr && DTLS_client_method() != nullptr;
  return status;
}

std::string LoadFailureMessage(const LoadStatus& status) {
  std::string message = "Could not load SSL library.";
  if (status.failures.empty()) return message;
  std::string methods;
  for (const std::string& entry : status.failures) {
    if (!methods.empty()) methods += ',';
    methods += QuotedEntry(entry);
  }
  message += "\r\n***PATH*** " + status.folder;
  message += "\r\n***VERSION*** " + status.version;
  message += "\r\n***METHODS*** " + methods;
  return message;
}

std::vector<TqelBytes> SplitRecords(const TqelBytes& bytes, std::size_t maxDatagram) {
  constexpr std::size_t kHeader = 13;
  std::vector<TqelBytes> datagrams;
  std::size_t start = 0;
  std::size_t position = 0;
  while (position < bytes.size()) {
    // The rest of the buffer is the default length, so a tail shorter than a header becomes one
    // last piece and the loop still ends.
    std::size_t length = bytes.size() - position;
    if (length >= kHeader)
      length = std::min(length, kHeader + (std::size_t{bytes[position + 11]} << 8 | bytes[position + 12]));
    // With maxDatagram 100 and records of 60, 30 and 50 bytes, the third would make 140, so the
    // first 90 bytes leave alone. The position > start test keeps an empty datagram from preceding
    // an oversized record.
    if (position > start && position + length - start > maxDatagram) {
      datagrams.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                             bytes.begin() + static_cast<std::ptrdiff_t>(position));
      start = position;
    }
    position += length;
  }
  if (position > start)
    datagrams.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
  return datagrams;
}

}  // namespace qel::openssl
