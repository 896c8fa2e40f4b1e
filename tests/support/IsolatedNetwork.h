// A network of the test's own, for group and broadcast traffic that must never leave the machine.
#pragma once

#include <string>

namespace qel::test {

// Moves the calling thread (the test's main thread, before it makes sockets or threads, which then
// inherit it) into a new network namespace: `lo` up with multicast on and a route for
// 224.0.0.0/4, so IPv4 groups deliver over it; with `withVeth` also a veth pair v0/v1, both up
// with their IPv6 link-local addresses ready (Linux does not loop IPv6 groups over `lo`).
// Returns "" when done, otherwise why it could not be (no privilege, no `ip`): the test skips.
std::string EnterIsolatedNetwork(bool withVeth);

// Moves the process (single-threaded still: call it first in the test) into a mount namespace of
// its own in which /etc/hosts holds `lines` (plus "127.0.0.1 localhost") and is the only source
// of host names, so names resolve as the test says, for this process and the programs it starts. Returns "" when done, otherwise
// why it could not be (no privilege, threads already running): the test skips.
std::string UseHostsFile(const std::string& lines);

}  // namespace qel::test
