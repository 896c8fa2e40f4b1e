// What a datagram's first DTLS record says before any session reads it: whether it opens a
// handshake, the client random of that hello, whether it carries a handshake at all. The bytes
// come straight from the network: every check is bounded by the datagram's size.
#pragma once

#include "PlatformTypes.h"

namespace qel {

// An unencrypted ClientHello (epoch 0) at the start of the datagram, or the first fragment of
// one: how a peer opens a handshake. Within an established session such a record is never
// valid input. Later fragments of a hello carry no random: they go to the handshake as they are.
bool StartsWithInitialClientHello(const TqelBytes& datagram);

// The client random of an initial ClientHello datagram (after the record and handshake headers
// and the version); empty when the datagram is too short to hold one.
TqelBytes ClientRandom(const TqelBytes& hello);

// A datagram with the peer's side of a handshake: it starts with a plaintext record (epoch 0),
// a handshake record or a change cipher spec. An established session gets none of these.
bool CarriesHandshake(const TqelBytes& datagram);

// A datagram holding an encrypted handshake record (epoch above 0), such as a Finished message,
// in any of its records.
bool CarriesProtectedHandshake(const TqelBytes& datagram);

}  // namespace qel
