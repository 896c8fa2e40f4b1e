// qel_flood [SOURCES [MAX_PENDING_HANDSHAKES [cookies]]]: ClientHellos from that many distinct
// loopback source ports to a DTLS echo server (with "cookies", each source also returns its
// cookie), a real client served halfway; prints memory and sessions.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "DTLSTestSupport.h"
#include "StressRuns.h"

int main(int argc, char** argv) {
  qel::test::FloodSettings settings;
  if (argc > 1) settings.sources = std::strtoul(argv[1], nullptr, 10);
  if (argc > 2) settings.maxPendingHandshakes = static_cast<std::int32_t>(std::strtol(argv[2], nullptr, 10));
  settings.returnCookies = argc > 3 && std::strcmp(argv[3], "cookies") == 0;
  settings.certificate = qel::test::CertificateFolder::Get().server;
  const qel::test::FloodResult r = qel::test::RunHandshakeFlood(settings);
  std::printf("sources %zu, limit %d%s\n", settings.sources, settings.maxPendingHandshakes,
              settings.returnCookies ? ", cookies returned" : "");
  std::printf("sent %zu, answered %zu, continued after the cookie %zu\n", r.sent, r.answered, r.continued);
  std::printf("pending handshakes: highest %zu, after %zu; sessions after %zu\n", r.maxPending,
              r.pendingAfter, r.sessionsAfter);
  std::printf("client during the flood: %s\n",
              r.legitimateServed ? "served" : ("NOT served: " + r.legitimateError).c_str());
  for (const auto& [sent, bytes] : r.residentDuring)
    std::printf("  after %zu sources: %.1f MiB\n", sent, bytes / 1048576.0);
  std::printf("resident memory: before %.1f MiB, after %.1f MiB\n", r.residentBefore / 1048576.0,
              r.residentAfter / 1048576.0);
  const bool allContinued = !settings.returnCookies || r.continued == r.sent;
  return r.legitimateServed && r.answered == r.sent && allContinued ? 0 : 1;
}
