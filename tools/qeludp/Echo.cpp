// qeludp echo: the server component sending every datagram back, logging like the server window,
// until SIGINT or SIGTERM.
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <optional>

#include <qel/qelP2P.h>

#include "Commands.h"
#include "Text.h"
#include "Trust.h"

namespace qeludp {

namespace {

struct Where {
  std::string host;  // empty: every address of both versions
  int port = 0;
};

// PORT, HOST:PORT or [IPv6]:PORT, as socat writes them.
std::optional<Where> ParseWhere(const std::string& text) {
  Where where;
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    where.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
    where.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 address needs its brackets, or its last group would pass for the port.
    if (where.host.empty() || port.find(':') != std::string::npos) return std::nullopt;
  }
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), where.port);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || where.port < 0 ||
      where.port > 65535)
    return std::nullopt;
  return where;
}

std::string BindingText(const qel::SocketBinding& binding) {
  std::string ip = binding.IP();
  if (ip.empty()) ip = binding.IPVersion() == qel::Id_IPv6 ? "::" : "0.0.0.0";
  return PeerText(ip, binding.Port());
}

void Log(const std::string& text) { PrintLine(Timestamp() + " " + text); }

// The cores this process may run on (taskset narrows them), at least 1.
int UsableCores() {
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
  return CPU_COUNT(&cores) > 0 ? CPU_COUNT(&cores) : 1;
}

}  // namespace

int RunEcho(const EchoArgs& args) {
  const std::optional<Where> where = ParseWhere(args.where);
  if (!where) {
    PrintError("qeludp: not a [HOST:]PORT (IPv6 in brackets): " + args.where);
    return kBadArguments;
  }
  // Every thread the server starts inherits the mask, so the signals wait for sigwait below
  // instead of running a handler on some listener thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::atomic<int> startFailure{kReplied};  // set by a failure reported while starting
  std::atomic<bool> started{false};
  qel::TqelUDPServer server;
  server.SetNotifyEvents(qel::neNoSync);
  server.SetHost(where->host);
  server.SetPort(where->port);
  server.SetIPVersion(where->host.find(':') != std::string::npos ? qel::Id_IPv6 : qel::Id_IPv4);
  server.SetListenersPerBinding(args.listeners > 0 ? args.listeners : UsableCores());
  if (args.dtls.on) {
    server.SetDTLS(true);
    qel::TqelUDPDTLS_Options options = server.DTLSOptions();
    if (!args.dtls.cert.empty()) {
      // The file's chain (intermediates after the leaf) goes out with it.
      options.CertFile = options.RootCertFile = args.dtls.cert;
      options.KeyFile = args.dtls.key.empty() ? args.dtls.cert : args.dtls.key;
    }
    options.MTU = args.dtls.mtu;
    options.PSKFile = args.dtls.pskFile;
    ApplyTrust(args.dtls, options, server);
    ApplyDiagnostics(args.dtls);
    // A server's own key file would be taken and rewritten by each server on its own clock.
    try {
      if (!args.ticketKeys.empty() && !qel::IsFleetKeyFile(args.ticketKeys)) {
        PrintError("qeludp: --ticket-keys " + args.ticketKeys +
                   ": not a fleet key file (make one with qeludp ticket-keys)");
        return kBadArguments;
      }
    } catch (const std::exception& e) {
      PrintError("qeludp: " + OneLine(e.what()));
      return kDTLSFailure;
    }
    options.TicketKeyFile = args.ticketKeys;  // a fleet key file: only read
    if (args.ticketRotation > 0) options.TicketKeyRotation = static_cast<std::uint32_t>(args.ticketRotation);
    server.SetDTLSOptions(options);
  }
  // A group's datagrams reach only wildcard bindings, and other members may share the port.
  if (!args.joins.empty()) server.SetReuseSocket(true);
  try {
    for (const std::string& join : args.joins) {
      const std::size_t percent = join.rfind('%');
      if (percent == std::string::npos)
        server.JoinGroup(join);
      else
        server.JoinGroup(join.substr(0, percent), join.substr(percent + 1));
    }
  } catch (const std::exception& e) {
    PrintError("qeludp: --join: " + OneLine(e.what()));
    return kBadArguments;
  }
  const std::string& typed = args.where;  // as the window shows what was typed
  server.OnStartup = [&](qel::TObject*) { Log("#Server Started: " + typed); };
  server.OnShutdown = [&](qel::TObject*) { Log("#Server Stopped: " + typed); };
  server.OnUDPRead = [&](qel::TObject*, qel::TqelUDPSocket* socket, const qel::TqelBytes& bytes) {
    if (!args.quiet)
      Log(PeerText(socket->IP(), socket->Port()) + " " + (args.hex ? Hex(bytes) : Quoted(bytes)));
    socket->WriteData(bytes);
  };
  server.OnUDPException = [&](qel::TObject*, qel::TqelUDPSocket* socket, const qel::Exception& e) {
    Log("#exception: " + OneLine(e.Message()));
    if (socket == nullptr && !started.load()) {
      // The log is on stdout; why the start failed belongs on stderr as well.
      PrintError("qeludp: " + OneLine(e.Message()));
      int none = kReplied;
      startFailure.compare_exchange_strong(none, ExitCodeFor(e));
    }
  };

  server.SetActive(true);
  if (!server.Active()) {
    const int failure = startFailure.load();
    return failure == kReplied ? kNetworkError : failure;
  }
  started = true;
  for (int i = 0; i < server.Bindings().Count(); ++i)
    PrintLine("listening on " + BindingText(*server.Bindings().Items(i)));
  for (const qel::GroupMembership& group : server.Groups())
    PrintLine("member of " + group.Group + (group.Interface.empty() ? "" : "%" + group.Interface));

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  Log("#signal " + std::to_string(signal) + ", stopping");
  server.SetActive(false);
  // The destructor deactivates once more; that second stop is not news.
  server.OnShutdown = nullptr;
  return kReplied;
}

int RunTicketKeys(const std::string& file) {
  try {
    const bool kept = qel::MakeFleetKeyFile(file);
    PrintLine("made " + file + (kept ? ", keeping the secret it replaced for one rotation period" : ""));
    return kReplied;
  } catch (const std::exception& e) {
    PrintError("qeludp: " + OneLine(e.what()));
    return kDTLSFailure;
  }
}

}  // namespace qeludp
