// qel_flood [SOURCES [MAX_PENDING_HANDSHAKES]]: ClientHellos from that many distinct loopback
// source ports to a DTLS echo server, a real client served halfway; prints memory and sessions.
#include <cstdio>
#include <cstdlib>

#include "DTLSTestSupport.h"
#include "StressRuns.h"

int main(int argc, char** argv) {
  qel::test::FloodSettings settings;
  if (argc > 1) settings.sources = std::strtoul(argv[1], nullptr, 10);
  if (argc > 2) settings.maxPendingHandshakes = static_cast<std::int32_t>(std::strtol(argv[2], nullptr, 10));
  settings.certificate = qel::test::CertificateFolder::Get().server;
  const qel::test::FloodResult r = qel::test::RunHandshakeFlood(settings);
  std::printf("sources %zu, limit %d\n", settings.sources, settings.maxPendingHandshakes);
  std::printf("sent %zu, answered %zu\n", r.sent, r.answered);
  std::printf("pending handshakes: highest %zu, after %zu; sessions after %zu\n", r.maxPending,
              r.pendingAfter, r.sessionsAfter);
  std::printf("client during the flood: %s\n",
              r.legitimateServed ? "served" : ("NOT served: " + r.legitimateError).c_str());
  for (const auto& [sent, bytes] : r.residentDuring)
    std::printf("  after %zu sources: %.1f MiB\n", sent, bytes / 1048576.0);
  std::printf("resident memory: before %.1f MiB, after %.1f MiB\n", r.residentBefore / 1048576.0,
              r.residentAfter / 1048576.0);
  return r.legitimateServed && r.answered == r.sent ? 0 : 1;
}
