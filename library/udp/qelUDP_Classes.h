// Option records of the UDP components.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Component.h"
#include "Velmora_Types.h"
#include "qelSocket_Classes.h"

namespace qel {

// DTLS settings of a UDP component and of the DTLS engine. Password and Version are carried
// and copied but the engine does not use them. No lock: change only while no traffic flows.
class TqelUDPDTLS_Options : public TPersistent {
 public:
  TqelUDPDTLS_Options();
  ~TqelUDPDTLS_Options() override;
  void Assign(const TPersistent& source) override;

  TqelOpenSSLClient_Options& OpenSSL_Options() { return *openSSLOptions_; }
  const TqelOpenSSLClient_Options& OpenSSL_Options() const { return *openSSLOptions_; }
  // Copies into the owned record; the argument stays the caller's.
  void SetOpenSSL_Options(const TqelOpenSSLClient_Options& value) { openSSLOptions_->Assign(value); }

  std::string CertFile;
  std::string KeyFile;
  TwsDTLSMode Mode = dtlsmUndefined;  // run time only
  std::string Password;
  std::string RootCertFile;
  bool VerifyCertificate = false;
  std::int32_t VerifyDepth = 0;
  TwsDTLSVersions Version = dtlsUndefined;

 private:
  std::unique_ptr<TqelOpenSSLClient_Options> openSSLOptions_;
};

}  // namespace qel
