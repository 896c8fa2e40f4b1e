// The DTLS engine in client mode: a session for each peer sends its ClientHello, and every
// datagram is then fed to that session as the server's answer.
#include <array>
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"

namespace {

using namespace qel;

struct Peer {
  const char* ip;
  std::uint16_t port;
};
const std::array<Peer, 3> kPeers = {{{"127.0.0.1", 4433}, {"::1", 4433}, {"127.0.0.1", 1}}};

struct State {
  fuzz::RecordingEngine client{false};
  std::vector<TqelBytes> seeds;

  State() {
    // A real server's answers to a client of this process (their randoms will not match the
    // session under fuzzing, which is fine: the parser sees well-formed flights).
    fuzz::RecordingEngine server(true);
    fuzz::RecordingEngine helper(false);
    const auto flights = fuzz::RecordHandshake(helper, server, "127.0.0.1", 5000);
    std::vector<fuzz::Datagram> answers;
    for (const fuzz::Flight& flight : flights) {
      if (flight.fromClient) continue;
      answers.push_back({0, flight.bytes});
      seeds.push_back(fuzz::JoinDatagrams(answers));
    }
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
  for (const Peer& peer : kPeers) state.client.engine->Connect(peer.ip, peer.port);
  for (const fuzz::Datagram& datagram : fuzz::SplitInput(data, size, kPeers.size())) {
    const Peer& peer = kPeers[datagram.peer];
    try {
      state.client.engine->Read(peer.ip, peer.port, datagram.bytes);
    } catch (const std::exception&) {
    }
  }
  state.client.Take();
  for (const Peer& peer : kPeers) state.client.engine->DeleteConnection(peer.ip, peer.port);
  return 0;
}
