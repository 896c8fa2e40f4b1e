#include "qelDTLS_PeerCertificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "Exception.h"
#include "qelDTLS_Credentials.h"

namespace qel {

namespace {

// The DER form of the first certificate in a PEM file (other blocks, such as a key, are
// skipped). Throws, saying why, when there is none.
TqelBytes FirstCertificateDER(const std::string& pemFile) {
  // Runs inside a handshake step: leave the thread's error queue as it was.
  ERR_set_mark();
  struct PopMark {
    ~PopMark() { ERR_pop_to_mark(); }
  } popMark;
  std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(pemFile.c_str(), "r"), &BIO_free);
  const std::string problem = FileProblem(pemFile);
  if (!file || !problem.empty())
    throw Exception("the pinned certificate's file " + FileNameText(pemFile) + " " +
                    (problem.empty() ? "cannot be read" : problem));
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!certificate)
    throw Exception("the pinned certificate's file " + FileNameText(pemFile) + " holds no PEM certificate");
  return TIdX509(certificate.get()).DER();
}

}  // namespace

bool AcceptPeerCertificate(const TIdX509* cert, bool ok, int depth, const std::string& pemFile) {
  try {
    return CheckPeerCertificate(cert, ok, depth, pemFile);
  } catch (const Exception&) {
    return false;
  }
}

bool CheckPeerCertificate(const TIdX509* cert, bool ok, int depth, const std::string& pemFile) {
  if (depth != 0) return ok;
  if (ok) return true;
  if (cert == nullptr || cert->Handle() == nullptr) return false;
  if (pemFile.empty()) throw Exception("no certificate is pinned (its file is not set)");
  if (cert->DER() != FirstCertificateDER(pemFile))
    throw Exception("it is not the pinned certificate, the first in " + FileNameText(pemFile));
  return true;
}

}  // namespace qel
