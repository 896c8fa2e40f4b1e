/*
 * Fills and copies DTLS settings records, and hands fleet key file work to TqelDTLS_FleetKeys. The
 * copy constructor and copy assignment both go through Assign, so its one list of fields decides
 * what a copy holds.
 */
#include "qelUDP_DTLS_Options.h"

#include <chrono>

#include "qelDTLS_FleetKeys.h"

namespace qel {

// Assign writes through openSSLOptions_, so the copy constructor delegates here first to have the
// record allocated.
TqelUDPDTLS_Options::TqelUDPDTLS_Options()
    : openSSLOptions_(std::make_unique<TqelOpenSSLClient_Options>()) {
  openSSLOptions_->APIVersion = oslAPI_1_1;
}

TqelUDPDTLS_Options::~TqelUDPDTLS_Options() = default;

// A field added to the class must be added to this list too, or a copy keeps its own earlier
// value.
void TqelUDPDTLS_Options::Assign(const TPersistent& source) {
  if (const auto* other = dynamic_cast<const TqelUDPDTLS_Options*>(&source)) {
    CertFile = other->CertFile;
    KeyFile = other->KeyFile;
    Password = other->Password;
    Mode = other->Mode;
    Version = other->Version;
    RootCertFile = other->RootCertFile;
    // Copies the contents, not the pointer, so each record keeps owning its own loader options.
    openSSLOptions_->Assign(*other->openSSLOptions_);
    VerifyCertificate = other->VerifyCertificate;
    VerifyDepth = other->VerifyDepth;
    MaxPendingHandshakes = other->MaxPendingHandshakes;
    SessionIdleTimeout = other->SessionIdleTimeout;
    MaxSessions = other->MaxSessions;
    CAFile = other->CAFile;
    RequirePeerCertificate = other->RequirePeerCertificate;
    SessionTickets = other->SessionTickets;
    TicketKeyRotation = other->TicketKeyRotation;
    TicketKeyFile = other->TicketKeyFile;
    MTU = other->MTU;
    PSKIdentity = other->PSKIdentity;
    PSKKey = other->PSKKey;
    PSKKeyFile = other->PSKKeyFile;
    PSKFile = other->PSKFile;
    PSKIdentityHint = other->PSKIdentityHint;
    PSKCiphers = other->PSKCiphers;
    return;
  }
  TPersistent::Assign(source);
}

bool MakeFleetKeyFile(const std::string& file) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return TqelDTLS_FleetKeys::MakeFile(file, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// A null from Open becomes false; an exception from it passes through to the caller.
bool IsFleetKeyFile(const std::string& file) { return TqelDTLS_FleetKeys::Open(file) != nullptr; }

}  // namespace qel
