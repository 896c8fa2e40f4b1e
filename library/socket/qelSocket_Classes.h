// Socket-level option records shared by the transports.
#pragma once

#include <string>

#include "Component.h"
#include "Velmora_Types.h"

namespace qel {

// Which OpenSSL generation to use. LibPath, LibPathCustom and UnixSymLinks are stored with the
// settings only: OpenSSL is linked with the program, so nothing reads them.
class TqelSocketOpenSSL_Options : public TPersistent {
 public:
  void Assign(const TPersistent& source) override;  // UnixSymLinks is not copied

  TwsOpenSSLAPI APIVersion = oslAPI_1_0;
  std::string LibPathCustom;
  TwsOpenSSLLibPath LibPath = oslpNone;
  TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
};

class TqelOpenSSLClient_Options : public TqelSocketOpenSSL_Options {};

}  // namespace qel
