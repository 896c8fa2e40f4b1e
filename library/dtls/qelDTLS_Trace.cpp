/*
 * Keeps the process-wide DTLS diagnostics settings, a key log path and a handshake tracer, in one
 * object behind a mutex, and turns handshake type numbers into names. The getters hand out a copy
 * of the path or a shared pointer to the tracer, so a caller holds no reference into the guarded
 * state.
 */
#include "qelDTLS_Trace.h"

#include <atomic>
#include <mutex>

namespace qel {

namespace {

struct Diagnostics {
  std::mutex mutex;  // guards both
  std::string keyLogFile;
  std::shared_ptr<const TqelDTLSHandshakeTracer> tracer;
  // Whether tracer is set: asked for every handshake message of every listener, which would
  // otherwise all meet on the mutex.
  std::atomic<bool> tracing{false};
};

// A function-local static is built on the first call, thread-safely, so code running during static
// initialization can use it too.
Diagnostics& Settings() {
  static Diagnostics settings;
  return settings;
}

}  // namespace

std::string HandshakeMessageName(int type) {
  switch (type) {
    case 0: return "HelloRequest";
    case 1: return "ClientHello";
    case 2: return "ServerHello";
    case 3: return "HelloVerifyRequest";
    case 4: return "NewSessionTicket";
    case 11: return "Certificate";
    case 12: return "ServerKeyExchange";
    case 13: return "CertificateRequest";
    case 14: return "ServerHelloDone";
    case 15: return "CertificateVerify";
    case 16: return "ClientKeyExchange";
    case 20: return "Finished";
    default: return "Unknown(" + std::to_string(type) + ")";
  }
}

void SetDTLSKeyLogFile(const std::string& path) {
  std::lock_guard lock(Settings().mutex);
  Settings().keyLogFile = path;
}

std::string DTLSKeyLogFile() {
  std::lock_guard lock(Settings().mutex);
  return Settings().keyLogFile;
}

void SetDTLSHandshakeTracer(TqelDTLSHandshakeTracer tracer) {
  // An empty function becomes a null pointer, which also clears the tracing flag below.
  auto shared = tracer ? std::make_shared<const TqelDTLSHandshakeTracer>(std::move(tracer)) : nullptr;
  std::lock_guard lock(Settings().mutex);
  Settings().tracing = shared != nullptr;
  Settings().tracer = std::move(shared);
}

std::shared_ptr<const TqelDTLSHandshakeTracer> DTLSHandshakeTracer() {
  // A stale true only costs the lock, since the pointer read under it decides.
  if (!Settings().tracing.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(Settings().mutex);
  return Settings().tracer;
}

}  // namespace qel
