// A fresh private key and a self-signed certificate for it, for programs that need a certificate
// nobody issued: qeludp's throw-away client certificate, the server window's development one.
// Plain functions, safe on any thread.
#pragma once

#include <string>
#include <vector>

namespace qel::cert {

struct SelfSignedCertificate {
  std::string pem;          // the private key (unencrypted), then the certificate
  std::string fingerprint;  // SHA-256 of the certificate's DER form, "AB:CD:..."
};

// An ECDSA P-256 key and a certificate for commonName, valid from an hour ago for `days` days,
// with the subject alternative names given ("DNS:localhost", "IP:::1"). Throws
// std::runtime_error when OpenSSL cannot make them.
SelfSignedCertificate MakeSelfSignedCertificate(const std::string& commonName,
                                                const std::vector<std::string>& altNames, int days);

// Writes all of text to fd and closes it; false when either fails (fd is closed all the same).
bool WriteAndClose(int fd, const std::string& text);

// Puts text into a new file at path, readable by its owner only (0600). Written beside it first
// and linked into place, so nobody ever reads half a file. False when path exists already (it is
// left alone); throws std::runtime_error naming the file on any other failure.
bool WriteNewPrivateFile(const std::string& path, const std::string& text);

}  // namespace qel::cert
