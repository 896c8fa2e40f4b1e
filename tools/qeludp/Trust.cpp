#include "Trust.h"

#include <qel/qelDTLS_PeerCertificate.h>

#include "Text.h"

namespace qeludp {

namespace {

// A pin names the peer's own certificate: only that leaf passes, whoever issued it. The chain
// above it is the leaf's business, so higher depths are let through to depth 0.
void Pin(qel::TqelUDPComponent& component, const std::string& pin) {
  component.OnDTLSVerifyPeer = [pin](qel::TObject*, qel::TIdX509* cert, bool, int depth, int) {
    return depth > 0 || qel::CheckPeerCertificate(cert, false, 0, pin);
  };
}

}  // namespace

void ApplyTrust(const DTLSFlags& flags, qel::TqelUDPDTLSClient_Options& options, qel::TqelUDPCLient& client) {
  options.VerifyCertificate = !flags.pin.empty() || !flags.ca.empty() || flags.verify;
  options.CAFile = flags.ca;
  options.VerifyName = flags.name;
  if (!flags.pin.empty())
    Pin(client, flags.pin);
  else if (!options.VerifyCertificate)
    PrintError("qeludp: the server's certificate is not checked (see --ca, --verify, --pin)");
}

void ApplyTrust(const DTLSFlags& flags, qel::TqelUDPDTLS_Options& options, qel::TqelUDPServer& server) {
  options.VerifyCertificate = !flags.pin.empty() || !flags.ca.empty();
  options.CAFile = flags.ca;
  options.RequirePeerCertificate = flags.requireCert || !flags.pin.empty();
  if (!flags.pin.empty()) Pin(server, flags.pin);
}

}  // namespace qeludp
