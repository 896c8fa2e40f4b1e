// A real path for tests: two network namespaces of the test's own, joined by a veth pair, each
// dropping (and counting) every IP fragment it receives, as many NATs, firewalls and IPv6 paths
// do. Side A is 10.77.0.1 / fd77::1, side B 10.77.0.2 / fd77::2. Or, with a router, three: A,
// a router R that forwards between two veth pairs, and B behind R's smaller link, IPv4 only
// (10.77.0.1 and 10.77.1.2): R answers a datagram too big for that link with ICMP
// "fragmentation needed" (when it carries DF) or forwards its fragments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

class FragmentDroppingPath {
 public:
  enum Side { A, B };
  // linkMtu: the veth pair's MTU; ipv6RouteMtu: the MTU of the IPv6 route between the sides
  // (0: the link's). The namespaces are named after this process, so parallel runs never meet.
  explicit FragmentDroppingPath(int linkMtu = 1500, int ipv6RouteMtu = 1280);
  // With a router whose link towards B has routerLinkMtu (B's own link too).
  struct Routed {
    int routerLinkMtu;
  };
  explicit FragmentDroppingPath(Routed routed);
  // Brings the calling thread home first, then deletes both namespaces.
  ~FragmentDroppingPath();
  FragmentDroppingPath(const FragmentDroppingPath&) = delete;
  FragmentDroppingPath& operator=(const FragmentDroppingPath&) = delete;

  // "" when the path is up; otherwise why not (no privilege, no `ip` or `nft`): the test skips.
  const std::string& Error() const { return error_; }
  // Moves the calling thread into a side: the sockets and threads it makes from now on live
  // there. Home() brings it back.
  void Enter(Side side);
  void Home();
  // The prefix that runs a command line in a side ("ip netns exec NAME ").
  std::string Exec(Side side) const;
  // argv run in a side, bounded to a minute by `timeout` (for a ChildProcess).
  std::vector<std::string> Command(Side side, std::vector<std::string> argv) const;
  // Runs `ip` arguments in a side ("route replace ..."); true when they succeed.
  bool Ip(Side side, const std::string& arguments) const;
  // The side's IPv4 address.
  std::string Address(Side side) const;
  // IP fragments the side has dropped so far (IPv4 and IPv6).
  std::uint64_t DroppedFragments(Side side) const;
  // Sends one plain UDP datagram of `size` bytes from B to A over IPv4: with a size above the
  // link's MTU it leaves in fragments, and A's counter shows the path drops them.
  void SendOversizedDatagram(std::size_t size) const;

 private:
  std::string Name(Side side) const { return side == A ? nameA_ : nameB_; }
  bool MakeNamespaces(bool withRouter);
  bool DropFragments();
  std::string nameA_, nameB_, nameR_;
  std::string error_;
  int home_ = -1;  // the creating thread's own namespace
  bool made_ = false;
};

}  // namespace qel::test
