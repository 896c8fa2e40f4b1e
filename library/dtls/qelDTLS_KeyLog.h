// The key log of a DTLS context: the secrets of each handshake appended to a file in the NSS key
// log format, for decrypting captured traffic while debugging.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace qel {

// Opens path for appending (created with mode 0600) and makes every handshake of the context
// append its key log lines there; the context keeps the file open until it is freed. Lines from
// sessions on several threads never interleave. Throws "DTLS_error: Key log file cannot be
// opened! ..." (Errc::LogFile) naming the file and the reason.
void InstallKeyLog(SSL_CTX* context, const std::string& path);

}  // namespace qel
