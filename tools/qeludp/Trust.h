// How qeludp trusts its DTLS peer: a pinned certificate, a CA file, the system's store, or
// (send without any of them) nobody, said once on standard error.
#pragma once

#include <qel/qelP2P.h>

#include "Commands.h"

namespace qeludp {

// Sets the trust options the flags ask for on a component's DTLS options, and its verify handler
// for a pin. Client: checks the server's name (HOST, or --name); warns when nothing is checked.
void ApplyTrust(const DTLSFlags& flags, qel::TqelUDPDTLSClient_Options& options, qel::TqelUDPCLient& client);
void ApplyTrust(const DTLSFlags& flags, qel::TqelUDPDTLS_Options& options, qel::TqelUDPServer& server);

// --keylog FILE (or else the SSLKEYLOGFILE variable): the handshakes' secrets go there, which is
// said on standard error; --trace: one line on standard error per handshake message.
void ApplyDiagnostics(const DTLSFlags& flags);

}  // namespace qeludp
