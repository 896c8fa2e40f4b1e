// Random GUIDs in the platform's standard text form.
#pragma once

#include <string>

namespace qel {

// A new random (version 4) GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string NewGuidText();

}  // namespace qel
