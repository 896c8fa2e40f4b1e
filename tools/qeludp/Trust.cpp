/*
 * Applies the parsed DTLS flags to the library: certificate checks go to one component's options
 * and verify handler, while key logging and handshake tracing are set through free functions that
 * take no component. Both ApplyTrust overloads hand a pin to the same handler, but client and
 * server differ in what else turns verification on.
 */
#include "Trust.h"

#include <cstdlib>

#include <qel/qelDTLS_PeerCertificate.h>
#include <qel/qelDTLS_Trace.h>

#include "Text.h"

namespace qeludp {

namespace {

// A pin names the peer's own certificate: only that leaf passes, whoever issued it. The chain
// above it is the leaf's business, so higher depths are let through to depth 0.
void Pin(qel::TqelUDPComponent& component, const std::string& pin) {
  // `pin` is captured by value, since the handler stays on the component after this call returns.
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
  // A pin implies a required certificate: a client that sent none would leave nothing to compare
  // with it.
  options.RequirePeerCertificate = flags.requireCert || !flags.pin.empty();
  if (!flags.pin.empty()) Pin(server, flags.pin);
}

void ApplyDiagnostics(const DTLSFlags& flags) {
  std::string keyLog = flags.keylog;
  // The variable is consulted only when --keylog is empty; set but empty, it leaves logging off.
  if (keyLog.empty())
    if (const char* variable = std::getenv("SSLKEYLOGFILE"); variable != nullptr) keyLog = variable;
  if (!keyLog.empty()) {
    qel::SetDTLSKeyLogFile(keyLog);
    PrintError("qeludp: the DTLS secrets go to " + keyLog + ": whoever reads it can decrypt this traffic");
  }
  if (flags.trace) {
    qel::SetDTLSHandshakeTracer([](qel::TObject*, const std::string& ip, std::uint16_t port,
                                   const qel::TqelDTLSHandshakeMessage& m) {
      PrintError(Timestamp() + (m.Sent ? " sent " : " received ") + m.Name + ", length " + std::to_string(m.Length) +
                 ", epoch " + std::to_string(m.Epoch) + (m.Sent ? ", to " : ", from ") + PeerText(ip, port));
    });
  }
}

}  // namespace qeludp
