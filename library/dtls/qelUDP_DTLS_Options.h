// The DTLS settings that a UDP component hands to its DTLS engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Component.h"
#include "Velmora_Types.h"
#include "qelDTLS_Secret.h"
#include "qelExport.h"
#include "qelSocket_Classes.h"

namespace qel {

/// DTLS settings of a UDP component and of the DTLS engine. No lock: change only while no traffic
/// flows.
class QEL_EXPORT TqelUDPDTLS_Options : public TPersistent {
 public:
  TqelUDPDTLS_Options();
  /// A copy of `other` (Assign).
  TqelUDPDTLS_Options(const TqelUDPDTLS_Options& other) : TqelUDPDTLS_Options() { Assign(other); }
  /// Copies `other` (Assign).
  TqelUDPDTLS_Options& operator=(const TqelUDPDTLS_Options& other) {
    Assign(other);
    return *this;
  }
  ~TqelUDPDTLS_Options() override;
  /// Copies every option from another TqelUDPDTLS_Options; raises EConvertError for another class.
  void Assign(const TPersistent& source) override;

  /// The OpenSSL loader's options, owned by this record.
  TqelOpenSSLClient_Options& OpenSSL_Options() { return *openSSLOptions_; }
  /// The OpenSSL loader's options, owned by this record.
  const TqelOpenSSLClient_Options& OpenSSL_Options() const { return *openSSLOptions_; }
  /// Copies into the owned record; the argument stays the caller's.
  void SetOpenSSL_Options(const TqelOpenSSLClient_Options& value) { openSSLOptions_->Assign(value); }

  /// This side's certificate (PEM); may hold the key too.
  std::string CertFile;
  /// This side's private key (PEM).
  std::string KeyFile;
  TwsDTLSMode Mode = dtlsmUndefined;  ///< run time only
  /// Decrypts KeyFile when it is encrypted.
  std::string Password;
  /// This side's certificate chain (PEM); when set, CertFile is not used.
  std::string RootCertFile;
  /// Certificates (PEM) that a verifying side trusts for its peer's chain. Empty: the system's
  /// default store, as a client of a public server expects.
  std::string CAFile;
  /// Verify the peer's certificate (chain to a trusted certificate, dates, and on a client the
  /// server's name); OnVerifyPeer, when assigned, decides instead. A server asks its clients for
  /// a certificate then; one that is presented must verify.
  bool VerifyCertificate = false;
  /// Server, with VerifyCertificate: a client without a certificate is refused too.
  bool RequirePeerCertificate = false;
  /// The longest chain accepted; 0: OpenSSL's default.
  std::int32_t VerifyDepth = 0;
  /// dtlsUndefined: DTLS 1.2 or later.
  TwsDTLSVersions Version = dtlsUndefined;
  /// Sessions whose handshake has not finished that the engine keeps; beyond it the oldest of
  /// them is dropped (one whose peer has not returned its cookie first), so peers that stop
  /// half-way cannot use up memory. Finished sessions do not count. 0 or less: no limit.
  std::int32_t MaxPendingHandshakes = 1024;
  /// A session that carried nothing for this long (ms) is dropped; the peer handshakes anew when
  /// it comes back. 0: never. Half an hour keeps peers that report every few minutes from
  /// handshaking each time, at a few KiB per idle session.
  std::uint32_t SessionIdleTimeout = 30 * 60 * 1000;
  /// Sessions kept at most; beyond it the least recently used goes. 0: no limit. A session holds
  /// about 40 KiB between datagrams, so 16,384 of them stay well under 1 GiB.
  std::int32_t MaxSessions = 16384;
  /// Server side: session tickets let a client that comes back resume its session with an
  /// abbreviated handshake (no certificate, no signature). Their keys belong to the server
  /// component and outlive its Stop and Start; a key seals tickets for TicketKeyRotation
  /// seconds and opens them for as long again. With TicketKeyFile the keys are kept there
  /// (mode 0600; refused when others may read it), so tickets outlive the process too.
  /// TicketKeyFile may instead name a fleet key file (MakeFleetKeyFile, `qeludp ticket-keys`),
  /// which is only read, again at every start: every server that names a copy of it derives
  /// the same ticket key for each TicketKeyRotation period from the clock, and the same cookie
  /// secret, so a client that lands on another server of the fleet resumes there.
  bool SessionTickets = true;
  /// Seconds a ticket key seals tickets (see SessionTickets).
  std::uint32_t TicketKeyRotation = 12 * 3600;
  /// Where ticket keys are kept, or a fleet key file (see SessionTickets); empty: in memory.
  std::string TicketKeyFile;
  /// The largest datagram (UDP payload, bytes) this side sends during a handshake: handshake
  /// messages are cut into fragments that fit, and records are packed into datagrams up to it.
  /// 1200 fits an IPv6 path of 1,280 bytes (the IPv6 minimum, less 48 bytes of headers) and so
  /// every IPv4 path of 1,500, with room for a tunnel; GnuTLS, pion and WebRTC use the same.
  /// Where the system knows a smaller path MTU to the peer, that wins. Application writes are
  /// not bound by it: each stays one datagram of up to 8192 bytes. Below 256 counts as 256;
  /// above 8192 as 8192.
  std::uint32_t MTU = 1200;

  // Pre-shared keys: a side that has one speaks the PSK suites and needs no certificate.
  // OnDTLSVerifyPeer is not asked about a PSK handshake, which carries no certificate: the key
  // is what authenticates both sides (RequirePeerCertificate concerns certificate handshakes).
  // Key bytes are held once (copies of this record share them) and never logged.
  /// Client: the identity it presents; with PSKKey or PSKKeyFile it offers the PSK suites alone.
  std::string PSKIdentity;
  /// Client: the key (TqelDTLS_Secret::FromHex makes one from hex text).
  TqelDTLS_Secret PSKKey;
  /// Client: instead of PSKKey, a file holding the key as hex (mode 0600; refused when others
  /// may read it). Read when the engine starts.
  std::string PSKKeyFile;
  /// Server: a file of identity:hexkey lines (mode 0600; # starts a comment line), read when
  /// the server starts. Identities it lacks go to the server's OnDTLSPSKLookup, when assigned.
  /// A server with a certificate as well serves certificate and PSK clients alike.
  std::string PSKFile;
  /// Server: the identity hint sent to clients (empty: none).
  std::string PSKIdentityHint;
  /// Both: the PSK suites as an OpenSSL cipher list; empty: ECDHE-PSK first (forward secrecy),
  /// then plain PSK, PSK-AES128-CCM8 (CoAP's suite) among them.
  std::string PSKCiphers;

 private:
  std::unique_ptr<TqelOpenSSLClient_Options> openSSLOptions_;
};

/// Writes a new fleet key file for TqelUDPDTLS_Options::TicketKeyFile: a random secret, mode 0600,
/// replacing the file in one step. The current secret of a fleet key file already there is kept
/// as the new file's previous one, so tickets sealed with it open for one more rotation period;
/// returns whether one was kept. Throws Exception when the file cannot be written, or when the
/// one there cannot be read, belongs to another user, others may read it or does not check out.
QEL_EXPORT bool MakeFleetKeyFile(const std::string& file);

/// Whether the file is a fleet key file that checks out (false: there is none, or it is a file
/// of another kind, such as a server's own ticket key file, which a server would write to).
/// Throws Exception, as a server's start would, when it cannot be read, belongs to another
/// user, others may read it, or it is a fleet key file that was damaged or edited.
QEL_EXPORT bool IsFleetKeyFile(const std::string& file);

}  // namespace qel
