// Group (multicast) and broadcast traffic of the client and server components. Every case runs
// in a network namespace of its own (IsolatedNetwork), so nothing leaves the machine; where no
// namespace can be made the cases skip and say why.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "IsolatedNetwork.h"
#include "Multicast.h"
#include "Recorder.h"
#include "TestSupport.h"
#include "UdpClientEndpoint.h"
#include "qelP2P.h"

namespace qel {
namespace {

using test::Bytes;
using test::PumpUntil;
using test::Recorder;
using namespace std::chrono_literals;

constexpr std::uint16_t kGroupPort = 5430;
const std::string kGroupV4 = "239.1.2.3";
const std::string kGroupV6 = "ff15::1234";

// A server listening on the wildcard address of one IP version, sharing its port, answering
// every datagram with its tag and the payload.
struct Member {
  Member(const std::string& tag, TIdIPVersion version = Id_IPv4, std::uint16_t port = kGroupPort,
         int listeners = 1) {
    recorder.reply = [tag](TqelUDPSocket* socket, const TqelBytes& bytes) {
      socket->WriteData(Bytes(tag + ":" + std::string(bytes.begin(), bytes.end())));
    };
    recorder.Attach(server);
    server.SetListenersPerBinding(listeners);
    server.SetIPVersion(version);
    server.SetReuseSocket(true);
    server.AddBinding("", port, tag)->SetIPVersion(version);
  }
  void Start() {
    server.SetActive(true);
    ASSERT_TRUE(server.Active()) << recorder.AllErrors();
  }
  Recorder recorder;
  TqelUDPServer server;
};

std::vector<test::ReadRecord> ReadsOf(Recorder& recorder) {
  std::lock_guard lock(recorder.mutex);
  return recorder.reads;
}

// A client whose replies and errors are recorded.
struct Sender {
  explicit Sender(const std::string& host, TIdIPVersion version = Id_IPv4, std::uint16_t port = kGroupPort) {
    recorder.Attach(client);
    client.SetIPVersion(version);
    client.SetHost(host);
    client.SetPort(port);
  }
  bool WaitForReplies(const std::vector<std::string>& texts) {
    return PumpUntil([&] {
      const std::vector<std::string> reads = recorder.Reads();
      return std::all_of(texts.begin(), texts.end(), [&](const std::string& text) {
        return std::find(reads.begin(), reads.end(), text) != reads.end();
      });
    }, 20s);
  }
  Recorder recorder;
  TqelUDPCLient client;
};

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = test::EnterIsolatedNetwork(WithVeth());
    if (!reason.empty()) GTEST_SKIP() << reason;
  }
  virtual bool WithVeth() const { return false; }
};

class GroupV6Test : public GroupTest {
 protected:
  bool WithVeth() const override { return true; }
};

