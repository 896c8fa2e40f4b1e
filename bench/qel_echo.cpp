// Echo servers built on the server component, for bench/run:
//   qel_echo nosync            handler on the listener thread (the server program's path)
//   qel_echo async             handler on the main thread, which runs the queue in its own loop
//   qel_echo dtls PEM          as nosync, with DTLS (certificate and key in one PEM file)
//   ... --listeners=N          with N listener threads on the port (SO_REUSEPORT), last argument
// Listens on 127.0.0.1, port 0, and prints the bound port; runs until killed.
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "MainThreadQueue.h"
#include "qelP2P.h"

namespace {

std::mutex wakeMutex;
std::condition_variable wakeSignal;
bool woken = false;
volatile std::sig_atomic_t stopRequested = 0;

}  // namespace

int main(int argc, char** argv) {
  int listeners = 1;
  if (argc > 2 && std::strncmp(argv[argc - 1], "--listeners=", 12) == 0) {
    listeners = std::atoi(argv[argc - 1] + 12);
    --argc;
  }
  const std::string mode = argc > 1 ? argv[1] : "nosync";
  std::signal(SIGTERM, [](int) { stopRequested = 1; });
  std::signal(SIGINT, [](int) { stopRequested = 1; });

  qel::TqelUDPServer server;
  server.SetHost("127.0.0.1");
  server.SetPort(0);
  server.SetListenersPerBinding(listeners);
  qel::TqelUDPLogFile logFile = server.LogFile();
  logFile.Enabled = false;
  server.SetLogFile(logFile);
  server.SetNotifyEvents(mode == "async" ? qel::neAsynchronous : qel::neNoSync);
  if (mode == "dtls") {
    if (argc < 3) {
      std::fprintf(stderr, "usage: qel_echo dtls PEM\n");
      return 2;
    }
    qel::TqelUDPDTLS_Options options = server.DTLSOptions();
    options.CertFile = argv[2];
    options.KeyFile = argv[2];
    server.SetDTLSOptions(options);
    server.SetDTLS(true);
  } else if (mode != "nosync" && mode != "async") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  server.OnUDPRead = [](qel::TObject*, qel::TqelUDPSocket* socket, const qel::TqelBytes& bytes) {
    if (socket) socket->WriteData(bytes);
  };
  server.OnUDPException = [](qel::TObject*, qel::TqelUDPSocket*, const qel::Exception& e) {
    std::fprintf(stderr, "qel_echo: %s\n", e.Message().c_str());
  };
  qel::MainThread::SetWakeHook([] {
    {
      std::lock_guard lock(wakeMutex);
      woken = true;
    }
    wakeSignal.notify_one();
  });
  server.SetActive(true);
  if (!server.Active()) return 1;
  std::printf("%u\n", server.Bindings().Items(0)->Port());
  std::fflush(stdout);

  // The main loop: run queued calls whenever the queue wakes it (the window's event loop's job).
  while (!stopRequested) {
    {
      std::unique_lock lock(wakeMutex);
      wakeSignal.wait_for(lock, std::chrono::milliseconds(200), [] { return woken; });
      woken = false;
    }
    qel::MainThread::CheckSynchronize();
  }
  server.SetActive(false);
  return 0;
}
