// qeludp: UDP datagrams, plain or DTLS, from the command line. Arguments are read here; the
// commands live in Send.cpp and Echo.cpp.
#include <CLI/CLI.hpp>

#include <qel/qelP2P.h>

#include "Commands.h"
#include "Text.h"

namespace {

// Serves as the general footer and is appended to the footer of each command, so the codes are
// listed once. The numbers repeat ExitCode in Text.h and have to change together with it.
const char* const kFooter = R"(Exit codes:
  0  send: at least one reply arrived; echo: stopped by SIGINT or SIGTERM
  1  send: no reply within --timeout (also a DTLS handshake that got no answer)
  2  bad arguments
  3  DTLS failure: handshake refused or failed, the server's certificate refused (--pin, --ca,
     --verify), certificate, key or ticket key file unusable
  4  network error: port unreachable, unknown host, address in use, other socket errors)";

// Adds the DTLS options that `send` and `echo` share. CLI11 keeps references to the fields of
// `dtls` and writes them while parsing, so the struct must outlive the parse. needs(dtlsFlag)
// rejects an option when --dtls itself was not typed.
void AddCertificateOptions(CLI::App& command, qeludp::DTLSFlags& dtls, CLI::Option* dtlsFlag) {
  command.add_option("--cert", dtls.cert, "Certificate in PEM, then its chain, sent as well (may hold the key too)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->needs(dtlsFlag);
  command.add_option("--key", dtls.key, "Private key in PEM (default: the --cert file)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->needs(dtlsFlag);
  command.add_option("--mtu", dtls.mtu, "Largest datagram of the DTLS handshake, in bytes (default 1200)")
      ->type_name("N")
      ->check(CLI::Range(256, 8192))
      ->needs(dtlsFlag);
  // Neither --keylog nor --trace has needs(dtlsFlag), because a pre-shared key turns DTLS on
  // without --dtls; DiagnosticsWithoutDTLS checks them after the parse. The log file may be new,
  // so it is not checked for existence.
  command.add_option("--keylog", dtls.keylog,
                     "Append the handshakes' secrets to FILE (NSS key log format, for Wireshark; default: "
                     "$SSLKEYLOGFILE, else none)")
      ->type_name("FILE");
  command.add_flag("--trace", dtls.trace, "One line on stderr per DTLS handshake message sent or received");
}

// --keylog and --trace concern DTLS, which --dtls or a pre-shared key turns on.
bool DiagnosticsWithoutDTLS(const qeludp::DTLSFlags& dtls) {
  // The answer is right only once the caller has set `on` for a pre-shared key. Only the options
  // count here: SSLKEYLOGFILE in the environment does not make a plain run fail. On true the
  // message is already printed and the caller just returns the exit code.
  if (dtls.on || (dtls.keylog.empty() && !dtls.trace)) return false;
  qeludp::PrintError("qeludp: --keylog and --trace need DTLS (--dtls or a pre-shared key)");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sends UDP datagrams, plain or DTLS, and prints the replies; or echoes them.", "qeludp"};
  app.set_version_flag("--version", [] { return "qeludp " + qel::TqelUDPCLient().Version(); });
  // Exactly one command per run. The dispatch at the end relies on this: whatever is neither
  // `send` nor `ticket-keys` is `echo`.
  app.require_subcommand(1);
  app.footer(kFooter);

  // The options below are bound to these locals by reference, so the locals must live through
  // parsing and dispatch. An option left out keeps the field's initial value, which
  // capture_default_str also shows in the help.
  qeludp::SendArgs send;
  std::string message;
  CLI::App* sendCommand = app.add_subcommand("send", "Send datagrams and print the replies");
  sendCommand->footer(std::string(
      "Sends MESSAGE as one datagram to HOST PORT and prints each reply with its time and sender.\n"
      "Without MESSAGE, or with -, each line of standard input (without its line end) is one\n"
      "datagram, sent as it is read; blank lines are skipped. Ends when every datagram has had a\n"
      "reply, or --timeout after the last one. To a group, or with --broadcast, every reply that\n"
      "comes within --timeout is printed.\n\n"
      "With --dtls the server's certificate is checked only when asked: --ca FILE or --verify\n"
      "(the system's store) want a chain to a trusted certificate that carries HOST or --name;\n"
      "--pin FILE wants that very certificate. Without them it says once that nothing is checked.\n"
      "With --psk-identity ID --psk-key-file FILE it speaks DTLS with that pre-shared key instead\n"
      "(no certificate on either side; the key authenticates the server). A refused server ends\n"
      "it with exit code 3 and the reason.\n\n") + kFooter);
  sendCommand->add_option("HOST", send.host, "Host name or address (IPv6 with or without [])")->required();
  // Port 0 is refused as a destination, while `echo` accepts it to mean any free port.
  sendCommand->add_option("PORT", send.port, "Port")->required()->check(CLI::Range(1, 65535));
  sendCommand->add_option("MESSAGE", message, "The datagram's text, or - for standard input");
  CLI::Option* sendDTLS = sendCommand->add_flag("--dtls", send.dtls.on, "Use DTLS (1.2 or later)");
  AddCertificateOptions(*sendCommand, send.dtls, sendDTLS);
  CLI::Option* sendPin = sendCommand
      ->add_option("--pin", send.dtls.pin,
                   "Accept only the server certificate that is the first one in FILE")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->needs(sendDTLS);
  // CLI11 applies an exclusion in both directions, so naming --pin here is enough. With the
  // exclusions on --verify below, at most one of --pin, --ca and --verify can be given.
  CLI::Option* sendCA = sendCommand
      ->add_option("--ca", send.dtls.ca,
                   "Verify the server: its certificate must chain to one in FILE (PEM) and carry HOST "
                   "or --name")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->needs(sendDTLS)
      ->excludes(sendPin);
  CLI::Option* sendVerify = sendCommand
      ->add_flag("--verify", send.dtls.verify,
                 "Verify the server like --ca, trusting the system's certificate store")
      ->needs(sendDTLS)
      ->excludes(sendPin, sendCA);
  sendCommand
      ->add_option("--name", send.dtls.name,
                   "The DNS name or IP address the server's certificate must carry (default: HOST)")
      ->type_name("NAME")
      ->needs(sendDTLS);
  // No needs(sendDTLS) here: the identity alone selects DTLS, and main sets the flag after the
  // parse.
  CLI::Option* sendPSKIdentity = sendCommand
      ->add_option("--psk-identity", send.dtls.pskIdentity,
                   "DTLS with a pre-shared key: the identity to present (with --psk-key-file)")
      ->type_name("ID");
  CLI::Option* sendPSKKey = sendCommand
      ->add_option("--psk-key-file", send.dtls.pskKeyFile,
                   "The pre-shared key, as hex, in FILE (mode 0600; refused when others may read it)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  // needs() works in one direction, so it is set on both options; an identity without a key file,
  // or the reverse, ends with exit code 2.
  sendPSKIdentity->needs(sendPSKKey);
  sendPSKKey->needs(sendPSKIdentity);
  // The options are looked up by name because AddCertificateOptions returns no pointers.
  // get_option throws for an unknown name, so all six must be added before this loop. Excluding
  // them from the identity covers the key file too, which cannot be given without it.
  for (const char* certificateOption : {"--cert", "--key", "--pin", "--ca", "--verify", "--name"})
    sendPSKIdentity->excludes(sendCommand->get_option(certificateOption));
  // needs() with two options would demand both, and here either will do, so the rule is checked by
  // hand: `--dtls --name a` is refused, and adding --verify makes it pass. ValidationError is a
  // ParseError, so the catch around the parse turns it into exit code 2.
  sendCommand->callback([sendCommand, sendCA, sendVerify] {
    if (sendCommand->count("--name") > 0 && sendCA->count() == 0 && sendVerify->count() == 0)
      throw CLI::ValidationError("--name", "needs --ca or --verify");
  });
  sendCommand->add_option("-c,--count", send.count, "Send each datagram N times")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  sendCommand->add_option("-i,--interval", send.interval,
                   "Milliseconds between two copies of a datagram; if given, between any two")
      ->type_name("MS")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  sendCommand->add_flag("-x,--hex", send.hex, "MESSAGE and input lines are hex (\"68 69\"); replies print as hex");
  sendCommand
      ->add_option("-t,--timeout", send.timeout,
                   "Milliseconds to wait for the DTLS handshake, and for replies after the last datagram")
      ->type_name("MS")
      ->check(CLI::Range(1, 3600000))
      ->capture_default_str();
  // The hop limit is a one-byte field of the IP header, hence 0 to 255.
  sendCommand->add_option("--hops", send.hops, "Hop limit (TTL) of datagrams to a group")
      ->type_name("N")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  sendCommand->add_option("--interface", send.interface,
                          "Interface datagrams to a group leave by: a name or one of its addresses")
      ->type_name("IF");
  sendCommand->add_flag("--broadcast", send.broadcast, "Allow sending to a broadcast address");

  qeludp::EchoArgs echo;
  CLI::App* echoCommand = app.add_subcommand("echo", "Run an echo server until SIGINT or SIGTERM");
  echoCommand->footer(std::string(
      "Sends every datagram back to its sender and logs it. Prints \"listening on ADDRESS:PORT\"\n"
      "for each bound address once it listens (PORT 0 picks a free port). With --join it listens\n"
      "on every address (give PORT alone), shares the port with other members, and prints\n"
      "\"member of GROUP\" for each group.\n\n"
      "With --dtls every client is served unless asked otherwise: --ca FILE refuses a client\n"
      "certificate that does not chain to FILE (--require-cert: and clients without one);\n"
      "--pin FILE serves only the client showing that certificate. With --psk-file FILE it serves\n"
      "clients with a pre-shared key listed there (identity:hexkey lines), alone or beside\n"
      "--cert. A refusal is logged as an #exception line with the reason (a refused identity is\n"
      "named, its key never).\n\n") + kFooter);
  // Taken as one string, because it may be a port alone or a host with a port. The port's range is
  // therefore not checked here, unlike that of `send`.
  echoCommand->add_option("[HOST:]PORT", echo.where, "Where to listen: PORT (every address), 127.0.0.1:PORT, [::1]:PORT")
      ->required();
  CLI::Option* echoDTLS = echoCommand->add_flag("--dtls", echo.dtls.on, "Use DTLS (needs --cert or --psk-file)");
  AddCertificateOptions(*echoCommand, echo.dtls, echoDTLS);
  echoCommand
      ->add_option("--psk-file", echo.dtls.pskFile,
                   "DTLS with pre-shared keys: identity:hexkey lines in FILE (mode 0600); with --cert, "
                   "certificate clients too")
      ->type_name("FILE")
      ->check(CLI::ExistingFile);
  // Runs during the parse, before main turns DTLS on for --psk-file, so `on` still means that
  // --dtls was typed. `--dtls` alone is refused, while `--psk-file` alone passes because `on` is
  // false at this point.
  echoCommand->callback([&echo] {
    if (echo.dtls.on && echo.dtls.cert.empty() && echo.dtls.pskFile.empty())
      throw CLI::ValidationError("--dtls", "needs --cert or --psk-file");
  });
  CLI::Option* echoPin = echoCommand
      ->add_option("--pin", echo.dtls.pin,
                   "Serve only the client whose certificate is the first one in FILE (one is required)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->needs(echoDTLS);
  CLI::Option* echoCA = echoCommand
      ->add_option("--ca", echo.dtls.ca,
                   "A client certificate, when one is presented, must chain to one in FILE (PEM)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->needs(echoDTLS)
      ->excludes(echoPin);
  // Through --ca this needs --dtls as well. A pin does without the flag, since ApplyTrust requires
  // a client certificate whenever one is pinned.
  echoCommand->add_flag("--require-cert", echo.dtls.requireCert, "With --ca: refuse clients without a certificate")
      ->needs(echoCA);
  echoCommand->add_flag("-x,--hex", echo.hex, "Log payloads as hex");
  echoCommand->add_flag("-q,--quiet", echo.quiet, "Log no line per datagram (for load)");
  echoCommand->add_option("--listeners", echo.listeners,
                          "Listener threads per address, each with a socket on the port (0: one per core)")
      ->type_name("N")
      ->check(CLI::Range(0, 1024));
  // needs(echoDTLS) looks for the typed flag, not for DTLS being on: with --psk-file as the only
  // DTLS option, --ticket-keys is refused until --dtls is added.
  echoCommand
      ->add_option("--ticket-keys", echo.ticketKeys,
                   "Derive ticket keys and cookie secret from FILE (made by ticket-keys), as every "
                   "server of a fleet that shares FILE does, so clients resume on any of them")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->needs(echoDTLS);
  // The upper limit is one year, 365 * 24 * 3600 = 31536000 seconds, which fits a 32-bit int.
  echoCommand
      ->add_option("--ticket-rotation", echo.ticketRotation,
                   "Seconds a ticket key seals new tickets; the one before still opens (default 43200)")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 365 * 24 * 3600))
      ->needs(echoDTLS);
  echoCommand->add_option("--join", echo.joins,
                          "Join a group (repeatable), on an interface after % (a name or an address)")
      ->type_name("GROUP[%IF]");

  std::string ticketKeyFile;
  CLI::App* ticketKeysCommand =
      app.add_subcommand("ticket-keys", "Make a fleet key file for echo --ticket-keys");
  ticketKeysCommand->footer(std::string(
      "Writes a new random secret to FILE with mode 0600. Copy it to every server of a fleet\n"
      "(echo --ticket-keys FILE): they derive the same ticket key for each rotation period and\n"
      "the same cookie secret, so a client that lands on another server resumes its session.\n"
      "Over a fleet key file already there, the new file keeps that one's secret: tickets sealed\n"
      "with it open for one more rotation period. A damaged or edited file is refused.\n\n") + kFooter);
  // No ExistingFile check, unlike the other key files: the command may be creating this one.
  ticketKeysCommand->add_option("FILE", ticketKeyFile, "The fleet key file to write")->required();

  try {
    // Fills the bound structs and runs the command callbacks; nothing above this call may read
    // them as the user's choice.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are "errors" with exit code 0; every real one is bad arguments.
    const int code = app.exit(e);
    // CLI11 has its own code for each kind of error; they are folded into the single documented
    // one.
    return code == 0 ? 0 : qeludp::kBadArguments;
  }
  // The dereference matters: an App converts to true when its command was parsed, whereas the
  // pointer itself is never null.
  if (*sendCommand) {
    // Counting the argument keeps an empty MESSAGE apart from a missing one: `send HOST PORT ""`
    // sends an empty datagram, while leaving it out reads standard input. A test for an empty
    // string would mix the two up.
    send.fromStdin = sendCommand->count("MESSAGE") == 0 || message == "-";
    // The value alone cannot tell a typed interval from the default, and a typed one also applies
    // between different datagrams.
    send.intervalGiven = sendCommand->count("--interval") > 0;
    send.message = message;
    // Must come before the diagnostics check, or --trace with a pre-shared key and no --dtls would
    // be rejected.
    if (!send.dtls.pskIdentity.empty()) send.dtls.on = true;
    if (DiagnosticsWithoutDTLS(send.dtls)) return qeludp::kBadArguments;
    return qeludp::RunSend(send);
  }
  if (*ticketKeysCommand) return qeludp::RunTicketKeys(ticketKeyFile);
  // Same order as for `send`: `echo --psk-file FILE --keylog LOG 0` is accepted because DTLS is
  // switched on before the check.
  if (!echo.dtls.pskFile.empty()) echo.dtls.on = true;
  if (DiagnosticsWithoutDTLS(echo.dtls)) return qeludp::kBadArguments;
  return qeludp::RunEcho(echo);
}
