// The client's verify decision: which certificates it accepts at which depth.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "DTLSTestSupport.h"
#include "qelDTLS_PeerCertificate.h"

namespace qel {
namespace {

using test::CertificateFolder;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Gives an empty pointer both when the file cannot be opened and when it holds no PEM certificate,
// so the caller has to check the result. PEM_read_X509 reads one certificate per call, so a chain
// file yields its first.
X509Ptr Load(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
  if (file) std::fclose(file);
  return X509Ptr(certificate, &X509_free);
}

TEST(CheckPeerCertificate, DecidesByDepthOpenSSLAndTheGivenFileAndSaysWhyItRefuses) {
  const auto& certs = CertificateFolder::Get();
  const X509Ptr server = Load(certs.server);
  const X509Ptr leaf = Load(certs.leafCert);
  const X509Ptr ca = Load(certs.caCert);
  ASSERT_TRUE(server && leaf && ca);
  struct Case {
    const char* name;
    // Borrowed from the owners above, which must outlive the table.
    X509* cert;
    bool ok;
    int depth;
    // Matters only at depth 0 with ok false: the rows with ok true name the client's file and are
    // accepted all the same.
    std::string file;
    bool accepted;
    std::string refusal;  // the reason a refusal raises ("": it returns false)
  } cases[] = {
      {"own certificate, unverified", server.get(), false, 0, certs.server, true, ""},
      {"another certificate, unverified", server.get(), false, 0, certs.client, false,
       "it is not the pinned certificate, the first in '" + certs.client + "'"},
      {"another certificate, verified by OpenSSL", server.get(), true, 0, certs.client, true, ""},
      {"key file without certificate", server.get(), false, 0, certs.otherKey, false,
       "the pinned certificate's file '" + certs.otherKey + "' holds no PEM certificate"},
      {"missing file", server.get(), false, 0, certs.dir + "/missing.pem", false,
       "the pinned certificate's file '" + certs.dir + "/missing.pem' does not exist"},
      {"unreadable file (a folder)", server.get(), false, 0, certs.dir, false,
       "the pinned certificate's file '" + certs.dir + "' cannot be read (Is a directory)"},
      {"no file named", server.get(), false, 0, "", false, "no certificate is pinned (its file is not set)"},
      {"first certificate of a chain file", leaf.get(), false, 0, certs.leafChain, true, ""},
      {"second certificate of a chain file", ca.get(), false, 0, certs.leafChain, false,
       "it is not the pinned certificate, the first in '" + certs.leafChain + "'"},
      {"above depth 0, unverified, even if identical", ca.get(), false, 1, certs.caCert, false, ""},
      {"above depth 0, verified", ca.get(), true, 1, certs.client, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TIdX509 view(c.cert);
    // Called outside the try block: it has to answer false even in the rows where
    // CheckPeerCertificate raises, and an exception here would fail the test.
    EXPECT_EQ(AcceptPeerCertificate(&view, c.ok, c.depth, c.file), c.accepted);
    try {
      EXPECT_EQ(CheckPeerCertificate(&view, c.ok, c.depth, c.file), c.accepted);
      // Reached only when the call above returned. If the "missing file" row returned false
      // instead of raising, the verdict would still match, but its non-empty refusal fails here.
      EXPECT_EQ(c.refusal, "") << "no reason given";
    } catch (const Exception& e) {
      // Raising is a form of refusal, so no accepted row may end up here.
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(e.Message(), c.refusal);
    }
  }
  // A view without a certificate and a null view are both refused by returning false, not by
  // raising, although the file named does hold a certificate.
  const TIdX509 none(nullptr);
  EXPECT_FALSE(CheckPeerCertificate(&none, false, 0, certs.server));
  EXPECT_FALSE(CheckPeerCertificate(nullptr, false, 0, certs.server));
}

}  // namespace
}  // namespace qel
