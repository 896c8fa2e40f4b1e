// Address text and resolution: the literal fast paths must give what the resolver gives.
#include "SocketAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "Exception.h"

namespace qel {
namespace {

// The resolver's own answer for a numeric host, for comparison.
SocketAddress ResolverAnswer(const std::string& host, std::uint16_t port, int family) {
  // Zeroed because getaddrinfo requires the fields not set here to be 0 or null.
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  // Both flags forbid lookups, so the comparison never depends on DNS or a services file.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* result = nullptr;
  EXPECT_EQ(getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result), 0) << host;
  // EXPECT_EQ records a failure but does not return, so a failed call gets here with result still
  // null and must not be dereferenced.
  if (result == nullptr) return {};
  SocketAddress address(result->ai_addr, result->ai_addrlen);
  freeaddrinfo(result);
  return address;
}

TEST(SocketAddress, IPv4TextMatchesInetNtop) {
  for (const char* text : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "10.0.100.9", "1.20.3.45", "192.168.10.200"}) {
    SCOPED_TRACE(text);
    sockaddr_in raw{};
    raw.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, text, &raw.sin_addr), 1);
    const SocketAddress address(reinterpret_cast<sockaddr*>(&raw), sizeof raw);
    char expected[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &raw.sin_addr, expected, sizeof expected);
    EXPECT_EQ(address.IP(), expected);
  }
}

TEST(ResolveAddress, LiteralsGiveTheResolversAddress) {
  struct Case {
    const char* host;
    TIdIPVersion version;
    int family;
    const char* text;  // IP() of the result
  };
  const Case cases[] = {
      {"127.0.0.1", Id_IPv4, AF_INET, "127.0.0.1"},
      {"127.1", Id_IPv4, AF_INET, "127.0.0.1"},  // a short form only the resolver takes
      {"::1", Id_IPv6, AF_INET6, "::1"},
      {"fe80::1%1", Id_IPv6, AF_INET6, "fe80::1"},  // a scope id, only the resolver's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const SocketAddress got = ResolveAddress(c.host, 5430, c.version);
    const SocketAddress expected = ResolverAnswer(c.host, 5430, c.family);
    // Must hold before memcmp, which reads got.Length() bytes from both addresses.
    ASSERT_EQ(got.Length(), expected.Length());
    EXPECT_EQ(std::memcmp(got.Get(), expected.Get(), got.Length()), 0);
    // Checked against fixed text as well, so two equally wrong answers cannot pass by agreeing.
    EXPECT_EQ(got.IP(), c.text);
    EXPECT_EQ(got.Port(), 5430);
  }
}

// The version asked for does not convert or reject a literal: ::1 stays IPv6 when IPv4 is
// requested, for resolving and binding alike.
TEST(ResolveAddress, ALiteralKeepsItsOwnVersionWhateverIsAskedFor) {
  EXPECT_EQ(ResolveAddress("::1", 1, Id_IPv4).IPVersion(), Id_IPv6);
  EXPECT_EQ(ResolveAddress("127.0.0.1", 1, Id_IPv6).IPVersion(), Id_IPv4);
  EXPECT_EQ(BindAddress("::1", 1, Id_IPv4).IPVersion(), Id_IPv6);
}

}  // namespace
}  // namespace qel
