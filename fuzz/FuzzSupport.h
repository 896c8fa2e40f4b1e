// Shared by the fuzz targets: a throw-away certificate, the split of one fuzz input into
// datagrams from a few peers, and seed files for an empty corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "Velmora_Types.h"
#include "qelSSL_DTLS.h"

namespace qel::fuzz {

// A self-signed EC certificate and its key in one PEM file in a temporary folder, made once per
// process and removed at exit.
const std::string& CertificateFile();
// Where a server engine keeps its session ticket keys: QEL_FUZZ_TICKET_KEYS (fuzz/run names one
// in its build folder, so tickets in the corpus open in every later run) or a file beside the
// certificate.
std::string TicketKeyFile();

struct Datagram {
  std::size_t peer;  // index into the target's peer list
  TqelBytes bytes;
};

// Input layout, repeated: one byte choosing the peer (modulo peerCount), two bytes of length
// (big-endian), then that many bytes (fewer when the input ends first).
std::vector<Datagram> SplitInput(const std::uint8_t* data, std::size_t size, std::size_t peerCount);
// The inverse, for writing seeds.
TqelBytes JoinDatagrams(const std::vector<Datagram>& datagrams);

// When QEL_FUZZ_SEEDS names a folder, writes each seed there as seed-<n> (for fuzz/run to fill
// an empty corpus with real handshake traffic).
void WriteSeeds(const std::vector<TqelBytes>& seeds);

}  // namespace qel::fuzz

namespace qel::fuzz {

// An engine with the throw-away certificate, initialised as a client or a server, whose output
// goes to a list the caller can take. A server seals session tickets (keys from TicketKeyFile);
// a client keeps its sessions and offers them again, as the components do.
struct RecordingEngine {
  explicit RecordingEngine(bool server);
  std::vector<TqelBytes> Take();
  std::unique_ptr<TqelDTLS_Component> engine;
  std::vector<TqelBytes> written;
};

struct Flight {
  bool fromClient;
  TqelBytes bytes;
};

// Runs a real handshake between the two engines (the client at clientIP:clientPort as the
// server sees it) until neither side has anything more to say, and returns every datagram in
// the order sent.
std::vector<Flight> RecordHandshake(RecordingEngine& client, RecordingEngine& server,
                                    const std::string& clientIP, std::uint16_t clientPort);

}  // namespace qel::fuzz