TEST_F(GroupTest, GroupAndBroadcastAddressesAreToldApart) {
  struct Case {
    const char* host;
    bool group;
    bool broadcast;
  };
  const Case cases[] = {
      {"224.0.0.1", true, false},         {"239.255.255.255", true, false},
      {"223.255.255.255", false, false},  {"240.0.0.1", false, false},
      {"255.255.255.255", false, true},   {"127.255.255.255", false, true},
      {"127.0.0.1", false, false},        {"127.0.0.3", false, false},
      {"ff02::1", true, false},           {"[ff15::1234]", true, false},
      {"ff02::1%lo", true, false},        {"fe80::1", false, false},
      {"localhost", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsGroupAddress(std::string(c.host)), c.group);
    const std::string bare = std::string(c.host).substr(c.host[0] == '[' ? 1 : 0);
    if (bare.find('%') != std::string::npos || bare == "localhost") continue;
    const SocketAddress address =
        ResolveAddress(bare.substr(0, bare.find(']')), 9, bare.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
    EXPECT_EQ(IsGroupAddress(address), c.group);
    EXPECT_EQ(IsBroadcastAddress(address), c.broadcast);
  }
}

// The first member listens with four sockets on the port: the group's datagram reaches one.
TEST_F(GroupTest, TwoMembersOnOneGroupBothReceiveAndBothRepliesReachTheClient) {
  Member first("first", Id_IPv4, kGroupPort, 4), second("second");
  first.server.JoinGroup(kGroupV4);               // the system's choice: the route to the group
  second.server.JoinGroup(kGroupV4, "127.0.0.1");  // the interface by one of its addresses
  first.Start();
  second.Start();
  Sender sender(kGroupV4);
  sender.client.WriteData("hello");
  ASSERT_TRUE(sender.WaitForReplies({"first:hello", "second:hello"})) << sender.recorder.AllErrors();
  sender.client.WriteData("again");  // a copy of the first on another socket would come before
  ASSERT_TRUE(sender.WaitForReplies({"first:again", "second:again"})) << sender.recorder.AllErrors();
  EXPECT_EQ(first.recorder.Reads(), (std::vector<std::string>{"hello", "again"}));
  EXPECT_EQ(second.recorder.Reads(), (std::vector<std::string>{"hello", "again"}));
  // Each reply by unicast from the member's own binding, to the client's address.
  for (const test::ReadRecord& reply : ReadsOf(sender.recorder)) {
    EXPECT_EQ(reply.ip, "127.0.0.1");
    EXPECT_EQ(reply.port, kGroupPort);
  }
}

TEST_F(GroupTest, LeaveStopsDeliveryAndStopAndStartKeepsMembership) {
  Member member("member");
  member.server.JoinGroup(kGroupV4, "lo");
  member.Start();
  Sender sender(kGroupV4);

  // Kept across a stop and a start.
  member.server.SetActive(false);
  member.server.SetActive(true);
  ASSERT_TRUE(member.server.Active());
  EXPECT_EQ(member.server.Groups(), (std::vector<GroupMembership>{{kGroupV4, "lo"}}));
  sender.client.WriteData("joined");
  ASSERT_TRUE(sender.WaitForReplies({"member:joined"})) << sender.recorder.AllErrors();

  EXPECT_FALSE(member.server.LeaveGroup(kGroupV4));  // not a member on "the system's choice"
  EXPECT_TRUE(member.server.LeaveGroup(kGroupV4, "lo"));
  EXPECT_TRUE(member.server.Groups().empty());
  // The group datagram is queued before the unicast one, if at all, and answered first: once the
  // unicast reply is in, the group datagram did not arrive.
  sender.client.WriteData("left");
  sender.client.WriteData("127.0.0.1", kGroupPort, "direct");
  ASSERT_TRUE(sender.WaitForReplies({"member:direct"})) << sender.recorder.AllErrors();
  EXPECT_EQ(member.recorder.Reads(), (std::vector<std::string>{"joined", "direct"}));

  // A membership left while stopped is not joined again by the next start.
  member.server.JoinGroup(kGroupV4, "lo");
  member.server.SetActive(false);
  member.server.LeaveGroup(kGroupV4, "lo");
  member.server.SetActive(true);
  sender.client.WriteData("stopped");
  sender.client.WriteData("127.0.0.1", kGroupPort, "again");
  ASSERT_TRUE(sender.WaitForReplies({"member:again"})) << sender.recorder.AllErrors();
  EXPECT_EQ(member.recorder.Reads(), (std::vector<std::string>{"joined", "direct", "again"}));
}

TEST_F(GroupTest, WithoutAWildcardBindingTheJoinAndTheStartSaySo) {
  // Joined while inactive: the start fails.
  Recorder recorder;  // outlives the server, whose destruction reports its shutdown
  TqelUDPServer server;
  recorder.Attach(server);
  server.SetHost("127.0.0.1");
  server.SetPort(0);
  server.JoinGroup(kGroupV4);
  server.SetActive(true);
  EXPECT_FALSE(server.Active());
  EXPECT_TRUE(recorder.HasError("wildcard address")) << recorder.AllErrors();
  // Joined while active: the join fails and is not kept.
  ASSERT_TRUE(server.LeaveGroup(kGroupV4));
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  try {
    server.JoinGroup(kGroupV4);
    ADD_FAILURE() << "joined without a wildcard binding";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("no IPv4 binding listens on 0.0.0.0"), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(server.Groups().empty());
  // Neither a group address nor an interface that is there: refused with what was wrong.
  EXPECT_THROW(server.JoinGroup("10.1.2.3"), Exception);
  Member member("m", Id_IPv4, kGroupPort + 1);
  member.Start();
  try {
    member.server.JoinGroup(kGroupV4, "no-such-if");
    ADD_FAILURE() << "joined on a missing interface";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("no-such-if"), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(member.server.Groups().empty());
}

// Over `lo` every datagram comes back whatever the option says, so the member listens on v0: it
// gets the host's own copy of what leaves by v0, or nothing (the copy on the wire reaches v1).
TEST_F(GroupV6Test, LoopbackOffKeepsTheGroupFromThisHostsMembers) {
  Member member("member", Id_IPv6);
  member.server.JoinGroup(kGroupV6, "v0");
  member.Start();
  Sender sender(kGroupV6, Id_IPv6);
  sender.client.SetMulticastInterface("v0");
  EXPECT_TRUE(sender.client.MulticastLoopback());
  sender.client.SetMulticastLoopback(false);
  sender.client.WriteData("unlooped");
  // Changed on the open socket at once; the first datagram, had it been looped, is answered first.
  sender.client.SetMulticastLoopback(true);
  sender.client.WriteData("looped");
  ASSERT_TRUE(sender.WaitForReplies({"member:looped"})) << sender.recorder.AllErrors();
  EXPECT_EQ(member.recorder.Reads(), std::vector<std::string>{"looped"});
}

int IntOption(int handle, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(handle, level, name, &value, &length), 0);
  return value;
}

// The sending options on the socket, for both versions: set before the socket exists, and changed
// on the open socket.
TEST_F(GroupV6Test, HopLimitLoopbackAndInterfaceReachTheSocket) {
  struct Case {
    TIdIPVersion version;
    int hopsOption;
    int loopOption;
    int level;
  };
  for (const Case& c : {Case{Id_IPv4, IP_MULTICAST_TTL, IP_MULTICAST_LOOP, IPPROTO_IP},
                        Case{Id_IPv6, IPV6_MULTICAST_HOPS, IPV6_MULTICAST_LOOP, IPPROTO_IPV6}}) {
    SCOPED_TRACE(c.version == Id_IPv6 ? "IPv6" : "IPv4");
    UdpClientEndpoint defaults;
    defaults.SetIPVersion(c.version);
    EXPECT_EQ(IntOption(defaults.Binding(), c.level, c.hopsOption), 1);
    EXPECT_EQ(IntOption(defaults.Binding(), c.level, c.loopOption), 1);
    EXPECT_EQ(IntOption(defaults.Binding(), SOL_SOCKET, SO_BROADCAST), 0);

    UdpClientEndpoint endpoint;
    endpoint.SetIPVersion(c.version);
    endpoint.SetMulticastHops(5);
    endpoint.SetMulticastLoopback(false);
    endpoint.SetBroadcast(true);
    endpoint.SetMulticastInterface("v0");
    const int handle = endpoint.Binding();
    EXPECT_EQ(IntOption(handle, c.level, c.hopsOption), 5);
    EXPECT_EQ(IntOption(handle, c.level, c.loopOption), 0);
    EXPECT_EQ(IntOption(handle, SOL_SOCKET, SO_BROADCAST), 1);
    if (c.version == Id_IPv6) {
      EXPECT_EQ(IntOption(handle, c.level, IPV6_MULTICAST_IF), static_cast<int>(if_nametoindex("v0")));
    }
    endpoint.SetMulticastHops(9);
    endpoint.SetMulticastLoopback(true);
    endpoint.SetBroadcast(false);
    endpoint.SetMulticastInterface("lo");
    EXPECT_EQ(IntOption(handle, c.level, c.hopsOption), 9);
    EXPECT_EQ(IntOption(handle, c.level, c.loopOption), 1);
    EXPECT_EQ(IntOption(handle, SOL_SOCKET, SO_BROADCAST), 0);
    if (c.version == Id_IPv6) {
      EXPECT_EQ(IntOption(handle, c.level, IPV6_MULTICAST_IF), static_cast<int>(if_nametoindex("lo")));
    }
    // Refused values change nothing.
    EXPECT_THROW(endpoint.SetMulticastHops(256), Exception);
    EXPECT_THROW(endpoint.SetMulticastInterface("no-such-if"), Exception);
    EXPECT_EQ(endpoint.MulticastHops(), 9);
    EXPECT_EQ(endpoint.MulticastInterface(), "lo");
  }
}

TEST_F(GroupV6Test, AnIPv6GroupOnTheVethDeliversAndTheReplyComesBack) {
  Member member("member", Id_IPv6);
  member.server.JoinGroup(kGroupV6, "v0");
  member.Start();
  Sender sender(kGroupV6, Id_IPv6);
  sender.client.SetMulticastInterface("v0");
  sender.client.WriteData("six");
  ASSERT_TRUE(sender.WaitForReplies({"member:six"})) << sender.recorder.AllErrors();
  // The member heard v0's link-local address and answered it there (scope kept).
  const std::vector<test::ReadRecord> heard = ReadsOf(member.recorder);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].ip.rfind("fe80:", 0), 0u) << heard[0].ip;
  EXPECT_EQ(ReadsOf(sender.recorder).at(0).port, kGroupPort);
}

