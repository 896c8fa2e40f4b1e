/*
 * Turns times, peers, payloads, DTLS records and errors into the text the command line tool
 * prints, and reads hex back into bytes. The formatters return strings and write nothing
 * themselves; finished lines leave through PrintLine and PrintError, which share one mutex across
 * both streams. A caught exception becomes the process's exit code in ExitCodeFor, which goes by
 * the library's error code, not by the message.
 */
#include "Text.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <qel/Exception.h>

namespace qeludp {

namespace {

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

// The length of the valid UTF-8 sequence of two or more bytes at `at` that encodes a printable
// code point (not a C1 control), or 0.
std::size_t PrintableUtf8At(const qel::TqelBytes& b, std::size_t at) {
  const std::uint8_t lead = b[at];
  std::size_t length = 0;
  std::uint32_t cp = 0;
  // C0 and C1 could start only overlong forms, and F5 upwards would pass U+10FFFF. The mask keeps
  // the lead's payload bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, length 2.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, cp = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, cp = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, cp = lead & 0x07;
  else return 0;
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the
  // payload gives 0 and no index passes the end.
  if (at + length > b.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b[at + i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b[at + i] & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  if (cp < 0xA0) return 0;
  return length;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void WriteLine(std::FILE* to, const std::string& line) {
  // The lock covers text, line end and flush together; otherwise another thread's output could
  // land between a line and its newline.
  std::lock_guard lock(OutputMutex());
  std::fwrite(line.data(), 1, line.size(), to);
  std::fputc('\n', to);
  // Whoever reads a pipe (a test, a log collector) sees each line as it happens.
  std::fflush(to);
}

}  // namespace

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  // strftime wrote 19 characters, so this overwrites its terminating NUL at text + 19 and ends at
  // 23 characters, well within the 40.
  std::snprintf(text + n, sizeof text - n, ".%03d", static_cast<int>(ms));
  return text;
}

std::string PeerText(const std::string& ip, int port) {
  const bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::string Quoted(const qel::TqelBytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t c = bytes[i];
    // A result of 0 sends the byte on to the switch, which escapes it alone and steps by one, so a
    // broken sequence is shown byte by byte: a C3 at the end becomes \xc3.
    if (const std::size_t n = c >= 0x80 ? PrintableUtf8At(bytes, i) : 0) {
      out.append(reinterpret_cast<const char*>(&bytes[i]), n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          out += "\\x";
          out += digits[c >> 4];
          out += digits[c & 0xF];
        }
    }
    ++i;
  }
  return out + "\"";
}

std::string Hex(const qel::TqelBytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::optional<qel::TqelBytes> ParseHex(std::string_view text) {
  qel::TqelBytes out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Separators are skipped only where a pair would begin: "00 ff:0a" gives three bytes, "0 0"
    // gives nullopt. Empty text gives an empty vector, which is a valid result.
    if (c == ' ' || c == '\t' || c == ':' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const int high = HexDigit(c);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string DTLSRecordText(const qel::TqelBytes& bytes) {
  // Type, version (254.x), epoch (2), sequence number (6), length (2), then the fragment.
  constexpr std::size_t kHeader = 13;
  // The size is tested first, because the header bytes up to index 12 are read without further
  // checks.
  if (bytes.size() < kHeader || bytes[1] != 254) return "";
  const std::size_t length = static_cast<std::size_t>(bytes[11] << 8 | bytes[12]);
  // A record cut short is refused; bytes after the first record are allowed and go undescribed.
  if (length + kHeader > bytes.size()) return "";
  const char* type = nullptr;
  switch (bytes[0]) {
    case 20: type = "change cipher spec"; break;
    case 21: type = "alert"; break;
    case 22: type = "handshake"; break;
    case 23: type = "application data"; break;
    default: return "";
  }
  return std::string(type) + ", epoch " + std::to_string(bytes[3] << 8 | bytes[4]) + ", " + std::to_string(length) +
         " bytes";
}

std::string OneLine(std::string_view message) {
  std::string line;
  bool inBreak = false;
  for (const char c : message) {
    const bool isBreak = c == '\r' || c == '\n';
    if (!isBreak) line += c;
    else if (!inBreak) line += ' ';
    inBreak = isBreak;
  }
  return line;
}

ExitCode ExitCodeFor(const std::exception& e) {
  const auto* failure = dynamic_cast<const qel::Exception*>(&e);
  // The category is compared before the value is cast, since the same number in another category
  // means a different error.
  if (failure == nullptr || failure->Code().category() != qel::ErrorCategory()) return kNetworkError;
  switch (static_cast<qel::Errc>(failure->Code().value())) {
    // The handshake heard nothing back: the same as a datagram that got no reply.
    case qel::Errc::ConnectTimeout: return kNoReply;
    case qel::Errc::PeerCertificateRefused:
    case qel::Errc::HandshakeFailed:
    case qel::Errc::AlertReceived:
    case qel::Errc::SessionClosed:
    case qel::Errc::MessageTooLong:
    case qel::Errc::CertificateFile:
    case qel::Errc::PrivateKeyFile:
    case qel::Errc::TicketKeyFile:
    case qel::Errc::PSKFile:
    case qel::Errc::PSKRefused:
    case qel::Errc::DTLSUnavailable: return kDTLSFailure;
    default: return kNetworkError;
  }
}

void PrintLine(const std::string& line) { WriteLine(stdout, line); }
void PrintError(const std::string& line) { WriteLine(stderr, line); }

}  // namespace qeludp
