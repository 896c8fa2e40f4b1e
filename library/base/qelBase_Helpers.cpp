#include "qelBase_Helpers.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Guid.h"
#include "TickCounter.h"

namespace qel {
namespace {

// Windows-1252 bytes 0x80..0x9F; the five bytes the page leaves undefined keep their own value.
constexpr char32_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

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

// Decodes UTF-8 leniently: each byte of a malformed sequence stands for U+FFFD.
std::vector<char32_t> DecodeUtf8(const std::string& text) {
  std::vector<char32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
    if (extra < 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= n || (p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are malformed too: an overlong "/"
    // must not turn into a real one.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kSmallest[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

}  // namespace

std::string NewGuid() {
  std::string text = NewGuidText();
  std::erase_if(text, [](char c) { return c == '{' || c == '}' || c == '-'; });
  return text;
}

std::string EncodeBase64(const std::string& text, bool utf8) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // ASCII text is the same bytes in UTF-8 and in the ANSI code page: skip the conversion.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const TqelBytes bytes = ascii  ? TqelBytes(text.begin(), text.end())
                          : utf8 ? StringToUTF8Bytes(text)
                                 : StringToAnsiBytes(text);
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  for (std::size_t i = 0; i < bytes.size(); i += 3, o += 4) {
    const std::uint32_t b0 = bytes[i];
    const std::uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const std::uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
    o[0] = kAlphabet[(triple >> 18) & 0x3F];
    o[1] = kAlphabet[(triple >> 12) & 0x3F];
    if (i + 1 < bytes.size()) o[2] = kAlphabet[(triple >> 6) & 0x3F];
    if (i + 2 < bytes.size()) o[3] = kAlphabet[triple & 0x3F];
  }
  return out;
}

std::string UTF8BytesToString(const TqelBytes& bytes) { return {bytes.begin(), bytes.end()}; }

TqelBytes StringToUTF8Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string BytesToRawString(const TqelBytes& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) AppendUtf8(out, b);
  return out;
}

TqelBytes RawStringToBytes(const std::string& text) {
  TqelBytes out;
  for (char32_t cp : DecodeUtf8(text)) out.push_back(cp <= 0xFF ? static_cast<std::uint8_t>(cp) : '?');
  return out;
}

std::string AnsiBytesToString(const TqelBytes& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) AppendUtf8(out, b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : b);
  return out;
}

TqelBytes StringToAnsiBytes(const std::string& text) {
  TqelBytes out;
  for (char32_t cp : DecodeUtf8(text)) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out.push_back(static_cast<std::uint8_t>(cp));
      continue;
    }
    const auto* found = std::find(std::begin(kCp1252High), std::end(kCp1252High), cp);
    out.push_back(found != std::end(kCp1252High)
                      ? static_cast<std::uint8_t>(0x80 + (found - std::begin(kCp1252High)))
                      : '?');
  }
  return out;
}

void MoveBytes(const std::uint8_t* source, std::uint8_t* destination, std::int64_t count) {
  if (count > 0) std::memmove(destination, source, static_cast<std::size_t>(count));
}

bool ContainsText(const std::string& text, const std::string& part) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

std::uint64_t TickCount() { return MillisecondTicks(); }

std::uint64_t TickDiff(std::uint64_t earlier, std::uint64_t later) {
  return later >= earlier ? later - earlier : 0;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

}  // namespace qel
