// Handlers on the main thread: the client delivers replies neAsynchronous (its default) or
// neSynchronous, which queue them for the main thread; without an event loop, main runs that
// queue itself. Sends COUNT messages to an echo server on 127.0.0.1, one echo at a time.
//   main_thread PORT async|sync [COUNT]
#include <qel/qelP2P.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

std::mutex mutex;
std::condition_variable woken;
bool queued = false;  // a call for the main thread is waiting

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT async|sync [COUNT]\n", argv[0]);
    return 2;
  }
  const int count = argc > 3 ? std::atoi(argv[3]) : 3;
  // The library calls this, from any thread, when it queues a call for the main thread.
  qel::MainThread::SetWakeHook([] {
    std::lock_guard lock(mutex);
    queued = true;
    woken.notify_one();
  });
  int echoed = 0;  // main thread only: the handler runs there
  qel::TqelUDPCLient client;
  client.SetHost("127.0.0.1");
  client.SetPort(std::atoi(argv[1]));
  client.SetNotifyEvents(std::string(argv[2]) == "sync" ? qel::neSynchronous : qel::neAsynchronous);
  client.OnUDPRead = [&](qel::TObject*, qel::TqelUDPSocket*, const qel::TqelBytes& bytes) {
    const bool onMain = qel::MainThread::IsMainThread();
    const std::string text(bytes.begin(), bytes.end());
    std::printf("%s: %s\n", onMain ? "main thread" : "OTHER THREAD", text.c_str());
    if (onMain) ++echoed;
  };
  for (int i = 0; i < count; ++i) {
    client.WriteData("message " + std::to_string(i));
    // The pump: run the queued calls as they come, until this echo was handled or 5 s passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (echoed <= i) {
      std::unique_lock lock(mutex);
      if (!woken.wait_until(lock, deadline, [] { return queued; })) break;
      queued = false;
      lock.unlock();
      qel::MainThread::CheckSynchronize();
    }
  }
  std::printf("%d of %d echoed\n", echoed, count);
  return echoed == count ? 0 : 1;
}
