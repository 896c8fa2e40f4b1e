// The DTLS engine in server mode, fed arbitrary datagrams from a few peers. A 16-byte marker in
// a datagram is replaced by the cookie the server issues to that peer, so inputs can get past
// the cookie exchange into the rest of the handshake. The seeds hold a full handshake and a
// resumed one, whose ClientHello carries a session ticket the server sealed.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"

namespace {

using namespace qel;

struct Peer {
  const char* ip;
  std::uint16_t port;
};
const std::array<Peer, 4> kPeers = {{{"127.0.0.1", 5000}, {"127.0.0.1", 5001}, {"::1", 5000},
                                     {" 192.0.2.7 ", 65535}}};
const char kMarker[] = "QEL-FUZZ-COOKIE!";  // 16 bytes
constexpr std::size_t kCookieLength = 16;

struct State {
  fuzz::RecordingEngine server{true};
  std::array<TqelBytes, kPeers.size()> cookies;
  std::vector<TqelBytes> seeds;

  State() {
    fuzz::RecordingEngine client(false);
    for (std::size_t i = 0; i < kPeers.size(); ++i) {
      const auto flights = fuzz::RecordHandshake(client, server, kPeers[i].ip, kPeers[i].port);
      // The second datagram is the HelloVerifyRequest: record (13) and handshake (12) headers,
      // version (2), cookie length (1), cookie.
      if (flights.size() > 1 && flights[1].bytes.size() >= 28 + kCookieLength &&
          flights[1].bytes[27] == kCookieLength)
        cookies[i].assign(flights[1].bytes.begin() + 28, flights[1].bytes.begin() + 28 + kCookieLength);
      if (i == 0) seeds = SeedsFrom(flights, cookies[0]);
      client.engine->DeleteConnection("127.0.0.1", 4433);
      server.engine->DeleteConnection(kPeers[i].ip, kPeers[i].port);
    }
    // The client kept the session of its first handshake and offers it: an abbreviated one.
    const auto resumed = fuzz::RecordHandshake(client, server, kPeers[0].ip, kPeers[0].port);
    if (!client.engine->GetConnection("127.0.0.1", 4433)->Resumed()) {
      std::fprintf(stderr, "fuzz_dtls_server: the seed handshake with a ticket was not resumed\n");
      std::abort();
    }
    for (TqelBytes& seed : SeedsFrom(resumed, cookies[0])) seeds.push_back(std::move(seed));
    client.engine->DeleteConnection("127.0.0.1", 4433);
    server.engine->DeleteConnection(kPeers[0].ip, kPeers[0].port);
    server.Take();
  }

  // The client's datagrams of a real handshake, the cookie replaced by the marker: the first
  // ClientHello alone, up to the second, and all of them.
  static std::vector<TqelBytes> SeedsFrom(const std::vector<fuzz::Flight>& flights,
                                          const TqelBytes& cookie) {
    std::vector<fuzz::Datagram> sent;
    std::vector<TqelBytes> seeds;
    for (const fuzz::Flight& flight : flights) {
      if (!flight.fromClient) continue;
      TqelBytes bytes = flight.bytes;
      if (!cookie.empty()) {
        auto at = std::search(bytes.begin(), bytes.end(), cookie.begin(), cookie.end());
        if (at != bytes.end()) std::copy(kMarker, kMarker + kCookieLength, at);
      }
      sent.push_back({0, bytes});
      if (sent.size() <= 2) seeds.push_back(fuzz::JoinDatagrams(sent));
    }
    seeds.push_back(fuzz::JoinDatagrams(sent));
    return seeds;
  }
};

State& Get() {
  static State state;
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::WriteSeeds(Get().seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  State& state = Get();
  for (fuzz::Datagram& datagram : fuzz::SplitInput(data, size, kPeers.size())) {
    const TqelBytes& cookie = state.cookies[datagram.peer];
    auto& bytes = datagram.bytes;
    auto at = std::search(bytes.begin(), bytes.end(), kMarker, kMarker + kCookieLength);
    if (at != bytes.end() && !cookie.empty()) std::copy(cookie.begin(), cookie.end(), at);
    const Peer& peer = kPeers[datagram.peer];
    try {
      state.server.engine->Read(peer.ip, peer.port, bytes);
    } catch (const std::exception&) {
      // A refused datagram is an answer, not a fault.
    }
  }
  state.server.Take();
  for (const Peer& peer : kPeers) state.server.engine->DeleteConnection(peer.ip, peer.port);
  return 0;
}
