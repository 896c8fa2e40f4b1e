// What qeludp prints and parses: time stamps, peers, payloads as quoted text or hex, one-line
// error texts, and the exit codes with the failure that chooses them.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <qel/Velmora_Types.h>

namespace qeludp {

// The documented exit codes (see --help and README "Command line").
enum ExitCode : int {
  kReplied = 0,      // send: a reply came back; echo: stopped by a signal
  kNoReply = 1,      // send: nothing came back in time (a DTLS handshake without answer too)
  kBadArguments = 2,
  kDTLSFailure = 3,  // handshake refused or failed, certificate or key unusable
  kNetworkError = 4, // unreachable port, unknown host, address in use, other socket errors
};

// Local time with milliseconds: "2026-12-15 23:59:59.123".
std::string Timestamp();
// "127.0.0.1:7" or "[::1]:7".
std::string PeerText(const std::string& ip, int port);
// The payload in double quotes: printable ASCII and valid UTF-8 as they are, \" \\ \n \r \t,
// every other byte as \xHH.
std::string Quoted(const qel::TqelBytes& bytes);
// Lower-case hex digits, no separators ("68690a"), which --hex reads back.
std::string Hex(const qel::TqelBytes& bytes);
// Pairs of hex digits; blanks and ':' between pairs are allowed. nullopt on odd or non-hex input.
std::optional<qel::TqelBytes> ParseHex(std::string_view text);
// "alert, epoch 0, 2 bytes" when bytes are one DTLS record (its header and length agree), else "".
std::string DTLSRecordText(const qel::TqelBytes& bytes);
// A message on one line: each run of CR/LF becomes one space.
std::string OneLine(std::string_view message);
// The exit code a failure stands for, by the library's error code.
ExitCode ExitCodeFor(const std::exception& e);

// Writes one line to stdout (or stderr) at once; callable from any thread.
void PrintLine(const std::string& line);
void PrintError(const std::string& line);

}  // namespace qeludp
