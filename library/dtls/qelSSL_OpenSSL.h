// The OpenSSL binding of the DTLS code: the one-time load check, the single routine through
// which every OpenSSL call is made, and owning pointers for OpenSSL objects.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "Velmora_Types.h"

namespace qel::openssl {

// What one OpenSSL call returned: its result, the SSL_ERROR_* class (SSL_ERROR_NONE when no
// SSL object was involved or the call succeeded) and the first ERR_* code it queued (0 if none).
struct CallResult {
  int rc = 0;
  int sslError = SSL_ERROR_NONE;
  unsigned long errCode = 0;
  // OpenSSL's text for errCode, or the name of sslError when no code was queued.
  std::string ErrorText() const;
};

// Makes one OpenSSL call: clears the thread's error queue, calls, classifies the result with
// SSL_get_error when ssl is given, and takes the detail from ERR_get_error.
template <class F>
CallResult Call(const SSL* ssl, F&& call) {
  // Clearing an empty queue still walks all of it, which cost more than the record itself:
  // clear only what is there.
  if (ERR_peek_error() != 0) ERR_clear_error();
  CallResult result;
  result.rc = static_cast<int>(call());
  if (ssl != nullptr) result.sslError = SSL_get_error(ssl, result.rc);
  result.errCode = ERR_get_error();
  if (result.errCode != 0) ERR_clear_error();
  return result;
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }  // also frees the BIOs bound to it
};
struct LibCtxDeleter {
  void operator()(OSSL_LIB_CTX* libraryContext) const { OSSL_LIB_CTX_free(libraryContext); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, LibCtxDeleter>;

// The loader's state after LoadLibraries.
struct LoadStatus {
  bool loaded = false;
  std::vector<std::string> failures;  // "Failed to load <file>." or missing function names
  bool dtlsAvailable = false;         // DTLS_method, DTLS_server_method, DTLS_client_method
  std::string folder;                 // always empty: the libraries are linked, not searched for
  std::string version;                // likewise empty
};

// Initialises OpenSSL once per process under a process-wide lock. The generation only selects
// what a run-time loader would look for; the linked library serves every generation. A failed
// attempt is repeated by the next call.
LoadStatus LoadLibraries(TwsOpenSSLAPI generation);

// "Could not load SSL library." plus, when failures were listed, the folder, version and
// failure lines (each after CR LF; entries with a blank, comma or double quote are quoted).
std::string LoadFailureMessage(const LoadStatus& status);

// Splits DTLS records into datagrams of at most maxDatagram bytes without cutting a record (a
// record header is 13 bytes, its length in bytes 11 and 12). A record longer than maxDatagram
// leaves alone in its datagram; a malformed tail stays with the datagram it starts in.
std::vector<TqelBytes> SplitRecords(const TqelBytes& bytes, std::size_t maxDatagram);

}  // namespace qel::openssl
