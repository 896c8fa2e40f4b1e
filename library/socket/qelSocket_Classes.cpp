#include "qelSocket_Classes.h"

namespace qel {

void TqelSocketOpenSSL_Options::Assign(const TPersistent& source) {
  if (const auto* other = dynamic_cast<const TqelSocketOpenSSL_Options*>(&source)) {
    APIVersion = other->APIVersion;
    LibPath = other->LibPath;
    LibPathCustom = other->LibPathCustom;
    return;
  }
  TPersistent::Assign(source);
}

}  // namespace qel
