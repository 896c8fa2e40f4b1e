// Conversions of the platform: text to number, with the platform's conversion error, for values
// a user types; and text to bytes and back in the encodings the library uses.
#pragma once

#include <cstdint>
#include <string>

#include "PlatformTypes.h"
#include "qelExport.h"

namespace qel {

// A 32-bit integer: optional leading blanks, an optional sign, then decimal digits or hexadecimal
// digits after "$" or "0x". Anything else, or a value out of range, raises EConvertError
// "'<text>' is not a valid integer value".
QEL_EXPORT int StrToInt(const std::string& text);

/// A port number, 0 to 65535; any other value raises EConvertError
/// "'<value>' is not a valid port number (0 to 65535)". Any thread.
QEL_EXPORT std::uint16_t PortNumber(int value);
/// StrToInt (raising its EConvertError for a text that is no number), then PortNumber with the
/// text itself in the message ("'70000' is not a valid port number (0 to 65535)"). Any thread.
QEL_EXPORT std::uint16_t StrToPort(const std::string& text);

std::string UTF8BytesToString(const TqelBytes& bytes);
TqelBytes StringToUTF8Bytes(const std::string& text);

// One character per byte, character code = byte value (returned as UTF-8 text).
std::string BytesToRawString(const TqelBytes& bytes);
// The reverse: each character up to 255 becomes one byte, any other becomes '?'.
TqelBytes RawStringToBytes(const std::string& text);

// The UTF-8 text of bytes in the ANSI code page (Windows-1252; its five undefined bytes map to
// the code point of the same value), and the reverse ('?' for what the page lacks).
std::string AnsiBytesToString(const TqelBytes& bytes);
TqelBytes StringToAnsiBytes(const std::string& text);

// The text of bytes in the system's character set, the codeset of the current locale (LC_CTYPE):
// with UTF-8, well-formed sequences show as themselves and every other byte as in Windows-1252,
// so nothing is hidden; any other codeset shows all bytes as in Windows-1252.
QEL_EXPORT std::string SystemBytesToString(const TqelBytes& bytes);

// 7-bit US-ASCII: every other character (a whole UTF-8 sequence) becomes one "?".
TqelBytes StringToUSASCIIBytes(const std::string& text);

}  // namespace qel
