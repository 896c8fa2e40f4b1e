// The published UDP components. Each ends its threads first in its own destructor: those threads
// call virtuals of the component, so they must be gone before any part of it is destroyed.
#pragma once

// Every header of the library is C++20: say so before the first error an older standard causes.
#if __cplusplus < 202002L
#error "qel needs C++20: compile with -std=c++20 (with CMake, qel::qel asks for it)"
#endif

#include "qelExport.h"
#include "qelDTLS_Trace.h"
#include "qelUDP_Client.h"
#include "qelUDP_Server.h"

namespace qel {

/// The UDP client component (see TqelUDPCLient_Base).
class QEL_EXPORT TqelUDPCLient : public TqelUDPCLient_Base {
 public:
  ~TqelUDPCLient() override { ShutDown(); }
};

/// The client component under the usual spelling: the same class as TqelUDPCLient.
using TqelUDPClient = TqelUDPCLient;

/// The UDP server component (see TqelUDPServer_Base).
class QEL_EXPORT TqelUDPServer : public TqelUDPServer_Base {
 public:
  ~TqelUDPServer() override { ShutdownForDestruction(); }
};

}  // namespace qel
