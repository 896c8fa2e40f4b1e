// Text-to-number conversion with the platform's conversion error, for values a user types.
#pragma once

#include <string>

namespace qel {

// A 32-bit integer: optional leading blanks, an optional sign, then decimal digits or hexadecimal
// digits after "$" or "0x". Anything else, or a value out of range, raises EConvertError
// "'<text>' is not a valid integer value".
int StrToInt(const std::string& text);

}  // namespace qel
