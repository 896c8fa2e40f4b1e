#include "PathNetwork.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "DTLSTestSupport.h"

namespace qel::test {

namespace {

// Standard output of a command, or "" when it failed.
std::string Output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "";
  std::string text;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) text += buffer;
  return text;
}

// Drops fragments before anything else sees them (reassembly included), counting them.
const char* const kDropFragments = R"(table inet path {
  counter fragments4 {}
  counter fragments6 {}
  chain in {
    type filter hook prerouting priority -400;
    ip frag-off & 0x3fff != 0 counter name fragments4 drop
    exthdr frag exists counter name fragments6 drop
  }
})";

std::uint64_t Packets(const std::string& listing) {
  const auto at = listing.find("packets ");
  return at == std::string::npos ? 0 : std::stoull(listing.substr(at + 8));
}

}  // namespace

bool FragmentDroppingPath::MakeNamespaces(bool withRouter) {
  static int count = 0;
  const std::string stem = "qelpath-" + std::to_string(getpid()) + "-" + std::to_string(++count);
  nameA_ = stem + "-a";
  nameB_ = stem + "-b";
  if (withRouter) nameR_ = stem + "-r";
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (geteuid() != 0 || home_ < 0) {
    error_ = "network namespaces need root; the real-path tests run only as root";
    return false;
  }
  if (!RunCommand("ip netns add " + nameA_ + " && ip netns add " + nameB_ +
                  (withRouter ? " && ip netns add " + nameR_ : std::string()))) {
    error_ = "`ip netns add` failed (iproute2 missing?)";
    return false;
  }
  made_ = true;
  if (!Ip(A, "link set lo up") || !Ip(B, "link set lo up")) {
    error_ = "the namespaces' lo could not be set up with `ip`";
    return false;
  }
  return true;
}

bool FragmentDroppingPath::DropFragments() {
  for (Side side : {A, B}) {
    if (!RunCommand(Exec(side) + "nft -f - <<'EOF'\n" + kDropFragments + "\nEOF")) {
      error_ = "nftables could not drop fragments (nft missing?)";
      return false;
    }
  }
  return true;
}

FragmentDroppingPath::FragmentDroppingPath(int linkMtu, int ipv6RouteMtu) {
  if (!MakeNamespaces(false)) return;
  const std::string mtu = std::to_string(linkMtu);
  // The pair is made inside A, so its names never meet another test's in the root namespace.
  const bool linked =
      Ip(A, "link add vA mtu " + mtu + " type veth peer name vB netns " + nameB_ + " mtu " + mtu) &&
      Ip(A, "addr add 10.77.0.1/24 dev vA") && Ip(B, "addr add 10.77.0.2/24 dev vB") &&
      Ip(A, "addr add fd77::1/64 dev vA nodad") && Ip(B, "addr add fd77::2/64 dev vB nodad") &&
      Ip(A, "link set vA up") && Ip(B, "link set vB up");
  if (!linked) {
    error_ = "the veth pair could not be set up with `ip`";
    return;
  }
  if (ipv6RouteMtu > 0) {
    const std::string route = "-6 route replace fd77::/64 dev ";
    if (!Ip(A, route + "vA mtu " + std::to_string(ipv6RouteMtu)) ||
        !Ip(B, route + "vB mtu " + std::to_string(ipv6RouteMtu))) {
      error_ = "the IPv6 route's MTU could not be set";
      return;
    }
  }
  DropFragments();
}

FragmentDroppingPath::FragmentDroppingPath(Routed routed) {
  if (!MakeNamespaces(true)) return;
  const std::string mtu = std::to_string(routed.routerLinkMtu);
  const std::string router = "ip -n " + nameR_ + " ";
  const bool linked =
      Ip(A, "link add vA type veth peer name rA netns " + nameR_) &&
      Ip(B, "link add vB mtu " + mtu + " type veth peer name rB netns " + nameR_ + " mtu " + mtu) &&
      Ip(A, "addr add 10.77.0.1/24 dev vA") && Ip(B, "addr add 10.77.1.2/24 dev vB") &&
      RunCommand(router + "addr add 10.77.0.254/24 dev rA && " + router + "addr add 10.77.1.254/24 dev rB && " +
                 router + "link set rA up && " + router + "link set rB up && " + router + "link set lo up") &&
      Ip(A, "link set vA up") && Ip(B, "link set vB up") && Ip(A, "route add default via 10.77.0.254") &&
      Ip(B, "route add default via 10.77.1.254") &&
      RunCommand("ip netns exec " + nameR_ + " sysctl -qw net.ipv4.ip_forward=1");
  if (!linked) {
    error_ = "the routed path could not be set up with `ip`";
    return;
  }
  DropFragments();
}

FragmentDroppingPath::~FragmentDroppingPath() {
  Home();
  if (home_ >= 0) close(home_);
  if (made_)
    RunCommand("ip netns del " + nameA_ + "; ip netns del " + nameB_ +
               (nameR_.empty() ? std::string() : "; ip netns del " + nameR_));
}

void FragmentDroppingPath::Enter(Side side) {
  const int ns = open(("/var/run/netns/" + Name(side)).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
    throw std::runtime_error("cannot enter network namespace " + Name(side) + ": " + std::strerror(errno));
  close(ns);
}

void FragmentDroppingPath::Home() {
  if (home_ >= 0) setns(home_, CLONE_NEWNET);
}

std::string FragmentDroppingPath::Exec(Side side) const { return "ip netns exec " + Name(side) + " "; }

std::string FragmentDroppingPath::Address(Side side) const {
  if (side == A) return "10.77.0.1";
  return nameR_.empty() ? "10.77.0.2" : "10.77.1.2";
}

std::vector<std::string> FragmentDroppingPath::Command(Side side, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"timeout", "60", "ip", "netns", "exec", Name(side)});
  return argv;
}

bool FragmentDroppingPath::Ip(Side side, const std::string& arguments) const {
  return RunCommand("ip -n " + Name(side) + " " + arguments);
}

std::uint64_t FragmentDroppingPath::DroppedFragments(Side side) const {
  const std::string list = Exec(side) + "nft list counter inet path ";
  return Packets(Output(list + "fragments4")) + Packets(Output(list + "fragments6"));
}

void FragmentDroppingPath::SendOversizedDatagram(std::size_t size) const {
  RunCommand(Exec(B) + "bash -c 'head -c " + std::to_string(size) + " /dev/zero > /dev/udp/10.77.0.1/9'");
}

}  // namespace qel::test
