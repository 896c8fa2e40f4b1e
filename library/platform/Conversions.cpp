/*
 * Turns user-typed text into integers and ports, and converts between byte arrays and UTF-8
 * strings. The number functions raise EConvertError on bad input, while the text functions
 * substitute a character or pass bytes through. Most text conversions meet at code points:
 * Utf8SequenceAt recognises one sequence, DecodeUtf8 applies it to a whole string, and AppendUtf8
 * writes a code point back. The functions share no mutable state, but SystemBytesToString depends
 * on the process locale.
 */
#include "Conversions.h"

#include <langinfo.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "Exception.h"

namespace qel {

namespace {

// Windows-1252 bytes 0x80..0x9F; the five bytes the page leaves undefined keep their own value.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Does not check cp; the callers here pass only byte values and table entries. For example, 0x20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence that starts at p[i] (its code point in cp), or 0.
// Overlong forms, surrogates and values beyond U+10FFFF are malformed: an overlong "/" must not
// turn into a real one.
std::size_t Utf8SequenceAt(const unsigned char* p, std::size_t i, std::size_t n, char32_t& cp) {
  const unsigned char c = p[i];
  // The lead byte's high bits give the number of continuation bytes; -1 marks a stray continuation
  // byte or a lead from 0xF8 up.
  const int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
  if (extra < 0) return 0;
  cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k <= extra; ++k) {
    // The bounds test comes first, so a sequence cut off at the end of the buffer returns 0
    // without reading past it.
    if (i + k >= n || (p[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
  // C0 AF, for instance, decodes to 0x2F, which is below the two-byte minimum of 0x80, and is
  // refused. On a return of 0, cp may hold a partial value, so callers must test the length first.
  if (cp < kSmallest[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return static_cast<std::size_t>(extra) + 1;
}

// Decodes UTF-8 leniently: each byte of a malformed sequence stands for U+FFFD.
std::vector<char32_t> DecodeUtf8(const std::string& text) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    char32_t cp = 0;
    const std::size_t length = Utf8SequenceAt(p, i, n, cp);
    out.push_back(length ? cp : 0xFFFD);
    // Stepping a single byte after a failure lets a valid character right behind it survive: E2 82
    // 41 gives U+FFFD, U+FFFD, "A".
    i += length ? length : 1;
  }
  return out;
}

char32_t Cp1252CodePoint(std::uint8_t b) { return b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : b; }

bool LocaleCodesetIsUtf8() {
  // The codeset is asked for on every call, so a later setlocale takes effect. A program that
  // never calls setlocale runs in the "C" locale.
  std::string codeset = nl_langinfo(CODESET);
  std::transform(codeset.begin(), codeset.end(), codeset.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return codeset == "utf-8" || codeset == "utf8";
}

int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  // Letters are worth 10 or more, so this test rejects them in base 10.
  return value < base ? value : -1;
}

}  // namespace

int StrToInt(const std::string& text) {
  const auto invalid = [&text]() -> EConvertError {
    return EConvertError("'" + text + "' is not a valid integer value", Errc::Convert);
  };
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // The sign is taken before the base prefix, so "-$10" gives -16.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Catches text with no digits after the optional parts: empty, blanks only, "-" or "0x".
  if (i == text.size()) throw invalid();
  // Accumulate the magnitude in 64 bits; the bound lets -2147483648 through.
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<int>::min())
                                      : std::numeric_limits<int>::max();
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    // Trailing blanks end up here as well and are refused.
    if (digit < 0) throw invalid();
    magnitude = magnitude * base + digit;
    // Checking after each digit keeps the magnitude within 32 bits before the next multiplication,
    // so the 64-bit value cannot overflow however long the text is. Hexadecimal gets the same
    // limit: "$FFFFFFFF" raises an error and does not wrap to -1.
    if (magnitude > limit) throw invalid();
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}

namespace {

std::uint16_t CheckedPort(int value, const std::string& text) {
  if (value < 0 || value > 65535) throw EConvertError("'" + text + "' is not a valid port number (0 to 65535)", Errc::BadOption);
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::uint16_t PortNumber(int value) { return CheckedPort(value, std::to_string(value)); }

// Hexadecimal works here too: "$50" is port 80.
std::uint16_t StrToPort(const std::string& text) { return CheckedPort(StrToInt(text), text); }

std::string UTF8BytesToString(const TqelBytes& bytes) { return {bytes.begin(), bytes.end()}; }

TqelBytes StringToUTF8Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string BytesToRawString(const TqelBytes& bytes) {
  std::string out;
  out.reserve(bytes.size());
  // A byte from 0x80 up takes two bytes of UTF-8, so 0xE9 becomes C3 A9 and the result may outgrow
  // the reserved size.
  for (std::uint8_t b : bytes) AppendUtf8(out, b);
  return out;
}

TqelBytes RawStringToBytes(const std::string& text) {
  TqelBytes out;
  // Each byte of malformed UTF-8 arrives as U+FFFD, which is above 0xFF, and so becomes its own
  // '?'.
  for (char32_t cp : DecodeUtf8(text)) out.push_back(cp <= 0xFF ? static_cast<std::uint8_t>(cp) : '?');
  return out;
}

std::string AnsiBytesToString(const TqelBytes& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) AppendUtf8(out, Cp1252CodePoint(b));
  return out;
}

std::string SystemBytesToString(const TqelBytes& bytes) {
  if (!LocaleCodesetIsUtf8()) return AnsiBytesToString(bytes);
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    char32_t cp = 0;
    if (const std::size_t length = Utf8SequenceAt(bytes.data(), i, n, cp)) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    } else {
      // Consumes only the one byte that failed, then tries for a sequence again at the next.
      AppendUtf8(out, Cp1252CodePoint(bytes[i++]));
    }
  }
  return out;
}

TqelBytes StringToAnsiBytes(const std::string& text) {
  TqelBytes out;
  for (char32_t cp : DecodeUtf8(text)) {
    // 0x80 to 0x9F is left out because Windows-1252 assigns most of those bytes to other
    // characters; such code points go to the table search.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<std::uint8_t>(cp));
      continue;
    }
    const auto* found = std::find(std::begin(kCp1252High), std::end(kCp1252High), cp);
    // The table index is the byte's offset from 0x80: U+20AC is at index 0 and gives 0x80.
    out.push_back(found != std::end(kCp1252High)
                      ? static_cast<std::uint8_t>(0x80 + (found - std::begin(kCp1252High)))
                      : '?');
  }
  return out;
}

TqelBytes StringToUSASCIIBytes(const std::string& text) {
  TqelBytes bytes;
  bytes.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i++]);
    if (c < 0x80) {
      bytes.push_back(c);
      continue;
    }
    bytes.push_back('?');
    const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    auto continuation = [&] { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    // Skips at most the continuation bytes the lead byte announces and stops early at any other
    // byte, so a truncated sequence does not swallow the character after it.
    for (int k = 1; k < length && i < text.size() && continuation(); ++k) ++i;
  }
  return bytes;
}

}  // namespace qel
