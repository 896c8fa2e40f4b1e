// qel_hostile [alert|close|both [DATAGRAMS [SIZE]]]: a peer that ends its own DTLS session (a
// fatal alert after returning its cookie, or close_notify after a finished handshake) and then
// floods the server from the same address and port; prints the server process's memory.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DTLSTestSupport.h"
#include "StressRuns.h"

namespace {

// Plays one ending against a server through RunHostilePeer, prints the figures and returns whether
// the run passed.
bool Run(qel::test::HostileEnding ending, std::size_t datagrams, std::size_t size) {
  qel::test::HostileSettings settings;
  settings.ending = ending;
  settings.datagrams = datagrams;
  settings.size = size;
  settings.certificate = qel::test::CertificateFolder::Get().server;
  const qel::test::HostileResult r = qel::test::RunHostilePeer(settings);
  // Chooses only the wording of the heading; the peer's behaviour comes from settings.ending.
  const bool alert = ending == qel::test::HostileEnding::alertAfterCookie;
  std::printf("%s, then %zu datagrams of %zu bytes\n",
              alert ? "fatal alert after the cookie" : "close_notify after the handshake", datagrams, size);
  std::printf("ended: %s; sent %zu; real client after every batch: %s\n", r.ended ? "yes" : "no", r.sent,
              r.probeServed ? "served" : ("NOT served: " + r.error).c_str());
  std::printf("sessions: after the ending %zu, after the flood %zu\n", r.sessionsAfterEnding, r.sessionsAfter);
  for (const auto& [sent, bytes] : r.residentDuring)
    std::printf("  after %zu datagrams: %.1f MiB\n", sent, bytes / 1048576.0);
  // Both sizes become doubles before the subtraction, so a shrinking process gives a negative
  // difference instead of an unsigned wraparound. A growth of 1048576 bytes prints as +1024 KiB.
  std::printf("resident memory: before the flood %.1f MiB, after %.1f MiB (+%.0f KiB)\n",
              r.residentBefore / 1048576.0, r.residentAfter / 1048576.0,
              (static_cast<double>(r.residentAfter) - static_cast<double>(r.residentBefore)) / 1024.0);
  // Memory and session counts are printed but not judged. A run passes when the session ended, the
  // real client was served and the whole flood went out.
  return r.ended && r.probeServed && r.sent == datagrams;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "both";
  const std::size_t datagrams = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;
  const std::size_t size = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1000;
  // Rejected before anything runs, with exit code 2, so a wrong mode can be told from a failed
  // run, which exits with 1.
  if (mode != "alert" && mode != "close" && mode != "both") {
    std::fprintf(stderr, "usage: qel_hostile [alert|close|both [DATAGRAMS [SIZE]]]\n");
    return 2;
  }
  bool ok = true;
  if (mode != "close") ok = Run(qel::test::HostileEnding::alertAfterCookie, datagrams, size) && ok;
  if (mode == "both") std::printf("\n");
  // Run stands to the left of &&, so in "both" mode this ending is still played after the first
  // one failed; with the operands swapped, a false ok would skip it.
  if (mode != "alert") ok = Run(qel::test::HostileEnding::closeAfterHandshake, datagrams, size) && ok;
  return ok ? 0 : 1;
}
