// A headless echo server on 127.0.0.1: every datagram goes back to its sender.
//   echo_server PORT [PEM [COUNT]]
// PORT 0 takes a free port. PEM (certificate and key in one file) turns DTLS on; "" leaves it
// off. Prints "qel VERSION port N" once listening; stops on SIGINT or SIGTERM, or after COUNT
// echoes.
#include <qel/qelP2P.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [PEM [COUNT]]\n", argv[0]);
    return 2;
  }
  const std::string pem = argc > 2 ? argv[2] : "";
  const long count = argc > 3 ? std::atol(argv[3]) : 0;
  // Blocked before the server starts its threads, so only the sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::atomic<long> echoed{0};  // declared first: the server's threads use it until it is gone
  qel::TqelUDPServer server;
  server.SetHost("127.0.0.1");
  server.SetPort(std::atoi(argv[1]));
  if (!pem.empty()) {
    qel::TqelUDPDTLS_Options options;
    options.CertFile = options.KeyFile = pem;
    server.SetDTLSOptions(options);
    server.SetDTLS(true);
  }
  // neNoSync: the handler runs at once on the listener thread that received the datagram.
  server.SetNotifyEvents(qel::neNoSync);
  server.OnUDPRead = [&](qel::TObject*, qel::TqelUDPSocket* socket, const qel::TqelBytes& bytes) {
    socket->WriteData(bytes);
    if (++echoed == count) kill(getpid(), SIGUSR1);
  };
  server.OnUDPException = [](qel::TObject*, qel::TqelUDPSocket*, const qel::Exception& e) {
    std::fprintf(stderr, "echo_server: %s\n", e.what());
  };
  server.SetActive(true);
  if (!server.Active()) return 1;
  std::printf("qel %s port %d\n", server.Version().c_str(), server.Bindings().Items(0)->Port());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  server.SetActive(false);
  return 0;
}