TEST_F(GroupTest, BroadcastNeedsTheOptionOnBothComponents) {
  const std::string broadcast = "127.255.255.255";
  // On the wildcard address it hears broadcasts without the option; the system hands each to
  // all four of its sockets, and one listener takes it.
  Member member("member", Id_IPv4, kGroupPort, 4);
  member.Start();

  Sender sender(broadcast);
  EXPECT_FALSE(sender.client.Broadcast());
  sender.client.WriteData("off");
  ASSERT_TRUE(PumpUntil([&] { return sender.recorder.ErrorCount() > 0; }, 20s));
  EXPECT_TRUE(sender.recorder.HasError("127.255.255.255 is a broadcast address")) << sender.recorder.AllErrors();
  EXPECT_TRUE(sender.recorder.HasError("Broadcast option")) << sender.recorder.AllErrors();
  sender.client.SetBroadcast(true);
  sender.client.WriteData("on");
  ASSERT_TRUE(sender.WaitForReplies({"member:on"})) << sender.recorder.AllErrors();
  EXPECT_EQ(member.recorder.Reads(), std::vector<std::string>{"on"});

  // The server's writes raise to the caller. It answers nothing: the member's reply ends there.
  TqelUDPServer writer;
  writer.SetHost("127.0.0.1");
  writer.SetPort(0);
  writer.SetActive(true);
  ASSERT_TRUE(writer.Active());
  try {
    writer.WriteData(broadcast, kGroupPort, "off");
    ADD_FAILURE() << "sent to a broadcast address without the option";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("needs the Broadcast option"), std::string::npos) << e.Message();
  }
  writer.SetBroadcast(true);
  writer.WriteData(broadcast, kGroupPort, "server");
  ASSERT_TRUE(PumpUntil([&] { return member.recorder.ReadCount() == 2; }, 20s));
  EXPECT_EQ(member.recorder.Reads(), (std::vector<std::string>{"on", "server"}));
}

