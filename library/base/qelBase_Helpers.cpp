/*
 * Gathers small stateless helpers for GUID text, Base64, byte moves, text search, tick arithmetic
 * and formatting. Tick values are in milliseconds, and TickDiff is meant for pairs of them.
 */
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

std::string NewGuid() {
  std::string text = NewGuidText();
  // Only braces and hyphens go; the letter case stays as NewGuidText gave it.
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
  // Four characters for every started group of three bytes, prefilled with the padding, so the
  // loop only overwrites the positions that carry data.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  for (std::size_t i = 0; i < bytes.size(); i += 3, o += 4) {
    const std::uint32_t b0 = bytes[i];
    const std::uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const std::uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    // "Ma" is 4D 61: the missing third byte counts as 0, the sextets 19, 22 and 4 give "TWE", and
    // the last "=" stays.
    const std::uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
    o[0] = kAlphabet[(triple >> 18) & 0x3F];
    o[1] = kAlphabet[(triple >> 12) & 0x3F];
    if (i + 1 < bytes.size()) o[2] = kAlphabet[(triple >> 6) & 0x3F];
    if (i + 2 < bytes.size()) o[3] = kAlphabet[triple & 0x3F];
  }
  return out;
}

void MoveBytes(const std::uint8_t* source, std::uint8_t* destination, std::int64_t count) {
  // memmove allows the ranges to overlap; a zero or negative count does nothing.
  if (count > 0) std::memmove(destination, source, static_cast<std::size_t>(count));
}

// Compares lower-cased copies byte by byte, so tolower never sees a multi-byte character whole. An
// empty part is found in any text.
bool ContainsText(const std::string& text, const std::string& part) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

std::uint64_t TickCount() { return MillisecondTicks(); }

std::uint64_t TickDiff(std::uint64_t earlier, std::uint64_t later) {
  // Going from 100 to 90 gives 0 instead of wrapping to a huge unsigned value.
  return later >= earlier ? later - earlier : 0;
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up its va_list, hence the copy; a negative result,
  // meaning an error, yields an empty string.
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The extra byte is for the terminator, which lands on the string's own closing null.
  if (length > 0) std::vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

}  // namespace qel
