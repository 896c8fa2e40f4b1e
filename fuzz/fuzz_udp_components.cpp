// The UDP server component's receive path and the UDP client's read dispatch, fed arbitrary
// payloads without sockets: plain and with DTLS. Nothing is sent anywhere: DTLS output is
// dropped, and the plain echo goes to an inactive server, which refuses it.
#include <array>
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "UdpServerEndpoint.h"
#include "qelP2P.h"

namespace {

using namespace qel;

TqelUDPDTLS_Options Options() {
  TqelUDPDTLS_Options options;
  options.CertFile = fuzz::CertificateFile();
  options.KeyFile = fuzz::CertificateFile();
  return options;
}

// Deriving from the component lets Feed call its receive handler directly, as if a datagram had
// just come in.
class FuzzServer : public TqelUDPServer {
 public:
  FuzzServer() {
    SetDTLSOptions(Options());
    OnUDPRead = [](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
      // The socket must show the same payload as the event. A trap cannot be caught on the way as
      // an exception could, so a mismatch stops the fuzzer on that input.
      if (socket->MsgRead != bytes) __builtin_trap();
      socket->WriteData(bytes);
    };
    OnUDPException = [](TObject*, TqelUDPSocket*, const Exception&) {};
    binding_.SetIP("127.0.0.1");
    binding_.SetPort(4433);
  }
  // Shut down here, while binding_ and the OnDTLSHandlerWrite override still exist; once this body
  // ends, a virtual call would reach the base class instead.
  ~FuzzServer() override { ShutdownForDestruction(); }
  void Feed(const std::string& ip, std::uint16_t port, const TqelBytes& bytes) {
    const SocketAddress from = ResolveAddress(ip, port, ip.find(':') == std::string::npos ? Id_IPv4 : Id_IPv6);
    binding_.SetPeer(from);
    OnServerUDPRead(binding_, from, bytes);
  }

 protected:
  void OnDTLSHandlerWrite(TObject*, const SocketAddress&, const TqelBytes&, const TqelDTLSRoute&) override {}

 private:
  SocketBinding binding_;
};

class FuzzClient : public TqelUDPCLient {
 public:
  FuzzClient() {
    // Events run inside Feed on the calling thread; nothing here runs the main thread's queue.
    SetNotifyEvents(neNoSync);
    SetHost("127.0.0.1");
    SetPort(4433);
    SetDTLSOptions(Options());
    OnUDPRead = [](TObject*, TqelUDPSocket* socket, const TqelBytes& bytes) {
      if (socket->MsgRead != bytes) __builtin_trap();
    };
    OnUDPException = [](TObject*, TqelUDPSocket*, const Exception&) {};
  }
  void Feed(const std::string& ip, std::uint16_t port, const TqelBytes& bytes) {
    OnClientRead(this, bytes, ip, port);
  }

 protected:
  void OnDTLSHandlerWrite(TObject*, const SocketAddress&, const TqelBytes&, const TqelDTLSRoute&) override {}
};

struct Peer {
  const char* ip;
  std::uint16_t port;
};
// The first three reach the server, the others the client.
const std::array<Peer, 6> kPeers = {{{"127.0.0.1", 5000}, {"::1", 5001}, {"10.0.0.1", 0},
                                     {"127.0.0.1", 4433}, {"::1", 4433}, {"127.0.0.1", 9}}};

struct State {
  FuzzServer server;
  FuzzClient client;
};

// Built on the first input and reused. Its constructors request the certificate, so that static is
// finished earlier and destroyed later than this one.
State& Get() {
  static State state;
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  State& state = Get();
  // The first byte holds the switches, the rest is datagrams. The input 02 04 00 01 41 leaves the
  // server plain, turns DTLS on for the client and hands it the single byte 41 from peer 4.
  const bool serverDTLS = (data[0] & 1) != 0;
  const bool clientDTLS = (data[0] & 2) != 0;
  state.server.SetDTLS(serverDTLS);
  state.client.SetDTLS(clientDTLS);
  for (const fuzz::Datagram& datagram : fuzz::SplitInput(data + 1, size - 1, kPeers.size())) {
    const Peer& peer = kPeers[datagram.peer];
    // The 3 must match the split in kPeers. Of the client's peers, only index 3 is the host and
    // port it is set to.
    if (datagram.peer < 3)
      state.server.Feed(peer.ip, peer.port, datagram.bytes);
    else
      state.client.Feed(peer.ip, peer.port, datagram.bytes);
  }
  // Sessions do not outlive the input.
  if (serverDTLS) state.server.ClearDTLS();
  // Sessions left behind would make a result depend on earlier inputs, and a crash might not
  // repeat from its own input alone.
  if (clientDTLS) state.client.ClearDTLS();
  return 0;
}