TEST_F(GroupTest, DTLSWithAGroupOrBroadcastHostIsRefusedAtOnce) {
  for (const std::string& host : {kGroupV4, std::string("127.255.255.255")}) {
    SCOPED_TRACE(host);
    Sender sender(host);
    sender.client.SetDTLS(true);
    TqelUDPDTLSClient_Options options = sender.client.DTLSOptions();
    options.ConnectTimeout = 120000;  // a handshake attempt would outlast the test's time-out
    sender.client.SetDTLSOptions(options);
    try {
      sender.client.WriteData("secret");
      ADD_FAILURE() << "DTLS write to " << host << " was not refused";
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find("DTLS needs one peer: " + host), std::string::npos) << e.Message();
    }
  }
  TqelUDPServer server;
  server.SetDTLS(true);
  EXPECT_THROW(server.JoinGroup(kGroupV4), Exception);
  // DTLS turned on after the join: the start is refused.
  Recorder recorder;
  TqelUDPServer joined;
  recorder.Attach(joined);
  joined.JoinGroup(kGroupV4);
  joined.SetDTLS(true);
  joined.SetActive(true);
  EXPECT_FALSE(joined.Active());
  EXPECT_TRUE(recorder.HasError("DTLS needs one peer")) << recorder.AllErrors();
}

}  // namespace
}  // namespace qel
