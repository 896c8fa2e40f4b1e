// The commands of qeludp, with their parsed arguments. Each returns the process's exit code.
#pragma once

#include <string>
#include <vector>

namespace qeludp {

struct DTLSFlags {
  bool on = false;
  std::string cert;  // certificate (and key, unless key is set) in PEM
  std::string key;
  std::string pin;   // the one peer certificate accepted (echo: and required)
  std::string ca;    // certificates to trust for the peer's chain
  bool verify = false;       // send: verify with the system's store
  std::string name;          // send: the name the server's certificate must carry (default HOST)
  bool requireCert = false;  // echo: a client without a certificate is refused
  unsigned mtu = 1200;       // the largest datagram of a handshake
  std::string pskIdentity;   // send: DTLS with a pre-shared key, presenting this identity
  std::string pskKeyFile;    // send: the key as hex
  std::string pskFile;       // echo: identity:hexkey lines
  std::string keylog;        // where the handshakes' secrets go (NSS key log format); "" none
  bool trace = false;        // one line on stderr per handshake message
};

struct SendArgs {
  std::string host;
  int port = 0;
  std::string message;
  bool fromStdin = true;  // no MESSAGE, or "-": each line of standard input is one datagram
  bool hex = false;
  int count = 1;
  int interval = 1000;  // ms between two copies of a datagram (--count)
  bool intervalGiven = false;  // then also between two different datagrams
  int timeout = 1000;   // ms for the handshake, and for replies after the last datagram
  DTLSFlags dtls;
  // Groups and broadcast: to either, every reply is awaited until the time-out.
  int hops = 1;
  std::string interface;  // where group datagrams leave; "" = the system's choice
  bool broadcast = false;
};

struct EchoArgs {
  std::string where;  // PORT, HOST:PORT or [IPv6]:PORT
  bool hex = false;
  DTLSFlags dtls;
  std::vector<std::string> joins;  // GROUP or GROUP%INTERFACE
  bool quiet = false;  // no log line per datagram (under load the log is the bottleneck)
  int listeners = 1;   // per binding; 0: one per core
  std::string ticketKeys;  // fleet key file: keys shared with the other servers of a fleet
  int ticketRotation = 0;  // seconds a ticket key seals; 0: the library's default
};

int RunSend(const SendArgs& args);
int RunEcho(const EchoArgs& args);
int RunTicketKeys(const std::string& file);

}  // namespace qeludp
