// Small routines the whole library uses: freeing, GUIDs, Base64, ticks, and (from the platform
// layer's Conversions.h) text and byte conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Conversions.h"
#include "Velmora_Types.h"

namespace qel {

// Clears the reference first, then frees what it held.
template <class T>
void FreeObject(std::unique_ptr<T>& ref) {
  std::unique_ptr<T> held = std::move(ref);
  held.reset();
}

// As FreeObject, swallowing any exception raised while freeing.
template <class T>
void FreeObjectSafe(std::unique_ptr<T>& ref) noexcept {
  std::unique_ptr<T> held = std::move(ref);
  try {
    held.reset();
  } catch (...) {
  }
}

// 32 upper-case hexadecimal digits.
std::string NewGuid();

// Base64 (RFC 4648, padded, one line) of the text's UTF-8 bytes (utf8 True) or of its bytes in
// the ANSI code page (utf8 False; characters the code page lacks become "?").
std::string EncodeBase64(const std::string& text, bool utf8);

void MoveBytes(const std::uint8_t* source, std::uint8_t* destination, std::int64_t count);

bool ContainsText(const std::string& text, const std::string& part);

std::uint64_t TickCount();
std::uint64_t TickDiff(std::uint64_t earlier, std::uint64_t later);

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qel
